// One run of a program as a user starts it: its standard input given, its
// standard output and error kept apart, its exit status.
#pragma once

#include <string>
#include <vector>

namespace clitest {

struct Ran {
    int status = -1; // the exit status, -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) in `folder` with `input` on its standard input
// and each "NAME=value" of env added to its environment.  A run still going
// after a generous guard is killed (status -1) so that a hang fails the test.
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& input = "", const std::string& folder = "");

} // namespace clitest

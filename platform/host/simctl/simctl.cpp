// simctl: the machine's console (simctl --help).  A user-mode program of the
// machine, linked with libostrelwin32 only.
#include "simctl_client.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    return simctl::Run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}

// ostrel, the path-administration command: readable tables of what the
// driver's control device "\\.\Ostrel" reports.  A user-mode program of the
// machine: it reaches the driver only through libostrelwin32 and the control
// records of ddioctl.h.
//
//   ostrel query adapter      adapters, their state and counts, and their paths
//   ostrel query device       multipath disks and every path's state
//   ostrel query adaptstats   I/O statistics of each adapter
//   ostrel query devstats     I/O statistics and request sizes of each disk
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ostrel {

// The whole program: arguments without the program name.  Tables go to out; when the machine or the
// driver cannot be reached, one line saying why goes to err and the status is not 0.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace ostrel

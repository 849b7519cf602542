// simctl, the machine's console, user side: a user-mode program of the machine
// like any other (libostrelwin32 only).  Storage commands go to simhost
// through "\\.\SimCtl"; the I/O load runs in this process against the
// multipath disks "\\.\PhysicalDriveN"; the event log is read from the
// machine root.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simctl {

// The whole program: arguments without the program name; output to out, reasons to err.  Returns the
// exit status.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// Sends one command line to simhost.  True when it was carried out; *answer is the text simhost gave
// (or the reason it could not be asked).
bool SendCommand(const std::string& line, std::string* answer);

// Why a device of the machine could not be opened (error: GetLastError of the failed CreateFile), as one
// line for the console: no machine at the root, no such device, access refused.
std::string OpenFailure(const std::string& name, uint32_t error);

// --- Performance collection ---------------------------------------------------------------------------

// `perf on DISK`: writes DISK as the first line of the performance provider's device file (making its
// folders) and switches the driver's per-path collection on for that disk; `perf off` switches it off.
// args[0] is "perf".  Returns the exit status: 0 done, 1 failed, 2 a bad command line.
int Perf(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// --- The load ---------------------------------------------------------------------------------------------

struct LoadOptions {
    std::vector<uint32_t> disks; // PhysicalDriveN numbers; empty: every disk the machine has
    uint32_t threads = 4;        // shared out over the disks, each with a region of its own on each
                                 // disk it takes; with more disks than threads a thread takes several
    double seconds = 10;
    uint32_t size = 0;      // > 0: every request this many bytes, at a multiple of it; 0: 1 to 16 pages
    uint32_t queue = 1;     // requests in flight per thread; > 1 on overlapped handles
    bool verify = false;    // compare every block read with what was written there
    double flapSeconds = 0; // > 0: fail a random link for this long, then restore, again and again
    uint64_t rounds = 0;    // > 0: each thread stops after this many write-read rounds (tests)
};

struct LoadResult {
    uint64_t ok = 0;      // requests that succeeded
    uint64_t failed = 0;  // requests the disk failed
    uint64_t corrupt = 0; // blocks read back different from what was written last
    uint64_t iops = 0;
    uint64_t maxMs = 0;       // the slowest request, succeeded or failed, in whole milliseconds (rounded up)
    bool machineGone = false; // the load ended early: simhost went away under it
};

// Runs the load; progress and problems go to log.  Fails (false, reason in *error) only when the load
// cannot start: no disk, a disk that cannot be opened or measured.  A machine that goes away during the
// load ends it at once (machineGone), instead of failing every request until the deadline.
bool RunLoad(const LoadOptions& options, std::FILE* log, LoadResult* result, std::string* error);

// "load: <n> ok, <f> failed, <c> corrupt, <r> iops, max <ms> ms"
std::string LoadLine(const LoadResult& result);

// The pattern of one 512-byte block: which disk and block it is, and which write put it there.
inline constexpr uint32_t kPatternBlock = 512;
void FillPattern(uint8_t* block, uint32_t disk, uint64_t lba, uint64_t generation);
// True when the block holds exactly the pattern of (disk, lba, generation).
bool PatternMatches(const uint8_t* block, uint32_t disk, uint64_t lba, uint64_t generation);

// A link the flap may fail, from the answer of the `links` command: one that is up and not the last
// working way to any LUN; `pick` chooses among them.  Nothing when there is none.
std::optional<std::pair<std::string, std::string>> PickFlapLink(const std::string& links, uint64_t pick);

} // namespace simctl

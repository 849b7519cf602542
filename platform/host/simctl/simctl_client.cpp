// simctl, user side: see simctl_client.h.  Runs in its own process; reaches
// the machine only through libostrelwin32.
#include "simctl_client.h"

#include "machine_root.h"
#include "simctl_protocol.h"
#include "splitmix64.h"

#include <ddioctl.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace simctl {

namespace {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The load writes and reads whole pages of 4 KiB at page boundaries, so it suits disks of any block size
// up to 4 KiB; every 512 bytes of a page carry their own pattern.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kBlocksPerPage = kPage / kPatternBlock;
constexpr uint32_t kMaxRunPages = 16;
// Bytes of a disk one thread writes and reads: small enough that a machine keeping its LUNs in memory
// does not grow much, large enough that threads seldom read what they have just written.
constexpr uint64_t kRegionBytes = 2u << 20;
// Disks the load looks for when none are named.
constexpr uint32_t kMaxDiskNumber = 64;
// Corruptions reported one by one before only the count goes on.
constexpr uint64_t kCorruptionsShown = 10;

constexpr char kHelp[] = R"(usage: simctl COMMAND [ARGUMENTS]

The machine's console: the simulated storage, faults, the second host, an I/O
load and the event log.  The machine is found in OSTREL_MACHINE (default
/var/tmp/ostrel); every command but load and events asks simhost there.

Storage
  status                                 HBAs, controllers, target ports, LUNs (owner, access
                                         states, reservations), links, removed paths, faults
  links                                  this machine's links, one a line: HBA TARGET-PORT
                                         up|failed, "last" when failing it would cut a LUN off
Faults (names as in status)
  fail link HBA TARGET-PORT              the link stops carrying commands (device gone)
  restore link HBA TARGET-PORT
  fail hba HBA / restore hba HBA         the HBA stops (no HBA) / comes back
  fail port TARGET-PORT [unavailable]    the target port is gone, or answers NOT READY
  restore port TARGET-PORT
  fail controller CONTROLLER [unavailable]
  restore controller CONTROLLER
  remove path HBA TARGET-PORT LUN        the path device leaves (as when a LUN is unmapped)
  return path HBA TARGET-PORT LUN        and arrives again
  inject lun LUN STATUS [KEY/ASC/ASCQ] [once | times N | until-cleared] [opcode OP]
  inject path HBA TARGET-PORT LUN STATUS [KEY/ASC/ASCQ] [once | times N | until-cleared] [opcode OP]
                                         the target answers STATUS (check-condition, busy,
                                         reservation-conflict, command-terminated,
                                         task-set-full, aca-active, task-aborted, or a
                                         number) with fixed-format sense KEY/ASC/ASCQ in
                                         hexadecimal (check-condition only), once (default),
                                         N times or until cleared, to every command or to
                                         one operation code; answers the fault's number
  clear FAULT | clear all                takes injected faults away
  access LUN TPG STATE                   sets a target port group's asymmetric access state
                                         (active-optimized, active-non-optimized, standby,
                                         unavailable, transitioning) and reports the change
  transfer LUN CONTROLLER                moves the LUN's ownership to that controller
Reservations and the second host (the topology's second host, through its own paths)
  reservations LUN                       the SCSI-2 holder, the persistent registrations and
                                         the persistent reservation of a LUN
  peer reserve LUN / peer release LUN    SCSI-2 RESERVE(6) / RELEASE(6)
  peer register LUN KEY                  registers KEY (hexadecimal) through every path of the
                                         second host (REGISTER AND IGNORE EXISTING KEY); KEY 0
                                         unregisters
  peer pr-reserve LUN [TYPE]             persistent reservation with the second host's key,
                                         type 5 (write exclusive, registrants only) by default
  peer pr-release LUN                    releases it
  peer preempt LUN KEY [TYPE]            preempts the registrations (and reservation) of KEY
  peer clear LUN                         clears every registration and the reservation
Load (in this process, through \\.\PhysicalDriveN)
  load [--disks N,N,...] [--threads N] [--seconds S] [--verify] [--flap S]
                                         writes a pattern to every disk (default: all of them)
                                         and reads it back, --threads threads (default 4) for
                                         --seconds seconds (default 10); --verify checks every
                                         block read against what was written there last;
                                         --flap fails a random link for S seconds, restores it,
                                         and again every S seconds, never the last working link
                                         of a LUN.  The last line is
                                         load: <n> ok, <f> failed, <c> corrupt, <r> iops, max <ms> ms
                                         (requests that succeeded, requests that failed, blocks
                                         read back wrong, requests per second, the slowest
                                         request in milliseconds); the exit status is 0 only
                                         with nothing failed and nothing corrupt.  When the
                                         machine goes away the load ends at once and says so
Event log
  events                                 the machine's event log (<machine root>/events.log),
                                         newest last

A command that cannot be carried out prints one line saying why and exits 1.
)";

std::string DiskName(uint32_t number) {
    return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

HANDLE OpenDevice(const std::string& name) {
    return CreateFileA(name.c_str(), kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string OpenFailure(const std::string& name, DWORD error) {
    const std::string root = simmachine::DefaultMachineRoot();
    struct stat socket {};
    if (error == ERROR_FILE_NOT_FOUND && ::stat((root + "/" + simmachine::kSocketName).c_str(), &socket) == 0)
        return "cannot open " + name + ": the machine at " + root + " has no such device";
    if (error == ERROR_FILE_NOT_FOUND)
        return "cannot open " + name + ": no machine answers at " + root + " (is simhost running?)";
    if (error == ERROR_ACCESS_DENIED)
        return "cannot open " + name +
               ": access denied (the machine admits root and its administrators group)";
    return "cannot open " + name + ": error " + std::to_string(error);
}

// Reads "--name value" options of the load.  A refusal names the option and says what it takes.
bool ParseLoad(const std::vector<std::string>& args, LoadOptions* o, std::string* error) {
    auto number = [&](const std::string& text, double* value) {
        char* end = nullptr;
        *value = std::strtod(text.c_str(), &end);
        return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(*value) && *value >= 0;
    };
    auto refuse = [&](const std::string& option, const std::string& takes, const std::string& given) {
        *error = "load: " + option + " takes " + takes + ", not '" + given + "'";
        return false;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool valued = a == "--threads" || a == "--seconds" || a == "--flap" || a == "--disks";
        if (valued && i + 1 >= args.size()) {
            *error = "load: " + a + " needs a value (simctl --help)";
            return false;
        }
        double value = 0;
        if (a == "--verify") {
            o->verify = true;
        } else if (a == "--threads") {
            const std::string& given = args[++i];
            if (!number(given, &value) || value < 1 || value > 256 || value != static_cast<uint32_t>(value))
                return refuse(a, "a whole number of threads from 1 to 256", given);
            o->threads = static_cast<uint32_t>(value);
        } else if (a == "--seconds" || a == "--flap") {
            const std::string& given = args[++i];
            if (!number(given, &value) || value <= 0)
                return refuse(a, "a number of seconds above 0", given);
            (a == "--seconds" ? o->seconds : o->flapSeconds) = value;
        } else if (a == "--disks") {
            std::stringstream list(args[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                if (!number(item, &value) || value >= kMaxDiskNumber ||
                    value != static_cast<uint32_t>(value)) {
                    *error = "load: --disks takes disk numbers 0 to 63, separated by commas";
                    return false;
                }
                o->disks.push_back(static_cast<uint32_t>(value));
            }
        } else {
            *error = "load: unknown option '" + a + "' (simctl --help)";
            return false;
        }
    }
    return true;
}

int Events(std::FILE* out, std::FILE* err) {
    const std::string path = simmachine::DefaultMachineRoot() + "/events.log";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(err, "simctl: no event log at %s (has simhost run on this machine root?)\n",
                     path.c_str());
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::fputs(text.str().c_str(), out);
    return 0;
}

// --- The load ---------------------------------------------------------------------------------------------

struct Disk {
    uint32_t number = 0;
    uint64_t bytes = 0;
    uint32_t threads = 0;
};

struct Counters {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> corrupt{0};
    std::atomic<uint64_t> slowestMicros{0};
    std::atomic<bool> machineGone{false};

    void Took(std::chrono::steady_clock::duration taken) {
        const auto micros =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(taken).count());
        uint64_t slowest = slowestMicros.load(std::memory_order_relaxed);
        while (micros > slowest && !slowestMicros.compare_exchange_weak(slowest, micros)) {
        }
    }
};

// Times one request into the counters.
class Timed {
public:
    explicit Timed(Counters& counters) : counters_(counters), start_(std::chrono::steady_clock::now()) {}
    ~Timed() { counters_.Took(std::chrono::steady_clock::now() - start_); }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    Counters& counters_;
    const std::chrono::steady_clock::time_point start_;
};

// Ends the load: the deadline, or every thread done with its rounds.
struct Stopper {
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false; // guarded by lock
    uint32_t running = 0;

    void Stop() {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        changed.notify_all();
    }
    bool Stopped() {
        std::lock_guard<std::mutex> guard(lock);
        return stop;
    }
    // Waits until stopped or `seconds` passed; true when stopped.
    bool WaitFor(double seconds) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return stop; });
    }
    void WorkerDone() {
        std::lock_guard<std::mutex> guard(lock);
        if (--running == 0) {
            stop = true;
            changed.notify_all();
        }
    }
};

class Worker {
public:
    Worker(const Disk& disk, uint64_t firstByte, uint64_t bytes, uint64_t seed, const LoadOptions& options,
           Counters& counters, std::FILE* log, std::mutex& logLock)
        : disk_(disk), first_(firstByte), pages_(bytes / kPage), rng_(seed), options_(options),
          counters_(counters), log_(log), logLock_(logLock), expected_(pages_ * kBlocksPerPage, 0),
          generation_(seed << 20) {}

    void Run(Stopper& stopper) {
        HANDLE h = OpenDevice(DiskName(disk_.number));
        if (h == INVALID_HANDLE_VALUE) {
            Log("load: PhysicalDrive%u: cannot open it (error %u)\n", disk_.number, GetLastError());
            counters_.failed++;
            return;
        }
        std::vector<uint8_t> buffer(kMaxRunPages * kPage);
        for (uint64_t round = 0; !stopper.Stopped() && (options_.rounds == 0 || round < options_.rounds);
             ++round) {
            uint64_t pages = 1 + rng_() % kMaxRunPages;
            uint64_t start = rng_() % (pages_ - pages + 1);
            if (!Write(h, start, pages, buffer.data()) && !StillThere(&h, stopper))
                break;
            // Half the reads check what was just written, half another place of the region.
            if (rng_() % 2 == 0)
                start = rng_() % (pages_ - pages + 1);
            if (!Read(h, start, pages, buffer.data()) && !StillThere(&h, stopper))
                break;
        }
        CloseHandle(h);
    }

private:
    template <typename... Args> void Log(const char* format, Args... args) {
        std::lock_guard<std::mutex> guard(logLock_);
        std::fprintf(log_, format, args...);
        std::fflush(log_);
    }

    OVERLAPPED At(uint64_t page) const {
        OVERLAPPED at{};
        uint64_t offset = first_ + page * kPage;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return at;
    }

    uint64_t Lba(uint64_t page, uint32_t block) const {
        return (first_ + page * kPage) / kPatternBlock + block;
    }

    // After a failed request: whether the machine still answers.  A request that failed because the
    // connection broke fails the same way on the handle for good, so the disk is opened again; when
    // that finds no machine, simhost has gone and the whole load ends.
    bool StillThere(HANDLE* h, Stopper& stopper) {
        if (GetLastError() != ERROR_DEVICE_NOT_CONNECTED)
            return true;
        HANDLE again = OpenDevice(DiskName(disk_.number));
        if (again == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                return true;
            counters_.machineGone = true;
            stopper.Stop();
            return false;
        }
        CloseHandle(*h);
        *h = again;
        return true;
    }

    bool Write(HANDLE h, uint64_t start, uint64_t pages, uint8_t* buffer) {
        const uint64_t generation = ++generation_;
        for (uint64_t p = 0; p < pages; ++p)
            for (uint32_t b = 0; b < kBlocksPerPage; ++b)
                FillPattern(buffer + (p * kBlocksPerPage + b) * kPatternBlock, disk_.number,
                            Lba(start + p, b), generation);
        OVERLAPPED at = At(start);
        DWORD done = 0;
        const DWORD length = static_cast<DWORD>(pages * kPage);
        bool ok;
        {
            Timed timed(counters_);
            ok = WriteFile(h, buffer, length, &done, &at) && done == length;
        }
        // After a failed write the blocks may hold the old data or the new: they are not checked until
        // they are written again.
        for (uint64_t i = start * kBlocksPerPage; i < (start + pages) * kBlocksPerPage; ++i)
            expected_[i] = ok ? generation : 0;
        if (ok) {
            counters_.ok++;
        } else {
            const DWORD error = GetLastError();
            counters_.failed++;
            Log("load: PhysicalDrive%u: write of %u bytes at %llu failed (error %u)\n", disk_.number, length,
                (unsigned long long)(first_ + start * kPage), error);
            SetLastError(error);
        }
        return ok;
    }

    bool Read(HANDLE h, uint64_t start, uint64_t pages, uint8_t* buffer) {
        OVERLAPPED at = At(start);
        DWORD done = 0;
        const DWORD length = static_cast<DWORD>(pages * kPage);
        std::memset(buffer, 0xA5, length);
        bool ok;
        {
            Timed timed(counters_);
            ok = ReadFile(h, buffer, length, &done, &at) && done == length;
        }
        if (!ok) {
            const DWORD error = GetLastError();
            counters_.failed++;
            Log("load: PhysicalDrive%u: read of %u bytes at %llu failed (error %u)\n", disk_.number, length,
                (unsigned long long)(first_ + start * kPage), error);
            SetLastError(error);
            return false;
        }
        counters_.ok++;
        if (!options_.verify)
            return true;
        for (uint64_t p = 0; p < pages; ++p)
            for (uint32_t b = 0; b < kBlocksPerPage; ++b) {
                const uint64_t generation = expected_[(start + p) * kBlocksPerPage + b];
                const uint64_t lba = Lba(start + p, b);
                if (generation == 0 || PatternMatches(buffer + (p * kBlocksPerPage + b) * kPatternBlock,
                                                      disk_.number, lba, generation))
                    continue;
                if (counters_.corrupt++ < kCorruptionsShown)
                    Log("load: PhysicalDrive%u: block %llu is not what was written there last\n",
                        disk_.number, (unsigned long long)lba);
            }
        return true;
    }

    const Disk disk_;
    const uint64_t first_;
    const uint64_t pages_;
    std::mt19937_64 rng_;
    const LoadOptions& options_;
    Counters& counters_;
    std::FILE* log_;
    std::mutex& logLock_;
    std::vector<uint64_t> expected_; // generation last written to each block of the region, 0: unknown
    uint64_t generation_;
};

// True when every path of every multipath disk the driver reports is Open, or when the driver cannot
// be asked: the flap takes a link away only from a machine whose last failure has healed, so that it
// never leaves a disk without a live path.
bool DriverPathsHealed() {
    HANDLE h = OpenDevice(DD_WIN32_DEVICE_NAME);
    if (h == INVALID_HANDLE_VALUE)
        return true;
    bool healed = true;
    DD_NUMBER_DEVICES number{};
    DWORD returned = 0;
    if (DeviceIoControl(h, DD_IOC_GET_NUMBER_DEVICES, &number, sizeof(number), &number, sizeof(number),
                        &returned, nullptr)) {
        for (int32_t n = 0; n < number.count && healed; ++n) {
            auto state = std::make_unique<DD_DEVICE_STATE>();
            std::memset(state.get(), 0, sizeof(*state));
            state->device_number = n;
            if (!DeviceIoControl(h, DD_IOC_GET_DEVICE_STATE, state.get(), sizeof(*state), state.get(),
                                 sizeof(*state), &returned, nullptr))
                continue; // a number no disk holds now
            for (int32_t slot = 0; slot < state->path_count && slot < (int32_t)DD_MAX_PATHS; ++slot)
                if (state->path[slot].state != PathOpen && state->path[slot].mode == DD_PATH_MODE_NORMAL)
                    healed = false;
        }
    }
    CloseHandle(h);
    return healed;
}

// Fails one random link at a time for `seconds`, restores it, and waits as long again, until stopped.
void Flap(double seconds, Stopper& stopper, std::FILE* log, std::mutex& logLock, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto say = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(logLock);
        std::fprintf(log, "%s\n", text.c_str());
        std::fflush(log);
    };
    while (!stopper.WaitFor(seconds)) {
        std::string answer;
        if (!DriverPathsHealed()) {
            say("flap: a path is still down from before; this round is skipped");
            continue;
        }
        if (!SendCommand("links", &answer)) {
            say("flap: " + answer);
            continue;
        }
        auto link = PickFlapLink(answer, rng());
        if (!link) {
            say("flap: no link can fail without cutting a LUN off; this round is skipped");
            continue;
        }
        const std::string which = link->first + " " + link->second;
        if (!SendCommand("fail link " + which, &answer)) {
            say("flap: " + answer);
            continue;
        }
        say("flap: link " + link->first + " -> " + link->second + " failed");
        stopper.WaitFor(seconds);
        // Restored whatever stopped the wait: the load never leaves a link down behind it.
        if (SendCommand("restore link " + which, &answer))
            say("flap: link " + link->first + " -> " + link->second + " restored");
        else
            say("flap: " + answer);
    }
}

bool FindDisks(const LoadOptions& options, std::vector<Disk>* disks, std::string* error) {
    std::vector<uint32_t> numbers = options.disks;
    const bool named = !numbers.empty();
    if (!named)
        for (uint32_t n = 0; n < kMaxDiskNumber; ++n)
            numbers.push_back(n);
    for (uint32_t n : numbers) {
        HANDLE h = OpenDevice(DiskName(n));
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (named || code != ERROR_FILE_NOT_FOUND) {
                *error = "load: " + OpenFailure(DiskName(n), code);
                return false;
            }
            continue;
        }
        GET_LENGTH_INFORMATION length{};
        DWORD returned = 0;
        const bool measured = DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                              sizeof(length), &returned, nullptr);
        const DWORD code = GetLastError();
        CloseHandle(h);
        if (!measured) {
            *error =
                "load: cannot read the length of " + DiskName(n) + " (error " + std::to_string(code) + ")";
            return false;
        }
        disks->push_back({n, static_cast<uint64_t>(length.Length.QuadPart), 0});
    }
    if (disks->empty()) {
        *error = "load: the machine at " + simmachine::DefaultMachineRoot() +
                 " has no multipath disk (is simhost running?)";
        return false;
    }
    return true;
}

} // namespace

void FillPattern(uint8_t* block, uint32_t disk, uint64_t lba, uint64_t generation) {
    // A header that names the block, then bytes no other block or write has.
    std::memcpy(block, "OSTRLOAD", 8);
    std::memcpy(block + 8, &disk, 4);
    std::memcpy(block + 12, &lba, 8);
    std::memcpy(block + 20, &generation, 8);
    uint64_t state = simmachine::SplitMix64(
        lba ^ simmachine::SplitMix64(generation ^ (static_cast<uint64_t>(disk) << 56)));
    for (uint32_t i = 28; i < kPatternBlock; i += 4) {
        state = simmachine::SplitMix64(state);
        uint32_t word = static_cast<uint32_t>(state);
        std::memcpy(block + i, &word, std::min<uint32_t>(4, kPatternBlock - i));
    }
}

bool PatternMatches(const uint8_t* block, uint32_t disk, uint64_t lba, uint64_t generation) {
    uint8_t expected[kPatternBlock];
    FillPattern(expected, disk, lba, generation);
    return std::memcmp(block, expected, kPatternBlock) == 0;
}

std::string LoadLine(const LoadResult& r) {
    return "load: " + std::to_string(r.ok) + " ok, " + std::to_string(r.failed) + " failed, " +
           std::to_string(r.corrupt) + " corrupt, " + std::to_string(r.iops) + " iops, max " +
           std::to_string(r.maxMs) + " ms";
}

std::optional<std::pair<std::string, std::string>> PickFlapLink(const std::string& links, uint64_t pick) {
    std::vector<std::pair<std::string, std::string>> candidates;
    std::istringstream lines(links);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string hba, port, state, last;
        if (words >> hba >> port >> state && state == "up" && !(words >> last))
            candidates.emplace_back(hba, port);
    }
    if (candidates.empty())
        return std::nullopt;
    return candidates[pick % candidates.size()];
}

bool SendCommand(const std::string& line, std::string* answer) {
    HANDLE h = OpenDevice(simhost::kSimctlWin32Name);
    if (h == INVALID_HANDLE_VALUE) {
        *answer = "simctl: " + OpenFailure(simhost::kSimctlWin32Name, GetLastError());
        return false;
    }
    std::vector<char> buffer(simhost::kSimctlMaxAnswer);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, simhost::kSimctlCommand, const_cast<char*>(line.data()),
                                    static_cast<DWORD>(line.size()), buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(h);
    answer->assign(buffer.data(), std::min<size_t>(returned, buffer.size()));
    if (!ok && answer->empty())
        *answer = "simctl: simhost refused '" + line + "' (error " + std::to_string(code) + ")";
    return ok;
}

bool RunLoad(const LoadOptions& options, std::FILE* log, LoadResult* result, std::string* error) {
    std::vector<Disk> disks;
    if (!FindDisks(options, &disks, error))
        return false;
    for (uint32_t t = 0; t < options.threads; ++t)
        disks[t % disks.size()].threads++;

    std::mt19937_64 seeds(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    Counters counters;
    Stopper stopper;
    std::mutex logLock;
    std::vector<std::unique_ptr<Worker>> workers;
    for (uint32_t t = 0; t < options.threads; ++t) {
        const Disk& disk = disks[t % disks.size()];
        const uint64_t region =
            std::min<uint64_t>(kRegionBytes, disk.bytes / std::max(1u, disk.threads)) / kPage * kPage;
        if (region < kMaxRunPages * kPage) {
            *error = "load: " + DiskName(disk.number) + " is too small for " + std::to_string(disk.threads) +
                     " thread(s)";
            return false;
        }
        const uint64_t first = static_cast<uint64_t>(t / disks.size()) * region;
        workers.push_back(
            std::make_unique<Worker>(disk, first, region, seeds() >> 24, options, counters, log, logLock));
    }
    stopper.running = options.threads;

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& worker : workers)
        threads.emplace_back([&stopper, w = worker.get()] {
            w->Run(stopper);
            stopper.WorkerDone();
        });
    std::thread flap;
    if (options.flapSeconds > 0)
        flap = std::thread(Flap, options.flapSeconds, std::ref(stopper), log, std::ref(logLock), seeds());
    stopper.WaitFor(options.seconds);
    stopper.Stop();
    for (auto& thread : threads)
        thread.join();
    if (flap.joinable())
        flap.join();
    const double elapsed =
        std::max(1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

    result->ok = counters.ok;
    result->failed = counters.failed;
    result->corrupt = counters.corrupt;
    result->iops = static_cast<uint64_t>(static_cast<double>(result->ok + result->failed) / elapsed);
    result->maxMs = (counters.slowestMicros + 999) / 1000; // a request that took any time shows
    result->machineGone = counters.machineGone;
    return true;
}

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) {
        std::fputs(kHelp, err);
        return 2;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, out);
        return 0;
    }
    if (command == "events") {
        if (args.size() == 1)
            return Events(out, err);
        std::fputs("simctl: events takes no arguments\n", err);
        return 2;
    }
    if (command == "load") {
        LoadOptions options;
        LoadResult result;
        std::string error;
        if (!ParseLoad(args, &options, &error)) {
            std::fprintf(err, "simctl: %s\n", error.c_str());
            return 2;
        }
        if (!RunLoad(options, out, &result, &error)) {
            std::fprintf(err, "simctl: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(out, "%s\n", LoadLine(result).c_str());
        if (result.machineGone) {
            std::fprintf(err, "simctl: load: the machine at %s went away during the load (simhost stopped)\n",
                         simmachine::DefaultMachineRoot().c_str());
            return 1;
        }
        return result.failed == 0 && result.corrupt == 0 ? 0 : 1;
    }
    std::string line;
    for (const std::string& word : args)
        line += (line.empty() ? "" : " ") + word;
    std::string answer;
    const bool ok = SendCommand(line, &answer);
    if (!answer.empty() && answer.back() != '\n')
        answer += '\n';
    std::fputs(answer.c_str(), ok ? out : err);
    return ok ? 0 : 1;
}

} // namespace simctl

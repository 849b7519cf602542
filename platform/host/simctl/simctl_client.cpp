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

#include <sys/resource.h>

namespace simctl {

namespace {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The load writes and reads whole pages of 4 KiB at page boundaries, so it suits disks of any block size
// up to 4 KiB (or, with --size, requests of that size at multiples of it); every 512 bytes carry their
// own pattern.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kBlocksPerPage = kPage / kPatternBlock;
constexpr uint32_t kMaxRunPages = 16;
// Bytes of a disk one thread writes and reads: small enough that a machine keeping its LUNs in memory
// does not grow much, large enough that threads seldom read what they have just written.
constexpr uint64_t kRegionBytes = 2u << 20;
// Disks the load looks for when none are named: every number up to this many past the highest one
// found (a run of removed disks leaves a gap no longer than that).
constexpr uint32_t kDiskNumberGap = 64;
constexpr uint32_t kMaxDiskNumber = 0x7FFFFFFF;
// Corruptions reported one by one before only the count goes on.
constexpr uint64_t kCorruptionsShown = 10;
// Requests in flight per thread, at most: the events a thread waits on at once.
constexpr uint32_t kMaxQueue = MAXIMUM_WAIT_OBJECTS;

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
  load [--disks N,N,...] [--threads N] [--queue N] [--seconds S] [--size BYTES] [--verify]
       [--flap S]                        writes a pattern to every disk (default: all of them)
                                         and reads it back, --threads threads (default 4, each
                                         taking its share of the disks in turn) for --seconds
                                         seconds (default 10), in requests of 4 KiB to 64 KiB
                                         or of --size bytes (a multiple of 512 and of the
                                         disks' block size, at most 65536); --queue keeps N
                                         requests in flight per thread (default 1, at most 64)
                                         on overlapped handles; --verify checks every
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
Performance collection (on \\.\Ostrel)
  perf on DISK                           writes DISK as the first line of the performance
                                         provider's device file (<machine root>/C/Program
                                         Files/Korval/OstrelDSM/device.txt) and switches the
                                         driver's per-path counters on for that disk
  perf off                               switches them off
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

} // namespace

std::string OpenFailure(const std::string& name, DWORD error) {
    const std::string root = simmachine::DefaultMachineRoot();
    if (error == ERROR_FILE_NOT_FOUND && simmachine::MachineAnswers(root))
        return "cannot open " + name + ": the machine at " + root + " has no such device";
    if (error == ERROR_FILE_NOT_FOUND)
        return "cannot open " + name + ": no machine answers at " + root + " (is simhost running?)";
    if (error == ERROR_ACCESS_DENIED)
        return "cannot open " + name +
               ": access denied (the machine admits root and its administrators group)";
    return "cannot open " + name + ": error " + std::to_string(error);
}

namespace {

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
        const bool valued = a == "--threads" || a == "--queue" || a == "--seconds" || a == "--flap" ||
                            a == "--disks" || a == "--size";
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
        } else if (a == "--queue") {
            const std::string& given = args[++i];
            if (!number(given, &value) || value < 1 || value > kMaxQueue ||
                value != static_cast<uint32_t>(value))
                return refuse(a, "a whole number of requests from 1 to " + std::to_string(kMaxQueue), given);
            o->queue = static_cast<uint32_t>(value);
        } else if (a == "--seconds" || a == "--flap") {
            const std::string& given = args[++i];
            if (!number(given, &value) || value <= 0)
                return refuse(a, "a number of seconds above 0", given);
            (a == "--seconds" ? o->seconds : o->flapSeconds) = value;
        } else if (a == "--size") {
            const std::string& given = args[++i];
            if (!number(given, &value) || value < kPatternBlock || value > kMaxRunPages * kPage ||
                value != static_cast<uint32_t>(value) || static_cast<uint32_t>(value) % kPatternBlock != 0)
                return refuse(a, "a number of bytes from 512 to 65536 that is a multiple of 512", given);
            o->size = static_cast<uint32_t>(value);
        } else if (a == "--disks") {
            std::stringstream list(args[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                if (!number(item, &value) || value > kMaxDiskNumber ||
                    value != static_cast<uint32_t>(value)) {
                    *error = "load: --disks takes disk numbers, separated by commas";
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

// One part of one disk that a thread writes and reads, and what it wrote there.
struct Region {
    Disk disk;
    uint64_t first = 0;             // byte offset on the disk
    uint64_t blocks = 0;            // of kPatternBlock bytes
    std::vector<uint64_t> expected; // generation last written to each block, 0: unknown
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// A thread of the load: its regions in turn, a write and a read of each.
class Worker {
public:
    Worker(uint64_t seed, const LoadOptions& options, Counters& counters, std::FILE* log, std::mutex& logLock)
        : rng_(seed), options_(options), counters_(counters), log_(log), logLock_(logLock),
          generation_(seed << 20) {}
    ~Worker() {
        for (Region& r : regions_)
            if (r.handle != INVALID_HANDLE_VALUE)
                CloseHandle(r.handle);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void AddRegion(const Disk& disk, uint64_t firstByte, uint64_t bytes) {
        Region r;
        r.disk = disk;
        r.first = firstByte;
        r.blocks = bytes / kPatternBlock;
        r.expected.assign(r.blocks, 0);
        regions_.push_back(std::move(r));
    }

    void Run(Stopper& stopper) {
        std::vector<Region*> open;
        for (Region& r : regions_) {
            r.handle = OpenDevice(DiskName(r.disk.number));
            if (r.handle != INVALID_HANDLE_VALUE) {
                open.push_back(&r);
                continue;
            }
            Log("load: PhysicalDrive%u: cannot open it (error %u)\n", r.disk.number, GetLastError());
            counters_.failed++;
        }
        if (open.empty())
            return;
        std::vector<uint8_t> buffer(kMaxRunPages * kPage);
        for (uint64_t round = 0; !stopper.Stopped() && (options_.rounds == 0 || round < options_.rounds);
             ++round) {
            Region& r = *open[round % open.size()];
            uint64_t blocks, start;
            Place(r, &blocks, &start);
            if (!Write(r, start, blocks, buffer.data()) && !StillThere(r, stopper))
                break;
            // Half the reads check what was just written, half another place of the region.
            if (rng_() % 2 == 0)
                Place(r, &blocks, &start);
            if (!Read(r, start, blocks, buffer.data()) && !StillThere(r, stopper))
                break;
        }
    }

private:
    template <typename... Args> void Log(const char* format, Args... args) {
        std::lock_guard<std::mutex> guard(logLock_);
        std::fprintf(log_, format, args...);
        std::fflush(log_);
    }

    // Where the next request goes: --size bytes at a multiple of the size, or 1 to kMaxRunPages pages
    // at a page boundary.
    void Place(const Region& r, uint64_t* blocks, uint64_t* start) {
        if (options_.size != 0) {
            *blocks = options_.size / kPatternBlock;
            *start = rng_() % (r.blocks / *blocks) * *blocks;
            return;
        }
        const uint64_t pages = 1 + rng_() % kMaxRunPages;
        *blocks = pages * kBlocksPerPage;
        *start = rng_() % (r.blocks / kBlocksPerPage - pages + 1) * kBlocksPerPage;
    }

    static OVERLAPPED At(const Region& r, uint64_t block) {
        OVERLAPPED at{};
        uint64_t offset = r.first + block * kPatternBlock;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return at;
    }

    static uint64_t Lba(const Region& r, uint64_t block) { return r.first / kPatternBlock + block; }

    // After a failed request: whether the machine still answers.  A request that failed because the
    // connection broke fails the same way on the handle for good, so the disk is opened again; when
    // that finds no machine, simhost has gone and the whole load ends.
    bool StillThere(Region& r, Stopper& stopper) {
        if (GetLastError() != ERROR_DEVICE_NOT_CONNECTED)
            return true;
        HANDLE again = OpenDevice(DiskName(r.disk.number));
        if (again == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                return true;
            counters_.machineGone = true;
            stopper.Stop();
            return false;
        }
        CloseHandle(r.handle);
        r.handle = again;
        return true;
    }

    bool Write(Region& r, uint64_t start, uint64_t blocks, uint8_t* buffer) {
        const uint64_t generation = Fill(r, start, blocks, buffer);
        OVERLAPPED at = At(r, start);
        DWORD done = 0;
        const DWORD length = static_cast<DWORD>(blocks * kPatternBlock);
        bool ok;
        {
            Timed timed(counters_);
            ok = WriteFile(r.handle, buffer, length, &done, &at) && done == length;
        }
        Wrote(r, start, blocks, generation, ok);
        return ok;
    }

    bool Read(Region& r, uint64_t start, uint64_t blocks, uint8_t* buffer) {
        OVERLAPPED at = At(r, start);
        DWORD done = 0;
        const DWORD length = static_cast<DWORD>(blocks * kPatternBlock);
        std::memset(buffer, 0xA5, length);
        bool ok;
        {
            Timed timed(counters_);
            ok = ReadFile(r.handle, buffer, length, &done, &at) && done == length;
        }
        ReadBack(r, start, blocks, buffer, ok);
        return ok;
    }

    // The pattern of a new write into buffer: its generation.
    uint64_t Fill(const Region& r, uint64_t start, uint64_t blocks, uint8_t* buffer) {
        const uint64_t generation = ++generation_;
        for (uint64_t b = 0; b < blocks; ++b)
            FillPattern(buffer + b * kPatternBlock, r.disk.number, Lba(r, start + b), generation);
        return generation;
    }

    // A write done: counted, and what its blocks now hold. The last error is the write's.
    void Wrote(Region& r, uint64_t start, uint64_t blocks, uint64_t generation, bool ok) {
        // After a failed write the blocks may hold the old data or the new: they are not checked until
        // they are written again.
        std::fill(r.expected.begin() + start, r.expected.begin() + start + blocks, ok ? generation : 0);
        if (ok) {
            counters_.ok++;
            return;
        }
        const DWORD error = GetLastError();
        counters_.failed++;
        Log("load: PhysicalDrive%u: write of %u bytes at %llu failed (error %u)\n", r.disk.number,
            static_cast<unsigned>(blocks * kPatternBlock),
            (unsigned long long)(r.first + start * kPatternBlock), error);
        SetLastError(error);
    }

    // A read done: counted, and with --verify every block checked. The last error is the read's.
    void ReadBack(const Region& r, uint64_t start, uint64_t blocks, const uint8_t* buffer, bool ok) {
        if (!ok) {
            const DWORD error = GetLastError();
            counters_.failed++;
            Log("load: PhysicalDrive%u: read of %u bytes at %llu failed (error %u)\n", r.disk.number,
                static_cast<unsigned>(blocks * kPatternBlock),
                (unsigned long long)(r.first + start * kPatternBlock), error);
            SetLastError(error);
            return;
        }
        counters_.ok++;
        if (!options_.verify)
            return;
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t generation = r.expected[start + b];
            const uint64_t lba = Lba(r, start + b);
            if (generation == 0 || PatternMatches(buffer + b * kPatternBlock, r.disk.number, lba, generation))
                continue;
            if (counters_.corrupt++ < kCorruptionsShown)
                Log("load: PhysicalDrive%u: block %llu is not what was written there last\n", r.disk.number,
                    (unsigned long long)lba);
        }
    }

    // --- Several requests in flight (--queue) ---

    // One request in flight of a thread: its own buffer, OVERLAPPED and event. A slot writes a place of a
    // region, then reads it or another place back, then writes again; places in flight never overlap, so
    // what a read finds is what the last finished write put there.
    struct Slot {
        Region* region = nullptr;
        HANDLE handle = INVALID_HANDLE_VALUE; // the one the request went on
        bool busy = false;
        bool writing = false;
        bool readNext = false; // its write succeeded: a read follows
        uint64_t start = 0;
        uint64_t blocks = 0;
        uint64_t generation = 0;
        OVERLAPPED overlapped{};
        HANDLE event = nullptr;
        std::vector<uint8_t> buffer;
        std::chrono::steady_clock::time_point issued;
    };

    bool Overlaps(const Slot& self, const Region& r, uint64_t start, uint64_t blocks) const {
        for (const Slot& s : slots_) {
            if (&s != &self && s.busy && s.region == &r && start < s.start + s.blocks &&
                s.start < start + blocks)
                return true;
        }
        return false;
    }

    // A place of the region no other request in flight touches; false when there is none now.
    bool PlaceFree(const Slot& self, const Region& r, uint64_t* blocks, uint64_t* start) {
        for (int tries = 0; tries < 16; ++tries) {
            Place(r, blocks, start);
            if (!Overlaps(self, r, *start, *blocks))
                return true;
        }
        return false;
    }

    void Issue(Slot& slot, bool write) {
        Region& r = *slot.region;
        slot.writing = write;
        slot.handle = r.handle;
        slot.overlapped = At(r, slot.start);
        slot.overlapped.hEvent = slot.event;
        const DWORD length = static_cast<DWORD>(slot.blocks * kPatternBlock);
        if (write)
            slot.generation = Fill(r, slot.start, slot.blocks, slot.buffer.data());
        else
            std::memset(slot.buffer.data(), 0xA5, length);
        slot.issued = std::chrono::steady_clock::now();
        const BOOL started =
            write ? WriteFile(slot.handle, slot.buffer.data(), length, nullptr, &slot.overlapped)
                  : ReadFile(slot.handle, slot.buffer.data(), length, nullptr, &slot.overlapped);
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            Finished(slot, false); // refused at once, with the error it was refused with
            return;
        }
        slot.busy = true;
    }

    // Starts the slot's next request: the read after a write that succeeded, else a new write (a round).
    void Next(Slot& slot, uint64_t* rounds) {
        if (slot.readNext) {
            slot.readNext = false;
            // Half the reads check what was just written, half another place of the region; either only
            // while no other request in flight touches it.
            Region& r = *slot.region;
            uint64_t blocks = slot.blocks, start = slot.start;
            const bool same = rng_() % 2 != 0 && !Overlaps(slot, r, start, blocks);
            if (same || PlaceFree(slot, r, &blocks, &start)) {
                slot.blocks = blocks;
                slot.start = start;
                Issue(slot, false);
                return;
            }
        }
        if (options_.rounds != 0 && *rounds >= options_.rounds)
            return;
        Region& r = *open_[nextRegion_++ % open_.size()];
        slot.region = &r;
        if (!PlaceFree(slot, r, &slot.blocks, &slot.start))
            return; // tried again when another request finishes
        ++*rounds;
        Issue(slot, true);
    }

    // The slot's request is done (or was refused): counted, and checked when it read.
    void Finished(Slot& slot, bool collect) {
        Region& r = *slot.region;
        const DWORD length = static_cast<DWORD>(slot.blocks * kPatternBlock);
        DWORD done = 0;
        bool ok = false;
        if (collect)
            ok = GetOverlappedResult(slot.handle, &slot.overlapped, &done, FALSE) && done == length;
        counters_.Took(std::chrono::steady_clock::now() - slot.issued);
        if (slot.writing)
            Wrote(r, slot.start, slot.blocks, slot.generation, ok);
        else
            ReadBack(r, slot.start, slot.blocks, slot.buffer.data(), ok);
        slot.readNext = slot.writing && ok;
        if (!ok && GetLastError() == ERROR_DEVICE_NOT_CONNECTED && slot.handle == r.handle)
            Reconnect(r);
    }

    // A connection that broke fails every request on it for good: a new handle takes the region's next
    // requests (the old one is closed at the end, once nothing is in flight on it). When no machine
    // answers any more, the load ends.
    void Reconnect(Region& r) {
        HANDLE again = OpenOverlapped(DiskName(r.disk.number));
        if (again == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                counters_.machineGone = true;
                gone_ = true;
            }
            return;
        }
        retired_.push_back(r.handle);
        r.handle = again;
    }

    static HANDLE OpenOverlapped(const std::string& name) {
        return CreateFileA(name.c_str(), kReadWrite, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    }

public:
    void RunQueued(Stopper& stopper) {
        for (Region& r : regions_) {
            r.handle = OpenOverlapped(DiskName(r.disk.number));
            if (r.handle != INVALID_HANDLE_VALUE) {
                open_.push_back(&r);
                continue;
            }
            Log("load: PhysicalDrive%u: cannot open it (error %u)\n", r.disk.number, GetLastError());
            counters_.failed++;
        }
        if (open_.empty())
            return;
        slots_.resize(options_.queue);
        std::vector<HANDLE> events;
        for (Slot& slot : slots_) {
            slot.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            slot.buffer.resize(kMaxRunPages * kPage);
            events.push_back(slot.event);
        }
        uint64_t rounds = 0;
        for (;;) {
            if (gone_)
                stopper.Stop();
            const bool more = !stopper.Stopped();
            if (more) {
                for (Slot& slot : slots_) {
                    if (!slot.busy)
                        Next(slot, &rounds);
                }
            }
            const bool inFlight =
                std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
            if (!inFlight) {
                // Refused at once: tried again, as the synchronous load tries again, until the end.
                const bool reads =
                    std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.readNext; });
                if (!more || gone_ || (options_.rounds != 0 && rounds >= options_.rounds && !reads))
                    break;
                continue;
            }
            const DWORD which =
                WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
            if (which >= WAIT_OBJECT_0 + events.size())
                break; // cannot happen with events of this thread
            Slot& slot = slots_[which - WAIT_OBJECT_0];
            slot.busy = false;
            Finished(slot, true);
        }
        for (Slot& slot : slots_)
            CloseHandle(slot.event);
        for (HANDLE h : retired_)
            CloseHandle(h);
    }

private:
    std::vector<Region> regions_;
    std::vector<Region*> open_; // --queue: the regions whose disk opened, taken in turn
    size_t nextRegion_ = 0;
    std::vector<Slot> slots_;
    std::vector<HANDLE> retired_; // --queue: handles whose connection broke
    bool gone_ = false;           // --queue: the machine went away
    std::mt19937_64 rng_;
    const LoadOptions& options_;
    Counters& counters_;
    std::FILE* log_;
    std::mutex& logLock_;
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

// A disk's length, and with --size its block size (a request must cover whole blocks).
bool MeasureDisk(HANDLE h, uint32_t n, const LoadOptions& options, Disk* disk, std::string* error) {
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &returned,
                         nullptr)) {
        *error = "load: cannot read the length of " + DiskName(n) + " (error " +
                 std::to_string(GetLastError()) + ")";
        return false;
    }
    *disk = {n, static_cast<uint64_t>(length.Length.QuadPart), 0};
    if (options.size == 0)
        return true;
    DISK_GEOMETRY geometry{};
    if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &returned,
                         nullptr)) {
        *error = "load: cannot read the block size of " + DiskName(n) + " (error " +
                 std::to_string(GetLastError()) + ")";
        return false;
    }
    if (geometry.BytesPerSector == 0 || options.size % geometry.BytesPerSector != 0) {
        *error = "load: " + DiskName(n) + " has blocks of " + std::to_string(geometry.BytesPerSector) +
                 " bytes; --size " + std::to_string(options.size) + " is not a whole number of them";
        return false;
    }
    return true;
}

// The named disks, or every disk the machine has: disk numbers are given lowest first and come free
// only as disks go, so every number up to kDiskNumberGap past the highest disk found is tried.
bool FindDisks(const LoadOptions& options, std::vector<Disk>* disks, std::string* error) {
    const bool named = !options.disks.empty();
    uint64_t tryUpTo = named ? options.disks.size() : kDiskNumberGap;
    for (uint64_t i = 0; i < tryUpTo; ++i) {
        const uint32_t n = named ? options.disks[i] : static_cast<uint32_t>(i);
        HANDLE h = OpenDevice(DiskName(n));
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (named || code != ERROR_FILE_NOT_FOUND) {
                *error = "load: " + OpenFailure(DiskName(n), code);
                return false;
            }
            continue;
        }
        Disk disk;
        const bool measured = MeasureDisk(h, n, options, &disk, error);
        CloseHandle(h);
        if (!measured)
            return false;
        disks->push_back(disk);
        if (!named)
            tryUpTo = std::min<uint64_t>(uint64_t{n} + 1 + kDiskNumberGap, kMaxDiskNumber + 1);
    }
    if (disks->empty()) {
        *error = "load: the machine at " + simmachine::DefaultMachineRoot() +
                 " has no multipath disk (is simhost running?)";
        return false;
    }
    return true;
}

// A thread opens a handle to each disk it loads; many disks want more than the usual soft limit.
void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

namespace {

// The pattern's layout: "OSTRLOAD", the disk (4 bytes), the block (8), the
// write's generation (8), then the low half of the block's key (4) and 60
// words of 8 bytes.  The key mixes disk, block and generation once; the words
// step from it by a fixed odd constant, so two blocks whose keys differ differ
// in every word, and a block costs one mix and a run of adds to fill or check.
constexpr uint32_t kPatternHeader = 28;
constexpr uint32_t kPatternWordsAt = 32;
constexpr uint32_t kPatternWords = (kPatternBlock - kPatternWordsAt) / 8;
static_assert(kPatternWordsAt + kPatternWords * 8 == kPatternBlock);

uint64_t PatternKey(uint32_t disk, uint64_t lba, uint64_t generation) {
    return simmachine::SplitMix64(lba ^
                                  simmachine::SplitMix64(generation ^ (static_cast<uint64_t>(disk) << 56)));
}

} // namespace

void FillPattern(uint8_t* block, uint32_t disk, uint64_t lba, uint64_t generation) {
    std::memcpy(block, "OSTRLOAD", 8);
    std::memcpy(block + 8, &disk, 4);
    std::memcpy(block + 12, &lba, 8);
    std::memcpy(block + 20, &generation, 8);
    const uint64_t key = PatternKey(disk, lba, generation);
    const uint32_t low = static_cast<uint32_t>(key);
    std::memcpy(block + kPatternHeader, &low, 4);
    uint64_t words[kPatternWords];
    for (uint32_t i = 0; i < kPatternWords; ++i)
        words[i] = key + (i + 1) * simmachine::kSplitMix64Gamma;
    std::memcpy(block + kPatternWordsAt, words, sizeof(words));
}

bool PatternMatches(const uint8_t* block, uint32_t disk, uint64_t lba, uint64_t generation) {
    uint32_t storedDisk;
    uint64_t storedLba, storedGeneration;
    std::memcpy(&storedDisk, block + 8, 4);
    std::memcpy(&storedLba, block + 12, 8);
    std::memcpy(&storedGeneration, block + 20, 8);
    if (std::memcmp(block, "OSTRLOAD", 8) != 0 || storedDisk != disk || storedLba != lba ||
        storedGeneration != generation)
        return false;
    const uint64_t key = PatternKey(disk, lba, generation);
    uint32_t low;
    std::memcpy(&low, block + kPatternHeader, 4);
    uint64_t words[kPatternWords];
    std::memcpy(words, block + kPatternWordsAt, sizeof(words));
    // Differences are gathered rather than branched on, so the loop runs straight through.
    uint64_t differs = low ^ static_cast<uint32_t>(key);
    for (uint32_t i = 0; i < kPatternWords; ++i)
        differs |= words[i] ^ (key + (i + 1) * simmachine::kSplitMix64Gamma);
    return differs == 0;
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
    // Thread t % threads takes region i / disks of disk i % disks: every disk has a thread, and a disk
    // with several threads gives each a region of its own.
    const size_t slots = std::max<size_t>(options.threads, disks.size());
    for (size_t i = 0; i < slots; ++i)
        disks[i % disks.size()].threads++;
    RaiseDescriptorLimit();

    std::mt19937_64 seeds(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    Counters counters;
    Stopper stopper;
    std::mutex logLock;
    std::vector<std::unique_ptr<Worker>> workers;
    for (uint32_t t = 0; t < options.threads; ++t)
        workers.push_back(std::make_unique<Worker>(seeds() >> 24, options, counters, log, logLock));
    for (size_t i = 0; i < slots; ++i) {
        const Disk& disk = disks[i % disks.size()];
        uint64_t region =
            std::min<uint64_t>(kRegionBytes, disk.bytes / std::max(1u, disk.threads)) / kPage * kPage;
        if (region < kMaxRunPages * kPage) {
            *error = "load: " + DiskName(disk.number) + " is too small for " + std::to_string(disk.threads) +
                     " thread(s)";
            return false;
        }
        // With --size, regions are whole numbers of requests, so every request lies at a multiple of it.
        if (options.size != 0)
            region = region / options.size * options.size;
        workers[i % options.threads]->AddRegion(disk, static_cast<uint64_t>(i / disks.size()) * region,
                                                region);
    }
    stopper.running = options.threads;

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& worker : workers)
        threads.emplace_back([&stopper, &options, w = worker.get()] {
            if (options.queue > 1)
                w->RunQueued(stopper);
            else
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
    // No command begins with '-': such a word is an option simctl lacks.
    if (command.rfind('-', 0) == 0) {
        std::fputs(kHelp, err);
        return 2;
    }
    if (command == "events") {
        if (args.size() == 1)
            return Events(out, err);
        std::fputs("simctl: events takes no arguments\n", err);
        return 2;
    }
    if (command == "perf")
        return Perf(args, out, err);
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

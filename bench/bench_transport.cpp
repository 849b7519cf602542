// The machine's wire: what a program pays to reach a disk of simhost through
// libostrelwin32, beside what the socket itself costs between two processes.
//
//   BM_PingPong/bytes:B/threads:N  a bare SOCK_SEQPACKET ping-pong with an
//       echo process (one thread per connection, as simhost serves): a
//       message of 80 + B bytes answered by 32, then one of 80 answered by
//       32 + B, the sizes of a write and a read on the wire
//   BM_Device/bytes:B/threads:N  WriteFile of B bytes and ReadFile of them
//       back, checked, each thread on its own handle and its own blocks; the
//       threads take the four disks of the default machine in turn
//       (\\.\PhysicalDrive0-3), so that the wire rather than one disk's
//       queue is what is measured
//   BM_DeviceQueued/bytes:B/queue:Q/threads:N  the same writes and checked
//       reads on a handle opened FILE_FLAG_OVERLAPPED, each thread keeping Q
//       requests in flight (each slot writes its own blocks, reads them back
//       and checks them, then writes again), as a Windows program drives a
//       disk; an iteration is one request completed
//
// All count requests (round trips): items_per_second.  At the end the run
// prints device / ping-pong for every size and thread count, from figures of
// this run, the queued rows beside the ping-pong of their size and threads.
//
// main forks the echo process before anything starts a thread, then starts a
// simhost of its own (--memory, on a temporary machine root), and stops both
// at the end.

#include <windows.h>

#include "bench_simhost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The wire's header sizes (machine_protocol.h), so the ping-pong carries
// what a transfer carries.
constexpr size_t kRequestHeader = 80;
constexpr size_t kReplyHeader = 32;
constexpr size_t kLargest = 65536;
constexpr uint64_t kThreadStride = 1 << 20; // each thread's own blocks of the disk
constexpr int kDisks = 4;

std::string gRoot;
std::string gEchoPath;
pid_t gEcho = -1;
BenchSimhost gSimhost;

// ---------------------------------------------------------------------------
// The echo process

ssize_t Receive(int sock, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::recv(sock, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool Send(int sock, const void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::send(sock, buffer, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

// A message whose first byte is 'R' asks for an answer of 32 + the size its
// next four bytes name; any other is answered with 32 bytes.
void Echo(int conn) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRequestHeader + kLargest]);
    std::unique_ptr<uint8_t[]> answer(new uint8_t[kReplyHeader + kLargest]());
    for (;;) {
        ssize_t n = Receive(conn, buffer.get(), kRequestHeader + kLargest);
        if (n <= 0)
            break;
        size_t size = kReplyHeader;
        if (buffer[0] == 'R' && n >= 5) {
            uint32_t want = 0;
            std::memcpy(&want, buffer.get() + 1, sizeof(want));
            size += std::min<size_t>(want, kLargest);
        }
        if (!Send(conn, answer.get(), size))
            break;
    }
    ::close(conn);
}

[[noreturn]] void EchoMain(int listener) {
    for (;;) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            ::_exit(0);
        }
        std::thread(Echo, conn).detach();
    }
}

bool StartEcho() {
    gEchoPath = gRoot + "/echo.sock";
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", gEchoPath.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 64) != 0)
        return false;
    gEcho = ::fork();
    if (gEcho == 0)
        EchoMain(listener);
    ::close(listener);
    return gEcho > 0;
}

int ConnectEcho() {
    int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", gEchoPath.c_str());
    if (sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return sock;
    if (sock >= 0)
        ::close(sock);
    return -1;
}

// ---------------------------------------------------------------------------
// simhost

bool StartSimhost() {
    return gSimhost.Start(gRoot, {"--memory"});
}

void StopChildren() {
    gSimhost.Stop();
    if (gEcho > 0) {
        ::kill(gEcho, SIGKILL);
        while (::waitpid(gEcho, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

// ---------------------------------------------------------------------------
// The benchmarks

void BM_PingPong(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    int sock = ConnectEcho();
    if (sock < 0) {
        state.SkipWithError("cannot reach the echo process");
        return;
    }
    std::vector<uint8_t> write(kRequestHeader + bytes, 0x5A);
    write[0] = 'W';
    std::vector<uint8_t> read(kRequestHeader, 0);
    read[0] = 'R';
    auto want = static_cast<uint32_t>(bytes);
    std::memcpy(read.data() + 1, &want, sizeof(want));
    std::vector<uint8_t> answer(kReplyHeader + kLargest);
    for (auto _ : state) {
        if (!Send(sock, write.data(), write.size()) ||
            Receive(sock, answer.data(), answer.size()) != static_cast<ssize_t>(kReplyHeader) ||
            !Send(sock, read.data(), read.size()) ||
            Receive(sock, answer.data(), answer.size()) != static_cast<ssize_t>(kReplyHeader + bytes)) {
            state.SkipWithError("the echo process broke off");
            break;
        }
    }
    ::close(sock);
    state.SetItemsProcessed(2 * state.iterations());
    state.SetBytesProcessed(2 * state.iterations() * static_cast<int64_t>(bytes));
}

void BM_Device(benchmark::State& state) {
    const auto bytes = static_cast<DWORD>(state.range(0));
    const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(state.thread_index() % kDisks);
    HANDLE disk =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open a disk");
        return;
    }
    const uint64_t base = kThreadStride * static_cast<uint64_t>(state.thread_index());
    std::vector<uint8_t> out(bytes);
    std::vector<uint8_t> in(bytes);
    uint64_t round = 0;
    for (auto _ : state) {
        // Every round writes what no earlier round wrote, so a read that
        // brought back old blocks would not pass.
        ++round;
        for (DWORD i = 0; i < bytes; i += 8) {
            uint64_t word = (round << 32) ^ (base + i);
            std::memcpy(out.data() + i, &word, std::min<size_t>(8, bytes - i));
        }
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(base);
        at.OffsetHigh = static_cast<DWORD>(base >> 32);
        DWORD done = 0;
        if (!WriteFile(disk, out.data(), bytes, &done, &at) || done != bytes) {
            state.SkipWithError("WriteFile failed");
            break;
        }
        at = {};
        at.Offset = static_cast<DWORD>(base);
        at.OffsetHigh = static_cast<DWORD>(base >> 32);
        if (!ReadFile(disk, in.data(), bytes, &done, &at) || done != bytes) {
            state.SkipWithError("ReadFile failed");
            break;
        }
        if (std::memcmp(out.data(), in.data(), bytes) != 0) {
            state.SkipWithError("the blocks read back differ from those written");
            break;
        }
    }
    CloseHandle(disk);
    state.SetItemsProcessed(2 * state.iterations());
    state.SetBytesProcessed(2 * state.iterations() * static_cast<int64_t>(bytes));
}

// One request in flight of BM_DeviceQueued: its blocks, buffers and state.
struct Slot {
    uint64_t offset = 0;
    bool reading = false;
    uint64_t round = 0;
    OVERLAPPED overlapped = {};
    HANDLE event = nullptr;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
};

bool StartSlot(HANDLE disk, Slot& slot, DWORD bytes) {
    slot.overlapped = {};
    slot.overlapped.Offset = static_cast<DWORD>(slot.offset);
    slot.overlapped.OffsetHigh = static_cast<DWORD>(slot.offset >> 32);
    slot.overlapped.hEvent = slot.event;
    BOOL started;
    if (slot.reading) {
        started = ReadFile(disk, slot.in.data(), bytes, nullptr, &slot.overlapped);
    } else {
        // Every round writes what no earlier round wrote, as BM_Device does.
        ++slot.round;
        for (DWORD i = 0; i < bytes; i += 8) {
            uint64_t word = (slot.round << 32) ^ (slot.offset + i);
            std::memcpy(slot.out.data() + i, &word, std::min<size_t>(8, bytes - i));
        }
        started = WriteFile(disk, slot.out.data(), bytes, nullptr, &slot.overlapped);
    }
    return started || GetLastError() == ERROR_IO_PENDING;
}

void BM_DeviceQueued(benchmark::State& state) {
    const auto bytes = static_cast<DWORD>(state.range(0));
    const auto depth = static_cast<size_t>(state.range(1));
    const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(state.thread_index() % kDisks);
    HANDLE disk = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open a disk");
        return;
    }
    std::vector<Slot> slots(depth);
    std::vector<HANDLE> events;
    const uint64_t base = kThreadStride * static_cast<uint64_t>(state.thread_index());
    bool ok = true;
    for (size_t i = 0; i < depth; ++i) {
        slots[i].offset = base + i * kLargest;
        slots[i].event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        slots[i].out.resize(bytes);
        slots[i].in.resize(bytes);
        events.push_back(slots[i].event);
        ok = ok && StartSlot(disk, slots[i], bytes);
    }
    for (auto _ : state) {
        if (!ok)
            break;
        DWORD which = WaitForMultipleObjects(static_cast<DWORD>(depth), events.data(), FALSE, INFINITE);
        Slot& slot = slots[which - WAIT_OBJECT_0];
        DWORD done = 0;
        if (!GetOverlappedResult(disk, &slot.overlapped, &done, FALSE) || done != bytes) {
            state.SkipWithError(slot.reading ? "ReadFile failed" : "WriteFile failed");
            break;
        }
        if (slot.reading && std::memcmp(slot.out.data(), slot.in.data(), bytes) != 0) {
            state.SkipWithError("the blocks read back differ from those written");
            break;
        }
        slot.reading = !slot.reading;
        ok = StartSlot(disk, slot, bytes);
    }
    if (!ok)
        state.SkipWithError("a request could not be started");
    // What is still in flight finishes before its buffers go.
    CloseHandle(disk);
    for (HANDLE event : events)
        CloseHandle(event);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void Shapes(benchmark::internal::Benchmark* b) {
    b->ArgName("bytes")->Arg(512)->Arg(4096)->Arg(65536)->Threads(1)->Threads(16)->UseRealTime();
}

void QueuedShapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "queue"})
        ->ArgsProduct({{512, 4096, 65536}, {4}})
        ->Threads(1)
        ->Threads(16)
        ->UseRealTime();
}

BENCHMARK(BM_PingPong)->Apply(Shapes);
BENCHMARK(BM_Device)->Apply(Shapes);
BENCHMARK(BM_DeviceQueued)->Apply(QueuedShapes);

// Remembers each run's rate so that the ratios can be said at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end())
                continue;
            std::string name = run.benchmark_name();
            size_t slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            // "bytes:B/threads:N/real_time" keyed apart from the benchmark's own name; a queued row
            // under the shape of the ping-pong it is compared with, named with its depth.
            std::string shape = name.substr(slash + 1);
            std::string bench = name.substr(0, slash);
            if (size_t queue = shape.find("queue:"); queue != std::string::npos) {
                size_t end = shape.find('/', queue);
                bench += "/" + shape.substr(queue, end - queue);
                shape.erase(queue, end + 1 - queue);
            }
            rates_[shape][bench].push_back(it->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %-24s %14s %14s %8s\n", "shape", "device road", "ping-pong/s", "device/s",
                    "ratio");
        for (auto& [shape, rates] : rates_) {
            double pingPong = Median(rates["BM_PingPong"]);
            for (auto& [bench, values] : rates) {
                double device = Median(values);
                if (bench == "BM_PingPong" || pingPong <= 0 || device <= 0)
                    continue;
                std::printf("%-34s %-24s %14.0f %14.0f %8.2f\n", shape.c_str(), bench.c_str(), pingPong,
                            device, device / pingPong);
            }
        }
    }

private:
    static double Median(std::vector<double> values) {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> rates_;
};

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    gRoot = pattern;
    // Before any thread: the echo process is a fork of this one.
    if (!StartEcho()) {
        std::fprintf(stderr, "cannot start the echo process\n");
        StopChildren();
        return 1;
    }
    if (!StartSimhost()) {
        StopChildren();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        StopChildren();
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StopChildren();
    return 0;
}

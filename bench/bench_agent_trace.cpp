// The host agent's trace road: a call site whose bit is off (one load and a
// test), pi_trace_write of a one-argument message with the default word (the
// line built, appended to the agent's ring and written to the server log on
// a tmpfs file) on one thread and on eight, and the driver-log writer over a
// full 262144-byte driver trace report, in lines per second.

#include "pi_conf.h"
#include "pi_log.h"
#include "pi_site.h"
#include "pi_trace.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The agent's working directory on tmpfs, removed at exit; the default word
// with the server log open.
struct WorkingDirectory {
    std::string path;
    WorkingDirectory() {
        char pattern[] = "/dev/shm/ostrel-bench-agent-XXXXXX";
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
            std::perror("bench_agent_trace: working directory");
            std::exit(1);
        }
        path = pattern;
        pi_trace_word.store(0x4C);
        current_settings.max_log_count = 1; // rotation stays part of the cost, tmpfs stays small
        pi_open_server_log();
        std::atexit([] {
            pi_close_server_log();
            std::error_code ec;
            std::filesystem::remove_all(gDirectory->path, ec);
        });
    }
    static WorkingDirectory* gDirectory;
};
WorkingDirectory* WorkingDirectory::gDirectory = new WorkingDirectory;

void BM_CallSiteBitOff(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        pi_detail("pi_bench: command %d state %d addr 0x%08X", i, 2, (const void*)&i);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallSiteBitOff)->Threads(1)->Threads(8);

void BM_WriteOneArgument(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        pi_debug("pi_bench: Size of the trace buffer=%d", i);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOneArgument)->Threads(1)->Threads(8)->UseRealTime();

// A full report: driver-like entries of 60 to 160 text bytes, then the
// marker, 262144 bytes in all.
std::vector<char> FullReport(uint32_t* reported, int* lines) {
    std::vector<char> report(DD_TRACE_CAPACITY, '\0');
    uint32_t at = 0;
    int n = 0;
    for (;;) {
        char text[200];
        int length =
            std::snprintf(text, sizeof(text), "01/26 11:04:05 GmDispatchIoControl: cmd %d, status %08x.%.*s",
                          n, 0xC0000185u, n % 100,
                          "....................................................."
                          "...............................................");
        uint32_t entry = (uint32_t)length + 4;
        if (at + entry + 24 > DD_TRACE_CAPACITY)
            break;
        std::snprintf(&report[at], 3, "%02x", entry);
        std::memcpy(&report[at + 2], text, (size_t)length);
        report[at + 2 + length] = '\n';
        at += entry;
        n++;
    }
    std::memcpy(&report[at], "19MLAN TRACE NEXT ENTRY", 24);
    *reported = at + 24;
    *lines = n + 1;
    return report;
}

void BM_DriverLogWriter(benchmark::State& state) {
    uint32_t reported;
    int lines;
    std::vector<char> report = FullReport(&reported, &lines);
    DD_TRACE_ARGS args = {};
    args.command = DD_TRACE_REPORT_AND_CLEAR;
    args.bytes_reported = reported;
    current_settings.max_log_count = 1;         // rotation stays part of the cost, tmpfs stays small
    pi_trace_word.store(0x4C | DD_TRACE_PAUSE); // the writer's own messages cost little
    for (auto _ : state)
        pi_put_qvx_trace_to_file(&args, report.data());
    pi_trace_word.store(0x4C);
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["lines"] = lines;
}
BENCHMARK(BM_DriverLogWriter)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

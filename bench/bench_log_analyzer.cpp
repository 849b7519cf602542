// The log analyzer's library over a generated driver log of 1,000,000 lines
// (about ten a second, 16 LUN identifiers, status values and keywords):
// loading it (read, split, parse), a search with two targets and three terms,
// a search with a time range, and the explanation of one line.
#include "LogAnalysis.h"
#include "LogParser.h"
#include "LogSearch.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kLines = 1000000;

std::string Lun(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "60050768%08X", 0xABC00000u + static_cast<unsigned>(i));
    return text;
}

std::string Stamp(size_t line) {
    size_t second = line / 10; // about ten lines a second
    char text[32];
    std::snprintf(text, sizeof text, "04/%02zu %02zu:%02zu:%02zu", 12 + second / 86400, second / 3600 % 24,
                  second / 60 % 60, second % 60);
    return text;
}

std::string MakeLog() {
    static const char* const kShapes[] = {
        "GmSetPathState(455) MPD-%03d-%s Path 0300%04x oldState 1, newState 2.",
        "GmInterpretError(120) MPD-%03d-%s NTSTATUS c0000185 SrbStatus 0x%02x, ScsiStat 02 Sense 06/29/00 "
        "Cdb 2a",
        "GmRetry(88) MPD-%03d-%s will be retried, ScsiStat 18. Path %04x",
        "GmPathVerify(12) MPD-%03d-%s Path %04x ActivePathCnt 4",
        "GmReserve(700) MPD-%03d-%s key %04x registered, reservation exists",
        "GmDispatchIo(301) MPD-%03d-%s Srb %04x sent on path 1 of 4 to prefered.",
    };
    std::string log;
    log.reserve(kLines * 110);
    char line[512];
    for (size_t i = 0; i < kLines; ++i) {
        // Disks and message shapes vary independently.
        int disk = static_cast<int>((i * 7 + i / 6) % 16);
        if (i % 100000 == 0) {
            std::snprintf(line, sizeof line, "%s DriverEntry(210) Target OS Version 6.3 build 9600.\n",
                          Stamp(i).c_str());
        } else {
            const char* shape = kShapes[i % 6];
            int n = std::snprintf(line, sizeof line, "%s ", Stamp(i).c_str());
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), shape, disk, Lun(disk).c_str(),
                               static_cast<unsigned>(i % 0x40));
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n");
        }
        log += line;
    }
    return log;
}

// The generated log, written once to a file of this process's own.
const std::string& LogPath() {
    static const std::string path = [] {
        char name[] = "/tmp/bench-log-analyzer.XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0)
            std::abort();
        std::string log = MakeLog();
        size_t done = 0;
        while (done < log.size()) {
            ssize_t n = ::write(fd, log.data() + done, log.size() - done);
            if (n <= 0)
                std::abort();
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        std::atexit([] { ::unlink(LogPath().c_str()); });
        return std::string(name);
    }();
    return path;
}

const qvxlog::LoadedLog& Loaded() {
    static qvxlog::LoadedLog log = [] {
        qvxlog::LoadedLog l;
        if (!qvxlog::LoadLogFile(LogPath(), &l))
            std::abort();
        return l;
    }();
    return log;
}

void BM_LoadLogFile(benchmark::State& state) {
    const std::string& path = LogPath();
    size_t memory = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        qvxlog::LoadedLog log;
        if (!qvxlog::LoadLogFile(path, &log))
            state.SkipWithError("load failed");
        memory = log.lines.MemoryBytes();
        bytes = 0;
        for (size_t i = 0; i < log.lines.Count(); ++i)
            bytes += log.lines.Line(i).size() + 1;
        benchmark::DoNotOptimize(log.harvest.luns.data());
    }
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["memory_bytes_per_line"] = static_cast<double>(memory) / kLines;
    state.counters["file_bytes_per_line"] = static_cast<double>(bytes) / kLines;
}
BENCHMARK(BM_LoadLogFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void RunSearch(benchmark::State& state, const qvxlog::SearchInput& input) {
    const qvxlog::LoadedLog& log = Loaded();
    std::vector<size_t> matches;
    for (auto _ : state) {
        qvxlog::Search(log.lines, input, &matches);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(log.lines.Count()),
                                                            benchmark::Counter::kIsIterationInvariantRate);
    state.counters["listed"] = static_cast<double>(matches.size());
}

void BM_SearchTwoTargetsThreeTerms(benchmark::State& state) {
    RunSearch(state,
              qvxlog::SearchInput{{Lun(3), Lun(11)}, {"ScsiStat 18", "SrbStatus 0x04", "oldState 1"}, {}});
}
BENCHMARK(BM_SearchTwoTargetsThreeTerms)->Unit(benchmark::kMillisecond);

void BM_SearchTimeRange(benchmark::State& state) {
    // About a third of the log, from a stamp early on to one late.
    RunSearch(state, qvxlog::SearchInput{{Lun(3), Lun(11)}, {}, {true, Stamp(300000), Stamp(650000)}});
}
BENCHMARK(BM_SearchTimeRange)->Unit(benchmark::kMillisecond);

void BM_ExplainKeywords(benchmark::State& state) {
    const std::string line = "04/12 10:11:13 GmSetPathState(455) MPD-002-60050768ABCDEF01 Path 03000100 "
                             "oldState 1, newState 2. GmPathVerify will be retried to non-prefered.";
    for (auto _ : state)
        benchmark::DoNotOptimize(qvxlog::ExplainKeywords(line));
}
BENCHMARK(BM_ExplainKeywords);

} // namespace

BENCHMARK_MAIN();

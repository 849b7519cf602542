// The log analyzer's library over a generated driver log of 1,000,000 lines
// (about ten a second, 16 LUN identifiers, status values and keywords):
// loading it (read, split, parse) with its stamps ascending, descending, and
// as three rotated files put together newest first; a search with two
// targets and three terms, a search with a time range, and the explanation
// of one line.
#include "LogAnalysis.h"
#include "LogParser.h"
#include "LogSearch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The order of the stamps down the file.
enum class StampOrder {
    Ascending,
    Descending,
    // Three rotations, each ascending, the newest one first: what a log
    // put together from "ostreldsm.log", ".1" and ".2" in that order holds.
    NewestFirst,
};

// The stamp of the line at `position`.
std::string StampAt(StampOrder order, size_t position) {
    switch (order) {
    case StampOrder::Ascending:
        break;
    case StampOrder::Descending:
        return Stamp(kLines - 1 - position);
    case StampOrder::NewestFirst: {
        constexpr size_t kRotation = kLines / 3;
        const size_t rotation = std::min<size_t>(position / kRotation, 2);
        const size_t within = position - rotation * kRotation;
        const size_t first[3] = {2 * kRotation, kRotation, 0};
        return Stamp(first[rotation] + within);
    }
    }
    return Stamp(position);
}

std::string MakeLog(StampOrder order) {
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
                          StampAt(order, i).c_str());
        } else {
            const char* shape = kShapes[i % 6];
            int n = std::snprintf(line, sizeof line, "%s ", StampAt(order, i).c_str());
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), shape, disk, Lun(disk).c_str(),
                               static_cast<unsigned>(i % 0x40));
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n");
        }
        log += line;
    }
    return log;
}

// A generated log in a file of this process's own.  The file is unlinked at
// once and read through its descriptor, so that nothing is left behind
// however the run ends; it goes with the object.
class LogFile {
public:
    explicit LogFile(StampOrder order) {
        char name[] = "/tmp/bench-log-analyzer.XXXXXX";
        fd_ = ::mkstemp(name);
        if (fd_ < 0)
            std::abort();
        ::unlink(name);
        std::string log = MakeLog(order);
        size_t done = 0;
        while (done < log.size()) {
            ssize_t n = ::write(fd_, log.data() + done, log.size() - done);
            if (n <= 0)
                std::abort();
            done += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~LogFile() { ::close(fd_); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The ascending log, made once for the searches as well.
const std::string& LogPath() {
    static const LogFile file(StampOrder::Ascending);
    return file.Path();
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

void RunLoad(benchmark::State& state, const std::string& path) {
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

void BM_LoadLogFile(benchmark::State& state) {
    RunLoad(state, LogPath());
}
BENCHMARK(BM_LoadLogFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every stamp before all those already seen.
void BM_LoadLogFileDescending(benchmark::State& state) {
    const LogFile file(StampOrder::Descending);
    RunLoad(state, file.Path());
}
BENCHMARK(BM_LoadLogFileDescending)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadLogFileNewestFirst(benchmark::State& state) {
    const LogFile file(StampOrder::NewestFirst);
    RunLoad(state, file.Path());
}
BENCHMARK(BM_LoadLogFileNewestFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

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

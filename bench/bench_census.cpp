// The host agent's census on a large machine: a simhost of its own (--memory)
// started from the generated topology of 256 LUNs with 8 paths each (2 HBAs,
// 4 target ports each), and
//   - one whole census with its storage map (ps_get_devices and
//     pi_create_arraymap), in seconds, with the rows found per second;
//   - the probe of disk_count on its own: "\\.\PhysicalDrive0" to
//     "\\.\PhysicalDrive9999", 10000 opens.
// Each runs three times; the report gives every run, their median and their
// minimum.  The agent's messages go to its trace ring only, as in a service
// with no console.
#include "pi_conf.h"
#include "pi_serv.h"
#include "pi_trace.h"
#include "pi_util.h"
#include "ps_windev.h"

#include "bench_simhost.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string gRoot;
BenchSimhost gSimhost;

bool WriteTopology(const std::string& path) {
    std::string command = std::string("bash ") + TOPOLOGY_SCRIPT + " 256 8 > " + path;
    return std::system(command.c_str()) == 0;
}

bool StartSimhost(const std::string& topology) {
    return gSimhost.Start(gRoot, {"--memory", "--topology", topology});
}

void StopSimhost() {
    gSimhost.Stop();
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void BM_Census(benchmark::State& state) {
    std::snprintf(config_path, sizeof config_path, "%s/ostrelsrv.conf", gRoot.c_str());
    driver_interface = 1;
    int rows = 0;
    for (auto _ : state) {
        ps_get_devices();
        pi_create_arraymap();
        rows = device_count.load();
    }
    state.counters["rows"] = rows;
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Census)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min);

void BM_DiskCountProbe(benchmark::State& state) {
    int drives = 0;
    for (auto _ : state)
        drives = disk_count();
    state.counters["drives"] = drives;
    state.counters["opens_per_second"] = benchmark::Counter(10000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskCountProbe)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min);

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/ostrel-bench-census-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    gRoot = pattern;
    std::string topology = gRoot + "/big.txt";
    if (!WriteTopology(topology) || !StartSimhost(topology)) {
        StopSimhost();
        return 1;
    }
    // The service's messages go to the trace ring, none to the console.
    pi_trace_word.store(0x4C);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        StopSimhost();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopSimhost();
    return 0;
}

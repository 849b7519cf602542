// The cost of GM_TRACE: a category that is off (one load and a test) and one
// that is on (format, stamp and append to the ring under the trace lock), on
// one thread and on eight.
//
// OSTREL_BENCH_CLOCK=virtual runs on the stand-in's virtual clock instead of
// the real one.

#include "trace.h"

#include <simkernel.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

// Boots the kernel stand-in once, before any benchmark runs, and stops it at
// exit.
struct Machine {
    Machine() {
        simk::Config config;
        const char* clock = std::getenv("OSTREL_BENCH_CLOCK");
        config.clock = clock != nullptr && std::strcmp(clock, "virtual") == 0 ? simk::ClockMode::Virtual
                                                                              : simk::ClockMode::Real;
        simk::Start(config);
        std::atexit([] { simk::Stop(); });
        // The ring on, one category on; nothing printed on the debugger.
        InterlockedExchange(&gGmTraceFlags, (LONG)(DD_TRACE_COMMON | DL_INFO_TRC));
        GmTraceInit();
    }
};
const Machine gMachine;

void BM_TraceDisabled(benchmark::State& state) {
    ULONG i = 0;
    for (auto _ : state) {
        GM_TRACE(DL_IO_TRC, "GmBench(%d) request %p status %08x.", __LINE__, (void*)&i, i);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceDisabled)->Threads(1)->Threads(8);

void BM_TraceEnabled(benchmark::State& state) {
    ULONG i = 0;
    const char* serial = "MPD-001-600A0B800011223344556677";
    for (auto _ : state) {
        GM_TRACE(DL_INFO_TRC, "GmBench(%d) disk %s request %p status %08x count %u.", __LINE__, serial,
                 (void*)&i, 0xC0000185u, i);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceEnabled)->Threads(1)->Threads(8);

} // namespace

// The cost of choosing a path: GmGetPathEx for a READ(10) on a disk of 4 and
// of 32 Open paths, under each load-balance policy, with the disk's lock
// held as on the request road and the trace categories at their load
// defaults (the request-road category off).
//
//   32 paths: ports 1-4 (4 adapters) x targets 0-7, one failover group each;
//   even slots on controller 0, odd slots on controller 1 (preferred).
//
// OSTREL_BENCH_CLOCK=virtual runs on the stand-in's virtual clock instead of
// the real one.

#include "pathselect.h"
#include "trace.h"

#include <simkernel.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

PDEVICE_OBJECT FakeDevice(ULONG n) {
    return reinterpret_cast<PDEVICE_OBJECT>((ULONG_PTR)0x10000 + (ULONG_PTR)n * 0x100);
}

struct Disk {
    PMPDISK disk = NULL;
    struct {
        ULONG Count;
        PVOID Ids[GM_MAX_PATHS];
    } list{};
    PDSM_IDS ids() { return reinterpret_cast<PDSM_IDS>(&list); }
};

// Boots the kernel stand-in once and builds two disks with the topology
// routines, as claiming would.
struct Machine {
    PDsmContext context = NULL;
    Disk small;
    Disk large;

    Machine() {
        simk::Config config;
        const char* clock = std::getenv("OSTREL_BENCH_CLOCK");
        config.clock = clock != nullptr && std::strcmp(clock, "virtual") == 0 ? simk::ClockMode::Virtual
                                                                              : simk::ClockMode::Real;
        simk::Start(config);
        InterlockedExchange(&gGmTraceFlags, (LONG)DD_TRACE_FLAGS);
        GmTraceInit();
        if (GmCreateDsmContext(NULL, &context) != STATUS_SUCCESS)
            std::abort();
        Build(&small, "BENCH000004", 4, 0);
        Build(&large, "BENCH000032", 32, 4);
        std::atexit([] { simk::Stop(); });
    }

    void Build(Disk* d, const char* serial, ULONG count, UCHAR firstTarget) {
        for (ULONG s = 0; s < count; s++) {
            SCSI_ADDRESS address{};
            address.Length = sizeof(address);
            address.PortNumber = (UCHAR)(1 + s % 4);
            address.TargetId = (UCHAR)(firstTarget + s / 4);
            PPathInfo path = GmCreatePath(context, FakeDevice(s + firstTarget * 64), FakeDevice(0xFFFF),
                                          serial, &address, DD_MODEL_ZQM, NULL, NULL);
            if (path == NULL)
                std::abort();
            PMPDISK disk = GmFindMPDisk(context, path);
            if (disk == NULL)
                disk = GmCreateMPDisk(context, path);
            if (disk == NULL || GmAddPathToMPDisk(context, disk, path) != STATUS_SUCCESS)
                std::abort();
            path->ControllerNumber = s % 2;
            path->Registered = 1;
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            GmSetPathState(context, path, PathVerifying);
            GmSetPathState(context, path, PathOpen);
            KeReleaseSpinLock(&disk->Lock, irql);
            d->disk = disk;
            d->list.Ids[d->list.Count++] = path;
        }
        d->disk->PreferredControllerKnown = 1;
        d->disk->PreferredController = 1;
        KIRQL irql;
        KeAcquireSpinLock(&d->disk->Lock, &irql);
        GmRecountPreferredPaths(d->disk);
        KeReleaseSpinLock(&d->disk->Lock, irql);
    }
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

void BM_GetPathEx(benchmark::State& state) {
    Machine& m = TheMachine();
    Disk& d = state.range(1) == 4 ? m.small : m.large;
    PMPDISK disk = d.disk;
    const ULONG policy = (ULONG)state.range(0);
    disk->Policy = policy == DD_LB_FIXED_PATH ? (ULONG)DD_LB_ROUND_ROBIN : policy;
    disk->FixedPathEnabled = policy == DD_LB_FIXED_PATH ? 1 : 0;
    disk->FixedPath = 1;
    disk->ControllerMode = 2;
    disk->PrimaryPath = 0;
    disk->LastPath = 0;

    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.Cdb[0] = SCSIOP_READ;
    srb.DataTransferLength = 4096;
    ULONG slot = 0;
    NTSTATUS status = 0;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    for (auto _ : state) {
        PFOG group = GmGetPathEx(m.context, NULL, &srb, d.ids(), NULL, &slot, &status);
        benchmark::DoNotOptimize(group);
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    if (status != STATUS_SUCCESS)
        state.SkipWithError("no path chosen");
    state.SetItemsProcessed(state.iterations());
}

void PolicyArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"policy", "paths"});
    for (int paths : {4, 32})
        for (int policy : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11})
            b->Args({policy, paths});
}
BENCHMARK(BM_GetPathEx)->Apply(PolicyArgs);

} // namespace

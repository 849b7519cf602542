// The kernel stand-in's share of every request, with the verifier on:
//
//   BM_PoolAllocateFree/bytes:<b>  one pool block allocated and freed (the
//                                  verifier's ledger, fill and guard)
//   BM_LookasideAllocateFree        an entry of one lookaside list of
//                                  128-byte entries, shared by every
//                                  thread, allocated and freed
//   BM_UserWrite/bytes:<b>         a user process's WriteFile to a device that
//                                  completes it at once: the process and
//                                  handle checks, the IRP the I/O manager
//                                  builds (and its system buffer or MDL),
//                                  the wait for its end
//
// Each runs on 1, 2, 4 ... N threads (N the machine's cores, at most 16);
// every thread of BM_UserWrite is a process of its own with its own handle,
// as each connection of a machine is.

#include <simkernel.h>
#include <simuser.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// "Bnch" as a debugger shows it.
constexpr ULONG kTag = 0x68636E42;
constexpr char16_t kDeviceName[] = u"\\Device\\BenchKernel";

int MaxThreads() {
    return (int)std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = stack->MajorFunction == IRP_MJ_WRITE || stack->MajorFunction == IRP_MJ_READ
                                    ? stack->Parameters.Write.Length
                                    : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = CompleteAtOnce;
    return STATUS_SUCCESS;
}

// The stand-in on its real clock with one device that answers everything at once.
struct Machine {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;

    Machine() {
        simk::Config config;
        config.clock = simk::ClockMode::Real;
        simk::Start(config);
        if (simk::LoadDriver(u"BenchKernel", BenchDriverEntry, &driver) != STATUS_SUCCESS)
            std::abort();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(kDeviceName));
        if (IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) != STATUS_SUCCESS)
            std::abort();
        device->Flags |= DO_DIRECT_IO;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
};

Machine& M() {
    static Machine* machine = new Machine;
    return *machine;
}

void BM_PoolAllocateFree(benchmark::State& state) {
    M();
    const auto bytes = (SIZE_T)state.range(0);
    for (auto _ : state) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTag);
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, kTag);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LookasideAllocateFree(benchmark::State& state) {
    M();
    // One list for the whole run, made before any thread starts.
    static NPAGED_LOOKASIDE_LIST* list = [] {
        auto* made = new NPAGED_LOOKASIDE_LIST;
        ExInitializeNPagedLookasideList(made, NULL, NULL, 0, 128, kTag, 0);
        return made;
    }();
    for (auto _ : state) {
        PVOID p = ExAllocateFromNPagedLookasideList(list);
        benchmark::DoNotOptimize(p);
        ExFreeToNPagedLookasideList(list, p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UserWrite(benchmark::State& state) {
    M();
    simk::UserProcess* process = simk::CreateUserProcess(1000 + (uint32_t)state.thread_index(), 0);
    HANDLE file = nullptr;
    if (simk::UserOpenDevice(process, kDeviceName, FILE_READ_DATA | FILE_WRITE_DATA, &file) !=
        STATUS_SUCCESS) {
        state.SkipWithError("open failed");
        simk::DestroyUserProcess(process);
        return;
    }
    std::vector<uint8_t> data((size_t)state.range(0), 0x5A);
    uint64_t offset = 0;
    for (auto _ : state) {
        ULONG_PTR moved = 0;
        NTSTATUS status = simk::UserWriteFile(process, file, offset, data, &moved);
        if (status != STATUS_SUCCESS || moved != data.size()) {
            state.SkipWithError("write failed");
            break;
        }
        offset += data.size();
    }
    simk::UserCloseHandle(process, file);
    simk::DestroyUserProcess(process);
    state.SetItemsProcessed(state.iterations());
}

void Register() {
    std::vector<int> threads;
    for (int t = 1; t < MaxThreads(); t *= 2)
        threads.push_back(t);
    threads.push_back(MaxThreads());
    for (int64_t bytes : {64, 4096}) {
        auto* b = benchmark::RegisterBenchmark("BM_PoolAllocateFree", BM_PoolAllocateFree)->ArgName("bytes");
        b->Arg(bytes)->UseRealTime();
        for (int t : threads)
            b->Threads(t);
    }
    {
        auto* b = benchmark::RegisterBenchmark("BM_LookasideAllocateFree", BM_LookasideAllocateFree);
        b->UseRealTime();
        for (int t : threads)
            b->Threads(t);
    }
    for (int64_t bytes : {512, 4096}) {
        auto* b = benchmark::RegisterBenchmark("BM_UserWrite", BM_UserWrite)->ArgName("bytes");
        b->Arg(bytes)->UseRealTime();
        for (int t : threads)
            b->Threads(t);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The stand-in stays up: the process ends here.
    return 0;
}

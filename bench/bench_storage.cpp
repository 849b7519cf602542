// The floor of the request road: a READ(10) of one block through a path device of the simulated storage,
// an IRP carrying an SRB into the port and back out through its completion routine, completed inside
// IoCallDriver; beside it the target engine alone (the same command without IRP, SRB or port), and the
// same port road completed from the port's DPC. And the storage's share of a machine's start-up on a large
// topology file: reading and checking the file, and building the storage from it, for 1,000 and 10,000 LUNs.

#include "scsi_port.h"

#include <simkernel.h>
#include <srb.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::array<uint8_t, 10> kRead10{SCSIOP_READ, 0, 0, 0, 0x10, 0, 0, 0, 1, 0};

// The kernel stand-in on its real clock, the default storage and a started port, for the whole run.
struct Machine {
    std::unique_ptr<simstor::Storage> storage;
    std::unique_ptr<simport::ScsiPort> port;
    simstor::PathId path = 0;

    Machine() {
        simk::Config config;
        config.clock = simk::ClockMode::Real;
        simk::Start(config);
        simstor::StorageOptions options;
        options.clock = simport::KernelClockMs();
        storage = std::make_unique<simstor::Storage>(simstor::Topology::Default(), options);
        port = std::make_unique<simport::ScsiPort>(*storage);
        if (port->Start() != STATUS_SUCCESS) {
            std::abort();
        }
        path = *storage->FindPath("fc0", "A0", "kt0");
    }
    ~Machine() {
        port->Stop();
        port.reset();
        storage.reset();
        simk::Stop();
    }
};

Machine& M() {
    static Machine machine;
    return machine;
}

struct Completion {
    std::atomic<bool> done{false};
    KEVENT event;
};

NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    c->done.store(true, std::memory_order_release);
    KeSetEvent(&c->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void BM_EngineRead10(benchmark::State& state) {
    Machine& m = M();
    std::vector<uint8_t> data(512);
    for (auto _ : state) {
        const simstor::CommandResult r = m.storage->Execute(m.path, kRead10, {}, data);
        benchmark::DoNotOptimize(r.scsi.bytesMoved);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineRead10);

// One IRP reused for every request, as a class driver reuses its own.
void PortRead10(benchmark::State& state, simport::CompletionMode mode) {
    Machine& m = M();
    m.port->SetCompletionMode(mode);
    const PDEVICE_OBJECT device = m.port->PathDevice(m.path);
    std::vector<uint8_t> data(512);
    std::array<uint8_t, 18> sense{};
    SCSI_REQUEST_BLOCK srb{};
    Completion completion;
    KeInitializeEvent(&completion.event, SynchronizationEvent, FALSE);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    for (auto _ : state) {
        srb = {};
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = kRead10.size();
        std::copy(kRead10.begin(), kRead10.end(), srb.Cdb);
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        srb.DataBuffer = data.data();
        srb.DataTransferLength = 512;
        srb.SenseInfoBuffer = sense.data();
        srb.SenseInfoBufferLength = sense.size();
        srb.TimeOutValue = 10;
        IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        IoSetCompletionRoutine(irp, OnComplete, &completion, TRUE, TRUE, TRUE);
        if (IoCallDriver(device, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&completion.event, Executive, KernelMode, FALSE, nullptr);
        }
        if (srb.SrbStatus != SRB_STATUS_SUCCESS) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    IoFreeIrp(irp);
    m.port->SetCompletionMode(simport::CompletionMode::Synchronous);
    state.SetItemsProcessed(state.iterations());
}

void BM_PortRead10Synchronous(benchmark::State& state) {
    PortRead10(state, simport::CompletionMode::Synchronous);
}
BENCHMARK(BM_PortRead10Synchronous);

void BM_PortRead10FromDpc(benchmark::State& state) {
    PortRead10(state, simport::CompletionMode::Asynchronous);
}
BENCHMARK(BM_PortRead10FromDpc);

// A topology file of `luns` LUNs: arrays of 250 LUNs, each with two controllers of one target port, every
// target port linked to one of two HBAs, so each LUN has two paths.
std::string LargeTopologyFile(int luns) {
    std::string text =
        "host local\nhba fc0 host=local transport=fc port=2\nhba fc1 host=local transport=fc port=3\n";
    std::string links;
    for (int array = 0; array * 250 < luns; ++array) {
        const std::string a = std::to_string(array);
        text += "controller a" + a + "c0 array=arr" + a + "\ncontroller a" + a + "c1 array=arr" + a + "\n";
        text += "target-port a" + a + "p0 controller=a" + a + "c0 rtp=1 tpg=1\n";
        text += "target-port a" + a + "p1 controller=a" + a + "c1 rtp=2 tpg=2\n";
        links += "link fc0 a" + a + "p0\nlink fc1 a" + a + "p1\n";
        for (int n = 0; n < 250 && array * 250 + n < luns; ++n) {
            const std::string l = std::to_string(array * 250 + n);
            text += "lun l" + l + " array=arr" + a + " number=" + std::to_string(n) +
                    " vendor=KORVAL product=KT58800 serial=S" + l + " blocks=65536 owner=a" + a + "c" +
                    std::to_string(n % 2) + "\n";
        }
    }
    return text + links;
}

void BM_StartupReadTopologyFile(benchmark::State& state) {
    const std::string text = LargeTopologyFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        simstor::Topology t = simstor::ParseTopology(text);
        benchmark::DoNotOptimize(t.luns.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StartupReadTopologyFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StartupBuildStorage(benchmark::State& state) {
    const std::string text = LargeTopologyFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        simstor::Storage storage(simstor::ParseTopology(text));
        benchmark::DoNotOptimize(storage.paths().data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StartupBuildStorage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

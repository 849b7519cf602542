// The request road end to end: a 4 KiB READ(10) sent as IRP_MJ_SCSI to a
// multipath disk's Windows disk, carried by the MPIO stand-in (categorize,
// completion context, down the chosen path, completion) to a simulated LUN
// that answers at once (synchronous port, discarded data, no command log).
//
//   BM_Road/policy:<n>/paths:<p>  the driver, every disk under policy n
//   BM_Road/null/paths:<p>        a null module: claims the same devices,
//                                 sends every request down the first path
//                                 and keeps no books (the baseline)
//
// Each runs on 1, 2, 4 ... N threads over as many disks (N the
// machine's cores, at most 8).  Only one module is loaded at a time: a
// benchmark of the other kind unloads it and loads its own first.
//
//   storage: two HBAs (ports 2 and 3), each linked to every target port;
//   array "quad": two controllers of one port each, 4 paths a LUN;
//   array "octo": two controllers of two ports each, 8 paths a LUN;
//   N LUNs on each array, the owners alternating between the controllers.
//
// main is the benchmark library's own plus the machine's shutdown.
//
// OSTREL_BENCH_CLOCK=virtual runs on the stand-in's virtual clock instead of
// the real one.

#include "entry.h"
#include "registry.h"
#include "topology.h"
#include "trace.h"

#include <scsi.h>
#include <simkernel.h>
#include <simmpio.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM";

int MaxThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    return (int)std::clamp(cores, 1u, 8u);
}

// ---------------------------------------------------------------------------
// The null module: one record per claimed path device, the record its own
// path identifier, every request down the first path of its disk.

struct NullPath {
    char serial[DSM_SERIAL_NUMBER_LENGTH];
};

std::vector<std::unique_ptr<NullPath>>* gNullPaths = nullptr;

NTSTATUS NullInquire(PVOID, PDEVICE_OBJECT, PDEVICE_OBJECT, PSTORAGE_DEVICE_DESCRIPTOR Descriptor,
                     PSTORAGE_DEVICE_ID_DESCRIPTOR, PVOID* DsmIdentifier) {
    *DsmIdentifier = NULL;
    if (Descriptor == NULL || Descriptor->VendorIdOffset == 0 || Descriptor->SerialNumberOffset == 0)
        return STATUS_NOT_SUPPORTED;
    const char* vendor = reinterpret_cast<const char*>(Descriptor) + Descriptor->VendorIdOffset;
    const char* serial = reinterpret_cast<const char*>(Descriptor) + Descriptor->SerialNumberOffset;
    if (std::strncmp(vendor, "KORVAL", 6) != 0)
        return STATUS_NOT_SUPPORTED;
    auto path = std::make_unique<NullPath>();
    std::snprintf(path->serial, sizeof path->serial, "%s", serial);
    *DsmIdentifier = path.get();
    gNullPaths->push_back(std::move(path));
    return STATUS_SUCCESS;
}

BOOLEAN NullCompare(PVOID, PVOID First, PVOID Second) {
    return std::strcmp(static_cast<NullPath*>(First)->serial, static_cast<NullPath*>(Second)->serial) == 0;
}

NTSTATUS NullSetDeviceInfo(PVOID, PDEVICE_OBJECT, PVOID DsmId, PVOID* PathId) {
    *PathId = DsmId;
    return STATUS_SUCCESS;
}

BOOLEAN NullIsPathActive(PVOID, PVOID, PVOID) {
    return TRUE;
}

NTSTATUS NullPathVerify(PVOID, PVOID, PVOID) {
    return STATUS_SUCCESS;
}

NTSTATUS NullRemove(PVOID, PVOID) {
    return STATUS_SUCCESS;
}

NTSTATUS NullRemoveDevice(PVOID, PVOID, PVOID) {
    return STATUS_SUCCESS;
}

ULONG NullInterpretError(PVOID, PVOID, PSCSI_REQUEST_BLOCK, NTSTATUS*, PBOOLEAN Retry, PULONG) {
    *Retry = FALSE;
    return 0;
}

NTSTATUS NullSrbDeviceControl(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS NullUnload(PVOID) {
    return STATUS_SUCCESS;
}

ULONG NullCategorize(PVOID, PDSM_IDS DsmIds, PIRP, PSCSI_REQUEST_BLOCK, PVOID, PVOID* PathId, NTSTATUS*) {
    *PathId = DsmIds->IdList[0];
    return DSM_PATH_SET;
}

DSM_INIT_DATA gNullInit;

NTSTATUS NullEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    RtlZeroMemory(&gNullInit, sizeof(gNullInit));
    gNullInit.InitDataSize = sizeof(DSM_INIT_DATA);
    gNullInit.DsmInquireDriver = NullInquire;
    gNullInit.DsmCompareDevices = NullCompare;
    gNullInit.DsmSetDeviceInfo = NullSetDeviceInfo;
    gNullInit.DsmIsPathActive = NullIsPathActive;
    gNullInit.DsmPathVerify = NullPathVerify;
    gNullInit.DsmRemovePending = NullRemove;
    gNullInit.DsmRemoveDevice = NullRemoveDevice;
    gNullInit.DsmRemovePath = NullRemove;
    gNullInit.DsmSrbDeviceControl = NullSrbDeviceControl;
    gNullInit.DsmInterpretError = NullInterpretError;
    gNullInit.DsmUnload = NullUnload;
    gNullInit.DsmCategorizeRequest = NullCategorize;
    gNullInit.DriverObject = Driver;
    gNullInit.DsmType = DSM_TYPE_MULTIPATH;

    return simmpio::RegisterModule(&gNullInit, NULL);
}

// ---------------------------------------------------------------------------
// The machine.

enum class Module { None, Null, Driver };

simstor::Topology BenchTopology(int luns) {
    using simstor::Transport;
    simstor::Topology t;
    t.hosts = {{"local"}};
    t.hbas = {
        {"fc0", 0, 2, 0, Transport::FibreChannel, 0x20000024FF5A0100ULL, 0x21000024FF5A0100ULL, ""},
        {"fc1", 0, 3, 0, Transport::FibreChannel, 0x20000024FF5A0200ULL, 0x21000024FF5A0200ULL, ""},
    };
    t.controllers = {{"QA", "quad"}, {"QB", "quad"}, {"OA", "octo"}, {"OB", "octo"}};
    t.targetPorts = {
        {"QA0", 0, 1, 1, 0x50060E8000C0A001ULL}, {"QB0", 1, 2, 2, 0x50060E8000C0B001ULL},
        {"OA0", 2, 1, 1, 0x50060E8000D0A001ULL}, {"OA1", 2, 2, 1, 0x50060E8000D0A002ULL},
        {"OB0", 3, 3, 2, 0x50060E8000D0B001ULL}, {"OB1", 3, 4, 2, 0x50060E8000D0B002ULL},
    };
    for (const char* array : {"quad", "octo"}) {
        const bool octo = std::strcmp(array, "octo") == 0;
        for (int n = 0; n < luns; n++) {
            simstor::Lun l;
            l.name = std::string(array) + std::to_string(n);
            l.array = array;
            l.number = (uint16_t)n;
            l.vendor = "KORVAL";
            l.product = "KT58800";
            l.revision = "0512";
            char serial[32];
            std::snprintf(serial, sizeof serial, "KVBENCH%c%04d", octo ? 'O' : 'Q', n);
            l.serial = serial;
            l.blocks = 1ULL << 20;
            l.owner = (octo ? 2u : 0u) + (uint32_t)(n % 2);
            t.luns.push_back(l);
        }
    }
    for (uint32_t hba = 0; hba < 2; hba++)
        for (uint32_t port = 0; port < 6; port++)
            t.links.push_back({hba, port});
    return t;
}

struct Machine {
    std::string root;
    std::unique_ptr<simstor::Storage> storage;
    std::unique_ptr<simport::ScsiPort> port;
    std::unique_ptr<simmpio::Mpio> mpio;
    std::vector<std::unique_ptr<NullPath>> nullPaths;
    Module loaded = Module::None;
    // The Windows disk of each LUN (storage LUN index), and the driver's disk
    // behind it while the driver is loaded.
    std::vector<PDEVICE_OBJECT> diskDevice;
    std::vector<PMPDISK> driverDisk;
    int luns = MaxThreads();

    Machine() {
        char pattern[] = "/tmp/ostrel-bench-road-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        root = pattern;
        simk::SetMachineRoot(root);
        simk::Config config;
        const char* clock = std::getenv("OSTREL_BENCH_CLOCK");
        config.clock = clock != nullptr && std::strcmp(clock, "virtual") == 0 ? simk::ClockMode::Virtual
                                                                              : simk::ClockMode::Real;
        simk::Start(config);
        gGmServiceKeyPath = kServiceKey;
        std::u16string path;
        for (PCWSTR part : {u"\\Registry", u"\\Machine", u"\\System", u"\\CurrentControlSet", u"\\Services",
                            u"\\OstrelDSM"}) {
            path += part;
            if (path.size() > std::char_traits<char16_t>::length(u"\\Registry\\Machine") &&
                RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(path.c_str())) !=
                    STATUS_SUCCESS)
                std::abort();
        }
        gNullPaths = &nullPaths;

        simstor::StorageOptions o;
        o.clock = simport::KernelClockMs();
        o.backing = simstor::Backing::Discard;
        o.commandLogLimit = 0;
        storage = std::make_unique<simstor::Storage>(BenchTopology(luns), std::move(o));
        port = std::make_unique<simport::ScsiPort>(*storage);
        if (port->Start() != STATUS_SUCCESS)
            std::abort();
        simmpio::Options options;
        options.recoveryPeriodMs = 0; // nothing fails here
        mpio = std::make_unique<simmpio::Mpio>(*port, options);
        if (mpio->Start() != STATUS_SUCCESS)
            std::abort();
        simk::Settle();
    }

    static Machine& TheMachine();

    void Shutdown() {
        Unload();
        mpio->Stop();
        mpio.reset();
        port->Stop();
        port.reset();
        storage.reset();
        simk::Settle();
        simk::Stop();
        gGmServiceKeyPath = NULL;
        std::filesystem::remove_all(root);
    }

    void Unload() {
        if (loaded == Module::None)
            return;
        std::string left = mpio->UnloadDsm();
        if (!left.empty())
            std::fprintf(stderr, "module left behind: %s\n", left.c_str());
        nullPaths.clear();
        diskDevice.clear();
        driverDisk.clear();
        loaded = Module::None;
    }

    // The LUN index of a storage LUN: quad LUNs first, then octo LUNs.
    int Lun(int paths, int n) const { return (paths == 8 ? luns : 0) + n; }

    void Ensure(Module module) {
        if (loaded == module)
            return;
        Unload();
        NTSTATUS status = module == Module::Driver ? mpio->LoadDsm(u"OstrelDSM", DriverEntry)
                                                   : mpio->LoadDsm(u"NullDSM", NullEntry);
        if (status != STATUS_SUCCESS) {
            std::fprintf(stderr, "module load failed: %08x\n", (unsigned)status);
            std::abort();
        }
        mpio->WaitIdle();
        loaded = module;
        diskDevice.assign(2 * luns, nullptr);
        driverDisk.assign(2 * luns, nullptr);
        for (const simmpio::DiskView& view : mpio->Disks()) {
            if (view.paths.empty())
                continue;
            uint32_t lun = storage->path(view.paths[0].portPath).lun;
            diskDevice.at(lun) = view.diskDevice;
            if (module == Module::Driver)
                driverDisk.at(lun) = static_cast<PPathInfo>(view.paths[0].dsmId)->Disk;
        }
    }
};

// Made and taken down by main, on the thread that starts the kernel
// stand-in, while that thread still has its state.
Machine* gMachine = nullptr;

Machine& Machine::TheMachine() {
    if (gMachine == nullptr)
        gMachine = new Machine;
    return *gMachine;
}

// ---------------------------------------------------------------------------
// One request.

struct Request {
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[32]{};
    UCHAR data[4096]{};
    KEVENT done;
    // The event is set only when the sender waits for it: a request that
    // completes inside IoCallDriver takes no dispatcher lock of the bench's.
    enum : int { Out, Finished, Waiting };
    std::atomic<int> state{Out};
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->status = irp->IoStatus.Status;
    if (r->state.exchange(Request::Finished, std::memory_order_acq_rel) == Request::Waiting)
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A 4 KiB READ(10) at LBA 0 down the disk's stack; true when it succeeded.
bool Read4K(PDEVICE_OBJECT device, PIRP irp, Request& r) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.state.store(Request::Out, std::memory_order_relaxed);
    r.srb = {};
    r.srb.Length = sizeof r.srb;
    r.srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    r.srb.CdbLength = 10;
    r.srb.Cdb[0] = SCSIOP_READ;
    r.srb.Cdb[8] = 8;
    r.srb.SrbFlags = SRB_FLAGS_DATA_IN;
    r.srb.DataBuffer = r.data;
    r.srb.DataTransferLength = sizeof r.data;
    r.srb.SenseInfoBuffer = r.sense;
    r.srb.SenseInfoBufferLength = sizeof r.sense;
    r.srb.TimeOutValue = 10;
    r.srb.OriginalRequest = irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = &r.srb;
    IoSetCompletionRoutine(irp, RequestDone, &r, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    int out = Request::Out;
    if (r.state.compare_exchange_strong(out, Request::Waiting, std::memory_order_acq_rel))
        KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, NULL);
    return r.status == STATUS_SUCCESS && SRB_STATUS(r.srb.SrbStatus) == SRB_STATUS_SUCCESS;
}

// Runs the road on the thread's own disk; thread 0 prepares the machine
// (the others meet it at the start of the loop).
void RunRoad(benchmark::State& state, Module module, int paths, ULONG policy) {
    Machine& m = Machine::TheMachine();
    if (state.thread_index() == 0) {
        m.Ensure(module);
        if (module == Module::Driver) {
            for (int n = 0; n < m.luns; n++) {
                PMPDISK disk = m.driverDisk.at(m.Lun(paths, n));
                KIRQL irql;
                KeAcquireSpinLock(&disk->Lock, &irql);
                disk->Policy = policy;
                disk->FixedPathEnabled = 0;
                KeReleaseSpinLock(&disk->Lock, irql);
            }
        }
    }
    PDEVICE_OBJECT device = NULL;
    PIRP irp = NULL;
    auto request = std::make_unique<Request>();
    bool failed = false;
    for (auto _ : state) {
        if (device == NULL) {
            // After the start barrier: thread 0 has loaded the module.
            device = m.diskDevice.at(m.Lun(paths, state.thread_index()));
            irp = IoAllocateIrp(device->StackSize, FALSE);
        }
        if (!Read4K(device, irp, *request)) {
            failed = true;
            break;
        }
    }
    if (irp != NULL)
        IoFreeIrp(irp);
    if (failed) {
        char text[96];
        std::snprintf(text, sizeof text, "read failed: status %08x, SRB status %02x",
                      (unsigned)request->status, request->srb.SrbStatus);
        state.SkipWithError(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void Register() {
    const int maxThreads = MaxThreads();
    std::vector<int> threadCounts;
    for (int t = 1; t < maxThreads; t *= 2)
        threadCounts.push_back(t);
    threadCounts.push_back(maxThreads);
    // The null road first for each path count, then the policies on the same disks.
    for (int paths : {4, 8}) {
        std::string name = "BM_Road/null/paths:" + std::to_string(paths);
        auto* b = benchmark::RegisterBenchmark(
            name.c_str(), [paths](benchmark::State& s) { RunRoad(s, Module::Null, paths, 0); });
        for (int t : threadCounts)
            b->Threads(t);
        b->UseRealTime();
    }
    for (int paths : {4, 8})
        for (ULONG policy : {1u, 2u, 3u, 6u, 7u, 8u, 9u}) {
            std::string name = "BM_Road/policy:" + std::to_string(policy) + "/paths:" + std::to_string(paths);
            auto* b = benchmark::RegisterBenchmark(name.c_str(), [paths, policy](benchmark::State& s) {
                RunRoad(s, Module::Driver, paths, policy);
            });
            for (int t : threadCounts)
                b->Threads(t);
            b->UseRealTime();
        }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Register();
    Machine::TheMachine(); // the kernel stand-in started on this thread
    benchmark::RunSpecifiedBenchmarks();
    if (gMachine != nullptr) {
        gMachine->Shutdown();
        delete gMachine;
        gMachine = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}

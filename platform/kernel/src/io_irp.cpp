// IRPs: allocation, the call down a device stack and the completion back up
// it, the requests the I/O manager builds and finishes itself, and MDLs.
// Runs at up to DISPATCH_LEVEL.
//
// The verifier keeps a record per live IRP, so a completed or freed IRP is
// recognised without touching its memory, and per stack location what its
// dispatch routine returned and whether the location was marked pending.
// A location's mark is final once completion has passed it; the pending
// rules are checked at whichever comes last, the dispatch routine's return
// or that passage, because a driver may return the lower driver's
// STATUS_PENDING and mark its own location later, in its completion routine.
#include <algorithm>
#include <cstdio>

#include "io_internal.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

// What the verifier knows of one stack location.
struct LocationState {
    PDEVICE_OBJECT device = nullptr; // whose dispatch routine got it
    UCHAR major = 0;
    bool returnedPending = false; // a dispatch routine returned STATUS_PENDING
    bool returnedStatus = false;  // a dispatch routine returned another status
    NTSTATUS status = STATUS_SUCCESS;
    bool marked = false; // IoMarkIrpPending while it was current
    bool passed = false; // completion has gone past it
};

struct IrpRecord {
    uint64_t serial = 0;   // new for every allocation or reuse
    bool fromPool = true;  // else the heap: the I/O manager's own must-succeed closes
    bool threaded = false; // built by the I/O manager, which finishes it at the top
    bool copyBack = false; // buffered output goes back to outputBuffer at completion
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    std::vector<LocationState> locations; // by CurrentLocation, 1..StackCount
    int activeCalls = 0;                  // IoCallDriver calls yet to return
};

// The records are split by IRP address into shards with their own locks, so
// requests of different threads rarely meet on the I/O road.
struct alignas(64) IrpTable {
    std::mutex mu;
    std::unordered_map<PIRP, IrpRecord> live;
    // Records of IRPs freed or reused while calls on them had not returned,
    // by serial, kept until the last of those calls returns.
    std::unordered_map<uint64_t, IrpRecord> retired;
    // Serials are compared only between records of one IRP, so each shard
    // counts its own (under `mu`), and no counter is shared by all threads.
    uint64_t nextSerial = 0;
};
constexpr size_t IRP_TABLE_SHARDS = 64;
IrpTable* Tables() {
    static IrpTable* tables = new IrpTable[IRP_TABLE_SHARDS];
    return tables;
}
IrpTable& T(PIRP irp) {
    auto at = (uintptr_t)irp / 16;
    return Tables()[(at * 0x9E3779B97F4A7C15ULL) >> 58];
}
static_assert(IRP_TABLE_SHARDS == 64, "T() takes the top six bits of the hash");

std::string Status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (ULONG)status);
    return text;
}

std::string DescribeIrp(PIRP irp) {
    return "IRP " + Hex(irp);
}

IrpRecord* RecordLocked(PIRP irp) {
    auto it = T(irp).live.find(irp);
    return it == T(irp).live.end() ? nullptr : &it->second;
}

// The record an IoCallDriver of `serial` reports back to.
IrpRecord* CallRecordLocked(PIRP irp, uint64_t serial) {
    IrpRecord* record = RecordLocked(irp);
    if (record != nullptr && record->serial == serial)
        return record;
    auto it = T(irp).retired.find(serial);
    return it == T(irp).retired.end() ? nullptr : &it->second;
}

// Keeps the record of a use that ends while calls of it are still out.
void RetireLocked(PIRP irp, const IrpRecord& record) {
    if (record.activeCalls > 0)
        T(irp).retired.emplace(record.serial, record);
}

IrpRecord& LiveRecordLocked(Lock& lock, PIRP irp, const char* routine, const char* why = "") {
    IrpRecord* record = RecordLocked(irp);
    if (record == nullptr)
        FailUnlocked(lock, std::string(routine) + " of " + Hex(irp) + ", which is not a live IRP" + why);
    return *record;
}

void InitializeIrp(PIRP irp, USHORT size, CCHAR stackSize) {
    std::memset((void*)irp, 0, size);
    irp->Type = IO_TYPE_IRP;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
}

PIRP AllocateIrp(CCHAR stackSize, bool fromPool) {
    if (stackSize < 1)
        VerifierFailure("IoAllocateIrp with stack size " + std::to_string(stackSize) +
                        "; at least 1 is needed");
    size_t size = sizeof(IRP) + (size_t)stackSize * sizeof(IO_STACK_LOCATION);
    PVOID memory = fromPool ? ExAllocatePoolWithTag(NonPagedPool, size, simk::IRP_TAG) : ::operator new(size);
    if (memory == NULL)
        return NULL;
    auto irp = (PIRP)memory;
    InitializeIrp(irp, (USHORT)size, stackSize);
    std::lock_guard<std::mutex> guard(T(irp).mu);
    IrpRecord& record = T(irp).live[irp];
    record = IrpRecord();
    record.serial = ++T(irp).nextSerial;
    record.fromPool = fromPool;
    record.locations.resize((size_t)stackSize + 2);
    return irp;
}

std::string DispatchOf(const LocationState& at) {
    return "the dispatch routine of " + DescribeDevice(at.device) + " for major function " +
           std::to_string(at.major);
}

[[noreturn]] void FailUnmarked(Lock& lock, PIRP irp, const LocationState& at) {
    FailUnlocked(lock,
                 DispatchOf(at) + " returned STATUS_PENDING, but " + DescribeIrp(irp) +
                     " was never marked pending at its stack location (IoMarkIrpPending in the dispatch "
                     "routine, or in its completion routine when PendingReturned)");
}

[[noreturn]] void FailMarkedButReturned(Lock& lock, PIRP irp, const LocationState& at) {
    FailUnlocked(lock, DispatchOf(at) + " marked " + DescribeIrp(irp) +
                           " pending (IoMarkIrpPending) but returned " + Status(at.status) +
                           " instead of STATUS_PENDING");
}

// Marks the current location pending; the caller holds the table's lock.
void MarkPendingLocked(Lock& lock, PIRP irp, IrpRecord& record) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    LocationState& at = record.locations[(size_t)irp->CurrentLocation];
    at.marked = true;
    if (at.returnedStatus)
        FailMarkedButReturned(lock, irp, at);
}

// The IRP has been completed past its top stack location: the I/O manager
// finishes what it built, and nobody may finish anything else.
void FinishAtTop(PIRP irp) {
    IrpRecord record;
    {
        Lock lock(T(irp).mu);
        record =
            LiveRecordLocked(lock, irp, "IoCompleteRequest",
                             " after its last completion routine (freed by a routine that did not return "
                             "STATUS_MORE_PROCESSING_REQUIRED?)");
    }
    if (!record.threaded)
        VerifierFailure("IoCompleteRequest: " + DescribeIrp(irp) +
                        ", allocated with IoAllocateIrp, was completed past its top stack location; the "
                        "allocating driver's completion routine must return STATUS_MORE_PROCESSING_REQUIRED");
    if (record.copyBack && !NT_ERROR(irp->IoStatus.Status) && irp->AssociatedIrp.SystemBuffer != NULL) {
        // Never more than the caller's buffer holds, whatever Information says.
        ULONG_PTR bytes = std::min<ULONG_PTR>(irp->IoStatus.Information, record.outputLength);
        if (bytes != 0)
            std::memcpy(record.outputBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != NULL)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, simk::SYSTEM_BUFFER_TAG);
    for (PMDL mdl = irp->MdlAddress; mdl != NULL;) {
        PMDL next = mdl->Next;
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = NULL;
    if (irp->UserIosb != NULL)
        *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    // Freed before the event is set: the waiter may return at once.
    IoFreeIrp(irp);
    if (event != NULL)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Fills the system buffer of a buffered request; false when out of pool.
bool AttachSystemBuffer(PIRP irp, ULONG size, PVOID input, ULONG inputLength) {
    if (size == 0)
        return true;
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, simk::SYSTEM_BUFFER_TAG);
    if (buffer == NULL)
        return false;
    if (inputLength != 0)
        std::memcpy(buffer, input, inputLength);
    // What the input does not fill is zero, never what the pool held before.
    std::memset((PUCHAR)buffer + inputLength, 0, size - inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

// Undoes a request the I/O manager was building.
void DiscardBuilt(PIRP irp) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != NULL)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, simk::SYSTEM_BUFFER_TAG);
    IoFreeIrp(irp);
}

bool AttachLockedMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == NULL)
        return false;
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

void MakeThreaded(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb, bool copyBack, PVOID output, ULONG length) {
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    std::lock_guard<std::mutex> guard(T(irp).mu);
    IrpRecord& record = *RecordLocked(irp);
    record.threaded = true;
    record.copyBack = copyBack;
    record.outputBuffer = output;
    record.outputLength = length;
}

// The description is built only when a check fails: this runs on every call
// of the I/O road.
template <class Describe> void CheckReturnState(KIRQL irql, size_t held, Describe what) {
    if (KeGetCurrentIrql() != irql)
        VerifierFailure(what() + " returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                        "; it was called at " + std::to_string(irql));
    if (Self().held.size() != held)
        VerifierFailure(what() + " returned holding " + std::to_string(Self().held.size()) +
                        " spin lock(s); it was called holding " + std::to_string(held));
}

} // namespace

namespace simk::detail {

NTSTATUS SendSynchronousRequest(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT fileObject,
                                void (*fill)(PIO_STACK_LOCATION stack, PVOID context), PVOID context,
                                bool mustSucceed, KPROCESSOR_MODE requestorMode) {
    PIRP irp = AllocateIrp(device->StackSize, !mustSucceed);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    MakeThreaded(irp, &event, &iosb, false, nullptr, 0);
    irp->RequestorMode = requestorMode;
    irp->Tail.Overlay.OriginalFileObject = fileObject;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    if (major == IRP_MJ_CREATE)
        irp->Flags |= IRP_CREATE_OPERATION;
    if (major == IRP_MJ_CLOSE)
        irp->Flags |= IRP_CLOSE_OPERATION;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = fileObject;
    if (fill != nullptr)
        fill(stack, context);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    return status;
}

std::string IrpLeakReport() {
    std::string report;
    for (size_t i = 0; i < IRP_TABLE_SHARDS; ++i) {
        IrpTable& table = Tables()[i];
        std::lock_guard<std::mutex> guard(table.mu);
        for (auto& [irp, record] : table.live)
            report +=
                DescribeIrp(irp) + (record.threaded ? " (built by the I/O manager)" : "") + " not freed\n";
    }
    return report;
}

void ResetIrps() {
    for (size_t i = 0; i < IRP_TABLE_SHARDS; ++i) {
        IrpTable& table = Tables()[i];
        std::lock_guard<std::mutex> guard(table.mu);
        table.live.clear();
        table.retired.clear();
    }
}

} // namespace simk::detail

// ---------------------------------------------------------------------------
// Allocation
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    VerifyAtMostDispatch("IoAllocateIrp");
    return AllocateIrp(StackSize, true);
}

VOID IoFreeIrp(PIRP Irp) {
    VerifyAtMostDispatch("IoFreeIrp");
    bool fromPool;
    {
        Lock lock(T(Irp).mu);
        IrpRecord& record = LiveRecordLocked(lock, Irp, "IoFreeIrp", " (freed twice?)");
        fromPool = record.fromPool;
        RetireLocked(Irp, record);
        T(Irp).live.erase(Irp);
    }
    Irp->Type = 0;
    if (fromPool)
        ExFreePoolWithTag(Irp, simk::IRP_TAG);
    else
        ::operator delete((void*)Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    VerifyAtMostDispatch("IoReuseIrp");
    {
        Lock lock(T(Irp).mu);
        IrpRecord& record = LiveRecordLocked(lock, Irp, "IoReuseIrp");
        if (record.threaded)
            FailUnlocked(lock,
                         "IoReuseIrp of " + DescribeIrp(Irp) + ", which the I/O manager built and finishes");
        RetireLocked(Irp, record);
        record.serial = ++T(Irp).nextSerial;
        record.locations.assign(record.locations.size(), LocationState());
        record.activeCalls = 0;
    }
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

// ---------------------------------------------------------------------------
// Down the stack
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    VerifyAtMostDispatch("IoCallDriver");
    VerifyDevice(DeviceObject, "IoCallDriver");
    uint64_t serial;
    CHAR location;
    PIO_STACK_LOCATION stack;
    {
        Lock lock(T(Irp).mu);
        IrpRecord& record = LiveRecordLocked(lock, Irp, "IoCallDriver");
        if (Irp->CurrentLocation <= 1)
            FailUnlocked(lock, "IoCallDriver of " + DescribeIrp(Irp) + " to " + DescribeDevice(DeviceObject) +
                                   " with no stack location left (the IRP has " +
                                   std::to_string(Irp->StackCount) + "; the device's stack needs " +
                                   std::to_string(DeviceObject->StackSize) + ")");
        Irp->CurrentLocation--;
        Irp->Tail.Overlay.CurrentStackLocation--;
        stack = Irp->Tail.Overlay.CurrentStackLocation;
        stack->DeviceObject = DeviceObject;
        location = Irp->CurrentLocation;
        serial = record.serial;
        LocationState& at = record.locations[(size_t)location];
        at.device = DeviceObject;
        at.major = stack->MajorFunction;
        ++record.activeCalls;
    }
    UCHAR major = stack->MajorFunction;
    if (major > IRP_MJ_MAXIMUM_FUNCTION)
        VerifierFailure("IoCallDriver of " + DescribeIrp(Irp) + " with major function " +
                        std::to_string(major));
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    if (dispatch == NULL)
        VerifierFailure("IoCallDriver to " + DescribeDevice(DeviceObject) +
                        ": its driver has no routine for major function " + std::to_string(major));
    KIRQL irql = KeGetCurrentIrql();
    size_t held = Self().held.size();

    NTSTATUS status = dispatch(DeviceObject, Irp);

    CheckReturnState(irql, held, [&] {
        return "the dispatch routine of " + DescribeDevice(DeviceObject) + " for major function " +
               std::to_string(major);
    });
    Lock lock(T(Irp).mu);
    IrpRecord* record = CallRecordLocked(Irp, serial);
    LocationState at = record->locations[(size_t)location];
    at.device = DeviceObject;
    at.major = major;
    at.status = status;
    if (status == STATUS_PENDING)
        at.returnedPending = true;
    else
        at.returnedStatus = true;
    record->locations[(size_t)location] = at;
    if (--record->activeCalls == 0 && RecordLocked(Irp) != record)
        T(Irp).retired.erase(serial);
    if (status == STATUS_PENDING && at.passed && !at.marked)
        FailUnmarked(lock, Irp, at);
    if (status != STATUS_PENDING && at.marked)
        FailMarkedButReturned(lock, Irp, at);
    return status;
}

VOID IoMarkIrpPending(PIRP Irp) {
    Lock lock(T(Irp).mu);
    IrpRecord& record = LiveRecordLocked(lock, Irp, "IoMarkIrpPending");
    if (Irp->CurrentLocation > Irp->StackCount)
        FailUnlocked(lock,
                     "IoMarkIrpPending of " + DescribeIrp(Irp) + ", which has no current stack location");
    MarkPendingLocked(lock, Irp, record);
}

// ---------------------------------------------------------------------------
// Back up the stack
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    VerifyAtMostDispatch("IoCompleteRequest");
    {
        Lock lock(T(Irp).mu);
        LiveRecordLocked(lock, Irp, "IoCompleteRequest", " (completed twice?)");
        if (Irp->CurrentLocation > Irp->StackCount)
            FailUnlocked(lock, "IoCompleteRequest of " + DescribeIrp(Irp) +
                                   ", which has no stack location left to complete (completed twice?)");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        VerifierFailure("IoCompleteRequest of " + DescribeIrp(Irp) + " with status STATUS_PENDING");

    // Each location is finished before its completion routine runs, so a
    // routine that returns STATUS_MORE_PROCESSING_REQUIRED leaves an IRP its
    // owner may complete again at once, even before the routine has returned.
    for (;;) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        {
            // This location's mark is final now.
            Lock lock(T(Irp).mu);
            LocationState& at = RecordLocked(Irp)->locations[(size_t)Irp->CurrentLocation];
            at.passed = true;
            if (at.returnedPending && !at.marked)
                FailUnmarked(lock, Irp, at);
        }
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->Control = 0;
        stack->CompletionRoutine = NULL;
        stack->Context = NULL;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        bool top = Irp->CurrentLocation > Irp->StackCount;

        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine != NULL && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                          (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                                          (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (invoke) {
            PDEVICE_OBJECT device = top ? NULL : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            KIRQL irql = KeGetCurrentIrql();
            size_t held = Self().held.size();
            uint64_t serial;
            {
                std::lock_guard<std::mutex> guard(T(Irp).mu);
                serial = RecordLocked(Irp)->serial;
            }
            NTSTATUS result = routine(device, Irp, context);
            CheckReturnState(irql, held, [&] { return "completion routine " + Hex((void*)routine); });
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
                return;
            Lock lock(T(Irp).mu);
            IrpRecord* record = RecordLocked(Irp);
            if (record == nullptr || record->serial != serial)
                FailUnlocked(lock, "completion routine " + Hex((void*)routine) + " freed or reused " +
                                       DescribeIrp(Irp) + " and returned " + Status(result) +
                                       " instead of STATUS_MORE_PROCESSING_REQUIRED");
        } else if (Irp->PendingReturned && !top) {
            // No routine to decide: the pending mark moves up by itself.
            Lock lock(T(Irp).mu);
            MarkPendingLocked(lock, Irp, *RecordLocked(Irp));
        }
        if (top)
            break;
    }
    FinishAtTop(Irp);
}

// ---------------------------------------------------------------------------
// Requests the I/O manager builds
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    VerifyPassive("IoBuildDeviceIoControlRequest");
    VerifyDevice(DeviceObject, "IoBuildDeviceIoControlRequest");
    if (InputBuffer == NULL && InputBufferLength != 0)
        VerifierFailure("IoBuildDeviceIoControlRequest with input length " +
                        std::to_string(InputBufferLength) + " and no input buffer");
    if (OutputBuffer == NULL && OutputBufferLength != 0)
        VerifierFailure("IoBuildDeviceIoControlRequest with output length " +
                        std::to_string(OutputBufferLength) + " and no output buffer");
    PIRP irp = AllocateIrp(DeviceObject->StackSize, true);
    if (irp == NULL)
        return NULL;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    bool copyBack = false;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
        if (!AttachSystemBuffer(irp, std::max(InputBufferLength, OutputBufferLength), InputBuffer,
                                InputBufferLength)) {
            DiscardBuilt(irp);
            return NULL;
        }
        if (OutputBufferLength != 0) {
            irp->Flags |= IRP_INPUT_OPERATION;
            copyBack = true;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (!AttachSystemBuffer(irp, InputBufferLength, InputBuffer, InputBufferLength) ||
            (OutputBufferLength != 0 &&
             !AttachLockedMdl(irp, OutputBuffer, OutputBufferLength,
                              METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess
                                                                                      : IoWriteAccess))) {
            DiscardBuilt(irp);
            return NULL;
        }
        break;
    case METHOD_NEITHER:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    MakeThreaded(irp, Event, IoStatusBlock, copyBack, OutputBuffer, OutputBufferLength);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    VerifyPassive("IoBuildSynchronousFsdRequest");
    VerifyDevice(DeviceObject, "IoBuildSynchronousFsdRequest");
    bool transfer = MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE;
    if (!transfer && MajorFunction != IRP_MJ_FLUSH_BUFFERS && MajorFunction != IRP_MJ_SHUTDOWN)
        VerifierFailure("IoBuildSynchronousFsdRequest for major function " + std::to_string(MajorFunction) +
                        "; it builds reads, writes, flushes and shutdowns only");
    if (transfer && Buffer == NULL && Length != 0)
        VerifierFailure("IoBuildSynchronousFsdRequest of " + std::to_string(Length) + " bytes and no buffer");
    PIRP irp = AllocateIrp(DeviceObject->StackSize, true);
    if (irp == NULL)
        return NULL;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = (UCHAR)MajorFunction;
    bool copyBack = false;
    if (transfer) {
        bool read = MajorFunction == IRP_MJ_READ;
        stack->Parameters.Read.Length = Length;
        stack->Parameters.Read.ByteOffset.QuadPart = StartingOffset != NULL ? StartingOffset->QuadPart : 0;
        irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        bool ok = true;
        if ((DeviceObject->Flags & DO_BUFFERED_IO) != 0) {
            ok = AttachSystemBuffer(irp, Length, read ? nullptr : Buffer, read ? 0 : Length);
            copyBack = read;
            if (read)
                irp->Flags |= IRP_INPUT_OPERATION;
        } else if ((DeviceObject->Flags & DO_DIRECT_IO) != 0 && Length != 0) {
            ok = AttachLockedMdl(irp, Buffer, Length, read ? IoWriteAccess : IoReadAccess);
        } else {
            irp->UserBuffer = Buffer;
        }
        if (!ok) {
            DiscardBuilt(irp);
            return NULL;
        }
    }
    MakeThreaded(irp, Event, IoStatusBlock, copyBack, Buffer, Length);
    return irp;
}

// ---------------------------------------------------------------------------
// MDLs
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    VerifyAtMostDispatch("IoAllocateMdl");
    if (Length == 0)
        return NULL;
    auto mdl = (PMDL)ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), simk::MDL_TAG);
    if (mdl == NULL)
        return NULL;
    auto address = (ULONG_PTR)VirtualAddress;
    mdl->Next = NULL;
    mdl->Size = (CSHORT)sizeof(MDL);
    mdl->MdlFlags = 0;
    mdl->Process = NULL;
    mdl->MappedSystemVa = NULL;
    mdl->StartVa = (PVOID)(address & ~(ULONG_PTR)(PAGE_SIZE - 1));
    mdl->ByteOffset = (ULONG)(address & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    if (Irp != NULL) {
        if (SecondaryBuffer && Irp->MdlAddress != NULL) {
            PMDL last = Irp->MdlAddress;
            while (last->Next != NULL)
                last = last->Next;
            last->Next = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    VerifyAtMostDispatch("IoFreeMdl");
    if (Mdl == NULL)
        VerifierFailure("IoFreeMdl of a NULL MDL");
    if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0)
        VerifierFailure("IoFreeMdl of MDL " + Hex(Mdl) +
                        " whose pages are still locked; MmUnlockPages comes first");
    ExFreePoolWithTag(Mdl, simk::MDL_TAG);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    VerifyAtMostDispatch("MmBuildMdlForNonPagedPool");
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) != 0)
        VerifierFailure("MmBuildMdlForNonPagedPool of MDL " + Hex(MemoryDescriptorList) +
                        ", whose pages are locked");
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    UNREFERENCED_PARAMETER(Operation);
    VerifyAtMostDispatch("MmProbeAndLockPages");
    if ((MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) != 0)
        VerifierFailure("MmProbeAndLockPages of MDL " + Hex(MemoryDescriptorList) +
                        ", which is locked or built for nonpaged pool already");
    if (AccessMode == UserMode) {
        // A caller's range is reached through the copy of its window that
        // came with the request; the MDL names the process it belongs to
        // and keeps the host address until it is mapped.
        PVOID process = nullptr;
        MemoryDescriptorList->MappedSystemVa = ProbeUserRange(MmGetMdlVirtualAddress(MemoryDescriptorList),
                                                              MemoryDescriptorList->ByteCount, &process);
        MemoryDescriptorList->Process = process;
    }
    // Kernel memory is this process's and stays mapped: locking only records it.
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    VerifyAtMostDispatch("MmUnlockPages");
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) == 0)
        VerifierFailure("MmUnlockPages of MDL " + Hex(MemoryDescriptorList) + ", whose pages are not locked");
    MemoryDescriptorList->MdlFlags &= ~(CSHORT)(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    MemoryDescriptorList->MappedSystemVa = NULL;
    MemoryDescriptorList->Process = NULL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    UNREFERENCED_PARAMETER(Priority);
    VerifyAtMostDispatch("MmGetSystemAddressForMdlSafe");
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0)
        return Mdl->MappedSystemVa;
    if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) == 0)
        VerifierFailure("MmGetSystemAddressForMdlSafe of MDL " + Hex(Mdl) +
                        ", which is neither locked (MmProbeAndLockPages) nor built for nonpaged pool");
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // Pages locked from a user process map to the copy of its window.
    if (Mdl->Process == NULL)
        Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    return Mdl->MappedSystemVa;
}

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
//
// An owner that takes its IRP back (STATUS_MORE_PROCESSING_REQUIRED) may send
// it down again without reusing it, as a retry does; the stack location
// starts unmarked then (IoCopyCurrentIrpStackLocationToNext clears its
// control), and that sending is judged by its own calls alone.  The calls of
// the sending before may not all have returned yet, on another thread: they
// keep the state of their own sending, apart, until they have.
//
// Each record has a lock of its own, and the IRP's address leads to it
// through a map read without a lock: requests on different IRPs never meet
// in the verifier, whichever threads carry them.  Records are never freed,
// only used again for later IRPs, so a routine that holds one across a call
// may always lock it and look whether it still describes the same use.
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
    // Which sending of the location this describes, and how many of its
    // IoCallDriver calls (one per driver that skips its own location) are
    // yet to return.
    uint64_t sending = 0;
    int callsOut = 0;
};

// A sending of a location that a later one replaced while calls of it were
// still out.
struct EarlierSending {
    size_t location;
    LocationState state;
};

// One use of an IRP: from its allocation or reuse to its next reuse or free.
struct IrpUse {
    uint64_t serial = 0;                  // 0: none
    std::vector<LocationState> locations; // by CurrentLocation, 1..StackCount
    int activeCalls = 0;                  // IoCallDriver calls yet to return
    uint64_t lastSending = 0;
    std::vector<EarlierSending> earlier; // rarely more than one
};

// Lines of its own: records of IRPs that different threads carry never
// share a cache line.
struct alignas(64) IrpRecord {
    SpinLock mu; // guards everything below
    PIRP irp = nullptr;
    bool live = false;     // irp is allocated and not yet freed; the map leads here
    bool fromPool = true;  // else the heap: the I/O manager's own must-succeed closes
    bool threaded = false; // built by the I/O manager, which finishes it at the top
    bool copyBack = false; // buffered output goes back to outputBuffer at completion
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    IrpUse use; // the current use (serial 0 once freed)
    // Uses that ended (reuse, free) while calls of them had not returned,
    // kept until the last of those calls returns.
    std::vector<IrpUse> retired;
    // Serials of this record's uses: a use is known by its record and serial.
    uint64_t lastSerial = 0;
    // The IRPs of one shard draw their records from its pool (see Shard).
    size_t shard = 0;
};

using RecordLock = std::unique_lock<SpinLock>;

[[noreturn]] void FailUnlocked(RecordLock& lock, const std::string& message) {
    lock.unlock();
    VerifierFailure(message);
}

// The live IRPs' records by IRP address.
constinit AddressMap<IrpRecord> records;
static_assert(sizeof(IRP) >= 64, "an IRP fills its own unit of the records' map");

// The records, split by IRP address: only an IRP's allocation and free (and
// the reports) take a shard's lock, to draw a record from its pool and give
// it back.
struct alignas(64) Shard {
    std::mutex mu;
    std::vector<IrpRecord*> all;  // every record ever made here
    std::vector<IrpRecord*> free; // those no IRP uses and no call holds
};
constexpr size_t IRP_SHARDS = 64;
Shard* Shards() {
    static Shard* shards = new Shard[IRP_SHARDS];
    return shards;
}
size_t ShardIndex(PIRP irp) {
    return (((uintptr_t)irp / 16) * 0x9E3779B97F4A7C15ULL) >> 58;
}
static_assert(IRP_SHARDS == 64, "ShardIndex takes the top six bits of the hash");

// A record for a new IRP, no longer anybody's.
IrpRecord* TakeRecord(PIRP irp) {
    size_t index = ShardIndex(irp);
    Shard& shard = Shards()[index];
    std::lock_guard<std::mutex> guard(shard.mu);
    if (!shard.free.empty()) {
        IrpRecord* record = shard.free.back();
        shard.free.pop_back();
        return record;
    }
    auto* record = new IrpRecord;
    record->shard = index;
    shard.all.push_back(record);
    return record;
}

// The record describes no IRP and no call holds it any more.
void GiveBack(IrpRecord* record) {
    Shard& shard = Shards()[record->shard];
    std::lock_guard<std::mutex> guard(shard.mu);
    shard.free.push_back(record);
}

// True when no IRP and no call holds the record; the caller holds its lock.
bool UnusedLocked(const IrpRecord& record) {
    return !record.live && record.retired.empty();
}

std::string Status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (ULONG)status);
    return text;
}

std::string DescribeIrp(PIRP irp) {
    return "IRP " + Hex(irp);
}

// The record of the live IRP `irp`, locked, or NULL (and nothing locked).
inline IrpRecord* LockLive(RecordLock& lock, PIRP irp) {
    IrpRecord* record = records.Find(irp);
    if (record == nullptr)
        return nullptr;
    lock = RecordLock(record->mu);
    // The slot may have named a record whose IRP went meanwhile.
    if (!record->live || record->irp != irp) {
        lock.unlock();
        return nullptr;
    }
    return record;
}

[[noreturn, gnu::cold, gnu::noinline]] void FailNotLive(PIRP irp, const char* routine, const char* why) {
    VerifierFailure(std::string(routine) + " of " + Hex(irp) + ", which is not a live IRP" + why);
}

inline IrpRecord& LiveRecordLocked(RecordLock& lock, PIRP irp, const char* routine, const char* why = "") {
    IrpRecord* record = LockLive(lock, irp);
    if (record == nullptr)
        FailNotLive(irp, routine, why);
    return *record;
}

// The use an IoCallDriver of `serial` reports back to; the caller holds the
// record's lock.
IrpUse* CallUseLocked(IrpRecord& record, uint64_t serial) {
    if (record.use.serial == serial)
        return &record.use;
    for (IrpUse& use : record.retired)
        if (use.serial == serial)
            return &use;
    return nullptr;
}

// The current use ends; it is kept while calls of it are still out.
void RetireUseLocked(IrpRecord& record) {
    if (record.use.activeCalls > 0)
        record.retired.push_back(std::move(record.use));
    record.use.serial = 0;
    record.use.activeCalls = 0;
}

// A new use of the record's IRP, with every location unknown.
void BeginUseLocked(IrpRecord& record, size_t locations) {
    record.use.serial = ++record.lastSerial;
    record.use.locations.assign(locations, LocationState());
    record.use.activeCalls = 0;
    record.use.lastSending = 0;
    record.use.earlier.clear();
}

// IoCallDriver enters a location; returns which sending of it the call
// belongs to.  A driver that skipped its own location calls while the
// location's sending is still out and not yet completed past: the call joins
// it.  Otherwise this is a new sending, which starts unmarked.  The caller
// holds the record's lock.
uint64_t EnterLocationLocked(IrpUse& use, size_t location) {
    LocationState& at = use.locations[location];
    if (at.callsOut == 0 || at.passed) {
        if (at.callsOut > 0)
            use.earlier.push_back({location, at});
        at = LocationState();
        at.sending = ++use.lastSending;
    }
    ++at.callsOut;
    return at.sending;
}

// The state of a sending a returning call belongs to; the caller holds the
// record's lock.
LocationState& SendingOfLocked(IrpUse& use, size_t location, uint64_t sending) {
    LocationState& at = use.locations[location];
    if (at.sending == sending)
        return at;
    for (EarlierSending& e : use.earlier)
        if (e.location == location && e.state.sending == sending)
            return e.state;
    return at; // not reached: a sending with calls out is kept
}

// The call has returned: a replaced sending is forgotten with its last call.
void LeaveLocationLocked(IrpUse& use, LocationState& state) {
    --state.callsOut;
    if (state.callsOut > 0)
        return;
    for (auto it = use.earlier.begin(); it != use.earlier.end(); ++it)
        if (&it->state == &state) {
            use.earlier.erase(it);
            return;
        }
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
    IrpRecord* record = TakeRecord(irp);
    {
        RecordLock lock(record->mu);
        record->irp = irp;
        record->live = true;
        record->fromPool = fromPool;
        record->threaded = false;
        record->copyBack = false;
        record->outputBuffer = nullptr;
        record->outputLength = 0;
        BeginUseLocked(*record, (size_t)stackSize + 2);
    }
    // Published once filled: whoever finds it here sees it whole.
    records.Set(irp, record);
    return irp;
}

std::string DispatchOf(const LocationState& at) {
    return "the dispatch routine of " + DescribeDevice(at.device) + " for major function " +
           std::to_string(at.major);
}

std::string UnmarkedMessage(PIRP irp, const LocationState& at) {
    return DispatchOf(at) + " returned STATUS_PENDING, but " + DescribeIrp(irp) +
           " was never marked pending at its stack location (IoMarkIrpPending in the dispatch routine, or in "
           "its "
           "completion routine when PendingReturned)";
}

std::string MarkedButReturnedMessage(PIRP irp, const LocationState& at) {
    return DispatchOf(at) + " marked " + DescribeIrp(irp) + " pending (IoMarkIrpPending) but returned " +
           Status(at.status) + " instead of STATUS_PENDING";
}

// Marks the current location pending; the caller holds the record's lock.
void MarkPendingLocked(RecordLock& lock, PIRP irp, IrpRecord& record) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    LocationState& at = record.use.locations[(size_t)irp->CurrentLocation];
    at.marked = true;
    if (at.returnedStatus)
        FailUnlocked(lock, MarkedButReturnedMessage(irp, at));
}

// What the I/O manager needs of a record to finish the IRP at the top.
struct TopFinish {
    bool threaded;
    bool copyBack;
    PVOID outputBuffer;
    ULONG outputLength;
};

TopFinish TopFinishLocked(const IrpRecord& record) {
    return TopFinish{record.threaded, record.copyBack, record.outputBuffer, record.outputLength};
}

// The IRP has been completed past its top stack location: the I/O manager
// finishes what it built, and nobody may finish anything else.
void FinishAtTop(PIRP irp, const TopFinish& record) {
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
    RecordLock lock;
    IrpRecord& record = LiveRecordLocked(lock, irp, "MakeThreaded");
    record.threaded = true;
    record.copyBack = copyBack;
    record.outputBuffer = output;
    record.outputLength = length;
}

// The description is built only when a check fails: this runs on every call
// of the I/O road.
template <class Describe>
void CheckReturnState(const ThreadState& self, KIRQL irql, size_t held, Describe what) {
    if (self.irql != irql)
        VerifierFailure(what() + " returned at IRQL " + std::to_string(self.irql) + "; it was called at " +
                        std::to_string(irql));
    if (self.held.size() != held)
        VerifierFailure(what() + " returned holding " + std::to_string(self.held.size()) +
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
    for (size_t i = 0; i < IRP_SHARDS; ++i) {
        Shard& shard = Shards()[i];
        std::lock_guard<std::mutex> guard(shard.mu);
        for (IrpRecord* record : shard.all) {
            RecordLock lock(record->mu);
            if (record->live)
                report += DescribeIrp(record->irp) + (record->threaded ? " (built by the I/O manager)" : "") +
                          " not freed\n";
        }
    }
    return report;
}

void ResetIrps() {
    // What an earlier run left is forgotten: every record is free again.
    records.ClearAll();
    for (size_t i = 0; i < IRP_SHARDS; ++i) {
        Shard& shard = Shards()[i];
        std::lock_guard<std::mutex> guard(shard.mu);
        for (IrpRecord* record : shard.all) {
            RecordLock lock(record->mu);
            record->irp = nullptr;
            record->live = false;
            record->use.serial = 0;
            record->use.activeCalls = 0;
            record->retired.clear();
        }
        shard.free = shard.all;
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
    IrpRecord* unused = nullptr;
    {
        RecordLock lock;
        IrpRecord& record = LiveRecordLocked(lock, Irp, "IoFreeIrp", " (freed twice?)");
        fromPool = record.fromPool;
        // Out of the map before the memory can be another IRP's.
        records.Clear(Irp);
        record.live = false;
        RetireUseLocked(record);
        if (UnusedLocked(record))
            unused = &record;
    }
    if (unused != nullptr)
        GiveBack(unused);
    Irp->Type = 0;
    if (fromPool)
        ExFreePoolWithTag(Irp, simk::IRP_TAG);
    else
        ::operator delete((void*)Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    VerifyAtMostDispatch("IoReuseIrp");
    {
        RecordLock lock;
        IrpRecord& record = LiveRecordLocked(lock, Irp, "IoReuseIrp");
        if (record.threaded)
            FailUnlocked(lock,
                         "IoReuseIrp of " + DescribeIrp(Irp) + ", which the I/O manager built and finishes");
        size_t locations = record.use.locations.size();
        RetireUseLocked(record);
        BeginUseLocked(record, locations);
    }
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

// ---------------------------------------------------------------------------
// Down the stack
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    ThreadState& self = Self();
    VerifyAtMostDispatch("IoCallDriver");
    VerifyDevice(DeviceObject, "IoCallDriver");
    // The record stays this IRP's, or keeps this use among its retired ones,
    // until the call has returned: it is not looked up again.
    IrpRecord* record;
    uint64_t serial;
    uint64_t sending;
    CHAR location;
    PIO_STACK_LOCATION stack;
    {
        RecordLock lock;
        record = &LiveRecordLocked(lock, Irp, "IoCallDriver");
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
        serial = record->use.serial;
        sending = EnterLocationLocked(record->use, (size_t)location);
        LocationState& at = record->use.locations[(size_t)location];
        at.device = DeviceObject;
        at.major = stack->MajorFunction;
        ++record->use.activeCalls;
    }
    UCHAR major = stack->MajorFunction;
    if (major > IRP_MJ_MAXIMUM_FUNCTION)
        VerifierFailure("IoCallDriver of " + DescribeIrp(Irp) + " with major function " +
                        std::to_string(major));
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    if (dispatch == NULL)
        VerifierFailure("IoCallDriver to " + DescribeDevice(DeviceObject) +
                        ": its driver has no routine for major function " + std::to_string(major));
    KIRQL irql = self.irql;
    size_t held = self.held.size();

    NTSTATUS status = dispatch(DeviceObject, Irp);

    CheckReturnState(self, irql, held, [&] {
        return "the dispatch routine of " + DescribeDevice(DeviceObject) + " for major function " +
               std::to_string(major);
    });
    LocationState at;
    bool unused = false;
    {
        RecordLock lock(record->mu);
        IrpUse* use = CallUseLocked(*record, serial);
        if (use == nullptr) // forgotten by a Start() meanwhile
            return status;
        LocationState& slot = SendingOfLocked(*use, (size_t)location, sending);
        slot.device = DeviceObject;
        slot.major = major;
        slot.status = status;
        if (status == STATUS_PENDING)
            slot.returnedPending = true;
        else
            slot.returnedStatus = true;
        at = slot;
        LeaveLocationLocked(*use, slot);
        if (--use->activeCalls == 0 && use != &record->use) {
            record->retired.erase(record->retired.begin() + (use - record->retired.data()));
            unused = UnusedLocked(*record);
        }
    }
    if (unused)
        GiveBack(record);
    if (status == STATUS_PENDING && at.passed && !at.marked)
        VerifierFailure(UnmarkedMessage(Irp, at));
    if (status != STATUS_PENDING && at.marked)
        VerifierFailure(MarkedButReturnedMessage(Irp, at));
    return status;
}

VOID IoMarkIrpPending(PIRP Irp) {
    RecordLock lock;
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
    ThreadState& self = Self();
    VerifyAtMostDispatch("IoCompleteRequest");
    // The record's lock is held at the top of every turn of the loop below;
    // the record is looked up once, and after a completion routine it is
    // asked whether it still describes the same use.
    RecordLock lock;
    IrpRecord* record = &LiveRecordLocked(lock, Irp, "IoCompleteRequest", " (completed twice?)");
    if (Irp->CurrentLocation > Irp->StackCount)
        FailUnlocked(lock, "IoCompleteRequest of " + DescribeIrp(Irp) +
                               ", which has no stack location left to complete (completed twice?)");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        FailUnlocked(lock, "IoCompleteRequest of " + DescribeIrp(Irp) + " with status STATUS_PENDING");

    // Each location is finished before its completion routine runs, so a
    // routine that returns STATUS_MORE_PROCESSING_REQUIRED leaves an IRP its
    // owner may complete again at once, even before the routine has returned.
    for (;;) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        // This location's mark is final now.
        LocationState& at = record->use.locations[(size_t)Irp->CurrentLocation];
        at.passed = true;
        if (at.returnedPending && !at.marked)
            FailUnlocked(lock, UnmarkedMessage(Irp, at));
        const uint64_t serial = record->use.serial;
        lock.unlock();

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
            KIRQL irql = self.irql;
            size_t held = self.held.size();
            NTSTATUS result = routine(device, Irp, context);
            CheckReturnState(self, irql, held, [&] { return "completion routine " + Hex((void*)routine); });
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
                return;
            lock = RecordLock(record->mu);
            if (!record->live || record->irp != Irp || record->use.serial != serial)
                FailUnlocked(lock, "completion routine " + Hex((void*)routine) + " freed or reused " +
                                       DescribeIrp(Irp) + " and returned " + Status(result) +
                                       " instead of STATUS_MORE_PROCESSING_REQUIRED");
        } else if (!top) {
            lock = RecordLock(record->mu);
            if (!record->live || record->irp != Irp)
                FailUnlocked(lock, "IoCompleteRequest of " + Hex(Irp) +
                                       ", which is not a live IRP (freed while it was being completed?)");
            // No routine to decide: the pending mark moves up by itself.
            if (Irp->PendingReturned)
                MarkPendingLocked(lock, Irp, *record);
        }
        if (top)
            break;
    }
    if (!lock.owns_lock())
        record =
            &LiveRecordLocked(lock, Irp, "IoCompleteRequest",
                              " after its last completion routine (freed by a routine that did not return "
                              "STATUS_MORE_PROCESSING_REQUIRED?)");
    TopFinish finish = TopFinishLocked(*record);
    lock.unlock();
    FinishAtTop(Irp, finish);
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

// Arrival and removal of path devices, the pseudo-disks and disk-class
// devices they make, and the recovery poller.  All of it runs at
// PASSIVE_LEVEL.  Arrivals run on MPIO's arrival threads, several at once
// as the PnP manager starts devices from several threads, so that the
// module's pauses for different devices overlap: the claim (the module
// identifies the device, which finds or makes its disk) runs one arrival at
// a time in the order the devices arrived; verification overlaps, and a path
// that joins a disk still being made waits until the disk is shown before it
// is verified.
// Removals (in the thread of the port that removes the device: the port
// deletes the device when its listener returns, so removal cannot wait for
// a thread), recovery polls and unload run alone: under pnpMu, with no
// arrival under way.
//
// MPIO's own choices here:
// - A descriptor query that fails hands the module NULL for it.
// - A module that claims a device but refuses DsmSetDeviceInfo gets it
//   retired at once (DsmRemovePending, DsmRemoveDevice, DsmRemovePath).
// - DsmIsPathActive answering FALSE holds the path as failed, as a failed
//   verification does; the poller verifies it again.
// - Disk numbers: the lowest number no disk uses, taken when the arrival
//   makes the disk, so disks are numbered in the order of their first
//   arrivals however the arrivals' verifications end.
// - The controller record stays with its path until the path is removed; MPIO
//   does not poll it (DSM_CNTRL_FLAGS_CHECK_STATE) on its own.
// - A removal waits for every request MPIO has in flight on the device; the
//   port completes what it still holds as device gone before it tells MPIO.
#include "mpio_internal.h"

#include <wdmguid.h>

#include <algorithm>

namespace simmpio {

namespace {

std::u16string Text16(const std::string& s) {
    return {s.begin(), s.end()};
}

// IOCTL_STORAGE_QUERY_PROPERTY, header first, then the whole descriptor.
std::vector<uint8_t> QueryProperty(PDEVICE_OBJECT device, STORAGE_PROPERTY_ID id) {
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DESCRIPTOR_HEADER header = {};
    IO_STATUS_BLOCK iosb;
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, device, &query, &header, sizeof query,
                                      sizeof header, FALSE, &iosb);
    if (!NT_SUCCESS(iosb.Status) || header.Size < sizeof header || header.Size > 0x10000)
        return {};
    std::vector<uint8_t> buffer(std::max<size_t>(header.Size, sizeof query));
    std::memcpy(buffer.data(), &query, sizeof query);
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, device, buffer.data(), buffer.data(),
                                      sizeof query, header.Size, FALSE, &iosb);
    if (!NT_SUCCESS(iosb.Status) || iosb.Information < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return {};
    buffer.resize(header.Size);
    return buffer;
}

} // namespace

namespace {

VOID ArrivalThreadStart(PVOID context) {
    static_cast<Mpio::Impl*>(context)->ArrivalThreadMain();
}

// The claim of a device by a disk, one arrival at a time; kernel waits, as
// the holder may wait on the clock in the module.
class Claim {
public:
    explicit Claim(Mpio::Impl& m) : m_(m) {
        KeWaitForSingleObject(&m_.arrivals.claim, Executive, KernelMode, FALSE, NULL);
    }
    ~Claim() { KeSetEvent(&m_.arrivals.claim, IO_NO_INCREMENT, FALSE); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    Mpio::Impl& m_;
};

// An arrival's turn to claim, taken once: passed on when it ends, whether it
// claimed or not.
class Turn {
public:
    Turn(Mpio::Impl& m, uint64_t turn) : m_(m), turn_(turn) {}
    ~Turn() { Pass(); }
    void Wait() {
        if (!waited_)
            m_.WaitTurn(turn_);
        waited_ = true;
    }
    void Pass() {
        if (passed_)
            return;
        Wait();
        m_.PassTurn();
        passed_ = true;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    Mpio::Impl& m_;
    const uint64_t turn_;
    bool waited_ = false;
    bool passed_ = false;
};

} // namespace

NTSTATUS Mpio::Impl::StartArrivals() {
    KeInitializeEvent(&arrivals.wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&arrivals.idle, NotificationEvent, TRUE);
    KeInitializeEvent(&arrivals.claim, SynchronizationEvent, TRUE);
    for (PKTHREAD& thread : arrivals.threads) {
        HANDLE handle;
        NTSTATUS status =
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ArrivalThreadStart, this);
        if (!NT_SUCCESS(status))
            return status;
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                           (PVOID*)&thread, NULL);
        ZwClose(handle);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

void Mpio::Impl::StopArrivals() {
    for (PKTHREAD& thread : arrivals.threads) {
        if (thread == nullptr)
            continue;
        // Each thread that ends wakes the next; this wakes the first.
        KeSetEvent(&arrivals.wake, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
        thread = nullptr;
    }
}

void Mpio::Impl::ArrivalThreadMain() {
    for (;;) {
        KeWaitForSingleObject(&arrivals.wake, Executive, KernelMode, FALSE, NULL);
        for (;;) {
            WorkItem item;
            uint64_t turn;
            bool more;
            {
                std::lock_guard<SpreadSharedMutex> guard(mu);
                if (stopping && arrivals.work.empty()) {
                    KeSetEvent(&arrivals.wake, IO_NO_INCREMENT, FALSE);
                    return;
                }
                if (arrivals.held || arrivals.work.empty())
                    break;
                item = arrivals.work.front();
                arrivals.work.pop_front();
                turn = arrivals.nextTurn++;
                if (arrivals.running++ == 0)
                    KeClearEvent(&arrivals.idle);
                more = !arrivals.work.empty();
            }
            // The wake event lets one thread through: it passes the rest of the queue on.
            if (more)
                KeSetEvent(&arrivals.wake, IO_NO_INCREMENT, FALSE);
            Arrive(item.info, turn);
            std::lock_guard<SpreadSharedMutex> guard(mu);
            if (--arrivals.running == 0)
                KeSetEvent(&arrivals.idle, IO_NO_INCREMENT, FALSE);
        }
    }
}

void Mpio::Impl::WaitTurn(uint64_t turn) {
    KEVENT mine;
    KeInitializeEvent(&mine, NotificationEvent, FALSE);
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        if (arrivals.turn == turn)
            return;
        arrivals.waitingTurns[turn] = &mine;
    }
    KeWaitForSingleObject(&mine, Executive, KernelMode, FALSE, NULL);
}

void Mpio::Impl::PassTurn() {
    std::lock_guard<SpreadSharedMutex> guard(mu);
    auto next = arrivals.waitingTurns.find(++arrivals.turn);
    if (next != arrivals.waitingTurns.end()) {
        KeSetEvent(next->second, IO_NO_INCREMENT, FALSE);
        arrivals.waitingTurns.erase(next);
    }
}

void Mpio::Impl::HoldArrivals() {
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        arrivals.held = true;
    }
    KeWaitForSingleObject(&arrivals.idle, Executive, KernelMode, FALSE, NULL);
}

void Mpio::Impl::ReleaseArrivals() {
    bool waiting;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        arrivals.held = false;
        waiting = !arrivals.work.empty();
    }
    if (waiting)
        KeSetEvent(&arrivals.wake, IO_NO_INCREMENT, FALSE);
}

PathEntry* Mpio::Impl::FindEntryLocked(PVOID dsmId) const {
    for (Disk* disk : disks)
        for (PathEntry* e : disk->paths)
            if (e->dsmId == dsmId)
                return e;
    return nullptr;
}

void Mpio::Impl::OnPathEvent(simport::PathEvent event, const simport::PathDeviceInfo& info) {
    if (event == simport::PathEvent::Arrival) {
        WorkItem item{WorkItem::Arrival};
        item.info = info;
        Queue(item);
        return;
    }
    DeviceWorkAlone alone(*this);
    PathEntry* entry = nullptr;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        std::erase_if(arrivals.work, [&](const WorkItem& w) {
            return w.kind == WorkItem::Arrival && w.info.device == info.device;
        });
        std::erase(unclaimed, info.path);
        for (Disk* disk : disks)
            for (PathEntry* e : disk->paths)
                if (e->info.device == info.device)
                    entry = e;
    }
    if (entry != nullptr)
        RemoveEntry(entry);
}

// One device, the steps in MPIO's order.
void Mpio::Impl::Arrive(const simport::PathDeviceInfo& info, uint64_t arrivalTurn) {
    const DSM_INIT_DATA& d = dsm();
    PVOID context = dsmContext();
    // The claim, in the order the devices arrived: the module identifies the device, and its
    // pseudo-disk is the first whose first identifier the module calls the same device, or a new one.
    // Only what follows (verification, and the disk's devices) overlaps with other arrivals.
    Turn turn(*this, arrivalTurn);
    Disk* disk = nullptr;
    PathEntry* entry = nullptr;
    bool newDisk = false;
    PVOID dsmId = nullptr;
    {
        turn.Wait();
        Claim claim(*this);
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            if (!registered)
                return;
        }
        std::vector<uint8_t> descriptor, idDescriptor;
        if (options.passDeviceDescriptor)
            descriptor = QueryProperty(info.device, StorageDeviceProperty);
        if (options.passDeviceIdDescriptor)
            idDescriptor = QueryProperty(info.device, StorageDeviceIdProperty);
        NTSTATUS status = d.DsmInquireDriver(
            context, info.device, info.portDevice,
            descriptor.empty() ? NULL : reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(descriptor.data()),
            idDescriptor.empty() ? NULL
                                 : reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(idDescriptor.data()),
            &dsmId);
        if (!NT_SUCCESS(status) || dsmId == nullptr) {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            unclaimed.push_back(info.path);
            return;
        }

        std::vector<std::pair<Disk*, PVOID>> candidates;
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            for (Disk* candidate : disks)
                if (!candidate->gone && !candidate->paths.empty())
                    candidates.emplace_back(candidate, candidate->paths.front()->dsmId);
        }
        for (auto& [candidate, firstId] : candidates)
            if (d.DsmCompareDevices(context, dsmId, firstId)) {
                disk = candidate;
                break;
            }
        newDisk = disk == nullptr;
        if (newDisk) {
            disk = NewDisk();
            if (d.DsmGetSerialNumber != NULL) {
                PCHAR serial = d.DsmGetSerialNumber(context, dsmId);
                if (serial != NULL) {
                    disk->serial.assign(serial, strnlen(serial, DSM_SERIAL_NUMBER_LENGTH));
                    ExFreePool(serial);
                }
            }
        }
        entry = Attach(info, dsmId, disk, newDisk);
        if (entry == nullptr)
            return;
    }
    turn.Pass();

    if (!newDisk) {
        // The arrival that made the disk may still be verifying its path: this path waits until
        // the disk is shown, as it would behind that arrival.
        KeWaitForSingleObject(&disk->shown, Executive, KernelMode, FALSE, NULL);
        bool failed;
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            failed = disk->showFailed;
        }
        if (failed) {
            // No disk to show for it: the module hears the device go again.
            Claim claim(*this);
            RemoveEntry(entry);
            return;
        }
    }

    NTSTATUS verified;
    BOOLEAN active;
    if (options.verifyOrder == VerifyOrder::VerifyThenActive) {
        verified = d.DsmPathVerify(context, dsmId, entry->pathId);
        active = d.DsmIsPathActive(context, entry->pathId, dsmId);
    } else {
        active = d.DsmIsPathActive(context, entry->pathId, dsmId);
        verified = d.DsmPathVerify(context, dsmId, entry->pathId);
    }
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        entry->failed = !NT_SUCCESS(verified) || !active;
    }
    if (!newDisk)
        return;
    // The disk class answers these itself, as it does over one LUN: the LUN's
    // descriptors are the same on every path, and the adapter's limits are
    // those of the first path's adapter.  A property the path did not answer
    // goes down the disk's road at each query instead.
    for (STORAGE_PROPERTY_ID id : {StorageDeviceProperty, StorageAdapterProperty, StorageDeviceIdProperty,
                                   StorageAccessAlignmentProperty}) {
        std::vector<uint8_t> descriptor = QueryProperty(info.device, id);
        if (!descriptor.empty())
            disk->descriptors.emplace_back(id, std::move(descriptor));
    }
    if (NT_SUCCESS(CreateDiskDevices(disk))) {
        KeSetEvent(&disk->shown, IO_NO_INCREMENT, FALSE);
        return;
    }
    // No disk to show for it: the module hears the device go again, and so do the paths that
    // joined the disk meanwhile.  Under the claim, so that no arrival takes the disk as its own
    // while it goes.
    Claim claim(*this);
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        disk->showFailed = true;
    }
    KeSetEvent(&disk->shown, IO_NO_INCREMENT, FALSE);
    RemoveEntry(entry);
}

// Under the claim: MPIO's device for the path on top of the LUN's, the module told of it, and the
// path put in its disk (a new disk in the list, with the lowest number no disk uses).  Nothing
// when the module refused the device: it has heard it go again.
PathEntry* Mpio::Impl::Attach(const simport::PathDeviceInfo& info, PVOID dsmId, Disk* disk, bool newDisk) {
    const DSM_INIT_DATA& d = dsm();
    PVOID context = dsmContext();
    auto* entry = new PathEntry;
    entry->info = info;
    entry->dsmId = dsmId;
    entry->disk = disk;
    KeInitializeEvent(&entry->drained, NotificationEvent, FALSE);
    if (d.DsmGetControllerInfo != NULL) {
        PCONTROLLER_INFO controller = nullptr;
        if (NT_SUCCESS(d.DsmGetControllerInfo(context, dsmId, DSM_CNTRL_FLAGS_ALLOCATE, &controller)))
            entry->controller = controller;
        else if (controller != nullptr)
            ExFreePool(controller);
    }

    // The module's target object: MPIO's device on top of the LUN's.
    NTSTATUS status =
        IoCreateDevice(mpioDriver, sizeof(DeviceExtension), NULL, FILE_DEVICE_DISK, 0, FALSE, &entry->filter);
    PDEVICE_OBJECT lower = nullptr;
    if (NT_SUCCESS(status)) {
        *static_cast<DeviceExtension*>(entry->filter->DeviceExtension) = {kPath, entry, nullptr, nullptr,
                                                                          0,     0,     0};
        lower = IoAttachDeviceToDeviceStack(entry->filter, info.device);
        if (lower == nullptr) {
            IoDeleteDevice(entry->filter);
            entry->filter = nullptr;
            status = STATUS_NO_SUCH_DEVICE;
        } else {
            static_cast<DeviceExtension*>(entry->filter->DeviceExtension)->lower = lower;
            entry->filter->Flags |= DO_DIRECT_IO;
            entry->filter->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    PVOID pathId = nullptr;
    if (NT_SUCCESS(status))
        status = d.DsmSetDeviceInfo(context, entry->filter, dsmId, &pathId);
    entry->pathId = pathId;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        if (newDisk) {
            ULONG number = 0;
            while (diskNumbers.count(number) != 0)
                ++number;
            diskNumbers.insert(number);
            disk->number = number;
            disk->numbered = true;
            disks.push_back(disk);
        }
        disk->paths.push_back(entry);
    }
    if (!NT_SUCCESS(status)) {
        RemoveEntry(entry);
        return nullptr;
    }
    return entry;
}

Disk* Mpio::Impl::NewDisk() {
    auto* disk = new Disk;
    KeInitializeEvent(&disk->idle, NotificationEvent, FALSE);
    KeInitializeEvent(&disk->releaseIdle, NotificationEvent, TRUE);
    KeInitializeEvent(&disk->classIdle, NotificationEvent, FALSE);
    KeInitializeEvent(&disk->shown, NotificationEvent, FALSE);
    return disk;
}

// The pseudo-disk, and the disk class's device above it with its number,
// PhysicalDriveN link and disk interface (whose arrival the module hears).
NTSTATUS Mpio::Impl::CreateDiskDevices(Disk* disk) {
    const ULONG number = disk->number; // taken when the disk was made
    NTSTATUS status =
        IoCreateDevice(mpioDriver, sizeof(DeviceExtension), NULL, FILE_DEVICE_DISK, 0, FALSE, &disk->pseudo);
    if (!NT_SUCCESS(status)) {
        disk->pseudo = nullptr;
        return status;
    }
    *static_cast<DeviceExtension*>(disk->pseudo->DeviceExtension) = {kPseudo, nullptr, disk, nullptr, number};
    // Room for the module to forward a request down a path device below it.
    disk->pseudo->StackSize = 4;
    disk->pseudo->Flags |= DO_DIRECT_IO;
    disk->pseudo->Flags &= ~DO_DEVICE_INITIALIZING;

    disk->className =
        u"\\Device\\Harddisk" + Text16(std::to_string(number)) + u"\\DR" + Text16(std::to_string(number));
    disk->linkName = u"\\??\\PhysicalDrive" + Text16(std::to_string(number));
    UNICODE_STRING name = Counted(disk->className);
    status = IoCreateDevice(classDriver, sizeof(DeviceExtension), &name, FILE_DEVICE_DISK, 0, FALSE,
                            &disk->classDevice);
    if (!NT_SUCCESS(status)) {
        disk->classDevice = nullptr;
        return status;
    }
    auto* ext = static_cast<DeviceExtension*>(disk->classDevice->DeviceExtension);
    *ext = {kClass, nullptr, disk, nullptr, number};
    ext->lower = IoAttachDeviceToDeviceStack(disk->classDevice, disk->pseudo);
    disk->classDevice->Flags |= DO_DIRECT_IO;
    disk->classDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link = Counted(disk->linkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status))
        return status;
    status =
        IoRegisterDeviceInterface(disk->classDevice, &GUID_DEVINTERFACE_DISK, NULL, &disk->interfaceLink);
    if (!NT_SUCCESS(status)) {
        disk->interfaceLink = UNICODE_STRING{};
        return status;
    }
    return IoSetDeviceInterfaceState(&disk->interfaceLink, TRUE);
}

// Removal of one DSM identifier, in MPIO's steps.
void Mpio::Impl::RemoveEntry(PathEntry* entry) {
    const DSM_INIT_DATA& d = dsm();
    PVOID context = dsmContext();
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        entry->removing = true;
        ++entry->disk->removalsBegun;
        if (entry->outstanding == 0)
            KeSetEvent(&entry->drained, IO_NO_INCREMENT, FALSE);
    }
    d.DsmRemovePending(context, entry->dsmId);
    // The port has completed what it held for the device (device gone); those
    // completions go through the error road.  Wait for every one of them.
    KeWaitForSingleObject(&entry->drained, Executive, KernelMode, FALSE, NULL);
    d.DsmRemoveDevice(context, entry->dsmId, entry->pathId);

    Disk* disk = entry->disk;
    bool last, pathInUse = false;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        std::erase(disk->paths, entry);
        last = disk->paths.empty();
        for (Disk* other : disks)
            for (PathEntry* e : other->paths)
                pathInUse = pathInUse || e->pathId == entry->pathId;
    }
    if (entry->filter != nullptr) {
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            static_cast<DeviceExtension*>(entry->filter->DeviceExtension)->path = nullptr;
        }
        IoDetachDevice(entry->info.device);
        IoDeleteDevice(entry->filter);
    }
    if (entry->controller != nullptr)
        ExFreePool(entry->controller);
    if (last)
        RemoveDisk(disk);
    if (!pathInUse && entry->pathId != nullptr)
        d.DsmRemovePath(context, entry->pathId);
    delete entry;
}

void Mpio::Impl::RemoveDisk(Disk* disk) {
    std::deque<Request*> held;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        disk->gone = true;
        held.swap(disk->held);
        if (disk->requests.empty())
            KeSetEvent(&disk->idle, IO_NO_INCREMENT, FALSE);
        if (disk->classActive == 0)
            KeSetEvent(&disk->classIdle, IO_NO_INCREMENT, FALSE);
    }
    for (Request* r : held)
        Finish(r, STATUS_NO_SUCH_DEVICE, false);
    CancelRetries(disk);
    KeWaitForSingleObject(&disk->idle, Executive, KernelMode, FALSE, NULL);
    // A resume's sending on and the disk class's block requests end at the
    // gone disk before its devices go.
    KeWaitForSingleObject(&disk->releaseIdle, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&disk->classIdle, Executive, KernelMode, FALSE, NULL);

    if (disk->interfaceLink.Buffer != NULL) {
        IoSetDeviceInterfaceState(&disk->interfaceLink, FALSE);
        RtlFreeUnicodeString(&disk->interfaceLink);
    }
    if (disk->classDevice != nullptr) {
        UNICODE_STRING link = Counted(disk->linkName);
        IoDeleteSymbolicLink(&link);
        auto* ext = static_cast<DeviceExtension*>(disk->classDevice->DeviceExtension);
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            // DispatchClass glances at it without the lock.
            std::atomic_ref<Disk*>(ext->disk).store(nullptr, std::memory_order_relaxed);
        }
        if (ext->lower != nullptr)
            IoDetachDevice(disk->pseudo);
        IoDeleteDevice(disk->classDevice);
    }
    if (disk->pseudo != nullptr) {
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            static_cast<DeviceExtension*>(disk->pseudo->DeviceExtension)->disk = nullptr;
        }
        IoDeleteDevice(disk->pseudo);
    }
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        if (disk->numbered)
            diskNumbers.erase(disk->number);
        std::erase(disks, disk);
    }
    delete disk;
}

// One DSM identifier verified: DsmPathVerify, and after a success, for one
// held as failed, DsmIsPathActive; failed unless both say yes.  MPIO asks
// whether a path is active when it would put it back in service: one in
// service that verifies stays as it is, unasked.
void Mpio::Impl::VerifyEntry(PathEntry* e, bool wasFailed) {
    NTSTATUS status = dsm().DsmPathVerify(dsmContext(), e->dsmId, e->pathId);
    bool active =
        NT_SUCCESS(status) && (!wasFailed || dsm().DsmIsPathActive(dsmContext(), e->pathId, e->dsmId));
    std::lock_guard<SpreadSharedMutex> guard(mu);
    e->failed = !active;
}

// Verifies the DSM identifiers not being removed: every one, or the failed
// ones only.
void Mpio::Impl::VerifyPaths(bool failedOnly) {
    std::vector<std::pair<PathEntry*, bool>> entries;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        if (!registered)
            return;
        for (Disk* disk : disks)
            for (PathEntry* e : disk->paths)
                if ((e->failed || !failedOnly) && !e->removing)
                    entries.emplace_back(e, e->failed);
    }
    for (auto [e, wasFailed] : entries)
        VerifyEntry(e, wasFailed);
}

// Every path verified (VerifyAllNow, or the optional period).
void Mpio::Impl::VerifyAllPaths() {
    VerifyPaths(false);
}

// The recovery poller: every failed DSM identifier (a failed verification,
// a path of a group the module invalidated, a path the module answered a
// fatal error for) is verified again; one that verifies and is active is
// failed no more.
void Mpio::Impl::Poll() {
    VerifyPaths(true);
}

} // namespace simmpio

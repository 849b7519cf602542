// MPIO's own driver: the control device that takes registrations, the
// routines a module calls (dsm.h), loading and unloading the module, and
// MPIO's system threads.  PASSIVE_LEVEL unless a routine says otherwise.
#include "mpio_internal.h"

#include <mpioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace simmpio {

// The Impl that is running, or null. The dispatch routines and the Dsm routines below find their
// state through it. Start sets it before loading the first driver, because MpioDriverEntry stores
// the control device in it, and Stop clears it as its last step.
Mpio::Impl* g_mpio = nullptr;

// Borrows the text's characters instead of copying them, so the string must outlive the result;
// callers therefore pass named locals. Length is a 16-bit byte count without a terminator: 5
// characters give 10, and the text must stay at 32767 characters or fewer.
UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(text.data());
    u.Length = u.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return u;
}

// The IRP may be gone once IoCompleteRequest is called, so the return value comes from the
// parameter and not from the IRP. A caller must not touch the IRP afterwards; it can return this
// result straight from its dispatch routine.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool IsOpenOrClose(UCHAR majorFunction) {
    return majorFunction == IRP_MJ_CREATE || majorFunction == IRP_MJ_CLEANUP || majorFunction == IRP_MJ_CLOSE;
}

// Works on UTF-16 units, so the result is as long as the input in units: a character outside the
// basic plane is two units and comes out as two question marks.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

namespace {

// Length counts bytes, hence the division. The count alone ends the copy, so the source needs no
// terminator, and a null Buffer gives an empty text.
std::u16string FromCounted(const UNICODE_STRING& u) {
    if (u.Buffer == NULL)
        return u"";
    return std::u16string(u.Buffer, u.Length / sizeof(WCHAR));
}

// The entry points MPIO calls without checking for NULL.
bool HasRequiredEntries(const DSM_INIT_DATA& d) {
    // QueryWmiDataBlock is not in this list: QueryBlock tests it at each query and answers
    // STATUS_INVALID_DEVICE_REQUEST when the module left it NULL.
    return d.DsmInquireDriver && d.DsmCompareDevices && d.DsmSetDeviceInfo && d.DsmIsPathActive &&
           d.DsmPathVerify && d.DsmRemovePending && d.DsmRemoveDevice && d.DsmRemovePath &&
           d.DsmSrbDeviceControl && d.DsmInterpretError && d.DsmUnload && d.DsmCategorizeRequest;
}

// IOCTL_MPDSM_REGISTER: one module at a time, and only while MPIO is loading
// it (LoadDsm), so that a failed load can be undone.
NTSTATUS Register(Mpio::Impl& m, PIRP irp) {
    // Checks the module's data, copies what MPIO keeps, and stores the copy under the lock if
    // loading allows it. The same system buffer brings the input and takes the answer.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (buffer == NULL || inLength < sizeof(DSM_INIT_DATA))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (outLength < sizeof(PVOID))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    DSM_INIT_DATA init;
    std::memcpy(&init, buffer, sizeof init);
    // The size the module states must match exactly, so a structure of another layout is refused
    // before its entry points are looked at.
    if (init.InitDataSize != sizeof(DSM_INIT_DATA) || !HasRequiredEntries(init))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    Registration r;
    r.block.assign(buffer, buffer + sizeof(DSM_INIT_DATA));
    r.init = init;
    // The texts and the GUID list live in the module; MPIO keeps copies.
    r.displayName = FromCounted(init.DisplayName);
    r.wmiRegistryPath = FromCounted(init.DsmWmiInfo.RegistryPath);
    r.mofResourceName = FromCounted(init.DsmWmiInfo.MofResourceName);
    // Reading the module's memory and allocating the copies is done before the lock is taken;
    // under the lock there is only the test and the move.
    if (init.DsmWmiInfo.GuidList != NULL)
        r.guids.assign(init.DsmWmiInfo.GuidList, init.DsmWmiInfo.GuidList + init.DsmWmiInfo.GuidCount);
    {
        std::lock_guard<SpreadSharedMutex> guard(m.mu);
        // Tested under the lock that also covers the store, so two registrations racing each other
        // cannot both be accepted: the second finds registered set and gets STATUS_DEVICE_BUSY.
        if (!m.loading)
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        if (m.registered)
            return Complete(irp, STATUS_DEVICE_BUSY, 0);
        // MPIO's context is the address of its registration record.
        r.mpioContext = &m.registration;
        // The move fills the existing member and leaves its address as it was, so the context set
        // just above stays right.
        m.registration = std::move(r);
        m.registered = true;
    }
    // The context overwrites the first pointer-sized bytes of the input, which is where
    // RegisterModule picks it up.
    PVOID context = &m.registration;
    std::memcpy(buffer, &context, sizeof context);
    return Complete(irp, STATUS_SUCCESS, sizeof context);
}

// A disk the machine's WMI reports: shown to the system, with paths.
bool Reported(const Disk* disk) {
    // Reads fields that m.mu guards; both callers hold it shared. Since ListDisks and QueryBlock
    // use the same test, a listed number can be queried as long as the disk has not changed in
    // between.
    return disk->numbered && disk->classDevice != nullptr && !disk->gone && !disk->paths.empty();
}

// IOCTL_MPIO_LIST_DISKS.
NTSTATUS ListDisks(Mpio::Impl& m, PIRP irp) {
    // Gathers the numbers under the lock and sorts and copies them after it. A buffer with room
    // for the header alone is enough to learn how many disks there are.
    ULONG outLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (buffer == NULL || outLength < offsetof(MPIO_DISK_LIST, DiskNumbers))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    std::vector<uint32_t> numbers;
    {
        std::shared_lock<SpreadSharedMutex> guard(m.mu);
        for (const Disk* disk : m.disks)
            if (Reported(disk))
                numbers.push_back(disk->number);
    }
    std::sort(numbers.begin(), numbers.end());
    // With DiskNumbers at offset 8, a 20-byte buffer and five disks, room is (20 - 8) / 4 = 3:
    // three numbers are written and 20 bytes returned.
    size_t room = (outLength - offsetof(MPIO_DISK_LIST, DiskNumbers)) / sizeof(uint32_t);
    size_t written = std::min(room, numbers.size());
    // The header carries the full count and not the number written, so a caller whose buffer was
    // too small can see that the list was cut and by how much.
    uint32_t header[2] = {static_cast<uint32_t>(numbers.size()), 0};
    std::memcpy(buffer, header, sizeof header);
    if (written > 0)
        std::memcpy(buffer + sizeof header, numbers.data(), written * sizeof(uint32_t));
    return Complete(irp, STATUS_SUCCESS, sizeof header + written * sizeof(uint32_t));
}

// IOCTL_MPIO_QUERY_BLOCK: the module's DsmQueryData for one disk, as MPIO
// calls it for a WMI query.  It runs as device work alone, so no path of the
// disk is removed (and no identifier freed) while the module reads them.
NTSTATUS QueryBlock(Mpio::Impl& m, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (buffer == NULL || inLength < sizeof(MPIO_QUERY_BLOCK_IN))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    // Copied out first, because the module's answer is written into the same buffer.
    MPIO_QUERY_BLOCK_IN in;
    std::memcpy(&in, buffer, sizeof in);
    if (in.BufferSize > MPIO_QUERY_BLOCK_MAX)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (outLength < offsetof(MPIO_QUERY_BLOCK_OUT, Data) + in.BufferSize)
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    // The query waits its turn for device work and then calls the module, so one arriving above
    // PASSIVE_LEVEL is refused; it is not handed to a thread as DispatchClass does with block
    // requests.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    NTSTATUS result = STATUS_SUCCESS;
    ULONG_PTR returned = 0;
    {
        // Held until the module has returned, and released before the IRP is completed below.
        DeviceWorkAlone alone(m);
        DSM_QUERY_DATA* query = nullptr;
        PVOID context = nullptr;
        std::vector<uint8_t> ids;
        {
            // The lock covers only the gathering of the entry point, its context and the
            // identifiers. It must be free again before the module is called, since the module may
            // call back into a routine that takes it, such as DsmGetScsiAddress.
            std::shared_lock<SpreadSharedMutex> guard(m.mu);
            if (m.dsmDriver != nullptr && m.registered) {
                query = m.dsm().DsmWmiInfo.QueryWmiDataBlock;
                context = m.dsmContext();
            }
            for (const Disk* disk : m.disks)
                if (Reported(disk) && disk->number == in.DiskNumber) {
                    // DSM_IDS ends in a list of variable length, so the bytes are sized for it:
                    // two paths need the offset of IdList plus two pointers. Reported demands at
                    // least one path, so an empty vector further down can only mean that no disk
                    // matched.
                    ids.assign(offsetof(DSM_IDS, IdList) + disk->paths.size() * sizeof(PVOID), 0);
                    auto* list = reinterpret_cast<PDSM_IDS>(ids.data());
                    list->Count = static_cast<ULONG>(disk->paths.size());
                    for (size_t i = 0; i < disk->paths.size(); ++i)
                        list->IdList[i] = disk->paths[i]->dsmId;
                }
        }
        if (query == NULL) {
            result = STATUS_INVALID_DEVICE_REQUEST;
        } else if (ids.empty()) {
            result = STATUS_NO_SUCH_DEVICE;
        } else {
            // One instance is asked for, index 0 and count 1, so a single ULONG serves as the
            // array of instance lengths.
            ULONG instanceLength = 0;
            ULONG dataLength = 0;
            NTSTATUS status = query(context, reinterpret_cast<PDSM_IDS>(ids.data()), irp, in.GuidIndex, 0, 1,
                                    &instanceLength, in.BufferSize,
                                    buffer + offsetof(MPIO_QUERY_BLOCK_OUT, Data), &dataLength);
            // The module's status travels inside the answer while the IRP itself succeeds. A
            // caller can so tell a query the module refused from one that was not passed to it.
            MPIO_QUERY_BLOCK_OUT out{status, dataLength, {}};
            std::memcpy(buffer, &out, offsetof(MPIO_QUERY_BLOCK_OUT, Data));
            // Only what the module may have written goes back.
            returned = offsetof(MPIO_QUERY_BLOCK_OUT, Data);
            // The module may report more than it was given room for. With a BufferSize of 100 and
            // a dataLength of 400, the header says 400 but only 100 data bytes are counted as
            // returned. A failed query returns the header alone.
            if (NT_SUCCESS(status))
                returned += std::min<ULONG>(dataLength, in.BufferSize);
        }
    }
    return Complete(irp, result, returned);
}

NTSTATUS DispatchControl(Mpio::Impl& m, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsOpenOrClose(stack->MajorFunction))
        return Complete(irp, STATUS_SUCCESS, 0);
    // Registration is taken only as an internal device control, which kernel callers can send and
    // user-mode handles cannot. The two queries below come as ordinary device controls.
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_MPDSM_REGISTER)
        return Register(m, irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_MPIO_LIST_DISKS:
            return ListDisks(m, irp);
        case IOCTL_MPIO_QUERY_BLOCK:
            return QueryBlock(m, irp);
        default:
            break;
        }
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Runs inside Start's call of LoadDriver. Each major function gets the same routine, so a request
// MPIO does not serve is still completed with a failure.
NTSTATUS MpioDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = MpioDispatch;
    std::u16string deviceName = MPIO_CONTROL_DEVICE_NAME;
    std::u16string linkName = MPIO_CONTROL_LINK_NAME;
    UNICODE_STRING name = Counted(deviceName);
    UNICODE_STRING link = Counted(linkName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DeviceExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    *static_cast<DeviceExtension*>(device->DeviceExtension) = {kControl, nullptr, nullptr, nullptr, 0};
    status = IoCreateSymbolicLink(&link, &name);
    // Undoes the device itself, because Start does nothing after a failed load but clear g_mpio.
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // Stored once both the device and its link exist; Stop deletes the two together.
    g_mpio->control = device;
    return STATUS_SUCCESS;
}

// Creates no device here: it only directs the driver's requests to DispatchClass.
NTSTATUS ClassDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = ClassDispatch;
    return STATUS_SUCCESS;
}

// Carries two pointers through the single argument of a system thread. StartWorker allocates it,
// because it can return before the thread has run; the thread frees it, or StartWorker does when
// no thread was created.
struct ThreadContext {
    Mpio::Impl* mpio;
    Mpio::Impl::Worker* worker;
};

VOID ThreadStart(PVOID context) {
    auto* c = static_cast<ThreadContext*>(context);
    Mpio::Impl* mpio = c->mpio;
    Mpio::Impl::Worker* worker = c->worker;
    delete c;
    mpio->ThreadMain(*worker);
}

// The poller's and the verification's timers only wake MPIO's thread:
// verification waits.  One round queued at a time.
void QueueOnce(Mpio::Impl* m, bool Mpio::Impl::*queued, WorkItem::Kind kind) {
    {
        // The flag is tested and set under one hold of the lock. ThreadMain clears it as it begins
        // the round, so ticks during a long round queue one further round and no more.
        std::lock_guard<SpreadSharedMutex> guard(m->mu);
        if (m->*queued || m->stopping)
            return;
        m->*queued = true;
    }
    // Called with the lock released, because Queue takes the same lock.
    m->Queue(WorkItem{kind});
}

VOID PollDpc(PKDPC, PVOID context, PVOID, PVOID) {
    QueueOnce(static_cast<Mpio::Impl*>(context), &Mpio::Impl::pollQueued, WorkItem::Poll);
}

VOID VerifyDpc(PKDPC, PVOID context, PVOID, PVOID) {
    QueueOnce(static_cast<Mpio::Impl*>(context), &Mpio::Impl::verifyQueued, WorkItem::VerifyAll);
}

// Splits a leak report so that UnloadDsm can compare it line by line with the baseline; empty
// lines are dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

} // namespace

// One routine serves the three kinds of device this driver has, told apart by the kind in the
// device extension. Disk class devices belong to the other driver and come in through
// ClassDispatch.
NTSTATUS MpioDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    switch (ext->kind) {
    case kControl:
        return DispatchControl(*g_mpio, irp);
    case kPath:
        return g_mpio->DispatchPath(device, irp);
    case kPseudo:
        return g_mpio->DispatchPseudo(device, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS ClassDispatch(PDEVICE_OBJECT device, PIRP irp) {
    return g_mpio->DispatchClass(device, irp);
}

// ---------------------------------------------------------------------------
// MPIO's threads: recovery polls, requests the module handles itself that
// arrived above PASSIVE_LEVEL, and (mpio_pnp.cpp) arrivals.  Device work
// takes pnpMu before it takes the item, as arrivals count themselves under
// way as they take theirs, so a removal never misses an arrival in between.
void Mpio::Impl::Queue(const WorkItem& item) {
    if (item.kind == WorkItem::Arrival) {
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            arrivals.work.push_back(item);
        }
        // The item is in the queue before the event is set, so a woken thread finds it. The lock
        // is already released, so that thread does not run straight into it.
        KeSetEvent(&arrivals.wake, IO_NO_INCREMENT, FALSE);
        return;
    }
    // ClassIo has a thread to itself because ClassSrb blocks it until the pseudo-disk completes;
    // on the requests thread it would hold up Handle and Release work. Poll and VerifyAll go to
    // the device thread.
    Worker& worker = item.kind == WorkItem::Handle || item.kind == WorkItem::Release ? requests
                     : item.kind == WorkItem::ClassIo                                ? classIo
                                                                                     : devices;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        worker.work.push_back(item);
    }
    KeSetEvent(&worker.wake, IO_NO_INCREMENT, FALSE);
}

// The event lives on this stack, and the wait keeps it there until ThreadMain has set it. Must not
// be called on the device thread, which would wait for itself. It does not go through QueueOnce,
// so the caller gets a round of its own even when a timer's round is already queued.
void Mpio::Impl::RunAndWait(WorkItem::Kind kind) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    WorkItem item{kind};
    item.done = &done;
    Queue(item);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
}

// The outer loop sleeps until woken; the inner one takes items until the queue is empty. Draining
// is needed because several sets of the wake event can collapse into a single wake-up.
void Mpio::Impl::ThreadMain(Worker& worker) {
    bool deviceWork = &worker == &devices;
    for (;;) {
        KeWaitForSingleObject(&worker.wake, Executive, KernelMode, FALSE, NULL);
        for (;;) {
            // Declared inside the loop, so device work is held for one item at a time, and
            // QueryBlock or UnloadDsm can get a turn between two items.
            std::optional<DeviceWorkAlone> alone;
            if (deviceWork)
                alone.emplace(*this);
            WorkItem item;
            {
                std::lock_guard<SpreadSharedMutex> guard(mu);
                if (worker.work.empty()) {
                    // busy changes under the same lock as the queue, so WaitIdle cannot see an
                    // empty queue and an idle worker while an item just taken is still to be run.
                    worker.busy = false;
                    // Looked at only when the queue is empty, so work queued before the stop is
                    // still carried out.
                    if (stopping)
                        return;
                    break;
                }
                item = worker.work.front();
                worker.work.pop_front();
                worker.busy = true;
            }
            switch (item.kind) {
            case WorkItem::Arrival: // the arrival threads' (Queue)
                break;
            case WorkItem::Poll: {
                bool superseded;
                {
                    std::lock_guard<SpreadSharedMutex> guard(mu);
                    pollQueued = false;
                    // A round of the clock that finds every path about to be
                    // verified leaves the failed ones to that round.
                    superseded = item.done == nullptr && verifyQueued;
                }
                // An item from RunAndWait has done set and is polled in any case; only a timer's
                // round gives way to a waiting verification.
                if (!superseded)
                    Poll();
                break;
            }
            case WorkItem::VerifyAll: {
                // The braces end the lock here, before the verification, which waits for commands.
                // The flag is cleared first, so a tick during the round can queue the next one.
                std::lock_guard<SpreadSharedMutex> guard(mu);
                verifyQueued = false;
            }
                VerifyAllPaths();
                break;
            case WorkItem::Handle:
                Handle(item.request);
                break;
            case WorkItem::Release:
                Release(item.disk);
                break;
            case WorkItem::ClassIo:
                // The result is dropped on purpose: DispatchClass has already returned
                // STATUS_PENDING for this IRP, and ClassBlockIo completes it with the real status.
                ClassBlockIo(item.device, item.irp);
                break;
            }
            // Set after the work is finished. The event is on the waiting caller's stack and may
            // vanish as soon as it is set, so nothing may use it after this.
            if (item.done != nullptr)
                KeSetEvent(item.done, IO_NO_INCREMENT, FALSE);
        }
    }
}

NTSTATUS Mpio::Impl::StartWorker(Worker& worker) {
    // Must be ready before the thread exists, as waiting on it is the first thing ThreadMain does.
    // A synchronization event resets itself when it releases a waiter.
    KeInitializeEvent(&worker.wake, SynchronizationEvent, FALSE);
    HANDLE handle;
    auto* context = new ThreadContext{this, &worker};
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadStart, context);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    // Trades the handle for a referenced thread object, which StopWorker waits on and then
    // dereferences. The handle is not needed after that.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       (PVOID*)&worker.thread, NULL);
    ZwClose(handle);
    return status;
}

// stopping is set: the thread ends once its queue is empty.
void Mpio::Impl::StopWorker(Worker& worker) {
    // A worker that was not started has no thread, so Stop can call this after a Start that failed
    // halfway, and a second call does nothing.
    if (worker.thread == nullptr)
        return;
    // The caller must have set stopping before this; otherwise the thread wakes, finds no work and
    // goes back to sleep, and the wait below does not end.
    KeSetEvent(&worker.wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(worker.thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(worker.thread);
    worker.thread = nullptr;
}

// ---------------------------------------------------------------------------
// The control API.
Options MachineOptions() {
    // The verification takes the recovery period's default, so LoadDsm arms both timers with the
    // same period. When a verification is already waiting, ThreadMain then skips the timer's poll.
    // The last period is 20000 ms, or 20 seconds.
    Options options;
    options.verifyAllPeriodMs = options.recoveryPeriodMs;
    options.pdoRemovePeriodMs = 20000;
    return options;
}

Mpio::Mpio(simport::ScsiPort& port, Options options) : impl_(new Impl(port, std::move(options))) {}

// Stop returns at once when this instance is not the one running, so destroying one that was not
// started or is already stopped is fine.
Mpio::~Mpio() {
    Stop();
    delete impl_;
}

NTSTATUS Mpio::Start() {
    Impl& m = *impl_;
    // There is one g_mpio, so a second instance is refused while another runs.
    if (m.running || g_mpio != nullptr)
        return STATUS_DEVICE_BUSY;
    g_mpio = &m;
    m.stopping = false;
    // The timers and their DPCs are only prepared here; LoadDsm arms them once a module has
    // registered.
    KeInitializeTimerEx(&m.pollTimer, NotificationTimer);
    KeInitializeDpc(&m.pollDpc, PollDpc, &m);
    KeInitializeTimerEx(&m.verifyTimer, NotificationTimer);
    KeInitializeDpc(&m.verifyDpc, VerifyDpc, &m);
    NTSTATUS status = simk::LoadDriver(u"mpio", MpioDriverEntry, &m.mpioDriver);
    if (!NT_SUCCESS(status)) {
        g_mpio = nullptr;
        return status;
    }
    status = simk::LoadDriver(u"disk", ClassDriverEntry, &m.classDriver);
    // From here on Stop does the undoing: it tests each driver and thread and skips what was not
    // made.
    if (!NT_SUCCESS(status)) {
        Stop();
        return status;
    }
    // Each step runs only if those before it succeeded, and the first failure is the one returned.
    // The threads exist before any module does, because LoadDsm requires running.
    status = m.StartWorker(m.devices);
    if (NT_SUCCESS(status))
        status = m.StartWorker(m.requests);
    if (NT_SUCCESS(status))
        status = m.StartWorker(m.classIo);
    if (NT_SUCCESS(status))
        status = m.StartArrivals();
    m.running = true;
    if (!NT_SUCCESS(status)) {
        Stop();
        return status;
    }
    return STATUS_SUCCESS;
}

void Mpio::Stop() {
    Impl& m = *impl_;
    if (g_mpio != &m)
        return;
    // The module goes first, while MPIO's threads, drivers and control device are still there for
    // its removals and its unload routine.
    if (m.dsmDriver != nullptr)
        UnloadDsm();
    {
        std::lock_guard<SpreadSharedMutex> guard(m.mu);
        // Set under the lock before the workers are woken, so each of them sees it when its queue
        // is empty. It also makes QueueOnce ignore further ticks.
        m.stopping = true;
    }
    m.StopWorker(m.devices);
    m.StopWorker(m.requests);
    m.StopWorker(m.classIo);
    m.StopArrivals();
    // The drivers are unloaded after the threads have ended, because queued items refer to their
    // devices.
    if (m.classDriver != nullptr) {
        simk::UnloadDriver(m.classDriver);
        m.classDriver = nullptr;
    }
    if (m.mpioDriver != nullptr) {
        std::u16string linkName = MPIO_CONTROL_LINK_NAME;
        UNICODE_STRING link = Counted(linkName);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(m.control);
        m.control = nullptr;
        simk::UnloadDriver(m.mpioDriver);
        m.mpioDriver = nullptr;
    }
    m.running = false;
    g_mpio = nullptr;
}

bool Mpio::Running() const {
    return impl_->running;
}

NTSTATUS Mpio::LoadDsm(const std::u16string& serviceName, PDRIVER_INITIALIZE entry) {
    Impl& m = *impl_;
    if (!m.running || m.dsmDriver != nullptr)
        return STATUS_DEVICE_BUSY;
    // Lets work already under way finish before the baselines are taken, so that it is not counted
    // against the module when UnloadDsm compares.
    simk::Settle();
    m.baselineIo = simk::IoLeakReport();
    m.baselinePool = simk::LivePool();
    m.baselineThreads = simk::LiveSystemThreads();
    {
        std::lock_guard<SpreadSharedMutex> guard(m.mu);
        // Opens the only period in which Register accepts a module. The lock is released before
        // the driver loads, because the module's DriverEntry reaches Register, which takes it.
        m.loading = true;
        m.registered = false;
    }
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = simk::LoadDriver(serviceName, entry, &driver);
    bool registered;
    {
        std::lock_guard<SpreadSharedMutex> guard(m.mu);
        m.loading = false;
        registered = m.registered;
        // A module whose DriverEntry failed is gone: forget its entry points,
        // as no call exists for it to take them back.
        if (!NT_SUCCESS(status) && registered) {
            m.registered = false;
            m.registration = Registration{};
            // Counts registrations taken back after a failed DriverEntry; RegistrationsUndone
            // reports the number.
            ++m.undone;
        }
    }
    if (!NT_SUCCESS(status))
        return status;
    m.dsmDriver = driver;
    // The driver stays loaded and dsmDriver stays set, so UnloadDsm has to be called before
    // another module can be loaded.
    if (!registered)
        return STATUS_UNSUCCESSFUL; // loaded, but nothing to offer devices to
    if (m.options.recoveryPeriodMs > 0) {
        LARGE_INTEGER due;
        // A negative due time is relative and counts units of 100 ns, 10000 to the millisecond: a
        // period of 5000 ms gives -50000000. The repeat period passed to KeSetTimerEx is in
        // milliseconds. A period of 0 leaves the timer unarmed.
        due.QuadPart = -m.options.recoveryPeriodMs * 10000;
        KeSetTimerEx(&m.pollTimer, due, static_cast<LONG>(m.options.recoveryPeriodMs), &m.pollDpc);
    }
    if (m.options.verifyAllPeriodMs > 0) {
        LARGE_INTEGER due;
        due.QuadPart = -m.options.verifyAllPeriodMs * 10000;
        KeSetTimerEx(&m.verifyTimer, due, static_cast<LONG>(m.options.verifyAllPeriodMs), &m.verifyDpc);
    }
    // Set last, when the registration is settled, because path events lead to calls into the
    // module.
    m.port.SetPathListener(
        [&m](simport::PathEvent event, const simport::PathDeviceInfo& info) { m.OnPathEvent(event, info); },
        true);
    return STATUS_SUCCESS;
}

// Takes the module's devices away, unloads it and returns as text what it left behind compared
// with LoadDsm's baselines. An empty text means that nothing was found.
std::string Mpio::UnloadDsm() {
    Impl& m = *impl_;
    if (m.dsmDriver == nullptr)
        return "no module loaded";
    // The sources of new work are shut off first: path events, then the timers. Cancelling a timer
    // does not take back a DPC it has already queued, so the flush below waits for those.
    m.port.SetPathListener(nullptr, false);
    KeCancelTimer(&m.pollTimer);
    KeCancelTimer(&m.verifyTimer);
    KeFlushQueuedDpcs();
    {
        DeviceWorkAlone alone(m);
        {
            std::lock_guard<SpreadSharedMutex> guard(m.mu);
            // Arrivals not yet offered are dropped; a queued poll would find nothing.
            m.arrivals.work.clear();
            // The flags are reset together with the queue. If one stayed set with its item gone,
            // QueueOnce would drop each later tick, and the next module would get no rounds from
            // that timer.
            m.devices.work.clear();
            m.pollQueued = false;
            m.verifyQueued = false;
        }
        // Looks up one path afresh on each pass, because RemoveEntry changes the lists being
        // walked. The lock is held for the lookup and released before the removal. The loop ends
        // when no disk has a path left.
        for (;;) {
            PathEntry* entry = nullptr;
            {
                std::lock_guard<SpreadSharedMutex> guard(m.mu);
                for (Disk* disk : m.disks)
                    if (!disk->paths.empty()) {
                        entry = disk->paths.back();
                        break;
                    }
            }
            if (entry == nullptr)
                break;
            m.RemoveEntry(entry);
        }
        m.unclaimed.clear();
    }
    // Removal notifications reach the module before it unloads.
    simk::Settle();
    // A module that loaded without registering has no entry points to call. The call comes before
    // the registration is cleared, since that record holds both the entry point and the context.
    if (m.registered)
        m.dsm().DsmUnload(m.dsmContext());
    simk::UnloadDriver(m.dsmDriver);
    m.dsmDriver = nullptr;
    {
        std::lock_guard<SpreadSharedMutex> guard(m.mu);
        m.registered = false;
        m.registration = Registration{};
    }
    simk::Settle();

    std::string left;
    // A tag missing from the baseline reads as 0 here, so all its allocations count as left
    // behind. A tag that went from 3 allocations to 5 is reported with 2.
    std::map<ULONG, size_t> before;
    for (const simk::TagUsage& usage : m.baselinePool)
        before[usage.tag] = usage.allocations;
    for (const simk::TagUsage& usage : simk::LivePool())
        if (usage.allocations > before[usage.tag])
            left += "pool tag '" + usage.tagText +
                    "': " + std::to_string(usage.allocations - before[usage.tag]) + " allocation(s)\n";
    size_t threads = simk::LiveSystemThreads();
    if (threads > m.baselineThreads)
        left += std::to_string(threads - m.baselineThreads) + " system thread(s)\n";
    // A line counts as left behind when the baseline has no identical line, so what was already
    // open before the load is not reported.
    std::vector<std::string> was = Lines(m.baselineIo);
    for (const std::string& line : Lines(simk::IoLeakReport()))
        if (std::find(was.begin(), was.end(), line) == was.end())
            left += line + "\n";
    return left;
}

bool Mpio::DsmLoaded() const {
    return impl_->dsmDriver != nullptr;
}

ULONG Mpio::RegistrationsUndone() const {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    return impl_->undone;
}

// Alternates between letting the threads run until they all wait and moving the clock on, until
// the device, request and arrival queues are empty and none of their threads is working.
void Mpio::WaitIdle() {
    Impl& m = *impl_;
    for (;;) {
        simk::Settle();
        {
            std::lock_guard<SpreadSharedMutex> guard(m.mu);
            if (m.devices.work.empty() && !m.devices.busy && m.requests.work.empty() && !m.requests.busy &&
                m.arrivals.work.empty() && m.arrivals.running == 0)
                break;
        }
        // Every thread waits and MPIO's work is still under way: it waits on
        // the clock (a module pausing between commands).  Virtual time moves
        // on to the next deadline; real time moves by itself.
        if (!simk::AdvanceToNextDeadline()) {
            // In virtual time nothing can change without a deadline, so waiting on would hang; it
            // is reported instead. In real time the loop sleeps for a millisecond and looks again.
            if (simk::Clock() == simk::ClockMode::Virtual)
                simk::VerifierFailure("MPIO stand-in: work under way, every thread waits and nothing is due");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    simk::Settle();
}

// Returns a copy, so the texts and GUIDs stay usable after an unload. The pointers inside init
// still lead into the module and are good only while it is loaded.
std::optional<Registration> Mpio::RegistrationReceived() const {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    if (!impl_->registered)
        return std::nullopt;
    return impl_->registration;
}

// Builds a snapshot under the lock. The device pointers and identifiers in it are the live ones
// and are not kept alive by the snapshot.
std::vector<DiskView> Mpio::Disks() const {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    std::vector<DiskView> out;
    for (const Disk* disk : impl_->disks) {
        DiskView v;
        v.diskNumber = disk->number;
        v.serialNumber = disk->serial;
        v.pseudoDisk = disk->pseudo;
        v.diskDevice = disk->classDevice;
        v.interfaceLink = FromCounted(disk->interfaceLink);
        v.throttled = disk->throttled;
        v.heldRequests = disk->held.size();
        for (const Request* r : disk->requests)
            v.retryingRequests += r->state == RequestState::WaitingRetry ? 1 : 0;
        v.throttles = disk->throttles;
        v.resumes = disk->resumes;
        for (const PathEntry* e : disk->paths) {
            PathView p;
            p.portPath = e->info.path;
            p.dsmId = e->dsmId;
            p.pathId = e->pathId;
            p.lunDevice = e->info.device;
            p.pathDevice = e->filter;
            p.failed = e->failed;
            p.removing = e->removing;
            if (e->filter != nullptr) {
                // The counters sit in the path device's extension and are read atomically. A path
                // without a device keeps the view's initial values.
                auto* ext = static_cast<DeviceExtension*>(e->filter->DeviceExtension);
                p.requests = std::atomic_ref<uint64_t>(ext->requests).load(std::memory_order_relaxed);
                p.scsiRequests = std::atomic_ref<uint64_t>(ext->scsiRequests).load(std::memory_order_relaxed);
            }
            p.outstanding = e->outstanding;
            p.controllerState = e->controller != nullptr ? e->controller->State : 0;
            v.paths.push_back(p);
        }
        out.push_back(std::move(v));
    }
    std::sort(out.begin(), out.end(),
              [](const DiskView& a, const DiskView& b) { return a.diskNumber < b.diskNumber; });
    return out;
}

std::vector<simstor::PathId> Mpio::Unclaimed() const {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    return impl_->unclaimed;
}

void Mpio::VerifyAllNow() {
    impl_->RunAndWait(WorkItem::VerifyAll);
}

// Returns finished requests in the order they ended, followed by those still under way, sorted by
// disk and serial.
std::vector<RequestJournal> Mpio::Journal() const {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    std::vector<RequestJournal> out;
    for (const Impl::JournalShard& shard : impl_->journalShards)
        shard.ForEach([&out](const RequestJournal& j) { out.push_back(j); });
    // The sequence of the last event stands for the end of a request and puts the shards' entries
    // into one order. A journal without events counts as 0 and sorts first.
    auto endedAt = [](const RequestJournal& j) { return j.events.empty() ? 0 : j.events.back().sequence; };
    std::sort(out.begin(), out.end(),
              [&](const RequestJournal& a, const RequestJournal& b) { return endedAt(a) < endedAt(b); });
    // Trims after the merge, so the oldest across all shards go: with a limit of 100 and 130
    // gathered, the first 30 are erased. A limit of 0 keeps everything, and requests still under
    // way are added later and not counted.
    if (impl_->options.journalRequests != 0 && out.size() > impl_->options.journalRequests)
        out.erase(out.begin(), out.end() - (ptrdiff_t)impl_->options.journalRequests);
    std::vector<RequestJournal> live;
    for (const Disk* disk : impl_->disks)
        for (const Request* r : disk->requests)
            live.push_back(r->journal);
    std::sort(live.begin(), live.end(), [](const RequestJournal& a, const RequestJournal& b) {
        return a.diskNumber != b.diskNumber ? a.diskNumber < b.diskNumber : a.serial < b.serial;
    });
    out.insert(out.end(), live.begin(), live.end());
    return out;
}

// Clears finished requests only. Those under way carry their own journal, and Journal still
// returns them.
void Mpio::ClearJournal() {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    for (Impl::JournalShard& shard : impl_->journalShards)
        shard.Clear();
}

std::vector<JournalEvent> RequestJournal::Of(JournalKind kind) const {
    std::vector<JournalEvent> out;
    for (const JournalEvent& e : events)
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

// One entry for each send, in order, so a path that was tried twice appears twice.
std::vector<PVOID> RequestJournal::AttemptPaths() const {
    std::vector<PVOID> out;
    for (const JournalEvent& e : events)
        if (e.kind == JournalKind::Sent)
            out.push_back(e.pathId);
    return out;
}

void Mpio::PollFailedPaths() {
    impl_->RunAndWait(WorkItem::Poll);
}

// Hands out the live options without a lock. The timers take their periods in LoadDsm, so a
// changed period reaches them at the next load, while maxTransferBytes is read for each block
// request.
Options& Mpio::options() {
    return impl_->options;
}

// Makes the next count calls of DsmGetScsiAddress that pass its argument checks fail with this
// status; a count of 0 ends the failures.
void Mpio::FailScsiAddress(NTSTATUS status, ULONG count) {
    std::lock_guard<SpreadSharedMutex> guard(impl_->mu);
    impl_->scsiAddressFailure = status;
    impl_->scsiAddressFailures = count;
}

NTSTATUS RegisterModule(DSM_INIT_DATA* init, PVOID* mpioContext) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, MPIO_CONTROL_LINK_NAME);
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT control = NULL;
    // On success this references the file object, and that reference keeps the control device in
    // place until it is dropped after the request.
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &control);
    if (!NT_SUCCESS(status))
        return status;
    IO_STATUS_BLOCK ioStatus = {};
    // The same memory is input and output, so a successful registration overwrites the start of
    // init with the context. TRUE sends it as an internal device control, the form DispatchControl
    // requires.
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, control, init, init, sizeof(DSM_INIT_DATA),
                                      sizeof(PVOID), TRUE, &ioStatus);
    ObDereferenceObject(file);
    if (NT_SUCCESS(ioStatus.Status) && mpioContext != NULL)
        std::memcpy(mpioContext, init, sizeof(PVOID));
    return ioStatus.Status;
}

} // namespace simmpio

// ---------------------------------------------------------------------------
// The routines a module calls.
using simmpio::g_mpio;

NTSTATUS DsmGetVersion(PDSM_MPIO_VERSION MpioVersion) {
    if (g_mpio == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    if (MpioVersion == NULL)
        return STATUS_INVALID_PARAMETER;
    // A failing status set in the options is answered in place of the version, and the caller's
    // structure is left untouched.
    if (!NT_SUCCESS(g_mpio->options.versionFailure))
        return g_mpio->options.versionFailure;
    *MpioVersion = g_mpio->options.version;
    return STATUS_SUCCESS;
}

VOID DsmSendDeviceIoControlSynchronous(ULONG IoControlCode, PDEVICE_OBJECT TargetDevice, PVOID InputBuffer,
                                       PVOID OutputBuffer, ULONG InputBufferLength, ULONG OutputBufferLength,
                                       BOOLEAN InternalDeviceIoControl, PIO_STATUS_BLOCK IoStatus) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        simk::VerifierFailure("DsmSendDeviceIoControlSynchronous called at IRQL " +
                              std::to_string(KeGetCurrentIrql()) + "; it waits, so PASSIVE_LEVEL only");
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The I/O manager frees this IRP when it completes, so it is not freed here. It also fills
    // iosb and sets the event, and both live on this stack.
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, TargetDevice, InputBuffer, InputBufferLength,
                                             OutputBuffer, OutputBufferLength, InternalDeviceIoControl,
                                             &event, &iosb);
    // The routine returns nothing, so the failure has to reach the caller through IoStatus.
    if (irp == NULL) {
        IoStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
        IoStatus->Information = 0;
        return;
    }
    NTSTATUS status = IoCallDriver(TargetDevice, irp);
    // Without STATUS_PENDING the request has already ended and iosb is filled; otherwise the wait
    // must come before iosb is read and this stack frame is left.
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    *IoStatus = iosb;
}

NTSTATUS DsmGetScsiAddress(PDEVICE_OBJECT DeviceObject, PSCSI_ADDRESS ScsiAddress) {
    if (g_mpio == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    if (DeviceObject == NULL || ScsiAddress == NULL)
        return STATUS_INVALID_PARAMETER;
    {
        // The count is taken down under the lock, so callers racing each other use up exactly the
        // number asked for. The block ends before the request below, which may wait.
        std::lock_guard<simmpio::SpreadSharedMutex> guard(g_mpio->mu);
        if (g_mpio->scsiAddressFailures != 0) {
            --g_mpio->scsiAddressFailures;
            return g_mpio->scsiAddressFailure;
        }
    }
    // The answer is received in a local, so the caller's address is written only when the request
    // succeeded and filled the whole structure.
    SCSI_ADDRESS address = {};
    IO_STATUS_BLOCK iosb;
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, DeviceObject, NULL, &address, 0, sizeof address,
                                      FALSE, &iosb);
    if (!NT_SUCCESS(iosb.Status))
        return iosb.Status;
    if (iosb.Information < sizeof address)
        return STATUS_DEVICE_DATA_ERROR;
    *ScsiAddress = address;
    return STATUS_SUCCESS;
}

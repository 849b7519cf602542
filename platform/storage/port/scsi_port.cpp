// The port driver's life: loading, its devices, and the presence of path devices. Runs at PASSIVE_LEVEL.
#include "port_internal.h"

#include <simkernel.h>

#include <algorithm>

namespace simport {

namespace {

// Brings the simulated port driver up and down and makes path devices come and go while it runs.
// The kernel enters through dispatch and DPC routines, which find the port in the device extension
// or the DPC context and pass the call on to Impl. Presence changes are serialized by
// presenceMutex, held across the listener call, while the spin lock guards the device pointers,
// queue states and waiting requests for short stretches only. Start has to load the driver before
// a path can arrive; Stop removes the paths first, then the port devices, the remaining requests,
// the timer and the driver.
UNICODE_STRING Counted(const std::u16string& s) {
    UNICODE_STRING u;
    // Bytes, not characters, and no terminator: "\Device\ScsiPort0" has 17 characters, so Length
    // is 34.
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    // The result borrows the string's storage, so the string must outlive it; passing a temporary
    // would leave Buffer dangling.
    u.Buffer = const_cast<PWSTR>(s.data());
    return u;
}

std::u16string Text16(const std::string& s) {
    // Widens character by character, which is right for ASCII only; the callers here pass the
    // digits of std::to_string.
    return {s.begin(), s.end()};
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchScsi(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = ExtensionOf(device);
    return ext->port->DispatchScsi(*ext, device, irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = ExtensionOf(device);
    return ext->port->DispatchDeviceControl(*ext, device, irp);
}

// Has no context argument through which to reach the port, so it only sets the handlers; Start
// creates the devices once the driver is loaded.
NTSTATUS PortDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_SCSI] = DispatchScsi;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    return STATUS_SUCCESS;
}

// The context is the Impl that Start gave to KeInitializeDpc, so the Impl must outlive any queued
// DPC; Stop flushes them for that reason.
VOID CompletionDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<ScsiPort::Impl*>(context)->OnCompletionDpc();
}

VOID TimerDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<ScsiPort::Impl*>(context)->OnTimerDpc();
}

} // namespace

std::function<int64_t()> KernelClockMs() {
    // Interrupt time counts units of 100 ns, 10000 to the millisecond: 25,000,000 units give 2500.
    // Fractions are dropped.
    return [] { return static_cast<int64_t>(KeQueryInterruptTime() / 10000); };
}

// Builds bookkeeping only and creates no device, so a port can be constructed before it is
// started.
ScsiPort::Impl::Impl(simstor::Storage& s, PortOptions o) : storage(s), options(std::move(o)) {
    // Reads the member, since the parameter has been moved from.
    completion = options.completion;
    const simstor::Topology& t = storage.topology();
    for (uint32_t i = 0; i < t.hbas.size(); ++i) {
        if (t.hbas[i].host != options.host) {
            continue;
        }
        auto h = std::make_unique<HbaState>();
        // The index in the topology, not in hbas: if HBA 0 belongs to another host and HBA 1 to
        // this one, hbas[0] carries hba 1. Look entries up with HbaOf.
        h->hba = i;
        h->portNumber = t.hbas[i].portNumber;
        h->bus = t.hbas[i].bus;
        h->deviceName = u"\\Device\\ScsiPort" + Text16(std::to_string(h->portNumber));
        h->linkName = u"\\??\\Scsi" + Text16(std::to_string(h->portNumber)) + u":";
        hbas.push_back(std::move(h));
    }
    const auto& all = storage.paths();
    // Paths of other hosts get an entry too, so that paths[id] can be indexed by PathId directly;
    // ours, filled in step, tells which of them this port may present.
    for (simstor::PathId id = 0; id < all.size(); ++id) {
        const simstor::Path& path = all[id];
        auto p = std::make_unique<PathState>();
        p->id = id;
        p->hba = path.hba;
        p->address.Length = sizeof(SCSI_ADDRESS);
        p->address.PortNumber = path.portNumber;
        p->address.PathId = path.bus;
        p->address.TargetId = path.targetId;
        p->address.Lun = static_cast<UCHAR>(path.lunNumber);
        p->blockSize = t.luns[path.lun].blockSize;
        paths.push_back(std::move(p));
        ours.push_back(path.host == options.host);
    }
}

// Returns nullptr for an HBA of another host, which has no entry in hbas.
HbaState* ScsiPort::Impl::HbaOf(uint32_t hba) const {
    for (const auto& h : hbas) {
        if (h->hba == hba) {
            return h.get();
        }
    }
    return nullptr;
}

// Sets h.device only when both the device and its link exist. A failure therefore leaves it null,
// and Stop skips that HBA.
NTSTATUS ScsiPort::Impl::CreatePortDevice(HbaState& h) {
    UNICODE_STRING name = Counted(h.deviceName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &name, FILE_DEVICE_CONTROLLER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *ExtensionOf(device) = {kPortDeviceKind, this, &h, nullptr};
    UNICODE_STRING link = Counted(h.linkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // Stop could not find this device, as h.device is not set yet, so it is deleted here.
        IoDeleteDevice(device);
        return status;
    }
    // The I/O manager clears this flag only for devices created during driver entry. These come
    // later, and while the flag is set they cannot be opened or attached to.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    h.device = device;
    return STATUS_SUCCESS;
}

// Path devices are named after their address so that a debugger, simctl and the logs can tell them
// apart; nothing opens them by name.
NTSTATUS ScsiPort::Impl::CreatePathDevice(PathState& p, PDEVICE_OBJECT* out) {
    // Kept in a local because the counted name points into it. Port 2, path 0, target 1, LUN 3
    // gives "\Device\ScsiPort2Path0Target1Lun3".
    const std::u16string text = u"\\Device\\ScsiPort" + Text16(std::to_string(p.address.PortNumber)) +
                                u"Path" + Text16(std::to_string(p.address.PathId)) + u"Target" +
                                Text16(std::to_string(p.address.TargetId)) + u"Lun" +
                                Text16(std::to_string(p.address.Lun));
    UNICODE_STRING name = Counted(text);
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &name, FILE_DEVICE_DISK,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *ExtensionOf(device) = {kPathDeviceKind, this, HbaOf(p.hba), &p};
    // Direct I/O has read and write buffers described by an MDL; the other flag marks a physical
    // device object enumerated by a bus.
    device->Flags |= DO_DIRECT_IO | DO_BUS_ENUMERATED_DEVICE;
    device->SectorSize = static_cast<USHORT>(p.blockSize);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *out = device;
    return STATUS_SUCCESS;
}

// The device is passed in because RemovePath has already cleared p.device when it reports the
// removal.
PathDeviceInfo ScsiPort::Impl::InfoOf(const PathState& p, PDEVICE_OBJECT device) const {
    PathDeviceInfo info;
    info.path = p.id;
    info.device = device;
    const HbaState* h = HbaOf(p.hba);
    info.portDevice = h ? h->device : nullptr;
    info.address = p.address;
    return info;
}

// One value, changed under the port lock: read without it.
bool ScsiPort::Impl::Present(const PathState& p, PDEVICE_OBJECT device) const {
    const PDEVICE_OBJECT current = p.device.load(std::memory_order_acquire);
    // Being non-null is not enough: after a removal and a new arrival the path has another device
    // object, and a caller still holding the old one must be told that it is absent.
    return current != nullptr && current == device;
}

ScsiPort::ScsiPort(simstor::Storage& storage, PortOptions options)
    : impl_(std::make_unique<Impl>(storage, std::move(options))) {}

ScsiPort::~ScsiPort() {
    if (impl_->running) {
        Stop();
    }
}

NTSTATUS ScsiPort::Start() {
    Impl& m = *impl_;
    if (m.running) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Lock, DPCs and timer are ready before any device exists that could receive a request.
    KeInitializeSpinLock(&m.lock);
    KeInitializeDpc(&m.completionDpc, CompletionDpcRoutine, &m);
    KeInitializeDpc(&m.timerDpc, TimerDpcRoutine, &m);
    KeInitializeTimer(&m.timer);
    NTSTATUS status = simk::LoadDriver(m.options.serviceName, PortDriverEntry, &m.driver);
    if (!NT_SUCCESS(status)) {
        m.driver = nullptr;
        return status;
    }
    // Set before the devices are created, because ArrivePath refuses and Stop does nothing while
    // this is false; the failure exits below rely on Stop to undo a partial start.
    m.running = true;
    for (auto& h : m.hbas) {
        status = m.CreatePortDevice(*h);
        if (!NT_SUCCESS(status)) {
            Stop();
            return status;
        }
    }
    for (simstor::PathId id = 0; id < m.paths.size(); ++id) {
        // ArrivePath gives no reason for a failure, so any of them is reported as insufficient
        // resources.
        if (m.ours[id] && !ArrivePath(id)) {
            Stop();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

void ScsiPort::Stop() {
    Impl& m = *impl_;
    if (!m.running) {
        return;
    }
    // Goes first, so that the Removal event can still name the HBA's port device. Paths that are
    // absent or belong to another host just return false.
    for (simstor::PathId id = 0; id < m.paths.size(); ++id) {
        RemovePath(id);
    }
    for (auto& h : m.hbas) {
        // Null after a Start that failed midway: if the second HBA's device could not be created,
        // only the first is deleted here.
        if (h->device != nullptr) {
            UNICODE_STRING link = Counted(h->linkName);
            IoDeleteSymbolicLink(&link);
            IoDeleteDevice(h->device);
            h->device = nullptr;
        }
    }
    // Requests of port devices may still wait; nothing will answer them now.
    KeFlushQueuedDpcs();
    std::vector<Request*> gone;
    KIRQL irql;
    KeAcquireSpinLock(&m.lock, &irql);
    m.TakeWaitingLocked(nullptr, gone);
    KeReleaseSpinLock(&m.lock, irql);
    for (Request* r : gone) {
        m.CompleteGone(r);
    }
    // Cancelling does not recall a DPC that an expired timer has already queued, so the flush
    // after it must finish before the driver is unloaded.
    KeCancelTimer(&m.timer);
    KeFlushQueuedDpcs();
    simk::UnloadDriver(m.driver);
    m.driver = nullptr;
    m.running = false;
}

bool ScsiPort::Running() const {
    return impl_->running;
}

simstor::Storage& ScsiPort::storage() {
    return impl_->storage;
}

PDRIVER_OBJECT ScsiPort::DriverObject() const {
    return impl_->driver;
}

PDEVICE_OBJECT ScsiPort::PortDevice(uint32_t hba) const {
    const HbaState* h = impl_->HbaOf(hba);
    return h ? h->device : nullptr;
}

PDEVICE_OBJECT ScsiPort::PathDevice(simstor::PathId path) const {
    Impl& m = *impl_;
    if (path >= m.paths.size()) {
        return nullptr;
    }
    return m.paths[path]->device.load(std::memory_order_acquire);
}

std::optional<PathDeviceInfo> ScsiPort::PathDeviceOf(PDEVICE_OBJECT device) const {
    // Checked before the extension is touched: another driver's extension has its own layout, and
    // kind would be read from unrelated bytes.
    if (device == nullptr || device->DriverObject != impl_->driver) {
        return std::nullopt;
    }
    const DeviceExtension* ext = ExtensionOf(device);
    // The kind is tested first because a port device's extension has a null path.
    if (ext->kind != kPathDeviceKind || !impl_->Present(*ext->path, device)) {
        return std::nullopt;
    }
    return impl_->InfoOf(*ext->path, device);
}

std::vector<PathDeviceInfo> ScsiPort::PathDevices() const {
    std::vector<PathDeviceInfo> out;
    for (const auto& p : impl_->paths) {
        // Loads the pointer once and uses that copy for both the test and the info, so a removal
        // in between cannot produce an entry with a null device.
        if (PDEVICE_OBJECT device = PathDevice(p->id)) {
            out.push_back(impl_->InfoOf(*p, device));
        }
    }
    return out;
}

void ScsiPort::SetPathListener(PathListener listener, bool includeExisting) {
    Impl& m = *impl_;
    // Held through the replay, so no path comes or goes between setting the listener and reporting
    // the existing ones. The mutex is not recursive: a listener must not call SetPathListener,
    // RemovePath or ArrivePath.
    std::lock_guard<std::mutex> presence(m.presenceMutex);
    m.listener = std::move(listener);
    if (includeExisting && m.listener) {
        for (const PathDeviceInfo& info : PathDevices()) {
            m.listener(PathEvent::Arrival, info);
        }
    }
}

bool ScsiPort::RemovePath(simstor::PathId id) {
    Impl& m = *impl_;
    if (id >= m.paths.size() || !m.ours[id]) {
        return false;
    }
    PathState& p = *m.paths[id];
    std::lock_guard<std::mutex> presence(m.presenceMutex);
    std::vector<Request*> gone;
    KIRQL irql;
    KeAcquireSpinLock(&m.lock, &irql);
    // Relaxed is enough here, as the pointer is changed under the lock that is now held.
    PDEVICE_OBJECT device = p.device.load(std::memory_order_relaxed);
    if (device != nullptr) {
        // The pointer is cleared and the waiting requests are taken in one hold of the lock, so
        // the next holder sees both changes or neither.
        p.SetDeviceLocked(nullptr);
        p.claimed = false;
        m.TakeWaitingLocked(&p, gone);
    }
    KeReleaseSpinLock(&m.lock, irql);
    if (device == nullptr) {
        return false;
    }
    // Done after the lock is released, since completing a request can run its sender's code, which
    // may call into the port and would deadlock on the spin lock.
    for (Request* r : gone) {
        m.CompleteGone(r);
    }
    if (m.listener) {
        m.listener(PathEvent::Removal, m.InfoOf(p, device));
    }
    IoDeleteDevice(device);
    return true;
}

bool ScsiPort::ArrivePath(simstor::PathId id) {
    Impl& m = *impl_;
    if (!m.running || id >= m.paths.size() || !m.ours[id]) {
        return false;
    }
    PathState& p = *m.paths[id];
    std::lock_guard<std::mutex> presence(m.presenceMutex);
    // Tested under presenceMutex, so two simultaneous arrivals cannot both create a device for the
    // path.
    if (PathDevice(id) != nullptr) {
        return false;
    }
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(m.CreatePathDevice(p, &device))) {
        // False here means a failed creation, not a path that was present; Start depends on this
        // to notice the failure.
        return false;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m.lock, &irql);
    p.SetDeviceLocked(device);
    // A queue frozen before the removal must not stay frozen for the new device, so it opens in
    // the same hold of the lock that publishes the device.
    p.SetQueueLocked(PathState::Queue::Open);
    KeReleaseSpinLock(&m.lock, irql);
    if (m.listener) {
        m.listener(PathEvent::Arrival, m.InfoOf(p, device));
    }
    return true;
}

namespace {

// Applies a presence change to each path; returns how many changed.
size_t EachPath(ScsiPort& port, const std::vector<simstor::PathId>& paths,
                bool (ScsiPort::*change)(simstor::PathId)) {
    size_t n = 0;
    for (simstor::PathId id : paths) {
        // Counts real changes only: for a LUN with four paths, one of them already absent,
        // RemoveLun returns 3.
        n += (port.*change)(id) ? 1 : 0;
    }
    return n;
}

} // namespace

// Paths go one after another, each with its own Removal event, so a listener called for the first
// still finds the later ones present.
size_t ScsiPort::RemoveLun(uint32_t lun) {
    return EachPath(*this, impl_->storage.PathsOfLun(lun), &ScsiPort::RemovePath);
}

size_t ScsiPort::ArriveLun(uint32_t lun) {
    return EachPath(*this, impl_->storage.PathsOfLun(lun), &ScsiPort::ArrivePath);
}

// Takes away the HBA's path devices only; its port device stays until Stop.
size_t ScsiPort::RemoveHba(uint32_t hba) {
    return EachPath(*this, impl_->storage.PathsOfHba(hba), &ScsiPort::RemovePath);
}

size_t ScsiPort::ArriveHba(uint32_t hba) {
    return EachPath(*this, impl_->storage.PathsOfHba(hba), &ScsiPort::ArrivePath);
}

void ScsiPort::SetCompletionMode(CompletionMode mode) {
    impl_->completion = mode;
}

size_t ScsiPort::ReleaseHeldRequests(std::optional<simstor::PathId> path) {
    return impl_->ReleaseHeld(path);
}

size_t ScsiPort::HeldRequests() const {
    KIRQL irql;
    KeAcquireSpinLock(&impl_->lock, &irql);
    const size_t n = impl_->faultHeld.size();
    KeReleaseSpinLock(&impl_->lock, irql);
    return n;
}

bool ScsiPort::QueueFrozen(simstor::PathId path) const {
    KIRQL irql;
    KeAcquireSpinLock(&impl_->lock, &irql);
    const bool frozen = impl_->paths.at(path)->queue == PathState::Queue::Frozen;
    KeReleaseSpinLock(&impl_->lock, irql);
    return frozen;
}

size_t ScsiPort::WaitingOnFrozenQueue(simstor::PathId path) const {
    KIRQL irql;
    KeAcquireSpinLock(&impl_->lock, &irql);
    // The path's own list; requests held by fault rules are in a separate, port-wide one that
    // HeldRequests counts.
    const size_t n = impl_->paths.at(path)->waiting.size();
    KeReleaseSpinLock(&impl_->lock, irql);
    return n;
}

size_t ScsiPort::ForgottenReleases() const {
    KIRQL irql;
    KeAcquireSpinLock(&impl_->lock, &irql);
    const size_t n = impl_->forgottenReleases;
    KeReleaseSpinLock(&impl_->lock, irql);
    return n;
}

size_t ScsiPort::Outstanding() const {
    // An atomic read without the port lock, so under load it need not agree with counts taken a
    // moment earlier or later.
    return impl_->outstanding.load();
}

} // namespace simport

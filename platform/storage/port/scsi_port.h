// The port driver of the simulated storage: what a Windows SCSI port driver and its miniport play for the
// machine's HBAs, written against the kernel stand-in's I/O manager.
//
// One port device per HBA of the host ("\Device\ScsiPortN", linked as "\??\ScsiN:", N the HBA's port
// number) and one path device per nexus (the LUN's device object as that HBA presents it at port, bus,
// target id, LUN). Path devices take IRP_MJ_SCSI with an SRB and the storage IOCTLs of a LUN; port devices
// take the adapter's (bus reset, break reservation, inquiry data census, addressed pass-through). Every
// CDB goes to the target engine (simstor::Storage); the port applies what its fault rules ask of the port:
// transport faults, SRB/NT overrides, hold, delay and synchronous or asynchronous completion.
//
// Queues: an SRB that ends in error without SRB_FLAGS_NO_QUEUE_FREEZE freezes its nexus's queue (0x40 in
// SrbStatus); later SRBs on that nexus wait until SRB_FUNCTION_RELEASE_QUEUE (or FLUSH_QUEUE, which
// completes them REQUEST_FLUSHED). SRB_FLAGS_BYPASS_FROZEN_QUEUE goes around a frozen queue, and so do the
// port's own commands (pass-through, reservation and property IOCTLs), which never freeze one.
//
// Completion: synchronous completes inside IoCallDriver; asynchronous marks the IRP pending and completes
// it from the port's DPC at DISPATCH_LEVEL. Delays run on the kernel clock (virtual in tests). Requests
// that waited (frozen queue, hold, delay) complete from the DPC or the releasing call.
//
// Fault rules see an IOCTL the port turns into one CDB (pass-through, reserve, release, persistent reserve
// in and out) as that CDB with the IOCTL's code; the others (SCSI address, property query, bus reset,
// break reservation, inquiry census) once by their code, without a CDB, and the INQUIRYs a property query
// or the census then sends as plain CDBs. A rule that fails an IOCTL without a CDB keeps its action
// (reset, ...) from happening.
//
// The port's bookkeeping is ordinary memory, as a port preallocates its request extensions: an injected
// pool failure never reaches it. Public calls are made at PASSIVE_LEVEL.
#pragma once

#include <ntddk.h>
#include <ntddscsi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scsi_target.h"

namespace simport {

enum class CompletionMode { Synchronous, Asynchronous };

struct PortOptions {
    // The host whose HBAs this port presents; the machine is host 0. Device names carry the port number
    // only, so one kernel holds the port of one host.
    uint32_t host = 0;
    // How requests complete when no fault rule says otherwise.
    CompletionMode completion = CompletionMode::Synchronous;
    // Test mode: an SRB held on a frozen queue for this many virtual milliseconds completes with
    // SRB_STATUS_REQUEST_FLUSHED and STATUS_CANCELLED, is counted in ForgottenReleases() and printed, so a
    // missing SRB_FUNCTION_RELEASE_QUEUE fails a test instead of hanging it. Empty: held until released.
    std::optional<LONGLONG> frozenQueueTimeoutMs;
    // Service name of the port driver object.
    std::u16string serviceName = u"SimScsiPort";
};

// A path device as the multipath framework sees it.
struct PathDeviceInfo {
    simstor::PathId path = 0;
    PDEVICE_OBJECT device = nullptr;     // the LUN's device on this nexus
    PDEVICE_OBJECT portDevice = nullptr; // its HBA's port device
    SCSI_ADDRESS address{};
};

enum class PathEvent { Arrival, Removal };
// Called at PASSIVE_LEVEL in the thread that changed the presence, with no port lock held. On Removal the
// device has stopped answering (device gone); when the listener returns it must have detached whatever
// it attached to the device, which is then deleted (its name at once, the object with its last reference).
using PathListener = std::function<void(PathEvent event, const PathDeviceInfo& info)>;

// A clock for the Storage's rule windows: the kernel's interrupt time in milliseconds, virtual in tests.
std::function<int64_t()> KernelClockMs();

class ScsiPort {
public:
    explicit ScsiPort(simstor::Storage& storage, PortOptions options = {});
    ~ScsiPort(); // stops the port when it runs
    ScsiPort(const ScsiPort&) = delete;
    ScsiPort& operator=(const ScsiPort&) = delete;

    // Loads the port driver and creates the port devices and a present path device for every nexus of
    // the host's HBAs. Needs the kernel stand-in started.
    NTSTATUS Start();
    // Removes every path device (the listener hears each), completes what is still outstanding as device
    // gone, deletes the port devices and unloads the driver. Every reference to the devices must be gone.
    void Stop();
    bool Running() const;

    simstor::Storage& storage();
    PDRIVER_OBJECT DriverObject() const;
    PDEVICE_OBJECT PortDevice(uint32_t hba) const;         // nullptr for another host's HBA
    PDEVICE_OBJECT PathDevice(simstor::PathId path) const; // nullptr while the path is absent
    std::optional<PathDeviceInfo> PathDeviceOf(PDEVICE_OBJECT device) const;
    // The present path devices, in path order (HBA, target id, LUN).
    std::vector<PathDeviceInfo> PathDevices() const;

    // --- Presence --------------------------------------------------------------------------------------
    // includeExisting: Arrival is called at once for every present path device.
    void SetPathListener(PathListener listener, bool includeExisting);
    // A path device goes away: held requests complete as device gone, the listener hears Removal, the
    // device is deleted. False when it was already absent.
    bool RemovePath(simstor::PathId path);
    // A path device (a new device object) comes back. False when it was present.
    bool ArrivePath(simstor::PathId path);
    // Every path of a LUN, or of an HBA; returns how many changed.
    size_t RemoveLun(uint32_t lun);
    size_t ArriveLun(uint32_t lun);
    size_t RemoveHba(uint32_t hba);
    size_t ArriveHba(uint32_t hba);

    // --- Requests --------------------------------------------------------------------------------------
    void SetCompletionMode(CompletionMode mode);
    // Completes the requests a fault rule holds (of one path, or all); returns how many.
    size_t ReleaseHeldRequests(std::optional<simstor::PathId> path = std::nullopt);
    size_t HeldRequests() const; // held by fault rules
    bool QueueFrozen(simstor::PathId path) const;
    size_t WaitingOnFrozenQueue(simstor::PathId path) const;
    // Requests the frozen-queue test mode completed because nobody released the queue.
    size_t ForgottenReleases() const;
    // Requests waiting in the port (on a frozen queue, a fault hold, a delay or the completion DPC).
    size_t Outstanding() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace simport

// Control of the MPIO stand-in, for the machine (simhost) and for tests.
// The module itself includes dsm.h only.
//
// The stand-in owns "\Device\MPIOControl" (registration), loads one module,
// offers it the path devices of the storage port, builds a pseudo-disk per
// LUN the module claims with a disk-class device above it, carries requests
// of the pseudo-disks down the paths the module chooses, verifies failed paths
// on the clock, and removes devices and paths when the port removes them.
// One instance per machine: the module's calls into MPIO (dsm.h) reach the
// started instance.
#pragma once

#include <dsm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scsi_port.h"

namespace simmpio {

enum class VerifyOrder {
    VerifyThenActive, // DsmPathVerify, then DsmIsPathActive (MPIO's usual order)
    ActiveThenVerify, // the other way round, to prove the module does not care
};

struct Options {
    // What DsmGetVersion answers, or the failure it returns instead.
    DSM_MPIO_VERSION version = {2, 0, 0, 0};
    NTSTATUS versionFailure = STATUS_SUCCESS;
    // At arrival MPIO hands the module the storage device descriptor and the
    // device-id descriptor it queried; false hands NULL instead, so the
    // module queries them itself.
    bool passDeviceDescriptor = true;
    bool passDeviceIdDescriptor = true;
    VerifyOrder verifyOrder = VerifyOrder::VerifyThenActive;
    // Period of the recovery poller, which verifies failed paths again; 0
    // stops it (tests then call PollFailedPaths themselves).
    LONGLONG recoveryPeriodMs = 10000;
    // Retries of one request before MPIO fails it with the last status,
    // whatever the module says.
    ULONG maxRetries = 16;
    // When not a success value, DsmNotification answers it and changes
    // nothing, so the module's road for a refused throttle or resume runs.
    NTSTATUS notificationFailure = STATUS_SUCCESS;
};

// One claimed path device (one DSM identifier).
struct PathView {
    simstor::PathId portPath = 0;
    PVOID dsmId = nullptr;
    PVOID pathId = nullptr;              // the module's path identifier
    PDEVICE_OBJECT lunDevice = nullptr;  // the port's device of the nexus
    PDEVICE_OBJECT pathDevice = nullptr; // MPIO's device stacked on it (the module's target object)
    bool failed = false;                 // verification failed; the poller retries it
    bool removing = false;               // DsmRemovePending was called
    uint64_t requests = 0;               // IRPs that went down the path device
    uint64_t scsiRequests = 0;           // of which IRP_MJ_SCSI
    uint64_t outstanding = 0;            // MPIO's own requests in flight on the path
    ULONG controllerState = 0;           // of the controller record, 0 when none
};

// One pseudo-disk and its disk-class device.
struct DiskView {
    ULONG diskNumber = 0;     // PhysicalDriveN
    std::string serialNumber; // from the module's serial-number copy
    PDEVICE_OBJECT pseudoDisk = nullptr;
    PDEVICE_OBJECT diskDevice = nullptr; // the disk class's, on top of the pseudo-disk
    std::u16string interfaceLink;        // GUID_DEVINTERFACE_DISK
    bool throttled = false;
    size_t heldRequests = 0;     // waiting for a resume
    size_t retryingRequests = 0; // waiting for their retry interval
    ULONG throttles = 0;         // DsmNotification throttle calls
    ULONG resumes = 0;           // DsmNotification resume calls
    std::vector<PathView> paths;
};

// The registration MPIO received.
struct Registration {
    std::vector<uint8_t> block; // the 296 bytes as received
    DSM_INIT_DATA init{};       // the same, as a record (pointers of the module)
    std::u16string displayName;
    std::u16string wmiRegistryPath;
    std::u16string mofResourceName;
    std::vector<WMIGUIDREGINFO> guids;
    PVOID mpioContext = nullptr; // what MPIO wrote back
};

class Mpio {
public:
    explicit Mpio(simport::ScsiPort& port, Options options = {});
    ~Mpio(); // Stop()
    Mpio(const Mpio&) = delete;
    Mpio& operator=(const Mpio&) = delete;

    // Loads MPIO's own driver (the control device and its link) and the disk
    // class's, and starts MPIO's two system threads.  The kernel stand-in must run.
    NTSTATUS Start();
    // Unloads the module when one is loaded, then MPIO itself.
    void Stop();
    bool Running() const;

    // Loads a module: its DriverEntry runs at PASSIVE_LEVEL with the service's
    // registry path.  A registration made by a DriverEntry that then fails is
    // undone.  On success the path devices are offered to it, one at a time
    // on MPIO's thread.
    NTSTATUS LoadDsm(const std::u16string& serviceName, PDRIVER_INITIALIZE entry);
    // Removes every device, stops the poller, calls DsmUnload and destroys the
    // driver object.  Returns what the module left behind compared with before
    // it was loaded (pool, system threads, I/O manager objects and names), ""
    // when nothing.
    std::string UnloadDsm();
    bool DsmLoaded() const;
    // Registrations undone because DriverEntry failed after registering.
    ULONG RegistrationsUndone() const;

    // Returns when every offered device has been handled and the machine has
    // settled (PnP notifications delivered).
    void WaitIdle();

    std::optional<Registration> RegistrationReceived() const;
    std::vector<DiskView> Disks() const; // by disk number
    std::vector<simstor::PathId> Unclaimed() const;
    // One round of the recovery poller, now, on MPIO's thread; waits for it.
    void PollFailedPaths();

    Options& options(); // change between operations only

    // The next `count` DsmGetScsiAddress calls fail with `status`.
    void FailScsiAddress(NTSTATUS status, ULONG count = 1);

    struct Impl;

private:
    Impl* impl_;
};

} // namespace simmpio

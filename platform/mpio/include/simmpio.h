// Control of the MPIO stand-in, for the machine (simhost) and for tests.
// The module itself includes dsm.h only.
//
// The stand-in owns "\Device\MPIOControl" (registration), loads one module,
// offers it the path devices of the storage port, builds a pseudo-disk per
// LUN the module claims with a disk-class device above it (disk number,
// block reads and writes, size and geometry), carries requests
// of the pseudo-disks down the paths the module chooses, verifies failed paths
// on the clock, and removes devices and paths when the port removes them.
// One instance per machine: the module's calls into MPIO (dsm.h) reach the
// started instance.
#pragma once

#include <dsm.h>

#include <cstdint>
#include <functional>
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
    // Period of the recovery poller, which verifies failed paths again (and
    // those of a group the module invalidated); 0 stops it (tests then call
    // PollFailedPaths themselves).
    LONGLONG recoveryPeriodMs = 10000;
    // Period of the verification of every path (VerifyAllNow); 0, the
    // default, leaves it to the tests (the machine runs it: MachineOptions).
    LONGLONG verifyAllPeriodMs = 0;
    // Retries of one request before MPIO ends it with the status the module
    // left, whatever the module says.  High enough for every retry sequence
    // a module has a reason for (a few same-path retries per path, failback
    // to dead paths, conflict then unit attention then failure), low enough
    // that a target answering one unit attention for ever cannot hang a
    // request.
    ULONG maxRetries = 64;
    // A retry asks the module for its path with DsmLBGetPath (the request
    // keeps its completion context) instead of categorizing it again; when
    // the module names none, the request ends with the status it gave.
    bool retryThroughLBGetPath = false;
    // The largest transfer of one SRB the disk class sends; a longer block
    // request is split.  1 MiB, as a port commonly allows.
    ULONG maxTransferBytes = 1u << 20;
    // Requests whose journal is kept after they end (the oldest go first);
    // 0 keeps no journal at all (a benchmark's road).
    size_t journalRequests = 4096;
    // When not a success value, DsmNotification answers it and changes
    // nothing, so the module's road for a refused throttle or resume runs.
    NTSTATUS notificationFailure = STATUS_SUCCESS;
    // How long a request waits for a path when there is none: the module
    // found none for it (DSM_ERROR from DsmCategorizeRequest with
    // STATUS_NO_SUCH_DEVICE, or with any status while every path of its disk
    // is held as failed, or DSM_FATAL_ERROR_NO_PATH from DsmInterpretError).
    // MPIO holds it, as it holds a disk's requests once it has lost all its
    // paths, and offers it to the module again every noPathRetryMs until a
    // path is back (the recovery poller or the verification of every path
    // brings it) or pdoRemovePeriodMs have passed since it first found none;
    // then it ends with the module's status.  0 ends it at once.
    LONGLONG pdoRemovePeriodMs = 0;
    LONGLONG noPathRetryMs = 1000;
    // Tests: runs on a request's thread each time the module has named a
    // path for it (DsmCategorizeRequest or DsmLBGetPath answered), before
    // MPIO acts on the answer, with no lock held and at the IRQL the request
    // came with: what it does happens between the module's choice and the
    // request going down the path.
    std::function<void()> afterPathChoice;
};

// MPIO as the machine (simhost) runs it: the defaults, every path verified
// on the recovery period, and requests held for 20 seconds while their disk
// has no path.  The module takes paths out of service on
// roads MPIO never hears of (its error count on a path whose requests it
// retries on the same path, a failover, a command of its own), and only a
// verification brings such a path back: without it, a path whose fault was
// undone stays out of service for good.
Options MachineOptions();

// The request journal: what happened to one request of a pseudo-disk, step
// by step, for the tests.
enum class JournalKind {
    Held,           // throttled: held until a resume (a new request or a retry)
    Released,       // sent on by MPIO's thread after a resume
    Categorized,    // value: DsmCategorizeRequest's answer; pathId: the path it set
    LoadBalanced,   // a retry's path from DsmLBGetPath: pathId (NULL: none), status
    SetCompletion,  // dsmId
    Sent,           // down dsmId / pathId (one attempt)
    Interpreted,    // value: DsmInterpretError's return; status, retry, interval as it left them
    Invalidated,    // pathId: the failed group; status: DsmInvalidatePath's; newPathId
    QueueReleased,  // the path's queue was frozen: SRB_FUNCTION_RELEASE_QUEUE down dsmId
    RetryScheduled, // interval (seconds)
    RetryCapped,    // the module asked for a retry past Options::maxRetries
    WaitingForPath, // the module found no path: offered again after Options::noPathRetryMs
    PathLeft,       // pathId: the path the module named began to leave before the request went down it;
                    // the request is offered to the module again at once, with the paths left
    Handled,        // DsmSrbDeviceControl / DsmBroadcastSrb: status; dsmId: the IRP's Others.Argument3
                    // as the module left it (the path that carried the request)
    Throttled,      // a throttle notification for the disk while the request was live
    Resumed,        // a resume notification, likewise
    Completed,      // status: what the request ended with
};

struct JournalEvent {
    JournalKind kind = JournalKind::Held;
    ULONG value = 0;
    PVOID dsmId = nullptr;
    PVOID pathId = nullptr;
    NTSTATUS status = 0;
    bool retry = false;
    ULONG interval = 0;
    PVOID newPathId = nullptr;
    // Which came first: grows along a request's events and along those of its
    // disk; across disks the Completed events compare, as the requests ended.
    uint64_t sequence = 0;
};

struct RequestJournal {
    uint64_t serial = 0; // in arrival order on its disk, from 1
    ULONG diskNumber = 0;
    UCHAR majorFunction = 0;
    UCHAR opcode = 0;  // the CDB's first byte, 0 without an SRB
    ULONG ioctl = 0;   // IRP_MJ_DEVICE_CONTROL's code
    ULONG retries = 0; // retries made
    bool ended = false;
    NTSTATUS status = 0; // when ended
    std::vector<JournalEvent> events;
    // Helpers for tests: the events of one kind; the paths of the attempts in order.
    std::vector<JournalEvent> Of(JournalKind kind) const;
    std::vector<PVOID> AttemptPaths() const;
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

// For small modules of tests and benchmarks: the registration a module's
// DriverEntry makes ("\DosDevices\MPIOControl", IOCTL_MPDSM_REGISTER with
// the block).  On success *mpioContext is the context MPIO wrote back.
// PASSIVE_LEVEL, inside the module's DriverEntry.
NTSTATUS RegisterModule(DSM_INIT_DATA* init, PVOID* mpioContext);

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
    // A failed path that verifies is asked DsmIsPathActive; active, it is
    // failed no more.
    void PollFailedPaths();
    // Verifies every path now (DsmPathVerify, then, for a path held as
    // failed, DsmIsPathActive after a success), on MPIO's thread; waits for
    // it.  A path that fails either is held as failed for the poller.
    void VerifyAllNow();

    // The journal of the requests that ended (oldest first, at most
    // Options::journalRequests) and then of those still live (by disk
    // number, then in arrival order).
    std::vector<RequestJournal> Journal() const;
    void ClearJournal();

    Options& options(); // change between operations only

    // The next `count` DsmGetScsiAddress calls fail with `status`.
    void FailScsiAddress(NTSTATUS status, ULONG count = 1);

    struct Impl;

private:
    Impl* impl_;
};

} // namespace simmpio

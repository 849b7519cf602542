// Inside of the port driver: its devices, the state of each nexus's queue, and the requests that wait.
// Included only by the port's own sources.
#pragma once

#include "scsi_port.h"

#include <ntddstor.h>
#include <srb.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <span>

namespace simport {

struct Request;

// One nexus. `device` is the current incarnation of its path device (nullptr while absent); a deleted
// incarnation that is still referenced finds itself no longer current and answers device gone.
//
// On cache lines of its own: the road of one path reads its `road` and writes nothing here, and shares no
// line with another path's bookkeeping.
struct alignas(64) PathState {
    simstor::PathId id = 0;
    uint32_t hba = 0;
    SCSI_ADDRESS address{};
    uint32_t blockSize = 512;

    // Changed only under the port lock, and only through SetDeviceLocked and SetQueueLocked, which keep
    // `road` in step. `device` is also read without the lock (a presence check is one value).
    std::atomic<PDEVICE_OBJECT> device{nullptr};
    bool claimed = false; // guarded by the port lock
    // The queue: Open runs SRBs as they come; Frozen holds them after an error; Draining runs the held
    // ones in order after a release, still holding newcomers behind them.
    enum class Queue { Open, Frozen, Draining } queue = Queue::Open;
    std::deque<Request*> waiting; // behind a frozen or draining queue, in arrival order; port lock
    // The device while it is present and its queue is open, else nullptr: an SRB sent to this device that
    // finds it here runs at once without the port lock, as it would have after looking at both under the
    // lock (one value, written under the lock whenever either changes).
    std::atomic<PDEVICE_OBJECT> road{nullptr};

    void SetDeviceLocked(PDEVICE_OBJECT d) {
        device.store(d, std::memory_order_release);
        UpdateRoadLocked();
    }
    void SetQueueLocked(Queue q) {
        queue = q;
        UpdateRoadLocked();
    }
    void UpdateRoadLocked() {
        PDEVICE_OBJECT d = device.load(std::memory_order_relaxed);
        road.store(queue == Queue::Open ? d : nullptr, std::memory_order_release);
    }
};

struct HbaState {
    uint32_t hba = 0;
    uint8_t portNumber = 0;
    uint8_t bus = 0;
    PDEVICE_OBJECT device = nullptr;
    std::u16string deviceName;
    std::u16string linkName;
};

// What a device extension holds: which device of which port this is.
struct DeviceExtension {
    ULONG kind;
    ScsiPort::Impl* port;
    HbaState* hba;
    PathState* path; // path devices only
};
inline constexpr ULONG kPortDeviceKind = 0x74726F50; // "Port"
inline constexpr ULONG kPathDeviceKind = 0x68746150; // "Path"

// A request the port could not complete at once. Owned by the list it is on; the port lock guards it.
struct Request {
    enum class Wait { FrozenQueue, Fault, Delay, Completion };
    enum class Timer { None, Delay, FrozenQueue };

    PIRP irp = nullptr;
    PathState* path = nullptr;
    PSCSI_REQUEST_BLOCK srb = nullptr; // SRB requests only
    NTSTATUS status = STATUS_SUCCESS;  // decided once executed
    ULONG_PTR information = 0;
    Wait wait = Wait::Completion;
    Timer timer = Timer::None;
    std::multimap<ULONGLONG, Request*>::iterator due;
};

struct ScsiPort::Impl {
    Impl(simstor::Storage& s, PortOptions o);

    simstor::Storage& storage;
    PortOptions options;
    PDRIVER_OBJECT driver = nullptr;
    bool running = false;
    std::vector<std::unique_ptr<HbaState>> hbas;   // this host's HBAs
    std::vector<std::unique_ptr<PathState>> paths; // by PathId; another host's paths stay unused
    std::vector<bool> ours;                        // by PathId: a nexus of this host

    // Presence changes are made one at a time (PASSIVE_LEVEL only), so the listener hears them in order.
    std::mutex presenceMutex;
    PathListener listener; // guarded by presenceMutex

    // The port lock: queues, waiting requests, timers, presence and counters. Never held across a call
    // into the engine, an IoCompleteRequest or the listener. Not taken on the road (an SRB on a present
    // path whose queue is open, completing synchronously): see PathState::road.
    alignas(64) mutable KSPIN_LOCK lock;
    // Read without the lock on every completion: a line of its own, away from the lock's.
    alignas(64) std::atomic<CompletionMode> completion{CompletionMode::Synchronous};
    alignas(64) std::vector<Request*> faultHeld;
    std::multimap<ULONGLONG, Request*> timers; // by due interrupt time
    std::deque<Request*> toComplete;           // for the completion DPC
    size_t forgottenReleases = 0;
    std::atomic<size_t> outstanding{0}; // live Request records: requests waiting in the port

    KDPC completionDpc;
    KTIMER timer;
    KDPC timerDpc;

    // --- Devices and presence (scsi_port.cpp)
    NTSTATUS CreatePortDevice(HbaState& h);
    NTSTATUS CreatePathDevice(PathState& p, PDEVICE_OBJECT* device);
    PathDeviceInfo InfoOf(const PathState& p, PDEVICE_OBJECT device) const;
    bool Present(const PathState& p, PDEVICE_OBJECT device) const;
    HbaState* HbaOf(uint32_t hba) const;

    // --- Requests (port_requests.cpp)
    Request* NewRequest(PIRP irp, PathState* p, PSCSI_REQUEST_BLOCK srb);
    void FreeRequest(Request* r);
    void Complete(Request* r); // completes with the request's decided status and frees the record
    NTSTATUS DispatchScsi(DeviceExtension& ext, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS SubmitSrb(PathState& p, PDEVICE_OBJECT device, PIRP irp, PSCSI_REQUEST_BLOCK srb);
    // Runs an SRB on the engine and writes its completion into the SRB; returns the NT status and the
    // port directives that fired.
    NTSTATUS ExecuteSrb(PathState& p, PSCSI_REQUEST_BLOCK srb, simstor::PortDirectives* directives);
    // Completes a request the way its directives say. `inDispatch`: called by the dispatch routine, which
    // returns what this returns; otherwise the IRP is already pending.
    NTSTATUS Finish(PIRP irp, PathState* p, PSCSI_REQUEST_BLOCK srb, NTSTATUS status, ULONG_PTR information,
                    const simstor::PortDirectives& directives, bool inDispatch);
    NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information);
    void ReleaseQueue(PathState& p, bool flush);
    void Drain(PathState& p);
    // Takes every request of a path off the lists it waits on, as device gone (under the lock).
    void TakeWaitingLocked(PathState* p, std::vector<Request*>& gone);
    void CompleteGone(Request* r);
    void Schedule(Request* r, Request::Timer kind, ULONGLONG due); // under the lock
    void Unschedule(Request* r);                                   // under the lock
    void ArmTimerLocked();
    void QueueCompletionLocked(Request* r);
    void OnCompletionDpc();
    void OnTimerDpc();
    size_t ReleaseHeld(std::optional<simstor::PathId> path);

    // --- IOCTLs (port_ioctl.cpp)
    NTSTATUS DispatchDeviceControl(DeviceExtension& ext, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS PassThrough(HbaState& h, PathState* p, PIRP irp);
    NTSTATUS PassThroughDirect(HbaState& h, PathState* p, PIRP irp);
    NTSTATUS PassThroughEx(HbaState& h, PathState* p, PIRP irp, bool direct);
    // The nexus of a pass-through: the path device it came to, or the one the request names when it came
    // to the adapter; nullptr when there is none.
    PathState* PassThroughPath(HbaState& h, PathState* p, UCHAR pathId, UCHAR targetId, UCHAR lun);
    NTSTATUS GetAddress(PathState& p, PIRP irp);
    // `p` is nullptr for the adapter's own device, which answers the adapter property only.
    NTSTATUS QueryProperty(HbaState& h, PathState* p, PIRP irp);
    // `p` as for QueryProperty; the adapter's limits either way.
    NTSTATUS GetCapabilities(HbaState& h, PathState* p, PIRP irp);
    NTSTATUS ReserveRelease(PathState& p, PIRP irp, bool reserve);
    NTSTATUS PersistentReserveIn(PathState& p, PIRP irp);
    NTSTATUS PersistentReserveOut(PathState& p, PIRP irp);
    NTSTATUS ResetBus(HbaState& h, PathState* p, PIRP irp);
    NTSTATUS BreakReservation(HbaState& h, PIRP irp);
    NTSTATUS GetInquiryData(HbaState& h, PIRP irp);
    // Runs a CDB the port makes itself (never freezing, around a frozen queue) and finishes the IOCTL
    // with the mapped status.
    NTSTATUS RunPortCommand(PathState& p, PIRP irp, std::span<const uint8_t> cdb,
                            std::span<const uint8_t> out, std::span<uint8_t> in, bool informationIsData);
    // The fault rules for an IOCTL that carries no CDB; true when one failed it (`*status` says how).
    bool IoctlFault(ULONG code, uint32_t hba, std::optional<simstor::PathId> path,
                    simstor::PortDirectives* directives, NTSTATUS* status);
};

inline DeviceExtension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<DeviceExtension*>(device->DeviceExtension);
}

} // namespace simport

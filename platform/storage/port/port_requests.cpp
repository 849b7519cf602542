// SRBs on a path device: execution through the target engine, queue freeze and release, and the ways a
// request completes (at once, from the completion DPC, after a delay, when a hold is released). Dispatch
// runs at IRQL <= DISPATCH_LEVEL; the DPCs at DISPATCH_LEVEL.
//
// A command's IRP reports the bytes moved as its information, the SRB's DataTransferLength once the command
// is done (an underrun's shorter length), whichever road its completion takes; an SRB refused, flushed or
// ended as device gone moved nothing, and the SRB functions that are not commands move nothing.
#include "port_internal.h"
#include "port_status.h"

#include <algorithm>

namespace simport {

namespace {

// Leaves only the SRB status and the fields it makes meaningful.
void SetSrbStatus(PSCSI_REQUEST_BLOCK srb, UCHAR srbStatus) {
    srb->SrbStatus = srbStatus;
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->SenseInfoBufferLength = 0;
    srb->DataTransferLength = 0;
}

LARGE_INTEGER RelativeDue(ULONGLONG due, ULONGLONG now) {
    LARGE_INTEGER t;
    t.QuadPart = due > now ? -static_cast<LONGLONG>(due - now) : -1;
    return t;
}

constexpr ULONGLONG kHundredNsPerMs = 10000;

// Each thread keeps a few request records that ended on it for its next requests, so a command completed
// where it was sent (the synchronous road) allocates no record.
class RequestCache {
public:
    RequestCache() = default;
    RequestCache(const RequestCache&) = delete;
    RequestCache& operator=(const RequestCache&) = delete;
    ~RequestCache() {
        for (size_t i = 0; i < count_; ++i) {
            delete kept_[i];
        }
    }
    Request* Take() {
        if (count_ == 0) {
            return new Request;
        }
        Request* r = kept_[--count_];
        *r = Request{};
        return r;
    }
    void Give(Request* r) {
        if (count_ == kKept) {
            delete r;
            return;
        }
        kept_[count_++] = r;
    }

private:
    static constexpr size_t kKept = 8;
    Request* kept_[kKept] = {};
    size_t count_ = 0;
};

thread_local RequestCache t_requests;

} // namespace

Request* ScsiPort::Impl::NewRequest(PIRP irp, PathState* p, PSCSI_REQUEST_BLOCK srb) {
    Request* r = t_requests.Take();
    r->irp = irp;
    r->path = p;
    r->srb = srb;
    ++outstanding;
    return r;
}

void ScsiPort::Impl::FreeRequest(Request* r) {
    t_requests.Give(r);
    --outstanding;
}

// The record goes first, so that whoever the completion wakes finds the port with nothing outstanding.
void ScsiPort::Impl::Complete(Request* r) {
    const PIRP irp = r->irp;
    const NTSTATUS status = r->status;
    const ULONG_PTR information = r->information;
    FreeRequest(r);
    CompleteNow(irp, status, information);
}

NTSTATUS ScsiPort::Impl::CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ScsiPort::Impl::DispatchScsi(DeviceExtension& ext, PDEVICE_OBJECT device, PIRP irp) {
    if (ext.kind != kPathDeviceKind) {
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0); // SRBs go to a LUN's device
    }
    PathState& p = *ext.path;
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (srb == nullptr) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        return SubmitSrb(p, device, irp, srb);
    }
    if (!Present(p, device)) {
        SetSrbStatus(srb, SRB_STATUS_NO_DEVICE);
        return CompleteNow(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    }
    switch (srb->Function) {
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_FLUSH_QUEUE:
        ReleaseQueue(p, srb->Function == SRB_FUNCTION_FLUSH_QUEUE);
        break;
    case SRB_FUNCTION_RESET_BUS:
        storage.ResetBus(p.hba, p.address.PathId);
        break;
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        storage.ResetLogicalUnit(storage.path(p.id).lun);
        break;
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_SHUTDOWN:
        break; // the port caches nothing
    case SRB_FUNCTION_CLAIM_DEVICE:
    case SRB_FUNCTION_RELEASE_DEVICE: {
        const bool claim = srb->Function == SRB_FUNCTION_CLAIM_DEVICE;
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        const bool busy = claim && p.claimed;
        if (!busy) {
            p.claimed = claim;
        }
        KeReleaseSpinLock(&lock, irql);
        if (busy) {
            SetSrbStatus(srb, SRB_STATUS_BUSY);
            return CompleteNow(irp, STATUS_DEVICE_BUSY, 0);
        }
        if (claim) {
            srb->DataBuffer = device;
        }
        break;
    }
    default:
        SetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    SetSrbStatus(srb, SRB_STATUS_SUCCESS);
    return CompleteNow(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ScsiPort::Impl::SubmitSrb(PathState& p, PDEVICE_OBJECT device, PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    KIRQL irql;
    if (srb->CdbLength == 0 || srb->CdbLength > sizeof(srb->Cdb) ||
        (srb->DataTransferLength != 0 && srb->DataBuffer == nullptr) ||
        (srb->SenseInfoBufferLength != 0 && srb->SenseInfoBuffer == nullptr)) {
        simstor::CommandResult bad;
        bad.port.transport = simstor::TransportFault::InvalidRequest();
        const SrbCompletion c = CompleteSrb(bad, {srb->SrbFlags, 0});
        SetSrbStatus(srb, c.srbStatus);
        if (c.freezesQueue()) {
            KeAcquireSpinLock(&lock, &irql);
            p.SetQueueLocked(PathState::Queue::Frozen);
            KeReleaseSpinLock(&lock, irql);
        }
        return CompleteNow(irp, c.ntStatus, 0);
    }
    // The road: this device is present and its queue open (one value that the port keeps for both under
    // its lock), so the SRB runs at once, as it would after finding both so under the lock.
    if (p.road.load(std::memory_order_acquire) == device) {
        simstor::PortDirectives directives;
        const NTSTATUS status = ExecuteSrb(p, srb, &directives);
        return Finish(irp, &p, srb, status, srb->DataTransferLength, directives, true);
    }
    // Presence and the queue are looked at under one acquisition.
    KeAcquireSpinLock(&lock, &irql);
    if (p.device == nullptr || p.device != device) {
        KeReleaseSpinLock(&lock, irql);
        SetSrbStatus(srb, SRB_STATUS_NO_DEVICE);
        return CompleteNow(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    }
    if (p.queue != PathState::Queue::Open && (srb->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE) == 0) {
        Request* r = NewRequest(irp, &p, srb);
        r->wait = Request::Wait::FrozenQueue;
        p.waiting.push_back(r);
        if (options.frozenQueueTimeoutMs) {
            Schedule(r, Request::Timer::FrozenQueue,
                     KeQueryInterruptTime() +
                         static_cast<ULONGLONG>(*options.frozenQueueTimeoutMs) * kHundredNsPerMs);
        }
        IoMarkIrpPending(irp);
        KeReleaseSpinLock(&lock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&lock, irql);
    simstor::PortDirectives directives;
    const NTSTATUS status = ExecuteSrb(p, srb, &directives);
    return Finish(irp, &p, srb, status, srb->DataTransferLength, directives, true);
}

NTSTATUS ScsiPort::Impl::ExecuteSrb(PathState& p, PSCSI_REQUEST_BLOCK srb,
                                    simstor::PortDirectives* directives) {
    auto* data = static_cast<uint8_t*>(srb->DataBuffer);
    const size_t length = data ? srb->DataTransferLength : 0;
    std::span<const uint8_t> out;
    std::span<uint8_t> in;
    if (srb->SrbFlags & SRB_FLAGS_DATA_OUT) {
        out = {data, length};
    }
    if (srb->SrbFlags & SRB_FLAGS_DATA_IN) {
        in = {data, length};
    }
    const simstor::CommandResult result = storage.Execute(p.id, {srb->Cdb, srb->CdbLength}, out, in);
    const SrbRequestShape shape{srb->SrbFlags,
                                static_cast<uint8_t>(srb->SenseInfoBuffer ? srb->SenseInfoBufferLength : 0)};
    const SrbCompletion c = CompleteSrb(result, shape);
    srb->SrbStatus = c.srbStatus;
    srb->ScsiStatus = c.scsiStatus;
    if (c.senseBytes > 0) {
        memcpy(srb->SenseInfoBuffer, result.scsi.sense.data(), c.senseBytes);
    }
    srb->SenseInfoBufferLength = c.senseBytes;
    srb->DataTransferLength = c.dataTransferLength;
    if (c.freezesQueue()) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        p.SetQueueLocked(PathState::Queue::Frozen);
        KeReleaseSpinLock(&lock, irql);
    }
    *directives = result.port;
    return c.ntStatus;
}

NTSTATUS ScsiPort::Impl::Finish(PIRP irp, PathState* p, PSCSI_REQUEST_BLOCK srb, NTSTATUS status,
                                ULONG_PTR information, const simstor::PortDirectives& d, bool inDispatch) {
    CompletionMode mode = completion.load(std::memory_order_relaxed);
    if (d.completion == simstor::Completion::Synchronous) {
        mode = CompletionMode::Synchronous;
    } else if (d.completion == simstor::Completion::Asynchronous) {
        mode = CompletionMode::Asynchronous;
    }
    if (!d.hold && d.delay <= 0 && mode == CompletionMode::Synchronous && inDispatch) {
        return CompleteNow(irp, status, information);
    }
    // Everything else completes later; the IRP is pending from here on.
    if (inDispatch) {
        IoMarkIrpPending(irp);
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    Request* r = NewRequest(irp, p, srb);
    r->status = status;
    r->information = information;
    // The path device may have left while the command ran (after the presence check): its removal took
    // what waited then and never sees this one, so a request that would wait for a hold or a delay is
    // gone now instead of held for a device that no longer exists.
    const PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    if ((d.hold || d.delay > 0) && p != nullptr && ExtensionOf(device)->kind == kPathDeviceKind &&
        p->device != device) {
        KeReleaseSpinLock(&lock, irql);
        CompleteGone(r);
        return inDispatch ? STATUS_PENDING : STATUS_DEVICE_DOES_NOT_EXIST;
    }
    if (d.hold) {
        r->wait = Request::Wait::Fault;
        faultHeld.push_back(r);
    } else if (d.delay > 0) {
        r->wait = Request::Wait::Delay;
        Schedule(r, Request::Timer::Delay,
                 KeQueryInterruptTime() + static_cast<ULONGLONG>(d.delay) * kHundredNsPerMs);
    } else {
        QueueCompletionLocked(r);
    }
    KeReleaseSpinLock(&lock, irql);
    return inDispatch ? STATUS_PENDING : status;
}

void ScsiPort::Impl::QueueCompletionLocked(Request* r) {
    r->wait = Request::Wait::Completion;
    toComplete.push_back(r);
    KeInsertQueueDpc(&completionDpc, nullptr, nullptr);
}

void ScsiPort::Impl::OnCompletionDpc() {
    std::deque<Request*> ready;
    KeAcquireSpinLockAtDpcLevel(&lock);
    ready.swap(toComplete);
    KeReleaseSpinLockFromDpcLevel(&lock);
    for (Request* r : ready) {
        Complete(r);
    }
}

// --- Frozen queues --------------------------------------------------------------------------------------

void ScsiPort::Impl::ReleaseQueue(PathState& p, bool flush) {
    std::vector<Request*> flushed;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (flush) {
        flushed.assign(p.waiting.begin(), p.waiting.end());
        p.waiting.clear();
        p.SetQueueLocked(PathState::Queue::Open);
        for (Request* r : flushed) {
            Unschedule(r);
            SetSrbStatus(r->srb, SRB_STATUS_REQUEST_FLUSHED);
            r->status = STATUS_CANCELLED;
            QueueCompletionLocked(r);
        }
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    const bool frozen = p.queue == PathState::Queue::Frozen;
    if (frozen) {
        p.SetQueueLocked(PathState::Queue::Draining);
    }
    KeReleaseSpinLock(&lock, irql);
    if (frozen) {
        Drain(p);
    }
}

// Runs the waiting SRBs in arrival order until none is left (the queue opens) or one fails and freezes it
// again. Their IRPs are pending already, so they complete from the completion DPC, not inside this call.
void ScsiPort::Impl::Drain(PathState& p) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        if (p.queue != PathState::Queue::Draining) {
            KeReleaseSpinLock(&lock, irql);
            return;
        }
        if (p.waiting.empty()) {
            p.SetQueueLocked(PathState::Queue::Open);
            KeReleaseSpinLock(&lock, irql);
            return;
        }
        Request* r = p.waiting.front();
        p.waiting.pop_front();
        Unschedule(r);
        KeReleaseSpinLock(&lock, irql);

        PIRP irp = r->irp;
        PSCSI_REQUEST_BLOCK srb = r->srb;
        FreeRequest(r);
        simstor::PortDirectives directives;
        const NTSTATUS status = ExecuteSrb(p, srb, &directives);
        Finish(irp, &p, srb, status, srb->DataTransferLength, directives, false);
    }
}

// --- Waiting requests -----------------------------------------------------------------------------------

void ScsiPort::Impl::TakeWaitingLocked(PathState* p, std::vector<Request*>& gone) {
    auto take = [&](PathState& q) {
        for (Request* r : q.waiting) {
            Unschedule(r);
            gone.push_back(r);
        }
        q.waiting.clear();
        q.SetQueueLocked(PathState::Queue::Open);
    };
    if (p != nullptr) {
        take(*p);
    } else {
        for (auto& q : paths) {
            take(*q);
        }
    }
    auto mine = [&](Request* r) { return p == nullptr || r->path == p; };
    for (auto it = faultHeld.begin(); it != faultHeld.end();) {
        if (mine(*it)) {
            gone.push_back(*it);
            it = faultHeld.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = timers.begin(); it != timers.end();) {
        Request* r = it->second;
        if (r->timer == Request::Timer::Delay && mine(r)) {
            r->timer = Request::Timer::None;
            gone.push_back(r);
            it = timers.erase(it);
        } else {
            ++it;
        }
    }
}

void ScsiPort::Impl::CompleteGone(Request* r) {
    if (r->srb != nullptr) {
        SetSrbStatus(r->srb, SRB_STATUS_NO_DEVICE);
    }
    r->status = STATUS_DEVICE_DOES_NOT_EXIST;
    r->information = 0;
    Complete(r);
}

size_t ScsiPort::Impl::ReleaseHeld(std::optional<simstor::PathId> path) {
    std::vector<Request*> released;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    for (auto it = faultHeld.begin(); it != faultHeld.end();) {
        if (!path || ((*it)->path != nullptr && (*it)->path->id == *path)) {
            released.push_back(*it);
            it = faultHeld.erase(it);
        } else {
            ++it;
        }
    }
    const bool async = completion.load() == CompletionMode::Asynchronous;
    if (async) {
        for (Request* r : released) {
            QueueCompletionLocked(r);
        }
    }
    KeReleaseSpinLock(&lock, irql);
    if (!async) {
        for (Request* r : released) {
            Complete(r);
        }
    }
    return released.size();
}

// --- Timers ---------------------------------------------------------------------------------------------
// One kernel timer serves every delayed request and every frozen-queue deadline: it is armed for the
// earliest due time, and its DPC takes what is due and arms it for the next.

void ScsiPort::Impl::Schedule(Request* r, Request::Timer kind, ULONGLONG due) {
    r->timer = kind;
    r->due = timers.emplace(due, r);
    if (r->due == timers.begin()) {
        ArmTimerLocked();
    }
}

void ScsiPort::Impl::Unschedule(Request* r) {
    if (r->timer != Request::Timer::None) {
        timers.erase(r->due);
        r->timer = Request::Timer::None;
    }
}

void ScsiPort::Impl::ArmTimerLocked() {
    if (!timers.empty()) {
        KeSetTimer(&timer, RelativeDue(timers.begin()->first, KeQueryInterruptTime()), &timerDpc);
    }
}

void ScsiPort::Impl::OnTimerDpc() {
    std::vector<Request*> due;
    std::vector<Request*> expired;
    KeAcquireSpinLockAtDpcLevel(&lock);
    const ULONGLONG now = KeQueryInterruptTime();
    while (!timers.empty() && timers.begin()->first <= now) {
        Request* r = timers.begin()->second;
        timers.erase(timers.begin());
        const Request::Timer kind = r->timer;
        r->timer = Request::Timer::None;
        if (kind == Request::Timer::Delay) {
            due.push_back(r);
            continue;
        }
        auto& waiting = r->path->waiting;
        waiting.erase(std::find(waiting.begin(), waiting.end(), r));
        SetSrbStatus(r->srb, SRB_STATUS_REQUEST_FLUSHED);
        r->status = STATUS_CANCELLED;
        ++forgottenReleases;
        expired.push_back(r);
    }
    ArmTimerLocked();
    KeReleaseSpinLockFromDpcLevel(&lock);
    for (Request* r : expired) {
        DbgPrint("SimScsiPort: SRB (opcode %02X) on port %u bus %u target %u lun %u waited %lld ms behind a "
                 "frozen queue; nobody sent SRB_FUNCTION_RELEASE_QUEUE\n",
                 r->srb->Cdb[0], r->path->address.PortNumber, r->path->address.PathId,
                 r->path->address.TargetId, r->path->address.Lun, *options.frozenQueueTimeoutMs);
        Complete(r);
    }
    for (Request* r : due) {
        Complete(r);
    }
}

} // namespace simport

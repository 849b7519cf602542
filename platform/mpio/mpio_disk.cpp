// The request road of the pseudo-disks, the per-path devices, the disk
// class above the pseudo-disks, and the routines a module calls on that
// road (DsmNotification, DsmGetContextFromSrb, DsmReleaseQueue).  Runs at up
// to DISPATCH_LEVEL unless said otherwise.
//
// A request of a pseudo-disk: categorize -> (path set) completion context ->
// down the chosen path's device -> on failure interpret the error ->
// invalidate the path's group when told -> retry after the interval, or
// finish.  MPIO's own choices on the road:
// - Every request is answered pending and finished by MPIO.
// - DsmSetCompletion is called once per request, at its first dispatch with a
//   path; retries keep that context (the module finds it through
//   DsmGetContextFromSrb) and the completion routine runs once, at the end.
// - The SRB's lengths are restored, its statuses and its sense data cleared
//   before each attempt; the IRP's status is cleared too.
// - The module is called at DISPATCH_LEVEL for DsmCategorizeRequest,
//   DsmSetCompletion and DsmInterpretError (MPIO raises the IRQL around the
//   call when it runs lower), and MPIO holds no lock of its own during any
//   call into the module.
// - Every failed attempt is interpreted, also the last one MPIO allows: the
//   module's books see every error, and its status is the request's.
// - DsmInvalidatePath is called when DsmInterpretError returns exactly
//   DSM_FATAL_ERROR (the module has not asked for anything else with a
//   detail bit set); after its success every DSM identifier on that path id
//   is held as failed, and the recovery poller verifies it (then asks
//   DsmIsPathActive) on its period or when a test polls.  Any answer with
//   DSM_FATAL_ERROR set (a detail too, or an invalidation that failed) holds
//   the DSM identifier the attempt failed on as failed in the same way.
// - A request that comes back with its path's queue frozen has the queue
//   released by MPIO at once (SRB_FUNCTION_RELEASE_QUEUE down that path); the
//   frozen bit stays in SrbStatus for whoever reads it.
// - A request is retried at most Options::maxRetries times (64 by default).
// - A request the module finds no path for (DSM_FATAL_ERROR_NO_PATH, or
//   DSM_ERROR at categorizing with STATUS_NO_SUCH_DEVICE, or with any status
//   while every path of the disk is held as failed) waits for one when
//   Options::pdoRemovePeriodMs is set: MPIO offers it to the module again
//   every Options::noPathRetryMs for that long.  The module may have taken
//   its paths out of service on its own, unknown to MPIO; the verification
//   of every path (Options::verifyAllPeriodMs) is what brings those back.
// - A throttled disk holds its new requests and its retries that come due;
//   a resume sends them on, oldest first, from MPIO's thread (never inside
//   the module's DsmNotification call), ahead of anything arriving meanwhile.
// - Each request keeps a journal (Mpio::Journal) of its steps.
// - The DSM identifiers handed to the module are those of the disk's paths
//   whose removal has not begun; a disk with none left ends its requests
//   with STATUS_NO_SUCH_DEVICE, as a disk that is gone.
// - A path the module named that has begun to leave since it was offered
//   (its removal ran between the module's answer and the send) takes no
//   request: the request is offered to the module again at once, with the
//   paths left, as a retry that comes due (not counted as one).  A path id
//   the module names that no DSM identifier of the disk has fails the
//   request with STATUS_NO_SUCH_DEVICE.
// - DSM_WILL_HANDLE (and DSM_BROADCAST) above PASSIVE_LEVEL is carried out on
//   MPIO's thread, where waiting for the module's event is allowed.
// - The path comes from DsmCategorizeRequest (DSM_PATH_SET); a retry asks
//   DsmLBGetPath instead only when Options::retryThroughLBGetPath is set and
//   the request has its completion context.  MPIO never asks for a
//   broadcast on its own.
// - Block reads and writes are the disk class's to turn into SRBs
//   (mpio_class.cpp); the pseudo-disk refuses IRP_MJ_READ and IRP_MJ_WRITE
//   sent to it directly only if the module does.
#include "mpio_internal.h"

#include <algorithm>

namespace simmpio {

namespace {

// Each thread keeps a few records of the requests that ended on it for its
// next arrivals: a request's record, its DSM_IDS buffer and its journal's
// events are not allocated anew for every request.
class RequestCache {
public:
    RequestCache() = default;
    RequestCache(const RequestCache&) = delete;
    RequestCache& operator=(const RequestCache&) = delete;
    ~RequestCache() {
        for (Request* r : free_)
            delete r;
    }
    Request* Take() {
        if (free_.empty())
            return new Request;
        Request* r = free_.back();
        free_.pop_back();
        return r;
    }
    void Give(Request* r) {
        if (free_.size() >= kKept) {
            delete r;
            return;
        }
        // A fresh record that keeps its buffers' room.
        std::vector<uint8_t> ids = std::move(r->ids);
        std::vector<JournalEvent> events = std::move(r->journal.events);
        r->~Request();
        new (r) Request;
        ids.clear();
        events.clear();
        r->ids = std::move(ids);
        r->journal.events = std::move(events);
        free_.push_back(r);
    }

private:
    static constexpr size_t kKept = 8;
    std::vector<Request*> free_;
};

thread_local RequestCache t_requests;

// The request whose call into the module runs on this thread: the module
// asks DsmGetContextFromSrb about its SRB from inside those calls (its
// categorizing, its error interpretation, its completion routine), and finds
// it here without a look at the SRB table.
thread_local Request* t_inHand = nullptr;

class InHand {
public:
    explicit InHand(Request* r) : saved_(t_inHand) { t_inHand = r; }
    ~InHand() { t_inHand = saved_; }
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;

private:
    Request* saved_;
};

VOID RetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Request*>(context);
    {
        RoadLock guard(*g_mpio, r->disk);
        if (r->state != RequestState::WaitingRetry)
            return; // cancelled by the disk's removal, which finishes it
        r->state = RequestState::New;
    }
    g_mpio->Dispatch(r);
}

NTSTATUS RequestCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* r = static_cast<Request*>(context);
    return g_mpio->Completed(r);
}

struct ReleaseRequest {
    SCSI_REQUEST_BLOCK srb;
};

NTSTATUS ReleaseQueueDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    IoFreeIrp(irp);
    delete static_cast<ReleaseRequest*>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// ---------------------------------------------------------------------------
// Devices.

// The per-path device: counts what goes down and passes everything on.
NTSTATUS Mpio::Impl::DispatchPath(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    std::atomic_ref<uint64_t>(ext->requests).fetch_add(1, std::memory_order_relaxed);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI)
        std::atomic_ref<uint64_t>(ext->scsiRequests).fetch_add(1, std::memory_order_relaxed);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS Mpio::Impl::DispatchPseudo(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsOpenOrClose(stack->MajorFunction))
        return Complete(irp, STATUS_SUCCESS, 0);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
    case IRP_MJ_POWER:
    case IRP_MJ_SYSTEM_CONTROL:
        return Complete(irp, STATUS_NOT_SUPPORTED, 0);
    default:
        break;
    }
    Request* r = t_requests.Take();
    r->irp = irp;
    if (stack->MajorFunction == IRP_MJ_SCSI && stack->Parameters.Scsi.Srb != NULL) {
        r->srb = stack->Parameters.Scsi.Srb;
        r->dataTransferLength = r->srb->DataTransferLength;
        r->senseInfoBufferLength = r->srb->SenseInfoBufferLength;
    }
    KeInitializeTimerEx(&r->timer, NotificationTimer);
    KeInitializeDpc(&r->dpc, RetryDpc, r);
    if (options.journalRequests != 0)
        r->journal.events.reserve(8); // a request that goes through at once notes four or five
    r->journal.majorFunction = stack->MajorFunction;
    r->journal.opcode = r->srb != nullptr && r->srb->CdbLength != 0 ? r->srb->Cdb[0] : 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
        stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        r->journal.ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
    bool ready;
    {
        std::shared_lock<SpreadSharedMutex> shared(mu);
        r->disk = ext->disk;
        if (r->disk == nullptr) {
            t_requests.Give(r);
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        }
        std::lock_guard<std::mutex> road(r->disk->road);
        if (r->disk->gone) {
            t_requests.Give(r);
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        }
        if (options.journalRequests != 0)
            r->journal.serial = ++r->disk->lastSerial;
        r->journal.diskNumber = r->disk->number;
        r->disk->requests.insert(r);
        if (r->srb != nullptr) {
            SrbShard& shard = ShardOf(r->srb);
            std::lock_guard<std::mutex> srbGuard(shard.mu);
            shard.Insert(r);
        }
        // Nothing to wait for: the road's first step is taken in this section.
        // Otherwise Dispatch holds it, or ends it, in one of its own.
        ready = Offered(r->disk) && !r->disk->throttled && !r->disk->releasing;
        if (ready)
            TakeIds(r);
    }
    IoMarkIrpPending(irp);
    Dispatch(r, false, ready);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// The road.

// The sequence is the disk's: one more than its last, so it grows along a
// request's events and along the disk's.  A request's end takes at least the
// time since MPIO started (in 1/64 ns), so the ends of different disks'
// requests compare as they happened, and the disk's next events follow it.
void Mpio::Impl::Note(Request* r, const JournalEvent& event) {
    if (options.journalRequests == 0)
        return;
    uint64_t& last = r->disk->lastSequence;
    uint64_t sequence = last + 1;
    if (event.kind == JournalKind::Completed) {
        auto now = std::chrono::steady_clock::now() - journalEpoch;
        sequence = std::max<uint64_t>(
            sequence,
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) * 64);
    }
    last = sequence;
    r->journal.events.push_back(event);
    r->journal.events.back().sequence = sequence;
}

namespace {

bool Staying(const PathEntry* e) {
    return !e->removing;
}

} // namespace

// Under the disk's road lock.
bool Mpio::Impl::Offered(const Disk* disk) {
    return std::any_of(disk->paths.begin(), disk->paths.end(), Staying);
}

// Under the disk's road lock: the disk's DSM identifiers for the module,
// those of the paths whose removal has not begun.
void Mpio::Impl::TakeIds(Request* r) {
    const std::vector<PathEntry*>& paths = r->disk->paths;
    size_t count = static_cast<size_t>(std::count_if(paths.begin(), paths.end(), Staying));
    r->ids.assign(offsetof(DSM_IDS, IdList) + std::max<size_t>(count, 1) * sizeof(PVOID), 0);
    auto* ids = reinterpret_cast<PDSM_IDS>(r->ids.data());
    ids->Count = static_cast<ULONG>(count);
    size_t i = 0;
    for (const PathEntry* e : paths)
        if (Staying(e))
            ids->IdList[i++] = e->dsmId;
    r->removalsAtIds = r->disk->removalsBegun;
}

// `released`: sent on by MPIO's thread after a resume, in its turn.
// `ready`: the arrival found the disk open and took its identifiers already.
void Mpio::Impl::Dispatch(Request* r, bool released, bool ready) {
    Disk* disk = r->disk;
    bool gone = false;
    if (!ready) {
        RoadLock guard(*this, disk);
        gone = disk->gone || !Offered(disk);
        if (!gone && (disk->throttled || (disk->releasing && !released))) {
            // One being sent on when a throttle came keeps its turn.
            if (released)
                disk->held.push_front(r);
            else
                disk->held.push_back(r);
            Note(r, {JournalKind::Held});
            return;
        }
        if (released)
            Note(r, {JournalKind::Released});
        if (!gone)
            TakeIds(r);
    }
    if (gone) {
        Finish(r, STATUS_NO_SUCH_DEVICE, false);
        return;
    }
    PIRP irp = r->irp;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (r->srb != nullptr) {
        r->srb->SrbStatus = SRB_STATUS_PENDING;
        r->srb->ScsiStatus = 0;
        r->srb->DataTransferLength = r->dataTransferLength;
        r->srb->SenseInfoBufferLength = r->senseInfoBufferLength;
        if (r->srb->SenseInfoBuffer != NULL && r->senseInfoBufferLength != 0)
            std::memset(r->srb->SenseInfoBuffer, 0, r->senseInfoBufferLength);
    }
    auto* ids = reinterpret_cast<PDSM_IDS>(r->ids.data());
    PVOID pathId = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    ULONG category;
    JournalEvent noted;
    const bool loadBalanced =
        r->retries != 0 && r->completionSet && options.retryThroughLBGetPath && dsm().DsmLBGetPath != NULL;
    if (loadBalanced) {
        InHand inHand(r);
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        pathId = dsm().DsmLBGetPath(dsmContext(), r->srb, ids, r->lastPathId, &status);
        KeLowerIrql(irql);
        noted = {JournalKind::LoadBalanced};
        noted.pathId = pathId;
        noted.status = status;
        category = DSM_PATH_SET;
    } else {
        InHand inHand(r);
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        category =
            dsm().DsmCategorizeRequest(dsmContext(), ids, irp, r->srb, r->lastPathId, &pathId, &status);
        KeLowerIrql(irql);
        noted = {JournalKind::Categorized, category};
        noted.pathId = category == DSM_PATH_SET ? pathId : nullptr;
        noted.status = status;
    }
    if (options.afterPathChoice && category == DSM_PATH_SET && pathId != nullptr)
        options.afterPathChoice();
    // The answer is noted, the path chosen and the request marked sent in
    // one section of the road; a completion context the module is to set
    // is noted there too, and published once the module has set it.
    const bool setCompletion = !r->completionSet && dsm().DsmSetCompletion != NULL;
    PathEntry* path = nullptr;
    bool offerAgain = false;
    {
        RoadLock guard(*this, disk);
        Note(r, noted);
        if (category == DSM_PATH_SET && !(loadBalanced && pathId == nullptr)) {
            // A path whose removal has begun takes nothing new: its device is gone or going.
            for (PathEntry* e : disk->paths)
                if (e->pathId == pathId && e->filter != nullptr && Staying(e)) {
                    path = e;
                    break;
                }
            if (path != nullptr) {
                // Counted from the choice on, so the path's removal waits for this request to come back.
                ++path->outstanding;
                MarkSent(r, path, setCompletion);
            } else if (disk->removalsBegun != r->removalsAtIds) {
                // The module chose among paths of which one has begun to leave since: it chooses
                // again among those left.  Armed under the lock, as a retry is.
                offerAgain = true;
                JournalEvent e{JournalKind::PathLeft};
                e.pathId = pathId;
                Note(r, e);
                r->state = RequestState::WaitingRetry;
                KeInsertQueueDpc(&r->dpc, NULL, NULL);
            }
        }
    }
    if (offerAgain)
        return;
    if (loadBalanced && pathId == nullptr) {
        Finish(r, NT_SUCCESS(status) ? STATUS_DEVICE_NOT_CONNECTED : status, false);
        return;
    }
    switch (category) {
    case DSM_PATH_SET: {
        if (path == nullptr) {
            Finish(r, STATUS_NO_SUCH_DEVICE, false);
            return;
        }
        if (setCompletion) {
            DSM_COMPLETION_INFO info = {};
            {
                InHand inHand(r);
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                dsm().DsmSetCompletion(dsmContext(), path->dsmId, irp, r->srb, &info);
                KeLowerIrql(irql);
            }
            // Read by DsmGetContextFromSrb without the road's lock.
            r->completion = info;
            r->completionSet.store(true, std::memory_order_release);
        }
        Send(r, path);
        return;
    }
    case DSM_WILL_HANDLE:
    case DSM_BROADCAST:
        r->broadcast = category == DSM_BROADCAST;
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
            Handle(r);
        } else {
            WorkItem item{WorkItem::Handle};
            item.request = r;
            Queue(item);
        }
        return;
    case DSM_ERROR: {
        // No path to choose: the module said so, or every path of the disk is
        // held as failed.  The module may have taken its paths out of service
        // without telling MPIO, and the verification of every path brings
        // them back, so "no path" is believed whatever MPIO holds.  Any other
        // refusal ends the request now.
        bool held = false;
        {
            RoadLock guard(*this, disk);
            const bool everyPathFailed = std::all_of(disk->paths.begin(), disk->paths.end(),
                                                     [](const PathEntry* e) { return e->failed; });
            held = (status == STATUS_NO_SUCH_DEVICE || everyPathFailed) && HoldForPath(r);
        }
        if (!held)
            Finish(r, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status, false);
        return;
    }
    default:
        Finish(r, STATUS_INVALID_DEVICE_REQUEST, false);
        return;
    }
}

// Under the disk's road lock.  `setCompletion`: the module sets the
// request's completion context on this path next, at its first attempt.
void Mpio::Impl::MarkSent(Request* r, PathEntry* path, bool setCompletion) {
    if (setCompletion) {
        JournalEvent e{JournalKind::SetCompletion};
        e.dsmId = path->dsmId;
        Note(r, e);
    }
    r->path = path; // counted in its outstanding requests when chosen
    r->lastDsmId = path->dsmId;
    r->lastPathId = path->pathId;
    r->state = RequestState::Sent;
    JournalEvent e{JournalKind::Sent};
    e.dsmId = path->dsmId;
    e.pathId = path->pathId;
    Note(r, e);
}

// Marked sent: down the path it goes.
void Mpio::Impl::Send(Request* r, PathEntry* path) {
    IoCopyCurrentIrpStackLocationToNext(r->irp);
    IoSetCompletionRoutine(r->irp, RequestCompletion, r, TRUE, TRUE, TRUE);
    IoCallDriver(path->filter, r->irp);
}

// The request came back from its path: retry it, or let it complete.
NTSTATUS Mpio::Impl::Completed(Request* r) {
    // The path stays counted until MPIO is done with it: its removal waits.
    PathEntry* path = r->path;
    PIRP irp = r->irp;
    PSCSI_REQUEST_BLOCK srb = r->srb;
    auto leavePath = [r, path] {
        r->path = nullptr;
        if (--path->outstanding == 0 && path->removing)
            KeSetEvent(&path->drained, IO_NO_INCREMENT, FALSE);
    };
    // Nobody above knows the path, so the queue an error froze is released here.
    if (srb != nullptr && (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0) {
        {
            RoadLock guard(*this, r->disk);
            JournalEvent e{JournalKind::QueueReleased};
            e.dsmId = path->dsmId;
            e.pathId = path->pathId;
            Note(r, e);
        }
        DsmReleaseQueue(path->filter);
    }
    NTSTATUS status = irp->IoStatus.Status;
    bool ok = NT_SUCCESS(status) && (srb == nullptr || SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS);
    if (!ok) {
        BOOLEAN retry = FALSE;
        ULONG interval = 0;
        KIRQL irql;
        ULONG result;
        {
            InHand inHand(r);
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            result = dsm().DsmInterpretError(dsmContext(), path->dsmId, srb, &status, &retry, &interval);
            KeLowerIrql(irql);
        }
        {
            RoadLock guard(*this, r->disk);
            JournalEvent e{JournalKind::Interpreted, result,  path->dsmId, path->pathId, status,
                           retry != FALSE,           interval};
            Note(r, e);
        }
        if ((result & DSM_FATAL_ERROR) != 0) {
            const bool invalidate = result == DSM_FATAL_ERROR && dsm().DsmInvalidatePath != NULL;
            PVOID newPathId = nullptr;
            NTSTATUS invalidated = STATUS_SUCCESS;
            if (invalidate)
                invalidated = dsm().DsmInvalidatePath(dsmContext(), result, path->pathId, &newPathId);
            // Marks paths of every disk: MPIO's lock whole.
            std::lock_guard<SpreadSharedMutex> guard(mu);
            if (invalidate) {
                JournalEvent e{JournalKind::Invalidated};
                e.pathId = path->pathId;
                e.status = invalidated;
                e.newPathId = newPathId;
                Note(r, e);
                // The failed group's paths wait for the recovery poller.
                if (NT_SUCCESS(invalidated))
                    for (Disk* disk : disks)
                        for (PathEntry* entry : disk->paths)
                            if (entry->pathId == path->pathId)
                                entry->failed = true;
            }
            // The module gave this path up, whether or not a group was
            // invalidated (none is for "no path left", and the module may
            // find no group to move to): it waits for the poller as well,
            // or nothing would ever ask the module about it again.
            path->failed = true;
        }
        irp->IoStatus.Status = status;
        if (!retry && result == DSM_FATAL_ERROR_NO_PATH) {
            RoadLock guard(*this, r->disk);
            if (HoldForPath(r)) {
                leavePath();
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
        if (retry) {
            // Armed under the lock, so whoever sees the request waiting sees its timer set.
            RoadLock guard(*this, r->disk);
            if (r->retries < options.maxRetries) {
                leavePath();
                ++r->retries;
                r->journal.retries = r->retries;
                r->state = RequestState::WaitingRetry;
                JournalEvent e{JournalKind::RetryScheduled};
                e.interval = interval;
                Note(r, e);
                if (interval == 0) {
                    KeInsertQueueDpc(&r->dpc, NULL, NULL);
                } else {
                    LARGE_INTEGER due;
                    due.QuadPart = -static_cast<LONGLONG>(interval) * 10000000;
                    KeSetTimer(&r->timer, due, &r->dpc);
                }
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
            Note(r, {JournalKind::RetryCapped});
        }
    }
    if (r->completionSet && r->completion.DsmCompletionRoutine != NULL) {
        InHand inHand(r);
        r->completion.DsmCompletionRoutine(path->dsmId, irp, srb, r->completion.DsmContext);
    }
    Done(r, path);
    return STATUS_SUCCESS;
}

// Under the disk's road lock.  A request the module found no path for is
// offered to it again after Options::noPathRetryMs, until
// Options::pdoRemovePeriodMs have passed since it first found none: false
// when it is to end now.  Each offer starts the request's retries afresh, as
// for a request MPIO had queued.
bool Mpio::Impl::HoldForPath(Request* r) {
    if (options.pdoRemovePeriodMs <= 0 || r->disk->gone)
        return false;
    const LONGLONG nowMs = static_cast<LONGLONG>(KeQueryInterruptTime() / 10000);
    if (r->noPathSinceMs < 0)
        r->noPathSinceMs = nowMs;
    else if (nowMs - r->noPathSinceMs >= options.pdoRemovePeriodMs)
        return false;
    r->retries = 0;
    r->state = RequestState::WaitingRetry;
    JournalEvent e{JournalKind::WaitingForPath};
    e.interval = static_cast<ULONG>(options.noPathRetryMs / 1000);
    Note(r, e);
    LARGE_INTEGER due;
    due.QuadPart = -options.noPathRetryMs * 10000;
    KeSetTimer(&r->timer, due, &r->dpc);
    return true;
}

// DSM_WILL_HANDLE / DSM_BROADCAST, at PASSIVE_LEVEL.
void Mpio::Impl::Handle(Request* r) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto* ids = reinterpret_cast<PDSM_IDS>(r->ids.data());
    NTSTATUS status;
    InHand inHand(r);
    if (r->broadcast)
        status = dsm().DsmBroadcastSrb != NULL
                     ? dsm().DsmBroadcastSrb(dsmContext(), ids, r->irp, r->srb, &event)
                     : STATUS_INVALID_DEVICE_REQUEST;
    else
        status = dsm().DsmSrbDeviceControl(dsmContext(), ids, r->irp, r->srb, &event);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = r->irp->IoStatus.Status;
    }
    {
        RoadLock guard(*this, r->disk);
        JournalEvent e{JournalKind::Handled};
        e.status = status;
        // Where the module says which path carried it.
        e.dsmId = IoGetCurrentIrpStackLocation(r->irp)->Parameters.Others.Argument3;
        Note(r, e);
    }
    Finish(r, status, true);
}

// Ends a request MPIO holds (not one coming back from a path).
void Mpio::Impl::Finish(Request* r, NTSTATUS status, bool keepInformation) {
    PIRP irp = r->irp;
    if (r->completionSet && r->completion.DsmCompletionRoutine != NULL) {
        InHand inHand(r);
        r->completion.DsmCompletionRoutine(r->lastDsmId, irp, r->srb, r->completion.DsmContext);
    }
    if (r->srb != nullptr && SRB_STATUS(r->srb->SrbStatus) == SRB_STATUS_PENDING && !NT_SUCCESS(status))
        r->srb->SrbStatus = SRB_STATUS_ERROR;
    irp->IoStatus.Status = status;
    if (!keepInformation)
        irp->IoStatus.Information = 0;
    Done(r);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// `leaving`: the path the request came back from, which stops counting it.
void Mpio::Impl::Done(Request* r, PathEntry* leaving) {
    {
        Disk* disk = r->disk;
        RoadLock guard(*this, disk);
        if (leaving != nullptr) {
            r->path = nullptr;
            if (--leaving->outstanding == 0 && leaving->removing)
                KeSetEvent(&leaving->drained, IO_NO_INCREMENT, FALSE);
        }
        if (r->srb != nullptr) {
            SrbShard& shard = ShardOf(r->srb);
            std::lock_guard<std::mutex> srbGuard(shard.mu);
            shard.Erase(r);
        }
        disk->requests.erase(r);
        if (options.journalRequests != 0) {
            JournalEvent e{JournalKind::Completed};
            e.status = r->irp->IoStatus.Status;
            Note(r, e);
            r->journal.ended = true;
            r->journal.status = e.status;
            JournalShard& shard = journalShards[disk->number % kJournalShards];
            std::lock_guard<std::mutex> journalGuard(shard.mu);
            shard.Add(r->journal, options.journalRequests);
        }
        if (disk->gone && disk->requests.empty())
            KeSetEvent(&disk->idle, IO_NO_INCREMENT, FALSE);
    }
    t_requests.Give(r);
}

void Mpio::Impl::JournalShard::Add(RequestJournal& ended, size_t limit) {
    // The oldest go until there is room under the limit (which may have been lowered); their places keep
    // them until they are taken.
    while (count > 0 && count >= limit) {
        first = (first + 1) % ring.size();
        --count;
    }
    if (count == ring.size()) {
        std::vector<RequestJournal> grown(std::min(limit, std::max<size_t>(16, ring.size() * 2)));
        for (size_t i = 0; i < count; ++i)
            grown[i] = std::move(ring[(first + i) % ring.size()]);
        ring.swap(grown);
        first = 0;
    }
    RequestJournal* place = &ring[(first + count) % ring.size()];
    ++count;
    std::swap(*place, ended);
    std::vector<JournalEvent> room = std::move(ended.events);
    room.clear();
    ended = RequestJournal{};
    ended.events = std::move(room);
}

void Mpio::Impl::SrbShard::Insert(Request* r) {
    if (count >= buckets.size()) {
        // A quarter full after growing: chains stay short.
        std::vector<Request*> grown(std::max<size_t>(16, buckets.size() * 4), nullptr);
        buckets.swap(grown);
        for (Request* chain : grown)
            while (chain != nullptr) {
                Request* next = chain->srbNext;
                Request** bucket = Bucket(chain->srb);
                chain->srbNext = *bucket;
                *bucket = chain;
                chain = next;
            }
    }
    // At the head: a newer request of the same SRB is the one found.
    Request** bucket = Bucket(r->srb);
    r->srbNext = *bucket;
    *bucket = r;
    ++count;
}

void Mpio::Impl::SrbShard::Erase(Request* r) {
    for (Request** link = Bucket(r->srb); *link != nullptr; link = &(*link)->srbNext)
        if (*link == r) {
            *link = r->srbNext;
            r->srbNext = nullptr;
            --count;
            return;
        }
}

Request* Mpio::Impl::SrbShard::Find(PSCSI_REQUEST_BLOCK srb) {
    if (buckets.empty())
        return nullptr;
    for (Request* r = *Bucket(srb); r != nullptr; r = r->srbNext)
        if (r->srb == srb)
            return r;
    return nullptr;
}

// After a resume, on MPIO's thread: the held requests go on, oldest first,
// and those arriving meanwhile queue behind them, until none is left or the
// disk is throttled again.
void Mpio::Impl::Release(Disk* disk) {
    for (;;) {
        Request* r = nullptr;
        {
            std::lock_guard<SpreadSharedMutex> guard(mu);
            if (disk->throttled || disk->gone || disk->held.empty()) {
                disk->releasing = false;
                KeSetEvent(&disk->releaseIdle, IO_NO_INCREMENT, FALSE);
                return;
            }
            r = disk->held.front();
            disk->held.pop_front();
        }
        Dispatch(r, true);
    }
}

// The disk goes: requests waiting for a retry end now.  PASSIVE_LEVEL.
void Mpio::Impl::CancelRetries(Disk* disk) {
    std::vector<Request*> waiting;
    {
        std::lock_guard<SpreadSharedMutex> guard(mu);
        for (Request* r : disk->requests)
            if (r->state == RequestState::WaitingRetry) {
                r->state = RequestState::Cancelled;
                waiting.push_back(r);
            }
    }
    for (Request* r : waiting) {
        KeCancelTimer(&r->timer);
        KeRemoveQueueDpc(&r->dpc);
    }
    KeFlushQueuedDpcs();
    for (Request* r : waiting)
        Finish(r, STATUS_NO_SUCH_DEVICE, false);
}

} // namespace simmpio

// ---------------------------------------------------------------------------
// Routines of the request road a module calls.
using simmpio::g_mpio;

VOID DsmNotification(PVOID MpioContext, ULONG NotificationType, PVOID DsmId, ULONG Value, NTSTATUS* Status,
                     ULONG Reserved) {
    UNREFERENCED_PARAMETER(Reserved);
    NTSTATUS status = STATUS_SUCCESS;
    simmpio::Disk* resume = nullptr;
    if (g_mpio == nullptr) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        std::lock_guard<simmpio::SpreadSharedMutex> guard(g_mpio->mu);
        simmpio::PathEntry* entry = g_mpio->FindEntryLocked(DsmId);
        simmpio::JournalKind noted = simmpio::JournalKind::Throttled;
        if (!g_mpio->registered || MpioContext != &g_mpio->registration) {
            status = STATUS_INVALID_PARAMETER;
        } else if (entry == nullptr) {
            status = STATUS_NO_SUCH_DEVICE;
        } else if (!NT_SUCCESS(g_mpio->options.notificationFailure)) {
            status = g_mpio->options.notificationFailure;
        } else if (NotificationType == DSM_NOTIFY_THROTTLE_IO && Value == 0) {
            entry->disk->throttled = true;
            ++entry->disk->throttles;
        } else if (NotificationType == DSM_NOTIFY_RESUME_IO && Value == 1) {
            entry->disk->throttled = false;
            ++entry->disk->resumes;
            noted = simmpio::JournalKind::Resumed;
            // One sender at a time: a resume while one is under way adds nothing.
            if (!entry->disk->held.empty() && !entry->disk->releasing && !entry->disk->gone) {
                entry->disk->releasing = true;
                KeClearEvent(&entry->disk->releaseIdle);
                resume = entry->disk;
            }
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status))
            for (simmpio::Request* r : entry->disk->requests) {
                simmpio::JournalEvent e{noted};
                e.dsmId = DsmId;
                g_mpio->Note(r, e);
            }
    }
    // Held requests go on from MPIO's thread: never inside the module's call.
    if (resume != nullptr) {
        simmpio::WorkItem item{simmpio::WorkItem::Release};
        item.disk = resume;
        g_mpio->Queue(item);
    }
    if (Status != NULL)
        *Status = status;
}

PVOID DsmGetContextFromSrb(PSCSI_REQUEST_BLOCK Srb) {
    if (g_mpio == nullptr || Srb == NULL)
        return NULL;
    // Asked from inside a call about this request: MPIO holds it.
    if (simmpio::Request* r = simmpio::t_inHand; r != nullptr && r->srb == Srb)
        return r->completionSet.load(std::memory_order_acquire) ? r->completion.DsmContext : NULL;
    // Otherwise the shard's lock keeps the request from ending meanwhile.
    simmpio::Mpio::Impl::SrbShard& shard = g_mpio->ShardOf(Srb);
    std::lock_guard<std::mutex> guard(shard.mu);
    simmpio::Request* r = shard.Find(Srb);
    if (r == nullptr || !r->completionSet.load(std::memory_order_acquire))
        return NULL;
    return r->completion.DsmContext;
}

VOID DsmReleaseQueue(PDEVICE_OBJECT TargetDevice) {
    if (TargetDevice == NULL)
        return;
    PIRP irp = IoAllocateIrp(TargetDevice->StackSize, FALSE);
    if (irp == NULL)
        return;
    auto* request = new simmpio::ReleaseRequest{};
    request->srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    request->srb.Function = SRB_FUNCTION_RELEASE_QUEUE;
    request->srb.OriginalRequest = irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = &request->srb;
    IoSetCompletionRoutine(irp, simmpio::ReleaseQueueDone, request, TRUE, TRUE, TRUE);
    IoCallDriver(TargetDevice, irp);
}

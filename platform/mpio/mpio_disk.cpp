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
// - The SRB's lengths are restored and its statuses cleared before each
//   attempt; the IRP's status is cleared too.
// - DsmInvalidatePath is called when DsmInterpretError returns exactly
//   DSM_FATAL_ERROR; every DSM identifier on that path id is then held as
//   failed for the recovery poller.
// - A request that comes back with its path's queue frozen has the queue
//   released by MPIO at once (SRB_FUNCTION_RELEASE_QUEUE down that path); the
//   frozen bit stays in SrbStatus for whoever reads it.
// - A request is retried at most Options::maxRetries times.
// - A path id the module names that no DSM identifier of the disk has fails
//   the request with STATUS_NO_SUCH_DEVICE.
// - DSM_WILL_HANDLE (and DSM_BROADCAST) above PASSIVE_LEVEL is carried out on
//   MPIO's thread, where waiting for the module's event is allowed.
// - The path comes from DsmCategorizeRequest (DSM_PATH_SET) alone: MPIO never
//   calls DsmLBGetPath, and never asks for a broadcast on its own.
// - Block reads and writes are the disk class's to turn into SRBs; that is not
//   modelled yet, and the disk class refuses them with STATUS_NOT_SUPPORTED.
#include "mpio_internal.h"

namespace simmpio {

namespace {

VOID RetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Request*>(context);
    {
        std::lock_guard<std::mutex> guard(g_mpio->mu);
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
    {
        std::lock_guard<std::mutex> guard(mu);
        if (ext->path != nullptr) {
            ++ext->path->requests;
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI)
                ++ext->path->scsiRequests;
        }
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

// The disk class: answers the disk number, refuses block I/O (not modelled),
// and passes every other request to the pseudo-disk.
NTSTATUS Mpio::Impl::DispatchClass(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsOpenOrClose(stack->MajorFunction))
        return Complete(irp, STATUS_SUCCESS, 0);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return Complete(irp, STATUS_NOT_SUPPORTED, 0);
    default:
        break;
    }
    {
        std::lock_guard<std::mutex> guard(mu);
        if (ext->disk == nullptr)
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_STORAGE_GET_DEVICE_NUMBER) {
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(STORAGE_DEVICE_NUMBER))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        STORAGE_DEVICE_NUMBER number = {FILE_DEVICE_DISK, ext->diskNumber, 0};
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &number, sizeof number);
        return Complete(irp, STATUS_SUCCESS, sizeof number);
    }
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
    auto* r = new Request;
    r->irp = irp;
    if (stack->MajorFunction == IRP_MJ_SCSI && stack->Parameters.Scsi.Srb != NULL) {
        r->srb = stack->Parameters.Scsi.Srb;
        r->dataTransferLength = r->srb->DataTransferLength;
        r->senseInfoBufferLength = r->srb->SenseInfoBufferLength;
    }
    KeInitializeTimerEx(&r->timer, NotificationTimer);
    KeInitializeDpc(&r->dpc, RetryDpc, r);
    {
        std::lock_guard<std::mutex> guard(mu);
        r->disk = ext->disk;
        if (r->disk == nullptr || r->disk->gone) {
            delete r;
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        }
        r->disk->requests.insert(r);
        if (r->srb != nullptr)
            bySrb[r->srb] = r;
    }
    IoMarkIrpPending(irp);
    Dispatch(r);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// The road.
void Mpio::Impl::Dispatch(Request* r) {
    Disk* disk = r->disk;
    bool gone;
    {
        std::lock_guard<std::mutex> guard(mu);
        gone = disk->gone || disk->paths.empty();
        if (!gone && disk->throttled) {
            disk->held.push_back(r);
            return;
        }
        if (!gone) {
            size_t count = disk->paths.size();
            r->ids.assign(offsetof(DSM_IDS, IdList) + std::max<size_t>(count, 1) * sizeof(PVOID), 0);
            auto* ids = reinterpret_cast<PDSM_IDS>(r->ids.data());
            ids->Count = static_cast<ULONG>(count);
            for (size_t i = 0; i < count; ++i)
                ids->IdList[i] = disk->paths[i]->dsmId;
        }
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
    }
    auto* ids = reinterpret_cast<PDSM_IDS>(r->ids.data());
    PVOID pathId = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG category =
        dsm().DsmCategorizeRequest(dsmContext(), ids, irp, r->srb, r->lastPathId, &pathId, &status);
    switch (category) {
    case DSM_PATH_SET: {
        PathEntry* path = nullptr;
        {
            std::lock_guard<std::mutex> guard(mu);
            for (PathEntry* e : disk->paths)
                if (e->pathId == pathId && e->filter != nullptr && (path == nullptr || path->removing))
                    path = e;
        }
        if (path == nullptr) {
            Finish(r, STATUS_NO_SUCH_DEVICE, false);
            return;
        }
        if (!r->completionSet && dsm().DsmSetCompletion != NULL) {
            DSM_COMPLETION_INFO info = {};
            dsm().DsmSetCompletion(dsmContext(), path->dsmId, irp, r->srb, &info);
            std::lock_guard<std::mutex> guard(mu);
            r->completion = info;
            r->completionSet = true;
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
    case DSM_ERROR:
        Finish(r, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status, false);
        return;
    default:
        Finish(r, STATUS_INVALID_DEVICE_REQUEST, false);
        return;
    }
}

void Mpio::Impl::Send(Request* r, PathEntry* path) {
    {
        std::lock_guard<std::mutex> guard(mu);
        ++path->outstanding;
        r->path = path;
        r->lastDsmId = path->dsmId;
        r->lastPathId = path->pathId;
        r->state = RequestState::Sent;
    }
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
    if (srb != nullptr && (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0)
        DsmReleaseQueue(path->filter);
    NTSTATUS status = irp->IoStatus.Status;
    bool ok = NT_SUCCESS(status) && (srb == nullptr || SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS);
    if (!ok && r->retries < options.maxRetries) {
        BOOLEAN retry = FALSE;
        ULONG interval = 0;
        ULONG result = dsm().DsmInterpretError(dsmContext(), path->dsmId, srb, &status, &retry, &interval);
        if (result == DSM_FATAL_ERROR && dsm().DsmInvalidatePath != NULL) {
            PVOID newPathId = nullptr;
            if (NT_SUCCESS(dsm().DsmInvalidatePath(dsmContext(), result, path->pathId, &newPathId))) {
                std::lock_guard<std::mutex> guard(mu);
                for (Disk* disk : disks)
                    for (PathEntry* e : disk->paths)
                        if (e->pathId == path->pathId)
                            e->failed = true;
            }
        }
        irp->IoStatus.Status = status;
        if (retry) {
            // Armed under the lock, so whoever sees the request waiting sees its timer set.
            std::lock_guard<std::mutex> guard(mu);
            leavePath();
            ++r->retries;
            r->state = RequestState::WaitingRetry;
            if (interval == 0) {
                KeInsertQueueDpc(&r->dpc, NULL, NULL);
            } else {
                LARGE_INTEGER due;
                due.QuadPart = -static_cast<LONGLONG>(interval) * 10000000;
                KeSetTimer(&r->timer, due, &r->dpc);
            }
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    if (r->completionSet && r->completion.DsmCompletionRoutine != NULL)
        r->completion.DsmCompletionRoutine(path->dsmId, irp, srb, r->completion.DsmContext);
    {
        std::lock_guard<std::mutex> guard(mu);
        leavePath();
    }
    Done(r);
    return STATUS_SUCCESS;
}

// DSM_WILL_HANDLE / DSM_BROADCAST, at PASSIVE_LEVEL.
void Mpio::Impl::Handle(Request* r) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto* ids = reinterpret_cast<PDSM_IDS>(r->ids.data());
    NTSTATUS status;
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
    Finish(r, status, true);
}

// Ends a request MPIO holds (not one coming back from a path).
void Mpio::Impl::Finish(Request* r, NTSTATUS status, bool keepInformation) {
    PIRP irp = r->irp;
    if (r->completionSet && r->completion.DsmCompletionRoutine != NULL)
        r->completion.DsmCompletionRoutine(r->lastDsmId, irp, r->srb, r->completion.DsmContext);
    if (r->srb != nullptr && SRB_STATUS(r->srb->SrbStatus) == SRB_STATUS_PENDING && !NT_SUCCESS(status))
        r->srb->SrbStatus = SRB_STATUS_ERROR;
    irp->IoStatus.Status = status;
    if (!keepInformation)
        irp->IoStatus.Information = 0;
    Done(r);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void Mpio::Impl::Done(Request* r) {
    {
        std::lock_guard<std::mutex> guard(mu);
        if (r->srb != nullptr) {
            auto it = bySrb.find(r->srb);
            if (it != bySrb.end() && it->second == r)
                bySrb.erase(it);
        }
        Disk* disk = r->disk;
        disk->requests.erase(r);
        if (disk->gone && disk->requests.empty())
            KeSetEvent(&disk->idle, IO_NO_INCREMENT, FALSE);
    }
    delete r;
}

// After a resume: the held requests go on, oldest first.
void Mpio::Impl::ReleaseHeld(Disk* disk) {
    std::deque<Request*> held;
    {
        std::lock_guard<std::mutex> guard(mu);
        if (disk->throttled)
            return;
        held.swap(disk->held);
    }
    for (Request* r : held)
        Dispatch(r);
}

// The disk goes: requests waiting for a retry end now.  PASSIVE_LEVEL.
void Mpio::Impl::CancelRetries(Disk* disk) {
    std::vector<Request*> waiting;
    {
        std::lock_guard<std::mutex> guard(mu);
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
        std::lock_guard<std::mutex> guard(g_mpio->mu);
        simmpio::PathEntry* entry = g_mpio->FindEntryLocked(DsmId);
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
            if (!entry->disk->held.empty())
                resume = entry->disk;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        // Held requests go on from a DPC: never inside the module's call.
        if (resume != nullptr)
            KeInsertQueueDpc(&resume->resumeDpc, NULL, NULL);
    }
    if (Status != NULL)
        *Status = status;
}

PVOID DsmGetContextFromSrb(PSCSI_REQUEST_BLOCK Srb) {
    if (g_mpio == nullptr || Srb == NULL)
        return NULL;
    std::lock_guard<std::mutex> guard(g_mpio->mu);
    auto it = g_mpio->bySrb.find(Srb);
    if (it == g_mpio->bySrb.end() || !it->second->completionSet)
        return NULL;
    return it->second->completion.DsmContext;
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

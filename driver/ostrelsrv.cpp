// OstrelDSM: the host agent's requests on the control device: its three
// events (device change, trace filling, NDVM) and the SCSI pass-through.
//
// Each registered event is held by a reference of its own until the agent
// clears it, a new registration replaces it, or the driver unloads.  The
// trace event is also held by the ring writer, which sets it under the
// trace lock; the ring's and the kept one are swapped together before the
// reference goes.
#include "control.h"

#include <ntddscsi.h>

#include <dsm.h>

#include "trace.h"

namespace {

// References the caller's event handle in the caller's mode, with the right
// to set and reset it.
NTSTATUS GmpReferenceEvent(PIRP Irp, ULONG64 Handle, PKEVENT* Event) {
    PVOID object = NULL;
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)Handle, EVENT_MODIFY_STATE,
                                                *ExEventObjectType, Irp->RequestorMode, &object, NULL);
    *Event = NT_SUCCESS(status) ? (PKEVENT)object : NULL;
    return status;
}

// Replaces a kept event under the driver-wide lock and returns the one kept
// before, whose reference the caller releases.
PKEVENT GmpSwapEvent(PDsmContext Context, PKEVENT* Slot, PKEVENT Event) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PKEVENT old = *Slot;
    *Slot = Event;
    KeReleaseSpinLock(&Context->Lock, irql);
    return old;
}

// Replaces the kept trace event and the ring writer's in one step, under
// the driver-wide lock with the trace lock inside it: two registrations (or a
// registration and a clear) cannot interleave so as to leave the ring on an
// event other than the kept one, whose reference may already be gone.
// Returns the event kept before, which the ring no longer holds and whose
// reference the caller releases.
PKEVENT GmpSwapTraceEvent(PDsmContext Context, PKEVENT Event) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PKEVENT old = Context->TraceFullEvent;
    Context->TraceFullEvent = Event;
    // A clear with nothing kept leaves the ring (and its full latch) alone.
    if (Event != NULL || old != NULL)
        GmTraceSetEvent(Event);
    KeReleaseSpinLock(&Context->Lock, irql);
    return old;
}

NTSTATUS GmpRegisterTraceEvent(PDsmContext Context, PIRP Irp, const DD_STARTUP_EVENT* Startup) {
    GM_TRACE(DD_TRACE_DEBUG, "User Mode HANDLE :: ostrelsrv_pid : 0x%x\n", Startup->event_handle);
    PKEVENT event;
    NTSTATUS status = GmpReferenceEvent(Irp, Startup->event_handle, &event);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_ERR_TRC, "GmOstrelsrvHandler: PS_WINDOWS_TRACE_EVENT failed, status 0x%08x", status);
        return status;
    }
    PKEVENT old = GmpSwapTraceEvent(Context, event);
    if (old != NULL)
        ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

NTSTATUS GmpRegisterEvent(PDsmContext Context, PIRP Irp, const DD_EVENT_HANDLE* Handle, PKEVENT* Slot,
                          PCSTR FailureText) {
    PKEVENT event;
    NTSTATUS status = GmpReferenceEvent(Irp, Handle->event_handle, &event);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_ERR_TRC, FailureText, status);
        return status;
    }
    PKEVENT old = GmpSwapEvent(Context, Slot, event);
    if (old != NULL)
        ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

NTSTATUS GmpClearEvent(PDsmContext Context, PKEVENT* Slot, PCSTR NoneText) {
    PKEVENT old = GmpSwapEvent(Context, Slot, NULL);
    if (old == NULL) {
        GM_TRACE(DL_ERR_TRC, NoneText);
        return STATUS_INVALID_PARAMETER;
    }
    ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

NTSTATUS GmpClearTraceEvent(PDsmContext Context) {
    PKEVENT old = GmpSwapTraceEvent(Context, NULL);
    if (old == NULL) {
        GM_TRACE(DL_ERR_TRC,
                 "GmOstrelsrvHandler: PS_WINDOWS_TRACE_CLEAREVENT, event has already been cleared");
        return STATUS_INVALID_PARAMETER;
    }
    ObDereferenceObject(old);
    return STATUS_SUCCESS;
}

NTSTATUS GmpResetNdvmEvent(PDsmContext Context) {
    // Reset under the driver-wide lock, so that a clear cannot release the
    // event in between.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    if (Context->NdvmEvent != NULL) {
        KeClearEvent(Context->NdvmEvent);
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return status;
}

// The block a caller asks to send must describe itself within its 608
// bytes: a port reads the CDB, writes the sense and moves the data where the
// header says, and nothing of it may lie outside the block.
BOOLEAN GmpPassThroughBlockValid(const DD_SCSI_PASS_THROUGH* Spt) {
    constexpr ULONG block = sizeof(DD_PASSTHRU_BLOCK);
    if (Spt->Length != sizeof(SCSI_PASS_THROUGH) || Spt->CdbLength == 0 || Spt->CdbLength > 16)
        return FALSE;
    if (Spt->SenseInfoLength > DD_PASSTHRU_SENSE_LENGTH)
        return FALSE;
    if (Spt->SenseInfoLength != 0 && (Spt->SenseInfoOffset < DD_PASSTHRU_SENSE_OFFSET ||
                                      Spt->SenseInfoOffset > block - Spt->SenseInfoLength))
        return FALSE;
    if (Spt->DataTransferLength > DD_PASSTHRU_DATA_LENGTH)
        return FALSE;
    if (Spt->DataTransferLength != 0 && (Spt->DataBufferOffset < sizeof(SCSI_PASS_THROUGH) ||
                                         Spt->DataBufferOffset > block - Spt->DataTransferLength))
        return FALSE;
    return TRUE;
}

NTSTATUS GmpPassThrough(PDsmContext Context, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* request = static_cast<PS_PASSTHRU_REQUEST*>(Irp->AssociatedIrp.SystemBuffer);
    // An input that holds no block: nothing to send.
    if (inputLength < sizeof(PS_PASSTHRU_REQUEST))
        return STATUS_INVALID_PARAMETER;
    // The disk holds 32 slots.
    if (request->device_number < 0 || request->path_slot < 0 || (ULONG)request->path_slot >= GM_MAX_PATHS)
        return STATUS_INVALID_PARAMETER;
    const ULONG slot = (ULONG)request->path_slot;
    GM_TRACE(DL_IOCTL_TRC, "PS_WINDOWS_PASSTHRU: dev %d, path %d.", request->device_number, slot);
    PMPDISK disk = GmFindDeviceByNumber(Context, (ULONG)request->device_number);
    if (disk == NULL) {
        GM_TRACE(DL_IOCTL_TRC, "PS_WINDOWS_PASSTHRU: device not found.");
        return STATUS_INVALID_PARAMETER;
    }

    // The device is referenced under the disk's lock, so that it stays
    // while the request is on its way even if the path goes.
    PDEVICE_OBJECT device = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    PPathInfo path = GmSlotPath(disk, slot);
    if (path != NULL && ReadNoFence(&path->PathState) == PathOpen) {
        device = path->LastDevice != NULL ? path->LastDevice : path->TargetDevice;
        if (device != NULL)
            ObReferenceObject(device);
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    if (device == NULL) {
        GM_TRACE(DL_ERR_TRC, "PS_WINDOWS_PASSTHRU: %s, path %d, device not connected", disk->MpdName, slot);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (outputLength > sizeof(PS_PASSTHRU_REQUEST) || !GmpPassThroughBlockValid(&request->block.spt)) {
        ObDereferenceObject(device);
        GM_TRACE(DL_ERR_TRC, "PS_WINDOWS_PASSTHRU: %s, path %d, invalid request block", disk->MpdName, slot);
        return STATUS_INVALID_PARAMETER;
    }

    // The reply is written from the record's first byte, over the request.
    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, device, &request->block, request,
                                      sizeof(DD_PASSTHRU_BLOCK), outputLength, FALSE, &ioStatus);
    ObDereferenceObject(device);
    if (!NT_SUCCESS(ioStatus.Status)) {
        if (ioStatus.Status == STATUS_DEVICE_NOT_CONNECTED)
            GM_TRACE(DL_ERR_TRC, "PS_WINDOWS_PASSTHRU: %s, path %d, device not connected", disk->MpdName,
                     slot);
        else
            GM_TRACE(DL_ERR_TRC, "PS_WINDOWS_PASSTHRU: %s, path %d, status %08x, scsiStatus %02x.",
                     disk->MpdName, slot, ioStatus.Status,
                     reinterpret_cast<const DD_SCSI_PASS_THROUGH*>(request)->ScsiStatus);
    }
    return ioStatus.Status;
}

} // namespace

NTSTATUS GmOstrelsrvHandler(PDsmContext Context, PIRP Irp) {
    if (GmTraceOn(DD_TRACE_ENTRY))
        GmTrace(GM_TRACE_KIND_ENTRY, "GmOstrelsrvHandler");
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;

    NTSTATUS status;
    if (inputLength == 0 || buffer == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        switch (code) {
        case DD_IOC_QVXSRV_STARTUP:
            if (inputLength < sizeof(DD_STARTUP_EVENT)) {
                GM_TRACE(DL_ERR_TRC, "GmOstrelsrvHandler: Buffer too small\n");
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                status = GmpRegisterTraceEvent(Context, Irp, static_cast<DD_STARTUP_EVENT*>(buffer));
            }
            break;
        case PS_WINDOWS_REGEVENT:
            status = GmpRegisterEvent(Context, Irp, static_cast<DD_EVENT_HANDLE*>(buffer),
                                      &Context->DeviceChangeEvent,
                                      "GmOstrelsrvHandler: PS_WINDOWS_REGEVENT failed, status 0x%08x");
            break;
        case PS_NDVM_SETEVENT:
            status =
                GmpRegisterEvent(Context, Irp, static_cast<DD_EVENT_HANDLE*>(buffer), &Context->NdvmEvent,
                                 "GmOstrelsrvHandler: PS_NDVM_SETEVENT failed, status 0x%08x");
            break;
        case PS_WINDOWS_CLEAREVENT:
            status = GmpClearEvent(Context, &Context->DeviceChangeEvent,
                                   "GmOstrelsrvHandler: PS_WINDOWS_CLEAREVENT, event has been cleared");
            break;
        case PS_WINDOWS_TRACE_CLEAREVENT:
            status = GmpClearTraceEvent(Context);
            break;
        case PS_NDVM_CLEAREVENT:
            status = GmpClearEvent(Context, &Context->NdvmEvent,
                                   "GmOstrelsrvHandler: PS_NDVM_CLEAREVENT, event has been cleared");
            break;
        case PS_WINDOWS_NDVM_RESETEVENT:
            status = GmpResetNdvmEvent(Context);
            break;
        case PS_WINDOWS_PASSTHRU:
            status = GmpPassThrough(Context, Irp);
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }
    if (GmTraceOn(DD_TRACE_EXIT))
        GmTrace(GM_TRACE_KIND_EXIT, "GmOstrelsrvHandler", 1, (ULONG64)(LONG64)status);
    return status;
}

// OstrelDSM: the host agent's requests on the control device: its three
// events (device change, trace filling, NDVM) and the SCSI pass-through.
//
// Each registered event is held by a reference of its own until the agent
// clears it, a new registration replaces it, or the driver unloads.  The
// trace event is also held by the ring writer, which sets it under the
// trace lock; it is swapped there before the reference goes.
#include "control.h"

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

NTSTATUS GmpRegisterTraceEvent(PDsmContext Context, PIRP Irp, const DD_STARTUP_EVENT* Startup) {
    GM_TRACE(DD_TRACE_DEBUG, "User Mode HANDLE :: ostrelsrv_pid : 0x%x\n", Startup->event_handle);
    PKEVENT event;
    NTSTATUS status = GmpReferenceEvent(Irp, Startup->event_handle, &event);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_ERR_TRC, "GmOstrelsrvHandler: PS_WINDOWS_TRACE_EVENT failed, status 0x%08x", status);
        return status;
    }
    // The ring writer lets go of the old event under the trace lock before
    // its reference is released.
    GmTraceSetEvent(event);
    PKEVENT old = GmpSwapEvent(Context, &Context->TraceFullEvent, event);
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
    PKEVENT old = GmpSwapEvent(Context, &Context->TraceFullEvent, NULL);
    if (old == NULL) {
        GM_TRACE(DL_ERR_TRC,
                 "GmOstrelsrvHandler: PS_WINDOWS_TRACE_CLEAREVENT, event has already been cleared");
        return STATUS_INVALID_PARAMETER;
    }
    GmTraceSetEvent(NULL);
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

NTSTATUS GmpPassThrough(PDsmContext Context, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* request = static_cast<PS_PASSTHRU_REQUEST*>(Irp->AssociatedIrp.SystemBuffer);
    // An input that holds no block: nothing to send.
    if (inputLength < sizeof(PS_PASSTHRU_REQUEST))
        return STATUS_INVALID_PARAMETER;
    if (request->device_number < 0 || request->path_slot < 0 || (ULONG)request->path_slot >= GM_MAX_PATHS)
        return STATUS_INVALID_PARAMETER;
    GM_TRACE(DL_IOCTL_TRC, "PS_WINDOWS_PASSTHRU: dev %d, path %d.", request->device_number,
             request->path_slot);
    PMPDISK disk = GmFindDeviceByNumber(Context, (ULONG)request->device_number);
    if (disk == NULL) {
        GM_TRACE(DL_IOCTL_TRC, "PS_WINDOWS_PASSTHRU: device not found.");
        return STATUS_INVALID_PARAMETER;
    }
    // Sending the block down a path is not offered through the control
    // device yet: the request is refused before anything reaches a path.
    return STATUS_NOT_IMPLEMENTED;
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

// OstrelDSM: the entry points of the registration block whose work comes
// with the request road and WMI.  Until that work exists each one refuses:
// a call gets a refusal, never a success.
#include "entry.h"

NTSTATUS GmInvalidatePath(PVOID, ULONG, PVOID, PVOID* NewPathId) {
    *NewPathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

VOID GmSetCompletion(PVOID, PVOID, PIRP, PSCSI_REQUEST_BLOCK, PDSM_COMPLETION_INFO DsmCompletion) {
    DsmCompletion->DsmCompletionRoutine = NULL;
    DsmCompletion->DsmContext = NULL;
}

NTSTATUS GmBroadcastRequest(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) {
    return STATUS_NOT_SUPPORTED;
}

// The control requests come with the control device's request handling.
NTSTATUS GmDispatchIoControl(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

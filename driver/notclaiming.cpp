// OstrelDSM: the entry points of the registration block whose work comes
// with claiming, verification, removal, the request road and WMI.  Until that
// work exists each one refuses: no device is claimed (GmInquireDevice answers
// STATUS_NOT_SUPPORTED), so MPIO never reaches the others with a device of
// ours, and a call that arrives anyway gets a refusal, never a success.
#include "entry.h"

NTSTATUS GmInquireDevice(PVOID, PDEVICE_OBJECT, PDEVICE_OBJECT, PSTORAGE_DEVICE_DESCRIPTOR,
                         PSTORAGE_DEVICE_ID_DESCRIPTOR, PVOID* DsmIdentifier) {
    *DsmIdentifier = NULL;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN GmCompareDevices(PVOID, PVOID, PVOID) {
    return FALSE;
}

PCHAR GmCopySerialNumber(PVOID, PVOID) {
    return NULL;
}

NTSTATUS GmGetControllerInfo(PVOID, PVOID, ULONG Flags, PCONTROLLER_INFO* ControllerInfo) {
    if ((Flags & DSM_CNTRL_FLAGS_ALLOCATE) != 0)
        *ControllerInfo = NULL;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmSetDeviceInfo(PVOID, PDEVICE_OBJECT, PVOID, PVOID* PathId) {
    *PathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN GmIsPathActive(PVOID, PVOID, PVOID) {
    return FALSE;
}

NTSTATUS GmPathVerify(PVOID, PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmInvalidatePath(PVOID, ULONG, PVOID, PVOID* NewPathId) {
    *NewPathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmMoveDevice(PVOID, PDSM_IDS, PVOID, PVOID, ULONG) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemovePending(PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemoveDevice(PVOID, PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemovePathId(PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmSrbDeviceControl(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) {
    return STATUS_NOT_SUPPORTED;
}

PVOID GmGetPath(PVOID, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID, NTSTATUS* Status) {
    *Status = STATUS_NOT_SUPPORTED;
    return NULL;
}

ULONG GmInterpretError(PVOID, PVOID, PSCSI_REQUEST_BLOCK, NTSTATUS*, PBOOLEAN Retry, PULONG) {
    // No opinion: the request ends with the status it has, without a retry.
    *Retry = FALSE;
    return 0;
}

VOID GmSetCompletion(PVOID, PVOID, PIRP, PSCSI_REQUEST_BLOCK, PDSM_COMPLETION_INFO DsmCompletion) {
    DsmCompletion->DsmCompletionRoutine = NULL;
    DsmCompletion->DsmContext = NULL;
}

ULONG GmCategorizeRequest(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PVOID, PVOID* PathId,
                          NTSTATUS* Status) {
    *PathId = NULL;
    *Status = STATUS_NOT_SUPPORTED;
    return DSM_ERROR;
}

NTSTATUS GmBroadcastRequest(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmQueryData(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, PULONG, ULONG, PUCHAR, PULONG DataLength) {
    *DataLength = 0;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmExecuteMethod(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, ULONG, PULONG OutBufferSize, PUCHAR) {
    *OutBufferSize = 0;
    return STATUS_NOT_SUPPORTED;
}

// No disk is ours while nothing is claimed: every interface is foreign.
NTSTATUS GmPnPNotifyInterfaceChange(PVOID, PVOID) {
    return STATUS_SUCCESS;
}

// The control requests come with the control device's request handling.
NTSTATUS GmDispatchIoControl(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

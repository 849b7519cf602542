// OstrelDSM: the entry points of the registration block whose work comes
// with claiming, verification, removal, the request road and WMI.  Until that
// work exists each one refuses: no device is claimed (GmInquireDevice answers
// STATUS_NOT_SUPPORTED), so MPIO never reaches the others with a device of
// ours, and a call that arrives anyway gets a refusal, never a success.
#include "entry.h"

NTSTATUS GmInquireDevice(PVOID Context, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo,
                         PSTORAGE_DEVICE_DESCRIPTOR Descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdList,
                         PVOID* DsmIdentifier) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(TargetDevice);
    UNREFERENCED_PARAMETER(PortFdo);
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(DeviceIdList);
    *DsmIdentifier = NULL;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN GmCompareDevices(PVOID Context, PVOID DsmId1, PVOID DsmId2) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId1);
    UNREFERENCED_PARAMETER(DsmId2);
    return FALSE;
}

PCHAR GmCopySerialNumber(PVOID Context, PVOID DsmId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    return NULL;
}

NTSTATUS GmGetControllerInfo(PVOID Context, PVOID DsmId, ULONG Flags, PCONTROLLER_INFO* ControllerInfo) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    if ((Flags & DSM_CNTRL_FLAGS_ALLOCATE) != 0)
        *ControllerInfo = NULL;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmSetDeviceInfo(PVOID Context, PDEVICE_OBJECT TargetObject, PVOID DsmId, PVOID* PathId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(TargetObject);
    UNREFERENCED_PARAMETER(DsmId);
    *PathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN GmIsPathActive(PVOID Context, PVOID PathId, PVOID DsmId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(PathId);
    UNREFERENCED_PARAMETER(DsmId);
    return FALSE;
}

NTSTATUS GmPathVerify(PVOID Context, PVOID DsmId, PVOID PathId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    UNREFERENCED_PARAMETER(PathId);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmInvalidatePath(PVOID Context, ULONG ErrorMask, PVOID PathId, PVOID* NewPathId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ErrorMask);
    UNREFERENCED_PARAMETER(PathId);
    *NewPathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmMoveDevice(PVOID Context, PDSM_IDS DsmIds, PVOID MPIOPath, PVOID SuggestedPath, ULONG Flags) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmIds);
    UNREFERENCED_PARAMETER(MPIOPath);
    UNREFERENCED_PARAMETER(SuggestedPath);
    UNREFERENCED_PARAMETER(Flags);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemovePending(PVOID Context, PVOID DsmId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemoveDevice(PVOID Context, PVOID DsmId, PVOID PathId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    UNREFERENCED_PARAMETER(PathId);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemovePathId(PVOID Context, PVOID PathId) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(PathId);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmSrbDeviceControl(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                            PKEVENT Event) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmIds);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Event);
    return STATUS_NOT_SUPPORTED;
}

PVOID GmGetPath(PVOID Context, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PVOID CurrentPath,
                NTSTATUS* Status) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(DsmList);
    UNREFERENCED_PARAMETER(CurrentPath);
    *Status = STATUS_NOT_SUPPORTED;
    return NULL;
}

ULONG GmInterpretError(PVOID Context, PVOID DsmId, PSCSI_REQUEST_BLOCK Srb, NTSTATUS* Status,
                       PBOOLEAN Retry, PULONG RetryInterval) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(RetryInterval);
    // No opinion: the request ends with the status it has, without a retry.
    *Retry = FALSE;
    return 0;
}

VOID GmSetCompletion(PVOID Context, PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                     PDSM_COMPLETION_INFO DsmCompletion) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmId);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Srb);
    DsmCompletion->DsmCompletionRoutine = NULL;
    DsmCompletion->DsmContext = NULL;
}

ULONG GmCategorizeRequest(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                          PVOID CurrentPath, PVOID* PathId, NTSTATUS* Status) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmIds);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(CurrentPath);
    *PathId = NULL;
    *Status = STATUS_NOT_SUPPORTED;
    return DSM_ERROR;
}

NTSTATUS GmBroadcastRequest(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                            PKEVENT Event) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmIds);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Event);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmQueryData(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                      ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer,
                      PULONG DataLength) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmIds);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(GuidIndex);
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(InstanceCount);
    UNREFERENCED_PARAMETER(InstanceLengthArray);
    UNREFERENCED_PARAMETER(BufferAvail);
    UNREFERENCED_PARAMETER(Buffer);
    *DataLength = 0;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmExecuteMethod(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                          ULONG MethodId, ULONG InBufferSize, PULONG OutBufferSize, PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(DsmIds);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(GuidIndex);
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(MethodId);
    UNREFERENCED_PARAMETER(InBufferSize);
    UNREFERENCED_PARAMETER(Buffer);
    *OutBufferSize = 0;
    return STATUS_NOT_SUPPORTED;
}

// No disk is ours while nothing is claimed: every interface is foreign.
NTSTATUS GmPnPNotifyInterfaceChange(PVOID NotificationStructure, PVOID Context) {
    UNREFERENCED_PARAMETER(NotificationStructure);
    UNREFERENCED_PARAMETER(Context);
    return STATUS_SUCCESS;
}

// The control requests come with the control device's request handling.
NTSTATUS GmDispatchIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

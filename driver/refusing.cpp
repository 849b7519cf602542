// OstrelDSM: the entry points of the registration block whose work comes
// with WMI and the control device.  Until that work exists each one refuses:
// a call gets a refusal, never a success.
#include "entry.h"

NTSTATUS DsmQueryData(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, PULONG, ULONG, PUCHAR, PULONG DataLength) {
    *DataLength = 0;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmExecuteMethod(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, ULONG, PULONG OutBufferSize, PUCHAR) {
    *OutBufferSize = 0;
    return STATUS_NOT_SUPPORTED;
}

// The control requests come with the control device's request handling.
NTSTATUS GmDispatchIoControl(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

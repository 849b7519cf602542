// OstrelDSM: the control device's requests, whose handling is not built yet.
// Until it exists every request is refused: a call gets a refusal, never a
// success.
#include "entry.h"

// The control requests come with the control device's request handling.
NTSTATUS GmDispatchIoControl(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

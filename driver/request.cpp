// OstrelDSM: the requests the driver handles itself.
// Placeholder: each entry point refuses until its work is built.
#include "entry.h"

NTSTATUS GmSrbDeviceControl(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) {
    return STATUS_NOT_SUPPORTED;
}

ULONG GmCategorizeRequest(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PVOID, PVOID* PathId,
                          NTSTATUS* Status) {
    *PathId = NULL;
    *Status = STATUS_NOT_SUPPORTED;
    return DSM_ERROR;
}

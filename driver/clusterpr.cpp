// OstrelDSM: the cluster's own PERSISTENT RESERVE IN and OUT.
//
// Not handled by this build yet: every entry refuses, traced, and is never
// reported as started or done.
#include "reservation.h"

#include "trace.h"

NTSTATUS GmClusterPRIN(PDsmContext, PDSM_IDS, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    GM_TRACE(DL_ERR_TRC, "%s(%d) Irp %08x, Srb %08x: not handled.", __func__, __LINE__, Irp, Srb);
    if (Srb != NULL)
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    if (Irp != NULL) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS GmClusterPROUT(PDsmContext, PDSM_IDS, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    GM_TRACE(DL_ERR_TRC, "%s(%d) Irp %08x, Srb %08x: not handled.", __func__, __LINE__, Irp, Srb);
    if (Srb != NULL)
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    if (Irp != NULL) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// OstrelDSM: cluster reservations on multipath disks.
//
// Reservations are not handled by this build yet: a reservation command of
// the cluster is refused and traced, never reported as handled.
#include "reservation.h"

#include "trace.h"

NTSTATUS GmHandleClusterCommand(PDsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    const PathInfo* first =
        DsmIds != NULL && DsmIds->Count != 0 ? static_cast<const PathInfo*>(DsmIds->IdList[0]) : NULL;
    GM_TRACE(DL_ERR_TRC, "GmHandleClusterCommand(%d) %s, Irp %08x, Srb %08x: reservations not handled.",
             __LINE__, first != NULL && first->Disk != NULL ? first->Disk->MpdName : "", Irp, Srb);
    if (Srb != NULL)
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    if (Irp != NULL) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

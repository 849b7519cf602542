// OstrelDSM: cluster reservations on multipath disks.
//
// Reservations are not handled by this build: no disk ever holds a SCSI-2
// reservation, so a failover can have nothing to move, and a reservation
// command of the cluster is refused.  A call that arrives anyway is refused
// and traced, never reported as started or done.
#include "reservation.h"

#include "trace.h"

NTSTATUS GmClusterFailoverAsync(PDsmContext, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    GM_TRACE(DL_ERR_TRC, "GmClusterFailoverAsync(%d) %s, Path-%d to Path-%d: reservations not handled.",
             __LINE__, Disk != NULL ? Disk->MpdName : "", FailedSlot, NewSlot);
    return STATUS_NOT_SUPPORTED;
}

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

// OstrelDSM: cluster reservations on multipath disks.
//
// Reservations are not handled by this build: no disk ever holds a SCSI-2
// reservation, so a failover can have nothing to move.  A call that arrives
// anyway is refused and traced, never reported as started.
#include "reservation.h"

#include "trace.h"

NTSTATUS GmClusterFailoverAsync(PDsmContext, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    GM_TRACE(DL_ERR_TRC, "GmClusterFailoverAsync(%d) %s, Path-%d to Path-%d: reservations not handled.",
             __LINE__, Disk != NULL ? Disk->MpdName : "", FailedSlot, NewSlot);
    return STATUS_NOT_SUPPORTED;
}

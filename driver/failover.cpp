// OstrelDSM: moving a SCSI-2 reservation to a surviving path.
//
// Not handled by this build yet: every entry refuses, traced, and is never
// reported as started or done.
#include "reservation.h"

#include "trace.h"

NTSTATUS GmClusterFailoverSynchronously(PDsmContext, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    GM_TRACE(DL_ERR_TRC, "%s(%d) %s, Path-%d to Path-%d: not handled.", __func__, __LINE__,
             Disk != NULL ? Disk->MpdName : "", FailedSlot, NewSlot);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmClusterFailoverAsync(PDsmContext, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    GM_TRACE(DL_ERR_TRC, "%s(%d) %s, Path-%d to Path-%d: not handled.", __func__, __LINE__,
             Disk != NULL ? Disk->MpdName : "", FailedSlot, NewSlot);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmClusterFailover2(PDsmContext, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    GM_TRACE(DL_ERR_TRC, "%s(%d) %s, Path-%d to Path-%d: not handled.", __func__, __LINE__,
             Disk != NULL ? Disk->MpdName : "", FailedSlot, NewSlot);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmAcquireReleaseReservation(PDsmContext, PMPDISK, ULONG, BOOLEAN, PUCHAR) {
    return STATUS_NOT_SUPPORTED;
}

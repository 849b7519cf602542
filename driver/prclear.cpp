// OstrelDSM: clearing the persistent reservations of every disk.
//
// Not handled by this build yet: every entry refuses, traced, and is never
// reported as started or done.
#include "reservation.h"

#include "trace.h"

NTSTATUS GmSpawnReservationIrps(PDsmContext, PMPDISK, PIRP Irp, PKEVENT) {
    GM_TRACE(DL_ERR_TRC, "%s(%d) Irp %08x: not handled.", __func__, __LINE__, Irp);
    return STATUS_NOT_SUPPORTED;
}

ULONG GmNextActivePath(PMPDISK, ULONG) {
    return GM_NO_PATH;
}

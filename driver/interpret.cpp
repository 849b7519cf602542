// OstrelDSM: error interpretation.
// GmInterpretError is a placeholder until the interpretation is built: it
// has no opinion, so the request ends with the status it has.
#include "interpret.h"

#include "entry.h"
#include "trace.h"

BOOLEAN GmIsPathUsable(PPathInfo Path) {
    if (Path == NULL)
        return FALSE;
    const LONG state = ReadNoFence(&Path->PathState);
    if (ReadNoFence(&Path->Group->FogState) != GM_FOG_IN_SERVICE) {
        GM_TRACE(DL_IO_ERR, "GmIsPathUsable(%d) %s, FogState %08x PathInfo->PathState %08x PathNumber %d\n",
                 __LINE__, Path->Disk != NULL ? Path->Disk->MpdName : "", ReadNoFence(&Path->Group->FogState),
                 state, Path->PathNumber);
        return FALSE;
    }
    return state == PathOpen ||
           (state == PathDead && Path->Disk != NULL && Path->Disk->ReserveState != DD_RESERVE_SCSI2);
}

ULONG GmInterpretError(PVOID, PVOID, PSCSI_REQUEST_BLOCK, NTSTATUS*, PBOOLEAN Retry, PULONG) {
    // No opinion: the request ends with the status it has, without a retry.
    *Retry = FALSE;
    return 0;
}

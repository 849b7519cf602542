// OstrelDSM: the least of the manual path operations, for the error
// interpreter to call until the real routines replace this file.
//
// Online moves a Dead or Verifying path to Open and clears its error
// bookkeeping; Offline moves an Open path to Dead (operation 2 also sets mode
// Manual Offline).  Caller ids outside 100 to 103 change nothing.  Events as
// the real routines raise them.  The adapter's state and mode are not kept
// here.  The caller holds the disk's lock.
#include "eventlog.h"
#include "manual.h"

namespace {

BOOLEAN GmpKnownCaller(LONG CallerId) {
    return CallerId >= DD_CALLER_DRIVER && CallerId <= DD_CALLER_LANECHECK;
}

PPathInfo GmpSlotPath(PMPDISK Disk, ULONG Slot) {
    if (Disk == NULL || Slot >= GM_MAX_PATHS || Slot >= Disk->NextPathNumber)
        return NULL;
    return Disk->Paths[Slot];
}

} // namespace

BOOLEAN GmPathManualOnline(PDsmContext Context, PMPDISK Disk, ULONG Slot, LONG CallerId, BOOLEAN RaiseEvent) {
    PPathInfo path = GmpSlotPath(Disk, Slot);
    if (path == NULL || !GmpKnownCaller(CallerId))
        return FALSE;
    LONG state = ReadNoFence(&path->PathState);
    BOOLEAN changed = FALSE;
    if (state == PathDead || state == PathVerifying)
        changed = GmSetPathState(Context, path, PathOpen) == STATUS_SUCCESS;
    Disk->DiskCounter = 0;
    path->PathMode = DD_PATH_MODE_NORMAL;
    path->RetryCount = 0;
    path->ErrorCount = 0;
    path->First_Error_Time.QuadPart = 0;
    path->ErrorMark = 0;
    if (RaiseEvent)
        GmEventLog(Context, MSG_PATH_ONLINE + (CallerId - DD_CALLER_DRIVER), Disk, Slot, NULL, __LINE__,
                   NULL);
    return changed;
}

BOOLEAN GmPathManualOffline(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG Operation, LONG CallerId,
                            BOOLEAN RaiseEvent) {
    PPathInfo path = GmpSlotPath(Disk, Slot);
    if (path == NULL || !GmpKnownCaller(CallerId))
        return FALSE;
    BOOLEAN changed = FALSE;
    if (ReadNoFence(&path->PathState) == PathOpen) {
        changed = GmSetPathState(Context, path, PathDead) == STATUS_SUCCESS;
        if (changed && Operation == DD_PATH_OP_OFFLINE)
            path->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
    }
    if (RaiseEvent) {
        NTSTATUS id = 0;
        if (Operation == DD_PATH_OP_OFFLINE)
            id = MSG_PATH_OFFLINE + (CallerId - DD_CALLER_DRIVER);
        else if (Operation == DD_PATH_OP_DEAD && CallerId <= DD_CALLER_OSTRELSRV)
            id = MSG_PATH_DEAD + (CallerId - DD_CALLER_DRIVER);
        if (id != 0)
            GmEventLog(Context, id, Disk, Slot, NULL, __LINE__, NULL);
    }
    return changed;
}

// OstrelDSM: a path taken into and out of service in someone's name, with
// the adapter's states and modes kept in step and the change written to the
// event log under the actor's name.
//
// Both routines run under the disk's lock (the caller's) at up to dispatch
// level and take the adapter's lock inside it.  The state change itself is
// GmSetPathState's compare-exchange.
#include "manual.h"

#include "eventlog.h"
#include "trace.h"

namespace {

BOOLEAN GmpValidCaller(LONG CallerId) {
    return CallerId >= DD_CALLER_DRIVER && CallerId <= DD_CALLER_LANECHECK;
}

// The path in a slot, or NULL.
PPathInfo GmpSlotPath(PMPDISK Disk, ULONG Slot) {
    return Slot < GM_MAX_PATHS ? Disk->Paths[Slot] : NULL;
}

// The adapter state rule.  A path coming back never makes an adapter
// Failed: with no Failed case, no active path counts as Degraded.
LONG GmpAdapterState(LONG Active, LONG Paths, BOOLEAN FailedCase) {
    LONG state = GmComputeAdapterState(Active, Paths);
    if (state == DD_ADAPTER_STATE_FAILED && !FailedCase)
        state = DD_ADAPTER_STATE_DEGRADED;
    return state;
}

// Raises the reference path count to the path count when lower.  The caller
// holds the adapter's lock.
VOID GmpRaiseRefPathCount(PadapterInfo Adapter) {
    LONG paths = ReadNoFence(&Adapter->PathCount);
    if (ReadNoFence(&Adapter->RefPathCount) < paths)
        InterlockedExchange(&Adapter->RefPathCount, paths);
}

// The event of an offline or dead operation by a caller.  The message table
// has dead messages for the driver and the host agent only; a path set dead
// by the administration tool or the path test tool is reported with that
// caller's offline message, so the operator still sees who did it.
NTSTATUS GmpOfflineEvent(ULONG Operation, LONG CallerId) {
    if (Operation == DD_PATH_OP_DEAD && CallerId <= DD_CALLER_OSTRELSRV)
        return (NTSTATUS)((ULONG)MSG_PATH_DEAD + (ULONG)(CallerId - DD_CALLER_DRIVER));
    return (NTSTATUS)((ULONG)MSG_PATH_OFFLINE + (ULONG)(CallerId - DD_CALLER_DRIVER));
}

} // namespace

BOOLEAN GmPathManualOnline(PDsmContext Context, PMPDISK Disk, ULONG Slot, LONG CallerId, BOOLEAN RaiseEvent) {
    PPathInfo path = GmpSlotPath(Disk, Slot);
    if (!GmpValidCaller(CallerId) || path == NULL) {
        GM_TRACE(DL_ERR_TRC, "GmPathManualOnline: %s, Path-%d, invalid caller id %d", Disk->MpdName, Slot,
                 CallerId);
        return FALSE;
    }

    BOOLEAN changed = FALSE;
    LONG state = ReadNoFence(&path->PathState);
    if (state == PathDead || state == PathVerifying)
        changed = GmSetPathState(Context, path, PathOpen) == STATUS_SUCCESS && state != PathOpen;

    Disk->DiskCounter = 0;
    path->PathMode = DD_PATH_MODE_NORMAL;
    path->RetryCount = 0;
    path->ErrorCount = 0;
    path->First_Error_Time.QuadPart = 0;
    path->ErrorMark = 0;

    PadapterInfo adapter = path->Adapter;
    if (changed && adapter != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&adapter->Lock, &irql);
        LONG active = ReadNoFence(&adapter->ActivePathCount);
        InterlockedExchange(&adapter->State,
                            GmpAdapterState(active, ReadNoFence(&adapter->PathCount), FALSE));
        adapter->Mode = DD_ADAPTER_MODE_ACTIVE;
        GmpRaiseRefPathCount(adapter);
        InterlockedExchange(&adapter->RefState,
                            GmpAdapterState(active, ReadNoFence(&adapter->RefPathCount), FALSE));
        adapter->RefMode = DD_ADAPTER_MODE_ACTIVE;
        KeReleaseSpinLock(&adapter->Lock, irql);
    }

    if (RaiseEvent)
        GmEventLog(Context, (NTSTATUS)((ULONG)MSG_PATH_ONLINE + (ULONG)(CallerId - DD_CALLER_DRIVER)), Disk,
                   Slot, NULL, __LINE__, NULL);
    return changed;
}

BOOLEAN GmPathManualOffline(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG Operation, LONG CallerId,
                            BOOLEAN RaiseEvent) {
    PPathInfo path = GmpSlotPath(Disk, Slot);
    if (!GmpValidCaller(CallerId) || path == NULL) {
        GM_TRACE(DL_ERR_TRC, "GmPathManualOffline: %s, Path-%d, invalid caller id %d", Disk->MpdName, Slot,
                 CallerId);
        return FALSE;
    }
    if (Operation != DD_PATH_OP_OFFLINE && Operation != DD_PATH_OP_DEAD) {
        GM_TRACE(DL_ERR_TRC, "GmPathManualOffline: %s, Path-%d, invalid operation %d", Disk->MpdName, Slot,
                 Operation);
        return FALSE;
    }

    BOOLEAN changed = FALSE;
    if (ReadNoFence(&path->PathState) == PathOpen) {
        changed = GmSetPathState(Context, path, PathDead) == STATUS_SUCCESS;
        if (changed && Operation == DD_PATH_OP_OFFLINE)
            path->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
    }

    PadapterInfo adapter = path->Adapter;
    if (changed && adapter != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&adapter->Lock, &irql);
        LONG active = ReadNoFence(&adapter->ActivePathCount);
        LONG paths = ReadNoFence(&adapter->PathCount);
        GmpRaiseRefPathCount(adapter);
        LONG refPaths = ReadNoFence(&adapter->RefPathCount);
        if (active == 0) {
            InterlockedExchange(&adapter->State, DD_ADAPTER_STATE_FAILED);
            adapter->Mode = DD_ADAPTER_MODE_MANUAL_OFFLINE;
            InterlockedExchange(&adapter->RefState, DD_ADAPTER_STATE_FAILED);
            adapter->RefMode = DD_ADAPTER_MODE_MANUAL_OFFLINE;
        } else {
            InterlockedExchange(&adapter->State, GmpAdapterState(active, paths, FALSE));
            adapter->Mode = DD_ADAPTER_MODE_ACTIVE;
            InterlockedExchange(&adapter->RefState, GmpAdapterState(active, refPaths, FALSE));
            adapter->RefMode = DD_ADAPTER_MODE_ACTIVE;
        }
        KeReleaseSpinLock(&adapter->Lock, irql);
        GM_TRACE(
            DL_INFO_TRC,
            "GmPathManualOffline: %s, Path-%d, Adapter Port: Total PathCount %d, RefPathcount %d, Active "
            "PathCount %d",
            Disk->MpdName, Slot, paths, refPaths, active);
    }

    if (RaiseEvent)
        GmEventLog(Context, GmpOfflineEvent(Operation, CallerId), Disk, Slot, NULL, __LINE__, NULL);
    return changed;
}

// OstrelDSM: a path taken into and out of service in someone's name, with
// the adapter's states and modes kept in step and the change written to the
// event log under the actor's name.
//
// Both routines run under the disk's lock (the caller's) at up to dispatch
// level and take the adapter's lock inside it.  The state change itself is
// GmSetPathState's compare-exchange.
#include "manual.h"

#include "control.h"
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

// The message table has dead messages for the driver and the host agent
// only.
BOOLEAN GmpHasDeadMessage(LONG CallerId) {
    return CallerId <= DD_CALLER_OSTRELSRV;
}

// The event of an offline or dead operation by a caller.  A path set dead by
// the administration tool or the path test tool is reported with that
// caller's offline message, so the operator still sees who did it; its free
// text says what was done (GmpOfflineText).
NTSTATUS GmpOfflineEvent(ULONG Operation, LONG CallerId) {
    if (Operation == DD_PATH_OP_DEAD && GmpHasDeadMessage(CallerId))
        return (NTSTATUS)((ULONG)MSG_PATH_DEAD + (ULONG)(CallerId - DD_CALLER_DRIVER));
    return (NTSTATUS)((ULONG)MSG_PATH_OFFLINE + (ULONG)(CallerId - DD_CALLER_DRIVER));
}

// The free text of that event: none when the message says it all.  A path
// set dead keeps its mode and comes back by verification, unlike one taken
// offline, so the operator must not read "offline" alone.
PCSTR GmpOfflineText(ULONG Operation, LONG CallerId) {
    if (Operation == DD_PATH_OP_DEAD && !GmpHasDeadMessage(CallerId))
        return "Path set to dead, not manual offline.";
    return NULL;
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
        GmEventLog(Context, GmpOfflineEvent(Operation, CallerId), Disk, Slot, NULL, __LINE__,
                   GmpOfflineText(Operation, CallerId));
    return changed;
}

// ---------------------------------------------------------------------------
// The control requests

namespace {

// The actors a control request may name.  The driver's own id is refused:
// an event that says "by driver" must be the driver's doing.  The others
// are labels that name the program, not a proof of who sent the request.
BOOLEAN GmpValidRequestCaller(LONG CallerId) {
    return CallerId >= DD_CALLER_OSTRELSRV && CallerId <= DD_CALLER_LANECHECK;
}

VOID GmpClearErrors(PPathInfo Path) {
    Path->ErrorCount = 0;
    Path->First_Error_Time.QuadPart = 0;
    Path->ErrorMark = 0;
}

// An operator's offline keeps a path out of service: a path that was Dead
// already is marked Manual Offline as well, so that path verification does
// not bring it back by itself.
VOID GmpKeepOffline(PPathInfo Path) {
    if (ReadNoFence(&Path->PathState) == PathDead)
        Path->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
}

} // namespace

NTSTATUS GmIoctlSetPath(PDsmContext Context, DD_SET_PATH* Request) {
    Request->result = DD_RC_SUCCESS;
    if (!GmpValidRequestCaller(Request->caller_id)) {
        GM_TRACE(DL_ERR_TRC, "SetPath- invalid caller id %d for device %d", Request->caller_id,
                 Request->device_number);
        Request->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    PMPDISK disk;
    NTSTATUS status = GmLookupRequestDisk(Context, Request->device_number, NULL, &Request->result, &disk);
    if (!NT_SUCCESS(status))
        return status;

    const LONG slot = Request->path_slot;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    PPathInfo path = slot >= 0 && (ULONG)slot < disk->PathCount ? GmSlotPath(disk, (ULONG)slot) : NULL;
    if (path == NULL) {
        KeReleaseSpinLock(&disk->Lock, irql);
        GM_TRACE(DL_ERR_TRC, "SetPath- Path-%d for device %d not found", slot, Request->device_number);
        Request->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }

    status = STATUS_SUCCESS;
    switch (Request->operation) {
    case DD_PATH_OP_ONLINE: {
        LONG state = ReadNoFence(&path->PathState);
        if (state == PathDead)
            GmPathManualOnline(Context, disk, (ULONG)slot, Request->caller_id, TRUE);
        else if (state == PathOpen)
            GmpClearErrors(path);
        break;
    }
    case DD_PATH_OP_OFFLINE:
        if (GmCanPathGoOffline(disk, (ULONG)slot, FALSE) == 0) {
            Request->result = DD_RC_LAST_PATH;
            break;
        }
        GmPathManualOffline(Context, disk, (ULONG)slot, DD_PATH_OP_OFFLINE, Request->caller_id, TRUE);
        GmpKeepOffline(path);
        break;
    case DD_PATH_OP_DEAD:
        if (ReadNoFence(&path->PathState) == PathOpen)
            GmPathManualOffline(Context, disk, (ULONG)slot, DD_PATH_OP_DEAD, Request->caller_id, TRUE);
        break;
    default:
        if (disk->Policy == DD_LB_SINGLE_PATH) {
            Request->result = DD_RC_LAST_PATH;
        } else {
            Request->result = DD_RC_INVALID_PARAMETER;
            status = STATUS_INVALID_PARAMETER;
        }
        break;
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    return status;
}

namespace {

// TRUE when one of the disk's slots holds an Open or Dead path on the
// adapter.  The caller holds the disk's lock.
BOOLEAN GmpDiskUsesAdapter(PMPDISK Disk, PadapterInfo Adapter) {
    for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
        PPathInfo path = GmSlotPath(Disk, slot);
        if (path == NULL || path->Adapter != Adapter)
            continue;
        LONG state = ReadNoFence(&path->PathState);
        if (state == PathOpen || state == PathDead)
            return TRUE;
    }
    return FALSE;
}

// One pass of an adapter operation over the active disks.  The check pass
// (Check TRUE, offline only) changes nothing; a failed check ends the walk.
// Returns the paths modified; *CheckFailed tells a failed check.
ULONG GmpAdapterPass(PDsmContext Context, PadapterInfo Adapter, LONG Operation, LONG CallerId, BOOLEAN Check,
                     BOOLEAN* CheckFailed, int32_t* Result) {
    ULONG modified = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (PLIST_ENTRY entry = Context->DiskList.Flink; entry != &Context->DiskList && !*CheckFailed;
         entry = entry->Flink) {
        PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
        KIRQL diskIrql;
        KeAcquireSpinLock(&disk->Lock, &diskIrql);
        if (!GmpDiskUsesAdapter(disk, Adapter)) {
            KeReleaseSpinLock(&disk->Lock, diskIrql);
            continue;
        }
        if (Operation == DD_ADAPTER_OP_OFFLINE && disk->Policy == DD_LB_SINGLE_PATH) {
            KeReleaseSpinLock(&disk->Lock, diskIrql);
            GM_TRACE(DL_ERR_TRC, "Dev %s, cannot change paths in single path mode", disk->MpdName);
            *Result = DD_RC_LAST_PATH;
            *CheckFailed = TRUE;
            break;
        }
        for (ULONG slot = 0; slot < GM_MAX_PATHS && !*CheckFailed; slot++) {
            PPathInfo path = GmSlotPath(disk, slot);
            if (path == NULL || path->Adapter != Adapter)
                continue;
            GM_TRACE(DL_IOCTL_TRC, "Path-%d adapter index = %d.", slot, path->AdapterIndex);
            LONG state = ReadNoFence(&path->PathState);
            if (Operation == DD_ADAPTER_OP_ONLINE) {
                if (state == PathDead) {
                    if (GmPathManualOnline(Context, disk, slot, CallerId, FALSE))
                        modified++;
                } else if (state == PathOpen) {
                    GmpClearErrors(path);
                }
            } else if (Check) {
                if (GmCanPathGoOffline(disk, slot, TRUE) == 0)
                    *CheckFailed = TRUE;
            } else {
                GmPathManualOffline(Context, disk, slot, DD_PATH_OP_OFFLINE, CallerId, FALSE);
                GmpKeepOffline(path);
                modified++;
            }
        }
        KeReleaseSpinLock(&disk->Lock, diskIrql);
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return modified;
}

VOID GmpSetAdapterMode(PadapterInfo Adapter, LONG Mode) {
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->Lock, &irql);
    Adapter->Mode = Mode;
    KeReleaseSpinLock(&Adapter->Lock, irql);
}

} // namespace

NTSTATUS GmIoctlSetAdapter(PDsmContext Context, DD_SET_ADAPTER* Request) {
    Request->result = DD_RC_SUCCESS;
    const LONG index = Request->adapter_index;
    PadapterInfo adapter = NULL;
    if (index >= 0 && (ULONG)index < GM_MAX_ADAPTERS) {
        KIRQL irql;
        KeAcquireSpinLock(&Context->Lock, &irql);
        if ((ULONG)index < Context->NumberOfAdapters)
            adapter = Context->AdapterTable[index];
        KeReleaseSpinLock(&Context->Lock, irql);
    }
    if (adapter == NULL) {
        GM_TRACE(DL_ERR_TRC, "Invalid adapter number %d", index);
        Request->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    if (!GmpValidRequestCaller(Request->caller_id)) {
        GM_TRACE(DL_ERR_TRC, "Set adapter %d, invalid caller id %d", index, Request->caller_id);
        Request->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }

    if (Request->operation == DD_ADAPTER_OP_RESET_REFERENCE) {
        KIRQL irql;
        KeAcquireSpinLock(&adapter->Lock, &irql);
        LONG paths = ReadNoFence(&adapter->PathCount);
        LONG active = ReadNoFence(&adapter->ActivePathCount);
        InterlockedExchange(&adapter->RefPathCount, paths);
        adapter->OrigRefPathCount = paths;
        InterlockedExchange(&adapter->RefState, GmpAdapterState(active, paths, TRUE));
        KeReleaseSpinLock(&adapter->Lock, irql);
        GM_TRACE(DL_INFO_TRC,
                 "Adapter %d PathCount %d RefPathCount %d OrigRefPathCount %d ActivePathcount %d \n", index,
                 paths, paths, paths, active);
        return STATUS_SUCCESS;
    }

    GM_TRACE(DL_IOCTL_TRC, "Set adapter %d", index);
    const LONG operation = Request->operation;
    if (operation != DD_ADAPTER_OP_ONLINE && operation != DD_ADAPTER_OP_OFFLINE) {
        GM_TRACE(DL_ERR_TRC, "Invalid adapter state %d.", operation);
        Request->result = DD_RC_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }

    BOOLEAN checkFailed = FALSE;
    if (operation == DD_ADAPTER_OP_OFFLINE)
        GmpAdapterPass(Context, adapter, operation, Request->caller_id, TRUE, &checkFailed, &Request->result);
    ULONG modified = 0;
    if (!checkFailed)
        modified = GmpAdapterPass(Context, adapter, operation, Request->caller_id, FALSE, &checkFailed,
                                  &Request->result);
    GM_TRACE(DL_IOCTL_TRC, "%d paths modified, chkfail = %d.", modified, checkFailed);

    if (modified > 0 && !checkFailed) {
        const ULONG dump = modified;
        if (operation == DD_ADAPTER_OP_ONLINE) {
            GmpSetAdapterMode(adapter, DD_ADAPTER_MODE_ACTIVE);
            GmEventLog(Context, MSG_ADAPTER_ONLINE, adapter, (ULONG)index, &dump, __LINE__, NULL);
            GM_TRACE(DL_INFO_TRC, "Adapter %s restored to service.", adapter->BusName);
        } else if (ReadNoFence(&adapter->ActivePathCount) == 0) {
            GmpSetAdapterMode(adapter, DD_ADAPTER_MODE_MANUAL_OFFLINE);
            GmEventLog(Context, MSG_ADAPTER_OFFLINE, adapter, (ULONG)index, &dump, __LINE__, NULL);
            GM_TRACE(DL_INFO_TRC, "Adapter %s removed from service.", adapter->BusName);
        }
    } else if (operation == DD_ADAPTER_OP_OFFLINE) {
        Request->result = DD_RC_LAST_PATH;
    }
    return STATUS_SUCCESS;
}

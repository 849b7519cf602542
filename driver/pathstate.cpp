// OstrelDSM path states: the state machine of a path, the active counts it
// keeps on the disk, the failover group and the adapter, the adapter's state
// and reference state, and the preferred-controller test.
//
// Runs at up to dispatch level.  A state change is one compare-exchange on
// PathState, so two threads asking for moves at once each see the state the
// other left; the active counts change by interlocked additions, since the
// request road reads them without the disk's lock.
#include "topology.h"

#include "trace.h"

namespace {

constexpr ULONG GmpBit(LONG State) {
    return 1u << State;
}

// Row From: the states a path may move to from From.  States the driver
// never holds (Invalid, ClosedAndDead, Unknown) allow nothing.
//   Closed        -> Initializing                 a closed path returns
//   Initializing  -> Verifying                    MPIO set the device up
//   Initializing, Verifying, Dead -> Closing, Closed   MPIO removal
//   Verifying, Dead -> Open                       verification, online
//   Open          -> Dead, Closed, Closing        errors, offline, removal
//   Closing       -> Closed                       MPIO removal
constexpr ULONG kAllowedMoves[] = {
    /* Closed        */ GmpBit(PathInitializing),
    /* Open          */ GmpBit(PathDead) | GmpBit(PathClosed) | GmpBit(PathClosing),
    /* Dead          */ GmpBit(PathOpen) | GmpBit(PathClosing) | GmpBit(PathClosed),
    /* Invalid       */ 0,
    /* ClosedAndDead */ 0,
    /* Unknown       */ 0,
    /* Initializing  */ GmpBit(PathVerifying) | GmpBit(PathClosing) | GmpBit(PathClosed),
    /* Verifying     */ GmpBit(PathOpen) | GmpBit(PathClosing) | GmpBit(PathClosed),
    /* Closing       */ GmpBit(PathClosed),
};
static_assert(ARRAYSIZE(kAllowedMoves) == PathClosing + 1);

// Entering (+1) or leaving (-1) Open.
VOID GmpCountOpenPath(PPathInfo Path, LONG Delta) {
    PMPDISK disk = Path->Disk;
    if (disk != NULL) {
        InterlockedExchangeAdd(&disk->ActivePathCount, Delta);
        if (GmIsOnPreferredController(disk, Path))
            InterlockedExchangeAdd(&disk->PreferredPathCount, Delta);
    }
    if (Path->Adapter != NULL)
        InterlockedExchangeAdd(&Path->Adapter->ActivePathCount, Delta);
    if (Path->Group != NULL)
        InterlockedExchangeAdd(&Path->Group->ActiveDeviceCount, Delta);
}

VOID GmpRecomputeAdapterState(PadapterInfo Adapter) {
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->Lock, &irql);
    LONG active = ReadNoFence(&Adapter->ActivePathCount);
    LONG paths = ReadNoFence(&Adapter->PathCount);
    InterlockedExchange(&Adapter->State, GmComputeAdapterState(active, paths));
    if (ReadNoFence(&Adapter->RefPathCount) < paths)
        InterlockedExchange(&Adapter->RefPathCount, paths);
    InterlockedExchange(&Adapter->RefState,
                        GmComputeAdapterState(active, ReadNoFence(&Adapter->RefPathCount)));
    KeReleaseSpinLock(&Adapter->Lock, irql);
}

// The adapter's active I/O counters are changed by interlocked operations
// of the request road; DD_IO_STATS keeps them unsigned.
inline volatile LONG* GmpCounter(uint32_t* Counter) {
    return (volatile LONG*)Counter;
}

// After every state request: an adapter left without an Open path carries
// no I/O, so whatever its active counters still show is left over (a count
// whose completion never came down) and would weigh it down under Least
// I/O and Weight once its paths return.
VOID GmpClearIdleAdapter(PDsmContext Context, PPathInfo Path) {
    if (Path->Adapter != NULL)
        GmClearAdapterActiveCounters(Context, Path->Adapter);
}

} // namespace

BOOLEAN GmPathStateMoveAllowed(ULONG From, ULONG To) {
    if (From >= ARRAYSIZE(kAllowedMoves) || To >= ARRAYSIZE(kAllowedMoves))
        return FALSE;
    return (kAllowedMoves[From] & GmpBit((LONG)To)) != 0;
}

NTSTATUS GmSetPathState(PDsmContext Context, PPathInfo Path, ULONG NewState) {
    PMPDISK disk = Path->Disk;
    PFOG group = Path->Group;
    GM_TRACE(DL_CFG_TRC,
             "GmSetPathState(%d) %s, activePathCnt %d, Path-%d, curState %d, FOG %08x-%08x, "
             "activeDeviceCount %d.",
             __LINE__, GmDiskName(disk), disk != NULL ? ReadNoFence(&disk->ActivePathCount) : 0,
             Path->PathNumber, ReadNoFence(&Path->PathState), group, group != NULL ? group->GroupId : 0,
             group != NULL ? ReadNoFence(&group->ActiveDeviceCount) : 0);

    LONG old;
    for (;;) {
        old = ReadNoFence(&Path->PathState);
        if ((ULONG)old == NewState) {
            GmpClearIdleAdapter(Context, Path);
            return STATUS_SUCCESS;
        }
        if (!GmPathStateMoveAllowed((ULONG)old, NewState)) {
            GM_TRACE(DL_CFG_ERR, "GmSetPathState(%d) %s, Path-%d, state %d to %d refused.", __LINE__,
                     GmDiskName(disk), Path->PathNumber, old, NewState);
            return STATUS_INVALID_PARAMETER;
        }
        if (InterlockedCompareExchange(&Path->PathState, (LONG)NewState, old) == old)
            break;
    }

    if (NewState == PathOpen)
        GmpCountOpenPath(Path, 1);
    if (old == PathOpen) {
        GmpCountOpenPath(Path, -1);
        if (Path->Adapter != NULL)
            GmpRecomputeAdapterState(Path->Adapter);
    }

    if (old == PathClosing && NewState == PathClosed && disk != NULL &&
        disk->ReserveState == DD_RESERVE_SCSI3)
        GM_TRACE(DL_CFG_TRC,
                 "GmSetPathState(%d) Unregister Path (Closing->Closed) %s, activePathCnt %d, Path-%d, "
                 "oldState %d, newState %d, FOG %08x-%08x, activeDevCnt %d.",
                 __LINE__, disk->MpdName, ReadNoFence(&disk->ActivePathCount), Path->PathNumber, old,
                 NewState, group, group != NULL ? group->GroupId : 0,
                 group != NULL ? ReadNoFence(&group->ActiveDeviceCount) : 0);
    GM_TRACE(DL_CFG_TRC,
             "GmSetPathState(%d) %s, activePathCnt %d, Path-%d, oldState %d, newState %d, FOG %08x-%08x, "
             "activeDevCnt %d.",
             __LINE__, GmDiskName(disk), disk != NULL ? ReadNoFence(&disk->ActivePathCount) : 0,
             Path->PathNumber, old, NewState, group, group != NULL ? group->GroupId : 0,
             group != NULL ? ReadNoFence(&group->ActiveDeviceCount) : 0);
    GmpClearIdleAdapter(Context, Path);
    return STATUS_SUCCESS;
}

LONG GmComputeAdapterState(LONG ActivePaths, LONG PathCount) {
    if (ActivePaths == PathCount)
        return DD_ADAPTER_STATE_NORMAL;
    if (ActivePaths > PathCount)
        return GM_ADAPTER_STATE_OVERCOUNT;
    if (ActivePaths <= 0)
        return DD_ADAPTER_STATE_FAILED;
    return DD_ADAPTER_STATE_DEGRADED;
}

BOOLEAN GmClearAdapterActiveCounters(PDsmContext Context, PadapterInfo Adapter) {
    UNREFERENCED_PARAMETER(Context);
    DD_IO_STATS* stats = &Adapter->Stats;
    volatile LONG* counters[] = {GmpCounter(&stats->active_read_io), GmpCounter(&stats->active_write_io),
                                 GmpCounter(&stats->active_read_sector),
                                 GmpCounter(&stats->active_write_sector)};
    BOOLEAN cleared = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->Lock, &irql);
    if (ReadNoFence(&Adapter->ActivePathCount) == 0) {
        for (volatile LONG* counter : counters)
            cleared = cleared || ReadNoFence(counter) != 0;
    }
    if (cleared) {
        GM_TRACE(DL_IO_TRC,
                 "GmClearAdapterActiveCounters(%d) %s beforeClear active_read_io %d, active_write_io %d, "
                 "active_read_sector %d, active_write_sector %d.",
                 __LINE__, Adapter->Name, ReadNoFence(counters[0]), ReadNoFence(counters[1]),
                 ReadNoFence(counters[2]), ReadNoFence(counters[3]));
        for (volatile LONG* counter : counters)
            InterlockedExchange(counter, 0);
        GM_TRACE(DL_IO_TRC,
                 "GmClearAdapterActiveCounters(%d) %s afterClear active_read_io %d, active_write_io %d, "
                 "active_read_sector %d, active_write_sector %d.",
                 __LINE__, Adapter->Name, ReadNoFence(counters[0]), ReadNoFence(counters[1]),
                 ReadNoFence(counters[2]), ReadNoFence(counters[3]));
    }
    KeReleaseSpinLock(&Adapter->Lock, irql);
    return cleared;
}

VOID GmRecountPreferredPaths(PMPDISK Disk) {
    LONG count = 0;
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
        PPathInfo path = Disk->Paths[slot];
        if (path != NULL && ReadNoFence(&path->PathState) == PathOpen &&
            GmIsOnPreferredController(Disk, path))
            count++;
    }
    InterlockedExchange(&Disk->PreferredPathCount, count);
}

BOOLEAN GmIsPathUsable(PPathInfo Path) {
    // A path not yet (or no longer) in a failover group has nothing to
    // carry a request.
    if (Path == NULL || Path->Group == NULL)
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

ULONG GmCanPathGoOffline(PMPDISK Disk, ULONG Slot, BOOLEAN RequireOtherAdapter) {
    if (Disk->Policy == DD_LB_SINGLE_PATH || (Disk->Policy == DD_LB_RESERVE && Slot == Disk->PrimaryPath))
        return 0;
    const PathInfo* path = GmSlotPath(Disk, Slot);
    if (path == NULL)
        return 0;
    for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
        const PathInfo* other = GmSlotPath(Disk, slot);
        if (slot == Slot || other == NULL || ReadNoFence(&other->PathState) != PathOpen)
            continue;
        if (!RequireOtherAdapter || other->AdapterIndex != path->AdapterIndex)
            return 1;
    }
    return ReadNoFence(&path->PathState) == PathDead ? 1 : 0;
}

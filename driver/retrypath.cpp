// OstrelDSM: the retry path choice.
//
// Owns GmGetRetryPath: the path a failed request is sent down next, from the
// retry hint the error interpreter set.  A hint names a preference; when it
// finds nothing acceptable the general search looks over every slot, clean
// Open paths first, then paths with errors (only when the array names a
// preferred controller), then Dead paths, each Dead path a bounded number of
// times.  Runs at dispatch level under the disk's lock, held by the caller.
#include "retrypath.h"

#include "interpret.h"
#include "registry.h"
#include "trace.h"

namespace {

// What a hint (or the single-path rule) asked for before the list check.
constexpr ULONG kSearch = GM_NO_PATH;

PVOID GmpIrpOfSrb(PSCSI_REQUEST_BLOCK Srb) {
    return Srb != NULL ? Srb->OriginalRequest : NULL;
}

BOOLEAN GmpGroupInService(const PathInfo* Path) {
    return Path->Group != NULL && ReadNoFence(&Path->Group->FogState) == GM_FOG_IN_SERVICE;
}

// An *other path*: not the error path, Open, not yet tried, its group in
// service.
BOOLEAN GmpIsOtherPath(const MPDISK* Disk, ULONG Slot, ULONG ErrorSlot, ULONG Tried) {
    const PathInfo* path = GmSlotPath(Disk, Slot);
    return path != NULL && Slot != ErrorSlot && (Tried & GmSlotBit(Slot)) == 0 &&
           ReadNoFence(&path->PathState) == PathOpen && GmpGroupInService(path);
}

// Through a path that is registered with the key, or on a disk without a
// persistent reservation, a reserved request can go.
BOOLEAN GmpRegisteredOrFree(const MPDISK* Disk, const PathInfo* Path) {
    return Disk->ReserveState != DD_RESERVE_SCSI3 || Path->Registered != 0;
}

// Which SCSI port an other path must be on for hints 3 and 5.
enum GmpPortRule { GmpAnyPort, GmpSamePort, GmpOtherPort };

ULONG GmpFirstOtherPath(const MPDISK* Disk, const PathInfo* ErrorPath, ULONG ErrorSlot, ULONG Tried,
                        GmpPortRule Rule) {
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
        if (!GmpIsOtherPath(Disk, slot, ErrorSlot, Tried))
            continue;
        BOOLEAN samePort = Disk->Paths[slot]->ScsiAddress.PortNumber == ErrorPath->ScsiAddress.PortNumber;
        if (Rule == GmpAnyPort || (Rule == GmpSamePort) == (samePort != FALSE))
            return slot;
    }
    return kSearch;
}

// Hint 7: the first registered-or-free other path; the error path when there
// is none.
ULONG GmpReservedPath(const MPDISK* Disk, const PathInfo* ErrorPath, ULONG ErrorSlot, ULONG Tried) {
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
        if (!GmpIsOtherPath(Disk, slot, ErrorSlot, Tried))
            continue;
        if (GmpRegisteredOrFree(Disk, Disk->Paths[slot]))
            return slot;
        GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPath(%d) %s, Path-%d not registered.", __LINE__, Disk->MpdName,
                 slot);
    }
    GM_TRACE(DL_FAILOVER_TRC,
             "GmGetRetryPath(%d) HINT_RESERVED_PATH no path found, giving error path, mpdInfo->MpdName = %s, "
             "pathInfo->PathNumber =%d\n",
             __LINE__, Disk->MpdName, ErrorPath->PathNumber);
    return ErrorSlot;
}

VOID GmpTraceErrorPathGiven(const MPDISK* Disk, const PathInfo* ErrorPath) {
    GM_TRACE(
        DL_FAILOVER_TRC,
        "GmGetRetryPath(%d) HINT_DIFFERENT_CONTROLLER no path found, giving error path, mpdInfo->MpdName = "
        "%s, pathInfo->PathNumber =%d\n",
        __LINE__, Disk->MpdName, ErrorPath->PathNumber);
}

// Hint 9: the first registered-or-free other path on another array
// controller; the error path when there is none.  On a disk without a
// persistent reservation every path is free, and when no Open path on
// another controller is left the general search chooses (kSearch): it fails
// back to Dead paths, where retrying the error path, whose controller is not
// answering, would only use up the request's retries while a Dead path that
// works again stands unused.  Only when it finds nothing is the error path
// retried.
ULONG GmpOtherControllerPath(const MPDISK* Disk, const PathInfo* ErrorPath, ULONG ErrorSlot, ULONG Tried) {
    GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPath(%d) %s, error Path-%d, controller %d, path mask %08x", __LINE__,
             Disk->MpdName, ErrorSlot, ErrorPath->ControllerNumber, Tried);
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
        const PathInfo* path = Disk->Paths[slot];
        if (path == NULL || slot == ErrorSlot) {
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPath(%d) %s, Path-%d, ignored", __LINE__, Disk->MpdName,
                     slot);
            continue;
        }
        GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPath(%d) %s, Path-%d, controller %d, state %d", __LINE__,
                 Disk->MpdName, slot, path->ControllerNumber, ReadNoFence(&path->PathState));
        if (GmpIsOtherPath(Disk, slot, ErrorSlot, Tried) && GmpRegisteredOrFree(Disk, path) &&
            path->ControllerNumber != ErrorPath->ControllerNumber) {
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPath(%d) %s, Path-%d selected", __LINE__, Disk->MpdName,
                     slot);
            return slot;
        }
    }
    if (Disk->ReserveState != DD_RESERVE_SCSI3)
        return kSearch;
    GmpTraceErrorPathGiven(Disk, ErrorPath);
    return ErrorSlot;
}

// The slot a hint asks for, kSearch when the general search is to choose.
ULONG GmpSlotByHint(const MPDISK* Disk, PSCSI_REQUEST_BLOCK Srb, const RequestContext* Request,
                    const PathInfo* ErrorPath, ULONG ErrorSlot, ULONG Tried) {
    ULONG hint = Request->RetryHint;
    const LONG state = ReadNoFence(&ErrorPath->PathState);
    if (hint == GM_HINT_SAME_PATH) {
        if (state == PathOpen)
            return ErrorSlot;
        if (state == PathDead || state == PathVerifying) {
            GM_TRACE(
                DL_IO_ERR,
                state == PathDead
                    ? "GmGetRetryPath(%d) %s, Srb %08x, Irp %08x, force retry on original dead Path-%d."
                    : "GmGetRetryPath(%d) %s, Srb %08x, Irp %08x, force retry on original verifying Path-%d.",
                __LINE__, Disk->MpdName, Srb, GmpIrpOfSrb(Srb), ErrorSlot);
            return ErrorSlot;
        }
        hint = GM_HINT_SAME_PATH_OPEN;
    }
    if (hint == GM_HINT_SAME_PATH_OPEN) {
        if (Request->RetryCount < GM_SAME_PATH_RETRIES && state == PathOpen)
            return ErrorSlot;
        hint = GM_HINT_SAME_PORT;
    }
    if (hint == GM_HINT_SAME_PORT || hint == GM_HINT_OTHER_PATH || hint == GM_HINT_OTHER_PORT) {
        // With an Open path on the preferred controller the general search
        // is the better judge: it keeps the request there.
        if (Disk->PathCount < 2 ||
            (Disk->PreferredControllerKnown != 0 && ReadNoFence(&Disk->PreferredPathCount) > 0))
            return kSearch;
        GmpPortRule rule = hint == GM_HINT_SAME_PORT    ? GmpSamePort
                           : hint == GM_HINT_OTHER_PORT ? GmpOtherPort
                                                        : GmpAnyPort;
        return GmpFirstOtherPath(Disk, ErrorPath, ErrorSlot, Tried, rule);
    }
    if (hint == HINT_RESERVED_PATH || hint == HINT_DIFFERENT_CONTROLLER) {
        // A disk of one path has no other to offer, and the general search
        // never offers the error path: the conflict is retried where it
        // arose, so that a lasting one ends by the interpreter's count.
        if (Disk->PathCount <= 1)
            return ErrorSlot;
        return hint == HINT_RESERVED_PATH ? GmpReservedPath(Disk, ErrorPath, ErrorSlot, Tried)
                                          : GmpOtherControllerPath(Disk, ErrorPath, ErrorSlot, Tried);
    }
    return kSearch;
}

// The general search's candidates.  "Preferred" stands for every controller
// when the disk knows no preferred one.
struct GmpCandidates {
    ULONG Chosen = kSearch;     // taken at once
    ULONG FirstClean = kSearch; // the first clean one, on a SCSI-2-reserved disk
    ULONG CleanOther = kSearch; // the last clean one on another controller
    ULONG ErringPreferred = kSearch;
    ULONG ErringOther = kSearch;
    ULONG DeadPreferred = kSearch; // the one declared dead earliest
    ULONG DeadOther = kSearch;
    ULONG DeadSpent = kSearch; // the one dead earliest of those whose failbacks are used up
};

// Keeps the Dead candidate declared dead earliest (the smallest
// DeathSelectTotal), the first on a tie.
VOID GmpKeepEarliestDead(const MPDISK* Disk, ULONG* Kept, ULONG Slot) {
    if (*Kept == kSearch || Disk->Paths[Slot]->DeathSelectTotal < Disk->Paths[*Kept]->DeathSelectTotal)
        *Kept = Slot;
}

VOID GmpSortCandidate(const MPDISK* Disk, ULONG Slot, ULONG ErrorSlot, ULONG Tried, ULONG DeadFailbackLimit,
                      GmpCandidates* Found) {
    const PathInfo* path = Disk->Paths[Slot];
    if (Slot == ErrorSlot || (Tried & GmSlotBit(Slot)) != 0 || !GmpGroupInService(path))
        return;
    const BOOLEAN known = Disk->PreferredControllerKnown != 0;
    const BOOLEAN otherController = known && !GmIsOnPreferredController(Disk, path);
    const LONG state = ReadNoFence(&path->PathState);
    if (state == PathOpen) {
        const BOOLEAN reserved = Disk->ReserveState == DD_RESERVE_SCSI2;
        const PathInfo* primary = GmSlotPath(Disk, Disk->PrimaryPath);
        if (reserved && primary != NULL && path->AdapterIndex == primary->AdapterIndex) {
            Found->Chosen = Slot;
        } else if (path->ErrorSinceSelect != 0 || path->ErrorCount > 0) {
            if (otherController)
                Found->ErringOther = Slot;
            else
                Found->ErringPreferred = Slot;
        } else if (!reserved) {
            if (otherController)
                Found->CleanOther = Slot;
            else
                Found->Chosen = Slot;
        } else if (Found->FirstClean == kSearch) {
            Found->FirstClean = Slot;
        }
    } else if (state == PathDead && path->FailbackCount < DeadFailbackLimit) {
        GmpKeepEarliestDead(Disk, otherController ? &Found->DeadOther : &Found->DeadPreferred, Slot);
    } else if (state == PathDead) {
        GmpKeepEarliestDead(Disk, &Found->DeadSpent, Slot);
    }
}

// The general search over every slot.
ULONG GmpGeneralSearch(PMPDISK Disk, PDSM_IDS DsmIds, ULONG ErrorSlot, ULONG Tried, ULONG DeadFailbackLimit) {
    GmpCandidates found;
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS && found.Chosen == kSearch;
         slot++) {
        const PathInfo* path = Disk->Paths[slot];
        if (path == NULL) {
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s, Path-%d is NULL.", __LINE__, Disk->MpdName,
                     slot);
            continue;
        }
        const LONG state = ReadNoFence(&path->PathState);
        if ((state != PathOpen && state != PathDead) || path->PathMode != DD_PATH_MODE_NORMAL) {
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s, Path-%d, state %d, mode %d, unavailable.",
                     __LINE__, Disk->MpdName, slot, state, path->PathMode);
            continue;
        }
        if (!GmIsInDsmIds(path, DsmIds)) {
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s, Path-%d not in list.", __LINE__,
                     Disk->MpdName, slot);
            continue;
        }
        GmpSortCandidate(Disk, slot, ErrorSlot, Tried, DeadFailbackLimit, &found);
    }

    const BOOLEAN known = Disk->PreferredControllerKnown != 0;
    ULONG slot = found.Chosen != kSearch ? found.Chosen : found.FirstClean;
    if (slot == kSearch && known && found.ErringPreferred != kSearch) {
        GM_TRACE(
            DL_IO_ERR,
            "GmGetRetryPathEx(%d) I/O error %s, failed Path-%d, controller supported, use recovery Path-%d.",
            __LINE__, Disk->MpdName, ErrorSlot, found.ErringPreferred);
        slot = found.ErringPreferred;
    }
    if (slot == kSearch && !known && found.ErringPreferred != kSearch) {
        // Without a preferred controller a path that keeps failing is left
        // alone; a Dead path is tried before it.
        GM_TRACE(DL_IO_ERR,
                 "GmGetRetryPathEx(%d) I/O error %s, fail Path-%d, recovery Path-%d, >>>> no path found\n",
                 __LINE__, Disk->MpdName, ErrorSlot, found.ErringPreferred);
    }
    if (slot == kSearch && found.DeadPreferred != kSearch) {
        slot = found.DeadPreferred;
        Disk->Paths[slot]->FailbackCount++;
        GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s auto failback to dead Path-%d.", __LINE__,
                 Disk->MpdName, slot);
    }
    if (slot == kSearch && known) {
        if (found.CleanOther != kSearch) {
            slot = found.CleanOther;
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s, use alternate Path-%d.", __LINE__,
                     Disk->MpdName, slot);
        } else if (found.ErringOther != kSearch) {
            slot = found.ErringOther;
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s, use alternate recovery Path-%d.", __LINE__,
                     Disk->MpdName, slot);
        } else if (found.DeadOther != kSearch) {
            slot = found.DeadOther;
            Disk->Paths[slot]->FailbackCount++;
            GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s auto failback to alt dead Path-%d.", __LINE__,
                     Disk->MpdName, slot);
        }
    }
    // A Dead path's failbacks are counted across all requests and cleared
    // only when the path is brought back, so they can be used up while its
    // link is down and leave it unused once the link has returned, the only
    // path that works, until the next verification.  Before a request fails
    // for want of a path it tries such a path, once (it is then tried).
    if (slot == kSearch && found.DeadSpent != kSearch) {
        slot = found.DeadSpent;
        Disk->Paths[slot]->FailbackCount++;
        GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPathEx(%d) %s, last resort: dead Path-%d.", __LINE__,
                 Disk->MpdName, slot);
    }
    return slot;
}

} // namespace

ULONG GmGetRetryPath(PDsmContext Context, PMPDISK Disk, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request,
                     PDSM_IDS DsmIds, PULONG TriedMask) {
    PPathInfo errorPath = Request->CurrentPath;
    // A path that does not hold its slot in this disk is never chosen and
    // never indexes the slot array.
    ULONG errorSlot = errorPath != NULL ? errorPath->PathNumber : GM_NO_PATH;
    if (GmSlotPath(Disk, errorSlot) != errorPath)
        errorSlot = GM_NO_PATH;
    GM_TRACE(DL_FAILOVER_TRC, "GmGetRetryPath(%d) %s Srb %08x Irp %08x resubmitted, OrgPath-%d, Hint %d.",
             __LINE__, Disk->MpdName, Srb, GmpIrpOfSrb(Srb), errorSlot, Request->RetryHint);

    ULONG tried = Request->TriedPaths;
    ULONG slot = kSearch;
    BOOLEAN byHint = FALSE;
    if (errorSlot != GM_NO_PATH) {
        GmUpdateCounterAndState(Context, Disk, errorSlot, Request->ErrorType);
        tried |= GmSlotBit(errorSlot);

        PCGM_MODEL_SETTINGS model = GmModelSettings(Disk->ModelIndex);
        const ULONG singlePathRetryLimit = model != NULL ? model->SinglePathRetryLimit : 0;
        const PathInfo* primary = GmSlotPath(Disk, Disk->PrimaryPath);
        if ((Disk->Policy == DD_LB_SINGLE_PATH || Disk->PathCount == 1) &&
            Disk->SinglePathRetries < singlePathRetryLimit && GmIsInDsmIds(errorPath, DsmIds)) {
            Disk->SinglePathRetries++;
            slot = errorSlot;
        } else if (Disk->ReserveState == DD_RESERVE_SCSI2 && primary != NULL &&
                   ReadNoFence(&primary->PathState) == PathOpen && GmIsInDsmIds(primary, DsmIds)) {
            slot = Disk->PrimaryPath;
        } else {
            byHint = TRUE;
            slot = GmpSlotByHint(Disk, Srb, Request, errorPath, errorSlot, tried);
            if (slot != kSearch && !GmIsInDsmIds(Disk->Paths[slot], DsmIds)) {
                GM_TRACE(DL_FAILOVER_TRC,
                         "GmGetRetryPathEx(%d): %s, Srb %08x, retry Path-%d not in the list.", __LINE__,
                         Disk->MpdName, Srb, slot);
                slot = kSearch;
            }
        }
    }
    if (slot == kSearch) {
        PCGM_MODEL_SETTINGS model = GmModelSettings(Disk->ModelIndex);
        slot = GmpGeneralSearch(Disk, DsmIds, errorSlot, tried, model != NULL ? model->DeadFailbackLimit : 0);
        // Hint 9 without a path elsewhere retries where it failed.
        if (slot == kSearch && byHint && Request->RetryHint == HINT_DIFFERENT_CONTROLLER &&
            Disk->PathCount > 1 && GmIsInDsmIds(errorPath, DsmIds)) {
            GmpTraceErrorPathGiven(Disk, errorPath);
            slot = errorSlot;
        }
    }

    *TriedMask = tried;
    if (slot == kSearch) {
        GM_TRACE(DL_IO_ERR, "GmGetRetryPathEx(%d) %s Srb %08x, Irp %08x, Org %d, >>>>> no path found.",
                 __LINE__, Disk->MpdName, Srb, GmpIrpOfSrb(Srb), errorSlot);
        return GM_NO_PATH;
    }
    PPathInfo path = Disk->Paths[slot];
    Disk->LastPath = slot;
    path->SelectCount++;
    if (path->Adapter != NULL)
        InterlockedIncrement(&GmAdapterSlot(path->Adapter)->SelectCount);
    GM_TRACE(DL_FAILOVER_TRC,
             "GmGetRetryPathEx(%d) %s Srb %08x, Irp %08x, OrgErrPath-%d, RetryPath-%d, State %d, DsmId %08x, "
             "PathId %08x.",
             __LINE__, Disk->MpdName, Srb, GmpIrpOfSrb(Srb), errorSlot, slot, ReadNoFence(&path->PathState),
             path, path->Group);
    return slot;
}

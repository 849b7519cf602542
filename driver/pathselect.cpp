// OstrelDSM: path selection and the load-balance policies.
//
// GmGetPathEx and everything it calls run at dispatch level under the disk's
// lock, on every request: no allocation, no wait, no other lock, and no
// trace work unless the category is on.  Scans index a slot only below 32
// and below NextPathNumber (GmSlotPath).  MPIO's identifier list is turned
// once per call into a mask of listed slots, so a scan costs one test per
// slot however long the list is.
#include "pathselect.h"

#include <scsi.h>

#include "registry.h"
#include "trace.h"

volatile LONG gGmLoadBalanceSeed = GM_LOAD_BALANCE_SEED;

namespace {

// What a disk without a model row uses: the values every row ships.
constexpr ULONG kDefaultBypassThreshold = 3;
constexpr ULONG kDefaultAdapterWeight[GM_ADAPTER_WEIGHT_COUNT] = {80, 90, 10, 10};

// A CSV disk scans again while only unregistered paths stood in the way:
// the registration runs on another processor and is usually done at once.
constexpr ULONG kCsvRescans = 10;

// Policies 6, 7 and 8 restrict themselves to the preferred controller in
// this controller mode.
constexpr ULONG kPreferredControllerMode = 2;

constexpr ULONG kAllSlots = 0xFFFFFFFF;

inline ULONG GmpScanEnd(const MPDISK* Disk) {
    return Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_MAX_PATHS;
}

inline BOOLEAN GmpUsable(const PathInfo* Path) {
    return GmPathState(Path) == PathOpen && Path->PathMode == DD_PATH_MODE_NORMAL;
}

inline ULONG GmpReadStat(const uint32_t* Counter) {
    return (ULONG)ReadNoFence(reinterpret_cast<volatile const LONG*>(Counter));
}

ULONG GmpBypassThreshold(const MPDISK* Disk) {
    PCGM_MODEL_SETTINGS row = GmModelSettings(Disk->ModelIndex);
    return row != NULL ? row->BypassThreshold : kDefaultBypassThreshold;
}

const ULONG* GmpAdapterWeights(const MPDISK* Disk) {
    PCGM_MODEL_SETTINGS row = GmModelSettings(Disk->ModelIndex);
    return row != NULL ? row->AdapterWeight : kDefaultAdapterWeight;
}

// The disk of the list: that of its first identifier.  NULL for an absent or
// empty list or a first identifier without a disk.
PMPDISK GmpListDisk(const DSM_IDS* DsmList) {
    if (DsmList == NULL || DsmList->Count == 0 || DsmList->IdList[0] == NULL)
        return NULL;
    return static_cast<const PathInfo*>(DsmList->IdList[0])->Disk;
}

// Bit s set: slot s's path is in the list.  The identifiers are the
// driver's own path records; one that is not in its slot of this disk is
// not counted.
ULONG GmpListedSlots(const MPDISK* Disk, const DSM_IDS* DsmList) {
    if (DsmList == NULL)
        return kAllSlots;
    ULONG listed = 0;
    for (ULONG i = 0; i < DsmList->Count; i++) {
        const auto* id = static_cast<const PathInfo*>(DsmList->IdList[i]);
        if (id != NULL && GmSlotPath(Disk, id->PathNumber) == id)
            listed |= GmSlotBit(id->PathNumber);
    }
    return listed;
}

inline BOOLEAN GmpListedPath(const MPDISK* Disk, ULONG Slot, ULONG Listed) {
    return GmSlotPath(Disk, Slot) != NULL && (Listed & GmSlotBit(Slot)) != 0;
}

// TRUE when a request may be handed to the path: it is Open, or Dead (it
// may answer again) unless taken out of service by hand.  Closed, Verifying
// and the other states have no device to carry it.
inline BOOLEAN GmpCarries(const PathInfo* Path) {
    const LONG state = GmPathState(Path);
    return state == PathOpen || (state == PathDead && Path->PathMode != DD_PATH_MODE_MANUAL_OFFLINE);
}

// GmpCarries for a slot's path that MPIO lists.
inline BOOLEAN GmpCanCarry(const MPDISK* Disk, ULONG Slot, ULONG Listed) {
    return GmpListedPath(Disk, Slot, Listed) && GmpCarries(Disk->Paths[Slot]);
}

// Which tests a scan applies to a slot.
enum GmpTests : ULONG {
    GmpAvailable = 0,      // Open or Dead, mode Normal, listed
    GmpRegistered = 1,     // and registered under persistent reservation
    GmpSinglePathForm = 2, // trace in the Single Path scan's form
};

// Traces why a slot's path failed the scan's tests (Path NULL for an empty
// slot) and sets *NotRegistered when it failed only for not being
// registered.  Off the common road, so kept out of GmpConsider.
VOID GmpReject(PMPDISK Disk, ULONG Slot, const PathInfo* Path, ULONG Listed, ULONG Tests,
               PBOOLEAN NotRegistered) {
    if (Path == NULL) {
        if (Slot >= GmpScanEnd(Disk))
            return;
        if (Tests & GmpSinglePathForm)
            GM_TRACE(DL_IO_TRC, "GmGetPathEx: %s, Path-%d is NULL.", Disk->MpdName, Slot);
        else
            GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, Path-%d is NULL.", __LINE__, Disk->MpdName, Slot);
        return;
    }
    const LONG state = GmPathState(Path);
    if ((state != PathOpen && state != PathDead) || Path->PathMode != DD_PATH_MODE_NORMAL) {
        if (Tests & GmpSinglePathForm)
            GM_TRACE(DL_IO_TRC, "GmGetPathEx: %s, Path-%d, state %d, mode %d, unavailable.", Disk->MpdName,
                     Slot, state, Path->PathMode);
        else
            GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, Path-%d, state %d, mode %d, unavailable.", __LINE__,
                     Disk->MpdName, Slot, state, Path->PathMode);
        return;
    }
    if ((Listed & GmSlotBit(Slot)) == 0) {
        GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, Path-%d not in DsmList.", __LINE__, Disk->MpdName, Slot);
        return;
    }
    GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, Path-%d not registered.", __LINE__, Disk->MpdName, Slot);
    if (NotRegistered != NULL)
        *NotRegistered = TRUE;
}

// The slot's path when it passes the scan's tests: Open or Dead, mode
// Normal, listed and, with GmpRegistered, registered while the disk is under
// persistent reservation.  Else NULL, the reason traced.
inline PPathInfo GmpConsider(PMPDISK Disk, ULONG Slot, ULONG Listed, ULONG Tests,
                             PBOOLEAN NotRegistered = NULL) {
    PPathInfo path = GmSlotPath(Disk, Slot);
    if (path != NULL) {
        const LONG state = GmPathState(path);
        if ((state == PathOpen || state == PathDead) && path->PathMode == DD_PATH_MODE_NORMAL &&
            (Listed & GmSlotBit(Slot)) != 0 &&
            ((Tests & GmpRegistered) == 0 || Disk->ReserveState != DD_RESERVE_SCSI3 || path->Registered))
            return path;
    }
    GmpReject(Disk, Slot, path, Listed, Tests, NotRegistered);
    return NULL;
}

// TRUE when the path is passed over this time: it is Dead, or it has erred
// and has been passed over fewer times than the model allows.
BOOLEAN GmpBypass(PMPDISK Disk, PPathInfo Path, ULONG Slot, ULONG Threshold) {
    if (GmPathState(Path) != PathDead && !(Path->ErrorCount > 0 && Path->BypassCount < Threshold))
        return FALSE;
    if (Path->BypassCount != 0xFFFFFFFF)
        Path->BypassCount++;
    GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, bypass Path-%d, count %d.", __LINE__, Disk->MpdName, Slot,
             Path->BypassCount);
    return TRUE;
}

// A draw from the driver-wide generator: an index below Count (Count > 0).
ULONG GmpRandomIndex(ULONG Count) {
    ULONG seed = (ULONG)ReadNoFence(&gGmLoadBalanceSeed) * 1103515245u + 12345u;
    WriteNoFence(&gGmLoadBalanceSeed, (LONG)seed);
    return ((seed >> 16) & 0x7FFF) % Count;
}

// What the scans of the policies that weigh every path (2, 3, 6, 7, 8) ask
// of the listed slots' paths, read in one pass: bit s for slot s.  With
// these a choice visits only the paths it weighs, not every path of the
// disk.  Read afresh for each choice, so whatever changed a path since the
// last one is seen.  The scans that trace the paths they pass over (the
// request-road category on) visit every path as before.
struct GmpSlotMasks {
    // Passes GmpConsider's tests with GmpRegistered: Open or Dead, mode
    // Normal, listed, registered while the disk is under persistent
    // reservation.
    ULONG Candidates;
    ULONG Open;      // candidates that are Open (Dead otherwise)
    ULONG Erring;    // candidates with an error counted
    ULONG Preferred; // candidates on the preferred controller
    // Open or Dead, mode Normal and listed, but not registered under
    // persistent reservation.
    ULONG NotRegistered;
};

inline GmpSlotMasks GmpReadSlots(const MPDISK* Disk, ULONG Listed) {
    if (Listed == kAllSlots) {
        // No list: every slot that holds a path.
        Listed = 0;
        for (ULONG slot = 0; slot < GmpScanEnd(Disk); slot++)
            Listed |= Disk->Paths[slot] != NULL ? GmSlotBit(slot) : 0;
    }
    // Every listed slot holds its path (GmpListedSlots).  Kept in registers
    // and set without branches: the pass costs a few loads a path.
    const BOOLEAN reservation = Disk->ReserveState == DD_RESERVE_SCSI3;
    const ULONG preferredByte =
        Disk->PreferredControllerKnown != 0 ? Disk->PreferredController & 0xFF : 0x100;
    ULONG candidates = 0, open = 0, erring = 0, preferred = 0, notRegistered = 0;
    ULONG slot;
    for (ULONG rest = Listed; BitScanForward(&slot, rest); rest &= rest - 1) {
        const PathInfo* path = Disk->Paths[slot];
        const LONG state = GmPathState(path);
        const ULONG bit = 1u << slot;
        const ULONG available =
            (state == PathOpen || state == PathDead) && path->PathMode == DD_PATH_MODE_NORMAL ? bit : 0;
        const ULONG registered = !reservation || path->Registered ? available : 0;
        notRegistered |= available & ~registered;
        candidates |= registered;
        open |= state == PathOpen ? registered : 0;
        erring |= path->ErrorCount > 0 ? registered : 0;
        preferred |= (path->ControllerNumber & 0xFF) == preferredByte ? registered : 0;
    }
    return GmpSlotMasks{candidates, open, erring, preferred, notRegistered};
}

inline ULONG GmpLowestSlot(ULONG Mask) {
    ULONG slot;
    return BitScanForward(&slot, Mask) ? slot : GM_NO_PATH;
}

inline ULONG GmpHighestSlot(ULONG Mask) {
    ULONG slot;
    return BitScanReverse(&slot, Mask) ? slot : GM_NO_PATH;
}

// The slots below Slot (all 32 for a slot of 32 and above).
inline ULONG GmpSlotsBelow(ULONG Slot) {
    return Slot < GM_MAX_PATHS ? GmSlotBit(Slot) - 1 : kAllSlots;
}

// The candidates among Slots that GmpBypass passes over this time, in slot
// order, with its counting: only a Dead or erring path may be.
ULONG GmpBypassed(PMPDISK Disk, const GmpSlotMasks& Masks, ULONG Slots, ULONG Threshold) {
    ULONG bypassed = 0;
    ULONG slot;
    for (ULONG rest = Slots & (~Masks.Open | Masks.Erring); BitScanForward(&slot, rest); rest &= rest - 1) {
        if (GmpBypass(Disk, Disk->Paths[slot], slot, Threshold))
            bypassed |= GmSlotBit(slot);
    }
    return bypassed;
}

// The first slot, in slot order, whose path passes the scan's tests and,
// when OpenOnly, is Open.
ULONG GmpFirstSlot(PMPDISK Disk, ULONG Listed, BOOLEAN OpenOnly, ULONG Tests = GmpAvailable) {
    const ULONG end = GmpScanEnd(Disk);
    for (ULONG slot = 0; slot < end; slot++) {
        PPathInfo path = GmpConsider(Disk, slot, Listed, Tests);
        if (path != NULL && (!OpenOnly || GmPathState(path) == PathOpen))
            return slot;
    }
    return GM_NO_PATH;
}

// Where a rotation over the slots after LastPath starts.  Slots at and
// above NextPathNumber hold nothing, so turning over the slots below it
// (end) visits the paths in the order a turn over all 32 slots would.
inline ULONG GmpRotationStart(const MPDISK* Disk, ULONG End) {
    const ULONG first = (Disk->LastPath + 1) % GM_MAX_PATHS;
    return first < End ? first : 0;
}

// The first usable slot after LastPath, wrapping over all 32 slots so that
// LastPath itself comes last; with PreferredOnly, on the preferred
// controller only.  GM_NO_PATH when there is none.
ULONG GmpNextInTurn(PMPDISK Disk, ULONG Listed, BOOLEAN PreferredOnly) {
    const ULONG end = GmpScanEnd(Disk);
    const ULONG first = GmpRotationStart(Disk, end);
    for (ULONG i = 0; i < end; i++) {
        const ULONG slot = first + i < end ? first + i : first + i - end;
        PPathInfo path = GmpConsider(Disk, slot, Listed, GmpRegistered);
        if (path == NULL || !GmpUsable(path))
            continue;
        if (PreferredOnly && !GmIsOnPreferredController(Disk, path))
            continue;
        return slot;
    }
    return GM_NO_PATH;
}

ULONG GmpRoundRobin(PMPDISK Disk, ULONG Listed) {
    const ULONG slot = GmpNextInTurn(Disk, Listed, FALSE);
    if (slot == GM_NO_PATH) {
        GM_TRACE(DL_IO_TRC, "GmLBalanceRoundRobin(%d) %s, returning last I/O Path-%d.", __LINE__,
                 Disk->MpdName, Disk->LastPath);
        return Disk->LastPath;
    }
    Disk->LastPath = slot;
    return slot;
}

ULONG GmpRoundRobinWithSubset(PMPDISK Disk, ULONG Listed) {
    ULONG slot = GmpNextInTurn(Disk, Listed, TRUE);
    if (slot == GM_NO_PATH) {
        slot = GmpRoundRobin(Disk, Listed);
        GM_TRACE(DL_IO_TRC, "GmLBalanceRoundRobinWithSubset(%d) %s, returning last I/O Path or from rr-%d.",
                 __LINE__, Disk->MpdName, slot);
        return slot;
    }
    Disk->LastPath = slot;
    return slot;
}

// Failover Only's last step, shared by both scans: a usable primary on the
// preferred controller stays; a preferred candidate otherwise takes over the
// primary role; without one, the usable primary, else any Open path.
ULONG GmpFailoverOnlyPick(PMPDISK Disk, ULONG Primary, BOOLEAN PrimaryUsable, ULONG Candidate,
                          ULONG Fallback) {
    if (Candidate != GM_NO_PATH) {
        if (!PrimaryUsable)
            return Candidate;
        if (GmIsOnPreferredController(Disk, GmSlotPath(Disk, Primary)))
            return Primary;
        Disk->PrimaryPath = Candidate;
        return Candidate;
    }
    return PrimaryUsable ? Primary : Fallback;
}

// What GmpFailoverOnly's scan finds, from the masks: the same slots, the
// same paths passed over and counted.
ULONG GmpFailoverOnlyFromMasks(PMPDISK Disk, ULONG Listed) {
    const GmpSlotMasks masks = GmpReadSlots(Disk, Listed);
    const ULONG threshold = GmpBypassThreshold(Disk);
    const ULONG primary = Disk->PrimaryPath;
    const ULONG primaryBit = GmSlotBit(primary) & masks.Candidates;
    // The scan stops at a preferred primary that is not passed over; it
    // is passed over for its own state alone.
    ULONG scanned = masks.Candidates;
    if (primaryBit != 0 && (masks.Preferred & primaryBit) != 0) {
        const PathInfo* path = Disk->Paths[primary];
        const BOOLEAN passedOver = (masks.Open & primaryBit) == 0 ||
                                   ((masks.Erring & primaryBit) != 0 && path->BypassCount < threshold);
        if (!passedOver)
            scanned &= GmpSlotsBelow(primary) | primaryBit;
    }
    const ULONG kept = scanned & ~GmpBypassed(Disk, masks, scanned, threshold);
    // The last Open path, an erring primary only when no Open path comes
    // before it.
    ULONG open = scanned & masks.Open;
    if ((open & primaryBit & masks.Erring) != 0 && (open & GmpSlotsBelow(primary)) != 0)
        open &= ~primaryBit;
    const ULONG fallback = GmpHighestSlot(open);
    const ULONG candidate = GmpHighestSlot(kept & masks.Preferred);
    const BOOLEAN primaryUsable = (kept & primaryBit) != 0;
    return GmpFailoverOnlyPick(Disk, primary, primaryUsable, candidate, fallback);
}

// Failover Only: the primary path while it is usable; a usable path on the
// preferred controller takes over the primary role from one that is not.
ULONG GmpFailoverOnly(PMPDISK Disk, ULONG Listed) {
    if (!GmTraceOn(DL_IO_TRC))
        return GmpFailoverOnlyFromMasks(Disk, Listed);
    const ULONG threshold = GmpBypassThreshold(Disk);
    const ULONG primary = Disk->PrimaryPath;
    const ULONG end = GmpScanEnd(Disk);
    ULONG fallback = GM_NO_PATH;
    ULONG candidate = GM_NO_PATH;
    BOOLEAN primaryUsable = FALSE;
    for (ULONG slot = 0; slot < end; slot++) {
        PPathInfo path = GmpConsider(Disk, slot, Listed, GmpRegistered);
        if (path == NULL)
            continue;
        // Any Open path will do when nothing better is found, an erring
        // primary only when it is the first.
        if (GmPathState(path) == PathOpen &&
            (fallback == GM_NO_PATH || !(slot == primary && path->ErrorCount > 0)))
            fallback = slot;
        if (GmpBypass(Disk, path, slot, threshold))
            continue;
        if (slot == primary)
            primaryUsable = TRUE;
        if (GmIsOnPreferredController(Disk, path)) {
            candidate = slot;
            if (slot == primary) {
                GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s %d Found prefered primary path %d", __LINE__,
                         Disk->MpdName, slot, primary);
                break;
            }
        }
    }
    return GmpFailoverOnlyPick(Disk, primary, primaryUsable, candidate, fallback);
}

ULONG GmpAdapterWeight(const PathInfo* Path, const ULONG* Weight) {
    if (Path->Adapter == NULL)
        return 0;
    const DD_IO_STATS* stats = &Path->Adapter->Stats;
    return Weight[0] * GmpReadStat(&stats->active_read_io) +
           Weight[1] * GmpReadStat(&stats->active_write_io) +
           Weight[2] * GmpReadStat(&stats->active_read_sector) +
           Weight[3] * GmpReadStat(&stats->active_write_sector);
}

// Least I/O and weight: the path whose adapter carries the least weighted
// outstanding work, preferring the preferred controller while it has Open
// paths; equal weights are drawn at random.  FirstScan: the scans already
// made (the first one from the masks).
ULONG GmpLeastIoAndWeightScans(PMPDISK Disk, ULONG Listed, ULONG FirstScan) {
    const ULONG threshold = GmpBypassThreshold(Disk);
    const ULONG* weights = GmpAdapterWeights(Disk);
    ULONG least[GM_MAX_PATHS];
    ULONG other[GM_MAX_PATHS];
    ULONG leastCount = 0;
    ULONG otherCount = 0;
    ULONG leastWeight = 0;
    ULONG alive = GM_NO_PATH;
    ULONG clean = GM_NO_PATH;
    for (ULONG rescans = FirstScan;; rescans++) {
        BOOLEAN notRegistered = FALSE;
        const ULONG end = GmpScanEnd(Disk);
        for (ULONG slot = 0; slot < end; slot++) {
            PPathInfo path = GmpConsider(Disk, slot, Listed, GmpRegistered, &notRegistered);
            if (path == NULL)
                continue;
            if (GmPathState(path) == PathOpen) {
                if (alive == GM_NO_PATH) {
                    alive = slot;
                    GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, alive Path-%d.", __LINE__, Disk->MpdName, slot);
                }
                if (clean == GM_NO_PATH && path->ErrorCount == 0) {
                    clean = slot;
                    GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, clean Path-%d.", __LINE__, Disk->MpdName, slot);
                }
            }
            if (GmpBypass(Disk, path, slot, threshold))
                continue;
            if (Disk->PreferredControllerKnown && ReadNoFence(&Disk->PreferredPathCount) > 0 &&
                !GmIsOnPreferredController(Disk, path)) {
                // Another controller's path is kept for when the preferred
                // controller has none to offer; the last one used is left
                // out so that the load moves on.
                if (slot != Disk->LastPath)
                    other[otherCount++] = slot;
                continue;
            }
            const ULONG weight = GmpAdapterWeight(path, weights);
            if (leastCount == 0 || weight < leastWeight) {
                leastWeight = weight;
                least[0] = slot;
                leastCount = 1;
            } else if (weight == leastWeight) {
                least[leastCount++] = slot;
            }
        }
        if (leastCount != 0 || otherCount != 0 || clean != GM_NO_PATH || alive != GM_NO_PATH)
            break;
        if (!Disk->IsDiskCSV || !notRegistered || rescans >= kCsvRescans)
            break;
        GM_TRACE(DL_IO_ERR, "GmGetPathEx(%d) %s, CSV notRegisteredLoop=%d", __LINE__, Disk->MpdName,
                 rescans + 1);
    }
    if (leastCount != 0)
        return least[leastCount == 1 ? 0 : GmpRandomIndex(leastCount)];
    if (otherCount != 0)
        return other[otherCount == 1 ? 0 : GmpRandomIndex(otherCount)];
    return clean != GM_NO_PATH ? clean : alive;
}

// The first scan of GmpLeastIoAndWeightScans from the masks; a CSV disk
// that finds nothing while only unregistered paths stood in the way goes on
// with its scans again.
ULONG GmpLeastIoAndWeight(PMPDISK Disk, ULONG Listed) {
    if (GmTraceOn(DL_IO_TRC))
        return GmpLeastIoAndWeightScans(Disk, Listed, 0);
    const GmpSlotMasks masks = GmpReadSlots(Disk, Listed);
    const ULONG kept =
        masks.Candidates & ~GmpBypassed(Disk, masks, masks.Candidates, GmpBypassThreshold(Disk));
    ULONG weighed = kept;
    ULONG others = 0;
    if (Disk->PreferredControllerKnown && ReadNoFence(&Disk->PreferredPathCount) > 0) {
        weighed = kept & masks.Preferred;
        others = kept & ~masks.Preferred & ~GmSlotBit(Disk->LastPath);
    }
    const ULONG* weights = GmpAdapterWeights(Disk);
    ULONG least[GM_MAX_PATHS];
    ULONG leastCount = 0;
    ULONG leastWeight = 0;
    ULONG slot;
    for (ULONG rest = weighed; BitScanForward(&slot, rest); rest &= rest - 1) {
        const ULONG weight = GmpAdapterWeight(Disk->Paths[slot], weights);
        if (leastCount == 0 || weight < leastWeight) {
            leastWeight = weight;
            least[0] = slot;
            leastCount = 1;
        } else if (weight == leastWeight) {
            least[leastCount++] = slot;
        }
    }
    if (leastCount != 0)
        return least[leastCount == 1 ? 0 : GmpRandomIndex(leastCount)];
    if (others != 0) {
        ULONG other[GM_MAX_PATHS];
        ULONG otherCount = 0;
        for (ULONG rest = others; BitScanForward(&slot, rest); rest &= rest - 1)
            other[otherCount++] = slot;
        return other[otherCount == 1 ? 0 : GmpRandomIndex(otherCount)];
    }
    const ULONG open = masks.Candidates & masks.Open;
    const ULONG clean = GmpLowestSlot(open & ~masks.Erring);
    if (clean != GM_NO_PATH)
        return clean;
    if (open != 0)
        return GmpLowestSlot(open);
    if (!Disk->IsDiskCSV || masks.NotRegistered == 0)
        return GM_NO_PATH;
    GM_TRACE(DL_IO_ERR, "GmGetPathEx(%d) %s, CSV notRegisteredLoop=%d", __LINE__, Disk->MpdName, 1);
    return GmpLeastIoAndWeightScans(Disk, Listed, 1);
}

// Costs of policies 6, 7 and 8; the least wins.
enum class GmpCost { ServiceTime, QueueDepth, Bytes };

// The usable path of least cost, or of least cost on the preferred
// controller in controller mode 2; LastPath when no path is usable.
ULONG GmpLeastCost(PMPDISK Disk, ULONG Listed, GmpCost Cost) {
    // The summed age of a path's outstanding requests, now x count - sum of
    // start times, is computed modulo 2^64: the true value is small, the
    // product need not be.
    const ULONGLONG now =
        Cost == GmpCost::ServiceTime ? (ULONGLONG)KeQueryPerformanceCounter(NULL).QuadPart : 0;
    const ULONG end = GmpScanEnd(Disk);
    const ULONG first = Cost == GmpCost::QueueDepth ? 0 : GmpRotationStart(Disk, end);
    auto costOf = [Cost, now](const PathInfo* path) -> LONGLONG {
        switch (Cost) {
        case GmpCost::ServiceTime:
            return (LONGLONG)((ULONGLONG)(LONGLONG)ReadNoFence(&path->OutstandingCount) * now -
                              (ULONGLONG)ReadNoFence64(&path->StartTimeSum));
        case GmpCost::QueueDepth:
            return path->Group != NULL ? ReadNoFence(&path->Group->OutstandingCount) : 0;
        default:
            return (LONG)(ULONG)ReadNoFence64(&path->OutstandingBytes);
        }
    };
    ULONG result = GM_NO_PATH;
    if (!GmTraceOn(DL_IO_TRC)) {
        // The usable paths in turn from `first`: those on the preferred
        // controller alone when they decide (controller mode 2), the
        // first of least cost wins.
        const GmpSlotMasks masks = GmpReadSlots(Disk, Listed);
        ULONG usable = masks.Candidates & masks.Open;
        if (Disk->ControllerMode == kPreferredControllerMode && (usable & masks.Preferred) != 0)
            usable &= masks.Preferred;
        const ULONG before = GmpSlotsBelow(first);
        LONGLONG bestCost = 0;
        for (ULONG turn = 0; turn < 2; turn++) {
            ULONG slot;
            for (ULONG rest = turn == 0 ? usable & ~before : usable & before; BitScanForward(&slot, rest);
                 rest &= rest - 1) {
                const LONGLONG cost = costOf(Disk->Paths[slot]);
                if (result == GM_NO_PATH || cost < bestCost) {
                    result = slot;
                    bestCost = cost;
                }
            }
        }
    } else {
        ULONG best = GM_NO_PATH;
        ULONG preferred = GM_NO_PATH;
        LONGLONG bestCost = 0;
        LONGLONG preferredCost = 0;
        for (ULONG i = 0; i < end; i++) {
            const ULONG slot = first + i < end ? first + i : first + i - end;
            PPathInfo path = GmpConsider(Disk, slot, Listed, GmpRegistered);
            if (path == NULL || !GmpUsable(path))
                continue;
            const LONGLONG cost = costOf(path);
            if (best == GM_NO_PATH || cost < bestCost) {
                best = slot;
                bestCost = cost;
            }
            if (GmIsOnPreferredController(Disk, path) && (preferred == GM_NO_PATH || cost < preferredCost)) {
                preferred = slot;
                preferredCost = cost;
            }
        }
        result =
            preferred != GM_NO_PATH && Disk->ControllerMode == kPreferredControllerMode ? preferred : best;
    }
    if (result == GM_NO_PATH)
        result = Disk->LastPath;
    if (result != Disk->LastPath) {
        Disk->LastPath = result;
    } else if (Cost == GmpCost::ServiceTime) {
        GM_TRACE(DL_IO_TRC, "GmLBalanceShortestQueueServiceTime(%d) %s, return last I/O Path-%d.", __LINE__,
                 Disk->MpdName, result);
    } else if (Cost == GmpCost::Bytes) {
        GM_TRACE(DL_IO_TRC, "GmLBalanceLeastBytes(%d) %s, return last I/O Path-%d.", __LINE__, Disk->MpdName,
                 result);
    }
    return result;
}

ULONG GmpSelectOtherController(PMPDISK Disk, ULONG Listed) {
    const ULONG end = GmpScanEnd(Disk);
    const PathInfo* unavailable = NULL;
    for (ULONG slot = 0; slot < end && unavailable == NULL; slot++) {
        const PathInfo* path = GmSlotPath(Disk, slot);
        if (path != NULL && path->ControllerState == GM_CONTROLLER_NODE_UNAVAILABLE)
            unavailable = path;
    }
    ULONG result = Disk->SavedPath;
    for (ULONG slot = 0; slot < end; slot++) {
        PPathInfo path = GmpConsider(Disk, slot, Listed, GmpRegistered);
        if (path == NULL || !GmpUsable(path) || path->ControllerState == GM_CONTROLLER_NODE_UNAVAILABLE)
            continue;
        if (unavailable != NULL && path->ControllerNumber == unavailable->ControllerNumber)
            continue;
        result = slot;
        break;
    }
    Disk->LastPath = result;
    return result;
}

// Fixed Path: the fixed path while MPIO lists it and it is Open, or Dead
// and not out of service by hand; otherwise the paths are weighed as under
// Least I/O and Weight.  A fixed path that was removed, is being verified or
// was taken offline must not hold the disk's I/O while others can carry it.
ULONG GmpFixedPath(PMPDISK Disk, ULONG Listed) {
    if (Disk->FixedPathEnabled && GmpCanCarry(Disk, Disk->FixedPath, Listed))
        return Disk->FixedPath;
    return GmpLeastIoAndWeight(Disk, Listed);
}

// Reserve: the primary path while it is Open, else an Open path on the
// primary's adapter, else any Open path.
ULONG GmpReservePath(PMPDISK Disk, ULONG Listed) {
    const ULONG primary = Disk->PrimaryPath;
    const PathInfo* primaryPath = GmSlotPath(Disk, primary);
    if (primaryPath != NULL && (Listed & GmSlotBit(primary)) && GmPathState(primaryPath) == PathOpen)
        return primary;
    const ULONG end = GmpScanEnd(Disk);
    ULONG first = GM_NO_PATH;
    ULONG result = GM_NO_PATH;
    for (ULONG slot = 0; slot < end && result == GM_NO_PATH; slot++) {
        PPathInfo path = GmpConsider(Disk, slot, Listed, GmpAvailable);
        if (path == NULL || GmPathState(path) != PathOpen)
            continue;
        if (first == GM_NO_PATH)
            first = slot;
        if (primaryPath != NULL && path->AdapterIndex == primaryPath->AdapterIndex)
            result = slot;
    }
    if (result == GM_NO_PATH)
        result = first;
    if (primaryPath != NULL && result != GM_NO_PATH)
        GM_TRACE(DL_FAILOVER_TRC, "GmGetPathEx(%d) %s, prim_Path-%d unavailable, use Path-%d.", __LINE__,
                 Disk->MpdName, primary, result);
    return result;
}

// A RESERVE on an unreserved disk: the first Open path that is not passed
// over, else an Open path on the preferred controller, else the last clean
// Open path.
ULONG GmpReserveCommandPath(PMPDISK Disk, ULONG Listed) {
    const ULONG threshold = GmpBypassThreshold(Disk);
    const ULONG end = GmpScanEnd(Disk);
    ULONG fallback = GM_NO_PATH;
    ULONG preferred = GM_NO_PATH;
    ULONG candidate = GM_NO_PATH;
    // The whole scan runs even after a candidate is found, so that every
    // erring path counts this selection as one it was passed over.
    for (ULONG slot = 0; slot < end; slot++) {
        PPathInfo path = GmpConsider(Disk, slot, Listed, GmpAvailable);
        if (path == NULL)
            continue;
        if (Disk->PreferredControllerKnown)
            GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, path, %d defcntrl %d, defcnt %d, pathcntrl %d", __LINE__,
                     Disk->MpdName, slot, Disk->PreferredController, ReadNoFence(&Disk->PreferredPathCount),
                     path->ControllerNumber);
        if (GmPathState(path) == PathOpen) {
            if (fallback == GM_NO_PATH || path->ErrorCount == 0)
                fallback = slot;
            if (preferred == GM_NO_PATH && GmIsOnPreferredController(Disk, path))
                preferred = slot;
        }
        if (GmpBypass(Disk, path, slot, threshold))
            continue;
        if (candidate == GM_NO_PATH)
            candidate = slot;
    }
    if (candidate != GM_NO_PATH)
        return candidate;
    return preferred != GM_NO_PATH ? preferred : fallback;
}

// LastPath, when it is listed, in mode Normal and Open.
ULONG GmpKeepLastPath(PMPDISK Disk, ULONG Listed) {
    const ULONG slot = Disk->LastPath;
    const PathInfo* path = GmSlotPath(Disk, slot);
    return path != NULL && (Listed & GmSlotBit(slot)) && GmpUsable(path) ? slot : GM_NO_PATH;
}

// TRUE for the reservation commands that take a reservation: RESERVE(6)
// or IOCTL_STORAGE_RESERVE.  Such commands are handled by the cluster code;
// they reach path selection only when it sends them.
BOOLEAN GmpTakesReservation(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    if (Irp != NULL) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            return stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_STORAGE_RESERVE;
        if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
            return FALSE;
    }
    return Srb != NULL && Srb->Function == SRB_FUNCTION_EXECUTE_SCSI && Srb->Cdb[0] == SCSIOP_RESERVE_UNIT;
}

// Device types (control code >> 16) whose control requests carry I/O.
constexpr ULONG kControllerDeviceType = 0x04;
constexpr ULONG kMassStorageDeviceType = 0x2D;

// TRUE for a data request: reads, writes, SCSI commands and the control
// requests of storage devices.  Everything else (flushes, other SRB
// functions, other control codes) is another request.
BOOLEAN GmpIsDataRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    if (Irp == NULL)
        return Srb != NULL && Srb->Function == SRB_FUNCTION_EXECUTE_SCSI;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return TRUE;
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        const ULONG deviceType = code >> 16;
        return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT ||
               deviceType == kControllerDeviceType || deviceType == kMassStorageDeviceType;
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return Srb != NULL && Srb->Function == SRB_FUNCTION_EXECUTE_SCSI;
    default:
        return FALSE;
    }
}

// The choosers the policy table names, each with the table's signature.
ULONG GmpSinglePath(PMPDISK Disk, ULONG Listed) {
    return GmpFirstSlot(Disk, Listed, TRUE, GmpSinglePathForm);
}

ULONG GmpLeastServiceTime(PMPDISK Disk, ULONG Listed) {
    return GmpLeastCost(Disk, Listed, GmpCost::ServiceTime);
}

ULONG GmpLeastQueueDepth(PMPDISK Disk, ULONG Listed) {
    return GmpLeastCost(Disk, Listed, GmpCost::QueueDepth);
}

ULONG GmpLeastBytes(PMPDISK Disk, ULONG Listed) {
    return GmpLeastCost(Disk, Listed, GmpCost::Bytes);
}

// Every policy a disk may hold, in the order of the names in ddioctl.h.
// Requests other than data keep to the last path used under the policies
// that spread data by turn or by weight; Single Path has no choice of its
// own for them.
constexpr GM_LB_POLICY kPolicies[] = {
    {DD_LB_ROUND_ROBIN, DdPolicyText(DD_LB_ROUND_ROBIN), GmpRoundRobin, GmpKeepLastPath},
    {DD_LB_FAILOVER_ONLY, DdPolicyText(DD_LB_FAILOVER_ONLY), GmpFailoverOnly, GmpKeepLastPath},
    {DD_LB_LEAST_IO_AND_WEIGHT, DdPolicyText(DD_LB_LEAST_IO_AND_WEIGHT), GmpLeastIoAndWeight,
     GmpKeepLastPath},
    {DD_LB_SINGLE_PATH, DdPolicyText(DD_LB_SINGLE_PATH), GmpSinglePath, NULL},
    {DD_LB_RESERVE, DdPolicyText(DD_LB_RESERVE), GmpReservePath, GmpKeepLastPath},
    {DD_LB_SHORTEST_QUEUE_SERVICE_TIME, DdPolicyText(DD_LB_SHORTEST_QUEUE_SERVICE_TIME), GmpLeastServiceTime,
     GmpLeastServiceTime},
    {DD_LB_LEAST_QUEUE_DEPTH, DdPolicyText(DD_LB_LEAST_QUEUE_DEPTH), GmpLeastQueueDepth, GmpLeastQueueDepth},
    {DD_LB_LEAST_BYTES, DdPolicyText(DD_LB_LEAST_BYTES), GmpLeastBytes, GmpLeastBytes},
    {DD_LB_ROUND_ROBIN_SUB_SET, DdPolicyText(DD_LB_ROUND_ROBIN_SUB_SET), GmpRoundRobinWithSubset,
     GmpRoundRobinWithSubset},
    {DD_LB_FIXED_PATH, DdPolicyText(DD_LB_FIXED_PATH), GmpFixedPath, GmpFixedPath},
};

// A policy is added in both tables or in neither: the names are the
// user-mode programs' list, the rows the driver's.
constexpr bool GmpRowsMatchNames() {
    if (sizeof(kPolicies) / sizeof(kPolicies[0]) !=
        sizeof(DD_LB_POLICY_NAMES) / sizeof(DD_LB_POLICY_NAMES[0]))
        return false;
    for (size_t i = 0; i < sizeof(kPolicies) / sizeof(kPolicies[0]); i++) {
        if (kPolicies[i].Policy != (ULONG)DD_LB_POLICY_NAMES[i].policy || kPolicies[i].ChooseData == NULL)
            return false;
    }
    return true;
}
static_assert(GmpRowsMatchNames());

ULONG GmpChooseData(PMPDISK Disk, ULONG Policy, ULONG Listed, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    const GM_LB_POLICY* row = GmLbPolicy(Policy);
    if (row == NULL) {
        GM_TRACE(DL_IO_ERR, "GmGetPathEx(%d) %s, Irp %08x, Srb %08x, invalid policy.", __LINE__,
                 Disk->MpdName, Irp, Srb);
        return GM_NO_PATH;
    }
    return row->ChooseData(Disk, Listed);
}

// Requests that are not data (reservation commands among them) keep to the
// disk's primary path while it is unreserved, else to the last path used.
// Each step runs only when the steps before it found nothing.
ULONG GmpChooseOther(PMPDISK Disk, ULONG Policy, ULONG Listed, BOOLEAN Reserves) {
    ULONG slot = GM_NO_PATH;
    if (Disk->ReserveState == DD_RESERVE_NONE) {
        if (Reserves) {
            slot = GmpReserveCommandPath(Disk, Listed);
        } else {
            const PathInfo* primary = GmSlotPath(Disk, Disk->PrimaryPath);
            if (primary != NULL && GmpUsable(primary))
                slot = Disk->PrimaryPath;
        }
    }
    if (slot == GM_NO_PATH) {
        const GM_LB_POLICY* row = GmLbPolicy(Policy);
        if (row != NULL && row->ChooseOther != NULL)
            slot = row->ChooseOther(Disk, Listed);
    }
    // Anything rather than nothing: a Dead path may still carry it.
    if (!GmpCanCarry(Disk, slot, Listed))
        slot = GmpFirstSlot(Disk, Listed, FALSE);
    return slot;
}

// Returns the slot and *Listed, the slots of the list.
ULONG GmpChoosePolicySlot(PMPDISK Disk, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PULONG Listed) {
    const LONG active = ReadNoFence(&Disk->ActivePathCount);
    *Listed = 0;
    if (active == 0) {
        GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, no active path.", __LINE__, Disk->MpdName);
        return GM_NO_PATH;
    }
    ULONG policy = Disk->FixedPathEnabled ? (ULONG)DD_LB_FIXED_PATH : Disk->Policy;
    // One Open path leaves nothing to balance, unless the disk is reserved
    // through its primary path.
    if (active == 1 && Disk->Policy != DD_LB_RESERVE && Disk->ReserveState != DD_RESERVE_SCSI2)
        policy = DD_LB_SINGLE_PATH;
    const ULONG listed = GmpListedSlots(Disk, DsmList);
    *Listed = listed;
    const BOOLEAN reservation = GmIsReservationCommand(Irp, Srb);
    const BOOLEAN reserves = reservation && GmpTakesReservation(Irp, Srb);
    ULONG slot = !reservation && GmpIsDataRequest(Irp, Srb) ? GmpChooseData(Disk, policy, listed, Irp, Srb)
                                                            : GmpChooseOther(Disk, policy, listed, reserves);
    const PathInfo* path = GmSlotPath(Disk, slot);
    if (path != NULL && path->ControllerState == GM_CONTROLLER_NODE_UNAVAILABLE) {
        Disk->SavedPath = slot;
        slot = GmpSelectOtherController(Disk, listed);
    }
    return slot;
}

} // namespace

const GM_LB_POLICY* GmLbPolicy(ULONG Policy) {
    for (const GM_LB_POLICY& row : kPolicies) {
        if (row.Policy == Policy)
            return &row;
    }
    return NULL;
}

PFOG GmGetPathEx(PDsmContext, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PRequestContext,
                 PULONG Slot, NTSTATUS* Status) {
    PMPDISK disk = GmpListDisk(DsmList);
    ULONG listed = 0;
    ULONG slot = disk != NULL ? GmpChoosePolicySlot(disk, Irp, Srb, DsmList, &listed) : GM_NO_PATH;
    // A policy may answer LastPath or SavedPath without looking at it: only
    // a listed path in a failover group that can carry the request leaves
    // here, for MPIO sends nothing down a path it did not list, and a Closed
    // or Verifying path has no device to carry it.
    PPathInfo path = disk != NULL && GmpCanCarry(disk, slot, listed) ? disk->Paths[slot] : NULL;
    if (path == NULL || path->Group == NULL) {
        GM_TRACE(DL_IO_ERR, "GmGetPathEx(%d) %s, Irp %08x, Srb %08x, no path found.", __LINE__,
                 disk != NULL ? disk->MpdName : "", Irp, Srb);
        if (Slot != NULL)
            *Slot = GM_NO_PATH;
        *Status = STATUS_NO_SUCH_DEVICE;
        return NULL;
    }
    GM_TRACE(DL_IO_TRC, "GmGetPathEx(%d) %s, Srb %08x, Irp %08x, Path-%d, DsmId %08x, PathId %08x, State %d.",
             __LINE__, disk->MpdName, Srb, Irp, slot, path, path->Group, GmPathState(path));
    disk->LastPath = slot;
    path->SelectCount++;
    path->BypassCount = 0;
    path->ErrorSinceSelect = 0;
    if (path->Adapter != NULL)
        InterlockedIncrement(&GmAdapterSlot(path->Adapter)->SelectCount);
    if (Slot != NULL)
        *Slot = slot;
    *Status = STATUS_SUCCESS;
    return path->Group;
}

ULONG GmLBalanceRoundRobin(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpRoundRobin(Disk, GmpListedSlots(Disk, DsmList));
}

ULONG GmLBalanceFailoverOnly(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpFailoverOnly(Disk, GmpListedSlots(Disk, DsmList));
}

ULONG GmLBalanceLeastIoAndWeight(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpLeastIoAndWeight(Disk, GmpListedSlots(Disk, DsmList));
}

ULONG GmLBalanceShortestQueueServiceTime(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpLeastServiceTime(Disk, GmpListedSlots(Disk, DsmList));
}

ULONG GmLBalanceLeastQueueDepth(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpLeastQueueDepth(Disk, GmpListedSlots(Disk, DsmList));
}

// The SRB is not consulted: the bytes already outstanding decide.
ULONG GmLBalanceLeastBytes(PMPDISK Disk, PDSM_IDS DsmList, PSCSI_REQUEST_BLOCK) {
    return GmpLeastBytes(Disk, GmpListedSlots(Disk, DsmList));
}

ULONG GmLBalanceRoundRobinWithSubset(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpRoundRobinWithSubset(Disk, GmpListedSlots(Disk, DsmList));
}

ULONG GmSelectOtherControllerPath(PMPDISK Disk, PDSM_IDS DsmList) {
    return GmpSelectOtherController(Disk, GmpListedSlots(Disk, DsmList));
}

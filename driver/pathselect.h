// OstrelDSM: path selection.  Which of a disk's paths carries a request under
// the disk's load-balance policy, the per-path counters the policies read,
// and when a path may be taken out of service.
//
// Where it runs: GmGetPathEx, the choosers and GmSelectOtherControllerPath at
// dispatch level with the disk's lock held by the caller; they change
// LastPath, PrimaryPath, SavedPath and the path's selection fields under it.
// They never allocate, wait or take another lock, and trace only when the
// category is on.  The outstanding counters of paths and failover groups and
// the adapter's select count change by interlocked operations, since
// completions and the requests of other disks run at the same time.
#pragma once

#include <dsm.h>

#include "request.h"

// A slot's path, or NULL: slots at or above NextPathNumber (or 32) are never
// indexed, and a NULL disk has none.  The one definition every caller uses.
inline PPathInfo GmSlotPath(const MPDISK* Disk, ULONG Slot) {
    return Disk != NULL && Slot < GM_MAX_PATHS && Slot < Disk->NextPathNumber ? Disk->Paths[Slot] : NULL;
}

// TRUE when the path is in MPIO's identifier list.  An absent list holds
// every path; a list of count 0 holds none; NULL entries are skipped.  FALSE
// for no path.
BOOLEAN GmIsInDsmIds(const PathInfo* Path, const DSM_IDS* DsmList);

// MPIO's DsmLBGetPath: the failover group of the path that carries the SRB,
// or NULL.  *Status is 0 with a path, STATUS_INVALID_PARAMETER for an
// unusable list, STATUS_DEVICE_NOT_CONNECTED without a path.  Dispatch level
// or below, no driver lock held (it takes the disk's lock).
DSM_LB_GET_PATH GmGetPath;

// GmGetPath with the SRB's completion context already looked up (NULL for a
// request sent the first time).
PVOID GmpGetPath(PDsmContext Context, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PRequestContext Request,
                 NTSTATUS* Status);

// Chooses the path of a request on the disk of the list's first identifier
// (the list holds at least one).  Returns its failover group, *Slot the slot
// and *Status 0; or NULL, *Slot GM_NO_PATH and STATUS_NO_SUCH_DEVICE.  Irp
// and Srb may be NULL, Slot too; the completion context is not consulted.
// The caller holds the disk's lock.
PFOG GmGetPathEx(PDsmContext Context, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList,
                 PRequestContext Request, PULONG Slot, NTSTATUS* Status);

// The choosers of the policies, each a slot or GM_NO_PATH.  They consider
// only listed paths that are registered when the disk is under persistent
// reservation.  The caller holds the disk's lock.
ULONG GmLBalanceRoundRobin(PMPDISK Disk, PDSM_IDS DsmList);                          // 1
ULONG GmLBalanceFailoverOnly(PMPDISK Disk, PDSM_IDS DsmList);                        // 2
ULONG GmLBalanceLeastIoAndWeight(PMPDISK Disk, PDSM_IDS DsmList);                    // 3, 11 without its path
ULONG GmLBalanceShortestQueueServiceTime(PMPDISK Disk, PDSM_IDS DsmList);            // 6
ULONG GmLBalanceLeastQueueDepth(PMPDISK Disk, PDSM_IDS DsmList);                     // 7
ULONG GmLBalanceLeastBytes(PMPDISK Disk, PDSM_IDS DsmList, PSCSI_REQUEST_BLOCK Srb); // 8
ULONG GmLBalanceRoundRobinWithSubset(PMPDISK Disk, PDSM_IDS DsmList);                // 9

// A usable path on another controller than the one that stopped answering,
// else SavedPath; the result becomes LastPath.  The caller holds the disk's
// lock.
ULONG GmSelectOtherControllerPath(PMPDISK Disk, PDSM_IDS DsmList);

// The generator behind the random draw among equally weighted paths: one
// state for every disk, 1 at load, changed without a lock (a lost update only
// repeats a draw).
extern volatile LONG gGmLoadBalanceSeed;
constexpr LONG GM_LOAD_BALANCE_SEED = 1;

// Driver-wide switch of per-path performance collection (0 off).  Changed by
// the control device, read by the accounting without a lock.
extern volatile LONG gGmPerfCollection;

// The accounting of one attempt of a request on a path: the outstanding
// counts of the path and its failover group, the summed start times and, for
// READ/WRITE(10/16), the outstanding bytes (and the performance counts while
// collection is on).  The request's context remembers what it added, so
// that a start on a retry first ends the attempt before it, an end without
// an open attempt changes nothing, and no counter goes below zero.  Nothing
// is counted for a request without a context.  Dispatch level or below; the
// counters change by interlocked operations.
VOID GmStartIoAccounting(PPathInfo Path, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request);
// Ends the open attempt on the path it was started on.  With an IRP and
// collection on, a read or write also sets the path's bytes per second.
VOID GmEndIoAccounting(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request);

// 1 when the slot's path may be taken out of service, 0 when not: never under
// Single Path, nor the primary path under Reserve; otherwise while another
// path is Open (on another adapter when RequireOtherAdapter is set), or when
// the path is Dead already.  0 for an empty slot.  Takes no lock.
ULONG GmCanPathGoOffline(PMPDISK Disk, ULONG Slot, BOOLEAN RequireOtherAdapter);

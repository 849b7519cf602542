// OstrelDSM: path selection.  Which of a disk's paths carries a request under
// the disk's load-balance policy.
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

// A load-balance policy a disk may hold: its value, its name (that of
// common/ddioctl.h), the chooser of data requests and the chooser of other
// requests once neither the primary path nor a RESERVE's path was taken
// (NULL: none).  Each chooser gets the mask of listed slots and returns a
// slot or GM_NO_PATH; the caller holds the disk's lock.
typedef struct _GM_LB_POLICY {
    ULONG Policy;
    PCSTR Name;
    ULONG (*ChooseData)(PMPDISK Disk, ULONG Listed);
    ULONG (*ChooseOther)(PMPDISK Disk, ULONG Listed);
} GM_LB_POLICY;

// The row of a policy; NULL for a value no disk may hold (0, the model's
// default of DD_IOC_SET_POLICY, among them).  Any IRQL; reads only.
const GM_LB_POLICY* GmLbPolicy(ULONG Policy);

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

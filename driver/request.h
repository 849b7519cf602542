// OstrelDSM: the completion context that follows one request of a
// multipath disk from dispatch to completion, through its retries.
//
// Entries come from the driver's lookaside list (GM_COMPLETION_POOL_TAG, one
// GM_COMPLETION_CONTEXT_SIZE entry each).  A context is owned by its request
// from GmSetCompletion until GmRequestComplete gives it back.  The path
// fields change under the disk's lock.
#pragma once

#include <dsm.h>

#include "topology.h"

constexpr ULONG GM_REQUEST_HEAD_MAGIC = 0x22225555;
constexpr ULONG GM_REQUEST_TAIL_MAGIC = 0x55552222;

// RequestContext.State.
constexpr ULONG GM_REQUEST_DONE = 0;             // completed, back in the list
constexpr ULONG GM_REQUEST_SET = 1;              // made at the first dispatch
constexpr ULONG GM_REQUEST_RETRYING = 2;         // taken by the error interpreter for a retry
constexpr ULONG GM_REQUEST_DISPATCHED_AGAIN = 3; // sent again on its retry path

typedef struct _RequestContext {
    ULONG HeadMagic; // GM_REQUEST_HEAD_MAGIC
    ULONG SrNo;      // the request's serial number (driver-wide counter)
    // 1 for an INTERNAL_DEVICE_CONTROL request (or an SRB without an IRP).
    UCHAR ScsiRequest;
    UCHAR DispatchCounted;  // CountedSlot holds an open dispatch count
    ULONGLONG CreationTime; // system tick count
    LONGLONG StartTime;     // performance counter at the start of the current attempt
    // Seconds since 1970 of the current attempt, kept while performance
    // collection is on.
    ULONG StartSeconds;
    ULONG EndSeconds;
    PMPDISK Disk;
    PPathInfo InitialPath;
    PPathInfo CurrentPath;
    ULONG RetryPath; // slot, GM_NO_PATH for none
    PDsmContext Context;
    ULONG RetryCount; // retries on one path
    ULONG RetryHint;
    ULONG TriedPaths; // bit per slot
    ULONG ErrorType;
    ULONG RequestClass;   // GmClassifyRequest's class, 0 to 3
    ULONG TransferLength; // bytes
    ULONG State;          // GM_REQUEST_*
    // What the attempt under way has counted, so that a retry or a second
    // completion never counts twice: the bytes and the path of the open
    // accounting (NULL when none is open), and, while DispatchCounted is
    // set, the number of the adapter whose active counters the dispatch
    // raised (-1 when only the disk's were).  The completion counts down on
    // that adapter whatever its slot holds by then.
    ULONG AccountedBytes;
    PPathInfo AccountedPath;
    LONG CountedAdapter;
    ULONG TailMagic; // GM_REQUEST_TAIL_MAGIC
} RequestContext, *PRequestContext;
static_assert(sizeof(RequestContext) <= GM_COMPLETION_CONTEXT_SIZE);

// ---------------------------------------------------------------------------
// Request classifiers

// The major function of the request: the IRP's, or INTERNAL_DEVICE_CONTROL
// (IRP_MJ_SCSI) for an SRB that came without one.
inline UCHAR GmMajorFunction(PIRP Irp) {
    return Irp != NULL ? IoGetCurrentIrpStackLocation(Irp)->MajorFunction : IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

// TRUE for a reservation command: the storage reserve, release, bus reset,
// break-reservation and persistent-reservation control codes, or an SRB
// (INTERNAL_DEVICE_CONTROL, or an SRB without an IRP) that resets the bus or
// carries RESERVE(6), RELEASE(6), PERSISTENT RESERVE IN or OUT.  Any IRQL up
// to dispatch.
BOOLEAN GmIsReservationCommand(PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// What a completed command means to its sender.
constexpr ULONG GM_COMPLETION_SUCCESS = 0;
constexpr ULONG GM_COMPLETION_RETRY = 1;
constexpr ULONG GM_COMPLETION_ERROR = 2;
constexpr ULONG GM_COMPLETION_INVALID_REQUEST = 3;

// Sorts a completion by its NT status, SRB status and sense data (Sense may
// be NULL; only SenseLength bytes of it are read): a unit attention with
// valid sense retries; then by the SRB status; then by the NT status.
ULONG GmClassifyCompletionStatus(NTSTATUS Status, UCHAR SrbStatus, const UCHAR* Sense, ULONG SenseLength);

// The next request serial number.  Any level; no lock.
ULONG GmTakeSerialNumber(PDsmContext Context);

// ---------------------------------------------------------------------------
// The completion road

// A request sent again goes down the slot's path: it becomes the current
// path, the attempt's accounting and dispatch count start (the earlier
// attempt's end first) and the state becomes GM_REQUEST_DISPATCHED_AGAIN.
// The caller holds the disk's lock; the slot holds a path.
VOID GmDispatchAgain(PMPDISK Disk, ULONG Slot, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request);

// Records in the context the path an attempt really used (MPIO may send a
// request down another path than the one chosen).  Nothing for an absent
// path or context.  Takes the disk's lock.
VOID GmUpdateRequestContext(PPathInfo Path, PRequestContext Request);

// The completion routine handed to MPIO by GmSetCompletion: ends the open
// accounting where it was started, counts the completion once, brings back
// a Dead path a request succeeded on (unless manually offline), and gives
// the context back to the lookaside list.  Dispatch level or below.
DSM_COMPLETION_ROUTINE GmRequestComplete;

// IOCTL_SCSI_PASS_THROUGH on a multipath disk: the caller's block is checked,
// then sent down the usable listed paths in slot order until one answers
// with success.  Passive level, no lock held.
NTSTATUS GmHandleSCSIPassThrough(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp);

// The command device of a candidate path of the requests the driver handles
// itself: the slot's path when it is in the list (GmIsInDsmIds), usable
// (GmIsPathUsable) and, with SkipManualOffline, not Dead in mode Manual
// Offline.  The device is referenced (the caller dereferences it) and *Path
// set; NULL when the slot holds no candidate.  Takes the disk's lock.
PDEVICE_OBJECT GmReferenceCandidate(PMPDISK Disk, ULONG Slot, PDSM_IDS DsmIds, BOOLEAN SkipManualOffline,
                                    PPathInfo* Path);

// TRUE when the path is in MPIO's identifier list.  An absent list holds
// every path; a list of count 0 holds none; NULL entries are skipped.  FALSE
// for no path.
BOOLEAN GmIsInDsmIds(const PathInfo* Path, const DSM_IDS* DsmList);

// MPIO's DsmLBGetPath: the failover group of the path that carries the SRB,
// or NULL: the retry path of a request sent again while it can carry it,
// else the policy's choice (GmGetPathEx).  *Status is 0 with a path,
// STATUS_INVALID_PARAMETER for an unusable list, STATUS_DEVICE_NOT_CONNECTED
// without a path.  Dispatch level or below, no driver lock held (it takes
// the disk's lock).
DSM_LB_GET_PATH GmGetPath;

// GmGetPath with the SRB's completion context already looked up (NULL for a
// request sent the first time).
PVOID GmpGetPath(PDsmContext Context, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PRequestContext Request,
                 NTSTATUS* Status);

// The multipath disk of an identifier list: that of its first path; NULL
// for an empty list or a first identifier that is no path record.
PMPDISK GmDiskOfDsmIds(const DSM_IDS* DsmIds);

// OstrelDSM: the completion context that follows one request of a
// multipath disk from dispatch to completion, through its retries.
//
// Entries come from the driver's lookaside list (GM_COMPLETION_POOL_TAG, one
// GM_COMPLETION_CONTEXT_SIZE entry each).  A context is owned by its request
// from GmSetCompletion until GmRequestComplete gives it back.  The path
// fields change under the disk's lock.
#pragma once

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
    // accounting (NULL when none is open), and the slot whose dispatch
    // statistics are open (while DispatchCounted is set).
    ULONG AccountedBytes;
    PPathInfo AccountedPath;
    ULONG CountedSlot;
    ULONG TailMagic; // GM_REQUEST_TAIL_MAGIC
} RequestContext, *PRequestContext;
static_assert(sizeof(RequestContext) <= GM_COMPLETION_CONTEXT_SIZE);

// OstrelDSM: what a failed request means, and whether a path can carry one.
//
// The error interpreter runs on MPIO's completion road, at up to dispatch
// level: it allocates nothing and never waits, takes the disk's lock only
// around changes of path or disk state, and calls out (MPIO, the reservation
// failover, the event log) with no disk lock held.
#pragma once

#include "retrypath.h"

// Interprets a failed attempt of a request on Path: decides from the status,
// the SRB status, the SCSI status and the sense data whether the request is
// sent again (*Retry), after how many seconds (*RetryInterval) and down
// which path (stored in the completion context as its retry path), counts
// the error against the path and may take the path out of service.
// DsmIds (or NULL: every path) are the paths MPIO may use for the request;
// Request is the request's completion context, or NULL to find it from the
// SRB.  *Status is the request's status on entry and its final status on
// return.  Returns 0, DSM_FATAL_ERROR (MPIO is to give up the failed path's
// failover group) or DSM_FATAL_ERROR_NO_PATH (no path is left).
ULONG GmInterpretError(PDsmContext Context, PPathInfo Path, PDSM_IDS DsmIds, PSCSI_REQUEST_BLOCK Srb,
                       PRequestContext Request, NTSTATUS* Status, PBOOLEAN Retry, PULONG RetryInterval);

// Counts one error of ErrorType (GM_ERROR_*) against the path in Slot: every
// type adds to the path's and its adapter's totals; a counted error also
// counts towards RepeatError, and a path that has had more than RepeatError
// of them over at least RepeatInterval seconds is taken out of service
// (Dead, with the driver's event).  Nothing for an empty slot.  The caller
// holds the disk's lock.
VOID GmUpdateCounterAndState(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG ErrorType);

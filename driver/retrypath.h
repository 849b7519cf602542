// OstrelDSM: where a failed request goes next.
//
// The error interpreter sets a retry hint in the request's completion
// context; GmGetRetryPath turns it into a slot, counting the error against
// the failed path on the way.  Runs at dispatch level with the disk's lock
// held by the caller.
#pragma once

#include <dsm.h>

#include "request.h"

// Retry hints (RequestContext.RetryHint).
constexpr ULONG GM_HINT_SAME_PATH = 1;      // the failed path while Open, Dead or Verifying
constexpr ULONG GM_HINT_SAME_PATH_OPEN = 2; // the failed path while Open, a few times; then as 3
constexpr ULONG GM_HINT_SAME_PORT = 3;      // another path on the same SCSI port
constexpr ULONG GM_HINT_OTHER_PATH = 4;     // any other path
constexpr ULONG GM_HINT_OTHER_PORT = 5;     // another path on another SCSI port
constexpr ULONG HINT_RESERVED_PATH = 7;     // another path registered with the reservation key
constexpr ULONG HINT_DIFFERENT_CONTROLLER = 9;

// Hint 2 keeps a request on its path while RetryCount is below this.
constexpr ULONG GM_SAME_PATH_RETRIES = 5;

// Error types (RequestContext.ErrorType), for GmUpdateCounterAndState.
constexpr ULONG GM_ERROR_SOFT = 1;    // counted in the totals only
constexpr ULONG GM_ERROR_COUNTED = 2; // counts towards RepeatError
constexpr ULONG GM_ERROR_OTHER = 3;   // counted in the totals only

// Chooses the slot for the next attempt of a failed request from the
// context's RetryHint: the error path is the context's CurrentPath.  Counts
// the error against it (GmUpdateCounterAndState), so it may be taken out of
// service.  Returns the slot, GM_NO_PATH when none; *TriedMask receives the
// context's TriedPaths with the error path's bit added, for the caller to
// store back.  The caller holds the disk's lock.
ULONG GmGetRetryPath(PDsmContext Context, PMPDISK Disk, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request,
                     PDSM_IDS DsmIds, PULONG TriedMask);

// OstrelDSM: taking a path into and out of service in someone's name (an
// administrator's tool, the host agent, the path test tool or the driver
// itself: DD_CALLER_ID).
#pragma once

#include "topology.h"

// Brings the path in the disk's slot back: Dead or Verifying goes Open; its
// mode and error bookkeeping are reset either way.  With RaiseEvent the
// caller's online event is raised.  TRUE when the state changed.  The caller
// holds the disk's lock; the adapter's lock is taken inside.
BOOLEAN GmPathManualOnline(PDsmContext Context, PMPDISK Disk, ULONG Slot, LONG CallerId, BOOLEAN RaiseEvent);

// Takes an Open path out of service: DD_PATH_OP_OFFLINE (Dead, mode Manual
// Offline) or DD_PATH_OP_DEAD (Dead, mode kept).  With RaiseEvent the
// caller's event for the operation is raised whether or not the path
// changed.  TRUE when the state changed.  Locks as GmPathManualOnline.
BOOLEAN GmPathManualOffline(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG Operation, LONG CallerId,
                            BOOLEAN RaiseEvent);

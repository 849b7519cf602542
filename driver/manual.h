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

// DD_IOC_SET_PATH: one path of a disk online, offline or dead in the name of
// the record's caller.  Refusals that would leave the disk without a path
// answer DD_RC_LAST_PATH with success; a bad caller, slot or operation
// DD_RC_INVALID_PARAMETER with STATUS_INVALID_PARAMETER.  Passive level,
// no lock held.
NTSTATUS GmIoctlSetPath(PDsmContext Context, DD_SET_PATH* Request);

// DD_IOC_SET_ADAPTER: every path of an adapter online or offline, or the
// adapter's reference counts reset.  An offline is checked on every disk
// before the first path changes, so a refused one changes nothing.
// Passive level, no lock held.
NTSTATUS GmIoctlSetAdapter(PDsmContext Context, DD_SET_ADAPTER* Request);

// OstrelDSM: cluster reservations on multipath disks.
#pragma once

#include "topology.h"

// Moves a disk's SCSI-2 reservation from the failed slot to the new one on
// the worker pool.  0 when a failover was started (or one is under way),
// STATUS_INSUFFICIENT_RESOURCES when none could be queued.  Dispatch level
// or below, no disk lock held.
NTSTATUS GmClusterFailoverAsync(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot);

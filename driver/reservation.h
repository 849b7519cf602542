// OstrelDSM: cluster reservations on multipath disks.
#pragma once

#include <dsm.h>

#include "topology.h"

// Moves a disk's SCSI-2 reservation from the failed slot to the new one on
// the worker pool.  0 when a failover was started (or one is under way),
// STATUS_INSUFFICIENT_RESOURCES when none could be queued.  Dispatch level
// or below, no disk lock held.
NTSTATUS GmClusterFailoverAsync(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot);

// A reservation command (GmIsReservationCommand) on a multipath disk, sent
// by the cluster.  Fills the request (IRP status, SRB status) and returns
// its status.  Passive level, no lock held.
NTSTATUS GmHandleClusterCommand(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// TEST UNIT READY on a multipath disk, answered by the driver so that a disk
// reserved by another host reports RESERVATION CONFLICT: the reservation key
// is read when the disk holds no reservation of its own, then the command
// goes down the usable listed paths in slot order.  Fills the request (IRP
// status, SRB and SCSI status; the path that answered in the stack
// location's Argument3) and returns its status.  Passive level, no lock held.
NTSTATUS GmHandleTURCommand(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

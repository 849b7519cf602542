// OstrelDSM: cluster reservations on multipath disks.
//
//   resv_cluster.cpp     the cluster's reservation requests, SCSI-2 reservations
//   resv_failover.cpp    moving a SCSI-2 reservation to a surviving path
//   resv_emulation.cpp   RESERVE, RELEASE and reset emulated with persistent reservations
//   resv_tur.cpp         TEST UNIT READY answered by the driver
//   resv_prclear.cpp     clearing the persistent reservations of every disk
//   resv_cluster_pr.cpp  the cluster's own PERSISTENT RESERVE IN and OUT
//
// Every request handler below is given the DsmIds of the request, the
// request packet (or none) and its SRB (or none); it fills the request (I/O
// status with 0 information, SRB status 1 or 4, SCSI status; the path that
// carried the command in the stack location's Argument3 where it names one)
// and returns its status.  Handlers run at passive level in the requesting
// thread, with no spin lock held, and block on synchronous commands.
#pragma once

#include <dsm.h>

#include "topology.h"

// Classifies a reservation command (GmIsReservationCommand) of the cluster
// and hands it to the handler of the driver's reservation method.
NTSTATUS GmHandleClusterCommand(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// SCSI-2 reservations through the disk's primary path (reservation method 1).
NTSTATUS GmClusterReserve(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);
NTSTATUS GmClusterRelease(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);
NTSTATUS GmClusterReset(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// Reservation failover: the SCSI-2 reservation of a disk moves from the
// failed slot (GM_NO_PATH: none) to a surviving path, preferring the new slot.
// A failed slot equal to the new slot names no failed path: that path stays
// in service.
// The synchronous form runs in the caller's thread (passive level); the
// asynchronous form queues it on the worker pool and returns 0 (also when a
// failover of the disk is under way) or STATUS_INSUFFICIENT_RESOURCES (no
// memory, or no worker pool to run it: the throttle is undone), and may be
// called at dispatch level with no disk lock held.
NTSTATUS GmClusterFailoverSynchronously(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot);
NTSTATUS GmClusterFailoverAsync(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot);
NTSTATUS GmClusterFailover2(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot);
// One RESERVE(6) on one path, with up to 3 attempts; *ScsiStatus (when
// given) gets the last SCSI status.  Success only when the target answered
// GOOD; a path that is gone leaves service.  Passive level.
NTSTATUS DsmAcquireReleaseReservation(PDsmContext Context, PMPDISK Disk, ULONG Slot, BOOLEAN Reserve,
                                      PUCHAR ScsiStatus);
// The same RESERVE(6), with the sense data of its last attempt copied to
// Sense (GM_RESERVE_SENSE_LENGTH bytes, zeros where none came back) so that
// the caller can show the failure to the error interpreter.
constexpr ULONG GM_RESERVE_SENSE_LENGTH = 18;
NTSTATUS GmReserveOnPath(PDsmContext Context, PMPDISK Disk, ULONG Slot, PUCHAR ScsiStatus, PUCHAR Sense);
// The generator behind the pauses before a bus reset on older systems: one
// state for the driver, 1 at load and never seeded; changed by
// compare-exchange.
constexpr LONG GM_RESET_BUS_SEED = 1;
extern volatile LONG gGmResetBusSeed;
// Sends to the path's port device IOCTL_STORAGE_RESET_BUS with its 1-byte
// path id (ResetBus), else IOCTL_STORAGE_BREAK_RESERVATION for its address;
// the request's status.  Passive level, no lock held.
NTSTATUS GmSendBusReset(PPathInfo Path, BOOLEAN ResetBus);

// RESERVE, RELEASE and reset emulated with persistent reservations under the
// host key (reservation method 2).
NTSTATUS GmClusterSCSI3Reserve(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);
NTSTATUS GmClusterSCSI3Release(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);
NTSTATUS GmClusterSCSI3Reset(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// TEST UNIT READY on a multipath disk, answered by the driver so that a disk
// reserved by another host reports RESERVATION CONFLICT.
NTSTATUS GmHandleTURCommand(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// Clears the persistent reservations of every disk of the driver that has an
// active path, one request packet per disk, for the cluster's bus reset Irp.
// With an event, waits for the last disk and returns the request's status.
NTSTATUS GmSpawnReservationIrps(PDsmContext Context, PMPDISK Disk, PIRP Irp, PKEVENT Event);
// The first slot after Slot (from 0 when Slot is GM_NO_PATH) whose path is
// Open; GM_NO_PATH when there is none.
ULONG GmNextActivePath(PMPDISK Disk, ULONG Slot);

// The cluster's own PERSISTENT RESERVE IN and OUT, forwarded down the disk's paths.
NTSTATUS GmClusterPRIN(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);
NTSTATUS GmClusterPROUT(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

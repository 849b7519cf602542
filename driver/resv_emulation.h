// OstrelDSM: what the handlers of the persistent-reservation emulation
// (resv_emulation.cpp, resv_tur.cpp) share.
#pragma once

#include <dsm.h>

#include "topology.h"

// Fills the request as the handlers report a result: I/O status and 0
// bytes of information, the carrying path (or NULL) in the stack location's
// Argument3; the SRB's SCSI status and SRB status 1 or 4.  Irp and Srb may
// each be NULL.
VOID GmScsi3FillRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, NTSTATUS Status, UCHAR ScsiStatus, PPathInfo Path);

// The host's registration is gone from every path of the disk, and the disk
// is no longer reserved through persistent reservations.  The caller holds
// the disk's lock.
VOID GmScsi3ForgetReservation(PMPDISK Disk);

// OstrelDSM: the driver's own synchronous commands down one path (TEST UNIT
// READY, INQUIRY, storage property queries) and the forwarding of a request
// to one path's device.  All of them block: PASSIVE_LEVEL, no spin lock held.
#pragma once

#include "gm.h"

#include <ntddscsi.h>
#include <ntddstor.h>

// The pass-through block of the driver's own commands: the header, the sense
// area and the data area.  The same block is the request's input and output.
#define GM_SENSE_AREA_LENGTH 32
#define GM_DATA_AREA_LENGTH 512

typedef struct _GM_PASS_THROUGH {
    SCSI_PASS_THROUGH Spt;
    ULONG Filler[2];
    UCHAR Sense[GM_SENSE_AREA_LENGTH];
    UCHAR Data[GM_DATA_AREA_LENGTH];
} GM_PASS_THROUGH, *PGM_PASS_THROUGH;
static_assert(offsetof(GM_PASS_THROUGH, Sense) == 64 && offsetof(GM_PASS_THROUGH, Data) == 96 &&
              sizeof(GM_PASS_THROUGH) == 608);

// The packed SCSI error: status in the top byte; for CHECK CONDITION the
// sense key, additional sense code and qualifier below it.  `SenseLength` is
// what the device returned of the sense area; bytes it did not return count
// as 0.
ULONG GmPackScsiError(UCHAR ScsiStatus, const UCHAR* Sense, ULONG SenseLength);

// A packed SCSI error taken apart; the sense fields are 0 unless the status
// is CHECK CONDITION.
typedef struct _GM_SCSI_ERROR {
    UCHAR ScsiStatus;
    UCHAR SenseKey;
    UCHAR Asc;
    UCHAR Ascq;
} GM_SCSI_ERROR;

inline GM_SCSI_ERROR GmUnpackScsiError(ULONG ScsiError) {
    return {(UCHAR)(ScsiError >> 24), (UCHAR)(ScsiError >> 16 & 0x0F), (UCHAR)(ScsiError >> 8),
            (UCHAR)ScsiError};
}

// TEST UNIT READY, sent once.  0, the failing I/O status, or
// STATUS_IO_DEVICE_ERROR when only the SCSI status failed; *ScsiError gets
// the packed error (0 on success).
NTSTATUS GmSendTestUnitReady(PDEVICE_OBJECT Device, PULONG ScsiError);

// INQUIRY (allocation length capped at 255), sent once more when it fails.
// On success CopyLength bytes (at most what the data area holds) go to
// Buffer; on failure nothing is copied.
NTSTATUS GmSendInquiry(PDEVICE_OBJECT Device, UCHAR Evpd, UCHAR PageCode, ULONG AllocationLength,
                       ULONG CopyLength, PVOID Buffer);
// The same, and *Returned gets the number of data bytes the device actually
// returned (0 on failure): bytes past it in Buffer are zeros, not data.
NTSTATUS GmSendInquiryReturned(PDEVICE_OBJECT Device, UCHAR Evpd, UCHAR PageCode, ULONG AllocationLength,
                               ULONG CopyLength, PVOID Buffer, PULONG Returned);

// The standard storage descriptor of a property (0 device, 2 device id), in
// a nonpaged buffer the caller frees.
NTSTATUS GmGetStorageDescriptor(PDEVICE_OBJECT Device, STORAGE_PROPERTY_ID PropertyId,
                                PSTORAGE_DESCRIPTOR_HEADER* Descriptor);

// Sends the request down to Device and waits for it; the caller keeps the
// request (the completion stops it) and gets its final status.
NTSTATUS GmForwardIrpSynchronous(PDEVICE_OBJECT Device, PIRP Irp);

// Waits the given milliseconds, not alertable.
VOID GmDelayMs(ULONG Milliseconds);

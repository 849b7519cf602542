// OstrelDSM: PERSISTENT RESERVE OUT and IN down one path, in the pass-through block
// of the driver's own commands.  Runs at PASSIVE_LEVEL with no spin lock
// held: the request is synchronous.  Sent once; the callers own the retries.
#include "resv_prcmd.h"

#include <dsm.h>
#include <scsi.h>

#include "resv_prkey.h"
#include "scsicmd.h"
#include "trace.h"

namespace {

constexpr UCHAR kPrCdbLength = 10;
// PR OUT: two keys and 8 bytes of scope address and flags; PR IN READ
// RESERVATION: the header, one key and its scope and type.
constexpr ULONG kPrParameterLength = 24;
static_assert(kPrParameterLength == GM_PRIN_DATA_LENGTH);
constexpr ULONG kPrTimeout = 30; // seconds; a registration may wait on the array's NVRAM
constexpr UCHAR kReadReservation = GM_PRIN_READ_RESERVATION;
// A command that fails for another reason than a gone device is asked this
// often in all: enough for a unit attention or two after a reset or a
// registration change of another host.
constexpr ULONG kPrAttempts = 3;

BOOLEAN GmpPrDone(NTSTATUS Status) {
    return NT_SUCCESS(Status) || GmIsDeviceGoneStatus(Status);
}

// The 8 bytes of a key as the processor holds the 64-bit value: every host
// of the cluster writes and reads keys this way, so a key written and read
// back compares equal.
VOID GmpPutKey(PUCHAR Bytes, ULONGLONG Key) {
    RtlCopyMemory(Bytes, &Key, sizeof(Key));
}

// Sends the block once and frees it: STATUS_SUCCESS, the request's failure
// status, or STATUS_IO_DEVICE_ERROR for a bad SCSI status with *ScsiError
// packed.  On success the data area goes to DataIn when given.
NTSTATUS GmpSendPrBlock(PDEVICE_OBJECT Device, GM_PASS_THROUGH* Block, PUCHAR DataIn, PULONG ScsiError,
                        NTSTATUS* IoStatus) {
    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, Device, Block, Block, sizeof(GM_PASS_THROUGH),
                                      sizeof(GM_PASS_THROUGH), FALSE, &ioStatus);
    *IoStatus = ioStatus.Status;
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(ioStatus.Status)) {
        status = ioStatus.Status;
    } else if (Block->Spt.ScsiStatus != SCSISTAT_GOOD) {
        status = STATUS_IO_DEVICE_ERROR;
        // The port rewrites SenseInfoLength to the sense bytes it returned.
        ULONG senseLength = Block->Spt.SenseInfoLength;
        if (senseLength > GM_SENSE_AREA_LENGTH)
            senseLength = GM_SENSE_AREA_LENGTH;
        *ScsiError = GmPackScsiError(Block->Spt.ScsiStatus, Block->Sense, senseLength);
    } else if (DataIn != NULL) {
        RtlCopyMemory(DataIn, Block->Data, kPrParameterLength);
    }
    ExFreePoolWithTag(Block, GM_POOL_TAG);
    return status;
}

// A zeroed block for a persistent-reservation command of 24 data bytes.
GM_PASS_THROUGH* GmpNewPrBlock(UCHAR Operation, UCHAR DataIn) {
    auto* block = static_cast<GM_PASS_THROUGH*>(GmAllocateNonPaged(sizeof(GM_PASS_THROUGH)));
    if (block == NULL)
        return NULL;
    RtlZeroMemory(block, sizeof(*block));
    block->Spt.Length = sizeof(SCSI_PASS_THROUGH);
    block->Spt.CdbLength = kPrCdbLength;
    block->Spt.SenseInfoLength = GM_SENSE_AREA_LENGTH;
    block->Spt.DataIn = DataIn;
    block->Spt.DataTransferLength = kPrParameterLength;
    block->Spt.TimeOutValue = kPrTimeout;
    block->Spt.DataBufferOffset = offsetof(GM_PASS_THROUGH, Data);
    block->Spt.SenseInfoOffset = offsetof(GM_PASS_THROUGH, Sense);
    UCHAR* cdb = block->Spt.Cdb;
    cdb[0] = Operation;
    cdb[7] = (UCHAR)(kPrParameterLength >> 8);
    cdb[8] = (UCHAR)kPrParameterLength;
    return block;
}

} // namespace

NTSTATUS GmSendProutCommand(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                            ULONGLONG ServiceActionKey, UCHAR Type, PULONG ScsiError) {
    *ScsiError = 0;
    if (Device == NULL)
        return STATUS_NO_SUCH_DEVICE;
    GM_PASS_THROUGH* block = GmpNewPrBlock(SCSIOP_PERSISTENT_RESERVE_OUT, SCSI_IOCTL_DATA_OUT);
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    block->Spt.Cdb[1] = (UCHAR)(ServiceAction & 0x1F);
    block->Spt.Cdb[2] = (UCHAR)(Type & 0x0F); // scope 0: the logical unit
    GmpPutKey(&block->Data[0], ReservationKey);
    GmpPutKey(&block->Data[8], ServiceActionKey);
    NTSTATUS ioStatus;
    const NTSTATUS status = GmpSendPrBlock(Device, block, NULL, ScsiError, &ioStatus);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_IOCTL_TRC, "GmSendProutCommand(%d) dev %08x, cmd %02x, ioStatus %08x, scsiError %08x.",
                 __LINE__, Device, ServiceAction, ioStatus, *ScsiError);
    return status;
}

NTSTATUS GmSendPrinCommand(PDEVICE_OBJECT Device, PUCHAR Data, PULONG ScsiError) {
    *ScsiError = 0;
    if (Device == NULL)
        return STATUS_NO_SUCH_DEVICE;
    GM_PASS_THROUGH* block = GmpNewPrBlock(SCSIOP_PERSISTENT_RESERVE_IN, SCSI_IOCTL_DATA_IN);
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    block->Spt.Cdb[1] = kReadReservation;
    NTSTATUS ioStatus;
    const NTSTATUS status = GmpSendPrBlock(Device, block, Data, ScsiError, &ioStatus);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_IOCTL_TRC, "GmSendPrinCommand(%d) dev %08x, cmd %02x, ioStatus %08x, scsiError %08x.",
                 __LINE__, Device, kReadReservation, ioStatus, *ScsiError);
    return status;
}

NTSTATUS GmSendProutCommandRetried(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                                   ULONGLONG ServiceActionKey, PULONG ScsiError) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    for (ULONG attempt = 0; attempt < kPrAttempts; attempt++) {
        status = GmSendProutCommand(Device, ServiceAction, ReservationKey, ServiceActionKey,
                                    GM_PR_TYPE_EXCLUSIVE_REGISTRANTS, ScsiError);
        if (GmpPrDone(status))
            break;
    }
    return status;
}

NTSTATUS GmProutRegisterIgnore(PDEVICE_OBJECT Device, PULONG ScsiError) {
    return GmSendProutCommandRetried(Device, GM_PROUT_REGISTER_IGNORE, 0, gPRKey, ScsiError);
}

NTSTATUS GmProutRegisterIgnoreAndClear(PDEVICE_OBJECT Device, ULONGLONG Key, PULONG ScsiError) {
    NTSTATUS status = GmSendProutCommandRetried(Device, GM_PROUT_REGISTER_IGNORE, 0, Key, ScsiError);
    if (NT_SUCCESS(status))
        status = GmSendProutCommandRetried(Device, GM_PROUT_CLEAR, Key, Key, ScsiError);
    return status;
}

NTSTATUS GmPrinReadReservationKey(PDEVICE_OBJECT Device, PULONGLONG Key, PULONG ScsiError) {
    *Key = 0;
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    for (ULONG attempt = 0; attempt < kPrAttempts; attempt++) {
        UCHAR data[GM_PRIN_DATA_LENGTH] = {};
        status = GmSendPrinCommand(Device, data, ScsiError);
        if (NT_SUCCESS(status))
            *Key = GmPrKeyOf(data);
        if (GmpPrDone(status))
            break;
    }
    return status;
}

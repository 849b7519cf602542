// OstrelDSM: PERSISTENT RESERVE OUT down one path, in the pass-through block
// of the driver's own commands.  Runs at PASSIVE_LEVEL with no spin lock
// held: the request is synchronous.  Sent once; the callers own the retries.
#include "prcmd.h"

#include <dsm.h>
#include <scsi.h>

#include "scsicmd.h"
#include "trace.h"

namespace {

constexpr UCHAR kProutCdbLength = 10;
constexpr ULONG kProutParameterLength = 24; // two keys and 8 bytes of scope address and flags
constexpr ULONG kProutTimeout = 30;         // seconds; a registration may wait on the array's NVRAM

// The 8 bytes of a key as the processor holds the 64-bit value: every host
// of the cluster writes and reads keys this way, so a key written and read
// back compares equal.
VOID GmpPutKey(PUCHAR Bytes, ULONGLONG Key) {
    RtlCopyMemory(Bytes, &Key, sizeof(Key));
}

} // namespace

NTSTATUS GmSendProutCommand(PDEVICE_OBJECT Device, UCHAR ServiceAction, ULONGLONG ReservationKey,
                            ULONGLONG ServiceActionKey, UCHAR Type, PULONG ScsiError) {
    *ScsiError = 0;
    if (Device == NULL)
        return STATUS_NO_SUCH_DEVICE;
    auto* block = static_cast<GM_PASS_THROUGH*>(GmAllocateNonPaged(sizeof(GM_PASS_THROUGH)));
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, sizeof(*block));
    block->Spt.Length = sizeof(SCSI_PASS_THROUGH);
    block->Spt.CdbLength = kProutCdbLength;
    block->Spt.SenseInfoLength = GM_SENSE_AREA_LENGTH;
    block->Spt.DataIn = SCSI_IOCTL_DATA_OUT;
    block->Spt.DataTransferLength = kProutParameterLength;
    block->Spt.TimeOutValue = kProutTimeout;
    block->Spt.DataBufferOffset = offsetof(GM_PASS_THROUGH, Data);
    block->Spt.SenseInfoOffset = offsetof(GM_PASS_THROUGH, Sense);

    UCHAR* cdb = block->Spt.Cdb;
    cdb[0] = SCSIOP_PERSISTENT_RESERVE_OUT;
    cdb[1] = (UCHAR)(ServiceAction & 0x1F);
    cdb[2] = (UCHAR)(Type & 0x0F); // scope 0: the logical unit
    cdb[7] = (UCHAR)(kProutParameterLength >> 8);
    cdb[8] = (UCHAR)kProutParameterLength;
    GmpPutKey(&block->Data[0], ReservationKey);
    GmpPutKey(&block->Data[8], ServiceActionKey);

    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, Device, block, block, sizeof(GM_PASS_THROUGH),
                                      sizeof(GM_PASS_THROUGH), FALSE, &ioStatus);
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(ioStatus.Status)) {
        status = ioStatus.Status;
    } else if (block->Spt.ScsiStatus != SCSISTAT_GOOD) {
        status = STATUS_IO_DEVICE_ERROR;
        // The port rewrites SenseInfoLength to the sense bytes it returned.
        ULONG senseLength = block->Spt.SenseInfoLength;
        if (senseLength > GM_SENSE_AREA_LENGTH)
            senseLength = GM_SENSE_AREA_LENGTH;
        *ScsiError = GmPackScsiError(block->Spt.ScsiStatus, block->Sense, senseLength);
    }
    ExFreePoolWithTag(block, GM_POOL_TAG);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_IOCTL_TRC, "GmSendProutCommand(%d) dev %08x, cmd %02x, ioStatus %08x, scsiError %08x.",
                 __LINE__, Device, ServiceAction, ioStatus.Status, *ScsiError);
    return status;
}

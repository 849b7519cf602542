// OstrelDSM: the driver's own synchronous commands and the request
// forwarder.  Callers run at PASSIVE_LEVEL with no spin lock held; each
// routine blocks until the device answers.  SCSI failures are reported, not
// traced: the caller traces them with the packed error.
#include "scsicmd.h"

#include <dsm.h>
#include <scsi.h>

#include "trace.h"

namespace {

// Timeouts of the driver's own commands, in seconds.
constexpr ULONG kTestUnitReadyTimeout = 20;
constexpr ULONG kInquiryTimeout = 2;

// Sense bytes TEST UNIT READY and INQUIRY ask for.
constexpr UCHAR kTestUnitReadySenseLength = 18;
constexpr UCHAR kInquirySenseLength = 24;

// INQUIRY's allocation length is one CDB byte.
constexpr ULONG kInquiryMaximumAllocation = 255;

// A zeroed block with the header every command shares.
VOID GmBuildPassThrough(PGM_PASS_THROUGH Block, UCHAR SenseLength, ULONG TransferLength, ULONG Timeout) {
    RtlZeroMemory(Block, sizeof(*Block));
    Block->Spt.Length = sizeof(SCSI_PASS_THROUGH);
    Block->Spt.CdbLength = 6;
    Block->Spt.SenseInfoLength = SenseLength;
    Block->Spt.DataIn = SCSI_IOCTL_DATA_IN;
    Block->Spt.DataTransferLength = TransferLength;
    Block->Spt.TimeOutValue = Timeout;
    Block->Spt.DataBufferOffset = offsetof(GM_PASS_THROUGH, Data);
    Block->Spt.SenseInfoOffset = offsetof(GM_PASS_THROUGH, Sense);
}

// Sense bytes the device actually returned: the length it wrote back, no
// more than the sense area and no more than the bytes the request returned.
ULONG GmReturnedSenseLength(const GM_PASS_THROUGH* Block, ULONG_PTR Information) {
    ULONG length = Block->Spt.SenseInfoLength;
    if (length > GM_SENSE_AREA_LENGTH)
        length = GM_SENSE_AREA_LENGTH;
    const ULONG_PTR senseStart = offsetof(GM_PASS_THROUGH, Sense);
    if (Information <= senseStart)
        return 0;
    if (Information - senseStart < length)
        length = (ULONG)(Information - senseStart);
    return length;
}

BOOLEAN GmPassThroughFailed(NTSTATUS Status, const GM_PASS_THROUGH* Block) {
    return !NT_SUCCESS(Status) || Block->Spt.ScsiStatus != SCSISTAT_GOOD;
}

NTSTATUS GmPassThroughResult(NTSTATUS Status) {
    return NT_SUCCESS(Status) ? STATUS_IO_DEVICE_ERROR : Status;
}

NTSTATUS GmForwardIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // The forwarder waits for this event and keeps the request: pending is
    // not carried up, since nobody above completes it.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

ULONG GmPackScsiError(UCHAR ScsiStatus, const UCHAR* Sense, ULONG SenseLength) {
    ULONG packed = (ULONG)ScsiStatus << 24;
    if (ScsiStatus != SCSISTAT_CHECK_CONDITION || Sense == NULL)
        return packed;
    if (SenseLength > 2)
        packed |= (ULONG)(Sense[2] & 0x0F) << 16;
    if (SenseLength > 12)
        packed |= (ULONG)Sense[12] << 8;
    if (SenseLength > 13)
        packed |= (ULONG)Sense[13];
    return packed;
}

NTSTATUS GmSendTestUnitReady(PDEVICE_OBJECT Device, PULONG ScsiError) {
    GM_PASS_THROUGH* block = static_cast<GM_PASS_THROUGH*>(GmAllocateNonPaged(sizeof(GM_PASS_THROUGH)));
    if (block == NULL) {
        *ScsiError = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    GmBuildPassThrough(block, kTestUnitReadySenseLength, 0, kTestUnitReadyTimeout);
    block->Spt.Cdb[0] = SCSIOP_TEST_UNIT_READY;

    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, Device, block, block,
                                      sizeof(SCSI_PASS_THROUGH), offsetof(GM_PASS_THROUGH, Data), FALSE,
                                      &ioStatus);
    NTSTATUS status = STATUS_SUCCESS;
    *ScsiError = 0;
    if (GmPassThroughFailed(ioStatus.Status, block)) {
        status = GmPassThroughResult(ioStatus.Status);
        if (NT_SUCCESS(ioStatus.Status))
            *ScsiError = GmPackScsiError(block->Spt.ScsiStatus, block->Sense,
                                         GmReturnedSenseLength(block, ioStatus.Information));
    }
    ExFreePoolWithTag(block, GM_POOL_TAG);
    return status;
}

NTSTATUS GmSendInquiry(PDEVICE_OBJECT Device, UCHAR Evpd, UCHAR PageCode, ULONG AllocationLength,
                       ULONG CopyLength, PVOID Buffer) {
    ULONG returned;
    return GmSendInquiryReturned(Device, Evpd, PageCode, AllocationLength, CopyLength, Buffer, &returned);
}

NTSTATUS GmSendInquiryReturned(PDEVICE_OBJECT Device, UCHAR Evpd, UCHAR PageCode, ULONG AllocationLength,
                               ULONG CopyLength, PVOID Buffer, PULONG Returned) {
    *Returned = 0;
    GM_PASS_THROUGH* block = static_cast<GM_PASS_THROUGH*>(GmAllocateNonPaged(sizeof(GM_PASS_THROUGH)));
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG transferLength =
        AllocationLength > kInquiryMaximumAllocation ? kInquiryMaximumAllocation : AllocationLength;

    IO_STATUS_BLOCK ioStatus = {};
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Rebuilt for every attempt: the device rewrote the lengths and the
        // status of the block it answered.
        GmBuildPassThrough(block, kInquirySenseLength, transferLength, kInquiryTimeout);
        block->Spt.Cdb[0] = SCSIOP_INQUIRY;
        block->Spt.Cdb[1] = Evpd;
        block->Spt.Cdb[2] = PageCode;
        block->Spt.Cdb[4] = (UCHAR)transferLength;
        DsmSendDeviceIoControlSynchronous(
            IOCTL_SCSI_PASS_THROUGH, Device, block, block, sizeof(SCSI_PASS_THROUGH),
            (ULONG)offsetof(GM_PASS_THROUGH, Data) + transferLength, FALSE, &ioStatus);
        if (!GmPassThroughFailed(ioStatus.Status, block))
            break;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (GmPassThroughFailed(ioStatus.Status, block)) {
        status = GmPassThroughResult(ioStatus.Status);
    } else {
        // The data area was zeroed, so bytes the device did not return read
        // as 0.
        RtlCopyMemory(Buffer, block->Data,
                      CopyLength > GM_DATA_AREA_LENGTH ? GM_DATA_AREA_LENGTH : CopyLength);
        // What moved: the length the port wrote back, within what was asked
        // and what the request returned behind the data offset.
        ULONG moved =
            block->Spt.DataTransferLength < transferLength ? block->Spt.DataTransferLength : transferLength;
        const ULONG_PTR dataStart = offsetof(GM_PASS_THROUGH, Data);
        const ULONG_PTR behind = ioStatus.Information > dataStart ? ioStatus.Information - dataStart : 0;
        *Returned = behind < moved ? (ULONG)behind : moved;
    }
    ExFreePoolWithTag(block, GM_POOL_TAG);
    return status;
}

NTSTATUS GmGetStorageDescriptor(PDEVICE_OBJECT Device, STORAGE_PROPERTY_ID PropertyId,
                                PSTORAGE_DESCRIPTOR_HEADER* Descriptor) {
    *Descriptor = NULL;
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = PropertyId;
    query.QueryType = PropertyStandardQuery;

    STORAGE_DESCRIPTOR_HEADER header = {};
    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, Device, &query, &header, sizeof(query),
                                      sizeof(header), FALSE, &ioStatus);
    if (!NT_SUCCESS(ioStatus.Status)) {
        GM_TRACE(DL_CFG_ERR, "GmGetStorageDescriptor(%d) error %lx trying to query properties #1", __LINE__,
                 ioStatus.Status);
        return ioStatus.Status;
    }
    // A header the device did not return in full gives no size.
    const ULONG size = ioStatus.Information >= sizeof(header) ? header.Size : 0;
    if (size == 0) {
        GM_TRACE(DL_CFG_ERR, "GmGetStorageDescriptor(%d) size returned was zero?! (status %x)", __LINE__,
                 ioStatus.Status);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG allocation = size < sizeof(query) ? (ULONG)sizeof(query) : size;
    auto* buffer = static_cast<PSTORAGE_DESCRIPTOR_HEADER>(GmAllocateNonPaged(allocation));
    if (buffer == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmGetStorageDescriptor(%d) unable to memory for descriptor (%d bytes)",
                 __LINE__, allocation);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, allocation);
    RtlCopyMemory(buffer, &query, sizeof(query));
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, Device, buffer, buffer, sizeof(query),
                                      allocation, FALSE, &ioStatus);
    if (!NT_SUCCESS(ioStatus.Status)) {
        GM_TRACE(DL_CFG_ERR, "GmGetStorageDescriptor(%d) error %lx trying to query properties #2", __LINE__,
                 ioStatus.Status);
        ExFreePoolWithTag(buffer, GM_POOL_TAG);
        return ioStatus.Status;
    }
    // Callers walk the descriptor up to its Size: keep that inside the bytes
    // the device returned and the buffer holds.
    ULONG returned = ioStatus.Information < allocation ? (ULONG)ioStatus.Information : allocation;
    if (returned < sizeof(STORAGE_DESCRIPTOR_HEADER))
        returned = 0;
    if (buffer->Size > returned)
        buffer->Size = returned;
    *Descriptor = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS GmForwardIrpSynchronous(PDEVICE_OBJECT Device, PIRP Irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, GmForwardIrpComplete, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Device, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

VOID GmDelayMs(ULONG Milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)Milliseconds * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// OstrelDSM: array controller ownership and asymmetric access.
//
// Owns the two steps that tell path selection which controller an array
// prefers for a LUN:
//   GmGetTargetPortInfo        when MPIO sets a path up: the path's access
//                              mode and its target port and port group, from
//                              the INQUIRY data and device-id descriptor it
//                              is given;
//   GmConfigReportTargetGroup  when a path is verified: REPORT TARGET PORT
//                              GROUPS down the path, and the group the array
//                              reports active/optimized becomes the disk's
//                              preferred controller.
// Both run at PASSIVE_LEVEL in MPIO's calling thread with no lock held; the
// command is sent with no lock held, and only the disk's two preferred
// controller fields (and the preferred path count that depends on them) are
// written, under the disk's lock.
//
// Everything the device answers is untrusted: every length it gives is kept
// inside the bytes it actually returned and the buffer that holds them.
#include "alua.h"

#include <dsm.h>
#include <scsi.h>

#include "scsicmd.h"
#include "trace.h"

namespace {

// Standard INQUIRY: byte 5 holds TPGS in bits 4 and 5.
constexpr ULONG kInquiryTpgsByte = 5;

// Device-id identifiers that name the path's target port and port group:
// binary, associated with the port.  Their data is a 4-byte big-endian
// number whose low byte is byte 3.
constexpr ULONG kPortIdentifierLowByte = 3;
constexpr ULONG kPortIdentifierMinimum = kPortIdentifierLowByte + 1;

// REPORT TARGET PORT GROUPS is MAINTENANCE IN with service action 0x0A.
constexpr UCHAR kMaintenanceIn = 0xA3;
constexpr UCHAR kReportTargetPortGroups = 0x0A;
constexpr UCHAR kReportCdbLength = 12;
constexpr ULONG kReportTimeout = 2; // seconds

// A pause before the report: verification runs right after the path came up
// or the array announced a change of access states, and the array may still
// be settling.
constexpr ULONG kReportPauseMs = 50;

// The report's header: the 4-byte return data length.  Each port group
// descriptor is 8 bytes and 4 bytes per target port: byte 0 the access state
// (low four bits), bytes 2-3 the group number, byte 7 the port count.
constexpr ULONG kReportHeaderLength = 4;
constexpr ULONG kGroupDescriptorLength = 8;
constexpr ULONG kGroupPortLength = 4;
constexpr UCHAR kAccessStateMask = 0x0F;
constexpr UCHAR kActiveOptimized = 0;

// The largest report read.  A descriptor is at most 8 + 4 x 255 = 1028
// bytes, and arrays report a handful of groups; 64 KiB holds 63 groups of
// 255 ports each.  A larger return data length is an error of the device:
// what fits is read, the rest is left.
constexpr ULONG kMaxReportLength = 65536;

// The pass-through block as laid out in GM_PASS_THROUGH; a larger block
// keeps the same header and sense area with a longer data area behind them.
constexpr ULONG kSenseOffset = offsetof(GM_PASS_THROUGH, Sense);
constexpr ULONG kDataOffset = offsetof(GM_PASS_THROUGH, Data);

// Up to the first four bytes of an identifier's data as one big-endian
// number, reading only the bytes it has.
ULONG GmpLeadingBytes(const UCHAR* Data, ULONG Size) {
    ULONG value = 0;
    for (ULONG i = 0; i < Size && i < 4; i++)
        value = value << 8 | Data[i];
    return value;
}

ULONG GmpBigEndian32(const UCHAR* Bytes) {
    return (ULONG)Bytes[0] << 24 | (ULONG)Bytes[1] << 16 | (ULONG)Bytes[2] << 8 | (ULONG)Bytes[3];
}

// Builds the REPORT TARGET PORT GROUPS request in a zeroed block of
// kDataOffset + AllocationLength bytes.
VOID GmpBuildReport(PUCHAR Block, ULONG AllocationLength) {
    RtlZeroMemory(Block, kDataOffset + AllocationLength);
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(Block);
    spt->Length = sizeof(SCSI_PASS_THROUGH);
    spt->CdbLength = kReportCdbLength;
    spt->SenseInfoLength = GM_SENSE_AREA_LENGTH;
    spt->DataIn = SCSI_IOCTL_DATA_IN;
    spt->DataTransferLength = AllocationLength;
    spt->TimeOutValue = kReportTimeout;
    spt->DataBufferOffset = kDataOffset;
    spt->SenseInfoOffset = kSenseOffset;
    spt->Cdb[0] = kMaintenanceIn;
    spt->Cdb[1] = kReportTargetPortGroups;
    spt->Cdb[6] = (UCHAR)(AllocationLength >> 24);
    spt->Cdb[7] = (UCHAR)(AllocationLength >> 16);
    spt->Cdb[8] = (UCHAR)(AllocationLength >> 8);
    spt->Cdb[9] = (UCHAR)AllocationLength;
}

BOOLEAN GmpReportFailed(const IO_STATUS_BLOCK* IoStatus, PUCHAR Block) {
    return !NT_SUCCESS(IoStatus->Status) ||
           reinterpret_cast<PSCSI_PASS_THROUGH>(Block)->ScsiStatus != SCSISTAT_GOOD;
}

// Sends the report, and once more when it fails.  On failure returns the
// request's status, or STATUS_IO_DEVICE_ERROR when only the SCSI status was
// bad, and *ScsiStatus is the last SCSI status.
NTSTATUS GmpSendReport(PDEVICE_OBJECT Device, PUCHAR Block, ULONG AllocationLength, PIO_STATUS_BLOCK IoStatus,
                       PUCHAR ScsiStatus) {
    for (int attempt = 0; attempt < 2; attempt++) {
        // Rebuilt every time: the device rewrote the lengths and status of
        // the block it answered, and stale data must not pass for its answer.
        GmpBuildReport(Block, AllocationLength);
        DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, Device, Block, Block,
                                          sizeof(SCSI_PASS_THROUGH), kDataOffset + AllocationLength, FALSE,
                                          IoStatus);
        if (!GmpReportFailed(IoStatus, Block))
            break;
    }
    *ScsiStatus = reinterpret_cast<PSCSI_PASS_THROUGH>(Block)->ScsiStatus;
    if (!GmpReportFailed(IoStatus, Block))
        return STATUS_SUCCESS;
    return NT_SUCCESS(IoStatus->Status) ? STATUS_IO_DEVICE_ERROR : IoStatus->Status;
}

// Data bytes the device returned: no more than it says it moved, than the
// request carried back behind the data offset, or than was asked for.
ULONG GmpReturnedDataLength(const IO_STATUS_BLOCK* IoStatus, const UCHAR* Block, ULONG AllocationLength) {
    ULONG length = reinterpret_cast<const SCSI_PASS_THROUGH*>(Block)->DataTransferLength;
    if (length > AllocationLength)
        length = AllocationLength;
    const ULONG_PTR carried = IoStatus->Information > kDataOffset ? IoStatus->Information - kDataOffset : 0;
    if (carried < length)
        length = (ULONG)carried;
    return length;
}

// Allocates a block for an allocation length from paged pool, tried twice.
PUCHAR GmpAllocateReportBlock(ULONG AllocationLength) {
    const SIZE_T size = (SIZE_T)kDataOffset + AllocationLength;
    PVOID block = ExAllocatePoolWithTag(PagedPool, size, GM_POOL_TAG);
    if (block == NULL)
        block = ExAllocatePoolWithTag(PagedPool, size, GM_POOL_TAG);
    return static_cast<PUCHAR>(block);
}

// Walks the whole descriptors inside Length bytes of report data and makes
// each active/optimized group the disk's preferred controller (a later one
// overrides an earlier one).
VOID GmpTakePreferredController(PPathInfo Path, PMPDISK Disk, const UCHAR* Data, ULONG Length) {
    if (Length < kReportHeaderLength)
        return;
    ULONG offset = kReportHeaderLength;
    while (Length - offset >= kGroupDescriptorLength) {
        const UCHAR* descriptor = Data + offset;
        const ULONG descriptorLength = kGroupDescriptorLength + kGroupPortLength * descriptor[7];
        if (Length - offset < descriptorLength)
            break; // its port list is cut off
        const ULONG group = (ULONG)descriptor[2] << 8 | descriptor[3];
        GM_TRACE(DL_CFG_TRC, "GmConfig(%d) %s, Path-%d, AsymAccessState %d, TargetPortGroup %04x.", __LINE__,
                 Disk->MpdName, Path->PathNumber, descriptor[0], group);
        if ((descriptor[0] & kAccessStateMask) == kActiveOptimized) {
            KIRQL irql;
            KeAcquireSpinLock(&Disk->Lock, &irql);
            const BOOLEAN changed =
                Disk->PreferredController != group || Disk->PreferredControllerKnown != Path->AluaMode;
            Disk->PreferredController = group;
            Disk->PreferredControllerKnown = Path->AluaMode;
            // Open paths were counted against the old controller as they
            // opened: count them again against the new one.
            if (changed)
                GmRecountPreferredPaths(Disk);
            KeReleaseSpinLock(&Disk->Lock, irql);
            GM_TRACE(DL_CFG_DETAIL, "GmConfig(%d) %s, Path-%d, Prefered Controller %d.", __LINE__,
                     Disk->MpdName, Path->PathNumber, group);
        }
        offset += descriptorLength;
    }
}

// The report down a referenced device: read (again with room for all of it
// when it is long), walked, and the disk's preferred controller taken from it.
NTSTATUS GmpReportAndTakePreferred(PPathInfo Path, PMPDISK Disk, PDEVICE_OBJECT Device) {
    GmDelayMs(kReportPauseMs);

    GM_PASS_THROUGH stackBlock;
    PUCHAR block = reinterpret_cast<PUCHAR>(&stackBlock);
    PUCHAR allocated = NULL; // the paged block, once the report outgrew the stack one
    ULONG allocationLength = GM_DATA_AREA_LENGTH;
    ULONG reportLength = 0; // bytes of whole report data to walk
    for (;;) {
        IO_STATUS_BLOCK ioStatus = {};
        UCHAR scsiStatus = 0;
        const NTSTATUS status = GmpSendReport(Device, block, allocationLength, &ioStatus, &scsiStatus);
        if (!NT_SUCCESS(status)) {
            GM_TRACE(DL_CFG_TRC, "GmConfig(%d) %s, Path-%d, ReportTargetGroup, Status %08x, ScsiStatus %02x",
                     __LINE__, Disk->MpdName, Path->PathNumber, ioStatus.Status, scsiStatus);
            if (allocated != NULL)
                ExFreePoolWithTag(allocated, GM_POOL_TAG);
            return status;
        }

        const PUCHAR data = block + kDataOffset;
        const ULONG returned = GmpReturnedDataLength(&ioStatus, block, allocationLength);
        // The length field itself counts only when it was returned; kept in
        // 64 bits, since the device may answer any 32-bit value.
        const ULONG returnDataLength = returned >= kReportHeaderLength ? GmpBigEndian32(data) : 0;
        const ULONGLONG wanted = (ULONGLONG)returnDataLength + kReportHeaderLength;
        reportLength = returned;
        if (wanted < reportLength)
            reportLength = (ULONG)wanted;
        if (wanted <= allocationLength)
            break;
        GM_TRACE(DL_CFG_DETAIL, "GmConfig(%d) %s, Path-%d, ReportTargetGroup, return data length %d",
                 __LINE__, Disk->MpdName, Path->PathNumber, returnDataLength);
        // Read once more with room for all of it (up to the cap).  A device
        // that answers a larger length again is not followed further: what
        // it returned is walked.
        if (allocated != NULL)
            break;
        allocationLength = wanted > kMaxReportLength ? kMaxReportLength : (ULONG)wanted;
        allocated = GmpAllocateReportBlock(allocationLength);
        if (allocated == NULL) {
            GM_TRACE(DL_CFG_ERR, "GmConfig(%d) %s, Path-%d, ReportTargetGroup, no memory", __LINE__,
                     Disk->MpdName, Path->PathNumber);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        block = allocated;
    }

    GmpTakePreferredController(Path, Disk, block + kDataOffset, reportLength);

    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN preferred = GmIsOnPreferredController(Disk, Path);
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (preferred)
        GM_TRACE(DL_CFG_DETAIL, "GmConfig(%d) %s, Path-%d, prefered.", __LINE__, Disk->MpdName,
                 Path->PathNumber);
    else
        GM_TRACE(DL_CFG_DETAIL, "GmConfig(%d) %s, Path-%d, non-prefered.", __LINE__, Disk->MpdName,
                 Path->PathNumber);
    if (allocated != NULL)
        ExFreePoolWithTag(allocated, GM_POOL_TAG);
    return STATUS_SUCCESS;
}

} // namespace

VOID GmGetTargetPortInfo(PDsmContext Context, PPathInfo Path, const UCHAR* InquiryData, ULONG InquiryLength,
                         PSTORAGE_DEVICE_ID_DESCRIPTOR IdDescriptor, PULONG RelativeTargetPort,
                         PULONG TargetPortGroup, PULONG AluaMode) {
    UNREFERENCED_PARAMETER(Context);
    *RelativeTargetPort = 0;
    *TargetPortGroup = 0;
    // INQUIRY data too short to hold byte 5 says nothing of asymmetric access.
    *AluaMode = InquiryData != NULL && InquiryLength > kInquiryTpgsByte
                    ? (ULONG)(InquiryData[kInquiryTpgsByte] >> 4) & 3
                    : 0;
    GM_TRACE(DL_CFG_TRC, "GmGetTargetPortInfo(%d) Path %s, ALUA %d.", __LINE__, Path->PathAddressText,
             *AluaMode);
    if (*AluaMode == 0 || IdDescriptor == NULL)
        return;

    // The walk stays inside the descriptor's Size: an identifier is taken
    // only when its fixed part and its data lie whole inside it, and the
    // next one only where this one ends or later.
    const ULONG size = IdDescriptor->Size;
    if (size < offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers))
        return;
    const UCHAR* base = reinterpret_cast<const UCHAR*>(IdDescriptor);
    const ULONG headerLength = offsetof(STORAGE_IDENTIFIER, Identifier);
    BOOLEAN portFound = FALSE;
    BOOLEAN groupFound = FALSE;
    ULONG offset = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    for (ULONG index = 0; index < IdDescriptor->NumberOfIdentifiers; index++) {
        if (size - offset < headerLength)
            break;
        // The header is read through a copy: the device places identifiers
        // at any offset, aligned or not.  The data is read byte by byte.
        STORAGE_IDENTIFIER identifier;
        RtlCopyMemory(&identifier, base + offset, headerLength);
        const UCHAR* data = base + offset + headerLength;
        const ULONG idSize = identifier.IdentifierSize;
        if (size - offset - headerLength < idSize)
            break;
        GM_TRACE(DL_CFG_TRC,
                 "GmGetTargetPortInfo(%d) Path %s, Id# %d, Type %d, CodeSet %d, Association %d, IdSize %d, "
                 "Id %08x.",
                 __LINE__, Path->PathAddressText, index, identifier.Type, identifier.CodeSet,
                 identifier.Association, idSize, GmpLeadingBytes(data, idSize));

        // An identifier too short to hold its number is no identifier of
        // the port: a later whole one may still give it.
        if (identifier.Association == StorageIdAssocPort && identifier.CodeSet == StorageIdCodeSetBinary &&
            idSize >= kPortIdentifierMinimum) {
            const UCHAR low = data[kPortIdentifierLowByte];
            if (identifier.Type == StorageIdTypePortRelative && !portFound) {
                *RelativeTargetPort = low;
                portFound = TRUE;
            } else if (identifier.Type == StorageIdTypeTargetPortGroup && !groupFound) {
                *TargetPortGroup = low;
                groupFound = TRUE;
            }
        }

        // The next identifier starts where this one's offset says, which
        // may not be inside this one.
        const ULONG next = identifier.NextOffset;
        if (next < headerLength + idSize || next > size - offset)
            break;
        offset += next;
    }
}

NTSTATUS GmConfigReportTargetGroup(PDsmContext Context, PPathInfo Path) {
    UNREFERENCED_PARAMETER(Context);
    PMPDISK disk = Path->Disk;
    // A path without asymmetric access has no port groups to report, and a
    // device without it refuses the command.
    if (Path->AluaMode == 0)
        return STATUS_SUCCESS;
    // The device is referenced under the disk's lock and kept until the
    // report is done: a removal that runs meanwhile clears the path's
    // devices, and the port may delete the device under the command.
    PDEVICE_OBJECT device = NULL;
    if (disk != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        device = Path->LastDevice != NULL ? Path->LastDevice : Path->TargetDevice;
        if (device != NULL)
            ObReferenceObject(device);
        KeReleaseSpinLock(&disk->Lock, irql);
    }
    if (device == NULL) {
        GM_TRACE(DL_CFG_TRC, "GmConfig(%d) %s, Path-%d, ReportTargetGroup, Status %08x, ScsiStatus %02x",
                 __LINE__, GmDiskName(disk), Path->PathNumber, STATUS_NO_SUCH_DEVICE, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    const NTSTATUS status = GmpReportAndTakePreferred(Path, disk, device);
    ObDereferenceObject(device);
    return status;
}

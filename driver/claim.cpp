// OstrelDSM: claiming and identification.  MPIO offers each SCSI device the
// ports present; this file decides which ones the driver claims (the models
// of the device support table), gives each claimed device its identity
// (serial number, SCSI address, transport), builds or restores its path
// record and places it in the disk of its LUN, and answers MPIO's identity
// questions.  The records themselves and their locks are topology.cpp's.
//
// Every entry point here runs at passive level in MPIO's thread, one call at
// a time for a given device, but calls for different devices of one LUN may
// run at once: GmCreateMPDisk looks for the LUN's disk again under the
// driver-wide lock, so such claims share one disk.
//
// Device data is not trusted: descriptor offsets, identifier sizes and the
// page bytes a device returns are checked against what came back before
// anything is read.
#include "claim.h"

#include <dsm.h>

#include "alua.h"
#include "entry.h"
#include "registry.h"
#include "scsicmd.h"
#include "trace.h"

const GM_SUPPORTED_DEVICE gGmDeviceSupportTable[] = {
    {"KORVAL", "ZQM", "", DD_MODEL_ZQM},
    {"KORVAL", "KT58800", "", DD_MODEL_KT58800},
    {"", "", "", 0},
};

namespace {

// A standard INQUIRY shorter than this carries no product id.
constexpr ULONG kStandardInquiryMinimum = 36;
// Bytes of standard INQUIRY data asked for in DsmSetDeviceInfo.
constexpr ULONG kDeviceInfoInquiryLength = 128;
constexpr UCHAR kDeviceIdPage = 0x83;

PDsmContext GmpContextOf(PVOID Context) {
    auto context = static_cast<PDsmContext>(Context);
    if (context == NULL || context->HeadMagic != GM_CONTEXT_HEAD_MAGIC)
        return NULL;
    return context;
}

// TRUE when Text begins with Prefix.
BOOLEAN GmpBeginsWith(PCSTR Text, PCSTR Prefix, ULONG PrefixRoom) {
    for (ULONG i = 0; i < PrefixRoom && Prefix[i] != '\0'; i++) {
        if (Text[i] != Prefix[i])
            return FALSE;
    }
    return TRUE;
}

// One text of a device descriptor, from the offset stored at FieldOffset.
VOID GmpDescriptorText(const STORAGE_DEVICE_DESCRIPTOR* Descriptor, ULONG FieldOffset, PCHAR Text,
                       ULONG Room) {
    Text[0] = '\0';
    const ULONG size = Descriptor->Size;
    if (size < FieldOffset + sizeof(ULONG))
        return;
    ULONG offset;
    RtlCopyMemory(&offset, (const UCHAR*)Descriptor + FieldOffset, sizeof(offset));
    // Texts follow the fixed part; 0 means none.
    if (offset < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) || offset >= size)
        return;
    const UCHAR* source = (const UCHAR*)Descriptor + offset;
    ULONG length = 0;
    while (length + 1 < Room && length < size - offset && source[length] != '\0') {
        Text[length] = (CHAR)source[length];
        length++;
    }
    Text[length] = '\0';
}

// "%02x%02x%02x%02x" of a SCSI address, in traces.
#define GMP_ADDRESS_ARGS(Address) (Address).PortNumber, (Address).PathId, (Address).TargetId, (Address).Lun

// Reads VPD page 0x83 and sets the path's transport and bus type.  The path
// is new and in no disk yet: nobody else reads these bytes.
VOID GmpSetPathTransport(PPathInfo Path, PDEVICE_OBJECT TargetDevice,
                         const STORAGE_DEVICE_DESCRIPTOR* DeviceDescriptor) {
    UCHAR page[GM_TRANSPORT_PAGE_LENGTH];
    ULONG returned = 0;
    NTSTATUS status =
        GmSendInquiryReturned(TargetDevice, 1, kDeviceIdPage, sizeof(page), sizeof(page), page, &returned);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) Path %08x-%s-%010x, inquiry page 0x83 failed, status %08x.",
                 __LINE__, Path, Path->SerialNumber, GmPathAddressWord(Path), status);
    UCHAR transport;
    UCHAR busType;
    GmGetTransport(NT_SUCCESS(status) ? page : NULL, returned, DeviceDescriptor, &transport, &busType);
    Path->Transport = transport;
    Path->BusType = busType;
    GM_TRACE(DL_CFG_DETAIL, "GmConfig(%d) Path %08x-%s-%010x transport %d, bus type %d.", __LINE__, Path,
             Path->SerialNumber, GmPathAddressWord(Path), transport, busType);
}

// The model's tunables into a disk whose first path was just placed.
VOID GmpReadModelTunables(PMPDISK Disk, PCSTR ProductId) {
    ULONG delay = 0;
    ULONG repeatError = GM_REPEAT_ERROR_DEFAULT;
    ULONG repeatInterval = GM_REPEAT_INTERVAL_DEFAULT;
    GmGetRetryDelay(ProductId, &delay);
    GmGetRepeatError(ProductId, &repeatError, &repeatInterval);
    delay = GmEffectiveRetryDelay(delay);

    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    Disk->RetryDelay = delay;
    Disk->RepeatError = repeatError;
    Disk->RepeatInterval = repeatInterval;
    KeReleaseSpinLock(&Disk->Lock, irql);
    GM_TRACE(DL_CFG_DETAIL, "GmConfig(%d) %s model=%s, Retry_Delay=%d, Repeat_Error=%d, Repeat_Interval=%d",
             __LINE__, Disk->MpdName, ProductId, delay, repeatError, repeatInterval);
}

// A returning record that cannot be made usable goes back to being a closed
// record that may return later.
VOID GmpPutBackClosed(PDsmContext Context, PPathInfo Path) {
    PMPDISK disk = Path->Disk;
    if (disk == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    Path->SlotAssigned = 0;
    KeReleaseSpinLock(&disk->Lock, irql);
    GmClosePathSlot(Context, Path, FALSE);
}

enum GMP_FOUND_ROAD { GmpFoundDone, GmpFoundPlace, GmpFoundFail };

// A record found for the device that MPIO never removed: it takes the new
// target device when it has none; GmpFoundDone when it already sits in its
// disk's slot, GmpFoundPlace when it must be placed again, GmpFoundFail when
// it has no disk.
GMP_FOUND_ROAD GmpNotRemovedPath(PPathInfo Path, PDEVICE_OBJECT TargetDevice) {
    GM_TRACE(DL_CFG_ERR, "GmInquireDevice(%d) path %08x-%s-%010x not removed, state %d.", __LINE__, Path,
             Path->SerialNumber, GmPathAddressWord(Path), ReadNoFence(&Path->PathState));
    PMPDISK disk = Path->Disk;
    if (disk == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) No path created for device %08x-%s.", __LINE__, TargetDevice,
                 Path->SerialNumber);
        return GmpFoundFail;
    }
    BOOLEAN restored = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (Path->TargetDevice == NULL) {
        Path->TargetDevice = TargetDevice;
        restored = TRUE;
    }
    ULONG slot = Path->PathNumber;
    BOOLEAN inSlot = slot < GM_MAX_PATHS && disk->Paths[slot] == Path;
    KeReleaseSpinLock(&disk->Lock, irql);

    if (restored)
        GM_TRACE(DL_CFG_TRC, "GmInquireDevice(%d) %s Path-%d.state %d restore TargetPdo %08x", __LINE__,
                 disk->MpdName, slot, ReadNoFence(&Path->PathState), TargetDevice);
    if (!inSlot)
        return GmpFoundPlace;
    GM_TRACE(DL_CFG_TRC, "GmInquireDevice(%d) path %08x-%010x already added to %s as Path-%d.", __LINE__,
             Path, GmPathAddressWord(Path), disk->MpdName, slot);
    return GmpFoundDone;
}

// Steps after the descriptors are in hand: support, identity, the record,
// its disk and its slot.
NTSTATUS GmpClaimDevice(PDsmContext Context, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo,
                        PSTORAGE_DEVICE_DESCRIPTOR Descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdList,
                        PPathInfo* Claimed) {
    GM_DEVICE_TEXTS texts;
    GmGetDeviceTexts(Descriptor, &texts);
    ULONG model = 0;
    if (!GmDeviceSupported(texts.VendorId, texts.ProductId, texts.Revision, &model)) {
        GM_TRACE(DL_CFG_ERR, "KORVALDSM(%d) device %08x not supported.", __LINE__, TargetDevice);
        return STATUS_NOT_SUPPORTED;
    }

    CHAR serial[GM_SERIAL_LENGTH];
    NTSTATUS status = GmGetSerialFromIdDescriptor(DeviceIdList, serial);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) Fail to get serial number for device %08x, status %08x.", __LINE__,
                 TargetDevice, status);
        return status;
    }

    SCSI_ADDRESS address;
    RtlZeroMemory(&address, sizeof(address));
    status = DsmGetScsiAddress(TargetDevice, &address);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_ERR, "KORVALDSM(%d) device %08x has no scsi address, status %08x.", __LINE__,
                 TargetDevice, status);
        return STATUS_NOT_SUPPORTED;
    }

    BOOLEAN created = FALSE;
    PPathInfo path = GmCheckPathExistence(Context, serial, &address);
    if (path != NULL && ReadNoFence(&path->PathState) == PathClosed) {
        GM_TRACE(DL_CFG_TRC, "GmConfig(%d) Reconfigure path %s-%02x%02x%02x%02x.", __LINE__, serial,
                 GMP_ADDRESS_ARGS(address));
        status = GmReconfigPath(Context, path, TargetDevice, PortFdo);
        if (!NT_SUCCESS(status)) {
            GmpPutBackClosed(Context, path);
            GM_TRACE(DL_CFG_ERR, "GmConfig(%d) No path created for device %08x-%s.", __LINE__, TargetDevice,
                     serial);
            return status;
        }
    } else if (path != NULL) {
        GMP_FOUND_ROAD road = GmpNotRemovedPath(path, TargetDevice);
        if (road == GmpFoundFail)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (road == GmpFoundDone) {
            *Claimed = path;
            return STATUS_SUCCESS;
        }
    } else {
        GM_TRACE(DL_CFG_TRC, "GmConfig(%d) Build path %s-%02x%02x%02x%02x.", __LINE__, serial,
                 GMP_ADDRESS_ARGS(address));
        path =
            GmCreatePath(Context, TargetDevice, PortFdo, serial, &address, model, Descriptor, DeviceIdList);
        if (path == NULL) {
            GM_TRACE(DL_CFG_ERR, "GmConfig(%d) No path created for device %08x-%s.", __LINE__, TargetDevice,
                     serial);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        created = TRUE;
        GmpSetPathTransport(path, TargetDevice, Descriptor);
    }

    // Two paths of one LUN claimed at once may both find no disk here;
    // GmCreateMPDisk then gives the second the first one's disk.
    PMPDISK disk = GmFindMPDisk(Context, path);
    if (disk == NULL) {
        GM_TRACE(DL_CFG_TRC, "GmConfig(%d) Build MPDisk %s.", __LINE__, serial);
        disk = GmCreateMPDisk(Context, path);
    }
    if (disk == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) Fail to create MPDisk for device %08x-%s.", __LINE__, TargetDevice,
                 serial);
        // A record that existed before this call keeps its place.
        if (created)
            GmRemovePathOnMpdInfoAllocFailure(Context, path);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = GmAddPathToMPDisk(Context, disk, path);
    if (!NT_SUCCESS(status)) {
        // With no slot left the record is freed already; any other refusal
        // leaves a new record to take out here.
        if (created && status != STATUS_INSUFFICIENT_RESOURCES)
            GmRemovePathOnMpdInfoAllocFailure(Context, path);
        return status;
    }
    if (path->PathNumber == 0)
        GmpReadModelTunables(disk, texts.ProductId);
    *Claimed = path;
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Device data

VOID GmGetDeviceTexts(const STORAGE_DEVICE_DESCRIPTOR* Descriptor, PGM_DEVICE_TEXTS Texts) {
    Texts->VendorId[0] = '\0';
    Texts->ProductId[0] = '\0';
    Texts->Revision[0] = '\0';
    if (Descriptor == NULL)
        return;
    GmpDescriptorText(Descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset), Texts->VendorId,
                      sizeof(Texts->VendorId));
    GmpDescriptorText(Descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset), Texts->ProductId,
                      sizeof(Texts->ProductId));
    GmpDescriptorText(Descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset), Texts->Revision,
                      sizeof(Texts->Revision));
}

UCHAR GmDescriptorBusType(const STORAGE_DEVICE_DESCRIPTOR* Descriptor) {
    if (Descriptor == NULL || Descriptor->Size < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(ULONG))
        return (UCHAR)BusTypeUnknown;
    return (UCHAR)Descriptor->BusType;
}

BOOLEAN GmDeviceSupported(PCSTR VendorId, PCSTR ProductId, PCSTR Revision, PULONG ModelCode) {
    BOOLEAN supported = FALSE;
    // An empty text would match any row's prefix of nothing; no row has one.
    if (VendorId[0] != '\0' && ProductId[0] != '\0') {
        for (PCGM_SUPPORTED_DEVICE row = gGmDeviceSupportTable; row->VendorId[0] != '\0'; row++) {
            if (GmpBeginsWith(VendorId, row->VendorId, sizeof(row->VendorId)) &&
                GmpBeginsWith(ProductId, row->ProductId, sizeof(row->ProductId)) &&
                GmpBeginsWith(Revision, row->Revision, sizeof(row->Revision))) {
                *ModelCode = row->ModelCode;
                supported = TRUE;
                break;
            }
        }
    }
    if (supported)
        GM_TRACE(DL_CFG_DETAIL, "GmDeviceSupported(%d) Device %s %s supported.", __LINE__, VendorId,
                 ProductId);
    else
        GM_TRACE(DL_CFG_DETAIL, "GmDeviceSupported(%d) Device %s %s not supported.", __LINE__, VendorId,
                 ProductId);
    return supported;
}

NTSTATUS GmGetSerialFromIdDescriptor(const STORAGE_DEVICE_ID_DESCRIPTOR* Descriptor, PCHAR SerialNumber) {
    RtlZeroMemory(SerialNumber, GM_SERIAL_LENGTH);
    if (Descriptor == NULL)
        return STATUS_NOT_SUPPORTED;
    const ULONG size = Descriptor->Size;
    const ULONG first = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    if (size < first)
        return STATUS_NOT_SUPPORTED;
    const ULONG count = Descriptor->NumberOfIdentifiers;
    const ULONG head = offsetof(STORAGE_IDENTIFIER, Identifier);
    const UCHAR* base = (const UCHAR*)Descriptor;

    // Identifiers are read through a copy of their header: a device may put
    // one at any offset, aligned or not.
    STORAGE_IDENTIFIER chosen;
    const UCHAR* chosenBytes = NULL;
    ULONG offset = first;
    for (ULONG i = 0; i < count; i++) {
        if (offset > size || size - offset < head)
            break;
        STORAGE_IDENTIFIER identifier;
        RtlCopyMemory(&identifier, base + offset, head);
        if (identifier.IdentifierSize > size - offset - head)
            break;
        BOOLEAN suitable = count == 1;
        if (!suitable && identifier.Association == StorageIdAssocDevice) {
            switch (identifier.Type) {
            case StorageIdTypeVendorId:
            case StorageIdTypeEUI64:
            case StorageIdTypeFCPHName:
            case StorageIdTypeScsiNameString:
                suitable = TRUE;
                break;
            default:
                break;
            }
        }
        if (suitable) {
            chosen = identifier;
            chosenBytes = base + offset + head;
            break;
        }
        // An identifier that does not lead on ends the walk.
        if (identifier.NextOffset == 0 || identifier.NextOffset > size - offset)
            break;
        offset += identifier.NextOffset;
    }
    if (chosenBytes == NULL)
        return STATUS_NOT_SUPPORTED;

    const ULONG length = chosen.IdentifierSize;
    if (chosen.CodeSet == StorageIdCodeSetBinary) {
        // Two digits a byte and the NUL must fit the 64 bytes.
        if (length >= GM_SERIAL_LENGTH / 2)
            return STATUS_INSUFFICIENT_RESOURCES;
        static const CHAR digits[] = "0123456789ABCDEF";
        for (ULONG i = 0; i < length; i++) {
            SerialNumber[2 * i] = digits[chosenBytes[i] >> 4];
            SerialNumber[2 * i + 1] = digits[chosenBytes[i] & 0x0F];
        }
    } else {
        if (length >= GM_SERIAL_LENGTH)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG out = 0;
        BOOLEAN inBlanks = FALSE;
        for (ULONG i = 0; i < length && chosenBytes[i] != '\0'; i++) {
            if (chosenBytes[i] == ' ') {
                if (!inBlanks)
                    SerialNumber[out++] = '_';
                inBlanks = TRUE;
            } else {
                SerialNumber[out++] = (CHAR)chosenBytes[i];
                inBlanks = FALSE;
            }
        }
    }
    if (SerialNumber[0] == '\0')
        return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

VOID GmGetTransport(const UCHAR* Page, ULONG Returned, const STORAGE_DEVICE_DESCRIPTOR* Descriptor,
                    PUCHAR Transport, PUCHAR BusType) {
    const UCHAR busType = GmDescriptorBusType(Descriptor);
    // The bus a port driver reports is surer than a protocol identifier the
    // array may leave out, and it holds when the page says nothing at all.
    UCHAR busTransport = DD_TRANSPORT_NONE;
    switch (busType) {
    case BusTypeiScsi:
        busTransport = DD_TRANSPORT_ISCSI;
        break;
    case BusTypeFibre:
        busTransport = DD_TRANSPORT_FC;
        break;
    case BusTypeSas:
        busTransport = DD_TRANSPORT_SAS;
        break;
    default:
        break;
    }
    if (busTransport != DD_TRANSPORT_NONE) {
        *Transport = busTransport;
        *BusType = busType;
        return;
    }
    // A page without its protocol byte says nothing of the transport, and
    // a zero there (bytes the device did not send) would read as Fibre
    // Channel.
    if (Page == NULL || Returned <= GM_TRANSPORT_PROTOCOL_BYTE || Page[1] != kDeviceIdPage) {
        *Transport = DD_TRANSPORT_NONE;
        *BusType = DD_TRANSPORT_NONE;
        return;
    }
    *Transport = Page[GM_TRANSPORT_PROTOCOL_BYTE] >> 4;
    *BusType = busType;
}

// ---------------------------------------------------------------------------
// MPIO's entry points

NTSTATUS GmInquireDevice(PVOID Context, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo,
                         PSTORAGE_DEVICE_DESCRIPTOR Descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdList,
                         PVOID* DsmIdentifier) {
    if (DsmIdentifier == NULL)
        return STATUS_INVALID_PARAMETER;
    *DsmIdentifier = NULL;
    PDsmContext context = GmpContextOf(Context);
    if (context == NULL || TargetDevice == NULL)
        return STATUS_INVALID_PARAMETER;

    // Descriptors MPIO did not hand over are queried here and freed below.
    PSTORAGE_DESCRIPTOR_HEADER queriedDevice = NULL;
    PSTORAGE_DESCRIPTOR_HEADER queriedId = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    if (Descriptor == NULL) {
        if (!NT_SUCCESS(GmGetStorageDescriptor(TargetDevice, StorageDeviceProperty, &queriedDevice))) {
            GM_TRACE(DL_CFG_ERR, "GmInquireDevice(%d) device %08x, invalid device descriptor.", __LINE__,
                     TargetDevice);
            status = STATUS_INVALID_PARAMETER;
        }
        Descriptor = (PSTORAGE_DEVICE_DESCRIPTOR)queriedDevice;
    }
    if (NT_SUCCESS(status) && DeviceIdList == NULL) {
        if (!NT_SUCCESS(GmGetStorageDescriptor(TargetDevice, StorageDeviceIdProperty, &queriedId))) {
            GM_TRACE(DL_CFG_ERR, "GmInquireDevice(%d) device %08x, invalid device id descriptor.", __LINE__,
                     TargetDevice);
            status = STATUS_INVALID_PARAMETER;
        }
        DeviceIdList = (PSTORAGE_DEVICE_ID_DESCRIPTOR)queriedId;
    }

    PPathInfo path = NULL;
    if (NT_SUCCESS(status))
        status = GmpClaimDevice(context, TargetDevice, PortFdo, Descriptor, DeviceIdList, &path);

    // The path record keeps its own copies.
    if (queriedDevice != NULL)
        ExFreePoolWithTag(queriedDevice, GM_POOL_TAG);
    if (queriedId != NULL)
        ExFreePoolWithTag(queriedId, GM_POOL_TAG);

    if (NT_SUCCESS(status))
        *DsmIdentifier = path;
    return status;
}

BOOLEAN GmCompareDevices(PVOID Context, PVOID DsmId1, PVOID DsmId2) {
    UNREFERENCED_PARAMETER(Context);
    if (DsmId1 == DsmId2)
        return TRUE;
    PPathInfo first = GmPathOfDsmId(DsmId1);
    PPathInfo second = GmPathOfDsmId(DsmId2);
    if (first == NULL || second == NULL)
        return FALSE;
    return GmSameSerialNumber(first->SerialNumber, second->SerialNumber);
}

PCHAR GmCopySerialNumber(PVOID Context, PVOID DsmId) {
    UNREFERENCED_PARAMETER(Context);
    PPathInfo path = GmPathOfDsmId(DsmId);
    if (path == NULL)
        return NULL;
    static_assert(GM_SERIAL_LENGTH == DSM_SERIAL_NUMBER_LENGTH);
    auto serial = static_cast<PCHAR>(GmAllocateNonPaged(GM_SERIAL_LENGTH));
    if (serial == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmCopySerialNumber(%d) Path %08x-%s, no memory.", __LINE__, path,
                 path->SerialNumber);
        return NULL;
    }
    RtlZeroMemory(serial, GM_SERIAL_LENGTH);
    RtlStringCbCopyNA(serial, GM_SERIAL_LENGTH, path->SerialNumber, GM_SERIAL_SIGNIFICANT);
    return serial;
}

NTSTATUS GmSetDeviceInfo(PVOID Context, PDEVICE_OBJECT TargetObject, PVOID DsmId, PVOID* PathId) {
    if (PathId == NULL)
        return STATUS_INVALID_PARAMETER;
    *PathId = NULL;
    PDsmContext context = GmpContextOf(Context);
    PPathInfo path = GmPathOfDsmId(DsmId);
    PMPDISK disk = path != NULL ? path->Disk : NULL;
    if (context == NULL || disk == NULL || TargetObject == NULL)
        return STATUS_INVALID_PARAMETER;

    UCHAR inquiry[kDeviceInfoInquiryLength];
    ULONG returned = 0;
    NTSTATUS status =
        GmSendInquiryReturned(TargetObject, 0, 0, sizeof(inquiry), sizeof(inquiry), inquiry, &returned);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) Path %08x-%s-%010x, inquiry failed, status %08x, sent once more.",
                 __LINE__, path, path->SerialNumber, GmPathAddressWord(path), status);
        status =
            GmSendInquiryReturned(TargetObject, 0, 0, sizeof(inquiry), sizeof(inquiry), inquiry, &returned);
    }
    // An answer too short to hold the product id is not kept as the disk's.
    const BOOLEAN haveInquiry = NT_SUCCESS(status) && returned >= kStandardInquiryMinimum;
    if (!haveInquiry)
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) Path %08x-%s-%010x, no inquiry data, status %08x, %d bytes.",
                 __LINE__, path, path->SerialNumber, GmPathAddressWord(path), status, returned);

    // The identification source of both models is the serial number (the
    // only source the model settings name).
    CHAR idText[GM_NAME_LENGTH];
    RtlStringCbCopyNA(idText, sizeof(idText), path->SerialNumber, GM_SERIAL_SIGNIFICANT);

    ULONG relativeTargetPort = 0;
    ULONG targetPortGroup = 0;
    ULONG aluaMode = 0;
    if (haveInquiry)
        GmGetTargetPortInfo(context, path, inquiry, returned, path->DeviceIdDescriptor, &relativeTargetPort,
                            &targetPortGroup, &aluaMode);

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    path->PortGroupMarker = 0;
    path->AluaMode = aluaMode;
    path->ControllerNumber = targetPortGroup;
    path->RelativeTargetPort = relativeTargetPort;
    path->VerifyStage = 1;
    path->LastDevice = TargetObject;
    RtlStringCbCopyNA(path->PathIdText, sizeof(path->PathIdText), idText, sizeof(idText) - 1);
    NTSTATUS stateStatus = GmSetPathState(context, path, PathVerifying);
    if (haveInquiry) {
        if (!disk->InquirySaved) {
            static_assert(sizeof(disk->InquiryData) <= sizeof(inquiry));
            RtlCopyMemory(disk->InquiryData, inquiry, sizeof(disk->InquiryData));
            disk->InquirySaved = 1;
        }
        if (strncmp(disk->PathIdText, path->PathIdText, sizeof(disk->PathIdText)) != 0)
            RtlStringCbCopyNA(disk->PathIdText, sizeof(disk->PathIdText), path->PathIdText,
                              sizeof(path->PathIdText) - 1);
    }
    KeReleaseSpinLock(&disk->Lock, irql);

    if (!NT_SUCCESS(stateStatus))
        GM_TRACE(DL_CFG_ERR, "GmConfig(%d) Path %08x-%s-%010x, state %d does not go to Verifying.", __LINE__,
                 path, path->SerialNumber, GmPathAddressWord(path), ReadNoFence(&path->PathState));
    *PathId = path->Group;
    GM_TRACE(DL_CFG_TRC, "GmConfig(%d) Path %08x-%s-%010x initialized, verification needed.", __LINE__, path,
             path->SerialNumber, GmPathAddressWord(path));
    return STATUS_SUCCESS;
}

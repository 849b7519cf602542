// Storage IOCTLs of path and port devices: pass-through, SCSI address, property queries, the adapter's
// capabilities, reservations, bus reset, break reservation and the adapter's inquiry census. All
// METHOD_BUFFERED: the input is in the system buffer, and the output is written there for the I/O manager to
// copy back. Called at PASSIVE_LEVEL, as the callers of these requests are.
#include "port_identity.h"
#include "port_internal.h"
#include "port_status.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace simport {

namespace {

// The 8-byte input of IOCTL_STORAGE_BREAK_RESERVATION.
struct BreakReservationRequest {
    ULONG Length; // sizeof(BreakReservationRequest)
    UCHAR Unused;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};
static_assert(offsetof(BreakReservationRequest, PathId) == 5 &&
              offsetof(BreakReservationRequest, TargetId) == 6 &&
              offsetof(BreakReservationRequest, Lun) == 7 && sizeof(BreakReservationRequest) == 8);

// The offsets the descriptor builders write at are those of the records.
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == device_descriptor::kVendorIdOffset &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) ==
                  device_descriptor::kSerialNumberOffset &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == device_descriptor::kBusType &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) ==
                  device_descriptor::kRawDeviceProperties &&
              sizeof(STORAGE_DEVICE_DESCRIPTOR) == device_descriptor::kStructSize);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == device_id_descriptor::kIdentifiers &&
              sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == device_id_descriptor::kStructSize &&
              offsetof(STORAGE_IDENTIFIER, IdentifierSize) == device_id_descriptor::kIdIdentifierSize &&
              offsetof(STORAGE_IDENTIFIER, NextOffset) == device_id_descriptor::kIdNextOffset &&
              offsetof(STORAGE_IDENTIFIER, Association) == device_id_descriptor::kIdAssociation &&
              offsetof(STORAGE_IDENTIFIER, Identifier) == device_id_descriptor::kIdIdentifier);

// The adapter's largest transfer, as a port reports it; larger pass-through requests are refused.
constexpr ULONG kMaximumTransferLength = 1u << 20;
// What the adapter reports of itself: the pages one transfer may span, the alignment its DMA needs of a
// caller's data buffer (a DIRECT buffer off it is refused), and that it takes STORAGE_REQUEST_BLOCKs, so
// that the _EX pass-through forms are answered too.
constexpr ULONG kMaximumPhysicalPages = kMaximumTransferLength / PAGE_SIZE + 1;
constexpr ULONG kAlignmentMask = 0x3;
constexpr UCHAR kAdapterSrbType = SRB_TYPE_STORAGE_REQUEST_BLOCK;
// The cache line the access alignment descriptor reports.
constexpr ULONG kCacheLineBytes = 64;
// A port refuses pass-through time-outs of 0 and above 30 hours.
constexpr ULONG kMaximumTimeOutValue = 30 * 60 * 60;
// Standard INQUIRY data of the adapter's census, as ports keep it.
constexpr ULONG kCensusInquiryLength = 36;
// The initiator's own id on its bus in the census.
constexpr UCHAR kInitiatorBusId = 7;

struct Buffers {
    uint8_t* system;
    ULONG inLength;
    ULONG outLength;
    ULONG code;
};

Buffers BuffersOf(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer),
            sp->Parameters.DeviceIoControl.InputBufferLength,
            sp->Parameters.DeviceIoControl.OutputBufferLength, sp->Parameters.DeviceIoControl.IoControlCode};
}

// True when [offset, offset + length) lies inside `size` bytes; cannot overflow.
bool Inside(ULONGLONG offset, ULONGLONG length, ULONGLONG size) {
    return offset <= size && length <= size - offset;
}

// The fields every pass-through form carries: a CDB of 1 to 16 bytes, one direction (data both ways is
// not offered), a time-out a port accepts and a transfer the adapter can make.
bool ValidCommonFields(ULONG cdbLength, UCHAR direction, ULONG timeOut, ULONG transferLength) {
    return cdbLength != 0 && cdbLength <= 16 && direction <= SCSI_IOCTL_DATA_UNSPECIFIED && timeOut != 0 &&
           timeOut <= kMaximumTimeOutValue && transferLength <= kMaximumTransferLength;
}

// Why a pass-through request is refused before anything is sent, or STATUS_SUCCESS.
NTSTATUS ValidatePassThrough(const SCSI_PASS_THROUGH& spt, ULONG inLength, ULONG outLength) {
    if (spt.Length != sizeof(SCSI_PASS_THROUGH)) {
        return STATUS_REVISION_MISMATCH;
    }
    if (!ValidCommonFields(spt.CdbLength, spt.DataIn, spt.TimeOutValue, spt.DataTransferLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (spt.DataTransferLength != 0) {
        // The data lies behind the header, in the input when it goes out and in the output when it comes in.
        if (spt.DataBufferOffset < sizeof(SCSI_PASS_THROUGH)) {
            return STATUS_INVALID_PARAMETER;
        }
        const bool out = spt.DataIn != SCSI_IOCTL_DATA_IN;
        const bool in = spt.DataIn != SCSI_IOCTL_DATA_OUT;
        if ((out && !Inside(spt.DataBufferOffset, spt.DataTransferLength, inLength)) ||
            (in && !Inside(spt.DataBufferOffset, spt.DataTransferLength, outLength))) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (spt.SenseInfoLength != 0 && (spt.SenseInfoOffset < sizeof(SCSI_PASS_THROUGH) ||
                                     !Inside(spt.SenseInfoOffset, spt.SenseInfoLength, outLength))) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Why a DIRECT request is refused before anything is sent, or STATUS_SUCCESS. Its data is the caller's
// own buffer, which must meet the adapter's alignment; the sense comes back behind the header.
NTSTATUS ValidatePassThroughDirect(const SCSI_PASS_THROUGH_DIRECT& sptd, ULONG outLength) {
    if (sptd.Length != sizeof(SCSI_PASS_THROUGH_DIRECT)) {
        return STATUS_REVISION_MISMATCH;
    }
    if (!ValidCommonFields(sptd.CdbLength, sptd.DataIn, sptd.TimeOutValue, sptd.DataTransferLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (sptd.DataTransferLength != 0 &&
        (sptd.DataBuffer == nullptr ||
         (reinterpret_cast<ULONG_PTR>(sptd.DataBuffer) & kAlignmentMask) != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (sptd.SenseInfoLength != 0 && (sptd.SenseInfoOffset < sizeof(SCSI_PASS_THROUGH_DIRECT) ||
                                      !Inside(sptd.SenseInfoOffset, sptd.SenseInfoLength, outLength))) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The two _EX forms differ only in how they name the data; the rest is read through one record.
static_assert(offsetof(SCSI_PASS_THROUGH_EX, DataOutBufferOffset) ==
                  offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataOutBuffer) &&
              offsetof(SCSI_PASS_THROUGH_EX, DataInBufferOffset) ==
                  offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataInBuffer) &&
              offsetof(SCSI_PASS_THROUGH_EX, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT_EX, Cdb) &&
              sizeof(SCSI_PASS_THROUGH_EX) == sizeof(SCSI_PASS_THROUGH_DIRECT_EX));

// A caller's data buffer of a DIRECT request as the port reaches it. A kernel caller's address is used as
// it is; a user caller's range is described, probed and locked, which raises for a range it does not own.
struct CallerBuffer {
    PMDL mdl = nullptr;
    uint8_t* system = nullptr;
};

VOID ProbeCallerForRead(PVOID mdl) {
    MmProbeAndLockPages(static_cast<PMDL>(mdl), UserMode, IoReadAccess);
}

VOID ProbeCallerForWrite(PVOID mdl) {
    MmProbeAndLockPages(static_cast<PMDL>(mdl), UserMode, IoWriteAccess);
}

NTSTATUS MapCallerBuffer(PIRP irp, PVOID address, ULONG length, bool written, CallerBuffer* buffer) {
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (irp->RequestorMode == KernelMode) {
        buffer->system = static_cast<uint8_t*>(address);
        return STATUS_SUCCESS;
    }
    buffer->mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (buffer->mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SimTryExcept(written ? ProbeCallerForWrite : ProbeCallerForRead, buffer->mdl);
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(buffer->mdl);
        buffer->mdl = nullptr;
        return status;
    }
    buffer->system = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(buffer->mdl, NormalPagePriority));
    if (buffer->system == nullptr) {
        MmUnlockPages(buffer->mdl);
        IoFreeMdl(buffer->mdl);
        buffer->mdl = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void UnmapCallerBuffer(CallerBuffer& buffer) {
    if (buffer.mdl != nullptr) {
        MmUnlockPages(buffer.mdl);
        IoFreeMdl(buffer.mdl);
        buffer.mdl = nullptr;
    }
}

// The data spans of one direction: data-out is read, data-in written, unspecified both.
void DataSpans(UCHAR direction, uint8_t* data, size_t length, std::span<const uint8_t>* out,
               std::span<uint8_t>* in) {
    if (length != 0 && direction != SCSI_IOCTL_DATA_IN) {
        *out = {data, length};
    }
    if (length != 0 && direction != SCSI_IOCTL_DATA_OUT) {
        *in = {data, length};
    }
}

std::vector<uint8_t> AdapterDescriptor(uint32_t busType) {
    STORAGE_ADAPTER_DESCRIPTOR d = {};
    d.Version = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d.Size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d.MaximumTransferLength = kMaximumTransferLength;
    d.MaximumPhysicalPages = kMaximumPhysicalPages;
    d.AlignmentMask = kAlignmentMask;
    d.CommandQueueing = TRUE;
    d.AcceleratedTransfer = TRUE;
    d.BusType = static_cast<UCHAR>(busType);
    d.SrbType = kAdapterSrbType;
    d.AddressType = STORAGE_ADDRESS_TYPE_BTL8;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    return {bytes, bytes + sizeof d};
}

// From READ CAPACITY(16): the logical block, the physical block it is a power-of-two part of, and where the
// first whole physical block starts.
std::vector<uint8_t> AccessAlignmentDescriptor(std::span<const uint8_t> capacity) {
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR d = {};
    d.Version = sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR);
    d.Size = sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR);
    d.BytesPerCacheLine = kCacheLineBytes;
    const ULONG logical =
        (ULONG{capacity[8]} << 24) | (ULONG{capacity[9]} << 16) | (ULONG{capacity[10]} << 8) | capacity[11];
    const ULONG perPhysical = 1u << (capacity[13] & 0x0F);
    const ULONG lowestAligned = ((ULONG{capacity[14]} & 0x3F) << 8) | capacity[15];
    d.BytesPerLogicalSector = logical;
    d.BytesPerPhysicalSector = logical * perPhysical;
    d.BytesOffsetForSectorAlignment = ((perPhysical - lowestAligned % perPhysical) % perPhysical) * logical;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    return {bytes, bytes + sizeof d};
}

std::array<uint8_t, 6> InquiryCdb(bool evpd, uint8_t page, uint16_t allocation) {
    return {SCSIOP_INQUIRY,
            static_cast<uint8_t>(evpd ? 1 : 0),
            page,
            static_cast<uint8_t>(allocation >> 8),
            static_cast<uint8_t>(allocation),
            0};
}

} // namespace

NTSTATUS ScsiPort::Impl::DispatchDeviceControl(DeviceExtension& ext, PDEVICE_OBJECT device, PIRP irp) {
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (ext.kind == kPathDeviceKind) {
        PathState& p = *ext.path;
        if (!Present(p, device)) {
            return CompleteNow(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
        }
        switch (code) {
        case IOCTL_SCSI_PASS_THROUGH:
            return PassThrough(*ext.hba, &p, irp);
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return PassThroughDirect(*ext.hba, &p, irp);
        case IOCTL_SCSI_PASS_THROUGH_EX:
        case IOCTL_SCSI_PASS_THROUGH_DIRECT_EX:
            return PassThroughEx(*ext.hba, &p, irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT_EX);
        case IOCTL_SCSI_GET_ADDRESS:
            return GetAddress(p, irp);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(*ext.hba, &p, irp);
        case IOCTL_SCSI_GET_CAPABILITIES:
            return GetCapabilities(*ext.hba, &p, irp);
        case IOCTL_STORAGE_RESERVE:
        case IOCTL_STORAGE_RELEASE:
            return ReserveRelease(p, irp, code == IOCTL_STORAGE_RESERVE);
        case IOCTL_STORAGE_PERSISTENT_RESERVE_IN:
            return PersistentReserveIn(p, irp);
        case IOCTL_STORAGE_PERSISTENT_RESERVE_OUT:
            return PersistentReserveOut(p, irp);
        case IOCTL_STORAGE_RESET_BUS:
            return ResetBus(*ext.hba, &p, irp);
        case IOCTL_STORAGE_BREAK_RESERVATION:
            return BreakReservation(*ext.hba, irp);
        default:
            return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
        return PassThrough(*ext.hba, nullptr, irp);
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return PassThroughDirect(*ext.hba, nullptr, irp);
    case IOCTL_SCSI_PASS_THROUGH_EX:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT_EX:
        return PassThroughEx(*ext.hba, nullptr, irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT_EX);
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return QueryProperty(*ext.hba, nullptr, irp);
    case IOCTL_SCSI_GET_CAPABILITIES:
        return GetCapabilities(*ext.hba, nullptr, irp);
    case IOCTL_STORAGE_RESET_BUS:
        return ResetBus(*ext.hba, nullptr, irp);
    case IOCTL_STORAGE_BREAK_RESERVATION:
        return BreakReservation(*ext.hba, irp);
    case IOCTL_SCSI_GET_INQUIRY_DATA:
        return GetInquiryData(*ext.hba, irp);
    default:
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

bool ScsiPort::Impl::IoctlFault(ULONG code, uint32_t hba, std::optional<simstor::PathId> path,
                                simstor::PortDirectives* directives, NTSTATUS* status) {
    const simstor::FaultDecision d = storage.InjectIoctlFaults(code, hba, path);
    *directives = d.port;
    std::optional<NTSTATUS> failed;
    if (d.port.transport) {
        failed = static_cast<NTSTATUS>(NtStatusOfSrb(d.port.transport->srbStatus, 0));
    } else if (d.answer) {
        failed = static_cast<NTSTATUS>(NtStatusOfSrb(SRB_STATUS_ERROR, d.answer->scsiStatus));
    } else if (d.port.srbStatus && SRB_STATUS(*d.port.srbStatus) != SRB_STATUS_SUCCESS) {
        failed = static_cast<NTSTATUS>(NtStatusOfSrb(*d.port.srbStatus, 0));
    }
    if (d.port.ntStatus && (failed || !NT_SUCCESS(static_cast<NTSTATUS>(*d.port.ntStatus)))) {
        failed = static_cast<NTSTATUS>(*d.port.ntStatus);
    }
    if (failed) {
        *status = *failed;
        return true;
    }
    *status = d.port.ntStatus ? static_cast<NTSTATUS>(*d.port.ntStatus) : STATUS_SUCCESS;
    return false;
}

NTSTATUS ScsiPort::Impl::RunPortCommand(PathState& p, PIRP irp, std::span<const uint8_t> cdb,
                                        std::span<const uint8_t> out, std::span<uint8_t> in,
                                        bool informationIsData) {
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    const simstor::CommandResult result = storage.Execute(p.id, cdb, out, in, code);
    const SrbCompletion c = CompleteSrb(result, {SRB_FLAGS_NO_QUEUE_FREEZE, 0});
    const auto status = static_cast<NTSTATUS>(c.ntStatus);
    const ULONG_PTR information = NT_SUCCESS(status) && informationIsData ? c.dataTransferLength : 0;
    return Finish(irp, &p, nullptr, status, information, result.port, true);
}

// IOCTL_SCSI_PASS_THROUGH: validated as a port validates it, run around any frozen queue without ever
// freezing one, and written back: ScsiStatus, SenseInfoLength (bytes of sense returned),
// DataTransferLength (bytes moved), the sense and the data-in. A CHECK CONDITION is the IOCTL's success;
// Information is the end of the data area (data-in, or data-out as far as the output reaches) or of the
// sense, at least the header.
NTSTATUS ScsiPort::Impl::PassThrough(HbaState& h, PathState* p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < sizeof(SCSI_PASS_THROUGH)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (b.outLength < sizeof(SCSI_PASS_THROUGH)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(b.system);
    const NTSTATUS invalid = ValidatePassThrough(*spt, b.inLength, b.outLength);
    if (!NT_SUCCESS(invalid)) {
        return CompleteNow(irp, invalid, 0);
    }
    p = PassThroughPath(h, p, spt->PathId, spt->TargetId, spt->Lun);
    if (p == nullptr) {
        return CompleteNow(irp, static_cast<NTSTATUS>(NtStatusOfSrb(SRB_STATUS_INVALID_LUN, 0)), 0);
    }

    std::span<const uint8_t> out;
    std::span<uint8_t> in;
    DataSpans(spt->DataIn, b.system + spt->DataBufferOffset, spt->DataTransferLength, &out, &in);
    const simstor::CommandResult result =
        storage.Execute(p->id, {spt->Cdb, spt->CdbLength}, out, in, IOCTL_SCSI_PASS_THROUGH);
    const SrbCompletion c = CompleteSrb(result, {SRB_FLAGS_NO_QUEUE_FREEZE, spt->SenseInfoLength});
    const auto status = static_cast<NTSTATUS>(PassThroughStatus(result, c));
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        spt->ScsiStatus = c.scsiStatus;
        spt->SenseInfoLength = c.senseBytes;
        if (c.senseBytes > 0) {
            memcpy(b.system + spt->SenseInfoOffset, result.scsi.sense.data(), c.senseBytes);
        }
        spt->DataTransferLength = c.dataTransferLength;
        information = sizeof(SCSI_PASS_THROUGH);
        if (!in.empty() && c.dataTransferLength > 0) {
            information = std::max<ULONG_PTR>(information, spt->DataBufferOffset + c.dataTransferLength);
        } else if (!out.empty() && c.dataTransferLength > 0) {
            // Data-out is written back too, up to what the output holds: a caller reading its block
            // back finds there what it sent.
            information = std::max<ULONG_PTR>(
                information, std::min<ULONG_PTR>(spt->DataBufferOffset + c.dataTransferLength, b.outLength));
        }
        if (c.senseBytes > 0) {
            information = std::max<ULONG_PTR>(information, spt->SenseInfoOffset + c.senseBytes);
        }
    }
    return Finish(irp, p, nullptr, status, information, result.port, true);
}

PathState* ScsiPort::Impl::PassThroughPath(HbaState& h, PathState* p, UCHAR pathId, UCHAR targetId,
                                           UCHAR lun) {
    if (p != nullptr) {
        return p;
    }
    // Sent to the port: the request names its nexus.
    const auto id = pathId == h.bus ? storage.FindPath(h.hba, targetId, lun) : std::nullopt;
    if (id) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        p = paths[*id]->device != nullptr ? paths[*id].get() : nullptr;
        KeReleaseSpinLock(&lock, irql);
    }
    return p;
}

// IOCTL_SCSI_PASS_THROUGH_DIRECT: as the buffered form, but the data moves in the caller's own buffer,
// named by address, which must meet the adapter's alignment mask. Written back: ScsiStatus,
// SenseInfoLength, DataTransferLength and the sense; Information is the header or the end of the sense.
NTSTATUS ScsiPort::Impl::PassThroughDirect(HbaState& h, PathState* p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < sizeof(SCSI_PASS_THROUGH_DIRECT)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (b.outLength < sizeof(SCSI_PASS_THROUGH_DIRECT)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    auto* sptd = reinterpret_cast<PSCSI_PASS_THROUGH_DIRECT>(b.system);
    const NTSTATUS invalid = ValidatePassThroughDirect(*sptd, b.outLength);
    if (!NT_SUCCESS(invalid)) {
        return CompleteNow(irp, invalid, 0);
    }
    p = PassThroughPath(h, p, sptd->PathId, sptd->TargetId, sptd->Lun);
    if (p == nullptr) {
        return CompleteNow(irp, static_cast<NTSTATUS>(NtStatusOfSrb(SRB_STATUS_INVALID_LUN, 0)), 0);
    }
    CallerBuffer data;
    const NTSTATUS mapped = MapCallerBuffer(irp, sptd->DataBuffer, sptd->DataTransferLength,
                                            sptd->DataIn != SCSI_IOCTL_DATA_OUT, &data);
    if (!NT_SUCCESS(mapped)) {
        return CompleteNow(irp, mapped, 0);
    }
    std::span<const uint8_t> out;
    std::span<uint8_t> in;
    DataSpans(sptd->DataIn, data.system, sptd->DataTransferLength, &out, &in);
    const simstor::CommandResult result =
        storage.Execute(p->id, {sptd->Cdb, sptd->CdbLength}, out, in, IOCTL_SCSI_PASS_THROUGH_DIRECT);
    UnmapCallerBuffer(data);
    const SrbCompletion c = CompleteSrb(result, {SRB_FLAGS_NO_QUEUE_FREEZE, sptd->SenseInfoLength});
    const auto status = static_cast<NTSTATUS>(PassThroughStatus(result, c));
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        sptd->ScsiStatus = c.scsiStatus;
        sptd->SenseInfoLength = c.senseBytes;
        sptd->DataTransferLength = c.dataTransferLength;
        information = sizeof(SCSI_PASS_THROUGH_DIRECT);
        if (c.senseBytes > 0) {
            memcpy(b.system + sptd->SenseInfoOffset, result.scsi.sense.data(), c.senseBytes);
            information = std::max<ULONG_PTR>(information, sptd->SenseInfoOffset + c.senseBytes);
        }
    }
    return Finish(irp, p, nullptr, status, information, result.port, true);
}

// IOCTL_SCSI_PASS_THROUGH_EX and its DIRECT form, answered because the adapter takes STORAGE_REQUEST_BLOCKs.
// The nexus is the STOR_ADDR_BTL8 at StorAddressOffset (a path device is its own nexus); the CDB runs
// CdbLength bytes from Cdb; the buffered form's data lies at its offsets (data-out in the input, data-in in
// the output), the DIRECT form's in the caller's buffers. Data both ways is not offered. Written back:
// ScsiStatus, SenseInfoLength, the transfer length of the direction that moved data, and the sense.
NTSTATUS ScsiPort::Impl::PassThroughEx(HbaState& h, PathState* p, PIRP irp, bool direct) {
    if (kAdapterSrbType != SRB_TYPE_STORAGE_REQUEST_BLOCK) {
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    const Buffers b = BuffersOf(irp);
    if (b.inLength < sizeof(SCSI_PASS_THROUGH_EX)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (b.outLength < sizeof(SCSI_PASS_THROUGH_EX)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH_EX>(b.system);
    if (spt->Version != 0 || spt->Length != sizeof(SCSI_PASS_THROUGH_EX)) {
        return CompleteNow(irp, STATUS_REVISION_MISMATCH, 0);
    }
    const ULONG outLength = spt->DataOutTransferLength;
    const ULONG inLength = spt->DataInTransferLength;
    const UCHAR direction = spt->DataDirection;
    const bool directionFits = direction == SCSI_IOCTL_DATA_OUT  ? inLength == 0
                               : direction == SCSI_IOCTL_DATA_IN ? outLength == 0
                                                                 : inLength == 0 || outLength == 0;
    if (!ValidCommonFields(spt->CdbLength, direction, spt->TimeOutValue, std::max(outLength, inLength)) ||
        !directionFits) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Everything the record points at lies behind its CDB.
    const ULONG cdbEnd = offsetof(SCSI_PASS_THROUGH_EX, Cdb) + spt->CdbLength;
    if (cdbEnd > b.inLength || spt->StorAddressOffset < cdbEnd ||
        spt->StorAddressLength < sizeof(STOR_ADDR_BTL8) ||
        !Inside(spt->StorAddressOffset, sizeof(STOR_ADDR_BTL8), b.inLength)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    STOR_ADDR_BTL8 address;
    memcpy(&address, b.system + spt->StorAddressOffset, sizeof address);
    if (address.Type != STOR_ADDRESS_TYPE_BTL8 || address.AddressLength != STOR_ADDR_BTL8_ADDRESS_LENGTH) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (spt->SenseInfoLength != 0 &&
        (spt->SenseInfoOffset < cdbEnd || !Inside(spt->SenseInfoOffset, spt->SenseInfoLength, b.outLength))) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const bool dataOut = outLength != 0;
    const ULONG length = dataOut ? outLength : inLength;
    PVOID callerData = nullptr;
    ULONG_PTR dataOffset = 0;
    if (direct) {
        auto* sptd = reinterpret_cast<PSCSI_PASS_THROUGH_DIRECT_EX>(b.system);
        callerData = dataOut ? sptd->DataOutBuffer : sptd->DataInBuffer;
        if (length != 0 &&
            (callerData == nullptr || (reinterpret_cast<ULONG_PTR>(callerData) & kAlignmentMask) != 0)) {
            return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
        }
    } else if (length != 0) {
        dataOffset = dataOut ? spt->DataOutBufferOffset : spt->DataInBufferOffset;
        if (dataOffset < cdbEnd || !Inside(dataOffset, length, dataOut ? b.inLength : b.outLength)) {
            return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
        }
    }
    p = PassThroughPath(h, p, address.Path, address.Target, address.Lun);
    if (p == nullptr) {
        return CompleteNow(irp, static_cast<NTSTATUS>(NtStatusOfSrb(SRB_STATUS_INVALID_LUN, 0)), 0);
    }
    CallerBuffer data;
    if (direct) {
        const NTSTATUS mapped = MapCallerBuffer(irp, callerData, length, !dataOut, &data);
        if (!NT_SUCCESS(mapped)) {
            return CompleteNow(irp, mapped, 0);
        }
    } else {
        data.system = b.system + dataOffset;
    }
    std::span<const uint8_t> out;
    std::span<uint8_t> in;
    DataSpans(dataOut ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN, data.system, length, &out, &in);
    const ULONG code = direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT_EX : IOCTL_SCSI_PASS_THROUGH_EX;
    const simstor::CommandResult result = storage.Execute(p->id, {spt->Cdb, spt->CdbLength}, out, in, code);
    UnmapCallerBuffer(data);
    const SrbCompletion c = CompleteSrb(result, {SRB_FLAGS_NO_QUEUE_FREEZE, spt->SenseInfoLength});
    const auto status = static_cast<NTSTATUS>(PassThroughStatus(result, c));
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        spt->ScsiStatus = c.scsiStatus;
        spt->SenseInfoLength = c.senseBytes;
        (dataOut ? spt->DataOutTransferLength : spt->DataInTransferLength) = c.dataTransferLength;
        information = std::max<ULONG_PTR>(sizeof(SCSI_PASS_THROUGH_EX), cdbEnd);
        if (!direct && !dataOut && c.dataTransferLength > 0) {
            information = std::max<ULONG_PTR>(information, dataOffset + c.dataTransferLength);
        }
        if (c.senseBytes > 0) {
            memcpy(b.system + spt->SenseInfoOffset, result.scsi.sense.data(), c.senseBytes);
            information = std::max<ULONG_PTR>(information, spt->SenseInfoOffset + c.senseBytes);
        }
    }
    return Finish(irp, p, nullptr, status, information, result.port, true);
}

NTSTATUS ScsiPort::Impl::GetAddress(PathState& p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.outLength < sizeof(SCSI_ADDRESS)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    simstor::PortDirectives d;
    NTSTATUS status;
    if (IoctlFault(b.code, p.hba, p.id, &d, &status)) {
        return Finish(irp, &p, nullptr, status, 0, d, true);
    }
    memcpy(b.system, &p.address, sizeof(SCSI_ADDRESS));
    return Finish(irp, &p, nullptr, status, sizeof(SCSI_ADDRESS), d, true);
}

// IOCTL_STORAGE_QUERY_PROPERTY: the adapter descriptor (on the adapter and on its path devices), and on a
// path device the device descriptor (standard INQUIRY, VPD 0x80, the HBA's bus type), the device-id
// descriptor (VPD 0x83) and the access alignment descriptor (READ CAPACITY(16)), asked of the LUN at every
// query. A buffer shorter than the descriptor gets its beginning: the 8-byte header tells Version and Size,
// which a caller asks with first and then asks again with room for the whole.
NTSTATUS ScsiPort::Impl::QueryProperty(HbaState& h, PathState* p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    STORAGE_PROPERTY_QUERY query;
    memcpy(&query, b.system, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    const bool ofDevice = query.PropertyId == StorageDeviceProperty ||
                          query.PropertyId == StorageDeviceIdProperty ||
                          query.PropertyId == StorageAccessAlignmentProperty;
    if (query.PropertyId != StorageAdapterProperty && !(ofDevice && p != nullptr)) {
        return CompleteNow(irp, STATUS_NOT_SUPPORTED, 0);
    }
    if (query.QueryType == PropertyExistsQuery) {
        return CompleteNow(irp, STATUS_SUCCESS, 0);
    }
    if (query.QueryType != PropertyStandardQuery) {
        return CompleteNow(irp, STATUS_NOT_SUPPORTED, 0);
    }
    if (b.outLength < sizeof(STORAGE_DESCRIPTOR_HEADER)) {
        return CompleteNow(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    }
    simstor::PortDirectives d;
    NTSTATUS status;
    std::optional<simstor::PathId> path;
    if (p != nullptr) {
        path = p->id;
    }
    if (IoctlFault(b.code, h.hba, path, &d, &status)) {
        return Finish(irp, p, nullptr, status, 0, d, true);
    }
    const uint32_t busType = BusTypeOf(storage.topology().hbas[h.hba].transport);
    // Asks the LUN one command; a failure fails the query with the command's NT status.
    auto ask = [&](std::span<const uint8_t> cdb, std::vector<uint8_t>& data) -> NTSTATUS {
        const simstor::CommandResult r = storage.Execute(p->id, cdb, {}, data);
        const SrbCompletion c = CompleteSrb(r, {SRB_FLAGS_NO_QUEUE_FREEZE, 0});
        data.resize(c.dataTransferLength);
        return SRB_STATUS(c.srbStatus) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS
                                                             : static_cast<NTSTATUS>(c.ntStatus);
    };
    auto inquiry = [&](bool evpd, uint8_t page, std::vector<uint8_t>& data) {
        return ask(InquiryCdb(evpd, page, static_cast<uint16_t>(data.size())), data);
    };
    std::vector<uint8_t> descriptor;
    NTSTATUS asked = STATUS_SUCCESS;
    switch (query.PropertyId) {
    case StorageAdapterProperty:
        descriptor = AdapterDescriptor(busType);
        break;
    case StorageDeviceProperty: {
        std::vector<uint8_t> standard(255);
        std::vector<uint8_t> serial(255);
        asked = inquiry(false, 0, standard);
        if (NT_SUCCESS(asked)) {
            asked = inquiry(true, 0x80, serial);
        }
        if (NT_SUCCESS(asked)) {
            descriptor = BuildDeviceDescriptor(standard, serial, busType);
        }
        break;
    }
    case StorageDeviceIdProperty: {
        std::vector<uint8_t> page(4096);
        asked = inquiry(true, 0x83, page);
        if (NT_SUCCESS(asked)) {
            descriptor = BuildDeviceIdDescriptor(page);
        }
        break;
    }
    default: { // StorageAccessAlignmentProperty
        constexpr uint8_t kCapacityLength = 32;
        const std::array<uint8_t, 16> cdb{
            SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kCapacityLength, 0, 0};
        std::vector<uint8_t> capacity(kCapacityLength);
        asked = ask(cdb, capacity);
        if (NT_SUCCESS(asked) && capacity.size() < 16) {
            asked = STATUS_IO_DEVICE_ERROR;
        }
        if (NT_SUCCESS(asked)) {
            descriptor = AccessAlignmentDescriptor(capacity);
        }
        break;
    }
    }
    if (!NT_SUCCESS(asked)) {
        return Finish(irp, p, nullptr, asked, 0, d, true);
    }
    const size_t n = std::min<size_t>(descriptor.size(), b.outLength);
    memcpy(b.system, descriptor.data(), n);
    return Finish(irp, p, nullptr, status, n, d, true);
}

// IOCTL_SCSI_GET_CAPABILITIES: the limits the adapter descriptor reports, in the older record that
// pass-through callers size their transfers by. The whole record or nothing.
NTSTATUS ScsiPort::Impl::GetCapabilities(HbaState& h, PathState* p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.outLength < sizeof(IO_SCSI_CAPABILITIES)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    simstor::PortDirectives d;
    NTSTATUS status;
    if (IoctlFault(b.code, h.hba, p != nullptr ? std::optional(p->id) : std::nullopt, &d, &status)) {
        return Finish(irp, p, nullptr, status, 0, d, true);
    }
    IO_SCSI_CAPABILITIES caps = {};
    caps.Length = sizeof caps;
    caps.MaximumTransferLength = kMaximumTransferLength;
    caps.MaximumPhysicalPages = kMaximumPhysicalPages;
    caps.AlignmentMask = kAlignmentMask;
    caps.TaggedQueuing = TRUE;
    memcpy(b.system, &caps, sizeof caps);
    return Finish(irp, p, nullptr, status, sizeof caps, d, true);
}

// IOCTL_STORAGE_RESERVE / RELEASE: RESERVE(6) / RELEASE(6) on this nexus.
NTSTATUS ScsiPort::Impl::ReserveRelease(PathState& p, PIRP irp, bool reserve) {
    const std::array<uint8_t, 6> cdb{
        static_cast<uint8_t>(reserve ? SCSIOP_RESERVE_UNIT : SCSIOP_RELEASE_UNIT), 0, 0, 0, 0, 0};
    return RunPortCommand(p, irp, cdb, {}, {}, false);
}

// IOCTL_STORAGE_PERSISTENT_RESERVE_IN: PERSISTENT RESERVE IN with the command's service action and
// allocation length; the parameter data is the output, Information the bytes the LUN returned.
NTSTATUS ScsiPort::Impl::PersistentReserveIn(PathState& p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < sizeof(PERSISTENT_RESERVE_COMMAND)) {
        return CompleteNow(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    }
    PERSISTENT_RESERVE_COMMAND command;
    memcpy(&command, b.system, sizeof command);
    if (command.Version != sizeof(PERSISTENT_RESERVE_COMMAND) ||
        b.outLength < command.PR_IN.AllocationLength) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const USHORT allocation = command.PR_IN.AllocationLength;
    const std::array<uint8_t, 10> cdb{
        SCSIOP_PERSISTENT_RESERVE_IN,          command.PR_IN.ServiceAction,      0, 0, 0, 0, 0,
        static_cast<uint8_t>(allocation >> 8), static_cast<uint8_t>(allocation), 0};
    return RunPortCommand(p, irp, cdb, {}, {b.system, allocation}, true);
}

// IOCTL_STORAGE_PERSISTENT_RESERVE_OUT: PERSISTENT RESERVE OUT with the command's service action, scope
// and type, and the 24-byte parameter list that follows the command.
NTSTATUS ScsiPort::Impl::PersistentReserveOut(PathState& p, PIRP irp) {
    constexpr ULONG kParameters = 24;
    constexpr ULONG kListAt = offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList);
    const Buffers b = BuffersOf(irp);
    if (b.inLength < sizeof(PERSISTENT_RESERVE_COMMAND)) {
        return CompleteNow(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    }
    PERSISTENT_RESERVE_COMMAND command;
    memcpy(&command, b.system, sizeof command);
    if (command.Version != sizeof(PERSISTENT_RESERVE_COMMAND) || command.Size < kListAt + kParameters ||
        command.Size > b.inLength) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    std::array<uint8_t, kParameters> parameters;
    memcpy(parameters.data(), b.system + kListAt, kParameters);
    const std::array<uint8_t, 10> cdb{SCSIOP_PERSISTENT_RESERVE_OUT,
                                      command.PR_OUT.ServiceAction,
                                      static_cast<uint8_t>((command.PR_OUT.Scope << 4) | command.PR_OUT.Type),
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      kParameters,
                                      0};
    return RunPortCommand(p, irp, cdb, parameters, {}, false);
}

// IOCTL_STORAGE_RESET_BUS (1-byte path id): every LU behind that bus of this HBA is reset: SCSI-2
// reservations dropped, POWER ON, RESET on each nexus; persistent reservations stay.
NTSTATUS ScsiPort::Impl::ResetBus(HbaState& h, PathState* p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < 1 || b.system[0] != h.bus) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    simstor::PortDirectives d;
    NTSTATUS status;
    std::optional<simstor::PathId> path;
    if (p != nullptr) {
        path = p->id;
    }
    if (!IoctlFault(b.code, h.hba, path, &d, &status)) {
        storage.ResetBus(h.hba, h.bus);
    }
    return Finish(irp, p, nullptr, status, 0, d, true);
}

// IOCTL_STORAGE_BREAK_RESERVATION ({Length 8, 0, PathId, TargetId, Lun}): logical unit reset of that
// address: its SCSI-2 reservation dropped, POWER ON, RESET on every nexus of the LU.
NTSTATUS ScsiPort::Impl::BreakReservation(HbaState& h, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < sizeof(BreakReservationRequest)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    BreakReservationRequest request;
    memcpy(&request, b.system, sizeof request);
    if (request.Length != sizeof(BreakReservationRequest) || request.PathId != h.bus) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const auto id = storage.FindPath(h.hba, request.TargetId, request.Lun);
    if (!id) {
        return CompleteNow(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    simstor::PortDirectives d;
    NTSTATUS status;
    if (!IoctlFault(b.code, h.hba, id, &d, &status)) {
        storage.ResetLogicalUnit(storage.path(*id).lun);
    }
    return Finish(irp, paths[*id].get(), nullptr, status, 0, d, true);
}

// IOCTL_SCSI_GET_INQUIRY_DATA: the adapter's one bus and, for each present LUN device on it (in target,
// LUN order), its address, whether something claimed it, and 36 bytes of standard INQUIRY data asked of
// the LUN now (none when it does not answer).
NTSTATUS ScsiPort::Impl::GetInquiryData(HbaState& h, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    simstor::PortDirectives d;
    NTSTATUS status;
    if (IoctlFault(b.code, h.hba, std::nullopt, &d, &status)) {
        return Finish(irp, nullptr, nullptr, status, 0, d, true);
    }
    struct Unit {
        PathState* path;
        bool claimed;
    };
    std::vector<Unit> units;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    for (const auto& p : paths) {
        if (p->hba == h.hba && p->device != nullptr) {
            units.push_back({p.get(), p->claimed || p->device.load()->AttachedDevice != nullptr});
        }
    }
    KeReleaseSpinLock(&lock, irql);

    auto align = [](size_t n) { return (n + 7) & ~size_t{7}; };
    const size_t entry = align(offsetof(SCSI_INQUIRY_DATA, InquiryData) + kCensusInquiryLength);
    const size_t first = align(sizeof(SCSI_ADAPTER_BUS_INFO));
    const size_t total = first + units.size() * entry;
    if (b.outLength < total) {
        return Finish(irp, nullptr, nullptr, STATUS_BUFFER_TOO_SMALL, 0, d, true);
    }
    std::vector<uint8_t> reply(total, 0);
    auto* info = reinterpret_cast<PSCSI_ADAPTER_BUS_INFO>(reply.data());
    info->NumberOfBuses = 1;
    info->BusData[0].NumberOfLogicalUnits = static_cast<UCHAR>(units.size());
    info->BusData[0].InitiatorBusId = kInitiatorBusId;
    info->BusData[0].InquiryDataOffset = units.empty() ? 0 : static_cast<ULONG>(first);
    for (size_t i = 0; i < units.size(); ++i) {
        const size_t at = first + i * entry;
        auto* unit = reinterpret_cast<PSCSI_INQUIRY_DATA>(reply.data() + at);
        const PathState& p = *units[i].path;
        unit->PathId = p.address.PathId;
        unit->TargetId = p.address.TargetId;
        unit->Lun = p.address.Lun;
        unit->DeviceClaimed = units[i].claimed;
        unit->NextInquiryDataOffset = i + 1 < units.size() ? static_cast<ULONG>(at + entry) : 0;
        std::span<uint8_t> data(reply.data() + at + offsetof(SCSI_INQUIRY_DATA, InquiryData),
                                kCensusInquiryLength);
        const auto cdb = InquiryCdb(false, 0, kCensusInquiryLength);
        const simstor::CommandResult r = storage.Execute(p.id, cdb, {}, data);
        unit->InquiryDataLength = r.scsi.IsGood() && !r.port.transport ? r.scsi.bytesMoved : 0;
    }
    memcpy(b.system, reply.data(), total);
    return Finish(irp, nullptr, nullptr, status, total, d, true);
}

} // namespace simport

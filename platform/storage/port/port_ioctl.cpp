// Storage IOCTLs of path and port devices: pass-through, SCSI address, property queries, reservations,
// bus reset, break reservation and the adapter's inquiry census. All METHOD_BUFFERED: the input is in the
// system buffer, and the output is written there for the I/O manager to copy back. Called at
// PASSIVE_LEVEL, as the callers of these requests are.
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

// Why a pass-through request is refused before anything is sent, or STATUS_SUCCESS.
NTSTATUS ValidatePassThrough(const SCSI_PASS_THROUGH& spt, ULONG inLength, ULONG outLength) {
    if (spt.Length != sizeof(SCSI_PASS_THROUGH)) {
        return STATUS_REVISION_MISMATCH;
    }
    if (spt.CdbLength == 0 || spt.CdbLength > sizeof(spt.Cdb) || spt.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        spt.TimeOutValue == 0 || spt.TimeOutValue > kMaximumTimeOutValue ||
        spt.DataTransferLength > kMaximumTransferLength) {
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
        case IOCTL_SCSI_GET_ADDRESS:
            return GetAddress(p, irp);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(p, irp);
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
    if (p == nullptr) {
        // Sent to the port: the request names its nexus.
        const auto id =
            spt->PathId == h.bus ? storage.FindPath(h.hba, spt->TargetId, spt->Lun) : std::nullopt;
        if (id) {
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            p = paths[*id]->device != nullptr ? paths[*id].get() : nullptr;
            KeReleaseSpinLock(&lock, irql);
        }
        if (p == nullptr) {
            return CompleteNow(irp, static_cast<NTSTATUS>(NtStatusOfSrb(SRB_STATUS_INVALID_LUN, 0)), 0);
        }
    }

    uint8_t* data = b.system + spt->DataBufferOffset;
    const size_t length = spt->DataTransferLength;
    std::span<const uint8_t> out;
    std::span<uint8_t> in;
    if (length != 0 && spt->DataIn != SCSI_IOCTL_DATA_IN) {
        out = {data, length};
    }
    if (length != 0 && spt->DataIn != SCSI_IOCTL_DATA_OUT) {
        in = {data, length};
    }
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

// IOCTL_STORAGE_QUERY_PROPERTY: the device descriptor (standard INQUIRY, VPD 0x80, the HBA's bus type)
// and the device-id descriptor (VPD 0x83), asked of the LUN at every query. A buffer shorter than the
// descriptor gets its beginning (the 8-byte header tells Version and Size).
NTSTATUS ScsiPort::Impl::QueryProperty(PathState& p, PIRP irp) {
    const Buffers b = BuffersOf(irp);
    if (b.inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
    STORAGE_PROPERTY_QUERY query;
    memcpy(&query, b.system, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    if (query.PropertyId != StorageDeviceProperty && query.PropertyId != StorageDeviceIdProperty) {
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
    if (IoctlFault(b.code, p.hba, p.id, &d, &status)) {
        return Finish(irp, &p, nullptr, status, 0, d, true);
    }
    // Asks the LUN for one page; a failure fails the query with the command's NT status.
    auto ask = [&](bool evpd, uint8_t page, std::vector<uint8_t>& data) -> NTSTATUS {
        const auto cdb = InquiryCdb(evpd, page, static_cast<uint16_t>(data.size()));
        const simstor::CommandResult r = storage.Execute(p.id, cdb, {}, data);
        const SrbCompletion c = CompleteSrb(r, {SRB_FLAGS_NO_QUEUE_FREEZE, 0});
        data.resize(c.dataTransferLength);
        return SRB_STATUS(c.srbStatus) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS
                                                             : static_cast<NTSTATUS>(c.ntStatus);
    };
    std::vector<uint8_t> descriptor;
    if (query.PropertyId == StorageDeviceProperty) {
        std::vector<uint8_t> inquiry(255);
        std::vector<uint8_t> serial(255);
        NTSTATUS asked = ask(false, 0, inquiry);
        if (NT_SUCCESS(asked)) {
            asked = ask(true, 0x80, serial);
        }
        if (!NT_SUCCESS(asked)) {
            return Finish(irp, &p, nullptr, asked, 0, d, true);
        }
        descriptor =
            BuildDeviceDescriptor(inquiry, serial, BusTypeOf(storage.topology().hbas[p.hba].transport));
    } else {
        std::vector<uint8_t> page(4096);
        const NTSTATUS asked = ask(true, 0x83, page);
        if (!NT_SUCCESS(asked)) {
            return Finish(irp, &p, nullptr, asked, 0, d, true);
        }
        descriptor = BuildDeviceIdDescriptor(page);
    }
    const size_t n = std::min<size_t>(descriptor.size(), b.outLength);
    memcpy(b.system, descriptor.data(), n);
    return Finish(irp, &p, nullptr, status, n, d, true);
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

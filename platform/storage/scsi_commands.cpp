// The SCSI commands a LUN implements, one handler per action, each called with the LUN's lock held after
// admission (unit attention, access state and reservation checks) has let the command through.
#include "logical_unit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace simstor {

namespace {

uint16_t Be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

uint64_t Be64(std::span<const uint8_t> b, size_t at) {
    return (uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4);
}

void PutBe16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
    d[at] = static_cast<uint8_t>(v >> 8);
    d[at + 1] = static_cast<uint8_t>(v);
}

void PutBe32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    PutBe16(d, at, static_cast<uint16_t>(v >> 16));
    PutBe16(d, at + 2, static_cast<uint16_t>(v));
}

void PutBe64(std::vector<uint8_t>& d, size_t at, uint64_t v) {
    PutBe32(d, at, static_cast<uint32_t>(v >> 32));
    PutBe32(d, at + 4, static_cast<uint32_t>(v));
}

void PutPadded(std::vector<uint8_t>& d, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) {
        d[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    }
}

// Peripheral qualifier and device type (direct access) by the LUN's presence.
uint8_t PeripheralByte(LunPresence presence) {
    switch (presence) {
    case LunPresence::Online:
        return 0x00;
    case LunPresence::Offline:
        return 0x20;
    case LunPresence::NotConnected:
        return 0x7F;
    }
    return 0x7F;
}

// True when [lba, lba + blocks) is not inside the LUN; written so that it cannot overflow.
bool OutOfRange(uint64_t lba, uint64_t blocks, uint64_t capacity) {
    return lba > capacity || blocks > capacity - lba;
}

// The block range of a READ or WRITE (6), (10) or (16).
struct BlockRange {
    uint64_t lba = 0;
    uint64_t blocks = 0;
    bool sixByte = false; // the 6-byte forms carry no flags
};

// Decodes the range into *range; a CDB that asks for protection information, or a range past the LUN's end,
// gets the outcome to answer with instead.
std::optional<ScsiOutcome> DecodeBlockRange(std::span<const uint8_t> cdb, uint64_t capacity,
                                            BlockRange* range) {
    switch (cdb[0]) {
    case op::kRead6:
    case op::kWrite6:
        range->lba = ((cdb[1] & 0x1Fu) << 16) | Be16(cdb, 2);
        range->blocks = cdb[4] == 0 ? 256 : cdb[4];
        range->sixByte = true;
        break;
    case op::kRead10:
    case op::kWrite10:
        range->lba = Be32(cdb, 2);
        range->blocks = Be16(cdb, 7);
        break;
    default:
        range->lba = Be64(cdb, 2);
        range->blocks = Be32(cdb, 10);
        break;
    }
    if (!range->sixByte && (cdb[1] & 0xE0) != 0) {
        return InvalidFieldInCdb(1, 7); // no protection information
    }
    if (OutOfRange(range->lba, range->blocks, capacity)) {
        return CheckCondition(sense::kLbaOutOfRange);
    }
    return std::nullopt;
}

constexpr uint16_t kStandardInquiryLength = 100; // additional length 95

uint32_t Be24(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}

// Page control of MODE SENSE.
enum class PageControl : uint8_t { Current = 0, Changeable = 1, Default = 2, Saved = 3 };

// One mode page as the LUN reports it. Nothing is changeable (there is no MODE SELECT), so the changeable
// mask is all zeros and current, default and saved values are the same.
std::vector<uint8_t> ModePage(uint8_t code, PageControl pc) {
    std::vector<uint8_t> p;
    switch (code) {
    case mode_page::kCaching:
        p.assign(20, 0);
        p[1] = 0x12;
        if (pc != PageControl::Changeable) {
            // Write cache enabled: a write completes in the LUN's file before it reaches the medium,
            // which SYNCHRONIZE CACHE and FUA take care of.
            p[2] = 0x04;
        }
        break;
    case mode_page::kControl:
        p.assign(12, 0);
        p[1] = 0x0A;
        // Fixed-format sense (D_SENSE 0), restricted reordering, no task aborted status: all zero.
        break;
    default:
        break;
    }
    if (!p.empty()) {
        p[0] = code; // PS 0: the pages cannot be saved
    }
    return p;
}

// Parameter data of a command, after any lie, cut to the allocation length and to the initiator's buffer.
ScsiOutcome SendParameterData(std::span<uint8_t> in, std::vector<uint8_t> data, uint32_t allocationLength,
                              const std::vector<DataLie>& lies) {
    uint64_t limit = allocationLength;
    for (const DataLie& lie : lies) {
        if (lie.rewrite) {
            lie.rewrite(data);
        }
        if (lie.maxBytes) {
            limit = std::min<uint64_t>(limit, *lie.maxBytes);
        }
    }
    ScsiOutcome o;
    uint64_t n = std::min<uint64_t>(data.size(), limit);
    if (n > in.size()) {
        o.overrun = true;
        n = in.size();
    }
    std::copy_n(data.begin(), n, in.begin());
    o.bytesMoved = static_cast<uint32_t>(n);
    return o;
}

} // namespace

// clang-format off
const Storage::CommandEntry* Storage::FindCommand(uint8_t opcode) {
    static constexpr uint32_t kInfo = kReportsNoUnitAttention | kAnyAccessState | kAllowedUnderScsi2 | kServedOffline;
    static const CommandEntry kCommands[] = {
        {op::kTestUnitReady, 6, 0, std::nullopt, &Storage::TestUnitReady},
        {op::kRequestSense, 6, kInfo, std::nullopt, &Storage::RequestSense},
        {op::kRead6, 6, 0, MediaAccess::Read, &Storage::ReadBlocks},
        {op::kWrite6, 6, 0, MediaAccess::Write, &Storage::WriteBlocks},
        {op::kInquiry, 6, kInfo, std::nullopt, &Storage::Inquiry},
        {op::kReserve6, 6, 0, std::nullopt, &Storage::Reserve6},
        {op::kRelease6, 6, kAllowedUnderScsi2, std::nullopt, &Storage::Release6},
        {op::kModeSense6, 6, kServedInStandby, std::nullopt, &Storage::ModeSense},
        {op::kReadCapacity10, 10, 0, std::nullopt, &Storage::ReadCapacity10},
        {op::kRead10, 10, 0, MediaAccess::Read, &Storage::ReadBlocks},
        {op::kWrite10, 10, 0, MediaAccess::Write, &Storage::WriteBlocks},
        {op::kVerify10, 10, 0, MediaAccess::Read, &Storage::Verify10},
        {op::kSynchronizeCache10, 10, 0, MediaAccess::Write, &Storage::SynchronizeCache},
        {op::kWriteBuffer, 10, kServedInStandby, MediaAccess::Write, &Storage::WriteBuffer},
        {op::kReadBuffer, 10, kServedInStandby, MediaAccess::Read, &Storage::ReadBuffer},
        {op::kModeSense10, 10, kServedInStandby, std::nullopt, &Storage::ModeSense},
        {op::kPersistentReserveIn, 10, kServedInStandby, std::nullopt, &Storage::PersistentReserveIn},
        {op::kPersistentReserveOut, 10, kServedInStandby, std::nullopt, &Storage::PersistentReserveOut},
        {op::kRead16, 16, 0, MediaAccess::Read, &Storage::ReadBlocks},
        {op::kWrite16, 16, 0, MediaAccess::Write, &Storage::WriteBlocks},
        {op::kSynchronizeCache16, 16, 0, MediaAccess::Write, &Storage::SynchronizeCache},
        {op::kServiceActionIn16, 16, 0, std::nullopt, &Storage::ServiceActionIn16},
        {op::kReportLuns, 12, kInfo, std::nullopt, &Storage::ReportLuns},
        {op::kMaintenanceIn, 12, kAnyAccessState | kAllowedUnderScsi2, std::nullopt, &Storage::MaintenanceIn},
    };
    for (const CommandEntry& entry : kCommands) {
        if (entry.opcode == opcode) {
            return &entry;
        }
    }
    return nullptr;
}
// clang-format on

ScsiOutcome Storage::TestUnitReady(CommandContext&) {
    return {};
}

ScsiOutcome Storage::RequestSense(CommandContext& c) {
    if (c.cdb[1] & 0x01) {
        return InvalidFieldInCdb(1, 0); // descriptor format sense is not offered
    }
    // A pending unit attention is reported here as data, and so cleared.
    SenseCode code = sense::kNoSense;
    auto& pending = c.lu.unitAttentions[nexusIndex_[c.id]];
    if (!pending.empty()) {
        code = pending.front();
        pending.pop_front();
    } else if (c.presence == LunPresence::Offline) {
        code = sense::kNotReadyManualIntervention;
    }
    const auto sense = BuildFixedSense(code);
    return SendParameterData(c.in, {sense.begin(), sense.end()}, c.cdb[4], c.lies);
}

std::vector<uint8_t> Storage::StandardInquiryData(const CommandContext& c) const {
    std::vector<uint8_t> d(kStandardInquiryLength);
    d[0] = PeripheralByte(c.presence);
    d[2] = 0x05;                                                        // SPC-3
    d[3] = 0x12;                                                        // HiSup, response data format 2
    d[4] = kStandardInquiryLength - 5;                                  // additional length
    d[5] = static_cast<uint8_t>(static_cast<uint8_t>(c.lun.alua) << 4); // TPGS
    d[6] = 0x10;                                                        // MultiP: more than one target port
    d[7] = 0x02;                                                        // CmdQue
    PutPadded(d, 8, 8, c.lun.vendor);
    PutPadded(d, 16, 16, c.lun.product);
    PutPadded(d, 32, 4, c.lun.revision);
    PutBe16(d, 58, 0x0060); // version descriptors: SAM-3, SPC-3, SBC-3
    PutBe16(d, 60, 0x0300);
    PutBe16(d, 62, 0x04C0);
    return d;
}

// Device identification: the LU designators first (so a 16-byte NAA puts the next header at byte 24), then,
// for an ALUA LUN, the relative target port and the target port group of this nexus, each carrying the
// nexus's protocol identifier.
std::vector<uint8_t> Storage::DeviceIdentificationPage(const CommandContext& c) const {
    std::vector<uint8_t> d(4);
    d[0] = PeripheralByte(c.presence);
    d[1] = 0x83;
    auto add = [&d](uint8_t byte0, uint8_t byte1, const std::vector<uint8_t>& value) {
        d.push_back(byte0);
        d.push_back(byte1);
        d.push_back(0);
        d.push_back(static_cast<uint8_t>(value.size()));
        d.insert(d.end(), value.begin(), value.end());
    };
    if (c.lun.designators.empty()) {
        add(0x01, 0x03, DefaultNaaIdentifier(c.lun)); // binary, LU, NAA
    } else {
        for (const LuDesignator& x : c.lun.designators) {
            add(x.codeSet & 0x0F, x.type & 0x0F, x.value);
        }
    }
    if (c.lun.alua != AluaSupport::None) {
        const uint8_t protocol =
            static_cast<uint8_t>(ProtocolIdentifier(topology_.hbas[c.path.hba].transport) << 4);
        const TargetPort& tp = topology_.targetPorts[c.path.targetPort];
        add(protocol | 0x01, 0x94,
            {0, 0, static_cast<uint8_t>(tp.relativeId >> 8), static_cast<uint8_t>(tp.relativeId)});
        add(protocol | 0x01, 0x95,
            {0, 0, static_cast<uint8_t>(tp.groupId >> 8), static_cast<uint8_t>(tp.groupId)});
    }
    if (c.lun.designators.empty()) {
        // T10 vendor identification: vendor, then the serial number.
        std::vector<uint8_t> t10(8, ' ');
        std::copy(c.lun.vendor.begin(), c.lun.vendor.end(), t10.begin());
        t10.insert(t10.end(), c.lun.serial.begin(), c.lun.serial.end());
        if (t10.size() > 255) {
            t10.resize(255);
        }
        add(0x02, 0x01, t10);
    }
    PutBe16(d, 2, static_cast<uint16_t>(d.size() - 4));
    return d;
}

ScsiOutcome Storage::Inquiry(CommandContext& c) {
    if (c.cdb[1] & 0xFE) {
        return InvalidFieldInCdb(1, static_cast<uint8_t>(c.cdb[1] & 0x02 ? 1 : 7)); // CmdDt and reserved bits
    }
    const uint32_t allocation = Be16(c.cdb, 3);
    const bool evpd = (c.cdb[1] & 0x01) != 0;
    const uint8_t page = c.cdb[2];
    if (!evpd) {
        if (page != 0) {
            return InvalidFieldInCdb(2);
        }
        return SendParameterData(c.in, StandardInquiryData(c), allocation, c.lies);
    }
    std::vector<uint8_t> d;
    switch (page) {
    case 0x00:
        d = {PeripheralByte(c.presence), 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
        break;
    case 0x80:
        d = {PeripheralByte(c.presence), 0x80, 0x00,
             static_cast<uint8_t>(std::min<size_t>(c.lun.serial.size(), 255))};
        d.insert(d.end(), c.lun.serial.begin(), c.lun.serial.begin() + d[3]);
        break;
    case 0x83:
        d = DeviceIdentificationPage(c);
        break;
    default:
        return InvalidFieldInCdb(2);
    }
    return SendParameterData(c.in, std::move(d), allocation, c.lies);
}

ScsiOutcome Storage::ReadCapacity10(CommandContext& c) {
    const bool pmi = (c.cdb[8] & 0x01) != 0;
    if (!pmi && Be32(c.cdb, 2) != 0) {
        return InvalidFieldInCdb(2);
    }
    std::vector<uint8_t> d(8);
    // A LUN too large for 32 bits answers 0xFFFFFFFF, sending the initiator to READ CAPACITY(16).
    PutBe32(d, 0, static_cast<uint32_t>(std::min<uint64_t>(c.lun.blocks - 1, 0xFFFFFFFFULL)));
    PutBe32(d, 4, c.lun.blockSize);
    return SendParameterData(c.in, std::move(d), 8, c.lies);
}

ScsiOutcome Storage::ServiceActionIn16(CommandContext& c) {
    if ((c.cdb[1] & 0x1F) != kSaReadCapacity16) {
        return InvalidFieldInCdb(1, 4);
    }
    std::vector<uint8_t> d(32);
    PutBe64(d, 0, c.lun.blocks - 1);
    PutBe32(d, 8, c.lun.blockSize);
    return SendParameterData(c.in, std::move(d), Be32(c.cdb, 10), c.lies);
}

ScsiOutcome Storage::ReadBlocks(CommandContext& c) {
    BlockRange range;
    if (auto refused = DecodeBlockRange(c.cdb, c.lun.blocks, &range)) {
        return *refused;
    }
    const uint64_t lba = range.lba;
    const uint64_t blocks = range.blocks;
    const uint64_t bytes = blocks * c.lun.blockSize;
    ScsiOutcome o;
    uint64_t fit = blocks;
    if (bytes > c.in.size()) {
        o.overrun = true;
        fit = c.in.size() / c.lun.blockSize;
    }
    if (!c.lu.data.Read(lba, c.in.first(fit * c.lun.blockSize))) {
        return CheckCondition(sense::kUnrecoveredReadError);
    }
    o.bytesMoved = static_cast<uint32_t>(fit * c.lun.blockSize);
    return o;
}

ScsiOutcome Storage::WriteBlocks(CommandContext& c) {
    BlockRange range;
    if (auto refused = DecodeBlockRange(c.cdb, c.lun.blocks, &range)) {
        return *refused;
    }
    const uint64_t lba = range.lba;
    const uint64_t blocks = range.blocks;
    const uint64_t bytes = blocks * c.lun.blockSize;
    ScsiOutcome o;
    if (bytes > c.out.size()) {
        // The initiator has less to send than the command asks for: nothing is written.
        o.overrun = true;
        return o;
    }
    if (!c.lu.data.Write(lba, c.out.first(bytes))) {
        return CheckCondition(sense::kWriteError);
    }
    // Force unit access: the data is on the medium before the command completes.
    const bool fua = !range.sixByte && (c.cdb[1] & 0x08) != 0;
    if (fua && !c.lu.data.Flush()) {
        return CheckCondition(sense::kWriteError);
    }
    o.bytesMoved = static_cast<uint32_t>(bytes);
    return o;
}

// Verification without byte check: the simulated medium has no defects of its own (injected faults answer
// before any handler), so only the range decides; no data moves.
ScsiOutcome Storage::Verify10(CommandContext& c) {
    if ((c.cdb[1] & 0xE0) != 0) {
        return InvalidFieldInCdb(1, 7); // no protection information
    }
    if ((c.cdb[1] & 0x06) != 0) {
        return InvalidFieldInCdb(1, 2); // comparing with sent data is not offered
    }
    if (OutOfRange(Be32(c.cdb, 2), Be16(c.cdb, 7), c.lun.blocks)) {
        return CheckCondition(sense::kLbaOutOfRange);
    }
    return {};
}

ScsiOutcome Storage::SynchronizeCache(CommandContext& c) {
    const bool ten = c.cdb[0] == op::kSynchronizeCache10;
    const uint64_t lba = ten ? Be32(c.cdb, 2) : Be64(c.cdb, 2);
    const uint64_t blocks = ten ? Be16(c.cdb, 7) : Be32(c.cdb, 10);
    if (OutOfRange(lba, blocks, c.lun.blocks)) {
        return CheckCondition(sense::kLbaOutOfRange);
    }
    // Writes are in the LUN's file when they complete; this puts them on the medium under it. The whole
    // file is flushed, which covers any range asked for.
    if (!c.lu.data.Flush()) {
        return CheckCondition(sense::kWriteError);
    }
    return {};
}

ScsiOutcome Storage::Reserve6(CommandContext& c) {
    if (c.cdb[1] != 0) {
        return InvalidFieldInCdb(1, 4); // third-party and extent reservations are not offered
    }
    c.lu.scsi2Holder = c.id; // admission has already refused another nexus's reservation
    return {};
}

ScsiOutcome Storage::Release6(CommandContext& c) {
    if (c.cdb[1] != 0) {
        return InvalidFieldInCdb(1, 4);
    }
    if (c.lu.scsi2Holder == c.id) {
        c.lu.scsi2Holder.reset();
    }
    return {}; // a RELEASE from another nexus is GOOD and changes nothing
}

ScsiOutcome Storage::PersistentReserveIn(CommandContext& c) {
    const uint8_t action = c.cdb[1] & 0x1F;
    const uint32_t allocation = Be16(c.cdb, 7);
    std::vector<uint8_t> d;
    switch (action) {
    case pr_in::kReadKeys:
        d = c.lu.pr.ReadKeys();
        break;
    case pr_in::kReadReservation:
        d = c.lu.pr.ReadReservation();
        break;
    case pr_in::kReportCapabilities:
        d = PersistentReservations::ReportCapabilities();
        break;
    case pr_in::kReadFullStatus:
        d = c.lu.pr.ReadFullStatus([this](PathId id) { return IdentifyNexus(id); });
        break;
    default:
        return InvalidFieldInCdb(1, 4);
    }
    return SendParameterData(c.in, std::move(d), allocation, c.lies);
}

ScsiOutcome Storage::PersistentReserveOut(CommandContext& c) {
    const uint8_t action = c.cdb[1] & 0x1F;
    const uint8_t scope = c.cdb[2] >> 4;
    const uint8_t type = c.cdb[2] & 0x0F;
    if (action > pr_out::kRegisterAndIgnoreExistingKey) {
        return InvalidFieldInCdb(1, 4); // REGISTER AND MOVE is not offered
    }
    if (Be32(c.cdb, 5) != kPrOutParameterListLength) {
        return CheckCondition(sense::kParameterListLengthError);
    }
    const bool typed = action == pr_out::kReserve || action == pr_out::kRelease ||
                       action == pr_out::kPreempt || action == pr_out::kPreemptAndAbort;
    if (typed && scope != 0) {
        return InvalidFieldInCdb(2, 7);
    }
    if (typed && !PersistentReservations::IsValidType(type)) {
        return InvalidFieldInCdb(2, 3);
    }
    if (c.out.size() < kPrOutParameterListLength) {
        ScsiOutcome o;
        o.overrun = true;
        return o;
    }
    const std::span<const uint8_t, kPrOutParameterListLength> parameters(c.out.data(),
                                                                         kPrOutParameterListLength);
    ScsiOutcome o = c.lu.pr.Out(c.id, action, type, parameters, [&](PathId nexus, const SenseCode& code) {
        QueueUnitAttentionLocked(c.lu, nexus, code);
    });
    if (o.status == status::kGood) {
        o.bytesMoved = kPrOutParameterListLength;
    }
    return o;
}

ScsiOutcome Storage::ReportLuns(CommandContext& c) {
    if (c.cdb[2] > 2) {
        return InvalidFieldInCdb(2);
    }
    const uint32_t allocation = Be32(c.cdb, 6);
    if (allocation < 16) {
        return InvalidFieldInCdb(6);
    }
    std::vector<uint16_t> numbers;
    for (uint32_t l = 0; l < topology_.luns.size(); ++l) {
        if (topology_.luns[l].array == c.lun.array && PresenceOf(l) != LunPresence::NotConnected) {
            numbers.push_back(topology_.luns[l].number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<uint8_t> d(8 + 8 * numbers.size());
    PutBe32(d, 0, static_cast<uint32_t>(8 * numbers.size()));
    for (size_t i = 0; i < numbers.size(); ++i) {
        d[8 + 8 * i + 1] = static_cast<uint8_t>(numbers[i]); // peripheral device addressing
    }
    return SendParameterData(c.in, std::move(d), allocation, c.lies);
}

ScsiOutcome Storage::MaintenanceIn(CommandContext& c) {
    if (c.lun.alua == AluaSupport::None) {
        return CheckCondition(sense::kInvalidOpcode, FieldPointer{true, 0, 7});
    }
    if ((c.cdb[1] & 0x1F) != kSaReportTargetPortGroups) {
        return InvalidFieldInCdb(1, 4);
    }
    return ReportTargetPortGroups(c);
}

ScsiOutcome Storage::ReportTargetPortGroups(CommandContext& c) {
    const auto& groups = groupsByLun_[c.lu.index];
    std::vector<uint8_t> d(4);
    for (size_t i = 0; i < groups.size(); ++i) {
        const PortGroup& g = groups[i];
        const bool preferred = std::any_of(g.ports.begin(), g.ports.end(), [&](uint32_t tp) {
            return topology_.targetPorts[tp].controller == c.lun.owner;
        });
        const size_t at = d.size();
        d.resize(at + 8 + 4 * g.ports.size());
        d[at] =
            static_cast<uint8_t>((preferred ? 0x80 : 0x00) | static_cast<uint8_t>(GroupAccessState(c.lu, i)));
        d[at + 1] = 0x8F; // transitioning, unavailable, standby, non-optimized and optimized supported
        PutBe16(d, at + 2, g.id);
        d[at + 5] = c.lu.groupStatusCode;
        d[at + 7] = static_cast<uint8_t>(std::min<size_t>(g.ports.size(), 255));
        for (size_t k = 0; k < g.ports.size(); ++k) {
            PutBe16(d, at + 8 + 4 * k + 2, topology_.targetPorts[g.ports[k]].relativeId);
        }
    }
    PutBe32(d, 0, static_cast<uint32_t>(d.size() - 4));
    return SendParameterData(c.in, std::move(d), Be32(c.cdb, 6), c.lies);
}

// MODE SENSE(6) and (10): a header, the block descriptor unless DBD, then the pages asked for.
ScsiOutcome Storage::ModeSense(CommandContext& c) {
    const bool six = c.cdb[0] == op::kModeSense6;
    const bool dbd = (c.cdb[1] & 0x08) != 0;
    const bool llbaa = !six && (c.cdb[1] & 0x10) != 0;
    const auto pc = static_cast<PageControl>(c.cdb[2] >> 6);
    const uint8_t page = c.cdb[2] & 0x3F;
    const uint8_t subpage = c.cdb[3];
    if ((c.cdb[1] & (six ? 0xF7 : 0xE7)) != 0) {
        return InvalidFieldInCdb(1, 7);
    }
    // Subpage 0 is the page itself; 0xFF asks for every subpage, and these pages have only subpage 0.
    if (subpage != 0x00 && subpage != 0xFF) {
        return InvalidFieldInCdb(3);
    }
    std::vector<uint8_t> pages;
    if (page == mode_page::kAll) {
        for (uint8_t code : {mode_page::kCaching, mode_page::kControl}) {
            const auto p = ModePage(code, pc);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else {
        pages = ModePage(page, pc);
        if (pages.empty()) {
            return InvalidFieldInCdb(2, 5);
        }
    }
    if (pc == PageControl::Saved) {
        return CheckCondition(sense::kSavingParametersNotSupported);
    }

    const size_t header = six ? 4 : 8;
    const size_t descriptor = dbd ? 0 : (llbaa ? 16 : 8);
    std::vector<uint8_t> d(header + descriptor);
    const uint8_t deviceSpecific = 0x10; // DPOFUA: WRITE honours FUA; not write protected
    if (six) {
        d[2] = deviceSpecific;
        d[3] = static_cast<uint8_t>(descriptor);
    } else {
        d[3] = deviceSpecific;
        d[4] = llbaa && descriptor != 0 ? 0x01 : 0x00; // LONGLBA
        PutBe16(d, 6, static_cast<uint16_t>(descriptor));
    }
    if (descriptor != 0 && pc != PageControl::Changeable) {
        if (descriptor == 16) {
            PutBe64(d, header, c.lun.blocks);
            PutBe32(d, header + 12, c.lun.blockSize);
        } else {
            // Too many blocks for the short descriptor reads as all ones.
            PutBe32(d, header, static_cast<uint32_t>(std::min<uint64_t>(c.lun.blocks, 0xFFFFFFFFULL)));
            PutBe32(d, header + 4, c.lun.blockSize & 0x00FFFFFF); // byte 4 is reserved
        }
    }
    d.insert(d.end(), pages.begin(), pages.end());
    // The mode data length does not count itself.
    if (six) {
        d[0] = static_cast<uint8_t>(d.size() - 1);
    } else {
        PutBe16(d, 0, static_cast<uint16_t>(d.size() - 2));
    }
    const uint32_t allocation = six ? c.cdb[4] : Be16(c.cdb, 7);
    return SendParameterData(c.in, std::move(d), allocation, c.lies);
}

// READ BUFFER: the data mode reads the LUN's data buffer from an offset, the descriptor mode tells its
// capacity (byte offset boundary). Buffer id 0 is the only buffer; the other modes are refused.
ScsiOutcome Storage::ReadBuffer(CommandContext& c) {
    const uint8_t mode = c.cdb[1] & 0x1F;
    const uint8_t id = c.cdb[2];
    const uint32_t offset = Be24(c.cdb, 3);
    const uint32_t allocation = Be24(c.cdb, 6);
    if ((c.cdb[1] & 0xE0) != 0) {
        return InvalidFieldInCdb(1, 7);
    }
    switch (mode) {
    case buffer_mode::kDescriptor: {
        std::vector<uint8_t> d(4);
        if (id == 0) { // an unknown buffer id reads as a descriptor of zeros
            d[1] = static_cast<uint8_t>(kDataBufferCapacity >> 16);
            d[2] = static_cast<uint8_t>(kDataBufferCapacity >> 8);
            d[3] = static_cast<uint8_t>(kDataBufferCapacity);
        }
        return SendParameterData(c.in, std::move(d), allocation, c.lies);
    }
    case buffer_mode::kData: {
        if (id != 0) {
            return InvalidFieldInCdb(2);
        }
        if (offset > kDataBufferCapacity) {
            return InvalidFieldInCdb(3);
        }
        std::vector<uint8_t> d(kDataBufferCapacity - offset);
        if (!c.lu.dataBuffer.empty()) {
            std::copy(c.lu.dataBuffer.begin() + offset, c.lu.dataBuffer.end(), d.begin());
        }
        return SendParameterData(c.in, std::move(d), allocation, c.lies);
    }
    default:
        return InvalidFieldInCdb(1, 4);
    }
}

// WRITE BUFFER in data mode: the parameter data goes into the LUN's data buffer at the offset. Microcode
// download and the other modes are refused.
ScsiOutcome Storage::WriteBuffer(CommandContext& c) {
    const uint8_t mode = c.cdb[1] & 0x1F;
    const uint8_t id = c.cdb[2];
    const uint32_t offset = Be24(c.cdb, 3);
    const uint32_t length = Be24(c.cdb, 6);
    if ((c.cdb[1] & 0xE0) != 0) {
        return InvalidFieldInCdb(1, 7);
    }
    if (mode != buffer_mode::kData) {
        return InvalidFieldInCdb(1, 4);
    }
    if (id != 0) {
        return InvalidFieldInCdb(2);
    }
    if (offset > kDataBufferCapacity || length > kDataBufferCapacity - offset) {
        return InvalidFieldInCdb(offset > kDataBufferCapacity ? 3 : 6);
    }
    ScsiOutcome o;
    if (length > c.out.size()) {
        o.overrun = true; // less to send than the command says: the buffer is left as it was
        return o;
    }
    if (length != 0) {
        if (c.lu.dataBuffer.empty()) {
            c.lu.dataBuffer.assign(kDataBufferCapacity, 0);
        }
        std::copy_n(c.out.begin(), length, c.lu.dataBuffer.begin() + offset);
    }
    o.bytesMoved = length;
    return o;
}

} // namespace simstor

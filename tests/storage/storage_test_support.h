// Helpers of the storage tests: CDB builders, a storage on a virtual clock, and outcome checks.
#pragma once

#include "scsi_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace simstor::testing {

using Bytes = std::vector<uint8_t>;

// Arguments land at CDB offsets 0 to 5 in order; with the defaults, only the opcode is set, which
// is all TEST UNIT READY needs in Drain.
inline Bytes Cdb6(uint8_t opcode, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t b4 = 0,
                  uint8_t b5 = 0) {
    return {opcode, b1, b2, b3, b4, b5};
}

// The allocation length goes big-endian into bytes 3 and 4, so 0x0124 becomes 01 24. The page code
// is written even when evpd is false, so a test can build that combination too.
inline Bytes InquiryCdb(uint16_t allocation, bool evpd = false, uint8_t page = 0) {
    return {op::kInquiry,
            static_cast<uint8_t>(evpd ? 1 : 0),
            page,
            static_cast<uint8_t>(allocation >> 8),
            static_cast<uint8_t>(allocation),
            0};
}

// Stores the low `width` bytes of v, most significant first: v = 0x1234 with width 4 gives 00 00
// 12 34. The vector must already hold at + width bytes, since operator[] neither checks nor grows
// it.
inline void PutBe(Bytes& b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    }
}

inline uint64_t GetBe(const Bytes& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        // at() throws when an answer is too short, so the test fails instead of reading past the
        // buffer.
        v = (v << 8) | b.at(at + i);
    }
    return v;
}

// Bytes not set here stay zero from the vector's construction. The LBA takes bytes 2 to 5 and the
// block count bytes 7 and 8; Write10Cdb and Verify10Cdb rely on this layout and replace only the
// opcode.
inline Bytes Read10Cdb(uint32_t lba, uint16_t blocks) {
    Bytes c(10);
    c[0] = op::kRead10;
    PutBe(c, 2, lba, 4);
    PutBe(c, 7, blocks, 2);
    return c;
}

inline Bytes Write10Cdb(uint32_t lba, uint16_t blocks) {
    Bytes c = Read10Cdb(lba, blocks);
    c[0] = op::kWrite10;
    return c;
}

inline Bytes Verify10Cdb(uint32_t lba, uint16_t blocks) {
    Bytes c = Read10Cdb(lba, blocks);
    c[0] = op::kVerify10;
    return c;
}

// The 64-bit LBA fills bytes 2 to 9 and the block count bytes 10 to 13; Write16Cdb reuses both.
inline Bytes Read16Cdb(uint64_t lba, uint32_t blocks) {
    Bytes c(16);
    c[0] = op::kRead16;
    PutBe(c, 2, lba, 8);
    PutBe(c, 10, blocks, 4);
    return c;
}

inline Bytes Write16Cdb(uint64_t lba, uint32_t blocks) {
    Bytes c = Read16Cdb(lba, blocks);
    c[0] = op::kWrite16;
    return c;
}

inline Bytes RtpgCdb(uint32_t allocation) {
    Bytes c(12);
    c[0] = op::kMaintenanceIn;
    c[1] = kSaReportTargetPortGroups;
    PutBe(c, 6, allocation, 4);
    return c;
}

inline Bytes PrInCdb(uint8_t action, uint16_t allocation) {
    Bytes c(10);
    c[0] = op::kPersistentReserveIn;
    c[1] = action;
    PutBe(c, 7, allocation, 2);
    return c;
}

inline Bytes PrOutCdb(uint8_t action, uint8_t type = 0, uint32_t parameterLength = kPrOutParameterListLength,
                      uint8_t scope = 0) {
    Bytes c(10);
    c[0] = op::kPersistentReserveOut;
    c[1] = action;
    // Scope is the high nibble and type the low one: scope 1 with type 5 gives 0x15. A type above
    // 15 would spill into the scope.
    c[2] = static_cast<uint8_t>((scope << 4) | type);
    PutBe(c, 5, parameterLength, 4);
    return c;
}

inline PrKey Key(uint64_t v) {
    PrKey k{};
    for (int i = 0; i < 8; ++i) {
        k[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
    return k;
}

// The reservation key takes bytes 0 to 7, the service action key bytes 8 to 15 and the flags byte
// 20; the rest stays zero.
inline Bytes PrOutParameters(const PrKey& key, const PrKey& saKey, uint8_t flags = 0) {
    Bytes p(kPrOutParameterListLength);
    std::copy(key.begin(), key.end(), p.begin());
    std::copy(saKey.begin(), saKey.end(), p.begin() + 8);
    p[20] = flags;
    return p;
}

// A storage on a virtual clock that the test moves.
class StorageTest : public ::testing::Test {
public:
    explicit StorageTest(Topology topology = Topology::Default(), StorageOptions options = {}) {
        // Replaces any clock the caller put in the options. The lambda holds `this`, so the
        // storage reads this fixture's now_ and must not outlive it.
        options.clock = [this] { return now_; };
        storage_ = std::make_unique<Storage>(std::move(topology), std::move(options));
    }

    Storage& storage() { return *storage_; }
    void Advance(int64_t ms) { now_ += ms; }

    uint32_t Lun(std::string_view name) const { return storage_->topology().FindLun(name).value(); }
    uint32_t Hba(std::string_view name) const { return storage_->topology().FindHba(name).value(); }
    uint32_t Port(std::string_view name) const { return storage_->topology().FindTargetPort(name).value(); }
    uint32_t Controller(std::string_view name) const {
        return storage_->topology().FindController(name).value();
    }
    // An unknown path records a failure but does not stop the test: id 0 is returned, so later
    // failures may only follow from this one.
    PathId P(std::string_view hba, std::string_view port, std::string_view lun) const {
        auto id = storage_->FindPath(hba, port, lun);
        EXPECT_TRUE(id.has_value()) << hba << "/" << port << "/" << lun;
        return id.value_or(0);
    }

    // Runs a command with a scratch data-in buffer big enough for the small answers tests ask for.
    CommandResult Run(PathId path, const Bytes& cdb, const Bytes& out = {}) {
        Bytes scratch(4096);
        return storage_->Execute(path, cdb, out, scratch);
    }
    // Runs a data-in command with a buffer of `length` bytes, poisoned so untouched bytes show.
    CommandResult RunIn(PathId path, const Bytes& cdb, size_t length, Bytes* data) {
        data->assign(length, 0xEE);
        CommandResult r = storage_->Execute(path, cdb, {}, *data);
        // The vector ends up as long as the count the storage reported. A byte counted as moved
        // but never written still reads 0xEE.
        data->resize(r.scsi.bytesMoved);
        return r;
    }
    // Clears the unit attentions a path has pending by asking TEST UNIT READY until it is quiet.
    void Drain(PathId path) {
        // The cap of 32 ends the loop even if attentions keep coming.
        for (int i = 0; i < 32 && !storage_->PendingUnitAttentions(path).empty(); ++i) {
            Run(path, Cdb6(op::kTestUnitReady));
        }
    }
    void DrainAll() {
        for (PathId id = 0; id < storage_->paths().size(); ++id) {
            Drain(id);
        }
    }

    CommandResult PrOut(PathId path, uint8_t action, const PrKey& key, const PrKey& saKey, uint8_t type = 0) {
        return Run(path, PrOutCdb(action, type), PrOutParameters(key, saKey));
    }
    // This action ignores the existing key, so only the service action key matters.
    CommandResult Register(PathId path, const PrKey& key) {
        return PrOut(path, pr_out::kRegisterAndIgnoreExistingKey, {}, key);
    }

    // Keep this declared before storage_: members are destroyed in reverse order, so the clock's
    // variable outlives the storage that reads it.
    int64_t now_ = 1000;
    std::unique_ptr<Storage> storage_;
};

inline ::testing::AssertionResult IsGood(const CommandResult& r) {
    // A transport fault is tested first, so the message names it whatever the SCSI status holds.
    if (r.port.transport) {
        return ::testing::AssertionFailure()
               << "transport fault, SRB status " << int(r.port.transport->srbStatus);
    }
    if (!r.scsi.IsGood()) {
        const SenseCode s = r.scsi.Sense();
        return ::testing::AssertionFailure()
               << "status " << std::hex << int(r.scsi.status) << " sense " << int(s.key) << "/" << int(s.asc)
               << "/" << int(s.ascq) << (r.scsi.overrun ? " overrun" : "");
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult IsCheck(const CommandResult& r, const SenseCode& want) {
    if (r.scsi.status != status::kCheckCondition || r.scsi.senseLength != kFixedSenseSize) {
        return ::testing::AssertionFailure() << "status " << std::hex << int(r.scsi.status)
                                             << ", sense length " << std::dec << int(r.scsi.senseLength);
    }
    const SenseCode s = r.scsi.Sense();
    // Byte 0 must be 0x70, current error in fixed format. If the printed codes agree with the
    // wanted ones, look at that byte.
    if (!(s == want) || r.scsi.sense[0] != 0x70) {
        return ::testing::AssertionFailure()
               << std::hex << "sense " << int(s.key) << "/" << int(s.asc) << "/" << int(s.ascq) << ", wanted "
               << int(want.key) << "/" << int(want.asc) << "/" << int(want.ascq);
    }
    return ::testing::AssertionSuccess();
}

// A reservation conflict must come without sense data, so a nonzero sense length fails as well.
inline ::testing::AssertionResult IsConflict(const CommandResult& r) {
    if (r.scsi.status != status::kReservationConflict || r.scsi.senseLength != 0) {
        return ::testing::AssertionFailure() << "status " << std::hex << int(r.scsi.status);
    }
    return ::testing::AssertionSuccess();
}

} // namespace simstor::testing

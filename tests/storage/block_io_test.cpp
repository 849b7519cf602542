// Reads, writes, capacity and the fields of CDBs: data written through one path is read through any other,
// ranges are checked without overflow, and invalid fields get ILLEGAL REQUEST with the right codes.
#include "storage_test_support.h"

#include <numeric>

namespace simstor::testing {
namespace {

// Checks the simulated array's block commands from CDB to data: transfers through different paths
// and CDB sizes, capacity, range checks, LUN listing, and the refusal of malformed requests.
// Pattern makes position-dependent data, the tests send it with Run, RunIn or storage().Execute,
// and then compare the contents, bytesMoved, and the sense or transport status. Most checks run
// from tables of cases in a loop over one storage, so blocks written and attentions queued by one
// command are still there for the next.
class BlockIoTest : public StorageTest {
protected:
    static Bytes Pattern(size_t bytes, uint8_t seed) {
        Bytes b(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // The i >> 9 term adds one per 512-byte block. Without it all blocks would be
            // identical, since 512 x 7 = 3584 is a multiple of 256, and swapped blocks would go
            // unnoticed. With seed 3, byte 0 is 3 and byte 512 is 4.
            b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
        }
        return b;
    }
};

TEST_F(BlockIoTest, WrittenThroughOnePathReadThroughEveryOther) {
    const uint32_t kt1 = Lun("kt1");
    const Bytes data = Pattern(8 * 512, 3);
    ASSERT_TRUE(IsGood(Run(P("peer-sas0", "B1", "kt1"), Write10Cdb(1000, 8), data)));
    // The loop includes paths through controller A, which does not own kt1, and paths of both
    // hosts, so the data has to be kept per LUN and not per path.
    for (PathId p : storage().PathsOfLun(kt1)) {
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(p, Read10Cdb(1000, 8), 8 * 512, &d)));
        EXPECT_EQ(d, data) << "path " << p;
    }
    // Another LUN keeps its own contents.
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "A0", "kt0"), Read10Cdb(1000, 8), 8 * 512, &d)));
    EXPECT_EQ(d, Bytes(8 * 512, 0));
}

TEST_F(BlockIoTest, EveryReadAndWriteSize) {
    const PathId w = P("fc0", "A0", "zqm0");
    const PathId r = P("iscsi0", "B1", "zqm0");
    const Bytes data = Pattern(3 * 512, 9);
    // The three forms name the same blocks: the six-byte CDB spells the address as 0x01, 0x02,
    // 0x03, which is 0x10203. Each write is read back with each read form, nine pairs in all.
    const Bytes writes[] = {Cdb6(op::kWrite6, 0x01, 0x02, 0x03, 3), Write10Cdb(0x10203, 3),
                            Write16Cdb(0x10203, 3)};
    const Bytes reads[] = {Cdb6(op::kRead6, 0x01, 0x02, 0x03, 3), Read10Cdb(0x10203, 3),
                           Read16Cdb(0x10203, 3)};
    for (const Bytes& write : writes) {
        ASSERT_TRUE(IsGood(Run(w, write, data)));
        for (const Bytes& read : reads) {
            Bytes d;
            const CommandResult res = RunIn(r, read, data.size(), &d);
            ASSERT_TRUE(IsGood(res));
            EXPECT_EQ(res.scsi.bytesMoved, data.size());
            EXPECT_EQ(d, data);
        }
    }
}

TEST_F(BlockIoTest, SixByteTransferLengthZeroMeans256) {
    const PathId p = P("fc0", "A0", "zqm0");
    Bytes d;
    // A length byte of 0 means 256 blocks in the six-byte form, so the buffer has to hold 256 x
    // 512 = 131072 bytes.
    const CommandResult r = RunIn(p, Cdb6(op::kRead6, 0, 0, 0, 0), 256 * 512, &d);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.scsi.bytesMoved, 256u * 512);
    const CommandResult ten = RunIn(p, Read10Cdb(0, 0), 512, &d);
    ASSERT_TRUE(IsGood(ten));
    EXPECT_EQ(ten.scsi.bytesMoved, 0u) << "ten-byte length 0 moves nothing";
}

TEST_F(BlockIoTest, ReadCapacity) {
    // Both values are the address of the last block, one less than the block count. The last
    // address of zqm1 does not fit in 32 bits, so the ten-byte command returns all ones and only
    // the sixteen-byte one gives the real value.
    const struct {
        const char* lun;
        uint32_t last10;
        uint64_t last16;
    } cases[] = {{"kt0", (4u << 20) - 1, (4u << 20) - 1},
                 {"zqm0", (1u << 20) - 1, (1u << 20) - 1},
                 {"zqm1", 0xFFFFFFFFu, (1ULL << 32) + 2047}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lun);
        const PathId p = storage().PathsOfLun(Lun(c.lun)).front();
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(p, Bytes{op::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &d)));
        EXPECT_EQ(GetBe(d, 0, 4), c.last10);
        EXPECT_EQ(GetBe(d, 4, 4), 512u);
        Bytes cdb16(16);
        cdb16[0] = op::kServiceActionIn16;
        cdb16[1] = kSaReadCapacity16;
        // Bytes 10 to 13 hold the allocation length.
        PutBe(cdb16, 10, 32, 4);
        ASSERT_TRUE(IsGood(RunIn(p, cdb16, 32, &d)));
        ASSERT_EQ(d.size(), 32u);
        EXPECT_EQ(GetBe(d, 0, 8), c.last16);
        EXPECT_EQ(GetBe(d, 8, 4), 512u);
        // Twelve bytes end just after the block length, 8 + 4; the answer is cut there although
        // the buffer has room for 32.
        PutBe(cdb16, 10, 12, 4);
        const CommandResult cut = RunIn(p, cdb16, 32, &d);
        EXPECT_EQ(cut.scsi.bytesMoved, 12u);
    }
}

TEST_F(BlockIoTest, LastBlocksOfALargeLunAreReachable) {
    const PathId p = P("peer-fc0", "B0", "zqm1");
    // This address needs 33 bits, so the test uses the sixteen-byte CDBs. Cut to 32 bits it would
    // become 2047.
    const uint64_t last = (1ULL << 32) + 2047;
    const Bytes data = Pattern(512, 77);
    ASSERT_TRUE(IsGood(Run(p, Write16Cdb(last, 1), data)));
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "A0", "zqm1"), Read16Cdb(last, 1), 512, &d)));
    EXPECT_EQ(d, data);
}

// A range is valid when its end does not pass the capacity, with the sum taken without wrapping.
// The READ, WRITE, flush and VERIFY tests share this type.
struct RangeCase {
    const char* name;
    uint64_t lba;
    uint32_t blocks;
    bool inRange;
};

TEST_F(BlockIoTest, OutOfRangeLbas) {
    const uint64_t capacity = 1ULL << 20; // zqm0
    // Ending exactly at the capacity is allowed, even with zero blocks, but a start beyond it is
    // refused although nothing would move. In the wrapping case the 64-bit sum of the address and
    // 2 is 1, which a plain comparison with the capacity would accept.
    const RangeCase cases[] = {
        {"last block", capacity - 1, 1, true},
        {"ends at capacity", capacity - 8, 8, true},
        {"one past the end", capacity, 1, false},
        {"straddles the end", capacity - 1, 2, false},
        {"zero blocks at capacity", capacity, 0, true},
        {"zero blocks past capacity", capacity + 1, 0, false},
        {"would wrap around", 0xFFFFFFFFFFFFFFFFULL, 2, false},
        {"huge count", 1, 0xFFFFFFFFu, false},
    };
    const PathId p = P("fc0", "A0", "zqm0");
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Capped at 8 blocks, the most an accepted case needs. The huge count still has to answer
        // out of range, so the range is judged before the short buffer is.
        Bytes buffer(size_t{std::min<uint32_t>(c.blocks, 8)} * 512);
        const CommandResult read = storage().Execute(p, Read16Cdb(c.lba, c.blocks), {}, buffer);
        const CommandResult write = storage().Execute(p, Write16Cdb(c.lba, c.blocks), buffer, {});
        Bytes sync(16);
        sync[0] = op::kSynchronizeCache16;
        // The flush carries its address in bytes 2 to 9 and its count in bytes 10 to 13. It moves
        // no data but follows the same range rule.
        PutBe(sync, 2, c.lba, 8);
        PutBe(sync, 10, c.blocks, 4);
        const CommandResult flush = Run(p, sync);
        if (c.inRange) {
            EXPECT_TRUE(IsGood(read));
            EXPECT_TRUE(IsGood(write));
            EXPECT_TRUE(IsGood(flush));
        } else {
            EXPECT_TRUE(IsCheck(read, sense::kLbaOutOfRange));
            EXPECT_TRUE(IsCheck(write, sense::kLbaOutOfRange));
            EXPECT_TRUE(IsCheck(flush, sense::kLbaOutOfRange));
        }
    }
    EXPECT_TRUE(IsCheck(Run(p, Read10Cdb(static_cast<uint32_t>(capacity), 1)), sense::kLbaOutOfRange));
    // The largest six-byte address, 0x1FFFFF or 2097151, lies past the 1048576 blocks of zqm0.
    EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kRead6, 0x1F, 0xFF, 0xFF, 1)), sense::kLbaOutOfRange));
}

// VERIFY(10) answers by the range alone and moves no data, whatever buffer the initiator offers.
TEST_F(BlockIoTest, Verify10ChecksTheRange) {
    const uint32_t capacity = 1u << 20; // zqm0
    // A count of 0xC000 sets the top bit of the 16-bit length field, so reading it as signed would
    // show. In the last case a 32-bit sum would wrap to 0xFFFE and look valid.
    const RangeCase cases[] = {
        {"first blocks", 0, 0xC000, true},
        {"ends at capacity", capacity - 0xC000, 0xC000, true},
        {"one past the end", capacity, 1, false},
        {"straddles the end", capacity - 0xC000 + 1, 0xC000, false},
        {"zero blocks at capacity", capacity, 0, true},
        {"zero blocks past capacity", capacity + 1, 0, false},
        {"top of the LBA field", 0xFFFFFFFFu, 0xFFFF, false},
    };
    const PathId p = P("fc0", "A0", "zqm0");
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d;
        const CommandResult r =
            RunIn(p, Verify10Cdb(static_cast<uint32_t>(c.lba), static_cast<uint16_t>(c.blocks)), 512, &d);
        if (c.inRange) {
            EXPECT_TRUE(IsGood(r));
        } else {
            EXPECT_TRUE(IsCheck(r, sense::kLbaOutOfRange));
        }
        EXPECT_EQ(r.scsi.bytesMoved, 0u);
    }
}

// VERIFY(10) meets injected faults and pending unit attentions as any command does; the copy-services
// write 0xEB stays unknown.
TEST_F(BlockIoTest, Verify10MeetsFaultsAndUnitAttentions) {
    const PathId p = P("fc0", "A0", "kt0");
    storage().QueueUnitAttention(p, sense::kPowerOnReset);
    // The attention answers this command and is consumed, so the identical one after it is GOOD.
    EXPECT_TRUE(IsCheck(Run(p, Verify10Cdb(0, 1)), sense::kPowerOnReset));
    EXPECT_TRUE(IsGood(Run(p, Verify10Cdb(0, 1))));
    FaultMatch match;
    match.opcode = op::kVerify10;
    // The fault matches on the opcode alone and fires once, so it hits the next VERIFY and spares
    // the one after.
    storage().faults().Add({match, FaultCount::Once(), FaultAction::Sense({4, 0x44, 0x00})});
    EXPECT_TRUE(IsCheck(Run(p, Verify10Cdb(0, 1)), SenseCode{4, 0x44, 0x00}));
    EXPECT_TRUE(IsGood(Run(p, Verify10Cdb(0, 1))));
    Bytes dso(10);
    dso[0] = 0xEB;
    dso[1] = 0x48;
    dso[8] = 18;
    EXPECT_TRUE(IsCheck(Run(p, dso, Bytes(18, 0)), sense::kInvalidOpcode));
}

TEST_F(BlockIoTest, BuffersShorterThanTheTransfer) {
    const PathId p = P("fc0", "A0", "kt0");
    ASSERT_TRUE(IsGood(Run(p, Write10Cdb(5, 2), Pattern(1024, 1))));
    Bytes d;
    // Only one whole block fits in 700 bytes, so 512 are moved. The status stays GOOD and the
    // overrun flag is what tells the initiator.
    const CommandResult read = RunIn(p, Read10Cdb(5, 2), 700, &d);
    EXPECT_EQ(read.scsi.status, status::kGood);
    EXPECT_TRUE(read.scsi.overrun);
    EXPECT_EQ(read.scsi.bytesMoved, 512u);
    const Bytes written = Pattern(1024, 1);
    EXPECT_EQ(d, Bytes(written.begin(), written.begin() + 512));
    // A write is all or nothing, unlike the read above: 1000 bytes would fill the first block, yet
    // neither block changes.
    const CommandResult write = Run(p, Write10Cdb(5, 2), Bytes(1000, 0xFF));
    EXPECT_TRUE(write.scsi.overrun);
    ASSERT_TRUE(IsGood(RunIn(p, Read10Cdb(5, 2), 1024, &d)));
    EXPECT_EQ(d, Pattern(1024, 1)) << "a short write changes nothing";
}

// Runs on a backing that drops what is written. Discard is static because it is called for the
// base class argument, before the base part of the fixture has been constructed.
class DiscardTest : public StorageTest {
protected:
    static StorageOptions Discard() {
        StorageOptions o;
        o.backing = Backing::Discard;
        return o;
    }
    DiscardTest() : StorageTest(Topology::Default(), Discard()) {}
};

TEST_F(DiscardTest, WritesAreAcceptedAndForgotten) {
    const PathId p = P("fc0", "A0", "kt0");
    ASSERT_TRUE(IsGood(Run(p, Write10Cdb(0, 1), Bytes(512, 0x42))));
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(p, Read10Cdb(0, 1), 512, &d)));
    EXPECT_EQ(d, Bytes(512, 0));
}

// Invalid CDBs: each answered CHECK CONDITION, ILLEGAL REQUEST with its code and, for field errors, a
// sense-key specific pointer at the offending CDB byte.
struct InvalidCdbCase {
    const char* name;
    Bytes cdb;
    SenseCode sense;
    // Index of the CDB byte the sense data must point at. For a field of several bytes it is the
    // first one: the REPORT LUNS case alters byte 9 but expects 6, where the allocation length
    // begins. An empty value skips the check.
    std::optional<uint16_t> fieldByte;
};

// Works on its own copy, so several cases can start from the same base CDB. The index must lie
// within it.
Bytes With(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

TEST_F(BlockIoTest, InvalidCdbFields) {
    // This CDB and readCap16 are valid as built; each case then changes a single byte, such as the
    // allocation length from 64 to 8.
    Bytes reportLuns(12);
    reportLuns[0] = op::kReportLuns;
    PutBe(reportLuns, 6, 64, 4);
    Bytes readCap16(16);
    readCap16[0] = op::kServiceActionIn16;
    readCap16[1] = kSaReadCapacity16;
    PutBe(readCap16, 10, 32, 4);
    const InvalidCdbCase cases[] = {
        {"unsupported opcode", {0xC7, 0, 0, 0, 0, 0}, sense::kInvalidOpcode, 0},
        {"MODE SENSE unknown page", {0x1A, 0, 0x1C, 0, 0xFF, 0}, sense::kInvalidFieldInCdb, 2},
        {"INQUIRY page without EVPD", With(InquiryCdb(96), 2, 0x83), sense::kInvalidFieldInCdb, 2},
        {"INQUIRY CmdDt", With(InquiryCdb(96), 1, 0x02), sense::kInvalidFieldInCdb, 1},
        {"INQUIRY unknown page", InquiryCdb(96, true, 0xB0), sense::kInvalidFieldInCdb, 2},
        {"INQUIRY NACA", With(InquiryCdb(96), 5, 0x04), sense::kInvalidFieldInCdb, 5},
        {"READ(10) protection", With(Read10Cdb(0, 1), 1, 0x20), sense::kInvalidFieldInCdb, 1},
        {"WRITE(16) protection", With(Write16Cdb(0, 1), 1, 0x40), sense::kInvalidFieldInCdb, 1},
        {"READ(10) link bit", With(Read10Cdb(0, 1), 9, 0x01), sense::kInvalidFieldInCdb, 9},
        {"VERIFY(10) protection", With(Verify10Cdb(0, 1), 1, 0x20), sense::kInvalidFieldInCdb, 1},
        {"VERIFY(10) byte check", With(Verify10Cdb(0, 1), 1, 0x02), sense::kInvalidFieldInCdb, 1},
        {"READ CAPACITY(10) LBA without PMI",
         {op::kReadCapacity10, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         sense::kInvalidFieldInCdb,
         2},
        {"SERVICE ACTION IN(16) other action", With(readCap16, 1, 0x11), sense::kInvalidFieldInCdb, 1},
        {"MAINTENANCE IN other action", With(RtpgCdb(64), 1, 0x0C), sense::kInvalidFieldInCdb, 1},
        {"REPORT LUNS select report", With(reportLuns, 2, 0x10), sense::kInvalidFieldInCdb, 2},
        {"REPORT LUNS allocation below 16", With(reportLuns, 9, 8), sense::kInvalidFieldInCdb, 6},
        {"REQUEST SENSE descriptor format", Cdb6(op::kRequestSense, 1, 0, 0, 18), sense::kInvalidFieldInCdb,
         1},
        {"RELEASE(6) third party", Cdb6(op::kRelease6, 0x10), sense::kInvalidFieldInCdb, 1},
        {"CDB shorter than its opcode", {op::kRead10, 0, 0, 0, 0, 0}, sense::kInvalidFieldInCdb, 5},
    };
    const PathId p = P("fc0", "A0", "kt0");
    for (const InvalidCdbCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in(512);
        const CommandResult r = storage().Execute(p, c.cdb, {}, in);
        // Asserted, because the lines below read sense bytes 15 to 17, which mean something only
        // after a CHECK CONDITION.
        ASSERT_TRUE(IsCheck(r, c.sense));
        EXPECT_EQ(r.scsi.bytesMoved, 0u);
        if (c.fieldByte) {
            // The two top bits say that the pointer is valid and that it refers to the CDB, not to
            // the parameter data. The pointer itself follows in bytes 16 and 17.
            EXPECT_EQ(r.scsi.sense[15] & 0xC0, 0xC0) << "SKSV and C/D";
            EXPECT_EQ(GetBe(Bytes(r.scsi.sense.begin(), r.scsi.sense.end()), 16, 2), *c.fieldByte);
        }
    }
}

TEST_F(BlockIoTest, OversizedOrEmptyCdbNeverReachesTheTarget) {
    const PathId p = P("fc0", "A0", "kt0");
    const CommandResult empty = Run(p, {});
    ASSERT_TRUE(empty.port.transport.has_value());
    EXPECT_EQ(empty.port.transport->srbStatus, srb_status::kInvalidRequest);
    // Seventeen bytes is one more than the longest CDB the other tests send.
    const CommandResult big = Run(p, Bytes(17, 0));
    ASSERT_TRUE(big.port.transport.has_value());
    EXPECT_FALSE(big.executed);
    // Path identifiers run from 0, so the number of paths is the first one that names none.
    const CommandResult noPath =
        storage().Execute(static_cast<PathId>(storage().paths().size()), Read10Cdb(0, 1));
    ASSERT_TRUE(noPath.port.transport.has_value());
    EXPECT_EQ(noPath.port.transport->srbStatus, srb_status::kInvalidPathId);
}

TEST_F(BlockIoTest, ReportLunsListsTheArraysLuns) {
    Bytes cdb(12);
    cdb[0] = op::kReportLuns;
    PutBe(cdb, 6, 1024, 4);
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("peer-sas0", "B1", "kt1"), cdb, 1024, &d)));
    // An 8-byte header and four entries of 8 bytes make 40; the length field counts the entries
    // alone, 32.
    ASSERT_EQ(d.size(), 40u);
    EXPECT_EQ(GetBe(d, 0, 4), 32u);
    for (size_t i = 0; i < 4; ++i) {
        // The LUN number sits in the top 16 bits of its entry: LUN 3 reads as 0x0003000000000000.
        EXPECT_EQ(GetBe(d, 8 + 8 * i, 8), uint64_t{i} << 48);
    }
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "X0", "other0"), cdb, 1024, &d)));
    // Through X0 the list has a single entry, so LUNs behind the other controllers are not
    // included.
    EXPECT_EQ(GetBe(d, 0, 4), 8u);
}

} // namespace
} // namespace simstor::testing

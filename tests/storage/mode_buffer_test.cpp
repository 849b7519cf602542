// MODE SENSE(6) and (10) with the caching and control pages, and READ BUFFER / WRITE BUFFER on the data
// buffer of a LUN: what is answered, what is refused with ILLEGAL REQUEST.
#include "storage_test_support.h"

namespace simstor::testing {
namespace {

// Checks MODE SENSE answers byte by byte, then the data buffer that READ BUFFER and WRITE BUFFER
// share on a LUN. The CDB builders produce the raw commands, Run or RunIn sends them, and
// PageCodes walks the mode pages by their lengths. Tables of ModeCase and ModeRefusal drive the
// accepted and the refused forms; the buffer tests reuse the refusal table type and the kt0 path
// of the mode tests. Refused and short writes are followed by a read that shows the buffer still
// holds zeros.
Bytes ModeSense6Cdb(uint8_t pageByte, uint8_t allocation, bool dbd = false, uint8_t subpage = 0) {
    // The top two bits of pageByte choose current, changeable, default or saved values, and the
    // low six bits are the page code. Callers combine them, as in 0xC0 | 0x08 for the saved
    // caching page.
    return {op::kModeSense6, static_cast<uint8_t>(dbd ? 0x08 : 0), pageByte, subpage, allocation, 0};
}

Bytes ModeSense10Cdb(uint8_t pageByte, uint16_t allocation, bool dbd = false, bool llbaa = false,
                     uint8_t subpage = 0) {
    // The vector starts as zeros, so reserved bytes and the control byte need no assignment.
    Bytes c(10);
    c[0] = op::kModeSense10;
    c[1] = static_cast<uint8_t>((dbd ? 0x08 : 0) | (llbaa ? 0x10 : 0));
    c[2] = pageByte;
    c[3] = subpage;
    PutBe(c, 7, allocation, 2);
    return c;
}

// Serves both buffer opcodes, which share one layout: a 3-byte offset at byte 3 and a 3-byte
// length at byte 6, both big-endian. Neither value may exceed 0xFFFFFF.
Bytes BufferCdb(uint8_t opcode, uint8_t mode, uint8_t id, uint32_t offset, uint32_t length) {
    Bytes c(10);
    c[0] = opcode;
    c[1] = mode;
    c[2] = id;
    PutBe(c, 3, offset, 3);
    PutBe(c, 6, length, 3);
    return c;
}

// The page codes found after a mode parameter header and block descriptors, walked by their lengths.
std::vector<uint8_t> PageCodes(const Bytes& d, size_t first) {
    std::vector<uint8_t> codes;
    // The length byte does not count the two bytes before the page's parameters. With lengths 0x12
    // and 0x0A the steps are 20 and 12, so a walk from 12 goes to 32 and ends at 44.
    for (size_t at = first; at + 2 <= d.size(); at += 2 + d[at + 1]) {
        // Bits 7 and 6 are flags (saveable, subpage format), not part of the page code.
        codes.push_back(d[at] & 0x3F);
    }
    return codes;
}

class ModeSenseTest : public StorageTest {
protected:
    PathId Kt0() const { return P("fc0", "A0", "kt0"); }
};

// Header, block descriptor and pages of both CDB forms, by page asked for and DBD/LLBAA.
struct ModeCase {
    bool six;
    uint8_t page;
    bool dbd;
    // Used for the 10-byte form only; the 6-byte builder has no such argument.
    bool llbaa;
    size_t descriptor;          // block descriptor length
    std::vector<uint8_t> pages; // page codes in the answer
};

// LLBAA lengthens the block descriptor from 8 to 16 bytes, but DBD wins when both are set, as the
// last row expects. Asking for all pages returns them in ascending order of page code.
const ModeCase kModeCases[] = {
    {true, mode_page::kCaching, false, false, 8, {0x08}},
    {true, mode_page::kControl, true, false, 0, {0x0A}},
    {true, mode_page::kAll, false, false, 8, {0x08, 0x0A}},
    {false, mode_page::kCaching, true, false, 0, {0x08}},
    {false, mode_page::kAll, false, false, 8, {0x08, 0x0A}},
    {false, mode_page::kAll, false, true, 16, {0x08, 0x0A}},
    {false, mode_page::kControl, true, true, 0, {0x0A}},
};

TEST_F(ModeSenseTest, HeaderDescriptorAndPages) {
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(::testing::Message() << (c.six ? "(6)" : "(10)") << " page " << int(c.page) << " dbd "
                                          << c.dbd << " llbaa " << c.llbaa);
        Bytes d;
        const Bytes cdb =
            c.six ? ModeSense6Cdb(c.page, 255, c.dbd) : ModeSense10Cdb(c.page, 1024, c.dbd, c.llbaa);
        ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 1024, &d)));
        const size_t header = c.six ? 4 : 8;
        ASSERT_GE(d.size(), header);
        const uint64_t dataLength = c.six ? d[0] : GetBe(d, 0, 2);
        // The length field leaves itself out: one byte in the 6-byte form, two in the 10-byte
        // form. All pages with an 8-byte descriptor take 4 + 8 + 20 + 12 = 44 bytes in the short
        // form, so d[0] is 43.
        EXPECT_EQ(dataLength + (c.six ? 1 : 2), d.size());
        EXPECT_EQ(d[c.six ? 2 : 3], 0x10) << "DPOFUA, not write protected";
        EXPECT_EQ(c.six ? d[3] : GetBe(d, 6, 2), c.descriptor);
        if (!c.six) {
            EXPECT_EQ(d[4] & 1, c.descriptor == 16 ? 1 : 0) << "LONGLBA";
        }
        if (c.descriptor == 8) {
            // The short descriptor has only four bytes for the block count, so a larger LUN
            // reports 0xFFFFFFFF. The long descriptor below gives the full 64-bit count.
            EXPECT_EQ(GetBe(d, header, 4),
                      std::min<uint64_t>(storage().topology().luns[Lun("kt0")].blocks, 0xFFFFFFFF));
            // The block length takes three bytes here, after a byte that is not checked; in the
            // long descriptor it is four bytes at offset 12.
            EXPECT_EQ(GetBe(d, header + 5, 3), 512u);
        } else if (c.descriptor == 16) {
            EXPECT_EQ(GetBe(d, header, 8), storage().topology().luns[Lun("kt0")].blocks);
            EXPECT_EQ(GetBe(d, header + 12, 4), 512u);
        }
        const size_t first = header + c.descriptor;
        EXPECT_EQ(PageCodes(d, first), c.pages);
        for (size_t at = first; at + 2 <= d.size(); at += 2 + d[at + 1]) {
            EXPECT_EQ(d[at] & 0x80, 0) << "no page is saveable";
            if ((d[at] & 0x3F) == mode_page::kCaching) {
                EXPECT_EQ(d[at + 1], 0x12);
                // The mask keeps both cache bits, so one comparison proves that WCE is set and RCD
                // is clear.
                EXPECT_EQ(d[at + 2] & 0x05, 0x04) << "WCE set, RCD clear";
            } else {
                EXPECT_EQ(d[at + 1], 0x0A);
                EXPECT_EQ(d[at + 2] & 0x04, 0) << "fixed-format sense";
            }
        }
    }
}

TEST_F(ModeSenseTest, ChangeableValuesAreAllZeroAndDefaultsMatchCurrent) {
    Bytes current;
    Bytes changeable;
    Bytes defaults;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), ModeSense10Cdb(0x3F, 1024, true), 1024, &current)));
    // 0x40 in the page byte asks for the changeable mask and 0x80 below for the defaults. DBD is
    // set in all three commands, so the pages begin right after the 8-byte header.
    ASSERT_TRUE(IsGood(RunIn(Kt0(), ModeSense10Cdb(0x40 | 0x3F, 1024, true), 1024, &changeable)));
    ASSERT_TRUE(IsGood(RunIn(Kt0(), ModeSense10Cdb(0x80 | 0x3F, 1024, true), 1024, &defaults)));
    EXPECT_EQ(defaults, current);
    ASSERT_EQ(changeable.size(), current.size());
    EXPECT_EQ(PageCodes(changeable, 8), (std::vector<uint8_t>{0x08, 0x0A}));
    for (size_t at = 8; at + 2 <= changeable.size(); at += 2 + changeable[at + 1]) {
        // Starts at 2 because the page code and length stay filled in; only the parameter bytes
        // form the mask, and zero means that no field can be changed.
        for (size_t i = 2; i < 2u + changeable[at + 1]; ++i) {
            EXPECT_EQ(changeable[at + i], 0) << "page " << int(changeable[at]) << " byte " << i;
        }
    }
}

TEST_F(ModeSenseTest, AllocationLengthTruncatesButLengthTellsTheWhole) {
    Bytes whole;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), ModeSense6Cdb(0x3F, 255), 255, &whole)));
    // The cuts fall before any data, inside the header, after the header, after the descriptor and
    // inside the first page.
    for (uint8_t allocation : {0, 1, 4, 12, 20}) {
        SCOPED_TRACE(int(allocation));
        Bytes d;
        const CommandResult r = RunIn(Kt0(), ModeSense6Cdb(0x3F, allocation), 255, &d);
        ASSERT_TRUE(IsGood(r));
        // Comparing with the prefix of the whole answer also proves that the length in byte 0 is
        // not reduced to the cut size.
        EXPECT_EQ(d, Bytes(whole.begin(), whole.begin() + allocation));
    }
}

// Refusals: an unsupported page or subpage, saved values, reserved bits.
struct ModeRefusal {
    const char* what;
    Bytes cdb;
    SenseCode sense;
};

TEST_F(ModeSenseTest, RefusedWithIllegalRequest) {
    const ModeRefusal cases[] = {
        {"page 0x01 (6)", ModeSense6Cdb(0x01, 255), sense::kInvalidFieldInCdb},
        {"page 0x1C (10)", ModeSense10Cdb(0x1C, 255), sense::kInvalidFieldInCdb},
        {"vendor page 0x00", ModeSense6Cdb(0x00, 255), sense::kInvalidFieldInCdb},
        {"subpage 0x01", ModeSense6Cdb(0x08, 255, false, 0x01), sense::kInvalidFieldInCdb},
        {"saved values", ModeSense6Cdb(0xC0 | 0x08, 255), sense::kSavingParametersNotSupported},
        {"reserved bit", {op::kModeSense6, 0x01, 0x08, 0, 255, 0}, sense::kInvalidFieldInCdb},
    };
    for (const ModeRefusal& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(IsCheck(Run(Kt0(), c.cdb), c.sense));
    }
    Bytes d;
    // Subpage 0xFF is a wildcard, so it is accepted for a page whose subpage 0x01 is refused
    // above.
    EXPECT_TRUE(IsGood(RunIn(Kt0(), ModeSense6Cdb(0x08, 255, false, 0xFF), 255, &d))) << "all subpages";
}

TEST_F(ModeSenseTest, ServedInStandbyNotWhenUnavailable) {
    const PathId onB = P("fc0", "B0", "kt0");
    storage().SetAccessState(Lun("kt0"), 2, AccessState::Standby);
    // Draining here and after the next change keeps a pending unit attention from answering in
    // place of the command under test.
    DrainAll();
    Bytes d;
    EXPECT_TRUE(IsGood(RunIn(onB, ModeSense6Cdb(0x3F, 255), 255, &d)));
    storage().SetAccessState(Lun("kt0"), 2, AccessState::Unavailable);
    DrainAll();
    EXPECT_TRUE(IsCheck(Run(onB, ModeSense6Cdb(0x3F, 255)), sense::kNotReadyUnavailable));
}

class BufferTest : public ModeSenseTest {};

TEST_F(BufferTest, DescriptorTellsCapacity) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kDescriptor, 0, 0, 4), 4, &d)));
    // Byte 0 is zero and the capacity follows as a 24-bit big-endian number.
    EXPECT_EQ(d, (Bytes{0x00, static_cast<uint8_t>(kDataBufferCapacity >> 16),
                        static_cast<uint8_t>(kDataBufferCapacity >> 8),
                        static_cast<uint8_t>(kDataBufferCapacity)}));
    // Descriptor mode answers good for an unknown id, while data mode refuses one.
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kDescriptor, 5, 0, 4), 4, &d)));
    EXPECT_EQ(d, (Bytes{0, 0, 0, 0})) << "an unknown buffer id has a descriptor of zeros";
}

TEST_F(BufferTest, WriteThenReadAtOffsets) {
    Bytes zeros;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 0, 64), 64, &zeros)));
    EXPECT_EQ(zeros, Bytes(64, 0)) << "a buffer never written reads as zeros";

    Bytes pattern(300);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Because 7 is odd, the values repeat only after 256 bytes, so data returned from a wrong
        // offset does not match. Byte 100 is 701 mod 256 = 189.
        pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const CommandResult w =
        Run(Kt0(), BufferCdb(op::kWriteBuffer, buffer_mode::kData, 0, 1000, 300), pattern);
    ASSERT_TRUE(IsGood(w));
    EXPECT_EQ(w.scsi.bytesMoved, 300u);

    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 1000, 300), 300, &d)));
    EXPECT_EQ(d, pattern);
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 1100, 10), 10, &d)));
    // Offset 1100 lies 100 bytes into the pattern written at 1000.
    EXPECT_EQ(d, Bytes(pattern.begin() + 100, pattern.begin() + 110));

    // The buffer belongs to the LUN: another path to it sees the data, another LUN does not.
    ASSERT_TRUE(IsGood(
        RunIn(P("fc0", "B0", "kt0"), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 1000, 300), 300, &d)));
    EXPECT_EQ(d, pattern);
    ASSERT_TRUE(IsGood(
        RunIn(P("fc0", "A0", "kt1"), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 1000, 300), 300, &d)));
    EXPECT_EQ(d, Bytes(300, 0));

    // Reading at the end returns what is left, not more.
    ASSERT_TRUE(IsGood(RunIn(
        Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, kDataBufferCapacity - 8, 64), 64, &d)));
    // A read that starts inside the buffer is shortened, here from 64 bytes to the last 8. A start
    // beyond the capacity is refused instead.
    EXPECT_EQ(d.size(), 8u);
}

TEST_F(BufferTest, ShortDataOutIsAnOverrunAndWritesNothing) {
    const CommandResult w =
        Run(Kt0(), BufferCdb(op::kWriteBuffer, buffer_mode::kData, 0, 0, 16), Bytes(8, 0xAB));
    // The CDB announces 16 bytes and the host supplies 8. The 8 that did arrive must not be stored
    // either, as the read below shows.
    EXPECT_TRUE(w.scsi.overrun);
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 0, 16), 16, &d)));
    EXPECT_EQ(d, Bytes(16, 0));
}

TEST_F(BufferTest, UnsupportedModesIdsAndRangesAreIllegalRequests) {
    // Reads and writes differ at the end of the buffer: a write of 16 bytes at cap - 8 is refused
    // as a whole, although a read crossing the end is shortened.
    const uint32_t cap = kDataBufferCapacity;
    const ModeRefusal cases[] = {
        {"read combined header and data", BufferCdb(op::kReadBuffer, 0x00, 0, 0, 16),
         sense::kInvalidFieldInCdb},
        {"read echo buffer", BufferCdb(op::kReadBuffer, 0x0A, 0, 0, 16), sense::kInvalidFieldInCdb},
        {"read error history", BufferCdb(op::kReadBuffer, 0x1C, 0, 0, 16), sense::kInvalidFieldInCdb},
        {"read data of buffer 1", BufferCdb(op::kReadBuffer, buffer_mode::kData, 1, 0, 16),
         sense::kInvalidFieldInCdb},
        {"read past the end", BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, cap + 1, 16),
         sense::kInvalidFieldInCdb},
        {"download microcode", BufferCdb(op::kWriteBuffer, 0x05, 0, 0, 16), sense::kInvalidFieldInCdb},
        {"write descriptor mode", BufferCdb(op::kWriteBuffer, buffer_mode::kDescriptor, 0, 0, 4),
         sense::kInvalidFieldInCdb},
        {"write buffer 2", BufferCdb(op::kWriteBuffer, buffer_mode::kData, 2, 0, 16),
         sense::kInvalidFieldInCdb},
        {"write past the end", BufferCdb(op::kWriteBuffer, buffer_mode::kData, 0, cap - 8, 16),
         sense::kInvalidFieldInCdb},
    };
    for (const ModeRefusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Sixteen bytes of 0x11 go with each command, so a write wrongly accepted at offset 0
        // would show in the read after the loop.
        EXPECT_TRUE(IsCheck(Run(Kt0(), c.cdb, Bytes(16, 0x11)), c.sense));
    }
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 0, 16), 16, &d)));
    EXPECT_EQ(d, Bytes(16, 0)) << "no refused write changed the buffer";
}

TEST_F(BufferTest, WriteBufferConflictsWithAnotherNexussReservation) {
    const PathId holder = Kt0();
    const PathId other = P("fc0", "B0", "kt0");
    DrainAll();
    ASSERT_TRUE(IsGood(Register(holder, Key(1))));
    // The reservation needs the registration made just before, and the same key. The other nexus
    // stays unregistered.
    ASSERT_TRUE(IsGood(PrOut(holder, pr_out::kReserve, Key(1), {}, pr_type::kWriteExclusive)));
    EXPECT_TRUE(
        IsConflict(Run(other, BufferCdb(op::kWriteBuffer, buffer_mode::kData, 0, 0, 4), Bytes(4, 1))));
    Bytes d;
    EXPECT_TRUE(IsGood(RunIn(other, BufferCdb(op::kReadBuffer, buffer_mode::kData, 0, 0, 4), 4, &d)))
        << "reading is allowed under write exclusive";
}

} // namespace
} // namespace simstor::testing

// INQUIRY: standard data, VPD pages 0x00, 0x80 and 0x83, qualifiers and allocation-length truncation.
#include "storage_test_support.h"

namespace simstor::testing {
namespace {

// Runs INQUIRY over chosen paths and checks the returned bytes, the byte count and the overrun
// flag. InquiryCdb takes the allocation length and, for vital product data, a flag and a page
// code; RunIn takes the host buffer size separately, so either limit can be made the smaller one.
// Standard data is checked at fixed offsets, page 0x83 mostly by walking its designators by their
// own lengths. ConfiguredDesignatorTest hands its fixture a changed topology before any command
// runs.
class InquiryTest : public StorageTest {};

TEST_F(InquiryTest, StandardDataCarriesIdentityAndTpgs) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "A0", "kt0"), InquiryCdb(255), 255, &d)));
    ASSERT_EQ(d.size(), 100u);
    EXPECT_EQ(d[0], 0x00);
    // The additional length counts the bytes after byte 4, so a 100-byte answer carries 95 here.
    EXPECT_GE(d[4], 95);
    EXPECT_EQ(d[4] + 5u, d.size());
    EXPECT_EQ((d[5] >> 4) & 3, 1) << "implicit asymmetric access";
    // Identity fields have a fixed width and are padded with spaces, without a terminator, so the
    // padding is part of the expected text.
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "KORVAL  ");
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 32), "KT58800         ");
    EXPECT_EQ(std::string(d.begin() + 32, d.begin() + 36), "0512");

    ASSERT_TRUE(IsGood(RunIn(P("fc0", "A0", "zqm0"), InquiryCdb(255), 255, &d)));
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 32), "ZQM             ");

    ASSERT_TRUE(IsGood(RunIn(P("fc0", "X0", "other0"), InquiryCdb(255), 255, &d)));
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "QUELL   ");
    EXPECT_EQ((d[5] >> 4) & 3, 0) << "the other array has no asymmetric access";
}

TEST_F(InquiryTest, AllocationLengthTruncates) {
    // The values surround the 100-byte answer: 99 cuts one byte, 100 fits exactly, and 164 still
    // moves 100. Zero is a good command that moves nothing.
    for (uint16_t allocation : {0, 1, 5, 36, 99, 100, 164, 255}) {
        SCOPED_TRACE(allocation);
        Bytes d;
        const CommandResult r = RunIn(P("fc0", "A0", "kt0"), InquiryCdb(allocation), 300, &d);
        ASSERT_TRUE(IsGood(r));
        EXPECT_EQ(r.scsi.bytesMoved, std::min<uint32_t>(allocation, 100));
    }
}

TEST_F(InquiryTest, BufferShorterThanTheDataIsAnOverrun) {
    Bytes d;
    // The CDB permits 96 bytes but the host buffer holds 36, so the transfer stops at 36 with good
    // status and the overrun flag set.
    const CommandResult r = RunIn(P("fc0", "A0", "kt0"), InquiryCdb(96), 36, &d);
    EXPECT_EQ(r.scsi.status, status::kGood);
    EXPECT_TRUE(r.scsi.overrun);
    EXPECT_EQ(r.scsi.bytesMoved, 36u);
}

TEST_F(InquiryTest, QualifierFollowsLunPresence) {
    const PathId p = P("fc0", "A0", "kt0");
    // Byte 0 is the qualifier in the top three bits and the device type below: 0x20 is qualifier 1
    // with type 0, 0x7F is qualifier 3 with type 0x1F.
    const struct {
        LunPresence presence;
        uint8_t byte0;
    } cases[] = {
        {LunPresence::Online, 0x00}, {LunPresence::Offline, 0x20}, {LunPresence::NotConnected, 0x7F}};
    for (const auto& c : cases) {
        storage().SetLunPresence(Lun("kt0"), c.presence);
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(p, InquiryCdb(96), 96, &d)));
        EXPECT_EQ(d[0], c.byte0);
        // A VPD page starts with the same byte, so it must follow the LUN presence as standard
        // data does.
        ASSERT_TRUE(IsGood(RunIn(p, InquiryCdb(96, true, 0x80), 96, &d)));
        EXPECT_EQ(d[0], c.byte0);
    }
}

TEST_F(InquiryTest, SupportedPagesAndSerialNumber) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("iscsi0", "B1", "kt1"), InquiryCdb(255, true, 0x00), 255, &d)));
    EXPECT_EQ(d, (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));
    ASSERT_TRUE(IsGood(RunIn(P("iscsi0", "B1", "kt1"), InquiryCdb(255, true, 0x80), 255, &d)));
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(d[1], 0x80);
    EXPECT_EQ(std::string(d.begin() + 4, d.end()), "KV58800A0001");
    EXPECT_EQ(d[3], d.size() - 4);
}

// The 16-byte NAA designator comes first, so byte 24 is the header of the second designator and its high
// nibble the protocol of the nexus: 0 for FC, 5 for iSCSI, 6 for SAS.
TEST_F(InquiryTest, DeviceIdentificationProtocolNibbleByTransport) {
    const struct {
        const char* hba;
        const char* port;
        uint8_t protocol;
    } cases[] = {
        {"fc0", "A0", 0x0}, {"iscsi0", "A1", 0x5}, {"peer-fc0", "B0", 0x0}, {"peer-sas0", "B1", 0x6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hba);
        Bytes d;
        // 28 bytes are the 4-byte page header, a 20-byte NAA designator and the 4-byte header of
        // the second designator.
        const CommandResult r = RunIn(P(c.hba, c.port, "zqm1"), InquiryCdb(28, true, 0x83), 28, &d);
        ASSERT_TRUE(IsGood(r));
        ASSERT_EQ(d.size(), 28u);
        EXPECT_EQ(d[4], 0x01) << "binary";
        EXPECT_EQ(d[5], 0x03) << "LU association, NAA";
        EXPECT_EQ(d[7], 16);
        EXPECT_EQ(d[8] >> 4, 6) << "NAA 6";
        EXPECT_EQ(d[24] >> 4, c.protocol);
    }
}

TEST_F(InquiryTest, DeviceIdentificationPortDesignators) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "B0", "kt0"), InquiryCdb(255, true, 0x83), 255, &d)));
    ASSERT_EQ(GetBe(d, 2, 2) + 4, d.size());
    // Walk the designators: expect relative target port 3 and port group 2 with port association.
    std::optional<uint32_t> rtp;
    // Empty until a matching designator is found, so a missing one fails the comparison at the
    // end.
    std::optional<uint32_t> tpg;
    bool t10 = false;
    // Each step skips a 4-byte header and the length in its last byte: the 16-byte NAA designator
    // moves the walk from 4 to 24.
    for (size_t at = 4; at + 4 <= d.size(); at += 4 + d[at + 3]) {
        const uint8_t codeSet = d[at] & 0x0F;
        const uint8_t assoc = (d[at + 1] >> 4) & 3;
        const uint8_t type = d[at + 1] & 0x0F;
        if (type == 4 && assoc == 1 && codeSet == 1) {
            rtp = static_cast<uint32_t>(GetBe(d, at + 4, 4));
        }
        if (type == 5 && assoc == 1 && codeSet == 1) {
            tpg = static_cast<uint32_t>(GetBe(d, at + 4, 4));
        }
        if (type == 1 && assoc == 0 && codeSet == 2) {
            t10 = std::string(d.begin() + static_cast<long>(at) + 4,
                              d.begin() + static_cast<long>(at) + 4 + d[at + 3]) == "KORVAL  KV58800A0000";
        }
    }
    EXPECT_EQ(rtp, 3u);
    EXPECT_EQ(tpg, 2u);
    EXPECT_TRUE(t10);
}

TEST_F(InquiryTest, SameLunSameIdentifierOnEveryPath) {
    Bytes first;
    for (PathId p : storage().PathsOfLun(Lun("kt1"))) {
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(p, InquiryCdb(24, true, 0x83), 24, &d)));
        if (first.empty()) {
            first = d;
        }
        // Bytes 8 to 23 are the NAA identifier itself, past the page and designator headers.
        EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 24), Bytes(first.begin() + 8, first.begin() + 24));
    }
    Bytes other;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "A0", "kt0"), InquiryCdb(24, true, 0x83), 24, &other)));
    EXPECT_NE(Bytes(other.begin() + 8, other.end()), Bytes(first.begin() + 8, first.end()));
}

TEST_F(InquiryTest, NonAluaLunHasNoPortDesignators) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "X0", "other0"), InquiryCdb(255, true, 0x83), 255, &d)));
    for (size_t at = 4; at + 4 <= d.size(); at += 4 + d[at + 3]) {
        EXPECT_EQ((d[at + 1] >> 4) & 3, 0) << "only LU designators";
    }
}

class ConfiguredDesignatorTest : public StorageTest {
protected:
    static Topology WithAsciiId() {
        Topology t = Topology::Default();
        simstor::Lun& l = t.luns[*t.FindLun("other0")];
        // The trailing space belongs to the identifier and must come back, which makes the
        // designator length 7.
        l.designators = {{2, 1, {'A', 'B', ' ', ' ', 'C', 'D', ' '}}};
        return t;
    }
    // WithAsciiId is static because it runs before the base class is constructed.
    ConfiguredDesignatorTest() : StorageTest(WithAsciiId()) {}
};

TEST_F(ConfiguredDesignatorTest, OnlyTheConfiguredDesignatorIsReported) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "X0", "other0"), InquiryCdb(255, true, 0x83), 255, &d)));
    // Page length 11 is the 4-byte designator header plus 7 identifier bytes.
    EXPECT_EQ(d, (Bytes{0x00, 0x83, 0x00, 11, 0x02, 0x01, 0x00, 7, 'A', 'B', ' ', ' ', 'C', 'D', ' '}));
}

} // namespace
} // namespace simstor::testing

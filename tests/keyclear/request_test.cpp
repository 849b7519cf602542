// The key tool's five commands as the 624 bytes it sends and the output
// length it asks back, and the dump its logs list.
#include "PrCommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace resvman {
namespace {

// Checks the exact bytes of the requests the tool sends. A row describes one command, and the
// parameterized test builds its request and compares it at fixed byte offsets, not through the
// structure's fields, so a change of layout fails as surely as a wrong value. The same row also
// gives the reply length and the direction that the helper functions must report. A separate test
// covers the hex dump of a reply.
struct RequestRow {
    const char* name;
    PrCommand command;
    // 1 reads from the device, 0 sends the parameter list to it.
    uint8_t direction;
    uint32_t transfer;
    // The data's offset of 96 plus the transfer: 96 + 256 = 352 for the reads, 96 + 24 = 120 for
    // the others.
    uint32_t reply;
    std::vector<uint8_t> cdb; // 10 bytes
    int keyAt;                // where the key lies in the parameter list; -1: no list
};

class RequestTest : public ::testing::TestWithParam<RequestRow> {};

uint32_t U32(const uint8_t* p) {
    // Copied instead of cast, so the address needs no alignment. The value is read in the
    // machine's own byte order.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST_P(RequestTest, TheRecordAsSent) {
    const RequestRow& row = GetParam();
    const uint8_t key[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    PS_PASSTHRU_REQUEST request;
    // Filled with a non-zero pattern first, so a byte that BuildPrRequest fails to set shows up in
    // the zero checks below.
    std::memset(&request, 0xEE, sizeof(request));
    BuildPrRequest(row.command, 4999, 31, key, &request);
    const auto* b = reinterpret_cast<const uint8_t*>(&request);

    EXPECT_EQ(U32(b + 0), 4999u);
    EXPECT_EQ(U32(b + 4), 31u);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(b[i], 0) << i;
    // Device and path and eight zero bytes come first; the offsets stored in the block count from
    // here, not from the start of the request.
    const uint8_t* block = b + 16;
    EXPECT_EQ(block[0] | block[1] << 8, 56) << "the header's length";
    EXPECT_EQ(block[2], 0) << "SCSI status";
    EXPECT_EQ(block[6], 10) << "CDB length";
    EXPECT_EQ(block[7], 32) << "sense length";
    EXPECT_EQ(block[8], row.direction);
    EXPECT_EQ(U32(block + 12), row.transfer);
    EXPECT_EQ(U32(block + 16), 30u) << "time-out";
    // 64 for the sense offset plus 32 sense bytes: the data begins right behind the sense buffer.
    EXPECT_EQ(U32(block + 24), 96u) << "data offset";
    EXPECT_EQ(U32(block + 28), 0u);
    EXPECT_EQ(U32(block + 32), 64u) << "sense offset";
    EXPECT_EQ(std::vector<uint8_t>(block + 36, block + 46), row.cdb);
    for (int i = 46; i < 52; ++i)
        EXPECT_EQ(block[i], 0) << "CDB byte " << i - 36;

    // The whole 512-byte data area is compared, so stray bytes around the key are caught too. It
    // ends at 608 in the block, and with the 16 bytes in front that makes the 624 sent.
    std::vector<uint8_t> data(512, 0);
    if (row.keyAt >= 0)
        std::memcpy(data.data() + row.keyAt, key, 8);
    EXPECT_EQ(std::vector<uint8_t>(block + 96, block + 608), data);
    // Everything between the header and the data is zero.
    EXPECT_EQ(std::vector<uint8_t>(block + 56, block + 96), std::vector<uint8_t>(40, 0));
    EXPECT_EQ(PrReplyLength(row.command), row.reply);
    EXPECT_EQ(IsPrOut(row.command), row.direction == 0);
}

// CDB bytes 7 and 8 hold the length with the high byte first, so 0x01, 0x00 is 256. Register puts
// the key in the second eight bytes of its list, as the key to be set; Reserve and Clear put it in
// the first eight, as the key already held.
INSTANTIATE_TEST_SUITE_P(
    Commands, RequestTest,
    ::testing::Values(
        RequestRow{
            "ReadKeys", PrCommand::ReadKeys, 1, 256, 352, {0x5E, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, -1},
        RequestRow{"ReadReservation",
                   PrCommand::ReadReservation,
                   1,
                   256,
                   352,
                   {0x5E, 0x01, 0, 0, 0, 0, 0, 0x01, 0x00, 0},
                   -1},
        RequestRow{"Register", PrCommand::Register, 0, 24, 120, {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0}, 8},
        RequestRow{"Reserve", PrCommand::Reserve, 0, 24, 120, {0x5F, 0x01, 0x06, 0, 0, 0, 0, 0, 24, 0}, 0},
        RequestRow{"Clear", PrCommand::Clear, 0, 24, 120, {0x5F, 0x03, 0x06, 0, 0, 0, 0, 0, 24, 0}, 0}),
    [](const ::testing::TestParamInfo<RequestRow>& row) { return std::string(row.param.name); });

// 352 bytes make 22 lines; 120 make 7, which cover 112 bytes, and the last 8 are dropped. Byte 351
// is 15Fh and is stored as 5F, the end of the last line. The first line starts with one blank,
// later ones with two.
TEST(DumpLinesTest, SixteenBytesALineAndOnlyWholeLines) {
    std::vector<uint8_t> data(352);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    const std::vector<std::string> in = DumpLines(data.data(), 352);
    ASSERT_EQ(in.size(), 22u);
    EXPECT_EQ(in[0], " 00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F");
    EXPECT_EQ(in[1], "  10  11  12  13  14  15  16  17  18  19  1A  1B  1C  1D  1E  1F");
    EXPECT_EQ(in[21].substr(in[21].size() - 4), "  5F");
    const std::vector<std::string> out = DumpLines(data.data(), 120);
    ASSERT_EQ(out.size(), 7u) << "the last 8 bytes are not listed";
    EXPECT_EQ(out[6].substr(out[6].size() - 4), "  6F");
    EXPECT_TRUE(DumpLines(data.data(), 15).empty());
}

} // namespace
} // namespace resvman

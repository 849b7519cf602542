// The generator, the self-checking pattern and the capacity request.
#include "pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lanecheck {
namespace {

TEST(Generator, FirstValuesAfterSeedOne) {
    Generator g;
    g.srand(1);
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169};
    for (int32_t value : expected)
        EXPECT_EQ(g.rand(), value);
}

TEST(Pattern, SectorFiveBytes) {
    Generator g;
    g.srand(77);
    std::vector<uint8_t> record(512, 0xEE);
    lay_pattern(record.data(), 512, 5, 5, g);
    EXPECT_EQ(record[0], 5);
    EXPECT_EQ(record[1], 0);
    EXPECT_EQ(record[2], 0);
    EXPECT_EQ(record[3], 0);
    // srand(5): 54, 28693, 12255, 24449, 27660 -> low bytes 0x36 0x15 0xdf 0x81 0x0c.
    const uint8_t first[] = {0x36, 0x15, 0xDF, 0x81, 0x0C};
    EXPECT_EQ(std::memcmp(record.data() + 4, first, sizeof first), 0);
    Generator five;
    five.srand(5);
    for (int i = 4; i < 256; ++i)
        EXPECT_EQ(record[i], static_cast<uint8_t>(five.rand())) << i;
    // The bytes after the pattern are the buffer's own.
    for (int i = 256; i < 512; ++i)
        ASSERT_EQ(record[i], 0xEE) << i;
}

TEST(Pattern, StampIsLittleEndian) {
    Generator g;
    uint8_t record[256];
    lay_pattern(record, sizeof record, 10, 0x01020304, g);
    EXPECT_EQ(first_word(record, sizeof record), 0x01020304);
    EXPECT_EQ(record[0], 0x04);
    EXPECT_EQ(record[3], 0x01);
}

TEST(Pattern, LeavesTheRandomSequenceUnchanged) {
    Generator plain;
    plain.srand(1234);
    Generator patterned;
    patterned.srand(1234);
    uint8_t record[512];
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(plain.rand(), patterned.rand()) << i;
        // A write and a verify between two random picks.
        lay_pattern(record, sizeof record, 42 + i, 42 + i, patterned);
        EXPECT_EQ(verify_pattern(record, sizeof record, 42 + i, patterned).offset, -1);
    }
}

TEST(Pattern, VerifyFindsTheFirstDifference) {
    Generator g;
    uint8_t record[512];
    lay_pattern(record, sizeof record, 9, 9, g);
    record[100] ^= 0x5A;
    record[200] ^= 0x01;
    pattern_mismatch m = verify_pattern(record, sizeof record, 9, g);
    EXPECT_EQ(m.offset, 100);
    EXPECT_EQ(m.read, static_cast<uint8_t>(m.expected ^ 0x5A));
}

// A record shorter than the pattern is laid and checked only within itself.
TEST(Pattern, ShortRecordComparesOnlyItsBytes) {
    Generator g;
    std::vector<uint8_t> buffer(512, 0xEE);
    lay_pattern(buffer.data(), 100, 3, 3, g);
    for (int i = 100; i < 512; ++i)
        ASSERT_EQ(buffer[i], 0xEE) << i;
    EXPECT_EQ(verify_pattern(buffer.data(), 100, 3, g).offset, -1);
    buffer[99] ^= 1;
    EXPECT_EQ(verify_pattern(buffer.data(), 100, 3, g).offset, 99);
}

// READ CAPACITY(10) and (16) for the address {8, 2, 3, 4, 5}: one
// pass-through header; (16) asks for its whole 32-byte reply.
TEST(CapacityRequest, HeaderAndCdb) {
    struct Row {
        uint32_t bytes;
        uint8_t cdb_length;
        uint8_t transfer_length;
        std::vector<std::pair<int, uint8_t>> cdb; // offset in the request, byte
    };
    const Row rows[] = {{kCapacityRequestBytes, 10, 8, {{36, 0x25}}},
                        {kCapacity16RequestBytes, 16, 32, {{36, 0x9E}, {37, 0x10}, {49, 32}}}};
    DD_SCSI_ADDRESS address{8, 2, 3, 4, 5};
    for (const Row& row : rows) {
        std::vector<uint8_t> request(row.bytes, 0xCC);
        if (row.cdb_length == 10)
            build_capacity_request(request.data(), address);
        else
            build_capacity16_request(request.data(), address);
        std::vector<uint8_t> expected(row.bytes, 0);
        expected[0] = 56; // Length
        expected[3] = 3;  // PathId
        expected[4] = 4;  // TargetId
        expected[5] = 5;  // Lun
        expected[6] = row.cdb_length;
        expected[7] = 24; // SenseInfoLength
        expected[8] = 1;  // data in
        expected[12] = row.transfer_length;
        expected[16] = 5;  // TimeOutValue
        expected[24] = 92; // DataBufferOffset
        expected[32] = 60; // SenseInfoOffset
        for (const auto& [offset, byte] : row.cdb)
            expected[static_cast<size_t>(offset)] = byte;
        EXPECT_EQ(request, expected) << int{row.cdb_length};
    }
}

TEST(CapacityRequest, ReplyIsBigEndian) {
    struct Row {
        uint8_t data[12];
        bool sixteen;
        int64_t highest;
        int32_t length;
    };
    const Row rows[] = {
        {{0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}, false, 0x3FFFFF, 512},
        // Past 31 bits (1 TiB of 512-byte blocks) the address stays positive.
        {{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x10, 0x00}, false, 0xFFFFFFFELL, 4096},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}, false, 0xFFFFFFFFLL, 512},
        {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}, true, 0x1FFFFFFFFLL, 512},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x10, 0x00},
         true,
         0x0102030405060708LL,
         4096},
    };
    for (const Row& row : rows) {
        DiskCapacity capacity = parse_capacity(row.data);
        if (row.sixteen) {
            ASSERT_TRUE(parse_capacity16(row.data, &capacity));
        }
        EXPECT_EQ(capacity.highest_lba, row.highest);
        EXPECT_EQ(capacity.block_length, row.length);
    }
}

// An address with its top bit set fits no signed 64-bit number and no disk
// has one: such an answer is refused, not taken as a negative size.
TEST(CapacityRequest, SixteenByteAddressWithTheTopBitIsRefused) {
    const uint8_t rows[][12] = {
        {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x02, 0x00},
    };
    for (const auto& data : rows) {
        DiskCapacity capacity{7, 512};
        EXPECT_FALSE(parse_capacity16(data, &capacity)) << int{data[0]};
        EXPECT_EQ(capacity.highest_lba, 7);
    }
}

} // namespace
} // namespace lanecheck

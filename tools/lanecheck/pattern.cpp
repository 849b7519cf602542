/*
 * Lays and checks a byte pattern tied to a sector number, and builds and decodes the two disk
 * capacity requests. Laying and checking agree because both seed the generator with the sector and
 * draw once per byte from byte 4 on, so a change to the draws in one must be made in the other.
 * Both borrow the caller's generator and put its seed back. The two builders share one header
 * routine and differ in CDB and data length; the parsers take the reply's data bytes alone,
 * without the header.
 */
#include "pattern.h"

#include <cstring>

namespace lanecheck {

namespace {

uint32_t pattern_end(uint32_t record_size) {
    return record_size < static_cast<uint32_t>(kPatternBytes) ? record_size : kPatternBytes;
}

} // namespace

void lay_pattern(uint8_t* record, uint32_t record_size, int32_t sector, int32_t stamp, Generator& random) {
    // The whole generator state is kept and put back, so the random sectors
    // run the same whether or not patterns were laid between them (reseeding
    // with a drawn 15-bit value would start a different sequence).
    uint32_t keep = random.seed;
    random.srand(static_cast<uint32_t>(sector));
    uint32_t end = pattern_end(record_size);
    uint8_t stamp_bytes[4] = {static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
                              static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 24)};
    // Low byte first, the order first_word reads: stamp 0x01020304 is laid as 04 03 02 01. A
    // record of 2 bytes gets only the first two.
    for (uint32_t i = 0; i < 4 && i < end; ++i)
        record[i] = stamp_bytes[i];
    for (uint32_t i = 4; i < end; ++i)
        record[i] = static_cast<uint8_t>(random.rand());
    random.seed = keep;
}

pattern_mismatch verify_pattern(const uint8_t* record, uint32_t record_size, int32_t sector,
                                Generator& random) {
    uint32_t keep = random.seed;
    random.srand(static_cast<uint32_t>(sector));
    pattern_mismatch result{-1, 0, 0};
    uint32_t end = pattern_end(record_size);
    // The stamp is skipped, as it does not follow from the sector. A mismatch offset is therefore
    // at least 4 and cannot be confused with -1.
    for (uint32_t i = 4; i < end; ++i) {
        uint8_t expected = static_cast<uint8_t>(random.rand());
        if (record[i] != expected) {
            result = {static_cast<int>(i), expected, record[i]};
            break;
        }
    }
    random.seed = keep;
    return result;
}

int32_t first_word(const uint8_t* record, uint32_t length) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    // Copying at most `length` bytes keeps the read inside a short record.
    std::memcpy(bytes, record, length < 4 ? length : 4);
    return static_cast<int32_t>(DdLoadU32(bytes, 0));
}

namespace {

// The pass-through header of a capacity request, its data at 92 and its
// sense at 60; the caller fills the CDB after it.
DD_SCSI_PASS_THROUGH capacity_header(const DD_SCSI_ADDRESS& address, uint8_t cdb_length,
                                     uint32_t data_bytes) {
    DD_SCSI_PASS_THROUGH spt;
    std::memset(&spt, 0, sizeof(spt));
    spt.Length = sizeof(DD_SCSI_PASS_THROUGH);
    spt.PathId = address.PathId;
    spt.TargetId = address.TargetId;
    spt.Lun = address.Lun;
    spt.CdbLength = cdb_length;
    spt.SenseInfoLength = kCapacitySenseBytes;
    spt.DataIn = 1;
    spt.DataTransferLength = data_bytes;
    spt.TimeOutValue = 5;
    spt.DataBufferOffset = kCapacityDataOffset;
    spt.SenseInfoOffset = kCapacitySenseOffset;
    return spt;
}

uint32_t big_endian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

} // namespace

void build_capacity_request(uint8_t request[kCapacityRequestBytes], const DD_SCSI_ADDRESS& address) {
    std::memset(request, 0, kCapacityRequestBytes);
    DD_SCSI_PASS_THROUGH spt = capacity_header(address, 10, kCapacityDataBytes);
    spt.Cdb[0] = 0x25; // READ CAPACITY(10)
    // The header covers only the front of the buffer; the sense and data areas behind it stay zero
    // from the memset.
    std::memcpy(request, &spt, sizeof(spt));
}

void build_capacity16_request(uint8_t request[kCapacity16RequestBytes], const DD_SCSI_ADDRESS& address) {
    std::memset(request, 0, kCapacity16RequestBytes);
    DD_SCSI_PASS_THROUGH spt = capacity_header(address, 16, kCapacity16DataBytes);
    spt.Cdb[0] = 0x9E;                                        // SERVICE ACTION IN(16)
    spt.Cdb[1] = 0x10;                                        // READ CAPACITY(16)
    // The length 32 fits in the lowest byte, so bytes 10 to 12 stay zero; a size above 255 would
    // need them too.
    spt.Cdb[13] = static_cast<uint8_t>(kCapacity16DataBytes); // allocation length, big-endian in 10 to 13
    std::memcpy(request, &spt, sizeof(spt));
}

DiskCapacity parse_capacity(const uint8_t data[kCapacityDataBytes]) {
    // Widened from unsigned, so 0xFFFFFFFF becomes 4294967295 and not -1, and still compares equal
    // to kCapacity10Overflow.
    return {static_cast<int64_t>(big_endian32(data)), static_cast<int32_t>(big_endian32(data + 4))};
}

bool parse_capacity16(const uint8_t data[kCapacity16UsedBytes], DiskCapacity* capacity) {
    // The first word is the high half: words 1 and 0 give 4294967296. The cast before the shift
    // keeps those bits.
    uint64_t highest = (static_cast<uint64_t>(big_endian32(data)) << 32) | big_endian32(data + 4);
    if (highest > static_cast<uint64_t>(INT64_MAX))
        return false;
    *capacity = {static_cast<int64_t>(highest), static_cast<int32_t>(big_endian32(data + 8))};
    return true;
}

} // namespace lanecheck

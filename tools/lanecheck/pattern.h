// The self-checking sector pattern, the random generator it is drawn from,
// and the READ CAPACITY request. Pure functions: the verbs lay patterns into
// their transfer buffer and check what they read back with these.
#pragma once

#include "lanecheck.h"

#include <ddioctl.h>

#include <cstdint>

namespace lanecheck {

inline constexpr int kPatternBytes = 256; // stamp and generator bytes of a record

// Lays the pattern of `sector` (a sector number's low 32 bits) with `stamp`
// into the first bytes of a record of `record_size` bytes (only bytes inside
// the record are written). The generator's sequence is left where it would
// have been without the pattern.
void lay_pattern(uint8_t* record, uint32_t record_size, int32_t sector, int32_t stamp, Generator& random);

struct pattern_mismatch {
    int offset; // byte offset of the first difference, -1 when none
    uint8_t expected;
    uint8_t read;
};

// Compares bytes 4 to 255 of a record with the pattern of `sector`; bytes the
// record does not hold are not compared. Leaves the generator's sequence as
// lay_pattern does.
pattern_mismatch verify_pattern(const uint8_t* record, uint32_t record_size, int32_t sector,
                                Generator& random);

// Little-endian 32-bit word at the start of a record of `length` bytes (the
// bytes it lacks read as 0).
int32_t first_word(const uint8_t* record, uint32_t length);

// Bytes of the capacity request: the pass-through header, its sense area at
// 60 and the 8 data bytes at 92.
inline constexpr uint32_t kCapacityRequestBytes = 100;
inline constexpr uint32_t kCapacitySenseOffset = 60;
inline constexpr uint32_t kCapacitySenseBytes = 24;
inline constexpr uint32_t kCapacityDataOffset = 92;
inline constexpr uint32_t kCapacityDataBytes = 8;

// READ CAPACITY(10) answers this highest block address for a disk whose
// addresses do not fit in 32 bits; READ CAPACITY(16) tells it then.
inline constexpr uint32_t kCapacity10Overflow = 0xFFFFFFFF;

// The READ CAPACITY(16) request: the same header and sense area, and room at
// 92 for the whole 32 bytes of its reply.
inline constexpr uint32_t kCapacity16DataBytes = 32;
inline constexpr uint32_t kCapacity16RequestBytes = kCapacityDataOffset + kCapacity16DataBytes;
inline constexpr uint32_t kCapacity16UsedBytes = 12; // highest block address and block length

// A disk's highest block address and its block length.
struct DiskCapacity {
    int64_t highest_lba = 0;
    int32_t block_length = 0;
};

// READ CAPACITY(10) through the SCSI pass-through of `address`'s path,
// target and LUN, zeroed first.
void build_capacity_request(uint8_t request[kCapacityRequestBytes], const DD_SCSI_ADDRESS& address);
// READ CAPACITY(16) likewise.
void build_capacity16_request(uint8_t request[kCapacity16RequestBytes], const DD_SCSI_ADDRESS& address);

// The 8 bytes of a READ CAPACITY(10) reply: a 32-bit highest block address
// and the block length, both big-endian.
DiskCapacity parse_capacity(const uint8_t data[kCapacityDataBytes]);
// The first 12 bytes of a READ CAPACITY(16) reply: a 64-bit highest block
// address and the block length, both big-endian.  False, and `capacity`
// untouched, for an address with its top bit set: it fits no signed 64-bit
// number and no disk has one, so the answer is wrong.
bool parse_capacity16(const uint8_t data[kCapacity16UsedBytes], DiskCapacity* capacity);

} // namespace lanecheck

// Fixed-format sense data and the rejection outcomes built from it.
#include "sense.h"

namespace simstor {

// Packs a sense code into 18 fixed-format bytes, wraps it in a command outcome and reads it back.
// The rejection helpers go through CheckCondition, which has BuildFixedSense fill the bytes.
// Sense() takes offsets 2, 12 and 13, each only when senseLength reaches it, so a shortened reply
// gives zeros for the rest.
SenseCode ScsiOutcome::Sense() const {
    SenseCode code;
    if (senseLength > 2) {
        code.key = sense[2] & 0x0F;
    }
    if (senseLength > 12) {
        code.asc = sense[12];
    }
    if (senseLength > 13) {
        code.ascq = sense[13];
    }
    return code;
}

std::array<uint8_t, kFixedSenseSize> BuildFixedSense(const SenseCode& code, bool ili,
                                                     const std::optional<FieldPointer>& field) {
    std::array<uint8_t, kFixedSenseSize> s{};
    s[0] = 0x70;
    s[2] = static_cast<uint8_t>((code.key & 0x0F) | (ili ? 0x20 : 0x00));
    // Additional sense length counts the bytes after this one: 18 - 8 = 10.
    s[7] = kFixedSenseSize - 8;
    s[12] = code.asc;
    s[13] = code.ascq;
    if (field) {
        // Sense-key specific field pointer: SKSV, C/D, BPV and bit pointer, then the byte.
        uint8_t b15 = 0x80;
        if (field->inCdb) {
            b15 |= 0x40;
        }
        // Presence is tested, not value, so bit 0 is still reported. Bit 3 of a CDB byte gives
        // 0x80 | 0x40 | 0x08 | 3 = 0xCB.
        if (field->bit) {
            b15 |= static_cast<uint8_t>(0x08 | (*field->bit & 0x07));
        }
        s[15] = b15;
        s[16] = static_cast<uint8_t>(field->byte >> 8);
        s[17] = static_cast<uint8_t>(field->byte);
    }
    return s;
}

ScsiOutcome CheckCondition(const SenseCode& code, const std::optional<FieldPointer>& field) {
    ScsiOutcome out;
    out.status = status::kCheckCondition;
    out.sense = BuildFixedSense(code, false, field);
    out.senseLength = kFixedSenseSize;
    return out;
}

ScsiOutcome InvalidFieldInCdb(uint16_t byte, std::optional<uint8_t> bit) {
    return CheckCondition(sense::kInvalidFieldInCdb, FieldPointer{true, byte, bit});
}

ScsiOutcome InvalidFieldInParameterList(uint16_t byte, std::optional<uint8_t> bit) {
    return CheckCondition(sense::kInvalidFieldInParameterList, FieldPointer{false, byte, bit});
}

ScsiOutcome StatusOnly(uint8_t st) {
    ScsiOutcome out;
    out.status = st;
    return out;
}

} // namespace simstor

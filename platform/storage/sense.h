// Status and fixed-format sense data as a target returns them, and the sense codes the targets use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "scsi_constants.h"

namespace simstor {

// Sense key with its additional sense code and qualifier.
struct SenseCode {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    friend bool operator==(const SenseCode&, const SenseCode&) = default;
};

namespace sense {
inline constexpr SenseCode kNoSense{sense_key::kNoSense, 0x00, 0x00};
inline constexpr SenseCode kNotReadyManualIntervention{sense_key::kNotReady, 0x04, 0x03};
inline constexpr SenseCode kNotReadyTransitioning{sense_key::kNotReady, 0x04, 0x0A};
inline constexpr SenseCode kNotReadyStandby{sense_key::kNotReady, 0x04, 0x0B};
inline constexpr SenseCode kNotReadyUnavailable{sense_key::kNotReady, 0x04, 0x0C};
inline constexpr SenseCode kWriteError{sense_key::kMediumError, 0x0C, 0x00};
inline constexpr SenseCode kUnrecoveredReadError{sense_key::kMediumError, 0x11, 0x00};
inline constexpr SenseCode kParameterListLengthError{sense_key::kIllegalRequest, 0x1A, 0x00};
inline constexpr SenseCode kInvalidOpcode{sense_key::kIllegalRequest, 0x20, 0x00};
inline constexpr SenseCode kLbaOutOfRange{sense_key::kIllegalRequest, 0x21, 0x00};
inline constexpr SenseCode kInvalidFieldInCdb{sense_key::kIllegalRequest, 0x24, 0x00};
inline constexpr SenseCode kLunNotSupported{sense_key::kIllegalRequest, 0x25, 0x00};
inline constexpr SenseCode kInvalidFieldInParameterList{sense_key::kIllegalRequest, 0x26, 0x00};
inline constexpr SenseCode kInvalidReleaseOfPersistentReservation{sense_key::kIllegalRequest, 0x26, 0x04};
inline constexpr SenseCode kSavingParametersNotSupported{sense_key::kIllegalRequest, 0x39, 0x00};
inline constexpr SenseCode kPowerOnReset{sense_key::kUnitAttention, 0x29, 0x00};
inline constexpr SenseCode kReservationsPreempted{sense_key::kUnitAttention, 0x2A, 0x03};
inline constexpr SenseCode kReservationsReleased{sense_key::kUnitAttention, 0x2A, 0x04};
inline constexpr SenseCode kRegistrationsPreempted{sense_key::kUnitAttention, 0x2A, 0x05};
inline constexpr SenseCode kAsymmetricAccessStateChanged{sense_key::kUnitAttention, 0x2A, 0x06};
inline constexpr SenseCode kImplicitTransitionFailed{sense_key::kUnitAttention, 0x2A, 0x07};
} // namespace sense

// Where an ILLEGAL REQUEST points: a byte (and optionally a bit) of the CDB or of the parameter list.
struct FieldPointer {
    bool inCdb = true;
    uint16_t byte = 0;
    std::optional<uint8_t> bit;
};

inline constexpr uint32_t kFixedSenseSize = 18;

// What the target sent back for one command.
struct ScsiOutcome {
    uint8_t status = status::kGood;
    std::array<uint8_t, kFixedSenseSize> sense{}; // valid for senseLength bytes
    uint8_t senseLength = 0;
    uint32_t bytesMoved = 0;
    // The command needed more buffer than the initiator gave (data-in longer than the buffer, or data-out
    // shorter than the command's transfer); a port reports this as a data overrun.
    bool overrun = false;

    bool IsGood() const { return status == status::kGood && !overrun; }
    // Key/ASC/ASCQ as far as the returned sense carries them (missing bytes read as 0).
    SenseCode Sense() const;
    bool Ili() const { return senseLength > 2 && (sense[2] & 0x20) != 0; }
};

// Builds 18 bytes of fixed-format current sense (response code 0x70).
std::array<uint8_t, kFixedSenseSize> BuildFixedSense(const SenseCode& code, bool ili = false,
                                                     const std::optional<FieldPointer>& field = std::nullopt);

// The one way a command is rejected with CHECK CONDITION.
ScsiOutcome CheckCondition(const SenseCode& code, const std::optional<FieldPointer>& field = std::nullopt);
// ILLEGAL REQUEST, INVALID FIELD IN CDB pointing at byte (and bit) of the CDB.
ScsiOutcome InvalidFieldInCdb(uint16_t byte, std::optional<uint8_t> bit = std::nullopt);
// ILLEGAL REQUEST, INVALID FIELD IN PARAMETER LIST pointing at byte (and bit) of the parameter data.
ScsiOutcome InvalidFieldInParameterList(uint16_t byte, std::optional<uint8_t> bit = std::nullopt);
// A status without sense data (RESERVATION CONFLICT, BUSY, TASK SET FULL, ...).
ScsiOutcome StatusOnly(uint8_t status);
inline ScsiOutcome ReservationConflict() {
    return StatusOnly(status::kReservationConflict);
}

} // namespace simstor

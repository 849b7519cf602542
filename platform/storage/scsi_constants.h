// Numbers of the SCSI wire protocol and of the port interface that the simulated storage speaks.
// Plain integers only: the port layer above turns them into its own types.
#pragma once

#include <cstdint>

namespace simstor {

// Operation codes the targets implement.
namespace op {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kRead6 = 0x08;
inline constexpr uint8_t kWrite6 = 0x0A;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kReserve6 = 0x16;
inline constexpr uint8_t kRelease6 = 0x17;
inline constexpr uint8_t kModeSense6 = 0x1A;
inline constexpr uint8_t kReadCapacity10 = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kVerify10 = 0x2F;
inline constexpr uint8_t kSynchronizeCache10 = 0x35;
inline constexpr uint8_t kWriteBuffer = 0x3B;
inline constexpr uint8_t kReadBuffer = 0x3C;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kPersistentReserveIn = 0x5E;
inline constexpr uint8_t kPersistentReserveOut = 0x5F;
inline constexpr uint8_t kRead16 = 0x88;
inline constexpr uint8_t kWrite16 = 0x8A;
inline constexpr uint8_t kSynchronizeCache16 = 0x91;
inline constexpr uint8_t kServiceActionIn16 = 0x9E; // READ CAPACITY(16) is service action 0x10
inline constexpr uint8_t kReportLuns = 0xA0;
inline constexpr uint8_t kMaintenanceIn = 0xA3; // REPORT TARGET PORT GROUPS is service action 0x0A
} // namespace op

inline constexpr uint8_t kSaReadCapacity16 = 0x10;
inline constexpr uint8_t kSaReportTargetPortGroups = 0x0A;

// Mode pages the targets report, and the page code that asks for all of them.
namespace mode_page {
inline constexpr uint8_t kCaching = 0x08;
inline constexpr uint8_t kControl = 0x0A;
inline constexpr uint8_t kAll = 0x3F;
} // namespace mode_page

// READ BUFFER and WRITE BUFFER modes the targets implement (the rest are refused).
namespace buffer_mode {
inline constexpr uint8_t kData = 0x02;
inline constexpr uint8_t kDescriptor = 0x03; // READ BUFFER only
} // namespace buffer_mode

// The one data buffer of a LUN that READ BUFFER and WRITE BUFFER reach (buffer id 0), in bytes.
inline constexpr uint32_t kDataBufferCapacity = 64 * 1024;

// SCSI status bytes.
namespace status {
inline constexpr uint8_t kGood = 0x00;
inline constexpr uint8_t kCheckCondition = 0x02;
inline constexpr uint8_t kConditionMet = 0x04;
inline constexpr uint8_t kBusy = 0x08;
inline constexpr uint8_t kIntermediate = 0x10;
inline constexpr uint8_t kIntermediateConditionMet = 0x14;
inline constexpr uint8_t kReservationConflict = 0x18;
inline constexpr uint8_t kCommandTerminated = 0x22;
inline constexpr uint8_t kTaskSetFull = 0x28;
inline constexpr uint8_t kAcaActive = 0x30;
inline constexpr uint8_t kTaskAborted = 0x40;
} // namespace status

// Sense keys.
namespace sense_key {
inline constexpr uint8_t kNoSense = 0x0;
inline constexpr uint8_t kRecoveredError = 0x1;
inline constexpr uint8_t kNotReady = 0x2;
inline constexpr uint8_t kMediumError = 0x3;
inline constexpr uint8_t kHardwareError = 0x4;
inline constexpr uint8_t kIllegalRequest = 0x5;
inline constexpr uint8_t kUnitAttention = 0x6;
inline constexpr uint8_t kDataProtect = 0x7;
inline constexpr uint8_t kAbortedCommand = 0xB;
} // namespace sense_key

// SRB status byte values a port completes requests with (low six bits), and the two flag bits.
namespace srb_status {
inline constexpr uint8_t kPending = 0x00;
inline constexpr uint8_t kSuccess = 0x01;
inline constexpr uint8_t kAborted = 0x02;
inline constexpr uint8_t kError = 0x04;
inline constexpr uint8_t kBusy = 0x05;
inline constexpr uint8_t kInvalidRequest = 0x06;
inline constexpr uint8_t kInvalidPathId = 0x07;
inline constexpr uint8_t kNoDevice = 0x08;
inline constexpr uint8_t kTimeout = 0x09;
inline constexpr uint8_t kSelectionTimeout = 0x0A;
inline constexpr uint8_t kCommandTimeout = 0x0B;
inline constexpr uint8_t kBusReset = 0x0E;
inline constexpr uint8_t kNoHba = 0x11;
inline constexpr uint8_t kDataOverrun = 0x12;
inline constexpr uint8_t kRequestFlushed = 0x16;
inline constexpr uint8_t kInvalidLun = 0x20;
inline constexpr uint8_t kInvalidTargetId = 0x21;
inline constexpr uint8_t kQueueFrozen = 0x40;
inline constexpr uint8_t kAutosenseValid = 0x80;
} // namespace srb_status

// NTSTATUS values the storage requests end with.
namespace ntstatus {
inline constexpr uint32_t kSuccess = 0x00000000;
inline constexpr uint32_t kBufferOverflow = 0x80000005;
inline constexpr uint32_t kDeviceBusy = 0x80000011;
inline constexpr uint32_t kUnsuccessful = 0xC0000001;
inline constexpr uint32_t kNoSuchDevice = 0xC000000E;
inline constexpr uint32_t kInvalidDeviceRequest = 0xC0000010;
inline constexpr uint32_t kCancelled = 0xC0000120;
inline constexpr uint32_t kDeviceNotConnected = 0xC000009D;
inline constexpr uint32_t kIoTimeout = 0xC00000B5;
inline constexpr uint32_t kDeviceDoesNotExist = 0xC00000C0;
inline constexpr uint32_t kIoDeviceError = 0xC0000185;
} // namespace ntstatus

} // namespace simstor

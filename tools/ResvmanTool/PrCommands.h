// The five persistent-reservation commands of the key tool as requests of the
// driver's pass-through (function 100), and the lines their replies are
// listed as.  Plain logic: no dialog, no device.
#pragma once

#include <ddioctl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace resvman {

enum class PrCommand { ReadKeys, ReadReservation, Register, Reserve, Clear };

// PERSISTENT RESERVE IN and OUT.
inline constexpr uint8_t kPrIn = 0x5E;
inline constexpr uint8_t kPrOut = 0x5F;
// The IN commands read 256 bytes, the OUT commands send a 24-byte list.
inline constexpr uint32_t kPrInLength = 256;
inline constexpr uint32_t kPrOutLength = 24;
// What the tool asks back of the driver: the block up to its data area's end
// for a read (96 + 256), the block and the list's room for a write.
inline constexpr uint32_t kPrInReplyLength = 352;
inline constexpr uint32_t kPrOutReplyLength = 120;
inline constexpr uint32_t kPrTimeOutSeconds = 30;
// Scope 0 (the logical unit) and type 6, Exclusive Access - Registrants Only
// (type 5 would be Write Exclusive - Registrants Only): the byte both RESERVE
// and CLEAR carry.
inline constexpr uint8_t kPrScopeAndType = 0x06;

bool IsPrOut(PrCommand command);

// The whole record: device and path slot, bytes 8 to 15 zero, the block at 16
// with its CDB and, for the OUT commands, the parameter list whose
// reservation key (RESERVE, CLEAR) or service action key (REGISTER) is `key`.
void BuildPrRequest(PrCommand command, int32_t device, int32_t path, const uint8_t key[8],
                    PS_PASSTHRU_REQUEST* request);
// The output length the command is sent with.
uint32_t PrReplyLength(PrCommand command);

// The dump of `length` bytes from `data`, 16 bytes a line; a last line of
// fewer than 16 bytes is left out.
std::vector<std::string> DumpLines(const uint8_t* data, size_t length);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace resvman

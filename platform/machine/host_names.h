// simhost's own names that the user-mode stand-in uses, besides the kernel's
// devices: the machine's event log and its Plug and Play manager. Each is
// opened as a device (CREATE of the name, administrators only, as every
// open) and serves one buffered request. Header only; shared by
// libostrelwin32 and simhost.
//
// \??\EventLog, kEventLogReport
//   Input: u32 type (1 error, 2 warning, 4 information, 0 success), u32 event
//   id, then the source and the rendered text, each UTF-8 and NUL-terminated;
//   kEventLogMaxRecord bytes at most. No output. simhost appends one line to
//   the machine's event log, the type giving its level.
//
// \??\PlugPlay, kPlugPlayReenumerate
//   No input, no output. simhost rescans every HBA's bus of the machine and
//   answers when the devices found have arrived.
#pragma once

#include <cstdint>

namespace hostservices {

inline constexpr char16_t kEventLogDeviceName[] = u"\\??\\EventLog";
inline constexpr char kEventLogWin32Name[] = "\\\\.\\EventLog";
// CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)
inline constexpr uint32_t kEventLogReport = 0x00222804;
inline constexpr uint32_t kEventLogMaxRecord = 4096;

inline constexpr char16_t kPlugPlayDeviceName[] = u"\\??\\PlugPlay";
inline constexpr char kPlugPlayWin32Name[] = "\\\\.\\PlugPlay";
// CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)
inline constexpr uint32_t kPlugPlayReenumerate = 0x00222808;

} // namespace hostservices

// What simctl and simhost agree on: the NT name simhost serves for simctl and
// its one request, CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED,
// FILE_ANY_ACCESS).  Input: the command line (UTF-8, words separated by
// blanks); output: the answer text (UTF-8, at most kSimctlMaxAnswer bytes).
// Shared by the simctl program and simhost; needs nothing but <cstdint>.
#pragma once

#include <cstdint>

namespace simhost {

inline constexpr char16_t kSimctlDeviceName[] = u"\\??\\SimCtl";
inline constexpr char kSimctlWin32Name[] = "\\\\.\\SimCtl";
inline constexpr uint32_t kSimctlCommand = 0x00222800;
inline constexpr uint32_t kSimctlMaxAnswer = 64 * 1024;

} // namespace simhost

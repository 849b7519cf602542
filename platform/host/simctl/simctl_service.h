// The machine's console, host side: simhost runs the commands of simctl on
// its own storage and multipath stand-in.  A simctl process opens the device
// "\\.\SimCtl" of the machine and sends each command line as one request;
// the answer is the text simctl prints.
#pragma once

#include <ntstatus.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace simstor {
class Storage;
}
namespace simport {
class ScsiPort;
}
namespace simmpio {
class Mpio;
}

namespace simhost {

// What a command acts on: the machine simhost runs.
struct Machine {
    simstor::Storage& storage;
    simport::ScsiPort& port;
    simmpio::Mpio& mpio;
};

// The NT name simhost serves for simctl, and its one request:
// CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS).
// Input: the command line (UTF-8, words separated by blanks); output: the
// answer text (UTF-8, at most kSimctlMaxAnswer bytes).
inline constexpr char16_t kSimctlDeviceName[] = u"\\??\\SimCtl";
inline constexpr uint32_t kSimctlCommand = 0x00222800;
inline constexpr uint32_t kSimctlMaxAnswer = 64 * 1024;

// Runs one command line.  STATUS_SUCCESS with the answer in *answer, or
// STATUS_INVALID_PARAMETER with a one-line reason in *answer.
NTSTATUS RunSimctlCommand(Machine& machine, std::string_view commandLine, std::string* answer);

} // namespace simhost

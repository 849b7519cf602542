// The machine's console, host side: simhost runs the commands of simctl on
// its own storage and multipath stand-in.  A simctl process opens the device
// "\\.\SimCtl" of the machine and sends each command line as one request;
// the answer is the text simctl prints.
#pragma once

#include <ntstatus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "simctl_protocol.h"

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
    // The Plug and Play manager's bus rescans so far, when it has one.
    const std::atomic<uint64_t>* reenumerations = nullptr;
    // Called after a command changed an HBA, a link, a target port or a
    // controller (simhost rewrites its export of the HBAs), when set.
    std::function<void()> fabricChanged;
};

// Runs one command line.  STATUS_SUCCESS with the answer in *answer, or
// STATUS_INVALID_PARAMETER with a one-line reason in *answer.
NTSTATUS RunSimctlCommand(Machine& machine, std::string_view commandLine, std::string* answer);

} // namespace simhost

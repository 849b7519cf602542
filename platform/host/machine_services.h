// simhost's own names for the user-mode stand-in (host_names.h): the event
// log a program reports to, and the Plug and Play manager's bus rescan.
#pragma once

#include <ntstatus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "event_log.h"
#include "simctl_service.h"
#include "transport.h"

namespace simhost {

// One record of \??\EventLog appended to the event log; a malformed record
// (a type that is not one of the event-log types, too long, no source, text
// that is not UTF-8 or not NUL-terminated) is refused with
// STATUS_INVALID_PARAMETER and nothing is written.
NTSTATUS ReportUserEvent(EventLogFile& log, std::span<const uint8_t> input);

// The PnP manager's rescan of every HBA's bus of the machine: a path device
// that the storage presents on a working route (HBA and link up, target port
// and controller there, the LUN connected) and that has not arrived, or was
// removed, arrives; nothing else changes. Rescans run one at a time.
class PlugPlay {
public:
    explicit PlugPlay(Machine& machine) : machine_(machine) {}
    PlugPlay(const PlugPlay&) = delete;
    PlugPlay& operator=(const PlugPlay&) = delete;

    // Returns once the devices found have been offered and handled.
    NTSTATUS Reenumerate();
    // How many rescans were asked for since simhost started.
    const std::atomic<uint64_t>& count() const { return count_; }

private:
    Machine& machine_;
    std::mutex lock_;
    std::atomic<uint64_t> count_{0};
};

// The two names as the transport serves them.
HostNames MachineServiceNames(EventLogFile& log, PlugPlay& plugPlay);

} // namespace simhost

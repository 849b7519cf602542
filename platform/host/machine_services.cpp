// simhost's event log and Plug and Play names: see machine_services.h.
#include "machine_services.h"

#include <simkernel.h>
#include <simmpio.h>

#include "host_names.h"
#include "scsi_port.h"
#include "utf.h"

#include <cstring>
#include <string>
#include <string_view>

namespace simhost {

namespace {

// Little-endian whatever the host's byte order, and without an alignment requirement: 02 00 00 00
// gives 2. The caller must make sure that four bytes are there.
uint32_t LoadU32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The NUL-terminated string at the front of *rest, taken off it.
bool TakeString(std::span<const uint8_t>* rest, std::string_view* text) {
    // The search stops at the end of the record, so a string without its NUL is refused and not
    // read past.
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(rest->data(), 0, rest->size()));
    if (end == nullptr)
        return false;
    const size_t length = static_cast<size_t>(end - rest->data());
    *text = std::string_view(reinterpret_cast<const char*>(rest->data()), length);
    *rest = rest->subspan(length + 1);
    // The conversion is done only for its verdict on the UTF-8. By now *text and *rest have
    // changed even if the answer is false; *text points into the input and lives no longer than
    // it.
    std::u16string ignored;
    return simmachine::Utf8ToUtf16(*text, &ignored);
}

// The types are single values, not flags to combine: 3 is refused.
bool IsEventType(uint32_t type) {
    return type == 0 || type == 1 || type == 2 || type == 4;
}

} // namespace

NTSTATUS ReportUserEvent(EventLogFile& log, std::span<const uint8_t> input) {
    // Eight bytes hold the type and the id; the loads and subspans below rely on this check.
    if (input.size() < 8 || input.size() > hostservices::kEventLogMaxRecord)
        return STATUS_INVALID_PARAMETER;
    const uint32_t type = LoadU32(input.subspan(0, 4));
    const uint32_t id = LoadU32(input.subspan(4, 4));
    std::span<const uint8_t> rest = input.subspan(8);
    std::string_view source;
    std::string_view text;
    // The source must be taken before the text, as each call moves rest forward. An empty text is
    // accepted, an empty source or bytes after the text are not: source "app" with no text makes 8
    // + 4 + 1 = 13 bytes.
    if (!IsEventType(type) || !TakeString(&rest, &source) || source.empty() || !TakeString(&rest, &text) ||
        !rest.empty())
        return STATUS_INVALID_PARAMETER;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    log.AppendLine(UserEventLogLine(now.QuadPart, type, id, source, text));
    return STATUS_SUCCESS;
}

NTSTATUS PlugPlay::Reenumerate() {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
    const simstor::Storage& storage = machine_.storage;
    size_t arrived = 0;
    for (simstor::PathId id = 0; id < storage.paths().size(); ++id) {
        const simstor::Path& p = storage.path(id);
        // Paths that already have a device are passed over, so a repeated rescan with nothing new
        // offers nothing.
        if (p.host != 0 || machine_.port.PathDevice(id) != nullptr)
            continue;
        // Only Gone rules out a target port or controller here; one that is present in some other
        // state still lets the path arrive.
        const bool found = storage.HbaUp(p.hba) && storage.LinkUp(p.hba, p.targetPort) &&
                           storage.TargetPortState(p.targetPort) != simstor::ComponentState::Gone &&
                           storage.ControllerState(p.controller) != simstor::ComponentState::Gone &&
                           storage.PresenceOf(p.lun) != simstor::LunPresence::NotConnected;
        if (found && machine_.port.ArrivePath(id))
            ++arrived;
    }
    if (arrived != 0)
        machine_.mpio.WaitIdle();
    return STATUS_SUCCESS;
}

// The handlers hold references, so log and plugPlay must outlive the returned names.
HostNames MachineServiceNames(EventLogFile& log, PlugPlay& plugPlay) {
    HostNames names;
    names.push_back({hostservices::kEventLogDeviceName, hostservices::kEventLogReport,
                     [&log](std::span<const uint8_t> input) { return ReportUserEvent(log, input); }});
    names.push_back({hostservices::kPlugPlayDeviceName, hostservices::kPlugPlayReenumerate,
                     [&plugPlay](std::span<const uint8_t>) { return plugPlay.Reenumerate(); }});
    return names;
}

} // namespace simhost

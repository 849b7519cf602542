// The machine's console, host side.  No command is served by this build yet.
#include "simctl_service.h"

namespace simhost {

NTSTATUS RunSimctlCommand(Machine&, std::string_view commandLine, std::string* answer) {
    *answer = "simctl: unknown command: " + std::string(commandLine);
    return STATUS_INVALID_PARAMETER;
}

} // namespace simhost

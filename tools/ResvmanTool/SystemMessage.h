// The system's message text for an error number, as the system formats it
// (ending in "\r\n"), into a buffer of `room` characters with its NUL.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace resvman {

// False when the system has no text for the error or it does not fit.
bool SystemMessageText(DWORD error, size_t room, std::string* text);

} // namespace resvman

/*
 * Fetches a system error text through a 512-byte stack buffer, offering the system no more than
 * `room` bytes, and changes the caller's string only on success.
 */
#include "SystemMessage.h"

namespace resvman {

bool SystemMessageText(DWORD error, size_t room, std::string* text) {
    char buffer[512];
    DWORD size = room < sizeof buffer ? static_cast<DWORD>(room) : static_cast<DWORD>(sizeof buffer);
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, buffer, size, nullptr);
    if (length == 0)
        return false;
    text->assign(buffer, length);
    return true;
}

} // namespace resvman

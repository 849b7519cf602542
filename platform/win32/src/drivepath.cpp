// Drive paths on the machine: see drivepath.h.
#include "drivepath.h"

#include "machine_root.h"
#include "win32_internal.h"

#include <string>
#include <string_view>

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool IsDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "<root>/<LETTER>/<components>", or false for a path this machine does not map.
bool Map(std::string_view path, std::string* mapped) {
    // The length test comes first so the three index reads stay in range. "C:" and "C:dir" are
    // refused for want of a separator, while "C:\" alone maps to the root plus the letter.
    if (path.size() < 3 || !IsDriveLetter(path[0]) || path[1] != ':' || !IsSeparator(path[2]))
        return false;
    std::string result = simmachine::DefaultMachineRoot();
    result += '/';
    // Clearing bit 0x20 works only because IsDriveLetter has accepted the character: 'c' (0x63)
    // becomes 'C' (0x43).
    result += static_cast<char>(path[0] & ~0x20); // upper case
    size_t at = 3;
    while (at < path.size()) {
        size_t end = at;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        const std::string_view component = path.substr(at, end - at);
        if (component == "..")
            return false;
        // Doubled or trailing separators give empty components, dropped like ".": "c:\a\\.\b/"
        // ends as "<root>/C/a/b".
        if (!component.empty() && component != ".") {
            result += '/';
            result += component;
        }
        at = end + 1;
    }
    *mapped = std::move(result);
    return true;
}

} // namespace

DWORD WINAPI MapDrivePathA(LPCSTR lpDrivePath, DWORD nBufferLength, LPSTR lpBuffer) {
    if (lpDrivePath == nullptr)
        return win32sim::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    std::string mapped;
    if (!Map(lpDrivePath, &mapped))
        return win32sim::Fail(ERROR_INVALID_NAME, DWORD{0});
    const size_t needed = mapped.size() + 1;
    if (needed > 0xFFFFFFFFu)
        return win32sim::Fail(ERROR_INVALID_NAME, DWORD{0});
    // The size returned here counts the terminator, the success value does not: a 10-character
    // result gives 11 when the buffer is short and 10 once copied.
    if (lpBuffer == nullptr || nBufferLength < needed)
        return static_cast<DWORD>(needed);
    mapped.copy(lpBuffer, mapped.size());
    lpBuffer[mapped.size()] = '\0';
    return static_cast<DWORD>(mapped.size());
}

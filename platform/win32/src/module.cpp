// The program's own file. There is no LoadLibrary here, so the only module a
// program can name is itself (NULL).
#include "win32_internal.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

extern "C" {

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    using win32sim::Fail;
    if (hModule != nullptr)
        return Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
    if (lpFilename == nullptr && nSize != 0)
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    // The link names the file the program was started from; grow the
    // buffer until the whole path fits.
    std::string path(256, '\0');
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return Fail(win32sim::ErrnoToWin32Error(errno), DWORD{0});
        if (static_cast<size_t>(length) < path.size()) {
            path.resize(static_cast<size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    if (nSize == 0)
        return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    if (path.size() >= nSize) {
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        return Fail(ERROR_INSUFFICIENT_BUFFER, nSize);
    }
    std::memcpy(lpFilename, path.data(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

} // extern "C"

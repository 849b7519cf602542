// Debugger output.  Without a debugger the text would be lost; a person
// who wants it sets OSTREL_DEBUG_OUTPUT and reads standard error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr || std::getenv("OSTREL_DEBUG_OUTPUT") == nullptr)
        return;
    std::fputs(lpOutputString, stderr);
    std::fflush(stderr);
}

} // extern "C"

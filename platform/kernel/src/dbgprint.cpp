// Debugger output.  Every message is formatted with the bounded formatter,
// cut at 512 characters as the kernel cuts it, and kept for TakeDbgPrint();
// OSTREL_DBGPRINT in the environment echoes it to stderr as well.
#include <cstdio>
#include <cstdlib>

#include "core.h"
#include "format.h"

namespace {

constexpr size_t MESSAGE_LIMIT = 512;
// A machine that runs for days prints more than anyone takes: keep the newest
// part only.
constexpr size_t CAPTURE_LIMIT = 1 << 20;

struct Capture {
    std::mutex mu;
    std::string text;
};
Capture& C() {
    static Capture* capture = new Capture;
    return *capture;
}

} // namespace

namespace simk::detail {
void ResetDbgPrint() {
    std::lock_guard<std::mutex> guard(C().mu);
    C().text.clear();
}
} // namespace simk::detail

namespace simk {
std::string TakeDbgPrint() {
    std::lock_guard<std::mutex> guard(C().mu);
    std::string text;
    text.swap(C().text);
    return text;
}
} // namespace simk

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ArgList) {
    // Every component and level is kept: the capture is for whoever reads it.
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    char message[MESSAGE_LIMIT + 1];
    if (Format == NULL)
        return (ULONG)STATUS_INVALID_PARAMETER;
    simk::detail::FormatBounded(message, sizeof message, Format, ArgList, nullptr);
    {
        std::lock_guard<std::mutex> guard(C().mu);
        std::string& text = C().text;
        text += message;
        if (text.size() > CAPTURE_LIMIT)
            text.erase(0, text.size() - CAPTURE_LIMIT / 2);
    }
    if (std::getenv("OSTREL_DBGPRINT") != nullptr) {
        std::fputs(message, stderr);
        std::fflush(stderr);
    }
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return status;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, Format, args);
    va_end(args);
    return status;
}

// Numbers and the symbols table.
#include "lanecheck.h"

#include <cerrno>
#include <cstring>

namespace lanecheck {
namespace {

struct Symbol {
    const char* name;
    int32_t value;
};

// Searched in row order: a value several rows share shows the first row's
// name.  "UNKNOWN" only ends the table.
constexpr Symbol kSymbols[] = {
    {"Successful", 0},
    {"IOCTL_SCSI_PASS_THROUGH", 0x4D004},
    {"IOCTL_SCSI_MINIPORT", 0x4D008},
    {"ERROR_SUCCESS", 0},
    {"ERROR_INVALID_FUNCTION", 1},
    {"ERROR_FILE_NOT_FOUND", 2},
    {"ERROR_PATH_NOT_FOUND", 3},
    {"ERROR_TOO_MANY_OPEN_FILES", 4},
    {"ERROR_ACCESS_DENIED", 5},
    {"ERROR_INVALID_HANDLE", 6},
    {"ERROR_NOT_ENOUGH_MEMORY", 8},
    {"ERROR_BAD_FORMAT", 11},
    {"ERROR_INVALID_ACCESS", 12},
    {"ERROR_INVALID_DATA", 13},
    {"ERROR_OUTOFMEMORY", 14},
    {"ERROR_INVALID_DRIVE", 15},
    {"ERROR_WRITE_PROTECT", 19},
    {"ERROR_BAD_UNIT", 20},
    {"ERROR_NOT_READY", 21},
    {"ERROR_NOT_SUPPORTED", 50},
    {"ERROR_DEV_NOT_EXIST", 55},
    {"ERROR_INVALID_PARAMETER", 87},
    {"ERROR_INSUFFICIENT_BUFFER", 122},
    {"ERROR_BUSY_DRIVE", 142},
    {"ERROR_MORE_DATA", 234},
    {"ERROR_IO_INCOMPLETE", 996},
    {"ERROR_IO_PENDING", 997},
    {"ERROR_NOACCESS", 998},
    {"ERROR_CANTOPEN", 1011},
    {"ERROR_CANTREAD", 1012},
    {"ERROR_CANTWRITE", 1013},
    {"ERROR_END_OF_MEDIA", 1100},
    {"ERROR_FILEMARK_DETECTED", 1101},
    {"ERROR_BEGINNING_OF_MEDIA", 1102},
    {"ERROR_SETMARK_DETECTED", 1103},
    {"ERROR_NO_DATA_DETECTED", 1104},
    {"ERROR_PARTITION_FAILURE", 1105},
    {"ERROR_INVALID_BLOCK_LENGTH", 1106},
    {"ERROR_DEVICE_NOT_PARTITIONED", 1107},
    {"ERROR_UNABLE_TO_LOCK_MEDIA", 1108},
    {"ERROR_UNABLE_TO_UNLOAD_MEDIA", 1109},
    {"ERROR_MEDIA_CHANGED", 1110},
    {"ERROR_BUS_RESET", 1111},
    {"ERROR_NO_MEDIA_IN_DRIVE", 1112},
    {"ERROR_IO_DEVICE", 1117},
    {"EPERM", 1},
    {"ENOENT", 2},
    {"ESRCH", 3},
    {"EINTR", 4},
    {"EIO", 5},
    {"ENXIO", 6},
    {"E2BIG", 7},
    {"ENOEXEC", 8},
    {"EBADF", 9},
    {"ECHILD", 10},
    {"EAGAIN", 11},
    {"ENOMEM", 12},
    {"EACCES", 13},
    {"EFAULT", 14},
    {"EBUSY", 16},
    {"EEXIST", 17},
    {"EXDEV", 18},
    {"ENODEV", 19},
    {"ENOTDIR", 20},
    {"EISDIR", 21},
    {"EINVAL", 22},
    {"ENFILE", 23},
    {"EMFILE", 24},
    {"ENOTTY", 25},
    {"EFBIG", 27},
    {"ENOSPC", 28},
    {"ESPIPE", 29},
    {"EROFS", 30},
    {"EMLINK", 31},
    {"EPIPE", 32},
    {"EDOM", 33},
    {"ERANGE", 34},
    {"EDEADLK", 36},
    {"ENAMETOOLONG", 38},
    {"ENOLCK", 39},
    {"ENOSYS", 40},
    {"ENOTEMPTY", 41},
    {"EILSEQ", 42},
    {"UNKNOWN", -1},
};
constexpr int kSymbolRows = static_cast<int>(sizeof(kSymbols) / sizeof(kSymbols[0])) - 1; // without UNKNOWN

constexpr bool same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The errno names are the rows from EPERM to the end.  An errno is named
// from these rows only (0 is "Successful", the first row): the error codes
// before them share its small values.
constexpr int kFirstErrnoRow = 45;
static_assert(same_name(kSymbols[kFirstErrnoRow].name, "EPERM"));
static_assert(same_name(kSymbols[kSymbolRows - 1].name, "EILSEQ"));

} // namespace

int32_t parse_number(const std::string& token) {
    // Unsigned arithmetic: a long token wraps instead of overflowing, and
    // every character counts by its distance from '0' ("12a" is 169).
    size_t i = 0;
    bool negative = false;
    if (!token.empty() && token[0] == '-') {
        negative = true;
        i = 1;
    }
    uint32_t value = 0;
    for (; i < token.size(); ++i)
        value = value * 10u + static_cast<uint32_t>(static_cast<int32_t>(token[i]) - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

int64_t parse_count(Lanecheck& lc, const std::string& token) {
    if (token == "*")
        return lc.tv.sectors_on_device;
    return parse_number(token);
}

int32_t symbol_to_value(const std::string& token) {
    for (int i = 0; i < kSymbolRows; ++i) {
        if (std::strncmp(kSymbols[i].name, token.c_str(), token.size()) == 0)
            return kSymbols[i].value;
    }
    return parse_number(token);
}

std::string value_to_symbol(int32_t value) {
    for (int i = 0; i < kSymbolRows; ++i) {
        if (kSymbols[i].value == value)
            return kSymbols[i].name;
    }
    return "?";
}

std::string errno_to_symbol(int32_t value) {
    if (value == kSymbols[0].value)
        return kSymbols[0].name;
    for (int i = kFirstErrnoRow; i < kSymbolRows; ++i) {
        if (kSymbols[i].value == value)
            return kSymbols[i].name;
    }
    return "?";
}

void symbols(FILE* out) {
    std::fputs("Symbolic values:\n", out);
    for (int i = 0; i < kSymbolRows; ++i)
        std::fprintf(out, " %35.35s = %d (0x%x)\n", kSymbols[i].name, kSymbols[i].value,
                     static_cast<unsigned>(kSymbols[i].value));
}

int32_t to_runtime_errno(int linux_errno) {
    // The names of the table whose Linux values differ, and the Linux values
    // without a name here that are another name's value in the runtime (they
    // take the runtime's own numbers); all others agree or have no name.
    switch (linux_errno) {
    case EDEADLK:
        return 36;
    case ENAMETOOLONG:
        return 38;
    case ENOLCK:
        return 39;
    case ENOSYS:
        return 40;
    case ENOTEMPTY:
        return 41;
    case EILSEQ:
        return 42;
    case ELOOP:
        return 114;
    case ENOMSG:
        return 122;
    default:
        return linux_errno;
    }
}

std::string format_error_text(DWORD error) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return "";
    std::string result(text, length);
    LocalFree(text);
    return result;
}

} // namespace lanecheck

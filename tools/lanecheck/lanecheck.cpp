// The tool's state and the helpers every part of it shares.
#include "lanecheck.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace lanecheck {

// Sets up and tears down the tool's state and supplies the shared helpers: token access, syntax
// errors, trace lines, file names, the one-time buffer override and console answers. The
// constructor takes a zero-filled transfer buffer; the destructor gives back the device handle, an
// owned trace file and the buffers. The override takes two steps: `override_unmapped` tests an
// address when it is set, and `take_buffer` tests it again and uses it up.
Lanecheck::Lanecheck() {
    buffer = static_cast<uint8_t*>(std::calloc(kTransferBufferSize, 1));
}

Lanecheck::~Lanecheck() {
    if (tv.handle != INVALID_HANDLE_VALUE)
        CloseHandle(tv.handle);
    // A stream not marked as owned belongs to someone else and must stay open.
    if (trace.output != nullptr && trace.output_owned)
        std::fclose(trace.output);
    std::free(trace.raw);
    std::free(trace.cook);
    std::free(buffer);
}

// An index outside the tokens gives an empty string, so callers can ask for an operand without
// checking the count first. The other token helpers follow the same rule.
std::string token_text(const char* line, const ParsedLine& parsed, int index) {
    if (index < 0 || index >= parsed.count)
        return "";
    return std::string(line + parsed.tokens[index].start, static_cast<size_t>(parsed.tokens[index].length));
}

const char* token_rest(const char* line, const ParsedLine& parsed, int index) {
    if (index < 0 || index >= parsed.count)
        return "";
    return line + parsed.tokens[index].start;
}

bool token_is(const char* line, const ParsedLine& parsed, int index, const char* word) {
    if (index < 0 || index >= parsed.count)
        return false;
    size_t length = std::strlen(word);
    return static_cast<size_t>(parsed.tokens[index].length) == length &&
           std::memcmp(line + parsed.tokens[index].start, word, length) == 0;
}

bool token_begins(const char* line, const ParsedLine& parsed, int index, const char* prefix) {
    if (index < 0 || index >= parsed.count)
        return false;
    size_t length = std::strlen(prefix);
    return static_cast<size_t>(parsed.tokens[index].length) >= length &&
           std::memcmp(line + parsed.tokens[index].start, prefix, length) == 0;
}

void syntax_error(Lanecheck& lc) {
    std::fprintf(lc.io.console, "batch file syntax error, line %d \n", lc.tv.line_number);
    lc.tv.batch_rc = kRcSyntax;
}

void ttrace(Lanecheck& lc, FILE* out, const char* format, ...) {
    if (!lc.tv.trace)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

std::string resolve_path(const IoContext& io, const char* name) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0 || name[0] == '/' || io.folder.empty())
        return name;
    return io.folder + "/" + name;
}

bool override_unmapped(uint32_t address) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounded down because `mincore` needs a page-aligned address. With 4096-byte pages, 0x12345
    // starts at 0x12000 and ends at 0x52345, so 65 pages are tested, one more than the span alone
    // would fill.
    uintptr_t first = static_cast<uintptr_t>(address) & ~(page - 1);
    uintptr_t end = static_cast<uintptr_t>(address) + static_cast<uintptr_t>(kOverrideSpan);
    for (uintptr_t at = first; at < end; at += page) {
        unsigned char resident = 0;
        // mincore fails with ENOMEM exactly for a page that is not mapped.
        if (mincore(reinterpret_cast<void*>(at), page, &resident) == 0)
            return false;
    }
    return true;
}

void* take_buffer(Lanecheck& lc, FILE* out, void* own) {
    if (!lc.tv.override_set)
        return own;
    // Cleared before the second test, so a refused address is used up as well and the next request
    // gets its own buffer.
    lc.tv.override_set = false;
    // The process may have mapped the range since `set buffer` took it.
    if (!override_unmapped(lc.tv.buffer_override)) {
        std::fputs("lanecheck error execute_set buffer address is accessible memory, override not set\n",
                   out);
        return own;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(lc.tv.buffer_override));
}

bool read_answer(Lanecheck& lc, std::string* answer) {
    std::fflush(lc.io.console);
    char text[257];
    // With a size of 256, `fgets` stores at most 255 characters. An answer of exactly 255 leaves
    // its line feed unread, and the loop below removes it so that the next answer does not begin
    // with it.
    if (std::fgets(text, 256, lc.io.input) == nullptr) {
        answer->clear();
        return false;
    }
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') {
        text[--length] = '\0';
    } else {
        // An answer is at most 255 characters: the rest of the line is dropped.
        int c;
        while ((c = std::fgetc(lc.io.input)) != EOF && c != '\n') {
        }
    }
    answer->assign(text, length);
    return true;
}

int32_t read_selection(Lanecheck& lc) {
    std::string answer;
    if (!read_answer(lc, &answer))
        return 99;
    // Text without a leading number reads as 0, and `12abc` reads as 12.
    return static_cast<int32_t>(std::strtol(answer.c_str(), nullptr, 10));
}

} // namespace lanecheck

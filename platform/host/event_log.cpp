// The machine's event log file: see event_log.h.
#include "event_log.h"

#include "utf.h"
#include "msgtable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace simhost {

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kUnixEpoch = 116444736000000000LL;
// The longest text a message of the table renders to, with its strings.
constexpr ULONG kRenderChars = 2048;

// The severity is the top two bits of the 32-bit id, so the index runs from 0 to 3: 0xC0000001
// gives 3, "Error".
const char* SeverityName(ULONG id) {
    static const char* const kNames[] = {"Success", "Informational", "Warning", "Error"};
    return kNames[id >> 30];
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, a line break a blank.
std::string OneLine(std::u16string_view text) {
    // Works on a copy of the same length: each lone surrogate or line break is replaced by one
    // unit, so a CR LF pair leaves two blanks.
    std::u16string clean(text);
    for (size_t i = 0; i < clean.size(); ++i) {
        const char16_t c = clean[i];
        // Skips the low half of a valid pair, which the next test would otherwise take for a lone
        // surrogate. A high half at the very end has no partner and is replaced.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 &&
            clean[i + 1] < 0xE000)
            ++i; // a pair
        else if (c >= 0xD800 && c < 0xE000)
            clean[i] = 0xFFFD;
        else if (c == u'\r' || c == u'\n')
            clean[i] = u' ';
    }
    std::string out;
    simmachine::Utf16ToUtf8(clean, &out); // cannot fail: every surrogate is paired now
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// UTF-8 as one line: line breaks become blanks, trailing blanks go.
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// For user events the level comes from the type, not from the top bits of the id as in
// SeverityName.
const char* TypeLevelName(uint32_t type) {
    switch (type) {
    case 1:
        return "Error";
    case 2:
        return "Warning";
    case 4:
        return "Informational";
    default:
        return "Success";
    }
}

std::string Stamp(LONGLONG systemTime) {
    LONGLONG since = systemTime - kUnixEpoch;
    // Times before 1970 are shown as its first moment, which also keeps the remainder for the
    // milliseconds from going negative.
    if (since < 0)
        since = 0;
    // With 10,000,000 intervals to a second and 10,000 to a millisecond, 12345678 gives 1 second
    // and 234 ms; the rest is cut, not rounded.
    time_t seconds = static_cast<time_t>(since / 10000000);
    int ms = static_cast<int>((since % 10000000) / 10000);
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

} // namespace

std::string EventLogLine(const simk::ErrorLogRecord& record) {
    const ULONG id = static_cast<ULONG>(record.errorCode);
    // Holds only pointers into record.strings, in the same order, so the record must stay
    // unchanged until the message is rendered.
    std::vector<PCWSTR> strings;
    for (const std::u16string& s : record.strings)
        strings.push_back(s.c_str());
    std::vector<WCHAR> buffer(kRenderChars);
    // Starts at 0, so a call that sets no length gives an empty text rather than the buffer's
    // contents.
    ULONG length = 0;
    NTSTATUS status =
        GmRenderMessage(id, record.source.c_str(), strings.data(), static_cast<ULONG>(strings.size()),
                        buffer.data(), kRenderChars, &length);
    std::string text;
    if (status == STATUS_NOT_FOUND) {
        // No text for the id: the strings the packet carried, as the event
        // viewer shows a message it cannot find.
        text = "(no message text)";
        for (const std::u16string& s : record.strings)
            text += " " + OneLine(s);
    } else {
        text = OneLine(std::u16string_view(buffer.data(), length));
    }
    // Holds only the parts of bounded length, at most 52 characters with "Informational" as the
    // level. Source and text can be longer and are appended as strings.
    char head[96];
    std::snprintf(head, sizeof(head), "%s  %s  0x%08X  ", Stamp(record.time).c_str(), SeverityName(id),
                  static_cast<unsigned>(id));
    return head + OneLine(record.source) + "  " + text;
}

std::string UserEventLogLine(LONGLONG systemTime, uint32_t type, uint32_t id, std::string_view source,
                             std::string_view text) {
    char head[96];
    std::snprintf(head, sizeof(head), "%s  %s  0x%08X  ", Stamp(systemTime).c_str(), TypeLevelName(type),
                  static_cast<unsigned>(id));
    // Both strings go through OneLine, so a line break in either cannot split the event over two
    // lines of the log.
    return head + OneLine(source) + "  " + OneLine(text);
}

EventLogFile::~EventLogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool EventLogFile::Open(const std::string& machineRoot, std::string* reason) {
    std::string path = machineRoot + "/events.log";
    // O_APPEND puts each write at the current end of the file, so earlier entries are kept. The
    // mode applies only when the file is created.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        *reason = "cannot open the event log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void EventLogFile::Append(const simk::ErrorLogRecord& record) {
    AppendLine(EventLogLine(record));
}

void EventLogFile::AppendLine(const std::string& text) {
    // The line break joins the text before the write, so that line and break go out in one call,
    // and the lock keeps threads sharing this object from mixing their lines.
    const std::string line = text + "\n";
    std::lock_guard<std::mutex> guard(lock_);
    // Without an open file the line is dropped silently. A failed or short write is reported on
    // stderr only; the caller is not told and nothing is retried.
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "simhost: cannot write the event log: %s\n", std::strerror(errno));
}

} // namespace simhost

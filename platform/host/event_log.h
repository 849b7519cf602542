// The machine's event log file, <machine root>/events.log: every error-log
// record the kernel stand-in takes (IoWriteErrorLogEntry) becomes one line,
// rendered with the writing driver's message table, as the system's event
// viewer shows it.  `simctl events` prints the file.
//
// One line per record, fields separated by two blanks, time in UTC:
//   YYYY-MM-DD HH:MM:SS.mmm  <Severity>  0x<id, 8 hex digits>  <source>  <text>
// Severity is the id's top two bits: Success, Informational, Warning, Error.
// The text's own line breaks become blanks so a record stays one line.
// A user-mode program's record (ReportEvent) comes rendered, and its level
// is the type it was reported with, not the id's severity.
#pragma once

#include <simkernel.h>

#include <mutex>
#include <string>
#include <string_view>

namespace simhost {

// The line of a record, without its line feed.
std::string EventLogLine(const simk::ErrorLogRecord& record);
// The line of a user-mode record: its text and source UTF-8, its type one
// of the event-log types (1 error, 2 warning, 4 information, 0 success).
std::string UserEventLogLine(LONGLONG systemTime, uint32_t type, uint32_t id, std::string_view source,
                             std::string_view text);

// The file, opened for appending for the life of the object.
class EventLogFile {
public:
    EventLogFile() = default;
    ~EventLogFile();
    EventLogFile(const EventLogFile&) = delete;
    EventLogFile& operator=(const EventLogFile&) = delete;

    bool Open(const std::string& machineRoot, std::string* reason);
    // Appends one record as one write, so lines of concurrent writers never
    // mix.  May be called at any IRQL of the kernel stand-in: it takes no
    // kernel lock and never waits on a kernel object.
    void Append(const simk::ErrorLogRecord& record);
    // Appends one line (without its line feed) the same way.
    void AppendLine(const std::string& line);

private:
    std::mutex lock_;
    int fd_ = -1;
};

} // namespace simhost

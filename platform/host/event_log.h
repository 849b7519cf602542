// The machine's event log file, <machine root>/events.log: every error-log
// record the kernel stand-in takes (IoWriteErrorLogEntry) becomes one line,
// rendered with the writing driver's message table, as the system's event
// viewer shows it.  `simctl events` prints the file.
//
// One line per record, fields separated by two blanks, time in UTC:
//   YYYY-MM-DD HH:MM:SS.mmm  <Severity>  0x<id, 8 hex digits>  <source>  <text>
// Severity is the id's top two bits: Success, Informational, Warning, Error.
// The text's own line breaks become blanks so a record stays one line.
#pragma once

#include <simkernel.h>

#include <mutex>
#include <string>

namespace simhost {

// The line of a record, without its line feed.
std::string EventLogLine(const simk::ErrorLogRecord& record);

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

private:
    std::mutex lock_;
    int fd_ = -1;
};

} // namespace simhost

// The agent's two log files in its working directory — the server log
// "ostrelsrv.log" (every line the trace writer builds) and the driver log
// "ostreldsm.log" (the driver's trace, copied out) — their rotation, and the
// agent's event-log conditions.
#pragma once

#include <ddioctl.h>

#include <atomic>
#include <cstdint>

inline constexpr char PI_SERVER_LOG[] = "ostrelsrv.log";
inline constexpr char PI_DRIVER_LOG[] = "ostreldsm.log";
inline constexpr int PI_LOG_SERVER = 0;
inline constexpr int PI_LOG_DRIVER = 1;
inline constexpr uint32_t PI_SERVER_LOG_LINE = 254; // characters of a line, the line feed not counted

// Start-up: takes the server log's size as its byte counter and opens it for
// appending; when it cannot be opened the server log stays off for the run.
void pi_open_server_log();
// Closes the server log and switches it off (the end of the run).
void pi_close_server_log();
// Set when a server-log write or re-creation failed; the main loop reports it
// as condition 113 and clears it.
extern std::atomic<int> server_log_failure;

// Called by pi_trace_write under its mutex for every line it builds; does
// nothing while the server log is off.
void pi_put_server_log(const char* line);
// Rotation by number, which: 0 server log, 1 driver log.  0, or the error
// that kept the base file from moving; then the base file and the numbered
// files are as they were (the oldest too, when the base file itself could
// not move).
inline constexpr int PI_MAX_LOG_COUNT = 10;
int pi_rotate_log(int count, int which);

// The driver trace copy: picks the device, asks the driver for its trace
// (report and clear) and writes it into the driver log.
void pi_get_qvx_trace();
// The device through which the trace is read: the first multipath row of the
// device table (read under device_table_lock) whose driver answers.  1 with
// its name (at least 48 bytes), 0 when none has multipath disks.
int pi_get_qvx_device(char* name_out);
// Writes the lines of a report of args->bytes_reported bytes in buffer.
void pi_put_qvx_trace_to_file(const DD_TRACE_ARGS* args, const char* buffer);

// The entry walk over a report: two length digits L (a character that is no
// hexadecimal digit counts 0), then L - 4 text bytes.  Reads nothing outside
// the reported bytes.
enum pi_entry_result {
    PI_ENTRY_END = 0,  // the offset reached the bytes reported
    PI_ENTRY_LINE = 1, // line holds the text and a line feed; the offset grew by L
    PI_ENTRY_BAD = 2,  // a length below 4, or text that runs past the bytes reported
};
inline constexpr uint32_t PI_ENTRY_LINE_MAX = 256; // bytes of line, the NUL included
pi_entry_result pi_next_trace_entry(const char* buffer, uint32_t reported, uint32_t* offset, char* line,
                                    uint32_t* line_length);

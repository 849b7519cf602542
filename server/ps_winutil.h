// The agent's platform utilities: console lines, mutexes, time, memory,
// host names, sleeps on the agent's clock, and event-log reporting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct server_settings;

using ps_mutex = pthread_mutex_t;

void ps_print_line(const char* text);
void ps_mutex_init(ps_mutex* lock);
int ps_mutex_lock(ps_mutex* lock);
int ps_mutex_unlock(ps_mutex* lock);
void ps_time_stamp(char* buffer); // "MM/DD hh:mm:ss " (at least 16 bytes)

void ps_get_hostname(char* buffer); // at most 128 bytes
uint32_t ps_get_hostid();
uint32_t ps_lookup_hostid(const char* name);
void* ps_malloc(size_t size);
void ps_free(void* block);
int pi_byte_order();
// Logs the last error (the system's, and its text).
void ps_log_last_error();
// Logs a failed socket call: the same lines with the socket error's text.
void ps_log_socket_error(int error);

// The agent's clock.  Every sleep and timed poll of the agent goes through it:
// the program runs it on the real clock; tests switch it to virtual time and
// advance it, which wakes the sleepers whose time has come.
namespace agent_clock {
uint64_t now_ms();
void sleep_ms(uint64_t ms);
void use_virtual(bool on);    // tests only, before any agent thread runs
void advance_ms(uint64_t ms); // virtual time only
// Virtual time: how many threads sleep on the clock now, and a wait (on the
// real clock, at most limit_ms) until at least n do, so that a test advances
// the clock only once the sleepers it means are asleep.
int sleepers();
bool wait_sleepers(int n, uint64_t limit_ms = 10000);
} // namespace agent_clock

// This platform's name of the agent's executable: the last component of the
// service's "Imagepath".
inline constexpr const char* PS_EXECUTABLE_NAME = "ostrelsrv";
inline constexpr const char* PS_SERVICE_NAME = "Ostrel_Service";

uint32_t ps_thread_id(); // the calling thread's id as the trace shows it

void ps_sleep(int seconds);
void pi_sleep(int seconds); // one second at a time; ends early on shutdown_flag

// Event-log reporting: type 1 error, 2 warning, 4 information.  Nonzero on
// success.
int ps_report_event(int type, uint32_t id, const char* s1, const char* s2, const char* s3);
// The agent's numbered conditions 111..117.
void ps_log_event(int code, const server_settings* settings);

// ---------------------------------------------------------------------------
// Disk names and the storage-map line
// ---------------------------------------------------------------------------

struct DD_DEVICE_STATE;
struct device_entry;

// The published row of a path of a multipath disk: the last row with the
// multipath flag, the serial (63 characters compared), the driver's device
// number and the path slot.  `out` (at least 48 bytes) stays empty when none
// matches or the path name is missing or too short.
void ps_get_drive_name(const char* path_name, const char* serial, int device, int path, char* out);
// "Disk<n> Part<m>" from the first two runs of digits of a name, in a buffer
// of the calling thread's that the next call overwrites.
const char* ps_disk_part_name(const char* name);
// One storage-map line (sixteen texts and a line feed) of path slot `path` of
// a disk, from its 72-byte record; `line` holds `size` bytes.
void ps_get_array_util_line(const DD_DEVICE_STATE* state, int path, const char* record,
                            const device_entry* row, char* line, size_t size);

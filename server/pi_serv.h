// The agent's process: its entry, start-up, main loop, service control and
// shutdown, and the state its threads share.
//
// The flags are 0 or 1.  They are atomics because several threads read and
// write them; each is a plain store or load, polled at least once a second by
// the loops that read it.
#pragma once

#include "ps_winutil.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <ctime>

struct server_settings;

extern std::atomic<int> shutdown_flag;    // the agent is stopping
extern std::atomic<int> flush_flag;       // copy the driver trace now (control 199)
extern std::atomic<int> listener_stop;    // the TCP listener is being closed
extern std::atomic<int> trace_semaphore;  // copy the driver trace
extern std::atomic<int> config_semaphore; // take a new census
extern std::atomic<int> config_running;   // a census is running
extern std::atomic<int> driver_interface; // option s1 (default) / s0
extern std::atomic<int> service_mode;     // the control handler is registered
extern std::atomic<int> min_thread_count; // long-lived threads started at start-up

extern std::atomic<std::time_t> start_time;
extern std::atomic<std::time_t> last_census_time;

// Held by the command loop for one connection, around the host-name look-up,
// by the driver trace copy while it picks a device and by the census merge.
extern ps_mutex device_table_lock;
extern ps_mutex command_queue_lock;
// The census's three mutexes: the merge takes the first two and
// device_table_lock; the census holds the third around the merge.
extern ps_mutex census_locks[3];

// The program's entry: the service control dispatcher, or RnwMain itself in a
// console.  Returns the process's exit status.
int server_entry(int argc, char** argv);

// Service main and console main: 0 after an orderly stop, else why it did
// not run (the console program's exit status).
inline constexpr int PI_EXIT_BAD_OPTION = 2;  // the usage was printed
inline constexpr int PI_EXIT_NOT_STARTED = 1; // "server exit."
int RnwMain(unsigned long argc, char** argv);

// Open and close the TCP listener (called by the configuration refresh).
void start_http_thread(const server_settings* settings);
void stop_http_thread();
// Whether the listener should run now, and the port it was last asked for.
int http_listener_running();
uint16_t http_listener_port();

// ---------------------------------------------------------------------------
// Pieces of start-up the tests drive one by one
// ---------------------------------------------------------------------------

// SERVICE_CONTROL_FORCEFLUSH: copy the driver trace now.
inline constexpr DWORD SERVICE_CONTROL_FORCEFLUSH = 199;
// The agent's default trace flag word.
inline constexpr uint32_t PI_TRACE_DEFAULT_WORD = 0x4E;

struct server_options {
    int quiet = 1;       // q (default); v and d clear it, the last wins
    int detailed = 0;    // d
    int no_register = 0; // c: do not register with the service control manager
    int driver_on = 1;   // s0 / s1
    int multiple = 0;    // f: accepted, nothing depends on it
};

// Parses the options from argv[1] on.  0, or -1 after printing "Invalid
// server command line option" and the usage on standard output.
int pi_parse_options(int argc, char** argv, server_options* options);
// The trace flag word the console options ask for, from the word in force.
uint32_t pi_console_trace_word(uint32_t current, const server_options& options);

// The three event objects the agent hands the driver, and their threads.
enum pi_driver_event { PI_EVENT_NDVM = 0, PI_EVENT_DEVICE = 1, PI_EVENT_TRACE = 2, PI_EVENT_COUNT = 3 };
// The agent's own handle of each event; INVALID_HANDLE_VALUE when none.
extern HANDLE driver_events[PI_EVENT_COUNT];
// The threads that run now for them (0 or 1 each).
extern std::atomic<int> driver_event_threads[PI_EVENT_COUNT];

// Start-up's step 4: hands the driver the three events and starts their
// threads; 0 when the agent cannot run, else 1.
int ps_server_init(const server_options& options);
// Shutdown: wakes each event thread, which sees shutdown_flag, detaches its
// event from the driver and ends.
void pi_release_event_threads();
// Waits (one-second steps on the agent's clock) until no thread runs, at
// most pi_shutdown_wait_ms on the real clock; the threads still running then
// (0 when none).
int pi_wait_for_threads();
inline constexpr int PI_SHUTDOWN_WAIT_MS = 60000;
extern int pi_shutdown_wait_ms; // tests shrink it

// One pass of the main loop (every 3 seconds) over a server-log failure: the
// first is reported as condition 113 at once, a later one once it has been
// pending 597 more seconds, so at most one event per 600 seconds.
void pi_report_log_failure(int* counter);

// Re-enumerates the root of the Plug and Play tree; 1 or 0.
int ps_rescan_devices();
void RnwServiceCtrlHandler(DWORD code);
void ps_server_running();
void ps_server_term();

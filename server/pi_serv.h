// The agent's process: its entry, start-up, main loop, service control and
// shutdown, and the state its threads share.
//
// The flags are 0 or 1.  They are atomics because several threads read and
// write them; each is a plain store or load, polled at least once a second by
// the loops that read it.
#pragma once

#include "ps_winutil.h"

#include <atomic>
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

// The program's entry: the service control dispatcher, or RnwMain itself in a
// console.  Returns the process's exit status.
int server_entry(int argc, char** argv);

// Service main and console main.
void RnwMain(unsigned long argc, char** argv);

// Open and close the TCP listener (called by the configuration refresh).
void start_http_thread(const server_settings* settings);
void stop_http_thread();

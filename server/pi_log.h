// The agent's two log files in its working directory — the server log
// "ostrelsrv.log" (every line the trace writer builds) and the driver log
// "ostreldsm.log" (the driver's trace, copied out) — their rotation, and the
// agent's event-log conditions.
#pragma once

#include <atomic>
#include <cstdint>

// Start-up: takes the server log's size as its byte counter and opens it for
// appending; when it cannot be opened the server log stays off for the run.
void pi_open_server_log();
// Set when a server-log write or re-creation failed; the main loop reports it
// as condition 113 and clears it.
extern std::atomic<int> server_log_failure;

void pi_put_server_log(const char* line);
void pi_rotate_log(int count, int which); // which: 0 server log, 1 driver log
void pi_get_qvx_trace();                  // copy the driver trace into the driver log

// The status pages: a connection whose request begins "GET " is answered
// with one of the agent's fixed pages, on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct command_record;

// Thread routine of one page request; it owns the record and frees it.
void* pi_http(void* command);

// What pi_http does before its thread ends: reads the page name, builds and
// sends the page, closes the connection and finishes the record.
void pi_http_serve(command_record* command);

// Requests answered since start, counted before anything else.
extern std::atomic<int> http_page_hits;

// The page buffer: at least this, else this many bytes per device-table row.
inline constexpr size_t PI_HTTP_PAGE_MIN = 1048576;
inline constexpr size_t PI_HTTP_PAGE_PER_ROW = 347;
// The longest page name taken from a request.
inline constexpr int PI_HTTP_NAME_MAX = 252;
// A page leaves in one send up to this size, else in slices of it.
inline constexpr int PI_HTTP_SLICE = 8192;

// The reply header of a page of `content_length` bytes: status 200, or 404
// for an unknown page; `line_end` ends each line.  The header's length, or
// -1 when `size` cannot hold it.
int pi_http_header(char* header_out, size_t size, int status, long content_length, const char* line_end);

// How the pages send: every byte of one piece before the deadline (on
// ps_monotonic_ms's clock), 0 or nonzero.  The agent's socket send, unless a
// test records the pieces.
using pi_http_send_routine = int (*)(int socket, const char* data, int length, int64_t deadline_ms);
extern pi_http_send_routine pi_http_send;
// The header in one send, then the body in one send when it is at most
// PI_HTTP_SLICE bytes, else in slices of PI_HTTP_SLICE; all of it within
// socket_timeouts.send_ms.  The body bytes sent.
int pi_http_send_reply(int socket, const char* header, int header_length, const char* body, int body_length);

// The query pages run the path-administration command from the product
// folder, with its output in this file of the working directory, and kill
// it once it has run this long (tests shrink it).
inline constexpr const char* PI_QUERY_OUTPUT = "qvxcmd.out";
inline constexpr int PI_QUERY_LIMIT_MS = 60000;
extern int pi_query_limit_ms;
// The folder of the agent's executable (the configuration file's folder when
// one was found), with a final '/'; `out` holds at least 256 bytes.
void pi_product_folder(char* out, size_t size);
// Runs `path` with the arguments {path, "query", word}, no shell, its output
// and errors in PI_QUERY_OUTPUT; its exit status, 128 + the signal when it was
// killed, or -1 when it could not run.
int pi_run_query(const char* path, const char* word);

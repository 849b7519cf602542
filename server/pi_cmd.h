// The command port's protocol: the command packet and its completion codes,
// the queue of running commands, their dispatch and execution, and the
// forwarding of requests that name another host.
#pragma once

#include "ps_thred.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The packet
// ---------------------------------------------------------------------------

// One packet carries a request and, filled in, its reply.  Integers inside it
// are big-endian; every field is bytes, so the record has no padding.
struct command_packet {
    uint8_t command;  // 1..13
    uint8_t compcode; // the reply's completion code
    uint8_t wordsize; // 4
    char from_host[256];
    char to_host[256];
    char fromap[16]; // "*qvxclient*", NUL-padded
    char toap[16];
    uint8_t pkt_mark;   // 0x81
    uint8_t byte_order; // 2 little-endian (the agent), 5 big-endian
    uint8_t hop_mark;   // 1 in a packet an agent forwards, else 0
    uint8_t reserved[2];
    uint8_t seqno[4]; // big-endian
    uint8_t pid[4];   // big-endian
    uint8_t payload[8192];
};

inline constexpr int PI_PACKET_SIZE = 8752;
inline constexpr int PI_PAYLOAD_SIZE = 8192;
static_assert(sizeof(command_packet) == PI_PACKET_SIZE);
static_assert(offsetof(command_packet, from_host) == 3);
static_assert(offsetof(command_packet, to_host) == 259);
static_assert(offsetof(command_packet, fromap) == 515);
static_assert(offsetof(command_packet, toap) == 531);
static_assert(offsetof(command_packet, pkt_mark) == 547);
static_assert(offsetof(command_packet, byte_order) == 548);
static_assert(offsetof(command_packet, hop_mark) == 549);
static_assert(offsetof(command_packet, seqno) == 552);
static_assert(offsetof(command_packet, pid) == 556);
static_assert(offsetof(command_packet, payload) == 560);

inline constexpr uint8_t PI_PKT_MARK = 0x81;
inline constexpr const char* PI_CLIENT_APPL = "*qvxclient*";

enum pi_command_code : uint8_t {
    COMMAND_PING = 1,
    COMMAND_SHUTDOWN = 2,
    COMMAND_TEST = 3,
    COMMAND_DEV_LOCATE = 4,
    COMMAND_HOSTVIEW = 5,
    DEVICE_TEST = 6,
    IDENTIFY = 7,
    COMMAND_ESTABLISH = 8,
    COMMAND_QUERY_SERIAL = 9,
    COMMAND_WITHDRAW = 10,
    COMMAND_SCAN = 11,
    COMMAND_MIRROR_STATE = 12,
    COMMAND_DEV_LOCATE_LUNID = 13,
};

enum pi_completion_code : uint8_t {
    RNW_API_COMPCODE_OK = 0,
    RNW_API_COMPCODE_THREADFAIL = 1, // no thread or memory for the command
    RNW_API_COMPCODE_BADCMD = 2,     // unrecognised command or key, or a sender not allowed
    RNW_API_COMPCODE_ROUTEFAIL = 3,  // no exchange with the peer host
    RNW_API_COMPCODE_NOTFOUND = 4,   // device or serial not found, index out of range
    RNW_API_COMPCODE_READFAIL = 5,   // sector 0 unreadable
    RNW_API_COMPCODE_IOERR = 6,      // device I/O error
    RNW_API_COMPCODE_COPYFAIL = 7,   // copy-services request rejected
    RNW_API_COMPCODE_TIMEOUT = 8,
};

// ---------------------------------------------------------------------------
// The command record and the queue
// ---------------------------------------------------------------------------

inline constexpr int PI_KIND_COMMAND = 2;
inline constexpr int PI_KIND_HTTP = 4;
inline constexpr int PI_STATE_RUNNING = 1;
inline constexpr int PI_STATE_DONE = 2;

// One accepted connection, zero-filled when the command loop allocates it.
struct command_record {
    command_record* cmdnext;
    command_record* cmdprev;
    int socket;
    pthread_t thread;
    int32_t state; // PI_STATE_RUNNING, PI_STATE_DONE
    int32_t kind;  // PI_KIND_COMMAND, PI_KIND_HTTP
    int32_t number;
    int32_t received;      // bytes of the request that arrived
    uint32_t peer_address; // the connection's peer, network order
    bool remote_sender;    // the peer is not local (pi_sender_is_local)
    union {
        command_packet packet;
        char buffer[PI_PACKET_SIZE];
    };
};

// At most this many command and page threads run at once, at most
// PI_MAX_SENDER_COMMAND_THREADS of them for one sender address, and at most
// PI_MAX_REMOTE_COMMAND_THREADS for all senders that are not local together:
// the rest are kept for the other senders, and the local host's tools and
// pages always have a share, whatever the others keep asking.
inline constexpr int PI_MAX_COMMAND_THREADS = 64;
inline constexpr int PI_MAX_SENDER_COMMAND_THREADS = 48;
inline constexpr int PI_MAX_REMOTE_COMMAND_THREADS = 48;

// The queue of commands that run on threads of their own, and its count
// ("commands active"); both under command_queue_lock.
extern command_record* command_queue_head;
extern command_record* command_queue_tail;
extern std::atomic<int> command_queue_count;
// Connections dispatched since start ("command count").
extern std::atomic<int> command_count;

// The first-level dispatch of one received connection (called by the command
// loop under device_table_lock): answers at once, or queues the record and
// hands it to a thread of its own, which then owns it.
void pi_dispatch_command(command_record* command);
// Whether the dispatch of a received request (still as it arrived) would
// hand it to a thread of its own: a page, or a command other than ping,
// shutdown and scan.
bool pi_request_needs_thread(const command_record* command);
void pi_queue_command(command_record* command);
// Removes a finished command from the queue and frees it; 0, or -1 when it
// is not finished or not queued.
int pi_dequeue_command(command_record* command);
// A worker's last step: marks its record done, unlinks and frees it under
// command_queue_lock in one step, so nothing else frees it; a connection still
// open is closed.  The thread may then simply return: the dispatch starts
// every command and page thread through a routine that ends it through the
// thread layer.
void pi_finish_command(command_record* command);
// Scrambles the record's packet and sends as many bytes as were received,
// then closes the connection.  The record stays the caller's.
void pi_send_reply(command_record* command);

// Whether a connection's peer may send commands that change something: a
// loopback address, one of this host's interface addresses, or an address of
// a host named by ADMINHOSTS.
bool pi_sender_is_local(uint32_t peer_address);
// Whether a command changes something (shutdown, device test, establish,
// withdraw, scan), and so is taken only from a local sender.
bool pi_command_changes_state(int command);

// Starts the thread of a queued command or page: ps_thread_create, unless a
// test puts a starter of its own (one that fails, or that runs a worker of
// the test's).
using pi_thread_starter = int (*)(void* arg, ps_thread_routine routine, pthread_t* handle_out);
extern pi_thread_starter pi_start_command_thread;

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------

// Thread routine of the commands that run on a thread of their own: fills
// the reply (pi_execute_request), sends it, and finishes the record.
void* pi_execute_command(void* command);
// Runs one queued command and turns its packet into the reply in place:
// the completion code and the payload.  Sends nothing.
void pi_execute_request(command_record* command);
// The device test (command 6); fills the reply's completion code.  The
// pass-through handle is closed when the test's last worker has ended.
void pi_test_dev(command_record* command);
// A device-test worker (one VERIFY(10) of its own range).
void* device_test_thread(void* work);
// Tests only: called by each device-test worker before its command.
extern void (*pi_device_test_worker_hook)(int thread);
// Starts a device-test worker: ps_thread_create, unless a test puts a
// starter of its own.
extern pi_thread_starter pi_start_device_test_thread;

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

// A fresh header for a packet the agent originates, to `host` (the agent's
// own name when empty).
void pi_init_pkt(command_packet* packet, const char* host);
// Whether a host named by a request is this host: "*", a leading blank, a
// name that pi_compare_hostnames matches with the agent's own, or an address
// that is one of this host's.
bool pi_host_is_local(const char* host);
// Forwards the record's request to `host` and takes the peer's completion
// code and payload into it; 1, or 0 with completion code 3 when there was no
// exchange.  A request that an agent already forwarded is not forwarded
// again.
int pi_route_command(const char* host, command_record* command);
// One exchange with the peer agent on `host`; 1 when its whole reply came, 0
// on failure (no connection, a failed send, or a reply missing or short).
int pi_send_receive_pkt(command_packet* packet, const char* host);
// Traces the header (detailed).
void dump_pkt(const command_packet* packet);

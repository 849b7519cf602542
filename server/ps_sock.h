// The agent's sockets: the command port's listener, one accepted connection,
// client connections to other hosts' agents, and the reading and sending of
// one request.  Failures return 254 (client connections -2).
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct command_record;

// Every time-out of the command port, in milliseconds; tests shrink them.
// Each one bounds a whole message, however it is cut into pieces: a sender
// that trickles its bytes gains nothing by it.
struct ps_socket_timeouts {
    int request_ms = 10000;         // a whole request must arrive this soon after the accept
    int send_ms = 30000;            // a whole reply or page must be gone this soon
    int peer_connect_ms = 10000;    // a peer agent must accept this soon
    int peer_answer_ms = 30000;     // and its whole reply arrive this soon after the request went
    int accept_poll_ms = 1000;      // the command loop tests its flags this often
    int cleanup_period_ms = 120000; // the cleanup thread walks the queue this often
};
extern ps_socket_timeouts socket_timeouts;

struct server_socket {
    int socket = -1;
    sockaddr_in address{};
};

struct client_socket {
    int socket = -1;
    uint32_t peer_address = 0; // network order
};

// Opens the listener: SO_REUSEADDR 1, SO_LINGER off, bound to the port on
// 127.0.0.1 when `loopback`, else on any address, listening (backlog 5); 0 or
// 254.  The socket is
// left open on failure; the caller closes it.
int ps_tcpip_socket_init(server_socket* record, int port, int loopback);
// Listens (backlog 5) and waits up to one poll step for a connection: 0 with
// the connection in `client_out`, 1 when none came in the step, 254 on
// failure.
int ps_socket_listen(server_socket* server, client_socket* client_out);
// Shuts both directions down and closes; 0.
int ps_socket_term(int socket);
// Connects to a peer agent: 127.0.0.1 for an empty host, else the dotted
// address or the name's first address; 0, or -2.  The connection must be
// accepted within socket_timeouts.peer_connect_ms.
int ps_tcpip_client_socket_init(client_socket* record, const char* host, int port);
// Reads one request or reply of at most `size` bytes: until `size` bytes, the
// peer's end or `limit_ms` after the call, whatever came by then.  0 with the
// byte count (0 when the peer closed at once), or 254 on an error or when
// nothing arrived in time.
int ps_client_socket_recv(int socket, char* buffer, int size, int* length_out, int limit_ms);
// Sends every byte (repeating partial sends, MSG_NOSIGNAL) before
// socket_timeouts.send_ms have passed; 0, or 254.
int ps_client_socket_send(int socket, const char* data, int length);
// The same before `deadline_ms` on ps_monotonic_ms's clock, so that the
// pieces of one message share one deadline.
int ps_send_until(int socket, const char* data, int length, int64_t deadline_ms);
// The same on a command record: the request (an HTTP request ends at its
// empty line; the whole of it within socket_timeouts.request_ms) into the
// record's buffer and received length, and a reply of as many bytes as were
// received.
int ps_socket_recv(command_record* command);
int ps_socket_send(command_record* command);

// ---------------------------------------------------------------------------
// Reading many requests at once
// ---------------------------------------------------------------------------

// At most this many accepted connections are read at once.  A further one
// takes the place of the oldest that is still being read, which is closed:
// a well-behaved client sends its request at once, so connections that sit
// idle never keep it waiting.
inline constexpr int PI_MAX_PENDING_READS = 64;

// What a command record's buffer holds so far: 1 when it is a whole request
// (8752 bytes, or an HTTP request up to its empty line), else 0.
int ps_request_complete(const command_record* command);
// Takes what the connection holds now into the record without waiting: 1 when
// bytes came, 0 when none were waiting, 2 at the peer's end, 254 on failure.
int ps_request_read_some(command_record* command);

// Whether an IPv4 address (network order) is one of this host's interface
// addresses.
bool ps_is_own_address(uint32_t address);
// Milliseconds of a monotonic clock, for socket deadlines.
int64_t ps_monotonic_ms();

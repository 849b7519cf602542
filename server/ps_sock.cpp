// The agent's sockets on POSIX.  Every socket is close-on-exec, so the tools
// the pages run never inherit a connection; every send uses MSG_NOSIGNAL and
// goes on until all bytes are gone, so a client that vanishes costs one
// failed send and never the agent.  Every read and every send of a message
// has one deadline for the whole message, however its bytes are cut.
#include "ps_sock.h"

#include "pi_cmd.h"
#include "pi_site.h"
#include "ps_winutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

ps_socket_timeouts socket_timeouts;

namespace {
constexpr const char* kFile = "ps_sock";

// Waits until the socket is ready for `events` or `ms` passed: 1, 0 on the
// time-out, -1 on failure.
int wait_ready(int socket, short events, int64_t ms) {
    pollfd entry{socket, events, 0};
    for (;;) {
        int rc = poll(&entry, 1, ms < 0 ? 0 : ms > 1000000000 ? 1000000000 : static_cast<int>(ms));
        if (rc >= 0)
            return rc > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int wait_readable(int socket, int64_t ms) {
    return wait_ready(socket, POLLIN, ms);
}

// Bytes waiting on the socket into buffer[*length..size): 1 when bytes came,
// 0 when none were waiting, 2 at the peer's end, -1 on failure.
int read_some(int socket, char* buffer, int size, int* length) {
    for (;;) {
        ssize_t got = recv(socket, buffer + *length, static_cast<size_t>(size - *length), MSG_DONTWAIT);
        if (got > 0) {
            *length += static_cast<int>(got);
            return 1;
        }
        if (got == 0)
            return 2;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

bool http_request_complete(const char* buffer, int length) {
    return length >= 4 && std::memcmp(buffer, "GET ", 4) == 0 &&
           memmem(buffer, static_cast<size_t>(length), "\r\n\r\n", 4) != nullptr;
}

// Reads until `size` bytes, the peer's end, `limit_ms` after the call or, for
// a request, the end of an HTTP request: 0, 1 at the time-out, or -1 on
// failure (with errno).  The deadline is the whole message's: a piece that
// arrives does not move it.
int read_until_done(int socket, char* buffer, int size, int* length, int limit_ms, bool request) {
    *length = 0;
    const int64_t deadline = ps_monotonic_ms() + limit_ms;
    while (*length < size && !(request && http_request_complete(buffer, *length))) {
        int ready = wait_readable(socket, deadline - ps_monotonic_ms());
        if (ready < 0)
            return -1;
        if (ready == 0)
            return 1; // what arrived is the request
        int rc = read_some(socket, buffer, size, length);
        if (rc < 0)
            return -1;
        if (rc == 2)
            return 0;
    }
    return 0;
}
} // namespace

int64_t ps_monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int ps_tcpip_socket_init(server_socket* record, int port, int loopback) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_tcpip_socket_init port %d", port);
    // Non-blocking: a connection that goes away between the poll and the
    // accept must not leave the command loop blocked in accept.
    record->socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (record->socket < 0) {
        ps_log_socket_error(errno);
        pi_debug("server TCP/IP socket could not be opened");
        return 254;
    }
    pi_debug("server TCP/IP socket %d opened", record->socket);
    int on = 1;
    if (setsockopt(record->socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ps_log_socket_error(errno);
        pi_debug("ERROR, setsockopt reuseaddr failed!");
        return 254;
    }
    linger off{0, 0};
    if (setsockopt(record->socket, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
        ps_log_socket_error(errno);
        pi_debug("ERROR, setsockopt linger failed!");
        return 254;
    }
    record->address = sockaddr_in{};
    record->address.sin_family = AF_INET;
    record->address.sin_port = htons(static_cast<uint16_t>(port));
    record->address.sin_addr.s_addr = htonl(loopback != 0 ? INADDR_LOOPBACK : INADDR_ANY);
    int rc =
        bind(record->socket, reinterpret_cast<const sockaddr*>(&record->address), sizeof record->address);
    int bind_error = errno;
    pi_detail("ps_tcpip_socket_init: bind rc %d", rc);
    if (rc != 0) {
        ps_log_socket_error(bind_error);
        pi_debug("TCP/IP socket bind failed rc = %d", rc);
        return 254;
    }
    // Listening from here on, so the port takes connections as soon as the
    // listener is started, before its loop first waits.
    if (listen(record->socket, 5) != 0) {
        int error = errno;
        ps_log_socket_error(error);
        pi_debug("ps_socket_listen: listen failed %d", error);
        return 254;
    }
    return 0;
}

int ps_socket_listen(server_socket* server, client_socket* client_out) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_socket_listen, socket %d", server->socket);
    if (listen(server->socket, 5) != 0) {
        int error = errno;
        ps_log_socket_error(error);
        pi_debug("ps_socket_listen: listen failed %d", error);
        return 254;
    }
    // Closing the socket would not wake a blocked accept: wait one step.
    int ready = wait_readable(server->socket, socket_timeouts.accept_poll_ms);
    if (ready == 0)
        return 1;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int socket =
        ready < 0 ? -1 : accept4(server->socket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (socket < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
            return 1; // the connection went away before it was taken
        ps_log_socket_error(errno);
        pi_debug("ps_socket_listen: socket 0x%08X, accept error!", server->socket);
        return 254;
    }
    pi_detail("ps_socket_listen: accept on socket %d", socket);
    client_out->socket = socket;
    client_out->peer_address = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    return 0;
}

int ps_socket_term(int socket) {
    PI_TRACE_POINT(kFile);
    shutdown(socket, SHUT_RDWR);
    close(socket);
    return 0;
}

int ps_tcpip_client_socket_init(client_socket* record, const char* host, int port) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_tcpip_client_socket_init port %d", port);
    in_addr address{};
    if (host == nullptr || host[0] == '\0') {
        address.s_addr = htonl(INADDR_LOOPBACK);
        pi_detail("default inetaddr 0x%08X", address.s_addr);
    } else if (inet_pton(AF_INET, host, &address) == 1) {
        pi_detail("inet_addr returns 0x%08X", address.s_addr);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
            pi_debug("hostname lookup for %s failed", host);
            return -2;
        }
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        pi_detail("gethostbyname returns 0x%08X", address.s_addr);
        pi_detail("  h_name %s addrtype %d length %d addrlist 0x%08X", host, AF_INET, 4, address.s_addr);
        pi_detail("inetaddr set to 0x%08X", address.s_addr);
        freeaddrinfo(found);
    }
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        ps_log_socket_error(errno);
        pi_debug("client TCP/IP socket could not be opened");
        return -2;
    }
    pi_debug("client TCP/IP socket %d opened", socket);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = address;
    int error = 0;
    if (connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // A peer that does not accept in time is no peer.
            pollfd entry{socket, POLLOUT, 0};
            int rc;
            do {
                rc = poll(&entry, 1, socket_timeouts.peer_connect_ms);
            } while (rc < 0 && errno == EINTR);
            socklen_t size = sizeof error;
            if (rc <= 0)
                error = rc == 0 ? ETIMEDOUT : errno;
            else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        pi_debug("  errno = %d ", error);
        close(socket);
        return -2;
    }
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) & ~O_NONBLOCK);
    record->socket = socket;
    record->peer_address = address.s_addr;
    return 0;
}

int ps_client_socket_recv(int socket, char* buffer, int size, int* length_out, int limit_ms) {
    PI_TRACE_POINT(kFile);
    int length = 0;
    int rc = read_until_done(socket, buffer, size, &length, limit_ms, false);
    *length_out = length;
    if (rc < 0) {
        pi_debug("ps_client_socket_recv: bad input from socket, received bytes=%d, error=%d", length, errno);
        return 254;
    }
    if (rc == 1 && length == 0) {
        pi_debug("ps_client_socket_recv: no answer from socket %d within %d ms", socket, limit_ms);
        return 254;
    }
    pi_detail("received %d bytes from socket %d", length, socket);
    return 0;
}

int ps_client_socket_send(int socket, const char* data, int length) {
    return ps_send_until(socket, data, length, ps_monotonic_ms() + socket_timeouts.send_ms);
}

int ps_send_until(int socket, const char* data, int length, int64_t deadline_ms) {
    PI_TRACE_POINT(kFile);
    int sent = 0;
    while (sent < length) {
        // Never blocked in the call: a reader that takes a byte now and then
        // would restart a per-call time-out each time.
        ssize_t rc =
            send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = wait_ready(socket, POLLOUT, deadline_ms - ps_monotonic_ms());
            if (ready > 0)
                continue;
            if (ready == 0) {
                pi_debug("ps_client_socket_send: socket %d took %d of %d bytes in the time allowed", socket,
                         sent, length);
                return 254;
            }
        }
        if (rc <= 0) {
            pi_debug("ps_client_socket_send: error sending to socket,rval=%d error=%d", static_cast<int>(rc),
                     errno);
            return 254;
        }
        sent += static_cast<int>(rc);
    }
    pi_detail("ps_client_socket_send: sent %d bytes to socket %d", sent, socket);
    return 0;
}

int ps_socket_recv(command_record* command) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_socket_recv: socket %d, command 0x%08X", command->socket, command);
    int length = 0;
    int rc = read_until_done(command->socket, command->buffer, PI_PACKET_SIZE, &length,
                             socket_timeouts.request_ms, true);
    command->received = length;
    if (rc < 0) {
        pi_debug("ps_client_socket_recv: bad input from socket, received bytes=%d, error=%d", length, errno);
        return 254;
    }
    return length > 0 ? 0 : 254;
}

int ps_socket_send(command_record* command) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_socket_send: socket %d, command %d 0x%08X", command->socket, command->number, command);
    return ps_client_socket_send(command->socket, command->buffer, command->received);
}

int ps_request_complete(const command_record* command) {
    return command->received >= PI_PACKET_SIZE || http_request_complete(command->buffer, command->received)
               ? 1
               : 0;
}

int ps_request_read_some(command_record* command) {
    int length = command->received;
    int rc = read_some(command->socket, command->buffer, PI_PACKET_SIZE, &length);
    command->received = length;
    if (rc < 0) {
        pi_debug("ps_client_socket_recv: bad input from socket, received bytes=%d, error=%d", length, errno);
        return 254;
    }
    return rc;
}

bool ps_is_own_address(uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return found;
}

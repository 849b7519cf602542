// What the command port's tests share: connections on loopback, packets
// scrambled as a client sends them, a listener on a free port of the test's
// own, shrunk time-outs, and command threads that run a worker of the
// test's (the executors are tested on their own).
#pragma once

#include "agent_fixture.h"
#include "pi_cmd.h"
#include "pi_log.h"
#include "pi_trace.h"
#include "pi_util.h"
#include "ps_sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace agenttest {

// A port nobody listens on now.
inline int FreePort() {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(socket);
    return ntohs(address.sin_port);
}

// A non-loopback IPv4 address of this host, or 0.
inline uint32_t OwnOtherAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    uint32_t found = 0;
    for (ifaddrs* entry = list; entry != nullptr && found == 0; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            if ((ntohl(address) >> 24) != 127)
                found = address;
        }
    }
    ::freeifaddrs(list);
    return found;
}

// A connected socket, or -1 with errno.  Its reads give up after 30 s, so a
// broken agent fails a test instead of hanging it.
inline int Connect(int port, uint32_t address = htonl(INADDR_LOOPBACK)) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{30, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = address;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        int error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    return socket;
}

inline void SendAll(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed, errno " << errno;
        sent += static_cast<size_t>(n);
    }
}

// Everything up to the peer's end; closes the socket.
inline std::string ReadToEnd(int socket) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(socket);
    return bytes;
}

// A request as a client sends it: scrambled, 8752 bytes; `marker` goes to
// payload byte 300.
inline std::string Packet(uint8_t command, uint8_t marker = 0) {
    std::string packet(PI_PACKET_SIZE, '\0');
    packet[0] = static_cast<char>(command);
    packet[2] = 4;
    packet[560 + 300] = static_cast<char>(marker);
    pi_scramble_pkt(packet.data(), PI_PACKET_SIZE);
    return packet;
}

// A reply as received, unscrambled.
struct Reply {
    explicit Reply(const std::string& received) : bytes(received) {
        std::string whole(PI_PACKET_SIZE, '\0');
        std::memcpy(whole.data(), received.data(),
                    received.size() < whole.size() ? received.size() : whole.size());
        pi_unscramble_pkt(whole.data(), PI_PACKET_SIZE);
        bytes = whole.substr(0, received.size());
        full = whole;
    }
    int code() const { return bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : -1; }
    const char* payload() const { return full.c_str() + 560; }
    std::string bytes;
    std::string full;
};

// The test's command worker: waits while the gate is shut, answers code 0
// (a page: closes), and finishes its record as every worker does.
inline std::atomic<int> worker_gate{1};
inline std::atomic<int> workers_run{0};
inline std::atomic<int> worker_starts{0};

inline void* TestWorker(void* arg) {
    auto* command = static_cast<command_record*>(arg);
    while (worker_gate.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++workers_run;
    if (command->kind == PI_KIND_COMMAND) {
        command->packet.compcode = RNW_API_COMPCODE_OK;
        pi_send_reply(command);
    }
    pi_finish_command(command);
    ps_thread_exit(0);
}

inline int StartTestWorker(void* arg, ps_thread_routine, pthread_t* handle_out) {
    ++worker_starts;
    return ps_thread_create(arg, TestWorker, handle_out);
}

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class CommandPortTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        saved_timeouts_ = socket_timeouts;
        socket_timeouts.accept_poll_ms = 20;
        ::setenv("OSTREL_HOSTNAME", "porthost", 1);
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_GET_FLAGS;
        pi_trace_control(&args);
        saved_word_ = args.flags;
        args.command = DD_TRACE_SET_FLAGS;
        args.flags = 0xCC; // the server log with detail, not the console
        pi_trace_control(&args);
        pi_open_server_log();
        pi_start_command_thread = StartTestWorker;
        worker_gate = 1;
        workers_run = 0;
        worker_starts = 0;
        command_count = 0;
        port_ = FreePort();
    }

    void TearDown() override {
        stop_http_thread();
        worker_gate = 1;
        EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
        pi_start_command_thread = ps_thread_create;
        pi_close_server_log();
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_SET_FLAGS;
        args.flags = saved_word_;
        pi_trace_control(&args);
        ::unsetenv("OSTREL_HOSTNAME");
        socket_timeouts = saved_timeouts_;
        AgentTest::TearDown();
    }

    void Start(int loopback = 1, bool expect_running = true) {
        server_settings settings;
        settings.port = static_cast<uint16_t>(port_);
        settings.listener_on = 1;
        settings.loopback_only = loopback;
        start_http_thread(&settings);
        if (expect_running) {
            ASSERT_EQ(1, http_listener_running());
        }
    }

    Reply Exchange(const std::string& request) {
        int socket = Connect(port_);
        if (socket < 0) {
            ADD_FAILURE() << "no connection, errno " << errno;
            return Reply("");
        }
        SendAll(socket, request);
        return Reply(ReadToEnd(socket));
    }

    static std::string ServerLog() { return ReadFile(PI_SERVER_LOG); }
    static int Accepted() { return Count(ServerLog(), "ps_socket_listen: accept on socket"); }

    ps_socket_timeouts saved_timeouts_;
    uint32_t saved_word_ = 0;
    int port_ = 0;
};

} // namespace agenttest

// The command port on real sockets on loopback: the listener, the reading of
// one request, and the dispatch of what arrived.
#include "agent_fixture.h"
#include "command_port_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {
namespace {

using Listener = CommandPortTest;

TEST_F(Listener, LoopbackBindRefusesAnotherAddressOfTheHost) {
    uint32_t other = OwnOtherAddress();
    if (other == 0)
        GTEST_SKIP() << "this host has no address but loopback";
    Start(/*loopback=*/1);
    int refused = Connect(port_, other);
    EXPECT_LT(refused, 0);
    EXPECT_EQ(ECONNREFUSED, errno);
    Reply reply = Exchange(Packet(COMMAND_PING));
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
}

TEST_F(Listener, AnyAddressBindTakesAnotherAddressOfTheHost) {
    uint32_t other = OwnOtherAddress();
    if (other == 0)
        GTEST_SKIP() << "this host has no address but loopback";
    Start(/*loopback=*/0);
    int socket = Connect(port_, other);
    ASSERT_GE(socket, 0);
    SendAll(socket, Packet(COMMAND_PING));
    Reply reply{ReadToEnd(socket)};
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
}

TEST_F(Listener, PacketInThreePiecesWithPausesRunsOnceWithAFullReply) {
    socket_timeouts.request_ms = 20000;
    Start();
    std::string packet = Packet(COMMAND_PING);
    int socket = Connect(port_);
    ASSERT_GE(socket, 0);
    const size_t cuts[] = {0, 1000, 5000, packet.size()};
    for (int i = 0; i < 3; ++i) {
        SendAll(socket, packet.substr(cuts[i], cuts[i + 1] - cuts[i]));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Reply reply{ReadToEnd(socket)};
    ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), reply.bytes.size());
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
    EXPECT_STREQ("porthost", reply.payload());
    EXPECT_EQ(1, command_count.load());
    EXPECT_EQ(1, Count(ServerLog(), "Ping command received"));
}

TEST_F(Listener, HundredBytesAndAHalfCloseGiveAHundredByteReply) {
    Start();
    int socket = Connect(port_);
    ASSERT_GE(socket, 0);
    SendAll(socket, Packet(COMMAND_PING).substr(0, 100));
    ::shutdown(socket, SHUT_WR);
    Reply reply{ReadToEnd(socket)};
    ASSERT_EQ(100u, reply.bytes.size());
    EXPECT_EQ(COMMAND_PING, static_cast<uint8_t>(reply.bytes[0]));
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
}

TEST_F(Listener, SilentClientDelaysNobodyAndIsDroppedAtTheTimeOut) {
    socket_timeouts.request_ms = 60000;
    Start();
    int silent = Connect(port_);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(Eventually([] { return Accepted() == 1; }));
    EXPECT_EQ(0, command_count.load());
    // Another client is served while the silent one is still being read...
    Reply reply = Exchange(Packet(COMMAND_PING));
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
    pollfd entry{silent, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&entry, 1, 0)) << "the silent client was closed";
    // ...and the device table's lock, which the census merge and the trace
    // copy take, is free.
    // (The ping's own dispatch may hold it for a moment yet.)
    EXPECT_TRUE(Eventually([] {
        if (pthread_mutex_trylock(&device_table_lock) != 0)
            return false;
        pthread_mutex_unlock(&device_table_lock);
        return true;
    }));

    // With the time-out shrunk, a silent client is closed unanswered.
    socket_timeouts.request_ms = 50;
    int dropped = Connect(port_);
    ASSERT_GE(dropped, 0);
    EXPECT_EQ("", ReadToEnd(dropped));
    EXPECT_TRUE(
        Eventually([this] { return Count(ServerLog(), "Could not read command from socket!") == 1; }));
    ::close(silent);
}

// A connection whose reads give up after five seconds, so that a reply that
// does not come fails the test at once.
int ConnectForFiveSeconds(int port) {
    int socket = Connect(port);
    timeval limit{5, 0};
    if (socket >= 0)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

// Sends `bytes` one at a time, one every `pause_ms`, to each socket in turn,
// until stopped or a send fails.
class Trickler {
public:
    Trickler(std::vector<int> sockets, std::string bytes, int pause_ms)
        : thread_([this, sockets, bytes, pause_ms] {
              for (size_t at = 0; at < bytes.size() && !stop_; ++at) {
                  for (int socket : sockets)
                      if (::send(socket, bytes.data() + at, 1, MSG_NOSIGNAL) != 1)
                          return;
                  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
              }
          }) {}
    ~Trickler() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Listener, TricklingClientIsAnsweredAtTheRequestDeadline) {
    // One byte every 50 ms: each pause short, the whole request far beyond
    // its 300 ms.
    socket_timeouts.request_ms = 300;
    Start();
    int socket = Connect(port_);
    ASSERT_GE(socket, 0);
    Trickler trickle({socket}, Packet(COMMAND_PING), 50);
    pollfd entry{socket, POLLIN, 0};
    bool answered = ::poll(&entry, 1, 5000) == 1;
    trickle.Stop();
    EXPECT_TRUE(answered) << "the request's deadline moved with each byte";
    // What arrived by the deadline is the request: a ping of that many bytes.
    Reply reply{ReadToEnd(socket)};
    EXPECT_GT(reply.bytes.size(), 1u);
    EXPECT_LT(reply.bytes.size(), static_cast<size_t>(PI_PACKET_SIZE));
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
}

struct SlotCase {
    const char* name;
    bool trickling; // else the connections send nothing
};
void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << c.name;
}

class EveryReadSlotTaken : public Listener, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(EveryReadSlotTaken, ANewClientIsAnsweredInPlaceOfTheOldestRead) {
    socket_timeouts.request_ms = 60000;
    Start();
    std::vector<int> waiting;
    for (int i = 0; i < PI_MAX_PENDING_READS; ++i) {
        int socket = Connect(port_);
        ASSERT_GE(socket, 0);
        waiting.push_back(socket);
        // In order, so the first is the oldest read.
        ASSERT_TRUE(Eventually([i] { return Accepted() == i + 1; })) << i;
    }
    std::unique_ptr<Trickler> trickle;
    if (GetParam().trickling)
        trickle = std::make_unique<Trickler>(waiting, Packet(COMMAND_PING), 100);

    int socket = ConnectForFiveSeconds(port_);
    ASSERT_GE(socket, 0);
    SendAll(socket, Packet(COMMAND_PING));
    Reply reply{ReadToEnd(socket)};
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code()) << "a new client waited for the reads that fill the table";
    if (trickle != nullptr)
        trickle->Stop();

    // The oldest read was closed unanswered; every other one still waits.
    char byte = 0;
    pollfd entry{waiting[0], POLLIN, 0};
    EXPECT_EQ(1, ::poll(&entry, 1, 5000));
    EXPECT_EQ(0, ::recv(waiting[0], &byte, 1, MSG_DONTWAIT));
    for (size_t i = 1; i < waiting.size(); ++i) {
        pollfd other{waiting[i], POLLIN, 0};
        EXPECT_EQ(0, ::poll(&other, 1, 0)) << i;
    }
    for (int s : waiting)
        ::close(s);
}

const SlotCase kSlotCases[] = {{"SilentConnections", false}, {"TricklingConnections", true}};
INSTANTIATE_TEST_SUITE_P(Cases, EveryReadSlotTaken, ::testing::ValuesIn(kSlotCases),
                         [](const ::testing::TestParamInfo<SlotCase>& row) { return row.param.name; });

// A census merge waits for a command thread that runs on: the port goes on
// answering meanwhile, and a command that would start another thread waits
// until the table is swapped, so that new ones cannot keep the merge waiting.
TEST_F(Listener, ConcurrentMergeWaitingForACommandLeavesThePortAnswering) {
    Start();
    worker_gate = 0;
    int first = Connect(port_);
    ASSERT_GE(first, 0);
    SendAll(first, Packet(COMMAND_TEST, 1));
    ASSERT_TRUE(Eventually([] { return worker_starts.load() == 1; }));
    new_devices = nullptr;
    std::atomic<bool> merged{false};
    std::thread merge([&] {
        pi_merge_devices(0);
        merged = true;
    });
    ASSERT_TRUE(agent_clock::wait_sleepers(1)); // the merge waits for the command

    int ping = ConnectForFiveSeconds(port_);
    ASSERT_GE(ping, 0);
    SendAll(ping, Packet(COMMAND_PING));
    EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(ReadToEnd(ping)).code()) << "the port stopped answering";

    int second = Connect(port_);
    ASSERT_GE(second, 0);
    SendAll(second, Packet(COMMAND_TEST, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, worker_starts.load());
    EXPECT_FALSE(merged.load());

    worker_gate = 1;
    AdvanceUntil([&] { return merged.load(); });
    merge.join();
    Reply one{ReadToEnd(first)};
    Reply two{ReadToEnd(second)};
    EXPECT_EQ(RNW_API_COMPCODE_OK, one.code());
    EXPECT_EQ(RNW_API_COMPCODE_OK, two.code());
    EXPECT_EQ(2, static_cast<uint8_t>(two.full[560 + 300]));
    EXPECT_EQ(2, worker_starts.load());
}

// Sends a whole request and resets the connection at once: the reply finds no
// peer.
void SendAndReset(int port, const std::string& bytes) {
    int socket = Connect(port);
    ASSERT_GE(socket, 0);
    SendAll(socket, bytes);
    linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

TEST_F(Listener, ClientThatGoesAwayEarlyDoesNotEndTheAgent) {
    socket_timeouts.request_ms = 20000;
    Start();
    SendAndReset(port_, Packet(COMMAND_PING));
    SendAndReset(port_, Packet(COMMAND_PING).substr(0, 50)); // gone in the middle of its request
    for (int i = 0; i < 3; ++i) {
        Reply reply = Exchange(Packet(COMMAND_PING));
        EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
    }
}

TEST_F(Listener, ChangedPortReopensTheListener) {
    int second = FreePort();
    std::string path = root_ / "ostrelsrv.conf";
    std::snprintf(config_path, sizeof config_path, "%s", path.c_str());
    auto save = [&](const std::string& text, long nanoseconds) {
        WriteFile(path, text);
        struct timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
    save("ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPORTNUMBER=" + std::to_string(port_) + "\n", 1);
    refresh_config();
    ASSERT_EQ(1, http_listener_running());
    EXPECT_EQ(RNW_API_COMPCODE_OK, Exchange(Packet(COMMAND_PING)).code());

    save("ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPORTNUMBER=" + std::to_string(second) + "\n", 2);
    std::atomic<bool> done{false};
    std::thread refresh([&] {
        refresh_config();
        done = true;
    });
    EXPECT_EQ(10, AdvanceUntil([&] { return done.load(); })); // the wait before the new port opens
    refresh.join();
    EXPECT_EQ(second, http_listener_port());
    EXPECT_LT(Connect(port_), 0); // the old port is closed
    int old_port = port_;
    port_ = second;
    EXPECT_EQ(RNW_API_COMPCODE_OK, Exchange(Packet(COMMAND_PING)).code());
    EXPECT_NE(old_port, second);
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 2; })); // one command loop, one cleanup thread
}

TEST_F(Listener, StopEndsBothThreadsAndARestartRunsOneLoop) {
    Start();
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 2; }));
    EXPECT_EQ(2, min_thread_count.load());
    Start(); // a start while running stops the running listener first
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 2; }));
    stop_http_thread();
    // stop returns once both threads ended their work; each then leaves
    // through the thread layer.
    std::string log = ServerLog();
    EXPECT_EQ(0, min_thread_count.load());
    EXPECT_EQ(0, http_listener_running());
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
    EXPECT_EQ(2, Count(log, "Exiting command read loop"));
    EXPECT_EQ(2, Count(log, "Exiting command_cleanup_thread"));
    EXPECT_LT(Connect(port_), 0);
}

TEST_F(Listener, BindFailureReportsEvent111AndStartsNothing) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(holder, 1));
    socklen_t size = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    static int events_111 = 0;
    events_111 = 0;
    config_hooks.log_event = [](int code, const server_settings*) { events_111 += code == 111 ? 1 : 0; };
    Start(1, /*expect_running=*/false);
    EXPECT_EQ(1, events_111);
    EXPECT_EQ(0, http_listener_running());
    EXPECT_EQ(0, ps_thread_count());
    EXPECT_EQ(1, Count(ServerLog(), "server TCP/IP port " + std::to_string(port_) + " bind failed"));
    // The socket's own error is named, not the success of an unrelated call.
    EXPECT_EQ(1, Count(ServerLog(), std::string(" Error message: ") + std::strerror(EADDRINUSE)))
        << ServerLog();
    EXPECT_EQ(0, Count(ServerLog(), "completed successfully")) << ServerLog();
    ::close(holder);
}

// ---------------------------------------------------------------------------
// Client connections to a peer agent
// ---------------------------------------------------------------------------

// A listening socket of the test's own on loopback; its port in *port.
int OwnListener(int* port) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket, 5);
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(address.sin_port);
    return socket;
}

struct ClientCase {
    const char* name;
    const char* host;
};
void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientTo : public Listener, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientTo, ExchangesAWholePacketWithTheAgent) {
    Start();
    client_socket client;
    ASSERT_EQ(0, ps_tcpip_client_socket_init(&client, GetParam().host, port_));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), client.peer_address);
    std::string request = Packet(COMMAND_PING);
    ASSERT_EQ(0, ps_client_socket_send(client.socket, request.data(), PI_PACKET_SIZE));
    std::string answer(PI_PACKET_SIZE, '\0');
    int length = -1;
    ASSERT_EQ(0, ps_client_socket_recv(client.socket, answer.data(), PI_PACKET_SIZE, &length,
                                       socket_timeouts.peer_answer_ms));
    ps_socket_term(client.socket);
    ASSERT_EQ(PI_PACKET_SIZE, length);
    EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(answer).code());
}

const ClientCase kClientCases[] = {{"EmptyHostIsLoopback", ""}, {"DottedAddress", "127.0.0.1"}};
INSTANTIATE_TEST_SUITE_P(Cases, ClientTo, ::testing::ValuesIn(kClientCases),
                         [](const ::testing::TestParamInfo<ClientCase>& row) { return row.param.name; });

TEST_F(Listener, ClientToAPortNobodyListensOnFails) {
    client_socket client;
    EXPECT_EQ(-2, ps_tcpip_client_socket_init(&client, "127.0.0.1", port_));
    EXPECT_EQ(-1, client.socket);
}

TEST_F(Listener, ClientReceiveFromASilentPeerTimesOutAndFromAClosedPeerGetsNothing) {
    int port = 0;
    int server = OwnListener(&port);
    client_socket silent;
    ASSERT_EQ(0, ps_tcpip_client_socket_init(&silent, "", port));
    char buffer[64];
    int length = -1;
    EXPECT_EQ(254, ps_client_socket_recv(silent.socket, buffer, sizeof buffer, &length, 50));
    EXPECT_EQ(0, length);
    ps_socket_term(silent.socket);

    client_socket closed;
    ASSERT_EQ(0, ps_tcpip_client_socket_init(&closed, "", port));
    ::close(::accept(server, nullptr, nullptr)); // the silent one
    ::close(::accept(server, nullptr, nullptr));
    EXPECT_EQ(0, ps_client_socket_recv(closed.socket, buffer, sizeof buffer, &length, 20000));
    EXPECT_EQ(0, length);
    ps_socket_term(closed.socket);
    ::close(server);
}

TEST_F(Listener, SendToAResetPeerFailsWithoutEndingTheProcess) {
    int port = 0;
    int server = OwnListener(&port);
    client_socket client;
    ASSERT_EQ(0, ps_tcpip_client_socket_init(&client, "", port));
    int accepted = ::accept(server, nullptr, nullptr);
    linger reset{1, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
    std::string bytes(PI_PACKET_SIZE, 'x');
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; ++i)
        rc = ps_client_socket_send(client.socket, bytes.data(), PI_PACKET_SIZE);
    EXPECT_EQ(254, rc);
    ps_socket_term(client.socket);
    ::close(server);
}

// Many short commands at once while the cleanup thread walks the queue all
// the time: each reply comes once and whole, and every record is gone at
// the end.
TEST_F(Listener, ConcurrentShortCommandsWhileTheCleanupThreadWalks) {
    socket_timeouts.cleanup_period_ms = 1;
    Start();
    constexpr int kClients = 8;
    constexpr int kEach = 40;
    std::atomic<int> good{0};
    int tests = 0;
    for (int i = 0; i < kEach; ++i)
        tests += i % 3 == 0 ? 0 : kClients;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                int command = (i % 3 == 0) ? COMMAND_PING : COMMAND_TEST;
                std::string packet =
                    Packet(static_cast<uint8_t>(command), static_cast<uint8_t>(c * kEach + i));
                Reply reply = Exchange(packet);
                if (reply.bytes.size() == static_cast<size_t>(PI_PACKET_SIZE) &&
                    reply.code() == RNW_API_COMPCODE_OK &&
                    (command == COMMAND_PING ||
                     static_cast<uint8_t>(reply.bytes[560 + 300]) == static_cast<uint8_t>(c * kEach + i)))
                    ++good;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(kClients * kEach, good.load());
    EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
    EXPECT_EQ(nullptr, command_queue_head);
    EXPECT_EQ(kClients * kEach, command_count.load());
    EXPECT_EQ(tests, workers_run.load());
}

} // namespace
} // namespace agenttest

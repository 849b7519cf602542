// The first-level dispatch of one received connection, in process over a
// socket pair, and who may send what.
#include "command_port_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

namespace agenttest {
namespace {

// Gives the address in network order, as peer_address holds it. Text that does not parse leaves 0,
// so pass only valid dotted addresses.
uint32_t Address(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

class Dispatch : public CommandPortTest {
protected:
    // Hands `request` to the dispatch as a connection from `peer` and returns
    // the client's end of the connection.
    static int Dispatched(const std::string& request, uint32_t peer = htonl(INADDR_LOOPBACK)) {
        // A local socket pair has no IPv4 peer, so the sender is whatever the test writes into the
        // record. That lets one host play many senders.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return -1;
        auto* command = static_cast<command_record*>(ps_malloc(sizeof(command_record)));
        command->socket = ends[0];
        command->peer_address = peer;
        // The request is copied without a length check, so it must fit the record's buffer. A
        // whole packet or a short page request does.
        std::memcpy(command->buffer, request.data(), request.size());
        command->received = static_cast<int>(request.size());
        // Page requests start out with this kind too: the dispatch has to recognise them from the
        // bytes received.
        command->kind = PI_KIND_COMMAND;
        // SetUp puts the counter at 0, so the first command of each test is number 1.
        command->number = command_count.fetch_add(1) + 1;
        // The record and its end of the socket pair belong to the dispatch from here on. A worker
        // may already have finished with them when this returns, so neither is touched again.
        pi_dispatch_command(command);
        // The caller must read this end to its close with ReadToEnd, which also closes it.
        return ends[1];
    }

    // Reads until the agent's end is closed, and this socket has no receive time-out. While
    // worker_gate is shut, use it only for requests that are answered or refused without a worker,
    // or the test hangs.
    static Reply Run(const std::string& request, uint32_t peer = htonl(INADDR_LOOPBACK)) {
        return Reply(ReadToEnd(Dispatched(request, peer)));
    }
};

// Stands in for a thread start that fails. It counts the attempt, runs nothing and returns a
// non-zero error.
int FailToStart(void*, ps_thread_routine, pthread_t*) {
    ++worker_starts;
    return 11;
}

// One command with its expected code and side effects. The last two fields are the values
// shutdown_flag and config_semaphore must have afterwards.
struct DispatchCase {
    const char* name;
    uint8_t command;
    bool start_fails;
    int code;
    int threads; // command threads started
    int shutdown;
    int census;
};
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

// Ping, shutdown and scan are answered without a command thread. The failing start still expects
// one thread, because FailToStart counts attempts.
const DispatchCase kDispatchCases[] = {
    {"CommandZero", 0, false, RNW_API_COMPCODE_BADCMD, 0, 0, 0},
    {"CommandFourteen", 14, false, RNW_API_COMPCODE_BADCMD, 0, 0, 0},
    {"Command255", 255, false, RNW_API_COMPCODE_BADCMD, 0, 0, 0},
    {"Ping", COMMAND_PING, false, RNW_API_COMPCODE_OK, 0, 0, 0},
    {"Shutdown", COMMAND_SHUTDOWN, false, RNW_API_COMPCODE_OK, 0, 1, 0},
    {"Scan", COMMAND_SCAN, false, RNW_API_COMPCODE_OK, 0, 0, 1},
    {"TestOnItsThread", COMMAND_TEST, false, RNW_API_COMPCODE_OK, 1, 0, 0},
    {"ThreadDoesNotStart", COMMAND_TEST, true, RNW_API_COMPCODE_THREADFAIL, 1, 0, 0},
};

class DispatchCodes : public Dispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchCodes, AnswerAndEffect) {
    const DispatchCase& c = GetParam();
    // SetUp has installed StartTestWorker by now, so this replaces it for the one case. TearDown
    // puts the real function back.
    if (c.start_fails)
        pi_start_command_thread = FailToStart;
    Reply reply = Run(Packet(c.command, 7));
    // Stops the test on a short reply, since the first byte is read below. Refusals are full
    // packets as well.
    ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), reply.bytes.size());
    EXPECT_EQ(c.code, reply.code());
    EXPECT_EQ(c.command, static_cast<uint8_t>(reply.bytes[0]));
    EXPECT_EQ(c.threads, worker_starts.load());
    EXPECT_EQ(c.shutdown, shutdown_flag.load());
    EXPECT_EQ(c.census, config_semaphore.load());
    if (c.command == COMMAND_PING) {
        EXPECT_STREQ("porthost", reply.payload());
    }
    // The worker sends its reply before it finishes its record, so the queue may empty a little
    // after the client has read the answer.
    EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
    if (c.start_fails) {
        // The 3 is the command code, not the record's number, which is 1 for the first command of
        // a test.
        EXPECT_EQ(1, Count(ServerLog(), "ERROR: could not create thread for command 3"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchCodes, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& row) { return row.param.name; });

// A page has no completion code to carry the failure, so the client sees only a closed connection.
TEST_F(Dispatch, PageWhoseThreadDoesNotStartIsClosed) {
    pi_start_command_thread = FailToStart;
    EXPECT_EQ("", ReadToEnd(Dispatched("GET /index.htm HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(1, Count(ServerLog(), "ERROR: could not create thread for HTTP"));
    // Read without waiting: no thread ran, so the record must be off the queue when the dispatch
    // returns.
    EXPECT_EQ(0, command_queue_count.load());
}

TEST_F(Dispatch, SixtyFifthConcurrentCommandGetsCodeOneAndPageAClosedConnection) {
    // Shutting the gate keeps every started worker on the queue, so the counts below hold still.
    worker_gate = 0;
    std::vector<int> clients;
    // From four senders, none of which takes more than its share.
    const uint32_t senders[] = {Address("127.0.0.1"), Address("127.0.0.2"), Address("127.0.0.3"),
                                Address("127.0.0.4")};
    // Each sender gets a quarter of the limit, 16 of 64. The index travels as the marker byte, so
    // every reply can be matched to its request later.
    for (int i = 0; i < PI_MAX_COMMAND_THREADS; ++i)
        clients.push_back(Dispatched(
            Packet(i % 2 == 0 ? COMMAND_TEST : COMMAND_HOSTVIEW, static_cast<uint8_t>(i)), senders[i % 4]));
    EXPECT_EQ(PI_MAX_COMMAND_THREADS, command_queue_count.load());
    // Refused at once, with the gate still shut, so reading the reply here cannot block.
    Reply refused = Run(Packet(COMMAND_TEST));
    EXPECT_EQ(RNW_API_COMPCODE_THREADFAIL, refused.code());
    EXPECT_EQ("", ReadToEnd(Dispatched("GET /index.htm HTTP/1.0\r\n\r\n")));
    // The two refused requests never reached the function that starts threads.
    EXPECT_EQ(PI_MAX_COMMAND_THREADS, worker_starts.load());
    // Must come before the clients are read, because their workers answer only once the gate is
    // open.
    worker_gate = 1;
    for (int i = 0; i < PI_MAX_COMMAND_THREADS; ++i) {
        Reply reply(ReadToEnd(clients[static_cast<size_t>(i)]));
        EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code()) << i;
        // Payload byte 300 comes back unchanged, which proves that each client got the reply to
        // its own request.
        EXPECT_EQ(i, static_cast<uint8_t>(reply.bytes[560 + 300])) << i;
    }
    // Waits for room: until the finished records leave the queue, another command could still be
    // refused.
    EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
    // Room again.
    EXPECT_EQ(RNW_API_COMPCODE_OK, Run(Packet(COMMAND_TEST)).code());
}

// One sender keeps sending commands that hold a thread (COMMAND_TEST, open
// to any sender): it gets its share of the threads and no more, and the
// local host's IDENTIFY and pages are still served.
TEST_F(Dispatch, OneSenderCannotTakeTheThreadsOthersAreServedBy) {
    worker_gate = 0;
    const uint32_t flooder = Address("127.0.0.2");
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 70; ++i) {
        int client = Dispatched(Packet(COMMAND_TEST), flooder);
        // The start function is called before the dispatch returns, so a count above the held
        // clients means this one was taken. Otherwise it was refused and its reply can be read
        // right away.
        if (worker_starts.load() > static_cast<int>(held.size())) {
            held.push_back(client);
        } else {
            EXPECT_EQ(RNW_API_COMPCODE_THREADFAIL, Reply(ReadToEnd(client)).code()) << i;
            ++refused;
        }
    }
    EXPECT_EQ(PI_MAX_SENDER_COMMAND_THREADS, static_cast<int>(held.size()));
    EXPECT_EQ(70 - PI_MAX_SENDER_COMMAND_THREADS, refused);
    // Each refusal writes one log line that names the sender.
    EXPECT_EQ(refused, Count(ServerLog(), "from 127.0.0.2 refused: it runs")) << ServerLog();
    const int flood = worker_starts.load();
    int identify = Dispatched(Packet(IDENTIFY));
    int page = Dispatched("GET /status.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(flood + 2, worker_starts.load());
    // Other senders fill the rest; the limit of all threads stays.
    std::vector<int> others;
    // These clients are not checked one by one. The two shares and the two local requests must
    // together reach the total limit, or the next check fails when the limits are changed.
    for (int i = worker_starts.load(); i < PI_MAX_COMMAND_THREADS; ++i)
        others.push_back(Dispatched(Packet(COMMAND_TEST), Address("127.0.0.3")));
    EXPECT_EQ(PI_MAX_COMMAND_THREADS, worker_starts.load());
    // This sender runs nothing yet, so only the limit on all threads can refuse it.
    EXPECT_EQ(RNW_API_COMPCODE_THREADFAIL, Run(Packet(IDENTIFY), Address("127.0.0.4")).code());
    worker_gate = 1;
    EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(ReadToEnd(identify)).code());
    // The test's worker sends nothing for a page, so this only waits for the close and frees the
    // socket.
    ReadToEnd(page);
    for (int client : held)
        EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(ReadToEnd(client)).code());
    for (int client : others)
        EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(ReadToEnd(client)).code());
    EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
}

// Two remote senders together take no more than one sender may: the rest
// stays for the local host.
TEST_F(Dispatch, RemoteSendersTogetherLeaveTheLocalHostItsShare) {
    worker_gate = 0;
    std::vector<int> held;
    // Neither address is local in this fixture, since the list of admin hosts is set up only by
    // SenderPolicy.
    for (const char* sender : {"198.51.100.8", "198.51.100.9"}) {
        for (int i = 0; i < PI_MAX_SENDER_COMMAND_THREADS; ++i) {
            int client = Dispatched(Packet(COMMAND_TEST), Address(sender));
            if (worker_starts.load() > static_cast<int>(held.size()))
                held.push_back(client);
            else
                EXPECT_EQ(RNW_API_COMPCODE_THREADFAIL, Reply(ReadToEnd(client)).code()) << sender << " " << i;
        }
    }
    EXPECT_EQ(PI_MAX_REMOTE_COMMAND_THREADS, static_cast<int>(held.size()));
    // Every request of the second sender is refused: the first has used up the whole remote
    // allowance. This holds only while the remote limit equals the limit of one sender.
    EXPECT_EQ(PI_MAX_SENDER_COMMAND_THREADS, Count(ServerLog(), "from 198.51.100.9 refused")) << ServerLog();
    const int flood = worker_starts.load();
    int identify = Dispatched(Packet(IDENTIFY));
    int page = Dispatched("GET /status.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(flood + 2, worker_starts.load());
    worker_gate = 1;
    EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(ReadToEnd(identify)).code());
    ReadToEnd(page);
    for (int client : held)
        EXPECT_EQ(RNW_API_COMPCODE_OK, Reply(ReadToEnd(client)).code());
    EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
}

// Drives the queue directly, with no connection or thread. A record still marked running is turned
// down with -1 and a log line; once marked done it comes off, and both ends of the list must be
// null again.
TEST_F(Dispatch, DequeueTakesOnlyAFinishedQueuedCommand) {
    auto* command = static_cast<command_record*>(ps_malloc(sizeof(command_record)));
    command->socket = -1;
    command->state = PI_STATE_RUNNING;
    pi_queue_command(command);
    EXPECT_EQ(1, command_queue_count.load());
    EXPECT_EQ(-1, pi_dequeue_command(command));
    EXPECT_EQ(1, Count(ServerLog(), "is not complete!"));
    command->state = PI_STATE_DONE;
    EXPECT_EQ(0, pi_dequeue_command(command));
    EXPECT_EQ(0, command_queue_count.load());
    EXPECT_EQ(nullptr, command_queue_head);
    EXPECT_EQ(nullptr, command_queue_tail);
}

// ---------------------------------------------------------------------------
// Who may send what
// ---------------------------------------------------------------------------

int FakeResolve(const char* name, uint32_t* out, int max) {
    if (std::strcmp(name, "adminbox") != 0 || max < 1)
        return 0;
    out[0] = Address("198.51.100.8");
    return 1;
}

class SenderPolicy : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        // Replaced before the configuration is read, so that no name of the test reaches the
        // system's resolver.
        pi_resolve_host = FakeResolve;
        std::string path = root_ / "ostrelsrv.conf";
        // The list holds a name that resolves, a plain address and a name that does not resolve,
        // which must not spoil the other two.
        WriteFile(path, "ADMINHOSTS=adminbox,198.51.100.7,nosuchhost\n");
        server_settings fresh;
        pi_read_conf(path.c_str(), &fresh);
        current_settings = fresh;
    }
    void TearDown() override {
        pi_resolve_host = pi_system_resolve_host;
        Dispatch::TearDown();
    }
};

// A sender and whether it counts as local, which also decides whether its scan is carried out.
struct SenderCase {
    const char* name;
    const char* address; // nullptr: one of this host's interface addresses
    bool local;
};
void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

const SenderCase kSenderCases[] = {
    {"Loopback", "127.0.0.1", true},
    {"AnotherLoopback", "127.3.2.1", true},
    {"OwnInterfaceAddress", nullptr, true},
    {"AdminHostsName", "198.51.100.8", true},
    {"AdminHostsAddress", "198.51.100.7", true},
    {"Unlisted", "203.0.113.9", false},
    {"UnresolvableNameAddsNothing", "198.51.100.9", false},
};

class SenderTable : public SenderPolicy, public ::testing::WithParamInterface<SenderCase> {};

// Read-only commands are served to anyone; state-changing commands only to
// a local sender.  The set-trace pages ask the same question of
// pi_sender_is_local.
TEST_P(SenderTable, ReadOnlyAlwaysStateChangingOnlyWhenLocal) {
    const SenderCase& c = GetParam();
    // The host's own address is known only at run time. Where there is none the lookup gives 0 and
    // the case is skipped.
    uint32_t peer = c.address != nullptr ? Address(c.address) : OwnOtherAddress();
    if (peer == 0)
        GTEST_SKIP() << "this host has no address but loopback";
    EXPECT_EQ(c.local, pi_sender_is_local(peer));
    EXPECT_EQ(RNW_API_COMPCODE_OK, Run(Packet(COMMAND_PING), peer).code());
    EXPECT_EQ(c.local ? RNW_API_COMPCODE_OK : RNW_API_COMPCODE_BADCMD,
              Run(Packet(COMMAND_SCAN), peer).code());
    // The scan must leave its mark only when it was accepted, so a refusal cannot merely change
    // the reply code.
    EXPECT_EQ(c.local ? 1 : 0, config_semaphore.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderTable, ::testing::ValuesIn(kSenderCases),
                         [](const ::testing::TestParamInfo<SenderCase>& row) { return row.param.name; });

// The refusal has the same code as an unknown command and is sent as a full packet.
TEST_F(SenderPolicy, ForeignPeerGetsCodeTwoForEveryStateChangingCommand) {
    const uint32_t foreign = Address("203.0.113.9");
    for (uint8_t command :
         {COMMAND_SHUTDOWN, COMMAND_SCAN, DEVICE_TEST, COMMAND_ESTABLISH, COMMAND_WITHDRAW}) {
        Reply reply = Run(Packet(command), foreign);
        EXPECT_EQ(RNW_API_COMPCODE_BADCMD, reply.code()) << int(command);
        ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), reply.bytes.size());
    }
    // Nothing else happened.
    EXPECT_EQ(0, shutdown_flag.load());
    EXPECT_EQ(0, config_semaphore.load());
    EXPECT_EQ(0, worker_starts.load());
    // One line for each command in the loop above, so the 5 must change along with that list.
    EXPECT_EQ(5, Count(ServerLog(), "from 203.0.113.9 refused"));
    // A read-only command that runs on a thread is served.
    EXPECT_EQ(RNW_API_COMPCODE_OK, Run(Packet(COMMAND_HOSTVIEW), foreign).code());
    // This is the test's first thread, since the refusals were decided before any was started.
    EXPECT_EQ(1, worker_starts.load());
}

} // namespace
} // namespace agenttest

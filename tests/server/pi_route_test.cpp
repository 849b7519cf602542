// Routing of requests that name another host: the header of a packet the
// agent originates, which hosts count as this one, and one exchange with a
// peer agent played by a loopback listener of the test's own.
#include "agent_fixture.h"
#include "fake_peer.h"

#include "pi_cmd.h"
#include "pi_util.h"
#include "ps_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {
namespace {

// Gives the agent a fixed name, short time-outs and a ready request for another host. peer_port
// and socket_timeouts are globals, so they are saved here and put back in TearDown; otherwise
// later tests would inherit a dead port or a 300 ms limit.
class Route : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        ::setenv("OSTREL_HOSTNAME", "agent-a", 1);
        saved_port_ = peer_port;
        saved_timeouts_ = socket_timeouts;
        socket_timeouts.peer_connect_ms = 2000;
        socket_timeouts.peer_answer_ms = 300;
        // Zeroed memory leaves hop_mark at 0, so the request counts as not yet forwarded, and
        // header fields found filled at the peer were set by pi_route_command. TearDown releases
        // it with free, which pairs with calloc.
        record_ = static_cast<command_record*>(std::calloc(1, sizeof(command_record)));
        record_->packet.command = COMMAND_HOSTVIEW;
        // Starts as OK so that a ROUTEFAIL found later must come from the routing.
        record_->packet.compcode = RNW_API_COMPCODE_OK;
        // The payload begins with a 256-byte host name; the device name follows at offset 256 in
        // 48 bytes.
        std::snprintf(reinterpret_cast<char*>(record_->packet.payload), 256, "%s", "127.0.0.1");
        std::snprintf(reinterpret_cast<char*>(record_->packet.payload + 256), 48, "%s",
                      "\\\\.\\PhysicalDrive0");
        record_->received = PI_PACKET_SIZE;
    }

    void TearDown() override {
        std::free(record_);
        peer_port = saved_port_;
        socket_timeouts = saved_timeouts_;
        ::unsetenv("OSTREL_HOSTNAME");
        AgentTest::TearDown();
    }

    uint16_t saved_port_ = 0;
    ps_socket_timeouts saved_timeouts_;
    command_record* record_ = nullptr;
};

TEST_F(Route, PeersCodeAndPayloadComeBackAndWhatWasSentIsMarked) {
    FakePeer peer(PeerMode::Answer, [](command_packet* reply) {
        reply->compcode = RNW_API_COMPCODE_NOTFOUND;
        std::memset(reply->payload, 0x5A, sizeof reply->payload);
    });
    // The listener picks its port itself, so peer_port can be set only once the peer exists and
    // must be set before routing.
    peer_port = peer.port();

    // The return value tells whether the exchange worked, not how the command ended: it is 1
    // although the peer's own code is NOTFOUND.
    EXPECT_EQ(1, pi_route_command("127.0.0.1", record_));
    EXPECT_EQ(RNW_API_COMPCODE_NOTFOUND, record_->packet.compcode);
    for (int i = 0; i < PI_PAYLOAD_SIZE; ++i)
        ASSERT_EQ(0x5A, record_->packet.payload[i]) << i;

    // What the peer received, not the record, which by now holds the reply.
    command_packet sent = peer.request();
    EXPECT_EQ(1, peer.accepted());
    EXPECT_EQ(COMMAND_HOSTVIEW, sent.command);
    // The record had 0 here. The mark set on the way out is what makes a receiving agent refuse to
    // forward the request again.
    EXPECT_EQ(1, sent.hop_mark);
    EXPECT_EQ(4, sent.wordsize);
    EXPECT_EQ(PI_PKT_MARK, sent.pkt_mark);
    EXPECT_STREQ("agent-a", sent.from_host);
    EXPECT_STREQ("127.0.0.1", sent.to_host);
    EXPECT_STREQ("*qvxclient*", sent.fromap);
    EXPECT_STREQ("*qvxclient*", sent.toap);
    EXPECT_STREQ("\\\\.\\PhysicalDrive0", reinterpret_cast<const char*>(sent.payload + 256));
}

TEST_F(Route, AForwardedRequestStillNotLocalIsAnswered3AndNotForwardedAgain) {
    FakePeer peer(PeerMode::Answer);
    peer_port = peer.port();
    // Marks the request as already forwarded once. Without this stop two agents that each take the
    // other for the target could pass a request back and forth.
    record_->packet.hop_mark = 1;
    EXPECT_EQ(0, pi_route_command("127.0.0.1", record_));
    EXPECT_EQ(RNW_API_COMPCODE_ROUTEFAIL, record_->packet.compcode);
    // The peer was listening, so no connection shows that the mark caused the refusal rather than
    // a failed exchange.
    EXPECT_EQ(0, peer.accepted());
}

TEST_F(Route, ConcurrentRoutesEachTakeTheirOwnReply) {
    // The peer echoes payload byte 0 into byte 1.
    FakePeer peer(PeerMode::Answer, [](command_packet* reply) { reply->payload[1] = reply->payload[0]; });
    peer_port = peer.port();
    socket_timeouts.peer_answer_ms = 30000; // the peer answers one connection at a time
    constexpr int kThreads = 8;
    constexpr int kRoutes = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &good] {
            command_record* record = static_cast<command_record*>(std::calloc(1, sizeof(command_record)));
            record->packet.command = COMMAND_HOSTVIEW;
            for (int r = 0; r < kRoutes; ++r) {
                // Gives each route a number of its own, from 1 for thread 0, round 0 to 7 * 10 + 9
                // + 1 = 80 for the last. All fit in a byte and none is 0, so a reply delivered to
                // the wrong thread shows up.
                record->packet.payload[0] = static_cast<uint8_t>(t * kRoutes + r + 1);
                // Clears the echo left by the previous round, as the record is used again.
                record->packet.payload[1] = 0;
                if (pi_route_command("127.0.0.1", record) == 1 &&
                    record->packet.payload[1] == static_cast<uint8_t>(t * kRoutes + r + 1))
                    ++good;
            }
            std::free(record);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(kThreads * kRoutes, good.load());
    // One connection per route: 80 routes, 80 accepted.
    EXPECT_EQ(kThreads * kRoutes, peer.accepted());
}

TEST_F(Route, TricklingPeerIsCutAtTheAnswerTime) {
    // One byte every 20 ms: each piece well within any pause a reader might
    // allow, the whole reply far beyond the peer's 300 ms.
    auto peer = std::make_unique<FakePeer>(PeerMode::Trickle);
    peer_port = peer->port();
    std::atomic<bool> done{false};
    // A plain int is enough, because the test reads it after join(), which orders the write before
    // the read.
    int rc = -1;
    std::thread route([&] {
        rc = pi_route_command("127.0.0.1", record_);
        done = true;
    });
    // Five seconds leave wide room over the 300 ms limit. At one byte every 20 ms about 15 bytes
    // arrive within that limit, so a limit restarted by each byte would not end the route in time.
    bool in_time = Eventually([&] { return done.load(); }, 5);
    // Must come before the join: if the deadline failed, the route would still be reading and
    // join() would wait with it.
    peer.reset(); // ends a route still reading
    route.join();
    EXPECT_TRUE(in_time) << "the reply's deadline moved with each byte";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(RNW_API_COMPCODE_ROUTEFAIL, record_->packet.compcode);
}

struct FailedExchange {
    const char* name;
    // Held as an int so that -1 can stand beside the PeerMode values.
    int mode;         // -1: nobody listens
    int reply_length; // of a short reply
};

// The short replies sit at the edges: 559 bytes lack the last byte of a 560-byte header, 560 end
// exactly with it, and the last case lacks one byte of the packet. Each must fail, so nothing less
// than a full packet counts as a reply.
const FailedExchange kFailed[] = {
    {"PeerDown", -1, 0},
    {"PeerClosesWithoutReply", static_cast<int>(PeerMode::CloseWithoutReply), 0},
    {"PeerSilentUntilTheTimeOut", static_cast<int>(PeerMode::Silent), 0},
    {"OneByteReply", static_cast<int>(PeerMode::ShortReply), 1},
    {"ReplyShorterThanItsHeader", static_cast<int>(PeerMode::ShortReply), 559},
    {"HeaderWithoutPayload", static_cast<int>(PeerMode::ShortReply), 560},
    {"ReplyOneByteShort", static_cast<int>(PeerMode::ShortReply), PI_PACKET_SIZE - 1},
};

class RouteFails : public Route, public ::testing::WithParamInterface<FailedExchange> {};

TEST_P(RouteFails, Code3AndTheRequestsPayloadStays) {
    // Declared outside the branches so that the listener lives until the route has returned.
    std::unique_ptr<FakePeer> peer;
    if (GetParam().mode < 0) {
        // A port nobody listens on: one the test held and let go.
        FakePeer gone(PeerMode::Answer);
        // The listener is destroyed at the end of this block, so its port is closed by the time
        // the route tries to connect.
        peer_port = gone.port();
    } else {
        peer = std::make_unique<FakePeer>(static_cast<PeerMode>(GetParam().mode), nullptr,
                                          htonl(INADDR_LOOPBACK), GetParam().reply_length);
        peer_port = peer->port();
    }
    // Copied first because routing works on the record itself. A partial reply must not reach the
    // payload, even when all but one byte of it has arrived.
    command_packet before = record_->packet;
    EXPECT_EQ(0, pi_route_command("127.0.0.1", record_));
    EXPECT_EQ(RNW_API_COMPCODE_ROUTEFAIL, record_->packet.compcode);
    EXPECT_EQ(0, std::memcmp(before.payload, record_->packet.payload, PI_PAYLOAD_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Peers, RouteFails, ::testing::ValuesIn(kFailed),
                         [](const ::testing::TestParamInfo<FailedExchange>& row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------
// Which hosts are this one
// ---------------------------------------------------------------------------

struct LocalHost {
    const char* name;
    const char* host;
    bool local;
};

// The agent calls itself "127.0.0.2" here, as the second agent of the
// forwarding tests does.
const LocalHost kLocalHosts[] = {
    {"Star", "*", true},
    {"LeadingBlank", " anything", true},
    {"Empty", "", true},
    {"OwnName", "127.0.0.2", true},
    {"OwnNameExtended", "127.0.0.2.example", true},
    {"InterfaceAddress", "127.0.0.1", true},
    {"NameOfAnInterfaceAddress", "localhost", true},
    {"OtherLoopbackAddress", "127.0.0.3", false},
    {"OtherName", "agent-b", false},
    {"StarInsideAName", "*x", false},
    {"Unresolvable", "no-such-host.invalid", false},
};

class HostIsLocal : public AgentTest, public ::testing::WithParamInterface<LocalHost> {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        ::setenv("OSTREL_HOSTNAME", "127.0.0.2", 1);
    }
    void TearDown() override {
        ::unsetenv("OSTREL_HOSTNAME");
        AgentTest::TearDown();
    }
};

TEST_P(HostIsLocal, Decides) {
    EXPECT_EQ(GetParam().local, pi_host_is_local(GetParam().host));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostIsLocal, ::testing::ValuesIn(kLocalHosts),
                         [](const ::testing::TestParamInfo<LocalHost>& row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------
// The header of a packet the agent originates
// ---------------------------------------------------------------------------

TEST_F(Route, FreshHeader) {
    command_packet first;
    // Filled with a non-zero pattern so that a field pi_init_pkt leaves untouched shows up; on
    // zeroed memory the checks for 0 would pass by themselves.
    std::memset(&first, 0xEE, sizeof first);
    pi_init_pkt(&first, "agent-b");
    EXPECT_EQ(0, first.command);
    EXPECT_EQ(0, first.compcode);
    EXPECT_EQ(4, first.wordsize);
    EXPECT_STREQ("agent-a", first.from_host);
    EXPECT_STREQ("agent-b", first.to_host);
    // Compares all 16 bytes, the 11 characters and five zeros, because a string comparison would
    // stop at the first NUL and miss leftovers behind it.
    EXPECT_EQ(0, std::memcmp(first.fromap, "*qvxclient*\0\0\0\0\0", 16));
    EXPECT_EQ(0, std::memcmp(first.toap, "*qvxclient*\0\0\0\0\0", 16));
    EXPECT_EQ(PI_PKT_MARK, first.pkt_mark);
    EXPECT_EQ(2, first.byte_order);
    EXPECT_EQ(0, first.hop_mark);
    EXPECT_EQ(0, first.reserved[0]);
    EXPECT_EQ(0, first.reserved[1]);
    // The process number is stored big-endian, so it has to be read through pi_get_be32.
    EXPECT_EQ(static_cast<uint32_t>(::getpid()), pi_get_be32(first.pid));
    for (uint8_t byte : first.payload)
        ASSERT_EQ(0, byte);

    command_packet second;
    pi_init_pkt(&second, "");
    EXPECT_STREQ("agent-a", second.to_host); // no host: the agent's own
    // The sequence number rises by one with each header. Its start depends on the packets made
    // earlier in the process, so two neighbours are compared instead of a fixed value.
    EXPECT_EQ(pi_get_be32(first.seqno) + 1, pi_get_be32(second.seqno));
}

// The source is 300 characters without a NUL, so the copy has to stop by the size of to_host.
// strnlen is bounded by that size as well; 255 means the name was cut and still ends with a NUL
// inside the field.
TEST_F(Route, AHostNameFieldWithoutItsNulIsCut) {
    char field[300];
    std::memset(field, 'h', sizeof field);
    command_packet packet;
    pi_init_pkt(&packet, field);
    EXPECT_EQ(255u, strnlen(packet.to_host, sizeof packet.to_host));
}

} // namespace
} // namespace agenttest

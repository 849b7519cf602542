// qvxclient as a process against a peer of the test's own: the request each
// command puts on the wire, the reply it prints, its exit status, and the
// machine's "ScrambleTables" setting.
#include "agent_fixture.h"
#include "fake_peer.h"

#include "pi_cmd.h"
#include "pi_util.h"

#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace agenttest {
namespace {

// Reads up to the first zero byte, so a field compared through this must be terminated on the
// wire.
std::string Text(const uint8_t* payload, int offset) {
    return std::string(reinterpret_cast<const char*>(payload + offset));
}

struct ClientRun {
    int status;
    std::string output;
};

class Qvxclient : public AgentTest {
protected:
    // The scramble test loads a key into this process, not just into the client. Without the
    // reset, later tests run in the same process would keep using it.
    void TearDown() override {
        pi_reset_scramble_tables();
        AgentTest::TearDown();
    }

    // Runs qvxclient with `words` after "--port <port>".
    static ClientRun Run(uint16_t port, const std::vector<std::string>& words) {
        hosttest::Program program;
        program.argv = {QVXCLIENT_PATH, "--port", std::to_string(port)};
        program.argv.insert(program.argv.end(), words.begin(), words.end());
        hosttest::ProgramProcess client(program);
        // The exit is awaited before the output is taken, so the text compared belongs to a
        // finished run.
        int status = client.WaitExit();
        return {status, client.Output()};
    }
};

// The check looks at the fields peculiar to one command and may be null when there are none to
// compare. It is a plain function pointer, so the lambdas in the table cannot capture anything.
struct RequestCase {
    const char* name;
    std::vector<std::string> words;
    uint8_t command;
    void (*check)(const command_packet& request);
};

// Each row pairs a command line with the packet it must produce. Payload numbers are read as
// big-endian, and the offsets are part of the wire layout, so moving a field means changing the
// rows that read it. An index of -1 is expected to travel as 0xFFFFFFFF.
const RequestCase kRequests[] = {
    {"Ping", {"ping"}, COMMAND_PING, nullptr},
    {"Scan", {"scan"}, COMMAND_SCAN, nullptr},
    {"Shutdown", {"shutdown"}, COMMAND_SHUTDOWN, nullptr},
    {"Test", {"test"}, COMMAND_TEST, nullptr},
    {"Identify", {"identify"}, IDENTIFY, nullptr},
    {"LocateByIndex",
     {"locate", "--index", "1"},
     COMMAND_DEV_LOCATE,
     [](const command_packet& r) {
         // The first word of a locate request tells which key to search by: 1 for serial, 2 for
         // name, 3 for subsystem and 4 for index. Each key has its own place in the payload.
         EXPECT_EQ(4u, pi_get_be32(r.payload));
         EXPECT_EQ(1u, pi_get_be32(r.payload + 4));
         // With no --to option the host field holds an asterisk.
         EXPECT_EQ("*", Text(r.payload, 24));
     }},
    {"LocateByNegativeIndex",
     {"locate", "--index", "-1"},
     COMMAND_DEV_LOCATE,
     [](const command_packet& r) { EXPECT_EQ(0xFFFFFFFFu, pi_get_be32(r.payload + 4)); }},
    {"LocateByName",
     {"locate", "--name", "\\\\.\\PhysicalDrive3"},
     COMMAND_DEV_LOCATE,
     [](const command_packet& r) {
         EXPECT_EQ(2u, pi_get_be32(r.payload));
         EXPECT_EQ("\\\\.\\PhysicalDrive3", Text(r.payload, 280));
     }},
    {"LocateBySerial",
     {"locate", "--serial", "SER42"},
     COMMAND_DEV_LOCATE,
     [](const command_packet& r) {
         EXPECT_EQ(1u, pi_get_be32(r.payload));
         EXPECT_EQ("SER42", Text(r.payload, 408));
     }},
    {"LocateBySubsystem",
     {"locate", "--subsystem", "0x1234"},
     COMMAND_DEV_LOCATE,
     [](const command_packet& r) {
         EXPECT_EQ(3u, pi_get_be32(r.payload));
         // The argument is taken as hexadecimal because of its 0x prefix.
         EXPECT_EQ(0x1234u, pi_get_be32(r.payload + 20));
     }},
    {"Hostview",
     {"hostview", "\\\\.\\PhysicalDrive0"},
     COMMAND_HOSTVIEW,
     [](const command_packet& r) {
         EXPECT_EQ("*", Text(r.payload, 0));
         EXPECT_EQ("\\\\.\\PhysicalDrive0", Text(r.payload, 256));
         EXPECT_EQ("*", std::string(r.to_host));
     }},
    {"HostviewForAnotherHost",
     {"--to", "agent-b", "hostview", "X"},
     COMMAND_HOSTVIEW,
     [](const command_packet& r) {
         // The --to host must appear twice, in the payload and in the packet's own to_host.
         EXPECT_EQ("agent-b", Text(r.payload, 0));
         EXPECT_EQ("agent-b", std::string(r.to_host));
     }},
    {"Devtest",
     {"devtest", "1", "4"},
     DEVICE_TEST,
     [](const command_packet& r) {
         // Both arguments travel as single bytes, not as 32-bit numbers.
         EXPECT_EQ(1, r.payload[0]);
         EXPECT_EQ(4, r.payload[1]);
     }},
    {"Serials",
     {"serials", "S1", "S2"},
     COMMAND_QUERY_SERIAL,
     [](const command_packet& r) {
         // A count comes first, then the serials in slots of 64 bytes: the first at 4, the second
         // at 4 + 64 = 68.
         EXPECT_EQ(2u, pi_get_be32(r.payload));
         EXPECT_EQ("S1", Text(r.payload, 4));
         EXPECT_EQ("S2", Text(r.payload, 68));
     }},
    {"Establish",
     {"establish", "0x10", "1", "2", "3", "4"},
     COMMAND_ESTABLISH,
     [](const command_packet& r) {
         EXPECT_EQ("*", Text(r.payload, 0));
         EXPECT_EQ(0x10u, pi_get_be32(r.payload + 256));
         // The number fills bytes 256 to 259 and the four byte arguments start at 261; byte 260 is
         // not compared here.
         EXPECT_EQ(0, std::memcmp(r.payload + 261, "\x01\x02\x03\x04", 4));
     }},
    {"Withdraw",
     {"withdraw", "7", "5", "6", "7", "8"},
     COMMAND_WITHDRAW,
     [](const command_packet& r) {
         // Withdraw keeps the number and the four bytes at the same offsets as establish.
         EXPECT_EQ(7u, pi_get_be32(r.payload + 256));
         EXPECT_EQ(0, std::memcmp(r.payload + 261, "\x05\x06\x07\x08", 4));
     }},
    {"Mirror",
     {"mirror", "SER9", "500"},
     COMMAND_MIRROR_STATE,
     [](const command_packet& r) {
         EXPECT_EQ("SER9", Text(r.payload, 256));
         EXPECT_EQ(500u, pi_get_be32(r.payload + 292));
     }},
    {"Lunid",
     {"lunid", "LUN7"},
     COMMAND_DEV_LOCATE_LUNID,
     [](const command_packet& r) {
         EXPECT_EQ("*", Text(r.payload, 24));
         // The LUN id sits at 408, the offset that a locate by serial uses for the serial.
         EXPECT_EQ("LUN7", Text(r.payload, 408));
     }},
};

class QvxclientRequest : public Qvxclient, public ::testing::WithParamInterface<RequestCase> {};

// The client runs to its end before the peer is asked for the packet it received. The checks after
// that cover what the commands share, and the row's own check comes last.
TEST_P(QvxclientRequest, PutsTheCommandsFieldsOnTheWire) {
    FakePeer peer(PeerMode::Answer);
    ClientRun run = Run(peer.port(), GetParam().words);
    EXPECT_EQ(0, run.status) << run.output;
    // Position 0 is required, so the completion code must be the first line printed.
    EXPECT_EQ(0u, run.output.find("compcode: 0 RNW_API_COMPCODE_OK\n")) << run.output;
    command_packet request = peer.request();
    EXPECT_EQ(PI_PACKET_SIZE, peer.request_length());
    EXPECT_EQ(GetParam().command, request.command);
    EXPECT_EQ(4, request.wordsize);
    EXPECT_EQ(0, request.hop_mark);
    EXPECT_EQ("*qvxclient*", std::string(request.fromap));
    if (GetParam().check != nullptr)
        GetParam().check(request);
}

INSTANTIATE_TEST_SUITE_P(Commands, QvxclientRequest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(Qvxclient, PrintsTheReplysFieldsOneALine) {
    FakePeer peer(PeerMode::Answer, [](command_packet* reply) {
        // Clears the payload first, so that the fields not filled in below are zero and not
        // leftovers.
        std::memset(reply->payload, 0, sizeof reply->payload);
        std::strcpy(reinterpret_cast<char*>(reply->payload + 280), "\\\\.\\PhysicalDrive0");
        std::strcpy(reinterpret_cast<char*>(reply->payload + 522), "SER0");
        pi_put_be32(reply->payload + 588, 18);
        pi_put_be64(reply->payload + 592, 0x0000000100000002ull);
        pi_put_be32(reply->payload + 616, 2097152);
        pi_put_be32(reply->payload + 624, 0xABCD);
    });
    ClientRun run = Run(peer.port(), {"hostview", "\\\\.\\PhysicalDrive0"});
    EXPECT_EQ(0, run.status);
    // Each line is searched for anywhere in the output, so neither their order nor extra lines
    // matter. The hex fields keep leading zeros: 0xABCD prints with eight digits and the 64-bit
    // target id with sixteen.
    for (const char* line : {"compcode: 0 RNW_API_COMPCODE_OK\n", "dev_name: \\\\.\\PhysicalDrive0\n",
                             "serial: SER0\n", "model: 18\n", "target_id: 0x0000000100000002\n",
                             "capacity: 2097152\n", "subsystem_id: 0x0000ABCD\n"})
        EXPECT_NE(std::string::npos, run.output.find(line)) << line << run.output;
}

TEST_F(Qvxclient, IdentifyPrintsTheAddressDotted) {
    FakePeer peer(PeerMode::Answer, [](command_packet* reply) {
        std::strcpy(reinterpret_cast<char*>(reply->payload), "agent-b");
        std::strcpy(reinterpret_cast<char*>(reply->payload + 256), "WIN2000");
        // The four bytes are printed in payload order as decimals, 0A 01 02 03 becoming 10.1.2.3.
        std::memcpy(reply->payload + 384, "\x0A\x01\x02\x03", 4);
    });
    ClientRun run = Run(peer.port(), {"identify"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("compcode: 0 RNW_API_COMPCODE_OK\nhost: agent-b\nos: WIN2000\naddress: 10.1.2.3\n", run.output);
}

TEST_F(Qvxclient, AnotherCodeByNameExits1) {
    FakePeer peer(PeerMode::Answer,
                  [](command_packet* reply) { reply->compcode = RNW_API_COMPCODE_NOTFOUND; });
    ClientRun run = Run(peer.port(), {"hostview", "nothing"});
    EXPECT_EQ(1, run.status);
    // The whole output is compared, so a reply with another code must print no fields after its
    // code line. Exit status 1 means a reply came with such a code, as against 2 when there was no
    // exchange.
    EXPECT_EQ("compcode: 4 RNW_API_COMPCODE_NOTFOUND\n", run.output);
}

TEST_F(Qvxclient, NoExchangeExits2) {
    uint16_t port = 0;
    {
        // The peer is destroyed at the end of this block and only its port number is kept.
        FakePeer gone(PeerMode::Answer);
        port = gone.port();
    }
    EXPECT_EQ(2, Run(port, {"ping"}).status); // nobody listens
    FakePeer closing(PeerMode::CloseWithoutReply);
    EXPECT_EQ(2, Run(closing.port(), {"ping"}).status);
    EXPECT_EQ(2, Run(closing.port(), {"frobnicate"}).status); // not a command
    // devtest takes two numbers, so a single one is refused like an unknown command.
    EXPECT_EQ(2, Run(closing.port(), {"devtest", "1"}).status);
    EXPECT_EQ(1, closing.accepted()); // the bad command lines sent nothing
}

TEST_F(Qvxclient, ScramblesWithTheMachinesScrambleTables) {
    // A key of the test's: rows shifted by their number plus one, every
    // position on row 3.
    std::string file;
    // The file holds 256 bytes for each row and then the key bytes. Row 3 maps v to v + 4 modulo
    // 256, so 0x00 becomes 0x04 and 0xFE becomes 0x02. Each row is a permutation, which lets it be
    // undone, and the plus one keeps row 0 from leaving bytes as they are.
    for (int row = 0; row < PI_SCRAMBLE_ROWS; ++row)
        for (int v = 0; v < 256; ++v)
            file.push_back(static_cast<char>((v + row + 1) & 0xFF));
    file.append(PI_KEY_LENGTH, '\x03');
    std::string path = root_.path() + "/key.bin";
    WriteFile(path, file);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
    // The size given for a REG_SZ value includes the terminator, hence the plus one.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "ScrambleTables", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>(path.size() + 1)));
    RegCloseKey(key);
    // This must follow the registry write and come before the exchange. The client is a process of
    // its own and has to pick up the setting by itself.
    ASSERT_EQ(1, pi_read_scramble_setting()); // the peer in this process holds the same key

    FakePeer peer(PeerMode::Answer, [](command_packet* reply) {
        std::strcpy(reinterpret_cast<char*>(reply->payload), "keyed");
    });
    ClientRun run = Run(peer.port(), {"ping"});
    EXPECT_EQ(0, run.status) << run.output;
    // Readable text here shows that the reply was unscrambled by the client; the command compared
    // next shows the same for the request at the peer.
    EXPECT_EQ("compcode: 0 RNW_API_COMPCODE_OK\nhost: keyed\n", run.output);
    EXPECT_EQ(COMMAND_PING, peer.request().command);
}

} // namespace
} // namespace agenttest

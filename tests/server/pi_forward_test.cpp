// Forwarding between two agents, process-level: agent B on a machine of its
// own calls itself 127.0.0.2 and listens on every address; agent A runs in
// service mode (so it reads "Port") with "Port" naming B's port, or a fake
// peer's.  Requests go to A with qvxclient, or raw where the test needs a
// header qvxclient does not write.
#include "agent_fixture.h"
#include "command_port_fixture.h"
#include "fake_peer.h"

#include "pi_cmd.h"
#include "pi_util.h"
#include "simhost_process.h"

#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace agenttest {
namespace {

const char* kDrive = "\\\\.\\PhysicalDrive0";

// One agent process on a machine of its own.
class AgentProcess {
public:
    AgentProcess() : simhost_(root_.path(), {"--memory"}) {}

    ~AgentProcess() {
        Stop();
        if (notify_ >= 0)
            ::close(notify_);
    }

    bool ready() { return simhost_.WaitReady(); }

    // Writes the product folder's configuration and the service key, then
    // starts the agent; `peer` 0 leaves "Port" alone.
    void Start(const char* hostname, int port, bool loopback, bool service, int peer) {
        dir_ = root_.path() + "/agent";
        std::filesystem::create_directories(dir_);
        WriteFile(dir_ + "/ostrelsrv.conf", std::string("ENABLEPORT = TRUE\nLOOPBACKBIND = ") +
                                                (loopback ? "TRUE" : "FALSE") +
                                                "\nPORTNUMBER = " + std::to_string(port) + "\n");
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
        std::string image = dir_ + "/ostrelsrv";
        RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                       static_cast<DWORD>(image.size() + 1));
        if (peer != 0) {
            DWORD value = static_cast<DWORD>(peer);
            RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        }
        RegCloseKey(key);

        std::vector<std::string> env = {"OSTREL_MACHINE=" + root_.path(),
                                        std::string("OSTREL_HOSTNAME=") + hostname};
        if (service) {
            std::string path = root_.path() + "/notify";
            notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ASSERT_EQ(0, ::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address));
            env.push_back("NOTIFY_SOCKET=" + path);
        }
        port_ = port;
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(dir_.c_str()) != 0)
                ::_exit(126);
            std::vector<char*> envp;
            for (std::string& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(OSTRELSRV_PATH), nullptr};
            ::execve(OSTRELSRV_PATH, argv, envp.data());
            ::_exit(127);
        }
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string ServerLog() const { return ReadFile(dir_ + "/ostrelsrv.log"); }
    int port() const { return port_; }

private:
    hosttest::TempRoot root_;
    hosttest::SimhostProcess simhost_;
    std::string dir_;
    int notify_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct ClientRun {
    int status;
    std::string output;
};

ClientRun Qvx(int port, const std::vector<std::string>& words) {
    hosttest::Program program;
    program.argv = {QVXCLIENT_PATH, "--port", std::to_string(port)};
    program.argv.insert(program.argv.end(), words.begin(), words.end());
    hosttest::ProgramProcess client(program);
    int status = client.WaitExit();
    return {status, client.Output()};
}

// Waits until the agent answers a local HOSTVIEW: its listener is open and
// its first census published.
bool Answers(int port) {
    return Eventually([&] { return Qvx(port, {"hostview", kDrive}).status == 0; }, 120);
}

class Forward : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a_.ready());
        ASSERT_TRUE(b_.ready());
    }

    // B on a second machine as 127.0.0.2, A in service mode with "Port" =
    // `peer` (B's port when 0).
    void StartBoth(int peer = 0) {
        int b_port = FreePort();
        ASSERT_NO_FATAL_FAILURE(b_.Start("127.0.0.2", b_port, false, false, 0));
        ASSERT_NO_FATAL_FAILURE(a_.Start("agent-a", FreePort(), true, true, peer != 0 ? peer : b_port));
        ASSERT_TRUE(Answers(b_.port())) << b_.ServerLog();
        ASSERT_TRUE(Answers(a_.port())) << a_.ServerLog();
    }

    static int Hostviews(const std::string& log) { return Count(log, "COMMAND_HOSTVIEW"); }

    AgentProcess a_;
    AgentProcess b_;
};

TEST_F(Forward, HostviewForTheOtherHostRunsThereAndItsReplyComesBack) {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    int on_a = Hostviews(a_.ServerLog());
    int on_b = Hostviews(b_.ServerLog());
    ClientRun run = Qvx(a_.port(), {"--to", "127.0.0.2", "hostview", kDrive});
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(std::string("dev_name: ") + kDrive + "\n")) << run.output;
    EXPECT_EQ(on_b + 1, Hostviews(b_.ServerLog())) << b_.ServerLog();
    EXPECT_NE(std::string::npos, a_.ServerLog().find("pi_route_command: host 127.0.0.2"));
    EXPECT_EQ(on_a + 1, Hostviews(a_.ServerLog())); // A received it, B ran it

    // B's own completion code comes back: an unknown name is 4 there.
    run = Qvx(a_.port(), {"--to", "127.0.0.2", "hostview", "no-such-drive"});
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_EQ("compcode: 4 RNW_API_COMPCODE_NOTFOUND\n", run.output);
    EXPECT_EQ(on_b + 2, Hostviews(b_.ServerLog()));
}

TEST_F(Forward, ARequestNamingAByAnInterfaceAddressRunsOnA) {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    int on_a = Hostviews(a_.ServerLog());
    int on_b = Hostviews(b_.ServerLog());
    ClientRun run = Qvx(a_.port(), {"--to", "127.0.0.1", "hostview", kDrive});
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(on_a + 1, Hostviews(a_.ServerLog()));
    EXPECT_EQ(on_b, Hostviews(b_.ServerLog()));
    EXPECT_EQ(std::string::npos, a_.ServerLog().find("pi_route_command: host 127.0.0.1"));
}

TEST_F(Forward, AMarkedPacketThatIsNotLocalGets3AndIsNotForwarded) {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    int on_b = Hostviews(b_.ServerLog());
    command_packet packet{};
    packet.command = COMMAND_HOSTVIEW;
    packet.wordsize = 4;
    packet.hop_mark = 1;
    std::snprintf(reinterpret_cast<char*>(packet.payload), 256, "%s", "127.0.0.2");
    std::snprintf(reinterpret_cast<char*>(packet.payload + 256), 48, "%s", kDrive);
    std::string bytes(reinterpret_cast<const char*>(&packet), PI_PACKET_SIZE);
    pi_scramble_pkt(bytes.data(), PI_PACKET_SIZE);
    int socket = Connect(a_.port());
    ASSERT_GE(socket, 0);
    SendAll(socket, bytes);
    Reply reply(ReadToEnd(socket));
    EXPECT_EQ(RNW_API_COMPCODE_ROUTEFAIL, reply.code());
    EXPECT_EQ(on_b, Hostviews(b_.ServerLog()));
    EXPECT_NE(std::string::npos, a_.ServerLog().find("was forwarded to this host already"));
}

TEST_F(Forward, PeerDownGives3) {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    b_.Stop();
    ClientRun run = Qvx(a_.port(), {"--to", "127.0.0.2", "hostview", kDrive});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("compcode: 3 RNW_API_COMPCODE_ROUTEFAIL\n", run.output);
}

TEST_F(Forward, PeerClosingWithoutAReplyGives3) {
    // A's "Port" names a peer that reads the request and closes.
    FakePeer closing(PeerMode::CloseWithoutReply, nullptr, htonl(INADDR_ANY));
    ASSERT_NO_FATAL_FAILURE(StartBoth(closing.port()));
    ClientRun run = Qvx(a_.port(), {"--to", "127.0.0.2", "hostview", kDrive});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("compcode: 3 RNW_API_COMPCODE_ROUTEFAIL\n", run.output);
    EXPECT_EQ(1, closing.accepted());
    command_packet sent = closing.request();
    EXPECT_EQ(1, sent.hop_mark);
    EXPECT_STREQ("agent-a", sent.from_host);
}

TEST_F(Forward, PeerWithAShortReplyGives3) {
    // A's "Port" names a peer whose reply stops within its header: the
    // completion code it would carry is the request's own 0.
    FakePeer short_reply(PeerMode::ShortReply, nullptr, htonl(INADDR_ANY), 100);
    ASSERT_NO_FATAL_FAILURE(StartBoth(short_reply.port()));
    ClientRun run = Qvx(a_.port(), {"--to", "127.0.0.2", "hostview", kDrive});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("compcode: 3 RNW_API_COMPCODE_ROUTEFAIL\n", run.output);
    EXPECT_EQ(1, short_reply.accepted());
    EXPECT_NE(std::string::npos, a_.ServerLog().find("short reply from 127.0.0.2, 100 of 8752 bytes"));
}

} // namespace
} // namespace agenttest

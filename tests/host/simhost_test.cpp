// simhost as a program: it starts on the default storage or a topology file,
// refuses what it cannot start on with one line that says why, keeps a
// second simhost off its machine root, writes the event log file, lets only
// the machine's administrators open its devices, and stops on SIGTERM
// leaving nothing behind.
#include "clients.h"
#include "line_budget.h"
#include "peer_access.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hosttest {
namespace {

class Simhost : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1); }

    bool SocketExists() const {
        struct stat st;
        return ::stat((root_ / "simhost.sock").c_str(), &st) == 0;
    }

    TempRoot root_;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Simhost, StopsOnSigtermWithProgramsConnectedAndLeavesNothing) {
    SimhostProcess host(root_.path());
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    struct stat st;
    ASSERT_EQ(0, ::stat((root_ / "simhost.sock").c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    HANDLE control = OpenDevice("\\\\.\\Ostrel");
    ASSERT_NE(INVALID_HANDLE_VALUE, control) << GetLastError();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DD_EVENT_HANDLE lend = {reinterpret_cast<uint64_t>(event)};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(control, PS_NDVM_SETEVENT, &lend, sizeof(lend), &lend, sizeof(lend),
                                &returned, nullptr))
        << GetLastError();
    HANDLE disk = OpenDevice(DriveName(0));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk) << GetLastError();

    // The exit status says whether the driver or the kernel kept anything.
    EXPECT_EQ(0, host.Stop()) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("simhost: stopped")) << host.Output();
    EXPECT_FALSE(SocketExists());
    EXPECT_EQ(-1, DeviceCount(control));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice("\\\\.\\Ostrel"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    CloseHandle(disk);
    CloseHandle(control);
    CloseHandle(event);
}

// Ctrl-C in the terminal it runs in stops it the same way.
TEST_F(Simhost, StopsOnSigint) {
    SimhostProcess host(root_.path());
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    EXPECT_EQ(4, DeviceCountOnce());
    EXPECT_EQ(0, host.Stop(SIGINT)) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("simhost: stopped")) << host.Output();
    EXPECT_FALSE(SocketExists());
}

TEST_F(Simhost, SecondSimhostOnTheSameMachineRootRefusesAndTheFirstServesOn) {
    SimhostProcess first(root_.path());
    ASSERT_TRUE(first.WaitReady()) << first.Output();
    SimhostProcess second(root_.path());
    EXPECT_EQ(1, second.WaitExit());
    EXPECT_NE(std::string::npos,
              second.Output().find("another simhost runs on the machine root " + root_.path()))
        << second.Output();
    EXPECT_EQ(4, DeviceCountOnce());
    EXPECT_EQ(0, first.Stop()) << first.Output();
}

// A socket file another program listens on is not taken over; one that
// nobody listens on is a leftover and replaced.
TEST_F(Simhost, SocketInUseIsRefusedAndALeftoverReplaced) {
    const std::string path = root_ / "simhost.sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    int other = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(0, ::bind(other, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(other, 1));
    {
        SimhostProcess host(root_.path());
        EXPECT_EQ(1, host.WaitExit());
        EXPECT_NE(std::string::npos, host.Output().find("simhost: the socket " + path + " is in use"))
            << host.Output();
    }
    ::close(other); // the file stays, with nobody behind it
    ASSERT_TRUE(SocketExists());
    SimhostProcess host(root_.path());
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    EXPECT_EQ(4, DeviceCountOnce());
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

TEST_F(Simhost, MalformedTopologyIsRefusedNamingTheLine) {
    const std::string file = root_ / "bad-topology.txt";
    std::ofstream(file) << "host local\n"
                           "hba fc0 host=local transport=fc port=2\n"
                           "link fc0 B9\n";
    SimhostProcess host(root_.path(), {"--topology", file});
    EXPECT_EQ(1, host.WaitExit());
    const std::string output = host.Output();
    EXPECT_NE(std::string::npos, output.find("line 3")) << output;
    EXPECT_NE(std::string::npos, output.find("B9")) << output;
    EXPECT_EQ(std::string::npos, output.find("simhost: ready")) << output;
    EXPECT_FALSE(SocketExists());
}

TEST_F(Simhost, StartsOnATopologyFile) {
    SimhostProcess host(root_.path(),
                        {"--topology", std::string(OSTREL_SOURCE_DIR) + "/docs/example-topology.txt"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    std::smatch disks;
    const std::string output = host.Output();
    ASSERT_TRUE(std::regex_search(output, disks, std::regex("(\\d+) multipath disk\\(s\\)"))) << output;
    EXPECT_EQ(std::stoi(disks[1]), DeviceCountOnce());
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

// Every record is one line of the agreed form, rendered with the driver's
// message texts.
TEST_F(Simhost, EventLogFileHasOneRenderedLinePerRecord) {
    SimhostProcess host(root_.path(), {"--once"});
    ASSERT_EQ(0, host.WaitExit()) << host.Output();
    const std::string log = ReadFile(root_ / "events.log");
    const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  "
                          "(Success|Informational|Warning|Error)  0x[0-9A-F]{8}  OstrelDSM  \\S.*");
    std::istringstream lines(log);
    size_t count = 0;
    for (std::string text; std::getline(lines, text); ++count)
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_GE(count, 4u);
    EXPECT_NE(std::string::npos,
              log.find("  Informational  0x40070001  OstrelDSM  Multipath device 0 created"))
        << log;
    EXPECT_NE(std::string::npos, log.find("  Warning  0x80070005  OstrelDSM  Path ")) << log;
}

// ---------------------------------------------------------------------------
// LUN data.

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return data;
}

// An acknowledged write is in the LUN's file under the machine root, so it
// reads back after simhost stops, and after it is killed with the write's
// program still holding its disk; --memory keeps nothing.
TEST_F(Simhost, AcknowledgedWritesReadBackAfterAStopOrAKill) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int signal;
        int exitStatus;
        bool kept;
    };
    const Row rows[] = {
        {"stopped", {}, SIGTERM, 0, true},
        {"killed", {}, SIGKILL, -1, true},
        {"stopped, LUN data in memory", {"--memory"}, SIGTERM, 0, false},
    };
    uint64_t offset = 3u << 20;
    uint8_t seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        offset += 1u << 20;
        const std::vector<uint8_t> data = Pattern(64 * 1024 + 512, ++seed);
        {
            SimhostProcess host(root_.path(), row.args);
            ASSERT_TRUE(host.WaitReady()) << host.Output();
            HANDLE disk = OpenDevice(DriveName(0));
            ASSERT_NE(INVALID_HANDLE_VALUE, disk) << GetLastError();
            // Two writes: the second over a part of the first.
            OVERLAPPED at = At(offset);
            DWORD done = 0;
            ASSERT_TRUE(WriteFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, &at))
                << GetLastError();
            ASSERT_EQ(data.size(), done);
            at = At(offset + 4096);
            ASSERT_TRUE(WriteFile(disk, data.data() + 4096, 512, &done, &at)) << GetLastError();
            EXPECT_EQ(row.exitStatus, host.Stop(row.signal)) << host.Output();
            CloseHandle(disk);
        }
        SimhostProcess host(root_.path(), row.args);
        ASSERT_TRUE(host.WaitReady()) << host.Output();
        HANDLE disk = OpenDevice(DriveName(0));
        ASSERT_NE(INVALID_HANDLE_VALUE, disk) << GetLastError();
        std::vector<uint8_t> back(data.size(), 0xEE);
        OVERLAPPED at = At(offset);
        DWORD done = 0;
        ASSERT_TRUE(ReadFile(disk, back.data(), static_cast<DWORD>(back.size()), &done, &at))
            << GetLastError();
        EXPECT_EQ(back.size(), done);
        EXPECT_EQ(row.kept ? data : std::vector<uint8_t>(data.size(), 0), back);
        CloseHandle(disk);
        EXPECT_EQ(0, host.Stop()) << host.Output();
    }
    struct stat st;
    EXPECT_EQ(0, ::stat((root_ / "luns").c_str(), &st)) << "the LUN files live under the machine root";
}

// The connection a refused open leaves for the next one dies with its
// machine: the next open after a restart connects again and works.
TEST_F(Simhost, AnOpenAfterARestartWorksThoughARefusedOneLeftItsConnection) {
    {
        SimhostProcess host(root_.path(), {"--memory"});
        ASSERT_TRUE(host.WaitReady()) << host.Output();
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice(DriveName(99)));
        EXPECT_EQ(0, host.Stop()) << host.Output();
    }
    SimhostProcess host(root_.path(), {"--memory"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    HANDLE disk = OpenDevice(DriveName(0));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk) << GetLastError();
    CloseHandle(disk);
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

// A stop signal is acted on while the machine is still starting, here while
// it waits for its topology file (a pipe that nobody writes yet).
TEST_F(Simhost, StopSignalWhileStartingEndsItAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        const char* name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        const std::string fifo = root_ / (std::string("topology-") + name);
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        SimhostProcess host(root_.path(), {"--topology", fifo});
        // Opened for writing only once simhost has it open for reading; then
        // simhost waits for lines that do not come.
        int writer = -1;
        for (int tries = 0; writer < 0 && tries < 60000; ++tries) {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0)
                ::usleep(1000);
        }
        ASSERT_GE(writer, 0) << host.Output();
        ::kill(host.pid(), signal);
        EXPECT_TRUE(host.WaitForOutput(std::string("simhost: stopped by ") + name + " while starting"))
            << host.Output();
        ::close(writer); // a simhost that did not stop reads the end of the file now, and ends
        EXPECT_EQ(1, host.WaitExit()) << host.Output();
        EXPECT_EQ(std::string::npos, host.Output().find("simhost: ready")) << host.Output();
        EXPECT_FALSE(SocketExists());
    }
}

TEST_F(Simhost, UnknownAdministratorsGroupIsRefused) {
    SimhostProcess host(root_.path(), {"--admin-group", "no-such-group-here"});
    EXPECT_EQ(1, host.WaitExit());
    EXPECT_NE(std::string::npos, host.Output().find("simhost: no such group: no-such-group-here"))
        << host.Output();
}

// ---------------------------------------------------------------------------
// How many lines of one kind simhost writes: a burst a window, and the count
// of those held back with the next one written.

TEST(LineBudget, ABurstAWindowAndTheCountOfTheRestWithTheNextLine) {
    struct Step {
        int64_t now;
        bool written;
        uint64_t heldBack; // said with the line, when written
    };
    const Step steps[] = {
        {0, true, 0},    {1, true, 0},    {2, true, 0},    {3, false, 0},    {500, false, 0}, {999, false, 0},
        {1000, true, 3}, {1001, true, 0}, {1500, true, 0}, {1999, false, 0}, {5000, true, 1},
    };
    simhost::LineBudget budget(3, 1000);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        uint64_t heldBack = 99;
        EXPECT_EQ(step.written, budget.Admit(step.now, &heldBack));
        if (step.written) {
            EXPECT_EQ(step.heldBack, heldBack);
        }
    }
    EXPECT_EQ(0u, budget.TakeHeldBack());
    uint64_t heldBack = 0;
    EXPECT_TRUE(budget.Admit(5002, &heldBack));
    EXPECT_TRUE(budget.Admit(5003, &heldBack));
    EXPECT_FALSE(budget.Admit(5004, &heldBack));
    EXPECT_FALSE(budget.Admit(5005, &heldBack));
    EXPECT_EQ(2u, budget.TakeHeldBack()) << "what is left to say at the end";
    EXPECT_EQ(0u, budget.TakeHeldBack());
}

// ---------------------------------------------------------------------------
// Who may open.

TEST(PeerAccess, RootTheHostsOwnUserAndAdministratorsOnly) {
    const gid_t admins = 4242;
    struct Case {
        const char* who;
        simhost::PeerCredentials peer;
        bool withGroup;
        bool allowed;
    };
    const Case cases[] = {
        {"root", {1, 0, 0, {}}, false, true},
        {"the user simhost runs as", {1, 1000, 1000, {}}, false, true},
        {"another user, no group configured", {1, 1001, admins, {admins}}, false, false},
        {"another user outside the group", {1, 1001, 1001, {1001, 27}}, true, false},
        {"a member by its primary group", {1, 1001, admins, {}}, true, true},
        {"a member by a supplementary group", {1, 1001, 1001, {1001, admins}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        simhost::AccessPolicy policy;
        policy.hostUid = 1000;
        if (c.withGroup)
            policy.adminGroup = admins;
        EXPECT_EQ(c.allowed, simhost::PeerMayOpen(c.peer, policy));
    }
}

TEST(PeerAccess, GroupsByNameOrNumber) {
    gid_t gid = 0;
    EXPECT_TRUE(simhost::ResolveGroup("4242", &gid));
    EXPECT_EQ(4242u, gid);
    struct group* root = ::getgrgid(0);
    ASSERT_NE(nullptr, root);
    gid = 99;
    EXPECT_TRUE(simhost::ResolveGroup(root->gr_name, &gid));
    EXPECT_EQ(0u, gid);
    EXPECT_FALSE(simhost::ResolveGroup("", &gid));
    EXPECT_FALSE(simhost::ResolveGroup("no-such-group-here", &gid));
    EXPECT_FALSE(simhost::ResolveGroup("99999999999", &gid));
}

// Run as root: children under another uid, in and out of the configured
// administrators group, against a socket whose file lets them connect, so
// that the check at open is what decides.
TEST_F(Simhost, OpenByAnotherUserIsRefusedUnlessAnAdministrator) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run children under another uid; the policy is tested above";
    constexpr gid_t kAdmins = 4242;
    constexpr uid_t kNobody = 65534;
    SimhostProcess host(root_.path(), {"--admin-group", std::to_string(kAdmins)});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    const std::string socket = root_ / "simhost.sock";
    struct stat st;
    ASSERT_EQ(0, ::stat(socket.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(kAdmins, st.st_gid);

    // 0: opened and counted 4 disks; 5: refused with ERROR_ACCESS_DENIED.
    auto childAs = [&](std::vector<gid_t> groups) {
        return RunChild([groups]() -> int {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0)
                return 20;
            HANDLE h = OpenDevice("\\\\.\\Ostrel");
            if (h == INVALID_HANDLE_VALUE)
                return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 21;
            int count = DeviceCount(h);
            CloseHandle(h);
            return count == 4 ? 0 : 22;
        });
    };
    // The socket's mode keeps a stranger out before it can ask.
    ASSERT_EQ(0, ::chmod(root_.path().c_str(), 0755));
    EXPECT_EQ(5, WaitChild(childAs({})));
    // With the file open to all, the credentials decide.
    ASSERT_EQ(0, ::chmod(socket.c_str(), 0666));
    EXPECT_EQ(5, WaitChild(childAs({})));
    EXPECT_EQ(0, WaitChild(childAs({kAdmins})));
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

} // namespace
} // namespace hosttest

// ostrel and simctl where a machine was killed: its socket file stays behind
// and refuses every connection.  No machine runs there, and both say so.
#include "ostrel_query.h"
#include "simctl_client.h"
#include "simctl_test_support.h"

#include "machine_root.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using hosttest::Capture;
using win32test::MachineTest;

// One command line of either tool and the error it must end with. The machine root is known only
// at run time, so the expected line is kept as the two pieces around it.
struct ToolCase {
    const char* name;
    int (*run)(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
    std::vector<std::string> args;
    std::string head; // the line: head, the machine root, tail
    std::string tail;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it the struct would appear as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* out) {
    *out << c.name;
}

class KilledMachine : public MachineTest, public ::testing::WithParamInterface<ToolCase> {
protected:
    // The base set-up runs first because the socket path is built from root_. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override {
        MachineTest::SetUp();
        // What a killed simhost leaves: its bound socket's file, nobody listening.
        sockaddr_un address{};
        ASSERT_TRUE(simmachine::SocketAddress(simmachine::SocketPath(root_), &address));
        int sock = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        ASSERT_GE(sock, 0);
        // Binding creates the socket file, and closing the descriptor does not unlink it. With no
        // listen call and no owner left, a connect to that path gets ECONNREFUSED.
        ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ::close(sock);
        // Without the file, the tools would meet a missing path instead of a refused connection.
        ASSERT_EQ(0, ::access(simmachine::SocketPath(root_).c_str(), F_OK));
    }
};

TEST_P(KilledMachine, SaysNoMachineRuns) {
    const ToolCase& c = GetParam();
    Capture out, err;
    EXPECT_EQ(1, c.run(c.args, out.file(), err.file()));
    // With root /tmp/m, SimctlStatus expects "simctl: cannot open \\.\SimCtl: no machine answers
    // at /tmp/m (is simhost running?)" and a newline, with nothing else on either stream.
    EXPECT_EQ(c.head + root_ + c.tail, err.Text());
    EXPECT_EQ("", out.Text());
}

// The last argument names each test after its case, as in
// Tools/KilledMachine.SaysNoMachineRuns/SimctlStatus, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Tools, KilledMachine,
    ::testing::Values(ToolCase{"OstrelQueryDevice",
                               ostrel::Run,
                               {"query", "device"},
                               "ostrel: no machine is running at ",
                               " (start simhost, or set OSTREL_MACHINE)\n"},
                      ToolCase{"OstrelQueryAdapter",
                               ostrel::Run,
                               {"query", "adapter"},
                               "ostrel: no machine is running at ",
                               " (start simhost, or set OSTREL_MACHINE)\n"},
                      ToolCase{"SimctlStatus",
                               simctl::Run,
                               {"status"},
                               "simctl: cannot open \\\\.\\SimCtl: no machine answers at ",
                               " (is simhost running?)\n"},
                      ToolCase{"SimctlFailLink",
                               simctl::Run,
                               {"fail", "link", "fc0", "A0"},
                               "simctl: cannot open \\\\.\\SimCtl: no machine answers at ",
                               " (is simhost running?)\n"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace

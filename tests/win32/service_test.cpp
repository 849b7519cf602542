// Service control: the dispatcher in a console and under a service
// controller (the test holds the notify socket), signals turned into
// controls on the dispatcher's thread, the notifications, and a controller
// that is not there. Each dispatcher runs in a child process (svcprobe), so
// its signal mask and threads never touch this one.
#include <windows.h>
#include <winsvc.h>

#include "simhost_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using hosttest::Program;
using hosttest::ProgramProcess;
using hosttest::TempRoot;

// The service controller's end: a datagram socket at a path, or in the
// abstract namespace; NOTIFY_SOCKET names it.
class NotifySocket {
public:
    NotifySocket(const std::string& where, bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (abstract) {
            name_ = "@" + where;
            std::memcpy(address.sun_path + 1, where.data(), where.size());
            length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + where.size());
        } else {
            name_ = where;
            std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
            length = sizeof(address);
        }
        bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }
    // The next notification; "" when none came within the guard (a minute:
    // the test fails rather than hangs).
    std::string Receive() {
        struct pollfd watched = {fd_, POLLIN, 0};
        if (::poll(&watched, 1, 60000) != 1)
            return {};
        char buffer[512];
        ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string name_;
};

Program Probe(const std::vector<std::string>& env, const std::string& exitCode = "0") {
    return Program{{SVCPROBE_PATH, "service", exitCode}, env};
}

TEST(ServiceDispatcher, WithoutNotifySocketItFailsAsInAConsoleAndSignalsKeepTheirDefaults) {
    ProgramProcess probe(Probe({"NOTIFY_SOCKET"}));
    EXPECT_EQ(3, probe.WaitExit()) << probe.Output();
    const std::string out = probe.Output();
    {
        EXPECT_NE(std::string::npos, out.find("dispatcher: failed 1063\n")) << out;
        // Registering outside a dispatcher: no service of this process exists.
        EXPECT_NE(std::string::npos, out.find("console register: 1060\n")) << out;
        EXPECT_NE(std::string::npos, out.find("console blocked: 0000\n")) << out;
        EXPECT_EQ(std::string::npos, out.find("main:")) << out;
    }
}

// Where the notify socket is, and which signal stops the service.
struct StopCase {
    const char* name;
    bool abstract;
    int stopSignal;
};

class ConcurrentServiceDispatcher : public ::testing::TestWithParam<StopCase> {
protected:
    TempRoot root_;
};

TEST_P(ConcurrentServiceDispatcher, SignalsBecomeControlsOnTheDispatchersThreadUntilStopped) {
    const StopCase& c = GetParam();
    NotifySocket notify(c.abstract ? "ostrel-svc-test-" + std::to_string(::getpid()) : root_ / "notify",
                        c.abstract);
    ASSERT_TRUE(notify.bound());
    ProgramProcess probe(Probe({"NOTIFY_SOCKET=" + notify.name()}, "7"));
    EXPECT_EQ("STATUS=starting", notify.Receive());
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(probe.pid()), notify.Receive());
    ASSERT_TRUE(probe.WaitForOutput("running: ok\n")) << probe.Output();
    const std::string started = probe.Output();
    // The service main gets the service's name only, on a thread that
    // inherited the blocked signals; another name is not this service's.
    EXPECT_NE(std::string::npos, started.find("main: argc 1 argv0 Probe_Service\n")) << started;
    EXPECT_NE(std::string::npos, started.find("main blocked: 1111\n")) << started;
    EXPECT_NE(std::string::npos, started.find("other name: 1060\n")) << started;

    // Each row a signal (with the value it carries) and the control it gives,
    // or none; the controls are numbered, so one that should not come shows.
    struct Row {
        int signal;
        int value;
        int control; // 0: none
    };
    const Row rows[] = {
        {SIGHUP, 0, SERVICE_CONTROL_INTERROGATE},
        {SIGRTMIN, 199, 199},
        {SIGRTMIN, 127, 0},
        {SIGRTMIN, 128, 128},
        {SIGRTMIN, 256, 0},
        {SIGRTMIN, 255, 255},
        {SIGRTMIN, 0, 0},
        {SIGHUP, 0, SERVICE_CONTROL_INTERROGATE},
    };
    int number = 0;
    for (const Row& row : rows) {
        if (row.signal == SIGRTMIN)
            ASSERT_EQ(0, ::sigqueue(probe.pid(), row.signal, sigval{.sival_int = row.value}));
        else
            ASSERT_EQ(0, ::kill(probe.pid(), row.signal));
        if (row.control == 0)
            continue;
        const std::string line = "control #" + std::to_string(++number) + " " + std::to_string(row.control) +
                                 " on the dispatcher's thread\n";
        EXPECT_TRUE(probe.WaitForOutput(line)) << "signal " << row.signal << " value " << row.value << "\n"
                                               << probe.Output();
    }

    ASSERT_EQ(0, ::kill(probe.pid(), c.stopSignal));
    EXPECT_EQ("STOPPING=1", notify.Receive());
    EXPECT_EQ(7, probe.WaitExit()) << probe.Output();
    const std::string out = probe.Output();
    EXPECT_NE(std::string::npos, out.find("control #" + std::to_string(number + 1) +
                                          " 1 on the dispatcher's thread\nstopped: ok\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("dispatcher: returned\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("control #" + std::to_string(number + 2))) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConcurrentServiceDispatcher,
                         ::testing::Values(StopCase{"PathSigterm", false, SIGTERM},
                                           StopCase{"PathSigint", false, SIGINT},
                                           StopCase{"AbstractSigterm", true, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& row) { return row.param.name; });

// A stop that comes before the service registered its handler is not lost:
// it reaches the handler once the service has reported with its handle.
TEST(ServiceDispatcher, ConcurrentControlBeforeTheHandlerWaitsForIt) {
    TempRoot root;
    NotifySocket notify(root / "notify", false);
    ASSERT_TRUE(notify.bound());
    const std::string gate = root / "register-now";
    ProgramProcess probe(Probe({"NOTIFY_SOCKET=" + notify.name(), "SVCPROBE_WAIT_FILE=" + gate}));
    ASSERT_TRUE(probe.WaitForOutput("main blocked: 1111\n")) << probe.Output();
    ASSERT_EQ(0, ::kill(probe.pid(), SIGTERM));
    ASSERT_EQ(0, ::close(::open(gate.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
    EXPECT_EQ(0, probe.WaitExit()) << probe.Output();
    const std::string out = probe.Output();
    EXPECT_NE(std::string::npos, out.find("control #1 1 on the dispatcher's thread\n")) << out;
    EXPECT_NE(std::string::npos, out.find("stopped: ok\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("control #2")) << out;
}

TEST(ServiceDispatcher, ANotificationNobodyHearsFailsWithTheLastErrorAndTheServiceStillStops) {
    TempRoot root;
    ProgramProcess probe(Probe({"NOTIFY_SOCKET=" + (root / "nobody-listens")}));
    ASSERT_TRUE(probe.WaitForOutput("running: failed 1063\n")) << probe.Output();
    ASSERT_EQ(0, ::kill(probe.pid(), SIGTERM));
    EXPECT_EQ(0, probe.WaitExit()) << probe.Output();
    const std::string out = probe.Output();
    EXPECT_NE(std::string::npos, out.find("stopped: failed 1063\ndispatcher: returned\n")) << out;
}

TEST(ServiceDispatcher, ANotifySocketItCannotUseIsNoServiceController) {
    ProgramProcess probe(Probe({"NOTIFY_SOCKET=relative/path"}));
    EXPECT_EQ(3, probe.WaitExit());
    EXPECT_NE(std::string::npos, probe.Output().find("dispatcher: failed 1063\n")) << probe.Output();
}

// In this process: no dispatcher runs, so every call refuses.
TEST(ServiceDispatcher, CallsOutsideADispatcherAreRefused) {
    EXPECT_FALSE(StartServiceCtrlDispatcherA(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerA("Probe_Service", [](DWORD) {}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    SERVICE_STATUS status = {};
    status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_FALSE(SetServiceStatus(nullptr, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

} // namespace

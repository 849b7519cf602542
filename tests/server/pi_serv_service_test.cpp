// The agent as a process: the built ostrelsrv as a service, started with
// NOTIFY_SOCKET naming a datagram socket the test holds, beside a simhost of
// the suite's own; from a console with a bad option; and from a console on a
// machine of its own that is killed and started again under it.
#include "command_port_fixture.h"
#include "simhost_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// At most `seconds` (ten by default).
bool Eventually(const std::function<bool()>& done, int seconds = 10) {
    for (int i = 0; i < 100 * seconds; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Names `folder` as the agent's product folder ("Imagepath"), so that no
// configuration file of the build's opens a listener; the key stays open
// for the caller's further values.
void NameProductFolder(const std::string& folder, HKEY* key) {
    std::string image = folder + "/ostrelsrv";
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Ostrel_Service", 0,
                              nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(*key, "Imagepath", 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(image.c_str()),
                                            static_cast<DWORD>(image.size() + 1)));
}

class Service : public hosttest::SuiteSimhost<::testing::Test> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SuiteSimhost::SetUp());
        // The product folder the service's "Imagepath" names: the test's own.
        HKEY key = nullptr;
        ASSERT_NO_FATAL_FAILURE(NameProductFolder(dir_.path(), &key));
        DWORD port = 20300;
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Port", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&port), sizeof port));
        RegCloseKey(key);
        socket_path_ = dir_ / "notify";
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(notify_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path_.c_str());
        ASSERT_EQ(0, ::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(notify_);
    }

    // Starts the agent as a service with NOTIFY_SOCKET = `notify_socket`,
    // its files limited to `file_size_limit` bytes.
    void Start(const std::string& notify_socket, rlim_t file_size_limit = RLIM_INFINITY) {
        std::string machine = "OSTREL_MACHINE=" + machine_->path();
        std::string notify = "NOTIFY_SOCKET=" + notify_socket;
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const rlimit limit{file_size_limit, file_size_limit};
            if (::chdir(dir_.path().c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
            char* argv[] = {const_cast<char*>(OSTRELSRV_PATH), nullptr};
            char* envp[] = {const_cast<char*>(machine.c_str()), const_cast<char*>(notify.c_str()), nullptr};
            ::execve(OSTRELSRV_PATH, argv, envp);
            ::_exit(127);
        }
    }

    // The next notification, or "" after ten seconds without one.
    std::string Notification() {
        pollfd ready{notify_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1)
            return "";
        char text[512];
        ssize_t n = ::recv(notify_, text, sizeof text, 0);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }

    // The exit status, or 128 + the signal that ended it.
    int WaitExit() {
        int status = 0;
        EXPECT_EQ(pid_, ::waitpid(pid_, &status, 0));
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Events() { return Read(machine_->path() + "/events.log"); }
    std::string ServerLog() { return Read(dir_ / "ostrelsrv.log"); }

    hosttest::TempRoot dir_;
    std::string socket_path_;
    int notify_ = -1;
    pid_t pid_ = -1;
};

TEST_F(Service, ReadyForceFlushAndStop) {
    int started = Count(Events(), "0x4000006B");
    int stopped = Count(Events(), "0x4000006D");
    Start(socket_path_);
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(pid_), Notification());
    EXPECT_TRUE(Eventually([&] { return Count(Events(), "0x4000006B") == started + 1; })) << Events();
    EXPECT_NE(std::string::npos, Events().find("The Ostrel_Service service was started"));
    std::string log = ServerLog();
    EXPECT_EQ(1, Count(log, "RnwServiceCtrlHandler control handler is registered")) << log;
    EXPECT_EQ(1, Count(log, "set registry port value 20300")); // "Port" read in service mode

    // The first copy follows the first census, which inspects every drive
    // and path of the machine: seconds on a loaded host.  Then control 199:
    // a copy of the driver trace at once.
    ASSERT_TRUE(Eventually([&] { return Count(ServerLog(), "Collecting ostrel driver trace") >= 1; }, 60));
    int copies = Count(ServerLog(), "Collecting ostrel driver trace");
    union sigval value {};
    value.sival_int = 199;
    ASSERT_EQ(0, ::sigqueue(pid_, SIGRTMIN, value));
    // Every control reports the current status again.
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(pid_), Notification());
    EXPECT_TRUE(Eventually([&] { return Count(ServerLog(), "Collecting ostrel driver trace") > copies; }))
        << ServerLog();
    EXPECT_EQ(1, Count(ServerLog(), "SERVICE_CONTROL_FORCEFLUSH"));

    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ("STOPPING=1", Notification());
    EXPECT_EQ(0, WaitExit());
    EXPECT_EQ(stopped + 1, Count(Events(), "0x4000006D"));
    EXPECT_NE(std::string::npos, Events().find("The Ostrel_Service service was stopped"));
}

// A shutdown command stops the service from its own thread: the stop is
// reported, and its event written, before the process ends.
TEST_F(Service, ShutdownCommandReportsTheStopBeforeTheProcessEnds) {
    int stopped = Count(Events(), "0x4000006D");
    int port = agenttest::FreePort();
    std::ofstream(dir_ / "ostrelsrv.conf")
        << "ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPORTNUMBER=" << port << "\n";
    Start(socket_path_);
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(pid_), Notification());
    int socket = -1;
    ASSERT_TRUE(Eventually([&] { return (socket = agenttest::Connect(port)) >= 0; })) << ServerLog();
    agenttest::SendAll(socket, agenttest::Packet(COMMAND_SHUTDOWN));
    agenttest::Reply reply(agenttest::ReadToEnd(socket));
    ::close(socket);
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
    EXPECT_EQ("STOPPING=1", Notification());
    EXPECT_EQ(0, WaitExit());
    EXPECT_EQ(stopped + 1, Count(Events(), "0x4000006D")) << Events();
    EXPECT_EQ(1, Count(ServerLog(), "RnwMain ending: ")) << ServerLog();
}

// Both logs at the file-size limit: every write fails, and the agent reports
// it (conditions 113 and 114) and runs on until it is stopped.
TEST_F(Service, WritesPastTheFileSizeLimitFailAndTheServiceGoesOn) {
    constexpr size_t kLimit = 65536;
    int server_log = Count(Events(), "0xC0000071");
    int driver_log = Count(Events(), "0xC0000072");
    std::ofstream(dir_ / "ostrelsrv.log") << std::string(kLimit, 's');
    std::ofstream(dir_ / "ostreldsm.log") << std::string(kLimit, 'd');
    Start(socket_path_, kLimit);
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(pid_), Notification());
    // The driver log is written after the first census: generous bounds.
    EXPECT_TRUE(Eventually([&] { return Count(Events(), "0xC0000071") > server_log; }, 60)) << Events();
    EXPECT_TRUE(Eventually([&] { return Count(Events(), "0xC0000072") > driver_log; }, 120)) << Events();
    EXPECT_NE(std::string::npos, Events().find("failed to write the driver log to file"));
    ASSERT_EQ(0, ::waitpid(pid_, nullptr, WNOHANG)); // still running
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ("STOPPING=1", Notification());
    EXPECT_EQ(0, WaitExit());
    // Nothing was cut: the files hold what they held.
    EXPECT_EQ(kLimit, std::filesystem::file_size(dir_ / "ostrelsrv.log"));
    EXPECT_EQ(kLimit, std::filesystem::file_size(dir_ / "ostreldsm.log"));
}

// ---------------------------------------------------------------------------
// A machine that does not answer: simhost stopped (SIGSTOP) under the
// running agent, continued at the end of the test.
// ---------------------------------------------------------------------------

class FrozenMachine : public Service {
protected:
    void TearDown() override {
        Thaw();
        Service::TearDown();
    }

    void Freeze() {
        ASSERT_EQ(0, ::kill(host_->pid(), SIGSTOP));
        frozen_ = true;
    }

    void Thaw() {
        if (frozen_)
            ::kill(host_->pid(), SIGCONT);
        frozen_ = false;
    }

    // The exit status once the agent has ended within `seconds`; -1 while it
    // still runs.
    int ExitWithin(int seconds) {
        int status = 0;
        for (int i = 0; i < 100 * seconds; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    bool frozen_ = false;
};

// The stop event cannot reach the machine's event log: the stop is reported
// without it, well within the agent's bound of a minute.
TEST_F(FrozenMachine, StopEndsWhileTheMachineDoesNotAnswer) {
    Start(socket_path_);
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(pid_), Notification());
    ASSERT_TRUE(Eventually([&] { return Count(ServerLog(), ">>>>>>> END Configuration Scan") >= 1; }, 60))
        << ServerLog();
    ASSERT_NO_FATAL_FAILURE(Freeze());
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ(0, ExitWithin(45)) << ServerLog();
    EXPECT_EQ(1, Count(ServerLog(), "  SERVICE_CONTROL_STOP")) << ServerLog();
    EXPECT_EQ(1, Count(ServerLog(), "The stop event was not reported within 10 seconds")) << ServerLog();
}

// A driver trace copy (control 199) waits on the machine; the command port
// answers what needs no device all the while.
TEST_F(FrozenMachine, PingAndPagesAnsweredWhileATraceCopyWaits) {
    int port = agenttest::FreePort();
    std::ofstream(dir_ / "ostrelsrv.conf")
        << "ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPORTNUMBER=" << port << "\n";
    Start(socket_path_);
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(pid_), Notification());
    // The census's copy done: the trace thread waits for the next request.
    const char* copy = "Collecting ostrel driver trace";
    ASSERT_TRUE(Eventually(
        [&] {
            std::string log = ServerLog();
            return Count(log, copy) >= 1 && Count(log, copy) == Count(log, "Exiting Ostrel GET Trace");
        },
        60))
        << ServerLog();
    int copies = Count(ServerLog(), copy);
    ASSERT_NO_FATAL_FAILURE(Freeze());
    union sigval value {};
    value.sival_int = 199;
    ASSERT_EQ(0, ::sigqueue(pid_, SIGRTMIN, value));
    ASSERT_TRUE(Eventually([&] { return Count(ServerLog(), copy) > copies; })) << ServerLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the copy asks the driver

    // Each answer comes at once or not at all: ten seconds are plenty.
    auto exchange = [&](const std::string& request) {
        int socket = agenttest::Connect(port);
        if (socket < 0)
            return std::string();
        timeval limit{10, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        agenttest::SendAll(socket, request);
        return agenttest::ReadToEnd(socket);
    };
    agenttest::Reply ping(exchange(agenttest::Packet(COMMAND_PING)));
    EXPECT_EQ(static_cast<size_t>(PI_PACKET_SIZE), ping.bytes.size());
    EXPECT_EQ(RNW_API_COMPCODE_OK, ping.code());
    for (const char* page : {"/status.htm", "/trace.htm"}) {
        std::string reply = exchange(std::string("GET ") + page + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << page;
    }
    Thaw();
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ(0, ExitWithin(45));
}

TEST_F(Service, RefusedNotificationReportsTheFailedStart) {
    int failed = Count(Events(), "0xC000006C");
    Start((dir_ / "nobody-listens").c_str());
    EXPECT_TRUE(Eventually([&] { return Count(Events(), "0xC000006C") == failed + 1; })) << Events();
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    WaitExit();
}

// A bad option prints the usage, as it always did, and the program says it
// did not run.
TEST(ConsoleOptions, BadOptionPrintsTheUsageAndExitsNonzero) {
    hosttest::TempRoot dir; // where it would have written its server log
    hosttest::ProgramProcess agent(
        hosttest::Program{{"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" + OSTRELSRV_PATH + "' v x"},
                          {"NOTIFY_SOCKET"}});
    EXPECT_EQ(2, agent.WaitExit());
    EXPECT_EQ(0u,
              agent.Output().find("Invalid server command line option x \nUsage: qvxsrv d|v|q|f|s0|s1 \n"))
        << agent.Output();
}

// ---------------------------------------------------------------------------
// A machine whose driver goes away and comes back: simhost killed under the
// running agent and started again on the same machine root.  The agent
// notices, registers its events with the new driver, takes a census and
// hears the driver's path changes again.
// ---------------------------------------------------------------------------

// The device count of the last census in the log, -1 before the first.
int LastCensusDevices(const std::string& log) {
    static const std::regex found("T[0-9]+ ([0-9]+) devices found");
    int devices = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), found); it != std::sregex_iterator(); ++it)
        devices = std::stoi((*it)[1]);
    return devices;
}

class DriverReturn : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("OSTREL_MACHINE", machine_.path().c_str(), 1);
        HKEY key = nullptr;
        ASSERT_NO_FATAL_FAILURE(NameProductFolder(dir_.path(), &key));
        RegCloseKey(key);
        if (machine_at_start_) {
            ASSERT_NO_FATAL_FAILURE(StartMachine());
        }
    }

    void StartMachine() {
        host_ =
            std::make_unique<hosttest::SimhostProcess>(machine_.path(), std::vector<std::string>{"--memory"});
        ASSERT_TRUE(host_->WaitReady()) << host_->Output();
    }

    void TearDown() override {
        if (agent_ > 0) {
            ::kill(agent_, SIGKILL);
            ::waitpid(agent_, nullptr, 0);
        }
        if (host_ != nullptr) {
            EXPECT_EQ(0, host_->Stop()) << host_->Output();
        }
    }

    // The agent from a console ("c": no service registration).
    // With `console` ("v") its lines go to `out` (a descriptor of the
    // test's), else to the test's own standard output.
    void StartAgent(const char* console = nullptr, int out = -1) {
        std::string machine = "OSTREL_MACHINE=" + machine_.path();
        agent_ = ::fork();
        ASSERT_GE(agent_, 0);
        if (agent_ == 0) {
            if (::chdir(dir_.path().c_str()) != 0 || (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0))
                ::_exit(126);
            char* argv[] = {const_cast<char*>(OSTRELSRV_PATH), const_cast<char*>("c"),
                            const_cast<char*>(console), nullptr};
            char* envp[] = {const_cast<char*>(machine.c_str()), nullptr};
            ::execve(OSTRELSRV_PATH, argv, envp);
            ::_exit(127);
        }
    }

    int Simctl(const std::string& words) {
        std::string command =
            "OSTREL_MACHINE=" + machine_.path() + " " + SIMCTL_PATH + " " + words + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    std::string ServerLog() { return Read(dir_ / "ostrelsrv.log"); }

    int Censuses() { return Count(ServerLog(), ">>>>>>> END Configuration Scan"); }

    hosttest::TempRoot machine_;
    hosttest::TempRoot dir_;
    std::unique_ptr<hosttest::SimhostProcess> host_;
    pid_t agent_ = -1;
    bool machine_at_start_ = true; // SetUp starts simhost
};

TEST_F(DriverReturn, KilledMachineRestartedIsHeardAgainAfterACensus) {
    StartAgent();
    // The first census inspects every drive and path: generous bounds for a
    // loaded host.
    ASSERT_TRUE(Eventually([&] { return Censuses() == 1; }, 120)) << ServerLog();
    const int devices = LastCensusDevices(ServerLog());
    ASSERT_GT(devices, 1) << ServerLog();

    // The driver goes away without a word: each event thread notices it.
    ASSERT_EQ(-1, host_->Stop(SIGKILL));
    host_.reset();
    const char* gone = "the driver is gone from \\\\.\\Ostrel";
    EXPECT_TRUE(Eventually([&] { return Count(ServerLog(), gone) == 3; }, 60)) << ServerLog();

    // Back on the same machine root: each event is registered again, and a
    // census finds the disks.
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    const char* back = "\\\\.\\Ostrel is back, event registered again";
    EXPECT_TRUE(Eventually([&] { return Count(ServerLog(), back) == 3; }, 60)) << ServerLog();
    EXPECT_TRUE(Eventually([&] { return Censuses() >= 2 && LastCensusDevices(ServerLog()) == devices; }, 120))
        << ServerLog();
    for (const char* thread : {"ndvm_event_thread: ", "ostrel_event_thread: ", "trace_monitor_thread: "}) {
        EXPECT_EQ(1, Count(ServerLog(), std::string(thread) + gone)) << thread;
        EXPECT_EQ(1, Count(ServerLog(), std::string(thread) + back)) << thread;
    }

    // The new driver's path changes reach the agent: each asks a census.
    ASSERT_TRUE(Eventually(
        [&] { return Count(ServerLog(), ">>>>>>> BEGIN Configuration Scan") == Censuses(); }, 120));
    int censuses = Censuses();
    ASSERT_EQ(0, Simctl("remove path fc0 A0 kt0"));
    EXPECT_TRUE(Eventually([&] { return Censuses() > censuses; }, 120)) << ServerLog();
    EXPECT_TRUE(Eventually(
        [&] { return Count(ServerLog(), ">>>>>>> BEGIN Configuration Scan") == Censuses(); }, 120));
    censuses = Censuses();
    ASSERT_EQ(0, Simctl("return path fc0 A0 kt0"));
    EXPECT_TRUE(Eventually([&] { return Censuses() > censuses; }, 120)) << ServerLog();
    EXPECT_EQ(1, Count(ServerLog(), std::string("ostrel_event_thread: ") + gone)); // nothing lost since
}

// A console whose reader went away (`ostrelsrv c v | head -1`): each line
// then fails to reach it, and the agent runs on, answering its port, until
// it is told to stop.
TEST_F(DriverReturn, ConsoleWhoseReaderIsGoneDoesNotEndTheAgent) {
    int port = agenttest::FreePort();
    std::ofstream(dir_ / "ostrelsrv.conf")
        << "ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPORTNUMBER=" << port << "\n";
    int console[2];
    ASSERT_EQ(0, ::pipe2(console, O_CLOEXEC));
    StartAgent("v", console[1]);
    ::close(console[1]);
    char first[256];
    ASSERT_GT(::read(console[0], first, sizeof first), 0); // the reader takes a line and goes
    ::close(console[0]);

    int socket = -1;
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(Eventually(
        [&] {
            ended = ::waitpid(agent_, &status, WNOHANG) == agent_;
            return ended || (socket = agenttest::Connect(port)) >= 0;
        },
        60))
        << ServerLog();
    if (ended)
        agent_ = -1;
    ASSERT_FALSE(ended) << "ended with status " << status << "\n" << ServerLog();
    ::close(socket);
    for (const char* page : {"/status.htm", "/devices.htm", "/trace.htm"}) {
        socket = agenttest::Connect(port);
        ASSERT_GE(socket, 0) << page << "\n" << ServerLog();
        agenttest::SendAll(socket, std::string("GET ") + page + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(0u, agenttest::ReadToEnd(socket).find("HTTP/1.0 200 OK")) << page;
    }
    ASSERT_TRUE(Eventually([&] { return Censuses() >= 1; }, 60)) << ServerLog();
    ASSERT_EQ(0, ::waitpid(agent_, nullptr, WNOHANG)); // still running

    socket = agenttest::Connect(port);
    ASSERT_GE(socket, 0);
    agenttest::SendAll(socket, agenttest::Packet(COMMAND_SHUTDOWN));
    EXPECT_EQ(RNW_API_COMPCODE_OK, agenttest::Reply(agenttest::ReadToEnd(socket)).code());
    ASSERT_EQ(agent_, ::waitpid(agent_, &status, 0));
    agent_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(1, Count(ServerLog(), "RnwMain ending: "));
}

// The agent started before its machine (a service manager may start them in
// either order): it runs without the driver, finds it once simhost is
// ready, registers its events, takes a census and hears path changes.
class MachineAfterAgent : public DriverReturn {
protected:
    MachineAfterAgent() { machine_at_start_ = false; }
};

TEST_F(MachineAfterAgent, DriverFoundWhenTheMachineStartsThenACensusAndPathChangesHeard) {
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return Censuses() == 1; }, 60)) << ServerLog();
    EXPECT_EQ(0, LastCensusDevices(ServerLog()));
    EXPECT_LE(1, Count(ServerLog(), "Unable to open file \\\\.\\Ostrel")) << ServerLog();

    ASSERT_NO_FATAL_FAILURE(StartMachine());
    const char* found = "\\\\.\\Ostrel is there, event registered";
    ASSERT_TRUE(Eventually([&] { return Count(ServerLog(), found) == 3; }, 60)) << ServerLog();
    for (const char* thread : {"ndvm_event_thread: ", "ostrel_event_thread: ", "trace_monitor_thread: "})
        EXPECT_EQ(1, Count(ServerLog(), std::string(thread) + found)) << thread;
    // The first census on the machine finds its disks.
    EXPECT_TRUE(Eventually([&] { return Censuses() >= 2 && LastCensusDevices(ServerLog()) > 1; }, 120))
        << ServerLog();

    ASSERT_TRUE(Eventually(
        [&] { return Count(ServerLog(), ">>>>>>> BEGIN Configuration Scan") == Censuses(); }, 120));
    int censuses = Censuses();
    ASSERT_EQ(0, Simctl("remove path fc0 A0 kt0"));
    EXPECT_TRUE(Eventually([&] { return Censuses() > censuses; }, 120)) << ServerLog();
    EXPECT_EQ(0, Count(ServerLog(), "the driver is gone")) << ServerLog();
}

} // namespace

// The agent's process on a real machine: the driver's three events and their
// threads, the NDVM series on the virtual clock, console start-up and the
// orderly shutdown.  One simhost serves the suite; each test has its own
// working directory, where the agent writes its server log.
#include "agent_fixture.h"
#include "command_port_fixture.h"

#include "pi_log.h"
#include "pi_serv.h"
#include "pi_trace.h"
#include "pi_util.h"

#include <ddioctl.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <cstring>
#include <sstream>
#include <vector>

namespace agenttest {
namespace {

class OnMachine : public hosttest::SuiteSimhost<AgentTest> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SuiteSimhost::SetUp());
        // Messages to the server log in the working directory, none on the
        // console.
        DD_TRACE_ARGS args{};
        args.command = DD_TRACE_SET_FLAGS;
        args.flags = 0x4C;
        pi_trace_control(&args);
        pi_open_server_log();
    }

    void TearDown() override {
        AgentTest::TearDown();
        pi_close_server_log();
    }

    static std::string ServerLog() { return ReadFile(PI_SERVER_LOG); }

    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // simhost's count of bus re-enumerations, as `simctl status` shows it.
    static long Reenumerations() {
        std::string command =
            std::string("OSTREL_MACHINE=") + machine_->path() + " " + SIMCTL_PATH + " status";
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr)
            return -1;
        std::string text;
        char chunk[4096];
        while (size_t n = std::fread(chunk, 1, sizeof chunk, out))
            text.append(chunk, n);
        ::pclose(out);
        size_t at = text.find(" bus re-enumeration");
        if (at == std::string::npos)
            return -1;
        size_t start = text.rfind(' ', at - 1);
        return std::stol(text.substr(start + 1, at - start - 1));
    }

    static int Simctl(const std::string& words) {
        std::string command = std::string("OSTREL_MACHINE=") + machine_->path() + " " + SIMCTL_PATH + " " +
                              words + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    static int Rescans() {
        std::string log = ServerLog();
        return Count(log, "node rescan") + Count(log, "CM_Locate_DevNode failed") +
               Count(log, "CM_Reenumerate_DevNode failed");
    }

    // A request the driver takes only while it keeps the event.
    static BOOL Clear(DWORD code) {
        HANDLE device = CreateFileA("\\\\.\\Ostrel", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return FALSE;
        DD_EVENT_HANDLE record{};
        DWORD returned = 0;
        BOOL ok =
            DeviceIoControl(device, code, &record, sizeof record, &record, sizeof record, &returned, nullptr);
        CloseHandle(device);
        return ok;
    }

    static void StartEventThreads() {
        server_options options;
        options.no_register = 1;
        ASSERT_EQ(1, ps_server_init(options));
        for (int which = 0; which < PI_EVENT_COUNT; ++which)
            ASSERT_EQ(1, driver_event_threads[which].load()) << which;
        EXPECT_EQ(3, min_thread_count.load());
        EXPECT_EQ(3, ps_thread_count());
    }

    static void StopEventThreads() {
        shutdown_flag = 1;
        pi_release_event_threads();
        AdvanceUntil([] { return ps_thread_count() == 0; });
    }
};

TEST_F(OnMachine, EachEventArmedThenReleasedAndDetachedAtShutdown) {
    StartEventThreads();
    StopEventThreads();
    EXPECT_EQ(0, ps_thread_count());
    EXPECT_EQ(0, min_thread_count.load());
    for (int which = 0; which < PI_EVENT_COUNT; ++which)
        EXPECT_EQ(0, driver_event_threads[which].load()) << which;
    std::string log = ServerLog();
    EXPECT_EQ(1, Count(log, "Exit: ndvm_event_thread"));
    EXPECT_EQ(1, Count(log, "Exit: ostrel_event_thread"));
    EXPECT_EQ(1, Count(log, "Exit: trace_monitor_thread"));
    EXPECT_EQ(0, Count(log, "failed")) << log; // every detach was taken
    // Each thread detached its event: the driver refuses a second clear.
    EXPECT_FALSE(Clear(PS_NDVM_CLEAREVENT));
    EXPECT_FALSE(Clear(PS_WINDOWS_CLEAREVENT));
    EXPECT_FALSE(Clear(PS_WINDOWS_TRACE_CLEAREVENT));
}

TEST_F(OnMachine, TenDeviceChangesWithinAMillisecondAskOneCensus) {
    StartEventThreads();
    for (int i = 0; i < 10; ++i)
        SetEvent(driver_events[PI_EVENT_DEVICE]);
    EXPECT_TRUE(Eventually([] { return config_semaphore.load() == 1; }));
    config_semaphore = 0;
    EXPECT_TRUE(Eventually([] { return Count(ServerLog(), "Total number of events received") == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, config_semaphore.load()); // the burst asked once
    StopEventThreads();
}

TEST_F(OnMachine, TraceSignalAsksForACopy) {
    StartEventThreads();
    SetEvent(driver_events[PI_EVENT_TRACE]);
    EXPECT_TRUE(Eventually([] { return trace_semaphore.load() == 1; }));
    EXPECT_TRUE(Eventually([] { return Count(ServerLog(), "trace_semaphore set to collect trace") == 1; }));
    StopEventThreads();
}

TEST_F(OnMachine, NdvmSeriesOfSixRescansThenReset) {
    long before = Reenumerations();
    ASSERT_GE(before, 0);
    StartEventThreads();
    SetEvent(driver_events[PI_EVENT_NDVM]);
    ASSERT_TRUE(agent_clock::wait_sleepers(1));
    // Seconds after the signal at which each re-enumeration has run.
    const int rescan_at[] = {10, 30, 50, 70, 90, 110};
    int second = 0;
    for (int n = 0; n < 6; ++n) {
        AdvanceSeconds(rescan_at[n] - 1 - second);
        ASSERT_TRUE(agent_clock::wait_sleepers(1));
        EXPECT_EQ(n, Rescans()) << "at " << rescan_at[n] - 1 << " s";
        if (n == 2) // a second signal during the series has no effect
            SetEvent(driver_events[PI_EVENT_NDVM]);
        AdvanceSeconds(1);
        ASSERT_TRUE(agent_clock::wait_sleepers(1));
        EXPECT_EQ(n + 1, Rescans()) << "at " << rescan_at[n] << " s";
        second = rescan_at[n];
    }
    EXPECT_EQ(0, Count(ServerLog(), "PS_WINDOWS_NDVM_RESETEVENT"));
    AdvanceSeconds(20); // 130 seconds: the series ends with the reset
    EXPECT_TRUE(Eventually([] { return Count(ServerLog(), "PS_WINDOWS_NDVM_RESETEVENT successful") == 1; }));
    // The signal that came during the series was dropped: no new series.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, agent_clock::sleepers());
    EXPECT_EQ(6, Rescans());
    EXPECT_EQ(6, Count(ServerLog(), "Successfully completed node rescan"));
    EXPECT_EQ(before + 6, Reenumerations());
    StopEventThreads();
}

TEST_F(OnMachine, InjectedAccessChangeSenseStartsTheSeries) {
    StartEventThreads();
    // ASYMMETRIC ACCESS STATE CHANGED on the next command to the first LUN.
    ASSERT_EQ(0, Simctl("inject lun kt0 check-condition 6/2A/06 once"));
    HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, disk);
    char sector[512];
    DWORD got = 0;
    for (int i = 0; i < 4; ++i)
        ::ReadFile(disk, sector, sizeof sector, &got, nullptr);
    CloseHandle(disk);
    EXPECT_TRUE(Eventually([] { return Count(ServerLog(), "ndvm event notified") == 1; })) << ServerLog();
    ASSERT_TRUE(agent_clock::wait_sleepers(1)); // the series' first 10 seconds
    StopEventThreads();
}

TEST_F(OnMachine, ShutdownDuringTheNdvmSeriesDoesNotWaitItOut) {
    StartEventThreads();
    SetEvent(driver_events[PI_EVENT_NDVM]);
    AdvanceSeconds(15);
    shutdown_flag = 1;
    pi_release_event_threads();
    EXPECT_LE(AdvanceUntil([] { return ps_thread_count() == 0; }), 1);
    EXPECT_EQ(1, Rescans());
    EXPECT_FALSE(Clear(PS_NDVM_CLEAREVENT));
}

// ---------------------------------------------------------------------------
// RnwMain in a console
// ---------------------------------------------------------------------------

class Console : public OnMachine {
protected:
    // Runs RnwMain on a thread of its own with these options.
    void Start(std::vector<const char*> words) {
        words.insert(words.begin(), "ostrelsrv");
        words_ = words;
        pi_close_server_log(); // RnwMain opens it itself
        main_ = std::thread([this] {
            RnwMain(static_cast<unsigned long>(words_.size()), const_cast<char**>(words_.data()));
            ended_ = true;
        });
        ASSERT_TRUE(Eventually([] { return Count(ServerLog(), "RnwMain initialized.") == 1; }))
            << ServerLog();
    }

    // The orderly stop (what the shutdown command does).
    int Stop() {
        shutdown_flag = 1;
        int seconds = AdvanceUntil([this] { return ended_.load(); });
        main_.join();
        return seconds;
    }

    void TearDown() override {
        if (main_.joinable())
            Stop();
        OnMachine::TearDown();
    }

    std::vector<const char*> words_;
    std::thread main_;
    std::atomic<bool> ended_{false};
};

TEST_F(Console, OrderlyShutdownReleasesEveryThread) {
    Start({"c"});
    ASSERT_TRUE(Eventually([] { return ps_thread_count() == 5; })) << ServerLog();
    EXPECT_EQ(5, min_thread_count.load()); // three event threads, the scan and the trace thread
    Stop();
    std::string log = ServerLog();
    EXPECT_EQ(0, ps_thread_count());
    EXPECT_EQ(1, listener_stop.load()); // the listener was asked to stop
    EXPECT_EQ(0, http_listener_running());
    for (const char* line : {"RnwMain now exiting", "Exit: ndvm_event_thread", "Exit: ostrel_event_thread",
                             "Exit: trace_monitor_thread", "Exiting device_scan_thread",
                             "Exiting ostrel Trace Thread", "RnwMain ending: "})
        EXPECT_EQ(1, Count(log, line)) << line << "\n" << log;
    // Each thread ends before RnwMain does.  An event thread may end before
    // "now exiting": one the driver woke (the census can raise an access
    // state change) sees the flag in its own one-second sleep.
    for (const char* line :
         {"Exit: ndvm_event_thread", "Exit: ostrel_event_thread", "Exit: trace_monitor_thread",
          "Exiting device_scan_thread", "Exiting ostrel Trace Thread"})
        EXPECT_LT(log.find(line), log.find("RnwMain ending: ")) << line;
    EXPECT_EQ(0, Count(log, "RegisterServiceCtrlHandler")); // with c registration is not tried
    EXPECT_FALSE(Clear(PS_WINDOWS_CLEAREVENT));
}

// The start lines of the census and trace threads print the id their own
// lines carry.
TEST_F(Console, StartLinesNameTheScanAndTraceThreads) {
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_SET_FLAGS;
    args.flags = 0x5C; // entry lines too
    pi_trace_control(&args);
    Start({"c"});
    std::string log;
    auto id = [&](const char* pattern) {
        std::smatch match;
        return std::regex_search(log, match, std::regex(pattern)) ? std::stol(match[1]) : -1L;
    };
    const char* const patterns[] = {"Devices scan thread starting in thread T([0-9]+) at 0x",
                                    "T([0-9]+) device_scan_thread starting: arg",
                                    "Ostrel Trace starting in thread T([0-9]+) at 0x",
                                    "T([0-9]+) qvx_trace_thread starting: arg"};
    ASSERT_TRUE(Eventually([&] {
        log = ServerLog();
        return std::all_of(std::begin(patterns), std::end(patterns),
                           [&](const char* p) { return id(p) > 0; });
    })) << log;
    EXPECT_EQ(id(patterns[0]), id(patterns[1])) << log;
    EXPECT_EQ(id(patterns[2]), id(patterns[3])) << log;
    EXPECT_NE(id(patterns[0]), id(patterns[2]));
}

TEST_F(Console, FailedRegistrationLoggedAndPortNotRead) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
    DWORD port = 20200;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<BYTE*>(&port), sizeof port));
    RegCloseKey(key);
    ::unsetenv("NOTIFY_SOCKET");
    peer_port = 20001;
    Start({"v"});
    Stop();
    std::string log = ServerLog();
    EXPECT_EQ(1, Count(log, "RegisterServiceCtrlHandler failed 0x")) << log;
    EXPECT_EQ(0, service_mode.load());
    EXPECT_EQ(20001, peer_port);
    EXPECT_EQ(0, Count(log, "set registry port value"));
}

TEST_F(Console, FirstCensusPublishesTheMachineAndAsksACopy) {
    Start({"c"});
    // The census inspects every drive and path of the machine: a minute at
    // most, however loaded the host.
    ASSERT_TRUE(Eventually([] { return Count(ServerLog(), ">>>>>>> END Configuration Scan") == 1; }, 60))
        << ServerLog();
    ASSERT_GT(device_count.load(), 1);
    EXPECT_STREQ("\\\\.\\Ostrel", devices[0].dev_name);
    EXPECT_EQ(2, devices[0].model);
    EXPECT_EQ(1, devices[0].mpath_flag);
    EXPECT_EQ(4, devices[0].conn_type);
    EXPECT_GT(pi_rnw_number_devices(devices[0].dev_name), 0);
    // The census asks the trace thread for a copy, which it sees at its next
    // one-second poll.  Each second passes only once the main loop, the
    // census thread and the trace thread all sleep: a trace thread woken but
    // not yet run on a loaded host must not see further seconds go by.
    int seconds = 0;
    while (Count(ServerLog(), "Collecting ostrel driver trace") == 0 && seconds <= 2) {
        ASSERT_TRUE(agent_clock::wait_sleepers(3, 60000)) << ServerLog();
        if (Count(ServerLog(), "Collecting ostrel driver trace") != 0)
            break;
        agent_clock::advance_ms(1000);
        ++seconds;
    }
    EXPECT_LE(seconds, 2) << ServerLog();
}

// Without a machine the agent runs on; each event thread waits for the
// driver to register its event then, and ends at shutdown.
TEST_F(AgentTest, WithoutMachineEachEventThreadWaitsForTheDriver) {
    ::setenv("OSTREL_MACHINE", (root_ / "none").c_str(), 1);
    server_options options;
    options.no_register = 1;
    EXPECT_EQ(1, ps_server_init(options));
    for (int which = 0; which < PI_EVENT_COUNT; ++which)
        EXPECT_EQ(1, driver_event_threads[which].load()) << which;
    EXPECT_EQ(3, ps_thread_count());
    shutdown_flag = 1;
    pi_release_event_threads();
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
    for (int which = 0; which < PI_EVENT_COUNT; ++which)
        EXPECT_EQ(0, driver_event_threads[which].load()) << which;
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

TEST_F(OnMachine, ServerLogFailureReportedAtOnceThenOncePer600Seconds) {
    auto reported = [] { return Count(ReadFile(machine_->path() + "/events.log"), "0xC0000071"); };
    int before = reported();
    int counter = 0;
    server_log_failure = 1;
    pi_report_log_failure(&counter); // the first pass reports at once
    EXPECT_EQ(before + 1, reported());
    EXPECT_EQ(0, server_log_failure.load());
    server_log_failure = 1; // fails again at once, and stays failing
    int seconds = 0;
    while (server_log_failure.load() != 0) {
        pi_report_log_failure(&counter);
        seconds += 3; // one pass every 3 seconds
    }
    EXPECT_EQ(600, seconds);
    EXPECT_EQ(before + 2, reported());
    pi_report_log_failure(&counter); // nothing pending: nothing reported
    EXPECT_EQ(before + 2, reported());
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

TEST_F(Console, TraceSignalsBeforeTheCopyGiveOneMoreCopy) {
    Start({"c"});
    // The first census ends (seconds of real time on a loaded host) before
    // the clock moves: its end asks the first copy.
    ASSERT_TRUE(Eventually([] { return Count(ServerLog(), ">>>>>>> END Configuration Scan") == 1; }, 60))
        << ServerLog();
    const char* copy = "Collecting ostrel driver trace";
    AdvanceUntil([&] { return Count(ServerLog(), copy) >= 1; });
    // The main loop, the census thread and the trace thread asleep: no copy
    // under way.
    ASSERT_TRUE(agent_clock::wait_sleepers(3));
    int copies = Count(ServerLog(), copy);
    SetEvent(driver_events[PI_EVENT_TRACE]);
    ASSERT_TRUE(Eventually([] { return Count(ServerLog(), "trace_semaphore set to collect trace") == 1; }));
    SetEvent(driver_events[PI_EVENT_TRACE]);
    ASSERT_TRUE(Eventually([] { return Count(ServerLog(), "trace_semaphore set to collect trace") == 2; }));
    AdvanceUntil([&] { return Count(ServerLog(), copy) > copies; });
    AdvanceSeconds(5, 3);
    EXPECT_EQ(copies + 1, Count(ServerLog(), copy)) << ServerLog();
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

TEST_F(OnMachine, BadOptionPrintsTheUsageAndStartsNothing) {
    const char* words[] = {"ostrelsrv", "v", "s2"};
    ::testing::internal::CaptureStdout();
    RnwMain(3, const_cast<char**>(words));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, printed.find("Invalid server command line option s2 \nUsage: qvxsrv d|v|q|f|s0|s1 \n"))
        << printed;
    EXPECT_EQ(0, ps_thread_count());
    for (int which = 0; which < PI_EVENT_COUNT; ++which)
        EXPECT_EQ(0, driver_event_threads[which].load());
    EXPECT_EQ(0, Count(ServerLog(), "RnwMain initializing"));
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

TEST_F(OnMachine, PathRemovedAndReturnedAsksForACensus) {
    StartEventThreads();
    ASSERT_EQ(0, Simctl("remove path fc0 A0 kt0"));
    EXPECT_TRUE(Eventually([] { return config_semaphore.load() == 1; })) << ServerLog();
    config_semaphore = 0;
    ASSERT_EQ(0, Simctl("return path fc0 A0 kt0"));
    EXPECT_TRUE(Eventually([] { return config_semaphore.load() == 1; })) << ServerLog();
    StopEventThreads();
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

TEST_F(Console, ConfigurationPathFromTheImagepath) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
    std::string image = root_ / "ostrelsrv";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>(image.size() + 1)));
    // A configuration file that opens the listener on a port of its own.
    WriteFile(root_ / "ostrelsrv.conf", "ENABLEPORT=1\nPORTNUMBER=20377\nLOOPBACKBIND=1\n");
    Start({"c"});
    // Read once the agent has ended: its start-up writes both.
    Stop();
    EXPECT_EQ(root_ / "ostrelsrv.conf", std::string(config_path));
    EXPECT_EQ(20377, current_settings.port.get());
    RegDeleteValueA(key, "Imagepath");
    RegCloseKey(key);
}

// The shutdown command over the command port: answered first, then the
// agent stops as after any orderly stop.
TEST_F(Console, ShutdownCommandIsAnsweredThenTheAgentStops) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
    std::string image = root_ / "ostrelsrv";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>(image.size() + 1)));
    int port = FreePort();
    WriteFile(root_ / "ostrelsrv.conf",
              "ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPORTNUMBER=" + std::to_string(port) + "\n");
    Start({"c"});
    ASSERT_TRUE(Eventually([] { return http_listener_running() == 1; })) << ServerLog();
    int socket = Connect(port);
    ASSERT_GE(socket, 0);
    SendAll(socket, Packet(COMMAND_SHUTDOWN));
    Reply reply(ReadToEnd(socket));
    ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), reply.bytes.size());
    EXPECT_EQ(RNW_API_COMPCODE_OK, reply.code());
    // Nobody but the command set the flag: the agent stops by itself.
    AdvanceUntil([this] { return ended_.load(); });
    main_.join();
    std::string log = ServerLog();
    EXPECT_EQ(0, ps_thread_count());
    EXPECT_EQ(0, http_listener_running());
    EXPECT_LT(Connect(port), 0);
    for (const char* line :
         {"Shutdown command received", "RnwMain now exiting", "Exiting command read loop",
          "Exiting command_cleanup_thread", "Exit: ostrel_event_thread", "RnwMain ending: "})
        EXPECT_EQ(1, Count(log, line)) << line << "\n" << log;
    EXPECT_LT(log.find("Shutdown command received"), log.find("RnwMain now exiting"));
    EXPECT_FALSE(Clear(PS_WINDOWS_CLEAREVENT)); // the event was detached
    RegDeleteValueA(key, "Imagepath");
    RegCloseKey(key);
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

// Advances the clock whenever a thread sleeps on it until `done` holds, at
// most a minute of real time.
bool AdvanceWithin(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        if (agent_clock::sleepers() > 0)
            agent_clock::advance_ms(1000);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::string MapLine(const std::string& head) {
    char name[256];
    pi_get_arraymap_filename(name);
    std::istringstream in(ReadFile(name));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0)
            return line;
    }
    return "";
}

// The driver keeps a removed path's slot (Closed), so its row stays and its
// storage-map line reads "Path not available" until it returns.
TEST_F(Console, PathRemovedThenReturnedOneCensusEachAndTheMapFollows) {
    const char* end = ">>>>>>> END Configuration Scan";
    const char* slot0 = "Disk0 Part0 Path0 ";
    // The agent's "Imagepath" names the product folder (here the working
    // directory), where the map goes beside the configuration file.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
    std::string image = root_ / "ostrelsrv";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>(image.size() + 1)));
    Start({"c"});
    ASSERT_TRUE(AdvanceWithin([&] { return Count(ServerLog(), end) == 1; })) << ServerLog();
    const int rows = device_count.load();
    ASSERT_NE("", MapLine(slot0)) << ServerLog();
    EXPECT_EQ(std::string::npos, MapLine(slot0).find("Path not available"));

    ASSERT_EQ(0, Simctl("remove path fc0 A0 kt0"));
    ASSERT_TRUE(AdvanceWithin([&] { return Count(ServerLog(), end) == 2; })) << ServerLog();
    EXPECT_EQ(rows, device_count.load());
    EXPECT_NE(std::string::npos, MapLine(slot0).find(" Path not available ")) << MapLine(slot0);
    AdvanceSeconds(5);
    EXPECT_EQ(2, Count(ServerLog(), end)); // one census however many signals came

    ASSERT_EQ(0, Simctl("return path fc0 A0 kt0"));
    ASSERT_TRUE(AdvanceWithin([&] { return Count(ServerLog(), end) == 3; })) << ServerLog();
    EXPECT_EQ(rows, device_count.load());
    EXPECT_EQ(std::string::npos, MapLine(slot0).find("Path not available")) << MapLine(slot0);
    RegDeleteValueA(key, "Imagepath");
    RegCloseKey(key);
}

} // namespace
} // namespace agenttest

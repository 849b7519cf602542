// The agent's process: options, service control, start-up and shutdown.
#include "agent_fixture.h"

#include "pi_serv.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace agenttest {
namespace {

// Checks two parts of the agent's process: what the command-line words do to the options and the
// trace word, and how the shutdown waits for running threads. The option rows feed one
// parameterized test, which compares the usage text of a refused row or the values of an accepted
// one. The wait tests run the wait on a second thread while the test's own thread moves the
// agent's clock. They share a release flag with the held thread, so StartWaiting comes first and
// Release must join the waiter before the fixture is destroyed.
struct OptionCase {
    const char* name;
    std::vector<const char*> words;
    int rc;
    // With neither v nor d in force bit 0x02 goes off, so 0x4E becomes 0x4C; d adds 0xB0 instead,
    // giving 0xFE. Rows that fail hold 0 here, and it is not compared.
    uint32_t trace_word; // from the default word 0x4E
    int no_register;
    int driver_on;
};
void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

const OptionCase kOptionCases[] = {
    {"None", {}, 0, 0x4C, 0, 1},
    {"Summary", {"v"}, 0, 0x4E, 0, 1},
    {"Detailed", {"d"}, 0, 0xFE, 0, 1},
    {"LastOfVdqWins", {"v", "d", "q"}, 0, 0x4C, 0, 1},
    {"UpperCase", {"V"}, 0, 0x4E, 0, 1},
    {"LongWord", {"verbose"}, 0, 0x4E, 0, 1},
    {"QuietThenDetailed", {"q", "D"}, 0, 0xFE, 0, 1},
    {"ConsoleOnly", {"c", "f"}, 0, 0x4C, 1, 1},
    {"DriverOff", {"s0"}, 0, 0x4C, 0, 0},
    {"DriverOn", {"S1"}, 0, 0x4C, 0, 1},
    {"DriverWordBad", {"s2"}, -1, 0, 0, 1},
    {"DriverWordShort", {"s"}, -1, 0, 0, 1},
    {"Unknown", {"x"}, -1, 0, 0, 1},
    {"UnknownAfterGood", {"v", "x"}, -1, 0, 0, 1},
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, TraceWordAndUsage) {
    const OptionCase& c = GetParam();
    std::vector<char*> argv = {const_cast<char*>("ostrelsrv")};
    for (const char* word : c.words)
        argv.push_back(const_cast<char*>(word));
    server_options options;
    ::testing::internal::CaptureStdout();
    int rc = pi_parse_options(static_cast<int>(argv.size()), argv.data(), &options);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(c.rc, rc);
    if (rc != 0) {
        // The message is expected to quote the row's last word, so a failing row must end with its
        // bad word, as {"v", "x"} does.
        std::string bad = std::string("Invalid server command line option ") + c.words.back() + " \n";
        EXPECT_EQ(0u, printed.find(bad)) << printed;
        EXPECT_NE(std::string::npos, printed.find("Usage: qvxsrv d|v|q|f|s0|s1 \n"));
        EXPECT_NE(std::string::npos, printed.find("       s1 = enable driver interface \n"));
        EXPECT_NE(std::string::npos, printed.find("qvxsrv build info: "));
        return;
    }
    EXPECT_EQ("", printed);
    EXPECT_EQ(c.trace_word, pi_console_trace_word(PI_TRACE_DEFAULT_WORD, options));
    EXPECT_EQ(c.no_register, options.no_register);
    EXPECT_EQ(c.driver_on, options.driver_on);
}

INSTANTIATE_TEST_SUITE_P(Cases, Options, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& row) { return row.param.name; });

TEST(TraceWord, KeepsTheHighBits) {
    server_options quiet;
    // Bit 0x02 goes off and 0x1000 stays, so the word is masked and not rebuilt from the options.
    EXPECT_EQ(0x104Cu, pi_console_trace_word(0x104E, quiet));
}

// ---------------------------------------------------------------------------
// The shutdown's wait for the threads
// ---------------------------------------------------------------------------

std::atomic<bool> held_thread_released{false};

void* HeldThread(void*) {
    // The flag is polled in real time, so moving the agent's clock cannot end this thread.
    while (!held_thread_released.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ps_thread_exit(0);
}

class ShutdownWait : public AgentTest {
protected:
    // A thread that runs until released, and the shutdown's wait for it on
    // a thread of the test's.
    void StartWaiting() {
        // An earlier test leaves the flag true; it must be cleared before the thread starts, or
        // the thread would end at once.
        held_thread_released = false;
        pthread_t handle{};
        ASSERT_EQ(0, ps_thread_create(nullptr, HeldThread, &handle));
        waiter_ = std::thread([this] {
            // The plain int is written before the atomic done_, so whoever has seen done_ true can
            // read it without a lock.
            still_running_ = pi_wait_for_threads();
            done_ = true;
        });
    }

    // Lets the thread end and the wait return.
    void Release() {
        held_thread_released = true;
        AdvanceUntil([this] { return done_.load(); });
        waiter_.join();
    }

    void TearDown() override {
        // The limit is a global that a test may have shortened, so it is put back for the next
        // one.
        pi_shutdown_wait_ms = PI_SHUTDOWN_WAIT_MS;
        AgentTest::TearDown();
    }

    std::atomic<bool> done_{false};
    int still_running_ = -1;
    std::thread waiter_;
};

TEST_F(ShutdownWait, EndsAtItsLimitWhileAThreadStillRuns) {
    pi_shutdown_wait_ms = 300;
    ASSERT_NO_FATAL_FAILURE(StartWaiting());
    // The wait's steps pass at once; its limit is real time.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done_.load() && std::chrono::steady_clock::now() < give_up) {
        if (agent_clock::sleepers() > 0)
            agent_clock::advance_ms(1000);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(done_.load()) << "the wait had no end";
    Release();
    // The count was taken when the limit passed, before Release let the thread end.
    EXPECT_EQ(1, still_running_);
}

TEST_F(ShutdownWait, ThreadsThatEndInTimeAreWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(StartWaiting());
    // Five seconds of the agent's clock go by with the thread still held; the later 0 shows that
    // the wait did not give up on it.
    AdvanceSeconds(5);
    Release();
    EXPECT_EQ(0, still_running_);
    EXPECT_EQ(0, ps_thread_count());
}

} // namespace
} // namespace agenttest

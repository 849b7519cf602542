// Counters and waits on the agent's clock, the thread layer, the clock
// itself, the open-file list and the device table's merge.
#include "agent_fixture.h"

#include "pi_util.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace agenttest {
namespace {

using Util = AgentTest;

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

TEST_F(Util, VirtualSleepEndsWhenTheClockPassesItsTime) {
    std::atomic<bool> woke{false};
    uint64_t start = agent_clock::now_ms();
    std::thread sleeper([&] {
        agent_clock::sleep_ms(5000);
        woke = true;
    });
    // Wait until the sleeper is registered with the clock. An advance made earlier would pass with
    // nobody asleep, and the five seconds would then count from the later time.
    ASSERT_TRUE(agent_clock::wait_sleepers(1));
    agent_clock::advance_ms(4999);
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(1, agent_clock::sleepers());
    agent_clock::advance_ms(1);
    sleeper.join(); // advance returned only once the sleeper was awake
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(start + 5000, agent_clock::now_ms());
}

TEST_F(Util, PiSleepEndsOnShutdownWithinOneSecond) {
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        pi_sleep(130);
        woke = true;
    });
    AdvanceSeconds(2);
    // Only 2 of the 130 seconds have gone, so the sleep's own time cannot be what ends it. After
    // the flag rises, one further second at most may pass.
    shutdown_flag = 1;
    EXPECT_LE(AdvanceUntil([&] { return woke.load(); }), 1);
    sleeper.join();
    EXPECT_TRUE(woke.load());
}

TEST_F(Util, TimeStampForm) {
    char stamp[32];
    // The fill makes a missing terminator show, since a zero already in the buffer could otherwise
    // end the text. The blank at index 14 belongs to the stamp and is its last character.
    std::memset(stamp, '#', sizeof stamp);
    ps_time_stamp(stamp);
    ASSERT_EQ(15u, std::strlen(stamp));
    EXPECT_EQ('/', stamp[2]);
    EXPECT_EQ(' ', stamp[5]);
    EXPECT_EQ(':', stamp[8]);
    EXPECT_EQ(':', stamp[11]);
    EXPECT_EQ(' ', stamp[14]);
}

TEST_F(Util, HostNameFromTheMachineWhenSet) {
    ::setenv("OSTREL_HOSTNAME", "agent-two", 1);
    char name[128];
    ps_get_hostname(name);
    ::unsetenv("OSTREL_HOSTNAME");
    EXPECT_STREQ("agent-two", name);
    // The same call with the variable gone must give another name, so the environment is read on
    // each call and not remembered.
    ps_get_hostname(name);
    EXPECT_STRNE("agent-two", name);
    // The address bytes 7F 00 00 01 lie in network order, which a little-endian machine reads as
    // 0x0100007F. A name that cannot be resolved gives all ones.
    EXPECT_EQ(0x0100007Fu, ps_lookup_hostid("127.0.0.1"));
    EXPECT_EQ(0xFFFFFFFFu, ps_lookup_hostid("no-such-host.invalid"));
}

// The system's text for the code GetLastError gives, whatever errno holds.
TEST_F(Util, LastErrorLinesGiveTheTextOfTheSystemCode) {
    struct Row {
        DWORD code;
        const char* text;
    } rows[] = {
        {1060, "The specified service does not exist as an installed service."},
        {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
        {123456, "no text for error 123456"},
    };
    OpenServerLogOnly();
    for (const Row& row : rows) {
        // A text wrongly taken from errno would be the one for 0, "Success" in the C library, and
        // the last check looks for that word.
        errno = 0;
        SetLastError(row.code);
        ps_log_last_error();
        EXPECT_EQ(row.code, GetLastError()); // left for the caller
    }
    pi_close_server_log();
    std::string log = ReadFile(PI_SERVER_LOG);
    for (const Row& row : rows) {
        EXPECT_NE(std::string::npos, log.find(" GetLastError = " + std::to_string(row.code) + " (0x")) << log;
        EXPECT_NE(std::string::npos, log.find(" Error message: " + std::string(row.text) + "\n")) << log;
    }
    EXPECT_EQ(std::string::npos, log.find("Success")) << log;
}

TEST(UpperCopy, CopiesWhatFitsInUpperCase) {
    struct Row {
        const char* text;
        size_t size;
        const char* copy;
    } rows[] = {
        {"\\\\.\\PhysicalDrive3", 64, "\\\\.\\PHYSICALDRIVE3"},
        {"true", 5, "TRUE"},
        {"truest", 5, "TRUE"}, // cut to the room, always terminated
        {"", 1, ""},
        {"ab\xC3\xA4-9", 16, "AB\xC3\xA4-9"}, // bytes that are no ASCII letters stay
    };
    for (const Row& row : rows) {
        char out[64];
        std::memset(out, '#', sizeof out);
        // The size counts the terminator: "truest" with room for 5 gives four letters and the
        // zero, and size 1 leaves room for the zero alone.
        pi_upper_copy(out, row.size, row.text);
        EXPECT_STREQ(row.copy, out) << row.text;
    }
    char same[] = "MixedCase";
    pi_upper_copy(same, sizeof same, same); // in place
    EXPECT_STREQ("MIXEDCASE", same);
}

// ---------------------------------------------------------------------------
// Counters and waits
// ---------------------------------------------------------------------------

TEST_F(Util, CountersChangeByOne) {
    std::atomic<int> counter{5};
    EXPECT_EQ(6, pi_increment_int(&counter));
    EXPECT_EQ(5, pi_decrement_int(&counter));
    EXPECT_EQ(5, pi_read_int(&counter));
}

struct WaitCase {
    const char* name;
    bool honour_flush;
    int event; // 0 target reached, 1 shutdown, 2 flush, 3 nothing
    int rc;
    int flush_after; // flush_flag after the wait
    int seconds;     // virtual seconds the wait took
};
void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

// The event falls at 3 seconds and the waiter looks once a second, so a wait that heeds it ends at
// 4 and one that does not runs to its limit of 10. The result is 1 when time runs out. Shutdown
// gives 0 just as a reached target does, so the result alone does not tell the two apart.
const WaitCase kWaitCases[] = {
    {"TargetReached", false, 0, 0, 0, 4},
    {"TimedOut", false, 3, 1, 0, 10},
    {"ShutdownEndsIt", false, 1, 0, 0, 4},
    // A force flush during a census's wait is not for it: the wait goes on
    // and the flag stays for the trace thread.
    {"FlushLeftForItsOwner", false, 2, 1, 1, 10},
    {"TraceThreadTakesTheFlush", true, 2, 0, 0, 4},
};

class WaitInt : public AgentTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitInt, EndsAndClearsAsItsCallerAsks) {
    const WaitCase& c = GetParam();
    std::atomic<int> counter{0};
    // The -1 stands for still waiting, because the wait itself gives 0 or 1 in these cases;
    // AdvanceUntil below goes on until it changes.
    std::atomic<int> rc{-1};
    std::thread waiter([&] { rc = pi_wait_int(&counter, 1, 10, c.honour_flush); });
    uint64_t start = agent_clock::now_ms();
    AdvanceSeconds(3);
    ASSERT_TRUE(agent_clock::wait_sleepers(1)); // checked at 3 seconds, asleep again
    if (c.event == 0)
        pi_increment_int(&counter);
    else if (c.event == 1)
        shutdown_flag = 1;
    else if (c.event == 2)
        flush_flag = 1;
    AdvanceUntil([&] { return rc.load() >= 0; });
    waiter.join();
    EXPECT_EQ(c.rc, rc.load());
    EXPECT_EQ(c.flush_after, flush_flag.load());
    EXPECT_EQ(static_cast<uint64_t>(c.seconds) * 1000, agent_clock::now_ms() - start);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitInt, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& row) { return row.param.name; });

TEST_F(Util, WaitSemaphoreResults) {
    std::atomic<int> flag{1};
    // The result is 1 only when the values became equal after a wait. It is 0 both when they are
    // equal on entry and when shutdown ends the wait, as the last part of this test shows.
    EXPECT_EQ(0, pi_wait_semaphore(&flag, 1)); // equal at once
    flag = 0;
    std::atomic<int> rc{-1};
    std::thread waiter([&] { rc = pi_wait_semaphore(&flag, 1); });
    AdvanceSeconds(2);
    flag = 1;
    AdvanceUntil([&] { return rc.load() >= 0; });
    waiter.join();
    EXPECT_EQ(1, rc.load());
    flag = 0;
    // Reset after the join and before the next thread starts, or the second AdvanceUntil would see
    // the old 1 and end at once.
    rc = -1;
    std::thread stopped([&] { rc = pi_wait_semaphore(&flag, 1); });
    AdvanceSeconds(1);
    shutdown_flag = 1;
    AdvanceUntil([&] { return rc.load() >= 0; });
    stopped.join();
    EXPECT_EQ(0, rc.load());
}

// ---------------------------------------------------------------------------
// The thread layer
// ---------------------------------------------------------------------------

std::atomic<int> seen_count{0};
std::atomic<int> release_threads{0};

void* CountingThread(void*) {
    seen_count = ps_thread_count(); // the thread already counts itself
    // Keeps the thread alive until the test opens the gate, so that the count cannot fall while it
    // is checked. This sleep runs in real time and needs no advance of the agent's clock.
    while (release_threads.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ps_thread_exit(7);
}

TEST_F(Util, ConcurrentThreadsCountedFromBeforeTheyRun) {
    release_threads = 0;
    seen_count = 0;
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) {
        pthread_t handle{};
        ASSERT_EQ(
            0, ps_thread_create(reinterpret_cast<void*>(static_cast<intptr_t>(i)), CountingThread, &handle));
    }
    // The exact number holds straight after the loop because a thread is counted by the time its
    // create call returns, and none can leave while the gate is shut.
    EXPECT_EQ(kThreads, ps_thread_count());
    EXPECT_TRUE(Eventually([] { return seen_count.load() > 0; }));
    EXPECT_GE(ps_max_thread_count(), kThreads);
    release_threads = 1;
    // The threads are not joined, so the count falling to 0 is the sign that they have left.
    // Without this wait a later reset of the gate could catch one still looping.
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
}

// ---------------------------------------------------------------------------
// The device table
// ---------------------------------------------------------------------------

device_entry* Table(const std::vector<std::pair<int, uint32_t>>& rows) {
    auto* table = static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * (rows.size() + 1)));
    for (size_t i = 0; i < rows.size(); ++i) {
        table[i].model = rows[i].first;
        table[i].subsystem_id = rows[i].second;
        table[i].conn_type = 1;
        std::snprintf(table[i].dev_name, sizeof table[i].dev_name, "\\\\.\\PhysicalDrive%zu", i);
    }
    return table;
}

TEST_F(Util, MergePublishesAndBuildsSubsystems) {
    // 0xA comes twice but is recorded once, 0xB drops out as a pseudo row, and 0xC and 0 with
    // models 3 and 2 leave no entry. The ids 0x101 to 0x111 then follow 0xA, so index n holds
    // 0x100 + n up to 0x10F at index 15.
    std::vector<std::pair<int, uint32_t>> rows = {{10, 0xA}, {18, 0xB}, {10, 0xA}, {3, 0xC}, {2, 0}};
    for (uint32_t id = 1; id <= 17; ++id)
        rows.push_back({10, 0x100 + id});
    new_devices = Table(rows);
    new_devices[1].conn_type = 4; // pseudo rows make no subsystem
    pi_merge_devices(static_cast<int>(rows.size()));
    EXPECT_EQ(nullptr, new_devices);
    ASSERT_EQ(static_cast<int>(rows.size()), device_count.load());
    EXPECT_STREQ("\\\\.\\PhysicalDrive3", devices[3].dev_name);
    ASSERT_EQ(PI_MAX_SUBSYSTEMS, subsystem_count.load());
    EXPECT_EQ(3, subsystems[0].type);
    EXPECT_EQ(0xAu, subsystems[0].identifier);
    EXPECT_EQ(-1, subsystems[0].utility_row);
    EXPECT_EQ(0x101u, subsystems[1].identifier);  // 0xB was a pseudo row
    EXPECT_EQ(0x10Fu, subsystems[15].identifier); // the 17th identifier is not recorded

    // A second merge replaces the subsystem list and does not add to it. Model 18 gives type 10,
    // where model 10 gave type 3 above.
    new_devices = Table({{18, 0xD}});
    pi_merge_devices(1);
    ASSERT_EQ(1, subsystem_count.load());
    EXPECT_EQ(10, subsystems[0].type);
}

std::atomic<int> merge_may_end{0};
void* TransientThread(void*) {
    while (merge_may_end.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ps_thread_exit(0);
}

TEST_F(Util, ConcurrentMergeWaitsForTransientThreads) {
    merge_may_end = 0;
    pthread_t handle{};
    ASSERT_EQ(0, ps_thread_create(nullptr, TransientThread, &handle));
    new_devices = Table({{10, 1}});
    std::atomic<bool> merged{false};
    // The merge blocks on the agent's clock while a counted thread lives, so it needs a thread of
    // its own while the test advances time. This one is a plain std::thread, outside the thread
    // layer's count.
    std::thread census([&] {
        pi_merge_devices(1);
        merged = true;
    });
    AdvanceSeconds(3);
    EXPECT_FALSE(merged.load());
    merge_may_end = 1;
    AdvanceUntil([&] { return merged.load(); });
    census.join();
    EXPECT_EQ(1, device_count.load());
}

TEST_F(Util, CensusWithoutMachinePublishesAnEmptyTable) {
    ::setenv("OSTREL_MACHINE", (root_ / "none").c_str(), 1);
    EXPECT_EQ(0, ps_get_devices());
    EXPECT_EQ(0, device_count.load());
    EXPECT_EQ(0, subsystem_count.load());
    EXPECT_EQ(-1, pi_rnw_number_devices("\\\\.\\Ostrel"));
}

TEST_F(Util, OpenFileListKeepsTwentyOpens) {
    std::vector<HANDLE> opened;
    for (int i = 0; i < 21; ++i) {
        std::string path = root_ / ("f" + std::to_string(i));
        WriteFile(path, "x");
        HANDLE h = ps_open(path.c_str(), GENERIC_READ, 1);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        opened.push_back(h);
    }
    EXPECT_EQ(PS_OPEN_FILE_SLOTS, ps_open_file_count()); // the 21st works but is not listed
    // The unlisted 21st handle must close like the others, and its close must not take the count
    // below 0.
    for (HANDLE h : opened)
        EXPECT_EQ(0, ps_close(h));
    EXPECT_EQ(0, ps_open_file_count());
    EXPECT_EQ(INVALID_HANDLE_VALUE, ps_open((root_ / "missing").c_str(), GENERIC_READ, 1));
}

} // namespace
} // namespace agenttest

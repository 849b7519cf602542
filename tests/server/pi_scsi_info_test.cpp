// The census's device-information workers on the agent's virtual clock: the
// wait for every worker, its time-out, shutdown and a force flush during it.
// Rows of connection type 4 need no device, so the workers finish at once
// unless the test holds one.
#include "agent_fixture.h"

#include "pi_scsi_info.h"
#include "pi_util.h"

#include <atomic>
#include <thread>

namespace agenttest {
namespace {

std::atomic<int> held_start{-1};  // the slice the hook holds
std::atomic<int> release_held{0}; // lets it go
std::atomic<int> held_now{0};     // it is being held
std::atomic<int> slices_reported{0};

void HoldOneWorker(int start, int) {
    if (start == held_start.load()) {
        held_now = 1;
        while (release_held.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held_now = 0;
    }
    slices_reported.fetch_add(1);
}

class DevInfoWorkers : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        held_start = -1;
        release_held = 0;
        held_now = 0;
        slices_reported = 0;
        pi_dev_info_worker_hook = HoldOneWorker;
    }

    void TearDown() override {
        release_held = 1;
        AgentTest::TearDown();
        pi_dev_info_worker_hook = nullptr;
        if (new_devices != nullptr)
            ps_free(new_devices);
        new_devices = nullptr;
    }

    static void PseudoRows(int rows) {
        new_devices = static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * static_cast<size_t>(rows)));
        for (int i = 0; i < rows; ++i) {
            new_devices[i].conn_type = 4;
            std::snprintf(new_devices[i].product_id, sizeof new_devices[i].product_id, "AB CD");
            new_devices[i].inq_done = 1;
        }
        new_device_count = rows;
    }

    // Starts pi_get_dev_info on a thread of its own.
    void StartCensus(int rows) {
        census_ = std::thread([this, rows] {
            pi_get_dev_info(rows);
            returned_ = true;
        });
    }

    void JoinCensus() {
        AdvanceUntil([this] { return returned_.load(); });
        census_.join();
    }

    std::thread census_;
    std::atomic<bool> returned_{false};
};

TEST_F(DevInfoWorkers, ConcurrentSlicesOfAHundredEachCompleteTheirRows) {
    PseudoRows(250);
    StartCensus(250);
    JoinCensus();
    EXPECT_EQ(3, slices_reported.load()); // 0-99, 100-199, 200-249 on workers of their own
    for (int i = 0; i < 250; ++i) {
        ASSERT_STREQ("AB", new_devices[i].product_id) << i; // cut at its first blank
        ASSERT_EQ(0, new_devices[i].inq_done) << i;
    }
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
}

TEST_F(DevInfoWorkers, FewerThanAHundredRowsInTheCallingThread) {
    PseudoRows(99);
    pi_get_dev_info(99);
    EXPECT_EQ(0, slices_reported.load()); // no worker
    EXPECT_STREQ("AB", new_devices[98].product_id);
}

TEST_F(DevInfoWorkers, ConcurrentWorkerOutlivingTheTimeOutIsWaitedFor) {
    PseudoRows(250);
    held_start = 200;
    StartCensus(250);
    ASSERT_TRUE(Eventually([] { return held_now.load() == 1; }));
    // Past the time-out of 15 seconds a row, the census still waits.
    AdvanceSeconds(15 * 250 + 120);
    EXPECT_FALSE(returned_.load());
    release_held = 1;
    JoinCensus();
    EXPECT_EQ(3, slices_reported.load());
}

TEST_F(DevInfoWorkers, ConcurrentForceFlushDoesNotEndTheWaitNorIsItEaten) {
    PseudoRows(150);
    held_start = 100;
    StartCensus(150);
    ASSERT_TRUE(Eventually([] { return held_now.load() == 1; }));
    flush_flag = 1;
    AdvanceSeconds(30);
    EXPECT_FALSE(returned_.load());
    release_held = 1;
    JoinCensus();
    EXPECT_EQ(1, flush_flag.load()); // left for the trace copy
}

TEST_F(DevInfoWorkers, ConcurrentShutdownEndsTheWait) {
    PseudoRows(150);
    held_start = 0;
    StartCensus(150);
    ASSERT_TRUE(Eventually([] { return held_now.load() == 1; }));
    AdvanceSeconds(5);
    shutdown_flag = 1;
    JoinCensus();
    EXPECT_EQ(1, held_now.load()); // the held worker still runs: its record outlives the census
    release_held = 1;
    EXPECT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
}

} // namespace
} // namespace agenttest

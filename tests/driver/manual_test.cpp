// A path taken into and out of service in someone's name: the state and
// mode it is left in, the event that names the actor, the error bookkeeping
// an online clears, and the adapter's states, modes and reference count.
#include "topology_fixture.h"

#include "manual.h"

namespace {

using topology_test::Address;
using topology_test::CountEvents;
using topology_test::Events;
using topology_test::TopologyTest;

// Tests drive one path through the helpers below, then read the path, disk, adapter and event ring
// directly. The two paths share an adapter, so adapter-level results depend on both of them, while
// each disk stands or falls with its single path.
class ManualPathTest : public TopologyTest {
protected:
    // Two LUNs behind two targets of one adapter (port 2): each disk has one
    // path, and the adapter counts two.
    void SetUp() override {
        // A fatal assertion only returns from the function it fails in, so without this wrapper a
        // failed base SetUp would go on to claim paths on a half-built topology.
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        first_ = ClaimOk("MANUAL-1", Address(2, 0, 0, 0));
        second_ = ClaimOk("MANUAL-2", Address(2, 0, 1, 0));
        ASSERT_NE(nullptr, first_.path);
        ASSERT_NE(nullptr, second_.path);
        // The adapter tests expect both paths to be counted in one record, so a split into two
        // adapters stops every test here.
        ASSERT_EQ(first_.path->Adapter, second_.path->Adapter);
        adapter_ = first_.path->Adapter;
        // Emptied last, so that nothing logged while claiming is counted by tests that expect
        // exactly one event or none.
        GmEventRingReset();
    }

    // The result says whether the path's state changed, not whether the request was accepted: an
    // already open path gives FALSE although its errors are cleared. Passing FALSE for raise keeps
    // the event out of the ring.
    BOOLEAN Online(topology_test::Claimed& c, LONG caller, BOOLEAN raise = TRUE) {
        KIRQL irql;
        // The disk's lock is held across the whole call. Acquiring it raises the IRQL, and the
        // value saved here must go back to the release.
        KeAcquireSpinLock(&c.disk->Lock, &irql);
        BOOLEAN changed = GmPathManualOnline(context_, c.disk, c.path->PathNumber, caller, raise);
        KeReleaseSpinLock(&c.disk->Lock, irql);
        return changed;
    }

    // Both operations leave an open path Dead. They differ in the mode: DD_PATH_OP_OFFLINE marks
    // it manual offline, DD_PATH_OP_DEAD leaves the mode as it was.
    BOOLEAN Offline(topology_test::Claimed& c, ULONG operation, LONG caller, BOOLEAN raise = TRUE) {
        KIRQL irql;
        KeAcquireSpinLock(&c.disk->Lock, &irql);
        BOOLEAN changed = GmPathManualOffline(context_, c.disk, c.path->PathNumber, operation, caller, raise);
        KeReleaseSpinLock(&c.disk->Lock, irql);
        return changed;
    }

    // Every field gets a nonzero value, so one that an online fails to clear shows up in the
    // checks for zero.
    void Dirty(PPathInfo path) {
        path->ErrorCount = 4;
        path->RetryCount = 3;
        path->ErrorMark = 2;
        path->First_Error_Time.QuadPart = 12345;
    }

    topology_test::Claimed first_;
    topology_test::Claimed second_;
    PadapterInfo adapter_ = NULL;
};

TEST_F(ManualPathTest, OnlineBringsADeadPathBackInTheCallersName) {
    struct Row {
        LONG caller;
        NTSTATUS event;
    } rows[] = {{DD_CALLER_DRIVER, 0x40070006},
                {DD_CALLER_OSTRELSRV, 0x40070007},
                {DD_CALLER_OSTREL, 0x40070008},
                {DD_CALLER_LANECHECK, 0x40070009}};
    // The path must be Open before the first round, because the offline in the loop has to report
    // a change. Each round's online leaves it Open for the next.
    BringOnline(first_.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "caller " << row.caller);
        GmEventRingReset();
        // Taken out without an event, so the single event expected further down can only come from
        // the online under test.
        ASSERT_TRUE(Offline(first_, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL, FALSE));
        ASSERT_EQ(DD_PATH_MODE_MANUAL_OFFLINE, (LONG)first_.path->PathMode);
        Dirty(first_.path);
        // This counter belongs to the disk, not the path, so Dirty does not touch it; the online
        // has to clear it as well.
        first_.disk->DiskCounter = 9;

        EXPECT_TRUE(Online(first_, row.caller));
        EXPECT_EQ(PathOpen, ReadNoFence(&first_.path->PathState));
        EXPECT_EQ(DD_PATH_MODE_NORMAL, (LONG)first_.path->PathMode);
        EXPECT_EQ(0u, first_.path->ErrorCount);
        EXPECT_EQ(0u, first_.path->RetryCount);
        EXPECT_EQ(0u, first_.path->ErrorMark);
        EXPECT_EQ(0, first_.path->First_Error_Time.QuadPart);
        EXPECT_EQ(0, first_.disk->DiskCounter);
        std::vector<GM_EVENT_RECORD> events = Events();
        // Fatal on purpose: the lines below index events[0], which does not exist when nothing was
        // logged.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(row.event, events[0].Id);
        EXPECT_EQ(first_.disk, events[0].Record);
        EXPECT_EQ(first_.path->PathNumber, events[0].Value);
    }
}

TEST_F(ManualPathTest, OnlineOfAnOpenPathOnlyClearsItsErrors) {
    BringOnline(first_.path);
    Dirty(first_.path);
    // FALSE here means that the state did not change. The error bookkeeping is still cleared, and
    // the active count stays at 1 because the path was already counted when it was first opened.
    EXPECT_FALSE(Online(first_, DD_CALLER_OSTRELSRV, FALSE));
    EXPECT_EQ(PathOpen, ReadNoFence(&first_.path->PathState));
    EXPECT_EQ(0u, first_.path->ErrorCount);
    EXPECT_EQ(1, ReadNoFence(&first_.disk->ActivePathCount)) << "counted once";
    EXPECT_TRUE(Events().empty());
}

TEST_F(ManualPathTest, OnlineOfAVerifyingPathOpensIt) {
    KIRQL irql;
    KeAcquireSpinLock(&first_.disk->Lock, &irql);
    // Verifying is set directly under the disk's lock, to show that an online does not need a Dead
    // path to start from.
    ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, first_.path, PathVerifying));
    KeReleaseSpinLock(&first_.disk->Lock, irql);
    EXPECT_TRUE(Online(first_, DD_CALLER_DRIVER, FALSE));
    EXPECT_EQ(PathOpen, ReadNoFence(&first_.path->PathState));
}

TEST_F(ManualPathTest, OfflineAndDeadTakeAnOpenPathOutInTheCallersName) {
    struct Row {
        ULONG operation;
        LONG caller;
        // Kept unsigned because a value such as 0x8007000B does not fit a signed 32-bit NTSTATUS,
        // and brace initialization rejects that narrowing. The 0x4007xxxx values of the online
        // table do fit.
        ULONG event;
        LONG mode;
        const char* text; // the event's free text, its last string
    } rows[] = {
        {DD_PATH_OP_OFFLINE, DD_CALLER_DRIVER, 0x8007000B, DD_PATH_MODE_MANUAL_OFFLINE, ""},
        {DD_PATH_OP_OFFLINE, DD_CALLER_OSTRELSRV, 0x8007000C, DD_PATH_MODE_MANUAL_OFFLINE, ""},
        {DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL, 0x8007000D, DD_PATH_MODE_MANUAL_OFFLINE, ""},
        {DD_PATH_OP_OFFLINE, DD_CALLER_LANECHECK, 0x8007000E, DD_PATH_MODE_MANUAL_OFFLINE, ""},
        {DD_PATH_OP_DEAD, DD_CALLER_DRIVER, 0x8007000F, DD_PATH_MODE_NORMAL, ""},
        {DD_PATH_OP_DEAD, DD_CALLER_OSTRELSRV, 0x80070010, DD_PATH_MODE_NORMAL, ""},
        // No dead message names these two: their offline message does, and
        // the free text says the path was set dead.
        {DD_PATH_OP_DEAD, DD_CALLER_OSTREL, 0x8007000D, DD_PATH_MODE_NORMAL,
         "Path set to dead, not manual offline."},
        {DD_PATH_OP_DEAD, DD_CALLER_LANECHECK, 0x8007000E, DD_PATH_MODE_NORMAL,
         "Path set to dead, not manual offline."},
    };
    BringOnline(first_.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "operation " << row.operation << " caller " << row.caller);
        // Starting from the normal mode shows what the operation itself did: an offline row must
        // change it, a dead row must leave it.
        first_.path->PathMode = DD_PATH_MODE_NORMAL;
        GmEventRingReset();
        EXPECT_TRUE(Offline(first_, row.operation, row.caller));
        EXPECT_EQ(PathDead, ReadNoFence(&first_.path->PathState));
        EXPECT_EQ(row.mode, (LONG)first_.path->PathMode);
        // The disk has only this path, so its active count falls from 1 to 0.
        EXPECT_EQ(0, ReadNoFence(&first_.disk->ActivePathCount));
        std::vector<GM_EVENT_RECORD> events = Events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(row.event, (ULONG)events[0].Id);
        EXPECT_EQ(first_.path->PathNumber, events[0].Value);
        // StringCount is unsigned, so with a count of 0 the index below would wrap round instead
        // of becoming -1.
        ASSERT_LT(0u, events[0].StringCount);
        EXPECT_STREQ(row.text, events[0].Strings[events[0].StringCount - 1]);
        // Reopens the path for the next row without logging.
        ASSERT_TRUE(Online(first_, DD_CALLER_DRIVER, FALSE));
    }
}

TEST_F(ManualPathTest, AManualOfflinePathKeepsItsModeWhenSetDeadAgain) {
    BringOnline(first_.path);
    ASSERT_TRUE(Offline(first_, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL));
    // Drops the event of the offline above, so the counts at the end belong to the two calls that
    // change nothing.
    GmEventRingReset();
    // A path that is not Open is not changed, but the event still tells
    // what was asked.
    EXPECT_FALSE(Offline(first_, DD_PATH_OP_DEAD, DD_CALLER_DRIVER));
    EXPECT_FALSE(Offline(first_, DD_PATH_OP_OFFLINE, DD_CALLER_OSTRELSRV));
    EXPECT_EQ(PathDead, ReadNoFence(&first_.path->PathState));
    EXPECT_EQ(DD_PATH_MODE_MANUAL_OFFLINE, (LONG)first_.path->PathMode);
    EXPECT_EQ(1u, CountEvents((NTSTATUS)0x8007000F));
    EXPECT_EQ(1u, CountEvents((NTSTATUS)0x8007000C));
}

TEST_F(ManualPathTest, AnUnknownCallerOrOperationChangesNothing) {
    BringOnline(first_.path);
    // The errors tell a refused online from one that finds the path already open: both return
    // FALSE, but the second would take ErrorCount from 4 to 0.
    Dirty(first_.path);
    for (LONG caller : {99, 104, -1}) {
        SCOPED_TRACE(testing::Message() << "caller " << caller);
        EXPECT_FALSE(Offline(first_, DD_PATH_OP_OFFLINE, caller));
        EXPECT_FALSE(Offline(first_, DD_PATH_OP_DEAD, caller));
        EXPECT_FALSE(Online(first_, caller));
        EXPECT_EQ(PathOpen, ReadNoFence(&first_.path->PathState));
        EXPECT_EQ(4u, first_.path->ErrorCount) << "not even the errors are cleared";
    }
    // An online request is not accepted through the offline routine, even from a known caller, and
    // neither is an operation number it does not know.
    EXPECT_FALSE(Offline(first_, DD_PATH_OP_ONLINE, DD_CALLER_DRIVER));
    EXPECT_FALSE(Offline(first_, 7, DD_CALLER_DRIVER));
    EXPECT_EQ(PathOpen, ReadNoFence(&first_.path->PathState));
    // A slot without a path is no path to change.
    EXPECT_FALSE(GmPathManualOnline(context_, first_.disk, 5, DD_CALLER_DRIVER, TRUE));
    EXPECT_FALSE(
        GmPathManualOffline(context_, first_.disk, GM_NO_PATH, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, TRUE));
    // Covers every call in this test. A refused request logs nothing, unlike an accepted offline
    // that merely finds the path already Dead.
    EXPECT_TRUE(Events().empty());
}

TEST_F(ManualPathTest, TheAdapterFollowsItsPaths) {
    BringOnline(first_.path);
    BringOnline(second_.path);
    ASSERT_EQ(2, ReadNoFence(&adapter_->PathCount));
    ASSERT_EQ(2, ReadNoFence(&adapter_->ActivePathCount));
    InterlockedExchange(&adapter_->RefPathCount, 1); // lower than the path count: raised by the operations

    // The steps build on each other and must stay in this order. The adapter's active paths go 2,
    // 1, 0, 1, 2, which gives degraded, failed, degraded and normal; the mode is manual offline
    // only while none is left.
    struct Step {
        const char* what;
        bool online;
        topology_test::Claimed* path;
        LONG state;
        LONG mode;
        LONG refState;
        LONG refMode;
    } steps[] = {
        {"one of two offline", false, &first_, DD_ADAPTER_STATE_DEGRADED, DD_ADAPTER_MODE_ACTIVE,
         DD_ADAPTER_STATE_DEGRADED, DD_ADAPTER_MODE_ACTIVE},
        {"both offline", false, &second_, DD_ADAPTER_STATE_FAILED, DD_ADAPTER_MODE_MANUAL_OFFLINE,
         DD_ADAPTER_STATE_FAILED, DD_ADAPTER_MODE_MANUAL_OFFLINE},
        {"one back", true, &first_, DD_ADAPTER_STATE_DEGRADED, DD_ADAPTER_MODE_ACTIVE,
         DD_ADAPTER_STATE_DEGRADED, DD_ADAPTER_MODE_ACTIVE},
        {"both back", true, &second_, DD_ADAPTER_STATE_NORMAL, DD_ADAPTER_MODE_ACTIVE,
         DD_ADAPTER_STATE_NORMAL, DD_ADAPTER_MODE_ACTIVE},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.online)
            EXPECT_TRUE(Online(*step.path, DD_CALLER_OSTREL));
        else
            EXPECT_TRUE(Offline(*step.path, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL));
        EXPECT_EQ(step.state, ReadNoFence(&adapter_->State));
        EXPECT_EQ(step.mode, adapter_->Mode);
        EXPECT_EQ(step.refState, ReadNoFence(&adapter_->RefState));
        EXPECT_EQ(step.refMode, adapter_->RefMode);
        // Raised from 1 to 2 by the first step and then constant: it follows the number of paths,
        // not how many of them are active.
        EXPECT_EQ(2, ReadNoFence(&adapter_->RefPathCount));
    }
}

TEST_F(ManualPathTest, NoStateChangeLeavesTheAdapterAlone) {
    BringOnline(first_.path);
    adapter_->Mode = DD_ADAPTER_MODE_MANUAL_OFFLINE; // poisoned: only a change rewrites it
    // An arbitrary marker. If the online recomputed the adapter although the path was already
    // Open, this value and the mode above would be overwritten.
    InterlockedExchange(&adapter_->State, 0x55);
    EXPECT_FALSE(Online(first_, DD_CALLER_DRIVER));
    EXPECT_EQ(DD_ADAPTER_MODE_MANUAL_OFFLINE, adapter_->Mode);
    EXPECT_EQ(0x55, ReadNoFence(&adapter_->State));
}

} // namespace

// The path state machine and what it keeps: the active counts of the disk,
// the failover group and the adapter, the adapter's state and reference
// state, the preferred-controller count; and the lock order under the
// verifier.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "interpret.h"
#include "topology_fixture.h"

namespace topology_test {
namespace {

using driver_test::Printed;

constexpr char kSerial[] = "KV0000000001";

// One path of one LUN, with its disk, group and adapter.
class PathStateTest : public TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        Claimed c = Claim(kSerial, Address(1, 0, 0, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        path_ = c.path;
        disk_ = c.disk;
        simk::TakeDbgPrint();
    }

    struct Counts {
        LONG disk, group, adapter, preferred;
        bool operator==(const Counts&) const = default;
    };
    Counts Now() const {
        return {ReadNoFence(&disk_->ActivePathCount), ReadNoFence(&path_->Group->ActiveDeviceCount),
                ReadNoFence(&path_->Adapter->ActivePathCount), ReadNoFence(&disk_->PreferredPathCount)};
    }

    PPathInfo path_ = NULL;
    PMPDISK disk_ = NULL;
};

// From (row) to (column): '=' the same state, changes nothing and succeeds;
// 'Y' allowed; '.' refused with STATUS_INVALID_PARAMETER, nothing changed.
// Columns, like rows: Closed Open Dead Invalid ClosedAndDead Unknown
// Initializing Verifying Closing.
const char* const kMoves[] = {
    /* Closed        */ "=.....Y..",
    /* Open          */ "Y=Y.....Y",
    /* Dead          */ "YY=.....Y",
    /* Invalid       */ "...=.....",
    /* ClosedAndDead */ "....=....",
    /* Unknown       */ ".....=...",
    /* Initializing  */ "Y.....=YY",
    /* Verifying     */ "YY.....=Y",
    /* Closing       */ "Y.......=",
};

TEST_F(PathStateTest, EveryMoveOfTheMachine) {
    // Preferred controller known and this path on it, so its count moves too.
    disk_->PreferredControllerKnown = 1;
    disk_->PreferredController = 0x0102;
    path_->ControllerNumber = 0x02;
    for (ULONG from = 0; from <= PathClosing; from++) {
        for (ULONG to = 0; to <= PathClosing; to++) {
            SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(to));
            char expected = kMoves[from][to];
            // The counts stand as a path in `from` leaves them, above 0.
            LONG base = from == PathOpen ? 6 : 5;
            InterlockedExchange(&path_->PathState, (LONG)from);
            InterlockedExchange(&disk_->ActivePathCount, base);
            InterlockedExchange(&path_->Group->ActiveDeviceCount, base);
            InterlockedExchange(&path_->Adapter->ActivePathCount, base);
            InterlockedExchange(&disk_->PreferredPathCount, base);

            NTSTATUS status = GmSetPathState(context_, path_, to);
            EXPECT_EQ(expected == '.' ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS, status);
            EXPECT_EQ(expected == 'Y' ? (LONG)to : (LONG)from, ReadNoFence(&path_->PathState));
            EXPECT_EQ(expected == 'Y', GmPathStateMoveAllowed(from, to) != FALSE);

            LONG delta = 0;
            if (expected == 'Y' && to == PathOpen)
                delta = 1;
            if (expected == 'Y' && from == PathOpen)
                delta = -1;
            Counts after = Now();
            EXPECT_EQ((Counts{base + delta, base + delta, base + delta, base + delta}), after);
        }
    }
}

TEST_F(PathStateTest, UnknownStatesAreRefused) {
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSetPathState(context_, path_, 9));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSetPathState(context_, path_, 0xFFFFFFFF));
    EXPECT_EQ(PathInitializing, ReadNoFence(&path_->PathState));
    EXPECT_FALSE(GmPathStateMoveAllowed(9, PathOpen));
}

// Closed to Open is refused; Open to Open changes nothing and succeeds.
TEST_F(PathStateTest, ClosedPathCannotOpenAndOpenStaysOpen) {
    BringOnline(path_);
    EXPECT_EQ((Counts{1, 1, 1, 0}), Now());
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path_, PathOpen));
    EXPECT_EQ((Counts{1, 1, 1, 0}), Now());
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path_, PathClosed));
    EXPECT_EQ((Counts{0, 0, 0, 0}), Now());
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSetPathState(context_, path_, PathOpen));
    EXPECT_EQ(PathClosed, ReadNoFence(&path_->PathState));
    EXPECT_EQ((Counts{0, 0, 0, 0}), Now());
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, ") MPD-000-KV0000000001, Path-0, state 0 to 1 refused.")) << trace;
}

// Each call traces the state it found, and each change the move.
TEST_F(PathStateTest, ChangesAreTraced) {
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path_, PathVerifying));
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, ") MPD-000-KV0000000001, activePathCnt 0, Path-0, curState 6, FOG ")) << trace;
    EXPECT_TRUE(Printed(trace, "-00010000, activeDeviceCount 0.")) << trace;
    EXPECT_TRUE(
        Printed(trace, ") MPD-000-KV0000000001, activePathCnt 0, Path-0, oldState 6, newState 7, FOG "))
        << trace;
    EXPECT_TRUE(Printed(trace, "-00010000, activeDevCnt 0.")) << trace;
    EXPECT_FALSE(Printed(trace, "Unregister")) << trace;

    // Closing to Closed on a disk with a SCSI-3 reservation names the
    // unregistration.
    disk_->ReserveState = DD_RESERVE_SCSI3;
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path_, PathClosing));
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path_, PathClosed));
    trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, ") Unregister Path (Closing->Closed) MPD-000-KV0000000001, activePathCnt 0, "
                               "Path-0, oldState 8, newState 0, FOG "))
        << trace;
}

// ---------------------------------------------------------------------------
// Adapter state and reference state

TEST(AdapterStateTest, ActiveAgainstCount) {
    struct Row {
        LONG active, count, state;
    };
    const Row rows[] = {
        {3, 3, DD_ADAPTER_STATE_NORMAL},    {0, 0, DD_ADAPTER_STATE_NORMAL},
        {1, 3, DD_ADAPTER_STATE_DEGRADED},  {2, 3, DD_ADAPTER_STATE_DEGRADED},
        {0, 3, DD_ADAPTER_STATE_FAILED},    {4, 3, GM_ADAPTER_STATE_OVERCOUNT},
        {1, 0, GM_ADAPTER_STATE_OVERCOUNT}, {-1, 2, DD_ADAPTER_STATE_FAILED},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.state, GmComputeAdapterState(row.active, row.count))
            << "A " << row.active << ", P " << row.count;
}

// Three paths of one LUN behind port 1 (targets 0 to 2): all Open, then out
// one by one.  Leaving Open recomputes the adapter's state against its path
// count and its reference state against its reference count, raised to the
// path count when lower.
TEST_F(TopologyTest, LeavingOpenRecomputesTheAdapter) {
    std::vector<PPathInfo> paths;
    for (UCHAR target = 0; target < 3; target++) {
        Claimed c = Claim(kSerial, Address(1, 0, target, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        BringOnline(c.path);
        paths.push_back(c.path);
    }
    PadapterInfo adapter = paths[0]->Adapter;
    EXPECT_EQ(3, ReadNoFence(&adapter->ActivePathCount));
    EXPECT_EQ(3, ReadNoFence(&adapter->PathCount));
    // The reference count is lowered as a reset of references might leave it.
    InterlockedExchange(&adapter->RefPathCount, 1);
    adapter->OrigRefPathCount = 1;

    struct Step {
        ULONG state; // of the next path that leaves Open
        LONG active, state_, refPaths, refState;
    };
    const Step steps[] = {
        {PathDead, 2, DD_ADAPTER_STATE_DEGRADED, 3, DD_ADAPTER_STATE_DEGRADED},
        {PathClosing, 1, DD_ADAPTER_STATE_DEGRADED, 3, DD_ADAPTER_STATE_DEGRADED},
        {PathClosed, 0, DD_ADAPTER_STATE_FAILED, 3, DD_ADAPTER_STATE_FAILED},
    };
    for (ULONG i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[i], steps[i].state));
        EXPECT_EQ(steps[i].active, ReadNoFence(&adapter->ActivePathCount));
        EXPECT_EQ(steps[i].state_, ReadNoFence(&adapter->State));
        EXPECT_EQ(steps[i].refPaths, ReadNoFence(&adapter->RefPathCount));
        EXPECT_EQ(steps[i].refState, ReadNoFence(&adapter->RefState));
        EXPECT_EQ(1, adapter->OrigRefPathCount);
    }

    // Entering Open changes counts only; the next leave recomputes.
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathOpen));
    EXPECT_EQ(DD_ADAPTER_STATE_FAILED, ReadNoFence(&adapter->State));
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathDead));
    EXPECT_EQ(DD_ADAPTER_STATE_FAILED, ReadNoFence(&adapter->State));

    // More paths active than counted.
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathOpen));
    InterlockedExchange(&adapter->ActivePathCount, 5);
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathDead));
    EXPECT_EQ(GM_ADAPTER_STATE_OVERCOUNT, ReadNoFence(&adapter->State));
    InterlockedExchange(&adapter->ActivePathCount, 3);
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathOpen));
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathDead));
    EXPECT_EQ(DD_ADAPTER_STATE_NORMAL, ReadNoFence(&adapter->State));
    EXPECT_EQ(DD_ADAPTER_STATE_NORMAL, ReadNoFence(&adapter->RefState));
}

// After a request, an adapter without Open paths has its four active I/O
// counters set to 0.
TEST_F(PathStateTest, IdleAdapterActiveCountersAreCleared) {
    PadapterInfo adapter = path_->Adapter;
    struct Row {
        const char* label;
        bool open;
        uint32_t counters[4]; // read io, write io, read sectors, write sectors
        bool cleared;
    };
    const Row rows[] = {
        {"no open path, counters left", false, {2, 0, 16, 0}, true},
        {"no open path, one counter", false, {0, 0, 0, 1}, true},
        {"no open path, all zero", false, {0, 0, 0, 0}, false},
        {"an open path", true, {2, 1, 16, 8}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.open)
            BringOnline(path_);
        adapter->Stats.active_read_io = row.counters[0];
        adapter->Stats.active_write_io = row.counters[1];
        adapter->Stats.active_read_sector = row.counters[2];
        adapter->Stats.active_write_sector = row.counters[3];
        adapter->Stats.total_read_io = 9;
        simk::TakeDbgPrint();

        EXPECT_EQ(row.cleared, GmClearAdapterActiveCounters(context_, adapter) != FALSE);
        static const uint32_t kZero[4] = {0, 0, 0, 0};
        const uint32_t* expected = row.cleared ? kZero : row.counters;
        EXPECT_EQ(expected[0], adapter->Stats.active_read_io);
        EXPECT_EQ(expected[1], adapter->Stats.active_write_io);
        EXPECT_EQ(expected[2], adapter->Stats.active_read_sector);
        EXPECT_EQ(expected[3], adapter->Stats.active_write_sector);
        EXPECT_EQ(9u, adapter->Stats.total_read_io);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(row.cleared, Printed(trace, "SCSI Port 1 beforeClear active_read_io ")) << trace;
        EXPECT_EQ(row.cleared, Printed(trace, "SCSI Port 1 afterClear active_read_io 0, active_write_io 0, "
                                              "active_read_sector 0, active_write_sector 0."))
            << trace;
    }
}

// ---------------------------------------------------------------------------
// The preferred controller: the disk keeps the whole 16-bit group number,
// the path its low byte.

TEST(PreferredControllerTest, LowByteOfTheGroupNumber) {
    struct Row {
        ULONG known, preferred, controller;
        bool on;
    };
    const Row rows[] = {
        {0, 5, 5, false},     {1, 5, 5, true},         {2, 5, 5, true},      {1, 0x105, 5, true},
        {1, 0x106, 5, false}, {1, 0x105, 0x105, true}, {3, 0xFF00, 0, true}, {1, 0, 1, false},
    };
    for (const Row& row : rows) {
        MPDISK disk{};
        PathInfo path{};
        disk.PreferredControllerKnown = row.known;
        disk.PreferredController = row.preferred;
        path.ControllerNumber = row.controller;
        EXPECT_EQ(row.on, GmIsOnPreferredController(&disk, &path) != FALSE)
            << row.known << " " << row.preferred << " " << row.controller;
    }
    EXPECT_FALSE(GmIsOnPreferredController(NULL, NULL));
}

// Open paths on controllers 1, 1 and 2: the count follows the preferred
// controller, and is recounted when it changes.
TEST_F(TopologyTest, PreferredPathCountFollowsTheController) {
    std::vector<PPathInfo> paths;
    const ULONG controllers[] = {1, 1, 2};
    PMPDISK disk = NULL;
    for (UCHAR i = 0; i < 3; i++) {
        Claimed c = Claim(kSerial, Address(1, 0, i, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        c.path->ControllerNumber = controllers[i];
        paths.push_back(c.path);
        disk = c.disk;
    }
    disk->PreferredControllerKnown = 1;
    disk->PreferredController = 0x0201; // group 513, low byte 1
    for (PPathInfo path : paths)
        BringOnline(path);
    EXPECT_EQ(2, ReadNoFence(&disk->PreferredPathCount));
    EXPECT_EQ(3, ReadNoFence(&disk->ActivePathCount));

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->PreferredController = 0x0202;
    GmRecountPreferredPaths(disk);
    KeReleaseSpinLock(&disk->Lock, irql);
    EXPECT_EQ(1, ReadNoFence(&disk->PreferredPathCount));

    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[2], PathDead));
    EXPECT_EQ(0, ReadNoFence(&disk->PreferredPathCount));
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathDead));
    EXPECT_EQ(0, ReadNoFence(&disk->PreferredPathCount));
    EXPECT_EQ(1, ReadNoFence(&disk->ActivePathCount));

    disk->PreferredControllerKnown = 0;
    KeAcquireSpinLock(&disk->Lock, &irql);
    GmRecountPreferredPaths(disk);
    KeReleaseSpinLock(&disk->Lock, irql);
    EXPECT_EQ(0, ReadNoFence(&disk->PreferredPathCount));
}

// ---------------------------------------------------------------------------
// Concurrency

// Many threads move one path between Open and Dead at once.  Each change is
// one compare-exchange, so the counts always match the state the path ends
// in; a check-then-exchange would count a move twice.
TEST_F(PathStateTest, ConcurrentMovesKeepTheCountsExact) {
    SetTraceFlags(0);
    BringOnline(path_);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kRounds; i++) {
                ULONG to = (i + t) % 2 == 0 ? PathDead : PathOpen;
                EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path_, to));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    LONG open = ReadNoFence(&path_->PathState) == PathOpen ? 1 : 0;
    EXPECT_EQ((Counts{open, open, open, 0}), Now());
    EXPECT_EQ(open == 1 ? DD_ADAPTER_STATE_NORMAL : DD_ADAPTER_STATE_FAILED,
              GmComputeAdapterState(ReadNoFence(&path_->Adapter->ActivePathCount),
                                    ReadNoFence(&path_->Adapter->PathCount)));
}

// The locks carry their ranks: taking the driver-wide lock under a disk's
// stops the machine.  The child is forked at the statement, so the test's
// machine root is cleaned up by the parent alone.
TEST_F(PathStateTest, LockOrderIsEnforcedByTheVerifier) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            KIRQL disk;
            KIRQL driver;
            KeAcquireSpinLock(&disk_->Lock, &disk);
            KeAcquireSpinLock(&context_->Lock, &driver);
        },
        "lock order violation: acquiring 'driver-wide' \\(rank 10\\) while holding 'disk' \\(rank 20\\)");
    EXPECT_DEATH(
        {
            KIRQL group;
            KIRQL adapter;
            KeAcquireSpinLock(&path_->Group->Lock, &group);
            KeAcquireSpinLock(&path_->Adapter->Lock, &adapter);
        },
        "lock order violation: acquiring 'adapter'");
}

// A path carries requests while its group is in service and it is Open, or
// Dead on a disk without a SCSI-2 reservation (a dead path is still tried
// before a request fails); never while its group is out of service.
TEST_F(TopologyTest, PathUsableByGroupStateAndReservation) {
    Claimed claimed = ClaimOk("USABLE0001", Address(2, 0, 1, 0));
    ASSERT_NE(nullptr, claimed.path);
    PPathInfo path = claimed.path;
    SetTraceFlags(kTopologyTraces | DL_IO_ERR);
    EXPECT_FALSE(GmIsPathUsable(NULL));
    struct Row {
        LONG fogState;
        LONG pathState;
        ULONG reserveState;
        bool usable;
    } rows[] = {
        {GM_FOG_IN_SERVICE, PathOpen, DD_RESERVE_NONE, true},
        {GM_FOG_IN_SERVICE, PathOpen, DD_RESERVE_SCSI2, true},
        {GM_FOG_IN_SERVICE, PathDead, DD_RESERVE_NONE, true},
        {GM_FOG_IN_SERVICE, PathDead, DD_RESERVE_SCSI3, true},
        {GM_FOG_IN_SERVICE, PathDead, DD_RESERVE_SCSI2, false},
        {GM_FOG_IN_SERVICE, PathVerifying, DD_RESERVE_NONE, false},
        {GM_FOG_IN_SERVICE, PathClosing, DD_RESERVE_NONE, false},
        {GM_FOG_IN_SERVICE, PathClosed, DD_RESERVE_NONE, false},
        {GM_FOG_FAILED, PathOpen, DD_RESERVE_NONE, false},
        {GM_FOG_PATH_REMOVED, PathOpen, DD_RESERVE_NONE, false},
        {GM_FOG_REMOVED, PathDead, DD_RESERVE_NONE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "fog " << row.fogState << " state " << row.pathState << " reserve "
                                        << row.reserveState);
        // The fields are set directly: the rule reads them, whatever road
        // led there.
        InterlockedExchange(&path->Group->FogState, row.fogState);
        InterlockedExchange(&path->PathState, row.pathState);
        claimed.disk->ReserveState = row.reserveState;
        simk::TakeDbgPrint();
        EXPECT_EQ(row.usable, GmIsPathUsable(path) != FALSE);
        EXPECT_EQ(row.fogState != GM_FOG_IN_SERVICE, Printed(simk::TakeDbgPrint(), "GmIsPathUsable("))
            << "only a group out of service is traced";
    }
    // A path not yet in a failover group has nothing to carry a request.
    InterlockedExchange(&path->Group->FogState, GM_FOG_IN_SERVICE);
    InterlockedExchange(&path->PathState, PathOpen);
    PFOG group = path->Group;
    path->Group = NULL;
    EXPECT_FALSE(GmIsPathUsable(path));
    path->Group = group;
    InterlockedExchange(&path->PathState, PathInitializing);
    claimed.disk->ReserveState = DD_RESERVE_NONE;
}

} // namespace
} // namespace topology_test

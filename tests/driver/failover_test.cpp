// The SCSI-2 reservation failover: a disk reserved through its primary path
// keeps the reservation when that path fails, as the storage itself sees it.
// The failover breaks the reservation through a surviving path (a
// break-reservation request, or a bus reset after pseudo-random pauses on
// older systems), takes it again, and holds the disk's I/O meanwhile; one
// RESERVE(6) and the answers it maps; a disk the cluster released
// meanwhile is left alone; and end to end, a host whose reserving link goes
// down keeps writing while the second host keeps meeting RESERVATION CONFLICT.
#include "scsi2_fixture.h"

#include "iosuspend.h"
#include "manual.h"
#include "worker.h"

#include <algorithm>
#include <atomic>

namespace {

using scsi2_test::ClusterResult;
using scsi2_test::Scsi2Test;

class FailoverTest : public Scsi2Test {
protected:
    // A failover refused at its start leaves the disk as it found it: I/O
    // not suspended, and MPIO saw one throttle and its resume.
    void ExpectThrottleUndone(const simmpio::DiskView& before) {
        EXPECT_EQ(0, Read().ioSuspended);
        mpio_->WaitIdle();
        const simmpio::DiskView after = View();
        EXPECT_EQ(before.throttles + 1, after.throttles);
        EXPECT_EQ(before.resumes + 1, after.resumes);
        EXPECT_FALSE(after.throttled);
    }

    // Counts the break-reservation (or bus reset) requests on a slot, or on
    // any path when none is named, and notes whether the disk's I/O gate was
    // held when each arrived.
    struct ResetWatch {
        simstor::FaultRuleId rule = 0;
        std::shared_ptr<std::atomic<LONG>> gateHeld = std::make_shared<std::atomic<LONG>>(-1);
    };
    ResetWatch WatchResets(ULONG code, std::optional<ULONG> slot = std::nullopt) {
        ResetWatch watch;
        simstor::FaultMatch match;
        match.ioctl = code;
        // A bus reset goes to the initiator port, a break to the nexus.
        if (slot && code == IOCTL_STORAGE_RESET_BUS)
            match.hba = storage_->path(PortPath(*slot)).hba;
        else if (slot)
            match.path = PortPath(*slot);
        PMPDISK disk = disk_;
        auto gateHeld = watch.gateHeld;
        watch.rule =
            Fault(match, simstor::FaultCount::UntilRestored(),
                  simstor::FaultAction::Hook(
                      [disk, gateHeld](simstor::Storage&) { *gateHeld = ReadNoFence(&disk->BlockIoCount); },
                      simstor::HookMoment::BeforeCommand));
        return watch;
    }
    uint64_t Fired(const ResetWatch& watch) const {
        std::optional<simstor::FaultInjector::Stats> stats = storage_->faults().RuleStats(watch.rule);
        EXPECT_TRUE(stats.has_value());
        return stats ? stats->fired : 0;
    }

    NTSTATUS FailoverOnTheClock(ULONG failed, ULONG to) {
        NTSTATUS status = STATUS_PENDING;
        OnTheClock([&] { status = GmClusterFailoverSynchronously(context_, disk_, failed, to); });
        return status;
    }

    void SetReserveState(ULONG state) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        disk_->ReserveState = state;
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // A WRITE(10) of one block filled with `fill` at `lba`, sent to the
    // Windows disk as the disk class sends it; its final status.
    NTSTATUS Write(UCHAR fill, ULONG lba) {
        NTSTATUS status = STATUS_PENDING;
        OnTheClock([&] {
            ktest::SrbRequest w;
            w.ReadWrite10(true, lba, 1);
            std::fill(w.data.begin(), w.data.end(), fill);
            status = w.Send(view_.diskDevice);
        });
        return status;
    }

    // The first slot but `skip`, in slot order.
    static ULONG FirstOtherThan(ULONG skip) { return skip == 0 ? 1 : 0; }
};

TEST_F(FailoverTest, TheReservationMovesToTheFirstSurvivingPathAndIoResumesLater) {
    const ULONG primary = Reserve();
    ASSERT_EQ(primary, HolderSlot());
    const ULONG to = (primary + 2) % 4;
    const ULONG first = FirstOtherThan(primary);
    storage_->ClearCommandLogs();
    GmEventRingReset();
    ResetWatch onNew = WatchResets(IOCTL_STORAGE_BREAK_RESERVATION, to);
    ResetWatch any = WatchResets(IOCTL_STORAGE_BREAK_RESERVATION);
    SetLink(primary, false);

    ASSERT_EQ(STATUS_SUCCESS, FailoverOnTheClock(primary, to));
    EXPECT_EQ(PathDead, State(primary));
    std::vector<GM_EVENT_RECORD> dead = EventsOf(MSG_PATH_DEAD);
    ASSERT_EQ(1u, dead.size()) << "raised once";
    EXPECT_EQ(primary, dead[0].Value);
    EXPECT_EQ(1u, Fired(onNew)) << "broken through the new path first";
    EXPECT_EQ(1u, Fired(any));
    EXPECT_EQ(1, onNew.gateHeld->load()) << "the I/O gate is closed while the reservation moves";
    EXPECT_EQ(0, ReadNoFence(&disk_->BlockIoCount));
    for (ULONG slot = 0; slot < 4; slot++) {
        if (slot != primary) {
            EXPECT_GE(Count(slot, SCSIOP_TEST_UNIT_READY), 1u) << "every Open path is asked, slot " << slot;
        }
    }
    EXPECT_EQ(1u, Count(first, SCSIOP_RESERVE_UNIT));
    EXPECT_EQ(first, HolderSlot()) << "the storage's own holder";
    Books b = Read();
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI2, b.reserveState);
    EXPECT_EQ(first, b.primaryPath);
    EXPECT_EQ((ULONG)DD_LB_RESERVE, b.policy);
    EXPECT_EQ(0, b.reserveCleared);
    EXPECT_TRUE(Printed("GmClusterFailover2: " + std::string(disk_->MpdName) + ", RESERVE cleared."));
    EXPECT_TRUE(Printed(", set primary path to " + std::to_string(first) + "."));
    EXPECT_TRUE(Printed("FAILOVER successful."));

    // Held in MPIO until the resume timer lets the I/O go, five seconds on.
    EXPECT_EQ(1, b.ioSuspended);
    EXPECT_TRUE(View().throttled);
    Pass(4999);
    EXPECT_TRUE(View().throttled);
    Pass(1);
    mpio_->WaitIdle();
    EXPECT_FALSE(View().throttled);
    EXPECT_EQ(0, Read().ioSuspended);
}

// Older systems reset the bus, after a pause drawn from one generator of the
// driver's, started at 1: the first is 838 ms, and the next failover goes on
// with the sequence.
TEST_F(FailoverTest, OlderSystemsResetTheBusAfterPseudoRandomPauses) {
    gOSVersion = 510;
    auto nextDelay = [](ULONG& state) {
        state = state * 1103515245u + 12345u;
        return (LONGLONG)(((state >> 16) & 0x7FFF) % 1000);
    };
    ULONG state = 1;
    const ULONG primary = Reserve();
    ULONG failed = primary;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const LONGLONG delay = nextDelay(state);
        if (round == 0) {
            EXPECT_EQ(838, delay);
        }
        const ULONG to = (failed + 1) % 4;
        storage_->ClearCommandLogs();
        ResetWatch resets = WatchResets(IOCTL_STORAGE_RESET_BUS, to);
        SetLink(failed, false);
        ASSERT_EQ(STATUS_SUCCESS, FailoverOnTheClock(failed, to));
        EXPECT_EQ(1u, Fired(resets));
        storage_->faults().Restore(resets.rule);
        // Asked twice (a conflict), then after the pause once more (a
        // conflict: the reset goes out), then three seconds after the reset.
        std::vector<simstor::CommandRecord> turs = Commands(to, SCSIOP_TEST_UNIT_READY);
        ASSERT_GE(turs.size(), 4u);
        EXPECT_EQ(delay, turs[2].time - turs[1].time);
        EXPECT_EQ(3000, turs[3].time - turs[2].time);
        EXPECT_NE(GM_NO_PATH, HolderSlot());
        EXPECT_EQ(Read().primaryPath, HolderSlot());
        failed = Read().primaryPath;
        Pass(5000);
    }
}

TEST_F(FailoverTest, WithNoPathToBreakTheReservationTheDisksIoGoesOnAtOnce) {
    const ULONG primary = Reserve();
    simstor::FaultMatch breaks;
    breaks.ioctl = IOCTL_STORAGE_BREAK_RESERVATION;
    simstor::FaultAction refuse;
    refuse.ntStatus = (uint32_t)STATUS_IO_DEVICE_ERROR;
    simstor::FaultRuleId rule = Fault(breaks, simstor::FaultCount::UntilRestored(), refuse);
    SetLink(primary, false);
    const ULONG throttles = View().throttles;
    const ULONG resumes = View().resumes;

    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, FailoverOnTheClock(primary, FirstOtherThan(primary)));
    EXPECT_EQ(3u, storage_->faults().RuleStats(rule)->fired) << "each surviving path tried once";
    EXPECT_TRUE(Printed("no path to failover."));
    EXPECT_TRUE(Printed("FAILOVER failed."));
    Books b = Read();
    EXPECT_EQ(0, b.ioSuspended);
    EXPECT_EQ(0, b.reserveCleared);
    EXPECT_EQ(0, ReadNoFence(&disk_->BlockIoCount));
    EXPECT_NE(0, KeReadStateEvent(&disk_->IoGate)) << "the gate is open";
    mpio_->WaitIdle();
    EXPECT_EQ(throttles + 1, View().throttles);
    EXPECT_EQ(resumes + 1, View().resumes) << "resumed at once";
    EXPECT_FALSE(View().throttled);
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
}

// A disk the cluster released after the failover was asked for (or one held
// by persistent reservation) gets no reset and no RESERVE: only the new path
// is looked at.
TEST_F(FailoverTest, ADiskNoLongerReservedThroughItsPrimaryPathIsLeftAlone) {
    for (ULONG state : {(ULONG)DD_RESERVE_NONE, (ULONG)DD_RESERVE_SCSI3}) {
        SCOPED_TRACE(state);
        const ULONG primary = Reserve();
        SetReserveState(state);
        storage_->ClearCommandLogs();
        ResetWatch resets = WatchResets(IOCTL_STORAGE_BREAK_RESERVATION);
        ResetWatch busResets = WatchResets(IOCTL_STORAGE_RESET_BUS);
        const ULONG to = FirstOtherThan(primary);
        EXPECT_EQ(STATUS_SUCCESS, FailoverOnTheClock(primary, to));
        EXPECT_EQ(0u, Fired(resets));
        EXPECT_EQ(0u, Fired(busResets));
        EXPECT_EQ(0u, CountAll(SCSIOP_RESERVE_UNIT));
        EXPECT_GE(Count(to, SCSIOP_TEST_UNIT_READY), 1u);
        EXPECT_EQ(primary, HolderSlot()) << "the storage is untouched";
        EXPECT_EQ(state, Read().reserveState);
        EXPECT_EQ(PathDead, State(primary));
        storage_->faults().Restore(resets.rule);
        storage_->faults().Restore(busResets.rule);
        // The next round starts from a disk in service again.
        storage_->ResetLogicalUnit(lun_);
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmPathManualOnline(context_, disk_, primary, DD_CALLER_DRIVER, FALSE);
        KeReleaseSpinLock(&disk_->Lock, irql);
        SetReserveState(DD_RESERVE_NONE);
        Pass(5000);
    }
}

// A failover asked for from the path the disk moves to (a request that met
// a unit attention there, retried on the same path) has no failed path:
// that path stays in service, the reservation is broken through it first
// and taken there.
TEST_F(FailoverTest, AFailoverToThePathThatFailedKeepsItInService) {
    const ULONG primary = Reserve();
    ASSERT_EQ(primary, HolderSlot());
    SetLink(primary, false);
    MarkDead(primary);
    const ULONG to = FirstOtherThan(primary);
    storage_->ClearCommandLogs();
    GmEventRingReset();
    ResetWatch onNew = WatchResets(IOCTL_STORAGE_BREAK_RESERVATION, to);

    ASSERT_EQ(STATUS_SUCCESS, FailoverOnTheClock(to, to));
    EXPECT_EQ(PathOpen, State(to));
    EXPECT_TRUE(EventsOf(MSG_PATH_DEAD).empty());
    EXPECT_EQ(1u, Fired(onNew)) << "broken through the new path";
    EXPECT_EQ(to, HolderSlot());
    Books b = Read();
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI2, b.reserveState);
    EXPECT_EQ(to, b.primaryPath);
    Pass(5000);
    mpio_->WaitIdle();
    EXPECT_FALSE(View().throttled);
}

// The failover's other roads, each from a disk reserved through slot 0:
// no break needed (the primary is healthy, or the reservation was already
// broken), the new path gone when there is nothing to break, a second host
// taking the reservation back after a break, and a worker pool that has
// stopped.  Each row gives the result, the path states, the paths' death
// events, the break requests, who holds the logical unit and whether the
// disk's I/O waits for the resume timer.
enum class Road {
    NotNeeded,
    ReserveJustCleared,
    NewPathGone,
    NewPathCountedDead,
    ConflictAfterFirstBreak,
    ConflictAfterEveryBreak,
    PoolStopped,
};

struct RoadRow {
    const char* name;
    Road road;
    ULONG failed, to;
    NTSTATUS status;
    LONG states[4];
    std::vector<ULONG> deadSlots; // MSG_PATH_DEAD raised for these slots, in order
    uint64_t breaks;
    ULONG holder;  // GM_NO_PATH: none of this host's paths
    ULONG primary; // the driver's primary path after
    const char* trace;
    bool suspended;
};

constexpr LONG O = PathOpen;
constexpr LONG D = PathDead;

const RoadRow kRoadRows[] = {
    {"NotNeeded",
     Road::NotNeeded,
     2,
     1,
     STATUS_SUCCESS,
     {O, O, D, O},
     {2},
     0,
     0,
     0,
     ", FailedPath 2, NewPath 1, PPath 0, failover not needed.",
     true},
    {"ReserveJustCleared",
     Road::ReserveJustCleared,
     GM_NO_PATH,
     1,
     STATUS_SUCCESS,
     {O, O, O, O},
     {},
     0,
     0,
     0,
     ", reserve just cleared, failover not needed.",
     true},
    {"NewPathGone",
     Road::NewPathGone,
     GM_NO_PATH,
     1,
     STATUS_SUCCESS,
     {O, D, O, O},
     {1},
     0,
     0,
     0,
     ", set new path 1 to DEAD.",
     true},
    // The new path's failures, counted, took it out of service already (the
    // dead-path rule raised the path's event).
    {"NewPathCountedDead",
     Road::NewPathCountedDead,
     GM_NO_PATH,
     1,
     STATUS_SUCCESS,
     {O, D, O, O},
     {1},
     0,
     0,
     0,
     ", new path 1 already DEAD.",
     true},
    // The second host reserves again after the first break: the second
    // break through the same path holds.
    {"ConflictAfterFirstBreak",
     Road::ConflictAfterFirstBreak,
     0,
     2,
     STATUS_SUCCESS,
     {D, O, O, O},
     {0},
     2,
     1,
     1,
     ", path 2, reservation conflict after BUS_RESET.",
     true},
    // ... after every break: each surviving path tries twice, and the
    // second host keeps the LUN.
    {"ConflictAfterEveryBreak",
     Road::ConflictAfterEveryBreak,
     0,
     2,
     STATUS_DEVICE_NOT_CONNECTED,
     {D, O, O, O},
     {0},
     6,
     GM_NO_PATH,
     0,
     ", FailedPath 0, NewPath 2, no path to failover.",
     false},
    // No worker would run it: refused, the throttle undone at once.
    {"PoolStopped",
     Road::PoolStopped,
     0,
     1,
     STATUS_INSUFFICIENT_RESOURCES,
     {D, O, O, O},
     {0},
     0,
     0,
     0,
     ", worker pool not running.",
     false},
};

class FailoverRoadTest : public FailoverTest, public ::testing::WithParamInterface<RoadRow> {
protected:
    // After each break request (as it comes, or only the first), the second
    // host reserves the LUN just before this host looks at it again.
    void PeerReservesAfterBreaks(simstor::FaultCount count) {
        simstor::FaultMatch look;
        look.lun = lun_;
        look.host = 0;
        look.opcode = SCSIOP_TEST_UNIT_READY;
        const simstor::PathId peer = PeerPath();
        simstor::FaultMatch breaks;
        breaks.ioctl = IOCTL_STORAGE_BREAK_RESERVATION;
        Fault(breaks, count,
              simstor::FaultAction::Hook(
                  [look, peer](simstor::Storage& storage) {
                      simstor::FaultRule rule;
                      rule.match = look;
                      rule.count = simstor::FaultCount::Once();
                      rule.action = simstor::FaultAction::Hook(
                          [peer](simstor::Storage& s) {
                              static const uint8_t reserve[6] = {SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0};
                              EXPECT_EQ(SCSISTAT_GOOD, PeerCommand(s, peer, reserve));
                          },
                          simstor::HookMoment::BeforeCommand);
                      storage.faults().Add(std::move(rule));
                  },
                  simstor::HookMoment::BeforeCommand));
    }
};

TEST_P(FailoverRoadTest, EachRoadEndsAsTheReservationRequires) {
    const RoadRow& row = GetParam();
    ASSERT_EQ(0u, Reserve());
    ASSERT_EQ(0u, HolderSlot());
    switch (row.road) {
    case Road::NotNeeded:
        break;
    case Road::ReserveJustCleared: {
        // A failover broke the reservation and has not taken it again.
        storage_->ResetLogicalUnit(lun_);
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        disk_->ReserveCleared = 1;
        KeReleaseSpinLock(&disk_->Lock, irql);
        break;
    }
    case Road::NewPathCountedDead:
        disk_->RepeatError = 0;
        disk_->RepeatInterval = 0;
        [[fallthrough]];
    case Road::NewPathGone:
        // The cluster released the disk meanwhile; nothing is broken.
        SetReserveState(DD_RESERVE_NONE);
        SetLink(1, false);
        break;
    case Road::ConflictAfterFirstBreak:
        SetLink(0, false);
        PeerReservesAfterBreaks(simstor::FaultCount::Once());
        break;
    case Road::ConflictAfterEveryBreak:
        SetLink(0, false);
        PeerReservesAfterBreaks(simstor::FaultCount::UntilRestored());
        break;
    case Road::PoolStopped:
        SetLink(0, false);
        GmStopThreadQueue();
        break;
    }
    storage_->ClearCommandLogs();
    GmEventRingReset();
    printed_.clear();
    simk::TakeDbgPrint();
    ResetWatch breaks = WatchResets(IOCTL_STORAGE_BREAK_RESERVATION);

    NTSTATUS status = STATUS_PENDING;
    if (row.road == Road::PoolStopped) {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        status = GmClusterFailoverAsync(context_, disk_, row.failed, row.to);
        KeLowerIrql(irql);
    } else {
        status = FailoverOnTheClock(row.failed, row.to);
    }
    EXPECT_EQ(row.status, status) << std::hex << status;
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(row.states[slot], State(slot)) << "slot " << slot;
    std::vector<ULONG> dead;
    for (const GM_EVENT_RECORD& event : EventsOf(MSG_PATH_DEAD))
        dead.push_back(event.Value);
    EXPECT_EQ(row.deadSlots, dead);
    EXPECT_EQ(row.breaks, Fired(breaks));
    EXPECT_EQ(row.holder, HolderSlot());
    if (row.holder == GM_NO_PATH) {
        EXPECT_EQ(PeerPath(), storage_->Scsi2ReservationHolder(lun_));
    }
    Books b = Read();
    EXPECT_EQ(row.primary, b.primaryPath);
    EXPECT_EQ(0, b.reserveCleared);
    EXPECT_TRUE(Printed(std::string(disk_->MpdName) + row.trace)) << row.trace;
    EXPECT_TRUE(GateOpen());
    EXPECT_EQ(row.suspended ? 1 : 0, b.ioSuspended);
    mpio_->WaitIdle();
    EXPECT_EQ(row.suspended, View().throttled);

    if (row.road == Road::PoolStopped) {
        ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    }
    Pass(5000);
    mpio_->WaitIdle();
    EXPECT_EQ(0, Read().ioSuspended);
    EXPECT_FALSE(View().throttled);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailoverRoadTest, ::testing::ValuesIn(kRoadRows),
                         [](const ::testing::TestParamInfo<RoadRow>& row) { return row.param.name; });

// ---------------------------------------------------------------------------
// The asynchronous form

TEST_F(FailoverTest, AFailoverAskedForWhileOneRunsOnlyTakesItsPathOutOfService) {
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    disk_->IoSuspended = 1;
    KeReleaseSpinLock(&disk_->Lock, irql);
    const ULONG throttles = View().throttles;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NTSTATUS status = GmClusterFailoverAsync(context_, disk_, 2, 1);
    KeLowerIrql(irql);
    EXPECT_EQ(STATUS_SUCCESS, status);
    Pass(10000);
    EXPECT_EQ(PathDead, State(2));
    std::vector<GM_EVENT_RECORD> dead = EventsOf(MSG_PATH_DEAD);
    ASSERT_EQ(1u, dead.size());
    EXPECT_EQ(2u, dead[0].Value);
    EXPECT_FALSE(Printed("GmClusterFailoverAsyncCallBack")) << "nothing was queued";
    EXPECT_EQ(throttles, View().throttles);
    KeAcquireSpinLock(&disk_->Lock, &irql);
    disk_->IoSuspended = 0;
    KeReleaseSpinLock(&disk_->Lock, irql);
}

TEST_F(FailoverTest, AnAsynchronousFailoverWithoutMemoryUndoesItsThrottle) {
    struct Row {
        const char* name;
        ULONG firstFailing; // the first of two failing allocations of the driver's tag
        const char* trace;
    } rows[] = {
        {"request", 1, "error allocating memory."},
        {"work item", 2, "error allocating WorkItem."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const simmpio::DiskView before = View();
        simk::FailNthAllocation(GM_POOL_TAG, row.firstFailing);
        simk::FailNthAllocation(GM_POOL_TAG, row.firstFailing + 1);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GmClusterFailoverAsync(context_, disk_, GM_NO_PATH, 1));
        simk::ClearAllocationFaults();
        EXPECT_TRUE(Printed(std::string("GmClusterFailoverAsync: ") + disk_->MpdName + ", " + row.trace));
        ExpectThrottleUndone(before);
    }
}

// A driver whose worker threads could not be made at load has no pool to
// run an asynchronous failover: the failover is refused and its throttle
// undone, rather than left queued with the disk's I/O held for good.
class FailoverWithoutWorkersTest : public FailoverTest {
protected:
    void BeforeLoad() override { simk::FailThreadCreation(1); }
};

TEST_F(FailoverWithoutWorkersTest, AnAsynchronousFailoverUndoesItsThrottle) {
    simk::FailThreadCreation(0);
    ASSERT_EQ(0, gGmThreadPool.ThreadCount) << "the first worker's thread failed";
    EXPECT_FALSE(GmWorkerPoolRunning());
    const ULONG primary = Reserve();
    const simmpio::DiskView before = View();
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NTSTATUS status = GmClusterFailoverAsync(context_, disk_, primary, FirstOtherThan(primary));
    KeLowerIrql(irql);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    EXPECT_TRUE(
        Printed(std::string("GmClusterFailoverAsync: ") + disk_->MpdName + ", worker pool not running."));
    ExpectThrottleUndone(before);
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
}

// ---------------------------------------------------------------------------
// One RESERVE(6)

TEST_F(FailoverTest, OneReserveMapsTheTargetsAnswer) {
    const ULONG slot = 1;
    struct Row {
        const char* name;
        std::optional<simstor::FaultAction> action;
        NTSTATUS status;
        UCHAR scsiStatus;
        size_t attempts;
    } rows[] = {
        {"good", std::nullopt, STATUS_SUCCESS, 0, 1},
        {"not ready", simstor::FaultAction::Sense(simstor::sense::kNotReadyManualIntervention),
         STATUS_DEVICE_NOT_READY, SCSISTAT_CHECK_CONDITION, 3},
        {"illegal request", simstor::FaultAction::Sense(simstor::sense::kInvalidFieldInCdb),
         STATUS_IO_DEVICE_ERROR, SCSISTAT_CHECK_CONDITION, 3},
        {"busy", simstor::FaultAction::Status(SCSISTAT_BUSY), STATUS_DEVICE_BUSY, SCSISTAT_BUSY, 3},
        {"conflict", simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT), STATUS_DEVICE_BUSY,
         SCSISTAT_RESERVATION_CONFLICT, 3},
        {"task set full", simstor::FaultAction::Status(SCSISTAT_QUEUE_FULL), STATUS_DEVICE_BUSY,
         SCSISTAT_QUEUE_FULL, 3},
        {"command terminated", simstor::FaultAction::Status(SCSISTAT_COMMAND_TERMINATED),
         STATUS_IO_DEVICE_ERROR, SCSISTAT_COMMAND_TERMINATED, 3},
        // Not in the target's list of answers: still no reservation taken.
        {"0x30", simstor::FaultAction::Status(0x30), STATUS_IO_DEVICE_ERROR, 0x30, 3},
        {"device gone", simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()),
         STATUS_DEVICE_NOT_CONNECTED, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storage_->ClearCommandLogs();
        std::optional<simstor::FaultRuleId> rule;
        if (row.action)
            rule =
                Fault(OnSlot(slot, SCSIOP_RESERVE_UNIT), simstor::FaultCount::UntilRestored(), *row.action);
        const LONG errors = ReadNoFence(&disk_->Paths[slot]->ErrorTotal);
        UCHAR scsiStatus = 0x55;
        EXPECT_EQ(row.status, DsmAcquireReleaseReservation(context_, disk_, slot, TRUE, &scsiStatus));
        if (rule)
            storage_->faults().Restore(*rule);
        EXPECT_EQ(row.scsiStatus, scsiStatus);
        EXPECT_EQ(row.attempts, Count(slot, SCSIOP_RESERVE_UNIT));
        EXPECT_EQ(row.action ? (LONG)row.attempts : 0, ReadNoFence(&disk_->Paths[slot]->ErrorTotal) - errors)
            << "each failure counted against the path";
        EXPECT_EQ(row.action ? GM_NO_PATH : slot, HolderSlot());
        if (!row.action) {
            const uint8_t release[6] = {SCSIOP_RELEASE_UNIT, 0, 0, 0, 0, 0};
            storage_->Execute(PortPath(slot), release);
        }
    }
    EXPECT_EQ(PathDead, State(slot)) << "the path that is gone left service";
}

// ---------------------------------------------------------------------------
// End to end

// The reserving path's link goes down under a write: the write is retried,
// the reservation moves (the storage's own holder is the new path) while the
// disk's I/O is held, and the write lands; this host goes on writing, and
// the second host meets RESERVATION CONFLICT all along.
TEST_F(FailoverTest, AReservedDiskLosingItsPrimaryPathKeepsItsReservation) {
    // The port completes from its DPC, as a port under load does.
    port_->SetCompletionMode(simport::CompletionMode::Asynchronous);
    const ULONG primary = Reserve();
    ASSERT_EQ(primary, HolderSlot());
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, PeerWrite());
    mpio_->ClearJournal();
    // The primary path's link fails: every command on it ends in a selection
    // timeout, two seconds after it was sent.
    simstor::FaultMatch onPrimary;
    onPrimary.path = PortPath(primary);
    simstor::FaultAction lost = simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone());
    lost.delay = 2000;
    const simstor::FaultRuleId linkDown = Fault(onPrimary, simstor::FaultCount::UntilRestored(), lost);
    const LONGLONG down = simk::Now();

    ASSERT_EQ(STATUS_SUCCESS, Write(0xA1, 8));
    const LONGLONG seconds = (simk::Now() - down) / 10000000;
    EXPECT_GE(seconds, 5);
    EXPECT_LE(seconds, 30);
    const ULONG moved = Read().primaryPath;
    EXPECT_NE(primary, moved);
    EXPECT_EQ(moved, HolderSlot()) << "the storage's own holder is the new path";
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI2, Read().reserveState);
    EXPECT_EQ(PathDead, State(primary));
    EXPECT_TRUE(Printed("GmClusterFailoverAsyncCallBack: " + std::string(disk_->MpdName)));
    std::vector<simmpio::RequestJournal> journal = mpio_->Journal();
    ASSERT_FALSE(journal.empty());
    const simmpio::RequestJournal& first = journal.front();
    EXPECT_GE(first.retries, 1u);
    EXPECT_FALSE(first.Of(simmpio::JournalKind::Throttled).empty()) << "held while the reservation moved";
    EXPECT_FALSE(first.Of(simmpio::JournalKind::Resumed).empty());
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, PeerWrite());

    // Nothing holds this host's writes any more; the peer still conflicts.
    storage_->faults().Restore(linkDown);
    Pass(15000);
    mpio_->WaitIdle();
    EXPECT_FALSE(View().throttled);
    ASSERT_EQ(STATUS_SUCCESS, Write(0xB2, 9));
    EXPECT_GE(Count(moved, SCSIOP_WRITE), 2u);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, PeerWrite());
    EXPECT_EQ(moved, HolderSlot());

    // What this host wrote is on the disk; the peer's writes are not.
    const uint8_t read[10] = {SCSIOP_READ, 0, 0, 0, 0, 8, 0, 0, 2, 0};
    std::vector<uint8_t> data(1024);
    ASSERT_EQ(0, storage_->Execute(PortPath(moved), read, {}, data).scsi.status);
    EXPECT_EQ(std::vector<uint8_t>(512, 0xA1), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(std::vector<uint8_t>(512, 0xB2), std::vector<uint8_t>(data.begin() + 512, data.end()));
    road_test::ExpectBalanced(disk_);
}

// The reserving path's link fails at once: every command on it ends in a
// selection timeout as soon as it is sent.  The write's retries stay on the
// Open primary path, spaced so that the dead-path rule takes the path out
// of service before MPIO's retries run out; the reservation then moves and
// the write lands.
TEST_F(FailoverTest, AReservedDiskWhosePrimaryLinkFailsAtOnceKeepsWriting) {
    port_->SetCompletionMode(simport::CompletionMode::Asynchronous);
    const ULONG primary = Reserve();
    ASSERT_EQ(primary, HolderSlot());
    mpio_->ClearJournal();
    simstor::FaultMatch onPrimary;
    onPrimary.path = PortPath(primary);
    const simstor::FaultRuleId linkDown =
        Fault(onPrimary, simstor::FaultCount::UntilRestored(),
              simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()));
    const LONGLONG down = simk::Now();

    ASSERT_EQ(STATUS_SUCCESS, Write(0xC3, 10));
    const LONGLONG seconds = (simk::Now() - down) / 10000000;
    EXPECT_GE(seconds, (LONGLONG)disk_->RepeatInterval);
    EXPECT_LE(seconds, 30);
    EXPECT_EQ(PathDead, State(primary));
    const ULONG moved = Read().primaryPath;
    EXPECT_NE(primary, moved);
    EXPECT_EQ(moved, HolderSlot());
    std::vector<simmpio::RequestJournal> journal = mpio_->Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(journal.front().Of(simmpio::JournalKind::RetryCapped).empty());
    EXPECT_LE(journal.front().retries, 10u);
    storage_->faults().Restore(linkDown);
    Pass(15000);
    mpio_->WaitIdle();
    EXPECT_FALSE(View().throttled);
    road_test::ExpectBalanced(disk_);
}

} // namespace

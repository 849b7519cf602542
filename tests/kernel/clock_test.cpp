// The clock, timers and DPCs: the virtual clock moves only in Advance(), and
// timers, their DPCs and the work they start follow it deadline by deadline.

#include "kernel_fixture.h"

#include <mutex>
#include <vector>

namespace {

using ktest::JoinSystemThread;
using ktest::KernelTest;
using ktest::RelativeMs;
using ktest::StartSystemThread;

constexpr LONGLONG kSecond = 10000000;
constexpr LONGLONG kMs = 10000;

// ---------------------------------------------------------------------------
// Time queries
class ClockTest : public KernelTest {};

TEST_F(ClockTest, VirtualTimeStartsAtTheConfiguredInstantAndStandsStill) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, simk::Config().virtualStart);
    EXPECT_EQ(simk::Now(), now.QuadPart);
    simk::Settle();
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, simk::Config().virtualStart);
}

TEST_F(ClockTest, EveryClockMovesWithAdvance) {
    LARGE_INTEGER system0, ticks0, frequency;
    KeQuerySystemTime(&system0);
    KeQueryTickCount(&ticks0);
    ULONGLONG interrupt0 = KeQueryInterruptTime();
    LARGE_INTEGER counter0 = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_GT(interrupt0, 0u) << "the machine has been up a while when the driver arrives";

    simk::AdvanceMs(2500);

    LARGE_INTEGER system1, ticks1;
    KeQuerySystemTime(&system1);
    KeQueryTickCount(&ticks1);
    EXPECT_EQ(system1.QuadPart - system0.QuadPart, 25000000);
    EXPECT_EQ(KeQueryInterruptTime() - interrupt0, 25000000u);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counter0.QuadPart, 25000000);
    EXPECT_EQ(ticks1.QuadPart - ticks0.QuadPart, 160) << "64 ticks a second";
}

TEST_F(ClockTest, LocalTimeOfTheVirtualClockUsesTheConfiguredOffset) {
    simk::Stop();
    simk::Config config;
    config.localOffset = -5 * 3600 * kSecond;
    simk::Start(config);
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    EXPECT_EQ(local.QuadPart, system.QuadPart - 5 * 3600 * kSecond);
}

TEST_F(ClockTest, TheConfiguredStartIsTheDocumentedDate) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&now, &fields);
    EXPECT_EQ(fields.Year, 2026);
    EXPECT_EQ(fields.Month, 1);
    EXPECT_EQ(fields.Day, 26);
    EXPECT_EQ(fields.Hour, 10);
    EXPECT_EQ(fields.Minute, 4);
    EXPECT_EQ(fields.Second, 5);
}

// ---------------------------------------------------------------------------
// Timers
struct DpcRecord {
    std::mutex mu;
    std::vector<LONGLONG> firedAt;
    std::vector<KIRQL> irql;
    std::vector<PVOID> arg1;

    size_t Count() {
        std::lock_guard<std::mutex> guard(mu);
        return firedAt.size();
    }
};

VOID RecordingDpc(PKDPC, PVOID context, PVOID arg1, PVOID) {
    auto* record = static_cast<DpcRecord*>(context);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    std::lock_guard<std::mutex> guard(record->mu);
    record->firedAt.push_back(now.QuadPart);
    record->irql.push_back(KeGetCurrentIrql());
    record->arg1.push_back(arg1);
}

class TimerTest : public KernelTest {};

TEST_F(TimerTest, FiresItsDpcWhenTheClockPassesItAndNotBefore) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimer(&timer);
    const LONGLONG start = simk::Now();
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(5000), &dpc));

    simk::AdvanceMs(4999);
    EXPECT_EQ(record.Count(), 0u);
    EXPECT_FALSE(KeReadStateTimer(&timer));

    simk::AdvanceMs(1);
    ASSERT_EQ(record.Count(), 1u);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_EQ(record.firedAt[0], start + 5 * kSecond) << "the clock stands at the due time while it fires";
    EXPECT_EQ(record.irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(record.arg1[0], (PVOID)(ULONG_PTR)(ULONG)(start + 5 * kSecond)) << "low part of the due time";

    simk::AdvanceMs(60000);
    EXPECT_EQ(record.Count(), 1u) << "a one-shot timer fires once";
    EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired timer is no longer queued";
}

TEST_F(TimerTest, AnAbsoluteDueTime) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimer(&timer);
    const LONGLONG due = simk::Now() + 3 * kSecond;
    KeSetTimer(&timer, ktest::Absolute(due), &dpc);
    simk::AdvanceMs(10000);
    ASSERT_EQ(record.Count(), 1u);
    EXPECT_EQ(record.firedAt[0], due);
}

TEST_F(TimerTest, PeriodicTimerRearmsEveryPeriod) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimerEx(&timer, NotificationTimer);
    const LONGLONG start = simk::Now();
    KeSetTimerEx(&timer, RelativeMs(1000), 500, &dpc);

    simk::AdvanceMs(1000);
    EXPECT_EQ(record.Count(), 1u);
    simk::AdvanceMs(499);
    EXPECT_EQ(record.Count(), 1u);
    simk::AdvanceMs(1);
    EXPECT_EQ(record.Count(), 2u);
    simk::AdvanceMs(2000);
    ASSERT_EQ(record.Count(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(record.firedAt[i], start + 1000 * kMs + (LONGLONG)i * 500 * kMs);

    EXPECT_TRUE(KeCancelTimer(&timer)) << "a periodic timer stays queued";
    EXPECT_FALSE(KeCancelTimer(&timer));
    simk::AdvanceMs(5000);
    EXPECT_EQ(record.Count(), 6u);
}

TEST_F(TimerTest, SetReturnsWhetherItWasQueuedAndReplacesTheDueTime) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimer(&timer);
    const LONGLONG start = simk::Now();
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(1000), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(3000), &dpc));
    simk::AdvanceMs(2000);
    EXPECT_EQ(record.Count(), 0u) << "the first due time was replaced";
    simk::AdvanceMs(1000);
    ASSERT_EQ(record.Count(), 1u);
    EXPECT_EQ(record.firedAt[0], start + 3 * kSecond);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(1000), &dpc)) << "after it fired it is not queued";
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "setting clears the signal state";
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, CancelBeforeTheDueTimeKeepsItFromFiring) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeCancelTimer(&timer)) << "never set";
    KeSetTimer(&timer, RelativeMs(100), &dpc);
    simk::AdvanceMs(50);
    EXPECT_TRUE(KeCancelTimer(&timer));
    simk::AdvanceMs(100);
    EXPECT_EQ(record.Count(), 0u);
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(TimerTest, ATimerWithoutADpcIsWaitable) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(200), nullptr);
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(StartSystemThread([&] {
            EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            ++released;
        }));
    simk::AdvanceMs(199);
    EXPECT_EQ(released, 0);
    simk::AdvanceMs(1);
    EXPECT_EQ(released, 3) << "a notification timer releases every waiter";
    EXPECT_TRUE(KeReadStateTimer(&timer));
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

TEST_F(TimerTest, ASynchronizationTimerReleasesOneWaiterAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimerEx(&timer, RelativeMs(100), 100, nullptr);
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 2; ++i)
        threads.push_back(StartSystemThread([&] {
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            ++released;
        }));
    simk::AdvanceMs(100);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "the waiter took the signal";
    simk::AdvanceMs(100);
    EXPECT_EQ(released, 2);
    KeCancelTimer(&timer);
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

TEST_F(TimerTest, TimersFireInDueOrder) {
    DpcRecord record;
    KDPC dpcs[3];
    KTIMER timers[3];
    const LONGLONG start = simk::Now();
    const LONGLONG dueMs[] = {3000, 1000, 2000};
    for (int i = 0; i < 3; ++i) {
        KeInitializeDpc(&dpcs[i], RecordingDpc, &record);
        KeInitializeTimer(&timers[i]);
        KeSetTimer(&timers[i], RelativeMs(dueMs[i]), &dpcs[i]);
    }
    simk::AdvanceMs(5000);
    ASSERT_EQ(record.Count(), 3u);
    EXPECT_EQ(record.firedAt,
              (std::vector<LONGLONG>{start + 1 * kSecond, start + 2 * kSecond, start + 3 * kSecond}));
}

struct Chain {
    KTIMER first, second;
    KDPC firstDpc, secondDpc;
    DpcRecord record;
};

VOID ChainFirst(PKDPC, PVOID context, PVOID, PVOID) {
    auto* chain = static_cast<Chain*>(context);
    // Work a DPC starts inside the interval runs inside the same Advance.
    KeSetTimer(&chain->second, RelativeMs(1000), &chain->secondDpc);
}

TEST_F(TimerTest, WorkADpcSchedulesInsideTheIntervalAlsoRuns) {
    Chain chain;
    KeInitializeTimer(&chain.first);
    KeInitializeTimer(&chain.second);
    KeInitializeDpc(&chain.firstDpc, ChainFirst, &chain);
    KeInitializeDpc(&chain.secondDpc, RecordingDpc, &chain.record);
    const LONGLONG start = simk::Now();
    KeSetTimer(&chain.first, RelativeMs(1000), &chain.firstDpc);
    simk::AdvanceMs(5000);
    ASSERT_EQ(chain.record.Count(), 1u);
    EXPECT_EQ(chain.record.firedAt[0], start + 2 * kSecond);
    EXPECT_EQ(simk::Now(), start + 5 * kSecond);
}

TEST_F(TimerTest, ASystemThreadThatWaitsAndRearmsFollowsTheClock) {
    KTIMER tick;
    KeInitializeTimer(&tick);
    std::atomic<int> beats{0};
    std::atomic<bool> stop{false};
    HANDLE h = StartSystemThread([&] {
        while (!stop) {
            KeSetTimer(&tick, RelativeMs(5000), nullptr);
            KeWaitForSingleObject(&tick, Executive, KernelMode, FALSE, nullptr);
            ++beats;
        }
    });
    simk::AdvanceMs(60000);
    EXPECT_EQ(beats, 12);
    stop = true;
    simk::AdvanceMs(5000);
    JoinSystemThread(h);
    EXPECT_EQ(beats, 13);
}

TEST_F(TimerTest, ADueTimeAlreadyPastFiresAtTheNextAdvance) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, ktest::Absolute(simk::Now() - kSecond), &dpc);
    simk::Settle();
    EXPECT_EQ(record.Count(), 0u);
    simk::Advance(0);
    EXPECT_EQ(record.Count(), 1u);
}

TEST_F(TimerTest, StopForgetsQueuedTimers) {
    DpcRecord record;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordingDpc, &record);
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(1000), &dpc);
    simk::Stop();
    simk::Start();
    simk::AdvanceMs(2000);
    EXPECT_EQ(record.Count(), 0u);
    EXPECT_FALSE(KeCancelTimer(&timer));
}

// ---------------------------------------------------------------------------
// DPCs
class DpcTest : public KernelTest {};

struct Order {
    std::mutex mu;
    std::vector<int> seen;
};

struct NumberedDpc {
    KDPC dpc;
    Order* order;
    int number;
};

VOID RecordNumber(PKDPC, PVOID context, PVOID, PVOID) {
    auto* n = static_cast<NumberedDpc*>(context);
    std::lock_guard<std::mutex> guard(n->order->mu);
    n->order->seen.push_back(n->number);
}

TEST_F(DpcTest, QueuedDpcsRunInFifoOrderAndAQueuedDpcIsNotQueuedTwice) {
    ktest::DpcGate gate;
    gate.Close();
    Order order;
    NumberedDpc dpcs[5];
    for (int i = 0; i < 5; ++i) {
        dpcs[i] = {{}, &order, i};
        KeInitializeDpc(&dpcs[i].dpc, RecordNumber, &dpcs[i]);
    }
    for (int i : {3, 0, 4, 1})
        EXPECT_TRUE(KeInsertQueueDpc(&dpcs[i].dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpcs[0].dpc, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(KeInsertQueueDpc(&dpcs[2].dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpcs[4].dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpcs[4].dpc));
    gate.Open();
    simk::Settle();
    EXPECT_EQ(order.seen, (std::vector<int>{3, 0, 1, 2}));
    EXPECT_TRUE(KeInsertQueueDpc(&dpcs[0].dpc, nullptr, nullptr)) << "it may be queued again once it ran";
    simk::Settle();
    EXPECT_EQ(order.seen.back(), 0);
}

VOID CheckArguments(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2) {
    auto* seen = static_cast<PVOID*>(context);
    seen[0] = dpc;
    seen[1] = arg1;
    seen[2] = arg2;
}

TEST_F(DpcTest, TheRoutineGetsTheDpcAndTheArgumentsOfTheInsertion) {
    PVOID seen[3] = {};
    KDPC dpc;
    KeInitializeDpc(&dpc, CheckArguments, seen);
    KeInsertQueueDpc(&dpc, (PVOID)0x11, (PVOID)0x22);
    simk::Settle();
    EXPECT_EQ(seen[0], &dpc);
    EXPECT_EQ(seen[1], (PVOID)0x11);
    EXPECT_EQ(seen[2], (PVOID)0x22);
}

std::atomic<int> flushCount{0};
VOID CountDpc(PKDPC, PVOID, PVOID, PVOID) {
    ++flushCount;
}

TEST_F(DpcTest, FlushWaitsForEveryDpcQueuedBeforeIt) {
    flushCount = 0;
    std::vector<KDPC> dpcs(100);
    for (KDPC& dpc : dpcs) {
        KeInitializeDpc(&dpc, CountDpc, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(flushCount, 100);
}

TEST_F(DpcTest, AFreedBlockWithAFinishedDpcIsFine) {
    struct Work {
        KDPC dpc;
        int value;
    };
    auto* work = (Work*)ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), ktest::Tag("Work"));
    KeInitializeDpc(
        &work->dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* w = static_cast<Work*>(context);
            // A DPC may free the block that holds it.
            ExFreePoolWithTag(w, ktest::Tag("Work"));
        },
        work);
    KeInsertQueueDpc(&work->dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(simk::LiveAllocations(ktest::Tag("Work")), 0u);
}

TEST_F(DpcTest, ADpcMaySignalAnEventAThreadWaitsOn) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
        &event);
    std::atomic<bool> woke{false};
    HANDLE h = StartSystemThread([&] {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        woke = true;
    });
    simk::Settle();
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    simk::Settle();
    EXPECT_TRUE(woke);
    JoinSystemThread(h);
}

// ---------------------------------------------------------------------------
// The real clock, as simhost runs it.
class RealClockTest : public KernelTest {
protected:
    simk::Config MachineConfig() const override {
        simk::Config config;
        config.clock = simk::ClockMode::Real;
        return config;
    }
};

TEST_F(RealClockTest, TimeIsTheHostsAndTimersFireOnTheirOwn) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&now, &fields);
    EXPECT_GE(fields.Year, 2024);

    KEVENT fired;
    KeInitializeEvent(&fired, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
        &fired);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(2), &dpc);
    EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(RealClockTest, TimedWaitsAndDelaysEnd) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = RelativeMs(1);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    LARGE_INTEGER before, after;
    KeQuerySystemTime(&before);
    LARGE_INTEGER interval = RelativeMs(1);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    KeQuerySystemTime(&after);
    EXPECT_GE(after.QuadPart, before.QuadPart);
}

TEST_F(RealClockTest, SettleWaitsForATimerAlreadyDue) {
    flushCount = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, CountDpc, nullptr);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KeSetTimer(&timer, ktest::Absolute(now.QuadPart - 1), &dpc);
    simk::Settle();
    EXPECT_EQ(flushCount, 1);
}

// ---------------------------------------------------------------------------
// Misuse
struct Misuse {
    const char* name;
    void (*breach)();
    const char* pattern;
};

void DpcReturnsAtPassive() {
    static KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    simk::Settle();
}

void DpcReturnsHoldingALock() {
    static KDPC dpc;
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    VfAssignLockRank(&lock, VF_RANK_DISK, "disk lock");
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    simk::Settle();
}

void DpcWaits() {
    static KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID, PVOID, PVOID) {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    simk::Settle();
}

void UninitialisedTimer() {
    KTIMER timer;
    std::memset(&timer, 0, sizeof timer);
    KeSetTimer(&timer, RelativeMs(1), nullptr);
}

void NegativePeriod() {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimerEx(&timer, RelativeMs(1), -1, nullptr);
}

void FlushAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    KeFlushQueuedDpcs();
}

void AdvanceBackwards() {
    simk::Advance(-1);
}

void AdvanceTheRealClock() {
    simk::Stop();
    simk::Config config;
    config.clock = simk::ClockMode::Real;
    simk::Start(config);
    simk::AdvanceMs(1);
}

void ReinitialiseAQueuedTimer() {
    static KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(10), nullptr);
    KeInitializeTimer(&timer);
}

void SettleAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    simk::Settle();
}

const Misuse kMisuses[] = {
    {"SettleAtDispatch", SettleAtDispatch, "VERIFIER: simk::Settle called at IRQL 2"},
    {"DpcReturnsAtPassive", DpcReturnsAtPassive, "VERIFIER: DPC routine 0x[0-9a-f]+ returned at IRQL 0"},
    {"DpcReturnsHoldingALock", DpcReturnsHoldingALock,
     "VERIFIER: DPC routine 0x[0-9a-f]+ returned holding spin lock 'disk lock' \\(rank 20\\)"},
    {"DpcWaits", DpcWaits, "VERIFIER: KeWaitForSingleObject would block at IRQL 2"},
    {"UninitialisedTimer", UninitialisedTimer, "VERIFIER: KeSetTimerEx on the uninitialised timer"},
    {"NegativePeriod", NegativePeriod, "VERIFIER: KeSetTimerEx with negative period -1"},
    {"FlushAtDispatch", FlushAtDispatch, "VERIFIER: KeFlushQueuedDpcs called at IRQL 2"},
    {"AdvanceBackwards", AdvanceBackwards, "VERIFIER: simk::Advance by a negative interval"},
    {"AdvanceTheRealClock", AdvanceTheRealClock, "VERIFIER: simk::Advance on the real clock"},
    {"ReinitialiseAQueuedTimer", ReinitialiseAQueuedTimer,
     "VERIFIER: KeInitializeTimerEx on the timer at 0x[0-9a-f]+, which is queued"},
};

class ClockDeathTest : public KernelTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(ClockDeathTest, StopsTheMachine) {
    EXPECT_DEATH(GetParam().breach(), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(Misuse, ClockDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace

// Dispatcher objects and waits: events of both kinds, semaphores, WaitAny and
// WaitAll, timeouts on the virtual clock, and Settle().

#include "kernel_fixture.h"
#include "kernel_internal.h"

#include <vector>

namespace {

using ktest::JoinSystemThread;
using ktest::KernelTest;
using ktest::StartSystemThread;

NTSTATUS WaitForever(PVOID object) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS Poll(PVOID object) {
    LARGE_INTEGER zero = ktest::Zero();
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

NTSTATUS WaitMs(PVOID object, LONGLONG ms) {
    LARGE_INTEGER timeout = ktest::RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// ---------------------------------------------------------------------------
// Events
class EventTest : public KernelTest {};

TEST_F(EventTest, InitialStateAndPreviousStates) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(EventTest, NotificationEventStaysSignalledAndReleasesEveryWaiter) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(StartSystemThread([&] {
            EXPECT_EQ(WaitForever(&event), STATUS_WAIT_0);
            ++released;
        }));
    simk::Settle();
    EXPECT_EQ(released, 0);
    KeSetEvent(&event, 0, FALSE);
    simk::Settle();
    EXPECT_EQ(released, 4);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(Poll(&event), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&event), STATUS_WAIT_0) << "a notification event is not consumed";
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

TEST_F(EventTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(StartSystemThread([&] {
            EXPECT_EQ(WaitForever(&event), STATUS_WAIT_0);
            ++released;
        }));
    simk::Settle();
    for (int expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0) << "each set is consumed by the waiter it releases";
        simk::Settle();
        EXPECT_EQ(released, expected);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

TEST_F(EventTest, SynchronizationEventWithoutWaitersStaysSetUntilOneWaitConsumesIt) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(Poll(&event), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST_F(EventTest, WaitersAreReleasedInArrivalOrder) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::vector<int> order;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(StartSystemThread([&, i] {
            WaitForever(&event);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            order.push_back(i);
            KeReleaseSpinLock(&lock, old);
        }));
        simk::Settle(); // thread i is waiting before thread i + 1 starts
    }
    for (int i = 0; i < 4; ++i) {
        KeSetEvent(&event, 0, FALSE);
        simk::Settle();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

TEST_F(EventTest, EventObjectsOfTheObjectManagerAreKernelEvents) {
    auto* event = (PKEVENT)simk::detail::ObCreateObject(*ExEventObjectType, sizeof(KEVENT));
    KeInitializeEvent(event, NotificationEvent, FALSE);
    HANDLE handle = simk::detail::ObCreateHandle(event);
    ObDereferenceObject(event);
    PVOID body = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &body, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(body, event);
    KeSetEvent((PKEVENT)body, 0, FALSE);
    EXPECT_EQ(Poll(body), STATUS_WAIT_0);
    ObDereferenceObject(body);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Semaphores
class SemaphoreTest : public KernelTest {};

TEST_F(SemaphoreTest, ReleaseReturnsThePreviousCountAndWaitsTakeOne) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 5);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 3, FALSE), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&semaphore), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 5, FALSE), 0) << "up to the limit exactly";
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 5);
}

TEST_F(SemaphoreTest, CountsAcrossThreads) {
    constexpr int kConsumers = 4;
    constexpr int kItemsEach = 50;
    KSEMAPHORE items;
    KeInitializeSemaphore(&items, 0, kConsumers * kItemsEach);
    std::atomic<int> taken{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < kConsumers; ++i)
        threads.push_back(StartSystemThread([&] {
            for (int n = 0; n < kItemsEach; ++n) {
                EXPECT_EQ(WaitForever(&items), STATUS_WAIT_0);
                ++taken;
            }
        }));
    simk::Settle();
    EXPECT_EQ(taken, 0);
    KeReleaseSemaphore(&items, 0, 30, FALSE);
    simk::Settle();
    EXPECT_EQ(taken, 30) << "each count releases exactly one wait";
    EXPECT_EQ(KeReadStateSemaphore(&items), 0);
    for (int released = 30; released < kConsumers * kItemsEach; ++released)
        KeReleaseSemaphore(&items, 0, 1, FALSE);
    for (HANDLE h : threads)
        JoinSystemThread(h);
    EXPECT_EQ(taken, kConsumers * kItemsEach);
    EXPECT_EQ(KeReadStateSemaphore(&items), 0);
}

TEST_F(SemaphoreTest, BoundedBufferBetweenSystemThreads) {
    constexpr int kSlots = 3;
    constexpr int kItems = 200;
    KSEMAPHORE free, full;
    KeInitializeSemaphore(&free, kSlots, kSlots);
    KeInitializeSemaphore(&full, 0, kSlots);
    int ring[kSlots];
    std::vector<int> received;
    HANDLE producer = StartSystemThread([&] {
        for (int i = 0; i < kItems; ++i) {
            WaitForever(&free);
            ring[i % kSlots] = i;
            KeReleaseSemaphore(&full, 0, 1, FALSE);
        }
    });
    HANDLE consumer = StartSystemThread([&] {
        for (int i = 0; i < kItems; ++i) {
            WaitForever(&full);
            received.push_back(ring[i % kSlots]);
            KeReleaseSemaphore(&free, 0, 1, FALSE);
        }
    });
    JoinSystemThread(producer);
    JoinSystemThread(consumer);
    ASSERT_EQ(received.size(), (size_t)kItems);
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ(received[i], i);
}

// ---------------------------------------------------------------------------
// Waiting on several objects
class MultipleWaitTest : public KernelTest {};

TEST_F(MultipleWaitTest, WaitAnyTakesTheLowestSignalledIndexOnly) {
    KEVENT events[3];
    for (KEVENT& e : events)
        KeInitializeEvent(&e, SynchronizationEvent, TRUE);
    PVOID objects[] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER zero = ktest::Zero();
    for (NTSTATUS expected : {STATUS_WAIT_0, STATUS_WAIT_1, STATUS_WAIT_2}) {
        EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
                  expected);
    }
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
}

TEST_F(MultipleWaitTest, WaitAnyLeavesTheOtherSignalledObjectsAlone) {
    KEVENT low, high;
    KSEMAPHORE semaphore;
    KeInitializeEvent(&low, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 2, 2);
    KeInitializeEvent(&high, SynchronizationEvent, TRUE);
    PVOID objects[] = {&low, &semaphore, &high};
    LARGE_INTEGER zero = ktest::Zero();
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateEvent(&high), 1);
    KeSetEvent(&low, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

TEST_F(MultipleWaitTest, ABlockedWaitAnyReportsTheObjectThatReleasedIt) {
    KEVENT events[3];
    for (KEVENT& e : events)
        KeInitializeEvent(&e, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_PENDING;
    HANDLE h = StartSystemThread([&] {
        PVOID objects[] = {&events[0], &events[1], &events[2]};
        status =
            KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    simk::Settle();
    KeSetEvent(&events[2], 0, FALSE);
    JoinSystemThread(h);
    EXPECT_EQ(status, STATUS_WAIT_2);
}

TEST_F(MultipleWaitTest, WaitAllIsSatisfiedOnlyWhenAllAreSignalledAndTakesThemTogether) {
    KEVENT a, b;
    KSEMAPHORE s;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&s, 0, 1);
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    HANDLE h = StartSystemThread([&] {
        PVOID objects[] = {&a, &b, &s};
        status =
            KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        done = true;
    });
    simk::Settle();
    KeSetEvent(&a, 0, FALSE);
    KeReleaseSemaphore(&s, 0, 1, FALSE);
    simk::Settle();
    EXPECT_FALSE(done);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a WaitAll takes nothing until it can take everything";
    EXPECT_EQ(KeReadStateSemaphore(&s), 1);
    KeSetEvent(&b, 0, FALSE);
    JoinSystemThread(h);
    EXPECT_TRUE(done);
    EXPECT_EQ(status, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    EXPECT_EQ(KeReadStateSemaphore(&s), 0);
}

TEST_F(MultipleWaitTest, AWaitAnyBeatsAWaitAllToASharedObject) {
    KEVENT shared, other;
    KeInitializeEvent(&shared, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    NTSTATUS allStatus = STATUS_PENDING, anyStatus = STATUS_PENDING;
    HANDLE all = StartSystemThread([&] {
        PVOID objects[] = {&shared, &other};
        allStatus =
            KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    simk::Settle();
    HANDLE any = StartSystemThread([&] { anyStatus = WaitForever(&shared); });
    simk::Settle();
    // The WaitAll waiter is first in line but cannot be satisfied; the
    // WaitAny behind it takes the event.
    KeSetEvent(&shared, 0, FALSE);
    JoinSystemThread(any);
    EXPECT_EQ(anyStatus, STATUS_WAIT_0);
    KeSetEvent(&other, 0, FALSE);
    KeSetEvent(&shared, 0, FALSE);
    JoinSystemThread(all);
    EXPECT_EQ(allStatus, STATUS_WAIT_0);
}

TEST_F(MultipleWaitTest, MoreThanThreeObjectsNeedAWaitBlockArray) {
    KEVENT events[MAXIMUM_WAIT_OBJECTS];
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, i == MAXIMUM_WAIT_OBJECTS - 1);
        objects[i] = &events[i];
    }
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    LARGE_INTEGER zero = ktest::Zero();
    EXPECT_EQ(KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, objects, WaitAny, Executive, KernelMode, FALSE,
                                       &zero, blocks),
              STATUS_WAIT_63);
    EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Timeouts on the virtual clock
class TimeoutTest : public KernelTest {};

TEST_F(TimeoutTest, AZeroTimeoutPolls) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    EXPECT_EQ(simk::Now(), simk::Config().virtualStart);
}

TEST_F(TimeoutTest, ATimedWaitTimesOutWhenTheClockPassesItsDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    LONGLONG wokeAt = 0;
    HANDLE h = StartSystemThread([&] {
        status = WaitMs(&event, 100);
        wokeAt = simk::Now();
    });
    simk::Settle();
    const LONGLONG start = simk::Now();
    simk::AdvanceMs(99);
    EXPECT_EQ(status, STATUS_PENDING);
    simk::AdvanceMs(1);
    EXPECT_EQ(status, STATUS_TIMEOUT);
    JoinSystemThread(h);
    EXPECT_EQ(wokeAt, start + 100 * 10000);
}

TEST_F(TimeoutTest, ASignalBeforeTheDeadlineEndsTheWaitAndItsDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
    HANDLE h = StartSystemThread([&] {
        first = WaitMs(&event, 1000);
        second = WaitMs(&event, 5000);
    });
    simk::Settle();
    simk::AdvanceMs(500);
    KeSetEvent(&event, 0, FALSE);
    simk::Settle();
    EXPECT_EQ(first, STATUS_WAIT_0);
    simk::AdvanceMs(4999);
    EXPECT_EQ(second, STATUS_PENDING) << "the second wait runs 5 s from its own start";
    simk::AdvanceMs(1);
    EXPECT_EQ(second, STATUS_TIMEOUT);
    JoinSystemThread(h);
}

TEST_F(TimeoutTest, AbsoluteTimeouts) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER past = ktest::Absolute(simk::Now() - 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    const LONGLONG deadline = simk::Now() + 30 * 10000000LL;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    HANDLE h = StartSystemThread([&] {
        LARGE_INTEGER at = ktest::Absolute(deadline);
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &at);
    });
    simk::AdvanceMs(29999);
    EXPECT_EQ(status, STATUS_PENDING);
    simk::AdvanceMs(1);
    EXPECT_EQ(status, STATUS_TIMEOUT);
    JoinSystemThread(h);
}

TEST_F(TimeoutTest, SeveralTimedWaitsExpireInDeadlineOrder) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::vector<int> order;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<HANDLE> threads;
    for (int ms : {300, 100, 200}) {
        threads.push_back(StartSystemThread([&, ms] {
            EXPECT_EQ(WaitMs(&never, ms), STATUS_TIMEOUT);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            order.push_back(ms);
            KeReleaseSpinLock(&lock, old);
        }));
    }
    simk::AdvanceMs(1000);
    EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

TEST_F(TimeoutTest, TimedWaitOnAWaitAllTimesOut) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, TRUE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    HANDLE h = StartSystemThread([&] {
        PVOID objects[] = {&a, &b};
        LARGE_INTEGER timeout = ktest::RelativeMs(10);
        status =
            KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr);
    });
    simk::AdvanceMs(10);
    EXPECT_EQ(status, STATUS_TIMEOUT);
    JoinSystemThread(h);
}

// ---------------------------------------------------------------------------
// Delays
class DelayTest : public KernelTest {};

TEST_F(DelayTest, ARelativeDelayEndsWhenTheVirtualClockReachesIt) {
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    LONGLONG before = 0, after = 0;
    HANDLE h = StartSystemThread([&] {
        before = simk::Now();
        LARGE_INTEGER interval = ktest::RelativeMs(6000);
        status = KeDelayExecutionThread(KernelMode, FALSE, &interval);
        after = simk::Now();
    });
    simk::AdvanceMs(5999);
    EXPECT_EQ(status, STATUS_PENDING);
    simk::AdvanceMs(1);
    EXPECT_EQ(status, STATUS_SUCCESS);
    JoinSystemThread(h);
    EXPECT_EQ(after - before, 6000 * 10000LL);
}

TEST_F(DelayTest, AnAbsoluteDelay) {
    const LONGLONG until = simk::Now() + 50000;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    HANDLE h = StartSystemThread([&] {
        LARGE_INTEGER at = ktest::Absolute(until);
        status = KeDelayExecutionThread(KernelMode, FALSE, &at);
    });
    simk::Advance(49999);
    EXPECT_EQ(status, STATUS_PENDING);
    simk::Advance(1);
    EXPECT_EQ(status, STATUS_SUCCESS);
    JoinSystemThread(h);
}

TEST_F(DelayTest, AZeroOrPastDelayReturnsAtOnce) {
    LARGE_INTEGER zero = ktest::Zero();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &zero), STATUS_SUCCESS);
    LARGE_INTEGER past = ktest::Absolute(simk::Now() - 10);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &past), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Settle
class SettleTest : public KernelTest {};

TEST_F(SettleTest, WaitsForAWokenThreadToBlockAgain) {
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    HANDLE h = StartSystemThread([&] {
        for (;;) {
            WaitForever(&go);
            if (stop)
                return;
            // Some work after the wake-up, which Settle() must wait for.
            volatile int sink = 0;
            for (int i = 0; i < 1000; ++i)
                sink = sink + i;
            ++rounds;
        }
    });
    for (int i = 1; i <= 200; ++i) {
        KeSetEvent(&go, 0, FALSE);
        simk::Settle();
        ASSERT_EQ(rounds, i);
    }
    stop = true;
    KeSetEvent(&go, 0, FALSE);
    JoinSystemThread(h);
}

TEST_F(SettleTest, WaitsForANewThreadToBlock) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<bool> reached{false};
    HANDLE h = StartSystemThread([&] {
        reached = true;
        WaitForever(&never);
    });
    simk::Settle();
    EXPECT_TRUE(reached);
    KeSetEvent(&never, 0, FALSE);
    JoinSystemThread(h);
}

TEST_F(SettleTest, WaitsForBusyWork) {
    simk::BusyBegin();
    std::atomic<bool> settled{false};
    std::thread watcher([&] {
        simk::Settle();
        settled = true;
    });
    // Settle cannot have returned while the bracket is open.
    EXPECT_FALSE(settled);
    simk::BusyEnd();
    watcher.join();
    EXPECT_TRUE(settled);
}

TEST_F(SettleTest, ReturnsAtOnceOnAnIdleMachine) {
    simk::Settle();
    simk::Settle();
}

// ---------------------------------------------------------------------------
// Misuse
struct Misuse {
    const char* name;
    void (*breach)();
    const char* pattern;
};

void SemaphoreOverLimit() {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 3);
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
}

void SemaphoreBadInit() {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 4, 3);
}

void FourObjectsWithoutBlocks() {
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void TooManyObjects() {
    static KEVENT events[MAXIMUM_WAIT_OBJECTS + 1];
    static PVOID objects[MAXIMUM_WAIT_OBJECTS + 1];
    static KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
    for (int i = 0; i <= MAXIMUM_WAIT_OBJECTS; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, objects, WaitAny, Executive, KernelMode, FALSE,
                             nullptr, blocks);
}

void UninitialisedEvent() {
    KEVENT event;
    std::memset(&event, 0, sizeof event);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

void DuplicateInWaitAll() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    PVOID objects[] = {&event, &event};
    KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void SetEventWithWait() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeSetEvent(&event, 0, TRUE);
}

void WaitOnTheMainThread() {
    WaitForever(KeGetCurrentThread());
}

void ReinitialiseAWaitedEvent() {
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    StartSystemThread([] { WaitForever(&event); });
    simk::Settle();
    KeInitializeEvent(&event, NotificationEvent, FALSE);
}

void BusyEndWithoutBegin() {
    simk::BusyEnd();
}

void SettleFromASystemThread() {
    static KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    StartSystemThread([] { simk::Settle(); });
    WaitForever(&done);
}

const Misuse kMisuses[] = {
    {"SemaphoreOverLimit", SemaphoreOverLimit,
     "VERIFIER: KeReleaseSemaphore .* by 2 from count 2 exceeds its limit 3 "
     "\\(STATUS_SEMAPHORE_LIMIT_EXCEEDED\\)"},
    {"SemaphoreBadInit", SemaphoreBadInit, "VERIFIER: KeInitializeSemaphore with count 4 and limit 3"},
    {"FourObjectsWithoutBlocks", FourObjectsWithoutBlocks,
     "VERIFIER: KeWaitForMultipleObjects on 4 objects without a wait block array"},
    {"TooManyObjects", TooManyObjects, "VERIFIER: KeWaitForMultipleObjects on 65 objects; at most 64"},
    {"UninitialisedEvent", UninitialisedEvent,
     "VERIFIER: KeWaitForSingleObject on the uninitialised dispatcher object"},
    {"DuplicateInWaitAll", DuplicateInWaitAll, "VERIFIER: .*appears twice in a WaitAll"},
    {"SetEventWithWait", SetEventWithWait, "VERIFIER: KeSetEvent with Wait TRUE"},
    {"WaitOnTheMainThread", WaitOnTheMainThread, "VERIFIER: .*which is not a system thread"},
    {"ReinitialiseAWaitedEvent", ReinitialiseAWaitedEvent,
     "VERIFIER: KeInitializeEvent on the notification event at 0x[0-9a-f]+, which a thread is waiting on"},
    {"BusyEndWithoutBegin", BusyEndWithoutBegin, "VERIFIER: simk::BusyEnd without a BusyBegin"},
    {"SettleFromASystemThread", SettleFromASystemThread,
     "VERIFIER: simk::Settle called from a system thread"},
};

class DispatcherDeathTest : public KernelTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(DispatcherDeathTest, StopsTheMachine) {
    EXPECT_DEATH(GetParam().breach(), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(Misuse, DispatcherDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace

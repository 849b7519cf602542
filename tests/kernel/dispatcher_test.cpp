// Dispatcher objects and waits: events of both kinds, semaphores, WaitAny and
// WaitAll, timeouts on the virtual clock, and Settle().

#include "core.h"
#include "kernel_fixture.h"
#include "kernel_internal.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using ktest::JoinSystemThread;
using ktest::KernelTest;
using ktest::StartSystemThread;

// Exercises a user-mode simulation of the kernel's wait primitives with GoogleTest. A typical test
// starts system threads that block, calls Settle() so they are known to be waiting, signals an
// object or moves the virtual clock, and then checks wait statuses and object states before
// joining the threads. Plain variables shared with a thread are read only after a join or a
// handed-over turn; values read earlier are atomic. The concurrent tests skip Settle() and race
// threads freely, with a real-time deadline to turn a hang into a failure. Calls that break the
// rules run last, as death tests driven by a table of messages.
NTSTATUS WaitForever(PVOID object) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

// A zero timeout tests the object without blocking: STATUS_WAIT_0 if it is signalled,
// STATUS_TIMEOUT if not. A successful poll is a full wait, so it resets a synchronization event or
// takes one count from a semaphore.
NTSTATUS Poll(PVOID object) {
    LARGE_INTEGER zero = ktest::Zero();
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

// The timeout is relative to the virtual clock at the moment the wait starts. Unless the object is
// signalled, the wait ends only when a test moves that clock far enough.
NTSTATUS WaitMs(PVOID object, LONGLONG ms) {
    LARGE_INTEGER timeout = ktest::RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// ---------------------------------------------------------------------------
// Events
class EventTest : public KernelTest {};

// Set and reset both return the state before the call, so each is called twice here: the first
// reset sees 1 and the second 0, the first set sees 0 and the second 1. KeClearEvent reports
// nothing, so its effect is read back separately.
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
    // Without this the zero count below would prove nothing, because the threads might not have
    // reached their waits yet.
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
        // The return value is the state before this set. Zero in every round shows that the waiter
        // released in the round before took the signal with it, and that no set was left over.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0) << "each set is consumed by the waiter it releases";
        simk::Settle();
        // Exactly one more thread must be out after each set: 1, 2, then 3. A set that released
        // two waiters would already show 2 in the first round.
        EXPECT_EQ(released, expected);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
    for (HANDLE h : threads)
        JoinSystemThread(h);
}

// Signals do not add up. Two sets with nobody waiting leave the state at 1, so the first poll
// succeeds and resets it, and the second poll times out.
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
    // Guards the vector only. The order of the entries comes from the Settle() calls, not from
    // this lock.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable moves on while the thread is
        // still waiting.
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
        // Lets the released thread record its index before the next set. With two threads released
        // at the same time, the order of the entries would depend on which one got the spin lock
        // first.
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
    // Drops the creation reference. From here on the handle alone keeps the object alive, so it
    // must stay open until the lookup below has taken a reference of its own.
    ObDereferenceObject(event);
    PVOID body = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &body, nullptr),
        STATUS_SUCCESS);
    // The handle must lead back to the very object it was made from, not to a copy, or setting it
    // through the looked-up pointer would not reach other users of the event.
    EXPECT_EQ(body, event);
    KeSetEvent((PKEVENT)body, 0, FALSE);
    EXPECT_EQ(Poll(body), STATUS_WAIT_0);
    // Gives back the reference taken by ObReferenceObjectByHandle; closing the handle then
    // releases the last one this test holds.
    ObDereferenceObject(body);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// KeSetEvent sets an event nobody waits for without the dispatcher lock; a
// thread about to block must still never miss a set that comes meanwhile.
// Two threads hand a turn back and forth many times, so sets land before,
// during and after the other side's wait: a lost set hangs them, which the
// watchdog reports.
class ConcurrentEventTest : public KernelTest {
protected:
    // Runs both sides to the end; false when they stopped moving.
    static bool RunBoth(std::function<void()> a, std::function<void()> b) {
        // Counts the sides that returned. It is atomic because the main thread polls it while both
        // sides still run.
        std::atomic<int> finished{0};
        HANDLE ha = StartSystemThread([&] {
            a();
            ++finished;
        });
        HANDLE hb = StartSystemThread([&] {
            b();
            ++finished;
        });
        // The limit is real time, not virtual time: nothing advances the virtual clock here, so a
        // virtual timeout would never expire if both sides hung.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (finished < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The check comes before the joins because joining a thread whose wake-up was lost would
        // block the test instead of letting it report the failure.
        if (finished < 2)
            return false;
        JoinSystemThread(ha);
        JoinSystemThread(hb);
        return true;
    }
    // Hand-overs per side. A lost set depends on timing, so one exchange says little and many are
    // needed to hit the narrow moments.
    static constexpr int ROUNDS = 20000;
};

// Each side sets the other's event and then waits on its own, so only one of them runs between a
// set and the answer to it. That makes the plain counter sufficient: 20000 rounds with one step
// per side must give exactly 40000, and the waits must have consumed every set.
TEST_F(ConcurrentEventTest, SynchronizationEventsHandATurnBackAndForthWithoutLosingOne) {
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    int turns = 0; // each side changes it only on its turn
    ASSERT_TRUE(RunBoth(
        [&] {
            for (int i = 0; i < ROUNDS; ++i) {
                ++turns;
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                WaitForever(&pong);
            }
        },
        [&] {
            for (int i = 0; i < ROUNDS; ++i) {
                WaitForever(&ping);
                ++turns;
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        }))
        << "a set was lost";
    EXPECT_EQ(turns, 2 * ROUNDS);
    EXPECT_EQ(KeReadStateEvent(&ping), 0);
    EXPECT_EQ(KeReadStateEvent(&pong), 0);
}

TEST_F(ConcurrentEventTest, NotificationEventsResetByTheirWaiterHandATurnBackAndForth) {
    KEVENT ping, pong;
    KeInitializeEvent(&ping, NotificationEvent, FALSE);
    KeInitializeEvent(&pong, NotificationEvent, FALSE);
    int turns = 0;
    ASSERT_TRUE(RunBoth(
        [&] {
            for (int i = 0; i < ROUNDS; ++i) {
                ++turns;
                // The previous state must be 0: the other side resets ping before it answers, so a
                // new round never finds the old signal still there.
                EXPECT_EQ(KeSetEvent(&ping, IO_NO_INCREMENT, FALSE), 0);
                WaitForever(&pong);
                // A notification event is still set after the wait it satisfied, so the reset must
                // report 1. Without the reset, the next wait on pong would return at once on the
                // old signal.
                EXPECT_EQ(KeResetEvent(&pong), 1);
            }
        },
        [&] {
            for (int i = 0; i < ROUNDS; ++i) {
                WaitForever(&ping);
                // The reset has to come before the answering set. If it came after, the other side
                // could already have set ping for the next round, and the reset would wipe that
                // signal out and hang both threads.
                EXPECT_EQ(KeResetEvent(&ping), 1);
                ++turns;
                EXPECT_EQ(KeSetEvent(&pong, IO_NO_INCREMENT, FALSE), 0);
            }
        }))
        << "a set was lost";
    EXPECT_EQ(turns, 2 * ROUNDS);
}

TEST_F(ConcurrentEventTest, AWaitOnSeveralEventsSeesTheOneSetWhileItWasBlocking) {
    KEVENT first, second, ack;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ack, SynchronizationEvent, FALSE);
    PVOID objects[] = {&first, &second};
    int wrong = 0;
    ASSERT_TRUE(RunBoth(
        [&] {
            for (int i = 0; i < ROUNDS; ++i) {
                // Even rounds set the first event and odd rounds the second. The wait on ack that
                // follows keeps the rounds apart, so the two events are never set together and the
                // expected index is known.
                KeSetEvent(i % 2 == 0 ? &first : &second, IO_NO_INCREMENT, FALSE);
                WaitForever(&ack);
            }
        },
        [&] {
            for (int i = 0; i < ROUNDS; ++i) {
                NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                                           nullptr, nullptr);
                // The status carries the index of the object that ended the wait. In round 5, for
                // example, 5 % 2 is 1, so the second event must be reported as STATUS_WAIT_0 + 1.
                if (status != STATUS_WAIT_0 + i % 2)
                    ++wrong;
                KeSetEvent(&ack, IO_NO_INCREMENT, FALSE);
            }
        }))
        << "a set was lost";
    EXPECT_EQ(wrong, 0);
}

// Three threads set one notification event without pause while a single waiter waits and resets
// it. Sets that land on an already set event merge, so the test counts completed waits, not sets;
// the waiter must get through 20000 / 4 = 5000 of them.
TEST_F(ConcurrentEventTest, ManySettersOfOneEventWakeItsWaiterEveryRound) {
    KEVENT go, done;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    std::atomic<int> round{0};
    std::atomic<bool> stop{false};
    std::vector<HANDLE> setters;
    for (int s = 0; s < 3; ++s)
        setters.push_back(StartSystemThread([&] {
            while (!stop) {
                KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
                std::this_thread::yield();
            }
        }));
    HANDLE waiter = StartSystemThread([&] {
        for (int i = 0; i < ROUNDS / 4; ++i) {
            WaitForever(&go);
            // A set that lands between the wait and this reset is discarded. That is harmless here
            // because the setters keep going until stop is raised, so another set always follows.
            KeResetEvent(&go);
            ++round;
        }
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER zero = ktest::Zero();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls with a zero timeout and sleeps in real time, so the 60-second limit works although the
    // virtual clock stands still. The poll that succeeds also consumes the event.
    while (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &zero) != STATUS_WAIT_0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Raised only after the waiter has reported or the deadline has passed. Stopping the setters
    // earlier could leave the waiter without the set it needs for its next round.
    stop = true;
    EXPECT_EQ(round, ROUNDS / 4) << "the waiter stopped moving";
    for (HANDLE h : setters)
        JoinSystemThread(h);
    JoinSystemThread(waiter);
}

TEST_F(ConcurrentEventTest, ASetThatLandsWhileTheWaiterIsBlockingIsNeverLost) {
    // The setter follows the waiter into each wait at a distance that
    // changes from round to round, so sets land before, inside and after
    // the stretch in which the waiter blocks.
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    constexpr int ROUNDS_HERE = 4 * ROUNDS;
    // Holds the number of the round the waiter is about to wait in. It starts at -1, which matches
    // no round, so the setter cannot fire before the first announcement.
    std::atomic<int> ready{-1};
    std::atomic<int> spent{0};
    std::atomic<bool> stop{false};
    HANDLE waiter = StartSystemThread([&] {
        for (int i = 0; i < ROUNDS_HERE && !stop; ++i) {
            // Announced before the wait, not after it, so the setter can act while the waiter is
            // still on its way into the block. One announcement allows one set, so two sets never
            // merge into a single signal.
            ready.store(i, std::memory_order_release);
            WaitForever(&event);
        }
        // One past the last round number, which the main thread takes as the end of the run.
        ready.store(ROUNDS_HERE, std::memory_order_release);
    });
    HANDLE setter = StartSystemThread([&] {
        for (int i = 0; i < ROUNDS_HERE && !stop; ++i) {
            for (unsigned spins = 0; ready.load(std::memory_order_acquire) != i && !stop; ++spins)
                if (spins > 100)
                    std::this_thread::yield();
            // Varies the distance behind the waiter: rounds 0 to 4 give 0, 219, 438, 657 and 176
            // steps. As 219 and 700 share no factor, every length from 0 to 699 occurs once in 700
            // rounds. The largest product, 79999 * 7919, is about 634 million and fits an int.
            for (int delay = 0; delay < (i * 7919) % 700; ++delay)
                spent.store(delay, std::memory_order_relaxed);
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        }
    });
    // A round that does not end within seconds lost its set.
    int seen = -1;
    auto lastMove = std::chrono::steady_clock::now();
    while (ready.load() != ROUNDS_HERE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ready.load() != seen) {
            seen = ready.load();
            // The time limit restarts whenever the round number has changed, so it bounds a stall
            // and not the whole run. A slow machine may take as long as it likes while it keeps
            // moving.
            lastMove = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastMove > std::chrono::seconds(10)) {
            ADD_FAILURE() << "the set of round " << seen << " was lost";
            stop = true;
            // Frees the stuck waiter so the joins below can return. The stop flag is raised first,
            // so the waiter leaves its loop after this wake-up instead of entering another round.
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            break;
        }
    }
    JoinSystemThread(waiter);
    JoinSystemThread(setter);
}

TEST_F(ConcurrentEventTest, WhatASetterWroteBeforeItsSetIsSeenByTheWaitItEnds) {
    // Sets and waits that take no lock still order what comes before the
    // set before what comes after the wait (ThreadSanitizer watches `data`).
    struct Slot {
        KEVENT ready;
        // Deliberately a plain int: only the set and the wait on the event of the same slot order
        // the write before the read.
        int data = 0;
    };
    constexpr int SLOTS = 2000;
    // Created at full size before the events are initialised, so no slot moves while a thread uses
    // its event.
    std::vector<Slot> slots(SLOTS);
    for (Slot& slot : slots)
        KeInitializeEvent(&slot.ready, NotificationEvent, FALSE);
    int sum = 0;
    ASSERT_TRUE(RunBoth(
        [&] {
            for (int i = 0; i < SLOTS; ++i) {
                slots[i].data = i + 1;
                KeSetEvent(&slots[i].ready, IO_NO_INCREMENT, FALSE);
            }
        },
        [&] {
            for (int i = 0; i < SLOTS; ++i) {
                // Even slots use a wait that may block and odd slots a polling loop, so both ways
                // of seeing the signal must also make the data visible.
                if (i % 2 == 0)
                    WaitForever(&slots[i].ready);
                else
                    while (Poll(&slots[i].ready) != STATUS_WAIT_0)
                        std::this_thread::yield();
                sum += slots[i].data;
            }
        }));
    // Slot i holds i + 1, so the sum is 2000 * 2001 / 2 = 2001000. A stale zero read from any slot
    // would make it smaller.
    EXPECT_EQ(sum, SLOTS * (SLOTS + 1) / 2);
}

TEST_F(EventTest, ASetBeforeAnyWaitIsKeptAndReportedAsThePreviousState) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    std::atomic<bool> released{false};
    // Starts after the event is already set, so the wait has to succeed on the stored state. No
    // later set would release the thread.
    HANDLE h = StartSystemThread([&] {
        EXPECT_EQ(WaitForever(&event), STATUS_WAIT_0);
        released = true;
    });
    JoinSystemThread(h);
    EXPECT_TRUE(released);
    // A waiter that came and went leaves the state as it was.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// ---------------------------------------------------------------------------
// The verifier's filter of live kernel objects: a range that holds an object
// a thread waits on is always seen, one beside it (in the same pool block,
// on the same page) seldom is.
class LiveObjectFilterTest : public KernelTest {};

TEST_F(LiveObjectFilterTest, EveryRangeThatHoldsAWaitedEventIsSeenAndFewBesideIt) {
    // A page of its own, the event a few units into it.
    auto* page = static_cast<PUCHAR>(std::aligned_alloc(PAGE_SIZE, 4 * PAGE_SIZE));
    ASSERT_NE(page, nullptr);
    PUCHAR base = page + PAGE_SIZE;
    auto* event = reinterpret_cast<PKEVENT>(base + 1024);
    KeInitializeEvent(event, NotificationEvent, FALSE);
    HANDLE h = StartSystemThread([&] { WaitForever(event); });
    simk::Settle();

    using simk::detail::MayHoldLiveObject;
    const PUCHAR at = reinterpret_cast<PUCHAR>(event);
    EXPECT_TRUE(MayHoldLiveObject(at, 1));
    EXPECT_TRUE(MayHoldLiveObject(at, sizeof(KEVENT)));
    // One byte before the event and its first byte: an overlap of a single byte at the end of the
    // range must be enough.
    EXPECT_TRUE(MayHoldLiveObject(at - 1, 2));
    EXPECT_TRUE(MayHoldLiveObject(at - 200, 300));
    EXPECT_TRUE(MayHoldLiveObject(base, PAGE_SIZE));
    EXPECT_TRUE(MayHoldLiveObject(page, 4 * PAGE_SIZE));
    EXPECT_TRUE(MayHoldLiveObject(at - 3 * PAGE_SIZE, 5 * PAGE_SIZE));
    EXPECT_TRUE(MayHoldLiveObject(at - (1 << 20), 2 << 20)) << "a long range is looked at under the lock";

    // The other 64-byte units of the page, alone, and the stretches before
    // and after the event: a "maybe" here is only a collision of hashes.
    int maybes = 0;
    // With 4096-byte pages this asks about 63 units besides the event's own. A wrong "maybe" is
    // allowed because the filter may err only in that direction; missing a live object is what
    // must never happen.
    for (size_t offset = 0; offset < PAGE_SIZE; offset += 64)
        if (base + offset != at && MayHoldLiveObject(base + offset, 64))
            ++maybes;
    EXPECT_LE(maybes, 2);
    // The first stretch ends just before the event and the second starts 64 bytes after its
    // beginning. A chance collision may make one of them answer "maybe", so the check fails only
    // if both do.
    EXPECT_FALSE(MayHoldLiveObject(base, 1024) && MayHoldLiveObject(at + 64, PAGE_SIZE - 1024 - 64))
        << "both stretches beside the event count something";

    // Re-initialising another event on the same page is no misuse.
    auto* neighbour = reinterpret_cast<PKEVENT>(base + 2048);
    KeInitializeEvent(neighbour, SynchronizationEvent, FALSE);
    KeInitializeEvent(neighbour, SynchronizationEvent, TRUE);

    KeSetEvent(event, 0, FALSE);
    JoinSystemThread(h);
    // The join above makes sure the wait is over. Two ranges are combined again so that a single
    // collision does not fail the test.
    EXPECT_FALSE(MayHoldLiveObject(at, sizeof(KEVENT)) && MayHoldLiveObject(base, PAGE_SIZE))
        << "the wait ended: its event counts no more";
    std::free(page);
}

TEST_F(LiveObjectFilterTest, QueuedTimersAndDpcsAreSeenWhereverTheRangeStarts) {
    // The padding puts the timer and the DPC well inside the block, so a check that looked only at
    // the start of an allocation would miss them.
    struct Block {
        UCHAR before[200];
        KTIMER timer;
        UCHAR between[300];
        KDPC dpc;
    };
    auto* block = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Block), ktest::Tag("Filt")));
    ASSERT_NE(block, nullptr);
    KeInitializeTimer(&block->timer);
    KeInitializeDpc(
        &block->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER due = ktest::RelativeMs(1000);
    ktest::DpcGate gate;
    gate.Close(); // the DPC stays queued
    KeSetTimer(&block->timer, due, nullptr);
    KeInsertQueueDpc(&block->dpc, nullptr, nullptr);

    using simk::detail::MayHoldLiveObject;
    // Each range ends on the first byte of the timer. With the timer at offset 200, start 0 gives
    // a length of 201 and start 200 a length of 1. The start never passes the timer's offset, so
    // the length cannot fall below 1.
    for (size_t start = 0; start <= sizeof(block->before); start += 8)
        EXPECT_TRUE(
            MayHoldLiveObject(reinterpret_cast<PUCHAR>(block) + start, offsetof(Block, timer) - start + 1))
            << start;
    EXPECT_TRUE(MayHoldLiveObject(&block->dpc, 1));
    EXPECT_TRUE(MayHoldLiveObject(block, sizeof(Block)));

    // Both objects must leave their queues before the block is freed, since freeing a block that
    // holds a queued timer or DPC stops the machine. The DPC is removed while the gate is still
    // closed, so it never runs.
    KeCancelTimer(&block->timer);
    KeRemoveQueueDpc(&block->dpc);
    gate.Open();
    KeFlushQueuedDpcs();
    ExFreePoolWithTag(block, ktest::Tag("Filt"));
}

// ---------------------------------------------------------------------------
// Semaphores
class SemaphoreTest : public KernelTest {};

// The count goes from 1 to 4 with a release of 3. Four polls then succeed, a fifth times out at 0,
// and a release of 5 reaches the limit of 5 without exceeding it.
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
    // The limit equals the total number of items, 4 * 50 = 200, so the releases stay within it
    // even if no consumer runs in between.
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
    // Thirty is less than the fifty one consumer wants, so no thread can finish on this batch;
    // after Settle() all four are blocked again with the count used up.
    KeReleaseSemaphore(&items, 0, 30, FALSE);
    simk::Settle();
    EXPECT_EQ(taken, 30) << "each count releases exactly one wait";
    EXPECT_EQ(KeReadStateSemaphore(&items), 0);
    // The remaining 170 counts go out one at a time while the consumers are running, so releases
    // race with waits. The consumers can finish only if none is lost.
    for (int released = 30; released < kConsumers * kItemsEach; ++released)
        KeReleaseSemaphore(&items, 0, 1, FALSE);
    for (HANDLE h : threads)
        JoinSystemThread(h);
    EXPECT_EQ(taken, kConsumers * kItemsEach);
    EXPECT_EQ(KeReadStateSemaphore(&items), 0);
}

// One semaphore counts empty slots and the other filled ones; together they replace a lock around
// the ring. Item 3 goes into slot 0 only after the consumer has read item 0 and released that
// slot, so items arrive complete and in order.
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

// All three events start set, and each WaitAny consumes only the one it reports. The same call
// therefore returns index 0, then 1, then 2, and times out once none is left.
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
    // Only the object that was reported pays for the wait: the semaphore drops from 2 to 1, while
    // the event behind it, also signalled, keeps its state.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateEvent(&high), 1);
    KeSetEvent(&low, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0);
    // The event at index 0 now wins over the semaphore, whose count must stay at 1 although it
    // could have satisfied the wait too.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

TEST_F(MultipleWaitTest, ABlockedWaitAnyReportsTheObjectThatReleasedIt) {
    KEVENT events[3];
    for (KEVENT& e : events)
        KeInitializeEvent(&e, NotificationEvent, FALSE);
    // STATUS_PENDING marks a wait that has not returned. The plain variable is read only after the
    // join, so it needs no atomic.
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
    // Two of three objects are signalled, which must neither end the wait nor consume them. Their
    // states are checked next because another thread could still take them at this point.
    EXPECT_FALSE(done);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a WaitAll takes nothing until it can take everything";
    EXPECT_EQ(KeReadStateSemaphore(&s), 1);
    // The last missing object completes the set, and all three are then consumed in one step: both
    // events read 0 and the semaphore is back at 0.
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
    // The first signal on the shared event went to the other thread, so the WaitAll needs both
    // objects signalled afresh. Setting this one alone does not release it; the next set does.
    KeSetEvent(&other, 0, FALSE);
    KeSetEvent(&shared, 0, FALSE);
    JoinSystemThread(all);
    EXPECT_EQ(allStatus, STATUS_WAIT_0);
}

TEST_F(MultipleWaitTest, MoreThanThreeObjectsNeedAWaitBlockArray) {
    KEVENT events[MAXIMUM_WAIT_OBJECTS];
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        // Only the last event starts set, so a WaitAny over all 64 must return index 63, which
        // shows that the whole array is looked at.
        KeInitializeEvent(&events[i], NotificationEvent, i == MAXIMUM_WAIT_OBJECTS - 1);
        objects[i] = &events[i];
    }
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    LARGE_INTEGER zero = ktest::Zero();
    EXPECT_EQ(KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, objects, WaitAny, Executive, KernelMode, FALSE,
                                       &zero, blocks),
              STATUS_WAIT_63);
    // Four is the smallest count that needs a caller's array. None of the first four events is
    // set, so the wait times out.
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
    // Polling must cost no virtual time: the clock still shows the value it started with.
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
    // The deadline is counted from the start of the wait, so the thread must already be waiting
    // when the start time is read.
    simk::Settle();
    const LONGLONG start = simk::Now();
    simk::AdvanceMs(99);
    // One millisecond short of the deadline the wait must still be pending; the next advance
    // reaches it exactly, which already counts as expired.
    EXPECT_EQ(status, STATUS_PENDING);
    simk::AdvanceMs(1);
    EXPECT_EQ(status, STATUS_TIMEOUT);
    JoinSystemThread(h);
    // Virtual time runs in units of 100 nanoseconds, so 100 ms is 100 * 10000 = 1000000 units. The
    // thread must see exactly its deadline, not a later time.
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
    // Lets the thread start its second wait at 500 ms, which puts the new deadline at 5500 ms.
    simk::Settle();
    EXPECT_EQ(first, STATUS_WAIT_0);
    // Moves the clock to 5499 ms, past the first wait's old deadline at 1000 ms. A deadline left
    // behind by that wait must not disturb the second one.
    simk::AdvanceMs(4999);
    EXPECT_EQ(second, STATUS_PENDING) << "the second wait runs 5 s from its own start";
    simk::AdvanceMs(1);
    EXPECT_EQ(second, STATUS_TIMEOUT);
    JoinSystemThread(h);
}

TEST_F(TimeoutTest, AbsoluteTimeouts) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // One unit before the present. An absolute time already past acts like a poll and does not
    // block.
    LARGE_INTEGER past = ktest::Absolute(simk::Now() - 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    // Thirty seconds in units of 100 nanoseconds. The value is fixed before the thread starts, so
    // a late start of the thread cannot shift the deadline.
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
    // Started in an order that differs from the deadlines, so the expected result cannot come from
    // the order of arrival.
    for (int ms : {300, 100, 200}) {
        threads.push_back(StartSystemThread([&, ms] {
            EXPECT_EQ(WaitMs(&never, ms), STATUS_TIMEOUT);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            order.push_back(ms);
            KeReleaseSpinLock(&lock, old);
        }));
    }
    // A single jump crosses all three deadlines. The recorded order holds only if each expired
    // thread gets to run before the next one is released; the spin lock merely protects the
    // vector.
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
    // No Settle() comes first, so the test relies on the advance letting the new thread begin its
    // wait before the clock moves. A wait begun afterwards would have its deadline 10 ms later and
    // still be pending.
    simk::AdvanceMs(10);
    // One signalled object is not enough for a WaitAll, so the missing one makes the whole wait
    // time out.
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
    // A delay that runs its full time reports STATUS_SUCCESS, not the STATUS_TIMEOUT an expired
    // wait on an object returns.
    EXPECT_EQ(status, STATUS_SUCCESS);
    JoinSystemThread(h);
    EXPECT_EQ(after - before, 6000 * 10000LL);
}

TEST_F(DelayTest, AnAbsoluteDelay) {
    // Fifty thousand units of 100 nanoseconds, or 5 ms. The advances below use the same units, so
    // the end is checked to a single unit.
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

// Called on the test's own thread, which also moves the clock: a delay that really blocked here
// would hang the test.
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
        // The count must match after every single set. If Settle() returned as soon as the thread
        // was woken rather than when it blocked again, the increment could still be outstanding.
        ASSERT_EQ(rounds, i);
    }
    // Raised before the last set, so the thread sees it on waking and returns instead of counting
    // another round.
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
    // Despite its name the event is set here, to let the thread end so it can be joined.
    KeSetEvent(&never, 0, FALSE);
    JoinSystemThread(h);
}

TEST_F(SettleTest, WaitsForBusyWork) {
    simk::BusyBegin();
    std::atomic<bool> settled{false};
    // An ordinary thread, because Settle() called from a system thread counts as misuse. The main
    // thread has to stay free to close the busy bracket.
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

// Idle: nothing queued or running, a timer armed for later.  Settle neither
// waits for the timer nor moves the clock to it, however often it is called.
TEST_F(SettleTest, ReturnsAtOnceOnAnIdleMachine) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, ktest::RelativeMs(1000), nullptr);
    const LONGLONG before = simk::Now();
    simk::Settle();
    simk::Settle();
    // Settle() must leave time alone even with a timer armed; otherwise tests could not check the
    // state just before a deadline.
    EXPECT_EQ(simk::Now(), before);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(simk::LiveSystemThreads(), 0u);
    // The timer is still due: the clock reaches it only when moved.
    simk::AdvanceMs(1000);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

// ---------------------------------------------------------------------------
// Misuse
struct Misuse {
    // Becomes the last part of the test name, so it must be unique in the table and use only
    // characters that GoogleTest accepts in names.
    const char* name;
    // Runs in the child process of the death test, so objects and threads it leaves behind do not
    // reach the other tests.
    void (*breach)();
    // A regular expression matched against what the child writes to its error output. Dying with a
    // different message also fails the test.
    const char* pattern;
};

// Releasing 2 on top of a count of 2 would give 4, one more than the limit of 3.
void SemaphoreOverLimit() {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 3);
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
}

void SemaphoreBadInit() {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 4, 3);
}

// The events start set so that the wait could be satisfied at once. If the check did not fire, the
// call would return and the test would fail instead of hanging.
void FourObjectsWithoutBlocks() {
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

// A block array of matching length is passed, so the only thing wrong with the call is the count
// of 65.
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
    // Zeroed on purpose, so the verifier meets the same bytes on every run and not whatever the
    // stack held.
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

// The current thread here is the test's own, which StartSystemThread did not create, so it is no
// valid object to wait on.
void WaitOnTheMainThread() {
    WaitForever(KeGetCurrentThread());
}

void ReinitialiseAWaitedEvent() {
    // Static so that the lambda can use it without a capture.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    StartSystemThread([] { WaitForever(&event); });
    // The thread must really be waiting before the event is initialised again; without that step
    // the call would be legitimate.
    simk::Settle();
    KeInitializeEvent(&event, NotificationEvent, FALSE);
}

void SetAnUninitialisedEvent() {
    KEVENT event;
    std::memset(&event, 0, sizeof event);
    KeSetEvent(&event, 0, FALSE);
}

// The semaphore is properly initialised, so the complaint must come from its type and not from
// missing initialisation.
void SetASemaphoreAsAnEvent() {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 1);
    KeSetEvent(reinterpret_cast<PKEVENT>(&semaphore), 0, FALSE);
}

// A pool block freed while it holds, far into it, an object a thread waits
// on, a queued timer or a queued DPC.
void FreeABlockHoldingAWaitedEvent() {
    static PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 3000, ktest::Tag("Hold")));
    // The event lies 1600 bytes into a block of 3000, so the check at the free has to cover the
    // whole block.
    static PKEVENT event = reinterpret_cast<PKEVENT>(block + 1600);
    KeInitializeEvent(event, NotificationEvent, FALSE);
    StartSystemThread([] { WaitForever(event); });
    simk::Settle();
    ExFreePoolWithTag(block, ktest::Tag("Hold"));
}

void FreeABlockHoldingAQueuedTimer() {
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 3000, ktest::Tag("Hold")));
    auto* timer = reinterpret_cast<PKTIMER>(block + 2048);
    KeInitializeTimer(timer);
    // Nothing advances the virtual clock afterwards, so the timer is certain to be still queued
    // when the block is freed.
    KeSetTimer(timer, ktest::RelativeMs(1000), nullptr);
    ExFreePoolWithTag(block, ktest::Tag("Hold"));
}

void FreeABlockHoldingAQueuedDpc() {
    static ktest::DpcGate gate;
    // Closed before the DPC is inserted. With the gate open the DPC could run and leave the queue
    // before the free.
    gate.Close();
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 3000, ktest::Tag("Hold")));
    auto* dpc = reinterpret_cast<PKDPC>(block + 704);
    KeInitializeDpc(
        dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    ExFreePoolWithTag(block, ktest::Tag("Hold"));
}

void BusyEndWithoutBegin() {
    simk::BusyEnd();
}

void SettleFromASystemThread() {
    static KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    StartSystemThread([] { simk::Settle(); });
    // Nobody sets this event. The wait keeps the process alive until the Settle() call on the
    // other thread stops it.
    WaitForever(&done);
}

// Addresses change from run to run and are matched as hexadecimal digits, while counts and limits
// are spelled out so that the message must report the right numbers. Literal parentheses are
// escaped because the entries are regular expressions.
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
    {"SetAnUninitialisedEvent", SetAnUninitialisedEvent,
     "VERIFIER: KeSetEvent on the uninitialised dispatcher object at 0x[0-9a-f]+"},
    {"SetASemaphoreAsAnEvent", SetASemaphoreAsAnEvent,
     "VERIFIER: KeSetEvent on semaphore at 0x[0-9a-f]+, which is not an event"},
    {"FreeABlockHoldingAWaitedEvent", FreeABlockHoldingAWaitedEvent,
     "VERIFIER: .* 0x[0-9a-f]+ contains the notification event at 0x[0-9a-f]+, which a thread is waiting on"},
    {"FreeABlockHoldingAQueuedTimer", FreeABlockHoldingAQueuedTimer,
     "VERIFIER: .* 0x[0-9a-f]+ contains the timer at 0x[0-9a-f]+, which is still queued"},
    {"FreeABlockHoldingAQueuedDpc", FreeABlockHoldingAQueuedDpc,
     "VERIFIER: .* 0x[0-9a-f]+ contains the DPC at 0x[0-9a-f]+, which is still queued"},
    {"BusyEndWithoutBegin", BusyEndWithoutBegin, "VERIFIER: simk::BusyEnd without a BusyBegin"},
    {"SettleFromASystemThread", SettleFromASystemThread,
     "VERIFIER: simk::Settle called from a system thread"},
};

class DispatcherDeathTest : public KernelTest, public ::testing::WithParamInterface<Misuse> {};

// EXPECT_DEATH runs the breach in a child process and passes only if that process dies with
// matching output. A breach that merely returns is a failure.
TEST_P(DispatcherDeathTest, StopsTheMachine) {
    EXPECT_DEATH(GetParam().breach(), GetParam().pattern);
}

// The generator names each case after its table entry rather than its index, so a failure shows
// which misuse went unnoticed and one case can be selected by name.
INSTANTIATE_TEST_SUITE_P(Misuse, DispatcherDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace

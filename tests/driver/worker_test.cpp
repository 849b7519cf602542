// The driver's worker pool: 16 threads, a last-in-first-out queue, real-time
// priority while an item runs, and a stop that leaves no thread behind.
//
// Workers are held busy with items blocked on per-item gates, so what runs
// next is decided by the queue alone; simk::Settle() waits until every thread
// is blocked again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <simkernel.h>

#include "kernel_support.h"
#include "trace.h"
#include "worker.h"

namespace {

// What the recording items saw, in the order they ran.
struct RunLog {
    // Slots are claimed by the count, so workers running at the same time write to different
    // entries. The count goes on past 64 while the arrays stop there, so a test must not queue
    // more than 64 recording items if it reads them all.
    std::atomic<int> count{0};
    ULONG order[64] = {};
    PKTHREAD thread[64] = {};
    KPRIORITY priority[64] = {};
};

VOID RecordRun(PVOID Context, PVOID Argument) {
    RunLog* log = static_cast<RunLog*>(Context);
    // fetch_add returns the value before the add: the first run gets slot 0, the second slot 1.
    int n = log->count.fetch_add(1);
    if (n < 64) {
        log->order[n] = (ULONG)(ULONG_PTR)Argument;
        log->thread[n] = KeGetCurrentThread();
        // Read from inside the item, so this is the priority the worker set for the run, not the
        // one it idles at.
        log->priority[n] = KeQueryPriorityThread(KeGetCurrentThread());
    }
}

// Holds its worker until the gate (the argument) opens.
VOID WaitAtGate(PVOID Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Context);
    // No timeout and not alertable: the worker stays here until the gate opens. The gates are
    // notification events, so one that was opened before the item ran lets it straight through.
    KeWaitForSingleObject(static_cast<PKEVENT>(Argument), Executive, KernelMode, FALSE, NULL);
}

// Queues itself again until its count runs out, as the event-log writer
// reuses its one item.
struct Requeue {
    // Must be set before the first queueing, because the routine queues this same item again.
    PWorkItem item = nullptr;
    std::atomic<int> runs{0};
    int limit = 0;
};

VOID RequeueRun(PVOID Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    Requeue* r = static_cast<Requeue*>(Context);
    // The old count plus one is the number of this run. With a limit of 5, runs 1 to 4 queue the
    // item again and run 5 does not, so the routine runs five times in all.
    if (r->runs.fetch_add(1) + 1 < r->limit)
        GmQueueWorkItem(r->item, RequeueRun, NULL);
}

// SetUp starts the simulated kernel but not the pool; each test starts that itself, since several
// arm allocation or thread failures first. TearDown stops the pool whatever the test did, then
// checks that no thread, pool memory or started flag remains.
class WorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ostrel-dsm-worker-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        simk::SetMachineRoot(root_);
        simk::Start();
        for (KEVENT& gate : gates_)
            KeInitializeEvent(&gate, NotificationEvent, FALSE);
        // Drops what start-up printed, so a test that searches the debug output finds only what
        // came after.
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        // The gates open before the stop, because the stop waits for running items. A test that
        // failed with workers still held would otherwise hang here.
        OpenAllGates();
        simk::Settle();
        // Tests that stopped the pool themselves, or never started it, come through here as well,
        // so a repeated stop has to return.
        GmStopThreadQueue();
        EXPECT_EQ(0u, simk::LiveSystemThreads());
        EXPECT_EQ(0, ReadNoFence(&gGmThreadPool.Started));
        simk::ClearAllocationFaults();
        // Items are freed only after the stop, when no worker can still be using one, and before
        // the leak report, which would list them.
        for (PWorkItem item : items_)
            ExFreePoolWithTag(item, GM_POOL_TAG);
        EXPECT_EQ("", simk::LeakReport());
        simk::Stop();
        std::filesystem::remove_all(root_);
    }

    // The fixture owns each item made here and frees it in TearDown; tests must not free one. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    PWorkItem NewItem(PVOID context) {
        PWorkItem item = GmAllocWorkItem(context);
        EXPECT_NE(nullptr, item);
        if (item != nullptr)
            items_.push_back(item);
        return item;
    }

    // Every worker takes one item that waits at its own gate.
    void OccupyAllWorkers() {
        // A worker blocked at a gate cannot take a second item, so sixteen items hold sixteen
        // workers. It needs a fully started pool. The ASSERTs below leave only this helper, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        for (int i = 0; i < GM_WORKER_COUNT; i++)
            GmQueueWorkItem(NewItem(nullptr), WaitAtGate, &gates_[i]);
        simk::Settle();
        ASSERT_EQ(GM_WORKER_COUNT, CountWorkers(GM_WORKER_BUSY));
        ASSERT_EQ(0, gGmThreadPool.QueueLength);
    }

    void OpenAllGates() {
        for (KEVENT& gate : gates_)
            KeSetEvent(&gate, 0, FALSE);
    }

    // Reads the states without a lock, so the result means something only after simk::Settle(),
    // when no worker is changing its state.
    static int CountWorkers(LONG state) {
        int n = 0;
        for (int i = 0; i < gGmThreadPool.ThreadCount; i++)
            n += gGmThreadPool.Workers[i]->State == state;
        return n;
    }

    // Measures the priority a new system thread starts with, as the baseline a worker should
    // return to. The lambda may write to a local by reference because the join comes before the
    // return.
    static KPRIORITY NewThreadPriority() {
        KPRIORITY priority = -1;
        ktest::JoinSystemThread(ktest::StartSystemThread(
            [&priority] { priority = KeQueryPriorityThread(KeGetCurrentThread()); }));
        return priority;
    }

    // A system thread that stops the pool, so the test can watch the stop wait.
    static HANDLE StartStopper() {
        // The caller has to open the gates before joining this thread, or both wait for ever.
        return ktest::StartSystemThread([] { GmStopThreadQueue(); });
    }

    std::string root_;
    // Gates belong to items, not to workers: opening gates_[0] frees whichever worker took the
    // first waiting item.
    KEVENT gates_[GM_WORKER_COUNT];
    std::vector<PWorkItem> items_;
};

TEST_F(WorkerPoolTest, StartsSixteenIdleWorkers) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    simk::Settle();
    EXPECT_EQ(16u, simk::LiveSystemThreads());
    EXPECT_EQ(16, gGmThreadPool.ThreadCount);
    EXPECT_EQ(16, CountWorkers(GM_WORKER_IDLE));
    for (ULONG i = 0; i < GM_WORKER_COUNT; i++) {
        PWorkerInfo w = gGmThreadPool.Workers[i];
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(0x55558888u, w->HeadMagic);
        EXPECT_EQ(0x88885555u, w->TailMagic);
        EXPECT_EQ(i, w->Index);
        EXPECT_NE(nullptr, w->Thread);
        // The slot order is part of what is checked: stop event, the worker's own event, then the
        // semaphore shared by the pool.
        EXPECT_EQ(&gGmThreadPool.StopEvent, w->WaitList[0]);
        EXPECT_EQ(&w->Event, w->WaitList[1]);
        EXPECT_EQ(&gGmThreadPool.Semaphore, w->WaitList[2]);
        EXPECT_EQ((ULONG)VF_RANK_POOL, w->Lock.Rank);
    }
    EXPECT_EQ((ULONG)VF_RANK_POOL, gGmThreadPool.Lock.Rank);
    // One record for each worker and nothing else, as this test makes no items.
    EXPECT_EQ(16u, simk::LiveAllocations(GM_POOL_TAG));
}

TEST_F(WorkerPoolTest, SecondStartStartsNoMoreThreads) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    simk::Settle();
    EXPECT_EQ(16u, simk::LiveSystemThreads());
    EXPECT_EQ(16, gGmThreadPool.ThreadCount);
    EXPECT_EQ(16u, simk::LiveAllocations(GM_POOL_TAG));
}

TEST_F(WorkerPoolTest, ItemRunsOnceWithContextAndArgument) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    RunLog log;
    PWorkItem item = NewItem(&log);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(&log, item->Context);
    EXPECT_EQ(nullptr, item->Routine);
    GmQueueWorkItem(item, RecordRun, (PVOID)(ULONG_PTR)42);
    // Reading the item after queueing is possible because the fixture still owns it; the routine
    // is expected to stay in place whether or not the item has run yet.
    EXPECT_EQ(RecordRun, item->Routine);
    EXPECT_EQ((ULONG)GM_WORK_CLASS_REALTIME, item->PriorityClass);
    simk::Settle();
    ASSERT_EQ(1, log.count.load());
    EXPECT_EQ(42u, log.order[0]);
    EXPECT_EQ(0, gGmThreadPool.QueueLength);
    // The semaphore holds one count for each queued item, so it must be back at zero together with
    // the queue length.
    EXPECT_EQ(0, KeReadStateSemaphore(&gGmThreadPool.Semaphore));
}

TEST_F(WorkerPoolTest, ThreeItemsQueuedWhileAllBusyRunLastFirst) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    ASSERT_NO_FATAL_FAILURE(OccupyAllWorkers());

    RunLog log;
    for (ULONG n = 1; n <= 3; n++)
        GmQueueWorkItem(NewItem(&log), RecordRun, (PVOID)(ULONG_PTR)n);
    simk::Settle();
    EXPECT_EQ(0, log.count.load());
    EXPECT_EQ(3, gGmThreadPool.QueueLength);
    EXPECT_EQ(3, KeReadStateSemaphore(&gGmThreadPool.Semaphore));

    // One worker comes free and takes the queue from its head.
    KeSetEvent(&gates_[0], 0, FALSE);
    simk::Settle();
    // The other fifteen workers are still at their gates, so one thread takes all three items and
    // the order is fixed: queued 1, 2, 3, run 3, 2, 1.
    ASSERT_EQ(3, log.count.load());
    EXPECT_EQ(3u, log.order[0]);
    EXPECT_EQ(2u, log.order[1]);
    EXPECT_EQ(1u, log.order[2]);
    EXPECT_EQ(log.thread[0], log.thread[1]);
    EXPECT_EQ(log.thread[1], log.thread[2]);
    EXPECT_EQ(0, gGmThreadPool.QueueLength);
    EXPECT_EQ(0, KeReadStateSemaphore(&gGmThreadPool.Semaphore));
}

TEST_F(WorkerPoolTest, ItemRunsAtPriority31AndThePriorityIsRestored) {
    KPRIORITY initial = NewThreadPriority();
    // If new threads already started at the high priority, a worker that never restored its own
    // could not be told from one that did.
    ASSERT_NE(HIGH_PRIORITY, initial);
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());

    RunLog log;
    GmQueueWorkItem(NewItem(&log), RecordRun, NULL);
    simk::Settle();
    ASSERT_EQ(1, log.count.load());
    EXPECT_EQ(HIGH_PRIORITY, log.priority[0]);
    // The worker is idle but alive, so the thread pointer saved by the item can still be queried.
    EXPECT_EQ(initial, simk::ThreadPriority(log.thread[0]));
}

TEST_F(WorkerPoolTest, NormalClassItemRunsAtPriority16) {
    KPRIORITY initial = NewThreadPriority();
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    ASSERT_NO_FATAL_FAILURE(OccupyAllWorkers());

    // Every queued item is real-time; lower this one while no worker can
    // take it.
    RunLog log;
    PWorkItem item = NewItem(&log);
    GmQueueWorkItem(item, RecordRun, NULL);
    // Queueing sets the class to real-time, so lowering it earlier would be overwritten. It must
    // also come before the gate opens, after which a worker may read it.
    item->PriorityClass = GM_WORK_CLASS_NORMAL;
    KeSetEvent(&gates_[0], 0, FALSE);
    simk::Settle();
    ASSERT_EQ(1, log.count.load());
    EXPECT_EQ(LOW_REALTIME_PRIORITY, log.priority[0]);
    EXPECT_EQ(initial, simk::ThreadPriority(log.thread[0]));
}

TEST_F(WorkerPoolTest, ItemWithoutRoutineIsTakenAndSkipped) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    RunLog log;
    GmQueueWorkItem(NewItem(&log), NULL, NULL);
    GmQueueWorkItem(NewItem(&log), RecordRun, (PVOID)(ULONG_PTR)7);
    simk::Settle();
    EXPECT_EQ(1, log.count.load());
    EXPECT_EQ(0, gGmThreadPool.QueueLength);
    // The worker that met the empty routine is still alive and waiting like the others.
    EXPECT_EQ(16, CountWorkers(GM_WORKER_IDLE));
}

TEST_F(WorkerPoolTest, AbsentItemIsIgnored) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    GmQueueWorkItem(NULL, RecordRun, NULL);
    EXPECT_EQ(0, gGmThreadPool.QueueLength);
    EXPECT_EQ(0, KeReadStateSemaphore(&gGmThreadPool.Semaphore));
}

TEST_F(WorkerPoolTest, EveryItemQueuedAtDispatchLevelRunsExactlyOnce) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    RunLog log;
    // All items are made before the IRQL is raised, so only the queueing itself runs at
    // DISPATCH_LEVEL.
    std::vector<PWorkItem> batch;
    for (int i = 0; i < 48; i++)
        batch.push_back(NewItem(&log));
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (size_t i = 0; i < batch.size(); i++)
        GmQueueWorkItem(batch[i], RecordRun, (PVOID)(ULONG_PTR)i);
    KeLowerIrql(irql);
    simk::Settle();
    ASSERT_EQ(48, log.count.load());
    // Sixteen workers compete here, so the order is not checked, only a tally. The arguments 0 to
    // 47 index it directly: a lost item leaves 0, one run twice leaves 2.
    std::vector<int> seen(48, 0);
    for (int i = 0; i < 48; i++)
        seen[log.order[i]]++;
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(1, seen[i]) << "item " << i;
    EXPECT_EQ(0, gGmThreadPool.QueueLength);
    EXPECT_EQ(0, KeReadStateSemaphore(&gGmThreadPool.Semaphore));
}

TEST_F(WorkerPoolTest, ItemCanBeQueuedAgainFromItsOwnRoutine) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    Requeue r;
    r.limit = 5;
    r.item = NewItem(&r);
    // Relies on the worker having taken the item off the queue before it calls the routine, since
    // the routine puts the same item back.
    GmQueueWorkItem(r.item, RequeueRun, NULL);
    simk::Settle();
    EXPECT_EQ(5, r.runs.load());
    EXPECT_EQ(0, gGmThreadPool.QueueLength);
}

TEST_F(WorkerPoolTest, StopOfIdlePoolReturnsAfterEveryThreadExited) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    simk::Settle();
    ASSERT_EQ(16u, simk::LiveSystemThreads());
    GmStopThreadQueue();
    // There is no Settle between the stop and this check, so the stop itself must have waited for
    // the threads to exit.
    EXPECT_EQ(0u, simk::LiveSystemThreads());
    EXPECT_EQ(0, ReadNoFence(&gGmThreadPool.Started));
    EXPECT_EQ(0, gGmThreadPool.ThreadCount);
    EXPECT_EQ(nullptr, gGmThreadPool.Workers[0]);
    EXPECT_EQ(0u, simk::LiveAllocations(GM_POOL_TAG));
}

TEST_F(WorkerPoolTest, StopWaitsForRunningItems) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    ASSERT_NO_FATAL_FAILURE(OccupyAllWorkers());

    // The stop needs its own thread: called from here with the gates shut, it would block the only
    // thread that can open them. That thread also makes the live count below 17.
    HANDLE stopper = StartStopper();
    ASSERT_NE(nullptr, stopper);
    simk::Settle();
    // The stop is waiting: every worker is still in its item.
    EXPECT_EQ(17u, simk::LiveSystemThreads());
    EXPECT_EQ(16, CountWorkers(GM_WORKER_BUSY));

    OpenAllGates();
    ktest::JoinSystemThread(stopper);
    EXPECT_EQ(0u, simk::LiveSystemThreads());
}

TEST_F(WorkerPoolTest, ItemsStillQueuedAtStopAreNotRun) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    ASSERT_NO_FATAL_FAILURE(OccupyAllWorkers());
    RunLog log;
    for (ULONG n = 1; n <= 3; n++)
        GmQueueWorkItem(NewItem(&log), RecordRun, (PVOID)(ULONG_PTR)n);

    HANDLE stopper = StartStopper();
    ASSERT_NE(nullptr, stopper);
    // Lets the stop request take effect before the gates open. Without this, a freed worker could
    // take a queued item first and the log would not stay empty.
    simk::Settle();
    OpenAllGates();
    ktest::JoinSystemThread(stopper);
    simk::Settle();
    EXPECT_EQ(0, log.count.load());
    // The worker records went with the threads, so the count below is items alone: sixteen that
    // waited at gates and three that never ran.
    EXPECT_EQ(0u, simk::LiveSystemThreads());
    // The items are still their owner's: the fixture frees them.
    EXPECT_EQ(16u + 3u, simk::LiveAllocations(GM_POOL_TAG));
}

TEST_F(WorkerPoolTest, StopOfPoolNeverStartedReturns) {
    GmStopThreadQueue();
    EXPECT_EQ(0u, simk::LiveSystemThreads());
    EXPECT_EQ(0, ReadNoFence(&gGmThreadPool.Started));
}

TEST_F(WorkerPoolTest, StopWithNoThreadStartedReturns) {
    // The first worker record fails on both tries.
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    simk::FailNthAllocation(GM_POOL_TAG, 2);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GmInitializeThreadQueue());
    // Shows that both armed failures were really hit, so the error comes from the retry failing
    // too.
    EXPECT_EQ(2u, simk::InjectedFailures());
    EXPECT_EQ(0, gGmThreadPool.ThreadCount);
    EXPECT_EQ(0u, simk::LiveSystemThreads());
    GmStopThreadQueue();
    EXPECT_EQ(0, ReadNoFence(&gGmThreadPool.Started));
}

// The pool runs only with a thread to take its items: when no worker's
// thread could be made, an item queued is refused (its owner keeps it and
// may undo what it waited for), not left in a queue no one serves.
TEST_F(WorkerPoolTest, PoolRunsOnlyWithAThread) {
    struct Row {
        const char* name;
        ULONG failingThread; // the first thread creation that fails, 0 for none
        // Creation ends at the first failure, so a failure at thread 2 leaves one worker.
        LONG threads;
    } rows[] = {
        {"first thread fails", 1, 0},
        {"second thread fails", 2, 1},
        {"all threads made", 0, GM_WORKER_COUNT},
    };
    // Turns on the console trace that carries the refusal message searched for below. The loop
    // uses only EXPECT, so it cannot return early and skip restoring the flags.
    const LONG savedFlags = InterlockedExchange(&gGmTraceFlags, (LONG)(DD_TRACE_CONSOLE | DL_ERR_TRC));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(GmWorkerPoolRunning()) << "not started";
        simk::FailThreadCreation(row.failingThread);
        const NTSTATUS status = GmInitializeThreadQueue();
        simk::FailThreadCreation(0);
        // An error status does not mean that nothing runs: in the second row the start fails, yet
        // its one worker serves the queue.
        EXPECT_EQ(row.failingThread != 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS, status);
        simk::Settle();
        EXPECT_EQ(row.threads, gGmThreadPool.ThreadCount);
        EXPECT_EQ((size_t)row.threads, simk::LiveSystemThreads());
        EXPECT_EQ(row.threads > 0, GmWorkerPoolRunning() == TRUE);

        RunLog log;
        // Clears what the failed start printed, so the search below sees only the output of the
        // queueing.
        simk::TakeDbgPrint();
        GmQueueWorkItem(NewItem(&log), RecordRun, NULL);
        simk::Settle();
        EXPECT_EQ(row.threads > 0 ? 1 : 0, log.count.load());
        EXPECT_EQ(0, gGmThreadPool.QueueLength) << "nothing left waiting";
        EXPECT_EQ(row.threads == 0,
                  simk::TakeDbgPrint().find("worker pool not running, work item") != std::string::npos);
        // Each row must begin with a stopped pool, because a start on a pool that counts as
        // started adds no threads.
        GmStopThreadQueue();
        EXPECT_EQ(0u, simk::LiveSystemThreads());
        EXPECT_FALSE(GmWorkerPoolRunning());
    }
    InterlockedExchange(&gGmTraceFlags, savedFlags);
}

TEST_F(WorkerPoolTest, WorkerRecordFailingTwiceKeepsTheThreadsStarted) {
    // The fourth worker's record fails on both tries.
    simk::FailNthAllocation(GM_POOL_TAG, 4);
    simk::FailNthAllocation(GM_POOL_TAG, 5);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GmInitializeThreadQueue());
    EXPECT_EQ(2u, simk::InjectedFailures());
    EXPECT_NE(std::string::npos, simk::TakeDbgPrint().find("GmInitializeThreadQueue, insufficient memory\n"));
    simk::Settle();
    EXPECT_EQ(3u, simk::LiveSystemThreads());
    EXPECT_EQ(3, gGmThreadPool.ThreadCount);
    EXPECT_EQ(3, CountWorkers(GM_WORKER_IDLE));

    // The three serve the queue.
    RunLog log;
    GmQueueWorkItem(NewItem(&log), RecordRun, NULL);
    simk::Settle();
    EXPECT_EQ(1, log.count.load());

    // A later start does not add to them: the pool counts as started.
    EXPECT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    EXPECT_EQ(3u, simk::LiveSystemThreads());

    GmStopThreadQueue();
    EXPECT_EQ(0u, simk::LiveSystemThreads());
}

TEST_F(WorkerPoolTest, WorkerRecordFailingOnceIsTriedAgain) {
    // Allocation 4 is the fourth worker's first try and 5 its retry, so the remaining workers use
    // 6 to 17 and all sixteen threads start.
    simk::FailNthAllocation(GM_POOL_TAG, 4);
    EXPECT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    EXPECT_EQ(1u, simk::InjectedFailures());
    simk::Settle();
    EXPECT_EQ(16u, simk::LiveSystemThreads());
}

TEST_F(WorkerPoolTest, StoppedPoolStartsAgain) {
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    GmStopThreadQueue();
    ASSERT_EQ(0u, simk::LiveSystemThreads());

    // Queued into a stopped pool: nothing would take it.
    RunLog log;
    PWorkItem early = NewItem(&log);
    GmQueueWorkItem(early, RecordRun, (PVOID)(ULONG_PTR)1);

    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    simk::Settle();
    EXPECT_EQ(16u, simk::LiveSystemThreads());
    // The item refused while the pool was stopped is not carried over into the new start.
    EXPECT_EQ(0, log.count.load());
    GmQueueWorkItem(NewItem(&log), RecordRun, (PVOID)(ULONG_PTR)2);
    simk::Settle();
    ASSERT_EQ(1, log.count.load());
    // The argument tells the two items apart: 2 is the one queued after the restart.
    EXPECT_EQ(2u, log.order[0]);
}

TEST_F(WorkerPoolTest, WorkItemAllocationFailureGivesNone) {
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    // Called directly, since NewItem would report the expected null as a failure. The fixture
    // pointer serves only as a recognisable context value.
    EXPECT_EQ(nullptr, GmAllocWorkItem(this));
    PWorkItem item = NewItem(this);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(this, item->Context);
    EXPECT_EQ(nullptr, item->Routine);
    EXPECT_EQ(nullptr, item->Argument);
    EXPECT_EQ(0u, item->PriorityClass);
}

} // namespace

// OstrelDSM worker pool: 16 system threads for work that must not run in
// its caller's context (a reservation failover started from an error callback
// at dispatch level, the event-log writer).  One queue, one counting
// semaphore, one stop event; started at load, stopped at unload.
//
// Any thread at or below dispatch level may queue work.  Each item runs on
// exactly one worker, at real-time priority; items may run concurrently on
// different workers, in any order among workers.  The queue is last in, first
// out.
#pragma once

#include "gm.h"

#define GM_WORKER_COUNT 16
#define GM_WORKER_HEAD_MAGIC 0x55558888
#define GM_WORKER_TAIL_MAGIC 0x88885555

// Worker states.
#define GM_WORKER_IDLE 1
#define GM_WORKER_BUSY 2
#define GM_WORKER_EXITED 3

// Priority classes of a work item.
#define GM_WORK_CLASS_NORMAL 0   // runs at LOW_REALTIME_PRIORITY (16)
#define GM_WORK_CLASS_REALTIME 1 // runs at HIGH_PRIORITY (31); every queued item

// A work item's routine: called with the item's context and argument.
typedef VOID GM_WORK_ROUTINE(PVOID Context, PVOID Argument);
typedef GM_WORK_ROUTINE* PGM_WORK_ROUTINE;

// One unit of work (nonpaged).  The pool never frees an item: its owner
// does, or queues it again once it has run.
typedef struct _WorkItem {
    LIST_ENTRY Links; // in the pool queue, guarded by the pool lock
    PVOID Context;    // given at allocation
    PGM_WORK_ROUTINE Routine;
    PVOID Argument;
    ULONG PriorityClass; // GM_WORK_CLASS_*
} WorkItem, *PWorkItem;

// One worker thread (nonpaged), owned by the pool from start to stop.
typedef struct _WorkerInfo {
    ULONG HeadMagic; // GM_WORKER_HEAD_MAGIC
    KSPIN_LOCK Lock; // guards State
    ULONG Index;     // 0 to GM_WORKER_COUNT - 1
    PKTHREAD Thread; // referenced until the pool stops
    KEVENT Event;    // own event (notification): ends this worker alone
    // What the worker waits for, in this order: the pool's stop event, its own
    // event, the pool's semaphore.
    PVOID WaitList[THREAD_WAIT_OBJECTS];
    volatile LONG State; // GM_WORKER_*, 0 until the thread first runs
    ULONG TailMagic;     // GM_WORKER_TAIL_MAGIC
} WorkerInfo, *PWorkerInfo;

// The pool (one static instance).  The semaphore count always equals the
// queue length: both change under the pool lock.
typedef struct _GM_THREAD_POOL {
    KSPIN_LOCK Lock;       // pool lock, VF_RANK_POOL
    LONG ThreadCount;      // threads started, guarded by the pool lock
    LONG ExitedCount;      // threads gone, guarded by the pool lock
    KEVENT StopEvent;      // notification: every worker leaves
    KEVENT AllExitedEvent; // notification: set by the last worker to leave
    KSEMAPHORE Semaphore;  // one count per queued item
    LIST_ENTRY Queue;      // WorkItem.Links, newest first; guarded by the pool lock
    LONG QueueLength;      // guarded by the pool lock
    PWorkerInfo Workers[GM_WORKER_COUNT];
    volatile LONG Started; // set once by GmInitializeThreadQueue, cleared by the stop
} GM_THREAD_POOL, *PGM_THREAD_POOL;

extern GM_THREAD_POOL gGmThreadPool;

// Starts the pool: STATUS_SUCCESS (also when it runs already),
// STATUS_INSUFFICIENT_RESOURCES or the thread-creation status.  On failure the
// threads already started are kept and serve the queue.  Passive level.
NTSTATUS GmInitializeThreadQueue(VOID);

// Stops the pool (part of unload): every worker leaves, items still queued
// are not run, every worker record is freed.  Passive level.
VOID GmStopThreadQueue(VOID);

// TRUE when the pool runs: started, with at least one thread to take queued
// items.  A pool whose first thread could not be made does not run.  At or
// below dispatch level; takes the pool lock.
BOOLEAN GmWorkerPoolRunning(VOID);

// A zeroed work item with its context, or NULL when pool is short (callers
// try twice).  Freed by its owner with ExFreePoolWithTag(item, GM_POOL_TAG).
PWorkItem GmAllocWorkItem(PVOID Context);

// Queues an item to run Routine(Context, Argument) at priority 31.  An absent
// item is ignored, and so is any item while the pool does not run
// (GmWorkerPoolRunning).  At or below dispatch level.
VOID GmQueueWorkItem(PWorkItem Item, PGM_WORK_ROUTINE Routine, PVOID Argument);

// The worker threads' routine; StartContext is the thread's WorkerInfo.
KSTART_ROUTINE GmWorkerThread;

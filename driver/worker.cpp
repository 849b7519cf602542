// OstrelDSM worker pool: starting and stopping the 16 worker threads, work
// item allocation and queueing, and the workers' loop.
//
// GmInitializeThreadQueue and GmStopThreadQueue run at passive level (load and
// unload); GmQueueWorkItem at or below dispatch level.  Lock order: the pool
// lock and a worker's lock are never held together; both rank VF_RANK_POOL,
// inside every disk, group and event-log lock.
#include "worker.h"

#include "trace.h"

GM_THREAD_POOL gGmThreadPool;

// A pool allocation, tried once more when it fails.
static PVOID GmAllocateTwice(SIZE_T Size) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, Size, GM_POOL_TAG);
    if (p == NULL)
        p = ExAllocatePoolWithTag(NonPagedPool, Size, GM_POOL_TAG);
    return p;
}

static VOID GmSetWorkerState(PWorkerInfo Worker, LONG State) {
    KIRQL irql;
    KeAcquireSpinLock(&Worker->Lock, &irql);
    InterlockedExchange(&Worker->State, State);
    KeReleaseSpinLock(&Worker->Lock, irql);
}

NTSTATUS GmInitializeThreadQueue(VOID) {
    PGM_THREAD_POOL pool = &gGmThreadPool;

    if (InterlockedCompareExchange(&pool->Started, 1, 0) != 0)
        return STATUS_SUCCESS;

    KeInitializeSpinLock(&pool->Lock);
    VfAssignLockRank(&pool->Lock, VF_RANK_POOL, "worker pool");
    pool->ThreadCount = 0;
    pool->ExitedCount = 0;
    KeInitializeEvent(&pool->StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&pool->AllExitedEvent, NotificationEvent, FALSE);
    KeInitializeSemaphore(&pool->Semaphore, 0, 0x7FFFFFFF);
    InitializeListHead(&pool->Queue);
    pool->QueueLength = 0;

    for (ULONG i = 0; i < GM_WORKER_COUNT; i++) {
        PWorkerInfo worker = (PWorkerInfo)GmAllocateTwice(sizeof(WorkerInfo));
        if (worker == NULL) {
            DbgPrint("GmInitializeThreadQueue, insufficient memory\n");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(worker, sizeof(WorkerInfo));
        worker->HeadMagic = GM_WORKER_HEAD_MAGIC;
        worker->TailMagic = GM_WORKER_TAIL_MAGIC;
        KeInitializeSpinLock(&worker->Lock);
        VfAssignLockRank(&worker->Lock, VF_RANK_POOL, "worker");
        worker->Index = i;
        KeInitializeEvent(&worker->Event, NotificationEvent, FALSE);
        worker->WaitList[0] = &pool->StopEvent;
        worker->WaitList[1] = &worker->Event;
        worker->WaitList[2] = &pool->Semaphore;
        worker->State = 0;

        HANDLE handle = NULL;
        NTSTATUS status =
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, GmWorkerThread, worker);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(worker, GM_POOL_TAG);
            return status;
        }
        // The thread runs from here on.  Without its object the stop cannot
        // wait for the thread itself, only for the all-exited event; the
        // worker touches its record no more once it has counted itself out.
        PVOID thread = NULL;
        if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                                  &thread, NULL)))
            thread = NULL;
        ZwClose(handle);
        worker->Thread = (PKTHREAD)thread;

        KIRQL irql;
        KeAcquireSpinLock(&pool->Lock, &irql);
        pool->Workers[i] = worker;
        pool->ThreadCount++;
        KeReleaseSpinLock(&pool->Lock, irql);
    }
    return STATUS_SUCCESS;
}

VOID GmStopThreadQueue(VOID) {
    PGM_THREAD_POOL pool = &gGmThreadPool;

    if (ReadNoFence(&pool->Started) == 0)
        return;

    KeSetEvent(&pool->StopEvent, 0, FALSE);

    // With no thread started nobody would ever set the all-exited event.
    KIRQL irql;
    KeAcquireSpinLock(&pool->Lock, &irql);
    LONG threads = pool->ThreadCount;
    KeReleaseSpinLock(&pool->Lock, irql);
    if (threads != 0)
        KeWaitForSingleObject(&pool->AllExitedEvent, Executive, KernelMode, FALSE, NULL);

    for (LONG i = 0; i < threads; i++) {
        PWorkerInfo worker = pool->Workers[i];
        if (worker->Thread != NULL) {
            KeWaitForSingleObject(worker->Thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(worker->Thread);
        }
        ExFreePoolWithTag(worker, GM_POOL_TAG);
    }

    // Items still queued stay with their owners, unrun.
    RtlZeroMemory(pool, sizeof(*pool));
}

BOOLEAN GmWorkerPoolRunning(VOID) {
    PGM_THREAD_POOL pool = &gGmThreadPool;
    if (ReadNoFence(&pool->Started) == 0)
        return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&pool->Lock, &irql);
    const BOOLEAN running = pool->ThreadCount > 0;
    KeReleaseSpinLock(&pool->Lock, irql);
    return running;
}

PWorkItem GmAllocWorkItem(PVOID Context) {
    PWorkItem item = (PWorkItem)ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkItem), GM_POOL_TAG);
    if (item == NULL)
        return NULL;
    RtlZeroMemory(item, sizeof(WorkItem));
    item->Context = Context;
    return item;
}

VOID GmQueueWorkItem(PWorkItem Item, PGM_WORK_ROUTINE Routine, PVOID Argument) {
    PGM_THREAD_POOL pool = &gGmThreadPool;

    if (Item == NULL)
        return;
    if (!GmWorkerPoolRunning()) {
        // Before load has started the pool, after unload has stopped it, or
        // with no thread started: no worker would ever take the item.
        GM_TRACE(DL_ERR_TRC, "GmQueueWorkItem(%d) worker pool not running, work item %p not queued.",
                 __LINE__, Item);
        return;
    }

    Item->Routine = Routine;
    Item->Argument = Argument;
    Item->PriorityClass = GM_WORK_CLASS_REALTIME;

    KIRQL irql;
    KeAcquireSpinLock(&pool->Lock, &irql);
    InsertHeadList(&pool->Queue, &Item->Links);
    pool->QueueLength++;
    KeReleaseSemaphore(&pool->Semaphore, 0, 1, FALSE);
    KeReleaseSpinLock(&pool->Lock, irql);
}

VOID GmWorkerThread(PVOID StartContext) {
    PGM_THREAD_POOL pool = &gGmThreadPool;
    PWorkerInfo worker = (PWorkerInfo)StartContext;
    PKTHREAD self = KeGetCurrentThread();
    KPRIORITY notedPriority = KeQueryPriorityThread(self);

    for (;;) {
        GmSetWorkerState(worker, GM_WORKER_IDLE);

        // With the stop event set and items still queued, WaitAny answers the
        // stop event (the first object signalled): queued items are not run.
        NTSTATUS wait = KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS, worker->WaitList, WaitAny, Executive,
                                                 KernelMode, FALSE, NULL, NULL);
        if (wait != STATUS_WAIT_2)
            break;

        PWorkItem item = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&pool->Lock, &irql);
        if (!IsListEmpty(&pool->Queue)) {
            item = CONTAINING_RECORD(RemoveHeadList(&pool->Queue), WorkItem, Links);
            pool->QueueLength--;
        }
        KeReleaseSpinLock(&pool->Lock, irql);

        GmSetWorkerState(worker, GM_WORKER_BUSY);
        if (item != NULL && item->Routine != NULL) {
            KeSetPriorityThread(self, item->PriorityClass == GM_WORK_CLASS_NORMAL ? LOW_REALTIME_PRIORITY
                                                                                  : HIGH_PRIORITY);
            item->Routine(item->Context, item->Argument);
            KeSetPriorityThread(self, notedPriority);
        }
    }

    // The record is done with before the worker counts itself out: once the
    // count is full the stop may free it.
    GmSetWorkerState(worker, GM_WORKER_EXITED);
    KIRQL irql;
    KeAcquireSpinLock(&pool->Lock, &irql);
    pool->ExitedCount++;
    BOOLEAN last = pool->ExitedCount == pool->ThreadCount;
    KeReleaseSpinLock(&pool->Lock, irql);
    if (last)
        KeSetEvent(&pool->AllExitedEvent, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

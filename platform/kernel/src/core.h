// State the scheduler-side parts of the kernel stand-in share: the per-thread
// record (IRQL, held spin locks, wait context), the dispatcher lock with
// everything it guards, and the clock.  Only the stand-in's own sources
// include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <pthread.h>

#include "kernel_internal.h"
#include "simkernel.h"

// The stand-in's thread object.  The body is allocated zeroed by the object
// manager, so every field starts at zero.
struct _KTHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread has ended
    KPRIORITY Priority;       // guarded by the dispatcher lock
    BOOLEAN System;           // a system thread (waitable); FALSE for a thread the stand-in did not create
    BOOLEAN Ended;
    HANDLE Id;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
};

namespace simk::detail {

// A pool tag from its four characters in memory order.
constexpr ULONG MakeTag(const char (&text)[5]) {
    return (ULONG)(UCHAR)text[0] | (ULONG)(UCHAR)text[1] << 8 | (ULONG)(UCHAR)text[2] << 16 |
           (ULONG)(UCHAR)text[3] << 24;
}
std::string TagText(ULONG tag);

// "0x..." for a pointer.
std::string Hex(const void* p);
// "'name' (rank N)" or "unnamed lock at 0x... (rank N)".
std::string DescribeLock(const KSPIN_LOCK* lock);

struct ThreadState;

// One object a thread waits on; linked into the object's WaitListHead.
struct WaitBlock {
    LIST_ENTRY Entry;
    ThreadState* Thread;
    DISPATCHER_HEADER* Object;
    ULONG Index;
};

// A thread's wait in progress.  Guarded by the dispatcher lock.
struct WaitContext {
    std::condition_variable cv;
    bool blocked = false;   // linked into wait lists and/or the deadline table
    bool satisfied = false; // set by whoever ends the wait
    NTSTATUS status = STATUS_SUCCESS;
    WAIT_TYPE type = WaitAny;
    ULONG count = 0;
    bool delay = false; // KeDelayExecutionThread: expiry is success
    bool hasDeadline = false;
    LONGLONG deadline = 0;
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
};

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKSPIN_LOCK> held; // spin locks held, in acquisition order
    PKTHREAD thread = nullptr;     // thread object; made lazily for threads the stand-in did not create
    bool system = false;           // a system thread of PsCreateSystemThread
    bool dpcThread = false;
    WaitContext wait;
    ThreadState();
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
};
ThreadState& Self();
// True when `owner` (a spin lock's Owner field) names a thread that exists.
bool IsLiveThreadState(LONG_PTR owner);

// Fails with a message naming the routine unless the caller may block:
// below DISPATCH_LEVEL and no spin lock held.  A zero timeout is allowed at
// DISPATCH_LEVEL.
void VerifyCanWait(const char* routine, bool zeroTimeout);
// Fails when the calling thread holds a spin lock inside [p, p + size).
void VerifyNoHeldLockIn(const void* p, size_t size, const char* what);

// ---------------------------------------------------------------------------
// The dispatcher: one lock guards every signal state, wait list, the timer
// and deadline table, the DPC queue and the counts Settle() watches.
struct Deadline {
    PKTIMER timer;     // a queued timer, or
    ThreadState* wait; // a timed wait or delay
};

struct QueuedDpc {
    PKDPC dpc;
    uint64_t seq;
};

struct Kernel {
    std::mutex mu;
    bool running = false;
    bool stopping = false;
    ClockMode mode = ClockMode::Virtual;
    LONGLONG localOffset = 0;
    LONGLONG bootTime = 0;               // system time at Start()
    std::atomic<LONGLONG> virtualNow{0}; // virtual clock; written under mu

    std::multimap<LONGLONG, Deadline> deadlines; // by due time, then insertion order

    std::list<QueuedDpc> dpcs;        // FIFO
    uint64_t dpcSeq = 0;              // sequence of the last insertion
    uint64_t dpcRunning = 0;          // sequence of the DPC running now, 0 when none
    std::condition_variable dpcCv;    // wakes the DPC thread
    std::condition_variable settleCv; // Settle() and KeFlushQueuedDpcs()
    std::condition_variable timerCv;  // wakes the real-clock timer thread
    std::thread dpcThread;
    std::thread timerThread;

    size_t runnable = 0;                      // system threads neither blocked in a kernel wait nor ended
    size_t liveThreads = 0;                   // system threads not yet ended
    LONG busy = 0;                            // BusyBegin/BusyEnd brackets open
    std::vector<pthread_t> ended;             // system threads that ended and are still to be joined
    std::unordered_set<ThreadState*> waiters; // threads blocked in a kernel wait

    std::mutex advanceMu; // one Advance() at a time
};
Kernel& K();

// Clock (clock.cpp).  Callable with or without the dispatcher lock.
LONGLONG SystemTimeNow();
LONGLONG InterruptTimeNow();
// Due time of a timeout: negative relative, positive absolute, 0 now.
LONGLONG AbsoluteDue(LONGLONG dueTime);

// Dispatcher internals (dispatcher.cpp); callers hold K().mu.
// The object became signalled: satisfy the waiters it can satisfy.
void SignalLocked(DISPATCHER_HEADER* object);
// Ends a blocked wait with `status`: unlinks it and wakes the thread.
void EndWaitLocked(ThreadState* thread, NTSTATUS status);
// Fires a due deadline: a timer expires, a timed wait times out.
void ExpireLocked(std::multimap<LONGLONG, Deadline>::iterator it);
// Queues a DPC; FALSE when it was queued already.
bool InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2);
void NotifySettleLocked();
// The body of the DPC thread (timer.cpp).
void RunDpcThread();

// Fails when freeing [p, p + size) would free a queued timer or DPC, an
// object a thread waits on, or a spin lock the caller holds.
void VerifyNoLiveKernelObjects(const void* p, size_t size, const char* what);

// Where the live kernel objects are: a counting filter over the pages that
// hold the start of a queued timer, a queued DPC or an object a thread waits
// on.  Changed under the dispatcher lock as such an object comes and goes,
// read without it: a range none of whose pages counts anything holds no live
// object, so the checks of frees and re-initialisations on the request road
// skip the dispatcher lock and its tables.
void NoteLiveLocked(const void* object);
void ForgetLiveLocked(const void* object);
// False when [p, p + size) surely holds no live kernel object.
bool MayHoldLiveObject(const void* p, size_t size);

// Threads (thread.cpp).
void JoinEndedThreads();
// Fails unless Start() has been called.
void VerifyRunning(const char* routine);

// Pool (pool.cpp).
void ResetPool();
// I/O manager (io_namespace.cpp).
void ResetIo();
// Debugger output (dbgprint.cpp).
void ResetDbgPrint();

} // namespace simk::detail

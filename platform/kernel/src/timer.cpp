// Timers and DPCs.  A queued timer is an entry of the deadline table, ordered
// by due time; the DPC queue is FIFO and drained by one DPC thread that runs
// each routine at DISPATCH_LEVEL, as one processor would.
#include "core.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

using Lock = std::unique_lock<std::mutex>;

// KeInitializeDpc stores this mark; KeSetTimerEx and KeInsertQueueDpc test it to catch a DPC that
// was not initialised.
constexpr UCHAR DPC_OBJECT_TYPE = 0x13;

// The lock, which the caller must hold, is released first so that the failure is reported without
// K().mu held.
[[noreturn]] void FailUnlocked(Lock& lock, const std::string& message) {
    lock.unlock();
    VerifierFailure(message);
}

void VerifyIrqlAtMostDispatch(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        VerifierFailure(std::string(routine) + " called at IRQL " + std::to_string(irql) +
                        ", above DISPATCH_LEVEL");
}

// Compares addresses and does not read the timer itself, so it also works on memory whose fields
// mean nothing yet.
bool TimerQueuedLocked(PKTIMER timer) {
    for (auto& [due, d] : K().deadlines)
        if (d.timer == timer)
            return true;
    return false;
}

void CheckTimerLocked(Lock& lock, PKTIMER timer, const char* routine) {
    if (timer == nullptr)
        FailUnlocked(lock, std::string(routine) + " on a NULL timer");
    // A zeroed timer has a null list link, which an initialised list head does not.
    if (timer->Header.WaitListHead.Flink == nullptr ||
        (timer->Header.Type != TimerNotificationObject && timer->Header.Type != TimerSynchronizationObject))
        FailUnlocked(lock, std::string(routine) + " on the uninitialised timer at " + Hex(timer));
}

// Takes the timer out of the deadline table; TRUE when it was queued.  A
// timer still marked from before the last Stop() is simply not queued.
bool RemoveTimerLocked(PKTIMER timer) {
    if (!timer->Inserted)
        return false;
    timer->Inserted = FALSE;
    // DueTime must still equal the key the entry was stored under. KeSetTimerEx therefore calls
    // this before it changes DueTime, and ExpireLocked updates both together.
    auto range = K().deadlines.equal_range((LONGLONG)timer->DueTime.QuadPart);
    // Several timers can share one due time, so the entry is picked by its address.
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.timer == timer) {
            K().deadlines.erase(it);
            ForgetLiveLocked(timer);
            return true;
        }
    return false;
}

} // namespace

namespace simk::detail {

bool InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2) {
    // A DPC is queued at most once; a second insert is refused and the arguments of the first one
    // stay. The caller holds K().mu.
    if (dpc->Inserted)
        return false;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->Inserted = 1;
    // Sequence numbers rise along the queue, which KeFlushQueuedDpcs relies on to tell older DPCs
    // from newer ones.
    K().dpcs.push_back(QueuedDpc{dpc, ++K().dpcSeq});
    NoteLiveLocked(dpc);
    K().dpcCv.notify_one();
    return true;
}

void ExpireLocked(std::multimap<LONGLONG, Deadline>::iterator it) {
    Kernel& k = K();
    // This entry belongs to a waiting thread, not a timer. For a delay, running out of time is the
    // expected end and counts as success; for other waits it is a timeout.
    if (it->second.wait != nullptr) {
        ThreadState* t = it->second.wait;
        EndWaitLocked(t, t->wait.delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
        return;
    }
    PKTIMER timer = it->second.timer;
    // The due time is copied because erasing the entry invalidates the iterator.
    LONGLONG due = it->first;
    k.deadlines.erase(it);
    timer->Header.SignalState = 1;
    if (timer->Period != 0) { // stays queued, and counted live
        // Period is in milliseconds, hence the factor 10000. Counting from the due time and not
        // from now avoids drift: due 1000000 with period 50 gives 1500000. If now is already
        // 1700000, the next due time becomes 2200000.
        LONGLONG next = due + (LONGLONG)timer->Period * 10000;
        LONGLONG now = SystemTimeNow();
        if (next <= now) // the real clock fell behind: skip the missed periods
            next = now + (LONGLONG)timer->Period * 10000;
        timer->DueTime.QuadPart = next;
        k.deadlines.emplace(next, Deadline{timer, nullptr});
    } else {
        timer->Inserted = FALSE;
        ForgetLiveLocked(timer);
    }
    // The DPC receives the due time that has just expired, split into low and high halves. If it
    // is still queued from an earlier period, this expiry adds no second run.
    if (timer->Dpc != NULL) {
        ULARGE_INTEGER at;
        at.QuadPart = (ULONGLONG)due;
        InsertDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)at.u.LowPart, (PVOID)(ULONG_PTR)at.u.HighPart);
    }
    SignalLocked(&timer->Header);
}

void RunDpcThread() {
    ThreadState& t = Self();
    t.dpcThread = true;
    Kernel& k = K();
    Lock lock(k.mu);
    for (;;) {
        // Stopping takes precedence over queued work: the loop ends even if DPCs are left in the
        // queue.
        k.dpcCv.wait(lock, [&] { return k.stopping || !k.dpcs.empty(); });
        if (k.stopping)
            break;
        QueuedDpc q = k.dpcs.front();
        k.dpcs.pop_front();
        PKDPC dpc = q.dpc;
        ForgetLiveLocked(dpc);
        // Clearing the mark before the routine runs lets the routine, or another thread, queue the
        // same DPC again meanwhile. The fields are copied under the lock for the same reason.
        dpc->Inserted = 0;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID arg1 = dpc->SystemArgument1;
        PVOID arg2 = dpc->SystemArgument2;
        // Set under the same lock hold as the removal from the queue, so KeFlushQueuedDpcs cannot
        // find the DPC neither queued nor running.
        k.dpcRunning = q.seq;
        lock.unlock();

        // The routine may free the DPC; nothing of it is read afterwards.
        t.irql = DISPATCH_LEVEL;
        routine(dpc, context, arg1, arg2);
        if (t.irql != DISPATCH_LEVEL)
            VerifierFailure("DPC routine " + Hex((void*)routine) + " returned at IRQL " +
                            std::to_string(t.irql) + " instead of DISPATCH_LEVEL");
        if (!t.held.empty())
            VerifierFailure("DPC routine " + Hex((void*)routine) + " returned holding spin lock " +
                            DescribeLock(t.held.front()));
        t.irql = PASSIVE_LEVEL;

        lock.lock();
        // 0 means that no DPC is running; the notification lets waiting threads check again.
        k.dpcRunning = 0;
        NotifySettleLocked();
    }
}

} // namespace simk::detail

// ---------------------------------------------------------------------------
// Timers
VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    if (Type != NotificationTimer && Type != SynchronizationTimer)
        VerifierFailure("KeInitializeTimerEx with unknown timer type " + std::to_string((int)Type));
    // Resetting a queued timer would wipe the due time and mark by which its entry is found. The
    // table is searched because Inserted may be garbage in fresh memory.
    if (MayHoldLiveObject(Timer, sizeof(KTIMER))) {
        Lock lock(K().mu);
        if (TimerQueuedLocked(Timer))
            FailUnlocked(lock, "KeInitializeTimerEx on the timer at " + Hex(Timer) + ", which is queued");
    }
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = NULL;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    VerifyIrqlAtMostDispatch("KeSetTimerEx");
    VerifyRunning("KeSetTimerEx");
    if (Period < 0)
        VerifierFailure("KeSetTimerEx with negative period " + std::to_string(Period));
    Lock lock(K().mu);
    CheckTimerLocked(lock, Timer, "KeSetTimerEx");
    if (Dpc != NULL && Dpc->Type != DPC_OBJECT_TYPE)
        FailUnlocked(lock, "KeSetTimerEx with the uninitialised DPC at " + Hex(Dpc));
    // Setting a queued timer again replaces its entry. A DPC already queued by an earlier expiry
    // stays queued.
    bool wasQueued = RemoveTimerLocked(Timer);
    // A due time already past fires at the next expiry pass (on the virtual
    // clock: the next Advance, Advance(0) included).
    LONGLONG due = AbsoluteDue(DueTime.QuadPart);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = due;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->Inserted = TRUE;
    K().deadlines.emplace(due, Deadline{Timer, nullptr});
    NoteLiveLocked(Timer);
    K().timerCv.notify_all();
    return wasQueued;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    VerifyIrqlAtMostDispatch("KeCancelTimer");
    Lock lock(K().mu);
    CheckTimerLocked(lock, Timer, "KeCancelTimer");
    // Cancelling leaves the signal state alone and does not withdraw a DPC that the timer has
    // already queued.
    return RemoveTimerLocked(Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    Lock lock(K().mu);
    CheckTimerLocked(lock, Timer, "KeReadStateTimer");
    return Timer->Header.SignalState != 0;
}

// ---------------------------------------------------------------------------
// DPCs
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    if (DeferredRoutine == NULL)
        VerifierFailure("KeInitializeDpc without a routine");
    // As with timers, the queue is searched by address, since Dpc->Inserted cannot be relied on
    // before initialisation.
    if (MayHoldLiveObject(Dpc, sizeof(KDPC))) {
        Lock lock(K().mu);
        for (const QueuedDpc& q : K().dpcs)
            if (q.dpc == Dpc)
                FailUnlocked(lock, "KeInitializeDpc on the DPC at " + Hex(Dpc) + ", which is queued");
    }
    Dpc->Type = DPC_OBJECT_TYPE;
    Dpc->Importance = 1;
    Dpc->Inserted = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = NULL;
    Dpc->SystemArgument2 = NULL;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    VerifyRunning("KeInsertQueueDpc");
    if (Dpc == NULL || Dpc->Type != DPC_OBJECT_TYPE || Dpc->DeferredRoutine == NULL)
        VerifierFailure("KeInsertQueueDpc on the uninitialised DPC at " + Hex(Dpc));
    std::lock_guard<std::mutex> guard(K().mu);
    // Returns FALSE if the DPC was already queued, and the new arguments are then dropped.
    return InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard<std::mutex> guard(K().mu);
    // A DPC whose routine has started is no longer marked, so this returns FALSE without waiting
    // for the routine to finish.
    if (!Dpc->Inserted)
        return FALSE;
    Dpc->Inserted = 0;
    for (auto it = K().dpcs.begin(); it != K().dpcs.end(); ++it)
        if (it->dpc == Dpc) {
            K().dpcs.erase(it);
            ForgetLiveLocked(Dpc);
            // A flush may be waiting for the very entry just removed.
            NotifySettleLocked();
            return TRUE;
        }
    return FALSE;
}

VOID KeFlushQueuedDpcs(VOID) {
    VerifyPassive("KeFlushQueuedDpcs");
    VerifyRunning("KeFlushQueuedDpcs");
    Kernel& k = K();
    Lock lock(k.mu);
    // Only DPCs queued up to now are waited for, so a DPC that keeps queuing itself again cannot
    // hold up the flush for ever.
    const uint64_t last = k.dpcSeq;
    k.settleCv.wait(lock, [&] {
        // Testing the front is enough, because it has the lowest number in the queue. With last =
        // 7, a front of 8 does not matter, but a running DPC numbered 6 still does.
        bool queuedBefore = !k.dpcs.empty() && k.dpcs.front().seq <= last;
        bool runningBefore = k.dpcRunning != 0 && k.dpcRunning <= last;
        // The wait also ends once the kernel is no longer running, as leftover entries might
        // otherwise block it for good.
        return (!queuedBefore && !runningBefore) || !k.running;
    });
}

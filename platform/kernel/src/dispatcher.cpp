// Dispatcher objects (events, semaphores, and the waiting side of timers and
// threads) and the waits on them.  Everything here runs under the dispatcher
// lock, K().mu, but for KeSetEvent on an event nobody waits for and a wait on
// one notification event that is set.  A waiting thread links one wait block
// per object into the object's WaitListHead and sleeps on its own condition
// variable; whoever satisfies the wait unlinks it and wakes just that
// thread.
//
// KeSetEvent without the lock: an event's SignalState carries, beside its
// 0 or 1, a flag (WAITED) that is up while its wait list may hold a block.
// Waiters raise it under the lock with an atomic or, KeSetEvent sets the
// state with a compare-exchange that fails while the flag is up; both are
// read-modify-writes of the one word, so one of them comes first.  If the
// setter's does, the waiter, which looks at the state again after raising
// its flags, finds the event set and does not block; if the waiter's does,
// the setter finds the flag and takes the lock to wake it.  The setter
// touches the event no more after its exchange, so a waiter that returns
// at once may free it.  The list links of a header are written with atomic
// stores under the lock, as the lock-free setter reads them (to tell an
// uninitialised event).
#include <cstdio>

#include "core.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

using Lock = std::unique_lock<std::mutex>;

// Fails with `message` after releasing the dispatcher lock, so a handler may
// call back into the stand-in.
[[noreturn]] void FailUnlocked(Lock& lock, const std::string& message) {
    lock.unlock();
    VerifierFailure(message);
}

std::string Describe(const DISPATCHER_HEADER* h) {
    const char* kind = "object";
    switch (h->Type) {
    case EventNotificationObject:
        kind = "notification event";
        break;
    case EventSynchronizationObject:
        kind = "synchronization event";
        break;
    case SemaphoreObject:
        kind = "semaphore";
        break;
    case ThreadObject:
        kind = "thread";
        break;
    case TimerNotificationObject:
        kind = "notification timer";
        break;
    case TimerSynchronizationObject:
        kind = "synchronization timer";
        break;
    default:
        break;
    }
    return std::string(kind) + " at " + Hex(h);
}

// "" when the object can be waited on, else why not.
std::string CheckWaitable(const DISPATCHER_HEADER* h) {
    if (h == nullptr)
        return "a NULL object";
    if (h->WaitListHead.Flink == nullptr || h->WaitListHead.Blink == nullptr)
        return "the uninitialised dispatcher object at " + Hex(h);
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case SemaphoreObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return "";
    case ThreadObject:
        if (!CONTAINING_RECORD(h, KTHREAD, Header)->System)
            return "the thread object at " + Hex(h) + ", which is not a system thread";
        return "";
    default:
        return "the object at " + Hex(h) + " of unknown dispatcher type " + std::to_string(h->Type);
    }
}

// The flag in an event's SignalState: its wait list may hold a block.
constexpr LONG WAITED = 0x40000000;

bool IsEvent(const DISPATCHER_HEADER* h) {
    return h->Type == EventNotificationObject || h->Type == EventSynchronizationObject;
}

std::atomic_ref<LONG> StateOf(DISPATCHER_HEADER* h) {
    return std::atomic_ref<LONG>(const_cast<LONG&>(h->SignalState));
}

// The signal state without the flag.
LONG SignalStateOf(DISPATCHER_HEADER* h) {
    LONG state = StateOf(h).load(std::memory_order_acquire);
    return IsEvent(h) ? state & ~WAITED : state;
}

bool Signalled(DISPATCHER_HEADER* h) {
    return SignalStateOf(h) > 0;
}

// A satisfied wait takes what it consumes: auto-reset objects go unsignalled
// and a semaphore gives up one count.
void Consume(DISPATCHER_HEADER* h) {
    switch (h->Type) {
    case EventSynchronizationObject:
        StateOf(h).fetch_and(WAITED, std::memory_order_acq_rel); // the flag stays
        break;
    case TimerSynchronizationObject:
        StateOf(h).store(0, std::memory_order_relaxed);
        break;
    case SemaphoreObject:
        StateOf(h).store(StateOf(h).load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

PLIST_ENTRY LoadLink(PLIST_ENTRY const& link) {
    return std::atomic_ref<PLIST_ENTRY>(const_cast<PLIST_ENTRY&>(link)).load(std::memory_order_relaxed);
}

void StoreLink(PLIST_ENTRY& link, PLIST_ENTRY value) {
    std::atomic_ref<PLIST_ENTRY>(link).store(value, std::memory_order_relaxed);
}

// InsertTailList of a wait block into its object's list, and RemoveEntryList
// of it, with their checks; the links that others may read are stored
// atomically.  An event's flag goes up with its first block and down with
// its last.
void LinkWaitBlockLocked(WaitBlock* block) {
    DISPATCHER_HEADER* h = block->Object;
    PLIST_ENTRY head = &h->WaitListHead;
    PLIST_ENTRY entry = &block->Entry;
    PLIST_ENTRY prev = head->Blink;
    if (prev->Flink != head)
        RtlFailListCorruption(head);
    entry->Flink = head;
    entry->Blink = prev;
    StoreLink(prev->Flink, entry);
    StoreLink(head->Blink, entry);
    if (IsEvent(h))
        StateOf(h).fetch_or(WAITED, std::memory_order_acq_rel);
}

void UnlinkWaitBlockLocked(WaitBlock* block) {
    PLIST_ENTRY entry = &block->Entry;
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    if (next->Blink != entry || prev->Flink != entry)
        RtlFailListCorruption(entry);
    StoreLink(prev->Flink, next);
    StoreLink(next->Blink, prev);
    DISPATCHER_HEADER* h = block->Object;
    if (IsEvent(h) && h->WaitListHead.Flink == &h->WaitListHead)
        StateOf(h).fetch_and(~WAITED, std::memory_order_acq_rel);
}

// Satisfies (and consumes) the wait when it can be satisfied now.
bool TrySatisfy(WAIT_TYPE type, ULONG count, DISPATCHER_HEADER* const* objects, NTSTATUS* status) {
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i)
            if (Signalled(objects[i])) {
                Consume(objects[i]);
                *status = STATUS_WAIT_0 + (NTSTATUS)i;
                return true;
            }
        return false;
    }
    for (ULONG i = 0; i < count; ++i)
        if (!Signalled(objects[i]))
            return false;
    for (ULONG i = 0; i < count; ++i)
        Consume(objects[i]);
    *status = STATUS_WAIT_0;
    return true;
}

bool TrySatisfyBlocked(ThreadState* t, NTSTATUS* status) {
    WaitContext& w = t->wait;
    DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < w.count; ++i)
        objects[i] = w.blocks[i].Object;
    return TrySatisfy(w.type, w.count, objects, status);
}

void EraseDeadline(ThreadState* t) {
    auto range = K().deadlines.equal_range(t->wait.deadline);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.wait == t) {
            K().deadlines.erase(it);
            return;
        }
}

void VerifyIrqlAtMostDispatch(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        VerifierFailure(std::string(routine) + " called at IRQL " + std::to_string(irql) +
                        ", above DISPATCH_LEVEL");
}

// Fails when a thread waits on an object in [p, p + size).
std::string WaitedOnIn(const void* p, size_t size) {
    auto begin = (uintptr_t)p;
    for (ThreadState* t : K().waiters)
        for (ULONG i = 0; i < t->wait.count; ++i) {
            auto at = (uintptr_t)t->wait.blocks[i].Object;
            if (at >= begin && at - begin < size)
                return Describe(t->wait.blocks[i].Object) + ", which a thread is waiting on";
        }
    return "";
}

// An initialised event, as far as can be told without the lock: what
// CheckWaitable and the event routines check under it.
bool LooksLikeEvent(DISPATCHER_HEADER* h) {
    return h != nullptr && IsEvent(h) && LoadLink(h->WaitListHead.Flink) != nullptr &&
           LoadLink(h->WaitListHead.Blink) != nullptr;
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout, bool delay,
              const char* routine) {
    ThreadState& t = Self();
    const bool zero = timeout != nullptr && timeout->QuadPart == 0;
    if (delay)
        VerifyPassive(routine);
    else
        VerifyCanWait(routine, zero);
    if (timeout != nullptr && !zero)
        VerifyRunning(routine);

    // A wait on one notification event that is set ends without the lock:
    // the event is set at the moment of the load, and a notification event
    // is not consumed.  (A synchronization event is consumed, and so is left
    // to the lock, where consuming and looking cannot come apart.)
    if (count == 1) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[0]);
        if (LooksLikeEvent(h) && h->Type == EventNotificationObject && Signalled(h))
            return STATUS_WAIT_0;
    }

    Lock lock(K().mu);
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i) {
        headers[i] = (DISPATCHER_HEADER*)objects[i];
        std::string why = CheckWaitable(headers[i]);
        if (!why.empty())
            FailUnlocked(lock, std::string(routine) + " on " + why);
        if (t.thread != nullptr && headers[i] == &t.thread->Header)
            FailUnlocked(lock, std::string(routine) + ": a thread waits for its own end");
        if (type == WaitAll)
            for (ULONG j = 0; j < i; ++j)
                if (headers[j] == headers[i])
                    FailUnlocked(lock, std::string(routine) + ": " + Describe(headers[i]) +
                                           " appears twice in a WaitAll");
    }
    NTSTATUS status;
    if (count != 0 && TrySatisfy(type, count, headers, &status))
        return status;
    const NTSTATUS expired = delay ? STATUS_SUCCESS : STATUS_TIMEOUT;
    if (zero) {
        if (delay) {
            lock.unlock();
            std::this_thread::yield();
        }
        return expired;
    }
    LONGLONG due = 0;
    if (timeout != nullptr) {
        due = AbsoluteDue(timeout->QuadPart);
        if (timeout->QuadPart > 0 && due <= SystemTimeNow())
            return expired;
    }

    WaitContext& w = t.wait;
    w.type = type;
    w.count = count;
    w.delay = delay;
    w.satisfied = false;
    w.blocked = true;
    for (ULONG i = 0; i < count; ++i) {
        w.blocks[i].Thread = &t;
        w.blocks[i].Object = headers[i];
        w.blocks[i].Index = i;
        LinkWaitBlockLocked(&w.blocks[i]);
        NoteLiveLocked(headers[i]);
    }
    // An event set without the lock before its flag went up is seen now.
    if (count != 0 && TrySatisfy(type, count, headers, &status)) {
        for (ULONG i = 0; i < count; ++i) {
            UnlinkWaitBlockLocked(&w.blocks[i]);
            ForgetLiveLocked(headers[i]);
        }
        w.count = 0;
        w.blocked = false;
        return status;
    }
    w.hasDeadline = timeout != nullptr;
    if (w.hasDeadline) {
        w.deadline = due;
        K().deadlines.emplace(due, Deadline{nullptr, &t});
        K().timerCv.notify_all();
    }
    K().waiters.insert(&t);
    if (t.system) {
        --K().runnable;
        NotifySettleLocked();
    }
    w.cv.wait(lock, [&] { return w.satisfied; });
    return w.status;
}

} // namespace

namespace simk::detail {

namespace {
// Two counting filters over where live objects start: one over 4 KiB pages,
// which lets a range skip its quiet pages with one load each, and one over
// 64-byte units, which decides.  A page hashes to one of 64 Ki page
// counters and to one of 1 Ki blocks of 64 unit counters, its units in
// order, so the units of a page are read from neighbouring counters.  A
// false "maybe" (a collision of hashes) costs a look under the dispatcher
// lock, never a missed report.  A range only finds a unit's count when it
// overlaps that very unit, so freeing or re-initialising memory beside an
// object a thread waits on (the rest of its pool block, the rest of its
// page) stays off the lock.
constexpr unsigned LIVE_PAGE_BITS = 16;
constexpr unsigned LIVE_BLOCK_BITS = 10;
constexpr uintptr_t LIVE_UNIT_SHIFT = 6;
constexpr uintptr_t LIVE_PAGE_SHIFT = 12;
constexpr uintptr_t LIVE_UNITS_PER_PAGE = uintptr_t(1) << (LIVE_PAGE_SHIFT - LIVE_UNIT_SHIFT);
// Ranges longer than this many pages are looked at under the lock.
constexpr uintptr_t LIVE_FILTER_MAX_PAGES = 256;
std::atomic<uint32_t> livePages[size_t(1) << LIVE_PAGE_BITS];
std::atomic<uint32_t> liveUnits[(size_t(1) << LIVE_BLOCK_BITS) * LIVE_UNITS_PER_PAGE];

uint64_t PageHash(uintptr_t page) {
    return page * 0x9E3779B97F4A7C15ULL;
}

std::atomic<uint32_t>& PageCounter(uint64_t hash) {
    return livePages[hash >> (64 - LIVE_PAGE_BITS)];
}

// The 64 unit counters of a page, in unit order.
std::atomic<uint32_t>* UnitCounters(uint64_t hash) {
    return &liveUnits[(hash >> (64 - LIVE_BLOCK_BITS)) * LIVE_UNITS_PER_PAGE];
}

void Count(const void* object, int change) {
    const auto address = (uintptr_t)object;
    const uint64_t hash = PageHash(address >> LIVE_PAGE_SHIFT);
    PageCounter(hash).fetch_add((uint32_t)change, std::memory_order_relaxed);
    UnitCounters(hash)[(address >> LIVE_UNIT_SHIFT) % LIVE_UNITS_PER_PAGE].fetch_add(
        (uint32_t)change, std::memory_order_relaxed);
}
} // namespace

void NoteLiveLocked(const void* object) {
    Count(object, 1);
}

void ForgetLiveLocked(const void* object) {
    Count(object, -1);
}

bool MayHoldLiveObject(const void* p, size_t size) {
    if (size == 0)
        return false;
    const auto first = (uintptr_t)p;
    const uintptr_t last = first + size - 1;
    if (last < first) // wraps around the address space
        return true;
    const uintptr_t firstPage = first >> LIVE_PAGE_SHIFT;
    const uintptr_t lastPage = last >> LIVE_PAGE_SHIFT;
    if (lastPage - firstPage >= LIVE_FILTER_MAX_PAGES)
        return true;
    for (uintptr_t page = firstPage; page <= lastPage; ++page) {
        const uint64_t hash = PageHash(page);
        if (PageCounter(hash).load(std::memory_order_acquire) == 0)
            continue;
        // Only the units of pages that count something are looked at.
        const uintptr_t from = page == firstPage ? (first >> LIVE_UNIT_SHIFT) % LIVE_UNITS_PER_PAGE : 0;
        const uintptr_t to =
            page == lastPage ? (last >> LIVE_UNIT_SHIFT) % LIVE_UNITS_PER_PAGE : LIVE_UNITS_PER_PAGE - 1;
        const std::atomic<uint32_t>* units = UnitCounters(hash);
        for (uintptr_t unit = from; unit <= to; ++unit)
            if (units[unit].load(std::memory_order_acquire) != 0)
                return true;
    }
    return false;
}

void NotifySettleLocked() {
    K().settleCv.notify_all();
}

void EndWaitLocked(ThreadState* t, NTSTATUS status) {
    WaitContext& w = t->wait;
    for (ULONG i = 0; i < w.count; ++i) {
        UnlinkWaitBlockLocked(&w.blocks[i]);
        ForgetLiveLocked(w.blocks[i].Object);
    }
    w.count = 0;
    if (w.hasDeadline) {
        EraseDeadline(t);
        w.hasDeadline = false;
    }
    w.blocked = false;
    w.satisfied = true;
    w.status = status;
    K().waiters.erase(t);
    // Runnable from the moment it is woken, so Settle() waits for it.
    if (t->system)
        ++K().runnable;
    w.cv.notify_one();
}

void SignalLocked(DISPATCHER_HEADER* h) {
    while (Signalled(h)) {
        ThreadState* chosen = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
            WaitBlock* block = CONTAINING_RECORD(e, WaitBlock, Entry);
            if (TrySatisfyBlocked(block->Thread, &status)) {
                chosen = block->Thread;
                break;
            }
        }
        if (chosen == nullptr)
            return;
        EndWaitLocked(chosen, status);
    }
}

void VerifyNoLiveKernelObjects(const void* p, size_t size, const char* what) {
    VerifyNoHeldLockIn(p, size, what);
    if (!MayHoldLiveObject(p, size))
        return;
    auto begin = (uintptr_t)p;
    auto inside = [&](const void* q) { return (uintptr_t)q >= begin && (uintptr_t)q - begin < size; };
    std::string why;
    {
        std::lock_guard<std::mutex> guard(K().mu);
        for (auto& [due, d] : K().deadlines)
            if (d.timer != nullptr && inside(d.timer)) {
                why = "timer at " + Hex(d.timer) + ", which is still queued";
                break;
            }
        if (why.empty())
            for (const QueuedDpc& q : K().dpcs)
                if (inside(q.dpc)) {
                    why = "DPC at " + Hex(q.dpc) + ", which is still queued";
                    break;
                }
        if (why.empty())
            why = WaitedOnIn(p, size);
    }
    if (!why.empty())
        VerifierFailure(std::string(what) + " " + Hex(p) + " contains the " + why);
}

} // namespace simk::detail

// ---------------------------------------------------------------------------
// Events
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    if (Type != NotificationEvent && Type != SynchronizationEvent)
        VerifierFailure("KeInitializeEvent with unknown event type " + std::to_string((int)Type));
    if (MayHoldLiveObject(Event, sizeof(KEVENT))) {
        Lock lock(K().mu);
        std::string why = WaitedOnIn(Event, sizeof(KEVENT));
        if (!why.empty())
            FailUnlocked(lock, "KeInitializeEvent on the " + why);
    }
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

namespace {
void CheckEventLocked(Lock& lock, PRKEVENT Event, const char* routine) {
    std::string why = CheckWaitable(Event == nullptr ? nullptr : &Event->Header);
    if (why.empty() && Event->Header.Type != EventNotificationObject &&
        Event->Header.Type != EventSynchronizationObject)
        why = Describe(&Event->Header) + ", which is not an event";
    if (!why.empty())
        FailUnlocked(lock, std::string(routine) + " on " + why);
}
} // namespace

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    VerifyIrqlAtMostDispatch("KeSetEvent");
    if (Wait)
        VerifierFailure(
            "KeSetEvent with Wait TRUE: this machine does not keep the dispatcher lock across calls");
    if (IsUserEvent(Event))
        return SetUserEvent(Event);
    // Nobody waits: set without the lock (see the top of this file).  An
    // event that fails the checks takes the lock, where they fail.
    if (LooksLikeEvent(Event == nullptr ? nullptr : &Event->Header)) {
        std::atomic_ref<LONG> state = StateOf(&Event->Header);
        LONG previous = state.load(std::memory_order_relaxed);
        while ((previous & WAITED) == 0)
            if (state.compare_exchange_weak(previous, 1, std::memory_order_release,
                                            std::memory_order_relaxed))
                return previous;
    }
    Lock lock(K().mu);
    CheckEventLocked(lock, Event, "KeSetEvent");
    LONG previous = StateOf(&Event->Header).fetch_or(1, std::memory_order_acq_rel) & ~WAITED;
    SignalLocked(&Event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    VerifyIrqlAtMostDispatch("KeResetEvent");
    if (IsUserEvent(Event))
        return ResetUserEvent(Event);
    Lock lock(K().mu);
    CheckEventLocked(lock, Event, "KeResetEvent");
    return StateOf(&Event->Header).fetch_and(WAITED, std::memory_order_acq_rel) & ~WAITED;
}

VOID KeClearEvent(PRKEVENT Event) {
    (void)KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    if (IsUserEvent(Event))
        return ReadUserEvent(Event);
    Lock lock(K().mu);
    CheckEventLocked(lock, Event, "KeReadStateEvent");
    return SignalStateOf(&Event->Header);
}

// ---------------------------------------------------------------------------
// Semaphores
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    if (Limit <= 0 || Count < 0 || Count > Limit)
        VerifierFailure("KeInitializeSemaphore with count " + std::to_string(Count) + " and limit " +
                        std::to_string(Limit));
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
    InitializeListHead(&Semaphore->Header.WaitListHead);
}

namespace {
void CheckSemaphoreLocked(Lock& lock, PRKSEMAPHORE Semaphore, const char* routine) {
    std::string why = CheckWaitable(Semaphore == nullptr ? nullptr : &Semaphore->Header);
    if (why.empty() && Semaphore->Header.Type != SemaphoreObject)
        why = Describe(&Semaphore->Header) + ", which is not a semaphore";
    if (!why.empty())
        FailUnlocked(lock, std::string(routine) + " on " + why);
}
} // namespace

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    VerifyIrqlAtMostDispatch("KeReleaseSemaphore");
    if (Wait)
        VerifierFailure(
            "KeReleaseSemaphore with Wait TRUE: this machine does not keep the dispatcher lock across calls");
    if (Adjustment <= 0)
        VerifierFailure("KeReleaseSemaphore with adjustment " + std::to_string(Adjustment));
    Lock lock(K().mu);
    CheckSemaphoreLocked(lock, Semaphore, "KeReleaseSemaphore");
    LONG previous = SignalStateOf(&Semaphore->Header);
    if ((LONGLONG)previous + Adjustment > Semaphore->Limit)
        FailUnlocked(lock, "KeReleaseSemaphore of the semaphore at " + Hex(Semaphore) + " by " +
                               std::to_string(Adjustment) + " from count " + std::to_string(previous) +
                               " exceeds its limit " + std::to_string(Semaphore->Limit) +
                               " (STATUS_SEMAPHORE_LIMIT_EXCEEDED)");
    StateOf(&Semaphore->Header).store(previous + Adjustment, std::memory_order_relaxed);
    SignalLocked(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    Lock lock(K().mu);
    CheckSemaphoreLocked(lock, Semaphore, "KeReadStateSemaphore");
    return SignalStateOf(&Semaphore->Header);
}

// ---------------------------------------------------------------------------
// Waits
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    // No APC is ever delivered on this machine, so an alertable wait ends
    // only as a non-alertable one does.
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    PVOID objects[1] = {Object};
    return Wait(1, objects, WaitAny, Timeout, false, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (Count == 0 || Object == nullptr)
        VerifierFailure("KeWaitForMultipleObjects on no objects");
    if (Count > MAXIMUM_WAIT_OBJECTS)
        VerifierFailure("KeWaitForMultipleObjects on " + std::to_string(Count) + " objects; at most " +
                        std::to_string(MAXIMUM_WAIT_OBJECTS) + " are allowed");
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
        VerifierFailure("KeWaitForMultipleObjects on " + std::to_string(Count) +
                        " objects without a wait block array; the thread's own blocks serve only " +
                        std::to_string(THREAD_WAIT_OBJECTS));
    if (WaitType != WaitAll && WaitType != WaitAny)
        VerifierFailure("KeWaitForMultipleObjects with unknown wait type " + std::to_string((int)WaitType));
    return Wait(Count, Object, WaitType, Timeout, false, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (Interval == nullptr)
        VerifierFailure("KeDelayExecutionThread with no interval");
    return Wait(0, nullptr, WaitAny, Interval, true, "KeDelayExecutionThread");
}

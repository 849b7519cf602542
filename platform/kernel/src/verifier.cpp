// The verifier's failure path, the per-thread record, IRQL and spin locks.
// Every broken rule leaves through VerifierFailure(), which stops the process
// as a bug check stops a machine.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

#include "core.h"

namespace simk {

namespace {
// The installed handler and the mutex that guards it. Both SetVerifierHandler and VerifierFailure
// go through mu, because a failure can be raised on one thread while another installs a handler.
struct HandlerSlot {
    std::mutex mu;
    VerifierHandler handler;
};
// The slot is made on the first call and never deleted, so a rule broken while static objects are
// being destroyed still finds a valid mutex and handler.
HandlerSlot& Handler() {
    static HandlerSlot* slot = new HandlerSlot;
    return *slot;
}
} // namespace

// Replaces the handler for the whole process, not just the calling thread. An empty handler brings
// back the plain path of VerifierFailure: print and abort.
void SetVerifierHandler(VerifierHandler handler) {
    std::lock_guard<std::mutex> guard(Handler().mu);
    Handler().handler = std::move(handler);
}

[[noreturn]] void VerifierFailure(const std::string& message) {
    // The handler is copied under the lock and called after the lock is dropped. It may therefore
    // throw, install another handler or fail again without deadlocking on the slot's mutex.
    VerifierHandler handler;
    {
        std::lock_guard<std::mutex> guard(Handler().mu);
        handler = Handler().handler;
    }
    if (handler)
        handler(message);
    // No handler, or one that returned: the machine stops either way.
    std::fprintf(stderr, "*** VERIFIER: %s\n", message.c_str());
    // abort() need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

} // namespace simk

namespace simk::detail {

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)(uintptr_t)p);
    return text;
}

// Gives, for example, 'queue' (rank 3) for a named lock, and the lock's address in place of the
// name for an unnamed one.
std::string DescribeLock(const KSPIN_LOCK* lock) {
    std::string text;
    if (lock->Name != NULL)
        text = std::string("'") + lock->Name + "'";
    else
        text = "unnamed lock at " + Hex(lock);
    return text + " (rank " + std::to_string(lock->Rank) + ")";
}

// ---------------------------------------------------------------------------
// Per-thread records.  The set of live records lets a spin that never ends
// tell a lock held by a live thread from one that was never initialised.
namespace {
// Addresses of the live ThreadState records, stored as LONG_PTR because that is the form in which
// a lock's Owner field holds them.
struct ThreadRegistry {
    std::mutex mu;
    std::set<LONG_PTR> live;
};
// Never deleted, since threads may still add or remove their records while the process is exiting.
ThreadRegistry& Registry() {
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}
} // namespace

ThreadState::ThreadState() {
    // Room for eight locks up front, so Spin's push_back does not allocate memory until a thread
    // holds a ninth.
    held.reserve(8);
    std::lock_guard<std::mutex> guard(Registry().mu);
    Registry().live.insert((LONG_PTR)this);
}

// Takes the record out of use in steps: the thread's shortcut to it, its place in the registry,
// then its thread object. Once it has left the registry, a lock that still names it as owner is
// reported by SpinLong instead of being waited for without end.
ThreadState::~ThreadState() {
    if (tlsSelf == this)
        tlsSelf = nullptr;
    {
        // The scope ends before the dereference below, so the object manager's code never runs
        // under the registry's mutex.
        std::lock_guard<std::mutex> guard(Registry().mu);
        Registry().live.erase((LONG_PTR)this);
    }
    // A system thread gives up its reference when it ends (thread.cpp); the
    // lazily made object of any other thread goes with the thread.
    if (thread != nullptr && !system) {
        // The field is cleared before the reference is dropped, so nothing that runs during the
        // dereference can reach the object through this record.
        PKTHREAD object = thread;
        thread = nullptr;
        ObDereferenceObject(object);
    }
}

constinit thread_local ThreadState* tlsSelf = nullptr;

// The record is built on a thread's first call and destroyed when that thread ends. tlsSelf is
// only a shortcut to it, which the destructor clears.
ThreadState& MakeSelf() {
    thread_local ThreadState state;
    tlsSelf = &state;
    return state;
}

// The value is only looked up, never followed, so it may be any garbage found in the owner field
// of an uninitialised lock.
bool IsLiveThreadState(LONG_PTR owner) {
    std::lock_guard<std::mutex> guard(Registry().mu);
    return Registry().live.count(owner) != 0;
}

// ---------------------------------------------------------------------------
// Shared checks.
namespace {
// Lists the locks in the order they were taken, because Spin appends each new one at the end.
std::string HeldList(const ThreadState& t) {
    std::string text;
    for (size_t i = 0; i < t.held.size(); ++i) {
        if (i != 0)
            text += ", ";
        text += DescribeLock(t.held[i]);
    }
    return text;
}
} // namespace

// Despite the name, any IRQL below DISPATCH_LEVEL passes, not just PASSIVE_LEVEL. The IRQL is
// tested first, so a caller at DISPATCH_LEVEL that also holds a lock gets the IRQL message.
void VerifyPassive(const char* routine) {
    ThreadState& t = Self();
    if (t.irql >= DISPATCH_LEVEL)
        VerifierFailure(std::string(routine) + " called at IRQL " + std::to_string(t.irql) +
                        "; it must be called below DISPATCH_LEVEL");
    if (!t.held.empty())
        VerifierFailure(std::string(routine) + " called while holding spin lock " + HeldList(t));
}

void VerifyCanWait(const char* routine, bool zeroTimeout) {
    ThreadState& t = Self();
    if (t.irql > DISPATCH_LEVEL)
        VerifierFailure(std::string(routine) + " called at IRQL " + std::to_string(t.irql) +
                        "; waits are allowed up to DISPATCH_LEVEL only");
    // A zero timeout only polls and never blocks, so it is accepted at DISPATCH_LEVEL and even
    // with spin locks held.
    if (zeroTimeout)
        return;
    if (t.irql == DISPATCH_LEVEL)
        VerifierFailure(std::string(routine) + " would block at IRQL 2 (DISPATCH_LEVEL)" +
                        (t.held.empty() ? std::string() : " while holding spin lock " + HeldList(t)) +
                        "; only a zero timeout is allowed there");
    if (!t.held.empty())
        VerifierFailure(std::string(routine) + " would block while holding spin lock " + HeldList(t));
}

// Fails when a lock this thread holds starts inside the size bytes at p. With p = 0x1000 and size
// 0x40, a lock at 0x103F counts and one at 0x1040 does not. Comparing the distance with size
// avoids computing an end address that could overflow. Locks held by other threads are not seen.
void VerifyNoHeldLockIn(const void* p, size_t size, const char* what) {
    ThreadState& t = Self();
    auto begin = (uintptr_t)p;
    for (PKSPIN_LOCK lock : t.held) {
        auto at = (uintptr_t)lock;
        if (at >= begin && at - begin < size)
            VerifierFailure(std::string(what) + " " + Hex(p) + " contains spin lock " + DescribeLock(lock) +
                            " which this thread holds");
    }
}

} // namespace simk::detail

using simk::VerifierFailure;
using namespace simk::detail;

// ---------------------------------------------------------------------------
// Bug checks and assertions.
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    // The longest text, with every parameter at 16 hex digits, is 101 characters, so nothing is
    // cut off.
    char text[160];
    std::snprintf(text, sizeof text, "bug check 0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)", BugCheckCode,
                  (unsigned long long)P1, (unsigned long long)P2, (unsigned long long)P3,
                  (unsigned long long)P4);
    VerifierFailure(text);
}

[[noreturn]] VOID RtlAssertFailed(PCSTR Expression, PCSTR File, ULONG Line) {
    VerifierFailure(std::string("assertion failed: ") + (Expression ? Expression : "?") + " at " +
                    (File ? File : "?") + ":" + std::to_string(Line));
}

[[noreturn]] void RtlFailListCorruption(PLIST_ENTRY Entry) {
    VerifierFailure("list corruption at list entry " + Hex(Entry) +
                    ": its neighbours do not point back to it");
}

// ---------------------------------------------------------------------------
// IRQL
KIRQL KeGetCurrentIrql(VOID) {
    return Self().irql;
}

// The checks below run on every spin lock and IRQL change of the request
// road: each failure builds its message in a cold routine of its own, so
// the checks themselves stay a few compares.
namespace {
#define SIMK_COLD [[noreturn, gnu::cold, gnu::noinline]]

SIMK_COLD void FailRaiseBelow(KIRQL NewIrql, KIRQL irql) {
    VerifierFailure("KeRaiseIrql to IRQL " + std::to_string(NewIrql) + " from the higher IRQL " +
                    std::to_string(irql));
}

SIMK_COLD void FailRaiseAboveHigh(KIRQL NewIrql) {
    VerifierFailure("KeRaiseIrql to IRQL " + std::to_string(NewIrql) + ", above HIGH_LEVEL");
}

SIMK_COLD void FailLowerAbove(const char* routine, KIRQL NewIrql, KIRQL irql) {
    VerifierFailure(std::string(routine) + " to IRQL " + std::to_string(NewIrql) + " from the lower IRQL " +
                    std::to_string(irql));
}

SIMK_COLD void FailLowerHolding(const ThreadState& t, const char* routine, KIRQL NewIrql) {
    VerifierFailure(std::string(routine) + " to IRQL " + std::to_string(NewIrql) +
                    " while holding spin lock " + HeldList(t));
}

// Shared by KeLowerIrql and KeReleaseSpinLock. Staying at the same level is allowed, and so is
// going from 5 down to 2 with locks held. Only a target below DISPATCH_LEVEL requires that no spin
// lock is left.
void LowerTo(ThreadState& t, KIRQL NewIrql, const char* routine) {
    if (NewIrql > t.irql)
        FailLowerAbove(routine, NewIrql, t.irql);
    if (NewIrql < DISPATCH_LEVEL && !t.held.empty())
        FailLowerHolding(t, routine, NewIrql);
    t.irql = NewIrql;
}
} // namespace

// Raising to the current level is allowed. Both checks come before OldIrql and the record are
// written, so a handler that throws leaves the two unchanged.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    ThreadState& t = Self();
    if (NewIrql < t.irql)
        FailRaiseBelow(NewIrql, t.irql);
    if (NewIrql > HIGH_LEVEL)
        FailRaiseAboveHigh(NewIrql);
    *OldIrql = t.irql;
    t.irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    LowerTo(Self(), NewIrql, "KeLowerIrql");
}

// At DISPATCH_LEVEL this changes nothing and returns 2. From any higher level it fails in
// KeRaiseIrql.
KIRQL KeRaiseIrqlToDpcLevel(VOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---------------------------------------------------------------------------
// Spin locks
namespace {

// Owner is 0 for a free lock, otherwise the address of the holder's ThreadState. It is a plain
// field, so threads competing for the lock must access it through this atomic view.
std::atomic_ref<LONG_PTR> OwnerOf(PKSPIN_LOCK lock) {
    return std::atomic_ref<LONG_PTR>(*const_cast<LONG_PTR*>(&lock->Owner));
}

// A held lock the new one may not be taken under: the same lock, or one of
// its rank or higher.  Reports the same lock first, else the highest rank.
SIMK_COLD void FailAcquire(const ThreadState& t, PKSPIN_LOCK lock, const char* routine) {
    for (PKSPIN_LOCK held : t.held)
        if (held == lock)
            VerifierFailure(std::string(routine) + ": acquiring " + DescribeLock(lock) +
                            " which this thread already holds");
    // CheckAcquire comes here only for the same lock or a rank conflict. The loop above has ruled
    // out the first, so at least one held lock matches below and worst is not null when it is
    // described.
    const KSPIN_LOCK* worst = nullptr;
    for (PKSPIN_LOCK held : t.held)
        if (held->Rank != VF_RANK_NONE && held->Rank >= lock->Rank &&
            (worst == nullptr || held->Rank > worst->Rank))
            worst = held;
    VerifierFailure("lock order violation: acquiring " + DescribeLock(lock) + " while holding " +
                    DescribeLock(worst));
}

// The checks come before any change, so a handler that throws leaves the
// thread as it was.
inline void CheckAcquire(const ThreadState& t, PKSPIN_LOCK lock, const char* routine) {
    // Ranks must strictly rise. Holding rank 10, a thread may take rank 20 but not 10 or 5. A lock
    // of VF_RANK_NONE is left out of the order on either side, though taking it twice still fails.
    // Every held lock is compared, since the last one taken may be unranked.
    const ULONG rank = lock->Rank;
    for (PKSPIN_LOCK held : t.held)
        if (held == lock || (rank != VF_RANK_NONE && held->Rank != VF_RANK_NONE && held->Rank >= rank))
            FailAcquire(t, lock, routine);
}

SIMK_COLD void FailNoThread(PKSPIN_LOCK lock, const char* routine, LONG_PTR current) {
    VerifierFailure(std::string(routine) + ": " + DescribeLock(lock) + " has owner field " +
                    Hex((void*)current) +
                    ", which is no thread: the lock is uninitialised or its holder ended");
}

// The contended path. Each round reads the owner first and tries the exchange only when it sees 0,
// so waiting threads mostly read the field instead of fighting to write it.
[[gnu::noinline]] void SpinLong(LONG_PTR me, PKSPIN_LOCK lock, const char* routine) {
    auto owner = OwnerOf(lock);
    unsigned long spins = 0;
    for (;;) {
        // Reset in each round, because a failed exchange overwrites it with the owner it found.
        LONG_PTR expected = 0;
        if (owner.load(std::memory_order_relaxed) == 0 &&
            owner.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        ++spins;
        // The first 63 failed rounds only pause the processor. After that each round yields, so
        // that a holder which was scheduled out can run and release the lock.
        if (spins < 64) {
            CpuRelax();
            continue;
        }
        // Long spins: make sure the owner is a thread at all, so an
        // uninitialised lock fails instead of spinning forever.
        if (spins % 4096 == 0) {
            // Done only once in 4096 rounds because the lookup takes the registry's mutex. An
            // owner of 0 means the lock has just come free, and a live owner is simply waited for.
            LONG_PTR current = owner.load(std::memory_order_relaxed);
            if (current != 0 && !IsLiveThreadState(current))
                FailNoThread(lock, routine, current);
        }
        std::this_thread::yield();
    }
}

// Tries once without contention, then falls back to SpinLong. The acquire ordering pairs with the
// release store in Release, so the new holder sees what the last one wrote under the lock.
inline void Spin(ThreadState& t, PKSPIN_LOCK lock, const char* routine) {
    LONG_PTR expected = 0;
    if (!OwnerOf(lock).compare_exchange_strong(expected, (LONG_PTR)&t, std::memory_order_acquire,
                                               std::memory_order_relaxed))
        SpinLong((LONG_PTR)&t, lock, routine);
    // Recorded only once the lock is owned, so held never names a lock the thread is still waiting
    // for.
    t.held.push_back(lock);
}

SIMK_COLD void FailReleaseNotHeld(PKSPIN_LOCK lock, const char* routine) {
    VerifierFailure(std::string(routine) + ": releasing " + DescribeLock(lock) +
                    " which this thread does not hold");
}

inline void Release(ThreadState& t, PKSPIN_LOCK lock, const char* routine) {
    // The most recent acquisition of it: usually the last.
    size_t i = t.held.size();
    // Locks may be released out of order. With A and B held, releasing A moves i from 2 to 1 and
    // erases index 0, leaving B.
    while (i != 0 && t.held[i - 1] != lock)
        --i;
    if (i == 0)
        FailReleaseNotHeld(lock, routine);
    // The thread's own list is updated first. The store of 0 is the last touch of the lock, since
    // from then on another thread may own it.
    t.held.erase(t.held.begin() + (ptrdiff_t)(i - 1));
    OwnerOf(lock).store(0, std::memory_order_release);
}

SIMK_COLD void FailIrql(const char* routine, PKSPIN_LOCK lock, const char* what, KIRQL irql,
                        const char* why) {
    VerifierFailure(std::string(routine) + " of " + DescribeLock(lock) + " " + what + std::to_string(irql) +
                    why);
}

SIMK_COLD void FailReleaseAbove(PKSPIN_LOCK lock, KIRQL NewIrql, KIRQL irql) {
    VerifierFailure("KeReleaseSpinLock of " + DescribeLock(lock) + " to IRQL " + std::to_string(NewIrql) +
                    " from the lower IRQL " + std::to_string(irql));
}

} // namespace

// Must run before the lock is shared, as these are plain writes, and before VfAssignLockRank,
// whose rank and name it would wipe.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    SpinLock->Owner = 0;
    SpinLock->Rank = VF_RANK_NONE;
    SpinLock->Reserved = 0;
    SpinLock->Name = NULL;
}

// Only the pointer to the name is kept, so the string must live as long as the lock does.
VOID VfAssignLockRank(PKSPIN_LOCK SpinLock, ULONG Rank, PCSTR Name) {
    SpinLock->Rank = Rank;
    SpinLock->Name = Name;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    ThreadState& t = Self();
    if (t.irql > DISPATCH_LEVEL)
        FailIrql("KeAcquireSpinLock", SpinLock, "at IRQL ", t.irql, ", above DISPATCH_LEVEL");
    CheckAcquire(t, SpinLock, "KeAcquireSpinLock");
    *OldIrql = t.irql;
    // The IRQL goes up before the spin, so the thread never owns the lock below DISPATCH_LEVEL.
    t.irql = DISPATCH_LEVEL;
    Spin(t, SpinLock, "KeAcquireSpinLock");
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ThreadState& t = Self();
    // Tested before the release, so this failure leaves the lock held and the IRQL unchanged.
    if (NewIrql > t.irql)
        FailReleaseAbove(SpinLock, NewIrql, t.irql);
    // The lock must leave the held list before LowerTo runs, or dropping below DISPATCH_LEVEL
    // would be refused. If another lock is still held, NewIrql has to stay at DISPATCH_LEVEL or
    // above.
    Release(t, SpinLock, "KeReleaseSpinLock");
    LowerTo(t, NewIrql, "KeReleaseSpinLock");
}

// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL or higher, for instance
// inside a KeAcquireSpinLock pair.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadState& t = Self();
    if (t.irql < DISPATCH_LEVEL)
        FailIrql("KeAcquireSpinLockAtDpcLevel", SpinLock, "at IRQL ", t.irql, "; it requires DISPATCH_LEVEL");
    CheckAcquire(t, SpinLock, "KeAcquireSpinLockAtDpcLevel");
    Spin(t, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

// The counterpart that does not lower the IRQL; whoever raised it has to lower it afterwards.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadState& t = Self();
    if (t.irql < DISPATCH_LEVEL)
        FailIrql("KeReleaseSpinLockFromDpcLevel", SpinLock, "at IRQL ", t.irql,
                 "; it requires DISPATCH_LEVEL");
    Release(t, SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

#undef SIMK_COLD

// State the scheduler-side parts of the kernel stand-in share: the per-thread
// record (IRQL, held spin locks, wait context), the dispatcher lock with
// everything it guards, and the clock.  Only the stand-in's own sources
// include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>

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

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A lock of one word for the stand-in's own short sections that are seldom
// contended: taking it free is one exchange, giving it up one store.  It
// spins a little, then yields, so a holder that lost its processor gets it
// back.
class SpinLock {
public:
    void lock() noexcept {
        if (!held_.exchange(true, std::memory_order_acquire))
            return;
        for (unsigned spins = 0;; ++spins) {
            if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire))
                return;
            if (spins < 64)
                CpuRelax();
            else
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// Where live objects of at least 64 bytes start, each with a pointer of its
// own: a tree over the address (64-byte units, three levels of 16 Ki), so no
// two live objects share a slot.  Looking up is three loads and writes
// nothing: threads that look up different objects never meet, and no lock
// is taken.  Set and Clear of one address come from its owner (under a lock
// of the caller's, or because nobody else can name the object yet or any
// more); nodes are made as addresses arrive, never freed (a reader may be
// inside one), and come from the system as untouched zero pages, so a node
// costs memory only where slots were used.  Addresses of 48 bits and more
// (not made by this machine's allocators) go to a locked side table.  A map
// needs no initialisation at run time: it may be a constinit global.
template <class T> class AddressMap {
public:
    constexpr AddressMap() = default;

    T* Find(const void* p) const {
        const auto a = (uintptr_t)p;
        if ((a >> ADDRESS_BITS) != 0)
            return FindWide(a);
        Mid* mid = Load(top_[a >> (ADDRESS_BITS - TOP_BITS)]);
        if (mid == nullptr)
            return nullptr;
        Leaf* leaf = Load(mid->leaves[(a >> (UNIT_SHIFT + LEAF_BITS)) & (MID_SIZE - 1)]);
        if (leaf == nullptr)
            return nullptr;
        return Load(leaf->slots[(a >> UNIT_SHIFT) & (LEAF_SIZE - 1)]);
    }

    void Set(const void* p, T* value) {
        const auto a = (uintptr_t)p;
        if ((a >> ADDRESS_BITS) != 0) {
            SetWide(a, value);
            return;
        }
        Mid* mid = Node(top_[a >> (ADDRESS_BITS - TOP_BITS)], value != nullptr);
        if (mid == nullptr)
            return;
        Leaf* leaf = Node(mid->leaves[(a >> (UNIT_SHIFT + LEAF_BITS)) & (MID_SIZE - 1)], value != nullptr);
        if (leaf == nullptr)
            return;
        std::atomic_ref<T*>(leaf->slots[(a >> UNIT_SHIFT) & (LEAF_SIZE - 1)])
            .store(value, std::memory_order_release);
    }

    void Clear(const void* p) { Set(p, nullptr); }

    // Clears the slot of `p` and returns what it held, in one step: of two
    // threads taking the same address, one gets the value, the other NULL.
    T* Take(const void* p) {
        const auto a = (uintptr_t)p;
        if ((a >> ADDRESS_BITS) != 0) {
            Wide& wide = WideTable();
            std::lock_guard<std::mutex> guard(wide.mu);
            auto it = wide.slots.find(a >> UNIT_SHIFT);
            if (it == wide.slots.end())
                return nullptr;
            T* value = it->second;
            wide.slots.erase(it);
            return value;
        }
        Mid* mid = Load(top_[a >> (ADDRESS_BITS - TOP_BITS)]);
        if (mid == nullptr)
            return nullptr;
        Leaf* leaf = Load(mid->leaves[(a >> (UNIT_SHIFT + LEAF_BITS)) & (MID_SIZE - 1)]);
        if (leaf == nullptr)
            return nullptr;
        return std::atomic_ref<T*>(leaf->slots[(a >> UNIT_SHIFT) & (LEAF_SIZE - 1)])
            .exchange(nullptr, std::memory_order_acq_rel);
    }

    // Empties the map; nobody may look up or set meanwhile.
    void ClearAll() {
        for (Mid*& midSlot : top_) {
            Mid* mid = Load(midSlot);
            if (mid == nullptr)
                continue;
            for (Leaf*& leafSlot : mid->leaves) {
                Leaf* leaf = Load(leafSlot);
                if (leaf == nullptr)
                    continue;
                for (T*& slot : leaf->slots)
                    if (Load(slot) != nullptr)
                        std::atomic_ref<T*>(slot).store(nullptr, std::memory_order_relaxed);
            }
        }
        if (Wide* wide = wide_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(wide->mu);
            wide->slots.clear();
        }
    }

private:
    static constexpr unsigned UNIT_SHIFT = 6;
    static constexpr unsigned ADDRESS_BITS = 48;
    static constexpr unsigned LEAF_BITS = 14;
    static constexpr unsigned MID_BITS = 14;
    static constexpr unsigned TOP_BITS = ADDRESS_BITS - UNIT_SHIFT - LEAF_BITS - MID_BITS;
    static constexpr size_t LEAF_SIZE = size_t(1) << LEAF_BITS;
    static constexpr size_t MID_SIZE = size_t(1) << MID_BITS;
    struct Leaf {
        T* slots[LEAF_SIZE];
    };
    struct Mid {
        Leaf* leaves[MID_SIZE];
    };
    static_assert(std::atomic_ref<T*>::required_alignment <= alignof(T*));

    template <class P> static P* Load(P* const& slot) {
        return std::atomic_ref<P*>(const_cast<P*&>(slot)).load(std::memory_order_acquire);
    }

    // The node a slot names, made when `make` and missing.
    template <class N> static N* Node(N*& slot, bool make) {
        N* node = Load(slot);
        if (node != nullptr || !make)
            return node;
        void* memory = mmap(nullptr, sizeof(N), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            std::abort();
        auto* fresh = static_cast<N*>(memory);
        if (std::atomic_ref<N*>(slot).compare_exchange_strong(node, fresh, std::memory_order_acq_rel))
            return fresh;
        munmap(memory, sizeof(N)); // another thread made it first
        return node;
    }

    struct Wide {
        std::mutex mu;
        std::unordered_map<uintptr_t, T*> slots; // by unit
    };
    // Made at the first wide address, never freed.
    Wide& WideTable() const {
        Wide* wide = wide_.load(std::memory_order_acquire);
        if (wide != nullptr)
            return *wide;
        auto* fresh = new Wide;
        if (wide_.compare_exchange_strong(wide, fresh, std::memory_order_acq_rel))
            return *fresh;
        delete fresh;
        return *wide;
    }
    T* FindWide(uintptr_t a) const {
        Wide& wide = WideTable();
        std::lock_guard<std::mutex> guard(wide.mu);
        auto it = wide.slots.find(a >> UNIT_SHIFT);
        return it == wide.slots.end() ? nullptr : it->second;
    }
    void SetWide(uintptr_t a, T* value) {
        Wide& wide = WideTable();
        std::lock_guard<std::mutex> guard(wide.mu);
        if (value != nullptr)
            wide.slots[a >> UNIT_SHIFT] = value;
        else
            wide.slots.erase(a >> UNIT_SHIFT);
    }

    Mid* top_[size_t(1) << TOP_BITS] = {};
    mutable std::atomic<Wide*> wide_{nullptr};
};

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
// The calling thread's record.  The thread-local pointer has no dynamic
// initialisation, so every part reaches it with one load of its own; the
// record itself is made at the thread's first call.
extern constinit thread_local ThreadState* tlsSelf;
ThreadState& MakeSelf();
inline ThreadState& Self() {
    ThreadState* self = tlsSelf;
    return self != nullptr ? *self : MakeSelf();
}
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

// Where the live kernel objects are: a counting filter over the 64-byte units
// (and, to skip quiet stretches of long ranges, the 4 KiB pages) that hold
// the start of a queued timer, a queued DPC or an object a thread waits on.
// Changed under the dispatcher lock as such an object comes and goes, read
// without it: a range none of whose units counts anything holds no live
// object, so the checks of frees and re-initialisations on the request road
// skip the dispatcher lock and its tables, even beside an object a thread
// waits on for long.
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

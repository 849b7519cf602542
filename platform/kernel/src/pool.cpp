// Pool: every block sits behind a header (magic, tag, size, pool type) and
// before a guard pattern; a ledger counts live blocks per tag; allocation
// failures can be injected.  New blocks are filled with 0xCD so code that
// counts on zeroed pool shows itself, and freed ones with 0xDD so a read
// through a stale pointer finds no plausible value.
#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <map>
#include <new>
#include <thread>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

constexpr ULONG POOL_MAGIC = MakeTag("Pool");
constexpr UCHAR FILL_NEW = 0xCD;
constexpr UCHAR FILL_FREED = 0xDD;
constexpr UCHAR FILL_GUARD = 0xFB;
constexpr size_t GUARD_BYTES = 16;
// Bigger requests fail as an exhausted pool would.
constexpr SIZE_T MAX_BLOCK = (SIZE_T)1 << 32;
// How many freed blocks each ledger shard remembers to name a double free.
constexpr size_t FREED_MEMORY_PER_SHARD = 512;
constexpr USHORT LOOKASIDE_MAGIC = 0x4C6B;

struct alignas(16) PoolHeader {
    ULONG Magic;
    ULONG Tag;
    SIZE_T Size;
    POOL_TYPE Type;
    // A lookaside entry's: whether it is out or on its list, and the run it
    // went out in (see EntryState); 0 for other blocks.
    ULONG State;
    // A lookaside entry's owner: its list and its own address, mixed (see
    // OwnerCookie); 0 for other blocks.
    ULONGLONG Owner;
};
static_assert(sizeof(PoolHeader) == 32);

struct Block {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    // An entry of a lookaside list: its record stays while the list owns its
    // memory, whether it is out or back on the list (its header's state word
    // says which), and its count is kept by the threads that hand it out and
    // take it back, not by the shard's tag counts.
    bool listed = false;
};

struct NthFault {
    ULONG tag;
    ULONG remaining;
};

// The ledger is split into shards by block address, each with its own lock,
// so allocations and frees of different threads rarely meet; the per-tag
// counts are summed over the shards when asked for.  A block's shard is
// found from its address alone, at allocation and at free.
constexpr size_t LEDGER_SHARDS = 64;

// The hash of a block address: its top six bits pick the shard, the bits
// below them the slot in the shard's table.
inline uint64_t AddressHash(PVOID p) {
    return ((uintptr_t)p / alignof(PoolHeader)) * 0x9E3779B97F4A7C15ULL;
}

// The live blocks of a shard by address: open addressing with linear
// probing, at most half full, and a removal moves the entries behind it
// back, so no tombstones build up.  Entering and leaving allocate nothing;
// only growing does, when more blocks are live at once than ever before.
class LiveTable {
public:
    // The slot of `p`, or NOT_FOUND.
    static constexpr size_t NOT_FOUND = ~(size_t)0;
    size_t Find(PVOID p) const {
        if (slots_.empty())
            return NOT_FOUND;
        for (size_t i = Home(p);; i = (i + 1) & mask_) {
            if (slots_[i].block == p)
                return i;
            if (slots_[i].block == nullptr)
                return NOT_FOUND;
        }
    }
    Block& At(size_t i) { return slots_[i].record; }

    // Enters `p`, or replaces its record.
    void Put(PVOID p, const Block& record) {
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        size_t i = Home(p);
        while (slots_[i].block != nullptr && slots_[i].block != p)
            i = (i + 1) & mask_;
        if (slots_[i].block == nullptr)
            ++count_;
        slots_[i] = Slot{p, record};
    }

    void Erase(size_t i) {
        --count_;
        for (size_t j = i;;) {
            slots_[i].block = nullptr;
            for (;;) {
                j = (j + 1) & mask_;
                if (slots_[j].block == nullptr)
                    return;
                // An entry whose home lies cyclically in (i, j] stays where it is.
                const size_t k = Home(slots_[j].block);
                if (i <= j ? (i < k && k <= j) : (i < k || k <= j))
                    continue;
                break;
            }
            slots_[i] = slots_[j];
            i = j;
        }
    }

    template <class F> void ForEach(F f) const {
        for (const Slot& s : slots_)
            if (s.block != nullptr)
                f(s.block, s.record);
    }

    // Empty, keeping its room.
    void Clear() {
        for (Slot& s : slots_)
            s.block = nullptr;
        count_ = 0;
    }

private:
    struct Slot {
        PVOID block = nullptr; // nullptr: free
        Block record;
    };
    size_t Home(PVOID p) const { return (size_t)(AddressHash(p) >> 20) & mask_; }
    void Grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Slot& s : old)
            if (s.block != nullptr)
                Put(s.block, s.record);
    }

    std::vector<Slot> slots_; // a power of two, or empty
    size_t mask_ = 0;
    size_t count_ = 0;
};

// Live allocations and bytes per tag, by tag: open addressing as above.  A
// tag's entry stays at zero when its last block goes, so the next
// allocation of the tag finds it; only a tag never seen in the shard before
// makes the table grow.
class TagTable {
public:
    struct Count {
        ULONG tag = 0;
        bool used = false;
        size_t allocations = 0;
        size_t bytes = 0;
    };
    Count& Of(ULONG tag) {
        if ((used_ + 1) * 2 > slots_.size()) {
            std::vector<Count> old(std::max<size_t>(16, slots_.size() * 2));
            old.swap(slots_);
            used_ = 0;
            for (const Count& c : old)
                if (c.used)
                    Place(c.tag) = c;
        }
        return Place(tag);
    }
    const Count* Find(ULONG tag) const {
        if (slots_.empty())
            return nullptr;
        for (size_t i = Home(tag);; i = (i + 1) & (slots_.size() - 1)) {
            if (!slots_[i].used)
                return nullptr;
            if (slots_[i].tag == tag)
                return &slots_[i];
        }
    }
    template <class F> void ForEach(F f) const {
        for (const Count& c : slots_)
            if (c.used)
                f(c);
    }
    void Clear() {
        slots_.clear();
        used_ = 0;
    }

private:
    size_t Home(ULONG tag) const {
        return (size_t)(((uint64_t)tag * 0x9E3779B97F4A7C15ULL) >> 40) & (slots_.size() - 1);
    }
    // The entry of `tag`, made when missing; there is room.
    Count& Place(ULONG tag) {
        size_t i = Home(tag);
        while (slots_[i].used && slots_[i].tag != tag)
            i = (i + 1) & (slots_.size() - 1);
        if (!slots_[i].used) {
            slots_[i] = Count{tag, true, 0, 0};
            ++used_;
        }
        return slots_[i];
    }

    std::vector<Count> slots_; // a power of two, or empty
    size_t used_ = 0;
};

struct alignas(64) LedgerShard {
    SpinLock mu;
    LiveTable live;
    std::unordered_map<PVOID, Block> earlier; // live when Start() last ran: freeable, not counted
    TagTable byTag;
    // The blocks freed last, in a ring: looked at only to name a free that
    // found no live block.
    struct Freed {
        PVOID block;
        ULONG tag;
    };
    Freed freed[FREED_MEMORY_PER_SHARD] = {};
    size_t freedNext = 0;
    // The tag of the block freed last at `p`, if the ring still has it.
    const Freed* FreedAt(PVOID p) const {
        for (size_t i = 1; i <= FREED_MEMORY_PER_SHARD; ++i) {
            const Freed& f = freed[(freedNext + FREED_MEMORY_PER_SHARD - i) % FREED_MEMORY_PER_SHARD];
            if (f.block == p)
                return &f;
        }
        return nullptr;
    }
};

// Injected failures: `armed` says whether any is pending, so an allocation
// looks at the fault list (under `mu`) only when one may be due.
struct FaultPlan {
    std::mutex mu;
    std::atomic<bool> armed{false};
    std::vector<NthFault> nthFaults;
    ULONG failNext = 0;
    size_t injected = 0;
    void RearmLocked() { armed.store(!nthFaults.empty() || failNext > 0, std::memory_order_release); }
};

struct Ledger {
    LedgerShard shards[LEDGER_SHARDS];
    FaultPlan faults;
    // Moves on at every Start(): an entry that went out before it is not
    // counted when it comes back.
    std::atomic<ULONG> run{1};
    LedgerShard& ShardOf(PVOID p) { return shards[AddressHash(p) >> 58]; }
};
static_assert(LEDGER_SHARDS == 64, "ShardOf takes the top six bits of the hash");
using ShardGuard = std::lock_guard<SpinLock>;
Ledger& L() {
    static Ledger* ledger = new Ledger;
    return *ledger;
}

PoolHeader* HeaderOf(PVOID p) {
    return (PoolHeader*)p - 1;
}

// A lookaside entry's state word: out or on its list in the low bits, the
// run it last went out in above them.
constexpr ULONG ENTRY_OUT = 1;
constexpr ULONG ENTRY_LISTED = 2; // on its list: in a thread's cache or on the chain
constexpr ULONG ENTRY_STATE_MASK = 3;

std::atomic_ref<ULONG> EntryState(PoolHeader* header) {
    return std::atomic_ref<ULONG>(header->State);
}

ULONG RunStamp() {
    return L().run.load(std::memory_order_relaxed) << 2;
}

// Entries a thread hands out and takes back are counted by the thread (see
// ThreadCache); these add those counts to the ledger's and clear them.
void AddThreadCounts(std::map<ULONG, simk::TagUsage>& byTag);
void ClearThreadCounts();

bool IsPaged(POOL_TYPE type) {
    return type == PagedPool;
}

const char* PoolTypeName(POOL_TYPE type) {
    return IsPaged(type) ? "PagedPool" : "NonPagedPool";
}

void VerifyPoolIrql(POOL_TYPE type, const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        VerifierFailure(std::string(routine) + " called at IRQL " + std::to_string(irql) +
                        ", above DISPATCH_LEVEL");
    if (IsPaged(type))
        VerifyPassive((std::string(routine) + " of " + PoolTypeName(type)).c_str());
}

// Whether this allocation is to fail on purpose; counts it against every
// pending n-th-of-tag fault.
bool InjectFailure(ULONG tag) {
    FaultPlan& l = L().faults;
    if (!l.armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(l.mu);
    bool fail = false;
    for (auto it = l.nthFaults.begin(); it != l.nthFaults.end();) {
        if (it->tag == tag && --it->remaining == 0) {
            fail = true;
            it = l.nthFaults.erase(it);
        } else {
            ++it;
        }
    }
    if (l.failNext > 0) {
        --l.failNext;
        fail = true;
    }
    if (fail)
        ++l.injected;
    l.RearmLocked();
    return fail;
}

std::string BlockName(PVOID p, ULONG tag) {
    return "pool block " + Hex(p) + " (tag " + TagText(tag) + ")";
}

// What is wrong with a live block being freed, found from its own memory
// (tag, header, guard), or "".
std::string BlockProblem(PVOID P, const Block& block, const ULONG* expectedTag, const char* routine) {
    if (expectedTag != nullptr && *expectedTag != block.tag)
        return std::string(routine) + " of " + BlockName(P, block.tag) + " with the wrong tag " +
               TagText(*expectedTag);
    const PoolHeader* header = HeaderOf(P);
    if (header->Magic != POOL_MAGIC || header->Tag != block.tag || header->Size != block.size)
        return std::string(routine) + ": the header of " + BlockName(P, block.tag) +
               " was overwritten (an underrun of the block before it?)";
    static const auto kGuard = [] {
        std::array<UCHAR, GUARD_BYTES> bytes;
        bytes.fill(FILL_GUARD);
        return bytes;
    }();
    const auto* guardBytes = (const UCHAR*)P + block.size;
    if (std::memcmp(guardBytes, kGuard.data(), GUARD_BYTES) == 0)
        return "";
    size_t i = 0;
    while (guardBytes[i] == FILL_GUARD)
        ++i;
    return std::string(routine) + ": " + BlockName(P, block.tag) + " of " + std::to_string(block.size) +
           " bytes was overrun (byte " + std::to_string(i) + " past its end changed)";
}

// Every check of a free and the block's leaving the ledger, short of giving
// its memory back; returns the block's header.  `what` names the block for
// the live-object check ("<routine> of pool block").  An entry of a
// lookaside list may be freed to the pool while it is out.
PoolHeader* RetireBlock(PVOID P, const ULONG* expectedTag, const char* routine, const char* what) {
    if (P == NULL)
        VerifierFailure(std::string(routine) + " of a NULL pointer");
    PoolHeader* header = HeaderOf(P);
    Block block{};
    std::string failure;
    LedgerShard& l = L().ShardOf(P);
    {
        // One look at the ledger: the block is found, its header, guard and
        // the IRQL checked and, when all is well, it leaves.  What the free
        // may still meet after (a live kernel object inside) stops the machine.
        ShardGuard guard(l.mu);
        const size_t it = l.live.Find(P);
        const bool found = it != LiveTable::NOT_FOUND;
        auto early = found ? l.earlier.end() : l.earlier.find(P);
        bool counted = true;
        if (found) {
            block = l.live.At(it);
            if (block.listed) {
                const ULONG state = EntryState(header).load(std::memory_order_acquire);
                if ((state & ENTRY_STATE_MASK) != ENTRY_OUT)
                    failure = std::string(routine) + ": double free of " + BlockName(P, block.tag);
                counted = (state & ~ENTRY_STATE_MASK) == RunStamp();
            }
        } else if (early != l.earlier.end()) {
            block = early->second;
        } else if (const LedgerShard::Freed* freed = l.FreedAt(P)) {
            failure = std::string(routine) + ": double free of " + BlockName(P, freed->tag);
        } else {
            failure = std::string(routine) + ": freeing " + Hex(P) + ", which is not a pool block";
        }
        if (failure.empty())
            failure = BlockProblem(P, block, expectedTag, routine);
        if (failure.empty()) {
            // Its failure touches no other lock, so it may come under this one.
            VerifyPoolIrql(block.type, routine);
            if (early != l.earlier.end()) {
                l.earlier.erase(early);
            } else {
                l.live.Erase(it);
                if (counted) {
                    // An entry's count may sit in another shard or a thread:
                    // the shards' counts are summed, wrapping, when read.
                    TagTable::Count& usage = l.byTag.Of(block.tag);
                    --usage.allocations;
                    usage.bytes -= block.size;
                }
                l.freed[l.freedNext] = LedgerShard::Freed{P, block.tag};
                l.freedNext = (l.freedNext + 1) % FREED_MEMORY_PER_SHARD;
            }
        }
    }
    if (!failure.empty())
        VerifierFailure(failure);
    VerifyNoLiveKernelObjects(P, block.size, what);
    header->Magic = 0;
    EntryState(header).store(0, std::memory_order_relaxed);
    return header;
}

void FreeBlock(PVOID P, const ULONG* expectedTag, const char* routine, const char* what) {
    PoolHeader* header = RetireBlock(P, expectedTag, routine, what);
    std::memset(P, FILL_FREED, header->Size);
    ::operator delete((void*)header, std::align_val_t(alignof(PoolHeader)));
}

// Makes `memory` a new block: header, fill, guard, and the ledger.
PVOID EnterBlock(void* memory, POOL_TYPE type, SIZE_T size, ULONG tag) {
    auto* header = new (memory) PoolHeader{POOL_MAGIC, tag, size, type, 0, 0};
    PVOID body = header + 1;
    std::memset(body, FILL_NEW, size);
    std::memset((UCHAR*)body + size, FILL_GUARD, GUARD_BYTES);
    LedgerShard& l = L().ShardOf(body);
    ShardGuard guard(l.mu);
    l.live.Put(body, Block{tag, size, type});
    TagTable::Count& usage = l.byTag.Of(tag);
    ++usage.allocations;
    usage.bytes += size;
    return body;
}

// A block from the heap, after the checks and the injected failures.
PVOID NewBlock(POOL_TYPE type, SIZE_T size, ULONG tag) {
    if (size > MAX_BLOCK)
        return NULL;
    void* memory = ::operator new(sizeof(PoolHeader) + size + GUARD_BYTES,
                                  std::align_val_t(alignof(PoolHeader)), std::nothrow);
    if (memory == nullptr)
        return NULL;
    return EnterBlock(memory, type, size, tag);
}

} // namespace

namespace simk::detail {

std::string TagText(ULONG tag) {
    char text[16];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        auto c = (UCHAR)(tag >> (8 * i));
        printable = printable && c >= 0x20 && c < 0x7F;
        text[i] = (char)c;
    }
    if (printable) {
        text[4] = 0;
        return text;
    }
    std::snprintf(text, sizeof text, "0x%08X", tag);
    return text;
}

void ResetPool() {
    ClearThreadCounts();
    std::vector<std::pair<PVOID, Block>> entries;
    for (LedgerShard& l : L().shards) {
        ShardGuard guard(l.mu);
        // Blocks of an earlier run leave the ledger, so each run's report
        // shows only its own allocations; they may still be freed.  The
        // lists' entries stay, uncounted, while their lists own them.
        entries.clear();
        l.live.ForEach([&l, &entries](PVOID p, const Block& block) {
            if (block.listed)
                entries.emplace_back(p, block);
            else
                l.earlier.emplace(p, block);
        });
        l.live.Clear();
        for (const auto& [p, block] : entries)
            l.live.Put(p, block);
        l.byTag.Clear();
        std::fill(std::begin(l.freed), std::end(l.freed), LedgerShard::Freed{});
        l.freedNext = 0;
    }
    FaultPlan& f = L().faults;
    std::lock_guard<std::mutex> guard(f.mu);
    f.nthFaults.clear();
    f.failNext = 0;
    f.injected = 0;
    f.RearmLocked();
}

} // namespace simk::detail

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    switch (PoolType) {
    case NonPagedPool:
    case NonPagedPoolNx:
    case PagedPool:
        break;
    case NonPagedPoolMustSucceed:
        VerifierFailure("ExAllocatePoolWithTag of NonPagedPoolMustSucceed, which drivers may not use");
    default:
        VerifierFailure("ExAllocatePoolWithTag of unknown pool type " + std::to_string((int)PoolType));
    }
    VerifyPoolIrql(PoolType, "ExAllocatePoolWithTag");
    if (NumberOfBytes == 0)
        VerifierFailure("ExAllocatePoolWithTag of zero bytes (tag " + TagText(Tag) + ")");
    if (InjectFailure(Tag))
        return NULL;
    return NewBlock(PoolType, NumberOfBytes, Tag);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreeBlock(P, &Tag, "ExFreePoolWithTag", "ExFreePoolWithTag of pool block");
}

VOID ExFreePool(PVOID P) {
    FreeBlock(P, nullptr, "ExFreePool", "ExFreePool of pool block");
}

// ---------------------------------------------------------------------------
// Lookaside lists.  A list of the default allocator owns the memory of its
// entries from their first allocation to the list's deletion: each keeps its
// header and guard and, in the header, the list it belongs to and a state
// word (out, or back on the list).  The ledger holds a record of every entry
// a list owns, so a free to the pool of an entry that is back on its list is
// named a double free, and the memory of entries left out when their list is
// deleted shows as a leak under the list's tag.  What the ledger counts
// under the tag is the entries out: a thread that hands one out or takes one
// back counts it in a slot of its own, summed with the ledger's counts when
// they are read, so the road takes no lock.
//
// A freed entry goes, checked (its list, its state, its guard, the IRQL, no
// live kernel object inside), to a small cache of the freeing thread, which
// no other thread touches, and past that to the list's chain (through
// ListHead, under the list's own lock word); an allocation takes it back
// from there, checked again (its state, its guard, so a write past its end
// while it was free shows), and filled anew.  Injected failures and the IRQL
// rule apply to every allocation, cached or not.  Under the address
// sanitizer an entry on its list is poisoned, so a use after its free shows.
//
// A list's deletion gives back the memory on the chain and in the deleting
// thread's cache; another thread's cached entries of it go back to the heap
// when that thread ends (or to a list made anew at the same address, size
// and tag).  The list's totals are statistics: a thread adds its counts now
// and then, and those it has not added when it ends or its slot goes to
// another list are not added.
namespace {
void CheckLookaside(PNPAGED_LOOKASIDE_LIST Lookaside, const char* routine) {
    if (Lookaside == NULL || Lookaside->Reserved != LOOKASIDE_MAGIC)
        VerifierFailure(std::string(routine) + " on the uninitialised lookaside list at " + Hex(Lookaside));
}

// Whether the list keeps freed entries: its own allocator has none, and an
// entry must hold the chain's link.
bool Keeps(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return Lookaside->Allocate == NULL && Lookaside->Free == NULL && Lookaside->Size >= sizeof(PVOID);
}

// What an entry's header holds of its list: the list's and the entry's
// addresses mixed, so no block of another list (nor a plain block, whose
// word is 0) carries it.
ULONGLONG OwnerCookie(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID entry) {
    return ((ULONGLONG)(uintptr_t)Lookaside * 0x9E3779B97F4A7C15ULL) ^ (ULONGLONG)(uintptr_t)entry ^
           0x4F5354524C4B4153ULL;
}

// The chain of kept entries is guarded by the list's own lock word, taken
// here directly: no driver lock is held or ranked by it.
class ChainGuard {
public:
    explicit ChainGuard(PNPAGED_LOOKASIDE_LIST Lookaside)
        : owner_(*const_cast<LONG_PTR*>(&Lookaside->Lock.Owner)) {
        for (;;) {
            LONG_PTR expected = 0;
            if (owner_.load(std::memory_order_relaxed) == 0 &&
                owner_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            std::this_thread::yield();
        }
    }
    ~ChainGuard() { owner_.store(0, std::memory_order_release); }
    ChainGuard(const ChainGuard&) = delete;
    ChainGuard& operator=(const ChainGuard&) = delete;

private:
    std::atomic_ref<LONG_PTR> owner_;
};

void Poison(PVOID entry, SIZE_T size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION((UCHAR*)entry + sizeof(PVOID), size - sizeof(PVOID));
#else
    (void)entry;
    (void)size;
#endif
}

void Unpoison(PVOID entry, SIZE_T size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(entry, size);
#else
    (void)entry;
    (void)size;
#endif
}

// Whether `Entry` carries the header of an entry of the list.  Only the
// header of an aligned pointer is read (and, under the address sanitizer,
// only one that may be read); anything else is left to the ledger.
bool IsEntryOf(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    if (((uintptr_t)Entry % alignof(PoolHeader)) != 0)
        return false;
    const PoolHeader* header = HeaderOf(Entry);
#if defined(__SANITIZE_ADDRESS__)
    if (__asan_region_is_poisoned(const_cast<PoolHeader*>(header), sizeof(PoolHeader)) != nullptr)
        return false;
#endif
    return header->Magic == POOL_MAGIC && header->Owner == OwnerCookie(Lookaside, Entry) &&
           header->Tag == Lookaside->Tag && header->Size == Lookaside->Size;
}

// Why `Entry`, which does not carry the list's header, may not be freed to
// it: the ledger names what it is.
[[noreturn]] void RefuseForeignEntry(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry, const char* routine) {
    std::string failure;
    {
        LedgerShard& l = L().ShardOf(Entry);
        ShardGuard guard(l.mu);
        const size_t it = l.live.Find(Entry);
        auto early = l.earlier.find(Entry);
        if (it != LiveTable::NOT_FOUND || early != l.earlier.end()) {
            const Block& block = it != LiveTable::NOT_FOUND ? l.live.At(it) : early->second;
            failure = std::string(routine) + " of " + BlockName(Entry, block.tag) +
                      ", which is not an entry of the lookaside list at " + Hex(Lookaside) + " (tag " +
                      TagText(Lookaside->Tag) + ")";
        } else if (const LedgerShard::Freed* freed = l.FreedAt(Entry)) {
            failure = std::string(routine) + ": double free of " + BlockName(Entry, freed->tag);
        } else {
            failure = std::string(routine) + ": freeing " + Hex(Entry) + ", which is not a pool block";
        }
    }
    VerifierFailure(failure);
}

// The guard's first changed byte past the end of the entry, or -1.
long GuardBreach(PVOID entry, SIZE_T size) {
    static_assert(GUARD_BYTES == 16);
    constexpr uint64_t GUARD_WORD = 0x0101010101010101ULL * FILL_GUARD;
    const auto* guardBytes = (const UCHAR*)entry + size;
    uint64_t words[2];
    std::memcpy(words, guardBytes, sizeof words);
    if (words[0] == GUARD_WORD && words[1] == GUARD_WORD)
        return -1;
    long i = 0;
    while (guardBytes[i] == FILL_GUARD)
        ++i;
    return i;
}

constexpr size_t CACHED_LISTS = 4;
constexpr size_t CACHED_ENTRIES = 8;
constexpr ULONG FOLD_EVERY = 1024;

// A kept entry's memory goes back to the heap, and its record leaves the ledger.
void GiveBack(PVOID entry, SIZE_T size) {
    {
        LedgerShard& l = L().ShardOf(entry);
        ShardGuard guard(l.mu);
        const size_t it = l.live.Find(entry);
        if (it != LiveTable::NOT_FOUND && l.live.At(it).listed)
            l.live.Erase(it);
    }
    Unpoison(entry, size);
    PoolHeader* header = HeaderOf(entry);
    header->Magic = 0;
    ::operator delete((void*)header, std::align_val_t(alignof(PoolHeader)));
}

// Adds `delta` entries of `size` bytes to the ledger's count of `tag`.
void CountInLedger(ULONG tag, SIZE_T size, long delta) {
    LedgerShard& l = L().shards[0];
    ShardGuard guard(l.mu);
    TagTable::Count& usage = l.byTag.Of(tag);
    usage.allocations += (size_t)delta;
    usage.bytes += (size_t)delta * size;
}

// A thread's cache: its entries are touched by its own thread only; which
// list a slot serves and its count of entries out are read by others under
// the registry's lock, so a slot changes lists only under it.  A list's
// entries are found by the list's address, size and tag, so a list made
// anew at the address of one never deleted cannot be handed an entry of
// another size.
struct ThreadCache {
    struct Slot {
        PNPAGED_LOOKASIDE_LIST list = nullptr;
        SIZE_T size = 0;
        ULONG tag = 0;
        size_t count = 0;
        PVOID entries[CACHED_ENTRIES] = {};
        // This thread's allocations and frees on the list not yet added to
        // its totals.
        ULONG allocates = 0;
        ULONG frees = 0;
        // Entries of the tag this thread handed out less those it took back
        // (this run's): part of the ledger's count.
        std::atomic<long> out{0};
        bool Holds(PNPAGED_LOOKASIDE_LIST l) const { return list == l && size == l->Size && tag == l->Tag; }
        // Adds the counts to the list's totals; `list` must be alive.
        void Fold() {
            std::atomic_ref<ULONG>(list->TotalAllocates).fetch_add(allocates);
            std::atomic_ref<ULONG>(list->TotalFrees).fetch_add(frees);
            allocates = frees = 0;
        }
        void Drain() {
            while (count > 0)
                GiveBack(entries[--count], size);
        }
        // Its count of entries out goes to the ledger (under the registry's lock).
        void HandOverLocked() {
            const long n = out.exchange(0, std::memory_order_relaxed);
            if (n != 0)
                CountInLedger(tag, size, n);
        }
        void CountOut(long delta) {
            out.store(out.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        }
    };
    Slot slots[CACHED_LISTS];
    ThreadCache* next = nullptr;

    ThreadCache();
    ~ThreadCache();
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // The slot of the list, given one if a slot is free (no entries cached);
    // NULL when every slot holds entries of other lists.
    Slot* SlotOf(PNPAGED_LOOKASIDE_LIST l);
    // The list is being deleted: its counts here reach it, its entries here
    // go back to the heap.
    void Forget(PNPAGED_LOOKASIDE_LIST l);
};

// Every thread's cache, for the counts of entries out.
struct CacheRegistry {
    std::mutex mu;
    ThreadCache* first = nullptr;
};
CacheRegistry& Caches() {
    static CacheRegistry* registry = new CacheRegistry;
    return *registry;
}

ThreadCache::ThreadCache() {
    std::lock_guard<std::mutex> guard(Caches().mu);
    next = Caches().first;
    Caches().first = this;
}

ThreadCache::~ThreadCache() {
    std::lock_guard<std::mutex> guard(Caches().mu);
    for (Slot& slot : slots) {
        slot.Drain();
        slot.HandOverLocked();
    }
    for (ThreadCache** p = &Caches().first; *p != nullptr; p = &(*p)->next)
        if (*p == this) {
            *p = next;
            break;
        }
}

ThreadCache::Slot* ThreadCache::SlotOf(PNPAGED_LOOKASIDE_LIST l) {
    Slot* spare = nullptr;
    for (Slot& slot : slots) {
        if (slot.Holds(l))
            return &slot;
        if (spare == nullptr && slot.count == 0)
            spare = &slot;
    }
    if (spare == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(Caches().mu);
    spare->HandOverLocked();
    spare->list = l;
    spare->size = l->Size;
    spare->tag = l->Tag;
    spare->allocates = spare->frees = 0;
    return spare;
}

void ThreadCache::Forget(PNPAGED_LOOKASIDE_LIST l) {
    for (Slot& slot : slots)
        if (slot.Holds(l)) {
            slot.Fold();
            slot.Drain();
            std::lock_guard<std::mutex> guard(Caches().mu);
            slot.HandOverLocked();
            slot.list = nullptr;
        }
}

ThreadCache& OwnCache() {
    thread_local ThreadCache cache;
    return cache;
}

// Counts an allocation (or a free) of the list in its slot, when it has
// one; the counts reach the list every FOLD_EVERY operations and at its
// deletion by this thread.
void CountOperation(PNPAGED_LOOKASIDE_LIST l, ThreadCache::Slot* slot, bool allocate) {
    if (slot == nullptr) {
        std::atomic_ref<ULONG>(allocate ? l->TotalAllocates : l->TotalFrees).fetch_add(1);
        return;
    }
    ++(allocate ? slot->allocates : slot->frees);
    if (slot->allocates + slot->frees >= FOLD_EVERY)
        slot->Fold();
}

// Counts an entry out (+1) or back (-1).
void CountOut(PNPAGED_LOOKASIDE_LIST l, ThreadCache::Slot* slot, long delta) {
    if (slot != nullptr)
        slot->CountOut(delta);
    else
        CountInLedger(l->Tag, l->Size, delta);
}

// A kept entry off the chain; NULL when none is kept.
PVOID TakeKept(PNPAGED_LOOKASIDE_LIST Lookaside) {
    PVOID entry;
    {
        ChainGuard guard(Lookaside);
        entry = Lookaside->ListHead.Next;
        if (entry == NULL)
            return nullptr;
        Lookaside->ListHead.Next = Lookaside->ListHead.Next->Next;
    }
    Unpoison(entry, Lookaside->Size);
    return entry;
}

// A new entry of the list from the heap, out, with its record in the ledger.
PVOID NewEntry(PNPAGED_LOOKASIDE_LIST Lookaside) {
    void* memory = ::operator new(sizeof(PoolHeader) + Lookaside->Size + GUARD_BYTES,
                                  std::align_val_t(alignof(PoolHeader)), std::nothrow);
    if (memory == nullptr)
        return NULL;
    PVOID entry = static_cast<PoolHeader*>(memory) + 1;
    new (memory) PoolHeader{POOL_MAGIC,      Lookaside->Tag,         Lookaside->Size,
                            Lookaside->Type, RunStamp() | ENTRY_OUT, OwnerCookie(Lookaside, entry)};
    std::memset(entry, FILL_NEW, Lookaside->Size);
    std::memset((UCHAR*)entry + Lookaside->Size, FILL_GUARD, GUARD_BYTES);
    LedgerShard& l = L().ShardOf(entry);
    ShardGuard guard(l.mu);
    l.live.Put(entry, Block{Lookaside->Tag, Lookaside->Size, Lookaside->Type, true});
    return entry;
}

// An entry taken back off the list goes out again: checked, and filled anew.
PVOID ReuseEntry(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID entry) {
    PoolHeader* header = HeaderOf(entry);
    const ULONG state = EntryState(header).exchange(RunStamp() | ENTRY_OUT, std::memory_order_acquire);
    if (header->Magic != POOL_MAGIC || header->Owner != OwnerCookie(Lookaside, entry) ||
        (state & ENTRY_STATE_MASK) != ENTRY_LISTED)
        VerifierFailure("ExAllocateFromNPagedLookasideList: the header of " +
                        BlockName(entry, Lookaside->Tag) + " was overwritten while it was on its list");
    const long breach = GuardBreach(entry, Lookaside->Size);
    if (breach >= 0)
        VerifierFailure("ExAllocateFromNPagedLookasideList: " + BlockName(entry, Lookaside->Tag) + " of " +
                        std::to_string(Lookaside->Size) +
                        " bytes was overrun while it was on its list (byte " + std::to_string(breach) +
                        " past its end changed)");
    std::memset(entry, FILL_NEW, Lookaside->Size);
    return entry;
}
void ClearThreadCounts() {
    std::lock_guard<std::mutex> guard(Caches().mu);
    L().run.fetch_add(1, std::memory_order_relaxed);
    for (ThreadCache* c = Caches().first; c != nullptr; c = c->next)
        for (ThreadCache::Slot& slot : c->slots)
            slot.out.store(0, std::memory_order_relaxed);
}

void AddThreadCounts(std::map<ULONG, simk::TagUsage>& byTag) {
    for (ThreadCache* c = Caches().first; c != nullptr; c = c->next)
        for (const ThreadCache::Slot& slot : c->slots) {
            const long n = slot.out.load(std::memory_order_relaxed);
            if (n == 0)
                continue;
            simk::TagUsage& sum = byTag[slot.tag];
            sum.tag = slot.tag;
            sum.allocations += (size_t)n;
            sum.bytes += (size_t)n * slot.size;
        }
}

} // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    UNREFERENCED_PARAMETER(Flags);
    if (Size == 0)
        VerifierFailure("ExInitializeNPagedLookasideList with entry size 0");
    Lookaside->ListHead.Next = NULL;
    KeInitializeSpinLock(&Lookaside->Lock);
    Lookaside->Depth = Depth;
    Lookaside->Reserved = LOOKASIDE_MAGIC;
    Lookaside->Tag = Tag;
    Lookaside->Size = Size;
    Lookaside->Type = NonPagedPool;
    Lookaside->TotalAllocates = 0;
    Lookaside->AllocateMisses = 0;
    Lookaside->TotalFrees = 0;
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    CheckLookaside(Lookaside, "ExDeleteNPagedLookasideList");
    if (Keeps(Lookaside))
        OwnCache().Forget(Lookaside);
    while (PVOID entry = TakeKept(Lookaside))
        GiveBack(entry, Lookaside->Size);
    Lookaside->Reserved = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    CheckLookaside(Lookaside, "ExAllocateFromNPagedLookasideList");
    if (!Keeps(Lookaside)) {
        std::atomic_ref<ULONG>(Lookaside->TotalAllocates).fetch_add(1);
        std::atomic_ref<ULONG>(Lookaside->AllocateMisses).fetch_add(1);
        if (Lookaside->Allocate != NULL)
            return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
        return ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
    }
    ThreadCache::Slot* slot = OwnCache().SlotOf(Lookaside);
    CountOperation(Lookaside, slot, true);
    VerifyPoolIrql(Lookaside->Type, "ExAllocatePoolWithTag");
    if (InjectFailure(Lookaside->Tag))
        return NULL;
    PVOID entry = slot != nullptr && slot->count > 0 ? slot->entries[--slot->count] : nullptr;
    if (entry != nullptr)
        Unpoison(entry, Lookaside->Size);
    else
        entry = TakeKept(Lookaside);
    if (entry != nullptr) {
        entry = ReuseEntry(Lookaside, entry);
    } else {
        std::atomic_ref<ULONG>(Lookaside->AllocateMisses).fetch_add(1);
        entry = NewEntry(Lookaside);
        if (entry == nullptr)
            return NULL;
    }
    CountOut(Lookaside, slot, 1);
    return entry;
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    CheckLookaside(Lookaside, "ExFreeToNPagedLookasideList");
    if (!Keeps(Lookaside)) {
        std::atomic_ref<ULONG>(Lookaside->TotalFrees).fetch_add(1);
        if (Lookaside->Free != NULL)
            Lookaside->Free(Entry);
        else
            ExFreePoolWithTag(Entry, Lookaside->Tag);
        return;
    }
    constexpr const char* routine = "ExFreePoolWithTag";
    if (Entry == NULL)
        VerifierFailure(std::string(routine) + " of a NULL pointer");
    if (!IsEntryOf(Lookaside, Entry))
        RefuseForeignEntry(Lookaside, Entry, routine);
    PoolHeader* header = HeaderOf(Entry);
    const long breach = GuardBreach(Entry, Lookaside->Size);
    if (breach >= 0)
        VerifierFailure(std::string(routine) + ": " + BlockName(Entry, Lookaside->Tag) + " of " +
                        std::to_string(Lookaside->Size) + " bytes was overrun (byte " +
                        std::to_string(breach) + " past its end changed)");
    VerifyPoolIrql(Lookaside->Type, routine);
    VerifyNoLiveKernelObjects(Entry, Lookaside->Size, "ExFreePoolWithTag of pool block");
    // Out to back on the list, once: a second free finds it back already.
    ULONG state = EntryState(header).load(std::memory_order_relaxed);
    do {
        if ((state & ENTRY_STATE_MASK) != ENTRY_OUT)
            VerifierFailure(std::string(routine) + ": double free of " + BlockName(Entry, Lookaside->Tag));
    } while (!EntryState(header).compare_exchange_weak(state, (state & ~ENTRY_STATE_MASK) | ENTRY_LISTED,
                                                       std::memory_order_release, std::memory_order_relaxed));
    ThreadCache::Slot* slot = OwnCache().SlotOf(Lookaside);
    CountOperation(Lookaside, slot, false);
    if ((state & ~ENTRY_STATE_MASK) == RunStamp())
        CountOut(Lookaside, slot, -1);
    Poison(Entry, Lookaside->Size);
    if (slot != nullptr && slot->count < CACHED_ENTRIES) {
        slot->entries[slot->count++] = Entry;
        return;
    }
    auto* link = static_cast<PSINGLE_LIST_ENTRY>(Entry);
    {
        ChainGuard guard(Lookaside);
        link->Next = Lookaside->ListHead.Next;
        Lookaside->ListHead.Next = link;
    }
}

// ---------------------------------------------------------------------------
// Ledger and fault injection
namespace simk {

std::vector<TagUsage> LivePool() {
    // The shards' counts and the threads' are summed before a tag is judged
    // empty: an entry counted out by one may be counted back by another.
    std::map<ULONG, TagUsage> byTag;
    {
        std::lock_guard<std::mutex> threads(Caches().mu);
        for (LedgerShard& l : L().shards) {
            ShardGuard guard(l.mu);
            l.byTag.ForEach([&byTag](const TagTable::Count& u) {
                TagUsage& sum = byTag[u.tag];
                sum.tag = u.tag;
                sum.allocations += u.allocations;
                sum.bytes += u.bytes;
            });
        }
        AddThreadCounts(byTag);
    }
    std::vector<TagUsage> usage;
    for (auto& [tag, u] : byTag) {
        if (u.allocations == 0)
            continue;
        u.tagText = TagText(tag);
        usage.push_back(u);
    }
    std::sort(usage.begin(), usage.end(),
              [](const TagUsage& a, const TagUsage& b) { return a.tagText < b.tagText; });
    return usage;
}

size_t LiveAllocations(ULONG tag) {
    for (const TagUsage& u : LivePool())
        if (u.tag == tag)
            return u.allocations;
    return 0;
}

std::string LeakReport() {
    std::string report;
    for (const TagUsage& u : LivePool())
        report += u.tagText + ": " + std::to_string(u.allocations) +
                  (u.allocations == 1 ? " allocation, " : " allocations, ") + std::to_string(u.bytes) +
                  " bytes\n";
    return report;
}

void FailNthAllocation(ULONG tag, ULONG n) {
    if (n == 0)
        VerifierFailure("simk::FailNthAllocation with n = 0; the first allocation is n = 1");
    FaultPlan& f = L().faults;
    std::lock_guard<std::mutex> guard(f.mu);
    f.nthFaults.push_back(NthFault{tag, n});
    f.RearmLocked();
}

void FailNextAllocations(ULONG count) {
    FaultPlan& f = L().faults;
    std::lock_guard<std::mutex> guard(f.mu);
    f.failNext = count;
    f.RearmLocked();
}

void ClearAllocationFaults() {
    FaultPlan& f = L().faults;
    std::lock_guard<std::mutex> guard(f.mu);
    f.nthFaults.clear();
    f.failNext = 0;
    f.RearmLocked();
}

size_t InjectedFailures() {
    FaultPlan& f = L().faults;
    std::lock_guard<std::mutex> guard(f.mu);
    return f.injected;
}

} // namespace simk

// Pool: every block sits behind a header (magic, tag, size, pool type) and
// before a guard pattern; a ledger counts live blocks per tag; allocation
// failures can be injected.  New blocks are filled with 0xCD so code that
// counts on zeroed pool shows itself.
#include <algorithm>
#include <cstdio>
#include <map>
#include <new>
#include <unordered_map>

#include "core.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

constexpr ULONG POOL_MAGIC = MakeTag("Pool");
constexpr UCHAR FILL_NEW = 0xCD;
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
    ULONG Reserved;
    ULONGLONG Reserved2;
};
static_assert(sizeof(PoolHeader) == 32);

struct Block {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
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

struct alignas(64) LedgerShard {
    std::mutex mu;
    std::unordered_map<PVOID, Block> live;
    std::unordered_map<PVOID, Block> earlier; // live when Start() last ran: freeable, not counted
    std::map<ULONG, simk::TagUsage> byTag;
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
    LedgerShard& ShardOf(PVOID p) {
        auto at = (uintptr_t)p / alignof(PoolHeader);
        return shards[(at * 0x9E3779B97F4A7C15ULL) >> 58];
    }
};
static_assert(LEDGER_SHARDS == 64, "ShardOf takes the top six bits of the hash");
Ledger& L() {
    static Ledger* ledger = new Ledger;
    return *ledger;
}

PoolHeader* HeaderOf(PVOID p) {
    return (PoolHeader*)p - 1;
}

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

// `what` names the block for the live-object check ("<routine> of pool block").
void FreeBlock(PVOID P, const ULONG* expectedTag, const char* routine, const char* what) {
    if (P == NULL)
        VerifierFailure(std::string(routine) + " of a NULL pointer");
    Block block;
    bool isEarlier = false;
    std::string problem;
    LedgerShard& shard = L().ShardOf(P);
    {
        std::lock_guard<std::mutex> guard(shard.mu);
        auto it = shard.live.find(P);
        if (it != shard.live.end()) {
            block = it->second;
        } else if (auto early = shard.earlier.find(P); early != shard.earlier.end()) {
            block = early->second;
            isEarlier = true;
        } else if (const LedgerShard::Freed* freed = shard.FreedAt(P)) {
            problem = "double free of " + BlockName(P, freed->tag);
        } else {
            problem = "freeing " + Hex(P) + ", which is not a pool block";
        }
    }
    if (!problem.empty())
        VerifierFailure(std::string(routine) + ": " + problem);
    if (expectedTag != nullptr && *expectedTag != block.tag)
        VerifierFailure(std::string(routine) + " of " + BlockName(P, block.tag) + " with the wrong tag " +
                        TagText(*expectedTag));
    VerifyPoolIrql(block.type, routine);
    PoolHeader* header = HeaderOf(P);
    if (header->Magic != POOL_MAGIC || header->Tag != block.tag || header->Size != block.size)
        VerifierFailure(std::string(routine) + ": the header of " + BlockName(P, block.tag) +
                        " was overwritten (an underrun of the block before it?)");
    const auto* guardBytes = (const UCHAR*)P + block.size;
    for (size_t i = 0; i < GUARD_BYTES; ++i)
        if (guardBytes[i] != FILL_GUARD)
            VerifierFailure(std::string(routine) + ": " + BlockName(P, block.tag) + " of " +
                            std::to_string(block.size) + " bytes was overrun (byte " + std::to_string(i) +
                            " past its end changed)");
    VerifyNoLiveKernelObjects(P, block.size, what);
    {
        std::lock_guard<std::mutex> guard(shard.mu);
        LedgerShard& l = shard;
        if (isEarlier) {
            if (l.earlier.erase(P) == 0)
                problem = "double free of " + BlockName(P, block.tag) + " by two threads at once";
        } else if (l.live.erase(P) == 0)
            problem = "double free of " + BlockName(P, block.tag) + " by two threads at once";
        else {
            simk::TagUsage& usage = l.byTag[block.tag];
            --usage.allocations;
            usage.bytes -= block.size;
            if (usage.allocations == 0)
                l.byTag.erase(block.tag);
            l.freed[l.freedNext] = LedgerShard::Freed{P, block.tag};
            l.freedNext = (l.freedNext + 1) % FREED_MEMORY_PER_SHARD;
        }
    }
    if (!problem.empty())
        VerifierFailure(std::string(routine) + ": " + problem);
    header->Magic = 0;
    ::operator delete((void*)header, std::align_val_t(alignof(PoolHeader)));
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
    for (LedgerShard& l : L().shards) {
        std::lock_guard<std::mutex> guard(l.mu);
        // Blocks of an earlier run leave the ledger, so each run's report
        // shows only its own allocations; they may still be freed.
        for (auto& [p, block] : l.live)
            l.earlier.emplace(p, block);
        l.live.clear();
        l.byTag.clear();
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
    if (NumberOfBytes > MAX_BLOCK)
        return NULL;
    void* memory = ::operator new(sizeof(PoolHeader) + NumberOfBytes + GUARD_BYTES,
                                  std::align_val_t(alignof(PoolHeader)), std::nothrow);
    if (memory == nullptr)
        return NULL;
    auto* header = new (memory) PoolHeader{POOL_MAGIC, Tag, NumberOfBytes, PoolType, 0, 0};
    PVOID body = header + 1;
    std::memset(body, FILL_NEW, NumberOfBytes);
    std::memset((UCHAR*)body + NumberOfBytes, FILL_GUARD, GUARD_BYTES);
    LedgerShard& l = L().ShardOf(body);
    std::lock_guard<std::mutex> guard(l.mu);
    l.live[body] = Block{Tag, NumberOfBytes, PoolType};
    simk::TagUsage& usage = l.byTag[Tag];
    usage.tag = Tag;
    if (usage.tagText.empty())
        usage.tagText = TagText(Tag);
    ++usage.allocations;
    usage.bytes += NumberOfBytes;
    return body;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreeBlock(P, &Tag, "ExFreePoolWithTag", "ExFreePoolWithTag of pool block");
}

VOID ExFreePool(PVOID P) {
    FreeBlock(P, nullptr, "ExFreePool", "ExFreePool of pool block");
}

// ---------------------------------------------------------------------------
// Lookaside lists.  Entries are not cached: each comes from pool under the
// list's tag, so the ledger counts them and a leak names the list's tag.
namespace {
void CheckLookaside(PNPAGED_LOOKASIDE_LIST Lookaside, const char* routine) {
    if (Lookaside == NULL || Lookaside->Reserved != LOOKASIDE_MAGIC)
        VerifierFailure(std::string(routine) + " on the uninitialised lookaside list at " + Hex(Lookaside));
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
    Lookaside->Reserved = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    CheckLookaside(Lookaside, "ExAllocateFromNPagedLookasideList");
    std::atomic_ref<ULONG>(Lookaside->TotalAllocates).fetch_add(1);
    std::atomic_ref<ULONG>(Lookaside->AllocateMisses).fetch_add(1);
    if (Lookaside->Allocate != NULL)
        return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
    return ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    CheckLookaside(Lookaside, "ExFreeToNPagedLookasideList");
    std::atomic_ref<ULONG>(Lookaside->TotalFrees).fetch_add(1);
    if (Lookaside->Free != NULL)
        Lookaside->Free(Entry);
    else
        ExFreePoolWithTag(Entry, Lookaside->Tag);
}

// ---------------------------------------------------------------------------
// Ledger and fault injection
namespace simk {

std::vector<TagUsage> LivePool() {
    std::map<ULONG, TagUsage> byTag;
    for (LedgerShard& l : L().shards) {
        std::lock_guard<std::mutex> guard(l.mu);
        for (auto& [tag, u] : l.byTag) {
            TagUsage& sum = byTag[tag];
            sum.tag = u.tag;
            sum.tagText = u.tagText;
            sum.allocations += u.allocations;
            sum.bytes += u.bytes;
        }
    }
    std::vector<TagUsage> usage;
    for (auto& [tag, u] : byTag)
        usage.push_back(u);
    std::sort(usage.begin(), usage.end(),
              [](const TagUsage& a, const TagUsage& b) { return a.tagText < b.tagText; });
    return usage;
}

size_t LiveAllocations(ULONG tag) {
    size_t n = 0;
    for (LedgerShard& l : L().shards) {
        std::lock_guard<std::mutex> guard(l.mu);
        auto it = l.byTag.find(tag);
        n += it == l.byTag.end() ? 0 : it->second.allocations;
    }
    return n;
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

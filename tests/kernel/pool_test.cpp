// Pool: the fill pattern, the per-tag ledger and its leak report, injected
// allocation failures, lookaside lists, and the frees the verifier refuses.

#include "kernel_fixture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using ktest::KernelTest;
using ktest::Tag;

// Adds nothing to the base fixture, whose teardown compares the leak report with an empty string:
// a test here has to free each block it allocates, or it fails at the end.
class PoolTest : public KernelTest {};

TEST_F(PoolTest, NewBlocksAreFilledWithANonZeroPattern) {
    // The fill must be the same for each pool type. Because it is not zero, code that wrongly
    // expects zeroed memory shows itself.
    for (POOL_TYPE type : {NonPagedPool, NonPagedPoolNx, PagedPool}) {
        auto* p = (UCHAR*)ExAllocatePoolWithTag(type, 100, Tag("Fill"));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(p[i], 0xCD) << "byte " << i;
        ExFreePoolWithTag(p, Tag("Fill"));
    }
}

TEST_F(PoolTest, BlocksAreAlignedAndUsable) {
    std::vector<PVOID> blocks;
    // Sizes below, at and just above the alignment, plus a page and a large block.
    for (SIZE_T size : {1, 7, 16, 33, 4096, 100000}) {
        auto* p = (UCHAR*)ExAllocatePoolWithTag(NonPagedPool, size, Tag("Algn"));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        // Writes each block up to its last byte; the overrun check at the free must accept that.
        // The blocks are all kept until the end, so they cannot share memory unnoticed.
        std::memset(p, 0x5A, size);
        blocks.push_back(p);
    }
    for (PVOID p : blocks)
        ExFreePool(p);
}

// The ledger counts by tag alone: LedA mixes paged and nonpaged blocks, and 10 + 20 + 30 gives its
// 60 bytes. A tag without blocks counts as 0 and does not appear in LivePool().
TEST_F(PoolTest, LedgerCountsLiveBlocksPerTag) {
    PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 10, Tag("LedA"));
    PVOID a2 = ExAllocatePoolWithTag(PagedPool, 20, Tag("LedA"));
    PVOID a3 = ExAllocatePoolWithTag(NonPagedPool, 30, Tag("LedA"));
    PVOID b1 = ExAllocatePoolWithTag(NonPagedPool, 5, Tag("LedB"));
    EXPECT_EQ(simk::LiveAllocations(Tag("LedA")), 3u);
    EXPECT_EQ(simk::LiveAllocations(Tag("LedB")), 1u);
    EXPECT_EQ(simk::LiveAllocations(Tag("None")), 0u);

    std::vector<simk::TagUsage> usage = simk::LivePool();
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].tagText, "LedA");
    EXPECT_EQ(usage[0].tag, Tag("LedA"));
    EXPECT_EQ(usage[0].allocations, 3u);
    EXPECT_EQ(usage[0].bytes, 60u);
    EXPECT_EQ(usage[1].tagText, "LedB");
    EXPECT_EQ(usage[1].bytes, 5u);

    // Freed out of order, and both with and without the tag: each way must find the right entry.
    ExFreePoolWithTag(a2, Tag("LedA"));
    EXPECT_EQ(simk::LiveAllocations(Tag("LedA")), 2u);
    ExFreePoolWithTag(a1, Tag("LedA"));
    ExFreePool(a3);
    ExFreePool(b1);
    EXPECT_TRUE(simk::LivePool().empty());
}

// Each line sums one tag: 24 + 40 gives 64 bytes for Qdsm. Qdrg is listed first although it was
// allocated last, and one block reads "allocation" in the singular.
TEST_F(PoolTest, LeakReportNamesEachTagWithCountAndBytes) {
    EXPECT_EQ(simk::LeakReport(), "");
    PVOID leaks[] = {ExAllocatePoolWithTag(NonPagedPool, 24, Tag("Qdsm")),
                     ExAllocatePoolWithTag(NonPagedPool, 40, Tag("Qdsm")),
                     ExAllocatePoolWithTag(PagedPool, 100, Tag("Qdrg"))};
    EXPECT_EQ(simk::LeakReport(), "Qdrg: 1 allocation, 100 bytes\n"
                                  "Qdsm: 2 allocations, 64 bytes\n");
    for (PVOID p : leaks)
        ExFreePool(p);
    EXPECT_EQ(simk::LeakReport(), "");
}

TEST_F(PoolTest, ZeroAndUnprintableTagsAreAcceptedAndShownInHex) {
    PVOID zero = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
    // In memory this tag is 0x42, 0x41, 0x02, 0x01. Two of its bytes are printable letters, but
    // the other two are not, so the whole tag is shown as a number.
    PVOID odd = ExAllocatePoolWithTag(NonPagedPool, 8, 0x01024142);
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(simk::LeakReport(), "0x00000000: 1 allocation, 8 bytes\n"
                                  "0x01024142: 1 allocation, 8 bytes\n");
    ExFreePoolWithTag(zero, 0);
    ExFreePoolWithTag(odd, 0x01024142);
}

TEST_F(PoolTest, TagsShowTheirCharactersInMemoryOrder) {
    // 'MsdO' as a multi-character constant: the first character is the high byte.
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 1, ((ULONG)'M' << 24) | ('s' << 16) | ('d' << 8) | 'O');
    // 'O' is the low byte and so comes first in memory. Tag("OdsM") gives this same value, since
    // it puts the first character lowest.
    EXPECT_EQ(simk::LivePool().at(0).tagText, "OdsM");
    ExFreePool(p);
}

TEST_F(PoolTest, StartResetsTheLedgerAndFaults) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Old "));
    // None of these five is used up before Stop(), so they would hit the allocation after Start()
    // if they were carried over.
    simk::FailNextAllocations(5);
    simk::Stop();
    simk::Start();
    EXPECT_EQ(simk::LeakReport(), "");
    EXPECT_EQ(simk::InjectedFailures(), 0u);
    PVOID q = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("New "));
    EXPECT_NE(q, nullptr) << "faults are reset by Start()";
    ExFreePool(q);
    // A block of the run before may still be freed; it counts in neither run.
    ExFreePoolWithTag(p, Tag("Old "));
    EXPECT_EQ(simk::LeakReport(), "");
}

// Allocating and freeing nonpaged pool must both pass at the raised IRQL. PagedFreeAtDispatch
// covers the paged pool counterpart, which is stopped.
TEST_F(PoolTest, NonPagedPoolIsAllowedAtDispatchLevel) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, Tag("Disp"));
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, Tag("Disp"));
    KeLowerIrql(old);
}

TEST_F(PoolTest, AnAbsurdSizeFailsLikeExhaustedPool) {
    // 1 << 40 is one tebibyte. The request returns null instead of stopping the machine, and
    // leaves no entry in the ledger.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)1 << 40, Tag("Huge")), nullptr);
    EXPECT_EQ(simk::LeakReport(), "");
}

// ---------------------------------------------------------------------------
// Fault injection
class PoolFaultTest : public KernelTest {};

TEST_F(PoolFaultTest, TheNthAllocationOfATagFails) {
    // Counting starts with this call and concerns only this tag. The fault fires once: the third
    // request fails, while the fourth and fifth succeed.
    simk::FailNthAllocation(Tag("Nth "), 3);
    std::vector<PVOID> got;
    for (int i = 1; i <= 5; ++i) {
        // Other tags neither fail nor count.
        PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Othr"));
        ASSERT_NE(other, nullptr);
        ExFreePool(other);
        got.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Nth ")));
    }
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_NE(got[3], nullptr);
    EXPECT_NE(got[4], nullptr);
    EXPECT_EQ(simk::InjectedFailures(), 1u);
    // Five requests less the one that failed; a failed request never enters the ledger.
    EXPECT_EQ(simk::LiveAllocations(Tag("Nth ")), 4u);
    for (PVOID p : got)
        if (p != nullptr)
            ExFreePool(p);
}

TEST_F(PoolFaultTest, TheFirstAllocationIsNumberOne) {
    // The number is one-based, so 1 means the very next allocation of the tag; the one after it
    // succeeds.
    simk::FailNthAllocation(Tag("One "), 1);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, Tag("One ")), nullptr);
    PVOID p = ExAllocatePoolWithTag(PagedPool, 8, Tag("One "));
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

// Both faults count the same requests, including the failed ones. If the failure at request 2 did
// not count for the other fault, that one would strike at request 5 instead of 4.
TEST_F(PoolFaultTest, SeveralFaultsOfOneTagCountIndependently) {
    simk::FailNthAllocation(Tag("Two "), 2);
    simk::FailNthAllocation(Tag("Two "), 4);
    std::vector<bool> failed;
    std::vector<PVOID> blocks;
    for (int i = 0; i < 5; ++i) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Two "));
        failed.push_back(p == nullptr);
        if (p != nullptr)
            blocks.push_back(p);
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(simk::InjectedFailures(), 2u);
    for (PVOID p : blocks)
        ExFreePool(p);
}

TEST_F(PoolFaultTest, TheNextAllocationsOfAnyTagFail) {
    // This fault ignores both tag and pool type: the first request is nonpaged, the second is
    // paged and has another tag, and both fail.
    simk::FailNextAllocations(2);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, Tag("AnyA")), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, Tag("AnyB")), nullptr);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("AnyC"));
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(simk::InjectedFailures(), 2u);
    ExFreePool(p);
}

// Sets one fault of each kind. The allocation after clearing would have met both.
TEST_F(PoolFaultTest, ClearingFaultsLetsAllocationsSucceed) {
    simk::FailNextAllocations(10);
    simk::FailNthAllocation(Tag("Clr "), 1);
    simk::ClearAllocationFaults();
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Clr "));
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(simk::InjectedFailures(), 0u);
    ExFreePool(p);
}

TEST_F(PoolFaultTest, AnInjectedFailureReachesTheCallerOfAnAllocatingRoutine) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "MPIO disk");
    UNICODE_STRING wide;
    // The conversion is asked to allocate its destination, so the one injected failure lands
    // inside it. The second call finds the fault used up and succeeds, and only its buffer needs
    // freeing.
    simk::FailNextAllocations(1);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&wide);
}

// ---------------------------------------------------------------------------
// Lookaside lists
class LookasideTest : public KernelTest {};

// The ledger sees entries as blocks of the list's size: 2 * 48 = 96 bytes. Once back on the list
// they no longer count as live.
TEST_F(LookasideTest, EntriesAreCountedUnderTheListsTag) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, Tag("Look"), 0);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(simk::LeakReport(), "Look: 2 allocations, 96 bytes\n");
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(simk::LeakReport(), "");
    // The totals are whole once the list is deleted by the thread that used it.
    EXPECT_EQ(list.TotalAllocates, 2u);
    EXPECT_EQ(list.TotalFrees, 2u);
}

// Only the first request has to go to the pool. The hundred rounds after it get the same entry
// back, so there is one miss against 1 + 100 = 101 allocations and as many frees.
TEST_F(LookasideTest, ManyRoundsReuseTheCachedEntriesAndCountEveryOne) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, Tag("LkRn"), 0);
    PVOID first = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, first);
    for (int round = 0; round < 100; ++round) {
        PVOID p = ExAllocateFromNPagedLookasideList(&list);
        ASSERT_EQ(p, first);
        EXPECT_EQ(simk::LiveAllocations(Tag("LkRn")), 1u);
        ExFreeToNPagedLookasideList(&list, p);
        EXPECT_EQ(simk::LiveAllocations(Tag("LkRn")), 0u);
    }
    // Read while the list still exists, unlike the totals, which are compared once it has been
    // deleted.
    EXPECT_EQ(list.AllocateMisses, 1u);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(list.TotalAllocates, 101u);
    EXPECT_EQ(list.TotalFrees, 101u);
    EXPECT_EQ(simk::LeakReport(), "");
}

// No entry is returned before b is requested, so both requests must go to the pool and the second
// meets the fault. Freeing a earlier would let b be served from the list, and the fault would
// never fire.
TEST_F(LookasideTest, WorksAtDispatchLevelAndFailsByInjection) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 16, Tag("LkDp"), 0);
    simk::FailNthAllocation(Tag("LkDp"), 2);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    ExFreeToNPagedLookasideList(&list, a);
    KeLowerIrql(old);
    ExDeleteNPagedLookasideList(&list);
}

// The list calls plain functions without a context argument, so the counts have to live outside
// the test.
std::atomic<int> customAllocations{0};
std::atomic<int> customFrees{0};
// Passes on the type, size and tag the list supplies, so the ledger still counts the entry under
// the list's tag.
PVOID CustomAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
    ++customAllocations;
    return ExAllocatePoolWithTag(type, size, tag);
}
VOID CustomFree(PVOID p) {
    ++customFrees;
    ExFreePool(p);
}

TEST_F(LookasideTest, UsesTheListsOwnAllocateAndFree) {
    // Reset here because the counters outlive the test, for instance when it is repeated in one
    // process.
    customAllocations = customFrees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, CustomAllocate, CustomFree, 0, 32, Tag("LkCu"), 0);
    PVOID p = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(simk::LiveAllocations(Tag("LkCu")), 1u);
    ExFreeToNPagedLookasideList(&list, p);
    // The counts are compared only after the deletion, since the list may keep a returned entry
    // until then.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(customAllocations, 1);
    EXPECT_EQ(customFrees, 1);
}

// An entry freed to its list is not live, and comes back filled anew: on
// the same thread from its cache, on another from the list's chain.
TEST_F(LookasideTest, AFreedEntryIsReusedFilledAnewOnAnyThread) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkRu"), 0);
    auto* first = (UCHAR*)ExAllocateFromNPagedLookasideList(&list);
    // Wipes the fill, so finding 0xCD again below proves that the entry was filled anew.
    std::memset(first, 0, 40);
    ExFreeToNPagedLookasideList(&list, first);
    EXPECT_EQ(simk::LiveAllocations(Tag("LkRu")), 0u);
    auto* again = (UCHAR*)ExAllocateFromNPagedLookasideList(&list);
    ASSERT_EQ(again, first);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(again[i], 0xCD) << "byte " << i;
    // Freed on another thread, it waits in that thread's cache until the
    // thread ends; the counts of both threads add up.
    HANDLE other = ktest::StartSystemThread([&list, again] { ExFreeToNPagedLookasideList(&list, again); });
    ktest::JoinSystemThread(other);
    EXPECT_EQ(simk::LiveAllocations(Tag("LkRu")), 0u);
    // The other thread's frees pass a full cache on to the chain, where this
    // thread finds them.
    PVOID out[12];
    // Twelve entries are out together, so none can be handed out twice here. Freeing them all on
    // one thread is meant to overfill its cache and push some on to the shared chain.
    for (PVOID& p : out)
        p = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(simk::LiveAllocations(Tag("LkRu")), 12u);
    other = ktest::StartSystemThread([&list, &out] {
        for (PVOID p : out)
            ExFreeToNPagedLookasideList(&list, p);
    });
    ktest::JoinSystemThread(other);
    EXPECT_EQ(simk::LiveAllocations(Tag("LkRu")), 0u);
    // An unchanged miss count shows that the next entry came from the list and not from the pool.
    const ULONG missesBefore = list.AllocateMisses;
    PVOID p = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(list.AllocateMisses, missesBefore);
    ExFreeToNPagedLookasideList(&list, p);
    ExDeleteNPagedLookasideList(&list);
}

// The ledger knows the entries a list owns: those out when the list is
// deleted are reported as leaks under its tag, and may still be freed to
// the pool; one back on its list may not.
TEST_F(LookasideTest, EntriesOutWhenTheListIsDeletedAreLeaks) {
    // One entry stays out and the other goes back. Only the first is reported when the list is
    // gone, with its 24 bytes, and it is then freed straight to the pool under the list's tag.
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 24, Tag("LkLk"), 0);
    PVOID kept = ExAllocateFromNPagedLookasideList(&list);
    PVOID back = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, back);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(simk::LeakReport(), "LkLk: 1 allocation, 24 bytes\n");
    ExFreePoolWithTag(kept, Tag("LkLk"));
    EXPECT_EQ(simk::LeakReport(), "");
}

// Threads allocate from one list and free through it, their own entries and
// each other's: no entry is out twice at once, and none is lost or counted
// twice.
TEST_F(LookasideTest, ConcurrentAllocationsAndFreesThroughOneList) {
    constexpr int THREADS = 6;
    constexpr size_t ROUNDS = 4000;
    constexpr SIZE_T SIZE = 64;
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, SIZE, Tag("LkCc"), 0);
    struct Mailbox {
        std::mutex mu;
        std::vector<PVOID> entries;
    };
    // Built at its full size, since a mutex cannot be moved and the vector could not grow later.
    std::vector<Mailbox> boxes(THREADS);
    std::atomic<bool> shared{false};
    // Each entry out carries its holder's mark throughout; a second holder
    // would overwrite it.
    auto check = [&shared](PVOID p, UCHAR mark) {
        for (SIZE_T i = 0; i < SIZE; ++i)
            if (((UCHAR*)p)[i] != mark)
                shared = true;
    };
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < THREADS; ++t)
        bodies.push_back([&, t] {
            std::vector<std::pair<PVOID, UCHAR>> mine;
            for (size_t round = 0; round < ROUNDS; ++round) {
                PVOID p = ExAllocateFromNPagedLookasideList(&list);
                // Each thread has sixteen marks of its own: thread 0 uses 0 to 15, thread 2 uses
                // 32 to 47, and the highest is 5 * 16 + 15 = 95. None equals another thread's
                // mark, the fill 0xCD or the hand-over mark 0xEE.
                const auto mark = (UCHAR)(t * 16 + round % 16);
                std::memset(p, mark, SIZE);
                // Every third entry goes to the next thread, with thread 5 handing to thread 0.
                // The rest are freed by their own thread.
                if (round % 3 == 0) {
                    std::lock_guard<std::mutex> guard(boxes[(t + 1) % THREADS].mu);
                    boxes[(t + 1) % THREADS].entries.push_back(p);
                    // Marked while the box is still locked: the receiver takes the box under the
                    // same lock, so it cannot check or free the entry before the mark is complete.
                    std::memset(p, 0xEE, SIZE);
                } else {
                    mine.emplace_back(p, mark);
                }
                // Keeps up to ten entries and frees the oldest, so each stays out for several
                // rounds while the other threads allocate and free around it.
                if (mine.size() > 10) {
                    check(mine.front().first, mine.front().second);
                    ExFreeToNPagedLookasideList(&list, mine.front().first);
                    mine.erase(mine.begin());
                }
                std::vector<PVOID> handed;
                {
                    // Takes the whole box at once, so the checks and frees below run without
                    // holding up the sender.
                    std::lock_guard<std::mutex> guard(boxes[t].mu);
                    handed.swap(boxes[t].entries);
                }
                for (PVOID q : handed) {
                    check(q, 0xEE);
                    ExFreeToNPagedLookasideList(&list, q);
                }
            }
            // Frees what this thread still holds. Its box is not emptied again, so entries handed
            // over later stay there for the test thread.
            for (auto [p, mark] : mine) {
                check(p, mark);
                ExFreeToNPagedLookasideList(&list, p);
            }
        });
    std::vector<HANDLE> threads;
    for (auto& body : bodies)
        threads.push_back(ktest::StartSystemThread(body));
    for (HANDLE thread : threads)
        ktest::JoinSystemThread(thread);
    EXPECT_FALSE(shared) << "an entry was out to two holders at once";
    size_t left = 0;
    for (Mailbox& box : boxes)
        left += box.entries.size();
    // Live entries must be exactly those left in the boxes. More would mean a free was lost, fewer
    // that one was counted twice.
    EXPECT_EQ(simk::LiveAllocations(Tag("LkCc")), left);
    for (Mailbox& box : boxes)
        for (PVOID p : box.entries)
            ExFreeToNPagedLookasideList(&list, p);
    EXPECT_EQ(simk::LiveAllocations(Tag("LkCc")), 0u);
    ExDeleteNPagedLookasideList(&list);
}

// Thousands of live blocks at once (the ledger grows several times, many
// share a neighbourhood of its tables), freed in a scrambled order: every
// free finds its block, and the counts stay exact all the way down.
TEST_F(PoolTest, ManyLiveBlocksAreFreedInAnyOrder) {
    constexpr size_t BLOCKS = 6000;
    std::vector<PVOID> blocks;
    // Sizes run from 1 to 100, and every third index gets the first tag: 2000 blocks of MnyA and
    // 4000 of MnyB.
    for (size_t i = 0; i < BLOCKS; ++i)
        blocks.push_back(
            ExAllocatePoolWithTag(NonPagedPool, 1 + i % 100, i % 3 == 0 ? Tag("MnyA") : Tag("MnyB")));
    EXPECT_EQ(simk::LiveAllocations(Tag("MnyA")), BLOCKS / 3);
    EXPECT_EQ(simk::LiveAllocations(Tag("MnyB")), BLOCKS - BLOCKS / 3);
    std::vector<size_t> order(BLOCKS);
    // Steps through the blocks in long jumps: 0, 2477, 4954, then 7431 - 6000 = 1431, and so on.
    for (size_t i = 0; i < BLOCKS; ++i)
        order[i] = (i * 2477) % BLOCKS; // 2477 is prime to 6000: every index once
    size_t leftA = BLOCKS / 3;
    size_t leftB = BLOCKS - BLOCKS / 3;
    for (size_t n = 0; n < BLOCKS; ++n) {
        const size_t i = order[n];
        // The tag is worked out from the block's index i, not from the position n in the free
        // order; using n would pass wrong tags and the verifier would stop the test.
        ExFreePoolWithTag(blocks[i], i % 3 == 0 ? Tag("MnyA") : Tag("MnyB"));
        --(i % 3 == 0 ? leftA : leftB);
        // Samples the counts at n = 0, 997 and so on up to 5982, seven times in all. They are
        // compared with n + 1 blocks already freed.
        if (n % 997 == 0) {
            ASSERT_EQ(simk::LiveAllocations(Tag("MnyA")), leftA) << "after " << n + 1 << " frees";
            ASSERT_EQ(simk::LiveAllocations(Tag("MnyB")), leftB) << "after " << n + 1 << " frees";
        }
    }
    EXPECT_TRUE(simk::LivePool().empty());
}

// Threads allocate, free their own blocks and each other's, all at once:
// nothing is lost or counted twice, and a block freed on another thread
// than its own is retired like any other.
TEST_F(PoolTest, ConcurrentAllocationsAndFreesAcrossThreadsKeepTheLedgerExact) {
    constexpr int THREADS = 6;
    constexpr size_t ROUNDS = 3000;
    // Each thread hands every other block it makes to the next thread, which frees it.
    struct Mailbox {
        std::mutex mu;
        std::vector<PVOID> blocks;
    };
    std::vector<Mailbox> boxes(THREADS);
    std::atomic<size_t> frees{0};
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < THREADS; ++t)
        bodies.push_back([&, t] {
            // Even and odd threads use different tags, so three threads at a time compete for each
            // tag's count.
            const ULONG tag = t % 2 == 0 ? Tag("CcEv") : Tag("CcOd");
            std::vector<PVOID> mine;
            for (size_t round = 0; round < ROUNDS; ++round) {
                PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8 + round % 64, tag);
                if (round % 2 == 0) {
                    mine.push_back(p);
                } else {
                    std::lock_guard<std::mutex> guard(boxes[(t + 1) % THREADS].mu);
                    boxes[(t + 1) % THREADS].blocks.push_back(p);
                }
                // Keeps at most 32 blocks of its own and frees the oldest first.
                if (mine.size() > 32) {
                    ExFreePool(mine.front());
                    mine.erase(mine.begin());
                    ++frees;
                }
                std::vector<PVOID> handed;
                {
                    std::lock_guard<std::mutex> guard(boxes[t].mu);
                    handed.swap(boxes[t].blocks);
                }
                for (PVOID q : handed) {
                    // Freed without a tag: the block came from the previous thread, whose number
                    // has the other parity, so this thread's tag would be the wrong one.
                    ExFreePool(q);
                    ++frees;
                }
            }
            for (PVOID p : mine) {
                ExFreePool(p);
                ++frees;
            }
        });
    std::vector<HANDLE> threads;
    for (auto& body : bodies)
        threads.push_back(ktest::StartSystemThread(body));
    for (HANDLE thread : threads)
        ktest::JoinSystemThread(thread);
    // What was handed over after its receiver had finished is left in the boxes.
    size_t left = 0;
    for (Mailbox& box : boxes)
        left += box.blocks.size();
    // Both tags are added up because the boxes hold blocks of either one.
    EXPECT_EQ(simk::LiveAllocations(Tag("CcEv")) + simk::LiveAllocations(Tag("CcOd")), left);
    // Each of the 6 * 3000 = 18000 blocks was either freed by a thread or is still in a box.
    EXPECT_EQ(frees + left, THREADS * ROUNDS);
    for (Mailbox& box : boxes)
        for (PVOID p : box.blocks)
            ExFreePool(p);
    EXPECT_TRUE(simk::LivePool().empty());
}

// ---------------------------------------------------------------------------
// Frees the verifier refuses.
struct BadFree {
    const char* name;
    void (*breach)();
    const char* pattern;
};

void WrongTag() {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Righ"));
    ExFreePoolWithTag(p, Tag("Wron"));
}

void DoubleFree() {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, Tag("Twic"));
    ExFreePoolWithTag(p, Tag("Twic"));
    ExFreePoolWithTag(p, Tag("Twic"));
}

// The address lies in the middle of a static array, with 32 bytes of the array on each side of it.
void ForeignPointer() {
    static char notPool[64];
    ExFreePool(notPool + 32);
}

// 16 bytes in, the pointer is still aligned like a real block, so its alignment alone cannot give
// it away.
void InteriorPointer() {
    auto* p = (char*)ExAllocatePoolWithTag(NonPagedPool, 64, Tag("Intr"));
    ExFreePool(p + 16);
}

void NullPointer() {
    ExFreePool(nullptr);
}

// Index 10 is the first byte after a 10-byte block. The write itself goes through; the change is
// found at the free.
void Overrun() {
    auto* p = (char*)ExAllocatePoolWithTag(NonPagedPool, 10, Tag("Over"));
    p[10] = 0;
    ExFreePool(p);
}

void PagedFreeAtDispatch() {
    // Allocated before the IRQL is raised, so that the free is the call that gets stopped.
    PVOID p = ExAllocatePoolWithTag(PagedPool, 10, Tag("PgFr"));
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    ExFreePool(p);
}

VOID NoOpDpc(PKDPC, PVOID, PVOID, PVOID) {}

// The timer sits behind another member, so the check has to look through the block and not just at
// its start. It is due in a second and is therefore still queued when the block is freed.
void FreeQueuedTimer() {
    struct Holder {
        int before;
        KTIMER timer;
    };
    auto* h = (Holder*)ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), Tag("Timr"));
    KeInitializeTimer(&h->timer);
    KeSetTimer(&h->timer, ktest::RelativeMs(1000), nullptr);
    ExFreePoolWithTag(h, Tag("Timr"));
}

void FreeQueuedDpc() {
    static ktest::DpcGate gate;
    // Returns only once the DPC thread is held in the gate. Without that, the DPC queued below
    // could already have run by the time its block is freed.
    gate.Close();
    auto* dpc = (PKDPC)ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), Tag("Dpc "));
    KeInitializeDpc(dpc, NoOpDpc, nullptr);
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    ExFreePoolWithTag(dpc, Tag("Dpc "));
}

// The lock lives inside the block and is held by the freeing thread. The name given with the rank
// is what the expected message quotes.
void FreeHeldSpinLock() {
    auto* lock = (PKSPIN_LOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), Tag("Lock"));
    KeInitializeSpinLock(lock);
    VfAssignLockRank(lock, VF_RANK_DISK, "disk lock");
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    ExFreePool(lock);
}

void ZeroBytes() {
    ExAllocatePoolWithTag(NonPagedPool, 0, Tag("Zero"));
}

void MustSucceed() {
    ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, Tag("Must"));
}

// The list is zeroed instead of left with stack contents, so the test meets the same state on each
// run.
void UninitialisedLookaside() {
    NPAGED_LOOKASIDE_LIST list;
    std::memset(&list, 0, sizeof list);
    ExAllocateFromNPagedLookasideList(&list);
}

// An entry back on its list is no longer live: neither its list nor the pool
// takes it a second time.
void LookasideDoubleFree() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkTw"), 0);
    PVOID p = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    ExFreeToNPagedLookasideList(&list, p);
}

// Returning the entry to its list already ended its life in the ledger, so giving it to the pool
// afterwards is reported as a double free.
void LookasideEntryFreedToThePool() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkPl"), 0);
    PVOID p = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    ExFreePool(p);
}

// The cache holds a few entries; a double free of one that went on to the
// list's chain is caught as well.
void LookasideDoubleFreeOffTheCache() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkCh"), 0);
    // All twenty are taken before any is returned, so they are distinct entries. The one freed
    // twice is the last to go back.
    PVOID entries[20];
    for (PVOID& p : entries)
        p = ExAllocateFromNPagedLookasideList(&list);
    for (PVOID p : entries)
        ExFreeToNPagedLookasideList(&list, p);
    ExFreeToNPagedLookasideList(&list, entries[19]);
}

void LookasideDoubleFreeOnAnotherThread() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkOt"), 0);
    // Static so that the lambda can use it without a capture. The first free happens on this
    // thread and the second on another, so a check limited to one thread's cache would miss it.
    static PVOID p = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    ktest::JoinSystemThread(ktest::StartSystemThread([] { ExFreeToNPagedLookasideList(&list, p); }));
}

void LookasideOverrun() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkOv"), 0);
    auto* p = (char*)ExAllocateFromNPagedLookasideList(&list);
    // Skips index 40, the first byte past the entry, and changes the next one, which the message
    // counts as byte 1 past the end.
    p[41] = 0;
    ExFreeToNPagedLookasideList(&list, p);
}

// A write past the end of an entry while it waits on its list shows when
// the list hands it out again.
void LookasideOverrunWhileFree() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkOf"), 0);
    auto* p = (char*)ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    p[40] = 0;
    ExAllocateFromNPagedLookasideList(&list);
}

// Both lists have the same tag and entry size, so only the record of which list owns the entry can
// tell them apart.
void LookasideEntryOfAnotherList() {
    static NPAGED_LOOKASIDE_LIST one, other;
    ExInitializeNPagedLookasideList(&one, nullptr, nullptr, 0, 40, Tag("LkTo"), 0);
    ExInitializeNPagedLookasideList(&other, nullptr, nullptr, 0, 40, Tag("LkTo"), 0);
    PVOID p = ExAllocateFromNPagedLookasideList(&one);
    ExFreeToNPagedLookasideList(&other, p);
}

// The block matches the list's tag and entry size but was allocated directly from the pool, which
// is enough for it to be refused.
void LookasidePoolBlock() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkPb"), 0);
    ExFreeToNPagedLookasideList(&list, ExAllocatePoolWithTag(NonPagedPool, 40, Tag("LkPb")));
}

void LookasideForeignPointer() {
    static NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, Tag("LkFp"), 0);
    // Aligned like a pool block and well inside the array, so the refusal cannot rest on
    // alignment.
    alignas(16) static char notPool[128];
    ExFreeToNPagedLookasideList(&list, notPool + 64);
}

// The patterns are regular expressions, hence the escaped parentheses and the open-ended
// addresses. An entry returned to a list is reported under ExFreePoolWithTag, not under the
// lookaside routine that the test called.
const BadFree kBadFrees[] = {
    {"WrongTag", WrongTag,
     "VERIFIER: ExFreePoolWithTag of pool block 0x[0-9a-f]+ \\(tag Righ\\) with the wrong tag Wron"},
    {"DoubleFree", DoubleFree,
     "VERIFIER: ExFreePoolWithTag: double free of pool block 0x[0-9a-f]+ \\(tag Twic\\)"},
    {"ForeignPointer", ForeignPointer,
     "VERIFIER: ExFreePool: freeing 0x[0-9a-f]+, which is not a pool block"},
    {"InteriorPointer", InteriorPointer,
     "VERIFIER: ExFreePool: freeing 0x[0-9a-f]+, which is not a pool block"},
    {"NullPointer", NullPointer, "VERIFIER: ExFreePool of a NULL pointer"},
    {"Overrun", Overrun,
     "VERIFIER: ExFreePool: pool block 0x[0-9a-f]+ \\(tag Over\\) of 10 bytes was overrun"},
    {"PagedFreeAtDispatch", PagedFreeAtDispatch, "VERIFIER: ExFreePool of PagedPool called at IRQL 2"},
    {"FreeQueuedTimer", FreeQueuedTimer,
     "VERIFIER: ExFreePoolWithTag of pool block 0x[0-9a-f]+ contains the timer"},
    {"FreeQueuedDpc", FreeQueuedDpc,
     "VERIFIER: ExFreePoolWithTag of pool block 0x[0-9a-f]+ contains the DPC at 0x[0-9a-f]+, which is still "
     "queued"},
    {"FreeHeldSpinLock", FreeHeldSpinLock,
     "VERIFIER: .*contains spin lock 'disk lock' \\(rank 20\\) which this thread holds"},
    {"ZeroBytes", ZeroBytes, "VERIFIER: ExAllocatePoolWithTag of zero bytes \\(tag Zero\\)"},
    {"MustSucceed", MustSucceed, "VERIFIER: ExAllocatePoolWithTag of NonPagedPoolMustSucceed"},
    {"LookasideDoubleFree", LookasideDoubleFree,
     "VERIFIER: ExFreePoolWithTag: double free of pool block 0x[0-9a-f]+ \\(tag LkTw\\)"},
    {"LookasideEntryFreedToThePool", LookasideEntryFreedToThePool,
     "VERIFIER: ExFreePool: double free of pool block 0x[0-9a-f]+ \\(tag LkPl\\)"},
    {"LookasideDoubleFreeOffTheCache", LookasideDoubleFreeOffTheCache,
     "VERIFIER: ExFreePoolWithTag: double free of pool block 0x[0-9a-f]+ \\(tag LkCh\\)"},
    {"LookasideDoubleFreeOnAnotherThread", LookasideDoubleFreeOnAnotherThread,
     "VERIFIER: ExFreePoolWithTag: double free of pool block 0x[0-9a-f]+ \\(tag LkOt\\)"},
    {"LookasideOverrun", LookasideOverrun,
     "VERIFIER: ExFreePoolWithTag: pool block 0x[0-9a-f]+ \\(tag LkOv\\) of 40 bytes was overrun \\(byte 1 "
     "past its end changed\\)"},
    {"LookasideOverrunWhileFree", LookasideOverrunWhileFree,
     "VERIFIER: ExAllocateFromNPagedLookasideList: pool block 0x[0-9a-f]+ \\(tag LkOf\\) of 40 bytes was "
     "overrun while it was on its list"},
    {"LookasideEntryOfAnotherList", LookasideEntryOfAnotherList,
     "VERIFIER: ExFreePoolWithTag of pool block 0x[0-9a-f]+ \\(tag LkTo\\), which is not an entry of the "
     "lookaside list at 0x[0-9a-f]+"},
    {"LookasidePoolBlock", LookasidePoolBlock,
     "VERIFIER: ExFreePoolWithTag of pool block 0x[0-9a-f]+ \\(tag LkPb\\), which is not an entry of the "
     "lookaside list"},
    {"LookasideForeignPointer", LookasideForeignPointer,
     "VERIFIER: ExFreePoolWithTag: freeing 0x[0-9a-f]+, which is not a pool block"},
    {"UninitialisedLookaside", UninitialisedLookaside,
     "VERIFIER: ExAllocateFromNPagedLookasideList on the uninitialised lookaside list"},
};

// Runs each row of kBadFrees on a freshly started machine.
class PoolDeathTest : public KernelTest, public ::testing::WithParamInterface<BadFree> {};

TEST_P(PoolDeathTest, StopsTheMachine) {
    // The breach runs in a child process, which the "threadsafe" style set by the fixture starts
    // afresh. The parent never executes it, so its own teardown finds nothing leaked.
    EXPECT_DEATH(GetParam().breach(), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(Misuse, PoolDeathTest, ::testing::ValuesIn(kBadFrees),
                         [](const ::testing::TestParamInfo<BadFree>& p) {
                             // The row's name serves as the test's suffix, so two rows must not
                             // share one.
                             return std::string(p.param.name);
                         });

} // namespace

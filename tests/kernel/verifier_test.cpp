// The verifier: IRQL, spin locks and their ranks, and the rules whose breach
// stops the machine.

#include "kernel_fixture.h"
#include "kernel_internal.h"

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using ktest::KernelTest;

// A handler that turns a failure into an exception, for tests that read the
// message of a rule whose check comes before any change of state.
struct VerifierError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Scoped to one check. The destructor clears the handler instead of restoring an earlier one, so
// two of these must not be nested.
class ThrowingHandler {
public:
    ThrowingHandler() {
        simk::SetVerifierHandler([](const std::string& message) { throw VerifierError(message); });
    }
    ~ThrowingHandler() { simk::SetVerifierHandler(nullptr); }
};

// Returns the text of the first failure `action` causes, or an empty string if it causes none, so
// comparing with an expected message also fails when the rule did not fire. Throwing leaves the
// verifier in the middle of the checked call, so the rule must be one that is tested before
// anything changes.
std::string FailureOf(const std::function<void()>& action) {
    ThrowingHandler handler;
    try {
        action();
    } catch (const VerifierError& e) {
        return e.what();
    }
    return "";
}

// A lock that is only initialised counts as rank 0, which takes no part in the ordering. The ranks
// run from 10 for the driver through disk 20, group 30, event log 40 and pool 50 to trace 60.
void RankedLock(KSPIN_LOCK* lock, ULONG rank, PCSTR name) {
    KeInitializeSpinLock(lock);
    VfAssignLockRank(lock, rank, name);
}

// ---------------------------------------------------------------------------
// IRQL
class IrqlTest : public KernelTest {};

TEST_F(IrqlTest, ThreadsStartAtPassiveLevel) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // 0xFF is no IRQL used here, so the check fails if the thread never stores a value.
    KIRQL seen = 0xFF;
    std::thread other([&] { seen = KeGetCurrentIrql(); });
    other.join();
    EXPECT_EQ(seen, PASSIVE_LEVEL);
}

TEST_F(IrqlTest, RaiseAndLowerReturnThroughEveryLevel) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KIRQL older;
    KeRaiseIrql(DISPATCH_LEVEL, &older);
    EXPECT_EQ(older, APC_LEVEL);
    // This overwrites `old`, which held PASSIVE_LEVEL; that is why the last lowering below names
    // its level outright.
    KeRaiseIrql(DISPATCH_LEVEL, &old); // raising to the same level is allowed
    EXPECT_EQ(old, DISPATCH_LEVEL);
    // One call goes from the second raise to DISPATCH_LEVEL straight back to APC_LEVEL: raises to
    // the same level need no matching number of lowers.
    KeLowerIrql(older);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, RaiseToDpcLevelReturnsTheOldLevel) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

// The raise on this thread must not show in the other one, which still starts at passive level
// while this one is at DISPATCH_LEVEL.
TEST_F(IrqlTest, IrqlIsPerThread) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KIRQL seen = 0xFF;
    std::thread other([&] { seen = KeGetCurrentIrql(); });
    other.join();
    EXPECT_EQ(seen, PASSIVE_LEVEL);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, MessagesNameTheLevels) {
    EXPECT_EQ(FailureOf([] { KeLowerIrql(DISPATCH_LEVEL); }), "KeLowerIrql to IRQL 2 from the lower IRQL 0");
    // The refused call left the level alone, because the check comes before the change. The same
    // holds for the refused raise below.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(FailureOf([] {
                  KIRQL ignored;
                  KeRaiseIrql(APC_LEVEL, &ignored);
              }),
              "KeRaiseIrql to IRQL 1 from the higher IRQL 2");
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

// ---------------------------------------------------------------------------
// Spin locks
class SpinLockTest : public KernelTest {};

TEST_F(SpinLockTest, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Owner is 0 while the lock is free and non-zero while a thread holds it; the tests below use
    // it to prove that a refused acquire took nothing.
    EXPECT_NE(lock.Owner, 0);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock.Owner, 0);
}

TEST_F(SpinLockTest, AcquireFromApcLevelReturnsApcLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL apc;
    KeRaiseIrql(APC_LEVEL, &apc);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The level handed back is the one before the acquire, not simply PASSIVE_LEVEL, so nested
    // users get their own level back.
    EXPECT_EQ(old, APC_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(apc);
}

TEST_F(SpinLockTest, AtDpcLevelKeepsTheIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    // This pair leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL and lower
    // it afterwards.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST_F(SpinLockTest, RanksInOrderMayNestAndBeReleasedInAnyOrder) {
    struct {
        ULONG rank;
        PCSTR name;
    } const order[] = {{VF_RANK_DRIVER, "driver"},     {VF_RANK_DISK, "disk"}, {VF_RANK_GROUP, "group"},
                       {VF_RANK_EVENTLOG, "eventlog"}, {VF_RANK_POOL, "pool"}, {VF_RANK_TRACE, "trace"}};
    KSPIN_LOCK locks[6];
    KIRQL old;
    for (size_t i = 0; i < 6; ++i)
        RankedLock(&locks[i], order[i].rank, order[i].name);
    // The first lock raises the IRQL and the others are taken at that level. It is also released
    // last, because its release lowers the IRQL, which is refused while another spin lock is held.
    KeAcquireSpinLock(&locks[0], &old);
    for (size_t i = 1; i < 6; ++i)
        KeAcquireSpinLockAtDpcLevel(&locks[i]);
    // Releasing an outer lock first is legal; the inner ones stay held.
    KeReleaseSpinLockFromDpcLevel(&locks[2]);
    KeReleaseSpinLockFromDpcLevel(&locks[5]);
    KeReleaseSpinLockFromDpcLevel(&locks[1]);
    KeReleaseSpinLockFromDpcLevel(&locks[4]);
    KeReleaseSpinLockFromDpcLevel(&locks[3]);
    KeReleaseSpinLock(&locks[0], old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Ranks 10 and 60: a later lock needs a higher rank, not the next one.
TEST_F(SpinLockTest, SkippingRanksIsAllowed) {
    KSPIN_LOCK driver, trace;
    RankedLock(&driver, VF_RANK_DRIVER, "driver");
    RankedLock(&trace, VF_RANK_TRACE, "trace");
    KIRQL old;
    KeAcquireSpinLock(&driver, &old);
    KeAcquireSpinLockAtDpcLevel(&trace);
    KeReleaseSpinLockFromDpcLevel(&trace);
    KeReleaseSpinLock(&driver, old);
}

TEST_F(SpinLockTest, UnrankedLocksNestWithAnything) {
    KSPIN_LOCK plain, trace, driver;
    KeInitializeSpinLock(&plain);
    RankedLock(&trace, VF_RANK_TRACE, "trace");
    RankedLock(&driver, VF_RANK_DRIVER, "driver");
    KIRQL old;
    KeAcquireSpinLock(&trace, &old);
    KeAcquireSpinLockAtDpcLevel(&plain);
    // Released without lowering the IRQL, although it was acquired with the raising call, because
    // `plain` is still held and needs DISPATCH_LEVEL.
    KeReleaseSpinLockFromDpcLevel(&trace);
    // The driver lock comes after the unranked one only: no rank is broken.
    KeAcquireSpinLockAtDpcLevel(&driver);
    KeReleaseSpinLockFromDpcLevel(&driver);
    // The last release restores the level that was saved when `trace` was acquired.
    KeReleaseSpinLock(&plain, old);
}

// Taking rank 20 after rank 30 is fine once the first is released: the order applies to locks held
// at the same time, not to the history of the thread.
TEST_F(SpinLockTest, ReacquiringAfterReleaseIsFine) {
    KSPIN_LOCK disk, group;
    RankedLock(&disk, VF_RANK_DISK, "disk");
    RankedLock(&group, VF_RANK_GROUP, "group");
    KIRQL old;
    KeAcquireSpinLock(&group, &old);
    KeReleaseSpinLock(&group, old);
    KeAcquireSpinLock(&disk, &old);
    KeReleaseSpinLock(&disk, old);
}

TEST_F(SpinLockTest, GivesMutualExclusionAcrossThreads) {
    KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DISK, "counter");
    long counter = 0; // deliberately not atomic: the lock guards it
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                // Read and write are separate steps, so two threads inside the lock at once would
                // lose increments and the total would fall short of 4 * 20000 = 80000.
                long seen = counter;
                counter = seen + 1;
                KeReleaseSpinLock(&lock, old);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, (long)kThreads * kRounds);
    EXPECT_EQ(lock.Owner, 0);
}

TEST_F(SpinLockTest, MessagesNameTheLock) {
    KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DRIVER, "driver lock");
    // The lock is never acquired in this test, so both calls must fail before they touch the owner
    // or the IRQL.
    EXPECT_EQ(FailureOf([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }),
              "KeReleaseSpinLock: releasing 'driver lock' (rank 10) which this thread does not hold");
    EXPECT_EQ(FailureOf([&] { KeAcquireSpinLockAtDpcLevel(&lock); }),
              "KeAcquireSpinLockAtDpcLevel of 'driver lock' (rank 10) at IRQL 0; it requires DISPATCH_LEVEL");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock.Owner, 0);
}

TEST_F(SpinLockTest, RankFailureLeavesTheThreadAsItWas) {
    KSPIN_LOCK group, disk;
    RankedLock(&group, VF_RANK_GROUP, "group lock");
    RankedLock(&disk, VF_RANK_DISK, "disk lock");
    KIRQL old;
    KeAcquireSpinLock(&group, &old);
    EXPECT_EQ(FailureOf([&] {
                  KIRQL ignored;
                  KeAcquireSpinLock(&disk, &ignored);
              }),
              "lock order violation: acquiring 'disk lock' (rank 20) while holding 'group lock' (rank 30)");
    // The order is checked before the lock is taken, so the refused lock stays free and the group
    // lock can still be released normally.
    EXPECT_EQ(disk.Owner, 0);
    KeReleaseSpinLock(&group, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Held are ranks 20, 30 and 50 when rank 40 is asked for. The first two are lower and in order, so
// the message must name the pool lock, the one whose rank stands in the way.
TEST_F(SpinLockTest, TheWorstHeldLockIsNamed) {
    KSPIN_LOCK disk, group, pool, eventlog;
    RankedLock(&disk, VF_RANK_DISK, "disk");
    RankedLock(&group, VF_RANK_GROUP, "group");
    RankedLock(&eventlog, VF_RANK_EVENTLOG, "eventlog");
    RankedLock(&pool, VF_RANK_POOL, "pool");
    KIRQL old;
    KeAcquireSpinLock(&disk, &old);
    KeAcquireSpinLockAtDpcLevel(&group);
    KeAcquireSpinLockAtDpcLevel(&pool);
    EXPECT_EQ(FailureOf([&] { KeAcquireSpinLockAtDpcLevel(&eventlog); }),
              "lock order violation: acquiring 'eventlog' (rank 40) while holding 'pool' (rank 50)");
    KeReleaseSpinLockFromDpcLevel(&pool);
    KeReleaseSpinLockFromDpcLevel(&group);
    KeReleaseSpinLock(&disk, old);
}

// A wait with a zero timeout polls and returns at once, so the rule against blocking at
// DISPATCH_LEVEL does not apply.
TEST_F(SpinLockTest, ZeroTimeoutWaitIsAllowedUnderALock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero = ktest::Zero();
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&event, 0, FALSE);
    // A notification event stays set after a wait, and this wait also succeeds without blocking.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    KeReleaseSpinLock(&lock, old);
}

// ---------------------------------------------------------------------------
// Rules that stop the machine.
struct Rule {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    void (*breach)();
    // A regular expression matched against what the dying process prints, so literal parentheses
    // need escaping.
    const char* pattern;
};

void WaitAtDispatch() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    // A null timeout means waiting without limit, and nobody sets the event, so the call could not
    // return at once.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

void TimedWaitAtDispatch() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    LARGE_INTEGER timeout = ktest::RelativeMs(10);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

void WaitUnderSpinLock() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DISK, "disk lock");
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    LARGE_INTEGER timeout = ktest::RelativeMs(10);
    // The acquire has raised the IRQL, so this breaks the same rule as a wait at DISPATCH_LEVEL;
    // the expected message must also name the lock that is held.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

void WaitMultipleAtDispatch() {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    PVOID objects[] = {&a, &b};
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void DelayAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    // A zero interval is refused too. Unlike a wait with a zero timeout, a delay has no form that
    // is allowed at DISPATCH_LEVEL.
    LARGE_INTEGER interval = ktest::Zero();
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void PagedAllocationAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    // Paged memory may cause a page fault, which cannot be served at DISPATCH_LEVEL, so the pool
    // type alone makes the call illegal there.
    ExAllocatePoolWithTag(PagedPool, 16, ktest::Tag("Page"));
}

void PagedAllocationUnderSpinLock() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DRIVER, "driver lock");
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    ExAllocatePoolWithTag(PagedPool, 16, ktest::Tag("Page"));
}

void ThreadCreationAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    HANDLE handle;
    PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
}

void RegistryCallAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    // Calls the passive-level check directly with the routine's name, so the test needs no
    // registry and covers just the check and its message.
    simk::detail::VerifyPassive("RtlQueryRegistryValues");
}

// The lock is taken at passive level and raises the IRQL to 2, and that is the level the expected
// message reports.
void RegistryCallUnderApcLevelSpinLock() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_TRACE, "trace lock");
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    simk::detail::VerifyPassive("ZwSetValueKey");
}

void RankInversion() {
    static KSPIN_LOCK adapter, disk;
    RankedLock(&adapter, VF_RANK_GROUP, "adapter lock");
    RankedLock(&disk, VF_RANK_DISK, "disk lock");
    KIRQL old;
    KeAcquireSpinLock(&adapter, &old);
    KeAcquireSpinLockAtDpcLevel(&disk);
}

// Two locks of equal rank may not nest in either order: a new lock's rank must be strictly higher
// than those already held.
void EqualRanks() {
    static KSPIN_LOCK first, second;
    RankedLock(&first, VF_RANK_DISK, "disk 1");
    RankedLock(&second, VF_RANK_DISK, "disk 2");
    KIRQL old;
    KeAcquireSpinLock(&first, &old);
    KeAcquireSpinLockAtDpcLevel(&second);
}

void UnnamedInversion() {
    static KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    // Without a name the message identifies the lock by its address, which the pattern matches as
    // any hexadecimal number.
    VfAssignLockRank(&outer, VF_RANK_TRACE, nullptr);
    VfAssignLockRank(&inner, VF_RANK_DRIVER, nullptr);
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    KeAcquireSpinLockAtDpcLevel(&inner);
}

void Reacquisition() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_POOL, "pool lock");
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Equal rank would also break the order, but the expected message is the one about a lock
    // already held, so that check has to come first.
    KeAcquireSpinLockAtDpcLevel(&lock);
}

// Shows that taking a lock twice is caught for rank 0 as well, where the ordering rule does not
// help.
void UnrankedReacquisition() {
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeAcquireSpinLock(&lock, &old);
}

void ReleaseNotHeld() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_EVENTLOG, "event log lock");
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    KeReleaseSpinLockFromDpcLevel(&lock);
}

void ReleaseAnotherThreadsLock() {
    // Static, so that the thread's lambda can use it without a capture.
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DISK, "shared lock");
    std::thread holder([] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // Left held on purpose; the process dies below.
    });
    holder.join();
    // The lock is held, but by the finished thread. The release has to compare the owner with the
    // calling thread, not merely ask whether there is one.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

void AcquireAtDpcLevelFromPassive() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DISK, "disk lock");
    KeAcquireSpinLockAtDpcLevel(&lock);
}

void LowerWhileHoldingLock() {
    static KSPIN_LOCK lock;
    RankedLock(&lock, VF_RANK_DISK, "disk lock");
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Lowering would leave the lock held below DISPATCH_LEVEL, where its holder could be
    // preempted.
    KeLowerIrql(PASSIVE_LEVEL);
}

void RaiseToLower() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeRaiseIrql(PASSIVE_LEVEL, &old);
}

void LowerToHigher() {
    KeLowerIrql(APC_LEVEL);
}

void UninitialisedLock() {
    static KSPIN_LOCK lock;
    // Static storage starts as zeros, and an owner of 0 looks like a free lock. The fill gives the
    // lock an owner that no thread set, as uninitialised memory might.
    std::memset(&lock, 0xCD, sizeof lock);
    // Name and rank are made valid again because the failure message prints them; the filled
    // pattern is no usable string pointer.
    lock.Name = "garbage lock";
    lock.Rank = 0;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
}

void BugCheck() {
    KeBugCheckEx(0xC4, 1, 2, 3, 4);
}

void FailedAssertion() {
    int paths = 0;
    // The kernel's ASSERT, not one of the test framework's macros. It reports the text of the
    // expression and the source file, and the pattern checks both.
    ASSERT(paths == 1);
}

void ListCorruption() {
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    // Removing b checks that its neighbours point back at it. b.Blink is a, but a.Flink is now the
    // head, so the check fails before any link is rewritten.
    a.Flink = &head; // b is now unreachable forward, but still points back to a
    RemoveEntryList(&b);
}

void ListCorruptionOnInsert() {
    LIST_ENTRY head, a, stray;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    head.Blink = &stray; // the tail no longer points at the head
    // Inserting at the tail checks that the old tail's Flink is the head. Null gives the check a
    // definite wrong value to read.
    stray.Flink = nullptr;
    InsertTailList(&head, &a);
}

void HandlerThatReturns() {
    // A handler that returns must not let a broken rule pass: the failure still stops the process
    // with its message.
    simk::SetVerifierHandler([](const std::string&) {});
    simk::VerifierFailure("a rule was broken");
}

// To add a rule, write a function that breaks it and give it a row here; the suite below makes a
// test of each row.
const Rule kRules[] = {
    {"WaitAtDispatch", WaitAtDispatch, "VERIFIER: KeWaitForSingleObject would block at IRQL 2"},
    {"TimedWaitAtDispatch", TimedWaitAtDispatch, "VERIFIER: KeWaitForSingleObject would block at IRQL 2"},
    {"WaitUnderSpinLock", WaitUnderSpinLock,
     "VERIFIER: .*would block.*holding spin lock 'disk lock' \\(rank 20\\)"},
    {"WaitMultipleAtDispatch", WaitMultipleAtDispatch,
     "VERIFIER: KeWaitForMultipleObjects would block at IRQL 2"},
    {"DelayAtDispatch", DelayAtDispatch, "VERIFIER: KeDelayExecutionThread called at IRQL 2"},
    {"PagedAllocationAtDispatch", PagedAllocationAtDispatch,
     "VERIFIER: ExAllocatePoolWithTag of PagedPool called at IRQL 2"},
    {"PagedAllocationUnderSpinLock", PagedAllocationUnderSpinLock,
     "VERIFIER: ExAllocatePoolWithTag of PagedPool called at IRQL 2"},
    {"ThreadCreationAtDispatch", ThreadCreationAtDispatch, "VERIFIER: PsCreateSystemThread called at IRQL 2"},
    {"RegistryCallAtDispatch", RegistryCallAtDispatch, "VERIFIER: RtlQueryRegistryValues called at IRQL 2"},
    {"RegistryCallUnderSpinLock", RegistryCallUnderApcLevelSpinLock,
     "VERIFIER: ZwSetValueKey called at IRQL 2"},
    {"RankInversion", RankInversion,
     "VERIFIER: lock order violation: acquiring 'disk lock' \\(rank 20\\) while holding 'adapter lock' "
     "\\(rank "
     "30\\)"},
    {"EqualRanks", EqualRanks,
     "VERIFIER: lock order violation: acquiring 'disk 2' \\(rank 20\\) while holding 'disk 1' \\(rank 20\\)"},
    {"UnnamedInversion", UnnamedInversion,
     "VERIFIER: lock order violation: acquiring unnamed lock at 0x[0-9a-f]+ \\(rank 10\\) while holding "
     "unnamed "
     "lock at 0x[0-9a-f]+ \\(rank 60\\)"},
    {"Reacquisition", Reacquisition,
     "VERIFIER: .*acquiring 'pool lock' \\(rank 50\\) which this thread already holds"},
    {"UnrankedReacquisition", UnrankedReacquisition,
     "VERIFIER: KeAcquireSpinLock: acquiring unnamed lock at 0x[0-9a-f]+ \\(rank 0\\) which this thread "
     "already "
     "holds"},
    {"ReleaseNotHeld", ReleaseNotHeld,
     "VERIFIER: .*releasing 'event log lock' \\(rank 40\\) which this thread does not hold"},
    {"ReleaseAnotherThreadsLock", ReleaseAnotherThreadsLock,
     "VERIFIER: KeReleaseSpinLock: releasing 'shared lock' \\(rank 20\\) which this thread does not hold"},
    {"AcquireAtDpcLevelFromPassive", AcquireAtDpcLevelFromPassive,
     "VERIFIER: KeAcquireSpinLockAtDpcLevel of 'disk lock' \\(rank 20\\) at IRQL 0"},
    {"LowerWhileHoldingLock", LowerWhileHoldingLock,
     "VERIFIER: KeLowerIrql to IRQL 0 while holding spin lock 'disk lock'"},
    {"RaiseToLower", RaiseToLower, "VERIFIER: KeRaiseIrql to IRQL 0 from the higher IRQL 2"},
    {"LowerToHigher", LowerToHigher, "VERIFIER: KeLowerIrql to IRQL 1 from the lower IRQL 0"},
    {"UninitialisedLock", UninitialisedLock,
     "VERIFIER: KeAcquireSpinLock: 'garbage lock' \\(rank 0\\) has owner"},
    {"BugCheck", BugCheck, "VERIFIER: bug check 0x000000C4 \\(0x1, 0x2, 0x3, 0x4\\)"},
    {"FailedAssertion", FailedAssertion, "VERIFIER: assertion failed: paths == 1 at .*verifier_test.cpp"},
    {"ListCorruption", ListCorruption, "VERIFIER: list corruption at list entry 0x"},
    {"ListCorruptionOnInsert", ListCorruptionOnInsert, "VERIFIER: list corruption"},
    {"HandlerThatReturns", HandlerThatReturns, "VERIFIER: a rule was broken"},
};

class VerifierDeathTest : public KernelTest, public ::testing::WithParamInterface<Rule> {};

TEST_P(VerifierDeathTest, StopsTheMachine) {
    // The breach runs inside the death check's child process, so the held locks, raised IRQL and
    // replaced handler it leaves behind do not reach the next test.
    EXPECT_DEATH(GetParam().breach(), GetParam().pattern);
}

// The generator turns the row's name into the test's suffix, so a failing rule shows by name
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Rules, VerifierDeathTest, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& p) { return std::string(p.param.name); });

} // namespace

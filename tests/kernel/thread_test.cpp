// System threads and the object manager: creation, waiting on a thread,
// termination, priorities, handles and references.

#include "kernel_fixture.h"
#include "kernel_internal.h"

#include <set>
#include <vector>

namespace {

using ktest::JoinSystemThread;
using ktest::KernelTest;
using ktest::StartSystemThread;

// ---------------------------------------------------------------------------
// System threads
class SystemThreadTest : public KernelTest {};

TEST_F(SystemThreadTest, RunsItsRoutineAtPassiveLevelAndIsSignalledWhenItEnds) {
    std::atomic<KIRQL> irql{0xFF};
    std::atomic<PVOID> seenContext{nullptr};
    // Static, so the lambda can name it without a capture; a lambda with captures would not
    // convert to the plain function pointer that PsCreateSystemThread takes.
    static int context;
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID c) {
                      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
                      EXPECT_EQ(c, &context);
                  },
                  &context),
              STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    PVOID thread = nullptr;
    // Waiting needs the object, not the handle. This adds a reference of its own, so both the
    // dereference and ZwClose are needed at the end.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // A zero timeout polls without blocking. The first wait did not use up the signal, so a second
    // one succeeds at once.
    LARGE_INTEGER zero = ktest::Zero();
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0)
        << "an ended thread stays signalled";
    EXPECT_EQ(simk::LiveSystemThreads(), 0u);
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    (void)irql;
    (void)seenContext;
}

TEST_F(SystemThreadTest, TheObjectFromTheHandleIsTheThreadItself) {
    // Written by the new thread and read by the test while that thread is still alive, hence
    // atomic.
    std::atomic<PKTHREAD> inside{nullptr};
    std::atomic<HANDLE> insideId{nullptr};
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    CLIENT_ID client{};
    HANDLE handle = StartSystemThread(
        [&] {
            inside = KeGetCurrentThread();
            EXPECT_EQ(PsGetCurrentThread(), inside.load());
            insideId = PsGetCurrentThreadId();
            // Keeps the thread alive while the test compares its identity with the object behind
            // the handle.
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        },
        &client);
    // The checks below read what the thread stores before it blocks, so they depend on the thread
    // having got that far.
    simk::Settle();
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(thread, inside.load());
    EXPECT_EQ(client.UniqueThread, insideId.load());
    EXPECT_NE(client.UniqueProcess, nullptr);
    // The test's own thread must have an object different from the new one's.
    EXPECT_NE(KeGetCurrentThread(), inside.load());
    EXPECT_EQ(simk::detail::ObTypeOf(thread), *PsThreadType);
    // Has to come before the join, which would otherwise wait for a thread that is itself waiting.
    // The join in turn keeps the captured locals alive until the thread is done.
    KeSetEvent(&go, 0, FALSE);
    ObDereferenceObject(thread);
    JoinSystemThread(handle);
}

// The flag set before the call proves that the routine ran; the one after it would become true
// only if PsTerminateSystemThread returned.
TEST_F(SystemThreadTest, TerminateEndsTheThreadAtOnce) {
    std::atomic<bool> after{false};
    std::atomic<bool> before{false};
    HANDLE handle = StartSystemThread([&] {
        before = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
        after = true;
    });
    JoinSystemThread(handle);
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    EXPECT_EQ(simk::LiveSystemThreads(), 0u);
}

TEST_F(SystemThreadTest, TerminateFromDeepInsideTheRoutine) {
    std::atomic<int> depth{0};
    // The function captures itself by reference in order to recurse, so it must outlive the
    // thread; the join sees to that. Nothing but the termination at n == 10 ends the recursion, so
    // a call that returned would go on to depth 11 and beyond.
    std::function<void(int)> recurse = [&](int n) {
        depth = n;
        if (n == 10)
            PsTerminateSystemThread(STATUS_UNSUCCESSFUL);
        recurse(n + 1);
    };
    HANDLE handle = StartSystemThread([&] { recurse(0); });
    JoinSystemThread(handle);
    EXPECT_EQ(depth, 10);
}

TEST_F(SystemThreadTest, PriorityStartsAtEightAndIsRecorded) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::atomic<KPRIORITY> seenInside{-1};
    HANDLE handle = StartSystemThread([&] {
        // Holds the thread until the test has changed its priority, so that the query after it
        // reads the final value and not the initial 8.
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        seenInside = KeQueryPriorityThread(KeGetCurrentThread());
    });
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    auto thread = (PKTHREAD)object;
    EXPECT_EQ(KeQueryPriorityThread(thread), 8);
    // The return value is the priority before the change, so each call confirms what the previous
    // one stored: 8, then LOW_REALTIME_PRIORITY, with 12 left at the end.
    EXPECT_EQ(KeSetPriorityThread(thread, LOW_REALTIME_PRIORITY), 8);
    EXPECT_EQ(KeSetPriorityThread(thread, 12), LOW_REALTIME_PRIORITY);
    EXPECT_EQ(simk::ThreadPriority(thread), 12);
    KeSetEvent(&go, 0, FALSE);
    ObDereferenceObject(object);
    JoinSystemThread(handle);
    EXPECT_EQ(seenInside, 12);
}

TEST_F(SystemThreadTest, LiveThreadsAreCounted) {
    KEVENT go;
    // A notification event stays set, so one KeSetEvent releases all five waiters. A
    // synchronization event would release just one, and the joins would hang.
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 5; ++i)
        threads.push_back(
            StartSystemThread([&] { KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr); }));
    // Read without waiting for the threads to run, so a thread has to count as live by the time
    // its creation returns.
    EXPECT_EQ(simk::LiveSystemThreads(), 5u);
    KeSetEvent(&go, 0, FALSE);
    for (HANDLE h : threads)
        JoinSystemThread(h);
    EXPECT_EQ(simk::LiveSystemThreads(), 0u);
}

// Each round joins its 16 threads before the next begins, giving 4 * 16 = 64 runs, with thread
// objects and handles being created and released over and over.
TEST_F(SystemThreadTest, ManyThreadsComeAndGo) {
    std::atomic<int> ran{0};
    for (int round = 0; round < 4; ++round) {
        std::vector<HANDLE> threads;
        for (int i = 0; i < 16; ++i)
            threads.push_back(StartSystemThread([&] { ++ran; }));
        for (HANDLE h : threads)
            JoinSystemThread(h);
    }
    EXPECT_EQ(ran, 64);
}

TEST_F(SystemThreadTest, TheObjectOutlivesTheThreadWhileReferenced) {
    HANDLE handle = StartSystemThread([] {});
    PVOID thread = nullptr;
    // Taken before the handle is closed; from then on this reference is what keeps the object
    // valid.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The handle is gone, so the wait goes through the pointer.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeQueryPriorityThread((PKTHREAD)thread), 8) << "still a valid object";
    ObDereferenceObject(thread);
}

// Closing the handle neither stops the thread nor waits for it. The event shows that the routine
// still ran to its last statement.
TEST_F(SystemThreadTest, TheHandleMayBeClosedAtOnce) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    HANDLE handle = StartSystemThread([&] { KeSetEvent(&done, 0, FALSE); });
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The event is set from inside the routine, so the thread may still be on its way out when the
    // wait returns. The live count is read after it has had time to finish.
    simk::Settle();
    EXPECT_EQ(simk::LiveSystemThreads(), 0u);
}

TEST_F(SystemThreadTest, RequestsOutsideTheModelAreRefused) {
    auto noop = [](PVOID) {};
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(nullptr, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, noop, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // A process handle may be passed, but an arbitrary value is refused instead of being ignored.
    EXPECT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, (HANDLE)0x1234, nullptr, noop, nullptr),
        STATUS_INVALID_HANDLE)
        << "only the system process exists";
    // Attributes as such are fine; it is the object name that is not supported. The test after
    // this one passes the same flags without a name and succeeds.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Worker");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, noop, nullptr),
              STATUS_NOT_SUPPORTED);
    // None of the refused calls may leave a thread behind.
    EXPECT_EQ(simk::LiveSystemThreads(), 0u);
}

// The value -1 is the pseudo handle for the current process. It is widened through intptr_t so
// that all bits of the pointer-sized handle are set.
TEST_F(SystemThreadTest, TheCurrentProcessHandleAndKernelHandleAttributesAreAccepted) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle;
    ASSERT_EQ(
        PsCreateSystemThread(
            &handle, THREAD_ALL_ACCESS, &attributes, (HANDLE)(intptr_t)-1, nullptr, [](PVOID) {}, nullptr),
        STATUS_SUCCESS);
    JoinSystemThread(handle);
}

// ---------------------------------------------------------------------------
// Threads the stand-in did not create
class ForeignThreadTest : public KernelTest {};

// A thread not made by PsCreateSystemThread still gets a thread object when it asks for one, with
// the default priority 8. Repeated calls on the same thread must return the same object.
TEST_F(ForeignThreadTest, TheTestThreadHasAThreadObjectToo) {
    PKTHREAD self = KeGetCurrentThread();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(KeGetCurrentThread(), self);
    EXPECT_EQ(PsGetCurrentThread(), self);
    EXPECT_NE(PsGetCurrentThreadId(), nullptr);
    EXPECT_EQ(KeQueryPriorityThread(self), 8);
    PKTHREAD other = nullptr;
    HANDLE otherId = nullptr;
    // Plain variables suffice here, because the join orders the thread's writes before the reads
    // below.
    std::thread t([&] {
        other = KeGetCurrentThread();
        otherId = PsGetCurrentThreadId();
    });
    t.join();
    // Compares the pointer values alone; the other thread has ended, so its object is not touched.
    EXPECT_NE(other, self);
    EXPECT_NE(otherId, PsGetCurrentThreadId());
}

// ---------------------------------------------------------------------------
// Object manager
class ObjectTest : public KernelTest {};

// Shared by the tests of this group, so a test that checks it sets it to 0 first. Atomic because
// the last reference may be dropped on any thread.
std::atomic<int> deletions{0};
// Runs when a widget's last reference goes, which makes the moment and the number of deletions
// visible to the tests.
void CountDeletion(PVOID) {
    ++deletions;
}
// A type of the tests' own, so that object lifetime can be checked apart from threads and events.
_OBJECT_TYPE WidgetType = {"Widget", CountDeletion};

TEST_F(ObjectTest, HandlesAreSmallNonNullMultiplesOfFour) {
    deletions = 0;
    std::set<HANDLE> seen;
    std::vector<PVOID> bodies;
    for (int i = 0; i < 10; ++i) {
        PVOID body = simk::detail::ObCreateObject(&WidgetType, 16);
        HANDLE h = simk::detail::ObCreateHandle(body);
        // Drops the creator's reference, leaving the handle as sole owner. Closing the handles
        // below therefore deletes all ten objects.
        ObDereferenceObject(body);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ((uintptr_t)h % 4, 0u);
        EXPECT_LT((uintptr_t)h, 0x10000u);
        // The insertion fails on a duplicate, and all ten handles are open at the same time, so
        // each must have its own value.
        EXPECT_TRUE(seen.insert(h).second);
    }
    for (HANDLE h : seen)
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(deletions, 10);
}

TEST_F(ObjectTest, BodiesStartZeroed) {
    auto* body = (UCHAR*)simk::detail::ObCreateObject(&WidgetType, 64);
    // Checks all 64 bytes asked for, since code that creates objects may rely on a cleared body.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(body[i], 0);
    EXPECT_EQ(simk::detail::ObTypeOf(body), &WidgetType);
    ObDereferenceObject(body);
}

// Counting along: creation 1, reference 2, handle 3, and two dereferences leave 1. The lookup by
// handle makes it 2, closing the handle 1, and the final dereference 0, which is when the deletion
// runs.
TEST_F(ObjectTest, TheLastReferenceDeletesTheObject) {
    deletions = 0;
    PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
    ObReferenceObject(body);
    HANDLE h = simk::detail::ObCreateHandle(body);
    ObDereferenceObject(body);
    ObDereferenceObject(body);
    EXPECT_EQ(deletions, 0) << "the handle still holds a reference";
    PVOID again = nullptr;
    ASSERT_EQ(simk::detail::ObReferenceByHandle(h, &WidgetType, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, body);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(deletions, 0);
    ObDereferenceObject(again);
    EXPECT_EQ(deletions, 1);
}

TEST_F(ObjectTest, BadHandlesAndWrongTypesAreRefused) {
    PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
    HANDLE h = simk::detail::ObCreateHandle(body);
    ObDereferenceObject(body);
    // A marker that is no real pointer, used to show that failed lookups leave the output alone.
    PVOID out = (PVOID)0x1;
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &out, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *ExEventObjectType, KernelMode, &out, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(out, (PVOID)0x1) << "nothing returned on failure";
    EXPECT_EQ(ObReferenceObjectByHandle(nullptr, 0, nullptr, KernelMode, &out, nullptr),
              STATUS_INVALID_HANDLE);
    // Well formed, being a small multiple of four, but not a handle that was handed out here.
    EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)0x7FFC, 0, nullptr, KernelMode, &out, nullptr),
              STATUS_INVALID_HANDLE);
    // The low two bits are not ignored: a value one above a valid handle is refused, not rounded
    // down to it.
    EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)((uintptr_t)h + 1), 0, nullptr, KernelMode, &out, nullptr),
              STATUS_INVALID_HANDLE);
    OBJECT_HANDLE_INFORMATION info{};
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, nullptr, KernelMode, &out, &info), STATUS_SUCCESS)
        << "no type asked: any object";
    EXPECT_NE(info.GrantedAccess & SYNCHRONIZE, 0u);
    // The successful lookup added a reference, which has to be dropped separately from closing the
    // handle.
    ObDereferenceObject(out);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE) << "closed twice";
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &out, nullptr), STATUS_INVALID_HANDLE);
}

// The object stays alive throughout through the creator's reference, so a refusal of the first
// handle is due to the handle and not to a deleted object. Handing out a different value next
// means that code still using a closed handle gets an error and not somebody else's object.
TEST_F(ObjectTest, AClosedHandleIsNotAtOnceValidAgain) {
    PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
    HANDLE first = simk::detail::ObCreateHandle(body);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    HANDLE second = simk::detail::ObCreateHandle(body);
    EXPECT_NE(second, first);
    PVOID out;
    EXPECT_EQ(ObReferenceObjectByHandle(first, 0, nullptr, KernelMode, &out, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    ObDereferenceObject(body);
}

TEST_F(ObjectTest, StopClosesEveryHandle) {
    deletions = 0;
    for (int i = 0; i < 3; ++i) {
        PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
        // The handle value is dropped on purpose, so simk::Stop is the one thing left that can
        // close it.
        simk::detail::ObCreateHandle(body);
        ObDereferenceObject(body);
    }
    EXPECT_EQ(deletions, 0);
    simk::Stop();
    EXPECT_EQ(deletions, 3);
    // The kernel was running when the test body began, so the test puts that state back.
    simk::Start();
}

// Threads take and drop references of the same objects at once while each
// object's first holder lets go: every object is deleted exactly once, by
// whichever drop was last, and no reference is lost or counted twice.
TEST_F(ObjectTest, ConcurrentReferencesAndDereferencesDeleteEachObjectOnce) {
    deletions = 0;
    constexpr int THREADS = 6;
    constexpr int OBJECTS = 50;
    constexpr int ROUNDS = 200;
    std::vector<PVOID> bodies;
    for (int i = 0; i < OBJECTS; ++i) {
        // Starts with the creator's reference; the loop below adds six, so each object enters the
        // race with seven.
        PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
        // A reference for each thread, dropped by the thread at its end.
        for (int t = 0; t < THREADS; ++t)
            ObReferenceObject(body);
        bodies.push_back(body);
    }
    std::vector<HANDLE> threads;
    // The index is captured by value because the loop changes it. Each thread begins dropping its
    // references 7 objects further on, at 0, 7, 14 and so on up to 35, so the final drops meet in
    // varying order.
    for (int t = 0; t < THREADS; ++t)
        threads.push_back(StartSystemThread([&bodies, t] {
            for (int round = 0; round < ROUNDS; ++round)
                for (PVOID body : bodies) {
                    // Valid at any moment, because the thread still holds the reference taken for
                    // it before it started.
                    ObReferenceObject(body);
                    ObDereferenceObject(body);
                }
            // The last threads to get here delete the objects.
            for (size_t i = 0; i < bodies.size(); ++i)
                ObDereferenceObject(bodies[(i + (size_t)t * 7) % bodies.size()]);
        }));
    // Done while the threads may still be running, so the creator too can turn out to be the one
    // that drops the last reference.
    for (PVOID body : bodies)
        ObDereferenceObject(body); // the creator's
    // The threads use the vector by reference, so they must end before it goes out of scope and
    // before the total is read.
    for (HANDLE thread : threads)
        JoinSystemThread(thread);
    // A lost drop would leave the total below 50, and a double deletion would push it above.
    EXPECT_EQ(deletions, OBJECTS);
}

// ---------------------------------------------------------------------------
// Misuse
struct Misuse {
    // Becomes part of the test's name, so it must be unique and limited to letters, digits and
    // underscores.
    const char* name;
    // Takes no arguments and captures nothing. It runs in the child process of the death test, so
    // it may leave the kernel in any state.
    void (*breach)();
    // A regular expression, so literal parentheses need a backslash.
    const char* pattern;
};

// The event is static so that the lambda needs no capture. Nobody sets it, so the thread is sure
// to be alive when Stop counts.
void StopWithAThreadAlive() {
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    StartSystemThread([] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
    simk::Stop();
}

// Holding the spin lock also leaves the thread at DISPATCH_LEVEL, but the expected message names
// the lock, so that check has to come before the one on the level.
void ThreadEndsHoldingALock() {
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    VfAssignLockRank(&lock, VF_RANK_GROUP, "group lock");
    HANDLE h = StartSystemThread([] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
    });
    JoinSystemThread(h);
}

// The raised level is not lowered again before the routine returns. DISPATCH_LEVEL is the 2 in the
// message.
void ThreadEndsAtDispatch() {
    HANDLE h = StartSystemThread([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    });
    JoinSystemThread(h);
}

// Leaves through PsTerminateSystemThread instead of returning, which has a level check and a
// message of its own. APC_LEVEL is 1.
void ThreadTerminatesAtApcLevel() {
    HANDLE h = StartSystemThread([] {
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
        PsTerminateSystemThread(STATUS_SUCCESS);
    });
    JoinSystemThread(h);
}

// Runs on the thread of the test itself, which PsCreateSystemThread did not make.
void TerminateOutsideASystemThread() {
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Creation gives one reference, so the first call already deletes the object and the second finds
// nothing live.
void DereferenceBelowZero() {
    PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
    ObDereferenceObject(body);
    ObDereferenceObject(body);
}

// A new reference cannot bring a deleted object back, even though the caller still has its
// address.
void ReferenceAfterTheLastDereference() {
    PVOID body = simk::detail::ObCreateObject(&WidgetType, 8);
    ObDereferenceObject(body);
    ObReferenceObject(body);
}

// The pointer lies 32 bytes into the array, so memory just before it as well as after it belongs
// to the program and can be read when the call is checked.
void ReferenceOfNoObject() {
    alignas(64) static UCHAR notAnObject[128];
    ObReferenceObject(notAnObject + 32);
}

// Priorities run from 0 to 31, so 32 is the first value beyond the range.
void PriorityOutOfRange() {
    KeSetPriorityThread(KeGetCurrentThread(), 32);
}

// The fixture has already started the kernel, so it has to be stopped first. This happens in the
// child process and does not affect other tests.
void ThreadBeforeStart() {
    simk::Stop();
    HANDLE h;
    PsCreateSystemThread(
        &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
}

// One call is enough, since the fixture has made the first.
void StartTwice() {
    simk::Start();
}

// The expected message is about the level, so that check must come before any complaint about the
// handle, which the test did not create.
void ZwCloseAtDispatch() {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    (void)old;
    ZwClose((HANDLE)4);
}

// A thread object is signalled when its thread ends, so this wait could not be satisfied. It is
// reported at once instead of hanging, and the join just keeps the test waiting until then.
void WaitForItsOwnEnd() {
    HANDLE h = StartSystemThread(
        [] { KeWaitForSingleObject(KeGetCurrentThread(), Executive, KernelMode, FALSE, nullptr); });
    JoinSystemThread(h);
}

// One row becomes one test. Object addresses differ between runs and are matched as hexadecimal
// digits, while fixed values such as the level or the rank are spelled out.
const Misuse kMisuses[] = {
    {"WaitForItsOwnEnd", WaitForItsOwnEnd, "VERIFIER: KeWaitForSingleObject: a thread waits for its own end"},
    {"StopWithAThreadAlive", StopWithAThreadAlive, "VERIFIER: Stop with 1 system threads alive"},
    {"ThreadEndsHoldingALock", ThreadEndsHoldingALock,
     "VERIFIER: system thread returned from its start routine holding spin lock 'group lock' \\(rank 30\\)"},
    {"ThreadEndsAtDispatch", ThreadEndsAtDispatch,
     "VERIFIER: system thread returned from its start routine at IRQL 2"},
    {"ThreadTerminatesAtApcLevel", ThreadTerminatesAtApcLevel,
     "VERIFIER: system thread terminated at IRQL 1"},
    {"TerminateOutsideASystemThread", TerminateOutsideASystemThread,
     "VERIFIER: PsTerminateSystemThread called outside a system thread"},
    {"DereferenceBelowZero", DereferenceBelowZero,
     "VERIFIER: ObDereferenceObject on 0x[0-9a-f]+, which is not a live object"},
    {"ReferenceAfterTheLastDereference", ReferenceAfterTheLastDereference,
     "VERIFIER: ObReferenceObject on 0x[0-9a-f]+, which is not a live object"},
    {"ReferenceOfNoObject", ReferenceOfNoObject,
     "VERIFIER: ObReferenceObject on 0x[0-9a-f]+, which is not a live object"},
    {"PriorityOutOfRange", PriorityOutOfRange, "VERIFIER: KeSetPriorityThread to priority 32"},
    {"ThreadBeforeStart", ThreadBeforeStart,
     "VERIFIER: PsCreateSystemThread called while the kernel stand-in is not started"},
    {"StartTwice", StartTwice, "VERIFIER: simk::Start while the kernel stand-in is running"},
    {"ZwCloseAtDispatch", ZwCloseAtDispatch, "VERIFIER: ZwClose called at IRQL 2"},
};

// GoogleTest runs suites whose names end in DeathTest before the others, which lowers the risk of
// starting a child process while threads are about.
class ThreadDeathTest : public KernelTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(ThreadDeathTest, StopsTheMachine) {
    // Fails both when the function returns normally and when the program stops with a different
    // message.
    EXPECT_DEATH(GetParam().breach(), GetParam().pattern);
}

// The generator replaces the default numeric suffix with the row's name, giving for example
// Misuse/ThreadDeathTest.StopsTheMachine/StartTwice.
INSTANTIATE_TEST_SUITE_P(Misuse, ThreadDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace

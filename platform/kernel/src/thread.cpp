// System threads: each is a pthread that runs its start routine at
// PASSIVE_LEVEL.  Its thread object is waitable and signalled when it ends;
// the object is freed when both the thread and the last reference are gone.
// Ended pthreads are joined at the next PsCreateSystemThread or Stop().
#include "core.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

constexpr KPRIORITY DEFAULT_PRIORITY = 8;
// The system process, as CLIENT_ID shows it.
const HANDLE SYSTEM_PROCESS_ID = (HANDLE)(uintptr_t)4;

HANDLE NextThreadId() {
    static std::atomic<uintptr_t> next{0x100};
    return (HANDLE)(next.fetch_add(4) + 4);
}

PKTHREAD NewThreadObject(bool system) {
    auto* thread = (PKTHREAD)ObCreateObject(*PsThreadType, sizeof(KTHREAD));
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->Priority = DEFAULT_PRIORITY;
    thread->System = system ? TRUE : FALSE;
    thread->Id = NextThreadId();
    return thread;
}

// The calling system thread ends: checks, then signals its object and gives
// up the thread's own reference.  No driver code runs after this.
void EndSystemThread(ThreadState& t, const char* how) {
    if (!t.held.empty())
        VerifierFailure(std::string("system thread ") + how + " holding spin lock " +
                        DescribeLock(t.held.front()));
    if (t.irql != PASSIVE_LEVEL)
        VerifierFailure(std::string("system thread ") + how + " at IRQL " + std::to_string(t.irql));
    PKTHREAD thread = t.thread;
    {
        std::lock_guard<std::mutex> guard(K().mu);
        thread->Ended = TRUE;
        thread->Header.SignalState = 1;
        SignalLocked(&thread->Header);
        --K().liveThreads;
        --K().runnable;
        K().ended.push_back(pthread_self());
        NotifySettleLocked();
    }
    t.thread = nullptr;
    ObDereferenceObject(thread);
}

void* SystemThreadMain(void* argument) {
    auto thread = (PKTHREAD)argument;
    ThreadState& t = Self();
    t.system = true;
    t.thread = thread;
    thread->StartRoutine(thread->StartContext);
    EndSystemThread(t, "returned from its start routine");
    return nullptr;
}

void CheckThread(PKTHREAD thread, const char* routine) {
    if (thread == NULL || thread->Header.Type != ThreadObject)
        VerifierFailure(std::string(routine) + " on " + Hex(thread) + ", which is not a thread object");
}

} // namespace

namespace simk::detail {

void JoinEndedThreads() {
    std::vector<pthread_t> ended;
    {
        std::lock_guard<std::mutex> guard(K().mu);
        ended.swap(K().ended);
    }
    for (pthread_t id : ended)
        pthread_join(id, nullptr);
}

} // namespace simk::detail

namespace {

// An injected thread-creation failure; its own lock, since threads are made
// under other stand-in locks (the PnP thread under the I/O manager's).
std::mutex threadFaultLock;
ULONG threadFaultRemaining = 0;
NTSTATUS threadFaultStatus = STATUS_SUCCESS;

bool TakeThreadFault(NTSTATUS* status) {
    std::lock_guard<std::mutex> guard(threadFaultLock);
    if (threadFaultRemaining == 0 || --threadFaultRemaining != 0)
        return false;
    *status = threadFaultStatus;
    return true;
}

} // namespace

void simk::FailThreadCreation(ULONG nth, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(threadFaultLock);
    threadFaultRemaining = nth;
    threadFaultStatus = status;
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    VerifyPassive("PsCreateSystemThread");
    VerifyRunning("PsCreateSystemThread");
    if (ThreadHandle == NULL || StartRoutine == NULL)
        return STATUS_INVALID_PARAMETER;
    // Only the system process exists here.
    if (ProcessHandle != NULL && ProcessHandle != (HANDLE)(intptr_t)-1)
        return STATUS_INVALID_HANDLE;
    // Threads have no names in this machine's object namespace.
    if (ObjectAttributes != NULL && ObjectAttributes->ObjectName != NULL)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS injected;
    if (TakeThreadFault(&injected))
        return injected;
    JoinEndedThreads();

    PKTHREAD thread = NewThreadObject(true); // this reference belongs to the running thread
    thread->StartRoutine = StartRoutine;
    thread->StartContext = StartContext;
    HANDLE handle = ObCreateHandle(thread);
    {
        // Runnable from now on, so Settle() waits for the new thread to block.
        std::lock_guard<std::mutex> guard(K().mu);
        ++K().liveThreads;
        ++K().runnable;
    }
    pthread_t id;
    if (pthread_create(&id, nullptr, SystemThreadMain, thread) != 0) {
        {
            std::lock_guard<std::mutex> guard(K().mu);
            --K().liveThreads;
            --K().runnable;
            NotifySettleLocked();
        }
        ZwClose(handle);
        ObDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    if (ClientId != NULL) {
        ClientId->UniqueProcess = SYSTEM_PROCESS_ID;
        ClientId->UniqueThread = thread->Id;
    }
    return STATUS_SUCCESS;
}

[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    UNREFERENCED_PARAMETER(ExitStatus);
    ThreadState& t = Self();
    if (!t.system || t.thread == nullptr)
        VerifierFailure("PsTerminateSystemThread called outside a system thread");
    EndSystemThread(t, "terminated");
    pthread_exit(nullptr);
}

PKTHREAD KeGetCurrentThread(VOID) {
    ThreadState& t = Self();
    if (t.thread == nullptr)
        t.thread = NewThreadObject(false);
    return t.thread;
}

PETHREAD PsGetCurrentThread(VOID) {
    return KeGetCurrentThread();
}

HANDLE PsGetCurrentThreadId(VOID) {
    return KeGetCurrentThread()->Id;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    CheckThread(Thread, "KeSetPriorityThread");
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        VerifierFailure("KeSetPriorityThread to priority " + std::to_string(Priority) + ", outside 0..31");
    // Recorded only: the stand-in's threads all run at the host's priority.
    std::lock_guard<std::mutex> guard(K().mu);
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    CheckThread(Thread, "KeQueryPriorityThread");
    std::lock_guard<std::mutex> guard(K().mu);
    return Thread->Priority;
}

namespace simk {

size_t LiveSystemThreads() {
    std::lock_guard<std::mutex> guard(detail::K().mu);
    return detail::K().liveThreads;
}

KPRIORITY ThreadPriority(PKTHREAD thread) {
    return KeQueryPriorityThread(thread);
}

} // namespace simk

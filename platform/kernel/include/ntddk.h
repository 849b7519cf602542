// The kernel routines the driver calls, under their kernel names and types.
// This machine's kernel is a stand-in (platform/kernel/src) that runs on
// ordinary threads and checks, as a driver verifier would, the rules a kernel
// punishes: IRQL, spin-lock order, pool tags and leaks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "ntdef.h"
#include "ntstatus.h"

// Declares the interface the driver is compiled against: scalar types, records, constants and
// prototypes for locking, waiting, timers, objects, threads, pool, strings, bitmaps, the registry
// and debug output. Only the interlocked helpers and some macros carry code. Waitable objects
// begin with one common header, so a single pair of wait routines serves events, semaphores,
// timers and threads. A timer that expires signals its header and queues its DPC, which then runs
// at DISPATCH_LEVEL. Records such as events, timers, DPCs and lookaside lists live in the caller's
// memory, so each is initialized before use and outlives its last use.
typedef ULONG ACCESS_MASK;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef SHORT CSHORT;

typedef enum _MODE { KernelMode = 0, UserMode = 1 } MODE;
typedef CHAR KPROCESSOR_MODE;

// ---------------------------------------------------------------------------
// Memory
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The argument order differs from memset, which takes the fill before the length. Swapped
// arguments still compile: RtlFillMemory(p, 16, 0xFF) writes 16 bytes, while RtlFillMemory(p,
// 0xFF, 16) writes 255.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// The two ranges must not overlap, as memcpy requires; use RtlMoveMemory when they may.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Yields 1 for equal blocks and 0 otherwise, the reverse of memcmp's sense. A Length of 0 counts
// as equal.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns how many leading bytes match, not an ordering, so equality is a result equal to Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------
// Interlocked operations (full barriers).
template <class T> inline std::atomic_ref<T> InterlockedRef(volatile T* p) {
    // The cast drops volatile so that the reference is formed over a plain T. The operations built
    // on it use atomic_ref's default sequentially consistent order, and *p must be aligned as
    // atomic_ref<T> requires.
    return std::atomic_ref<T>(*const_cast<T*>(p));
}
inline LONG InterlockedIncrement(volatile LONG* p) {
    // fetch_add returns the value before the addition, so 1 is added again to return the new one:
    // a count of 4 becomes 5 and 5 is returned.
    return InterlockedRef(p).fetch_add(1) + 1;
}
inline LONG InterlockedDecrement(volatile LONG* p) {
    // Returns the new value, so the caller that takes a reference count from 1 to 0 is the one
    // that sees 0.
    return InterlockedRef(p).fetch_sub(1) - 1;
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v) {
    return InterlockedRef(p).exchange(v);
}
// Returns the value before the addition, unlike InterlockedIncrement: 10 with v = 5 leaves 15 and
// returns 10.
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) {
    return InterlockedRef(p).fetch_add(v);
}
// Returns the old bits, which tells the caller whether it was the one to set a flag: 0x1 with v =
// 0x4 leaves 0x5 and returns 0x1.
inline LONG InterlockedOr(volatile LONG* p, LONG v) {
    return InterlockedRef(p).fetch_or(v);
}
// v names the bits to keep, so a flag 0x4 is cleared by passing ~0x4; the result is the old value.
inline LONG InterlockedAnd(volatile LONG* p, LONG v) {
    return InterlockedRef(p).fetch_and(v);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    // On failure compare_exchange_strong writes the value it found into the local comparand; on
    // success comparand already equals the old value. Returning it therefore gives the old value
    // either way. With *p = 7 and comparand 3, nothing is stored and 7 is returned. Note that the
    // exchange value comes before the comparand in this function's own parameters.
    InterlockedRef(p).compare_exchange_strong(comparand, exchange);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* p) {
    return InterlockedRef(p).fetch_add(1) + 1;
}
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* p) {
    return InterlockedRef(p).fetch_sub(1) - 1;
}
inline LONGLONG InterlockedExchangeAdd64(volatile LONGLONG* p, LONGLONG v) {
    return InterlockedRef(p).fetch_add(v);
}
inline LONGLONG InterlockedExchange64(volatile LONGLONG* p, LONGLONG v) {
    return InterlockedRef(p).exchange(v);
}
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* p, LONGLONG exchange, LONGLONG comparand) {
    InterlockedRef(p).compare_exchange_strong(comparand, exchange);
    return comparand;
}
// The volatile applies to the pointer variable being swapped, not to the memory it points to.
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return InterlockedRef(p).exchange(v);
}
// Success shows as a result equal to the comparand passed in. With a NULL comparand, the first
// caller stores its pointer and gets NULL; a later caller gets the pointer already stored.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    InterlockedRef(p).compare_exchange_strong(comparand, exchange);
    return comparand;
}
// Reads and writes that other processors see whole.
inline LONG ReadNoFence(volatile const LONG* p) {
    // The reference is built here because InterlockedRef would deduce a const element type from
    // this pointer. The load is sequentially consistent, which is stronger than the function's
    // name asks for.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(p)).load();
}
inline VOID WriteNoFence(volatile LONG* p, LONG v) {
    InterlockedRef(p).store(v);
}
inline LONG64 ReadNoFence64(volatile const LONG64* p) {
    return std::atomic_ref<LONG64>(*const_cast<LONG64*>(p)).load();
}

// ---------------------------------------------------------------------------
// Bug checks and assertions.  A verifier failure or a bug check stops the
// machine with a message naming the rule that was broken.
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
[[noreturn]] VOID RtlAssertFailed(PCSTR Expression, PCSTR File, ULONG Line);
// Evaluates e once, and no build setting here removes it, so side effects in e do take place. Both
// branches are void, which lets the macro stand wherever an expression may.
#define ASSERT(e) ((e) ? (void)0 : RtlAssertFailed(#e, __FILE__, __LINE__))
#define NT_ASSERT(e) ASSERT(e)

// ---------------------------------------------------------------------------
// IRQL
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
// Code at this level cannot be preempted by the thread scheduler and cannot take page faults, so
// it must touch only nonpaged memory.
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql(VOID);
// NewIrql must not be below the current level. The level stored in OldIrql is the one to hand to
// KeLowerIrql afterwards.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);

// ---------------------------------------------------------------------------
// Spin locks.  Every lock carries a rank for the verifier: a thread may only
// take a lock of a higher rank than every lock it holds, and never one it
// holds already.  A lock whose rank was never assigned (0) is checked for
// re-acquisition only.
typedef struct _KSPIN_LOCK {
    volatile LONG_PTR Owner; // owning stand-in thread, 0 when free
    ULONG Rank;
    ULONG Reserved;
    PCSTR Name;
} KSPIN_LOCK, *PKSPIN_LOCK;

// Lock ranks of the driver, outermost first.
#define VF_RANK_NONE 0
// By the strict order above, a holder of a disk lock (20) may take a group lock (30) but not the
// driver lock (10). Two locks of equal rank, such as two group locks, cannot be held together
// either.
#define VF_RANK_DRIVER 10   // driver-wide lock
#define VF_RANK_DISK 20     // one multipath disk
#define VF_RANK_GROUP 30    // a failover group or an adapter
#define VF_RANK_EVENTLOG 40 // the event-log context
#define VF_RANK_POOL 50     // the worker pool and its workers
#define VF_RANK_TRACE 60    // the trace ring, innermost

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Verifier annotation of this stand-in: names a lock and gives its rank.
VOID VfAssignLockRank(PKSPIN_LOCK SpinLock, ULONG Rank, PCSTR Name);
// Raises to DISPATCH_LEVEL and stores the earlier level in OldIrql for the matching release. Keep
// it in a local variable, because a shared one could be overwritten by another thread. Release
// nested locks in reverse order, or the IRQL drops while the outer lock is still held.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines or code holding another spin lock.
// No level is saved, so the release must be KeReleaseSpinLockFromDpcLevel.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------
// Dispatcher objects: events, semaphores, timers and threads can be waited on.
typedef enum _KOBJECTS {
    // The numbers line up with the type enums below: an event's value is 0 plus its EVENT_TYPE,
    // and a timer's is 8 plus its TIMER_TYPE.
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// Must stay the first member of a waitable object, since the wait routines receive an untyped
// pointer and can tell an event from a semaphore only through Type.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type; // KOBJECTS
    UCHAR Reserved[3];
    // Above zero means signaled. For a semaphore this is the remaining count, and each satisfied
    // wait takes one from it.
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead; // wait blocks of the threads waiting on it
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// The current count is kept in Header.SignalState, so only the upper bound needs a field of its
// own.
typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// These pointer types are declared ahead of the record because KDEFERRED_ROUTINE takes a PKDPC and
// the record in turn holds a pointer to such a routine.
typedef struct _KDPC* PKDPC;
typedef struct _KDPC* PRKDPC;
// Runs at DISPATCH_LEVEL, so it may not block or touch paged memory. DeferredContext is fixed by
// KeInitializeDpc; the two system arguments come from the call that queued the DPC.
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// One KDPC can be in the queue only once at a time. It is linked through its own DpcListEntry, so
// its memory must stay valid until it has left the queue.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Inserted; // 1 while queued
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
} KDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    // A relative request is turned into an absolute time: a due time of -10,000,000 (one second)
    // set at time T is kept as T + 10,000,000.
    ULARGE_INTEGER DueTime; // absolute system time while inserted
    LIST_ENTRY TimerListEntry;
    // NULL when expiry should only signal the timer and run no routine.
    PKDPC Dpc;
    LONG Period; // milliseconds, 0 for a one-shot timer
    BOOLEAN Inserted;
} KTIMER, *PKTIMER, *PRKTIMER;

// Thread objects are opaque; they begin with a dispatcher header.
typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
// The same type as PKTHREAD here, so the two pointers mix without a cast.
typedef struct _KTHREAD* PETHREAD;

// A notification event releases all its waiters and stays signaled until it is reset. A
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6, DelayExecution = 4 } KWAIT_REASON;

// Up to this many objects, KeWaitForMultipleObjects accepts a NULL WaitBlockArray. Beyond it, up
// to MAXIMUM_WAIT_OBJECTS, the caller supplies one block per object: a wait on 5 objects needs an
// array of 5.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
// Ties one waiting thread to one object. The object's WaitListHead chains through WaitListEntry,
// so the block must stay valid for the whole wait.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Object;
    PVOID Thread;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR Reserved[5];
} KWAIT_BLOCK, *PKWAIT_BLOCK;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, nonzero if the event was already signaled. Pass FALSE for Wait
// unless a wait call follows immediately.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adds Adjustment to the count and returns the count before it; the sum may not pass Limit. A
// count of 2 with Adjustment 3 and Limit 5 becomes 5 and returns 2.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Timeouts and due times: negative values are relative, in 100 ns units;
// positive values are absolute system times.  At DISPATCH_LEVEL or under a
// spin lock only a zero timeout is allowed.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// With WaitAny the status gives the index of the object that ended the wait. A NULL Timeout waits
// without end, while a pointer to zero only polls. STATUS_TIMEOUT is a success code, so NT_SUCCESS
// alone does not show that the wait was satisfied.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
// One millisecond is 10,000 units, so a relative delay of 5 ms is -50,000.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE when the DPC is already queued; the new system arguments are then dropped.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// FALSE means the DPC was not in the queue, which includes the case where its routine is running
// at this moment.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Waits until the queued DPCs have run. Call it after cancelling a timer or removing a DPC and
// before freeing memory that the routine uses.
VOID KeFlushQueuedDpcs(VOID);

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// DueTime is in 100 ns units but Period is in milliseconds: -20,000,000 with Period 500 fires
// after 2 seconds, then every half second. A timer already set is re-armed with the new values,
// and TRUE is returned.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Returns TRUE if the timer was still set. A DPC that expiry has already queued is not withdrawn,
// so FALSE does not mean that its routine has finished.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------
// Time: system time counts 100 ns since 1601-01-01 UTC.
typedef struct _TIME_FIELDS {
    CSHORT Year;
    CSHORT Month;
    CSHORT Day;
    CSHORT Hour;
    CSHORT Minute;
    CSHORT Second;
    CSHORT Milliseconds;
    CSHORT Weekday; // 0 Sunday
} TIME_FIELDS, *PTIME_FIELDS;

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
// The 100 ns units in one tick, used to scale KeQueryTickCount. With an increment of 156,250, 64
// ticks make 10,000,000 units, or one second.
ULONG KeQueryTimeIncrement(VOID);
// Counts from system start and does not jump when the clock is set, which makes it the better base
// for measuring intervals.
ULONGLONG KeQueryInterruptTime(VOID);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// The processor the caller runs on.  Stand-in threads may move between
// processors at any level, so data kept per processor still needs
// interlocked access; it only stops sharing cache lines.
ULONG KeGetCurrentProcessorNumber(VOID);
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);
// Returns FALSE when the time does not fit: before 1970, or past the range of 32-bit seconds,
// which ends in 2106.
BOOLEAN RtlTimeToSecondsSince1970(PLARGE_INTEGER Time, PULONG ElapsedSeconds);

// ---------------------------------------------------------------------------
// Object manager: referenced objects and kernel handles.
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
// Keeps the handle out of the current process's user-mode reach, which matters when the code may
// run in the context of an arbitrary process.
#define OBJ_KERNEL_HANDLE 0x00000200L

// Evaluates p once per field, so it must have no side effects. The name is stored as a pointer, so
// the string must stay valid while the attributes are in use. The do/while form makes the macro a
// single statement after an if.
#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do {                                                                                                     \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = NULL;                                                                \
    } while (0)

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

#define DELETE 0x00010000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_ALL 0x10000000L
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

// Success adds a reference that ObDereferenceObject must drop. It is independent of the handle, so
// the handle can be closed at once while the object stays usable, for example to wait for a thread
// to exit.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
VOID ObReferenceObject(PVOID Object);
VOID ObDereferenceObject(PVOID Object);
NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------
// System threads.
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

// The new thread may start before this call returns, so everything StartContext leads to must be
// ready beforehand. The returned handle must be closed with ZwClose, which does not stop the
// thread.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling thread and never returns, so locks, references and memory must be released
// first.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread(VOID);
PETHREAD PsGetCurrentThread(VOID);
HANDLE PsGetCurrentThreadId(VOID);
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

// ---------------------------------------------------------------------------
// Pool.  Allocations are not zeroed.  A tag is four characters, written as a
// multi-character constant read backwards ('MsdO' shows as "OdsM").
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    // May be paged out, so it must not be touched at DISPATCH_LEVEL or under a spin lock.
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// ---------------------------------------------------------------------------
// System version.  RtlGetVersion fills the record (the caller sets
// dwOSVersionInfoSize to its size); MmGetSystemRoutineAddress finds an
// exported routine by name, NULL when the system has none of that name.
typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
// Begins with the same fields as the shorter record, so a pointer to it can be cast for
// RtlGetVersion; dwOSVersionInfoSize tells which of the two was passed.
typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
// Five ULONGs and 128 two-byte characters make 20 + 256 = 276 bytes; three USHORTs and two UCHARs
// add 8, giving 284.
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276 && offsetof(RTL_OSVERSIONINFOEXW, wServicePackMajor) == 276 &&
              sizeof(RTL_OSVERSIONINFOEXW) == 284);
typedef NTSTATUS RTL_GET_VERSION(PRTL_OSVERSIONINFOW VersionInformation);
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// Returns NULL when memory runs out. The same tag must be given to ExFreePoolWithTag.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef VOID FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

// Keeps freed blocks of one size for reuse. Blocks served from the list are TotalAllocates less
// AllocateMisses: 100 and 8 mean 92 were reused.
typedef struct _NPAGED_LOOKASIDE_LIST {
    SINGLE_LIST_ENTRY ListHead; // entries kept for reuse
    KSPIN_LOCK Lock;
    USHORT Depth;
    USHORT Reserved;
    ULONG Tag;
    SIZE_T Size;
    POOL_TYPE Type;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// A reused entry still holds old contents, so initialize it each time, and check for NULL.
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---------------------------------------------------------------------------
// Counted strings.  Routines that allocate take paged pool.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Stores the pointer without copying, so the source must outlive the string. Length leaves out the
// terminator and MaximumLength counts it: "abc" gives 3 and 4.
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
// Copies no more than the destination's MaximumLength and cuts off the rest without reporting it.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Lengths are in bytes: appending two characters to a string of Length 6 needs a MaximumLength of
// at least 10, otherwise the call fails and the destination is left unchanged.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// String1 is the prefix and String2 the string searched; swapping them changes the answer.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// With AllocateDestinationString TRUE the buffer is allocated for the caller, who frees it with
// RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// ---------------------------------------------------------------------------
// Bitmaps: bit n is bit (n % 32) of Buffer[n / 32].
typedef struct _RTL_BITMAP {
    ULONG SizeOfBitMap; // bits
    PULONG Buffer;
} RTL_BITMAP, *PRTL_BITMAP;

// The caller owns the buffer, which must consist of whole ULONGs: 40 bits need two. Its contents
// are not cleared, so follow with RtlClearAllBits or RtlSetAllBits.
VOID RtlInitializeBitMap(PRTL_BITMAP BitMapHeader, PULONG BitMapBuffer, ULONG SizeOfBitMap);
VOID RtlClearAllBits(PRTL_BITMAP BitMapHeader);
VOID RtlSetAllBits(PRTL_BITMAP BitMapHeader);
VOID RtlClearBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber);
VOID RtlSetBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber);
BOOLEAN RtlTestBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber);
VOID RtlClearBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToClear);
VOID RtlSetBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToSet);
BOOLEAN RtlAreBitsClear(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG Length);
BOOLEAN RtlAreBitsSet(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG Length);
// Returns the first index of a run at or after the hint (wrapping), or 0xFFFFFFFF.
ULONG RtlFindClearBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex);
ULONG RtlFindSetBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex);
// Finding and setting are not one atomic step, so callers sharing a bitmap need a lock. When no
// run is found, no bit changes.
ULONG RtlFindClearBitsAndSet(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex);
ULONG RtlNumberOfSetBits(PRTL_BITMAP BitMapHeader);
ULONG RtlNumberOfClearBits(PRTL_BITMAP BitMapHeader);

// ---------------------------------------------------------------------------
// Registry.  Paths are absolute ("\Registry\Machine\...") and case-insensitive.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// The value goes straight to EntryContext instead of through QueryRoutine, so EntryContext must
// point to storage that fits the value's type.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// The expected type goes in the top byte of DefaultType: REG_DWORD gives 4 << 24 = 0x04000000.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                            ULONG ValueLength, PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// An array of these ends with an entry whose QueryRoutine and Name are both NULL, so leave one
// zeroed entry at the end.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
// Combines 0x20000 (read control) with query value, enumerate subkeys and notify: 0x1 + 0x8 + 0x10
// = 0x19.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// Both the name and the data follow the fixed part; find the data through DataOffset, counted from
// the start of the record. The name has no terminator, so use NameLength.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // Data starts at offset 12, so a buffer for a REG_DWORD needs 12 + 4 = 16 bytes.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS { KeyBasicInformation = 0 } KEY_INFORMATION_CLASS;
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// ResultLength reports the size needed, so a caller can ask once with a small buffer, allocate,
// and ask again. The value may grow in between, so check the second status too.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Call with Index 0, 1, 2 and so on until STATUS_NO_MORE_ENTRIES. Deleting keys during the walk
// shifts the indexes.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength);

// ---------------------------------------------------------------------------
// Debugger output.  Formats are printf's, plus %wZ (PUNICODE_STRING) and %ws
// or %S (wide text).
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ArgList);
// x carries its own parentheses, as in KdPrint(("n=%d\n", n)), because they become DbgPrint's
// argument list. It prints in every build.
#define KdPrint(x) DbgPrint x
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_INFO_LEVEL 3

// ---------------------------------------------------------------------------
// I/O manager: driver and device objects, IRPs, MDLs, PnP notifications and
// the error log.
#include "wdm_io.h"

// OstrelDSM I/O suspension: the throttle and resume road to MPIO, the resume
// timer and its DPC, and the disk's I/O gate.  Callers and IRQLs are in
// iosuspend.h.
#include "iosuspend.h"

#include <dsm.h>

#include "trace.h"

namespace {

enum GMP_NOTIFY_PATH { NotifyNone, NotifyOpen, NotifyClosing, NotifyDead };

// The path MPIO is told through: the preferred slot when it holds an Open
// path, else the first Open path, else the first Closing one, else the first
// Dead one.  MPIO finds the disk from any of its DSM identifiers, and a
// path being removed still is one.  The caller holds the disk's lock.
PPathInfo GmpNotifyPath(PMPDISK Disk, ULONG PreferredSlot, GMP_NOTIFY_PATH* Kind) {
    const ULONG end = Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_MAX_PATHS;
    if (PreferredSlot < end && Disk->Paths[PreferredSlot] != NULL &&
        ReadNoFence(&Disk->Paths[PreferredSlot]->PathState) == PathOpen) {
        *Kind = NotifyOpen;
        return Disk->Paths[PreferredSlot];
    }
    PPathInfo closing = NULL;
    PPathInfo dead = NULL;
    for (ULONG slot = 0; slot < end; slot++) {
        PPathInfo path = Disk->Paths[slot];
        if (path == NULL)
            continue;
        LONG state = ReadNoFence(&path->PathState);
        if (state == PathOpen) {
            *Kind = NotifyOpen;
            return path;
        }
        if (state == PathClosing && closing == NULL)
            closing = path;
        if (state == PathDead && dead == NULL)
            dead = path;
    }
    *Kind = closing != NULL ? NotifyClosing : dead != NULL ? NotifyDead : NotifyNone;
    return closing != NULL ? closing : dead;
}

} // namespace

NTSTATUS GmThrottleResumeIO(PDsmContext Context, PMPDISK Disk, BOOLEAN Suspend, ULONG PreferredSlot) {
    GMP_NOTIFY_PATH kind = NotifyNone;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    PPathInfo path = GmpNotifyPath(Disk, PreferredSlot, &kind);
    ULONG slot = path != NULL ? path->PathNumber : GM_NO_PATH;
    KeReleaseSpinLock(&Disk->Lock, irql);

    if (kind == NotifyNone) {
        GM_TRACE(DL_IO_ERR, "FATAL ERROR ! %s, no path to throttle/resume IO.", Disk->MpdName);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    if (kind == NotifyDead)
        GM_TRACE(DL_THROTTLE_TRC, "%s, use dead path %d to throttle/resume IO.", Disk->MpdName, slot);
    else if (kind == NotifyClosing)
        GM_TRACE(DL_THROTTLE_TRC, "%s, use closing path %d to throttle/resume IO.", Disk->MpdName, slot);

    // MPIO fills the status; one it never writes would be a success it did
    // not give.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Suspend) {
        DsmNotification(Context->MpioContext, DSM_NOTIFY_THROTTLE_IO, path, 0, &status, 0);
        GM_TRACE(DL_FAILOVER_TRC, "%s, IO suspended, status %08x.", Disk->MpdName, status);
    } else {
        DsmNotification(Context->MpioContext, DSM_NOTIFY_RESUME_IO, path, 1, &status, 0);
        GM_TRACE(DL_FAILOVER_TRC, "%s, IO resumed, status %08x.", Disk->MpdName, status);
    }
    return status;
}

namespace {

LARGE_INTEGER GmpInSeconds(LONGLONG Seconds) {
    LARGE_INTEGER due;
    due.QuadPart = -Seconds * 10000000; // relative, in 100 ns units
    return due;
}

} // namespace

VOID GmStartResumeIOTimer(PDsmContext Context, PMPDISK Disk) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN arm = Disk->IoSuspended != 0 && Disk->ResumeTimerArmed == 0;
    if (arm) {
        Disk->ResumeRunCount = 0;
        Disk->ResumeTimerArmed = 1;
        Disk->ResumeDpcContext.Context = Context;
        Disk->ResumeDpcContext.Disk = Disk;
        KeSetTimer(&Disk->ResumeTimer, GmpInSeconds(GM_RESUME_FIRST_SECONDS), &Disk->ResumeDpc);
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (arm)
        GM_TRACE(DL_INFO_TRC, "GmStartResumeIOTimer: %s, IO will be resumed in %d seconds.", Disk->MpdName,
                 (int)GM_RESUME_FIRST_SECONDS);
}

VOID GmResumeIODpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto context = (PGM_RESUME_DPC_CONTEXT)DeferredContext;
    if (context == NULL || context->Disk == NULL)
        return;
    PMPDISK disk = context->Disk;
    enum { Disarmed, Delayed, Resume, NotSuspended } outcome;

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (disk->ResumeTimerArmed == 0) {
        // Cancelled while this run was already under way: whoever disarmed
        // the timer owns the disk's suspension now.
        outcome = Disarmed;
    } else {
        disk->ResumeRunCount++;
        if (disk->IoSuspended != 0 && ReadNoFence(&disk->BlockIoCount) != 0 &&
            disk->ResumeRunCount <= GM_RESUME_MAX_DELAYS) {
            KeSetTimer(&disk->ResumeTimer, GmpInSeconds(GM_RESUME_DELAY_SECONDS), &disk->ResumeDpc);
            outcome = Delayed;
        } else if (disk->IoSuspended != 0) {
            disk->IoSuspended = 0;
            disk->ResumeTimerArmed = 0;
            outcome = Resume;
        } else {
            disk->ResumeTimerArmed = 0;
            outcome = NotSuspended;
        }
    }
    KeReleaseSpinLock(&disk->Lock, irql);

    switch (outcome) {
    case Delayed:
        GM_TRACE(DL_INFO_TRC, "GmResumeIODpc: %s, failover still in process, delay another %d seconds.",
                 disk->MpdName, (int)GM_RESUME_DELAY_SECONDS);
        break;
    case Resume:
        // A failure is traced by the throttle road; IoSuspended stays cleared
        // so the error interpreter stops stretching retry intervals.
        GmThrottleResumeIO(context->Context, disk, FALSE, GM_NO_PATH);
        GM_TRACE(DL_INFO_TRC, "GmResumeIODpc: %s, IO resumed.", disk->MpdName);
        break;
    case NotSuspended:
        GM_TRACE(DL_ERR_TRC, "GmResumeIODpc: %s, IO not suspended.", disk->MpdName);
        break;
    case Disarmed:
        break;
    }
}

VOID GmBlockIO(PDsmContext Context, PMPDISK Disk) {
    UNREFERENCED_PARAMETER(Context);
    KeWaitForSingleObject(&Disk->IoGate, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    // Every waiter wakes when the gate is freed; the first to find it free
    // under the lock takes it, the others wait again.
    while (ReadNoFence(&Disk->BlockIoCount) != 0) {
        KeReleaseSpinLock(&Disk->Lock, irql);
        KeWaitForSingleObject(&Disk->IoGate, Executive, KernelMode, FALSE, NULL);
        KeAcquireSpinLock(&Disk->Lock, &irql);
    }
    KeResetEvent(&Disk->IoGate);
    const LONG previous = InterlockedExchange(&Disk->BlockIoCount, 1);
    KeReleaseSpinLock(&Disk->Lock, irql);
    GM_TRACE(DL_INFO_TRC, "@@@@@@@@@@@@@@@@@@ IO Blocked @@@@@@@@@@@@@@@@@@ BlockIoCount = %d Tag %08x.",
             previous, (ULONG)(ULONG_PTR)Disk);
}

VOID GmUnblockIO(PDsmContext Context, PMPDISK Disk) {
    UNREFERENCED_PARAMETER(Context);
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const LONG previous = InterlockedExchange(&Disk->BlockIoCount, 0);
    KeReleaseSpinLock(&Disk->Lock, irql);
    GM_TRACE(DL_INFO_TRC, "################## IO UnBlocked ################## BlockIoCount = %d Tag %08x.",
             previous, (ULONG)(ULONG_PTR)Disk);
    KeSetEvent(&Disk->IoGate, IO_NO_INCREMENT, FALSE);
}

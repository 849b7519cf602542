// OstrelDSM I/O suspension: the throttle and resume road to MPIO and the
// resume timer's DPC (see iosuspend.h for what the DPC does not do yet).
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

VOID GmResumeIODpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto context = (PGM_RESUME_DPC_CONTEXT)DeferredContext;
    if (context == NULL || context->Disk == NULL)
        return;
    PMPDISK disk = context->Disk;

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->ResumeRunCount++;
    disk->ResumeTimerArmed = 0;
    BOOLEAN suspended = disk->IoSuspended != 0;
    KeReleaseSpinLock(&disk->Lock, irql);

    if (suspended)
        GM_TRACE(DL_ERR_TRC, "GmResumeIODpc: %s, IO still suspended, no resume road.", disk->MpdName);
    else
        GM_TRACE(DL_ERR_TRC, "GmResumeIODpc: %s, IO not suspended.", disk->MpdName);
}

// OstrelDSM I/O suspension: the resume timer's DPC (see iosuspend.h for
// what this build does not do yet).
#include "iosuspend.h"

#include "trace.h"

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

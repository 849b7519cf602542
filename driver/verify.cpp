// OstrelDSM: path verification, activation and removal.
// Placeholder: each entry point refuses until its work is built.
#include "entry.h"

NTSTATUS GmGetControllerInfo(PVOID, PVOID, ULONG Flags, PCONTROLLER_INFO* ControllerInfo) {
    if ((Flags & DSM_CNTRL_FLAGS_ALLOCATE) != 0)
        *ControllerInfo = NULL;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN GmIsPathActive(PVOID, PVOID, PVOID) {
    return FALSE;
}

NTSTATUS GmPathVerify(PVOID, PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmMoveDevice(PVOID, PDSM_IDS, PVOID, PVOID, ULONG) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemovePending(PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemoveDevice(PVOID, PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GmRemovePathId(PVOID, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

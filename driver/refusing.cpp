// OstrelDSM: the entry points of the registration block whose work comes
// with the request road and WMI.  Until that work exists each one refuses:
// a call gets a refusal, never a success.
#include "entry.h"

NTSTATUS GmInvalidatePath(PVOID, ULONG, PVOID, PVOID* NewPathId) {
    *NewPathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

VOID GmSetCompletion(PVOID, PVOID, PIRP, PSCSI_REQUEST_BLOCK, PDSM_COMPLETION_INFO DsmCompletion) {
    DsmCompletion->DsmCompletionRoutine = NULL;
    DsmCompletion->DsmContext = NULL;
}

NTSTATUS GmBroadcastRequest(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmQueryData(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, PULONG, ULONG, PUCHAR, PULONG DataLength) {
    *DataLength = 0;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DsmExecuteMethod(PVOID, PDSM_IDS, PIRP, ULONG, ULONG, ULONG, ULONG, PULONG OutBufferSize, PUCHAR) {
    *OutBufferSize = 0;
    return STATUS_NOT_SUPPORTED;
}

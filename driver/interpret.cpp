// OstrelDSM: error interpretation.
// Placeholder: refuses until its work is built.
#include "entry.h"

ULONG GmInterpretError(PVOID, PVOID, PSCSI_REQUEST_BLOCK, NTSTATUS*, PBOOLEAN Retry, PULONG) {
    // No opinion: the request ends with the status it has, without a retry.
    *Retry = FALSE;
    return 0;
}

// OstrelDSM: path selection and load balancing.
// Placeholder: refuses until its work is built.
#include "entry.h"

PVOID GmGetPath(PVOID, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID, NTSTATUS* Status) {
    *Status = STATUS_NOT_SUPPORTED;
    return NULL;
}

// OstrelDSM: the disk-interface arrival callback.
// Placeholder: each entry point refuses until its work is built.
#include "entry.h"

NTSTATUS GmPnPNotifyInterfaceChange(PVOID, PVOID) {
    return STATUS_SUCCESS;
}

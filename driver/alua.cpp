// OstrelDSM: array controller ownership and asymmetric access.
// Placeholder until built: no path reports asymmetric access, and reading
// port groups is refused.
#include "alua.h"

VOID GmGetTargetPortInfo(PDsmContext, PPathInfo, const UCHAR*, ULONG, PSTORAGE_DEVICE_ID_DESCRIPTOR,
                         PULONG RelativeTargetPort, PULONG TargetPortGroup, PULONG AluaMode) {
    *RelativeTargetPort = 0;
    *TargetPortGroup = 0;
    *AluaMode = 0;
}

NTSTATUS GmConfigReportTargetGroup(PDsmContext, PPathInfo) {
    return STATUS_NOT_SUPPORTED;
}

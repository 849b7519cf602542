// OstrelDSM: MPIO's WMI load-balance reporting (see wmi.h).
#include "wmi.h"

#include "entry.h"
#include "trace.h"

namespace {

// The unique identifier of this load, 0 before the first load.
volatile LONGLONG gGmWmiUniqueId;
// Loads so far in this image: two loads within one tick of the clock still
// get different identifiers.
volatile LONG gGmWmiLoadSequence;

// A bijective 64-bit mix: every input bit reaches every output bit, so the
// clock readings cannot be read back from the identifier, and different
// inputs give different identifiers.
ULONGLONG GmpMix64(ULONGLONG Value) {
    Value ^= Value >> 30;
    Value *= 0xBF58476D1CE4E5B9ULL;
    Value ^= Value >> 27;
    Value *= 0x94D049BB133111EBULL;
    Value ^= Value >> 31;
    return Value;
}

ULONGLONG GmpRotateLeft(ULONGLONG Value, ULONG Bits) {
    return Value << Bits | Value >> (64 - Bits);
}

// The identifiers are valid (each one names one of the driver's path
// records) and few enough for one disk.  MPIO hands back what the driver
// gave it; anything else is refused before a byte is written.
BOOLEAN GmpValidIds(const DSM_IDS* DsmIds) {
    if (DsmIds == NULL || DsmIds->Count == 0 || DsmIds->Count > GM_MAX_PATHS)
        return FALSE;
    for (ULONG i = 0; i < DsmIds->Count; i++) {
        const auto* path = static_cast<const PathInfo*>(DsmIds->IdList[i]);
        if (path == NULL || path->HeadMagic != GM_PATH_HEAD_MAGIC)
            return FALSE;
    }
    return TRUE;
}

// One path's entry.  Without asymmetric access support the path is
// symmetric, with no port group, no target port and no preference.
VOID GmpFillPathEntry(const PathInfo* Path, ULONG Position, PGM_WMI_LB_PATH_V2 Entry) {
    RtlZeroMemory(Entry, sizeof(*Entry));
    const BOOLEAN preferred = GmIsOnPreferredController(Path->Disk, Path);
    Entry->PathId = Position;
    Entry->PathWeight = 0;
    Entry->PrimaryPath = 1;
    Entry->OptimizedPath = preferred ? 1 : 0;
    Entry->PreferredPath = Entry->OptimizedPath;
    Entry->FailedPath = 0;
    Entry->AluaMode = Path->AluaMode;
    if (Path->AluaMode != 0) {
        Entry->TpgState = preferred ? GM_WMI_TPG_ACTIVE_OPTIMIZED : GM_WMI_TPG_ACTIVE_UNOPTIMIZED;
        Entry->SymmetricAccess = 0;
        Entry->TpgPreferred = preferred ? 1 : 0;
        Entry->TpgIdentifier = (USHORT)Path->ControllerNumber;
        Entry->TargetPortIdentifier = Path->RelativeTargetPort;
    } else {
        Entry->TpgState = GM_WMI_TPG_NO_ALUA;
        Entry->SymmetricAccess = 1;
    }
}

// A query whose buffer is too short: the length it needs, nothing written.
NTSTATUS GmpQueryTooSmall(const DSM_IDS* DsmIds, ULONG Needed, ULONG Given, PULONG DataLength) {
    GM_TRACE(DL_IOCTL_TRC,
             "DsmQueryData(%d) (DsmIds %p): Buffer too small in query data. Needed %d, Given %d.", __LINE__,
             DsmIds, Needed, Given);
    *DataLength = Needed;
    return STATUS_BUFFER_TOO_SMALL;
}

} // namespace

VOID GmWmiInitialize(VOID) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const ULONGLONG counter = (ULONGLONG)KeQueryPerformanceCounter(NULL).QuadPart;
    const ULONGLONG uptime = KeQueryInterruptTime();
    const ULONG sequence = (ULONG)InterlockedIncrement(&gGmWmiLoadSequence);
    ULONGLONG seed =
        GmpMix64((ULONGLONG)now.QuadPart ^ GmpRotateLeft(counter, 21) ^ GmpRotateLeft(uptime, 43));
    // Added after the clock mix and mixed once more: the sequence alone makes
    // two loads with equal clock readings differ.
    ULONGLONG id = GmpMix64(seed + (ULONGLONG)sequence * 0x9E3779B97F4A7C15ULL);
    if (id == 0)
        id = 0x9E3779B97F4A7C15ULL; // 0 reads as "no identifier" to a management tool
    InterlockedExchange64(&gGmWmiUniqueId, (LONG64)id);
}

ULONGLONG GmWmiUniqueId(VOID) {
    // Made at load; made here only if a query ever came before that.
    if (ReadNoFence64(&gGmWmiUniqueId) == 0)
        GmWmiInitialize();
    return (ULONGLONG)ReadNoFence64(&gGmWmiUniqueId);
}

NTSTATUS DsmpQueryLoadBalancePolicy(PDsmContext Context, PDSM_IDS DsmIds, ULONG Version, ULONG BufferSize,
                                    PULONG DataLength, PUCHAR Buffer) {
    if (!GmpValidIds(DsmIds)) {
        GM_TRACE(
            DL_IOCTL_TRC,
            "DsmpQueryLoadBalancePolicy(%d) (DsmIds %p): No DSM Ids given in DsmpQueryLoadBalancePolicy.",
            __LINE__, DsmIds);
        *DataLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = DsmIds->Count;
    const ULONG needed = GmWmiPolicySize(Version, count);
    if (BufferSize < needed) {
        GM_TRACE(DL_IOCTL_TRC,
                 "DsmpQueryLoadBalancePolicy(%d) (DsmIds %p): Output buffer too small for QueryLBPolicy.",
                 __LINE__, DsmIds);
        *DataLength = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG entrySize = Version == 1 ? GM_WMI_LB_PATH_V1_SIZE : GM_WMI_LB_PATH_V2_SIZE;
    RtlZeroMemory(Buffer, needed);

    GM_WMI_LB_POLICY header = {};
    header.Version = Version;
    header.Policy = GM_WMI_VENDOR_POLICY;
    header.PathCount = count;
    header.Reserved = 0;
    RtlCopyMemory(Buffer, &header, sizeof(header));

    const auto* first = static_cast<const PathInfo*>(DsmIds->IdList[0]);
    PMPDISK disk = first->Disk;
    // The disk's preferred controller is one pair of fields written under
    // its lock: read it under the same lock so no entry sees half a change.
    KIRQL driverIrql;
    KIRQL diskIrql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&Context->Lock, &driverIrql);
    if (disk != NULL)
        KeAcquireSpinLock(&disk->Lock, &diskIrql);
    for (ULONG i = 0; i < count; i++) {
        GM_WMI_LB_PATH_V2 entry;
        GmpFillPathEntry(static_cast<const PathInfo*>(DsmIds->IdList[i]), i + 1, &entry);
        RtlCopyMemory(Buffer + sizeof(GM_WMI_LB_POLICY) + (SIZE_T)i * entrySize, &entry, entrySize);
    }
    if (disk != NULL)
        KeReleaseSpinLock(&disk->Lock, diskIrql);
    KeReleaseSpinLock(&Context->Lock, driverIrql);

    *DataLength = needed;
    GM_TRACE(DL_IOCTL_TRC,
             "DsmpQueryLoadBalancePolicy(%d) (DsmIds %p): Loadbalance Policy %d, pathCount %d, device %s.",
             __LINE__, DsmIds, GM_WMI_VENDOR_POLICY, count, first->SerialNumber);
    return STATUS_SUCCESS;
}

NTSTATUS DsmpQuerySupportedLBPolicies(PDsmContext, PDSM_IDS DsmIds, ULONG BufferSize, ULONG,
                                      PULONG DataLength, PUCHAR Buffer) {
    if (DsmIds == NULL || DsmIds->Count == 0) {
        GM_TRACE(
            DL_IOCTL_TRC,
            "DsmpQuerySupportedLBPolicies(%d) (DsmIds %p):No DSM Ids given in DsmpQuerySupportedLBPolicies.",
            __LINE__, DsmIds);
        *DataLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    *DataLength = sizeof(GM_WMI_SUPPORTED_POLICIES);
    if (BufferSize < sizeof(GM_WMI_SUPPORTED_POLICIES)) {
        GM_TRACE(DL_IOCTL_TRC,
                 "DsmpQuerySupportedLBPolicies(%d) (Buffer %p):Output buffer too small. Size needed = %u.",
                 __LINE__, Buffer, (ULONG)sizeof(GM_WMI_SUPPORTED_POLICIES));
        return STATUS_BUFFER_TOO_SMALL;
    }
    GM_WMI_SUPPORTED_POLICIES record = {};
    record.Count = 1;
    record.Version = 2;
    record.Policy = GM_WMI_VENDOR_POLICY;
    RtlCopyMemory(Buffer, &record, sizeof(record));
    return STATUS_SUCCESS;
}

NTSTATUS DsmpSetLoadBalancePolicy(PDsmContext, PDSM_IDS DsmIds, ULONG, ULONG InBufferSize,
                                  PULONG OutBufferSize, PUCHAR Buffer) {
    if (DsmIds == NULL || DsmIds->Count == 0) {
        *OutBufferSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // The result is written within the output the caller gave, never past it.
    if (*OutBufferSize < GM_WMI_METHOD_RESULT_SIZE) {
        *OutBufferSize = GM_WMI_METHOD_RESULT_SIZE;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The input is a policy record; its policy field is all that is read.
    NTSTATUS result;
    if (InBufferSize < offsetof(GM_WMI_LB_POLICY, PathCount)) {
        result = STATUS_INVALID_PARAMETER;
    } else {
        ULONG policy;
        RtlCopyMemory(&policy, Buffer + offsetof(GM_WMI_LB_POLICY, Policy), sizeof(policy));
        // Only the policy every disk reports is "set": a tool must not be
        // told that another one took effect.
        result = policy == GM_WMI_VENDOR_POLICY ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    RtlCopyMemory(Buffer, &result, sizeof(result));
    *OutBufferSize = GM_WMI_METHOD_RESULT_SIZE;
    return result;
}

NTSTATUS DsmQueryData(PVOID DriverContext, PDSM_IDS DsmIds, PIRP, ULONG GuidIndex, ULONG, ULONG InstanceCount,
                      PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer, PULONG DataLength) {
    auto context = static_cast<PDsmContext>(DriverContext);
    GM_TRACE(DL_IOCTL_TRC, "DsmQueryData(%d) (DsmIds %p): Entering function - GuidIndex %u.", __LINE__,
             DsmIds, GuidIndex);
    // Each block has one instance: its length goes into the first slot of the
    // instance length array, which must be there.
    if (DataLength == NULL || Buffer == NULL || InstanceLengthArray == NULL || InstanceCount == 0 ||
        DsmIds == NULL || DsmIds->Count == 0) {
        if (DataLength != NULL)
            *DataLength = 0;
        GM_TRACE(DL_IOCTL_TRC, "DsmQueryData(%d) (DsmIds %p): Exiting function with status 0x%x.", __LINE__,
                 DsmIds, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status;
    switch (GuidIndex) {
    case GM_WMI_LB_OPERATIONS:
    case GM_WMI_REFUSED_METHOD_CLASS:
        if (BufferAvail >= GM_WMI_OPERATIONS_SIZE) {
            // The instance holds no data; zeroed so no stale bytes go out.
            RtlZeroMemory(Buffer, GM_WMI_OPERATIONS_SIZE);
            *DataLength = GM_WMI_OPERATIONS_SIZE;
            status = STATUS_SUCCESS;
        } else {
            status = GmpQueryTooSmall(DsmIds, GM_WMI_OPERATIONS_SIZE, BufferAvail, DataLength);
        }
        break;
    case GM_WMI_LB_POLICY_V1:
    case GM_WMI_LB_POLICY_V2:
        status = DsmpQueryLoadBalancePolicy(context, DsmIds, GuidIndex == GM_WMI_LB_POLICY_V1 ? 1 : 2,
                                            BufferAvail, DataLength, Buffer);
        break;
    case GM_WMI_SUPPORTED_POLICIES_V1:
    case GM_WMI_SUPPORTED_POLICIES_V2:
        status = DsmpQuerySupportedLBPolicies(context, DsmIds, BufferAvail,
                                              GuidIndex == GM_WMI_SUPPORTED_POLICIES_V1 ? 1 : 2, DataLength,
                                              Buffer);
        break;
    case GM_WMI_UNIQUE_ID:
        *DataLength = GM_WMI_UNIQUE_ID_SIZE;
        if (BufferAvail < GM_WMI_UNIQUE_ID_SIZE) {
            GM_TRACE(DL_IOCTL_TRC,
                     "DsmQueryData(%d) (DsmIds %p): Buffersize %d too small for Query Unique Id.", __LINE__,
                     DsmIds, BufferAvail);
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            const ULONGLONG id = GmWmiUniqueId();
            RtlCopyMemory(Buffer, &id, sizeof(id));
            status = STATUS_SUCCESS;
        }
        break;
    case GM_WMI_UNFILLED_CLASS:
        if (BufferAvail >= GM_WMI_UNFILLED_CLASS_SIZE) {
            *DataLength = 0;
            status = STATUS_WMI_NOT_SUPPORTED;
        } else {
            status = GmpQueryTooSmall(DsmIds, GM_WMI_UNFILLED_CLASS_SIZE, BufferAvail, DataLength);
        }
        break;
    default:
        GM_TRACE(DL_ERR_TRC, "DsmQueryData(%d) (DsmIds %p): Unknown GuidIndex %d in DsmQueryData.", __LINE__,
                 DsmIds, GuidIndex);
        *DataLength = 0;
        status = STATUS_WMI_GUID_NOT_FOUND;
        break;
    }
    if (NT_SUCCESS(status))
        InstanceLengthArray[0] = *DataLength;
    GM_TRACE(DL_IOCTL_TRC, "DsmQueryData(%d) (DsmIds %p): Exiting function with status 0x%x.", __LINE__,
             DsmIds, status);
    return status;
}

NTSTATUS DsmExecuteMethod(PVOID DriverContext, PDSM_IDS DsmIds, PIRP, ULONG GuidIndex, ULONG, ULONG MethodId,
                          ULONG InBufferSize, PULONG OutBufferSize, PUCHAR Buffer) {
    auto context = static_cast<PDsmContext>(DriverContext);
    if (OutBufferSize == NULL)
        return STATUS_INVALID_PARAMETER;
    if (GuidIndex == GM_WMI_LB_OPERATIONS) {
        if (MethodId == GM_WMI_SET_POLICY_V1 || MethodId == GM_WMI_SET_POLICY_V2) {
            if (Buffer == NULL) {
                *OutBufferSize = 0;
                return STATUS_INVALID_PARAMETER;
            }
            return DsmpSetLoadBalancePolicy(context, DsmIds, MethodId == GM_WMI_SET_POLICY_V1 ? 1 : 2,
                                            InBufferSize, OutBufferSize, Buffer);
        }
        GM_TRACE(DL_ERR_TRC, "DsmExecuteMethod(%d) (DsmIds %p): Unknown MethodId %d in DsmExecuteMethod.",
                 __LINE__, DsmIds, MethodId);
        *OutBufferSize = 0;
        return STATUS_WMI_ITEMID_NOT_FOUND;
    }
    if (GuidIndex == GM_WMI_REFUSED_METHOD_CLASS) {
        *OutBufferSize = 0;
        if (MethodId == GM_WMI_REFUSED_METHOD)
            return STATUS_WMI_NOT_SUPPORTED;
        GM_TRACE(
            DL_ERR_TRC,
            "DsmExecuteMethod(%d) (DsmIds %p): Unknown MethodId %d for GuidIndex %d in DsmExecuteMethod.",
            __LINE__, DsmIds, MethodId, GuidIndex);
        return STATUS_INVALID_PARAMETER;
    }
    GM_TRACE(DL_ERR_TRC, "DsmExecuteMethod(%d) (DsmIds %p): Unknown GuidIndex %d in DsmExecuteMethod.",
             __LINE__, DsmIds, GuidIndex);
    *OutBufferSize = 0;
    return STATUS_WMI_ITEMID_NOT_FOUND;
}

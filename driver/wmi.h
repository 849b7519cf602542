// OstrelDSM: MPIO's WMI load-balance reporting.
//
// MPIO hands the WMI requests of a multipath disk to the two WMI entry points
// of the registration block (DsmQueryData, DsmExecuteMethod) together with
// the disk's DSM identifiers.  Every disk is reported under MPIO's
// vendor-specific policy (GM_WMI_VENDOR_POLICY); the driver's own policy
// numbers stay behind the control device.  A policy set through WMI changes
// nothing.
//
// Every answer is checked against the caller's length before a byte is
// written: a buffer that is too short gets the length it needs and
// STATUS_BUFFER_TOO_SMALL, and nothing else.  No answer carries a kernel
// address.  MPIO calls both entry points at passive level.
#pragma once

#include <dsm.h>

#include "topology.h"

// WMI statuses the answers use.
#ifndef STATUS_WMI_GUID_NOT_FOUND
#define STATUS_WMI_GUID_NOT_FOUND ((NTSTATUS)0xC0000295L)
#endif
#ifndef STATUS_WMI_ITEMID_NOT_FOUND
#define STATUS_WMI_ITEMID_NOT_FOUND ((NTSTATUS)0xC0000297L)
#endif
#ifndef STATUS_WMI_NOT_SUPPORTED
#define STATUS_WMI_NOT_SUPPORTED ((NTSTATUS)0xC00002DDL)
#endif

// GUID indexes, in the order of gGmWmiGuids.
constexpr ULONG GM_WMI_LB_OPERATIONS = 0;         // 4-byte instance; methods set the policy
constexpr ULONG GM_WMI_LB_POLICY_V1 = 1;          // the disk's policy, version 1 layout
constexpr ULONG GM_WMI_SUPPORTED_POLICIES_V1 = 2; // supported policies, asked with version 1
constexpr ULONG GM_WMI_UNIQUE_ID = 3;             // the DSM's unique identifier, 8 bytes
constexpr ULONG GM_WMI_LB_POLICY_V2 = 4;          // the disk's policy, version 2 layout
constexpr ULONG GM_WMI_SUPPORTED_POLICIES_V2 = 5; // supported policies, asked with version 2
constexpr ULONG GM_WMI_UNFILLED_CLASS = 6;        // 256-byte class the driver never fills
constexpr ULONG GM_WMI_REFUSED_METHOD_CLASS = 7;  // 4-byte class whose one method is refused

// Method ids of GUID index 0: set the policy with a version 1 or version 2
// policy record as input.
constexpr ULONG GM_WMI_SET_POLICY_V1 = 1;
constexpr ULONG GM_WMI_SET_POLICY_V2 = 2;
// The one method of GUID index 7.
constexpr ULONG GM_WMI_REFUSED_METHOD = 1;

// The policy every disk reports: MPIO's vendor-specific one.
constexpr ULONG GM_WMI_VENDOR_POLICY = 7;

constexpr ULONG GM_WMI_OPERATIONS_SIZE = 4;       // instance of GUID indexes 0 and 7
constexpr ULONG GM_WMI_UNIQUE_ID_SIZE = 8;        // GUID index 3
constexpr ULONG GM_WMI_UNFILLED_CLASS_SIZE = 256; // GUID index 6
constexpr ULONG GM_WMI_METHOD_RESULT_SIZE = 4;    // the 32-bit status a method answers

// Target port group states a path entry reports.
constexpr ULONG GM_WMI_TPG_ACTIVE_OPTIMIZED = 0;
constexpr ULONG GM_WMI_TPG_ACTIVE_UNOPTIMIZED = 1;
constexpr ULONG GM_WMI_TPG_NO_ALUA = 16; // the path has no asymmetric access support

// The load-balance policy record, laid out as MPIO's published class: this
// header, then one path entry per DSM identifier (GM_WMI_LB_PATH_V1 or
// GM_WMI_LB_PATH_V2 as asked).  Little-endian.
typedef struct _GM_WMI_LB_POLICY {
    ULONG Version;   // 1 or 2, as asked
    ULONG Policy;    // GM_WMI_VENDOR_POLICY
    ULONG PathCount; // entries that follow
    ULONG Reserved;
} GM_WMI_LB_POLICY, *PGM_WMI_LB_POLICY;
static_assert(sizeof(GM_WMI_LB_POLICY) == 16 && offsetof(GM_WMI_LB_POLICY, Policy) == 4 &&
              offsetof(GM_WMI_LB_POLICY, PathCount) == 8 && offsetof(GM_WMI_LB_POLICY, Reserved) == 12);

// A path entry of version 2; version 1 carries its first 24 bytes only.
typedef struct _GM_WMI_LB_PATH_V2 {
    ULONGLONG PathId; // the entry's position, 1 for the first
    ULONGLONG Reserved;
    ULONG PathWeight;           // 0
    ULONG PrimaryPath;          // 1
    ULONG OptimizedPath;        // on the disk's preferred controller
    ULONG PreferredPath;        // the same
    ULONG FailedPath;           // 0
    ULONG TpgState;             // GM_WMI_TPG_*
    ULONG AluaMode;             // the path's AluaMode
    UCHAR SymmetricAccess;      // 1 without asymmetric access support
    UCHAR TpgPreferred;         // with support: on the preferred controller
    USHORT TpgIdentifier;       // with support: the path's target port group
    ULONG TargetPortIdentifier; // with support: the path's relative target port
    ULONG Reserved2;
    ULONGLONG Reserved3;
} GM_WMI_LB_PATH_V2, *PGM_WMI_LB_PATH_V2;
static_assert(
    sizeof(GM_WMI_LB_PATH_V2) == 64 && offsetof(GM_WMI_LB_PATH_V2, Reserved) == 8 &&
    offsetof(GM_WMI_LB_PATH_V2, PathWeight) == 16 && offsetof(GM_WMI_LB_PATH_V2, PrimaryPath) == 20 &&
    offsetof(GM_WMI_LB_PATH_V2, OptimizedPath) == 24 && offsetof(GM_WMI_LB_PATH_V2, PreferredPath) == 28 &&
    offsetof(GM_WMI_LB_PATH_V2, FailedPath) == 32 && offsetof(GM_WMI_LB_PATH_V2, TpgState) == 36 &&
    offsetof(GM_WMI_LB_PATH_V2, AluaMode) == 40 && offsetof(GM_WMI_LB_PATH_V2, SymmetricAccess) == 44 &&
    offsetof(GM_WMI_LB_PATH_V2, TpgPreferred) == 45 && offsetof(GM_WMI_LB_PATH_V2, TpgIdentifier) == 46 &&
    offsetof(GM_WMI_LB_PATH_V2, TargetPortIdentifier) == 48 && offsetof(GM_WMI_LB_PATH_V2, Reserved2) == 52 &&
    offsetof(GM_WMI_LB_PATH_V2, Reserved3) == 56);

// The version 1 entry: the first 24 bytes of the version 2 one.
constexpr ULONG GM_WMI_LB_PATH_V1_SIZE = 24;
constexpr ULONG GM_WMI_LB_PATH_V2_SIZE = sizeof(GM_WMI_LB_PATH_V2);
static_assert(offsetof(GM_WMI_LB_PATH_V2, OptimizedPath) == GM_WMI_LB_PATH_V1_SIZE);

// The supported policies record: one policy, MPIO's vendor-specific one.
typedef struct _GM_WMI_SUPPORTED_POLICIES {
    ULONG Count; // 1
    ULONG Reserved;
    ULONG Version; // 2
    ULONG Policy;  // GM_WMI_VENDOR_POLICY
    ULONGLONG Reserved2;
} GM_WMI_SUPPORTED_POLICIES, *PGM_WMI_SUPPORTED_POLICIES;
static_assert(sizeof(GM_WMI_SUPPORTED_POLICIES) == 24 && offsetof(GM_WMI_SUPPORTED_POLICIES, Version) == 8 &&
              offsetof(GM_WMI_SUPPORTED_POLICIES, Policy) == 12 &&
              offsetof(GM_WMI_SUPPORTED_POLICIES, Reserved2) == 16);

// Bytes a policy record of Version (1 or 2) with PathCount entries takes.
constexpr ULONG GmWmiPolicySize(ULONG Version, ULONG PathCount) {
    return (ULONG)sizeof(GM_WMI_LB_POLICY) +
           PathCount * (Version == 1 ? GM_WMI_LB_PATH_V1_SIZE : GM_WMI_LB_PATH_V2_SIZE);
}

// The DSM's unique identifier of this load: made afresh at every load from
// the load time, the fine-grained uptime and a load sequence number, so two
// loads never share it.  It never is, nor derives from, an address.
VOID GmWmiInitialize(VOID);
ULONGLONG GmWmiUniqueId(VOID);

// The load-balance policy record of the disk whose paths DsmIds lists.
// STATUS_INVALID_PARAMETER (data length 0) for no, too many or unknown
// identifiers; STATUS_BUFFER_TOO_SMALL with the needed length when BufferSize
// is short.  Takes the driver-wide and the disk's lock for the path walk.
NTSTATUS DsmpQueryLoadBalancePolicy(PDsmContext Context, PDSM_IDS DsmIds, ULONG Version, ULONG BufferSize,
                                    PULONG DataLength, PUCHAR Buffer);

// The supported policies record (24 bytes).
NTSTATUS DsmpQuerySupportedLBPolicies(PDsmContext Context, PDSM_IDS DsmIds, ULONG BufferSize, ULONG Version,
                                      PULONG DataLength, PUCHAR Buffer);

// The set-policy method: changes nothing.  Buffer holds a policy record as
// input (InBufferSize bytes) and receives the 32-bit method result, which is
// also returned: 0 when the requested policy is GM_WMI_VENDOR_POLICY,
// STATUS_NOT_SUPPORTED for any other, STATUS_INVALID_PARAMETER for an input
// too short to hold the policy.  An output below 4 bytes gets the needed
// size 4 and STATUS_BUFFER_TOO_SMALL, and nothing is written.
NTSTATUS DsmpSetLoadBalancePolicy(PDsmContext Context, PDSM_IDS DsmIds, ULONG Version, ULONG InBufferSize,
                                  PULONG OutBufferSize, PUCHAR Buffer);

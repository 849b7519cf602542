// OstrelDSM registry settings and per-model tunables: the registry access
// routines, every load-time read, the two model tables and the per-product
// tunable routines behind the control requests 15 to 18.
//
// Runs at passive level only; nothing here takes a spin lock.
#include "registry.h"

#include "pathselect.h"

#include "trace.h"

ULONG gT2Delay = GM_T2_DELAY_DEFAULT;
PCWSTR gGmServiceKeyPath = NULL;

// ---------------------------------------------------------------------------
// Tables

// Both rows name the same values, so every model shares one retry delay, one
// repeat-error limit and one repeat interval.
const GM_VALUE_NAMES gGmValueNameTable[] = {
    {"ZQM", u"SVCDelay", u"RepeatError", u"RepeatInterval"},
    {"KT58800", u"SVCDelay", u"RepeatError", u"RepeatInterval"},
    {GM_VALUE_NAMES_END, u"", u"", u""},
};

// The same values stand in both rows but the model code and the
// identification text.  Every model code of the device support table has a
// row.
const GM_MODEL_SETTINGS gGmModelSettingsTable[] = {
    {
        .ModelCode = DD_MODEL_ZQM,
        .Unused04 = 0,
        .Unused08 = 2,
        .BypassThreshold = 3,
        .Unused10 = 32,
        .DefaultPolicy = DD_LB_LEAST_IO_AND_WEIGHT,
        .AdapterWeight = {80, 90, 10, 10},
        .IdByte0 = 0x12,
        .IdByte1 = 0x00,
        .IdSource = GM_ID_SOURCE_SERIAL,
        .IdByte3 = 0x00,
        .Unused2C = 0,
        .SinglePathRetryLimit = 2,
        .DeadFailbackLimit = 2,
        .Unused38 = 50000,
        .Unused3C = 0,
        .Unused40 = {0x83, 0x01},
        .IdText = "KORVAL  ZQM",
        .Unused5C = 3,
        .Unused60 = 13,
    },
    {
        .ModelCode = DD_MODEL_KT58800,
        .Unused04 = 0,
        .Unused08 = 2,
        .BypassThreshold = 3,
        .Unused10 = 32,
        .DefaultPolicy = DD_LB_LEAST_IO_AND_WEIGHT,
        .AdapterWeight = {80, 90, 10, 10},
        .IdByte0 = 0x12,
        .IdByte1 = 0x00,
        .IdSource = GM_ID_SOURCE_SERIAL,
        .IdByte3 = 0x00,
        .Unused2C = 0,
        .SinglePathRetryLimit = 2,
        .DeadFailbackLimit = 2,
        .Unused38 = 50000,
        .Unused3C = 0,
        .Unused40 = {0x83, 0x01},
        .IdText = "KORVAL  KT58800",
        .Unused5C = 7,
        .Unused60 = 13,
    },
};
const ULONG gGmModelSettingsCount = ARRAYSIZE(gGmModelSettingsTable);

// TRUE when Text begins with Prefix.
static BOOLEAN GmBeginsWith(PCSTR Text, PCSTR Prefix) {
    for (; *Prefix != '\0'; Prefix++, Text++) {
        if (*Text != *Prefix)
            return FALSE;
    }
    return TRUE;
}

static BOOLEAN GmIsValueNamesEnd(PCGM_VALUE_NAMES Row) {
    return RtlEqualMemory(Row->ProductId, GM_VALUE_NAMES_END, sizeof(GM_VALUE_NAMES_END));
}

PCGM_VALUE_NAMES GmFindValueNames(PCSTR ProductId) {
    if (ProductId == NULL)
        return NULL;
    for (PCGM_VALUE_NAMES row = gGmValueNameTable; !GmIsValueNamesEnd(row); row++) {
        if (row->ProductId[0] != '\0' && GmBeginsWith(ProductId, row->ProductId))
            return row;
    }
    return NULL;
}

ULONG GmFindModelRow(ULONG ModelCode) {
    for (ULONG i = 0; i < gGmModelSettingsCount; i++) {
        if (gGmModelSettingsTable[i].ModelCode == ModelCode)
            return i;
    }
    return GM_MODEL_ROW_NONE;
}

PCGM_MODEL_SETTINGS GmModelSettings(ULONG RowIndex) {
    return RowIndex < gGmModelSettingsCount ? &gGmModelSettingsTable[RowIndex] : NULL;
}

// ---------------------------------------------------------------------------
// Registry access

NTSTATUS GmRegGetDword(PCWSTR Path, PCWSTR ValueName, PULONG Value) {
    if (Path == NULL || ValueName == NULL || Value == NULL)
        return STATUS_INVALID_PARAMETER;

    // The value is required and stored straight into the place.  The type
    // check keeps a value of another type (a REG_SZ written by hand) out of a
    // 4-byte place: the query fails and the place keeps what it held.
    RTL_QUERY_REGISTRY_TABLE query[2];
    RtlZeroMemory(query, sizeof(query));
    query[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    query[0].Name = const_cast<PWSTR>(ValueName);
    query[0].EntryContext = Value;
    query[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    query[0].DefaultData = Value;
    query[0].DefaultLength = sizeof(ULONG);

    NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, Path, query, NULL, NULL);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_CFG_ERR, "GmRegGetDword - RtlQueryRegistryValues FAILED, status %08x.", status);
    return status;
}

NTSTATUS GmRegSetDword(PCWSTR Path, PCWSTR ValueName, PULONG Value) {
    if (Path == NULL || ValueName == NULL || Value == NULL)
        return STATUS_INVALID_PARAMETER;
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, Path, ValueName, REG_DWORD, Value, sizeof(ULONG));
}

BOOLEAN GmIsDiskPolicy(ULONG Policy) {
    // 0 asks for the model's default and is never kept; a value without a
    // row would make every request of the disk fail in path selection.
    return GmLbPolicy(Policy) != NULL;
}

// Opens (Create FALSE) or opens-or-creates (Create TRUE, non-volatile) a key
// by its absolute path, for full access with a kernel handle.
static NTSTATUS GmOpenKey(PCWSTR Path, BOOLEAN Create, PHANDLE Key) {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    RtlInitUnicodeString(&name, Path);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!Create)
        return ZwOpenKey(Key, KEY_ALL_ACCESS, &attributes);
    ULONG disposition = 0;
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

// Reads a REG_DWORD of an open key; anything else is
// STATUS_OBJECT_TYPE_MISMATCH and leaves *Value alone.
static NTSTATUS GmQueryDwordValue(HANDLE Key, PCWSTR ValueName, PULONG Value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, sizeof(buffer), &length);
    if (!NT_SUCCESS(status))
        return status;
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
        return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(Value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS GmGetPolicyValue(PCWSTR PoliciesPath, PCWSTR ParametersPath, PCWSTR ValueName, PULONG Found,
                          PULONG Value) {
    if (Found != NULL)
        *Found = 0;
    if (PoliciesPath == NULL || ParametersPath == NULL || ValueName == NULL || Found == NULL ||
        Value == NULL) {
        GM_TRACE(DL_IO_ERR, "Invalid Registry buffer for LBQuery");
        return STATUS_UNSUCCESSFUL;
    }

    HANDLE policies = NULL;
    NTSTATUS status = GmOpenKey(PoliciesPath, FALSE, &policies);
    if (!NT_SUCCESS(status)) {
        // First disk of this host (or the key was deleted): make the key so
        // the disk's policy can be kept.  "Parameters" is normally made at
        // install time; it is made here too when it is missing.
        HANDLE parameters = NULL;
        status = GmOpenKey(ParametersPath, TRUE, &parameters);
        if (NT_SUCCESS(status)) {
            status = GmOpenKey(PoliciesPath, TRUE, &policies);
            ZwClose(parameters);
        }
        if (!NT_SUCCESS(status)) {
            GM_TRACE(DL_LOAD_ERR, "Unable to create Policies keys");
            return status;
        }
        ZwClose(policies);
        return status;
    }

    ULONG policy = 0;
    status = GmQueryDwordValue(policies, ValueName, &policy);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_LOAD_ERR, "Unable to acquire registry value");
    } else if (!GmIsDiskPolicy(policy)) {
        // Kept by hand or by an older driver: taken unchanged it would fail
        // every request of the disk, so the model's default wins instead.
        GM_TRACE(DL_LOAD_ERR,
                 "GmGetPolicyValue(%d) policy %d in registry is not a load-balance policy, ignored.",
                 __LINE__, policy);
        status = STATUS_INVALID_PARAMETER;
    } else {
        *Value = policy;
        *Found = 1;
    }
    ZwClose(policies);
    return status;
}

// ---------------------------------------------------------------------------
// Load-time reads

NTSTATUS GmReadTraceMask(PCUNICODE_STRING RegistryPath) {
    if (RegistryPath == NULL || RegistryPath->Buffer == NULL)
        return STATUS_INVALID_PARAMETER;

    // DriverEntry's path need not end with a NUL: open the key by the counted
    // string instead of handing the text to RtlQueryRegistryValues.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(RegistryPath),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return status;

    // The current word is the default: a failed read changes nothing.
    ULONG mask = (ULONG)ReadNoFence(&gGmTraceFlags);
    status = GmQueryDwordValue(key, u"TraceMask", &mask);
    ZwClose(key);
    if (NT_SUCCESS(status) && (LONG)mask != ReadNoFence(&gGmTraceFlags)) {
        InterlockedExchange(&gGmTraceFlags, (LONG)mask);
        DbgPrint("Set trace flags to %08x.\n", mask);
    }
    return status;
}

NTSTATUS GmReadTraceFlag(PCWSTR RegistryPathCopy) {
    if (RegistryPathCopy == NULL) {
        GM_TRACE(DL_LOAD_TRC, "GmReadTraceFlag(%d) insufficient memory.", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }

    ULONG flags = 0;
    NTSTATUS status = GmRegGetDword(RegistryPathCopy, u"traceflag", &flags);
    if (NT_SUCCESS(status))
        GM_TRACE(DL_LOAD_TRC, "GmReadTraceFlag(%d) traceflag %x status %x \n", __LINE__, flags, status);
    else
        GM_TRACE(DL_LOAD_TRC, "GmReadTraceFlag(%d) registry read failed traceflag %x status %x", __LINE__,
                 flags, status);

    // Categories are only ever added here; DD_IOC_SET_TRACE_LEVEL removes them.
    LONG old = InterlockedOr(&gGmTraceFlags, (LONG)(flags | DD_TRACE_FLAGS));
    GM_TRACE(
        DL_LOAD_TRC,
        "GmReadTraceFlag(%d) old traceflag %x, registry traceflag %x, new traceflag %x, DD_TRACE_FLAGS %x\n",
        __LINE__, (ULONG)old, flags, (ULONG)old | flags | DD_TRACE_FLAGS, DD_TRACE_FLAGS);

    if (!NT_SUCCESS(status))
        return status;
    return flags != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS GmReadT2Delay(PCWSTR RegistryPathCopy) {
    if (RegistryPathCopy == NULL) {
        GM_TRACE(DL_LOAD_TRC, "GmReadT2Delay(%d) insufficient memory.", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = GmRegGetDword(RegistryPathCopy, u"T2Delay", &gT2Delay);
    GM_TRACE(DL_LOAD_TRC, "GmReadT2Delay(%d) status %x \n", __LINE__, status);
    return status;
}

// ---------------------------------------------------------------------------
// Per-model tunables

ULONG GmEffectiveRetryDelay(ULONG Delay) {
    // A value above GM_RETRY_DELAY_MAX is a slip: the disk retries at once.
    return Delay > GM_RETRY_DELAY_MAX ? 0 : Delay;
}

NTSTATUS GmGetRetryDelay(PCSTR ProductId, PULONG Delay) {
    PCGM_VALUE_NAMES row = GmFindValueNames(ProductId);
    if (row == NULL || Delay == NULL)
        return STATUS_INVALID_PARAMETER;

    // Absent: no delay, the retry goes out as soon as MPIO sends it.
    *Delay = 0;
    NTSTATUS status = GmRegGetDword(gGmServiceKeyPath, row->RetryDelayName, Delay);
    GM_TRACE(DL_CFG_DETAIL, "GmGetRetryDelay(%d) in registry prod_id=%s, delay=%d, status=%d ", __LINE__,
             ProductId, *Delay, status);
    return status;
}

NTSTATUS GmSetRetryDelay(PCSTR ProductId, ULONG Delay) {
    PCGM_VALUE_NAMES row = GmFindValueNames(ProductId);
    if (row == NULL)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status = GmRegSetDword(gGmServiceKeyPath, row->RetryDelayName, &Delay);
    GM_TRACE(DL_CFG_DETAIL, "GmSetRetryDelay(%d) in registry prod_id=%s, delay=%d, status=%d", __LINE__,
             ProductId, Delay, status);
    return status;
}

NTSTATUS GmGetRepeatError(PCSTR ProductId, PULONG RepeatError, PULONG RepeatInterval) {
    PCGM_VALUE_NAMES row = GmFindValueNames(ProductId);
    if (row == NULL || RepeatError == NULL || RepeatInterval == NULL)
        return STATUS_INVALID_PARAMETER;

    *RepeatError = 0;
    *RepeatInterval = 0;

    // Absent or out of range: the qualified 5 (see GM_REPEAT_ERROR_MIN).
    NTSTATUS status = GmRegGetDword(gGmServiceKeyPath, row->RepeatErrorName, RepeatError);
    if (*RepeatError < GM_REPEAT_ERROR_MIN || *RepeatError > GM_REPEAT_ERROR_MAX)
        *RepeatError = GM_REPEAT_ERROR_DEFAULT;
    GM_TRACE(DL_CFG_DETAIL, "GmGetRepeatError(%d) prod_id=%s, RepeatError=%d, status=%d ", __LINE__,
             ProductId, *RepeatError, status);

    // Absent, 0 or above 30 seconds: 5 (see GM_REPEAT_INTERVAL_MAX).
    status = GmRegGetDword(gGmServiceKeyPath, row->RepeatIntervalName, RepeatInterval);
    if (*RepeatInterval == 0 || *RepeatInterval > GM_REPEAT_INTERVAL_MAX)
        *RepeatInterval = GM_REPEAT_INTERVAL_DEFAULT;
    GM_TRACE(DL_CFG_DETAIL, "GmGetRepeatInterval(%d) prod_id=%s, RepeatInterval=%d, status=%d ", __LINE__,
             ProductId, *RepeatInterval, status);
    return status;
}

NTSTATUS GmSetRepeatError(PCSTR ProductId, ULONG RepeatError, ULONG RepeatInterval) {
    PCGM_VALUE_NAMES row = GmFindValueNames(ProductId);
    if (row == NULL)
        return STATUS_INVALID_PARAMETER;

    // The control request has checked the ranges; GM_REPEAT_UNCHANGED lets a
    // caller change one value alone.
    NTSTATUS status = STATUS_SUCCESS;
    if (RepeatError != GM_REPEAT_UNCHANGED) {
        status = GmRegSetDword(gGmServiceKeyPath, row->RepeatErrorName, &RepeatError);
        GM_TRACE(DL_CFG_DETAIL, "GmSetRepeatError(%d) set in registry prod_id=%s, RepeatError=%d, status=%d",
                 __LINE__, ProductId, RepeatError, status);
    }
    if (RepeatInterval != GM_REPEAT_UNCHANGED) {
        status = GmRegSetDword(gGmServiceKeyPath, row->RepeatIntervalName, &RepeatInterval);
        GM_TRACE(DL_CFG_DETAIL,
                 "GmSetRepeatInterval(%d) set in registry prod_id=%s, RepeatInterval=%d, status=%d", __LINE__,
                 ProductId, RepeatInterval, status);
    }
    return status;
}

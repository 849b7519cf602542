// OstrelDSM: the host's persistent-reservation key.
#include "resv_prkey.h"

#include "registry.h"
#include "trace.h"

// Makes the key this host registers with and keeps it in the registry for the next load.
// GmGetPRKey has to run first: it reads the stored halves into gPreviousPRKey before GmSetPRKey
// overwrites them with those of gPRKey. Both build the registry path through GmBuildParametersPath
// and free it before they return. The three globals are written without a lock.
ULONGLONG gPRKey;
ULONGLONG gPreviousPRKey;
BOOLEAN gPRKeySaved;

// "<service key>\Parameters" in a paged buffer the caller frees; NULL when
// the registry path copy is missing or the buffer cannot be had (twice).
static PWCHAR GmBuildParametersPath(PDsmContext Context) {
    static const WCHAR suffix[] = u"\\Parameters";
    if (Context->RegistryPath.Buffer == NULL)
        return NULL;
    // Room for the path at its maximum length, the suffix and the NUL.
    SIZE_T bytes = (SIZE_T)Context->RegistryPath.MaximumLength + 25;
    // The suffix is 11 characters and a NUL at 2 bytes each, 24 bytes in all; a longer one must
    // raise the 25 above too.
    static_assert(sizeof(suffix) <= 25);
    PWCHAR path = (PWCHAR)ExAllocatePoolWithTag(PagedPool, bytes, GM_POOL_TAG);
    if (path == NULL)
        path = (PWCHAR)ExAllocatePoolWithTag(PagedPool, bytes, GM_POOL_TAG);
    if (path == NULL)
        return NULL;
    if (!NT_SUCCESS(RtlStringCbPrintfW(path, bytes, u"%s%s", Context->RegistryPath.Buffer, suffix))) {
        ExFreePoolWithTag(path, GM_POOL_TAG);
        return NULL;
    }
    return path;
}

VOID GmGetPRKey(PDsmContext Context) {
    ULONG low = 0, high = 0;
    gPreviousPRKey = 0;
    PWCHAR parameters = GmBuildParametersPath(Context);
    if (parameters != NULL) {
        // Both halves must be read, or the previous key stays 0, which counts as no key; half a
        // key would match nothing this host registered.
        if (NT_SUCCESS(GmRegGetDword(parameters, u"Key0", &low)) &&
            NT_SUCCESS(GmRegGetDword(parameters, u"Key1", &high)))
            gPreviousPRKey = (ULONGLONG)high << 32 | low;
        ExFreePoolWithTag(parameters, GM_POOL_TAG);
    }
    GM_TRACE(DL_LOAD_TRC, "GmGetPRKey(%d) The previous key is %08x-%08x.", __LINE__,
             (ULONG)(gPreviousPRKey >> 32), (ULONG)gPreviousPRKey);

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts 100-nanosecond units, so a later load gets a different key as long as the
    // clock has moved on.
    gPRKey = (ULONGLONG)now.QuadPart;
    gPRKeySaved = FALSE;
    GM_TRACE(DL_LOAD_TRC, "GmGetPRKey(%d) set PR key to: %08x-%08x", __LINE__, (ULONG)(gPRKey >> 32),
             (ULONG)gPRKey);
}

NTSTATUS GmSetPRKey(PDsmContext Context) {
    PWCHAR parameters = GmBuildParametersPath(Context);
    if (parameters == NULL) {
        GM_TRACE(DL_LOAD_ERR, "GmSetPRKey(%d) fail to allocate memory.", __LINE__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A key of 0x01DA000012345678 is stored as Key0 = 0x12345678 and Key1 = 0x01DA0000, the order
    // GmGetPRKey joins them in.
    ULONG low = (ULONG)gPRKey;
    ULONG high = (ULONG)(gPRKey >> 32);
    NTSTATUS status = GmRegSetDword(parameters, u"Key0", &low);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_LOAD_ERR, "GmSetPRKey(%d) Fail to write key0, status %08x.", __LINE__, status);
    } else {
        status = GmRegSetDword(parameters, u"Key1", &high);
        if (!NT_SUCCESS(status))
            GM_TRACE(DL_LOAD_ERR, "GmSetPRKey(%d) Fail to write key1, status %08x.", __LINE__, status);
    }
    // Set only once both halves are written; a failed write leaves the flag as it was.
    if (NT_SUCCESS(status))
        gPRKeySaved = TRUE;
    ExFreePoolWithTag(parameters, GM_POOL_TAG);
    return status;
}

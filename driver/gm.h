// OstrelDSM: what every source file of the driver shares.
#pragma once

#include <ntddk.h>
#include <ntstrsafe.h>

#include "ddioctl.h"

// A pool tag as the debugger shows it: the four characters in memory order.
constexpr ULONG GmMakeTag(const char (&text)[5]) {
    return (ULONG)(UCHAR)text[0] | (ULONG)(UCHAR)text[1] << 8 | (ULONG)(UCHAR)text[2] << 16 |
           (ULONG)(UCHAR)text[3] << 24;
}

// The driver's own allocations.
constexpr ULONG GM_POOL_TAG = GmMakeTag("Qdsm");

// A nonpaged allocation under the driver's tag, tried once more when the
// first try fails (pool is often short only for a moment).  Not zeroed.
inline PVOID GmAllocateNonPaged(SIZE_T NumberOfBytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, NumberOfBytes, GM_POOL_TAG);
    if (block == NULL)
        block = ExAllocatePoolWithTag(NonPagedPool, NumberOfBytes, GM_POOL_TAG);
    return block;
}

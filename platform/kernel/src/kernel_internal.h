// What the parts of the kernel stand-in share among themselves.
#pragma once

#include <string>

#include "ntddk.h"

// An object type: its name, the routine that frees a body when the last
// reference goes, and (may be NULL) the one that runs when the last handle
// is closed.
struct _OBJECT_TYPE {
    const char* Name;
    void (*Delete)(PVOID Body);
    void (*Cleanup)(PVOID Body);
};

namespace simk::detail {

// Object manager.  Bodies are allocated behind a small header that holds
// the type and the reference count.
PVOID ObCreateObject(POBJECT_TYPE Type, size_t BodySize);                    // zeroed body, one reference
HANDLE ObCreateHandle(PVOID Body);                                           // the handle holds a reference
NTSTATUS ObReferenceByHandle(HANDLE Handle, POBJECT_TYPE Type, PVOID* Body); // Type may be NULL
POBJECT_TYPE ObTypeOf(PVOID Body);
void ObCloseAllHandles(); // at Stop()
// The object's name, if it has one, goes with it (io_namespace.cpp).
void ForgetNamedObject(PVOID Body);

// Pool tag of the strings Rtl routines allocate (paged pool) and
// RtlFreeUnicodeString/RtlFreeAnsiString free: "Strg".
constexpr ULONG RTL_STRING_TAG = 0x67727453;

// Verifier checks shared by every part.
// Fails unless the caller runs below DISPATCH_LEVEL and holds no spin lock.
void VerifyPassive(const char* routine);

} // namespace simk::detail

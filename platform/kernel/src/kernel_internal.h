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

// User-mode callers (user.cpp).  An event object lent by a user process is
// backed by the caller's eventfd instead of the dispatcher: its header
// carries USER_EVENT_OBJECT, and the event routines hand it to these.
constexpr UCHAR USER_EVENT_OBJECT = 0x40;
inline bool IsUserEvent(const KEVENT* Event) {
    return Event != nullptr && Event->Header.Type == USER_EVENT_OBJECT;
}
LONG SetUserEvent(PKEVENT Event);
LONG ResetUserEvent(PKEVENT Event);
LONG ReadUserEvent(PKEVENT Event);
void DeleteUserEvent(PKEVENT Event); // the last reference went: closes the descriptor
// ObReferenceObjectByHandle from UserMode on a thread that carries a user
// request: resolves the handle in the request's process.  False when the
// thread carries none (then the handle is the kernel's, as for a system
// thread).
bool ReferenceUserHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE Type, PVOID* Object,
                         POBJECT_HANDLE_INFORMATION HandleInformation, NTSTATUS* Status);
// MmProbeAndLockPages from UserMode: the host address of [Address, Address +
// Length) inside the window of the current request and the process that owns
// it; raises STATUS_ACCESS_VIOLATION when the range is not the caller's.
PVOID ProbeUserRange(PVOID Address, ULONG Length, PVOID* Process);

// Verifier checks shared by every part.
// Fails unless the caller runs below DISPATCH_LEVEL and holds no spin lock.
void VerifyPassive(const char* routine);

} // namespace simk::detail

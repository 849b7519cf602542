// Basic kernel types with the widths they have on 64-bit Windows, the status
// type, counted strings and doubly linked lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Supplies the scalar widths, status tests, counted strings and list operations that kernel-style
// code relies on, built on fixed-width standard types and compiler builtins. Doubly linked lists
// are circular: InitializeListHead must link a head to itself before the other routines use it,
// and CONTAINING_RECORD turns an embedded link back into its record. Insertion and removal compare
// neighbouring links before writing and call RtlFailListCorruption on a mismatch. Nothing here
// locks, so callers must serialise access to a shared list.
#define VOID void
#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define FORCEINLINE inline

typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
// Not long, which is 8 bytes on 64-bit Unix-like hosts and would break the record layouts.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t SIZE_T;
typedef ULONG_PTR KAFFINITY;
// One byte wide: storing 0x100 leaves 0, so reduce flag tests to TRUE or FALSE first.
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef char16_t WCHAR;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(BOOLEAN) == 1);
static_assert(sizeof(ULONG_PTR) == sizeof(void*) && sizeof(HANDLE) == 8);

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
// Tests the sign bit, so informational codes pass and warnings fail: 0x40000000 is positive,
// 0x80000005 negative.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
#define InlineIsEqualGUID IsEqualGUID

// Counted strings: Length and MaximumLength are in bytes; Buffer need not be
// NUL-terminated.
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING* PCANSI_STRING;

// For u"abc" this gives Length 6 and MaximumLength 8. Pass an array or literal, since a pointer
// would yield the pointer's size; the cast drops const, so a literal's Buffer must not be written.
#define RTL_CONSTANT_STRING(s)                                                                               \
    { sizeof(s) - sizeof((s)[0]), sizeof(s), const_cast<std::remove_cvref_t<decltype((s)[0])>*>(s) }

// Doubly linked lists.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// A field at offset 16 with address 0x1010 gives 0x1000. Nothing checks the address, so never pass
// a list head.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// The compiler's bit scans: the index of the lowest (highest) set bit of
// Mask, FALSE when Mask is 0.
inline BOOLEAN BitScanForward(PULONG Index, ULONG Mask) {
    // The builtin is undefined for 0, and *Index stays unwritten then. Mask 0x28 gives 3 here and
    // 31 - 26 = 5 in BitScanReverse.
    if (Mask == 0)
        return FALSE;
    *Index = (ULONG)__builtin_ctz(Mask);
    return TRUE;
}
inline BOOLEAN BitScanReverse(PULONG Index, ULONG Mask) {
    if (Mask == 0)
        return FALSE;
    *Index = 31u - (ULONG)__builtin_clz(Mask);
    return TRUE;
}

// The verifier treats a corrupted list link as a kernel would: it stops the
// machine (see RtlFailFast in ntddk.h).
extern "C++" [[noreturn]] void RtlFailListCorruption(PLIST_ENTRY Entry);

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    return ListHead->Flink == ListHead;
}

FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY prev = Entry->Blink;
    // Both neighbours are checked before either is written. Entry keeps its stale links.
    if (next->Blink != Entry || prev->Flink != Entry)
        RtlFailListCorruption(Entry);
    prev->Flink = next;
    next->Blink = prev;
    // Equal neighbours mean only the head is left, so TRUE says the list is now empty.
    return next == prev;
}

FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    // On an empty list this is the head itself, which passes the checks and is returned; call
    // IsListEmpty first. RemoveTailList behaves alike.
    PLIST_ENTRY entry = ListHead->Flink;
    RemoveEntryList(entry);
    return entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Blink;
    RemoveEntryList(entry);
    return entry;
}

FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    // On an empty list prev is the head, so the same four writes serve both cases. Entry must not
    // already be on a list.
    PLIST_ENTRY prev = ListHead->Blink;
    if (prev->Flink != ListHead)
        RtlFailListCorruption(ListHead);
    Entry->Flink = ListHead;
    Entry->Blink = prev;
    prev->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY next = ListHead->Flink;
    if (next->Blink != ListHead)
        RtlFailListCorruption(ListHead);
    Entry->Flink = next;
    Entry->Blink = ListHead;
    next->Blink = Entry;
    ListHead->Flink = Entry;
}

FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    // An empty list returns NULL and stays unchanged.
    if (first != NULL)
        ListHead->Next = first->Next;
    return first;
}

// The user-mode system interface that the product's programs use, on this
// machine: types, constants and error codes with their Windows values, and
// the functions of libostrelwin32.
//
// Differences a program can see
//   - WCHAR is char16_t (16 bits, as on Windows), so wide text is written
//     u"..." rather than L"...". ANSI text is taken and returned as UTF-8.
//   - Names that start with \\.\ open devices of the machine (found through
//     OSTREL_MACHINE); every other name is a POSIX path, used as given.
//   - Requests on a synchronous device handle are carried one at a time; a
//     second thread's request waits for the first to finish. A device opened
//     with FILE_FLAG_OVERLAPPED takes several requests in flight: ReadFile,
//     WriteFile and DeviceIoControl with an OVERLAPPED return FALSE with
//     ERROR_IO_PENDING (never TRUE), complete in any order, and are collected
//     with GetOverlappedResult or by waiting on the OVERLAPPED's event. There
//     are no completion ports or completion routines, the handle itself cannot
//     be waited on, and CloseHandle waits for the requests in flight to finish.
//   - CancelIo and CancelIoEx end a request for the program at once; the
//     machine still carries it out (a cancelled write may have reached the
//     disk) and its answer is dropped, the caller's buffer left as it was.
//     A synchronous handle's request is not cancelled: it runs to its end.
//   - Handles cannot be waited on, duplicated or inherited unless said below;
//     asynchronous handles of plain files, named events and
//     WaitForMultipleObjects with bWaitAll are refused with
//     ERROR_NOT_SUPPORTED. Share modes are not enforced.
//   - The registry is the machine's hive: HKEY_LOCAL_MACHINE, and
//     HKEY_CLASSES_ROOT as its SOFTWARE\Classes.
//   - Every header here compiles as C (C89 with GNU extensions and later) and
//     as C++; C_ASSERT pins the layouts in both.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstring>
#endif
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sal.h"
#include "basetsd.h"

#ifdef __cplusplus
#define OSTREL_EXTERN_C_BEGIN extern "C" {
#define OSTREL_EXTERN_C_END }
#define C_ASSERT(expression) static_assert(expression, #expression)
#else
#define OSTREL_EXTERN_C_BEGIN
#define OSTREL_EXTERN_C_END
#define C_ASSERT(expression) _Static_assert(expression, #expression)
#endif

// A function of Windows that libostrelwin32 does not have in this form (the
// wide forms of most): declared so that a call to it, or a UNICODE build
// reaching it through the generic name, stops at compile time with the text
// given instead of failing to link or passing wide text where narrow is read.
#if defined(__has_attribute)
#if __has_attribute(unavailable)
#define OSTREL_UNAVAILABLE(text) __attribute__((unavailable(text)))
#endif
#endif
#ifndef OSTREL_UNAVAILABLE
#define OSTREL_UNAVAILABLE(text) __attribute__((error(text)))
#endif
#define OSTREL_NO_WIDE_FORM                                                                                  \
    OSTREL_UNAVAILABLE(                                                                                      \
        "libostrelwin32 has only the ANSI form of this function: call its ...A form, or build "              \
        "without UNICODE")

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

// Calling conventions: on 64-bit Windows there is one, so each is empty.
#ifndef __cdecl
#define __cdecl
#endif
#ifndef __stdcall
#define __stdcall
#endif
#define VOID void
#define WINAPI
#define APIENTRY
#define CALLBACK
#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#define CONST const

typedef int BOOL;
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
// One type with __int64, INT64 and LONG64 (basetsd.h), as on Windows.
__extension__ typedef __int64 LONGLONG;
__extension__ typedef unsigned __int64 ULONGLONG;
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR; // what u"" gives in C
#endif
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef DWORD DEVICE_TYPE;

// Text of the program's choice: with UNICODE defined, TCHAR is WCHAR, TEXT("x")
// is u"x" and each generic function name (CreateFile) is the wide form
// (CreateFileW); without it they are CHAR, "x" and the ANSI form
// (CreateFileA). Wide forms that libostrelwin32 does not have are declared
// unavailable (see OSTREL_UNAVAILABLE), so a UNICODE build that reaches one
// does not compile.
#ifdef UNICODE
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#error "UNICODE needs C11 or C++: wide text here is written u\"...\""
#endif
typedef WCHAR TCHAR, *PTCHAR;
typedef WCHAR TBYTE, *PTBYTE;
#define __TEXT(text) u##text
#else
typedef CHAR TCHAR, *PTCHAR;
typedef UCHAR TBYTE, *PTBYTE;
#define __TEXT(text) text
#endif
#define TEXT(text) __TEXT(text)
typedef TCHAR* PTSTR;
typedef TCHAR* LPTSTR;
typedef const TCHAR* PCTSTR;
typedef const TCHAR* LPCTSTR;

C_ASSERT(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(HANDLE) == 8);
C_ASSERT(sizeof(INT_PTR) == 8 && sizeof(UINT_PTR) == 8 && sizeof(LONG_PTR) == 8 && sizeof(ULONG_PTR) == 8 &&
         sizeof(DWORD_PTR) == 8 && sizeof(SIZE_T) == 8 && sizeof(SSIZE_T) == 8 && sizeof(HALF_PTR) == 4 &&
         sizeof(UHALF_PTR) == 4 && sizeof(KAFFINITY) == 8);
C_ASSERT(sizeof(INT8) == 1 && sizeof(UINT16) == 2 && sizeof(INT32) == 4 && sizeof(LONG32) == 4 &&
         sizeof(ULONG32) == 4 && sizeof(DWORD32) == 4 && sizeof(INT64) == 8 && sizeof(UINT64) == 8 &&
         sizeof(LONG64) == 8 && sizeof(ULONG64) == 8 && sizeof(DWORD64) == 8);
C_ASSERT(sizeof(__int64) == 8 && sizeof(LONGLONG) == 8 && sizeof(ULONGLONG) == 8 && (LONGLONG)-1 < 0 &&
         (ULONGLONG)-1 > 0 && (INT64)-1 < 0 && (UINT64)-1 > 0 && (LONG64)-1 < 0 && (DWORD64)-1 > 0);
C_ASSERT((SSIZE_T)-1 < 0 && (INT_PTR)-1 < 0 && (LONG_PTR)-1 < 0 && (HALF_PTR)-1 < 0 && (SIZE_T)-1 > 0 &&
         (UINT_PTR)-1 > 0 && (DWORD_PTR)-1 > 0);

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

// The unnamed members let programs write li.LowPart and ov.Offset as they do
// on Windows; the named ones are there for code that spells them out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
#pragma GCC diagnostic pop

C_ASSERT(sizeof(OVERLAPPED) == 32 && sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);

#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | (((WORD)((BYTE)(hi))) << 8)))
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)((WORD)(hi))) << 16)))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))

// The elements of an array (not of a pointer: GCC warns of that), a member's
// offset and size, and the record that holds a member at a given address.
#define ARRAYSIZE(A) (sizeof(A) / sizeof((A)[0]))
#define RTL_NUMBER_OF(A) ARRAYSIZE(A)
#define _countof(A) ARRAYSIZE(A)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address)-offsetof(type, field)))

// The byte swaps of the compiler's intrinsics: a 16-, 32- and 64-bit value
// with its bytes in the other order (big-endian SCSI fields to host order).
static __inline USHORT _byteswap_ushort(USHORT value) {
    return __builtin_bswap16(value);
}
static __inline ULONG _byteswap_ulong(ULONG value) {
    return __builtin_bswap32(value);
}
static __inline ULONGLONG _byteswap_uint64(ULONGLONG value) {
    return __builtin_bswap64(value);
}

#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define EqualMemory RtlEqualMemory
#define MoveMemory RtlMoveMemory
#define CopyMemory RtlCopyMemory
#define FillMemory RtlFillMemory
#define ZeroMemory RtlZeroMemory

// ---------------------------------------------------------------------------
// Access rights, file creation, waits
// ---------------------------------------------------------------------------

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64

#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

// ---------------------------------------------------------------------------
// Error codes
// ---------------------------------------------------------------------------

#define NO_ERROR 0L
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_BAD_LENGTH 24L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_TIMEOUT 1460L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_NOT_IN_EXE 1083L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define RPC_S_SERVER_UNAVAILABLE 1722L

// COM-style results, which strsafe.h and intsafe.h return. FormatMessageA
// gives a result of the Win32 facility the text of its error code.
typedef LONG HRESULT;
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define FACILITY_WIN32 7
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FROM_WIN32(x)                                                                                \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)

// ---------------------------------------------------------------------------
// Errors, handles, files and devices
// ---------------------------------------------------------------------------

OSTREL_EXTERN_C_BEGIN

DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

BOOL CloseHandle(HANDLE hObject);

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// With lpOverlapped, Offset/OffsetHigh give the position. On a synchronous
// handle the transfer is still done before the call returns, and hEvent is
// then set; on an overlapped one lpOverlapped is required and the transfer
// completes later.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
BOOL FlushFileBuffers(HANDLE hFile);

// lpOverlapped only on an overlapped handle (NULL there waits for the request).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
// The result of an overlapped request; bWait waits for it to complete.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait);

// Requests in flight on an overlapped handle end at once with
// ERROR_OPERATION_ABORTED (the OVERLAPPED says so and its event is set):
// CancelIo those the calling thread started, CancelIoEx those of
// lpOverlapped, or of every thread when it is NULL. A request answered
// before the call keeps its result. CancelIoEx fails with ERROR_NOT_FOUND
// when it finds nothing to cancel; CancelIo does not fail then.
BOOL CancelIo(HANDLE hFile);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Whether the request of an OVERLAPPED has ended (with any result).
#ifndef STATUS_PENDING
#define STATUS_PENDING ((DWORD)0x00000103L)
#endif
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

// The rest of Windows' overlapped family is not here: declared so that a
// program reaching it stops at compile time saying what to use instead.
#define OSTREL_NO_COMPLETION_PORTS                                                                           \
    OSTREL_UNAVAILABLE(                                                                                      \
        "libostrelwin32 has no completion ports, completion routines or alertable waits: wait "              \
        "on the OVERLAPPED's event or with GetOverlappedResult")
typedef VOID (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                LPOVERLAPPED lpOverlapped);
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads) OSTREL_NO_COMPLETION_PORTS;
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds) OSTREL_NO_COMPLETION_PORTS;
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped) OSTREL_NO_COMPLETION_PORTS;
BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) OSTREL_NO_COMPLETION_PORTS;
BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) OSTREL_NO_COMPLETION_PORTS;
BOOL GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                           DWORD dwMilliseconds, BOOL bAlertable) OSTREL_NO_COMPLETION_PORTS;
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) OSTREL_NO_COMPLETION_PORTS;
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) OSTREL_NO_COMPLETION_PORTS;
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) OSTREL_NO_COMPLETION_PORTS;
BOOL CancelSynchronousIo(HANDLE hThread)
    OSTREL_UNAVAILABLE("libostrelwin32 runs a synchronous handle's request to its end: open the handle with "
                       "FILE_FLAG_OVERLAPPED and cancel with CancelIoEx");

// The system's text for an error code: FORMAT_MESSAGE_FROM_SYSTEM with
// FORMAT_MESSAGE_IGNORE_INSERTS, one sentence ending in "\r\n".  With
// FORMAT_MESSAGE_ALLOCATE_BUFFER lpBuffer receives a buffer to free with
// LocalFree; otherwise nSize is the room of lpBuffer.  Returns the characters
// written, or 0 (ERROR_MR_MID_NOT_FOUND for a code without a text).
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
typedef void* HLOCAL;
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, void* Arguments);
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, void* Arguments) OSTREL_NO_WIDE_FORM;

// The path of the program's own file (hModule NULL), as the system found it
// when it started the program. The result is the length copied without the
// terminating NUL; a buffer too small gets the path cut to nSize - 1
// characters and a NUL, and the call returns nSize with
// ERROR_INSUFFICIENT_BUFFER. No other module can be named here (there is no
// LoadLibrary): ERROR_MOD_NOT_FOUND.
struct HINSTANCE__;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) OSTREL_NO_WIDE_FORM;

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Local and global memory is fixed: the handle is the block's address.
// LMEM_MOVEABLE and GMEM_MOVEABLE are refused with ERROR_INVALID_PARAMETER
// (there is no LocalLock or GlobalLock). Each frees NULL as a no-op and
// returns NULL once freed.
typedef void* HGLOBAL;
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalFree(HGLOBAL hMem);

// Pages of the process, zeroed, at page-aligned addresses. lpAddress is
// NULL (a new region, MEM_COMMIT and/or MEM_RESERVE) or, with MEM_COMMIT,
// inside a region reserved before. VirtualFree takes MEM_RELEASE with the
// region's base and dwSize 0, or MEM_DECOMMIT of pages within a region.
// Protections: PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE; others are
// refused with ERROR_INVALID_PARAMETER.
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

// ---------------------------------------------------------------------------
// Events, waits and time
// ---------------------------------------------------------------------------

// lpName must be NULL: named events are not modeled.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Events only.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

struct HKEY__;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ                                                                                             \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                                                       \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |  \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                        \
     (~SYNCHRONIZE))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Registry functions return the error code rather than setting the last error.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) OSTREL_NO_WIDE_FORM;
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) OSTREL_NO_WIDE_FORM;
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) OSTREL_NO_WIDE_FORM;
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) OSTREL_NO_WIDE_FORM;
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) OSTREL_NO_WIDE_FORM;
LONG RegCloseKey(HKEY hKey);
// Subkeys in the order of their names (without case), ERROR_NO_MORE_ITEMS past
// the last; ERROR_MORE_DATA when the name does not fit *lpcchName with its
// zero. No class names are kept, and no write times (zero).
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) OSTREL_NO_WIDE_FORM;
// A key without subkeys only (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) OSTREL_NO_WIDE_FORM;
// The key's subkeys and values, and the key itself when lpSubKey names one.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) OSTREL_NO_WIDE_FORM;

// ---------------------------------------------------------------------------
// Locale
// ---------------------------------------------------------------------------

// Only the identifier is kept, per thread (a new thread starts with the system
// default); no text here depends on it.
typedef DWORD LCID;
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NEUTRAL 0x0000
LCID GetThreadLocale(void);
BOOL SetThreadLocale(LCID Locale);

// Language identifiers: a primary language in the low 10 bits and a
// sublanguage above it.  Messages have one language here, so FormatMessage
// takes any of them.
typedef WORD LANGID;
#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))
#define PRIMARYLANGID(lang) ((WORD)(lang)&0x3ff)
#define SUBLANGID(lang) ((WORD)(lang) >> 10)
#define LANG_NEUTRAL 0x00
#define LANG_INVARIANT 0x7f
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define SORT_DEFAULT 0x0
#define MAKELCID(lang, sort) ((DWORD)((((DWORD)((WORD)(sort))) << 16) | ((DWORD)((WORD)(lang)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))

// ---------------------------------------------------------------------------
// Debugger output
// ---------------------------------------------------------------------------

// No debugger listens here: the text goes to standard error, as it is, only
// while the environment variable OSTREL_DEBUG_OUTPUT is set; otherwise it is
// dropped.
void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString) OSTREL_NO_WIDE_FORM;

OSTREL_EXTERN_C_END

#ifdef UNICODE
#define CreateFile CreateFileW
#define FormatMessage FormatMessageW
#define GetModuleFileName GetModuleFileNameW
#define CreateEvent CreateEventW
#define RegOpenKeyEx RegOpenKeyExW
#define RegCreateKeyEx RegCreateKeyExW
#define RegQueryValueEx RegQueryValueExW
#define RegSetValueEx RegSetValueExW
#define RegDeleteValue RegDeleteValueW
#define RegEnumKeyEx RegEnumKeyExW
#define RegDeleteKey RegDeleteKeyW
#define RegDeleteTree RegDeleteTreeW
#define OutputDebugString OutputDebugStringW
#else
#define CreateFile CreateFileA
#define FormatMessage FormatMessageA
#define GetModuleFileName GetModuleFileNameA
#define CreateEvent CreateEventA
#define RegOpenKeyEx RegOpenKeyExA
#define RegCreateKeyEx RegCreateKeyExA
#define RegQueryValueEx RegQueryValueExA
#define RegSetValueEx RegSetValueExA
#define RegDeleteValue RegDeleteValueA
#define RegEnumKeyEx RegEnumKeyExA
#define RegDeleteKey RegDeleteKeyA
#define RegDeleteTree RegDeleteTreeA
#define OutputDebugString OutputDebugStringA
#endif

// ---------------------------------------------------------------------------
// Event log
// ---------------------------------------------------------------------------
//
// Records go to the machine's one event log (simhost keeps it, beside the
// driver's records; `simctl events` shows them). Only the local computer:
// RegisterEventSourceA refuses a server name with ERROR_NOT_SUPPORTED.
// ReportEventA takes no user SID and no raw data.
// Without a running machine it fails with RPC_S_SERVER_UNAVAILABLE.
//
// The message table. On Windows the text of an event id comes from a
// message-table resource compiled into the executable. Here a program hands
// libostrelwin32 its table by defining, in one of its own sources (in C,
// without the extern "C"):
//
//     extern "C" const OSTREL_MESSAGE_TABLE_ENTRY OstrelMessageTable[] = {
//         {0x4000006B, "The %1 service was started"},
//         ...
//         {0, NULL}, // the end
//     };
//
// ReportEventA renders the text of the id from it, %1..%99 replaced by the
// insertion strings (%n is a line break, %% a percent sign; an insert
// number with no string stays as written). An id without text, or a
// program without a table, gives "(no message text)" followed by the
// strings, each after a blank.
// The library finds the table by a weak reference, whether it is linked
// statically or as a shared library (the linker then exports the
// executable's table, which the library refers to).

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

typedef struct _OSTREL_MESSAGE_TABLE_ENTRY {
    DWORD Id;
    const char* Text; // UTF-8; NULL ends the table
} OSTREL_MESSAGE_TABLE_ENTRY;

typedef PVOID PSID;

OSTREL_EXTERN_C_BEGIN

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) OSTREL_NO_WIDE_FORM;
BOOL DeregisterEventSource(HANDLE hEventLog);
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings,
                  LPVOID lpRawData) OSTREL_NO_WIDE_FORM;

OSTREL_EXTERN_C_END

#ifdef UNICODE
#define RegisterEventSource RegisterEventSourceW
#define ReportEvent ReportEventW
#else
#define RegisterEventSource RegisterEventSourceA
#define ReportEvent ReportEventA
#endif

// Bounded string copy, concatenation, formatting and length, the ANSI forms
// (the wide ones are declared unavailable: WCHAR text has no printf here).
//
// Cch counts characters, Cb bytes; both include the terminating NUL and
// must be 1 to STRSAFE_MAX_CCH. The result always ends in a NUL: text that
// does not fit is cut, and the call returns STRSAFE_E_INSUFFICIENT_BUFFER.
// A zero or oversized count, or a NULL destination, is
// STRSAFE_E_INVALID_PARAMETER with the destination untouched.
#pragma once

#include <stdarg.h>

#include "windows.h"

// The largest 32-bit signed value. A negative length that was converted to size_t lands above it,
// so it is refused as a bad argument instead of being taken as a huge buffer.
#define STRSAFE_MAX_CCH 2147483647
// Win32 error 0x7A (122) wrapped as an HRESULT. It is negative, so FAILED() is true for it
// although a cut but terminated string was written; callers that accept cut text must test for
// this code by name.
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
// Win32 error 0x57 (87), the same value as E_INVALIDARG.
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026L)

typedef const char* STRSAFE_LPCSTR;
typedef char* STRSAFE_LPSTR;
typedef const WCHAR* STRSAFE_LPCWSTR;
typedef WCHAR* STRSAFE_LPWSTR;

OSTREL_EXTERN_C_BEGIN

HRESULT StringCchCopyA(_Out_writes_(cchDest) STRSAFE_LPSTR pszDest, _In_ size_t cchDest,
                       _In_ STRSAFE_LPCSTR pszSrc);
// The byte-counted forms take the same number as the Cch ones here, because a char is one byte.
HRESULT StringCbCopyA(_Out_writes_bytes_(cbDest) STRSAFE_LPSTR pszDest, _In_ size_t cbDest,
                      _In_ STRSAFE_LPCSTR pszSrc);
// Copies at most cchToCopy characters, so the source needs no NUL within them. An 8-byte field
// without a NUL can be copied with cchToCopy 8, given a destination of at least 9.
HRESULT StringCchCopyNA(_Out_writes_(cchDest) STRSAFE_LPSTR pszDest, _In_ size_t cchDest,
                        _In_reads_(cchToCopy) STRSAFE_LPCSTR pszSrc, _In_ size_t cchToCopy);
HRESULT StringCbCopyNA(_Out_writes_bytes_(cbDest) STRSAFE_LPSTR pszDest, _In_ size_t cbDest,
                       _In_reads_bytes_(cbToCopy) STRSAFE_LPCSTR pszSrc, _In_ size_t cbToCopy);
// cchDest is the size of the whole buffer, not the room left, and the buffer must already hold a
// terminated string. With cchDest 8 and "abc" in it, four more characters fit before the NUL.
HRESULT StringCchCatA(_Inout_updates_(cchDest) STRSAFE_LPSTR pszDest, _In_ size_t cchDest,
                      _In_ STRSAFE_LPCSTR pszSrc);
HRESULT StringCbCatA(_Inout_updates_bytes_(cbDest) STRSAFE_LPSTR pszDest, _In_ size_t cbDest,
                     _In_ STRSAFE_LPCSTR pszSrc);
// The format attribute lets the compiler check the arguments from the fourth on against the
// format. Printing 12345 with "%d" into 4 characters leaves "123" and returns
// STRSAFE_E_INSUFFICIENT_BUFFER.
HRESULT StringCchPrintfA(_Out_writes_(cchDest) STRSAFE_LPSTR pszDest, _In_ size_t cchDest,
                         _In_ _Printf_format_string_ STRSAFE_LPCSTR pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
HRESULT StringCbPrintfA(_Out_writes_bytes_(cbDest) STRSAFE_LPSTR pszDest, _In_ size_t cbDest,
                        _In_ _Printf_format_string_ STRSAFE_LPCSTR pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
// The 0 in the attribute says that there are no arguments to check, so just the format string
// itself is examined. Do not use argList again after the call; make a va_copy first if it is
// needed twice.
HRESULT StringCchVPrintfA(_Out_writes_(cchDest) STRSAFE_LPSTR pszDest, _In_ size_t cchDest,
                          _In_ _Printf_format_string_ STRSAFE_LPCSTR pszFormat, va_list argList)
    __attribute__((format(printf, 3, 0)));
HRESULT StringCbVPrintfA(_Out_writes_bytes_(cbDest) STRSAFE_LPSTR pszDest, _In_ size_t cbDest,
                         _In_ _Printf_format_string_ STRSAFE_LPCSTR pszFormat, va_list argList)
    __attribute__((format(printf, 3, 0)));
// The length without the NUL; STRSAFE_E_INVALID_PARAMETER (and 0) when no
// NUL comes within cchMax characters. pcchLength may be NULL.
HRESULT StringCchLengthA(_In_reads_or_z_(cchMax) STRSAFE_LPCSTR psz, _In_ size_t cchMax,
                         _Out_opt_ size_t* pcchLength);
// The limit includes the NUL but the result does not: "abc" with cbMax 4 gives 3, and with cbMax 3
// it fails.
HRESULT StringCbLengthA(_In_reads_or_z_(cbMax) STRSAFE_LPCSTR psz, _In_ size_t cbMax,
                        _Out_opt_ size_t* pcbLength);

// The wide forms are declared so that the generic names below still lead to a declaration in a
// UNICODE build, with the mark that makes them unavailable.
HRESULT StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) OSTREL_NO_WIDE_FORM;
HRESULT StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) OSTREL_NO_WIDE_FORM;
HRESULT StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc,
                        size_t cchToCopy) OSTREL_NO_WIDE_FORM;
HRESULT StringCbCopyNW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc,
                       size_t cbToCopy) OSTREL_NO_WIDE_FORM;
HRESULT StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) OSTREL_NO_WIDE_FORM;
HRESULT StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) OSTREL_NO_WIDE_FORM;
HRESULT StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                         ...) OSTREL_NO_WIDE_FORM;
HRESULT StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                        ...) OSTREL_NO_WIDE_FORM;
HRESULT StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                          va_list argList) OSTREL_NO_WIDE_FORM;
HRESULT StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                         va_list argList) OSTREL_NO_WIDE_FORM;
HRESULT StringCchLengthW(STRSAFE_LPCWSTR psz, size_t cchMax, size_t* pcchLength) OSTREL_NO_WIDE_FORM;
HRESULT StringCbLengthW(STRSAFE_LPCWSTR psz, size_t cbMax, size_t* pcbLength) OSTREL_NO_WIDE_FORM;

OSTREL_EXTERN_C_END

#ifdef UNICODE
#define StringCchCopy StringCchCopyW
#define StringCbCopy StringCbCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCbCopyN StringCbCopyNW
#define StringCchCat StringCchCatW
#define StringCbCat StringCbCatW
#define StringCchPrintf StringCchPrintfW
#define StringCbPrintf StringCbPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCbVPrintf StringCbVPrintfW
#define StringCchLength StringCchLengthW
#define StringCbLength StringCbLengthW
#else
#define StringCchCopy StringCchCopyA
#define StringCbCopy StringCbCopyA
#define StringCchCopyN StringCchCopyNA
#define StringCbCopyN StringCbCopyNA
#define StringCchCat StringCchCatA
#define StringCbCat StringCbCatA
#define StringCchPrintf StringCchPrintfA
#define StringCbPrintf StringCbPrintfA
#define StringCchVPrintf StringCchVPrintfA
#define StringCbVPrintf StringCbVPrintfA
#define StringCchLength StringCchLengthA
#define StringCbLength StringCbLengthA
#endif

// Bounded string routines.  Every routine NUL-terminates its destination when
// it has room for anything; a result cut short returns STATUS_BUFFER_OVERFLOW,
// a zero-sized or absent destination STATUS_INVALID_PARAMETER.  The formatting
// routines take the conversions of DbgPrint, and they bound their work while
// formatting: a huge width or precision costs no more than the destination.
#pragma once

#include <cstdarg>

#include "ntdef.h"
#include "ntstatus.h"

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS RtlStringCbPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, ...);
NTSTATUS RtlStringCbVPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, va_list ArgList);
NTSTATUS RtlStringCchPrintfA(PSTR Destination, size_t cchDest, PCSTR Format, ...);
NTSTATUS RtlStringCbCopyA(PSTR Destination, size_t cbDest, PCSTR Source);
NTSTATUS RtlStringCbCopyNA(PSTR Destination, size_t cbDest, PCSTR Source, size_t cbToCopy);
NTSTATUS RtlStringCbCatA(PSTR Destination, size_t cbDest, PCSTR Source);
NTSTATUS RtlStringCbLengthA(PCSTR String, size_t cbMax, size_t* pcbLength);

// Wide forms: in a wide format %s and %ws take wide text, %S and %hs narrow.
NTSTATUS RtlStringCbPrintfW(PWSTR Destination, size_t cbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR Destination, size_t cchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbCopyW(PWSTR Destination, size_t cbDest, PCWSTR Source);
NTSTATUS RtlStringCbCatW(PWSTR Destination, size_t cbDest, PCWSTR Source);
NTSTATUS RtlStringCbLengthW(PCWSTR String, size_t cbMax, size_t* pcbLength);

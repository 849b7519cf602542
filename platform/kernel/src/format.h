// The bounded formatter behind ntstrsafe's printf routines and DbgPrint.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ntddk.h"

namespace simk::detail {

// Formats into `destination`, which holds `capacity` characters (at least 1),
// and always NUL-terminates.  Returns STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW
// when the result was cut, or STATUS_INVALID_PARAMETER for a conversion it
// does not know (or %n); *written gets the characters stored before the NUL.
// Work is bounded by the destination: a huge width or precision stops as soon
// as the destination is full.
//
// Conversions: d i u x X o c C s S p Z %, flags - + space # 0, width and
// precision (digits or *), lengths hh h l ll I I32 I64 z j t w.  As on the
// kernel, l is 32 bits; ll, I64 and j are 64; I, z and t are pointer-sized.
// In a narrow format %s is narrow text and %S, %ls, %ws wide; in a wide
// format the other way round (%hs narrow).  %Z prints a PANSI_STRING and %wZ
// a PUNICODE_STRING.  A NULL string prints "(null)".  Wide characters
// outside ASCII print as '?' in narrow output, and so do narrow bytes
// outside ASCII in wide output.
NTSTATUS FormatBounded(char* destination, size_t capacity, const char* format, va_list args, size_t* written);
NTSTATUS FormatBounded(WCHAR* destination, size_t capacity, const WCHAR* format, va_list args,
                       size_t* written);

// The character conversions the formatter and the string routines share.
inline char NarrowOf(WCHAR c) {
    return c < 0x80 ? (char)c : '?';
}
inline WCHAR WideOf(char c) {
    return (UCHAR)c < 0x80 ? (WCHAR)(UCHAR)c : (WCHAR)'?';
}

} // namespace simk::detail

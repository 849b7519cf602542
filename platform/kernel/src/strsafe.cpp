// ntstrsafe: bounded copy, concatenation, length and formatting.  The rule
// shared by all: a destination that is absent, empty or absurdly large is an
// invalid parameter; otherwise it is NUL-terminated, and a cut result returns
// STATUS_BUFFER_OVERFLOW.
#include "ntstrsafe.h"

#include "format.h"

using namespace simk::detail;

namespace {

// cch counts characters, not bytes; the wide Cb routines divide by sizeof(WCHAR) before they get
// here.
template <class Ch> bool ValidDestination(Ch* destination, size_t cch) {
    return destination != nullptr && cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// Copies at most `maxSource` characters of `source` (stopping at its NUL).
template <class Ch> NTSTATUS CopyN(Ch* destination, size_t cch, const Ch* source, size_t maxSource) {
    // This check comes first because the later failure path already writes a NUL to the
    // destination.
    if (!ValidDestination(destination, cch))
        return STATUS_INVALID_PARAMETER;
    // Callers without a limit of their own pass exactly NTSTRSAFE_MAX_CCH, which this test lets
    // through.
    if (source == nullptr || maxSource > NTSTRSAFE_MAX_CCH) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t i = 0;
    // The count is tested before the character is read, so a source without a NUL is not read
    // beyond maxSource.
    for (; i < maxSource && source[i] != 0; ++i) {
        // The last slot is kept for the NUL. With cch = 3, "ab" fits, while "abc" is cut to "ab"
        // and reported as an overflow. This also keeps i below cch for the final NUL after the
        // loop.
        if (i + 1 == cch) {
            destination[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        destination[i] = source[i];
    }
    destination[i] = 0;
    return STATUS_SUCCESS;
}

template <class Ch> NTSTATUS Length(const Ch* text, size_t cchMax, size_t* cch) {
    // The result is cleared first, so a caller that ignores the status reads 0 after a failure.
    if (cch != nullptr)
        *cch = 0;
    if (text == nullptr || cchMax == 0 || cchMax > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    for (size_t i = 0; i < cchMax; ++i)
        if (text[i] == 0) {
            if (cch != nullptr)
                *cch = i;
            return STATUS_SUCCESS;
        }
    // No NUL was found within cchMax characters, so the text counts as unterminated, not as cchMax
    // long.
    return STATUS_INVALID_PARAMETER;
}

template <class Ch> NTSTATUS Cat(Ch* destination, size_t cch, const Ch* source) {
    if (!ValidDestination(destination, cch))
        return STATUS_INVALID_PARAMETER;
    size_t used;
    // Success means a NUL was found inside the buffer, so used < cch and at least one slot remains
    // for CopyN. An unterminated destination is refused unchanged.
    if (!NT_SUCCESS(Length(destination, cch, &used)))
        return STATUS_INVALID_PARAMETER;
    // Copying starts on the old NUL. Appending "cd" to "ab" with cch = 4 leaves two slots, so the
    // result is "abc" with STATUS_BUFFER_OVERFLOW. A null source just rewrites that NUL and keeps
    // the old text.
    return CopyN(destination + used, cch - used, source, NTSTRSAFE_MAX_CCH);
}

template <class Ch> NTSTATUS VPrintf(Ch* destination, size_t cch, const Ch* format, va_list args) {
    if (!ValidDestination(destination, cch))
        return STATUS_INVALID_PARAMETER;
    if (format == nullptr) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return FormatBounded(destination, cch, format, args, nullptr);
}

} // namespace

NTSTATUS RtlStringCbVPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, va_list ArgList) {
    return VPrintf(Destination, cbDest, Format, ArgList);
}

NTSTATUS RtlStringCbPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = VPrintf(Destination, cbDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR Destination, size_t cchDest, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = VPrintf(Destination, cchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbCopyA(PSTR Destination, size_t cbDest, PCSTR Source) {
    return CopyN(Destination, cbDest, Source, NTSTRSAFE_MAX_CCH);
}

// cbToCopy is an upper limit: copying stops early at the source's NUL, and the rest of the
// destination is not padded.
NTSTATUS RtlStringCbCopyNA(PSTR Destination, size_t cbDest, PCSTR Source, size_t cbToCopy) {
    return CopyN(Destination, cbDest, Source, cbToCopy);
}

NTSTATUS RtlStringCbCatA(PSTR Destination, size_t cbDest, PCSTR Source) {
    return Cat(Destination, cbDest, Source);
}

NTSTATUS RtlStringCbLengthA(PCSTR String, size_t cbMax, size_t* pcbLength) {
    return Length(String, cbMax, pcbLength);
}

NTSTATUS RtlStringCbPrintfW(PWSTR Destination, size_t cbDest, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    // The division rounds down, so an odd trailing byte is not used, and a size below one WCHAR
    // becomes 0 and is refused.
    NTSTATUS status = VPrintf(Destination, cbDest / sizeof(WCHAR), Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR Destination, size_t cchDest, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = VPrintf(Destination, cchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbCopyW(PWSTR Destination, size_t cbDest, PCWSTR Source) {
    return CopyN(Destination, cbDest / sizeof(WCHAR), Source, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCatW(PWSTR Destination, size_t cbDest, PCWSTR Source) {
    return Cat(Destination, cbDest / sizeof(WCHAR), Source);
}

NTSTATUS RtlStringCbLengthW(PCWSTR String, size_t cbMax, size_t* pcbLength) {
    size_t cch = 0;
    NTSTATUS status = Length(String, cbMax / sizeof(WCHAR), &cch);
    // Length sets cch to 0 on failure, so the caller gets 0 then. The byte count leaves out the
    // NUL.
    if (pcbLength != nullptr)
        *pcbLength = cch * sizeof(WCHAR);
    return status;
}

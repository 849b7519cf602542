// The bounded string functions of strsafe.h, ANSI forms.
#include <strsafe.h>

#include <cstdio>
#include <cstring>

namespace {

// Accepts 1 to STRSAFE_MAX_CCH. Zero is refused because CopyBounded and Format write at least a
// NUL, which needs one cell.
bool CountUsable(size_t count) {
    return count != 0 && count <= STRSAFE_MAX_CCH;
}

// Copies at most `most` characters of source to dest[0..room), always
// ending in a NUL; says whether all of them fitted.
HRESULT CopyBounded(char* dest, size_t room, const char* source, size_t most) {
    size_t at = 0;
    while (at < most && source[at] != '\0') {
        // The last cell is kept for the NUL. With room 4, "abcd" stops at index 3, leaves "abc"
        // and reports the short buffer, while "abc" meets its own NUL first and returns S_OK.
        if (at + 1 == room) {
            dest[at] = '\0';
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        dest[at] = source[at];
        ++at;
    }
    dest[at] = '\0';
    return S_OK;
}

// Consumes the va_list but does not end it, so a caller that ran va_start must still run va_end. A
// refused destination is not written to, since its size cannot be relied on.
HRESULT Format(char* dest, size_t room, const char* format, va_list arguments) {
    if (dest == nullptr || !CountUsable(room))
        return STRSAFE_E_INVALID_PARAMETER;
    if (format == nullptr) {
        dest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const int wanted = std::vsnprintf(dest, room, format, arguments);
    if (wanted < 0) {
        dest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // vsnprintf returns the length the full text needs without its NUL, so equality already means
    // truncation: "abcd" in room 4 gives 4 and leaves "abc".
    return static_cast<size_t>(wanted) >= room ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// Looks for the NUL within the first `most` characters. "abc" with most 4 gives length 3, but with
// most 3 the NUL lies outside and the call fails with length 0. The length pointer may be null
// when just the check is wanted.
HRESULT Length(const char* text, size_t most, size_t* length) {
    if (text == nullptr || !CountUsable(most)) {
        if (length != nullptr)
            *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const void* end = std::memchr(text, '\0', most);
    if (length != nullptr)
        *length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : 0;
    return end != nullptr ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}

} // namespace

extern "C" {

// The destination is checked first, because only then may it be emptied when the source or the
// copy count is refused.
HRESULT StringCchCopyNA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc, size_t cchToCopy) {
    if (pszDest == nullptr || !CountUsable(cchDest))
        return STRSAFE_E_INVALID_PARAMETER;
    if (pszSrc == nullptr || cchToCopy > STRSAFE_MAX_CCH) {
        pszDest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return CopyBounded(pszDest, cchDest, pszSrc, cchToCopy);
}

// An ANSI character is one byte, so byte counts pass unchanged as character counts here and in the
// other Cb forms.
HRESULT StringCbCopyNA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc, size_t cbToCopy) {
    return StringCchCopyNA(pszDest, cbDest, pszSrc, cbToCopy);
}

HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    // cchDest may not exceed STRSAFE_MAX_CCH, so the room runs out before this limit does, and
    // only the source's NUL or the room ends the copy.
    return StringCchCopyNA(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT StringCbCopyA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc) {
    return StringCchCopyNA(pszDest, cbDest, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    size_t used = 0;
    // A destination without a NUL in its room is refused untouched.
    if (pszDest == nullptr || FAILED(Length(pszDest, cchDest, &used)))
        return STRSAFE_E_INVALID_PARAMETER;
    // Unlike the copy functions, a null source leaves the destination's text as it was.
    if (pszSrc == nullptr)
        return STRSAFE_E_INVALID_PARAMETER;
    // Length found the NUL inside the room, so used is below cchDest and at least one cell
    // remains. With "abc" in room 8, used is 3 and 5 cells are left, for 4 more characters and the
    // NUL.
    return CopyBounded(pszDest + used, cchDest - used, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT StringCbCatA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc) {
    return StringCchCatA(pszDest, cbDest, pszSrc);
}

HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, va_list argList) {
    return Format(pszDest, cchDest, pszFormat, argList);
}

HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, va_list argList) {
    return Format(pszDest, cbDest, pszFormat, argList);
}

HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...) {
    va_list arguments;
    va_start(arguments, pszFormat);
    HRESULT result = Format(pszDest, cchDest, pszFormat, arguments);
    va_end(arguments);
    return result;
}

HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, ...) {
    va_list arguments;
    va_start(arguments, pszFormat);
    HRESULT result = Format(pszDest, cbDest, pszFormat, arguments);
    va_end(arguments);
    return result;
}

HRESULT StringCchLengthA(STRSAFE_LPCSTR psz, size_t cchMax, size_t* pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

HRESULT StringCbLengthA(STRSAFE_LPCSTR psz, size_t cbMax, size_t* pcbLength) {
    return Length(psz, cbMax, pcbLength);
}

} // extern "C"

// Run-time library: memory comparison, counted strings and bitmaps.
// Counted-string lengths are in bytes.  This machine's ANSI code page is
// 7-bit ASCII: characters outside it convert to '?'.
#include "core.h"
#include "format.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

// The longest counted string: MaximumLength is a USHORT and keeps room for
// a NUL.
constexpr size_t MAX_USTRING = 0xFFFE;

// Counts characters, not bytes, and leaves out the NUL; callers multiply by sizeof(WCHAR). The
// text must be terminated.
size_t WideLength(PCWSTR text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// The NUL is a convenience and is not counted in Length. With Length 6 it goes to index 3 if
// MaximumLength is at least 8; a full buffer stays unterminated, so readers must go by Length.
void TerminateIfRoom(PUNICODE_STRING s) {
    if ((size_t)s->Length + sizeof(WCHAR) <= s->MaximumLength)
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Adds everything or nothing: when the text does not fit, the destination is unchanged. The length
// is given in bytes, and there need not be room for a NUL.
NTSTATUS Append(PUNICODE_STRING destination, PCWSTR source, size_t bytes) {
    if (bytes == 0)
        return STATUS_SUCCESS;
    // The sum is made in size_t, since in a USHORT it could wrap and let a too long text pass.
    if ((size_t)destination->Length + bytes > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // memmove is used because the source may overlap the destination's own buffer.
    std::memmove((PUCHAR)destination->Buffer + destination->Length, source, bytes);
    destination->Length = (USHORT)(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

} // namespace

// Returns the number of equal bytes at the start, not an ordering. The blocks are equal when the
// result is Length; for "abcd" and "abxd" it is 2.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto a = (const UCHAR*)Source1;
    auto b = (const UCHAR*)Source2;
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

// ---------------------------------------------------------------------------
// Counted strings
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // A null source gives an empty string with no buffer, which is a valid counted string.
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    // MaximumLength includes the NUL, so the longest accepted text has 32766 characters: 65532
    // bytes plus 2 make 0xFFFE.
    if (bytes + sizeof(WCHAR) > MAX_USTRING)
        VerifierFailure("RtlInitUnicodeString of a string of " + std::to_string(bytes / 2) +
                        " characters, too long for a UNICODE_STRING");
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    // Nothing is copied: the string points at the caller's text, which must live as long as the
    // string is used. The const is cast away, so writing through Buffer would change that text.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    // Characters are single bytes here, so one byte is added for the NUL instead of two.
    if (bytes + 1 > MAX_USTRING)
        VerifierFailure("RtlInitAnsiString of a string of " + std::to_string(bytes) +
                        " characters, too long for an ANSI_STRING");
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    // Too long a source is cut without any status. The mask keeps whole characters: with
    // MaximumLength 7 and a source of 10 bytes, 6 are copied.
    if (bytes > DestinationString->MaximumLength)
        bytes = (USHORT)(DestinationString->MaximumLength & ~1u);
    // Skipped for an empty copy, where either Buffer may be null.
    if (bytes != 0)
        std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == NULL)
        return STATUS_SUCCESS;
    // The source is measured before Append writes anything, so its terminator is still in place.
    return Append(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    // Uses the source's Length and does not look for a NUL, so embedded NULs are carried over.
    return Append(Destination, Source->Buffer, Source->Length);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    // ASCII and Latin-1; other scripts are left as they are.
    WCHAR c = SourceCharacter;
    if (c >= u'a' && c <= u'z')
        return (WCHAR)(c - 32);
    // The lower-case Latin-1 letters sit 32 above their capitals, so 0xE9 becomes 0xC9. 0xF7 is
    // the division sign, not a letter, and is left out.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (WCHAR)(c - 32);
    // The capital of this letter lies outside Latin-1, so subtracting 32 would give the wrong
    // character.
    if (c == 0xFF)
        return 0x178;
    return c;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            // Both sides are folded to upper case, which also decides the order of characters
            // between the two cases, such as '_' against letters.
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b)
            return (LONG)a - (LONG)b;
    }
    // With an equal common part the shorter string sorts first: "ab" against "abcd" gives 2 - 4 =
    // -2.
    return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // The lengths are compared first, so strings of different length are settled without reading
    // their characters.
    return String1->Length / sizeof(WCHAR) == String2->Length / sizeof(WCHAR) &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length)
        return FALSE;
    // A second header over the same characters, shortened to the prefix's length; String2 itself
    // is not changed. An empty String1 is a prefix of any string.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlEqualUnicodeString(String1, &head, CaseInSensitive);
}

// Conversions that are not allocating need room for the NUL as well and,
// when it is missing, change nothing.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    size_t chars = SourceString->Length;
    size_t bytes = chars * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > MAX_USTRING)
        return STATUS_INVALID_PARAMETER;
    if (AllocateDestinationString) {
        // The tag has to match the one in RtlFreeUnicodeString, which is how the caller gives this
        // buffer back.
        auto buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), RTL_STRING_TAG);
        if (buffer == NULL)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i)
        DestinationString->Buffer[i] = WideOf(SourceString->Buffer[i]);
    // The checks above counted the NUL, so this index is in range. Length leaves it out: "abc"
    // gives Length 6 and, when allocated, MaximumLength 8.
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    // One character gives one byte, so the count of characters is also the length of the result in
    // bytes.
    size_t chars = SourceString->Length / sizeof(WCHAR);
    if (chars + 1 > MAX_USTRING)
        return STATUS_INVALID_PARAMETER;
    if (AllocateDestinationString) {
        // To be released with RtlFreeAnsiString, which uses the same tag.
        auto buffer = (PCHAR)ExAllocatePoolWithTag(PagedPool, chars + 1, RTL_STRING_TAG);
        if (buffer == NULL)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)(chars + 1);
    } else if (chars + 1 > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i)
        DestinationString->Buffer[i] = NarrowOf(SourceString->Buffer[i]);
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = (USHORT)chars;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    // Meant for strings whose buffer carries RTL_STRING_TAG, not for ones that
    // RtlInitUnicodeString pointed at the caller's text. The header is cleared afterwards, so a
    // second call does nothing.
    if (UnicodeString->Buffer != NULL)
        ExFreePoolWithTag(UnicodeString->Buffer, RTL_STRING_TAG);
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != NULL)
        ExFreePoolWithTag(AnsiString->Buffer, RTL_STRING_TAG);
    AnsiString->Buffer = NULL;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most digits, 32 for a ULONG.
    char digits[33];
    size_t count = 0;
    // A do loop, so that the value 0 still yields one digit. Digits come out lowest first: 255 in
    // base 16 gives F, F, and 10 in base 2 gives 0, 1, 0, 1, which is reversed below.
    do {
        digits[count++] = "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    size_t bytes = count * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < count; ++i)
        String->Buffer[i] = (WCHAR)digits[count - 1 - i];
    String->Buffer[count] = 0;
    String->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

// Leading blanks, a sign, and with base 0 a prefix 0x, 0o or 0b; parsing
// stops at the first character that is not a digit of the base.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (Value == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    size_t n = String->Length / sizeof(WCHAR);
    const WCHAR* s = String->Buffer;
    size_t i = 0;
    while (i < n && (s[i] == u' ' || s[i] == u'\t'))
        ++i;
    bool negative = false;
    // The index moves past either sign, but only '-' sets the flag.
    if (i < n && (s[i] == u'-' || s[i] == u'+'))
        negative = s[i++] == u'-';
    if (Base == 0) {
        Base = 10;
        // Both characters of a prefix must be present. In "08" the second one is no prefix letter,
        // so the base stays 10 and the 0 is read as a digit.
        if (i + 1 < n && s[i] == u'0') {
            WCHAR p = s[i + 1];
            if (p == u'x' || p == u'X')
                Base = 16;
            else if (p == u'o' || p == u'O')
                Base = 8;
            else if (p == u'b' || p == u'B')
                Base = 2;
            if (Base != 10)
                i += 2;
        }
    }
    ULONG result = 0;
    for (; i < n; ++i) {
        WCHAR c = s[i];
        ULONG digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            break;
        // A digit too large for the base ends the number like any other character: "129" in base 8
        // gives 10.
        if (digit >= Base)
            break;
        // There is no overflow check; the result wraps modulo 2^32. Text without digits gives 0
        // and still succeeds.
        result = result * Base + digit;
    }
    *Value = negative ? (ULONG)(0u - result) : result;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Bitmaps
namespace {

constexpr ULONG NOT_FOUND = 0xFFFFFFFF;

bool BitAt(const RTL_BITMAP* map, ULONG index) {
    // Bits are numbered from the lowest of each word: bit 37 is bit 5 of word 1. The caller must
    // have checked the index.
    return (map->Buffer[index / 32] >> (index % 32)) & 1;
}

void CheckBit(const RTL_BITMAP* map, ULONG index, const char* routine) {
    if (index >= map->SizeOfBitMap)
        VerifierFailure(std::string(routine) + " of bit " + std::to_string(index) + " in a bitmap of " +
                        std::to_string(map->SizeOfBitMap) + " bits");
}

void CheckRange(const RTL_BITMAP* map, ULONG start, ULONG count, const char* routine) {
    // Subtracting avoids the wrap of start + count: 30 plus 0xFFFFFFF0 would be 14 in 32 bits and
    // seem to fit. An empty range starting right at the end is accepted.
    if (start > map->SizeOfBitMap || count > map->SizeOfBitMap - start)
        VerifierFailure(std::string(routine) + " of bits " + std::to_string(start) + ".." +
                        std::to_string((ULONGLONG)start + count) + " in a bitmap of " +
                        std::to_string(map->SizeOfBitMap) + " bits");
}

void SetRange(PRTL_BITMAP map, ULONG start, ULONG count, bool value) {
    for (ULONG i = start; i < start + count; ++i) {
        ULONG mask = 1u << (i % 32);
        if (value)
            map->Buffer[i / 32] |= mask;
        else
            map->Buffer[i / 32] &= ~mask;
    }
}

bool AllAre(const RTL_BITMAP* map, ULONG start, ULONG length, bool value) {
    // An empty or out-of-range request answers false, whichever value is asked for, rather than
    // being reported as CheckRange does.
    if (length == 0 || start > map->SizeOfBitMap || length > map->SizeOfBitMap - start)
        return false;
    for (ULONG i = start; i < start + length; ++i)
        if (BitAt(map, i) != value)
            return false;
    return true;
}

// First run of `count` bits equal to `value` that starts in [from, to - count].
ULONG Scan(const RTL_BITMAP* map, ULONG from, ULONG to, ULONG count, bool value) {
    ULONG run = 0;
    for (ULONG i = from; i < to; ++i) {
        if (BitAt(map, i) != value) {
            run = 0;
            continue;
        }
        // The run is complete at its last bit, so its start is computed back: with count 3 and a
        // run ending at bit 6, the result is 6 + 1 - 3 = 4. A count of 0 would never match here,
        // which is why FindRun handles it first.
        if (++run == count)
            return i + 1 - count;
    }
    return NOT_FOUND;
}

// Searches from the hint to the end, then from the start; a run never wraps.
ULONG FindRun(const RTL_BITMAP* map, ULONG count, ULONG hint, bool value) {
    ULONG size = map->SizeOfBitMap;
    if (count == 0)
        return 0;
    if (count > size)
        return NOT_FOUND;
    // A hint beyond the map is not an error; the search then starts at bit 0.
    if (hint >= size)
        hint = 0;
    ULONG found = Scan(map, hint, size, count, value);
    if (found != NOT_FOUND || hint == 0)
        return found;
    // The second pass must reach past the hint to find runs that straddle it. With hint 10 and
    // count 4 it reads bits 0 to 12, so the last start tried is 9, just before those already
    // tried. The sum is 64-bit so that it cannot wrap.
    ULONGLONG end = (ULONGLONG)hint + count - 1;
    return Scan(map, 0, (ULONG)(end < size ? end : size), count, value);
}

ULONG CountSet(const RTL_BITMAP* map) {
    ULONG full = map->SizeOfBitMap / 32;
    ULONG count = 0;
    for (ULONG i = 0; i < full; ++i)
        count += (ULONG)__builtin_popcount(map->Buffer[i]);
    ULONG rest = map->SizeOfBitMap % 32;
    // Masks out the bits beyond the map in its last word: for 40 bits, rest is 8 and the mask
    // 0xFF. When the size is a multiple of 32 there is no such word to read.
    if (rest != 0)
        count += (ULONG)__builtin_popcount(map->Buffer[full] & ((1u << rest) - 1));
    return count;
}

} // namespace

VOID RtlInitializeBitMap(PRTL_BITMAP BitMapHeader, PULONG BitMapBuffer, ULONG SizeOfBitMap) {
    // The header refers to the caller's buffer and does not clear it, so the bits have whatever
    // values the buffer holds.
    BitMapHeader->SizeOfBitMap = SizeOfBitMap;
    BitMapHeader->Buffer = BitMapBuffer;
}

VOID RtlClearAllBits(PRTL_BITMAP BitMapHeader) {
    // Works on whole words: 40 bits round up to 2 words, or 8 bytes, so the unused bits of the
    // last word are cleared too.
    std::memset(BitMapHeader->Buffer, 0, ((size_t)BitMapHeader->SizeOfBitMap + 31) / 32 * sizeof(ULONG));
}

VOID RtlSetAllBits(PRTL_BITMAP BitMapHeader) {
    std::memset(BitMapHeader->Buffer, 0xFF, ((size_t)BitMapHeader->SizeOfBitMap + 31) / 32 * sizeof(ULONG));
}

VOID RtlClearBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber) {
    CheckBit(BitMapHeader, BitNumber, "RtlClearBit");
    SetRange(BitMapHeader, BitNumber, 1, false);
}

VOID RtlSetBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber) {
    CheckBit(BitMapHeader, BitNumber, "RtlSetBit");
    SetRange(BitMapHeader, BitNumber, 1, true);
}

BOOLEAN RtlTestBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber) {
    CheckBit(BitMapHeader, BitNumber, "RtlTestBit");
    return BitAt(BitMapHeader, BitNumber);
}

VOID RtlClearBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToClear) {
    CheckRange(BitMapHeader, StartingIndex, NumberToClear, "RtlClearBits");
    SetRange(BitMapHeader, StartingIndex, NumberToClear, false);
}

VOID RtlSetBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToSet) {
    CheckRange(BitMapHeader, StartingIndex, NumberToSet, "RtlSetBits");
    SetRange(BitMapHeader, StartingIndex, NumberToSet, true);
}

BOOLEAN RtlAreBitsClear(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG Length) {
    return AllAre(BitMapHeader, StartingIndex, Length, false);
}

BOOLEAN RtlAreBitsSet(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG Length) {
    return AllAre(BitMapHeader, StartingIndex, Length, true);
}

ULONG RtlFindClearBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    return FindRun(BitMapHeader, NumberToFind, HintIndex, false);
}

ULONG RtlFindSetBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    return FindRun(BitMapHeader, NumberToFind, HintIndex, true);
}

ULONG RtlFindClearBitsAndSet(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    ULONG index = FindRun(BitMapHeader, NumberToFind, HintIndex, false);
    // A request for 0 bits returns index 0 and marks nothing. Finding and setting are separate
    // steps without a lock, so callers that share a bitmap must serialise their calls.
    if (index != NOT_FOUND && NumberToFind != 0)
        SetRange(BitMapHeader, index, NumberToFind, true);
    return index;
}

ULONG RtlNumberOfSetBits(PRTL_BITMAP BitMapHeader) {
    return CountSet(BitMapHeader);
}

ULONG RtlNumberOfClearBits(PRTL_BITMAP BitMapHeader) {
    return BitMapHeader->SizeOfBitMap - CountSet(BitMapHeader);
}

// The bounded formatter (see format.h).  One template serves narrow and wide
// output; every write goes through a sink that stops at the destination's
// end, and formatting ends as soon as the sink is full.
#include "format.h"

#include <cstdint>

namespace simk::detail {

namespace {

// Turns a printf-style format and its arguments into bounded, NUL-terminated text. Format copies
// plain characters to the sink and parses each % conversion into a fresh Field, then fetches the
// argument through the shared Args. Arguments must be taken in parsing order, since a * width or
// precision consumes its own before the value. EmitNumber and EmitText lay out the result, with
// Pad supplying the spaces. The sink's cut flag ties them together: once a character is refused,
// the loops stop and Format reports the overflow.
template <class Ch> struct Sink {
    Ch* dest;
    size_t capacity; // characters, NUL included
    size_t length = 0;
    bool cut = false;

    void Put(Ch c) {
        // The last slot stays reserved for the NUL that Format stores. With capacity 4, "abc" fits
        // and leaves cut false; only a fourth character sets it, so an exact fit still succeeds.
        if (length + 1 < capacity)
            dest[length++] = c;
        else
            cut = true;
    }
    void Repeat(Ch c, size_t count) {
        for (size_t i = 0; i < count && !cut; ++i)
            Put(c);
    }
};

template <class Ch> Ch ToOutput(char c) {
    if constexpr (sizeof(Ch) == 1)
        return c;
    else
        return WideOf(c);
}
template <class Ch> Ch ToOutput(WCHAR c) {
    if constexpr (sizeof(Ch) == 1)
        return NarrowOf(c);
    else
        return c;
}

// va_list is an array on some ABIs; wrapping it lets helpers share one.
struct Args {
    va_list ap;
};

enum class Size { Char, Short, Int, Long64, Pointer };

struct Field {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    Size size = Size::Int;
    bool narrowPrefix = false; // h
    bool widePrefix = false;   // l or w
};

// Widths and precisions beyond this are as good as infinite: the sink stops
// long before.  Capping keeps the arithmetic from overflowing.
constexpr size_t MAX_FIELD = 0x7FFFFFFF;

// Leaves p on the first character that is not a digit. No digits give 0, so "%.d" means precision
// 0.
template <class Ch> size_t ReadNumber(const Ch*& p) {
    size_t n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (size_t)(*p - '0');
        // Once capped, n stays capped, but the remaining digits are still consumed so that parsing
        // resumes after the number.
        if (n > MAX_FIELD)
            n = MAX_FIELD;
        ++p;
    }
    return n;
}

template <class Ch> void Pad(Sink<Ch>& out, size_t used, size_t width) {
    if (width > used)
        out.Repeat((Ch)' ', width - used);
}

// A string field: `length` characters at most of `text` (stopping at a NUL
// when `terminated`), padded to the width.
template <class Ch, class Src>
void EmitText(Sink<Ch>& out, const Field& field, const Src* text, size_t length, bool terminated) {
    // Applied before any character is read: with precision 3 the text is never read past its third
    // character, so it needs no NUL there.
    if (field.hasPrecision && field.precision < length)
        length = field.precision;
    // Only the part up to the width matters for padding, so count no further.
    size_t shown = 0;
    // With width 8, "abc" counts to 3 and gets five spaces; with width 2 the count stops at 2 and
    // there is no padding.
    size_t limit = field.width < length ? field.width : length;
    while (shown < limit && !(terminated && text[shown] == 0))
        ++shown;
    if (!field.left)
        Pad(out, shown, field.width);
    for (size_t i = 0; i < length && !out.cut; ++i) {
        if (terminated && text[i] == 0)
            break;
        out.Put(ToOutput<Ch>(text[i]));
    }
    if (field.left)
        Pad(out, shown, field.width);
}

template <class Ch, class Src> void EmitString(Sink<Ch>& out, const Field& field, const Src* text) {
    static const char null[] = "(null)";
    if (text == nullptr)
        EmitText(out, field, null, sizeof null - 1, true);
    else
        EmitText(out, field, text, SIZE_MAX, true);
}

// Lays out spaces, sign or 0x prefix, zeros and digits, in that order. The sign comes separately
// from the magnitude, so the digit loop works on unsigned values only.
template <class Ch>
void EmitNumber(Sink<Ch>& out, const Field& field, uint64_t magnitude, bool negative, unsigned base,
                bool upper, bool pointer) {
    char digits[32];
    size_t count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are stored lowest first and written backwards: 26 in base 16 stores 'a', '1' and
    // prints "1a". Zero stores none. A 64-bit value needs at most 22 digits, in octal, so the
    // array suffices.
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[count++] = set[v % base];
    // The default minimum of 1 is what prints zero as "0"; an explicit precision of 0 prints no
    // digits for it.
    size_t minimum = field.hasPrecision ? field.precision : 1;
    if (pointer)
        minimum = 16;
    char prefix[3] = {};
    size_t prefixLength = 0;
    if (negative)
        prefix[prefixLength++] = '-';
    else if (field.plus)
        prefix[prefixLength++] = '+';
    else if (field.space)
        prefix[prefixLength++] = ' ';
    if (field.alternate && magnitude != 0 && base == 16 && !pointer) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = upper ? 'X' : 'x';
    }
    size_t zeros = minimum > count ? minimum - count : 0;
    // Octal # needs one leading zero, unless the precision has supplied it: 8 prints as "010" with
    // both %#o and %#.3o.
    if (field.alternate && base == 8 && zeros == 0 && (count == 0 || digits[count - 1] != '0'))
        zeros = 1;
    size_t body = prefixLength + zeros + count;
    // The fill goes between prefix and digits: -42 with %06d has a body of 3, gains three zeros
    // and prints "-00042". Left alignment or a precision turns the flag off.
    if (field.zero && !field.left && !field.hasPrecision && field.width > body)
        zeros += field.width - body, body = field.width;
    if (!field.left)
        Pad(out, body, field.width);
    for (size_t i = 0; i < prefixLength; ++i)
        out.Put((Ch)prefix[i]);
    out.Repeat((Ch)'0', zeros);
    while (count > 0 && !out.cut)
        out.Put((Ch)digits[--count]);
    if (field.left)
        Pad(out, body, field.width);
}

// Variadic arguments narrower than int arrive promoted, so they are read as int and cut back here:
// %hhd of 300 prints 44. Pointer-sized values share the 64-bit read.
int64_t SignedArg(Args& a, Size size) {
    switch (size) {
    case Size::Char:
        return (signed char)va_arg(a.ap, int);
    case Size::Short:
        return (short)va_arg(a.ap, int);
    case Size::Int:
        return va_arg(a.ap, int);
    default:
        return va_arg(a.ap, long long);
    }
}

// The unsigned casts drop the promoted sign bits: -1 prints as 255 with %hhu.
uint64_t UnsignedArg(Args& a, Size size) {
    switch (size) {
    case Size::Char:
        return (unsigned char)va_arg(a.ap, unsigned);
    case Size::Short:
        return (unsigned short)va_arg(a.ap, unsigned);
    case Size::Int:
        return va_arg(a.ap, unsigned);
    default:
        return va_arg(a.ap, unsigned long long);
    }
}

// Whether a %c/%s (lowercase: the format's own width) takes wide text.
bool WideConversion(const Field& field, bool lowercase, bool wideFormat) {
    if (field.narrowPrefix)
        return false;
    if (field.widePrefix)
        return true;
    return lowercase ? wideFormat : !wideFormat;
}

// Stops at the first difference, and the format's NUL is one, so a short format is not read past
// its end.
template <class Ch> bool Matches(const Ch* p, const char* text) {
    for (; *text != 0; ++p, ++text)
        if (*p != (Ch)*text)
            return false;
    return true;
}

template <class Ch>
NTSTATUS Format(Ch* destination, size_t capacity, const Ch* format, va_list list, size_t* written) {
    Sink<Ch> out{destination, capacity};
    Args a;
    // The copy leaves the caller's list to the caller. Format and the argument helpers all advance
    // this one, which keeps them in step.
    va_copy(a.ap, list);
    NTSTATUS status = STATUS_SUCCESS;
    const bool wideFormat = sizeof(Ch) != 1;
    for (const Ch* p = format; *p != 0 && !out.cut; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        ++p;
        Field field;
        for (;; ++p) {
            if (*p == '-')
                field.left = true;
            else if (*p == '+')
                field.plus = true;
            else if (*p == ' ')
                field.space = true;
            else if (*p == '#')
                field.alternate = true;
            else if (*p == '0')
                field.zero = true;
            else
                break;
        }
        if (*p == '*') {
            int w = va_arg(a.ap, int);
            // A negative * width asks for left alignment: -5 pads on the right to 5. INT32_MIN has
            // no positive counterpart, so negating it would overflow.
            if (w < 0) {
                field.left = true;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            field.width = (size_t)w;
            ++p;
        } else {
            field.width = ReadNumber(p);
        }
        if (*p == '.') {
            ++p;
            field.hasPrecision = true;
            if (*p == '*') {
                int precision = va_arg(a.ap, int);
                // A negative * precision counts as none given, so zero still prints as "0".
                field.hasPrecision = precision >= 0;
                field.precision = precision >= 0 ? (size_t)precision : 0;
                ++p;
            } else {
                field.precision = ReadNumber(p);
            }
        }
        if (*p == 'h') {
            field.narrowPrefix = true;
            field.size = Size::Short;
            if (p[1] == 'h')
                field.size = Size::Char, ++p;
            ++p;
        } else if (*p == 'l') {
            field.widePrefix = true;
            field.size = Size::Int; // the kernel's long is 32 bits
            if (p[1] == 'l')
                field.size = Size::Long64, field.widePrefix = false, ++p;
            ++p;
        } else if (*p == 'w') {
            field.widePrefix = true;
            ++p;
        } else if (Matches(p, "I64")) {
            field.size = Size::Long64;
            p += 3;
        } else if (Matches(p, "I32")) {
            field.size = Size::Int;
            p += 3;
        } else if (*p == 'I' || *p == 'z' || *p == 't') {
            field.size = Size::Pointer;
            ++p;
        } else if (*p == 'j' || *p == 'L') {
            field.size = Size::Long64;
            ++p;
        }
        switch (*p) {
        case '%':
            out.Put((Ch)'%');
            break;
        case 'd':
        case 'i': {
            int64_t v = SignedArg(a, field.size);
            // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude
            // has no signed form.
            uint64_t magnitude = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
            EmitNumber(out, field, magnitude, v < 0, 10, false, false);
            break;
        }
        case 'u':
            EmitNumber(out, field, UnsignedArg(a, field.size), false, 10, false, false);
            break;
        case 'x':
        case 'X':
            EmitNumber(out, field, UnsignedArg(a, field.size), false, 16, *p == 'X', false);
            break;
        case 'o':
            EmitNumber(out, field, UnsignedArg(a, field.size), false, 8, false, false);
            break;
        case 'p':
            EmitNumber(out, field, (uint64_t)(uintptr_t)va_arg(a.ap, void*), false, 16, true, true);
            break;
        case 'c':
        case 'C': {
            int c = va_arg(a.ap, int);
            // A precision must not suppress the character. It is emitted by count, so a zero
            // character is stored and counted too.
            field.hasPrecision = false;
            if (WideConversion(field, *p == 'c', wideFormat)) {
                WCHAR w = (WCHAR)c;
                EmitText(out, field, &w, 1, false);
            } else {
                char n = (char)c;
                EmitText(out, field, &n, 1, false);
            }
            break;
        }
        case 's':
        case 'S':
            if (WideConversion(field, *p == 's', wideFormat))
                EmitString(out, field, va_arg(a.ap, const WCHAR*));
            else
                EmitString(out, field, va_arg(a.ap, const char*));
            break;
        case 'Z': {
            static const char null[] = "(null)";
            if (field.widePrefix) {
                // Length counts bytes, so 6 means three wide characters. Counted text does not
                // stop at a NUL.
                auto* s = va_arg(a.ap, const UNICODE_STRING*);
                if (s == nullptr || s->Buffer == nullptr)
                    EmitText(out, field, null, sizeof null - 1, false);
                else
                    EmitText(out, field, (const WCHAR*)s->Buffer, s->Length / sizeof(WCHAR), false);
            } else {
                auto* s = va_arg(a.ap, const ANSI_STRING*);
                if (s == nullptr || s->Buffer == nullptr)
                    EmitText(out, field, null, sizeof null - 1, false);
                else
                    EmitText(out, field, (const char*)s->Buffer, s->Length, false);
            }
            break;
        }
        default: // %n, an unknown conversion or a format cut short
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // Leaving here keeps the loop's ++p from stepping over the NUL of a format such as "50%".
        if (status != STATUS_SUCCESS || *p == 0)
            break;
    }
    va_end(a.ap);
    // Put keeps length below capacity, so this is in bounds for any capacity of at least 1, even
    // after a failure.
    destination[out.length] = 0;
    if (written != nullptr)
        *written = out.length;
    // An invalid conversion keeps its own status. One that lies beyond the cut is never reached,
    // and the result is then an overflow.
    if (status == STATUS_SUCCESS && out.cut)
        status = STATUS_BUFFER_OVERFLOW;
    return status;
}

} // namespace

NTSTATUS FormatBounded(char* destination, size_t capacity, const char* format, va_list args,
                       size_t* written) {
    return Format(destination, capacity, format, args, written);
}

NTSTATUS FormatBounded(WCHAR* destination, size_t capacity, const WCHAR* format, va_list args,
                       size_t* written) {
    return Format(destination, capacity, format, args, written);
}

} // namespace simk::detail

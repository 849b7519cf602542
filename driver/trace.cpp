// The driver's trace ring: GmTrace and its formatter, the ring writer with its
// bookkeeping-fault dump, and the trace commands of DD_IOC_TRACE_COMMAND.
//
// Runs at PASSIVE_LEVEL up to DISPATCH_LEVEL.  Nothing here allocates: the
// formatter has one work buffer and one result buffer, both in gGmTrace, and
// entries are written straight into the ring.

#include "trace.h"

// Turns trace calls into text entries in a circular byte ring, dropping the oldest entries to make
// room. A flags word picks, for each call, whether the text goes to the debugger, to the ring or
// to both. Formatting, time stamp, ring and dump area share the one state block gGmTrace; GmTrace,
// GmTraceSetEvent and GmTraceCommand take the trace lock around it, while the other entry points
// take no lock and rely on their caller for it. When the ring's counters contradict each other,
// the writer saves what it knows in the dump area and restarts the ring. The command handler
// changes the flags, copies the ring out or clears it under the same lock.
volatile LONG gGmTraceFlags = (LONG)DD_TRACE_FLAGS;

// The numbers in Control are text of eight digits, and the leading '0' set here stays, since
// GmpPutValue rewrites only the last seven. Dump opens with a four-byte length word, low byte
// first, so DumpUsed and that word both start at 4. Initialized 'N' makes the first ring write run
// GmTraceInit.
GM_TRACE_STATE gGmTrace = {
    .Control =
        {
            .Address = "00000000",
            .Capacity = "00000000",
            .Usage = "00000000",
            .EntryCount = "00000000",
            .LastOffset = "00000000",
            .FirstOffset = "00000000",
        },
    .Initialized = 'N',
    .DumpUsed = 4,
    .Dump = {4, 0, 0, 0},
};

// Innermost lock of the driver: taken under any other, never the reverse.
// Initialised statically so no first caller has to race to set it up.
static KSPIN_LOCK gGmTraceLock = {0, VF_RANK_TRACE, 0, "trace"};

namespace {

constexpr CHAR kHexLower[] = "0123456789abcdef";
constexpr CHAR kHexUpper[] = "0123456789ABCDEF";
constexpr CHAR kBlank = ' ';

// Widths and precisions beyond this already fill the whole text, so parsing
// saturates here and no padding loop runs longer than the text is.
constexpr ULONG kFieldSaturation = 1024;

// Equals the number of value parameters of GmTrace. Larger counts are cut to it there and in
// GmpFormat, so the value array of GmTrace is not read past its end.
constexpr ULONG kMaxArgs = 9;

// ---------------------------------------------------------------------------
// Lock

struct GMP_TRACE_LOCK {
    // Set only when AtDpc is FALSE; the release must not use it otherwise.
    KIRQL OldIrql;
    BOOLEAN AtDpc;
};

// At DISPATCH_LEVEL or above there is no IRQL to raise or restore, so the cheaper acquire is used.
// The choice is kept in Lock because the release has to be the counterpart of the acquire that was
// made.
inline VOID GmpLockTrace(GMP_TRACE_LOCK* Lock) {
    Lock->AtDpc = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    if (Lock->AtDpc)
        KeAcquireSpinLockAtDpcLevel(&gGmTraceLock);
    else
        KeAcquireSpinLock(&gGmTraceLock, &Lock->OldIrql);
}

inline VOID GmpUnlockTrace(GMP_TRACE_LOCK* Lock) {
    if (Lock->AtDpc)
        KeReleaseSpinLockFromDpcLevel(&gGmTraceLock);
    else
        KeReleaseSpinLock(&gGmTraceLock, Lock->OldIrql);
}

// ---------------------------------------------------------------------------
// Formatter: the printf subset of the trace messages, bounded while it runs.

struct GMP_OUTPUT {
    // Must hold Max + 1 bytes, because GmpFormat ends the text with a NUL at index Length, which
    // may equal Max.
    PCHAR Buffer;
    ULONG Length;
    ULONG Max; // characters, the NUL not counted
};

inline BOOLEAN GmpFull(const GMP_OUTPUT* Out) {
    return Out->Length >= Out->Max;
}

inline VOID GmpPutChar(GMP_OUTPUT* Out, CHAR Ch) {
    if (Out->Length < Out->Max)
        Out->Buffer[Out->Length++] = Ch;
}

// Cannot wrap below zero: each writer cuts its count to the room first, so Length never passes
// Max.
inline ULONG GmpRoom(const GMP_OUTPUT* Out) {
    return Out->Max - Out->Length;
}

inline VOID GmpRepeat(GMP_OUTPUT* Out, CHAR Ch, ULONG Count) {
    if (Count > GmpRoom(Out))
        Count = GmpRoom(Out);
    RtlFillMemory(Out->Buffer + Out->Length, Count, Ch);
    Out->Length += Count;
}

inline VOID GmpPutText(GMP_OUTPUT* Out, PCSTR Text, ULONG Count) {
    if (Count > GmpRoom(Out))
        Count = GmpRoom(Out);
    RtlCopyMemory(Out->Buffer + Out->Length, Text, Count);
    Out->Length += Count;
}

// The bound is tested before the byte is read, so a text without a NUL is read for Max bytes and
// no further.
inline ULONG GmpBoundedLength(PCSTR Text, ULONG Max) {
    ULONG n = 0;
    while (n < Max && Text[n] != '\0')
        n++;
    return n;
}

struct GMP_ARGS {
    const ULONG64* Values;
    ULONG Count;
    ULONG Next;
};

// The next argument; one beyond the count reads as 0.
inline ULONG64 GmpNextArg(GMP_ARGS* Args, BOOLEAN* Missing) {
    // Next moves on even past Count, so a format that asks for too many values keeps getting zeros
    // instead of repeating the last one.
    ULONG index = Args->Next++;
    if (Missing != NULL)
        *Missing = index >= Args->Count;
    return index < Args->Count ? Args->Values[index] : 0;
}

enum : ULONG {
    kFlagLeft = 0x1,
    kFlagPlus = 0x2,
    kFlagSpace = 0x4,
    kFlagAlternate = 0x8,
    kFlagZero = 0x10,
};

struct GMP_CONVERSION {
    ULONG Flags;
    ULONG Width;
    ULONG Precision;
    BOOLEAN HasPrecision;
    // Set by "ll" only. Without it the integer conversions other than p and P use just the low 32
    // bits of the argument.
    BOOLEAN Long64;
    CHAR Conversion;
};

// Works out all parts first (blanks, sign or base prefix, zeros, digits), then puts them out in
// the order the flags ask for. With %08X and 0x1F the digits are "1F", the pad is 6 and the zero
// flag turns it into zeros: "0000001F".
VOID GmpFormatInteger(GMP_OUTPUT* Out, const GMP_CONVERSION* Conv, ULONG64 Raw) {
    BOOLEAN negative = FALSE;
    ULONG64 magnitude;
    ULONG base = 10;
    PCSTR digitSet = kHexLower;
    ULONG precision = Conv->Precision;
    BOOLEAN hasPrecision = Conv->HasPrecision;

    switch (Conv->Conversion) {
    case 'd': {
        // The system's int and long are 32 bits; ll takes the whole argument.
        LONG64 value = Conv->Long64 ? (LONG64)Raw : (LONG64)(LONG)(ULONG)Raw;
        negative = value < 0;
        // Negated as an unsigned number, because the most negative LONG64 has no positive
        // counterpart and negating it as signed would overflow.
        magnitude = negative ? 0 - (ULONG64)value : (ULONG64)value;
        break;
    }
    case 'o':
        base = 8;
        magnitude = Conv->Long64 ? Raw : (ULONG)Raw;
        break;
    case 'x':
        base = 16;
        magnitude = Conv->Long64 ? Raw : (ULONG)Raw;
        break;
    case 'X':
        base = 16;
        digitSet = kHexUpper;
        magnitude = Conv->Long64 ? Raw : (ULONG)Raw;
        break;
    case 'p':
    case 'P':
        // A pointer shows all 16 digits, in the case of its letter.
        base = 16;
        digitSet = Conv->Conversion == 'P' ? kHexUpper : kHexLower;
        magnitude = Raw;
        // A pointer without enough precision is raised to 16 digits. This also sets hasPrecision,
        // so the zero flag has no effect on pointers and extra width is filled with blanks.
        if (!hasPrecision || precision < 16) {
            precision = 16;
            hasPrecision = TRUE;
        }
        break;
    default: // 'u'
        magnitude = Conv->Long64 ? Raw : (ULONG)Raw;
        break;
    }

    // Digits, built from the end of the buffer.
    CHAR buffer[24];
    // The 24 characters are enough for any value: the longest case is a full 64-bit number in
    // octal, 22 digits. Zeros from a precision are not stored here but counted separately.
    PCHAR end = buffer + sizeof(buffer);
    PCHAR digits = end;
    // As in C, the value 0 with an explicit precision of 0 gives no digits at all. In the other
    // cases the do loops run at least once, so a plain 0 shows as "0".
    if (!(hasPrecision && precision == 0 && magnitude == 0)) {
        if (base == 10) {
            do {
                *--digits = (CHAR)('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
        } else {
            // One octal digit takes 3 bits and one hex digit 4, so base - 1 serves as the mask for
            // the lowest digit.
            ULONG shift = base == 16 ? 4 : 3;
            do {
                *--digits = digitSet[magnitude & (base - 1)];
                magnitude >>= shift;
            } while (magnitude != 0);
        }
    }
    ULONG digitCount = (ULONG)(end - digits);

    CHAR prefix[2];
    ULONG prefixLength = 0;
    if (Conv->Conversion == 'd') {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (Conv->Flags & kFlagPlus)
            prefix[prefixLength++] = '+';
        else if (Conv->Flags & kFlagSpace)
            prefix[prefixLength++] = ' ';
    } else if ((Conv->Flags & kFlagAlternate) && digitCount > 0 && !(digitCount == 1 && digits[0] == '0')) {
        // Only the hex and pointer forms have a prefix here; octal gets its leading zero further
        // down, and 'u' ignores the flag. A value of 0 does not come here when it shows as "0" or
        // as no digits.
        if (Conv->Conversion == 'x' || Conv->Conversion == 'p') {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = 'x';
        } else if (Conv->Conversion == 'X' || Conv->Conversion == 'P') {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = 'X';
        }
    }

    ULONG zeros = hasPrecision && precision > digitCount ? precision - digitCount : 0;
    // Octal with '#' needs one leading zero, but only if neither the precision nor the digits
    // supply it. The value 8 gives digits "10" and becomes "010"; the value 0 is already "0" and
    // stays so.
    if (Conv->Conversion == 'o' && (Conv->Flags & kFlagAlternate) && zeros == 0 &&
        (digitCount == 0 || digits[0] != '0'))
        zeros = 1;

    ULONG total = prefixLength + zeros + digitCount;
    // Width is a minimum: a number longer than it is shown whole, with no pad.
    ULONG pad = Conv->Width > total ? Conv->Width - total : 0;

    // Tested first, so '-' overrides '0', and the blanks follow after the digits.
    if (Conv->Flags & kFlagLeft) {
        GmpPutText(Out, prefix, prefixLength);
        GmpRepeat(Out, '0', zeros);
    } else if ((Conv->Flags & kFlagZero) && !hasPrecision) {
        // Zeros go between the sign and the digits, blanks would go before the sign. %05d with -42
        // has a total of 3 and a pad of 2, giving "-0042". A given precision switches this off, as
        // in C.
        GmpPutText(Out, prefix, prefixLength);
        GmpRepeat(Out, '0', pad + zeros);
        pad = 0;
    } else {
        GmpRepeat(Out, ' ', pad);
        GmpPutText(Out, prefix, prefixLength);
        GmpRepeat(Out, '0', zeros);
    }
    GmpPutText(Out, digits, digitCount);
    if (Conv->Flags & kFlagLeft)
        GmpRepeat(Out, ' ', pad);
}

// Length is what the caller decided to show, already cut by any precision. The pad is made of
// blanks even when the zero flag is set.
VOID GmpFormatText(GMP_OUTPUT* Out, const GMP_CONVERSION* Conv, PCSTR Text, ULONG Length) {
    ULONG pad = Conv->Width > Length ? Conv->Width - Length : 0;
    if (!(Conv->Flags & kFlagLeft))
        GmpRepeat(Out, ' ', pad);
    GmpPutText(Out, Text, Length);
    if (Conv->Flags & kFlagLeft)
        GmpRepeat(Out, ' ', pad);
}

// Reads the digits of a width or precision, saturating.
ULONG GmpParseField(PCSTR* Cursor) {
    ULONG value = 0;
    while (**Cursor >= '0' && **Cursor <= '9') {
        // The clamp below follows each digit, so value is at most 1024 here and the product cannot
        // overflow, however many digits the format has. Further digits are still consumed, and no
        // digits at all give 0.
        value = value * 10 + (ULONG)(**Cursor - '0');
        if (value > kFieldSaturation)
            value = kFieldSaturation;
        (*Cursor)++;
    }
    return value;
}

// Formats into Output (Max characters and a NUL); returns the length.
ULONG GmpFormat(PCHAR Output, ULONG Max, PCSTR Format, ULONG ArgCount, const ULONG64* Values) {
    GMP_OUTPUT out = {Output, 0, Max};
    // Keeps the count within kMaxArgs; Values must still have as many elements as the count that
    // remains.
    GMP_ARGS args = {Values, ArgCount > kMaxArgs ? kMaxArgs : ArgCount, 0};
    PCSTR cursor = Format;

    // Ends as soon as the output is full, so later conversions are not parsed and their string
    // arguments are not read.
    while (*cursor != '\0' && !GmpFull(&out)) {
        if (*cursor != '%') {
            PCSTR run = cursor;
            ULONG room = GmpRoom(&out);
            // Plain text is copied a run at a time. The run stops at the room left, so a long
            // format is not scanned beyond what can show.
            while (*cursor != '%' && *cursor != '\0' && (ULONG)(cursor - run) < room)
                cursor++;
            GmpPutText(&out, run, (ULONG)(cursor - run));
            continue;
        }
        // Remembered so that an unknown conversion can be copied out whole, flags and width
        // included.
        PCSTR convStart = cursor++;
        GMP_CONVERSION conv = {};

        // Flags may come in any order and repeat. A '0' here is a flag, not part of the width:
        // "%08x" sets kFlagZero and leaves "8" for the width.
        for (;; cursor++) {
            if (*cursor == '-')
                conv.Flags |= kFlagLeft;
            else if (*cursor == '+')
                conv.Flags |= kFlagPlus;
            else if (*cursor == ' ')
                conv.Flags |= kFlagSpace;
            else if (*cursor == '#')
                conv.Flags |= kFlagAlternate;
            else if (*cursor == '0')
                conv.Flags |= kFlagZero;
            else
                break;
        }

        if (*cursor == '*') {
            cursor++;
            LONG width = (LONG)(ULONG)GmpNextArg(&args, NULL);
            // A negative width from '*' means left-justify with its absolute value. The range is
            // compared before negating, so the most negative LONG, which cannot be negated,
            // becomes kFieldSaturation.
            if (width < 0) {
                conv.Flags |= kFlagLeft;
                conv.Width = width < -(LONG)kFieldSaturation ? kFieldSaturation : (ULONG)-width;
            } else {
                conv.Width = (ULONG)width > kFieldSaturation ? kFieldSaturation : (ULONG)width;
            }
        } else {
            conv.Width = GmpParseField(&cursor);
        }

        if (*cursor == '.') {
            cursor++;
            conv.HasPrecision = TRUE;
            if (*cursor == '*') {
                cursor++;
                LONG precision = (LONG)(ULONG)GmpNextArg(&args, NULL);
                if (precision < 0)
                    conv.HasPrecision = FALSE; // as if none was given
                else
                    conv.Precision =
                        (ULONG)precision > kFieldSaturation ? kFieldSaturation : (ULONG)precision;
            } else {
                // A '.' without digits gives precision 0, which is not the same as no precision:
                // "%.s" shows nothing.
                conv.Precision = GmpParseField(&cursor);
            }
        }

        // A single 'l' is accepted and changes nothing, since long has 32 bits here.
        if (*cursor == 'l') {
            cursor++;
            if (*cursor == 'l') {
                cursor++;
                conv.Long64 = TRUE;
            }
        }

        // May be the final NUL when the format ends inside a conversion. The default case then
        // copies the unfinished text without stepping past the NUL, and the outer loop ends.
        conv.Conversion = *cursor;
        switch (conv.Conversion) {
        case 'd':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
        case 'P':
            cursor++;
            GmpFormatInteger(&out, &conv, GmpNextArg(&args, NULL));
            break;
        case 'c': {
            cursor++;
            CHAR ch = (CHAR)(UCHAR)GmpNextArg(&args, NULL);
            // A NUL character counts as length 0, so only the padding shows and no NUL gets into
            // the middle of the text.
            GmpFormatText(&out, &conv, &ch, ch != '\0' ? 1 : 0);
            break;
        }
        case 's': {
            cursor++;
            BOOLEAN missing;
            PCSTR text = (PCSTR)(ULONG_PTR)GmpNextArg(&args, &missing);
            if (missing || text == NULL)
                text = "(null)";
            // Only as much of the text is measured as can change what shows:
            // the room left, or the width when the text is right-justified.
            ULONG limit = out.Max - out.Length;
            // The room alone would spoil the padding. With %10s, a room of 4 and the text
            // "abcdefgh", the length 8 gives a pad of 2 and shows two blanks and "ab"; measured
            // only to 4, the pad would be 6 and no letter would show.
            if (!(conv.Flags & kFlagLeft) && conv.Width > limit)
                limit = conv.Width;
            // The precision limits the reading as well as the output, so "%.4s" may point to four
            // characters with no NUL behind them.
            if (conv.HasPrecision && conv.Precision < limit)
                limit = conv.Precision;
            GmpFormatText(&out, &conv, text, GmpBoundedLength(text, limit));
            break;
        }
        case '%':
            cursor++;
            GmpPutChar(&out, '%');
            break;
        default:
            // Not a conversion of ours: the text stands as written.
            if (*cursor != '\0')
                cursor++;
            // Copies from the '%' up to and including the unknown letter. An argument taken by a
            // '*' on the way stays consumed.
            GmpPutText(&out, convStart, (ULONG)(cursor - convStart));
            break;
        }
    }
    out.Buffer[out.Length] = '\0';
    return out.Length;
}

// ---------------------------------------------------------------------------
// Time stamp

inline VOID GmpPutTwoDigits(PCHAR Text, CSHORT Value) {
    // The remainder keeps both results within '0' to '9' whatever the field holds.
    ULONG v = (ULONG)(USHORT)Value % 100;
    Text[0] = (CHAR)('0' + v / 10);
    Text[1] = (CHAR)('0' + v % 10);
}

// "mm/dd hh:mm:ss " of the local time.  The system time is read for every
// message; the conversion to local time and fields runs once a second.
PCSTR GmpStamp(VOID) {
    constexpr LONGLONG kSecond = 10000000;
    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    // The kept stamp holds from StampFrom up to but not including StampUntil. The lower bound
    // matters when the clock is set back: the time then falls outside the range and the stamp is
    // built anew.
    if (gGmTrace.StampValid && systemTime.QuadPart >= gGmTrace.StampFrom &&
        systemTime.QuadPart < gGmTrace.StampUntil)
        return gGmTrace.Stamp;

    LARGE_INTEGER localTime;
    TIME_FIELDS fields;
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, &fields);
    PCHAR s = gGmTrace.Stamp;
    GmpPutTwoDigits(s + 0, fields.Month);
    s[2] = '/';
    GmpPutTwoDigits(s + 3, fields.Day);
    s[5] = ' ';
    GmpPutTwoDigits(s + 6, fields.Hour);
    s[8] = ':';
    GmpPutTwoDigits(s + 9, fields.Minute);
    s[11] = ':';
    GmpPutTwoDigits(s + 12, fields.Second);
    s[14] = ' ';
    s[15] = '\0';
    // Finds how far the local time is into its second, in units of 100 ns, so the range starts on
    // the second and not at this message. With 5000000 units elapsed, it began half a second ago
    // and ends half a second ahead. The remainder of a negative time is negative, hence the
    // correction.
    LONGLONG intoSecond = localTime.QuadPart % kSecond;
    if (intoSecond < 0)
        intoSecond += kSecond;
    gGmTrace.StampFrom = systemTime.QuadPart - intoSecond;
    gGmTrace.StampUntil = gGmTrace.StampFrom + kSecond;
    gGmTrace.StampValid = TRUE;
    return gGmTrace.Stamp;
}

// ---------------------------------------------------------------------------
// Ring helpers; every offset wraps, so a corrupted counter cannot reach past
// the ring.

inline ULONG GmpWrap(ULONG Offset) {
    return Offset % GM_TRACE_CAPACITY;
}

// Splits the copy at the end of the ring. With 3 bytes left there and 8 to write, head is 3 and
// the other 5 go to the start. Length must not exceed GM_TRACE_CAPACITY, since only one wrap is
// handled.
VOID GmpRingPut(ULONG Offset, PCSTR Bytes, ULONG Length) {
    Offset = GmpWrap(Offset);
    ULONG head = GM_TRACE_CAPACITY - Offset;
    if (head > Length)
        head = Length;
    RtlCopyMemory(gGmTrace.Ring + Offset, Bytes, head);
    RtlCopyMemory(gGmTrace.Ring, Bytes + head, Length - head);
}

// Same split as GmpRingPut. Dropped entries are blanked, so stale text does not look like live
// entries in a raw view of the ring.
VOID GmpRingBlank(ULONG Offset, ULONG Length) {
    Offset = GmpWrap(Offset);
    ULONG head = GM_TRACE_CAPACITY - Offset;
    if (head > Length)
        head = Length;
    RtlFillMemory(gGmTrace.Ring + Offset, head, kBlank);
    RtlFillMemory(gGmTrace.Ring, Length - head, kBlank);
}

// Copies Length bytes of the ring from Offset on, continuing at 0.
VOID GmpRingCopy(PCHAR Destination, ULONG Offset, ULONG Length) {
    Offset = GmpWrap(Offset);
    ULONG head = GM_TRACE_CAPACITY - Offset;
    if (head > Length)
        head = Length;
    ps_copy_bytes(Destination, gGmTrace.Ring + Offset, head);
    if (Length > head)
        ps_copy_bytes(Destination + head, gGmTrace.Ring, Length - head);
}

// Writes seven lower-case hex digits, last one first, and no NUL: 0x1A3 turns a field of zeros
// into "000001a3".
inline VOID GmpPutValue(PCHAR Field, ULONG Value) {
    // The first digit stays as it is: values show modulo 0x10000000.
    for (int i = 7; i >= 1; i--) {
        Field[i] = kHexLower[Value & 0xF];
        Value >>= 4;
    }
}

// Clears the field before copying, so a shorter label leaves nothing of the old one, and keeps the
// last byte as a NUL.
inline VOID GmpSetLabel(PCHAR Field, SIZE_T Size, PCSTR Text) {
    RtlZeroMemory(Field, Size);
    RtlCopyMemory(Field, Text, GmpBoundedLength(Text, (ULONG)Size - 1));
}

// Field has to be an array, because its size is taken with sizeof; a pointer would give the size
// of the pointer.
#define GMP_SET_LABEL(Field, Text) GmpSetLabel((Field), sizeof(Field), (Text))

// Spares the first four bytes, which hold the length word.
VOID GmpBlankDumpArea(VOID) {
    RtlFillMemory(gGmTrace.Dump + 4, GM_TRACE_DUMP_SIZE - 4, kBlank);
}

// Leaves the ring bytes as they are. With EntryCount 0 the next write starts at offset 0 and
// blanks the whole ring first.
VOID GmpClearCounters(VOID) {
    gGmTrace.EntryCount = 0;
    gGmTrace.FirstOffset = 0;
    gGmTrace.LastOffset = 0;
    gGmTrace.TotalEntries = 0;
    gGmTrace.LapCount = 0;
    gGmTrace.Usage = 0;
    gGmTrace.FullLatch = 0;
    GmTraceUpdateControl(0, 0, 0, 0);
}

// Appends a part of known length, a line feed and a NUL, cut at the end of
// the area.
VOID GmpDumpAppendCounted(PCSTR Text, ULONG Length) {
    // DumpUsed is an offset from the start of Dump, so it includes the length word. The line feed
    // and the NUL are each added only if a byte is left for them.
    ULONG used = gGmTrace.DumpUsed;
    if (used >= GM_TRACE_DUMP_SIZE)
        return;
    ULONG room = GM_TRACE_DUMP_SIZE - used;
    if (Length > room)
        Length = room;
    RtlCopyMemory(gGmTrace.Dump + used, Text, Length);
    used += Length;
    if (used < GM_TRACE_DUMP_SIZE)
        gGmTrace.Dump[used++] = '\n';
    if (used < GM_TRACE_DUMP_SIZE)
        gGmTrace.Dump[used++] = '\0';
    gGmTrace.DumpUsed = used;
}

// Appends raw bytes, without a line feed, cut at the end of the area.
VOID GmpDumpAppendRaw(PCSTR Bytes, ULONG Length) {
    ULONG used = gGmTrace.DumpUsed;
    if (used >= GM_TRACE_DUMP_SIZE)
        return;
    ULONG room = GM_TRACE_DUMP_SIZE - used;
    if (Length > room)
        Length = room;
    RtlCopyMemory(gGmTrace.Dump + used, Bytes, Length);
    gGmTrace.DumpUsed = used + Length;
}

VOID GmpTraceDump(PCSTR FaultText, PCSTR LostEntry, ULONG LostLength) {
    constexpr ULONG kRawBytes = 200;
    // Blanks the rest of the area first, so this dump is not followed by remains of other content.
    // Dumps that are already there stay in front of it.
    if (gGmTrace.DumpUsed < GM_TRACE_DUMP_SIZE)
        RtlFillMemory(gGmTrace.Dump + gGmTrace.DumpUsed, GM_TRACE_DUMP_SIZE - gGmTrace.DumpUsed, kBlank);
    GmTraceDumpAppend("MLANE_DUMP_BEGIN");
    GmTraceDumpAppend("Message 1: ");
    GmTraceDumpAppend(FaultText);
    GmTraceDumpAppend("Message 2: ");
    // Before anything is formatted: the lost entry may be the formatter's result.
    GmpDumpAppendCounted(LostEntry, LostLength);
    // The numbers are captured before GmpTraceFault resets them through GmTraceInit. Each
    // formatted line must be appended before the next GmTraceFormat call, which reuses the same
    // result buffer.
    ULONG64 counters[4] = {gGmTrace.Usage, gGmTrace.EntryCount, gGmTrace.LastOffset, gGmTrace.FirstOffset};
    GmTraceDumpAppend(
        GmTraceFormat("Global : usage %u entry_count %u last_offset %u first_offset %u\n", 4, counters));
    ULONG64 laps[2] = {gGmTrace.LapCount, gGmTrace.TotalEntries};
    GmTraceDumpAppend(GmTraceFormat("Global : lap_count %u total_entry %u\n", 2, laps));
    GmTraceDumpAppend("First 200 bytes: ");
    GmpDumpAppendRaw(gGmTrace.Ring, kRawBytes);
    GmTraceDumpAppend("\nLast 200 bytes: ");
    GmpDumpAppendRaw(gGmTrace.Ring + GM_TRACE_CAPACITY - kRawBytes, kRawBytes);
    GmTraceDumpAppend("\nMLANE_DUMP_END------------------------------------------------");
    ULONG used = gGmTrace.DumpUsed;
    // Stores the end offset in the first four bytes, so a reader of the area can tell how much of
    // it is in use.
    RtlCopyMemory(gGmTrace.Dump, &used, sizeof(used));
}

// A bookkeeping fault: dump what is known, then restart the ring; the entry
// being written is lost.
VOID GmpTraceFault(PCSTR FaultText, PCSTR Text, ULONG TextLength) {
    // Interlocked because other bits of the word may be changed at the same time without the trace
    // lock.
    InterlockedOr(&gGmTraceFlags, (LONG)DD_TRACE_DUMP);
    gGmTrace.DumpWritten = 1;
    // Past this limit a new dump is not started. The ring is still restarted, so tracing goes on
    // after the fault.
    if (gGmTrace.DumpUsed <= GM_TRACE_DUMP_LIMIT)
        GmpTraceDump(FaultText, Text, TextLength);
    GmTraceInit();
}

// Overwrites Args->flags with the current word, so a caller that needs the requested flags has to
// read them first.
VOID GmpFillReply(PDD_TRACE_ARGS Args) {
    Args->flags = (ULONG)ReadNoFence(&gGmTraceFlags);
    // No kernel address goes to the caller.
    Args->trace_address = 0;
    Args->usage = gGmTrace.Usage;
    Args->capacity = GM_TRACE_CAPACITY;
    Args->entry_count = gGmTrace.EntryCount;
    Args->first_offset = gGmTrace.FirstOffset;
    Args->last_offset = gGmTrace.LastOffset;
    Args->total_entries = gGmTrace.TotalEntries;
    Args->lap_count = gGmTrace.LapCount;
}

// Fills the reply and copies the ring, oldest entry first, and the dump area
// when one was written and the buffer has room for it.  Returns the bytes of
// the ring reported.
ULONG GmpReport(PDD_TRACE_ARGS Args, PVOID ReportBuffer) {
    GmpFillReply(Args);
    ULONG reported = 0;
    if (ReportBuffer != NULL) {
        ULONG requested = Args->bytes_requested;
        // The dump has a fixed place behind the ring's part, so it is left out when the buffer is
        // too short for both. ReportBuffer must have bytes_requested bytes and be resident, since
        // the copy runs under a spin lock.
        if (gGmTrace.DumpWritten && requested >= GM_TRACE_REPORT_WITH_DUMP)
            ps_copy_bytes((PCHAR)ReportBuffer + GM_TRACE_DUMP_OFFSET, gGmTrace.Dump, GM_TRACE_DUMP_SIZE);
        if (gGmTrace.EntryCount != 0) {
            // Usage includes the end marker, so a full request gets it too. A smaller request gets
            // the oldest bytes and may end inside an entry.
            reported = requested < gGmTrace.Usage ? requested : gGmTrace.Usage;
            if (reported > GM_TRACE_CAPACITY)
                reported = GM_TRACE_CAPACITY;
            GmpRingCopy((PCHAR)ReportBuffer, gGmTrace.FirstOffset, reported);
        }
    }
    Args->bytes_reported = reported;
    return reported;
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

// GmTraceFormat, also giving the length of the result.
PCSTR GmpFormatResult(PCSTR Format, ULONG ArgCount, const ULONG64* Args, ULONG* Length) {
    // Formats into Work and copies to Result afterwards, because an argument may point into Result
    // itself, as when GmTrace wraps a formatted text in "ENTRY %s".
    ULONG length = GmpFormat(gGmTrace.Work, GM_TRACE_FORMAT_MAX, Format, ArgCount, Args);
    PCHAR result = gGmTrace.Result;
    // Decides by the text, not by the kind of message: what begins with "ENTRY" gets no stamp. An
    // entry message with arguments was stamped on its first pass, so the stamp ends up behind the
    // word, as in "ENTRY 03/07 12:05:09 text".
    if (RtlEqualMemory(gGmTrace.Work, "ENTRY", 5)) {
        RtlCopyMemory(result, gGmTrace.Work, length + 1);
    } else {
        RtlCopyMemory(result, GmpStamp(), GM_TRACE_STAMP_LENGTH);
        RtlCopyMemory(result + GM_TRACE_STAMP_LENGTH, gGmTrace.Work, length + 1);
        length += GM_TRACE_STAMP_LENGTH;
    }
    *Length = length;
    return result;
}

// Appends the first TextLength (at most 250) bytes of Text as one entry.
VOID GmpTraceWrite(PCSTR Text, ULONG TextLength) {
    // First use: the ring and its control text are set up here, so no separate start call is
    // needed before tracing.
    if (gGmTrace.Initialized != 'Y') {
        GmTraceInit();
        gGmTrace.DumpWritten = 0;
        GmpBlankDumpArea();
    }
    if (ReadNoFence(&gGmTraceFlags) & (LONG)DD_TRACE_PAUSE)
        return;

    ULONG n = TextLength;
    // Two length digits, the line feed and the NUL make up the 4. The limit of 250 for the text
    // keeps this at 254 or less, 0xfe, which still fits two hex digits. "hello" is stored with
    // length 9, as "09hello" and the two closing bytes.
    ULONG length = n + 4;

    // Drop the oldest entries until the new one fits.
    while (length > GM_TRACE_CAPACITY - gGmTrace.Usage) {
        // The ring claims to be short of room while it has no entries, so Usage and EntryCount
        // contradict each other.
        if (gGmTrace.EntryCount == 0) {
            GmpTraceFault("BUG 1 entry_count 0 detected", Text, n);
            return;
        }
        ULONG first = gGmTrace.FirstOffset;
        ULONG e = GmTraceEntryLength(first);
        // A zero length would free nothing, and the loop would never end.
        if (e == 0) {
            GmpTraceFault("BUG 2 first_space 0 detected", Text, n);
            return;
        }
        // The oldest entry reaches or crosses the end of the ring. If it ends exactly there, the
        // new FirstOffset is 0.
        if (first + e >= GM_TRACE_CAPACITY) {
            gGmTrace.LapCount++;
            GmpRingBlank(first, e);
            if (gGmTrace.EntryCount <= 1) {
                GmpTraceFault("BUG 3 wrap with < 2 entries", Text, n);
                return;
            }
            gGmTrace.FirstOffset = first + e - GM_TRACE_CAPACITY;
        } else {
            GmpRingBlank(first, e);
            // Having to drop the only entry to make room is taken as a bookkeeping fault, so the
            // ring is restarted instead of being left empty.
            if (gGmTrace.EntryCount <= 1) {
                gGmTrace.FirstOffset = 0;
                GmpTraceFault("BUG 4 need space with < 2 entries", Text, n);
                return;
            }
            gGmTrace.FirstOffset = first + e;
        }
        gGmTrace.Usage -= e;
        gGmTrace.EntryCount -= 1;
    }

    ULONG at;
    if (gGmTrace.EntryCount == 0) {
        // An empty ring starts over at offset 0. Usage counts the marker once, here; later entries
        // overwrite it and write it again behind themselves, so they add only their own length.
        // Usage is thus the sum of the entry lengths plus GM_TRACE_MARKER_LENGTH.
        gGmTrace.FirstOffset = 0;
        RtlFillMemory(gGmTrace.Ring, GM_TRACE_CAPACITY, kBlank);
        at = 0;
        gGmTrace.Usage = length + GM_TRACE_MARKER_LENGTH;
    } else {
        // The new entry takes the place of the old marker.
        at = GmpWrap(gGmTrace.LastOffset + GmTraceEntryLength(gGmTrace.LastOffset));
        gGmTrace.Usage += length;
    }
    gGmTrace.LastOffset = at;
    // The entry (two digits of its length, the text, a line feed and a NUL),
    // then the marker, each split at the end of the ring when it must be.
    const CHAR digits[2] = {kHexLower[length >> 4], kHexLower[length & 0xF]};
    GmpRingPut(at, digits, 2);
    GmpRingPut(at + 2, Text, n);
    // The two bytes are the line feed and the NUL that ends the literal.
    GmpRingPut(at + 2 + n, "\n", 2);
    GmpRingPut(at + length, GM_TRACE_MARKER, GM_TRACE_MARKER_LENGTH);
    gGmTrace.EntryCount += 1;
    gGmTrace.TotalEntries += 1;

    // The latch lets the event be signalled once per filling, not on each write above the
    // threshold. Clearing the counters or setting a new event arms it again.
    if (gGmTrace.Usage > GM_TRACE_FULL_USAGE && gGmTrace.FullLatch == 0) {
        if (gGmTrace.Event != NULL) {
            DbgPrint("****TRACE_FULL_SIGNAL INVOKED **\n");
            // Wait is FALSE, as it must be here: the trace lock is held, and the thread may not go
            // on to wait.
            KeSetEvent(gGmTrace.Event, 0, FALSE);
        }
        gGmTrace.FullLatch = 1;
    }
    GmTraceUpdateControl(gGmTrace.Usage, gGmTrace.EntryCount, gGmTrace.FirstOffset, gGmTrace.LastOffset);
}

} // namespace

// The result lies in gGmTrace.Result and lasts only until the next formatting call, so it must be
// used or copied while the lock is still held.
PCSTR GmTraceFormat(PCSTR Format, ULONG ArgCount, const ULONG64* Args) {
    ULONG length;
    return GmpFormatResult(Format, ArgCount, Args, &length);
}

VOID GmTraceWrite(PCSTR Text) {
    GmpTraceWrite(Text, GmpBoundedLength(Text, GM_TRACE_MAX_TEXT));
}

VOID GmTrace(ULONG Kind, PCSTR Format, ULONG ArgCount, ULONG64 A1, ULONG64 A2, ULONG64 A3, ULONG64 A4,
             ULONG64 A5, ULONG64 A6, ULONG64 A7, ULONG64 A8, ULONG64 A9) {
    // The word is read once, so the decisions in this function agree even if the flags change
    // meanwhile. GmpTraceWrite reads it again for the pause bit.
    ULONG flags = (ULONG)ReadNoFence(&gGmTraceFlags);
    if (!(flags & (DD_TRACE_CONSOLE | DD_TRACE_COMMON | GM_TRACE_LEVEL_BITS)))
        return;
    if (Format == NULL)
        return;
    if (ArgCount > kMaxArgs)
        ArgCount = kMaxArgs;
    const ULONG64 args[kMaxArgs] = {A1, A2, A3, A4, A5, A6, A7, A8, A9};

    if (flags & DD_TRACE_CONSOLE) {
        // Printed at once, before the lock, from the caller's stack.
        CHAR line[GM_TRACE_FORMAT_MAX + 1];
        // Format doubles as a name for exit messages and for messages without arguments. It is
        // then passed through "%s", so a '%' in it is printed and not taken as a conversion.
        ULONG64 nameArgs[2] = {(ULONG64)(ULONG_PTR)Format, A1};
        if (Kind == GM_TRACE_KIND_EXIT && ArgCount > 0)
            GmpFormat(line, GM_TRACE_FORMAT_MAX, "%s RC = 0x%08X\n", 2, nameArgs);
        else if (ArgCount == 0)
            GmpFormat(line, GM_TRACE_FORMAT_MAX, "%s\n", 1, nameArgs);
        else
            GmpFormat(line, GM_TRACE_FORMAT_MAX, Format, ArgCount, args);
        PCSTR prefix = Kind == GM_TRACE_KIND_ENTRY ? "ENTRY " : Kind == GM_TRACE_KIND_EXIT ? "EXIT " : "";
        DbgPrint("%s%s\n", prefix, line);
    }

    if (!(flags & (DD_TRACE_PLATFORM | DD_TRACE_COMMON | GM_TRACE_LEVEL_BITS)))
        return;

    // From here on the IRQL is at least DISPATCH_LEVEL, so Format and the strings passed as
    // arguments must be resident.
    GMP_TRACE_LOCK lock;
    GmpLockTrace(&lock);
    PCSTR text;
    ULONG length;
    if (Kind == GM_TRACE_KIND_EXIT) {
        ULONG64 exitArgs[2] = {(ULONG64)(ULONG_PTR)Format, A1};
        text = ArgCount > 0 ? GmpFormatResult("EXIT %s TRC = 0x%08X", 2, exitArgs, &length)
                            : GmpFormatResult("EXIT %s", 1, exitArgs, &length);
    } else {
        if (ArgCount > 0) {
            text = GmpFormatResult(Format, ArgCount, args, &length);
        } else {
            // Unformatted and unstamped; only as much as an entry keeps is measured.
            text = Format;
            // Without arguments Text is the caller's own string, not a copy, and it may be longer
            // than length; the ring takes only the counted part.
            length = GmpBoundedLength(Format, GM_TRACE_FORMAT_MAX);
        }
        if (Kind == GM_TRACE_KIND_ENTRY) {
            ULONG64 entryArgs[1] = {(ULONG64)(ULONG_PTR)text};
            text = GmpFormatResult("ENTRY %s", 1, entryArgs, &length);
        }
    }
    if (flags & DD_TRACE_PLATFORM)
        DbgPrint("%08x#%s\n", (ULONG)(ULONG_PTR)KeGetCurrentThread(), text);
    if (flags & DD_TRACE_COMMON)
        GmpTraceWrite(text, length < GM_TRACE_MAX_TEXT ? length : GM_TRACE_MAX_TEXT);
    GmpUnlockTrace(&lock);
}

// Resets the ring, its counters and the control text, but neither the flags nor the dump area.
// GmpTraceFault depends on that, since it calls this right after writing a dump.
VOID GmTraceInit(VOID) {
    GM_TRACE_CONTROL* control = &gGmTrace.Control;
    GMP_SET_LABEL(control->ControlBegin, "MLANE TRACE BUFFER CONTROL BEGIN");
    GMP_SET_LABEL(control->InitializedLabel, "Initialized: ");
    GMP_SET_LABEL(control->AddressLabel, "Trace Memory Address: ");
    GMP_SET_LABEL(control->CapacityLabel, "Capacity: ");
    GMP_SET_LABEL(control->UsageLabel, "Usage: ");
    GMP_SET_LABEL(control->EntryCountLabel, "Entry Count: ");
    GMP_SET_LABEL(control->LastOffsetLabel, "Last Entry Offset: ");
    GMP_SET_LABEL(control->FirstOffsetLabel, "First Entry Offset: ");
    GMP_SET_LABEL(control->ContentBegin, "MLANE TRACE BUFFER CONTENT BEGIN");
    GMP_SET_LABEL(control->ContentEnd, "MLANE TRACE BUFFER CONTENT END");
    gGmTrace.Initialized = 'Y';
    // Driver memory, for dump readers: the low 28 bits of the ring's address.
    GmpPutValue(control->Capacity, GM_TRACE_CAPACITY);
    // Masked to 28 bits because the field has seven digits to fill.
    GmpPutValue(control->Address, (ULONG)((ULONG_PTR)gGmTrace.Ring & 0x0FFFFFFF));
    GmpClearCounters();
    RtlFillMemory(gGmTrace.Ring, GM_TRACE_CAPACITY, kBlank);
}

VOID GmTraceUpdateControl(ULONG Usage, ULONG EntryCount, ULONG FirstOffset, ULONG LastOffset) {
    GM_TRACE_CONTROL* control = &gGmTrace.Control;
    GmpPutValue(control->Usage, Usage);
    GmpPutValue(control->EntryCount, EntryCount);
    GmpPutValue(control->LastOffset, LastOffset);
    GmpPutValue(control->FirstOffset, FirstOffset);
}

// Reads the two hex digits at the head of an entry; the second may lie at the start of the ring.
// "1f" gives 1 * 16 + 15 = 31. Other characters count as 0, so a blanked place gives 0, which the
// writer reports as a fault.
ULONG GmTraceEntryLength(ULONG Offset) {
    Offset = GmpWrap(Offset);
    CHAR digits[2] = {gGmTrace.Ring[Offset], gGmTrace.Ring[GmpWrap(Offset + 1)]};
    ULONG length = 0;
    for (CHAR d : digits) {
        ULONG v = 0;
        if (d >= '0' && d <= '9')
            v = (ULONG)(d - '0');
        else if (d >= 'a' && d <= 'f')
            v = (ULONG)(d - 'a' + 10);
        else if (d >= 'A' && d <= 'F')
            v = (ULONG)(d - 'A' + 10);
        length = length * 16 + v;
    }
    return length;
}

VOID GmTraceDumpAppend(PCSTR Text) {
    if (Text == NULL)
        Text = "";
    // Also the limit for reading Text; with a full area it is 0 and Text is not touched.
    ULONG room = gGmTrace.DumpUsed < GM_TRACE_DUMP_SIZE ? GM_TRACE_DUMP_SIZE - gGmTrace.DumpUsed : 0;
    GmpDumpAppendCounted(Text, GmpBoundedLength(Text, room));
}

VOID GmTraceDump(PCSTR FaultText, PCSTR LostEntry) {
    if (FaultText == NULL)
        FaultText = "";
    if (LostEntry == NULL)
        LostEntry = "";
    GmpTraceDump(FaultText, LostEntry, GmpBoundedLength(LostEntry, GM_TRACE_DUMP_SIZE));
}

VOID GmTraceSetEvent(PKEVENT Event) {
    GMP_TRACE_LOCK lock;
    GmpLockTrace(&lock);
    // The pointer is kept and used by later writes, so the event must stay valid until it is
    // replaced or set to NULL. A new event also resets the latch, so a ring already above the
    // threshold signals it on the next write.
    gGmTrace.Event = Event;
    if (Event != NULL)
        gGmTrace.FullLatch = 0;
    GmpUnlockTrace(&lock);
}

NTSTATUS GmTraceCommand(PDD_TRACE_ARGS Args, PVOID ReportBuffer) {
    if (Args == NULL)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status = STATUS_SUCCESS;
    GMP_TRACE_LOCK lock;
    switch (Args->command) {
    case DD_TRACE_GET_FLAGS:
        GmpLockTrace(&lock);
        GmpFillReply(Args);
        GmpUnlockTrace(&lock);
        break;

    case DD_TRACE_SET_FLAGS: {
        // Read before GmpFillReply puts the current flags in the same field. A refused request
        // therefore returns the flags still in force.
        ULONG request = Args->flags;
        GmpLockTrace(&lock);
        GmpFillReply(Args);
        if (request & GM_TRACE_REFUSED_BITS) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // Trace levels may change beside us without the trace lock: the
            // new word is computed from the very word it replaces.
            for (;;) {
                ULONG current = (ULONG)ReadNoFence(&gGmTraceFlags);
                BOOLEAN switchOn = !(current & DD_TRACE_COMMON) && (request & DD_TRACE_COMMON);
                // The compress mode changes only as the ring is switched on.
                if (!switchOn && ((request ^ current) & DD_TRACE_COMPRESS)) {
                    status = STATUS_INVALID_PARAMETER;
                    break;
                }
                // When the ring is switched on, the compress bit comes from the request. Otherwise
                // it stays as it is, and a request that differs in it has been refused above.
                ULONG base =
                    switchOn ? (current & ~DD_TRACE_COMPRESS) | (request & DD_TRACE_COMPRESS) : current;
                ULONG word = (base & GM_TRACE_KEPT_BITS) | (request & GM_TRACE_REQUEST_BITS);
                // If the word changed since it was read, nothing is stored and the checks start
                // again with the new value, so a concurrent change is not lost.
                if ((ULONG)InterlockedCompareExchange(&gGmTraceFlags, (LONG)word, (LONG)current) != current)
                    continue;
                // The new flags are already visible, but a writer has to wait for the lock and so
                // finds the ring reset.
                if (switchOn) {
                    GmTraceInit();
                    gGmTrace.DumpWritten = 0;
                    GmpBlankDumpArea();
                }
                Args->flags = word;
                break;
            }
        }
        GmpUnlockTrace(&lock);
        break;
    }

    case DD_TRACE_REPORT: {
        ULONG current = (ULONG)ReadNoFence(&gGmTraceFlags);
        // A plain report needs the ring switched off or paused. The test comes before the lock is
        // taken, so this return has nothing to release, and Args is left unfilled.
        if ((current & DD_TRACE_COMMON) && !(current & DD_TRACE_PAUSE))
            return STATUS_DEVICE_BUSY;
        GmpLockTrace(&lock);
        GmpReport(Args, ReportBuffer);
        GmpUnlockTrace(&lock);
        break;
    }

    case DD_TRACE_CLEAR:
        GmpLockTrace(&lock);
        GmpClearCounters();
        GmpUnlockTrace(&lock);
        break;

    case DD_TRACE_REPORT_AND_CLEAR:
        GmpLockTrace(&lock);
        // Copying and clearing happen under one hold of the lock, so no entry can slip in between
        // them and be cleared unseen. That is why this command has no busy test.
        GmpReport(Args, ReportBuffer);
        // Entries leave the ring only when the caller received them.
        if (gGmTrace.EntryCount != 0 && ReportBuffer != NULL)
            GmpClearCounters();
        GmpUnlockTrace(&lock);
        break;

    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    return status;
}

// Tests only for NULL, even with a Length of 0; the ranges must be valid and must not overlap.
// Nothing is copied when the status is an error.
NTSTATUS ps_copy_bytes(PVOID Destination, const VOID* Source, ULONG Length) {
    if (Source == NULL) {
        DbgPrint("ps_copy_bytes: source range 0x%08X %d is invalid! \n", (ULONG)(ULONG_PTR)Source,
                 (LONG)Length);
        return STATUS_INVALID_PARAMETER;
    }
    if (Destination == NULL) {
        DbgPrint("ps_copy_bytes: destination range 0x%08X %d is invalid! \n", (ULONG)(ULONG_PTR)Destination,
                 (LONG)Length);
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Destination, Source, Length);
    return STATUS_SUCCESS;
}

// The driver's debug trace: one entry point, GmTrace, that formats a message
// with a local-time prefix and appends it to a 262144-byte ring of text
// entries, and the trace commands that read and control the ring.
//
// Callers test the message's category bit first (GM_TRACE does), so a
// disabled category costs one load and one test.
//
// Ring layout, as readers of reports and memory dumps see it: each entry is
// two lower-case hexadecimal digits giving its total length L, the text (at
// most 250 bytes), a line feed and a NUL (L = text + 4); the newest entry is
// followed by the 24-byte next-entry marker.  Entries and the marker may be
// split at the end of the ring and continue at offset 0.
//
// Locking: one spin lock, the innermost of the driver, guards the ring, its
// counters, the formatter's buffers and the dump area.  GmTrace may be called
// under any other driver lock, at PASSIVE_LEVEL up to DISPATCH_LEVEL.
#pragma once

#include "gm.h"

// Kinds of trace.
#define GM_TRACE_KIND_ENTRY 1
#define GM_TRACE_KIND_EXIT 2
#define GM_TRACE_KIND_MESSAGE 3

// Sizes of the ring, its entries and the dump area.
constexpr ULONG GM_TRACE_CAPACITY = 262144;
static_assert(GM_TRACE_CAPACITY == DD_TRACE_CAPACITY);
constexpr ULONG GM_TRACE_MAX_TEXT = 250;                    // text bytes kept per entry
constexpr ULONG GM_TRACE_MAX_ENTRY = GM_TRACE_MAX_TEXT + 4; // "fe": two digits, text, line feed, NUL
constexpr ULONG GM_TRACE_MARKER_LENGTH = 24;                // the marker text and its NUL
constexpr char GM_TRACE_MARKER[] = "19MLAN TRACE NEXT ENTRY";
static_assert(sizeof(GM_TRACE_MARKER) == GM_TRACE_MARKER_LENGTH);
// The host agent is told once the ring holds more than this, so it copies the
// ring out long before the oldest entries are dropped.
constexpr ULONG GM_TRACE_FULL_USAGE = 65536;
constexpr ULONG GM_TRACE_FORMAT_MAX = 255;  // formatted text is cut here
constexpr ULONG GM_TRACE_STAMP_LENGTH = 15; // "mm/dd hh:mm:ss "
constexpr ULONG GM_TRACE_DUMP_SIZE = 10000;
// A dump is at most about 1000 bytes, so one written while no more than this
// is used always fits.
constexpr ULONG GM_TRACE_DUMP_LIMIT = 9000;
// A report buffer of at least GM_TRACE_REPORT_WITH_DUMP bytes receives the
// dump area at GM_TRACE_DUMP_OFFSET, after room for the whole ring.
constexpr ULONG GM_TRACE_DUMP_OFFSET = GM_TRACE_CAPACITY;
constexpr ULONG GM_TRACE_REPORT_WITH_DUMP = GM_TRACE_DUMP_OFFSET + GM_TRACE_DUMP_SIZE;
// Request bits that set-flags refuses; the control bits the driver keeps;
// the bits a request sets.
constexpr ULONG GM_TRACE_REFUSED_BITS = 0xE800;
constexpr ULONG GM_TRACE_KEPT_BITS = 0xFE00;
constexpr ULONG GM_TRACE_REQUEST_BITS = 0xFFFF01FF;
// Categories that make GmTrace work at all without an output bit.
constexpr ULONG GM_TRACE_LEVEL_BITS = 0x0DDB0000;

// The control block: NUL-padded text fields kept for readers of memory dumps.
// Each value is 8 lower-case hexadecimal digits; only the low 7 are ever
// rewritten, so a value shows modulo 0x10000000.
struct GM_TRACE_CONTROL {
    CHAR ControlBegin[36];     // "MLANE TRACE BUFFER CONTROL BEGIN"
    CHAR InitializedLabel[16]; // "Initialized: " (the mark is GM_TRACE_STATE.Initialized)
    CHAR AddressLabel[24];     // "Trace Memory Address: "
    CHAR Address[12];          // low 28 bits of the ring's address
    CHAR CapacityLabel[12];    // "Capacity: "
    CHAR Capacity[12];
    CHAR UsageLabel[8]; // "Usage: "
    CHAR Usage[12];
    CHAR EntryCountLabel[16]; // "Entry Count: "
    CHAR EntryCount[12];
    CHAR LastOffsetLabel[20]; // "Last Entry Offset: "
    CHAR LastOffset[12];
    CHAR FirstOffsetLabel[24]; // "First Entry Offset: "
    CHAR FirstOffset[12];
    CHAR ContentBegin[36]; // "MLANE TRACE BUFFER CONTENT BEGIN"
    CHAR ContentEnd[32];   // "MLANE TRACE BUFFER CONTENT END"
};

// Everything of the trace ring, in one record.  Guarded by the trace lock.
struct GM_TRACE_STATE {
    GM_TRACE_CONTROL Control;
    CHAR Initialized;  // 'N' at load, 'Y' once GmTraceInit has run
    UCHAR FullLatch;   // 1 once usage passed GM_TRACE_FULL_USAGE; the event is set only on 0 -> 1
    UCHAR DumpWritten; // 1 when a bookkeeping fault wrote a dump
    UCHAR Reserved;
    ULONG Usage;        // bytes of the live entries plus the marker; 0 when empty
    ULONG EntryCount;   // live entries
    ULONG FirstOffset;  // oldest entry
    ULONG LastOffset;   // newest entry
    ULONG TotalEntries; // appended since the last reset
    ULONG LapCount;     // times dropping old entries crossed the end of the ring
    ULONG DumpUsed;     // used length of the dump area, header included; never reset
    PKEVENT Event;      // the host agent's trace event, or NULL
    // The last stamp and the system times it holds for, [StampFrom, StampUntil):
    // local time is converted again only when the second changes.
    LONGLONG StampFrom;
    LONGLONG StampUntil;
    BOOLEAN StampValid;
    CHAR Stamp[GM_TRACE_STAMP_LENGTH + 1];
    CHAR Work[GM_TRACE_FORMAT_MAX + 1];                           // formatter's work area
    CHAR Result[GM_TRACE_STAMP_LENGTH + GM_TRACE_FORMAT_MAX + 1]; // GmTraceFormat's result
    CHAR Ring[GM_TRACE_CAPACITY];
    // Dump area: a 32-bit used length, then the text of the dumps, each part
    // followed by a line feed and a NUL.
    UCHAR Dump[GM_TRACE_DUMP_SIZE];
};

extern GM_TRACE_STATE gGmTrace;

// The trace flag word (starts at DD_TRACE_FLAGS); changed by interlocked
// operations, read without the trace lock.
extern volatile LONG gGmTraceFlags;

inline BOOLEAN GmTraceOn(ULONG Bits) {
    return (ReadNoFence(&gGmTraceFlags) & (LONG)Bits) != 0;
}

// Kind, format (or routine name for entry and exit traces), argument count
// 0 to 9 and up to nine 64-bit arguments.  Text arguments (%s) are passed as
// their address.  An exit trace's first argument is the routine's result.
VOID GmTrace(ULONG Kind, PCSTR Format, ULONG ArgCount = 0, ULONG64 A1 = 0, ULONG64 A2 = 0, ULONG64 A3 = 0,
             ULONG64 A4 = 0, ULONG64 A5 = 0, ULONG64 A6 = 0, ULONG64 A7 = 0, ULONG64 A8 = 0, ULONG64 A9 = 0);

template <class T> inline ULONG64 GmTraceArg(T Value) {
    if constexpr (std::is_pointer_v<T>)
        return (ULONG64)(ULONG_PTR)Value;
    else
        return (ULONG64)Value;
}

template <class... A> inline VOID GmTraceMessage(PCSTR Format, A... Args) {
    static_assert(sizeof...(A) <= 9, "a trace message takes at most nine arguments");
    GmTrace(GM_TRACE_KIND_MESSAGE, Format, sizeof...(A), GmTraceArg(Args)...);
}

// GM_TRACE(category, format, arguments...): a message of one category.
#define GM_TRACE(Category, ...)                                                                              \
    do {                                                                                                     \
        if (GmTraceOn(Category))                                                                             \
            GmTraceMessage(__VA_ARGS__);                                                                     \
    } while (0)

// Formats a printf-style message (flags ' ' '#' '+' '-' '0', width and
// precision as digits or '*', lengths l and ll, conversions d u o x X p P c s
// %) with up to nine 64-bit arguments, cuts it at 255 characters and puts the
// time stamp before it unless it begins with "ENTRY".  %d, %u, %o, %x and %X
// take the low 32 bits of their argument unless written with ll.  Returns the
// one static result buffer: the caller holds the trace lock.
PCSTR GmTraceFormat(PCSTR Format, ULONG ArgCount, const ULONG64* Args);

// Appends one entry (the text cut to 250 bytes) to the ring, dropping the
// oldest entries as needed.  The caller holds the trace lock.
VOID GmTraceWrite(PCSTR Text);

typedef DD_TRACE_ARGS* PDD_TRACE_ARGS;

// Carries out one trace command.  ReportBuffer is the caller's report buffer
// mapped to a system address (bytes_requested long), or NULL: then nothing is
// copied and 0 bytes are reported.
NTSTATUS GmTraceCommand(PDD_TRACE_ARGS Args, PVOID ReportBuffer);

// Restarts the ring empty and blank and rewrites the control block; leaves
// the dump flag and the dump area alone.  The caller holds the trace lock or
// runs before anything traces.
VOID GmTraceInit(VOID);

// Appends one dump of the ring's bookkeeping to the dump area.  The caller
// holds the trace lock.
VOID GmTraceDump(PCSTR FaultText, PCSTR LostEntry);

// Appends one part, a line feed and a NUL to the dump area, cut at its end.
VOID GmTraceDumpAppend(PCSTR Text);

// Rewrites the control block's four value fields.
VOID GmTraceUpdateControl(ULONG Usage, ULONG EntryCount, ULONG FirstOffset, ULONG LastOffset);

// The entry length held by the two digits at a ring offset (the second read
// from offset 0 when the first is the ring's last byte); a character that is
// no hexadecimal digit counts as 0.
ULONG GmTraceEntryLength(ULONG Offset);

// Registers the host agent's trace event (and clears the full latch, so the
// event is set again when the ring next passes GM_TRACE_FULL_USAGE); NULL
// clears the registration.  The caller keeps its reference on the event.
VOID GmTraceSetEvent(PKEVENT Event);

// Copies Length bytes unless the source or the destination is missing.
NTSTATUS ps_copy_bytes(PVOID Destination, const VOID* Source, ULONG Length);

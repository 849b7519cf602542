// The agent's trace: the one writer every message of the agent goes through
// (console, the agent's own trace ring, the server log), its formatter, the
// trace point list, the ring's control operations and the byte dump.
// The flag word's bits are the driver's (DD_TRACE_* in ddioctl.h).
//
// The agent's ring is the driver's ring written again for user mode, with
// the same layout and rules: entries of two lower-case hexadecimal digits
// giving the total length L, the text (at most 250 bytes), a line feed and a
// NUL; the 24-byte next-entry marker after the newest entry; a control block
// of labelled text fields and a dump area for readers of memory dumps.  It
// has no full latch and sets no event.
//
// Locking: the writer's mutex guards the formatter's static result, the ring,
// its counters, the dump area and the server log (pi_log).  pi_trace_control
// takes it too, so a control operation never runs beside a writer.
#pragma once

#include <ddioctl.h>

#include <atomic>
#include <cstdint>

enum pi_trace_kind { PI_TRACE_ENTRY = 1, PI_TRACE_EXIT = 2, PI_TRACE_MESSAGE = 3 };

// The agent's detail bit; the other bits are the driver's.
inline constexpr uint32_t DD_TRACE_DETAIL = 0x80;

// The flag word (initially 0x4E).  Call sites test it before they build a
// message: kind 1 under DD_TRACE_ENTRY, 2 under DD_TRACE_EXIT, messages under
// DD_TRACE_DEBUG or, for detail, DD_TRACE_DETAIL.
uint32_t pi_trace_flags();
inline bool pi_trace_on(uint32_t bit) {
    return (pi_trace_flags() & bit) != 0;
}

void pi_trace_point(const char* file, int line);
// A message's %s arguments are written with every byte below 0x20 and 0x7F
// as \xNN: they may quote what came from outside, and must not add a line
// (or drive a console) of their own.  The format's own text stands as written.
void pi_trace_write(int kind, const char* format, int argc, uintptr_t a1 = 0, uintptr_t a2 = 0,
                    uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0);
const char* pi_trace_format(const char* format, int argc, uintptr_t a1 = 0, uintptr_t a2 = 0,
                            uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0);
// 0 done, 1 refused, 2 report refused.  A report is copied to the buffer at
// args->report_address (bytes_requested long).
int pi_trace_control(DD_TRACE_ARGS* args);
void pi_trace_hex_dump(const void* data, int length);

// ---------------------------------------------------------------------------
// The ring, for the writer and for readers of its bytes (tests, dumps).

inline constexpr uint32_t PI_TRACE_DEFAULT_FLAGS = 0x4E;
inline constexpr uint32_t PI_TRACE_CAPACITY = 262144;
inline constexpr uint32_t PI_TRACE_MAX_TEXT = 250;                   // text bytes kept per entry
inline constexpr uint32_t PI_TRACE_FORMAT_MAX = 255;                 // formatted text is cut here
inline constexpr uint32_t PI_TRACE_STAMP_LENGTH = 15;                // "MM/DD hh:mm:ss "
inline constexpr uint32_t PI_TRACE_MARKER_LENGTH = 24;               // the marker text and its NUL
inline constexpr char PI_TRACE_MARKER[] = "19RNWS TRACE NEXT ENTRY"; // reads as digits "19", never counted
static_assert(sizeof(PI_TRACE_MARKER) == PI_TRACE_MARKER_LENGTH);
inline constexpr uint32_t PI_TRACE_DUMP_SIZE = 10000;
// A dump is about 1000 bytes at most, so one written while no more than this
// is used always fits.
inline constexpr uint32_t PI_TRACE_DUMP_LIMIT = 9000;
// A report of at least PI_TRACE_REPORT_WITH_DUMP bytes receives the dump
// area at PI_TRACE_DUMP_OFFSET, after room for the whole ring.
inline constexpr uint32_t PI_TRACE_DUMP_OFFSET = PI_TRACE_CAPACITY;
inline constexpr uint32_t PI_TRACE_REPORT_WITH_DUMP = PI_TRACE_DUMP_OFFSET + PI_TRACE_DUMP_SIZE;
// Set-flags refuses a word with any of these; it replaces only the low bits.
inline constexpr uint32_t PI_TRACE_REFUSED_BITS = 0xFFFFEC00;
inline constexpr uint32_t PI_TRACE_REQUEST_BITS = 0x1FF;

// NUL-padded text fields kept for readers of memory dumps.  Each value is 8
// lower-case hexadecimal digits; only the low 7 are rewritten.
struct pi_trace_control_block {
    char control_begin[36];     // "RNWSV TRACE BUFFER CONTROL BEGIN"
    char initialized_label[16]; // "Initialized: "
    char initialized;           // 'N' until the first entry, 'Y' after it
    char address_label[24];     // "Trace Memory Address: "
    char address[12];
    char capacity_label[12]; // "Capacity: "
    char capacity[12];
    char usage_label[8]; // "Usage: "
    char usage[12];
    char entry_count_label[16]; // "Entry Count: "
    char entry_count[12];
    char last_offset_label[20]; // "Last Entry Offset: "
    char last_offset[12];
    char first_offset_label[24]; // "First Entry Offset: "
    char first_offset[12];
    char content_begin[36]; // "RNWSV TRACE BUFFER CONTENT BEGIN"
    char content_end[32];   // "RNWSV TRACE BUFFER CONTENT END"
};

struct pi_trace_buffer {
    pi_trace_control_block control;
    uint8_t dump_written;   // a bookkeeping fault wrote (or would have written) a dump
    uint32_t marker_length; // 24
    uint32_t usage;         // bytes of the live entries plus the marker; 0 when empty
    uint32_t entry_count;
    uint32_t first_offset; // oldest entry
    uint32_t last_offset;  // newest entry
    uint32_t total_entries;
    uint32_t lap_count;
    uint32_t dump_used; // used length of the dump area, header included; never reset
    char work[PI_TRACE_FORMAT_MAX + 1];
    char result[PI_TRACE_STAMP_LENGTH + 12 + PI_TRACE_FORMAT_MAX + 1]; // stamp, "T<tid> ", text
    char ring[PI_TRACE_CAPACITY];
    // A 32-bit used length, then the dumps' text, each part followed by a
    // line feed and a NUL.
    unsigned char dump[PI_TRACE_DUMP_SIZE];
};

// Guarded by the writer's mutex.
extern pi_trace_buffer pi_trace_buf;
// The flag word; read without the mutex, changed under it.
extern std::atomic<uint32_t> pi_trace_word;

// The buffer writer (text cut to 250 bytes), the initialiser, the dump writer
// and the entry-length reader.  The caller holds the writer's mutex (or runs
// before any other thread traces).
void pi_trace_append(const char* line);
void pi_trace_init();
void pi_trace_dump(const char* text1, const char* text2);
uint32_t pi_trace_entry_length(uint32_t offset);
// The value of one of an entry's two length digits: 0-9, A-F, a-f; any other
// character counts 0, as the driver reads them.
uint32_t pi_trace_length_digit(char digit);

// The writer's mutex, for the server log's start-up and tests.
void pi_trace_lock();
void pi_trace_unlock();

// ---------------------------------------------------------------------------
// The trace point list: the last 50 places the agent passed, for readers of
// memory dumps.

inline constexpr int PI_TRACE_POINTS = 50;

struct pi_trace_point_slot {
    char file[64];
    uint32_t line;
    uint32_t sequence;
    uint32_t thread_id;
};

struct pi_trace_point_list {
    pi_trace_point_slot slots[PI_TRACE_POINTS];
    int next;
    int wrapped;
    uint32_t sequence;
};

extern pi_trace_point_list pi_trace_points; // guarded by a lock of its own

// The agent's trace writer, formatter, ring, control operations, trace
// points and byte dump.  Nothing on the trace road allocates: the formatter
// has one work area and one result, both in pi_trace_buf, and entries are
// written straight into the ring.

#include "pi_trace.h"

#include "pi_log.h"
#include "ps_winutil.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Turns a message and up to five machine words into one line of text and hands it to the console,
// the platform's print routine, the ring and the server log, as the flag word asks. pi_trace_write
// formats into the work area, stamps the line into the result and passes it to append, which drops
// the oldest entries until the new one fits. The work area, result, ring, counters and dump are
// shared and guarded by writer_lock; console output is built on the caller's stack before that
// lock is taken. The control operations take the same lock, and a counter that contradicts the
// ring leads to a dump and a restart.
pi_trace_buffer pi_trace_buf = {
    .control =
        {
            .initialized = 'N',
            .address = "00000000",
            .capacity = "00000000",
            .usage = "00000000",
            .entry_count = "00000000",
            .last_offset = "00000000",
            .first_offset = "00000000",
        },
    .marker_length = PI_TRACE_MARKER_LENGTH,
    .dump_used = 4,
    .dump = {4, 0, 0, 0},
};

// Read without a lock on the way into the writer, hence atomic; set_flags and fault change it
// while the writer's mutex is held.
std::atomic<uint32_t> pi_trace_word{PI_TRACE_DEFAULT_FLAGS};

// A circular list guarded by point_lock, not by the writer's mutex.
pi_trace_point_list pi_trace_points = {};

namespace {

// Initialised statically, so there is no first caller to race to create it.
pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
// Separate from writer_lock, so a thread that already holds the writer's mutex can still record a
// trace point.
pthread_mutex_t point_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr char hex_lower[] = "0123456789abcdef";
constexpr char hex_upper[] = "0123456789ABCDEF";
constexpr char blank = ' ';
// Matches a1 to a5 of the public functions; format_into lowers a larger count to this, so the
// argument array is not read past its end.
constexpr int max_args = 5;

// Widths and precisions beyond this already fill the whole text, so parsing
// saturates here and no padding loop runs longer than the text is.
constexpr uint32_t field_saturation = 1024;

// The kernel's thread number, which system tools also show, rather than the pthread_self handle.
uint32_t thread_id() {
    return (uint32_t)syscall(SYS_gettid);
}

// Does not read text[max], so a text without a NUL is fine as long as max bytes of it are
// readable.
size_t bounded_length(const char* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != '\0')
        n++;
    return n;
}

// ---------------------------------------------------------------------------
// Formatter: the printf subset of the trace messages, bounded while it runs.

struct output {
    char* buffer;
    uint32_t length;
    // The buffer must be one byte longer than this, because format_into stores the NUL at
    // buffer[length].
    uint32_t max; // characters, the NUL not counted

    // Cannot wrap below zero, since put, repeat and text each keep length at or below max.
    uint32_t room() const { return max - length; }
    void put(char ch) {
        if (length < max)
            buffer[length++] = ch;
    }
    void repeat(char ch, uint32_t count) {
        if (count > room())
            count = room();
        memset(buffer + length, ch, count);
        length += count;
    }
    void text(const char* text, uint32_t count) {
        if (count > room())
            count = room();
        memcpy(buffer + length, text, count);
        length += count;
    }
};

// Walks the argument words in order; '*' widths and precisions take from the same sequence as the
// conversions.
struct arguments {
    const uint64_t* values;
    int count;
    int next;

    // The next argument; one beyond the count reads as 0.
    uint64_t take(bool* missing = nullptr) {
        // next advances even past the end, so a format with more conversions than arguments prints
        // zeros or "(null)" instead of reading stray memory.
        int index = next++;
        if (missing != nullptr)
            *missing = index >= count;
        return index < count ? values[index] : 0;
    }
};

enum : uint32_t {
    flag_left = 0x1,
    flag_plus = 0x2,
    flag_space = 0x4,
    flag_alternate = 0x8,
    flag_zero = 0x10
};

// One parsed conversion. It starts zeroed for each '%', so a width of 0 means none was given.
struct conversion {
    uint32_t flags;
    uint32_t width;
    uint32_t precision;
    // Needed beside precision because "%.0d" and "%d" differ: the first prints nothing for the
    // value 0, the second prints "0".
    bool has_precision;
    bool long64;
    char letter;
};

// Splits the number into sign or base prefix, zeros, digits and blanks, then writes them in the
// order the flags ask for. "%08d" of -42 has a prefix of 1 and 2 digits, so pad is 5 and the text
// is "-0000042"; "%8.3d" of 7 gives five blanks and "007".
void format_integer(output* out, const conversion& conv, uint64_t raw) {
    bool negative = false;
    uint64_t magnitude;
    uint32_t base = 10;
    const char* digit_set = hex_lower;
    uint32_t precision = conv.precision;
    bool has_precision = conv.has_precision;

    switch (conv.letter) {
    case 'd': {
        // int and long are 32 bits in the agent's messages; ll takes the whole argument.
        int64_t value = conv.long64 ? (int64_t)raw : (int64_t)(int32_t)(uint32_t)raw;
        negative = value < 0;
        // Negated as unsigned, because the most negative 64-bit value has no positive counterpart
        // in int64_t and negating it there would overflow.
        magnitude = negative ? 0 - (uint64_t)value : (uint64_t)value;
        break;
    }
    case 'o':
        base = 8;
        magnitude = conv.long64 ? raw : (uint32_t)raw;
        break;
    case 'x':
        base = 16;
        magnitude = conv.long64 ? raw : (uint32_t)raw;
        break;
    case 'X':
        base = 16;
        digit_set = hex_upper;
        magnitude = conv.long64 ? raw : (uint32_t)raw;
        break;
    case 'p':
    case 'P':
        // A pointer shows all 16 digits, in the case of its letter.
        base = 16;
        digit_set = conv.letter == 'P' ? hex_upper : hex_lower;
        magnitude = raw;
        // Setting a precision here also switches off the '0' flag below, so a width above 16 is
        // filled with blanks.
        if (!has_precision || precision < 16) {
            precision = 16;
            has_precision = true;
        }
        break;
    default: // 'u'
        magnitude = conv.long64 ? raw : (uint32_t)raw;
        break;
    }

    // Large enough for the longest case, a 64-bit value in octal, which takes 22 digits. The
    // digits are built from the end backwards, so no reversal is needed.
    char buffer[24];
    char* end = buffer + sizeof(buffer);
    char* digits = end;
    // A zero with an explicit precision of 0 yields no digits at all, as in printf.
    if (!(has_precision && precision == 0 && magnitude == 0)) {
        do {
            *--digits = digit_set[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
    }
    uint32_t digit_count = (uint32_t)(end - digits);

    char prefix[2];
    uint32_t prefix_length = 0;
    // The '+' and ' ' flags count only for 'd'; the '#' prefix is left out for the value 0, so
    // "%#x" of 0 is plain "0".
    if (conv.letter == 'd') {
        if (negative)
            prefix[prefix_length++] = '-';
        else if (conv.flags & flag_plus)
            prefix[prefix_length++] = '+';
        else if (conv.flags & flag_space)
            prefix[prefix_length++] = ' ';
    } else if ((conv.flags & flag_alternate) && digit_count > 0 && !(digit_count == 1 && digits[0] == '0')) {
        if (conv.letter == 'x' || conv.letter == 'p') {
            prefix[prefix_length++] = '0';
            prefix[prefix_length++] = 'x';
        } else if (conv.letter == 'X' || conv.letter == 'P') {
            prefix[prefix_length++] = '0';
            prefix[prefix_length++] = 'X';
        }
    }

    uint32_t zeros = has_precision && precision > digit_count ? precision - digit_count : 0;
    // In octal, '#' promises a leading zero. One is added only when the precision has not already
    // supplied it: "%#o" of 8 is "010", and "%#.4o" of 8 stays "0010".
    if (conv.letter == 'o' && (conv.flags & flag_alternate) && zeros == 0 &&
        (digit_count == 0 || digits[0] != '0'))
        zeros = 1;

    uint32_t total = prefix_length + zeros + digit_count;
    uint32_t pad = conv.width > total ? conv.width - total : 0;
    if (conv.flags & flag_left) {
        out->text(prefix, prefix_length);
        out->repeat('0', zeros);
    } else if ((conv.flags & flag_zero) && !has_precision) {
        out->text(prefix, prefix_length);
        out->repeat('0', pad + zeros);
        pad = 0;
    } else {
        out->repeat(' ', pad);
        out->text(prefix, prefix_length);
        out->repeat('0', zeros);
    }
    out->text(digits, digit_count);
    if (conv.flags & flag_left)
        out->repeat(' ', pad);
}

void format_text(output* out, const conversion& conv, const char* text, uint32_t length) {
    uint32_t pad = conv.width > length ? conv.width - length : 0;
    if (!(conv.flags & flag_left))
        out->repeat(' ', pad);
    out->text(text, length);
    if (conv.flags & flag_left)
        out->repeat(' ', pad);
}

// How a %s argument is written: as it stands (the agent's own texts), or with
// every control byte (below 0x20, 0x7F, and 0x80 to 0x9F) as \xNN.  A
// message's arguments may quote what a sender put on the wire, where a line
// feed would begin a line of the log that the agent never wrote, and an
// escape, or an 8-bit control such as CSI (0x9B), would drive the console.
enum class text_args { as_is, escaped };

bool control_byte(char ch) {
    // Compared as unsigned, since a plain char may be signed and bytes from 0x80 up would then
    // look negative and count as below 0x20.
    unsigned char byte = (unsigned char)ch;
    return byte < 0x20 || (byte >= 0x7F && byte <= 0x9F);
}

// Measures the text as it will appear before padding it: each control byte takes four columns. "a"
// followed by a line feed shows as "a\x0A", 5 characters, so "%8s" adds 3 blanks.
void format_escaped_text(output* out, const conversion& conv, const char* text, uint32_t length) {
    uint32_t shown = 0;
    for (uint32_t i = 0; i < length; i++)
        shown += control_byte(text[i]) ? 4 : 1;
    uint32_t pad = conv.width > shown ? conv.width - shown : 0;
    if (!(conv.flags & flag_left))
        out->repeat(' ', pad);
    // Stops once the output is full; an escape that only partly fits is cut like other text.
    for (uint32_t i = 0; i < length && out->room() > 0; i++) {
        if (control_byte(text[i])) {
            const char escape[4] = {'\\', 'x', hex_upper[(unsigned char)text[i] >> 4],
                                    hex_upper[(unsigned char)text[i] & 0xF]};
            out->text(escape, 4);
        } else {
            out->put(text[i]);
        }
    }
    if (conv.flags & flag_left)
        out->repeat(' ', pad);
}

uint32_t parse_field(const char** cursor) {
    uint32_t value = 0;
    while (**cursor >= '0' && **cursor <= '9') {
        value = value * 10 + (uint32_t)(**cursor - '0');
        // Clamping at each digit also keeps the multiplication from overflowing: "99999" goes 9,
        // 99, 999, 1024, 1024.
        if (value > field_saturation)
            value = field_saturation;
        (*cursor)++;
    }
    return value;
}

// A '*' width or precision: a negative value as int.
int32_t star_value(arguments* args) {
    return (int32_t)(uint32_t)args->take();
}

// Formats into output (max characters and a NUL); returns the length.
uint32_t format_into(char* buffer, uint32_t max, const char* format, int argc, const uint64_t* values,
                     text_args texts = text_args::escaped) {
    output out = {buffer, 0, max};
    // values must hold at least argc words; a negative count is treated as none.
    arguments args = {values, argc < 0 ? 0 : argc > max_args ? max_args : argc, 0};
    const char* cursor = format;

    while (*cursor != '\0' && out.length < out.max) {
        if (*cursor != '%') {
            const char* run = cursor;
            uint32_t room = out.room();
            while (*cursor != '%' && *cursor != '\0' && (uint32_t)(cursor - run) < room)
                cursor++;
            out.text(run, (uint32_t)(cursor - run));
            continue;
        }
        const char* start = cursor++;
        conversion conv = {};
        for (;; cursor++) {
            if (*cursor == '-')
                conv.flags |= flag_left;
            else if (*cursor == '+')
                conv.flags |= flag_plus;
            else if (*cursor == ' ')
                conv.flags |= flag_space;
            else if (*cursor == '#')
                conv.flags |= flag_alternate;
            else if (*cursor == '0')
                conv.flags |= flag_zero;
            else
                break;
        }
        if (*cursor == '*') {
            cursor++;
            int32_t width = star_value(&args);
            // A negative '*' width means left-justify, as in printf. Testing against -1024 before
            // negating also keeps the smallest int from being negated, which would overflow.
            if (width < 0) {
                conv.flags |= flag_left;
                conv.width = width < -(int32_t)field_saturation ? field_saturation : (uint32_t)-width;
            } else {
                conv.width = (uint32_t)width > field_saturation ? field_saturation : (uint32_t)width;
            }
        } else {
            conv.width = parse_field(&cursor);
        }
        if (*cursor == '.') {
            cursor++;
            conv.has_precision = true;
            if (*cursor == '*') {
                cursor++;
                int32_t precision = star_value(&args);
                if (precision < 0)
                    conv.has_precision = false; // as if none was given
                else
                    conv.precision =
                        (uint32_t)precision > field_saturation ? field_saturation : (uint32_t)precision;
            } else {
                conv.precision = parse_field(&cursor);
            }
        }
        // A single 'l' is skipped without effect; only "ll" makes an integer conversion use all 64
        // bits.
        if (*cursor == 'l') {
            cursor++;
            if (*cursor == 'l') {
                cursor++;
                conv.long64 = true;
            }
        }
        conv.letter = *cursor;
        switch (conv.letter) {
        case 'd':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
        case 'P':
            cursor++;
            format_integer(&out, conv, args.take());
            break;
        case 'c': {
            cursor++;
            char ch = (char)(unsigned char)args.take();
            // A NUL character is given length 0, so it leaves only the padding and does not end
            // the line early.
            format_text(&out, conv, &ch, ch != '\0' ? 1 : 0);
            break;
        }
        case 's': {
            cursor++;
            bool missing;
            const char* text = (const char*)(uintptr_t)args.take(&missing);
            if (missing || text == nullptr)
                text = "(null)";
            // Only as much of the text is measured as can change what shows.
            uint32_t limit = out.room();
            // A right-justified text must be measured up to its width even when less room is left,
            // or the padding comes out wrong. With room 10, width 20 and 15 characters, pad is 5
            // and the first 5 characters show; measured only to 10, pad would be 10 and no text
            // would show.
            if (!(conv.flags & flag_left) && conv.width > limit)
                limit = conv.width;
            // Because measuring stops at the precision, "%.8s" can print an 8-byte field that has
            // no NUL.
            if (conv.has_precision && conv.precision < limit)
                limit = conv.precision;
            if (texts == text_args::escaped)
                format_escaped_text(&out, conv, text, (uint32_t)bounded_length(text, limit));
            else
                format_text(&out, conv, text, (uint32_t)bounded_length(text, limit));
            break;
        }
        case '%':
            cursor++;
            out.put('%');
            break;
        // "%5q" comes out as "%5q". A '%' at the very end is copied as well, and the cursor stays
        // on the NUL so that the loop ends. Arguments already taken by a '*' stay taken.
        default:
            // Not a conversion of ours: the text stands as written.
            if (*cursor != '\0')
                cursor++;
            out.text(start, (uint32_t)(cursor - start));
            break;
        }
    }
    out.buffer[out.length] = '\0';
    return out.length;
}

// pi_trace_format into the static result, also giving its length.  The
// format may be the result itself (the entry line): it is formatted into the
// work area first.
const char* format_result(const char* format, int argc, const uint64_t* args, uint32_t* length_out,
                          text_args texts = text_args::escaped) {
    pi_trace_buffer& b = pi_trace_buf;
    uint32_t length = format_into(b.work, PI_TRACE_FORMAT_MAX, format, argc, args, texts);
    // A line that begins with "ENTRY" gets no stamp here: pi_trace_write wraps an entry line
    // around text that was already stamped, and a second stamp would go in front of it.
    if (memcmp(b.work, "ENTRY", 5) == 0) {
        memcpy(b.result, b.work, length + 1);
    } else {
        char stamp[32];
        ps_time_stamp(stamp);
        uint32_t at = (uint32_t)bounded_length(stamp, PI_TRACE_STAMP_LENGTH);
        memcpy(b.result, stamp, at);
        // The largest thread number gives "T4294967295 ", 12 characters and the NUL, so 13 bytes
        // suffice and snprintf's return value equals what it stored.
        at += (uint32_t)snprintf(b.result + at, 13, "T%u ", thread_id());
        memcpy(b.result + at, b.work, length + 1);
        length += at;
    }
    *length_out = length;
    return b.result;
}

// ---------------------------------------------------------------------------
// Ring helpers; every offset wraps, so a damaged counter cannot reach past
// the ring.

inline uint32_t wrap(uint32_t offset) {
    return offset % PI_TRACE_CAPACITY;
}

// Writes in up to two pieces: 10 bytes placed 3 bytes before the end put 3 there and 7 at the
// start of the ring. length must not exceed the capacity, because the second piece is not wrapped
// again.
void ring_put(uint32_t offset, const char* bytes, uint32_t length) {
    offset = wrap(offset);
    uint32_t head = PI_TRACE_CAPACITY - offset;
    if (head > length)
        head = length;
    memcpy(pi_trace_buf.ring + offset, bytes, head);
    memcpy(pi_trace_buf.ring, bytes + head, length - head);
}

void ring_blank(uint32_t offset, uint32_t length) {
    offset = wrap(offset);
    uint32_t head = PI_TRACE_CAPACITY - offset;
    if (head > length)
        head = length;
    memset(pi_trace_buf.ring + offset, blank, head);
    memset(pi_trace_buf.ring, blank, length - head);
}

// The reverse of ring_put: joins a stretch that may run over the ring's end into one contiguous
// block. The same limit on length applies.
void ring_copy(char* destination, uint32_t offset, uint32_t length) {
    offset = wrap(offset);
    uint32_t head = PI_TRACE_CAPACITY - offset;
    if (head > length)
        head = length;
    memcpy(destination, pi_trace_buf.ring + offset, head);
    memcpy(destination + head, pi_trace_buf.ring, length - head);
}

// Writes lower-case hexadecimal, right to left, over seven digits: 0x12345 shows as "00012345" and
// 0x1234abcd as "0234abcd". No NUL is written; the field keeps its own.
void put_value(char* field, uint32_t value) {
    // The first digit stays as it is: values show modulo 0x10000000.
    for (int i = 7; i >= 1; i--) {
        field[i] = hex_lower[value & 0xF];
        value >>= 4;
    }
}

// Clears the whole field first, so a shorter label leaves nothing of a longer one, and the last
// byte stays NUL even when the text is cut.
template <size_t N> void set_label(char (&field)[N], const char* text) {
    memset(field, 0, N);
    memcpy(field, text, bounded_length(text, N - 1));
}

// Copies the binary counters into their readable form in the control block. Call it after changing
// the counters, or the two disagree.
void update_control() {
    pi_trace_control_block& c = pi_trace_buf.control;
    put_value(c.usage, pi_trace_buf.usage);
    put_value(c.entry_count, pi_trace_buf.entry_count);
    put_value(c.last_offset, pi_trace_buf.last_offset);
    put_value(c.first_offset, pi_trace_buf.first_offset);
}

// Leaves the old entries' bytes in the ring; with entry_count at 0, the next append blanks it and
// starts again at offset 0.
void clear_counters() {
    pi_trace_buffer& b = pi_trace_buf;
    b.entry_count = 0;
    b.usage = 0;
    b.first_offset = 0;
    b.last_offset = 0;
    b.total_entries = 0;
    b.lap_count = 0;
    update_control();
}

void blank_dump_area() {
    // Skips the first four bytes, which hold the dump's used length in binary.
    memset(pi_trace_buf.dump + 4, blank, PI_TRACE_DUMP_SIZE - 4);
}

// Raw bytes, without a line feed, cut at the end of the area.
void dump_append_raw(const char* bytes, uint32_t length) {
    pi_trace_buffer& b = pi_trace_buf;
    uint32_t used = b.dump_used;
    if (used >= PI_TRACE_DUMP_SIZE)
        return;
    uint32_t room = PI_TRACE_DUMP_SIZE - used;
    if (length > room)
        length = room;
    memcpy(b.dump + used, bytes, length);
    b.dump_used = used + length;
}

// Appends a part of known length, a line feed and a NUL, cut at the end of
// the area.
void dump_append_counted(const char* text, uint32_t length) {
    dump_append_raw(text, length);
    pi_trace_buffer& b = pi_trace_buf;
    if (b.dump_used < PI_TRACE_DUMP_SIZE)
        b.dump[b.dump_used++] = '\n';
    if (b.dump_used < PI_TRACE_DUMP_SIZE)
        b.dump[b.dump_used++] = '\0';
}

// Limits the measuring of the text to the room left, so it does not scan further than could be
// copied.
void dump_append(const char* text) {
    uint32_t used = pi_trace_buf.dump_used;
    uint32_t room = used < PI_TRACE_DUMP_SIZE ? PI_TRACE_DUMP_SIZE - used : 0;
    dump_append_counted(text, (uint32_t)bounded_length(text, room));
}

// Appends at dump_used, so a later dump follows earlier ones in the same area. It formats through
// the shared work area and result, so the writer's mutex must be held.
void write_dump(const char* fault, const char* lost, uint32_t lost_length) {
    constexpr uint32_t raw_bytes = 200;
    pi_trace_buffer& b = pi_trace_buf;
    if (b.dump_used < PI_TRACE_DUMP_SIZE)
        memset(b.dump + b.dump_used, blank, PI_TRACE_DUMP_SIZE - b.dump_used);
    dump_append("RNWSV_DUMP_BEGIN");
    dump_append("Message 1: ");
    dump_append(fault);
    dump_append("Message 2: ");
    // Before anything is formatted: the lost entry may be the formatter's result.
    dump_append_counted(lost, lost_length);
    uint32_t length;
    // The counters are copied out while they still show the state at the fault; fault restarts the
    // ring only after this returns.
    const uint64_t counters[4] = {b.usage, b.entry_count, b.last_offset, b.first_offset};
    dump_append(format_result("Global : usage %u entry_count %u last_offset %u first_offset %u\n", 4,
                              counters, &length));
    const uint64_t laps[2] = {b.lap_count, b.total_entries};
    dump_append(format_result("Global : lap_count %u total_entry %u\n", 2, laps, &length));
    dump_append("First 200 bytes: ");
    // Copied raw because ring entries contain NUL bytes, at which the text helpers would stop.
    dump_append_raw(b.ring, raw_bytes);
    dump_append("\nLast 200 bytes: ");
    dump_append_raw(b.ring + PI_TRACE_CAPACITY - raw_bytes, raw_bytes);
    dump_append("\nMLANE_DUMP_END------------------------------------------------");
    uint32_t used = b.dump_used;
    // Stores the final length, these four bytes included, at the front, so a reader of the copied
    // area knows where the dumps end.
    memcpy(b.dump, &used, sizeof(used));
}

// A bookkeeping fault: dump what is known, then restart the ring; the line
// being written is lost.
void fault(const char* text, const char* line, uint32_t length) {
    pi_trace_word.fetch_or(DD_TRACE_DUMP);
    pi_trace_buf.dump_written = 1;
    // Once the area is filled past this limit no further dump is added, which keeps the earlier
    // ones; the ring is restarted all the same.
    if (pi_trace_buf.dump_used <= PI_TRACE_DUMP_LIMIT)
        write_dump(text, line, length);
    pi_trace_init();
}

// Appends the first length (at most 250) bytes of line as one entry.
void append(const char* line, uint32_t n) {
    pi_trace_buffer& b = pi_trace_buf;
    // The ring is set up on first use, so no start-up call is needed before the first message.
    if (b.control.initialized != 'Y') {
        pi_trace_init();
        b.dump_written = 0;
        blank_dump_area();
    }
    // A pause stops only the ring; pi_trace_write still sends the line to its other outputs.
    if (pi_trace_word.load(std::memory_order_relaxed) & DD_TRACE_PAUSE)
        return;

    // The 4 are the two length digits, the line feed and the NUL. The longest text, 250 bytes,
    // makes 254, or "fe", which still fits two digits.
    uint32_t length = n + 4;
    // Drop the oldest entries until the new one fits.
    while (length > PI_TRACE_CAPACITY - b.usage) {
        // usage claims the ring is full though no entry is left to drop, so the counters cannot be
        // right.
        if (b.entry_count == 0) {
            fault("BUG 1 entry_count 0 detected", line, n);
            return;
        }
        uint32_t first = b.first_offset;
        uint32_t e = pi_trace_entry_length(first);
        // A length of 0 would never free any space and the loop would not end. Blanked or damaged
        // digits read as 0 and end up here.
        if (e == 0) {
            fault("BUG 2 first_space 0 detected", line, n);
            return;
        }
        ring_blank(first, e);
        // The oldest entry reaches or crosses the ring's end, so the next one starts a new lap. An
        // entry of 31 bytes that starts 5 bytes before the end makes the next offset 26; one that
        // ends exactly there gives 0.
        if (first + e >= PI_TRACE_CAPACITY) {
            b.lap_count++;
            if (b.entry_count <= 1) {
                fault("BUG 3 wrap with < 2 entries", line, n);
                return;
            }
            b.first_offset = first + e - PI_TRACE_CAPACITY;
        } else {
            if (b.entry_count <= 1) {
                b.first_offset = 0;
                fault("BUG 4 need space with < 2 entries", line, n);
                return;
            }
            b.first_offset = first + e;
        }
        // Only the entry's own length is given back; the marker stays counted in usage.
        b.usage -= e;
        b.entry_count -= 1;
    }

    uint32_t at;
    if (b.entry_count == 0) {
        b.first_offset = 0;
        memset(b.ring, blank, PI_TRACE_CAPACITY);
        at = 0;
        // The marker is counted once, with the first entry, because later entries overwrite it and
        // write it again behind themselves.
        b.usage = length + b.marker_length;
    } else {
        // The new entry takes the place of the old marker.
        at = wrap(b.last_offset + pi_trace_entry_length(b.last_offset));
        b.usage += length;
    }
    b.last_offset = at;
    // A text of 27 bytes makes an entry of 31, written "1f". A length above 255 would index past
    // the 16 digits, hence the limit on n.
    const char digits[2] = {hex_lower[length >> 4], hex_lower[length & 0xF]};
    ring_put(at, digits, 2);
    ring_put(at + 2, line, n);
    // Two bytes: the line feed and the literal's own NUL.
    ring_put(at + 2 + n, "\n", 2);
    ring_put(at + length, PI_TRACE_MARKER, PI_TRACE_MARKER_LENGTH);
    b.entry_count += 1;
    b.total_entries += 1;
    update_control();
}

void fill_reply(DD_TRACE_ARGS* args) {
    const pi_trace_buffer& b = pi_trace_buf;
    args->flags = pi_trace_word.load();
    args->trace_address = (uint64_t)(uintptr_t)b.ring;
    args->usage = b.usage;
    args->capacity = PI_TRACE_CAPACITY;
    args->entry_count = b.entry_count;
    args->first_offset = b.first_offset;
    args->last_offset = b.last_offset;
    args->total_entries = b.total_entries;
    args->lap_count = b.lap_count;
}

// Returns 0 when the flags were taken and 1 when refused. The reply is filled first, so a refused
// caller still learns the flags in force; after a restart, the counters in the reply are those
// from before it.
int set_flags(DD_TRACE_ARGS* args) {
    uint32_t request = args->flags;
    fill_reply(args);
    if (request & PI_TRACE_REFUSED_BITS)
        return 1;
    uint32_t current = pi_trace_word.load();
    // Turning the ring on from off starts it empty, and is the one moment at which
    // DD_TRACE_COMPRESS may change; a different value at another time is refused.
    bool switch_on = !(current & DD_TRACE_COMMON) && (request & DD_TRACE_COMMON);
    if (switch_on) {
        current = (current & ~DD_TRACE_COMPRESS) | (request & DD_TRACE_COMPRESS);
        pi_trace_init();
        pi_trace_buf.dump_written = 0;
        blank_dump_area();
    } else if ((request ^ current) & DD_TRACE_COMPRESS) {
        return 1;
    }
    // Only the bits a caller may request are replaced; the others, such as one set by fault, keep
    // their current value unless they are among the request bits.
    uint32_t word = (current & ~PI_TRACE_REQUEST_BITS) | (request & PI_TRACE_REQUEST_BITS);
    // The writer may set DD_TRACE_DUMP only under this same mutex, so the
    // word cannot change between the load and this store.
    pi_trace_word.store(word);
    args->flags = word;
    return 0;
}

// Returns 2 while the ring is still being written: the caller must first pause the trace or switch
// it off. With a null report address the counters are still returned and bytes_reported is 0.
int report(DD_TRACE_ARGS* args) {
    uint32_t current = pi_trace_word.load();
    if ((current & DD_TRACE_COMMON) && !(current & DD_TRACE_PAUSE))
        return 2;
    fill_reply(args);
    const pi_trace_buffer& b = pi_trace_buf;
    char* buffer = (char*)(uintptr_t)args->report_address;
    uint32_t requested = args->bytes_requested;
    uint32_t reported = 0;
    if (buffer != nullptr) {
        // The dump goes to a fixed offset beyond the entries and is copied only when the caller's
        // size covers it; bytes_reported does not include it.
        if (b.dump_written && requested >= PI_TRACE_REPORT_WITH_DUMP)
            memcpy(buffer + PI_TRACE_DUMP_OFFSET, b.dump, PI_TRACE_DUMP_SIZE);
        if (b.entry_count != 0) {
            reported = requested < b.usage ? requested : b.usage;
            if (reported > PI_TRACE_CAPACITY)
                reported = PI_TRACE_CAPACITY;
            // Starts at the oldest entry, so the caller receives the entries in order of age with
            // the ring's wrap already undone. A smaller request gets the oldest part.
            ring_copy(buffer, b.first_offset, reported);
        }
    }
    args->bytes_reported = reported;
    return 0;
}

// Formats for the console (0x1), without stamp, from the caller's stack.
void print_direct(int kind, const char* format, int argc, const uint64_t* args) {
    char line[PI_TRACE_FORMAT_MAX + 1];
    // For a message without arguments, format is itself the text, so it is passed as a %s argument
    // and a '%' in it is printed as it stands. The second word is the return code of an exit line.
    const uint64_t name_args[2] = {(uint64_t)(uintptr_t)format, args[0]};
    if (argc == 0)
        format_into(line, PI_TRACE_FORMAT_MAX, "%s\n", 1, name_args, text_args::as_is);
    else if (argc == 1 && kind == PI_TRACE_EXIT)
        format_into(line, PI_TRACE_FORMAT_MAX, "%s RC = 0x%08lX\n", 2, name_args, text_args::as_is);
    else
        format_into(line, PI_TRACE_FORMAT_MAX, format, argc, args);
    const char* prefix = kind == PI_TRACE_ENTRY ? "ENTRY " : kind == PI_TRACE_EXIT ? "EXIT " : "";
    fprintf(stdout, "%s%s\n", prefix, line);
}

} // namespace

uint32_t pi_trace_flags() {
    return pi_trace_word.load(std::memory_order_relaxed);
}

// For callers that use pi_trace_append, pi_trace_format or pi_trace_dump directly, which take no
// lock themselves. The mutex is not recursive, so pi_trace_write and pi_trace_control must not be
// called while it is held.
void pi_trace_lock() {
    pthread_mutex_lock(&writer_lock);
}

void pi_trace_unlock() {
    pthread_mutex_unlock(&writer_lock);
}

void pi_trace_point(const char* file, int line) {
    if (file == nullptr)
        file = "";
    pthread_mutex_lock(&point_lock);
    pi_trace_point_list& p = pi_trace_points;
    pi_trace_point_slot& slot = p.slots[p.next];
    set_label(slot.file, file);
    slot.line = (uint32_t)line;
    // The sequence number gives the order of the points even after the list has wrapped and older
    // slots have been reused.
    slot.sequence = p.sequence++;
    slot.thread_id = thread_id();
    // From the first wrap on, slots[next] holds the oldest point, and it is the next to be
    // overwritten.
    if (++p.next >= PI_TRACE_POINTS) {
        p.next = 0;
        p.wrapped = 1;
    }
    pthread_mutex_unlock(&point_lock);
}

// The result is the shared static buffer, which the next formatted message overwrites. Hold
// pi_trace_lock from the call until the text has been used or copied.
const char* pi_trace_format(const char* format, int argc, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                            uintptr_t a4, uintptr_t a5) {
    const uint64_t args[max_args] = {a1, a2, a3, a4, a5};
    uint32_t length;
    return format_result(format != nullptr ? format : "", argc, args, &length);
}

void pi_trace_write(int kind, const char* format, int argc, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                    uintptr_t a4, uintptr_t a5) {
    // Read once, so that one message goes to a consistent set of outputs even if the flags change
    // meanwhile; append reads the pause bit afresh.
    uint32_t flags = pi_trace_word.load(std::memory_order_relaxed);
    if (!(flags & (DD_TRACE_CONSOLE | DD_TRACE_PLATFORM | DD_TRACE_COMMON)) || format == nullptr)
        return;
    if (argc < 0)
        argc = 0;
    const uint64_t args[max_args] = {a1, a2, a3, a4, a5};

    if (flags & DD_TRACE_CONSOLE)
        print_direct(kind, format, argc > max_args ? max_args : argc, args);
    if (!(flags & (DD_TRACE_PLATFORM | DD_TRACE_COMMON)))
        return;

    if (pthread_mutex_lock(&writer_lock) != 0)
        return;
    pi_trace_buffer& b = pi_trace_buf;
    const char* line;
    uint32_t length;
    if (kind == PI_TRACE_EXIT) {
        // format is the routine's name here, not a format string, and a1 is its return code, of
        // which the low 32 bits are shown.
        const uint64_t exit_args[2] = {(uint64_t)(uintptr_t)format, a1};
        line = argc == 0 ? format_result("EXIT %s", 1, exit_args, &length, text_args::as_is)
                         : format_result("EXIT %s TRC = 0x%08X", 2, exit_args, &length, text_args::as_is);
    } else {
        if (argc == 0) {
            // Stamped, not formatted, and cut like any other message.
            char stamp[32];
            ps_time_stamp(stamp);
            uint32_t at = (uint32_t)bounded_length(stamp, PI_TRACE_STAMP_LENGTH);
            memcpy(b.result, stamp, at);
            uint32_t n = (uint32_t)bounded_length(format, PI_TRACE_FORMAT_MAX);
            memcpy(b.result + at, format, n);
            b.result[at + n] = '\0';
            line = b.result;
            length = at + n;
        } else if (argc <= max_args) {
            line = format_result(format, argc, args, &length);
        } else {
            // With more than five arguments the format is written unexpanded and without a stamp,
            // since the missing values could not be supplied.
            line = format;
            length = (uint32_t)bounded_length(format, PI_TRACE_FORMAT_MAX);
        }
        if (kind == PI_TRACE_ENTRY) {
            // The argument points into the result that format_result is about to fill. This works
            // because the new text is completed in the work area before it is copied over.
            const uint64_t entry_args[1] = {(uint64_t)(uintptr_t)line};
            // The line is built: its texts are escaped already.
            line = format_result("ENTRY %s", 1, entry_args, &length, text_args::as_is);
        }
    }
    if (flags & DD_TRACE_PLATFORM)
        ps_print_line(line);
    if (flags & DD_TRACE_COMMON)
        append(line, length < PI_TRACE_MAX_TEXT ? length : PI_TRACE_MAX_TEXT);
    // Called with the writer's mutex held, which keeps the log in the ring's order. Code reached
    // from here must not trace through pi_trace_write with DD_TRACE_PLATFORM or DD_TRACE_COMMON
    // set, or the thread waits for itself.
    pi_put_server_log(line);
    pthread_mutex_unlock(&writer_lock);
}

// Returns 0 on success, 1 for a null block, an unknown command or refused flags, and 2 for a
// report while the trace is running.
int pi_trace_control(DD_TRACE_ARGS* args) {
    if (args == nullptr)
        return 1;
    int rc;
    // Under the writer's mutex: a writer past its pause test must not append
    // while a report copies, nor a restart or clear run under a writer.
    pthread_mutex_lock(&writer_lock);
    switch (args->command) {
    case DD_TRACE_GET_FLAGS:
        fill_reply(args);
        rc = 0;
        break;
    case DD_TRACE_SET_FLAGS:
        rc = set_flags(args);
        break;
    case DD_TRACE_REPORT:
        rc = report(args);
        break;
    // Leaves the caller's block as it was; the counters are set to zero but any saved dump is
    // kept.
    case DD_TRACE_CLEAR:
        clear_counters();
        rc = 0;
        break;
    default:
        rc = 1;
        break;
    }
    pthread_mutex_unlock(&writer_lock);
    return rc;
}

// Adds a ready-made line to the ring alone, without stamp or formatting, and cuts it to the entry
// limit. The caller must hold the writer's mutex.
void pi_trace_append(const char* line) {
    if (line == nullptr)
        line = "";
    append(line, (uint32_t)bounded_length(line, PI_TRACE_MAX_TEXT));
}

// Empties the ring and rebuilds the control block. It takes no lock because append and set_flags
// call it with the mutex already held. The dump area and dump_written are left alone, so a dump
// survives the restart that follows a fault.
void pi_trace_init() {
    pi_trace_control_block& c = pi_trace_buf.control;
    set_label(c.control_begin, "RNWSV TRACE BUFFER CONTROL BEGIN");
    set_label(c.initialized_label, "Initialized: ");
    set_label(c.address_label, "Trace Memory Address: ");
    set_label(c.capacity_label, "Capacity: ");
    set_label(c.usage_label, "Usage: ");
    set_label(c.entry_count_label, "Entry Count: ");
    set_label(c.last_offset_label, "Last Entry Offset: ");
    set_label(c.first_offset_label, "First Entry Offset: ");
    set_label(c.content_begin, "RNWSV TRACE BUFFER CONTENT BEGIN");
    set_label(c.content_end, "RNWSV TRACE BUFFER CONTENT END");
    c.initialized = 'Y';
    put_value(c.capacity, PI_TRACE_CAPACITY);
    // Masked to 28 bits because put_value writes seven digits; this is the low part of the
    // address, not all of it.
    put_value(c.address, (uint32_t)((uintptr_t)pi_trace_buf.ring & 0x0FFFFFFF));
    pi_trace_buf.marker_length = PI_TRACE_MARKER_LENGTH;
    clear_counters();
    memset(pi_trace_buf.ring, blank, PI_TRACE_CAPACITY);
}

// Adds a dump on request without restarting the ring or setting dump_written. The caller must hold
// the writer's mutex.
void pi_trace_dump(const char* text1, const char* text2) {
    if (text1 == nullptr)
        text1 = "";
    if (text2 == nullptr)
        text2 = "";
    write_dump(text1, text2, (uint32_t)bounded_length(text2, PI_TRACE_DUMP_SIZE));
}

// Wraps each digit separately, as an entry may start on the ring's last byte. "1f" gives 1 * 16 +
// 15 = 31, the whole entry with its digits, line feed and NUL.
uint32_t pi_trace_entry_length(uint32_t offset) {
    offset = wrap(offset);
    const char digits[2] = {pi_trace_buf.ring[offset], pi_trace_buf.ring[wrap(offset + 1)]};
    return pi_trace_length_digit(digits[0]) * 16 + pi_trace_length_digit(digits[1]);
}

uint32_t pi_trace_length_digit(char d) {
    if (d >= '0' && d <= '9')
        return (uint32_t)(d - '0');
    if (d >= 'a' && d <= 'f')
        return (uint32_t)(d - 'a' + 10);
    if (d >= 'A' && d <= 'F')
        return (uint32_t)(d - 'A' + 10);
    // A character that is not a hex digit counts as 0, so two blanks read as length 0, which
    // append reports as a fault.
    return 0;
}

// Writes up to 256 bytes, 16 to a line, as separate messages; 20 bytes give a line of 16 and one
// of 4. Lines of other threads may come between them, because the mutex is taken anew for each.
void pi_trace_hex_dump(const void* data, int length) {
    if (data == nullptr || length <= 0 || !pi_trace_on(DD_TRACE_DETAIL))
        return;
    if (length > 256)
        length = 256;
    const unsigned char* bytes = (const unsigned char*)data;
    for (int at = 0; at < length; at += 16) {
        int count = length - at < 16 ? length - at : 16;
        // 16 bytes of 2 digits, 4 blanks, " \"", 16 characters, " \"": 57.
        char line[64];
        int n = 0;
        for (int i = 0; i < count; i++) {
            line[n++] = hex_upper[bytes[at + i] >> 4];
            line[n++] = hex_upper[bytes[at + i] & 0xF];
            // A blank follows each full group of four bytes. A short last line is not padded, so
            // its quoted text starts further left.
            if (i % 4 == 3)
                line[n++] = ' ';
        }
        line[n++] = ' ';
        line[n++] = '"';
        for (int i = 0; i < count; i++) {
            unsigned char ch = bytes[at + i];
            // Bytes outside printable ASCII become '.', so the %s below finds nothing to escape
            // and the line keeps its length.
            line[n++] = ch < 32 || ch > 126 ? '.' : (char)ch;
        }
        line[n++] = ' ';
        line[n++] = '"';
        line[n] = '\0';
        pi_trace_write(PI_TRACE_MESSAGE, "%s", 1, (uintptr_t)line);
    }
}

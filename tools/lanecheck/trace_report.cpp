/*
 * Turns the bytes that a trace request brought back into text, in three forms: a listing of the
 * command area, a filtered report in a caller's buffer, and an unfiltered report on a stream. The
 * three start from trace_args_of, which copies the area into a record; the two reports then read
 * the raw buffer by the counts in it. Those counts come from the driver, so they are cut to the
 * raw buffer's size before its bytes are read. Nothing is kept between calls, so the caller must
 * pass an area and a raw buffer from the same request.
 */
#include "trace_report.h"

#include <cstring>

namespace lanecheck {

namespace {

// A character that is no hex digit counts as 0, so a prefix such as zz gives length 0 and ends the
// walk in dd_trace_format_report.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // as the driver reads a damaged length
}

// The text has no terminating null, so the length test must come before memcmp to keep the
// comparison inside the entry.
bool begins_with(const char* text, uint32_t length, const char* word) {
    size_t n = std::strlen(word);
    return length >= n && std::memcmp(text, word, n) == 0;
}

void print_bit(FILE* out, const char* label, uint32_t flags, uint32_t bit) {
    std::fprintf(out, "  %s%c", label, (flags & bit) != 0 ? '1' : '0');
}

} // namespace

// The copy works at any alignment of the area, which must hold at least sizeof(DD_TRACE_ARGS)
// bytes; later changes to the area do not reach it.
DD_TRACE_ARGS trace_args_of(const uint8_t* area) {
    DD_TRACE_ARGS args;
    std::memcpy(&args, area, sizeof(args));
    return args;
}

void dd_trace_format_report(const uint8_t* area, uint32_t mask, const uint8_t* raw_bytes, uint32_t raw_length,
                            uint8_t* cook_bytes, uint32_t cook_length, uint32_t* cook_used) {
    const DD_TRACE_ARGS args = trace_args_of(area);
    const char* raw = reinterpret_cast<const char*>(raw_bytes);
    char* cook = reinterpret_cast<char*>(cook_bytes);
    std::memset(cook, ' ', cook_length);
    // The smallest of four bounds wins: 5000 bytes reported with 4096 requested and a raw buffer
    // of 272144 gives a limit of 4096.
    uint32_t limit = args.bytes_reported;
    if (limit > args.bytes_requested)
        limit = args.bytes_requested;
    if (limit > kTraceReportBytes)
        limit = kTraceReportBytes;
    if (limit > raw_length)
        limit = raw_length;

    uint32_t used = 0;
    uint32_t offset = 0;
    uint32_t entry = 0;
    while (offset < limit && entry < args.entry_count) {
        if (limit - offset < 2)
            break;
        // Two hex digits give the length of the whole entry, themselves included: 1A is 1 * 16 +
        // 10 = 26, of which 23 bytes are copied as text. The last byte of the entry is left out.
        uint32_t length = static_cast<uint32_t>(hex_digit(raw[offset]) * 16 + hex_digit(raw[offset + 1]));
        // Checked before anything is copied: a short length, or an entry that
        // runs past what the driver handed back, ends the walk.
        if (length < 4 || length > limit - offset)
            break;
        uint32_t text_length = length - 3; // the text and its line feed
        // Ends the walk rather than skipping the entry, even for one that the mask would drop. The
        // used count never passes cook_length, so the subtraction cannot wrap.
        if (text_length > cook_length - used)
            break;
        const char* text = raw + offset + 2;
        bool keep;
        if (begins_with(text, text_length, "ENTRY"))
            keep = (mask & kMaskEntry) != 0;
        else if (begins_with(text, text_length, "EXIT"))
            keep = (mask & kMaskExit) != 0;
        else
            keep = (mask & kMaskDebug) != 0;
        if (keep) {
            std::memcpy(cook + used, text, text_length);
            used += text_length;
        }
        // Advances past dropped entries too. The length test above guarantees at least 4 bytes of
        // progress and an offset that stays within the limit.
        offset += length;
        ++entry;
    }
    *cook_used = used;
}

void print_trace_args(FILE* out, const uint8_t* area) {
    const DD_TRACE_ARGS args = trace_args_of(area);
    std::fprintf(out, "\nTrace Argument Contents:\n");
    std::fprintf(out, "  command: ");
    switch (args.command) {
    case DD_TRACE_GET_FLAGS:
        std::fprintf(out, "DD_TRACE_GET_FLAGS");
        break;
    case DD_TRACE_SET_FLAGS:
        std::fprintf(out, "DD_TRACE_SET_FLAGS");
        break;
    case DD_TRACE_REPORT:
        std::fprintf(out, "DD_TRACE_REPORT   ");
        break;
    default:
        std::fprintf(out, "Bogus             ");
        break;
    }
    uint32_t flags = args.flags;
    std::fprintf(out, "  current flags 0x%08x\n", flags);
    print_bit(out, "Console printf:    ", flags, DD_TRACE_CONSOLE);
    print_bit(out, "Trace lock:        ", flags, DD_TRACE_LOCK);
    print_bit(out, "Platform specific: ", flags, DD_TRACE_PLATFORM);
    print_bit(out, "Common code:       ", flags, DD_TRACE_COMMON);
    std::fprintf(out, "\n");
    print_bit(out, "ENTRY:    ", flags, DD_TRACE_ENTRY);
    print_bit(out, "EXIT:     ", flags, DD_TRACE_EXIT);
    print_bit(out, "DEBUG:    ", flags, DD_TRACE_DEBUG);
    std::fprintf(out, "\n");
    print_bit(out, "PAUSE:    ", flags, DD_TRACE_PAUSE);
    print_bit(out, "COMPRESS: ", flags, DD_TRACE_COMPRESS);
    print_bit(out, "DUMP:     ", flags, DD_TRACE_DUMP);
    std::fprintf(out, "\n");
    std::fprintf(out, "  %s", "LEVEL:    ");
    std::fprintf(out, "%08xH", flags & 0xFFFF0000u);
    std::fprintf(out, "\n");
    std::fprintf(out, "  user addr:  %p  kernel addr: %p\n", reinterpret_cast<void*>(args.report_address),
                 reinterpret_cast<void*>(args.trace_address));
    std::fprintf(out, "  bytes req:    %8u  bytes rpt:     %8u\n", args.bytes_requested, args.bytes_reported);
    std::fprintf(out, "  usage:        %8u  capacity:      %8u\n", args.usage, args.capacity);
    std::fprintf(out, "  first offset: %8u  last offset:   %8u\n", args.first_offset, args.last_offset);
    std::fprintf(out, "  entry count:  %8u  total entry:   %8u\n", args.entry_count, args.total_entries);
    std::fprintf(out, "  lap_count:    %8u\n", args.lap_count);
}

void write_raw_report(FILE* out, const uint8_t* area, uint32_t tool_flags, const uint8_t* raw_bytes,
                      uint32_t raw_length) {
    const DD_TRACE_ARGS args = trace_args_of(area);
    const char* raw = reinterpret_cast<const char*>(raw_bytes);
    std::fprintf(out, "***** Trace Report Control Info *****\n");
    print_trace_args(out, area);
    std::fprintf(out, "***** Trace Report Begin %u bytes *****\n", args.bytes_reported);
    // The heading prints the driver's count as given, but no more than the raw buffer holds is
    // written.
    uint32_t bytes = args.bytes_reported;
    if (bytes > raw_length)
        bytes = raw_length;
    std::fwrite(raw, 1, bytes, out);
    std::fprintf(out, "\n***** Trace Report End Raw *****\n");
    if ((tool_flags & DD_TRACE_DUMP) != 0 && raw_length >= kTraceReportBytes) {
        const char* dump = raw + kTraceDumpOffset;
        std::fprintf(out, "\n***** Trace Report Begin Dump *****\n");
        uint32_t dump_bytes = DdLoadU32(reinterpret_cast<const uint8_t*>(dump), 0);
        std::fprintf(out, "raw_p %p  dump %p  dump_bytes %u\n", static_cast<const void*>(raw),
                     static_cast<const void*>(dump), dump_bytes);
        // The length counts its own 4 bytes: 104 means 100 bytes of text. At the cap of 10000 the
        // text is 9996 bytes and ends exactly where the dump area does.
        if (dump_bytes > kTraceDumpBytes) {
            std::fprintf(out, "bogus dump_bytes adjusting to %u\n", kTraceDumpBytes);
            dump_bytes = kTraceDumpBytes;
        }
        // The text follows the 4-byte length; a length below that holds none.
        if (dump_bytes > 4)
            std::fwrite(dump + 4, 1, dump_bytes - 4, out);
        std::fprintf(out, "\n***** Trace Report End Dump *****\n");
    }
    std::fflush(out);
}

} // namespace lanecheck

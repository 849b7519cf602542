// The trace report as pure functions over hand-built trace buffers: the cook
// filter, the raw report and its dump section, the argument listing.
#include "trace_report.h"

#include "memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lanecheck {
namespace {

using lanecheck_test::MemoryStream;

// One ring entry as the driver lays it: two length digits, the text, a line
// feed and a NUL.
std::string entry(const std::string& text, bool upper = false) {
    char digits[3];
    // The length covers the whole entry: 2 digits, the text, the line feed and the NUL, hence + 4.
    // A 20-character text gives 24, written "18". Two digits hold at most 0xff, so the text may
    // have no more than 251 characters.
    std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", static_cast<unsigned>(text.size() + 4));
    // The NUL is appended as a char; inside a string literal it would end the text and be lost.
    return std::string(digits) + text + '\n' + '\0';
}

// Unlike an entry, the marker has no line feed before its NUL.
const std::string kMarker = std::string("19MLAN TRACE NEXT ENTRY") + '\0';

// Holds the three buffers the report functions work on. The raw buffer starts as spaces, so bytes
// beyond those laid down show up as blanks in a raw report, and a blank is no hex digit if the
// walk strays onto it.
struct Report {
    std::vector<uint8_t> area = std::vector<uint8_t>(kTraceAreaSize, 0);
    std::vector<uint8_t> raw = std::vector<uint8_t>(kTraceReportBytes, ' ');
    std::vector<uint8_t> cook = std::vector<uint8_t>(kTraceReportBytes, 0);

    // The argument block lies at the start of area, so changes made through this reference are
    // what the report functions see when they are given area.data().
    DD_TRACE_ARGS& args() { return *reinterpret_cast<DD_TRACE_ARGS*>(area.data()); }

    // Lays `bytes` at the start of the raw buffer; the counts say `entries`
    // entries and the bytes laid down, unless the test changes them.
    void lay(const std::string& bytes, uint32_t entries) {
        // There is no bounds check, so the bytes must fit in kTraceReportBytes.
        std::memcpy(raw.data(), bytes.data(), bytes.size());
        args().bytes_requested = kTraceReportBytes;
        args().bytes_reported = static_cast<uint32_t>(bytes.size());
        args().entry_count = entries;
    }
    std::string format(uint32_t mask) {
        // Primed with a value no report can have, so the call must store a length even when the
        // mask keeps nothing and the result is empty.
        uint32_t used = 0xFFFFFFFF;
        dd_trace_format_report(area.data(), mask, raw.data(), static_cast<uint32_t>(raw.size()), cook.data(),
                               static_cast<uint32_t>(cook.size()), &used);
        return std::string(reinterpret_cast<const char*>(cook.data()), used);
    }
};

const std::string kEntry = "ENTRY 12/17 10:00:00 GmDispatchIoControl: cmd 3";
const std::string kExit = "12/17 10:00:01 EXIT GmDispatchIoControl";
const std::string kExitBare = "EXIT DsmInquire";
const std::string kDebug = "12/17 10:00:02 GmTraceInit: restarted";

// The rows pin down the mask bits: 0x10 keeps texts beginning with ENTRY, 0x20 those beginning
// with EXIT, and 0x40 everything else.
struct MaskRow {
    uint32_t mask;
    std::string expected;
};

class CookMaskTest : public ::testing::TestWithParam<MaskRow> {};

// Cooking drops the two length digits and the NUL of an entry but keeps its line feed, so the
// result is one plain line per kept entry, in buffer order.
TEST_P(CookMaskTest, KeepsTheChosenKindsOneALine) {
    Report report;
    report.lay(entry(kEntry) + entry(kExit) + entry(kExitBare) + entry(kDebug) + kMarker, 4);
    EXPECT_EQ(report.format(GetParam().mask), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, CookMaskTest,
    ::testing::Values(MaskRow{0x70, kEntry + "\n" + kExit + "\n" + kExitBare + "\n" + kDebug + "\n"},
                      // A text that begins with a time stamp is neither ENTRY nor EXIT.
                      MaskRow{0x40, kExit + "\n" + kDebug + "\n"}, MaskRow{0x10, kEntry + "\n"},
                      MaskRow{0x20, kExitBare + "\n"}, MaskRow{0x00, ""}),
    [](const ::testing::TestParamInfo<MaskRow>& row) {
        // Test names may hold only letters, digits and underscores and must be unique, so the mask
        // is spelled in hex. Even eight digits fit: 4 + 8 + 1 = 13 bytes.
        char name[16];
        std::snprintf(name, sizeof name, "Mask%02x", row.param.mask);
        return std::string(name);
    });

// One walk over raw bytes with the counts that go with them. The two overrides are 64-bit so that
// -1 can mean "leave as laid" without taking away any 32-bit count.
struct WalkRow {
    const char* name;
    std::string bytes;
    uint32_t entries;
    int64_t reported;  // -1: the bytes laid down
    int64_t requested; // -1: the whole report
    std::string expected;
};

class CookWalkTest : public ::testing::TestWithParam<WalkRow> {};

TEST_P(CookWalkTest, StopsWhereTheBytesEnd) {
    const WalkRow& row = GetParam();
    Report report;
    report.lay(row.bytes, row.entries);
    // Overrides come after lay, which sets both counts itself.
    if (row.reported >= 0)
        report.args().bytes_reported = static_cast<uint32_t>(row.reported);
    if (row.requested >= 0)
        report.args().bytes_requested = static_cast<uint32_t>(row.requested);
    // Stale text after what the driver reported must never reach the report.
    std::memcpy(report.raw.data() + row.bytes.size(), "ffSTALE", 7);
    // Mask 0x70 keeps every kind, so only the walk's limits decide the result. The planted "ff"
    // would read as length 255, a plausible entry for a walk that ran too far.
    EXPECT_EQ(report.format(0x70), row.expected);
}

// 20 characters, so its entry takes 24 bytes; kB has 21 and takes 25. The byte counts in the cases
// below build on these sizes.
const std::string kA = "12/17 10:00:00 first";
const std::string kB = "12/17 10:00:01 second";

// With both entries laid there are 49 bytes. Reporting 48 cuts the last byte of the second, which
// drops that entry whole rather than in part; requesting 24 leaves just the first. When both
// counts are 0x7FFFFFFF, the entry count of 2 ends the walk.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookWalkTest,
    ::testing::Values(
        WalkRow{"UpperCaseDigits", entry(kA, true) + entry(kB, true), 2, -1, -1, kA + "\n" + kB + "\n"},
        // A non-hex digit reads as 0: "0z" is length 0, which ends the report.
        WalkRow{"NonHexDigitEndsAsShortLength", entry(kA) + "0z" + kB + '\n' + '\0', 2, -1, -1, kA + "\n"},
        // "1z" reads as 0x10: 16 bytes, a whole entry of 12 text bytes.
        WalkRow{"NonHexDigitCountsAsZero", "1z" + std::string("abcdefghijkl") + '\n' + '\0', 1, -1, -1,
                "abcdefghijkl\n"},
        WalkRow{"LengthBelowFourEnds", entry(kA) + "03" + std::string("x\n"), 3, -1, -1, kA + "\n"},
        WalkRow{"LengthZeroEnds", entry(kA) + "00" + std::string(40, 'y'), 3, -1, -1, kA + "\n"},
        // The second entry's last byte lies beyond the bytes reported.
        WalkRow{"EntryPastBytesReportedEnds", entry(kA) + entry(kB), 2,
                static_cast<int64_t>(entry(kA).size() + entry(kB).size() - 1), -1, kA + "\n"},
        // The driver's count is cut to what the tool asked for.
        WalkRow{"BytesReportedCutToRequested", entry(kA) + entry(kB), 2, 272144,
                static_cast<int64_t>(entry(kA).size()), kA + "\n"},
        WalkRow{"BytesReportedAboveReportLength", entry(kA) + entry(kB), 2, 0x7FFFFFFF, 0x7FFFFFFF,
                kA + "\n" + kB + "\n"},
        // An entry count that overstates the entries meets the marker, whose
        // digits say 25 but which is 24 bytes long: never counted.
        WalkRow{"MarkerNeverCounted", entry(kA) + kMarker, 5, -1, -1, kA + "\n"},
        WalkRow{"EntryCountLimits", entry(kA) + entry(kB), 1, -1, -1, kA + "\n"}),
    [](const ::testing::TestParamInfo<WalkRow>& row) { return std::string(row.param.name); });

TEST(CookReport, CookBufferTooSmallStopsBeforeTheEntry) {
    Report report;
    report.lay(entry(kA) + entry(kB), 2);
    // Room for the first line (21 bytes) and 3 more, while the second line needs 22.
    std::vector<uint8_t> cook(kA.size() + 1 + 3, 0);
    uint32_t used = 0;
    dd_trace_format_report(report.area.data(), 0x70, report.raw.data(), kTraceReportBytes, cook.data(),
                           static_cast<uint32_t>(cook.size()), &used);
    EXPECT_EQ(used, kA.size() + 1);
    // The buffer started as zeros, so the three trailing spaces show that the unused rest is
    // blanked, though used does not count it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cook.data()), cook.size()), kA + "\n   ");
}

std::string masked_pointers(std::string text) {
    // "raw_p 0x... dump 0x..." carry this process's addresses.
    size_t at = text.find("raw_p ");
    // Text without a dump section passes through unchanged. Otherwise only the two addresses are
    // replaced, and the dump_bytes number stays to be compared.
    if (at != std::string::npos) {
        size_t end = text.find("  dump_bytes", at);
        text.replace(at, end - at, "raw_p P  dump P");
    }
    return text;
}

// The dump area starts with a 4-byte count in host byte order that includes itself, so 20 means 16
// bytes of text. The copy is unchecked: text may be at most kTraceDumpBytes - 4 long.
void set_dump(Report& report, uint32_t used, const std::string& text) {
    uint8_t* dump = report.raw.data() + kTraceDumpOffset;
    std::memcpy(dump, &used, 4);
    std::memcpy(dump + 4, text.data(), text.size());
}

std::string raw_report(Report& report, uint32_t flags) {
    MemoryStream out;
    write_raw_report(out.file(), report.area.data(), flags, report.raw.data(), kTraceReportBytes);
    return masked_pointers(out.text());
}

// Lets the raw report tests expect whatever print_trace_args writes, so they check only the
// framing; the Listing test pins the listing itself.
std::string args_listing(Report& report) {
    MemoryStream out;
    print_trace_args(out.file(), report.area.data());
    return out.text();
}

TEST(RawReport, WithoutDumpFlagNoDumpSection) {
    Report report;
    report.lay(entry(kA), 1);
    // A valid dump is planted, so its absence from the output is due to the flags alone.
    set_dump(report, 20, "MLANE_DUMP_BEGIN\n");
    std::string text = raw_report(report, DD_TRACE_COMMON);
    // Unlike the cooked report, the raw one keeps the length digits and the NUL, so all 24 bytes
    // of the entry appear.
    EXPECT_EQ(text, "***** Trace Report Control Info *****\n" + args_listing(report) +
                        "***** Trace Report Begin " + std::to_string(entry(kA).size()) + " bytes *****\n" +
                        entry(kA) + "\n***** Trace Report End Raw *****\n");
}

struct DumpRow {
    const char* name;
    uint32_t used;
    std::string expected_body;
};

class RawDumpTest : public ::testing::TestWithParam<DumpRow> {};

TEST_P(RawDumpTest, DumpSectionWithDumpFlag) {
    Report report;
    report.lay(entry(kA), 1);
    // Fills the dump area to its end, so an oversized count still has known bytes to print.
    std::string text(kTraceDumpBytes - 4, 'd');
    std::memcpy(text.data(), "MLANE_DUMP_BEGIN", 16);
    set_dump(report, GetParam().used, text);
    std::string out = raw_report(report, DD_TRACE_DUMP);
    std::string head = "***** Trace Report Control Info *****\n" + args_listing(report) +
                       "***** Trace Report Begin " + std::to_string(entry(kA).size()) + " bytes *****\n" +
                       entry(kA) +
                       "\n***** Trace Report End Raw *****\n\n***** Trace Report Begin Dump *****\n";
    // The dump_bytes line shows the count as stored, 12000 in the bogus case, before it is
    // adjusted.
    EXPECT_EQ(out, head + "raw_p P  dump P  dump_bytes " + std::to_string(GetParam().used) + "\n" +
                       GetParam().expected_body + "\n***** Trace Report End Dump *****\n");
}

// A count of 12000 is cut to 10000; less the 4 count bytes and the 16 of the marker, 9980 fill
// bytes remain. A count of 2 is smaller than the count field itself, and 2 - 4 would wrap around
// in unsigned arithmetic, so the body must come out empty, as it does for 4.
INSTANTIATE_TEST_SUITE_P(Lengths, RawDumpTest,
                         ::testing::Values(DumpRow{"Twenty", 20, "MLANE_DUMP_BEGIN"},
                                           DumpRow{"Bogus12000", 12000,
                                                   "bogus dump_bytes adjusting to 10000\nMLANE_DUMP_BEGIN" +
                                                       std::string(9980, 'd')},
                                           DumpRow{"Two", 2, ""}, DumpRow{"Four", 4, ""}),
                         [](const ::testing::TestParamInfo<DumpRow>& row) {
                             return std::string(row.param.name);
                         });

TEST(RawReport, BytesReportedBeyondTheBufferAreCut) {
    Report report;
    report.lay(entry(kA), 1);
    report.args().bytes_reported = 0xFFFFFFF0u;
    MemoryStream out;
    // The length passed is 100, although raw is larger. The heading still prints the reported
    // 0xFFFFFFF0 as 4294967280, but the body stops at 100 bytes: the 24-byte entry and 76 of the
    // initial spaces.
    write_raw_report(out.file(), report.area.data(), 0, report.raw.data(), 100);
    std::string text = out.text();
    EXPECT_NE(text.find("***** Trace Report Begin 4294967280 bytes *****\n" + entry(kA) +
                        std::string(100 - entry(kA).size(), ' ') + "\n***** Trace Report End Raw *****\n"),
              std::string::npos);
}

TEST(TraceArgs, Listing) {
    Report report;
    DD_TRACE_ARGS& a = report.args();
    a.command = DD_TRACE_REPORT;
    // The flags are listed bit by bit: the low digit E is binary 1110, so console printf is 0 and
    // the next three are 1; the digit 4 sets DEBUG but not ENTRY or EXIT. LEVEL is the upper half,
    // 0ddb0000.
    a.flags = 0x0DDB114E;
    a.trace_address = 0xffff8000'12345678ull;
    // Listed first, as the user address, with trace_address after it as the kernel address.
    a.report_address = 0x7f00'00001000ull;
    a.bytes_requested = 272144;
    a.bytes_reported = 4096;
    a.usage = 4096;
    a.capacity = 262144;
    a.entry_count = 17;
    a.first_offset = 0;
    a.last_offset = 4000;
    a.total_entries = 20;
    a.lap_count = 1;
    EXPECT_EQ(args_listing(report), "\nTrace Argument Contents:\n"
                                    "  command: DD_TRACE_REPORT     current flags 0x0ddb114e\n"
                                    "  Console printf:    0  Trace lock:        1  Platform specific: 1"
                                    "  Common code:       1\n"
                                    "  ENTRY:    0  EXIT:     0  DEBUG:    1\n"
                                    "  PAUSE:    1  COMPRESS: 0  DUMP:     1\n"
                                    "  LEVEL:    0ddb0000H\n"
                                    "  user addr:  0x7f0000001000  kernel addr: 0xffff800012345678\n"
                                    "  bytes req:      272144  bytes rpt:         4096\n"
                                    "  usage:            4096  capacity:        262144\n"
                                    "  first offset:        0  last offset:       4000\n"
                                    "  entry count:        17  total entry:         20\n"
                                    "  lap_count:           1\n");
}

// Names are padded to 18 characters so that the flags column stays aligned. Commands outside 0 to
// 2, negative ones included, are listed as Bogus.
TEST(TraceArgs, CommandNames) {
    const std::pair<int32_t, const char*> rows[] = {{0, "DD_TRACE_GET_FLAGS"},
                                                    {1, "DD_TRACE_SET_FLAGS"},
                                                    {2, "DD_TRACE_REPORT   "},
                                                    {3, "Bogus             "},
                                                    {-1, "Bogus             "}};
    for (const auto& [command, name] : rows) {
        Report report;
        report.args().command = command;
        EXPECT_NE(args_listing(report).find(std::string("  command: ") + name + "  current flags"),
                  std::string::npos)
            << command;
    }
}

} // namespace
} // namespace lanecheck

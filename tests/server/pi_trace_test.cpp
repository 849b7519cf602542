// The agent's trace: its formatter (the driver's printf subset, from the
// driver tests' own tables), the lines each kind of message makes, where
// they go under the flag word, the ring twin and its control operations,
// writers beside a reporter, the trace points and the byte dump.

#include "../driver/trace_cases.h"
#include "pi_site.h"
#include "trace_log_fixture.h"

#include <atomic>
#include <thread>

using namespace agent_trace_test;

namespace {

// Writes trace lines and reads them back from the places they can go: the ring in memory, the
// server log and the console. Table tests set the flag word, make one call per row and compare the
// newest entry, the log's last line or the captured output. Tests of the ring append directly
// under the trace lock, then look at the counters and raw bytes or pause the trace and split a
// report into its entries. The ring, the flag word and the trace points are globals, so a test
// that needs a known state resets it first, often for each row.
class PiTraceTest : public TraceLogFixture {};

std::string Format(const char* format, const std::vector<uint64_t>& args) {
    // Slots without an argument stay 0 and arguments past the fifth are dropped, but the count
    // passed on is the real one, so the formatter still sees how many the caller claimed.
    uint64_t a[5] = {};
    for (size_t i = 0; i < args.size() && i < 5; i++)
        a[i] = args[i];
    return pi_trace_format(format, (int)args.size(), a[0], a[1], a[2], a[3], a[4]);
}

TEST_F(PiTraceTest, PrintfSubsetAsTheDriversFormatter) {
    for (const trace_cases::FormatCase& c : trace_cases::kFormatCases)
        EXPECT_EQ(Body(Format(c.format, c.args)), c.expected) << "format \"" << c.format << "\"";
    // Beyond five the arguments read as 0.
    EXPECT_EQ(Body(pi_trace_format("%d %d %d %d %d %d", 7, 1, 2, 3, 4, 5)), "1 2 3 4 5 0");
}

TEST_F(PiTraceTest, CutAt255AndBoundedWhileFormatting) {
    std::string longText(10000, 'L');
    for (const trace_cases::BoundCase& c : trace_cases::BoundCases(longText))
        EXPECT_EQ(Body(Format(c.format, c.args)), c.expected) << "format \"" << c.format << "\"";
    std::string format(400, 'f');
    // The limit holds for the format's own text too: 400 characters without a single conversion
    // come out as 255.
    EXPECT_EQ(Body(Format(format.c_str(), {1})), std::string(255, 'f'));
}

TEST_F(PiTraceTest, TextBeginningWithEntryIsNotStamped) {
    EXPECT_EQ(std::string(pi_trace_format("ENTRY %s", 1, (uintptr_t) "pi_foo")), "ENTRY pi_foo");
    // Judged on the formatted text.
    EXPECT_EQ(std::string(pi_trace_format("ENTR%s", 1, (uintptr_t) "Y")), "ENTRY");
    // EXIT has no such exception. Its line is stamped, so it goes through Body before the
    // comparison, while the two ENTRY lines above are compared whole.
    EXPECT_EQ(Body(pi_trace_format("EXIT %s", 1, (uintptr_t) "pi_foo")), "EXIT pi_foo");
}

// A text argument may quote what a sender wrote: its control bytes are
// written as \xNN, the format's own text as it stands.
TEST_F(PiTraceTest, ControlBytesOfTextArgumentsAreEscaped) {
    struct Case {
        const char* format;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"[%s]", "a\r\nb", "[a\\x0D\\x0Ab]"},
        {"[%s]", "\x1b[2J\x7f\x01\x1f", "[\\x1B[2J\\x7F\\x01\\x1F]"},
        {"[%s]", "tab\there", "[tab\\x09here]"},
        {"[%s]", "<b> \\ ~ \xe9", "[<b> \\ ~ \xe9]"}, // printable and high bytes stand
        {"[%-7s]", "\n", "[\\x0A   ]"},               // the width counts what is shown
        {"[%7s]", "\n", "[   \\x0A]"},
        {"[%.2s]", "\n\nX", "[\\x0A\\x0A]"}, // the precision counts the text's bytes
        {"own\ttext %s", "x", "own\ttext x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Body(pi_trace_format(c.format, 1, (uintptr_t)c.text)), c.expected) << c.format;
}

TEST_F(PiTraceTest, ALineFeedInATextArgumentAddsNoLineToTheLog) {
    pi_open_server_log();
    // The text after the line feed is shaped like a stamped log line. Written raw, it would stand
    // in the log as an entry of its own, and the two writes below would give three lines instead
    // of two.
    const char* forged = "x\r\n12/18 07:26:00 Shutdown command received\x1b[2J";
    pi_trace_write(PI_TRACE_MESSAGE, "from %s", 1, (uintptr_t)forged);
    pi_trace_write(PI_TRACE_ENTRY, "pi_foo %s", 1, (uintptr_t) "a\nb");
    std::vector<std::string> logged = Lines(ReadFile(PI_SERVER_LOG));
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(Body(logged[0]), "from x\\x0D\\x0A12/18 07:26:00 Shutdown command received\\x1B[2J");
    EXPECT_NE(std::string::npos, logged[1].find("pi_foo a\\x0Ab")) << logged[1]; // escaped once
}

// An 8-bit control (CSI is 0x9B) drives a console as ESC does: bytes 0x80 to
// 0x9F of a text argument are escaped too, in the line and in the server log.
TEST_F(PiTraceTest, EightBitControlBytesOfTextArgumentsAreEscaped) {
    // The literal is split because a hex escape takes in each hex digit that follows: "\x9b2J" in
    // one piece would be read as the escape \x9b2.
    const char* sent = "\x9b"
                       "2J \x80\x9f \xa0\xe9 \xc2\x9b"
                       "31m";
    // Bytes are judged one at a time, not as UTF-8: in the pair C2 9B the first byte stands and
    // the second is escaped. 0xA0 is the first high byte left as it is.
    const std::string shown = "\\x9B2J \\x80\\x9F \xa0\xe9 \xc2\\x9B31m";
    EXPECT_EQ(Body(pi_trace_format("[%s]", 1, (uintptr_t)sent)), "[" + shown + "]");
    pi_open_server_log();
    pi_trace_write(PI_TRACE_MESSAGE, "from %s", 1, (uintptr_t)sent);
    std::vector<std::string> logged = Lines(ReadFile(PI_SERVER_LOG));
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(Body(logged[0]), "from " + shown);
}

// ---------------------------------------------------------------------------
// What each kind of message makes: the line in the ring and the server log.

struct KindCase {
    const char* name;
    int kind;
    const char* format;
    std::vector<uintptr_t> args;
    std::string prefix; // "", or "ENTRY "
    bool stamp;         // a time stamp follows the prefix
    bool thread;        // and "T<tid> " after it
    std::string text;
};

// A message without arguments is not formatted: its %d stays and it gets no thread tag. An exit
// line has the tag even without a result, and its single argument is appended as the result
// instead of filling a conversion.
TEST_F(PiTraceTest, EachKindBuildsItsLine) {
    const KindCase cases[] = {
        {"message, no arguments",
         PI_TRACE_MESSAGE,
         "pi_foo: plain %d text",
         {},
         "",
         true,
         false,
         "pi_foo: plain %d text"},
        {"message, one argument",
         PI_TRACE_MESSAGE,
         "pi_foo: count %d",
         {12},
         "",
         true,
         true,
         "pi_foo: count 12"},
        {"message, five arguments",
         PI_TRACE_MESSAGE,
         "%d-%d-%d-%d-%d",
         {1, 2, 3, 4, 5},
         "",
         true,
         true,
         "1-2-3-4-5"},
        {"entry, no arguments", PI_TRACE_ENTRY, "pi_foo", {}, "ENTRY ", true, false, "pi_foo"},
        {"entry, one argument", PI_TRACE_ENTRY, "pi_foo(%d)", {3}, "ENTRY ", true, true, "pi_foo(3)"},
        {"exit, no result", PI_TRACE_EXIT, "pi_foo", {}, "", true, true, "EXIT pi_foo"},
        {"exit with a result",
         PI_TRACE_EXIT,
         "pi_foo",
         {0xC0000001},
         "",
         true,
         true,
         "EXIT pi_foo TRC = 0xC0000001"},
    };
    pi_open_server_log();
    for (const KindCase& c : cases) {
        std::vector<uintptr_t> a = c.args;
        // Padding to five makes a[0] to a[4] readable for each row; the count in the call still
        // comes from c.args, so the padding is not taken for arguments.
        a.resize(5, 0);
        pi_trace_write(c.kind, c.format, (int)c.args.size(), a[0], a[1], a[2], a[3], a[4]);
        std::string line = NewestText();
        ASSERT_EQ(line.substr(0, c.prefix.size()), c.prefix) << c.name;
        std::string rest = line.substr(c.prefix.size());
        std::smatch m;
        // match_continuous ties the match to the start of rest, so the stamp must follow the
        // prefix directly; without it a stamp further along the line would pass.
        ASSERT_TRUE(std::regex_search(rest, m, c.thread ? kStampAndThread : kStamp,
                                      std::regex_constants::match_continuous))
            << c.name << ": " << line;
        if (c.thread) {
            // The stamp takes 15 characters, as in "12/18 07:26:00 " with its closing space, and
            // what is left of the match is the thread tag.
            EXPECT_EQ(m[0].str().substr(15), ThreadTag()) << c.name;
        }
        EXPECT_EQ(rest.substr(m[0].length()), c.text) << c.name;
        std::vector<std::string> logged = Lines(ReadFile(PI_SERVER_LOG));
        ASSERT_FALSE(logged.empty()) << c.name;
        EXPECT_EQ(logged.back(), line) << c.name;
    }
    // Seven rows and seven entries: no call wrote a second line or dropped its own.
    EXPECT_EQ(pi_trace_buf.entry_count, 7u);
}

// The entry's length digits read fe, which is 254: 250 characters of text plus two digits, a line
// feed and a NUL.
TEST_F(PiTraceTest, MessageWithoutArgumentsIsCutAt255) {
    pi_open_server_log();
    std::string text(300, 'x');
    pi_trace_write(PI_TRACE_MESSAGE, text.c_str(), 0);
    // Stamp and 255 characters built; the ring keeps 250, the server log 254.
    EXPECT_EQ(RingAt(pi_trace_buf.last_offset, 2), "fe");
    std::string logged = ReadFile(PI_SERVER_LOG);
    ASSERT_EQ(logged.size(), 255u);
    EXPECT_TRUE(std::regex_search(logged, kStamp, std::regex_constants::match_continuous));
    // The log's 255 bytes are 15 of stamp, 239 of the text and the line feed, so the stamp counts
    // towards the 254 characters kept.
    EXPECT_EQ(logged.substr(15), std::string(239, 'x') + "\n");
}

TEST_F(PiTraceTest, MoreThanFiveArgumentsLeaveTheFormatUnchanged) {
    pi_trace_write(PI_TRACE_MESSAGE, "pi_foo %d %d %d %d %d %d", 6, 1, 2, 3, 4, 5);
    // Compared without Body, since this line carries neither stamp nor thread tag. The formatter
    // called directly behaves differently: given seven arguments it fills in five and reads the
    // sixth as 0.
    EXPECT_EQ(NewestText(), "pi_foo %d %d %d %d %d %d");
}

struct RouteCase {
    const char* name;
    uint32_t word;
    bool ring;
    bool log;
    std::string console; // "" or the body after the stamp and thread
};

TEST_F(PiTraceTest, FlagWordRoutesTheLine) {
    const RouteCase cases[] = {
        {"the default word 0x4C", 0x4C, true, true, ""},
        {"nothing on", 0x40, false, false, ""},
        {"paused", 0x4C | DD_TRACE_PAUSE, false, true, ""},
        {"console form 0x1 only", 0x41, false, false, "pi_route: 7\n"},
    };
    pi_open_server_log();
    for (const RouteCase& c : cases) {
        ResetTrace(c.word);
        // The log file grows from row to row, so each row is judged by the lines it adds; the ring
        // starts over with ResetTrace and can be compared with 1 or 0.
        size_t logged_before = Lines(ReadFile(PI_SERVER_LOG)).size();
        testing::internal::CaptureStdout();
        pi_debug("pi_route: %d", 7);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pi_trace_buf.entry_count, c.ring ? 1u : 0u) << c.name;
        EXPECT_EQ(Lines(ReadFile(PI_SERVER_LOG)).size(), logged_before + (c.log ? 1 : 0)) << c.name;
        EXPECT_EQ(printed, c.console) << c.name;
    }
    // A call site under a bit that is off builds nothing.
    ResetTrace(0x4C);
    pi_detail("pi_route: detail %d", 1);
    EXPECT_EQ(pi_trace_buf.entry_count, 0u);
}

struct ConsoleCase {
    const char* name;
    int kind;
    const char* format;
    std::vector<uintptr_t> args;
    std::string printed;
};

// Without arguments the console text ends in two line feeds, with arguments in one. An exit with
// one argument counts as a result: it is printed as RC with eight hex digits and keeps the two
// line feeds. With two arguments the exit text is formatted like any other.
TEST_F(PiTraceTest, ConsoleFormPrintsAtOnceWithoutStamp) {
    const ConsoleCase cases[] = {
        {"entry, no arguments", PI_TRACE_ENTRY, "pi_foo", {}, "ENTRY pi_foo\n\n"},
        {"entry with an argument", PI_TRACE_ENTRY, "pi_foo(%d)", {5}, "ENTRY pi_foo(5)\n"},
        {"exit, no result", PI_TRACE_EXIT, "pi_foo", {}, "EXIT pi_foo\n\n"},
        {"exit with a result", PI_TRACE_EXIT, "pi_foo", {0x103}, "EXIT pi_foo RC = 0x00000103\n\n"},
        {"exit, two arguments", PI_TRACE_EXIT, "pi_foo %d %d", {1, 2}, "EXIT pi_foo 1 2\n"},
        {"message, no arguments", PI_TRACE_MESSAGE, "pi_foo 100%", {}, "pi_foo 100%\n\n"},
        {"message with arguments", PI_TRACE_MESSAGE, "pi_foo(%d) %s", {9, (uintptr_t) "x"}, "pi_foo(9) x\n"},
    };
    ResetTrace(DD_TRACE_CONSOLE);
    for (const ConsoleCase& c : cases) {
        std::vector<uintptr_t> a = c.args;
        a.resize(5, 0);
        testing::internal::CaptureStdout();
        pi_trace_write(c.kind, c.format, (int)c.args.size(), a[0], a[1], a[2], a[3], a[4]);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
    }
    // With the console bit alone the ring gets no entry, so none of these lines was stored as well
    // as printed.
    EXPECT_EQ(pi_trace_buf.entry_count, 0u);
}

// ---------------------------------------------------------------------------
// The ring twin.

std::string Field(const char* field, size_t size) {
    // Reading stops at the first NUL or at the end of the array, so a label that fills its field
    // without a terminator does not run on into the next one.
    return std::string(field, strnlen(field, size));
}
// sizeof gives the field's size only while f is an array; a pointer here would cut the text to the
// size of the pointer.
#define FIELD(f) Field((f), sizeof(f))

// The block is first made stale by hand: not initialised, a dump marked as written, counters and
// dump area filled. The first append must put all of that right before it stores its line.
TEST_F(PiTraceTest, ControlBlockLabelsMarkerAndInitialisedMark) {
    pi_trace_buf.control.initialized = 'N';
    pi_trace_buf.dump_written = 1;
    pi_trace_buf.entry_count = 5; // stale: the first line restarts the ring
    pi_trace_buf.usage = 999;
    std::memset(pi_trace_buf.dump + 4, 'D', 100);
    // pi_trace_append is called with the trace lock held; the caller takes it and gives it back.
    pi_trace_lock();
    pi_trace_append("abc");
    pi_trace_unlock();
    const pi_trace_control_block& c = pi_trace_buf.control;
    EXPECT_EQ(c.initialized, 'Y');
    EXPECT_EQ(pi_trace_buf.dump_written, 0);
    EXPECT_EQ(std::string((char*)pi_trace_buf.dump + 4, 100), std::string(100, ' '));
    EXPECT_EQ(FIELD(c.control_begin), "RNWSV TRACE BUFFER CONTROL BEGIN");
    EXPECT_EQ(FIELD(c.initialized_label), "Initialized: ");
    EXPECT_EQ(FIELD(c.address_label), "Trace Memory Address: ");
    EXPECT_EQ(FIELD(c.capacity_label), "Capacity: ");
    EXPECT_EQ(FIELD(c.usage_label), "Usage: ");
    EXPECT_EQ(FIELD(c.entry_count_label), "Entry Count: ");
    EXPECT_EQ(FIELD(c.last_offset_label), "Last Entry Offset: ");
    EXPECT_EQ(FIELD(c.first_offset_label), "First Entry Offset: ");
    EXPECT_EQ(FIELD(c.content_begin), "RNWSV TRACE BUFFER CONTENT BEGIN");
    EXPECT_EQ(FIELD(c.content_end), "RNWSV TRACE BUFFER CONTENT END");
    // The numbers are kept as eight hex digits of text: 0x40000 is the ring's 262144 bytes.
    EXPECT_EQ(FIELD(c.capacity), "00040000");
    EXPECT_EQ(FIELD(c.usage), "0000001f"); // 7 + 24
    EXPECT_EQ(FIELD(c.entry_count), "00000001");
    EXPECT_EQ(pi_trace_buf.marker_length, 24u);
    // The expected strings are built with explicit lengths because they contain NULs. An entry is
    // two hex digits of its whole length, the text, a line feed and a NUL: "abc" takes 2 + 3 + 2 =
    // 7 bytes.
    EXPECT_EQ(RingAt(0, 7 + 24), std::string("07abc\n\0", 7) + std::string("19RNWS TRACE NEXT ENTRY\0", 24));
    pi_trace_lock();
    pi_trace_append("defg");
    pi_trace_unlock();
    // The new entry takes the marker's place.
    EXPECT_EQ(RingAt(7, 8 + 24), std::string("08defg\n\0", 8) + std::string(PI_TRACE_MARKER, 24));
    // The marker is counted once, since the second entry overwrote it and wrote it again after
    // itself: 7 + 8 + 24 = 39.
    EXPECT_EQ(pi_trace_buf.usage, 7u + 8u + 24u);
    EXPECT_EQ(FIELD(c.last_offset), "00000007");
}

TEST_F(PiTraceTest, EntryLengthReaderAsTheDrivers) {
    for (const trace_cases::LengthCase& c : trace_cases::kLengthCases) {
        // A negative offset in the table stands for the ring's last byte. The second length digit
        // is then at offset 0, as (262143 + 1) % 262144 = 0, so the reader must wrap between the
        // two digits.
        uint32_t offset = c.offset < 0 ? PI_TRACE_CAPACITY - 1 : (uint32_t)c.offset;
        pi_trace_buf.ring[offset] = c.first;
        pi_trace_buf.ring[(offset + 1) % PI_TRACE_CAPACITY] = c.second;
        EXPECT_EQ(pi_trace_entry_length(offset), c.expected) << "offset " << offset;
    }
}

// Writes entries of one length until the next would not fit.
uint32_t FillWith(uint32_t textLength, char ch) {
    std::string text(textLength, ch);
    uint32_t written = 0;
    pi_trace_lock();
    // The 4 is what an entry adds to its text, and usage already includes the marker. The loop
    // stops before an append would have to drop an old entry. The lock is held throughout because
    // usage is read between the appends.
    while (pi_trace_buf.usage + textLength + 4 <= PI_TRACE_CAPACITY) {
        pi_trace_append(text.c_str());
        written++;
    }
    pi_trace_unlock();
    return written;
}

void Append(const std::string& text) {
    pi_trace_lock();
    pi_trace_append(text.c_str());
    pi_trace_unlock();
}

TEST_F(PiTraceTest, OldestEntriesDroppedAndReportContinuesAtZero) {
    // Texts of 250 make entries of 254 bytes. 1031 of them and the 24-byte marker use 261898
    // bytes; one more would need 262152, 8 more than the ring has.
    EXPECT_EQ(FillWith(250, 'a'), 1031u);
    Append(std::string(250, 'b'));
    // One entry is dropped and one added, so the count stays and the oldest now starts one entry
    // further on, at 254. The new one fills bytes 261874 to 262127, short of the ring's end, and
    // no lap is counted yet.
    EXPECT_EQ(pi_trace_buf.entry_count, 1031u);
    EXPECT_EQ(pi_trace_buf.first_offset, 254u);
    EXPECT_EQ(pi_trace_buf.lap_count, 0u);
    std::vector<std::string> texts;
    for (int i = 0; i < 1100; i++) {
        // The changing tail of 0 to 169 dots gives entries of different lengths, so dropping by a
        // fixed size would lose its place.
        std::string text = "entry " + std::to_string(i) + std::string(i % 170, '.');
        Append(text);
        texts.push_back(text);
    }
    ASSERT_GT(pi_trace_buf.first_offset, pi_trace_buf.last_offset); // the live range wraps
    // A report is refused while the ring is being written, so the trace is paused first.
    SetWord(0x4C | DD_TRACE_PAUSE);
    Report r = TakeReport(PI_TRACE_CAPACITY);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.args.bytes_reported, pi_trace_buf.usage);
    // The marker closes the report although the live range wraps, so both pieces were copied in
    // order, the part from offset 0 last.
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 24), std::string(PI_TRACE_MARKER, 24));
    std::vector<std::string> walked = WalkReport(r.bytes, r.args.entry_count);
    ASSERT_EQ(walked.size(), r.args.entry_count);
    // Just the newest 300 are compared, because the report still begins with older entries of the
    // first fill.
    std::vector<std::string> newest(walked.end() - 300, walked.end());
    EXPECT_EQ(newest, std::vector<std::string>(texts.end() - 300, texts.end()));
}

TEST_F(PiTraceTest, BookkeepingFaultDumpsAndRestarts) {
    FillWith(250, 'r');
    pi_trace_buf.ring[0] = 'z'; // the oldest entry's length now reads 0
    pi_trace_buf.ring[1] = 'z';
    // The text is 250 characters, so its entry needs 254 bytes where 246 are free. The oldest
    // entry has to go, but its length now reads 0 and dropping it frees nothing; that is the fault
    // to be found.
    const std::string lost = "lost " + std::string(245, 'l'); // too long for the room left
    Append(lost);
    EXPECT_NE(pi_trace_word.load() & DD_TRACE_DUMP, 0u);
    EXPECT_EQ(pi_trace_buf.dump_written, 1);
    EXPECT_EQ(pi_trace_buf.entry_count, 0u);
    std::string dump((char*)pi_trace_buf.dump, PI_TRACE_DUMP_SIZE);
    // The text starts at byte 4 because the area's first four bytes hold the number of bytes used,
    // which is read back below.
    EXPECT_EQ(dump.substr(4, 17), std::string("RNWSV_DUMP_BEGIN\n", 17));
    EXPECT_NE(dump.find(std::string("BUG 2 first_space 0 detected\n\0", 30)), std::string::npos);
    EXPECT_NE(dump.find(std::string("Message 2: \n\0", 13) + lost + std::string("\n\0", 2)),
              std::string::npos);
    // These are the counters from before the fault: 1031 * 254 + 24 = 261898 bytes used, and the
    // last entry at 1030 * 254 = 261620.
    EXPECT_NE(dump.find("Global : usage 261898 entry_count 1031 last_offset 261620 first_offset 0\n"),
              std::string::npos);
    EXPECT_NE(dump.find("\nMLANE_DUMP_END" + std::string(48, '-')), std::string::npos);
    uint32_t used;
    // The count is copied out bytewise because the dump area is an array of bytes, not of
    // integers.
    std::memcpy(&used, pi_trace_buf.dump, sizeof(used));
    EXPECT_EQ(used, pi_trace_buf.dump_used);
    // The next line starts the ring over; the dump stays.
    Append("next");
    EXPECT_EQ(pi_trace_buf.entry_count, 1u);
    EXPECT_EQ(pi_trace_buf.dump_written, 1);
}

// ---------------------------------------------------------------------------
// Control operations.

constexpr uint32_t C = DD_TRACE_COMMON;
constexpr uint32_t P = DD_TRACE_PAUSE;
constexpr uint32_t Z = DD_TRACE_COMPRESS;
constexpr uint32_t D = DD_TRACE_DUMP;

struct ControlCase {
    const char* name;
    uint32_t current;
    int32_t command;
    uint32_t request;
    int rc;
    uint32_t word; // the word afterwards
    bool restarts; // ring and dump area started over
    bool emptied;  // counters zero, bytes kept
};

// A refused set leaves the whole word as it was. The compress bit may change only in a request
// that also switches 0x8 on: 0x44 to 0x4C with compress is taken and starts the ring over, while
// the same change with 0x8 already on, or staying off, returns 1. The dump bit is outside the
// caller's reach: a set neither turns it on nor clears it.
const ControlCase kControlCases[] = {
    {"get flags", 0x4C, DD_TRACE_GET_FLAGS, 0, 0, 0x4C, false, false},
    {"set: low bits replaced", 0x4C, DD_TRACE_SET_FLAGS, 0xFE, 0, 0xFE, false, false},
    {"set: 0x400 refused", 0x4C, DD_TRACE_SET_FLAGS, 0x4C | 0x400, 1, 0x4C, false, false},
    {"set: a high bit refused", 0x4C, DD_TRACE_SET_FLAGS, 0x4C | 0x10000, 1, 0x4C, false, false},
    {"set: 0x80000000 refused", 0x4C, DD_TRACE_SET_FLAGS, 0x4C | 0x80000000u, 1, 0x4C, false, false},
    {"set: 0x800 refused", 0x4C, DD_TRACE_SET_FLAGS, 0x4C | 0x800, 1, 0x4C, false, false},
    {"set: 0x1000 accepted, not taken", 0x4C, DD_TRACE_SET_FLAGS, 0x4E | D, 0, 0x4E, false, false},
    {"set: dump bit kept", 0x4C | D, DD_TRACE_SET_FLAGS, 0x4E, 0, 0x4E | D, false, false},
    {"set: compress on, 0x8 stays on", 0x4C, DD_TRACE_SET_FLAGS, 0x4C | Z, 1, 0x4C, false, false},
    {"set: compress off, 0x8 stays on", 0x4C | Z, DD_TRACE_SET_FLAGS, 0x4C, 1, 0x4C | Z, false, false},
    {"set: compress on, 0x8 stays off", 0x44, DD_TRACE_SET_FLAGS, 0x44 | Z, 1, 0x44, false, false},
    {"set: switching 0x8 on takes compress", 0x44, DD_TRACE_SET_FLAGS, 0x4C | Z, 0, 0x4C | Z, true, false},
    {"set: switching 0x8 on drops compress", 0x44 | Z, DD_TRACE_SET_FLAGS, 0x4C, 0, 0x4C, true, false},
    {"set: pause", 0x4C, DD_TRACE_SET_FLAGS, 0x4C | P, 0, 0x4C | P, false, false},
    {"report refused while writing", 0x4C, DD_TRACE_REPORT, 0, 2, 0x4C, false, false},
    {"report while paused", 0x4C | P, DD_TRACE_REPORT, 0, 0, 0x4C | P, false, false},
    {"report while 0x8 is off", 0x44, DD_TRACE_REPORT, 0, 0, 0x44, false, false},
    {"clear", 0x4C, DD_TRACE_CLEAR, 0, 0, 0x4C, false, true},
    {"no report-and-clear", 0x4C | P, DD_TRACE_REPORT_AND_CLEAR, 0, 1, 0x4C | P, false, false},
    {"command 5", 0x4C, 5, 0, 1, 0x4C, false, false},
    {"command -1", 0x4C, -1, 0, 1, 0x4C, false, false},
};

TEST_F(PiTraceTest, ControlOperations) {
    for (const ControlCase& c : kControlCases) {
        ResetTrace(0x4C);
        Append("entry 0");
        Append("entry 1");
        // The two entries are written under 0x4C first, because some rows start from a word under
        // which the ring takes no lines.
        SetWord(c.current);
        pi_trace_buf.dump_written = 1;
        // The D bytes make a restart visible: only the rows that start the ring over turn them
        // back into blanks.
        std::memset(pi_trace_buf.dump + 4, 'D', 100);
        std::string before(pi_trace_buf.ring, 100);

        // The fill shows whether a report copied anything: a refused one must leave each byte at
        // 0x5A.
        std::vector<char> buffer(1000, '\x5A');
        DD_TRACE_ARGS args = MakeArgs(c.command, c.request);
        args.report_address = (uint64_t)(uintptr_t)buffer.data();
        args.bytes_requested = (uint32_t)buffer.size();
        EXPECT_EQ(pi_trace_control(&args), c.rc) << c.name;
        EXPECT_EQ(pi_trace_word.load(), c.word) << c.name;
        if (c.rc == 0 && c.command != DD_TRACE_CLEAR) {
            EXPECT_EQ(args.flags, c.word) << c.name;
            EXPECT_EQ(args.capacity, PI_TRACE_CAPACITY) << c.name;
            // Two texts of seven characters, four more bytes for each entry and the 24-byte
            // marker: 46.
            EXPECT_EQ(args.usage, 7u + 7u + 2 * 4 + 24) << c.name;
            EXPECT_EQ(args.entry_count, 2u) << c.name;
        }
        if (c.command == DD_TRACE_REPORT) {
            if (c.rc == 0) {
                EXPECT_EQ(args.bytes_reported, args.usage) << c.name;
                EXPECT_EQ(WalkReport(std::string(buffer.data(), args.bytes_reported), 2),
                          (std::vector<std::string>{"entry 0", "entry 1"}))
                    << c.name;
            } else {
                EXPECT_EQ(args.usage, 0xA5A5A5A5u) << c.name;                 // nothing filled,
                EXPECT_EQ(buffer, std::vector<char>(1000, '\x5A')) << c.name; // nothing copied
            }
        }
        if (c.restarts) {
            EXPECT_EQ(pi_trace_buf.entry_count, 0u) << c.name;
            EXPECT_EQ(pi_trace_buf.dump_written, 0) << c.name;
            EXPECT_EQ(std::string((char*)pi_trace_buf.dump + 4, 100), std::string(100, ' ')) << c.name;
        } else if (c.emptied) {
            EXPECT_EQ(pi_trace_buf.entry_count, 0u) << c.name;
            EXPECT_EQ(pi_trace_buf.usage, 0u) << c.name;
            EXPECT_EQ(pi_trace_buf.first_offset, 0u) << c.name;
            EXPECT_EQ(pi_trace_buf.last_offset, 0u) << c.name;
            EXPECT_EQ(pi_trace_buf.total_entries, 0u) << c.name;
            EXPECT_EQ(pi_trace_buf.lap_count, 0u) << c.name;
            // Clear resets the counters and leaves the old entries' bytes where they were, so an
            // empty ring must be recognised by its counters and not by its content.
            EXPECT_EQ(std::string(pi_trace_buf.ring, 100), before) << c.name; // bytes kept
        } else {
            // The remaining rows, refused sets included, must touch neither the entries nor the
            // mark of a written dump.
            EXPECT_EQ(pi_trace_buf.entry_count, 2u) << c.name;
            EXPECT_EQ(pi_trace_buf.dump_written, 1) << c.name;
        }
    }
}

TEST_F(PiTraceTest, AfterClearTheNextLineIsAtZeroOfABlankedRing) {
    for (int i = 0; i < 50; i++)
        Append("entry " + std::to_string(i));
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_CLEAR);
    ASSERT_EQ(pi_trace_control(&args), 0);
    // The first old entry is still readable after the clear: 0b is 11, for the seven characters of
    // "entry 0" and four more bytes.
    EXPECT_EQ(RingAt(0, 9), "0bentry 0");
    pi_trace_write(PI_TRACE_MESSAGE, "after the clear", 0);
    EXPECT_EQ(pi_trace_buf.first_offset, 0u);
    EXPECT_EQ(pi_trace_buf.last_offset, 0u);
    uint32_t length = pi_trace_entry_length(0);
    EXPECT_EQ(pi_trace_buf.usage, length + 24);
    // The fifty old entries reached beyond byte 600, and the new line with its marker ends at 58.
    // Blanks from there on show that the first line after a clear wipes the ring before it is
    // stored.
    EXPECT_EQ(RingAt(length + 24, 1000), std::string(1000, ' '));
}

struct DumpCopyCase {
    const char* name;
    bool dump;
    uint32_t requested;
    bool copied;
};

// The dump area goes along only if a dump was written and the caller asked for the full size. One
// byte less still gives a normal report of the entries, without the area.
TEST_F(PiTraceTest, LargeReportCarriesTheDumpArea) {
    const DumpCopyCase cases[] = {
        {"dump, 272144 asked", true, PI_TRACE_REPORT_WITH_DUMP, true},
        {"dump, one byte short", true, PI_TRACE_REPORT_WITH_DUMP - 1, false},
        {"no dump", false, PI_TRACE_REPORT_WITH_DUMP, false},
    };
    for (const DumpCopyCase& c : cases) {
        ResetTrace(0x4C);
        Append("one");
        Append("two");
        SetWord(0x4C | P);
        pi_trace_buf.dump_written = c.dump ? 1 : 0;
        // The pattern starts after the four count bytes and uses small letters, so it cannot be
        // confused with the buffer's 0x5A fill, a capital Z.
        for (uint32_t i = 4; i < PI_TRACE_DUMP_SIZE; i++)
            pi_trace_buf.dump[i] = (unsigned char)('a' + i % 26);
        Report r = TakeReport(c.requested);
        ASSERT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(WalkReport(r.bytes, 2), (std::vector<std::string>{"one", "two"})) << c.name;
        // A shorter buffer cannot hold the whole area, so there the first byte of its place is
        // checked for the untouched fill.
        if (r.buffer.size() >= PI_TRACE_REPORT_WITH_DUMP) {
            std::string area(r.buffer.data() + PI_TRACE_DUMP_OFFSET, PI_TRACE_DUMP_SIZE);
            EXPECT_EQ(area == std::string((char*)pi_trace_buf.dump, PI_TRACE_DUMP_SIZE), c.copied) << c.name;
        } else {
            EXPECT_EQ(r.buffer[PI_TRACE_DUMP_OFFSET], '\x5A') << c.name;
        }
    }
}

// Writers on several threads while another pauses the ring, reports and
// restores the word, as the trace pages do: each operation runs under the
// writer's mutex, so every reported entry is whole and no bookkeeping fault
// is ever seen.
const std::regex kWriterLine("[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} T[0-9]+ "
                             "pi_writer: thread [0-9] message [0-9]+ [.]{70}");

TEST_F(PiTraceTest, ConcurrentWritersBesideReportsStayWhole) {
    constexpr int kWriters = 4;
    constexpr int kEach = 3000;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < kEach; i++)
                pi_debug("pi_writer: thread %d message %d %s", t, i,
                         "......................................................................");
        });
    }
    std::thread reporter([&done] {
        std::vector<char> buffer(PI_TRACE_CAPACITY);
        int reports = 0;
        // The reporter runs until the writers have finished, and for at least 20 reports even if
        // they finish early.
        while (!done.load() || reports < 20) {
            DD_TRACE_ARGS get = MakeArgs(DD_TRACE_GET_FLAGS);
            ASSERT_EQ(pi_trace_control(&get), 0);
            uint32_t word = get.flags;
            // Only the low nine bits are sent back, since a set refuses higher ones such as 0x400;
            // the pause bit is among the nine.
            DD_TRACE_ARGS pause = MakeArgs(DD_TRACE_SET_FLAGS, (word | P) & 0x1FF);
            ASSERT_EQ(pi_trace_control(&pause), 0);
            // Lines written while the trace is paused do not reach the ring, so the test checks
            // that entries are whole and does not count them.
            Report r = TakeReport(PI_TRACE_CAPACITY);
            ASSERT_EQ(r.rc, 0);
            std::vector<std::string> walked = WalkReport(r.bytes, r.args.entry_count);
            ASSERT_EQ(walked.size(), r.args.entry_count) << "a torn report";
            for (const std::string& text : walked)
                ASSERT_TRUE(std::regex_match(text, kWriterLine)) << text;
            DD_TRACE_ARGS restore = MakeArgs(DD_TRACE_SET_FLAGS, word & 0x1FF);
            ASSERT_EQ(pi_trace_control(&restore), 0);
            // A clear after every fifth report, the first included, mixes restarts of the ring
            // with the writers' appends.
            if (reports % 5 == 0) {
                DD_TRACE_ARGS clear = MakeArgs(DD_TRACE_CLEAR);
                ASSERT_EQ(pi_trace_control(&clear), 0);
            }
            reports++;
        }
    });
    for (std::thread& w : writers)
        w.join();
    // Set after the writers are joined, so the reporter keeps going for as long as any of them may
    // still write.
    done.store(true);
    reporter.join();
    // A bookkeeping fault would set the dump bit and mark a dump as written; both being clear
    // shows that no append found the ring damaged. The word must also be back at 0x4C, with the
    // pause undone.
    EXPECT_EQ(pi_trace_word.load() & DD_TRACE_DUMP, 0u);
    EXPECT_EQ(pi_trace_buf.dump_written, 0);
    EXPECT_EQ(pi_trace_word.load(), 0x4Cu);
}

// ---------------------------------------------------------------------------
// Trace points and the byte dump.

TEST_F(PiTraceTest, TracePointsFillFiftySlotsAndWrap) {
    // The slots are a global, so they are emptied first; the sequence numbers and positions below
    // count from here.
    pi_trace_points = {};
    for (int i = 0; i < 49; i++)
        pi_trace_point("pi_serv", 100 + i);
    EXPECT_EQ(pi_trace_points.next, 49);
    EXPECT_EQ(pi_trace_points.wrapped, 0);
    pi_trace_point("ps_winutil", 7);
    // The fiftieth point goes into slot 49, the last one; next returns to 0 and wrapped is set at
    // that moment, before any slot is reused.
    EXPECT_EQ(pi_trace_points.next, 0);
    EXPECT_EQ(pi_trace_points.wrapped, 1);
    pi_trace_point("pi_util", 8);
    const pi_trace_point_slot& first = pi_trace_points.slots[0];
    EXPECT_STREQ(first.file, "pi_util");
    EXPECT_EQ(first.line, 8u);
    // Sequence numbers start at 0 and do not restart with the wrap, so the fifty-first point in
    // slot 0 has 50. They tell the newer slots from the older ones.
    EXPECT_EQ(first.sequence, 50u);
    // The id is the kernel's thread number, not the pthread handle.
    EXPECT_EQ(first.thread_id, (uint32_t)syscall(SYS_gettid));
    EXPECT_STREQ(pi_trace_points.slots[49].file, "ps_winutil");
    std::string longName(100, 'n');
    pi_trace_point(longName.c_str(), 1);
    // A long name is cut to 63 characters instead of running into the slot's other fields.
    EXPECT_EQ(std::string(pi_trace_points.slots[1].file), std::string(63, 'n'));
}

struct HexCase {
    const char* name;
    std::vector<unsigned char> bytes;
    std::vector<std::string> lines;
};

// Each line shows up to 16 bytes in groups of four, then the same bytes as text, with a dot for
// those outside 0x20 to 0x7E. A short last line is not padded: five bytes give "47455420 2F" and
// their text right after it.
TEST_F(PiTraceTest, HexDumpLinesExact) {
    std::vector<unsigned char> counting(300);
    for (size_t i = 0; i < counting.size(); i++)
        counting[i] = (unsigned char)(0x30 + i % 64);
    const HexCase cases[] = {
        {"16 bytes",
         {'A', 'B', 'C', 'D', 0, 1, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'w', 'x', 'y', 'z'},
         {"41424344 00011F20 7E7F80FF 7778797A  \"ABCD... ~...wxyz \""}},
        {"5 bytes", {'G', 'E', 'T', ' ', '/'}, {"47455420 2F \"GET / \""}},
        {"20 bytes",
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'},
         {"30313233 34353637 38396162 63646566  \"0123456789abcdef \"", "6768696A  \"ghij \""}},
    };
    for (const HexCase& c : cases) {
        ResetTrace(0x4C | DD_TRACE_DETAIL);
        pi_trace_hex_dump(c.bytes.data(), (int)c.bytes.size());
        // The pause is added for the report, as a report is refused while the ring is being
        // written.
        SetWord(0x4C | DD_TRACE_DETAIL | P);
        Report r = TakeReport(PI_TRACE_CAPACITY);
        std::vector<std::string> walked = WalkReport(r.bytes, r.args.entry_count);
        ASSERT_EQ(walked.size(), c.lines.size()) << c.name;
        for (size_t i = 0; i < walked.size(); i++)
            EXPECT_EQ(Body(walked[i]), c.lines[i]) << c.name;
    }
    // At most 256 bytes: 16 lines; nothing without the detail bit.
    ResetTrace(0x4C | DD_TRACE_DETAIL);
    pi_trace_hex_dump(counting.data(), (int)counting.size());
    // Of the 300 bytes 256 are dumped, and 256 / 16 = 16 lines; the other 44 leave no trace.
    EXPECT_EQ(pi_trace_buf.entry_count, 16u);
    ResetTrace(0x4C);
    pi_trace_hex_dump(counting.data(), 16);
    EXPECT_EQ(pi_trace_buf.entry_count, 0u);
}

} // namespace

// Bookkeeping faults of the ring writer: each is dumped into the dump area
// (unless the area is nearly full), DD_TRACE_DUMP is set, and the ring
// restarts empty with the entry being written lost.

#include "trace_fixture.h"

using namespace trace_test;

namespace {

// Breaks the ring's counters or bytes by hand, writes one more entry that needs room, and checks
// the dump, the flag and the restart that follow. The writer notices a fault only while it makes
// room, so the setups leave the ring full or nearly so. Dumps are appended at DumpUsed, which
// survives a ring restart, while the first four bytes of the area repeat that length for a reader
// of the report. Later tests cover the limit past which no dump is written, the cut at the area's
// end and the way a dump reaches the caller.
class TraceDumpTest : public TraceFixture {};

// Built with an explicit length because the parts contain NUL bytes. The result includes the four
// length bytes, so text comparisons start at offset 4.
std::string DumpText() {
    return std::string((char*)gGmTrace.Dump, GM_TRACE_DUMP_SIZE);
}

// One part as the dump area holds it.
std::string Part(const std::string& text) {
    // The length 2 keeps the NUL, at which a plain literal would end. Part("MLANE_DUMP_BEGIN") is
    // 16 + 2 = 18 bytes, the 18 compared in the tests below.
    return text + std::string("\n\0", 2);
}

void FillRing() {
    // 250 characters plus 4 bytes of framing make the 254 tested in the loop. It stops at 1031
    // entries with usage 261898, as the BUG 2 row shows: 254 more would give 262152, past the
    // capacity of 262144.
    std::string text(250, 'r');
    while (gGmTrace.Usage + 254 <= GM_TRACE_CAPACITY)
        GmTraceWrite(text.c_str());
}

struct FaultCase {
    const char* name;
    // A plain function pointer, so the setups are lambdas without captures and work on gGmTrace
    // alone.
    void (*setup)();
    const char* fault;
    const char* counters; // the two "Global" lines as the dump shows them
};

const FaultCase kFaults[] = {
    {"BUG 1: no entries but the ring is full",
     [] {
         // The three entries take 9, 8 and 9 bytes, so the last starts at 17, as the dump shows.
         GmTraceWrite("alpha");
         GmTraceWrite("beta");
         GmTraceWrite("gamma");
         gGmTrace.EntryCount = 0;
         gGmTrace.Usage = GM_TRACE_CAPACITY - 10;
     },
     "BUG 1 entry_count 0 detected",
     "Global : usage 262134 entry_count 0 last_offset 17 first_offset 0\n|"
     "Global : lap_count 0 total_entry 3\n"},
    {"BUG 2: the oldest entry's length reads 0",
     [] {
         FillRing();
         // 'z' is no hexadecimal digit and counts 0, so the entry's length reads 0 and dropping it
         // would free no room.
         gGmTrace.Ring[gGmTrace.FirstOffset] = 'z';
         gGmTrace.Ring[gGmTrace.FirstOffset + 1] = 'z';
     },
     "BUG 2 first_space 0 detected",
     "Global : usage 261898 entry_count 1031 last_offset 261620 first_offset 0\n|"
     "Global : lap_count 0 total_entry 1031\n"},
    {"BUG 3: one entry left, across the end",
     [] {
         gGmTrace.EntryCount = 1;
         gGmTrace.Usage = GM_TRACE_CAPACITY;
         gGmTrace.FirstOffset = GM_TRACE_CAPACITY - 100;
         gGmTrace.LastOffset = GM_TRACE_CAPACITY - 100;
         // The digits "fe" give a length of 254, but only 100 bytes are left before the end, so
         // the entry runs on for 154 bytes from offset 0. The dump shows lap_count 1, so the lap
         // is already counted when the fault is found.
         gGmTrace.Ring[GM_TRACE_CAPACITY - 100] = 'f';
         gGmTrace.Ring[GM_TRACE_CAPACITY - 99] = 'e';
     },
     "BUG 3 wrap with < 2 entries",
     "Global : usage 262144 entry_count 1 last_offset 262044 first_offset 262044\n|"
     "Global : lap_count 1 total_entry 0\n"},
    {"BUG 4: one entry left, not across the end",
     [] {
         gGmTrace.EntryCount = 1;
         gGmTrace.Usage = GM_TRACE_CAPACITY;
         gGmTrace.FirstOffset = 1000;
         gGmTrace.LastOffset = 1000;
         // The digits "40" give a length of 64, so the entry ends at 1064, well inside the ring.
         // The dump shows first_offset 0 and not the 1000 stored here, as the counters are printed
         // as they stand when the fault is found.
         gGmTrace.Ring[1000] = '4';
         gGmTrace.Ring[1001] = '0';
     },
     "BUG 4 need space with < 2 entries",
     "Global : usage 262144 entry_count 1 last_offset 1000 first_offset 0\n|"
     "Global : lap_count 0 total_entry 0\n"},
};

// Call it before the next write. Unlike the clear command, a restart also blanks the ring's bytes.
void ExpectRestarted(const char* name) {
    EXPECT_EQ(gGmTrace.Initialized, 'Y') << name;
    EXPECT_EQ(gGmTrace.EntryCount, 0u) << name;
    EXPECT_EQ(gGmTrace.Usage, 0u) << name;
    EXPECT_EQ(gGmTrace.FirstOffset, 0u) << name;
    EXPECT_EQ(gGmTrace.LastOffset, 0u) << name;
    EXPECT_EQ(gGmTrace.TotalEntries, 0u) << name;
    EXPECT_EQ(gGmTrace.LapCount, 0u) << name;
    EXPECT_TRUE(RingBytes() == std::string(GM_TRACE_CAPACITY, ' ')) << name;
}

TEST_F(TraceDumpTest, EachFaultIsDumpedAndRestartsTheRing) {
    for (const FaultCase& c : kFaults) {
        ResetTrace(kRingOnly);
        c.setup();
        // Needs 254 bytes, more than any setup leaves free; the most is 262144 - 261898 = 246 in
        // the BUG 2 row.
        std::string lost(250, 'L');
        GmTraceWrite(lost.c_str());

        EXPECT_TRUE(Flags() & DD_TRACE_DUMP) << c.name;
        EXPECT_EQ(Flags() & ~DD_TRACE_DUMP, kRingOnly) << c.name;
        EXPECT_EQ(gGmTrace.DumpWritten, 1) << c.name;
        ExpectRestarted(c.name);

        std::string dump = DumpText();
        std::string counters = c.counters;
        // The '|' only separates the two lines in the table. Each line keeps its own line feed, so
        // after Part it ends in two line feeds and a NUL.
        std::string line1 = counters.substr(0, counters.find('|'));
        std::string line2 = counters.substr(counters.find('|') + 1);
        std::string expected = Part("MLANE_DUMP_BEGIN") + Part("Message 1: ") + Part(c.fault) +
                               Part("Message 2: ") + Part(lost) + Part(kStamp + line1) +
                               Part(kStamp + line2) + Part("First 200 bytes: ");
        // The comparison stops at the heading of the ring bytes, which differ from row to row; the
        // layout test below checks the rest.
        EXPECT_EQ(dump.substr(4, expected.size()), expected) << c.name;
        EXPECT_EQ(DumpHeader(), gGmTrace.DumpUsed) << c.name;

        // The lost entry is gone: the next one starts the ring afresh.
        GmTraceWrite("after");
        EXPECT_EQ(gGmTrace.EntryCount, 1u) << c.name;
        EXPECT_EQ(NewestText(), "after") << c.name;
    }
}

TEST_F(TraceDumpTest, DumpLayoutPartByPart) {
    GmTraceWrite("alpha");
    GmTraceWrite("beta");
    GmTraceWrite("gamma");
    // Letters at the ring's end make the dump's last 200 bytes differ from blanks, so a wrong
    // offset would show.
    for (ULONG i = 0; i < 200; i++)
        gGmTrace.Ring[GM_TRACE_CAPACITY - 200 + i] = (CHAR)('A' + i % 26);
    // Both samples must be taken before the faulty write, because the restart blanks the ring.
    std::string first200 = RingAt(0, 200);
    std::string last200 = RingAt(GM_TRACE_CAPACITY - 200, 200);
    gGmTrace.EntryCount = 0;
    gGmTrace.Usage = GM_TRACE_CAPACITY - 10;
    GM_TRACE(DL_INFO_TRC, "GmFoo(%d) lost message", 42);

    std::string expected =
        Part("MLANE_DUMP_BEGIN") + Part("Message 1: ") + Part("BUG 1 entry_count 0 detected") +
        Part("Message 2: ") + Part(std::string(kStamp) + "GmFoo(42) lost message") +
        Part(std::string(kStamp) + "Global : usage 262134 entry_count 0 last_offset 17 first_offset 0\n") +
        Part(std::string(kStamp) + "Global : lap_count 0 total_entry 3\n") + Part("First 200 bytes: ") +
        first200 + Part("\nLast 200 bytes: ") + last200 + Part("\nMLANE_DUMP_END" + std::string(48, '-'));
    ULONG used = 4 + (ULONG)expected.size();
    EXPECT_EQ(gGmTrace.DumpUsed, used);
    EXPECT_EQ(DumpHeader(), used);
    std::string dump = DumpText();
    EXPECT_EQ(dump.substr(4, expected.size()), expected);
    EXPECT_EQ(dump.substr(used), std::string(GM_TRACE_DUMP_SIZE - used, ' '));
    EXPECT_LT(used, 1000u);
}

// Each round has to break the counters anew, since the restart repaired them. The new dump starts
// exactly where the one before ended, and the length in the header moves along.
TEST_F(TraceDumpTest, DumpsFollowEachOther) {
    for (int i = 0; i < 3; i++) {
        ULONG before = gGmTrace.DumpUsed;
        gGmTrace.EntryCount = 0;
        gGmTrace.Usage = GM_TRACE_CAPACITY;
        GmTraceWrite(("lost " + std::to_string(i)).c_str());
        ASSERT_GT(gGmTrace.DumpUsed, before);
        EXPECT_EQ(DumpText().substr(before, 18), Part("MLANE_DUMP_BEGIN"));
        EXPECT_EQ(DumpHeader(), gGmTrace.DumpUsed);
    }
}

struct LimitCase {
    ULONG used;
    bool dumped;
};

TEST_F(TraceDumpTest, DumpIsSkippedPast9000BytesButTheRingRestarts) {
    // The limit is inclusive: with 9000 bytes used a dump is still written, with 9001 it is not.
    const LimitCase cases[] = {{8000, true}, {9000, true}, {9001, false}, {9999, false}, {10000, false}};
    for (const LimitCase& c : cases) {
        ResetTrace(kRingOnly);
        StoreDumpUsed(c.used);
        // Taken after StoreDumpUsed, which changes the length bytes at the front, so a skipped
        // dump must leave the whole area equal to this copy.
        std::string before = DumpText();
        GmTraceWrite("one");
        gGmTrace.EntryCount = 0;
        gGmTrace.Usage = GM_TRACE_CAPACITY;
        GmTraceWrite("lost");
        // Flag and DumpWritten are set even when the dump is skipped, so they tell of a fault and
        // not of new text in the area.
        EXPECT_TRUE(Flags() & DD_TRACE_DUMP) << c.used;
        EXPECT_EQ(gGmTrace.DumpWritten, 1) << c.used;
        ExpectRestarted("limit");
        if (c.dumped) {
            EXPECT_GT(gGmTrace.DumpUsed, c.used);
            EXPECT_EQ(DumpText().substr(c.used, 18), Part("MLANE_DUMP_BEGIN")) << c.used;
        } else {
            EXPECT_EQ(gGmTrace.DumpUsed, c.used);
            EXPECT_TRUE(DumpText() == before) << c.used;
        }
    }
}

TEST_F(TraceDumpTest, LongestDumpAtTheLimitFits) {
    // A 250-byte lost entry and ten-digit counters, written at the 9000
    // limit: the dump still ends inside the area.
    StoreDumpUsed(GM_TRACE_DUMP_LIMIT);
    gGmTrace.EntryCount = 0;
    gGmTrace.Usage = GM_TRACE_CAPACITY;
    // 4000000000 has ten digits, the most a 32-bit counter can print, and is below its maximum of
    // 4294967295.
    gGmTrace.FirstOffset = 4000000000u;
    gGmTrace.LastOffset = 4000000000u;
    gGmTrace.LapCount = 4000000000u;
    gGmTrace.TotalEntries = 4000000000u;
    GmTraceWrite(std::string(300, 'L').c_str());
    ULONG used = gGmTrace.DumpUsed;
    ASSERT_LE(used, GM_TRACE_DUMP_SIZE);
    EXPECT_EQ(DumpHeader(), used);
    std::string dump = DumpText();
    EXPECT_EQ(dump.substr(GM_TRACE_DUMP_LIMIT, 18), Part("MLANE_DUMP_BEGIN"));
    EXPECT_NE(dump.find(Part(std::string(250, 'L'))), std::string::npos);
    EXPECT_NE(dump.find("lap_count 4000000000 total_entry 4000000000"), std::string::npos);
    std::string end = Part("\nMLANE_DUMP_END" + std::string(48, '-'));
    // The closing line must be the last thing before the used length; a dump cut at the area's end
    // would lose it.
    EXPECT_EQ(dump.substr(used - end.size(), end.size()), end);
}

TEST_F(TraceDumpTest, DumpIsCutAtTheEndOfTheArea) {
    StoreDumpUsed(9500);
    // Called directly because the writer would skip a dump at 9500. GmTraceDump does not apply
    // that limit itself and relies on the cut at the area's end.
    GmTraceDump("BUG test", std::string(250, 'L').c_str());
    EXPECT_EQ(gGmTrace.DumpUsed, GM_TRACE_DUMP_SIZE);
    EXPECT_EQ(DumpHeader(), GM_TRACE_DUMP_SIZE);
    EXPECT_EQ(DumpText().substr(9500, 18), Part("MLANE_DUMP_BEGIN"));
    // Nothing more goes in once it is full.
    GmTraceDumpAppend("more");
    EXPECT_EQ(gGmTrace.DumpUsed, GM_TRACE_DUMP_SIZE);
    // With one byte free only the 'm' goes in: an append is cut, not refused, and may lose its
    // line feed and NUL.
    StoreDumpUsed(GM_TRACE_DUMP_SIZE - 1);
    GmTraceDumpAppend("more");
    EXPECT_EQ(gGmTrace.DumpUsed, GM_TRACE_DUMP_SIZE);
    EXPECT_EQ(gGmTrace.Dump[GM_TRACE_DUMP_SIZE - 1], 'm');
}

TEST_F(TraceDumpTest, DumpAppendAddsLineFeedAndNul) {
    StoreDumpUsed(4);
    GmTraceDumpAppend("words");
    GmTraceDumpAppend("");
    // "words" takes 5 + 2 = 7 bytes, and the empty text still takes 2.
    EXPECT_EQ(gGmTrace.DumpUsed, 4u + 7 + 2);
    EXPECT_EQ(DumpText().substr(4, 9), std::string("words\n\0\n\0", 9));
    // GmTraceDump stores the used length; an append alone does not.
    EXPECT_EQ(DumpHeader(), 4u);
}

TEST_F(TraceDumpTest, ReportAfterFaultCarriesTheDump) {
    gGmTrace.EntryCount = 0;
    gGmTrace.Usage = GM_TRACE_CAPACITY;
    GmTraceWrite("lost");
    ASSERT_EQ(gGmTrace.DumpWritten, 1);
    GmTraceWrite("kept 1");
    GmTraceWrite("kept 2");
    // The ring is still being written, so without pause the report would be refused as busy.
    SetFlags(Flags() | DD_TRACE_PAUSE);
    ReportResult r = Report(DD_TRACE_REPORT, GM_TRACE_REPORT_WITH_DUMP);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_TRUE(r.args.flags & DD_TRACE_DUMP);
    EXPECT_EQ(WalkReport(r.bytes, r.args.entry_count), (std::vector<std::string>{"kept 1", "kept 2"}));
    std::string area(r.buffer.data() + GM_TRACE_DUMP_OFFSET, GM_TRACE_DUMP_SIZE);
    EXPECT_TRUE(area == DumpText());
    ULONG header;
    std::memcpy(&header, area.data(), 4);
    EXPECT_EQ(header, gGmTrace.DumpUsed);
    EXPECT_EQ(area.substr(4, 18), Part("MLANE_DUMP_BEGIN"));
}

TEST_F(TraceDumpTest, SwitchingTheRingOnForgetsTheDumpButNotTheBit) {
    gGmTrace.EntryCount = 0;
    gGmTrace.Usage = GM_TRACE_CAPACITY;
    GmTraceWrite("lost");
    ULONG used = gGmTrace.DumpUsed;
    // Common must be off first, because only the change from off to on restarts the ring and
    // blanks the dump area.
    SetFlags(Flags() & ~DD_TRACE_COMMON);
    DD_TRACE_ARGS args = MakeArgs(DD_TRACE_SET_FLAGS, kRingOnly);
    ASSERT_EQ(GmTraceCommand(&args, NULL), STATUS_SUCCESS);
    EXPECT_EQ(gGmTrace.DumpWritten, 0);
    EXPECT_EQ(DumpText().substr(4), std::string(GM_TRACE_DUMP_SIZE - 4, ' '));
    // The used length is kept although the text is gone, so a later dump goes behind the blanks
    // and the room already used is not won back.
    EXPECT_EQ(gGmTrace.DumpUsed, used);
    EXPECT_EQ(args.flags, kRingOnly | DD_TRACE_DUMP);
    // With the dump flag clear a large report carries no dump area.
    SetFlags(kRingOnly | DD_TRACE_PAUSE);
    ReportResult r = Report(DD_TRACE_REPORT, GM_TRACE_REPORT_WITH_DUMP);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.buffer[GM_TRACE_DUMP_OFFSET], '\x5A');
}

} // namespace

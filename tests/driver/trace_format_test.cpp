// The trace formatter and what GmTrace makes of each kind of trace: the
// printf subset, the 255 cut (bounded while formatting), the stamp rules, the
// entry and exit texts and the debugger prints.

#include "trace_cases.h"
#include "trace_fixture.h"

#include <memory>
#include <regex>

using namespace trace_test;

namespace {

// The inherited SetUp restarts the ring before a test body runs, so tests here count entries from
// zero and can expect the first entry at offset 0.
class TraceFormatTest : public TraceFixture {};

using trace_cases::FormatCase;
using trace_cases::kAbc;
using trace_cases::kFormatCases;

TEST_F(TraceFormatTest, PrintfSubset) {
    for (const FormatCase& c : kFormatCases)
        EXPECT_EQ(FormatBody(c.format, c.args), c.expected) << "format \"" << c.format << "\"";
    // The driver takes up to nine arguments.
    EXPECT_EQ(FormatBody("%d%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9}), "123456789");
}

// The count passed is 11, yet the last two conversions print 0 instead of 10 and 11: values past
// the ninth are not read from the array.
TEST_F(TraceFormatTest, ArgumentCountAboveNineReadsNine) {
    std::vector<ULONG64> args = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::string text = GmTraceFormat("%d %d %d %d %d %d %d %d %d %d %d", 11, args.data());
    EXPECT_EQ(text.substr(15), "1 2 3 4 5 6 7 8 9 0 0");
}

TEST_F(TraceFormatTest, StampIsLocalMonthDayAndTime) {
    std::string text = GmTraceFormat("x", 0, NULL);
    EXPECT_EQ(text, std::string(kStamp) + "x");
    // The stamp follows the clock across a second and a day.
    simk::Advance(10000000LL * (13 * 3600 + 55 * 60 + 57)); // to 01/27 01:00:02 local
    // The clock starts at 11:04:05 local; adding 13:55:57 gives 25:00:02, which is 01:00:02 on the
    // next day, so the date in the stamp has to move along with the time.
    text = GmTraceFormat("x", 0, NULL);
    EXPECT_EQ(text, "01/27 01:00:02 x");
    simk::AdvanceMs(1000);
    EXPECT_EQ(std::string(GmTraceFormat("x", 0, NULL)), "01/27 01:00:03 x");
}

// The five letters ENTRY at the start decide, with no blank needed after them: ENTRYPOINT goes
// unstamped, while ENTR and EXIT texts get the stamp.
TEST_F(TraceFormatTest, TextBeginningWithEntryIsNotStamped) {
    ULONG64 arg = Ptr("GmFoo");
    EXPECT_EQ(std::string(GmTraceFormat("ENTRY %s", 1, &arg)), "ENTRY GmFoo");
    EXPECT_EQ(std::string(GmTraceFormat("ENTRYPOINT", 0, NULL)), "ENTRYPOINT");
    EXPECT_EQ(std::string(GmTraceFormat("ENTR", 0, NULL)), std::string(kStamp) + "ENTR");
    EXPECT_EQ(std::string(GmTraceFormat("EXIT %s", 1, &arg)), std::string(kStamp) + "EXIT GmFoo");
}

// Cut at 255 characters, and bounded while formatting.
TEST_F(TraceFormatTest, CutAt255AndBoundedWhileFormatting) {
    std::string longText(10000, 'L');
    const std::vector<trace_cases::BoundCase> cases = trace_cases::BoundCases(longText);
    for (const trace_cases::BoundCase& c : cases)
        EXPECT_EQ(FormatBody(c.format, c.args), c.expected) << "format \"" << c.format << "\"";
    // A literal format longer than the cut.
    std::string format(400, 'f');
    // The cut counts the body alone: 255 characters remain after the 15 of the stamp, so the whole
    // text is 270 long.
    EXPECT_EQ(FormatBody(format.c_str(), {}), std::string(255, 'f'));
}

TEST_F(TraceFormatTest, TextIsReadNoFurtherThanCanShow) {
    // Unterminated texts: the formatter may read only as far as the cut, the
    // precision or the width needs (the sanitizer build checks the reads).
    std::unique_ptr<char[]> text(new char[300]);
    // The buffer is longer than the widest field below, 290, because padding on the left can be
    // worked out only after looking that far for the end of the text.
    std::memset(text.get(), 'u', 300);
    EXPECT_EQ(FormatBody("%s", {Ptr(text.get())}), std::string(255, 'u'));
    // A left-justified text is copied first and padded afterwards, so the 255 cut is reached
    // before the width matters.
    EXPECT_EQ(FormatBody("%-280s", {Ptr(text.get())}), std::string(255, 'u'));
    EXPECT_EQ(FormatBody("%290s", {Ptr(text.get())}), std::string(255, 'u'));
    std::unique_ptr<char[]> five(new char[5]);
    std::memcpy(five.get(), "12345", 5);
    // The allocation holds exactly the five digits, so looking for a terminator after them would
    // read past its end; the precision alone must stop the read.
    EXPECT_EQ(FormatBody("%.5s|", {Ptr(five.get())}), "12345|");
    // Width 8 less the 5 characters allowed by the precision leaves three blanks in front.
    EXPECT_EQ(FormatBody("%8.5s|", {Ptr(five.get())}), "   12345|");
}

// ---------------------------------------------------------------------------
// GmTrace: what each kind of trace stores.

struct KindCase {
    const char* name;
    ULONG kind;
    const char* format;
    // An empty list gives an argument count of 0, which selects the form without arguments.
    std::vector<ULONG64> args;
    std::string stored;
};

TEST_F(TraceFormatTest, EachKindStoresItsText) {
    const std::string stamp = kStamp;
    // A message without arguments is stored as it stands, with no stamp and its %d unexpanded. An
    // entry with arguments carries the stamp after the word ENTRY, whereas an exit has it in
    // front. The exit result is sign-extended to 0xFFFFFFFFC0000001 here, and the stored text
    // shows its low 32 bits.
    const KindCase cases[] = {
        {"entry, no arguments", GM_TRACE_KIND_ENTRY, "GmFoo", {}, "ENTRY GmFoo"},
        {"entry with arguments",
         GM_TRACE_KIND_ENTRY,
         "GmFoo(%d) disk %d",
         {12, 3},
         "ENTRY " + stamp + "GmFoo(12) disk 3"},
        {"exit without result", GM_TRACE_KIND_EXIT, "GmFoo", {}, stamp + "EXIT GmFoo"},
        {"exit with result",
         GM_TRACE_KIND_EXIT,
         "GmFoo",
         {(ULONG64)(LONG64)(LONG)0xC0000001},
         stamp + "EXIT GmFoo TRC = 0xC0000001"},
        {"message, no arguments",
         GM_TRACE_KIND_MESSAGE,
         "GmFoo(7) plain %d text",
         {},
         "GmFoo(7) plain %d text"},
        {"message with arguments",
         GM_TRACE_KIND_MESSAGE,
         "GmDispatchIoControl: cmd %d, status %08x.",
         {4, 0xC000000D},
         stamp + "GmDispatchIoControl: cmd 4, status c000000d."},
    };
    for (const KindCase& c : cases) {
        std::vector<ULONG64> a = c.args;
        // The call below always passes nine values, so short lists are filled with zeros; the
        // count still comes from c.args and tells GmTrace how many are real.
        a.resize(9, 0);
        GmTrace(c.kind, c.format, (ULONG)c.args.size(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        EXPECT_EQ(NewestText(), c.stored) << c.name;
    }
    EXPECT_EQ(gGmTrace.EntryCount, 6u);
}

TEST_F(TraceFormatTest, EntryOfLongMessageIsCutTwice) {
    // The stamped message is cut at 255 before the stamp; "ENTRY " and that
    // text are cut at 255 again, so an entry keeps its first 250 bytes.
    std::string name(300, 'n');
    GmTrace(GM_TRACE_KIND_ENTRY, "%s", 1, Ptr(name.c_str()));
    // Six characters of "ENTRY " and 15 of the stamp leave room for 229 of the 300 n's within the
    // 250 kept.
    std::string expected = ("ENTRY " + std::string(kStamp) + std::string(255, 'n')).substr(0, 250);
    EXPECT_EQ(NewestText(), expected);
    // The two digits give the length of the whole entry in hex: 2 digits, 250 of text, a newline
    // and a NUL make 254, or fe.
    EXPECT_EQ(RingAt(gGmTrace.LastOffset, 2), "fe");
}

TEST_F(TraceFormatTest, LongTextIsStoredAs250WithDigitsFe) {
    std::string text(300, 'x');
    GmTrace(GM_TRACE_KIND_MESSAGE, text.c_str());
    EXPECT_EQ(RingAt(0, 2), "fe");
    EXPECT_EQ(RingAt(2, 250), std::string(250, 'x'));
    // The explicit length of 2 keeps the NUL in the expected string; built from the literal alone,
    // it would end after the newline.
    EXPECT_EQ(RingAt(252, 2), std::string("\n\0", 2));
    EXPECT_EQ(RingAt(254, 24), std::string(GM_TRACE_MARKER, 24));
    // Usage includes the 24-byte marker that follows the newest entry, as well as the 254 bytes of
    // the entry itself.
    EXPECT_EQ(gGmTrace.Usage, 254u + 24u);
}

TEST_F(TraceFormatTest, MacroTestsTheCategoryFirst) {
    SetFlags(DD_TRACE_COMMON | DL_INFO_TRC);
    // DL_IO_TRC is not in the flag word, so the macro leaves the ring untouched although
    // DD_TRACE_COMMON is on.
    GM_TRACE(DL_IO_TRC, "GmFoo(%d) off", 1);
    EXPECT_EQ(gGmTrace.EntryCount, 0u);
    GM_TRACE(DL_INFO_TRC, "GmFoo(%d) on", 2);
    EXPECT_EQ(gGmTrace.EntryCount, 1u);
    EXPECT_EQ(NewestText(), std::string(kStamp) + "GmFoo(2) on");
    const char* name = "disk";
    GM_TRACE(DL_INFO_TRC, "GmFoo(%d) %s %p", 3, name, (void*)0x10);
    EXPECT_EQ(NewestText(), std::string(kStamp) + "GmFoo(3) disk 0000000000000010");
}

// ---------------------------------------------------------------------------
// Debugger prints.

struct PrintCase {
    const char* name;
    ULONG kind;
    const char* format;
    std::vector<ULONG64> args;
    std::string printed;
};

TEST_F(TraceFormatTest, ConsolePrintsAtOnceWithoutTheRing) {
    SetFlags(DD_TRACE_CONSOLE);
    // Console texts differ from stored ones: there is no stamp, and the result is labelled RC
    // instead of TRC. Entries and messages with arguments end in one newline, the other forms in
    // two.
    const PrintCase cases[] = {
        {"entry, no arguments", GM_TRACE_KIND_ENTRY, "GmFoo", {}, "ENTRY GmFoo\n\n"},
        {"entry with arguments", GM_TRACE_KIND_ENTRY, "GmFoo(%d)", {5}, "ENTRY GmFoo(5)\n"},
        {"exit without result", GM_TRACE_KIND_EXIT, "GmFoo", {}, "EXIT GmFoo\n\n"},
        {"exit with result", GM_TRACE_KIND_EXIT, "GmFoo", {0x103}, "EXIT GmFoo RC = 0x00000103\n\n"},
        {"message, no arguments", GM_TRACE_KIND_MESSAGE, "GmFoo 100%", {}, "GmFoo 100%\n\n"},
        {"message with arguments", GM_TRACE_KIND_MESSAGE, "GmFoo(%d) %s", {9, Ptr("x")}, "GmFoo(9) x\n"},
    };
    for (const PrintCase& c : cases) {
        std::vector<ULONG64> a = c.args;
        a.resize(9, 0);
        GmTrace(c.kind, c.format, (ULONG)c.args.size(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        // Taking the print also empties it, so the next case is compared with its own output
        // alone.
        EXPECT_EQ(simk::TakeDbgPrint(), c.printed) << c.name;
    }
    EXPECT_EQ(gGmTrace.EntryCount, 0u);
}

TEST_F(TraceFormatTest, PlatformPrintsThreadAndText) {
    SetFlags(DD_TRACE_PLATFORM | DL_INFO_TRC);
    GmTrace(GM_TRACE_KIND_MESSAGE, "GmFoo(%d) here", 1, 4);
    std::string printed = simk::TakeDbgPrint();
    std::smatch m;
    // The dot does not match a newline, so the pattern accepts a single line. The assertion stops
    // the test on a mismatch, since the groups read below would then be empty.
    ASSERT_TRUE(std::regex_match(printed, m, std::regex("([0-9a-f]{8})#(.*)\n"))) << printed;
    char expected[16];
    // The prefix is the low 32 bits of the thread's address, hence the cast to ULONG before
    // printing eight digits.
    std::snprintf(expected, sizeof(expected), "%08x", (ULONG)(ULONG_PTR)KeGetCurrentThread());
    EXPECT_EQ(m[1].str(), expected);
    EXPECT_EQ(m[2].str(), std::string(kStamp) + "GmFoo(4) here");
    EXPECT_EQ(gGmTrace.EntryCount, 0u); // not written: DD_TRACE_COMMON is off
}

struct GateCase {
    const char* name;
    ULONG flags;
    bool printed;
    bool written;
};

TEST_F(TraceFormatTest, FlagWordGatesTheOutputs) {
    // DD_TRACE_PLATFORM prints when DL_INFO_TRC or DD_TRACE_COMMON is set beside it, but not with
    // DL_IO_TRC alone. Writing to the ring needs DD_TRACE_COMMON and no category.
    const GateCase cases[] = {
        {"nothing", 0, false, false},
        {"a category outside 0x0DDB0000 only", DD_TRACE_PLATFORM | DL_IO_TRC, false, false},
        {"platform with a default category", DD_TRACE_PLATFORM | DL_INFO_TRC, true, false},
        {"common alone", DD_TRACE_COMMON, false, true},
        {"common and platform", DD_TRACE_COMMON | DD_TRACE_PLATFORM, true, true},
        {"a category alone", DL_ERR_TRC, false, false},
        {"the initial word", DD_TRACE_FLAGS, true, true},
    };
    for (const GateCase& c : cases) {
        // Restarting the ring for each row brings EntryCount back to 0, so the check below sees 1
        // or 0 for this row alone.
        ResetTrace(c.flags);
        simk::TakeDbgPrint();
        // GmTrace is called directly, because GM_TRACE would test the category first and hide how
        // GmTrace itself reads the flag word.
        GmTrace(GM_TRACE_KIND_MESSAGE, "GmFoo(%d)", 1, 1);
        EXPECT_EQ(!simk::TakeDbgPrint().empty(), c.printed) << c.name;
        EXPECT_EQ(gGmTrace.EntryCount, c.written ? 1u : 0u) << c.name;
    }
}

TEST_F(TraceFormatTest, TracesAtDispatchLevelAndUnderOtherDriverLocks) {
    KSPIN_LOCK diskLock;
    KeInitializeSpinLock(&diskLock);
    VfAssignLockRank(&diskLock, VF_RANK_DISK, "disk");
    KIRQL old;
    KeAcquireSpinLock(&diskLock, &old);
    // KeAcquireSpinLock has raised the level to DISPATCH_LEVEL, so this trace runs with another
    // lock held and must not wait.
    GM_TRACE(DL_INFO_TRC, "GmFoo(%d) under the disk lock", 1);
    KeReleaseSpinLock(&diskLock, old);

    KIRQL passive;
    KeRaiseIrql(DISPATCH_LEVEL, &passive);
    GM_TRACE(DL_INFO_TRC, "GmFoo(%d) at dispatch", 2);
    // Tracing has to leave the level as it found it; dropping to PASSIVE_LEVEL here would break a
    // caller that relies on staying at dispatch.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(passive);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Both traces must have reached the ring; one dropped because of the raised level or the held
    // lock would show here as a lower count.
    EXPECT_EQ(gGmTrace.EntryCount, 2u);
}

} // namespace

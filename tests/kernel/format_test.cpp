// Bounded formatting (ntstrsafe) and debugger output.

#include "kernel_fixture.h"
#include "ntstrsafe.h"

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using ktest::KernelTest;

// Formats into a roomy buffer; the status must be success.
std::string F(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCbVPrintfA(buffer, sizeof buffer, format, args);
    va_end(args);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and so cannot be
    // used in a function that returns a string. The format is streamed so that a failure can be
    // traced to its table row.
    EXPECT_EQ(status, STATUS_SUCCESS) << format;
    return buffer;
}

// The formatted text is owned by the row, since the stack buffer it came from is gone by the time
// the rows are compared.
struct Case {
    std::string got;
    const char* expected;
};

class FormatTest : public KernelTest {};

TEST_F(FormatTest, IntegerConversions) {
    // The rows run before the loop, while the array is initialised. Less obvious ones: a precision
    // cancels the 0 flag, so "%08.3d" of 7 is 007 padded with spaces to eight. A negative "*"
    // width means left-justify, while a negative "*" precision counts as none given. A zero value
    // with precision 0 prints no digits, and # adds no prefix to zero. The h and hh rows keep the
    // low 16 or 8 bits: 65537 is 0x10001, which leaves 1, and 255 read as a signed byte is -1.
    const Case cases[] = {
        {F("%d", 42), "42"},
        {F("%i", -7), "-7"},
        {F("%d", INT_MIN), "-2147483648"},
        {F("%u", 4294967295u), "4294967295"},
        {F("%x", 0xbeefu), "beef"},
        {F("%X", 0xbeefu), "BEEF"},
        {F("%o", 8u), "10"},
        {F("%d%%", 50), "50%"},
        {F("%5d|", 42), "   42|"},
        {F("%-5d|", 42), "42   |"},
        {F("%05d", -42), "-0042"},
        {F("%+d %+d", 5, -5), "+5 -5"},
        {F("% d", 5), " 5"},
        {F("%#x %#X %#x", 255u, 255u, 0u), "0xff 0XFF 0"},
        {F("%#o %#o", 8u, 0u), "010 0"},
        {F("%.3d", 7), "007"},
        {F("%8.3d|", -7), "    -007|"},
        {F("%.0d|", 0), "|"},
        {F("%08.3d|", 7), "     007|"},
        {F("%*d|", 6, 42), "    42|"},
        {F("%*d|", -6, 42), "42    |"},
        {F("%.*d", 4, 9), "0009"},
        {F("%.*d", -1, 9), "9"},
        {F("%hd", 65537), "1"},
        {F("%hu", 65535 + 3), "2"},
        {F("%hhu", 257), "1"},
        {F("%hhd", 255), "-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST_F(FormatTest, LengthsFollowTheKernelsWidths) {
    // ULONG and LONG are 32 bits wide, so "l" must read 32 bits even where the host's own long has
    // 64. The all-ones values show whether the width and sign were taken correctly.
    ULONG ulong = 0xFFFFFFFF;
    LONG slong = -1;
    const Case cases[] = {
        {F("%lu", ulong), "4294967295"},
        {F("%ld", slong), "-1"},
        {F("%lx", 0xDEADBEEFu), "deadbeef"},
        {F("%lld", LLONG_MIN), "-9223372036854775808"},
        {F("%llu", ULLONG_MAX), "18446744073709551615"},
        {F("%I64x", 0x123456789abcdefULL), "123456789abcdef"},
        {F("%I64d", -5LL), "-5"},
        {F("%I32u", 7u), "7"},
        {F("%Iu", (SIZE_T)1 << 40), "1099511627776"},
        {F("%zu", (size_t)-1), "18446744073709551615"},
        {F("%Ix", (ULONG_PTR)0xABCDEF0123ULL), "abcdef0123"},
        {F("%p", (void*)0x1234), "0000000000001234"},
        {F("%p", (void*)0xFFFF800012345678ULL), "FFFF800012345678"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST_F(FormatTest, TextConversions) {
    UNICODE_STRING device = RTL_CONSTANT_STRING(u"\\Device\\Ostrel");
    UNICODE_STRING cut = device;
    // 14 bytes are the 7 characters of \Device. The struct copy shares its Buffer with device, so
    // the shorter Length is the sole thing that stops the output there.
    cut.Length = 14; // no NUL needed: the length counts
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "LUN 5");
    const char* nullText = nullptr;
    const WCHAR* nullWide = nullptr;
    // In a narrow format, ws, ls and S take wide text, wZ takes a UNICODE_STRING pointer and Z an
    // ANSI_STRING pointer. Null pointers print as the six characters (null), which still obey the
    // width, hence two spaces in the %8s row. A wide character outside ASCII comes out as a
    // question mark.
    const Case cases[] = {
        {F("%s", "disk"), "disk"},
        {F("[%6s]", "ab"), "[    ab]"},
        {F("[%-6s]", "ab"), "[ab    ]"},
        {F("[%.2s]", "abcdef"), "[ab]"},
        {F("[%.*s]", 3, "abcdef"), "[abc]"},
        {F("%s", nullText), "(null)"},
        {F("[%8s]", nullText), "[  (null)]"},
        {F("%c%c", 'o', 'k'), "ok"},
        {F("[%3c]", 'x'), "[  x]"},
        {F("%ws", u"wide"), "wide"},
        {F("%S", u"wide too"), "wide too"},
        {F("%ls", u"long"), "long"},
        {F("%hs", "narrow"), "narrow"},
        {F("%ws", nullWide), "(null)"},
        {F("%ws", u"caf\u00e9"), "caf?"},
        {F("%C%wc", (int)u'A', (int)u'B'), "AB"},
        {F("%wZ", &device), "\\Device\\Ostrel"},
        {F("[%wZ]", &cut), "[\\Device]"},
        {F("[%10wZ]", &cut), "[   \\Device]"},
        {F("%wZ", (PUNICODE_STRING) nullptr), "(null)"},
        {F("%Z", &ansi), "LUN 5"},
        {F("path %d of %wZ is %s", 2, &device, "active"), "path 2 of \\Device\\Ostrel is active"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST_F(FormatTest, TruncationCutsNulTerminatesAndSaysSo) {
    // Room for seven characters and the NUL. The steps below reuse the buffer, so each expected
    // text must have been written by the call just above it.
    char buffer[8];
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%s", "0123456"), STATUS_SUCCESS) << "exactly fits";
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%s", "01234567"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "0123456");
    // The full text would be 1111-2222-3333; the first seven characters are kept, even though that
    // splits the second number.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%d-%d-%d", 1111, 2222, 3333),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "1111-22");
    // A single byte has room for the NUL alone, so the result is an empty string and the status
    // still reports the cut.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, 1, "%d", 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "");
    // The Cch form counts characters including the NUL: 3 leaves room for "ab".
    EXPECT_EQ(RtlStringCchPrintfA(buffer, 3, "abc"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "ab");
}

TEST_F(FormatTest, AHugeWidthOrPrecisionCostsNoMoreThanTheDestination) {
    char buffer[16];
    // Padding goes in front of the digit, so the 15 usable characters are filled with spaces and
    // the 5 is lost. With the minus flag below, the digit comes first and 14 spaces follow.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%100000000d", 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buffer), std::string(15, ' '));
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%-100000000d|", 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buffer), "5" + std::string(14, ' '));
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%.100000000d", 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buffer), std::string(15, '0'));
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%*s", INT_MAX, "x"), STATUS_BUFFER_OVERFLOW);
    // A negative width means left-justify by its absolute value, but INT_MIN has no positive
    // counterpart in an int. The leading 1 shows that it was still taken as a very wide
    // left-justified field.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%*d", INT_MIN, 1), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(buffer[0], '1');
    // This width does not fit in 64 bits. If parsing wrapped round to a small number, the 1 would
    // fit and the call would wrongly report success.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%99999999999999999999999d", 1),
              STATUS_BUFFER_OVERFLOW);
    // For text the precision is an upper limit, not padding, so a huge one changes nothing and
    // "short" fits.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%.2147483647s", "short"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "short");
    WCHAR wide[4];
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof wide, u"%100000000ws", u"x"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"   ");
}

TEST_F(FormatTest, BadDestinationsAndFormatsAreInvalidParameters) {
    // The initial text tells an untouched buffer from an emptied one. A size of zero or one above
    // the limit leaves it alone, whereas a null format with a usable destination empties it.
    char buffer[8] = "keep";
    EXPECT_EQ(RtlStringCbPrintfA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(RtlStringCbPrintfA(nullptr, 8, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfA(buffer, (size_t)NTSTRSAFE_MAX_CCH + 1, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "");
    int count = 0;
    // %n is refused and nothing is stored through its pointer, so count keeps its 0. As with the
    // unknown %q and the lone % at the end below, the text before the bad conversion stays and is
    // terminated.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "ab%n", &count), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "a%qb"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "ab%"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "ab");
}

TEST_F(FormatTest, WideFormats) {
    WCHAR buffer[32];
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Disk");
    // In a wide format plain %s and %c take wide arguments and %S takes narrow ones, the reverse
    // of the narrow functions; hs and wZ mean the same in both.
    ASSERT_EQ(RtlStringCbPrintfW(buffer, sizeof buffer, u"%s=%d %S %hs %wZ %c", u"x", 5, "narrow", "also",
                                 &name, (int)u'!'),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"x=5 narrow also Disk !");
    ASSERT_EQ(RtlStringCchPrintfW(buffer, 32, u"%04X|%-3ws|", 0xABu, u"a"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"00AB|a  |");
    WCHAR small[5];
    // The odd ninth byte cannot hold half a character: 9 / 2 gives 4, which is three characters
    // and the NUL.
    EXPECT_EQ(RtlStringCbPrintfW(small, 9, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW)
        << "9 bytes hold 4 characters";
    EXPECT_EQ(std::u16string(small), u"abc");
    // The two bytes are one accented letter in UTF-8, but narrow text is widened byte by byte, so
    // two question marks appear.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof buffer, u"%S", "caf\xc3\xa9"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"caf??");
}

// ---------------------------------------------------------------------------
// Copy, concatenate, measure
class StrSafeTest : public KernelTest {};

TEST_F(StrSafeTest, CopyAndCopyN) {
    // Sized so that "HBA 1" fits exactly with its NUL and one more character does not.
    char buffer[6];
    EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof buffer, "HBA 1"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "HBA 1");
    EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof buffer, "HBA 12"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "HBA 1");
    // The count limits how much of the source is read. Stopping at it is a success, unlike running
    // out of room: below, 7 of 8 characters are asked for but 5 fit, so the copy is cut and
    // reported.
    EXPECT_EQ(RtlStringCbCopyNA(buffer, sizeof buffer, "abcdef", 3), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(RtlStringCbCopyNA(buffer, sizeof buffer, "ab", 10), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(RtlStringCbCopyNA(buffer, sizeof buffer, "abcdefgh", 7), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(RtlStringCbCopyA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
    // A null source with a usable destination fails but still leaves an empty string, not the
    // earlier "abcde".
    EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof buffer, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "");
}

TEST_F(StrSafeTest, Concatenate) {
    char buffer[8] = "ab";
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof buffer, "cd"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof buffer, "efghij"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abcdefg");
    // Without a NUL inside the given size there is no end to append to, so the call is rejected
    // instead of searching beyond the array.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(RtlStringCbCatA(unterminated, sizeof unterminated, "x"), STATUS_INVALID_PARAMETER);
    WCHAR wide[6] = u"ab";
    EXPECT_EQ(RtlStringCbCatW(wide, sizeof wide, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"abcd");
    // Six characters and a NUL need 14 bytes and the array has 12, so the last character is
    // dropped.
    EXPECT_EQ(RtlStringCbCatW(wide, sizeof wide, u"ef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"abcde");
    EXPECT_EQ(RtlStringCbCopyW(wide, sizeof wide, u"xyz"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"xyz");
}

TEST_F(StrSafeTest, Length) {
    // A value no call below returns, so the first check proves that the length was written.
    size_t length = 99;
    EXPECT_EQ(RtlStringCbLengthA("abc", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // The bound must cover the NUL as well: 4 is just enough for three characters, and 3 fails and
    // resets the length to 0.
    EXPECT_EQ(RtlStringCbLengthA("abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbLengthA("abc", 3, &length), STATUS_INVALID_PARAMETER) << "no NUL within the bound";
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbLengthA(nullptr, 3, &length), STATUS_INVALID_PARAMETER);
    // The length pointer is optional; without it the call just checks that the text is terminated
    // within the bound.
    EXPECT_EQ(RtlStringCbLengthA("abc", 10, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u) << "in bytes";
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 6, &length), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Debugger output
class DbgPrintTest : public KernelTest {};

TEST_F(DbgPrintTest, OutputIsKeptUntilTaken) {
    EXPECT_EQ(simk::TakeDbgPrint(), "");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Disk3");
    DbgPrint("OstrelDSM: %wZ has %d paths\n", &name, 4);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "level %u\n", 3u);
    // The double parentheses pass the whole argument list as one macro argument.
    KdPrint(("kd %s\n", "print"));
    EXPECT_EQ(simk::TakeDbgPrint(), "OstrelDSM: Disk3 has 4 paths\nlevel 3\nkd print\n");
    EXPECT_EQ(simk::TakeDbgPrint(), "");
}

TEST_F(DbgPrintTest, AMessageIsCutAt512Characters) {
    std::string longText(1000, 'x');
    DbgPrint("%s", longText.c_str());
    EXPECT_EQ(simk::TakeDbgPrint(), std::string(512, 'x'));
}

TEST_F(DbgPrintTest, AllowedAtDispatchLevel) {
    // Dispatch level is held just around the DbgPrint call; the output is taken after the old
    // level is restored.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    DbgPrint("from a DPC\n");
    KeLowerIrql(old);
    EXPECT_EQ(simk::TakeDbgPrint(), "from a DPC\n");
}

TEST_F(DbgPrintTest, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                DbgPrint("thread %d line %03d\n", t, i);
        });
    for (auto& th : threads)
        th.join();
    std::string text = simk::TakeDbgPrint();
    // Holds the line number expected next from each thread. Threads may interleave freely, but one
    // thread's lines must count up from 0 without gaps.
    std::vector<int> next(kThreads, 0);
    size_t lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        int t = -1, i = -1;
        // Both numbers must parse before t is used as an index. %d reads the zero-padded 007 as
        // decimal 7.
        ASSERT_EQ(std::sscanf(text.substr(start, end - start).c_str(), "thread %d line %d", &t, &i), 2);
        ASSERT_EQ(i, next[t]++) << "each thread's lines in order";
        ++lines;
        start = end + 1;
    }
    // 4 threads times 200 lines makes 800, so a line missing at the end of a thread's run is
    // noticed too.
    EXPECT_EQ(lines, (size_t)kThreads * kLines);
}

TEST_F(DbgPrintTest, EchoedToStderrWhenAsked) {
    // Set after the fixture has started and removed again below, so the variable has to be looked
    // up while printing, not remembered from the start. Echoing is in addition to keeping the text
    // for TakeDbgPrint.
    setenv("OSTREL_DBGPRINT", "1", 1);
    testing::internal::CaptureStderr();
    DbgPrint("echo %d\n", 7);
    std::string echoed = testing::internal::GetCapturedStderr();
    unsetenv("OSTREL_DBGPRINT");
    EXPECT_EQ(echoed, "echo 7\n");
    EXPECT_EQ(simk::TakeDbgPrint(), "echo 7\n");
    testing::internal::CaptureStderr();
    DbgPrint("quiet\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    simk::TakeDbgPrint();
}

TEST_F(DbgPrintTest, StartForgetsTheOutputOfTheRunBefore) {
    // Left untaken on purpose, so that the restart is what must remove it.
    DbgPrint("old\n");
    simk::Stop();
    simk::Start();
    EXPECT_EQ(simk::TakeDbgPrint(), "");
}

} // namespace

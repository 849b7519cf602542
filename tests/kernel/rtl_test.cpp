// Run-time library: counted strings, lists, bitmaps and time conversion.

#include "kernel_fixture.h"
#include "kernel_internal.h"

#include <vector>

namespace {

using ktest::KernelTest;

// Length counts bytes and need not be followed by a terminator, so the character count comes from
// dividing: Length 12 gives 6 characters. Tests compare through this copy and so see just the
// counted part of the buffer.
std::u16string Text(const UNICODE_STRING& s) {
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// ---------------------------------------------------------------------------
// Counted strings
class UnicodeStringTest : public KernelTest {};

// Six characters take 12 bytes; MaximumLength adds two for the terminator and gives 14. The ANSI
// form counts one byte per character, hence 4 and 5 for "disk".
TEST_F(UnicodeStringTest, InitCountsBytesWithoutTheNul) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"Ostrel");
    EXPECT_EQ(s.Length, 12);
    EXPECT_EQ(s.MaximumLength, 14);
    // A null source is legal and resets the string to empty, replacing the values left by the call
    // before.
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "disk");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);
    // The macro must agree with the run-time initialiser: the text has 14 characters once the
    // escapes are read, so 28 bytes and 30 with the terminator.
    UNICODE_STRING constant = RTL_CONSTANT_STRING(u"\\Device\\Ostrel");
    EXPECT_EQ(constant.Length, 28);
    EXPECT_EQ(constant.MaximumLength, 30);
}

// Truncation is silent here, unlike the append routines, which fail. The destination holds four
// characters (8 bytes), so "abcdef" is cut to "abcd" and no terminator fits.
TEST_F(UnicodeStringTest, CopyCutsAtTheDestinationsMaximum) {
    WCHAR buffer[4];
    UNICODE_STRING destination{0, sizeof buffer, buffer};
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"abcdef");
    RtlCopyUnicodeString(&destination, &source);
    EXPECT_EQ(Text(destination), u"abcd");
    RtlInitUnicodeString(&source, u"xy");
    RtlCopyUnicodeString(&destination, &source);
    EXPECT_EQ(Text(destination), u"xy");
    // The first copy left 'c' in this element, so a zero proves that the second copy wrote a
    // terminator after "xy".
    EXPECT_EQ(buffer[2], 0) << "terminated when there is room";
    // A null source empties the destination by setting Length to 0.
    RtlCopyUnicodeString(&destination, nullptr);
    EXPECT_EQ(destination.Length, 0);
}

TEST_F(UnicodeStringTest, AppendFailsWhenItDoesNotFitAndChangesNothing) {
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UNICODE_STRING s{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"Path"), STATUS_SUCCESS);
    // 8 bytes used plus 8 appended equals the 16 available. An append needs no room for a
    // terminator.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"1234"), STATUS_SUCCESS) << "exactly full";
    EXPECT_EQ(Text(s), u"Path1234");
    // Cutting Length back to four characters leaves "1234" in the buffer behind the string, so a
    // failed append that wrote anything would show.
    s.Length = 8;
    // "TooLong" needs 14 bytes on top of 8, which makes 22 against a maximum of 16.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"TooLong"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Length, 8);
    EXPECT_EQ(Text(s), u"Path");
    EXPECT_EQ(buffer[4], u'1') << "the tail was not touched";
    UNICODE_STRING more;
    // Five characters are one too many: 8 + 10 = 18 bytes. The counted-string variant must refuse
    // just as the one taking a terminated string does.
    RtlInitUnicodeString(&more, u"56789");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &more), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(s), u"Path");
    RtlInitUnicodeString(&more, u"AB");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &more), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"PathAB");
    // With 12 of 16 bytes used there is room for a terminator, which overwrites the old '3' at
    // this index.
    EXPECT_EQ(buffer[6], 0);
    // Appending null counts as appending nothing and succeeds.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, nullptr), STATUS_SUCCESS);
}

struct CompareCase {
    const char16_t* a;
    const char16_t* b;
    bool caseInsensitive;
    // Holds -1, 0 or 1; the size of the routine's result is not part of what the test expects.
    int sign; // of the comparison
};

// Each pair goes through both compare and equal, so the two routines cannot disagree unnoticed.
// Without case folding "abc" sorts after "ABC", since 'a' is 0x61 and 'A' is 0x41; a string that
// is a prefix of the other sorts first.
TEST_F(UnicodeStringTest, CompareEqualAndPrefix) {
    const CompareCase cases[] = {
        {u"abc", u"abc", false, 0}, {u"abc", u"ABC", false, 1},
        {u"abc", u"ABC", true, 0},  {u"ab", u"abc", false, -1},
        {u"abd", u"abc", false, 1}, {u"", u"", false, 0},
        {u"", u"a", true, -1},      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},
    };
    for (const CompareCase& c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // Reduces a result of any size to its sign: 32 becomes 1 - 0 = 1, and -5 becomes 0 - 1 =
        // -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
    }
    UNICODE_STRING prefix, whole;
    RtlInitUnicodeString(&prefix, u"\\REGISTRY\\machine");
    RtlInitUnicodeString(&whole, u"\\Registry\\Machine\\System");
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &whole, FALSE));
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &whole, TRUE));
    // A prefix longer than the whole string cannot match, even though the shorter text agrees as
    // far as it goes.
    EXPECT_FALSE(RtlPrefixUnicodeString(&whole, &prefix, TRUE));
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'q'), u'Q');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'7'), u'7');
    // The upper-case form of U+00FF lies outside the Latin-1 range, so folding by subtracting 0x20
    // would give the wrong character.
    EXPECT_EQ(RtlUpcaseUnicodeChar(0xFF), 0x178);
}

TEST_F(UnicodeStringTest, AnsiAndUnicodeConvertBothWays) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "HBA port 3");
    UNICODE_STRING wide;
    // TRUE asks the routine to allocate the destination buffer, so wide needs no set-up but must
    // later be released with RtlFreeUnicodeString.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"HBA port 3");
    // Length is 20 bytes, so index 10 is the element just after the text; the allocation has to
    // include it.
    EXPECT_EQ(wide.Buffer[wide.Length / 2], 0);
    // Counted before the conversion back, while wide is the one string this test has had
    // allocated.
    EXPECT_EQ(simk::LiveAllocations(simk::detail::RTL_STRING_TAG), 1u)
        << "allocated from pool under the string tag";
    ANSI_STRING back;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "HBA port 3");
    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    // Freeing also resets the string, which is what makes the repeated free below harmless.
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(back.Length, 0);
    RtlFreeUnicodeString(&wide); // freeing an emptied string does nothing
}

// With FALSE the caller supplies the buffer, and the terminator counts towards the size needed.
// "abcd" takes 10 bytes as wide text, so four elements (8 bytes) are refused and five are enough.
TEST_F(UnicodeStringTest, ConversionsIntoACallersBufferNeedRoomForTheNul) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "abcd");
    WCHAR small[4] = {u'#', u'#', u'#', u'#'};
    UNICODE_STRING wide{0, sizeof small, small};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    // The failed conversion leaves both the length and the '#' filling as they were; no partial
    // text is produced.
    EXPECT_EQ(wide.Length, 0);
    EXPECT_EQ(small[0], u'#');
    WCHAR enough[5];
    wide = {0, sizeof enough, enough};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"abcd");

    // The same rule in the other direction: four characters need five bytes.
    char narrow[4];
    ANSI_STRING out{0, sizeof narrow, narrow};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&out, &wide, FALSE), STATUS_BUFFER_OVERFLOW);
    char room[5];
    out = {0, sizeof room, room};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&out, &wide, FALSE), STATUS_SUCCESS);
    // Reads up to the terminator and ignores Length, so it also checks that the terminator was
    // written.
    EXPECT_STREQ(room, "abcd");
}

// The accented letter is one UTF-16 unit and becomes one '?', so the length in characters stays at
// four.
TEST_F(UnicodeStringTest, CharactersOutsideAsciiBecomeQuestionMarks) {
    UNICODE_STRING wide;
    RtlInitUnicodeString(&wide, u"caf\u00e9");
    char room[8];
    ANSI_STRING out{0, sizeof room, room};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&out, &wide, FALSE), STATUS_SUCCESS);
    EXPECT_STREQ(room, "caf?");
}

TEST_F(UnicodeStringTest, IntegersToAndFromText) {
    WCHAR buffer[16];
    UNICODE_STRING s{0, sizeof buffer, buffer};
    // The largest ULONG must print as unsigned; read as a signed value it would come out as -1.
    ASSERT_EQ(RtlIntegerToUnicodeString(4294967295u, 10, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"4294967295");
    ASSERT_EQ(RtlIntegerToUnicodeString(0xBEEF, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"BEEF");
    ASSERT_EQ(RtlIntegerToUnicodeString(5, 2, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"101");
    // Base 0 is accepted when formatting. Zero looks the same in each base, so this does not show
    // which base was used.
    ASSERT_EQ(RtlIntegerToUnicodeString(0, 0, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"0");
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &s), STATUS_INVALID_PARAMETER);
    // Three digits would fit exactly, but the terminator needs a fourth element.
    WCHAR tiny[3];
    UNICODE_STRING t{0, sizeof tiny, tiny};
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &t), STATUS_BUFFER_OVERFLOW);

    // Base 0 takes the base from a prefix such as 0x, 0o or 0b and falls back to decimal. Leading
    // blanks and a sign are accepted, "-1" wraps to 0xFFFFFFFF, and parsing stops at the first
    // character that is no digit, so "12abc" gives 12. Empty text succeeds with 0.
    struct {
        const char16_t* text;
        ULONG base;
        ULONG value;
    } const parse[] = {
        {u"42", 10, 42},    {u"  42", 0, 42}, {u"+7", 10, 7},   {u"-1", 10, 0xFFFFFFFF},
        {u"0x1F", 0, 31},   {u"0o17", 0, 15}, {u"0b101", 0, 5}, {u"1F", 16, 31},
        {u"12abc", 10, 12}, {u"777", 8, 511}, {u"", 10, 0},     {u"4294967295", 10, 4294967295u},
    };
    for (const auto& c : parse) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        // None of the cases expects this value, so a parse that reports success without storing a
        // result is noticed.
        ULONG value = 12345;
        ASSERT_EQ(RtlUnicodeStringToInteger(&text, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value) << std::string(c.text, c.text + text.Length / 2);
    }
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, u"10");
    ULONG value;
    EXPECT_EQ(RtlUnicodeStringToInteger(&text, 3, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(UnicodeStringTest, CompareMemoryCountsTheMatchingPrefix) {
    const char a[] = "multipath";
    const char b[] = "multiport";
    // The texts share "multip" and differ at the seventh byte, so the count returned is 6, not a
    // sign as from memcmp.
    EXPECT_EQ(RtlCompareMemory(a, b, 9), 6u);
    EXPECT_EQ(RtlCompareMemory(a, a, 9), 9u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
    EXPECT_TRUE(RtlEqualMemory(a, b, 6));
}

// ---------------------------------------------------------------------------
// Lists
class ListTest : public KernelTest {};

// The link is embedded in the item, so the list owns nothing: items must outlive their membership,
// and CONTAINING_RECORD turns a link's address back into the item's.
struct Item {
    LIST_ENTRY link;
    int value;
};

// Follows the forward links until they lead back to the head, which is no item itself. An empty
// list has its head linked to itself and yields an empty vector.
std::vector<int> Values(LIST_ENTRY* head) {
    std::vector<int> values;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        values.push_back(CONTAINING_RECORD(e, Item, link)->value);
    return values;
}

TEST_F(ListTest, InsertAndRemoveAtBothEnds) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item items[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
    InsertTailList(&head, &items[1].link);
    InsertTailList(&head, &items[2].link);
    // Goes in front of 2 and 3, so the values read in order although item 1 was inserted third.
    InsertHeadList(&head, &items[0].link);
    InsertTailList(&head, &items[3].link);
    EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 4);
    // Item 3 is still linked at this point, so the result is FALSE; the removal after it takes the
    // last one.
    EXPECT_FALSE(RemoveEntryList(&items[1].link));
    EXPECT_TRUE(RemoveEntryList(&items[2].link)) << "TRUE when the list became empty";
    EXPECT_TRUE(IsListEmpty(&head));
}

// Pushes and pops work at the same end, so the last entry pushed comes out first. Popping an empty
// list returns null.
TEST_F(ListTest, SinglyLinkedPushAndPop) {
    SINGLE_LIST_ENTRY head{nullptr};
    SINGLE_LIST_ENTRY a, b;
    PushEntryList(&head, &a);
    PushEntryList(&head, &b);
    EXPECT_EQ(PopEntryList(&head), &b);
    EXPECT_EQ(PopEntryList(&head), &a);
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

// The back link of b should lead to a. Once it leads to the head, the entry after the head is a
// and not b, so the neighbour check made on removal fails.
void RemoveAfterAStrayWrite() {
    LIST_ENTRY head;
    Item a{{}, 1}, b{{}, 2};
    InitializeListHead(&head);
    InsertTailList(&head, &a.link);
    InsertTailList(&head, &b.link);
    b.link.Blink = &head; // overwritten by a stray write
    RemoveEntryList(&b.link);
}

// After the first removal the head is linked to itself again, so the second call finds neighbours
// that do not lead back to the entry.
void RemoveTwice() {
    LIST_ENTRY head;
    Item a{{}, 1};
    InitializeListHead(&head);
    InsertTailList(&head, &a.link);
    RemoveEntryList(&a.link);
    RemoveEntryList(&a.link); // its neighbours no longer point at it
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what the
// child writes to stderr, so the stop does not end the test program.
TEST_F(ListTest, ACorruptedLinkStopsTheMachine) {
    EXPECT_DEATH(RemoveAfterAStrayWrite(), "VERIFIER: list corruption at list entry 0x[0-9a-f]+");
    EXPECT_DEATH(RemoveTwice(), "VERIFIER: list corruption");
}

// ---------------------------------------------------------------------------
// Bitmaps
class BitmapTest : public KernelTest {
protected:
    // Storage behind the map, kept as a member so that tests can inspect and alter the raw words.
    ULONG bits[3] = {};
    RTL_BITMAP map{};
    void SetUp() override {
        // This override replaces the base version, so the kernel set-up has to be called
        // explicitly.
        KernelTest::SetUp();
        RtlInitializeBitMap(&map, bits, 70); // two full words and six bits
        RtlClearAllBits(&map);
    }
};

// Bit n lives in word n / 32 at position n % 32: bit 33 is value 2 in word 1, and bit 69 is 1 << 5
// in word 2.
TEST_F(BitmapTest, SingleBitsAndWordLayout) {
    RtlSetBit(&map, 0);
    RtlSetBit(&map, 33);
    RtlSetBit(&map, 69);
    EXPECT_EQ(bits[0], 1u);
    EXPECT_EQ(bits[1], 2u);
    EXPECT_EQ(bits[2], 1u << 5);
    EXPECT_TRUE(RtlTestBit(&map, 33));
    EXPECT_FALSE(RtlTestBit(&map, 34));
    RtlClearBit(&map, 33);
    EXPECT_FALSE(RtlTestBit(&map, 33));
    EXPECT_EQ(RtlNumberOfSetBits(&map), 2u);
    EXPECT_EQ(RtlNumberOfClearBits(&map), 68u);
}

TEST_F(BitmapTest, CountsIgnoreTheBitsPastTheEnd) {
    RtlSetAllBits(&map);
    EXPECT_EQ(RtlNumberOfSetBits(&map), 70u);
    EXPECT_EQ(RtlNumberOfClearBits(&map), 0u);
    RtlClearAllBits(&map);
    // The last word has 32 bits but the map uses six of them. The upper 26 may hold anything, so
    // counting must mask them off.
    bits[2] = 0xFFFFFFC0; // only bits beyond 69
    EXPECT_EQ(RtlNumberOfSetBits(&map), 0u);
}

TEST_F(BitmapTest, RangesAcrossWordBoundaries) {
    // Sets bits 30 to 35: two in the first word and four in the second.
    RtlSetBits(&map, 30, 6);
    EXPECT_TRUE(RtlAreBitsSet(&map, 30, 6));
    EXPECT_FALSE(RtlAreBitsSet(&map, 29, 6));
    EXPECT_TRUE(RtlAreBitsClear(&map, 0, 30));
    // 36 + 34 = 70 ends exactly at the map's size; one more bit makes the range invalid and the
    // answer FALSE.
    EXPECT_TRUE(RtlAreBitsClear(&map, 36, 34));
    EXPECT_FALSE(RtlAreBitsClear(&map, 36, 35)) << "a range past the end is not clear";
    EXPECT_FALSE(RtlAreBitsSet(&map, 30, 0)) << "an empty range";
    // Clears 32 and 33, leaving 30, 31, 34 and 35.
    RtlClearBits(&map, 32, 2);
    EXPECT_EQ(RtlNumberOfSetBits(&map), 4u);
    RtlSetBits(&map, 70, 0); // an empty range at the very end is fine
}

struct FindCase {
    // Pairs of first bit and length, not first and last: {10, 60} covers bits 10 to 69.
    std::vector<std::pair<ULONG, ULONG>> set; // runs to set
    ULONG count;
    ULONG hint;
    // 0xFFFFFFFF means that no run was found.
    ULONG clearAt; // expected RtlFindClearBits
};

// The search takes the first long enough run at or after the hint and then tries again from bit 0.
// With bits 10 to 69 set and hint 5, ten clear bits do not fit in 5 to 9, but the second pass
// finds 0 to 9.
TEST_F(BitmapTest, FindClearBitsFromTheHintWithWrap) {
    const FindCase cases[] = {
        {{}, 5, 0, 0},
        {{}, 70, 0, 0},
        {{}, 71, 0, 0xFFFFFFFF},
        {{{0, 10}}, 5, 0, 10},
        {{{0, 10}}, 5, 3, 10},
        {{{0, 70}}, 1, 0, 0xFFFFFFFF},
        {{{10, 60}}, 10, 5, 0},           // from the hint nothing fits; from the start it does
        {{{10, 60}}, 5, 5, 5},            // a run starting at the hint
        {{{0, 64}}, 6, 0, 64},            // the last six bits exactly
        {{{0, 64}}, 7, 0, 0xFFFFFFFF},    // a run does not wrap around the end
        {{{20, 10}}, 10, 25, 30},         // the first run at or after the hint
        {{{20, 10}, {30, 40}}, 5, 25, 0}, // nothing after the hint: wrap to the start
        {{}, 3, 1000, 0},                 // a hint past the end counts as 0
    };
    for (const FindCase& c : cases) {
        // The cases share one map, so each starts by wiping the runs of the one before.
        RtlClearAllBits(&map);
        for (auto [start, n] : c.set)
            RtlSetBits(&map, start, n);
        EXPECT_EQ(RtlFindClearBits(&map, c.count, c.hint), c.clearAt)
            << "count " << c.count << " hint " << c.hint;
    }
}

TEST_F(BitmapTest, FindSetBitsAndFindClearAndSet) {
    RtlSetBits(&map, 40, 3);
    EXPECT_EQ(RtlFindSetBits(&map, 3, 0), 40u);
    EXPECT_EQ(RtlFindSetBits(&map, 4, 0), 0xFFFFFFFFu);
    // A hint inside a run is allowed: bits 41 and 42 are still two set bits.
    EXPECT_EQ(RtlFindSetBits(&map, 2, 41), 41u);
    // Finds and sets in one call, so each search sees the bits claimed earlier. Bits 0 to 39 go
    // first, which joins them to 40 to 42; the next 27 clear bits are 43 to 69 and fill the map.
    EXPECT_EQ(RtlFindClearBitsAndSet(&map, 40, 0), 0u);
    EXPECT_EQ(RtlFindClearBitsAndSet(&map, 27, 0), 43u);
    EXPECT_EQ(RtlNumberOfClearBits(&map), 0u);
    EXPECT_EQ(RtlFindClearBitsAndSet(&map, 1, 0), 0xFFFFFFFFu);
}

// Size 0 is valid: counts are zero, and a search for even one bit reports no match.
TEST_F(BitmapTest, AnEmptyBitmap) {
    RTL_BITMAP empty;
    RtlInitializeBitMap(&empty, bits, 0);
    EXPECT_EQ(RtlNumberOfSetBits(&empty), 0u);
    EXPECT_EQ(RtlFindClearBits(&empty, 1, 0), 0xFFFFFFFFu);
}

TEST_F(BitmapTest, BitsOutsideTheMapStopTheMachine) {
    EXPECT_DEATH(RtlSetBit(&map, 70), "VERIFIER: RtlSetBit of bit 70 in a bitmap of 70 bits");
    // 60 + 11 = 71 passes the end by one. The message prints the end of the range as exclusive.
    EXPECT_DEATH(RtlSetBits(&map, 60, 11), "VERIFIER: RtlSetBits of bits 60..71 in a bitmap of 70 bits");
    // Start plus length wraps to 0x10 in 32 bits, which would look like a position inside the map,
    // so the range check has to cope with overflow.
    EXPECT_DEATH(RtlClearBits(&map, 0xFFFFFFF0, 0x20), "VERIFIER: RtlClearBits");
}

// ---------------------------------------------------------------------------
// Time conversion
class TimeFieldsTest : public KernelTest {};

struct KnownDate {
    // Counts units of 100 nanoseconds since the start of 1601.
    LONGLONG time;
    // In the order year, month, day, hour, minute, second, milliseconds, weekday, where weekday 0
    // is Sunday.
    TIME_FIELDS fields;
};

TEST_F(TimeFieldsTest, KnownDates) {
    const KnownDate dates[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},                        // a Monday
        {116444736000000000LL, {1970, 1, 1, 0, 0, 0, 0, 4}},     // a Thursday
        {125911584000000000LL, {2000, 1, 1, 0, 0, 0, 0, 6}},     // a Saturday
        {125962560000000000LL, {2000, 2, 29, 0, 0, 0, 0, 2}},    // leap day, a Tuesday
        {134138954450000000LL, {2026, 1, 26, 10, 4, 5, 0, 1}},   // a Monday
        {134138954451234567LL, {2026, 1, 26, 10, 4, 5, 123, 1}}, // sub-millisecond is dropped
        {128166372003550000LL, {2007, 2, 22, 17, 0, 0, 355, 4}}, // with milliseconds
        {159735000000000000LL, {2107, 3, 8, 11, 20, 0, 0, 2}},   // past 2106, a Tuesday
    };
    for (const KnownDate& d : dates) {
        LARGE_INTEGER t;
        t.QuadPart = d.time;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&t, &f);
        EXPECT_EQ(f.Year, d.fields.Year) << d.time;
        EXPECT_EQ(f.Month, d.fields.Month) << d.time;
        EXPECT_EQ(f.Day, d.fields.Day) << d.time;
        EXPECT_EQ(f.Hour, d.fields.Hour) << d.time;
        EXPECT_EQ(f.Minute, d.fields.Minute) << d.time;
        EXPECT_EQ(f.Second, d.fields.Second) << d.time;
        EXPECT_EQ(f.Milliseconds, d.fields.Milliseconds) << d.time;
        EXPECT_EQ(f.Weekday, d.fields.Weekday) << d.time;
        LARGE_INTEGER back;
        TIME_FIELDS in = d.fields;
        // The way back must derive the time from the date alone, so a weekday that mostly
        // contradicts it must not matter.
        in.Weekday = 6; // ignored
        ASSERT_TRUE(RtlTimeFieldsToTime(&in, &back));
        // One millisecond is 10000 units, so a time ending in 1234567 comes back ending in
        // 1230000.
        EXPECT_EQ(back.QuadPart, d.time - d.time % 10000) << "to the millisecond";
    }
}

TEST_F(TimeFieldsTest, RoundTripEveryFewDaysAcrossCenturies) {
    // 200000 days reach into the year 2148, across leap years and century years. A step of 37 is
    // no multiple of 7, so all weekdays come up.
    for (LONGLONG day = 0; day < 200000; day += 37) {
        LARGE_INTEGER t;
        // Adds a varying time of day to midnight: day 37 gets 37 seconds and 37 milliseconds. The
        // sum stays below 24 hours, so the date does not shift, and it has no part below a
        // millisecond, so the round trip can be exact.
        t.QuadPart = day * 864000000000LL + (day % 86400) * 10000000LL + (day % 1000) * 10000;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&t, &f);
        LARGE_INTEGER back;
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
        ASSERT_EQ(back.QuadPart, t.QuadPart) << "day " << day;
        // Day 0 was a Monday, which is weekday 1.
        ASSERT_EQ(f.Weekday, (day + 1) % 7);
    }
}

// Each entry breaks one limit. 1900 has no 29 February because a century year is a leap year only
// when divisible by 400, which is why 2000 is accepted below.
TEST_F(TimeFieldsTest, InvalidFieldsAreRefused) {
    const TIME_FIELDS bad[] = {
        {1600, 12, 31, 0, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0, 0},  {2024, 1, 0, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0, 0},
        {2024, 1, 1, 0, 60, 0, 0, 0},  {2024, 1, 1, 0, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 0, 1000, 0},
        {1900, 2, 29, 0, 0, 0, 0, 0},
    };
    for (TIME_FIELDS f : bad) {
        LARGE_INTEGER t;
        // A marker value: a refused conversion must leave the caller's result alone.
        t.QuadPart = 77;
        EXPECT_FALSE(RtlTimeFieldsToTime(&f, &t)) << f.Year << "-" << f.Month << "-" << f.Day;
        EXPECT_EQ(t.QuadPart, 77);
    }
    TIME_FIELDS leap2000{2000, 2, 29, 23, 59, 59, 999, 0};
    LARGE_INTEGER t;
    EXPECT_TRUE(RtlTimeFieldsToTime(&leap2000, &t));
}

TEST_F(TimeFieldsTest, SecondsSince1970) {
    LARGE_INTEGER t;
    ULONG seconds = 0;
    t.QuadPart = 116444736000000000LL;
    ASSERT_TRUE(RtlTimeToSecondsSince1970(&t, &seconds));
    EXPECT_EQ(seconds, 0u);
    t.QuadPart = simk::Config().virtualStart;
    ASSERT_TRUE(RtlTimeToSecondsSince1970(&t, &seconds));
    // The configured start matches 2026-01-26 10:04:05, the moment also used among the known
    // dates.
    EXPECT_EQ(seconds, 1769421845u);
    // One unit before the epoch is enough for a refusal; it is not rounded up to 0.
    t.QuadPart = 116444736000000000LL - 1;
    EXPECT_FALSE(RtlTimeToSecondsSince1970(&t, &seconds)) << "before 1970";
    // The last second a ULONG can hold. Adding one second more would overflow, and the routine
    // refuses instead of wrapping to 0.
    t.QuadPart = 116444736000000000LL + 0xFFFFFFFFLL * 10000000;
    ASSERT_TRUE(RtlTimeToSecondsSince1970(&t, &seconds));
    EXPECT_EQ(seconds, 0xFFFFFFFFu);
    t.QuadPart += 10000000;
    EXPECT_FALSE(RtlTimeToSecondsSince1970(&t, &seconds)) << "past 2106";
}

} // namespace

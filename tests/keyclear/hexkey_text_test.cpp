// The rules of a one-byte key box as plain functions: the key filter, the
// paste check, the clipboard's normal form, how a byte is read and shown.
#include "HexKeyText.h"

#include <gtest/gtest.h>

namespace resvman {
namespace {

// Table-driven checks of the plain functions that decide what a key box accepts and how its byte
// is written. A box is passed as its text with a selection from start to end, where equal numbers
// mean a bare caret, so no window is needed and no state passes from one test to the next. The
// filter tests give a box and one input and expect a verdict; the later tests feed text straight
// to the normalizing, parsing and converting functions. A loop names its row through SCOPED_TRACE,
// so a failure shows which input went wrong.
struct CharRow {
    const char* text;
    int start, end;
    char c;
    KeyVerdict verdict;
    char character; // for kReplace
};

TEST(KeyFilterTest, Characters) {
    // What counts is the box as it would be after the key. An x is taken right after a lone 0,
    // giving "0x", and a typed X becomes the small letter. In "0x12" a digit at caret 0 or 1 would
    // break the prefix and is swallowed, but with 0-4 selected it replaces the whole text.
    // Backspace at caret 1 would remove the 0 and is swallowed; in "12", without a prefix, it
    // passes.
    const CharRow rows[] = {
        {"", 0, 0, '0', KeyVerdict::kPass, 0},         {"0", 1, 1, 'x', KeyVerdict::kReplace, 'x'},
        {"0", 1, 1, 'X', KeyVerdict::kReplace, 'x'},   {"5", 1, 1, 'x', KeyVerdict::kSwallow, 0},
        {"0", 0, 0, 'x', KeyVerdict::kSwallow, 0},     {"0x", 2, 2, 'a', KeyVerdict::kReplace, 'A'},
        {"0xA", 3, 3, '5', KeyVerdict::kPass, 0},      {"0xA", 3, 3, 'g', KeyVerdict::kSwallow, 0},
        {"", 0, 0, 'g', KeyVerdict::kSwallow, 0},      {"", 0, 0, ' ', KeyVerdict::kSwallow, 0},
        {"0x12", 0, 0, '1', KeyVerdict::kSwallow, 0},  {"0x12", 1, 1, '1', KeyVerdict::kSwallow, 0},
        {"0x12", 0, 1, 'F', KeyVerdict::kSwallow, 0},  {"0x12", 0, 4, 'F', KeyVerdict::kPass, 0},
        {"0x12", 2, 2, 'F', KeyVerdict::kPass, 0},     {"0x12", 1, 1, '\b', KeyVerdict::kSwallow, 0},
        {"0x12", 0, 1, '\b', KeyVerdict::kSwallow, 0}, {"0x12", 2, 2, '\b', KeyVerdict::kPass, 0},
        {"12", 1, 1, '\b', KeyVerdict::kPass, 0},      {"12", 1, 1, '\x03', KeyVerdict::kPass, 0},
    };
    for (const CharRow& row : rows) {
        // The character is shown as a number because some rows hold control characters that would
        // not print.
        SCOPED_TRACE(testing::Message()
                     << '"' << row.text << "\" " << row.start << "-" << row.end << " char " << int(row.c));
        const KeyDecision d = FilterCharacter(row.c, {row.text, row.start, row.end});
        EXPECT_EQ(d.verdict, row.verdict);
        // The substitute character has a meaning with kReplace alone, so for other verdicts it is
        // not compared.
        if (row.verdict == KeyVerdict::kReplace) {
            EXPECT_EQ(d.character, row.character);
        }
    }
}

TEST(KeyFilterTest, KeyDowns) {
    // Delete and Ctrl+X arrive as key-downs, not characters, and keep the same prefix rule. Delete
    // at caret 0 of "0x12" would leave "x12" and is swallowed. Cutting 0-2 takes the whole prefix
    // and passes, as does cutting the 0 of "012", which has no prefix to break.
    const struct {
        KeyDown key;
        const char* text;
        int start, end;
        KeyVerdict verdict;
    } rows[] = {
        {KeyDown::kCtrlX, "0x12", 0, 1, KeyVerdict::kSwallow},
        {KeyDown::kCtrlX, "0x12", 0, 2, KeyVerdict::kPass},
        {KeyDown::kCtrlX, "0x12", 2, 4, KeyVerdict::kPass},
        {KeyDown::kCtrlX, "012", 0, 1, KeyVerdict::kPass},
        {KeyDown::kDelete, "0x12", 0, 0, KeyVerdict::kSwallow},
        {KeyDown::kDelete, "0x12", 0, 1, KeyVerdict::kSwallow},
        {KeyDown::kDelete, "0x12", 0, 4, KeyVerdict::kPass},
        {KeyDown::kDelete, "0x12", 3, 3, KeyVerdict::kPass},
        {KeyDown::kDelete, "12", 0, 0, KeyVerdict::kPass},
        {KeyDown::kOther, "0x12", 0, 0, KeyVerdict::kPass},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << '"' << row.text << "\" " << row.start << "-" << row.end << " key " << int(row.key));
        EXPECT_EQ(FilterKeyDown(row.key, {row.text, row.start, row.end}).verdict, row.verdict);
    }
}

TEST(PasteCheckTest, Table) {
    // The clip is judged together with the place it lands in. "x" after "0" makes "0x" and is
    // taken, after "5" it is not. "0x1f" over the prefix of "0x12" is taken, behind it refused. An
    // empty clip still deletes the selection, so over the 0 of "0x" it is refused. The length is
    // not limited here.
    const struct {
        const char* clip;
        const char* text;
        int start, end;
        bool taken;
    } rows[] = {
        {"0x1f", "0x", 2, 2, false},
        {"1f", "0x", 2, 2, true},
        {"1f", "0x", 1, 1, false},
        {"1f", "0x12", 0, 1, false},
        {"0x1f", "0x12", 0, 2, true},
        {"0x1f", "0x12", 0, 4, true},
        {"0x1f", "12", 0, 0, true},
        {"0x1f", "12", 1, 1, false},
        {"x", "0", 1, 1, true},
        {"x1F", "0", 1, 1, true},
        {"x", "5", 1, 1, false},
        {"x", "0", 0, 0, false},
        {"0X1F", "", 0, 0, true},
        {"", "", 0, 0, true},
        {"", "0x", 0, 1, false},
        {"1g", "", 0, 0, false},
        {"0x", "", 0, 0, true},
        {"0", "", 0, 0, true},
        {"ABCDEFabcdef0123456789", "", 0, 0, true},
        {" 1", "", 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << '"' << row.clip << "\" into \"" << row.text << "\" " << row.start << "-" << row.end);
        EXPECT_EQ(IsValidPasteText(row.clip, {row.text, row.start, row.end}), row.taken);
    }
}

TEST(HexKeyTextTest, NormalizedClipboard) {
    // Letters go to capitals except x, which ends up small either way: "abc xyz" becomes "ABC
    // xYZ".
    EXPECT_EQ(NormalizeClipboardText("0X1f"), "0x1F");
    EXPECT_EQ(NormalizeClipboardText("0x1f"), "0x1F");
    EXPECT_EQ(NormalizeClipboardText("abc xyz"), "ABC xYZ");
    EXPECT_EQ(NormalizeClipboardText(""), "");
}

TEST(HexKeyTextTest, ParseByteTable) {
    // An optional prefix is skipped, then at most two hex digits are read, stopping at the first
    // other character: "123" gives 0x12, "1G" gives 1, and text without a digit gives 0.
    const struct {
        const char* text;
        int value;
    } rows[] = {{"0x1F", 0x1F}, {"1F", 0x1F}, {"1f", 0x1F},   {"0x5", 5}, {"123", 0x12},  {"0x", 0},
                {"GG", 0},      {"", 0},      {"0X1F", 0x1F}, {"5", 5},   {"0xA5", 0xA5}, {"1G", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ParseByteText(row.text), row.value);
    }
}

TEST(HexKeyTextTest, LookAndConvert) {
    // Digits alone do not look hexadecimal; the 0x prefix or a capital hex letter does, which is
    // why "1f" fails until it is normalized.
    EXPECT_TRUE(LooksHexadecimal("0x"));
    EXPECT_TRUE(LooksHexadecimal("1F"));
    EXPECT_FALSE(LooksHexadecimal("1f"));
    EXPECT_FALSE(LooksHexadecimal("10"));
    EXPECT_FALSE(LooksHexadecimal(""));
    // The flag true reads the text as hexadecimal and writes decimal, false does the reverse with
    // a prefix: "10" becomes "16" or "0xA". Text without digits counts as 0.
    EXPECT_EQ(ConvertBaseText("0xA5", true), "165");
    EXPECT_EQ(ConvertBaseText("165", false), "0xA5");
    EXPECT_EQ(ConvertBaseText("10", false), "0xA");
    EXPECT_EQ(ConvertBaseText("10", true), "16");
    EXPECT_EQ(ConvertBaseText("0x", true), "0");
    EXPECT_EQ(ConvertBaseText("", false), "0x0");
    // ByteText writes no prefix and no leading zero in either base.
    EXPECT_EQ(ByteText(0x10, true), "10");
    EXPECT_EQ(ByteText(0xA5, true), "A5");
    EXPECT_EQ(ByteText(0, true), "0");
    EXPECT_EQ(ByteText(165, false), "165");
}

} // namespace
} // namespace resvman

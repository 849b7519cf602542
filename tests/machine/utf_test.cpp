// UTF-16 <-> UTF-8: what converts both ways, and what each direction refuses.

#include "utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Both {
    const char* what;
    std::u16string utf16;
    std::string utf8;
};

const Both kBoth[] = {
    {"empty", u"", ""},
    {"ascii", u"Ostrel", "Ostrel"},
    {"two bytes", u"\u00E9", "\xC3\xA9"},
    {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
    {"a surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"the last code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
};

TEST(Utf, ValidTextConvertsBothWays) {
    for (const Both& row : kBoth) {
        SCOPED_TRACE(row.what);
        std::string utf8 = "poison";
        ASSERT_TRUE(simmachine::Utf16ToUtf8(row.utf16, &utf8));
        EXPECT_EQ(utf8, row.utf8);
        std::u16string utf16 = u"poison";
        ASSERT_TRUE(simmachine::Utf8ToUtf16(row.utf8, &utf16));
        EXPECT_EQ(utf16, row.utf16);
    }
}

TEST(Utf, UnpairedSurrogatesAreRefused) {
    const std::u16string rows[] = {
        {char16_t(0xD800)},                   // a high surrogate at the end
        {char16_t(0xDC00)},                   // a low surrogate alone
        {char16_t(0xD800), u'A'},             // a high surrogate before a plain unit
        {char16_t(0xDC00), char16_t(0xD800)}, // the pair in the wrong order
    };
    for (const std::u16string& row : rows) {
        std::string utf8;
        EXPECT_FALSE(simmachine::Utf16ToUtf8(row, &utf8)) << "first unit " << std::hex << int(row[0]);
    }
}

TEST(Utf, MalformedUtf8IsRefused) {
    const char* rows[] = {
        "\x80",             // a continuation byte first
        "\xC3",             // cut short
        "\xE2\x82",         // cut short
        "\xC3\x41",         // a plain byte where a continuation belongs
        "\xC0\xAF",         // overlong
        "\xED\xA0\x80",     // an encoded surrogate
        "\xF4\x90\x80\x80", // past the last code point
        "\xFF",             // no such lead byte
    };
    for (const char* row : rows) {
        std::u16string utf16;
        EXPECT_FALSE(simmachine::Utf8ToUtf16(row, &utf16)) << row;
    }
}

} // namespace

// GUID text both ways, in the registry form.
#include "com_fixture.h"

namespace {

using comtest::Wide;

struct GuidCase {
    GUID guid;
    const char* text;
};

// googletest finds this by argument-dependent lookup and prints the text for a failing row instead
// of the bytes of the struct.
void PrintTo(const GuidCase& row, std::ostream* out) {
    *out << row.text;
}

class GuidTextTest : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidTextTest, RoundTripsThroughItsText) {
    const GuidCase& c = GetParam();
    // The text is 38 characters, braces and hyphens included, and the terminating zero makes 39,
    // which is also the count returned.
    OLECHAR wide[39];
    ASSERT_EQ(StringFromGUID2(c.guid, wide, 39), 39);
    EXPECT_EQ(std::u16string(wide), Wide(c.text));
    char narrow[39];
    OstrelGuidToText(c.guid, narrow);
    EXPECT_STREQ(narrow, c.text);

    GUID back = {};
    ASSERT_EQ(CLSIDFromString(wide, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, c.guid));
    std::string lower(c.text);
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Cleared so that the result of the wide parse above cannot pass for the result of this one.
    back = {};
    ASSERT_EQ(OstrelGuidFromText(lower.c_str(), &back), S_OK);
    EXPECT_TRUE(back == c.guid);
}

// The last row has distinct bytes throughout, so a swapped byte would show: the first three fields
// print as numbers, the eight bytes after them in memory order, with a hyphen after the second
// (0F1E-2D3C4B5A6978).
INSTANTIATE_TEST_SUITE_P(
    Guids, GuidTextTest,
    ::testing::Values(GuidCase{GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
                      GuidCase{IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
                      GuidCase{IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
                      GuidCase{{0xFEDCBA98, 0x7654, 0x3210, {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78}},
                               "{FEDCBA98-7654-3210-0F1E-2D3C4B5A6978}"}));

TEST(GuidTextRefusals, MalformedTextIsNotAClassString) {
    const char* bad[] = {
        "",
        "00000000-0000-0000-C000-000000000046",    // no braces
        "{00000000-0000-0000-C000-000000000046",   // no closing brace
        "{00000000-0000-0000-C000-0000000000467}", // one digit too many
        "{0000000-00000-0000-C000-000000000046}",  // a hyphen out of place
        "{0000000G-0000-0000-C000-000000000046}",  // not a hex digit
        "{00000000-0000-0000-C000-000000000046} ", // trailing blank
        "{00000000-+000-0000-C000-000000000046}",  // a sign
    };
    for (const char* text : bad) {
        // Starts as a GUID that is not null, so that both clearing and a partial parse would be
        // noticed.
        GUID guid = IID_IClassFactory;
        EXPECT_EQ(OstrelGuidFromText(text, &guid), CO_E_CLASSSTRING) << text;
        EXPECT_TRUE(guid == IID_IClassFactory) << text; // unchanged
        std::u16string wide = Wide(text);
        EXPECT_EQ(CLSIDFromString(wide.c_str(), &guid), CO_E_CLASSSTRING) << text;
        // The same malformed text has a different error here: E_INVALIDARG for an interface id,
        // CO_E_CLASSSTRING for a class id.
        EXPECT_EQ(IIDFromString(wide.c_str(), &guid), E_INVALIDARG) << text;
    }
    GUID guid;
    // The length is right and the last digit is outside 7-bit text, a case the narrow table above
    // does not cover.
    EXPECT_EQ(CLSIDFromString(u"{00000000-0000-0000-C000-00000000004\u00e9}", &guid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(nullptr, &guid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(u"{00000000-0000-0000-C000-000000000046}", nullptr), E_INVALIDARG);
    // One short: 38 would hold the characters but not the zero, and the answer is 0 rather than a
    // cut text.
    OLECHAR shortBuffer[38];
    EXPECT_EQ(StringFromGUID2(GUID_NULL, shortBuffer, 38), 0);
}

} // namespace

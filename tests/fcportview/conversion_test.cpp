// fcportview's conversions, a table each: a world wide name's text to its
// hexadecimal digits, and arrays to text.
#include "HbaQueries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs the conversions on fixed inputs and compares the results as narrow strings. World wide name
// texts go through a parameterised table into a character field, while arrays are built with
// Vector, converted, and destroyed by the test that made them. Wide results pass through Narrow,
// which keeps the low byte of each unit, so it suits only plain ASCII: a unit of 0x0141 would come
// out as 'A'.
std::string Narrow(const OLECHAR* text) {
    std::string narrow;
    for (; *text != 0; ++text)
        narrow.push_back(static_cast<char>(*text));
    return narrow;
}

// --- WwnTextToHex ---------------------------------------------------------------------------------------

struct WwnCase {
    const char* text;
    const char* hex;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of WwnCase.
// Failure messages then show the text instead of the struct's raw bytes.
void PrintTo(const WwnCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}
class WwnTextToHexTable : public ::testing::TestWithParam<WwnCase> {};
TEST_P(WwnTextToHexTable, WritesTwoDigitsAPiece) {
    const std::string text = GetParam().text;
    const std::u16string wide(text.begin(), text.end());
    char field[64];
    // The fill leaves no zero byte in the field, so the terminator that the comparison finds must
    // come from the conversion, in the empty case too.
    std::memset(field, 'x', sizeof(field));
    fcportview::WwnTextToHex(reinterpret_cast<const OLECHAR*>(wide.c_str()), field, sizeof(field));
    EXPECT_STREQ(GetParam().hex, field) << text;
}
// Each piece is decimal and becomes two hexadecimal digits, so 33 gives 21 and 90 gives 5a. Ten
// pieces stop after eight, and a piece that is no number, the x, gives 00.
INSTANTIATE_TEST_SUITE_P(
    Table, WwnTextToHexTable,
    ::testing::Values(WwnCase{"16, 0, 0, 192, 221, 1, 2, 3", "100000c0dd010203"},
                      WwnCase{"33, 0, 0, 36, 255, 90, 1, 0", "21000024ff5a0100"},
                      WwnCase{"1, 2, 3", "010203"},
                      WwnCase{"1, 2, 3, 4, 5, 6, 7, 8, 9, 10", "0102030405060708"},
                      // A piece above 255 keeps its low eight bits, so the text stays sixteen digits.
                      WwnCase{"16, 0, 0, 300, 221, 1, 2, 3", "1000002cdd010203"},
                      WwnCase{"256, 511, 4096, 1, 2, 3, 4, 65535", "00ff0001020304ff"}, WwnCase{"", ""},
                      WwnCase{"x, 7", "0007"}));

// --- SafeArrayToText --------------------------------------------------------------------------------------

// A one-dimensional array of vt with the elements put in.
template <class T> SAFEARRAY* Vector(VARTYPE vt, const std::vector<T>& values) {
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        // SafeArrayPutElement takes a non-const pointer and copies what it points to, so a local
        // copy is enough. T must have the size that vt implies, because the call sees only an
        // untyped address.
        T value = values[static_cast<size_t>(i)];
        SafeArrayPutElement(array, &i, &value);
    }
    return array;
}

TEST(SafeArrayToTextTable, ElementsJoinedAndCut) {
    struct Case {
        const char* what;
        SAFEARRAY* array;
        VARTYPE vt;
        std::string text;
    };
    SAFEARRAY* unknowns = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
    std::string cap;
    // The 250 numbers make 250 * 3 + 249 * 2 = 1248 characters, enough to cut at 1000. The cut
    // falls after 200 numbers (998 characters) and one more separator, so the expected text ends
    // in a comma and a space.
    for (int i = 0; i < 250; ++i)
        cap += (i ? ", " : "") + std::string("255");
    const std::vector<Case> cases = {
        {"bytes", Vector<BYTE>(VT_UI1, {16, 0, 0, 192, 221, 1, 2, 3}), VT_UI1, "16, 0, 0, 192, 221, 1, 2, 3"},
        {"booleans", Vector<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE}), VT_BOOL, "True, False"},
        {"numbers", Vector<LONG>(VT_I4, {-5, 70000}), VT_I4, "-5, 70000"},
        {"empty", SafeArrayCreateVector(VT_UI1, 0, 0), VT_UI1, ""},
        {"no conversion", unknowns, VT_UNKNOWN,
         "## Unable to coerce to string.##, ## Unable to coerce to string.##"},
        {"cap", Vector<BYTE>(VT_UI1, std::vector<BYTE>(400, 255)), VT_UI1, cap.substr(0, 1000)},
    };
    for (const Case& c : cases) {
        const std::string text = Narrow(fcportview::SafeArrayToText(c.vt, c.array));
        EXPECT_EQ(c.text, text) << c.what;
        EXPECT_LE(text.size(), 1000u) << c.what;
        SafeArrayDestroy(c.array);
    }
}

// The text also goes to the debugger output, which the machine shows on
// standard error while OSTREL_DEBUG_OUTPUT is set.
TEST(SafeArrayToTextTable, TextGoesToTheDebuggerOutput) {
    SAFEARRAY* array = Vector<BYTE>(VT_UI1, {16, 0, 0, 192});
    ::setenv("OSTREL_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    fcportview::SafeArrayToText(VT_UI1, array);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    ::unsetenv("OSTREL_DEBUG_OUTPUT");
    EXPECT_EQ("16, 0, 0, 192\n", shown);
    ::testing::internal::CaptureStderr();
    // The same call with the variable removed must print nothing, which shows that the setting is
    // read again and not kept from the first call.
    fcportview::SafeArrayToText(VT_UI1, array);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    SafeArrayDestroy(array);
}

TEST(SafeArrayToTextTable, TwoDimensionsAreNotConverted) {
    // Two by four is eight bytes, as many as a world wide name has, so it is the number of
    // dimensions that rules the array out and not its size.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {4, 0}};
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = SafeArrayCreate(VT_UI1, 2, bounds);
    ASSERT_NE(nullptr, value.parray);
    EXPECT_EQ("Too many dimensions", Narrow(fcportview::ArrayPropertyText(value)));
    // Where a world wide name is expected it keeps an empty text.
    char field[64] = "poison";
    fcportview::WwnPropertyToField(value, field);
    EXPECT_STREQ("", field);
    // The variant owns the array through parray, so this frees it and no SafeArrayDestroy may
    // follow.
    VariantClear(&value);
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_NULL;
    std::strcpy(field, "poison");
    fcportview::WwnPropertyToField(null, field);
    EXPECT_STREQ("", field);
}

} // namespace

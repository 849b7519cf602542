// fcportview's conversions, a table each: a world wide name's text to its
// hexadecimal digits.
#include "HbaQueries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// --- WwnTextToHex ---------------------------------------------------------------------------------------

struct WwnCase {
    const char* text;
    const char* hex;
};
class WwnTextToHexTable : public ::testing::TestWithParam<WwnCase> {};
TEST_P(WwnTextToHexTable, WritesTwoDigitsAPiece) {
    const std::string text = GetParam().text;
    const std::u16string wide(text.begin(), text.end());
    char field[64];
    std::memset(field, 'x', sizeof(field));
    fcportview::WwnTextToHex(reinterpret_cast<const OLECHAR*>(wide.c_str()), field, sizeof(field));
    EXPECT_STREQ(GetParam().hex, field) << text;
}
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

} // namespace

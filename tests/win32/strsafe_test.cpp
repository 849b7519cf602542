// strsafe.h's bounded copies, concatenation, formatting and lengths, and
// intsafe.h's checked arithmetic.

#include <intsafe.h>
#include <strsafe.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One call into a destination of `room` characters that starts as `before`.
struct StringRow {
    const char* name;
    // The size the call is told, not the real one: the buffer behind it has 32 characters, so a
    // row may claim fewer but must not claim more.
    size_t room;
    const char* before;
    HRESULT (*call)(char* dest, size_t room);
    HRESULT result;
    const char* after;
};

HRESULT Copy(char* dest, size_t room) {
    return StringCchCopyA(dest, room, "abcdef");
}
HRESULT CopyBytes(char* dest, size_t room) {
    return StringCbCopyA(dest, room, "abcdef");
}
// The limit of 3 is shorter than the source, so "abc" with S_OK shows that stopping at the limit
// counts as success, not as a cut.
HRESULT CopyN(char* dest, size_t room) {
    return StringCchCopyNA(dest, room, "abcdef", 3);
}
HRESULT Cat(char* dest, size_t room) {
    return StringCchCatA(dest, room, "def");
}
HRESULT CatBytes(char* dest, size_t room) {
    return StringCbCatA(dest, room, "def");
}
HRESULT Printf(char* dest, size_t room) {
    return StringCchPrintfA(dest, room, "%s-%03d", "lun", 7);
}
HRESULT PrintfBytes(char* dest, size_t room) {
    return StringCbPrintfA(dest, room, "%s-%03d", "lun", 7);
}

// Room counts the terminating NUL: "abcdef" needs 7, and with room 4 only "abc" fits, the call
// reporting the cut. Room 0 is a parameter error instead and leaves the destination as it was. So
// does an unterminated destination: with room 3 the first three characters of "abcdef" hold no
// NUL, so there is no end to append to.
const StringRow kStringRows[] = {
    {"CopyFits", 7, "", Copy, S_OK, "abcdef"},
    {"CopyCut", 4, "", Copy, STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
    {"CopyIntoNothing", 0, "zz", Copy, STRSAFE_E_INVALID_PARAMETER, "zz"},
    {"CopyBytesCut", 1, "zz", CopyBytes, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
    {"CopyNTakesAtMostN", 16, "", CopyN, S_OK, "abc"},
    {"CatFits", 7, "abc", Cat, S_OK, "abcdef"},
    {"CatCut", 5, "abc", Cat, STRSAFE_E_INSUFFICIENT_BUFFER, "abcd"},
    {"CatOntoAnUnterminatedDestination", 3, "abcdef", Cat, STRSAFE_E_INVALID_PARAMETER, "abcdef"},
    {"CatBytesFits", 16, "", CatBytes, S_OK, "def"},
    {"PrintfFits", 8, "", Printf, S_OK, "lun-007"},
    {"PrintfCut", 5, "", Printf, STRSAFE_E_INSUFFICIENT_BUFFER, "lun-"},
    {"PrintfBytesFits", 16, "", PrintfBytes, S_OK, "lun-007"},
    {"PrintfIntoNothing", 0, "zz", Printf, STRSAFE_E_INVALID_PARAMETER, "zz"},
};

class StringSafe : public ::testing::TestWithParam<StringRow> {};

TEST_P(StringSafe, ResultAndDestination) {
    const StringRow& row = GetParam();
    char buffer[32];
    // The filler makes a missing terminator show: text written without its own NUL would run on
    // into the X characters and fail the comparison below.
    std::memset(buffer, 'X', sizeof buffer);
    std::memcpy(buffer, row.before, std::strlen(row.before) + 1);
    EXPECT_EQ(row.call(buffer, row.room), row.result);
    EXPECT_STREQ(buffer, row.after);
}

INSTANTIATE_TEST_SUITE_P(Rows, StringSafe, ::testing::ValuesIn(kStringRows),
                         [](const ::testing::TestParamInfo<StringRow>& row) {
                             return std::string(row.param.name);
                         });

TEST(StringSafeLength, CountsUpToTheNulWithinTheRoom) {
    // Neither 4 nor 0, so each check below proves that the call wrote the length.
    size_t length = 99;
    EXPECT_EQ(StringCchLengthA("disk", 5, &length), S_OK);
    EXPECT_EQ(length, 4u);
    // The four letters fill the room and the NUL lies just outside it, which is an error that also
    // sets the length to 0.
    EXPECT_EQ(StringCbLengthA("disk", 4, &length), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(StringCchLengthA("disk", STRSAFE_MAX_CCH, nullptr), S_OK);
    // The cast comes before the addition because the limit is the largest 32-bit int, and adding 1
    // to it as an int would overflow.
    EXPECT_EQ(StringCchLengthA("disk", static_cast<size_t>(STRSAFE_MAX_CCH) + 1, &length),
              STRSAFE_E_INVALID_PARAMETER);
}

// Holds what a call gave beside what it should give, so rows of different integer types fit one
// table and one loop.
struct ArithmeticRow {
    const char* name;
    HRESULT result;
    ULONGLONG value;
    HRESULT expected;
    ULONGLONG expectedValue;
};

template <typename T, typename F>
ArithmeticRow Binary(const char* name, F f, T a, T b, HRESULT e, ULONGLONG v) {
    // Starts at 1 because the overflow rows expect 0: a call that fails without touching its
    // output would leave the 1 and be noticed.
    T out = 1;
    HRESULT r = f(a, b, &out);
    return {name, r, static_cast<ULONGLONG>(out), e, v};
}

// As Binary, but source and target types differ, so both are named by the caller and only the
// function's type is deduced.
template <typename From, typename To, typename F>
ArithmeticRow Narrow(const char* name, F f, From a, HRESULT e, ULONGLONG v) {
    To out = 1;
    HRESULT r = f(a, &out);
    return {name, r, static_cast<ULONGLONG>(out), e, v};
}

constexpr HRESULT kOverflow = INTSAFE_E_ARITHMETIC_OVERFLOW;

TEST(IntSafe, ResultsAndOverflows) {
    // The rows sit on both sides of a limit where they can: 0xFFFFFFF0 + 0xF is exactly 0xFFFFFFFF
    // and fits, one more overflows; 0x10000 * 0xFFFF gives 0xFFFF0000, while 0x10000 * 0x10000
    // needs a 33rd bit.
    const ArithmeticRow rows[] = {
        Binary<UINT>("UIntAddFits", UIntAdd, 0xFFFFFFF0u, 0xFu, S_OK, 0xFFFFFFFFu),
        Binary<UINT>("UIntAddOverflows", UIntAdd, 0xFFFFFFF0u, 0x10u, kOverflow, 0),
        Binary<DWORD>("DWordSubUnderflows", DWordSub, 1, 2, kOverflow, 0),
        Binary<ULONG>("ULongMultFits", ULongMult, 0x10000u, 0xFFFFu, S_OK, 0xFFFF0000u),
        Binary<ULONG>("ULongMultOverflows", ULongMult, 0x10000u, 0x10000u, kOverflow, 0),
        Binary<SIZE_T>("SizeTMultByZero", SizeTMult, ~SIZE_T{0}, 0, S_OK, 0),
        Binary<ULONGLONG>("ULongLongAddOverflows", ULongLongAdd, ~0ull, 1, kOverflow, 0),
        Binary<USHORT>("UShortAddOverflows", UShortAdd, 0xFFFF, 1, kOverflow, 0),
        Narrow<ULONGLONG, ULONG>("ULongLongToULongFits", ULongLongToULong, 0xFFFFFFFFull, S_OK, 0xFFFFFFFFu),
        Narrow<ULONGLONG, ULONG>("ULongLongToULongOverflows", ULongLongToULong, 0x100000000ull, kOverflow, 0),
        Narrow<SIZE_T, DWORD>("SizeTToDWordOverflows", SizeTToDWord, SIZE_T{1} << 32, kOverflow, 0),
        Narrow<ULONG, USHORT>("ULongToUShortOverflows", ULongToUShort, 0x10000u, kOverflow, 0),
        Narrow<INT, UINT>("IntToUIntNegative", IntToUInt, -1, kOverflow, 0),
        Narrow<LONG, DWORD>("LongToDWordFits", LongToDWord, 0x7FFFFFFF, S_OK, 0x7FFFFFFFu),
    };
    for (const ArithmeticRow& row : rows) {
        EXPECT_EQ(row.result, row.expected) << row.name;
        EXPECT_EQ(row.value, row.expectedValue) << row.name;
    }
}

} // namespace

// The trace formatter's rules as tables of cases, shared by the driver's
// trace tests and the host agent's twin of the trace (its own code in
// user mode, the same printf subset and the same cut).  Rows take at most
// five arguments, the agent's most; a text argument is passed as its address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trace_cases {

inline uint64_t Text(const char* text) {
    return (uint64_t)(uintptr_t)text;
}

inline const char kAbc[] = "abc";

struct FormatCase {
    const char* format;
    std::vector<uint64_t> args;
    std::string expected;
};

// Each row is checked on its own, so one wrong conversion names itself.
inline const FormatCase kFormatCases[] = {
    // Plain text and %%.
    {"GmDispatchIoControl: no conversion.", {}, "GmDispatchIoControl: no conversion."},
    {"100%% done", {}, "100% done"},
    // d: the low 32 bits, signed.
    {"%d", {(uint64_t)-5}, "-5"},
    {"%d", {0x100000005ULL}, "5"},
    {"%d", {0x80000000ULL}, "-2147483648"},
    {"%ld", {(uint64_t)-1}, "-1"},
    {"%lld", {(uint64_t)-5}, "-5"},
    {"%lld", {0x8000000000000000ULL}, "-9223372036854775808"},
    {"%lld", {0x100000005ULL}, "4294967301"},
    // u, o, x, X.
    {"%u", {(uint64_t)-1}, "4294967295"},
    {"%llu", {~0ULL}, "18446744073709551615"},
    {"%o", {8}, "10"},
    {"%llo", {~0ULL}, "1777777777777777777777"},
    {"%x", {0xABCDEF12}, "abcdef12"},
    {"%X", {0xABCDEF12}, "ABCDEF12"},
    {"%x", {0x1ABCDEF12ULL}, "abcdef12"},
    {"%llx", {0x1ABCDEF12ULL}, "1abcdef12"},
    {"status %08x.", {(uint64_t)(int64_t)(int32_t)0xC0000001}, "status c0000001."},
    // Flags.
    {"%#x", {255}, "0xff"},
    {"%#X", {255}, "0XFF"},
    {"%#x", {0}, "0"},
    {"%#o", {8}, "010"},
    {"%#o", {0}, "0"},
    {"%+d", {5}, "+5"},
    {"%+d", {(uint64_t)-5}, "-5"},
    {"% d", {5}, " 5"},
    {"%+ d", {5}, "+5"},
    {"%05d", {(uint64_t)-42}, "-0042"},
    {"%08x", {0x1234}, "00001234"},
    {"%08X", {0xabc}, "00000ABC"},
    {"%#010x", {0x1234}, "0x00001234"},
    {"%-5d|", {42}, "42   |"},
    {"%-8d|", {(uint64_t)-42}, "-42     |"},
    {"%-05d|", {42}, "42   |"},
    // Width and precision.
    {"%5d", {42}, "   42"},
    {"%.3d", {7}, "007"},
    {"%.0d", {0}, ""},
    {"%8.3d", {7}, "     007"},
    {"%08.3d", {7}, "     007"},
    {"%.5x", {0xab}, "000ab"},
    {"%*d", {5, 42}, "   42"},
    {"%-*d|", {5, 42}, "42   |"},
    {"%*d|", {(uint64_t)-5, 42}, "42   |"},
    {"%.*d", {3, 7}, "007"},
    {"%.*d", {(uint64_t)-1, 7}, "7"},
    {"%*.*d", {6, 3, 7}, "   007"},
    // p and P: every digit of the pointer.
    {"%p", {0x1234}, "0000000000001234"},
    {"%P", {0xabcdefULL}, "0000000000ABCDEF"},
    {"%p", {0xFFFF800012345678ULL}, "ffff800012345678"},
    {"%#p", {0x1234}, "0x0000000000001234"},
    // c.
    {"%c", {'A'}, "A"},
    {"%3c|", {'A'}, "  A|"},
    {"%-3c|", {'A'}, "A  |"},
    {"%c", {0x141}, "A"},
    // s.
    {"%s", {Text(kAbc)}, "abc"},
    {"%5s|", {Text(kAbc)}, "  abc|"},
    {"%-5s|", {Text(kAbc)}, "abc  |"},
    {"%.2s", {Text(kAbc)}, "ab"},
    {"%.*s", {1, Text(kAbc)}, "a"},
    {"%5.1s|", {Text(kAbc)}, "    a|"},
    {"%5.2s|", {Text(kAbc)}, "   ab|"},
    {"%s", {0}, "(null)"},
    // Arguments beyond the count read as 0, a missing text as "(null)".
    {"%d %d", {7}, "7 0"},
    {"%s %s", {Text(kAbc)}, "abc (null)"},
    {"%s", {}, "(null)"},
    {"%x %s %d", {}, "0 (null) 0"},
    // Five arguments, the agent's most.
    {"%d%d%d%d%d", {1, 2, 3, 4, 5}, "12345"},
    // What is no conversion of ours stands as written.
    {"%q", {}, "%q"},
    {"%hd|", {3}, "%hd|"},
    {"abc%", {}, "abc%"},
    {"%-5", {}, "%-5"},
};

// Cut at 255 characters, and bounded while formatting: a huge width or
// precision fills the text, never more.  longText is longer than the cut.
struct BoundCase {
    const char* format;
    std::vector<uint64_t> args;
    std::string expected;
};

inline std::vector<BoundCase> BoundCases(const std::string& longText) {
    return {
        {"%999999999d", {5}, std::string(255, ' ')},
        {"%-999999999d|", {5}, "5" + std::string(254, ' ')},
        {"%0999999999d", {5}, std::string(255, '0')},
        {"%.999999999d", {5}, std::string(255, '0')},
        {"%999999999s", {Text(kAbc)}, std::string(255, ' ')},
        {"%-999999999s", {Text(kAbc)}, "abc" + std::string(252, ' ')},
        {"%.999999999s", {Text(kAbc)}, "abc"},
        {"%*d", {0x7FFFFFFF, 5}, std::string(255, ' ')},
        {"%*d", {0x80000000, 5}, "5" + std::string(254, ' ')},
        {"%.*d", {0x7FFFFFFF, 5}, std::string(255, '0')},
        {"%s", {Text(longText.c_str())}, std::string(255, 'L')},
        {"ab%s", {Text(longText.c_str())}, "ab" + std::string(253, 'L')},
        {"%300s", {Text(kAbc)}, std::string(255, ' ')},
        {"%258s", {Text(kAbc)}, std::string(255, ' ')},
        {"%257s", {Text(kAbc)}, std::string(254, ' ') + "a"},
        {"%260d", {12345}, std::string(255, ' ')},
        {"%258d", {12345}, std::string(253, ' ') + "12"},
    };
}

// The entry-length reader: two digits, either case; a character that is no
// hexadecimal digit counts 0.  An offset of -1 stands for the ring's last
// byte, whose second digit is read from offset 0.
struct LengthCase {
    int64_t offset;
    char first;
    char second;
    uint32_t expected;
};

inline const LengthCase kLengthCases[] = {
    {100, 'f', 'e', 254}, {100, 'F', 'E', 254}, {100, '0', 'a', 10}, {100, '1', '9', 25},
    {100, 'z', 'z', 0},   {100, '1', 'z', 16},  {100, ' ', '8', 8},  {100, 'g', 'G', 0},
    {0, '4', '0', 64},    {-1, '1', 'f', 0x1f},
};

} // namespace trace_cases

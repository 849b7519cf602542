// Tests of the registry hive on its own: files, names, text forms, persistence.

#include "hive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using simreg::Hive;
using simreg::Status;
using simreg::Subkey;
using simreg::Value;

// Value files write the type number in hexadecimal, so a kQword value starts with "hex(b)" and a
// kMultiSz value with "hex(7)".
constexpr uint32_t kQword = 11;
constexpr uint32_t kMultiSz = 7;
constexpr uint32_t kExpandSz = 2;

const std::u16string kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
// SetUp creates this key, so the tests can set values and subkeys under it at once.
const std::u16string kDsm = kServices + u"\\OstrelDSM";

// Gives the four bytes lowest first, whatever the host's byte order: Dword(10) is 0a 00 00 00.
std::vector<uint8_t> Dword(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// REG_SZ data: the text and its terminating NUL, little-endian.
std::vector<uint8_t> Sz(std::u16string_view text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        // Code units are written as they are, so a character beyond U+FFFF becomes its two
        // surrogates, four bytes in all.
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The NUL is two bytes wide. Even an empty text therefore yields two bytes, which is not the
    // same value data as no bytes at all.
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Reads in binary so that the comparison sees the exact bytes, line ends included. A file that
// cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The stream closes on return, so the text is on disk before the hive
// looks at it.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
// The names keep the order of the enumeration, which some tests check.
std::vector<std::u16string> KeyNames(const Hive& hive, std::u16string_view key) {
    std::vector<Subkey> subkeys;
    EXPECT_EQ(hive.EnumerateKeys(key, &subkeys), Status::Success);
    std::vector<std::u16string> names;
    for (const Subkey& s : subkeys)
        names.push_back(s.name);
    return names;
}

// The value counterpart of KeyNames, with the same handling of failure and order.
std::vector<std::u16string> ValueNames(const Hive& hive, std::u16string_view key) {
    std::vector<Value> values;
    EXPECT_EQ(hive.EnumerateValues(key, &values), Status::Success);
    std::vector<std::u16string> names;
    for (const Value& v : values)
        names.push_back(v.name);
    return names;
}

// Gives each test a hive on a temporary directory of its own, already holding the service key.
// Tests reach the same data through hive_, through a second Hive on root_, or directly through the
// files in DsmDir().
class HiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, since mkdtemp replaces the X characters in place with the name
        // it made.
        char pattern[] = "/tmp/ostrel-hive-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        hive_ = std::make_unique<Hive>(root_);
        bool created = false;
        // CreateKey makes just the last component, so this works because a new hive already has
        // Services. A fatal failure here keeps the test body from running.
        ASSERT_EQ(hive_->CreateKey(kDsm, &created), Status::Success);
        ASSERT_TRUE(created);
    }
    void TearDown() override {
        // The hive goes before its directory does. A test may already have reset it, which does no
        // harm.
        hive_.reset();
        std::error_code ec;
        // The overload with an error code reports failures without throwing, so a failed cleanup
        // does not fail the test.
        fs::remove_all(root_, ec);
    }
    // The directory of the service key on disk.
    fs::path DsmDir() const {
        // Key components map to nested directories below "registry", spelled as they were when the
        // key was created.
        return fs::path(root_) / "registry/Machine/System/CurrentControlSet/Services/OstrelDSM";
    }

    std::string root_;
    std::unique_ptr<Hive> hive_;
};

TEST_F(HiveTest, NewHiveHasTheKeysEveryMachineHas) {
    // The hive keeps its tree in a "registry" directory below the root it was given.
    EXPECT_EQ(hive_->Directory(), root_ + "/registry");
    for (const char16_t* key :
         {u"\\Registry", u"\\Registry\\Machine", u"\\Registry\\Machine\\Software",
          u"\\Registry\\Machine\\System", u"\\Registry\\Machine\\System\\CurrentControlSet",
          u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
          u"\\Registry\\Machine\\System\\CurrentControlSet\\Services", u"\\Registry\\User"})
        EXPECT_EQ(hive_->OpenKey(key), Status::Success);
    EXPECT_TRUE(fs::is_directory(DsmDir()));
}

TEST_F(HiveTest, ValuesAndKeysSurviveANewHiveOnTheSameRoot) {
    bool created = false;
    ASSERT_EQ(hive_->CreateKey(kDsm + u"\\Parameters", &created), Status::Success);
    ASSERT_EQ(hive_->SetValue(kDsm + u"\\Parameters", u"RetryCount", simreg::kTypeDword, Dword(7)),
              Status::Success);
    ASSERT_EQ(hive_->SetValue(kDsm, u"DisplayName", simreg::kTypeSz, Sz(u"Ostrel DSM")), Status::Success);
    // Destroying the first hive leaves the files as the only source for what the second one reads.
    hive_.reset();

    Hive again(root_);
    Value value;
    ASSERT_EQ(again.QueryValue(kDsm + u"\\Parameters", u"RetryCount", &value), Status::Success);
    EXPECT_EQ(value.name, u"RetryCount");
    EXPECT_EQ(value.type, simreg::kTypeDword);
    EXPECT_EQ(value.data, Dword(7));
    ASSERT_EQ(again.QueryValue(kDsm, u"DisplayName", &value), Status::Success);
    EXPECT_EQ(value.type, simreg::kTypeSz);
    EXPECT_EQ(value.data, Sz(u"Ostrel DSM"));
    // Creating a key that exists succeeds and leaves it alone; only the created flag tells the two
    // outcomes apart.
    EXPECT_EQ(again.CreateKey(kDsm + u"\\Parameters", &created), Status::Success);
    EXPECT_FALSE(created);
}

// Neither hive may answer from a stale copy: a write or delete through one has to show in the next
// query through the other, without reopening.
TEST_F(HiveTest, TwoHivesOnOneRootSeeEachOthersWrites) {
    Hive other(root_);
    ASSERT_EQ(hive_->SetValue(kDsm, u"Policy", simreg::kTypeDword, Dword(1)), Status::Success);
    Value value;
    ASSERT_EQ(other.QueryValue(kDsm, u"Policy", &value), Status::Success);
    EXPECT_EQ(value.data, Dword(1));
    ASSERT_EQ(other.SetValue(kDsm, u"policy", simreg::kTypeDword, Dword(2)), Status::Success);
    ASSERT_EQ(hive_->QueryValue(kDsm, u"POLICY", &value), Status::Success);
    EXPECT_EQ(value.data, Dword(2));
    // The second write used "policy" but replaced the data of the existing value, whose name stays
    // as first written.
    EXPECT_EQ(value.name, u"Policy");
    ASSERT_EQ(other.DeleteValue(kDsm, u"Policy"), Status::Success);
    EXPECT_EQ(hive_->QueryValue(kDsm, u"Policy", &value), Status::NotFound);
}

// ---------------------------------------------------------------------------
// Case: insensitive lookups, preserved spelling.
TEST_F(HiveTest, KeyLookupIgnoresCaseAndKeepsTheFirstSpelling) {
    EXPECT_EQ(hive_->OpenKey(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\ostreldsm"),
              Status::Success);
    // Set to true beforehand so that the expected false must come from CreateKey.
    bool created = true;
    ASSERT_EQ(hive_->CreateKey(kServices + u"\\OSTRELDSM", &created), Status::Success);
    EXPECT_FALSE(created);
    // The parents are found whatever their case, and the new directory goes into the existing
    // OstrelDSM instead of a second tree in the other spelling.
    ASSERT_EQ(
        hive_->CreateKey(u"\\registry\\MACHINE\\system\\CurrentControlSet\\services\\ostreldsm\\Parameters",
                         &created),
        Status::Success);
    EXPECT_TRUE(created);
    EXPECT_EQ(KeyNames(*hive_, kServices), std::vector<std::u16string>{u"OstrelDSM"});
    EXPECT_EQ(KeyNames(*hive_, kDsm), std::vector<std::u16string>{u"Parameters"});
    EXPECT_TRUE(fs::is_directory(DsmDir() / "Parameters"));
}

TEST_F(HiveTest, ValueLookupIgnoresCaseAndAWriteKeepsTheFirstSpelling) {
    ASSERT_EQ(hive_->SetValue(kDsm, u"LoadBalancePolicy", simreg::kTypeDword, Dword(3)), Status::Success);
    ASSERT_EQ(hive_->SetValue(kDsm, u"LOADBALANCEPOLICY", simreg::kTypeDword, Dword(4)), Status::Success);
    EXPECT_EQ(ValueNames(*hive_, kDsm), std::vector<std::u16string>{u"LoadBalancePolicy"});
    // The write in capitals must find and reuse the first file. A second file beside it would
    // leave two values that differ only in case.
    EXPECT_TRUE(fs::exists(DsmDir() / "@LoadBalancePolicy"));
    EXPECT_FALSE(fs::exists(DsmDir() / "@LOADBALANCEPOLICY"));
    Value value;
    ASSERT_EQ(hive_->QueryValue(kDsm, u"loadbalancepolicy", &value), Status::Success);
    EXPECT_EQ(value.name, u"LoadBalancePolicy");
    EXPECT_EQ(value.data, Dword(4));
    EXPECT_EQ(hive_->DeleteValue(kDsm, u"loadBalancePolicy"), Status::Success);
    EXPECT_TRUE(ValueNames(*hive_, kDsm).empty());
}

// Case is folded for ASCII letters alone: the capital and small e with acute are different names,
// while "TAT" still matches "tat" after the same accented letter.
TEST_F(HiveTest, NonAsciiLettersAreComparedExactly) {
    ASSERT_EQ(hive_->SetValue(kDsm, u"\u00e9tat", simreg::kTypeDword, Dword(1)), Status::Success);
    Value value;
    EXPECT_EQ(hive_->QueryValue(kDsm, u"\u00c9TAT", &value), Status::NotFound);
    EXPECT_EQ(hive_->QueryValue(kDsm, u"\u00e9TAT", &value), Status::Success);
}

// Such files can only be made by hand, since SetValue reuses an existing spelling. The test needs
// a file system that tells case apart.
TEST_F(HiveTest, HandMadeEntriesDifferingOnlyInCasePreferTheExactName) {
    WriteText(DsmDir() / "@Mode", "dword:00000001\n");
    WriteText(DsmDir() / "@MODE", "dword:00000002\n");
    WriteText(DsmDir() / "@mode", "dword:00000003\n");
    Value value;
    ASSERT_EQ(hive_->QueryValue(kDsm, u"mode", &value), Status::Success);
    EXPECT_EQ(value.data, Dword(3));
    ASSERT_EQ(hive_->QueryValue(kDsm, u"MODE", &value), Status::Success);
    EXPECT_EQ(value.data, Dword(2));
    // No file has this exact spelling, so sorting decides: capitals come before small letters,
    // which puts "MODE" ahead of "Mode" and "mode".
    ASSERT_EQ(hive_->QueryValue(kDsm, u"mOdE", &value), Status::Success); // first in sorted order
    EXPECT_EQ(value.name, u"MODE");
}

// ---------------------------------------------------------------------------
// Names with characters the file system or the layout reserves.
struct OddName {
    std::u16string name;
    std::string onDisk; // escaped, without the "@" of a value file
};

// "%" is escaped wherever it stands, so "%41" becomes "%2541" and does not come back as "A". A dot
// is escaped just at the start: ".." becomes "%2E.", which no longer means the parent directory,
// and "mid.dot" stays. A leading "@" is escaped because it marks value files. Control characters
// are escaped too, while other non-ASCII text is stored as plain UTF-8.
const OddName kOddNames[] = {
    {u"a/b", "a%2Fb"},
    {u"@home", "%40home"},
    {u"50%", "50%25"},
    {u"%41", "%2541"},
    {u".", "%2E"},
    {u"..", "%2E."},
    {u".hidden", "%2Ehidden"},
    {u"mid.dot", "mid.dot"},
    {u"tab\there", "tab%09here"},
    {u"line\nbreak", "line%0Abreak"},
    {u"del\x7f", "del%7F"},
    {u"with space", "with space"},
    {u"caf\u00e9", "caf\xc3\xa9"},
    {u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
    {u"\U0001F600", "\xf0\x9f\x98\x80"},
};

TEST_F(HiveTest, OddNamesEscapeAsDocumentedAndRoundTrip) {
    for (const OddName& odd : kOddNames) {
        // Names the row in a failure message, since all rows run in one test.
        SCOPED_TRACE(odd.onDisk);
        std::string escaped;
        ASSERT_TRUE(Hive::EscapeName(odd.name, &escaped));
        EXPECT_EQ(escaped, odd.onDisk);
        std::u16string back;
        ASSERT_TRUE(Hive::UnescapeName(escaped, &back));
        EXPECT_EQ(back, odd.name);
    }
}

TEST_F(HiveTest, OddKeyNamesBecomeDirectoriesAndEnumerateUnchanged) {
    std::vector<std::u16string> expected;
    for (const OddName& odd : kOddNames) {
        SCOPED_TRACE(odd.onDisk);
        bool created = false;
        ASSERT_EQ(hive_->CreateKey(kDsm + u"\\" + odd.name, &created), Status::Success);
        EXPECT_TRUE(created);
        EXPECT_TRUE(fs::is_directory(DsmDir() / odd.onDisk));
        EXPECT_EQ(hive_->OpenKey(kDsm + u"\\" + odd.name), Status::Success);
        expected.push_back(odd.name);
    }
    // Both lists are sorted the same way, so this compares which names came back and not their
    // order.
    std::vector<std::u16string> names = KeyNames(*hive_, kDsm);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(HiveTest, OddValueNamesBecomeAtFilesAndReadBack) {
    for (const OddName& odd : kOddNames) {
        SCOPED_TRACE(odd.onDisk);
        ASSERT_EQ(hive_->SetValue(kDsm, odd.name, simreg::kTypeDword, Dword(42)), Status::Success);
        // The "@" is added after escaping, so the value "@home" is stored as "@%40home".
        EXPECT_TRUE(fs::is_regular_file(DsmDir() / ("@" + odd.onDisk)));
        Value value;
        ASSERT_EQ(hive_->QueryValue(kDsm, odd.name, &value), Status::Success);
        EXPECT_EQ(value.name, odd.name);
    }
    // A backslash is an ordinary character in a value name.
    ASSERT_EQ(hive_->SetValue(kDsm, u"a\\b", simreg::kTypeDword, Dword(1)), Status::Success);
    EXPECT_TRUE(fs::is_regular_file(DsmDir() / "@a\\b"));
    // One value for each odd name plus "a\b"; a name lost or stored twice would change the count.
    EXPECT_EQ(ValueNames(*hive_, kDsm).size(), std::size(kOddNames) + 1);
    // Values never appear as subkeys.
    EXPECT_TRUE(KeyNames(*hive_, kDsm).empty());
}

// The default value has an empty name, which leaves just the "@" that marks value files.
TEST_F(HiveTest, TheDefaultValueIsTheFileAt) {
    ASSERT_EQ(hive_->SetValue(kDsm, u"", simreg::kTypeSz, Sz(u"default")), Status::Success);
    EXPECT_EQ(ReadText(DsmDir() / "@"), "\"default\"\n");
    Value value;
    ASSERT_EQ(hive_->QueryValue(kDsm, u"", &value), Status::Success);
    EXPECT_EQ(value.name, u"");
    EXPECT_EQ(value.data, Sz(u"default"));
}

TEST_F(HiveTest, UnpairedSurrogatesAndBadEscapesAreRefused) {
    std::string escaped;
    // A surrogate without its partner has no valid UTF-8 form, so there is no file name to give
    // it.
    EXPECT_FALSE(Hive::EscapeName(std::u16string(1, u'\xd800'), &escaped));
    EXPECT_FALSE(Hive::EscapeName(u"x" + std::u16string(1, u'\xdc00'), &escaped));
    std::u16string name;
    // A "%" must be followed by two hexadecimal digits; here the name ends too early.
    EXPECT_FALSE(Hive::UnescapeName("50%", &name));
    EXPECT_FALSE(Hive::UnescapeName("%4", &name));
    EXPECT_FALSE(Hive::UnescapeName("%zz", &name));
    EXPECT_FALSE(Hive::UnescapeName("\xc3", &name));      // truncated UTF-8
    EXPECT_FALSE(Hive::UnescapeName("\xc0\xaf", &name));  // overlong
    // The escapes decode to bytes that would stand for U+D800. The UTF-8 check thus applies to the
    // decoded bytes, not just to the text as written.
    EXPECT_FALSE(Hive::UnescapeName("%ED%A0%80", &name)); // an encoded surrogate
    // Hexadecimal digits are accepted in either case, although EscapeName writes capitals.
    EXPECT_TRUE(Hive::UnescapeName("%2e%2E", &name));
    EXPECT_EQ(name, u"..");
    bool created = false;
    // Through the hive the same failure surfaces as NameInvalid, for keys and for values.
    EXPECT_EQ(hive_->CreateKey(kDsm + u"\\" + std::u16string(1, u'\xd800'), &created), Status::NameInvalid);
    EXPECT_EQ(hive_->SetValue(kDsm, std::u16string(1, u'\xdbff'), simreg::kTypeDword, Dword(1)),
              Status::NameInvalid);
}

// ---------------------------------------------------------------------------
// The text of value files.
struct TextCase {
    const char* what;
    uint32_t type;
    // The raw value bytes, which need not suit the type: several rows hold data that its type
    // would not normally have.
    std::vector<uint8_t> data;
    std::string text;
};

// Shared by the tests that write and read value files. The readable forms serve only data they can
// reproduce exactly: a dword needs four bytes, a string an even length, one NUL at its end, valid
// UTF-16 and no newline. Other data falls back to hex with the type, so a dword of bytes 01 02
// becomes "hex(4):01,02". An empty string is two quotes, but a string of no bytes is "hex(1):",
// which keeps them distinct.
std::vector<TextCase> TextCases() {
    return {
        {"dword", simreg::kTypeDword, Dword(10), "dword:0000000a\n"},
        {"dword max", simreg::kTypeDword, Dword(0xFFFFFFFF), "dword:ffffffff\n"},
        {"dword of 2 bytes", simreg::kTypeDword, {0x01, 0x02}, "hex(4):01,02\n"},
        {"dword of 0 bytes", simreg::kTypeDword, {}, "hex(4):\n"},
        {"string", simreg::kTypeSz, Sz(u"Round Robin"), "\"Round Robin\"\n"},
        {"string with escapes", simreg::kTypeSz, Sz(u"C:\\dir \"q\""), "\"C:\\\\dir \\\"q\\\"\"\n"},
        {"empty string", simreg::kTypeSz, Sz(u""), "\"\"\n"},
        {"string in UTF-8", simreg::kTypeSz, Sz(u"\u00e9\U0001F600"), "\"\xc3\xa9\xf0\x9f\x98\x80\"\n"},
        {"string without its NUL", simreg::kTypeSz, {'a', 0}, "hex(1):61,00\n"},
        {"string with a newline", simreg::kTypeSz, Sz(u"a\nb"), "hex(1):61,00,0a,00,62,00,00,00\n"},
        {"string with an inner NUL",
         simreg::kTypeSz,
         {'a', 0, 0, 0, 'b', 0, 0, 0},
         "hex(1):61,00,00,00,62,00,00,00\n"},
        {"string of odd length", simreg::kTypeSz, {'a', 0, 0}, "hex(1):61,00,00\n"},
        {"string with a lone surrogate", simreg::kTypeSz, {0x00, 0xD8, 0, 0}, "hex(1):00,d8,00,00\n"},
        {"empty data string", simreg::kTypeSz, {}, "hex(1):\n"},
        {"binary", simreg::kTypeBinary, {0x01, 0xAB, 0x00, 0xFF}, "hex:01,ab,00,ff\n"},
        {"empty binary", simreg::kTypeBinary, {}, "hex:\n"},
        {"qword", kQword, {1, 2, 3, 4, 5, 6, 7, 8}, "hex(b):01,02,03,04,05,06,07,08\n"},
        {"multi string", kMultiSz, {'a', 0, 0, 0, 0, 0}, "hex(7):61,00,00,00,00,00\n"},
        {"expand string", kExpandSz, Sz(u"%x%"), "hex(2):25,00,78,00,25,00,00,00\n"},
        {"none", 0, {0x5A}, "hex(0):5a\n"},
        {"large type", 0xFFFF0001u, {0x00}, "hex(ffff0001):00\n"},
    };
}

TEST_F(HiveTest, ValueFilesHoldTheDocumentedText) {
    for (const TextCase& c : TextCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Hive::FormatValue(c.type, c.data), c.text);
        // All rows write the same value, so each write must replace both the type and the text of
        // the row before.
        ASSERT_EQ(hive_->SetValue(kDsm, u"V", c.type, c.data), Status::Success);
        EXPECT_EQ(ReadText(DsmDir() / "@V"), c.text);
    }
}

TEST_F(HiveTest, EveryValueReadsBackWithItsExactBytes) {
    for (const TextCase& c : TextCases()) {
        SCOPED_TRACE(c.what);
        uint32_t type = 0xDEAD;
        // Starts with a wrong type and a stray byte, so ParseValue must overwrite both, even where
        // the expected data is empty.
        std::vector<uint8_t> data{0xEE};
        ASSERT_TRUE(Hive::ParseValue(c.text, &type, &data));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
        ASSERT_EQ(hive_->SetValue(kDsm, u"V", c.type, c.data), Status::Success);
        // A new hive on the same root reads the value from its file.
        Hive again(root_);
        Value value;
        ASSERT_EQ(again.QueryValue(kDsm, u"V", &value), Status::Success);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
    }
}

// Reading accepts more than FormatValue writes: fewer than eight dword digits, capitals, CR LF or
// no line end, trailing blanks, and blanks around the commas. "hex(B)" gives type 11 just as
// "hex(b)" does.
TEST_F(HiveTest, HandEditedFilesInTheLenientFormsParse) {
    struct {
        const char* text;
        uint32_t type;
        std::vector<uint8_t> data;
    } const cases[] = {
        {"dword:A", simreg::kTypeDword, Dword(10)},
        {"dword:0000000A\r\n", simreg::kTypeDword, Dword(10)},
        {"dword:12345678  \n", simreg::kTypeDword, Dword(0x12345678)},
        {"hex: 01 , AB,ff", simreg::kTypeBinary, {0x01, 0xAB, 0xFF}},
        {"hex(B):00,00,00,00,00,00,00,01", kQword, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"\"no newline\"", simreg::kTypeSz, Sz(u"no newline")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(Hive::ParseValue(c.text, &type, &data));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
}

TEST_F(HiveTest, UnparsableFilesReadAsAbsentValues) {
    // The limits of that leniency: the "dword" prefix must be in small letters, a dword has one to
    // eight digits, a hex byte exactly two, and a list no empty item. A string must close its
    // quote with nothing but blanks or a line end after it, hold valid UTF-8 and use known
    // escapes.
    const char* const broken[] = {
        "",
        "garbage",
        "dword:",
        "dword:123456789",
        "dword:12g4",
        "DWORD:00000001",
        "hex:1,02",
        "hex:01,",
        "hex:01,,02",
        "hex(:01",
        "hex():01",
        "hex(123456789):01",
        "hex(4)01",
        "\"unterminated",
        "\"bad \\n escape\"",
        "\"trailing\" x",
        "\"\xc3\"",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        EXPECT_FALSE(Hive::ParseValue(text, &type, &data));
        WriteText(DsmDir() / "@Broken", text);
        Value value;
        // A broken file is treated as if it were not there, both by a query and in the
        // enumeration, instead of giving an error of its own.
        EXPECT_EQ(hive_->QueryValue(kDsm, u"Broken", &value), Status::NotFound);
        EXPECT_TRUE(ValueNames(*hive_, kDsm).empty());
    }
    // A write replaces the broken file.
    ASSERT_EQ(hive_->SetValue(kDsm, u"Broken", simreg::kTypeDword, Dword(5)), Status::Success);
    EXPECT_EQ(ReadText(DsmDir() / "@Broken"), "dword:00000005\n");
}

// ---------------------------------------------------------------------------
// Keys, values and enumerations.
TEST_F(HiveTest, CreateKeyMakesOnlyTheLastComponent) {
    bool created = true;
    // The parent A is missing, so the call fails, clears the created flag and leaves nothing
    // behind, not even A.
    EXPECT_EQ(hive_->CreateKey(kDsm + u"\\A\\B", &created), Status::NotFound);
    EXPECT_FALSE(created);
    EXPECT_EQ(hive_->OpenKey(kDsm + u"\\A"), Status::NotFound);
    EXPECT_FALSE(fs::exists(DsmDir() / "A"));
    ASSERT_EQ(hive_->CreateKey(kDsm + u"\\A", &created), Status::Success);
    EXPECT_TRUE(created);
    ASSERT_EQ(hive_->CreateKey(kDsm + u"\\A\\B", &created), Status::Success);
    EXPECT_TRUE(created);
    // The path in small letters finds both existing keys, so nothing is made.
    ASSERT_EQ(hive_->CreateKey(kDsm + u"\\a\\b", &created), Status::Success);
    EXPECT_FALSE(created);
    ASSERT_EQ(hive_->CreateKey(u"\\Registry", &created), Status::Success);
    EXPECT_FALSE(created);
}

TEST_F(HiveTest, MalformedKeyPathsAreInvalidNames) {
    // A path must begin with the whole component "\Registry", and no component may be empty, which
    // rules out doubled and trailing backslashes. The last entry is one character over the longest
    // component.
    const std::u16string bad[] = {
        u"",
        u"Registry\\Machine",
        u"\\Machine\\System",
        u"\\Registry\\",
        u"\\Registry\\Machine\\",
        u"\\Registry\\\\Machine",
        u"\\Registryx\\Machine",
        kDsm + u"\\" + std::u16string(256, u'k'),
    };
    for (const std::u16string& path : bad) {
        bool created = false;
        EXPECT_EQ(hive_->OpenKey(path), Status::NameInvalid);
        EXPECT_EQ(hive_->CreateKey(path, &created), Status::NameInvalid);
        Value value;
        EXPECT_EQ(hive_->QueryValue(path, u"x", &value), Status::NameInvalid);
    }
    bool created = false;
    // The limit is 255 bytes for the escaped name on disk, so 255 plain letters just fit.
    EXPECT_EQ(hive_->CreateKey(kDsm + u"\\" + std::u16string(255, u'k'), &created), Status::Success);
    EXPECT_TRUE(created);
    // 86 characters escape to 258 bytes.
    EXPECT_EQ(hive_->CreateKey(kDsm + u"\\" + std::u16string(86, u'/'), &created), Status::NameInvalid);
    // The "@" takes one of the 255 bytes, so a value name has room for 254 plain letters.
    EXPECT_EQ(hive_->SetValue(kDsm, std::u16string(255, u'v'), simreg::kTypeDword, Dword(1)),
              Status::NameInvalid);
    EXPECT_EQ(hive_->SetValue(kDsm, std::u16string(254, u'v'), simreg::kTypeDword, Dword(1)),
              Status::Success);
}

TEST_F(HiveTest, ValuesOfAMissingKeyAreNotFound) {
    const std::u16string missing = kDsm + u"\\Missing";
    Value value;
    EXPECT_EQ(hive_->QueryValue(missing, u"x", &value), Status::NotFound);
    // Writing a value does not create its key; the check for the directory at the end confirms
    // that no call made it.
    EXPECT_EQ(hive_->SetValue(missing, u"x", simreg::kTypeDword, Dword(1)), Status::NotFound);
    EXPECT_EQ(hive_->DeleteValue(missing, u"x"), Status::NotFound);
    std::vector<Subkey> subkeys;
    std::vector<Value> values;
    EXPECT_EQ(hive_->EnumerateKeys(missing, &subkeys), Status::NotFound);
    EXPECT_EQ(hive_->EnumerateValues(missing, &values), Status::NotFound);
    EXPECT_FALSE(fs::exists(DsmDir() / "Missing"));
}

TEST_F(HiveTest, DeleteValueRemovesTheFileAndOnlyThatValue) {
    ASSERT_EQ(hive_->SetValue(kDsm, u"Keep", simreg::kTypeDword, Dword(1)), Status::Success);
    ASSERT_EQ(hive_->SetValue(kDsm, u"Drop", simreg::kTypeDword, Dword(2)), Status::Success);
    EXPECT_EQ(hive_->DeleteValue(kDsm, u"Absent"), Status::NotFound);
    // The name is matched without case, so the file "@Drop" is the one removed; asking again finds
    // nothing.
    ASSERT_EQ(hive_->DeleteValue(kDsm, u"DROP"), Status::Success);
    EXPECT_FALSE(fs::exists(DsmDir() / "@Drop"));
    EXPECT_EQ(hive_->DeleteValue(kDsm, u"Drop"), Status::NotFound);
    EXPECT_EQ(ValueNames(*hive_, kDsm), std::vector<std::u16string>{u"Keep"});
}

TEST_F(HiveTest, DeleteKeyRemovesALeafWithItsValuesAndRefusesAParent) {
    bool created = false;
    const std::u16string child = kDsm + u"\\Child";
    ASSERT_EQ(hive_->CreateKey(child, &created), Status::Success);
    ASSERT_EQ(hive_->SetValue(child, u"", simreg::kTypeDword, Dword(1)), Status::Success);
    ASSERT_EQ(hive_->SetValue(child, u"Named", simreg::kTypeDword, Dword(2)), Status::Success);
    // Values do not stand in the way of deleting a key, but a subkey does, and the refusal is
    // reported as NameInvalid.
    EXPECT_EQ(hive_->DeleteKey(kDsm), Status::NameInvalid); // it has a subkey
    EXPECT_EQ(hive_->OpenKey(kDsm), Status::Success);
    EXPECT_EQ(hive_->DeleteKey(u"\\Registry"), Status::NameInvalid);
    ASSERT_EQ(hive_->DeleteKey(kDsm + u"\\CHILD"), Status::Success);
    EXPECT_FALSE(fs::exists(DsmDir() / "Child"));
    EXPECT_EQ(hive_->DeleteKey(child), Status::NotFound);
    EXPECT_EQ(hive_->DeleteKey(kDsm), Status::Success); // a leaf now
    EXPECT_EQ(hive_->OpenKey(kDsm), Status::NotFound);
}

TEST_F(HiveTest, EnumerationsAreSortedWithoutRegardToCase) {
    bool created = false;
    // The same names serve for keys and values. They do not clash on disk, where the key is the
    // directory "delta" and the value the file "@delta".
    for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) {
        ASSERT_EQ(hive_->CreateKey(kDsm + u"\\" + name, &created), Status::Success);
        ASSERT_EQ(hive_->SetValue(kDsm, name, simreg::kTypeDword, Dword(0)), Status::Success);
    }
    const std::vector<std::u16string> sorted{u"Alpha", u"Bravo", u"charlie", u"delta"};
    EXPECT_EQ(KeyNames(*hive_, kDsm), sorted);
    EXPECT_EQ(ValueNames(*hive_, kDsm), sorted);
    std::vector<Value> values;
    ASSERT_EQ(hive_->EnumerateValues(kDsm, &values), Status::Success);
    // The enumeration returns complete values, with type and data, so no query for each name is
    // needed.
    for (const Value& v : values) {
        EXPECT_EQ(v.type, simreg::kTypeDword);
        EXPECT_EQ(v.data, Dword(0));
    }
}

TEST_F(HiveTest, StrayEntriesAreNotPartOfTheHive) {
    WriteText(DsmDir() / ".tmp.123.4", "dword:00000001\n"); // a write in progress
    WriteText(DsmDir() / "README", "not a value\n");        // a file without "@"
    fs::create_directory(DsmDir() / ".snapshot");
    fs::create_directory(DsmDir() / "@dir");       // a directory with "@"
    fs::create_directory(DsmDir() / "bad%escape"); // does not unescape
    WriteText(DsmDir() / "@bad%zz", "dword:00000001\n");
    // A key has to be a directory and a value a regular file starting with "@", and both names
    // must unescape. What fails this, or starts with a dot, is left out without an error.
    EXPECT_TRUE(KeyNames(*hive_, kDsm).empty());
    EXPECT_TRUE(ValueNames(*hive_, kDsm).empty());
    Value value;
    EXPECT_EQ(hive_->QueryValue(kDsm, u"dir", &value), Status::NotFound);
    // README is a file, so it cannot be opened as a key even though its name would be valid.
    EXPECT_EQ(hive_->OpenKey(kDsm + u"\\README"), Status::NotFound);
}

TEST_F(HiveTest, SubkeysReportARecentLastWriteTime) {
    bool created = false;
    ASSERT_EQ(hive_->CreateKey(kDsm + u"\\Parameters", &created), Status::Success);
    std::vector<Subkey> subkeys;
    ASSERT_EQ(hive_->EnumerateKeys(kDsm, &subkeys), Status::Success);
    ASSERT_EQ(subkeys.size(), 1u);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Last write times count 100-nanosecond steps from the year 1601. The constant is the distance
    // to 1970, where the system clock starts, and a microsecond is ten steps.
    const int64_t now1601 =
        116444736000000000LL + std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10;
    // One second is 10000000 steps, so the time may lie at most one second ahead of the clock and
    // ten minutes behind it.
    EXPECT_LE(subkeys[0].lastWriteTime, now1601 + 10000000);
    EXPECT_GE(subkeys[0].lastWriteTime, now1601 - 600LL * 10000000);
}

TEST_F(HiveTest, WritingLeavesNoTemporaryFiles) {
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_EQ(hive_->SetValue(kDsm, u"Counter", simreg::kTypeDword, Dword(i)), Status::Success);
    std::vector<std::string> entries;
    // Lists the directory itself, because the hive's own enumeration skips names with a leading
    // dot and would hide a leftover ".tmp" file.
    for (const auto& entry : fs::directory_iterator(DsmDir()))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"@Counter"});
}

} // namespace

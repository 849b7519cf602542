/*
 * Checks what is read out of log lines and how keywords are explained, all on text in memory. Most
 * tests go through HarvestOf, which splits the text with a LineStore, parses line after line into
 * one Harvest and then finishes it; the lists are compared after that. The order in the lists is
 * part of the result: stamps come sorted, and the keywords of one line come in table order. The
 * last tests turn to the separate table of explanations and to the text ExplainKeywords builds
 * from it for a single line.
 */
#include "LogAnalysis.h"
#include "LogParser.h"
#include "loganalyzer_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvxlog::Harvest;
using qvxlog::LineStore;
using Texts = std::vector<std::string>;

namespace {

// One Harvest gathers all the lines, because duplicates and the greatest stamp so far reach across
// lines. FinishHarvest comes once, after the last line. The store ends with this function, so the
// harvest returned must own its text and not point into the store.
Harvest HarvestOf(const std::string& bytes) {
    LineStore store;
    store.Assign(bytes);
    Harvest harvest;
    for (size_t i = 0; i < store.Count(); ++i)
        qvxlog::ParseLogLine(store.Line(i), &harvest);
    qvxlog::FinishHarvest(&harvest);
    return harvest;
}

// What the fixture log gives, list by list.
struct HarvestCase {
    const char* name;
    // A plain function pointer that picks the list to compare. The lambdas in the rows convert to
    // it as long as they capture nothing.
    Texts (*list)(const Harvest&);
    Texts expected;
};

class FixtureHarvest : public ::testing::TestWithParam<HarvestCase> {};

// Each row parses the whole fixture log again and looks at one list, so a failure names the list
// that is wrong.
TEST_P(FixtureHarvest, ListsWhatTheLinesHold) {
    const HarvestCase& c = GetParam();
    EXPECT_EQ(c.list(HarvestOf(qvxlog_test::FixtureLog())), c.expected);
}

// In the keywords row "registered" comes from inside "unregistered", as the search goes by
// substring. The fixture's "oldState 1, newState 2" adds no keyword, and "non-prefered" comes last
// because its line does: table order holds within a line, not across the log.
INSTANTIATE_TEST_SUITE_P(
    Lists, FixtureHarvest,
    ::testing::Values(
        // Each identifier once; nothing from "MPD-table" (no dash after it).
        HarvestCase{"LunsOnceEach",
                    [](const Harvest& h) { return h.luns; },
                    {"60050768ABCDEF01", "60050768FFFF0001"}},
        HarvestCase{"NtStatus", [](const Harvest& h) { return h.values[qvxlog::kNtStatus]; }, {"c0000185"}},
        // The comma after it removed.
        HarvestCase{"SrbStatus", [](const Harvest& h) { return h.values[qvxlog::kSrbStatus]; }, {"0x04"}},
        // "18." ends at the full stop.
        HarvestCase{
            "ScsiStatus", [](const Harvest& h) { return h.values[qvxlog::kScsiStatus]; }, {"02", "18"}},
        HarvestCase{"Sense", [](const Harvest& h) { return h.values[qvxlog::kSense]; }, {"06/29/00"}},
        // At the line's end.
        HarvestCase{"Cdb", [](const Harvest& h) { return h.values[qvxlog::kCdb]; }, {"2a"}},
        // The entry line gives its stamp alone; "Error:" and the bare line
        // give none.
        HarvestCase{"TimeStamps",
                    [](const Harvest& h) { return h.times; },
                    {"04/12 10:11:12", "04/12 10:11:13", "04/12 10:11:14", "04/12 10:11:15", "04/12 10:11:16",
                     "04/12 10:11:18", "04/12 10:11:19"}},
        // Table order within a line: "reservation lost" is tested first.
        HarvestCase{"Keywords",
                    [](const Harvest& h) { return h.keywords; },
                    {"reservation lost", "registered", "unregistered", "non-prefered"}},
        // Its own line's stamp is the greatest so far.
        HarvestCase{"LoadTime", [](const Harvest& h) { return h.loadTimes; }, {"04/12 10:11:12"}}),
    [](const ::testing::TestParamInfo<HarvestCase>& row) { return std::string(row.param.name); });

// Guards the values at a line's end: a carriage return left on the line would turn the fixture's
// "2a" into "2a\r", and the lists would differ.
TEST(ParseLogLine, CrLfGivesTheSameHarvestAsLf) {
    Harvest lf = HarvestOf(qvxlog_test::FixtureLog("\n"));
    Harvest crlf = HarvestOf(qvxlog_test::FixtureLog("\r\n"));
    EXPECT_EQ(crlf.luns, lf.luns);
    EXPECT_EQ(crlf.values, lf.values);
    EXPECT_EQ(crlf.times, lf.times);
    EXPECT_EQ(crlf.keywords, lf.keywords);
    EXPECT_EQ(crlf.loadTimes, lf.loadTimes);
}

// Single lines and what each adds.
struct LineCase {
    const char* name;
    // Written without line ends; the test adds one to each.
    Texts lines;
    // The four expected lists follow, filled by position in the rows, so their order here must not
    // change. An empty one demands that nothing was added.
    Texts luns;
    Texts times;
    Texts keywords;
    Texts loadTimes;
};

class ParseLines : public ::testing::TestWithParam<LineCase> {};

// The status values are not compared here; the rows are about LUNs, stamps, keywords and load
// times.
TEST_P(ParseLines, Harvest) {
    const LineCase& c = GetParam();
    std::string bytes;
    for (const std::string& line : c.lines)
        bytes += line + "\n";
    Harvest h = HarvestOf(bytes);
    EXPECT_EQ(h.luns, c.luns);
    EXPECT_EQ(h.times, c.times);
    EXPECT_EQ(h.keywords, c.keywords);
    EXPECT_EQ(h.loadTimes, c.loadTimes);
}

// In StampsOutOfOrder the load lines are the second, fourth and sixth. The greatest stamps up to
// them are :20, :25 and :25, so the load times repeat, while :01, which stands on two lines, is
// listed once among the stamps. A load line's own stamp counts only when it is the greatest: the
// second line carries :05 and still gives :20. KeywordsInTableOrder names its keywords in the
// reverse of the table's order, so a list built in the order of the text would fail; "registered"
// is found inside "Disk not registered".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLines,
    ::testing::Values(
        // A colon is no time stamp.
        LineCase{"ErrorLineGivesNoStamp", {"Error: something failed"}, {}, {}, {}, {}},
        LineCase{
            "EntryLineGivesItsStamp", {"ENTRY 04/12 10:11:16 GmPathVerify"}, {}, {"04/12 10:11:16"}, {}, {}},
        LineCase{"StampNotAtTheStartIsNone", {"x 04/12 10:11:16 late"}, {}, {}, {}, {}},
        LineCase{"ShortStampIsNone", {"4/12 10:11:16 GmX"}, {}, {}, {}, {}},
        // "MPD-" without a dash after it, or an identifier without a blank
        // after it, names no LUN.
        LineCase{"NoDashAfterMpdNoLun", {"04/12 10:11:12 MPD-table read"}, {}, {"04/12 10:11:12"}, {}, {}},
        LineCase{"LunAtLineEndNoLun", {"MPD-002-6005"}, {}, {}, {}, {}},
        LineCase{"LunOnce", {"a MPD-002-6005 x", "b MPD-002-6005 y"}, {"6005"}, {}, {}, {}},
        // The load time before any stamp adds nothing.
        LineCase{"LoadTimeBeforeAnyStamp", {"DriverEntry Target OS Version 6.3"}, {}, {}, {}, {}},
        LineCase{"LoadTimeIsTheGreatestSoFar",
                 {"04/12 10:11:20 a", "04/12 10:11:05 DriverEntry Target OS Version 6.3"},
                 {},
                 {"04/12 10:11:05", "04/12 10:11:20"},
                 {},
                 {"04/12 10:11:20"}},
        // Stamps in any order come out sorted; each load time is the
        // greatest stamp up to its line, once for each such line.
        LineCase{"StampsOutOfOrder",
                 {"04/12 10:11:20 a", "04/12 10:11:05 DriverEntry Target OS Version 6.3", "04/12 10:11:10 b",
                  "04/12 10:11:25 DriverEntry Target OS Version 6.3", "04/12 10:11:01 c",
                  "04/12 10:11:01 DriverEntry Target OS Version 6.3"},
                 {},
                 {"04/12 10:11:01", "04/12 10:11:05", "04/12 10:11:10", "04/12 10:11:20", "04/12 10:11:25"},
                 {},
                 {"04/12 10:11:20", "04/12 10:11:25", "04/12 10:11:25"}},
        LineCase{"UnregisteredAddsBothOnce",
                 {"key unregistered", "key unregistered again", "key registered"},
                 {},
                 {},
                 {"registered", "unregistered"},
                 {}},
        // The comma keywords harvest: tested without their commas, listed
        // with them.
        LineCase{"CommaKeywords",
                 {"GmSetPathState Old State 7, New State 1 done", "oldState 8, newState 0."},
                 {},
                 {},
                 {"Old State 7, New State 1", "oldState 8, newState 0"},
                 {}},
        LineCase{"KeywordsInTableOrder",
                 {"added removed non-prefered Disk not registered reservation established reserve key set to "
                  "serviceKey reserveKey reservation exists reservation lost no key found"},
                 {},
                 {},
                 {"no key found", "reservation lost", "reservation exists", "registered", "reserveKey",
                  "serviceKey", "reserve key set to", "reservation established", "Disk not registered",
                  "non-prefered", "removed", "added"},
                 {}}),
    [](const ::testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

TEST(ParseLogLine, ReadsOnlyInsideTheLine) {
    // The line is a view into a larger buffer: nothing past its end counts.
    const std::string buffer = "04/12 10:11:12 NTSTATUS c0000185 MPD-002-6005 rest";
    Harvest h;
    // The first 32 characters are the stamp (14), a blank, "NTSTATUS" (8), a blank and "c0000185"
    // (8). The view thus ends right behind the value, with no blank or line end to stop at;
    // reading on would also find the LUN 6005.
    qvxlog::ParseLogLine(std::string_view(buffer).substr(0, 32), &h);
    EXPECT_EQ(h.values[qvxlog::kNtStatus], Texts{"c0000185"});
    EXPECT_TRUE(h.luns.empty());
}

TEST(ParseLogLine, ValuesNeverEmpty) {
    // Two blanks after NTSTATUS put an empty value between them, and the full stop ends the Cdb
    // value before it begins. Neither may be listed as an empty string, and the "x" further on is
    // not taken instead.
    Harvest h = HarvestOf("NTSTATUS  x\nCdb .\n");
    EXPECT_TRUE(h.values[qvxlog::kNtStatus].empty());
    EXPECT_TRUE(h.values[qvxlog::kCdb].empty());
}

TEST(KeywordExplanations, TheTableAsWritten) {
    // Fatal, because the lines below index up to 28 and would read past a shorter table.
    ASSERT_EQ(qvxlog::kKeywordExplanationCount, 29u);
    const auto& t = qvxlog::keyword_explanations;
    EXPECT_STREQ(t[0].keyword, "GmPathVerify");
    // The texts are compared to the byte, with their spelling and the unusual "\n\r" at the end,
    // since ExplainKeywords copies them into its result.
    EXPECT_STREQ(t[0].explanation, "Periodically called-back by MPIO to check health of each path\n\r");
    EXPECT_STREQ(t[1].keyword, "ScsiStat 18");
    EXPECT_STREQ(t[1].explanation,
                 "Reservation conflict occured. Some other host took the ownership of this LUN\n\r");
    EXPECT_STREQ(t[10].keyword, "oldState 4");
    EXPECT_STREQ(t[10].explanation, "Old state of the path is \"Closed and Dead\"\n\r");
    EXPECT_STREQ(t[23].keyword, "newState 8");
    EXPECT_STREQ(t[23].explanation, "New state of the path is \"Closing\"\n\r");
    EXPECT_STREQ(t[24].keyword, "registered");
    EXPECT_STREQ(t[26].explanation, "QVXDSM driver is loading during system boot\n\r");
    // The blank in front and the full stop behind belong to the keyword. In " non-prefered." a
    // dash stands before "prefered", so this entry does not match there and such a line gets the
    // other explanation alone.
    EXPECT_STREQ(t[27].keyword, " prefered.");
    EXPECT_STREQ(t[27].explanation, "Path is mapped to a \"prefered controller\"\n\r");
    EXPECT_STREQ(t[28].keyword, " non-prefered.");
    EXPECT_STREQ(t[28].explanation, "Path is mapped to a \"Non-Prefered controller\"\n\r");
}

struct ExplainCase {
    const char* name;
    const char* line;
    const char* explanation;
};

class Explain : public ::testing::TestWithParam<ExplainCase> {};

// The expected text is compared whole, so a stray line break or a second explanation for the same
// line fails the row.
TEST_P(Explain, ExactText) {
    EXPECT_EQ(qvxlog::ExplainKeywords(GetParam().line), GetParam().explanation);
}

// The result opens with one line break, which is all a line without keywords gives. Each keyword
// found then adds its name in quotes, " : ", the explanation with its own "\n\r", and two more
// line breaks. The search ignores case, but the name is printed as the table spells it:
// "GMPATHVERIFY" in the line comes out as "GmPathVerify".
INSTANTIATE_TEST_SUITE_P(
    Lines, Explain,
    ::testing::Values(
        ExplainCase{"PathStateInTableOrder",
                    "04/12 10:11:13 GmSetPathState(455) MPD-002-60050768ABCDEF01 Path 03000100 oldState 1, "
                    "newState 2.",
                    "\n\"oldState 1\" : Old state of the path is \"Open\"\n\r\n\n"
                    "\"newState 2\" : New state of the path is \"Dead\"\n\r\n\n"},
        ExplainCase{
            "MixedCase", "x GMPATHVERIFY(12) scsistat 18",
            "\n\"GmPathVerify\" : Periodically called-back by MPIO to check health of each path\n\r\n\n"
            "\"ScsiStat 18\" : Reservation conflict occured. Some other host took the ownership of this "
            "LUN\n\r\n\n"},
        ExplainCase{"NonPreferedOnly", "04/12 10:11:19 GmTarget(5) Path 1 is mapped to non-prefered.",
                    "\n\" non-prefered.\" : Path is mapped to a \"Non-Prefered controller\"\n\r\n\n"},
        ExplainCase{"Nothing", "plain", "\n"}),
    [](const ::testing::TestParamInfo<ExplainCase>& row) { return std::string(row.param.name); });

} // namespace

/*
 * Checks searching a loaded log, the target and term lists that drive a search, and the small text
 * helpers around it. The search tests put a log into a LineStore with Assign, then ask Search for
 * the matching line indexes or FindRange for the first and last line of a time span; both count
 * lines from zero. Table-driven suites hold one case per row, and their shared bodies build a new
 * store or new lists for each row, so no row depends on another. FilterLists keeps targets and
 * terms apart, yet refuses an entry that either list already holds.
 */
#include "LogSearch.h"
#include "loganalyzer_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvxlog::FilterLists;
using qvxlog::LineStore;
using qvxlog::SearchInput;
using qvxlog::SearchStatus;
using Texts = std::vector<std::string>;
using Indexes = std::vector<size_t>;

namespace {

// The two disks differ after the shared start "60050768", so a search for one cannot match a line
// that names only the other.
constexpr const char* kLun2 = "60050768ABCDEF01";
constexpr const char* kLun3 = "60050768FFFF0001";

// The fixture with two extra lines: one naming both disks, and a last one.
std::string SearchLog() {
    // The fixture has nine lines, 0 to 8, so the added ones are 9 and 10. A change in the
    // fixture's line count shifts the indexes expected below.
    return qvxlog_test::FixtureLog() +
           "04/12 10:11:20 GmFailover MPD-002-60050768ABCDEF01 to MPD-003-60050768FFFF0001 "
           "key registered&reservation lost\n"
           "04/12 10:11:20 GmTail(9) MPD-003-60050768FFFF0001 done\n";
}

struct SearchCase {
    const char* name;
    Texts targets;
    Texts terms;
    // Left as {} the whole log is searched; {true, from, to} limits the search to the lines
    // between the two stamps.
    qvxlog::TimeRange range;
    SearchStatus status;
    // Expected contents of the match list after the call, which for a refused search is what the
    // list held before.
    Indexes lines;
};

class SearchLines : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchLines, ListsTheMatchingLinesInFileOrder) {
    const SearchCase& c = GetParam();
    LineStore store;
    store.Assign(SearchLog());
    // The 99 is no valid index here, so it shows whether Search replaced the list. A search that
    // is done must drop it even when nothing matches, while NoTarget must leave it in place.
    Indexes matches{99};
    EXPECT_EQ(qvxlog::Search(store, SearchInput{c.targets, c.terms, c.range}, &matches), c.status);
    EXPECT_EQ(matches, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchLines,
    ::testing::Values(
        // Target lines and the "DriverEntry" line, each once.
        SearchCase{"OneTargetNoTerms", {kLun3}, {}, {}, SearchStatus::Done, {0, 3, 6, 9, 10}},
        SearchCase{
            "LineWithTwoTargetsOnce", {kLun2, kLun3}, {}, {}, SearchStatus::Done, {0, 1, 2, 3, 6, 9, 10}},
        SearchCase{"StatusTerm", {kLun2, kLun3}, {"ScsiStat 18"}, {}, SearchStatus::Done, {0, 3}},
        SearchCase{"TermNeedsTheTargetOnItsLine", {kLun2}, {"ScsiStat 18"}, {}, SearchStatus::Done, {0}},
        // "&" is literal: only the line holding the joined text.
        SearchCase{"AmpersandTermLiteral",
                   {kLun2, kLun3},
                   {"registered&reservation lost"},
                   {},
                   SearchStatus::Done,
                   {0, 9}},
        SearchCase{
            "TermsInOrderAnyMatches", {kLun2}, {"Cdb 2a", "oldState 1"}, {}, SearchStatus::Done, {0, 1, 2}},
        SearchCase{"TimeRange",
                   {kLun2, kLun3},
                   {},
                   {true, "04/12 10:11:13", "04/12 10:11:15"},
                   SearchStatus::Done,
                   {1, 2, 3}},
        // The "to" run reaches the file's last line.
        SearchCase{"ToRunReachesTheLastLine",
                   {kLun3},
                   {},
                   {true, "04/12 10:11:18", "04/12 10:11:20"},
                   SearchStatus::Done,
                   {6, 9, 10}},
        SearchCase{
            "FromNotFound", {kLun3}, {}, {true, "05/01 00:00:00", "04/12 10:11:20"}, SearchStatus::Done, {}},
        SearchCase{"ToNotAfterFrom",
                   {kLun3},
                   {},
                   {true, "04/12 10:11:18", "04/12 10:11:12"},
                   SearchStatus::Done,
                   {}},
        // Nothing else happens: the listed lines stay.
        SearchCase{"NoTarget", {}, {"ScsiStat 18"}, {}, SearchStatus::NoTarget, {99}}),
    [](const ::testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.name); });

// Lines without a stamp: a message without arguments, the copy's marker
// line, a line of a message that ran over.
std::string UnstampedLog() {
    return "04/12 10:11:12 GmA(1) MPD-002-6005 a\n"
           "04/12 10:11:13 GmB(2) MPD-002-6005 b\n"
           "GmDispatchIoControl.\n"
           "04/12 10:11:13 GmC(3) MPD-002-6005 c\n"
           "MPD-002-6005 continued\n"
           "04/12 10:11:14 GmD(4) MPD-002-6005 d\n"
           "MLAN TRACE NEXT ENTRY\n"
           "ENTRY 04/12 10:11:15 GmE MPD-002-6005\n"
           "04/12 10:11:16 GmF(5) MPD-002-6005 f\n";
}

struct RangeCase {
    const char* name;
    const char* from;
    const char* to;
    size_t first;
    size_t last;
};

class TimeRangeLines : public ::testing::TestWithParam<RangeCase> {};

// A line without a stamp belongs to the stamped line before it: it neither
// ends the run of "to" lines nor is left out after the last of them.
TEST_P(TimeRangeLines, UnstampedLinesGoWithTheLineBefore) {
    const RangeCase& c = GetParam();
    LineStore store;
    store.Assign(UnstampedLog());
    // Starting at 99, which no row expects, proves that FindRange wrote both results.
    size_t first = 99, last = 99;
    ASSERT_TRUE(qvxlog::FindRange(store, c.from, c.to, &first, &last));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeRangeLines,
    ::testing::Values(RangeCase{"RunGoesOnPastAnUnstampedLine", "04/12 10:11:12", "04/12 10:11:13", 0, 4},
                      RangeCase{"UnstampedLinesAfterTheLastToLine", "04/12 10:11:13", "04/12 10:11:14", 1, 6},
                      RangeCase{"AnEntryLineIsStamped", "04/12 10:11:14", "04/12 10:11:15", 5, 7},
                      RangeCase{"ToTheLastLine", "04/12 10:11:12", "04/12 10:11:16", 0, 8}),
    [](const ::testing::TestParamInfo<RangeCase>& row) { return std::string(row.param.name); });

// The range decides which lines are looked at, the target which of them are listed.
TEST(TimeRangeLines, SearchListsTheUnstampedLinesOfTheRange) {
    LineStore store;
    store.Assign(UnstampedLog());
    Indexes matches;
    ASSERT_EQ(qvxlog::Search(store, SearchInput{{"6005"}, {}, {true, "04/12 10:11:12", "04/12 10:11:13"}},
                             &matches),
              SearchStatus::Done);
    EXPECT_EQ(matches, (Indexes{0, 1, 3, 4}));
}

TEST(FilterLists, LunIdAddsTheNewOnesSorted) {
    FilterLists lists;
    EXPECT_TRUE(lists.AddTarget("B"));
    // The result counts the entries really added: "B" is already there, so three offered give two.
    // Offering the same three again gives zero.
    EXPECT_EQ(lists.AddTargets({"C", "B", "A"}), 2u);
    EXPECT_EQ(lists.Targets(), (Texts{"A", "B", "C"}));
    EXPECT_EQ(lists.AddTargets({"C", "B", "A"}), 0u);
}

// Sorted without case; texts equal but for case stay in the order added,
// whether added one by one or by "LUN ID >>".
TEST(FilterLists, TargetsEqualButForCaseKeepTheirOrder) {
    FilterLists lists;
    EXPECT_TRUE(lists.AddTarget("b"));
    // Duplicates are compared with case, order is not: "B" and "A" are new beside "b" and "a", and
    // only the second "b" is refused, leaving four of five added.
    EXPECT_EQ(lists.AddTargets({"B", "a", "c", "A", "b"}), 4u);
    EXPECT_TRUE(lists.AddTarget("C"));
    EXPECT_EQ(lists.Targets(), (Texts{"a", "A", "b", "B", "c", "C"}));
}

TEST(FilterLists, StatusDoubleClickAddsThePrefixedValue) {
    FilterLists lists;
    EXPECT_EQ(qvxlog::StatusTerm(qvxlog::kSrbStatus, "0x04"), "SrbStatus 0x04");
    EXPECT_EQ(qvxlog::StatusTerm(qvxlog::kNtStatus, "c0000185"), "NTSTATUS c0000185");
    EXPECT_TRUE(lists.AddTerm(qvxlog::StatusTerm(qvxlog::kSrbStatus, "0x04")));
    // The same text typed by hand equals the built term, so it is refused as a duplicate.
    EXPECT_FALSE(lists.AddTerm("SrbStatus 0x04"));
    EXPECT_EQ(lists.Terms(), Texts{"SrbStatus 0x04"});
}

// The joined text becomes a single term that is searched for literally, so the "&" goes between
// keywords and a lone keyword gets none.
TEST(FilterLists, KeywordsJoinedByAmpersand) {
    EXPECT_EQ(qvxlog::JoinKeywords({"registered", "reservation lost"}), "registered&reservation lost");
    EXPECT_EQ(qvxlog::JoinKeywords({"added"}), "added");
}

// Entries are compared whole: a longer entry holding the new one does not
// refuse it.
struct AddCase {
    const char* name;
    Texts before;
    const char* entry;
    bool added;
};

class AddWhole : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddWhole, RefusedOnlyByAnEqualEntry) {
    const AddCase& c = GetParam();
    FilterLists lists;
    for (const std::string& entry : c.before)
        lists.AddTerm(entry);
    // This target contains "6005", so the first row shows that a partial match does not refuse,
    // and the last row that AddTerm also looks among the targets.
    lists.AddTarget("60051234");
    EXPECT_EQ(lists.AddTerm(c.entry), c.added);
    // If the term was added, it now blocks the target; if it was refused, an equal entry was
    // already in one of the lists. Both ways lead to false.
    EXPECT_EQ(lists.AddTarget(c.entry), false) << "present now or refused before";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddWhole,
    ::testing::Values(AddCase{"ShorterLunAfterLonger", {}, "6005", true},
                      AddCase{"RegisteredAfterUnregistered", {"unregistered"}, "registered", true},
                      AddCase{"EqualTerm", {"unregistered"}, "unregistered", false},
                      AddCase{"EqualToATarget", {}, "60051234", false}),
    [](const ::testing::TestParamInfo<AddCase>& row) { return std::string(row.param.name); });

TEST(FilterLists, RemovedEntriesCanBeAddedAgain) {
    FilterLists lists;
    lists.AddTarget("6005");
    lists.AddTerm("Cdb 2a");
    lists.AddTerm("ScsiStat 18");
    // Removal goes by position in the list, so index 0 is "Cdb 2a", the term added first.
    lists.RemoveTerm(0);
    EXPECT_EQ(lists.Terms(), Texts{"ScsiStat 18"});
    EXPECT_TRUE(lists.AddTerm("Cdb 2a"));
    lists.RemoveTarget(0);
    EXPECT_TRUE(lists.Targets().empty());
    EXPECT_TRUE(lists.AddTarget("6005"));
    // Refused because "6005" is a target again, although no term equals it.
    EXPECT_FALSE(lists.AddTerm("6005"));
}

struct KeywordCase {
    const char* name;
    const char* text;
    bool added;
    Texts after;
};

class AddToKeywords : public ::testing::TestWithParam<KeywordCase> {};

// Trimming comes before the comparison and the empty check: " registered " is a duplicate, and
// three blanks become an empty text, which is refused. A refused keyword leaves the list
// unchanged.
TEST_P(AddToKeywords, TrimsAndRefusesExactDuplicates) {
    Texts keywords{"registered", "reservation lost"};
    EXPECT_EQ(qvxlog::AddUserKeyword(&keywords, GetParam().text), GetParam().added);
    EXPECT_EQ(keywords, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddToKeywords,
    ::testing::Values(
        KeywordCase{"Trimmed", "  TUR failed ", true, {"registered", "reservation lost", "TUR failed"}},
        KeywordCase{"Duplicate", " registered ", false, {"registered", "reservation lost"}},
        KeywordCase{"OtherCaseIsNew", "Registered", true, {"registered", "reservation lost", "Registered"}},
        KeywordCase{"Empty", "   ", false, {"registered", "reservation lost"}}),
    [](const ::testing::TestParamInfo<KeywordCase>& row) { return std::string(row.param.name); });

// The result is a position among the shown lines, not in the file. Of the two lines stamped
// 10:11:14 the first wins, giving 1; no match or an empty list gives -1.
TEST(JumpToTime, FirstShownLineHoldingTheText) {
    std::vector<std::string_view> shown{"04/12 10:11:13 a", "04/12 10:11:14 b", "04/12 10:11:14 c"};
    EXPECT_EQ(qvxlog::FindFirstContaining(shown, "04/12 10:11:14"), 1);
    EXPECT_EQ(qvxlog::FindFirstContaining(shown, "04/12 10:11:20"), -1);
    EXPECT_EQ(qvxlog::FindFirstContaining({}, "04/12"), -1);
}

TEST(CopyToClipboard, TheExactText) {
    // The separator brings its own line breaks on both sides, so the path needs none; the copied
    // lines each get a CR LF, including the last.
    const std::string separator = "\r\n" + std::string(87, '=') + "\r\n";
    EXPECT_EQ(qvxlog::ClipboardText("/logs/qvx.log", {"line one", "line two"}),
              separator + "/logs/qvx.log" + separator + "line one\r\nline two\r\n");
    // Without a path or lines both separators still appear, back to back.
    EXPECT_EQ(qvxlog::ClipboardText("", {}), separator + separator);
}

} // namespace

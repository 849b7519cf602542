#include "LogAnalysis.h"
#include "LogStore.h"
#include "loganalyzer_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvxlog::LineStore;
using qvxlog_test::TempFolder;

namespace {

struct SplitCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

class LineStoreSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineStoreSplit, LinesAsTheBytesGiveThem) {
    const SplitCase& c = GetParam();
    LineStore store;
    store.Assign(c.bytes);
    ASSERT_EQ(store.Count(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(store.Line(i), c.lines[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineStoreSplit,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"LfEnds", "a\nb\n", {"a", "b"}},
                      SplitCase{"CrLfEnds", "a\r\nb\r\n", {"a", "b"}},
                      SplitCase{"LastLineKept", "a\nb", {"a", "b"}},
                      SplitCase{"EmptyLinesKept", "\n\r\n\n", {"", "", ""}},
                      SplitCase{"LoneCrStays", "a\rb\nc\r", {"a\rb", "c\r"}},
                      SplitCase{"CrOnlyBeforeLfDropped", "a\r\r\n", {"a\r"}},
                      SplitCase{
                          "AnyBytes", std::string("\xff\x00\x80z\n", 5), {std::string("\xff\x00\x80z", 4)}}),
    [](const ::testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

TEST(LineStore, ReadsAFileAsItsBytes) {
    TempFolder folder;
    std::string path = folder.Write("qvx.log", "one\r\ntwo\nthree");
    LineStore store;
    ASSERT_TRUE(store.Read(path));
    ASSERT_EQ(store.Count(), 3u);
    EXPECT_EQ(store.Line(0), "one");
    EXPECT_EQ(store.Line(1), "two");
    EXPECT_EQ(store.Line(2), "three");
}

TEST(LineStore, AFileThatDoesNotOpenChangesNothing) {
    TempFolder folder;
    LineStore store;
    store.Assign("kept\n");
    EXPECT_FALSE(store.Read(folder.File("missing.log")));
    EXPECT_FALSE(store.Read(folder.Path()));
    ASSERT_EQ(store.Count(), 1u);
    EXPECT_EQ(store.Line(0), "kept");
}

TEST(LoadLogFile, ASecondLoadReplacesEverything) {
    TempFolder folder;
    qvxlog::LoadedLog log;
    ASSERT_TRUE(qvxlog::LoadLogFile(folder.Write("a.log", qvxlog_test::FixtureLog()), &log));
    EXPECT_EQ(log.lines.Count(), 9u);
    EXPECT_EQ(log.harvest.luns.size(), 2u);
    ASSERT_TRUE(qvxlog::LoadLogFile(folder.Write("b.log", "04/13 01:02:03 plain line\n"), &log));
    EXPECT_EQ(log.path, folder.File("b.log"));
    EXPECT_EQ(log.lines.Count(), 1u);
    EXPECT_TRUE(log.harvest.luns.empty());
    EXPECT_EQ(log.harvest.times, std::vector<std::string>{"04/13 01:02:03"});
}

TEST(LoadLogFile, AMissingFileChangesNothing) {
    TempFolder folder;
    qvxlog::LoadedLog log;
    ASSERT_TRUE(qvxlog::LoadLogFile(folder.Write("a.log", qvxlog_test::FixtureLog()), &log));
    EXPECT_FALSE(qvxlog::LoadLogFile(folder.File("none.log"), &log));
    EXPECT_EQ(log.path, folder.File("a.log"));
    EXPECT_EQ(log.lines.Count(), 9u);
    EXPECT_EQ(log.harvest.luns.size(), 2u);
}

TEST(LoadLogFile, LinesOfAnyLengthAndBytes) {
    TempFolder folder;
    // A megabyte line of every byte value but LF, naming a disk at its very
    // end without a blank after it, then an ordinary line.
    std::string longLine;
    for (size_t i = 0; longLine.size() < (1u << 20); ++i) {
        char c = static_cast<char>(i % 256);
        longLine.push_back(c == '\n' ? ' ' : c);
    }
    longLine += " NTSTATUS c0000185 MPD-002-6005";
    std::string bytes = longLine + "\r\n04/12 10:11:12 MPD-002-7007 x";
    qvxlog::LoadedLog log;
    ASSERT_TRUE(qvxlog::LoadLogFile(folder.Write("long.log", bytes), &log));
    ASSERT_EQ(log.lines.Count(), 2u);
    EXPECT_EQ(log.lines.Line(0), longLine);
    EXPECT_EQ(log.harvest.values[qvxlog::kNtStatus], std::vector<std::string>{"c0000185"});
    EXPECT_EQ(log.harvest.luns, std::vector<std::string>{"7007"});
    EXPECT_EQ(log.harvest.times, std::vector<std::string>{"04/12 10:11:12"});
}

} // namespace

#include "LogAnalysis.h"
#include "LogStore.h"
#include "loganalyzer_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

using qvxlog::LineStore;
using qvxlog::ReadFailure;
using qvxlog_test::FixtureLog;
using qvxlog_test::InChild;
using qvxlog_test::kChildAddressSpaceHeld;
using qvxlog_test::SparseFile;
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

// What a path names, made in the test's folder; whether it is read, or why
// not.
struct KindCase {
    const char* name;
    std::string (*make)(const TempFolder& folder);
    bool read;
    ReadFailure why;
};

std::string Fifo(const TempFolder& folder, const char* name) {
    EXPECT_EQ(::mkfifo(folder.File(name).c_str(), 0600), 0);
    return folder.File(name);
}

std::string Link(const TempFolder& folder, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), folder.File("qvx.log").c_str()), 0);
    return folder.File("qvx.log");
}

class LineStoreKinds : public ::testing::TestWithParam<KindCase> {};

// Only a regular file, links followed, is read; anything else is refused
// at once, without waiting for a writer or reading without end, and the
// store keeps what it held.  Each read runs in a child that is given five
// seconds.
TEST_P(LineStoreKinds, OnlyRegularFilesAreRead) {
    const KindCase& c = GetParam();
    TempFolder folder;
    const std::string path = c.make(folder);
    constexpr int kRead = 100, kChanged = 50;
    const int result = qvxlog_test::InChild([&]() -> int {
        LineStore store;
        store.Assign("kept\n");
        ReadFailure why = ReadFailure::ReadFailed;
        if (store.Read(path, &why))
            return store.Count() == 1 && store.Line(0) == "log line" ? kRead : kChanged;
        const bool kept = store.Count() == 1 && store.Line(0) == "kept";
        return kept ? static_cast<int>(why) : kChanged;
    });
    EXPECT_EQ(result, c.read ? kRead : static_cast<int>(c.why)) << "-1: it hung or died";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineStoreKinds,
    ::testing::Values(KindCase{"FifoNamedLikeALog", [](const TempFolder& f) { return Fifo(f, "qvx.log"); },
                               false, ReadFailure::NotRegular},
                      KindCase{"LinkToDevZero", [](const TempFolder& f) { return Link(f, "/dev/zero"); },
                               false, ReadFailure::NotRegular},
                      KindCase{"LinkToAFifo", [](const TempFolder& f) { return Link(f, Fifo(f, "pipe")); },
                               false, ReadFailure::NotRegular},
                      KindCase{"DevNull", [](const TempFolder&) { return std::string("/dev/null"); }, false,
                               ReadFailure::NotRegular},
                      KindCase{"Folder", [](const TempFolder& f) { return f.Path(); }, false,
                               ReadFailure::NotRegular},
                      KindCase{"Missing", [](const TempFolder& f) { return f.File("missing.log"); }, false,
                               ReadFailure::OpenFailed},
                      KindCase{"DanglingLink", [](const TempFolder& f) { return Link(f, f.File("gone")); },
                               false, ReadFailure::OpenFailed},
                      KindCase{"LinkToARegularFile",
                               [](const TempFolder& f) { return Link(f, f.Write("a", "log line\n")); }, true,
                               ReadFailure::OpenFailed}),
    [](const ::testing::TestParamInfo<KindCase>& row) { return std::string(row.param.name); });

// The lowest free descriptor: the same before and after a read that left
// none open.
int LowestFreeDescriptor() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// A file larger than the memory the analyzer may take is refused at once,
// unread, with its size and ENOMEM; the store keeps what it held and no
// descriptor stays open.  The read runs in a child: a failed allocation
// would end it.
TEST(LineStore, AFileBeyondMemoryIsRefusedWithItsSize) {
    TempFolder folder;
    const off_t size = qvxlog_test::BeyondMemory();
    const std::string path = SparseFile(folder, "qvx.log", size);
    constexpr int kRefused = 10, kRead = 11, kOtherwise = 12, kChanged = 13, kLeaked = 14;
    const int result = InChild([&] {
        LineStore store;
        store.Assign("kept\n");
        const int free = LowestFreeDescriptor();
        ReadFailure why = ReadFailure::OpenFailed;
        uint64_t bytes = 0;
        if (store.Read(path, &why, &bytes))
            return kRead;
        if (why != ReadFailure::TooLarge || errno != ENOMEM || bytes != static_cast<uint64_t>(size))
            return kOtherwise;
        if (store.Count() != 1 || store.Line(0) != "kept")
            return kChanged;
        return LowestFreeDescriptor() == free ? kRefused : kLeaked;
    });
    EXPECT_EQ(result, kRefused) << "-1: it died";
    EXPECT_EQ(qvxlog::TooLargeText(68719476736), "68719476736 bytes: Cannot allocate memory");
}

// In a child whose address space is held to 2 GiB: an 8 GiB log is refused
// by its size, and a 64 MiB log of empty lines, which fits, when its line
// table (a gigabyte) cannot be had in the room left.  Each load fails as
// too large, the log loaded before stays, and no descriptor stays open.
TEST(LoadLogFile, WhatTheAddressSpaceCannotHoldIsRefused) {
    if (!kChildAddressSpaceHeld)
        GTEST_SKIP() << "the sanitizers reserve more address space than the child may have";
    TempFolder folder;
    const std::string fixture = folder.Write("a.log", FixtureLog());
    const std::string eight = SparseFile(folder, "eight.log", off_t{8} << 30);
    const std::string lines = folder.Write("lines.log", std::string(size_t{64} << 20, '\n'));
    for (const std::string& path : {eight, lines}) {
        constexpr int kRefused = 10, kLoaded = 11, kOtherwise = 12, kChanged = 13, kLeaked = 14;
        const int result = InChild([&] {
            qvxlog::LoadedLog log;
            if (!qvxlog::LoadLogFile(fixture, &log))
                return kOtherwise;
            if (path == lines) {
                // The room of the file and little more.
                long pages = 0;
                std::ifstream("/proc/self/statm") >> pages;
                const rlim_t room =
                    static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                    (rlim_t{512} << 20);
                const rlimit limit{room, room};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            const int free = LowestFreeDescriptor();
            ReadFailure why = ReadFailure::OpenFailed;
            if (qvxlog::LoadLogFile(path, &log, &why))
                return kLoaded;
            if (why != ReadFailure::TooLarge || errno != ENOMEM)
                return kOtherwise;
            if (log.path != fixture || log.lines.Count() != 9 || log.harvest.luns.size() != 2)
                return kChanged;
            return LowestFreeDescriptor() == free ? kRefused : kLeaked;
        });
        EXPECT_EQ(result, kRefused) << path << " (-1: it died)";
    }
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
    ReadFailure why = ReadFailure::ReadFailed;
    EXPECT_FALSE(qvxlog::LoadLogFile(folder.File("none.log"), &log, &why));
    EXPECT_EQ(why, ReadFailure::OpenFailed);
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

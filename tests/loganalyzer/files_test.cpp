/*
 * Checks how log files are found and picked, against real files on disk. Each test that needs
 * files lays them out in a temporary folder of its own, calls the function, and compares the
 * returned entries or the folder's tree afterwards. The rules build on each other: the name
 * pattern and the folder derived from a cabinet's name come first, then starting a child program,
 * scanning a folder, and last CollectLogFiles, which takes picked paths and expands cabinets. The
 * cabinets are built in memory by StoredCabinet and unpacked by the program at kCabExtractPath, so
 * the tests at the end need it installed.
 */
#include "LogFiles.h"
#include "LogStore.h"
#include "cabinet_writer.h"
#include "loganalyzer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qvxlog::LogFileEntry;
using qvxlog_test::CabMember;
using qvxlog_test::TempFolder;
using Texts = std::vector<std::string>;

namespace {

// Keeps the order of the entries, so a comparison with the result checks the order as well as the
// names.
Texts Names(const std::vector<LogFileEntry>& files) {
    Texts names;
    for (const LogFileEntry& f : files)
        names.push_back(f.name);
    return names;
}

// Every path under `folder`, relative to it, sorted.
Texts Tree(const std::string& folder, const std::string& prefix = "") {
    Texts out;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that does not open gives an empty list, the same answer as an empty folder.
    if (dir == nullptr)
        return out;
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // Following "." would lead back into this same folder without end, and ".." would climb
        // out of the tree.
        if (name == "." || name == "..")
            continue;
        out.push_back(prefix + name);
        struct stat st {};
        // lstat looks at the link itself, where stat would look at its target: a link to a folder
        // is listed by name but not entered, so the tree holds nothing from outside and a loop of
        // links cannot trap it.
        if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // With prefix "" and name "a" the inner call gets the prefix "a/", so a file in it
            // comes out as "a/qvx.log".
            Texts sub = Tree(folder + "/" + name, prefix + name + "/");
            out.insert(out.end(), sub.begin(), sub.end());
        }
    }
    ::closedir(dir);
    // readdir promises no order. The sort goes by bytes, capitals first, which is why "X.LOG" is
    // expected before "ostreldsm.log.2".
    std::sort(out.begin(), out.end());
    return out;
}

// Makes one level, so the parent must exist. A failed ASSERT leaves this helper alone: the test is
// marked as failed but its body goes on.
void MakeFolder(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

struct PatternCase {
    // Becomes the end of the test's name, where gtest takes letters, digits and underscores; the
    // file names with their dots could not serve.
    const char* label;
    const char* name;
    bool matches;
};

class LogPattern : public ::testing::TestWithParam<PatternCase> {};

// The last ".*" also fits a name with nothing after "qvx.log", but whatever does follow must begin
// with a dot: "qvx.log" and "qvx.log.3" match, "qvx.logs" does not. The leading star lets
// "old-qvx.log.3" in, and case is ignored.
TEST_P(LogPattern, WindowsRulesOfStarQvxLogDotStar) {
    EXPECT_EQ(qvxlog::MatchesLogPattern(GetParam().name), GetParam().matches) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, LogPattern,
    ::testing::Values(PatternCase{"NoExtension", "qvx.log", true}, PatternCase{"Numbered", "qvx.log.3", true},
                      PatternCase{"WithPrefix", "old-qvx.log.3", true},
                      PatternCase{"Capitals", "QVX.LOG.1", true},
                      PatternCase{"FolderName", "qvx.log.d", true},
                      PatternCase{"NoDotAfter", "qvx.logs", false}, PatternCase{"Shorter", "qvx.lo", false},
                      PatternCase{"Other", "notes.txt", false},
                      PatternCase{"AgentLog", "ostreldsm.log", false}),
    [](const ::testing::TestParamInfo<PatternCase>& row) { return std::string(row.param.label); });

struct FolderCase {
    const char* label;
    const char* cabinet;
    const char* folder;
};

class CabFolder : public ::testing::TestWithParam<FolderCase> {};

// When there is no stem to keep, ".extracted" is added instead. Cutting "/t/.cab" would leave
// "/t/", the folder the cabinet lies in, and its other files would mix with the members.
TEST_P(CabFolder, StripsCabOnlyWhenItEndsANameWithAStem) {
    EXPECT_EQ(qvxlog::CabFolderFor(GetParam().cabinet), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CabFolder,
    ::testing::Values(FolderCase{"Lower", "/t/a.cab", "/t/a"}, FolderCase{"Upper", "/t/a.CAB", "/t/a"},
                      FolderCase{"Mixed", "/t/a.Cab", "/t/a"},
                      FolderCase{"NoStem", "/t/.cab", "/t/.cab.extracted"},
                      FolderCase{"NotAtTheEnd", "/t/x.cab.bak", "/t/x.cab.bak.extracted"},
                      FolderCase{"FolderNamedCab", "/t.cab/b.cab", "/t.cab/b"}),
    [](const ::testing::TestParamInfo<FolderCase>& row) { return std::string(row.param.label); });

TEST(RunHidden, ReadsTheExitStatusOfAnArgumentVector) {
    TempFolder folder;
    EXPECT_TRUE(qvxlog::RunHidden({"/bin/true"}));
    // /bin/false exits with 1 and still gives true: the result tells a program that ran from one
    // that could not be started, not success from failure.
    EXPECT_TRUE(qvxlog::RunHidden({"/bin/false"}));
    EXPECT_FALSE(qvxlog::RunHidden({folder.File("no-such-program")}));
    EXPECT_FALSE(qvxlog::RunHidden({}));
    // No shell reads the arguments.
    const std::string marker = folder.File("marker");
    // A shell would end the echo at the semicolon and run the touch; passed on as one argument,
    // the text is merely printed and no marker appears.
    EXPECT_TRUE(qvxlog::RunHidden({"/bin/echo", "x; touch " + marker}));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(RunHidden, TheChildInheritsNoDescriptorButTheStandardOnes) {
    TempFolder folder;
    // A descriptor that would survive exec.
    int fd = ::open(folder.File("open.log").c_str(), O_CREAT | O_WRONLY, 0644);
    // Numbers 0 to 2 are the standard descriptors, which the child may keep, so the check needs a
    // higher one. This also catches a failed open, which gives -1.
    ASSERT_GE(fd, 3);
    const std::string marker = folder.File("not-inherited");
    // The marker is made when the descriptor is absent, not when it is present. A child that never
    // ran therefore fails the test too, instead of passing for want of a marker.
    const std::string script = "test -e /proc/self/fd/" + std::to_string(fd) + " || touch '" + marker + "'";
    EXPECT_TRUE(qvxlog::RunHidden({"/bin/sh", "-c", script}));
    ::close(fd);
    // Looked for right after the call, so the test counts on RunHidden returning once the child
    // has ended.
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

TEST(ScanLogFolder, RegularMatchingFilesOnlyNoLinks) {
    TempFolder folder;
    folder.Write("qvx.log", "a");
    folder.Write("qvx.log.3", "b");
    folder.Write("notes.txt", "c");
    folder.Write("QVX.LOG.7", "d"); // matches, but holds no ".log"
    MakeFolder(folder.File("qvx.log.d"));
    // Folders whose names match are entered, so this log is found one level down.
    folder.Write("qvx.log.d/qvx.log.9", "e");
    MakeFolder(folder.File("other"));
    // The file's name matches but its folder's does not, so the scan does not get to it.
    folder.Write("other/qvx.log.8", "f");
    // Both link names match the pattern; being links is what keeps them out. The first would
    // otherwise lead to qvx.log.8, the second would list qvx.log twice.
    ASSERT_EQ(::symlink(folder.File("other").c_str(), folder.File("qvx.log.link").c_str()), 0);
    ASSERT_EQ(::symlink(folder.File("qvx.log").c_str(), folder.File("qvx.log.file-link").c_str()), 0);
    std::vector<LogFileEntry> files;
    qvxlog::ScanLogFolder(folder.Path(), &files);
    EXPECT_EQ(Names(files), (Texts{"qvx.log", "qvx.log.3", "qvx.log.9"}));
    ASSERT_EQ(files.size(), 3u);
    // The name is the last part alone, while the path keeps the folders between.
    EXPECT_EQ(files[2].path, folder.File("qvx.log.d/qvx.log.9"));
}

TEST(ScanLogFolder, AtMostSixteenFoldersDeep) {
    TempFolder folder;
    std::string path = folder.Path();
    // A chain of nested folders, each holding one log numbered by its depth. The scanned folder
    // itself is not counted: d1 is the first level, d16 the last one read, and the log in d17
    // stays out.
    for (int depth = 1; depth <= 17; ++depth) {
        path += "/qvx.log.d" + std::to_string(depth);
        MakeFolder(path);
        std::ofstream(path + "/qvx.log." + std::to_string(depth)) << "x";
    }
    std::vector<LogFileEntry> files;
    qvxlog::ScanLogFolder(folder.Path(), &files);
    ASSERT_EQ(files.size(), 16u);
    EXPECT_EQ(files.back().name, "qvx.log.16");
}

TEST(ScanLogFolder, StopsAtTheHundredth) {
    TempFolder folder;
    // Starting at 1000 gives all the numbers four digits, so the order by text is the order by
    // number; from 0 on, "qvx.log.10" would sort before "qvx.log.2". The hundred kept are then
    // exactly 1000 to 1099.
    for (int i = 0; i < 120; ++i)
        folder.Write("qvx.log." + std::to_string(1000 + i), "x");
    std::vector<LogFileEntry> files;
    qvxlog::ScanLogFolder(folder.Path(), &files);
    ASSERT_EQ(files.size(), qvxlog::kMaxLogFiles);
    EXPECT_EQ(files.front().name, "qvx.log.1000");
    EXPECT_EQ(files.back().name, "qvx.log.1099");
}

TEST(CollectLogFiles, NamesWithDotLogListedCapitalsNeither) {
    TempFolder folder;
    const std::string rotation = folder.Write("ostreldsm.log.2", "x");
    const std::string capitals = folder.Write("X.LOG", "x");
    const std::string other = folder.Write("readme.txt", "x");
    // A picked file need not fit the folder scan's pattern: ".log" in small letters anywhere in
    // its name is enough. The list of refusals may be left out, and the missing file is then
    // simply not in the result.
    std::vector<LogFileEntry> files =
        qvxlog::CollectLogFiles({rotation, capitals, other, folder.File("missing.log")});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "ostreldsm.log.2");
    EXPECT_EQ(files[0].path, rotation);
    // Not taken for a cabinet either: nothing was expanded.
    EXPECT_EQ(Tree(folder.Path()), (Texts{"X.LOG", "ostreldsm.log.2", "readme.txt"}));
}

// A FIFO, a link to a device and a missing file are refused at once, each
// with its cause; a FIFO named as a cabinet is not handed to the expander.
// The child that collects is given five seconds and writes what it got.
TEST(CollectLogFiles, OnlyRegularFilesTheRestRefusedWithTheirCause) {
    TempFolder folder;
    // Opening a FIFO that has no writer blocks, and /dev/zero has no end, so a mistake here would
    // hang or fill memory; hence the child process with its time limit.
    qvxlog_test::MakeFifoAndZeroLink(folder);
    ASSERT_EQ(::mkfifo(folder.File("b.cab").c_str(), 0600), 0);
    const std::string rotation = folder.Write("ostreldsm.log.2", "x");
    const Texts picked{folder.File("qvx.log"), folder.File("zero.log"), folder.File("missing.log"),
                       folder.File("b.cab"), rotation};
    const std::string result = folder.File("result");
    ASSERT_EQ(0, qvxlog_test::InChild([&] {
                  Texts refused;
                  // The child's memory is lost to the parent, so the answer travels through this
                  // file. The stream must live inside the body: InChild ends the child with _exit,
                  // which flushes nothing, and the stream's destructor has written the text by
                  // then.
                  std::ofstream out(result);
                  // The call is evaluated once, before the first pass of the loop, so `refused` is
                  // complete when the next loop reads it.
                  for (const LogFileEntry& file : qvxlog::CollectLogFiles(picked, &refused))
                      out << "listed " << file.path << "\n";
                  for (const std::string& line : refused)
                      out << "refused " << line << "\n";
                  return out.good() ? 0 : 1;
              }))
        << "-1: it hung or died";
    EXPECT_EQ(qvxlog_test::ReadText(result),
              "listed " + rotation + "\n" + "refused " + folder.File("qvx.log") + ": Not a regular file\n" +
                  "refused " + folder.File("zero.log") + ": Not a regular file\n" + "refused " +
                  folder.File("missing.log") + ": No such file or directory\n" + "refused " +
                  folder.File("b.cab") + ": Not a regular file\n");
    // "b" is where the members of b.cab would go; not even the empty folder may be made.
    EXPECT_FALSE(std::filesystem::exists(folder.File("b")));
}

// A log larger than the analyzer could ever hold is refused with its size
// and the cause, among the others Browse refuses; the logs beside it are
// listed.
TEST(CollectLogFiles, ALogBeyondMemoryIsRefusedWithItsSize) {
    TempFolder folder;
    const off_t size = qvxlog_test::BeyondMemory();
    const std::string big = qvxlog_test::SparseFile(folder, "qvx.log", size);
    const std::string rotation = folder.Write("ostreldsm.log.2", "x");
    Texts refused;
    std::vector<LogFileEntry> files = qvxlog::CollectLogFiles({big, rotation}, &refused);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, rotation);
    // With the 64 GiB floor of BeyondMemory the line ends in ": 68719476736 bytes: Cannot allocate
    // memory". The file is sparse, so the size costs no disk space.
    EXPECT_EQ(refused, Texts{big + ": " + std::to_string(size) + " bytes: Cannot allocate memory"});
}

TEST(CollectLogFiles, AHundredAndOnePickedStopAtAHundred) {
    TempFolder folder;
    Texts picked;
    for (int i = 0; i < 101; ++i)
        picked.push_back(folder.Write("d" + std::to_string(i) + ".log", "x"));
    std::vector<LogFileEntry> files = qvxlog::CollectLogFiles(picked);
    ASSERT_EQ(files.size(), qvxlog::kMaxLogFiles);
    // The picks are counted in the order given, d0 to d99. Counted in name order, d100.log would
    // come early and the hundredth would be d98.log.
    EXPECT_EQ(files.back().name, "d99.log");
}

TEST(CollectLogFiles, RelativePathsBecomeFull) {
    TempFolder folder;
    folder.Write("qvx.log", "x");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
    std::vector<LogFileEntry> files = qvxlog::CollectLogFiles({"qvx.log"});
    // Restored before the result is checked: the working folder belongs to the whole process, and
    // an ASSERT returning earlier would leave later tests in a folder that is about to be removed.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, folder.File("qvx.log"));
}

// The cabinets go through the system's cabextract: without it these fail.
class Cabinets : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test's body, so a missing program shows as
        // this one message.
        ASSERT_EQ(::access(qvxlog::kCabExtractPath, X_OK), 0)
            << qvxlog::kCabExtractPath << " is missing: scripts/setup.sh installs it";
    }
    static std::string Members() {
        // Cabinets separate folders with a backslash. The first two members are to be listed; the
        // others are each left out for a reason of their own: a folder in front, another name, a
        // path climbing out through "..", and capitals.
        return qvxlog_test::StoredCabinet(
            {CabMember{"qvx.log", "one\n"}, CabMember{"qvx.log.1", "two\n"},
             CabMember{"sub\\qvx.log.2", "three\n"}, CabMember{"notes.txt", "four\n"},
             CabMember{"qvx.log.d\\..\\..\\escape.log", "five\n"}, CabMember{"QVX.LOG.7", "six\n"}});
    }
    // gtest builds a new fixture object for each test, so no test sees what another one unpacked.
    TempFolder folder_;
};

TEST_F(Cabinets, MembersLandInsideTheFolderAndLogsAreListed) {
    const std::string cabinet = folder_.Write("a.CAB", Members());
    std::vector<LogFileEntry> files = qvxlog::CollectLogFiles({cabinet});
    EXPECT_EQ(Names(files), (Texts{"qvx.log", "qvx.log.1"}));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, folder_.File("a/qvx.log"));
    // Only the members matching the pattern as a whole path land, every one
    // under "a"; the climbing member stays inside it.
    Texts tree = Tree(folder_.Path());
    // rfind with position 0 tests for a prefix. The folder "a" needs its own comparison, since
    // Tree lists it without the slash.
    for (const std::string& path : tree)
        EXPECT_TRUE(path == "a.CAB" || path.rfind("a/", 0) == 0 || path == "a") << path;
    EXPECT_NE(std::find(tree.begin(), tree.end(), "a/qvx.log"), tree.end());
    EXPECT_NE(std::find(tree.begin(), tree.end(), "a/qvx.log.1"), tree.end());
    EXPECT_NE(std::find(tree.begin(), tree.end(), "a/qvx.log.d"), tree.end());
    // The expander's pattern ignores case; the listing's ".log" does not.
    EXPECT_NE(std::find(tree.begin(), tree.end(), "a/QVX.LOG.7"), tree.end());
    EXPECT_EQ(std::find(tree.begin(), tree.end(), "a/notes.txt"), tree.end());
    EXPECT_EQ(std::find(tree.begin(), tree.end(), "a/sub"), tree.end());
    EXPECT_NE(::access((folder_.Path() + "/../escape.log").c_str(), F_OK), 0);
    // Where the climbing member would land if its ".." were followed: from a/qvx.log.d two steps
    // up is this test's folder. The line above looks one level higher still.
    EXPECT_NE(::access(folder_.File("escape.log").c_str(), F_OK), 0);
    // The member read back as stored.
    qvxlog::LineStore store;
    ASSERT_TRUE(store.Read(files[1].path));
    EXPECT_EQ(store.Line(0), "two");
}

TEST_F(Cabinets, ACorruptCabinetListsNothing) {
    std::string bytes = Members();
    // Half the bytes are gone and the signature at the start is spoilt, so the expander has
    // nothing to work with.
    bytes.resize(bytes.size() / 2);
    bytes[0] = 'X';
    const std::string cabinet = folder_.Write("bad.cab", bytes);
    EXPECT_TRUE(qvxlog::CollectLogFiles({cabinet}).empty());
    const std::string text = folder_.Write("text.cab", "not a cabinet\n");
    EXPECT_TRUE(qvxlog::CollectLogFiles({text}).empty());
}

TEST_F(Cabinets, AFileNamedDotCabExpandsBesideItself) {
    // Would turn up in the result if the cabinet's folder were taken to be the one it lies in.
    folder_.Write("qvx.log.9", "parent's own log\n");
    const std::string cabinet = folder_.Write(".cab", Members());
    std::vector<LogFileEntry> files = qvxlog::CollectLogFiles({cabinet});
    // Its own folder, not the parent: the parent's log is not listed.
    EXPECT_EQ(Names(files), (Texts{"qvx.log", "qvx.log.1"}));
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].path, folder_.File(".cab.extracted/qvx.log"));
}

TEST_F(Cabinets, AFolderLinkByTheCabinetsNameIsNotFollowed) {
    TempFolder elsewhere;
    // Planted before the expansion under the very name "a.cab" unpacks to. Following it would
    // write the members into a folder elsewhere, so both the result and that folder must stay
    // empty.
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), folder_.File("a").c_str()), 0);
    const std::string cabinet = folder_.Write("a.cab", Members());
    EXPECT_TRUE(qvxlog::CollectLogFiles({cabinet}).empty());
    EXPECT_TRUE(Tree(elsewhere.Path()).empty());
}

TEST_F(Cabinets, LongPathsWork) {
    // Beyond the 256 bytes a fixed buffer would hold.
    std::string path = folder_.Path();
    // Six names of 60 letters, each with its slash, add 366 bytes to the folder's own path, while
    // each single name stays well below the usual limit of 255.
    for (int i = 0; i < 6; ++i) {
        path += "/" + std::string(60, static_cast<char>('a' + i));
        MakeFolder(path);
    }
    ASSERT_GT(path.size(), 360u);
    const std::string cabinet = path + "/logs.cab";
    std::ofstream(cabinet, std::ios::binary) << Members();
    std::vector<LogFileEntry> files = qvxlog::CollectLogFiles({cabinet});
    ASSERT_EQ(Names(files), (Texts{"qvx.log", "qvx.log.1"}));
    EXPECT_EQ(files[0].path, path + "/logs/qvx.log");
}

} // namespace

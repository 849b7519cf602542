// The agent's log files: the server log's lines, its re-creation and its
// failure flag, rotation by number, the entry walk over a driver trace
// report, and the driver log's lines and rotation.

#include "pi_site.h"
#include "trace_log_fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

using namespace agent_trace_test;

namespace {

class PiLogTest : public TraceLogFixture {};

// A line through the server log as the writer hands it over.
void Put(const std::string& line) {
    pi_trace_lock();
    pi_put_server_log(line.c_str());
    pi_trace_unlock();
}

// Lines of 100 bytes with the line feed, numbered.
std::string Numbered(int n) {
    std::string id = "line " + std::to_string(n) + " ";
    return id + std::string(99 - id.size(), '.');
}

bool Exists(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

std::set<std::string> LogFiles(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST_F(PiLogTest, LineIsCutAt254AndWrittenOnce) {
    pi_open_server_log();
    Put(std::string(300, 'a'));
    Put("short");
    EXPECT_EQ(ReadFile(PI_SERVER_LOG), std::string(254, 'a') + "\nshort\n");
    EXPECT_EQ(server_log_failure.load(), 0);
}

TEST_F(PiLogTest, CounterStartsAtTheFilesSize) {
    current_settings.max_log_size = 1000;
    {
        std::ofstream old(PI_SERVER_LOG);
        old << std::string(949, 'o') << "\n";
    }
    pi_open_server_log();
    Put(Numbered(1)); // 950 + 100 passes 1000: rotated
    EXPECT_EQ(ReadFile("ostrelsrv.log.1"), std::string(949, 'o') + "\n" + Numbered(1) + "\n");
    EXPECT_EQ(ReadFile(PI_SERVER_LOG), "");
}

TEST_F(PiLogTest, DeletedWhileRunningIsCreatedAgainWithCounterZero) {
    current_settings.max_log_size = 1000;
    pi_open_server_log();
    for (int i = 0; i < 9; i++)
        Put(Numbered(i));
    ASSERT_EQ(unlink(PI_SERVER_LOG), 0);
    Put(Numbered(9));
    Put(Numbered(10)); // 1100 bytes had the counter gone on: no rotation
    EXPECT_EQ(ReadFile(PI_SERVER_LOG), Numbered(9) + "\n" + Numbered(10) + "\n");
    EXPECT_FALSE(Exists("ostrelsrv.log.1"));
    EXPECT_EQ(server_log_failure.load(), 0);
}

// Several rotations of eleven lines each (the eleventh passes 1000 bytes),
// with counts 1 and 4: the exact set of files and what each holds.
class PiLogRotationTest : public TraceLogFixture, public ::testing::WithParamInterface<int> {};

TEST_P(PiLogRotationTest, KeepsCountNumberedFilesNewestFirst) {
    const int count = GetParam();
    constexpr int kRotations = 6;
    current_settings.max_log_size = 1000;
    current_settings.max_log_count = (uint32_t)count;
    pi_open_server_log();
    for (int i = 0; i < 11 * kRotations + 3; i++)
        Put(Numbered(i));
    std::set<std::string> expected = {PI_SERVER_LOG};
    for (int k = 1; k <= count; k++)
        expected.insert("ostrelsrv.log." + std::to_string(k));
    EXPECT_EQ(LogFiles(dir_), expected);
    // Numbered file k holds rotation kRotations - k + 1, of lines 11 each.
    for (int k = 1; k <= count; k++) {
        std::string lines;
        int rotation = kRotations - k; // from 0
        for (int i = 11 * rotation; i < 11 * rotation + 11; i++)
            lines += Numbered(i) + "\n";
        EXPECT_EQ(ReadFile("ostrelsrv.log." + std::to_string(k)), lines) << "file " << k;
    }
    EXPECT_EQ(ReadFile(PI_SERVER_LOG),
              Numbered(66) + "\n" + Numbered(67) + "\n" + Numbered(68) + "\n"); // since the last rotation
}

INSTANTIATE_TEST_SUITE_P(Counts, PiLogRotationTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "Count" + std::to_string(p.param);
                         });

TEST_F(PiLogTest, DriverLogRotationWithCountOneReplacesFileOne) {
    {
        std::ofstream(PI_DRIVER_LOG) << "newest\n";
        std::ofstream("ostreldsm.log.1") << "older\n";
    }
    pi_rotate_log(1, PI_LOG_DRIVER);
    EXPECT_EQ(LogFiles(dir_), (std::set<std::string>{"ostreldsm.log.1"}));
    EXPECT_EQ(ReadFile("ostreldsm.log.1"), "newest\n");
}

// A rotation that cannot move the server log aside: the log is kept and
// appended to, the failure written into it once, and the rotation tried
// again after another maximum's worth of lines.
TEST_F(PiLogTest, ServerLogThatCannotBeMovedAsideKeepsEveryLine) {
    current_settings.max_log_size = 1000;
    current_settings.max_log_count = 1;
    ASSERT_EQ(mkdir("ostrelsrv.log.1", 0755), 0); // in the way of the rename
    std::ofstream("ostrelsrv.log.1/keep") << "kept\n";
    pi_open_server_log();
    std::string written;
    for (int i = 0; i < 22; i++) { // two rotations due
        Put(Numbered(i));
        written += Numbered(i) + "\n";
    }
    std::string log = ReadFile(PI_SERVER_LOG);
    const std::string note = "Could not rotate ostrelsrv.log: Is a directory; it goes on growing\n";
    size_t at = log.find(note);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(note, at + 1), std::string::npos) << log;               // reported once
    EXPECT_EQ(log.substr(0, at - 15) + log.substr(at + note.size()), written); // stamped, between the lines
    EXPECT_EQ(ReadFile("ostrelsrv.log.1/keep"), "kept\n");
    EXPECT_EQ(server_log_failure.load(), 0);

    // Out of the way: the next rotation takes everything.
    std::filesystem::remove_all("ostrelsrv.log.1");
    std::string after;
    for (int i = 22; i < 33; i++) {
        Put(Numbered(i));
        after += Numbered(i) + "\n";
    }
    EXPECT_GT(ReadFile("ostrelsrv.log.1").size(), log.size());
    EXPECT_EQ(ReadFile("ostrelsrv.log.1") + ReadFile(PI_SERVER_LOG), log + after);
}

// Sets a file append-only (as `chattr +a` does) for its lifetime; false
// where the file system or the process cannot.
class AppendOnlyFile {
public:
    explicit AppendOnlyFile(const char* name) : fd_(open(name, O_RDONLY)) {
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
            int flags = flags_ | FS_APPEND_FL;
            set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~AppendOnlyFile() {
        if (set_)
            ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0)
            close(fd_);
    }
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;
    bool set() const { return set_; }

private:
    int fd_;
    int flags_ = 0;
    bool set_ = false;
};

// The live log is append-only (as an administrator may set it): the rename
// fails, the numbered files stay where they were, and the log is appended
// to.
TEST_F(PiLogTest, AppendOnlyServerLogKeepsTheNumberedFilesInPlace) {
    current_settings.max_log_size = 1000;
    current_settings.max_log_count = 4;
    for (int k = 1; k <= 3; k++)
        std::ofstream("ostrelsrv.log." + std::to_string(k)) << "file " << k << "\n";
    std::ofstream(PI_SERVER_LOG).flush();
    {
        AppendOnlyFile live(PI_SERVER_LOG);
        if (!live.set())
            GTEST_SKIP() << "no append-only files here";
        pi_open_server_log();
        for (int i = 0; i < 22; i++)
            Put(Numbered(i));
    }
    EXPECT_EQ(LogFiles(dir_), (std::set<std::string>{PI_SERVER_LOG, "ostrelsrv.log.1", "ostrelsrv.log.2",
                                                     "ostrelsrv.log.3"}));
    for (int k = 1; k <= 3; k++)
        EXPECT_EQ(ReadFile("ostrelsrv.log." + std::to_string(k)), "file " + std::to_string(k) + "\n") << k;
    std::string log = ReadFile(PI_SERVER_LOG);
    EXPECT_EQ(Lines(log).size(), 23u) << log;
    EXPECT_NE(log.find("Could not rotate ostrelsrv.log: Operation not permitted"), std::string::npos) << log;
}

TEST_F(PiLogTest, FailingWriteSetsTheFailureFlag) {
    ASSERT_EQ(symlink("/dev/full", PI_SERVER_LOG), 0);
    pi_open_server_log();
    Put("lost to a full disk");
    EXPECT_EQ(server_log_failure.load(), 1);
}

TEST_F(PiLogTest, AfterALostStreamTheNextLineIsWrittenOnce) {
    pi_open_server_log();
    Put("first");
    // The file vanishes and cannot be created again: the stream is lost.
    ASSERT_EQ(unlink(PI_SERVER_LOG), 0);
    ASSERT_EQ(symlink("no-such-directory/ostrelsrv.log", PI_SERVER_LOG), 0);
    Put("dropped");
    EXPECT_EQ(server_log_failure.exchange(0), 1);

    // Someone puts a file back: it is started anew, the line written once,
    // and the earlier loss reported.
    ASSERT_EQ(unlink(PI_SERVER_LOG), 0);
    std::ofstream(PI_SERVER_LOG) << "stale\n";
    Put("second");
    EXPECT_EQ(ReadFile(PI_SERVER_LOG), "second\n");
    EXPECT_EQ(server_log_failure.exchange(0), 1);
    Put("third");
    EXPECT_EQ(ReadFile(PI_SERVER_LOG), "second\nthird\n");
    EXPECT_EQ(server_log_failure.load(), 0);
}

TEST_F(PiLogTest, ServerLogThatCannotBeOpenedStaysOff) {
    ASSERT_EQ(mkdir(PI_SERVER_LOG, 0755), 0);
    pi_open_server_log();
    pi_debug("pi_log_test: %d", 1);
    Put("nothing");
    EXPECT_EQ(server_log_failure.load(), 0);
    EXPECT_EQ(pi_trace_buf.entry_count, 1u); // the ring still has it
}

TEST_F(PiLogTest, WriterLinesReachTheServerLog) {
    pi_open_server_log();
    pi_debug("pi_log_test: value %d", 42);
    std::vector<std::string> lines = Lines(ReadFile(PI_SERVER_LOG));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Body(lines[0]), "pi_log_test: value 42");
}

// ---------------------------------------------------------------------------
// The entry walk.

std::string Entry(const std::string& text) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", (unsigned)text.size() + 4);
    return digits + text + std::string("\n\0", 2);
}

const std::string kMarker("19MLAN TRACE NEXT ENTRY\0", 24);

struct WalkCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines; // without their line feeds
    pi_entry_result last;
    uint32_t stopped_at;
};

std::vector<WalkCase> WalkCases() {
    const std::string three = Entry("03/15 08:19:11 one") + Entry("two") + Entry(std::string(250, 't'));
    const uint32_t n = (uint32_t)three.size();
    return {
        {"three entries and the marker",
         three + kMarker,
         {"03/15 08:19:11 one", "two", std::string(250, 't'), "MLAN TRACE NEXT ENTRY"},
         PI_ENTRY_END,
         n + 25},
        {"upper-case digits", "0BABCDEFG" + std::string("\n\0", 2), {"ABCDEFG"}, PI_ENTRY_END, 11},
        {"nothing reported", "", {}, PI_ENTRY_END, 0},
        {"a length below 4", Entry("one") + "03xx" + Entry("lost"), {"one"}, PI_ENTRY_BAD, 7},
        {"digits that are no digits", Entry("one") + "zz" + Entry("lost"), {"one"}, PI_ENTRY_BAD, 7},
        {"a length past the end", Entry("one") + "ff" + std::string(20, 'x'), {"one"}, PI_ENTRY_BAD, 7},
        {"one byte left", Entry("one") + "1", {"one"}, PI_ENTRY_BAD, 7},
        {"the marker cut short",
         three + kMarker.substr(0, 10),
         {"03/15 08:19:11 one", "two", std::string(250, 't')},
         PI_ENTRY_BAD,
         n},
    };
}

TEST_F(PiLogTest, EntryWalkReadsOnlyTheBytesReported) {
    for (const WalkCase& c : WalkCases()) {
        // Exactly the bytes reported, so a read past them is a read past the
        // allocation (the sanitizer build checks it).
        std::unique_ptr<char[]> bytes(new char[c.bytes.size() + 1]);
        std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
        uint32_t offset = 0;
        std::vector<std::string> lines;
        char line[PI_ENTRY_LINE_MAX];
        uint32_t length;
        pi_entry_result r;
        while ((r = pi_next_trace_entry(bytes.get(), (uint32_t)c.bytes.size(), &offset, line, &length)) ==
               PI_ENTRY_LINE) {
            ASSERT_EQ(line[length - 1], '\n') << c.name;
            lines.emplace_back(line, length - 1);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(r, c.last) << c.name;
        EXPECT_EQ(offset, c.stopped_at) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The driver log.

void PutReport(const std::string& bytes) {
    DD_TRACE_ARGS args = {};
    args.command = DD_TRACE_REPORT_AND_CLEAR;
    args.bytes_reported = (uint32_t)bytes.size();
    std::vector<char> buffer(DD_TRACE_CAPACITY, '\0');
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    pi_put_qvx_trace_to_file(&args, buffer.data());
}

TEST_F(PiLogTest, DriverLogTakesEachEntryAsALineThenTheMarker) {
    PutReport(Entry("01/26 11:04:05 GmFoo: one") + Entry("two") + Entry("three") + kMarker);
    EXPECT_EQ(ReadFile(PI_DRIVER_LOG), "01/26 11:04:05 GmFoo: one\ntwo\nthree\nMLAN TRACE NEXT ENTRY\n");
    // A second copy is appended.
    PutReport(Entry("four") + kMarker);
    EXPECT_EQ(Lines(ReadFile(PI_DRIVER_LOG)).size(), 6u);
    EXPECT_EQ(Lines(ReadFile(PI_DRIVER_LOG)).back(), "MLAN TRACE NEXT ENTRY");
}

TEST_F(PiLogTest, DriverLogKeepsWhatADamagedReportHolds) {
    // The walk stops at the damaged length; the first entry as stored is
    // written after the good lines.
    PutReport(Entry("one") + "02" + Entry("lost"));
    EXPECT_EQ(ReadFile(PI_DRIVER_LOG), "one\n07one\n");
}

TEST_F(PiLogTest, EmptyReportWritesNothing) {
    PutReport("");
    EXPECT_FALSE(Exists(PI_DRIVER_LOG));
}

struct DriverRotationCase {
    const char* name;
    size_t existing;
    bool rotated;
};

TEST_F(PiLogTest, DriverLogRotatesWhenTheNextFullCopyCouldPassTheMaximum) {
    const DriverRotationCase cases[] = {
        {"far below", 100000, false},
        {"just below", 1048576 - 262144 - 26, false},
        {"just above", 1048576 - 262144 - 25, true},
    };
    current_settings.max_log_size = 1048576;
    for (const DriverRotationCase& c : cases) {
        std::filesystem::remove(PI_DRIVER_LOG);
        std::filesystem::remove("ostreldsm.log.1");
        std::ofstream(PI_DRIVER_LOG) << std::string(c.existing, 'd');
        PutReport(Entry("new") + kMarker); // 4 + 22 bytes of lines
        if (c.rotated) {
            EXPECT_TRUE(Exists("ostreldsm.log.1")) << c.name;
            EXPECT_EQ(std::filesystem::file_size("ostreldsm.log.1"), c.existing + 26) << c.name;
            EXPECT_EQ(ReadFile(PI_DRIVER_LOG), "") << c.name;
        } else {
            EXPECT_FALSE(Exists("ostreldsm.log.1")) << c.name;
            EXPECT_EQ(std::filesystem::file_size(PI_DRIVER_LOG), c.existing + 26) << c.name;
        }
    }
}

TEST_F(PiLogTest, DriverLogThatCannotBeMovedAsideIsAppendedTo) {
    current_settings.max_log_size = 1048576;
    current_settings.max_log_count = 1;
    ASSERT_EQ(mkdir("ostreldsm.log.1", 0755), 0); // in the way of the rename
    const std::string old(1048576 - 262144, 'd');
    std::ofstream(PI_DRIVER_LOG) << old;
    PutReport(Entry("one") + kMarker);
    PutReport(Entry("two") + kMarker);
    EXPECT_EQ(ReadFile(PI_DRIVER_LOG), old + "one\nMLAN TRACE NEXT ENTRY\ntwo\nMLAN TRACE NEXT ENTRY\n");
    EXPECT_TRUE(std::filesystem::is_directory("ostreldsm.log.1"));
}

struct UnmovableLogCase {
    const char* name;
    const char* base;
    void (*write)(); // what makes the log pass its maximum
};

// A rotation whose live log cannot move aside loses no numbered file: the
// oldest goes only once the live log has taken the place of the newest.
TEST_F(PiLogTest, RotationThatCannotMoveTheLiveLogLosesNoFile) {
    const UnmovableLogCase cases[] = {
        {"server log", PI_SERVER_LOG,
         [] {
             pi_open_server_log();
             Put(Numbered(1));
             pi_close_server_log();
         }},
        {"driver log", PI_DRIVER_LOG, [] { PutReport(Entry("new") + kMarker); }},
    };
    for (const UnmovableLogCase& c : cases) {
        current_settings.max_log_size = 1;
        current_settings.max_log_count = 2;
        const std::string newer = std::string(c.base) + ".1";
        const std::string older = std::string(c.base) + ".2";
        std::ofstream(newer) << "newer lines\n";
        std::ofstream(older) << "older lines\n";
        std::ofstream(c.base) << "live lines\n";
        {
            AppendOnlyFile live(c.base);
            if (!live.set())
                GTEST_SKIP() << "no append-only files here";
            c.write();
        }
        EXPECT_EQ(LogFiles(dir_), (std::set<std::string>{c.base, newer, older})) << c.name;
        EXPECT_EQ(ReadFile(newer), "newer lines\n") << c.name;
        EXPECT_EQ(ReadFile(older), "older lines\n") << c.name;
        EXPECT_EQ(ReadFile(c.base).rfind("live lines\n", 0), 0u) << c.name;
        for (const std::string& name : LogFiles(dir_))
            std::filesystem::remove(name);
    }
}

// The same without special flags: a live log that is not there cannot move
// either, and the numbered files stay whole.
TEST_F(PiLogTest, RotationWithoutALiveLogLeavesTheNumberedFiles) {
    for (int which : {PI_LOG_SERVER, PI_LOG_DRIVER}) {
        const std::string base = which == PI_LOG_SERVER ? PI_SERVER_LOG : PI_DRIVER_LOG;
        for (int k = 1; k <= 3; k++)
            std::ofstream(base + "." + std::to_string(k)) << "file " << k << "\n";
        EXPECT_EQ(pi_rotate_log(3, which), ENOENT) << base;
        EXPECT_EQ(LogFiles(dir_), (std::set<std::string>{base + ".1", base + ".2", base + ".3"})) << base;
        for (int k = 1; k <= 3; k++)
            EXPECT_EQ(ReadFile(base + "." + std::to_string(k)), "file " + std::to_string(k) + "\n") << base;
        for (const std::string& name : LogFiles(dir_))
            std::filesystem::remove(name);
    }
}

TEST_F(PiLogTest, DriverLogThatCannotBeOpenedWritesNothing) {
    ASSERT_EQ(mkdir(PI_DRIVER_LOG, 0755), 0);
    PutReport(Entry("one") + kMarker);
    EXPECT_TRUE(std::filesystem::is_directory(PI_DRIVER_LOG));
    EXPECT_EQ(LogFiles(dir_), (std::set<std::string>{PI_DRIVER_LOG}));
}

} // namespace

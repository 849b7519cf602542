// The batch runner and the program's entry: golden output with times
// masked, the end of the input, exit codes.
#include "lanecheck_fixture.h"
#include "verbs.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>

#include <regex>

namespace {

// Times of day and elapsed times vary from run to run.
std::string MaskTimes(const std::string& text) {
    // The pattern takes the rest of the line with its line feed, so the replacement has to put one
    // back.
    std::string masked = std::regex_replace(text, std::regex("at time [^\n]*\n"), "at time <T>\n");
    // The word after the time is part of the pattern, so other figures in the output stay as they
    // are and are still compared.
    masked = std::regex_replace(masked, std::regex("\\d\\d:\\d\\d:\\d\\d Line"), "<hh:mm:ss> Line");
    return masked;
}

class LanecheckBatch : public LanecheckTest {
protected:
    // Writes the script to t.in, runs it with its output in t.out and returns the batch's result.
    // The output file is set in either case; with_output_option just says whether it counts as
    // given by the user, which the header depends on.
    int32_t RunBatch(const std::string& script, bool with_output_option = true) {
        WriteFile("t.in", script);
        lc_.options.input_file = "t.in";
        lc_.options.input_given = true;
        lc_.options.output_file = "t.out";
        lc_.options.output_given = with_output_option;
        return lanecheck::batch_test_menu(lc_);
    }
};

TEST_F(LanecheckBatch, GoldenRunWithSkipAndFooter) {
    EXPECT_EQ(RunBatch("set block_count = 2\n"
                       "# a comment\n"
                       "skip 2\n"
                       "# skipped comment\n"
                       "bogus line that is skipped\n"
                       "set block_seek = 5\n"),
              0);
    // The time's own line feed leaves an empty line after the first.
    EXPECT_EQ(MaskTimes(ReadFile("t.out")), "Batch test begin at time <T>\n\n"
                                            "Test tool version 0001 \n"
                                            "Win NT  test platform,\n"
                                            "batch input   file: t.in \n"
                                            "batch output  file: t.out \n"
                                            "<hh:mm:ss> Line     1 >>> set block_count = 2  \n"
                                            "<hh:mm:ss> Line     2 >>> # a comment  \n"
                                            "<hh:mm:ss> Line     3 >>> skip 2  \n"
                                            "<hh:mm:ss> Line     4 >>> # skipped comment  \n"
                                            "   line skipped. \n"
                                            "<hh:mm:ss> Line     5 >>> bogus line that is skipped  \n"
                                            "   line skipped. \n"
                                            "<hh:mm:ss> Line     6 >>> set block_seek = 5  \n"
                                            "<hh:mm:ss> Line     7 >>>  \n"
                                            "Total elapsed time in seconds =     0.00 \n"
                                            "Bytes transferred =   0.000000 \n"
                                            "Data rate =     0.00 bytes/second \n"
                                            "Batch test end rc=0 at time <T>\n"
                                            " \n");
    EXPECT_EQ(lc_.tv.blocking_factor, 2);
    EXPECT_EQ(lc_.tv.seek_sector, 5);
    EXPECT_EQ(Console(), "");
}

TEST_F(LanecheckBatch, HeaderNamesOnlyTheOptionsGiven) {
    // The output still goes to t.out, but since it was not given as an option the header must not
    // name it.
    RunBatch("set block_count = 2\n", false);
    std::string out = ReadFile("t.out");
    EXPECT_NE(out.find("batch input   file: t.in \n"), std::string::npos);
    EXPECT_EQ(out.find("batch output"), std::string::npos);
    EXPECT_EQ(out.find("batch special"), std::string::npos);
}

// One script and how its run must end. last_echo is the last script line echoed before the footer,
// with its line feed, and so shows where the run stopped.
struct EndRow {
    const char* script;
    int32_t rc;
    const char* console;
    const char* last_echo;
};

// Named by its text in test listings.
void PrintTo(const EndRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.script));
}

class BatchEnds : public LanecheckBatch, public ::testing::WithParamInterface<EndRow> {};

TEST_P(BatchEnds, RcConsoleAndLastLine) {
    const EndRow& row = GetParam();
    EXPECT_EQ(RunBatch(row.script), row.rc);
    EXPECT_EQ(Console(), row.console);
    std::string out = MaskTimes(ReadFile("t.out"));
    // Searching backwards from the footer finds the last echo of the script, which is then cut out
    // up to and including its line feed.
    size_t footer = out.find("Total elapsed time");
    ASSERT_NE(footer, std::string::npos);
    size_t last = out.rfind("<hh:mm:ss> Line", footer);
    EXPECT_EQ(out.substr(last, out.find('\n', last) + 1 - last), row.last_echo);
    // The trailer in the output must give the same result that the function returned.
    EXPECT_NE(out.find(std::string("Batch test end rc=") + std::to_string(row.rc)), std::string::npos);
}

// The results tell the endings apart: 0 at the end of the input, -1 for a failed result check, -2
// for a syntax error, -3 for exit. Commands after the stopping line are not echoed. A script
// line's own line feed shows as one more blank in the echo, so "exit" at the end of the file is
// followed by one blank instead of two.
INSTANTIATE_TEST_SUITE_P(
    Scripts, BatchEnds,
    ::testing::Values(EndRow{"exit\nset block_count = 3\n", -3, "Test \"t.in\" has failed.\n",
                             "<hh:mm:ss> Line     1 >>> exit  \n"},
                      EndRow{"set block_count = 3\nnonsense\nexit\n", -2,
                             "batch file syntax error, line 2 \nTest \"t.in\" has failed.\n",
                             "<hh:mm:ss> Line     2 >>> nonsense  \n"},
                      EndRow{"command display_block result rc == 1\n", -1,
                             "ERROR, test at line 1 failed!\nTest \"t.in\" has failed at line 1.\n",
                             "<hh:mm:ss> Line     1 >>> command display_block result rc == 1  \n"},
                      // The last line without a line feed is echoed and run.
                      EndRow{"set block_count = 3\nexit", -3, "Test \"t.in\" has failed.\n",
                             "<hh:mm:ss> Line     2 >>> exit \n"},
                      EndRow{"set block_count = 3", 0, "",
                             "<hh:mm:ss> Line     1 >>> set block_count = 3 \n"},
                      EndRow{"", 0, "", "<hh:mm:ss> Line     1 >>>  \n"}));

TEST_F(LanecheckBatch, ALongLineGoesOnAsTheNextLine) {
    std::string long_line = "# " + std::string(300, 'x') + "\n";
    RunBatch(long_line);
    std::string out = MaskTimes(ReadFile("t.out"));
    EXPECT_NE(out.find("Line     2 >>> " + std::string(48, 'x') + "  \n"), std::string::npos) << out;
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcSyntax); // the rest of a comment is not a comment
}

TEST_F(LanecheckBatch, MissingInputEndsTheRunWithItsMessage) {
    // Set directly because RunBatch would write an input file.
    lc_.options.input_file = "missing.in";
    EXPECT_EQ(lanecheck::batch_test_menu(lc_), lanecheck::kRcNotRun);
    EXPECT_EQ(Err(), "Error opening file 'missing.in', errno 2 (ENOENT): No such file or directory \n");
    // A run that has no input must not leave an output file behind either.
    EXPECT_EQ(access(Path("lanecheck.out").c_str(), F_OK), -1);
}

// A batch output that takes nothing (a full disk) loses the record: the run
// says so with the cause and fails as a batch that could not run, whatever
// the script did, and however much it wrote before the end.
TEST_F(LanecheckBatch, AnOutputThatCannotBeWrittenFailsTheRun) {
    // Err() returns everything written to the error stream so far, and the runs share that stream,
    // so the expected text grows by one message per script.
    std::string expected;
    // The scripts differ in how they end and how much they write: "exit" would give -3 by itself,
    // and the two "symbols" commands produce more output. The write error must win in each case.
    for (const char* script : {"set block_count = 2\n", "exit\n", "symbols\nsymbols\n"}) {
        WriteFile("t.in", script);
        // A new object for each script, so no state is left from the run before; the streams are
        // the fixture's, so its Err() sees the messages.
        lanecheck::Lanecheck lc;
        lc.io = lc_.io;
        lc.options.input_file = "t.in";
        lc.options.output_file = "/dev/full";
        EXPECT_EQ(lanecheck::batch_test_menu(lc), lanecheck::kRcNotRun) << script;
        expected += "Error writing file '/dev/full', errno 28 (ENOSPC): No space left on device \n";
        EXPECT_EQ(Err(), expected) << script;
    }
}

// One pair of file names that must keep a batch from starting, with the message expected.
struct NotRunRow {
    const char* input;  // "t.in" holds the script
    const char* output; // as -o names it
    const char* err;
};

// Named by its text in test listings.
void PrintTo(const NotRunRow& row, std::ostream* os) {
    *os << row.input << " -o " << row.output;
}

class BatchNotRun : public LanecheckBatch, public ::testing::WithParamInterface<NotRunRow> {};

// A batch that cannot start runs nothing, leaves its script whole and does
// not read as passed.
TEST_P(BatchNotRun, ScriptKeptAndRcNotRun) {
    const std::string script = "set block_count = 3\n";
    WriteFile("t.in", script);
    // Every row gets the same folder: a directory, a symbolic link to the script and a hard link
    // to it. The hard link has a path of its own that leads to the same file, so comparing names,
    // even resolved ones, would not find it out.
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("t.in").c_str(), Path("link.out").c_str()), 0);
    ASSERT_EQ(link(Path("t.in").c_str(), Path("hard.out").c_str()), 0);
    lc_.options.input_file = GetParam().input;
    lc_.options.output_file = GetParam().output;
    EXPECT_EQ(lanecheck::batch_test_menu(lc_), lanecheck::kRcNotRun);
    EXPECT_EQ(Err(), GetParam().err);
    // Opening the output for writing would have emptied the script, so the check for the same file
    // has to come before that.
    EXPECT_EQ(ReadFile("t.in"), script);
    // The script would have set this to 3; still being 1, together with line number 0, shows that
    // no line was run.
    EXPECT_EQ(lc_.tv.blocking_factor, 1);
    EXPECT_EQ(lc_.tv.line_number, 0);
}

// The rows are named by number because gtest allows no slashes or dots in test names.
INSTANTIATE_TEST_SUITE_P(
    Files, BatchNotRun,
    ::testing::Values(
        NotRunRow{"t.in", "t.in", "Error, batch output file 't.in' is the batch input file 't.in' \n"},
        NotRunRow{"t.in", "./folder/../t.in",
                  "Error, batch output file './folder/../t.in' is the batch input file 't.in' \n"},
        NotRunRow{"t.in", "link.out",
                  "Error, batch output file 'link.out' is the batch input file 't.in' \n"},
        NotRunRow{"t.in", "hard.out",
                  "Error, batch output file 'hard.out' is the batch input file 't.in' \n"},
        NotRunRow{"link.out", "t.in",
                  "Error, batch output file 't.in' is the batch input file 'link.out' \n"},
        NotRunRow{
            "t.in", "no/such/folder/t.out",
            "Error opening file 'no/such/folder/t.out', errno 2 (ENOENT): No such file or directory \n"},
        NotRunRow{"t.in", "folder", "Error opening file 'folder', errno 21 (EISDIR): Is a directory \n"},
        NotRunRow{"folder", "t.out", "Error opening file 'folder', errno 21 (EISDIR): Is a directory \n"}),
    [](const ::testing::TestParamInfo<NotRunRow>& row) { return "Row" + std::to_string(row.index); });

// A terminal or /dev/null may be the input and the output at once.
TEST_F(LanecheckBatch, ACharacterDeviceMayBeBothFiles) {
    // Both names are the same file here too, but a character device has no contents that opening
    // it for output could destroy. /dev/null ends at once as input, so the run succeeds with
    // nothing to do.
    lc_.options.input_file = "/dev/null";
    lc_.options.output_file = "/dev/null";
    EXPECT_EQ(lanecheck::batch_test_menu(lc_), 0);
    EXPECT_EQ(Err(), "");
}

// Children of `system` inherit none of the tool's files: the batch input and
// output, the trace output, the open device.
TEST_F(LanecheckBatch, SystemChildrenInheritNoFileOfTheTool) {
    // Opens the trace output before the batch, so that the file is among those a child could
    // inherit.
    ASSERT_TRUE(lanecheck::trace_init(lc_));
    WriteFile("disk.img", std::string(4096, '\0'));
    // $$ is the process id of the shell that runs the command, so the links listed are the files
    // that shell has open. The output is appended, which keeps the listings of both runs in one
    // file.
    const std::string list = "system readlink /proc/$$/fd/* >> " + Path("fds.txt");
    // During this run the script, its output, the trace file and the disk image are all open at
    // the time the shell is started.
    EXPECT_EQ(RunBatch("command open disk.img RW result rc >= 0\n" + list + "\n"), 0) << ReadFile("t.out");
    // These answers lead the trace menu to a new output file, mine.trace, which is opened by
    // another route than the first and must be kept from children as well.
    SetInput("50\n8\n4\nmine.trace\n99\n");
    lanecheck::trace_menu(lc_, lc_.io.out);
    ASSERT_EQ(lc_.trace.output_name, "mine.trace");
    // Lists a second time, outside the batch, now with the new trace file open.
    Process(list);
    std::string listed = ReadFile("fds.txt");
    // The listing has to show its own output file. Otherwise an empty or failed listing would pass
    // the checks below without proving anything.
    ASSERT_NE(listed.find("/fds.txt"), std::string::npos) << listed;
    for (const char* name : {"/t.in", "/t.out", "/trace.out", "/mine.trace", "/disk.img"})
        EXPECT_EQ(listed.find(name), std::string::npos) << name << "\n" << listed;
}

// ---- The program ------------------------------------------------------------------

struct ProgramRow {
    const char* script;
    int status; // as the shell shows it
};

// Named by its text in test listings.
void PrintTo(const ProgramRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.script));
}

class LanecheckProgram : public LanecheckTest, public ::testing::WithParamInterface<ProgramRow> {};

// Runs the real program through the shell. A process status keeps the low 8 bits of the result, so
// -1 arrives as 255, -2 as 254 and -3 as 253.
TEST_P(LanecheckProgram, ExitStatus) {
    WriteFile("t.in", GetParam().script);
    std::string command = "cd '" + folder_ + "' && '" LANECHECK_PATH "' -f t.in -o t.out >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // std::system returns a wait status, which holds an exit status if the process ended by
    // itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), GetParam().status);
    // The trailer must be in the file by the time the program is gone, whatever its result was.
    EXPECT_NE(ReadFile("t.out").find("Batch test end rc="), std::string::npos);
    // The program creates its trace file even when the script asks for no tracing.
    EXPECT_EQ(access(Path("trace.out").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, LanecheckProgram,
                         ::testing::Values(ProgramRow{"set block_count = 2\n", 0},
                                           ProgramRow{"command display_block result rc == 1\n", 255},
                                           ProgramRow{"nonsense\n", 254}, ProgramRow{"exit\n", 253}));

// The program given its script as its output keeps the script and fails;
// so does one whose script is missing, and one whose output takes nothing.
TEST_F(LanecheckTest, ProgramThatCannotRunItsBatchFails) {
    const std::string script = "set block_count = 2\n";
    WriteFile("t.in", script);
    // The script as its own output under two spellings, a missing script, and an output that
    // accepts no data.
    const char* const args[] = {"-f t.in -o t.in", "-f t.in -o ./t.in", "-f /nonexistent.in -o x.out",
                                "-f t.in -o /dev/full"};
    for (const char* arg : args) {
        std::string command = "cd '" + folder_ + "' && '" LANECHECK_PATH "' " + arg + " >out.txt 2>err.txt";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        // 1 differs from the 253 to 255 of a batch that ran and failed, so a caller can tell the
        // two apart.
        EXPECT_EQ(WEXITSTATUS(status), 1) << arg;
        EXPECT_EQ(ReadFile("t.in"), script) << arg;
        EXPECT_NE(ReadFile("err.txt"), "") << arg;
    }
}

// The console is unbuffered: what the tool wrote is there when it is killed.
TEST_F(LanecheckTest, ProgramConsoleOutputSurvivesAKill) {
    // The delay keeps the program running long after its text is written, so it cannot reach a
    // normal exit that would flush its output.
    WriteFile("t.in", "type written before the kill\ndelay 60\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit if anything fails, so it does not run the test program's exit
    // handlers or flush its copied buffers a second time.
    if (child == 0) {
        int fd = open(Path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(folder_.c_str()) != 0)
            _exit(127);
        // Standard output is now a regular file, which the C library buffers fully by default;
        // text left in such a buffer would not be seen by the parent.
        dup2(fd, STDOUT_FILENO);
        execl(LANECHECK_PATH, "lanecheck", "-f", "t.in", "-o", "t.out", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Generous: the line is written at once, the bound only stops a hang.
    std::string out;
    // Looks every 20 ms, up to 500 times, so it gives up after about 10 seconds.
    for (int i = 0; i < 500 && out.find("before the kill") == std::string::npos; ++i) {
        usleep(20000);
        out = ReadFile("out.txt");
    }
    // SIGKILL cannot be caught, so the program gets no chance to write anything more.
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie process is left to the test program.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The text was read while the program was still running, and it is compared whole: the usage
    // lines come first, then the typed line with a blank on either side.
    EXPECT_EQ(out,
              "Usage: \n  lanecheck <-f batch-input-file> <-o batch-output-file> <-d special-file> <-t>\n \n"
              " written before the kill \n");
}

// Errors on the command line end with the result -2, seen as 254, before any batch is run. An
// option without its file name gives one line; an unknown option also brings the usage text.
TEST_F(LanecheckTest, ProgramCommandLineErrors) {
    struct Row {
        const char* args;
        int status;
        const char* output;
    };
    const Row rows[] = {
        {"-f", 254, "Invalid syntax, file name missing after -f option \n"},
        {"-o", 254, "Invalid syntax, file name missing after -o option \n"},
        {"-x", 254,
         "Invalid syntax, '-x' is unrecognized. \nUsage: \n"
         "  lanecheck <-f batch-input-file> <-o batch-output-file> <-d special-file> <-t>\n \n"},
    };
    for (const Row& row : rows) {
        // Both streams go to one file, so the check does not depend on which of them carries the
        // message.
        std::string command = "cd '" + folder_ + "' && '" LANECHECK_PATH "' " + row.args + " > out.txt 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.status) << row.args;
        EXPECT_EQ(ReadFile("out.txt"), row.output) << row.args;
    }
}

} // namespace

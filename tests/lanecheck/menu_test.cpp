// The entry and the manual menu driven by console-input strings.
#include "lanecheck_fixture.h"

#include "verbs.h"

namespace {

// Runs the tool's entry point in-process with scripted console input, then checks the return code,
// the captured console and error text, and the files left behind. A test queues its input with
// SetInput before calling Main, because the menu reads its selections and prompt answers from
// there, and reads the results once Main has returned. The fixture's lc_ carries settings such as
// trace and write_mode through a run, so tests can inspect them afterwards. Two parameterized
// suites build on the same class: one looks for a piece of console text, the other for the exact
// statement a menu item passes to the interpreter.
class LanecheckMenu : public LanecheckTest {
protected:
    // Puts the program name in argv[0], so Main({}) passes argc 1 and the given options start at
    // index 1. The vector holds only pointers and lives until the call returns, so the arguments
    // have to outlive the call, as string literals do.
    int Main(std::initializer_list<const char*> args) {
        std::vector<const char*> argv{"lanecheck"};
        argv.insert(argv.end(), args.begin(), args.end());
        return lanecheck::lanecheck_main(lc_, static_cast<int>(argv.size()), argv.data());
    }
    // Searches again one character after each hit, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(LanecheckMenu, NoArgumentsShowsUsageCreatesTraceOutAndTheMenu) {
    SetInput("99\n");
    EXPECT_EQ(Main({}), 0);
    std::string console = Console();
    // With a start position of 0, rfind can match only at the very beginning, so 0 means the
    // console opens with the usage text; a miss would give npos.
    EXPECT_EQ(
        console.rfind("Usage: \n  lanecheck <-f batch-input-file> <-o batch-output-file> <-d special-file> "
                      "<-t>\n \n",
                      0),
        0u);
    EXPECT_NE(console.find("variable settings\n=================\n\nhandle="), std::string::npos);
    EXPECT_NE(console.find("sectors on device=1000 \n"), std::string::npos);
    // The padding is part of the expected text, as the menu sets its items in two fixed-width
    // columns.
    EXPECT_NE(console.find(" 20: open (read only)               21: close          \n"), std::string::npos);
    EXPECT_NE(console.find(" 99: Exit \n\nenter selection: "), std::string::npos);
    EXPECT_EQ(access(Path("trace.out").c_str(), F_OK), 0);
}

// No input is queued because the run ends before the menu. Comparing the whole console, rather
// than searching it, proves that no usage text was printed.
TEST_F(LanecheckMenu, FOptionAloneIsASyntaxErrorBeforeAnyUsage) {
    EXPECT_EQ(Main({"-f"}), -2);
    EXPECT_EQ(Console(), "Invalid syntax, file name missing after -f option \n");
    EXPECT_NE(access(Path("trace.out").c_str(), F_OK), 0);
}

TEST_F(LanecheckMenu, AnyArgumentBeginningWithDashTSwitchesTheTrace) {
    // Empty input ends the menu at its first selection prompt, which still counts as a normal exit
    // with 0.
    SetInput("");
    EXPECT_EQ(Main({"-tXYZ"}), 0);
    EXPECT_TRUE(lc_.tv.trace);
    EXPECT_NE(Console().find("TTRACE: manual_test_menu entered.\n"), std::string::npos);
    EXPECT_NE(Console().find("TTRACE: settings entered.\n"), std::string::npos);
}

TEST_F(LanecheckMenu, SpecialFileAndBatchFromTheCommandLine) {
    WriteFile("t.in", "set block_count = 3\n");
    EXPECT_EQ(Main({"-d", "\\\\.\\Ostrel", "-f", "t.in", "-o", "t.out"}), 0);
    // Without the C++ escapes the name is \\.\Ostrel, and it must reach the settings and the batch
    // output unchanged.
    EXPECT_STREQ(lc_.tv.special_file, "\\\\.\\Ostrel");
    EXPECT_NE(ReadFile("t.out").find("batch special file: \\\\.\\Ostrel \n"), std::string::npos);
}

// One scripted session. Each newline ends one answer; the blank ones mostly answer the "Return to
// continue" wait. An input without 99 leaves the menu through the end of input instead.
struct MenuRow {
    const char* input;
    const char* console; // expected somewhere on the console
    int32_t rc;
};

// Named by its text in test listings.
void PrintTo(const MenuRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.input));
}

class MenuItems : public LanecheckMenu, public ::testing::WithParamInterface<MenuRow> {};

TEST_P(MenuItems, Run) {
    SetInput(GetParam().input);
    EXPECT_EQ(Main({}), GetParam().rc);
    EXPECT_NE(Console().find(GetParam().console), std::string::npos) << Console();
}

// The shell command's exit status is only reported: "exit 4" prints rc 4 while Main still returns
// 0. The EILSEQ row expects 42, the Windows number, although Linux uses 84, so the symbol list
// must not follow the host's errno.h.
INSTANTIATE_TEST_SUITE_P(
    Items, MenuItems,
    ::testing::Values(
        MenuRow{"20\n\n99\n", "error, no device file specified yet.\n", 0},
        MenuRow{"2\n2\n\n777\n\n26\n\n99\n", "Error, read with verify requires blocking factor set to 1.\n",
                0},
        MenuRow{"2\n4\n\n", "blocking factor=4 ", 0},
        MenuRow{"3\n-2\n\n", "The seek sector value cannot be less than 0, set to default 0.\n", 0},
        MenuRow{"4\n600\n\n", "sectors on device=1 \n", 0},
        MenuRow{"5\n\n", "                              EILSEQ = 42 (0x2a)\n", 0},
        MenuRow{"1\nimage.bin\n\n", "device file: image.bin \n", 0},
        MenuRow{"12\n\n", "Unrecognized selection! \n", 0},
        MenuRow{"abc\n\n", "Unrecognized selection! \n", 0},
        MenuRow{"60\nexit 4\n\n", "system (exit 4) \ncommand returned rc 4 \n", 0},
        MenuRow{"60\n\n\n", "No command entered, ignored!!!\n", 0},
        MenuRow{"27\n\n", "Command elapsed time in seconds =     0.00 \nReturn to continue: ", 0},
        // A failed expectation leaves the menu running and its rc stays.
        MenuRow{"5\n\n99\n", "manual test menu:", 0}));

// Selection 777 is a toggle: the first use enables writing and the second returns to read only, so
// write_mode ends false.
TEST_F(LanecheckMenu, WriteModeSwitchesTwice) {
    SetInput("777\n\n777\n\n99\n");
    Main({});
    std::string console = Console();
    EXPECT_NE(console.find("all operations are now enabled. \n"), std::string::npos);
    EXPECT_NE(console.find("only read operations now permitted. \n"), std::string::npos);
    EXPECT_NE(console.find(" 24: write                          25: random write   \n"), std::string::npos);
    EXPECT_FALSE(lc_.tv.write_mode);
}

TEST_F(LanecheckMenu, StatePromptsRepeatUntilOnlineOrOffline) {
    // 44 in write mode: device, path, then the state asked again until "2".
    SetInput("777\n\n44\n0\n1\n7\nx\n2\n\n43\n1\n3\n1\n\n99\n");
    Main({});
    std::string console = Console();
    // The prompts run together because typed input is not echoed. The answers 7 and x are each
    // refused, then 2 is accepted; the error after the last prompt shows that the statement was
    // run, with no device open.
    EXPECT_NE(console.find("Enter the path state: (1) Online  (2) Offline "
                           "Error state, reenter: (1) Online (2) Offline "
                           "Error state, reenter: (1) Online (2) Offline "
                           "lanecheck error execute_command devices closed\nanalyze"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("Enter the adapter state: (1) Online  (2) Offline "
                           "Error state, reenter: (1) Online (2) Offline "
                           "lanecheck error execute_command devices closed\nanalyze"),
              std::string::npos);
    // Two refusals for the path (7, x) and one for the adapter (3) make three; a higher count
    // would mean a valid state was refused.
    EXPECT_EQ(Count(console, "Error state, reenter"), 3);
}

TEST_F(LanecheckMenu, EndOfInputEndsEveryPrompt) {
    // The selection, a number prompt, a state prompt and a wait each meet the end.
    const char* const inputs[] = {"", "2\n", "777\n\n44\n1\n2\n", "5\n", "60\n"};
    for (const char* input : inputs) {
        // A new object for each input keeps the write mode switched on by one 777 from leaking
        // into the next case.
        lanecheck::Lanecheck fresh;
        fresh.io = lc_.io;
        SetInput(input);
        // SetInput works on lc_, and fresh.io was copied before it ran, so the new input has to be
        // carried over separately.
        fresh.io.input = lc_.io.input;
        EXPECT_EQ(lanecheck::lanecheck_main(fresh, 1, std::vector<const char*>{"lanecheck"}.data()), 0)
            << input;
    }
}

TEST_F(LanecheckMenu, MenuModeKeepsTheLastRc) {
    SetInput("60\nexit 1\n\n2\n0\n\n99\n");
    lc_.tv.batch_rc = 0;
    // A syntax error from a menu statement stays the exit code.
    SetInput("1\nx\n\n99\n");
    EXPECT_EQ(Main({}), 0);
    lanecheck::process(lc_, "nonsense", lc_.io.console);
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcSyntax);
    EXPECT_NE(Console().find("batch file syntax error, line 0 \n"), std::string::npos);
}

} // namespace

namespace {

TEST_F(LanecheckMenu, TraceOutputThatCannotOpenEndsWithOne) {
    // A directory of that name makes opening trace.out for writing fail, even for a privileged
    // user.
    ASSERT_EQ(mkdir(Path("trace.out").c_str(), 0700), 0);
    SetInput("99\n");
    EXPECT_EQ(Main({}), 1);
    EXPECT_EQ(Err(), "trace_init error opening file >trace.out<\n");
    EXPECT_EQ(Console().find("manual test menu:"), std::string::npos);
}

TEST_F(LanecheckMenu, TraceLinesOfABatchRun) {
    WriteFile("t.in", "set block_count = 2\n");
    EXPECT_EQ(Main({"-t", "-f", "t.in", "-o", "t.out"}), 0);
    std::string out = ReadFile("t.out");
    EXPECT_NE(out.find("TTRACE: process entered (set block_count = 2 ).\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TTRACE: parse exit 4.\n"), std::string::npos);
    EXPECT_NE(out.find("TTRACE: execute_set entered (set block_count = 2 ).\n"), std::string::npos);
    // An exact match: the entry's own trace lines go to standard output, while those of process,
    // parse and execute_set go to the -o file.
    EXPECT_EQ(Out(), "TTRACE: batch_test_menu entered.\nTTRACE: batch_test_menu exit.\nTTRACE: main exit.\n");
}

} // namespace

namespace {

struct StatementRow {
    const char* input;
    const char* statement; // the line the menu hands to the interpreter
};

// Named by its text in test listings.
void PrintTo(const StatementRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.statement));
}

class MenuStatements : public LanecheckMenu, public ::testing::WithParamInterface<StatementRow> {};

// With the trace on, the interpreter names each line it is given.
TEST_P(MenuStatements, ItemBuildsItsLine) {
    SetInput(GetParam().input);
    // The -t makes process print the line it receives, and -d supplies a device name, without
    // which item 20 stops with an error.
    Main({"-t", "-d", "disk.img"});
    // The parentheses fix both ends of the statement, so extra words before or after it fail the
    // test.
    std::string expected = std::string("TTRACE: process entered (") + GetParam().statement + ").\n";
    EXPECT_NE(Console().find(expected), std::string::npos) << Console();
}

// Expected rc values follow the blocking factor: 1 gives 512, and 4 gives 4 * 512 = 2048. Items
// 20, 43 and 44 ask for a mode or state only after 777; otherwise they send RO or state 1. Items
// 24 and 25 build their statement even without 777.
INSTANTIATE_TEST_SUITE_P(
    Items, MenuStatements,
    ::testing::Values(
        StatementRow{"2\n8\n\n", "set block_count = 8"}, StatementRow{"3\n12\n\n", "set block_seek = 12"},
        StatementRow{"4\n9\n\n", "set block_max = 9"}, StatementRow{"5\n\n", "symbols"},
        StatementRow{"20\n\n", "command open $D RO result rc >= 0"},
        StatementRow{"777\n\n20\n2\n\n", "command open $D RW result rc >= 0"},
        StatementRow{"21\n\n", "command close result rc != -1"},
        StatementRow{"22\n3\n\n", "command read records = 3 result rc == 512"},
        StatementRow{"2\n4\n\n24\n3\n\n", "command write records = 3 result rc == 2048"},
        StatementRow{"23\n5\n\n", "command random_read blocks = 5 result rc != -1"},
        StatementRow{"25\n5\n\n", "command random_write blocks = 5 result rc != -1"},
        StatementRow{"26\n6\n\n", "command read_verify records = 6 result rc == 512"},
        StatementRow{"27\n\n", "command display_block result rc != -1"},
        StatementRow{"30\n\n", "command device_capacity result rc != -1"},
        StatementRow{"31\n1\n\n", "command get_inquiry device 1 result rc != -1"},
        StatementRow{"40\n\n", "command get_number_devices result rc != -1"},
        StatementRow{"41\n2\n\n", "command get_device_state device 2 result rc != -1"},
        StatementRow{"42\n\n", "command get_adapter_info result rc != -1"},
        StatementRow{"43\n1\n\n", "command set_adapter adapter 1 state 1 result rc != -1"},
        StatementRow{"777\n\n43\n1\n2\n\n", "command set_adapter adapter 1 state 2 result rc != -1"},
        StatementRow{"44\n0\n3\n\n", "command set_path device 0 path 3 state 1 result rc != -1"},
        StatementRow{"777\n\n44\n0\n3\nx\n2\n\n", "command set_path device 0 path 3 state 2 result rc != -1"},
        StatementRow{"45\n1\n\n", "command get_adapter_stats adapter 1 result rc != -1"},
        StatementRow{"46\n0\n\n", "command get_dev_stats device 0 result rc != -1"},
        StatementRow{"60\necho hi\n\n", "system echo hi"}));

} // namespace

// The statement interpreter in process: tokens and statement kinds, numbers
// and symbols, relations and the result clause, `if` and `set`.
#include "lanecheck_fixture.h"

#include <sys/mman.h>

#include <cstring>

using lanecheck::StatementKind;

namespace {

// ---- Tokens and statement kinds ----------------------------------------------

struct KindRow {
    // Kept as a bare pointer, so the text a row points to has to outlive the tests: string
    // literals and k50, k51 do.
    const char* line;
    // None also covers a comment line and a line with too many tokens, so the count tells those
    // cases apart from a blank line.
    StatementKind kind;
    // Tokens counted on the line even when the kind is None: "# a comment command" gives 4 and the
    // 51-token line gives 51.
    int count;
};

// Named by its text in test listings.
void PrintTo(const KindRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.line));
}

// The fixture base supplies lc_, and WithParamInterface supplies GetParam(). LanecheckTest already
// derives from testing::Test, so the pair makes a parameterized test without TestWithParam.
class ParseKinds : public LanecheckTest, public ::testing::WithParamInterface<KindRow> {};

// Builds a line of n tokens, the word "command" followed by n - 1 times "x". Tokens(3) is "command
// x x"; an n below 1 still gives the one word.
std::string Tokens(int n) {
    std::string line = "command";
    for (int i = 1; i < n; ++i)
        line += " x";
    return line;
}

// The two sides of the token limit: 50 tokens still parse as a command, 51 give None. They are
// namespace constants because the rows below hold their c_str(), which a temporary string would
// leave dangling.
const std::string k50 = Tokens(50);
const std::string k51 = Tokens(51);

TEST_P(ParseKinds, KindAndCount) {
    const KindRow& row = GetParam();
    // Messages from parse go to stdout here and not to the captured statement output, since the
    // test looks at the returned kind and count.
    lanecheck::ParsedLine parsed = lanecheck::parse(lc_, row.line, stdout);
    EXPECT_EQ(parsed.kind, row.kind) << row.line;
    EXPECT_EQ(parsed.count, row.count) << row.line;
}

// A byte of 0x80 separates tokens like a blank or a tab; the escape ends before the "r" of "read"
// because that is no hex digit. A keyword counts as a whole word, so "commands" is unrecognized.
// command, result, set, symbols and exit out of place give WrongPlace, as does a result with
// nothing after it, while if, skip and type are still recognized behind another word.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseKinds,
    ::testing::Values(
        KindRow{"", StatementKind::None, 0}, KindRow{"   \t  ", StatementKind::None, 0},
        KindRow{"# a comment command", StatementKind::None, 4}, KindRow{"#", StatementKind::None, 1},
        KindRow{k50.c_str(), StatementKind::Command, 50}, KindRow{k51.c_str(), StatementKind::None, 51},
        KindRow{"command\tread\tresult\trc\t==\t0", StatementKind::Command, 6},
        KindRow{"command\x80read", StatementKind::Command, 2},
        KindRow{"hello world", StatementKind::Unrecognized, 2},
        KindRow{"commands read", StatementKind::Unrecognized, 2},
        KindRow{"x command read", StatementKind::WrongPlace, 3},
        KindRow{"command read result", StatementKind::WrongPlace, 3},
        KindRow{"x set block_seek = 1", StatementKind::WrongPlace, 5},
        KindRow{"x symbols", StatementKind::WrongPlace, 2}, KindRow{"x exit", StatementKind::WrongPlace, 2},
        KindRow{"command read set", StatementKind::WrongPlace, 3},
        KindRow{"x if vendor_id has A type", StatementKind::If, 6},
        KindRow{"x skip 2", StatementKind::Skip, 3}, KindRow{"symbols", StatementKind::Symbols, 1},
        KindRow{"exit", StatementKind::Exit, 1}, KindRow{"a type b", StatementKind::Type, 3},
        KindRow{"system ls", StatementKind::System, 2}, KindRow{"delay 0", StatementKind::Delay, 2},
        KindRow{"pause", StatementKind::Pause, 1}));

struct StatementRow {
    const char* line;
    // Looked for as a part of the output when not empty; an empty text demands that the statement
    // prints nothing at all there.
    const char* out; // expected in the statement output ("" none)
    // Decides two things together: the batch return code and whether the console carries the
    // syntax error message.
    bool syntax_error;
};

// Named by its text in test listings.
void PrintTo(const StatementRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.line));
}

class Statements : public LanecheckTest, public ::testing::WithParamInterface<StatementRow> {};

// Runs a line through process() and checks three places: the statement output, the return code
// left for the batch, and the console. The console check compares two booleans, so a syntax error
// message on a row that expects none fails too.
TEST_P(Statements, MessageAndRc) {
    const StatementRow& row = GetParam();
    // Any number but 0 will do as long as the console text below names the same one; with 0 the
    // tool words its messages for menu mode, without a line number.
    lc_.tv.line_number = 7;
    Process(row.line);
    if (row.out[0] != '\0') {
        EXPECT_NE(Out().find(row.out), std::string::npos) << Out();
    } else {
        EXPECT_EQ(Out(), "");
    }
    EXPECT_EQ(lc_.tv.batch_rc, row.syntax_error ? lanecheck::kRcSyntax : 0);
    EXPECT_EQ(Console().find("batch file syntax error, line 7 \n") != std::string::npos, row.syntax_error);
}

// A malformed skip or delay reports on the console alone, so its expected statement output is
// empty although it is a syntax error. An unknown name after "set", or "system" without a command,
// prints a message but leaves the return code at 0, so a batch would go on; an unknown name after
// "command" is a syntax error.
INSTANTIATE_TEST_SUITE_P(
    Lines, Statements,
    ::testing::Values(
        StatementRow{"", "", false}, StatementRow{"# command nonsense", "", false},
        StatementRow{"hello", "unrecognized statement.\n", true},
        StatementRow{"x command read", "parse command | result | set found in wrong place\n", true},
        StatementRow{"command read result", "parse command | result | set found in wrong place\n", true},
        StatementRow{"x set a = 1", "parse command | result | set found in wrong place\n", true},
        StatementRow{"skip 1 2", "", true}, StatementRow{"delay", "", true},
        StatementRow{"command bogus", "ERROR execute_command unrecognized command (command bogus)\n", true},
        StatementRow{"set nothing = 1", "lanecheck error execute_set unrecognized command\n", false},
        StatementRow{"delay 0", "", false}, StatementRow{"delay -4", "", false},
        StatementRow{"system", "No command entered, ignored!!!\n", false}));

// The malformed line comes first, while skip_count still has its starting 0, so a partly applied
// "skip 2 3" would show as a 2.
TEST_F(LanecheckTest, SkipWithThreeTokensIsASyntaxErrorAndSetsNothing) {
    Process("skip 2 3");
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcSyntax);
    EXPECT_EQ(lc_.tv.skip_count, 0);
    Process("skip 2");
    EXPECT_EQ(lc_.tv.skip_count, 2);
}

// Ending a batch uses the same batch_rc field as errors do, with a value of its own, so a reader
// of the field has to tell kRcExit from a failure.
TEST_F(LanecheckTest, ExitSetsRcMinusThree) {
    Process("exit");
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcExit);
}

TEST_F(LanecheckTest, TypeAndPauseWriteToTheConsole) {
    // Gives pause a character to read; without it the input is the empty one from SetUp.
    SetInput("x");
    Process("type hello there");
    Process("pause now");
    // type echoes what follows its keyword, the leading blank included, and pause prints its whole
    // line followed by a colon. Both go to the console stream, so the statement output stays
    // empty.
    EXPECT_EQ(Console(), " hello there\npause now:\n");
    EXPECT_EQ(Out(), "");
}

// ---- system ---------------------------------------------------------------------

struct SystemRow {
    const char* line;
    // The whole expected output, compared for equality and not searched for, so an extra line
    // would fail the row.
    const char* out;
};

// Named by its text in test listings.
void PrintTo(const SystemRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.line));
}

class SystemStatement : public LanecheckTest, public ::testing::WithParamInterface<SystemRow> {};

// The statement prints the command in brackets before its exit code. The output of the command
// itself would not land in the memory stream, so the rows use commands that print nothing.
TEST_P(SystemStatement, PrintsTheCommandsExitCode) {
    Process(GetParam().line);
    EXPECT_EQ(Out(), GetParam().out);
}

// In the last row the shell kills itself, as $$ is its own process id. The tool shows that as 137,
// which is 128 plus signal number 9, and not as a raw wait status.
INSTANTIATE_TEST_SUITE_P(
    Commands, SystemStatement,
    ::testing::Values(SystemRow{"system true", "system (true) \ncommand returned rc 0 \n"},
                      SystemRow{"system exit 3", "system (exit 3) \ncommand returned rc 3 \n"},
                      SystemRow{"system kill -9 $$", "system (kill -9 $$) \ncommand returned rc 137 \n"}));

// ---- Numbers and symbols ------------------------------------------------------------

TEST(LanecheckNumbers, ParseNumber) {
    struct Row {
        const char* token;
        // Signed 32 bits, so a token too large for it is expected in its wrapped form.
        int32_t value;
    };
    // A character that is no digit is still added in as its code minus that of '0': for "12a" that
    // is 12 * 10 + (97 - 48) = 169. Large values keep their low 32 bits: 4294967295 reads as -1,
    // 4294967296 as 0, and 99999999999 less 23 * 4294967296 leaves 1215752191.
    const Row rows[] = {{"12a", 169},
                        {"-5", -5},
                        {"", 0},
                        {"0", 0},
                        {"2147483647", 2147483647},
                        {"4294967295", -1},
                        {"4294967296", 0},
                        {"99999999999", static_cast<int32_t>(1215752191)}};
    for (const Row& row : rows)
        EXPECT_EQ(lanecheck::parse_number(row.token), row.value) << row.token;
}

// A name may be shortened: "ERROR_FILE" finds ERROR_FILE_NOT_FOUND, 2, and "IOCTL_SCSI_M" is long
// enough to pass by IOCTL_SCSI_PASS_THROUGH, 0x4D004. A lone "E" gives 0, and a token of digits is
// taken as the number. EILSEQ is 42 as in the Microsoft runtime, not Linux's 84.
TEST(LanecheckNumbers, SymbolToValue) {
    struct Row {
        const char* token;
        int32_t value;
    };
    const Row rows[] = {{"ENOENT", 2},           {"E", 0},       {"ERROR_FILE", 2},        {"5", 5},
                        {"ERROR_NOACCESS", 998}, {"EILSEQ", 42}, {"IOCTL_SCSI_M", 0x4D008}};
    for (const Row& row : rows)
        EXPECT_EQ(lanecheck::symbol_to_value(row.token), row.value) << row.token;
}

// The number 2 belongs to both ENOENT and ERROR_FILE_NOT_FOUND, and this lookup prefers the error
// code. Where an errno is meant, errno_to_symbol has to be used instead. A number without a name,
// negative ones included, gives "?".
TEST(LanecheckNumbers, ValueToSymbol) {
    EXPECT_EQ(lanecheck::value_to_symbol(2), "ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(lanecheck::value_to_symbol(0), "Successful");
    EXPECT_EQ(lanecheck::value_to_symbol(9999), "?");
    EXPECT_EQ(lanecheck::value_to_symbol(-1), "?");
    EXPECT_EQ(lanecheck::value_to_symbol(42), "EILSEQ");
}

TEST_F(LanecheckTest, SymbolsListsEightyThreeRows) {
    Process("symbols");
    std::string out = Out();
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(out.rfind("Symbolic values:\n", 0), 0u);
    int rows = 0;
    for (char c : out)
        rows += c == '\n';
    // One heading line plus 83 rows, each ended by a newline. Adding a symbol to the table changes
    // this number and the name of the test.
    EXPECT_EQ(rows, 84);
    EXPECT_NE(out.find("                          Successful = 0 (0x0)\n"), std::string::npos);
    EXPECT_NE(out.find("             IOCTL_SCSI_PASS_THROUGH = 315396 (0x4d004)\n"), std::string::npos);
    // Names are right-aligned in 36 columns: 30 blanks and the 6 letters of EILSEQ. The 26 blanks
    // before "Successful" above come from the same width.
    const std::string last = std::string(30, ' ') + "EILSEQ = 42 (0x2a)\n";
    // Compares the tail of the listing, so EILSEQ must be the last row and nothing may follow it.
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    EXPECT_EQ(out.find("UNKNOWN"), std::string::npos);
}

// A Linux errno shows its own errno name, never that of an error code or
// of another errno that shares its number; one without a name shows "?".
TEST(LanecheckNumbers, ErrnoShowsItsOwnName) {
    struct Row {
        int linux_errno;
        const char* name;
    };
    // The names that end in "?" are the traps. On Linux ELOOP is 40 and ENOMSG is 42, the numbers
    // that ENOSYS and EILSEQ have in the runtime's numbering, so a plain lookup by number would
    // show the wrong name.
    const Row rows[] = {{0, "Successful"},    {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EIO, "EIO"},
                        {EAGAIN, "EAGAIN"},   {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EISDIR, "EISDIR"},
                        {EDEADLK, "EDEADLK"}, {ENOSYS, "ENOSYS"}, {EILSEQ, "EILSEQ"}, {ELOOP, "?"},
                        {ENOMSG, "?"},        {ENOTBLK, "?"},     {EDQUOT, "?"},      {ETIMEDOUT, "?"}};
    // Two steps, as the tool needs them: the Linux number is first turned into the runtime's, then
    // looked up among the errno names.
    for (const Row& row : rows)
        EXPECT_EQ(lanecheck::errno_to_symbol(lanecheck::to_runtime_errno(row.linux_errno)), row.name)
            << row.linux_errno;
}

// Linux and the Microsoft runtime agree up to ERANGE, 34, and part ways after it: EDEADLK is 35 on
// Linux and 36 there, ENOSYS 38 and 40. A number with no mapping, such as ETIMEDOUT, comes back
// unchanged.
TEST(LanecheckNumbers, RuntimeErrnoMapsTheNamesThatDiffer) {
    EXPECT_EQ(lanecheck::to_runtime_errno(EDEADLK), 36);
    EXPECT_EQ(lanecheck::to_runtime_errno(ENAMETOOLONG), 38);
    EXPECT_EQ(lanecheck::to_runtime_errno(ENOLCK), 39);
    EXPECT_EQ(lanecheck::to_runtime_errno(ENOSYS), 40);
    EXPECT_EQ(lanecheck::to_runtime_errno(ENOTEMPTY), 41);
    EXPECT_EQ(lanecheck::to_runtime_errno(EILSEQ), 42);
    EXPECT_EQ(lanecheck::to_runtime_errno(ENOENT), 2);
    EXPECT_EQ(lanecheck::to_runtime_errno(ERANGE), 34);
    EXPECT_EQ(lanecheck::to_runtime_errno(ETIMEDOUT), ETIMEDOUT);
}

// The well-known start of the Microsoft C runtime's rand() after srand(1). Its step multiplies by
// 214013 and adds 2531011, which makes 2745024 from seed 1; shifted right by 16 bits that is 41.
// Test patterns can depend on the exact sequence, so another generator would not do.
TEST(LanecheckGenerator, FirstValuesAfterSeedOne) {
    lanecheck::Generator generator;
    generator.srand(1);
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169};
    for (int32_t value : expected)
        EXPECT_EQ(generator.rand(), value);
}

// ---- Relations and analyze ------------------------------------------------------------

TEST(LanecheckRelations, AsExpected) {
    struct Row {
        int64_t actual;
        // The relation together with the rest of the line behind it, as a caller would pass it
        // from the middle of a statement.
        const char* relation;
        // Passed as a number of its own; the digits behind the relation in the text are not what
        // is compared.
        int32_t expected;
        // 1 when the relation holds, 0 when it does not, -1 when the text does not start with a
        // valid relation.
        int holds;
    };
    // A relation has to be followed by a blank: "<" at the end of the text and "<" before a tab
    // both give -1. The comparison is made in 64 bits with the expected value sign-extended, so
    // 0xFFFFFFFF, which is 4294967295, does not equal -1, although its low 32 bits would.
    const Row rows[] = {
        {1, "< 2", 2, 1},
        {2, "< 2", 2, 0},
        {2, "<= 2", 2, 1},
        {3, "<= 2", 2, 0},
        {2, "== 2", 2, 1},
        {1, "== 2", 2, 0},
        {1, "!= 2", 2, 1},
        {2, "!= 2", 2, 0},
        {2, ">= 2", 2, 1},
        {1, ">= 2", 2, 0},
        {3, "> 2", 2, 1},
        {2, "> 2", 2, 0},
        {1, "<", 2, -1},
        {1, "<\t2", 2, -1},
        {1, "=< 2", 2, -1},
        {1, "", 2, -1},
        {0x7fff00000001LL, "!= -1", -1, 1},
        {-1, "== -1", -1, 1},
        {0x7fff00000001LL, ">= 0", 0, 1},
        {0xFFFFFFFFLL, "== -1", -1, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lanecheck::as_expected(row.actual, row.relation, row.expected), row.holds)
            << row.actual << " " << row.relation;
}

struct AnalyzeRow {
    const char* clause; // after "command x result "
    // 64 bits wide because a return code can be a handle or an address, as 0x7fff00001234 in the
    // last row.
    int64_t rc;
    // What analyze returns, which is not the same as batch_rc: the row with a tab after "<"
    // returns 1 and still leaves -2.
    int holds;
    int32_t batch_rc;
    // Searched for on the console, not in the statement output; an empty text skips the check.
    const char* out;
};

// Named by its text in test listings.
void PrintTo(const AnalyzeRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.clause));
}

class Analyze : public LanecheckTest, public ::testing::WithParamInterface<AnalyzeRow> {};

TEST_P(Analyze, Clause) {
    const AnalyzeRow& row = GetParam();
    std::string line = std::string("command x result ") + row.clause;
    lanecheck::ParsedLine parsed = lanecheck::parse(lc_, line.c_str(), stdout);
    lanecheck::CommandResult result;
    result.rc = row.rc;
    // The fields get values that differ from one another, so a clause that read the wrong field
    // would not pass by chance.
    result.err = 2;
    result.cc = 5;
    result.resid = 7;
    result.data = 11;
    lc_.tv.line_number = 3;
    // result_index is the position of the word "result", so one past it is the first name of the
    // clause. analyze takes the tokens from there in threes: name, relation, value.
    EXPECT_EQ(lanecheck::analyze(lc_, line.c_str(), lc_.io.out, parsed, parsed.result_index + 1, result),
              row.holds);
    EXPECT_EQ(lc_.tv.batch_rc, row.batch_rc);
    if (row.out[0] != '\0') {
        EXPECT_NE(Console().find(row.out), std::string::npos) << Console();
    }
}

// Values may be symbols: ENOENT is the 2 in err and ERROR_ACCESS_DENIED the 5 in cc. Two triples
// in a row are both checked, and the leftover "extra tokens", too short for a triple, are ignored.
// An unknown name prints the syntax error message but leaves -1 like a failed test, whereas an
// unfinished clause leaves -2.
INSTANTIATE_TEST_SUITE_P(
    Clauses, Analyze,
    ::testing::Values(AnalyzeRow{"rc == 4", 4, 1, 0, ""},
                      AnalyzeRow{"rc == 5", 4, 0, -1, "ERROR, test at line 3 failed!\n"},
                      AnalyzeRow{"err == ENOENT", 0, 1, 0, ""},
                      AnalyzeRow{"cc == ERROR_ACCESS_DENIED", 0, 1, 0, ""},
                      AnalyzeRow{"resid == 7 data == 11", 0, 1, 0, ""},
                      AnalyzeRow{"data != 11", 0, 0, -1, ""}, AnalyzeRow{"rc == 4 extra tokens", 4, 1, 0, ""},
                      AnalyzeRow{"rc ==", 0, 0, -2, "batch file syntax error, line 3 \n"},
                      AnalyzeRow{"bogus == 1", 0, 0, -1, "batch file syntax error, line 3 \n"},
                      AnalyzeRow{"rc <\t5", 0, 1, -2, "as_expected, invalid relation (<\t5) \n"},
                      AnalyzeRow{"rc != -1", 0x7fff00001234LL, 1, 0, ""}));

TEST_F(LanecheckTest, AnalyzeShowsEachSymbolOnItsOwn) {
    lanecheck::CommandResult result;
    result.err = 2;
    result.cc = 5;
    std::string line = "command x";
    lanecheck::ParsedLine parsed = lanecheck::parse(lc_, line.c_str(), stdout);
    // A first index of -1 stands for a statement without a result clause: the values are printed
    // and nothing is compared.
    lanecheck::analyze(lc_, line.c_str(), lc_.io.out, parsed, -1, result);
    // The errno 2 reads ENOENT here, though value_to_symbol(2) would say ERROR_FILE_NOT_FOUND. The
    // two numbers go through different lookups, and this line guards that.
    EXPECT_EQ(Out(), "analyze return code 0  errno 2 (ENOENT) \n"
                     "    error value 5 (ERROR_ACCESS_DENIED) residual 0 data 0\n");
}

TEST_F(LanecheckTest, AnalyzeOfAFailedCallTakesTheLastError) {
    // Set before the call because analyze, on a return code of -1, copies these into the result's
    // cc and resid.
    lc_.last_error.system_error = 2;
    lc_.last_error.residual = 512;
    lanecheck::CommandResult result;
    result.rc = -1;
    std::string line = "command x result cc == ERROR_FILE_NOT_FOUND resid == 512";
    lanecheck::ParsedLine parsed = lanecheck::parse(lc_, line.c_str(), stdout);
    // The clause is checked after the copy: cc and resid start without these values and match only
    // once the last error has been taken over.
    EXPECT_EQ(lanecheck::analyze(lc_, line.c_str(), lc_.io.out, parsed, parsed.result_index + 1, result), 1);
    // result is changed in place, so a caller sees the filled-in fields afterwards.
    EXPECT_EQ(result.cc, 2);
    EXPECT_EQ(result.resid, 512);
    // System message texts end in a carriage return and newline of their own; the second newline
    // comes from the tool's line.
    EXPECT_NE(Out().find("analyze return_error cc 2 (ERROR_FILE_NOT_FOUND) The system cannot find the file "
                         "specified.\r\n\n"),
              std::string::npos)
        << Out();
}

TEST_F(LanecheckTest, AnalyzeWithTooFewTokensIsASyntaxError) {
    lanecheck::CommandResult result;
    // One token after "result" where a comparison needs three, so the clause cannot be evaluated.
    std::string line = "command x result rc";
    lanecheck::ParsedLine parsed = lanecheck::parse(lc_, line.c_str(), stdout);
    // Returns 0, as for an expectation that failed; batch_rc is what tells the two apart.
    EXPECT_EQ(lanecheck::analyze(lc_, line.c_str(), lc_.io.out, parsed, parsed.result_index + 1, result), 0);
    EXPECT_NE(Out().find("error analyze insufficent tokens\n"), std::string::npos);
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcSyntax);
}

TEST_F(LanecheckTest, AFailedExpectationInMenuModeHasNoLineNumber) {
    // Line number 0 means that no batch file is being read, so the message leaves out "at line".
    lc_.tv.line_number = 0;
    Process("command display_block result rc == 9");
    EXPECT_NE(Console().find("ERROR, test failed!\n"), std::string::npos);
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcFailed);
}

// ---- if -----------------------------------------------------------------------------

struct IfRow {
    const char* line;
    // 1 when the comparison held, 0 when it did not, -2 when the statement could not be
    // understood.
    int rc;
    // Kept apart from rc so that a true comparison whose statement was not run is caught as well.
    bool ran; // its statement ran ("set block_seek = 9")
    const char* out;
};

// Named by its text in test listings.
void PrintTo(const IfRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.line));
}

class IfStatement : public LanecheckTest, public ::testing::WithParamInterface<IfRow> {
protected:
    // Fills in the fields of standard INQUIRY data directly, which get_inquiry would otherwise
    // fetch from a device: vendor at byte 8, product at 16, revision at 32. The fields have fixed
    // lengths and no terminator, hence memcpy.
    void SetUp() override {
        LanecheckTest::SetUp();
        // The product field is padded with blanks and holds an inner one.
        std::memcpy(lc_.tv.inquiry + 8, "KORVAL  ", 8);
        // The rest of these 16 bytes is zeros, while IfStatementRunsThroughProcess pads the same
        // field with blanks, so between them both kinds of padding are covered.
        std::memcpy(lc_.tv.inquiry + 16, "ABC DEF\0\0\0\0\0\0\0\0\0", 16);
        std::memcpy(lc_.tv.inquiry + 32, "1.00", 4);
    }
};

TEST_P(IfStatement, ComparesAndRuns) {
    const IfRow& row = GetParam();
    lanecheck::ParsedLine parsed = lanecheck::parse(lc_, row.line, lc_.io.out);
    // Called directly and not through process(), because the return value is what tells a false
    // comparison from an invalid one.
    EXPECT_EQ(lanecheck::execute_if(lc_, row.line, lc_.io.out, parsed), row.rc) << row.line;
    // The seek sector starts at 0, so a 9 can come only from the statement behind the comparison.
    EXPECT_EQ(lc_.tv.seek_sector == 9, row.ran) << row.line;
    if (row.out[0] != '\0') {
        EXPECT_NE(Out().find(row.out), std::string::npos) << Out();
    }
    // A false comparison is not an error and leaves 0, so a batch goes on to its next line.
    EXPECT_EQ(lc_.tv.batch_rc, row.rc == -2 ? lanecheck::kRcSyntax : 0);
}

// "has" looks for a part of the field, "==" compares it whole but without its padding: "ABC" does
// not equal "ABC DEF", and KORVAL matches although the field holds two more blanks. Quotes of
// either kind keep a value with a blank together. The error messages repeat the line from the word
// that was not understood.
INSTANTIATE_TEST_SUITE_P(
    Comparisons, IfStatement,
    ::testing::Values(IfRow{"if vendor_id has KORVAL set block_seek = 9", 1, true, ""},
                      IfRow{"if vendor_id !has KORVAL set block_seek = 9", 0, false, ""},
                      IfRow{"if vendor_id has NOPE set block_seek = 9", 0, false, ""},
                      IfRow{"if vendor_id !has NOPE set block_seek = 9", 1, true, ""},
                      IfRow{"if vendor_id == KORVAL set block_seek = 9", 1, true, ""},
                      IfRow{"if vendor_id != KORVAL set block_seek = 9", 0, false, ""},
                      IfRow{"if product_id == \"ABC DEF\" set block_seek = 9", 1, true, ""},
                      IfRow{"if product_id == 'ABC DEF' set block_seek = 9", 1, true, ""},
                      IfRow{"if product_id == ABC set block_seek = 9", 0, false, ""},
                      IfRow{"if vendor_id == KORVALXYZ set block_seek = 9", 0, false, ""},
                      IfRow{"if vendor_id != KORVALXYZ set block_seek = 9", 1, true, ""},
                      IfRow{"if firmware_revision_level == 1.00 set block_seek = 9", 1, true, ""},
                      IfRow{"if vendor_specific == \"\" set block_seek = 9", 0, false, ""},
                      IfRow{"if vendor_id has", -2, false, "Invalid 'if' statement \n"},
                      IfRow{"if colour has A set block_seek = 9", -2, false,
                            "(colour has A set block_seek = 9) is an invalid variable name.\n"},
                      IfRow{"if vendor_id like A set block_seek = 9", -2, false,
                            "(like A set block_seek = 9) is an invalid comparison.\n"}));

TEST_F(LanecheckTest, IfStatementRunsThroughProcess) {
    std::memcpy(lc_.tv.inquiry + 16, "ABC DEF         ", 16);
    // The quoted value has to survive two steps here, the split into tokens and the search for
    // where the inner statement starts.
    Process("if product_id == \"ABC DEF\" set block_count = 4");
    EXPECT_EQ(lc_.tv.blocking_factor, 4);
    EXPECT_EQ(lc_.tv.batch_rc, 0);
    // parse still reports the kind If for an "if" in second place, so it is process() that refuses
    // this line.
    Process("x if product_id == \"ABC DEF\" set block_count = 4");
    EXPECT_EQ(lc_.tv.batch_rc, lanecheck::kRcSyntax);
}

// ---- set -----------------------------------------------------------------------------

struct SetRow {
    const char* line;
    // The state after the line: all three are checked on each row, so a statement that changed a
    // neighbouring variable would fail.
    int32_t seek, max, count;
    const char* out;
};

// Named by its text in test listings.
void PrintTo(const SetRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.line));
}

class SetStatement : public LanecheckTest, public ::testing::WithParamInterface<SetRow> {};

// A refused value is a warning and not an error, which is why the return code must be 0 on every
// row.
TEST_P(SetStatement, SetsOrWarns) {
    const SetRow& row = GetParam();
    Process(row.line);
    EXPECT_EQ(lc_.tv.seek_sector, row.seek);
    EXPECT_EQ(lc_.tv.sectors_on_device, row.max);
    EXPECT_EQ(lc_.tv.blocking_factor, row.count);
    EXPECT_EQ(Out(), row.out);
    EXPECT_EQ(lc_.tv.batch_rc, 0);
}

// A fresh tool starts with 0, 1000 and 1. A value out of range does not keep the old one but falls
// back to a default: block_max = 600 gives 1, not the former 1000. The upper limit of 512 is
// included, and a missing value reads as 0. Names must match whole, so "block_counts" changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Variables, SetStatement,
    ::testing::Values(SetRow{"set block_seek = 12", 12, 1000, 1, ""},
                      SetRow{"set block_seek = -3", 0, 1000, 1,
                             "The seek sector value cannot be less than 0, set to default 0.\n"},
                      SetRow{"set block_seek", 0, 1000, 1, ""}, SetRow{"set block_max = 512", 0, 512, 1, ""},
                      SetRow{"set block_max = 600", 0, 1, 1,
                             "The maximum sector value should be within 1 to 512, set to default 1.\n"},
                      SetRow{"set block_max = 0", 0, 1, 1,
                             "The maximum sector value should be within 1 to 512, set to default 1.\n"},
                      SetRow{"set block_count = 8", 0, 1000, 8, ""},
                      SetRow{"set block_count = 0", 0, 1000, 1,
                             "The blocking factor value cannot be less or equal to 0, set to default 1.\n"},
                      SetRow{"set block_counts = 8", 0, 1000, 1,
                             "lanecheck error execute_set unrecognized command\n"}));

// An override address is meant to make a request fail, so it must not point at memory in use. The
// test needs a mapped range with a free one right behind it and builds the pair itself.
TEST_F(LanecheckTest, SetBufferRefusesMappedMemoryAndTakesUnmapped) {
    const size_t span = lanecheck::kOverrideSpan;
    // Reserve twice the span below 4 GiB, keep one half mapped, free the other.
    void* area = mmap(reinterpret_cast<void*>(0x40000000), 2 * span, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    uintptr_t mapped = reinterpret_cast<uintptr_t>(area);
    // The override is kept in 32 bits, so the whole area has to end below 4 GiB or the address
    // would be cut off.
    ASSERT_LT(mapped + 2 * span, 0x100000000ull);
    // Freeing half of one mapping makes it known that the range from mapped + span on is free; a
    // guessed address could belong to a library or the heap.
    ASSERT_EQ(munmap(reinterpret_cast<void*>(mapped + span), span), 0);

    // The address goes in as decimal text; above 2147483647 it would rely on the wrapping that
    // ParseNumber shows.
    Process("set buffer = " + std::to_string(mapped));
    EXPECT_FALSE(lc_.tv.override_set);
    EXPECT_EQ(Out(), "lanecheck error execute_set buffer address is accessible memory, override not set\n");
    EXPECT_EQ(lc_.tv.batch_rc, 0);

    // The range just below the mapped half touches it on its last page.
    Process("set buffer = " + std::to_string(mapped + span - 4096));
    // Just the first page of this range, the last one of the mapped half, is in use. One mapped
    // page anywhere in the span is enough to refuse it.
    EXPECT_FALSE(lc_.tv.override_set);

    Process("set buffer = " + std::to_string(mapped + span));
    EXPECT_TRUE(lc_.tv.override_set);
    EXPECT_EQ(lc_.tv.buffer_override, static_cast<uint32_t>(mapped + span));

    // Used once: the address, then the tool's own buffer again.
    uint8_t own = 0;
    // The first call hands out the override and uses it up; the second one returns the caller's
    // own buffer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lanecheck::take_buffer(lc_, lc_.io.out, &own)), mapped + span);
    EXPECT_EQ(lanecheck::take_buffer(lc_, lc_.io.out, &own), &own);
    // The upper half was unmapped above, so just the lower one is left to release.
    munmap(area, span);
}

// The check made by "set buffer" can be outdated by the time the address is used, as any
// allocation may land there. take_buffer therefore checks again.
TEST_F(LanecheckTest, OverrideMappedAfterSetIsRefusedAtItsUse) {
    void* area =
        mmap(nullptr, lanecheck::kOverrideSpan, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    uintptr_t address = reinterpret_cast<uintptr_t>(area);
    // Mapping and freeing at once is a way to learn an address that is free at this moment and
    // lies within the reach of 32 bits.
    ASSERT_EQ(munmap(area, lanecheck::kOverrideSpan), 0);
    Process("set buffer = " + std::to_string(address));
    ASSERT_TRUE(lc_.tv.override_set);
    // MAP_FIXED_NOREPLACE either maps exactly here or fails, and does not replace a mapping that
    // has come in between. One page is enough to spoil the span.
    void* again = mmap(reinterpret_cast<void*>(address), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(again, reinterpret_cast<void*>(address));
    uint8_t own = 0;
    EXPECT_EQ(lanecheck::take_buffer(lc_, lc_.io.out, &own), &own);
    // A refused override is dropped, not kept for a later request.
    EXPECT_FALSE(lc_.tv.override_set);
    EXPECT_NE(Out().find("buffer address is accessible memory, override not set\n"), std::string::npos);
    munmap(again, 4096);
}

} // namespace

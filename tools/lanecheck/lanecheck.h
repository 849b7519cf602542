// lanecheck, the path test tool: the state every routine shares, the I/O
// context it writes through, and the statement interpreter's routines.
//
// The tool is one record (`Lanecheck`) and routines over it.  Nothing is
// global, so the tests run the whole tool in this process on strings.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace lanecheck {

// Where the tool reads and writes.  `main` binds stdio and the current
// folder; the tests bind memory streams and a temporary folder.
struct IoContext {
    FILE* out = nullptr;     // statement output: the batch output file, or the console in menu mode
    FILE* console = nullptr; // syntax-error and failure lines, `type`, `pause`, prompts
    FILE* err = nullptr;     // error stream
    FILE* input = nullptr;   // console input
    std::string folder;      // working folder: relative file names are taken from here
};

constexpr int32_t kTransferBufferSize = 262144;
constexpr int32_t kOverrideSpan = 262144;  // bytes an override address must leave unmapped
constexpr uint32_t kReportLength = 272144; // trace buffer image and its dump area
constexpr int kMaxTokens = 50;
constexpr int kInquiryCopySize = 56;
constexpr int kTraceAreaSize = 80;

// Batch rc values.
constexpr int32_t kRcPassed = 0;
constexpr int32_t kRcFailed = -1;
constexpr int32_t kRcSyntax = -2;
constexpr int32_t kRcExit = -3;
// The program's exit code when something it needs at start is not there: the
// trace output, a report buffer, or a batch input or output file; and when
// the batch output could not be written whole.
constexpr int32_t kRcNotRun = 1;

// The system error, errno and residual of the last failed device call.
struct LastError {
    int32_t system_error = 0;
    int32_t errno_value = 0; // in the Windows C runtime's numbering (to_runtime_errno)
    int32_t residual = 0;
};

// The outcome of one `command` statement, tested by its result clause.
struct CommandResult {
    int64_t rc = 0;
    int32_t err = 0;
    int32_t cc = 0;
    int32_t resid = 0;
    int32_t data = 0;
};

// The C runtime's generator of the platform the patterns come from, so that
// records written elsewhere verify here.  One generator serves the pattern
// and the random sectors.
struct Generator {
    uint32_t seed = 1;
    void srand(uint32_t value) { seed = value; }
    int32_t rand() {
        seed = seed * 214013u + 2531011u;
        return static_cast<int32_t>((seed >> 16) & 0x7FFF);
    }
};

// The test variables, one record for the whole tool.
struct TestVariables {
    char special_file[200] = {}; // `-d` or menu item 1; `$D` in statements
    char device_name[64] = {};   // "\\.\PHYSICALDRIVE<n>" of the last open of a drive number
    HANDLE handle = INVALID_HANDLE_VALUE;
    int32_t sector_size = 512;
    int32_t blocking_factor = 1;
    int64_t seek_sector = 0;          // counts on past 2^31: a disk's sectors do
    int64_t sectors_on_device = 1000; // a disk's highest block address may pass 32 bits
    uint32_t buffer_override = 0;     // address handed to the system once, in place of the tool's buffer
    bool override_set = false;
    bool write_mode = false;
    int32_t skip_count = 0;
    int32_t line_number = 0;
    int32_t failed_line = 0;
    int32_t batch_rc = kRcPassed;
    double bytes_transferred = 0;
    int64_t last_transfer_sector = 0;
    uint8_t inquiry[kInquiryCopySize] = {};
    bool trace = false; // `-t`: TTRACE lines to the statement output
};

// The command line.
struct Options {
    std::string input_file = "lanecheck.in";
    std::string output_file = "lanecheck.out";
    bool input_given = false;
    bool output_given = false;
    bool special_given = false;
};

// The driver trace menu's state; the buffers are set up at start.
struct TraceState {
    FILE* output = nullptr; // the trace output ("trace.out" at start)
    bool output_owned = false;
    std::string output_name = "trace.out";
    uint32_t mask = 0x70;
    uint32_t raw_length = kReportLength;
    uint8_t* raw = nullptr;
    uint8_t* cook = nullptr;
    uint32_t cook_bytes = 0;
    uint8_t area[kTraceAreaSize] = {}; // DD_TRACE_ARGS and its padding
    bool area_ready = false;
    uint32_t flags = 0; // the tool's copy of the flag word
    bool advanced = false;
};

// The whole tool.
struct Lanecheck {
    IoContext io;
    Options options;
    TestVariables tv;
    LastError last_error;
    Generator generator;
    TraceState trace;
    uint8_t* buffer = nullptr; // the transfer buffer, kTransferBufferSize bytes

    Lanecheck();
    ~Lanecheck();
    Lanecheck(const Lanecheck&) = delete;
    Lanecheck& operator=(const Lanecheck&) = delete;
};

// ---- Tokens and statements -------------------------------------------------

struct Token {
    int start = 0;
    int length = 0;
};

enum class StatementKind {
    None, // ignored: no token, too many tokens, a comment
    Unrecognized,
    WrongPlace,
    Command,
    Set,
    Symbols,
    Exit,
    If,
    Skip,
    Delay,
    System,
    Type,
    Pause,
};

struct ParsedLine {
    int count = 0; // tokens found (up to kMaxTokens + 1)
    Token tokens[kMaxTokens + 1];
    StatementKind kind = StatementKind::None;
    int command_index = -1;
    int result_index = -1;
    int keyword_index = -1;
};

// The text of token `index`, or "" when the line has no such token.
std::string token_text(const char* line, const ParsedLine& parsed, int index);
// The line from token `index` on, or "" when there is no such token.
const char* token_rest(const char* line, const ParsedLine& parsed, int index);
// True when token `index` is exactly `word`.
bool token_is(const char* line, const ParsedLine& parsed, int index, const char* word);
// True when token `index` begins with `prefix` (operand words).
bool token_begins(const char* line, const ParsedLine& parsed, int index, const char* prefix);

// ---- The interpreter ---------------------------------------------------------

// Runs one statement line (a batch line, a menu's line, an `if`'s statement).
void process(Lanecheck& lc, const char* line, FILE* out);
ParsedLine parse(Lanecheck& lc, const char* line, FILE* out);
// The result clause: `first` is the token after `result` (or -1 without one).
int analyze(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
            CommandResult& result);
// 1 holds, 0 fails, -1 invalid relation.  `relation` is the line from the relation token on.
int as_expected(int64_t actual, const char* relation, int32_t expected);
int execute_if(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed);
void execute_set(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed);
void execute_delay(Lanecheck& lc, FILE* out, int32_t seconds);
// Runs the verb at `verb_index` with its `operand_count` operands; 1 when it
// ran (also after its own errors), 0 when it cannot start.
int execute_command(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int verb_index,
                    int operand_count, CommandResult& result);

// A syntax error: the console line and batch rc -2 (the specific message, if
// any, is the caller's).
void syntax_error(Lanecheck& lc);

int32_t parse_number(const std::string& token);
int64_t parse_count(Lanecheck& lc, const std::string& token);
int32_t symbol_to_value(const std::string& token);
std::string value_to_symbol(int32_t value);
// The errno name of a value in the runtime's numbering, "?" when none.
std::string errno_to_symbol(int32_t value);
void symbols(FILE* out);

// errno in the numbering of the Windows C runtime the symbols use.
int32_t to_runtime_errno(int linux_errno);
// The system's message text for an error value ("" when it has none).
std::string format_error_text(DWORD error);

// A TTRACE line to the statement output with `-t`, flushed.
void ttrace(Lanecheck& lc, FILE* out, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A file name as the tool opens it: the machine's devices (`\\.\`) and
// absolute names as they are, others under the working folder.
std::string resolve_path(const IoContext& io, const char* name);

// The buffer a transfer or request hands to the system: the override
// address once when it is set (and still maps nothing), else `own`.
void* take_buffer(Lanecheck& lc, FILE* out, void* own);
// True when no page of [address, address + kOverrideSpan) is mapped here.
bool override_unmapped(uint32_t address);

// ---- Batch runner, entry and menu --------------------------------------------

// The batch run; returns the batch rc, or kRcNotRun when the batch input or
// output does not open (or the output is the input) and nothing ran, or when
// the output could not be written whole (the cause on the error stream).
int32_t batch_test_menu(Lanecheck& lc);
// The interactive menu, until item 99 or the end of console input.
void manual_test_menu(Lanecheck& lc);
// The settings block of the menu.
void settings(Lanecheck& lc, FILE* out);
// Opens the trace output and the report buffers; false (after its message) on failure.
bool trace_init(Lanecheck& lc);
// The whole program on the I/O context; returns the exit code.
int lanecheck_main(Lanecheck& lc, int argc, const char* const* argv);

// One console answer (at most 255 characters, without its line feed); false
// at the end of console input.
bool read_answer(Lanecheck& lc, std::string* answer);
// The leading number of an answer; the end of input reads as 99.
int32_t read_selection(Lanecheck& lc);

} // namespace lanecheck

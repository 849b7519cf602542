// The statement interpreter: tokens, statement kinds, the result clause,
// `if`, `set` and the small statements.
#include "lanecheck.h"
#include "verbs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// Runs one line of test script at a time against the shared Lanecheck record. `process` has
// `parse` split the line into tokens and pick a statement kind, then switches to the routine for
// that kind. A `command` goes through the verb table in `execute_command`, and its CommandResult
// passes on to `analyze`, which tests it against the result clause; a true `if` hands the rest of
// its line back to `process`. Tokens are offsets into the caller's line, so the line must stay
// unchanged while its ParsedLine is in use. Trouble shows in messages and in `tv.batch_rc`, since
// `process` returns nothing.
extern char** environ;

namespace lanecheck {
namespace {

// A token byte is "!" or above; bytes of 0x80 and above separate, as they do
// where characters are signed.
bool token_byte(char c) {
    // The cast gives the same answer where plain char is unsigned: 0xC3 becomes -61, which is
    // below 0x21 and so separates.
    return static_cast<signed char>(c) >= 0x21;
}

// The length is compared first, so `memcmp` stays inside the token and a longer word such as
// `settings` does not pass for `set`. Case matters.
bool keyword_is(const char* line, const Token& token, const char* word) {
    size_t length = std::strlen(word);
    return static_cast<size_t>(token.length) == length && std::memcmp(line + token.start, word, length) == 0;
}

// Takes the line's text after the word `system` as the command, not the tokens, so spacing and
// quotes reach the shell as written. For `system ls  -l` the 6 keyword bytes and one separator are
// skipped and `ls  -l` runs.
void run_system(Lanecheck& lc, const char* line, FILE* out) {
    const char* found = std::strstr(line, "system");
    const char* text = "";
    if (found != nullptr) {
        text = found + 6;
        if (*text != '\0')
            ++text;
    }
    if (*text == '\0') {
        std::fputs("No command entered, ignored!!!\n", out);
        return;
    }
    std::fprintf(out, "system (%s) \n", text);
    // The child may write to the same files through its own descriptors. Text still buffered here
    // would then land after the command's output, so both streams are flushed before the child
    // starts.
    std::fflush(out);
    std::fflush(lc.io.console);
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    // The argument vector wants writable char pointers, hence a copy of the text; it has to
    // outlive the spawn call.
    std::string command(text);
    char* argv[] = {shell, flag, command.data(), nullptr};
    pid_t child = 0;
    // `posix_spawn` returns its error number instead of promising to set errno, so the value is
    // kept for the report below. A command the shell cannot find is no spawn error: the shell
    // starts and exits with 127.
    int spawn_error = posix_spawn(&child, shell, nullptr, nullptr, argv, environ);
    int rc = -1;
    if (spawn_error == 0) {
        int status = 0;
        pid_t waited;
        // A signal handled in this process can interrupt the wait. Without the retry the child
        // would stay unreaped and its exit code would be lost.
        do {
            waited = waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited == child) {
            // The command's own exit code; one killed by a signal as a shell shows it.
            if (WIFEXITED(status))
                rc = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                rc = 128 + WTERMSIG(status);
        } else {
            spawn_error = errno;
        }
    }
    std::fprintf(out, "command returned rc %d \n", rc);
    // The statuses decoded above give 0 to 255, so -1 means that the child did not start or could
    // not be waited for, and `spawn_error` holds the cause.
    if (rc == -1) {
        int32_t err = to_runtime_errno(spawn_error);
        std::fprintf(out, "errno was %d (%s)\n", err, errno_to_symbol(err).c_str());
    }
}

// One character of the console; raw mode on a terminal so that any key counts.
void wait_one_character(Lanecheck& lc) {
    std::fflush(lc.io.console);
    int fd = fileno(lc.io.input);
    termios saved{};
    // Piped input and memory streams are not terminals; for them no settings are touched and one
    // byte is simply read. `raw` also tells the end of the function that `saved` holds settings to
    // put back.
    bool raw = fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (raw) {
        termios changed = saved;
        // Without ICANON the read does not wait for Enter, and without ECHO the key is not shown.
        // ISIG stays as it was, so an interrupt key still raises its signal. VMIN 1 with VTIME 0
        // blocks until one byte arrives.
        changed.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        changed.c_cc[VMIN] = 1;
        changed.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &changed);
    }
    (void)std::fgetc(lc.io.input);
    if (raw)
        tcsetattr(fd, TCSANOW, &saved);
}

// `field` is a row number of kFields in `analyze`, so the two must keep the same order. The caller
// reads row 0, `rc`, itself because it is 64 bits wide and would be cut here; row 4, `data`, falls
// to the default.
int32_t field_actual(const CommandResult& result, int field) {
    switch (field) {
    case 1:
        return result.err;
    case 2:
        return result.cc;
    case 3:
        return result.resid;
    default:
        return result.data;
    }
}

} // namespace

// Works in two passes: the first records where each token starts and how long it is, the second
// looks for keywords among them. Nothing is copied from the line.
ParsedLine parse(Lanecheck& lc, const char* line, FILE* out) {
    ttrace(lc, out, "TTRACE: parse entered (%s).\n", line);
    ParsedLine parsed;
    const char* p = line;
    while (*p != '\0') {
        while (*p != '\0' && !token_byte(*p))
            ++p;
        if (*p == '\0')
            break;
        const char* start = p;
        while (*p != '\0' && token_byte(*p))
            ++p;
        // The array has kMaxTokens + 1 slots, so the 51st token is still stored and brings the
        // count to 51, which is enough to mark the line as too long. From the 52nd on, storing
        // would run past the array.
        if (parsed.count > kMaxTokens) {
            ++parsed.count; // only the count matters past the limit
            continue;
        }
        parsed.tokens[parsed.count].start = static_cast<int>(start - line);
        parsed.tokens[parsed.count].length = static_cast<int>(p - start);
        ++parsed.count;
    }
    ttrace(lc, out, "TTRACE: parse exit %d.\n", parsed.count);
    // The empty case must be tested before `tokens[0]` is used. A `#` counts as a comment mark
    // when it is the first byte of the first token, so leading blanks before it do no harm.
    if (parsed.count == 0 || parsed.count > kMaxTokens || line[parsed.tokens[0].start] == '#') {
        parsed.kind = StatementKind::None;
        return parsed;
    }

    StatementKind kind = StatementKind::None;
    // The first ending keyword decides the kind and stops the scan, while `command` and `result`
    // are noted and the scan goes on. In `if vendor_id == ABC command ...` it stops at token 0, so
    // the inner `command` is left for the later `process` call on the rest of the line.
    for (int i = 0; i < parsed.count && kind == StatementKind::None; ++i) {
        const Token& token = parsed.tokens[i];
        struct Ending {
            const char* word;
            StatementKind kind;
        };
        static const Ending kEndings[] = {
            {"set", StatementKind::Set},       {"symbols", StatementKind::Symbols},
            {"exit", StatementKind::Exit},     {"if", StatementKind::If},
            {"skip", StatementKind::Skip},     {"delay", StatementKind::Delay},
            {"system", StatementKind::System}, {"type", StatementKind::Type},
            {"pause", StatementKind::Pause},
        };
        if (keyword_is(line, token, "command")) {
            parsed.command_index = i;
            continue;
        }
        if (keyword_is(line, token, "result")) {
            parsed.result_index = i;
            continue;
        }
        for (const Ending& ending : kEndings) {
            if (keyword_is(line, token, ending.word)) {
                kind = ending.kind;
                parsed.keyword_index = i;
                break;
            }
        }
    }
    if (kind == StatementKind::None)
        kind = parsed.command_index >= 0 ? StatementKind::Command : StatementKind::Unrecognized;

    bool wrong_place = false;
    // A `command` must come first, and `result` may not be the last token because its clause would
    // be empty. Without a `result` the index is -1, which cannot equal count - 1 since there is at
    // least one token here.
    if (kind == StatementKind::Command)
        wrong_place = parsed.command_index != 0 || parsed.result_index == parsed.count - 1;
    else if (kind == StatementKind::Set || kind == StatementKind::Symbols || kind == StatementKind::Exit)
        wrong_place = parsed.keyword_index != 0;
    parsed.kind = wrong_place ? StatementKind::WrongPlace : kind;
    return parsed;
}

// Reads just the first two bytes of the text. `<` and `>` need a space as the second byte, because
// `relation` runs on into the rest of the line: `< 5` is valid, `<5` gives -1.
int as_expected(int64_t actual, const char* relation, int32_t expected) {
    if (relation[0] == '\0' || relation[1] == '\0')
        return -1;
    // Both sides are compared as 64 bits, so a large `rc` is not cut down to the width of the
    // expected value.
    int64_t want = expected;
    char a = relation[0];
    char b = relation[1];
    if (a == '<' && b == ' ')
        return actual < want;
    if (a == '<' && b == '=')
        return actual <= want;
    if (a == '=' && b == '=')
        return actual == want;
    if (a == '!' && b == '=')
        return actual != want;
    if (a == '>' && b == '=')
        return actual >= want;
    if (a == '>' && b == ' ')
        return actual > want;
    return -1;
}

// Prints the outcome, then tests it against the clause. Returns 1 when nothing failed or there is
// no clause, and 0 after a failed condition or too few tokens.
int analyze(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int first,
            CommandResult& result) {
    ttrace(lc, out, "TTRACE: analyze entered (%s).\n", line);
    // Each symbol is its own text, so errno and the system error show their own names.
    std::fprintf(out, "analyze return code %d  errno %d (%s) \n    error value %d (%s) residual %d data %d\n",
                 static_cast<int>(result.rc), result.err, errno_to_symbol(result.err).c_str(), result.cc,
                 value_to_symbol(result.cc).c_str(), result.resid, result.data);
    if (first < 0)
        return 1;
    if (parsed.count - first < 3) {
        std::fputs("error analyze insufficent tokens\n", out);
        syntax_error(lc);
        return 0;
    }
    // After a return code of -1 the clause tests the error and residual of the last failed device
    // call, not what the verb left in `result`. The caller's `result` is changed by this. The line
    // printed at the top still shows the earlier values.
    if (result.rc == -1) {
        ttrace(lc, out, "TTRACE: ps_return_error entered.\n");
        result.cc = lc.last_error.system_error;
        result.resid = lc.last_error.residual;
        std::fprintf(out, "analyze return_error cc %d (%s) %s\n", result.cc,
                     value_to_symbol(result.cc).c_str(),
                     format_error_text(static_cast<DWORD>(result.cc)).c_str());
        ttrace(lc, out, "TTRACE: ps_return_error exit.\n");
    }

    struct Field {
        const char* prefix;
        const char* failure;
        bool symbolic;
    };
    static const Field kFields[] = {
        {"rc", "return code not as expected.\n", false},
        {"err", "errno not as expected.\n", true},
        {"cc", "error value not as expected.\n", true},
        {"resid", "residual count not as expected.\n", false},
        {"data", "sector identifier not as expected.\n", false},
    };
    bool failed = false;
    // Conditions come as triples of field, relation and value, and every full triple is tested
    // even after one has failed, so each mismatch gets its message. `result rc == 0 err == 0` has
    // six tokens after `result` and takes two rounds.
    for (int i = first; i + 3 <= parsed.count; i += 3) {
        int field = -1;
        // The first matching prefix wins, so `errno` selects `err` and `residual` selects `resid`.
        // A new row whose name begins with an existing prefix would never be reached if placed
        // after it.
        for (int f = 0; f < 5 && field < 0; ++f) {
            if (token_begins(line, parsed, i, kFields[f].prefix))
                field = f;
        }
        if (field < 0) {
            std::fputs("analyze ERROR unexpected token\n", out);
            syntax_error(lc);
            failed = true;
            continue;
        }
        std::string value = token_text(line, parsed, i + 2);
        int32_t expected = kFields[field].symbolic ? symbol_to_value(value) : parse_number(value);
        int64_t actual = field == 0 ? result.rc : field_actual(result, field);
        int holds = as_expected(actual, token_rest(line, parsed, i + 1), expected);
        if (holds < 0) {
            std::fprintf(lc.io.console, "as_expected, invalid relation (%s) \n",
                         token_rest(line, parsed, i + 1));
            syntax_error(lc);
            continue;
        }
        if (holds == 0) {
            std::fputs(kFields[field].failure, out);
            failed = true;
        }
    }
    if (!failed)
        return 1;
    std::fputs("analyze error ...  result not as expected\n", out);
    ttrace(lc, out, "TTRACE: analyze exit.\n");
    // Set after the loop, so a failed condition's -1 replaces a -2 that `syntax_error` stored
    // during the same clause.
    lc.tv.batch_rc = kRcFailed;
    lc.tv.failed_line = lc.tv.line_number;
    // A line number below 1 means there is no batch line to name, so the message leaves it out.
    if (lc.tv.line_number >= 1)
        std::fprintf(lc.io.console, "ERROR, test at line %d failed!\n", lc.tv.line_number);
    else
        std::fputs("ERROR, test failed!\n", lc.io.console);
    return 0;
}

// Returns 1 when the comparison holds, 0 when it does not and -2 when the statement is malformed.
// The five tokens required are `if`, the variable, the operator, the value and at least one token
// of the statement to run.
int execute_if(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed) {
    ttrace(lc, out, "TTRACE: execute_if entered. \n");
    int rc = -2;
    if (parsed.count < 5) {
        std::fputs("Invalid 'if' statement \n", out);
        syntax_error(lc);
    } else if (!token_is(line, parsed, 0, "if")) {
        syntax_error(lc);
    } else {
        struct Variable {
            const char* name;
            int offset;
            int length;
        };
        // Offsets and lengths follow the standard SCSI INQUIRY layout. The last row ends at 36 +
        // 20 = 56, exactly kInquiryCopySize, so a longer or later field would read past
        // `tv.inquiry`.
        static const Variable kVariables[] = {
            {"vendor_id", 8, 8},
            {"product_id", 16, 16},
            {"firmware_revision_level", 32, 4},
            {"vendor_specific", 36, 20},
        };
        const Variable* variable = nullptr;
        for (const Variable& v : kVariables) {
            if (token_is(line, parsed, 1, v.name))
                variable = &v;
        }
        static const char* const kOperators[] = {"==", "!=", "has", "!has"};
        int type = 0;
        for (int i = 0; i < 4; ++i) {
            if (token_is(line, parsed, 2, kOperators[i]))
                type = i + 1;
        }
        if (variable == nullptr) {
            std::fprintf(out, "(%s) is an invalid variable name.\n", token_rest(line, parsed, 1));
            syntax_error(lc);
        } else if (type == 0) {
            std::fprintf(out, "(%s) is an invalid comparison.\n", token_rest(line, parsed, 2));
            syntax_error(lc);
        } else {
            // The value, and where the statement after it begins: after the
            // closing quote of a quoted value, which may span several tokens.
            const char* start = token_rest(line, parsed, 3);
            const char* value_begin = start;
            size_t value_length = 0;
            const char* value_end = nullptr; // last byte belonging to the value's text
            if (*start == '"' || *start == '\'') {
                value_begin = start + 1;
                // The closing quote must be the same character as the opening one, so the other
                // kind may appear inside the value. Without a closing quote the value runs to the
                // end of the line, no token starts after it and no statement is run.
                const char* close = std::strchr(value_begin, *start);
                value_end = close != nullptr ? close : value_begin + std::strlen(value_begin);
                value_length = static_cast<size_t>(value_end - value_begin);
                if (value_length == 0 && *value_begin != '\0')
                    value_length = 1; // at least its first character
            } else {
                value_length = static_cast<size_t>(parsed.tokens[3].length);
                value_end = start + value_length - 1;
            }
            // 20 is the length of the longest field, `vendor_specific`. `value_end` is not moved
            // by the cut, so the statement is still looked for after the whole written value.
            if (value_length > 20)
                value_length = 20;
            std::string value(value_begin, value_length);
            std::string field(reinterpret_cast<const char*>(lc.tv.inquiry) + variable->offset,
                              static_cast<size_t>(variable->length));
            // Zero bytes are turned into spaces so that a field filled up with either compares
            // alike with the space-padded value.
            for (char& c : field) {
                if (c == '\0')
                    c = ' ';
            }
            ttrace(lc, out, "TTRACE: compare (%s) \n", field.c_str());
            ttrace(lc, out, "TTRACE: length   %d  \n", variable->length);
            ttrace(lc, out, "TTRACE: compare to (%s) \n", value.c_str());
            ttrace(lc, out, "TTRACE: length   %d  \n", static_cast<int>(value.size()));
            ttrace(lc, out, "TTRACE: comparison type = %d \n", type);
            // A value longer than the field can never equal it: `==` fails and `!=` holds. A
            // shorter one is padded, so `ABC` is compared with the 8-byte `vendor_id` as `ABC` and
            // 5 spaces. `has` and `!has` search for the unpadded value.
            bool too_long = value.size() > field.size();
            std::string padded = value;
            if (!too_long)
                padded.append(field.size() - value.size(), ' ');
            bool holds = false;
            switch (type) {
            case 1:
                holds = !too_long && field == padded;
                break;
            case 2:
                holds = too_long || field != padded;
                break;
            case 3:
                holds = field.find(value) != std::string::npos;
                break;
            default:
                holds = field.find(value) == std::string::npos;
                break;
            }
            rc = holds ? 1 : 0;
            ttrace(lc, out, "TTRACE: execute_if exit rc=%d \n", rc);
            if (holds) {
                int statement = parsed.count;
                // In `if vendor_id == "AB CD" set ...` the quoted value covers tokens 3 and 4.
                // Token 4 starts before the closing quote and is passed over; token 5 starts after
                // it, so the text from `set` on goes to `process`. That text may be another `if`,
                // and it is shorter each time, so the recursion ends.
                for (int i = 4; i < parsed.count; ++i) {
                    if (line + parsed.tokens[i].start > value_end) {
                        statement = i;
                        break;
                    }
                }
                if (statement < parsed.count)
                    process(lc, token_rest(line, parsed, statement), out);
            }
            return rc;
        }
    }
    ttrace(lc, out, "TTRACE: execute_if exit rc=%d \n", rc);
    return rc;
}

void execute_set(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed) {
    ttrace(lc, out, "TTRACE: execute_set entered (%s).\n", line);
    // The value is the fourth token, as in `set block_count = 8`. The third token is not examined.
    int32_t value = parse_number(token_text(line, parsed, 3));
    if (token_is(line, parsed, 1, "block_seek")) {
        if (value < 0) {
            std::fputs("The seek sector value cannot be less than 0, set to default 0.\n", out);
            value = 0;
        }
        lc.tv.seek_sector = value;
    } else if (token_is(line, parsed, 1, "block_max")) {
        // Out-of-range values in this and the neighbouring settings are replaced by a default with
        // a message, and the batch rc stays as it is.
        if (value < 1 || value > 512) {
            std::fputs("The maximum sector value should be within 1 to 512, set to default 1.\n", out);
            value = 1;
        }
        lc.tv.sectors_on_device = value;
    } else if (token_is(line, parsed, 1, "block_count")) {
        if (value <= 0) {
            std::fputs("The blocking factor value cannot be less or equal to 0, set to default 1.\n", out);
            value = 1;
        }
        lc.tv.blocking_factor = value;
    } else if (token_is(line, parsed, 1, "buffer")) {
        uint32_t address = static_cast<uint32_t>(value);
        // Only an address where this process has nothing: the system then
        // refuses it, and no memory of the tool is ever touched.
        if (override_unmapped(address)) {
            lc.tv.buffer_override = address;
            lc.tv.override_set = true;
        } else {
            lc.tv.override_set = false;
            std::fputs("lanecheck error execute_set buffer address is accessible memory, override not set\n",
                       out);
        }
    } else {
        std::fputs("lanecheck error execute_set unrecognized command\n", out);
    }
    ttrace(lc, out, "TTRACE: execute_set exit.\n");
}

void execute_delay(Lanecheck& lc, FILE* out, int32_t seconds) {
    ttrace(lc, out, "TTRACE: execute_delay entered. \n");
    if (seconds > 0) {
        // `nanosleep` writes the unslept time back into `wait`, so after a signal the loop sleeps
        // just the remainder instead of starting over.
        timespec wait{seconds, 0};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    ttrace(lc, out, "TTRACE: execute_delay exited. \n");
}

int execute_command(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed, int verb_index,
                    int operand_count, CommandResult& result) {
    ttrace(lc, out, "TTRACE: execute_command entered (%s).\n", line);
    result.rc = 0;
    result.err = 0;
    result.cc = 0;
    result.resid = 0;
    // Widened before multiplying, so a large blocking factor cannot overflow 32 bits and slip
    // under the limit. With 512-byte sectors a factor of 512 gives 262144, which is still allowed,
    // and 513 gives 262656, which is reported.
    int64_t record = static_cast<int64_t>(lc.tv.blocking_factor) * lc.tv.sector_size;
    if (record > kTransferBufferSize) {
        std::fprintf(out, "Data transfer size of %d exceeds maximum supported %d \n",
                     static_cast<int>(record), kTransferBufferSize);
        syntax_error(lc);
    } else if (record == 0) {
        std::fprintf(out, "Data transfer size is %d \n", static_cast<int>(record));
        syntax_error(lc);
    }
    // Only a verb's routine can turn this into 0, the value that makes `process` leave out the
    // result clause.
    int ran = 1;
    const VerbEntry* verb = nullptr;
    for (int i = 0; i < kVerbCount; ++i) {
        if (token_is(line, parsed, verb_index, kVerbs[i].name))
            verb = &kVerbs[i];
    }
    if (verb == nullptr) {
        std::fprintf(out, "ERROR execute_command unrecognized command (%s)\n", line);
        syntax_error(lc);
    } else {
        // The routine gets the index of its first operand, one past the verb, and fills in
        // `result` for `analyze`.
        ran = verb->routine(lc, line, out, parsed, verb_index + 1, operand_count, result);
    }
    ttrace(lc, out, "TTRACE: execute_command exit.\n");
    return ran;
}

void process(Lanecheck& lc, const char* line, FILE* out) {
    ttrace(lc, out, "TTRACE: process entered (%s).\n", line);
    ParsedLine parsed = parse(lc, line, out);
    switch (parsed.kind) {
    case StatementKind::None:
        break;
    case StatementKind::Unrecognized:
        std::fputs("unrecognized statement.\n", out);
        syntax_error(lc);
        break;
    case StatementKind::WrongPlace:
        std::fputs("parse command | result | set found in wrong place\n", out);
        syntax_error(lc);
        break;
    case StatementKind::Command: {
        CommandResult result;
        int verb = parsed.command_index + 1;
        // Operands lie between the verb and `result`, or the end of the line. In `command read 5
        // result rc == 0` the verb is token 1 and `result` token 3, so there is 3 - 1 - 1 = 1
        // operand. A bare `command` would give -1, which is raised to 0.
        int end = parsed.result_index > verb ? parsed.result_index : parsed.count;
        int operands = end - verb - 1;
        if (operands < 0)
            operands = 0;
        int ran = execute_command(lc, line, out, parsed, verb, operands, result);
        ttrace(lc, out, "TTRACE: execute_command returned %d.\n", ran);
        if (ran == 0)
            std::fputs("quenfold process error unable to execute\n", out);
        else
            analyze(lc, line, out, parsed, parsed.result_index >= 0 ? parsed.result_index + 1 : -1, result);
        break;
    }
    case StatementKind::Set:
        execute_set(lc, line, out, parsed);
        break;
    case StatementKind::Symbols:
        symbols(out);
        break;
    case StatementKind::Exit:
        // Nothing stops here: the request to exit is passed on as batch rc -3.
        lc.tv.batch_rc = kRcExit;
        break;
    case StatementKind::If:
        execute_if(lc, line, out, parsed);
        break;
    case StatementKind::Skip:
        if (parsed.count != 2) {
            syntax_error(lc);
            break;
        }
        lc.tv.skip_count = parse_number(token_text(line, parsed, parsed.keyword_index + 1));
        break;
    case StatementKind::Delay:
        if (parsed.count != 2) {
            syntax_error(lc);
            break;
        }
        execute_delay(lc, out, parse_number(token_text(line, parsed, parsed.keyword_index + 1)));
        break;
    case StatementKind::System:
        run_system(lc, line, out);
        break;
    case StatementKind::Type: {
        // Prints the raw text after the keyword with its separator, so `type hello` shows ` hello`
        // with the leading space.
        const char* found = std::strstr(line, "type");
        std::fprintf(lc.io.console, "%s\n", found != nullptr ? found + 4 : "");
        break;
    }
    case StatementKind::Pause:
        // The whole line serves as the prompt, including the word `pause`. The wait flushes the
        // console first, so the prompt is visible before the read blocks.
        std::fprintf(lc.io.console, "%s:\n", line);
        wait_one_character(lc);
        break;
    }
    ttrace(lc, out, "TTRACE: process exit.\n");
}

} // namespace lanecheck

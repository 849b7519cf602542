// The program's entry, its options and the interactive manual test menu.
// Each menu choice becomes a statement line for `process`, so the menu and
// a batch behave alike.
#include "lanecheck.h"
#include "verbs.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lanecheck {
namespace {

// Printed after a bad option, and also at every start whose options are accepted, before the trace
// file is opened.
void usage(FILE* out) {
    std::fputs("Usage: \n", out);
    std::fputs("  lanecheck <-f batch-input-file> <-o batch-output-file> <-d special-file> <-t>\n", out);
    std::fputs(" \n", out);
}

// A numbered prompt; false at the end of console input.
bool ask_number(Lanecheck& lc, const char* prompt, int32_t* value) {
    std::fputs(prompt, lc.io.console);
    std::string answer;
    // At the end of input *value keeps what the caller put there. Otherwise strtol stops at the
    // first character that is no digit, so "12a" gives 12 and an empty answer gives 0; there is no
    // second prompt.
    if (!read_answer(lc, &answer))
        return false;
    *value = static_cast<int32_t>(std::strtol(answer.c_str(), nullptr, 10));
    return true;
}

// Online (1) or offline (2), asked until the answer begins with one of them.
bool ask_state(Lanecheck& lc, const char* prompt, int32_t* state) {
    std::fputs(prompt, lc.io.console);
    for (;;) {
        std::string answer;
        if (!read_answer(lc, &answer))
            return false;
        // Only the first character counts, so "1", "1x" and "12" all mean online. An empty answer
        // is asked again, and the digit's distance from '0' gives the number 1 or 2.
        if (!answer.empty() && (answer[0] == '1' || answer[0] == '2')) {
            *state = answer[0] - '0';
            return true;
        }
        std::fputs("Error state, reenter: (1) Online (2) Offline ", lc.io.console);
    }
}

void run(Lanecheck& lc, const std::string& statement) {
    process(lc, statement.c_str(), lc.io.console);
}

// Patterns may hold %d conversions only, three at most. Those with fewer leave the trailing
// arguments unused, which snprintf ignores: "set block_count = %d" with a = 8 gives "set
// block_count = 8". Text beyond 299 characters is cut.
std::string format(const char* pattern, int32_t a, int32_t b = 0, int32_t c = 0) {
    char text[300];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

void menu_text(Lanecheck& lc) {
    FILE* out = lc.io.console;
    std::fputs("manual test menu:\n", out);
    std::fputs("=================\n\n", out);
    std::fputs("  1: set device file name            2: set blocking factor \n", out);
    std::fputs("  3: set seek value                  4: set maximum sector  \n", out);
    std::fputs("  5: display symbols \n\n", out);
    // Write mode decides here only which lines are shown; the item numbers are the same in both
    // lists, so run_item needs one switch for both.
    if (lc.tv.write_mode) {
        std::fputs(" 20: open                           21: close          \n", out);
        std::fputs(" 22: read                           23: random read    \n\n", out);
        std::fputs(" 24: write                          25: random write   \n", out);
        std::fputs(" 26: read with verify                                  \n", out);
    } else {
        std::fputs(" 20: open (read only)               21: close          \n", out);
        std::fputs(" 22: read                           23: random read    \n\n", out);
    }
    std::fputs(" 27: display sector \n\n", out);
    std::fputs(" 30: device capacity                31: logical inquiry  \n\n", out);
    std::fputs(" 40: get number of devices \n", out);
    std::fputs(" 41: get device state               42: get adapter information \n", out);
    std::fputs(" 43: set adapter state              44: set path state \n", out);
    std::fputs(" 45: get adapter statistics         46: get device statistics \n", out);
    std::fputs("\n", out);
    std::fputs(" 60: execute command                                     \n\n", out);
    std::fputs(" 88: trace menu                                          \n\n", out);
    std::fputs(" 99: Exit \n\n", out);
    std::fputs("enter selection: ", out);
}

// A transfer of records (items 22 and 24) and its data rate.
bool transfer_item(Lanecheck& lc, const char* verb) {
    // One record is a whole transfer block: a blocking factor of 8 with 512-byte sectors gives
    // 4096. The same number appears in the prompt, in the expected result and in the data rate.
    int32_t record = lc.tv.blocking_factor * lc.tv.sector_size;
    char prompt[100];
    std::snprintf(prompt, sizeof prompt, "Number of %d byte records to transfer: ", record);
    int32_t count = 0;
    if (!ask_number(lc, prompt, &count))
        return false;
    time_t begin = std::time(nullptr);
    char statement[200];
    // With 100 records of 4096 bytes, item 22 becomes "command read records = 100 result rc ==
    // 4096": the result expected is the size of one record, not the total.
    std::snprintf(statement, sizeof statement, "command %s records = %d result rc == %d", verb, count,
                  record);
    run(lc, statement);
    double seconds = std::difftime(std::time(nullptr), begin);
    // The clock counts whole seconds, so a run that starts and ends within one second measures 0
    // and is divided by 1 instead: 100 records of 4096 bytes then show 409600.00. The bytes are
    // those asked for, and the cast comes first so that the product is computed as a double and
    // cannot overflow an int32_t.
    std::fprintf(lc.io.console, "Data rate = %8.2f bytes/sec \n",
                 static_cast<double>(count) * record / (seconds > 0 ? seconds : 1));
    return true;
}

// One menu item; false when console input ended inside it.
bool run_item(Lanecheck& lc, int32_t item) {
    FILE* out = lc.io.console;
    // State starts as 1, online, because items 43 and 44 ask for it only in write mode; otherwise
    // their statements carry this value.
    int32_t a = 0, b = 0, state = 1;
    switch (item) {
    case 1: {
        std::fputs("Enter device file name: ", out);
        std::string answer;
        if (!read_answer(lc, &answer))
            return false;
        // The name is only stored, cut to the field if too long; item 20 does the opening. A
        // device already open stays open.
        std::snprintf(lc.tv.special_file, sizeof lc.tv.special_file, "%s", answer.c_str());
        return true;
    }
    case 2:
        if (!ask_number(lc, "Enter blocking factor: ", &a))
            return false;
        run(lc, format("set block_count = %d", a));
        return true;
    case 3:
        if (!ask_number(lc, "Enter seek sector value: ", &a))
            return false;
        run(lc, format("set block_seek = %d", a));
        return true;
    case 4:
        if (!ask_number(lc, "Enter maximum sector value: ", &a))
            return false;
        run(lc, format("set block_max = %d", a));
        return true;
    case 5:
        run(lc, "symbols");
        return true;
    case 20: {
        // Returning true after an error keeps the menu running; false is kept for the end of
        // console input.
        if (lc.tv.special_file[0] == '\0') {
            std::fputs("error, no device file specified yet.\n", out);
            return true;
        }
        const char* mode = "RO";
        // Without write mode the question is skipped and the device is opened RO. With it, an
        // answer that begins with neither 1 nor 2 drops the open and goes back to the menu.
        if (lc.tv.write_mode) {
            std::fputs("Enter open mode (1) RO (2) RW ", out);
            std::string answer;
            if (!read_answer(lc, &answer))
                return false;
            if (answer.empty() || (answer[0] != '1' && answer[0] != '2'))
                return true;
            mode = answer[0] == '1' ? "RO" : "RW";
        }
        // Emptied before the open, so that settings does not show the name of an earlier device if
        // this open sets none.
        lc.tv.device_name[0] = '\0';
        run(lc, std::string("command open $D ") + mode + " result rc >= 0");
        return true;
    }
    case 21:
        run(lc, "command close result rc != -1");
        lc.tv.device_name[0] = '\0';
        return true;
    case 22:
        return transfer_item(lc, "read");
    case 24:
        return transfer_item(lc, "write");
    case 23:
    case 25:
        // Both random items take the same count and differ only in the verb placed in the
        // statement.
        if (!ask_number(lc, "Enter iteration count: ", &a))
            return false;
        run(lc, format(item == 23 ? "command random_read blocks = %d result rc != -1"
                                  : "command random_write blocks = %d result rc != -1",
                       a));
        return true;
    case 26:
        // The statement below expects one sector's size as its result, for example rc == 512,
        // which suits records of a single sector only.
        if (lc.tv.blocking_factor >= 2) {
            std::fputs("Error, read with verify requires blocking factor set to 1.\n", out);
            return true;
        }
        if (!ask_number(lc, "Enter iteration count: ", &a))
            return false;
        run(lc, format("command read_verify records = %d result rc == %d", a, lc.tv.sector_size));
        return true;
    case 27:
        run(lc, "command display_block result rc != -1");
        return true;
    case 30:
        run(lc, "command device_capacity result rc != -1");
        return true;
    case 31:
    case 41:
    case 46:
        // Three queries share the prompt for a device number; the nested choice then picks the
        // statement by item, with 46 as the remaining case.
        if (!ask_number(lc, "Enter the device number: ", &a))
            return false;
        run(lc, format(item == 31   ? "command get_inquiry device %d result rc != -1"
                       : item == 41 ? "command get_device_state device %d result rc != -1"
                                    : "command get_dev_stats device %d result rc != -1",
                       a));
        return true;
    case 40:
        run(lc, "command get_number_devices result rc != -1");
        return true;
    case 42:
        run(lc, "command get_adapter_info result rc != -1");
        return true;
    case 43:
        if (!ask_number(lc, "Enter the adapter number: ", &a))
            return false;
        // The && skips the question when write mode is off, so the end of input can be met here
        // only in write mode.
        if (lc.tv.write_mode && !ask_state(lc, "Enter the adapter state: (1) Online  (2) Offline ", &state))
            return false;
        run(lc, format("command set_adapter adapter %d state %d result rc != -1", a, state));
        return true;
    case 44:
        // The || stops at the first prompt that fails, so no path number is asked for once the
        // input has ended.
        if (!ask_number(lc, "Enter the device number: ", &a) ||
            !ask_number(lc, "Enter the path number: ", &b))
            return false;
        if (lc.tv.write_mode && !ask_state(lc, "Enter the path state: (1) Online  (2) Offline ", &state))
            return false;
        run(lc, format("command set_path device %d path %d state %d result rc != -1", a, b, state));
        return true;
    case 45:
        if (!ask_number(lc, "Enter the adapter number: ", &a))
            return false;
        run(lc, format("command get_adapter_stats adapter %d result rc != -1", a));
        return true;
    case 60: {
        std::fputs("Enter command to execute: ", out);
        std::string answer;
        if (!read_answer(lc, &answer))
            return false;
        run(lc, "system " + answer);
        return true;
    }
    case 88:
        trace_menu(lc, out);
        return true;
    // This number is not listed by menu_text. It flips write mode, which changes the items shown,
    // the open mode offered by item 20 and whether items 43 and 44 ask for a state. A handle
    // already open is not touched.
    case 777:
        lc.tv.write_mode = !lc.tv.write_mode;
        std::fputs(lc.tv.write_mode ? "all operations are now enabled. \n"
                                    : "only read operations now permitted. \n",
                   out);
        return true;
    default:
        std::fputs("Unrecognized selection! \n", out);
        return true;
    }
}

} // namespace

void settings(Lanecheck& lc, FILE* out) {
    ttrace(lc, out, "TTRACE: settings entered.\n");
    std::fputs("\n", out);
    std::fputs("variable settings\n", out);
    std::fputs("=================\n", out);
    // The device file and the name in parentheses share one line, so the first print has no
    // newline; the branch after it ends the line whether or not there is a name.
    if (lc.tv.special_file[0] != '\0')
        std::fprintf(out, "device file: %s ", lc.tv.special_file);
    if (lc.tv.device_name[0] != '\0')
        std::fprintf(out, " (%s) \n", lc.tv.device_name);
    else
        std::fputs("\n", out);
    std::fprintf(out, "handle=%p  sector size=%d  blocking factor=%d  seek block=%lld \n", lc.tv.handle,
                 lc.tv.sector_size, lc.tv.blocking_factor, static_cast<long long>(lc.tv.seek_sector));
    std::fprintf(out, "sectors on device=%lld \n", static_cast<long long>(lc.tv.sectors_on_device));
    // The override is kept as a number and passes through uintptr_t to become a pointer that %p
    // can print.
    if (lc.tv.override_set)
        std::fprintf(out, "buffer address %p \n",
                     reinterpret_cast<void*>(static_cast<uintptr_t>(lc.tv.buffer_override)));
    std::fputs("\n", out);
    ttrace(lc, out, "TTRACE: settings exit.\n");
}

// Shows settings and menu, runs one item and pauses, until 99 or the end of input at any prompt.
// Each way out is a break rather than a return, so that the close after the loop is reached.
void manual_test_menu(Lanecheck& lc) {
    FILE* out = lc.io.console;
    ttrace(lc, out, "TTRACE: manual_test_menu entered.\n");
    for (;;) {
        settings(lc, out);
        menu_text(lc);
        // The end of console input reads as 99.
        int32_t item = read_selection(lc);
        if (item == 99)
            break;
        time_t begin = std::time(nullptr);
        if (!run_item(lc, item))
            break;
        // The time includes what the user spent answering the item's own prompts, since the clock
        // starts before run_item.
        std::fprintf(out, "Command elapsed time in seconds = %8.2f \n",
                     std::difftime(std::time(nullptr), begin));
        // Waits so that the item's output can be read before settings and menu are printed again;
        // the answer itself is ignored.
        std::fputs("Return to continue: ", out);
        std::string answer;
        if (!read_answer(lc, &answer))
            break;
    }
    // A device left open by item 20 is closed here, and the handle is marked invalid so that
    // nothing later takes it for open.
    if (lc.tv.handle != INVALID_HANDLE_VALUE) {
        fp_close(lc, out, lc.tv.handle);
        lc.tv.handle = INVALID_HANDLE_VALUE;
    }
}

// Must succeed before either menu runs. It opens the trace file for appending, so earlier traces
// stay, then allocates the two report buffers. On failure it returns at once, and what was already
// opened or allocated stays in lc.trace.
bool trace_init(Lanecheck& lc) {
    std::string path = resolve_path(lc.io, lc.trace.output_name.c_str());
    // Close-on-exec, as every file of the tool: `system` children get none.
    lc.trace.output = std::fopen(path.c_str(), "ae");
    if (lc.trace.output == nullptr) {
        std::fprintf(lc.io.err, "trace_init error opening file >%s<\n", lc.trace.output_name.c_str());
        return false;
    }
    // Set only once the file is open, so a failed open does not mark a null stream as owned.
    lc.trace.output_owned = true;
    lc.trace.mask = 0x70;
    lc.trace.raw_length = kReportLength;
    lc.trace.raw = static_cast<uint8_t*>(std::malloc(kReportLength));
    if (lc.trace.raw == nullptr) {
        std::fprintf(lc.io.err, "plindor fail to malloc %u bytes for raw buffer exiting\n", kReportLength);
        return false;
    }
    lc.trace.cook = static_cast<uint8_t*>(std::malloc(kReportLength));
    if (lc.trace.cook == nullptr) {
        std::fprintf(lc.io.err, "plindor fail to malloc %u bytes for cook buffer exiting\n", kReportLength);
        return false;
    }
    return true;
}

int lanecheck_main(Lanecheck& lc, int argc, const char* const* argv) {
    // Seeded from the clock, so runs started in different seconds draw different random sequences.
    lc.generator.srand(static_cast<uint32_t>(std::time(nullptr)));
    bool batch = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Only two characters are compared, so "-file" counts as -f. The rest of that argument is
        // not used: the name comes from the next one.
        char option = std::strncmp(arg, "-f", 2) == 0   ? 'f'
                      : std::strncmp(arg, "-o", 2) == 0 ? 'o'
                      : std::strncmp(arg, "-d", 2) == 0 ? 'd'
                      : std::strncmp(arg, "-t", 2) == 0 ? 't'
                                                        : 0;
        if (option == 0) {
            std::fprintf(lc.io.console, "Invalid syntax, '%s' is unrecognized. \n", arg);
            usage(lc.io.console);
            return kRcSyntax;
        }
        if (option == 't') {
            lc.tv.trace = true;
            continue;
        }
        // Reached by options that need a name: "lanecheck -f" alone ends here, while -t has
        // already gone on to the next argument.
        if (i + 1 >= argc) {
            std::fprintf(lc.io.console, "Invalid syntax, file name missing after -%c option \n", option);
            return kRcSyntax;
        }
        // The next argument is taken whatever it looks like, so "-f -t" names an input file "-t"
        // and does not turn tracing on. When an option is repeated, the last name stays.
        const char* name = argv[++i];
        if (option == 'f') {
            lc.options.input_file = name;
            lc.options.input_given = true;
            batch = true;
        } else if (option == 'o') {
            lc.options.output_file = name;
            lc.options.output_given = true;
        } else {
            std::snprintf(lc.tv.special_file, sizeof lc.tv.special_file, "%s", name);
            lc.options.special_given = true;
        }
    }
    usage(lc.io.console);
    if (!trace_init(lc))
        return kRcNotRun;
    int32_t rc;
    // Giving -f alone selects the batch; -o and -d only store their names. The manual menu returns
    // nothing, so its exit code is read from batch_rc.
    if (batch) {
        rc = batch_test_menu(lc);
    } else {
        manual_test_menu(lc);
        rc = lc.tv.batch_rc;
    }
    ttrace(lc, lc.io.out, "TTRACE: main exit.\n");
    return rc;
}

} // namespace lanecheck

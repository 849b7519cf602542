// The driver trace menu: switches the driver's trace, takes snapshots of its
// ring into the trace output and formats the raw report.
#include "trace_report.h"
#include "verbs.h"

#include <cstdlib>
#include <cstring>

namespace lanecheck {

namespace {

// Gives a writable view of the command area itself, so a field set through it is already in the
// bytes that send_trace passes to the driver. The report code reads the same area through
// trace_args_of, which takes a copy instead.
DD_TRACE_ARGS& area_of(Lanecheck& lc) {
    return *reinterpret_cast<DD_TRACE_ARGS*>(lc.trace.area);
}

// One trace command from the area (or, once, the override address); the
// tool's flag copy goes out with it and comes back from the reply.
int send_trace(Lanecheck& lc, FILE* out, int32_t command) {
    DD_TRACE_ARGS& args = area_of(lc);
    args.command = command;
    args.flags = lc.trace.flags;
    // With the override address in place of the area, the reply need not land in args; the flags
    // read back below are then still the ones just stored there.
    void* buffer = take_buffer(lc, out, lc.trace.area);
    int rc = ps_ddioctl(lc, out, lc.tv.handle, DD_IOC_TRACE_COMMAND, buffer, kTraceAreaSize);
    lc.trace.flags = args.flags;
    return rc;
}

void wait_line(Lanecheck& lc) {
    std::string answer;
    read_answer(lc, &answer);
}

// The trace output, or the menu's stream when none is open.
FILE* trace_output(Lanecheck& lc, FILE* out) {
    return lc.trace.output != nullptr ? lc.trace.output : out;
}

// Writes what the last format_cook left in the cook buffer. It formats nothing itself, so item 10
// after a new item 5 still writes the older text until item 7 has run. The flush makes the text
// reach the file while the menu stays open.
void append_cook(Lanecheck& lc, FILE* out) {
    FILE* file = trace_output(lc, out);
    std::fwrite(lc.trace.cook, 1, lc.trace.cook_bytes, file);
    std::fflush(file);
}

// Takes the driver's counts from the command area and the entries from the raw buffer, so both
// must belong to the same report. The mask is applied here, so after item 6 the same raw report
// can be formatted again without asking the driver.
void format_cook(Lanecheck& lc) {
    dd_trace_format_report(lc.trace.area, lc.trace.mask, lc.trace.raw, lc.trace.raw_length, lc.trace.cook,
                           kReportLength, &lc.trace.cook_bytes);
}

void show_menu(Lanecheck& lc, FILE* out) {
    std::fprintf(out, "Trace Operations Menu\n\n");
    std::fprintf(out, " current trace output file is <%s>\n", lc.trace.output_name.c_str());
    if (lc.trace.advanced) {
        std::fprintf(out, "  trace filter mask 0x%08x\n", lc.trace.mask);
        std::fprintf(out, "  %s%c", "ENTRY:    ", (lc.trace.mask & kMaskEntry) != 0 ? '1' : '0');
        std::fprintf(out, "  %s%c", "EXIT:     ", (lc.trace.mask & kMaskExit) != 0 ? '1' : '0');
        std::fprintf(out, "  %s%c", "DEBUG:    ", (lc.trace.mask & kMaskDebug) != 0 ? '1' : '0');
    }
    std::fprintf(out, "\n");
    if (lc.trace.advanced) {
        // Puts the tool's own flags into the area first, so the listing shows changes made with
        // item 3 that have not been sent yet.
        area_of(lc).flags = lc.trace.flags;
        print_trace_args(out, lc.trace.area);
        std::fprintf(out, "\nTrace Flag Operations:\n");
        std::fprintf(out, "  1 : get flags from kernel\n");
        std::fprintf(out, "  2 : apply flags to kernel\n");
        std::fprintf(out, "  3 : set local flags\n\n");
        std::fprintf(out, "Trace Report Operations:\n");
        std::fprintf(out, "  4 : set report bytes requested\n");
        std::fprintf(out, "  5 : request report from kernel\n");
        std::fprintf(out, "  6 : set report filter mask\n");
        std::fprintf(out, "  7 : format report\n");
        std::fprintf(out, "  8 : set trace output\n");
        std::fprintf(out, "  9 : append raw  report to trace file\n");
        std::fprintf(out, " 10 : append cook report to trace file\n");
        std::fprintf(out, " 11 : enable EventLog Flag \n");
        std::fprintf(out, " 12 : disable EventLog Flag\n\n");
    }
    std::fprintf(out, " 19 : start device driver trace \n");
    std::fprintf(out, " 20 : start detailed device driver trace \n");
    std::fprintf(out, " 21 : end   device driver trace \n");
    std::fprintf(out, " 22 : write driver trace data to file <%s>\n", lc.trace.output_name.c_str());
    std::fprintf(out, " 23 : clear trace table\n");
    std::fprintf(out, "\n");
    std::fprintf(out, " 50 : advanced trace options\n\n");
    std::fprintf(out, " 99 : return to test menu\n\n");
    std::fprintf(out, "enter selection: ");
    std::fflush(out);
}

// Changes only lc.trace.flags. The driver gets the new value with the next send_trace, such as
// item 2; choosing item 1 first reads the driver's flags back over the edit.
void edit_flags(Lanecheck& lc, FILE* out) {
    std::fprintf(out, " Destinations: (1) printf   (2) pserr     (3) ps        (4) cc \n");
    std::fprintf(out, " Macros:       (5) entry    (6) exit      (7) debug    (11) level \n");
    std::fprintf(out, " Controls:     (8) pause    (9) compress (10) dump \n");
    std::fprintf(out, "enter flag to change or return to continue: ");
    std::string choice_text;
    if (!read_answer(lc, &choice_text))
        return;
    int32_t choice = parse_number(choice_text);
    std::fprintf(out, choice == 11 ? "flag value (hex): " : "flag value (0/1): ");
    std::string value;
    read_answer(lc, &value);
    if (choice == 11) {
        uint32_t level = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        // The level fills the upper 16 bits and is typed in place, not shifted: with flags
        // 0x0000000C, entering 0x00050012 gives 0x0005000C. The low half of the input is dropped,
        // so the switches in the low half of the flags stay as they were.
        lc.trace.flags = (lc.trace.flags & 0xFFFFu) | (level & 0xFFFF0000u);
        return;
    }
    // Indexed by the number typed, with slot 0 as filler. Choice 3 covers two bits, one of them
    // the bit of choice 4, so setting 3 to 0 also turns off 4.
    static const uint32_t kBits[] = {0,
                                     DD_TRACE_CONSOLE,
                                     DD_TRACE_LOCK,
                                     DD_TRACE_PLATFORM | DD_TRACE_COMMON,
                                     DD_TRACE_COMMON,
                                     DD_TRACE_ENTRY,
                                     DD_TRACE_EXIT,
                                     DD_TRACE_DEBUG,
                                     DD_TRACE_PAUSE,
                                     DD_TRACE_COMPRESS,
                                     DD_TRACE_DUMP};
    if (choice < 1 || choice > 10)
        return;
    // Only the first character counts: 1 sets the bit, and anything else, an empty answer
    // included, clears it.
    if (!value.empty() && value[0] == '1')
        lc.trace.flags |= kBits[choice];
    else
        lc.trace.flags &= ~kBits[choice];
}

// Edits the filter that format_cook hands to the formatter. Nothing goes to the driver, so the
// mask can hide entries of the raw report but cannot add kinds that the report does not contain.
void edit_mask(Lanecheck& lc, FILE* out) {
    std::fprintf(out, " Macros:       (1) entry     (2) exit    (3) debug\n");
    std::fprintf(out, "enter flag to change or return to continue: ");
    std::string choice_text;
    if (!read_answer(lc, &choice_text))
        return;
    std::fprintf(out, "flag value (0/1): ");
    std::string value;
    read_answer(lc, &value);
    static const uint32_t kBits[] = {0, kMaskEntry, kMaskExit, kMaskDebug};
    int32_t choice = parse_number(choice_text);
    if (choice < 1 || choice > 3)
        return;
    if (!value.empty() && value[0] == '1')
        lc.trace.mask |= kBits[choice];
    else
        lc.trace.mask &= ~kBits[choice];
}

// Closes the stream only when choose_output opened it by name; the console, error and menu streams
// belong to others. lc.trace.output still holds the closed pointer afterwards, so a caller must
// assign a new stream at once, as both branches of choose_output do.
void close_owned_output(Lanecheck& lc) {
    if (lc.trace.output_owned && lc.trace.output != nullptr)
        std::fclose(lc.trace.output);
    lc.trace.output_owned = false;
}

void choose_output(Lanecheck& lc, FILE* out) {
    std::fprintf(out, "enter (1)stdout (2)stderr (3)batch_out (4)trace_out\n");
    std::fprintf(out, "or return to continue: ");
    std::string answer;
    if (!read_answer(lc, &answer))
        return;
    int32_t choice = parse_number(answer);
    if (choice < 1 || choice > 4)
        return;
    if (choice == 4) {
        std::fprintf(out, "enter trace output file name or return for default: ");
        std::string name;
        read_answer(lc, &name);
        if (name.empty())
            name = "trace.out";
        // The new file is opened first: when it fails the old output stays.
        FILE* file = std::fopen(resolve_path(lc.io, name.c_str()).c_str(), "we");
        if (file == nullptr) {
            std::fprintf(lc.io.err, "plindor error opening file >%s<\n", name.c_str());
            return;
        }
        close_owned_output(lc);
        lc.trace.output = file;
        lc.trace.output_owned = true;
        lc.trace.output_name = name;
        return;
    }
    close_owned_output(lc);
    static const char* const kNames[] = {"", "stdout", "stderr", "batch_out"};
    // Choice 3 stores the menu's own stream. The pointer stays in lc.trace after this call, so
    // that stream has to remain open for as long as it is the trace output.
    lc.trace.output = choice == 1 ? lc.io.console : choice == 2 ? lc.io.err : out;
    lc.trace.output_name = kNames[choice];
}

// Reads the driver's flags, changes the bits that matter and sends them back. The read comes first
// so that bits not named here, such as pause, compress and the level, keep the driver's setting
// rather than the tool's older copy.
void start_trace(Lanecheck& lc, FILE* out, bool detailed) {
    ttrace(lc, out,
           detailed ? "TTRACE start detailed tracing, get flags \n" : "TTRACE start tracing, get flags \n");
    if (send_trace(lc, out, DD_TRACE_GET_FLAGS) != 0) {
        std::fprintf(out, "tracing start failed get flags, return to continue\n");
        wait_line(lc);
        return;
    }
    ttrace(lc, out, "TTRACE flags 0x%02X \n", lc.trace.flags);
    lc.trace.flags |= DD_TRACE_PLATFORM | DD_TRACE_COMMON | DD_TRACE_DEBUG;
    // A plain start clears the entry and exit bits, so it also brings a detailed trace back down
    // to debug entries.
    if (detailed)
        lc.trace.flags |= DD_TRACE_ENTRY | DD_TRACE_EXIT;
    else
        lc.trace.flags &= ~(DD_TRACE_ENTRY | DD_TRACE_EXIT);
    ttrace(lc, out, "TTRACE set cc trace on 0x%x \n", static_cast<unsigned>(DD_TRACE_SET_FLAGS));
    if (send_trace(lc, out, DD_TRACE_SET_FLAGS) != 0) {
        std::fprintf(out, "trace start failed, return to continue\n");
        wait_line(lc);
    }
}

// Mirrors start_trace but clears only the platform and common bits; the entry, exit and debug bits
// are sent back as they were read. Without the common bit, snapshot takes the ring as not being
// written and skips its pause.
void end_trace(Lanecheck& lc, FILE* out) {
    ttrace(lc, out, "TTRACE end tracing, get flags \n");
    if (send_trace(lc, out, DD_TRACE_GET_FLAGS) != 0) {
        std::fprintf(out, "tracing end failed get flags, return to continue\n");
        wait_line(lc);
        return;
    }
    ttrace(lc, out, "TTRACE flags 0x%02X \n", lc.trace.flags);
    lc.trace.flags &= ~(DD_TRACE_PLATFORM | DD_TRACE_COMMON);
    ttrace(lc, out, "TTRACE set cc trace off 0x%x \n", static_cast<unsigned>(DD_TRACE_SET_FLAGS));
    if (send_trace(lc, out, DD_TRACE_SET_FLAGS) != 0) {
        std::fprintf(out, "trace end failed, return to continue\n");
        wait_line(lc);
    }
}

void fail_and_wait(Lanecheck& lc, FILE* out, const char* message) {
    std::fprintf(out, "%s", message);
    wait_line(lc);
}

// Runs in a fixed order: read the flags, pause, fetch the report, undo the pause, format and
// append. The pause spans just the report request, and formatting works on the tool's own buffers
// after the trace has been let go again.
void snapshot(Lanecheck& lc, FILE* out) {
    ttrace(lc, out, "TTRACE begin snapshot, get flags \n");
    if (send_trace(lc, out, DD_TRACE_GET_FLAGS) != 0)
        return fail_and_wait(lc, out, "snapshot failed get flags, return to continue\n");
    // Pause only a trace that is writing to its ring and not paused already.
    bool paused = false;
    if ((lc.trace.flags & DD_TRACE_COMMON) != 0 && (lc.trace.flags & DD_TRACE_PAUSE) == 0) {
        lc.trace.flags |= DD_TRACE_PAUSE;
        ttrace(lc, out, "TTRACE set pause 0x%x \n", static_cast<unsigned>(DD_TRACE_SET_FLAGS));
        if (send_trace(lc, out, DD_TRACE_SET_FLAGS) != 0)
            return fail_and_wait(lc, out, "snapshot failed pause on, return to continue\n");
        // Remembers that the pause was set by this call. A pause that was already on is left on
        // afterwards.
        paused = true;
    }
    // Asks for kReportLength bytes, which replaces a count entered with item 4. The raw buffer is
    // blanked next, so bytes the driver does not fill read as spaces instead of parts of an
    // earlier report.
    area_of(lc).bytes_requested = kReportLength;
    std::memset(lc.trace.raw, ' ', lc.trace.raw_length);
    ttrace(lc, out, "TTRACE request report 0x%x \n", static_cast<unsigned>(DD_TRACE_REPORT));
    if (send_trace(lc, out, DD_TRACE_REPORT) != 0)
        return fail_and_wait(lc, out, "snapshot failed get report, return to continue\n");
    if (paused) {
        lc.trace.flags &= ~DD_TRACE_PAUSE;
        ttrace(lc, out, "TTRACE set unpause 0x%x \n", static_cast<unsigned>(DD_TRACE_SET_FLAGS));
        if (send_trace(lc, out, DD_TRACE_SET_FLAGS) != 0)
            return fail_and_wait(lc, out, "snapshot failed pause off, return to continue\n");
    }
    ttrace(lc, out, "TTRACE calling dd_trace_format_report \n");
    format_cook(lc);
    ttrace(lc, out, "TTRACE cook_report_bytes = %d \n", static_cast<int>(lc.trace.cook_bytes));
    append_cook(lc, out);
}

void rc_and_wait(Lanecheck& lc, FILE* out, int rc) {
    std::fprintf(out, "rc = %d  enter to continue: ", rc);
    wait_line(lc);
}

void eventlog(Lanecheck& lc, FILE* out, bool enable) {
    int rc = ps_ddioctl(lc, out, lc.tv.handle, enable ? DD_IOC_ENABLE_EVENTLOG : DD_IOC_DISABLE_EVENTLOG,
                        nullptr, 0);
    if (rc == 0)
        std::fprintf(out, enable ? " Enabled EventLog Flag \n" : " Disabled EventLog Flag \n");
    else
        std::fprintf(out, enable ? "error, cannot enable Eventlog Flag.\n"
                                 : "error, cannot disable Eventlog Flag.\n");
    rc_and_wait(lc, out, rc);
}

} // namespace

void trace_menu(Lanecheck& lc, FILE* out) {
    // Done once per Lanecheck: area, flags and buffers outlive a visit to the menu, so a report
    // fetched earlier can still be formatted on the next visit.
    if (!lc.trace.area_ready) {
        std::memset(lc.trace.area, 0, sizeof(lc.trace.area));
        // Tells the driver where to write reports. It is set after the memset, which would wipe
        // it, and is not renewed on later visits, so lc.trace.raw must keep its address. Going
        // through uintptr_t widens the pointer without sign extension.
        area_of(lc).report_address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(lc.trace.raw));
        lc.trace.flags = 0;
        lc.trace.area_ready = true;
    }
    lc.trace.advanced = false;
    for (;;) {
        show_menu(lc, out);
        int32_t item = read_selection(lc);
        switch (item) {
        case 1:
            rc_and_wait(lc, out, send_trace(lc, out, DD_TRACE_GET_FLAGS));
            break;
        case 2:
            rc_and_wait(lc, out, send_trace(lc, out, DD_TRACE_SET_FLAGS));
            break;
        case 3:
            edit_flags(lc, out);
            break;
        case 4: {
            std::fprintf(out, "enter bytes requested or return to continue: ");
            std::string answer;
            if (read_answer(lc, &answer) && !answer.empty())
                area_of(lc).bytes_requested = static_cast<uint32_t>(parse_number(answer));
            break;
        }
        case 5:
            std::memset(lc.trace.raw, ' ', lc.trace.raw_length);
            rc_and_wait(lc, out, send_trace(lc, out, DD_TRACE_REPORT));
            break;
        case 6:
            edit_mask(lc, out);
            break;
        case 7:
            format_cook(lc);
            break;
        case 8:
            choose_output(lc, out);
            break;
        case 9:
            write_raw_report(trace_output(lc, out), lc.trace.area, lc.trace.flags, lc.trace.raw,
                             lc.trace.raw_length);
            break;
        case 10:
            append_cook(lc, out);
            break;
        case 11:
        case 12:
            eventlog(lc, out, item == 11);
            break;
        case 19:
        case 20:
            start_trace(lc, out, item == 20);
            break;
        case 21:
            end_trace(lc, out);
            break;
        case 22:
            snapshot(lc, out);
            break;
        case 23:
            if (send_trace(lc, out, DD_TRACE_CLEAR) != 0)
                fail_and_wait(lc, out, "clear trace failed, return to continue\n");
            break;
        case 50:
            lc.trace.advanced = !lc.trace.advanced;
            break;
        case 99:
            // Sends nothing to the driver and closes nothing: a trace that was started is not
            // stopped, and the chosen output file stays open for the next visit.
            return;
        default:
            fail_and_wait(lc, out, "invalid input, return to continue\n");
            break;
        }
    }
}

} // namespace lanecheck

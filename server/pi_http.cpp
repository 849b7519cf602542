// The status pages.  Each request runs on a thread of its own that reads the
// page name, builds the whole page in one buffer, sends it, and frees its
// record.  The device table is read without a lock: the census replaces it
// only while no page thread runs.
#include "pi_http.h"

#include "pi_cmd.h"
#include "pi_conf.h"
#include "pi_log.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_trace.h"
#include "pi_util.h"
#include "ps_io.h"
#include "ps_sock.h"
#include "ps_thred.h"
#include "ps_winutil.h"

#include <ddioctl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// Handed on unchanged to the command that pi_run_query starts.
extern char** environ;

// Counted in pi_http_serve before the name is looked up, so requests that end in a 404 count too,
// and the status page includes its own hit.
std::atomic<int> http_page_hits{0};
// Milliseconds that pi_run_query gives its command before wait_child kills it.
int pi_query_limit_ms = PI_QUERY_LIMIT_MS;
// Both the header and the body go out through this pointer. A replacement must return 0 for
// success, because pi_http_send_reply stops at any other value.
pi_http_send_routine pi_http_send = ps_send_until;

namespace {
constexpr const char* kFile = "pi_http";
constexpr const char* kLineEnd = "\r\n";
// Twice the trace capacity: the copy of the agent's or the driver's trace.
constexpr uint32_t kTraceCopySize = 524288;

// ---------------------------------------------------------------------------
// The page buffer
// ---------------------------------------------------------------------------

struct page_text {
    // The buffer belongs to pi_http_serve, which allocates and frees it. The text is kept
    // NUL-terminated at `length`, which does not count the NUL and stays below `size`.
    char* text;
    size_t size;
    size_t length;
};

// Adds the formatted text when it fits whole (its NUL included); false, and
// the page unchanged, when it does not.
__attribute__((format(printf, 2, 3))) bool page_add(page_text* page, const char* format, ...) {
    // The room counts the place of the NUL. With size 10 and length 6 the room is 4, so three more
    // characters fit and four do not.
    size_t room = page->size - page->length;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(page->text + page->length, room, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so n equal to the room already
    // means that it was cut. Putting the NUL back at the old length drops the part that was
    // written, and a page never ends in half a tag from one call.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        page->text[page->length] = '\0';
        return false;
    }
    page->length += static_cast<size_t>(n);
    return true;
}

void page_begin(page_text* page, const char* title, const char* heading) {
    page_add(page, "<HTML><HEAD><TITLE>%s</TITLE></HEAD><BODY><H1 ALIGN=CENTER>%s</H1></BODY></HTML>", title,
             heading);
}

// A text from outside as HTML text, read up to its NUL or `limit` bytes and
// cut where `out` is full: a page name, a trace line, which may hold what a
// sender put in a packet or a request, or what a disk says of itself.
void html_text(const char* source, size_t limit, char* out, size_t size) {
    // Counts the bytes written to `out`, which must have room for at least the closing NUL.
    size_t n = 0;
    // The limit is tested before the byte is read, so a field that fills its array without a NUL
    // is not read past its end.
    for (const char* c = source; static_cast<size_t>(c - source) < limit && *c != '\0'; ++c) {
        const char* text = nullptr;
        switch (*c) {
        case '<':
            text = "&lt;";
            break;
        case '>':
            text = "&gt;";
            break;
        case '&':
            text = "&amp;";
            break;
        case '"':
            text = "&quot;";
            break;
        case '\'':
            text = "&#39;";
            break;
        default:
            break;
        }
        size_t length = text != nullptr ? std::strlen(text) : 1;
        // An entity goes in whole or not at all, and one byte is kept for the NUL. With size 6,
        // "a<b" gives "a&lt;": after the entity n is 5, and the "b" would take the last byte.
        if (n + length >= size)
            break;
        if (text != nullptr)
            std::memcpy(out + n, text, length);
        else
            out[n] = *c;
        n += length;
    }
    out[n] = '\0';
}

// A text field of a device row (its array may end without a NUL) as HTML
// text: the product and serial are the disk's own words.
template <size_t N> struct field_text {
    // Used as a temporary inside a page_add call: the text lives until that whole statement ends,
    // so the pointer must not be kept beyond it.
    explicit field_text(const char (&field)[N]) { html_text(field, N, text, sizeof text); }
    // The longest entity, "&quot;", has six characters, so even a field made of quotes fits uncut
    // with its NUL.
    char text[N * 6 + 1];
};

// ---------------------------------------------------------------------------
// Name lists
// ---------------------------------------------------------------------------

const char* yes_no(int32_t value) {
    // Only exactly 1 reads as yes; any other value, non-zero ones included, reads as no.
    return value == 1 ? "yes" : "no";
}

const char* connection_name(int32_t type) {
    static const char* const names[] = {"*unknown*", "SCSI", "FCP", "IDE", "Pseudo", "SSA"};
    // Types outside 0 to 5, negative ones included, fall back to the first name. A new name needs
    // the bound raised with it.
    return type >= 0 && type < 6 ? names[type] : names[0];
}

const char* model_name(int32_t model) {
    // The device list colours its rows by these same two numbers.
    if (model == 10)
        return "*ZQM*";
    if (model == 18)
        return "KT58800";
    return "*unknown*";
}

const char* subsystem_type_name(int32_t type) {
    // Subsystem types are numbered apart from models: 10 is KT58800 here but *ZQM* in model_name,
    // so the two functions cannot stand in for each other.
    if (type == 3)
        return "ZQM";
    if (type == 10)
        return "KT58800";
    return "*unknown*";
}

void time_text(std::time_t when, char* out, size_t size) {
    char text[32];
    // The reentrant form is needed because pages are built on several threads at once. It writes
    // up to 26 bytes, the last character a line feed, which is cut off below so that the time can
    // stand inside a line.
    ctime_r(&when, text);
    text[std::strcspn(text, "\n")] = '\0';
    std::snprintf(out, size, "%s", text);
}

// ---------------------------------------------------------------------------
// Contents
// ---------------------------------------------------------------------------

void index_content(page_text* page) {
    pi_detail("Fetching index page");
    char host[128];
    ps_get_hostname(host);
    char started[32];
    time_text(start_time.load(), started, sizeof started);
    // Read once, so that both driver links appear or neither does, even if the value changes while
    // the page is built.
    bool driver = driver_interface.load() != 0;
    page_add(page, "<P>Started on %s at %s</P>", host, started);
    page_add(page, "<BR>Server OS = %s", "WIN2000");
    page_add(page, "<P>Status options:<P>");
    page_add(page, "<P><A HREF=\"status.htm\">Server status</A></P>");
    page_add(page, "<P><A HREF=\"devices.htm\">Device information</A></P>");
    page_add(page, "<P><A HREF=\"subsys.htm\">Subsystem information</A></P>");
    if (driver)
        page_add(page, "<P><A HREF=\"rnwstat.htm\">Lanectl device information</A></P>");
    page_add(page, "<P><A HREF=\"trace.htm\">Server trace</A></P>");
    if (driver)
        page_add(page, "<P><A HREF=\"dtrace.htm\">Device driver trace</A></P>");
}

// Each figure is loaded on its own while other threads run, so the numbers are not one consistent
// snapshot.
void status_content(page_text* page) {
    char collected[32];
    time_text(last_census_time.load(), collected, sizeof collected);
    page_add(page, "<P>Server compiled %s %s with QVX driver %s</P>", __TIME__, __DATE__, " ");
    page_add(page, "<P>Server level %s </P>", "1.0");
    page_add(page, "<P>command count = %d</P>", command_count.load());
    page_add(page, "<P>commands active = %d</P>", command_queue_count.load());
    page_add(page, "<P>Active threads = %d</P>", ps_thread_count());
    page_add(page, "<P>Active Probe threads = %d</P>", 0);
    page_add(page, "<P>Active Reclaim threads  = %d</P>", 0);
    page_add(page, "<P>Active MIN threads  = %d</P>", min_thread_count.load());
    page_add(page, "<P>Need_to_reclaim = %d</P>", 0);
    page_add(page, "<P>device count = %d</P>", device_count.load());
    page_add(page, "<P>page hits    = %d</P>", http_page_hits.load());
    page_add(page, "<P>config_semaphore   = %d</P>", config_semaphore.load());
    page_add(page, "<P>config_running   = %d</P>", config_running.load());
    page_add(page, "<P>Last Device collection  = %s</P>", collected);
}

void devices_content(page_text* page) {
    // Without a table the loop does not run, though the count printed below still comes from
    // device_count.
    int rows = devices != nullptr ? device_count.load() : 0;
    page_add(page, "<P>device count = %d</P>", device_count.load());
    for (int i = 0; i < rows; ++i) {
        const device_entry& row = devices[i];
        // A row left out here leaves a gap in the numbers, because the number shown is the table
        // index that the detail link needs.
        if (row.config_state == 1)
            continue;
        if (row.model == 10)
            page_add(page, "<FONT COLOR=\"blue\">");
        else if (row.model == 18)
            page_add(page, "<FONT COLOR=\"green\">");
        const char* prefix = row.test_flag != 0 ? "Test-> " : " ";
        // The link carries the index padded to five digits, the form detail_row reads back: row 12
        // becomes detail00012.htm. An empty serial selects the form without the word "serial".
        if (row.serial[0] == '\0')
            page_add(page, "<BR># <A HREF=\"detail%05d.htm\">%d</A> %s%s (%s) %s", i, i, prefix,
                     field_text(row.dev_name).text, field_text(row.parent_name).text,
                     field_text(row.product_id).text);
        else
            page_add(page, "<BR># <A HREF=\"detail%05d.htm\">%d</A> %s%s (%s) %s serial %s", i, i, prefix,
                     field_text(row.dev_name).text, field_text(row.parent_name).text,
                     field_text(row.product_id).text, field_text(row.serial).text);
        // Must test the same models as the opening tag above, or the tags no longer pair up.
        if (row.model == 10 || row.model == 18)
            page_add(page, "</FONT>");
        page_add(page, "%s", kLineEnd);
    }
}

// The five characters after "/detail" as a decimal number (digits only);
// a number outside the table shows row 0.
int detail_row(const char* name, int rows) {
    // "/detail00012.htm" gives 12, and "/detail" alone gives 0, since the NUL stops the loop
    // before anything behind it is read. Five digits give at most 99999, so the number cannot
    // overflow.
    int number = 0;
    const char* digits = name + 7;
    for (int i = 0; i < 5 && digits[i] >= '0' && digits[i] <= '9'; ++i)
        number = number * 10 + (digits[i] - '0');
    // Row 0 is a valid fallback only when the table has rows; detail_content checks that before
    // the call.
    return number < rows ? number : 0;
}

void detail_content(page_text* page, const char* name) {
    pi_detail("Fetching device detail page");
    page_add(page, "<TT>");
    int rows = devices != nullptr ? device_count.load() : 0;
    // With an empty table the page keeps its heading and shows no device lines.
    if (rows > 0) {
        int i = detail_row(name, rows);
        const device_entry& row = devices[i];
        // Any state but 0 brings this line, while the device list hides state 1 alone. A hidden
        // row can therefore still be seen by asking for its number.
        if (row.config_state != 0)
            page_add(page, "<BR>device NOT configured...........");
        page_add(page, "<BR>device number................... %d", i);
        page_add(page, "<BR>model........................... %s", model_name(row.model));
        page_add(page, "<BR>device product id............... %s", field_text(row.product_id).text);
        page_add(page, "<BR>device name..................... %s", field_text(row.dev_name).text);
        page_add(page, "<BR>parent name..................... %s", field_text(row.parent_name).text);
        page_add(page, "<BR>unit serial number.............. %s", field_text(row.serial).text);
        // A capacity of 0 stands for one that is not known and is shown as text instead of a
        // number.
        if (row.capacity == 0)
            page_add(page, "<BR>capacity in sectors............. %s", PI_CAPACITY_UNKNOWN);
        else
            page_add(page, "<BR>capacity in sectors............. %llu",
                     static_cast<unsigned long long>(row.capacity));
        page_add(page, "<BR>connection type................. %s", connection_name(row.conn_type));
        page_add(page, "<BR>target id....................... 0x%llX",
                 static_cast<unsigned long long>(row.target_id));
        page_add(page, "<BR>lun id.......................... 0x%llX",
                 static_cast<unsigned long long>(row.lun));
        page_add(page, "<BR>initiator world wide name....... 0x%llX",
                 static_cast<unsigned long long>(row.initiator_wwn));
        page_add(page, "<BR>SCSI passthru available?........ %s", yes_no(row.passthru_ok));
        page_add(page, "<BR>QVX device?..................... %s", yes_no(row.mpath_flag));
        // The index and path number are shown only for rows that carry the flag.
        if (row.mpath_flag != 0) {
            page_add(page, "<BR>QVX device index................ %d", row.mpath_index);
            page_add(page, "<BR>QVX device path number.......... %d", row.mpath_path);
        }
        page_add(page, "<BR>subsystem identifier............ 0x%08X", row.subsystem_id);
        page_add(page, "<BR>Port identifier................. 0x%08X", row.port_id);
        page_add(page, "<BR>Registration key count.......... %d", row.key_count);
        // The count above is printed as the row holds it, but the loop is held between 0 and the
        // size of the key array, so a negative or too large count does not read outside the row.
        int keys = row.key_count < 0 ? 0 : row.key_count;
        if (keys > static_cast<int>(sizeof row.keys / sizeof row.keys[0]))
            keys = static_cast<int>(sizeof row.keys / sizeof row.keys[0]);
        for (int k = 0; k < keys; ++k) {
            const uint8_t* key = row.keys[k];
            page_add(page, "<BR>key............................. 0x%02X%02X%02X%02X%02X%02X%02X%02X", key[0],
                     key[1], key[2], key[3], key[4], key[5], key[6], key[7]);
        }
        page_add(page, "<BR>server open state............... %d", row.open_state);
        page_add(page, "<BR>server config state............. %d", row.config_state);
    }
    page_add(page, "</TT>");
}

void subsystem_content(page_text* page) {
    pi_detail("Fetching subsystem page");
    int count = subsystem_count.load();
    // Bounds the loop to the table's size; the line below still prints the count as it stands.
    if (count > PI_MAX_SUBSYSTEMS)
        count = PI_MAX_SUBSYSTEMS;
    int rows = devices != nullptr ? device_count.load() : 0;
    page_add(page, "<TT>");
    page_add(page, "<P>subsystem count = %d</P>", subsystem_count.load());
    for (int i = 0; i < count; ++i) {
        const subsystem_entry& s = subsystems[i];
        page_add(page, "<BR># %d %s serial 0x%08X", i, subsystem_type_name(s.type), s.identifier);
        // The row number points into the device table, so it is checked against the present row
        // count. A negative number, or one beyond the table, leaves the line out.
        if (s.utility_row >= 0 && s.utility_row < rows)
            page_add(page, "<BR>----utility device %s", field_text(devices[s.utility_row].dev_name).text);
    }
    page_add(page, "</TT>");
}

// Each link needs an entry of the same name in both kPages and kQueryPages: the first finds the
// page, the second gives the command word.
void query_links_content(page_text* page) {
    page_add(page, "<P>Status options:<P>");
    page_add(page, "<P><A HREF=\"rnwadapter.htm\">adapter status</A></P>");
    page_add(page, "<P><A HREF=\"rnwdevice.htm\">device status</A></P>");
    page_add(page, "<P><A HREF=\"rnwadaptstats.htm\">adapter statistics</A></P>");
    page_add(page, "<P><A HREF=\"rnwdevstats.htm\">device statistics</A></P>");
}

void trace_links_content(page_text* page) {
    page_add(page, "<P>Trace options:<P>");
    page_add(page, "<P><A HREF=\"gettrace.htm\">get server trace</A></P>");
    page_add(page, "<P><A HREF=\"servdet.htm\">start detailed server trace </A></P>");
    page_add(page, "<P><A HREF=\"servnorm.htm\">start normal server trace</A></P>");
}

// The entries of a trace report as "<BR>" lines, oldest first, up to and
// including the next-entry marker; stops before a line the page cannot hold.
// Each line is shown as text: it may quote what a sender wrote.
void add_trace_entries(page_text* page, const char* report, uint32_t reported) {
    // pi_next_trace_entry moves this offset on with each call, so it must keep its value from one
    // turn to the next.
    uint32_t offset = 0;
    char line[PI_ENTRY_LINE_MAX];
    // Six bytes for each byte of the line, so escaping cannot cut a full line short.
    char shown[PI_ENTRY_LINE_MAX * 6];
    uint32_t length = 0;
    while (pi_next_trace_entry(report, reported, &offset, line, &length) == PI_ENTRY_LINE) {
        html_text(line, sizeof line, shown, sizeof shown);
        if (!page_add(page, "<BR>%s", shown))
            break;
        // The marker is looked for in the raw line, after the line has been added, so that it is
        // the last one shown.
        if (std::strstr(line, "TRACE NEXT ENTRY") != nullptr)
            break;
    }
}

// Writes the figures to the agent's own trace, not to the page. agent_trace_content calls it
// before the pause, so the line can still be recorded.
void trace_detail(const DD_TRACE_ARGS& args) {
    pi_detail("trace: flags 0x%08X, usage %d, capacity %d, entries %d", args.flags, args.usage, args.capacity,
              args.entry_count);
}

// One page at a time pauses and restores a trace: a second page that
// paused it meanwhile would take the pause for the word to restore.  The
// agent's lock also keeps the set-trace pages from changing the word while
// a copy holds it.
ps_mutex agent_trace_page_lock = PTHREAD_MUTEX_INITIALIZER;
// The driver's trace has flags of its own, so its copy need not wait for a copy of the agent's
// trace.
ps_mutex driver_trace_page_lock = PTHREAD_MUTEX_INITIALIZER;

// Reads the flags, pauses the trace, copies it, and puts the flags back, all under one lock. There
// is no return in between: a way out that skipped the last step would leave the agent's trace
// paused.
void agent_trace_content(page_text* page) {
    pi_detail("Fetching trace page");
    ps_mutex_lock(&agent_trace_page_lock);
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_GET_FLAGS;
    pi_trace_control(&args);
    trace_detail(args);
    // Kept apart because args is reused for the pause and then cleared.
    const uint32_t saved = args.flags;
    // Paused, the writer discards lines while the ring is copied; the usage
    // is taken as the pause finds it, the lines traced meanwhile included.
    args.command = DD_TRACE_SET_FLAGS;
    // The pause bit is added to the present flags, so the other bits stay as they are while the
    // copy is made.
    args.flags = saved | DD_TRACE_PAUSE;
    pi_trace_control(&args);
    const uint32_t usage = args.usage;
    page_add(page, "%s", kLineEnd);
    char* copy = static_cast<char*>(ps_malloc(kTraceCopySize));
    // When there is no memory for the copy, the page stays without entries, but the flags are
    // still restored below.
    if (copy != nullptr) {
        std::memset(copy, 0, kTraceCopySize);
        DD_TRACE_ARGS report{};
        report.command = DD_TRACE_REPORT;
        report.report_address = reinterpret_cast<uintptr_t>(copy);
        // Asks for no more than the copy can hold; a larger usage is cut to kTraceCopySize.
        report.bytes_requested = usage < kTraceCopySize ? usage : kTraceCopySize;
        if (pi_trace_control(&report) == 0)
            add_trace_entries(page, copy, report.bytes_reported);
        ps_free(copy);
    }
    // Clears what the earlier calls left in the structure, so that only the command and the saved
    // flags go with the restore.
    args = DD_TRACE_ARGS{};
    args.command = DD_TRACE_SET_FLAGS;
    args.flags = saved;
    pi_trace_control(&args);
    ps_mutex_unlock(&agent_trace_page_lock);
}

// build_page passes 0xFE for the detailed trace and 0x4E for the normal one. The word replaces all
// the flags and is not merged with the old ones.
void set_trace_content(page_text* page, uint32_t word) {
    pi_detail(word == 0xFE ? "Fetching server detailed page" : "Fetching server normal page");
    // Without the lock a new word set during a copy would be lost, because the copy ends by
    // writing back the flags it saved earlier.
    ps_mutex_lock(&agent_trace_page_lock);
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_GET_FLAGS;
    pi_trace_control(&args);
    args.command = DD_TRACE_SET_FLAGS;
    args.flags = word;
    pi_trace_control(&args);
    ps_mutex_unlock(&agent_trace_page_lock);
    // Prints the flags as they stand in args after the set call. args is local, so the lock is not
    // needed here.
    page_add(page, "%s<BR>trace flags set to 0x%08X", kLineEnd, args.flags);
}

// Copies the driver's trace through one device that opens; false when the
// first request failed.  The driver's flags are restored on every way out.
bool driver_trace_copy(page_text* page, HANDLE device) {
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_GET_FLAGS;
    // Nothing has been changed yet at this point, so there is nothing to restore.
    if (ps_ddioctl(device, DD_IOC_TRACE_COMMAND, &args, sizeof args) != 0)
        return false;
    page_add(page, "<BR>current size of trace = %ld bytes.", static_cast<long>(args.usage));
    trace_detail(args);
    const uint32_t saved = args.flags;
    DD_TRACE_ARGS pause{};
    pause.command = DD_TRACE_SET_FLAGS;
    pause.flags = saved | DD_TRACE_PAUSE;
    // The usage as the pause finds it: entries may have come since the first
    // request.
    uint32_t usage = args.usage;
    // If the pause is refused the copy goes on with the usage from the first request, and entries
    // may then arrive while it is read.
    if (ps_ddioctl(device, DD_IOC_TRACE_COMMAND, &pause, sizeof pause) == 0)
        usage = pause.usage;
    char* copy = static_cast<char*>(ps_malloc(kTraceCopySize));
    if (copy != nullptr) {
        std::memset(copy, 0, kTraceCopySize);
        pi_detail("Buffer to hold trace at 0x%08X", static_cast<const void*>(copy));
        // A report, not a report-and-clear: the driver log's copy still
        // receives every entry.
        DD_TRACE_ARGS report{};
        report.command = DD_TRACE_REPORT;
        report.report_address = reinterpret_cast<uintptr_t>(copy);
        report.bytes_requested = usage < kTraceCopySize ? usage : kTraceCopySize;
        if (ps_ddioctl(device, DD_IOC_TRACE_COMMAND, &report, sizeof report) == 0) {
            // The reported count is held to the buffer's size before it is used as the bound for
            // reading entries.
            uint32_t reported =
                report.bytes_reported < kTraceCopySize ? report.bytes_reported : kTraceCopySize;
            add_trace_entries(page, copy, reported);
        }
        ps_free(copy);
    }
    DD_TRACE_ARGS restore{};
    restore.command = DD_TRACE_SET_FLAGS;
    restore.flags = saved;
    // Sent as well when the pause, the allocation or the report failed. Its result is not looked
    // at, as the page is complete by then.
    ps_ddioctl(device, DD_IOC_TRACE_COMMAND, &restore, sizeof restore);
    return true;
}

void driver_trace_content(page_text* page) {
    pi_detail("Fetching driver trace page");
    page_add(page, "%s", kLineEnd);
    int rows = devices != nullptr ? device_count.load() : 0;
    for (int i = 0; i < rows; ++i) {
        const device_entry& row = devices[i];
        // Only rows with this flag are used to reach the driver; other disks are passed over.
        if (row.mpath_flag == 0)
            continue;
        // One byte more than the field, which may fill its array without a NUL; the precision in
        // the format stops the read at the field's end.
        char name[sizeof row.dev_name + 1];
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof row.dev_name), row.dev_name);
        HANDLE device = ps_open(name, GENERIC_READ | GENERIC_WRITE, 0);
        if (device == INVALID_HANDLE_VALUE)
            continue;
        // Taken after the open, so a page that is still looking for a device does not hold up
        // another page's copy.
        ps_mutex_lock(&driver_trace_page_lock);
        driver_trace_copy(page, device);
        ps_mutex_unlock(&driver_trace_page_lock);
        ps_close(device);
        // One device is enough, so later rows are not tried. The message below is reached only
        // when no flagged row could be opened.
        return;
    }
    page_add(page, "<BR>No driver trace available");
}

// ---------------------------------------------------------------------------
// The query pages
// ---------------------------------------------------------------------------

// Pages asked at once share the output file: one runs its command and reads
// the file before the next starts.
ps_mutex query_lock = PTHREAD_MUTEX_INITIALIZER;

// Ties a page name to the argument the command gets after "query".
struct query_page {
    const char* name;
    const char* word;
};
// The word comes from this table, never from the request.
constexpr query_page kQueryPages[] = {
    {"/rnwadapter.htm", "adapter"},
    {"/rnwdevice.htm", "device"},
    {"/rnwadaptstats.htm", "adaptstats"},
    {"/rnwdevstats.htm", "devstats"},
};

void query_content(page_text* page, const char* word) {
    pi_detail("Fetching QVX query %s page", word);
    page_add(page, "<PRE>");
    char folder[256];
    pi_product_folder(folder, sizeof folder);
    char path[300];
    // The folder ends in a slash or is empty, so the name is simply added: "/opt/x/" gives
    // "/opt/x/ostrel".
    std::snprintf(path, sizeof path, "%sostrel", folder);
    char command_line[400];
    // This line is only shown in the trace and on the page. No shell runs it: pi_run_query passes
    // the arguments one by one and opens the output file itself.
    std::snprintf(command_line, sizeof command_line, "%s query %s > %s", path, word, PI_QUERY_OUTPUT);

    // Held over both the run and the reading, since the next run empties the file.
    ps_mutex_lock(&query_lock);
    int rc = pi_run_query(path, word);
    pi_detail("%s returns %d", command_line, rc);
    // The code is -1 when the command could not be started or waited for, 128 plus the signal
    // number when it was killed, and otherwise its own exit status. Whatever it wrote before
    // failing is still shown below.
    if (rc != 0)
        page_add(page, "%s failed rc %d", command_line, rc);
    // An empty file is no answer either: the command could not say anything.
    bool shown = false;
    FILE* output = std::fopen(PI_QUERY_OUTPUT, "re");
    if (output != nullptr) {
        // fgets takes at most 127 characters at a time, so a longer line arrives in several
        // pieces. They join up again on the page because nothing is added between them.
        char piece[128];
        // The command prints what the disks say of themselves: text.
        char text[sizeof piece * 6];
        while (std::fgets(piece, sizeof piece, output) != nullptr) {
            // Set before the piece is added, so a page that is already full does not claim that
            // the command failed.
            shown = true;
            html_text(piece, sizeof piece, text, sizeof text);
            if (!page_add(page, "%s", text))
                break;
        }
        std::fclose(output);
    }
    ps_mutex_unlock(&query_lock);
    if (!shown)
        page_add(page, "ostrel command failed");
    page_add(page, "</PRE>");
}

// ---------------------------------------------------------------------------
// One request
// ---------------------------------------------------------------------------

// The name from offset 4 of the request to the first blank (or line end),
// at most PI_HTTP_NAME_MAX characters.
void page_name(const command_record* command, char* name) {
    // Bounds the scan to bytes that were received and that lie in the buffer.
    int received = command->received < PI_PACKET_SIZE ? command->received : PI_PACKET_SIZE;
    int n = 0;
    // Offset 4 is where the name begins after "GET ": "GET /trace.htm HTTP/1.0" gives
    // "/trace.htm". The method itself is not compared. A request of four bytes or fewer gives an
    // empty name, which matches no page.
    for (int at = 4; at < received && n < PI_HTTP_NAME_MAX; ++at) {
        char c = command->buffer[at];
        if (c == ' ' || c == '\r' || c == '\n' || c == '\0')
            break;
        name[n++] = c;
    }
    // The caller's array needs PI_HTTP_NAME_MAX + 1 bytes, as a name of full length still gets its
    // NUL.
    name[n] = '\0';
}

// Chooses the content routine in build_page. The four query pages share one kind and are told
// apart by their name.
enum page_kind {
    PAGE_INDEX,
    PAGE_STATUS,
    PAGE_DEVICES,
    PAGE_DETAIL,
    PAGE_SUBSYSTEMS,
    PAGE_QUERY_LINKS,
    PAGE_QUERY,
    PAGE_TRACE_LINKS,
    PAGE_AGENT_TRACE,
    PAGE_SET_DETAILED,
    PAGE_SET_NORMAL,
    PAGE_DRIVER_TRACE,
    PAGE_UNKNOWN,
};

// The title goes into the page's head and the heading stands above the content.
struct page_entry {
    const char* name;
    page_kind kind;
    const char* title;
    const char* heading;
};

// Names are compared whole, with case, and the links on the index page must match them. A new
// PAGE_QUERY entry also needs a row in kQueryPages, or query_word gives null for it.
constexpr page_entry kPages[] = {
    {"/", PAGE_INDEX, "QVX Server Status", "QVX Server Status Information Available"},
    {"/status.htm", PAGE_STATUS, "QVX server status", "QVX Server Status"},
    {"/devices.htm", PAGE_DEVICES, "QVX Server Device Status", "QVX Server Device Status"},
    {"/subsys.htm", PAGE_SUBSYSTEMS, "Subsystem information", "QVX Subsystem Information"},
    {"/rnwstat.htm", PAGE_QUERY_LINKS, "Lanectl device information", "QVX device information"},
    {"/rnwadapter.htm", PAGE_QUERY, "Lanectl query information", "QVX query information"},
    {"/rnwdevice.htm", PAGE_QUERY, "Lanectl query information", "QVX query information"},
    {"/rnwadaptstats.htm", PAGE_QUERY, "Lanectl query information", "QVX query information"},
    {"/rnwdevstats.htm", PAGE_QUERY, "Lanectl query information", "QVX query information"},
    {"/trace.htm", PAGE_TRACE_LINKS, "QVX server trace", "QVX server trace"},
    {"/gettrace.htm", PAGE_AGENT_TRACE, "QVX server trace", "QVX Server Trace"},
    {"/servdet.htm", PAGE_SET_DETAILED, "QVX set server detailed trace", "QVX Set Server Detailed Trace"},
    {"/servnorm.htm", PAGE_SET_NORMAL, "QVX set server normal trace", "QVX Set Server Normal Trace"},
    {"/dtrace.htm", PAGE_DRIVER_TRACE, "QVX device driver trace", "QVX device driver trace"},
};
// Kept out of the table because its name goes on with a row number and so cannot be compared
// whole.
constexpr page_entry kDetailPage = {"/detail", PAGE_DETAIL, "QVX Device Status Detail",
                                    "QVX Server Device Status Detail"};

const page_entry* find_page(const char* name) {
    // Seven characters are compared, so any name that starts this way is a detail page; detail_row
    // sorts out what follows.
    if (std::strncmp(name, "/detail", 7) == 0)
        return &kDetailPage;
    for (const page_entry& page : kPages)
        if (std::strcmp(name, page.name) == 0)
            return &page;
    // Null makes pi_http_serve answer with a 404.
    return nullptr;
}

// Called only for PAGE_QUERY entries, whose four names are all in kQueryPages, so the null at the
// end is not reached from build_page.
const char* query_word(const char* name) {
    for (const query_page& query : kQueryPages)
        if (std::strcmp(name, query.name) == 0)
            return query.word;
    return nullptr;
}

// Writes the heading, then the content, then the closing line ends. Text that no longer fits is
// left out by page_add, so a full buffer gives a shorter page and not an error.
void build_page(page_text* page, const page_entry& entry, const char* name) {
    page_begin(page, entry.title, entry.heading);
    switch (entry.kind) {
    case PAGE_INDEX:
        index_content(page);
        break;
    case PAGE_STATUS:
        status_content(page);
        break;
    case PAGE_DEVICES:
        devices_content(page);
        break;
    case PAGE_DETAIL:
        detail_content(page, name);
        break;
    case PAGE_SUBSYSTEMS:
        subsystem_content(page);
        break;
    case PAGE_QUERY_LINKS:
        query_links_content(page);
        break;
    case PAGE_QUERY:
        query_content(page, query_word(name));
        break;
    case PAGE_TRACE_LINKS:
        trace_links_content(page);
        break;
    case PAGE_AGENT_TRACE:
        agent_trace_content(page);
        break;
    case PAGE_SET_DETAILED:
        set_trace_content(page, 0xFE);
        break;
    case PAGE_SET_NORMAL:
        set_trace_content(page, 0x4E);
        break;
    case PAGE_DRIVER_TRACE:
        driver_trace_content(page);
        break;
    case PAGE_UNKNOWN:
        break;
    }
    bool one_line_end = entry.kind == PAGE_DEVICES || entry.kind == PAGE_DETAIL;
    // With the shorter format the second argument is left over, which printf-style calls allow and
    // ignore.
    page_add(page, one_line_end ? "%s" : "%s%s", kLineEnd, kLineEnd);
}

void build_not_found(page_text* page, const char* name) {
    pi_detail("Request for unknown page");
    // Room for a name in which every character becomes a six-character entity, and the NUL.
    char escaped[PI_HTTP_NAME_MAX * 6 + 1];
    html_text(name, PI_HTTP_NAME_MAX, escaped, sizeof escaped);
    page_add(page, "<BR>HTML error 404, page %s not found.", escaped);
}
} // namespace

// Returns the header's length without its NUL. Two line ends in a row close the header: with a
// content length of 120 it ends in "Content-Length: 120", a line end and an empty line. The length
// given must be that of the body which follows.
int pi_http_header(char* header_out, size_t size, int status, long content_length, const char* line_end) {
    int n;
    if (status == 200)
        n = std::snprintf(header_out, size,
                          "HTTP/1.0 200 OK%sServer: QVX/1.3 %sContent-Type: text/html%s"
                          "Content-Length: %ld%s%s",
                          line_end, line_end, line_end, content_length, line_end, line_end);
    else
        n = std::snprintf(header_out, size,
                          "HTTP/1.0 404 Not found%sServer: QVX/1.3%sContent-Type: text/html%s"
                          "Content-Length: %ld%s%s",
                          line_end, line_end, line_end, content_length, line_end, line_end);
    // A header that was cut would run into the body, so -1 is returned and pi_http_serve sends
    // nothing.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    pi_detail("Page header %s", header_out);
    return n;
}

int pi_http_send_reply(int socket, const char* header, int header_length, const char* body, int body_length) {
    pi_detail("Sending headers");
    // One deadline for the whole reply: a reader that takes a slice now and
    // then does not hold the page thread for longer.
    const int64_t deadline = ps_monotonic_ms() + socket_timeouts.send_ms;
    // Without its header the body is of no use, so the reply ends here with no body bytes counted.
    if (pi_http_send(socket, header, header_length, deadline) != 0)
        return 0;
    pi_detail("Total response length %d", body_length);
    int sent = 0;
    while (sent < body_length) {
        // Full slices go out until less than one is left: a body of two and a half slices takes
        // three sends.
        int piece = body_length - sent;
        if (piece > PI_HTTP_SLICE)
            piece = PI_HTTP_SLICE;
        if (pi_http_send(socket, body + sent, piece, deadline) != 0)
            break;
        // Counted only after the slice went out, so the result is the sum of the slices that
        // succeeded, without one that failed part way.
        sent += piece;
    }
    return sent;
}

void pi_product_folder(char* out, size_t size) {
    // Set first, so each early return leaves an empty text. `out` needs at least one byte.
    out[0] = '\0';
    const char* source = config_path;
    char executable[256];
    // The configuration file's folder is preferred; the running program's own folder is used when
    // no path is set.
    if (source[0] == '\0') {
        // readlink adds no NUL, so one byte is held back for the one written below.
        ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
        if (length <= 0)
            return;
        executable[length] = '\0';
        source = executable;
    }
    const char* slash = std::strrchr(source, '/');
    if (slash == nullptr)
        return;
    // The slash is counted in: "/opt/x/a.conf" gives 7 bytes, "/opt/x/". query_content relies on
    // that slash when it adds the command's name.
    size_t folder = static_cast<size_t>(slash - source) + 1;
    // A folder as long as `out` leaves no place for the NUL. It is given up and not cut, since a
    // cut path would name another folder.
    if (folder >= size)
        return;
    std::memcpy(out, source, folder);
    out[folder] = '\0';
}

namespace {
// Waits for the child; kills it once the limit has passed.  Its wait status.
int wait_child(pid_t pid, int limit_ms) {
    int status = 0;
    // The descriptor becomes readable when the child ends, so poll can wait for the child with a
    // time limit, which waitpid does not offer.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int rc;
        do
            rc = poll(&ready, 1, limit_ms);
        while (rc < 0 && errno == EINTR);
        close(pidfd);
        // A result of 0 means that the limit passed. The child has not been waited for yet, so its
        // pid cannot have gone to another process.
        if (rc == 0)
            kill(pid, SIGKILL);
    } else {
        // Kernels without process descriptors: look every few milliseconds.
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            // The child has been collected by this call, so its status is returned at once; the
            // waitpid at the end would find no child and fail.
            if (done == pid)
                return status;
            if (done < 0 && errno != EINTR)
                return -1;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s
            // is 2 * 1000 - 800 = 1200 ms.
            long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= limit_ms) {
                kill(pid, SIGKILL);
                break;
            }
            // Five milliseconds, which is about how late the end of the child or the limit may be
            // noticed.
            timespec step{0, 5000000};
            nanosleep(&step, nullptr);
        }
    }
    // Collects the child on both paths, after a kill too; without this it would remain as a
    // zombie. A signal that interrupts the wait only repeats it.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}
} // namespace

// Runs path with the arguments "query" and word, its output going to PI_QUERY_OUTPUT.
// query_content holds query_lock around the call, as two runs at once would write to the same
// file.
int pi_run_query(const char* path, const char* word) {
    PI_TRACE_POINT(kFile);
    // Emptied on opening, so text from an earlier query cannot pass for this answer. Close-on-exec
    // keeps the descriptor itself out of started programs; the copies made as 1 and 2 below do
    // stay open in the command.
    int output = open(PI_QUERY_OUTPUT, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) {
        pi_debug("pi_run_query: %s could not be created", PI_QUERY_OUTPUT);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that tries to read its input meets the end of the file at once and does not wait.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    // Error messages go to the same file and so appear on the page with the rest.
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    // The agent's threads run with signals blocked; the command starts with
    // none blocked and every signal at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // The mask and the default set take effect only with these flags set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The argument list takes plain char pointers, hence the casts. Each word arrives as one
    // argument, with no shell to split or expand it.
    char* argv[] = {const_cast<char*>(path), const_cast<char*>("query"), const_cast<char*>(word), nullptr};
    pid_t pid = 0;
    // The path is used as it stands, without a search through PATH. Errors come back as the return
    // value and not in errno.
    int rc = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now; closing here, before rc is tested, covers the failed
    // start as well.
    close(output);
    if (rc != 0) {
        pi_debug("pi_run_query: %s could not be started, error %d", path, rc);
        return -1;
    }
    int status = wait_child(pid, pi_query_limit_ms);
    if (status < 0)
        return -1;
    // A command killed at the time limit ends by SIGKILL, signal 9, and so gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Takes over the record: on both ways out the socket is closed, the field is set to -1 and
// pi_finish_command is called once. The record must not be used after that call.
void pi_http_serve(command_record* command) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_http: command %d 0x%08X", command->number, static_cast<const void*>(command));
    char request[25];
    // At most 24 bytes are copied for the trace and one is left for the NUL; a negative count is
    // taken as none.
    int shown = command->received < 24 ? command->received : 24;
    if (shown < 0)
        shown = 0;
    std::memcpy(request, command->buffer, static_cast<size_t>(shown));
    request[shown] = '\0';
    pi_detail("http request:<%s>", request);
    http_page_hits.fetch_add(1);

    int rows = devices != nullptr ? device_count.load() : 0;
    // The page grows with the device table, since the device list writes a line for each row
    // shown, but it never falls below PI_HTTP_PAGE_MIN. The buffer does not grow later.
    size_t size = PI_HTTP_PAGE_PER_ROW * static_cast<size_t>(rows > 0 ? rows : 0);
    if (size < PI_HTTP_PAGE_MIN)
        size = PI_HTTP_PAGE_MIN;
    char* text = static_cast<char*>(ps_malloc(size));
    if (text == nullptr) {
        pi_debug("ERROR, could not allocate Web page buffer");
        // With no buffer there is no reply at all: the connection is closed and the record
        // finished.
        ps_socket_term(command->socket);
        command->socket = -1;
        pi_finish_command(command);
        return;
    }
    std::memset(text, 0, size);
    pi_detail("size of rblen = %d", static_cast<int>(size));
    page_text page{text, size, 0};

    // A copy of its own, because the header later overwrites the packet area that holds the
    // request.
    char name[PI_HTTP_NAME_MAX + 1];
    page_name(command, name);
    pi_debug("pi_http: request for page name %s", name);
    const page_entry* entry = find_page(name);
    // These two pages change the agent's trace flags, so they are kept for local senders. Anyone
    // else gets the same 404 as for a name that does not exist, and the refusal is traced.
    if (entry != nullptr && (entry->kind == PAGE_SET_DETAILED || entry->kind == PAGE_SET_NORMAL) &&
        !pi_sender_is_local(command->peer_address)) {
        char sender[INET_ADDRSTRLEN] = "?";
        in_addr address{};
        address.s_addr = command->peer_address;
        inet_ntop(AF_INET, &address, sender, sizeof sender);
        pi_debug("pi_http: page %s refused to sender %s", name, sender);
        entry = nullptr;
    }
    int status = 200;
    if (entry != nullptr) {
        build_page(&page, *entry, name);
    } else {
        status = 404;
        build_not_found(&page, name);
    }

    // The header goes out through the record's packet area.
    int header_length = pi_http_header(command->buffer, sizeof command->buffer, status,
                                       static_cast<long>(page.length), kLineEnd);
    // A header that could not be built leaves the reply out, but the socket and the record are
    // still dealt with below.
    if (header_length > 0) {
        int sent = pi_http_send_reply(command->socket, command->buffer, header_length, page.text,
                                      static_cast<int>(page.length));
        pi_detail("Total bytes sent %d, buffer size %d", sent, static_cast<int>(size));
    }
    ps_socket_term(command->socket);
    command->socket = -1;
    pi_finish_command(command);
    // The page buffer is separate from the record, so it may be freed after the record is
    // finished.
    ps_free(text);
    pi_site::put(DD_TRACE_EXIT, PI_TRACE_EXIT, "ps_http");
}

// The thread's entry point. Ending the thread is kept apart from pi_http_serve, so that routine
// returns normally and can also be called from a thread that has to go on.
void* pi_http(void* command) {
    pi_http_serve(static_cast<command_record*>(command));
    ps_thread_exit(0);
}

/*
 * Turns the driver's reply records and raw SCSI INQUIRY bytes into text on a stream the caller
 * supplies. Numeric codes pass through lookup_value_name, which searches constant tables of values
 * and names and gives a visible error text for an unknown code. Counts and names in a reply are
 * not taken at their word: cut_count limits the loops over adapters and paths to the slots a
 * record has, and field_width keeps printf inside a fixed-width field. Nothing is stored between
 * calls, so the printers can be called in any order.
 */
#include "driver_print.h"

#include <cstring>

namespace lanecheck {

namespace {

// N is deduced from the array, so a new row needs no count changed elsewhere.
template <int N> constexpr value_name_table table_of(const value_name (&rows)[N]) {
    return {rows, N};
}

// Here and in the tables below the rows may stand in any order, since the lookup compares values
// and never uses one as an index. If a value appeared twice, the first row would win.
const value_name kResultRows[] = {
    {DD_RC_SUCCESS, "Success"},
    {DD_RC_ILLEGAL_REQUEST, "Illegal Request"},
    {DD_RC_INVALID_ADAPTER, "Invalid Adapter"},
    {DD_RC_DEVICE_NOT_FOUND, "Device Not Found"},
    {DD_RC_INVALID_PARAMETER, "Invalid Parameter"},
    {DD_RC_LAST_PATH, "Last Path"},
};
const value_name kAdapterStateRows[] = {
    {DD_ADAPTER_STATE_NORMAL, "Normal"},
    {DD_ADAPTER_STATE_DEGRADED, "Degraded"},
    {DD_ADAPTER_STATE_FAILED, "Failed"},
};
const value_name kAdapterModeRows[] = {
    {DD_ADAPTER_MODE_ACTIVE, "Active"},
    {DD_ADAPTER_MODE_MANUAL_OFFLINE, "Manual Offline"},
};
const value_name kPathStateRows[] = {
    {PathClosed, "Closed"},
    {PathOpen, "Open"},
    {PathDead, "Dead"},
};
const value_name kPathModeRows[] = {
    {DD_PATH_MODE_NORMAL, "Normal"},
    {DD_PATH_MODE_MANUAL_OFFLINE, "Manual Offline"},
};
// Fixed Path is what the driver reports for a disk with a fixed-path override.
const value_name kPolicyRows[] = {
    {DD_LB_ROUND_ROBIN, "Round Robin"},
    {DD_LB_FAILOVER_ONLY, "Failover Only"},
    {DD_LB_LEAST_IO_AND_WEIGHT, "Least I/O and Weight"},
    {DD_LB_SHORTEST_QUEUE_SERVICE_TIME, "Shortest Queue Service Time"},
    {DD_LB_LEAST_QUEUE_DEPTH, "Least Queue Depth"},
    {DD_LB_LEAST_BYTES, "Least Bytes"},
    {DD_LB_ROUND_ROBIN_SUB_SET, "Round Robin Sub Set"},
    {DD_LB_SINGLE_PATH, "Single Path"},
    {DD_LB_RESERVE, "Reserve"},
    {DD_LB_FIXED_PATH, "Fixed Path"},
};

// Keeps the ASCII characters from space to tilde: 0x41 stays 'A', while 0x00 and 0xFF become dots.
// Control bytes therefore cannot upset the line on a terminal.
char printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
}

// Slots of a reply's count that the record really holds.
int32_t cut_count(int32_t count, size_t room) {
    // A negative count gives no slots at all. With room for 16, a count of 40 gives 16 and a count
    // of 3 stays 3.
    if (count < 0)
        return 0;
    return count > static_cast<int32_t>(room) ? static_cast<int32_t>(room) : count;
}

// Text of a fixed-width field, up to its first NUL.
int field_width(const char* field, size_t width) {
    // The search stops at width, so a field filled to its last byte without a NUL gives width
    // itself. Callers pass the result as the precision of %.*s, which keeps printf from reading
    // past the field.
    const void* nul = std::memchr(field, 0, width);
    return nul == nullptr ? static_cast<int>(width) : static_cast<int>(static_cast<const char*>(nul) - field);
}

// Both ends are included, so 8 to 15 writes eight characters. The bytes go out as they are,
// without the dots of printable.
void print_chars(FILE* out, const uint8_t* bytes, int from, int to) {
    for (int i = from; i <= to; ++i)
        std::fputc(static_cast<char>(bytes[i]), out);
    std::fputc('\n', out);
}

// The widths 10, 13, 13, 14 and 10 match the headings, so a heading and its column must change
// together. The last row has no line feed; both callers add their own.
void print_io_stats(FILE* out, const DD_IO_STATS& s) {
    std::fprintf(out, "\n                ");
    std::fprintf(out, "Total Read  Total Write  Active Read  Active Write   Maximum\n");
    std::fprintf(out, "I/O:            %10u%13u%13u%14u%10u\n", s.total_read_io, s.total_write_io,
                 s.active_read_io, s.active_write_io, s.max_active_io);
    std::fprintf(out, "SECTOR:         %10u%13u%13u%14u%10u", s.total_read_sector, s.total_write_sector,
                 s.active_read_sector, s.active_write_sector, s.max_active_sector);
}

} // namespace

const value_name_table kResultNames = table_of(kResultRows);
const value_name_table kAdapterStateNames = table_of(kAdapterStateRows);
const value_name_table kAdapterModeNames = table_of(kAdapterModeRows);
const value_name_table kPathStateNames = table_of(kPathStateRows);
const value_name_table kPathModeNames = table_of(kPathModeRows);
const value_name_table kPolicyNames = table_of(kPolicyRows);

std::string lookup_value_name(const value_name_table& table, int32_t value) {
    for (int i = 0; i < table.count; ++i) {
        if (table.rows[i].value == value)
            return table.rows[i].name;
    }
    char text[64];
    // The value stays in the text so that an unknown code can still be identified: 99 gives
    // "Error!!! Unexpected Value (99)". Even the longest int32_t fits the 64 bytes.
    std::snprintf(text, sizeof(text), "Error!!! Unexpected Value (%d)", value);
    return text;
}

// Reads bytes 0 to 55 without looking at the additional length, so the caller must supply at least
// 56 readable bytes.
void fprintf_inquiry_data(FILE* out, const uint8_t* inquiry, bool trace) {
    if (trace)
        std::fprintf(out, "TTRACE: fprintf_inquiry_data entered.\n");
    std::fprintf(out, "INQUIRY data:\n");
    std::fprintf(out, "  devtype           %3x \n", inquiry[0]);
    std::fprintf(out, "  flags     %3x\n", inquiry[2]);
    std::fprintf(out, "  additional_length %3x flags2 %3x \n", inquiry[4], inquiry[3]);
    std::fprintf(out, "  vendor id:               ");
    print_chars(out, inquiry, 8, 15);
    std::fprintf(out, "  product id:              ");
    print_chars(out, inquiry, 16, 31);
    std::fprintf(out, "  firmware revision level: ");
    print_chars(out, inquiry, 32, 35);
    std::fprintf(out, "  vendor specific: \n");
    std::fprintf(out, "    ");
    // Holds the 20 bytes from 36 to 55 and a closing NUL. Index i - 36 runs from 0 to 19, so each
    // byte appears once in hex and once as a character.
    char text[21];
    for (int i = 36; i < 56; ++i) {
        std::fprintf(out, " %2x", inquiry[i]);
        text[i - 36] = printable(inquiry[i]);
    }
    text[20] = '\0';
    std::fprintf(out, "\n");
    std::fprintf(out, "     (%s) \n", text);
    if (trace)
        std::fprintf(out, "TTRACE: fprintf_inquiry_data exit.\n");
}

void print_number_devices(FILE* out, const DD_NUMBER_DEVICES& record) {
    std::fprintf(out, "Completion Status: %s\n", lookup_value_name(kResultNames, record.result).c_str());
    std::fprintf(out, "Number of Devices: %d\n", record.count);
}

void print_adapter_info(FILE* out, const DD_ADAPTER_INFO& record) {
    std::fprintf(out, "Completion Status: %s\n", lookup_value_name(kResultNames, record.result).c_str());
    std::fprintf(out, "Number of adapter entries: %d\n", record.count);
    // The line above shows the count as the driver gave it; only the loop uses the limited one.
    // The two can differ when a reply claims more adapters than the record can hold.
    int32_t count = cut_count(record.count, DD_MAX_ADAPTERS);
    for (int32_t i = 0; i < count; ++i) {
        const DD_ADAPTER_ENTRY& a = record.adapter[i];
        std::fprintf(out, "Adapter %d: %.*s\t", i, field_width(a.name, DD_NAME_LENGTH), a.name);
        std::fprintf(out, "State: %s\t    Mode: %s\n", lookup_value_name(kAdapterStateNames, a.state).c_str(),
                     lookup_value_name(kAdapterModeNames, a.mode).c_str());
        std::fprintf(out, "\tCount: %6d\t", a.select_count);
        std::fprintf(out, "\tError Count: %d\n", a.error_count);
        std::fprintf(out, "\tAttached Path: %d", a.path_count);
        std::fprintf(out, "\tPath still functioning: %d\n", a.active_path_count);
    }
}

void print_device_state(FILE* out, const DD_DEVICE_STATE& record) {
    std::fprintf(out, "Completion Status: %s\n", lookup_value_name(kResultNames, record.result).c_str());
    std::fprintf(out, "Device:\t\t%.*s \n", field_width(record.nt_name, DD_NAME_LENGTH), record.nt_name);
    std::fprintf(out, "Serial Number:\t%.*s\n", field_width(record.lun_id, DD_ID_LENGTH), record.lun_id);
    std::fprintf(out, "Device Type:\t");
    // Writes the whole width of the field, and unlike the names above does not stop at a NUL.
    for (size_t i = 0; i < DD_PRODUCT_LENGTH; ++i)
        std::fputc(record.product_id[i], out);
    std::fprintf(out, "\n\n");
    std::fprintf(out, "Path Selection Policy: %s\n", lookup_value_name(kPolicyNames, record.policy).c_str());
    std::fprintf(out, "Path Count: %d ", record.path_count);
    std::fprintf(out, "\tRemaining Path: %d", record.active_path_count);
    std::fprintf(out, "\tLast path used: %d\n", record.last_path);
    std::fprintf(out, "\n");
    int32_t count = cut_count(record.path_count, DD_MAX_PATHS);
    for (int32_t i = 0; i < count; ++i) {
        const DD_PATH_ENTRY& p = record.path[i];
        std::fprintf(out, "Path %d: Adapter %d (%.*s)\tPath Name: %.*s\n", i, p.adapter_index,
                     field_width(p.adapter_name, DD_NAME_LENGTH), p.adapter_name,
                     field_width(p.path_name, DD_NAME_LENGTH), p.path_name);
        std::fprintf(out, "\tState: %s\t\tMode: %s\n", lookup_value_name(kPathStateNames, p.state).c_str(),
                     lookup_value_name(kPathModeNames, p.mode).c_str());
        std::fprintf(out, "\tTimes used: %6d", p.select_count);
        std::fprintf(out, "\tRecovered Errors: %d\n\n", p.error_total);
    }
}

// The sentence is chosen by the requested state, which comes from the caller and not from the
// reply. The result matters only for an offline request, where DD_RC_LAST_PATH means the path
// stayed online. For other results the completion line has to be read as well.
void print_set_path(FILE* out, const DD_SET_PATH& record, int32_t device, int32_t path, int32_t state) {
    std::fprintf(out, "Completion Status: %s\n", lookup_value_name(kResultNames, record.result).c_str());
    if (state == DD_PATH_OP_ONLINE)
        std::fprintf(out, "Set Device %d Path %d to online\n", device, path);
    else if (state != DD_PATH_OP_OFFLINE)
        std::fprintf(out, "Error state\n");
    else if (record.result == DD_RC_LAST_PATH)
        std::fprintf(out, "The last path,Device %d Path %d remain online\n", device, path);
    else
        std::fprintf(out, "Set Device %d Path %d to offline\n", device, path);
}

// Makes the same choice as print_set_path, for a whole adapter: an offline request answered with
// DD_RC_LAST_PATH is shown as still online.
void print_set_adapter(FILE* out, const DD_SET_ADAPTER& record, int32_t adapter, int32_t state) {
    std::fprintf(out, "Completion Status: %s\n", lookup_value_name(kResultNames, record.result).c_str());
    if (state == DD_ADAPTER_OP_ONLINE)
        std::fprintf(out, "Set Adapter %d to online\n", adapter);
    else if (state != DD_ADAPTER_OP_OFFLINE)
        std::fprintf(out, "Error state\n");
    else if (record.result == DD_RC_LAST_PATH)
        std::fprintf(out, "The last path, Adapter %d remain online\n", adapter);
    else
        std::fprintf(out, "Set Adapter %d to offline\n", adapter);
}

void print_adapter_stats(FILE* out, const DD_ADAPTER_STATS& record) {
    print_io_stats(out, record.stats);
    std::fprintf(out, "\n\n");
}

// Adds five transfer-size counters below the I/O table, in the same column widths. The headings
// are fixed text, so h[0] to h[4] must stay in their order, from the smallest transfers to the
// largest.
void print_device_stats(FILE* out, const DD_DEVICE_STATS& record) {
    print_io_stats(out, record.stats);
    std::fprintf(out, "\n");
    const uint32_t* h = record.size_histogram;
    std::fprintf(out, "\nTransfer Size:      <= 512        <= 4k       <= 16K        <= 64K     > 64K\n");
    std::fprintf(out, "                %10u%13u%13u%14u%10u\n\n", h[0], h[1], h[2], h[3], h[4]);
}

} // namespace lanecheck

// The driver's replies as text: name tables, the INQUIRY print and the
// reports, including replies that lie about their counts and fields.
#include "driver_print.h"

#include "memory_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace lanecheck {
namespace {

using lanecheck_test::MemoryStream;

// One lookup: the table to search, the value, and the exact text expected. The text also supplies
// part of the test's name.
struct NameRow {
    const value_name_table* table;
    int32_t value;
    const char* name;
};

class ValueNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(ValueNameTest, NameOrError) {
    // The lookup returns a std::string, so this compares text and not pointers.
    EXPECT_EQ(lookup_value_name(*GetParam().table, GetParam().value), GetParam().name);
}

// Values next to the valid ones are included: 5 is the last result and 6 is already an error. The
// policy values have gaps, with 9 and 11 named but 10 and 0 not, so that table cannot be indexed
// by counting its entries. Unknown values keep their sign in the text.
INSTANTIATE_TEST_SUITE_P(
    Tables, ValueNameTest,
    ::testing::Values(
        NameRow{&kResultNames, 0, "Success"}, NameRow{&kResultNames, 5, "Last Path"},
        NameRow{&kResultNames, 6, "Error!!! Unexpected Value (6)"}, NameRow{&kAdapterStateNames, 2, "Failed"},
        NameRow{&kAdapterModeNames, 1, "Manual Offline"}, NameRow{&kPathStateNames, 1, "Open"},
        NameRow{&kPathStateNames, 3, "Error!!! Unexpected Value (3)"}, NameRow{&kPathModeNames, 0, "Normal"},
        NameRow{&kPolicyNames, 1, "Round Robin"}, NameRow{&kPolicyNames, 9, "Round Robin Sub Set"},
        // A disk with a fixed-path override reports 11.
        NameRow{&kPolicyNames, 11, "Fixed Path"}, NameRow{&kPolicyNames, 0, "Error!!! Unexpected Value (0)"},
        NameRow{&kPolicyNames, 10, "Error!!! Unexpected Value (10)"},
        NameRow{&kPolicyNames, -7, "Error!!! Unexpected Value (-7)"}),
    [](const ::testing::TestParamInfo<NameRow>& row) {
        // The index keeps names unique when texts repeat, and the loop drops characters that a
        // test name may not hold. Row 2 becomes "2_ErrorUnexpectedValue6".
        std::string name = std::to_string(row.index) + "_";
        for (const char* c = row.param.name; *c != '\0'; ++c) {
            // isalnum is undefined for negative values, which a plain char may have; hence the
            // cast.
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        }
        return name;
    });

TEST(InquiryPrint, Golden) {
    uint8_t inquiry[kInquiryCopySize] = {};
    inquiry[0] = 0x00;
    // Bytes 2, 3 and 4 get different values so that a mix-up shows in the text: they print as
    // flags 5, flags2 12 and additional_length 5b, in hexadecimal.
    inquiry[2] = 0x05;
    inquiry[3] = 0x12;
    inquiry[4] = 0x5b;
    // The text fields lie back to back with no terminating NUL: vendor at 8, product at 16,
    // revision at 32. The print must stop each one at its width, or the next field would run into
    // it.
    std::memcpy(inquiry + 8, "KORVAL  ", 8);
    std::memcpy(inquiry + 16, "ZQM             ", 16);
    std::memcpy(inquiry + 32, "0101", 4);
    // Two printable and two unprintable bytes open the 20-byte vendor area. The hex row shows all
    // 20, while the text row replaces 01, 7f and the zeros with dots.
    std::memcpy(inquiry + 36, "SN\x01\x7f", 4);
    MemoryStream out;
    fprintf_inquiry_data(out.file(), inquiry, true);
    EXPECT_EQ(out.text(), "TTRACE: fprintf_inquiry_data entered.\n"
                          "INQUIRY data:\n"
                          "  devtype             0 \n"
                          "  flags       5\n"
                          "  additional_length  5b flags2  12 \n"
                          "  vendor id:               KORVAL  \n"
                          "  product id:              ZQM             \n"
                          "  firmware revision level: 0101\n"
                          "  vendor specific: \n"
                          "     53 4e  1 7f  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0\n"
                          "     (SN..................) \n"
                          "TTRACE: fprintf_inquiry_data exit.\n");
}

TEST(DeviceReport, CountsAndFieldsStayInsideTheRecord) {
    auto record = std::make_unique<DD_DEVICE_STATE>();
    // With no NUL in any name, a print that relied on one would run on into the next field. The
    // fill also reaches the numbers, so those the report uses are set again below.
    std::memset(record.get(), 'X', sizeof(*record)); // no NUL anywhere
    record->result = 0;
    record->policy = 11;
    // Far more than the 32 path entries that the report may print.
    record->path_count = 1000;
    record->active_path_count = 2;
    record->last_path = 1;
    // Only the numbers are reset; the adapter and path names keep their unterminated fill.
    for (auto& path : record->path) {
        path.adapter_index = 0;
        path.state = 7;
        path.mode = 0;
        path.select_count = 0;
        path.error_total = 0;
    }
    MemoryStream out;
    print_device_state(out.file(), *record);
    std::string text = out.text();
    std::string name(DD_NAME_LENGTH, 'X');
    // The offset found must equal the length of the status line, 27 characters, so the Device line
    // follows it directly. Cutting the text to 200 characters limits the search to the start of
    // the report.
    EXPECT_EQ(text.substr(0, 200).find("Device:\t\t" + name + " \n"),
              std::string("Completion Status: Success\n").size());
    EXPECT_NE(text.find("Serial Number:\t" + std::string(DD_ID_LENGTH, 'X') + "\n"), std::string::npos);
    EXPECT_NE(text.find("Device Type:\tXXXXXXXX\n\n"), std::string::npos);
    EXPECT_NE(text.find("Path Selection Policy: Fixed Path\n"), std::string::npos);
    // The count is printed as the driver gave it; the limit applies to the entries, which end at
    // path 31.
    EXPECT_NE(text.find("Path Count: 1000 \tRemaining Path: 2\tLast path used: 1\n"), std::string::npos);
    EXPECT_NE(text.find("Path 31: "), std::string::npos);
    EXPECT_EQ(text.find("Path 32: "), std::string::npos);
    EXPECT_NE(text.find("\tState: Error!!! Unexpected Value (7)\t\tMode: Normal\n"), std::string::npos);
}

TEST(DeviceReport, GoldenPathBlock) {
    auto record = std::make_unique<DD_DEVICE_STATE>();
    // Fields left at zero are part of the expected text too: last path 0, adapter 0 and mode
    // Normal.
    std::memset(record.get(), 0, sizeof(*record));
    record->result = 0;
    std::strcpy(record->nt_name, "\\Device\\Harddisk1\\DR1");
    std::strcpy(record->lun_id, "600A0B80");
    // Copied without a NUL, and the padding spaces appear in the output unchanged.
    std::memcpy(record->product_id, "ZQM     ", 8);
    record->policy = 3;
    record->path_count = 1;
    record->active_path_count = 1;
    std::strcpy(record->path[0].adapter_name, "hba0");
    std::strcpy(record->path[0].path_name, "P0T1L0");
    record->path[0].state = 1;
    record->path[0].select_count = 42;
    record->path[0].error_total = 3;
    MemoryStream out;
    print_device_state(out.file(), *record);
    EXPECT_EQ(out.text(), "Completion Status: Success\n"
                          "Device:\t\t\\Device\\Harddisk1\\DR1 \n"
                          "Serial Number:\t600A0B80\n"
                          "Device Type:\tZQM     \n\n"
                          "Path Selection Policy: Least I/O and Weight\n"
                          "Path Count: 1 \tRemaining Path: 1\tLast path used: 0\n"
                          "\n"
                          "Path 0: Adapter 0 (hba0)\tPath Name: P0T1L0\n"
                          "\tState: Open\t\tMode: Normal\n"
                          "\tTimes used:     42\tRecovered Errors: 3\n\n");
}

TEST(AdapterReport, CountCutTo32AndNamesWithinTheirWidth) {
    auto record = std::make_unique<DD_ADAPTER_INFO>();
    std::memset(record.get(), 'N', sizeof(*record));
    record->result = 0;
    // The largest signed 32-bit count: a loop that trusted it would run far past the record. The
    // entries must stop after adapter 31.
    record->count = 0x7FFFFFFF;
    // The numbers get real values, while the names stay filled with N to the last byte and must be
    // cut at DD_NAME_LENGTH.
    for (auto& a : record->adapter) {
        a.state = 0;
        a.mode = 0;
        a.select_count = 1;
        a.error_count = 0;
        a.path_count = 4;
        a.active_path_count = 4;
    }
    MemoryStream out;
    print_adapter_info(out.file(), *record);
    std::string text = out.text();
    EXPECT_NE(
        text.find("Adapter 31: " + std::string(DD_NAME_LENGTH, 'N') + "\tState: Normal\t    Mode: Active\n"),
        std::string::npos);
    EXPECT_EQ(text.find("Adapter 32: "), std::string::npos);
    // A negative count is printed as it is and gives no entries. Treated as unsigned it would be
    // huge and would pass as 32 entries after the cut. A second stream keeps this output apart
    // from the first report.
    record->count = -4;
    MemoryStream none;
    print_adapter_info(none.file(), *record);
    EXPECT_EQ(none.text(), "Completion Status: Success\nNumber of adapter entries: -4\n");
}

TEST(StatisticsReport, AdapterAndDeviceTables) {
    DD_ADAPTER_STATS adapter{};
    // Ten different values in order, so that a swapped column would show: the first five fill the
    // I/O row and the last five the SECTOR row.
    adapter.stats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    MemoryStream a;
    print_adapter_stats(a.file(), adapter);
    EXPECT_EQ(a.text(), "\n                Total Read  Total Write  Active Read  Active Write   Maximum\n"
                        "I/O:                     1            2            3             4         5\n"
                        "SECTOR:                  6            7            8             9        10\n\n");
    DD_DEVICE_STATS device{};
    device.stats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Starting at 100 keeps the histogram apart from the counters above. The five size classes
    // print as 100 to 104, from the smallest transfers to the largest.
    for (uint32_t i = 0; i < DD_SIZE_CLASSES; ++i)
        device.size_histogram[i] = 100 + i;
    MemoryStream d;
    print_device_stats(d.file(), device);
    EXPECT_EQ(d.text(), "\n                Total Read  Total Write  Active Read  Active Write   Maximum\n"
                        "I/O:                     1            2            3             4         5\n"
                        "SECTOR:                  6            7            8             9        10\n"
                        "\nTransfer Size:      <= 512        <= 4k       <= 16K        <= 64K     > 64K\n"
                        "                       100          101          102           103       104\n\n");
}

// state is what the caller asked for, 1 for online and 2 for offline; result is the driver's
// answer. Together they choose the line.
struct SetPathRow {
    int32_t state;
    int32_t result;
    const char* line;
};

class SetPathTest : public ::testing::TestWithParam<SetPathRow> {};

TEST_P(SetPathTest, LineByStateAndResult) {
    DD_SET_PATH record{};
    record.result = GetParam().result;
    MemoryStream out;
    print_set_path(out.file(), record, 0, 1, GetParam().state);
    // The status line is built with the same lookup that ValueNameTest checks, so a row has to
    // spell out only the line after it.
    EXPECT_EQ(out.text(), "Completion Status: " + lookup_value_name(kResultNames, GetParam().result) + "\n" +
                              GetParam().line);
}

// Result 5, the last path, turns an offline request into the "remain online" line. States other
// than 1 and 2 give "Error state" whether the result is 0 or 4.
INSTANTIATE_TEST_SUITE_P(States, SetPathTest,
                         ::testing::Values(SetPathRow{1, 0, "Set Device 0 Path 1 to online\n"},
                                           SetPathRow{2, 0, "Set Device 0 Path 1 to offline\n"},
                                           SetPathRow{2, 5, "The last path,Device 0 Path 1 remain online\n"},
                                           SetPathRow{3, 0, "Error state\n"},
                                           SetPathRow{0, 4, "Error state\n"}),
                         [](const ::testing::TestParamInfo<SetPathRow>& row) {
                             // State and result together make the name, as in "State2Result5", so
                             // each pair may appear in one row only.
                             return "State" + std::to_string(row.param.state) + "Result" +
                                    std::to_string(row.param.result);
                         });

TEST(SetAdapter, Lines) {
    DD_SET_ADAPTER record{};
    MemoryStream out;
    print_set_adapter(out.file(), record, 2, 2);
    // The same record and stream serve all three calls, so the expected text is their output in
    // order. The second call differs from the first in the result alone.
    record.result = 5;
    print_set_adapter(out.file(), record, 2, 2);
    // Result 5 matters for an offline request only: asking for online prints the usual line even
    // though the status says "Last Path".
    print_set_adapter(out.file(), record, 2, 1);
    EXPECT_EQ(out.text(), "Completion Status: Success\nSet Adapter 2 to offline\n"
                          "Completion Status: Last Path\nThe last path, Adapter 2 remain online\n"
                          "Completion Status: Last Path\nSet Adapter 2 to online\n");
}

} // namespace
} // namespace lanecheck

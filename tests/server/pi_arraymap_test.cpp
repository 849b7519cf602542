// The storage map's pieces as pure functions: the size text, the record, the
// line, the disk and drive names, and the map's path.
#include "agent_fixture.h"

#include "pi_util.h"
#include "ps_winutil.h"

#include <ddioctl.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace agenttest {
namespace {

// Pairs a capacity with the text it must print as. The capacity is the number of the last 512-byte
// block, so the size is one block more: 2097151 stands for 2097152 blocks, which is exactly 1 GB.
struct SizeCase {
    uint64_t capacity;
    const char* text;
};

// GoogleTest picks this up by overload when it prints a parameter. Without it a failure would dump
// the raw bytes of the struct, a pointer among them.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.capacity;
}

class SizeText : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeText, Prints) {
    // Ten bytes hold the longest text expected here, "100.0GB" or "128.0TB", with its NUL and room
    // over.
    char text[10];
    pi_size_text(GetParam().capacity, text, sizeof text);
    EXPECT_STREQ(GetParam().text, text);
}

// Block 0 alone is half a KB and prints as 0KB, while 1023 gives 1024 blocks or 512KB. The 1048MB
// row is 1048575 KB, and its text fits a division by 1000 rather than 1024. From 1 GB up there is
// one decimal, padded to four places. The 0xFFFFFFFF row needs the added block counted in 64 bits,
// since in 32 bits it would wrap to 0. Tests are named by capacity because the texts hold blanks
// and dots, which test names may not.
INSTANTIATE_TEST_SUITE_P(Capacities, SizeText,
                         ::testing::Values(SizeCase{2097151, " 1.0GB"}, // the last block of 1 GB
                                           SizeCase{0, "0KB"}, SizeCase{1023, "512KB"}, SizeCase{2047, "1MB"},
                                           SizeCase{20479, "10MB"},
                                           SizeCase{2097149, "1048MB"}, // one KB short of 1 GB
                                           SizeCase{4194303, " 2.0GB"}, SizeCase{209715199, "100.0GB"},
                                           SizeCase{0xFFFFFFFFu, " 2.0TB"}, // READ CAPACITY(10) saturated
                                           SizeCase{0x3FFFFFFFFFull, "128.0TB"}),
                         [](const auto& p) { return "Capacity" + std::to_string(p.param.capacity); });

// The sample row behind the record and line tests. Its array bytes all differ, so a field that
// printed the wrong byte would show: rank bytes 0x12 and 0x34 must come out joined as "1234",
// volume 7 as "07".
device_entry StorageRow() {
    device_entry row{};
    std::snprintf(row.dev_name, sizeof row.dev_name, "\\\\.\\PhysicalDrive3Path1");
    std::snprintf(row.vendor_text, sizeof row.vendor_text, "KORVAL");
    std::snprintf(row.product_id, sizeof row.product_id, "KT58800");
    row.capacity = 2097151;
    row.array_info[0] = 7;    // volume
    row.array_info[1] = 0xAB; // logical subsystem
    row.array_info[2] = 0x0C; // adapter id
    row.array_info[3] = 0x12; // rank
    row.array_info[4] = 0x34;
    row.port_id = 0x1234abcd;
    return row;
}

// Reads from the offset to the first NUL, so a field that is not ended would run into the next one
// and fail the comparison.
std::string Field(const char* record, int offset) {
    return std::string(record + offset);
}

TEST(ArrayMapRecord, FieldsAtTheirOffsetsEachEnded) {
    device_entry row = StorageRow();
    char record[PI_ARRAYMAP_RECORD] = {};
    fmt_arraymap(&row, record);
    EXPECT_EQ("KORVAL", Field(record, 0));
    EXPECT_EQ("KT58800", Field(record, 9));
    EXPECT_EQ(" 1.0GB", Field(record, 19));
    EXPECT_EQ("ab", Field(record, 29));
    EXPECT_EQ("07", Field(record, 32));
    EXPECT_EQ("1234", Field(record, 37));
    EXPECT_EQ("0c", Field(record, 43));
    EXPECT_EQ("N", Field(record, 46));
    // This field stays empty, and it is what leaves two blanks in a row after the N in the
    // finished line.
    EXPECT_EQ("", Field(record, 48));
    EXPECT_EQ("1234abcd", Field(record, 60));
    // The second call formats into the same record, so the flag field must be overwritten, not
    // just filled once.
    row.vol_flag = 1;
    fmt_arraymap(&row, record);
    EXPECT_EQ("Y", Field(record, 46));
}

// Zero means that no size is known here, although pi_size_text alone would print it as 0KB.
TEST(ArrayMapRecord, ACapacityNoPathAnsweredIsUnknown) {
    device_entry row = StorageRow();
    row.capacity = 0;
    char record[PI_ARRAYMAP_RECORD] = {};
    fmt_arraymap(&row, record);
    EXPECT_EQ("unknown", Field(record, 19));
    // The field after the size is intact, so the longer word has not spilled over: it starts at 19
    // and, with its NUL, ends before 29.
    EXPECT_EQ("ab", Field(record, 29));
}

// A driver record with two paths. Path 1 is the non-preferred one and sits on another port than
// path 0, so a line that mixed up the paths would show it.
DD_DEVICE_STATE DiskState() {
    DD_DEVICE_STATE state{};
    // The 21 bytes are the name without its NUL, which the zeroed record supplies.
    std::memcpy(state.nt_name, "\\Device\\Harddisk3\\DR3", 21);
    // A path identification that fills its field has no NUL: it ends there.
    std::memset(state.path_id, 'I', sizeof state.path_id);
    std::memcpy(state.product_id, "KT58800 ", 8);
    state.path_count = 2;
    std::snprintf(state.path[1].adapter_name, sizeof state.path[1].adapter_name, "Scsi Port2 Bus0");
    state.path[1].non_preferred = 1;
    std::snprintf(state.path[0].adapter_name, sizeof state.path[0].adapter_name, "Scsi Port3 Bus0");
    return state;
}

// The texts are joined by single blanks: disk, path, mark, adapter and path identification, then
// ten record fields and an empty last one. That last one is why a blank stands before the newline.
TEST(ArrayMapLine, SixteenTextsTheLastEmpty) {
    DD_DEVICE_STATE state = DiskState();
    device_entry row = StorageRow();
    char record[PI_ARRAYMAP_RECORD] = {};
    fmt_arraymap(&row, record);
    char line[512];
    ps_get_array_util_line(&state, 1, record, &row, line, sizeof line);
    // Only 63 characters of the identification may appear, and nothing that lies behind its field.
    const std::string id(63, 'I');
    EXPECT_EQ("Disk3 Part3 Path1 * Scsi Port2 Bus0 " + id +
                  " KORVAL KT58800  1.0GB ab 07 1234 0c N  1234abcd \n",
              std::string(line));
    ps_get_array_util_line(&state, 0, record, &row, line, sizeof line);
    // Position 0 means the line must start with this text. The mark is O for the preferred path
    // and * for the other.
    EXPECT_EQ(0, std::string(line).find("Disk3 Part3 Path0 O Scsi Port3 Bus0 "));
}

// The three words sit in the vendor, product and size fields. The seven record fields after them
// and the last text are empty, which gives the eight blanks before the newline. No device row is
// passed, so the line must be built without one.
TEST(ArrayMapLine, UnavailablePathRecord) {
    DD_DEVICE_STATE state = DiskState();
    char record[PI_ARRAYMAP_RECORD] = {};
    std::memcpy(record + 0, "Path", 4);
    std::memcpy(record + 9, "not", 3);
    // Nine characters and the NUL from the zeroed record fill the size field exactly, from 19 up
    // to 29.
    std::memcpy(record + 19, "available", 9);
    char line[512];
    ps_get_array_util_line(&state, 1, record, nullptr, line, sizeof line);
    EXPECT_NE(std::string::npos, std::string(line).find(" Path not available        \n"));
}

// A device name and the disk and partition text expected from it.
struct PartCase {
    const char* name;
    const char* text;
};

void PrintTo(const PartCase& c, std::ostream* out) {
    *out << c.name;
}

class DiskPartName : public ::testing::TestWithParam<PartCase> {};

TEST_P(DiskPartName, FirstTwoRunsOfDigits) {
    EXPECT_STREQ(GetParam().text, ps_disk_part_name(GetParam().name));
}

// A missing run of digits leaves its number out but keeps the word. In the last case the first run
// has 13 digits: 11 are kept and the other two dropped, not taken for the partition. Tests are
// numbered because backslashes and blanks cannot stand in a test name.
INSTANTIATE_TEST_SUITE_P(Names, DiskPartName,
                         ::testing::Values(PartCase{"\\Device\\Harddisk3\\DR3", "Disk3 Part3"},
                                           PartCase{"\\Device\\Harddisk12\\DR0", "Disk12 Part0"},
                                           PartCase{"\\Device\\Harddisk7", "Disk7 Part"},
                                           PartCase{"no digits", "Disk Part"},
                                           PartCase{"x1234567890123y4", "Disk12345678901 Part4"}),
                         [](const auto& p) { return "Name" + std::to_string(p.index); });

using ArrayMap = AgentTest;

TEST_F(ArrayMap, DriveNameIsTheLastMatchingMultipathRow) {
    auto* table = static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * 4));
    const char* names[4] = {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive1Path1", "second",
                            "\\\\.\\PhysicalDrive2"};
    // Rows 1 and 2 both claim path 1 of disk 1. Row 3 does too and comes last, so it would win if
    // its cleared multipath flag were not respected.
    for (int i = 0; i < 4; ++i) {
        std::snprintf(table[i].dev_name, sizeof table[i].dev_name, "%s", names[i]);
        std::snprintf(table[i].serial, sizeof table[i].serial, "SERIAL1");
        table[i].mpath_flag = 1;
        table[i].mpath_index = 1;
        table[i].mpath_path = i == 0 ? 0 : 1;
    }
    table[3].mpath_flag = 0; // not a multipath row
    // The table is handed over through new_devices and merged with its row count before any
    // lookup. The test does not free it.
    new_devices = table;
    pi_merge_devices(4);

    char out[48];
    ps_get_drive_name("\\Device\\path", "SERIAL1", 1, 0, out);
    EXPECT_STREQ("\\\\.\\PhysicalDrive1", out);
    ps_get_drive_name("\\Device\\path", "SERIAL1", 1, 1, out);
    EXPECT_STREQ("second", out); // the last one wins
    // The buffer still holds "second" here, so a lookup without a match must empty it and not just
    // leave it alone.
    ps_get_drive_name("\\Device\\path", "SERIAL2", 1, 0, out);
    EXPECT_STREQ("", out);
    ps_get_drive_name("\\Device\\path", "SERIAL1", 2, 0, out);
    EXPECT_STREQ("", out);
    ps_get_drive_name("abcd", "SERIAL1", 1, 0, out);
    EXPECT_STREQ("", out); // path name too short
    ps_get_drive_name(nullptr, "SERIAL1", 1, 0, out);
    EXPECT_STREQ("", out);
}

TEST_F(ArrayMap, FileBesideTheConfigurationFile) {
    char name[256];
    std::snprintf(config_path, sizeof config_path, "/opt/ostrel/bin/ostrelsrv.conf");
    pi_get_arraymap_filename(name);
    EXPECT_STREQ("/opt/ostrel/bin/ostrelarraymap.out", name);
    // Only the known configuration file name is replaced. With another name the result is empty,
    // which also has to clear the name left from the first call.
    std::snprintf(config_path, sizeof config_path, "/opt/ostrel/bin/other.conf");
    pi_get_arraymap_filename(name);
    EXPECT_STREQ("", name);
}

TEST_F(ArrayMap, NoConfigurationPathNoFile) {
    config_path[0] = '\0';
    pi_create_arraymap();
    EXPECT_FALSE(std::ifstream(root_ / "ostrelarraymap.out").good());
}

TEST_F(ArrayMap, NoDriverAnEmptyFile) {
    ::setenv("OSTREL_MACHINE", (root_ / "none").c_str(), 1);
    // The configuration path points into the test's directory, so the map is written there, over
    // the earlier one.
    std::string conf = root_ / "ostrelsrv.conf";
    std::snprintf(config_path, sizeof config_path, "%s", conf.c_str());
    WriteFile(root_ / "ostrelarraymap.out", "an earlier map\n");
    new_devices = static_cast<device_entry*>(ps_malloc(sizeof(device_entry)));
    // One multipath row, named after the control device, gives the map something to ask the driver
    // about.
    new_devices[0].mpath_flag = 1;
    std::snprintf(new_devices[0].dev_name, sizeof new_devices[0].dev_name, "%s", PI_CONTROL_DEVICE);
    pi_merge_devices(1);
    pi_create_arraymap();
    // Existence is checked apart from the content, so that an absent file cannot pass for an empty
    // one. The earlier text must be gone.
    EXPECT_TRUE(std::ifstream(root_ / "ostrelarraymap.out").good());
    EXPECT_EQ("", ReadFile(root_ / "ostrelarraymap.out"));
}

} // namespace
} // namespace agenttest

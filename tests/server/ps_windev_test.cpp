// The census's names and its slicing of the device information, as pure
// functions.
#include "pi_scsi_info.h"
#include "pi_util.h"
#include "ps_windev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct DriveCase {
    const char* nt_name;
    bool drive;
};

// GoogleTest finds this overload through the namespace of DriveCase, so it has to stay beside the
// type. It makes a failing case show the device name instead of the raw bytes of the struct.
void PrintTo(const DriveCase& c, std::ostream* out) {
    *out << c.nt_name;
}

class IsDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(IsDrive, WholeDisksOnly) {
    EXPECT_EQ(GetParam().drive, is_drive(GetParam().nt_name)) << GetParam().nt_name;
}

// The 27-character limit holds for the DR form alone: the Partition0 name is 28 characters long
// and still counts as a disk. Partition0 must also end the name, since Partition00 is refused, and
// the last case holds both "Harddisk" and "Partition0" yet is refused, so finding the two words is
// not enough.
INSTANTIATE_TEST_SUITE_P(Names, IsDrive,
                         ::testing::Values(DriveCase{"\\Device\\Harddisk3\\DR3", true},
                                           DriveCase{"\\Device\\Harddisk3\\DR3456789", true}, // 27 characters
                                           DriveCase{"\\Device\\Harddisk3\\DR34567890", false},
                                           DriveCase{"\\Device\\Harddisk3\\Partition0", true},
                                           DriveCase{"\\Device\\Harddisk3\\Partition1", false},
                                           DriveCase{"\\Device\\Harddisk3\\Partition00", false},
                                           DriveCase{"\\Device\\HarddiskPartition00000", false}),
                         [](const auto& p) { return "Name" + std::to_string(p.index); });

// All the conversions write into the same buffer, so each check has to follow its call before the
// next one overwrites the text. Two-digit numbers are included to show that the whole number is
// carried over, not just one digit.
TEST(CensusNames, DriveAndAdapterNames) {
    char out[48];
    drive_name("\\Device\\Harddisk12\\DR0", out);
    EXPECT_STREQ("\\\\.\\PhysicalDrive12", out);
    drive_name("\\Device\\Harddisk0\\DR0", out);
    EXPECT_STREQ("\\\\.\\PhysicalDrive0", out);
    scsi_adapter_name("Scsi Port2 Bus0", out);
    EXPECT_STREQ("\\\\.\\Scsi2:", out);
    scsi_adapter_name("Scsi Port13 Bus1", out);
    EXPECT_STREQ("\\\\.\\Scsi13:", out);
    copy_to_blank("GEN000001 trailing", out, sizeof out);
    EXPECT_STREQ("GEN000001", out);
    // The size counts the terminator: a limit of 5 keeps four characters, so ABCDEFGH without any
    // blank becomes ABCD.
    copy_to_blank("ABCDEFGH", out, 5);
    EXPECT_STREQ("ABCD", out);
}

struct HexCase {
    uint64_t value;
    const char* text;
};

void PrintTo(const HexCase& c, std::ostream* out) {
    *out << c.value;
}

class BinToHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(BinToHex, MostSignificantFirstLeadingZerosDropped) {
    // Sixteen hex digits for 64 bits plus the terminator; the all-ones case fills it completely.
    char text[17];
    pi_bin_to_hex(GetParam().value, text);
    EXPECT_STREQ(GetParam().text, text);
}

// Zeros are dropped by digit, not by byte, so 0x0102 gives 102 and not 0102. Zero itself must
// still leave one digit.
INSTANTIATE_TEST_SUITE_P(Values, BinToHex,
                         ::testing::Values(HexCase{0, "0"}, HexCase{5, "5"}, HexCase{0x0102, "102"},
                                           HexCase{0x500A0B0C0D0E0F10ull, "500A0B0C0D0E0F10"},
                                           HexCase{~0ull, "FFFFFFFFFFFFFFFF"}),
                         [](const auto& p) { return "Value" + std::to_string(p.index); });

// Each expected slice is a pair of first row and row count, in the order in which the slices are
// returned.
struct SliceCase {
    int rows;
    bool threaded;
    std::vector<std::pair<int, int>> slices;
};

void PrintTo(const SliceCase& c, std::ostream* out) {
    *out << c.rows << " rows";
}

class DevInfoSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(DevInfoSlices, HundredsFromTheStart) {
    const SliceCase& c = GetParam();
    // The threaded answer changes between 99 and 100 rows, while the slicing is the same on both
    // sides of that line: 99 rows still give one slice.
    EXPECT_EQ(c.threaded, pi_dev_info_threaded(c.rows));
    std::vector<std::pair<int, int>> got;
    for (const pi_dev_info_slice& slice : pi_dev_info_slices(c.rows))
        got.push_back({slice.start, slice.count});
    EXPECT_EQ(c.slices, got);
}

// 250 rows split into 100, 100 and a remainder of 50. An exact multiple such as 300 must not be
// followed by an empty slice, and zero rows give no slice at all. The row count forms the test
// name, so no two cases may share it.
INSTANTIATE_TEST_SUITE_P(Rows, DevInfoSlices,
                         ::testing::Values(SliceCase{0, false, {}}, SliceCase{1, false, {{0, 1}}},
                                           SliceCase{99, false, {{0, 99}}}, SliceCase{100, true, {{0, 100}}},
                                           SliceCase{101, true, {{0, 100}, {100, 1}}},
                                           SliceCase{250, true, {{0, 100}, {100, 100}, {200, 50}}},
                                           SliceCase{300, true, {{0, 100}, {100, 100}, {200, 100}}}),
                         [](const auto& p) { return "Rows" + std::to_string(p.param.rows); });

} // namespace

namespace {

// One adapter's reply in the system's layout: one bus whose chain holds the
// given units, each with `inquiry` bytes of inquiry data.
struct UnitRecord {
    // The four bytes are listed in the order they take at the start of a unit's record.
    uint8_t path, target, lun, claimed;
    std::string inquiry;
};

// Lays out a 12-byte head and then one record per unit, made of 12 bytes of fields and the inquiry
// data. Offsets count from the start of the reply: with 36 bytes of inquiry data the first record
// spans 12 to 59 and the second starts at 60.
std::vector<uint8_t> AdapterReply(const std::vector<UnitRecord>& units) {
    std::vector<uint8_t> bytes(12, 0);
    bytes[0] = 1; // one bus
    bytes[4] = static_cast<uint8_t>(units.size());
    // Numbers go in with memcpy, in the machine's own byte order, because inquiry data of odd
    // length can leave a following record unaligned. The vector is captured by reference, so the
    // lambda still writes to the right place after a resize moves the bytes.
    auto put32 = [&bytes](size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    uint32_t at = 12;
    put32(8, units.empty() ? 0 : at);
    for (size_t u = 0; u < units.size(); ++u) {
        const UnitRecord& unit = units[u];
        uint32_t size = 12 + static_cast<uint32_t>(unit.inquiry.size());
        // The record's room must exist before its fields are written, as indexing does not grow
        // the vector.
        bytes.resize(at + size, 0);
        bytes[at] = unit.path;
        bytes[at + 1] = unit.target;
        bytes[at + 2] = unit.lun;
        bytes[at + 3] = unit.claimed;
        put32(at + 4, static_cast<uint32_t>(unit.inquiry.size()));
        // The last record carries a next offset of zero, which ends the chain.
        put32(at + 8, u + 1 < units.size() ? at + size : 0);
        std::memcpy(&bytes[at + 12], unit.inquiry.data(), unit.inquiry.size());
        at += size;
    }
    return bytes;
}

// Builds 36 bytes with the vendor at 8 and the product from 16, blanks filling what is not set.
// The product replaces as many characters as it has, so the length stays 36 for a product of up to
// 20 characters.
std::string StandardInquiry(const char* product) {
    std::string data(36, ' ');
    data[0] = 0;
    data.replace(8, 8, "KORVAL  ");
    data.replace(16, std::strlen(product), product);
    return data;
}

// Fields not set here stay zero, the bus and lun among them. Rows start out claimed, so a later 0
// can only come from the call under test.
device_entry AddressedRow(const char* name, int model, int port, int target, const char* product) {
    device_entry row{};
    std::snprintf(row.dev_name, sizeof row.dev_name, "%s", name);
    std::snprintf(row.product_id, sizeof row.product_id, "%s", product);
    row.model = model;
    row.conn_type = 1;
    row.claimed = 1;
    row.scsi_port = static_cast<uint8_t>(port);
    row.target_id = static_cast<uint64_t>(target);
    return row;
}

TEST(AdapterScan, UnclaimedUnitMarksTheRowOfItsPortBusTargetAndLun) {
    std::vector<device_entry> rows = {
        AddressedRow("\\\\.\\Ostrel", 2, 2, 1, ""),
        AddressedRow("\\\\.\\PhysicalDrive0", 1, 2, 1, ""), // did not answer INQUIRY itself
        AddressedRow("\\\\.\\PhysicalDrive1", 3, 2, 0, "QD-200"),
        AddressedRow("\\\\.\\PhysicalDrive2", 1, 3, 1, ""), // another adapter's unit
        AddressedRow("\\\\.\\PhysicalDrive3", 3, 2, 2, "QD-200"),
    };
    // Row 0 shares port 2 and target 1 with row 1, so the connection type is what sets it apart.
    rows[0].conn_type = 4;
    std::vector<uint8_t> reply = AdapterReply({{0, 1, 0, 0, StandardInquiry("KT58800 ")},
                                               {0, 0, 0, 1, StandardInquiry("QD-200")},
                                               {0, 2, 0, 0, "SHORT"}});
    // The reply names targets 1, 0 and 2 without a port; the port passed here is what keeps row 3,
    // target 1 on port 3, out of the match.
    ps_mark_unclaimed(rows.data(), static_cast<int>(rows.size()), 2, "\\\\.\\Scsi2:", reply.data(),
                      static_cast<uint32_t>(reply.size()));
    EXPECT_EQ(1, rows[0].claimed); // the control device is never a unit
    EXPECT_EQ(0, rows[1].claimed);
    EXPECT_EQ(18, rows[1].model); // from the unit's own inquiry data
    EXPECT_STREQ("KT58800 ", rows[1].product_id);
    EXPECT_EQ(1, rows[2].claimed); // its unit is claimed
    EXPECT_EQ(1, rows[3].claimed);
    EXPECT_EQ(1, rows[3].model);
    EXPECT_EQ(0, rows[4].claimed); // inquiry data too short for a product:
    EXPECT_EQ(3, rows[4].model);   // the model it had stays
    EXPECT_STREQ("QD-200", rows[4].product_id);

    // A reply cut short of its second unit changes nothing past the cut.
    std::vector<device_entry> again = {AddressedRow("\\\\.\\PhysicalDrive0", 3, 2, 0, "X")};
    // The second unit is unclaimed and has the row's address, target 0, so reading it would clear
    // the row's claimed mark.
    std::vector<uint8_t> cut =
        AdapterReply({{0, 1, 0, 1, StandardInquiry("A")}, {0, 0, 0, 0, StandardInquiry("B")}});
    // The second record starts at 60 and the length given is 66, which ends inside its inquiry
    // length field at 64 to 67. The buffer itself is whole, so the length argument alone has to
    // stop the walk.
    ps_mark_unclaimed(again.data(), 1, 2, "\\\\.\\Scsi2:", cut.data(), 12 + 12 + 36 + 6);
    EXPECT_EQ(1, again[0].claimed);
}

} // namespace

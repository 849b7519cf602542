// The census's names and its slicing of the device information, as pure
// functions.
#include "pi_scsi_info.h"
#include "ps_windev.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct DriveCase {
    const char* nt_name;
    bool drive;
};

void PrintTo(const DriveCase& c, std::ostream* out) {
    *out << c.nt_name;
}

class IsDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(IsDrive, WholeDisksOnly) {
    EXPECT_EQ(GetParam().drive, is_drive(GetParam().nt_name)) << GetParam().nt_name;
}

INSTANTIATE_TEST_SUITE_P(Names, IsDrive,
                         ::testing::Values(DriveCase{"\\Device\\Harddisk3\\DR3", true},
                                           DriveCase{"\\Device\\Harddisk3\\DR3456789", true}, // 27 characters
                                           DriveCase{"\\Device\\Harddisk3\\DR34567890", false},
                                           DriveCase{"\\Device\\Harddisk3\\Partition0", true},
                                           DriveCase{"\\Device\\Harddisk3\\Partition1", false},
                                           DriveCase{"\\Device\\Harddisk3\\Partition00", false},
                                           DriveCase{"\\Device\\HarddiskPartition00000", false}),
                         [](const auto& p) { return "Name" + std::to_string(p.index); });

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
    char text[17];
    pi_bin_to_hex(GetParam().value, text);
    EXPECT_STREQ(GetParam().text, text);
}

INSTANTIATE_TEST_SUITE_P(Values, BinToHex,
                         ::testing::Values(HexCase{0, "0"}, HexCase{5, "5"}, HexCase{0x0102, "102"},
                                           HexCase{0x500A0B0C0D0E0F10ull, "500A0B0C0D0E0F10"},
                                           HexCase{~0ull, "FFFFFFFFFFFFFFFF"}),
                         [](const auto& p) { return "Value" + std::to_string(p.index); });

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
    EXPECT_EQ(c.threaded, pi_dev_info_threaded(c.rows));
    std::vector<std::pair<int, int>> got;
    for (const pi_dev_info_slice& slice : pi_dev_info_slices(c.rows))
        got.push_back({slice.start, slice.count});
    EXPECT_EQ(c.slices, got);
}

INSTANTIATE_TEST_SUITE_P(Rows, DevInfoSlices,
                         ::testing::Values(SliceCase{0, false, {}}, SliceCase{1, false, {{0, 1}}},
                                           SliceCase{99, false, {{0, 99}}}, SliceCase{100, true, {{0, 100}}},
                                           SliceCase{101, true, {{0, 100}, {100, 1}}},
                                           SliceCase{250, true, {{0, 100}, {100, 100}, {200, 50}}},
                                           SliceCase{300, true, {{0, 100}, {100, 100}, {200, 100}}}),
                         [](const auto& p) { return "Rows" + std::to_string(p.param.rows); });

} // namespace

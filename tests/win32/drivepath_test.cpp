// Drive paths mapped to the machine root.

#include "win32_fixture.h"

#include <drivepath.h>
#include <windows.h>

#include <string>

namespace {

using win32test::MachineTest;

// One row of the table: a drive path and what MapDrivePathA must make of it. underRoot begins with
// a slash and is appended to root_, so a row holds the same on whatever root the fixture gives.
struct DriveCase {
    const char* name;
    const char* path;
    const char* underRoot; // nullptr: refused with ERROR_INVALID_NAME
};

const DriveCase kDriveCases[] = {
    {"ProductFolder", "C:/Program Files/Korval/OstrelDSM/device.txt",
     "/C/Program Files/Korval/OstrelDSM/device.txt"},
    {"BackslashesAndLowerCase", "c:\\Temp\\x.log", "/C/Temp/x.log"},
    {"EmptyAndDotParts", "D:/a//b/./c/", "/D/a/b/c"},
    {"DriveRoot", "C:/", "/C"},
    {"DriveAlone", "C:", nullptr},         // the drive's current folder: none here
    {"DriveRelative", "C:x.txt", nullptr}, // drive-relative
    {"NoDrive", "/etc/passwd", nullptr},   // no drive
    {"Relative", "relative/path", nullptr},
    {"DigitDrive", "1:/x", nullptr},
    {"DotDotLeaves", "C:/a/../../etc", nullptr}, // would leave the drive
    {"Empty", "", nullptr},
};

class DrivePathTest : public MachineTest, public ::testing::WithParamInterface<DriveCase> {};

// Success returns the length without the terminator. Refusal returns 0, sets the error and leaves
// the caller's buffer as it was.
TEST_P(DrivePathTest, MapsUnderTheMachineRootOrRefuses) {
    const DriveCase& c = GetParam();
    // The marker text shows that a refused call writes nothing, not even an empty string.
    char buffer[MAX_PATH] = "untouched";
    // Cleared so that an error left by an earlier call cannot pass for the one expected below.
    SetLastError(0);
    const DWORD length = MapDrivePathA(c.path, sizeof(buffer), buffer);
    if (c.underRoot == nullptr) {
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
        EXPECT_STREQ(buffer, "untouched");
        return;
    }
    const std::string expected = root_ + c.underRoot;
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(buffer), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, DrivePathTest, ::testing::ValuesIn(kDriveCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A size that is too small is answered with the size needed, terminator included, and the buffer
// is not touched. Size 0 with a null buffer is the way to ask for that size first.
TEST_F(MachineTest, DrivePathTooLongForTheBufferGivesTheSizeNeeded) {
    const std::string expected = root_ + "/C/dir/file";
    char small[4] = "abc";
    EXPECT_EQ(MapDrivePathA("C:/dir/file", sizeof(small), small), expected.size() + 1);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(MapDrivePathA("C:/dir/file", 0, nullptr), expected.size() + 1);
    char exact[256];
    // The size passed is an exact fit, which must be enough. The result is then one less than the
    // size asked for, since success does not count the terminator.
    EXPECT_EQ(MapDrivePathA("C:/dir/file", static_cast<DWORD>(expected.size() + 1), exact), expected.size());
    EXPECT_EQ(std::string(exact), expected);
}

TEST_F(MachineTest, DrivePathOfNullIsAnInvalidParameter) {
    char buffer[16];
    EXPECT_EQ(MapDrivePathA(nullptr, sizeof(buffer), buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace

// GetModuleFileNameA: the program's own path, cut to the caller's buffer as
// Windows cuts it, and no other module.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Compares GetModuleFileNameA with the path the kernel reports for the running program, which this
// helper reads from /proc/self/exe. It takes the length from readlink, which writes no NUL, and
// answers an empty string on failure. The table sizes the buffer relative to that path to cover
// full and cut results, and the remaining tests take the smallest buffers and a foreign module
// handle. Buffers are filled with '#' to show which bytes were written.
std::string OwnPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

struct ModuleNameCase {
    const char* name;
    int room; // characters of the buffer relative to the path's length
    bool cut;
};

class ModuleFileNameTest : public ::testing::TestWithParam<ModuleNameCase> {};

TEST_P(ModuleFileNameTest, ThePathOrItsBeginning) {
    const ModuleNameCase& c = GetParam();
    const std::string own = OwnPath();
    ASSERT_FALSE(own.empty());
    const DWORD size = static_cast<DWORD>(static_cast<int>(own.size()) + c.room);
    // One element more than the call is told about, as a guard for the last check.
    std::vector<char> buffer(size + 1, '#');
    SetLastError(ERROR_SUCCESS);
    const DWORD result = GetModuleFileNameA(nullptr, buffer.data(), size);
    if (c.cut) {
        // A cut result answers the whole buffer size, though only size - 1 characters of the path
        // fit before the NUL. For a 40-character path and 40 bytes of room, the result is 40 and
        // the text has 39 characters.
        EXPECT_EQ(result, size);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(std::string(buffer.data()), own.substr(0, size - 1));
    } else {
        EXPECT_EQ(result, own.size());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(std::string(buffer.data()), own);
    }
    EXPECT_EQ(buffer[size], '#'); // nothing past the room given
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleFileNameTest,
                         ::testing::Values(ModuleNameCase{"Roomy", 100, false},
                                           ModuleNameCase{"ExactlyWithItsNul", 1, false},
                                           ModuleNameCase{"NoRoomForTheNul", 0, true},
                                           ModuleNameCase{"Short", -5, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ModuleFileName, OneCharacterHoldsOnlyTheNul) {
    char buffer[2] = {'#', '#'};
    // The answer equals the size given, as for other cut paths, although no character of the path
    // was stored.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 1), 1u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
}

TEST(ModuleFileName, NoRoomWritesNothing) {
    char buffer[1] = {'#'};
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer[0], '#');
}

TEST(ModuleFileName, AnotherModuleIsNotFound) {
    char buffer[64] = {'#'};
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1000), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(buffer[0], '#');
}

} // namespace

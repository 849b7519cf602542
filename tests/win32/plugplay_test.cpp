// Plug and Play: the root node, the rescan simhost counts, a removed path
// device that the rescan finds again, and no machine.
#include <windows.h>
#include <cfgmgr32.h>

#include "clients.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hosttest::SimhostProcess;
using hosttest::TempRoot;

TEST(PlugPlay, OnlyTheRootNodeIsLocated) {
    DEVINST node = 99;
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Locate_DevNodeA(&node, nullptr, 0));
    EXPECT_NE(0u, node);
    DEVINST other = 99;
    char id[] = "SCSI\\Disk&Ven_X\\1";
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE), CM_Locate_DevNodeA(&other, id, 0));
    EXPECT_EQ(0u, other);
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_FLAG), CM_Locate_DevNodeA(&other, nullptr, 1));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_POINTER), CM_Locate_DevNodeA(nullptr, nullptr, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_DEVNODE), CM_Reenumerate_DevNode(node + 1, 0));
}

TEST(PlugPlay, WithoutAMachineTheRescanFails) {
    TempRoot empty;
    ::setenv("OSTREL_MACHINE", empty.path().c_str(), 1);
    DEVINST root = 0;
    ASSERT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Locate_DevNodeA(&root, nullptr, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_FAILURE), CM_Reenumerate_DevNode(root, 0));
}

class PlugPlayMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
        ASSERT_TRUE(host_.WaitReady()) << host_.Output();
        ASSERT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Locate_DevNodeA(&node_, nullptr, 0));
    }

    std::string Status() {
        std::string answer;
        EXPECT_TRUE(hosttest::Simctl("status", &answer)) << answer;
        return answer;
    }
    void Console(const std::string& line) {
        std::string answer;
        EXPECT_TRUE(hosttest::Simctl(line, &answer)) << line << ": " << answer;
    }

    TempRoot root_;
    SimhostProcess host_{root_.path(), {"--memory"}};
    DEVINST node_ = 0;
};

TEST_F(PlugPlayMachine, SimhostCountsRescansAndNothingElseChanges) {
    const std::string before = Status();
    EXPECT_NE(std::string::npos, before.find("plug and play\n  0 bus re-enumeration(s)\n")) << before;
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Reenumerate_DevNode(node_, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Reenumerate_DevNode(node_, 0));
    std::string after = Status();
    const std::string counted = "plug and play\n  2 bus re-enumeration(s)\n";
    ASSERT_NE(std::string::npos, after.find(counted)) << after;
    after.replace(after.find(counted), counted.size(), "plug and play\n  0 bus re-enumeration(s)\n");
    EXPECT_EQ(before, after);
}

// A removed path device arrives at the next rescan once the storage shows it
// on a working route again, and the driver gets its path back.
TEST_F(PlugPlayMachine, ARemovedPathDeviceArrivesWhenTheStorageShowsIt) {
    const std::string removed = "removed paths\n  fc0 -> B0 LUN kt1\n";
    Console("remove path fc0 B0 kt1");
    Console("fail link fc0 B0");
    EXPECT_NE(std::string::npos, Status().find(removed));
    // Not reachable: the rescan cannot see it.
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Reenumerate_DevNode(node_, 0));
    EXPECT_NE(std::string::npos, Status().find(removed));
    Console("restore link fc0 B0");
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Reenumerate_DevNode(node_, 0));
    const std::string after = Status();
    EXPECT_EQ(std::string::npos, after.find("removed paths")) << after;
    EXPECT_NE(std::string::npos, after.find("  2 bus re-enumeration(s)\n")) << after;
    // The path is the driver's again: simctl says so when it is returned twice.
    std::string answer;
    EXPECT_FALSE(hosttest::Simctl("return path fc0 B0 kt1", &answer));
    EXPECT_NE(std::string::npos, answer.find("is there already")) << answer;
}

} // namespace

// A machine root of the test's own (OSTREL_MACHINE), with the device file's
// folder made on it, and the provider's process-wide values back at their
// start.
#pragma once

#include "PathCounterCache.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace perftest {

// Where the device file lies on a machine at root.
inline std::string DeviceFileOn(const std::string& root) {
    return root + "/C/Program Files/Korval/OstrelDSM/device.txt";
}

inline void ResetProcessValues() {
    g_lDeviceNumber.store(0);
    g_lPathCount.store(0);
}

class MachineRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
        deviceFile_ = DeviceFileOn(root_.path());
        std::filesystem::create_directories(std::filesystem::path(deviceFile_).parent_path());
        ResetProcessValues();
    }
    void TearDown() override { ::unsetenv("OSTREL_MACHINE"); }

    void WriteDeviceFile(const std::string& text) {
        std::ofstream(deviceFile_, std::ios::binary | std::ios::trunc) << text;
    }

    hosttest::TempRoot root_;
    std::string deviceFile_;
};

} // namespace perftest

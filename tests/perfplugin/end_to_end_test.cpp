// The provider on a live machine through the machine's programs, as an
// administrator runs them: regsvr, wmiquery define, simctl perf on 0, a
// load, and wmiquery's query and watch; after regsvr -u the class's
// provider no longer loads.

#include "simhost_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using hosttest::Program;
using hosttest::ProgramProcess;
using hosttest::SimhostProcess;
using hosttest::TempRoot;

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.WaitReady()) << host_.Output(); }
    void TearDown() override { EXPECT_EQ(host_.Stop(), 0) << host_.Output(); }

    // Runs a program of the machine to its end: its status and what it printed.
    int Run(const std::vector<std::string>& argv, std::string* output) {
        ProgramProcess program(Program{argv, {"OSTREL_MACHINE=" + root_.path()}});
        const int status = program.WaitExit();
        *output = program.Output();
        return status;
    }

    TempRoot root_;
    SimhostProcess host_{root_.path(), {"--memory"}};
};

TEST_F(EndToEndTest, RegisteredProviderListsThePathsOfDiskZeroUntilUnregistered) {
    const std::string module = std::filesystem::canonical(PERFPLUGIN_MODULE).string();
    std::string out;
    ASSERT_EQ(Run({REGSVR_PATH, module}, &out), 0) << out;
    EXPECT_EQ(out, "DllRegisterServer in " + module + " succeeded.\n");
    ASSERT_EQ(
        Run({WMIQUERY_PATH, "define", OSTREL_SOURCE_DIR "/tools/qvxpathperfplugin/Win32_OstrelPerf.wmi"},
            &out),
        0)
        << out;
    ASSERT_EQ(Run({SIMCTL_PATH, "perf", "on", "0"}, &out), 0) << out;
    ASSERT_EQ(Run({SIMCTL_PATH, "load", "--disks", "0", "--seconds", "2", "--verify"}, &out), 0) << out;

    ASSERT_EQ(Run({WMIQUERY_PATH, "SELECT * FROM Win32_OstrelPerf"}, &out), 0) << out;
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(
            out.find("Win32_OstrelPerf[" + std::to_string(i) + "]\n  Name = \"" + std::to_string(i) + "\""),
            std::string::npos)
            << out;
    EXPECT_NE(out.find("4 instances"), std::string::npos) << out;
    // The disk's I/O went down the paths to its owning controller.
    const std::regex reads("ReadCount = \"?([1-9][0-9]*)");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), reads), std::sregex_iterator()), 2)
        << out;

    ASSERT_EQ(Run({WMIQUERY_PATH, "watch", "Win32_OstrelPerf", "2"}, &out), 0) << out;
    EXPECT_NE(out.find(" Win32_OstrelPerf Name=3 ReadCount="), std::string::npos) << out;

    ASSERT_EQ(Run({REGSVR_PATH, "-u", module}, &out), 0) << out;
    EXPECT_EQ(out, "DllUnregisterServer in " + module + " succeeded.\n");
    EXPECT_EQ(Run({WMIQUERY_PATH, "SELECT * FROM Win32_OstrelPerf"}, &out), 1);
    EXPECT_NE(out.find("0x80041013"), std::string::npos) << out; // WBEM_E_PROVIDER_LOAD_FAILURE
}

} // namespace

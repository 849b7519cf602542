// Every program of our own, the machine's tooling and the scripts a user
// runs, answers --help with its usage on standard output and exit status 0,
// and an option it lacks with the usage on standard error and exit status 2.
// So do the dialog tools, whose command line is the dialog layer's.  The
// other product tools keep the texts and codes they have always had and are
// not listed here.
#include "run_program.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Tool {
    const char* name;
    std::string path;
    std::string usage; // how its usage begins
};

const std::string kSource = OSTREL_SOURCE_DIR;

// A program of the build; its usage names it.
Tool Built(const char* name, const char* path) {
    return {name, path, std::string("usage: ") + name};
}

// A dialog tool of the build; its usage names it as it was started.
Tool Dialog(const char* name, const char* path) {
    return {name, path, std::string("usage: ") + path + " [--ui script|tui]"};
}

// A script of the checkout; its usage names it as it was started.
Tool Script(const char* name, const std::string& file) {
    return {name, kSource + "/" + file, "usage: " + kSource + "/" + file};
}

const Tool kTools[] = {
    Built("simhost", SIMHOST_PATH),
    Built("simctl", SIMCTL_PATH),
    Built("ostrel", OSTREL_PATH),
    Built("svcrun", SVCRUN_PATH),
    Built("regsvr", REGSVR_PATH),
    Built("wmiquery", WMIQUERY_PATH),
    Built("qvxclient", QVXCLIENT_PATH),
    Dialog("keyclear", KEYCLEAR_PATH),
    Dialog("OstrelLogAnalyzer", LOGANALYZER_PATH),
    Dialog("fcportview", FCPORTVIEW_PATH),
    Script("soak", "scripts/soak.sh"),
    Script("topology", "scripts/topology.sh"),
    Script("setup", "scripts/setup.sh"),
    Script("build", "scripts/build.sh"),
    Script("check_format", "scripts/check-format.sh"),
    Script("check_install", "scripts/check-install.sh"),
    Script("gen_scramble_tables", "scripts/gen_scramble_tables.py"),
    Script("lanecheck_rate", "bench/lanecheck_rate.sh"),
};

void PrintTo(const Tool& tool, std::ostream* os) {
    *os << tool.name;
}

class UsageTest : public ::testing::TestWithParam<Tool> {
protected:
    // Run in an empty folder that is also the machine root, so that no program
    // reaches a machine and one that took the word for a file name writes there.
    clitest::Ran Run(const std::string& argument) {
        return clitest::RunProgram({GetParam().path, argument}, {"OSTREL_MACHINE=" + root_.path()}, "",
                                   root_.path());
    }
    hosttest::TempRoot root_;
};

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

TEST_P(UsageTest, HelpPrintsTheUsageOnStandardOutput) {
    const clitest::Ran ran = Run("--help");
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(StartsWith(ran.out, GetParam().usage)) << ran.out;
    EXPECT_EQ(ran.err, "");
}

TEST_P(UsageTest, ABadOptionPrintsTheUsageOnStandardErrorAndExitsTwo) {
    const clitest::Ran ran = Run("--no-such-option");
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    EXPECT_TRUE(StartsWith(ran.err, GetParam().usage)) << ran.err;
    EXPECT_EQ(ran.out, "");
}

INSTANTIATE_TEST_SUITE_P(OurPrograms, UsageTest, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<Tool>& p) { return std::string(p.param.name); });

} // namespace

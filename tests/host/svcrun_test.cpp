// svcrun: a program run as a Type=notify service (svcprobe, a tiny service
// under the dispatcher): its notifications printed, a control passed on,
// SIGTERM and SIGINT passed on as SIGTERM, its exit status; svcrun control
// and svcrun's refusals.
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

namespace hosttest {
namespace {

// The service's pid as svcrun announces it.
pid_t ServicePid(const std::string& output) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("svcrun: started svcprobe as pid ([0-9]+)\n")))
        return -1;
    return static_cast<pid_t>(std::stoi(match[1]));
}

int RunControl(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {SVCRUN_PATH, "control"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramProcess control(Program{argv, {}});
    const int status = control.WaitExit();
    *output = control.Output();
    return status;
}

class Svcrun : public ::testing::TestWithParam<int> {};

TEST_P(Svcrun, RunsAServiceUntilItStopsAndEndsWithItsStatus) {
    ProgramProcess svc(Program{{SVCRUN_PATH, SVCPROBE_PATH, "service", "5"}, {"NOTIFY_SOCKET"}});
    ASSERT_TRUE(svc.WaitForOutput("svcrun: started svcprobe as pid ")) << svc.Output();
    ASSERT_TRUE(svc.WaitForOutput("\n")) << svc.Output();
    const pid_t service = ServicePid(svc.Output());
    ASSERT_GT(service, 0) << svc.Output();
    // One line each: the service's own output may come between them.
    ASSERT_TRUE(svc.WaitForOutput("svcrun: svcprobe: READY=1\n")) << svc.Output();
    ASSERT_TRUE(svc.WaitForOutput("svcrun: svcprobe: MAINPID=" + std::to_string(service) + "\n"))
        << svc.Output();
    EXPECT_NE(std::string::npos, svc.Output().find("svcrun: svcprobe: STATUS=starting\n")) << svc.Output();

    // A control goes to the service, which sees it on its dispatcher.
    std::string said;
    EXPECT_EQ(0, RunControl({std::to_string(service), "199"}, &said)) << said;
    EXPECT_TRUE(svc.WaitForOutput("control #1 199 on the dispatcher's thread\n")) << svc.Output();

    // A stop signal to svcrun reaches the service as SIGTERM: a stop control.
    ASSERT_EQ(0, ::kill(svc.pid(), GetParam()));
    EXPECT_EQ(5, svc.WaitExit()) << svc.Output();
    const std::string out = svc.Output();
    EXPECT_NE(std::string::npos, out.find("control #2 1 on the dispatcher's thread\n")) << out;
    EXPECT_NE(std::string::npos, out.find("svcrun: svcprobe: STOPPING=1\n")) << out;
    EXPECT_NE(std::string::npos, out.find("dispatcher: returned\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(StopSignals, Svcrun, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST(SvcrunProgram, AProgramThatCannotRunEndsWith127) {
    ProgramProcess svc(Program{{SVCRUN_PATH, "/nonexistent/program"}, {}});
    EXPECT_EQ(127, svc.WaitExit());
    EXPECT_NE(std::string::npos, svc.Output().find("svcrun: cannot run /nonexistent/program"))
        << svc.Output();
    EXPECT_EQ(std::string::npos, svc.Output().find("svcrun: started")) << svc.Output();
}

TEST(SvcrunProgram, ARefusedControlOrUsageSaysWhy) {
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* says;
    } rows[] = {
        {{"1", "127"}, 2, "a control is a number from 128 to 255"},
        {{"1", "256"}, 2, "a control is a number from 128 to 255"},
        {{"x", "199"}, 2, "not a process id"},
        {{"1"}, 2, "usage: svcrun"},
    };
    for (const Row& row : rows) {
        std::string output;
        EXPECT_EQ(row.status, RunControl(row.args, &output)) << output;
        EXPECT_NE(std::string::npos, output.find(row.says)) << output;
    }
    ProgramProcess bare(Program{{SVCRUN_PATH}, {}});
    EXPECT_EQ(2, bare.WaitExit());
}

} // namespace
} // namespace hosttest

// The analyzer on the driver log of a real machine: simhost started on a
// machine root of the test's, the agent started in a folder of the test's,
// and the driver log it copies out of the driver that the machine's start
// loaded.
#include "QVXLogAnalyzer.h"
#include "QVXLogAnalyzerDlg.h"
#include "loganalyzer_test_support.h"
#include "simhost_process.h"
#include "ui_fake_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace qvxlog_test {
namespace {

using qvxlog::CQVXLogAnalyzerDlg;

TEST(MachineDriverLog, LoadTimeListFillsFromTheDriversLoadLine) {
    hosttest::TempRoot machine;
    hosttest::TempRoot folder;
    hosttest::SimhostProcess host(machine.path(), {"--memory"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    const std::string command = "cd '" + folder.path() + "' && exec '" + OSTRELSRV_PATH + "'";
    hosttest::ProgramProcess agent(
        hosttest::Program{{"/bin/sh", "-c", command}, {"OSTREL_MACHINE=" + machine.path()}});
    // The first copy follows the agent's first census, which inspects every
    // drive and path of the machine: seconds on a loaded host.
    const std::string log = folder / "ostreldsm.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadText(log).find("MLAN TRACE NEXT ENTRY") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    agent.Stop();
    EXPECT_EQ(0, host.Stop()) << host.Output();
    const std::string text = ReadText(log);
    ASSERT_NE(text.find("MLAN TRACE NEXT ENTRY"), std::string::npos) << agent.Output();

    uitest::FakeServices services;
    services.fileAnswers.push_back({log});
    qvxlog::CQVXLogAnalyzerApp app;
    CQVXLogAnalyzerDlg dlg;
    dlg.Create();
    ASSERT_TRUE(dlg.Click(IDC_BROWSE));
    ASSERT_TRUE(dlg.DoubleClick(IDC_LIST_FILES, 0));
    ASSERT_EQ(log, dlg.Log().path);
    // One load of the driver; the greatest stamp up to its line is its own,
    // the first the driver wrote.
    auto& loadTimes = *static_cast<ui::ListBox*>(dlg.GetDlgItem(IDC_LIST_LOADTIME));
    ASSERT_EQ(1, loadTimes.GetCount()) << text;
    // The driver's load-time line, as the agent copied it, and its stamp.
    std::smatch loadLine;
    ASSERT_TRUE(std::regex_search(
        text, loadLine,
        std::regex(R"((?:^|\n)(\d\d/\d\d \d\d:\d\d:\d\d) DriverEntry\(\d+\): Target OS Version \d+\.\n)")))
        << text;
    EXPECT_EQ(loadLine[1].str(), loadTimes.GetText(0));
}

} // namespace
} // namespace qvxlog_test

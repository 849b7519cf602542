// fcportview against a live machine: a simhost of the test's own (LUN data in
// memory), the program run with the script front end, and its transcript in
// both views compared with the golden one beside this file; then the program
// in a terminal through tmux.
//
//   fc0    (FC, port 2: host2)    ---- A0, B0, X0
//   iscsi0 (iSCSI, port 3: host3) ---- A1, B1
#include "golden_transcript.h"
#include "fc_tree.h"
#include "simhost_process.h"
#include "tmux_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using hosttest::Program;
using hosttest::ProgramProcess;
using hosttest::SimhostProcess;
using hosttest::TempRoot;

void ExpectGolden(const std::string& name, const std::string& transcript) {
    golden::ExpectTranscript(FCPORTVIEW_GOLDEN_DIR, "fcportview", name, transcript);
}

// fcportview --ui script with the script on its standard input; its
// transcript (standard output and error).
std::string RunFcportview(const std::vector<std::string>& env, const std::string& folder,
                          const std::string& script) {
    const std::string input = folder + "/fcportview-script.txt";
    std::ofstream(input, std::ios::binary) << script;
    ProgramProcess tool(
        Program{{"/bin/sh", "-c", "exec \"$0\" --ui script < \"$1\"", FCPORTVIEW_PATH, input}, env});
    EXPECT_EQ(0, tool.WaitExit());
    return tool.Output();
}

TEST(FcportviewLive, BothViewsOfTheMachinesHbas) {
    TempRoot root;
    SimhostProcess host(root.path(), {"--memory"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    const std::string transcript =
        RunFcportview({"OSTREL_MACHINE=" + root.path(), "OSTREL_SYSFS"}, root.path(),
                      "show 1001\nclick 1002\nshow 1001\nclick 1002\nshow 1001\nsyscommand 16\n");
    ExpectGolden("live-views", transcript);
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

// Where the machine is not running and OSTREL_SYSFS names a tree without
// HBAs, the tree is empty.
TEST(FcportviewLive, NoHbasIsAnEmptyTree) {
    fctest::FakeTree tree;
    tree.Write("class/scsi_host/host0/proc_name", "ahci");
    const std::string transcript = RunFcportview({"OSTREL_SYSFS=" + tree.root()}, tree.root(), "show 1001\n");
    ExpectGolden("no-hba", transcript);
}

TEST(FcportviewTerminal, ShowsTheHbaAndItsDetailsThenCloses) {
    fctest::FakeTree tree;
    tree.AddFcHost(2, fctest::FcHostFiles{});
    uitest::TmuxSession tui({FCPORTVIEW_PATH, "--ui", "tui"}, 100, 40, {"OSTREL_SYSFS=" + tree.root()});
    ASSERT_TRUE(tui.Started()) << "tmux is needed (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tui.WaitFor("KORVAL OstrelDSM fcportview", &pane)) << pane;
    ASSERT_TRUE(tui.WaitFor("HBA 0", &pane)) << pane;
    EXPECT_EQ(std::string::npos, pane.find("Port Type:")) << pane;
    // The check box has the focus first: Space ticks it.
    tui.SendKeys({"Space"});
    ASSERT_TRUE(tui.WaitFor("Port Type:", &pane)) << pane;
    tui.SendKeys({"F10"});
    ASSERT_TRUE(tui.WaitFor("About fcportview...", &pane)) << pane;
    tui.SendKeys({"Enter"}); // Close, the menu's first item
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
}

} // namespace

// keyclear in a terminal: the terminal front end under tmux, on a live
// machine of the test's own, driven by keys as a person would.
#include "simhost_process.h"
#include "tmux_session.h"

#include <gtest/gtest.h>

namespace resvman::testing {
namespace {

TEST(KeyclearTerminalTest, ReadKeysAndClose) {
    hosttest::TempRoot root;
    hosttest::SimhostProcess host(root.path(), {"--memory"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();

    uitest::TmuxSession tui({KEYCLEAR_PATH, "--ui", "tui"}, 100, 40, {"OSTREL_MACHINE=" + root.path()});
    ASSERT_TRUE(tui.Started()) << "tmux is needed (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tui.WaitFor("Ostrel PR Tool", &pane)) << pane;
    ASSERT_TRUE(tui.WaitFor("CLEAR PR KEYS", &pane)) << pane;

    // The focus starts on the device number (1002), the first box.
    tui.SendText("0");
    tui.SendKeys({"Tab"});
    tui.SendText("0");
    tui.SendKeys({"Tab", "Enter"}); // the command list opens
    ASSERT_TRUE(tui.WaitFor("Clear Reservation", &pane)) << pane;
    tui.SendKeys({"Enter"}); // its first command
    ASSERT_TRUE(tui.WaitFor("Read Persistent Reservation or Registraion Key", &pane)) << pane;
    tui.SendKeys({"Tab", "Enter"}); // Execute
    EXPECT_TRUE(tui.WaitFor("Command Completed Successfully", &pane)) << pane;

    tui.SendKeys({"F10"});
    ASSERT_TRUE(tui.WaitFor("About Resvman Tool...", &pane)) << pane;
    tui.SendKeys({"Enter"}); // Close, the menu's first item
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

} // namespace
} // namespace resvman::testing

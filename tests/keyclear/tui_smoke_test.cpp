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
    // The length line ends in line feeds: they end the row, they are not
    // drawn as characters.
    EXPECT_NE(pane.find("Data buffer length: 8h "), std::string::npos) << pane;
    EXPECT_EQ(pane.find("h???"), std::string::npos) << pane;

    tui.SendKeys({"F10"});
    ASSERT_TRUE(tui.WaitFor("About Resvman Tool...", &pane)) << pane;
    tui.SendKeys({"Enter"}); // Close, the menu's first item
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

// Without a machine: the key boxes show what was typed, the logs follow
// their newest lines as a group operation writes them, and Ctrl+C ends the
// dialog.
TEST(KeyclearTerminalTest, KeyBoxesLogsAndCtrlC) {
    hosttest::TempRoot root;
    uitest::TmuxSession tui({KEYCLEAR_PATH, "--ui", "tui"}, 100, 40, {"OSTREL_MACHINE=" + root.path()});
    ASSERT_TRUE(tui.Started()) << "tmux is needed (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tui.WaitFor("Error opening", &pane)) << pane;

    // Device, path, command, Execute: then row A's first box, and its
    // second, which holds several lines.  Row A is the dialog's row 7, its
    // boxes from column 46, 6 apart (the frame takes no column here).
    tui.SendKeys({"Tab", "Tab", "Tab", "Tab"});
    tui.SendText("0xa5");
    tui.SendKeys({"Tab"});
    tui.SendText("1");
    tui.SendKeys({"Enter"});
    tui.SendText("2");
    ASSERT_TRUE(tui.WaitFor("0xA5", &pane)) << pane;
    ASSERT_TRUE(tui.WaitFor(" 12 ", &pane)) << pane;
    EXPECT_EQ(uitest::PaneLine(pane, 7).substr(46, 10), "0xA5  12  ") << pane;

    // Shift-Tab back from that box: row A's first, Execute, the command,
    // the path, the device, then around to Help, Cancel, the two logs,
    // CLEAR PR KEYS, the group's path, last and first device: the check box.
    for (int i = 0; i < 14; ++i)
        tui.SendKeys({"BTab"});
    tui.SendKeys({"Space"});
    ASSERT_TRUE(tui.WaitFor("[x] Clear Persistent Reserve", &pane)) << pane;
    tui.SendKeys({"Tab"});
    tui.SendText("0");
    tui.SendKeys({"Tab"});
    tui.SendText("3");
    tui.SendKeys({"Tab"});
    tui.SendText("0");
    tui.SendKeys({"Tab", "Enter"});
    // Each device's three commands fail on the handle that never opened;
    // the logs show the last device's lines, the newest.
    EXPECT_TRUE(tui.WaitFor("Device Number: 3 Path Number: 0", &pane)) << pane;
    EXPECT_EQ(pane.find("Device Number: 0 Path Number: 0"), std::string::npos) << pane;

    tui.SendKeys({"C-c"});
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
}

} // namespace
} // namespace resvman::testing

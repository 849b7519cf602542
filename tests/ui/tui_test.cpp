// The terminal front end, through tmux: the test dialog drawn, worked by
// keys, refused on a small terminal, closed from its system menu.
#include "tmux_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UiTuiSmoke, TestDialogByKeysThenCloseFromTheSystemMenu) {
    uitest::TmuxSession tmux({UI_TEST_DIALOG_PATH, "--ui", "tui"}, 80, 24);
    ASSERT_TRUE(tmux.Started()) << "tmux is needed for this test (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tmux.WaitFor("Layer Test", &pane)) << pane;
    EXPECT_NE(pane.find("[ OK ]"), std::string::npos) << pane;
    EXPECT_NE(pane.find("disk1"), std::string::npos) << pane;
    EXPECT_NE(pane.find("Port 1"), std::string::npos) << pane;

    // Typed into the name box (focused first), through the key road.
    tmux.SendText("abc");
    tmux.SendKeys({"BSpace"});
    ASSERT_TRUE(tmux.WaitFor("updates 4 changes 4", &pane)) << pane;
    EXPECT_NE(pane.find("ab"), std::string::npos);

    // Tab to the count box: digits only.
    tmux.SendKeys({"Tab"});
    tmux.SendText("1x2");
    // Tab to the check box; Space ticks it.
    tmux.SendKeys({"Tab", "Space"});
    ASSERT_TRUE(tmux.WaitFor("lock on", &pane)) << pane;
    EXPECT_NE(pane.find("[x] Lock name"), std::string::npos) << pane;
    EXPECT_NE(pane.find("12"), std::string::npos) << pane;

    // The combo box: Enter opens its list, Down and Enter pick the second.
    tmux.SendKeys({"Tab", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("green", &pane)) << pane;
    tmux.SendKeys({"Down", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("colour Blue", &pane)) << pane;

    // A message box is a popup; Escape answers Cancel.  Enter never ends
    // the dialog.
    tmux.SendKeys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("Proceed?", &pane)) << pane;
    tmux.SendKeys({"Escape"});
    ASSERT_TRUE(tmux.WaitFor("asked: cancel", &pane)) << pane;

    // F10: the system menu; About shows the about box, whose OK closes it.
    tmux.SendKeys({"F10"});
    ASSERT_TRUE(tmux.WaitFor("About uitest...", &pane)) << pane;
    tmux.SendKeys({"Down", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("uitest Version 1.0", &pane)) << pane;
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitFor("asked: cancel", &pane)) << pane;
    EXPECT_EQ(pane.find("uitest Version 1.0"), std::string::npos) << pane;

    // F10, Close: the program ends with status 0.
    tmux.SendKeys({"F10", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("[exit 0]", &pane)) << pane;
}

TEST(UiTuiSmoke, SmallTerminalSaysTheSizeItNeedsAndRedrawsWhenResized) {
    uitest::TmuxSession tmux({UI_TEST_DIALOG_PATH}, 60, 15);
    ASSERT_TRUE(tmux.Started()) << "tmux is needed for this test (scripts/setup.sh installs it)";
    std::string pane;
    // Standard input and output are the terminal: tui without being asked.
    ASSERT_TRUE(tmux.WaitFor("this dialog needs 80x22", &pane)) << pane;
    tmux.Resize(80, 24);
    ASSERT_TRUE(tmux.WaitFor("Layer Test", &pane)) << pane;
    tmux.SendKeys({"F10", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("[exit 0]", &pane)) << pane;
}

} // namespace

// The terminal front end, through tmux: the test dialog drawn, worked by
// keys, refused on a small terminal, closed from its system menu.
#include "tmux_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
    // "asked: cancel" stood there before: wait for the box to go.
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitForGone("uitest Version 1.0", &pane)) << pane;
    EXPECT_NE(pane.find("asked: cancel"), std::string::npos) << pane;

    // F10, Close: the program ends with status 0.
    tmux.SendKeys({"F10", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("[exit 0]", &pane)) << pane;
}

TEST(UiTuiSmoke, ListViewRowTipShowsOnTheBottomLine) {
    uitest::TmuxSession tmux({UI_TEST_DIALOG_PATH, "--ui", "tui"}, 80, 24);
    ASSERT_TRUE(tmux.Started()) << "tmux is needed for this test (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tmux.WaitFor("Layer Test", &pane)) << pane;
    EXPECT_EQ(pane.find("tip: "), std::string::npos) << pane;
    // Name, then Count, Lock, Colour, Note, Files, Picks: the disk list.
    tmux.SendKeys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
    ASSERT_TRUE(tmux.WaitFor("tip: disk0 is Active", &pane)) << pane;
    tmux.SendKeys({"Down"});
    ASSERT_TRUE(tmux.WaitFor("tip: disk1 is Failed", &pane)) << pane;
    // The dialog's last line (row 21 of 22) holds it.
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = pane.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(pane.substr(from, at - from));
    ASSERT_GT(lines.size(), 21u) << pane;
    EXPECT_EQ(0u, lines[21].find("tip: disk1 is Failed")) << pane;
    // Leaving the list takes the tip away.
    tmux.SendKeys({"Tab"});
    ASSERT_TRUE(tmux.WaitFor("Port 1", &pane)) << pane;
    EXPECT_TRUE(tmux.WaitForGone("tip: ", &pane)) << pane;
    tmux.SendKeys({"F10", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("[exit 0]", &pane)) << pane;
}

// Two list dialogs one after the other, their list boxes at one address:
// the second, filled with more lines than the first before it is drawn,
// starts at its top like any list filled before it is drawn.
TEST(UiTuiSmoke, AListInANewDialogStartsAtItsTop) {
    uitest::TmuxSession tmux({UI_TEST_LISTS_PATH, "--ui", "tui"}, 80, 24);
    ASSERT_TRUE(tmux.Started()) << "tmux is needed for this test (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tmux.WaitFor("line 03", &pane)) << pane;
    EXPECT_NE(pane.find("line 01"), std::string::npos) << pane;
    // OK (focused) closes it; the second shows its first four lines.
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitFor("line 04", &pane)) << pane;
    EXPECT_NE(pane.find("line 01"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("line 30"), std::string::npos) << pane;
    tmux.SendKeys({"Enter"});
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

namespace {

// A folder of the test's own, removed at the end.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/ostrel-ui-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    void Touch(const std::string& name) { std::ofstream(path_ + "/" + name) << "x\n"; }

private:
    std::string path_;
};

TEST(UiTuiSmoke, FilePickerListsWhatTheFilterTakesAndAnswersMarkedFiles) {
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    for (const char* name : {"a.log", "b.txt", "c.cab"})
        folder.Touch(name);
    std::filesystem::create_directory(folder.path() + "/sub");
    uitest::TmuxSession tmux({UI_TEST_DIALOG_PATH, "--ui", "tui"}, 80, 24, {}, folder.path());
    ASSERT_TRUE(tmux.Started()) << "tmux is needed for this test (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tmux.WaitFor("Layer Test", &pane)) << pane;
    // Shift-Tab goes backwards: Help, Cancel, OK, Ask, Open.
    tmux.SendKeys({"BTab", "BTab", "BTab", "BTab", "BTab", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("Filter: Logs", &pane)) << pane;
    EXPECT_NE(pane.find("a.log"), std::string::npos) << pane;
    EXPECT_NE(pane.find("b.txt"), std::string::npos) << pane;
    EXPECT_NE(pane.find("sub/"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("c.cab"), std::string::npos) << pane;
    // "..", "sub/", a.log, b.txt: mark the two files, accept.
    tmux.SendKeys({"Down", "Down", "Space", "Down", "Space", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("opened 2", &pane)) << pane;
    // Full paths, sorted into the list ('/' before letters).
    EXPECT_NE(pane.find("/tmp/ostrel-ui-"), std::string::npos) << pane;
    // The next filter shows every file; Escape cancels.
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitFor("Filter: Logs", &pane)) << pane;
    tmux.SendKeys({"F4"});
    ASSERT_TRUE(tmux.WaitFor("c.cab", &pane)) << pane;
    tmux.SendKeys({"Escape"});
    ASSERT_TRUE(tmux.WaitFor("open cancelled", &pane)) << pane;
    tmux.SendKeys({"F10", "Enter"});
    ASSERT_TRUE(tmux.WaitFor("[exit 0]", &pane)) << pane;
}

} // namespace

// The analyzer in a terminal: the program under tmux in 160 x 48, a log
// picked with the file picker, loaded, searched, a row's tip on the
// bottom line, and F10 then Close.
#include "loganalyzer_test_support.h"
#include "tmux_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvxlog_test {
namespace {

std::string LastLine(const std::string& pane) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = pane.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(pane.substr(from, at - from));
    return lines.size() >= 48 ? lines[47] : std::string();
}

TEST(LogAnalyzerTerminalTest, PickLoadSearchAndClose) {
    TempFolder folder;
    folder.Write("qvx.log", FixtureLog());
    uitest::TmuxSession tui({LOGANALYZER_PATH, "--ui", "tui"}, 160, 48, {}, folder.Path());
    ASSERT_TRUE(tui.Started()) << "tmux is needed (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tui.WaitFor("Ostrel Log Analyzer 1.3 (Beta)", &pane)) << pane;
    ASSERT_TRUE(tui.WaitFor("Copy to Clipboard", &pane)) << pane;

    // Browse (focused first): the picker starts on the cabinets; F4 takes
    // the logs, Down highlights qvx.log and Enter takes it (the initial
    // name "*.cab" is a pattern, not a file to answer).
    tui.SendKeys({"Enter"});
    ASSERT_TRUE(tui.WaitFor("Filter: qvx cab files", &pane)) << pane;
    tui.SendKeys({"F4"});
    ASSERT_TRUE(tui.WaitFor("Filter: qvx log files", &pane)) << pane;
    ASSERT_NE(pane.find("qvx.log"), std::string::npos) << pane;
    tui.SendKeys({"Down", "Enter"});
    ASSERT_TRUE(tui.WaitFor("Files added to list", &pane)) << pane;
    tui.SendKeys({"Enter"});

    // The loaded path, "Log Files", the list: Enter loads its entry.
    tui.SendKeys({"Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(tui.WaitFor("Logs loaded in memory", &pane)) << pane;
    tui.SendKeys({"Enter"});
    ASSERT_TRUE(tui.WaitFor("60050768FFFF0001", &pane)) << pane;

    // The selected file's path, then "LUN ID >>".
    tui.SendKeys({"Tab", "Tab", "Enter"});
    // Five buttons, six value lists, targets, terms, keywords, the keyword
    // box and its button: then Search.
    for (int i = 0; i < 17; ++i)
        tui.SendKeys({"Tab"});
    tui.SendKeys({"Enter"});
    ASSERT_TRUE(tui.WaitFor("GmRetry(88)", &pane)) << pane;
    EXPECT_NE(pane.find("GmReserve(700)"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("GmTarget(5)"), std::string::npos) << pane;

    // Copy, the range's buttons and combo boxes: the list view.  Its
    // second row's tip shows on the bottom line.
    for (int i = 0; i < 6; ++i)
        tui.SendKeys({"Tab"});
    tui.SendKeys({"Down"});
    ASSERT_TRUE(tui.WaitFor("\"oldState 1\" : Old state", &pane)) << pane;
    EXPECT_EQ(0u, LastLine(pane).find("04/12 10:11:13 GmSetPathState(455)")) << pane;

    tui.SendKeys({"F10"});
    ASSERT_TRUE(tui.WaitFor("About OstrelLogAnalyzer...", &pane)) << pane;
    tui.SendKeys({"Enter"}); // Close, the menu's first item
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
}

// The picker's name box comes with its "*.cab" selected: a name typed
// replaces it, as does Backspace, and Enter opens what the box names.
TEST(LogAnalyzerTerminalTest, ANameTypedIntoThePickerReplacesItsPattern) {
    TempFolder folder;
    folder.Write("qvx.log", FixtureLog());
    uitest::TmuxSession tui({LOGANALYZER_PATH, "--ui", "tui"}, 160, 48, {}, folder.Path());
    ASSERT_TRUE(tui.Started()) << "tmux is needed (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tui.WaitFor("Copy to Clipboard", &pane)) << pane;
    for (bool backspace : {false, true}) {
        tui.SendKeys({"Enter"}); // Browse, focused
        ASSERT_TRUE(tui.WaitFor("Filter: qvx cab files", &pane)) << pane;
        ASSERT_NE(pane.find(folder.Path() + "/*.cab"), std::string::npos) << pane;
        if (backspace) {
            tui.SendKeys({"BSpace"});
            ASSERT_TRUE(tui.WaitForGone(folder.Path() + "/*.cab", &pane)) << pane;
        }
        tui.SendText("qvx.log");
        ASSERT_TRUE(tui.WaitFor(folder.Path() + "/qvx.log", &pane)) << pane;
        tui.SendKeys({"Enter"});
        ASSERT_TRUE(tui.WaitFor("Files added to list", &pane)) << backspace << "\n" << pane;
        tui.SendKeys({"Enter"});
        ASSERT_TRUE(tui.WaitForGone("Files added to list", &pane)) << pane;
    }
    tui.SendKeys({"F10", "Enter"});
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
}

// A LUN identifier wider than its list: Right scrolls the list sideways
// until its end shows, Left back; the frame marks the hidden side.
TEST(LogAnalyzerTerminalTest, WideLunIdentifierScrollsIntoView) {
    const std::string serial = "60050768018E82F0A000000000000123"; // 32 characters, the list shows 24
    TempFolder folder;
    folder.Write("qvx.log", "04/12 10:11:13 GmSetPathState(455) MPD-002-" + serial +
                                " Path 03000100 oldState 1, newState 2.\n");
    uitest::TmuxSession tui({LOGANALYZER_PATH, "--ui", "tui"}, 160, 48, {}, folder.Path());
    ASSERT_TRUE(tui.Started()) << "tmux is needed (scripts/setup.sh installs it)";
    std::string pane;
    ASSERT_TRUE(tui.WaitFor("Copy to Clipboard", &pane)) << pane;
    tui.SendKeys({"Enter"});
    ASSERT_TRUE(tui.WaitFor("Filter: qvx cab files", &pane)) << pane;
    tui.SendKeys({"F4"});
    ASSERT_TRUE(tui.WaitFor("Filter: qvx log files", &pane)) << pane;
    tui.SendKeys({"Down", "Enter"});
    ASSERT_TRUE(tui.WaitFor("Files added to list", &pane)) << pane;
    tui.SendKeys({"Enter", "Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(tui.WaitFor("Logs loaded in memory", &pane)) << pane;
    tui.SendKeys({"Enter"});
    ASSERT_TRUE(tui.WaitFor(serial.substr(0, 24), &pane)) << pane;
    EXPECT_EQ(pane.find(serial), std::string::npos) << pane;

    // The selected file's path, six buttons: the LUN list.
    for (int i = 0; i < 8; ++i)
        tui.SendKeys({"Tab"});
    for (int i = 0; i < 8; ++i)
        tui.SendKeys({"Right"});
    ASSERT_TRUE(tui.WaitFor(serial.substr(8), &pane)) << pane;
    // The list's frame: rows 3 to 8 from column 40.
    EXPECT_EQ(uitest::PaneLine(pane, 8).substr(41, 1), "<") << pane;
    // No further than the widest line's end.
    tui.SendKeys({"Right", "Right", "Left", "Left", "Left", "Left", "Left", "Left", "Left", "Left"});
    EXPECT_TRUE(tui.WaitFor(serial.substr(0, 24), &pane)) << pane;

    tui.SendKeys({"F10", "Enter"});
    EXPECT_TRUE(tui.WaitFor("[exit 0]", &pane)) << pane;
}

} // namespace
} // namespace qvxlog_test

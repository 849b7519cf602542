// Dialogs: command routing, the system menu, colour requests, menus, file
// dialogs and their filters, key names.
#include "test_dialog.h"
#include "ui_fake_services.h"

#include "ui/file_filter.h"
#include "ui/menu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

using uitest::CTestDlg;

TEST(DialogRouting, HelpGoesToTheApplicationWhichHasNoHelp) {
    // Declared before the dialog, so it is installed before the dialog exists and taken out only
    // after the dialog is destroyed; the boxes raised in between are recorded here.
    uitest::FakeServices services;
    uitest::CTestApp app;
    CTestDlg dialog;
    dialog.Create();
    ASSERT_TRUE(dialog.Click(static_cast<int>(ui::ID_HELP)));
    // ASSERT rather than EXPECT: with no box recorded, the reads of boxes[0] below would be out of
    // range.
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_EQ(services.boxes[0].text, "No help is available.");
    EXPECT_EQ(services.boxes[0].caption, "uitest");
    EXPECT_FALSE(dialog.HasEnded());
}

// One way of trying to end the dialog. A 0 in click or command skips that step, so each row drives
// one route only.
struct EndCase {
    const char* name;
    int click;        // a button to click, or 0
    unsigned command; // a system command, or 0
    int result;       // -1: still open
};

// Its name in test listings.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state: each case builds its own services and dialog in the test body, so nothing
// carries over between rows.
class DialogEnd : public testing::TestWithParam<EndCase> {};

TEST_P(DialogEnd, EndsOnlyByItsButtonsAndClose) {
    const EndCase& c = GetParam();
    uitest::FakeServices services;
    CTestDlg dialog;
    dialog.Create();
    if (c.click != 0)
        dialog.Click(c.click);
    if (c.command != 0)
        dialog.OnSysCommand(c.command);
    // GetResult is read only once the dialog has ended; -1 stands for still open. The Close row
    // skips the click, sends SC_CLOSE and expects IDCANCEL, while PlainButton clicks IDC_ASK,
    // leaves HasEnded false and so yields -1.
    EXPECT_EQ(dialog.HasEnded() ? dialog.GetResult() : -1, c.result);
}

// The name field becomes part of the test's name, so it must be unique in this list and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DialogEnd,
                         testing::Values(EndCase{"Ok", ui::IDOK, 0, ui::IDOK},
                                         EndCase{"Cancel", ui::IDCANCEL, 0, ui::IDCANCEL},
                                         EndCase{"Close", 0, ui::SC_CLOSE, ui::IDCANCEL},
                                         EndCase{"AboutShowsABox", 0, ui::IDM_ABOUTBOX, -1},
                                         EndCase{"OtherSystemCommand", 0, 0xF020, -1},
                                         EndCase{"PlainButton", uitest::IDC_ASK, 0, -1}),
                         [](const testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

TEST(DialogRouting, SystemMenuHasCloseThenTheToolsAbout) {
    uitest::FakeServices services;
    CTestDlg dialog;
    dialog.Create();
    const std::vector<ui::MenuItem>& items = dialog.GetSystemMenu().Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, ui::SC_CLOSE);
    EXPECT_EQ(items[1].flags, ui::MF_SEPARATOR);
    EXPECT_EQ(items[2].id, 16u);
    dialog.OnSysCommand(16);
    // The fake RunModal records the title and ends the dialog with IDOK at once, so the system
    // command returns here without waiting for a user.
    EXPECT_EQ(services.modals, (std::vector<std::string>{"About uitest"}));
}

TEST(DialogRouting, TableMakesControlsWithTheirStates) {
    uitest::FakeServices services;
    CTestDlg dialog;
    EXPECT_EQ(dialog.GetDlgItem(uitest::IDC_NAME), nullptr); // nothing before Create
    dialog.Create();
    ui::Control* note = dialog.GetDlgItem(uitest::IDC_NOTE);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->Kind(), ui::ControlKind::Edit);
    EXPECT_TRUE(static_cast<ui::Edit*>(note)->IsReadOnly());
    EXPECT_EQ(note->GetLayout().height, 4);
    EXPECT_EQ(dialog.GetFocus(), dialog.GetDlgItem(uitest::IDC_NAME)); // the first that takes the focus
    // The check box disables the name box; a disabled control takes no keys.
    ASSERT_TRUE(dialog.Click(uitest::IDC_LOCK));
    EXPECT_FALSE(dialog.GetDlgItem(uitest::IDC_NAME)->IsWindowEnabled());
    EXPECT_FALSE(dialog.PressKey(uitest::IDC_NAME, ui::KeyForChar('a')));
    ui::Control* ask = dialog.GetDlgItem(uitest::IDC_ASK);
    ask->ShowWindow(false);
    // A hidden control refuses a click, as the disabled one above refuses a key.
    EXPECT_FALSE(dialog.Click(uitest::IDC_ASK));
    // The text is kept as set, mnemonic ampersand included, even while the control is hidden.
    ask->SetWindowText("&Ask again");
    EXPECT_EQ(ask->GetWindowText(), "&Ask again");
}

// An edit with a look of its own, as a tool's derived control has.
class TintedEdit : public ui::Edit {
public:
    bool OnCtlColor(ui::CtlColor* color) override {
        color->background = ui::Rgb(219, 247, 220);
        return true;
    }
};

// Controls 1 and 2 are bound to the TintedEdit members, and 3 stays a plain static, so the test
// can compare a control that has its own colour with one that has none.
class TintDialog : public ui::Dialog {
public:
    TintDialog()
        : ui::Dialog(ui::DialogTemplate{1,
                                        "tint",
                                        5,
                                        40,
                                        {{1, ui::ControlKind::Edit, "", 0, {1, 1, 1, 8}},
                                         {2, ui::ControlKind::Edit, "", 0, {1, 10, 1, 8}},
                                         {3, ui::ControlKind::Static, "", 0, {2, 1, 1, 8}}}}) {
        // Attaching in the constructor body is early enough for Create and late enough for the
        // members, which are constructed before the body runs.
        Attach(1, first);
        Attach(2, second);
    }
    bool OnCtlColor(ui::Control& control, ui::CtlColor* color) override {
        if (!answer || control.GetDlgCtrlID() == 3)
            return false;
        color->background = ui::Rgb(200, 200, 100);
        return true; // not passed on: the control's own look is hidden
    }
    TintedEdit first, second;
    bool answer = true;
};

TEST(DialogColour, TheDialogIsAskedFirstAndMayKeepTheRequest) {
    uitest::FakeServices services;
    TintDialog dialog;
    dialog.Create();
    ui::CtlColor color;
    // Both the dialog and the control could answer here; the dialog's 200, 200, 100 wins over the
    // edit's 219, 247, 220.
    ASSERT_TRUE(dialog.GetControlColor(dialog.first, &color));
    EXPECT_EQ(color.background, ui::Rgb(200, 200, 100));
    dialog.answer = false;
    ASSERT_TRUE(dialog.GetControlColor(dialog.second, &color));
    EXPECT_EQ(color.background, ui::Rgb(219, 247, 220));
    // Neither the dialog nor the plain static supplies a colour, so the request as a whole answers
    // false.
    EXPECT_FALSE(dialog.GetControlColor(*dialog.GetDlgItem(3), &color));
}

TEST(DialogMenus, PopupMenuGivesOnlyEnabledCommands) {
    uitest::FakeServices services;
    CTestDlg dialog;
    dialog.Create();
    // Nothing selected: Drop is grayed and cannot be chosen.
    services.menuAnswers = {uitest::IDM_DISK_DROP, uitest::IDM_DISK_SHOW};
    // The fake returns the Drop id without looking at its flags, so the refusal must come from the
    // code that asked. The menu still counts as shown, and the list keeps its three items.
    ASSERT_TRUE(dialog.ContextMenu(uitest::IDC_DISKS));
    EXPECT_EQ(static_cast<ui::ListView*>(dialog.GetDlgItem(uitest::IDC_DISKS))->GetItemCount(), 3);
    // Checked before the second ContextMenu, which records another menu.
    ASSERT_EQ(services.menus.size(), 1u);
    EXPECT_EQ(services.menus[0][2].flags, ui::MF_GRAYED);
    // Takes the second queued answer, Show, which is enabled and therefore runs.
    ASSERT_TRUE(dialog.ContextMenu(uitest::IDC_DISKS));
    EXPECT_EQ(dialog.GetDlgItem(uitest::IDC_STATUS)->GetWindowText(), "disks 3");
    ui::PopupMenu menu;
    menu.AppendMenu(ui::MF_STRING, 5, "Con&vert");
    EXPECT_TRUE(menu.EnableMenuItem(5, false));
    // The answer tells whether the id was found: 5 is in the menu, 6 is not.
    EXPECT_FALSE(menu.EnableMenuItem(6, false));
    EXPECT_EQ(menu.Choosable(5), 0u);
    EXPECT_EQ(ui::MenuLabel("Con&vert"), "Convert");
    // A doubled ampersand becomes one literal ampersand; a single one is only a mark and is
    // dropped.
    EXPECT_EQ(ui::MenuLabel("Save && &Quit"), "Save & Quit");
}

TEST(DialogFiles, FileDialogPassesItsRequestAndAnswersPaths) {
    uitest::FakeServices services;
    CTestDlg dialog;
    dialog.Create();
    // One answer for two clicks: the first takes both paths, the second finds the queue empty and
    // is cancelled.
    services.fileAnswers.push_back({"/tmp/a.log", "/tmp/b.txt"});
    ASSERT_TRUE(dialog.Click(uitest::IDC_OPEN));
    ASSERT_EQ(services.fileRequests.size(), 1u);
    // The fake copies the request before filling in the paths, so this is what the dialog asked
    // for.
    EXPECT_EQ(services.fileRequests[0].filter, "Logs|*.log;*.txt|All files|*.*||");
    EXPECT_TRUE(services.fileRequests[0].multiSelect);
    EXPECT_EQ(services.fileRequests[0].defaultExtension, "log");
    EXPECT_EQ(dialog.GetDlgItem(uitest::IDC_STATUS)->GetWindowText(), "opened 2");
    ASSERT_TRUE(dialog.Click(uitest::IDC_OPEN)); // no answer: cancelled
    EXPECT_EQ(dialog.GetDlgItem(uitest::IDC_STATUS)->GetWindowText(), "open cancelled");
}

TEST(FileFilters, FilterStringGivesNamedPatternLists) {
    // Names and pattern lists alternate between bars, and a semicolon separates the patterns of
    // one list.
    std::vector<ui::FileFilter> filters =
        ui::ParseFileFilter("Logs|*.log;qvx.log*|Cabinets|*.cab|All files|*.*||");
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].name, "Logs");
    EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*.log", "qvx.log*"}));
    EXPECT_EQ(filters[2].patterns, (std::vector<std::string>{"*.*"}));
    EXPECT_TRUE(ui::ParseFileFilter("").empty());
    EXPECT_EQ(ui::ParseFileFilter("Only|*.txt").size(), 1u); // without the closing "||"
}

// Here name is the file name being matched, not a label for the case, so it may repeat or be
// empty.
struct PatternCase {
    const char* name;
    const char* pattern;
    bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.name << " " << c.pattern;
}

class FilePattern : public testing::TestWithParam<PatternCase> {};

TEST_P(FilePattern, FollowsTheWindowsRules) {
    EXPECT_EQ(ui::MatchesPattern(GetParam().name, GetParam().pattern), GetParam().matches)
        << GetParam().name << " against " << GetParam().pattern;
}

// A trailing ".*" also accepts a name with no extension: "report" matches "report.*", but
// "reports" does not, as an extra letter is neither a dot nor the end. Letter case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilePattern,
    testing::Values(PatternCase{"README", "*.*", true}, PatternCase{"a.b.c", "*.*", true},
                    PatternCase{"", "*", true}, PatternCase{"qvx.log", "*qvx.log.*", true},
                    PatternCase{"qvx.log.3", "*qvx.log.*", true},
                    PatternCase{"old-qvx.log.12", "*qvx.log.*", true},
                    PatternCase{"qvx.logs", "*qvx.log.*", false},
                    PatternCase{"QVX.LOG.1", "*qvx.log.*", true}, PatternCase{"trace.cab", "*.cab", true},
                    PatternCase{"trace.cab.bak", "*.cab", false}, PatternCase{"a.log", "?.log", true},
                    PatternCase{"ab.log", "?.log", false}, PatternCase{"report", "report.*", true},
                    PatternCase{"reports", "report.*", false}),
    [](const testing::TestParamInfo<PatternCase>& p) {
        // The index keeps names unique after the replacement below: row 1, "a.b.c" with "*.*",
        // becomes "1_a_b_c____".
        std::string id = std::to_string(p.index) + "_" + p.param.name + "_" + p.param.pattern;
        for (char& c : id) {
            // The cast matters because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return id;
    });

TEST(FileFilters, FilterMatchesAnyOfItsPatterns) {
    ui::FileFilter logs{"Logs", {"*.log", "*.txt"}};
    // Fails the first pattern and matches the second, with letter case ignored.
    EXPECT_TRUE(ui::MatchesFilter("a.TXT", logs));
    EXPECT_FALSE(ui::MatchesFilter("a.cab", logs));
}

TEST(KeyNames, NamedKeysAndTypedCharacters) {
    ui::KeyStroke key;
    ASSERT_TRUE(ui::KeyByName("Ctrl+V", &key));
    EXPECT_EQ(key.vk, static_cast<unsigned>('V'));
    // Ctrl with a letter gives its control character: 'V' is 0x56, and its low five bits are 0x16.
    EXPECT_EQ(key.ch, 0x16u);
    EXPECT_TRUE(key.ctrl);
    ASSERT_TRUE(ui::KeyByName("Delete", &key));
    EXPECT_EQ(key.vk, ui::VK_DELETE);
    // Delete types no character, so ch is 0; Backspace below does, with code 8.
    EXPECT_EQ(key.ch, 0u);
    ASSERT_TRUE(ui::KeyByName("Backspace", &key));
    EXPECT_EQ(key.ch, 8u);
    // A modifier with no key after it is refused.
    EXPECT_FALSE(ui::KeyByName("Ctrl+", &key));
    EXPECT_FALSE(ui::KeyByName("F13", &key));
    ui::KeyStroke a = ui::KeyForChar('a');
    // vk names the key by its capital letter, while ch keeps the character as typed.
    EXPECT_EQ(a.vk, static_cast<unsigned>('A'));
    EXPECT_EQ(a.ch, static_cast<unsigned>('a'));
}

} // namespace

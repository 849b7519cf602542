// The edit control: typing, deleting, undo, the clipboard commands, the
// read-only and digits-only styles, its notifications, and the key road.
#include "ui_fake_services.h"

#include "ui/dialog.h"
#include "ui/edit.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Drives one edit control inside a one-control dialog and compares its text, selection, clipboard
// and notification codes with what is expected. A test sets the text and the selection by direct
// calls, then acts through key names, messages or the context menu. The dialog records each code
// the edit sends, those of the test's own SetWindowText included, so a test clears the record
// before it counts. The clipboard is reached through static functions and not through the dialog,
// so the tests that use it also hold a ClipboardReset. The key road tests follow a key from the
// control's own filter to the dialog's filter and then to the edit.
constexpr int kEdit = 10;

// One edit, and the notifications it sent, in order.
class RecordingDialog : public ui::Dialog {
public:
    explicit RecordingDialog(unsigned style)
        : ui::Dialog(ui::DialogTemplate{
              1, "edit", 5, 40, {{kEdit, ui::ControlKind::Edit, "", style, {1, 1, 1, 30}}}}) {}
    // The code is recorded before the base class handles it, and the base class's answer is passed
    // on, so recording changes nothing in how the dialog behaves.
    bool OnCommand(int id, int code) override {
        if (id == kEdit)
            codes.push_back(code);
        return ui::Dialog::OnCommand(id, code);
    }
    // The cast is unchecked. It holds because the template declares kEdit as an Edit; the tests
    // call this after Create().
    ui::Edit& edit() { return *static_cast<ui::Edit*>(GetDlgItem(kEdit)); }
    std::vector<int> codes;
};

// Keys as the script names them; "=text" types text.
void Press(ui::Dialog& dialog, const std::vector<std::string>& keys) {
    // The ASSERT macros return from Press alone, not from the test that called it. A key that is
    // refused ends the key list there, and the caller's own checks still run.
    for (const std::string& k : keys) {
        if (k[0] == '=') {
            // Each character is a key press of its own: "=EY" presses E and then Y, which makes
            // two changes in the edit. A bare "=" types nothing.
            for (char c : k.substr(1))
                ASSERT_TRUE(dialog.PressKey(kEdit, ui::KeyForChar(c)));
            continue;
        }
        ui::KeyStroke key;
        // An unknown name fails here with the name in the message, so a misspelt table row is not
        // taken for a key that did nothing.
        ASSERT_TRUE(ui::KeyByName(k.c_str(), &key)) << k;
        ASSERT_TRUE(dialog.PressKey(kEdit, key));
    }
}

// One row of the table below. The rows are filled by position, so a new or moved field means
// changing every row.
struct EditCase {
    // Also the generated test's name, so it has to be unique in the table and made of letters and
    // digits.
    const char* name;
    unsigned style;
    const char* text;
    // Character offsets. Equal values mean a caret without a selection.
    int start, end; // selection before the keys
    std::vector<std::string> keys;
    const char* clipboard; // clipboard text before, or nullptr
    const char* expect;
    int expectStart, expectEnd;
    // Counts changes to the text, not keys: a refused key adds nothing, and an undo counts as a
    // change too.
    int expectChanges;
};

// Its name in test listings.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class EditKeys : public testing::TestWithParam<EditCase> {};

// Runs one row: text and selection are put in place, the record is emptied, the keys are pressed,
// and then all results are read at once.
TEST_P(EditKeys, GiveTextSelectionAndOneNotificationPairPerChange) {
    const EditCase& c = GetParam();
    // Declared before the dialog so that it is destroyed after it.
    uitest::FakeServices services;
    uitest::ClipboardReset clipboard;
    RecordingDialog dialog(c.style);
    dialog.Create();
    dialog.edit().SetWindowText(c.text);
    dialog.edit().SetSel(c.start, c.end);
    // SetWindowText has already sent its own EN_UPDATE and EN_CHANGE. Left in, they would add one
    // pair to every row.
    dialog.codes.clear();
    if (c.clipboard != nullptr)
        ui::Clipboard::SetText(c.clipboard);
    Press(dialog, c.keys);
    // No row expects -1, so a GetSel that left these untouched would fail the checks.
    int start = -1, end = -1;
    dialog.edit().GetSel(&start, &end);
    EXPECT_EQ(dialog.edit().GetWindowText(), c.expect);
    EXPECT_EQ(start, c.expectStart);
    EXPECT_EQ(end, c.expectEnd);
    // Every change: EN_UPDATE, then EN_CHANGE, once.
    std::vector<int> expected;
    // For two changes this builds EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE. Comparing the whole
    // list checks the order as well as the count.
    for (int i = 0; i < c.expectChanges; ++i) {
        expected.push_back(ui::EN_UPDATE);
        expected.push_back(ui::EN_CHANGE);
    }
    EXPECT_EQ(dialog.codes, expected);
}

const unsigned kRO = ui::style::ReadOnly;
const unsigned kNum = ui::style::Number;
const unsigned kML = ui::style::MultiLine;
const unsigned kWR = ui::style::WantReturn;

// TypeOverSelection: 1 to 4 in "hello" is "ell"; E replaces it ("hEo", caret 2), Y follows
// ("hEYo", caret 3). CutThenPasteAtTheEnd: "bc" is cut, End puts the caret at 4 in "adef", the
// paste ends at 6. A line break counts as two characters, so Enter at 1 moves the caret to 3, and
// one Backspace removes both. MultiLineUpKeepsTheColumn: offset 7 is column 2 of the line that
// starts at 5; Up goes to column 2 of the first line, where X gives "abXc" and caret 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditKeys,
    testing::Values(
        EditCase{"TypeOverSelection", 0, "hello", 1, 4, {"=EY"}, nullptr, "hEYo", 3, 3, 2},
        EditCase{"TypeAtCaret", 0, "ac", 1, 1, {"=b"}, nullptr, "abc", 2, 2, 1},
        EditCase{"BackspaceAtStart", 0, "abc", 0, 0, {"Backspace"}, nullptr, "abc", 0, 0, 0},
        EditCase{"BackspaceAtEnd", 0, "abc", 3, 3, {"Backspace"}, nullptr, "ab", 2, 2, 1},
        EditCase{"BackspaceOverSelection", 0, "abcd", 1, 3, {"Backspace"}, nullptr, "ad", 1, 1, 1},
        EditCase{"DeleteAtStart", 0, "abc", 0, 0, {"Delete"}, nullptr, "bc", 0, 0, 1},
        EditCase{"DeleteAtEnd", 0, "abc", 3, 3, {"Delete"}, nullptr, "abc", 3, 3, 0},
        EditCase{"DeleteOverSelection", 0, "abcd", 0, 2, {"Delete"}, nullptr, "cd", 0, 0, 1},
        EditCase{"UndoTakesBackTheChange", 0, "abc", 3, 3, {"=d", "Ctrl+Z"}, nullptr, "abc", 3, 3, 2},
        EditCase{"UndoUndoesItself", 0, "abc", 3, 3, {"=d", "Ctrl+Z", "Ctrl+Z"}, nullptr, "abcd", 4, 4, 3},
        EditCase{"UndoAfterSetTextDoesNothing", 0, "abc", 0, 0, {"Ctrl+Z"}, nullptr, "abc", 0, 0, 0},
        EditCase{"CutThenPasteAtTheEnd",
                 0,
                 "abcdef",
                 1,
                 3,
                 {"Ctrl+X", "End", "Ctrl+V"},
                 nullptr,
                 "adefbc",
                 6,
                 6,
                 2},
        EditCase{"CopyChangesNothing", 0, "abc", 0, 2, {"Ctrl+C"}, nullptr, "abc", 0, 2, 0},
        EditCase{"PasteOverSelection", 0, "abc", 1, 2, {"Ctrl+V"}, "XY", "aXYc", 3, 3, 1},
        EditCase{"PasteOneLineTakesTheFirstLine", 0, "", 0, 0, {"Ctrl+V"}, "x\r\ny", "x", 1, 1, 1},
        EditCase{"SelectAllThenType", 0, "abc", 1, 1, {"Ctrl+A", "=z"}, nullptr, "z", 1, 1, 1},
        EditCase{
            "ArrowsAndHome", 0, "abc", 3, 3, {"Left", "Left", "=X", "Home", "=<"}, nullptr, "<aXbc", 1, 1, 2},
        EditCase{"LeftCollapsesSelection", 0, "abcd", 1, 3, {"Left", "=X"}, nullptr, "aXbcd", 2, 2, 1},
        EditCase{"ReadOnlyRefusesEdits",
                 kRO,
                 "abc",
                 0,
                 3,
                 {"=x", "Backspace", "Delete", "Ctrl+X", "Ctrl+V", "Ctrl+Z"},
                 "paste",
                 "abc",
                 0,
                 3,
                 0},
        EditCase{"DigitsOnlyRefusesLetters", kNum, "", 0, 0, {"=1a2-3 "}, nullptr, "123", 3, 3, 3},
        EditCase{"SingleLineIgnoresEnter", 0, "ab", 1, 1, {"Enter", "Escape"}, nullptr, "ab", 1, 1, 0},
        EditCase{"MultiLineEnterAndBackspace", kML | kWR, "ab", 1, 1, {"Enter"}, nullptr, "a\r\nb", 3, 3, 1},
        // Without WantReturn the Enter is the dialog's: the text, what is
        // shown, stays.
        EditCase{
            "MultiLineWithoutWantReturnIgnoresEnter", kML, "ab", 1, 1, {"Enter"}, nullptr, "ab", 1, 1, 0},
        EditCase{"MultiLineBackspaceTakesTheLineBreak",
                 kML,
                 "a\r\nb",
                 3,
                 3,
                 {"Backspace"},
                 nullptr,
                 "ab",
                 1,
                 1,
                 1},
        EditCase{"MultiLineUpKeepsTheColumn",
                 kML,
                 "abc\r\nde",
                 7,
                 7,
                 {"Up", "=X"},
                 nullptr,
                 "abXc\r\nde",
                 3,
                 3,
                 1}),
    [](const testing::TestParamInfo<EditCase>& p) { return std::string(p.param.name); });

TEST(EditClipboard, ReadOnlyBoxStillCopiesAndTakesTheProgramsChanges) {
    uitest::FakeServices services;
    uitest::ClipboardReset clipboard;
    RecordingDialog dialog(ui::style::ReadOnly);
    dialog.Create();
    dialog.edit().SetWindowText("0x1F");
    // Offsets 2 to 4 of "0x1F" cover "1F"; the end offset is not part of the selection.
    dialog.edit().SetSel(2, 4);
    ui::KeyStroke copy;
    ASSERT_TRUE(ui::KeyByName("Ctrl+C", &copy));
    dialog.PressKey(kEdit, copy);
    EXPECT_EQ(ui::Clipboard::GetText(), "1F");
    // The message form copies too.
    dialog.edit().SetSel(0, 2);
    dialog.edit().SendMessage(ui::WM_COPY);
    EXPECT_EQ(ui::Clipboard::GetText(), "0x");
    // Read-only holds the user back, not the program.
    dialog.edit().ReplaceSel("");
    // The selection was still "0x" after the copy, so replacing it with nothing leaves "1F".
    EXPECT_EQ(dialog.edit().GetWindowText(), "1F");
}

TEST(EditClipboard, ClipboardThatDoesNotOpenLeavesTheBoxAlone) {
    uitest::FakeServices services;
    uitest::ClipboardReset clipboard;
    RecordingDialog dialog(0);
    dialog.Create();
    dialog.edit().SetWindowText("abc");
    ui::Clipboard::SetText("zz");
    // Switched on after SetText, so that "zz" is already on the clipboard when opening starts to
    // fail.
    ui::Clipboard::SetOpenFails(true);
    // With "a" selected, a paste that went through would give "zzbc" and a cut would give "bc", so
    // the one text check below covers both.
    dialog.edit().SetSel(0, 1);
    dialog.edit().SendMessage(ui::WM_PASTE);
    dialog.edit().SendMessage(ui::WM_CUT);
    EXPECT_EQ(dialog.edit().GetWindowText(), "abc"); // nothing cut that could not be copied
    // Switched off again before the clipboard is read back. Finding "zz" shows that the failed cut
    // did not put "a" there.
    ui::Clipboard::SetOpenFails(false);
    EXPECT_EQ(ui::Clipboard::GetText(), "zz");
}

TEST(EditMessages, EditMessagesDoWhatTheirKeysDo) {
    uitest::FakeServices services;
    uitest::ClipboardReset clipboard;
    RecordingDialog dialog(0);
    dialog.Create();
    dialog.edit().SetWindowText("abcdef");
    dialog.edit().SendMessage(ui::EM_SETSEL, 1, 3);
    // Both ends come back in one number, the start in the low 16 bits and the end above them: 1
    // and 3 give 196609.
    EXPECT_EQ(dialog.edit().SendMessage(ui::EM_GETSEL), 1 | (3 << 16));
    // Deletes the selected "bc", as the Delete key does with a selection.
    dialog.edit().SendMessage(ui::WM_CLEAR);
    EXPECT_EQ(dialog.edit().GetWindowText(), "adef");
    EXPECT_EQ(dialog.edit().SendMessage(ui::EM_CANUNDO), 1);
    EXPECT_EQ(dialog.edit().SendMessage(ui::EM_UNDO), 1);
    EXPECT_EQ(dialog.edit().GetWindowText(), "abcdef");
    // SetWindowText empties the undo buffer, and notifies once.
    dialog.codes.clear();
    dialog.edit().SetWindowText("new");
    EXPECT_EQ(dialog.codes, (std::vector<int>{ui::EN_UPDATE, ui::EN_CHANGE}));
    // The undo just before could itself have been undone, so it is SetWindowText that emptied the
    // buffer.
    EXPECT_FALSE(dialog.edit().CanUndo());
}

TEST(EditMenu, StandardMenuGraysWhatWouldDoNothingAndRunsItsCommand) {
    uitest::FakeServices services;
    uitest::ClipboardReset clipboard;
    RecordingDialog dialog(0);
    dialog.Create();
    dialog.edit().SetWindowText("abc");
    dialog.edit().SetSel(0, 1);
    // The answer has to be queued before the menu opens: ContextMenu shows the menu and runs the
    // chosen command in one call.
    services.menuAnswers.push_back(ui::WM_CUT);
    ASSERT_TRUE(dialog.ContextMenu(kEdit));
    ASSERT_EQ(services.menus.size(), 1u);
    std::vector<std::pair<unsigned, bool>> shown; // id, grayed
    for (const ui::MenuItem& item : services.menus[0]) {
        // Separators are left out, so the comparison covers the commands, their order and their
        // grayed state.
        if ((item.flags & ui::MF_SEPARATOR) == 0)
            shown.emplace_back(item.id, (item.flags & ui::MF_GRAYED) != 0);
    }
    // Undo is gray because SetWindowText emptied the undo buffer, and Paste because the clipboard
    // holds no text. Cut, Copy and Clear are available because "a" is selected.
    EXPECT_EQ(shown, (std::vector<std::pair<unsigned, bool>>{{ui::EM_UNDO, true},
                                                             {ui::WM_CUT, false},
                                                             {ui::WM_COPY, false},
                                                             {ui::WM_PASTE, true},
                                                             {ui::WM_CLEAR, false},
                                                             {ui::EM_SETSEL, false}}));
    EXPECT_EQ(dialog.edit().GetWindowText(), "bc");
    EXPECT_EQ(ui::Clipboard::GetText(), "a");
}

// A control that filters its keys, as a tool's derived edit does: Delete
// swallowed at key down, Ctrl+X swallowed at key down (so no character
// follows), lower-case letters entered in upper case.
class UpperEdit : public ui::Edit {
public:
    // Answering true swallows the message. Answering false lets it go on, and since msg is a
    // reference, it goes on as changed here.
    bool PreTranslateMessage(ui::Msg& msg) override {
        // Recorded before the rewrite below, so the list holds the 'x' that arrived and not the
        // 'X' passed on.
        seen.emplace_back(msg.message, static_cast<unsigned>(msg.wParam));
        // A letter's key down carries the upper-case code with or without Ctrl, so msg.ctrl is
        // what tells Ctrl+X from a plain x.
        if (msg.message == ui::WM_KEYDOWN && (msg.wParam == ui::VK_DELETE || (msg.ctrl && msg.wParam == 'X')))
            return true;
        if (msg.message == ui::WM_CHAR && msg.wParam >= 'a' && msg.wParam <= 'z')
            msg.wParam = msg.wParam - 'a' + 'A';
        return false;
    }
    // Message and wParam. The Ctrl state is not kept, so the key downs of x and Ctrl+X look alike
    // here.
    std::vector<std::pair<unsigned, unsigned>> seen;
};

class FilterDialog : public ui::Dialog {
public:
    FilterDialog()
        : ui::Dialog(ui::DialogTemplate{
              1, "filter", 5, 40, {{kEdit, ui::ControlKind::Edit, "", 0, {1, 1, 1, 30}}}}) {
        // Puts the dialog's own UpperEdit behind kEdit. The member is already constructed when the
        // constructor body runs.
        Attach(kEdit, edit);
    }
    bool PreTranslateMessage(ui::Msg& msg) override {
        dialogSaw.push_back(msg.message);
        return false;
    }
    UpperEdit edit;
    std::vector<unsigned> dialogSaw;
};

TEST(EditKeyRoad, ControlFiltersBeforeTheDialogAndTheEdit) {
    uitest::FakeServices services;
    uitest::ClipboardReset clipboard;
    FilterDialog dialog;
    dialog.Create();
    // Without this, the checks on seen could fail merely because another control stood behind the
    // id.
    ASSERT_EQ(dialog.GetDlgItem(kEdit), &dialog.edit);
    dialog.edit.SetWindowText("abc");
    dialog.edit.SetSel(0, 1);
    Press(dialog, {"=x", "Delete", "Ctrl+X"});
    EXPECT_EQ(dialog.edit.GetWindowText(), "Xbc");
    EXPECT_EQ(ui::Clipboard::HasText(), false);
    // x: key down then character; Delete and Ctrl+X: key down only, swallowed
    // before the dialog saw them.
    EXPECT_EQ(dialog.edit.seen, (std::vector<std::pair<unsigned, unsigned>>{{ui::WM_KEYDOWN, 'X'},
                                                                            {ui::WM_CHAR, 'x'},
                                                                            {ui::WM_KEYDOWN, ui::VK_DELETE},
                                                                            {ui::WM_KEYDOWN, 'X'}}));
    // Both messages come from x. A swallowed key down would show up here as a further WM_KEYDOWN.
    EXPECT_EQ(dialog.dialogSaw, (std::vector<unsigned>{ui::WM_KEYDOWN, ui::WM_CHAR}));
    EXPECT_EQ(dialog.GetFocus(), &dialog.edit);
}

TEST(EditKeyRoad, DisabledControlTakesNoKeys) {
    uitest::FakeServices services;
    RecordingDialog dialog(0);
    dialog.Create();
    dialog.edit().EnableWindow(false);
    // The refusal is visible to the caller as false, which is why Press, with its assertion, is
    // not used here.
    EXPECT_FALSE(dialog.PressKey(kEdit, ui::KeyForChar('a')));
    EXPECT_EQ(dialog.edit().GetWindowText(), "");
}

} // namespace

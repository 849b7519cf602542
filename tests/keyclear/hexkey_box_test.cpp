// The key boxes in a dialog of their own process, without a machine: keys
// through the key road, pastes, the context menu and its commands, and the
// dialog's ParseByte and SetByteValue.
#include "keyclear_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace resvman::testing {
namespace {

// Each test runs on its own freshly created dialog with nothing behind it. Only the test's own
// steps can therefore put text into a key box, and what the fakes and the logs record comes from
// this dialog alone.
class KeyBoxTest : public ::testing::Test {
protected:
    // The environment variable is set before the dialog is constructed, so the dialog meets the
    // empty directory from its first step. Later tests overwrite the variable with their own
    // directory.
    void SetUp() override {
        // A machine root with no machine in it: the dialog opens nothing.
        char name[] = "/tmp/keyclear-nomachine.XXXXXX";
        // mkdtemp writes the unique name over the X's in place, which is why the name is a
        // writable array and not a pointer to a literal. If it fails, the ASSERT leaves SetUp with
        // dialog_ still null. GoogleTest then skips the test body but still runs TearDown, where
        // resetting a null pointer does no harm.
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        ::setenv("OSTREL_MACHINE", root_.c_str(), 1);
        dialog_ = std::make_unique<CResvmanToolDlg>();
        dialog_->Create();
    }
    // The dialog goes first, so that its machine root still exists while it is being destroyed.
    void TearDown() override {
        dialog_.reset();
        std::filesystem::remove_all(root_);
    }

    CkeyclearCustEdit& Box(int id) { return dialog_->KeyBox(id); }
    // Sets a box's text as the program does, then its selection.
    CkeyclearCustEdit& Prepare(int id, const std::string& text, int start, int end) {
        CkeyclearCustEdit& box = Box(id);
        // The text goes in before the selection because the positions count characters of the new
        // text. Setting the text also settles the box's hexadecimal flag: "12" after a row with
        // "0xA5" reads as decimal again, before any key is pressed.
        box.SetWindowText(text);
        box.SetSel(start, end);
        return box;
    }
    // PressKey returns true for a swallowed key such as "g" as well, so this checks only that the
    // key was handled. Whether it changed anything must be read from the box afterwards.
    void Press(int id, const std::vector<std::string>& keys) {
        for (const std::string& k : keys)
            EXPECT_TRUE(dialog_->PressKey(id, Key(k))) << k;
    }

    uitest::ClipboardReset clipboard_;
    uitest::FakeServices services_;
    std::string root_;
    // Declared last, so that it is destroyed first even if TearDown did not reset it; the fakes
    // above it outlive the dialog.
    std::unique_ptr<CResvmanToolDlg> dialog_;
};

TEST_F(KeyBoxTest, KeysThroughTheFilter) {
    // The rows keep a prefix whole or remove it whole. Typing 5 at 0 or 1 of "0x12" would give
    // "50x12" or "05x12", and cutting only the 0 would leave "x12", so these keys do nothing. A
    // selection that covers both prefix characters may be replaced or cut. Letters are normalised
    // as they are typed: digits to upper case, the X of a prefix to lower case.
    const struct {
        const char* what;
        const char* text;
        int start, end;
        std::vector<std::string> keys;
        const char* after;
        // The flag follows the resulting text: a prefix or a letter digit makes it true, as in
        // "0x" and "FE", while plain decimal digits make it false. Cutting the prefix of "0x12"
        // thus turns hexadecimal 12 into decimal 12.
        bool hex;
        const char* clipboard; // after the keys; nullptr: no text
    } rows[] = {
        {"0, x, a, 5 into an empty box", "", 0, 0, {"0", "x", "a", "5"}, "0xA5", true, nullptr},
        {"X after a leading 0", "0", 1, 1, {"X"}, "0x", true, nullptr},
        {"lower-case letters go in upper case", "", 0, 0, {"f", "e"}, "FE", true, nullptr},
        {"g is swallowed", "0xA5", 4, 4, {"g"}, "0xA5", true, nullptr},
        {"a space is swallowed", "12", 2, 2, {" "}, "12", false, nullptr},
        {"typing at 0 before 0x", "0x12", 0, 0, {"5"}, "0x12", true, nullptr},
        {"typing at 1 before 0x", "0x12", 1, 1, {"5"}, "0x12", true, nullptr},
        {"typing over the whole text", "0x12", 0, 4, {"7"}, "7", false, nullptr},
        {"Backspace after the 0 of 0x12", "0x12", 1, 1, {"Backspace"}, "0x12", true, nullptr},
        {"Backspace at the end", "0x12", 4, 4, {"Backspace"}, "0x1", true, nullptr},
        {"Delete at 0", "0x12", 0, 0, {"Delete"}, "0x12", true, nullptr},
        {"Delete of a plain digit", "12", 0, 0, {"Delete"}, "2", false, nullptr},
        {"Ctrl+X of exactly the 0", "0x12", 0, 1, {"Ctrl+X"}, "0x12", true, nullptr},
        {"Ctrl+X of the prefix", "0x12", 0, 2, {"Ctrl+X"}, "12", false, "0x"},
        {"Ctrl+Z undoes the last change", "12", 2, 2, {"3", "Ctrl+Z"}, "12", false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Emptied for each row, since the "0x" left by the prefix cut would otherwise fail the
        // Ctrl+Z row after it. It also lets the refused cut show that it copied nothing.
        ui::Clipboard::Empty();
        CkeyclearCustEdit& box = Prepare(1001, row.text, row.start, row.end);
        Press(1001, row.keys);
        EXPECT_EQ(box.GetWindowText(), row.after);
        EXPECT_EQ(box.IsHexadecimal(), row.hex);
        EXPECT_EQ(ui::Clipboard::HasText(), row.clipboard != nullptr);
        if (row.clipboard != nullptr) {
            EXPECT_EQ(ui::Clipboard::GetText(), row.clipboard);
        }
    }
    // Refused keys are dropped silently: no row may have raised a message box.
    EXPECT_TRUE(BoxTexts(services_).empty());
}

TEST_F(KeyBoxTest, ConvertSwitchesTheBaseBothWays) {
    Press(1006, {"0", "x", "a", "5"});
    CkeyclearCustEdit& box = Box(1006);
    ASSERT_EQ(box.GetWindowText(), "0xA5");
    // One answer is used up by each opening of the menu, so the two calls below convert there and
    // back: 10 * 16 + 5 = 165, then 165 as "0xA5" with its prefix and upper-case digits.
    services_.menuAnswers = {ID_KEY_CONVERT, ID_KEY_CONVERT};
    ASSERT_TRUE(dialog_->ContextMenu(1006));
    EXPECT_EQ(box.GetWindowText(), "165");
    EXPECT_FALSE(box.IsHexadecimal());
    ASSERT_TRUE(dialog_->ContextMenu(1006));
    EXPECT_EQ(box.GetWindowText(), "0xA5");
    EXPECT_TRUE(box.IsHexadecimal());
}

TEST_F(KeyBoxTest, PastesThroughCtrlV) {
    const struct {
        const char* what;
        const char* clip; // nullptr: no text on the clipboard
        const char* text;
        int start, end;
        // Ctrl+V inserts an accepted text exactly as it is, so "1f" keeps its lower-case f and
        // "0X1F" its capital X. Typed keys and the menu's Paste change the case instead.
        const char* after;
    } rows[] = {
        {"0x1f after 0x is refused", "0x1f", "0x", 2, 2, "0x"},
        {"1f after 0x is taken", "1f", "0x", 2, 2, "0x1f"},
        {"x at 1 after a 0", "x", "0", 1, 1, "0x"},
        {"0X1F into an empty box", "0X1F", "", 0, 0, "0X1F"},
        {"an empty text", "", "12", 2, 2, "12"},
        {"1g is refused", "1g", "", 0, 0, ""},
        {"no text on the clipboard", nullptr, "12", 2, 2, "12"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An empty text on the clipboard and no text at all are separate cases, hence the null
        // pointer beside "".
        if (row.clip != nullptr)
            ui::Clipboard::SetText(row.clip);
        else
            ui::Clipboard::Empty();
        CkeyclearCustEdit& box = Prepare(1001, row.text, row.start, row.end);
        if (row.clip != nullptr) {
            // A paste counts as valid if it changes the text or is empty. "0x1f" after "0x" leaves
            // the text as it was, so false is expected; "1f" gives "0x1f", so true; "" changes
            // nothing but is still valid. The check must run before Ctrl+V, because it judges the
            // clip against the box's present text and selection.
            EXPECT_EQ(IsValidPasteText(box, row.clip), std::string(row.after) != row.text || *row.clip == 0);
        }
        Press(1001, {"Ctrl+V"});
        EXPECT_EQ(box.GetWindowText(), row.after);
    }
    EXPECT_TRUE(BoxTexts(services_).empty());
}

TEST_F(KeyBoxTest, AClipboardThatDoesNotOpenIsSaid) {
    ui::Clipboard::SetText("12");
    ui::Clipboard::SetOpenFails(true);
    CkeyclearCustEdit& box = Prepare(1001, "", 0, 0);
    Press(1001, {"Ctrl+V"});
    EXPECT_EQ(box.GetWindowText(), "");
    // With no answer queued the menu opens and closes without a command, so only the building of
    // its items is tested.
    services_.menuAnswers.clear();
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    ASSERT_EQ(services_.menus.size(), 1u);
    const std::vector<unsigned> grayed = Grayed(services_.menus[0]);
    EXPECT_NE(std::find(grayed.begin(), grayed.end(), ui::WM_PASTE), grayed.end());
    // One message comes from Ctrl+V and one from opening the menu, which needs the clipboard to
    // decide whether Paste is grayed.
    EXPECT_EQ(BoxTexts(services_),
              (std::vector<std::string>{"Cannot open clipboard!", "Cannot open clipboard!"}));
}

TEST_F(KeyBoxTest, ContextMenuGrayedItems) {
    const unsigned undo = ui::EM_UNDO, cut = ui::WM_CUT, copy = ui::WM_COPY, paste = ui::WM_PASTE,
                   clear = ui::WM_CLEAR, all = ID_KEY_SELECT_ALL, convert = ID_KEY_CONVERT;
    // A command is grayed when it would have no effect or would break the text. Pasting "5" over
    // the 0 of "0x12" would give "5x12", so Paste is grayed there, while Copy stays. Convert needs
    // a digit, so a bare "0x" grays it, but it stays available in the read-only box. Select All is
    // grayed when the text is empty or already selected.
    const struct {
        const char* what;
        int id;
        const char* text;
        int start, end;
        const char* clip;
        // In menu order, because the vectors are compared element by element. Undo is in every
        // row: text set by the program leaves nothing to undo.
        std::vector<unsigned> grayed;
    } rows[] = {
        {"an empty box", 1001, "", 0, 0, nullptr, {undo, cut, copy, paste, clear, all, convert}},
        {"0x with 1f to paste", 1001, "0x", 2, 2, "1f", {undo, cut, copy, clear, convert}},
        {"0x with 0x1f to paste", 1001, "0x", 2, 2, "0x1f", {undo, cut, copy, paste, clear, convert}},
        {"read-only, all selected", 1005, "12", 0, 2, "1", {undo, cut, paste, clear, all}},
        {"exactly the 0 of a prefix", 1001, "0x12", 0, 1, "5", {undo, cut, paste, clear}},
        {"part of a plain text", 1001, "12", 0, 1, "5", {undo}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.clip != nullptr)
            ui::Clipboard::SetText(row.clip);
        else
            ui::Clipboard::Empty();
        Prepare(row.id, row.text, row.start, row.end);
        // The fake adds each menu it is shown, so without this menus[0] would still be the first
        // row's.
        services_.menus.clear();
        ASSERT_TRUE(dialog_->ContextMenu(row.id));
        ASSERT_EQ(services_.menus.size(), 1u);
        const std::vector<ui::MenuItem>& items = services_.menus[0];
        // Seven commands and three separators. The checks below index into the list, so a wrong
        // size must end the test here.
        ASSERT_EQ(items.size(), 10u);
        EXPECT_EQ(ui::MenuLabel(items[0].text), "Undo");
        EXPECT_EQ(items[2].text, "Cu&t");
        EXPECT_EQ(items[4].text, "&Paste");
        EXPECT_EQ(items[7].text, "Select &All");
        EXPECT_EQ(items[9].text, "Con&vert");
        for (const size_t separator : {1u, 6u, 8u})
            EXPECT_NE(items[separator].flags & ui::MF_SEPARATOR, 0u);
        EXPECT_EQ(Grayed(items), row.grayed);
    }
}

TEST_F(KeyBoxTest, PasteFromTheMenuNormalisesTheClipboard) {
    ui::Clipboard::SetText("0X1f");
    CkeyclearCustEdit& box = Prepare(1001, "", 0, 0);
    // The menu's Paste rewrites the clipboard as well as the box: "0X1f" becomes "0x1F" in both.
    services_.menuAnswers.assign(1, ui::WM_PASTE);
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    EXPECT_EQ(box.GetWindowText(), "0x1F");
    EXPECT_TRUE(box.IsHexadecimal());
    EXPECT_EQ(ui::Clipboard::GetText(), "0x1F");
}

TEST_F(KeyBoxTest, MenuCommandsOfTheEdit) {
    ui::Clipboard::Empty();
    // The steps build on each other. The selection runs from 1 up to but not including 3, so Copy
    // takes "23"; Select All then makes the selection that Clear deletes, and Undo brings that
    // deletion back.
    CkeyclearCustEdit& box = Prepare(1001, "1234", 1, 3);
    services_.menuAnswers.assign(1, ui::WM_COPY);
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    EXPECT_EQ(ui::Clipboard::GetText(), "23");
    services_.menuAnswers.assign(1, ID_KEY_SELECT_ALL);
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    int start = -1, end = -1;
    box.GetSel(&start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 4);
    services_.menuAnswers.assign(1, ui::WM_CLEAR);
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    EXPECT_EQ(box.GetWindowText(), "");
    services_.menuAnswers.assign(1, ui::EM_UNDO);
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    EXPECT_EQ(box.GetWindowText(), "1234");
}

TEST_F(KeyBoxTest, ParseByteReadsTheFirstTwoDigits) {
    // An "0x" is skipped before two digits are read, so "123" gives 0x12 and not 0x23. A single
    // digit stands alone, and a text without a hexadecimal digit gives 0.
    const struct {
        const char* text;
        int value;
    } rows[] = {{"0x1F", 0x1F}, {"1F", 0x1F}, {"1f", 0x1F}, {"0x5", 5},
                {"123", 0x12},  {"0x", 0},    {"GG", 0},    {"", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        CkeyclearCustEdit& box = Prepare(1001, row.text, 0, 0);
        // Cleared first so that the check below proves ParseByte itself sets the flag, even for an
        // empty text; for "1F" the text alone would already have set it.
        box.SetHexadecimal(false);
        EXPECT_EQ(ParseByte(box), row.value);
        EXPECT_TRUE(box.IsHexadecimal());
    }
}

// The byte 0x10 shown in hexadecimal is "10", which the text-change rule
// alone takes as decimal; the box stays hexadecimal, so Convert shows 16.
TEST_F(KeyBoxTest, SetByteValueInHexadecimalKeepsTheBoxHexadecimal) {
    CkeyclearCustEdit& box = Box(1001);
    SetByteValue(box, 0x10, true);
    EXPECT_EQ(box.GetWindowText(), "10");
    EXPECT_TRUE(box.IsHexadecimal());
    services_.menuAnswers.assign(1, ID_KEY_CONVERT);
    ASSERT_TRUE(dialog_->ContextMenu(1001));
    EXPECT_EQ(box.GetWindowText(), "16");

    SetByteValue(box, 0xA5, true);
    EXPECT_EQ(box.GetWindowText(), "A5");
    EXPECT_TRUE(box.IsHexadecimal());
    // The same byte as at the start, now in decimal: the text becomes "16" and the flag is
    // cleared, although the box was hexadecimal just before.
    SetByteValue(box, 0x10, false);
    EXPECT_EQ(box.GetWindowText(), "16");
    EXPECT_FALSE(box.IsHexadecimal());
}

TEST_F(KeyBoxTest, TheDialogAnswersEveryColourRequest) {
    ui::CtlColor color;
    // The dialog answers with its own background even for a hexadecimal box; the base shows only
    // in the colours the box itself gives.
    Box(1001).SetHexadecimal(true);
    EXPECT_TRUE(dialog_->GetControlColor(Box(1001), &color));
    EXPECT_EQ(color.background, CResvmanToolDlg::kBackground);
    ui::CtlColor own;
    EXPECT_TRUE(Box(1001).OnCtlColor(&own));
    EXPECT_EQ(own.background, CkeyclearCustEdit::kHexBack);
    Box(1001).SetHexadecimal(false);
    EXPECT_TRUE(Box(1001).OnCtlColor(&own));
    EXPECT_EQ(own.text, CkeyclearCustEdit::kDecText);
}

TEST_F(KeyBoxTest, WithoutAMachineTheStatusLogSaysWhy) {
    auto* status = static_cast<ui::ListBox*>(dialog_->GetDlgItem(IDC_STATUS_LOG));
    ASSERT_EQ(status->GetCount(), 1);
    // Error 2 is the system's "file not found". The escaped literal reads \\.\Ostrel, the Windows
    // form of a device name.
    EXPECT_EQ(status->GetText(0), "Error opening \\\\.\\Ostrel. Error: 2\n");
    EXPECT_EQ(static_cast<ui::ComboBox*>(dialog_->GetDlgItem(IDC_COMMAND))->GetCount(), 0);
    // Execute runs nothing without a command.
    ASSERT_TRUE(dialog_->Click(IDC_EXECUTE));
    EXPECT_EQ(status->GetCount(), 1);
}

// Every key box has room on the terminal for a byte with its prefix and
// the caret after it, and no box runs into the next.
TEST_F(KeyBoxTest, EveryBoxHoldsAPrefixedByteAndTheCaret) {
    const std::string widest = "0xA5";
    for (const int* row : {kRowA, kRowB, kRowC, kRowD}) {
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(row[i]);
            const ui::Layout& box = Box(row[i]).GetLayout();
            // Four characters and one column for the caret, so at least 5.
            EXPECT_GE(box.width, static_cast<int>(widest.size()) + 1);
            // The last box of a row has no right-hand neighbour, and row[i + 1] would read past
            // the eighth entry.
            if (i < 7) {
                // Column plus width is the first column after the box, and the strict comparison
                // keeps at least that one blank: a box at 10 of width 5 needs its neighbour at 16
                // or later.
                EXPECT_LT(box.column + box.width, Box(row[i + 1]).GetLayout().column);
            }
        }
    }
}

// Enter in a box of several lines changes nothing: what the box shows is
// the byte the command sends.
TEST_F(KeyBoxTest, EnterInAMultiLineBoxTypesNoLineBreak) {
    // Without this the test could pass on a single-line box, where Enter has no line break to
    // insert.
    ASSERT_TRUE(Box(IDC_REGISTER_KEY1).IsMultiLine());
    Press(IDC_REGISTER_KEY1, {"1", "Enter", "2"});
    EXPECT_EQ(Box(IDC_REGISTER_KEY1).GetWindowText(), "12");
    dialog_->GetDlgItem(IDC_DEVICE)->SetWindowText("0");
    dialog_->GetDlgItem(IDC_PATH)->SetWindowText("0");
    dialog_->RegisterKey(true, 0, 0);
    // The data log's dump of the list sent: the service action key from
    // byte 8 on, row B's second byte 0x12.
    auto* data = static_cast<ui::ListBox*>(dialog_->GetDlgItem(IDC_DATA_LOG));
    // Index 9 is 8 for the start of the service action key plus 1 for the second byte. The text
    // "12" is sent as hexadecimal 0x12, though it has no prefix.
    ASSERT_NE(data->FindStringExact(" 00  00  00  00  00  00  00  00  00  12  00  00  00  00  00  00"), -1);
}

// The devices a status log shows a CLEAR sent to.
std::vector<int> ClearedDevices(const ui::ListBox& status) {
    std::vector<int> out;
    // Stops one short of the end because each title is read together with the line after it. Fewer
    // than two lines give an empty result.
    for (int i = 0; i + 1 < status.GetCount(); ++i) {
        int device = -1, path = -1;
        // Both numbers must parse for the pair to count; the path is read only to confirm the
        // line's form.
        if (status.GetText(i) == "** CLEAR RESERVATION **" &&
            std::sscanf(status.GetText(i + 1).c_str(), " Device Number: %d Path Number: %d", &device,
                        &path) == 2)
            out.push_back(device);
    }
    return out;
}

// A group operation whose numbers refuse devices shows its message once,
// and still runs the devices the numbers allow.
TEST_F(KeyBoxTest, GroupOperationRefusesWithOneMessage) {
    const struct {
        const char* first;
        const char* last;
        const char* path;
        // The limits show in the rows: 5000 is the last device accepted and 32 the last path. From
        // 4999 to 5002 two devices are refused, but one message covers both. From 7 to 5 there is
        // no device to run, so even path 33 raises no message.
        size_t boxes;
        std::vector<int> cleared;
    } rows[] = {
        {"0", "2", "33", 1, {}},
        {"4999", "5002", "0", 1, {4999, 5000}},
        {"7", "5", "33", 0, {}},
        {"3", "4", "32", 0, {3, 4}},
    };
    // Clicked once, outside the loop, because a second click on a check box would switch group
    // mode off again.
    ASSERT_TRUE(dialog_->Click(IDC_GROUP_CHECK));
    auto* status = static_cast<ui::ListBox*>(dialog_->GetDlgItem(IDC_STATUS_LOG));
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.first) + " to " + row.last + " on path " + row.path);
        // The recorded messages and the log both accumulate, so each row starts with them empty.
        services_.boxes.clear();
        status->ResetContent();
        dialog_->GetDlgItem(IDC_GROUP_FIRST)->SetWindowText(row.first);
        dialog_->GetDlgItem(IDC_GROUP_LAST)->SetWindowText(row.last);
        dialog_->GetDlgItem(IDC_GROUP_PATH)->SetWindowText(row.path);
        ASSERT_TRUE(dialog_->Click(IDC_CLEAR_PR_KEYS));
        EXPECT_EQ(BoxTexts(services_),
                  std::vector<std::string>(
                      row.boxes, "Please enter a valid value for Device Number and Path Number above."));
        EXPECT_EQ(ClearedDevices(*status), row.cleared);
    }
}

TEST_F(KeyBoxTest, AboutBoxAndHelp) {
    dialog_->OnSysCommand(ui::IDM_ABOUTBOX);
    EXPECT_EQ(services_.modals, std::vector<std::string>{"About Ostrel PR Tool"});
    CAboutDlg about;
    EXPECT_EQ(about.Texts(), std::vector<std::string>{"Resvman Tool Version 2.0"});
    const std::vector<ui::MenuItem>& system = dialog_->GetSystemMenu().Items();
    // Checked first because size() is unsigned: with fewer than two items, size() - 2 would wrap
    // around and index far outside the list.
    ASSERT_GE(system.size(), 2u);
    EXPECT_NE(system[system.size() - 2].flags & ui::MF_SEPARATOR, 0u);
    EXPECT_EQ(system.back().id, ui::IDM_ABOUTBOX);
    EXPECT_EQ(system.back().text, "&About Resvman Tool...");
}

} // namespace
} // namespace resvman::testing

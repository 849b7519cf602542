// The layer's test dialog: see test_dialog.h.
#include "test_dialog.h"

#include "ui/services.h"

#include <optional>

namespace uitest {

namespace {

using ui::ControlKind;
using ui::ControlSpec;
namespace style = ui::style;

// Each rectangle is row, column, height, width, counted in character cells from 0. The controls
// end on row 20 of the 22, which leaves row 21 free for the row tip that the terminal test looks
// for there.
ui::DialogTemplate TestTemplate() {
    ui::DialogTemplate t;
    t.resourceId = 200;
    t.caption = "Layer Test";
    t.height = 22;
    t.width = 80;
    // This order is the Tab order, which the terminal tests count on: seven Tabs from the name box
    // reach the disk list, and five steps back reach Open. Moving an entry breaks those key
    // sequences. The script's show lists the controls by id instead. The two labels share
    // IDC_STATIC, so code that must change a static needs one with an id of its own, such as
    // IDC_STATUS.
    t.controls = {
        ControlSpec{ui::IDC_STATIC, ControlKind::Static, "Name:", 0, {1, 1, 1, 6}},
        ControlSpec{IDC_NAME, ControlKind::Edit, "", 0, {1, 8, 1, 20}},
        ControlSpec{ui::IDC_STATIC, ControlKind::Static, "Count:", 0, {1, 30, 1, 6}},
        ControlSpec{IDC_COUNT, ControlKind::Edit, "", style::Number, {1, 37, 1, 6}},
        ControlSpec{IDC_LOCK, ControlKind::CheckBox, "&Lock name", 0, {2, 1, 1, 16}},
        ControlSpec{IDC_COLOUR, ControlKind::ComboBox, "", style::Sort, {2, 30, 1, 20}},
        ControlSpec{IDC_NOTE, ControlKind::Edit, "", style::ReadOnly | style::MultiLine, {3, 1, 4, 28}},
        ControlSpec{IDC_FILES, ControlKind::ListBox, "", style::Sort, {3, 30, 6, 20}},
        ControlSpec{IDC_PICKS, ControlKind::ListBox, "", style::MultiSelect, {3, 52, 6, 26}},
        ControlSpec{IDC_GROUP, ControlKind::GroupBox, "Disks", 0, {9, 0, 8, 50}},
        ControlSpec{IDC_DISKS, ControlKind::ListView, "", 0, {10, 1, 6, 48}},
        ControlSpec{IDC_TREE, ControlKind::TreeView, "", 0, {9, 52, 8, 26}},
        ControlSpec{IDC_OPEN, ControlKind::Button, "&Open...", 0, {17, 1, 1, 12}},
        ControlSpec{IDC_ASK, ControlKind::Button, "&Ask", 0, {17, 15, 1, 10}},
        ControlSpec{ui::IDOK, ControlKind::Button, "OK", 0, {17, 48, 1, 8}},
        ControlSpec{ui::IDCANCEL, ControlKind::Button, "Cancel", 0, {17, 58, 1, 10}},
        ControlSpec{static_cast<int>(ui::ID_HELP), ControlKind::Button, "&Help", 0, {17, 70, 1, 9}},
        ControlSpec{IDC_STATUS, ControlKind::Static, "ready", 0, {19, 1, 1, 78}},
        ControlSpec{IDC_CHANGES, ControlKind::Static, "", 0, {20, 1, 1, 40}},
    };
    return t;
}

// The OK button is centred: 8 wide in 40 leaves 16 on each side.
ui::DialogTemplate AboutTemplate() {
    ui::DialogTemplate t;
    t.resourceId = 100;
    t.caption = "About uitest";
    t.height = 7;
    t.width = 40;
    t.controls = {
        ControlSpec{ui::IDC_STATIC, ControlKind::Static, "uitest Version 1.0", 0, {2, 2, 1, 30}},
        ControlSpec{ui::IDC_STATIC, ControlKind::Static, "A dialog of every kind", 0, {3, 2, 1, 30}},
        ControlSpec{ui::IDOK, ControlKind::Button, "OK", 0, {5, 16, 1, 8}},
    };
    return t;
}

// OK stands before the list box so that it takes the focus first, and a single Enter closes the
// dialog. The list box is 6 rows high and shows four lines at a time.
ui::DialogTemplate ListTemplate() {
    ui::DialogTemplate t;
    t.resourceId = 300;
    t.caption = "Lines";
    t.height = 10;
    t.width = 30;
    t.controls = {
        ControlSpec{ui::IDOK, ControlKind::Button, "OK", 0, {8, 11, 1, 8}},
        ControlSpec{IDC_LINES, ControlKind::ListBox, "", 0, {1, 1, 6, 28}},
    };
    return t;
}

} // namespace

// Pairs an event code and a control id with the method that handles it. OnControl handlers take no
// arguments, while OnNotify handlers are given the notification with its item and states. OK,
// Cancel and Help have no entry here, so their clicks are left to the base class.
const ui::MessageMapEntry CTestDlg::kMessageMap[] = {
    ui::OnControl(ui::EN_UPDATE, IDC_NAME, &CTestDlg::OnUpdateName),
    ui::OnControl(ui::EN_CHANGE, IDC_NAME, &CTestDlg::OnChangeName),
    ui::OnControl(ui::BN_CLICKED, IDC_LOCK, &CTestDlg::OnClickedLock),
    ui::OnControl(ui::BN_CLICKED, IDC_OPEN, &CTestDlg::OnClickedOpen),
    ui::OnControl(ui::BN_CLICKED, IDC_ASK, &CTestDlg::OnClickedAsk),
    ui::OnControl(ui::CBN_SELCHANGE, IDC_COLOUR, &CTestDlg::OnSelchangeColour),
    ui::OnControl(ui::LBN_DBLCLK, IDC_FILES, &CTestDlg::OnDblclkFiles),
    ui::OnControl(ui::LBN_SELCHANGE, IDC_PICKS, &CTestDlg::OnSelchangePicks),
    ui::OnNotify(ui::LVN_ITEMCHANGED, IDC_DISKS, &CTestDlg::OnItemchangedDisks),
    ui::OnNotify(ui::NM_DBLCLK, IDC_DISKS, &CTestDlg::OnDblclkDisks),
    ui::OnNotify(ui::TVN_SELCHANGED, IDC_TREE, &CTestDlg::OnSelchangedTree),
};

// The span views a static array, so it stays valid for longer than the dialog that returned it.
std::span<const ui::MessageMapEntry> CTestDlg::GetMessageMap() const {
    return kMessageMap;
}

CTestDlg::CTestDlg() : ui::Dialog(TestTemplate()) {}

// Fills the controls before the dialog is first shown; the transcript's opening show lists exactly
// what is set up here.
bool CTestDlg::OnInitDialog() {
    GetSystemMenu().AppendMenu(ui::MF_SEPARATOR);
    GetSystemMenu().AppendMenu(ui::MF_STRING, ui::IDM_ABOUTBOX, "&About uitest...");
    ui::ComboBox* colour = static_cast<ui::ComboBox*>(GetDlgItem(IDC_COLOUR));
    // Added out of order on purpose of the Sort style: the box shows amber, Blue, green, red, so
    // case is ignored in the ordering. An index given to the box means the sorted place, and item
    // 3 is "red".
    for (const char* c : {"red", "Blue", "green", "amber"})
        colour->AddString(c);
    ui::ListBox* files = static_cast<ui::ListBox*>(GetDlgItem(IDC_FILES));
    for (const char* f : {"b.log", "A.txt", "c.cab"})
        files->AddString(f);
    ui::ListBox* picks = static_cast<ui::ListBox*>(GetDlgItem(IDC_PICKS));
    // This list has no Sort style and keeps the order of adding, so indexes 1 and 4 are "two" and
    // "five".
    for (const char* p : {"one", "two", "three", "four", "five"})
        picks->AddString(p);
    ui::ListView* disks = static_cast<ui::ListView*>(GetDlgItem(IDC_DISKS));
    disks->InsertColumn(0, "Disk", 10);
    disks->InsertColumn(1, "Paths", 8);
    disks->InsertColumn(2, "State", 12);
    const char* rows[][3] = {{"disk0", "2", "Active"}, {"disk1", "4", "Failed"}, {"disk2", "1", "Active"}};
    // InsertItem makes the row and fills column 0, so it has to come before the SetItemText calls
    // for columns 1 and 2 of the same row.
    for (int i = 0; i < 3; ++i) {
        disks->InsertItem(i, rows[i][0]);
        disks->SetItemText(i, 1, rows[i][1]);
        disks->SetItemText(i, 2, rows[i][2]);
    }
    ui::TreeView* tree = static_cast<ui::TreeView*>(GetDlgItem(IDC_TREE));
    // The returned handle serves as the parent of later items; an item inserted without one, such
    // as "Array", stands at the top level.
    ui::TreeItem host = tree->InsertItem("Host");
    ui::TreeItem hba = tree->InsertItem("HBA 0", host);
    tree->InsertItem("Port 0", hba);
    tree->InsertItem("Port 1", hba);
    tree->InsertItem("HBA 1", host);
    tree->InsertItem("Array");
    GetDlgItem(IDC_NOTE)->SetWindowText("Read\r\nonly");
    // Counting starts after the controls are filled, so the numbers in IDC_CHANGES cover only
    // later edits.
    updates = changes = 0;
    return true;
}

// The disk list's rows tell their state as a tip.
std::string CTestDlg::GetToolTipAt(ui::Control& control, ui::Point point) {
    // An empty string means no tip, so controls other than the disk list, and places in it that
    // hit no row, show none.
    if (control.GetDlgCtrlID() != IDC_DISKS)
        return {};
    ui::ListView& disks = static_cast<ui::ListView&>(control);
    int item = disks.HitTest(point.y);
    if (item < 0)
        return {};
    // Joins columns 0 and 2, so row 1 gives "tip: disk1 is Failed".
    return "tip: " + disks.GetItemText(item, 0) + " is " + disks.GetItemText(item, 2);
}

// Holds one message at a time: each call replaces the last, so the tests read the status line
// right after the event they care about.
void CTestDlg::Status(const std::string& text) {
    GetDlgItem(IDC_STATUS)->SetWindowText(text);
}

// Shows nothing itself; the new count appears when OnChangeName writes the line.
void CTestDlg::OnUpdateName() {
    ++updates;
}

// Relies on EN_UPDATE arriving before EN_CHANGE for the same edit. In the other order the line
// would show the update count one behind.
void CTestDlg::OnChangeName() {
    ++changes;
    GetDlgItem(IDC_CHANGES)
        ->SetWindowText("updates " + std::to_string(updates) + " changes " + std::to_string(changes));
}

// The box has already changed its tick when the click arrives, so GetCheck gives the new state:
// ticked disables the name box, cleared enables it again.
void CTestDlg::OnClickedLock() {
    bool locked = static_cast<ui::CheckBox*>(GetDlgItem(IDC_LOCK))->GetCheck();
    GetDlgItem(IDC_NAME)->EnableWindow(!locked);
    Status(locked ? "lock on" : "lock off");
}

void CTestDlg::OnClickedOpen() {
    // The filter string is pairs of a label and its patterns, split by "|" and ended by "||"; a
    // semicolon separates patterns within one pair.
    ui::FileDialog dialog(true, "log", "", true, "Logs|*.log;*.txt|All files|*.*||");
    if (dialog.DoModal() != ui::IDOK) {
        Status("open cancelled");
        return;
    }
    ui::ListBox* files = static_cast<ui::ListBox*>(GetDlgItem(IDC_FILES));
    // The list is sorted, so the new paths go to their sorted places and not to the end, and the
    // indexes of older items may shift.
    for (const std::string& path : dialog.GetPathNames())
        files->AddString(path);
    Status("opened " + std::to_string(dialog.GetPathNames().size()));
}

void CTestDlg::OnClickedAsk() {
    int answer = ui::MessageBox("Proceed?", "", ui::MB_OKCANCEL | ui::MB_ICONQUESTION);
    // Any answer but OK is reported as cancel, which covers Escape in the terminal.
    Status(answer == ui::IDOK ? "asked: ok" : "asked: cancel");
}

void CTestDlg::OnSelchangeColour() {
    // By the time the selection event arrives the box's text is already that of the picked item.
    Status("colour " + GetDlgItem(IDC_COLOUR)->GetWindowText());
}

void CTestDlg::OnDblclkFiles() {
    ui::ListBox* files = static_cast<ui::ListBox*>(GetDlgItem(IDC_FILES));
    // The event carries no item, so the row comes from the current selection. This works because a
    // double click selects its row first: the script's "dblclick 1005 0" has no pick before it and
    // still gives "file A.txt".
    Status("file " + files->GetText(files->GetCurSel()));
}

// Rebuilds the whole list of zero-based indexes on each change, so picking 1 and 4 gives "picks 1
// 4" and clearing all of them leaves just "picks".
void CTestDlg::OnSelchangePicks() {
    std::string text = "picks";
    for (int i : static_cast<ui::ListBox*>(GetDlgItem(IDC_PICKS))->GetSelItems())
        text += " " + std::to_string(i);
    Status(text);
}

void CTestDlg::OnItemchangedDisks(const ui::Notify& notify, ui::MsgLong*) {
    // Reports only a row that goes from unselected to selected. Without the test on both states,
    // the row losing the selection would also write the status line.
    if ((notify.newState & ui::LVIS_SELECTED) != 0 && (notify.oldState & ui::LVIS_SELECTED) == 0) {
        ui::ListView* disks = static_cast<ui::ListView*>(GetDlgItem(IDC_DISKS));
        Status("disk " + std::to_string(notify.item) + " selected, mark " +
               std::to_string(disks->GetSelectionMark()));
    }
}

void CTestDlg::OnDblclkDisks(const ui::Notify& notify, ui::MsgLong*) {
    // Takes the row from the notification, not from the selection. The double click also selects
    // the row, but this message comes later and is the one that stays.
    Status("disk open " + static_cast<ui::ListView*>(GetDlgItem(IDC_DISKS))->GetItemText(notify.item, 0));
}

void CTestDlg::OnSelchangedTree(const ui::Notify& notify, ui::MsgLong*) {
    Status("tree " + static_cast<ui::TreeView*>(GetDlgItem(IDC_TREE))->GetItemText(notify.item));
}

// Only the disk list has a menu here, so the script gets "[menu none]" for the Ask button. The
// menu shown for the note edit is not built by this routine.
void CTestDlg::OnContextMenu(ui::Control& control) {
    if (control.GetDlgCtrlID() != IDC_DISKS)
        return;
    ui::ListView* disks = static_cast<ui::ListView*>(&control);
    // Read before the menu is built: Drop is grayed with no row selected, so the drop case below
    // has a row to find.
    bool none = disks->GetSelectedCount() == 0;
    ui::PopupMenu menu;
    menu.AppendMenu(ui::MF_STRING, IDM_DISK_SHOW, "&Show");
    menu.AppendMenu(ui::MF_SEPARATOR);
    menu.AppendMenu(none ? ui::MF_GRAYED : ui::MF_STRING, IDM_DISK_DROP, "&Drop");
    // The command comes back to this routine rather than to an owner.
    switch (menu.Track()) {
    case IDM_DISK_SHOW:
        OnDiskShow();
        break;
    case IDM_DISK_DROP:
        // Starting from -1 puts row 0 within the search. Only the first selected row is deleted.
        disks->DeleteItem(disks->GetNextItem(-1, ui::LVNI_SELECTED));
        Status("dropped");
        break;
    default:
        break;
    }
}

void CTestDlg::OnDiskShow() {
    ui::ListView* disks = static_cast<ui::ListView*>(GetDlgItem(IDC_DISKS));
    Status("disks " + std::to_string(disks->GetItemCount()));
}

// True tells the caller that color has been filled in; on false it is left untouched.
bool CTestDlg::OnCtlColor(ui::Control& control, ui::CtlColor* color) {
    // The status line is the dialog's to colour; every other control keeps
    // its own look.
    if (control.GetDlgCtrlID() != IDC_STATUS)
        return false;
    color->text = ui::Rgb(0, 0, 128);
    return true;
}

void CTestDlg::OnSysCommand(unsigned id) {
    // The About command is one that OnInitDialog added to the system menu, so it is handled here.
    // Every other id must go on to the base class, or the menu's Close would stop working.
    if (id == ui::IDM_ABOUTBOX) {
        CTestAboutDlg about;
        about.DoModal();
        return;
    }
    ui::Dialog::OnSysCommand(id);
}

// Ties the member to the control with this id, so that OnInitDialog can fill the list through
// lines_ without looking it up.
CListDlg::CListDlg(int count) : ui::Dialog(ListTemplate()), count_(count) {
    Attach(IDC_LINES, lines_);
}

bool CListDlg::OnInitDialog() {
    for (int i = 1; i <= count_; ++i)
        lines_.AddString((i < 10 ? "line 0" : "line ") + std::to_string(i));
    return true;
}

CTestAboutDlg::CTestAboutDlg() : ui::AboutBox(AboutTemplate()) {}

bool CListsApp::InitInstance() {
    // The optional gives both dialogs the same storage, which is what puts their list boxes at one
    // address; two separate locals would not promise that.
    std::optional<CListDlg> lists;
    // The first list fits in the four visible lines and the second does not, so a scroll position
    // wrongly kept by address would show.
    for (int count : {3, 30}) {
        lists.emplace(count);
        lists->DoModal();
        // Destroys the first dialog before the next is made in its place.
        lists.reset();
    }
    return false;
}

// The whole life of the program is this one modal dialog, so by the time false is returned nothing
// is left to run.
bool CTestApp::InitInstance() {
    SetRegistryKey("Local AppWizard-Generated Applications");
    CTestDlg dialog;
    dialog.DoModal();
    return false;
}

} // namespace uitest

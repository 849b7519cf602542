// A small dialog of every control kind, for the layer's tests: in process
// (the script transcript) and as a program under tmux (ui_test_dialog).
#pragma once

#include "ui/app.h"
#include "ui/dialog.h"

#include <span>

namespace uitest {

enum : int {
    IDC_NAME = 1001,      // edit
    IDC_COUNT = 1002,     // edit, digits only
    IDC_NOTE = 1003,      // edit, read-only, several lines
    IDC_COLOUR = 1004,    // combo box, sorted
    IDC_FILES = 1005,     // list box, sorted
    IDC_PICKS = 1006,     // list box, multiple selection
    IDC_DISKS = 1007,     // list view
    IDC_TREE = 1008,      // tree view
    IDC_LOCK = 1009,      // check box
    IDC_OPEN = 1010,      // button: file dialog
    IDC_ASK = 1011,       // button: message box
    IDC_STATUS = 1012,    // static: what happened last
    IDC_CHANGES = 1013,   // static: EN_UPDATE and EN_CHANGE counts of IDC_NAME
    IDC_GROUP = 1014,     // group box
    IDM_DISK_SHOW = 2001, // the list view's menu
    IDM_DISK_DROP = 2002,
    IDM_LISTS = 2003, // the system menu's "Lists...": two list dialogs, one after the other
    IDC_LINES = 1101, // the list dialog's list box
};

class CTestDlg : public ui::Dialog {
public:
    CTestDlg();
    bool OnInitDialog() override;
    void OnSysCommand(unsigned id) override;
    void OnContextMenu(ui::Control& control) override;
    bool OnCtlColor(ui::Control& control, ui::CtlColor* color) override;
    std::string GetToolTipAt(ui::Control& control, ui::Point point) override;

    int updates = 0;
    int changes = 0;

protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;

private:
    void Status(const std::string& text);
    void OnUpdateName();
    void OnChangeName();
    void OnClickedLock();
    void OnClickedOpen();
    void OnClickedAsk();
    void OnSelchangeColour();
    void OnDblclkFiles();
    void OnSelchangePicks();
    void OnItemchangedDisks(const ui::Notify& notify, ui::MsgLong* result);
    void OnDblclkDisks(const ui::Notify& notify, ui::MsgLong* result);
    void OnSelchangedTree(const ui::Notify& notify, ui::MsgLong* result);
    void OnDiskShow();

    static const ui::MessageMapEntry kMessageMap[];
};

// A dialog of one list box, filled with `count` lines ("line 01", ...)
// before it is first drawn; its OK button holds the focus.  The list box
// is a member, so two of these dialogs made in one place hold their lists
// at one address.
class CListDlg : public ui::Dialog {
public:
    explicit CListDlg(int count);
    bool OnInitDialog() override;

private:
    ui::ListBox lines_;
    int count_;
};

class CTestAboutDlg : public ui::AboutBox {
public:
    CTestAboutDlg();
};

// Two list dialogs made one after the other in one place, so that their
// list boxes share an address: a few lines, then many (ui_test_lists).
class CListsApp : public ui::App {
public:
    CListsApp() : ui::App("uitest lists") {}
    bool InitInstance() override;
};

class CTestApp : public ui::App {
public:
    CTestApp() : ui::App("uitest") {}
    bool InitInstance() override;
};

} // namespace uitest

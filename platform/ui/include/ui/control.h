// The controls of a dialog.  A control belongs to one dialog, is known by its
// id, and tells the dialog what the user did through notifications (command
// notifications for the simple controls, WM_NOTIFY ones for the list and tree
// views), as the dialog's message map expects them.
#pragma once

#include "ui/messages.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class Dialog;
class Edit;

enum class ControlKind { Static, GroupBox, Button, CheckBox, Edit, ComboBox, ListBox, ListView, TreeView };

// The kind's name in a transcript ("static", "group", "button", "check",
// "edit", "combo", "list", "listview", "tree").
const char* KindName(ControlKind kind);

// Style flags of the control table.
namespace style {
constexpr unsigned Disabled = 1u << 0;    // starts disabled
constexpr unsigned Hidden = 1u << 1;      // starts hidden
constexpr unsigned ReadOnly = 1u << 2;    // edit: refuses changes, allows copying
constexpr unsigned Number = 1u << 3;      // edit: digits only
constexpr unsigned MultiLine = 1u << 4;   // edit: several lines
constexpr unsigned Sort = 1u << 5;        // list box, combo box: sorted without case
constexpr unsigned MultiSelect = 1u << 6; // list box, list view: several items may be selected
constexpr unsigned NoTabStop = 1u << 7;   // Tab passes it by
constexpr unsigned WantReturn = 1u << 8;  // multi-line edit: Enter types a line break
} // namespace style

// Where a control sits on the terminal, in character cells, relative to the
// dialog's top left corner.
struct Layout {
    int row = 0;
    int column = 0;
    int height = 1;
    int width = 1;
};

// The answer to a colour request.
struct CtlColor {
    Color text = 0;
    Color background = 0xFFFFFF;
};

// What a WM_NOTIFY handler is told.
struct Notify {
    int idFrom = 0;
    int code = 0;
    int item = -1; // list-view item, or tree item handle
    int subItem = 0;
    unsigned oldState = 0;
    unsigned newState = 0;
};

// What a front end keeps of a control while it shows it (its keyboard
// position, the lines in view): each front end derives its own.  The
// control holds it and ends it with itself, so a control made later, at
// the same address or not, starts afresh.
class ViewState {
public:
    virtual ~ViewState();
};

class Control {
public:
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    virtual ~Control();

    int GetDlgCtrlID() const { return id_; }
    ControlKind Kind() const { return kind_; }
    unsigned GetStyle() const { return style_; }
    const Layout& GetLayout() const { return layout_; }
    Dialog* GetParent() const { return parent_; }

    virtual std::string GetWindowText() const { return text_; }
    virtual void SetWindowText(const std::string& text);

    void EnableWindow(bool enable);
    bool IsWindowEnabled() const { return enabled_; }
    void ShowWindow(bool show);
    bool IsWindowVisible() const { return visible_; }
    void SetFocus();
    bool HasFocus() const;

    // Sends the control a message (the edit messages, a tool's own ones).
    MsgLong SendMessage(unsigned message, MsgParam wParam = 0, MsgLong lParam = 0) {
        return WindowProc(message, wParam, lParam);
    }

    // The key road's first stop: true swallows the message.  It may change
    // msg.wParam and let the message on.
    virtual bool PreTranslateMessage(Msg& msg);
    // A command of a popup menu the control tracked.  False passes it on.
    virtual bool OnCommand(unsigned id, MsgLong lParam);
    // The user asked for the control's context menu (right click, F2).
    virtual void OnContextMenu();
    // A notification of this control, reflected back to it before the
    // dialog sees it: true keeps it from the dialog.
    virtual bool OnReflectedCommand(int code);
    // A colour request the dialog did not answer.  False: the default look.
    virtual bool OnCtlColor(CtlColor* color);
    // Flags a derived control adds to the transcript's control line.
    virtual void ExtraFlags(std::vector<std::string>* flags) const;

    // The front end's view state of this control, made on first use.
    template <class State> State& View() const {
        State* state = dynamic_cast<State*>(view_.get());
        if (state == nullptr) {
            auto made = std::make_unique<State>();
            state = made.get();
            view_ = std::move(made);
        }
        return *state;
    }

protected:
    explicit Control(ControlKind kind);
    virtual MsgLong WindowProc(unsigned message, MsgParam wParam, MsgLong lParam);
    // A command notification to the dialog, reflected first.
    void NotifyParent(int code);
    // A WM_NOTIFY notification to the dialog.
    void NotifyParent(Notify notify);

    std::string text_;

private:
    friend class Dialog;
    ControlKind kind_;
    int id_ = 0;
    unsigned style_ = 0;
    Layout layout_;
    Dialog* parent_ = nullptr;
    bool enabled_ = true;
    bool visible_ = true;
    mutable std::unique_ptr<ViewState> view_;
};

class Static : public Control {
public:
    Static() : Control(ControlKind::Static) {}
};

class GroupBox : public Control {
public:
    GroupBox() : Control(ControlKind::GroupBox) {}
};

class Button : public Control {
public:
    Button() : Control(ControlKind::Button) {}
    // A click: BN_CLICKED to the dialog.
    virtual void Click();

protected:
    explicit Button(ControlKind kind) : Control(kind) {}
};

class CheckBox : public Button {
public:
    CheckBox() : Button(ControlKind::CheckBox) {}
    bool GetCheck() const { return checked_; }
    void SetCheck(bool checked) { checked_ = checked; }
    // A click toggles the box, then BN_CLICKED.
    void Click() override;

private:
    bool checked_ = false;
};

// Items of list boxes and combo boxes.
struct ListItem {
    std::string text;
    MsgLong data = 0;
    bool selected = false;
};

class ListBox : public Control {
public:
    ListBox() : Control(ControlKind::ListBox) {}
    // Appends, or with style::Sort inserts after the items that compare
    // less or equal without case; answers the index.
    int AddString(const std::string& text);
    int InsertString(int index, const std::string& text); // -1 appends
    int DeleteString(int index);                          // answers the count left, -1 for no such item
    void ResetContent();
    int GetCount() const { return static_cast<int>(items_.size()); }
    std::string GetText(int index) const;
    int FindStringExact(const std::string& text) const; // without case; -1 when none
    MsgLong GetItemData(int index) const;
    void SetItemData(int index, MsgLong data);
    // Single selection.
    int GetCurSel() const;
    void SetCurSel(int index); // -1 clears
    // Multiple selection.
    bool GetSel(int index) const;
    void SetSel(int index, bool select);
    int GetSelCount() const;
    std::vector<int> GetSelItems() const; // ascending
    int GetTopIndex() const { return top_; }
    void SetTopIndex(int index);
    bool IsMultiSelect() const { return (GetStyle() & style::MultiSelect) != 0; }
    // Changes with every change of the items but an item appended at the
    // end: a front end tells a list that grows (a log being written) from
    // one filled anew by it.
    unsigned GetContentVersion() const { return version_; }

    // What the user does: select these items (LBN_SELCHANGE), double-click
    // one (LBN_DBLCLK).
    void UserSelect(const std::vector<int>& indexes);
    void UserDoubleClick(int index);
    const std::vector<ListItem>& Items() const { return items_; }

protected:
    explicit ListBox(ControlKind kind) : Control(kind) {}
    std::vector<ListItem> items_;
    int top_ = 0;
    unsigned version_ = 0;
};

// A drop-down list: one selection, CBN_SELCHANGE when the user picks.
class ComboBox : public ListBox {
public:
    ComboBox() : ListBox(ControlKind::ComboBox) {}
    std::string GetLBText(int index) const { return GetText(index); }
    std::string GetWindowText() const override;
};

struct ListColumn {
    std::string heading;
    int width = 10; // character cells
};

struct ListRow {
    std::vector<std::string> cells; // cells[0] is the item's text
    MsgLong data = 0;
    unsigned state = 0; // LVIS_SELECTED, LVIS_FOCUSED
};

// A report-style list view.
class ListView : public Control {
public:
    ListView() : Control(ControlKind::ListView) {}
    int InsertColumn(int index, const std::string& heading, int width);
    int GetColumnCount() const { return static_cast<int>(columns_.size()); }
    const std::vector<ListColumn>& Columns() const { return columns_; }
    int InsertItem(int index, const std::string& text); // answers the index
    bool SetItemText(int item, int subItem, const std::string& text);
    std::string GetItemText(int item, int subItem) const;
    bool DeleteItem(int item);
    void DeleteAllItems();
    int GetItemCount() const { return static_cast<int>(rows_.size()); }
    MsgLong GetItemData(int item) const;
    void SetItemData(int item, MsgLong data);
    // States: LVIS_SELECTED, LVIS_FOCUSED (one item at most holds the focus).
    // Item -1 sets every item.  Each item whose state changes sends
    // LVN_ITEMCHANGED, whether the program or the user changed it.
    bool SetItemState(int item, unsigned state, unsigned mask);
    unsigned GetItemState(int item, unsigned mask) const;
    int GetNextItem(int start, unsigned flags) const; // start -1 searches from the first
    int GetSelectedCount() const;
    int GetSelectionMark() const { return mark_; }
    int SetSelectionMark(int item); // answers the old mark
    void EnsureVisible(int item);
    int GetTopIndex() const { return top_; }
    int GetCountPerPage() const; // rows below the heading line
    int HitTest(int row) const;  // item at a row of the control (0 the heading); -1 none
    bool IsMultiSelect() const { return (GetStyle() & style::MultiSelect) != 0; }

    // What the user does: a click selects the items given alone, moves the
    // focus and the selection mark to the last (LVN_ITEMCHANGED for each
    // change, then NM_CLICK); a double-click on an item (NM_DBLCLK).
    void UserSelect(const std::vector<int>& items);
    void UserDoubleClick(int item);
    const std::vector<ListRow>& Rows() const { return rows_; }

private:
    std::vector<unsigned> States() const;
    // LVN_ITEMCHANGED for each item whose state differs from before.
    void NotifyChanges(const std::vector<unsigned>& before);

    std::vector<ListColumn> columns_;
    std::vector<ListRow> rows_;
    int mark_ = -1;
    int top_ = 0;
};

// Tree items are handles; 0 is none, and kTreeRoot stands for the root.
using TreeItem = int;
constexpr TreeItem kTreeRoot = -0x10000;

class TreeView : public Control {
public:
    TreeView() : Control(ControlKind::TreeView) {}
    // Appends under the root or a parent; answers the new item, 0 for a
    // parent that is not there.
    TreeItem InsertItem(const std::string& text, TreeItem parent = kTreeRoot);
    void DeleteAllItems();
    int GetCount() const;
    TreeItem GetRootItem() const; // the first item under the root
    TreeItem GetChildItem(TreeItem item) const;
    TreeItem GetNextSiblingItem(TreeItem item) const;
    TreeItem GetParentItem(TreeItem item) const; // 0 for one under the root
    std::string GetItemText(TreeItem item) const;
    bool SetItemText(TreeItem item, const std::string& text);
    bool SelectItem(TreeItem item); // TVN_SELCHANGED when it changes
    TreeItem GetSelectedItem() const { return selected_; }

    // The items in display order (depth first) with their levels (0 under
    // the root).
    struct Shown {
        TreeItem item;
        int level;
    };
    std::vector<Shown> ItemsInOrder() const;
    void UserDoubleClick(TreeItem item); // NM_DBLCLK

private:
    struct Node {
        std::string text;
        TreeItem parent = 0;
        std::vector<TreeItem> children;
        bool live = false;
    };
    const Node* Find(TreeItem item) const;
    std::vector<Node> nodes_; // handle h is nodes_[h - 1]
    std::vector<TreeItem> top_;
    TreeItem selected_ = 0;
};

} // namespace ui

// The controls other than the edit (edit.cpp).
#include "ui/control.h"

#include "ui/dialog.h"

#include <algorithm>
#include <cctype>

namespace ui {

namespace {

// <0, 0, >0 as a is below, equal to or above b, letters compared without case.
int CompareNoCase(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // tolower is defined for unsigned char values and EOF, so a byte above 0x7F, negative
        // where char is signed, is cast first.
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // Equal up to the shorter length, the shorter text comes first: "log" sorts before "LOGS".
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

const char* KindName(ControlKind kind) {
    switch (kind) {
    case ControlKind::Static:
        return "static";
    case ControlKind::GroupBox:
        return "group";
    case ControlKind::Button:
        return "button";
    case ControlKind::CheckBox:
        return "check";
    case ControlKind::Edit:
        return "edit";
    case ControlKind::ComboBox:
        return "combo";
    case ControlKind::ListBox:
        return "list";
    case ControlKind::ListView:
        return "listview";
    case ControlKind::TreeView:
        return "tree";
    }
    return "control";
}

// ---- Control

ViewState::~ViewState() = default;

Control::Control(ControlKind kind) : kind_(kind) {}
Control::~Control() = default;

void Control::SetWindowText(const std::string& text) {
    text_ = text;
}

void Control::EnableWindow(bool enable) {
    enabled_ = enable;
}

void Control::ShowWindow(bool show) {
    visible_ = show;
}

void Control::SetFocus() {
    // The dialog holds the focus, not the control, and HasFocus asks it there. A control without a
    // parent cannot take the focus.
    if (parent_ != nullptr)
        parent_->GotoDlgCtrl(this);
}

bool Control::HasFocus() const {
    return parent_ != nullptr && parent_->GetFocus() == this;
}

bool Control::PreTranslateMessage(Msg&) {
    return false;
}
bool Control::OnCommand(unsigned, MsgLong) {
    return false;
}
void Control::OnContextMenu() {
    if (parent_ != nullptr)
        parent_->OnContextMenu(*this);
}
bool Control::OnReflectedCommand(int) {
    return false;
}
bool Control::OnCtlColor(CtlColor*) {
    return false;
}
void Control::ExtraFlags(std::vector<std::string>*) const {}
MsgLong Control::WindowProc(unsigned, MsgParam, MsgLong) {
    return 0;
}

// The control's own OnReflectedCommand hears the code first, and true from it keeps the
// notification from the dialog.
void Control::NotifyParent(int code) {
    if (OnReflectedCommand(code))
        return;
    if (parent_ != nullptr)
        parent_->OnCommand(id_, code);
}

void Control::NotifyParent(Notify notify) {
    // Set here for every view notification, so the callers need not fill in the id; the handler's
    // result is not used.
    notify.idFrom = id_;
    if (parent_ != nullptr) {
        MsgLong result = 0;
        parent_->OnNotify(notify, &result);
    }
}

// ---- Buttons

void Button::Click() {
    NotifyParent(BN_CLICKED);
}

void CheckBox::Click() {
    // Flipped before the notification, so a BN_CLICKED handler reads the new state.
    checked_ = !checked_;
    NotifyParent(BN_CLICKED);
}

// ---- List box and combo box

int ListBox::AddString(const std::string& text) {
    if ((GetStyle() & style::Sort) == 0)
        return InsertString(-1, text);
    // After every item that sorts before or equal to it, so that equal texts
    // keep the order they came in.
    auto at =
        std::upper_bound(items_.begin(), items_.end(), text, [](const std::string& t, const ListItem& item) {
            return CompareNoCase(t, item.text) < 0;
        });
    // With items a, B, c the text "b" lands at index 2, after its equal. The search needs the
    // items already in this order, which an InsertString at some other place can break.
    return InsertString(static_cast<int>(at - items_.begin()), text);
}

int ListBox::InsertString(int index, const std::string& text) {
    if (index < 0 || index > GetCount())
        index = GetCount();
    // An append moves no existing item and leaves version_ alone; an insertion before the end
    // shifts the indexes after it.
    if (index < GetCount())
        ++version_;
    items_.insert(items_.begin() + index, ListItem{text, 0, false});
    return index;
}

int ListBox::DeleteString(int index) {
    if (index < 0 || index >= GetCount())
        return -1;
    ++version_;
    items_.erase(items_.begin() + index);
    // The top index must still name an item: with three items and top_ 2, deleting one leaves two
    // and top_ becomes 1. An emptied list gets 0.
    if (top_ >= GetCount())
        top_ = std::max(0, GetCount() - 1);
    return GetCount();
}

void ListBox::ResetContent() {
    ++version_;
    items_.clear();
    top_ = 0;
}

std::string ListBox::GetText(int index) const {
    return index >= 0 && index < GetCount() ? items_[static_cast<size_t>(index)].text : std::string();
}

// The whole text must match, though not its case; the first of several equal items is the answer.
int ListBox::FindStringExact(const std::string& text) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (CompareNoCase(items_[static_cast<size_t>(i)].text, text) == 0)
            return i;
    }
    return -1;
}

MsgLong ListBox::GetItemData(int index) const {
    return index >= 0 && index < GetCount() ? items_[static_cast<size_t>(index)].data : -1;
}

void ListBox::SetItemData(int index, MsgLong data) {
    if (index >= 0 && index < GetCount())
        items_[static_cast<size_t>(index)].data = data;
}

// In a multi-select list this is the lowest selected index, not the one chosen last.
int ListBox::GetCurSel() const {
    for (int i = 0; i < GetCount(); ++i) {
        if (items_[static_cast<size_t>(i)].selected)
            return i;
    }
    return -1;
}

// Leaves at most one item selected; an index that names none, such as -1, clears the selection.
// The dialog is not told: UserSelect does that.
void ListBox::SetCurSel(int index) {
    for (int i = 0; i < GetCount(); ++i)
        items_[static_cast<size_t>(i)].selected = (i == index);
}

bool ListBox::GetSel(int index) const {
    return index >= 0 && index < GetCount() && items_[static_cast<size_t>(index)].selected;
}

void ListBox::SetSel(int index, bool select) {
    // Without multi-select, deselecting any index clears the selection, even when another item
    // held it.
    if (!IsMultiSelect()) {
        SetCurSel(select ? index : -1);
        return;
    }
    if (index == -1) {
        for (ListItem& item : items_)
            item.selected = select;
    } else if (index >= 0 && index < GetCount()) {
        items_[static_cast<size_t>(index)].selected = select;
    }
}

int ListBox::GetSelCount() const {
    return static_cast<int>(
        std::count_if(items_.begin(), items_.end(), [](const ListItem& i) { return i.selected; }));
}

std::vector<int> ListBox::GetSelItems() const {
    std::vector<int> out;
    for (int i = 0; i < GetCount(); ++i) {
        if (items_[static_cast<size_t>(i)].selected)
            out.push_back(i);
    }
    return out;
}

void ListBox::SetTopIndex(int index) {
    // The inner max keeps the bounds in order: an empty list would give 0 and -1, and std::clamp
    // is undefined when the upper bound is below the lower.
    top_ = std::clamp(index, 0, std::max(0, GetCount() - 1));
}

// In a multi-select list the given items replace the old selection, and SetSel skips indexes past
// the end. Otherwise the last index counts, so {1, 4} selects 4 and an empty vector clears the
// selection. The notification goes out even when the selection stays the same.
void ListBox::UserSelect(const std::vector<int>& indexes) {
    if (IsMultiSelect()) {
        for (ListItem& item : items_)
            item.selected = false;
        for (int i : indexes)
            SetSel(i, true);
    } else {
        SetCurSel(indexes.empty() ? -1 : indexes.back());
    }
    NotifyParent(Kind() == ControlKind::ComboBox ? CBN_SELCHANGE : LBN_SELCHANGE);
}

void ListBox::UserDoubleClick(int index) {
    if (index < 0 || index >= GetCount())
        return;
    if (!IsMultiSelect())
        SetCurSel(index);
    NotifyParent(Kind() == ControlKind::ComboBox ? CBN_DBLCLK : LBN_DBLCLK);
}

// The text is the selected item's; with none selected, GetCurSel answers -1 and GetText turns that
// into an empty string.
std::string ComboBox::GetWindowText() const {
    return GetText(GetCurSel());
}

// ---- List view

int ListView::InsertColumn(int index, const std::string& heading, int width) {
    if (index < 0 || index > GetColumnCount())
        index = GetColumnCount();
    columns_.insert(columns_.begin() + index, ListColumn{heading, width});
    return index;
}

int ListView::InsertItem(int index, const std::string& text) {
    if (index < 0 || index > GetItemCount())
        index = GetItemCount();
    ListRow row;
    row.cells.push_back(text);
    rows_.insert(rows_.begin() + index, std::move(row));
    // The mark follows its row: with mark_ 2, an insertion at 1 makes it 3. An unset mark of -1 is
    // below every index and stays.
    if (mark_ >= index)
        ++mark_;
    return index;
}

bool ListView::SetItemText(int item, int subItem, const std::string& text) {
    if (item < 0 || item >= GetItemCount() || subItem < 0)
        return false;
    std::vector<std::string>& cells = rows_[static_cast<size_t>(item)].cells;
    // A row starts with one cell and grows on demand: writing subitem 3 of a new row makes four
    // cells, with 1 and 2 empty. The number of columns is not consulted.
    if (cells.size() <= static_cast<size_t>(subItem))
        cells.resize(static_cast<size_t>(subItem) + 1);
    cells[static_cast<size_t>(subItem)] = text;
    return true;
}

std::string ListView::GetItemText(int item, int subItem) const {
    if (item < 0 || item >= GetItemCount() || subItem < 0)
        return {};
    const std::vector<std::string>& cells = rows_[static_cast<size_t>(item)].cells;
    return static_cast<size_t>(subItem) < cells.size() ? cells[static_cast<size_t>(subItem)] : std::string();
}

bool ListView::DeleteItem(int item) {
    if (item < 0 || item >= GetItemCount())
        return false;
    rows_.erase(rows_.begin() + item);
    // Deleting the marked row unsets the mark; deleting an earlier one moves the mark down with
    // its row.
    if (mark_ == item)
        mark_ = -1;
    else if (mark_ > item)
        --mark_;
    top_ = std::min(top_, std::max(0, GetItemCount() - 1));
    return true;
}

void ListView::DeleteAllItems() {
    rows_.clear();
    mark_ = -1;
    top_ = 0;
}

MsgLong ListView::GetItemData(int item) const {
    return item >= 0 && item < GetItemCount() ? rows_[static_cast<size_t>(item)].data : 0;
}

void ListView::SetItemData(int item, MsgLong data) {
    if (item >= 0 && item < GetItemCount())
        rows_[static_cast<size_t>(item)].data = data;
}

// SetItemState and UserSelect take this copy before they touch a row, and NotifyChanges compares
// the rows with it afterwards.
std::vector<unsigned> ListView::States() const {
    std::vector<unsigned> states;
    states.reserve(rows_.size());
    for (const ListRow& r : rows_)
        states.push_back(r.state);
    return states;
}

void ListView::NotifyChanges(const std::vector<unsigned>& before) {
    // By index, and against the count as it is now: a handler may delete
    // items while it is told.
    for (size_t i = 0; i < before.size() && i < rows_.size(); ++i) {
        // Read when its turn comes, so what an earlier handler did to this row counts too.
        unsigned now = rows_[i].state;
        if (now != before[i])
            NotifyParent(Notify{0, LVN_ITEMCHANGED, static_cast<int>(i), 0, before[i], now});
    }
}

bool ListView::SetItemState(int item, unsigned state, unsigned mask) {
    if (item < -1 || item >= GetItemCount())
        return false;
    const std::vector<unsigned> before = States();
    // -1 sets the state of every item.
    for (int i = (item == -1 ? 0 : item); i < (item == -1 ? GetItemCount() : item + 1); ++i) {
        ListRow& row = rows_[static_cast<size_t>(i)];
        unsigned old = row.state;
        // Bits outside mask are kept: an old state of 3 with state 0 and mask LVIS_SELECTED (2)
        // becomes 1, focused but no longer selected.
        row.state = (row.state & ~mask) | (state & mask);
        // One row at most holds the focus, so a row that gains it takes it from the others.
        // Setting it with item -1 therefore leaves it on the last row.
        if ((row.state & LVIS_FOCUSED) != 0 && (old & LVIS_FOCUSED) == 0) {
            for (int j = 0; j < GetItemCount(); ++j) {
                if (j != i)
                    rows_[static_cast<size_t>(j)].state &= ~LVIS_FOCUSED;
            }
        }
        if ((row.state & LVIS_SELECTED) != 0 && !IsMultiSelect()) {
            for (int j = 0; j < GetItemCount(); ++j) {
                if (j != i)
                    rows_[static_cast<size_t>(j)].state &= ~LVIS_SELECTED;
            }
        }
    }
    // Every item whose state changed, the ones that lost the focus or the
    // selection on the way among them, tells the dialog, whoever set it.
    NotifyChanges(before);
    return true;
}

unsigned ListView::GetItemState(int item, unsigned mask) const {
    return item >= 0 && item < GetItemCount() ? rows_[static_cast<size_t>(item)].state & mask : 0;
}

// Searches strictly after start, so -1 begins at the first item and passing each answer back walks
// the matches. The LVNI values equal the LVIS bits, and LVNI_ALL, being 0, matches every item.
// With items 1 and 3 selected, LVNI_SELECTED answers 1, then 3, then -1.
int ListView::GetNextItem(int start, unsigned flags) const {
    for (int i = start + 1; i < GetItemCount(); ++i) {
        if ((rows_[static_cast<size_t>(i)].state & flags) == flags)
            return i;
    }
    return -1;
}

int ListView::GetSelectedCount() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                          [](const ListRow& r) { return (r.state & LVIS_SELECTED) != 0; }));
}

int ListView::SetSelectionMark(int item) {
    int old = mark_;
    mark_ = item;
    return old;
}

int ListView::GetCountPerPage() const {
    // Three lines of the height hold no items, so a height of 10 shows 7. A page is never below 1,
    // however small the layout.
    return std::max(1, GetLayout().height - 3);
}

void ListView::EnsureVisible(int item) {
    if (item < 0 || item >= GetItemCount())
        return;
    int page = GetCountPerPage();
    // Scrolls no further than needed: with a page of 7 and top_ 0, item 9 sets top_ to 3, and
    // items 3 to 9 show.
    if (item < top_)
        top_ = item;
    else if (item >= top_ + page)
        top_ = item - page + 1;
}

int ListView::HitTest(int row) const {
    // Row 0 is the frame, row 1 the heading line.
    int item = top_ + row - 2;
    // With top_ 5 and a page of 7, row 2 is item 5 and row 8 is item 11; row 9 is past the page.
    if (row < 2 || row - 2 >= GetCountPerPage() || item >= GetItemCount())
        return -1;
    return item;
}

// All states are settled before the dialog hears of them: LVN_ITEMCHANGED for the changed rows,
// then NM_CLICK with the last valid item, or -1 when there was none. The click is sent even when
// no state changed.
void ListView::UserSelect(const std::vector<int>& items) {
    const std::vector<unsigned> before = States();
    for (ListRow& r : rows_)
        r.state &= ~(LVIS_SELECTED | LVIS_FOCUSED);
    int last = -1;
    for (int i : items) {
        if (i < 0 || i >= GetItemCount())
            continue;
        // Each valid index displaces the one before it, so {1, 4} ends with only 4 selected.
        if (!IsMultiSelect()) {
            for (ListRow& r : rows_)
                r.state &= ~LVIS_SELECTED;
        }
        rows_[static_cast<size_t>(i)].state |= LVIS_SELECTED;
        last = i;
    }
    if (last >= 0) {
        rows_[static_cast<size_t>(last)].state |= LVIS_FOCUSED;
        mark_ = last;
        EnsureVisible(last);
    }
    NotifyChanges(before);
    NotifyParent(Notify{0, NM_CLICK, last, 0, 0, 0});
}

void ListView::UserDoubleClick(int item) {
    if (item < 0 || item >= GetItemCount())
        return;
    // Selecting first means that the dialog gets NM_CLICK, and any LVN_ITEMCHANGED, before
    // NM_DBLCLK. Other selected items lose their selection, in a multi-select view too.
    UserSelect({item});
    NotifyParent(Notify{0, NM_DBLCLK, item, 0, 0, 0});
}

// ---- Tree view

const TreeView::Node* TreeView::Find(TreeItem item) const {
    // A handle is the node's place in nodes_ plus one, which leaves 0 to mean no item. The pointer
    // answered holds only until nodes_ grows or is cleared.
    if (item < 1 || static_cast<size_t>(item) > nodes_.size())
        return nullptr;
    const Node& node = nodes_[static_cast<size_t>(item) - 1];
    return node.live ? &node : nullptr;
}

TreeItem TreeView::InsertItem(const std::string& text, TreeItem parent) {
    if (parent != kTreeRoot && Find(parent) == nullptr)
        return 0;
    // Growing nodes_ may move the nodes, so the parent is reached by index below and not through a
    // pointer kept from Find. A top-level node stores 0 as its parent, which GetNextSiblingItem
    // tests for.
    nodes_.push_back(Node{text, parent == kTreeRoot ? 0 : parent, {}, true});
    TreeItem item = static_cast<TreeItem>(nodes_.size());
    if (parent == kTreeRoot)
        top_.push_back(item);
    else
        nodes_[static_cast<size_t>(parent) - 1].children.push_back(item);
    return item;
}

// Numbering starts again at 1, so a handle kept from before may name a new item. The selection is
// dropped without a TVN_SELCHANGED.
void TreeView::DeleteAllItems() {
    nodes_.clear();
    top_.clear();
    selected_ = 0;
}

int TreeView::GetCount() const {
    return static_cast<int>(nodes_.size());
}

TreeItem TreeView::GetRootItem() const {
    return top_.empty() ? 0 : top_.front();
}

TreeItem TreeView::GetChildItem(TreeItem item) const {
    if (item == kTreeRoot)
        return GetRootItem();
    const Node* node = Find(item);
    return node == nullptr || node->children.empty() ? 0 : node->children.front();
}

TreeItem TreeView::GetNextSiblingItem(TreeItem item) const {
    const Node* node = Find(item);
    if (node == nullptr)
        return 0;
    // Top-level items have their siblings in top_; the others have them in the parent's children,
    // a parent that InsertItem checked when the item was added.
    const std::vector<TreeItem>& siblings = node->parent == 0 ? top_ : Find(node->parent)->children;
    auto at = std::find(siblings.begin(), siblings.end(), item);
    return at + 1 < siblings.end() ? *(at + 1) : 0;
}

TreeItem TreeView::GetParentItem(TreeItem item) const {
    const Node* node = Find(item);
    return node == nullptr ? 0 : node->parent;
}

std::string TreeView::GetItemText(TreeItem item) const {
    const Node* node = Find(item);
    return node == nullptr ? std::string() : node->text;
}

bool TreeView::SetItemText(TreeItem item, const std::string& text) {
    if (Find(item) == nullptr)
        return false;
    nodes_[static_cast<size_t>(item) - 1].text = text;
    return true;
}

bool TreeView::SelectItem(TreeItem item) {
    // 0 is accepted and clears the selection.
    if (item != 0 && Find(item) == nullptr)
        return false;
    // Selecting the current item again notifies nobody. Otherwise selected_ changes first, so a
    // handler already finds the new item there; a move from 1 to 3 reports 1 as the old item and 3
    // as the new.
    if (item != selected_) {
        TreeItem old = selected_;
        selected_ = item;
        NotifyParent(
            Notify{0, TVN_SELCHANGED, item, 0, static_cast<unsigned>(old), static_cast<unsigned>(item)});
    }
    return true;
}

std::vector<TreeView::Shown> TreeView::ItemsInOrder() const {
    std::vector<Shown> out;
    // Depth first without recursion: a stack of (item, level), children
    // pushed in reverse so that they come out in order.
    std::vector<Shown> stack;
    for (auto it = top_.rbegin(); it != top_.rend(); ++it)
        stack.push_back(Shown{*it, 0});
    // If item 1 has the children 2 and 3, and 4 is the next top-level item, they come out as 1, 2,
    // 3, 4 with levels 0, 1, 1, 0.
    while (!stack.empty()) {
        Shown s = stack.back();
        stack.pop_back();
        out.push_back(s);
        const Node& node = nodes_[static_cast<size_t>(s.item) - 1];
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
            stack.push_back(Shown{*it, s.level + 1});
    }
    return out;
}

void TreeView::UserDoubleClick(TreeItem item) {
    if (Find(item) == nullptr)
        return;
    // When the selection moves, TVN_SELCHANGED reaches the dialog before NM_DBLCLK; on the item
    // already selected, only the double click is sent.
    SelectItem(item);
    NotifyParent(Notify{0, NM_DBLCLK, item, 0, 0, 0});
}

} // namespace ui

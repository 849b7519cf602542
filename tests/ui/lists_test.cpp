// Lists, combo boxes, list views and tree views: order, selection, marks.
#include "ui_fake_services.h"

#include "ui/dialog.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Puts a list box, combo box, list view or tree view alone in a dialog, fills it by program calls,
// acts on it as the user would through Pick and DoubleClick, and compares its order, selection and
// marks. The dialog records what the control reports: list and combo boxes through OnCommand, list
// and tree views through OnNotify. The records grow until a test clears them, so a test that
// counts notifications first drops those of its setup. Items are addressed by zero-based index,
// and -1 stands for no item, or in SetItemState for all of them.
constexpr int kList = 20;

class OneControl : public ui::Dialog {
public:
    // The control is 8 rows high, and the list view's page size and hit tests depend on that. A
    // test has to cast GetDlgItem to a type that fits the kind passed here.
    OneControl(ui::ControlKind kind, unsigned style)
        : ui::Dialog(ui::DialogTemplate{1, "one", 12, 40, {{kList, kind, "", style, {1, 1, 8, 30}}}}) {}
    bool OnCommand(int id, int code) override {
        commands.push_back(code);
        return ui::Dialog::OnCommand(id, code);
    }
    // Keeps a copy of the notification, so it can be examined after the call that delivered it has
    // ended.
    bool OnNotify(const ui::Notify& notify, ui::MsgLong* result) override {
        notifies.push_back(notify);
        return ui::Dialog::OnNotify(notify, result);
    }
    std::vector<int> commands;
    std::vector<ui::Notify> notifies;
};

std::vector<std::string> Texts(const ui::ListBox& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.GetCount(); ++i)
        out.push_back(list.GetText(i));
    return out;
}

// One row of the order table: the strings in the order they are added, and the order they should
// then be listed in.
struct OrderCase {
    const char* name;
    ui::ControlKind kind;
    unsigned style;
    std::vector<std::string> added;
    std::vector<std::string> expect;
};

// Its name in test listings.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class ListOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(ListOrder, AddStringKeepsTheOrder) {
    const OrderCase& c = GetParam();
    uitest::FakeServices services;
    OneControl dialog(c.kind, c.style);
    dialog.Create();
    // Combo boxes are handled through ui::ListBox too, so one test body serves both kinds.
    ui::ListBox* list = static_cast<ui::ListBox*>(dialog.GetDlgItem(kList));
    for (const std::string& s : c.added)
        list->AddString(s);
    EXPECT_EQ(Texts(*list), c.expect);
}

const unsigned kSort = ui::style::Sort;

// In SortedListIgnoresCase, "a" arrives after "A" and "B" after "b". They compare equal, and each
// goes behind the one already there, which gives A, a, b, B, c. In the combo row the third letter
// decides: "Read" comes before "Register Device", and "reserve" comes last. A string that is the
// beginning of another sorts before it, whatever the case, so "abc" precedes "ABCD".
INSTANTIATE_TEST_SUITE_P(
    Cases, ListOrder,
    testing::Values(
        OrderCase{"SortedListIgnoresCase",
                  ui::ControlKind::ListBox,
                  kSort,
                  {"b", "A", "c", "a", "B"},
                  {"A", "a", "b", "B", "c"}},
        OrderCase{"SortedComboIgnoresCase",
                  ui::ControlKind::ComboBox,
                  kSort,
                  {"Register Device", "clear", "Read", "reserve"},
                  {"clear", "Read", "Register Device", "reserve"}},
        OrderCase{"ShorterPrefixFirst",
                  ui::ControlKind::ListBox,
                  kSort,
                  {"abc", "ab", "ABCD", "a"},
                  {"a", "ab", "abc", "ABCD"}},
        OrderCase{"UnsortedKeepsArrival", ui::ControlKind::ComboBox, 0, {"b", "A", "c"}, {"b", "A", "c"}}),
    [](const testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.name); });

TEST(ListSelection, MultipleSelectionAnswersAscendingWhateverTheOrderPicked) {
    uitest::FakeServices services;
    OneControl dialog(ui::ControlKind::ListBox, ui::style::MultiSelect);
    dialog.Create();
    ui::ListBox* list = static_cast<ui::ListBox*>(dialog.GetDlgItem(kList));
    for (const char* s : {"zero", "one", "two", "three", "four", "five"})
        list->AddString(s);
    // Picked as 4 then 1 on purpose: the answer has to come back as 1, 4.
    ASSERT_TRUE(dialog.Pick(kList, {4, 1}));
    EXPECT_EQ(list->GetSelItems(), (std::vector<int>{1, 4}));
    EXPECT_EQ(list->GetSelCount(), 2);
    // The program's SetSel changes one item and leaves the rest: 1, 4 becomes 1, 4, 5 and then 4,
    // 5.
    list->SetSel(5, true);
    list->SetSel(1, false);
    EXPECT_EQ(list->GetSelItems(), (std::vector<int>{4, 5}));
    // One command for the whole pick of two items, and none for the two SetSel calls.
    EXPECT_EQ(dialog.commands, (std::vector<int>{ui::LBN_SELCHANGE}));
    // A pick replaces the selection; an item out of range picks nothing.
    ASSERT_TRUE(dialog.Pick(kList, {0}));
    EXPECT_EQ(list->GetSelItems(), (std::vector<int>{0}));
    // Six strings have indexes 0 to 5, so 6 is the first one out of range.
    EXPECT_FALSE(dialog.Pick(kList, {6}));
}

TEST(ListSelection, SingleSelectionListAndComboTakeOneItem) {
    uitest::FakeServices services;
    // Each kind gets a new dialog, so the recorded commands start empty in both rounds.
    for (ui::ControlKind kind : {ui::ControlKind::ListBox, ui::ControlKind::ComboBox}) {
        OneControl dialog(kind, 0);
        dialog.Create();
        ui::ListBox* list = static_cast<ui::ListBox*>(dialog.GetDlgItem(kList));
        for (const char* s : {"a", "b", "c"})
            list->AddString(s);
        // Adding strings selects nothing.
        EXPECT_EQ(list->GetCurSel(), -1);
        // Two items are refused as a whole. No command is sent for the attempt, as the list of
        // commands below shows.
        EXPECT_FALSE(dialog.Pick(kList, {0, 1}));
        ASSERT_TRUE(dialog.Pick(kList, {2}));
        EXPECT_EQ(list->GetCurSel(), 2);
        ASSERT_TRUE(dialog.DoubleClick(kList, 1));
        EXPECT_EQ(list->GetCurSel(), 1);
        // The pick of item 2 gives 1 and the double click gives 2. The double click also moves the
        // selection from 2 to 1, but sends no second SELCHANGE for it.
        EXPECT_EQ(dialog.commands,
                  (std::vector<int>{1, 2})); // SELCHANGE, DBLCLK: the same numbers for both kinds
        // The search must match the whole string but ignores case: "B" finds "b".
        EXPECT_EQ(list->FindStringExact("B"), 1);
        // The answer is the number of strings left, 2 of 3.
        EXPECT_EQ(list->DeleteString(0), 2);
        list->ResetContent();
        EXPECT_EQ(list->GetCount(), 0);
    }
}

// An append leaves the version alone, and so does a selection; whatever moves or removes existing
// items changes it.
TEST(ListSelection, ContentVersionChangesWithAnythingButAnAppend) {
    uitest::FakeServices services;
    OneControl dialog(ui::ControlKind::ListBox, ui::style::Sort);
    dialog.Create();
    ui::ListBox* list = static_cast<ui::ListBox*>(dialog.GetDlgItem(kList));
    unsigned version = list->GetContentVersion();
    // The rows share one list and build on each other, so their order matters. The contents go b;
    // b c; b c d; a b c d; a x b c d; x b c d; then a selection; then empty. AddString appears
    // with both outcomes because the sort decides whether a string lands at the end.
    const struct {
        const char* what;
        void (*change)(ui::ListBox*);
        bool changes;
    } rows[] = {
        {"appended", [](ui::ListBox* l) { l->AddString("b"); }, false},
        {"sorted to the end", [](ui::ListBox* l) { l->AddString("c"); }, false},
        {"appended by index", [](ui::ListBox* l) { l->InsertString(-1, "d"); }, false},
        {"sorted before the end", [](ui::ListBox* l) { l->AddString("a"); }, true},
        {"inserted", [](ui::ListBox* l) { l->InsertString(1, "x"); }, true},
        {"deleted", [](ui::ListBox* l) { l->DeleteString(0); }, true},
        {"selected", [](ui::ListBox* l) { l->SetCurSel(1); }, false},
        {"emptied", [](ui::ListBox* l) { l->ResetContent(); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.change(list);
        EXPECT_EQ(list->GetContentVersion() != version, row.changes);
        // Taken anew after each row, so a row is compared with the state just before it and not
        // with the start.
        version = list->GetContentVersion();
    }
}

class ListViewTest : public testing::Test {
protected:
    // Gives every list view test ten items, "item0" to "item9", with "even" or "odd" in the second
    // column by index.
    void SetUp() override {
        dialog.Create();
        view = static_cast<ui::ListView*>(dialog.GetDlgItem(kList));
        view->InsertColumn(0, "Name", 10);
        view->InsertColumn(1, "State", 8);
        for (int i = 0; i < 10; ++i) {
            view->InsertItem(i, "item" + std::to_string(i));
            view->SetItemText(i, 1, i % 2 ? "odd" : "even");
        }
        // Whatever the filling reported is dropped, so the tests count from zero.
        dialog.notifies.clear();
    }
    // Members are constructed in this order and destroyed in reverse, so the services exist before
    // the dialog and outlive it.
    uitest::FakeServices services;
    OneControl dialog{ui::ControlKind::ListView, 0};
    // Set in SetUp once the dialog is created. It points at the dialog's control and is not
    // deleted here.
    ui::ListView* view = nullptr;
};

TEST_F(ListViewTest, ClickSetsSelectionFocusAndMarkWithNotifications) {
    ASSERT_TRUE(dialog.Pick(kList, {3}));
    EXPECT_EQ(view->GetSelectionMark(), 3);
    EXPECT_EQ(view->GetNextItem(-1, ui::LVNI_SELECTED), 3);
    EXPECT_EQ(view->GetNextItem(-1, ui::LVNI_FOCUSED), 3);
    // Selection and focus arrive together in one LVN_ITEMCHANGED, followed by the click.
    ASSERT_EQ(dialog.notifies.size(), 2u);
    EXPECT_EQ(dialog.notifies[0].code, ui::LVN_ITEMCHANGED);
    EXPECT_EQ(dialog.notifies[0].item, 3);
    EXPECT_EQ(dialog.notifies[0].newState, ui::LVIS_SELECTED | ui::LVIS_FOCUSED);
    EXPECT_EQ(dialog.notifies[1].code, ui::NM_CLICK);
    // A second click: the old item loses selection and focus, then the new.
    dialog.notifies.clear();
    ASSERT_TRUE(dialog.Pick(kList, {5}));
    // Item 3 losing its state, item 5 gaining it, then the click.
    ASSERT_EQ(dialog.notifies.size(), 3u);
    EXPECT_EQ(dialog.notifies[0].item, 3);
    EXPECT_EQ(dialog.notifies[0].newState, 0u);
    EXPECT_EQ(dialog.notifies[1].item, 5);
    EXPECT_EQ(view->GetSelectedCount(), 1);
}

TEST_F(ListViewTest, SelectionMarkIsTheProgramsOwnAndFollowsInsertAndDelete) {
    ASSERT_TRUE(dialog.Pick(kList, {4}));
    // Setting states by program leaves the mark where the click put it.
    view->SetItemState(7, ui::LVIS_SELECTED, ui::LVIS_SELECTED);
    EXPECT_EQ(view->GetSelectionMark(), 4);
    EXPECT_EQ(view->GetNextItem(-1, ui::LVNI_SELECTED), 7); // single selection: 4 lost it
    // An insert at 0 pushes the marked item from 4 to 5; deleting item 1, which lies before it,
    // brings it back to 4.
    view->InsertItem(0, "first");
    EXPECT_EQ(view->GetSelectionMark(), 5);
    view->DeleteItem(1);
    EXPECT_EQ(view->GetSelectionMark(), 4);
    // This deletes the marked item itself, so the mark goes to none and not to a neighbour.
    view->DeleteItem(4);
    EXPECT_EQ(view->GetSelectionMark(), -1);
    // SetSelectionMark answers the previous mark, here none. The new mark 2 is what DeleteAllItems
    // then has to clear.
    EXPECT_EQ(view->SetSelectionMark(2), -1);
    view->DeleteAllItems();
    EXPECT_EQ(view->GetSelectionMark(), -1);
    EXPECT_EQ(view->GetItemCount(), 0);
}

TEST_F(ListViewTest, StatesSetByTheProgramNotifyAsTheUsersDo) {
    ASSERT_TRUE(dialog.Pick(kList, {4}));
    dialog.notifies.clear();
    // Used as the new state and as the mask. The mask names the bits to change, so a state of 0
    // with this mask clears both.
    const unsigned both = ui::LVIS_SELECTED | ui::LVIS_FOCUSED;
    // Selected and focused: the item that had both loses them, and says so.
    ASSERT_TRUE(view->SetItemState(7, both, both));
    ASSERT_EQ(dialog.notifies.size(), 2u);
    EXPECT_EQ(dialog.notifies[0].code, ui::LVN_ITEMCHANGED);
    EXPECT_EQ(dialog.notifies[0].idFrom, kList);
    EXPECT_EQ(dialog.notifies[0].item, 4);
    EXPECT_EQ(dialog.notifies[0].oldState, both);
    EXPECT_EQ(dialog.notifies[0].newState, 0u);
    EXPECT_EQ(dialog.notifies[1].item, 7);
    EXPECT_EQ(dialog.notifies[1].oldState, 0u);
    EXPECT_EQ(dialog.notifies[1].newState, both);
    // A state an item has already changes nothing and tells nothing.
    dialog.notifies.clear();
    // Still answers true: the item exists, and having nothing to change is no failure.
    ASSERT_TRUE(view->SetItemState(7, ui::LVIS_SELECTED, ui::LVIS_SELECTED));
    EXPECT_TRUE(dialog.notifies.empty());
    // Item -1: every item whose state changes.
    ASSERT_TRUE(view->SetItemState(-1, 0, both));
    // Ten items are addressed, but item 7 alone had a state to lose.
    ASSERT_EQ(dialog.notifies.size(), 1u);
    EXPECT_EQ(dialog.notifies[0].item, 7);
    EXPECT_EQ(dialog.notifies[0].newState, 0u);
    EXPECT_FALSE(view->SetItemState(10, both, both));
}

TEST_F(ListViewTest, HitTestByRowFollowsScrolling) {
    // 8 rows high: frame, heading, 5 items, frame.
    EXPECT_EQ(view->GetCountPerPage(), 5);
    // Row 0 is the frame and row 1 the heading. From row 2 on, the item is the top index plus the
    // row less 2, up to row 6; row 7 is the lower frame.
    EXPECT_EQ(view->HitTest(0), -1);
    EXPECT_EQ(view->HitTest(1), -1);
    EXPECT_EQ(view->HitTest(2), 0);
    EXPECT_EQ(view->HitTest(6), 4);
    EXPECT_EQ(view->HitTest(7), -1);
    // Scrolls just far enough to make item 8 the last of the five shown: 8 - 5 + 1 = 4.
    view->EnsureVisible(8);
    EXPECT_EQ(view->GetTopIndex(), 4);
    EXPECT_EQ(view->HitTest(2), 4);
    EXPECT_EQ(view->HitTest(6), 8);
    // Item 1 lies above the top, so it becomes the top item itself.
    view->EnsureVisible(1);
    EXPECT_EQ(view->GetTopIndex(), 1);
    EXPECT_EQ(view->GetItemText(9, 1), "odd");
    // There are two columns; asking for column 5 gives an empty text.
    EXPECT_EQ(view->GetItemText(9, 5), "");
}

TEST_F(ListViewTest, DoubleClickSelectsAndNotifies) {
    ASSERT_TRUE(dialog.DoubleClick(kList, 2));
    // Has to stop the test when nothing arrived, because back() on an empty vector is undefined.
    ASSERT_FALSE(dialog.notifies.empty());
    EXPECT_EQ(dialog.notifies.back().code, ui::NM_DBLCLK);
    EXPECT_EQ(dialog.notifies.back().item, 2);
    EXPECT_FALSE(dialog.DoubleClick(kList, 10));
}

TEST(TreeViewTest, ItemsComeDepthFirstInTheOrderAppended) {
    uitest::FakeServices services;
    OneControl dialog(ui::ControlKind::TreeView, 0);
    dialog.Create();
    ui::TreeView* tree = static_cast<ui::TreeView*>(dialog.GetDlgItem(kList));
    ui::TreeItem host = tree->InsertItem("Host");
    ui::TreeItem array = tree->InsertItem("Array");
    // The parent's handle comes from an earlier insert. The host's children are added after
    // "Array" on purpose, so that arrival order and tree order differ.
    ui::TreeItem hba0 = tree->InsertItem("HBA 0", host);
    tree->InsertItem("LUN 0", array);
    ui::TreeItem hba1 = tree->InsertItem("HBA 1", host);
    tree->InsertItem("Port 0", hba0);
    tree->InsertItem("Port 0", hba1);
    // No item has the handle 999. The insert answers 0 and adds nothing, which the count of 7
    // below confirms.
    EXPECT_EQ(tree->InsertItem("orphan", 999), 0);
    std::vector<std::string> shown;
    // One dot for each level, so a single list of strings checks both order and depth: "..Port 0"
    // lies two levels below a root item.
    for (const ui::TreeView::Shown& s : tree->ItemsInOrder())
        shown.push_back(std::string(static_cast<size_t>(s.level), '.') + tree->GetItemText(s.item));
    EXPECT_EQ(shown, (std::vector<std::string>{"Host", ".HBA 0", "..Port 0", ".HBA 1", "..Port 0", "Array",
                                               ".LUN 0"}));
    EXPECT_EQ(tree->GetRootItem(), host);
    EXPECT_EQ(tree->GetChildItem(host), hba0);
    EXPECT_EQ(tree->GetNextSiblingItem(hba0), hba1);
    // 0 is also the answer for no sibling and no parent.
    EXPECT_EQ(tree->GetNextSiblingItem(hba1), 0);
    EXPECT_EQ(tree->GetParentItem(hba1), host);
    EXPECT_EQ(tree->GetParentItem(host), 0);
    EXPECT_EQ(tree->GetCount(), 7);
    // The index counts items in the shown order, not by arrival: Host 0, HBA 0 1, its port 2, HBA
    // 1 3.
    ASSERT_TRUE(dialog.Pick(kList, {3}));
    EXPECT_EQ(tree->GetSelectedItem(), hba1);
    ASSERT_EQ(dialog.notifies.size(), 1u);
    EXPECT_EQ(dialog.notifies[0].code, ui::TVN_SELCHANGED);
    tree->DeleteAllItems();
    EXPECT_EQ(tree->GetCount(), 0);
    // The selected item went with the rest, so the selection has to fall back to 0 and not keep an
    // old handle.
    EXPECT_EQ(tree->GetSelectedItem(), 0);
    EXPECT_TRUE(tree->ItemsInOrder().empty());
}

} // namespace

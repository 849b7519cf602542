/*
 * Runs the dialog from two hand-laid templates, a message map and the handlers it names. Browse
 * fills m_paths and the file list; a double click there loads one file into m_log, and what was
 * harvested from it fills the value, time and keyword lists. Those lists feed m_filters, which
 * ShowFilters redraws, and Search turns the filter and the time range into line indices in
 * m_shown. The list view, JumpToLine and Copy work on m_shown, whose indices hold only for the log
 * now in m_log, so a load has to empty it. Tool tips run apart from this, from GetToolTipAt
 * through the hit tests to a cell's text.
 */
#include "QVXLogAnalyzerDlg.h"

#include <windows.h>

#include <ui/services.h>

#include <cstring>

namespace qvxlog {

namespace {

// Pairs of shown text and pattern, parted by bars, with a double bar at the end; a new kind of
// file needs both halves of its pair.
constexpr const char* kBrowseFilter =
    "qvx cab files (*.cab)|*.cab|qvx log files (qvx.log*)|qvx.log*|All Files (*.*)|*.*||";
constexpr const char* kAboutMenu = "&About OstrelLogAnalyzer...";
// Also the front of the caption while a range is set: OnCbnSelchangeTime appends the two times to
// it.
constexpr const char* kTimelineCleared = " TimeLine : ";
constexpr const char* kNoTarget = "Please add atleast one LUN to \"Target Lun\" list";
// Goes into m_listViewTip on a double click in the list view; the tips for cells take their text
// from the line itself.
constexpr const char* kListViewTip = "I'm a list view!";
// Browse's warning before the picked files it refused, one a line.
constexpr const char* kNotAdded = "Not added to list:\n";
// After the path and the cause: a pipe or a device would never end.
constexpr const char* kNotLoaded = "; only regular files are loaded\n";
// After the path, the size and the cause: the file is more than memory holds.
constexpr const char* kTooLargeToLoad = "; too large to load\n";
// The one column's width: wider than any line the driver writes.
constexpr int kColumnWidth = 1200;
// The tip's room: 79 characters and the terminating zero.
constexpr size_t kTipRoom = sizeof(ToolTipTextA{}.szText);

// ---------------------------------------------------------------------------
// The dialog resource.  Terminal cells: 160 columns, 48 rows; row 0 is the
// front end's caption bar and row 47 the tool tip's line.  The list view
// takes the middle right; the lists of files, load times and time stamps
// the left column; the harvested values and the filter above the view.

using ui::ControlKind;
using ui::ControlSpec;
namespace style = ui::style;

// Takes the place as row, column, height, width, the order of ui::Layout: vertical before
// horizontal in both pairs. All four are ints, so a swapped pair compiles and only shows on the
// screen.
ControlSpec Spec(int id, ControlKind kind, const std::string& text, unsigned flags, int row, int column,
                 int height, int width) {
    return ControlSpec{id, kind, text, flags, ui::Layout{row, column, height, width}};
}

ui::DialogTemplate MainTemplate() {
    ui::DialogTemplate t;
    t.resourceId = IDD_QVXLOGANALYZER_DIALOG;
    t.caption = "Ostrel Log Analyzer 1.3 (Beta)";
    t.height = 48;
    t.width = 160;
    auto& c = t.controls;
    const unsigned none = 0;
    // For controls that stay in the template but are not shown. Those with a map entry keep their
    // handlers, which a double click in a list reaches as well.
    const unsigned hidden = style::Hidden;
    c.push_back(Spec(IDC_BROWSE, ControlKind::Button, "Browse...", none, 1, 1, 1, 13));
    c.push_back(Spec(IDC_EDIT_LOADED, ControlKind::Edit, "", style::ReadOnly, 1, 15, 1, 144));
    c.push_back(Spec(IDC_FILES, ControlKind::Button, "Log Files", none, 2, 1, 1, 14));
    c.push_back(Spec(IDC_LIST_FILES, ControlKind::ListBox, "", none, 3, 1, 7, 38));
    c.push_back(
        Spec(IDC_EDIT_SELECTED, ControlKind::Edit, "", style::MultiLine | style::ReadOnly, 10, 1, 2, 38));

    // These four arrays and the column and width arrays run in parallel: entry i of each describes
    // one harvested list and the button above it. Another list needs an entry in all of them and a
    // higher loop bound.
    const int buttonIds[] = {IDC_ADD_LUN,        IDC_ADD_NTSTATUS, IDC_ADD_SRBSTATUS,
                             IDC_ADD_SCSISTATUS, IDC_ADD_SENSE,    IDC_ADD_CDB};
    const char* buttonTexts[] = {"LUN ID >>",      "NTSTATUS >>", "SRB Status >>",
                                 "SCSI Status >>", "Sense >>",    "Cdb >>"};
    const int listIds[] = {IDC_LIST_LUN,        IDC_LIST_NTSTATUS, IDC_LIST_SRBSTATUS,
                           IDC_LIST_SCSISTATUS, IDC_LIST_SENSE,    IDC_LIST_CDB};
    // Each column is the one before plus its width plus one blank cell: 40 + 26 + 1 = 67, then 67
    // + 17 + 1 = 85. Widening one list moves all those to its right.
    const int columns[] = {40, 67, 85, 104, 124, 137};
    const int widths[] = {26, 17, 18, 19, 12, 21};
    for (int i = 0; i < 6; ++i)
        c.push_back(
            Spec(buttonIds[i], ControlKind::Button, buttonTexts[i], none, 2, columns[i], 1, widths[i]));
    // The buttons stand on row 2 and the lists take rows 3 to 8, which leaves row 9 for the
    // captions of the filter's lists.
    for (int i = 0; i < 6; ++i)
        c.push_back(Spec(listIds[i], ControlKind::ListBox, "", none, 3, columns[i], 6, widths[i]));

    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Target LUN", none, 9, 40, 1, 26));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Search List", none, 9, 67, 1, 32));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "Keywords", none, 9, 100, 1, 30));
    // ShowFilters fills this list with InsertString at the end, so its rows follow
    // m_filters.Targets(); OnLbnDblclkTarget needs that match to remove the right one.
    c.push_back(Spec(IDC_LIST_TARGET, ControlKind::ListBox, "", style::Sort, 10, 40, 5, 26));
    c.push_back(Spec(IDC_LIST_SEARCH, ControlKind::ListBox, "", none, 10, 67, 5, 32));
    // Several keywords may be selected at once; OnBnClickedAddSearch joins them into a single
    // term.
    c.push_back(Spec(IDC_LIST_KEYWORDS, ControlKind::ListBox, "", style::MultiSelect, 10, 100, 5, 30));
    c.push_back(Spec(IDC_EDIT_KEYWORD, ControlKind::Edit, "", none, 9, 131, 1, 27));
    c.push_back(Spec(IDC_ADD_KEYWORD, ControlKind::Button, "Add to Keywords", none, 10, 131, 1, 20));
    c.push_back(Spec(IDC_SEARCH, ControlKind::Button, "Search", none, 11, 131, 1, 12));
    c.push_back(Spec(IDC_COPY, ControlKind::Button, "Copy to Clipboard", none, 12, 131, 1, 22));

    // Serves as the label of the time range: its text is rewritten on a load, on a change in
    // either combo and by the Timelines button.
    c.push_back(Spec(IDC_TIMELINE, ControlKind::Button, " Timeline :", none, 15, 40, 1, 60));
    c.push_back(Spec(IDC_TIMELINES, ControlKind::Button, "Timelines", none, 15, 101, 1, 13));
    c.push_back(Spec(IDC_COMBO_FROM, ControlKind::ComboBox, "", style::Sort, 15, 115, 1, 20));
    c.push_back(Spec(ui::IDC_STATIC, ControlKind::Static, "TO", none, 15, 136, 1, 2));
    c.push_back(Spec(IDC_COMBO_TO, ControlKind::ComboBox, "", style::Sort, 15, 139, 1, 20));

    // Rows 16 to 39; the explanation below starts at 40 and its 7 rows end at 46, just above the
    // tip's line. A taller view must take its rows from the explanation.
    c.push_back(Spec(IDC_LIST_LOG, ControlKind::ListView, "", none, 16, 40, 24, 119));
    c.push_back(Spec(IDC_EDIT_EXPLAIN, ControlKind::Edit, "", style::MultiLine, 40, 40, 7, 119));

    // The left column is filled without gaps: files on rows 3 to 9, the selected path on 10 and
    // 11, this button on 12, load times on 13 to 16 and time stamps on 17 to 46.
    c.push_back(Spec(IDC_LOADTIME, ControlKind::Button, "Ostrel Load Time", none, 12, 1, 1, 22));
    c.push_back(Spec(IDC_LIST_LOADTIME, ControlKind::ListBox, "", style::Sort, 13, 1, 4, 38));
    c.push_back(Spec(IDC_LIST_TIMELINE, ControlKind::ListBox, "", style::Sort, 17, 1, 30, 38));

    // The hidden controls lie on rows 12 to 14 in cells no shown control uses: the Copy button on
    // row 12 ends at column 152 and the Help button starts at 154.
    c.push_back(Spec(IDC_GREP_AND, ControlKind::Button, "Grep AND", hidden, 13, 131, 1, 12));
    c.push_back(Spec(IDC_GREP_NOT, ControlKind::Button, "Grep NOT", hidden, 13, 144, 1, 12));
    c.push_back(Spec(IDC_ADD_SEARCH, ControlKind::Button, ">>", hidden, 14, 131, 1, 6));
    c.push_back(Spec(IDC_REMOVE_SEARCH, ControlKind::Button, "Remove", hidden, 14, 138, 1, 10));
    c.push_back(Spec(IDC_STATIC_HIDDEN, ControlKind::Static, "Static", hidden, 14, 149, 1, 6));
    c.push_back(Spec(static_cast<int>(ui::ID_HELP), ControlKind::Button, "&Help", hidden, 12, 154, 1, 5));
    return t;
}

ui::DialogTemplate AboutTemplate() {
    ui::DialogTemplate t;
    t.resourceId = IDD_ABOUTBOX;
    t.caption = "About OstrelLogAnalyzer";
    t.height = 8;
    t.width = 44;
    t.controls.push_back(
        Spec(ui::IDC_STATIC, ControlKind::Static, "OstrelLogAnalyzer, Version 1.0", 0, 1, 3, 1, 38));
    t.controls.push_back(
        Spec(ui::IDC_STATIC, ControlKind::Static, "Driver log and cabinet analyzer", 0, 3, 3, 1, 38));
    t.controls.push_back(Spec(ui::IDOK, ControlKind::Button, "OK", 0, 5, 17, 1, 8));
    return t;
}

} // namespace

// ---------------------------------------------------------------------------

CAboutDlg::CAboutDlg() : ui::AboutBox(AboutTemplate()) {}

// Ties each control's notification to a handler. For the status, sense, CDB, keyword and search
// lists, the button and a double click share one handler. The LUN list differs: its button adds
// all harvested LUNs, a double click just the selected one. In the file list a selection only
// shows the path, and the double click loads it.
const ui::MessageMapEntry CQVXLogAnalyzerDlg::kMessageMap[] = {
    ui::OnControl(ui::BN_CLICKED, IDC_BROWSE, &CQVXLogAnalyzerDlg::OnBnClickedBrowse),
    ui::OnControl(ui::LBN_SELCHANGE, IDC_LIST_FILES, &CQVXLogAnalyzerDlg::OnLbnSelchangeFiles),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_FILES, &CQVXLogAnalyzerDlg::OnLbnDblclkFiles),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_LUN, &CQVXLogAnalyzerDlg::OnBnClickedAddLun),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_LUN, &CQVXLogAnalyzerDlg::OnLbnDblclkLun),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_NTSTATUS, &CQVXLogAnalyzerDlg::OnBnClickedAddNtStatus),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_NTSTATUS, &CQVXLogAnalyzerDlg::OnBnClickedAddNtStatus),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_SRBSTATUS, &CQVXLogAnalyzerDlg::OnBnClickedAddSrbStatus),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_SRBSTATUS, &CQVXLogAnalyzerDlg::OnBnClickedAddSrbStatus),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_SCSISTATUS, &CQVXLogAnalyzerDlg::OnBnClickedAddScsiStatus),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_SCSISTATUS, &CQVXLogAnalyzerDlg::OnBnClickedAddScsiStatus),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_SENSE, &CQVXLogAnalyzerDlg::OnBnClickedAddSense),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_SENSE, &CQVXLogAnalyzerDlg::OnBnClickedAddSense),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_CDB, &CQVXLogAnalyzerDlg::OnBnClickedAddCdb),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_CDB, &CQVXLogAnalyzerDlg::OnBnClickedAddCdb),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_SEARCH, &CQVXLogAnalyzerDlg::OnBnClickedAddSearch),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_KEYWORDS, &CQVXLogAnalyzerDlg::OnBnClickedAddSearch),
    ui::OnControl(ui::BN_CLICKED, IDC_ADD_KEYWORD, &CQVXLogAnalyzerDlg::OnBnClickedAddKeyword),
    ui::OnControl(ui::BN_CLICKED, IDC_REMOVE_SEARCH, &CQVXLogAnalyzerDlg::OnBnClickedRemoveSearch),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_SEARCH, &CQVXLogAnalyzerDlg::OnBnClickedRemoveSearch),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_TARGET, &CQVXLogAnalyzerDlg::OnLbnDblclkTarget),
    ui::OnControl(ui::BN_CLICKED, IDC_SEARCH, &CQVXLogAnalyzerDlg::OnBnClickedSearch),
    ui::OnControl(ui::BN_CLICKED, IDC_COPY, &CQVXLogAnalyzerDlg::OnBnClickedCopy),
    ui::OnControl(ui::CBN_SELCHANGE, IDC_COMBO_FROM, &CQVXLogAnalyzerDlg::OnCbnSelchangeTime),
    ui::OnControl(ui::CBN_SELCHANGE, IDC_COMBO_TO, &CQVXLogAnalyzerDlg::OnCbnSelchangeTime),
    ui::OnControl(ui::BN_CLICKED, IDC_TIMELINES, &CQVXLogAnalyzerDlg::OnBnClickedTimelines),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_TIMELINE, &CQVXLogAnalyzerDlg::OnLbnDblclkTimeline),
    ui::OnControl(ui::LBN_DBLCLK, IDC_LIST_LOADTIME, &CQVXLogAnalyzerDlg::OnLbnDblclkLoadTime),
    ui::OnNotify(ui::LVN_ITEMCHANGED, IDC_LIST_LOG, &CQVXLogAnalyzerDlg::OnLvnItemchangedList),
    ui::OnNotify(ui::NM_DBLCLK, IDC_LIST_LOG, &CQVXLogAnalyzerDlg::ShowToolTip),
};

// The span takes its length from the static array, so a new entry needs no count and no closing
// entry.
std::span<const ui::MessageMapEntry> CQVXLogAnalyzerDlg::GetMessageMap() const {
    return kMessageMap;
}

CQVXLogAnalyzerDlg::CQVXLogAnalyzerDlg() : ui::Dialog(MainTemplate()) {}

// The cast is unchecked and the pointer is dereferenced at once: `id` must name a control of
// MainTemplate that is a list box or one of the two time combos, which are handled through the
// same interface.
ui::ListBox& CQVXLogAnalyzerDlg::List(int id) const {
    return *static_cast<ui::ListBox*>(GetDlgItem(id));
}

// Fetched anew on each call; as with List, the control must exist, so this is for use once the
// dialog has its controls.
ui::ListView& CQVXLogAnalyzerDlg::View() const {
    return *static_cast<ui::ListView*>(GetDlgItem(IDC_LIST_LOG));
}

bool CQVXLogAnalyzerDlg::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    // -1 means that no time range is set; the range is a pair of combo indices, not of line
    // numbers.
    m_fromIndex = m_toIndex = -1;
    ui::PopupMenu& menu = GetSystemMenu();
    menu.AppendMenu(ui::MF_SEPARATOR);
    // The choice comes back through OnSysCommand with this id.
    menu.AppendMenu(ui::MF_STRING, ui::IDM_ABOUTBOX, kAboutMenu);
    return true;
}

bool CQVXLogAnalyzerDlg::PreTranslateMessage(ui::Msg& msg) {
    // Neither Enter nor Escape may close the dialog: a keyword typed and
    // entered stays where it is.
    if (msg.message == ui::WM_KEYDOWN && (msg.wParam == ui::VK_RETURN || msg.wParam == ui::VK_ESCAPE))
        return true;
    return ui::Dialog::PreTranslateMessage(msg);
}

void CQVXLogAnalyzerDlg::OnSysCommand(unsigned id) {
    // Only the About entry is dealt with here; the other system commands must reach the base
    // class, or they would do nothing.
    if (id == ui::IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    ui::Dialog::OnSysCommand(id);
}

// ---------------------------------------------------------------------------
// Files

void CQVXLogAnalyzerDlg::OnBnClickedBrowse() {
    ui::FileDialog dialog(true, "qvx log cab", "*.cab", true, kBrowseFilter);
    if (dialog.DoModal() != ui::IDOK)
        return;
    // Reached only after OK, so a cancelled dialog leaves the earlier list and its paths as they
    // were.
    ui::ListBox& files = List(IDC_LIST_FILES);
    files.ResetContent();
    // Emptied together with the list box, since the items' data are slots in this vector.
    m_paths.clear();
    std::vector<std::string> refused;
    for (const LogFileEntry& entry : CollectLogFiles(dialog.GetPathNames(), &refused)) {
        int index = files.AddString(entry.name);
        // The slot is the vector's size before the path is added: 0 for the first file, 1 for the
        // second. Going through the item data keeps name and path together wherever AddString puts
        // the item.
        files.SetItemData(index, static_cast<ui::MsgLong>(m_paths.size()));
        m_paths.push_back(entry.path);
    }
    // One pick can bring both messages: first the refused files with their causes, then the notice
    // that the others were added. The notice is left out when no file was accepted.
    if (!refused.empty()) {
        std::string text = kNotAdded;
        for (const std::string& line : refused)
            text += line + "\n";
        ui::MessageBox(text, {}, ui::MB_OK | ui::MB_ICONWARNING);
    }
    if (!m_paths.empty())
        ui::MessageBox("Files added to list", {}, ui::MB_OK | ui::MB_ICONINFORMATION);
}

void CQVXLogAnalyzerDlg::OnLbnSelchangeFiles() {
    ui::ListBox& files = List(IDC_LIST_FILES);
    int index = files.GetCurSel();
    if (index < 0)
        return;
    // Looks the path up by the item's data rather than by its row, as OnLbnDblclkFiles does.
    GetDlgItem(IDC_EDIT_SELECTED)->SetWindowText(m_paths[static_cast<size_t>(files.GetItemData(index))]);
}

void CQVXLogAnalyzerDlg::OnLbnDblclkFiles() {
    ui::ListBox& files = List(IDC_LIST_FILES);
    int index = files.GetCurSel();
    if (index < 0)
        return;
    // A copy, so that the path stays valid while the load has its message boxes up, whatever
    // becomes of m_paths.
    const std::string path = m_paths[static_cast<size_t>(files.GetItemData(index))];
    GetDlgItem(IDC_EDIT_LOADED)->SetWindowText(path);
    LoadLogFile(path);
}

void CQVXLogAnalyzerDlg::LoadLogFile(const std::string& path) {
    ReadFailure why = ReadFailure::OpenFailed;
    uint64_t size = 0;
    // The qualified name is needed: the member function of the same name hides the namespace's,
    // and a plain call would look only at the member.
    if (!qvxlog::LoadLogFile(path, &m_log, &why, &size)) {
        if (why == ReadFailure::NotRegular)
            ui::MessageBox(path + ": " + kNotRegularFile + kNotLoaded, {}, ui::MB_OK);
        else if (why == ReadFailure::TooLarge)
            ui::MessageBox(path + ": " + TooLargeText(size) + kTooLargeToLoad, {}, ui::MB_OK);
        else
            ui::MessageBox("Error opening file\n", {}, ui::MB_OK);
        // The lists, the filter and the view have not been touched yet, so a refused file leaves
        // them as they were.
        return;
    }
    GetDlgItem(IDC_EDIT_LOADED)->SetWindowText(path);
    // From here on, whatever refers to the old log is dropped before the lists are filled: the
    // range indexes the old combos, and m_shown holds line numbers of the old file, which could
    // lie past the end of the new one.
    m_fromIndex = m_toIndex = -1;
    m_filters.Clear();
    m_shown.clear();
    // A load lists no lines; the view stays empty until the next search.
    View().DeleteAllItems();
    for (int id : {IDC_LIST_KEYWORDS, IDC_LIST_SEARCH, IDC_LIST_LUN, IDC_LIST_NTSTATUS, IDC_LIST_SRBSTATUS,
                   IDC_LIST_SCSISTATUS, IDC_LIST_SENSE, IDC_LIST_CDB, IDC_LIST_TARGET, IDC_LIST_TIMELINE,
                   IDC_LIST_LOADTIME, IDC_COMBO_FROM, IDC_COMBO_TO})
        List(id).ResetContent();
    // Back to the template's text, which differs from kTimelineCleared.
    GetDlgItem(IDC_TIMELINE)->SetWindowText(" Timeline :");

    // The harvest's lists come in their lists' order already (the sorted
    // ones sorted), so they are appended as they are.
    const Harvest& h = m_log.harvest;
    for (const std::string& lun : h.luns)
        List(IDC_LIST_LUN).InsertString(-1, lun);
    // List k receives h.values[k], so the order here must be that of ValueKind; the handlers
    // further down pair the same lists with the same kinds.
    const int valueLists[kValueKinds] = {IDC_LIST_NTSTATUS, IDC_LIST_SRBSTATUS, IDC_LIST_SCSISTATUS,
                                         IDC_LIST_SENSE, IDC_LIST_CDB};
    for (int k = 0; k < kValueKinds; ++k) {
        for (const std::string& value : h.values[static_cast<size_t>(k)])
            List(valueLists[k]).InsertString(-1, value);
    }
    // A blank entry goes first, so that a combo can stand for no time. With three harvested times
    // the time stamp list has items 0 to 2 and the combos 0 to 3, time i being at i + 1.
    for (int id : {IDC_COMBO_FROM, IDC_COMBO_TO})
        List(id).InsertString(-1, "");
    for (const std::string& time : h.times) {
        for (int id : {IDC_LIST_TIMELINE, IDC_COMBO_FROM, IDC_COMBO_TO})
            List(id).InsertString(-1, time);
    }
    for (const std::string& keyword : h.keywords)
        List(IDC_LIST_KEYWORDS).InsertString(-1, keyword);
    for (const std::string& time : h.loadTimes)
        List(IDC_LIST_LOADTIME).InsertString(-1, time);
    // Selects the blank entry in both combos, in keeping with the range cleared above.
    List(IDC_COMBO_FROM).SetCurSel(0);
    List(IDC_COMBO_TO).SetCurSel(0);
    ui::MessageBox("Logs loaded in memory", {}, ui::MB_OK | ui::MB_ICONINFORMATION);

    // The column is made at the first load and then kept, since only items are deleted between
    // loads; the check stops a second load from adding another. Until it exists, CellHitTest finds
    // no cell.
    ui::ListView& view = View();
    if (view.GetColumnCount() == 0)
        view.InsertColumn(0, "QVX log", kColumnWidth);
}

// ---------------------------------------------------------------------------
// The filter

void CQVXLogAnalyzerDlg::ShowFilters() {
    // Both lists are rebuilt whole from m_filters, so row i is always element i there. The remove
    // handlers pass a row straight on as an index and depend on this. A rebuild also drops the
    // selection.
    ui::ListBox& targets = List(IDC_LIST_TARGET);
    targets.ResetContent();
    for (const std::string& target : m_filters.Targets())
        targets.InsertString(-1, target);
    ui::ListBox& terms = List(IDC_LIST_SEARCH);
    terms.ResetContent();
    for (const std::string& term : m_filters.Terms())
        terms.InsertString(-1, term);
}

// Takes the LUNs from the harvest, not from the list's selection, and redraws only when at least
// one was added.
void CQVXLogAnalyzerDlg::OnBnClickedAddLun() {
    if (m_filters.AddTargets(m_log.harvest.luns) > 0)
        ShowFilters();
}

void CQVXLogAnalyzerDlg::OnLbnDblclkLun() {
    ui::ListBox& luns = List(IDC_LIST_LUN);
    int index = luns.GetCurSel();
    if (index >= 0 && m_filters.AddTarget(luns.GetText(index)))
        ShowFilters();
}

// Status values and joined keywords both end up here; a term that m_filters does not take leaves
// the lists untouched.
void CQVXLogAnalyzerDlg::AddTerm(const std::string& term) {
    if (m_filters.AddTerm(term))
        ShowFilters();
}

// StatusTerm builds the search term from the value and its kind, so `listId` and `kind` must
// belong together as they do in LoadLogFile. With nothing selected, nothing is added.
void CQVXLogAnalyzerDlg::AddStatusTerm(int listId, ValueKind kind) {
    ui::ListBox& values = List(listId);
    int index = values.GetCurSel();
    if (index < 0)
        return;
    AddTerm(StatusTerm(kind, values.GetText(index)));
}

// This handler and the four after it differ only in the pair they pass on. Each also runs from its
// button, where no value need be selected; AddStatusTerm covers that case.
void CQVXLogAnalyzerDlg::OnBnClickedAddNtStatus() {
    AddStatusTerm(IDC_LIST_NTSTATUS, kNtStatus);
}

void CQVXLogAnalyzerDlg::OnBnClickedAddSrbStatus() {
    AddStatusTerm(IDC_LIST_SRBSTATUS, kSrbStatus);
}

void CQVXLogAnalyzerDlg::OnBnClickedAddScsiStatus() {
    AddStatusTerm(IDC_LIST_SCSISTATUS, kScsiStatus);
}

void CQVXLogAnalyzerDlg::OnBnClickedAddSense() {
    AddStatusTerm(IDC_LIST_SENSE, kSense);
}

void CQVXLogAnalyzerDlg::OnBnClickedAddCdb() {
    AddStatusTerm(IDC_LIST_CDB, kCdb);
}

void CQVXLogAnalyzerDlg::OnBnClickedAddSearch() {
    ui::ListBox& keywords = List(IDC_LIST_KEYWORDS);
    std::vector<int> selected = keywords.GetSelItems();
    if (selected.empty())
        return;
    std::vector<std::string> texts;
    for (int index : selected)
        texts.push_back(keywords.GetText(index));
    // All selected keywords become one term: two selected keywords give one row in the search
    // list, not two.
    AddTerm(JoinKeywords(texts));
    // The indices still hold, because AddTerm changes the search list and not this one. The
    // selection is cleared even when the term was not added, so the next pick starts afresh.
    for (int index : selected)
        keywords.SetSel(index, false);
}

void CQVXLogAnalyzerDlg::OnBnClickedAddKeyword() {
    // The list box is the only place where keywords the user added are kept, so the present ones
    // are read from it and not from the harvest. AddUserKeyword appends the accepted one to
    // `shown`, whence back(). The next load empties the list, and the user's keywords go with it.
    ui::ListBox& keywords = List(IDC_LIST_KEYWORDS);
    std::vector<std::string> shown;
    for (int i = 0; i < keywords.GetCount(); ++i)
        shown.push_back(keywords.GetText(i));
    if (AddUserKeyword(&shown, GetDlgItem(IDC_EDIT_KEYWORD)->GetWindowText()))
        keywords.AddString(shown.back());
}

void CQVXLogAnalyzerDlg::OnBnClickedRemoveSearch() {
    int index = List(IDC_LIST_SEARCH).GetCurSel();
    if (index < 0)
        return;
    // The row serves as the index into the terms, which holds because ShowFilters lists them in
    // order; the redraw after it restores the match.
    m_filters.RemoveTerm(static_cast<size_t>(index));
    ShowFilters();
}

void CQVXLogAnalyzerDlg::OnLbnDblclkTarget() {
    int index = List(IDC_LIST_TARGET).GetCurSel();
    if (index < 0)
        return;
    m_filters.RemoveTarget(static_cast<size_t>(index));
    ShowFilters();
}

// ---------------------------------------------------------------------------
// Time range and jumps

void CQVXLogAnalyzerDlg::ClearTimeRange() {
    // The combos keep their selections; a later change in either one reads both again and may set
    // the range anew.
    m_fromIndex = m_toIndex = -1;
    GetDlgItem(IDC_TIMELINE)->SetWindowText(kTimelineCleared);
}

void CQVXLogAnalyzerDlg::OnCbnSelchangeTime() {
    ui::ListBox& from = List(IDC_COMBO_FROM);
    ui::ListBox& to = List(IDC_COMBO_TO);
    int fromIndex = from.GetCurSel(), toIndex = to.GetCurSel();
    // Index 0 is the blank entry and -1 no selection, so a range needs a real time in both combos.
    // With 2 and 5 selected the range is set; with 2 and 0 it is off.
    if (fromIndex > 0 && toIndex > 0) {
        m_fromIndex = fromIndex;
        m_toIndex = toIndex;
        GetDlgItem(IDC_TIMELINE)
            ->SetWindowText(std::string(kTimelineCleared) + from.GetText(fromIndex) + "  To  " +
                            to.GetText(toIndex));
        return;
    }
    // Resetting this one is enough: Search looks at m_fromIndex alone to decide whether a range
    // applies, and reads m_toIndex only then.
    m_fromIndex = -1;
    GetDlgItem(IDC_TIMELINE)->SetWindowText(kTimelineCleared);
}

void CQVXLogAnalyzerDlg::OnBnClickedTimelines() {
    ClearTimeRange();
}

void CQVXLogAnalyzerDlg::OnLbnDblclkTimeline() {
    ui::ListBox& times = List(IDC_LIST_TIMELINE);
    int index = times.GetCurSel();
    // The jump looks for the time as text among the listed lines, so it does nothing before a
    // search or when the filter left no line with that time.
    if (index >= 0)
        JumpToLine(times.GetText(index));
}

void CQVXLogAnalyzerDlg::OnLbnDblclkLoadTime() {
    ui::ListBox& times = List(IDC_LIST_LOADTIME);
    int index = times.GetCurSel();
    if (index >= 0)
        JumpToLine(times.GetText(index));
}

void CQVXLogAnalyzerDlg::JumpToLine(const std::string& text) {
    // Views into the log's own buffer, so no line is copied; they hold as long as m_log is not
    // loaded again, which cannot happen within this call.
    std::vector<std::string_view> shown;
    shown.reserve(m_shown.size());
    for (size_t line : m_shown)
        shown.push_back(m_log.lines.Line(line));
    // `shown` is in the view's order, so the position found is also the item's index; a negative
    // result leaves the selection and the scroll position alone.
    long item = FindFirstContaining(shown, text);
    if (item < 0)
        return;
    ui::ListView& view = View();
    // Clears whatever was selected, or the old items would stay selected beside the new one. These
    // changes carry no selected state, and OnLvnItemchangedList passes over them.
    for (int i = view.GetNextItem(-1, ui::LVNI_SELECTED); i >= 0; i = view.GetNextItem(i, ui::LVNI_SELECTED))
        view.SetItemState(i, 0, ui::LVIS_SELECTED);
    const int at = static_cast<int>(item);
    // The second argument is the new state and the third the mask of bits to change; the loop
    // above clears a bit by naming it in the mask alone.
    view.SetItemState(at, ui::LVIS_SELECTED | ui::LVIS_FOCUSED, ui::LVIS_SELECTED | ui::LVIS_FOCUSED);
    GotoDlgCtrl(&view);
    view.SetSelectionMark(at);
    // Past it first, so that the line ends up near the top.
    view.EnsureVisible(view.GetItemCount() - 1);
    view.EnsureVisible(at);
}

// ---------------------------------------------------------------------------
// Search, copy, explanations

void CQVXLogAnalyzerDlg::OnBnClickedSearch() {
    SearchInput input;
    input.targets = m_filters.Targets();
    input.terms = m_filters.Terms();
    // The saved indices are turned back into the combos' texts, since Search compares with times
    // and not with positions.
    if (m_fromIndex >= 0) {
        input.range.on = true;
        input.range.from = List(IDC_COMBO_FROM).GetText(m_fromIndex);
        input.range.to = List(IDC_COMBO_TO).GetText(m_toIndex);
    }
    // Collected apart from m_shown, so that a search refused for want of a target leaves the
    // present view and its line numbers in step.
    std::vector<size_t> matches;
    if (Search(m_log.lines, input, &matches) == SearchStatus::NoTarget) {
        ui::MessageBox(kNoTarget, {}, ui::MB_OK | ui::MB_ICONWARNING);
        return;
    }
    ui::ListView& view = View();
    view.DeleteAllItems();
    // Replaced together with the view's items, because item i must be line m_shown[i]: matches 4
    // and 9 become items 0 and 1. A search without matches leaves both empty.
    m_shown = std::move(matches);
    for (size_t line : m_shown)
        view.InsertItem(view.GetItemCount(), std::string(m_log.lines.Line(line)));
}

void CQVXLogAnalyzerDlg::OnBnClickedCopy() {
    // Takes all the listed lines, whatever is selected in the view.
    std::vector<std::string_view> shown;
    shown.reserve(m_shown.size());
    for (size_t line : m_shown)
        shown.push_back(m_log.lines.Line(line));
    // The text is made before the clipboard is opened, so the clipboard is held only briefly, and
    // its old contents are lost only once the new text is ready.
    const std::string text = ClipboardText(GetDlgItem(IDC_EDIT_LOADED)->GetWindowText(), shown);
    if (!ui::Clipboard::Open())
        return;
    // The clipboard has to be emptied before new text is set, and closed afterwards, or other
    // programs could not open it; nothing returns between Open and Close.
    ui::Clipboard::Empty();
    ui::Clipboard::SetText(text);
    ui::Clipboard::Close();
}

void CQVXLogAnalyzerDlg::OnLvnItemchangedList(const ui::Notify& notify, ui::MsgLong* result) {
    // A new selection changes several items, the one left among them, in
    // no promised order: only the item selected now is explained, so that
    // the text is never the old line's.
    if ((notify.newState & ui::LVIS_SELECTED) != 0)
        ExplainKeywords(notify.item);
    *result = 0;
}

void CQVXLogAnalyzerDlg::ExplainKeywords(int item) {
    // An index outside the view is ignored, and the explanation already shown stays.
    if (item < 0 || item >= View().GetItemCount())
        return;
    // Qualified for the same reason as in LoadLogFile: the member hides the namespace's function,
    // which makes the text from the line in column 0.
    GetDlgItem(IDC_EDIT_EXPLAIN)->SetWindowText(qvxlog::ExplainKeywords(View().GetItemText(item, 0)));
}

// ---------------------------------------------------------------------------
// Tool tips

void CQVXLogAnalyzerDlg::ShowToolTip(const ui::Notify&, ui::MsgLong* result) {
    OutputDebugStringA("qvxlog ShowToolTip");
    // Only kept for ListViewTip() to return; GetToolTipAt does not read it.
    m_listViewTip = kListViewTip;
    *result = 0;
}

int CQVXLogAnalyzerDlg::CellHitTest(ui::Point point, int* column) {
    OutputDebugStringA("qvxlog CellHitTest");
    ui::ListView& view = View();
    *column = -1;
    // Only the item's label counts: the first column's cells.
    const int labelWidth = view.GetColumnCount() > 0 ? view.Columns()[0].width : 0;
    // Horizontal positions count from 1: with a width of 1200, 1 to 1200 are on the label, 0 and
    // 1201 are not. Without a column the width is 0 and no position passes. A miss leaves `column`
    // at -1 as well.
    if (view.HitTest(point.y) < 0 || point.x < 1 || point.x > labelWidth)
        return -1;
    *column = 0;
    return view.GetSelectionMark();
}

int CQVXLogAnalyzerDlg::OnToolHitTest(ui::Point point, ToolInfo* info) {
    OutputDebugStringA("qvxlog OnToolHitTest");
    int column = -1;
    int row = CellHitTest(point, &column);
    if (row == -1)
        return -1;
    // Packs the cell into one number, so row 12 and column 0 give 12000. The column is 0 on each
    // hit, and -1 is left free to mean no tool.
    info->uId = static_cast<unsigned>(row * 1000 + column);
    info->textCallback = true;
    return static_cast<int>(info->uId);
}

std::string CQVXLogAnalyzerDlg::GetToolTipText(int row, int column) {
    OutputDebugStringA("qvxlog GetToolTipText");
    ui::ListView& view = View();
    // Also takes the -1 pair that CellHitTest gives on a miss. The empty string means no tip to
    // OnTtnNeedText, so a blank line shows none either.
    if (row < 0 || column < 0 || row >= view.GetItemCount())
        return {};
    return view.GetItemText(row, column);
}

bool CQVXLogAnalyzerDlg::OnTtnNeedText(unsigned, ToolTipTextA* text, ui::MsgLong* result) {
    OutputDebugStringA("qvxlog OnTtnNeedText");
    int column = -1;
    // The request carries an id but no position, so the cell is found again from m_pointer, which
    // must have been set before; GetToolTipAt does so.
    int row = CellHitTest(m_pointer, &column);
    const std::string tip = GetToolTipText(row, column);
    if (tip.empty())
        return false;
    // Keeps one place for the terminating zero: a line of 200 characters gives its first 79 with
    // the zero at index 79, one of 10 is copied whole with the zero at index 10.
    const size_t n = std::min(tip.size(), kTipRoom - 1);
    std::memcpy(text->szText, tip.data(), n);
    text->szText[n] = '\0';
    *result = 0;
    return true;
}

std::string CQVXLogAnalyzerDlg::GetToolTipAt(ui::Control& control, ui::Point point) {
    // Only the list view has tips of this kind; over any other control the answer is empty.
    if (control.GetDlgCtrlID() != IDC_LIST_LOG)
        return {};
    // Stored before the calls below, because OnTtnNeedText takes the position from here and not
    // from an argument.
    m_pointer = point;
    ToolInfo info;
    // Goes through the two steps of a tool tip in one call: first which tool is under the point,
    // then, when that tool asks for its text by callback, the text itself. A failure in either
    // gives an empty string.
    if (OnToolHitTest(point, &info) < 0 || !info.textCallback)
        return {};
    ToolTipTextA text;
    text.idFrom = info.uId;
    ui::MsgLong result = 0;
    if (!OnTtnNeedText(info.uId, &text, &result))
        return {};
    // Built from the array up to its first zero, so a zero byte within the line would end the tip
    // there.
    return text.szText;
}

} // namespace qvxlog

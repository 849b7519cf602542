// CQVXLogAnalyzerDlg: the log analyzer's one dialog.  The user picks driver
// logs or cabinets of them, loads one, builds a filter of target LUNs,
// search terms and a time range from what the parser harvested, lists the
// matching lines, and reads what the keywords of a selected line mean.
#pragma once

#include "LogAnalysis.h"
#include "LogFiles.h"
#include "LogSearch.h"
#include "resource.h"

#include <ui/dialog.h>

#include <span>
#include <string>
#include <vector>

namespace qvxlog {

// The about box: caption, two lines of text and OK.
class CAboutDlg : public ui::AboutBox {
public:
    CAboutDlg();
};

// The tool-tip notification that asks for a tool's text.
constexpr int TTN_NEEDTEXTA = -520;

// A tool the dialog's tool tips know: its id, and that its text is asked
// for by TTN_NEEDTEXTA.
struct ToolInfo {
    unsigned uId = 0;
    bool textCallback = false;
};

// TTN_NEEDTEXTA's record: the tool and room for its text.
struct ToolTipTextA {
    unsigned idFrom = 0;
    int code = TTN_NEEDTEXTA;
    char szText[80] = {};
};

class CQVXLogAnalyzerDlg : public ui::Dialog {
public:
    CQVXLogAnalyzerDlg();

    bool OnInitDialog() override;
    bool PreTranslateMessage(ui::Msg& msg) override;
    void OnSysCommand(unsigned id) override;
    std::string GetToolTipAt(ui::Control& control, ui::Point point) override;

    void OnBnClickedBrowse();
    void LoadLogFile(const std::string& path);
    void OnLbnSelchangeFiles();
    void OnLbnDblclkFiles();
    void OnBnClickedAddLun();
    void OnLbnDblclkLun();
    void OnBnClickedAddNtStatus();
    void OnBnClickedAddSrbStatus();
    void OnBnClickedAddScsiStatus();
    void OnBnClickedAddSense();
    void OnBnClickedAddCdb();
    void OnBnClickedAddSearch();
    void OnBnClickedAddKeyword();
    void OnBnClickedRemoveSearch();
    void OnLbnDblclkTarget();
    void OnBnClickedSearch();
    void OnBnClickedCopy();
    void OnCbnSelchangeTime();
    void OnBnClickedTimelines();
    void OnLbnDblclkTimeline();
    void OnLbnDblclkLoadTime();
    void OnLvnItemchangedList(const ui::Notify& notify, ui::MsgLong* result);
    void ShowToolTip(const ui::Notify& notify, ui::MsgLong* result);

    // Selects and shows the first listed line holding text.
    void JumpToLine(const std::string& text);
    // Shows the explanations of a listed line's keywords.
    void ExplainKeywords(int item);

    // Tool tips: the tool under a point of the list view (its id row * 1000
    // + column, -1 for none), the cell there, and the text of a cell.
    int OnToolHitTest(ui::Point point, ToolInfo* info);
    int CellHitTest(ui::Point point, int* column);
    bool OnTtnNeedText(unsigned id, ToolTipTextA* text, ui::MsgLong* result);
    std::string GetToolTipText(int row, int column);

    // What the dialog holds, for tests.
    const LoadedLog& Log() const { return m_log; }
    const std::vector<std::string>& Paths() const { return m_paths; }
    const std::string& ListViewTip() const { return m_listViewTip; }

protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;

private:
    static const ui::MessageMapEntry kMessageMap[];

    ui::ListBox& List(int id) const;
    ui::ListView& View() const;
    void AddStatusTerm(int listId, ValueKind kind);
    void AddTerm(const std::string& term);
    void ShowFilters();
    void ClearTimeRange();

    LoadedLog m_log;
    FilterLists m_filters;
    // The "Log Files" list's paths, by slot.
    std::vector<std::string> m_paths;
    // Lines in the list view, by item.
    std::vector<size_t> m_shown;
    int m_fromIndex = -1;
    int m_toIndex = -1;
    // Where the pointer rests over the list view, for the tip's text.
    ui::Point m_pointer;
    std::string m_listViewTip;
};

} // namespace qvxlog

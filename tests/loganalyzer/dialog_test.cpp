// The analyzer's dialog through the script front end, in process: scripts
// on logs the tests write, their transcripts compared with the golden ones
// beside this file (the test's folder shown as "$DIR"), and what the dialog
// holds afterwards.
#include "golden_transcript.h"
#include "QVXLogAnalyzer.h"
#include "QVXLogAnalyzerDlg.h"
#include "cabinet_writer.h"
#include "loganalyzer_test_support.h"
#include "ui_fake_services.h"

#include <ui/front_end.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qvxlog_test {
namespace {

using qvxlog::CQVXLogAnalyzerDlg;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

void ExpectGolden(const std::string& name, const std::string& transcript) {
    golden::ExpectTranscript(LOGANALYZER_GOLDEN_DIR, "loganalyzer", name, transcript);
}

// A second log: a path-state line, a line mapped to the other controller,
// keywords in other cases, a line holding two targets.
std::string OtherLog() {
    return "05/01 08:00:01 GmSetPathState(455) MPD-004-6005AAAA0001 Path 1 oldState 1, newState 2.\n"
           "05/01 08:00:02 GmTarget(5) MPD-004-6005AAAA0001 Path 1 is mapped to non-prefered.\n"
           "05/01 08:00:03 GMPATHVERIFY(12) MPD-005-6005BBBB0002 TUR FAILED, will be retried\n"
           "05/01 08:00:04 GmFailover(9) MPD-004-6005AAAA0001 to MPD-005-6005BBBB0002\n";
}

// The analyzer's dialog on the script front end with `script` ("$DIR" the
// test's folder); the transcript with the folder as "$DIR".
class AnalyzerScript {
public:
    explicit AnalyzerScript(const TempFolder& folder) : folder_(folder) {}

    std::string Run(const std::string& script) {
        std::FILE* in = std::tmpfile();
        std::FILE* out = std::tmpfile();
        std::fputs(ReplaceAll(script, "$DIR", folder_.Path()).c_str(), in);
        std::rewind(in);
        std::unique_ptr<ui::Services> front = ui::MakeScriptFrontEnd(in, out);
        ui::Services* old = ui::InstallServices(front.get());
        dialog.DoModal();
        ui::InstallServices(old);
        std::string transcript;
        std::rewind(out);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0)
            transcript.append(buffer, n);
        std::fclose(in);
        std::fclose(out);
        return ReplaceAll(transcript, folder_.Path(), "$DIR");
    }

    qvxlog::CQVXLogAnalyzerApp app;
    CQVXLogAnalyzerDlg dialog;

private:
    const TempFolder& folder_;
    uitest::ClipboardReset clipboard_;
};

constexpr const char* kLoad = "answer file $DIR/qvx.log\nclick 1000\ndblclick 1034 0\n";
constexpr const char* kLoadOther = "answer file $DIR/qvx.log.2\nclick 1000\ndblclick 1034 0\n";

struct ScriptCase {
    const char* name;
    std::string script;
};

class AnalyzerTranscript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(AnalyzerTranscript, MatchesGolden) {
    TempFolder folder;
    folder.Write("qvx.log", FixtureLog());
    folder.Write("qvx.log.2", OtherLog());
    folder.Write("ostreldsm.log.2", FixtureLog());
    folder.Write("X.LOG", "04/12 10:11:12 x\n");
    folder.Write("notes.txt", "04/12 10:11:12 x\n");
    folder.Write("a.CAB",
                 StoredCabinet({CabMember{"qvx.log", FixtureLog("\r\n")}, CabMember{"qvx.log.1", "two\n"},
                                CabMember{"sub\\qvx.log.2", "three\n"}, CabMember{"notes.txt", "four\n"},
                                CabMember{"qvx.log.d\\..\\..\\escape.log", "five\n"}}));
    AnalyzerScript run(folder);
    ExpectGolden(GetParam().name, run.Run(GetParam().script));
    // "X.LOG" is no log and no cabinet: nothing expands it.
    EXPECT_FALSE(std::filesystem::exists(folder.File("X")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzerTranscript,
    ::testing::Values(
        // Load the fixture, see the harvest, add the targets, search, select
        // a line: the list view and the explanation.
        ScriptCase{"load-search", std::string("answer file $DIR/qvx.log\nclick 1000\nshow 1034\npick 1034 0\n"
                                              "show 1040\ndblclick 1034 0\nshow 1033\nshow 1013\nshow 1014\n"
                                              "show 1015\nshow 1016\nshow 1017\nshow 1018\nshow 1027\n"
                                              "show 1004\nshow 1031\nshow 1037\nshow 1028\n") +
                                      "click 1019\nshow 1025\nclick 1007\nshow 1001\npick 1001 1\nshow 1039\n"
                                      "dblclick 1031 0\nshow 1001\n"},
        // A rotation of the driver log is listed; a name with the extension
        // in capitals is neither listed nor expanded; a text file is
        // skipped; a missing file is named in a warning.
        ScriptCase{"browse", "answer file $DIR/ostreldsm.log.2 $DIR/X.LOG $DIR/missing.log $DIR/notes.txt\n"
                             "click 1000\nshow 1034\nanswer file cancel\nclick 1000\nshow 1034\n"
                             "answer file $DIR/notes.txt\nclick 1000\nshow 1034\n"
                             "answer file $DIR/missing.log\nclick 1000\nshow 1034\n"},
        // A cabinet's logs (through cabextract) before a log picked with it;
        // a log of the cabinet, with CR LF line ends, loads as the LF one.
        ScriptCase{"cabinet", "answer file $DIR/a.CAB $DIR/qvx.log.2\nclick 1000\nshow 1034\npick 1034 0\n"
                              "show 1040\ndblclick 1034 0\nshow 1033\nshow 1013\nshow 1016\nshow 1027\n"
                              "click 1019\nclick 1007\nshow 1001\n"},
        // Status values carry their prefix; ">>" joins the selected keywords
        // with "&" and clears the selection; user keywords are trimmed and
        // refused only when equal; a removed term can be added again; a
        // deleted target rebuilds what was added.
        ScriptCase{"lists", std::string(kLoad) +
                                "dblclick 1015 0\npick 1014 0\nclick 1020\nclick 1020\nclick 1021\n"
                                "show 1004\npick 1004 0,1\ndblclick 1004 0\nshow 1004\nshow 1010\n"
                                "settext 1009   unregistered  \nclick 1003\nsettext 1009    \nclick 1003\n"
                                "settext 1009  Unregistered \nclick 1003\nshow 1004\n"
                                "dblclick 1010 0\nshow 1010\ndblclick 1015 0\nshow 1010\n"
                                "click 1019\nshow 1025\ndblclick 1025 0\nshow 1025\ndblclick 1013 0\n"
                                "show 1025\nclick 1019\nshow 1025\n"},
        // Entries compared whole: a shorter entry inside an added one is
        // still added.
        ScriptCase{"whole-entries", std::string(kLoad) +
                                        "settext 1009 60051234\nclick 1003\nsettext 1009 6005\nclick 1003\n"
                                        "show 1004\npick 1004 2\ndblclick 1004 2\npick 1004 1\n"
                                        "dblclick 1004 1\npick 1004 4\ndblclick 1004 4\npick 1004 5\n"
                                        "dblclick 1004 5\nshow 1010\n"},
        // Search: no target warns and lists nothing; a term with a target;
        // an "&" term stays literal.
        ScriptCase{"search", std::string(kLoad) +
                                 "click 1007\nshow 1001\ndblclick 1013 1\nclick 1007\nshow 1001\n"
                                 "dblclick 1016 1\nclick 1007\nshow 1001\ndblclick 1010 0\n"
                                 "pick 1004 0,1\ndblclick 1004 0\nshow 1010\nclick 1007\nshow 1001\n"},
        // The time range: a run of the "to" stamp, the last line reached, a
        // "to" before the "from", the range switched off.
        ScriptCase{"time-range",
                   std::string(kLoad) +
                       "click 1019\npick 1037 \"04/12 10:11:13\"\nshow 1028\n"
                       "pick 1038 \"04/12 10:11:15\"\nshow 1028\nclick 1007\nshow 1001\n"
                       "pick 1038 \"04/12 10:11:19\"\nclick 1007\nshow 1001\n"
                       "pick 1037 \"04/12 10:11:19\"\npick 1038 \"04/12 10:11:13\"\nclick 1007\n"
                       "show 1001\npick 1038 0\nshow 1028\nclick 1007\nshow 1001\n"
                       "pick 1037 1\npick 1038 1\nclick 1029\nshow 1028\nclick 1007\nshow 1001\n" +
                       kLoadOther + "click 1019\npick 1037 3\npick 1038 4\nclick 1007\nshow 1001\n"},
        // Explanations in table order with their exact texts, any case; a
        // line with two targets listed once; a double-click on a time
        // jumps to its first listed line.
        ScriptCase{
            "explain",
            std::string(kLoadOther) +
                "click 1019\nclick 1007\nshow 1001\npick 1001 0\nshow 1039\npick 1001 1\n"
                "show 1039\npick 1001 2\nshow 1039\npick 1001 0\nshow 1039\ndblclick 1027 2\nshow 1001\n"},
        // Copy to Clipboard: the separators, the path and the lines.
        ScriptCase{"copy", std::string(kLoad) + "dblclick 1013 0\nclick 1007\nclick 1030\nclipboard\n"},
        // Enter and Escape do not close the dialog; the About box.
        ScriptCase{"keys-about", "key 1009 Enter\nkey 1009 Escape\ntype 1009 ab\nshow 1009\nsyscommand 16\n"
                                 "menu 1009\n"}),
    [](const auto& p) {
        std::string name = p.param.name;
        for (char& c : name) {
            if (c == '-')
                c = '_';
        }
        return name;
    });

// The second load replaces everything derived from the first and keeps
// one list-view column.
TEST(AnalyzerDialog, SecondLoadResetsEveryListAndKeepsOneColumn) {
    TempFolder folder;
    folder.Write("qvx.log", FixtureLog());
    folder.Write("qvx.log.2", OtherLog());
    AnalyzerScript run(folder);
    const std::string transcript =
        run.Run(std::string(kLoad) + "click 1019\ndblclick 1014 0\npick 1037 1\npick 1038 2\nclick 1007\n" +
                "settext 1009 mine\nclick 1003\npick 1034 1\nanswer file $DIR/qvx.log.2\nclick 1000\n"
                "dblclick 1034 0\nshow\n");
    CQVXLogAnalyzerDlg& dlg = run.dialog;
    auto count = [&](int id) { return static_cast<ui::ListBox*>(dlg.GetDlgItem(id))->GetCount(); };
    EXPECT_EQ(1, static_cast<ui::ListView*>(dlg.GetDlgItem(IDC_LIST_LOG))->GetColumnCount());
    EXPECT_EQ(0, static_cast<ui::ListView*>(dlg.GetDlgItem(IDC_LIST_LOG))->GetItemCount());
    EXPECT_EQ(2, count(IDC_LIST_LUN));
    EXPECT_EQ(0, count(IDC_LIST_NTSTATUS));
    EXPECT_EQ(0, count(IDC_LIST_TARGET));
    EXPECT_EQ(0, count(IDC_LIST_SEARCH));
    EXPECT_EQ(4, count(IDC_LIST_TIMELINE));
    EXPECT_EQ(5, count(IDC_COMBO_FROM));
    EXPECT_EQ(0, static_cast<ui::ListBox*>(dlg.GetDlgItem(IDC_COMBO_FROM))->GetCurSel());
    // The user's keyword went with the first log; the harvest of the second.
    ASSERT_EQ(1, count(IDC_LIST_KEYWORDS));
    EXPECT_EQ("non-prefered", static_cast<ui::ListBox*>(dlg.GetDlgItem(IDC_LIST_KEYWORDS))->GetText(0));
    EXPECT_EQ(" Timeline :", dlg.GetDlgItem(IDC_TIMELINE)->GetWindowText());
    EXPECT_EQ(folder.File("qvx.log.2"), dlg.GetDlgItem(IDC_EDIT_LOADED)->GetWindowText());
    // A range chosen before the load is off after it.
    EXPECT_EQ(std::string::npos, transcript.find("TimeLine : 04", transcript.rfind("> show\n")));
}

// A jump to a time selects its line and explains that line, as a click on
// it would.
TEST(AnalyzerDialog, JumpToATimeExplainsTheLineItSelects) {
    TempFolder folder;
    folder.Write("qvx.log.2", OtherLog());
    AnalyzerScript run(folder);
    // The first line clicked, then the third time stamp's line (the verify
    // line, the third listed) jumped to.
    run.Run(std::string(kLoadOther) + "click 1019\nclick 1007\npick 1001 0\ndblclick 1027 2\n");
    const ui::ListView& view = *static_cast<ui::ListView*>(run.dialog.GetDlgItem(IDC_LIST_LOG));
    ASSERT_EQ(4, view.GetItemCount());
    EXPECT_EQ(2, view.GetNextItem(-1, ui::LVNI_SELECTED));
    const std::string explained = run.dialog.GetDlgItem(IDC_EDIT_EXPLAIN)->GetWindowText();
    EXPECT_NE(std::string::npos, explained.find("\"GmPathVerify\"")) << explained;
    EXPECT_EQ(std::string::npos, explained.find("\"oldState 1\"")) << explained;
}

// A file that does not open: the message, and nothing changes.
TEST(AnalyzerDialog, LoadOfAMissingFileChangesNothing) {
    TempFolder folder;
    folder.Write("qvx.log", FixtureLog());
    uitest::FakeServices services;
    qvxlog::CQVXLogAnalyzerApp app;
    CQVXLogAnalyzerDlg dlg;
    dlg.Create();
    dlg.LoadLogFile(folder.File("qvx.log"));
    dlg.Click(IDC_ADD_LUN);
    dlg.Click(IDC_SEARCH);
    const size_t lines = dlg.Log().lines.Count();
    ASSERT_EQ(9u, lines);
    dlg.LoadLogFile(folder.File("gone.log"));
    ASSERT_EQ(2u, services.boxes.size());
    EXPECT_EQ("Error opening file\n", services.boxes.back().text);
    EXPECT_EQ(ui::MB_OK, services.boxes.back().type);
    EXPECT_EQ(lines, dlg.Log().lines.Count());
    EXPECT_EQ(folder.File("qvx.log"), dlg.GetDlgItem(IDC_EDIT_LOADED)->GetWindowText());
    EXPECT_EQ(2, static_cast<ui::ListBox*>(dlg.GetDlgItem(IDC_LIST_TARGET))->GetCount());
    EXPECT_EQ(5, static_cast<ui::ListView*>(dlg.GetDlgItem(IDC_LIST_LOG))->GetItemCount());
}

// A FIFO and a link to /dev/zero picked with a log: Browse answers at once,
// names each refused file with its cause, and lists the log.  The dialog
// runs in a child given five seconds; its transcript is the golden one.
TEST(AnalyzerDialog, BrowseRefusesWhatIsNoRegularFileAtOnce) {
    TempFolder folder;
    folder.Write("ostreldsm.log.2", FixtureLog());
    MakeFifoAndZeroLink(folder);
    const std::string transcript = folder.File("transcript");
    ASSERT_EQ(0, InChild([&] {
                  AnalyzerScript run(folder);
                  std::ofstream(transcript) << run.Run(
                      "answer file $DIR/qvx.log $DIR/zero.log $DIR/missing.log $DIR/ostreldsm.log.2\n"
                      "click 1000\nshow 1034\ndblclick 1034 0\nshow 1033\n");
                  return 0;
              }))
        << "-1: it hung or died";
    ExpectGolden("refused", ReadText(transcript));
}

// The dialog loads "a.log" of the folder, then each of `paths`, in a child
// given five seconds (a hang or a failed allocation ends it): each message
// box as "type text|", then the loaded path and its line count; "" when the
// child hung or died.
std::string LoadAfterALog(const TempFolder& folder, const std::vector<std::string>& paths) {
    const std::string result = folder.File("result");
    const int status = InChild([&] {
        uitest::FakeServices services;
        qvxlog::CQVXLogAnalyzerApp app;
        CQVXLogAnalyzerDlg dlg;
        dlg.Create();
        dlg.LoadLogFile(folder.File("a.log"));
        for (const std::string& path : paths)
            dlg.LoadLogFile(path);
        std::ofstream out(result);
        for (const uitest::FakeServices::Box& box : services.boxes)
            out << box.type << " " << box.text << "|";
        out << dlg.GetDlgItem(IDC_EDIT_LOADED)->GetWindowText() << " " << dlg.Log().lines.Count();
        return 0;
    });
    return status == 0 ? ReadText(result) : std::string();
}

// Loading a listed file that became a FIFO or a link to /dev/zero: a
// message naming it, at once, and nothing changes.
TEST(AnalyzerDialog, LoadOfWhatIsNoRegularFileIsRefusedAtOnce) {
    TempFolder folder;
    folder.Write("a.log", FixtureLog());
    MakeFifoAndZeroLink(folder);
    const std::string refused = ": Not a regular file; only regular files are loaded\n|";
    EXPECT_EQ(LoadAfterALog(folder, {folder.File("qvx.log"), folder.File("zero.log")}),
              std::to_string(ui::MB_OK | ui::MB_ICONINFORMATION) + " Logs loaded in memory|" +
                  std::to_string(ui::MB_OK) + " " + folder.File("qvx.log") + refused +
                  std::to_string(ui::MB_OK) + " " + folder.File("zero.log") + refused + folder.File("a.log") +
                  " 9")
        << "empty: it hung or died";
}

// Loading a listed log that grew past what the analyzer can hold: a message
// with its size and the cause, at once, and the log in hand stays.
TEST(AnalyzerDialog, LoadOfALogBeyondMemoryIsRefusedWithItsSize) {
    TempFolder folder;
    folder.Write("a.log", FixtureLog());
    const off_t size = BeyondMemory();
    const std::string big = SparseFile(folder, "big.log", size);
    EXPECT_EQ(LoadAfterALog(folder, {big}),
              std::to_string(ui::MB_OK | ui::MB_ICONINFORMATION) + " Logs loaded in memory|" +
                  std::to_string(ui::MB_OK) + " " + big + ": " + std::to_string(size) +
                  " bytes: Cannot allocate memory; too large to load\n|" + folder.File("a.log") + " 9")
        << "empty: it hung or died";
}

// Browse past 100 files keeps 100 and still says so.
TEST(AnalyzerDialog, BrowseOfMoreThanAHundredFilesListsAHundred) {
    TempFolder folder;
    std::vector<std::string> picked;
    for (int i = 0; i < 101; ++i)
        picked.push_back(folder.Write("qvx.log." + std::to_string(i), "04/12 10:11:12 x\n"));
    uitest::FakeServices services;
    services.fileAnswers.push_back(picked);
    qvxlog::CQVXLogAnalyzerApp app;
    CQVXLogAnalyzerDlg dlg;
    dlg.Create();
    ASSERT_TRUE(dlg.Click(IDC_BROWSE));
    ASSERT_EQ(1u, services.fileRequests.size());
    const ui::FileDialogRequest& request = services.fileRequests[0];
    EXPECT_TRUE(request.open);
    EXPECT_TRUE(request.multiSelect);
    EXPECT_EQ("qvx cab files (*.cab)|*.cab|qvx log files (qvx.log*)|qvx.log*|All Files (*.*)|*.*||",
              request.filter);
    EXPECT_EQ("qvx log cab", request.defaultExtension);
    EXPECT_EQ("*.cab", request.initialName);
    auto* files = static_cast<ui::ListBox*>(dlg.GetDlgItem(IDC_LIST_FILES));
    ASSERT_EQ(100, files->GetCount());
    EXPECT_EQ("qvx.log.99", files->GetText(99));
    EXPECT_EQ(100u, dlg.Paths().size());
    EXPECT_EQ(99, files->GetItemData(99));
    ASSERT_EQ(1u, services.boxes.size());
    EXPECT_EQ("Files added to list", services.boxes[0].text);
    EXPECT_EQ(ui::MB_OK | ui::MB_ICONINFORMATION, services.boxes[0].type);
}

// The list view's tips: the text of the selection mark's row for a point
// on an item's label, none elsewhere; at most 79 characters; the routines'
// labels on the debugger output when asked for.
TEST(AnalyzerDialog, ToolTipsGiveTheMarkedRowsText) {
    TempFolder folder;
    folder.Write("qvx.log",
                 FixtureLog() + "04/12 10:11:20 MPD-002-60050768ABCDEF01 " + std::string(100, 'x') + "\n");
    uitest::FakeServices services;
    qvxlog::CQVXLogAnalyzerApp app;
    CQVXLogAnalyzerDlg dlg;
    dlg.Create();
    dlg.LoadLogFile(folder.File("qvx.log"));
    dlg.DoubleClick(IDC_LIST_LUN, 0);
    dlg.Click(IDC_SEARCH);
    auto& view = *static_cast<ui::ListView*>(dlg.GetDlgItem(IDC_LIST_LOG));
    ASSERT_EQ(4, view.GetItemCount());
    // Nothing marked yet: no row.
    EXPECT_EQ("", dlg.GetToolTipAt(view, ui::Point{1, 2}));
    view.UserSelect({1});
    // The row's text, cut to the tip's 79 characters.
    EXPECT_EQ(view.GetItemText(1, 0).substr(0, 79), dlg.GetToolTipAt(view, ui::Point{1, 3}));
    EXPECT_EQ(view.GetItemText(0, 0), dlg.GetToolTipText(0, 0));
    // The heading line, past the last item, left of the label: no tool.
    EXPECT_EQ("", dlg.GetToolTipAt(view, ui::Point{1, 1}));
    EXPECT_EQ("", dlg.GetToolTipAt(view, ui::Point{1, 2 + 4}));
    EXPECT_EQ("", dlg.GetToolTipAt(view, ui::Point{0, 3}));
    int column = 7;
    EXPECT_EQ(1, dlg.CellHitTest(ui::Point{1, 2}, &column));
    EXPECT_EQ(0, column);
    qvxlog::ToolInfo info;
    EXPECT_EQ(1000, dlg.OnToolHitTest(ui::Point{5, 4}, &info));
    EXPECT_TRUE(info.textCallback);
    view.UserSelect({3});
    EXPECT_EQ(view.GetItemText(3, 0).substr(0, 79), dlg.GetToolTipAt(view, ui::Point{1, 2}));
    EXPECT_EQ("", dlg.GetToolTipAt(*dlg.GetDlgItem(IDC_LIST_LUN), ui::Point{1, 2}));

    setenv("OSTREL_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    dlg.GetToolTipAt(view, ui::Point{1, 2});
    dlg.DoubleClick(IDC_LIST_LOG, 0);
    const std::string labels = ::testing::internal::GetCapturedStderr();
    unsetenv("OSTREL_DEBUG_OUTPUT");
    EXPECT_EQ("qvxlog OnToolHitTestqvxlog CellHitTestqvxlog OnTtnNeedTextqvxlog CellHitTest"
              "qvxlog GetToolTipTextqvxlog ShowToolTip",
              labels);
    EXPECT_EQ("I'm a list view!", dlg.ListViewTip());
}

} // namespace
} // namespace qvxlog_test

namespace qvxlog_test {
namespace {

// The dialog fits 160 x 48 with its bottom line left for the tips; no two
// shown controls overlap; the list view is the largest by far.
TEST(AnalyzerDialog, LayoutFitsTheTerminalWithTheListViewLargest) {
    uitest::FakeServices services;
    qvxlog::CQVXLogAnalyzerApp app;
    CQVXLogAnalyzerDlg dlg;
    dlg.Create();
    EXPECT_EQ(160, dlg.GetTemplate().width);
    EXPECT_EQ(48, dlg.GetTemplate().height);
    EXPECT_EQ("Ostrel Log Analyzer 1.3 (Beta)", dlg.GetWindowText());
    std::vector<const ui::Control*> shown;
    for (const ui::Control* c : dlg.Controls()) {
        const ui::Layout& l = c->GetLayout();
        EXPECT_GE(l.row, 1) << c->GetDlgCtrlID();
        EXPECT_GE(l.column, 0) << c->GetDlgCtrlID();
        EXPECT_LE(l.row + l.height, 47) << c->GetDlgCtrlID();
        EXPECT_LE(l.column + l.width, 160) << c->GetDlgCtrlID();
        if (c->IsWindowVisible())
            shown.push_back(c);
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        for (size_t k = i + 1; k < shown.size(); ++k) {
            const ui::Layout& a = shown[i]->GetLayout();
            const ui::Layout& b = shown[k]->GetLayout();
            const bool apart = a.row + a.height <= b.row || b.row + b.height <= a.row ||
                               a.column + a.width <= b.column || b.column + b.width <= a.column;
            EXPECT_TRUE(apart) << shown[i]->GetDlgCtrlID() << " and " << shown[k]->GetDlgCtrlID();
        }
    }
    const ui::Layout& view = dlg.GetDlgItem(IDC_LIST_LOG)->GetLayout();
    for (const ui::Control* c : shown) {
        const ui::Layout& l = c->GetLayout();
        if (c->GetDlgCtrlID() != IDC_LIST_LOG) {
            EXPECT_LT(2 * l.height * l.width, view.height * view.width) << c->GetDlgCtrlID();
        }
    }
    // The hidden ones, as the resource has them.
    for (int id : {IDC_GREP_AND, IDC_GREP_NOT, IDC_ADD_SEARCH, IDC_REMOVE_SEARCH, IDC_STATIC_HIDDEN,
                   static_cast<int>(ui::ID_HELP)})
        EXPECT_FALSE(dlg.GetDlgItem(id)->IsWindowVisible()) << id;
    // The About entry of the system menu.
    const std::vector<ui::MenuItem>& menu = dlg.GetSystemMenu().Items();
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(ui::IDM_ABOUTBOX, menu.back().id);
    EXPECT_EQ("&About OstrelLogAnalyzer...", menu.back().text);
}

} // namespace
} // namespace qvxlog_test

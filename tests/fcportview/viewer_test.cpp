// fcportview's dialog in process over sysfs-shaped trees written by the test (OSTREL_SYSFS), read through the
// WMI stand-in's Fibre Channel classes as the program reads them.
#include "HbaQueries.h"
#include "fc_tree.h"
#include "fcportview.h"
#include "fcportviewDlg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using fcportview::CfcportviewDlg;

// --- The dialog over a fake tree ------------------------------------------------------------------------

// The tree as lines, an item's children indented by two blanks.
std::vector<std::string> TreeLines(const CfcportviewDlg& dialog) {
    // The cast is unchecked, so IDC_TREE1 has to be a tree control; the reference stays valid only
    // as long as the dialog does.
    const auto& tree = *static_cast<ui::TreeView*>(dialog.GetDlgItem(IDC_TREE1));
    std::vector<std::string> lines;
    for (const ui::TreeView::Shown& shown : tree.ItemsInOrder())
        lines.push_back(std::string(2 * static_cast<size_t>(shown.level), ' ') +
                        tree.GetItemText(shown.item));
    return lines;
}

// The lines under the root item "HBA n".
std::vector<std::string> Branch(const std::vector<std::string>& lines, int n) {
    std::vector<std::string> branch;
    const std::string title = "HBA " + std::to_string(n);
    // Each unindented line sets this anew, so collecting starts after the wanted title and stops
    // at the next root item. For "HBA 0", "  a", "HBA 1", "  b" and n = 1 the result is just "b";
    // an absent title gives an empty list.
    bool in = false;
    for (const std::string& line : lines) {
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for the two-blank indent.
        if (line.rfind("  ", 0) != 0) {
            in = line == title;
            continue;
        }
        if (in)
            branch.push_back(line.substr(2));
    }
    return branch;
}

// Tests write their hosts first and call Open afterwards, since the dialog queries the tree while
// it is being created and later clicks only change how the records are shown.
class ViewerOverTree : public ::testing::Test {
protected:
    // The dialog made and initialised over the tree (its queries run).
    std::unique_ptr<CfcportviewDlg> Open(fcportview::WmiSource source = {}) {
        auto dialog = std::make_unique<CfcportviewDlg>(std::move(source));
        dialog->Create();
        return dialog;
    }

    // Order matters: sysfs_ takes its value from tree_.root(), so tree_ must be built first.
    // Destruction runs in reverse, so the setting goes before the tree it points to.
    fctest::FakeTree tree_;
    fctest::ScopedEnv sysfs_{"OSTREL_SYSFS", tree_.root().c_str()};
    fcportview::CfcportviewApp app_;
};

TEST_F(ViewerOverTree, FcHbaShowsThreeLinesShortAndNineteenDetailedAndAnIscsiAdapterNine) {
    tree_.AddFcHost(2, fctest::FcHostFiles{});
    // The odd last digit shows that the id stays an integer all the way to the screen: a double of
    // this size can only hold multiples of 512.
    tree_.AddIscsiHost(3, "2377900603251687937");
    auto dialog = Open();
    EXPECT_STREQ("", dialog->ErrorText());
    ASSERT_EQ(2, dialog->HbaCount());
    const std::vector<std::string> shortView = TreeLines(*dialog);
    const std::vector<std::string> fc = {"Fabric Name: 100000051e0f0001", "Port WWPN: 21000024ff5a0100",
                                         "Node WWN: 20000024ff5a0100"};
    EXPECT_EQ(fc, Branch(shortView, 0));
    const std::vector<std::string> sm = {"Driver Name: ostrel_iscsi",
                                         "Driver Version: 1.0.0",
                                         "Firmware Version: 2.1.0",
                                         "Instance Name: host3",
                                         "Manufacturer: Ostrel Simulation",
                                         "HBA Model: OSI-10",
                                         "Model Description: Simulated iSCSI initiator",
                                         "Number of Ports: 1",
                                         "Port WWPN: 2377900603251687937"};
    EXPECT_EQ(sm, Branch(shortView, 1));
    // Two root items, three short FC lines and nine iSCSI lines make fourteen, so nothing else is
    // in the tree.
    EXPECT_EQ(2u + 3u + 9u, shortView.size());

    ASSERT_TRUE(dialog->Click(IDC_SHOW_DETAILED));
    const std::vector<std::string> detailed = TreeLines(*dialog);
    // Bit values are shown in decimal: speed 16 is 0x10 for 8 Gbit, and supported speed 26 is 0x1a
    // for 2, 4 and 8 Gbit together.
    const std::vector<std::string> fcDetailed = {"Fabric Name: 100000051e0f0001",
                                                 "Port WWPN: 21000024ff5a0100",
                                                 "Node WWN: 20000024ff5a0100",
                                                 "Number of Discovered Ports: 3",
                                                 "Port FC ID: 66048",
                                                 "Port Max Frame Size: 2048",
                                                 "Port Speed: 16",
                                                 "Port Supported COS: 8",
                                                 "Port Supported Speed: 26",
                                                 "Port Type: 5",
                                                 "Driver Name: ostrel_fc",
                                                 "Driver Version: 1.0.0",
                                                 "Firmware Version: 2.1.0",
                                                 "Instance Name: host2",
                                                 "Manufacturer: Ostrel Simulation",
                                                 "HBA Model: OSF-8",
                                                 "Model Description: Simulated 8 Gbit Fibre Channel HBA",
                                                 "Number of Ports: 1",
                                                 "Serial Number: SIM0024FF5A0100"};
    EXPECT_EQ(fcDetailed, Branch(detailed, 0));
    // The detailed setting adds lines only to FC adapters; the iSCSI branch is the same in both
    // views.
    EXPECT_EQ(sm, Branch(detailed, 1));

    // Ticking the box twice gives the tree it started with.
    ASSERT_TRUE(dialog->Click(IDC_SHOW_DETAILED));
    EXPECT_EQ(shortView, TreeLines(*dialog));
    ASSERT_TRUE(dialog->Click(IDC_SHOW_DETAILED));
    EXPECT_EQ(detailed, TreeLines(*dialog));
}

TEST_F(ViewerOverTree, NoHbaIsAnEmptyTreeInBothViews) {
    auto dialog = Open();
    EXPECT_EQ(0, dialog->HbaCount());
    EXPECT_TRUE(TreeLines(*dialog).empty());
    ASSERT_TRUE(dialog->Click(IDC_SHOW_DETAILED));
    EXPECT_TRUE(TreeLines(*dialog).empty());
}

TEST_F(ViewerOverTree, NineHostsFillEightRecords) {
    // Six FC and three iSCSI hosts make nine for eight records. FC hosts take 0 to 5, host20 and
    // host21 take 6 and 7, and host22 is left out.
    for (int h = 0; h < 6; ++h)
        tree_.AddFcHost(10 + h, fctest::FcHostFiles{});
    for (int h = 0; h < 3; ++h)
        tree_.AddIscsiHost(20 + h, std::to_string(h));
    auto dialog = Open();
    EXPECT_EQ(8, dialog->HbaCount());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(static_cast<ULONG>(i), dialog->Record(i).index);
    EXPECT_FALSE(dialog->IsSmAdapter(5));
    EXPECT_TRUE(dialog->IsSmAdapter(6));
    EXPECT_TRUE(dialog->IsSmAdapter(7));
    EXPECT_STREQ("host21", dialog->Record(7).InstanceName);
    EXPECT_EQ(9u, Branch(TreeLines(*dialog), 7).size());
    // The ninth host must not leave a root item behind either.
    EXPECT_TRUE(Branch(TreeLines(*dialog), 8).empty());
}

// A failed query says so as the tree's first item, and what was read stays.
TEST_F(ViewerOverTree, FailingQueryShowsItsErrorFirst) {
    tree_.AddFcHost(2, fctest::FcHostFiles{});
    struct Case {
        const char* what;
        fcportview::WmiSource source;
        std::string first;
        int records;
    };
    fcportview::WmiSource badNamespace;
    // Connecting fails before any query is made, so this case has no records at all.
    badNamespace.nameSpace = "root\\nowhere";
    fcportview::WmiSource badSmClass;
    // The FC adapter's record survives the failure of the storage-management query, hence one
    // record in the table below.
    badSmClass.smAdapterClass = "MS_SM_NoSuchClass";
    fcportview::WmiSource badPortClass;
    badPortClass.portClass = "MSFC_NoSuchClass";
    const std::vector<Case> cases = {
        {"namespace", badNamespace, "Error 0x8004100e calling pIWbemLocator->ConnectServer()", 0},
        {"storage-management class", badSmClass, "Error 0x80041010 calling pIWbemServices->ExecQuery()", 1},
        {"port class", badPortClass, "Error 0x80041010 calling pIWbemServices->ExecQuery()", 1},
    };
    for (const Case& c : cases) {
        // A fresh dialog for each case, so neither an error nor records carry over from the one
        // before.
        auto dialog = Open(c.source);
        const std::vector<std::string> lines = TreeLines(*dialog);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(c.first, lines[0]) << c.what;
        EXPECT_EQ(c.records, dialog->HbaCount()) << c.what;
        // With no record the error stands alone; otherwise the error, one root item and its three
        // short lines make five.
        EXPECT_EQ(c.records == 0 ? 1u : 1u + 1u + 3u, lines.size()) << c.what;
        // The detailed view keeps it first too.
        ASSERT_TRUE(dialog->Click(IDC_SHOW_DETAILED));
        EXPECT_EQ(c.first, TreeLines(*dialog)[0]) << c.what;
    }
}

// Texts are cut to their fields, tree lines to 119 characters.
TEST_F(ViewerOverTree, LongTextsAreCutToTheirFieldsAndLines) {
    fctest::FcHostFiles files;
    files.scsiHost = false;
    tree_.AddFcHost(2, files);
    // The helper's scsi_host files are switched off above, so these long texts are the ones the
    // reader finds.
    tree_.Write("class/scsi_host/host2/proc_name", std::string(100, 'd'));
    tree_.Write("class/scsi_host/host2/model_desc", std::string(300, 'm'));
    auto dialog = Open();
    ASSERT_EQ(1, dialog->HbaCount());
    // 100 characters are cut to 31, and the closing null takes one more place in the field; the
    // description below is cut from 300 to 255 in the same way.
    EXPECT_EQ(31u, std::strlen(dialog->Record(0).DriverName));
    EXPECT_EQ(255u, std::strlen(dialog->Record(0).ModelDescription));
    ASSERT_TRUE(dialog->Click(IDC_SHOW_DETAILED));
    for (const std::string& line : TreeLines(*dialog))
        EXPECT_LE(line.size(), 2u + 119u) << line;
    // The label "Model Description: " takes 19 of the 119 characters, leaving 100 for the text.
    // Index 16 is this line's place in the detailed FC view.
    EXPECT_EQ("Model Description: " + std::string(100, 'm'), Branch(TreeLines(*dialog), 0)[16]);
}

} // namespace

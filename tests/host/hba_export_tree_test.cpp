// The export of the HBAs, written from an in-process storage on the default
// topology into a temporary machine root: what the files say, how fabric
// changes show, and that a reader never sees half a tree while it is
// rewritten.
//
//   local: fc0 (FC, port 2) ---- A0 B0 X0      peer: peer-fc0 ---- A0 B0
//          iscsi0 (iSCSI, port 3) - A1 B1            peer-sas0 --- A1 B1
#include "hba_export.h"

#include <scsi_target.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Checks the exported HBA tree at two levels: the list of paths and texts computed from a storage,
// and the directories that Write puts on disk. The fixture gives each test its own temporary root,
// a storage on the default topology and an exporter. Tests change the storage's links, ports or
// controllers and then call Files or Write again, because a result shows the state only at the
// time of the call. On disk, readers enter through the link root/sys, which each Write points to a
// new tree. The last test runs readers against such rewrites.
class HbaExportTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ostrel-export-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        root_ = pattern;
        storage_ = std::make_unique<simstor::Storage>(simstor::Topology::Default());
        export_ = std::make_unique<simhost::HbaExport>(root_);
    }
    void TearDown() override {
        // The exporter goes before the storage and the directory, so it no longer exists when its
        // root is deleted.
        export_.reset();
        storage_.reset();
        fs::remove_all(root_);
    }

    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        // Computed anew from the storage on each call; a map fetched before a change does not
        // follow it.
        for (const simhost::ExportFile& f : simhost::HbaExportFiles(*storage_))
            files[f.path] = f.text;
        return files;
    }
    // The lookup result is dereferenced unchecked, so the name must exist in the topology; the
    // same holds for Port.
    uint32_t Hba(const char* name) const { return *storage_->topology().FindHba(name); }
    uint32_t Port(const char* name) const { return *storage_->topology().FindTargetPort(name); }

    std::string root_;
    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simhost::HbaExport> export_;
};

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // getline drops the line break, and a file that cannot be opened leaves the line empty, so
    // callers cannot tell a missing file from an empty one.
    std::getline(in, line);
    return line;
}

size_t RemotePorts(const std::map<std::string, std::string>& files, const std::string& host) {
    std::set<std::string> ports;
    // The colon ends the host number, so host "2" does not also match the ports of a host 20.
    const std::string prefix = "class/fc_remote_ports/rport-" + host + ":";
    for (const auto& [path, text] : files)
        if (path.rfind(prefix, 0) == 0)
            ports.insert(path.substr(0, path.find('/', prefix.size())));
    return ports.size();
}

TEST_F(HbaExportTree, DefaultTopologyGivesTheLocalHostsHbas) {
    const auto files = Files();
    // A selection, not the full list: further files in the export do not fail the test.
    const std::map<std::string, std::string> expected = {
        {"class/fc_host/host2/port_name", "0x21000024ff5a0100"},
        {"class/fc_host/host2/node_name", "0x20000024ff5a0100"},
        {"class/fc_host/host2/port_id", "0x010200"},
        {"class/fc_host/host2/port_type", "NPort (fabric via point-to-point)"},
        {"class/fc_host/host2/speed", "8 Gbit"},
        {"class/fc_host/host2/supported_speeds", "2 Gbit, 4 Gbit, 8 Gbit"},
        {"class/fc_host/host2/supported_classes", "Class 3"},
        {"class/fc_host/host2/maxframe_size", "2048 bytes"},
        {"class/fc_host/host2/port_state", "Online"},
        {"class/fc_remote_ports/rport-2:0-0/port_name", "0x50060e8000c0a001"},
        {"class/fc_remote_ports/rport-2:0-2/port_name", "0x5006016000d0e001"},
        {"class/scsi_host/host2/proc_name", "ostrel_fc"},
        {"class/scsi_host/host2/model_name", "OSF-8"},
        {"class/scsi_host/host2/serial_num", "SIM0024FF5A0100"},
        {"class/iscsi_host/host3/initiatorname", "iqn.2025-01.sim.ostrel:local"},
        {"class/scsi_host/host3/proc_name", "ostrel_iscsi"},
        {"class/scsi_host/host3/unique_id", std::to_string(0x21000024FF5A0200ULL)},
    };
    for (const auto& [path, text] : expected) {
        // Stops here with the path named; at() below would throw for a missing one.
        ASSERT_TRUE(files.count(path)) << path;
        EXPECT_EQ(text, files.at(path)) << path;
    }
    // One remote port for each target port that fc0 is linked to: A0, B0 and X0.
    EXPECT_EQ(3u, RemotePorts(files, "2"));
    EXPECT_TRUE(files.count("class/fc_host/host2/fabric_name"));
    // Only the machine's own host is exported; an iSCSI HBA has no fc_host.
    EXPECT_FALSE(files.count("class/fc_host/host3/port_name"));
    EXPECT_FALSE(files.count("class/scsi_host/host2/unique_id"));
    for (const auto& [path, text] : files)
        EXPECT_EQ(std::string::npos, path.find("peer")) << path;
}

// Each fabric component that a remote port needs takes it away while it is down.
struct FabricCase {
    const char* what;
    // Called with false and then with true; the second call has to undo the first completely,
    // since the following cases go on with the same storage.
    std::function<void(simstor::Storage&, bool up)> set;
    // The count expected while the component is down; with everything up it is three.
    size_t remotePorts;
    const char* portState;
};

TEST_F(HbaExportTree, FabricChangesShowInTheRemotePortsAndThePortState) {
    using simstor::ComponentState;
    // The lambdas below capture these by reference, so they must live as long as the table does.
    const uint32_t fc0 = Hba("fc0"), a0 = Port("A0"), b0 = Port("B0");
    const std::vector<FabricCase> cases = {
        {"link fc0 A0", [&](simstor::Storage& s, bool up) { s.SetLinkUp(fc0, a0, up); }, 2, "Online"},
        {"target port B0",
         [&](simstor::Storage& s, bool up) {
             s.SetTargetPortState(b0, up ? ComponentState::Up : ComponentState::Gone);
         },
         2, "Online"},
        {"controller A (A0)",
         [&](simstor::Storage& s, bool up) {
             // Controller 0 going down takes A0 with it, leaving two of the three ports; fc0
             // itself still has working links, so its state stays Online.
             s.SetControllerState(0, up ? ComponentState::Up : ComponentState::Unavailable);
         },
         2, "Online"},
        {"HBA fc0", [&](simstor::Storage& s, bool up) { s.SetHbaUp(fc0, up); }, 0, "Linkdown"},
        // The iSCSI HBA's links are no fc0 remote ports.
        {"link iscsi0 A1", [&](simstor::Storage& s, bool up) { s.SetLinkUp(Hba("iscsi0"), Port("A1"), up); },
         3, "Online"},
    };
    for (const FabricCase& c : cases) {
        c.set(*storage_, false);
        // Not const, because the state is read with operator[]. A missing path then yields an
        // empty text and a failed comparison instead of an exception.
        auto files = Files();
        EXPECT_EQ(c.remotePorts, RemotePorts(files, "2")) << c.what;
        EXPECT_EQ(c.portState, files["class/fc_host/host2/port_state"]) << c.what;
        c.set(*storage_, true);
        files = Files();
        EXPECT_EQ(3u, RemotePorts(files, "2")) << c.what << " restored";
        EXPECT_EQ("Online", files["class/fc_host/host2/port_state"]) << c.what << " restored";
    }
    // A remote port keeps its number while another goes.
    storage_->SetLinkUp(fc0, a0, false);
    auto files = Files();
    EXPECT_FALSE(files.count("class/fc_remote_ports/rport-2:0-0/port_name"));
    EXPECT_TRUE(files.count("class/fc_remote_ports/rport-2:0-1/port_name"));
    EXPECT_TRUE(files.count("class/fc_remote_ports/rport-2:0-2/port_name"));
}

TEST_F(HbaExportTree, WriteSwitchesALinkToAWholeTreeAndRemovesTheOldOne) {
    std::string reason;
    ASSERT_TRUE(export_->Write(*storage_, &reason)) << reason;
    const std::string link = root_ + "/sys";
    ASSERT_TRUE(fs::is_symlink(link));
    // The real directory is noted now, because after the next Write the link leads elsewhere and
    // the old path could no longer be found through it.
    const fs::path first = fs::canonical(link);
    EXPECT_EQ("0x21000024ff5a0100", ReadLine(link + "/class/fc_host/host2/port_name"));
    EXPECT_EQ("2048 bytes", ReadLine(link + "/class/fc_host/host2/maxframe_size"));

    storage_->SetLinkUp(Hba("fc0"), Port("A0"), false);
    ASSERT_TRUE(export_->Write(*storage_, &reason)) << reason;
    const fs::path second = fs::canonical(link);
    // A rewrite goes to a new directory and does not edit the one in use, so a reader inside the
    // old tree never meets a mix of old and new values.
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(link + "/class/fc_remote_ports/rport-2:0-0"));
    EXPECT_TRUE(fs::exists(link + "/class/fc_remote_ports/rport-2:0-1/port_name"));
    // Only the tree in use is kept.
    size_t trees = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ + "/sys-trees"))
        ++trees;
    EXPECT_EQ(1u, trees);

    export_->Remove();
    EXPECT_FALSE(fs::exists(link));
    // exists follows the link and is also false for a dangling one; this check looks at the link
    // itself.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(root_ + "/sys-trees"));
}

// A tree that an earlier simhost left on the root is replaced, not mixed in.
TEST_F(HbaExportTree, FirstWriteClearsWhatAnEarlierMachineLeft) {
    fs::create_directories(root_ + "/sys-trees/1-7/class/fc_host/host9");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Write runs.
    std::ofstream(root_ + "/sys-trees/1-7/class/fc_host/host9/port_name") << "0x1\n";
    // The target is relative to the directory that holds the link, so it resolves to
    // root_/sys-trees/1-7.
    fs::create_directory_symlink("sys-trees/1-7", root_ + "/sys");
    std::string reason;
    ASSERT_TRUE(export_->Write(*storage_, &reason)) << reason;
    EXPECT_FALSE(fs::exists(root_ + "/sys/class/fc_host/host9"));
    EXPECT_FALSE(fs::exists(root_ + "/sys-trees/1-7"));
    EXPECT_TRUE(fs::exists(root_ + "/sys/class/fc_host/host2/port_name"));
}

// Readers resolve the link, read the tree, and read again when the link moved
// meanwhile; what they keep is always one whole tree, while a writer flips a
// link and rewrites as fast as it can.
TEST_F(HbaExportTree, ConcurrentReadersAlwaysSeeAWholeTree) {
    std::string reason;
    ASSERT_TRUE(export_->Write(*storage_, &reason)) << reason;
    const std::string link = root_ + "/sys";
    std::atomic<bool> done{false};
    std::atomic<int> whole{0}, broken{0};
    // Everything is captured by reference, so the threads must be joined before these locals go
    // out of scope.
    auto reader = [&] {
        while (!done.load()) {
            // The limit brings a reader that keeps losing the race back to the check of done.
            for (int attempt = 0; attempt < 50; ++attempt) {
                char resolved[PATH_MAX];
                if (::realpath(link.c_str(), resolved) == nullptr)
                    continue;
                // All files are read through the resolved path. Going through the link each time
                // could take the port name from one tree and the state from the next.
                const std::string tree = resolved;
                const std::string port = ReadLine(tree + "/class/fc_host/host2/port_name");
                const std::string state = ReadLine(tree + "/class/fc_host/host2/port_state");
                const std::string unique = ReadLine(tree + "/class/scsi_host/host3/unique_id");
                size_t rports = 0;
                bool rportsWhole = true;
                std::error_code error;
                // The writer may delete this directory during the walk. The error_code forms
                // report that as a value, whereas an exception leaving the thread would end the
                // process.
                for (fs::directory_iterator it(tree + "/class/fc_remote_ports", error), end;
                     !error && it != end; it.increment(error)) {
                    ++rports;
                    rportsWhole &= ReadLine(it->path().string() + "/roles") == "FCP Target";
                }
                char again[PATH_MAX];
                // Only now can the read be judged: if the link still leads to the same tree, that
                // tree was in use and nothing may be missing; otherwise the values are thrown
                // away.
                if (::realpath(link.c_str(), again) == nullptr || tree != again)
                    continue; // rewritten meanwhile: read the new tree
                // Both two and three ports are right, as the writer takes the A0 link down and up
                // in turn.
                const bool ok = port == "0x21000024ff5a0100" && state == "Online" && !unique.empty() &&
                                !error && rportsWhole && (rports == 2 || rports == 3);
                (ok ? whole : broken).fetch_add(1);
                break;
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);
    const uint32_t fc0 = Hba("fc0"), a0 = Port("A0");
    for (int i = 0; i < 50; ++i) {
        // Even rounds take the link down and odd ones bring it up, so the last round, 49, leaves
        // all three remote ports.
        storage_->SetLinkUp(fc0, a0, i % 2 == 1);
        ASSERT_TRUE(export_->Write(*storage_, &reason)) << reason;
    }
    // Every reader finishes at least one read after the rewrites end.
    const int before = whole.load();
    // A broken read ends the wait as well, so a failure is reported below instead of being waited
    // out.
    while (whole.load() < before + 3 && broken.load() == 0)
        std::this_thread::yield();
    // Set before the joins, because the readers loop until they see it.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(0, broken.load());
    // Without this, a run in which no reader completed a read would pass with zero broken ones.
    EXPECT_GT(whole.load(), 0);
}

} // namespace

// simhost's export of its HBAs: the machine's own host's HBA ports written as
// a tree shaped like the one a Linux host publishes under /sys for its Fibre
// Channel and iSCSI hosts, so that a program that reads those classes reads
// the simulated storage the same way (docs/topology.md lists the files).
//
// The tree lives in <machine root>/sys, a symbolic link to one folder of
// <machine root>/sys-trees.  Every rewrite makes a new folder and switches
// the link by rename, so a reader that resolves the link sees one whole tree;
// the folder it replaced is removed afterwards, and a reader that finds the
// link moved while it read reads again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace simstor {
class Storage;
}

namespace simhost {

// One file of the tree: its path below the root ("class/fc_host/host2/port_name") and its text.
struct ExportFile {
    std::string path;
    std::string text;
};

// The files of the tree for the storage as it is now, in a fixed order.  Host
// number H is the HBA's port number; an HBA whose port number an earlier HBA
// of the host already took is left out (Linux numbers hosts uniquely).
std::vector<ExportFile> HbaExportFiles(const simstor::Storage& storage);

class HbaExport {
public:
    explicit HbaExport(std::string machineRoot);
    HbaExport(const HbaExport&) = delete;
    HbaExport& operator=(const HbaExport&) = delete;

    // Writes the tree of the storage as it is now and switches it in.  Safe
    // from several threads (rewrites are serialized).  False, with a reason,
    // when the machine root refuses a file; the tree in place then stays.
    bool Write(const simstor::Storage& storage, std::string* reason);
    // Takes the tree away (the machine stops: its HBAs are gone).
    void Remove();

    std::string linkPath() const { return root_ + "/sys"; }

private:
    std::string root_;
    std::mutex lock_;         // orders the rewrites
    uint64_t generation_ = 0; // guarded by lock_
};

} // namespace simhost

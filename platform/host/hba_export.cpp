// simhost's export of its HBAs (hba_export.h): what the files say, and how a
// new tree replaces the old one at once.
#include "hba_export.h"

#include <scsi_target.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace simhost {
namespace {

namespace fs = std::filesystem;
using simstor::ComponentState;
using simstor::Transport;

// The machine's fabric has one name, as a switched fabric has the name of its
// principal switch.
constexpr uint64_t kFabricName = 0x100000051E0F0001ULL;

// What the simulated HBA says of itself, per transport (docs/topology.md).
struct AdapterData {
    const char* procName;
    const char* model;
    const char* description;
    // Only FcHost writes the speed, so the other transports leave it empty.
    const char* speed;
};

AdapterData AdapterOf(Transport transport) {
    switch (transport) {
    case Transport::FibreChannel:
        return {"ostrel_fc", "OSF-8", "Simulated 8 Gbit Fibre Channel HBA", "8 Gbit"};
    case Transport::Iscsi:
        return {"ostrel_iscsi", "OSI-10", "Simulated iSCSI initiator", ""};
    case Transport::Sas:
        return {"ostrel_sas", "OSS-12", "Simulated SAS HBA", ""};
    }
    // Reached only for a value that is none of the three transports above; ScsiHost then still
    // writes model_name and model_desc, each holding just a line feed.
    return {"ostrel", "", "", ""};
}
constexpr char kManufacturer[] = "Ostrel Simulation";
constexpr char kFirmwareVersion[] = "2.1.0";
constexpr char kDriverVersion[] = "1.0.0";

// Pads to 16 lower-case digits, so 0x10 becomes 0x0000000000000010; with the prefix and the NUL
// that takes 19 of the 24 bytes.
std::string Hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016" PRIx64, value);
    return text;
}

class TreeBuilder {
public:
    // Keeps references only, so the storage must outlive the builder; HbaExportFiles uses the
    // builder as a temporary within one statement.
    explicit TreeBuilder(const simstor::Storage& storage) : s_(storage), t_(storage.topology()) {}

    // Good for one call, since the collected files are moved out at the end. HBAs are taken in
    // topology order, which the list of files follows.
    std::vector<ExportFile> Build() {
        std::set<uint8_t> taken;
        for (uint32_t i = 0; i < t_.hbas.size(); ++i) {
            const simstor::Hba& hba = t_.hbas[i];
            // The host test comes first so that an HBA of another host does not use up a port
            // number. With port 2 on host 1 and then twice on host 0, the first is passed over,
            // the second becomes host2 and the third is left out.
            if (hba.host != 0 || !taken.insert(hba.portNumber).second)
                continue;
            const std::string host = "host" + std::to_string(hba.portNumber);
            if (hba.transport == Transport::FibreChannel)
                FcHost(i, host);
            if (hba.transport == Transport::Iscsi)
                Add("class/iscsi_host/" + host + "/initiatorname", hba.iscsiName);
            ScsiHost(hba, host);
        }
        return std::move(files_);
    }

private:
    void Add(std::string path, std::string text) { files_.push_back({std::move(path), std::move(text)}); }

    // Takes the index and not the HBA, because HbaUp and the links identify an HBA by its place in
    // the topology.
    void FcHost(uint32_t index, const std::string& host) {
        const simstor::Hba& hba = t_.hbas[index];
        const std::string dir = "class/fc_host/" + host + "/";
        char portId[16];
        // The port number fills the middle byte in hex: port 18 gives 0x011200.
        std::snprintf(portId, sizeof(portId), "0x01%02x00", hba.portNumber);
        Add(dir + "port_name", Hex64(hba.portWwn));
        Add(dir + "node_name", Hex64(hba.nodeWwn));
        Add(dir + "fabric_name", Hex64(kFabricName));
        Add(dir + "port_id", portId);
        Add(dir + "port_type", "NPort (fabric via point-to-point)");
        Add(dir + "speed", AdapterOf(hba.transport).speed);
        Add(dir + "supported_speeds", "2 Gbit, 4 Gbit, 8 Gbit");
        Add(dir + "supported_classes", "Class 3");
        Add(dir + "maxframe_size", "2048 bytes");
        // Follows the HBA alone; a link that is down shows as an absent remote port instead.
        Add(dir + "port_state", s_.HbaUp(index) ? "Online" : "Linkdown");
        RemotePorts(index, hba.portNumber);
    }

    // One remote port per target port the HBA is linked to and reaches now,
    // numbered by the target id the port gives it, so a port keeps its name
    // while others come and go.
    void RemotePorts(uint32_t hbaIndex, uint8_t hostNumber) {
        std::vector<uint32_t> linked;
        for (const simstor::Link& link : t_.links)
            if (link.hba == hbaIndex)
                linked.push_back(link.targetPort);
        // Sorting makes n depend on which ports are linked and not on the order in which the
        // topology lists the links.
        std::sort(linked.begin(), linked.end());
        for (size_t n = 0; n < linked.size(); ++n) {
            const uint32_t port = linked[n];
            const simstor::TargetPort& target = t_.targetPorts[port];
            // n still advances over a skipped port: with ports 3, 5 and 7 linked and 5 down, host
            // 2 gets rport-2:0-0 and rport-2:0-2.
            if (!s_.HbaUp(hbaIndex) || !s_.LinkUp(hbaIndex, port) ||
                s_.TargetPortState(port) != ComponentState::Up ||
                s_.ControllerState(target.controller) != ComponentState::Up)
                continue;
            const std::string dir =
                "class/fc_remote_ports/rport-" + std::to_string(hostNumber) + ":0-" + std::to_string(n) + "/";
            Add(dir + "port_name", Hex64(target.wwn));
            // Constant, because a port that cannot be reached was skipped above and has no folder.
            Add(dir + "port_state", "Online");
            Add(dir + "roles", "FCP Target");
        }
    }

    void ScsiHost(const simstor::Hba& hba, const std::string& host) {
        const AdapterData adapter = AdapterOf(hba.transport);
        const std::string dir = "class/scsi_host/" + host + "/";
        char serial[24];
        // The serial is the low 48 bits of the port WWN in 12 upper-case digits:
        // 0x10000000C9ABCDEF gives SIM0000C9ABCDEF.
        std::snprintf(serial, sizeof(serial), "SIM%012" PRIX64,
                      static_cast<uint64_t>(hba.portWwn & 0xFFFFFFFFFFFFULL));
        Add(dir + "proc_name", adapter.procName);
        Add(dir + "manufacturer", kManufacturer);
        Add(dir + "model_name", adapter.model);
        Add(dir + "model_desc", adapter.description);
        Add(dir + "serial_num", serial);
        Add(dir + "fw_version", kFirmwareVersion);
        Add(dir + "driver_version", kDriverVersion);
        if (hba.transport == Transport::Iscsi)
            Add(dir + "unique_id", std::to_string(hba.portWwn));
    }

    const simstor::Storage& s_;
    const simstor::Topology& t_;
    std::vector<ExportFile> files_;
};

// Takes the cause from errno, so a caller whose error came another way must set errno first. The
// constant false lets callers return the call itself; reason may be null.
bool Fail(std::string* reason, const std::string& what, const std::string& path) {
    if (reason)
        *reason = what + " " + path + ": " + std::strerror(errno);
    return false;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* reason) {
    // O_EXCL makes a path that occurs twice in the list an error instead of a silent overwrite;
    // the tree is new, so no file should be there yet.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail(reason, "cannot write", path);
    const std::string line = text + "\n";
    // A short write counts as a failure too, so that a cut-off file makes Write give up the tree.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written || Fail(reason, "cannot write", path);
}

} // namespace

std::vector<ExportFile> HbaExportFiles(const simstor::Storage& storage) {
    return TreeBuilder(storage).Build();
}

HbaExport::HbaExport(std::string machineRoot) : root_(std::move(machineRoot)) {}

bool HbaExport::Write(const simstor::Storage& storage, std::string* reason) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string trees = root_ + "/sys-trees";
    if (generation_ == 0) {
        // What an earlier simhost on this root left is no longer true.
        std::error_code ignored;
        // remove takes away the link itself, not the folder it leads to. It goes before the trees
        // so that the name does not point into a folder being deleted.
        fs::remove(linkPath(), ignored);
        fs::remove_all(trees, ignored);
    }
    // The generation rises even if this write fails later, so the clean-up above runs for the
    // first call only and a folder name is not used twice by one object.
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++generation_);
    const std::string tree = trees + "/" + name;
    std::error_code error;
    fs::create_directories(tree, error);
    if (error) {
        // The filesystem library reports through the error code, while Fail reads errno.
        errno = error.value();
        return Fail(reason, "cannot make", tree);
    }
    // The folders a host without such HBAs still has, as sysfs has them once
    // the transport class is loaded.
    for (const char* dir :
         {"/class/fc_host", "/class/fc_remote_ports", "/class/scsi_host", "/class/iscsi_host"})
        fs::create_directories(tree + dir, error);
    // The link is not touched until every file is written; a failure here deletes the half-made
    // folder and leaves the old tree in place.
    for (const ExportFile& file : HbaExportFiles(storage)) {
        const std::string path = tree + "/" + file.path;
        fs::create_directories(fs::path(path).parent_path(), error);
        if (!WriteTextFile(path, file.text, reason)) {
            fs::remove_all(tree, error);
            return false;
        }
    }
    // The new link is made beside the old one and renamed over it: rename
    // replaces a symbolic link at once, so the name always leads to a tree.
    const std::string next = root_ + "/.sys-next";
    ::unlink(next.c_str());
    // Gives the relative target, such as sys-trees/4711-1, or an empty string when there is no
    // link yet. It must be read before the rename, which loses it.
    const std::string previous = fs::read_symlink(linkPath(), error).string();
    // The target is relative to the folder of the link, which is why the removal below puts root_
    // in front of it.
    if (::symlink(("sys-trees/" + name).c_str(), next.c_str()) != 0)
        return Fail(reason, "cannot link", next);
    if (::rename(next.c_str(), linkPath().c_str()) != 0) {
        ::unlink(next.c_str());
        return Fail(reason, "cannot switch", linkPath());
    }
    if (!previous.empty())
        fs::remove_all(root_ + "/" + previous, error);
    return true;
}

void HbaExport::Remove() {
    // Waits for a rewrite in progress, so its tree is removed as well and does not appear
    // afterwards.
    std::lock_guard<std::mutex> guard(lock_);
    std::error_code ignored;
    fs::remove(linkPath(), ignored);
    fs::remove_all(root_ + "/sys-trees", ignored);
}

} // namespace simhost

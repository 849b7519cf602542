// A sysfs-shaped tree that a test writes in a temporary folder: Fibre
// Channel hosts with the files simhost's export writes for its FC HBA (the
// defaults below), iSCSI hosts, and any single file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <stdlib.h>

namespace fctest {

// The files of one fc_host and its scsi_host; an empty optional leaves a file out.
struct FcHostFiles {
    std::optional<std::string> portName = "0x21000024ff5a0100";
    std::optional<std::string> nodeName = "0x20000024ff5a0100";
    std::optional<std::string> fabricName = "0x100000051e0f0001";
    std::optional<std::string> portId = "0x010200";
    std::optional<std::string> portType = "NPort (fabric via point-to-point)";
    std::optional<std::string> speed = "8 Gbit";
    std::optional<std::string> supportedSpeeds = "2 Gbit, 4 Gbit, 8 Gbit";
    std::optional<std::string> supportedClasses = "Class 3";
    std::optional<std::string> maxFrame = "2048 bytes";
    int remotePorts = 3;
    bool scsiHost = true; // the simulated HBA's adapter files in scsi_host
};

class FakeTree {
public:
    FakeTree() {
        char pattern[] = "/tmp/ostrel-fctree-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "no temporary folder";
        root_ = pattern;
    }
    ~FakeTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    const std::string& root() const { return root_; }

    // One file of one line.
    void Write(const std::string& path, const std::string& text) const {
        const std::filesystem::path full = root_ + "/" + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full) << text << "\n";
    }

    // Host H with its files; linked puts them under devices/ and links the
    // class entries to them, as sysfs does.
    void AddFcHost(int h, const FcHostFiles& f, bool linked = false) const {
        const std::string host = "host" + std::to_string(h);
        const std::string fc = linked ? "devices/pci0/" + host + "/fc_host/" + host : "class/fc_host/" + host;
        const std::string scsi =
            linked ? "devices/pci0/" + host + "/scsi_host/" + host : "class/scsi_host/" + host;
        auto put = [&](const std::string& name, const std::optional<std::string>& text) {
            if (text)
                Write(fc + "/" + name, *text);
        };
        put("port_name", f.portName);
        put("node_name", f.nodeName);
        put("fabric_name", f.fabricName);
        put("port_id", f.portId);
        put("port_type", f.portType);
        put("speed", f.speed);
        put("supported_speeds", f.supportedSpeeds);
        put("supported_classes", f.supportedClasses);
        put("maxframe_size", f.maxFrame);
        put("port_state", std::string("Online"));
        for (int n = 0; n < f.remotePorts; ++n)
            Write("class/fc_remote_ports/rport-" + std::to_string(h) + ":0-" + std::to_string(n) + "/roles",
                  "FCP Target");
        if (f.scsiHost)
            AdapterFiles(scsi, "ostrel_fc", "OSF-8", "Simulated 8 Gbit Fibre Channel HBA", "SIM0024FF5A0100");
        if (linked) {
            Link("class/fc_host/" + host, "../../" + fc);
            if (f.scsiHost)
                Link("class/scsi_host/" + host, "../../" + scsi);
        }
    }

    // An iSCSI host with its scsi_host adapter files and unique id.
    void AddIscsiHost(int h, const std::string& uniqueId) const {
        const std::string host = "host" + std::to_string(h);
        Write("class/iscsi_host/" + host + "/initiatorname", "iqn.2025-01.sim.ostrel:local");
        const std::string scsi = "class/scsi_host/" + host;
        AdapterFiles(scsi, "ostrel_iscsi", "OSI-10", "Simulated iSCSI initiator", "SIM0024FF5A0200");
        Write(scsi + "/unique_id", uniqueId);
    }

private:
    void AdapterFiles(const std::string& dir, const char* proc, const char* model, const char* description,
                      const char* serial) const {
        Write(dir + "/proc_name", proc);
        Write(dir + "/manufacturer", "Ostrel Simulation");
        Write(dir + "/model_name", model);
        Write(dir + "/model_desc", description);
        Write(dir + "/serial_num", serial);
        Write(dir + "/fw_version", "2.1.0");
        Write(dir + "/driver_version", "1.0.0");
    }
    void Link(const std::string& at, const std::string& target) const {
        const std::filesystem::path full = root_ + "/" + at;
        std::filesystem::create_directories(full.parent_path());
        std::filesystem::create_directory_symlink(target, full);
    }

    std::string root_;
};

// An environment variable set (or, with nullptr, removed) for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace fctest

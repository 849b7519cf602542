// What the verification, activation, removal and manual-operation tests
// share: the topology fixture's claimed paths, but over the simulated storage
// and its port, so that the driver's own commands reach real LUNs.
//
//   local host                               array "korval"
//     fc0    (port 2) ---- A0 (tpg 1), B0 (tpg 2)    controller A: A0, A1
//     iscsi0 (port 3) ---- A1 (tpg 1), B1 (tpg 2)    controller B: B0, B1
//   every Korval LUN: four paths, two through each controller.
//
// ClaimPath does what claiming and MPIO's DsmSetDeviceInfo leave behind: a
// path with its slot, its device objects (the port's device of the nexus)
// and its controller number, in Verifying at verification stage 1.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <scsi_port.h>
#include <scsi_target.h>

#include "entry.h"
#include "kernel_support.h"
#include "topology_fixture.h"

namespace verify_test {

// The topology traces and those of verification, removal and the throttle,
// on the debugger.
constexpr ULONG kVerifyTraces = topology_test::kTopologyTraces | DL_FAILOVER_TRC | DL_THROTTLE_TRC |
                                DL_IO_ERR | DL_INFO_TRC | DL_IOCTL_TRC;

class VerifyTest : public topology_test::TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        simstor::StorageOptions options;
        options.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(simstor::Topology::Default(), std::move(options));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(STATUS_SUCCESS, port_->Start());
        SetTraceFlags(kVerifyTraces);
        savedT2Delay_ = gT2Delay;
        gT2Delay = GM_T2_DELAY_DEFAULT;
    }

    void TearDown() override {
        // The context would release a registered event; the tests' events
        // are their own.
        if (context_ != NULL)
            context_->DeviceChangeEvent = NULL;
        gT2Delay = savedT2Delay_;
        port_->Stop();
        port_.reset();
        storage_.reset();
        simk::Settle();
        TopologyTest::TearDown();
    }

    uint32_t Lun(const std::string& name) const { return *storage_->topology().FindLun(name); }

    // The local host's paths to a LUN, in path order: fc0-A0, fc0-B0,
    // iscsi0-A1, iscsi0-B1.
    std::vector<simstor::PathId> LocalPaths(const std::string& lun) const {
        std::vector<simstor::PathId> paths;
        for (simstor::PathId id : storage_->PathsOfLun(Lun(lun)))
            if (storage_->path(id).host == 0)
                paths.push_back(id);
        return paths;
    }

    // Claims the nexus as claiming and DsmSetDeviceInfo would leave it.
    PPathInfo ClaimPath(simstor::PathId id) {
        const simstor::Path& nexus = storage_->path(id);
        const std::string serial = storage_->topology().luns[nexus.lun].serial;
        PDEVICE_OBJECT device = port_->PathDevice(id);
        EXPECT_NE(nullptr, device);
        auto info = port_->PathDeviceOf(device);
        EXPECT_TRUE(info.has_value());
        if (device == nullptr || !info.has_value())
            return NULL;
        topology_test::Claimed claimed = ClaimOk(serial, info->address);
        PPathInfo path = claimed.path;
        if (path == NULL)
            return NULL;
        KIRQL irql;
        KeAcquireSpinLock(&claimed.disk->Lock, &irql);
        path->TargetDevice = device;
        path->PortDevice = info->portDevice;
        path->LastDevice = device;
        path->ControllerNumber = storage_->topology().targetPorts[nexus.targetPort].groupId & 0xFF;
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathVerifying));
        path->VerifyStage = 1;
        path->Verified = 0;
        claimed.disk->RepeatError = 5;
        claimed.disk->RepeatInterval = 5;
        KeReleaseSpinLock(&claimed.disk->Lock, irql);
        paths_[path] = id;
        return path;
    }

    // Every local path of a LUN claimed, in path order.
    std::vector<PPathInfo> ClaimLun(const std::string& lun) {
        std::vector<PPathInfo> paths;
        for (simstor::PathId id : LocalPaths(lun))
            paths.push_back(ClaimPath(id));
        return paths;
    }

    // Verification and activation as MPIO runs them for a new path.
    void Activate(PPathInfo path) {
        EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
        EXPECT_TRUE(GmIsPathActive(context_, path->Group, path));
        EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
    }

    // Verifications in threads of their own, all at once, while the test
    // moves the virtual clock until every one has returned: the pauses they
    // take (between T2 retries, before a port-group report) pass as they
    // would on a machine.
    std::vector<NTSTATUS> VerifyOnTheClock(const std::vector<PPathInfo>& paths) {
        std::vector<NTSTATUS> statuses(paths.size(), STATUS_PENDING);
        std::vector<std::function<void()>> calls;
        for (size_t i = 0; i < paths.size(); i++)
            calls.push_back([this, &paths, &statuses, i] {
                statuses[i] = GmPathVerify(context_, paths[i], paths[i]->Group);
            });
        ktest::RunOnTheClock(std::move(calls));
        return statuses;
    }
    NTSTATUS VerifyOnTheClock(PPathInfo path) { return VerifyOnTheClock(std::vector<PPathInfo>{path})[0]; }

    // A claimed path put straight into service, without any command.
    void PutOpen(PPathInfo path) { BringOnline(path); }

    simstor::PathId NexusOf(PPathInfo path) { return paths_.at(path); }

    // The CDBs with this operation code the nexus of a path received.
    std::vector<simstor::CommandRecord> Commands(PPathInfo path, uint8_t opcode) {
        std::vector<simstor::CommandRecord> records;
        for (const simstor::CommandRecord& record : storage_->CommandLog(NexusOf(path)))
            if (!record.cdb.empty() && record.cdb[0] == opcode)
                records.push_back(record);
        return records;
    }
    size_t CountCommands(PPathInfo path, uint8_t opcode) { return Commands(path, opcode).size(); }
    size_t CountAllCommands(PPathInfo path) { return storage_->CommandLog(NexusOf(path)).size(); }

    // A fault on the SCSI commands of one nexus (or of a whole LUN).
    simstor::FaultRuleId Fault(std::optional<simstor::PathId> nexus, std::optional<uint32_t> lun,
                               uint8_t opcode, simstor::FaultCount count, simstor::FaultAction action) {
        simstor::FaultRule rule;
        rule.match.path = nexus;
        rule.match.lun = lun;
        rule.match.opcode = opcode;
        rule.count = count;
        rule.action = std::move(action);
        return storage_->faults().Add(std::move(rule));
    }

    // Whether the debugger printed a text since the test started (or since
    // the test last cleared printed_).
    bool Printed(const std::string& text) {
        printed_ += simk::TakeDbgPrint();
        return driver_test::Printed(printed_, text);
    }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    std::map<PPathInfo, simstor::PathId> paths_;
    std::string printed_;
    ULONG savedT2Delay_ = 0;
};

} // namespace verify_test

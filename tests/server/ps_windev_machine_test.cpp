// The census on real machines: the default machine's drives, control device
// and multipath disks with their paths, the storage map written from them,
// and the error roads of injected faults.
#include "agent_fixture.h"

#include "pi_rnw.h"
#include "pi_scsi.h"
#include "pi_trace.h"
#include "pi_util.h"
#include "ps_windev.h"

#include <ddioctl.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace agenttest {
namespace {

// One multipath disk as the driver reports it.
struct DriverDisk {
    int number;
    std::string drive; // "\\.\PhysicalDrive<n>"
    std::string nt_name;
    std::string serial;
    std::string product; // cut at its first blank
    std::vector<DD_PATH_ENTRY> paths;
};

std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

std::vector<DriverDisk> DriverDisks() {
    std::vector<DriverDisk> disks;
    int count = pi_rnw_number_devices(PI_CONTROL_DEVICE);
    for (int k = 0; k < count; ++k) {
        auto state = std::make_unique<DD_DEVICE_STATE>();
        if (pi_rnw_get_device_state(PI_CONTROL_DEVICE, k, state.get()) != 0)
            continue;
        DriverDisk disk;
        disk.number = k;
        disk.nt_name = Text(state->nt_name, sizeof state->nt_name);
        char drive[48];
        drive_name(disk.nt_name.c_str(), drive);
        disk.drive = drive;
        disk.serial = Text(state->lun_id, sizeof state->lun_id);
        disk.product = Text(state->product_id, sizeof state->product_id);
        disk.product = disk.product.substr(0, disk.product.find(' '));
        disk.paths.assign(state->path, state->path + state->path_count);
        disks.push_back(disk);
    }
    return disks;
}

std::vector<device_entry> Published() {
    return std::vector<device_entry>(devices, devices + device_count.load());
}

const device_entry* Row(const std::vector<device_entry>& rows, const std::string& name) {
    for (const device_entry& row : rows) {
        if (name == row.dev_name)
            return &row;
    }
    return nullptr;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The default machine, shared by the suite, with one census taken before
// its first test.
class DefaultCensus : public hosttest::SuiteSimhost<AgentTest> {
protected:
    static void SetUpTestSuite() {
        SuiteSimhost::SetUpTestSuite();
        if (!ready_)
            return;
        ::setenv("OSTREL_MACHINE", machine_->path().c_str(), 1);
        ResetAgentState();
        ps_get_devices();
        rows_ = new std::vector<device_entry>(Published());
        disks_ = new std::vector<DriverDisk>(DriverDisks());
        subsystems_ = new std::vector<subsystem_entry>(subsystems, subsystems + subsystem_count.load());
    }

    static void TearDownTestSuite() {
        delete rows_;
        delete disks_;
        delete subsystems_;
        rows_ = nullptr;
        disks_ = nullptr;
        subsystems_ = nullptr;
        SuiteSimhost::TearDownTestSuite();
    }

    static inline std::vector<device_entry>* rows_ = nullptr;
    static inline std::vector<DriverDisk>* disks_ = nullptr;
    static inline std::vector<subsystem_entry>* subsystems_ = nullptr;
};

TEST_F(DefaultCensus, ControlRowFirst) {
    ASSERT_FALSE(rows_->empty());
    const device_entry& control = rows_->front();
    EXPECT_EQ(2, control.model);
    EXPECT_STREQ("\\\\.\\Ostrel", control.dev_name);
    EXPECT_EQ(4, control.conn_type);
    EXPECT_EQ(1, control.mpath_flag);
    EXPECT_EQ(0, control.passthru_ok);
}

TEST_F(DefaultCensus, EachDriveMatchedBySerialAndNameThenOneRowPerFurtherPath) {
    ASSERT_EQ(4u, disks_->size());
    size_t expected = 1;
    for (const DriverDisk& disk : *disks_) {
        SCOPED_TRACE(disk.drive);
        expected += disk.paths.size();
        const device_entry* drive = Row(*rows_, disk.drive);
        ASSERT_NE(nullptr, drive);
        // The serial the agent reads from page 0x83 is the driver's: the
        // census matched the drive's row on it.
        EXPECT_EQ(disk.serial, drive->serial);
        EXPECT_EQ(disk.product, drive->product_id);
        EXPECT_EQ(pi_get_model(disk.product.c_str()), drive->model);
        EXPECT_EQ(1, drive->mpath_flag);
        EXPECT_EQ(disk.number, drive->mpath_index);
        EXPECT_EQ(0, drive->mpath_path);
        EXPECT_EQ(1, drive->conn_type);
        EXPECT_EQ(1, drive->passthru_ok);
        EXPECT_NE(0u, drive->capacity);
        EXPECT_NE(0u, drive->subsystem_id);
        for (size_t p = 1; p < disk.paths.size(); ++p) {
            const device_entry* path = Row(*rows_, disk.drive + "Path" + std::to_string(p));
            ASSERT_NE(nullptr, path) << p;
            EXPECT_EQ(1, path->mpath_flag);
            EXPECT_EQ(disk.number, path->mpath_index);
            EXPECT_EQ(static_cast<int>(p), path->mpath_path);
            EXPECT_EQ(disk.serial, path->serial);
            EXPECT_EQ(disk.product, path->product_id);
            EXPECT_EQ(drive->capacity, path->capacity);
            EXPECT_EQ(drive->subsystem_id, path->subsystem_id);
            EXPECT_EQ(drive->conn_type, path->conn_type);
            char adapter[48];
            scsi_adapter_name(Text(disk.paths[p].adapter_name, 48).c_str(), adapter);
            EXPECT_STREQ(adapter, path->parent_name);
        }
    }
    // The control row, the disks and their further paths: nothing else.
    EXPECT_EQ(expected, rows_->size());
}

TEST_F(DefaultCensus, ModelsAndCapacities) {
    // kt0 and kt1 are KT58800s of 4 Mi blocks, zqm0 1 Mi blocks, zqm1
    // 2^32 + 2048 blocks, which READ CAPACITY(10) saturates.
    const std::vector<std::pair<int, uint64_t>> drives = {
        {18, 4194303}, {18, 4194303}, {10, 1048575}, {10, 0xFFFFFFFFu}};
    for (size_t n = 0; n < drives.size(); ++n) {
        const device_entry* row = Row(*rows_, "\\\\.\\PhysicalDrive" + std::to_string(n));
        ASSERT_NE(nullptr, row) << n;
        EXPECT_EQ(drives[n].first, row->model) << n;
        EXPECT_EQ(drives[n].second, row->capacity) << n;
        EXPECT_STREQ("\\\\.\\Scsi2:", row->parent_name) << n;
        EXPECT_EQ(1, row->claimed) << n;
    }
}

TEST_F(DefaultCensus, SubsystemsFromTheStorageModels) {
    std::vector<uint32_t> ids;
    for (const device_entry& row : *rows_) {
        if ((row.model == 10 || row.model == 18) && row.conn_type != 4 &&
            std::find(ids.begin(), ids.end(), row.subsystem_id) == ids.end())
            ids.push_back(row.subsystem_id);
    }
    ASSERT_EQ(ids.size(), subsystems_->size());
    for (size_t s = 0; s < ids.size(); ++s) {
        EXPECT_EQ(ids[s], (*subsystems_)[s].identifier);
        const device_entry* first = nullptr;
        for (const device_entry& row : *rows_) {
            if (first == nullptr && row.subsystem_id == ids[s] && row.conn_type != 4)
                first = &row;
        }
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(first->model == 10 ? 3 : 10, (*subsystems_)[s].type);
    }
}

TEST_F(DefaultCensus, StorageMapOneLinePerPathOfTheKt58Disks) {
    std::snprintf(config_path, sizeof config_path, "%s", (root_ / "ostrelsrv.conf").c_str());
    new_devices = static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * rows_->size()));
    std::copy(rows_->begin(), rows_->end(), new_devices);
    pi_merge_devices(static_cast<int>(rows_->size()));
    pi_create_arraymap();
    std::vector<std::string> lines = Lines(ReadFile(root_ / "ostrelarraymap.out"));
    std::vector<std::string> expected;
    for (const DriverDisk& disk : *disks_) {
        if (disk.product.rfind("KT58", 0) != 0)
            continue; // the ZQM disks have no line
        for (size_t p = 0; p < disk.paths.size(); ++p) {
            const DD_PATH_ENTRY& path = disk.paths[p];
            std::string row_name = p == 0 ? disk.drive : disk.drive + "Path" + std::to_string(p);
            std::string head = std::string(ps_disk_part_name(disk.nt_name.c_str())) + " Path" +
                               std::to_string(p) + (path.non_preferred != 0 ? " * " : " O ") +
                               Text(path.adapter_name, 48) + " ";
            expected.push_back(head);
            (void)row_name;
        }
    }
    ASSERT_EQ(8u, expected.size());
    ASSERT_EQ(expected.size(), lines.size()) << ReadFile(root_ / "ostrelarraymap.out");
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(0u, lines[i].find(expected[i])) << lines[i] << "\nwanted " << expected[i];
        EXPECT_NE(std::string::npos, lines[i].find(" KT58800  2.0GB 00 00 0000 00 N  ")) << lines[i];
    }
}

TEST_F(DefaultCensus, WithoutTheDriverInterfaceNoDriverRows) {
    driver_interface = 0;
    const uint32_t word = pi_trace_word.load();
    pi_trace_word = DD_TRACE_PLATFORM | DD_TRACE_DEBUG | DD_TRACE_DETAIL;
    ::testing::internal::CaptureStdout();
    ps_get_devices();
    std::string said = ::testing::internal::GetCapturedStdout();
    pi_trace_word = word;
    EXPECT_NE(std::string::npos, said.find("Total devices from system found = 4")) << said;
    EXPECT_EQ(std::string::npos, said.find("RNW")) << said;
    std::vector<device_entry> rows = Published();
    EXPECT_EQ(disks_->size(), rows.size()); // the drives alone
    for (const device_entry& row : rows) {
        EXPECT_NE(2, row.model) << row.dev_name;
        EXPECT_EQ(0, row.mpath_flag) << row.dev_name;
        EXPECT_EQ(1, row.passthru_ok) << row.dev_name;
    }
}

} // namespace
} // namespace agenttest

// The census on real machines: the default machine's drives, control device
// and multipath disks with their paths, the storage map written from them,
// and the error roads of injected faults.
#include "agent_fixture.h"

#include "pi_rnw.h"
#include "pi_scsi_info.h"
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
    // The index the driver was queried with, which census rows carry as mpath_index. DriverDisks
    // skips a disk whose query fails, so this can differ from the disk's position in the vector.
    int number;
    std::string drive; // "\\.\PhysicalDrive<n>"
    // The driver's own name for the disk. drive_name turns it into the Windows drive name, and
    // ps_disk_part_name into the "Disk0 Part0" text that opens a storage map line.
    std::string nt_name;
    std::string serial;
    std::string product; // cut at its first blank
    // Kept in the driver's order, because the index is the path number: path 0 belongs to the
    // drive's own row, and path p to the row named with the suffix "Path<p>".
    std::vector<DD_PATH_ENTRY> paths;
};

// The driver's text fields have a fixed width and may fill it without a terminator, so the length
// is bounded by the field size.
std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Asks the driver directly instead of reading census rows, which gives the tests an expectation
// that does not come from the code under test. Each call reads the state of that moment, so path
// states can change from one call to the next.
std::vector<DriverDisk> DriverDisks() {
    std::vector<DriverDisk> disks;
    int count = pi_rnw_number_devices(PI_CONTROL_DEVICE);
    for (int k = 0; k < count; ++k) {
        // A fresh object for each disk, so nothing of the previous disk's answer carries over.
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
        // Census rows hold the product without padding, so it is cut here for the comparison:
        // "KT58800   " becomes "KT58800". Without a blank, find gives npos and the whole text
        // stays.
        disk.product = disk.product.substr(0, disk.product.find(' '));
        disk.paths.assign(state->path, state->path + state->path_count);
        disks.push_back(disk);
    }
    return disks;
}

// Copies the rows by value, so that they outlast a later census or merge that replaces the table.
// It takes no lock: call it when no census is running.
std::vector<device_entry> Published() {
    return std::vector<device_entry>(devices, devices + device_count.load());
}

// Finds the first row whose name matches exactly, or gives nullptr. The result points into the
// vector passed in and is valid only as long as that vector lives unchanged.
const device_entry* Row(const std::vector<device_entry>& rows, const std::string& name) {
    for (const device_entry& row : rows) {
        if (name == row.dev_name)
            return &row;
    }
    return nullptr;
}

// A newline at the end of the text adds no empty last line, so the size of the result is the
// number of lines in the map. Empty text gives an empty vector.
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
        // When the machine did not come up, the three pointers stay null and no census is tried.
        if (!ready_)
            return;
        ::setenv("OSTREL_MACHINE", machine_->path().c_str(), 1);
        // The suite's set-up runs before the set-up of its first test, so the agent's state has to
        // be reset here before the census.
        ResetAgentState();
        ps_get_devices();
        // The tests compare against these copies and not the agent's live table, because some of
        // them merge or take a census themselves and so replace what is published.
        rows_ = new std::vector<device_entry>(Published());
        disks_ = new std::vector<DriverDisk>(DriverDisks());
        subsystems_ = new std::vector<subsystem_entry>(subsystems, subsystems + subsystem_count.load());
    }

    static void TearDownTestSuite() {
        // Deleting null does nothing, which covers a suite whose machine was not ready.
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

// The model 2 checked here is how a later test tells that the control row is absent, and conn_type
// 4 is what the subsystem test uses to leave this row out.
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
    // Starts at 1 for the control row. Each disk then adds its number of paths: with four paths,
    // one row for the drive itself and three for Path1 to Path3, so 4.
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
        // Path 0 has no row of its own name, since the drive's row stands for it, so the further
        // rows begin at 1.
        for (size_t p = 1; p < disk.paths.size(); ++p) {
            const device_entry* path = Row(*rows_, disk.drive + "Path" + std::to_string(p));
            ASSERT_NE(nullptr, path) << p;
            EXPECT_EQ(1, path->mpath_flag);
            EXPECT_EQ(disk.number, path->mpath_index);
            EXPECT_EQ(static_cast<int>(p), path->mpath_path);
            EXPECT_EQ(disk.serial, path->serial);
            EXPECT_EQ(disk.product, path->product_id);
            // Capacity, subsystem and connection type are compared with the drive's row, because a
            // further path must show the same disk as the drive does.
            EXPECT_EQ(drive->capacity, path->capacity);
            EXPECT_EQ(drive->subsystem_id, path->subsystem_id);
            EXPECT_EQ(drive->conn_type, path->conn_type);
            char adapter[48];
            // The parent is the one value here that comes from the path itself, since the paths of
            // a disk may run over different adapters. The driver's adapter name is first brought
            // into the form the rows use, such as "\\.\Scsi2:".
            scsi_adapter_name(Text(disk.paths[p].adapter_name, 48).c_str(), adapter);
            EXPECT_STREQ(adapter, path->parent_name);
        }
    }
    // The control row, the disks and their further paths: nothing else.
    EXPECT_EQ(expected, rows_->size());
}

TEST_F(DefaultCensus, ModelsAndCapacities) {
    // kt0 and kt1 are KT58800s of 4 Mi blocks, zqm0 1 Mi blocks, zqm1
    // 2^32 + 2048 blocks, which READ CAPACITY(10) saturates and (16) tells.
    const std::vector<std::pair<int, uint64_t>> drives = {
        {18, 4194303}, {18, 4194303}, {10, 1048575}, {10, 0x100000000u + 2047}};
    // The expected capacities are highest block addresses, one less than the block counts: 4 Mi
    // blocks give 4194303, and 2^32 + 2048 blocks give 2^32 + 2047. The position in the list is
    // the PhysicalDrive number.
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
    // Collects the distinct subsystem ids in the order the rows first show them. The order
    // matters, because the subsystem table is compared position by position below.
    std::vector<uint32_t> ids;
    for (const device_entry& row : *rows_) {
        if ((row.model == 10 || row.model == 18) && row.conn_type != 4 &&
            std::find(ids.begin(), ids.end(), row.subsystem_id) == ids.end())
            ids.push_back(row.subsystem_id);
    }
    ASSERT_EQ(ids.size(), subsystems_->size());
    for (size_t s = 0; s < ids.size(); ++s) {
        EXPECT_EQ(ids[s], (*subsystems_)[s].identifier);
        // The first row carrying the id decides the expected type: model 10 gives type 3, and
        // otherwise, here model 18, type 10.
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
    // The map is read back from the directory of this configuration path, so it is pointed into
    // the test's own root before the map is created.
    std::snprintf(config_path, sizeof config_path, "%s", (root_ / "ostrelsrv.conf").c_str());
    // Publishes the suite's saved rows through the merge instead of taking another census. The
    // block comes from the agent's allocator and is handed over: the test does not free it.
    new_devices = static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * rows_->size()));
    std::copy(rows_->begin(), rows_->end(), new_devices);
    pi_merge_devices(static_cast<int>(rows_->size()));
    pi_create_arraymap();
    std::vector<std::string> lines = Lines(ReadFile(root_ / "ostrelarraymap.out"));
    std::vector<std::string> expected;
    for (const DriverDisk& disk : *disks_) {
        // rfind with position 0 looks at the start of the text alone, so this is a prefix test.
        if (disk.product.rfind("KT58", 0) != 0)
            continue; // the ZQM disks have no line
        for (size_t p = 0; p < disk.paths.size(); ++p) {
            const DD_PATH_ENTRY& path = disk.paths[p];
            std::string row_name = p == 0 ? disk.drive : disk.drive + "Path" + std::to_string(p);
            // Builds the start of the line the map should hold, for example "Disk0 Part0 Path1 O "
            // followed by the adapter name and a blank. A non-preferred path has "*" in place of
            // "O".
            std::string head = std::string(ps_disk_part_name(disk.nt_name.c_str())) + " Path" +
                               std::to_string(p) + (path.non_preferred != 0 ? " * " : " O ") +
                               Text(path.adapter_name, 48) + " ";
            expected.push_back(head);
            (void)row_name;
        }
    }
    // Two KT58800 disks with four paths each. Checking this first keeps an empty expectation from
    // matching an empty map.
    ASSERT_EQ(8u, expected.size());
    ASSERT_EQ(expected.size(), lines.size()) << ReadFile(root_ / "ostrelarraymap.out");
    for (size_t i = 0; i < lines.size(); ++i) {
        // A find result of 0 means the line begins with the expected text. The size checked next
        // follows from the blocks: 4194304 of 512 bytes are 2^31 bytes, shown as 2.0GB.
        EXPECT_EQ(0u, lines[i].find(expected[i])) << lines[i] << "\nwanted " << expected[i];
        EXPECT_NE(std::string::npos, lines[i].find(" KT58800  2.0GB 00 00 0000 00 N  ")) << lines[i];
    }
}

TEST_F(DefaultCensus, WithoutTheDriverInterfaceNoDriverRows) {
    // The machine and its multipath disks stay as they are; the census just has no driver to ask.
    // The four drives must therefore still be found, but as plain single-path rows.
    driver_interface = 0;
    // The trace word is saved and put back, since the extra bits are wanted just for the census
    // whose output is searched below.
    const uint32_t word = pi_trace_word.load();
    pi_trace_word = DD_TRACE_PLATFORM | DD_TRACE_DEBUG | DD_TRACE_DETAIL;
    ::testing::internal::CaptureStdout();
    ps_get_devices();
    // Ends the capture before the first expectation, so that failure messages reach the real
    // output.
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

namespace agenttest {
namespace {

// A machine of the test's own, which the test may break.
class OwnMachine : public AgentTest {
protected:
    // A failed assertion in here leaves this helper but not the test that called it, which is why
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void StartMachine(const std::vector<std::string>& args = {"--memory"}) {
        host_ = std::make_unique<hosttest::SimhostProcess>(root_.path(), args);
        ASSERT_TRUE(host_->WaitReady()) << host_->Output();
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
    }

    void TearDown() override {
        // Null when the test did not get as far as starting a machine. Otherwise a host that ends
        // with an error fails the test, even if its own checks passed.
        if (host_ != nullptr) {
            EXPECT_EQ(0, host_->Stop()) << host_->Output();
        }
        AgentTest::TearDown();
    }

    // Runs the control tool through the shell against this test's machine, so the words are split
    // at blanks into arguments. The tool's output is discarded, and the result is the status from
    // std::system, 0 on success.
    int Simctl(const std::string& words) {
        std::string command =
            "OSTREL_MACHINE=" + root_.path() + " " + SIMCTL_PATH + " " + words + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    std::unique_ptr<hosttest::SimhostProcess> host_;
};

// One injected fault of the default machine's kt0 (disk 0, PhysicalDrive0)
// and what the census makes of it.
struct InjectedCase {
    const char* name;
    // The part of the command after "inject lun kt0 ".
    const char* inject;
    // Gets the rows of the census taken under the fault, and the driver's disk 0 as it was read
    // before the fault.
    void (*check)(const std::vector<device_entry>& rows, const DriverDisk& disk);
};

// Lets gtest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const InjectedCase& c, std::ostream* out) {
    *out << c.name;
}

class InjectedCensus : public OwnMachine, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedCensus, ErrorRoad) {
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    // Read before the fault is injected, so that the expected serial and product come from a
    // healthy disk.
    std::vector<DriverDisk> disks = DriverDisks();
    ASSERT_EQ(4u, disks.size());
    ASSERT_EQ(0, Simctl(std::string("inject lun kt0 ") + GetParam().inject));
    ps_get_devices();
    GetParam().check(Published(), disks[0]);
}

// Without its inquiry data the drive's row cannot be matched by serial, so the same disk shows up
// twice: once as a plain drive and once as a row built from what the driver reports.
void InquiryFailed(const std::vector<device_entry>& rows, const DriverDisk& disk) {
    const device_entry* drive = Row(rows, "\\\\.\\PhysicalDrive0");
    ASSERT_NE(nullptr, drive);
    EXPECT_EQ(1, drive->model);
    EXPECT_EQ(0, drive->mpath_flag); // not matched to the driver's disk
    // The driver's disk gets a row of its own, named after its path 0.
    const device_entry* own = Row(rows, Text(disk.paths[0].path_name, 48));
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(1, own->mpath_flag);
    EXPECT_EQ(0, own->mpath_index);
    EXPECT_EQ(0, own->mpath_path);
    EXPECT_EQ(disk.serial, own->serial);
    EXPECT_EQ(disk.product, own->product_id);
    EXPECT_EQ(18, own->model);
    EXPECT_STREQ("\\\\.\\Scsi2:", own->parent_name);
    // The further paths are still named after the physical drive, not after the extra row.
    EXPECT_NE(nullptr, Row(rows, "\\\\.\\PhysicalDrive0Path3"));
}

// A failing REQUEST SENSE changes the connection type from the usual 1 to 3 but leaves the match
// with the driver's disk intact. PhysicalDrive1 has no fault and keeps 1.
void RequestSenseFailed(const std::vector<device_entry>& rows, const DriverDisk&) {
    const device_entry* drive = Row(rows, "\\\\.\\PhysicalDrive0");
    ASSERT_NE(nullptr, drive);
    EXPECT_EQ(3, drive->conn_type); // IDE
    EXPECT_EQ(1, drive->mpath_flag);
    const device_entry* path = Row(rows, "\\\\.\\PhysicalDrive0Path1");
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(3, path->conn_type); // the drive's, copied to its paths
    EXPECT_EQ(1, Row(rows, "\\\\.\\PhysicalDrive1")->conn_type);
}

// The injected unit attention is used up after four answers, so the full capacity appears only if
// the census asks again after a failure.
void ReadCapacityRetried(const std::vector<device_entry>& rows, const DriverDisk&) {
    for (const char* name :
         {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0Path1", "\\\\.\\PhysicalDrive0Path3"}) {
        const device_entry* row = Row(rows, name);
        ASSERT_NE(nullptr, row) << name;
        EXPECT_EQ(4194303u, row->capacity) << name;
    }
}

// A capacity that could not be read is left at 0, in the drive's row and its path rows alike, and
// does not clear passthru_ok. The neighbouring disk must keep its own value.
void ReadCapacityFailed(const std::vector<device_entry>& rows, const DriverDisk&) {
    for (const char* name :
         {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0Path1", "\\\\.\\PhysicalDrive0Path3"}) {
        const device_entry* row = Row(rows, name);
        ASSERT_NE(nullptr, row) << name;
        EXPECT_EQ(0u, row->capacity) << name;
        EXPECT_EQ(1, row->passthru_ok) << name;
    }
    EXPECT_EQ(4194303u, Row(rows, "\\\\.\\PhysicalDrive1")->capacity);
}

// Each fault names sense key, additional code and qualifier, and an opcode that limits it to one
// SCSI command, so the rest of the census runs as on a healthy disk. "until-cleared" outlasts any
// retry, while "times 4" runs out.
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedCensus,
    ::testing::Values(InjectedCase{"InquiryFails", "check-condition 05/24/00 until-cleared opcode 0x12",
                                   InquiryFailed},
                      InjectedCase{"RequestSenseFails", "check-condition 05/24/00 until-cleared opcode 0x03",
                                   RequestSenseFailed},
                      InjectedCase{"ReadCapacityUnitAttentionOnce",
                                   "check-condition 06/29/00 times 4 opcode 0x25", ReadCapacityRetried},
                      InjectedCase{"ReadCapacityFails", "check-condition 05/24/00 until-cleared opcode 0x25",
                                   ReadCapacityFailed}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OwnMachine, FailedLinkPathNotAvailableInTheStorageMap) {
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    std::snprintf(config_path, sizeof config_path, "%s", (root_ / "ostrelsrv.conf").c_str());
    ASSERT_EQ(0, Simctl("fail link fc0 A0"));
    // The driver finds the path dead when I/O meets it.
    HANDLE drive = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, drive);
    int dead_slot = -1;
    // Which path a read takes is the driver's choice, so reads go on, at most 1000, until the
    // driver reports a dead path on disk 0. The result of the read is ignored, because the path
    // state is what counts.
    for (int reads = 0; reads < 1000 && dead_slot < 0; ++reads) {
        char block[512];
        DWORD got = 0;
        ::ReadFile(drive, block, sizeof block, &got, nullptr);
        std::vector<DriverDisk> disks = DriverDisks();
        for (size_t p = 0; !disks.empty() && p < disks[0].paths.size(); ++p) {
            if (disks[0].paths[p].state == PathDead)
                dead_slot = static_cast<int>(p);
        }
    }
    // Closed before the assertion, which would otherwise leave the test with the handle open.
    CloseHandle(drive);
    ASSERT_GE(dead_slot, 0);
    // The census and the map have to come after the driver has marked the path, or the map would
    // still show it as usable.
    ps_get_devices();
    pi_create_arraymap();
    std::vector<std::string> lines = Lines(ReadFile(root_ / "ostrelarraymap.out"));
    ASSERT_EQ(8u, lines.size());
    // Lines in the driver's order: the KT58800 disks 0 and 1, four paths each.
    std::vector<DriverDisk> disks = DriverDisks();
    size_t line = 0;
    int unavailable = 0;
    for (int d = 0; d < 2; ++d) {
        for (size_t p = 0; p < disks[d].paths.size(); ++p, ++line) {
            int32_t state = disks[d].paths[p].state;
            bool dead = state == PathDead || state == PathClosed || state == PathClosedAndDead;
            std::string head = "Disk" + std::to_string(d) + " Part0 Path" + std::to_string(p) + " ";
            EXPECT_EQ(0u, lines[line].find(head)) << lines[line];
            // Checks both directions: a dead or closed path must carry the text, and a working one
            // must not.
            EXPECT_EQ(dead, lines[line].find(" Path not available ") != std::string::npos) << lines[line];
            unavailable += dead ? 1 : 0;
        }
    }
    EXPECT_GE(unavailable, 1);
    // dead_slot is a path of disk 0, whose lines come first, so it serves directly as the line
    // index.
    EXPECT_NE(std::string::npos, lines[static_cast<size_t>(dead_slot)].find(" Path not available "));
}

// A KT58800 of 4 TiB in 512-byte blocks on two paths (LUN data in memory, so
// it takes no room): READ CAPACITY(10) cannot tell its highest address.
//
//   fc0 ---- A0 (controller A) ---- LUN big, 0x200000000 blocks
//       \--- B0 (controller B) --/
class BigDiskCensus : public OwnMachine {
protected:
    // The disk has 0x200000000 = 2^33 blocks, so its last address is 2^33 - 1, which does not fit
    // in 32 bits.
    static constexpr uint64_t kHighestLba = (uint64_t{1} << 33) - 1;

    void StartBigDisk() {
        // The topology file must exist before the host process is started with its name.
        const std::string topology = root_ / "topology.txt";
        WriteFile(topology, "host local\n"
                            "hba fc0 host=local transport=fc port=2\n"
                            "controller A array=korval\n"
                            "controller B array=korval\n"
                            "target-port A0 controller=A rtp=1 tpg=1\n"
                            "target-port B0 controller=B rtp=2 tpg=2\n"
                            "lun big array=korval number=0 vendor=KORVAL product=KT58800 serial=75BIG001 "
                            "blocks=0x200000000 owner=A\n"
                            "link fc0 A0\n"
                            "link fc0 B0\n");
        StartMachine({"--memory", "--topology", topology});
    }

    // The capacity of the disk's row and of its further path's row.
    static std::vector<uint64_t> Capacities() {
        std::vector<uint64_t> capacities;
        std::vector<device_entry> rows = Published();
        for (const char* name : {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0Path1"}) {
            // A missing row yields all ones rather than 0, since 0 is the value expected for an
            // unknown capacity and a lost row must not pass for one.
            const device_entry* row = Row(rows, name);
            capacities.push_back(row != nullptr ? row->capacity : ~uint64_t{0});
        }
        return capacities;
    }
};

TEST_F(BigDiskCensus, CapacityPastReadCapacityTenIsWholeInTheRowsAndTheMap) {
    ASSERT_NO_FATAL_FAILURE(StartBigDisk());
    std::snprintf(config_path, sizeof config_path, "%s", (root_ / "ostrelsrv.conf").c_str());
    ps_get_devices();
    EXPECT_EQ(Capacities(), (std::vector<uint64_t>{kHighestLba, kHighestLba}));
    pi_create_arraymap();
    std::vector<std::string> lines = Lines(ReadFile(root_ / "ostrelarraymap.out"));
    // One line per path. The size in them is 2^33 blocks of 512 bytes, which is 2^42 bytes or
    // 4.0TB.
    ASSERT_EQ(2u, lines.size());
    for (const std::string& line : lines)
        EXPECT_NE(std::string::npos, line.find(" KT58800  4.0TB 00 00 0000 00 N  ")) << line;
}

// READ CAPACITY(16) refused: the path did not tell the capacity, and another
// path is asked; when none tells it, it is unknown.
TEST_F(BigDiskCensus, CapacityThatNoPathTellsIsUnknown) {
    ASSERT_NO_FATAL_FAILURE(StartBigDisk());
    struct Case {
        const char* inject;
        uint64_t capacity;
    };
    // The first two cases refuse the command on one path each, so the other path still gives the
    // capacity. The third refuses it for the whole LUN, leaving no path to ask.
    const Case cases[] = {
        {"path fc0 A0 big check-condition 05/20/00 until-cleared opcode 0x9E", kHighestLba},
        {"path fc0 B0 big check-condition 05/20/00 until-cleared opcode 0x9E", kHighestLba},
        {"lun big check-condition 05/20/00 until-cleared opcode 0x9E", 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, Simctl(std::string("inject ") + c.inject)) << c.inject;
        ps_get_devices();
        EXPECT_EQ(Capacities(), (std::vector<uint64_t>{c.capacity, c.capacity})) << c.inject;
        // The faults last until cleared. Without this, the second case would find both paths
        // refusing and get 0 instead of the capacity.
        ASSERT_EQ(0, Simctl("clear all"));
    }
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

// Counts the slices of rows handed to workers. These four are atomic because worker threads and
// the test's thread both use them.
std::atomic<int> big_slices{0};
// First row of the slice whose worker is to be held; -1 matches no slice.
std::atomic<int> big_hold{-1};
// Set by the held worker, so that the test knows it is really waiting.
std::atomic<int> big_held{0};
std::atomic<int> big_release{0};

// Runs in each worker with the first row of its slice. With big_hold at 200 the worker for rows
// 200-256 reports itself held and then sleeps in short steps until big_release is set.
void CountAndHold(int start, int) {
    big_slices.fetch_add(1);
    if (start == big_hold.load()) {
        big_held = 1;
        while (big_release.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A machine of 64 LUNs with 4 paths each (scripts/topology.sh), shared by
// the suite: 1 + 64 + 192 rows, more than 200, so the census completes its
// rows on three workers.
class BigMachine : public AgentTest {
protected:
    static void SetUpTestSuite() {
        machine_ = new hosttest::TempRoot;
        std::string topology = *machine_ / "big.txt";
        ASSERT_EQ(0, std::system((std::string("bash ") + TOPOLOGY_SCRIPT + " 64 4 > " + topology).c_str()));
        host_ = new hosttest::SimhostProcess(machine_->path(), {"--memory", "--topology", topology});
        ready_ = host_->WaitReady();
    }

    static void TearDownTestSuite() {
        // The host is stopped before its directory is deleted, since it works from there.
        EXPECT_EQ(0, host_->Stop()) << host_->Output();
        delete host_;
        delete machine_;
    }

    void SetUp() override {
        AgentTest::SetUp();
        ASSERT_TRUE(ready_) << host_->Output();
        ::setenv("OSTREL_MACHINE", machine_->path().c_str(), 1);
        // The machine is shared by the suite, but these must start afresh for each test, and
        // before the hook that reads them is installed.
        big_slices = 0;
        big_hold = -1;
        big_held = 0;
        big_release = 0;
        pi_dev_info_worker_hook = CountAndHold;
    }

    void TearDown() override {
        // Released first, so that a worker still held by a test that failed early does not stay
        // stuck during the tear-down. The hook is removed last.
        big_release = 1;
        AgentTest::TearDown();
        pi_dev_info_worker_hook = nullptr;
    }

    // The census on a thread of its own, the clock advanced until it ends.
    void Census(const std::function<void()>& meanwhile = [] {}) {
        // The census waits on the test's clock, so it cannot run on the thread that has to advance
        // that clock. The flag tells AdvanceUntil when to stop.
        std::atomic<bool> done{false};
        std::thread census([&] {
            ps_get_devices();
            done = true;
        });
        // Runs while the census is under way and before the clock is advanced, which lets a test
        // act at a chosen point of the census.
        meanwhile();
        AdvanceUntil([&] { return done.load(); });
        census.join();
    }

    static inline hosttest::TempRoot* machine_ = nullptr;
    static inline hosttest::SimhostProcess* host_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(BigMachine, ConcurrentCensusCompletesItsRowsOnThreeWorkers) {
    Census();
    std::vector<device_entry> rows = Published();
    ASSERT_EQ(257u, rows.size());
    EXPECT_EQ(3, big_slices.load()); // rows 0-99, 100-199, 200-256
    // Starts after the control row, which has another model. Assertions stop at the first bad row
    // instead of reporting up to 256 of them.
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(2097151u, rows[i].capacity) << rows[i].dev_name;
        ASSERT_EQ(1, rows[i].mpath_flag) << rows[i].dev_name;
        ASSERT_EQ(18, rows[i].model) << rows[i].dev_name;
    }
    EXPECT_STREQ("\\\\.\\PhysicalDrive63Path3", rows.back().dev_name);
}

TEST_F(BigMachine, ConcurrentShutdownDuringTheWorkersPublishesNothing) {
    // The table's address is kept as well as its count, so that a swap to a new table of the same
    // size would also be noticed.
    const device_entry* before = devices;
    const int count = device_count.load();
    // Holds the third worker, whose slice starts at row 200, so that the shutdown surely falls
    // while the rows are still being completed.
    big_hold = 200;
    Census([] {
        ASSERT_TRUE(Eventually([] { return big_held.load() == 1; }, 60));
        shutdown_flag = 1;
    });
    EXPECT_EQ(before, devices);
    EXPECT_EQ(count, device_count.load());
    // The worker is let go after the census has returned and been checked, so the census must end
    // on shutdown without waiting for it.
    big_release = 1;
}

} // namespace
} // namespace agenttest

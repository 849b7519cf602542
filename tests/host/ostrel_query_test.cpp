// ostrel's tables against the tests' small machine, which answers the control
// requests with records the tests write: what the driver reports is what the
// tables show, disks that left are skipped, and a machine or driver that
// cannot be reached is one line and a non-zero status.
#include "ostrel_query.h"

#include "ddioctl.h"
#include "simctl_test_support.h"

#include <cstring>

namespace {

using hosttest::Capture;
using win32test::Answer;
using win32test::MachineTest;

// Copies the record's raw bytes, so a handler can pass a local or heap-held record that is gone
// once it returns. Record must be plain data without pointers; the status stays as Answer starts
// out.
template <typename Record> Answer Reply(const Record& record) {
    Answer a;
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    a.output.assign(p, p + sizeof(Record));
    a.information = sizeof(Record);
    return a;
}

// Copies the shorter of the two sizes: a short input leaves the rest of the record zero, and a
// long one is cut at the record's end.
template <typename Record> Record Asked(const machineproto::Request& request) {
    Record record{};
    std::memcpy(&record, request.input.data(), std::min(sizeof(Record), request.input.size()));
    return record;
}

Answer Refused(uint32_t status) {
    Answer a;
    a.status = status;
    return a;
}

// Builds one path of a device-state record; fields not set here stay 0. strncpy adds no terminator
// when a name fills its field, so names passed in must be shorter than adapter_name.
DD_PATH_ENTRY PathEntry(int32_t adapter, const char* adapterName, uint8_t port, uint8_t target, int32_t state,
                        int32_t mode, int32_t selects, int32_t errors, int32_t nonPreferred) {
    DD_PATH_ENTRY p{};
    p.adapter_index = adapter;
    std::strncpy(p.adapter_name, adapterName, sizeof(p.adapter_name));
    std::strncpy(p.path_name, "Disk0 Part0", sizeof(p.path_name));
    p.state = state;
    p.mode = mode;
    p.select_count = selects;
    p.error_total = errors;
    // The tables print the last four numbers: port 2 and target 0 appear as 2/0/0/1, port 3 and
    // target 1 as 3/0/1/1. The leading 8 is not printed.
    p.address = {8, port, 0, target, 1};
    p.non_preferred = nonPreferred;
    return p;
}

// Three device numbers: disk 0 with two paths (one taken offline by hand), number 1 given to a disk
// since removed, disk 2 under a persistent reservation.
class OstrelQueryTest : public MachineTest {
protected:
    // The base fixture is set up before the machine starts. Tests that need other answers add or
    // replace handlers through server_ afterwards.
    void SetUp() override {
        MachineTest::SetUp();
        auto& machine = StartMachine();
        machine.OnIoctl(DD_IOC_GET_NUMBER_DEVICES, [](const machineproto::Request&, int&) {
            DD_NUMBER_DEVICES n{};
            // This counts device numbers, not disks present: number 1 is refused below, so the
            // device table's heading says 2 disks.
            n.count = 3;
            return Reply(n);
        });
        machine.OnIoctl(DD_IOC_GET_DEVICE_STATE, [this](const machineproto::Request& request, int&) {
            auto asked = Asked<DD_DEVICE_STATE>(request);
            // Recorded before the refusal below, so the caller id sent for number 1 is checked as
            // well.
            callers_.push_back(asked.caller_id);
            if (asked.device_number == 1)
                return Refused(0xC000000E); // no such device
            auto state = std::make_unique<DD_DEVICE_STATE>();
            // The zeros matter to disk 0: its reserve_state is not set below, and 0 shows as
            // "reservation none".
            std::memset(state.get(), 0, sizeof(*state));
            state->device_number = asked.device_number;
            std::snprintf(state->nt_name, sizeof(state->nt_name), "\\Device\\Harddisk%d\\DR%d",
                          asked.device_number, asked.device_number);
            std::memcpy(state->product_id, "KT58800 ", 8);
            std::snprintf(state->lun_id, sizeof(state->lun_id), "KV58800A000%d", asked.device_number);
            state->policy = asked.device_number == 0 ? DD_LB_ROUND_ROBIN : DD_LB_RESERVE;
            state->path_count = 2;
            state->active_path_count = 1;
            state->last_path = 1;
            state->transport = DD_TRANSPORT_FC;
            // The last argument picks the final column: 0 shows as preferred, 1 as non-preferred.
            // Path and adapter numbers are equal here, so path 0 of both disks runs through
            // adapter 0, as the adapter table expects.
            state->path[0] = PathEntry(0, "fc0", 2, 0, PathDead, DD_PATH_MODE_MANUAL_OFFLINE, 17, 3, 0);
            state->path[1] = PathEntry(1, "iscsi0", 3, 1, PathOpen, DD_PATH_MODE_NORMAL, 4242, 0, 1);
            if (asked.device_number == 2) {
                state->reserve_state = DD_RESERVE_SCSI3;
                state->reservation_key = 0x1122334455667788ULL;
                state->registered_paths = 2;
            }
            return Reply(*state);
        });
    }

    std::vector<int32_t> callers_;
};

TEST_F(OstrelQueryTest, DeviceTableShowsEveryDiskAndPathAndSkipsANumberWithNoDisk) {
    Capture out, err;
    ASSERT_EQ(0, ostrel::Run({"query", "device"}, out.file(), err.file()));
    const std::string text = out.Text();
    EXPECT_EQ("", err.Text());
    // rfind with position 0 can match only at the start, so the heading has to be the first thing
    // written.
    EXPECT_EQ(0u, text.rfind("2 multipath disk(s)\n", 0)) << text;
    EXPECT_TRUE(hosttest::Has(
        text, "Disk 0  \\Device\\Harddisk0\\DR0  KT58800   serial KV58800A0000  transport FC\n"))
        << text;
    EXPECT_TRUE(hosttest::Has(text, "  policy Round Robin, 2 path(s), 1 active; reservation none\n")) << text;
    EXPECT_TRUE(hosttest::Has(
        text, "   0    fc0                0     2/0/0/1    Dead   Manual Offline         17       3  "
              "preferred\n"))
        << text;
    EXPECT_TRUE(hosttest::Has(
        text, "  *1    iscsi0             1     3/0/1/1    Open   Normal               4242       0  "
              "non-preferred\n"))
        << text;
    // Number 1 was refused, yet Run returned 0 and went on to disk 2: the refused number gets
    // neither a row nor an error line.
    EXPECT_FALSE(hosttest::Has(text, "Disk 1")) << text;
    EXPECT_TRUE(
        hosttest::Has(text, "reservation SCSI-3 persistent, key 0x1122334455667788, 2 path(s) registered"))
        << text;
    for (int32_t caller : callers_)
        EXPECT_EQ(DD_CALLER_OSTREL, caller);
}

// The heading counters come from the adapter records set here, while the path rows show the values
// of SetUp's device-state answers, so the table has to join the two by adapter index.
TEST_F(OstrelQueryTest, AdapterTableShowsEachAdapterWithItsPaths) {
    server_->OnIoctl(DD_IOC_GET_ADAPTER_INFO, [](const machineproto::Request&, int&) {
        auto info = std::make_unique<DD_ADAPTER_INFO>();
        std::memset(info.get(), 0, sizeof(*info));
        info->count = 2;
        // The four numbers after the mode are selections, errors, paths and active paths. They
        // agree with SetUp: 34 is 17 on path 0 of two disks, 6 is 3 twice, and 8484 below is 4242
        // twice.
        info->adapter[0] = {
            DD_ADAPTER_STATE_FAILED, DD_ADAPTER_MODE_MANUAL_OFFLINE, 34, 6, 2, 0, {}, "fc0", 0x06, {}};
        info->adapter[1] = {
            DD_ADAPTER_STATE_NORMAL, DD_ADAPTER_MODE_ACTIVE, 8484, 0, 2, 2, {}, "iscsi0", 0x09, {}};
        return Reply(*info);
    });
    Capture out, err;
    ASSERT_EQ(0, ostrel::Run({"query", "adapter"}, out.file(), err.file()));
    const std::string text = out.Text();
    EXPECT_TRUE(hosttest::Has(text, "Adapter 0  fc0  bus FC  state Failed  mode Manual Offline\n"
                                    "  2 path(s), 0 active, 34 selected, 6 error(s)\n"
                                    "    Disk 0   path 0     2/0/0/1  Dead  Manual Offline\n"
                                    "    Disk 2   path 0     2/0/0/1  Dead  Manual Offline\n"))
        << text;
    EXPECT_TRUE(hosttest::Has(text, "Adapter 1  iscsi0  bus iSCSI  state Normal  mode Active\n"
                                    "  2 path(s), 2 active, 8484 selected, 0 error(s)\n"
                                    "    Disk 0   path 1     3/0/1/1  Open\n"))
        << text;
}

TEST_F(OstrelQueryTest, StatisticsTablesCarryTheCountersOfEachRecord) {
    server_->OnIoctl(DD_IOC_GET_ADAPTER_INFO, [](const machineproto::Request&, int&) {
        auto info = std::make_unique<DD_ADAPTER_INFO>();
        std::memset(info.get(), 0, sizeof(*info));
        info->count = 1;
        std::strcpy(info->adapter[0].name, "fc0");
        return Reply(*info);
    });
    server_->OnIoctl(DD_IOC_GET_ADAPTER_STATS, [](const machineproto::Request& request, int&) {
        auto stats = Asked<DD_ADAPTER_STATS>(request);
        // The values stand in column order and differ from one another, so two swapped columns
        // would change the row: 3 and 4 print as 3/4, 8 and 9 as 8/9.
        stats.stats = {101, 202, 3, 4, 5, 606, 707, 8, 9, 10};
        return Reply(stats);
    });
    server_->OnIoctl(DD_IOC_GET_DEVICE_STATS, [](const machineproto::Request& request, int&) {
        auto stats = Asked<DD_DEVICE_STATS>(request);
        std::memcpy(stats.product_id, "ZQM     ", 8);
        stats.stats = {11, 22, 0, 1, 2, 33, 44, 0, 8, 8};
        // Adding the device number tells the rows apart: disk 2's first class is 100 * 1 + 2 = 102
        // and its fifth is 502.
        for (uint32_t i = 0; i < DD_SIZE_CLASSES; ++i)
            stats.size_histogram[i] = 100 * (i + 1) + static_cast<uint32_t>(stats.device_number);
        return Reply(stats);
    });
    Capture out, err;
    ASSERT_EQ(0, ostrel::Run({"query", "adaptstats"}, out.file(), err.file()));
    EXPECT_TRUE(hosttest::Has(
        out.Text(), "0 fc0                 101        202      3/4            5          606          "
                    "707      8/9            10\n"))
        << out.Text();
    Capture devOut, devErr;
    ASSERT_EQ(0, ostrel::Run({"query", "devstats"}, devOut.file(), devErr.file()));
    const std::string text = devOut.Text();
    EXPECT_TRUE(hosttest::Has(
        text, "2 ZQM                  11         22      0/1            2           33           "
              "44      0/8             8\n"))
        << text;
    EXPECT_TRUE(
        hosttest::Has(text, "2                     102        202        302        402        502\n"))
        << text;
}

TEST_F(OstrelQueryTest, ARefusedRequestIsOneLineAndAFailure) {
    // Takes the place of SetUp's answer to the same code. Windows maps status 0xC0000010 to error
    // 1, ERROR_INVALID_FUNCTION, which is the number in the expected line.
    server_->OnIoctl(DD_IOC_GET_NUMBER_DEVICES,
                     [](const machineproto::Request&, int&) { return Refused(0xC0000010); });
    Capture out, err;
    EXPECT_EQ(1, ostrel::Run({"query", "device"}, out.file(), err.file()));
    EXPECT_EQ("ostrel: the driver refused the device count (error 1)\n", err.Text());
}

TEST_F(OstrelQueryTest, NoMachineIsOneLineAndAFailure) {
    StopMachine();
    Capture out, err;
    EXPECT_EQ(1, ostrel::Run({"query", "adapter"}, out.file(), err.file()));
    EXPECT_EQ("ostrel: no machine is running at " + root_ + " (start simhost, or set OSTREL_MACHINE)\n",
              err.Text());
    EXPECT_EQ("", out.Text());
}

TEST_F(OstrelQueryTest, UsageErrorsSayHowToAsk) {
    // The machine is running, so the arguments alone cause the failure: none, no table, an unknown
    // table, another verb, one too many. Status 2 sets these apart from the 1 of a failed request.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"query"}, {"query", "paths"}, {"set", "device"}, {"query", "device", "0"}}) {
        Capture out, err;
        EXPECT_EQ(2, ostrel::Run(args, out.file(), err.file()));
        EXPECT_EQ("usage: ostrel query adapter|device|adaptstats|devstats\n", err.Text());
    }
}

} // namespace

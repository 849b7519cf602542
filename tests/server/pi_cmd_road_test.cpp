// Commands over the whole road: the built agent as a service beside a
// simhost of the suite's own, asked with qvxclient as an administrator asks
// it.  The rows a command reaches are those of the agent's own census of the
// machine; what reached the disks is what the storage and the agent's server
// log show.
#include "agent_service_fixture.h"

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

namespace {

using agentroad::Output;
using agenttest::Count;
using agenttest::Eventually;

class CommandsOverThePort : public agentroad::AgentService {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentService::SetUp());
        // The commands read the table the first census publishes.
        ASSERT_TRUE(Eventually([&] { return Count(ServerLog(), "END Configuration Scan") > 0; }, 60))
            << ServerLog();
    }

    void TearDown() override {
        Simctl("clear all");
        Simctl("restore link fc0 A0");
        AgentService::TearDown();
    }

    std::string Qvx(const std::string& words) const {
        return Output(std::string(QVXCLIENT_PATH) + " --port " + std::to_string(port_) + " " + words +
                      " 2>&1");
    }

    int Simctl(const std::string& words) const {
        std::string command =
            "OSTREL_MACHINE=" + machine_->path() + " " + SIMCTL_PATH + " " + words + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    // A field of qvxclient's reply ("name: value"), or "".
    static std::string Field(const std::string& reply, const std::string& name) {
        std::smatch found;
        if (!std::regex_search(reply, found, std::regex("(^|\n)" + name + ": ([^\n]*)")))
            return "";
        return found[2];
    }

    // The agent's row of a device name.
    int RowOf(const std::string& name) const {
        std::string reply = Qvx("locate --name '" + name + "'");
        std::string index = Field(reply, "index");
        EXPECT_FALSE(index.empty()) << reply;
        return index.empty() ? -1 : std::stoi(index);
    }

    // A census asked for and ended.
    void Census() {
        const int before = Count(ServerLog(), "END Configuration Scan");
        ASSERT_EQ("compcode: 0 RNW_API_COMPCODE_OK\n", Qvx("scan"));
        ASSERT_TRUE(Eventually([&] { return Count(ServerLog(), "END Configuration Scan") > before; }, 60))
            << ServerLog();
    }
};

// The control device's row stands for the driver, not for a disk: a request
// addressed to it reaches no disk (its device 0 and path 0 would lead to disk
// 0's first path).
TEST_F(CommandsOverThePort, TheControlDeviceRowIsNoTarget) {
    ASSERT_EQ(0, RowOf("\\\\.\\Ostrel"));
    EXPECT_EQ("compcode: 4 RNW_API_COMPCODE_NOTFOUND\n", Qvx("devtest 0 4"));
    // The control row's subsystem is 0, and so is no disk's here.
    EXPECT_EQ("compcode: 4 RNW_API_COMPCODE_NOTFOUND\n", Qvx("establish 0 1 2 3 4"));
    EXPECT_EQ("compcode: 4 RNW_API_COMPCODE_NOTFOUND\n", Qvx("withdraw 0 1 2 3 4"));
    std::string log = ServerLog();
    EXPECT_EQ(0, Count(log, "device test thread")) << log;
    EXPECT_EQ(0, Count(log, "passthru send on rnw_device")) << log;
}

TEST_F(CommandsOverThePort, ADeviceTestWhoseEveryWorkerFailsIsAnIoError) {
    const int row = RowOf("\\\\.\\PhysicalDrive0");
    ASSERT_GT(row, 0);
    ASSERT_EQ(0, Simctl("inject lun kt0 check-condition 05/21/00 until-cleared opcode 0x2F"));
    EXPECT_EQ("compcode: 6 RNW_API_COMPCODE_IOERR\n", Qvx("devtest " + std::to_string(row) + " 2"));
    std::string log = ServerLog();
    EXPECT_EQ(1, Count(log, "device test thread 0 complete FAIL")) << log;
    EXPECT_EQ(1, Count(log, "device test thread 1 complete FAIL")) << log;
    // One worker that passes makes the test pass.
    ASSERT_EQ(0, Simctl("clear all"));
    EXPECT_EQ("compcode: 0 RNW_API_COMPCODE_OK\n", Qvx("devtest " + std::to_string(row) + " 2"));
}

TEST_F(CommandsOverThePort, ACapacityIsReadThroughAWorkingPathWhenPath0IsDead) {
    const std::string drive = "'\\\\.\\PhysicalDrive0'";
    const std::string capacity = Field(Qvx("hostview " + drive), "capacity");
    ASSERT_NE("", capacity);
    ASSERT_NE("0", capacity);
    // Path 0 of disk 0 leads through fc0 to A0; the driver finds it dead once
    // I/O meets it.
    ASSERT_EQ(0, Simctl("fail link fc0 A0"));
    auto disk0 = [] {
        std::string query = Output(std::string(OSTREL_TOOL_PATH) + " query device");
        return query.substr(0, query.find("\nDisk 1 "));
    };
    bool dead = false;
    for (int loads = 0; loads < 60 && !dead; ++loads) {
        Simctl("load --disks 0 --seconds 1");
        dead = std::regex_search(disk0(), std::regex("\n *\\*?0 +Scsi Port2 Bus0 [^\n]* Dead "));
    }
    ASSERT_TRUE(dead) << disk0();
    Census();
    std::string reply = Qvx("hostview " + drive);
    EXPECT_EQ(capacity, Field(reply, "capacity")) << reply;
    EXPECT_EQ(capacity, Field(Qvx("hostview '\\\\.\\PhysicalDrive0Path1'"), "capacity"));
}

// With no path answering, the capacity is unknown, and the pages say so.
TEST_F(CommandsOverThePort, ACapacityNoPathAnswersIsShownUnknown) {
    ASSERT_EQ(0, Simctl("inject lun kt0 check-condition 05/24/00 until-cleared opcode 0x25"));
    Census();
    const int row = RowOf("\\\\.\\PhysicalDrive0");
    ASSERT_GT(row, 0);
    char page[32];
    std::snprintf(page, sizeof page, "/detail%05d.htm", row);
    std::string detail = Output("curl -s 'http://127.0.0.1:" + std::to_string(port_) + page + "'");
    EXPECT_NE(std::string::npos, detail.find("<BR>capacity in sectors............. unknown<")) << detail;
}

} // namespace

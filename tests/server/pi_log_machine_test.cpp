// The driver trace copy on a real machine: simhost started by the test, the
// agent's census of the control device, and the copy into the driver log.

#include "pi_serv.h"
#include "pi_util.h"
#include "simhost_process.h"
#include "trace_log_fixture.h"

#include <windows.h>

#include <memory>

using namespace agent_trace_test;

namespace {

// One simhost per test, on its own machine root, with the working directory
// of the fixture.
class PiLogMachineTest : public TraceLogFixture {
protected:
    void Start(const std::vector<std::string>& args = {"--memory"}) {
        host_ = std::make_unique<hosttest::SimhostProcess>(root_.path(), args);
        ASSERT_TRUE(host_->WaitReady()) << host_->Output();
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
        driver_interface = 1;
        shutdown_flag = 0;
        ASSERT_EQ(ps_get_devices(), 0);
        ASSERT_GE(device_count.load(), 1);
    }

    void TearDown() override {
        if (host_ != nullptr) {
            EXPECT_EQ(0, host_->Stop()) << host_->Output();
        }
        TraceLogFixture::TearDown();
    }

    // The driver's number of multipath disks.
    static int DriverDisks() { return pi_rnw_number_devices(PI_CONTROL_DEVICE); }

    hosttest::TempRoot root_;
    std::unique_ptr<hosttest::SimhostProcess> host_;
};

const std::regex kStamped("([0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) .*");

TEST_F(PiLogMachineTest, CopiesTheDriverTraceOldestFirstEachEntryOnce) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(DriverDisks(), 4);
    pi_get_qvx_trace();
    std::vector<std::string> first = Lines(ReadFile(PI_DRIVER_LOG));
    ASSERT_GT(first.size(), 20u) << "starting the machine traces";
    EXPECT_EQ(first.back(), "MLAN TRACE NEXT ENTRY");
    EXPECT_EQ(std::count(first.begin(), first.end(), "MLAN TRACE NEXT ENTRY"), 1);
    // Oldest first: the stamps never go back.
    std::string last;
    for (const std::string& line : first) {
        std::smatch m;
        if (!std::regex_match(line, m, kStamped))
            continue;
        EXPECT_LE(last, m[1].str()) << line;
        last = m[1].str();
    }

    // The driver emptied its trace: a second copy holds only what came since.
    std::string text = ReadFile(PI_DRIVER_LOG);
    pi_get_qvx_trace();
    std::string both = ReadFile(PI_DRIVER_LOG);
    ASSERT_EQ(both.substr(0, text.size()), text);
    std::vector<std::string> second = Lines(both.substr(text.size()));
    EXPECT_LT(second.size(), first.size() / 2);
    if (!second.empty()) {
        EXPECT_EQ(second.back(), "MLAN TRACE NEXT ENTRY");
        EXPECT_NE(second.front(), first.front());
    }
}

TEST_F(PiLogMachineTest, NothingIsWrittenWhileTheDriverHasNoDisk) {
    std::string topology = root_ / "other-only.txt";
    std::ofstream(topology) << "host h1\n"
                               "hba fc0 host=h1 transport=fc port=2 port-wwn=21:00:00:24:ff:10:00:01\n"
                               "controller X array=other\n"
                               "target-port X0 controller=X rtp=1 tpg=1\n"
                               "lun other0 array=other number=0 vendor=QUELL product=QD-200 serial=Q1 "
                               "blocks=65536 owner=X alua=none\n"
                               "link fc0 X0\n";
    ASSERT_NO_FATAL_FAILURE(Start({"--memory", "--topology", topology}));
    ASSERT_EQ(DriverDisks(), 0);
    pi_get_qvx_trace();
    pi_get_qvx_trace();
    EXPECT_FALSE(std::filesystem::exists(PI_DRIVER_LOG));
}

TEST_F(PiLogMachineTest, RotatesAfterACopyThatLeavesNoRoomForTheNext) {
    ASSERT_NO_FATAL_FAILURE(Start());
    current_settings.max_log_size = 1048576;
    std::ofstream(PI_DRIVER_LOG) << std::string(1048576 - 262144, 'd') << "\n";
    pi_get_qvx_trace();
    EXPECT_EQ(ReadFile(PI_DRIVER_LOG), "");
    std::string rotated = ReadFile("ostreldsm.log.1");
    ASSERT_GT(rotated.size(), 1048576u - 262144u);
    EXPECT_EQ(Lines(rotated).back(), "MLAN TRACE NEXT ENTRY");
}

} // namespace

// The driver trace copy on a real machine: simhost started by the test, the
// agent's census of the control device, and the copy into the driver log.

#include "pi_conf.h"
#include "pi_serv.h"
#include "pi_util.h"
#include "simhost_process.h"
#include "trace_log_fixture.h"

#include <windows.h>

#include <sys/stat.h>

#include <memory>

using namespace agent_trace_test;

namespace {

// One simhost per test, on its own machine root, with the working directory
// of the fixture.
class PiLogMachineTest : public TraceLogFixture {
protected:
    // Brings the machine up first, then takes the agent's census, which must return 0 and find at
    // least one device. A failed ASSERT returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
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
        // Null when the test ended before Start created the host. Otherwise the host has to stop
        // with 0, and does so before the base fixture cleans up.
        if (host_ != nullptr) {
            EXPECT_EQ(0, host_->Stop()) << host_->Output();
        }
        TraceLogFixture::TearDown();
    }

    // The driver's number of multipath disks.
    static int DriverDisks() { return pi_rnw_number_devices(PI_CONTROL_DEVICE); }

    // Declared before host_, so it is destroyed after it: the machine root outlives the process
    // object that was given its path.
    hosttest::TempRoot root_;
    std::unique_ptr<hosttest::SimhostProcess> host_;
};

// regex_match needs the whole line to fit. Group 1 is the 14-character stamp, such as "03/15
// 08:19:11"; the marker line has none and does not match.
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
    // Month, day and time are zero-padded in falling order of weight, so within a year comparing
    // strings compares times. The empty start value sorts before every stamp, and equal stamps are
    // accepted.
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
    // The first copy must still be there unchanged as a prefix. Stopping here also keeps the next
    // substr in range, since it throws when the file has become shorter than text.
    ASSERT_EQ(both.substr(0, text.size()), text);
    std::vector<std::string> second = Lines(both.substr(text.size()));
    // Had the trace not been cleared, the second copy would repeat the first one's lines and could
    // not be under half its size.
    EXPECT_LT(second.size(), first.size() / 2);
    // An empty second copy is allowed, and front() and back() must not be called on it.
    if (!second.empty()) {
        EXPECT_EQ(second.back(), "MLAN TRACE NEXT ENTRY");
        EXPECT_NE(second.front(), first.front());
    }
}

TEST_F(PiLogMachineTest, NothingIsWrittenWhileTheDriverHasNoDisk) {
    std::string topology = root_ / "other-only.txt";
    // The temporary stream is closed at the end of this statement, so the topology is complete on
    // disk before simhost is started with it.
    std::ofstream(topology) << "host h1\n"
                               "hba fc0 host=h1 transport=fc port=2 port-wwn=21:00:00:24:ff:10:00:01\n"
                               "controller X array=other\n"
                               "target-port X0 controller=X rtp=1 tpg=1\n"
                               "lun other0 array=other number=0 vendor=QUELL product=QD-200 serial=Q1 "
                               "blocks=65536 owner=X alua=none\n"
                               "link fc0 X0\n";
    ASSERT_NO_FATAL_FAILURE(Start({"--memory", "--topology", topology}));
    // Start has already required a counted device, so this is the case of a device being present
    // while the driver itself has no disk.
    ASSERT_EQ(DriverDisks(), 0);
    pi_get_qvx_trace();
    pi_get_qvx_trace();
    EXPECT_FALSE(std::filesystem::exists(PI_DRIVER_LOG));
}

TEST_F(PiLogMachineTest, RotatesAfterACopyThatLeavesNoRoomForTheNext) {
    ASSERT_NO_FATAL_FAILURE(Start());
    current_settings.max_log_size = 1048576;
    // 786432 filler bytes and a line feed make 786433, leaving 262143 below the maximum of
    // 1048576. That is one byte less than the 262144 kept free for a full copy, so whatever this
    // copy adds, a rotation is due.
    std::ofstream(PI_DRIVER_LOG) << std::string(1048576 - 262144, 'd') << "\n";
    pi_get_qvx_trace();
    EXPECT_EQ(ReadFile(PI_DRIVER_LOG), "");
    std::string rotated = ReadFile("ostreldsm.log.1");
    // The filler and the marker in the same numbered file show that the copy was appended first
    // and the log rotated afterwards.
    ASSERT_GT(rotated.size(), 1048576u - 262144u);
    EXPECT_EQ(Lines(rotated).back(), "MLAN TRACE NEXT ENTRY");
}

// ---------------------------------------------------------------------------
// The agent's events in the machine's event log.

std::string LastLine(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    return lines.empty() ? std::string() : lines.back();
}

// One simhost for the suite; every record lands in its events.log.
class PiEventTest : public hosttest::SuiteSimhost<TraceLogFixture> {
protected:
    // Read afresh on each call. The file is shared by the suite and keeps growing, so tests look
    // at its last line or compare it before and after a call.
    static std::string Events() { return ReadFile(*machine_ / "events.log"); }
};

struct ConditionCase {
    const char* name;
    int code;
    bool settings;
    std::string line; // level, id, source and text; "" when nothing is reported
};

TEST_F(PiEventTest, ConditionsReportTheirEvents) {
    // The low part of each id is the code in hex: 111 is 0x6F, giving 0xC000006F. Codes 111, 115
    // and 117 put a setting into their text and report nothing without settings. 116 shows that
    // the type is chosen apart from the id, being a Warning under a 0x4 id like the informational
    // ones.
    const ConditionCase cases[] = {
        {"111 with the port", 111, true,
         "Error  0xC000006F  Ostrel_Service  The Ostrel_Service service cannot be bind to port 20017"},
        {"111 without settings", 111, false, ""},
        {"112", 112, false,
         "Error  0xC0000070  Ostrel_Service  The Ostrel_Service service encountered a "
         "configuration mismatch"},
        {"113", 113, true,
         "Error  0xC0000071  Ostrel_Service  The Ostrel_Service service failed to write the "
         "server log to file"},
        {"114", 114, false,
         "Error  0xC0000072  Ostrel_Service  The Ostrel_Service service failed to write the "
         "driver log to file"},
        {"115 with the interval", 115, true,
         "Informational  0x40000073  Ostrel_Service  The Ostrel_Service "
         "service probing enabled with interval 7 min"},
        {"115 without settings", 115, false, ""},
        {"116 as a warning", 116, false,
         "Warning  0x40000074  Ostrel_Service  The Ostrel_Service service "
         "probing disabled"},
        {"117 with the interval", 117, true,
         "Informational  0x40000075  Ostrel_Service  The Ostrel_Service "
         "service probing interval changed to 7 min"},
        {"117 without settings", 117, false, ""},
        {"an unknown code", 118, true, ""},
    };
    server_settings settings;
    settings.port = 20017;
    settings.probe_interval = 7;
    for (const ConditionCase& c : cases) {
        std::string before = Events();
        ps_log_event(c.code, c.settings ? &settings : nullptr);
        std::string after = Events();
        if (c.line.empty()) {
            EXPECT_EQ(after, before) << c.name;
        } else {
            // Exactly one record per call. This also guarantees a last line for the substr below,
            // which would throw on an empty string.
            ASSERT_EQ(Lines(after).size(), Lines(before).size() + 1) << c.name;
            // The first 25 characters, everything in front of the type, are left out of the
            // comparison.
            EXPECT_EQ(LastLine(after).substr(25), c.line) << c.name << ": " << LastLine(after);
        }
    }
}

TEST_F(PiEventTest, ReportsTypeAndStringsAsGiven) {
    ASSERT_NE(ps_report_event(EVENTLOG_INFORMATION_TYPE, 0x4000006B, "Ostrel_Service", nullptr, nullptr), 0);
    EXPECT_EQ(LastLine(Events()).substr(25),
              "Informational  0x4000006B  Ostrel_Service  The Ostrel_Service service was started");
    // An error type with a 0x4 id: the type column follows the first argument, not the top bits of
    // the id.
    ASSERT_NE(ps_report_event(EVENTLOG_ERROR_TYPE, 0x4000006E, "Ostrel_Service", nullptr, nullptr), 0);
    EXPECT_EQ(LastLine(Events()).substr(25),
              "Error  0x4000006E  Ostrel_Service  The Ostrel_Service service cannot be stopped");
    // The first string argument ends up in the message, after "because".
    ASSERT_NE(ps_report_event(EVENTLOG_ERROR_TYPE, 0xC0000065, "Ostrel_Service", "no disk", nullptr), 0);
    EXPECT_EQ(LastLine(Events()).substr(25), "Error  0xC0000065  Ostrel_Service  The Ostrel_Service service "
                                             "cannot be installed because no disk");
}

TEST_F(PiEventTest, WithoutAMachineNothingIsReported) {
    hosttest::TempRoot empty;
    ::setenv("OSTREL_MACHINE", empty.path().c_str(), 1);
    // A machine root with no simhost on it: the report returns 0, where the successful calls above
    // return nonzero.
    EXPECT_EQ(ps_report_event(EVENTLOG_INFORMATION_TYPE, 0x4000006B, "Ostrel_Service", nullptr, nullptr), 0);
    ps_log_event(114, nullptr); // the agent goes on
}

TEST_F(PiEventTest, DriverLogThatCannotBeWrittenReports114) {
    // A working directory that is gone: nothing can be created in it, even
    // by root.
    ASSERT_EQ(mkdir("gone", 0755), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // Removed by its absolute path, because the process is now inside the directory and the
    // relative name would be looked up there.
    ASSERT_EQ(rmdir((dir_ + "/gone").c_str()), 0);
    std::string before = Events();
    DD_TRACE_ARGS args = {};
    // One entry of 0x07 bytes: two digits, "one", the line feed and a closing NUL. Only six are
    // copied below; the NUL comes from the zero-filled buffer.
    args.bytes_reported = 7;
    std::vector<char> report(DD_TRACE_CAPACITY, '\0');
    std::memcpy(report.data(), "07one\n", 6);
    pi_put_qvx_trace_to_file(&args, report.data());
    std::string after = Events();
    ASSERT_EQ(Lines(after).size(), Lines(before).size() + 1);
    EXPECT_NE(LastLine(after).find("  Error  0xC0000072  Ostrel_Service  "), std::string::npos)
        << LastLine(after);
    // The log names are relative, so the working directory has to exist again before the fixture
    // tears down.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

} // namespace

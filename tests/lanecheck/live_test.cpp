// lanecheck against a live machine: one simhost per suite (LUN data in
// memory) on the default storage, the tool in this process on strings.
//
//   PhysicalDrive0 is a 4 Mi-block LUN with four paths; \\.\Ostrel is the
//   driver's control device.
#include "lanecheck_fixture.h"
#include "simhost_process.h"
#include "pattern.h"
#include "verbs.h"

#include <ddioctl.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using Live = hosttest::SuiteSimhost<LanecheckTest>;

// Adds the tool's handle and helpers to a fixture whose simulated machine is shared by the suite.
// The tool starts fresh in each test but the machine does not, so a test that changes paths or
// trace settings has to put them back.
class LiveMachine : public Live {
protected:
    void TearDown() override {
        // A test that stops at a failed assertion may leave its device open. The handle is closed
        // before the base class takes its own things down.
        if (lc_.tv.handle != INVALID_HANDLE_VALUE)
            CloseHandle(lc_.tv.handle);
        Live::TearDown();
    }
    // Runs a line and expects the batch still running.
    void Ok(const std::string& line) {
        Process(line);
        // A failed ASSERT returns from this helper and not from the test, so the lines after it
        // still run.
        ASSERT_EQ(lc_.tv.batch_rc, 0) << line << "\n" << Out() << Console();
    }
    // The statement output from `mark` on.
    std::string OutFrom(size_t mark) { return Out().substr(mark); }
    void OpenControl() { Ok("command open \\\\.\\Ostrel RW result rc >= 0"); }
    // The machine's event log once it holds `part` (the log is written
    // behind the request), or as it is when it ends without it.
    std::string EventsWith(const std::string& part) {
        std::string text;
        // 500 attempts with 10 ms between them, so a text that does not come is given up after
        // about five seconds.
        for (int attempt = 0; attempt < 500; ++attempt) {
            std::ifstream in(machine_->path() + "/events.log", std::ios::binary);
            std::stringstream read;
            read << in.rdbuf();
            text = read.str();
            if (text.find(part) != std::string::npos)
                break;
            usleep(10000);
        }
        // Returned without a verdict: the caller searches it again, so that a failure shows in the
        // test itself.
        return text;
    }
};

// Moves on by one character after each match, so overlapping matches count separately.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(LiveMachine, BatchOnPhysicalDriveZero) {
    Ok("command open 0 RW result rc >= 0");
    EXPECT_STREQ(lc_.tv.device_name, "\\\\.\\PHYSICALDRIVE0");
    Ok("command device_capacity result rc == 0");
    // 4 Mi blocks are 4194304, and the highest address is one less because it counts from 0.
    EXPECT_NE(Out().find("\nsector size = 512, highest LBA = 4194303 \n\n"), std::string::npos) << Out();
    EXPECT_EQ(lc_.tv.sectors_on_device, 4194303);
    Ok("set block_count = 8");
    Ok("set block_seek = 100");
    // 4096 is one record of 8 blocks of 512 bytes, so the return code stands for a single transfer
    // and not for the sum of six.
    Ok("command write records = 6 result rc == 4096");
    // Sets the start again so that the read begins where the write began. Counting six records
    // from 100 ends at 105, the data value expected next.
    Ok("set block_seek = 100");
    Ok("command read_verify records = 6 result rc == 4096 data == 105");
    Ok("set block_count = 1");
    Ok("command random_write blocks = 25 result rc == 512");
    // Random sectors must stay within the capacity that device_capacity stored above, which is why
    // that command comes first.
    EXPECT_LT(lc_.tv.last_transfer_sector, 4194304);
    Ok("command random_read blocks = 25 result rc >= 512");
    EXPECT_LT(lc_.tv.last_transfer_sector, 4194304);
    Ok("command close result rc == 0");
    EXPECT_STREQ(lc_.tv.device_name, "");
}

TEST_F(LiveMachine, DriverCountsAdaptersAndDeviceState) {
    OpenControl();
    Ok("command get_number_devices result rc == 0");
    EXPECT_NE(Out().find("Completion Status: Success\nNumber of Devices: 4\n"), std::string::npos) << Out();
    // The output keeps growing through a test; remembering its length lets the next check look at
    // one command alone.
    size_t mark = Out().size();
    Ok("command get_adapter_info result rc == 0");
    std::string adapters = OutFrom(mark);
    EXPECT_NE(adapters.find("Adapter 0: Scsi Port2 Bus0\tState: Normal\t    Mode: Active\n"),
              std::string::npos)
        << adapters;
    mark = Out().size();
    Ok("command get_device_state device 0 result rc == 0");
    std::string state = OutFrom(mark);
    // One line for each of the four paths; a plain search would pass with a single open one.
    EXPECT_EQ(Count(state, "\tState: Open\t\tMode: Normal\n"), 4u) << state;
    EXPECT_NE(state.find("Path Count: 4 \tRemaining Path: 4"), std::string::npos);
    EXPECT_NE(state.find("Path 0: Adapter 0 (Scsi Port2 Bus0)\tPath Name: "), std::string::npos);
    EXPECT_NE(state.find("Path 3: Adapter 1 ("), std::string::npos);
}

TEST_F(LiveMachine, UnknownDeviceIsNamedOrFailed) {
    OpenControl();
    // Process and not Ok, since the command may fail for a device number that does not exist.
    // Either of two answers is accepted.
    Process("command get_device_state device 77");
    std::string out = Out();
    EXPECT_TRUE(out.find("Completion Status: Device Not Found\n") != std::string::npos ||
                out.find("lanecheck error getting device state: Success\n") != std::string::npos)
        << out;
}

TEST_F(LiveMachine, InquiryThenIfRunsItsStatement) {
    OpenControl();
    // Stores the device's inquiry data in the tool, where the "if" lines below find the vendor.
    // Without it they would compare against empty fields.
    Ok("command get_inquiry device 0 result rc == 0");
    EXPECT_NE(Out().find("  vendor id:               KORVAL  \n"), std::string::npos) << Out();
    size_t mark = Out().size();
    // The statement behind the condition keeps its own result clause, so a wrong return code would
    // still fail the batch.
    Ok("if vendor_id has KORVAL command get_number_devices result rc == 0");
    EXPECT_NE(OutFrom(mark).find("Number of Devices: 4\n"), std::string::npos) << OutFrom(mark);
    mark = Out().size();
    Ok("if vendor_id !has KORVAL command get_number_devices");
    EXPECT_EQ(OutFrom(mark), "");
}

// Counters change with every request: the tables are compared with the
// numbers masked.
std::string MaskNumbers(const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9]+"), "N");
}

TEST_F(LiveMachine, StatisticsTables) {
    OpenControl();
    size_t mark = Out().size();
    Ok("command get_adapter_stats adapter 0 result rc == 0");
    // Each counter keeps its field's width whatever its value.
    const std::string row = "[ 0-9]{10}[ 0-9]{13}[ 0-9]{13}[ 0-9]{14}[ 0-9]{10}\n";
    const std::regex table("\n {16}Total Read  Total Write  Active Read  Active Write   Maximum\n"
                           "I/O: {12}" +
                           row + "SECTOR: {9}" + row + "\n");
    std::string adapter = OutFrom(mark);
    // The same output goes on with the line that analyze prints, so it is cut there before the
    // whole table is matched.
    EXPECT_TRUE(std::regex_match(adapter.substr(0, adapter.find("analyze")), table)) << adapter;
    mark = Out().size();
    Ok("command get_dev_stats device 0 result rc == 0");
    // Masking also turns the numbers in the headings into N, which is why the expected text has N
    // in place of the size limits.
    std::string device = MaskNumbers(OutFrom(mark));
    EXPECT_NE(device.find("\nTransfer Size:      <= N        <= Nk       <= NK        <= NK     > NK\n"),
              std::string::npos)
        << device;
}

TEST_F(LiveMachine, SetPathOfflineOnlineAndTheLastPath) {
    OpenControl();
    // State 2 takes a path offline and state 1 brings it back, as the two messages checked below
    // show.
    Ok("command set_path device 0 path 1 state 2 result rc == 0");
    Ok("command set_path device 0 path 1 state 1 result rc == 0");
    EXPECT_NE(Out().find("Set Device 0 Path 1 to offline\n"), std::string::npos);
    EXPECT_NE(Out().find("Set Device 0 Path 1 to online\n"), std::string::npos);
    // The driver names the caller, 103, in its messages.
    EXPECT_NE(EventsWith("path 1 offline by lanecheck").find("path 1 offline by lanecheck"),
              std::string::npos);
    EXPECT_NE(EventsWith("path 1 online by lanecheck").find("path 1 online by lanecheck"), std::string::npos);

    // Device 1: the others offline first, then the last Open path stays.
    for (int path = 0; path < 3; ++path)
        Ok("command set_path device 1 path " + std::to_string(path) + " state 2 result rc == 0");
    // Refused by the driver but still a return code of 0: the refusal shows in the completion
    // status and not in the result.
    Ok("command set_path device 1 path 3 state 2 result rc == 0");
    EXPECT_NE(Out().find("Completion Status: Last Path\nThe last path,Device 1 Path 3 remain online\n"),
              std::string::npos)
        << Out();
    // Brings back the three paths that did go offline, for the tests that share this machine. Path
    // 3 never left.
    for (int path = 0; path < 3; ++path)
        Ok("command set_path device 1 path " + std::to_string(path) + " state 1 result rc == 0");

    size_t mark = Out().size();
    Ok("command set_path device 1 path 2 state 3");
    EXPECT_NE(OutFrom(mark).find("Error state\n"), std::string::npos) << OutFrom(mark);
    Ok("command set_path device 1 path 2 state 1");
}

TEST_F(LiveMachine, OverrideAddressBeforeADriverRequest) {
    uint32_t address = 0;
    // Tries one address every 16 MiB from 256 MiB up and stops at the first whose span is free; 0
    // means none was found.
    for (uint32_t at = 0x10000000; at < 0xF0000000 && address == 0; at += 0x01000000) {
        if (lanecheck::override_unmapped(at))
            address = at;
    }
    ASSERT_NE(address, 0u);
    OpenControl();
    Ok("set buffer = " + std::to_string(address));
    // The request carries the override as its buffer address and fails with ERROR_NOACCESS, 998,
    // instead of crashing the tool.
    Ok("command get_number_devices result rc == -1 cc == ERROR_NOACCESS");
    // The same request succeeds straight after, because an override serves a single request.
    Ok("command get_number_devices result rc == 0");
}

// A machine of one LUN of 4 TiB in 512-byte blocks (LUN data in memory, so
// only the blocks written take room): READ CAPACITY(10) cannot tell its
// highest address.
//
//   fc0 ---- A0 (controller A) ---- LUN big, 0x200000000 blocks
class LiveBigDisk : public LiveMachine {
protected:
    // 2^33 blocks of 512 bytes make 4 TiB, so the highest address is 8589934591, which needs 33
    // bits.
    static constexpr int64_t kHighestLba = (int64_t{1} << 33) - 1;

    // Hides the base class's function of the same name, so this suite starts its own machine with
    // a single path in place of the default one.
    static void SetUpTestSuite() {
        Start("host local\n"
              "hba fc0 host=local transport=fc port=0\n"
              "controller A array=korval\n"
              "target-port A0 controller=A rtp=1 tpg=1\n"
              "lun big array=korval number=0 vendor=KORVAL product=ZQM serial=BIG0001 blocks=0x200000000 "
              "owner=A\n"
              "link fc0 A0\n");
    }
};

TEST_F(LiveBigDisk, CapacityComesFromReadCapacitySixteen) {
    Ok("command open 0 RW result rc >= 0");
    // Trace makes the tool print the bytes a command returned, the one way here to see which
    // capacity commands were sent.
    lc_.tv.trace = true;
    Ok("command device_capacity result rc == 0");
    std::string out = Out();
    // The 10-byte command answers with a highest address of 0xFFFFFFFF, which means that it does
    // not fit. The block length after it, 0x200, is 512.
    EXPECT_NE(out.find("Data returned by hardware: \n 0xFF 0xFF 0xFF 0xFF 0x00 0x00 0x02 0x00\n"),
              std::string::npos)
        << out;
    // The second answer has an 8-byte address: 0x00000001FFFFFFFF is 8589934591.
    EXPECT_NE(out.find("Data returned by hardware: \n 0x00 0x00 0x00 0x01 0xFF 0xFF 0xFF 0xFF 0x00 0x00 0x02 "
                       "0x00\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nsector size = 512, highest LBA = 8589934591 \n\n"), std::string::npos) << out;
    EXPECT_EQ(lc_.tv.sectors_on_device, kHighestLba);
    EXPECT_EQ(lc_.tv.sector_size, 512);
    lanecheck::settings(lc_, lc_.io.out);
    EXPECT_NE(Out().find("sectors on device=8589934591 \n"), std::string::npos);
}

// Random writes spread over the whole disk: one lands past 2 TiB, where the
// disk holds its pattern, stamped with the sector's low 32 bits.
TEST_F(LiveBigDisk, RandomWritesReachPastTwoTebibytes) {
    Ok("command open 0 RW result rc >= 0");
    Ok("command device_capacity result rc == 0");
    int64_t sector = 0;
    // Half of the disk lies past 2^32 blocks. With an even spread, 64 writes that all miss it have
    // a chance of 1 in 2^64, so the loop nearly always ends early.
    for (int i = 0; i < 64 && sector <= 0xFFFFFFFFLL; ++i) {
        Ok("command random_write blocks = 1 result rc == 512");
        sector = lc_.tv.last_transfer_sector;
        ASSERT_LE(sector, kHighestLba);
    }
    ASSERT_GT(sector, 0xFFFFFFFFLL) << Out();
    // The check below opens the disk with a share mode of 0, so the tool's own handle is closed
    // first.
    Ok("command close result rc == 0");

    HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    int64_t offset = sector * 512;
    // The byte offset is past 2^41 and SetFilePointer takes it in two 32-bit halves, the upper one
    // through a pointer.
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(disk, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
    uint8_t block[512] = {};
    DWORD read = 0;
    // The :: is needed, as the fixture has a ReadFile of its own that would hide the system call.
    EXPECT_TRUE(::ReadFile(disk, block, sizeof block, &read, nullptr));
    CloseHandle(disk);
    ASSERT_EQ(read, 512u);
    // The stamp has 32 bits, so the sector is cut the same way before comparing: 0x100000005 would
    // be stamped as 5.
    EXPECT_EQ(lanecheck::first_word(block, sizeof block), static_cast<int32_t>(sector));
    lanecheck::Generator generator;
    // An offset of -1 means that no byte differs from the pattern.
    EXPECT_EQ(lanecheck::verify_pattern(block, sizeof block, static_cast<int32_t>(sector), generator).offset,
              -1);
}

// The trace menu by console input, on the control device.
class LiveTraceMenu : public LiveMachine {
protected:
    void SetUp() override {
        LiveMachine::SetUp();
        // Prepares the trace state that trace_menu works on, so it has to come before the first
        // Menu call.
        ASSERT_TRUE(lanecheck::trace_init(lc_));
        OpenControl();
    }
    void TearDown() override {
        // Leave the driver's trace as the next test expects to find it.
        Menu("21\n99\n");
        // Comes last, since the menu above still needs the open handle and the streams that this
        // closes.
        LiveMachine::TearDown();
    }
    // Plays a script of answers, one per line, into the menu. Item 99 leaves it, and a blank line
    // answers a prompt with nothing.
    void Menu(const std::string& input) {
        SetInput(input);
        lanecheck::trace_menu(lc_, lc_.io.out);
    }
    // Item 19, then every message category through the flag editor (item 3
    // choice 11) and item 2, so control requests leave entries in the ring.
    void StartWithEveryCategory() { Menu("19\n50\n3\n11\n0x0fff0000\n2\n\n99\n"); }
    // Asks the driver itself and not the tool's copy of the flags, with one structure serving as
    // both input and output. A failed call is reported but does not stop the test.
    uint32_t DriverFlags() {
        DD_TRACE_ARGS args{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(lc_.tv.handle, DD_IOC_TRACE_COMMAND, &args, sizeof args, &args,
                                    sizeof args, &returned, nullptr));
        return args.flags;
    }
};

TEST_F(LiveTraceMenu, StartSetsAndClearsItsBits) {
    Menu("20\n99\n");
    EXPECT_EQ(DriverFlags() & 0x7A, 0x7Au);
    // Runs after the other start item so that the ENTRY and EXIT bits are checked against flags
    // that were already set up, not against a fresh driver.
    Menu("19\n99\n");
    uint32_t flags = DriverFlags();
    EXPECT_EQ(flags & (DD_TRACE_PLATFORM | DD_TRACE_COMMON | DD_TRACE_DEBUG),
              DD_TRACE_PLATFORM | DD_TRACE_COMMON | DD_TRACE_DEBUG);
    EXPECT_EQ(flags & (DD_TRACE_ENTRY | DD_TRACE_EXIT), 0u);
}

TEST_F(LiveTraceMenu, SnapshotAppendsDriverLinesAndLeavesTheTraceUnpaused) {
    StartWithEveryCategory();
    // Gives the driver something to trace, so that the snapshot has new lines to append.
    Ok("command get_device_state device 0");
    std::string before = ReadFile("trace.out");
    Menu("22\n99\n");
    std::string after = ReadFile("trace.out");
    ASSERT_GT(after.size(), before.size()) << Out();
    // The old text must be the beginning of the new one, which shows that the file was appended to
    // and not rewritten.
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    uint32_t flags = DriverFlags();
    // A snapshot pauses a running trace while it reads. Afterwards the pause must be gone and the
    // categories still on.
    EXPECT_EQ(flags & DD_TRACE_PAUSE, 0u);
    EXPECT_NE(flags & DD_TRACE_COMMON, 0u);
}

TEST_F(LiveTraceMenu, SnapshotWithTheTraceOffDoesNotPause) {
    Menu("21\n99\n");
    // Makes the tool print its trace requests, so that the absence of a pause request can be seen
    // in the output.
    lc_.tv.trace = true;
    Menu("22\n99\n");
    std::string out = Out();
    EXPECT_EQ(out.find("TTRACE set pause"), std::string::npos) << out;
    EXPECT_NE(out.find("TTRACE request report 0x2 \n"), std::string::npos) << out;
    EXPECT_EQ(DriverFlags() & DD_TRACE_PAUSE, 0u);
}

TEST_F(LiveTraceMenu, RawReportWithoutDumpHasNoDumpSection) {
    Menu("19\n99\n");
    Menu("21\n50\n4\n272144\n5\n\n9\n99\n");
    std::string text = ReadFile("trace.out");
    EXPECT_NE(text.find("***** Trace Report Control Info *****\n"), std::string::npos) << Out();
    EXPECT_NE(text.find("\n***** Trace Report End Raw *****\n"), std::string::npos);
    // No dump was asked for in the script, so the report runs from its control information to its
    // end mark without that section.
    EXPECT_EQ(text.find("Begin Dump"), std::string::npos);
}

TEST_F(LiveTraceMenu, NewDefaultOutputTruncatesTraceOut) {
    StartWithEveryCategory();
    Ok("command get_device_state device 0");
    Menu("22\n99\n");
    ASSERT_FALSE(ReadFile("trace.out").empty());
    // The blank line in the script accepts the default name, and opening it as a new output
    // empties the file at once.
    Menu("50\n8\n4\n\n99\n");
    EXPECT_EQ(ReadFile("trace.out"), "");
    // A name that cannot be opened keeps the output.
    Menu("50\n8\n4\nno/such/folder/t.out\n99\n");
    EXPECT_NE(Err().find("plindor error opening file >no/such/folder/t.out<\n"), std::string::npos) << Err();
    // A failed open must leave the name as it was, and the snapshot after it shows that the old
    // output can still be written.
    EXPECT_EQ(lc_.trace.output_name, "trace.out");
    Ok("command get_device_state device 0");
    Menu("22\n99\n");
    EXPECT_FALSE(ReadFile("trace.out").empty());
}

TEST_F(LiveTraceMenu, EventLogItemsAreRefused) {
    // The blank lines after 11 and 12 answer the "enter to continue" prompts; without them the
    // next item number would be swallowed.
    Menu("50\n11\n\n12\n\n99\n");
    std::string out = Out();
    EXPECT_NE(out.find("error, cannot enable Eventlog Flag.\nrc = -1  enter to continue: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error, cannot disable Eventlog Flag.\nrc = -1  enter to continue: "),
              std::string::npos);
}

TEST_F(LiveTraceMenu, EndOfInputReturns) {
    Menu("19\n");
    // With no input at all the menu has to return by itself. A loop that kept asking would hang
    // here, so reaching the end of the test is the check.
    Menu("");
    SUCCEED();
}

} // namespace

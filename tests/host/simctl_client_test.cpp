// simctl's own side against the tests' small machine (a 1 MiB disk behind
// "\\.\PhysicalDrive0"): the block pattern and its check, the verified load,
// the flap's choice of link, the event log and a machine that is not there.
#include "simctl_client.h"

#include "simctl_test_support.h"

#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace {

using hosttest::Capture;
using win32test::Answer;
using win32test::MachineTest;

// The arguments after the block are the disk, the block number and the write number. Each of the
// first three refusals changes one of them, so all three have to count in the match.
TEST(SimctlPatternTest, ABlockMatchesOnlyItsOwnDiskBlockAndWrite) {
    uint8_t block[simctl::kPatternBlock];
    simctl::FillPattern(block, 2, 4096, 77);
    EXPECT_TRUE(simctl::PatternMatches(block, 2, 4096, 77));
    EXPECT_FALSE(simctl::PatternMatches(block, 3, 4096, 77)); // another disk's
    EXPECT_FALSE(simctl::PatternMatches(block, 2, 4097, 77)); // a misplaced block
    EXPECT_FALSE(simctl::PatternMatches(block, 2, 4096, 76)); // a stale write
    // The offsets sample the block's parts: 0 lies in the OSTRLOAD mark, 27 is the last byte of
    // the write number kept at 20 to 27, 28 is the first byte after it, and 511 is near the far
    // end. A single flipped bit must be noticed.
    for (size_t at : {0u, 9u, 27u, 28u, 300u, 511u}) {
        uint8_t spoiled[simctl::kPatternBlock];
        std::memcpy(spoiled, block, sizeof(block));
        spoiled[at] ^= 0x01;
        EXPECT_FALSE(simctl::PatternMatches(spoiled, 2, 4096, 77)) << "byte " << at;
    }
}

TEST(SimctlFlapTest, PicksOnlyLinksThatAreUpAndNotTheLastWayToALun) {
    // Two of the four links qualify: B0 has failed, and X0 is up but marked last. Eight picks in a
    // row must reach both of the others and nothing else, however the pick number is turned into a
    // choice.
    const std::string links = "fc0 A0 up\nfc0 B0 failed\nfc0 X0 up last\niscsi0 A1 up\n";
    std::set<std::string> picked;
    for (uint64_t pick = 0; pick < 8; ++pick) {
        auto link = simctl::PickFlapLink(links, pick);
        ASSERT_TRUE(link.has_value());
        picked.insert(link->first + " " + link->second);
    }
    EXPECT_EQ((std::set<std::string>{"fc0 A0", "iscsi0 A1"}), picked);
    EXPECT_FALSE(simctl::PickFlapLink("fc0 A0 up last\nfc0 B0 failed\n", 0).has_value());
    EXPECT_FALSE(simctl::PickFlapLink("", 3).has_value());
}

TEST(SimctlLoadLineTest, IsExactlyTheDocumentedLine) {
    // The values are given by position: ok, failed, corrupt, iops and the longest time in ms.
    // Moving a member of that struct changes what this line means.
    EXPECT_EQ("load: 120 ok, 2 failed, 1 corrupt, 40 iops, max 7 ms", simctl::LoadLine({120, 2, 1, 40, 7}));
    EXPECT_EQ("load: 0 ok, 0 failed, 0 corrupt, 0 iops, max 0 ms", simctl::LoadLine({}));
}

class SimctlMachineTest : public MachineTest {
protected:
    // Lets a load measure the disk; without this answer RunLoad refuses to start. Call it after
    // StartMachine, since it installs its handler through server_.
    void AnswerDiskLength() {
        server_->OnIoctl(IOCTL_DISK_GET_LENGTH_INFO, [](const machineproto::Request&, int&) {
            GET_LENGTH_INFORMATION length{};
            length.Length.QuadPart = win32test::TestServer::kDiskSize;
            Answer a;
            const auto* p = reinterpret_cast<const uint8_t*>(&length);
            a.output.assign(p, p + sizeof(length));
            a.information = sizeof(length);
            return a;
        });
    }
};

// Two threads share the disk, each in a half of its own; every read is checked.
TEST_F(SimctlMachineTest, VerifiedLoadWritesThePatternAndReadsItBackWhole) {
    StartMachine();
    AnswerDiskLength();
    simctl::LoadOptions options;
    options.threads = 2;
    options.verify = true;
    options.seconds = 600; // the rounds end it
    options.rounds = 25;
    simctl::LoadResult result;
    std::string error;
    Capture log;
    ASSERT_TRUE(simctl::RunLoad(options, log.file(), &result, &error)) << error;
    // Rounds are counted per thread: 2 threads times 25 rounds times 2 requests is 100.
    EXPECT_EQ(2u * 25u * 2u, result.ok); // a write and a read each round
    EXPECT_EQ(0u, result.failed);
    EXPECT_EQ(0u, result.corrupt);
    EXPECT_GE(result.maxMs, 1u) << "a request that took any time shows as at least 1 ms";
    EXPECT_FALSE(result.machineGone);
    EXPECT_EQ("", log.Text());

    // What is on the disk is the pattern: every written block names itself.
    std::vector<uint8_t> disk = server_->Disk();
    size_t written = 0;
    for (size_t lba = 0; lba < disk.size() / simctl::kPatternBlock; ++lba) {
        const uint8_t* block = disk.data() + lba * simctl::kPatternBlock;
        // The load need not fill the disk, so blocks without the mark are passed over as never
        // written.
        if (std::memcmp(block, "OSTRLOAD", 8) != 0)
            continue;
        uint64_t generation = 0;
        // The write number is read from the block, as the test does not know which write came last
        // there. The disk and lba come from outside, so a misplaced block still fails. Offset 20
        // is not a multiple of 8, hence memcpy.
        std::memcpy(&generation, block + 20, 8);
        EXPECT_TRUE(simctl::PatternMatches(block, 0, lba, generation)) << "block " << lba;
        ++written;
    }
    // Without this, a disk with no marked block at all would pass the loop.
    EXPECT_GT(written, 0u);
}

// --size: every request of that size, at a multiple of it, and only on disks whose blocks it fills whole.
TEST_F(SimctlMachineTest, LoadOfAFixedSizeSendsOnlyThatSizeAtMultiplesOfIt) {
    StartMachine();
    AnswerDiskLength();
    DWORD blockSize = 512;
    // blockSize is captured by reference, so the change to 4096 further down alters the answer
    // without a new handler. The variable has to live for as long as requests may arrive.
    server_->OnIoctl(IOCTL_DISK_GET_DRIVE_GEOMETRY, [&blockSize](const machineproto::Request&, int&) {
        DISK_GEOMETRY geometry{};
        geometry.BytesPerSector = blockSize;
        Answer a;
        const auto* p = reinterpret_cast<const uint8_t*>(&geometry);
        a.output.assign(p, p + sizeof(geometry));
        a.information = sizeof(geometry);
        return a;
    });
    for (uint32_t size : {512u, 1536u, 65536u}) {
        SCOPED_TRACE(size);
        // The frame log keeps growing over the whole test, so this index marks where the current
        // size's requests begin.
        const size_t before = server_->Frames().size();
        simctl::LoadOptions options;
        options.threads = 2;
        options.verify = true;
        options.seconds = 600;
        options.rounds = 20;
        options.size = size;
        simctl::LoadResult result;
        std::string error;
        Capture log;
        ASSERT_TRUE(simctl::RunLoad(options, log.file(), &result, &error)) << error;
        EXPECT_EQ(2u * 20u * 2u, result.ok);
        EXPECT_EQ(0u, result.corrupt);
        EXPECT_EQ("", log.Text());
        const std::vector<std::vector<uint8_t>> frames = server_->Frames();
        size_t transfers = 0;
        for (size_t f = before; f < frames.size(); ++f) {
            machineproto::Request request;
            ASSERT_EQ(machineproto::Result::Ok, machineproto::DecodeRequest(frames[f], &request));
            const machineproto::RequestHeader& h = request.header;
            if (h.op != machineproto::Op::Write && h.op != machineproto::Op::Read)
                continue;
            // A write's length is that of its input, a read's that of the output it asks for. For
            // 1536 the offsets allowed next are 0, 1536, 3072 and so on.
            EXPECT_EQ(size, h.op == machineproto::Op::Write ? h.inLen : h.outLen);
            EXPECT_EQ(0u, h.offset % size) << h.offset;
            ++transfers;
        }
        EXPECT_EQ(2u * 20u * 2u, transfers);
    }

    // The handler now reports 4096-byte blocks, of which 512 is an eighth. The option is well
    // formed and only the disk rules it out, hence status 1 and not the 2 of a usage error.
    blockSize = 4096;
    Capture out, err;
    EXPECT_EQ(1, simctl::Run({"load", "--size", "512", "--seconds", "1"}, out.file(), err.file()));
    EXPECT_EQ("simctl: load: \\\\.\\PhysicalDrive0 has blocks of 4096 bytes; --size 512 is not a whole "
              "number of them\n",
              err.Text());
}

TEST_F(SimctlMachineTest, LoadWithoutADiskItCanMeasureDoesNotStart) {
    StartMachine(); // the disk does not answer its length
    simctl::LoadOptions options;
    options.rounds = 1;
    simctl::LoadResult result;
    std::string error;
    Capture log;
    // RunLoad is called directly, so the message lacks the "simctl: " and the newline that Run
    // puts around it.
    EXPECT_FALSE(simctl::RunLoad(options, log.file(), &result, &error));
    EXPECT_EQ("load: cannot read the length of \\\\.\\PhysicalDrive0 (error 1)", error);
}

TEST_F(SimctlMachineTest, LoadOfANamedDiskThatIsNotThereSaysSo) {
    StartMachine();
    AnswerDiskLength();
    Capture out, err;
    // Disk 0 is there and 5 is not: a named disk that is missing fails the command rather than
    // being left out.
    EXPECT_EQ(1, simctl::Run({"load", "--disks", "0,5", "--seconds", "1"}, out.file(), err.file()));
    EXPECT_EQ("simctl: load: cannot open \\\\.\\PhysicalDrive5: the machine at " + root_ +
                  " has no such device\n",
              err.Text());
}

// A refusal names the option and says what is wrong with it.
TEST_F(SimctlMachineTest, LoadOptionsAreCheckedBeforeAnythingRuns) {
    struct Row {
        std::vector<std::string> args;
        const char* said;
    };
    // Many rows sit at the edge of a rule: 0 and 257 lie just outside 1 to 256. For --size, 4097
    // is in range but no multiple of 512, while 0 and 131072 are multiples out of range. After
    // --verify, which takes no value, the missing one belongs to --threads.
    const Row rows[] = {
        {{"load", "--threads", "0"},
         "load: --threads takes a whole number of threads from 1 to 256, not '0'"},
        {{"load", "--threads", "257"},
         "load: --threads takes a whole number of threads from 1 to 256, not '257'"},
        {{"load", "--threads", "2.5"},
         "load: --threads takes a whole number of threads from 1 to 256, not '2.5'"},
        {{"load", "--threads", "four"},
         "load: --threads takes a whole number of threads from 1 to 256, not 'four'"},
        {{"load", "--seconds", "0"}, "load: --seconds takes a number of seconds above 0, not '0'"},
        {{"load", "--seconds", "inf"}, "load: --seconds takes a number of seconds above 0, not 'inf'"},
        {{"load", "--flap", "-1"}, "load: --flap takes a number of seconds above 0, not '-1'"},
        {{"load", "--seconds"}, "load: --seconds needs a value (simctl --help)"},
        {{"load", "--verify", "--threads"}, "load: --threads needs a value (simctl --help)"},
        {{"load", "--disks", "a"}, "load: --disks takes disk numbers, separated by commas"},
        {{"load", "--disks", "0,-1"}, "load: --disks takes disk numbers, separated by commas"},
        {{"load", "--size", "4097"},
         "load: --size takes a number of bytes from 512 to 65536 that is a multiple of 512, not '4097'"},
        {{"load", "--size", "0"},
         "load: --size takes a number of bytes from 512 to 65536 that is a multiple of 512, not '0'"},
        {{"load", "--size", "131072"},
         "load: --size takes a number of bytes from 512 to 65536 that is a multiple of 512, not '131072'"},
        {{"load", "--size"}, "load: --size needs a value (simctl --help)"},
        {{"load", "--queue", "0"}, "load: --queue takes a whole number of requests from 1 to 64, not '0'"},
        {{"load", "--queue", "65"}, "load: --queue takes a whole number of requests from 1 to 64, not '65'"},
        {{"load", "--queue"}, "load: --queue needs a value (simctl --help)"},
        {{"load", "--fast"}, "load: unknown option '--fast' (simctl --help)"},
    };
    // No machine is started in this test, so status 2 with the option's message shows that the
    // arguments are checked before one is needed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.said);
        Capture out, err;
        EXPECT_EQ(2, simctl::Run(row.args, out.file(), err.file()));
        EXPECT_EQ(std::string("simctl: ") + row.said + "\n", err.Text());
        EXPECT_EQ("", out.Text());
    }
}

// When simhost goes away under the load, the load ends at once with the
// reason instead of failing every request until its deadline.
TEST_F(SimctlMachineTest, LoadEndsWithTheReasonWhenTheMachineGoesAway) {
    StartMachine();
    AnswerDiskLength();
    Capture out, err;
    int status = -1;
    std::thread load([&] { status = simctl::Run({"load", "--seconds", "120"}, out.file(), err.file()); });
    // Once the load writes and reads, the machine stops.
    auto loading = [&] {
        // Whatever does not decode, such as an empty frame before the first request, counts as not
        // yet loading.
        const std::vector<uint8_t> frame = server_->LastFrame();
        machineproto::Request request;
        return machineproto::DecodeRequest(frame, &request) == machineproto::Result::Ok &&
               (request.header.op == machineproto::Op::Write || request.header.op == machineproto::Op::Read);
    };
    // Stopping before a transfer was seen could catch the load while it is still opening or
    // measuring the disk, which fails with other messages.
    while (!loading())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StopMachine();
    // The thread writes status and both captures through references, so they may be read only once
    // it has ended.
    load.join();
    EXPECT_EQ(1, status);
    EXPECT_EQ("simctl: load: the machine at " + root_ + " went away during the load (simhost stopped)\n",
              err.Text());
    // A find result of 0 means the output begins with the summary line, which is printed even
    // though the load failed.
    EXPECT_EQ(0u, out.Text().find("load: ")) << out.Text();
}

TEST_F(SimctlMachineTest, EventsPrintsTheMachinesLogAsItStands) {
    // No machine is started: events reads the file under root_, so it works while simhost is down
    // and fails here only for want of the file.
    Capture missing, missingErr;
    EXPECT_EQ(1, simctl::Run({"events"}, missing.file(), missingErr.file()));
    EXPECT_EQ("simctl: no event log at " + root_ + "/events.log (has simhost run on this machine root?)\n",
              missingErr.Text());

    const std::string log = "2026-12-17 04:00:00.001  Warning  0x80040064  OstrelDSM  path offline\n"
                            "2026-12-17 04:00:09.250  Informational  0x40040065  OstrelDSM  path online\n";
    // The temporary stream closes at the end of this statement, so the whole log is in the file
    // before Run reads it.
    std::ofstream(root_ + "/events.log") << log;
    Capture out, err;
    EXPECT_EQ(0, simctl::Run({"events"}, out.file(), err.file()));
    EXPECT_EQ(log, out.Text());
}

TEST_F(SimctlMachineTest, ACommandWithNoMachineIsOneLineAndAFailure) {
    Capture out, err;
    EXPECT_EQ(1, simctl::Run({"fail", "link", "fc0", "A0"}, out.file(), err.file()));
    EXPECT_EQ("simctl: cannot open \\\\.\\SimCtl: no machine answers at " + root_ +
                  " (is simhost running?)\n",
              err.Text());
    EXPECT_EQ("", out.Text());
}

TEST_F(SimctlMachineTest, HelpNamesEveryCommand) {
    Capture out, err;
    EXPECT_EQ(0, simctl::Run({"--help"}, out.file(), err.file()));
    // The match is by plain substring. "load [" takes in the bracket, so a mention of load
    // elsewhere in the help is not enough.
    for (const char* command :
         {"status",       "links",           "fail link",       "restore link",    "fail hba",
          "fail port",    "fail controller", "remove path",     "return path",     "inject lun",
          "inject path",  "clear FAULT",     "access LUN",      "transfer LUN",    "reservations LUN",
          "peer reserve", "peer register",   "peer pr-reserve", "peer pr-release", "peer preempt",
          "peer clear",   "load [",          "--flap",          "events"}) {
        EXPECT_TRUE(hosttest::Has(out.Text(), command)) << command;
    }
}

} // namespace

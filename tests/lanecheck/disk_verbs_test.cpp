// The disk verbs on a temporary image file: sequential and random transfers,
// the self-checking pattern, open and close, and the transfers' guards.
#include "lanecheck_fixture.h"
#include "pattern.h"
#include "verbs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Sectors 0 to 63, so 64 * 512 = 32768 bytes. Tests that need whole-image reads stay inside this
// range; a test that writes beyond it makes the file grow.
constexpr int kImageSectors = 64;

// Each test gets its own zero-filled image and drives the tool with script lines given to Process.
// Results are checked in three places: the state in lc_.tv, the text from Out(), and the bytes on
// the image. The "result" clause in a line states the outcome the test wants, so batch_rc stays 0
// even for a transfer that fails as expected.
class DiskVerbs : public LanecheckTest {
protected:
    void SetUp() override {
        LanecheckTest::SetUp();
        WriteFile("disk.img", std::string(kImageSectors * 512, '\0'));
    }
    void TearDown() override {
        // A test may end with the device open or closed, so the handle is compared first. Closing
        // goes straight to CloseHandle, with no script line and no output, and comes before the
        // base class tears down.
        if (lc_.tv.handle != INVALID_HANDLE_VALUE)
            CloseHandle(lc_.tv.handle);
        LanecheckTest::TearDown();
    }
    void Open(const char* mode = "RW") {
        Process(std::string("command open disk.img ") + mode + " result rc >= 0");
        // A fatal assertion in a helper returns from the helper alone; the calling test carries on
        // with its next line. The first failure reported is therefore the one to look at.
        ASSERT_EQ(lc_.tv.batch_rc, 0) << Out() << Console();
    }
    // Runs a line and expects the batch still running.
    void Ok(const std::string& line) {
        // Also used for commands that must fail: "result rc == -1" holds when the transfer fails,
        // and the batch goes on.
        Process(line);
        ASSERT_EQ(lc_.tv.batch_rc, 0) << line << "\n" << Out() << Console();
    }
    // Rereads the whole image on each call, so it sees what the last command wrote. The cast comes
    // before the multiplication so that the offset is computed in size_t. An offset past the end
    // of the file makes substr throw.
    std::string Sector(int sector) {
        return ReadFile("disk.img").substr(static_cast<size_t>(sector) * 512, 512);
    }
    // One sector read where it lies, for an image too large to read whole.
    std::string SectorAt(int64_t sector) {
        std::string record(512, '\0');
        int fd = ::open(Path("disk.img").c_str(), O_RDONLY | O_CLOEXEC);
        // The 64-bit sector keeps the byte offset exact: sector 2147483649 lies at 1099511628288.
        // A failed open gives -1 here without trying the read.
        ssize_t got = fd < 0 ? -1 : ::pread(fd, record.data(), record.size(), sector * 512);
        if (fd >= 0)
            ::close(fd);
        // An error leaves an empty string and a short read a shorter one, so the caller must check
        // for 512 bytes before looking at the contents.
        record.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return record;
    }

    // "%2.2x" of the first 8 bytes of a sector's pattern with its stamp.
    static std::string PatternHead(int32_t sector, int32_t stamp) {
        // A fresh generator is enough only as long as the pattern depends on sector and stamp
        // alone. The tool's own generator may be in another state when it writes the same record.
        lanecheck::Generator g;
        uint8_t record[512];
        lanecheck::lay_pattern(record, sizeof record, sector, stamp, g);
        char text[64];
        // Eight bytes of two digits and a space make 24 characters, and the dots and newline bring
        // it to 28, well within the buffer. The tool's transfer lines end in this same form, so
        // callers append it to their expected text.
        std::snprintf(text, sizeof text, "%2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x ...\n", record[0],
                      record[1], record[2], record[3], record[4], record[5], record[6], record[7]);
        return text;
    }
};

TEST_F(DiskVerbs, WriteThreeRecordsFromTenLeavesSeekThirteen) {
    Open();
    Ok("set block_seek = 10");
    // rc is the byte count of one transfer, not of the command: three records still give 512, not
    // 1536.
    Ok("command write records = 3 result rc == 512");
    // The position is the next sector to transfer: 10 + 3 records = 13.
    EXPECT_EQ(lc_.tv.seek_sector, 13);
    std::string out = Out();
    EXPECT_NE(out.find("wrote 512 bytes, sector = 10, data = 10, " + PatternHead(10, 10)), std::string::npos)
        << out;
    // The leading " ... " line has a space before its newline, unlike the end of a pattern line.
    // Matching it together with sector 12 shows that the last record's line directly follows the
    // line of dots.
    EXPECT_NE(out.find(" ... \nwrote 512 bytes, sector = 12, data = 12, " + PatternHead(12, 12)),
              std::string::npos)
        << out;
    // The records on the image carry their sector numbers.
    for (int sector = 10; sector < 13; ++sector) {
        uint32_t stamp;
        // The stamp is the first four bytes of the record, in the machine's byte order. memcpy
        // avoids reading an integer through a char pointer.
        std::memcpy(&stamp, Sector(sector).data(), 4);
        EXPECT_EQ(stamp, static_cast<uint32_t>(sector));
    }
    // The sector after the last record is still zero, so the write stopped at its count.
    EXPECT_EQ(Sector(13), std::string(512, '\0'));
}

TEST_F(DiskVerbs, ReadVerifyPassesThenFailsAfterADataWrite) {
    Open();
    Ok("set block_seek = 4");
    Ok("command write records = 5");
    // The write left the position at 4 + 5 = 9; without going back, the verify would read sectors
    // that were never written.
    Ok("set block_seek = 4");
    // data is the stamp of the last record read, here sector 8 of sectors 4 to 8.
    Ok("command read_verify records = 5 result rc == 512 data == 8");
    // Reads and writes add to the same total: five records written and five read.
    EXPECT_DOUBLE_EQ(lc_.tv.bytes_transferred, 10 * 512);

    Ok("set block_seek = 4");
    // An explicit data value replaces the sector number as the stamp, so sector 4 now carries 7
    // and no longer matches what read_verify expects.
    Ok("command write records = 2 data = 7");
    Ok("set block_seek = 4");
    Process("command read_verify records = 5 result rc == -1");
    EXPECT_EQ(lc_.tv.batch_rc, 0) << Console();
    EXPECT_NE(Out().find("read_verify failed for 512 bytes, expected data = 4, data read = 7 \n"),
              std::string::npos);
    // The verify stops at the first bad record. The position has moved past sector 4 only,
    // although five records were asked for.
    EXPECT_EQ(lc_.tv.seek_sector, 5);
}

TEST_F(DiskVerbs, ReadVerifyReportsTheFirstDifferentByte) {
    Open();
    Ok("command write");
    std::string image = ReadFile("disk.img");
    // Byte 77 lies beyond the four stamp bytes, so the stamp still matches and the byte comparison
    // has to find the difference. XOR with 0xFF changes the byte whatever its value.
    image[77] = static_cast<char>(image[77] ^ 0xFF);
    Ok("command close");
    WriteFile("disk.img", image);
    Open();
    Ok("set block_seek = 0");
    Process("command read_verify result rc == -1");
    // A second XOR restores the byte that the pattern holds. The casts to uint8_t keep a negative
    // char from being printed by %x with leading ff digits.
    uint8_t expected = static_cast<uint8_t>(image[77] ^ 0xFF);
    char line[128];
    std::snprintf(line, sizeof line, "block 0 verify failed at byte 77, expected %x, read %x \n", expected,
                  static_cast<uint8_t>(image[77]));
    EXPECT_NE(Out().find(line), std::string::npos) << Out();
}

TEST_F(DiskVerbs, RandomReadRightAfterOpenReadsSectorZero) {
    Open();
    Ok("command random_read blocks = 5 result rc == 512");
    std::string out = Out();
    // The image is all zero, so both the stamp and the first bytes shown are zero.
    EXPECT_NE(out.find("read 512 bytes, sector = 0, data = 0, 00 00"), std::string::npos) << out;
    // As a prefix this also matches sectors 10 to 19.
    EXPECT_EQ(out.find("sector = 1"), std::string::npos);
}

TEST_F(DiskVerbs, RandomWriteThenRandomReadStayInsideTheRange) {
    Open();
    Ok("set block_max = 60");
    Ok("command random_write blocks = 20 result rc == 512");
    Ok("command random_read blocks = 20 result rc >= 512");
    // block_max is itself an allowed sector: 60 passes, 61 does not. Both are inside the 64-sector
    // image.
    EXPECT_LT(lc_.tv.last_transfer_sector, 61);
}

// The sequential position counts past 2^31 and every line names sectors in
// full; a record's stamp is its sector's low 32 bits, which read_verify
// expects back.  The image is sparse: only the records written take room.
TEST_F(DiskVerbs, SequentialTransfersCountPastTwoToTheThirtyOne) {
    // Two below 2^31, so the four records are 2147483646 to 2147483649 and the step over 2^31
    // falls in the middle of the run.
    constexpr int64_t kFirst = 2147483646;
    Open();
    Ok("set block_seek = 2147483646");
    Ok("command write records = 4 result rc == 512");
    EXPECT_EQ(lc_.tv.seek_sector, kFirst + 4);
    EXPECT_EQ(lc_.tv.last_transfer_sector, kFirst + 3);
    std::string out = Out();
    EXPECT_NE(out.find("wrote 512 bytes, sector = 2147483646, data = 2147483646, "), std::string::npos)
        << out;
    // The sector is printed as 64 bits and the stamp as signed 32 bits: 2147483649 - 4294967296 =
    // -2147483647.
    EXPECT_NE(out.find(" ... \nwrote 512 bytes, sector = 2147483649, data = -2147483647, "),
              std::string::npos)
        << out;
    for (int64_t sector = kFirst; sector < kFirst + 4; ++sector) {
        std::string record = SectorAt(sector);
        ASSERT_EQ(record.size(), 512u) << sector;
        uint32_t stamp;
        std::memcpy(&stamp, record.data(), 4);
        EXPECT_EQ(stamp, static_cast<uint32_t>(sector)) << sector;
    }

    Ok("set block_seek = 2147483646");
    Ok("command read_verify records = 4 result rc == 512 data == -2147483647");
    EXPECT_EQ(lc_.tv.seek_sector, kFirst + 4);
    out = Out();
    EXPECT_NE(out.find("read 512 bytes, sector = 2147483646, data = 2147483646, "), std::string::npos) << out;
    EXPECT_NE(out.find(" ... \nread 512 bytes, sector = 2147483649, data = -2147483647, "), std::string::npos)
        << out;
    // A position cut to 32 bits would print as a negative sector. The search includes the word
    // "sector" because the data field is rightly negative here.
    EXPECT_EQ(out.find("sector = -"), std::string::npos) << out;
    lanecheck::settings(lc_, lc_.io.out);
    EXPECT_NE(Out().find("seek block=2147483650 \n"), std::string::npos) << Out();
}

// A disk's highest address may pass 2^48: the random sector is the exact
// share of it that the generator's value gives, never a wrapped product.
TEST_F(DiskVerbs, RandomSectorsOfAVeryLargeDiskAreExact) {
    // The device size below is 32767 units of 2^36 sectors, so a generator value r must select
    // exactly r * 2^36. Multiplying r by the full size first could reach about 2^66, too large for
    // 64 bits.
    constexpr int64_t kUnit = int64_t{1} << 36;
    Open();
    for (bool write : {false, true}) {
        lc_.tv.sectors_on_device = 32767 * kUnit;
        lc_.generator.srand(12345);
        // The copy is taken after seeding and before the command, so its first value is the one
        // the verb draws for its sector. A verb that used the generator for something else first
        // would fail here.
        lanecheck::Generator same = lc_.generator;
        const int64_t sector = same.rand() * kUnit;
        // Process rather than Ok, because the transfer itself may fail so far beyond the image;
        // the test looks at the chosen sector alone.
        Process(write ? "command random_write blocks = 1" : "command random_read blocks = 1");
        EXPECT_EQ(lc_.tv.last_transfer_sector, sector) << write;
        EXPECT_NE(Out().find("sector = " + std::to_string(sector) + ", "), std::string::npos) << Out();
    }
}

TEST_F(DiskVerbs, DisplayBlock) {
    Open();
    Ok("command write");
    Ok("command display_block result rc == 0");
    std::string out = Out();
    // The write has moved the position on to sector 1, yet the block shown is sector 0, the one
    // last transferred. Its first four bytes are the stamp 0.
    EXPECT_NE(out.find("Contents of sector 0 \n bytes 0000-0015: 00 00 00 00 "), std::string::npos) << out;
    EXPECT_NE(out.find(" bytes 0496-0511: "), std::string::npos);
    EXPECT_NE(out.find("End contents of sector 0 \n"), std::string::npos);
    // Rows hold 16 bytes, so the row 0496-0511 ends the 512-byte sector and no further row may
    // follow.
    EXPECT_EQ(out.find(" bytes 0512-"), std::string::npos);
}

TEST_F(DiskVerbs, OpenOfAMissingFileStaysClosed) {
    Ok("command open missing.img RO result rc == -1 cc == ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(lc_.tv.handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(Out().find("analyze return_error cc 2 (ERROR_FILE_NOT_FOUND)"), std::string::npos) << Out();
    // The failed open must leave nothing behind that would stop the next one.
    Open("RO");
}

// errno is named among the errno names, the system error among the codes.
TEST_F(DiskVerbs, AFailedOpenNamesItsErrno) {
    // Opening a directory for writing fails with EISDIR whoever runs the test, so no file
    // permissions are needed. It also tells the two codes apart: errno is 21 while the system
    // error is 5. For a missing file both are 2.
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    Ok("command open folder RW result rc == -1 err == EISDIR cc == ERROR_ACCESS_DENIED");
    EXPECT_NE(Out().find("analyze return code -1  errno 21 (EISDIR) \n    error value 0 (Successful)"),
              std::string::npos)
        << Out();
    Ok("command open missing.img RO result rc == -1 err == ENOENT");
    EXPECT_NE(Out().find("errno 2 (ENOENT)"), std::string::npos) << Out();
}

TEST_F(DiskVerbs, OpenWhileOpenAndCloseWhileClosed) {
    Ok("command close result rc == 0");
    EXPECT_NE(Out().find("lanecheck error execute_command already closed\n"), std::string::npos);
    Open();
    // The second open is reported but is no failure: rc is 0 and the batch goes on. The close
    // below then has a single handle to release.
    Ok("command open disk.img RW result rc == 0");
    EXPECT_NE(Out().find("lanecheck error in execute_command, device already open.\n"), std::string::npos);
    Ok("command close result rc == 0");
    EXPECT_EQ(lc_.tv.handle, INVALID_HANDLE_VALUE);
}

TEST_F(DiskVerbs, WriteOnAReadOnlyHandleIsAccessDenied) {
    Open("RO");
    // 5 is ERROR_ACCESS_DENIED, given as a number where other tests use names. The residual equals
    // the full record because nothing was written.
    Ok("command write result rc == -1 cc == 5 resid == 512");
    EXPECT_NE(Out().find("Error writing 512 bytes, sector = 0, data = 0 \n"), std::string::npos) << Out();
}

TEST_F(DiskVerbs, VerbsWithoutAHandle) {
    const char* lines[] = {"command read",
                           "command write",
                           "command read_verify",
                           "command random_read",
                           "command random_write",
                           "command device_capacity",
                           "command get_inquiry device 0"};
    for (const char* line : lines)
        Ok(std::string(line) + " result rc == 0");
    std::string out = Out();
    size_t count = 0;
    // Each search starts one character after the last match, so every occurrence is counted once.
    for (size_t at = out.find("execute_command device closed\n"); at != std::string::npos;
         at = out.find("execute_command device closed\n", at + 1))
        ++count;
    // One message for each entry in lines; a verb added there must raise this number.
    EXPECT_EQ(count, 7u);
}

// The record size is blocking_factor * sector_size, and each row gives a product that the verbs
// must refuse.
struct SizeRow {
    int32_t blocking_factor;
    int32_t sector_size; // a device's capacity reply may give any block length
    const char* message;
};

class RecordSizeTest : public DiskVerbs, public ::testing::WithParamInterface<SizeRow> {};

// The record-size message is a syntax error and no verb moves data, the
// random ones included.
TEST_P(RecordSizeTest, MessageAndNoTransfer) {
    Open();
    // Set directly in the state after the open, so the verbs meet the bad size at the time of the
    // transfer.
    lc_.tv.blocking_factor = GetParam().blocking_factor;
    lc_.tv.sector_size = GetParam().sector_size;
    std::string before = ReadFile("disk.img");
    for (const char* line : {"command write", "command read", "command read_verify",
                             "command random_write blocks = 3", "command random_read blocks = 3"}) {
        // The previous verb left -2 here. Clearing it makes each verb prove that it sets the error
        // itself.
        lc_.tv.batch_rc = 0;
        Process(line);
        EXPECT_EQ(lc_.tv.batch_rc, -2) << line;
    }
    EXPECT_EQ(ReadFile("disk.img"), before);
    EXPECT_DOUBLE_EQ(lc_.tv.bytes_transferred, 0);
    EXPECT_EQ(Out().find("bytes, sector ="), std::string::npos) << Out();
    EXPECT_NE(Out().find(GetParam().message), std::string::npos) << Out();
}

// 513 * 512 = 262656 is one sector over the limit of 262144, which is 512 sectors. The second row
// reaches zero through the sector size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RecordSizeTest,
    ::testing::Values(SizeRow{513, 512, "Data transfer size of 262656 exceeds maximum supported 262144 \n"},
                      SizeRow{1, 0, "Data transfer size is 0 \n"}),
    [](const ::testing::TestParamInfo<SizeRow>& row) {
        return "Blocking" + std::to_string(row.param.blocking_factor) + "Sector" +
               std::to_string(row.param.sector_size);
    });

// An address the process has not mapped: the transfer fails with
// ERROR_NOACCESS once and the tool does not crash.
uint32_t UnmappedAddress() {
    // Probes one address every 16 MiB, all within 32 bits. The loop ends at 0xF0000000, before the
    // addition could wrap.
    for (uint32_t address = 0x10000000; address < 0xF0000000; address += 0x01000000) {
        if (lanecheck::override_unmapped(address))
            return address;
    }
    // Zero means that no probe found a gap; the caller has to check for it before using the
    // address.
    return 0;
}

TEST_F(DiskVerbs, OverrideAddressFailsOneReadWithNoAccess) {
    uint32_t address = UnmappedAddress();
    ASSERT_NE(address, 0u);
    Open();
    Ok("set buffer = " + std::to_string(address));
    Ok("command read result rc == -1 cc == ERROR_NOACCESS");
    Ok("set block_seek = 0");
    // The override served one read only: this read uses the normal buffer again and succeeds
    // without another "set buffer".
    Ok("command read result rc == 512");
}

} // namespace

namespace {

TEST_F(DiskVerbs, DeviceCapacityOfAFileIsNoScsiDisk) {
    Open();
    lc_.tv.trace = true;
    Ok("command device_capacity result rc == -1");
    std::string out = Out();
    EXPECT_NE(out.find("TTRACE: ps_get_capacity entered.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TTRACE: WINNT ioctl, opcode   =00041018 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("TTRACE: WINNT ioctl, length   =8 \n"), std::string::npos);
    EXPECT_NE(out.find("TTRACE: ioctl struct=\n\t 0  0  0  0  0  0  0  0 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("device is probably not an SCSI disk resource. \n"), std::string::npos);
    EXPECT_NE(out.find("TTRACE: ps_get_capacity exit -1.\n"), std::string::npos);
    EXPECT_NE(out.find("lanecheck error calling ps_get_capacity\n"), std::string::npos);
    // A failed capacity request must leave the sector size alone, since later transfers compute
    // their record size from it.
    EXPECT_EQ(lc_.tv.sector_size, 512);
}

TEST_F(DiskVerbs, TraceLinesOfReadsAndAFailedOpen) {
    lc_.tv.trace = true;
    Ok("command open missing.img RO result rc == -1");
    std::string out = Out();
    // One search string over several lines checks their order and that nothing comes between them.
    // It stops after "Error is ", leaving the wording of the system's message open.
    EXPECT_NE(out.find("TTRACE: ps_open entered. \nps_open file <missing.img> \n"
                       "Error! WINNT CreateFile failed. Last status=0x2 \n"
                       "Error! WINNT CreateFile failed. LastError=2 \n"
                       "       Error is "),
              std::string::npos)
        << out;
    Open();
    Ok("command read result rc == 512");
    out = Out();
    // The read seeks first, even at position 0, and the trace shows the offset as a low and a high
    // half.
    EXPECT_NE(out.find("TTRACE: ps_lseek entered. \nps_lseek to 0 \n        low 0  \n       high 0  \n"
                       "TTRACE: ps_lseek exit. \n"
                       "TTRACE: ps_read entered. \nReadFile read 512 bytes. \nTTRACE: ps_read exit. \n"),
              std::string::npos)
        << out;
}

} // namespace

namespace {

TEST_F(DiskVerbs, OpenOfTheSpecialFile) {
    Process("command open $D RW");
    EXPECT_NE(Out().find("error, no special file given on command line.\n"), std::string::npos) << Out();
    EXPECT_EQ(lc_.tv.batch_rc, -2);
    // The failed open above left -2, which would make the Ok below fail whatever its own command
    // did.
    lc_.tv.batch_rc = 0;
    std::snprintf(lc_.tv.special_file, sizeof lc_.tv.special_file, "disk.img");
    Ok("command open $D RO result rc >= 0");
    EXPECT_NE(Out().find("device file (disk.img) will be opened \nOpen mode: Read only.\n"),
              std::string::npos)
        << Out();
}

TEST_F(DiskVerbs, InvalidOpenModeDoesNotRun) {
    Process("command open disk.img RX result rc == 0");
    EXPECT_NE(Out().find("lanecheck error execute_command invalid open flags\n"
                         "quenfold process error unable to execute\n"),
              std::string::npos)
        << Out();
    // Unlike a misspelt operand, a bad mode stops the verb: the code is the same -2, but the
    // handle stays closed.
    EXPECT_EQ(lc_.tv.batch_rc, -2);
    EXPECT_EQ(lc_.tv.handle, INVALID_HANDLE_VALUE);
}

struct MisspeltRow {
    const char* line;
    const char* message;
};

class MisspeltOperandTest : public DiskVerbs, public ::testing::WithParamInterface<MisspeltRow> {};

// The verb's message with the line from the operand on, a syntax error, and
// the verb still runs without the operand's value (one record).
TEST_P(MisspeltOperandTest, MessageSyntaxErrorAndTheVerbRuns) {
    Open();
    Process(GetParam().line);
    EXPECT_NE(Out().find(GetParam().message), std::string::npos) << Out();
    EXPECT_EQ(lc_.tv.batch_rc, -2);
    // One record of 512 bytes shows both that the verb ran and that the 3 was not taken as its
    // count.
    EXPECT_DOUBLE_EQ(lc_.tv.bytes_transferred, 512);
}

// read_verify reports its operand under the name "read", so its row expects the same text as the
// read row. Test names use the row index because the lines contain spaces, which test names may
// not.
INSTANTIATE_TEST_SUITE_P(
    Verbs, MisspeltOperandTest,
    ::testing::Values(
        MisspeltRow{"command read rows = 3", "read, invalid statement at (rows = 3) "},
        MisspeltRow{"command read_verify rows = 3", "read, invalid statement at (rows = 3) "},
        MisspeltRow{"command write rows = 3", "write, invalid statement at (rows = 3) "},
        MisspeltRow{"command random_read bl0cks = 3", "random_read, invalid statement at (bl0cks = 3) "},
        MisspeltRow{"command random_write bl0cks = 3", "random_write, invalid statement at (bl0cks = 3) "}),
    [](const ::testing::TestParamInfo<MisspeltRow>& row) { return "Row" + std::to_string(row.index); });

} // namespace

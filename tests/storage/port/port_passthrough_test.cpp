// IOCTL_SCSI_PASS_THROUGH: refused as a port refuses it when the block is malformed (and then nothing
// reaches the target), and otherwise run and written back: SCSI status, sense, data and their lengths,
// with Information at the end of what came back.
#include "port_test_support.h"

namespace simport::testing {
namespace {

using PassThroughTest = PortTest;

// Looks into the result's own buffer without copying, so the reference is good only while r lives,
// and the output must hold a whole header.
const SCSI_PASS_THROUGH& Header(const IoctlResult& r) {
    return *reinterpret_cast<const SCSI_PASS_THROUGH*>(r.out.data());
}

TEST_F(PassThroughTest, MalformedBlocksAreRefused) {
    struct Row {
        const char* name;
        // Spoils a block that was valid before the call, so the status can be traced to the row's
        // own change or lengths.
        std::function<void(PassThroughBlock&)> change;
        size_t in;  // input length; 0: the whole block
        size_t out; // output length; 0: the whole block
        NTSTATUS status;
    };
    const size_t all = 0;
    // The unchanged block has 132 bytes: 36 of data at offset 96. So 37 bytes end one past it, and
    // an output of 120 is 12 short. Offset 0xFFFFFFFFFFFFFFF0 plus 36 wraps round to 20, which a
    // plain end-of-data check would let through. A time-out of 108001 seconds is one more than 30
    // hours.
    const Row rows[] = {
        {"length of a 32-bit block", [](PassThroughBlock& b) { b.header().Length = 44; }, all, all,
         STATUS_REVISION_MISMATCH},
        {"no CDB", [](PassThroughBlock& b) { b.header().CdbLength = 0; }, all, all, STATUS_INVALID_PARAMETER},
        {"CDB longer than 16", [](PassThroughBlock& b) { b.header().CdbLength = 17; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"direction 3", [](PassThroughBlock& b) { b.header().DataIn = 3; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"no time-out", [](PassThroughBlock& b) { b.header().TimeOutValue = 0; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"time-out above 30 hours", [](PassThroughBlock& b) { b.header().TimeOutValue = 108001; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"data-in past the output", [](PassThroughBlock& b) { b.header().DataTransferLength = 37; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"data-in at an offset past the output",
         [](PassThroughBlock& b) { b.header().DataBufferOffset = 0xFFFFFFFFFFFFFFF0ULL; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"data inside the header", [](PassThroughBlock& b) { b.header().DataBufferOffset = 40; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"data-in with a short output", [](PassThroughBlock&) {}, all, 120, STATUS_INVALID_PARAMETER},
        {"sense past the output", [](PassThroughBlock& b) { b.header().SenseInfoOffset = 120; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"sense inside the header", [](PassThroughBlock& b) { b.header().SenseInfoOffset = 8; }, all, all,
         STATUS_INVALID_PARAMETER},
        {"input shorter than the header", [](PassThroughBlock&) {}, 55, all, STATUS_INVALID_PARAMETER},
        {"output shorter than the header", [](PassThroughBlock& b) { b.header().DataTransferLength = 0; },
         all, 55, STATUS_BUFFER_TOO_SMALL},
        {"transfer above the adapter's maximum",
         [](PassThroughBlock& b) { b.header().DataTransferLength = 2u << 20; }, all, all,
         STATUS_INVALID_PARAMETER},
    };
    const PathId p = P("fc0", "A0", "kt0");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row so that changes do not add up.
        PassThroughBlock block(Inquiry(36), SCSI_IOCTL_DATA_IN, 36);
        row.change(block);
        Bytes in = block.bytes;
        // 55 is one byte less than the 56-byte header.
        in.resize(row.in ? row.in : block.bytes.size());
        const IoctlResult r =
            Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, in, row.out ? row.out : block.bytes.size());
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.information, 0u);
    }
    // Checked once after all rows: a single command that slipped through would show here, even if
    // its status had looked right.
    EXPECT_TRUE(storage().CommandLog(p).empty()) << "nothing was sent";
}

TEST_F(PassThroughTest, DataOutMustLieInTheInput) {
    const PathId p = P("fc0", "B0", "zqm0");
    PassThroughBlock write(Write10(0, 1), SCSI_IOCTL_DATA_OUT, 512);
    Bytes in = write.bytes;
    // The data starts at 96 and needs 512 bytes, so this input ends one byte early.
    in.resize(96 + 511);
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, in, 96).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, write.bytes, 96).status, STATUS_SUCCESS)
        << "data-out needs no room in the output";
    // The input is complete this time, so only the 96-byte output can cause the refusal.
    PassThroughBlock both(Read10(0, 1), SCSI_IOCTL_DATA_UNSPECIFIED, 512);
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, both.bytes, 96).status, STATUS_INVALID_PARAMETER)
        << "an unspecified direction needs room both ways";
}

TEST_F(PassThroughTest, InquiryIsWrittenBack) {
    PassThroughBlock block(Inquiry(36), SCSI_IOCTL_DATA_IN, 36);
    const IoctlResult r =
        Ioctl(Dev("iscsi0", "A1", "kt0"), IOCTL_SCSI_PASS_THROUGH, block.bytes, block.bytes.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // Information is the end of the data area, 96 + 36 = 132, counted from the start of the block
    // and not just the data moved.
    EXPECT_EQ(r.information, 96u + 36);
    EXPECT_EQ(Header(r).ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(Header(r).SenseInfoLength, 0);
    EXPECT_EQ(Header(r).DataTransferLength, 36u);
    // Vendor and product adjoin: 8 characters of vendor, blanks included, and the first 6 of the
    // product make 14.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out.data()) + 96 + 8, 14), "KORVAL  KT5880");
}

TEST_F(PassThroughTest, CheckConditionIsTheIoctlsSuccess) {
    const PathId p = P("iscsi0", "B1", "kt1");
    // The pending unit attention makes the next TEST UNIT READY fail with CHECK CONDITION, which
    // gives the test real sense data to look at.
    storage().QueueUnitAttention(p, simstor::sense::kReservationsPreempted);
    // TEST UNIT READY as the driver sends it: 56 bytes in, 96 out, sense at 64.
    PassThroughBlock block(TestUnitReady(), SCSI_IOCTL_DATA_IN, 0, 18);
    Bytes in = block.bytes;
    // Only the header goes in. The sense area at 64 lies past the input, which is allowed because
    // sense is written to the output alone.
    in.resize(56);
    const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, in, 96);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Header(r).ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(Header(r).SenseInfoLength, 18);
    EXPECT_EQ(Header(r).DataTransferLength, 0u);
    EXPECT_EQ(r.information, 64u + 18) << "the end of the sense";
    // Fixed-format sense: 0x70 marks a current error, the low half of byte 2 is the sense key (6,
    // unit attention), and bytes 12 and 13 give the code 2A/03 that was queued.
    EXPECT_EQ(r.out[64], 0x70);
    EXPECT_EQ(r.out[64 + 2] & 0x0F, 6);
    EXPECT_EQ(r.out[64 + 12], 0x2A);
    EXPECT_EQ(r.out[64 + 13], 0x03);
    // 0xEE is the filler expected in the untouched output; the byte just behind the 18 of sense
    // must still have it.
    EXPECT_EQ(r.out[64 + 18], 0xEE) << "nothing past the information";

    // A unit attention is reported once, so the same command now succeeds. With neither sense nor
    // data, Information falls back to the header's 56 bytes.
    const IoctlResult again = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, in, 96);
    EXPECT_EQ(Header(again).ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(again.information, 56u);
}

TEST_F(PassThroughTest, SenseIsCutToWhatWasAsked) {
    // The LUN answers this opcode with sense, but the block has room for 8 bytes only. The length
    // is cut to 8 and Information ends at 64 + 8 = 72.
    PassThroughBlock block(Bytes{0xC0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 0, 8);
    const IoctlResult r = Ioctl(Dev("fc0", "A0", "kt1"), IOCTL_SCSI_PASS_THROUGH, block.bytes, 96);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Header(r).SenseInfoLength, 8);
    EXPECT_EQ(r.information, 72u);
}

TEST_F(PassThroughTest, StatusesWithoutSense) {
    const PathId p = P("fc0", "A0", "kt0");
    for (const UCHAR status :
         {SCSISTAT_BUSY, SCSISTAT_RESERVATION_CONFLICT, SCSISTAT_QUEUE_FULL, SCSISTAT_ACA_ACTIVE,
          SCSISTAT_CONDITION_MET, SCSISTAT_INTERMEDIATE, SCSISTAT_COMMAND_TERMINATED}) {
        // Each fault serves one command, so the statuses do not mix. Even BUSY or a reservation
        // conflict leaves the IOCTL itself successful; the caller must read ScsiStatus.
        storage().faults().Add(
            {{.path = p}, simstor::FaultCount::Once(), simstor::FaultAction::Status(status)});
        PassThroughBlock block(TestUnitReady(), SCSI_IOCTL_DATA_IN, 0);
        const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, block.bytes, 96);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(Header(r).ScsiStatus, status);
        EXPECT_EQ(Header(r).SenseInfoLength, 0);
    }
}

TEST_F(PassThroughTest, WrittenByPassThroughReadBySrb) {
    const Bytes data = Pattern(1024, 5);
    // Two blocks of 512 bytes match the 1024-byte transfer. They are written through one HBA and
    // read back through the other, so the data must have reached the LUN both paths share.
    PassThroughBlock write(Write10(77, 2), SCSI_IOCTL_DATA_OUT, 1024);
    std::copy(data.begin(), data.end(), write.data());
    const IoctlResult w = Ioctl(Dev("fc0", "B0", "zqm0"), IOCTL_SCSI_PASS_THROUGH, write.bytes, 96);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(Header(w).DataTransferLength, 1024u);
    EXPECT_EQ(w.information, 96u) << "the data area's end, cut to the output";
    auto r = ReadSrb(Dev("iscsi0", "A1", "zqm0"), 77, 2);
    EXPECT_EQ(r->Data(), data);
}

// A data-out reply reaches the end of its data area, as a data-in one does,
// so a caller that reads its block back finds the parameter list it sent
// there (cut to the output it gave).
TEST_F(PassThroughTest, DataOutReplyReachesTheEndOfItsData) {
    const PathId p = P("fc0", "A0", "kt0");
    const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // PERSISTENT RESERVE OUT, REGISTER AND IGNORE EXISTING KEY, 24 bytes.
    PassThroughBlock reg(Bytes{0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0}, SCSI_IOCTL_DATA_OUT, 24);
    // The service action key starts at byte 8 of the list, which is byte 96 + 8 = 104 of the
    // block, where the check below looks for it.
    std::copy(key.begin(), key.end(), reg.data() + 8);
    // The data ends at 96 + 24 = 120. A larger output of 160 still reports 120, while outputs of
    // 100 and 96 cut the value to their own length.
    const struct {
        size_t out;
        ULONG_PTR information;
    } rows[] = {{96 + 24, 96 + 24}, {96 + 24 + 40, 96 + 24}, {100, 100}, {96, 96}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.out);
        // The same registration is sent for every row. That works because this action ignores a
        // key registered earlier.
        const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, reg.bytes, row.out);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(Header(r).ScsiStatus, SCSISTAT_GOOD);
        EXPECT_EQ(Header(r).DataTransferLength, 24u);
        EXPECT_EQ(r.information, row.information);
        // Only an output that reaches 120 holds the whole list; in the shorter ones the key is cut
        // off or missing.
        if (row.information == 96 + 24) {
            EXPECT_TRUE(std::equal(key.begin(), key.end(), r.out.begin() + 104)) << "the list that was sent";
        }
    }
}

TEST_F(PassThroughTest, ShortAnswersReportWhatMoved) {
    // 255 bytes are asked for and the LUN has 100. That is no error: the transfer length is
    // lowered to 100 and Information ends at 96 + 100 = 196.
    PassThroughBlock block(Inquiry(255), SCSI_IOCTL_DATA_IN, 255);
    const IoctlResult r =
        Ioctl(Dev("fc0", "A0", "zqm1"), IOCTL_SCSI_PASS_THROUGH, block.bytes, block.bytes.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Header(r).DataTransferLength, 100u);
    EXPECT_EQ(r.information, 196u);
}

TEST_F(PassThroughTest, TransportFaultsFailTheIoctl) {
    const PathId p = P("iscsi0", "A1", "kt1");
    // These faults strike below the SCSI level, so there is no SCSI status to hand back and the
    // IOCTL itself fails. An SRB status is translated to an NT status, while an injected NT status
    // is returned as given.
    const struct {
        simstor::FaultAction action;
        NTSTATUS status;
    } rows[] = {
        {simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()), STATUS_DEVICE_NOT_CONNECTED},
        {simstor::FaultAction::Transport(simstor::TransportFault::Timeout()), STATUS_IO_TIMEOUT},
        {simstor::FaultAction::Transport(simstor::TransportFault::NoHba()), STATUS_NO_SUCH_DEVICE},
        {simstor::FaultAction{.srbStatus = SRB_STATUS_NO_DEVICE}, STATUS_DEVICE_DOES_NOT_EXIST},
        {simstor::FaultAction{.ntStatus = 0xC00000A3}, STATUS_DEVICE_NOT_READY},
    };
    for (const auto& row : rows) {
        storage().faults().Add(
            {{.path = p, .ioctl = IOCTL_SCSI_PASS_THROUGH}, simstor::FaultCount::Once(), row.action});
        PassThroughBlock block(Inquiry(36), SCSI_IOCTL_DATA_IN, 36);
        const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, block.bytes, block.bytes.size());
        EXPECT_EQ(r.status, row.status);
        // Nothing is written back on failure, so a caller must not read the header of such a
        // reply.
        EXPECT_EQ(r.information, 0u);
    }
}

TEST_F(PassThroughTest, ThroughThePortByAddress) {
    const PDEVICE_OBJECT fc0 = port().PortDevice(Hba("fc0"));
    const simstor::Path& path = storage().path(P("fc0", "X0", "other0"));
    PassThroughBlock block(Inquiry(36), SCSI_IOCTL_DATA_IN, 36);
    // Sent to the port device, the block has to name its LUN itself through PathId, TargetId and
    // Lun.
    block.header().PathId = path.bus;
    block.header().TargetId = path.targetId;
    block.header().Lun = static_cast<UCHAR>(path.lunNumber);
    IoctlResult r = Ioctl(fc0, IOCTL_SCSI_PASS_THROUGH, block.bytes, block.bytes.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out.data()) + 96 + 8, 5), "QUELL");

    block.header().Lun = 9;
    r = Ioctl(fc0, IOCTL_SCSI_PASS_THROUGH, block.bytes, block.bytes.size());
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    // The good address is put back first, so the last refusal can come only from the removal of
    // the path.
    block.header().Lun = static_cast<UCHAR>(path.lunNumber);
    ASSERT_TRUE(port().RemovePath(P("fc0", "X0", "other0")));
    r = Ioctl(fc0, IOCTL_SCSI_PASS_THROUGH, block.bytes, block.bytes.size());
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE) << "a removed LUN is not found";
}

} // namespace
} // namespace simport::testing

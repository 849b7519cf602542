// The trace report through the control device as a user-mode program asks
// for it: the record names the caller's buffer, the buffer's window travels
// with the request, and the driver maps it for the command.  Also the host
// agent's NDVM event, lent by the caller and set from the request road.
#include "control_fixture.h"

#include <string>

#include "trace.h"

namespace {

using driver_test::ControlReply;
using driver_test::ControlTest;

constexpr uint64_t kBufferAddress = 0x7F3A00001000;      // where the caller's buffer lies in its process
constexpr ULONG kMappedMost = GM_TRACE_REPORT_WITH_DUMP; // the whole ring and the dump area

class TraceReportTest : public ControlTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ControlTest::SetUp());
        saved_ = ReadNoFence(&gGmTraceFlags);
        // The ring takes messages, and nothing on the control road adds any.
        InterlockedExchange(&gGmTraceFlags, (LONG)(DD_TRACE_COMMON | DD_TRACE_DEBUG));
        GmTraceInit();
    }

    void TearDown() override {
        InterlockedExchange(&gGmTraceFlags, saved_);
        ControlTest::TearDown();
    }

    // A trace command naming a report buffer, with the window that goes
    // with it (or none).
    ControlReply Report(int32_t command, uint64_t address, uint32_t requested, simk::UserWindow* window,
                        DD_TRACE_ARGS* args) {
        *args = {};
        args->command = command;
        args->report_address = address;
        args->bytes_requested = requested;
        ControlReply reply =
            client_.Send(DD_IOC_TRACE_COMMAND, args, sizeof *args, sizeof *args, nullptr, window);
        if (NT_SUCCESS(reply.status))
            std::memcpy(args, reply.out.data(), sizeof *args);
        return reply;
    }

    // The ring's live bytes, oldest first, as a report copies them (the
    // ring has not wrapped since it was initialised).
    static std::string LiveRing() {
        return std::string(gGmTrace.Ring + gGmTrace.FirstOffset, gGmTrace.Usage);
    }

    LONG saved_ = 0;
};

TEST_F(TraceReportTest, ReportAndClearFillsTheFirstBytesAndLeavesTheRestAlone) {
    for (int i = 0; i < 20; i++)
        GmTraceMessage("entry %d for the report", i);
    const std::string ring = LiveRing();
    const ULONG entries = gGmTrace.EntryCount;
    ASSERT_GT(ring.size(), 24u);
    std::vector<uint8_t> buffer(8192, ' '); // the caller pre-fills it with blanks
    simk::UserWindow window{kBufferAddress, (uint32_t)buffer.size(), true, buffer};

    DD_TRACE_ARGS args;
    ControlReply reply = Report(DD_TRACE_REPORT_AND_CLEAR, kBufferAddress, 8192, &window, &args);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(args.bytes_reported, ring.size());
    EXPECT_EQ(args.entry_count, entries);
    EXPECT_EQ(args.trace_address, 0u) << "the ring's address is not the caller's business";
    EXPECT_EQ(args.report_address, kBufferAddress) << "the caller's address is put back";
    EXPECT_EQ(args.bytes_requested, 8192u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + ring.size()), ring);
    EXPECT_EQ(std::count(buffer.begin() + ring.size(), buffer.end(), ' '),
              (long)(buffer.size() - ring.size()))
        << "bytes past the report are left as the caller had them";
    EXPECT_EQ(gGmTrace.EntryCount, 0u) << "the entries left the ring";
    EXPECT_EQ(simk::LiveAllocations(simk::MDL_TAG), 0u);
}

TEST_F(TraceReportTest, ABufferThatIsNotTheCallersTakesTheExceptionRoad) {
    GmTraceMessage("an entry that stays %d", 1);
    std::vector<uint8_t> buffer(4096, ' ');
    simk::UserWindow window{kBufferAddress, 4096, true, buffer};
    simk::UserWindow unreadable{kBufferAddress, 4096, false, {}};
    struct Row {
        const char* what;
        uint64_t address;
        uint32_t requested;
        simk::UserWindow* window;
    } rows[] = {
        {"an unreadable range", kBufferAddress, 4096, &unreadable},
        {"no window at all", kBufferAddress, 4096, nullptr},
        {"past the window's end", kBufferAddress + 8, 4096, &window},
        {"before the window", kBufferAddress - 8, 4096, &window},
        {"another address", 0x1000, 16, &window},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int32_t command : {DD_TRACE_REPORT, DD_TRACE_REPORT_AND_CLEAR}) {
            const ULONG entries = gGmTrace.EntryCount;
            DD_TRACE_ARGS args;
            ControlReply reply = Report(command, row.address, row.requested, row.window, &args);
            EXPECT_EQ(reply.status, STATUS_ACCESS_VIOLATION);
            EXPECT_EQ(reply.information, 0u);
            EXPECT_EQ(gGmTrace.EntryCount, entries + 1)
                << "nothing was reported, so nothing is cleared; the exception is traced";
        }
    }
    EXPECT_TRUE(Traced("Gmioctl: Exception locking buffer c0000005 "));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), ' '), 4096);
    EXPECT_EQ(simk::LiveAllocations(simk::MDL_TAG), 0u);
}

TEST_F(TraceReportTest, NoAddressOrNoLengthIsNotMapped) {
    std::vector<uint8_t> buffer(64, ' ');
    simk::UserWindow window{kBufferAddress, 64, true, buffer};
    struct Row {
        const char* what;
        uint64_t address;
        uint32_t requested;
        bool failMdl;
    } rows[] = {
        {"no address", 0, 64, false},
        {"no length", kBufferAddress, 0, false},
        {"no descriptor", kBufferAddress, 64, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.failMdl)
            simk::FailNthAllocation(simk::MDL_TAG, 1);
        DD_TRACE_ARGS args;
        EXPECT_EQ(Report(DD_TRACE_REPORT_AND_CLEAR, row.address, row.requested, &window, &args).status,
                  STATUS_INSUFFICIENT_RESOURCES);
        simk::ClearAllocationFaults();
    }
    EXPECT_TRUE(Traced("ps_ioctl, user buffer not mapped"));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), ' '), 64);
}

// A caller may ask for any length: no more than a report ever writes is
// probed and mapped, so 4 GB asks for a window of that much and no more.
TEST_F(TraceReportTest, TheMappedLengthIsCappedAtWhatAReportWrites) {
    GmTraceMessage("an entry for the big report %d", 1);
    const std::string ring = LiveRing();
    // A dump was written: a buffer of the whole size gets it after the ring.
    // (The dump area outlives the ring's restarts: put back as it was.)
    const std::vector<uint8_t> dumpBefore(gGmTrace.Dump, gGmTrace.Dump + GM_TRACE_DUMP_SIZE);
    const UCHAR dumpWritten = gGmTrace.DumpWritten;
    gGmTrace.DumpWritten = 1;
    std::memset(gGmTrace.Dump + 4, 'D', 100);
    std::vector<uint8_t> buffer(kMappedMost, ' ');
    simk::UserWindow window{kBufferAddress, kMappedMost, true, buffer};
    DD_TRACE_ARGS args;
    ASSERT_EQ(Report(DD_TRACE_REPORT_AND_CLEAR, kBufferAddress, 0xFFFFFFFF, &window, &args).status,
              STATUS_SUCCESS);
    EXPECT_EQ(args.bytes_reported, ring.size());
    EXPECT_EQ(args.bytes_requested, 0xFFFFFFFFu);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + ring.size()), ring);
    EXPECT_TRUE(
        std::equal(gGmTrace.Dump, gGmTrace.Dump + GM_TRACE_DUMP_SIZE, buffer.begin() + GM_TRACE_DUMP_OFFSET));
    EXPECT_EQ(buffer[GM_TRACE_DUMP_OFFSET + 4], 'D');
    std::copy(dumpBefore.begin(), dumpBefore.end(), gGmTrace.Dump);
    gGmTrace.DumpWritten = dumpWritten;

    GmTraceMessage("an entry for the short window %d", 2);
    simk::UserWindow shorter{kBufferAddress, kMappedMost - 1, true, std::span(buffer).first(kMappedMost - 1)};
    EXPECT_EQ(Report(DD_TRACE_REPORT_AND_CLEAR, kBufferAddress, 0xFFFFFFFF, &shorter, &args).status,
              STATUS_ACCESS_VIOLATION);
}

// ---------------------------------------------------------------------------
// The NDVM event, lent by the caller

// Asymmetric access states changed (6/2A/06) on a read through the disk:
// the driver sets the host agent's NDVM event; resetting drains it, clearing
// releases it, and a second clear finds none.
using NdvmEventTest = ControlTest;

TEST_F(NdvmEventTest, SetWhenAccessStatesChangeOnAPathThenResetAndReleased) {
    const LONG saved = InterlockedOr(&gGmTraceFlags, (LONG)(DD_TRACE_COMMON | DL_ERR_TRC));
    const uint64_t handle = events_.New();
    ASSERT_EQ(Register(PS_NDVM_SETEVENT, handle), STATUS_SUCCESS);

    const simmpio::DiskView view = mpio_->Disks().at(0);
    simstor::FaultRule rule;
    rule.match.lun = storage_->path(view.paths.at(0).portPath).lun;
    rule.match.opcode = 0x28; // READ(10)
    rule.count = simstor::FaultCount::Once();
    rule.action = simstor::FaultAction::Sense({0x6, 0x2A, 0x06});
    storage_->faults().Add(rule);

    HANDLE disk = nullptr;
    const std::u16string name = u"\\??\\PhysicalDrive" + std::u16string(1, u'0' + view.diskNumber);
    ASSERT_EQ(simk::UserOpenDevice(client_.Process(), name, FILE_READ_DATA, &disk), STATUS_SUCCESS);
    std::vector<uint8_t> block(512);
    ULONG_PTR moved = 0;
    EXPECT_EQ(simk::UserReadFile(client_.Process(), disk, 0, block, &moved), STATUS_SUCCESS);
    EXPECT_EQ(moved, 512u);
    EXPECT_EQ(simk::UserCloseHandle(client_.Process(), disk), STATUS_SUCCESS);
    mpio_->WaitIdle();
    EXPECT_TRUE(events_.Signalled(handle)) << "the caller's wait returns";

    EXPECT_EQ(Clear(PS_WINDOWS_NDVM_RESETEVENT), STATUS_SUCCESS);
    EXPECT_FALSE(events_.Signalled(handle)) << "a reset drains a pending signal";
    EXPECT_EQ(Clear(PS_NDVM_CLEAREVENT), STATUS_SUCCESS);
    EXPECT_EQ(context_->NdvmEvent, nullptr);
    EXPECT_EQ(Clear(PS_NDVM_CLEAREVENT), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Traced("GmOstrelsrvHandler: PS_NDVM_CLEAREVENT, event has been cleared"));
    InterlockedExchange(&gGmTraceFlags, saved);
}

} // namespace

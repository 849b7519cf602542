// The error log: packets allocated, filled, written and captured.

#include "io_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

using iotest::IoTest;

// Dump data begins at byte 40, while the whole struct takes 48 with its first dump element and
// padding. The offsets in the misuse cases below are built on this 40.
constexpr UCHAR kHeader = (UCHAR)offsetof(IO_ERROR_LOG_PACKET, DumpData);

class ErrorLogTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        device_ = MakeDevice(u"\\Device\\Ostrel");
    }

    // A packet with `dump` bytes of dump data and `strings` after it.
    PIO_ERROR_LOG_PACKET Fill(PVOID object, const std::vector<UCHAR>& dump,
                              const std::vector<std::u16string>& strings) {
        // Header, dump data, then the strings with their NULs, two bytes a character. Twelve dump
        // bytes with "Path-3" and "MPD-001-X" come to 40 + 12 + 14 + 20 = 86.
        size_t size = kHeader + dump.size();
        for (const std::u16string& text : strings)
            size += (text.size() + 1) * sizeof(WCHAR);
        // With little or no payload the sum can be as low as 40, below the struct size of 48 that
        // the allocator demands.
        size = std::max(size, sizeof(IO_ERROR_LOG_PACKET));
        // The size is passed as a UCHAR, so callers must keep the total within 255. A null result
        // is handed back for the caller to assert on.
        auto packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, (UCHAR)size));
        if (packet == nullptr)
            return nullptr;
        packet->DumpDataSize = (USHORT)dump.size();
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!dump.empty())
            std::memcpy(packet->DumpData, dump.data(), dump.size());
        packet->NumberOfStrings = (USHORT)strings.size();
        packet->StringOffset = (USHORT)(kHeader + dump.size());
        // Strings are copied through a byte pointer because an odd amount of dump data would put
        // them at an odd address. Copying size() + 1 characters brings the NUL along.
        auto* at = reinterpret_cast<UCHAR*>(packet) + packet->StringOffset;
        for (const std::u16string& text : strings) {
            std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
            at += (text.size() + 1) * sizeof(WCHAR);
        }
        return packet;
    }

    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(ErrorLogTest, EntriesUpToTheMaximumSizeAreGivenZeroed) {
    struct Row {
        UCHAR size;
        bool given;
    };
    // The edges are the struct size of 48, the maximum itself, one byte above it, and 255, the
    // largest value the parameter can carry.
    const Row rows[] = {{kHeader + 8, true},
                        {100, true},
                        {ERROR_LOG_MAXIMUM_SIZE, true},
                        {ERROR_LOG_MAXIMUM_SIZE + 1, false},
                        {255, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE((int)row.size);
        auto* entry = static_cast<UCHAR*>(IoAllocateErrorLogEntry(device_, row.size));
        EXPECT_EQ(entry != nullptr, row.given);
        if (entry == nullptr)
            continue;
        // Exactly one, because the entry of the previous row was freed before this one was
        // allocated.
        EXPECT_EQ(simk::LiveAllocations(simk::ERROR_LOG_TAG), 1u);
        for (UCHAR i = 0; i < row.size; ++i)
            ASSERT_EQ(entry[i], 0) << "byte " << (int)i;
        IoFreeErrorLogEntry(entry);
    }
    EXPECT_EQ(simk::LiveAllocations(simk::ERROR_LOG_TAG), 0u);
    EXPECT_TRUE(simk::TakeErrorLog().empty()) << "freed entries are not logged";
}

TEST_F(ErrorLogTest, AWrittenPacketIsCapturedWithItsStringsAndDumpData) {
    // Moves the simulated clock away from its starting point, so that the time check at the end
    // means more than a match with the initial value.
    simk::AdvanceMs(1500);
    PIO_ERROR_LOG_PACKET packet =
        Fill(device_, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {u"Path-3", u"MPD-001-X"});
    ASSERT_NE(packet, nullptr);
    // The numeric fields get different values, so a record that mixed up two of them would fail
    // the checks below.
    packet->MajorFunctionCode = IRP_MJ_SCSI;
    packet->RetryCount = 2;
    packet->EventCategory = 1;
    packet->ErrorCode = (NTSTATUS)0xC0070010;
    packet->UniqueErrorValue = 0x1234;
    packet->FinalStatus = STATUS_IO_TIMEOUT;
    packet->SequenceNumber = 9;
    packet->IoControlCode = 0x4D004;
    packet->DeviceOffset.QuadPart = 0x10000;
    // Writing hands the packet over: its allocation is gone afterwards, so packet must not be used
    // again.
    IoWriteErrorLogEntry(packet);
    EXPECT_EQ(simk::LiveAllocations(simk::ERROR_LOG_TAG), 0u);

    std::vector<simk::ErrorLogRecord> log = simk::TakeErrorLog();
    // Fatal, because log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    const simk::ErrorLogRecord& record = log[0];
    EXPECT_EQ(record.source, u"IoTest");
    EXPECT_EQ(record.device, u"\\Device\\Ostrel");
    EXPECT_EQ(record.majorFunctionCode, IRP_MJ_SCSI);
    EXPECT_EQ(record.retryCount, 2);
    EXPECT_EQ(record.eventCategory, 1);
    EXPECT_EQ(record.errorCode, (NTSTATUS)0xC0070010);
    EXPECT_EQ(record.uniqueErrorValue, 0x1234u);
    EXPECT_EQ(record.finalStatus, STATUS_IO_TIMEOUT);
    EXPECT_EQ(record.sequenceNumber, 9u);
    EXPECT_EQ(record.ioControlCode, 0x4D004u);
    EXPECT_EQ(record.deviceOffset, 0x10000);
    EXPECT_EQ(record.dumpData, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(record.strings, (std::vector<std::u16string>{u"Path-3", u"MPD-001-X"}));
    EXPECT_EQ(record.time, simk::Now());
    EXPECT_TRUE(simk::TakeErrorLog().empty()) << "taken records are gone";
}

TEST_F(ErrorLogTest, TheDriverObjectIsASourceWithoutADevice) {
    // Fill still allocates 48 bytes here, leaving 8 after the header. The empty dumpData below
    // shows that the record goes by DumpDataSize, not by the space in the packet.
    PIO_ERROR_LOG_PACKET packet = Fill(driver_, {}, {});
    ASSERT_NE(packet, nullptr);
    packet->ErrorCode = (NTSTATUS)0x40070002;
    IoWriteErrorLogEntry(packet);
    std::vector<simk::ErrorLogRecord> log = simk::TakeErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].source, u"IoTest");
    EXPECT_EQ(log[0].device, u"");
    EXPECT_TRUE(log[0].dumpData.empty());
    EXPECT_TRUE(log[0].strings.empty());
}

TEST_F(ErrorLogTest, AllocationFailureIsInjectedThroughThePool) {
    // The second allocation with this tag fails and the third succeeds again. The count runs
    // across entries for the device and for the driver alike.
    simk::FailNthAllocation(simk::ERROR_LOG_TAG, 2);
    PVOID first = IoAllocateErrorLogEntry(device_, 64);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(device_, 64), nullptr);
    PVOID third = IoAllocateErrorLogEntry(driver_, 64);
    EXPECT_NE(third, nullptr);
    IoFreeErrorLogEntry(first);
    IoFreeErrorLogEntry(third);
}

TEST_F(ErrorLogTest, TheSinkGetsEachRecordAsItIsWritten) {
    std::vector<ULONG> seen;
    // The sink fills seen by reference, and the writes below pass through it in order. It does not
    // drain the log: both records can still be taken.
    simk::SetErrorLogSink(
        [&](const simk::ErrorLogRecord& record) { seen.push_back(record.uniqueErrorValue); });
    for (ULONG value : {11u, 12u}) {
        PIO_ERROR_LOG_PACKET packet = Fill(device_, {}, {u"x"});
        ASSERT_NE(packet, nullptr);
        packet->UniqueErrorValue = value;
        IoWriteErrorLogEntry(packet);
    }
    EXPECT_EQ(seen, (std::vector<ULONG>{11, 12}));
    EXPECT_EQ(simk::TakeErrorLog().size(), 2u) << "records are kept for the taker as well";
}

TEST_F(ErrorLogTest, PacketsAreWrittenAtDispatchLevel) {
    PIO_ERROR_LOG_PACKET packet = nullptr;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device_, sizeof(IO_ERROR_LOG_PACKET)));
    if (packet != nullptr)
        IoWriteErrorLogEntry(packet);
    KeLowerIrql(old);
    // Checked after the IRQL is lowered, since a fatal assertion returns at once and would leave
    // the thread at dispatch level. The packet has been written by now, so its pointer is compared
    // but not followed.
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(simk::TakeErrorLog().size(), 1u);
}

TEST_F(ErrorLogTest, AnOutstandingEntryKeepsItsDeviceAndShowsAsLeft) {
    PIO_ERROR_LOG_PACKET packet = Fill(device_, {}, {});
    ASSERT_NE(packet, nullptr);
    EXPECT_NE(simk::IoLeakReport().find("neither written nor freed"), std::string::npos);
    // The unwritten entry holds the device, so deletion leaves one live device until the write
    // releases it. The record still carries the name although the device is gone when the log is
    // taken.
    Delete(device_);
    EXPECT_EQ(simk::LiveDevices(), 1u);
    IoWriteErrorLogEntry(packet);
    EXPECT_EQ(simk::LiveDevices(), 0u);
    std::vector<simk::ErrorLogRecord> log = simk::TakeErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].device, u"\\Device\\Ostrel");
}

// ---------------------------------------------------------------------------
// Misuse the verifier stops
struct Misuse {
    const char* name;
    void (*breach)(PDEVICE_OBJECT device);
    const char* pattern;
};

void SmallerThanThePacket(PDEVICE_OBJECT device) {
    // 40 bytes cover the header but not the full 48-byte struct.
    IoAllocateErrorLogEntry(device, kHeader);
}

void ForAnEvent(PDEVICE_OBJECT) {
    HANDLE handle;
    simk::CreateEventHandle(NotificationEvent, false, u"", &handle);
    PVOID event;
    // Turns the handle into an object pointer, giving a genuine kernel object that is neither a
    // driver nor a device. Nothing is released, as the process is expected to die in the next
    // call.
    ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &event, nullptr);
    IoAllocateErrorLogEntry(event, 64);
}

void DumpPastTheEnd(PDEVICE_OBJECT device) {
    auto packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, 64));
    // A 64-byte packet has 64 - 40 = 24 bytes after the header, so 25 is one too many.
    packet->DumpDataSize = 25;
    IoWriteErrorLogEntry(packet);
}

void StringsInsideTheDumpData(PDEVICE_OBJECT device) {
    auto packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, 64));
    packet->DumpDataSize = 8;
    packet->NumberOfStrings = 1;
    // The dump data fills bytes 40 to 47, so strings may start at 48 at the earliest; 44 lies in
    // its middle.
    packet->StringOffset = kHeader + 4;
    IoWriteErrorLogEntry(packet);
}

void UnterminatedString(PDEVICE_OBJECT device) {
    auto packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, 64));
    packet->NumberOfStrings = 1;
    packet->StringOffset = kHeader;
    // Fills the remaining 24 bytes with non-zero values, which leaves no NUL character before the
    // packet ends. The offset itself is valid, as there is no dump data.
    std::memset(reinterpret_cast<UCHAR*>(packet) + kHeader, 'A', 64 - kHeader);
    IoWriteErrorLogEntry(packet);
}

void WrittenTwice(PDEVICE_OBJECT device) {
    PVOID packet = IoAllocateErrorLogEntry(device, 64);
    // This first write is legal and gives the packet up, so the second one passes a pointer that
    // no longer names an entry.
    IoWriteErrorLogEntry(packet);
    IoWriteErrorLogEntry(packet);
}

void AboveDispatch(PDEVICE_OBJECT device) {
    KIRQL old;
    // HIGH_LEVEL is 15, the number in the expected message; dispatch level would still be allowed.
    // The old level is not restored because the call should not return.
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoAllocateErrorLogEntry(device, 64);
}

const Misuse kMisuses[] = {
    {"SmallerThanThePacket", SmallerThanThePacket,
     "VERIFIER: IoAllocateErrorLogEntry of 40 bytes, less than the packet itself \\(48\\)"},
    {"ForAnEvent", ForAnEvent,
     "VERIFIER: IoAllocateErrorLogEntry for 0x[0-9a-f]+, a Event object; it takes a driver or device object"},
    {"DumpPastTheEnd", DumpPastTheEnd,
     "VERIFIER: IoWriteErrorLogEntry: DumpDataSize 25 runs past the end of the 64-byte packet"},
    {"StringsInsideTheDumpData", StringsInsideTheDumpData,
     "VERIFIER: IoWriteErrorLogEntry: StringOffset 44 is not between the dump data and the end"},
    {"UnterminatedString", UnterminatedString,
     "VERIFIER: IoWriteErrorLogEntry: string 1 of 1 runs past the end of the packet"},
    {"WrittenTwice", WrittenTwice,
     "VERIFIER: IoWriteErrorLogEntry of 0x[0-9a-f]+, which is not an error log entry \\(written or freed "
     "already\\?\\)"},
    {"AboveDispatch", AboveDispatch, "VERIFIER: IoAllocateErrorLogEntry called at IRQL 15"},
};

// ErrorLogTest supplies the device and the parameter interface supplies the row. GoogleTest runs
// suites whose names end in DeathTest ahead of the others.
class ErrorLogDeathTest : public ErrorLogTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(ErrorLogDeathTest, StopsTheMachine) {
    // The breach runs in a child process, which must die with stderr matching the pattern. The
    // parent's device and log stay as they were for the teardown.
    EXPECT_DEATH(GetParam().breach(device_), GetParam().pattern);
}

// Names the tests after the rows instead of numbering them, so row names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Misuse, ErrorLogDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& p) { return std::string(p.param.name); });

} // namespace

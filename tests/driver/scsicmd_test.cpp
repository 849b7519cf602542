// The driver's own synchronous commands and the request forwarder, against a
// small lower device whose answers each test scripts: what a port driver
// writes back into the pass-through block (status, sense, rewritten
// lengths), property descriptors in two steps, and a lower driver that
// completes inside the call or later from a DPC.
#include "machine_fixture.h"

#include <scsi.h>

#include "scsicmd.h"

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace {

using driver_test::MachineTest;

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// Holds a pointer, not the std::function itself: the extension is raw memory from IoCreateDevice,
// where no constructor runs, and a test can swap the handler after the device exists.
struct FakeExtension {
    Handler* handler;
};

// Reads the handler through the extension for each request, so an assignment to lowerHandler_ or
// upperHandler_ takes effect from the next IRP without touching the device.
NTSTATUS FakeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<FakeExtension*>(device->DeviceExtension);
    return (*extension->handler)(device, irp);
}

// Points every major function at the one dispatcher, so a handler receives a request whatever its
// type.
NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = FakeDispatch;
    return STATUS_SUCCESS;
}

// Sets the status block before completing, because completion hands the IRP back and it may be
// freed. The return value comes from the argument for the same reason; callers must not touch the
// IRP afterwards.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// One answer of the lower device to a pass-through.
struct Answer {
    // A failing value here ends the request before the pass-through header is touched, so the
    // other three fields then have no effect.
    NTSTATUS ioStatus = STATUS_SUCCESS;
    UCHAR scsiStatus = SCSISTAT_GOOD;
    std::vector<UCHAR> sense;
    std::vector<UCHAR> data;
};

// What the lower device saw of one pass-through.
struct Seen {
    // A copy by value, taken before the answer is written over the same buffer, so it keeps the
    // lengths as they were sent.
    SCSI_PASS_THROUGH header;
    ULONG inputLength;
    ULONG outputLength;
};

class ScsiHelperTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(simk::LoadDriver(u"FakeLower", FakeEntry, &driver_), STATUS_SUCCESS);
        // The device stores the address of lowerHandler_, so the handler may be filled in
        // afterwards; it has to be set before the first request arrives.
        lower_ = MakeDevice(&lowerHandler_);
        lowerHandler_ = [this](PDEVICE_OBJECT, PIRP irp) { return Lower(irp); };
    }

    // Devices go before the driver that owns them is unloaded. The upper device exists only in the
    // forwarding tests, hence the null check.
    void TearDown() override {
        if (upper_ != nullptr)
            IoDeleteDevice(upper_);
        IoDeleteDevice(lower_);
        simk::Settle();
        simk::UnloadDriver(driver_);
        MachineTest::TearDown();
    }

    PDEVICE_OBJECT MakeDevice(Handler* handler) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(
            IoCreateDevice(driver_, sizeof(FakeExtension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
        static_cast<FakeExtension*>(device->DeviceExtension)->handler = handler;
        // The I/O manager clears this flag only for devices created inside DriverEntry. These are
        // created after loading, so it has to be cleared here.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    // Answers as a port driver does: the status, the sense and the data it
    // returns, with the header's lengths rewritten to what moved.
    NTSTATUS Lower(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        if (code == IOCTL_STORAGE_QUERY_PROPERTY)
            return Property(irp, buffer, inLength, outLength);
        if (code != IOCTL_SCSI_PASS_THROUGH || inLength < sizeof(SCSI_PASS_THROUGH))
            return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
        // Must precede the writes below, which replace the status and both lengths in this same
        // buffer.
        seen_.push_back({*spt, inLength, outLength});
        Answer answer;
        // With nothing scripted the default Answer applies: request successful, SCSISTAT_GOOD, no
        // sense and no data. A test that expects a retry must therefore queue an answer for each
        // attempt.
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
        if (!NT_SUCCESS(answer.ioStatus))
            return Finish(irp, answer.ioStatus, 0);
        // Tracks the end of the furthest area written. With 36 data bytes at offset 96 it becomes
        // 132; with 18 sense bytes at offset 64 and no data it becomes 82.
        ULONG_PTR end = sizeof(SCSI_PASS_THROUGH);
        spt->ScsiStatus = answer.scsiStatus;
        // Never returns more than the request asked for: a scripted 300 bytes against a transfer
        // length of 255 moves 255.
        const ULONG data = std::min<ULONG>((ULONG)answer.data.size(), spt->DataTransferLength);
        if (data != 0)
            std::memcpy(buffer + spt->DataBufferOffset, answer.data.data(), data);
        spt->DataTransferLength = data;
        if (data != 0)
            end = std::max<ULONG_PTR>(end, spt->DataBufferOffset + data);
        const ULONG sense = std::min<ULONG>((ULONG)answer.sense.size(), spt->SenseInfoLength);
        if (sense != 0)
            std::memcpy(buffer + spt->SenseInfoOffset, answer.sense.data(), sense);
        spt->SenseInfoLength = (UCHAR)sense;
        if (sense != 0)
            end = std::max<ULONG_PTR>(end, spt->SenseInfoOffset + sense);
        // For a buffered control code, Information is the number of bytes the I/O manager copies
        // back, so it must cover the sense and data just written yet stay within the caller's
        // output buffer.
        return Finish(irp, STATUS_SUCCESS, std::min<ULONG_PTR>(end, outLength));
    }

    NTSTATUS Property(PIRP irp, UCHAR* buffer, ULONG inLength, ULONG outLength) {
        if (inLength < sizeof(STORAGE_PROPERTY_QUERY))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        STORAGE_PROPERTY_QUERY query;
        // Copied out first because input and output share the system buffer, and the descriptor
        // written below overwrites the query.
        std::memcpy(&query, buffer, sizeof query);
        // Recorded before the failure check, so a failed query still counts.
        queries_.push_back({query.PropertyId, outLength});
        // The number of queries so far picks the entry: index 0 for the header read, 1 for the
        // full read. There are two entries, so a test that starts another round clears queries_
        // first.
        if (propertyFailure_[queries_.size() - 1] != STATUS_SUCCESS)
            return Finish(irp, propertyFailure_[queries_.size() - 1], 0);
        // A short output buffer truncates the descriptor, which is how the 8-byte first read gets
        // just the header.
        const ULONG length = std::min<ULONG>(outLength, (ULONG)descriptor_.size());
        if (length != 0)
            std::memcpy(buffer, descriptor_.data(), length);
        return Finish(irp, STATUS_SUCCESS, length);
    }

    // A descriptor of `size` bytes whose header says `size`, filled after it
    // with a recognisable pattern.
    void SetDescriptor(ULONG size, ULONG claimedSize) {
        // At least 8 bytes are kept so the header fits. The header carries claimedSize, which may
        // differ from the real length: SetDescriptor(24, 4000) returns 24 bytes that claim to be
        // 4000.
        descriptor_.assign(std::max<ULONG>(size, 8), 0);
        for (size_t i = 8; i < descriptor_.size(); ++i)
            descriptor_[i] = (UCHAR)i;
        STORAGE_DESCRIPTOR_HEADER header = {1, claimedSize};
        std::memcpy(descriptor_.data(), &header, sizeof header);
    }

    // Builds fixed-format sense data. Byte 7 counts the bytes that follow it, so the default 18
    // gives 10. The length must be at least 14, since byte 13 is written.
    static std::vector<UCHAR> FixedSense(UCHAR key, UCHAR asc, UCHAR ascq, size_t length = 18) {
        std::vector<UCHAR> sense(length, 0);
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = (UCHAR)(length - 8);
        sense[12] = asc;
        sense[13] = ascq;
        return sense;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT upper_ = nullptr;
    Handler lowerHandler_;
    Handler upperHandler_;
    std::deque<Answer> answers_;
    std::vector<Seen> seen_;
    struct Query {
        ULONG propertyId;
        ULONG outputLength;
    };
    std::vector<Query> queries_;
    // Failure for the first and second property query, in that order; STATUS_SUCCESS lets the
    // query go on to return descriptor_.
    NTSTATUS propertyFailure_[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
    std::vector<UCHAR> descriptor_;
};

// The packed value is status, sense key, ASC and ASCQ from the top byte down. Status 0x02 with
// byte 2 = 0xF6 (key 6), byte 12 = 0x8B and byte 13 = 0x02 gives 0x02068B02. The short lengths
// fall around those offsets: 3 bytes reach the key alone, 13 add the ASC, 14 add the ASCQ.
TEST(PackedScsiError, StatusInTheTopByteSenseOnlyForCheckCondition) {
    UCHAR sense[18] = {0x70, 0, 0xF6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x8B, 0x02};
    struct Row {
        UCHAR status;
        const UCHAR* sense;
        ULONG senseLength;
        ULONG packed;
    } rows[] = {
        {SCSISTAT_GOOD, sense, 18, 0x00000000},
        // The sense key is the low four bits of byte 2.
        {SCSISTAT_CHECK_CONDITION, sense, 18, 0x02068B02},
        {SCSISTAT_BUSY, sense, 18, 0x08000000},
        {SCSISTAT_RESERVATION_CONFLICT, sense, 18, 0x18000000},
        {0x28 /* task set full */, sense, 18, 0x28000000},
        // Sense bytes the device did not return count as 0.
        {SCSISTAT_CHECK_CONDITION, sense, 0, 0x02000000},
        {SCSISTAT_CHECK_CONDITION, sense, 3, 0x02060000},
        {SCSISTAT_CHECK_CONDITION, sense, 13, 0x02068B00},
        {SCSISTAT_CHECK_CONDITION, sense, 14, 0x02068B02},
        {SCSISTAT_CHECK_CONDITION, nullptr, 18, 0x02000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "status " << (int)row.status << " sense " << row.senseLength);
        EXPECT_EQ(GmPackScsiError(row.status, row.sense, row.senseLength), row.packed);
    }
}

TEST_F(ScsiHelperTest, TestUnitReadyGoesOutOnceAsTheDriverBuildsIt) {
    // Starts as all ones, so reading 0 afterwards proves that the call wrote it.
    ULONG error = 0xFFFFFFFF;
    EXPECT_EQ(GmSendTestUnitReady(lower_, &error), STATUS_SUCCESS);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(seen_.size(), 1u);
    const SCSI_PASS_THROUGH& h = seen_[0].header;
    EXPECT_EQ(h.Length, sizeof(SCSI_PASS_THROUGH));
    EXPECT_EQ(h.CdbLength, 6);
    EXPECT_EQ(h.SenseInfoLength, 18);
    EXPECT_EQ(h.DataIn, SCSI_IOCTL_DATA_IN);
    EXPECT_EQ(h.DataTransferLength, 0u);
    EXPECT_EQ(h.TimeOutValue, 20u);
    // The buffer is the 56-byte header, sense at 64 and data at 96. Without data the output length
    // is therefore 96, while the input covers just the header.
    EXPECT_EQ(h.DataBufferOffset, 96u);
    EXPECT_EQ(h.SenseInfoOffset, 64u);
    for (UCHAR byte : h.Cdb)
        EXPECT_EQ(byte, 0);
    EXPECT_EQ(seen_[0].inputLength, 56u);
    EXPECT_EQ(seen_[0].outputLength, 96u);
}

// Any SCSI status other than good becomes STATUS_IO_DEVICE_ERROR with the detail in the packed
// value, for example key 2, ASC 0x04, ASCQ 0x0C as 0x0202040C. A request that fails itself keeps
// its own status and packs to 0, as there is no SCSI status to report.
TEST_F(ScsiHelperTest, TestUnitReadyOutcomes) {
    struct Row {
        const char* what;
        Answer answer;
        NTSTATUS status;
        ULONG packed;
    } rows[] = {
        {"reservation conflict",
         {STATUS_SUCCESS, SCSISTAT_RESERVATION_CONFLICT, {}, {}},
         STATUS_IO_DEVICE_ERROR,
         0x18000000},
        {"unit attention",
         {STATUS_SUCCESS, SCSISTAT_CHECK_CONDITION, FixedSense(0x06, 0x29, 0x00), {}},
         STATUS_IO_DEVICE_ERROR,
         0x02062900},
        {"not ready, LUN not ready",
         {STATUS_SUCCESS, SCSISTAT_CHECK_CONDITION, FixedSense(0x02, 0x04, 0x0C), {}},
         STATUS_IO_DEVICE_ERROR,
         0x0202040C},
        {"busy", {STATUS_SUCCESS, SCSISTAT_BUSY, {}, {}}, STATUS_IO_DEVICE_ERROR, 0x08000000},
        {"the request failed",
         {STATUS_DEVICE_NOT_CONNECTED, SCSISTAT_GOOD, {}, {}},
         STATUS_DEVICE_NOT_CONNECTED,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seen_.clear();
        // Replaces the whole queue, so each row starts with exactly one answer. A resend would get
        // the default good answer, and both the status and the count would show it.
        answers_ = {row.answer};
        ULONG error = 0xFFFFFFFF;
        EXPECT_EQ(GmSendTestUnitReady(lower_, &error), row.status);
        EXPECT_EQ(error, row.packed);
        EXPECT_EQ(seen_.size(), 1u) << "sent once";
    }
}

TEST_F(ScsiHelperTest, InquiryCopiesWhatTheDeviceReturned) {
    std::vector<UCHAR> data(36);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (UCHAR)(0x40 + i);
    answers_ = {{STATUS_SUCCESS, SCSISTAT_GOOD, {}, data}};
    // Four bytes longer than the request and filled with 0xEE, so a write past byte 35 would show.
    UCHAR out[40];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(GmSendInquiry(lower_, 1, 0x83, 36, 36, out), STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(out, data.data(), 36));
    EXPECT_EQ(out[36], 0xEE) << "only the requested bytes";
    ASSERT_EQ(seen_.size(), 1u);
    const SCSI_PASS_THROUGH& h = seen_[0].header;
    EXPECT_EQ(h.Cdb[0], SCSIOP_INQUIRY);
    EXPECT_EQ(h.Cdb[1], 1);
    EXPECT_EQ(h.Cdb[2], 0x83);
    EXPECT_EQ(h.Cdb[4], 36);
    EXPECT_EQ(h.CdbLength, 6);
    EXPECT_EQ(h.SenseInfoLength, 24);
    EXPECT_EQ(h.DataTransferLength, 36u);
    EXPECT_EQ(h.TimeOutValue, 2u);
    EXPECT_EQ(seen_[0].inputLength, 56u);
    EXPECT_EQ(seen_[0].outputLength, 96u + 36u);
}

// The allocation length is sent in the single byte Cdb[4], so 300 cannot be expressed. The
// transfer length and the output length follow the reduced value, giving 96 + 255 = 351.
TEST_F(ScsiHelperTest, InquiryAllocationAbove255GoesOutAs255) {
    answers_ = {{STATUS_SUCCESS, SCSISTAT_GOOD, {}, std::vector<UCHAR>(300, 0x5A)}};
    std::vector<UCHAR> out(300, 0);
    EXPECT_EQ(GmSendInquiry(lower_, 0, 0, 300, 300, out.data()), STATUS_SUCCESS);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].header.Cdb[4], 255);
    EXPECT_EQ(seen_[0].header.DataTransferLength, 255u);
    EXPECT_EQ(seen_[0].outputLength, 96u + 255u);
    EXPECT_EQ(out[254], 0x5A);
    // Past what the device could return the data area reads as zero.
    EXPECT_EQ(out[255], 0);
}

TEST_F(ScsiHelperTest, InquiryCheckConditionWithASuccessfulRequestIsADeviceErrorAfterTwoTries) {
    // Three data bytes and 18 sense bytes make the lower device rewrite the header to lengths 3
    // and 18 and status 2. Resending that buffer unchanged would show those values in seen_[1]
    // instead of 8, 24 and 0.
    Answer check{STATUS_SUCCESS, SCSISTAT_CHECK_CONDITION, FixedSense(0x05, 0x24, 0x00), {0x11, 0x22, 0x33}};
    answers_ = {check, check};
    UCHAR out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(GmSendInquiry(lower_, 0, 0, 8, 8, out), STATUS_IO_DEVICE_ERROR);
    for (UCHAR byte : out)
        EXPECT_EQ(byte, 0xEE) << "nothing copied";
    ASSERT_EQ(seen_.size(), 2u) << "sent once more";
    // The second attempt goes out as built, not with the lengths the device
    // rewrote in the first answer.
    for (const Seen& s : seen_) {
        EXPECT_EQ(s.header.DataTransferLength, 8u);
        EXPECT_EQ(s.header.SenseInfoLength, 24);
        EXPECT_EQ(s.header.ScsiStatus, 0);
        EXPECT_EQ(s.outputLength, 96u + 8u);
    }
}

TEST_F(ScsiHelperTest, InquiryThatFailsOnceSucceedsTheSecondTime) {
    answers_ = {{STATUS_IO_TIMEOUT, SCSISTAT_GOOD, {}, {}},
                {STATUS_SUCCESS, SCSISTAT_GOOD, {}, {0x00, 0x00, 0x05}}};
    UCHAR out[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(GmSendInquiry(lower_, 0, 0, 3, 3, out), STATUS_SUCCESS);
    EXPECT_EQ(out[2], 0x05);
    EXPECT_EQ(seen_.size(), 2u);
}

// The two attempts fail with different statuses to show which one is reported: the last.
TEST_F(ScsiHelperTest, InquiryWhoseRequestFailsTwiceGivesTheRequestStatus) {
    answers_ = {{STATUS_IO_TIMEOUT, SCSISTAT_GOOD, {}, {}},
                {STATUS_DEVICE_NOT_CONNECTED, SCSISTAT_GOOD, {}, {}}};
    UCHAR out[4] = {};
    EXPECT_EQ(GmSendInquiry(lower_, 0, 0, 4, 4, out), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(seen_.size(), 2u);
}

// Asks for 600 bytes when the device returns 255. Bytes 255 to 511 come from the zeroed rest of
// the data area and byte 512 keeps its fill, so the copy stops at 512.
TEST_F(ScsiHelperTest, InquiryCopiesAtMostTheDataArea) {
    answers_ = {{STATUS_SUCCESS, SCSISTAT_GOOD, {}, std::vector<UCHAR>(255, 0x77)}};
    std::vector<UCHAR> out(600, 0xEE);
    EXPECT_EQ(GmSendInquiry(lower_, 0, 0, 255, 600, out.data()), STATUS_SUCCESS);
    EXPECT_EQ(out[254], 0x77);
    EXPECT_EQ(out[511], 0);
    EXPECT_EQ(out[512], 0xEE);
}

// The first query has room for just the 8-byte header; its Size field, 40 here, sets the length of
// the second. On success the caller owns the returned buffer and frees it with GM_POOL_TAG.
TEST_F(ScsiHelperTest, StorageDescriptorInTwoSteps) {
    SetDescriptor(40, 40);
    PSTORAGE_DESCRIPTOR_HEADER descriptor = nullptr;
    ASSERT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceIdProperty, &descriptor), STATUS_SUCCESS);
    ASSERT_NE(descriptor, nullptr);
    ASSERT_EQ(queries_.size(), 2u);
    EXPECT_EQ(queries_[0].propertyId, 2u);
    EXPECT_EQ(queries_[0].outputLength, 8u);
    EXPECT_EQ(queries_[1].propertyId, 2u);
    EXPECT_EQ(queries_[1].outputLength, 40u);
    EXPECT_EQ(descriptor->Size, 40u);
    EXPECT_EQ(0, std::memcmp(descriptor, descriptor_.data(), 40));
    ExFreePoolWithTag(descriptor, GM_POOL_TAG);
}

// The second request's buffer also carries the query in, so it is never shorter than the 12 bytes
// of STORAGE_PROPERTY_QUERY, even for an 8-byte descriptor. The reported Size stays 8.
TEST_F(ScsiHelperTest, StorageDescriptorSmallerThanAQueryStillGetsTwelveBytes) {
    SetDescriptor(8, 8);
    PSTORAGE_DESCRIPTOR_HEADER descriptor = nullptr;
    ASSERT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceProperty, &descriptor), STATUS_SUCCESS);
    ASSERT_EQ(queries_.size(), 2u);
    EXPECT_EQ(queries_[1].outputLength, 12u);
    EXPECT_EQ(descriptor->Size, 8u);
    ExFreePoolWithTag(descriptor, GM_POOL_TAG);
}

TEST_F(ScsiHelperTest, StorageDescriptorOfSizeZeroIsUnsuccessful) {
    SetDescriptor(8, 0);
    // A non-null start value, so the null check below proves that the failing call cleared the
    // pointer.
    PSTORAGE_DESCRIPTOR_HEADER descriptor = reinterpret_cast<PSTORAGE_DESCRIPTOR_HEADER>(1);
    EXPECT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceProperty, &descriptor), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(queries_.size(), 1u);
}

// Fails each stage in turn: the header query, the full query, and the allocation. The query count
// tells how far the call got.
TEST_F(ScsiHelperTest, StorageDescriptorFailures) {
    SetDescriptor(40, 40);
    PSTORAGE_DESCRIPTOR_HEADER descriptor = nullptr;
    propertyFailure_[0] = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceProperty, &descriptor), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(queries_.size(), 1u);

    queries_.clear();
    propertyFailure_[0] = STATUS_SUCCESS;
    propertyFailure_[1] = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceProperty, &descriptor),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(queries_.size(), 2u);
    EXPECT_EQ(simk::LiveAllocations(GM_POOL_TAG), 0u) << "the buffer was freed";

    queries_.clear();
    propertyFailure_[1] = STATUS_SUCCESS;
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    simk::FailNthAllocation(GM_POOL_TAG, 2);
    EXPECT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceProperty, &descriptor),
              STATUS_INSUFFICIENT_RESOURCES);
    // One query means the header was read and the allocation failed before the second query could
    // be sent.
    EXPECT_EQ(queries_.size(), 1u);
}

TEST_F(ScsiHelperTest, StorageDescriptorSizeIsKeptInsideWhatTheDeviceReturned) {
    // The header claims more on the second read than the device returns.
    SetDescriptor(40, 40);
    PSTORAGE_DESCRIPTOR_HEADER descriptor = nullptr;
    lowerHandler_ = [this](PDEVICE_OBJECT, PIRP irp) {
        NTSTATUS status = Lower(irp);
        // Swapped after the first answer has been written, so the driver sizes its buffer from 40.
        // The second read then returns 24 bytes claiming 4000, and Size must come out as 24, or a
        // caller trusting it would run past the data.
        if (queries_.size() == 1)
            SetDescriptor(24, 4000);
        return status;
    };
    ASSERT_EQ(GmGetStorageDescriptor(lower_, StorageDeviceProperty, &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor->Size, 24u);
    ExFreePoolWithTag(descriptor, GM_POOL_TAG);
}

// The forwarder as a dispatch routine uses it: the upper device forwards
// the request it received, looks at it, and completes it itself.
class ForwardTest : public ScsiHelperTest {
protected:
    void SetUp() override {
        ScsiHelperTest::SetUp();
        upper_ = MakeDevice(&upperHandler_);
        // The IRP is allocated with as many stack locations as its target device asks for. The
        // upper device needs one for itself on top of those the lower device uses.
        upper_->StackSize = (CCHAR)(lower_->StackSize + 1);
        upperHandler_ = [this](PDEVICE_OBJECT, PIRP irp) {
            forwarded_ = GmForwardIrpSynchronous(lower_, irp);
            // Still ours: the originator has not seen a completion.
            ownerSawCompletion_ = KeReadStateEvent(&event_) != 0;
            pendingMarked_ = (IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED) != 0;
            lowerStatus_ = irp->IoStatus.Status;
            // The forwarder leaves the request uncompleted, so this is the one completion the
            // originator sees. Status and Information are read as arguments, before Finish gives
            // up the IRP.
            return Finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        };
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
    }

    // Returns what the upper dispatch routine returned, not the final status in iosb_. Completion
    // frees the IRP, so it is not touched after IoCallDriver, and the wait on a pending result
    // ensures that iosb_ is filled before a test reads it.
    NTSTATUS Send() {
        PIRP irp =
            IoBuildDeviceIoControlRequest(0x00220004, upper_, nullptr, 0, nullptr, 0, FALSE, &event_, &iosb_);
        EXPECT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(upper_, irp);
        if (status == STATUS_PENDING)
            KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
        return status;
    }

    KEVENT event_;
    IO_STATUS_BLOCK iosb_ = {};
    // These start at the opposite of what the tests expect, so a handler that never ran makes them
    // fail.
    NTSTATUS forwarded_ = STATUS_PENDING;
    NTSTATUS lowerStatus_ = STATUS_PENDING;
    bool ownerSawCompletion_ = true;
    bool pendingMarked_ = true;
};

TEST_F(ForwardTest, ALowerDriverThatCompletesInsideTheCall) {
    // The 7 is an arbitrary marker: finding it in iosb_ shows that Information passed through the
    // forwarder and the second completion intact.
    lowerHandler_ = [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_DEVICE_BUSY, 7); };
    EXPECT_EQ(Send(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(forwarded_, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(ownerSawCompletion_);
    EXPECT_FALSE(pendingMarked_);
    EXPECT_EQ(iosb_.Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(iosb_.Information, 7u);
}

// Carries what the deferred routine needs to finish the request. It must outlive the DPC; in the
// test it is a local, which holds because Send returns only after the request has completed.
struct DpcCompleter {
    KDPC dpc;
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    static VOID Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<DpcCompleter*>(context);
        Finish(self->irp, self->status, self->information);
    }
};

TEST_F(ForwardTest, ALowerDriverThatPendsAndCompletesFromADpc) {
    DpcCompleter completer;
    completer.status = STATUS_IO_DEVICE_ERROR;
    completer.information = 3;
    lowerHandler_ = [&](PDEVICE_OBJECT, PIRP irp) {
        // The IRP is stored and marked pending before the DPC is queued, because the DPC may run
        // at once and complete the request. After queueing, this handler must not touch the IRP
        // again, and having marked it pending it must return STATUS_PENDING.
        completer.irp = irp;
        IoMarkIrpPending(irp);
        KeInitializeDpc(&completer.dpc, DpcCompleter::Run, &completer);
        KeInsertQueueDpc(&completer.dpc, nullptr, nullptr);
        return STATUS_PENDING;
    };
    EXPECT_EQ(Send(), STATUS_IO_DEVICE_ERROR) << "the upper driver completed it synchronously";
    EXPECT_EQ(forwarded_, STATUS_IO_DEVICE_ERROR) << "the request's final status, not pending";
    EXPECT_FALSE(ownerSawCompletion_);
    EXPECT_FALSE(pendingMarked_) << "pending is not carried into the forwarder's location";
    EXPECT_EQ(iosb_.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(iosb_.Information, 3u);
}

} // namespace

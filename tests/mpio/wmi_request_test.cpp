// The stand-in's own requests on its control device: the multipath disks,
// and one WMI block of a disk through the module's DsmQueryData.
#include "mpio_fixture.h"

#include <mpioctl.h>

#include <cstring>

namespace {

using mpio_test::MpioTest;
using simmpio::DiskView;

// The literal is above 0x7FFFFFFF and so unsigned; the cast gives the negative NTSTATUS that
// LONG(U32(...)) yields when the status is read back from a record.
constexpr NTSTATUS kWmiNotSupported = static_cast<NTSTATUS>(0xC00002DD);

// Two statuses are checked apart: the request's own in iosb, and the module's in the first four
// bytes of the query's output. A length follows at offset 4 and the data at offset 8.
class MpioWmiRequestTest : public MpioTest {
protected:
    // out stays empty if the control device did not open, so tests assert the status before they
    // read bytes from it.
    struct Answer {
        IO_STATUS_BLOCK iosb{};
        std::vector<UCHAR> out;
    };

    // A buffered request to "\DosDevices\MPIOControl", as a program's DeviceIoControl sends it.
    Answer Send(ULONG code, const void* in, ULONG inLength, ULONG outLength) {
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        Answer a;
        a.iosb.Status = fakedsm::OpenMpioControl(&file, &device);
        if (!NT_SUCCESS(a.iosb.Status))
            return a;
        // The fill pattern shows later which bytes the request left untouched.
        a.out.assign(outLength, 0xEE);
        // The event and a.iosb are locals that the pending IRP refers to, so the function must not
        // return before the request has completed.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(in), inLength,
                                                 a.out.empty() ? nullptr : a.out.data(), outLength, FALSE,
                                                 &event, &a.iosb);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        // Released only after the wait, so the device stays open while the request is in flight.
        ObDereferenceObject(file);
        return a;
    }

    Answer Query(ULONG disk, ULONG guidIndex, ULONG bufferSize, ULONG outLength = ~0u) {
        MPIO_QUERY_BLOCK_IN in{disk, guidIndex, bufferSize, 0};
        // By default there is room for the 8-byte head and the whole buffer: 256 gives 264. An
        // explicit outLength lets a test make the two disagree.
        if (outLength == ~0u)
            outLength = 8 + bufferSize;
        return Send(IOCTL_MPIO_QUERY_BLOCK, &in, sizeof in, outLength);
    }

    static ULONG U32(const std::vector<UCHAR>& b, size_t offset) {
        ULONG v;
        // Copying avoids an unaligned read. The offset is not checked, so the caller makes sure
        // four bytes are there.
        std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }
};

TEST_F(MpioWmiRequestTest, ListsTheDisksInOrderAndWhatFitsOfThem) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_EQ(disks.size(), 4u);

    // Room for eight entries, but four disks fill only 8 + 16 = 24 bytes, which is what
    // Information must say.
    Answer all = Send(IOCTL_MPIO_LIST_DISKS, nullptr, 0, 8 + 4 * 8);
    ASSERT_EQ(all.iosb.Status, STATUS_SUCCESS);
    ASSERT_EQ(all.iosb.Information, 8u + 4 * 4);
    EXPECT_EQ(U32(all.out, 0), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(U32(all.out, 8 + 4 * i), i) << i;

    // Only the count fits: the caller learns how many there are.
    Answer count = Send(IOCTL_MPIO_LIST_DISKS, nullptr, 0, 8);
    ASSERT_EQ(count.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(count.iosb.Information, 8u);
    EXPECT_EQ(U32(count.out, 0), 4u);

    EXPECT_EQ(Send(IOCTL_MPIO_LIST_DISKS, nullptr, 0, 7).iosb.Status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(MpioWmiRequestTest, WithoutAModuleThereAreNoDisksAndNoQuery) {
    Answer list = Send(IOCTL_MPIO_LIST_DISKS, nullptr, 0, 64);
    ASSERT_EQ(list.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(U32(list.out, 0), 0u);
    EXPECT_EQ(Query(0, 1, 256).iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(fakedsm::S().queries.empty());
}

TEST_F(MpioWmiRequestTest, QueryHandsTheModuleThatDisksIdentifiersAtPassiveLevel) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_EQ(disks.size(), 4u);
    for (const DiskView& disk : disks) {
        Answer a = Query(disk.diskNumber, 4, 256);
        ASSERT_EQ(a.iosb.Status, STATUS_SUCCESS);
        // The data is the GUID index, the path count and one pointer per path: with four paths and
        // 8-byte pointers 40 bytes, or 48 with the head.
        ULONG length = 8 + ULONG(disk.paths.size()) * sizeof(PVOID);
        ASSERT_EQ(a.iosb.Information, 8u + length);
        EXPECT_EQ(LONG(U32(a.out, 0)), STATUS_SUCCESS);
        EXPECT_EQ(U32(a.out, 4), length);
        EXPECT_EQ(U32(a.out, 8), 4u); // the GUID index
        // Asserted, since the loop below reads one identifier per path from this block.
        ASSERT_EQ(U32(a.out, 12), disk.paths.size());
        for (size_t i = 0; i < disk.paths.size(); ++i) {
            PVOID id;
            std::memcpy(&id, a.out.data() + 16 + i * sizeof(PVOID), sizeof id);
            EXPECT_EQ(id, disk.paths[i].dsmId) << disk.diskNumber << " " << i;
        }
    }
    ASSERT_EQ(fakedsm::S().queries.size(), 4u);
    for (const fakedsm::SeenQuery& q : fakedsm::S().queries) {
        EXPECT_EQ(q.irql, PASSIVE_LEVEL);
        EXPECT_EQ(q.guidIndex, 4u);
        EXPECT_EQ(q.instanceCount, 1u);
        // The module is told the requested buffer size, without the 8 bytes of the head.
        EXPECT_EQ(q.bufferAvail, 256u);
    }
}

// The module's answer comes back as it gave it; the request's own faults are the request's status.
TEST_F(MpioWmiRequestTest, ModuleFailuresComeBackInTheRecordAndBadRequestsFail) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ULONG needed = 8 + 4 * sizeof(PVOID);

    Answer small = Query(0, 1, 10);
    ASSERT_EQ(small.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(small.iosb.Information, 8u); // no data with a failure
    EXPECT_EQ(LONG(U32(small.out, 0)), STATUS_BUFFER_TOO_SMALL);
    // On this failure the length field carries the size the module needs, not a count of bytes
    // returned.
    EXPECT_EQ(U32(small.out, 4), needed);
    EXPECT_EQ(small.out[8], 0xEE) << "nothing past the record went back";

    fakedsm::S().knobs.queryStatus = kWmiNotSupported;
    Answer refused = Query(2, 6, 256);
    ASSERT_EQ(refused.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(LONG(U32(refused.out, 0)), kWmiNotSupported);
    fakedsm::S().knobs.queryStatus = STATUS_SUCCESS;

    size_t before = fakedsm::S().queries.size();
    MPIO_QUERY_BLOCK_IN in{0, 1, 16, 0};
    EXPECT_EQ(Send(IOCTL_MPIO_QUERY_BLOCK, &in, sizeof in - 1, 64).iosb.Status, STATUS_INVALID_PARAMETER);
    // One byte short: a 16-byte buffer needs 24 bytes of output and gets 23.
    EXPECT_EQ(Query(0, 1, 16, 8 + 15).iosb.Status, STATUS_BUFFER_TOO_SMALL);
    // The output is too short here as well, so the expected status shows that the size limit is
    // checked first.
    EXPECT_EQ(Query(0, 1, MPIO_QUERY_BLOCK_MAX + 1, 16).iosb.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Query(4, 1, 256).iosb.Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Send(MpioControlCode(0x0102), nullptr, 0, 64).iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(fakedsm::S().queries.size(), before) << "no bad request reached the module";
}

} // namespace

// A storage program's requests on a running machine, through the client library: the adapter descriptor
// asked in two steps of a disk and of an adapter, and SCSI pass-through with the data in the caller's own
// buffer (DIRECT and DIRECT_EX), where the caller's buffer is the one the LUN's data lands in.
#include "live_machine.h"

#include <ntddscsi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace hosttest {
namespace {

// The same query serves both steps of the descriptor test; only the size of the output buffer
// decides whether the header or the whole descriptor comes back.
STORAGE_PROPERTY_QUERY AdapterQuery() {
    STORAGE_PROPERTY_QUERY q = {};
    q.PropertyId = StorageAdapterProperty;
    q.QueryType = PropertyStandardQuery;
    return q;
}

// A DIRECT request with its sense behind the header.
struct DirectRequest {
    // Kept first, so that the record's start is the request's start and SenseInfoOffset, counted
    // from there, lands in sense.
    SCSI_PASS_THROUGH_DIRECT spt;
    UCHAR sense[32];
};

// Fills a DIRECT request for one CDB. Only the pointer to data is stored, so the buffer must live
// until DeviceIoControl has returned. The length inside the CDB and DataTransferLength are given
// separately, and the caller has to keep them in step. The copy into Cdb is unchecked: a CDB may
// have at most the 16 bytes of that array.
DirectRequest Direct(std::initializer_list<UCHAR> cdb, UCHAR direction, void* data, ULONG length) {
    DirectRequest r = {};
    r.spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    r.spt.CdbLength = static_cast<UCHAR>(cdb.size());
    r.spt.SenseInfoLength = sizeof r.sense;
    r.spt.DataIn = direction;
    r.spt.DataTransferLength = length;
    // In seconds.
    r.spt.TimeOutValue = 10;
    r.spt.DataBuffer = data;
    r.spt.SenseInfoOffset = offsetof(DirectRequest, sense);
    std::copy(cdb.begin(), cdb.end(), r.spt.Cdb);
    return r;
}

TEST_F(LiveMachine, AdapterDescriptorInTwoStepsOfADiskAndAnAdapter) {
    // The disk and the adapter run through the same checks, so both have to report the same
    // descriptor values.
    for (const char* name : {"\\\\.\\PhysicalDrive0", "\\\\.\\Scsi2:"}) {
        SCOPED_TRACE(name);
        Handle device(OpenDevice(name));
        ASSERT_NE(INVALID_HANDLE_VALUE, device.value) << GetLastError();
        STORAGE_PROPERTY_QUERY query = AdapterQuery();
        STORAGE_DESCRIPTOR_HEADER header = {};
        DWORD returned = 0;
        // First step: the output has room for the header alone, and the call still succeeds, with
        // Size telling how large a buffer the second step needs.
        ASSERT_TRUE(DeviceIoControl(device.value, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header,
                                    sizeof header, &returned, nullptr))
            << GetLastError();
        EXPECT_EQ(returned, sizeof header);
        // Fatal on purpose: header.Size is the output length of the next call, and a larger value
        // would let it write past adapter.
        ASSERT_EQ(header.Size, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
        STORAGE_ADAPTER_DESCRIPTOR adapter = {};
        ASSERT_TRUE(DeviceIoControl(device.value, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                    &adapter, header.Size, &returned, nullptr))
            << GetLastError();
        EXPECT_EQ(returned, sizeof adapter);
        // A mask of 3 asks for buffers on 4-byte boundaries: the low two bits of the address must
        // be zero.
        EXPECT_EQ(adapter.AlignmentMask, 3u);
        EXPECT_EQ(adapter.BusType, BusTypeFibre);
        EXPECT_EQ(adapter.SrbType, SRB_TYPE_STORAGE_REQUEST_BLOCK);
    }
}

TEST_F(LiveMachine, DirectPassThroughUsesTheCallersBuffer) {
    Handle disk(OpenDevice("\\\\.\\PhysicalDrive0"));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    // Aligned to 16 so that this buffer surely passes the adapter's mask and inquiry + 1 surely
    // fails it.
    alignas(16) UCHAR inquiry[96];
    // A fill that the expected reply does not contain, so the vendor text checked below can only
    // have come from the request.
    std::memset(inquiry, 0xEE, sizeof inquiry);
    // INQUIRY with an allocation length of 96 in byte 4, the same as the buffer's size.
    DirectRequest r = Direct({0x12, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, inquiry, sizeof inquiry);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r,
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.spt.DataTransferLength, 96u);
    // The vendor identification starts at byte 8 of the INQUIRY data.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 6), "KORVAL");

    // Off the adapter's alignment mask: refused as a port refuses it.
    r = Direct({0x12, 0, 0, 0, 36, 0}, SCSI_IOCTL_DATA_IN, inquiry + 1, 36);
    // The address ends in binary 01 here, and 1 & 3 is not zero. The command itself is a valid
    // INQUIRY, so the buffer's address is what gets it refused.
    EXPECT_FALSE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Data out from a read-only page, read back into another buffer.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, page);
    for (int i = 0; i < 512; ++i) {
        static_cast<UCHAR*>(page)[i] = static_cast<UCHAR>(i * 5 + 1);
    }
    // The pattern has to be in place before this. From here on a write to the page would fault, so
    // the request succeeds only if data out does no more than read the caller's buffer.
    ASSERT_EQ(0, ::mprotect(page, 4096, PROT_READ));
    // WRITE BUFFER in data mode, buffer 0, offset 0. Bytes 6 to 8 hold the length, high byte
    // first: 00 02 00 is 512.
    r = Direct({0x3B, 0x02, 0, 0, 0, 0, 0, 0x02, 0x00, 0}, SCSI_IOCTL_DATA_OUT, page, 512);
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r,
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    alignas(16) UCHAR back[512] = {};
    // READ BUFFER with the same mode, buffer, offset and length, so it returns what the WRITE
    // BUFFER above stored.
    r = Direct({0x3C, 0x02, 0, 0, 0, 0, 0, 0x02, 0x00, 0}, SCSI_IOCTL_DATA_IN, back, sizeof back);
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r,
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(0, std::memcmp(back, page, sizeof back));
    ::munmap(page, 4096);
}

// The adapter reports its maximum transfer length; a DIRECT request of that length moves it whole into the
// caller's buffer (the blocks a WriteFile put there), one block more is refused before anything moves.
TEST_F(LiveMachine, DirectTransfersUpToTheAdaptersMaximumLength) {
    Handle disk(OpenDevice("\\\\.\\PhysicalDrive1"));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    STORAGE_PROPERTY_QUERY query = AdapterQuery();
    STORAGE_ADAPTER_DESCRIPTOR adapter = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter,
                                sizeof adapter, &returned, nullptr))
        << GetLastError();
    const ULONG maximum = adapter.MaximumTransferLength;
    // 1 MiB, which is 2048 blocks of 512 bytes; the 16-bit block count of the READ(10) below can
    // express it.
    ASSERT_EQ(maximum, 1u << 20);
    std::vector<UCHAR> written(maximum);
    for (size_t i = 0; i < written.size(); ++i) {
        // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding the block
        // number sets neighbours apart: block 0 starts with 0, block 1 with 1.
        written[i] = static_cast<UCHAR>(i * 7 + (i >> 9));
    }
    // Without an OVERLAPPED the write goes to the handle's current position, the start of the disk
    // on a handle just opened. That is block 0, where the READ(10) below starts.
    ASSERT_TRUE(WriteFile(disk.value, written.data(), maximum, &returned, nullptr)) << GetLastError();

    const ULONG blocks = maximum / 512;
    // One block more than the maximum, so that the oversized request further down also describes
    // memory that is really there.
    std::vector<UCHAR> read(maximum + 512, 0xEE);
    // READ(10) from block 0. Its length counts blocks, high byte first in bytes 7 and 8: 2048 is
    // 0x0800, so 08 and 00.
    DirectRequest r = Direct({0x28, 0, 0, 0, 0, 0, 0, UCHAR(blocks >> 8), UCHAR(blocks), 0},
                             SCSI_IOCTL_DATA_IN, read.data(), maximum);
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r,
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.spt.DataTransferLength, maximum);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), read.begin()));

    // 2049 blocks, 08 and 01 in the CDB, and 1049088 bytes. The buffer starts at the address just
    // accepted, so alignment cannot be the cause of the refusal.
    r = Direct({0x28, 0, 0, 0, 0, 0, 0, UCHAR((blocks + 1) >> 8), UCHAR(blocks + 1), 0}, SCSI_IOCTL_DATA_IN,
               read.data(), maximum + 512);
    EXPECT_FALSE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// An adapter handle names no LUN, so the request has to carry an address. The test asks the disk
// for one, opens the port it names and sends MODE SENSE there with that address.
TEST_F(LiveMachine, DirectExModeSenseOnTheAdapterByAddress) {
    Handle disk(OpenDevice("\\\\.\\PhysicalDrive0"));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    // The disk's address on one of its paths, from a LUN device of that adapter.
    SCSI_ADDRESS address = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address,
                                &returned, nullptr))
        << GetLastError();
    Handle adapter(OpenDevice("\\\\.\\Scsi" + std::to_string(address.PortNumber) + ":"));
    ASSERT_NE(INVALID_HANDLE_VALUE, adapter.value) << GetLastError();

    struct {
        SCSI_PASS_THROUGH_DIRECT_EX spt;
        // Room for the CDB bytes that do not fit in the record's own Cdb, which is declared as a
        // one-element array at its end.
        UCHAR cdbRest[8];
        STOR_ADDR_BTL8 address;
        UCHAR sense[32];
    } r = {};
    r.spt.Length = sizeof r.spt;
    r.spt.CdbLength = 6;
    r.spt.StorAddressLength = sizeof r.address;
    r.spt.SenseInfoLength = sizeof r.sense;
    r.spt.DataDirection = SCSI_IOCTL_DATA_IN;
    r.spt.TimeOutValue = 10;
    r.spt.StorAddressOffset = offsetof(decltype(r), address);
    r.spt.SenseInfoOffset = offsetof(decltype(r), sense);
    alignas(16) UCHAR mode[64] = {};
    r.spt.DataInTransferLength = sizeof mode;
    r.spt.DataInBuffer = mode;
    // MODE SENSE(6) for all pages (0x3F). The 0x08 in byte 1 leaves out block descriptors, so the
    // first page follows the 4-byte header directly.
    const UCHAR cdb[6] = {0x1A, 0x08, 0x3F, 0, sizeof mode, 0};
    // The CDB runs on from Cdb, over the record's padding into the room behind it.
    std::memcpy(reinterpret_cast<UCHAR*>(&r) + offsetof(SCSI_PASS_THROUGH_DIRECT_EX, Cdb), cdb, sizeof cdb);
    r.address.Type = STOR_ADDRESS_TYPE_BTL8;
    r.address.Port = address.PortNumber;
    r.address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    r.address.Path = address.PathId;
    r.address.Target = address.TargetId;
    r.address.Lun = address.Lun;
    ASSERT_TRUE(DeviceIoControl(adapter.value, IOCTL_SCSI_PASS_THROUGH_DIRECT_EX, &r, sizeof r, &r, sizeof r,
                                &returned, nullptr))
        << GetLastError();
    // Sense key, additional code and qualifier, from their places in fixed-format sense data; the
    // casts print them as numbers, not characters.
    EXPECT_EQ(r.spt.ScsiStatus, 0) << "sense " << int(r.sense[2] & 0x0F) << "/" << int(r.sense[12]) << "/"
                                   << int(r.sense[13]);
    // Byte 0 counts the bytes that follow it, so the whole reply is one longer. The transfer
    // length must come back as that size, not as the 64 asked for.
    EXPECT_EQ(r.spt.DataInTransferLength, mode[0] + 1u);
    // The page code is the low six bits; the mask drops the flag bits above them.
    EXPECT_EQ(mode[4] & 0x3F, 0x08) << "the caching page first";
}

// The disk sends the _EX form down the path its module picks, as it does the other pass-through forms;
// the path's device is the nexus, whatever the address says.
TEST_F(LiveMachine, ExPassThroughOnADiskGoesDownAPath) {
    Handle disk(OpenDevice("\\\\.\\PhysicalDrive0"));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    struct {
        SCSI_PASS_THROUGH_EX spt;
        UCHAR cdbRest[8];
        STOR_ADDR_BTL8 address;
        UCHAR sense[32];
        // The data travels inside the record in this form, so it is described by an offset and not
        // by a pointer. It stays the last member because the returned size is checked as reaching
        // exactly to its end.
        UCHAR data[96];
    } r = {};
    r.spt.Length = sizeof r.spt;
    r.spt.CdbLength = 6;
    r.spt.StorAddressLength = sizeof r.address;
    r.spt.SenseInfoLength = sizeof r.sense;
    r.spt.DataDirection = SCSI_IOCTL_DATA_IN;
    r.spt.TimeOutValue = 10;
    r.spt.StorAddressOffset = offsetof(decltype(r), address);
    r.spt.SenseInfoOffset = offsetof(decltype(r), sense);
    r.spt.DataInTransferLength = sizeof r.data;
    r.spt.DataInBufferOffset = offsetof(decltype(r), data);
    const UCHAR cdb[6] = {0x12, 0, 0, 0, sizeof r.data, 0};
    std::memcpy(reinterpret_cast<UCHAR*>(&r) + offsetof(SCSI_PASS_THROUGH_EX, Cdb), cdb, sizeof cdb);
    // Type and length make the address well formed; port, path, target and LUN stay zero.
    r.address.Type = STOR_ADDRESS_TYPE_BTL8;
    r.address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH_EX, &r, sizeof r, &r, sizeof r, &returned,
                                nullptr))
        << GetLastError();
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.spt.DataInTransferLength, sizeof r.data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data) + 8, 6), "KORVAL");
    EXPECT_EQ(returned, offsetof(decltype(r), data) + sizeof r.data);
}

} // namespace
} // namespace hosttest

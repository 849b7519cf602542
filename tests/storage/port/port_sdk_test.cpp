// What a user-mode storage program asks of a port beyond the buffered pass-through: the adapter and access
// alignment descriptors with the two-step size query, IOCTL_SCSI_PASS_THROUGH_DIRECT with the data in the
// caller's buffer (and the adapter's alignment), and the _EX forms addressed by STOR_ADDR_BTL8.
#include "port_test_support.h"

#include <ntddscsi.h>

namespace simport::testing {
namespace {

// The tests build IOCTL input blocks byte by byte, send them to a path device or to an adapter's
// own device, and check both the IOCTL result and the structures copied out of the returned bytes.
// Small helpers make the property query and the CDBs; SendDirect() wraps a CDB in the DIRECT
// header, and ExBlock lays out an _EX request. In the buffered form data travels inside the block,
// in the direct forms through memory of the test itself, so each test looks for the data in the
// matching place. The tests for malformed requests also clear the command log first and expect it
// to stay empty.
Bytes PropertyQueryOf(STORAGE_PROPERTY_ID id) {
    Bytes q(sizeof(STORAGE_PROPERTY_QUERY), 0);
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    std::memcpy(q.data(), &query, sizeof query);
    return q;
}

// Builds a MODE SENSE(6) CDB. The 0x08 in byte 1 disables block descriptors, so the first mode
// page follows the 4-byte header directly and its code is byte 4 of the data. The allocation
// length is a single byte, at most 255.
Bytes ModeSense6(uint8_t page, uint8_t allocation) {
    return {0x1A, 0x08, page, 0, allocation, 0};
}

// Builds the 10-byte CDB that WRITE BUFFER and READ BUFFER share, with buffer ID and offset zero.
// The length goes big-endian into bytes 6 to 8, so 256 becomes 00 01 00; only 24 bits fit.
Bytes Buffer10(uint8_t opcode, uint8_t mode, uint32_t length) {
    return {opcode,
            mode,
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}

// Adds to the port fixture a lookup of a path's SCSI address, needed for requests sent to the
// adapter device, and a sender for DIRECT requests.
class SdkPortTest : public PortTest {
protected:
    // The path's address as the port reports it.
    SCSI_ADDRESS AddressOf(PathId p) {
        const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_GET_ADDRESS, {}, sizeof(SCSI_ADDRESS));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        SCSI_ADDRESS a = {};
        std::memcpy(&a, r.out.data(), sizeof a);
        return a;
    }

    // A DIRECT request on `device` with the caller's buffer at `data`; the sense lands behind the header.
    struct Direct {
        // The raw answer; the sense bytes stay in its output at kSenseAt, while header below is a
        // copy of the record at the front.
        IoctlResult result;
        SCSI_PASS_THROUGH_DIRECT header = {};
    };
    // The header takes 56 bytes in a 64-bit build, so the sense begins right behind it; a smaller
    // offset would overlap the header.
    static constexpr ULONG kSenseAt = 56;
    // Only the header and 32 bytes of sense travel through the IOCTL buffer, 56 + 32 = 88 bytes in
    // and out. The data stays at `data`, which must remain valid until the call returns.
    Direct SendDirect(PDEVICE_OBJECT device, const Bytes& cdb, UCHAR direction, uint8_t* data, ULONG length,
                      const SCSI_ADDRESS* address = nullptr) {
        SCSI_PASS_THROUGH_DIRECT h = {};
        h.Length = sizeof h;
        h.CdbLength = static_cast<UCHAR>(cdb.size());
        h.SenseInfoLength = 32;
        h.DataIn = direction;
        h.DataTransferLength = length;
        h.TimeOutValue = 10;
        h.DataBuffer = data;
        h.SenseInfoOffset = kSenseAt;
        // Without an address the three fields stay zero; the tests leave it out only when they
        // send to a path device, which already stands for one LUN.
        if (address != nullptr) {
            h.PathId = address->PathId;
            h.TargetId = address->TargetId;
            h.Lun = address->Lun;
        }
        // The header's CDB field holds 16 bytes, so a longer CDB must not be passed.
        std::copy(cdb.begin(), cdb.end(), h.Cdb);
        Bytes in(kSenseAt + 32, 0);
        std::memcpy(in.data(), &h, sizeof h);
        Direct d;
        d.result = Ioctl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, in, in.size());
        std::memcpy(&d.header, d.result.out.data(), sizeof d.header);
        return d;
    }
};

// Both devices of an adapter answer the adapter property, and a header-sized buffer learns the size first.
TEST_F(SdkPortTest, AdapterDescriptorInTwoSteps) {
    // An adapter device and path devices stand side by side, and the two bus types show that a
    // path reports the bus of its own adapter.
    const struct {
        const char* what;
        PDEVICE_OBJECT device;
        UCHAR busType;
    } cases[] = {
        {"fc0 adapter", port().PortDevice(Hba("fc0")), BusTypeFibre},
        {"fc0 path", Dev("fc0", "A0", "kt0"), BusTypeFibre},
        {"iscsi0 path", Dev("iscsi0", "B1", "kt1"), BusTypeiScsi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The output has room for Version and Size only. Size, at offset 4, must still give the
        // length of the whole descriptor, not the bytes returned.
        const IoctlResult header =
            Ioctl(c.device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQueryOf(StorageAdapterProperty),
                  sizeof(STORAGE_DESCRIPTOR_HEADER));
        ASSERT_EQ(header.status, STATUS_SUCCESS);
        EXPECT_EQ(header.information, sizeof(STORAGE_DESCRIPTOR_HEADER));
        EXPECT_EQ(U32(header.out, 4), sizeof(STORAGE_ADAPTER_DESCRIPTOR)) << "Size";

        // The second query uses the size just learned as its output length, as a real caller
        // would.
        const IoctlResult whole = Ioctl(c.device, IOCTL_STORAGE_QUERY_PROPERTY,
                                        PropertyQueryOf(StorageAdapterProperty), U32(header.out, 4));
        ASSERT_EQ(whole.status, STATUS_SUCCESS);
        ASSERT_EQ(whole.information, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
        STORAGE_ADAPTER_DESCRIPTOR d;
        std::memcpy(&d, whole.out.data(), sizeof d);
        EXPECT_EQ(d.Version, sizeof d);
        EXPECT_EQ(d.MaximumTransferLength, 1u << 20);
        // 1 MiB is 256 pages of 4096 bytes; the extra one, giving 257, is for a buffer that does
        // not start on a page boundary.
        EXPECT_EQ(d.MaximumPhysicalPages, (1u << 20) / PAGE_SIZE + 1);
        // A mask of 3 asks for addresses that are multiples of 4, the rule that the direct
        // requests further down are held to.
        EXPECT_EQ(d.AlignmentMask, 3u);
        EXPECT_EQ(d.BusType, c.busType);
        EXPECT_TRUE(d.CommandQueueing);
        EXPECT_EQ(d.SrbType, SRB_TYPE_STORAGE_REQUEST_BLOCK);
        EXPECT_EQ(d.AddressType, STORAGE_ADDRESS_TYPE_BTL8);
    }
}

// IOCTL_SCSI_GET_CAPABILITIES, which older pass-through programs size their transfers by: the adapter's own
// limits, on the adapter and on its path devices, the same as its adapter descriptor gives.
TEST_F(SdkPortTest, CapabilitiesAreTheAdapterDescriptorsLimits) {
    const struct {
        const char* what;
        PDEVICE_OBJECT device;
    } cases[] = {
        {"fc0 adapter", port().PortDevice(Hba("fc0"))},
        {"iscsi0 adapter", port().PortDevice(Hba("iscsi0"))},
        {"fc0 path", Dev("fc0", "A0", "kt0")},
        {"iscsi0 path", Dev("iscsi0", "B1", "kt1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected limits are read from the same device's descriptor instead of being written
        // out, so the two answers are compared with each other.
        const IoctlResult adapter =
            Ioctl(c.device, IOCTL_STORAGE_QUERY_PROPERTY, PropertyQueryOf(StorageAdapterProperty),
                  sizeof(STORAGE_ADAPTER_DESCRIPTOR));
        ASSERT_EQ(adapter.status, STATUS_SUCCESS);
        STORAGE_ADAPTER_DESCRIPTOR d;
        std::memcpy(&d, adapter.out.data(), sizeof d);

        // The buffer is 8 bytes larger than the record, so the information check shows that the
        // record's size is returned and not the buffer's.
        const IoctlResult r =
            Ioctl(c.device, IOCTL_SCSI_GET_CAPABILITIES, {}, sizeof(IO_SCSI_CAPABILITIES) + 8);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.information, sizeof(IO_SCSI_CAPABILITIES));
        IO_SCSI_CAPABILITIES caps;
        std::memcpy(&caps, r.out.data(), sizeof caps);
        EXPECT_EQ(caps.Length, sizeof caps);
        EXPECT_EQ(caps.MaximumTransferLength, d.MaximumTransferLength);
        EXPECT_EQ(caps.MaximumPhysicalPages, d.MaximumPhysicalPages);
        EXPECT_EQ(caps.AlignmentMask, d.AlignmentMask);
        EXPECT_EQ(caps.TaggedQueuing, d.CommandQueueing);
        EXPECT_EQ(caps.SupportedAsynchronousEvents, 0u);
        EXPECT_FALSE(caps.AdapterScansDown);
        EXPECT_FALSE(caps.AdapterUsesPio);

        // A buffer without room for the record gets nothing.
        const IoctlResult shortOne =
            Ioctl(c.device, IOCTL_SCSI_GET_CAPABILITIES, {}, sizeof(IO_SCSI_CAPABILITIES) - 1);
        EXPECT_EQ(shortOne.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortOne.information, 0u);
    }
}

// The alignment values belong to the LUN: logical and physical sectors are both 512 bytes, so the
// first logical sector needs no offset.
TEST_F(SdkPortTest, AccessAlignmentFromTheLun) {
    const IoctlResult r = Ioctl(Dev("fc0", "A0", "kt0"), IOCTL_STORAGE_QUERY_PROPERTY,
                                PropertyQueryOf(StorageAccessAlignmentProperty), 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR));
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR d;
    std::memcpy(&d, r.out.data(), sizeof d);
    EXPECT_EQ(d.Size, sizeof d);
    EXPECT_EQ(d.BytesPerCacheLine, 64u);
    EXPECT_EQ(d.BytesPerLogicalSector, 512u);
    EXPECT_EQ(d.BytesPerPhysicalSector, 512u);
    EXPECT_EQ(d.BytesOffsetForSectorAlignment, 0u);

    // The adapter's own device has no LUN to describe.
    for (STORAGE_PROPERTY_ID id :
         {StorageDeviceProperty, StorageDeviceIdProperty, StorageAccessAlignmentProperty}) {
        // These three properties describe a LUN and are refused on the adapter's device, which
        // does answer StorageAdapterProperty.
        EXPECT_EQ(Ioctl(port().PortDevice(Hba("fc0")), IOCTL_STORAGE_QUERY_PROPERTY, PropertyQueryOf(id), 512)
                      .status,
                  STATUS_NOT_SUPPORTED)
            << id;
    }
}

// Data-in lands in the caller's buffer, data-out is read from it; through the path device and through the
// adapter with the request's address.
TEST_F(SdkPortTest, DirectMovesDataInTheCallersBuffer) {
    const PathId p = P("fc0", "A0", "kt0");
    // The address names the same LUN that p leads to, so both rounds of the loop expect the same
    // INQUIRY data.
    const SCSI_ADDRESS address = AddressOf(p);
    for (PDEVICE_OBJECT device : {Dev(p), port().PortDevice(Hba("fc0"))}) {
        // A plain byte array has no alignment of its own; without alignas the address could break
        // the adapter's mask and the request would be refused.
        alignas(16) uint8_t inquiry[96];
        // The fill is renewed for each device, so data left by the first round cannot pass for the
        // second one's.
        std::memset(inquiry, 0xEE, sizeof inquiry);
        const Direct r =
            SendDirect(device, Inquiry(96), SCSI_IOCTL_DATA_IN, inquiry, sizeof inquiry, &address);
        ASSERT_EQ(r.result.status, STATUS_SUCCESS);
        EXPECT_EQ(r.header.ScsiStatus, 0);
        EXPECT_EQ(r.header.DataTransferLength, 96u);
        // Only the header counts as returned: the data went straight to the caller's buffer and
        // there is no sense.
        EXPECT_EQ(r.result.information, sizeof(SCSI_PASS_THROUGH_DIRECT));
        // The vendor identification begins at byte 8 of standard INQUIRY data.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 6), "KORVAL");
    }

    alignas(16) uint8_t sent[256];
    for (size_t i = 0; i < sizeof sent; ++i) {
        // XOR with a constant gives each of the 256 positions a different value, so shifted or
        // repeated bytes would fail the comparison.
        sent[i] = static_cast<uint8_t>(i ^ 0x3C);
    }
    // WRITE BUFFER in data mode stores the bytes in the device's buffer and the READ BUFFER below
    // fetches them, so both directions are tested without touching the medium.
    const Direct w =
        SendDirect(Dev(p), Buffer10(0x3B, 0x02, sizeof sent), SCSI_IOCTL_DATA_OUT, sent, sizeof sent);
    ASSERT_EQ(w.result.status, STATUS_SUCCESS);
    EXPECT_EQ(w.header.ScsiStatus, 0);
    alignas(16) uint8_t back[256] = {};
    const Direct r =
        SendDirect(Dev(p), Buffer10(0x3C, 0x02, sizeof back), SCSI_IOCTL_DATA_IN, back, sizeof back);
    ASSERT_EQ(r.result.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(back, back + sizeof back), Bytes(sent, sent + sizeof sent));
}

// The LUN rejects mode page 0x01, which gives a command that reaches the target and fails there.
TEST_F(SdkPortTest, DirectCheckConditionReturnsSense) {
    alignas(16) uint8_t data[64];
    const Direct r = SendDirect(Dev("fc0", "A0", "kt0"), ModeSense6(0x01, 64), SCSI_IOCTL_DATA_IN, data, 64);
    ASSERT_EQ(r.result.status, STATUS_SUCCESS) << "a CHECK CONDITION is the request's success";
    EXPECT_EQ(r.header.ScsiStatus, 0x02);
    // 32 bytes of room were offered and 18 were filled; the port writes the real length back.
    ASSERT_EQ(r.header.SenseInfoLength, 18);
    // The returned length reaches to the end of the sense, 56 + 18 = 74 bytes.
    EXPECT_EQ(r.result.information, kSenseAt + 18);
    // In fixed-format sense the key is the low half of byte 2 and the additional code is byte 12:
    // 0x05 is ILLEGAL REQUEST, 0x24 an invalid field in the CDB.
    EXPECT_EQ(r.result.out[kSenseAt + 2] & 0x0F, 0x05);
    EXPECT_EQ(r.result.out[kSenseAt + 12], 0x24);
}

TEST_F(SdkPortTest, MalformedDirectRequestsAreRefusedBeforeTheTarget) {
    const PathId p = P("fc0", "A0", "kt0");
    alignas(16) uint8_t buffer[80];
    // Each row has one thing wrong. The oversized length, 1048576 + 4, is still a multiple of 4,
    // so it fails for its size alone; as the real buffer has 80 bytes, the refusal must come
    // before data moves.
    const struct {
        const char* what;
        uint8_t* data;
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {"misaligned buffer", buffer + 1, 36, STATUS_INVALID_PARAMETER},
        {"misaligned by two", buffer + 2, 36, STATUS_INVALID_PARAMETER},
        {"no buffer", nullptr, 36, STATUS_INVALID_PARAMETER},
        {"above the adapter's maximum", buffer, (1u << 20) + 4, STATUS_INVALID_PARAMETER},
    };
    storage().ClearCommandLogs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SendDirect(Dev(p), Inquiry(36), SCSI_IOCTL_DATA_IN, c.data, c.length).result.status,
                  c.status);
    }
    // This check has to stand before the valid request below, which does reach the target and
    // would fill the log.
    EXPECT_TRUE(storage().CommandLog(p).empty()) << "nothing reached the target";
    // buffer + 4 is a multiple of 4 but not of 16, so the adapter's mask decides and not the
    // array's stricter alignment.
    EXPECT_EQ(SendDirect(Dev(p), Inquiry(36), SCSI_IOCTL_DATA_IN, buffer + 4, 36).result.status,
              STATUS_SUCCESS)
        << "aligned to the mask is enough";
}

// One _EX request: the record, the CDB, a BTL8 address, sense, and (buffered) the data behind them.
struct ExBlock {
    // The CDB starts at offset 56 of the record in a 64-bit build, and 56 + 16 = 72.
    static constexpr ULONG kAddressAt = 72; // behind a CDB of up to 16 bytes
    static constexpr ULONG kSenseAt = 88;
    // 88 + 32 bytes of sense = 120. Address, sense and data must not overlap each other or the
    // CDB.
    static constexpr ULONG kDataAt = 120;
    Bytes bytes;

    // Builds a valid request, which the malformed cases then alter. A buffered block carries its
    // data, so 96 bytes make it 120 + 96 = 216 long; a direct one ends at 120 and `data` supplies
    // the memory. `data` is ignored when `direct` is false.
    ExBlock(const Bytes& cdb, UCHAR direction, ULONG length, const SCSI_ADDRESS& address, bool direct,
            uint8_t* data = nullptr)
        : bytes(kDataAt + (direct ? 0 : length), 0) {
        // Version stays zero, the value the port accepts; 1 is refused in the malformed cases.
        SCSI_PASS_THROUGH_EX h = {};
        h.Length = sizeof h;
        h.CdbLength = static_cast<ULONG>(cdb.size());
        h.StorAddressLength = sizeof(STOR_ADDR_BTL8);
        h.SenseInfoLength = 32;
        h.DataDirection = direction;
        h.TimeOutValue = 10;
        h.StorAddressOffset = kAddressAt;
        h.SenseInfoOffset = kSenseAt;
        (direction == SCSI_IOCTL_DATA_OUT ? h.DataOutTransferLength : h.DataInTransferLength) = length;
        if (direct) {
            // In the direct form the field named as an offset holds the address of the caller's
            // buffer.
            const auto at = reinterpret_cast<ULONG_PTR>(data);
            (direction == SCSI_IOCTL_DATA_OUT ? h.DataOutBufferOffset : h.DataInBufferOffset) = at;
        } else {
            (direction == SCSI_IOCTL_DATA_OUT ? h.DataOutBufferOffset : h.DataInBufferOffset) = kDataAt;
        }
        // The record must be copied before the CDB. It already includes the first CDB bytes, still
        // zero in h, and copying it afterwards would wipe out the opcode.
        std::memcpy(bytes.data(), &h, sizeof h);
        std::copy(cdb.begin(), cdb.end(), bytes.begin() + offsetof(SCSI_PASS_THROUGH_EX, Cdb));
        STOR_ADDR_BTL8 a = {};
        a.Type = STOR_ADDRESS_TYPE_BTL8;
        // The port number comes from the reported address too, so it matches the adapter that the
        // request is sent to.
        a.Port = address.PortNumber;
        a.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
        a.Path = address.PathId;
        a.Target = address.TargetId;
        a.Lun = address.Lun;
        std::memcpy(bytes.data() + kAddressAt, &a, sizeof a);
    }
    // Gives a view into `bytes`, not a copy, so a change made through it is part of the request
    // that is sent.
    SCSI_PASS_THROUGH_EX& header() { return *reinterpret_cast<SCSI_PASS_THROUGH_EX*>(bytes.data()); }
};

SCSI_PASS_THROUGH_EX ExHeader(const IoctlResult& r) {
    SCSI_PASS_THROUGH_EX h;
    std::memcpy(&h, r.out.data(), sizeof h);
    return h;
}

TEST_F(SdkPortTest, ExFormsRunInquiryAndModeSenseByAddress) {
    const PathId p = P("iscsi0", "A1", "kt0");
    const SCSI_ADDRESS address = AddressOf(p);
    // The request goes to the adapter's device, so only the address in the block selects the LUN.
    const PDEVICE_OBJECT adapter = port().PortDevice(Hba("iscsi0"));
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "buffered");
        alignas(16) uint8_t own[96] = {};
        ExBlock inquiry(Inquiry(96), SCSI_IOCTL_DATA_IN, 96, address, direct, own);
        IoctlResult r =
            Ioctl(adapter, direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT_EX : IOCTL_SCSI_PASS_THROUGH_EX,
                  inquiry.bytes, inquiry.bytes.size());
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(ExHeader(r).ScsiStatus, 0);
        EXPECT_EQ(ExHeader(r).DataInTransferLength, 96u);
        // Direct data is in the test's own array; buffered data comes back in the output at the
        // offset the request named.
        const uint8_t* data = direct ? own : r.out.data() + ExBlock::kDataAt;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + 8, 6), "KORVAL");
        if (!direct) {
            EXPECT_EQ(r.information, ExBlock::kDataAt + 96);
        }

        // The INQUIRY data would otherwise remain in the array and could be taken for mode data.
        std::memset(own, 0, sizeof own);
        // Page 0x3F asks for all mode pages at once.
        ExBlock mode(ModeSense6(0x3F, 96), SCSI_IOCTL_DATA_IN, 96, address, direct, own);
        r = Ioctl(adapter, direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT_EX : IOCTL_SCSI_PASS_THROUGH_EX,
                  mode.bytes, mode.bytes.size());
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(ExHeader(r).ScsiStatus, 0);
        data = direct ? own : r.out.data() + ExBlock::kDataAt;
        // Byte 0 of the mode data counts the bytes after itself, hence the + 1. The transfer
        // length shrinks from the 96 asked for to what the LUN really returned.
        EXPECT_EQ(ExHeader(r).DataInTransferLength, data[0] + 1u) << "the whole mode data";
        // Byte 4 is the first page's code because the CDB suppresses block descriptors; the mask
        // drops the two flag bits above the code.
        EXPECT_EQ(data[4] & 0x3F, 0x08) << "the caching page first";
    }
}

TEST_F(SdkPortTest, MalformedExRequestsAreRefused) {
    const PathId p = P("fc0", "A0", "kt0");
    const SCSI_ADDRESS address = AddressOf(p);
    alignas(16) uint8_t own[64];
    // Each row breaks one property of an otherwise valid request. Offset 58 falls inside the
    // 6-byte CDB that starts at 56, and 4000 lies far beyond the 120 + 36 = 156 bytes of the
    // block. The last row is well formed but sets byte 10 of the address, its Lun, to 200, so the
    // lookup fails and the status differs.
    const struct {
        const char* what;
        bool direct;
        std::function<void(ExBlock&)> change;
        NTSTATUS status;
    } cases[] = {
        {"version 1", false, [](ExBlock& b) { b.header().Version = 1; }, STATUS_REVISION_MISMATCH},
        {"length", false, [](ExBlock& b) { b.header().Length = 56; }, STATUS_REVISION_MISMATCH},
        {"data both ways", false, [](ExBlock& b) { b.header().DataOutTransferLength = 8; },
         STATUS_INVALID_PARAMETER},
        {"bidirectional", false, [](ExBlock& b) { b.header().DataDirection = 3; }, STATUS_INVALID_PARAMETER},
        {"address inside the CDB", false, [](ExBlock& b) { b.header().StorAddressOffset = 58; },
         STATUS_INVALID_PARAMETER},
        {"address of another type", false, [](ExBlock& b) { b.bytes[ExBlock::kAddressAt] = 2; },
         STATUS_INVALID_PARAMETER},
        {"address past the input", false, [](ExBlock& b) { b.header().StorAddressOffset = 4000; },
         STATUS_INVALID_PARAMETER},
        {"data past the output", false, [](ExBlock& b) { b.header().DataInTransferLength = 4000; },
         STATUS_INVALID_PARAMETER},
        {"misaligned direct buffer", true,
         [&](ExBlock& b) { b.header().DataInBufferOffset = reinterpret_cast<ULONG_PTR>(own + 1); },
         STATUS_INVALID_PARAMETER},
        {"no LUN at the address", false, [](ExBlock& b) { b.bytes[ExBlock::kAddressAt + 10] = 200; },
         STATUS_NO_SUCH_DEVICE},
    };
    storage().ClearCommandLogs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh block for each case keeps one row's change from leaking into the next.
        ExBlock block(Inquiry(36), SCSI_IOCTL_DATA_IN, 36, address, c.direct, own);
        c.change(block);
        // The adapter's device is used because it has to interpret the address; several rows are
        // about nothing else.
        const IoctlResult r = Ioctl(port().PortDevice(Hba("fc0")),
                                    c.direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT_EX : IOCTL_SCSI_PASS_THROUGH_EX,
                                    block.bytes, block.bytes.size());
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_TRUE(storage().CommandLog(p).empty()) << "nothing reached the target";
}

} // namespace
} // namespace simport::testing

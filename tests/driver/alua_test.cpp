// Controller ownership: the target port identifiers a path gets from its
// INQUIRY data and device-id descriptor (crafted here byte by byte, in
// buffers exactly as long as they say, so a read past them is caught), and
// REPORT TARGET PORT GROUPS against the simulated storage, whose fault rules
// make the array answer badly: CHECK CONDITION, lost requests, return data
// lengths that lie, descriptors that overrun the data.
//
// Path records are built with the topology routines as the claim does; the
// report runs on a system thread of its own, since it pauses 50 ms on the
// virtual clock first.
#include "topology_fixture.h"

#include <scsi_port.h>
#include <scsi_target.h>

#include "alua.h"
#include "kernel_support.h"
#include "scsicmd.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using driver_test::Printed;
using topology_test::Address;
using topology_test::TopologyTest;

// ---------------------------------------------------------------------------
// Target port identifiers

// One identifier of a crafted device-id descriptor.  A size or next offset
// of -1 is the true one.
struct Identifier {
    ULONG codeSet;
    ULONG type;
    ULONG association;
    std::vector<UCHAR> data;
    int size = -1;
    int next = -1;
};

constexpr ULONG kBinary = StorageIdCodeSetBinary;
constexpr ULONG kAscii = StorageIdCodeSetAscii;
constexpr ULONG kRtp = StorageIdTypePortRelative;
constexpr ULONG kTpg = StorageIdTypeTargetPortGroup;
constexpr ULONG kPort = StorageIdAssocPort;
constexpr ULONG kDevice = StorageIdAssocDevice;

// A device-id descriptor whose buffer is exactly as long as its Size (or
// `size` bytes when given), holding the identifiers back to back, each
// padded to `align` bytes (1: not padded, so an identifier after one with
// an odd data size starts at an odd offset).  `count` -1 is the true number.
std::vector<UCHAR> IdDescriptor(const std::vector<Identifier>& ids, int count = -1, int size = -1,
                                size_t align = 4) {
    const size_t header = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    const size_t fixed = offsetof(STORAGE_IDENTIFIER, Identifier);
    std::vector<UCHAR> bytes(header, 0);
    for (const Identifier& id : ids) {
        const size_t at = bytes.size();
        const size_t padded = (fixed + id.data.size() + align - 1) / align * align;
        bytes.resize(at + padded, 0);
        const USHORT idSize = (USHORT)(id.size >= 0 ? id.size : (int)id.data.size());
        const USHORT next = (USHORT)(id.next >= 0 ? id.next : (int)padded);
        std::memcpy(&bytes[at + offsetof(STORAGE_IDENTIFIER, CodeSet)], &id.codeSet, 4);
        std::memcpy(&bytes[at + offsetof(STORAGE_IDENTIFIER, Type)], &id.type, 4);
        std::memcpy(&bytes[at + offsetof(STORAGE_IDENTIFIER, IdentifierSize)], &idSize, 2);
        std::memcpy(&bytes[at + offsetof(STORAGE_IDENTIFIER, NextOffset)], &next, 2);
        std::memcpy(&bytes[at + offsetof(STORAGE_IDENTIFIER, Association)], &id.association, 4);
        if (!id.data.empty())
            std::memcpy(&bytes[at + fixed], id.data.data(), id.data.size());
    }
    const ULONG version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);
    const ULONG total = (ULONG)(size >= 0 ? size : (int)bytes.size());
    const ULONG number = (ULONG)(count >= 0 ? count : (int)ids.size());
    std::memcpy(&bytes[0], &version, 4);
    std::memcpy(&bytes[4], &total, 4);
    std::memcpy(&bytes[8], &number, 4);
    // The buffer ends where Size says (when Size is at least the header):
    // a fresh vector, whose heap block is no longer than its contents.
    size_t length = bytes.size();
    if (size >= 0 && (size_t)size >= header && (size_t)size <= length)
        length = (size_t)size;
    return std::vector<UCHAR>(bytes.begin(), bytes.begin() + (std::ptrdiff_t)length);
}

// Standard INQUIRY data with a TPGS field, the other bits of byte 5 set so
// that only bits 4 and 5 count.
std::vector<UCHAR> Inquiry(UCHAR tpgs, size_t length = 36) {
    std::vector<UCHAR> data(length, 0);
    if (length > 5)
        data[5] = (UCHAR)(0xC7 | tpgs << 4);
    return data;
}

struct PortInfo {
    ULONG rtp = 0xEEEE;
    ULONG tpg = 0xEEEE;
    ULONG mode = 0xEEEE;
};

class TargetPortInfoTest : public TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        path_ = ClaimOk("KVTPI0001", Address(4, 0, 1, 2)).path;
        ASSERT_NE(nullptr, path_);
        simk::TakeDbgPrint();
    }

    PortInfo Get(const std::vector<UCHAR>& inquiry, std::vector<UCHAR>* descriptor) {
        PortInfo info;
        GmGetTargetPortInfo(
            context_, path_, inquiry.empty() ? nullptr : inquiry.data(), (ULONG)inquiry.size(),
            descriptor != nullptr ? reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(descriptor->data())
                                  : nullptr,
            &info.rtp, &info.tpg, &info.mode);
        return info;
    }

    PPathInfo path_ = nullptr;
};

TEST_F(TargetPortInfoTest, AluaModeIsTheTpgsFieldAndZeroStopsBeforeTheIdentifiers) {
    std::vector<UCHAR> ids =
        IdDescriptor({{kBinary, kRtp, kPort, {0, 0, 0, 7}}, {kBinary, kTpg, kPort, {0, 0, 0, 9}}});
    for (UCHAR tpgs = 0; tpgs < 4; tpgs++) {
        SCOPED_TRACE(testing::Message() << "TPGS " << (int)tpgs);
        PortInfo info = Get(Inquiry(tpgs), &ids);
        EXPECT_EQ(tpgs, info.mode);
        EXPECT_EQ(tpgs != 0 ? 7u : 0u, info.rtp);
        EXPECT_EQ(tpgs != 0 ? 9u : 0u, info.tpg);
        std::string printed = simk::TakeDbgPrint();
        EXPECT_TRUE(Printed(printed, ") Path 0004000102, ALUA " + std::to_string(tpgs) + ".")) << printed;
        EXPECT_EQ(tpgs != 0, Printed(printed, "Id# 0,")) << "identifiers are walked only with ALUA";
    }
}

TEST_F(TargetPortInfoTest, InquiryTooShortOrMissingSaysNoAlua) {
    std::vector<UCHAR> ids = IdDescriptor({{kBinary, kTpg, kPort, {0, 0, 0, 9}}});
    std::vector<UCHAR> five = Inquiry(1, 6);
    five.resize(5); // byte 5 not returned, whatever the buffer beyond holds
    for (const std::vector<UCHAR>& inquiry : {five, std::vector<UCHAR>{}, Inquiry(1, 6)}) {
        SCOPED_TRACE(inquiry.size());
        PortInfo info = Get(inquiry, &ids);
        const bool has = inquiry.size() >= 6;
        EXPECT_EQ(has ? 1u : 0u, info.mode);
        EXPECT_EQ(has ? 9u : 0u, info.tpg);
        EXPECT_EQ(0u, info.rtp);
    }
}

TEST_F(TargetPortInfoTest, NoDescriptorLeavesTheIdentifiersZero) {
    PortInfo info = Get(Inquiry(3), nullptr);
    EXPECT_EQ(3u, info.mode);
    EXPECT_EQ(0u, info.rtp);
    EXPECT_EQ(0u, info.tpg);
}

// Which identifier gives each value: the first binary, port-associated one
// of its type that holds at least four data bytes; byte 3 is the value.
TEST_F(TargetPortInfoTest, TheFirstWholeIdentifierOfEachKindWins) {
    struct Row {
        const char* what;
        std::vector<Identifier> ids;
        ULONG rtp;
        ULONG tpg;
        size_t align = 4; // of the identifiers in the descriptor
    } rows[] = {
        {"both, low byte of a 16-bit number",
         {{kAscii, 1, kDevice, {'K', 'O', 'R', 'V'}},
          {kBinary, kRtp, kPort, {0, 0, 0x01, 0x23}},
          {kBinary, kTpg, kPort, {0, 0, 0x02, 0x14}}},
         0x23,
         0x14},
        {"first of each type wins",
         {{kBinary, kTpg, kPort, {0, 0, 0, 10}},
          {kBinary, kRtp, kPort, {0, 0, 0, 3}},
          {kBinary, kTpg, kPort, {0, 0, 0, 20}},
          {kBinary, kRtp, kPort, {0, 0, 0, 4}}},
         3,
         10},
        {"another association or code set is no port identifier",
         {{kBinary, kRtp, kDevice, {0, 0, 0, 1}},
          {kBinary, kTpg, StorageIdAssocTarget, {0, 0, 0, 2}},
          {kAscii, kRtp, kPort, {'0', '0', '0', '5'}},
          {kBinary, kTpg, kPort, {0, 0, 0, 6}}},
         0,
         6},
        {"a short identifier gives nothing; a later whole one does",
         {{kBinary, kTpg, kPort, {0x0A}},
          {kBinary, kRtp, kPort, {0, 0, 7}},
          {kBinary, kTpg, kPort, {0, 0, 0, 20}}},
         0,
         20},
        {"an empty identifier", {{kBinary, kRtp, kPort, {}}}, 0, 0},
        {"longer identifiers still give byte 3",
         {{kBinary, kTpg, kPort, {0, 0, 0, 0x33, 0x44, 0x55}}},
         0,
         0x33},
        {"no identifiers", {}, 0, 0},
        // The device chooses where each identifier starts: headers at odd
        // offsets are read as well as aligned ones.
        {"identifiers at odd offsets",
         {{kAscii, 1, kDevice, {'K', 'O', 'R', 'V', 'L'}},
          {kBinary, kRtp, kPort, {0, 0, 0x01, 0x23, 0x45}},
          {kBinary, kTpg, kPort, {0, 0, 0x02, 0x14}}},
         0x23,
         0x14,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<UCHAR> ids = IdDescriptor(row.ids, -1, -1, row.align);
        PortInfo info = Get(Inquiry(1), &ids);
        EXPECT_EQ(1u, info.mode);
        EXPECT_EQ(row.rtp, info.rtp);
        EXPECT_EQ(row.tpg, info.tpg);
    }
}

// Occurrences of a text in another.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// Descriptors that lie about their own layout: the walk stops at the first
// identifier that would not lie whole inside Size, and never loops.  The
// buffers end where Size says, so the sanitizer build catches any read past.
TEST_F(TargetPortInfoTest, TheWalkStaysInsideTheDescriptor) {
    const Identifier rtp{kBinary, kRtp, kPort, {0, 0, 0, 5}};
    const Identifier tpg{kBinary, kTpg, kPort, {0, 0, 0, 6}};
    const Identifier vendor{kAscii, 1, kDevice, {'K', 'O', 'R', 'V'}};
    auto withNext = [](Identifier id, int next) {
        id.next = next;
        return id;
    };
    auto withSize = [](Identifier id, int size) {
        id.size = size;
        return id;
    };
    struct Row {
        const char* what;
        std::vector<UCHAR> descriptor;
        ULONG rtp;
        ULONG tpg;
        size_t walked; // identifiers traced
    } rows[] = {
        {"more identifiers counted than there are", IdDescriptor({rtp, tpg}, 1000), 5, 6, 2},
        {"identifier size past Size", IdDescriptor({rtp, withSize(tpg, 200)}), 5, 0, 1},
        {"identifier size past Size, first one", IdDescriptor({withSize(tpg, 0xFFFF)}), 0, 0, 0},
        {"next offset 0 would walk the same identifier again", IdDescriptor({withNext(vendor, 0), tpg}, 1000),
         0, 0, 1},
        {"next offset inside the identifier", IdDescriptor({withNext(vendor, 8), tpg}), 0, 0, 1},
        {"next offset past Size", IdDescriptor({withNext(rtp, 0xFFF0), tpg}), 5, 0, 1},
        {"Size cuts the second identifier's data", IdDescriptor({rtp, tpg}, -1, 12 + 20 + 18), 5, 0, 1},
        {"Size cuts the first identifier's fixed part", IdDescriptor({rtp}, -1, 12 + 10), 0, 0, 0},
        {"Size holding the header alone", IdDescriptor({}, 5, 12), 0, 0, 0},
        {"Size below the header: the count is not read", IdDescriptor({rtp}, -1, 8), 0, 0, 0},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        PortInfo info = Get(Inquiry(2), &row.descriptor);
        EXPECT_EQ(2u, info.mode);
        EXPECT_EQ(row.rtp, info.rtp);
        EXPECT_EQ(row.tpg, info.tpg);
        EXPECT_EQ(row.walked, Count(simk::TakeDbgPrint(), ", Id# "));
    }
}

TEST_F(TargetPortInfoTest, EachIdentifierIsTracedWithTheDataBytesItHas) {
    std::vector<UCHAR> ids = IdDescriptor({{kAscii, 1, kDevice, {'K', 'V', 'Z', 'Q', 'M'}},
                                           {kBinary, kRtp, kPort, {0, 0, 0x01, 0x23}},
                                           {kBinary, kTpg, kPort, {0xAB, 0xCD}},
                                           {kBinary, kTpg, kPort, {}}});
    Get(Inquiry(3), &ids);
    std::string printed = simk::TakeDbgPrint();
    for (const char* line : {
             ") Path 0004000102, ALUA 3.",
             ") Path 0004000102, Id# 0, Type 1, CodeSet 2, Association 0, IdSize 5, Id 4b565a51.",
             ") Path 0004000102, Id# 1, Type 4, CodeSet 1, Association 1, IdSize 4, Id 00000123.",
             ") Path 0004000102, Id# 2, Type 5, CodeSet 1, Association 1, IdSize 2, Id 0000abcd.",
             ") Path 0004000102, Id# 3, Type 5, CodeSet 1, Association 1, IdSize 0, Id 00000000.",
         })
        EXPECT_TRUE(Printed(printed, line)) << line << "\n" << printed;
}

// ---------------------------------------------------------------------------
// REPORT TARGET PORT GROUPS against the simulated storage

// The example two-node cluster, with a third LUN that has no asymmetric
// access.  Host node1 is this machine: fc-a (port 4) sees A0 and B0,
// iscsi-b (port 5) sees A1 and B1; port group 10 is controller A, 20 is B.
constexpr char kTopology[] = R"(
host node1
host node2
hba fc-a    host=node1 transport=fc    port=4 bus=0
hba iscsi-b host=node1 transport=iscsi port=5
hba sas-a   host=node2 transport=sas   port=4
controller A array=vault
controller B array=vault
target-port A0 controller=A rtp=1 tpg=10
target-port A1 controller=A rtp=2 tpg=10
target-port B0 controller=B rtp=3 tpg=20
target-port B1 controller=B rtp=4 tpg=20
lun quorum array=vault number=0 vendor=KORVAL product=KT58800 revision=0512 serial=VQ0001 blocks=65536 owner=A
lun data   array=vault number=1 vendor=KORVAL product=ZQM serial="VD 0002" blocks=65536 owner=B non-owner=standby
lun plain  array=vault number=2 vendor=KORVAL product=ZQM serial=VP0003 blocks=65536 owner=A alua=none
link fc-a A0
link fc-a B0
link iscsi-b A1
link iscsi-b B1
link sas-a A0
link sas-a B1
)";

constexpr uint8_t kMaintenanceIn = 0xA3;
constexpr uint8_t kReportTargetPortGroups = 0x0A;

// What the test-only device in front of a path device saw of a request.
struct Seen {
    SCSI_PASS_THROUGH header;
    ULONG inputLength;
    ULONG outputLength;
};

// A device in front of a path device: notes each pass-through and sends it
// on unchanged.
struct RecorderExtension {
    PDEVICE_OBJECT lower;
    std::vector<Seen>* seen;
};

NTSTATUS RecorderDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<RecorderExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SCSI_PASS_THROUGH header = {};
    if (stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof header)
        std::memcpy(&header, irp->AssociatedIrp.SystemBuffer, sizeof header);
    extension->seen->push_back({header, stack->Parameters.DeviceIoControl.InputBufferLength,
                                stack->Parameters.DeviceIoControl.OutputBufferLength});
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->lower, irp);
}

NTSTATUS RecorderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = RecorderDispatch;
    return STATUS_SUCCESS;
}

// A report descriptor: byte 0 the access state, the group, the port count
// and that many 4-byte port entries.
std::vector<uint8_t> GroupDescriptor(uint8_t state, uint16_t group, uint8_t ports) {
    std::vector<uint8_t> d(8 + 4 * (size_t)ports, 0);
    d[0] = state;
    d[1] = 0x8F;
    d[2] = (uint8_t)(group >> 8);
    d[3] = (uint8_t)group;
    d[7] = ports;
    for (size_t k = 0; k < ports; k++)
        d[8 + 4 * k + 3] = (uint8_t)(k + 1);
    return d;
}

// Report data made of descriptors, with its true return data length.
std::vector<uint8_t> Report(const std::vector<std::vector<uint8_t>>& descriptors) {
    std::vector<uint8_t> d(4, 0);
    for (const auto& descriptor : descriptors)
        d.insert(d.end(), descriptor.begin(), descriptor.end());
    const uint32_t length = (uint32_t)d.size() - 4;
    d[0] = (uint8_t)(length >> 24);
    d[1] = (uint8_t)(length >> 16);
    d[2] = (uint8_t)(length >> 8);
    d[3] = (uint8_t)length;
    return d;
}

uint32_t AllocationLengthOf(const std::vector<uint8_t>& cdb) {
    return (uint32_t)cdb[6] << 24 | (uint32_t)cdb[7] << 16 | (uint32_t)cdb[8] << 8 | cdb[9];
}

class ReportTargetGroupTest : public TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        simstor::StorageOptions options;
        options.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(simstor::ParseTopology(kTopology), std::move(options));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(STATUS_SUCCESS, port_->Start());
        ASSERT_EQ(STATUS_SUCCESS, simk::LoadDriver(u"AluaRecorder", RecorderEntry, &recorderDriver_));
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        if (recorder_ != nullptr)
            IoDeleteDevice(recorder_);
        simk::Settle();
        simk::UnloadDriver(recorderDriver_);
        port_->Stop();
        port_.reset();
        storage_.reset();
        TopologyTest::TearDown();
    }

    uint32_t Lun(const char* name) { return *storage_->topology().FindLun(name); }

    simstor::PathId PathOf(const char* hba, const char* targetPort, const char* lun) {
        std::optional<simstor::PathId> id = storage_->FindPath(hba, targetPort, lun);
        EXPECT_TRUE(id.has_value()) << hba << " " << targetPort << " " << lun;
        return id.value_or(0);
    }

    // Claims one path device as the claim and set-device-info do: a path
    // record with the device's descriptors, its disk and slot, then its
    // INQUIRY data read into the target port values, and the device kept as
    // the one the driver's own commands go down.
    PPathInfo ClaimDevice(const char* hba, const char* targetPort, const char* lun) {
        const simstor::PathId id = PathOf(hba, targetPort, lun);
        PDEVICE_OBJECT device = port_->PathDevice(id);
        std::optional<simport::PathDeviceInfo> info = port_->PathDeviceOf(device);
        EXPECT_TRUE(info.has_value());
        if (!info)
            return nullptr;
        PSTORAGE_DESCRIPTOR_HEADER deviceDescriptor = nullptr;
        PSTORAGE_DESCRIPTOR_HEADER idDescriptor = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, GmGetStorageDescriptor(device, StorageDeviceProperty, &deviceDescriptor));
        EXPECT_EQ(STATUS_SUCCESS, GmGetStorageDescriptor(device, StorageDeviceIdProperty, &idDescriptor));
        SCSI_ADDRESS address = info->address;
        const std::string serial = storage_->topology().luns[Lun(lun)].serial;
        PPathInfo path =
            GmCreatePath(context_, device, info->portDevice, serial.c_str(), &address, DD_MODEL_ZQM,
                         reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(deviceDescriptor),
                         reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(idDescriptor));
        if (deviceDescriptor != nullptr)
            ExFreePoolWithTag(deviceDescriptor, GM_POOL_TAG);
        if (idDescriptor != nullptr)
            ExFreePoolWithTag(idDescriptor, GM_POOL_TAG);
        EXPECT_NE(nullptr, path);
        if (path == nullptr)
            return nullptr;
        PMPDISK disk = GmFindMPDisk(context_, path);
        if (disk == nullptr)
            disk = GmCreateMPDisk(context_, path);
        EXPECT_NE(nullptr, disk);
        EXPECT_EQ(STATUS_SUCCESS, GmAddPathToMPDisk(context_, disk, path));

        UCHAR inquiry[128] = {};
        EXPECT_EQ(STATUS_SUCCESS, GmSendInquiry(device, 0, 0, sizeof inquiry, sizeof inquiry, inquiry));
        GmGetTargetPortInfo(context_, path, inquiry, sizeof inquiry, path->DeviceIdDescriptor,
                            &path->RelativeTargetPort, &path->ControllerNumber, &path->AluaMode);
        path->LastDevice = device;
        storage_->ClearCommandLogs();
        simk::TakeDbgPrint();
        return path;
    }

    // Puts the recorder in front of the path's device; the path's commands
    // then go through it.
    void Record(PPathInfo path) {
        ASSERT_EQ(nullptr, recorder_);
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(recorderDriver_, sizeof(RecorderExtension), NULL,
                                                 FILE_DEVICE_UNKNOWN, 0, FALSE, &recorder_));
        auto* extension = static_cast<RecorderExtension*>(recorder_->DeviceExtension);
        extension->lower = path->LastDevice;
        extension->seen = &seen_;
        recorder_->StackSize = (CCHAR)(path->LastDevice->StackSize + 1);
        recorder_->Flags &= ~DO_DEVICE_INITIALIZING;
        path->LastDevice = recorder_;
    }

    struct Call {
        PDsmContext context;
        PPathInfo path;
        NTSTATUS status;
    };

    // Runs the report on a thread of its own and lets the virtual clock
    // through its pause; `beforePauseEnds` looks at the call 1 ms before.
    NTSTATUS ReportOn(PPathInfo path, const std::function<void(const Call&)>& beforePauseEnds = nullptr) {
        Call call{context_, path, STATUS_PENDING};
        HANDLE thread = ktest::StartSystemThread(
            [&call] { call.status = GmConfigReportTargetGroup(call.context, call.path); });
        simk::Settle();
        simk::AdvanceMs(49);
        if (beforePauseEnds)
            beforePauseEnds(call);
        simk::AdvanceMs(1);
        ktest::JoinSystemThread(thread);
        return call.status;
    }

    // The REPORT TARGET PORT GROUPS commands that reached the LUN down one
    // path device, in order.
    std::vector<simstor::CommandRecord> Reports(PPathInfo path) {
        std::vector<simstor::CommandRecord> reports;
        std::optional<simport::PathDeviceInfo> info = port_->PathDeviceOf(path->TargetDevice);
        if (!info)
            return reports;
        for (const simstor::CommandRecord& record : storage_->CommandLog(info->path))
            if (!record.cdb.empty() && record.cdb[0] == kMaintenanceIn)
                reports.push_back(record);
        return reports;
    }

    // A rule on the report commands: which of them it fires on and what it
    // does.
    simstor::FaultRuleId OnReports(simstor::FaultCount count, simstor::FaultAction action) {
        simstor::FaultRule rule;
        rule.match.opcode = kMaintenanceIn;
        rule.match.serviceAction = kReportTargetPortGroups;
        rule.count = count;
        rule.action = std::move(action);
        return storage_->faults().Add(std::move(rule));
    }

    // The array answers every report with this data instead of its own.
    void AnswerReportsWith(std::vector<uint8_t> report, std::optional<uint32_t> moved = std::nullopt) {
        simstor::DataLie lie;
        lie.rewrite = [report](std::vector<uint8_t>& data) { data = report; };
        lie.maxBytes = moved;
        OnReports(simstor::FaultCount::UntilRestored(), simstor::FaultAction::Lie(std::move(lie)));
    }

    // True when the debugger printed a GmConfig line of the path: "GmConfig(n) <disk>, Path-<slot>, <rest>".
    static bool Traced(const std::string& printed, PPathInfo path, const std::string& rest) {
        return Printed(printed, ") " + std::string(path->Disk->MpdName) + ", Path-" +
                                    std::to_string(path->PathNumber) + ", " + rest);
    }

    static void SetPreferred(PMPDISK disk, ULONG known, ULONG controller) {
        disk->PreferredControllerKnown = known;
        disk->PreferredController = controller;
    }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    PDRIVER_OBJECT recorderDriver_ = nullptr;
    PDEVICE_OBJECT recorder_ = nullptr;
    std::vector<Seen> seen_;
};

TEST_F(ReportTargetGroupTest, PathsLearnTheirTargetPortAndGroupFromTheArray) {
    struct Row {
        const char* hba;
        const char* port;
        ULONG rtp;
        ULONG tpg;
    } rows[] = {
        {"fc-a", "A0", 1, 10}, {"fc-a", "B0", 3, 20}, {"iscsi-b", "A1", 2, 10}, {"iscsi-b", "B1", 4, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        PPathInfo path = ClaimDevice(row.hba, row.port, "data");
        ASSERT_NE(nullptr, path);
        EXPECT_EQ(1u, path->AluaMode) << "implicit";
        EXPECT_EQ(row.rtp, path->RelativeTargetPort);
        EXPECT_EQ(row.tpg, path->ControllerNumber);
    }
}

TEST_F(ReportTargetGroupTest, TheOwnersGroupBecomesThePreferredController) {
    PPathInfo a0 = ClaimDevice("fc-a", "A0", "data");
    PPathInfo b0 = ClaimDevice("fc-a", "B0", "data");
    ASSERT_NE(nullptr, a0);
    ASSERT_NE(nullptr, b0);
    PMPDISK disk = a0->Disk;
    ASSERT_EQ(disk, b0->Disk);
    EXPECT_EQ(0u, disk->PreferredControllerKnown);

    EXPECT_EQ(STATUS_SUCCESS, ReportOn(a0));
    EXPECT_EQ(1u, disk->PreferredControllerKnown) << "the AluaMode of the path that read it";
    EXPECT_EQ(20u, disk->PreferredController);
    std::string printed = simk::TakeDbgPrint();
    // Group 10 stands by; group 20 is active/optimized with the array's
    // preferred bit (0x80) in the same byte.
    for (const char* line :
         {"AsymAccessState 2, TargetPortGroup 000a.", "AsymAccessState 128, TargetPortGroup 0014.",
          "Prefered Controller 20.", "non-prefered."})
        EXPECT_TRUE(Traced(printed, a0, line)) << line << "\n" << printed;
    EXPECT_FALSE(Printed(printed, "return data length")) << "everything fitted in 512 bytes";

    EXPECT_EQ(STATUS_SUCCESS, ReportOn(b0));
    printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(printed, b0, "prefered.")) << printed;
    EXPECT_EQ(1u, Reports(a0).size());
    EXPECT_EQ(1u, Reports(b0).size());
}

// A removal that runs while the report waits out its pause clears the
// path's devices and deletes the device the report goes down: the report
// holds its own reference, so the command still goes to a device object
// (deleted, still referenced), which is freed once the report is done.
TEST_F(ReportTargetGroupTest, TheDeviceIsKeptForTheReportWhenThePathIsRemovedMeanwhile) {
    PPathInfo a0 = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, a0);
    Record(a0);
    const size_t devicesBefore = simk::LiveDevices();
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(a0, [this, a0, devicesBefore](const Call&) {
                  KIRQL irql;
                  KeAcquireSpinLock(&a0->Disk->Lock, &irql);
                  a0->TargetDevice = NULL;
                  a0->LastDevice = NULL;
                  KeReleaseSpinLock(&a0->Disk->Lock, irql);
                  IoDeleteDevice(recorder_);
                  recorder_ = nullptr;
                  EXPECT_EQ(devicesBefore, simk::LiveDevices()) << "the report's reference keeps it";
              }));
    ASSERT_EQ(1u, seen_.size()) << "the command went through the deleted device";
    EXPECT_EQ(20u, a0->Disk->PreferredController);
    simk::Settle();
    EXPECT_EQ(devicesBefore - 1, simk::LiveDevices()) << "and the device went with the last reference";

    // Nothing left to send to: no command, the device is gone.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, ReportOn(a0));
}

TEST_F(ReportTargetGroupTest, TheCommandAsSentAfterItsPause) {
    PPathInfo a0 = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, a0);
    Record(a0);
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(a0, [this](const Call& call) {
                  EXPECT_TRUE(seen_.empty()) << "nothing is sent before 50 ms";
                  EXPECT_EQ(STATUS_PENDING, call.status);
              }));

    ASSERT_EQ(1u, seen_.size());
    const SCSI_PASS_THROUGH& h = seen_[0].header;
    EXPECT_EQ(sizeof(SCSI_PASS_THROUGH), h.Length);
    EXPECT_EQ(12, h.CdbLength);
    EXPECT_EQ(32, h.SenseInfoLength);
    EXPECT_EQ(SCSI_IOCTL_DATA_IN, h.DataIn);
    EXPECT_EQ(2u, h.TimeOutValue);
    EXPECT_EQ(512u, h.DataTransferLength);
    EXPECT_EQ(96u, h.DataBufferOffset);
    EXPECT_EQ(64u, h.SenseInfoOffset);
    const UCHAR cdb[12] = {0xA3, 0x0A, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0};
    EXPECT_EQ(0, std::memcmp(cdb, h.Cdb, sizeof cdb));
    EXPECT_EQ(56u, seen_[0].inputLength);
    EXPECT_EQ(608u, seen_[0].outputLength);
}

TEST_F(ReportTargetGroupTest, ANonAluaPathSendsNoReport) {
    PPathInfo path = ClaimDevice("fc-a", "A0", "plain");
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(0u, path->AluaMode);
    EXPECT_EQ(0u, path->RelativeTargetPort);
    EXPECT_EQ(0u, path->ControllerNumber);
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
    EXPECT_TRUE(Reports(path).empty());
    EXPECT_EQ(0u, path->Disk->PreferredControllerKnown);
}

TEST_F(ReportTargetGroupTest, APathWithoutADeviceSendsNothing) {
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    PDEVICE_OBJECT device = path->TargetDevice;
    path->LastDevice = NULL;
    path->TargetDevice = NULL;
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, ReportOn(path));
    EXPECT_EQ(0u, path->Disk->PreferredControllerKnown);
    path->TargetDevice = device;
    EXPECT_TRUE(Reports(path).empty());
    // Without the last device the path's own device serves.
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
    EXPECT_EQ(20u, path->Disk->PreferredController);
}

// Which of several active/optimized groups wins (the last one reported),
// and whether the path is then on it: a path knows only its group's low
// byte, and while the disk knows no preferred controller no path is on it.
TEST_F(ReportTargetGroupTest, TheLastActiveOptimizedGroupWins) {
    struct Row {
        const char* what;
        std::vector<std::vector<uint8_t>> descriptors;
        ULONG controllerNumber; // the path's
        ULONG known;
        ULONG preferred;
        const char* line;
    } rows[] = {
        // clang-format off
        {"two, the later wins",
         {GroupDescriptor(0x00, 10, 2), GroupDescriptor(0x80, 20, 2)},         10,   1, 20,     "non-prefered."},
        {"two, in the other order",
         {GroupDescriptor(0x80, 20, 2), GroupDescriptor(0x00, 10, 2)},         10,   1, 10,     "prefered."},
        {"one, first",
         {GroupDescriptor(0x00, 0x0123, 1), GroupDescriptor(0x01, 20, 1)},     0x23, 1, 0x0123, "prefered."},
        {"a 16-bit group whose low byte is the path's",
         {GroupDescriptor(0x00, 0x010A, 1)},                                   10,   1, 0x010A, "prefered."},
        {"only the low four bits are the state",
         {GroupDescriptor(0xF1, 10, 0), GroupDescriptor(0x70, 20, 0)},         10,   1, 20,     "non-prefered."},
        {"none active/optimized",
         {GroupDescriptor(0x01, 10, 2), GroupDescriptor(0x02, 20, 2)},         10,   0, 0,      "non-prefered."},
        {"none known, the path on no controller",
         {GroupDescriptor(0x01, 10, 1)},                                       0,    0, 0,      "non-prefered."},
        {"no descriptors", {},                                                 10,   0, 0,      "non-prefered."},
        // clang-format on
    };
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        storage_->faults().RestoreAll();
        AnswerReportsWith(Report(row.descriptors));
        SetPreferred(path->Disk, 0, 0);
        path->ControllerNumber = row.controllerNumber;
        EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
        EXPECT_EQ(row.known, path->Disk->PreferredControllerKnown);
        EXPECT_EQ(row.preferred, path->Disk->PreferredController);
        std::string printed = simk::TakeDbgPrint();
        EXPECT_TRUE(Traced(printed, path, row.line)) << printed;
    }
}

TEST_F(ReportTargetGroupTest, ALongReportIsReadAgainWithItsWholeLength) {
    // 108 + 208 + 408 bytes of descriptors: the active/optimized group is
    // beyond the first 512 bytes.
    std::vector<uint8_t> report = Report(
        {GroupDescriptor(0x01, 10, 25), GroupDescriptor(0x02, 30, 50), GroupDescriptor(0x00, 20, 100)});
    ASSERT_EQ(728u, report.size());
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    AnswerReportsWith(report);
    Record(path);
    const size_t poolBefore = simk::LiveAllocations(GM_POOL_TAG);

    EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
    EXPECT_EQ(20u, path->Disk->PreferredController);
    std::vector<simstor::CommandRecord> reports = Reports(path);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(512u, AllocationLengthOf(reports[0].cdb));
    EXPECT_EQ(728u, AllocationLengthOf(reports[1].cdb)) << "return data length + 4, big-endian in bytes 6-9";
    EXPECT_EQ(0x02, reports[1].cdb[8]);
    EXPECT_EQ(0xD8, reports[1].cdb[9]);
    ASSERT_EQ(2u, seen_.size());
    EXPECT_EQ(728u, seen_[1].header.DataTransferLength);
    EXPECT_EQ(96u + 728u, seen_[1].outputLength);
    EXPECT_EQ(poolBefore, simk::LiveAllocations(GM_POOL_TAG)) << "the larger block was freed";
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(printed, path, "ReportTargetGroup, return data length 724")) << printed;
    EXPECT_TRUE(Printed(printed, "TargetPortGroup 001e.")) << printed;
}

TEST_F(ReportTargetGroupTest, AReportOfExactly512BytesIsReadOnce) {
    // 4 + 508 bytes: 8 + 4 x 125.
    std::vector<uint8_t> report = Report({GroupDescriptor(0x00, 20, 125)});
    ASSERT_EQ(512u, report.size());
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    AnswerReportsWith(report);
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
    EXPECT_EQ(1u, Reports(path).size());
    EXPECT_EQ(20u, path->Disk->PreferredController);
}

TEST_F(ReportTargetGroupTest, CheckConditionTwiceIsADeviceErrorAndChangesNothing) {
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    SetPreferred(path->Disk, 3, 0x0177);
    path->Disk->PreferredPathCount = 5;
    OnReports(simstor::FaultCount::Next(2),
              simstor::FaultAction::Sense(simstor::SenseCode{0x06, 0x29, 0x00}));
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, ReportOn(path));
    EXPECT_EQ(2u, Reports(path).size());
    EXPECT_EQ(3u, path->Disk->PreferredControllerKnown);
    EXPECT_EQ(0x0177u, path->Disk->PreferredController);
    EXPECT_EQ(5, path->Disk->PreferredPathCount);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(printed, path, "ReportTargetGroup, Status 00000000, ScsiStatus 02")) << printed;
    EXPECT_FALSE(Printed(printed, "prefered.")) << printed;
}

TEST_F(ReportTargetGroupTest, ARequestThatFailsTwiceGivesItsStatus) {
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    SetPreferred(path->Disk, 1, 10);
    OnReports(simstor::FaultCount::Next(2),
              simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()));
    const NTSTATUS status = ReportOn(path);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(STATUS_IO_DEVICE_ERROR, status) << "the request's own status";
    EXPECT_EQ(10u, path->Disk->PreferredController);
    char expected[64];
    std::snprintf(expected, sizeof expected, "ReportTargetGroup, Status %08x, ScsiStatus 00",
                  (unsigned)status);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, expected)) << printed;
}

TEST_F(ReportTargetGroupTest, AFirstFailureIsTriedOnceMore) {
    struct Row {
        const char* what;
        simstor::FaultAction action;
    } rows[] = {
        {"check condition", simstor::FaultAction::Sense(simstor::SenseCode{0x06, 0x2A, 0x06})},
        {"busy", simstor::FaultAction::Status(0x08)},
        {"request lost", simstor::FaultAction::Transport(simstor::TransportFault::Timeout())},
    };
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        storage_->faults().RestoreAll();
        storage_->ClearCommandLogs();
        SetPreferred(path->Disk, 0, 0);
        OnReports(simstor::FaultCount::Once(), row.action);
        EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
        EXPECT_EQ(2u, Reports(path).size());
        EXPECT_EQ(20u, path->Disk->PreferredController);
    }
}

TEST_F(ReportTargetGroupTest, TheLargerReadFailingFreesItsBlockAndChangesNothing) {
    std::vector<uint8_t> report = Report({GroupDescriptor(0x01, 10, 100), GroupDescriptor(0x00, 20, 100)});
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    AnswerReportsWith(report);
    OnReports(simstor::FaultCount{1, 2, 1.0},
              simstor::FaultAction::Sense(simstor::SenseCode{0x02, 0x04, 0x0A}));
    const size_t poolBefore = simk::LiveAllocations(GM_POOL_TAG);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, ReportOn(path));
    EXPECT_EQ(3u, Reports(path).size());
    EXPECT_EQ(0u, path->Disk->PreferredControllerKnown);
    EXPECT_EQ(poolBefore, simk::LiveAllocations(GM_POOL_TAG));
}

TEST_F(ReportTargetGroupTest, NoMemoryForTheLargerReadIsReported) {
    std::vector<uint8_t> report = Report({GroupDescriptor(0x01, 10, 100), GroupDescriptor(0x00, 20, 100)});
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    AnswerReportsWith(report);
    const size_t poolBefore = simk::LiveAllocations(GM_POOL_TAG);

    // Both tries fail.
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    simk::FailNthAllocation(GM_POOL_TAG, 2);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, ReportOn(path));
    EXPECT_EQ(1u, Reports(path).size());
    EXPECT_EQ(0u, path->Disk->PreferredControllerKnown);
    EXPECT_EQ(poolBefore, simk::LiveAllocations(GM_POOL_TAG));
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(printed, path, "ReportTargetGroup, no memory")) << printed;

    // Only the first try fails: the second one serves.
    simk::ClearAllocationFaults();
    storage_->ClearCommandLogs();
    simk::FailNthAllocation(GM_POOL_TAG, 1);
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
    EXPECT_EQ(2u, Reports(path).size());
    EXPECT_EQ(20u, path->Disk->PreferredController);
    EXPECT_EQ(poolBefore, simk::LiveAllocations(GM_POOL_TAG));
}

// Return data lengths that lie: the reads stay two at most, the larger one
// no more than 64 KiB, and only the descriptors the array really returned
// are walked.
TEST_F(ReportTargetGroupTest, ALyingReturnDataLengthStaysBounded) {
    struct Row {
        const char* what;
        simstor::DataLie lie;
        uint32_t secondAllocation; // 0: no second read
    } rows[] = {
        {"0xFFFFFFFF", simstor::DataLie::RtpgLength(0xFFFFFFFF), 65536},
        {"0xFFFFFFFC, which + 4 wraps to 0", simstor::DataLie::RtpgLength(0xFFFFFFFC), 65536},
        {"0xFFFFFF9C, which + 100 wraps to 0", simstor::DataLie::RtpgLength(0xFFFFFF9C), 65536},
        {"larger than the cap", simstor::DataLie::RtpgLengthPlus(100000), 65536},
        {"just above the first buffer", simstor::DataLie::RtpgLength(509), 513},
        {"growing on every read", simstor::DataLie::RtpgLengthGrowing(1000), 1000 + 36},
        {"larger than the data, inside the first buffer", simstor::DataLie::RtpgLengthPlus(400), 0},
    };
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    const size_t poolBefore = simk::LiveAllocations(GM_POOL_TAG);
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        storage_->faults().RestoreAll();
        storage_->ClearCommandLogs();
        SetPreferred(path->Disk, 0, 0);
        OnReports(simstor::FaultCount::UntilRestored(), simstor::FaultAction::Lie(row.lie));
        EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
        std::vector<simstor::CommandRecord> reports = Reports(path);
        ASSERT_EQ(row.secondAllocation != 0 ? 2u : 1u, reports.size());
        if (row.secondAllocation != 0) {
            EXPECT_EQ(row.secondAllocation, AllocationLengthOf(reports[1].cdb));
        }
        // The two true descriptors (36 bytes) are walked; the zeros behind
        // them are no active/optimized group 0.
        EXPECT_EQ(1u, path->Disk->PreferredControllerKnown);
        EXPECT_EQ(20u, path->Disk->PreferredController);
        EXPECT_EQ(poolBefore, simk::LiveAllocations(GM_POOL_TAG));
    }
}

// Descriptors cut off by what the array returned are not walked.
TEST_F(ReportTargetGroupTest, OnlyWholeDescriptorsInsideTheReturnedBytesAreWalked) {
    const std::vector<uint8_t> two = Report({GroupDescriptor(0x00, 10, 2), GroupDescriptor(0x00, 20, 2)});
    ASSERT_EQ(36u, two.size());
    struct Row {
        const char* what;
        std::vector<uint8_t> report;
        std::optional<uint32_t> moved;
        ULONG known;
        ULONG preferred;
    } rows[] = {
        {"the second descriptor's ports cut off", two, 35, 1, 10},
        {"the second descriptor's header cut off", two, 24, 1, 10},
        {"only the length returned", two, 4, 0, 0},
        {"not even the length returned", two, 3, 0, 0},
        {"nothing returned", two, 0, 0, 0},
        {"a port count past the data",
         [] {
             std::vector<uint8_t> r = Report({GroupDescriptor(0x00, 10, 2), GroupDescriptor(0x00, 20, 2)});
             r[20 + 7] = 200;
             return r;
         }(),
         std::nullopt, 1, 10},
        {"a return data length shorter than the descriptors",
         [] {
             std::vector<uint8_t> r = Report({GroupDescriptor(0x00, 10, 2), GroupDescriptor(0x00, 20, 2)});
             r[3] = 16 + 8;
             return r;
         }(),
         std::nullopt, 1, 10},
    };
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        storage_->faults().RestoreAll();
        SetPreferred(path->Disk, 0, 0);
        AnswerReportsWith(row.report, row.moved);
        EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
        EXPECT_EQ(row.known, path->Disk->PreferredControllerKnown);
        EXPECT_EQ(row.preferred, path->Disk->PreferredController);
    }
}

TEST_F(ReportTargetGroupTest, APortCountOverrunFromTheArrayStopsTheWalk) {
    PPathInfo path = ClaimDevice("fc-a", "A0", "data");
    ASSERT_NE(nullptr, path);
    OnReports(simstor::FaultCount::UntilRestored(),
              simstor::FaultAction::Lie(simstor::DataLie::RtpgPortCount(0, 255)));
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(path));
    EXPECT_EQ(1u, Reports(path).size()) << "the length was true: no second read";
    EXPECT_EQ(0u, path->Disk->PreferredControllerKnown);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, "Path-0, non-prefered.")) << printed;
}

TEST_F(ReportTargetGroupTest, AChangeOfPreferredControllerRecountsThePreferredPaths) {
    PPathInfo a0 = ClaimDevice("fc-a", "A0", "data");
    PPathInfo b0 = ClaimDevice("fc-a", "B0", "data");
    PPathInfo a1 = ClaimDevice("iscsi-b", "A1", "data");
    PPathInfo b1 = ClaimDevice("iscsi-b", "B1", "data");
    ASSERT_TRUE(a0 != nullptr && b0 != nullptr && a1 != nullptr && b1 != nullptr);
    PMPDISK disk = a0->Disk;
    // Three paths open before any report: none counted as preferred yet.
    BringOnline(a0);
    BringOnline(a1);
    BringOnline(b0);
    EXPECT_EQ(0, disk->PreferredPathCount);

    // Controller B owns the LUN: of the open paths only B0 leads to it.
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(b1));
    EXPECT_EQ(20u, disk->PreferredController);
    EXPECT_EQ(1, disk->PreferredPathCount);

    // The array moves the LUN to controller A: A0 and A1.
    storage_->TransferOwnership(Lun("data"), *storage_->topology().FindController("A"));
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(b1));
    EXPECT_EQ(10u, disk->PreferredController);
    EXPECT_EQ(2, disk->PreferredPathCount);
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(printed, b1, "non-prefered.")) << printed;

    // The count stays right as paths come and go from here.
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, a0, PathDead));
    KeReleaseSpinLock(&disk->Lock, irql);
    EXPECT_EQ(1, disk->PreferredPathCount);
    BringOnline(b1);
    EXPECT_EQ(1, disk->PreferredPathCount);

    // The same report again changes nothing.
    EXPECT_EQ(STATUS_SUCCESS, ReportOn(a1));
    EXPECT_EQ(10u, disk->PreferredController);
    EXPECT_EQ(1, disk->PreferredPathCount);
    printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Traced(printed, a1, "prefered.")) << printed;
}

} // namespace

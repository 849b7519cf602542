// The driver's topology: the records, how paths of LUNs build disks,
// failover groups and adapters, the path slots of a disk, device numbers for
// life, the kept policy, capacities, allocation failures and concurrent
// claims.  Storage drawn as port:bus:target:lun.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "entry.h"
#include "topology_fixture.h"

namespace topology_test {
namespace {

using driver_test::kParametersKey;
using driver_test::kPoliciesKey;
using driver_test::Printed;

// Expected trace lines, event strings, disk names and the registry value name u"KV0000000001"
// below spell this number out, so changing it means changing those literals too.
constexpr char kSerial[] = "KV0000000001";
constexpr char kOtherSerial[] = "KV0000000002";

// ---------------------------------------------------------------------------
// The driver context

TEST_F(TopologyTest, ContextStartsEmpty) {
    // Read through a const view so that the checks cannot alter the context. RtlNumberOfClearBits
    // takes a non-const bitmap, hence the cast below, though it just counts.
    const DsmContext* c = context_;
    EXPECT_EQ(GM_CONTEXT_HEAD_MAGIC, c->HeadMagic);
    EXPECT_EQ(GM_CONTEXT_TAIL_MAGIC, c->TailMagic);
    EXPECT_EQ((ULONG)VF_RANK_DRIVER, c->Lock.Rank);
    EXPECT_EQ(GM_DEVICE_NUMBER_BITS, c->DeviceNumberBitmap.SizeOfBitMap);
    // The count of clear bits equals the size of the bitmap, so not one device number is marked as
    // in use.
    EXPECT_EQ(GM_DEVICE_NUMBER_BITS, RtlNumberOfClearBits(const_cast<PRTL_BITMAP>(&c->DeviceNumberBitmap)));
    EXPECT_EQ(0u, c->DeviceNumbers->NextDeviceNumber);
    EXPECT_EQ(0u, c->DeviceNumbers->RemovedCount);
    // NextFree and NextDeviceNumber describe the same position, once as a pointer and once as an
    // index. Code that moves one must move the other, as SkipDeviceNumbers does.
    EXPECT_EQ(&c->DeviceNumbers->Entries[0], c->DeviceNumbers->NextFree);
    EXPECT_TRUE(IsListEmpty(&c->DiskList));
    EXPECT_TRUE(IsListEmpty(&c->PathList));
    EXPECT_TRUE(IsListEmpty(&c->GroupList));
    // The counters are unsigned, so one sum of 0 checks all four at once.
    EXPECT_EQ(0u, c->NumberOfDisks + c->NumberOfPaths + c->NumberOfGroups + c->NumberOfAdapters);
    EXPECT_EQ(1, c->LoadBalanceReady);
    // The event starts signalled, so a wait on it in a fresh context would not block.
    EXPECT_EQ(1, KeReadStateEvent(&context_->Event));
    EXPECT_EQ(GM_COMPLETION_POOL_TAG, c->CompletionContexts.Tag);
    EXPECT_EQ(GM_COMPLETION_CONTEXT_SIZE, c->CompletionContexts.Size);
    EXPECT_EQ(0u, c->SrNo);
}

// The context, its bitmap buffer and its table: each tried twice; when both
// tries fail nothing is left.
TEST_F(TopologyTest, ContextAllocationFailsTwiceLeavesNothing) {
    // The fixture's own context is already allocated, so this baseline is not 0. The test compares
    // against it instead of expecting an empty pool.
    size_t before = simk::LiveAllocations(GM_POOL_TAG);
    // Two failures in a row use up both tries of one allocation. For nth = 2 the context itself is
    // allocated, then tries 2 and 3 of the bitmap buffer fail, so the context already made has to
    // be freed again for the live count to match.
    for (ULONG nth = 1; nth <= 3; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        simk::FailNthAllocation(GM_POOL_TAG, nth);
        simk::FailNthAllocation(GM_POOL_TAG, nth + 1);
        // A junk value instead of NULL: the check for nullptr below then proves that a failed call
        // writes the out parameter itself.
        PDsmContext context = reinterpret_cast<PDsmContext>(0x1);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GmCreateDsmContext(NULL, &context));
        EXPECT_EQ(nullptr, context);
        EXPECT_EQ(before, simk::LiveAllocations(GM_POOL_TAG));
        simk::ClearAllocationFaults();
        EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "fail to allocate DSM context."));

        simk::FailNthAllocation(GM_POOL_TAG, nth); // one failure: the second try serves
        ASSERT_EQ(STATUS_SUCCESS, GmCreateDsmContext(NULL, &context));
        GmFreeDsmContext(context);
        simk::ClearAllocationFaults();
        EXPECT_EQ(before, simk::LiveAllocations(GM_POOL_TAG));
    }
}

// Fields stand in the order the records are documented in.
template <size_t N> void ExpectAscending(const size_t (&offsets)[N]) {
    // Starts at the second offset and compares each with the one before. Equal offsets fail as
    // well as descending ones, while gaps pass, so a field missing from a list goes unnoticed.
    // "field 3" in the context's list means that ControlDevice does not stand behind MpioContext.
    for (size_t i = 1; i < N; i++)
        EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i;
}

// clang-format off
TEST(TopologyRecordsTest, FieldsInOrder) {
// offsetof is computed at compile time and needs no record, so this test runs without a driver
// context or the fixture's machine.
#define AT(record, field) offsetof(record, field)
    // Here TailMagic is not the last field: scsi3 and SrNo stand behind it. In the disk, path,
    // group and adapter lists below it closes the record.
    const size_t context[] = {
        AT(DsmContext, HeadMagic), AT(DsmContext, Lock), AT(DsmContext, MpioContext),
        AT(DsmContext, ControlDevice), AT(DsmContext, DriverObject), AT(DsmContext, RegistryPath),
        AT(DsmContext, DeviceNumberBitmap), AT(DsmContext, DeviceNumbers), AT(DsmContext, NumberOfDisks),
        AT(DsmContext, DiskList), AT(DsmContext, NumberOfPaths), AT(DsmContext, PathList),
        AT(DsmContext, NumberOfGroups), AT(DsmContext, GroupList), AT(DsmContext, NumberOfAdapters),
        AT(DsmContext, LoadBalanceReady), AT(DsmContext, AdapterTable), AT(DsmContext, Event),
        AT(DsmContext, DeviceChangeEvent), AT(DsmContext, TraceFullEvent), AT(DsmContext, NdvmEvent),
        AT(DsmContext, ControllerId), AT(DsmContext, CompletionContexts), AT(DsmContext, EventLogContext),
        AT(DsmContext, TailMagic), AT(DsmContext, scsi3), AT(DsmContext, SrNo)
    };
    ExpectAscending(context);
    const size_t table[] = {
        AT(DeviceNumberTable, NextDeviceNumber), AT(DeviceNumberTable, RemovedCount),
        AT(DeviceNumberTable, NextFree), AT(DeviceNumberTable, Entries)
    };
    ExpectAscending(table);
    const size_t entry[] = {
        AT(DeviceNumberEntry, Disk), AT(DeviceNumberEntry, ClosedSlotBits),
        AT(DeviceNumberEntry, ClosedSlots), AT(DeviceNumberEntry, ClosedCount)
    };
    ExpectAscending(entry);
    const size_t disk[] = {
        AT(MPDISK, HeadMagic), AT(MPDISK, Link), AT(MPDISK, Lock), AT(MPDISK, SerialNumber),
        AT(MPDISK, ScsiAddress), AT(MPDISK, MpdName), AT(MPDISK, NtName), AT(MPDISK, PathIdText),
        AT(MPDISK, DeviceNumber), AT(MPDISK, DiskNumberKnown), AT(MPDISK, DiskNumber), AT(MPDISK, ModelCode),
        AT(MPDISK, ModelIndex), AT(MPDISK, RetryDelay), AT(MPDISK, RepeatError), AT(MPDISK, RepeatInterval),
        AT(MPDISK, PreferredControllerKnown), AT(MPDISK, PreferredController), AT(MPDISK, Policy),
        AT(MPDISK, ControllerMode), AT(MPDISK, PathCount), AT(MPDISK, ActivePathCount),
        AT(MPDISK, ConfigState), AT(MPDISK, NextPathNumber), AT(MPDISK, LastPath), AT(MPDISK, ReserveState),
        AT(MPDISK, PrimaryPath), AT(MPDISK, ReserveCleared), AT(MPDISK, ClusterKeySet),
        AT(MPDISK, ClusterKey), AT(MPDISK, IsDiskCSV), AT(MPDISK, PRIN_nokey_count), AT(MPDISK, IoSuspended),
        AT(MPDISK, IoGate), AT(MPDISK, BlockIoCount), AT(MPDISK, ResumeTimer), AT(MPDISK, ResumeDpc),
        AT(MPDISK, ResumeDpcContext), AT(MPDISK, ResumeTimerArmed), AT(MPDISK, ResumeRunCount),
        AT(MPDISK, PreferredPathCount), AT(MPDISK, DiskCounter), AT(MPDISK, SinglePathRetries),
        AT(MPDISK, SavedPath), AT(MPDISK, Paths), AT(MPDISK, Stats), AT(MPDISK, SizeHistogram),
        AT(MPDISK, InquirySaved), AT(MPDISK, InquiryData), AT(MPDISK, Transport), AT(MPDISK, T2RecoveryDone),
        AT(MPDISK, FixedPathEnabled), AT(MPDISK, FixedPath), AT(MPDISK, TailMagic)
    };
    ExpectAscending(disk);
    const size_t path[] = {
        AT(PathInfo, HeadMagic), AT(PathInfo, Link), AT(PathInfo, GroupLink), AT(PathInfo, ModelCode),
        AT(PathInfo, PathAddressText), AT(PathInfo, PathNumber), AT(PathInfo, PathName),
        AT(PathInfo, PathIdText), AT(PathInfo, SerialNumber), AT(PathInfo, ScsiAddress),
        AT(PathInfo, PathAddress), AT(PathInfo, Disk), AT(PathInfo, Group), AT(PathInfo, Adapter),
        AT(PathInfo, AdapterIndex), AT(PathInfo, PortDevice), AT(PathInfo, TargetDevice),
        AT(PathInfo, LastDevice), AT(PathInfo, Verified), AT(PathInfo, VerifyStage),
        AT(PathInfo, SlotAssigned), AT(PathInfo, Registered), AT(PathInfo, AluaMode),
        AT(PathInfo, ControllerNumber), AT(PathInfo, RelativeTargetPort), AT(PathInfo, PortGroupMarker),
        AT(PathInfo, PathMode), AT(PathInfo, PathState), AT(PathInfo, SelectCount), AT(PathInfo, ErrorCount),
        AT(PathInfo, ControllerState), AT(PathInfo, PerfReads), AT(PathInfo, PerfWrites),
        AT(PathInfo, PerfReadBytesPerSec), AT(PathInfo, PerfWriteBytesPerSec), AT(PathInfo, OutstandingCount),
        AT(PathInfo, StartTimeSum), AT(PathInfo, OutstandingBytes), AT(PathInfo, First_Error_Time),
        AT(PathInfo, ErrorClass1Count), AT(PathInfo, ErrorClass3Count), AT(PathInfo, ErrorTotal),
        AT(PathInfo, BypassCount), AT(PathInfo, DeathSelectTotal), AT(PathInfo, FailbackCount),
        AT(PathInfo, RetryCount), AT(PathInfo, ErrorMark), AT(PathInfo, ErrorSinceSelect),
        AT(PathInfo, Event), AT(PathInfo, CompletedReads), AT(PathInfo, CompletedWrites),
        AT(PathInfo, CompletedReadBytes), AT(PathInfo, CompletedWriteBytes), AT(PathInfo, DeviceDescriptor),
        AT(PathInfo, DeviceIdDescriptor), AT(PathInfo, Transport), AT(PathInfo, BusType),
        AT(PathInfo, TailMagic)
    };
    ExpectAscending(path);
    const size_t group[] = {
        AT(FOG, HeadMagic), AT(FOG, Link), AT(FOG, PathList), AT(FOG, Lock), AT(FOG, PortNumber),
        AT(FOG, PathId), AT(FOG, TargetId), AT(FOG, Zero), AT(FOG, GroupId), AT(FOG, FogState),
        AT(FOG, PathCount), AT(FOG, Reserved0), AT(FOG, ActiveDeviceCount), AT(FOG, OutstandingCount),
        AT(FOG, Reserved1), AT(FOG, Reserved2), AT(FOG, AdapterNumber), AT(FOG, Adapter), AT(FOG, Alternate),
        AT(FOG, TailMagic)
    };
    ExpectAscending(group);
    const size_t adapter[] = {
        AT(adapterInfo, HeadMagic), AT(adapterInfo, Name), AT(adapterInfo, BusName),
        AT(adapterInfo, PortNumber), AT(adapterInfo, PathId), AT(adapterInfo, Zero), AT(adapterInfo, Lock),
        AT(adapterInfo, State), AT(adapterInfo, RefState), AT(adapterInfo, Mode), AT(adapterInfo, RefMode),
        AT(adapterInfo, ErrorCount), AT(adapterInfo, PathCount), AT(adapterInfo, RefPathCount),
        AT(adapterInfo, OrigRefPathCount), AT(adapterInfo, ActivePathCount), AT(adapterInfo, SelectCount),
        AT(adapterInfo, Stats), AT(adapterInfo, BusType), AT(adapterInfo, TailMagic)
    };
    ExpectAscending(adapter);
#undef AT
}
// clang-format on

// ---------------------------------------------------------------------------
// One path, and what it builds

// 1:2:3:4 -> one disk, one group, one adapter.
TEST_F(TopologyTest, FirstPathBuildsDiskGroupAndAdapter) {
    // Four different numbers for port, bus, target and LUN: a mix-up of two of them would show in
    // the addresses, ids and names checked below.
    Claimed c = Claim(kSerial, Address(1, 2, 3, 4));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    PPathInfo path = c.path;
    PMPDISK disk = c.disk;

    EXPECT_EQ(GM_PATH_HEAD_MAGIC, path->HeadMagic);
    EXPECT_EQ(GM_PATH_TAIL_MAGIC, path->TailMagic);
    EXPECT_EQ(PathInitializing, ReadNoFence(&path->PathState));
    EXPECT_EQ((ULONG)DD_PATH_MODE_NORMAL, path->PathMode);
    EXPECT_EQ((ULONG)DD_MODEL_ZQM, path->ModelCode);
    EXPECT_STREQ(kSerial, path->SerialNumber);
    // The address is packed one byte per part, port highest: 1:2:3:4 gives 0x01020304. The text
    // form below is the same value padded to ten hex digits.
    EXPECT_EQ(0x01020304ull, path->PathAddress);
    EXPECT_STREQ("0001020304", path->PathAddressText);
    EXPECT_EQ(0u, path->PathNumber);
    EXPECT_EQ(1, path->SlotAssigned);
    EXPECT_STREQ("Disk0 Part0", path->PathName);
    EXPECT_EQ(disk, path->Disk);
    EXPECT_EQ(0, path->AdapterIndex);
    // Claim builds the device's number from port << 16 | target << 8 | LUN, here 0x10304. The bus
    // is not part of it.
    EXPECT_EQ(FakeDevice(1 << 16 | 3 << 8 | 4), path->TargetDevice);
    EXPECT_EQ(FakeDevice(0xFFFF), path->PortDevice);
    EXPECT_EQ(nullptr, path->LastDevice);
    EXPECT_EQ(0, path->First_Error_Time.QuadPart);
    EXPECT_EQ((UCHAR)DD_TRANSPORT_NONE, path->Transport);
    EXPECT_EQ(1, KeReadStateEvent(&path->Event));

    // Both descriptors are copied behind the record, whole.
    std::vector<UCHAR> device = DeviceDescriptor("KORVAL", "ZQM", kSerial, BusTypeFibre);
    // Built anew with the same contents as those Claim used. Claim's own buffers are gone once it
    // has returned, so the path has to hold copies and not pointers to what it was offered.
    std::vector<UCHAR> id = DeviceIdDescriptor(kSerial);
    ASSERT_NE(nullptr, path->DeviceDescriptor);
    ASSERT_NE(nullptr, path->DeviceIdDescriptor);
    // path + 1 is the first byte behind the record, so the copies live in its tail. The comparison
    // allows a gap for alignment, and the next one demands that the second copy begins no earlier
    // than the first one ends.
    EXPECT_GE((PUCHAR)path->DeviceDescriptor, (PUCHAR)(path + 1));
    EXPECT_GE((PUCHAR)path->DeviceIdDescriptor, (PUCHAR)path->DeviceDescriptor + device.size());
    EXPECT_EQ(0, std::memcmp(path->DeviceDescriptor, device.data(), device.size()));
    EXPECT_EQ(0, std::memcmp(path->DeviceIdDescriptor, id.data(), id.size()));

    EXPECT_EQ(GM_MPDISK_HEAD_MAGIC, disk->HeadMagic);
    EXPECT_EQ(GM_MPDISK_TAIL_MAGIC, disk->TailMagic);
    EXPECT_EQ((ULONG)VF_RANK_DISK, disk->Lock.Rank);
    EXPECT_EQ(0u, disk->DeviceNumber);
    EXPECT_STREQ("MPD-000-KV0000000001", disk->MpdName);
    EXPECT_STREQ("\\Device\\Harddisk0\\DR0", disk->NtName);
    EXPECT_STREQ(kSerial, disk->SerialNumber);
    EXPECT_EQ(0, std::memcmp(&path->ScsiAddress, &disk->ScsiAddress, sizeof(SCSI_ADDRESS)));
    EXPECT_EQ(GM_DISK_CONFIGURED, disk->ConfigState);
    EXPECT_EQ((ULONG)DD_MODEL_ZQM, disk->ModelCode);
    // ModelIndex is the position of the model's row in the settings table, not the model code.
    // GmModelSettings takes this index, and GmFindModelRow turns a code into it.
    EXPECT_EQ(GmFindModelRow(DD_MODEL_ZQM), disk->ModelIndex);
    // Nothing is kept in the registry for this serial number, so the disk falls back to the
    // model's default, which the trace at the end of this test prints as 3.
    EXPECT_EQ((ULONG)DD_LB_LEAST_IO_AND_WEIGHT, disk->Policy);
    EXPECT_EQ(1u, disk->PathCount);
    EXPECT_EQ(1u, disk->NextPathNumber);
    // The path has a slot but is still Initializing, so it counts in PathCount and not yet in
    // ActivePathCount.
    EXPECT_EQ(0, ReadNoFence(&disk->ActivePathCount));
    EXPECT_EQ(0u, disk->LastPath);
    EXPECT_EQ(0u, disk->PrimaryPath);
    EXPECT_EQ(0u, disk->RetryDelay);
    EXPECT_EQ(path, disk->Paths[0]);
    // The gate starts signalled, so it holds nothing back on a new disk.
    EXPECT_EQ(1, KeReadStateEvent(&disk->IoGate));
    EXPECT_EQ(disk, disk->ResumeDpcContext.Disk);
    EXPECT_EQ(context_, disk->ResumeDpcContext.Context);
    // Giving a number has three marks that belong together: the bit in the bitmap, the disk in the
    // table's entry, and the next number moved on from 0 to 1.
    EXPECT_TRUE(RtlTestBit(&context_->DeviceNumberBitmap, 0));
    EXPECT_EQ(disk, context_->DeviceNumbers->Entries[0].Disk);
    EXPECT_EQ(1u, context_->DeviceNumbers->NextDeviceNumber);

    PFOG group = path->Group;
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(GM_FOG_HEAD_MAGIC, group->HeadMagic);
    EXPECT_EQ(GM_FOG_TAIL_MAGIC, group->TailMagic);
    EXPECT_EQ((ULONG)VF_RANK_GROUP, group->Lock.Rank);
    // The group id packs port, bus and target without the LUN: 1:2:3 gives 0x010203. That is why
    // LUNs behind one target end up in the same group.
    EXPECT_EQ(0x010203u, group->GroupId);
    EXPECT_EQ(1, group->PortNumber);
    EXPECT_EQ(2, group->PathId);
    EXPECT_EQ(3, group->TargetId);
    EXPECT_EQ(0, group->Zero);
    EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&group->FogState));
    EXPECT_EQ(1u, group->PathCount);
    // The group's list runs through GroupLink. The record's other list entry, Link, serves the
    // context's path list, so code walking either list has to recover the record from the matching
    // field.
    EXPECT_EQ(&path->GroupLink, group->PathList.Flink);
    EXPECT_EQ(nullptr, group->Alternate);

    PadapterInfo adapter = path->Adapter;
    ASSERT_NE(nullptr, adapter);
    EXPECT_EQ(group->Adapter, adapter);
    // AdapterNumber is the adapter's index in the context's AdapterTable, as the next line
    // confirms.
    EXPECT_EQ(0u, group->AdapterNumber);
    EXPECT_EQ(adapter, context_->AdapterTable[0]);
    EXPECT_EQ(GM_ADAPTER_HEAD_MAGIC, adapter->HeadMagic);
    EXPECT_EQ(GM_ADAPTER_TAIL_MAGIC, adapter->TailMagic);
    EXPECT_EQ((ULONG)VF_RANK_GROUP, adapter->Lock.Rank);
    EXPECT_STREQ("SCSI Port 1", adapter->Name);
    EXPECT_STREQ("Scsi Port1 Bus2", adapter->BusName);
    // Port, bus and two zero bytes take the last four of the 2 * GM_NAME_LENGTH bytes that begin
    // at Name. With port 1 and bus 2 they read 1, 2, 0, 0, and a change to either name's length
    // would shift them.
    const UCHAR tail[4] = {1, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(tail, (PUCHAR)adapter->Name + 2 * GM_NAME_LENGTH - 4, 4));
    EXPECT_EQ(1, ReadNoFence(&adapter->PathCount));
    EXPECT_EQ(1, ReadNoFence(&adapter->RefPathCount));
    EXPECT_EQ(DD_ADAPTER_STATE_NORMAL, ReadNoFence(&adapter->State));
    EXPECT_EQ((UCHAR)BusTypeFibre, adapter->BusType);

    EXPECT_EQ(1u, context_->NumberOfDisks);
    EXPECT_EQ(1u, context_->NumberOfPaths);
    EXPECT_EQ(1u, context_->NumberOfGroups);
    EXPECT_EQ(1u, context_->NumberOfAdapters);

    std::vector<GM_EVENT_RECORD> events = Events();
    // Events come oldest first: the disk is announced before the path that caused it, since a path
    // gets its slot, and with it the number in its event, only on an existing disk.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(MSG_MPDISK_CREATED, events[0].Id);
    EXPECT_EQ(disk, events[0].Record);
    EXPECT_EQ((std::vector<std::string>{"0", kSerial, ""}), Strings(events[0]));
    EXPECT_EQ(MSG_PATH_ADDED, events[1].Id);
    EXPECT_EQ(0u, events[1].Value);
    EXPECT_EQ((std::vector<std::string>{"0", "[KV0000000001][0]", ""}), Strings(events[1]));

    std::string trace = simk::TakeDbgPrint();
    // These parts leave out the record addresses, which differ from run to run. The path's lines,
    // for example, are matched from the dash behind the address on.
    for (const char* part :
         {"-1 created, index 0.", "-00010203 created.", "-KV0000000001-0001020304 created.",
          "-KV0000000001-0001020304 added to FOG ", "-MPD-000-KV0000000001 created.",
          "-MPD-000-KV0000000001 as Path-0.", "KV0000000001, no policy kept, model default 3 taken."})
        EXPECT_TRUE(Printed(trace, part)) << part << "\n" << trace;
}

// ---------------------------------------------------------------------------
// Sharing: LUNs, targets and ports

// 1:0:0:0 and 2:0:0:0 lead to one LUN: one disk with two paths.
TEST_F(TopologyTest, SameLunThroughTwoPortsIsOneDiskWithTwoPaths) {
    Claimed first = ClaimOk(kSerial, Address(1, 0, 0, 0));
    Claimed second = ClaimOk(kSerial, Address(2, 0, 0, 0));
    // ClaimOk records a failure but lets the test go on, so the test has to stop here before it
    // reads through a NULL path.
    ASSERT_TRUE(first.path != NULL && second.path != NULL);
    // The second claim offers the same serial number, so GmFindMPDisk finds the first claim's disk
    // and no second one is made.
    EXPECT_EQ(first.disk, second.disk);
    EXPECT_EQ(0u, first.path->PathNumber);
    EXPECT_EQ(1u, second.path->PathNumber);
    EXPECT_EQ(2u, first.disk->PathCount);
    EXPECT_EQ(2u, first.disk->NextPathNumber);
    // The group id contains the port: 0x010000 for the first path and 0x020000 for the second.
    // They therefore differ even though bus, target and LUN are equal.
    EXPECT_NE(first.path->Group, second.path->Group);
    EXPECT_NE(first.path->Adapter, second.path->Adapter);
    EXPECT_EQ(1, second.path->AdapterIndex);
    EXPECT_EQ(1u, context_->NumberOfDisks);
    EXPECT_EQ(2u, context_->NumberOfPaths);
    EXPECT_EQ(2u, context_->NumberOfGroups);
    EXPECT_EQ(2u, context_->NumberOfAdapters);
    EXPECT_EQ(1u, CountEvents(MSG_MPDISK_CREATED));
    EXPECT_EQ(2u, CountEvents(MSG_PATH_ADDED));
}

// 1:0:5:0 and 1:0:5:1 are two LUNs behind one target: one group.
TEST_F(TopologyTest, TwoLunsBehindOneTargetShareAGroup) {
    // Both addresses give the group id 0x010005. The serial numbers differ, so the disks do not
    // follow the groups.
    Claimed first = ClaimOk(kSerial, Address(1, 0, 5, 0));
    Claimed second = ClaimOk(kOtherSerial, Address(1, 0, 5, 1));
    ASSERT_TRUE(first.path != NULL && second.path != NULL);
    EXPECT_NE(first.disk, second.disk);
    EXPECT_EQ(1u, second.disk->DeviceNumber);
    // Slots are counted per disk, so the second LUN's first path is number 0 again, though it is
    // the second path in the context.
    EXPECT_EQ(0u, second.path->PathNumber);
    PFOG group = first.path->Group;
    EXPECT_EQ(group, second.path->Group);
    EXPECT_EQ(2u, group->PathCount);
    EXPECT_EQ(2u, ListLength(&group->PathList));
    EXPECT_EQ(1u, context_->NumberOfGroups);
    EXPECT_EQ(1u, ListLength(&context_->GroupList));
    // The adapter counts the paths of both disks, since it counts what runs through the port and
    // not what belongs to a LUN.
    EXPECT_EQ(2, ReadNoFence(&group->Adapter->PathCount));
    EXPECT_EQ(2, ReadNoFence(&group->Adapter->RefPathCount));
}

// 3:0:0:0 and 3:0:1:0: two targets behind one port share one adapter.
TEST_F(TopologyTest, TwoTargetsBehindOnePortShareAnAdapter) {
    // The ids 0x030000 and 0x030001 make two groups, while the shared port 3 makes them point to
    // one adapter.
    Claimed first = ClaimOk(kSerial, Address(3, 0, 0, 0));
    Claimed second = ClaimOk(kOtherSerial, Address(3, 0, 1, 0));
    ASSERT_TRUE(first.path != NULL && second.path != NULL);
    EXPECT_NE(first.path->Group, second.path->Group);
    EXPECT_EQ(first.path->Adapter, second.path->Adapter);
    EXPECT_EQ(first.path->Group->AdapterNumber, second.path->Group->AdapterNumber);
    EXPECT_EQ(1u, context_->NumberOfAdapters);
    EXPECT_EQ(2u, context_->NumberOfGroups);
    EXPECT_EQ(2, ReadNoFence(&first.path->Adapter->PathCount));
}

// ---------------------------------------------------------------------------
// Joining and leaving a group

TEST_F(TopologyTest, JoiningAGroupAnswers) {
    // Two targets behind one port: each group holds one path while their adapter counts two. A
    // wrong step in one count can then be told from a wrong step in the other.
    Claimed c = ClaimOk(kSerial, Address(1, 0, 0, 0));
    Claimed other = ClaimOk(kOtherSerial, Address(1, 0, 1, 0));
    ASSERT_TRUE(c.path != NULL && other.path != NULL);
    PFOG group = c.path->Group;
    PadapterInfo adapter = group->Adapter;

    struct Row {
        const char* label;
        PFOG group;
        NTSTATUS status;
    };
    // Both answers leave the path where it is. The first prints as 40000000, an informational code
    // for which NT_SUCCESS is true, so a caller testing with NT_SUCCESS goes on. The second,
    // c0000024, is an error.
    const Row rows[] = {
        {"again", group, GM_STATUS_ALREADY_LINKED},
        {"another target's group", other.path->Group, STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, GmAddPathToFailoverGrp(context_, row.group, c.path));
        EXPECT_EQ(group, c.path->Group);
        EXPECT_EQ(1u, group->PathCount);
        EXPECT_EQ(2, ReadNoFence(&adapter->PathCount));
    }

    // Out and back in.
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePathFromFailoverGrp(context_, group, c.path));
    EXPECT_EQ(0u, group->PathCount);
    EXPECT_TRUE(IsListEmpty(&group->PathList));
    // Down from 2 to 1: the other target's path still runs through this adapter. Leaving the group
    // lowers the adapter's count in the same step.
    EXPECT_EQ(1, ReadNoFence(&adapter->PathCount));
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePathFromFailoverGrp(context_, group, c.path)); // not linked: nothing
    // The count stays at 1. Lowering it for a path that is not linked would bring it to 0 while
    // the other path is still there.
    EXPECT_EQ(1, ReadNoFence(&adapter->PathCount));
    EXPECT_EQ(STATUS_SUCCESS, GmAddPathToFailoverGrp(context_, group, c.path));
    EXPECT_EQ(1u, group->PathCount);
    // Joining raises the group's and the adapter's counts together, so leaving and joining again
    // restores both to what the claim had set.
    EXPECT_EQ(2, ReadNoFence(&adapter->PathCount));
    EXPECT_EQ(2, ReadNoFence(&adapter->RefPathCount));

    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, "not added to FOG ")) << trace;
    EXPECT_TRUE(Printed(trace, ", status 40000000.")) << trace;
    EXPECT_TRUE(Printed(trace, ", status c0000024.")) << trace;
    EXPECT_TRUE(Printed(trace, "-KV0000000001-0001000000 removed from FOG ")) << trace;
}

// A group MPIO removed is put back in service by the next path that needs it.
TEST_F(TopologyTest, RemovedGroupReturnsToService) {
    Claimed c = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    PFOG group = c.path->Group;
    // Only the state is changed. The first path stays linked, so the test shows that the next
    // claim acts on FogState and not on an empty group.
    InterlockedExchange(&group->FogState, GM_FOG_REMOVED);
    simk::TakeDbgPrint();

    // LUN 1 behind the same target gives the same group id, 0x00010000, so the claim finds the
    // existing group and no new one is made. That id is also what the trace line below prints.
    Claimed next = Claim(kOtherSerial, Address(1, 0, 0, 1));
    ASSERT_EQ(STATUS_SUCCESS, next.status);
    EXPECT_EQ(group, next.path->Group);
    EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&group->FogState));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "-00010000 reconfigured."));

    // A group in service, or failed, is left alone.
    InterlockedExchange(&group->FogState, GM_FOG_FAILED);
    GmReconfigureFailoverGroup(context_, group);
    EXPECT_EQ(GM_FOG_FAILED, ReadNoFence(&group->FogState));
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "reconfigured"));
}

// ---------------------------------------------------------------------------
// The slots of a disk

// 32 paths of one LUN: ports 0 to 3, targets 0 to 7; a 33rd at 0:0:0:1.
class SlotTest : public TopologyTest {
protected:
    // Path i goes to port i % 4 and target i / 4: slot 5 is 1:0:1:0 and slot 31 is 3:0:7:0. This
    // makes 32 groups of one path each and four adapters of eight paths. It returns void because
    // the ASSERT macros need that, and callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void ClaimThirtyTwo() {
        for (UCHAR i = 0; i < GM_MAX_PATHS; i++) {
            Claimed c = Claim(kSerial, Address(i % 4, 0, i / 4, 0));
            ASSERT_EQ(STATUS_SUCCESS, c.status);
            // Slots are given in the order of arrival. The tests below rely on it when they use a
            // slot number as an index into paths_.
            ASSERT_EQ((ULONG)i, c.path->PathNumber);
            paths_.push_back(c.path);
        }
        disk_ = paths_[0]->Disk;
    }
    std::vector<PPathInfo> paths_;
    PMPDISK disk_ = NULL;
};

// The extra path 0:0:0:1 shares its group with slot 0. Creating the path links it there before the
// disk is asked for a slot, so the refusal has to undo that link as well as free the record.
TEST_F(SlotTest, ThirtyThirdPathIsRefusedAndFreed) {
    ASSERT_NO_FATAL_FAILURE(ClaimThirtyTwo());
    PFOG group = paths_[0]->Group;
    size_t live = simk::LiveAllocations(GM_POOL_TAG);
    GmEventRingReset();
    simk::TakeDbgPrint();

    SCSI_ADDRESS extra = Address(0, 0, 0, 1);
    Claimed c = Claim(kSerial, extra);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, c.status);
    EXPECT_EQ(nullptr, c.path);
    EXPECT_EQ(live, simk::LiveAllocations(GM_POOL_TAG)); // its record is freed, its group kept
    EXPECT_EQ(32u, context_->NumberOfPaths);
    EXPECT_EQ(nullptr, GmCheckPathExistence(context_, kSerial, &extra));
    // The group held two paths for a moment, slot 0's and the refused one, and is back to one.
    EXPECT_EQ(1u, group->PathCount);
    // The first four paths sit on ports 0 to 3, so they name all four adapters. Eight paths on
    // each make 32, and a refused path left in a count would make it 33.
    EXPECT_EQ(32, ReadNoFence(&group->Adapter->PathCount) + ReadNoFence(&paths_[1]->Adapter->PathCount) +
                      ReadNoFence(&paths_[2]->Adapter->PathCount) +
                      ReadNoFence(&paths_[3]->Adapter->PathCount));
    EXPECT_EQ(32u, disk_->PathCount);
    EXPECT_EQ(32u, disk_->NextPathNumber);

    std::vector<GM_EVENT_RECORD> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(MSG_MAX_PATHS_EXCEEDED, events[0].Id);
    // Pins the raw value behind the name: severity 2 (warning), facility 7, code 0x17. The cast is
    // needed because the literal is unsigned and NTSTATUS is signed.
    EXPECT_EQ(static_cast<NTSTATUS>(0x80070017), events[0].Id);
    EXPECT_EQ(disk_, events[0].Record);
    EXPECT_EQ((std::vector<std::string>{"[KV0000000001][0]", ""}), Strings(events[0]));

    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace,
                        "): Device exceeded MAX path limit. Removing path from FOG list which was added "
                        "earlier."))
        << trace;
    EXPECT_TRUE(Printed(trace, ") MPD-000-KV0000000001 MAX PATH exceeded, MpdInfo->PathCount=32, "
                               "MpdInfo->NextPathNumber=32, pathNumber=1000"))
        << trace;
    EXPECT_TRUE(Printed(trace, "-KV0000000001-0000000001 failed to add to MPDisk ")) << trace;
    EXPECT_TRUE(Printed(trace, "-KV0000000001-0000000001 removed from FOG ")) << trace;
}

// A 33rd path takes the lowest slot whose closed record is not coming back;
// that record is freed, also out of its group when MPIO never took it out.
struct ReuseCase {
    const char* label;
    // Closed in the order given. With {9, 5} slot 9 closes first, yet slot 5 is expected, so the
    // choice goes by slot number and not by age.
    std::vector<ULONG> closedSlots;
    bool pending; // MPIO's pending step ran before the removal
    ULONG slot;   // the 33rd path's slot
};

// Joins the 32-path setup with the parameter, so each case below starts from a full disk on a
// fresh context.
class SlotReuseTest : public SlotTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(SlotReuseTest, ThirtyThirdPathTakesAClosedSlot) {
    const ReuseCase& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(ClaimThirtyTwo());
    for (ULONG slot : row.closedSlots)
        ASSERT_NO_FATAL_FAILURE(Remove(paths_[slot], row.pending));
    PDeviceNumberEntry entry = &context_->DeviceNumbers->Entries[0];
    // Each removal adds one mark to the entry of device number 0, this disk's entry, whether or
    // not the pending step ran.
    EXPECT_EQ(row.closedSlots.size(), entry->ClosedCount);

    PPathInfo closed = paths_[row.slot];
    // Taken before the claim, because the claim frees the closed record and its Group can no
    // longer be read afterwards. The group itself lives on.
    PFOG closedGroup = closed->Group;
    ULONG groupPaths = closedGroup->PathCount;
    LONG adapterPaths = ReadNoFence(&closedGroup->Adapter->PathCount);
    size_t live = simk::LiveAllocations(GM_POOL_TAG);
    GmEventRingReset();
    simk::TakeDbgPrint();

    Claimed c = Claim(kSerial, Address(0, 0, 0, 1));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    EXPECT_EQ(row.slot, c.path->PathNumber);
    EXPECT_EQ(c.path, disk_->Paths[row.slot]);
    EXPECT_EQ(32u, disk_->PathCount);
    EXPECT_EQ(32u, disk_->NextPathNumber);
    EXPECT_EQ(32u, context_->NumberOfPaths);
    EXPECT_EQ(live, simk::LiveAllocations(GM_POOL_TAG)); // one record in, one out
    // One mark goes, that of the slot taken. With {9, 5} closed the count falls from 2 to 1 and
    // slot 9 stays free for a later path.
    EXPECT_EQ(row.closedSlots.size() - 1, entry->ClosedCount);
    EXPECT_FALSE(RtlTestBit(&entry->ClosedSlots, row.slot));

    // The freed record is in no list; its group counts it no more.
    SCSI_ADDRESS old = Address((UCHAR)(row.slot % 4), 0, (UCHAR)(row.slot / 4), 0);
    // The closed path's address worked out again from its slot, as ClaimThirtyTwo gave it: slot 5
    // is 1:0:1:0.
    EXPECT_EQ(nullptr, GmCheckPathExistence(context_, kSerial, &old));
    // With the pending step the path had left its group before groupPaths was read, so slot 5's
    // group stays at 0. Without it groupPaths is 1 and the reuse itself takes the path out, which
    // also leaves 0.
    ULONG expectedGroupPaths = row.pending ? groupPaths : groupPaths - 1;
    // Slot 0's group is also the new path's group. One path leaves it and one joins: 1 - 1 + 1 =
    // 1.
    if (closedGroup == c.path->Group)
        expectedGroupPaths++;
    EXPECT_EQ(expectedGroupPaths, closedGroup->PathCount);
    EXPECT_EQ(expectedGroupPaths, ListLength(&closedGroup->PathList));
    // The same reckoning for the adapter. Port 1 stands at 7 with the pending step and stays
    // there, or at 8 without it and falls to 7. Port 0 in the slot 0 case goes 8 - 1 + 1 = 8.
    LONG expectedAdapterPaths = row.pending ? adapterPaths : adapterPaths - 1;
    if (closedGroup->Adapter == c.path->Adapter)
        expectedAdapterPaths++;
    EXPECT_EQ(expectedAdapterPaths, ReadNoFence(&closedGroup->Adapter->PathCount));

    std::vector<GM_EVENT_RECORD> events = Events();
    // One event, the new path's: taking over a closed slot raises neither the path-limit event nor
    // an event for the record it frees.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(MSG_PATH_ADDED, events[0].Id);
    EXPECT_EQ(row.slot, events[0].Value);
    std::string trace = simk::TakeDbgPrint();
    std::string reuse =
        "This path is already closed and it can not be restored to its position. This path will "
        "be considered as new path. Device 0, Path " +
        std::to_string(row.slot) + " = (KV0000000001)";
    EXPECT_TRUE(Printed(trace, reuse)) << trace;
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotReuseTest,
                         ::testing::Values(ReuseCase{"Slot5", {5}, true, 5},
                                           ReuseCase{"LowestOfTwo", {9, 5}, true, 5},
                                           ReuseCase{"Slot5StillInItsGroup", {5}, false, 5},
                                           ReuseCase{"Slot0SameGroupAsTheNewPath", {0}, false, 0}),
                         [](const ::testing::TestParamInfo<ReuseCase>& param) {
                             // The label becomes part of the test's name, where googletest accepts
                             // only letters, digits and underscores, so labels have no spaces.
                             return std::string(param.param.label);
                         });

// MPIO's removal of a path races the arrival of a 33rd path, which takes the
// slot the removal has just marked closed and frees the removed record.  The
// arrival waits for the mark and then only places its path, so it lands
// while the removal still reports: what the removal reports (its event, its
// trace) is the removed path's all the same.  Freed pool is overwritten, so a
// report read from the freed record shows.
TEST_F(SlotTest, ConcurrentArrivalTakingTheClosedSlotLeavesTheRemovalsReport) {
    ASSERT_NO_FATAL_FAILURE(ClaimThirtyTwo());
    constexpr ULONG kSlot = 5;
    PDeviceNumberEntry entry = &context_->DeviceNumbers->Entries[0];
    // Reads the slot's mark under the context's Lock. The lock is taken anew for each look, so a
    // removal that needs it can get in between.
    auto slotClosed = [this, entry] {
        KIRQL irql;
        KeAcquireSpinLock(&context_->Lock, &irql);
        const bool closed = RtlTestBit(&entry->ClosedSlots, kSlot) != 0;
        KeReleaseSpinLock(&context_->Lock, irql);
        return closed;
    };
    std::vector<UCHAR> device = DeviceDescriptor("KORVAL", "ZQM", kSerial, BusTypeFibre);
    std::vector<UCHAR> id = DeviceIdDescriptor(kSerial);

    // Rounds count from 1 because LUN 0 of target 0:0:0 is slot 0's own path. Each round's number
    // is the arriving path's LUN, so no address is used twice.
    for (UCHAR round = 1; round <= 50; round++) {
        SCOPED_TRACE(testing::Message() << "round " << (int)round);
        // From the second round on this is the path that arrived in the round before, so one full
        // disk serves all fifty rounds.
        PPathInfo removed = disk_->Paths[kSlot];
        ASSERT_NE(nullptr, removed);
        // The group and the expected text are both taken from the record now, because during the
        // race the arrival frees it.
        PFOG group = removed->Group;
        char expected[96];
        // The same form as the trace: low 32 bits of the record's address, serial number, path
        // address in ten hex digits. In round 1 the path is 1:0:1:0, so its address prints as
        // 0001000100. The line needs about 50 characters of the 96.
        snprintf(expected, sizeof(expected), "Path %08x-%s-%010x is removed.", (ULONG)(ULONG_PTR)removed,
                 kSerial, (ULONG)removed->PathAddress);
        // The arriving path is made beforehand: only its placing races.
        SCSI_ADDRESS address = Address(0, 0, 0, round);
        PPathInfo arriving =
            GmCreatePath(context_, FakeDevice(0x100 + round), FakeDevice(0xFFFF), kSerial, &address,
                         DD_MODEL_ZQM, reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(device.data()),
                         reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(id.data()));
        ASSERT_NE(nullptr, arriving);
        // Confirms that the serial number leads the arriving path to this same disk, the one the
        // arrival thread then passes in by hand.
        ASSERT_EQ(disk_, GmFindMPDisk(context_, arriving));
        GmEventRingReset();
        simk::TakeDbgPrint();

        // Starts as something other than STATUS_SUCCESS, so the check after the joins passes only
        // when the arrival has really stored its result.
        NTSTATUS added = STATUS_PENDING;
        // Started first and left polling, so it is ready to act as soon as the mark appears. It
        // ends only after the removal has set that mark.
        std::thread arrival([&] {
            while (!slotClosed())
                std::this_thread::yield();
            added = GmAddPathToMPDisk(context_, disk_, arriving);
        });
        std::thread removal([&] { EXPECT_EQ(STATUS_SUCCESS, GmRemoveDevice(context_, removed, group)); });
        // Both threads must have ended before anything is read: the joins make the arrival's write
        // to added visible here, and the events and the trace are then complete.
        removal.join();
        arrival.join();

        ASSERT_EQ(STATUS_SUCCESS, added);
        ASSERT_EQ(arriving, disk_->Paths[kSlot]) << "the closed record was freed";
        ASSERT_EQ(kSlot, arriving->PathNumber);
        // The loop alone would pass with no removal event at all, so the flag demands at least
        // one, and its Value must still be the old path's slot.
        bool reported = false;
        for (const GM_EVENT_RECORD& event : Events()) {
            if (event.Id == MSG_PATH_REMOVED_BY_MPIO) {
                EXPECT_EQ(kSlot, event.Value);
                reported = true;
            }
        }
        EXPECT_TRUE(reported);
        std::string trace = simk::TakeDbgPrint();
        // Stops at the first round that fails, so that the trace shown belongs to the race that
        // went wrong and not to a later round.
        ASSERT_TRUE(Printed(trace, expected)) << expected << "\n" << trace;
    }
}

// A removal reported twice marks the slot once.
TEST_F(TopologyTest, RepeatedRemovalCountsTheSlotOnce) {
    // The first path stays open throughout, so the disk keeps its place in the active list while
    // slot 1 is closed again and again.
    Claimed first = Claim(kSerial, Address(1, 0, 0, 0));
    Claimed second = Claim(kSerial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, second.status);
    ASSERT_NO_FATAL_FAILURE(Remove(second.path));
    // Remove has already made this call once, so together with the next line the slot is reported
    // closed three times, and the count must still be 1.
    GmClosePathSlot(context_, second.path, FALSE);
    GmClosePathSlot(context_, second.path, FALSE);
    PDeviceNumberEntry entry = &context_->DeviceNumbers->Entries[0];
    EXPECT_EQ(1u, entry->ClosedCount);
    // One bit per slot: slot 1 gives 1 << 1 = 2.
    EXPECT_EQ(1u << 1, entry->ClosedSlotBits);
    EXPECT_EQ(1u, context_->NumberOfDisks);

    // The record returns: the mark is cleared, the slot is its own again.
    Claimed back = Claim(kSerial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, back.status);
    EXPECT_EQ(second.path, back.path);
    EXPECT_EQ(1u, back.path->PathNumber);
    EXPECT_EQ(0u, entry->ClosedCount);
    EXPECT_EQ(0u, entry->ClosedSlotBits);
    EXPECT_EQ(2u, first.disk->PathCount);
}

// A closed path comes back as its old record in its old slot:
// Closed -> Initializing, bookkeeping cleared, new devices, back in its group.
TEST_F(TopologyTest, ClosedPathReturnsToItsSlot) {
    Claimed first = Claim(kSerial, Address(1, 0, 0, 0));
    Claimed second = Claim(kSerial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, second.status);
    PPathInfo path = second.path;
    BringOnline(path);
    // Puts a value other than zero in each bookkeeping field, so that a field GmReconfigPath
    // forgets to clear shows in the sum checked below. A new field of this kind belongs in both
    // places.
    path->ErrorCount = 4;
    path->First_Error_Time.QuadPart = 99;
    path->ErrorSinceSelect = 1;
    path->BypassCount = 2;
    path->DeathSelectTotal = 7;
    path->FailbackCount = 1;
    path->RetryCount = 3;
    path->ErrorMark = 1;
    path->Verified = 1;
    path->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
    path->LastDevice = FakeDevice(77);
    ASSERT_NO_FATAL_FAILURE(Remove(path));
    PFOG group = path->Group;
    // The pending step in Remove took the path out, so the count of 1 further down can only come
    // from GmReconfigPath.
    EXPECT_EQ(0u, group->PathCount);
    // The group is out of service too, so bringing the path back has to restore the group's state
    // as well as the path's.
    InterlockedExchange(&group->FogState, GM_FOG_REMOVED);
    simk::TakeDbgPrint();

    SCSI_ADDRESS address = Address(2, 0, 0, 0);
    // Remove cleared SlotAssigned, so the record is found by the closed mark of its slot.
    ASSERT_EQ(path, GmCheckPathExistence(context_, kSerial, &address));
    // The lookup has set SlotAssigned again: for a closed path GmCheckPathExistence is not a mere
    // query but already claims the old slot for the record.
    EXPECT_EQ(1, path->SlotAssigned);
    EXPECT_EQ(STATUS_SUCCESS, GmReconfigPath(context_, path, FakeDevice(500), FakeDevice(501)));
    EXPECT_EQ(PathInitializing, ReadNoFence(&path->PathState));
    EXPECT_EQ((ULONG)DD_PATH_MODE_NORMAL, path->PathMode);
    EXPECT_EQ(0u, path->ErrorCount + path->ErrorSinceSelect + path->BypassCount + path->DeathSelectTotal +
                      path->FailbackCount + path->RetryCount + path->ErrorMark + path->Verified);
    EXPECT_EQ(0, path->First_Error_Time.QuadPart);
    EXPECT_EQ(FakeDevice(500), path->TargetDevice);
    EXPECT_EQ(FakeDevice(501), path->PortDevice);
    EXPECT_EQ(nullptr, path->LastDevice);
    EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&group->FogState));
    EXPECT_EQ(1u, group->PathCount);
    // GmReconfigPath does not finish the return. This call completes it with the disk, where the
    // path takes slot 1 again and PathCount stays at 2 instead of growing to 3.
    EXPECT_EQ(STATUS_SUCCESS, GmAddPathToMPDisk(context_, first.disk, path));
    EXPECT_EQ(1u, path->PathNumber);
    EXPECT_EQ(2u, first.disk->PathCount);
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, "-KV0000000001-0002000000 reconfigured.")) << trace;

    // A path in service is not made over.
    BringOnline(path);
    // The path is Open here and the call is refused before anything is stored: device 500 stays in
    // place and device 600 is dropped.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmReconfigPath(context_, path, FakeDevice(600), FakeDevice(601)));
    EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
    EXPECT_EQ(FakeDevice(500), path->TargetDevice);
}

// A record neither marked closed nor in its slot does not come back.
TEST_F(TopologyTest, StrayRecordIsNotReturned) {
    Claimed c = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    SCSI_ADDRESS address = Address(1, 0, 0, 0);
    EXPECT_EQ(c.path, GmCheckPathExistence(context_, kSerial, &address)); // in its slot
    // Slot 0 has no closed mark and the record now claims no slot, so neither ground for returning
    // it holds, although serial number and address still match.
    c.path->SlotAssigned = 0;
    EXPECT_EQ(nullptr, GmCheckPathExistence(context_, kSerial, &address));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmCheckPathExistence("));
    // Serial number and full address must both match. This one differs in the LUN alone, and the
    // lookup after it in the serial number alone.
    SCSI_ADDRESS elsewhere = Address(1, 0, 0, 1);
    EXPECT_EQ(nullptr, GmCheckPathExistence(context_, kSerial, &elsewhere));
    EXPECT_EQ(nullptr, GmCheckPathExistence(context_, kOtherSerial, &address));
}

// ---------------------------------------------------------------------------
// Device numbers for life

TEST_F(TopologyTest, LunGoneAndBackKeepsNumberNameAndPolicy) {
    Claimed a = Claim(kSerial, Address(1, 0, 0, 0));
    Claimed b = Claim(kSerial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, b.status);
    PMPDISK disk = a.disk;
    BringOnline(a.path);
    BringOnline(b.path);
    disk->Policy = DD_LB_ROUND_ROBIN; // as a set-policy request leaves it
    // Copied into a string of its own. A pointer to MpdName would later compare the record's field
    // with itself and prove nothing.
    std::string name = disk->MpdName;

    ASSERT_NO_FATAL_FAILURE(Remove(a.path));
    // Path b is still open, so Remove passes FALSE for the first path. For the second it finds
    // every slot Closed and passes TRUE, which takes the disk off the active list.
    EXPECT_EQ(1u, context_->NumberOfDisks);
    ASSERT_NO_FATAL_FAILURE(Remove(b.path));
    EXPECT_EQ(0u, context_->NumberOfDisks);
    EXPECT_TRUE(IsListEmpty(&context_->DiskList));
    // The bit says that the number is in use by an active disk, not that it is free to give. What
    // reserves it is the table: the entry still points to the disk and NextDeviceNumber does not
    // go back.
    EXPECT_FALSE(RtlTestBit(&context_->DeviceNumberBitmap, 0));
    EXPECT_EQ(1u, context_->DeviceNumbers->RemovedCount);
    EXPECT_EQ(disk, context_->DeviceNumbers->Entries[0].Disk);
    EXPECT_EQ(2u, context_->DeviceNumbers->Entries[0].ClosedCount);
    EXPECT_TRUE(
        Printed(simk::TakeDbgPrint(), "-MPD-000-KV0000000001 left the active list, device number 0 kept."));

    // A new LUN meanwhile gets a new number, never the removed one.
    Claimed other = Claim(kOtherSerial, Address(1, 0, 0, 1));
    ASSERT_EQ(STATUS_SUCCESS, other.status);
    EXPECT_EQ(1u, other.disk->DeviceNumber);
    EXPECT_STREQ("MPD-001-KV0000000002", other.disk->MpdName);

    // The LUN returns through its second path first.
    Claimed back = Claim(kSerial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, back.status);
    EXPECT_EQ(disk, back.disk);
    EXPECT_EQ(b.path, back.path);
    EXPECT_EQ(1u, back.path->PathNumber);
    EXPECT_EQ(0u, disk->DeviceNumber);
    EXPECT_EQ(name, disk->MpdName);
    EXPECT_EQ((ULONG)DD_LB_ROUND_ROBIN, disk->Policy);
    EXPECT_TRUE(RtlTestBit(&context_->DeviceNumberBitmap, 0));
    EXPECT_EQ(0u, context_->DeviceNumbers->RemovedCount);
    EXPECT_EQ(2u, context_->NumberOfDisks);
    // Numbers 0 and 1 have been given. The revival took none, so the next new LUN would get 2.
    EXPECT_EQ(2u, context_->DeviceNumbers->NextDeviceNumber);
    EXPECT_EQ(2u, CountEvents(MSG_MPDISK_CREATED)); // the returning LUN raised none
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "-MPD-000-KV0000000001 revived, device number 0."));

    Claimed backToo = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, backToo.status);
    EXPECT_EQ(a.path, backToo.path);
    EXPECT_EQ(0u, backToo.path->PathNumber);
    EXPECT_EQ(2u, disk->PathCount);
    // Each returning path cleared the mark of its own slot, so the count went 2, 1, 0.
    EXPECT_EQ(0u, context_->DeviceNumbers->Entries[0].ClosedCount);
}

// ---------------------------------------------------------------------------
// The model's settings

// A disk made for a path takes its model's row of the settings table: the
// row its tunables are read from, and the row's policy until one is kept
// for the disk.  A model without a row gets no disk.
struct ModelCase {
    const char* name;
    ULONG model;
    const char* idText; // of the row the disk takes; NULL: no row, no disk
};

class ModelSettingsTest : public TopologyTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelSettingsTest, ADiskTakesItsModelsSettings) {
    const ModelCase& c = GetParam();
    Claimed claimed = Claim(kSerial, Address(1, 0, 0, 0), c.model);
    if (c.idText == nullptr) {
        // Claim answers with the same status for a path that was not made and for a disk that was
        // not made, so the trace line checked below is what ties the refusal to the model.
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, claimed.status);
        EXPECT_EQ(nullptr, claimed.path);
        EXPECT_EQ(0u, context_->NumberOfDisks);
        EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "model " + std::to_string(c.model) + " has no settings."));
        return;
    }
    ASSERT_EQ(STATUS_SUCCESS, claimed.status);
    PMPDISK disk = claimed.disk;
    EXPECT_EQ(c.model, disk->ModelCode);
    // The row is reached through the index the disk stored. Comparing its ModelCode with the
    // case's then shows that the index leads to the right row.
    PCGM_MODEL_SETTINGS row = GmModelSettings(disk->ModelIndex);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(c.model, row->ModelCode);
    EXPECT_STREQ(c.idText, row->IdText);
    // Nothing was stored in the registry for this serial number, so the row's default has to
    // apply.
    EXPECT_EQ(row->DefaultPolicy, disk->Policy);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelSettingsTest,
                         ::testing::Values(ModelCase{"Zqm", DD_MODEL_ZQM, "KORVAL  ZQM"},
                                           ModelCase{"Kt58800", DD_MODEL_KT58800, "KORVAL  KT58800"},
                                           ModelCase{"NoModel", 0, nullptr},
                                           ModelCase{"UnknownModel", 3, nullptr}),
                         [](const ::testing::TestParamInfo<ModelCase>& row) { return row.param.name; });

// A disk leaves the active list only when every slot is Closed, and only once.
TEST_F(TopologyTest, DiskRetiresOnlyWhenEverySlotIsClosed) {
    Claimed a = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, a.status);
    // The path was not removed and is still Initializing. The last argument alone decides whether
    // the disk retires, so the caller must have checked the slots, as Remove does under the disk's
    // lock.
    GmClosePathSlot(context_, a.path, FALSE);
    EXPECT_EQ(1u, context_->NumberOfDisks);
    GmClosePathSlot(context_, a.path, TRUE);
    EXPECT_EQ(0u, context_->NumberOfDisks);
    simk::TakeDbgPrint();
    // The disk is already off the list. The call finds its bit clear, says so in the trace and
    // leaves the counts alone, so RemovedCount is not raised to 2.
    GmClosePathSlot(context_, a.path, TRUE);
    EXPECT_EQ(0u, context_->NumberOfDisks);
    EXPECT_EQ(1u, context_->DeviceNumbers->RemovedCount);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "RtlTestBit returned 0"));
}

// Names are cut, never overrun: MPD- and the number leave 55 characters (54
// from number 1000 on) of a 63-character serial number.
TEST_F(TopologyTest, NamesAreCutToTheirFields) {
    const std::string serial63(63, 'S');
    struct Row {
        ULONG firstNumber;
        std::string name;
        std::string ntName;
    };
    // Each name fills 63 characters: 8 + 55, 9 + 54 and 10 + 53. The number is padded to three
    // digits but not limited to them. The rows go upwards because they share one context and its
    // table of numbers.
    const Row rows[] = {
        {0, "MPD-000-" + std::string(55, 'S'), "\\Device\\Harddisk0\\DR0"},
        {1000, "MPD-1000-" + std::string(54, 'S'), "\\Device\\Harddisk1000\\DR0"},
        {16383, "MPD-16383-" + std::string(53, 'S'), "\\Device\\Harddisk16383\\DR0"},
    };
    UCHAR port = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SkipDeviceNumbers(row.firstNumber);
        std::string serial = serial63;
        // The letters A, B and C make three LUNs. Without them the second row would find the first
        // row's disk by its serial number and get no new name.
        serial[0] = (char)('A' + port); // a LUN of its own
        Claimed c = Claim(serial, Address(port++, 0, 0, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        std::string expected = row.name;
        // The prefix "MPD-000-" has no S in it, so the first S found is the start of the serial
        // number, here at position 8, and takes this row's letter.
        expected[row.name.find('S')] = serial[0];
        EXPECT_EQ(expected, c.disk->MpdName);
        EXPECT_EQ(63u, std::strlen(c.disk->MpdName));
        EXPECT_EQ(row.ntName, c.disk->NtName);
        EXPECT_EQ(serial, c.disk->SerialNumber);
    }
}

// A serial number longer than 63 characters is kept to 63; two that differ
// only after that name one LUN.
TEST_F(TopologyTest, SerialNumbersAreComparedInSixtyThreeCharacters) {
    std::string first(63, 'X');
    // The serials are 64 characters long and differ in the last one only. Cut to 63 they are
    // equal, so the second claim finds the first one's disk.
    Claimed a = ClaimOk(first + "1", Address(1, 0, 0, 0));
    Claimed b = ClaimOk(first + "2", Address(2, 0, 0, 0));
    ASSERT_TRUE(a.path != NULL && b.path != NULL);
    EXPECT_EQ(first, a.path->SerialNumber);
    EXPECT_EQ(a.disk, b.disk);
    EXPECT_TRUE(GmSameSerialNumber("ABC", "ABC"));
    EXPECT_FALSE(GmSameSerialNumber("ABC", "ABD"));
    // A number that merely begins like another does not match: the comparison covers the end of
    // the string as well.
    EXPECT_FALSE(GmSameSerialNumber("ABC", "ABCD"));
}

TEST_F(TopologyTest, PathToAnotherLunIsRefusedItsSlot) {
    Claimed a = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, a.status);
    SCSI_ADDRESS address = Address(2, 0, 0, 0);
    // Created directly, without Claim's search for a disk, so that the path can be offered to the
    // wrong one. NULL descriptors are accepted and leave the record's two pointers NULL.
    PPathInfo stranger = GmCreatePath(context_, FakeDevice(1), FakeDevice(2), kOtherSerial, &address,
                                      DD_MODEL_ZQM, NULL, NULL);
    ASSERT_NE(nullptr, stranger);
    EXPECT_EQ(nullptr, stranger->DeviceDescriptor);
    EXPECT_EQ(nullptr, stranger->DeviceIdDescriptor);
    // The disk compares serial numbers before giving a slot. This refusal leaves the path with the
    // caller, unlike the refusal at 32 paths, where GmAddPathToMPDisk frees the record itself.
    // Callers must tell the two apart by status before touching the path again.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmAddPathToMPDisk(context_, a.disk, stranger));
    // A value of its own stands for "no slot", because 0 is a real slot number.
    EXPECT_EQ(GM_NO_PATH, stranger->PathNumber);
    EXPECT_EQ(0, stranger->SlotAssigned);
    EXPECT_EQ(1u, a.disk->PathCount);
    EXPECT_EQ(2u, context_->NumberOfPaths); // the caller still owns it
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "-KV0000000002-0002000000 failed to add to MPDisk "));
    EXPECT_EQ(STATUS_SUCCESS, GmFreePath(context_, stranger));
    EXPECT_EQ(1u, context_->NumberOfPaths);
}

// The 16385th device number does not exist: the disk is refused.
TEST_F(TopologyTest, DeviceNumbersRunOutAt16384) {
    // Leaves just number 16383 to give, so one claim reaches the end of the range.
    SkipDeviceNumbers(GM_MAX_DEVICE_NUMBERS - 1);
    Claimed last = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, last.status);
    EXPECT_EQ(16383u, last.disk->DeviceNumber);
    simk::TakeDbgPrint();

    Claimed refused = Claim(kOtherSerial, Address(1, 0, 0, 1));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, refused.status);
    EXPECT_EQ(nullptr, refused.disk);
    // The counter stays at its limit and does not wrap to 0, so later new disks are refused too
    // and no number is given twice.
    EXPECT_EQ(GM_MAX_DEVICE_NUMBERS, context_->DeviceNumbers->NextDeviceNumber);
    EXPECT_EQ(1u, context_->NumberOfDisks);
    EXPECT_EQ(1u, context_->NumberOfPaths);
    // The refused path 1:0:0:1 had joined this same group when it was created and has been taken
    // out again.
    EXPECT_EQ(1u, last.path->Group->PathCount);
    EXPECT_FALSE(RtlTestBit(&context_->DeviceNumberBitmap, GM_MAX_DEVICE_NUMBERS));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "KV0000000002 refused, all 16384 device numbers are given."));

    // A removed disk still comes back with its number.
    ASSERT_NO_FATAL_FAILURE(Remove(last.path));
    // A revived disk takes no number from the counter, so this works although the counter stands
    // at its limit.
    Claimed back = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, back.status);
    EXPECT_EQ(16383u, back.disk->DeviceNumber);
}

// The 33rd adapter has no place in the table: its path is refused.
TEST_F(TopologyTest, ThirtyThirdAdapterIsRefused) {
    for (UCHAR port = 0; port < GM_MAX_ADAPTERS; port++) {
        // The port is appended to the serial number so that each port brings a LUN of its own.
        // Ports 0 to 31 fill the table in order, which makes index and port equal here.
        Claimed c = Claim(kSerial + std::to_string(port), Address(port, 0, 0, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        EXPECT_EQ((LONG)port, c.path->AdapterIndex);
    }
    size_t live = simk::LiveAllocations(GM_POOL_TAG);
    simk::TakeDbgPrint();

    SCSI_ADDRESS address = Address(32, 0, 0, 0);
    Claimed refused = Claim("KVREFUSED", address);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, refused.status);
    EXPECT_EQ(GM_MAX_ADAPTERS, context_->NumberOfAdapters);
    // The group is not kept either: without an adapter it would have none to point to, and a later
    // path could find it in the list.
    EXPECT_EQ(nullptr, GmFindFailoverGroup(context_, &address));
    EXPECT_EQ(nullptr, GmFindAdapter(context_, 32, NULL));
    EXPECT_EQ(32u, context_->NumberOfGroups);
    EXPECT_EQ(32u, context_->NumberOfPaths);
    EXPECT_EQ(live, simk::LiveAllocations(GM_POOL_TAG));
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, ") Port 32 refused, the adapter table holds 32 adapters.")) << trace;
    // The path address in eight hex digits: port 32 is 0x20, so 32:0:0:0 prints as 20000000.
    EXPECT_TRUE(Printed(trace, ") Path KVREFUSED-20000000, no failover group.")) << trace;

    // Another target behind a known port still finds its adapter.
    Claimed more = Claim("KVMORE", Address(31, 0, 1, 0));
    ASSERT_EQ(STATUS_SUCCESS, more.status);
    EXPECT_EQ(31, more.path->AdapterIndex);
}

// ---------------------------------------------------------------------------
// The kept policy

struct PolicyCase {
    const char* label;
    // The registry before the claim: no policies key, the key without a value, a number or a text
    // of storedValue under the serial number, no path to the service's key, or an empty key whose
    // writes then fail.
    enum { Nothing, PoliciesKey, Dword, Text, NoServiceKey, WriteFails } stored;
    ULONG storedValue;
    ULONG policy;      // the disk's
    bool keptAfter;    // a REG_DWORD under the serial number afterwards
    ULONG valueAfter;  // its value
    const char* trace; // a line part that must be printed, or NULL
};

class PolicyTest : public TopologyTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, KeptPolicyWinsOverTheModelDefault) {
    const PolicyCase& row = GetParam();
    switch (row.stored) {
    case PolicyCase::Nothing:
        break;
    // Both cases start from the same empty key. They part below, where writes are made to fail for
    // the second one.
    case PolicyCase::PoliciesKey:
    case PolicyCase::WriteFails:
        MakeKey(kParametersKey);
        MakeKey(kPoliciesKey);
        break;
    case PolicyCase::Dword:
        MakeKey(kParametersKey);
        MakeKey(kPoliciesKey);
        StoreDword(kPoliciesKey, u"KV0000000001", row.storedValue);
        break;
    case PolicyCase::Text:
        MakeKey(kParametersKey);
        MakeKey(kPoliciesKey);
        StoreText(kPoliciesKey, u"KV0000000001", row.storedValue);
        break;
    case PolicyCase::NoServiceKey:
        gGmServiceKeyPath = NULL;
        break;
    }
    // Switched on after the keys have been prepared, so that the failure is there for the claim's
    // own write.
    if (row.stored == PolicyCase::WriteFails)
        simk::FailRegistryWrites(1);

    Claimed c = Claim(kSerial, Address(1, 0, 0, 0));
    simk::FailRegistryWrites(0);
    // A policy that could not be read or written does not fail the claim: the disk still comes up,
    // with the policy the row names.
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    EXPECT_EQ(row.policy, c.disk->Policy);
    // A filler no row expects, so a value that was not really read back cannot pass for the right
    // one.
    ULONG value = 0xA5A5A5A5;
    EXPECT_EQ(row.keptAfter, ReadBack(kPoliciesKey, u"KV0000000001", &value));
    if (row.keptAfter) {
        EXPECT_EQ(row.valueAfter, value);
    }
    if (row.stored != PolicyCase::NoServiceKey) {
        // In the Nothing case the test made no such key, so the claim itself has to have created
        // it.
        EXPECT_TRUE(KeyExists(kPoliciesKey));
    }
    std::string trace = simk::TakeDbgPrint();
    if (row.trace != NULL) {
        EXPECT_TRUE(Printed(trace, row.trace)) << trace;
    }
}

// The default of the model Claim offers when none is given. The expected trace texts print it as
// 3, so those literals depend on it.
constexpr ULONG kDefault = DD_LB_LEAST_IO_AND_WEIGHT;

// An unusable value is replaced and not just passed over: a stored 10 gives the disk policy 3, and
// 3 stands in the registry afterwards. Texts are overwritten by a number in the same way. In the
// last two rows nothing can be written, so the disk gets the default but the registry keeps none.
INSTANTIATE_TEST_SUITE_P(
    Policies, PolicyTest,
    ::testing::Values(PolicyCase{"NoPoliciesKeyIsMadeAndKeepsTheDefault", PolicyCase::Nothing, 0, kDefault,
                                 true, kDefault, "no policy kept, model default 3 taken."},
                      PolicyCase{"EmptyPoliciesKeyKeepsTheDefault", PolicyCase::PoliciesKey, 0, kDefault,
                                 true, kDefault, NULL},
                      PolicyCase{"KeptRoundRobin", PolicyCase::Dword, DD_LB_ROUND_ROBIN, DD_LB_ROUND_ROBIN,
                                 true, DD_LB_ROUND_ROBIN, NULL},
                      PolicyCase{"KeptSinglePath", PolicyCase::Dword, DD_LB_SINGLE_PATH, DD_LB_SINGLE_PATH,
                                 true, DD_LB_SINGLE_PATH, NULL},
                      PolicyCase{"KeptFixedPath", PolicyCase::Dword, DD_LB_FIXED_PATH, DD_LB_FIXED_PATH, true,
                                 DD_LB_FIXED_PATH, NULL},
                      PolicyCase{"OutOfRangeIsAbsent", PolicyCase::Dword, 10, kDefault, true, kDefault,
                                 "policy 10 in registry is not a load-balance policy, ignored."},
                      PolicyCase{"HugeIsAbsent", PolicyCase::Dword, 0xFFFFFFFF, kDefault, true, kDefault,
                                 "no policy kept, model default 3 taken."},
                      PolicyCase{"ZeroIsAbsent", PolicyCase::Dword, 0, kDefault, true, kDefault,
                                 "no policy kept, model default 3 taken."},
                      PolicyCase{"TextIsAbsent", PolicyCase::Text, 1, kDefault, true, kDefault, NULL},
                      PolicyCase{"NoServiceKeyKeepsNothing", PolicyCase::NoServiceKey, 0, kDefault, false, 0,
                                 "no service key, policy not kept."},
                      PolicyCase{"WriteFailureIsTraced", PolicyCase::WriteFails, 0, kDefault, false, 0,
                                 "Set Policy("}),
    [](const ::testing::TestParamInfo<PolicyCase>& param) { return std::string(param.param.label); });

// The policy is read once, when the disk is made: a revived disk keeps its own.
TEST_F(TopologyTest, RevivedDiskKeepsItsPolicyWhateverTheRegistrySays) {
    Claimed c = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    // Three different policies are in play: this one on the record, another in the registry and
    // the model's default. The value found after the return therefore tells where it came from.
    c.disk->Policy = DD_LB_FAILOVER_ONLY;
    StoreDword(kPoliciesKey, u"KV0000000001", DD_LB_LEAST_BYTES);
    ASSERT_NO_FATAL_FAILURE(Remove(c.path));
    Claimed back = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, back.status);
    EXPECT_EQ((ULONG)DD_LB_FAILOVER_ONLY, back.disk->Policy);
}

// ---------------------------------------------------------------------------
// Allocation failures: a claim of a new LUN on a new port allocates the path
// (1), its group (2), its adapter (3) and the disk (4).  Each fails only when
// both tries fail, and leaves nothing but the records that live until unload.

struct AllocationCase {
    const char* label;
    ULONG nth;
    // A group without its adapter is given up, so the adapter case keeps neither. When only the
    // disk fails, both already exist and stay, because they live as long as the context.
    ULONG groups; // kept afterwards
    ULONG adapters;
};

class AllocationTest : public TopologyTest, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationTest, FailedRecordLeavesNothingBehind) {
    const AllocationCase& row = GetParam();
    size_t live = simk::LiveAllocations(GM_POOL_TAG);
    // Two failures in a row cover both tries of one record. For nth = 3 the path and the group are
    // allocated, then tries 3 and 4 of the adapter fail.
    simk::FailNthAllocation(GM_POOL_TAG, row.nth);
    simk::FailNthAllocation(GM_POOL_TAG, row.nth + 1);
    Claimed c = Claim(kSerial, Address(4, 0, 0, 0));
    simk::ClearAllocationFaults();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, c.status);
    EXPECT_EQ(0u, context_->NumberOfPaths);
    EXPECT_TRUE(IsListEmpty(&context_->PathList));
    EXPECT_EQ(0u, context_->NumberOfDisks);
    // The disk case must not use up a number: the claim repeated below still gets device number 0.
    EXPECT_EQ(0u, context_->DeviceNumbers->NextDeviceNumber);
    EXPECT_EQ(row.groups, context_->NumberOfGroups);
    EXPECT_EQ(row.adapters, context_->NumberOfAdapters);
    // Path and disk records are freed again. What remains is one allocation for each group and
    // each adapter kept, so the disk case leaves two.
    EXPECT_EQ(live + row.groups + row.adapters, simk::LiveAllocations(GM_POOL_TAG));
    if (row.groups != 0) {
        // There is at most one group here, so the head's Flink leads straight to it. It stays in
        // the list but must hold no path, and its adapter must count none.
        PFOG group = CONTAINING_RECORD(context_->GroupList.Flink, FOG, Link);
        EXPECT_EQ(0u, group->PathCount);
        EXPECT_EQ(0, ReadNoFence(&group->Adapter->PathCount));
    }
    EXPECT_EQ(0u, CountEvents(MSG_MPDISK_CREATED));

    // The same device offered again is claimed whole.
    Claimed again = Claim(kSerial, Address(4, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, again.status);
    EXPECT_EQ(0u, again.path->PathNumber);
    EXPECT_EQ(0u, again.disk->DeviceNumber);
    EXPECT_EQ(1u, again.path->Group->PathCount);
    // In the disk case the group kept from the failed claim is found and used again, not made a
    // second time.
    EXPECT_EQ(1u, context_->NumberOfGroups);
}

INSTANTIATE_TEST_SUITE_P(Records, AllocationTest,
                         ::testing::Values(AllocationCase{"Path", 1, 0, 0}, AllocationCase{"Group", 2, 0, 0},
                                           AllocationCase{"Adapter", 3, 0, 0},
                                           AllocationCase{"Disk", 4, 1, 1}),
                         [](const ::testing::TestParamInfo<AllocationCase>& param) {
                             return std::string(param.param.label);
                         });

// One failed try is no failure.
TEST_F(TopologyTest, EveryRecordIsTriedTwice) {
    // Failures at 1, 3, 5 and 7. Each failed try is followed by one that succeeds, so the path
    // takes allocations 1 and 2, the group 3 and 4, the adapter 5 and 6, the disk 7 and 8.
    for (ULONG nth = 1; nth <= 4; nth++)
        simk::FailNthAllocation(GM_POOL_TAG, 2 * nth - 1); // the first try of each
    Claimed c = Claim(kSerial, Address(4, 0, 0, 0));
    EXPECT_EQ(STATUS_SUCCESS, c.status);
    // Shows that all four failures really struck. Without this the test would also pass if the
    // claim made fewer allocations.
    EXPECT_EQ(4u, simk::InjectedFailures());
}

TEST_F(TopologyTest, PathWithoutListingIsNotTakenOut) {
    Claimed c = Claim(kSerial, Address(1, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    // A record on the stack with both list entries pointing to themselves, which is how an
    // unlinked entry looks. The call must refuse it without freeing it, since it does not come
    // from the pool.
    PathInfo stranger;
    std::memset(&stranger, 0, sizeof(stranger));
    InitializeListHead(&stranger.Link);
    InitializeListHead(&stranger.GroupLink);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, GmRemovePathOnMpdInfoAllocFailure(context_, &stranger));
    EXPECT_EQ(1u, context_->NumberOfPaths);

    SCSI_ADDRESS address = Address(1, 0, 0, 1);
    PPathInfo orphan = GmCreatePath(context_, FakeDevice(1), FakeDevice(2), kOtherSerial, &address,
                                    DD_MODEL_ZQM, NULL, NULL);
    ASSERT_NE(nullptr, orphan);
    // Creating a path links it into its group before any disk is involved. This is the state that
    // the next call has to undo, in the group and in the context's list.
    EXPECT_EQ(2u, c.path->Group->PathCount);
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePathOnMpdInfoAllocFailure(context_, orphan));
    EXPECT_EQ(1u, c.path->Group->PathCount);
    EXPECT_EQ(1u, context_->NumberOfPaths);
}

// A descriptor whose size is below its fixed part or beyond any real one is
// not copied.
TEST_F(TopologyTest, DescriptorsOfImpossibleSizeAreNotCopied) {
    std::vector<UCHAR> device = DeviceDescriptor("KORVAL", "ZQM", kSerial, BusTypeSas);
    std::vector<UCHAR> id = DeviceIdDescriptor(kSerial);
    struct Row {
        ULONG deviceSize;
        ULONG idSize;
        bool deviceKept;
        bool idKept;
    };
    // The lowest sizes accepted are 36 and 12 bytes, the highest is GM_DESCRIPTOR_COPY_MAX for
    // both, and the other rows lie one step outside or, with 0xFFFFFFFF, far beyond.
    const Row rows[] = {
        {35, 11, false, false},
        {36, 12, true, true},
        {GM_DESCRIPTOR_COPY_MAX, GM_DESCRIPTOR_COPY_MAX, true, true},
        {GM_DESCRIPTOR_COPY_MAX + 1, 0xFFFFFFFF, false, false},
    };
    UCHAR lun = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.deviceSize);
        std::vector<UCHAR> deviceBytes = device;
        std::vector<UCHAR> idBytes = id;
        // The buffer grows only for sizes that will be copied, so the copy stays inside it.
        // Refused sizes are just claimed in the header, which saves allocating 0xFFFFFFFF bytes.
        // For 36 the buffer is already longer and keeps its length.
        deviceBytes.resize(std::max<size_t>(deviceBytes.size(), row.deviceKept ? row.deviceSize : 0));
        idBytes.resize(std::max<size_t>(idBytes.size(), row.idKept ? row.idSize : 0));
        // Written after the resize, which may move the bytes, so the pointer is taken afresh from
        // data().
        reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(deviceBytes.data())->Size = row.deviceSize;
        reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(idBytes.data())->Size = row.idSize;
        SCSI_ADDRESS address = Address(1, 0, 0, lun++);
        PPathInfo path = GmCreatePath(context_, FakeDevice(1), FakeDevice(2), kSerial, &address, DD_MODEL_ZQM,
                                      reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(deviceBytes.data()),
                                      reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(idBytes.data()));
        ASSERT_NE(nullptr, path);
        // A refused descriptor costs the path nothing but the copy: the record is made all the
        // same and its pointer stays NULL.
        EXPECT_EQ(row.deviceKept, path->DeviceDescriptor != NULL);
        EXPECT_EQ(row.idKept, path->DeviceIdDescriptor != NULL);
        if (row.deviceKept) {
            EXPECT_EQ(0, std::memcmp(path->DeviceDescriptor, deviceBytes.data(), row.deviceSize));
        }
        if (row.idKept) {
            EXPECT_EQ(0, std::memcmp(path->DeviceIdDescriptor, idBytes.data(), row.idSize));
        }
        GmFreePath(context_, path);
    }
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "device descriptor size 35 out of range, not kept."));
}

// ---------------------------------------------------------------------------
// Concurrent claims: one LUN offered through many ports at once gives one
// disk; many LUNs behind one new target at once give one group and adapter.

TEST_F(TopologyTest, ConcurrentClaimsShareOneRecordEach) {
    SetTraceFlags(0);
    constexpr int kThreads = 8;
    // Three rounds of eight ports plus the shared port 200 need 3 * 8 + 1 = 25 places in the
    // adapter table. A fourth round would need 33, more than the 32 there are.
    constexpr int kRounds = 3; // 25 adapters in all
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        std::string serial = "KVRACE" + std::to_string(round);
        std::atomic<int> ready{0};
        // Sized before the threads start: each one writes its own element and the vector does not
        // grow meanwhile, so the results need no lock.
        std::vector<Claimed> results(2 * kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2 * kThreads; t++) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference and outlives the threads, which are joined within the round.
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Holds each thread until all sixteen have started, so that the claims fall
                // together and not one after another.
                while (ready.load() < 2 * kThreads)
                    std::this_thread::yield();
                // The first eight threads use ports 0 to 7, then 8 to 15, then 16 to 23. The
                // others share port 200 in every round but get a new target each time, so each
                // round makes a new group on the same adapter.
                if (t < kThreads) // one LUN, a port each
                    results[t] = Claim(serial, Address((UCHAR)(round * kThreads + t), 0, 0, 0));
                else // a LUN each behind one target
                    results[t] =
                        Claim(serial + "L" + std::to_string(t), Address(200, 0, (UCHAR)round, (UCHAR)t));
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        // Collects the slot numbers as bits, since the order in which the threads get them is
        // open. Eight different slots from 0 to 7 give 0xFF, and a slot given twice would leave a
        // bit missing.
        ULONG slots = 0;
        for (int t = 0; t < kThreads; t++) {
            ASSERT_EQ(STATUS_SUCCESS, results[t].status);
            EXPECT_EQ(results[0].disk, results[t].disk);
            slots |= 1u << results[t].path->PathNumber;
        }
        EXPECT_EQ((1u << kThreads) - 1, slots);
        EXPECT_EQ((ULONG)kThreads, results[0].disk->PathCount);
        for (int t = kThreads; t < 2 * kThreads; t++) {
            ASSERT_EQ(STATUS_SUCCESS, results[t].status);
            EXPECT_EQ(results[kThreads].path->Group, results[t].path->Group);
            EXPECT_EQ(results[kThreads].path->Adapter, results[t].path->Adapter);
        }
        EXPECT_EQ((ULONG)kThreads, results[kThreads].path->Group->PathCount);
    }
    // Each round makes one disk for the shared LUN and eight for the single ones: 3 * 9 = 27.
    EXPECT_EQ((ULONG)(kRounds * (1 + kThreads)), context_->NumberOfDisks);
    // The numbers given equal the disks made, so no thread used up a number on a disk that another
    // thread had made first.
    EXPECT_EQ((ULONG)(kRounds * (1 + kThreads)), context_->DeviceNumbers->NextDeviceNumber);
    EXPECT_EQ((ULONG)(kRounds * kThreads + 1), context_->NumberOfAdapters);
    // Eight groups from the ports and one behind port 200 in each round: 3 * 9 = 27.
    EXPECT_EQ((ULONG)(kRounds * (kThreads + 1)), context_->NumberOfGroups);
    // Compares the counters with the lists themselves: an unprotected update during the race could
    // lose a count or an entry.
    EXPECT_EQ(ListLength(&context_->GroupList), context_->NumberOfGroups);
    EXPECT_EQ(ListLength(&context_->DiskList), context_->NumberOfDisks);
}

// ---------------------------------------------------------------------------
// Alternate groups

class AlternateTest : public TopologyTest {
protected:
    // Paths of one LUN behind port 0, one target (and so one group) each.
    std::vector<PPathInfo> ClaimTargets(std::vector<UCHAR> targets) {
        // A target may be named twice, because lun_ gives every path a different address within
        // the same group. A failed claim is reported and leaves NULL in the list, so the positions
        // still match the targets.
        std::vector<PPathInfo> paths;
        for (UCHAR target : targets) {
            Claimed c = Claim(kSerial, Address(0, 0, target, lun_++));
            EXPECT_EQ(STATUS_SUCCESS, c.status);
            paths.push_back(c.path);
        }
        return paths;
    }
    UCHAR lun_ = 0; // every path a device of its own
};

TEST_F(AlternateTest, ThreeGroupsFormARingInSlotOrder) {
    std::vector<PPathInfo> p = ClaimTargets({0, 1, 2});
    PMPDISK disk = p[0]->Disk;
    simk::TakeDbgPrint();
    GmSetAlternatePath(context_, disk);
    // The ring follows the slots: 0 to 1, 1 to 2, and the last one back to 0.
    EXPECT_EQ(p[1]->Group, p[0]->Group->Alternate);
    EXPECT_EQ(p[2]->Group, p[1]->Group->Alternate);
    EXPECT_EQ(p[0]->Group, p[2]->Group->Alternate);
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, "-00000000, set alternate to FOG ")) << trace;
    EXPECT_TRUE(Printed(trace, "-00000001.")) << trace;

    // Again: nothing changes, nothing is traced.
    GmSetAlternatePath(context_, disk);
    EXPECT_EQ(p[1]->Group, p[0]->Group->Alternate);
    EXPECT_EQ(p[2]->Group, p[1]->Group->Alternate);
    EXPECT_EQ(p[0]->Group, p[2]->Group->Alternate);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "set alternate"));
}

TEST_F(AlternateTest, GroupOutOfServiceIsLeftOutOfTheRing) {
    std::vector<PPathInfo> p = ClaimTargets({0, 1, 2, 3});
    // Only the state changes and the path keeps its slot, so the ring has to be chosen by the
    // group's state. It closes over the gap: 0, 2, 3 and back to 0.
    InterlockedExchange(&p[1]->Group->FogState, GM_FOG_REMOVED);
    GmSetAlternatePath(context_, p[0]->Disk);
    EXPECT_EQ(p[2]->Group, p[0]->Group->Alternate);
    EXPECT_EQ(p[3]->Group, p[2]->Group->Alternate);
    EXPECT_EQ(p[0]->Group, p[3]->Group->Alternate);
    EXPECT_EQ(nullptr, p[1]->Group->Alternate);
}

TEST_F(AlternateTest, TwoGroupsAreEachOthers) {
    std::vector<PPathInfo> p = ClaimTargets({4, 6});
    PFOG a = p[0]->Group;
    PFOG b = p[1]->Group;
    GmSetAlternatePath(context_, p[0]->Disk);
    EXPECT_EQ(b, a->Alternate);
    EXPECT_EQ(a, b->Alternate);

    // While both serve and both have an alternate, they are left alone.
    Claimed elsewhere = Claim(kOtherSerial, Address(0, 0, 9, 0));
    ASSERT_EQ(STATUS_SUCCESS, elsewhere.status);
    // A group that is not on this disk, which GmSetAlternatePath would not choose itself. If it is
    // still there after the call, the pair was not set anew.
    a->Alternate = elsewhere.path->Group;
    GmSetAlternatePath(context_, p[0]->Disk);
    EXPECT_EQ(elsewhere.path->Group, a->Alternate);
    EXPECT_EQ(a, b->Alternate);

    // One out of service: both alternates are cleared.
    InterlockedExchange(&b->FogState, GM_FOG_REMOVED);
    GmSetAlternatePath(context_, p[0]->Disk);
    // With one group left in service there is no partner to point to, so the one still serving
    // loses its alternate as well.
    EXPECT_EQ(nullptr, a->Alternate);
    EXPECT_EQ(nullptr, b->Alternate);
}

// A group is never its own alternate, and stands once in a ring.
TEST_F(AlternateTest, GroupOfSeveralPathsStandsOnce) {
    // Two paths behind target 7, LUNs 0 and 1, but one group: two slots are not enough for an
    // alternate, it takes two different groups.
    std::vector<PPathInfo> two = ClaimTargets({7, 7});
    GmSetAlternatePath(context_, two[0]->Disk);
    EXPECT_EQ(nullptr, two[0]->Group->Alternate);

    // Two more paths on the same disk, LUNs 2 and 3. Target 7's group now holds three paths and
    // target 8's one, so four slots come down to a pair of groups that point to each other.
    std::vector<PPathInfo> three = ClaimTargets({7, 8});
    ASSERT_EQ(4u, two[0]->Disk->PathCount);
    GmSetAlternatePath(context_, two[0]->Disk);
    EXPECT_EQ(three[1]->Group, two[0]->Group->Alternate);
    EXPECT_EQ(two[0]->Group, three[1]->Group->Alternate);
}

TEST_F(AlternateTest, OnePathHasNoAlternate) {
    std::vector<PPathInfo> p = ClaimTargets({1});
    GmSetAlternatePath(context_, p[0]->Disk);
    EXPECT_EQ(nullptr, p[0]->Group->Alternate);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "set alternate"));
}

} // namespace
} // namespace topology_test

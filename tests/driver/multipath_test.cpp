// The driver on the default machine, end to end under the MPIO stand-in:
// every supported LUN becomes one multipath disk with all its paths Open,
// the disk learns its Windows disk number and its array's preferred
// controller, and paths and LUNs that go and come back find their old slot,
// number, name and policy.
#include "mpio_fixture.h"

#include "eventlog.h"
#include "topology.h"

#include <map>
#include <set>
#include <string>

namespace {

using driver_test::MpioMachineTest;

class MultipathTest : public MpioMachineTest {
protected:
    // Null until a registration has been received. ActiveDisks() follows the pointer without a
    // check, so it may only be called after a successful Load().
    PDsmContext Context() const {
        auto registration = mpio_->RegistrationReceived();
        return registration ? static_cast<PDsmContext>(registration->init.DsmContext) : nullptr;
    }

    // The driver's active disks by serial number.
    std::map<std::string, PMPDISK> ActiveDisks() const {
        std::map<std::string, PMPDISK> disks;
        PDsmContext context = Context();
        // The list is circular with its head inside the context, so the walk ends on coming back
        // to the head, and an empty list ends at once. No lock is taken; the tests walk it only
        // after Load() or WaitIdle() has returned.
        for (PLIST_ENTRY entry = context->DiskList.Flink; entry != &context->DiskList; entry = entry->Flink) {
            PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
            disks[disk->SerialNumber] = disk;
        }
        return disks;
    }

    // Reads from index 0 until nothing more is there, so the answer covers every event still
    // readable and not just those since an earlier call.
    static ULONG EventsRaised(NTSTATUS id) {
        ULONG count = 0;
        GM_EVENT_RECORD event;
        for (ULONG i = 0; GmEventRingRead(i, &event); ++i) {
            count += event.Id == id;
        }
        return count;
    }

    // The storage LUN behind a disk of MPIO's.
    uint32_t LunOf(const simmpio::DiskView& view) const {
        // Any path would do, since all paths of one disk lead to the same LUN; the disk must have
        // at least one.
        return storage_->path(view.paths.at(0).portPath).lun;
    }

    // The target port group of the controller that owns a LUN.
    uint16_t OwnerGroup(uint32_t lun) const {
        const simstor::Topology& t = storage_->topology();
        for (const simstor::TargetPort& port : t.targetPorts) {
            if (port.controller == t.luns.at(lun).owner) {
                return port.groupId;
            }
        }
        // Reached when no target port belongs to the owning controller.
        return 0xFFFF;
    }
};

TEST_F(MultipathTest, EverySupportedLunIsOneDiskWithEveryPathOpen) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<simmpio::DiskView> views = mpio_->Disks();
    ASSERT_EQ(views.size(), 4u) << "four Korval LUNs";
    EXPECT_EQ(mpio_->Unclaimed().size(), 1u) << "the other vendor's LUN stays a plain disk";

    std::map<std::string, PMPDISK> disks = ActiveDisks();
    ASSERT_EQ(disks.size(), 4u);
    std::set<ULONG> diskNumbers;
    for (const simmpio::DiskView& view : views) {
        ASSERT_EQ(view.paths.size(), 4u) << view.serialNumber;
        // Checked before the lookup below, because operator[] would insert a null disk for an
        // unknown serial number and the next lines would follow it.
        ASSERT_TRUE(disks.count(view.serialNumber)) << view.serialNumber;
        PMPDISK disk = disks[view.serialNumber];
        EXPECT_EQ(disk->PathCount, 4u);
        EXPECT_EQ(disk->ActivePathCount, 4);
        // The loop runs over slots given out, not over PathCount, so a hole below NextPathNumber
        // fails the test.
        for (ULONG slot = 0; slot < disk->NextPathNumber; ++slot) {
            ASSERT_NE(disk->Paths[slot], nullptr);
            EXPECT_EQ(disk->Paths[slot]->PathState, PathOpen) << disk->MpdName << " slot " << slot;
            EXPECT_NE(disk->Paths[slot]->AluaMode, 0u);
            EXPECT_NE(disk->Paths[slot]->ControllerNumber, 0u);
        }
        EXPECT_TRUE(disk->DiskNumberKnown) << disk->MpdName;
        EXPECT_EQ(disk->DiskNumber, view.diskNumber);
        diskNumbers.insert(disk->DiskNumber);
        EXPECT_EQ(std::string(disk->NtName),
                  "\\Device\\Harddisk" + std::to_string(view.diskNumber) + "\\DR0");
        EXPECT_NE(disk->PreferredControllerKnown, 0u) << disk->MpdName;
        EXPECT_EQ(disk->PreferredController, OwnerGroup(LunOf(view))) << disk->MpdName;
        EXPECT_EQ(disk->PreferredPathCount, 2) << "two of the four paths lead to the owning controller";
    }
    // The set drops duplicates, so four entries mean that no two disks share a Windows number.
    EXPECT_EQ(diskNumbers.size(), 4u);
    EXPECT_EQ(EventsRaised((NTSTATUS)0x40070002), 4u) << "disk number assigned, once per disk";
    // Four disks with four paths each and two events per path: 4 * 4 * 2 = 32.
    EXPECT_EQ(EventsRaised((NTSTATUS)0x40070004), 32u) << "path added: given its slot, then online";
}

TEST_F(MultipathTest, ActiveBeforeVerifyOpensEveryPathOnce) {
    // Has to be set before Load(), during which the paths are verified and made active.
    mpio_->options().verifyOrder = simmpio::VerifyOrder::ActiveThenVerify;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    for (const simmpio::DiskView& view : mpio_->Disks()) {
        for (const simmpio::PathView& path : view.paths) {
            EXPECT_EQ(static_cast<PPathInfo>(path.dsmId)->PathState, PathOpen) << view.serialNumber;
        }
    }
    // The same total as in the default order; a path brought online a second time would push it
    // above 32.
    EXPECT_EQ(EventsRaised((NTSTATUS)0x40070004), 32u) << "path added: given its slot, then online once";
}

TEST_F(MultipathTest, PathGoneAndBackGetsItsOldRecordAndSlot) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    simmpio::DiskView view = mpio_->Disks().at(0);
    const simmpio::PathView gone = view.paths.at(1);
    // The identifier MPIO holds for a path is the driver's own record. The test reads it again
    // after the removal, so it relies on a closed record staying allocated.
    PPathInfo record = static_cast<PPathInfo>(gone.dsmId);
    PMPDISK disk = record->Disk;
    const ULONG slot = record->PathNumber;

    ASSERT_TRUE(port_->RemovePath(gone.portPath));
    mpio_->WaitIdle();
    EXPECT_EQ(record->PathState, PathClosed);
    EXPECT_EQ(disk->ActivePathCount, 3);
    EXPECT_EQ(ActiveDisks().size(), 4u) << "the disk stays while other paths live";

    ASSERT_TRUE(port_->ArrivePath(gone.portPath));
    mpio_->WaitIdle();
    EXPECT_EQ(disk->Paths[slot], record) << "the same record in the same slot";
    EXPECT_EQ(record->PathState, PathOpen);
    EXPECT_EQ(disk->PathCount, 4u);
    // Together with PathCount this shows that the returning path took no fifth slot.
    EXPECT_EQ(disk->NextPathNumber, 4u);
    EXPECT_EQ(disk->ActivePathCount, 4);
}

TEST_F(MultipathTest, LunGoneAndBackKeepsItsNumberNameAndPolicy) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    simmpio::DiskView view = mpio_->Disks().at(1);
    const uint32_t lun = LunOf(view);
    PMPDISK disk = static_cast<PPathInfo>(view.paths.at(0).dsmId)->Disk;
    // Number, name and policy are copied out before the removal, so the comparison at the end
    // needs nothing from the old disk pointer.
    const ULONG deviceNumber = disk->DeviceNumber;
    const std::string name = disk->MpdName;
    const ULONG policy = disk->Policy;

    // Four is the number of paths that left with the LUN.
    ASSERT_EQ(port_->RemoveLun(lun), 4u);
    mpio_->WaitIdle();
    EXPECT_EQ(ActiveDisks().size(), 3u);
    EXPECT_EQ(mpio_->Disks().size(), 3u);

    ASSERT_EQ(port_->ArriveLun(lun), 4u);
    mpio_->WaitIdle();
    std::map<std::string, PMPDISK> disks = ActiveDisks();
    ASSERT_EQ(disks.size(), 4u);
    ASSERT_TRUE(disks.count(view.serialNumber));
    // Looked up afresh by serial number; the pointer from before the removal is not used again.
    PMPDISK back = disks[view.serialNumber];
    EXPECT_EQ(back->DeviceNumber, deviceNumber);
    EXPECT_EQ(std::string(back->MpdName), name);
    EXPECT_EQ(back->Policy, policy);
    EXPECT_EQ(back->ActivePathCount, 4);
    EXPECT_TRUE(back->DiskNumberKnown) << "the returning disk learns its new Windows number";
    EXPECT_EQ(Context()->DeviceNumbers->NextDeviceNumber, 4u) << "no new device number was given";
}

// Writes and reads through a multipath disk's Windows disk (the disk class
// above MPIO's pseudo-disk) while the link of one of its paths goes down in
// the middle of a write: the data lands whole, reads back whole, and the
// path comes back once its link does and MPIO verifies it again.
TEST_F(MultipathTest, DataThroughTheDiskSurvivesALinkGoingDownMidWrite) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const simmpio::DiskView view = mpio_->Disks().at(0);
    const uint32_t lun = LunOf(view);
    const simstor::Path first = storage_->path(view.paths.at(0).portPath);

    simstor::FaultRule rule;
    rule.match.lun = lun;
    rule.match.opcode = 0x2A; // WRITE(10)
    // The third matching write to this LUN triggers the fault, so two of the four pieces have gone
    // by when the link drops.
    rule.count = simstor::FaultCount::Nth(3);
    rule.action = simstor::FaultAction::Hook(
        [first](simstor::Storage& s) { s.SetLinkUp(first.hba, first.targetPort, false); },
        simstor::HookMoment::BeforeCommand);
    storage_->faults().Add(rule);

    constexpr ULONG kBytes = 4u << 20; // four pieces of the disk class's largest transfer
    std::vector<uint8_t> written(kBytes);
    // i * 131 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. The
    // shifted term adds one per block, so byte 0 is 0 and byte 4096 is 1, and swapped neighbouring
    // blocks show up.
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    IO_STATUS_BLOCK iosb = BlockIo(view.diskDevice, IRP_MJ_WRITE, 4096 * 512, written.data(), kBytes);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, kBytes);
    std::vector<uint8_t> read(kBytes);
    iosb = BlockIo(view.diskDevice, IRP_MJ_READ, 4096 * 512, read.data(), kBytes);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_TRUE(read == written) << "the data read back is the data written";

    PMPDISK disk = static_cast<PPathInfo>(view.paths.at(0).dsmId)->Disk;
    // Asks only for fewer than four paths, not for an exact number.
    EXPECT_LT(disk->ActivePathCount, 4) << "the path behind the failed link left service";

    // The link must be up before the poll, or the verification would meet the same dead link
    // again.
    storage_->SetLinkUp(first.hba, first.targetPort, true);
    mpio_->PollFailedPaths();
    mpio_->WaitIdle();
    EXPECT_EQ(disk->ActivePathCount, 4) << "verified again, the path is back";
}

} // namespace

// Verification, activation, removal and the throttle road under the MPIO
// stand-in: a small module whose claiming is the topology routines alone
// (as the topology fixture claims) and whose verification, activation and
// removal entry points are the driver's.  MPIO asks in its own order, frees
// the controller records, removes paths in its steps when the port loses
// them, retries failed paths with its poller and takes the driver's throttle
// and resume notifications.
//
//   local host: fc0 (port 2) and iscsi0 (port 3), four paths to each Korval
//   LUN, two through each controller; the other array's LUN is not claimed.
#include "machine_fixture.h"

#include <scsi.h>
#include <simmpio.h>

#include "entry.h"
#include "eventlog.h"
#include "iosuspend.h"
#include "manual.h"

#include <cstring>
#include <memory>

namespace {

using driver_test::MachineTest;

// Set by ModuleEntry once registration has succeeded and cleared by ModuleUnload, so it is
// non-NULL only while the module is loaded. The tests pass it to driver routines that they call
// themselves.
PDsmContext gModuleContext = NULL;

// Walks the ring by index and counts only records that could be read, so a failed read is never
// compared by its id.
size_t CountEvents(NTSTATUS id) {
    size_t count = 0;
    for (ULONG i = 0; i < GmEventRingCount(); i++) {
        GM_EVENT_RECORD event;
        if (GmEventRingRead(i, &event) && event.Id == id)
            count++;
    }
    return count;
}
// Lives outside ModuleEntry because its address is handed to MPIO; ModuleEntry zeroes it before
// filling it, since one test loads the module twice.
DSM_INIT_DATA gModuleInit;

// Claims the Korval devices as the driver's claiming does, with the
// topology routines: the closed record back or a new one, its disk, a slot.
NTSTATUS ModuleInquire(PVOID DsmContext, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo,
                       PSTORAGE_DEVICE_DESCRIPTOR Descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR IdDescriptor,
                       PVOID* DsmIdentifier) {
    *DsmIdentifier = NULL;
    auto context = static_cast<PDsmContext>(DsmContext);
    // A zero offset in the storage descriptor means that the device reported no such string.
    // Without a serial number the path could not be matched to a disk.
    if (Descriptor == NULL || Descriptor->VendorIdOffset == 0 || Descriptor->SerialNumberOffset == 0)
        return STATUS_NOT_SUPPORTED;
    // The descriptor gives its strings as byte offsets from its own start, hence the cast to char
    // before adding.
    const char* vendor = reinterpret_cast<const char*>(Descriptor) + Descriptor->VendorIdOffset;
    const char* serial = reinterpret_cast<const char*>(Descriptor) + Descriptor->SerialNumberOffset;
    // Only the first six characters are compared, so blanks that pad the vendor field do not
    // matter.
    if (std::strncmp(vendor, "KORVAL", 6) != 0)
        return STATUS_NOT_SUPPORTED;
    SCSI_ADDRESS address;
    NTSTATUS status = DsmGetScsiAddress(TargetDevice, &address);
    if (!NT_SUCCESS(status))
        return status;
    // Serial number and address together pick the record, with three outcomes: a closed one is put
    // back in use, a missing one is created, and one that is not closed goes on unchanged to the
    // disk lookup.
    PPathInfo path = GmCheckPathExistence(context, serial, &address);
    if (path != NULL && ReadNoFence(&path->PathState) == PathClosed) {
        status = GmReconfigPath(context, path, TargetDevice, PortFdo);
        if (!NT_SUCCESS(status))
            return status;
    } else if (path == NULL) {
        path = GmCreatePath(context, TargetDevice, PortFdo, serial, &address, DD_MODEL_KT58800, Descriptor,
                            IdDescriptor);
    }
    if (path == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The first path of a LUN finds no disk and creates it; the later ones join it. Four paths to
    // one LUN therefore end in one disk record.
    PMPDISK disk = GmFindMPDisk(context, path);
    if (disk == NULL)
        disk = GmCreateMPDisk(context, path);
    if (disk == NULL) {
        // Takes the path record out again, as it would otherwise stay behind with no disk.
        GmRemovePathOnMpdInfoAllocFailure(context, path);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = GmAddPathToMPDisk(context, disk, path);
    // The identifier is still NULL at this point, so a failed claim never hands MPIO a path that
    // has no slot.
    if (!NT_SUCCESS(status))
        return status;
    disk->RepeatError = 5;
    disk->RepeatInterval = 5;
    *DsmIdentifier = path;
    return STATUS_SUCCESS;
}

// The identifiers are the path records that ModuleInquire returned. Two of them are the same LUN
// when they share a disk, which works because claiming attaches each path to its disk first.
BOOLEAN ModuleCompare(PVOID, PVOID First, PVOID Second) {
    return static_cast<PPathInfo>(First)->Disk == static_cast<PPathInfo>(Second)->Disk;
}

// What the driver's DsmSetDeviceInfo leaves: the command device, Verifying,
// verification stage 1, the group as MPIO's path identifier.
NTSTATUS ModuleSetDeviceInfo(PVOID DsmContext, PDEVICE_OBJECT TargetObject, PVOID DsmId, PVOID* PathId) {
    auto context = static_cast<PDsmContext>(DsmContext);
    auto path = static_cast<PPathInfo>(DsmId);
    KIRQL irql;
    // The disk's lock covers the device, the state and the stage together, so no other holder of
    // it sees the path Verifying with an old device or stage.
    KeAcquireSpinLock(&path->Disk->Lock, &irql);
    path->LastDevice = TargetObject;
    NTSTATUS status = GmSetPathState(context, path, PathVerifying);
    path->VerifyStage = 1;
    KeReleaseSpinLock(&path->Disk->Lock, irql);
    *PathId = path->Group;
    // The group is handed out whatever the state change returned; the status alone tells MPIO
    // whether it worked.
    return status;
}

// Clearing the pointer after the free lets the next Load prove that its own ModuleEntry set it
// again.
NTSTATUS ModuleUnload(PVOID DsmContext) {
    GmFreeDsmContext(static_cast<PDsmContext>(DsmContext));
    gModuleContext = NULL;
    return STATUS_SUCCESS;
}

// The context is created before the table because the table carries it. From then on a failure has
// to free it, since ModuleUnload is registered only along with the rest of the table.
NTSTATUS ModuleEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    PDsmContext context = NULL;
    NTSTATUS status = GmCreateDsmContext(Driver, &context);
    if (!NT_SUCCESS(status))
        return status;
    RtlZeroMemory(&gModuleInit, sizeof(gModuleInit));
    gModuleInit.InitDataSize = sizeof(DSM_INIT_DATA);
    // Claiming, comparing, setting the device and unloading are this module's own; the remaining
    // entries point at the driver's routines under test.
    gModuleInit.DsmInquireDriver = ModuleInquire;
    gModuleInit.DsmCompareDevices = ModuleCompare;
    gModuleInit.DsmGetControllerInfo = GmGetControllerInfo;
    gModuleInit.DsmSetDeviceInfo = ModuleSetDeviceInfo;
    gModuleInit.DsmIsPathActive = GmIsPathActive;
    gModuleInit.DsmPathVerify = GmPathVerify;
    gModuleInit.DsmInvalidatePath = GmInvalidatePath;
    gModuleInit.DsmMoveDevice = GmMoveDevice;
    gModuleInit.DsmRemovePending = GmRemovePending;
    gModuleInit.DsmRemoveDevice = GmRemoveDevice;
    gModuleInit.DsmRemovePath = GmRemovePathId;
    gModuleInit.DsmSrbDeviceControl = GmSrbDeviceControl;
    gModuleInit.DsmInterpretError = GmInterpretError;
    gModuleInit.DsmUnload = ModuleUnload;
    gModuleInit.DsmCategorizeRequest = GmCategorizeRequest;
    // MPIO passes this pointer back as the first argument of the entry points, which is how
    // ModuleInquire and ModuleSetDeviceInfo get their context.
    gModuleInit.DsmContext = context;
    gModuleInit.DriverObject = Driver;
    gModuleInit.DsmType = DSM_TYPE_MULTIPATH;

    // Registration receives the address of MpioContext to fill in the handle that belongs to this
    // module.
    status = simmpio::RegisterModule(&gModuleInit, &context->MpioContext);
    if (!NT_SUCCESS(status)) {
        GmFreeDsmContext(context);
        return status;
    }
    // Published only after registration has succeeded, so the global never points at the context
    // freed above.
    gModuleContext = context;
    return STATUS_SUCCESS;
}

// Storage, port and MPIO are stacked in that order, each built on the one before. The module is
// not loaded in SetUp, so that a test can set options or plant faults before its paths are first
// verified.
class MpioVerifyTest : public MachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MachineTest::SetUp());
        GmEventRingReset();
        simstor::StorageOptions o;
        // The storage takes its time from the simulated kernel's clock, so both sides measure time
        // alike.
        o.clock = simport::KernelClockMs();
        storage_ = std::make_unique<simstor::Storage>(simstor::Topology::Default(), std::move(o));
        port_ = std::make_unique<simport::ScsiPort>(*storage_);
        ASSERT_EQ(STATUS_SUCCESS, port_->Start());
        simmpio::Options options;
        options.recoveryPeriodMs = 0; // the tests poll themselves
        mpio_ = std::make_unique<simmpio::Mpio>(*port_, options);
        ASSERT_EQ(STATUS_SUCCESS, mpio_->Start());
        simk::Settle();
    }

    void TearDown() override {
        // A test may already have unloaded the module itself. UnloadDsm answers with text, and an
        // empty one means that it has nothing to report.
        if (mpio_->DsmLoaded()) {
            EXPECT_EQ("", mpio_->UnloadDsm());
        }
        // Taken down in the reverse of the order they were built in, because each layer holds a
        // reference to the one below it.
        mpio_->Stop();
        mpio_.reset();
        port_->Stop();
        port_.reset();
        storage_.reset();
        simk::Settle();
        // The event ring is global and outlives the fixture, so it is emptied for whichever test
        // runs next.
        GmEventRingReset();
        MachineTest::TearDown();
    }

    void Load() {
        ASSERT_EQ(STATUS_SUCCESS, mpio_->LoadDsm(u"OstrelDSM", ModuleEntry));
        // The devices are offered after LoadDsm has returned; without this wait the tests could
        // look at disks that are still missing paths.
        mpio_->WaitIdle();
        ASSERT_NE(nullptr, gModuleContext);
    }

    // MPIO's view of a LUN's pseudo-disk and the driver's disk behind it.
    std::optional<simmpio::DiskView> ViewOf(const std::string& lun) {
        // MPIO's view does not carry the topology's LUN name, so the LUN is recognized by its
        // serial number, read from the driver's record behind the first path. Views without paths
        // are skipped, as they have no such record.
        const std::string serial = storage_->topology().luns[Lun(lun)].serial;
        for (const simmpio::DiskView& view : mpio_->Disks())
            if (!view.paths.empty() &&
                GmSameSerialNumber(serial.c_str(), PathOf(view.paths[0])->SerialNumber))
                return view;
        return std::nullopt;
    }
    // NULL when MPIO has no disk for the LUN. Otherwise paths[0] exists, because ViewOf never
    // returns a view without paths.
    PMPDISK DiskOf(const std::string& lun) {
        std::optional<simmpio::DiskView> view = ViewOf(lun);
        return view ? PathOf(view->paths[0])->Disk : NULL;
    }
    // MPIO's paths of a LUN (a copy: each view is taken afresh).
    std::vector<simmpio::PathView> Paths(const std::string& lun) {
        // Looping directly over ViewOf(lun)->paths would walk a vector inside a temporary that is
        // already destroyed. Returning the vector by value lets callers loop over it.
        std::optional<simmpio::DiskView> view = ViewOf(lun);
        return view ? view->paths : std::vector<simmpio::PathView>();
    }
    // dsmId is the pointer ModuleInquire stored as the identifier, so the cast gets the driver's
    // path record back.
    static PPathInfo PathOf(const simmpio::PathView& view) { return static_cast<PPathInfo>(view.dsmId); }

    // The lookup result is dereferenced unchecked, so the name has to exist in the topology.
    uint32_t Lun(const std::string& name) { return *storage_->topology().FindLun(name); }

    std::unique_ptr<simstor::Storage> storage_;
    std::unique_ptr<simport::ScsiPort> port_;
    std::unique_ptr<simmpio::Mpio> mpio_;
};

TEST_F(MpioVerifyTest, EveryPathOpensOnceInEitherOrder) {
    // Verification and activation can each be the call that opens the path. Either order must end
    // with the same counts, so the second call must not count the path again.
    for (simmpio::VerifyOrder order :
         {simmpio::VerifyOrder::VerifyThenActive, simmpio::VerifyOrder::ActiveThenVerify}) {
        SCOPED_TRACE(order == simmpio::VerifyOrder::VerifyThenActive ? "verify, then active"
                                                                     : "active, then verify");
        mpio_->options().verifyOrder = order;
        // Emptied in each round because the event total below is exact: four LUNs with four paths
        // make 16 paths and 32 events.
        GmEventRingReset();
        Load();
        std::vector<simmpio::DiskView> disks = mpio_->Disks();
        ASSERT_EQ(4u, disks.size()) << "the four Korval LUNs";
        size_t paths = 0;
        for (const simmpio::DiskView& view : disks) {
            ASSERT_EQ(4u, view.paths.size());
            PMPDISK disk = static_cast<PPathInfo>(view.paths[0].dsmId)->Disk;
            EXPECT_EQ(4, ReadNoFence(&disk->ActivePathCount));
            for (const simmpio::PathView& p : view.paths) {
                auto path = static_cast<PPathInfo>(p.dsmId);
                EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
                EXPECT_FALSE(p.failed);
                // The group that ModuleSetDeviceInfo returned is what MPIO now uses as its path
                // identifier.
                EXPECT_EQ(path->Group, p.pathId);
                EXPECT_EQ((ULONG)CTLR_STATE_ACTIVE, p.controllerState) << "MPIO holds the controller record";
                paths++;
            }
        }
        // Claiming raises one path-added event a path, activation one more.
        EXPECT_EQ(2 * paths, CountEvents(MSG_PATH_ADDED));
        // Unloading inside the loop lets the second order start from newly claimed paths.
        EXPECT_EQ("", mpio_->UnloadDsm()) << "MPIO freed every controller record";
    }
}

TEST_F(MpioVerifyTest, ThePortLosingAPathRemovesItInMpiosSteps) {
    Load();
    PMPDISK disk = DiskOf("kt0");
    ASSERT_NE(nullptr, disk);
    const ULONG number = disk->DeviceNumber;
    std::vector<simstor::PathId> nexuses;
    // The storage also lists nexuses of other hosts; only those of host 0 can appear as paths of
    // this machine.
    for (simstor::PathId id : storage_->PathsOfLun(Lun("kt0")))
        if (storage_->path(id).host == 0)
            nexuses.push_back(id);
    ASSERT_EQ(4u, nexuses.size());
    PPathInfo first = NULL;
    // The nexus number ties the port's path to the driver's record, so the test knows which record
    // the removal below must close.
    for (const simmpio::PathView& view : Paths("kt0"))
        if (view.portPath == nexuses[0])
            first = PathOf(view);
    ASSERT_NE(nullptr, first);

    GmEventRingReset();
    ASSERT_TRUE(port_->RemovePath(nexuses[0]));
    mpio_->WaitIdle();
    // The record is closed, not freed, which is why this pointer can still be read here and again
    // after the LUN has returned.
    EXPECT_EQ(PathClosed, ReadNoFence(&first->PathState));
    EXPECT_EQ(3, ReadNoFence(&disk->ActivePathCount));
    EXPECT_EQ(1u, CountEvents(MSG_PATH_REMOVED_BY_MPIO));
    EXPECT_EQ(3u, ViewOf("kt0")->paths.size());
    // The group still carries the other LUNs behind that target port.
    EXPECT_EQ(GM_FOG_PATH_REMOVED, ReadNoFence(&first->Group->FogState));

    // Every path of the LUN gone: the disk leaves; back, it keeps its number.
    EXPECT_EQ(3u, port_->RemoveLun(Lun("kt0")));
    mpio_->WaitIdle();
    EXPECT_FALSE(ViewOf("kt0").has_value());
    // Three of the four disks remain, as the context no longer counts one whose last path has
    // gone.
    EXPECT_EQ(3u, gModuleContext->NumberOfDisks);
    // All four paths arrive, including the one removed on its own earlier. ModuleInquire finds
    // their closed records and reconfigures them.
    EXPECT_EQ(4u, port_->ArriveLun(Lun("kt0")));
    mpio_->WaitIdle();
    ASSERT_TRUE(ViewOf("kt0").has_value());
    // The same record serves the LUN again, not a new one with equal contents, so the device
    // number survives with it.
    EXPECT_EQ(disk, DiskOf("kt0"));
    EXPECT_EQ(number, disk->DeviceNumber);
    EXPECT_EQ(4, ReadNoFence(&disk->ActivePathCount));
    EXPECT_EQ(PathOpen, ReadNoFence(&first->PathState)) << "the closed record came back";
}

TEST_F(MpioVerifyTest, AGroupWhosePathsAllGoIsRetired) {
    Load();
    // fc0's target A0 carries one path of each Korval LUN.
    PPathInfo path = NULL;
    for (const simmpio::PathView& view : Paths("kt0"))
        if (storage_->path(view.portPath).targetPort == *storage_->topology().FindTargetPort("A0") &&
            storage_->path(view.portPath).host == 0)
            path = PathOf(view);
    ASSERT_NE(nullptr, path);
    // Saved now because the group is examined after all its paths have been removed.
    PFOG group = path->Group;
    storage_->SetLinkUp(*storage_->topology().FindHba("fc0"), *storage_->topology().FindTargetPort("A0"),
                        false);
    size_t removed = 0;
    // Dropping the link does not replace the removals: each nexus over fc0 and A0 is taken from
    // the port here, and the count shows how many it really had.
    for (simstor::PathId id = 0; id < storage_->paths().size(); id++) {
        const simstor::Path& nexus = storage_->path(id);
        if (nexus.host == 0 && nexus.targetPort == *storage_->topology().FindTargetPort("A0") &&
            nexus.hba == *storage_->topology().FindHba("fc0"))
            removed += port_->RemovePath(id) ? 1 : 0;
    }
    mpio_->WaitIdle();
    EXPECT_EQ(4u, removed);
    // Four paths, one for each Korval LUN, have left, so the group's count is 0 and it is retired.
    // With some paths left it would only be marked GM_FOG_PATH_REMOVED, as in the test before.
    EXPECT_EQ(GM_FOG_REMOVED, ReadNoFence(&group->FogState));
    EXPECT_EQ(0u, group->PathCount);
}

TEST_F(MpioVerifyTest, ThrottleAndResumeReachMpio) {
    Load();
    PMPDISK disk = DiskOf("kt1");
    ASSERT_NE(nullptr, disk);
    // TRUE throttles and FALSE resumes. The last argument is a path number, or GM_NO_PATH where
    // none is named, as in the resume below.
    EXPECT_EQ(STATUS_SUCCESS, GmThrottleResumeIO(gModuleContext, disk, TRUE, 2));
    EXPECT_TRUE(ViewOf("kt1")->throttled);
    EXPECT_EQ(1u, ViewOf("kt1")->throttles);
    EXPECT_EQ(STATUS_SUCCESS, GmThrottleResumeIO(gModuleContext, disk, FALSE, GM_NO_PATH));
    EXPECT_FALSE(ViewOf("kt1")->throttled);
    EXPECT_EQ(1u, ViewOf("kt1")->resumes);
    EXPECT_FALSE(ViewOf("kt0")->throttled) << "only that disk";

    // MPIO's refusal is the answer.
    mpio_->options().notificationFailure = STATUS_DEVICE_BUSY;
    // The refused throttle is not counted by MPIO: with one before it and one after it, the total
    // at the end is 2, not 3.
    EXPECT_EQ(STATUS_DEVICE_BUSY, GmThrottleResumeIO(gModuleContext, disk, TRUE, 0));
    mpio_->options().notificationFailure = STATUS_SUCCESS;

    // With every path Dead the disk is still told through one of them.
    for (const simmpio::PathView& view : Paths("kt1")) {
        KIRQL irql;
        // Changing a path's state by hand needs the disk's lock, here as in the driver. It is
        // released before the throttle call below.
        KeAcquireSpinLock(&disk->Lock, &irql);
        GmPathManualOffline(gModuleContext, disk, PathOf(view)->PathNumber, DD_PATH_OP_DEAD, DD_CALLER_DRIVER,
                            FALSE);
        KeReleaseSpinLock(&disk->Lock, irql);
    }
    EXPECT_EQ(STATUS_SUCCESS, GmThrottleResumeIO(gModuleContext, disk, TRUE, 0));
    EXPECT_EQ(2u, ViewOf("kt1")->throttles);
}

TEST_F(MpioVerifyTest, MpiosPollerBringsBackAPathThatFailedVerification) {
    // One nexus of kt0 answers MEDIUM ERROR to TEST UNIT READY until restored.
    simstor::PathId bad = 0;
    // The loop keeps the last match, so the fault lands on one local nexus and the other three
    // stay healthy.
    for (simstor::PathId id : storage_->PathsOfLun(Lun("kt0")))
        if (storage_->path(id).host == 0)
            bad = id;
    simstor::FaultRule rule;
    rule.match.path = bad;
    rule.match.opcode = SCSIOP_TEST_UNIT_READY;
    rule.count = simstor::FaultCount::UntilRestored();
    rule.action = simstor::FaultAction::Sense(simstor::SenseCode{3, 0x11, 0});
    // Planted before Load, so that the very first verification of this path already meets the
    // error.
    simstor::FaultRuleId id = storage_->faults().Add(rule);
    Load();
    PPathInfo path = NULL;
    for (const simmpio::PathView& view : Paths("kt0"))
        if (view.portPath == bad) {
            path = PathOf(view);
            // MPIO marks the path failed while the driver keeps it Verifying, so neither side
            // treats it as open.
            EXPECT_TRUE(view.failed);
        }
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState));
    EXPECT_EQ(3, ReadNoFence(&path->Disk->ActivePathCount));

    // The automatic recovery period is 0 in this fixture, so a retry happens only when the test
    // asks. The fault lasts until it is restored, and this first retry must therefore fail too.
    mpio_->PollFailedPaths();
    EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState)) << "still failing";
    storage_->faults().Restore(id);
    mpio_->PollFailedPaths();
    EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
    // The recovered path is counted once, taking the disk from 3 active paths back to 4.
    EXPECT_EQ(4, ReadNoFence(&path->Disk->ActivePathCount));
    for (const simmpio::PathView& view : Paths("kt0"))
        EXPECT_FALSE(view.failed);
}

} // namespace

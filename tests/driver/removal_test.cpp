// MPIO's removal of a path in its steps (pending, device, path id), what it
// leaves of the disk's bookkeeping, the disk leaving and coming back, the
// suspended I/O it lets go, and the path MPIO is told a throttle or resume
// through.
#include "verify_fixture.h"

#include "iosuspend.h"
#include "manual.h"

namespace {

using topology_test::CountEvents;
using topology_test::Events;
using verify_test::VerifyTest;

constexpr ULONG kRemovalTraces =
    topology_test::kTopologyTraces | DL_FAILOVER_TRC | DL_THROTTLE_TRC | DL_IO_ERR;

// The helpers build one start state and drive the removal from it. ActiveLun gives a LUN whose
// paths are all claimed and activated, SetDead takes single paths out of service, and Remove runs
// the first two removal steps. The third step, GmRemovePathId, acts on a group and is called by
// the test that needs it.
class RemovalTest : public VerifyTest {
protected:
    // Every local path of a LUN claimed and in service.
    std::vector<PPathInfo> ActiveLun(const std::string& lun) {
        std::vector<PPathInfo> paths = ClaimLun(lun);
        for (PPathInfo path : paths)
            Activate(path);
        return paths;
    }

    // With pending false the first step is skipped, so GmRemoveDevice has to take the path out of
    // its group by itself. path->Group is read after the pending step and must still point at the
    // group then. Success is expected on a repeated removal too, which the tests use to check that
    // counts change once.
    void Remove(PPathInfo path, bool pending = true) {
        if (pending) {
            EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, path));
        }
        EXPECT_EQ(STATUS_SUCCESS, GmRemoveDevice(context_, path, path->Group));
    }

    // GmPathManualOffline is called here with the disk's lock held, so a caller must not hold that
    // lock already: a spin lock taken twice on one thread never returns.
    void SetDead(PPathInfo path) {
        KIRQL irql;
        KeAcquireSpinLock(&path->Disk->Lock, &irql);
        EXPECT_TRUE(GmPathManualOffline(context_, path->Disk, path->PathNumber, DD_PATH_OP_DEAD,
                                        DD_CALLER_DRIVER, FALSE));
        KeReleaseSpinLock(&path->Disk->Lock, irql);
    }

    // Walks the circular list until it is back at the head, so an empty list gives false at once.
    // It starts from path->Group, which works for an unlinked path only because the path keeps
    // that pointer. No lock is taken; call it when nothing else is changing the list.
    static bool InGroupList(PPathInfo path) {
        const LIST_ENTRY* head = &path->Group->PathList;
        for (const LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink)
            if (CONTAINING_RECORD(entry, PathInfo, GroupLink) == path)
                return true;
        return false;
    }

    // The table is indexed by the disk's number, so the entry can be looked up even after the disk
    // has left the active list, as long as it keeps that number.
    PDeviceNumberEntry EntryOf(PMPDISK disk) { return &context_->DeviceNumbers->Entries[disk->DeviceNumber]; }
};

TEST_F(RemovalTest, PendingTakesThePathOutOfItsGroupAndClosesIt) {
    std::vector<PPathInfo> paths = ActiveLun("kt0");
    PPathInfo path = paths[0];
    PFOG group = path->Group;
    // The group and adapter counts are saved first because they are checked as one less than
    // before, whatever the storage layout gives. The disk's count is checked as a plain 3: four
    // active paths less this one.
    const ULONG groupPaths = group->PathCount;
    const LONG adapterPaths = ReadNoFence(&group->Adapter->PathCount);
    ASSERT_TRUE(InGroupList(path));

    EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, path));
    EXPECT_EQ(PathClosing, ReadNoFence(&path->PathState));
    EXPECT_FALSE(InGroupList(path));
    EXPECT_EQ(groupPaths - 1, group->PathCount);
    EXPECT_EQ(adapterPaths - 1, ReadNoFence(&group->Adapter->PathCount));
    EXPECT_EQ(3, ReadNoFence(&path->Disk->ActivePathCount));
    EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&group->FogState)) << "the group is MPIO's to retire";
    EXPECT_NE(nullptr, path->LastDevice) << "the device goes with the next step";
    EXPECT_TRUE(Printed("will be removed."));
    // Verification leaves a path that is going alone.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmPathVerify(context_, path, group));
}

TEST_F(RemovalTest, RemoveDeviceClosesThePathAndTellsTheHostAgent) {
    for (bool pending : {true, false}) {
        SCOPED_TRACE(pending ? "after pending" : "without pending");
        // Each pass takes its own LUN, since the first leaves a closed path behind on kt0. That is
        // also why the number of disks is 1 in the first pass and 2 in the second: kt0 stays
        // active with three paths.
        std::vector<PPathInfo> paths = ActiveLun(pending ? "kt0" : "kt1");
        PPathInfo path = paths[1];
        PFOG group = path->Group;
        const ULONG groupPaths = group->PathCount;
        KEVENT deviceChange;
        KeInitializeEvent(&deviceChange, NotificationEvent, FALSE);
        context_->DeviceChangeEvent = &deviceChange;
        // Emptied after the paths are claimed and activated, so the single event expected below
        // can only come from the removal.
        GmEventRingReset();

        Remove(path, pending);
        EXPECT_EQ(PathClosed, ReadNoFence(&path->PathState));
        EXPECT_FALSE(InGroupList(path)) << "out of its group either way";
        EXPECT_EQ(groupPaths - 1, group->PathCount);
        EXPECT_EQ(GM_FOG_PATH_REMOVED, ReadNoFence(&group->FogState));
        EXPECT_EQ(nullptr, path->TargetDevice);
        EXPECT_EQ(nullptr, path->LastDevice);
        EXPECT_EQ(0, path->SlotAssigned);
        EXPECT_EQ(path, path->Disk->Paths[path->PathNumber]) << "the record stays in its slot";
        EXPECT_EQ(3, ReadNoFence(&path->Disk->ActivePathCount));
        std::vector<GM_EVENT_RECORD> events = Events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(MSG_PATH_REMOVED_BY_MPIO, events[0].Id);
        EXPECT_EQ(path->PathNumber, events[0].Value);
        EXPECT_TRUE(KeReadStateEvent(&deviceChange));
        PDeviceNumberEntry entry = EntryOf(path->Disk);
        EXPECT_EQ(1u, entry->ClosedCount);
        // One bit for each closed slot: path number 1 gives 1 << 1, which is 2.
        EXPECT_EQ(1u << path->PathNumber, entry->ClosedSlotBits);

        // MPIO repeating itself changes no count.
        Remove(path, pending);
        EXPECT_EQ(1u, entry->ClosedCount);
        EXPECT_EQ(groupPaths - 1, group->PathCount);
        EXPECT_EQ(3, ReadNoFence(&path->Disk->ActivePathCount));
        EXPECT_EQ(pending ? 1u : 2u, context_->NumberOfDisks) << "the disk stays active";
        // The event lives on this pass's stack, so the context must let go of it before the scope
        // ends.
        context_->DeviceChangeEvent = NULL;
    }
}

TEST_F(RemovalTest, TheLastPathTakesTheDiskOutOfTheActiveListAndItComesBack) {
    std::vector<PPathInfo> paths = ActiveLun("kt0");
    PMPDISK disk = paths[0]->Disk;
    const ULONG number = disk->DeviceNumber;
    // Set by hand so that the 0 expected after the last removal shows a change.
    disk->DiskNumberKnown = 1;
    for (size_t i = 0; i < paths.size(); i++) {
        Remove(paths[i]);
        // With four paths, the removals at i = 0, 1 and 2 must leave the disk counted and its
        // number's bit set; only i = 3 drops both.
        const bool last = i + 1 == paths.size();
        EXPECT_EQ(last ? 0u : 1u, context_->NumberOfDisks) << "after path " << i;
        EXPECT_EQ(!last, RtlTestBit(&context_->DeviceNumberBitmap, number) != 0);
    }
    EXPECT_EQ(1u, context_->DeviceNumbers->RemovedCount);
    EXPECT_EQ(4u, EntryOf(disk)->ClosedCount);
    EXPECT_EQ(disk, EntryOf(disk)->Disk) << "the disk stays in the device-number table";
    EXPECT_EQ(0, disk->DiskNumberKnown);

    // A removal repeated after the disk left changes nothing more.
    Remove(paths[0]);
    EXPECT_EQ(1u, context_->DeviceNumbers->RemovedCount);
    EXPECT_EQ(0u, context_->NumberOfDisks);

    // Another LUN never gets the number; the same LUN gets it back.
    PPathInfo other = ClaimPath(LocalPaths("kt1")[0]);
    ASSERT_NE(nullptr, other);
    EXPECT_NE(number, other->Disk->DeviceNumber);
    // All four records are closed at this point. Returning by the third path shows that a record
    // is matched to its own path, since taking the first closed slot would give paths[0].
    PPathInfo back = ClaimPath(LocalPaths("kt0")[2]);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(paths[2], back) << "the closed record returns";
    EXPECT_EQ(disk, back->Disk);
    EXPECT_EQ(number, disk->DeviceNumber);
    Activate(back);
    EXPECT_EQ(2u, context_->NumberOfDisks);
}

TEST_F(RemovalTest, ADeadPathKeepsTheDiskActive) {
    std::vector<PPathInfo> paths = ActiveLun("kt0");
    // Dead is not closed: after the other three paths are removed, this one alone holds the disk
    // in the active list until it is removed as well.
    SetDead(paths[3]);
    for (size_t i = 0; i < 3; i++)
        Remove(paths[i]);
    EXPECT_EQ(1u, context_->NumberOfDisks);
    EXPECT_TRUE(Printed("Path-(3) is not closed"));
    Remove(paths[3]);
    EXPECT_EQ(0u, context_->NumberOfDisks);
}

TEST_F(RemovalTest, TheLastOpenPathTakesTheReservationStateWithIt) {
    // The two reservation kinds are cleaned up differently. When the last path goes, SCSI3 clears
    // the paths' Registered flags and leaves the policy alone, while SCSI2 restores the default
    // policy and leaves the flags. With one path still open, nothing changes for either.
    struct Row {
        ULONG reserveState;
        bool keepOneOpen;
        ULONG expectState;
        bool policyRestored;
        bool registeredCleared;
    } rows[] = {
        {DD_RESERVE_SCSI3, false, DD_RESERVE_NONE, false, true},
        {DD_RESERVE_SCSI2, false, DD_RESERVE_NONE, true, false},
        {DD_RESERVE_SCSI3, true, DD_RESERVE_SCSI3, false, false},
        {DD_RESERVE_SCSI2, true, DD_RESERVE_SCSI2, false, false},
    };
    const char* luns[] = {"kt0", "kt1", "zqm0", "zqm1"};
    for (size_t r = 0; r < std::size(rows); r++) {
        const Row& row = rows[r];
        SCOPED_TRACE(testing::Message()
                     << "reserve state " << row.reserveState << (row.keepOneOpen ? ", one Open" : ""));
        std::vector<PPathInfo> paths = ActiveLun(luns[r]);
        PMPDISK disk = paths[0]->Disk;
        const ULONG defaultPolicy = disk->Policy;
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        disk->ReserveState = row.reserveState;
        // Picks a policy that differs from the default whichever that is; otherwise a restored
        // policy and an untouched one would look the same.
        disk->Policy = defaultPolicy == (ULONG)DD_LB_FAILOVER_ONLY ? (ULONG)DD_LB_ROUND_ROBIN
                                                                   : (ULONG)DD_LB_FAILOVER_ONLY;
        for (PPathInfo path : paths)
            path->Registered = 1;
        KeReleaseSpinLock(&disk->Lock, irql);
        const ULONG changedPolicy = disk->Policy;
        // Of four paths, three are removed when one is to stay open, otherwise all four.
        for (size_t i = 0; i < paths.size() - (row.keepOneOpen ? 1 : 0); i++)
            Remove(paths[i]);
        EXPECT_EQ(row.expectState, disk->ReserveState);
        EXPECT_EQ(row.policyRestored ? defaultPolicy : changedPolicy, disk->Policy);
        for (PPathInfo path : paths)
            EXPECT_EQ(row.registeredCleared ? 0 : 1, path->Registered);
    }
}

TEST_F(RemovalTest, PendingLetsSuspendedIoGoWhenNoPathIsOpen) {
    struct Row {
        const char* name;
        bool closingFirst; // another path of the disk is already Closing
        bool openLeft;
        const char* trace;
    } rows[] = {
        {"through a closing path", true, false, "use closing path 0 to throttle/resume IO."},
        {"through a dead path", false, false, "use dead path 0 to throttle/resume IO."},
        {"an Open path is left", false, true, nullptr},
    };
    const char* luns[] = {"kt0", "kt1", "zqm0"};
    for (size_t r = 0; r < std::size(rows); r++) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        // Text printed for an earlier row is dropped, so it can neither satisfy this row's
        // expected traces nor spoil the check that a trace is absent.
        printed_.clear();
        simk::TakeDbgPrint();
        std::vector<PPathInfo> paths = ActiveLun(luns[r]);
        PMPDISK disk = paths[0]->Disk;
        if (row.closingFirst) {
            EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, paths[0]));
        } else {
            SetDead(paths[0]);
        }
        SetDead(paths[1]);
        SetDead(paths[2]);
        if (!row.openLeft)
            SetDead(paths[3]);
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        // The suspension is staged by hand: flags, DPC context and timer are set together under
        // the lock, so the DPC finds its disk and context if the timer runs out.
        disk->IoSuspended = 1;
        disk->ResumeTimerArmed = 1;
        disk->ResumeDpcContext.Context = context_;
        disk->ResumeDpcContext.Disk = disk;
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: 50,000,000 of them are 5 seconds.
        // Advancing the clock by 6000 ms below therefore passes it, and the DPC runs once unless
        // the timer was cancelled.
        due.QuadPart = -50000000LL;
        KeSetTimer(&disk->ResumeTimer, due, &disk->ResumeDpc);
        KeReleaseSpinLock(&disk->Lock, irql);

        EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, paths[2]));
        EXPECT_EQ(row.openLeft ? 1 : 0, disk->IoSuspended);
        EXPECT_EQ(row.openLeft ? 1 : 0, disk->ResumeTimerArmed);
        EXPECT_EQ(!row.openLeft, Printed("no path available, IO resumed, Timer canceled."));
        if (row.trace != nullptr) {
            EXPECT_TRUE(Printed(row.trace));
        }
        simk::AdvanceMs(6000);
        EXPECT_EQ(row.openLeft ? 1u : 0u, disk->ResumeRunCount) << "the timer was cancelled";
        KeAcquireSpinLock(&disk->Lock, &irql);
        disk->IoSuspended = 0;
        KeReleaseSpinLock(&disk->Lock, irql);
    }
}

TEST_F(RemovalTest, ThrottleIsToldThroughAnOpenClosingOrDeadPath) {
    std::vector<PPathInfo> paths = ActiveLun("kt0");
    PMPDISK disk = paths[0]->Disk;
    // No MPIO knows these paths here: every notification it is given fails
    // with MPIO's own status, and the road taken shows in the traces.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmThrottleResumeIO(context_, disk, TRUE, 2));
    EXPECT_TRUE(Printed(", IO suspended, status c000000e."));
    EXPECT_FALSE(Printed("to throttle/resume IO."));

    SetDead(paths[0]);
    SetDead(paths[1]);
    SetDead(paths[2]);
    SetDead(paths[3]);
    // Path 3 is now closing while 0, 1 and 2 are dead. The trace must name 3, which shows that a
    // closing path is preferred even to a dead one with a lower number.
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, paths[3]));
    printed_.clear();
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmThrottleResumeIO(context_, disk, FALSE, 0));
    EXPECT_TRUE(Printed("use closing path 3 to throttle/resume IO."));
    EXPECT_TRUE(Printed(", IO resumed, status c000000e."));

    for (PPathInfo path : paths)
        Remove(path);
    // The resume above already printed "IO resumed, status"; without this clearing, the last check
    // would find that old line.
    printed_.clear();
    EXPECT_EQ(STATUS_DEVICE_DOES_NOT_EXIST, GmThrottleResumeIO(context_, disk, TRUE, GM_NO_PATH));
    EXPECT_EQ((NTSTATUS)0xC00000C0, GmThrottleResumeIO(context_, disk, FALSE, GM_NO_PATH));
    EXPECT_TRUE(Printed("FATAL ERROR ! " + std::string(disk->MpdName) + ", no path to throttle/resume IO."));
    EXPECT_FALSE(Printed("IO resumed, status")) << "MPIO is not asked without a path";
}

TEST_F(RemovalTest, MovingADeviceIsRefused) {
    std::vector<PPathInfo> paths = ActiveLun("kt0");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmMoveDevice(context_, NULL, paths[0]->Group, paths[1]->Group, 0));
    // With a NULL context the refusal has to come before the context is used.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmMoveDevice(NULL, NULL, NULL, NULL, 0));
}

TEST_F(RemovalTest, RemovingThePathIdRetiresTheGroupAndClearsAnIdleAdaptersCounters) {
    // fc0 carries kt0's paths 0 (A0) and 1 (B0); iscsi0 paths 2 and 3.
    std::vector<PPathInfo> paths = ActiveLun("kt0");
    PadapterInfo adapter = paths[0]->Adapter;
    ASSERT_EQ(adapter, paths[1]->Adapter);
    // Four different nonzero values, so a counter that was missed in the clearing shows up by
    // itself.
    auto poison = [adapter] {
        adapter->Stats.active_read_io = 3;
        adapter->Stats.active_write_io = 4;
        adapter->Stats.active_read_sector = 5;
        adapter->Stats.active_write_sector = 6;
    };
    poison();
    Remove(paths[0]);
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePathId(context_, paths[0]->Group));
    EXPECT_EQ(GM_FOG_REMOVED, ReadNoFence(&paths[0]->Group->FogState));
    EXPECT_EQ(3u, adapter->Stats.active_read_io) << "an Open path of the adapter is left";
    EXPECT_TRUE(Printed("is removed."));

    // This is the adapter's last open path. Paths 2 and 3 are still open but belong to the other
    // adapter, so they do not keep these counters.
    Remove(paths[1]);
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePathId(context_, paths[1]->Group));
    EXPECT_EQ(GM_FOG_REMOVED, ReadNoFence(&paths[1]->Group->FogState));
    EXPECT_EQ(0u, adapter->Stats.active_read_io);
    EXPECT_EQ(0u, adapter->Stats.active_write_io);
    EXPECT_EQ(0u, adapter->Stats.active_read_sector);
    EXPECT_EQ(0u, adapter->Stats.active_write_sector);

    // The group record stays; a path coming back puts it in service again.
    PPathInfo back = ClaimPath(LocalPaths("kt0")[0]);
    ASSERT_NE(nullptr, back);
    Activate(back);
    EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&back->Group->FogState));
    // NULL for both arguments is accepted and reported as success.
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePathId(NULL, NULL));
}

} // namespace

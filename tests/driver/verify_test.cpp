// Path verification and activation against the simulated storage: the order
// of MPIO's two questions, T2 recovery, unit attentions, another host's
// reservation, a missing controller, the repeat-error rule on the virtual
// clock, dead paths coming back and the cluster key registered on a new path.
#include "verify_fixture.h"

#include <scsi.h>

#include "entry.h"
#include "manual.h"
#include "scsicmd.h"

#include <cstring>

namespace {

using topology_test::CountEvents;
using topology_test::Events;
using topology_test::Strings;
using verify_test::VerifyTest;

// Fault rules and command counts both use these opcodes, so each test counts exactly the command
// that it made fail.
constexpr uint8_t kTur = SCSIOP_TEST_UNIT_READY;
constexpr uint8_t kInquiry = SCSIOP_INQUIRY;
constexpr uint8_t kProut = SCSIOP_PERSISTENT_RESERVE_OUT;
// Sense key, additional code and qualifier. The tests need both kinds: the probe retries a unit
// attention and finally lets it pass, while a medium error makes verification fail with
// STATUS_IO_DEVICE_ERROR and is counted against the path.
constexpr simstor::SenseCode kUnitAttention{6, 0x29, 0x00};
constexpr simstor::SenseCode kMediumError{3, 0x11, 0x00};

// Adds nothing to VerifyTest. It only gives these tests their own suite name, because googletest
// wants one fixture class per suite and the last test of the file uses VerifyTest itself.
class PathVerifyTest : public VerifyTest {
protected:
};

// ---------------------------------------------------------------------------
// Activation: whichever of MPIO's two questions comes second opens the path.

TEST_F(PathVerifyTest, PathOpensOnceWhateverTheOrderOfVerifyAndActive) {
    // Each order runs on another LUN, so the second round starts with a path still in
    // PathVerifying on a disk without active paths. On the same disk the expected ActivePathCount
    // of 1 would not hold.
    for (bool verifyFirst : {true, false}) {
        SCOPED_TRACE(verifyFirst ? "verify, then active" : "active, then verify");
        GmEventRingReset();
        PPathInfo path = ClaimPath(LocalPaths(verifyFirst ? "kt0" : "kt1")[0]);
        ASSERT_NE(nullptr, path);
        GmEventRingReset(); // claiming raised its own path-added event
        // The event lives on this iteration's stack and the context only borrows it. As a
        // notification event it stays signaled until cleared, so its state can be read after the
        // call that set it.
        KEVENT deviceChange;
        KeInitializeEvent(&deviceChange, NotificationEvent, FALSE);
        context_->DeviceChangeEvent = &deviceChange;

        if (verifyFirst) {
            // Verification alone leads to stage 2 with Verified set, but the path stays in
            // PathVerifying until MPIO has asked whether it is active.
            EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
            EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState)) << "MPIO has not asked yet";
            EXPECT_EQ(2u, path->VerifyStage);
            EXPECT_EQ(1u, path->Verified);
            // This is the second question of this order, so this call and not the verification
            // moves the path to PathOpen and stage 3.
            EXPECT_TRUE(GmIsPathActive(context_, path->Group, path));
        } else {
            // The answer is TRUE even for an unverified path, so the return value does not tell
            // whether the path is open. Only PathState and the missing path-added event show that
            // nothing has been opened yet.
            EXPECT_TRUE(GmIsPathActive(context_, path->Group, path));
            EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState)) << "not verified yet";
            EXPECT_EQ(0u, CountEvents(MSG_PATH_ADDED));
            EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
        }
        // From here both orders must agree: path open, stage 3, one active path on the disk, group
        // in service and the agent's event set.
        EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
        EXPECT_EQ(3u, path->VerifyStage);
        EXPECT_EQ(1, ReadNoFence(&path->Disk->ActivePathCount));
        EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&path->Group->FogState));
        EXPECT_TRUE(KeReadStateEvent(&deviceChange));

        // MPIO asks both again later: nothing opens twice.
        KeClearEvent(&deviceChange);
        // Repeating both questions must leave the counter at 1 and the ring with its single
        // path-added event. The event was cleared just before, so a second opening would show up
        // as a signaled event.
        EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
        EXPECT_TRUE(GmIsPathActive(context_, path->Group, path));
        EXPECT_EQ(1, ReadNoFence(&path->Disk->ActivePathCount));
        EXPECT_EQ(1u, CountEvents(MSG_PATH_ADDED));
        EXPECT_FALSE(KeReadStateEvent(&deviceChange));
        // The trace belongs to the active-first order only. With verifyFirst true it must be
        // absent, with false present, which is why the two booleans have to differ.
        EXPECT_TRUE(Printed("config not finished yet") != verifyFirst);
        // The context must let go of the event before the iteration ends, or it would keep a
        // pointer to a dead stack object.
        context_->DeviceChangeEvent = NULL;
        // The collected trace text would otherwise carry over, and a line of the first round would
        // satisfy or break the checks of the second.
        printed_.clear();
    }
}

TEST_F(PathVerifyTest, WithoutTheHostAgentsEventActivationStillWorks) {
    PPathInfo path = ClaimPath(LocalPaths("kt0")[0]);
    ASSERT_NE(nullptr, path);
    // The precondition of the test: with a NULL event pointer activation has to skip the signaling
    // and still open the path.
    ASSERT_EQ(nullptr, context_->DeviceChangeEvent);
    Activate(path);
    EXPECT_FALSE(Printed("QvxSrv Event triggered."));
}

TEST_F(PathVerifyTest, RemovedPathsAreNotVerifiedAndGetNoCommand) {
    // The four paths of the LUN show four ways of being gone: closing, closed, no last device and
    // no target device. Each must be refused on its own.
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    ASSERT_EQ(4u, paths.size());
    KIRQL irql;
    // The states and device pointers are changed under the disk's lock, and the lock is released
    // before GmPathVerify is called.
    KeAcquireSpinLock(&paths[0]->Disk->Lock, &irql);
    ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathClosing));
    ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[1], PathClosed));
    // These two paths keep the state they had after claiming and lose just one pointer each, so a
    // check of PathState alone would let them through.
    paths[2]->LastDevice = NULL;
    paths[3]->TargetDevice = NULL;
    KeReleaseSpinLock(&paths[0]->Disk->Lock, irql);
    // Whatever was sent while claiming must not count, since the test expects completely empty
    // logs below.
    storage_->ClearCommandLogs();
    for (PPathInfo path : paths) {
        // The paths are in different states here, so each is compared with its own state from
        // before the call. A refused verification must neither move the state nor set Verified.
        LONG state = ReadNoFence(&path->PathState);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmPathVerify(context_, path, path->Group));
        EXPECT_EQ(state, ReadNoFence(&path->PathState));
        EXPECT_EQ(0u, path->Verified);
    }
    // The logs are looked up by the storage's own path ids, because two of the path records no
    // longer have all their device pointers.
    for (simstor::PathId id : LocalPaths("kt0"))
        EXPECT_TRUE(storage_->CommandLog(id).empty()) << "path " << id;
    EXPECT_TRUE(Printed("path removed."));
}

TEST_F(PathVerifyTest, NoContextOrNoDiskIsNoSuchDevice) {
    // With everything NULL the routine must refuse before it reads anything through the path or
    // the group.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmPathVerify(NULL, NULL, NULL));
    PPathInfo path = ClaimPath(LocalPaths("kt0")[0]);
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmPathVerify(NULL, path, path->Group));
    // The answer does not depend on the context, but without one the question must not advance the
    // path either, so it is still PathVerifying afterwards.
    EXPECT_TRUE(GmIsPathActive(NULL, path->Group, path)) << "MPIO is always told the path is active";
    EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState));
}

// ---------------------------------------------------------------------------
// T2 recovery

TEST_F(PathVerifyTest, T2RecoveryWaitsForTheArrayOncePerDisk) {
    struct Row {
        const char* name;
        size_t failingSiblings; // of the four paths, how many answer 04/0C (the verified one first)
        // Counted over the whole LUN, the sweep's TURs included. With 4 + 4 the sweep uses up
        // four, one per path, the next four recovery TURs fail and the fifth succeeds, hence 5 in
        // the last column.
        uint64_t failingTurs;   // TEST UNIT READYs of the LUN answered 04/0C (0: until restored)
        // The first recovery TUR goes out without a delay, so 11 means one at the start and ten
        // repetitions, the last at start + 10 * gT2Delay. Zero means that no recovery may start at
        // all.
        size_t expectT2Turs;    // the verified path's own TURs of the recovery
    } rows[] = {
        {"every sibling unavailable throughout", 4, 0, 11},
        {"the array settles after four repetitions", 4, 4 + 4, 5},
        {"one sibling healthy", 3, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row's fault lasts until restored, so it has to be lifted before the next row
        // sets its own.
        storage_->faults().RestoreAll();
        // Every row takes another LUN because T2RecoveryDone stays set on a disk once the recovery
        // has run. On a reused disk the second row would find it done and never wait.
        std::vector<PPathInfo> paths = ClaimLun(row.failingTurs == 0 && row.failingSiblings == 4 ? "kt0"
                                                : row.failingSiblings == 4                       ? "kt1"
                                                                                                 : "zqm0");
        ASSERT_EQ(4u, paths.size());
        PMPDISK disk = paths[0]->Disk;
        ASSERT_EQ(0, disk->T2RecoveryDone);
        if (row.failingSiblings == 4) {
            // The rule names the LUN and no nexus, so one count is shared by all four paths. With
            // a rule per path, eight failures would be eight on each path and the recovery would
            // settle at another point.
            Fault(std::nullopt, storage_->path(NexusOf(paths[0])).lun, kTur,
                  row.failingTurs == 0 ? simstor::FaultCount::UntilRestored()
                                       : simstor::FaultCount::Next(row.failingTurs),
                  simstor::FaultAction::Sense(simstor::sense::kNotReadyUnavailable));
        } else {
            // The faults start with paths[0], so in the row with three failing siblings the
            // verified path is itself unavailable and only paths[3] answers. One healthy sibling
            // is enough to prevent the recovery.
            for (size_t i = 0; i < row.failingSiblings; i++)
                Fault(NexusOf(paths[i]), std::nullopt, kTur, simstor::FaultCount::UntilRestored(),
                      simstor::FaultAction::Sense(simstor::sense::kNotReadyUnavailable));
        }
        storage_->ClearCommandLogs();
        const LONGLONG start = storage_->Now();
        // The verification can pause between TURs, so it runs through the helper that follows the
        // virtual clock and not as a plain call.
        VerifyOnTheClock(paths[0]);

        // The sweep sends one TUR down every path; the recovery's own TURs
        // follow the sweep's on this path, gT2Delay apart.
        std::vector<simstor::CommandRecord> turs = Commands(paths[0], kTur);
        for (size_t i = 1; i < paths.size(); i++)
            EXPECT_GE(CountCommands(paths[i], kTur), 1u) << "the sweep reaches path " << i;
        ASSERT_GE(turs.size(), 1u);
        EXPECT_EQ(start, turs[0].time) << "the sweep";
        // Without a recovery the flag must stay clear, and all TURs of this path carry the start
        // time because nothing has waited.
        if (row.expectT2Turs == 0) {
            EXPECT_EQ(0, disk->T2RecoveryDone);
            for (const simstor::CommandRecord& tur : turs)
                EXPECT_EQ(start, tur.time) << "no pause without a recovery";
            EXPECT_FALSE(Printed("Starting T2 Recovery"));
            continue;
        }
        EXPECT_EQ(1, disk->T2RecoveryDone);
        // One sweep TUR plus the recovery's. This has to be an assertion that stops the test,
        // since the loops below index up to turs[expectT2Turs].
        ASSERT_GE(turs.size(), 1 + row.expectT2Turs);
        // Index 0 is the sweep, so recovery TUR k is turs[1 + k]. For k = 0 the expected time is
        // the start itself, for k = 4 it is start + 4 * gT2Delay.
        for (size_t k = 0; k < row.expectT2Turs; k++)
            EXPECT_EQ(start + LONGLONG(k) * gT2Delay, turs[1 + k].time) << "recovery TUR " << k;
        // What follows the recovery comes at once: no further pause.
        for (size_t i = 1 + row.expectT2Turs; i < turs.size(); i++)
            EXPECT_EQ(turs[row.expectT2Turs].time, turs[i].time);
        EXPECT_TRUE(Printed("Starting T2 Recovery"));

        // Once per disk: a sibling verified next finds the recovery done.
        storage_->ClearCommandLogs();
        const LONGLONG later = storage_->Now();
        // In the first row the array is still unavailable at this point, so it is the flag on the
        // disk, not a healthy array, that keeps this verification from waiting.
        VerifyOnTheClock(paths[1]);
        for (const simstor::CommandRecord& tur : Commands(paths[1], kTur))
            EXPECT_EQ(later, tur.time);
        // On kt0 the controller test below finds paths[0] and paths[2] on one controller and the
        // other two on the second. A TUR here could then come from a sweep, but not from the
        // controller check made for paths[1].
        EXPECT_TRUE(Commands(paths[2], kTur).empty()) << "no second sweep";
        printed_.clear();
    }
}

TEST_F(PathVerifyTest, T2RecoveryComesBackAfterTheLastPathOfTheDiskCloses) {
    Fault(std::nullopt, Lun("kt0"), kTur, simstor::FaultCount::UntilRestored(),
          simstor::FaultAction::Sense(simstor::sense::kNotReadyUnavailable));
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    VerifyOnTheClock(paths[0]);
    // The disk is remembered before the removals because it is looked at after the last path has
    // gone.
    PMPDISK disk = paths[0]->Disk;
    ASSERT_EQ(1, disk->T2RecoveryDone);
    for (PPathInfo path : paths) {
        // Each path is removed in two steps, pending first and then the device. The flag is tested
        // only after the loop, when the disk has no path left.
        EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, path));
        EXPECT_EQ(STATUS_SUCCESS, GmRemoveDevice(context_, path, path->Group));
    }
    EXPECT_EQ(0, disk->T2RecoveryDone) << "cleared with the last path";
}

// Both verifications find the same unavailable array. The once-per-disk flag has to be claimed by
// one of them, or both would run the full series of delays.
TEST_F(PathVerifyTest, TwoPathsVerifiedAtOnceRecoverOnce) {
    Fault(std::nullopt, Lun("kt0"), kTur, simstor::FaultCount::UntilRestored(),
          simstor::FaultAction::Sense(simstor::sense::kNotReadyUnavailable));
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    storage_->ClearCommandLogs();
    const LONGLONG start = storage_->Now();
    // The list form returns one status per path. The fault is never lifted, so both the path that
    // waited and the one that went on must fail.
    for (NTSTATUS status : VerifyOnTheClock({paths[0], paths[1]}))
        EXPECT_EQ(STATUS_IO_DEVICE_ERROR, status);
    EXPECT_EQ(1, paths[0]->Disk->T2RecoveryDone);
    // One of the two waited; the other went on at once.
    size_t waited = 0;
    for (size_t i = 0; i < 2; i++) {
        bool paused = false;
        // A TUR later than the common start can only follow a pause, so it marks the path that ran
        // the recovery.
        for (const simstor::CommandRecord& tur : Commands(paths[i], kTur))
            paused = paused || tur.time > start;
        // Counts paths and not TURs: the many late TURs of one recovery still add only one.
        waited += paused ? 1 : 0;
    }
    EXPECT_EQ(1u, waited);
    // The remaining output is fetched by hand because the number of occurrences matters here, and
    // Printed only tells whether a text is there.
    printed_ += simk::TakeDbgPrint();
    size_t recoveries = 0;
    for (size_t at = printed_.find("Starting T2 Recovery"); at != std::string::npos;
         at = printed_.find("Starting T2 Recovery", at + 1))
        recoveries++;
    EXPECT_EQ(1u, recoveries);
}

// ---------------------------------------------------------------------------
// The probe

TEST_F(PathVerifyTest, UnitAttentionsAreRetriedAndAPersistentOneCountsAsSuccess) {
    struct Row {
        uint64_t attentions; // TURs answered with a unit attention (0: until restored)
        // The probe sends at most four TURs. Three attentions are followed by a good fourth TUR,
        // while with four or more all attempts end in an attention and the result is accepted with
        // a trace.
        size_t probeTurs;
        bool ignoredTrace;
    } rows[] = {{1, 2, false}, {3, 4, false}, {4, 4, true}, {0, 4, true}};
    const std::vector<simstor::PathId> nexuses = LocalPaths("kt0");
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    for (PPathInfo path : paths)
        PutOpen(path);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row& row = rows[i];
        SCOPED_TRACE(testing::Message() << "attentions " << row.attentions);
        PPathInfo path = paths[i];
        // The controller check sends one TUR of its own first; it sees the
        // first unit attention (and so finds the controller there).
        Fault(NexusOf(path), std::nullopt, kTur,
              row.attentions == 0 ? simstor::FaultCount::UntilRestored()
                                  : simstor::FaultCount::Next(row.attentions + 1),
              simstor::FaultAction::Sense(kUnitAttention));
        storage_->ClearCommandLogs();
        printed_.clear();
        EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
        // One TUR of the controller check plus the probe's. For three attentions the rule answers
        // four TURs, the check's and the probe's first three, and the fifth command succeeds.
        EXPECT_EQ(1 + row.probeTurs, CountCommands(path, kTur));
        EXPECT_EQ(row.ignoredTrace, Printed("TUR failed with unit attention, ignore."));
        // An attention that never goes away must not feed the repeat-error rule either, so the
        // error count stays at zero and the path stays open.
        EXPECT_EQ(0u, path->ErrorCount);
        EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
    }
}

TEST_F(PathVerifyTest, ReservationConflictIsAnotherHostsReservationWhenTheLunIsThere) {
    struct Row {
        // The low five bits of INQUIRY byte 0 are the device type, the upper three the qualifier.
        // 0x1F is the largest value with a zero qualifier and still passes, 0x20 is the smallest
        // without one and turns the conflict into a failure.
        UCHAR byte0;
        NTSTATUS expect;
    } rows[] = {{0x00, STATUS_SUCCESS},
                {0x1F, STATUS_SUCCESS},
                {0x20, STATUS_DEVICE_NOT_READY},
                {0x7F, STATUS_DEVICE_NOT_READY}};
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row& row = rows[i];
        SCOPED_TRACE(testing::Message() << "INQUIRY byte 0 " << std::hex << (int)row.byte0);
        // A fresh path for every row, so the error count starts at zero and can be compared with
        // exactly 0 or 1.
        PPathInfo path = paths[i];
        PutOpen(path);
        simstor::FaultRuleId conflict =
            Fault(NexusOf(path), std::nullopt, kTur, simstor::FaultCount::UntilRestored(),
                  simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT));
        // A local copy that the lambda captures by value, so the rewrite rule does not depend on
        // the row.
        const UCHAR byte0 = row.byte0;
        simstor::DataLie lie;
        // Only the first byte is replaced. The length and the rest of the INQUIRY data stay as the
        // storage built them, and an empty answer stays empty.
        lie.rewrite = [byte0](std::vector<uint8_t>& data) {
            if (!data.empty())
                data[0] = byte0;
        };
        simstor::FaultRuleId inquiry =
            Fault(NexusOf(path), std::nullopt, kInquiry, simstor::FaultCount::UntilRestored(),
                  simstor::FaultAction::Lie(lie));
        EXPECT_EQ(row.expect, GmPathVerify(context_, path, path->Group));
        EXPECT_EQ(NT_SUCCESS(row.expect) ? 0u : 1u, path->ErrorCount);
        EXPECT_EQ(row.byte0 > 31, Printed("LUN not connected."));
        // Both rules last until restored. They are lifted so that this path answers normally again
        // while the next row verifies its sibling.
        storage_->faults().Restore(conflict);
        storage_->faults().Restore(inquiry);
        printed_.clear();
    }
}

TEST_F(PathVerifyTest, InquiryByteZeroDecidesWhetherTheControllerIsChecked) {
    struct Row {
        // Without a reservation conflict no value makes the verification fail. Zero is silent,
        // other values below 0x40 only leave a trace, and from 0x40 on the controller check is
        // skipped, which leaves the probe's TUR alone.
        UCHAR byte0;
        const char* trace; // or nullptr
        size_t turs;       // the controller check's and the probe's
    } rows[] = {
        {0x00, nullptr, 2},
        {0x20, "STATUS_TARGET_PORT_NOT_PART_OF_CLUSTER.", 2},
        {0x1F, "STATUS_TARGET_PORT_NOT_PART_OF_CLUSTER.", 2},
        {0x40, "STATUS_LUN_OFFLINE.", 1},
        {0xC0, "STATUS_LUN_OFFLINE.", 1},
    };
    // One path serves all rows, since each verification here succeeds and leaves no error count or
    // state change behind.
    PPathInfo path = ClaimPath(LocalPaths("kt0")[0]);
    PutOpen(path);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "INQUIRY byte 0 " << std::hex << (int)row.byte0);
        const UCHAR byte0 = row.byte0;
        simstor::DataLie lie;
        lie.rewrite = [byte0](std::vector<uint8_t>& data) {
            if (!data.empty())
                data[0] = byte0;
        };
        simstor::FaultRuleId rule =
            Fault(NexusOf(path), std::nullopt, kInquiry, simstor::FaultCount::UntilRestored(),
                  simstor::FaultAction::Lie(lie));
        storage_->ClearCommandLogs();
        printed_.clear();
        EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
        EXPECT_EQ(row.turs, CountCommands(path, kTur));
        // A single INQUIRY must do for the decision, whatever its byte 0 says.
        EXPECT_EQ(1u, CountCommands(path, kInquiry));
        if (row.trace != nullptr) {
            EXPECT_TRUE(Printed(row.trace));
        }
        // The trace of the other class must be absent: the offline one for values below 0x40, the
        // cluster one from 0x40 on.
        EXPECT_FALSE(Printed(row.byte0 < 0x40 ? "STATUS_LUN_OFFLINE." : "NOT_PART_OF_CLUSTER."));
        storage_->faults().Restore(rule);
    }
}

// ---------------------------------------------------------------------------
// The controller check

TEST_F(PathVerifyTest, ControllerIsUnavailableOnlyWhenEveryPathToItFails) {
    struct Row {
        const char* name;
        bool ownPort;         // the verified path's target port unavailable (A0)
        bool otherPort;       // the other port of the same controller unavailable (A1)
        bool otherController; // controller B unavailable
        // The controller is given up only when A0 and A1 both fail. In the second row A0 fails but
        // A1 answers through paths[2], so the result is 0.
        ULONG expect;
    } rows[] = {
        {"both ports of controller A", true, true, false, GM_CONTROLLER_NODE_UNAVAILABLE},
        {"only this path's port", true, false, false, 0},
        {"only the other controller", false, false, true, 0},
        {"everything answers", false, false, false, 0},
    };
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    for (PPathInfo path : paths)
        PutOpen(path);
    const simstor::Topology& topology = storage_->topology();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets all three components explicitly, up or unavailable, so nothing is left
        // over from the row before.
        storage_->SetTargetPortState(*topology.FindTargetPort("A0"),
                                     row.ownPort ? simstor::ComponentState::Unavailable
                                                 : simstor::ComponentState::Up);
        storage_->SetTargetPortState(*topology.FindTargetPort("A1"),
                                     row.otherPort ? simstor::ComponentState::Unavailable
                                                   : simstor::ComponentState::Up);
        storage_->SetControllerState(*topology.FindController("B"), row.otherController
                                                                        ? simstor::ComponentState::Unavailable
                                                                        : simstor::ComponentState::Up);
        paths[0]->ControllerState = 0x55; // poisoned: the check always writes it
        storage_->ClearCommandLogs();
        // The returned status is dropped on purpose: it varies with the row, and only the recorded
        // controller state is under test.
        GmPathVerify(context_, paths[0], paths[0]->Group);
        // The check stops at the first path that answers. The sibling on A1 therefore gets a TUR
        // only when the path's own port is down.
        EXPECT_EQ(row.expect, paths[0]->ControllerState);
        // Only the paths to controller A were asked.
        EXPECT_EQ(row.ownPort ? 1u : 0u, CountCommands(paths[2], kTur));
        // The two paths to controller B stay silent even when both ports of A fail, because their
        // answers say nothing about A.
        EXPECT_EQ(0u, CountCommands(paths[1], kTur));
        EXPECT_EQ(0u, CountCommands(paths[3], kTur));
    }
}

// ---------------------------------------------------------------------------
// Failures and the repeat-error rule

TEST_F(PathVerifyTest, RepeatedFailuresTakeThePathOutOfServiceOnlyOverTheInterval) {
    struct Row {
        const char* name;
        std::vector<LONGLONG> failuresAtMs; // times of the failed verifications since the first
        // Two conditions must meet: more than five failures, and at least 5000 ms since the first.
        // Six failures ending at 4999 ms are too early, five over 20 seconds are too few, and in
        // the burst the eighth at 5000 ms is the first to meet both.
        size_t deadAfter;                   // the failure that sets the path Dead; 0: none
    } rows[] = {
        {"sixth failure five seconds after the first", {0, 1000, 2000, 3000, 4000, 5000}, 6},
        {"sixth failure within the interval", {0, 100, 200, 300, 400, 4999}, 0},
        {"a burst stays, the next one after the interval does not", {0, 10, 20, 30, 40, 50, 60, 5000}, 8},
        {"five failures never", {0, 5000, 10000, 15000, 20000}, 0},
    };
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    for (size_t r = 0; r < std::size(rows); r++) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        GmEventRingReset();
        // Each row needs a path without earlier errors. The four rows use up the four paths of
        // kt0, so a further row would need another LUN.
        PPathInfo path = paths[r];
        PutOpen(path);
        Fault(NexusOf(path), std::nullopt, kTur, simstor::FaultCount::UntilRestored(),
              simstor::FaultAction::Sense(kMediumError));
        LONGLONG now = 0;
        for (size_t i = 0; i < row.failuresAtMs.size(); i++) {
            // The table holds times since the first failure, while the clock moves by differences.
            // For 400 followed by 4999 it advances by 4599 ms.
            simk::AdvanceMs(row.failuresAtMs[i] - now);
            now = row.failuresAtMs[i];
            EXPECT_EQ(STATUS_IO_DEVICE_ERROR, GmPathVerify(context_, path, path->Group));
            // deadAfter counts failures from 1 and the loop from 0, hence i + 1.
            const bool dead = row.deadAfter != 0 && i + 1 >= row.deadAfter;
            EXPECT_EQ(dead ? PathDead : PathOpen, ReadNoFence(&path->PathState)) << "after failure " << i + 1;
            if (dead)
                break;
        }
        if (row.deadAfter == 0) {
            EXPECT_EQ(0u, CountEvents(MSG_PATH_DEAD));
            // Failures that do not take the path out are still all counted, also beyond the
            // interval.
            EXPECT_EQ(row.failuresAtMs.size(), path->ErrorCount);
            continue;
        }
        std::vector<GM_EVENT_RECORD> events = Events();
        // Exactly one event in a ring that was reset at the start of the row, so going dead raises
        // a single message and no other.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(MSG_PATH_DEAD, events[0].Id);
        EXPECT_EQ(path->PathNumber, events[0].Value);
        // The last string of the event names what set the path dead, here the probe.
        EXPECT_EQ("Probing", Strings(events[0]).back());
        EXPECT_EQ(DD_PATH_MODE_NORMAL, (LONG)path->PathMode) << "set dead, not offline";
        // Failures of a Dead path are not counted again.
        ULONG errors = path->ErrorCount;
        // Ten seconds are more than the interval, so it is the Dead state and not the clock that
        // keeps this failure from being counted and reported again.
        simk::AdvanceMs(10000);
        EXPECT_EQ(STATUS_IO_DEVICE_ERROR, GmPathVerify(context_, path, path->Group));
        EXPECT_EQ(errors, path->ErrorCount);
        EXPECT_EQ(1u, CountEvents(MSG_PATH_DEAD));
    }
}

TEST_F(PathVerifyTest, AVerifyingPathThatKeepsFailingIsNotReportedDead) {
    PPathInfo path = ClaimPath(LocalPaths("kt0")[0]);
    KIRQL irql;
    KeAcquireSpinLock(&path->Disk->Lock, &irql);
    path->Disk->T2RecoveryDone = 1; // no recovery pauses in this test
    KeReleaseSpinLock(&path->Disk->Lock, irql);
    Fault(NexusOf(path), std::nullopt, kTur, simstor::FaultCount::UntilRestored(),
          simstor::FaultAction::Sense(kMediumError));
    // Eight failures two seconds apart pass both limits: the sixth comes ten seconds after the
    // first. An open path would be dead by then, but this one was never opened and has to stay in
    // PathVerifying.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(STATUS_IO_DEVICE_ERROR, GmPathVerify(context_, path, path->Group));
        simk::AdvanceMs(2000);
    }
    EXPECT_EQ(PathVerifying, ReadNoFence(&path->PathState));
    EXPECT_EQ(0u, CountEvents(MSG_PATH_DEAD)) << "nothing was set dead";
    EXPECT_EQ(0u, path->Verified);
}

TEST_F(PathVerifyTest, ADeadPathThatWorksComesBackUnlessItWasTakenOffline) {
    struct Row {
        // Both rows end in PathDead before the verification, so the state alone cannot decide. The
        // mode does: an operator's offline must survive a successful probe.
        ULONG mode;
        LONG expect;
    } rows[] = {{DD_PATH_MODE_NORMAL, PathOpen}, {DD_PATH_MODE_MANUAL_OFFLINE, PathDead}};
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(testing::Message() << "mode " << rows[i].mode);
        GmEventRingReset();
        PPathInfo path = paths[i];
        PutOpen(path);
        KIRQL irql;
        KeAcquireSpinLock(&path->Disk->Lock, &irql);
        // The manual operation is called with the disk's lock held. The lock is released again
        // before the verification below.
        ASSERT_TRUE(
            GmPathManualOffline(context_, path->Disk, path->PathNumber,
                                rows[i].mode == DD_PATH_MODE_NORMAL ? DD_PATH_OP_DEAD : DD_PATH_OP_OFFLINE,
                                DD_CALLER_OSTRELSRV, FALSE));
        // A planted count makes the reset visible: 0 after the path came back, still 3 when it
        // stayed dead.
        path->ErrorCount = 3;
        KeReleaseSpinLock(&path->Disk->Lock, irql);
        EXPECT_EQ(STATUS_SUCCESS, GmPathVerify(context_, path, path->Group));
        EXPECT_EQ(rows[i].expect, ReadNoFence(&path->PathState));
        EXPECT_EQ(rows[i].expect == PathOpen ? 1u : 0u, CountEvents(MSG_PATH_ONLINE));
        EXPECT_EQ(rows[i].expect == PathOpen ? 0u : 3u, path->ErrorCount);
    }
}

// ---------------------------------------------------------------------------
// Registration of the cluster's key

TEST_F(PathVerifyTest, ANewPathRegistersTheClustersKey) {
    struct Row {
        const char* name;
        std::optional<simstor::FaultAction> fault;
        uint64_t faultTimes; // 0: until restored
        // Sends come in up to three series of three. Two busy answers are made good by the third
        // send, four by the fifth, which is the second of the second series, and a lasting fault
        // stops after nine. A vanished device ends it after one.
        size_t sends;
        bool registered;
    } rows[] = {
        {"first send", std::nullopt, 0, 1, true},
        {"after two failures", simstor::FaultAction::Status(SCSISTAT_BUSY), 2, 3, true},
        {"in the second series", simstor::FaultAction::Status(SCSISTAT_BUSY), 4, 5, true},
        {"never: three series of three", simstor::FaultAction::Status(SCSISTAT_BUSY), 0, 9, false},
        {"device gone stops at once", simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()),
         0, 1, false},
    };
    const ULONGLONG key = 0x1122334455667788ull;
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    std::vector<PPathInfo> more = ClaimLun("kt1");
    // Five rows need five paths and kt0 has only four, so the last one comes from kt1.
    paths.push_back(more[0]);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        GmEventRingReset();
        PPathInfo path = paths[i];
        KIRQL irql;
        // The key is put on the path's own disk before activation, in every row, because the last
        // path belongs to another disk than the first four.
        KeAcquireSpinLock(&path->Disk->Lock, &irql);
        path->Disk->ClusterKeySet = 1;
        path->Disk->ClusterKey = key;
        KeReleaseSpinLock(&path->Disk->Lock, irql);
        // Only PERSISTENT RESERVE OUT is made to fail, and only on this nexus. Verification itself
        // works, so the path opens even when its registration does not succeed.
        if (row.fault)
            Fault(NexusOf(path), std::nullopt, kProut,
                  row.faultTimes == 0 ? simstor::FaultCount::UntilRestored()
                                      : simstor::FaultCount::Next(row.faultTimes),
                  *row.fault);
        storage_->ClearCommandLogs();
        Activate(path);
        std::vector<simstor::CommandRecord> sends = Commands(path, kProut);
        EXPECT_EQ(row.sends, sends.size());
        for (const simstor::CommandRecord& send : sends) {
            // The byte tested next is the service action, so the command must have its expected
            // ten bytes before it is indexed.
            ASSERT_EQ(10u, send.cdb.size());
            EXPECT_EQ(0x06, send.cdb[1]) << "REGISTER AND IGNORE EXISTING KEY";
        }
        EXPECT_EQ(row.registered ? 1 : 0, path->Registered);
        EXPECT_EQ(row.registered ? 1u : 0u, CountEvents(MSG_PATH_REGISTERED));
        EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState)) << "a failed registration leaves the path online";
        if (row.registered) {
            bool found = false;
            // Nexus and key must both match. The earlier rows registered the same key on the same
            // LUN through other nexuses, so the key alone would prove nothing. Its bytes appear
            // lowest first, 0x88 to 0x11, as the ULONGLONG lies in memory.
            for (const auto& registration :
                 storage_->PersistentReservationState(storage_->path(NexusOf(path)).lun).registrations)
                found = found ||
                        (registration.nexus == NexusOf(path) &&
                         registration.key == simstor::PrKey{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
            EXPECT_TRUE(found) << "the key is registered through this nexus";
        }
    }
}

TEST_F(PathVerifyTest, WithoutAClusterKeyNothingIsRegistered) {
    PPathInfo path = ClaimPath(LocalPaths("kt0")[0]);
    storage_->ClearCommandLogs();
    // ClusterKeySet was not touched, so the path must open without sending any reservation command
    // and leave only the trace.
    Activate(path);
    EXPECT_EQ(0u, CountCommands(path, kProut));
    EXPECT_EQ(0, path->Registered);
    EXPECT_TRUE(Printed("Disk not registered."));
}

// ---------------------------------------------------------------------------
// The controller record

TEST_F(PathVerifyTest, ControllerRecordIsOneControllerForEveryPath) {
    // Two paths of different LUNs, so an identifier kept per path or per disk would differ between
    // the two records.
    PPathInfo first = ClaimPath(LocalPaths("kt0")[0]);
    PPathInfo second = ClaimPath(LocalPaths("kt1")[3]);
    PCONTROLLER_INFO a = NULL;
    PCONTROLLER_INFO b = NULL;
    const LONGLONG before = simk::Now();
    ASSERT_EQ(STATUS_SUCCESS, GmGetControllerInfo(context_, first, DSM_CNTRL_FLAGS_ALLOCATE, &a));
    // The clock moves on between the queries. An identifier read from the clock again would be a
    // second later, so equal values show that the first one was kept.
    simk::AdvanceMs(1000);
    ASSERT_EQ(STATUS_SUCCESS, GmGetControllerInfo(context_, second, DSM_CNTRL_FLAGS_ALLOCATE, &b));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(before, context_->ControllerId.QuadPart) << "taken at the first query";
    for (PCONTROLLER_INFO info : {a, b}) {
        EXPECT_EQ(nullptr, info->DeviceObject);
        EXPECT_EQ(1u, info->IdentifierType);
        EXPECT_EQ(8u, info->IdentifierLength);
        LONGLONG id = 0;
        // The first eight of the identifier's bytes are the saved time, matching IdentifierLength.
        // The rest of the array must be zero and not leftover pool content.
        std::memcpy(&id, info->ControllerIdentifier, sizeof id);
        EXPECT_EQ(before, id);
        for (size_t i = 8; i < sizeof(info->ControllerIdentifier); i++)
            EXPECT_EQ(0, info->ControllerIdentifier[i]);
        EXPECT_EQ(4u, info->State);
    }
    // The state is spoiled first. The check-state call gets the existing record and must write the
    // value back into it.
    b->State = 0;
    EXPECT_EQ(STATUS_SUCCESS, GmGetControllerInfo(context_, second, DSM_CNTRL_FLAGS_CHECK_STATE, &b));
    EXPECT_EQ(4u, b->State);
    // MPIO frees what it was given.
    ExFreePool(a);
    ExFreePool(b);
}

TEST_F(PathVerifyTest, ControllerRecordThatCannotBeAllocatedIsRefused) {
    PPathInfo path = ClaimPath(LocalPaths("kt0")[0]);
    // Exactly two failures are needed to cover both attempts: with one, the second attempt would
    // succeed.
    simk::FailNextAllocations(2); // tried twice
    // A pointer that is certainly not NULL, so the nullptr found afterwards must have been written
    // by the failed call.
    PCONTROLLER_INFO info = reinterpret_cast<PCONTROLLER_INFO>(&info);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              GmGetControllerInfo(context_, path, DSM_CNTRL_FLAGS_ALLOCATE, &info));
    EXPECT_EQ(nullptr, info);
}

} // namespace

namespace {

using verify_test::VerifyTest;

// A path that has long been open is verified with its marker set. The marker must be cleared in
// both access modes, but only a path with asymmetric access sends the port group command.
TEST_F(VerifyTest, APortGroupMarkerAsksForTheControllerAgain) {
    struct Row {
        ULONG aluaMode;
        bool traced;
    } rows[] = {{0, false}, {1, true}};
    std::vector<PPathInfo> paths = ClaimLun("kt0");
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(testing::Message() << "asymmetric access mode " << rows[i].aluaMode);
        PPathInfo path = paths[i];
        PutOpen(path);
        KIRQL irql;
        KeAcquireSpinLock(&path->Disk->Lock, &irql);
        path->AluaMode = rows[i].aluaMode;
        path->PortGroupMarker = 254;
        // Stage 3 means that both of MPIO's questions were answered before. That is why the
        // verification itself has to ask GmIsPathActive again, which the trace at the end shows.
        path->VerifyStage = 3;
        KeReleaseSpinLock(&path->Disk->Lock, irql);
        printed_.clear();
        EXPECT_EQ(STATUS_SUCCESS, VerifyOnTheClock(path));
        EXPECT_EQ(0u, path->PortGroupMarker);
        // Counted by opcode: one command in mode 1 and none in mode 0, where there is nothing to
        // ask for.
        EXPECT_EQ(rows[i].aluaMode != 0 ? 1u : 0u, Commands(path, 0xA3).size())
            << "REPORT TARGET PORT GROUPS";
        EXPECT_EQ(1u, path->Verified);
        EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState));
        EXPECT_EQ(rows[i].traced, Printed("config prefered controller."));
        EXPECT_TRUE(Printed("GmIsPathActive(")) << "MPIO had asked: asked again now";
    }
}

} // namespace

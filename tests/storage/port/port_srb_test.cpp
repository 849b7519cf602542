// SRBs through path devices: data moves between paths, the SRB and NT statuses of every outcome as the
// IRP carries them, and the ways a request completes (inside IoCallDriver, from the DPC, when a hold is
// released, after a delay on the virtual clock).
#include "port_test_support.h"

#include <functional>

namespace simport::testing {
namespace {

using simstor::FaultAction;
using simstor::FaultCount;
using simstor::FaultMatch;
using simstor::TransportFault;

using SrbTest = PortTest;

// The data goes in through one path device and comes back through three others, on both HBAs. It
// matches each time only if the path devices share one LUN's storage and none of them keeps its
// own copy.
TEST_F(SrbTest, WrittenThroughOnePathDeviceReadThroughAnother) {
    const Bytes data = Pattern(4 * 512, 7);
    // The write is 4 * 512 = 2048 bytes. The reads name the same start, 4096, and a count of 4
    // blocks, so they cover exactly what was written.
    auto w = WriteSrb(Dev("fc0", "A0", "kt1"), 4096, data);
    ASSERT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(w->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(w->srb.DataTransferLength, data.size());
    for (const auto& [hba, tp] :
         {std::pair{"iscsi0", "B1"}, std::pair{"iscsi0", "A1"}, std::pair{"fc0", "B0"}}) {
        auto r = ReadSrb(Dev(hba, tp, "kt1"), 4096, 4);
        // A failed read ends the test here, since its buffer would say nothing about the data. The
        // message names the path because the loop hides which pass failed.
        ASSERT_EQ(r->status, STATUS_SUCCESS) << hba << "/" << tp;
        EXPECT_EQ(r->Data(), data);
    }
}

// The read passes no SRB_FLAGS_NO_QUEUE_FREEZE, so the error also freezes the path's queue.
// SrbTest.SenseIsCutToTheBufferAndNeedsAutosense sends with the flag and expects the status
// without the frozen bit.
TEST_F(SrbTest, CheckConditionCarriesSenseAndFreezes) {
    const PathId p = P("fc0", "A0", "kt0");
    // The unit attention waits on this path until the next command there, which gets it in place
    // of its own result. The read below therefore moves no data.
    storage().QueueUnitAttention(p, simstor::sense::kAsymmetricAccessStateChanged);
    auto r = ReadSrb(Dev(p), 0, 1);
    EXPECT_EQ(r->status, STATUS_IO_DEVICE_ERROR);
    // The SRB status byte holds a code in its low six bits and two flags above: 0x04 | 0x80 | 0x40
    // = 0xC4. Comparing the whole byte checks the flags along with the code.
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(r->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    // The length is asserted before the sense bytes are looked at, because bytes 12 and 13 mean
    // something only if that much sense was delivered.
    ASSERT_EQ(r->srb.SenseInfoBufferLength, 18);
    // In fixed-format sense the key is the low four bits of byte 2, hence the mask; 6 is UNIT
    // ATTENTION. Bytes 12 and 13 are the additional sense code and its qualifier, here 2A/06 for
    // the access state change.
    EXPECT_EQ(r->sense[2] & 0x0F, 6);
    EXPECT_EQ(r->sense[12], 0x2A);
    EXPECT_EQ(r->sense[13], 0x06);
    EXPECT_EQ(r->srb.DataTransferLength, 0u);
    EXPECT_TRUE(port().QueueFrozen(p));
}

// Both commands use the same path and both carry the no-freeze flag. Without it the first check
// condition would freeze the queue, and the second command would wait behind it instead of
// completing.
TEST_F(SrbTest, SenseIsCutToTheBufferAndNeedsAutosense) {
    const PathId p = P("fc0", "B0", "kt0");
    storage().QueueUnitAttention(p, simstor::sense::kPowerOnReset);
    // The last argument is the size of the sense buffer. Of the 18 bytes of sense only 8 fit, and
    // the autosense bit stays set, so a reader must go by SenseInfoBufferLength before it looks at
    // byte 12.
    auto small = Srb(Dev(p), TestUnitReady(), SRB_FLAGS_NO_QUEUE_FREEZE, 0, {}, 8);
    EXPECT_EQ(small->SrbStatus(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(small->srb.SenseInfoBufferLength, 8);

    // The first command used up the unit attention, so another has to be queued for the second.
    storage().QueueUnitAttention(p, simstor::sense::kPowerOnReset);
    auto none = Srb(Dev(p), TestUnitReady(), SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_AUTOSENSE);
    // With autosense disabled the check condition shows only in ScsiStatus: no valid bit, and a
    // sense length of 0 although a buffer was offered.
    EXPECT_EQ(none->SrbStatus(), SRB_STATUS_ERROR);
    EXPECT_EQ(none->srb.SenseInfoBufferLength, 0);
    EXPECT_EQ(none->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
}

TEST_F(SrbTest, ShortDataIsUnderrunLongDataIsOverrun) {
    const PDEVICE_OBJECT device = Dev("iscsi0", "A1", "zqm0");
    // 255 is the most the caller will take, not what it must get. An underrun counts as success,
    // and DataTransferLength is lowered from 255 to the 100 bytes that arrived.
    auto under = Srb(device, Inquiry(255), SRB_FLAGS_DATA_IN, 255);
    EXPECT_EQ(under->status, STATUS_SUCCESS);
    EXPECT_EQ(under->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(under->srb.DataTransferLength, 100u) << "what the LUN had";

    // The CDB asks for 2 blocks, 1024 bytes, but the buffer holds 512. The first 512 bytes move
    // and the count stays at 512, so the status alone tells this from a complete transfer.
    auto over = Srb(device, Read10(0, 2), SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE, 512);
    EXPECT_EQ(over->status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(over->SrbStatus(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(over->srb.DataTransferLength, 512u);
}

TEST_F(SrbTest, InvalidSrbsAreRefused) {
    const PDEVICE_OBJECT device = Dev("fc0", "A0", "kt0");
    // An empty CDB leaves the port no command to run, so the request fails as invalid. The
    // no-freeze flag keeps the queue open for the second request on this device.
    auto noCdb = Srb(device, Bytes{}, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(noCdb->status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(noCdb->SrbStatus(), SRB_STATUS_INVALID_REQUEST);
    // The request is put together by hand so that the length and the buffer can disagree.
    auto r = std::make_unique<ScsiRequest>(); // a data length without a buffer
    r->srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    r->srb.CdbLength = 10;
    r->srb.DataTransferLength = 512;
    r->srb.SrbFlags = SRB_FLAGS_DATA_IN;
    r->irp = IoAllocateIrp(device->StackSize, FALSE);
    // The next stack location is the one the called driver will see as its current one, so the
    // function code and the SRB pointer must be in place before IoCallDriver.
    IoGetNextIrpStackLocation(r->irp)->MajorFunction = IRP_MJ_SCSI;
    IoGetNextIrpStackLocation(r->irp)->Parameters.Scsi.Srb = &r->srb;
    // The three TRUEs ask for the routine on success, on error and on cancel. This request fails,
    // so without the second one its result would never reach r. The context is a raw pointer, so r
    // has to outlive the IRP.
    IoSetCompletionRoutine(r->irp, ScsiRequest::OnComplete, r.get(), TRUE, TRUE, TRUE);
    IoCallDriver(device, r->irp);
    // SrbFlags holds only SRB_FLAGS_DATA_IN here, so a refused request freezes the queue like any
    // other error; noCdb above had the no-freeze flag and lacks the bit.
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_INVALID_REQUEST | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(r->status, STATUS_INVALID_DEVICE_REQUEST);
}

// Every transport fault a rule can inject, as the IRP and its SRB report it.
TEST_F(SrbTest, EveryTransportFault) {
    // DeviceGone and Timeout take an optional SRB status. For DeviceGone the choice also changes
    // the NT status; both forms of Timeout end in STATUS_IO_TIMEOUT.
    const struct {
        const char* name;
        TransportFault fault;
        UCHAR srbStatus;
        NTSTATUS status;
    } rows[] = {
        {"device gone, selection timeout", TransportFault::DeviceGone(), SRB_STATUS_SELECTION_TIMEOUT,
         STATUS_DEVICE_NOT_CONNECTED},
        {"device gone, no device", TransportFault::DeviceGone(SRB_STATUS_NO_DEVICE), SRB_STATUS_NO_DEVICE,
         STATUS_DEVICE_DOES_NOT_EXIST},
        {"timeout", TransportFault::Timeout(), SRB_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {"command timeout", TransportFault::Timeout(SRB_STATUS_COMMAND_TIMEOUT), SRB_STATUS_COMMAND_TIMEOUT,
         STATUS_IO_TIMEOUT},
        {"bus reset", TransportFault::BusReset(), SRB_STATUS_BUS_RESET, STATUS_IO_DEVICE_ERROR},
        {"aborted", TransportFault::Aborted(), SRB_STATUS_ABORTED, STATUS_IO_DEVICE_ERROR},
        {"no HBA", TransportFault::NoHba(), SRB_STATUS_NO_HBA, STATUS_NO_SUCH_DEVICE},
        {"data overrun", TransportFault::DataOverrun(), SRB_STATUS_DATA_OVERRUN, STATUS_BUFFER_OVERFLOW},
        {"invalid request", TransportFault::InvalidRequest(), SRB_STATUS_INVALID_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST},
    };
    const PathId p = P("iscsi0", "B1", "kt0");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rule is good for one command, so this row's read uses it up and the next row starts
        // without it. The read must not freeze the queue either, or the reads of later rows would
        // wait behind the first fault.
        storage().faults().Add({{.path = p}, FaultCount::Once(), FaultAction::Transport(row.fault)});
        auto r = ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
        EXPECT_EQ(r->SrbStatus(), row.srbStatus);
        EXPECT_EQ(r->status, row.status);
        // No target answered, so there is neither SCSI status nor sense. A ScsiStatus of 0 is also
        // what GOOD looks like; only the SRB status shows that the command failed.
        EXPECT_EQ(r->srb.ScsiStatus, 0);
        EXPECT_EQ(r->srb.SenseInfoBufferLength, 0);
        EXPECT_EQ(r->srb.DataTransferLength, 0u);
    }
    // A plain read now succeeds, which shows that no rule is left over and that the faults did not
    // leave the path's queue frozen.
    auto good = ReadSrb(Dev(p), 0, 1);
    EXPECT_EQ(good->status, STATUS_SUCCESS);
}

TEST_F(SrbTest, FabricStatesAreTransportFaults) {
    const PathId p = P("fc0", "B0", "zqm1");
    const simstor::Path& path = storage().path(p);
    storage().SetLinkUp(path.hba, path.targetPort, false);
    auto r = ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(r->status, STATUS_DEVICE_NOT_CONNECTED);
    // The link comes back before the HBA goes down, so that the second read has a single cause of
    // failure and its NO_HBA cannot be mixed up with the link's selection timeout.
    storage().SetLinkUp(path.hba, path.targetPort, true);
    storage().SetHbaUp(path.hba, false);
    r = ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_NO_HBA);
    EXPECT_EQ(r->status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(SrbTest, InjectedStatusesAndOverrides) {
    const PathId p = P("fc0", "A0", "zqm0");
    // Each row gives the action and the four values the completed request must show. Several rows
    // share SRB_STATUS_ERROR and differ only in ScsiStatus, which is what turns BUSY and
    // QUEUE_FULL into STATUS_DEVICE_BUSY.
    const struct {
        const char* name;
        FaultAction action;
        UCHAR srbStatus;
        UCHAR scsiStatus;
        UCHAR senseLength;
        NTSTATUS status;
    } rows[] = {
        {"busy", FaultAction::Status(SCSISTAT_BUSY), SRB_STATUS_ERROR, SCSISTAT_BUSY, 0, STATUS_DEVICE_BUSY},
        {"task set full", FaultAction::Status(SCSISTAT_QUEUE_FULL), SRB_STATUS_ERROR, SCSISTAT_QUEUE_FULL, 0,
         STATUS_DEVICE_BUSY},
        {"reservation conflict", FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT), SRB_STATUS_ERROR,
         SCSISTAT_RESERVATION_CONFLICT, 0, STATUS_IO_DEVICE_ERROR},
        {"not ready 04/0C", FaultAction::Sense({2, 0x04, 0x0C}),
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, 18, STATUS_IO_DEVICE_ERROR},
        {"SRB status only: autosense bit off",
         [] {
             // Starting from a normal check condition, only the SRB status is replaced. The 18
             // bytes of sense are still delivered, but the autosense bit that would announce them
             // is missing.
             FaultAction a = FaultAction::Sense({6, 0x29, 0});
             a.srbStatus = SRB_STATUS_ERROR;
             return a;
         }(),
         SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, 18, STATUS_IO_DEVICE_ERROR},
        {"SRB BUSY with its NT status", FaultAction{.srbStatus = SRB_STATUS_BUSY, .ntStatus = 0x80000011},
         SRB_STATUS_BUSY, 0, 0, STATUS_DEVICE_BUSY},
        {"NT status only", FaultAction{.ntStatus = 0xC000009C}, SRB_STATUS_SUCCESS, 0, 0,
         STATUS_DEVICE_DATA_ERROR},
        {"short sense",
         [] {
             // Sense() fills in the answer, so it can be shortened afterwards. Seven bytes still
             // include the sense key in byte 2 but end before the additional sense code in byte
             // 12.
             FaultAction a = FaultAction::Sense({2, 0x04, 0x01});
             a.answer->senseLength = 7;
             return a;
         }(),
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, 7, STATUS_IO_DEVICE_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        storage().faults().Add({{.path = p}, FaultCount::Once(), row.action});
        auto r = ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
        EXPECT_EQ(r->SrbStatus(), row.srbStatus);
        EXPECT_EQ(r->srb.ScsiStatus, row.scsiStatus);
        EXPECT_EQ(r->srb.SenseInfoBufferLength, row.senseLength);
        EXPECT_EQ(r->status, row.status);
    }
}

// The IRP of an SRB reports the bytes that moved, as a port does: the SRB's DataTransferLength once the
// command is done (what the LUN had, on an underrun), whatever road the completion takes; nothing for a
// command that moved nothing.
TEST_F(SrbTest, TheIrpReportsTheBytesMoved) {
    const PathId p = P("iscsi0", "A1", "zqm0");
    // Only the frozen-queue row uses q, which keeps its freeze and release away from the path the
    // other rows share.
    const PathId q = P("fc0", "B0", "zqm1");
    const struct Row {
        const char* name;
        // The sender runs when the loop reaches its row, not when the table is built. Each rule or
        // unit attention is thus set up right before the command meant to meet it.
        std::function<std::unique_ptr<ScsiRequest>()> send;
        ULONG_PTR moved;
    } rows[] = {
        {"read", [&] { return ReadSrb(Dev(p), 0, 4); }, 2048},
        {"write", [&] { return WriteSrb(Dev(p), 8, Pattern(1024, 3)); }, 1024},
        {"underrun", [&] { return Srb(Dev(p), Inquiry(255), SRB_FLAGS_DATA_IN, 255); }, 100},
        {"overrun",
         [&] { return Srb(Dev(p), Read10(0, 2), SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE, 512); }, 512},
        {"check condition",
         [&] {
             storage().QueueUnitAttention(p, simstor::sense::kPowerOnReset);
             return ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
         },
         0},
        {"transport fault",
         [&] {
             storage().faults().Add(
                 {{.path = p}, FaultCount::Once(), FaultAction::Transport(TransportFault::Timeout())});
             return ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
         },
         0},
        {"from the completion DPC",
         [&] {
             storage().faults().Add({{.path = p},
                                     FaultCount::Once(),
                                     FaultAction{.completion = simstor::Completion::Asynchronous}});
             return ReadSrb(Dev(p), 0, 3);
         },
         1536},
        {"after a delay",
         [&] {
             // The clock is moved by exactly the delay, so the read is due by the time the sender
             // returns; the Settle() in the loop covers what is left of the completion.
             storage().faults().Add({{.path = p}, FaultCount::Once(), FaultAction{.delay = 50}});
             auto r = ReadSrb(Dev(p), 0, 2);
             simk::AdvanceMs(50);
             return r;
         },
         1024},
        {"held, then released",
         [&] {
             storage().faults().Add({{.path = p}, FaultCount::Once(), FaultAction{.hold = true}});
             auto r = ReadSrb(Dev(p), 0, 1);
             EXPECT_EQ(port().ReleaseHeldRequests(), 1u);
             return r;
         },
         512},
        {"behind a frozen queue, then released",
         [&] {
             // The first read takes the unit attention and, sent without the no-freeze flag,
             // freezes q's queue. The second read then waits there until
             // SRB_FUNCTION_RELEASE_QUEUE lets it run, and 2 blocks give 1024 bytes.
             storage().QueueUnitAttention(q, simstor::sense::kPowerOnReset);
             ReadSrb(Dev(q), 0, 1);
             auto r = ReadSrb(Dev(q), 0, 2);
             Function(Dev(q), SRB_FUNCTION_RELEASE_QUEUE);
             return r;
         },
         1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ScsiRequest> r = row.send();
        // Completions from the DPC may still be on their way when the sender returns, so the
        // counts are read only after the simulated kernel has come to rest.
        simk::Settle();
        ASSERT_TRUE(r->done);
        // Both counts must agree: the SRB's own length and the IRP's information field. For the
        // underrun both are 100, not the 255 asked for.
        EXPECT_EQ(r->srb.DataTransferLength, row.moved);
        EXPECT_EQ(r->information, row.moved);
    }
}

// --- How requests complete ----------------------------------------------------------------------------

TEST_F(SrbTest, SynchronousCompletionIsInsideIoCallDriver) {
    // The completion routine runs before IoCallDriver returns, on the caller's thread and at its
    // IRQL. A caller must therefore not hold anything across the call that its completion routine
    // needs.
    auto r = ReadSrb(Dev("fc0", "A0", "kt0"), 0, 1);
    EXPECT_TRUE(r->completedInsideCall);
    EXPECT_EQ(r->returned, STATUS_SUCCESS);
    EXPECT_EQ(r->completionIrql, PASSIVE_LEVEL);
    EXPECT_EQ(r->completionThread, std::this_thread::get_id());
    EXPECT_EQ(port().Outstanding(), 0u);
}

TEST_F(SrbTest, AsynchronousCompletionIsFromTheDpc) {
    port().SetCompletionMode(CompletionMode::Asynchronous);
    auto r = ReadSrb(Dev("fc0", "A0", "kt0"), 0, 1);
    // This is what IoCallDriver returned, not the result of the read. The final status is in
    // r->status and may be read only once the request is done.
    EXPECT_EQ(r->returned, STATUS_PENDING);
    simk::Settle();
    ASSERT_TRUE(r->done);
    EXPECT_FALSE(r->completedInsideCall);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->completionIrql, DISPATCH_LEVEL);
    EXPECT_NE(r->completionThread, std::this_thread::get_id());
    EXPECT_EQ(port().Outstanding(), 0u);
}

// A rule's completion setting beats the port's mode in both directions: first asynchronous while
// the port is in its default mode, then synchronous while the port is asynchronous.
TEST_F(SrbTest, RulesChooseTheCompletionRoad) {
    const PathId p = P("iscsi0", "A1", "kt1");
    storage().faults().Add(
        {{.path = p}, FaultCount::Once(), FaultAction{.completion = simstor::Completion::Asynchronous}});
    auto async = ReadSrb(Dev(p), 0, 1);
    EXPECT_EQ(async->returned, STATUS_PENDING);
    simk::Settle();
    EXPECT_EQ(async->status, STATUS_SUCCESS);

    port().SetCompletionMode(CompletionMode::Asynchronous);
    storage().faults().Add(
        {{.path = p}, FaultCount::Once(), FaultAction{.completion = simstor::Completion::Synchronous}});
    auto sync = ReadSrb(Dev(p), 0, 1);
    EXPECT_TRUE(sync->completedInsideCall);
    EXPECT_EQ(sync->returned, STATUS_SUCCESS);
}

TEST_F(SrbTest, HeldUntilReleased) {
    const PathId p = P("fc0", "B0", "kt0");
    const PathId q = P("fc0", "A0", "kt0");
    // The rule matches the LUN, not a path, and counts two commands, so it holds one request on
    // each of the two paths.
    storage().faults().Add({{.lun = Lun("kt0")}, FaultCount::Next(2), FaultAction{.hold = true}});
    storage().QueueUnitAttention(q, simstor::sense::kPowerOnReset);
    auto first = ReadSrb(Dev(p), 0, 1);
    auto second = Srb(Dev(q), TestUnitReady(), SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(first->returned, STATUS_PENDING);
    // An hour on the virtual clock changes nothing: a held request has no due time and completes
    // only through ReleaseHeldRequests.
    simk::AdvanceMs(3600 * 1000);
    EXPECT_FALSE(first->done);
    EXPECT_EQ(port().HeldRequests(), 2u);

    // Given a path, the call releases only what is held there and returns how many that was. The
    // request on p stays held until the call without a path.
    EXPECT_EQ(port().ReleaseHeldRequests(q), 1u);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(second->status, STATUS_IO_DEVICE_ERROR) << "the outcome it was held with";
    EXPECT_EQ(second->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_FALSE(first->done);
    EXPECT_EQ(port().ReleaseHeldRequests(), 1u);
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(port().Outstanding(), 0u);
}

// Both requests are sent at time 0, slow due at 250 ms and fast at 100 ms. They complete in order
// of due time, not of sending, though they share one path.
TEST_F(SrbTest, DelayedOnTheVirtualClock) {
    const PathId p = P("iscsi0", "B1", "zqm0");
    storage().faults().Add(
        {{.path = p, .opcode = SCSIOP_READ}, FaultCount::Once(), FaultAction{.delay = 250}});
    storage().faults().Add(
        {{.path = p, .opcode = SCSIOP_TEST_UNIT_READY}, FaultCount::Once(), FaultAction{.delay = 100}});
    auto slow = ReadSrb(Dev(p), 0, 1);
    auto fast = Srb(Dev(p), TestUnitReady(), 0);
    EXPECT_EQ(slow->returned, STATUS_PENDING);
    EXPECT_EQ(fast->returned, STATUS_PENDING);
    // The steps stop one millisecond short of each due time and then reach it: 99 + 1 = 100 for
    // the fast one, 100 + 149 = 249 and then 250 for the slow one.
    simk::AdvanceMs(99);
    EXPECT_FALSE(fast->done);
    simk::AdvanceMs(1);
    EXPECT_TRUE(fast->done);
    EXPECT_FALSE(slow->done);
    simk::AdvanceMs(149);
    EXPECT_FALSE(slow->done);
    simk::AdvanceMs(1);
    EXPECT_TRUE(slow->done);
    EXPECT_EQ(slow->status, STATUS_SUCCESS);
    EXPECT_EQ(slow->completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(port().Outstanding(), 0u);
}

TEST_F(SrbTest, HookedStateChangeBetweenTwoCommands) {
    // The other host reserves between this host's READ RESERVATION and its RESERVE.
    const PathId mine = P("fc0", "A0", "kt1");
    const PathId theirs = P("peer-fc0", "A0", "kt1");
    // The hook runs when this host's RESERVE arrives but before it is carried out, so the other
    // host already holds the LUN when the command is judged. Run after the command, it would find
    // this host as the holder.
    storage().faults().Add({{.path = mine, .opcode = SCSIOP_RESERVE_UNIT},
                            FaultCount::Once(),
                            FaultAction::Hook(
                                [theirs](simstor::Storage& s) {
                                    // The lambda keeps its own copy of theirs. Its command goes in
                                    // on that path, which the rule does not match, so the hook
                                    // does not set itself off again.
                                    const Bytes reserve{SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0};
                                    s.Execute(theirs, reserve);
                                },
                                simstor::HookMoment::BeforeCommand)});
    auto r = Srb(Dev(mine), Bytes{SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(r->srb.ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt1")), theirs);
}

} // namespace
} // namespace simport::testing

namespace simport::testing {
namespace {

// Several threads write and read back their own blocks through different path devices of one LUN at once,
// completions coming from the DPC: every request completes once, with its own data.
struct Worker {
    SrbTest* test;
    PDEVICE_OBJECT device;
    // Start of this worker's own stretch of blocks. Stretches lie 1000 apart and a worker touches
    // 50 blocks, so no worker overwrites another's data.
    uint32_t firstLba;
    // Only the worker's own thread writes this, and the test reads it after the join, so it needs
    // no lock.
    int failures = 0;
};

VOID WorkerRoutine(PVOID context) {
    auto* w = static_cast<Worker*>(context);
    for (uint32_t i = 0; i < 50; ++i) {
        const uint32_t lba = w->firstLba + i;
        // The pattern is seeded with the low byte of the LBA. The 50 blocks of one worker thus
        // have 50 different seeds, and data from a neighbouring block shows up as a mismatch.
        w->failures += WriteAndReadBack(w->device, lba, Pattern(512, static_cast<uint8_t>(lba)), false);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(SrbTest, ConcurrentRequestsFromTheDpc) {
    port().SetCompletionMode(CompletionMode::Asynchronous);
    const std::vector<PathId> paths = storage().PathsOfLun(Lun("kt1"));
    std::vector<Worker> workers;
    for (PathId p : paths) {
        // A path for which Dev() gives null gets no worker; the count below makes sure that four
        // are left.
        if (PDEVICE_OBJECT device = Dev(p)) {
            // The size is taken before the new entry is added, so the workers start at blocks 0,
            // 1000, 2000 and 3000.
            workers.push_back({this, device, static_cast<uint32_t>(workers.size() * 1000)});
        }
    }
    ASSERT_EQ(workers.size(), 4u);
    std::vector<HANDLE> threads;
    // Each thread gets a pointer into the vector, so the vector must not grow from here on; new
    // workers have to be added before this loop.
    for (Worker& w : workers) {
        HANDLE h = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerRoutine, &w),
                  STATUS_SUCCESS);
        threads.push_back(h);
    }
    // The join has to come before the failure counts are read, and before the workers the threads
    // point to go away.
    JoinSystemThreads(threads);
    for (const Worker& w : workers) {
        EXPECT_EQ(w.failures, 0);
    }
    EXPECT_EQ(port().Outstanding(), 0u);
}

} // namespace
} // namespace simport::testing

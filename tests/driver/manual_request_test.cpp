// Path and adapter operations as an administrator's program asks for them
// through the control device: the refusals that keep a disk reachable, the
// caller named in the event, and the adapter's states and modes.
#include "control_fixture.h"

#include "eventlog.h"
#include "manual.h"

namespace {

using driver_test::ControlReply;
using driver_test::ControlTest;

// Zero marks a table row that expects no event: the expected list then stays empty, so any id in
// the ring fails the row.
constexpr ULONG kNoEvent = 0;

// Each helper either sends a request through the control device, as a program would, or changes
// the disk directly to set up a starting state. Tests run the direct helpers first, empty the
// event ring, send the request and then read states, modes and events, so what they find comes
// from the request alone.
class ManualRequestTest : public ControlTest {
protected:
    // Two answers are kept apart. The status tells whether the request was accepted as valid; the
    // result tells what came of a valid one. An offline refused to keep a disk reachable is
    // therefore STATUS_SUCCESS with DD_RC_LAST_PATH, not a failure status.
    struct Outcome {
        NTSTATUS status;
        int32_t result; // only when the status is a success
    };

    Outcome SetPath(int32_t device, int32_t slot, int32_t operation, int32_t caller) {
        DD_SET_PATH request = {77, device, slot, operation, caller};
        ControlReply reply = client_.Call(DD_IOC_SET_PATH, request);
        // The result is read from the request structure after the call, and only on success. A
        // failed call gives -1 instead, which is what the refused rows of the tables expect.
        return {reply.status, NT_SUCCESS(reply.status) ? request.result : -1};
    }

    // The index is the adapter's place in the context's AdapterTable. It is signed, so a test can
    // send a negative one. The answer is handled as in SetPath.
    Outcome SetAdapter(int32_t index, int32_t operation, int32_t caller) {
        DD_SET_ADAPTER request = {77, index, operation, caller};
        ControlReply reply = client_.Call(DD_IOC_SET_ADAPTER, request);
        return {reply.status, NT_SUCCESS(reply.status) ? request.result : -1};
    }

    // The events raised since the ring was last emptied.
    static std::vector<NTSTATUS> Events() {
        std::vector<NTSTATUS> ids;
        GM_EVENT_RECORD record;
        // Reads from index 0 until the ring has no further record. Reading removes nothing, so the
        // ids of earlier steps come back too unless GmEventRingReset was called in between.
        for (ULONG i = 0; GmEventRingRead(i, &record); i++)
            ids.push_back(record.Id);
        return ids;
    }

    // The driver itself takes a path down (no event).
    void Kill(PMPDISK disk, ULONG slot) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        // The path operation is called with the disk's lock held, as everywhere in these tests. It
        // leaves the path Dead but its mode normal, unlike an offline, which also sets
        // DD_PATH_MODE_MANUAL_OFFLINE. DD_CALLER_DRIVER is accepted here, while the control device
        // refuses it.
        GmPathManualOffline(context_, disk, slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE);
        KeReleaseSpinLock(&disk->Lock, irql);
    }

    // Every path of every disk: state and mode.
    std::vector<std::pair<LONG, ULONG>> Snapshot() {
        // The pairs carry no disk or slot number; they stand in disk order, then slot order. Two
        // snapshots compare equal only if each path kept both its state and its mode.
        std::vector<std::pair<LONG, ULONG>> all;
        for (ULONG n = 0; n < 4; n++)
            for (ULONG slot : Slots(Disk(n)))
                all.emplace_back(ReadNoFence(&Disk(n)->Paths[slot]->PathState),
                                 Disk(n)->Paths[slot]->PathMode);
        return all;
    }
};

TEST_F(ManualRequestTest, PathOperationTable) {
    // Says how slot 0, the target of each row, and its three neighbours stand before the request.
    // OnlyOpen takes slots 1 to 3 down, so slot 0 is the disk's last Open path; SlotDead and
    // SlotOffline change slot 0 only and differ in its mode.
    enum Start { AllOpen, OnlyOpen, SlotDead, SlotOffline };
    // The two OnlyOpen rows show the main rule. With slots 1 to 3 Dead, an offline of slot 0
    // answers DD_RC_LAST_PATH, leaves it Open and raises nothing. DD_PATH_OP_DEAD from the same
    // start is carried out: slot 0 goes Dead with event 0x80070010, and the disk has no Open path
    // left.
    struct Row {
        const char* what;
        Start start;
        int32_t operation, caller;
        NTSTATUS status;
        int32_t result;
        LONG state;
        ULONG mode;
        // Unsigned, because ids such as 0x8007000E do not fit a signed 32-bit NTSTATUS and would
        // be refused as narrowing in the braces. They are cast when the expected list is built.
        ULONG event;
    } rows[] = {
        {"offline", AllOpen, DD_PATH_OP_OFFLINE, DD_CALLER_LANECHECK, STATUS_SUCCESS, DD_RC_SUCCESS, PathDead,
         DD_PATH_MODE_MANUAL_OFFLINE, 0x8007000E},
        {"offline of the only Open path", OnlyOpen, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL, STATUS_SUCCESS,
         DD_RC_LAST_PATH, PathOpen, DD_PATH_MODE_NORMAL, kNoEvent},
        {"offline of a Dead path", SlotDead, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL, STATUS_SUCCESS,
         DD_RC_SUCCESS, PathDead, DD_PATH_MODE_MANUAL_OFFLINE, 0x8007000D},
        {"online of an Open path", AllOpen, DD_PATH_OP_ONLINE, DD_CALLER_OSTRELSRV, STATUS_SUCCESS,
         DD_RC_SUCCESS, PathOpen, DD_PATH_MODE_NORMAL, kNoEvent},
        {"online of a Dead path", SlotDead, DD_PATH_OP_ONLINE, DD_CALLER_OSTRELSRV, STATUS_SUCCESS,
         DD_RC_SUCCESS, PathOpen, DD_PATH_MODE_NORMAL, 0x40070007},
        {"online of an offline path", SlotOffline, DD_PATH_OP_ONLINE, DD_CALLER_LANECHECK, STATUS_SUCCESS,
         DD_RC_SUCCESS, PathOpen, DD_PATH_MODE_NORMAL, 0x40070009},
        {"dead on the only Open path", OnlyOpen, DD_PATH_OP_DEAD, DD_CALLER_OSTRELSRV, STATUS_SUCCESS,
         DD_RC_SUCCESS, PathDead, DD_PATH_MODE_NORMAL, 0x80070010},
        {"dead by the path test tool", AllOpen, DD_PATH_OP_DEAD, DD_CALLER_LANECHECK, STATUS_SUCCESS,
         DD_RC_SUCCESS, PathDead, DD_PATH_MODE_NORMAL, 0x8007000E},
        {"dead on a Dead path", SlotDead, DD_PATH_OP_DEAD, DD_CALLER_LANECHECK, STATUS_SUCCESS, DD_RC_SUCCESS,
         PathDead, DD_PATH_MODE_NORMAL, kNoEvent},
        {"caller 99", SlotDead, DD_PATH_OP_ONLINE, 99, STATUS_INVALID_PARAMETER, -1, PathDead,
         DD_PATH_MODE_NORMAL, kNoEvent},
        {"caller 99 offline", AllOpen, DD_PATH_OP_OFFLINE, 99, STATUS_INVALID_PARAMETER, -1, PathOpen,
         DD_PATH_MODE_NORMAL, kNoEvent},
        {"the driver's id from outside", AllOpen, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, STATUS_INVALID_PARAMETER,
         -1, PathOpen, DD_PATH_MODE_NORMAL, kNoEvent},
        {"caller 104", AllOpen, DD_PATH_OP_DEAD, 104, STATUS_INVALID_PARAMETER, -1, PathOpen,
         DD_PATH_MODE_NORMAL, kNoEvent},
        {"unknown operation", AllOpen, 7, DD_CALLER_LANECHECK, STATUS_INVALID_PARAMETER, -1, PathOpen,
         DD_PATH_MODE_NORMAL, kNoEvent},
    };
    PMPDISK disk = Disk(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Back to four Open paths.
        for (ULONG slot = 0; slot < 4; slot++) {
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            // The rows share one disk, and an earlier one may have left slot 0 Dead or offline. An
            // online sets both state and mode back, whatever the row before did.
            GmPathManualOnline(context_, disk, slot, DD_CALLER_DRIVER, FALSE);
            KeReleaseSpinLock(&disk->Lock, irql);
        }
        if (row.start == OnlyOpen)
            for (ULONG slot = 1; slot < 4; slot++)
                Kill(disk, slot);
        if (row.start == SlotDead)
            Kill(disk, 0);
        if (row.start == SlotOffline) {
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            GmPathManualOffline(context_, disk, 0, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL, FALSE);
            KeReleaseSpinLock(&disk->Lock, irql);
        }
        // Planted after the setup, since an online clears both fields. Nonzero values here let the
        // check at the end of the row see the clearing.
        disk->Paths[0]->ErrorCount = 4;
        disk->Paths[0]->ErrorMark = 1;
        GmEventRingReset();

        Outcome outcome = SetPath(0, 0, row.operation, row.caller);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.result, row.result);
        EXPECT_EQ(ReadNoFence(&disk->Paths[0]->PathState), row.state);
        EXPECT_EQ(disk->Paths[0]->PathMode, row.mode);
        std::vector<NTSTATUS> expected;
        if (row.event != kNoEvent)
            expected.push_back((NTSTATUS)row.event);
        EXPECT_EQ(Events(), expected);
        // A successful online clears the error fields even when the path was Open already and no
        // event is raised. Refused onlines, such as the one by caller 99, are left out of this
        // check.
        if (row.operation == DD_PATH_OP_ONLINE && NT_SUCCESS(row.status)) {
            EXPECT_EQ(disk->Paths[0]->ErrorCount, 0u);
            EXPECT_EQ(disk->Paths[0]->ErrorMark, 0u);
        }
    }
}

TEST_F(ManualRequestTest, SlotsThatHoldNoPathAreRefused) {
    PMPDISK disk = Disk(1);
    GmEventRingReset();
    // Slot 4 is the first past the disk's four paths. The slot travels as a signed number, so
    // negative values and both extremes must be refused as well, not used as an index.
    for (int32_t slot : {4, 31, 32, -1, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(SetPath(1, slot, DD_PATH_OP_DEAD, DD_CALLER_LANECHECK).status, STATUS_INVALID_PARAMETER);
    }
    // A hole below the path count.
    PPathInfo kept = disk->Paths[1];
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    // Slot 1 is now below the path count yet empty, so a range check alone would let it through.
    // The lock covers only the swap and is free again when the request is sent; the saved pointer
    // goes back afterwards.
    disk->Paths[1] = nullptr;
    KeReleaseSpinLock(&disk->Lock, irql);
    EXPECT_EQ(SetPath(1, 1, DD_PATH_OP_OFFLINE, DD_CALLER_LANECHECK).status, STATUS_INVALID_PARAMETER);
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->Paths[1] = kept;
    KeReleaseSpinLock(&disk->Lock, irql);
    EXPECT_EQ(ReadNoFence(&kept->PathState), PathOpen);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ManualRequestTest, UnknownOperationOnASinglePathDiskAnswersLastPath) {
    Disk(2)->Policy = DD_LB_SINGLE_PATH;
    // The same kind of unknown operation fails with STATUS_INVALID_PARAMETER in the table above.
    // Here the single-path policy answers first, so the operation number is never judged.
    Outcome outcome = SetPath(2, 0, 9, DD_CALLER_LANECHECK);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.result, DD_RC_LAST_PATH);
    outcome = SetPath(2, 1, DD_PATH_OP_OFFLINE, DD_CALLER_LANECHECK);
    EXPECT_EQ(outcome.result, DD_RC_LAST_PATH) << "a single-path disk keeps its paths";
    EXPECT_EQ(ReadNoFence(&Disk(2)->Paths[1]->PathState), PathOpen);
    Disk(2)->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
}

TEST_F(ManualRequestTest, RefusedAdapterOfflineChangesNoPathAnywhere) {
    // Disk 1 reaches its LUN through adapter 0 only.
    Kill(Disk(1), 2);
    Kill(Disk(1), 3);
    GmEventRingReset();
    // Disks other than disk 1 could spare adapter 0, so a request that took paths down disk by
    // disk before meeting the refusal would show up in this comparison.
    const auto before = Snapshot();
    Outcome outcome = SetAdapter(0, DD_ADAPTER_OP_OFFLINE, DD_CALLER_LANECHECK);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.result, DD_RC_LAST_PATH);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(context_->AdapterTable[0]->Mode, DD_ADAPTER_MODE_ACTIVE);

    // A single-path disk on the adapter refuses the same way.
    SetPath(1, 2, DD_PATH_OP_ONLINE, DD_CALLER_LANECHECK);
    SetPath(1, 3, DD_PATH_OP_ONLINE, DD_CALLER_LANECHECK);
    // Disk 1 has its paths on the other adapter back by now, so only this policy can cause the
    // second refusal.
    Disk(3)->Policy = DD_LB_SINGLE_PATH;
    const auto again = Snapshot();
    outcome = SetAdapter(0, DD_ADAPTER_OP_OFFLINE, DD_CALLER_LANECHECK);
    EXPECT_EQ(outcome.result, DD_RC_LAST_PATH);
    EXPECT_EQ(Snapshot(), again);
    Disk(3)->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
}

TEST_F(ManualRequestTest, AdapterOfflineAndOnlineInTheCallersName) {
    PadapterInfo adapter = context_->AdapterTable[0];
    // This path is Dead with a normal mode. The offline has no state to change here, but must
    // still set the mode.
    Kill(Disk(2), 0); // already Dead: marked offline too, so verification leaves it
    GmEventRingReset();
    Outcome outcome = SetAdapter(0, DD_ADAPTER_OP_OFFLINE, DD_CALLER_LANECHECK);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.result, DD_RC_SUCCESS);
    for (ULONG n = 0; n < 4; n++)
        for (ULONG slot : Slots(Disk(n))) {
            SCOPED_TRACE(testing::Message() << "disk " << n << " slot " << slot);
            PPathInfo path = Disk(n)->Paths[slot];
            const bool onAdapter = path->Adapter == adapter;
            EXPECT_EQ(ReadNoFence(&path->PathState), onAdapter ? PathDead : PathOpen);
            EXPECT_EQ(path->PathMode,
                      onAdapter ? (ULONG)DD_PATH_MODE_MANUAL_OFFLINE : (ULONG)DD_PATH_MODE_NORMAL);
        }
    EXPECT_EQ(adapter->Mode, DD_ADAPTER_MODE_MANUAL_OFFLINE);
    EXPECT_EQ(ReadNoFence(&adapter->State), DD_ADAPTER_STATE_FAILED);
    EXPECT_EQ(ReadNoFence(&context_->AdapterTable[1]->State), DD_ADAPTER_STATE_NORMAL);
    // One event stands for the whole adapter; the paths taken down with it raise none of their
    // own.
    EXPECT_EQ(Events(), std::vector<NTSTATUS>{(NTSTATUS)0x80070012});

    GmEventRingReset();
    // A different caller brings the adapter back, so an offline is not bound to whoever asked for
    // it. The path killed before the offline must come back as well.
    outcome = SetAdapter(0, DD_ADAPTER_OP_ONLINE, DD_CALLER_OSTRELSRV);
    EXPECT_EQ(outcome.result, DD_RC_SUCCESS);
    for (ULONG n = 0; n < 4; n++)
        for (ULONG slot : Slots(Disk(n))) {
            EXPECT_EQ(ReadNoFence(&Disk(n)->Paths[slot]->PathState), PathOpen);
            EXPECT_EQ(Disk(n)->Paths[slot]->PathMode, (ULONG)DD_PATH_MODE_NORMAL);
        }
    EXPECT_EQ(adapter->Mode, DD_ADAPTER_MODE_ACTIVE);
    EXPECT_EQ(ReadNoFence(&adapter->State), DD_ADAPTER_STATE_NORMAL);
    GM_EVENT_RECORD record;
    ASSERT_TRUE(GmEventRingRead(0, &record));
    EXPECT_EQ(record.Id, (NTSTATUS)0x40070011);
    EXPECT_EQ(record.Record, adapter);
    // Reading record 0 above left it in the ring, so it is counted again here and must be the only
    // one.
    EXPECT_EQ(Events().size(), 1u);

    // Online with nothing to bring back: result 0, no event.
    GmEventRingReset();
    outcome = SetAdapter(0, DD_ADAPTER_OP_ONLINE, DD_CALLER_OSTRELSRV);
    EXPECT_EQ(outcome.result, DD_RC_SUCCESS);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ManualRequestTest, AdapterRefusalsChangeNothing) {
    // Gives adapter 0 a Dead path, so that an online wrongly let through would have something to
    // open and the snapshot would change.
    Kill(Disk(0), 0);
    GmEventRingReset();
    const auto before = Snapshot();
    struct Row {
        const char* what;
        int32_t index, operation, caller;
    } rows[] = {
        {"index 2 names no adapter", 2, DD_ADAPTER_OP_ONLINE, DD_CALLER_LANECHECK},
        {"index 32", 32, DD_ADAPTER_OP_ONLINE, DD_CALLER_LANECHECK},
        {"negative index", -1, DD_ADAPTER_OP_ONLINE, DD_CALLER_LANECHECK},
        {"unknown operation", 0, 4, DD_CALLER_LANECHECK},
        {"operation 0", 0, 0, DD_CALLER_LANECHECK},
        {"caller 99", 0, DD_ADAPTER_OP_ONLINE, 99},
        {"the driver's id from outside", 0, DD_ADAPTER_OP_ONLINE, DD_CALLER_DRIVER},
        {"caller 99 resets", 0, DD_ADAPTER_OP_RESET_REFERENCE, 99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Outcome outcome = SetAdapter(row.index, row.operation, row.caller);
        EXPECT_EQ(outcome.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_TRUE(Events().empty());
    }
}

TEST_F(ManualRequestTest, ResetReferenceCountsFollowsThePathCount) {
    PadapterInfo adapter = context_->AdapterTable[1];
    struct Row {
        ULONG dead; // paths of the adapter taken down first
        // Adapter 1 has 8 paths, slots 2 and 3 on each of four disks. None dead gives normal, 3 of
        // 8 degraded, all 8 failed.
        LONG refState;
    } rows[] = {{0, DD_ADAPTER_STATE_NORMAL}, {3, DD_ADAPTER_STATE_DEGRADED}, {8, DD_ADAPTER_STATE_FAILED}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dead);
        // Brings back the paths the previous row killed, so each row counts its dead paths from
        // none.
        SetAdapter(1, DD_ADAPTER_OP_ONLINE, DD_CALLER_LANECHECK);
        ULONG taken = 0;
        for (ULONG n = 0; n < 4 && taken < row.dead; n++)
            for (ULONG slot : {2u, 3u})
                if (taken < row.dead) {
                    Kill(Disk(n), slot);
                    taken++;
                }
        // Two wrong and different values, so that each field must be rewritten to pass. Both
        // become 8 even with all paths dead, because the reset counts the adapter's paths, not
        // just the Open ones.
        adapter->RefPathCount = 20;
        adapter->OrigRefPathCount = 30;
        Outcome outcome = SetAdapter(1, DD_ADAPTER_OP_RESET_REFERENCE, DD_CALLER_LANECHECK);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.result, DD_RC_SUCCESS);
        EXPECT_EQ(adapter->RefPathCount, 8);
        EXPECT_EQ(adapter->OrigRefPathCount, 8);
        EXPECT_EQ(ReadNoFence(&adapter->RefState), row.refState);
    }
}

} // namespace

// The control device's dispatch and the requests of the catalogue, sent
// through the loopback client as a user-mode program sends them.
#include "control_fixture.h"

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include "iostats.h"
#include "registry.h"

namespace {

using driver_test::ControlReply;
using driver_test::ControlTest;

// The value of STATUS_DEVICE_REMOVED. Lookups answer it for a disk that has left the active list
// while its record is still in the number table, as against STATUS_NO_SUCH_DEVICE for a number
// never given.
constexpr NTSTATUS kRemoved = (NTSTATUS)0xC00002B6L;

// A buffered read-and-write code of our device type.
constexpr ULONG Code(ULONG function, ULONG method = METHOD_BUFFERED, ULONG access = 3) {
    // The defaults give the one shape the dispatch accepts. Code(23) puts 23 << 2 = 0x5C and
    // access 3 << 14 = 0xC000 below the device type, so the low word is 0xC05C.
    return (DD_DEVICE_TYPE << 16) | (access << 14) | (function << 2) | method;
}

// The length a correctly sized request of a function carries.
ULONG RecordLength(ULONG code) {
    // Unassigned codes and codes without a record get 8 bytes. The length must not be 0, since an
    // empty buffer is refused before the function is looked at and would hide the answer under
    // test.
    const DD_IOCTL_ENTRY* entry = DdIoctlLookup(code);
    if (entry == nullptr || entry->record_size == 0)
        return 8;
    return entry->record_size;
}

// ---------------------------------------------------------------------------
// Routing, lengths and completion

TEST_F(ControlTest, EveryCodeGetsItsAnswerWithACorrectlySizedZeroRecord) {
    struct Row {
        ULONG function;
        NTSTATUS status;
    };
    // What a zero record asks for: device 0, adapter 0, command 0, policy
    // "default", caller id 0 (refused), handle 0 (no such handle).
    const Row rows[] = {
        {0, STATUS_SUCCESS},
        {1, STATUS_SUCCESS},
        {2, STATUS_SUCCESS},
        {3, STATUS_SUCCESS},
        {4, STATUS_INVALID_PARAMETER},
        {5, STATUS_INVALID_PARAMETER},
        {6, STATUS_SUCCESS},
        {7, STATUS_SUCCESS},
        {8, STATUS_SUCCESS},
        {11, STATUS_SUCCESS},
        {12, STATUS_SUCCESS},
        {13, STATUS_INVALID_HANDLE},
        {14, STATUS_SUCCESS},
        {15, STATUS_SUCCESS},
        {16, STATUS_SUCCESS},
        {17, STATUS_SUCCESS},
        {18, STATUS_SUCCESS},
        {19, STATUS_SUCCESS},
        {20, STATUS_SUCCESS},
        {21, STATUS_SUCCESS},
        {22, STATUS_SUCCESS},
        {23, STATUS_SUCCESS},
        {24, STATUS_SUCCESS},
        {25, STATUS_INVALID_PARAMETER}, // "traceflag" is not in the registry
        {26, STATUS_SUCCESS},
        {27, STATUS_SUCCESS},
        {28, STATUS_SUCCESS},
        {29, STATUS_SUCCESS},
        {30, STATUS_SUCCESS},
        {100, STATUS_INVALID_PARAMETER}, // the block describes no command
        {101, STATUS_INVALID_HANDLE},
        {102, STATUS_INVALID_PARAMETER}, // no event kept
        {104, STATUS_INVALID_PARAMETER},
        {105, STATUS_INVALID_HANDLE},
        {106, STATUS_INVALID_PARAMETER},
        {107, STATUS_INVALID_PARAMETER},
        {200, STATUS_NOT_IMPLEMENTED},
        {201, STATUS_NOT_IMPLEMENTED},
        {300, STATUS_INVALID_PARAMETER}, // sent down a disk's stack, never here
    };
    // The range runs one past the last assigned function and crosses the gaps, such as 9, 10, 103
    // and 108 to 199. A function without a row keeps the default expectation, so a newly assigned
    // one needs a row here.
    for (ULONG function = 0; function <= 301; function++) {
        SCOPED_TRACE(testing::Message() << "function " << function);
        NTSTATUS expected = STATUS_INVALID_PARAMETER; // unassigned
        for (const Row& row : rows)
            if (row.function == function)
                expected = row.status;
        const ULONG code = Code(function);
        const ULONG length = RecordLength(code);
        std::vector<uint8_t> zero(length, 0);
        ControlReply reply = client_.Send(code, zero.data(), length, length);
        EXPECT_EQ(reply.status, expected);
        // Success hands back the whole output length, and a refusal hands back nothing. Input and
        // output have the same length here, so one variable serves for both.
        EXPECT_EQ(reply.information, NT_SUCCESS(expected) ? length : 0u);
    }
    // The zero record of function 23 made disk 0 the performance device.
    EXPECT_EQ(ReadNoFence(&gGmPerfDevice), 0);
}

// Most rows bend one property of function 1, which succeeds in its proper shape with a zero
// record, so the refusal can only come from the shape. The last row fixes the order of the checks:
// a foreign code with no buffer gets STATUS_INVALID_PARAMETER and not STATUS_NOT_SUPPORTED, so
// emptiness is tested before the device type.
TEST_F(ControlTest, CodesOfOtherShapesAreRefusedBeforeTheBufferIsRead) {
    uint8_t record[64] = {};
    struct Row {
        const char* what;
        ULONG code;
        ULONG length;
        NTSTATUS status;
    } rows[] = {
        {"another device type", 0x00220004, sizeof(record), STATUS_NOT_SUPPORTED},
        {"method neither", Code(1, METHOD_NEITHER), sizeof(record), STATUS_INVALID_PARAMETER},
        {"method in direct", Code(1, METHOD_IN_DIRECT), sizeof(record), STATUS_INVALID_PARAMETER},
        {"method out direct", Code(1, METHOD_OUT_DIRECT), sizeof(record), STATUS_INVALID_PARAMETER},
        {"read access only", Code(1, METHOD_BUFFERED, 1), sizeof(record), STATUS_INVALID_PARAMETER},
        {"any access", Code(1, METHOD_BUFFERED, 0), sizeof(record), STATUS_INVALID_PARAMETER},
        {"no buffer at all", Code(1), 0, STATUS_INVALID_PARAMETER},
        {"reserved code without a buffer", DD_IOC_ENABLE_EVENTLOG, 0, STATUS_INVALID_PARAMETER},
        {"foreign code without a buffer", 0x00220004, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ControlReply reply = client_.Send(row.code, record, row.length, row.length);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.information, 0u);
    }
}

TEST_F(ControlTest, OpenAndCloseAreTracedAndCounted) {
    // InterlockedOr returns the word as it was, so one step both turns on the request trace and
    // saves the flags for the restore at the end. Without the bit the two Traced checks would have
    // nothing to find.
    const LONG saved = InterlockedOr(&gGmTraceFlags, (LONG)DL_IOCTL_TRC);
    auto* extension = static_cast<PGM_CONTROL_EXTENSION>(context_->ControlDevice->DeviceExtension);
    // The count is compared with its value at this point and not with a fixed number, because
    // other handles may already be open on the device.
    const LONGLONG before = extension->OpenCount;
    driver_test::ControlClient second;
    ASSERT_EQ(second.Open(), STATUS_SUCCESS);
    EXPECT_EQ(extension->OpenCount, before + 1);
    EXPECT_TRUE(Traced("GmDispatchCreate."));
    second.Close();
    // The close is settled before the count is read again.
    simk::Settle();
    EXPECT_EQ(extension->OpenCount, before);
    EXPECT_TRUE(Traced("GmDispatchClose."));
    InterlockedExchange(&gGmTraceFlags, saved);
}

// The rows are built from the catalogue itself, so a new record is covered as soon as it has an
// entry. Codes with record size 0 are left out, because they accept any non-empty buffer.
TEST_F(ControlTest, ShortBuffersAreRefusedForEveryRecord) {
    struct Row {
        ULONG code;
        ULONG in;
        ULONG out;
    };
    std::vector<Row> rows;
    for (const DD_IOCTL_ENTRY& entry : DD_IOCTL_TABLE) {
        if (entry.record_size == 0)
            continue;
        const ULONG size = entry.record_size;
        switch (entry.code) {
        case DD_IOC_QVXSRV_STARTUP:
        case PS_WINDOWS_REGEVENT:
        case PS_NDVM_SETEVENT:
            rows.push_back({entry.code, size - 1, size}); // the output is not read
            break;
        // The output of a pass-through may be shorter than the record, as a reply carries only the
        // data asked for. Its lower limit is therefore the pass-through header, and one byte less
        // than that is refused.
        case PS_WINDOWS_PASSTHRU:
            rows.push_back({entry.code, size - 1, size});
            rows.push_back({entry.code, 100, size});
            rows.push_back({entry.code, size, (ULONG)sizeof(DD_SCSI_PASS_THROUGH) - 1});
            break;
        default:
            // The general case checks each length on its own, one byte short with the other
            // correct, so a handler that tests only one of the two fails here. The last row has
            // both far too short.
            rows.push_back({entry.code, size - 1, size});
            rows.push_back({entry.code, size, size - 1});
            rows.push_back({entry.code, 1, 1});
            break;
        }
    }
    // Literal lengths, independent of the sizes in the table: if a record changed size, the rows
    // above would follow it silently while these would not.
    rows.push_back({DD_IOC_QVXSRV_STARTUP, 28, 28});
    rows.push_back({DD_IOC_GET_PERF_COUNTERS, 1287, 1288});
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << DdIoctlName(row.code) << " in " << row.in << " out " << row.out);
        // Sized by the longer of the two lengths, so neither the input nor the output length given
        // to Send exceeds the buffer.
        std::vector<uint8_t> bytes(std::max(row.in, row.out), 0);
        ControlReply reply = client_.Send(row.code, bytes.data(), row.in, row.out);
        EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(reply.information, 0u);
    }
}

TEST_F(ControlTest, RequestsWithoutARecordTakeAnyNonEmptyBuffer) {
    for (ULONG code : {DD_IOC_EXECUTE_RTPG}) {
        // A value other than zero, so that a driver clearing the buffer would be noticed as well
        // as one writing to it.
        uint8_t byte = 0x5A;
        ControlReply reply = client_.Send(code, &byte, 1, 1);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        ASSERT_EQ(reply.out.size(), 1u);
        EXPECT_EQ(reply.out[0], 0x5A) << "the buffer is not touched";
    }
    // Passing through with 0 or 16 bytes of input holds no block.
    uint8_t header[16] = {};
    // Sixteen bytes hold the fields before the block and no block at all, which is an invalid
    // request. Other lengths short of the record answer STATUS_BUFFER_TOO_SMALL instead.
    EXPECT_EQ(client_.Send(PS_WINDOWS_PASSTHRU, header, 16, 624).status, STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Counts and lookups

TEST_F(ControlTest, NumberOfDevicesCountsEveryNumberGiven) {
    // The fields are filled with 77 before the call, so the values checked afterwards must have
    // been written by the driver. For the no-op request this shows that both fields are set to 0.
    DD_NUMBER_DEVICES count = {77, 77};
    ASSERT_EQ(client_.Call(DD_IOC_GET_NUMBER_DEVICES, count).status, STATUS_SUCCESS);
    EXPECT_EQ(count.result, DD_RC_SUCCESS);
    EXPECT_EQ(count.count, 4);
    DD_NUMBER_DEVICES noop = {77, 77};
    ASSERT_EQ(client_.Call(DD_IOC_NOOP, noop).status, STATUS_SUCCESS);
    EXPECT_EQ(noop.result, 0);
    EXPECT_EQ(noop.count, 0);
}

TEST_F(ControlTest, DeviceLookupByNumberNameAndAfterRemoval) {
    PMPDISK disk = Disk(2);
    ASSERT_NE(disk, nullptr);
    auto state = std::make_unique<DD_DEVICE_STATE>();
    *state = {};
    // A number of -1 together with a name asks for the lookup by name. The reply carries the
    // number found, which is how the test sees that disk 2 was matched.
    state->device_number = -1;
    // The name ends at its NUL; what follows in the field does not count.
    std::strcpy(state->nt_name, disk->NtName);
    // The filler starts one byte after the terminator and runs to the end of the field. For a name
    // of 18 characters it begins at offset 19, leaving the NUL at 18 in place. A comparison over
    // the whole field would then miss the disk.
    std::memset(state->nt_name + std::strlen(disk->NtName) + 1, 'x',
                DD_NAME_LENGTH - std::strlen(disk->NtName) - 1);
    ASSERT_EQ(client_.Call(DD_IOC_GET_DEVICE_STATE, *state).status, STATUS_SUCCESS);
    EXPECT_EQ(state->device_number, 2);
    EXPECT_STREQ(state->lun_id, disk->SerialNumber);

    // Three cases are kept apart: negative numbers without a name, numbers above the highest given
    // (4 is the first), and number 3, which was given and then removed. Several requests ask the
    // same question because each handler has to pass on the lookup's answer.
    struct Row {
        const char* what;
        ULONG code;
        int32_t number;
        NTSTATUS status;
    } rows[] = {
        {"state, never given", DD_IOC_GET_DEVICE_STATE, 100, STATUS_NO_SUCH_DEVICE},
        {"inquiry, negative", DD_IOC_GET_INQUIRY, -1, STATUS_NO_SUCH_DEVICE},
        {"stats, negative", DD_IOC_GET_DEVICE_STATS, -5, STATUS_NO_SUCH_DEVICE},
        {"policy, negative", DD_IOC_SET_POLICY, -1, STATUS_NO_SUCH_DEVICE},
        {"inquiry, never given", DD_IOC_GET_INQUIRY, 4, STATUS_NO_SUCH_DEVICE},
        {"state, removed", DD_IOC_GET_DEVICE_STATE, 3, kRemoved},
        {"inquiry, removed", DD_IOC_GET_INQUIRY, 3, kRemoved},
        {"stats, removed", DD_IOC_GET_DEVICE_STATS, 3, kRemoved},
        {"policy, removed", DD_IOC_SET_POLICY, 3, kRemoved},
        {"path, removed", DD_IOC_SET_PATH, 3, kRemoved},
    };
    // Disk 3 leaves the active list as when its last path goes; its record
    // stays in the device-number table.
    PMPDISK removed = Disk(3);
    ASSERT_NE(removed, nullptr);
    KIRQL irql;
    // The list and the bitmap change under one hold of the driver-wide lock, so nobody who takes
    // the lock finds disk 3 in one and not in the other.
    KeAcquireSpinLock(&context_->Lock, &irql);
    RemoveEntryList(&removed->Link);
    RtlClearBit(&context_->DeviceNumberBitmap, 3);
    KeReleaseSpinLock(&context_->Lock, irql);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> record(RecordLength(row.code), 0);
        // The device number of these records lies at offset 4, behind the result field.
        std::memcpy(record.data() + 4, &row.number, 4);
        // A path request with caller id 0 is refused for its caller. A valid caller and operation
        // let the request get as far as the lookup, so the removed disk decides the answer.
        if (row.code == DD_IOC_SET_PATH) {
            int32_t caller = DD_CALLER_LANECHECK, op = DD_PATH_OP_ONLINE;
            std::memcpy(record.data() + 12, &op, 4);
            std::memcpy(record.data() + 16, &caller, 4);
        }
        ControlReply reply =
            client_.Send(row.code, record.data(), (ULONG)record.size(), (ULONG)record.size());
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.information, 0u);
    }
    // With TRUE the name decides and the number is ignored; with FALSE it is the other way round.
    // The function finds only disks that have left the active list, so active disk 2 gives
    // nullptr. These calls must come before the disk is linked in again below.
    EXPECT_EQ(GmFindDeviceByNumberOrName(context_, TRUE, 0, removed->NtName), removed);
    EXPECT_EQ(GmFindDeviceByNumberOrName(context_, FALSE, 3, nullptr), removed);
    EXPECT_EQ(GmFindDeviceByNumberOrName(context_, FALSE, 2, nullptr), nullptr) << "disk 2 is active";
    // Puts disk 3 back in the list and its bit back in the bitmap, again under one hold of the
    // lock.
    KeAcquireSpinLock(&context_->Lock, &irql);
    InsertTailList(&context_->DiskList, &removed->Link);
    RtlSetBit(&context_->DeviceNumberBitmap, 3);
    KeReleaseSpinLock(&context_->Lock, irql);
}

TEST_F(ControlTest, DeviceStateReportsTheDiskAndItsPaths) {
    PMPDISK disk = Disk(0);
    ASSERT_NE(disk, nullptr);
    // Slot 1 offline by an operator, slot 2 being verified.
    DD_SET_PATH offline = {9, 0, 1, DD_PATH_OP_OFFLINE, DD_CALLER_LANECHECK};
    ASSERT_EQ(client_.Call(DD_IOC_SET_PATH, offline).status, STATUS_SUCCESS);
    // The request status and the result inside the record are separate answers. STATUS_SUCCESS
    // alone would not show that the path was taken offline.
    ASSERT_EQ(offline.result, DD_RC_SUCCESS);
    // Slot 2 is brought to PathVerifying one state at a time, and every step must be accepted.
    // ASSERT stops the test early, since the expectations below depend on the final state.
    for (ULONG state : {PathClosed, PathInitializing, PathVerifying})
        ASSERT_EQ(GmSetPathState(context_, disk->Paths[2], state), STATUS_SUCCESS);
    // These values are planted straight in the disk and its paths. Each is different and none is a
    // likely default, so a reply field filled from the wrong source shows up.
    disk->Paths[3]->Registered = 1;
    disk->ClusterKey = 0x1122334455667788ull;
    disk->Paths[0]->SelectCount = 17;
    disk->Paths[0]->ErrorTotal = 3;

    auto state = std::make_unique<DD_DEVICE_STATE>();
    *state = {};
    state->device_number = 0;
    ASSERT_EQ(client_.Call(DD_IOC_GET_DEVICE_STATE, *state).status, STATUS_SUCCESS);
    EXPECT_EQ(state->result, DD_RC_SUCCESS);
    EXPECT_EQ(state->model_code, (int32_t)disk->ModelCode);
    EXPECT_STREQ(state->nt_name, disk->NtName);
    EXPECT_STREQ(state->lun_id, disk->SerialNumber);
    EXPECT_EQ(0, std::memcmp(state->product_id, &disk->InquiryData[16], 8));
    EXPECT_EQ(state->policy, (int32_t)disk->Policy);
    EXPECT_EQ(state->path_count, 4);
    // Slots 0 and 3 are open; the offline slot 1 and the verifying slot 2 do not count. The path
    // count stays 4, because it counts paths in any state.
    EXPECT_EQ(state->active_path_count, 2);
    EXPECT_EQ(state->registered_paths, 1);
    EXPECT_EQ(state->reservation_key, 0x1122334455667788ull);
    EXPECT_EQ(state->transport, DD_TRANSPORT_FC);
    // The offline path and the one being verified are both reported as PathDead. Only the mode
    // tells them apart: 1 for slot 1, which an operator took offline, and 0 for slot 2.
    const int32_t states[] = {PathOpen, PathDead, PathDead, PathOpen};
    const int32_t modes[] = {0, 1, 0, 0};
    for (ULONG slot = 0; slot < 4; slot++) {
        SCOPED_TRACE(testing::Message() << "slot " << slot);
        const DD_PATH_ENTRY& entry = state->path[slot];
        PPathInfo path = disk->Paths[slot];
        EXPECT_EQ(entry.state, states[slot]);
        EXPECT_EQ(entry.mode, modes[slot]);
        EXPECT_EQ(entry.adapter_index, path->AdapterIndex);
        EXPECT_STREQ(entry.path_name, path->PathName);
        // Slots 0 and 1 go through the first adapter and slots 2 and 3 through the second, so a
        // name taken from the wrong adapter is caught at either half.
        EXPECT_STREQ(entry.adapter_name, slot < 2 ? "Scsi Port2 Bus0" : "Scsi Port3 Bus0");
        EXPECT_EQ(entry.address.PortNumber, path->ScsiAddress.PortNumber);
        EXPECT_EQ(entry.address.TargetId, path->ScsiAddress.TargetId);
        EXPECT_EQ(entry.non_preferred, GmIsOnPreferredController(disk, path) ? 0 : 1);
    }
    EXPECT_EQ(state->path[0].select_count, 17);
    EXPECT_EQ(state->path[0].error_total, 3);
    EXPECT_EQ(state->path[4].path_name[0], 0) << "no entry past the path count";
}

TEST_F(ControlTest, TransportIsRecomputedByDeviceStateAndCounted) {
    struct Counts {
        int32_t iscsi, fc, sas;
    };
    // Asks for the three counts with one record, reading it out before the next call overwrites
    // it. EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot
    // stand in a lambda that returns one.
    auto counts = [&]() {
        Counts c = {};
        DD_NUMBER_DEVICES n = {};
        EXPECT_EQ(client_.Call(DD_IOC_GET_NUMBER_ISCSI_DEVICES, n).status, STATUS_SUCCESS);
        c.iscsi = n.count;
        EXPECT_EQ(client_.Call(DD_IOC_GET_NUMBER_FC_DEVICES, n).status, STATUS_SUCCESS);
        c.fc = n.count;
        EXPECT_EQ(client_.Call(DD_IOC_GET_NUMBER_SAS_DEVICES, n).status, STATUS_SUCCESS);
        c.sas = n.count;
        return c;
    };
    Counts before = counts();
    EXPECT_EQ(before.fc, 4) << "a disk never asked about counts as Fibre Channel";
    EXPECT_EQ(before.iscsi, 0);
    // Disk 1's first paths report none, so its iSCSI paths decide; disk 2's
    // report SAS.
    PMPDISK one = Disk(1);
    // Only the paths are changed here. The transport kept in the disk is what the counts use, and
    // it stays as it was until a device state request works it out again.
    PMPDISK two = Disk(2);
    one->Paths[0]->Transport = DD_TRANSPORT_NONE;
    one->Paths[1]->Transport = DD_TRANSPORT_NONE;
    two->Paths[0]->Transport = DD_TRANSPORT_SAS;
    EXPECT_EQ(counts().fc, 4) << "not recomputed before the disk is asked about";
    auto state = std::make_unique<DD_DEVICE_STATE>();
    // Disk 2 comes last, so the record still holds its answer when the transport is checked after
    // the loop.
    for (int32_t number : {1, 2}) {
        *state = {};
        state->device_number = number;
        ASSERT_EQ(client_.Call(DD_IOC_GET_DEVICE_STATE, *state).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(state->transport, DD_TRANSPORT_SAS);
    // The four disks are redistributed, not added to: one iSCSI, one SAS, and disks 0 and 3, which
    // were never asked about, still Fibre Channel.
    Counts after = counts();
    EXPECT_EQ(after.iscsi, 1);
    EXPECT_EQ(after.sas, 1);
    EXPECT_EQ(after.fc, 2);
}

// The transport is read from the slots the path entries are written for:
// those below the path count.  A disk whose slot 1 was emptied holds a path
// in slot 3 that is past its count of three.
TEST_F(ControlTest, TransportComesFromTheSlotsBelowThePathCount) {
    constexpr UCHAR kNone = DD_TRANSPORT_NONE;
    // A marker for the row table and not a transport: the loop takes the path out of that slot
    // instead of storing the value.
    constexpr UCHAR kGone = 0xEE; // the emptied slot
    // In the third row slot 1 is emptied, so the count falls to 3 and only slots 0 to 2 are asked.
    // They report none, and the iSCSI path in slot 3 is not seen. The fourth row differs only in
    // slot 2, whose SAS path lies below the count and decides.
    struct Row {
        const char* what;
        UCHAR transports[4];
        UCHAR expected;
    } rows[] = {
        {"the first reporting slot decides",
         {kNone, DD_TRANSPORT_ISCSI, DD_TRANSPORT_SAS, kNone},
         DD_TRANSPORT_ISCSI},
        {"no slot reports one", {kNone, kNone, kNone, kNone}, kNone},
        {"a slot past the count is not asked", {kNone, kGone, kNone, DD_TRANSPORT_ISCSI}, kNone},
        {"below the count it is", {kNone, kGone, DD_TRANSPORT_SAS, DD_TRANSPORT_ISCSI}, DD_TRANSPORT_SAS},
    };
    PMPDISK disk = Disk(3);
    ASSERT_NE(disk, nullptr);
    // The loops below index slots 0 to 3 directly, so all four have to hold a path before anything
    // is changed.
    ASSERT_EQ(Slots(disk), (std::vector<ULONG>{0, 1, 2, 3}));
    UCHAR saved[4];
    for (ULONG slot = 0; slot < 4; slot++)
        saved[slot] = disk->Paths[slot]->Transport;
    // Slot 3 is past the count in the rows that empty slot 1. Its registration must still be
    // reported there, unlike its transport.
    disk->Paths[3]->Registered = 1;
    auto state = std::make_unique<DD_DEVICE_STATE>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PPathInfo emptied = nullptr;
        KIRQL irql;
        // The slot and PathCount are changed under the disk's lock, so a request never sees a null
        // slot with the old count.
        KeAcquireSpinLock(&disk->Lock, &irql);
        for (ULONG slot = 0; slot < 4; slot++) {
            if (row.transports[slot] == kGone) {
                emptied = disk->Paths[slot];
                disk->Paths[slot] = nullptr;
                disk->PathCount--;
            } else {
                disk->Paths[slot]->Transport = row.transports[slot];
            }
        }
        KeReleaseSpinLock(&disk->Lock, irql);
        *state = {};
        state->device_number = 3;
        // EXPECT and not ASSERT from here on: a failed check must not leave the loop before the
        // emptied slot has its path back.
        EXPECT_EQ(client_.Call(DD_IOC_GET_DEVICE_STATE, *state).status, STATUS_SUCCESS);
        EXPECT_EQ(state->transport, row.expected);
        EXPECT_EQ(disk->Transport, row.expected) << "kept for the transport counts";
        EXPECT_EQ(state->registered_paths, 1) << "registrations count on every path";
        // At most one slot was emptied in a row, so a single pointer is enough to restore it. The
        // next row needs four paths and a count of 4 again.
        KeAcquireSpinLock(&disk->Lock, &irql);
        for (ULONG slot = 0; slot < 4; slot++) {
            if (disk->Paths[slot] == nullptr) {
                disk->Paths[slot] = emptied;
                disk->PathCount++;
            }
        }
        KeReleaseSpinLock(&disk->Lock, irql);
    }
    disk->Paths[3]->Registered = 0;
    for (ULONG slot = 0; slot < 4; slot++)
        disk->Paths[slot]->Transport = saved[slot];
}

TEST_F(ControlTest, AdapterInfoAndReferenceInfo) {
    PadapterInfo port2 = context_->AdapterTable[0];
    // The reference values are planted so that they differ from the current ones. A handler that
    // read the wrong set would return 8 paths in place of 11, or the normal state in place of the
    // degraded one.
    port2->RefPathCount = 11;
    port2->RefState = DD_ADAPTER_STATE_DEGRADED;
    port2->RefMode = DD_ADAPTER_MODE_MANUAL_OFFLINE;
    auto info = std::make_unique<DD_ADAPTER_INFO>();
    for (bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference" : "current");
        *info = {};
        ASSERT_EQ(
            client_.Call(reference ? DD_IOC_GET_ADAPTER_REF_INFO : DD_IOC_GET_ADAPTER_INFO, *info).status,
            STATUS_SUCCESS);
        EXPECT_EQ(info->result, 0);
        ASSERT_EQ(info->count, 2);
        EXPECT_STREQ(info->adapter[0].name, "Scsi Port2 Bus0");
        EXPECT_STREQ(info->adapter[1].name, "Scsi Port3 Bus0");
        // Four disks with two paths each on this adapter make 8. The active count has no reference
        // value, so both requests report the same number here.
        EXPECT_EQ(info->adapter[0].active_path_count, 8);
        EXPECT_EQ(info->adapter[0].path_count, reference ? 11 : 8);
        EXPECT_EQ(info->adapter[0].state, reference ? DD_ADAPTER_STATE_DEGRADED : DD_ADAPTER_STATE_NORMAL);
        EXPECT_EQ(info->adapter[0].mode, reference ? DD_ADAPTER_MODE_MANUAL_OFFLINE : DD_ADAPTER_MODE_ACTIVE);
        EXPECT_EQ(info->adapter[0].bus_type, port2->BusType);
        // The record was zeroed before the call, so an empty name shows that nothing was written
        // past the two adapters counted.
        EXPECT_EQ(info->adapter[2].name[0], 0);
    }
}

TEST_F(ControlTest, AdapterStatsRefuseIndexesThatNameNoAdapter) {
    context_->AdapterTable[1]->Stats.total_read_io = 42;
    DD_ADAPTER_STATS stats = {};
    stats.adapter_index = 1;
    ASSERT_EQ(client_.Call(DD_IOC_GET_ADAPTER_STATS, stats).status, STATUS_SUCCESS);
    EXPECT_EQ(stats.result, 0);
    EXPECT_EQ(stats.stats.total_read_io, 42u);
    // With two adapters, 2 is the first index that names none, and larger ones stand for unused
    // and impossible places. The negative indexes catch a check that compares only with an upper
    // bound, which they would pass as signed numbers.
    for (int32_t index : {2, 31, 32, 1000, -1, INT32_MIN}) {
        SCOPED_TRACE(index);
        DD_ADAPTER_STATS bad = {};
        bad.adapter_index = index;
        EXPECT_EQ(client_.Call(DD_IOC_GET_ADAPTER_STATS, bad).status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Traced("Invalid adapter number 32"));
}

TEST_F(ControlTest, InquiryAndDeviceStatsCopyTheDisksRecords) {
    PMPDISK disk = Disk(1);
    // Planted marks: a copy of the wrong disk's statistics, or a histogram shifted by one entry,
    // would not return them.
    disk->Stats.total_write_io = 9;
    disk->SizeHistogram[4] = 3;
    DD_INQUIRY inquiry = {};
    inquiry.device_number = 1;
    ASSERT_EQ(client_.Call(DD_IOC_GET_INQUIRY, inquiry).status, STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(inquiry.inquiry, disk->InquiryData, DD_INQUIRY_LENGTH));
    DD_DEVICE_STATS stats = {};
    stats.device_number = 1;
    ASSERT_EQ(client_.Call(DD_IOC_GET_DEVICE_STATS, stats).status, STATUS_SUCCESS);
    EXPECT_EQ(stats.model_code, (int32_t)disk->ModelCode);
    // Bytes 16 and on of SCSI inquiry data hold the product identification. The record takes the
    // first eight of them.
    EXPECT_EQ(0, std::memcmp(stats.product_id, &disk->InquiryData[16], 8));
    EXPECT_EQ(stats.stats.total_write_io, 9u);
    EXPECT_EQ(stats.size_histogram[4], 3u);
}

// ---------------------------------------------------------------------------
// Policy

TEST_F(ControlTest, SetPolicyDefaultIsWrittenBackAndKept) {
    PMPDISK disk = Disk(0);
    // Starts from a policy other than the one that "default" stands for, so the change can be
    // seen.
    disk->Policy = DD_LB_ROUND_ROBIN;
    DD_SET_POLICY request = {};
    request.device_number = 0;
    request.policy = DD_LB_DEFAULT;
    request.controller_mode = 2;
    ASSERT_EQ(client_.Call(DD_IOC_SET_POLICY, request).status, STATUS_SUCCESS);
    EXPECT_EQ(request.result, 0);
    // DD_LB_DEFAULT is not stored as such. The driver replaces it with the policy it stands for,
    // keeps that in the disk and writes it back, so the caller learns what was chosen.
    EXPECT_EQ(request.policy, DD_LB_LEAST_IO_AND_WEIGHT);
    EXPECT_STREQ(request.nt_name, disk->NtName);
    EXPECT_EQ(disk->Policy, (ULONG)DD_LB_LEAST_IO_AND_WEIGHT);
    EXPECT_EQ(disk->ControllerMode, 2u);

    // The same record is sent again, now with an explicit policy; the device number and controller
    // mode are still those of the first request.
    request.policy = DD_LB_FIXED_PATH;
    ASSERT_EQ(client_.Call(DD_IOC_SET_POLICY, request).status, STATUS_SUCCESS);
    // The policy is kept in the registry under the disk's serial number and not its device number.
    // Reading it back shows that the request reached the registry as well as the disk in memory.
    std::u16string key = std::u16string(gGmServiceKeyPath) + u"\\Parameters\\Policies";
    // Widens the serial number character by character, which is correct for plain ASCII text.
    std::u16string name(disk->SerialNumber, disk->SerialNumber + std::strlen(disk->SerialNumber));
    ULONG kept = 0;
    ASSERT_EQ(GmRegGetDword(key.c_str(), name.c_str(), &kept), STATUS_SUCCESS);
    EXPECT_EQ(kept, (ULONG)DD_LB_FIXED_PATH);
}

// Two causes of refusal: the first two rows hold a policy that may not be changed from outside,
// and the last three ask for a value that is no policy. In both the disk must keep what it held,
// so the third column repeats the first.
TEST_F(ControlTest, SetPolicyRefusals) {
    PMPDISK disk = Disk(1);
    struct Row {
        ULONG held;
        int32_t asked;
        ULONG after;
    } rows[] = {
        {DD_LB_SINGLE_PATH, DD_LB_ROUND_ROBIN, DD_LB_SINGLE_PATH},
        {DD_LB_RESERVE, DD_LB_ROUND_ROBIN, DD_LB_RESERVE},
        {DD_LB_ROUND_ROBIN, 10, DD_LB_ROUND_ROBIN},
        {DD_LB_ROUND_ROBIN, 12, DD_LB_ROUND_ROBIN},
        {DD_LB_ROUND_ROBIN, -1, DD_LB_ROUND_ROBIN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "held " << row.held << " asked " << row.asked);
        disk->Policy = row.held;
        DD_SET_POLICY request = {};
        request.device_number = 1;
        request.policy = row.asked;
        EXPECT_EQ(client_.Call(DD_IOC_SET_POLICY, request).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(disk->Policy, row.after);
    }
    EXPECT_TRUE(Traced("Device 1 is Single Path, Cannot change the policy"));
    // The loop wrote the policy directly into the disk, so the test ends by giving it an ordinary
    // one.
    disk->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
}

// ---------------------------------------------------------------------------
// Model tunables

TEST_F(ControlTest, RepeatErrorIsClampedWrittenAndTakenByTheModelsDisks) {
    PMPDISK zqm = Disk(2);
    PMPDISK other = Disk(0);
    ASSERT_EQ(zqm->ModelCode, (ULONG)DD_MODEL_ZQM);
    const ULONG otherError = other->RepeatError;
    // The rows build on each other, so their order counts. An error of 2 is raised to 5 while the
    // interval keeps its 7; then the error stays 5 and the interval becomes 9. An interval of 31
    // is above the range and gives 5, not 30. Finally 10 and 30 are taken as they are.
    struct Row {
        int32_t error, interval;
        ULONG diskError, diskInterval;
    } rows[] = {
        {2, DD_REPEAT_UNCHANGED, 5, 7},
        {DD_REPEAT_UNCHANGED, 9, 5, 9},
        {8, 31, 8, 5},
        {10, 30, 10, 30},
    };
    // The first row leaves the interval unchanged, so it needs a known value to find.
    zqm->RepeatInterval = 7;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.error << ", " << row.interval);
        DD_REPEAT_ERROR request = {};
        // The record was zeroed, so the three characters are followed by a NUL and the name ends
        // there.
        std::memcpy(request.product_id, "ZQM", 3);
        request.repeat_error = row.error;
        request.repeat_interval = row.interval;
        ASSERT_EQ(client_.Call(DD_IOC_SET_REPEAT_ERROR, request).status, STATUS_SUCCESS);
        // This is the status field inside the record, separate from the status of the request
        // checked just before. An unknown product fails only here.
        EXPECT_EQ(request.status, STATUS_SUCCESS);
        EXPECT_EQ(request.repeat_error, row.error) << "the record keeps what was sent";
        EXPECT_EQ(zqm->RepeatError, row.diskError);
        EXPECT_EQ(zqm->RepeatInterval, row.diskInterval);
        // Disk 3 has the same model as disk 2. The setting belongs to the model, so both must
        // follow.
        EXPECT_EQ(Disk(3)->RepeatError, row.diskError);
    }
    EXPECT_EQ(other->RepeatError, otherError) << "another model's disk";
    // Reads the model's values back through the driver. They are those of the last row, 10 and 30.
    DD_REPEAT_ERROR read = {};
    std::memcpy(read.product_id, "ZQM", 3);
    ASSERT_EQ(client_.Call(DD_IOC_GET_REPEAT_ERROR, read).status, STATUS_SUCCESS);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.repeat_error, 10);
    EXPECT_EQ(read.repeat_interval, 30);
}

// The model keeps the delay as it was sent, while its disks take it only up to 998. With 999 the
// disks get 0, not 998, and the read request still returns 999. Disks 0 and 1 share this model, so
// both are checked.
TEST_F(ControlTest, RetryDelayRoundTripAndTheCapOnDisks) {
    struct Row {
        int32_t delay;
        ULONG diskDelay;
    } rows[] = {{25, 25}, {998, 998}, {999, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delay);
        DD_RETRY_DELAY set = {};
        std::memcpy(set.product_id, "KT58800", 7);
        set.retry_delay = row.delay;
        ASSERT_EQ(client_.Call(DD_IOC_SET_RETRY_DELAY, set).status, STATUS_SUCCESS);
        EXPECT_EQ(set.status, STATUS_SUCCESS);
        EXPECT_EQ(Disk(0)->RetryDelay, row.diskDelay);
        EXPECT_EQ(Disk(1)->RetryDelay, row.diskDelay);
        DD_RETRY_DELAY get = {};
        std::memcpy(get.product_id, "KT58800", 7);
        ASSERT_EQ(client_.Call(DD_IOC_GET_RETRY_DELAY, get).status, STATUS_SUCCESS);
        EXPECT_EQ(get.retry_delay, row.delay);
    }
}

TEST_F(ControlTest, UnknownOrUnterminatedProductsFailInTheStatusField) {
    const ULONG delay = Disk(0)->RetryDelay;
    // "ZQ" and "KT5880" are each one character short of a known name, so a comparison by prefix
    // would accept them. The third fills all eight bytes and leaves no room for a NUL.
    for (const char* product : {"ZQ", "KT5880", "QQQQQQQQ"}) {
        SCOPED_TRACE(product);
        DD_RETRY_DELAY set = {};
        std::memcpy(set.product_id, product, std::strlen(product));
        set.retry_delay = 5;
        // The request itself succeeds even for an unknown product, and the failure stands only in
        // the record's status field. A caller that looks at the request status alone would miss
        // it.
        ASSERT_EQ(client_.Call(DD_IOC_SET_RETRY_DELAY, set).status, STATUS_SUCCESS);
        EXPECT_EQ(set.status, STATUS_INVALID_PARAMETER);
        DD_REPEAT_ERROR get = {};
        std::memcpy(get.product_id, product, std::strlen(product));
        ASSERT_EQ(client_.Call(DD_IOC_GET_REPEAT_ERROR, get).status, STATUS_SUCCESS);
        EXPECT_EQ(get.status, STATUS_INVALID_PARAMETER);
    }
    // None of the failed settings may have reached a disk whose model name is close to the one
    // sent.
    EXPECT_EQ(Disk(0)->RetryDelay, delay);
    // Eight characters without a NUL, control characters among them: read
    // as eight, traced as printable text.
    DD_RETRY_DELAY eight = {};
    std::memcpy(eight.product_id, "KT58800\n", 8);
    eight.retry_delay = 0x7FFFFFFF;
    ASSERT_EQ(client_.Call(DD_IOC_GET_RETRY_DELAY, eight).status, STATUS_SUCCESS);
    // There are two spaces after the name: one belongs to the message, and the other is the line
    // feed, replaced for the trace.
    EXPECT_TRUE(Traced("Device model KT58800  retry delay"));
}

// ---------------------------------------------------------------------------
// Counters

TEST_F(ControlTest, ClearCountersTakesTheSumsOffTheAdapters) {
    struct Row {
        int32_t mode;
        bool selects;
    } rows[] = {{1, false}, {DD_CLEAR_SELECT_COUNTS, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        PadapterInfo port2 = context_->AdapterTable[0];
        PadapterInfo port3 = context_->AdapterTable[1];
        // Disks 1 and 2 are cleared; disks 0 and 3 share the adapters.
        for (ULONG number = 0; number < 4; number++)
            for (ULONG slot : Slots(Disk(number))) {
                // Every path gets the same values, so the sums depend only on how many paths are
                // cleared. ErrorTotal and ErrorCount differ, which shows which of them is taken
                // off the adapter.
                Disk(number)->Paths[slot]->ErrorTotal = 2;
                Disk(number)->Paths[slot]->SelectCount = 10;
                Disk(number)->Paths[slot]->ErrorCount = 1;
            }
        // Start values well above the sums. They are set directly and need not match the paths:
        // the test wants to see a subtraction, where setting the adapter to zero would also wipe
        // out the share of disks 0 and 3.
        port2->ErrorCount = 100;
        port2->SelectCount = 1000;
        port3->ErrorCount = 100;
        port3->SelectCount = 1000;
        DD_CLEAR_COUNTERS request = {7, 1, 2, row.mode};
        ASSERT_EQ(client_.Call(DD_IOC_CLEAR_COUNTERS, request).status, STATUS_SUCCESS);
        EXPECT_EQ(request.result, 0);
        // Two disks, two paths each on each adapter.
        EXPECT_EQ(port2->ErrorCount, 100 - 2 * 2 * 2);
        // Four cleared paths with an ErrorTotal of 2 leave 92. Taking off ErrorCount, which is 1
        // per path, would leave 96.
        EXPECT_EQ(port3->ErrorCount, 100 - 2 * 2 * 2);
        // Select counts are taken off only in the mode that asks for them: 1000 less four times 10
        // is 960. In mode 1 the paths and the adapter both keep theirs, so the two stay
        // consistent.
        EXPECT_EQ(port2->SelectCount, row.selects ? 1000 - 2 * 2 * 10 : 1000);
        EXPECT_EQ(Disk(1)->Paths[0]->ErrorTotal, 0);
        EXPECT_EQ(Disk(1)->Paths[0]->ErrorCount, 0u);
        EXPECT_EQ(Disk(1)->Paths[0]->SelectCount, row.selects ? 0u : 10u);
        EXPECT_EQ(Disk(0)->Paths[0]->ErrorTotal, 2) << "outside the range";
        EXPECT_EQ(Disk(3)->Paths[3]->ErrorTotal, 2);
    }
}

TEST_F(ControlTest, ClearCountersRangesAreClampedToNumbersGiven) {
    // Disks 0 and 3 are the ends of the range given, so watching them is enough to see where the
    // clamp falls. A first number above the last clears nothing, even with the extreme values of
    // the last row, and so does a range that begins at 4.
    struct Row {
        int32_t first, last;
        bool clearsDisk0, clearsDisk3;
    } rows[] = {
        {INT32_MIN, 0, true, false}, {-5, 100000, true, true}, {3, INT32_MAX, false, true},
        {2, 1, false, false},        {4, 10, false, false},    {INT32_MAX, INT32_MIN, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.first << " - " << row.last);
        // Set again for every row, because an earlier row may have cleared them.
        Disk(0)->Paths[0]->ErrorTotal = 1;
        Disk(3)->Paths[0]->ErrorTotal = 1;
        DD_CLEAR_COUNTERS request = {0, row.first, row.last, 1};
        // An empty range is no error: the request succeeds and simply clears nothing.
        ASSERT_EQ(client_.Call(DD_IOC_CLEAR_COUNTERS, request).status, STATUS_SUCCESS);
        EXPECT_EQ(Disk(0)->Paths[0]->ErrorTotal, row.clearsDisk0 ? 0 : 1);
        EXPECT_EQ(Disk(3)->Paths[0]->ErrorTotal, row.clearsDisk3 ? 0 : 1);
    }
}

TEST_F(ControlTest, PerfCountersOnlyForThePerformanceDeviceWhileCollecting) {
    PMPDISK disk = Disk(1);
    disk->Paths[2]->PerfReads = 5;
    // Needs more than 32 bits, so a rate cut to a ULONG on its way would come back as 0.
    disk->Paths[2]->PerfWriteBytesPerSec = 1ull << 40;
    // Sends a record filled with 0xA5, with the device number in its first four bytes, and returns
    // it together with the reply. Equal buffers mean that the driver wrote nothing, which a zeroed
    // record could not show.
    auto ask = [&](int32_t number) {
        std::vector<uint8_t> record(sizeof(DD_PERF_COUNTERS), 0xA5);
        std::memcpy(record.data(), &number, 4);
        ControlReply reply =
            client_.Send(DD_IOC_GET_PERF_COUNTERS, record.data(), (ULONG)record.size(), (ULONG)record.size());
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, record.size());
        return std::make_pair(record, reply.out);
    };
    {
        // The request succeeds but changes nothing, so a caller cannot tell from the status
        // whether counters were filled in.
        auto [sent, got] = ask(1);
        EXPECT_EQ(sent, got) << "collection is off";
    }
    int32_t device = 1, on = 1;
    // Counters need both settings: the device chosen here and collection turned on. The next two
    // blocks change only the number asked for, first another device and then this one.
    ASSERT_EQ(client_.Send(DD_IOC_SET_PERF_DEVICE, &device, 4, 4).status, STATUS_SUCCESS);
    ASSERT_EQ(client_.Send(DD_IOC_SET_PERF_COLLECTION, &on, 4, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(ReadNoFence(&gGmPerfCollection), 1);
    {
        auto [sent, got] = ask(0);
        EXPECT_EQ(sent, got) << "another device";
    }
    {
        auto [sent, got] = ask(1);
        DD_PERF_COUNTERS counters;
        std::memcpy(&counters, got.data(), sizeof(counters));
        EXPECT_EQ(counters.path[2].reads, 5u);
        EXPECT_EQ(counters.path[2].write_bytes_per_sec, 1ull << 40);
        EXPECT_EQ(counters.path[0].reads, disk->Paths[0]->PerfReads);
        // Entry 4 is the first past the disk's four paths. It begins after the 8-byte head and
        // four entries, and must still hold the bytes that were sent.
        EXPECT_EQ(0,
                  std::memcmp(&counters.path[4], &sent[8 + 4 * sizeof(DD_PATH_PERF)], sizeof(DD_PATH_PERF)))
            << "unused slots keep the caller's bytes";
    }
    // Collection is a global switch, so it is turned off again for the tests that follow.
    int32_t off = 0;
    ASSERT_EQ(client_.Send(DD_IOC_SET_PERF_COLLECTION, &off, 4, 4).status, STATUS_SUCCESS);
}

// A counters request while the paths count I/O, as the collector of the
// performance provider polls under load: the counts are read whole while
// the request road adds to them (ThreadSanitizer sees a plain read here).
TEST_F(ControlTest, ConcurrentPerfCountersReadWhilePathsCount) {
    PMPDISK disk = Disk(1);
    int32_t device = 1, on = 1, off = 0;
    ASSERT_EQ(client_.Send(DD_IOC_SET_PERF_DEVICE, &device, 4, 4).status, STATUS_SUCCESS);
    ASSERT_EQ(client_.Send(DD_IOC_SET_PERF_COLLECTION, &on, 4, 4).status, STATUS_SUCCESS);
    // The count may not start at zero, so the final check adds to this value.
    const ULONG readsBefore = disk->Paths[2]->PerfReads;
    constexpr int kCounts = 2000;
    // This thread adds to the counter without any lock while the main thread sends requests. The
    // cast is needed because the interlocked call takes a volatile LONG and the field is unsigned.
    std::thread road([&] {
        for (int i = 0; i < kCounts; i++) {
            // What the request road does as a read starts on the path.
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&disk->Paths[2]->PerfReads));
        }
    });
    // The counter only grows, so each of the 200 replies must be at least as large as the one
    // before. How many increments fall between two requests does not matter, which keeps the check
    // independent of timing.
    ULONG last = 0;
    for (int i = 0; i < 200; i++) {
        DD_PERF_COUNTERS counters = {};
        counters.device_number = 1;
        ControlReply reply = client_.Call(DD_IOC_GET_PERF_COUNTERS, counters);
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_GE(counters.path[2].reads, last); // never backwards
        last = counters.path[2].reads;
    }
    road.join();
    // Checked after the join, when all 2000 increments are done. It shows that the requests only
    // read the counter and did not reset it.
    EXPECT_EQ(disk->Paths[2]->PerfReads, readsBefore + kCounts);
    ASSERT_EQ(client_.Send(DD_IOC_SET_PERF_COLLECTION, &off, 4, 4).status, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Trace

TEST_F(ControlTest, TraceLevelTable) {
    const LONG saved = ReadNoFence(&gGmTraceFlags);
    ULONG one = 1;
    // The request is refused while "traceflag" is missing or 0, so a nonzero value has to be there
    // before the rows can succeed.
    ASSERT_EQ(GmRegSetDword(context_->RegistryPath.Buffer, u"traceflag", &one), STATUS_SUCCESS);
    const ULONG all = DL_IO_TRC | DL_IOCTL_TRC | DL_CFG_TRC;
    // The bits are not simply copied from the level. IO and CFG together turn on only IO, while
    // all three together turn on all three. An extra bit beside a known one is ignored, but 0x10,
    // which holds none of the three, is refused.
    struct Row {
        ULONG level;
        NTSTATUS status;
        ULONG on, off; // bits after the request, from a word with none of the three
    } rows[] = {
        {0, STATUS_SUCCESS, 0, all},
        {all, STATUS_SUCCESS, all, 0},
        {DL_IO_TRC | DL_CFG_TRC, STATUS_SUCCESS, DL_IO_TRC, DL_CFG_TRC | DL_IOCTL_TRC},
        {DL_IOCTL_TRC, STATUS_SUCCESS, DL_IOCTL_TRC, DL_IO_TRC | DL_CFG_TRC},
        {DL_CFG_TRC | 1, STATUS_SUCCESS, DL_CFG_TRC, DL_IO_TRC | DL_IOCTL_TRC},
        {0x10, STATUS_INVALID_PARAMETER, 0, all},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.level);
        // Every row starts with the three bits clear and the rest of the word untouched. Otherwise
        // a bit left on by an earlier row could satisfy this one.
        InterlockedAnd(&gGmTraceFlags, ~(LONG)all);
        const ControlReply reply = client_.Send(DD_IOC_SET_TRACE_LEVEL, &row.level, 4, 4);
        EXPECT_EQ(reply.status, row.status);
        const ULONG flags = (ULONG)ReadNoFence(&gGmTraceFlags);
        EXPECT_EQ(flags & row.on, row.on);
        EXPECT_EQ(flags & row.off, 0u);
        ULONG stored = 0;
        ASSERT_EQ(GmRegGetDword(context_->RegistryPath.Buffer, u"traceflag", &stored), STATUS_SUCCESS);
        // On success the registry holds the whole flag word and not the level that was sent, so
        // the two are compared directly.
        if (NT_SUCCESS(row.status)) {
            EXPECT_EQ(stored, flags);
        }
    }
    // "traceflag" 0 refuses and changes nothing.
    ULONG zero = 0;
    ASSERT_EQ(GmRegSetDword(context_->RegistryPath.Buffer, u"traceflag", &zero), STATUS_SUCCESS);
    InterlockedAnd(&gGmTraceFlags, ~(LONG)all);
    EXPECT_EQ(client_.Send(DD_IOC_SET_TRACE_LEVEL, &all, 4, 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ((ULONG)ReadNoFence(&gGmTraceFlags) & all, 0u);
    // Restores the flags for later tests, since the word is global.
    InterlockedExchange(&gGmTraceFlags, saved);
}

// The record is sent with a made-up trace address, and a successful reply must show 0 there:
// neither the value sent nor one of the driver's own. The flags are checked only for the command
// that asks for them.
TEST_F(ControlTest, TraceCommandNeverReturnsAKernelAddress) {
    for (int32_t command : {DD_TRACE_GET_FLAGS, DD_TRACE_CLEAR, DD_TRACE_REPORT, DD_TRACE_REPORT_AND_CLEAR}) {
        SCOPED_TRACE(command);
        std::vector<uint8_t> record(80, 0xEE); // callers may pass more
        DD_TRACE_ARGS args = {};
        args.command = command;
        args.trace_address = 0x1234;
        args.report_address = 0; // no buffer
        args.bytes_requested = 0;
        std::memcpy(record.data(), &args, sizeof(args));
        ControlReply reply = client_.Send(DD_IOC_TRACE_COMMAND, record.data(), 80, 80);
        // A report needs a buffer to write to, and address 0 with length 0 names none. The request
        // is refused, so there is no reply to look at and the loop goes on.
        if (command == DD_TRACE_REPORT || command == DD_TRACE_REPORT_AND_CLEAR) {
            EXPECT_EQ(reply.status, STATUS_INSUFFICIENT_RESOURCES); // the buffer is not mapped
            continue;
        }
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        DD_TRACE_ARGS out;
        std::memcpy(&out, reply.out.data(), sizeof(out));
        EXPECT_EQ(out.trace_address, 0u);
        if (command == DD_TRACE_GET_FLAGS) {
            EXPECT_EQ(out.flags, (uint32_t)ReadNoFence(&gGmTraceFlags));
        }
        EXPECT_EQ(reply.out[70], 0xEE) << "bytes past the record are not the driver's";
    }
}

TEST_F(ControlTest, LogTimeNotesAreTracedAsPrintableText) {
    // The carriage return and the line feed each become one space, hence the two spaces between
    // the words. The kind selects only the text before the time, and an unknown kind such as 9
    // still gets a general one.
    struct Row {
        int32_t kind;
        const char* expected;
    } rows[] = {
        {0, "CURRENT LOCAL DATE and TIME is 12/16 one  two"},
        {1, "QVXSrv started at 12/16 one  two"},
        {2, "QVXSrv Reclaimation started at 12/16 one  two"},
        {9, "LOCAL DATE and TIME is 12/16 one  two"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        DD_TIME_NOTE note = {};
        note.kind = row.kind;
        std::strcpy(note.text, "12/16 one\r\ntwo");
        ASSERT_EQ(client_.Call(DD_IOC_LOG_TIME, note).status, STATUS_SUCCESS);
        EXPECT_TRUE(Traced(row.expected));
    }
    // A text without a NUL ends at the record's last byte.
    DD_TIME_NOTE full;
    // Fills the whole record, so no NUL can be found anywhere in the text. The kind is set
    // afterwards because the fill has overwritten it too.
    std::memset(&full, 'z', sizeof(full));
    full.kind = 0;
    ASSERT_EQ(client_.Call(DD_IOC_LOG_TIME, full).status, STATUS_SUCCESS);
    // The driver puts the terminator in the last byte of the text, and the caller sees it because
    // the record is handed back.
    EXPECT_EQ(full.text[247], 0);
}

// ---------------------------------------------------------------------------
// Fixed path and port groups

TEST_F(ControlTest, FixedPathRoundTripAndBadSlots) {
    // The fields are the device number, the path slot and the enable value, in that order.
    DD_FIXED_PATH set = {2, 3, 1, {}};
    ASSERT_EQ(client_.Call(DD_IOC_SET_FIXED_PATH, set).status, STATUS_SUCCESS);
    EXPECT_EQ(Disk(2)->FixedPathEnabled, 1);
    EXPECT_EQ(Disk(2)->FixedPath, 3u);
    // The slot and the enable value sent differ from those expected, so a reply that left the
    // record alone would fail.
    DD_FIXED_PATH get = {2, 0, 7, {}};
    ASSERT_EQ(client_.Call(DD_IOC_GET_FIXED_PATH, get).status, STATUS_SUCCESS);
    EXPECT_EQ(get.enable, 1);
    EXPECT_EQ(get.path_slot, 3);
    // 32 is the first number past the slots 0 to 31. The other two are a negative slot and one far
    // outside.
    for (int32_t slot : {32, -1, INT32_MAX}) {
        DD_FIXED_PATH bad = {2, slot, 1, {}};
        EXPECT_EQ(client_.Call(DD_IOC_SET_FIXED_PATH, bad).status, STATUS_INVALID_PARAMETER);
    }
    DD_FIXED_PATH other = {2, 1, 2, {}}; // enable is 1 only when it is 1
    ASSERT_EQ(client_.Call(DD_IOC_SET_FIXED_PATH, other).status, STATUS_SUCCESS);
    EXPECT_EQ(Disk(2)->FixedPathEnabled, 0);
    // A device that is not active is no error here: the request succeeds and sets nothing. The
    // slot of disk 2 is still the 1 from the request before, which also shows that a slot is kept
    // when the enable value is not 1.
    DD_FIXED_PATH inactive = {40, 1, 1, {}};
    ASSERT_EQ(client_.Call(DD_IOC_SET_FIXED_PATH, inactive).status, STATUS_SUCCESS);
    EXPECT_EQ(Disk(2)->FixedPath, 1u);
}

TEST_F(ControlTest, ExecuteRtpgMarksTheFirstPathOfEachDiskWhenOpen) {
    PMPDISK dead = Disk(1);
    // The first path of disk 1 is made dead, so that one disk shows what happens when the first
    // path cannot be used.
    ASSERT_EQ(GmSetPathState(context_, dead->Paths[0], PathDead), STATUS_SUCCESS);
    for (ULONG n = 0; n < 4; n++)
        for (ULONG slot : Slots(Disk(n)))
            Disk(n)->Paths[slot]->PortGroupMarker = 0;
    uint8_t byte = 0;
    // One byte of input is enough and no output is asked for, since the request has no record.
    ASSERT_EQ(client_.Send(DD_IOC_EXECUTE_RTPG, &byte, 1, 0).status, STATUS_SUCCESS);
    for (ULONG n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        // On disk 1 no path is marked: the request does not move on to the next open one. On the
        // other disks only slot 0 gets the 254, and slot 1 stays at 0.
        EXPECT_EQ(Disk(n)->Paths[0]->PortGroupMarker, n == 1 ? 0u : 254u);
        EXPECT_EQ(Disk(n)->Paths[1]->PortGroupMarker, 0u);
    }
}

// ---------------------------------------------------------------------------
// The host agent's events

using ControlEventTest = ControlTest;

TEST_F(ControlEventTest, RegisterResetAndClearEachEvent) {
    struct Row {
        ULONG reg, clear;
        // A pointer to the context field that holds the event, so one loop body can check all
        // three registrations.
        PKEVENT DsmContext::*kept;
        const char* clearedText;
    } rows[] = {
        {PS_WINDOWS_REGEVENT, PS_WINDOWS_CLEAREVENT, &DsmContext::DeviceChangeEvent,
         "PS_WINDOWS_CLEAREVENT, event has been cleared"},
        {PS_NDVM_SETEVENT, PS_NDVM_CLEAREVENT, &DsmContext::NdvmEvent,
         "PS_NDVM_CLEAREVENT, event has been cleared"},
        {DD_IOC_QVXSRV_STARTUP, PS_WINDOWS_TRACE_CLEAREVENT, &DsmContext::TraceFullEvent,
         "PS_WINDOWS_TRACE_CLEAREVENT, event has already been cleared"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(DdIoctlName(row.reg));
        uint64_t first = events_.New();
        uint64_t second = events_.New();
        ASSERT_EQ(Register(row.reg, first), STATUS_SUCCESS);
        PKEVENT kept = context_->*row.kept;
        ASSERT_NE(kept, nullptr);
        // The event is set through the driver's pointer and looked for through the caller's
        // handle, which shows that both mean the same object. Take also leaves the first event
        // unsignalled, as the check after the second registration needs.
        KeSetEvent(kept, IO_NO_INCREMENT, FALSE);
        EXPECT_TRUE(events_.Take(first)) << "the kept event is the caller's";
        // A new registration replaces the event and lets go of the old one
        // (the ledger at the end shows no reference left behind).
        ASSERT_EQ(Register(row.reg, second), STATUS_SUCCESS);
        // The field has to be read again: the pointer taken before belongs to the replaced event,
        // on which the driver no longer holds a reference.
        kept = context_->*row.kept;
        KeSetEvent(kept, IO_NO_INCREMENT, FALSE);
        EXPECT_TRUE(events_.Signalled(second));
        EXPECT_FALSE(events_.Signalled(first));
        // The trace ring has its own copy of this one pointer. It must follow each registration
        // and each clear, or the ring would set an event that was already released.
        if (row.reg == DD_IOC_QVXSRV_STARTUP) {
            EXPECT_EQ(gGmTrace.Event, kept);
        }
        // A reset only takes the signal away. The event stays registered, so the clear below still
        // finds it.
        if (row.reg == PS_NDVM_SETEVENT) {
            EXPECT_EQ(Clear(PS_WINDOWS_NDVM_RESETEVENT), STATUS_SUCCESS);
            EXPECT_FALSE(events_.Signalled(second));
            EXPECT_EQ(KeReadStateEvent(kept), 0);
        }
        EXPECT_EQ(Clear(row.clear), STATUS_SUCCESS);
        EXPECT_EQ(context_->*row.kept, nullptr);
        if (row.reg == DD_IOC_QVXSRV_STARTUP) {
            EXPECT_EQ(gGmTrace.Event, nullptr);
        }
        // The second clear finds nothing kept and is refused. The trace is searched after both
        // clears, so the text of either one counts.
        EXPECT_EQ(Clear(row.clear), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(Traced(row.clearedText));
    }
    EXPECT_EQ(Clear(PS_WINDOWS_NDVM_RESETEVENT), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlEventTest, TheRingSetsTheRegisteredTraceEventOnceFilling) {
    // The trace flags decide what is recorded. These two are turned on so that the messages below
    // really go into the ring.
    const LONG saved = InterlockedOr(&gGmTraceFlags, (LONG)(DD_TRACE_COMMON | DD_TRACE_DEBUG));
    uint64_t handle = events_.New();
    ASSERT_EQ(Register(DD_IOC_QVXSRV_STARTUP, handle), STATUS_SUCCESS);
    PKEVENT event = context_->TraceFullEvent;
    // From here on the event can only be set by the ring filling up. The loop stops as soon as
    // that happens, or after a thousand entries, in which case the next check fails.
    KeClearEvent(event);
    // Each entry is some 100 bytes: a thousand pass the mark.
    for (int i = 0; i < 1000 && KeReadStateEvent(event) == 0; i++)
        GmTraceMessage("filling the ring for the host agent, entry %d of a thousand, with some words more",
                       i);
    EXPECT_EQ(KeReadStateEvent(event), 1);
    EXPECT_TRUE(events_.Signalled(handle));
    EXPECT_EQ(Clear(PS_WINDOWS_TRACE_CLEAREVENT), STATUS_SUCCESS);
    InterlockedExchange(&gGmTraceFlags, saved);
}

// Registrations of the trace event from several programs at once, while
// the driver-wide lock is held elsewhere so that they queue up behind it:
// after each round the ring writer holds the very event the driver keeps
// (and holds a reference on), never one a later registration let go of.
TEST_F(ControlEventTest, ConcurrentTraceRegistrationsLeaveTheRingOnTheKeptEvent) {
    constexpr ULONG kThreads = 4;
    constexpr ULONG kRounds = 64;
    std::vector<uint64_t> handles;
    for (ULONG t = 0; t < kThreads; t++)
        handles.push_back(events_.New());
    // Counts registrations begun over the whole run and is never reset, so the main thread waits
    // for 4 in the first round, 8 in the second and 256 in the last.
    std::atomic<ULONG> started{0};
    std::atomic<ULONG> failed{0};
    // One place for each registering thread and one for the main thread. Every round passes the
    // barrier twice: once to begin with the lock held, and once when all registrations are done. A
    // thread that left early would block all the others.
    std::barrier<> sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (ULONG round = 0; round < kRounds; round++) {
                sync.arrive_and_wait(); // the driver-wide lock is held
                started++;
                if (Register(DD_IOC_QVXSRV_STARTUP, handles[t]) != STATUS_SUCCESS)
                    failed++;
                sync.arrive_and_wait(); // every registration is done
            }
        });
    }
    ULONG mismatches = 0;
    for (ULONG round = 0; round < kRounds; round++) {
        KIRQL irql;
        // Taken before the barrier opens, so no registration of this round can pass the lock
        // before the main thread releases it.
        KeAcquireSpinLock(&context_->Lock, &irql);
        sync.arrive_and_wait();
        // Give the registrations time to reach the lock; the outcome does
        // not depend on how far they got.
        while (started.load() < kThreads * (round + 1))
            std::this_thread::yield();
        // The counter is raised just before the call into the driver, so the threads get some more
        // time to arrive at the lock.
        for (int i = 0; i < 1000; i++)
            std::this_thread::yield();
        KeReleaseSpinLock(&context_->Lock, irql);
        // After this no registration runs until the next round begins, so both pointers can be
        // compared without a lock.
        sync.arrive_and_wait();
        if (gGmTrace.Event != context_->TraceFullEvent)
            mismatches++;
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(mismatches, 0u);
    // The kept event is one of the callers' and still theirs to be set.
    PKEVENT kept = context_->TraceFullEvent;
    ASSERT_NE(kept, nullptr);
    KeSetEvent(kept, IO_NO_INCREMENT, FALSE);
    // Exactly one caller may see the signal. None would mean that the kept pointer is no caller's
    // event, and more than one that the handles are not separate events. Registering does not
    // signal anything, so the earlier rounds add nothing.
    ULONG signalled = 0;
    for (uint64_t handle : handles)
        signalled += events_.Take(handle) ? 1 : 0;
    EXPECT_EQ(signalled, 1u);
    EXPECT_EQ(Clear(PS_WINDOWS_TRACE_CLEAREVENT), STATUS_SUCCESS);
    EXPECT_EQ(gGmTrace.Event, nullptr);
}

TEST_F(ControlEventTest, HandlesThatAreNoEventsAreRefused) {
    // A good registration comes first, so there is something that a refused one could wrongly
    // replace or release.
    ASSERT_EQ(Register(PS_WINDOWS_REGEVENT, events_.New()), STATUS_SUCCESS);
    PKEVENT kept = context_->DeviceChangeEvent;
    // An open handle of the wrong type: the client's handle on the control device.
    const uint64_t file = (uint64_t)(uintptr_t)client_.Handle();
    const uint64_t event = events_.New();
    for (ULONG code : {PS_WINDOWS_REGEVENT, PS_NDVM_SETEVENT, DD_IOC_QVXSRV_STARTUP}) {
        SCOPED_TRACE(DdIoctlName(code));
        // Three different reasons, each with its own status: a number that is no open handle, an
        // open handle that is no event, and a real event opened without the right to set it. The
        // status from the handle lookup is passed on unchanged.
        EXPECT_EQ(Register(code, 0x7FFF0004), STATUS_INVALID_HANDLE);
        EXPECT_EQ(Register(code, file), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(Register(code, event, SYNCHRONIZE), STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(context_->DeviceChangeEvent, kept) << "a refused registration keeps the old event";
    // This field had no event before, so a refused registration must leave it null.
    EXPECT_EQ(context_->NdvmEvent, nullptr);
    EXPECT_TRUE(Traced("PS_WINDOWS_REGEVENT failed, status 0xc0000008"));
}

TEST_F(ControlEventTest, EventsStillRegisteredAtUnloadAreReleased) {
    ASSERT_EQ(Register(PS_WINDOWS_REGEVENT, events_.New()), STATUS_SUCCESS);
    ASSERT_EQ(Register(PS_NDVM_SETEVENT, events_.New()), STATUS_SUCCESS);
    ASSERT_EQ(Register(DD_IOC_QVXSRV_STARTUP, events_.New()), STATUS_SUCCESS);
    // The client goes before the unload, and none of the three events is cleared first. Letting
    // them go is therefore left entirely to the unload.
    client_.Close();
    EXPECT_EQ(mpio_->UnloadDsm(), "");
    EXPECT_EQ(gGmTrace.Event, nullptr) << "the ring writer no longer holds the trace event";
}

// ---------------------------------------------------------------------------
// Pass-through

TEST_F(ControlTest, PassThroughRefusals) {
    const LONG saved = InterlockedOr(&gGmTraceFlags, (LONG)DL_IOCTL_TRC);
    // Each row has one thing wrong and the rest in order, so the status belongs to that one cause.
    // Slot 5 lies within the array but holds no path, which gives STATUS_DEVICE_NOT_CONNECTED,
    // while slot 32 is outside it and an invalid parameter. An output of 55 is one byte short of
    // the header.
    struct Row {
        const char* what;
        int32_t device, slot;
        ULONG in, out;
        NTSTATUS status;
    } rows[] = {
        {"negative device", -1, 0, 624, 624, STATUS_INVALID_PARAMETER},
        {"negative slot", 0, -1, 624, 624, STATUS_INVALID_PARAMETER},
        {"slot past the array", 0, 32, 624, 624, STATUS_INVALID_PARAMETER},
        {"inactive device", 9, 0, 624, 624, STATUS_INVALID_PARAMETER},
        {"input of 100", 0, 0, 100, 624, STATUS_BUFFER_TOO_SMALL},
        {"output below the header", 0, 0, 624, 55, STATUS_BUFFER_TOO_SMALL},
        {"empty slot", 0, 5, 624, 624, STATUS_DEVICE_NOT_CONNECTED},
        {"no block described", 0, 0, 624, 624, STATUS_INVALID_PARAMETER},
        {"output past the record", 0, 0, 700, 700, STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PS_PASSTHRU_REQUEST request = {};
        request.device_number = row.device;
        request.path_slot = row.slot;
        // Never smaller than the record, so the copy below fits even when a row sends only 100
        // bytes. For the row of 700 the bytes past the record are zero.
        std::vector<uint8_t> bytes(std::max<size_t>(row.in, sizeof(request)), 0);
        std::memcpy(bytes.data(), &request, sizeof(request));
        ControlReply reply = client_.Send(PS_WINDOWS_PASSTHRU, bytes.data(), row.in, row.out);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.information, 0u);
    }
    EXPECT_TRUE(Traced("PS_WINDOWS_PASSTHRU: device not found."));
    InterlockedExchange(&gGmTraceFlags, saved);
}

} // namespace

namespace {

using driver_test::ControlReply;
using driver_test::ControlTest;

// A pass-through request of one CDB, data in at 96, sense at 64.
PS_PASSTHRU_REQUEST PassThrough(int32_t device, int32_t slot, std::initializer_list<uint8_t> cdb,
                                ULONG length) {
    // Starts from zero, so every field not set here, including the data area and the unused CDB
    // bytes, is 0. Callers change single fields afterwards to make a writing or a faulty request.
    PS_PASSTHRU_REQUEST request = {};
    request.device_number = device;
    request.path_slot = slot;
    DD_SCSI_PASS_THROUGH& spt = request.block.spt;
    spt.Length = sizeof(DD_SCSI_PASS_THROUGH);
    // The CDB must fit the array in the header, since the copy does not check it. The longest one
    // used here has 10 bytes.
    spt.CdbLength = (uint8_t)cdb.size();
    std::copy(cdb.begin(), cdb.end(), spt.Cdb);
    spt.SenseInfoLength = DD_PASSTHRU_SENSE_LENGTH;
    spt.SenseInfoOffset = DD_PASSTHRU_SENSE_OFFSET;
    spt.DataBufferOffset = DD_PASSTHRU_DATA_OFFSET;
    spt.DataTransferLength = length;
    // Reading is the default; a command that sends data has to change the direction itself.
    spt.DataIn = SCSI_IOCTL_DATA_IN;
    spt.TimeOutValue = 10;
    return request;
}

TEST_F(ControlTest, PassThroughInquiryRepliesFromTheRecordsFirstByte) {
    PMPDISK disk = Disk(1);
    // Opcode 0x12 is INQUIRY, and its allocation length of 36 matches the transfer length. The
    // reply needs the 96 bytes before the data as well, so the output is 132 bytes.
    PS_PASSTHRU_REQUEST request = PassThrough(1, 2, {0x12, 0, 0, 0, 36, 0}, 36);
    ControlReply reply = client_.Send(PS_WINDOWS_PASSTHRU, &request, sizeof(request), 96 + 36);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 96u + 36u);
    DD_SCSI_PASS_THROUGH header;
    // The header is read from the first byte of the reply. In the request it comes after the
    // device number and the slot, so the two layouts differ and the offsets 64 and 96 count from
    // the start of the reply.
    std::memcpy(&header, reply.out.data(), sizeof(header));
    EXPECT_EQ(header.ScsiStatus, 0);
    EXPECT_EQ(header.DataTransferLength, 36u);
    // Bytes 8 to 15 of inquiry data are the vendor and the product follows, so these 16 bytes
    // cover the vendor and the first half of the product.
    EXPECT_EQ(0, std::memcmp(reply.out.data() + 96 + 8, disk->InquiryData + 8, 16)) << "vendor and product";
}

TEST_F(ControlTest, PassThroughCheckConditionIsASuccessWithSense) {
    // An opcode the disk does not know, with no data to transfer. An output of 96 bytes is then
    // enough for the header and the sense area.
    PS_PASSTHRU_REQUEST request = PassThrough(0, 0, {0xFF, 0, 0, 0, 0, 0}, 0);
    ControlReply reply = client_.Send(PS_WINDOWS_PASSTHRU, &request, sizeof(request), 96);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    DD_SCSI_PASS_THROUGH header;
    std::memcpy(&header, reply.out.data(), sizeof(header));
    // SCSI status 2 is CHECK CONDITION. The request still succeeds, because the command reached
    // the disk and was answered; the caller has to look at this field to learn of the failure.
    EXPECT_EQ(header.ScsiStatus, 2);
    EXPECT_GT(header.SenseInfoLength, 0);
    // The sense data begins at 64, and the low four bits of its third byte are the sense key.
    EXPECT_EQ(reply.out[64 + 2] & 0x0F, 5) << "ILLEGAL REQUEST";
}

// The key tool's requests: the whole record in, 352 bytes back for a command
// that reads, 120 for one that writes its 24-byte parameter list.
TEST_F(ControlTest, PassThroughRepliesOfTheKeyTool) {
    // Opcode 0x5E is PERSISTENT RESERVE IN with the action READ KEYS. The allocation length 0x0100
    // in bytes 7 and 8 is 256, and with the 96 bytes before the data that gives the 352.
    PS_PASSTHRU_REQUEST read = PassThrough(0, 0, {0x5E, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 256);
    ControlReply reply = client_.Send(PS_WINDOWS_PASSTHRU, &read, sizeof(read), 352);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 352u);
    DD_SCSI_PASS_THROUGH header;
    std::memcpy(&header, reply.out.data(), sizeof(header));
    EXPECT_EQ(header.ScsiStatus, 0);
    // The transfer length is lowered from the 256 allowed to what the disk sent: four bytes of
    // generation and four of list length. The reply still reports all 352 bytes.
    EXPECT_EQ(header.DataTransferLength, 8u) << "generation and an empty key list";

    const uint8_t key[8] = {0x11, 0x22, 0, 0, 0, 0, 0, 0x01};
    // Opcode 0x5F is PERSISTENT RESERVE OUT, and action 6 registers a key without asking for the
    // old one. Its parameter list is 24 bytes long, so the reply is 96 + 24 = 120.
    PS_PASSTHRU_REQUEST reg = PassThrough(0, 0, {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0}, 24);
    reg.block.spt.DataIn = SCSI_IOCTL_DATA_OUT;
    // The new key belongs in bytes 8 to 15 of the parameter list. The first eight bytes, for the
    // key held so far, stay zero.
    std::memcpy(reg.block.data + 8, key, sizeof(key));
    reply = client_.Send(PS_WINDOWS_PASSTHRU, &reg, sizeof(reg), 120);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 120u);
    std::memcpy(&header, reply.out.data(), sizeof(header));
    EXPECT_EQ(header.ScsiStatus, 0);
    EXPECT_EQ(header.DataTransferLength, 24u);
    // Built afresh from the key and not compared with the request, so the expected bytes do not
    // depend on the buffer that was sent.
    uint8_t list[24] = {};
    std::memcpy(list + 8, key, sizeof(key));
    EXPECT_EQ(0, std::memcmp(reply.out.data() + 96, list, sizeof(list))) << "the list that was sent";
}

TEST_F(ControlTest, PassThroughRefusesShortInputsAndSlotsPastTheArray) {
    const PS_PASSTHRU_REQUEST good = PassThrough(0, 0, {0x12, 0, 0, 0, 36, 0}, 36);
    std::vector<uint8_t> bytes(sizeof(good));
    std::memcpy(bytes.data(), &good, sizeof(good));
    // Every length from one byte up to one less than the record is tried, with contents that would
    // be valid in full. Only 16 stands out, because it ends exactly where the block begins and is
    // judged as a request without a block.
    for (ULONG in = 1; in < sizeof(PS_PASSTHRU_REQUEST); ++in) {
        SCOPED_TRACE(in);
        const ControlReply reply = client_.Send(PS_WINDOWS_PASSTHRU, bytes.data(), in, 352);
        EXPECT_EQ(reply.status, in == 16 ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(reply.information, 0u);
    }
    // 32 is the first slot past the array. Both output lengths of the key tool are used, since the
    // slot has to be refused whatever the reply length.
    for (const int32_t slot : {32, 33, 100, 0x7FFFFFFF}) {
        SCOPED_TRACE(slot);
        PS_PASSTHRU_REQUEST request = good;
        request.path_slot = slot;
        for (const ULONG out : {352u, 120u}) {
            const ControlReply reply = client_.Send(PS_WINDOWS_PASSTHRU, &request, sizeof(request), out);
            EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(reply.information, 0u);
        }
    }
}

TEST_F(ControlTest, PassThroughRefusesDeadPathsAndBlocksThatOverreach) {
    PMPDISK disk = Disk(0);
    ASSERT_EQ(GmSetPathState(context_, disk->Paths[1], PathDead), STATUS_SUCCESS);
    // The request is valid in itself and differs from the working inquiry only in its path. A dead
    // path gets the same status as an empty slot.
    PS_PASSTHRU_REQUEST dead = PassThrough(0, 1, {0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_EQ(client_.Send(PS_WINDOWS_PASSTHRU, &dead, sizeof(dead), 132).status,
              STATUS_DEVICE_NOT_CONNECTED);

    // Each row spoils one field of a working request. Offsets 4 and 8 would fall into the header.
    // A transfer of 600 from offset 96 would end at 696, and 36 bytes from offset 600 at 636, both
    // past the 624-byte record. 33 bytes of sense and a CDB of 17 are one more than is allowed.
    struct Row {
        const char* what;
        void (*spoil)(DD_SCSI_PASS_THROUGH&);
    } rows[] = {
        {"data past the block", [](DD_SCSI_PASS_THROUGH& s) { s.DataTransferLength = 600; }},
        {"data offset past the block", [](DD_SCSI_PASS_THROUGH& s) { s.DataBufferOffset = 600; }},
        {"data over the header", [](DD_SCSI_PASS_THROUGH& s) { s.DataBufferOffset = 8; }},
        {"sense too long", [](DD_SCSI_PASS_THROUGH& s) { s.SenseInfoLength = 33; }},
        {"sense over the header", [](DD_SCSI_PASS_THROUGH& s) { s.SenseInfoOffset = 4; }},
        {"sense past the block", [](DD_SCSI_PASS_THROUGH& s) { s.SenseInfoOffset = 600; }},
        {"CDB of 17", [](DD_SCSI_PASS_THROUGH& s) { s.CdbLength = 17; }},
        {"header of another length", [](DD_SCSI_PASS_THROUGH& s) { s.Length = 44; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for every row, so only one field is wrong at a time. The input and output
        // lengths are correct, which leaves the block itself as the cause of the refusal.
        PS_PASSTHRU_REQUEST request = PassThrough(0, 0, {0x12, 0, 0, 0, 36, 0}, 36);
        row.spoil(request.block.spt);
        EXPECT_EQ(client_.Send(PS_WINDOWS_PASSTHRU, &request, sizeof(request), 624).status,
                  STATUS_INVALID_PARAMETER);
    }
}

} // namespace

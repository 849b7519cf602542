// The request road without MPIO: categorize over the kinds of request and
// system versions, the completion context from GmSetCompletion to
// GmRequestComplete and the counters it must leave balanced, giving up a
// failover group, and the two request classifiers.
//
//   path s:  port s + 1  ->  target s  ->  LUN 0, one failover group each
#include "pathselect_fixture.h"

#include <set>
#include <thread>
#include <vector>

#include <scsi.h>

#include "entry.h"
#include "interpret.h"
#include "manual.h"
#include "request.h"
#include "road_fixture.h"

#include "eventlog.h"

namespace {

using driver_test::Printed;
using topology_test::FakeIrp;
using topology_test::MakeSrb;

// Dispatch and Complete stand for the two ends of a request's life as MPIO sees it. Dispatch lets
// GmSetCompletion fill in the routine and context, and Complete calls that routine. Between the
// two a test writes the outcome into SrbStatus, because completion judges the request by it. Paths
// are named by slot, counted from 0.
class RoadTest : public topology_test::PathSelectTest {
protected:
    void SetUp() override {
        // A fatal failure inside the base SetUp returns from that function alone. The macro turns
        // it into a return here too, so nothing below works on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(PathSelectTest::SetUp());
        // Several tests look for trace text, so the trace classes they read are switched on before
        // a request runs.
        SetTraceFlags(DD_TRACE_CONSOLE | DL_IO_TRC | DL_IO_ERR | DL_IOCTL_TRC | DL_FAILOVER_TRC | DL_ERR_TRC |
                      DL_INFO_TRC);
        // gOSVersion is a global that the categorize test overwrites for each case. The value is
        // kept here so that TearDown can put it back and later tests do not inherit the last
        // case's version.
        savedVersion_ = gOSVersion;
    }

    void TearDown() override {
        gOSVersion = savedVersion_;
        PathSelectTest::TearDown();
    }

    // MPIO's first dispatch of a request on a slot: the completion context.
    DSM_COMPLETION_INFO Dispatch(ULONG slot, PSCSI_REQUEST_BLOCK srb, PIRP irp = NULL) {
        // Zeroed first, so a routine that GmSetCompletion did not set shows up as null and is
        // caught by the assertion in Complete.
        DSM_COMPLETION_INFO info = {};
        GmSetCompletion(context_, paths_[slot], irp, srb, &info);
        return info;
    }

    // The slot is the path MPIO reports the completion on. It may differ from the slot given to
    // Dispatch, and EveryRoadOfARequestLeavesTheCountersBalanced relies on that. A failed ASSERT
    // leaves this helper but not the calling test.
    void Complete(const DSM_COMPLETION_INFO& info, ULONG slot, PSCSI_REQUEST_BLOCK srb, PIRP irp = NULL) {
        ASSERT_NE(nullptr, info.DsmCompletionRoutine);
        info.DsmCompletionRoutine(paths_[slot], irp, srb, info.DsmContext);
    }

    // The pointer is good until Complete, which frees the context. Whatever a test needs
    // afterwards must be copied out before.
    static PRequestContext RequestOf(const DSM_COMPLETION_INFO& info) {
        return static_cast<PRequestContext>(info.DsmContext);
    }

    // Meant for the point where every dispatched request has been completed; a request still out
    // would leave its share in the counters.
    void ExpectBalanced() { road_test::ExpectBalanced(disk_); }

    ULONG savedVersion_ = 0;
};

// ---------------------------------------------------------------------------
// Categorize

TEST_F(RoadTest, CategorizeHandlesItsOwnRequestsAndChoosesAPathForTheRest) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    constexpr UCHAR kNoIrp = 0xFF;
    struct Case {
        const char* name;
        UCHAR major; // kNoIrp: an SRB without an IRP
        ULONG code;
        bool withSrb;
        UCHAR function;
        UCHAR cdb;
        ULONG osVersion;
        ULONG category;
    };
    // The two TUR rows pin the version limit from both sides: at 520 the request goes to a path,
    // at 521 the driver handles it. The RESERVE(6), PR IN and bus reset rows run at 500, below
    // that limit, to show that their handling does not depend on it.
    const Case cases[] = {
        {"SCSI address", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_GET_ADDRESS, false, 0, 0, 1000, DSM_WILL_HANDLE},
        {"pass-through", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_PASS_THROUGH, false, 0, 0, 1000, DSM_WILL_HANDLE},
        {"disk identity", IRP_MJ_DEVICE_CONTROL, PS_WINDOWS_GET_LUN_ID, false, 0, 0, 1000, DSM_WILL_HANDLE},
        {"reserve", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_RESERVE, false, 0, 0, 1000, DSM_WILL_HANDLE},
        {"break reservation", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_BREAK_RESERVATION, false, 0, 0, 1000,
         DSM_WILL_HANDLE},
        {"PR OUT", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, false, 0, 0, 1000,
         DSM_WILL_HANDLE},
        {"property query", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_QUERY_PROPERTY, false, 0, 0, 1000,
         DSM_PATH_SET},
        {"TUR at 520", IRP_MJ_SCSI, 0, true, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_TEST_UNIT_READY, 520,
         DSM_PATH_SET},
        {"TUR at 521", IRP_MJ_SCSI, 0, true, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_TEST_UNIT_READY, 521,
         DSM_WILL_HANDLE},
        {"TUR without IRP", kNoIrp, 0, true, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_TEST_UNIT_READY, 1000,
         DSM_WILL_HANDLE},
        {"RESERVE(6)", IRP_MJ_SCSI, 0, true, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT, 500,
         DSM_WILL_HANDLE},
        {"PR IN", IRP_MJ_SCSI, 0, true, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_PERSISTENT_RESERVE_IN, 500,
         DSM_WILL_HANDLE},
        {"bus reset", IRP_MJ_SCSI, 0, true, SRB_FUNCTION_RESET_BUS, 0, 500, DSM_WILL_HANDLE},
        {"READ(10)", IRP_MJ_SCSI, 0, true, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 1000, DSM_PATH_SET},
        {"read", IRP_MJ_READ, 0, false, 0, 0, 1000, DSM_PATH_SET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the call, since the choice for TEST UNIT READY depends on the version.
        gOSVersion = c.osVersion;
        FakeIrp irp = FakeIrp::DeviceControl(c.code);
        // The fake IRP starts as a device control and then gets the case's major function, so one
        // constructor serves control, SCSI and read rows. For kNoIrp the IRP is still built but
        // not passed on.
        irp.stack.MajorFunction = c.major;
        SCSI_REQUEST_BLOCK srb = MakeSrb(c.function, c.cdb, 4096);
        // Both outputs start with values that no correct answer has, the address of the SRB and
        // 0x12345678. The checks below therefore fail if the driver leaves either one unwritten.
        PVOID pathId = &srb;
        NTSTATUS status = 0x12345678;
        const ULONG category =
            GmCategorizeRequest(context_, list_.get(), c.major == kNoIrp ? NULL : irp.get(),
                                c.withSrb ? &srb : NULL, NULL, &pathId, &status);
        EXPECT_EQ(c.category, category);
        EXPECT_EQ(STATUS_SUCCESS, status);
        if (c.category == DSM_PATH_SET) {
            // The path identifier given to MPIO is the failover group, not the path itself. Either
            // group will do, because which of the two open paths is chosen is not the point of
            // this test.
            EXPECT_TRUE(pathId == paths_[0]->Group || pathId == paths_[1]->Group) << pathId;
        } else {
            EXPECT_EQ(nullptr, pathId);
        }
        // Categorize counts nothing by itself: the completion context does.
        EXPECT_EQ(0, paths_[0]->OutstandingCount + paths_[1]->OutstandingCount);
    }
}

TEST_F(RoadTest, WithoutAPathTheRequestFailsAsNoDevice) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    // One letter for each slot, starting at 0: both paths go Dead, so there is none left to
    // choose.
    ApplyStates("DD");
    ApplyStates("OO"); // Dead paths stay Dead; only the registration marks change
    FakeIrp irp(IRP_MJ_SCSI);
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
    // Starts as pending, so that SRB_STATUS_NO_DEVICE below can come only from the categorize
    // call.
    srb.SrbStatus = SRB_STATUS_PENDING;
    PVOID pathId = &srb;
    NTSTATUS status = 0;
    // Taking the text throws away what the state changes may have traced, so the matches below
    // belong to the categorize call.
    simk::TakeDbgPrint();
    // The failure has to reach every place a caller might look: the return value, the null path
    // identifier, the status argument, the SRB and the IRP's status block.
    EXPECT_EQ((ULONG)DSM_ERROR,
              GmCategorizeRequest(context_, list_.get(), irp.get(), &srb, NULL, &pathId, &status));
    EXPECT_EQ(nullptr, pathId);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);
    EXPECT_EQ(SRB_STATUS_NO_DEVICE, srb.SrbStatus);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, irp.irp.IoStatus.Status);
    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, "MPD-000-KV0000000042 Irp ")) << text;
    EXPECT_TRUE(Printed(text, ", no path found.")) << text;
    EXPECT_TRUE(Printed(text, "status c000000e, retvalue 4")) << text;
}

// ---------------------------------------------------------------------------
// Classifiers

TEST(RequestClassifiers, ReservationCommands) {
    constexpr UCHAR kNoIrp = 0xFF;
    struct Case {
        const char* name;
        UCHAR major;
        ULONG code;
        UCHAR function;
        UCHAR cdb;
        bool reservation;
    };
    // Within an SRB the function is looked at before the opcode. A bus reset counts with opcode 0,
    // while a flush carrying the RESERVE opcode does not, because the opcode has meaning only for
    // EXECUTE_SCSI.
    const Case cases[] = {
        {"IOCTL reserve", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_RESERVE, 0, 0, true},
        {"IOCTL release", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_RELEASE, 0, 0, true},
        {"IOCTL bus reset", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_RESET_BUS, 0, 0, true},
        {"IOCTL break reservation", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_BREAK_RESERVATION, 0, 0, true},
        {"IOCTL PR IN", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, 0, 0, true},
        {"IOCTL PR OUT", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, 0, 0, true},
        {"IOCTL property query", IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_QUERY_PROPERTY, 0, 0, false},
        // A control request is judged by its code, whatever SRB comes along.
        {"IOCTL address with a RESERVE SRB", IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_GET_ADDRESS,
         SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT, false},
        {"SRB RESERVE(6)", IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT, true},
        {"SRB RELEASE(6)", IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RELEASE_UNIT, true},
        {"SRB PR IN", IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_PERSISTENT_RESERVE_IN, true},
        {"SRB PR OUT without IRP", kNoIrp, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_PERSISTENT_RESERVE_OUT, true},
        {"SRB bus reset", IRP_MJ_SCSI, 0, SRB_FUNCTION_RESET_BUS, 0, true},
        {"SRB READ(10)", IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, false},
        {"SRB flush with a RESERVE opcode", IRP_MJ_SCSI, 0, SRB_FUNCTION_FLUSH, SCSIOP_RESERVE_UNIT, false},
        {"read IRP with a RESERVE SRB", IRP_MJ_READ, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIrp irp = FakeIrp::DeviceControl(c.code);
        irp.stack.MajorFunction = c.major;
        SCSI_REQUEST_BLOCK srb = MakeSrb(c.function, c.cdb, 0);
        // The comparison with FALSE turns the Windows boolean into a C++ bool, so any nonzero
        // answer matches true.
        EXPECT_EQ(c.reservation, GmIsReservationCommand(c.major == kNoIrp ? NULL : irp.get(), &srb) != FALSE);
    }
    // With neither an IRP nor an SRB there is nothing to judge, and the answer is no.
    EXPECT_FALSE(GmIsReservationCommand(NULL, NULL));
}

TEST(RequestClassifiers, CompletionStatus) {
    const UCHAR unitAttention[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0};
    const UCHAR notReady[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};
    struct Case {
        const char* name;
        NTSTATUS status;
        UCHAR srbStatus;
        const UCHAR* sense;
        ULONG senseLength;
        ULONG expected;
    };
    // Sense data counts only when the autosense flag is set and the length reaches the sense key
    // in byte 2. Without the flag the unit attention row falls back to STATUS_SUCCESS and
    // succeeds; with a length of 2, which covers bytes 0 and 1, it falls back to
    // STATUS_INVALID_PARAMETER and is an error. The queue-frozen row shows that flag bits are
    // stripped from the SRB status before it is compared.
    const Case cases[] = {
        {"unit attention", STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         unitAttention, 18, GM_COMPLETION_RETRY},
        {"unit attention, sense not valid", STATUS_SUCCESS, SRB_STATUS_ERROR, unitAttention, 18,
         GM_COMPLETION_SUCCESS},
        {"unit attention cut short", STATUS_INVALID_PARAMETER, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         unitAttention, 2, GM_COMPLETION_ERROR},
        {"not ready", STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, notReady, 18,
         GM_COMPLETION_RETRY},
        {"invalid request", STATUS_SUCCESS, SRB_STATUS_INVALID_REQUEST, NULL, 0,
         GM_COMPLETION_INVALID_REQUEST},
        {"invalid path id", STATUS_SUCCESS, SRB_STATUS_INVALID_PATH_ID, NULL, 0, GM_COMPLETION_ERROR},
        {"no device, queue frozen", STATUS_SUCCESS, SRB_STATUS_NO_DEVICE | SRB_STATUS_QUEUE_FROZEN, NULL, 0,
         GM_COMPLETION_ERROR},
        {"selection timeout", STATUS_SUCCESS, SRB_STATUS_SELECTION_TIMEOUT, NULL, 0, GM_COMPLETION_ERROR},
        {"no HBA", STATUS_SUCCESS, SRB_STATUS_NO_HBA, NULL, 0, GM_COMPLETION_ERROR},
        {"invalid LUN", STATUS_SUCCESS, SRB_STATUS_INVALID_LUN, NULL, 0, GM_COMPLETION_ERROR},
        {"invalid target", STATUS_SUCCESS, SRB_STATUS_INVALID_TARGET_ID, NULL, 0, GM_COMPLETION_ERROR},
        {"timeout", STATUS_SUCCESS, SRB_STATUS_TIMEOUT, NULL, 0, GM_COMPLETION_RETRY},
        {"command timeout", STATUS_SUCCESS, SRB_STATUS_COMMAND_TIMEOUT, NULL, 0, GM_COMPLETION_RETRY},
        {"success", STATUS_SUCCESS, SRB_STATUS_SUCCESS, NULL, 0, GM_COMPLETION_SUCCESS},
        {"I/O timeout", STATUS_IO_TIMEOUT, SRB_STATUS_ERROR, NULL, 0, GM_COMPLETION_RETRY},
        {"device error", STATUS_IO_DEVICE_ERROR, SRB_STATUS_BUSY, NULL, 0, GM_COMPLETION_RETRY},
        {"other failure", STATUS_DEVICE_NOT_CONNECTED, SRB_STATUS_ERROR, NULL, 0, GM_COMPLETION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, GmClassifyCompletionStatus(c.status, c.srbStatus, c.sense, c.senseLength));
    }
}

// ---------------------------------------------------------------------------
// Completion contexts and the counters

TEST_F(RoadTest, ACompletionContextIsMadeAtTheFirstDispatchAndNumbered) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    // A known start for the counter. The request must get 41 itself, while the counter moves on by
    // a whole GM_SERIAL_BLOCK.
    context_->SrNo = 41;
    FakeIrp irp(IRP_MJ_SCSI);
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 8192);
    DSM_COMPLETION_INFO info = Dispatch(1, &srb, irp.get());
    // Checked with ASSERT before the context is cast and read, since the cast has a meaning only
    // if this driver's routine was installed.
    ASSERT_EQ(&GmRequestComplete, info.DsmCompletionRoutine);
    PRequestContext request = RequestOf(info);
    EXPECT_EQ(GM_REQUEST_HEAD_MAGIC, request->HeadMagic);
    EXPECT_EQ(GM_REQUEST_TAIL_MAGIC, request->TailMagic);
    EXPECT_EQ(41u, request->SrNo);
    EXPECT_EQ(41u + GM_SERIAL_BLOCK, context_->SrNo); // its processor took a block
    EXPECT_EQ(1, request->ScsiRequest);
    EXPECT_EQ(GM_CLASS_WRITE, request->RequestClass);
    EXPECT_EQ(8192u, request->TransferLength);
    EXPECT_EQ(paths_[1], request->InitialPath);
    EXPECT_EQ(paths_[1], request->CurrentPath);
    // No retry path is chosen at the first dispatch; GmInterpretError fills it in when an attempt
    // fails and is to be repeated.
    EXPECT_EQ(GM_NO_PATH, request->RetryPath);
    EXPECT_EQ(GM_REQUEST_SET, request->State);
    // The dispatch is counted on the path, on the disk and on the path's adapter. Completion has
    // to take it off all three again, which ExpectBalanced checks at the end.
    EXPECT_EQ(1, paths_[1]->OutstandingCount);
    EXPECT_EQ(8192, paths_[1]->OutstandingBytes);
    EXPECT_EQ(1u, disk_->Stats.active_write_io);
    EXPECT_EQ(1u, paths_[1]->Adapter->Stats.active_write_io);
    // One dispatch makes one context. The same count falls to 0 after Complete, so completion is
    // what frees it and the request pointer must not be used from then on.
    EXPECT_EQ(1u, simk::LiveAllocations(GM_COMPLETION_POOL_TAG));

    srb.SrbStatus = SRB_STATUS_SUCCESS;
    Complete(info, 1, &srb, irp.get());
    EXPECT_EQ(0u, simk::LiveAllocations(GM_COMPLETION_POOL_TAG));
    ExpectBalanced();
}

// Threads that may share or change processors never get one number twice,
// across the counter's wrap as well.
TEST_F(RoadTest, ConcurrentSerialNumbersAreUnique) {
    ASSERT_NO_FATAL_FAILURE(Build(1));
    // The start lies 0x1000, or 4096, below the 32-bit wrap. The threads take 6 * 20000 = 120000
    // numbers, so the counter is sure to pass through zero during the run.
    context_->SrNo = 0xFFFFF000u;
    constexpr int kThreads = 6;
    constexpr int kEach = 20000;
    // The outer vector gets its full size before a thread starts and each thread appends to its
    // own inner vector. No lock is needed, so the threads meet only in GmTakeSerialNumber.
    std::vector<std::vector<ULONG>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, &taken, t] {
            for (int i = 0; i < kEach; ++i)
                taken[t].push_back(GmTakeSerialNumber(context_));
        });
    // The vectors may be read only after every thread has been joined.
    for (std::thread& thread : threads)
        thread.join();
    std::set<ULONG> all;
    for (const std::vector<ULONG>& numbers : taken)
        all.insert(numbers.begin(), numbers.end());
    // A set drops duplicates, so a single number handed out twice would leave fewer than 120000
    // entries.
    EXPECT_EQ((size_t)kThreads * kEach, all.size());
    EXPECT_EQ(1u, all.count(0u)) << "the block that starts at the wrap is handed out";
}

TEST_F(RoadTest, WithoutAContextAfterTwoTriesNothingIsCountedOrHandedToMpio) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
    // GmSetCompletion tries twice to get a context. Two failures exhaust both tries, whereas the
    // single failure further down is made good by the second.
    simk::FailNextAllocations(2);
    simk::TakeDbgPrint();
    // Filled with non-null pointers, which are not real ones, to prove that the driver clears both
    // fields. MPIO would otherwise be left with a routine to call and no context behind it.
    DSM_COMPLETION_INFO info = {reinterpret_cast<PDSM_COMPLETION_ROUTINE>(&srb), &srb};
    GmSetCompletion(context_, paths_[0], NULL, &srb, &info);
    EXPECT_EQ(nullptr, info.DsmCompletionRoutine);
    EXPECT_EQ(nullptr, info.DsmContext);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "fail to allocate context for srb ")) << "traced";
    ExpectBalanced();
    EXPECT_EQ(0u, disk_->Stats.total_read_io) << "never counted, since it is never counted complete";

    // One failed try is made up by the second.
    simk::FailNextAllocations(1);
    info = Dispatch(0, &srb);
    ASSERT_NE(nullptr, info.DsmContext);
    srb.SrbStatus = SRB_STATUS_SUCCESS;
    Complete(info, 0, &srb);
    ExpectBalanced();
}

TEST_F(RoadTest, EveryRoadOfARequestLeavesTheCountersBalanced) {
    ASSERT_NO_FATAL_FAILURE(Build(3));
    disk_->Policy = DD_LB_ROUND_ROBIN;
    disk_->RetryDelay = 0;
    // Keeps an SRB together with the completion info made for it, since both are needed again when
    // the request completes.
    struct Outstanding {
        SCSI_REQUEST_BLOCK srb;
        DSM_COMPLETION_INFO info;
    };
    Outstanding ok{MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096), {}};
    Outstanding elsewhere{MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 65536), {}};
    Outstanding retried{MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 1024), {}};
    Outstanding failed{MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE16, 512), {}};
    Outstanding removed{MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 2048), {}};
    // Slot 0 now carries 4096 + 65536 = 69632 bytes, slot 1 carries 1024 + 512 and slot 2 carries
    // 2048. Each request will end in a different way, and the sizes differ so that bytes taken off
    // the wrong request would show.
    ok.info = Dispatch(0, &ok.srb);
    elsewhere.info = Dispatch(0, &elsewhere.srb);
    retried.info = Dispatch(1, &retried.srb);
    failed.info = Dispatch(1, &failed.srb);
    removed.info = Dispatch(2, &removed.srb);
    EXPECT_EQ(2, paths_[0]->OutstandingCount);
    EXPECT_EQ(4096 + 65536, paths_[0]->OutstandingBytes);
    EXPECT_EQ(2, paths_[1]->OutstandingCount);

    // The retry: the error interpreter sends it to another path, which
    // categorize then dispatches it on.
    PRequestContext request = RequestOf(retried.info);
    // A recognisable count, which must come out again as "RetryHint 4" in the completion trace.
    request->RetryCount = 4;
    retried.srb.SrbStatus = SRB_STATUS_BUS_RESET;
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    BOOLEAN retry = FALSE;
    ULONG interval = 0;
    // Called directly, as after a failed attempt on path 1. On a retry it leaves the chosen slot
    // in RetryPath and moves the request to the retrying state, and GmDispatchAgain then starts
    // the next attempt from there.
    GmInterpretError(context_, paths_[1], list_.get(), &retried.srb, request, &status, &retry, &interval);
    ASSERT_TRUE(retry);
    // Copied out because the slot is still needed after Complete has freed the request.
    const ULONG retrySlot = request->RetryPath;
    // Checked before the slot is used as an index into the paths. The next line makes sure that
    // the retry leaves the path that failed.
    ASSERT_LT(retrySlot, 3u);
    ASSERT_NE(1u, retrySlot);
    EXPECT_EQ(GM_REQUEST_RETRYING, request->State);
    KIRQL irql;
    // GmDispatchAgain moves the request's counts from one path to another, so it is called with
    // the disk lock held.
    KeAcquireSpinLock(&disk_->Lock, &irql);
    GmDispatchAgain(disk_, retrySlot, &retried.srb, request);
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_EQ(1, paths_[1]->OutstandingCount) << "the failed attempt ended on its path";

    // MPIO completes one request on another path than the one it was
    // counted on: the accounting ends where it started.
    elsewhere.srb.SrbStatus = SRB_STATUS_SUCCESS;
    // Reported on slot 2, yet the 65536 bytes must come off slot 0, where the request was counted.
    // Going by the reported path would leave slot 0 too high and slot 2 too low.
    Complete(elsewhere.info, 2, &elsewhere.srb);
    // The retry may have gone to slot 0 or slot 2, so the expectation follows the choice. On slot
    // 0 it joins the first read, giving two requests and 4096 + 1024 = 5120 bytes; otherwise that
    // read is alone there with 4096.
    const bool retryOnZero = retrySlot == 0;
    EXPECT_EQ(retryOnZero ? 2 : 1, paths_[0]->OutstandingCount);
    EXPECT_EQ(retryOnZero ? 4096 + 1024 : 4096, paths_[0]->OutstandingBytes);

    ok.srb.SrbStatus = SRB_STATUS_SUCCESS;
    Complete(ok.info, 0, &ok.srb);
    simk::TakeDbgPrint();
    retried.srb.SrbStatus = SRB_STATUS_SUCCESS;
    Complete(retried.info, retrySlot, &retried.srb);
    std::string text = simk::TakeDbgPrint();
    // The initial path stays 1 through the retry while the current path follows it, so the trace
    // shows where the request began and where it ended.
    EXPECT_TRUE(Printed(text, "init Path-1, cur Path-" + std::to_string(retrySlot) + ", RetryHint 4"))
        << text;
    failed.srb.SrbStatus = SRB_STATUS_ERROR;
    Complete(failed.info, 1, &failed.srb);

    // A path removed while its request is out.
    Remove(paths_[2]);
    removed.srb.SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    Complete(removed.info, 2, &removed.srb);

    ExpectBalanced();
    EXPECT_EQ(0u, simk::LiveAllocations(GM_COMPLETION_POOL_TAG));
    // The reads are the first one, the retried one, its second attempt and the one on the removed
    // path, which makes 4. The two writes are counted elsewhere.
    EXPECT_EQ(4u, disk_->Stats.total_read_io) << "each dispatch counted once, the retry's too";
}

TEST_F(RoadTest, ASuccessOnADeadPathBringsItBackUnlessItWasTakenOfflineByHand) {
    struct Case {
        const char* name;
        char state; // ApplyStates letter for slot 0
        LONG after;
    };
    // The letter decides how slot 0 came to its state. 'D' is a path found dead, which a success
    // may reopen; 'x' is one taken offline by hand, which must stay Dead even though its request
    // succeeded.
    const Case cases[] = {
        {"dead", 'D', PathOpen},
        {"manually offline", 'x', PathDead},
        {"open with errors", 'O', PathOpen},
    };
    ASSERT_NO_FATAL_FAILURE(Build(2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
        // Dispatched before the states change, because the case is about a request already out
        // when its path goes down.
        DSM_COMPLETION_INFO info = Dispatch(0, &srb);
        const char states[] = {c.state, 'O', 0};
        ApplyStates(states);
        // Given an error history by hand, so that the zeros checked after the completion are known
        // to come from it.
        paths_[0]->ErrorCount = 3;
        paths_[0]->First_Error_Time.QuadPart = 99;
        // Trace and event ring are emptied after ApplyStates, so that what is found below comes
        // from the completion alone.
        simk::TakeDbgPrint();
        GmEventRingReset();
        srb.SrbStatus = SRB_STATUS_SUCCESS;
        Complete(info, 0, &srb);
        std::string text = simk::TakeDbgPrint();
        EXPECT_EQ(c.after, ReadNoFence(&paths_[0]->PathState));
        // Only a path brought back is logged back online, by the driver.
        ASSERT_EQ(c.state == 'D' ? 1u : 0u, GmEventRingCount());
        if (c.state == 'D') {
            GM_EVENT_RECORD event;
            ASSERT_TRUE(GmEventRingRead(0, &event));
            EXPECT_EQ(MSG_PATH_ONLINE, event.Id) << "online by driver";
            // The event's value is the slot of the path: 0 here, and 1 in the next test, where the
            // second path returns.
            EXPECT_EQ(0u, event.Value);
        }
        // The path answered: its error history is over, whatever its state.
        EXPECT_EQ(0u, paths_[0]->ErrorCount);
        EXPECT_EQ(0, paths_[0]->First_Error_Time.QuadPart);
        EXPECT_EQ(c.state == 'D', Printed(text, "Path-0 recovered, total path count 2.")) << text;
        // Back to Open and Normal for the next case.
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmPathManualOnline(context_, disk_, 0, DD_CALLER_DRIVER, FALSE);
        KeReleaseSpinLock(&disk_->Lock, irql);
        paths_[0]->PathMode = DD_PATH_MODE_NORMAL;
    }
    ExpectBalanced();
}

// A Dead path several requests were out on comes back with the first
// success and is logged online once; it is logged again only after it
// died again and another success brought it back.
TEST_F(RoadTest, APathBroughtBackByRequestsIsLoggedOnlineOncePerReturn) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    SCSI_REQUEST_BLOCK srbs[3] = {MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096),
                                  MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 4096),
                                  MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512)};
    DSM_COMPLETION_INFO infos[3];
    // All three requests are out on slot 1 before it goes Dead, so each of them completes on a
    // path that was open when it was sent.
    for (int i = 0; i < 3; i++)
        infos[i] = Dispatch(1, &srbs[i]);
    ApplyStates("OD");
    GmEventRingReset();
    for (int i = 0; i < 3; i++) {
        srbs[i].SrbStatus = SRB_STATUS_SUCCESS;
        Complete(infos[i], 1, &srbs[i]);
    }
    EXPECT_EQ(PathOpen, ReadNoFence(&paths_[1]->PathState));
    // The first success turns the path Open. The other two find it open already and add no event.
    ASSERT_EQ(1u, GmEventRingCount());
    GM_EVENT_RECORD event;
    ASSERT_TRUE(GmEventRingRead(0, &event));
    EXPECT_EQ(MSG_PATH_ONLINE, event.Id);
    EXPECT_EQ(1u, event.Value);

    // Dead again, and back again.
    SCSI_REQUEST_BLOCK again = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
    DSM_COMPLETION_INFO info = Dispatch(1, &again);
    ApplyStates("OD");
    again.SrbStatus = SRB_STATUS_SUCCESS;
    Complete(info, 1, &again);
    // The ring was not reset in between, so the second return makes the count 2 and its record
    // sits at index 1.
    ASSERT_EQ(2u, GmEventRingCount());
    ASSERT_TRUE(GmEventRingRead(1, &event));
    EXPECT_EQ(MSG_PATH_ONLINE, event.Id);
    EXPECT_EQ(1u, event.Value);
    ExpectBalanced();
}

TEST_F(RoadTest, AFailedRequestIsTracedWithItsSense) {
    ASSERT_NO_FATAL_FAILURE(Build(1));
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
    UCHAR sense[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
    // The SRB only points at this local array, which therefore has to outlive both completions.
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof(sense);
    DSM_COMPLETION_INFO info = Dispatch(0, &srb);
    srb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    srb.ScsiStatus = SCSISTAT_CHECK_CONDITION;
    simk::TakeDbgPrint();
    Complete(info, 0, &srb);
    std::string text = simk::TakeDbgPrint();
    // 84 is SRB_STATUS_ERROR, 04, with the autosense-valid flag 80 added. The sense digits are
    // bytes 2, 12 and 13 of the buffer: 03, 11 and 00.
    EXPECT_TRUE(Printed(text, "SrbStatus 84, ScsiStat 02, Sense 031100.")) << text;

    // Without valid sense the bytes show as ff.
    info = Dispatch(0, &srb);
    // The buffer with its bytes is still attached, but the valid flag is gone, so the trace must
    // not show them. ScsiStatus keeps the 02 set for the first round.
    srb.SrbStatus = SRB_STATUS_ERROR;
    Complete(info, 0, &srb);
    text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, "SrbStatus 04, ScsiStat 02, Sense ffffff.")) << text;
    ExpectBalanced();
}

// ---------------------------------------------------------------------------
// Giving up a failover group

class InvalidateTest : public RoadTest {
protected:
    // Three groups for every test here: slot 0 is the one given up, which leaves two others to
    // choose between.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RoadTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Build(3));
    }
    // Gives up the slot's group the way MPIO would, naming it by its group pointer. The output is
    // first pointed at a non-null address, so a null result shows that the driver wrote it.
    NTSTATUS Invalidate(ULONG slot, PVOID* newGroup) {
        *newGroup = &newGroup;
        return GmInvalidatePath(context_, DSM_FATAL_ERROR, paths_[slot]->Group, newGroup);
    }
    LONG State(ULONG slot) const { return ReadNoFence(&paths_[slot]->PathState); }
};

TEST_F(InvalidateTest, TheAlternateInServiceTakesOver) {
    // Group 1 is in service as well, so getting group 2 back shows that the named alternate is
    // preferred to the other candidate.
    paths_[0]->Group->Alternate = paths_[2]->Group;
    PVOID chosen = NULL;
    EXPECT_EQ(STATUS_SUCCESS, Invalidate(0, &chosen));
    EXPECT_EQ(paths_[2]->Group, chosen);
    EXPECT_EQ(PathDead, State(0));
    // The mode matters later: a path that is Dead in normal mode can be reopened by a successful
    // request, while one taken offline by hand cannot.
    EXPECT_EQ(DD_PATH_MODE_NORMAL, (LONG)paths_[0]->PathMode) << "dead, not offline by hand";
    EXPECT_EQ(PathOpen, State(1));
    EXPECT_EQ(PathOpen, State(2));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "MPD-000-KV0000000042 Path-0 set DEAD"));
}

TEST_F(InvalidateTest, EveryPathItKillsIsLoggedOnceAndADeadOneNotAgain) {
    paths_[0]->Group->Alternate = paths_[2]->Group;
    PVOID chosen = NULL;
    GmEventRingReset();
    ASSERT_EQ(STATUS_SUCCESS, Invalidate(0, &chosen));
    ASSERT_EQ(1u, GmEventRingCount());
    GM_EVENT_RECORD event;
    ASSERT_TRUE(GmEventRingRead(0, &event));
    EXPECT_EQ(MSG_PATH_DEAD, event.Id);
    EXPECT_EQ(0u, event.Value);

    // The same group given up again finds its path Dead already.
    GmEventRingReset();
    // Giving up a group twice is no error. A takeover is still found, but the path's state does
    // not change, so no second event is written.
    ASSERT_EQ(STATUS_SUCCESS, Invalidate(0, &chosen));
    EXPECT_EQ(0u, GmEventRingCount());
}

TEST_F(InvalidateTest, AnAlternateOutOfServiceGivesWayToAnotherGroup) {
    paths_[0]->Group->Alternate = paths_[2]->Group;
    // The alternate's group is put out of service while its path stays Open, so it is the group's
    // state that rules it out. Group 1 is then the sole candidate left.
    InterlockedExchange(&paths_[2]->Group->FogState, GM_FOG_FAILED);
    PVOID chosen = NULL;
    simk::TakeDbgPrint();
    EXPECT_EQ(STATUS_SUCCESS, Invalidate(0, &chosen));
    EXPECT_EQ(paths_[1]->Group, chosen);
    EXPECT_EQ(PathDead, State(0));
    // Being passed over as the alternate does not mark a path; the group given up is the one that
    // loses its path.
    EXPECT_EQ(PathOpen, State(2));
    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, "is inactive fogstate 2")) << text;
    EXPECT_TRUE(Printed(text, "next bestPathid")) << text;
}

TEST_F(InvalidateTest, WithNoGroupInServiceNothingIsMarked) {
    // The two other groups are put out of service in different ways, failed and removed, and
    // neither may be chosen.
    InterlockedExchange(&paths_[1]->Group->FogState, GM_FOG_FAILED);
    InterlockedExchange(&paths_[2]->Group->FogState, GM_FOG_REMOVED);
    PVOID chosen = NULL;
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Invalidate(0, &chosen));
    EXPECT_EQ(nullptr, chosen);
    // Slot 0 stays Open as well: a group to take over is looked for before anything is marked, so
    // a call that finds none changes no path.
    for (ULONG slot = 0; slot < 3; slot++)
        EXPECT_EQ(PathOpen, State(slot)) << slot;
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "DSM_FATAL_ERROR not handled failPathid"));

    // An identifier that is no group of the driver is never read.
    UCHAR garbage[sizeof(FOG)];
    std::memset(garbage, 0xA5, sizeof(garbage));
    chosen = &chosen;
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmInvalidatePath(context_, DSM_FATAL_ERROR, garbage, &chosen));
    EXPECT_EQ(nullptr, chosen);
}

} // namespace

// What the error interpretation and retry path tests share: one LUN with
// four Open paths built with the topology routines (no MPIO), requests'
// completion contexts and SRBs with sense data filled by hand.
//
//   slot  port  target  group  controller
//    0     1     0       A      1
//    1     1     1       B      2
//    2     2     0       C      1
//    3     2     1       D      2
#pragma once

#include <string>
#include <vector>

#include "entry.h"
#include "interpret.h"
#include "topology_fixture.h"

namespace interpret_test {

using topology_test::Address;
using topology_test::Claimed;
using topology_test::CountEvents;
using topology_test::IdList;

constexpr char kSerial[] = "KV0000000042";
constexpr ULONG kPaths = 4;

// An SRB as a port driver completes it, with its own sense buffer.  The
// sense buffer is exactly as long as the device returned, so a read past it
// is caught by the address sanitizer.
struct TestSrb {
    SCSI_REQUEST_BLOCK srb = {};
    std::vector<UCHAR> sense;
    UCHAR irp[8] = {}; // only its address is traced

    TestSrb(UCHAR srbStatus, UCHAR scsiStatus = 0, UCHAR cdb = 0x28) {
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SrbStatus = srbStatus;
        srb.ScsiStatus = scsiStatus;
        srb.CdbLength = 10;
        srb.Cdb[0] = cdb;
        srb.OriginalRequest = irp;
    }

    // Fixed-format sense with its key, ASC and ASCQ, cut to `length` bytes
    // returned, valid (autosense bit set) unless told.
    TestSrb& Sense(UCHAR key, UCHAR asc, UCHAR ascq, ULONG length = 18, bool valid = true,
                   UCHAR keyFlags = 0) {
        std::vector<UCHAR> full(18, 0);
        full[0] = 0x70;
        full[2] = (UCHAR)(key | keyFlags);
        full[7] = 10;
        full[12] = asc;
        full[13] = ascq;
        sense.assign(full.begin(), full.begin() + (length < full.size() ? length : full.size()));
        srb.SenseInfoBuffer = sense.empty() ? NULL : sense.data();
        srb.SenseInfoBufferLength = (UCHAR)sense.size();
        if (valid)
            srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        return *this;
    }

    PSCSI_REQUEST_BLOCK get() { return &srb; }
};

// What GmInterpretError answered.
struct Outcome {
    ULONG result = 0;
    NTSTATUS status = 0;
    BOOLEAN retry = FALSE;
    ULONG interval = 0;
};

class InterpretTest : public topology_test::TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        SetTraceFlags(DD_TRACE_CONSOLE | DL_IO_ERR | DL_FAILOVER_TRC);
        const SCSI_ADDRESS addresses[kPaths] = {Address(1, 0, 0, 0), Address(1, 0, 1, 0), Address(2, 0, 0, 0),
                                                Address(2, 0, 1, 0)};
        for (ULONG i = 0; i < kPaths; i++) {
            Claimed c = ClaimOk(kSerial, addresses[i]);
            ASSERT_NE(nullptr, c.path);
            ASSERT_EQ(i, c.path->PathNumber);
            paths_[i] = c.path;
            disk_ = c.disk;
            c.path->ControllerNumber = i % 2 == 0 ? 1 : 2;
            BringOnline(c.path);
        }
        disk_->RepeatError = 5;
        disk_->RepeatInterval = 5;
        disk_->RetryDelay = 0;
        disk_->Policy = DD_LB_ROUND_ROBIN;
        disk_->PrimaryPath = GM_NO_PATH;
        GmEventRingReset();
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        // The test's own event is no reference the context may release.
        context_->NdvmEvent = NULL;
        TopologyTest::TearDown();
    }

    // Back to the state SetUp left: every path Open, clean, in a group in
    // service; no reservation, no preferred controller, nothing suspended.
    void Reset() {
        for (ULONG slot = 0; slot < kPaths; slot++) {
            PPathInfo path = paths_[slot];
            if (State(slot) != PathOpen)
                SetState(slot, PathOpen);
            path->PathMode = DD_PATH_MODE_NORMAL;
            path->ErrorCount = 0;
            path->First_Error_Time.QuadPart = 0;
            path->ErrorSinceSelect = 0;
            path->Registered = 0;
            path->PortGroupMarker = 0;
            path->FailbackCount = 0;
            path->DeathSelectTotal = 0;
            path->ControllerState = 0;
            InterlockedExchange(&path->Group->FogState, GM_FOG_IN_SERVICE);
            path->Group->Alternate = NULL;
        }
        disk_->PreferredControllerKnown = 0;
        GmRecountPreferredPaths(disk_);
        disk_->ReserveState = DD_RESERVE_NONE;
        disk_->ReserveCleared = 0;
        disk_->PrimaryPath = GM_NO_PATH;
        disk_->Policy = DD_LB_ROUND_ROBIN;
        disk_->IoSuspended = 0;
        disk_->SinglePathRetries = 0;
        GmEventRingReset();
        simk::TakeDbgPrint();
    }

    // A request dispatched on a path, as its completion context stands
    // after the first dispatch.
    RequestContext Request(ULONG slot) {
        RequestContext request = {};
        request.HeadMagic = GM_REQUEST_HEAD_MAGIC;
        request.TailMagic = GM_REQUEST_TAIL_MAGIC;
        request.SrNo = 0x77;
        request.Disk = disk_;
        request.InitialPath = paths_[slot];
        request.CurrentPath = paths_[slot];
        request.RetryPath = GM_NO_PATH;
        request.Context = context_;
        request.State = GM_REQUEST_SET;
        return request;
    }

    Outcome Interpret(ULONG slot, PSCSI_REQUEST_BLOCK srb, PRequestContext request,
                      NTSTATUS status = STATUS_IO_DEVICE_ERROR, PDSM_IDS ids = NULL) {
        Outcome outcome;
        outcome.status = status;
        outcome.retry = 0x55; // neither TRUE nor FALSE: the routine must write it
        outcome.interval = 0;
        outcome.result = GmInterpretError(context_, paths_[slot], ids, srb, request, &outcome.status,
                                          &outcome.retry, &outcome.interval);
        return outcome;
    }

    // MPIO's entry: no list, the context from the SRB (none without MPIO).
    Outcome InterpretAsMpio(ULONG slot, PSCSI_REQUEST_BLOCK srb, NTSTATUS status) {
        Outcome outcome;
        outcome.status = status;
        outcome.retry = 0x55;
        outcome.result = GmInterpretError((PVOID)context_, (PVOID)paths_[slot], srb, &outcome.status,
                                          &outcome.retry, &outcome.interval);
        return outcome;
    }

    // Moves a path (Open, Dead or Verifying now) to a state through the
    // state machine; Verifying, which an Open path never goes back to, is
    // set by hand from Dead.
    void SetState(ULONG slot, LONG state) {
        PPathInfo path = paths_[slot];
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        if (ReadNoFence(&path->PathState) == PathVerifying)
            InterlockedExchange(&path->PathState, PathDead);
        if (ReadNoFence(&path->PathState) != PathOpen) {
            EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathOpen));
        }
        if (state == PathVerifying) {
            EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathDead));
            InterlockedExchange(&path->PathState, PathVerifying);
        } else {
            EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, (ULONG)state));
        }
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    LONG State(ULONG slot) const { return ReadNoFence(&paths_[slot]->PathState); }

    // The disk knows its preferred controller (1: slots 0 and 2).
    void PreferController(ULONG controller) {
        disk_->PreferredControllerKnown = 1;
        disk_->PreferredController = controller;
        GmRecountPreferredPaths(disk_);
    }

    PPathInfo paths_[kPaths] = {};
    PMPDISK disk_ = NULL;
};

} // namespace interpret_test

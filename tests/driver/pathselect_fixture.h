// What the path-selection and statistics tests share: one disk of a few
// paths built with the topology routines (no MPIO), MPIO's identifier list
// of it, and requests made on the stack.
//
//   path s:  port ports[s] (default s + 1)  ->  target s  ->  LUN 0
//            one failover group per path, one adapter per port
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <dsm.h>

#include "iostats.h"
#include "pathselect.h"
#include "topology_fixture.h"

namespace topology_test {

constexpr char kSelectSerial[] = "KV0000000042";

inline SCSI_REQUEST_BLOCK MakeSrb(UCHAR function, UCHAR operation, ULONG length) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.Function = function;
    srb.Cdb[0] = operation;
    srb.DataTransferLength = length;
    return srb;
}

// An IRP with one stack location, made on the stack: the routines under
// test only read its current location and its buffers.
struct FakeIrp {
    IRP irp{};
    IO_STACK_LOCATION stack{};
    FakeIrp(UCHAR major) {
        stack.MajorFunction = major;
        irp.Tail.Overlay.CurrentStackLocation = &stack;
    }
    static FakeIrp DeviceControl(ULONG code, PVOID buffer = NULL, ULONG inputLength = 0) {
        FakeIrp f(IRP_MJ_DEVICE_CONTROL);
        f.stack.Parameters.DeviceIoControl.IoControlCode = code;
        f.stack.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        f.irp.AssociatedIrp.SystemBuffer = buffer;
        return f;
    }
    PIRP get() {
        irp.Tail.Overlay.CurrentStackLocation = &stack;
        return &irp;
    }
};

class PathSelectTest : public TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        SetTraceFlags(kTopologyTraces | DL_FAILOVER_TRC | DL_IO_ERR);
        WriteNoFence(&gGmLoadBalanceSeed, GM_LOAD_BALANCE_SEED);
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        WriteNoFence(&gGmPerfCollection, 0);
        TopologyTest::TearDown();
    }

    // A disk of `count` Open paths, every one listed.
    void Build(ULONG count, const char* ports = nullptr) {
        for (ULONG s = 0; s < count; s++) {
            UCHAR port = ports != nullptr ? (UCHAR)(ports[s] - '0') : (UCHAR)(s + 1);
            Claimed c = ClaimOk(kSelectSerial, Address(port, 0, (UCHAR)s, 0));
            ASSERT_NE(nullptr, c.path);
            ASSERT_EQ(s, c.path->PathNumber);
            disk_ = c.disk;
            paths_.push_back(c.path);
            BringOnline(c.path);
        }
        ListAll();
        simk::TakeDbgPrint();
    }

    void ListAll() {
        list_ = IdList{};
        for (PPathInfo path : paths_)
            list_.Ids[list_.Count++] = path;
    }

    void Unlist(ULONG slot) {
        IdList kept;
        for (ULONG i = 0; i < list_.Count; i++) {
            if (list_.Ids[i] != paths_[slot])
                kept.Ids[kept.Count++] = list_.Ids[i];
        }
        list_ = kept;
    }

    void SetState(ULONG slot, LONG state) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths_[slot], (ULONG)state));
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // Path states by letter, one per slot:
    //   O Open      D Dead       E Open with an error counted
    //   m Open, manually offline  x Dead, manually offline
    //   u Open, not in the list   n Open, not registered   C Closed
    //   V Verifying (closed and set up again, not yet verified)
    void ApplyStates(const char* states) {
        for (ULONG s = 0; states[s] != 0; s++) {
            PPathInfo path = paths_[s];
            switch (states[s]) {
            case 'D':
                SetState(s, PathDead);
                break;
            case 'E':
                path->ErrorCount = 1;
                break;
            case 'm':
                path->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
                break;
            case 'x':
                SetState(s, PathDead);
                path->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
                break;
            case 'u':
                Unlist(s);
                break;
            case 'C':
                SetState(s, PathClosed);
                break;
            case 'V':
                SetState(s, PathClosed);
                SetState(s, PathInitializing);
                SetState(s, PathVerifying);
                break;
            default:
                break;
            }
            path->Registered = states[s] == 'n' ? 0 : 1;
        }
    }

    void SetPreferred(int controller) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        disk_->PreferredControllerKnown = controller >= 0 ? 1 : 0;
        disk_->PreferredController = controller >= 0 ? (ULONG)controller : 0;
        GmRecountPreferredPaths(disk_);
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // GmGetPathEx under the disk's lock, as its callers call it: the slot,
    // or GM_NO_PATH.
    ULONG Choose(PIRP irp, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status = nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        ULONG slot = 0xDEAD;
        NTSTATUS result = 0x12345678;
        PFOG group = GmGetPathEx(context_, irp, srb, list_.get(), NULL, &slot, &result);
        KeReleaseSpinLock(&disk_->Lock, irql);
        if (status != nullptr)
            *status = result;
        if (group == NULL) {
            EXPECT_EQ(GM_NO_PATH, slot);
            EXPECT_EQ(STATUS_NO_SUCH_DEVICE, result);
            return GM_NO_PATH;
        }
        EXPECT_EQ(STATUS_SUCCESS, result);
        EXPECT_LT(slot, paths_.size());
        if (slot < paths_.size()) {
            EXPECT_EQ(paths_[slot]->Group, group);
        }
        return slot;
    }

    // A READ(10): a data request without an IRP.
    ULONG ChooseRead() {
        SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
        return Choose(NULL, &srb);
    }

    // A flush SRB: another request.
    ULONG ChooseFlush() {
        SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_FLUSH, 0, 0);
        return Choose(NULL, &srb);
    }

    // A completion context as the request road makes it.
    RequestContext NewRequest(ULONG requestClass = GM_CLASS_READ, ULONG length = 4096) {
        RequestContext request{};
        request.HeadMagic = GM_REQUEST_HEAD_MAGIC;
        request.TailMagic = GM_REQUEST_TAIL_MAGIC;
        request.Context = context_;
        request.Disk = disk_;
        request.RetryPath = GM_NO_PATH;
        request.RequestClass = requestClass;
        request.TransferLength = length;
        request.State = GM_REQUEST_SET;
        return request;
    }

    PMPDISK disk_ = NULL;
    std::vector<PPathInfo> paths_;
    IdList list_;
};

} // namespace topology_test

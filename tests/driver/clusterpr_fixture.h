// What the tests of the cluster's own persistent-reservation requests share:
// LUN kt0 of the simulated storage claimed through its four local paths (all
// Open, no MPIO), a small test driver whose "disk" device hands an
// IRP_MJ_SCSI request to the handler as MPIO's DsmSrbDeviceControl does, and
// a filter device a test may put in front of one path's nexus.
//
//   test -> disk device (GmClusterPRIN / GmClusterPROUT)
//                 -> slot s: [filter] -> nexus device -> port -> kt0
//
//   local host (0): slots 0..3 = fc0-A0, fc0-B0, iscsi0-A1, iscsi0-B1
//   peer host  (1): its own nexuses to kt0, the other node of the cluster;
//                   its registrations and reservations are real storage state.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include <scsi.h>

#include "eventlog.h"
#include "kernel_support.h"
#include "pathselect_fixture.h"
#include "resv_prkey.h"
#include "resv_cluster.h"
#include "verify_fixture.h"

namespace clusterpr_test {

constexpr UCHAR kPrin = SCSIOP_PERSISTENT_RESERVE_IN;
constexpr UCHAR kProut = SCSIOP_PERSISTENT_RESERVE_OUT;

// Service actions and types as the cluster sends them, by the storage's names.
constexpr UCHAR kReadKeys = simstor::pr_in::kReadKeys;
constexpr UCHAR kReadReservation = simstor::pr_in::kReadReservation;
constexpr UCHAR kRegister = simstor::pr_out::kRegister;
constexpr UCHAR kReserve = simstor::pr_out::kReserve;
constexpr UCHAR kRelease = simstor::pr_out::kRelease;
constexpr UCHAR kClear = simstor::pr_out::kClear;
constexpr UCHAR kPreempt = simstor::pr_out::kPreempt;
constexpr UCHAR kPreemptAndAbort = simstor::pr_out::kPreemptAndAbort;
constexpr UCHAR kRegisterIgnore = simstor::pr_out::kRegisterAndIgnoreExistingKey;
constexpr UCHAR kWriteExclusiveRegistrantsOnly = simstor::pr_type::kWriteExclusiveRegistrantsOnly;
constexpr UCHAR kExclusiveRegistrantsOnly = simstor::pr_type::kExclusiveAccessRegistrantsOnly;

constexpr ULONGLONG kClusterKey = 0x0C1A55E5C0FFEE01ull;
constexpr ULONGLONG kPeerKey = 0x0000BEEF0000FEEDull;
constexpr ULONGLONG kHostKey = 0x4E0574E1ull << 16;

// What the stack location's third argument holds until a handler names a path.
inline PVOID const kNoPathNamed = reinterpret_cast<PVOID>(0x5A5A5A5Aull);

// One request of the cluster: its SRB, sense and data, and what came back.
// The data buffer is exactly the transfer length, so that a read past it is
// caught by the address sanitizer.
struct PrRequest {
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[32]{};
    std::vector<UCHAR> data;
    NTSTATUS status = STATUS_PENDING;    // the handler's result
    NTSTATUS irpStatus = STATUS_PENDING; // the request's I/O status
    PVOID named = kNoPathNamed;          // Argument3 after the handler
    UCHAR major = IRP_MJ_SCSI;           // of the request packet
    bool passSrb = true;                 // the handler is given the SRB

    // PERSISTENT RESERVE IN with an allocation length and a data buffer of
    // `buffer` bytes (the allocation length when not given).
    static PrRequest In(UCHAR action, ULONG allocation, std::optional<ULONG> buffer = std::nullopt) {
        PrRequest r;
        r.data.assign(buffer.value_or(allocation), 0xEE);
        r.Cdb(kPrin, action, 0, allocation);
        r.srb.SrbFlags = SRB_FLAGS_DATA_IN;
        return r;
    }

    // PERSISTENT RESERVE OUT with its 24-byte parameter list (the two keys
    // in the processor's byte order), cut to `length` bytes when given.
    static PrRequest Out(UCHAR action, UCHAR type, ULONGLONG key, ULONGLONG serviceActionKey,
                         ULONG length = 24) {
        PrRequest r;
        UCHAR parameters[24] = {};
        std::memcpy(parameters, &key, sizeof key);
        std::memcpy(parameters + 8, &serviceActionKey, sizeof serviceActionKey);
        r.data.assign(parameters, parameters + (length < 24 ? length : 24));
        r.Cdb(kProut, action, type, 24);
        r.srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        return r;
    }

    void Cdb(UCHAR opcode, UCHAR action, UCHAR type, ULONG length) {
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = opcode;
        srb.Cdb[1] = action;
        srb.Cdb[2] = type;
        srb.Cdb[7] = (UCHAR)(length >> 8);
        srb.Cdb[8] = (UCHAR)length;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = 30;
    }

    // Points the SRB at the data; called when the request is sent, after
    // the test has shaped `data`.
    void Bind() {
        srb.DataBuffer = data.empty() ? NULL : data.data();
        srb.DataTransferLength = (ULONG)data.size();
    }

    ULONG AdditionalLength() const {
        return (ULONG)data[4] << 24 | (ULONG)data[5] << 16 | (ULONG)data[6] << 8 | data[7];
    }
};

// Sends the request's SRB to a device as the disk class does (IRP_MJ_SCSI,
// or the control-request form) and waits for it, whether the device
// answers at once or later.
inline NTSTATUS SendSrbTo(PDEVICE_OBJECT device, PrRequest& r) {
    r.Bind();
    r.irpStatus = ktest::SendSrb(device, r.srb, [&r](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = r.major;
        stack->Parameters.Others.Argument3 = kNoPathNamed;
        if (r.major == IRP_MJ_DEVICE_CONTROL)
            stack->Parameters.DeviceIoControl.IoControlCode = r.srb.Cdb[0] == kPrin
                                                                  ? IOCTL_STORAGE_PERSISTENT_RESERVE_IN
                                                                  : IOCTL_STORAGE_PERSISTENT_RESERVE_OUT;
    });
    return r.irpStatus;
}

class ClusterPrTest : public verify_test::VerifyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(VerifyTest::SetUp());
        SetTraceFlags(DD_TRACE_CONSOLE | DL_IOCTL_TRC | DL_INFO_TRC | DL_ERR_TRC);
        savedKey_ = gPRKey;
        savedVersion_ = gOSVersion;
        gPRKey = kHostKey;
        gOSVersion = 1000;
        paths_ = ClaimLun("kt0");
        ASSERT_EQ(4u, paths_.size());
        for (PPathInfo path : paths_) {
            ASSERT_NE(nullptr, path);
            PutOpen(path);
        }
        disk_ = paths_[0]->Disk;
        ids_.Count = 0;
        for (PPathInfo path : paths_)
            ids_.Ids[ids_.Count++] = path;
        ASSERT_EQ(STATUS_SUCCESS, simk::LoadDriver(u"ClusterPrTest", Entry, &driver_));
        diskDevice_ = MakeDevice(&diskHandler_, 4);
        filter_ = MakeDevice(&filterHandler_, 3);
        diskHandler_ = [this](PIRP irp) { return DiskDispatch(irp); };
        storage_->ClearCommandLogs();
        GmEventRingReset();
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        for (size_t slot = 0; slot < paths_.size(); slot++)
            if (paths_[slot] != NULL)
                paths_[slot]->LastDevice = port_->PathDevice(LocalPaths("kt0")[slot]);
        if (driver_ != NULL) {
            for (PDEVICE_OBJECT device : {diskDevice_, filter_})
                if (device != NULL)
                    IoDeleteDevice(device);
            simk::Settle();
            simk::UnloadDriver(driver_);
        }
        gPRKey = savedKey_;
        gOSVersion = savedVersion_;
        VerifyTest::TearDown();
    }

    // --- Sending ------------------------------------------------------------------------------------

    // Sends the request to the disk device, as the disk class sends it to
    // MPIO's pseudo-disk; the handler's own result.
    NTSTATUS Send(PrRequest& r, PDSM_IDS ids = NULL) {
        sending_ = &r;
        sendIds_ = ids != NULL ? ids : ids_.get();
        SendSrbTo(diskDevice_, r);
        sending_ = nullptr;
        return r.status;
    }

    // The list of some slots only.
    topology_test::IdList Listed(std::initializer_list<ULONG> slots) {
        return topology_test::IdList(paths_.data(), slots);
    }

    // --- The filter in front of a path ----------------------------------------------------------------

    // Puts the filter in front of a slot's nexus; `handler` sees each
    // request first and may answer it itself or call Pass.
    void Filter(ULONG slot, std::function<NTSTATUS(PIRP)> handler) {
        filterTarget_ = port_->PathDevice(LocalPaths("kt0")[slot]);
        filterHandler_ = std::move(handler);
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        paths_[slot]->LastDevice = filter_;
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // The filter's request goes on to the nexus.
    NTSTATUS Pass(PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(filterTarget_, irp);
    }

    // The filter answers the request itself.
    static NTSTATUS Answer(PIRP irp, NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // --- The storage ----------------------------------------------------------------------------------

    simstor::PathId Nexus(ULONG slot) const { return LocalPaths("kt0")[slot]; }

    std::vector<simstor::PathId> PeerPaths() const {
        std::vector<simstor::PathId> peer;
        for (simstor::PathId id : storage_->PathsOfLun(Lun("kt0")))
            if (storage_->path(id).host != 0)
                peer.push_back(id);
        return peer;
    }

    // PERSISTENT RESERVE OUT sent by the storage's own initiator on a
    // nexus (the peer's, or one of ours behind the driver's back).
    UCHAR ProutOn(simstor::PathId nexus, UCHAR action, UCHAR type, ULONGLONG key,
                  ULONGLONG serviceActionKey) {
        UCHAR parameters[24] = {};
        std::memcpy(parameters, &key, sizeof key);
        std::memcpy(parameters + 8, &serviceActionKey, sizeof serviceActionKey);
        const UCHAR cdb[10] = {kProut, action, type, 0, 0, 0, 0, 0, 24, 0};
        return storage_->Execute(nexus, cdb, parameters).scsi.status;
    }

    // The peer registers its key and reserves the LUN.
    void PeerReserves() {
        ASSERT_EQ(0, ProutOn(PeerPaths()[0], kRegister, 0, 0, kPeerKey));
        ASSERT_EQ(0, ProutOn(PeerPaths()[0], kReserve, kExclusiveRegistrantsOnly, kPeerKey, 0));
    }

    simstor::PersistentReservationView State() const {
        return storage_->PersistentReservationState(Lun("kt0"));
    }

    // The key a nexus has registered, or none.
    std::optional<ULONGLONG> RegisteredKey(simstor::PathId nexus) const {
        for (const auto& registration : State().registrations)
            if (registration.nexus == nexus) {
                ULONGLONG key;
                std::memcpy(&key, registration.key.data(), sizeof key);
                return key;
            }
        return std::nullopt;
    }

    // Persistent-reservation commands a slot's nexus received, in order.
    std::vector<simstor::CommandRecord> PrCommands(ULONG slot, UCHAR opcode) {
        std::vector<simstor::CommandRecord> records;
        for (const simstor::CommandRecord& record : storage_->CommandLog(Nexus(slot)))
            if (!record.cdb.empty() && record.cdb[0] == opcode)
                records.push_back(record);
        return records;
    }

    size_t AllPrCommands() {
        size_t count = 0;
        for (ULONG slot = 0; slot < paths_.size(); slot++)
            count += PrCommands(slot, kPrin).size() + PrCommands(slot, kProut).size();
        return count;
    }

    simstor::FaultRuleId FaultOn(ULONG slot, UCHAR opcode, simstor::FaultCount count,
                                 simstor::FaultAction action) {
        return Fault(Nexus(slot), std::nullopt, opcode, count, std::move(action));
    }

    static simstor::FaultAction Gone() {
        return simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone());
    }

    static simstor::FaultAction UnitAttention() {
        return simstor::FaultAction::Sense(simstor::SenseCode{6, 0x29, 0x00});
    }

    // --- The disk's books -----------------------------------------------------------------------------

    // The cluster's key remembered by the disk, as after its REGISTER.
    void RememberClusterKey(ULONGLONG key) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        disk_->ClusterKeySet = 1;
        disk_->ClusterKey = key;
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    std::vector<UCHAR> Registered() const {
        std::vector<UCHAR> flags;
        for (PPathInfo path : paths_)
            flags.push_back(path->Registered);
        return flags;
    }

    void SetRegistered(std::vector<UCHAR> flags) {
        for (size_t slot = 0; slot < flags.size(); slot++)
            paths_[slot]->Registered = flags[slot];
    }

    // Events raised since the test began, by id, with the slot they carry.
    static std::vector<std::pair<NTSTATUS, ULONG>> RaisedEvents() {
        std::vector<std::pair<NTSTATUS, ULONG>> raised;
        for (const GM_EVENT_RECORD& event : topology_test::Events())
            raised.emplace_back(event.Id, event.Value);
        return raised;
    }

    PMPDISK disk_ = NULL;
    std::vector<PPathInfo> paths_;
    topology_test::IdList ids_;

private:
    // The disk device's dispatch: what MPIO does for a request the driver
    // handles itself.
    NTSTATUS DiskDispatch(PIRP irp) {
        PrRequest& r = *sending_;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PSCSI_REQUEST_BLOCK srb = r.passSrb ? &r.srb : NULL;
        r.status = r.srb.Cdb[0] == kPrin ? GmClusterPRIN(context_, sendIds_, irp, srb)
                                         : GmClusterPROUT(context_, sendIds_, irp, srb);
        r.named = stack->Parameters.Others.Argument3;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return r.status;
    }

    PDEVICE_OBJECT MakeDevice(std::function<NTSTATUS(PIRP)>* handler, CCHAR stackSize) {
        PDEVICE_OBJECT device = NULL;
        EXPECT_EQ(STATUS_SUCCESS,
                  IoCreateDevice(driver_, sizeof(PVOID), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
        if (device == NULL)
            return NULL;
        *static_cast<std::function<NTSTATUS(PIRP)>**>(device->DeviceExtension) = handler;
        device->StackSize = stackSize;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        auto* handler = *static_cast<std::function<NTSTATUS(PIRP)>**>(device->DeviceExtension);
        return (*handler)(irp);
    }

    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
            routine = Dispatch;
        return STATUS_SUCCESS;
    }

    PDRIVER_OBJECT driver_ = NULL;
    PDEVICE_OBJECT diskDevice_ = NULL;
    PDEVICE_OBJECT filter_ = NULL;
    PDEVICE_OBJECT filterTarget_ = NULL;
    std::function<NTSTATUS(PIRP)> diskHandler_;
    std::function<NTSTATUS(PIRP)> filterHandler_;
    PrRequest* sending_ = nullptr;
    PDSM_IDS sendIds_ = NULL;
    ULONGLONG savedKey_ = 0;
    ULONG savedVersion_ = 0;
};

} // namespace clusterpr_test

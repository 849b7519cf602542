// What the SCSI-2 reservation and failover tests share: the driver loaded
// under the MPIO stand-in with reservation method 1 (SCSI-2 RESERVE and
// RELEASE), the first Korval disk with its four paths, the second host's
// paths to the same LUN, and the cluster's requests sent to the Windows disk
// from a thread of their own while the test moves the virtual clock.
//
//   local host                       array "korval"        peer host
//     fc0    (port 2) -- A0, B0       kt0: slots 0..3        peer-fc0  -- A0, B0
//     iscsi0 (port 3) -- A1, B1                              peer-sas0 -- A1, B1
#pragma once

#include "mpio_fixture.h"

#include <scsi.h>

#include <functional>
#include <span>
#include <vector>

#include "eventlog.h"
#include "kernel_support.h"
#include "manual.h"
#include "resv_cluster.h"
#include "road_fixture.h"
#include "topology.h"

namespace scsi2_test {

constexpr ULONG kScsi2Traces = DD_TRACE_CONSOLE | DL_IO_ERR | DL_FAILOVER_TRC | DL_ERR_TRC | DL_INFO_TRC |
                               DL_IOCTL_TRC | DL_THROTTLE_TRC;

// What a cluster request came back with.
struct ClusterResult {
    NTSTATUS status = STATUS_PENDING;
    PVOID carrier = nullptr; // the IRP's Argument3 as the driver left it
    UCHAR srbStatus = 0;
    UCHAR scsiStatus = 0;
};

class Scsi2Test : public driver_test::MpioMachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(
            StoreDword(driver_test::kServiceKey, u"ReserveMethod", GM_RESERVE_METHOD_SCSI2));
        BeforeLoad();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(gReserveMethod, (ULONG)GM_RESERVE_METHOD_SCSI2);
        savedOsVersion_ = gOSVersion;
        gOSVersion = 1000;
        WriteNoFence(&gGmResetBusSeed, GM_RESET_BUS_SEED);
        view_ = mpio_->Disks().at(0);
        disk_ = static_cast<PPathInfo>(view_.paths.at(0).dsmId)->Disk;
        context_ = static_cast<PDsmContext>(mpio_->RegistrationReceived()->init.DsmContext);
        ASSERT_EQ(4u, disk_->NextPathNumber);
        lun_ = storage_->path(view_.paths.at(0).portPath).lun;
        storage_->ClearCommandLogs();
        SetTraceFlags(kScsi2Traces);
        GmEventRingReset();
        simk::TakeDbgPrint();
    }

    // What a test sets up in the machine before the driver loads.
    virtual void BeforeLoad() {}

    void TearDown() override {
        gOSVersion = savedOsVersion_;
        MpioMachineTest::TearDown();
    }

    // --- The storage ----------------------------------------------------------------------------------

    simstor::PathId PortPath(ULONG slot) const {
        for (const simmpio::PathView& p : view_.paths)
            if (p.dsmId == disk_->Paths[slot])
                return p.portPath;
        ADD_FAILURE() << "no slot " << slot;
        return 0;
    }

    // The slot of the local nexus that holds the LUN's SCSI-2 reservation;
    // GM_NO_PATH when none does (or another host's nexus does).
    ULONG HolderSlot() const {
        std::optional<simstor::PathId> holder = storage_->Scsi2ReservationHolder(lun_);
        for (ULONG slot = 0; holder && slot < disk_->NextPathNumber; slot++)
            if (PortPath(slot) == *holder)
                return slot;
        return GM_NO_PATH;
    }

    std::vector<simstor::CommandRecord> Commands(ULONG slot, UCHAR opcode) const {
        std::vector<simstor::CommandRecord> records;
        for (const simstor::CommandRecord& r : storage_->CommandLog(PortPath(slot)))
            if (!r.cdb.empty() && r.cdb[0] == opcode)
                records.push_back(r);
        return records;
    }
    size_t Count(ULONG slot, UCHAR opcode) const { return Commands(slot, opcode).size(); }
    size_t CountAll(UCHAR opcode) const {
        size_t n = 0;
        for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
            n += Count(slot, opcode);
        return n;
    }

    void SetLink(ULONG slot, bool up) {
        const simstor::Path& p = storage_->path(PortPath(slot));
        storage_->SetLinkUp(p.hba, p.targetPort, up);
    }

    simstor::FaultRuleId Fault(simstor::FaultMatch match, simstor::FaultCount count,
                               simstor::FaultAction action) {
        simstor::FaultRule rule;
        rule.match = match;
        rule.count = count;
        rule.action = std::move(action);
        return storage_->faults().Add(std::move(rule));
    }
    simstor::FaultMatch OnSlot(ULONG slot, UCHAR opcode) const {
        simstor::FaultMatch m;
        m.path = PortPath(slot);
        m.opcode = opcode;
        return m;
    }
    simstor::FaultMatch OnLun(UCHAR opcode) const {
        simstor::FaultMatch m;
        m.lun = lun_;
        m.opcode = opcode;
        return m;
    }

    // The second host's first path to the LUN.
    simstor::PathId PeerPath() const {
        for (simstor::PathId id : storage_->PathsOfLun(lun_))
            if (storage_->path(id).host == 1)
                return id;
        ADD_FAILURE() << "no path of the second host";
        return 0;
    }

    // A command of the second host, sent again while it reports a unit
    // attention (as any initiator would); its final SCSI status.
    static uint8_t PeerCommand(simstor::Storage& storage, simstor::PathId peer, std::span<const uint8_t> cdb,
                               std::span<const uint8_t> data = {}) {
        simstor::CommandResult r;
        for (int i = 0; i < 4; i++) {
            r = storage.Execute(peer, cdb, data);
            if (!(r.scsi.status == SCSISTAT_CHECK_CONDITION && r.scsi.sense.size() > 2 &&
                  (r.scsi.sense[2] & 0x0F) == 0x06))
                break;
        }
        return r.scsi.status;
    }

    // A WRITE(10) of one block from the second host; its final status.
    uint8_t PeerWrite() {
        const uint8_t cdb[10] = {SCSIOP_WRITE, 0, 0, 0, 0, 8, 0, 0, 1, 0};
        std::vector<uint8_t> block(512, 0xEE);
        return PeerCommand(*storage_, PeerPath(), cdb, block);
    }

    // The second host reserves the LUN (SCSI-2); its final status.
    uint8_t PeerReserve() {
        static const uint8_t cdb[6] = {SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0};
        return PeerCommand(*storage_, PeerPath(), cdb);
    }

    // --- The driver's books ----------------------------------------------------------------------------

    struct Books {
        ULONG reserveState, primaryPath, policy;
        UCHAR reserveCleared, ioSuspended;
    };
    Books Read() {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        Books b{disk_->ReserveState, disk_->PrimaryPath, disk_->Policy, disk_->ReserveCleared,
                disk_->IoSuspended};
        KeReleaseSpinLock(&disk_->Lock, irql);
        return b;
    }
    LONG State(ULONG slot) const { return ReadNoFence(&disk_->Paths[slot]->PathState); }

    // The slot's path leaves service as the driver takes it out.
    void MarkDead(ULONG slot) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmPathManualOffline(context_, disk_, slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE);
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // The slot the disk's last request went down, as path choice left it.
    void SetLastPath(ULONG slot) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        disk_->LastPath = slot;
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // The disk's I/O gate is open and nothing holds it closed.
    bool GateOpen() const {
        return ReadNoFence(&disk_->BlockIoCount) == 0 &&
               KeReadStateEvent(const_cast<PKEVENT>(&disk_->IoGate)) != 0;
    }

    simmpio::DiskView View() const {
        for (const simmpio::DiskView& v : mpio_->Disks())
            if (v.diskNumber == view_.diskNumber)
                return v;
        return {};
    }

    // The events of one id raised since SetUp.
    static std::vector<GM_EVENT_RECORD> EventsOf(NTSTATUS id) {
        std::vector<GM_EVENT_RECORD> events;
        GM_EVENT_RECORD event;
        for (ULONG i = 0; GmEventRingRead(i, &event); i++)
            if (event.Id == id)
                events.push_back(event);
        return events;
    }

    bool Printed(const std::string& text) {
        printed_ += simk::TakeDbgPrint();
        return driver_test::Printed(printed_, text);
    }

    // --- Running on the virtual clock ------------------------------------------------------------------

    // Runs fn in a system thread of its own while the clock moves from
    // deadline to deadline, until it returns.
    static void OnTheClock(std::function<void()> fn) { ktest::RunOnTheClock(std::move(fn)); }

    // The virtual clock moves on by ms, every DPC it makes due run.
    static void Pass(LONGLONG ms) {
        simk::AdvanceMs(ms);
        simk::Settle();
    }

    // --- The cluster's requests ------------------------------------------------------------------------

    // The path the driver named for the last request of MPIO's journal.
    PVOID LastCarrier() const {
        std::vector<simmpio::RequestJournal> journal = mpio_->Journal();
        if (journal.empty())
            return nullptr;
        std::vector<simmpio::JournalEvent> handled = journal.back().Of(simmpio::JournalKind::Handled);
        return handled.empty() ? nullptr : handled.back().dsmId;
    }

    // A storage control request of the cluster (no buffers but its input).
    ClusterResult SendIoctl(ULONG code, std::vector<UCHAR> input = {}) {
        ClusterResult result;
        OnTheClock([&] {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb = {};
            PIRP irp =
                IoBuildDeviceIoControlRequest(code, view_.diskDevice, input.empty() ? NULL : input.data(),
                                              (ULONG)input.size(), NULL, 0, FALSE, &event, &iosb);
            if (IoCallDriver(view_.diskDevice, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            result.status = iosb.Status;
        });
        result.carrier = LastCarrier();
        return result;
    }

    // An SRB of the cluster (a CDB of six bytes, or a function without one).
    ClusterResult SendSrb(UCHAR function, UCHAR opcode) {
        ClusterResult result;
        OnTheClock([&] {
            ktest::SrbRequest r({opcode, 0, 0, 0, 0, 0});
            r.srb.Function = function;
            result.status = r.Send(view_.diskDevice);
            result.srbStatus = r.srb.SrbStatus;
            result.scsiStatus = r.srb.ScsiStatus;
        });
        result.carrier = LastCarrier();
        return result;
    }

    // The cluster reserves the disk (control form); the slot that took it.
    ULONG Reserve() {
        ClusterResult r = SendIoctl(IOCTL_STORAGE_RESERVE);
        EXPECT_EQ(STATUS_SUCCESS, r.status);
        EXPECT_NE(nullptr, r.carrier);
        return r.carrier != nullptr ? static_cast<PPathInfo>(r.carrier)->PathNumber : GM_NO_PATH;
    }

    simmpio::DiskView view_;
    PMPDISK disk_ = NULL;
    PDsmContext context_ = NULL;
    uint32_t lun_ = 0;
    ULONG savedOsVersion_ = 0;
    std::string printed_;
};

} // namespace scsi2_test

// The cluster's bus reset under the persistent-reservation emulation: the
// persistent reservations of every disk with an Open path are cleared, one
// packet per disk driven from its completion routine, and the cluster's
// request ends once, after the last disk.  The port completes the packets
// inside IoCallDriver or later from its DPC thread; both must work.
#include "pr_fixture.h"

#include <map>
#include <optional>
#include <string>

#include "kernel_support.h"
#include "resv_prclear.h"

namespace {

using pr_test::kClear;
using pr_test::KeyBytes;
using pr_test::kHostKey;
using pr_test::kPeerKey;
using pr_test::kReadReservation;
using pr_test::kRegisterIgnore;
using pr_test::PeerHost;
using topology_test::FakeIrp;

using Sequence = std::vector<std::pair<int, int>>;

const char* const kKorvalLuns[] = {"kt0", "kt1", "zqm0", "zqm1"};

class PrClearTest : public pr_test::PrTest {
protected:
    PeerHost Peer() { return PeerHost(*storage_); }

    // Every local path of the LUN Open; the cluster's requests use its
    // identifier list from then on.
    std::vector<PPathInfo> Open(const std::string& lun) {
        std::vector<PPathInfo> paths = OpenLun(lun);
        lists_[lun] = ids_;
        return paths;
    }

    // The unit attentions that reservation changes left on every nexus of
    // the LUN (this host's and the other's) are taken, as any initiator's
    // next command would.
    void TakeUnitAttentions(const std::string& lun) {
        const UCHAR tur[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
        for (simstor::PathId id : storage_->PathsOfLun(Lun(lun)))
            for (int i = 0; i < 4 && storage_->Execute(id, tur).scsi.status == SCSISTAT_CHECK_CONDITION;
                 i++) {
            }
    }

    // The LUN as nobody holds it, with no unit attention pending.
    void Unreserve(const std::string& lun) {
        TakeUnitAttentions(lun);
        ASSERT_EQ(0, Peer().Prout(Lun(lun), GM_PROUT_REGISTER_IGNORE, 0, kPeerKey));
        ASSERT_EQ(0, Peer().Prout(Lun(lun), GM_PROUT_CLEAR, kPeerKey, 0));
        TakeUnitAttentions(lun);
    }

    std::map<std::string, topology_test::IdList> lists_;

    // The cluster's bus reset through the emulation, with the identifiers
    // of the last LUN opened.  Returns its status; *Request the request's.
    NTSTATUS Reset(NTSTATUS* Request = nullptr) {
        FakeIrp irp = FakeIrp::DeviceControl(IOCTL_STORAGE_RESET_BUS);
        irp.irp.IoStatus.Status = STATUS_PENDING;
        const NTSTATUS status = GmClusterSCSI3Reset(context_, ids_.get(), irp.get(), NULL);
        if (Request != nullptr)
            *Request = irp.irp.IoStatus.Status;
        return status;
    }

    // This host holds the (open) LUN as an emulated RESERVE leaves it.
    void ReserveHere(const std::string& lun) {
        FakeIrp irp(IRP_MJ_SCSI);
        ASSERT_EQ(STATUS_SUCCESS, GmClusterSCSI3Reserve(context_, lists_.at(lun).get(), irp.get(), NULL));
        ASSERT_EQ(KeyBytes(kHostKey), State(lun).reservationKey);
    }

    void ExpectCleared(const std::string& lun) {
        const simstor::PersistentReservationView view = State(lun);
        EXPECT_FALSE(view.reservation.has_value()) << lun;
        EXPECT_TRUE(view.registrations.empty()) << lun;
    }

    // Every LUN's packets complete later, from the port's DPC thread.
    void CompleteLater(const std::string& lun) {
        simstor::FaultRule rule;
        rule.match.lun = Lun(lun);
        rule.count = simstor::FaultCount::UntilRestored();
        rule.action.completion = simstor::Completion::Asynchronous;
        storage_->faults().Add(std::move(rule));
    }

    size_t CountPrinted(const std::string& text) {
        Printed("");
        size_t count = 0;
        for (size_t at = printed_.find(text); at != std::string::npos; at = printed_.find(text, at + 1))
            count++;
        return count;
    }
};

// ---------------------------------------------------------------------------
// One disk's chain of commands

TEST_F(PrClearTest, EachDiskRunsItsChainOnItsOpenPaths) {
    enum Holder { Nobody, ThisHost, OtherHost };
    const simstor::FaultAction unitAttention = simstor::FaultAction::Sense({0x06, 0x29, 0x00});
    struct Case {
        const char* name;
        Holder holder;
        std::optional<simstor::FaultAction> fault; // on the first READ RESERVATION of path 0
        std::vector<Sequence> sent;                // per path
        bool cleared;                              // nothing held afterwards
    } cases[] = {
        {"no key: one read", Nobody, std::nullopt, {{kReadReservation}, {}, {}, {}}, true},
        {"this host's key: read, clear",
         ThisHost,
         std::nullopt,
         {{kReadReservation, kClear}, {}, {}, {}},
         true},
        {"another host's key: read, register, clear",
         OtherHost,
         std::nullopt,
         {{kReadReservation, kRegisterIgnore, kClear}, {}, {}, {}},
         true},
        {"unit attention: the same path again",
         OtherHost,
         unitAttention,
         {{kReadReservation, kReadReservation, kRegisterIgnore, kClear}, {}, {}, {}},
         true},
        {"no sense: the same path again",
         Nobody,
         simstor::FaultAction::Sense({0x00, 0x00, 0x00}),
         {{kReadReservation, kReadReservation}, {}, {}, {}},
         true},
        {"conflict: the next Open path",
         OtherHost,
         simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT),
         {{kReadReservation}, {kReadReservation, kRegisterIgnore, kClear}, {}, {}},
         true},
        {"not ready: the next Open path",
         Nobody,
         simstor::FaultAction::Sense({0x02, 0x04, 0x01}),
         {{kReadReservation}, {kReadReservation}, {}, {}},
         true},
        {"lost below the target: the next Open path",
         ThisHost,
         simstor::FaultAction::Transport(simstor::TransportFault::Timeout()),
         {{kReadReservation}, {kReadReservation, kClear}, {}, {}},
         true},
        {"illegal request: the disk is given up",
         OtherHost,
         simstor::FaultAction::Sense({0x05, 0x24, 0x00}),
         {{kReadReservation}, {}, {}, {}},
         false},
        {"an answer that says it holds no key: nothing to clear",
         OtherHost,
         simstor::FaultAction::Lie(simstor::DataLie::PrInAdditionalLength(0)),
         {{kReadReservation}, {}, {}, {}},
         false},
        {"busy: the disk is given up",
         OtherHost,
         simstor::FaultAction::Status(SCSISTAT_BUSY),
         {{kReadReservation}, {}, {}, {}},
         false},
    };
    const std::vector<PPathInfo> paths = Open("kt0");
    for (const bool later : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (later ? ", completed later" : ", completed at once"));
            storage_->faults().RestoreAll();
            ASSERT_NO_FATAL_FAILURE(Unreserve("kt0"));
            if (c.holder == ThisHost) {
                ASSERT_NO_FATAL_FAILURE(ReserveHere("kt0"));
            } else if (c.holder == OtherHost) {
                ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun("kt0"), kPeerKey));
            }
            TakeUnitAttentions("kt0");
            if (later)
                CompleteLater("kt0");
            if (c.fault)
                PrFault(LocalPaths("kt0")[0], std::nullopt, SCSIOP_PERSISTENT_RESERVE_IN,
                        GM_PRIN_READ_RESERVATION, simstor::FaultCount::Once(), *c.fault);
            storage_->ClearCommandLogs();

            NTSTATUS request = STATUS_PENDING;
            EXPECT_EQ(STATUS_SUCCESS, Reset(&request));
            EXPECT_EQ(STATUS_SUCCESS, request) << "whatever the disk's outcome";
            for (size_t i = 0; i < paths.size(); i++)
                EXPECT_EQ(c.sent[i], PrCommands(paths[i])) << "path " << i;
            if (c.cleared)
                ExpectCleared("kt0");
            else
                EXPECT_TRUE(State("kt0").reservation.has_value());
            EXPECT_EQ(0u, simk::LiveAllocations(simk::IRP_TAG)) << "every packet freed";
            EXPECT_EQ(0u, simk::LiveAllocations(simk::MDL_TAG));
        }
    }
}

TEST_F(PrClearTest, ADiskThatFailsEveryCommandGivesUpAfterEightRetriesAndTheResetStillSucceeds) {
    Open("kt0");
    PrFault(std::nullopt, Lun("kt0"), SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION,
            simstor::FaultCount::UntilRestored(), simstor::FaultAction::Sense({0x06, 0x29, 0x00}));
    storage_->ClearCommandLogs();
    NTSTATUS request = STATUS_PENDING;
    EXPECT_EQ(STATUS_SUCCESS, Reset(&request));
    EXPECT_EQ(STATUS_SUCCESS, request);
    EXPECT_EQ(9u, CountCommands(static_cast<PPathInfo>(ids_.Ids[0]), SCSIOP_PERSISTENT_RESERVE_IN))
        << "the first attempt and 8 retries";
    for (ULONG i = 1; i < ids_.Count; i++)
        EXPECT_EQ(0u, CountAllCommands(static_cast<PPathInfo>(ids_.Ids[i])));

    // The same when every path refuses: each conflict moves to the next
    // path until none is left.
    storage_->faults().RestoreAll();
    PrFault(std::nullopt, Lun("kt0"), SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION,
            simstor::FaultCount::UntilRestored(),
            simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT));
    storage_->ClearCommandLogs();
    EXPECT_EQ(STATUS_SUCCESS, Reset(&request));
    for (ULONG i = 0; i < ids_.Count; i++)
        EXPECT_EQ(1u, CountAllCommands(static_cast<PPathInfo>(ids_.Ids[i]))) << i;
}

TEST_F(PrClearTest, ANonOpenPathIsNeverUsed) {
    std::vector<PPathInfo> paths = Open("kt0");
    ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathDead));
    ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun("kt0"), kPeerKey));
    PrFault(NexusOf(paths[1]), std::nullopt, SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION,
            simstor::FaultCount::Once(), simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT));
    ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[2], PathDead));
    storage_->ClearCommandLogs();
    EXPECT_EQ(STATUS_SUCCESS, Reset());
    EXPECT_EQ(0u, CountAllCommands(paths[0]));
    EXPECT_EQ((Sequence{kReadReservation}), PrCommands(paths[1]));
    EXPECT_EQ(0u, CountAllCommands(paths[2]));
    EXPECT_EQ((Sequence{kReadReservation, kRegisterIgnore, kClear}), PrCommands(paths[3]));
    ExpectCleared("kt0");
}

// ---------------------------------------------------------------------------
// Every disk

TEST_F(PrClearTest, WithoutADiskWithAnOpenPathNothingIsSent) {
    for (PPathInfo path : ClaimLun("kt0")) // claimed, still verifying
        ids_.Ids[ids_.Count++] = path;
    storage_->ClearCommandLogs();
    NTSTATUS request = STATUS_PENDING;
    EXPECT_EQ(STATUS_SUCCESS, Reset(&request));
    for (simstor::PathId id : LocalPaths("kt0"))
        EXPECT_TRUE(storage_->CommandLog(id).empty());
}

TEST_F(PrClearTest, ABusResetClearsEveryDiskWhateverItsHolder) {
    for (const char* lun : kKorvalLuns)
        Open(lun);
    ASSERT_NO_FATAL_FAILURE(ReserveHere("kt1"));
    ASSERT_NO_FATAL_FAILURE(ReserveHere("zqm1"));
    ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun("kt0"), kPeerKey));
    ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun("zqm0"), kPeerKey + 1));
    CompleteLater("kt1");
    CompleteLater("zqm0");
    NTSTATUS request = STATUS_PENDING;
    EXPECT_EQ(STATUS_SUCCESS, Reset(&request));
    EXPECT_EQ(STATUS_SUCCESS, request);
    for (const char* lun : kKorvalLuns)
        ExpectCleared(lun);
    EXPECT_EQ(1u, CountPrinted("signalling event"));
    EXPECT_EQ(0u, port_->Outstanding()) << "nothing was still on its way when the request ended";

    // A request that is not a bus reset is not the spawn's.
    FakeIrp other = FakeIrp::DeviceControl(IOCTL_STORAGE_BREAK_RESERVATION);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmSpawnReservationIrps(context_, NULL, other.get(), &event));
}

TEST_F(PrClearTest, ADiskWhosePacketCannotBeHadIsSkipped) {
    struct Case {
        const char* name;
        ULONG tag;
        std::vector<ULONG> nth; // allocations of the tag that fail, counted from the reset
    } cases[] = {
        {"the packet, twice", simk::IRP_TAG, {1, 2}},
        {"the context, twice", GM_POOL_TAG, {2, 3}}, // the first is the spawn's own block
        {"the data area's MDL", simk::MDL_TAG, {1}},
    };
    for (const char* lun : kKorvalLuns)
        Open(lun);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* lun : kKorvalLuns) {
            ASSERT_NO_FATAL_FAILURE(Unreserve(lun));
            ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun(lun), kPeerKey));
            TakeUnitAttentions(lun);
        }
        for (ULONG n : c.nth)
            simk::FailNthAllocation(c.tag, n);
        NTSTATUS request = STATUS_PENDING;
        EXPECT_EQ(STATUS_SUCCESS, Reset(&request));
        EXPECT_EQ(STATUS_SUCCESS, request);
        simk::ClearAllocationFaults();
        size_t held = 0;
        for (const char* lun : kKorvalLuns)
            held += State(lun).reservation.has_value() ? 1 : 0;
        EXPECT_EQ(1u, held) << "one disk skipped, the others cleared";
    }
}

// ---------------------------------------------------------------------------
// The packet as the port receives it

struct CapturedSrb {
    SCSI_REQUEST_BLOCK srb{};
    UCHAR data[GM_PR_DATA_AREA_LENGTH]{};
    PIRP irp = NULL;
    PVOID sentData = NULL;
    PVOID sentSense = NULL;
    PVOID mdlAddress = NULL; // what the packet's MDL describes
    ULONG mdlBytes = 0;
};
CapturedSrb* gCaptured = nullptr;

// A lower device that keeps the SRB and answers READ RESERVATION with no
// reservation (8 bytes of header).
NTSTATUS CaptureScsi(PDEVICE_OBJECT, PIRP irp) {
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    gCaptured->srb = *srb;
    gCaptured->irp = irp;
    gCaptured->sentData = srb->DataBuffer;
    gCaptured->sentSense = srb->SenseInfoBuffer;
    if (irp->MdlAddress != NULL) {
        gCaptured->mdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
        gCaptured->mdlBytes = MmGetMdlByteCount(irp->MdlAddress);
    }
    std::memset(srb->DataBuffer, 0, 8);
    srb->DataTransferLength = 8;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CaptureEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_SCSI] = CaptureScsi;
    return STATUS_SUCCESS;
}

TEST_F(PrClearTest, ThePacketCarriesItsPathsAddressAndItsOwnIrp) {
    std::vector<PPathInfo> paths = Open("kt0");
    CapturedSrb captured;
    gCaptured = &captured;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, simk::LoadDriver(u"PrCapture", CaptureEntry, &driver));
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver, 0, NULL, FILE_DEVICE_DISK, 0, FALSE, &device));
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    PDEVICE_OBJECT saved = paths[1]->LastDevice;
    paths[1]->LastDevice = device;
    ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths[0], PathDead));

    EXPECT_EQ(STATUS_SUCCESS, Reset());
    paths[1]->LastDevice = saved;
    const SCSI_REQUEST_BLOCK& srb = captured.srb;
    EXPECT_EQ(sizeof(SCSI_REQUEST_BLOCK), srb.Length);
    EXPECT_EQ(SRB_FUNCTION_EXECUTE_SCSI, srb.Function);
    EXPECT_EQ(paths[1]->ScsiAddress.PathId, srb.PathId);
    EXPECT_EQ(paths[1]->ScsiAddress.TargetId, srb.TargetId);
    EXPECT_EQ(paths[1]->ScsiAddress.Lun, srb.Lun);
    EXPECT_EQ(captured.irp, srb.OriginalRequest);
    EXPECT_EQ(10, srb.CdbLength);
    EXPECT_EQ(18, srb.SenseInfoBufferLength);
    EXPECT_EQ(5u, srb.TimeOutValue);
    EXPECT_EQ((ULONG)(SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_DATA_IN),
              srb.SrbFlags);
    EXPECT_EQ(24u, srb.DataTransferLength);
    const UCHAR cdb[16] = {SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION, 0, 0, 0, 0, 0, 0, 24, 0};
    EXPECT_EQ(0, std::memcmp(cdb, srb.Cdb, sizeof cdb));
    // The data area right behind the SRB, the sense area behind it, the
    // data area described by the packet's MDL.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(captured.sentData) + GM_PR_DATA_AREA_LENGTH, captured.sentSense);
    EXPECT_EQ(captured.sentData, captured.mdlAddress);
    EXPECT_EQ(GM_PR_DATA_AREA_LENGTH, captured.mdlBytes);

    IoDeleteDevice(device);
    simk::Settle();
    simk::UnloadDriver(driver);
    gCaptured = nullptr;
}

TEST_F(PrClearTest, APersistentReserveOutCarriesBothKeysInTheParameterList) {
    GM_PR_SRB_BLOCK block;
    std::memset(&block, 0xA5, sizeof block);
    GmBuildPrSrb(&block, SCSIOP_PERSISTENT_RESERVE_OUT, GM_PROUT_CLEAR, 0x0102030405060708ull,
                 0x1112131415161718ull);
    const UCHAR cdb[16] = {0x5F, 0x03, 0x06, 0, 0, 0, 0, 0, 24, 0};
    EXPECT_EQ(0, std::memcmp(cdb, block.Srb.Cdb, sizeof cdb));
    EXPECT_EQ((ULONG)(SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_DATA_OUT),
              block.Srb.SrbFlags);
    EXPECT_EQ(24u, block.Srb.DataTransferLength);
    const UCHAR parameters[GM_PR_DATA_AREA_LENGTH] = {8,    7,    6,    5,    4,    3,    2,    1,
                                                      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(0, std::memcmp(parameters, block.Data, sizeof parameters));
    for (UCHAR byte : block.Sense)
        EXPECT_EQ(0, byte);
    // An allocation length past the data area is cut to it.
    GmBuildPrSrb(&block, SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION, 200, 0);
    EXPECT_EQ(GM_PR_DATA_AREA_LENGTH, block.Srb.DataTransferLength);
    EXPECT_EQ(GM_PR_DATA_AREA_LENGTH, block.Srb.Cdb[8]);
}

// ---------------------------------------------------------------------------
// Many disks finishing at once on different threads (run under
// ThreadSanitizer): packets completed inside IoCallDriver in the cluster
// request's thread while others complete from the port's DPC thread, some
// only after a delay on the clock, long after the spawn sent its last one.

class PrClearConcurrentTest : public PrClearTest {
protected:
    struct ResetCall {
        NTSTATUS status = STATUS_PENDING;
        NTSTATUS request = STATUS_PENDING;
        size_t irpsAtReturn = 0;
        size_t heldAtReturn = 0;
        size_t outstandingAtReturn = 0;
    };

    // The reset in a thread of its own while the test moves the clock until
    // it has returned.
    ResetCall ResetOnTheClock() {
        ResetCall call;
        ktest::RunOnTheClock([this, &call] {
            call.status = Reset(&call.request);
            // What was still on its way when the request ended.
            call.irpsAtReturn = simk::LiveAllocations(simk::IRP_TAG);
            call.outstandingAtReturn = port_->Outstanding();
            for (const char* lun : kKorvalLuns)
                call.heldAtReturn += State(lun).registrations.size();
        });
        return call;
    }
};

TEST_F(PrClearConcurrentTest, TheRequestEndsOnceAfterTheLastDisk) {
    for (const char* lun : kKorvalLuns)
        Open(lun);
    // kt0 completes at once; kt1 from the DPC thread; zqm0 and zqm1 from the
    // DPC thread after a delay on the clock.
    CompleteLater("kt1");
    int64_t delay = 5;
    for (const char* lun : {"zqm0", "zqm1"}) {
        simstor::FaultRule rule;
        rule.match.lun = Lun(lun);
        rule.count = simstor::FaultCount::UntilRestored();
        rule.action.delay = delay;
        rule.action.completion = simstor::Completion::Asynchronous;
        storage_->faults().Add(std::move(rule));
        delay += 3;
    }
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        for (const char* lun : kKorvalLuns) {
            TakeUnitAttentions(lun);
            ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun(lun), kPeerKey + round));
            TakeUnitAttentions(lun);
        }
        // One disk's first answer is a unit attention: its chain is one
        // command longer than the others'.
        PrFault(std::nullopt, Lun(kKorvalLuns[round]), SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION,
                simstor::FaultCount::Once(), simstor::FaultAction::Sense({0x06, 0x2A, 0x03}));
        printed_.clear();
        Printed("");

        const ResetCall call = ResetOnTheClock();
        EXPECT_EQ(STATUS_SUCCESS, call.status);
        EXPECT_EQ(STATUS_SUCCESS, call.request);
        EXPECT_EQ(0u, call.irpsAtReturn) << "a packet was still on its way";
        EXPECT_EQ(0u, call.outstandingAtReturn);
        EXPECT_EQ(0u, call.heldAtReturn) << "a disk was not cleared yet";
        EXPECT_EQ(1u, CountPrinted("signalling event")) << "the request ends once";
        EXPECT_EQ(4u, CountPrinted("completing irp"));
        for (const char* lun : kKorvalLuns)
            ExpectCleared(lun);
    }
}

} // namespace

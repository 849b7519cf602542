// The cluster's reservation requests on a multipath disk with SCSI-2
// reservations (reservation method 1), end to end from the Windows disk:
// how each request is sorted and to whom it goes, RESERVE through one path
// and what the storage then holds, conflicts, retries and their limit,
// RELEASE and the bus reset.
#include "scsi2_fixture.h"

#include "registry.h"

#include <tuple>

namespace {

using scsi2_test::ClusterResult;
using scsi2_test::Scsi2Test;

class ReservationScsi2Test : public Scsi2Test {};

// ---------------------------------------------------------------------------
// Sorting

// Which handler a request reaches, by its form and the reservation method:
// the SCSI-2 handlers trace their own lines; persistent-reservation requests
// set the SCSI-3 flag and never reach them; an unknown method refuses.
TEST_F(ReservationScsi2Test, EachRequestReachesTheHandlerOfItsClassAndMethod) {
    enum Reached { Scsi2Reserve, Scsi2Release, Scsi2Reset, NotScsi2, Persistent };
    struct Row {
        const char* name;
        bool srb;
        ULONG code;     // control form
        UCHAR function; // SRB form
        UCHAR opcode;
        Reached reached; // under method 1
    } rows[] = {
        {"IOCTL reserve", false, IOCTL_STORAGE_RESERVE, 0, 0, Scsi2Reserve},
        {"IOCTL release", false, IOCTL_STORAGE_RELEASE, 0, 0, Scsi2Release},
        {"IOCTL bus reset", false, IOCTL_STORAGE_RESET_BUS, 0, 0, Scsi2Reset},
        {"IOCTL break reservation", false, IOCTL_STORAGE_BREAK_RESERVATION, 0, 0, Scsi2Reset},
        {"IOCTL PR in", false, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, 0, 0, Persistent},
        {"IOCTL PR out", false, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, 0, 0, Persistent},
        {"RESERVE(6)", true, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT, Scsi2Reserve},
        {"RELEASE(6)", true, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RELEASE_UNIT, Scsi2Release},
        {"SRB reset bus", true, 0, SRB_FUNCTION_RESET_BUS, 0, Scsi2Reset},
        {"PR IN", true, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_PERSISTENT_RESERVE_IN, Persistent},
        {"PR OUT", true, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_PERSISTENT_RESERVE_OUT, Persistent},
    };
    const char* scsi2Lines[] = {"GmClusterReserve: ", "released.", "GmClusterReset: "};
    // The control forms of the persistent-reservation requests carry their
    // command (PR OUT its parameter list too): the disk refuses them without.
    // READ KEYS of no bytes; REGISTER of key 0 by an unregistered nexus, which
    // changes nothing.
    std::vector<UCHAR> prIn(sizeof(PERSISTENT_RESERVE_COMMAND));
    std::vector<UCHAR> prOut(sizeof(PERSISTENT_RESERVE_COMMAND) + 24);
    for (std::vector<UCHAR>* command : {&prIn, &prOut}) {
        PERSISTENT_RESERVE_COMMAND header = {};
        header.Version = sizeof header;
        header.Size = (ULONG)command->size();
        std::memcpy(command->data(), &header, sizeof header);
    }
    for (ULONG method : {1u, 2u, 3u}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", method " + std::to_string(method));
            gReserveMethod = method;
            context_->scsi3 = 0;
            printed_.clear();
            simk::TakeDbgPrint();
            std::vector<UCHAR> input;
            if (row.code == IOCTL_STORAGE_PERSISTENT_RESERVE_IN)
                input = prIn;
            else if (row.code == IOCTL_STORAGE_PERSISTENT_RESERVE_OUT)
                input = prOut;
            ClusterResult r = row.srb ? SendSrb(row.function, row.opcode) : SendIoctl(row.code, input);
            std::string reached = "none";
            for (int i = 0; i < 3; i++)
                if (Printed(scsi2Lines[i]))
                    reached = scsi2Lines[i];
            if (row.reached == Persistent) {
                EXPECT_EQ(1, context_->scsi3) << "set whatever the method";
                EXPECT_EQ("none", reached);
                continue;
            }
            EXPECT_EQ(0, context_->scsi3);
            if (method == 1)
                EXPECT_EQ(scsi2Lines[row.reached], reached);
            else
                EXPECT_EQ("none", reached);
            if (method == 3) {
                EXPECT_EQ(STATUS_INVALID_PARAMETER, r.status);
                EXPECT_TRUE(Printed(", 3, unsupported reserve method."));
            }
        }
    }
    gReserveMethod = GM_RESERVE_METHOD_SCSI2;
    // A request of no reservation class is refused by the dispatcher itself.
    SCSI_REQUEST_BLOCK srb = {};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.Cdb[0] = SCSIOP_READ;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, GmHandleClusterCommand(context_, NULL, NULL, &srb));
    EXPECT_EQ(SRB_STATUS_INVALID_REQUEST, srb.SrbStatus);
}

// ---------------------------------------------------------------------------
// RESERVE

TEST_F(ReservationScsi2Test, AReserveTakesOnePathAndTheStorageHoldsItThere) {
    ClusterResult r = SendIoctl(IOCTL_STORAGE_RESERVE);
    ASSERT_EQ(STATUS_SUCCESS, r.status);
    ASSERT_NE(nullptr, r.carrier);
    const ULONG slot = static_cast<PPathInfo>(r.carrier)->PathNumber;
    EXPECT_EQ(1u, CountAll(SCSIOP_RESERVE_UNIT));
    EXPECT_EQ(1u, Count(slot, SCSIOP_RESERVE_UNIT));
    EXPECT_EQ(slot, HolderSlot());
    Books b = Read();
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI2, b.reserveState);
    EXPECT_EQ(slot, b.primaryPath);
    EXPECT_EQ((ULONG)DD_LB_RESERVE, b.policy);
    EXPECT_TRUE(Printed("GmClusterReserve: " + std::string(disk_->MpdName) + ", Set primary path to " +
                        std::to_string(slot) + "."));

    // Again, on the healthy primary path: one RESERVE(6), nothing moves.
    storage_->ClearCommandLogs();
    printed_.clear();
    r = SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT);
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    EXPECT_EQ(SRB_STATUS_SUCCESS, r.srbStatus);
    EXPECT_EQ(0, r.scsiStatus);
    EXPECT_EQ(disk_->Paths[slot], r.carrier);
    EXPECT_EQ(1u, CountAll(SCSIOP_RESERVE_UNIT));
    EXPECT_EQ(slot, Read().primaryPath);
    EXPECT_FALSE(Printed("FailoverSynchronously"));
    road_test::ExpectBalanced(disk_);
}

TEST_F(ReservationScsi2Test, AConflictOnADiskThisHostDoesNotHoldGoesBackToTheCluster) {
    std::vector<simstor::PathId> peer;
    for (simstor::PathId id : storage_->PathsOfLun(lun_))
        if (storage_->path(id).host == 1)
            peer.push_back(id);
    const uint8_t reserve[6] = {SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, storage_->Execute(peer.at(0), reserve).scsi.status);

    ClusterResult r = SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT);
    EXPECT_EQ(STATUS_DEVICE_BUSY, r.status);
    EXPECT_EQ(SRB_STATUS_ERROR, r.srbStatus);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, r.scsiStatus);
    EXPECT_EQ(nullptr, r.carrier);
    EXPECT_EQ(3u, CountAll(SCSIOP_RESERVE_UNIT)) << "one path, three attempts, no other path";
    EXPECT_EQ(peer.at(0), storage_->Scsi2ReservationHolder(lun_));
    EXPECT_EQ((ULONG)DD_RESERVE_NONE, Read().reserveState);
    EXPECT_TRUE(Printed("RESERVATION CONFLICT in non-reserved mode."));
    road_test::ExpectBalanced(disk_);
}

// A RESERVE that fails goes where the error interpreter sends it: the same
// path again a second later, or another path.
TEST_F(ReservationScsi2Test, AFailedReserveIsSentAgainWhereTheInterpreterSays) {
    struct Row {
        const char* name;
        simstor::FaultAction action;
        uint64_t times;
        bool samePath;
    } rows[] = {
        {"busy three times", simstor::FaultAction::Status(SCSISTAT_BUSY), 3, true},
        {"device gone", simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()), 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storage_->ClearCommandLogs();
        simstor::FaultRuleId rule =
            Fault(OnLun(SCSIOP_RESERVE_UNIT), simstor::FaultCount::Next(row.times), row.action);
        ClusterResult r = SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT);
        storage_->faults().Restore(rule);
        ASSERT_EQ(STATUS_SUCCESS, r.status);
        ASSERT_NE(nullptr, r.carrier);
        const ULONG taken = static_cast<PPathInfo>(r.carrier)->PathNumber;
        EXPECT_EQ(taken, HolderSlot());
        EXPECT_EQ(taken, Read().primaryPath);
        std::vector<simstor::CommandRecord> onTaken = Commands(taken, SCSIOP_RESERVE_UNIT);
        if (row.samePath) {
            EXPECT_EQ(4u, CountAll(SCSIOP_RESERVE_UNIT)) << "no other path was tried";
            ASSERT_EQ(4u, onTaken.size());
            EXPECT_GE(onTaken[3].time - onTaken[2].time, 1000) << "a second's pause first";
        } else {
            EXPECT_EQ(2u, CountAll(SCSIOP_RESERVE_UNIT)) << "a path that is gone is not asked again";
            EXPECT_EQ(1u, onTaken.size());
            ULONG failed = GM_NO_PATH;
            for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
                if (slot != taken && Count(slot, SCSIOP_RESERVE_UNIT) == 1)
                    failed = slot;
            ASSERT_NE(GM_NO_PATH, failed);
            EXPECT_EQ(PathDead, State(failed));
        }
        // Released for the next row.
        EXPECT_EQ(STATUS_SUCCESS, SendIoctl(IOCTL_STORAGE_RELEASE).status);
    }
}

// A RESERVE in either form, the cluster's SRB or its storage control
// request, is retried and moved by what the error interpreter says: busy
// answers are waited out on the same path, a conflict on the disk this host
// holds moves the reservation and tries again, a lost primary link sends
// the RESERVE (and the reservation) to another path, and with no path left
// the request fails cleanly.  Both forms end alike.
enum class ReserveCase { BusyThrice, Conflict, PrimaryLinkLost, NoPathLeft };

class ReserveRetryTest : public ReservationScsi2Test,
                         public ::testing::WithParamInterface<std::tuple<bool, ReserveCase>> {
protected:
    bool SrbForm() const { return std::get<0>(GetParam()); }
    ClusterResult SendReserve() {
        return SrbForm() ? SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT)
                         : SendIoctl(IOCTL_STORAGE_RESERVE);
    }
    static ULONG SlotOf(const ClusterResult& r) {
        return r.carrier != nullptr ? static_cast<PPathInfo>(r.carrier)->PathNumber : GM_NO_PATH;
    }
};

TEST_P(ReserveRetryTest, EitherFormIsRetriedWhereTheInterpreterSays) {
    const ReserveCase which = std::get<1>(GetParam());
    ULONG primary = GM_NO_PATH;
    if (which != ReserveCase::BusyThrice)
        primary = Reserve();
    storage_->ClearCommandLogs();
    printed_.clear();
    switch (which) {
    case ReserveCase::BusyThrice:
        Fault(OnLun(SCSIOP_RESERVE_UNIT), simstor::FaultCount::Next(3),
              simstor::FaultAction::Status(SCSISTAT_BUSY));
        break;
    case ReserveCase::Conflict:
        Fault(OnLun(SCSIOP_RESERVE_UNIT), simstor::FaultCount::Next(3),
              simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT));
        break;
    case ReserveCase::PrimaryLinkLost:
        SetLink(primary, false);
        break;
    case ReserveCase::NoPathLeft:
        for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
            SetLink(slot, false);
        break;
    }
    const ClusterResult r = SendReserve();
    const ULONG taken = SlotOf(r);

    if (which == ReserveCase::NoPathLeft) {
        EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, r.status) << std::hex << r.status;
        EXPECT_EQ(nullptr, r.carrier);
        if (SrbForm()) {
            EXPECT_EQ(SRB_STATUS_ERROR, r.srbStatus);
        }
        for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
            EXPECT_NE(PathOpen, State(slot)) << "slot " << slot;
        EXPECT_EQ(primary, HolderSlot()) << "nothing reached the storage";
        return;
    }
    ASSERT_EQ(STATUS_SUCCESS, r.status) << std::hex << r.status;
    if (SrbForm()) {
        EXPECT_EQ(SRB_STATUS_SUCCESS, r.srbStatus);
    }
    ASSERT_NE(GM_NO_PATH, taken);
    EXPECT_EQ(taken, HolderSlot());
    Books b = Read();
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI2, b.reserveState);
    EXPECT_EQ(taken, b.primaryPath);
    std::vector<simstor::CommandRecord> onTaken = Commands(taken, SCSIOP_RESERVE_UNIT);
    switch (which) {
    case ReserveCase::BusyThrice:
        EXPECT_EQ(4u, CountAll(SCSIOP_RESERVE_UNIT)) << "no other path was tried";
        ASSERT_EQ(4u, onTaken.size());
        EXPECT_GE(onTaken[3].time - onTaken[2].time, 1000) << "a second's pause first";
        break;
    case ReserveCase::Conflict:
        EXPECT_TRUE(Printed("FailoverSynchronously"));
        for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
            EXPECT_EQ(PathOpen, State(slot)) << "slot " << slot;
        break;
    case ReserveCase::PrimaryLinkLost: {
        EXPECT_NE(primary, taken);
        EXPECT_EQ(PathDead, State(primary));
        // The next RESERVE goes to the new primary path at once.
        storage_->ClearCommandLogs();
        const ClusterResult again = SendReserve();
        EXPECT_EQ(STATUS_SUCCESS, again.status);
        EXPECT_EQ(taken, SlotOf(again));
        EXPECT_EQ(1u, CountAll(SCSIOP_RESERVE_UNIT));
        break;
    }
    case ReserveCase::NoPathLeft:
        break;
    }
    road_test::ExpectBalanced(disk_);
}

using ReserveParam = std::tuple<bool, ReserveCase>;

std::string ReserveCaseName(const ::testing::TestParamInfo<ReserveParam>& param) {
    static const char* const kNames[] = {"BusyThrice", "Conflict", "PrimaryLinkLost", "NoPathLeft"};
    return std::string(std::get<0>(param.param) ? "Srb" : "Ioctl") + kNames[(int)std::get<1>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, ReserveRetryTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(ReserveCase::BusyThrice, ReserveCase::Conflict,
                                                              ReserveCase::PrimaryLinkLost,
                                                              ReserveCase::NoPathLeft)),
                         ReserveCaseName);

// A target that answers every RESERVE with a unit attention holds the
// cluster's request for 32 attempts, not for ever.
TEST_F(ReservationScsi2Test, RetriesOfAReserveStopAfterThirtyTwoAttempts) {
    disk_->RepeatError = 0x7FFFFFFF; // no path leaves service on the way
    Fault(OnLun(SCSIOP_RESERVE_UNIT), simstor::FaultCount::UntilRestored(),
          simstor::FaultAction::Sense(simstor::sense::kPowerOnReset));
    ClusterResult r = SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT);
    EXPECT_FALSE(NT_SUCCESS(r.status));
    EXPECT_EQ(SRB_STATUS_ERROR, r.srbStatus);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, r.scsiStatus) << "the last SCSI status received";
    EXPECT_EQ(nullptr, r.carrier);
    EXPECT_EQ(32u * 3u, CountAll(SCSIOP_RESERVE_UNIT));
    EXPECT_TRUE(Printed(", 32 attempts, given up."));
    EXPECT_EQ((ULONG)DD_RESERVE_NONE, Read().reserveState);
    road_test::ExpectBalanced(disk_);
}

// A RESERVE on a disk this host holds through slot 0, in each situation
// that makes the handler move the reservation itself: the request chosen
// for another path than the primary (and the move before the RESERVE), a
// conflict while reserved, and a RESERVE failing on the primary (and the
// move after it).  Each row gives what the cluster gets back, the path
// states, who holds the logical unit, the paths' death events and whether
// the disk's I/O stays held for the resume timer.
enum class OnReserved {
    PrimaryDeadLastPathElsewhere,
    PrimaryHealthyLastPathElsewhere,
    PrimaryDeadNoPathBreaks,
    PeerHolds,
    PrimaryLinkLost,
    PrimaryLinkLostNoPathBreaks,
};

struct OnReservedRow {
    const char* name;
    OnReserved situation;
    NTSTATUS status;
    UCHAR scsiStatus;
    ULONG carrier;  // the slot the cluster is told carried it; GM_NO_PATH: none
    ULONG holder;   // the local slot the storage says holds the LUN; GM_NO_PATH: none of ours
    ULONG primary;  // the driver's primary path after
    LONG states[4]; // path states after
    size_t deadEvents;
    bool moved;     // a synchronous failover ran
    bool suspended; // the disk's I/O waits for the resume timer
};

constexpr LONG O = PathOpen;
constexpr LONG D = PathDead;

const OnReservedRow kOnReservedRows[] = {
    // The primary path went out of service and requests went on elsewhere:
    // the reservation moves before the RESERVE, which then goes to the path
    // the move gave it.
    {"PrimaryDeadLastPathElsewhere",
     OnReserved::PrimaryDeadLastPathElsewhere,
     STATUS_SUCCESS,
     0,
     1,
     1,
     1,
     {D, O, O, O},
     0,
     true,
     true},
    // A healthy primary stays where it is, whatever path went last.
    {"PrimaryHealthyLastPathElsewhere",
     OnReserved::PrimaryHealthyLastPathElsewhere,
     STATUS_SUCCESS,
     0,
     0,
     0,
     0,
     {O, O, O, O},
     0,
     false,
     false},
    {"PrimaryDeadNoPathBreaks",
     OnReserved::PrimaryDeadNoPathBreaks,
     STATUS_DEVICE_NOT_CONNECTED,
     0,
     GM_NO_PATH,
     0,
     0,
     {D, O, O, O},
     0,
     true,
     false},
    // Another host broke this host's reservation and took the LUN: every
    // path meets the conflict, none leaves service, the cluster is told.
    {"PeerHolds",
     OnReserved::PeerHolds,
     STATUS_DEVICE_BUSY,
     SCSISTAT_RESERVATION_CONFLICT,
     GM_NO_PATH,
     GM_NO_PATH,
     0,
     {O, O, O, O},
     0,
     true,
     false},
    {"PrimaryLinkLost", OnReserved::PrimaryLinkLost, STATUS_SUCCESS, 0, 1, 1, 1, {D, O, O, O}, 1, true, true},
    {"PrimaryLinkLostNoPathBreaks",
     OnReserved::PrimaryLinkLostNoPathBreaks,
     STATUS_DEVICE_NOT_CONNECTED,
     0,
     GM_NO_PATH,
     0,
     0,
     {D, O, O, O},
     1,
     true,
     false},
};

class ReserveOnReservedDiskTest : public ReservationScsi2Test,
                                  public ::testing::WithParamInterface<OnReservedRow> {
protected:
    void RefuseBreaks() {
        simstor::FaultMatch breaks;
        breaks.ioctl = IOCTL_STORAGE_BREAK_RESERVATION;
        simstor::FaultAction refuse;
        refuse.ntStatus = (uint32_t)STATUS_IO_DEVICE_ERROR;
        Fault(breaks, simstor::FaultCount::UntilRestored(), refuse);
    }
};

TEST_P(ReserveOnReservedDiskTest, TheReservationMovesOnlyWhereItMust) {
    const OnReservedRow& row = GetParam();
    ASSERT_EQ(0u, Reserve());
    switch (row.situation) {
    case OnReserved::PrimaryDeadNoPathBreaks:
        RefuseBreaks();
        [[fallthrough]];
    case OnReserved::PrimaryDeadLastPathElsewhere:
        SetLink(0, false);
        MarkDead(0);
        SetLastPath(2);
        break;
    case OnReserved::PrimaryHealthyLastPathElsewhere:
        SetLastPath(2);
        break;
    case OnReserved::PeerHolds:
        storage_->ResetLogicalUnit(lun_);
        ASSERT_EQ(SCSISTAT_GOOD, PeerReserve());
        break;
    case OnReserved::PrimaryLinkLostNoPathBreaks:
        RefuseBreaks();
        [[fallthrough]];
    case OnReserved::PrimaryLinkLost:
        SetLink(0, false);
        break;
    }
    storage_->ClearCommandLogs();
    GmEventRingReset();
    printed_.clear();
    simk::TakeDbgPrint();

    const ClusterResult r = SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RESERVE_UNIT);
    EXPECT_EQ(row.status, r.status) << std::hex << r.status;
    EXPECT_EQ(NT_SUCCESS(row.status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, r.srbStatus);
    EXPECT_EQ(row.scsiStatus, r.scsiStatus);
    EXPECT_EQ(row.carrier != GM_NO_PATH ? disk_->Paths[row.carrier] : nullptr, r.carrier);
    EXPECT_EQ(row.holder, HolderSlot());
    if (row.situation == OnReserved::PeerHolds) {
        EXPECT_EQ(PeerPath(), storage_->Scsi2ReservationHolder(lun_));
    }
    Books b = Read();
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI2, b.reserveState);
    EXPECT_EQ(row.primary, b.primaryPath);
    EXPECT_EQ((ULONG)DD_LB_RESERVE, b.policy);
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(row.states[slot], State(slot)) << "slot " << slot;
    EXPECT_EQ(row.deadEvents, EventsOf(MSG_PATH_DEAD).size());
    EXPECT_EQ(row.moved, Printed("GmClusterFailoverSynchronously: "));
    EXPECT_EQ(row.moved && !NT_SUCCESS(row.status), Printed("FAILOVER failed."));
    EXPECT_TRUE(GateOpen());
    EXPECT_EQ(row.suspended ? 1 : 0, b.ioSuspended);
    EXPECT_EQ(row.suspended, View().throttled);
    road_test::ExpectBalanced(disk_);

    // However it ended, the disk's I/O runs again once the timer is due.
    Pass(5000);
    mpio_->WaitIdle();
    EXPECT_EQ(0, Read().ioSuspended);
    EXPECT_FALSE(View().throttled);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReserveOnReservedDiskTest, ::testing::ValuesIn(kOnReservedRows),
                         [](const ::testing::TestParamInfo<OnReservedRow>& row) { return row.param.name; });

// ---------------------------------------------------------------------------
// RELEASE

TEST_F(ReservationScsi2Test, AReleaseAlwaysLeavesTheDiskUnreserved) {
    const ULONG defaultPolicy = GmModelSettings(disk_->ModelIndex)->DefaultPolicy;
    ASSERT_NE((ULONG)DD_LB_RESERVE, defaultPolicy);
    struct Row {
        const char* name;
        std::optional<simstor::FaultAction> action;
        size_t forwards;
        bool succeeds;
    } rows[] = {
        {"released", std::nullopt, 1, true},
        {"busy every time", simstor::FaultAction::Status(SCSISTAT_BUSY), 3, false},
        {"device gone", simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()), 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ULONG slot = Reserve();
        ASSERT_EQ(slot, HolderSlot());
        storage_->ClearCommandLogs();
        std::optional<simstor::FaultRuleId> rule;
        if (row.action)
            rule =
                Fault(OnSlot(slot, SCSIOP_RELEASE_UNIT), simstor::FaultCount::UntilRestored(), *row.action);
        ClusterResult r = SendSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_RELEASE_UNIT);
        if (rule)
            storage_->faults().Restore(*rule);
        EXPECT_EQ(row.succeeds, NT_SUCCESS(r.status)) << std::hex << r.status;
        EXPECT_EQ(row.succeeds ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, r.srbStatus);
        EXPECT_EQ(disk_->Paths[slot], r.carrier);
        EXPECT_EQ(row.forwards, Count(slot, SCSIOP_RELEASE_UNIT));
        EXPECT_EQ(row.succeeds ? GM_NO_PATH : slot, HolderSlot());
        EXPECT_FALSE(port_->QueueFrozen(PortPath(slot))) << "a frozen queue is released";
        Books b = Read();
        EXPECT_EQ((ULONG)DD_RESERVE_NONE, b.reserveState);
        EXPECT_EQ(defaultPolicy, b.policy);
        EXPECT_EQ(slot, b.primaryPath) << "kept";
        road_test::ExpectBalanced(disk_);
        // What the target still holds goes, for the next row.
        storage_->ResetLogicalUnit(lun_);
    }
}

// ---------------------------------------------------------------------------
// Bus reset

// A bus reset asked for as such resets the whole bus of the path's port (a
// LUN of another disk behind it sees it too); every other form breaks the
// reservation of the disk's own LUN.  The disk's I/O gate is closed while
// the request is out and open after.
TEST_F(ReservationScsi2Test, AResetSendsTheRequestOfItsFormWithTheGateClosed) {
    struct Row {
        const char* name;
        bool srb;
        ULONG code;
        bool wholeBus;
    } rows[] = {
        {"IOCTL bus reset", false, IOCTL_STORAGE_RESET_BUS, true},
        {"IOCTL break reservation", false, IOCTL_STORAGE_BREAK_RESERVATION, false},
        {"SRB reset bus", true, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ULONG slot = Reserve();
        const simstor::Path held = storage_->path(PortPath(slot));
        // Another LUN behind the same initiator port.
        std::optional<simstor::PathId> neighbour;
        for (simstor::PathId id : storage_->PathsOfHba(held.hba))
            if (storage_->path(id).lun != lun_)
                neighbour = id;
        ASSERT_TRUE(neighbour.has_value());
        while (!storage_->PendingUnitAttentions(*neighbour).empty()) {
            const uint8_t tur[6] = {};
            storage_->Execute(*neighbour, tur);
        }
        std::atomic<LONG> gateAtReset{-1};
        simstor::FaultMatch match;
        match.ioctl =
            row.code == IOCTL_STORAGE_RESET_BUS ? IOCTL_STORAGE_RESET_BUS : IOCTL_STORAGE_BREAK_RESERVATION;
        simstor::FaultRuleId rule =
            Fault(match, simstor::FaultCount::UntilRestored(),
                  simstor::FaultAction::Hook(
                      [&](simstor::Storage&) { gateAtReset = ReadNoFence(&disk_->BlockIoCount); },
                      simstor::HookMoment::BeforeCommand));
        ClusterResult r = row.srb ? SendSrb(SRB_FUNCTION_RESET_BUS, 0) : SendIoctl(row.code);
        storage_->faults().Restore(rule);
        EXPECT_EQ(STATUS_SUCCESS, r.status);
        if (row.srb) {
            EXPECT_EQ(SRB_STATUS_SUCCESS, r.srbStatus);
        }
        EXPECT_EQ(disk_->Paths[slot], r.carrier) << "the reset went through the reserving path";
        EXPECT_EQ(1, gateAtReset.load());
        EXPECT_EQ(0, ReadNoFence(&disk_->BlockIoCount));
        EXPECT_EQ(GM_NO_PATH, HolderSlot()) << "the reservation is broken";
        EXPECT_EQ(row.wholeBus, !storage_->PendingUnitAttentions(*neighbour).empty());
        EXPECT_TRUE(Printed("GmClusterReset: " + std::string(disk_->MpdName) + ", Path " +
                            std::to_string(slot) + ", Irp "));
        EXPECT_EQ(STATUS_SUCCESS, SendIoctl(IOCTL_STORAGE_RELEASE).status);
    }
}

// A reset that the target answers busy is judged like any failed request:
// the control forms carry their completion context, so the interpreter
// sends them round again on the same path, and the second round resets.
// The SRB form's function is no SCSI command, which is never retried.
TEST_F(ReservationScsi2Test, AResetAnsweredBusyIsSentRoundAgainWhereTheInterpreterSays) {
    struct Row {
        const char* name;
        bool srb;
        ULONG code;
        bool retried;
    } rows[] = {
        {"IOCTL bus reset", false, IOCTL_STORAGE_RESET_BUS, true},
        {"IOCTL break reservation", false, IOCTL_STORAGE_BREAK_RESERVATION, true},
        {"SRB reset bus", true, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ULONG slot = Reserve();
        simstor::FaultMatch match;
        match.ioctl =
            row.code == IOCTL_STORAGE_RESET_BUS ? IOCTL_STORAGE_RESET_BUS : IOCTL_STORAGE_BREAK_RESERVATION;
        simstor::FaultAction busy;
        busy.ntStatus = (uint32_t)STATUS_DEVICE_BUSY;
        const simstor::FaultRuleId rule = Fault(match, simstor::FaultCount::Next(3), busy);
        printed_.clear();
        ClusterResult r = row.srb ? SendSrb(SRB_FUNCTION_RESET_BUS, 0) : SendIoctl(row.code);
        const uint64_t fired = storage_->faults().RuleStats(rule)->fired;
        storage_->faults().Restore(rule);
        EXPECT_EQ(3u, fired) << "one round of three";
        EXPECT_EQ(disk_->Paths[slot], r.carrier) << "on the reserving path";
        if (row.retried) {
            EXPECT_EQ(STATUS_SUCCESS, r.status) << std::hex << r.status;
            EXPECT_EQ(GM_NO_PATH, HolderSlot()) << "the second round broke the reservation";
            EXPECT_FALSE(Printed("no path to retry."));
        } else {
            EXPECT_EQ(STATUS_DEVICE_BUSY, r.status) << std::hex << r.status;
            EXPECT_EQ(slot, HolderSlot());
            EXPECT_TRUE(Printed("no path to retry."));
        }
        EXPECT_EQ(0, ReadNoFence(&disk_->BlockIoCount));
        EXPECT_EQ(STATUS_SUCCESS, SendIoctl(IOCTL_STORAGE_RELEASE).status);
        storage_->ResetLogicalUnit(lun_);
    }
}

// A bus reset that fails, in the control form that breaks the reserving
// path's reservation: the interpreter sends it round again (after the pause
// it asks for) on the same path or another, 32 rounds at most, and the
// request ends with the last status when no path is left.  The gate is
// open after.
enum class ResetFails { BusyForGood, RefusedForGood, ReservingPathGone, GoneEverywhere };

struct ResetFailsRow {
    const char* name;
    ResetFails situation;
    NTSTATUS status;
    ULONG carrier;     // the slot of the last round
    uint64_t requests; // break-reservation requests sent, over every path
    bool broken;       // the LUN's reservation was broken in the end
    LONG states[4];
    ULONG primaryAfter; // once the disk settled
    ULONG holderAfter;
};

const ResetFailsRow kResetFailsRows[] = {
    {"BusyForGood", ResetFails::BusyForGood, STATUS_DEVICE_BUSY, 0, 32 * 3, false, {O, O, O, O}, 0, 0},
    {"RefusedForGood",
     ResetFails::RefusedForGood,
     STATUS_IO_DEVICE_ERROR,
     0,
     32 * 3,
     false,
     {O, O, O, O},
     0,
     0},
    // The reserving path's link is gone: the rounds on it are spaced until
    // the dead-path rule takes it out, and the next path breaks the
    // reservation.  The failover that the dead primary started then takes
    // the reservation again for this host, through that path.
    {"ReservingPathGone", ResetFails::ReservingPathGone, STATUS_SUCCESS, 1, 0, true, {D, O, O, O}, 1, 1},
    {"GoneEverywhere",
     ResetFails::GoneEverywhere,
     STATUS_DEVICE_NOT_CONNECTED,
     3,
     0,
     false,
     {D, D, D, D},
     0,
     0},
};

class ResetFailsTest : public ReservationScsi2Test, public ::testing::WithParamInterface<ResetFailsRow> {};

TEST_P(ResetFailsTest, TheResetEndsWithTheLastStatusAndTheGateOpen) {
    const ResetFailsRow& row = GetParam();
    ASSERT_EQ(0u, Reserve());
    simstor::FaultMatch breaks;
    breaks.ioctl = IOCTL_STORAGE_BREAK_RESERVATION;
    if (row.situation == ResetFails::ReservingPathGone)
        breaks.path = PortPath(0);
    simstor::FaultAction answer;
    answer.ntStatus = (uint32_t)(row.situation == ResetFails::BusyForGood      ? STATUS_DEVICE_BUSY
                                 : row.situation == ResetFails::RefusedForGood ? STATUS_IO_DEVICE_ERROR
                                                                               : STATUS_DEVICE_NOT_CONNECTED);
    const simstor::FaultRuleId rule = Fault(breaks, simstor::FaultCount::UntilRestored(), answer);
    printed_.clear();
    simk::TakeDbgPrint();

    const ClusterResult r = SendIoctl(IOCTL_STORAGE_BREAK_RESERVATION);
    EXPECT_EQ(row.status, r.status) << std::hex << r.status;
    EXPECT_EQ(disk_->Paths[row.carrier], r.carrier);
    if (row.requests != 0) {
        EXPECT_EQ(row.requests, storage_->faults().RuleStats(rule)->fired);
    }
    EXPECT_EQ(!NT_SUCCESS(row.status), Printed("no path to retry."));
    EXPECT_EQ(row.broken ? GM_NO_PATH : 0u, HolderSlot());
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(row.states[slot], State(slot)) << "slot " << slot;
    road_test::ExpectBalanced(disk_);

    // A failover the dead reserving path started runs once the gate opens;
    // the disk's I/O goes on after it.
    storage_->faults().Restore(rule);
    Pass(30000);
    mpio_->WaitIdle();
    EXPECT_TRUE(GateOpen());
    EXPECT_EQ(0, Read().ioSuspended);
    EXPECT_FALSE(View().throttled);
    EXPECT_EQ(row.primaryAfter, Read().primaryPath);
    EXPECT_EQ(row.holderAfter, HolderSlot());
}

INSTANTIATE_TEST_SUITE_P(Rows, ResetFailsTest, ::testing::ValuesIn(kResetFailsRows),
                         [](const ::testing::TestParamInfo<ResetFailsRow>& row) { return row.param.name; });

} // namespace

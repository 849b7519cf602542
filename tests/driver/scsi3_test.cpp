// RESERVE, RELEASE and break-reservation of the cluster emulated with
// persistent reservations: what the handlers send down which path, what
// the storage then holds (for this host and for the second one), the
// disk's books, the events and the request as the cluster gets it back.
#include "pr_fixture.h"

#include "entry.h"
#include "mpio_fixture.h"
#include "registry.h"

namespace {

using pr_test::kClear;
using pr_test::KeyBytes;
using pr_test::kHostKey;
using pr_test::kPeerKey;
using pr_test::kPreviousKey;
using pr_test::kReadReservation;
using pr_test::kRegister;
using pr_test::kRegisterIgnore;
using pr_test::kReserve;
using pr_test::PeerHost;
using topology_test::CountEvents;
using topology_test::FakeIrp;

// The persistent-reservation commands of one nexus, in order.
using Sequence = std::vector<std::pair<int, int>>;

// Six-byte commands, as is TEST UNIT READY, which is why ScsiRequest can set CdbLength to 6
// whatever operation it is given.
constexpr UCHAR kReserve6 = 0x16;
constexpr UCHAR kRelease6 = 0x17;

// A cluster request in SCSI form (RESERVE(6), RELEASE(6)) on one disk.
struct ScsiRequest {
    // The IRP and the SRB are not linked to each other here; each test hands both to the handler
    // as separate arguments.
    FakeIrp irp{IRP_MJ_SCSI};
    SCSI_REQUEST_BLOCK srb{};
    explicit ScsiRequest(UCHAR operation) {
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 6;
        srb.Cdb[0] = operation;
        srb.SrbStatus = 0xEE; // poisoned: the handler must write it
        srb.ScsiStatus = 0xEE;
    }
    // The driver reports the path that carried a request in Argument3 of the stack location. Tests
    // compare it with an entry of paths_, or with null when no path may be named.
    PVOID Named() { return irp.stack.Parameters.Others.Argument3; }
};

// Calls the cluster handlers directly with a fake IRP and the LUN's id list, then compares three
// things: the status and SRB handed back, the commands the storage logged per path, and the books
// in disk_ and paths_. Those pointers lead to the driver's own objects, so a test can also put the
// books into a chosen state before a call.
class Scsi3Test : public pr_test::PrTest {
protected:
    void SetUp() override {
        // A fatal assertion leaves just the function it stands in, so the wrapper is needed to
        // stop here when the base set-up failed.
        ASSERT_NO_FATAL_FAILURE(PrTest::SetUp());
        paths_ = OpenLun("kt0");
        // The tests index paths_ up to 3 and list expected counts for four paths, so any other
        // number must end the test here.
        ASSERT_EQ(4u, paths_.size());
        disk_ = paths_[0]->Disk;
        // Commands sent while the LUN was opened are dropped, so that every expected sequence
        // starts with the handler's first command.
        storage_->ClearCommandLogs();
    }

    // Asserts nothing itself, because several tests expect the handler to fail; the caller judges
    // the status and the filled request.
    NTSTATUS Reserve(ScsiRequest& r) {
        return GmClusterSCSI3Reserve(context_, ids_.get(), r.irp.get(), &r.srb);
    }
    NTSTATUS Release(ScsiRequest& r) {
        return GmClusterSCSI3Release(context_, ids_.get(), r.irp.get(), &r.srb);
    }

    // Checks that the storage and the driver's books agree: one nexus, that of the given path,
    // holds the reservation, while all four are registered with the host key. It uses fatal
    // assertions, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop with it.
    void ExpectHeldByThisHost(PPathInfo reserving) {
        const simstor::PersistentReservationView view = State("kt0");
        // The optional is dereferenced just below, so a missing reservation has to end the check
        // here.
        ASSERT_TRUE(view.reservation.has_value());
        EXPECT_EQ(GM_PR_TYPE_EXCLUSIVE_REGISTRANTS, view.reservation->type);
        EXPECT_EQ(KeyBytes(kHostKey), view.reservationKey);
        EXPECT_EQ(NexusOf(reserving), view.reservation->holder);
        ASSERT_EQ(4u, view.registrations.size()) << "registered through every path";
        for (const auto& registration : view.registrations)
            EXPECT_EQ(KeyBytes(kHostKey), registration.key);
        EXPECT_EQ((ULONG)DD_RESERVE_SCSI3, disk_->ReserveState);
        EXPECT_EQ(0, disk_->ReserveCleared);
        for (PPathInfo path : paths_)
            EXPECT_EQ(1, path->Registered) << path->PathNumber;
    }

    // A new object on each call is enough: the second host's registrations and reservation live in
    // storage_, so a later call can clear what an earlier one took.
    PeerHost Peer() { return PeerHost(*storage_); }

    std::vector<PPathInfo> paths_;
    PMPDISK disk_ = NULL;
};

// ---------------------------------------------------------------------------
// RESERVE

TEST_F(Scsi3Test, AFreshDiskIsReservedThroughOnePathAndRegisteredThroughEvery) {
    ScsiRequest r(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(r));
    EXPECT_EQ(SRB_STATUS_SUCCESS, r.srb.SrbStatus);
    EXPECT_EQ(SCSISTAT_GOOD, r.srb.ScsiStatus);
    EXPECT_EQ(STATUS_SUCCESS, r.irp.irp.IoStatus.Status);
    EXPECT_EQ(paths_[0], r.Named());
    ASSERT_NO_FATAL_FAILURE(ExpectHeldByThisHost(paths_[0]));
    // The key is read twice (no key the first time), then registered and
    // the reservation taken; the other paths are only registered.
    EXPECT_EQ((Sequence{kReadReservation, kReadReservation, kRegisterIgnore, kReserve}),
              PrCommands(paths_[0]));
    for (size_t i = 1; i < paths_.size(); i++)
        EXPECT_EQ((Sequence{kRegisterIgnore}), PrCommands(paths_[i])) << i;
    // PERSISTENT RESERVE OUT (0x5F) with service action RESERVE (0x01). Byte 2 holds scope 0 and
    // type 6, exclusive access for registrants only, and bytes 5 to 8 hold the parameter length,
    // 0x18 or 24 bytes.
    const std::vector<uint8_t> reserveCdb = {0x5F, 0x01, 0x06, 0, 0, 0, 0, 0, 0x18, 0};
    EXPECT_EQ(reserveCdb, Commands(paths_[0], SCSIOP_PERSISTENT_RESERVE_OUT).back().cdb);
    // Registration is reported once per path, the reservation once per disk.
    EXPECT_EQ(4u, CountEvents(MSG_PATH_REGISTERED));
    EXPECT_EQ(1u, CountEvents(MSG_MPDISK_RESERVED));

    // The host key is saved once, with the first reservation.
    ULONG low = 0, high = 0;
    EXPECT_EQ(STATUS_SUCCESS, GmRegGetDword(driver_test::kParametersKey, u"Key0", &low));
    EXPECT_EQ(STATUS_SUCCESS, GmRegGetDword(driver_test::kParametersKey, u"Key1", &high));
    // The key is stored as two 32-bit halves, Key0 low and Key1 high. The cast must come before
    // the shift, since a 32-bit value cannot be shifted by 32; high 1 and low 2 would give
    // 0x100000002.
    EXPECT_EQ(kHostKey, (ULONGLONG)high << 32 | low);
    EXPECT_TRUE(gPRKeySaved);

    // The other host now meets a conflict.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, Peer().Read(Lun("kt0")));
}

// A repeated RESERVE acts as a repair: one read shows that the key on the disk is this host's, and
// then just the paths whose Registered flag is 0 get a command.
TEST_F(Scsi3Test, ItsOwnReservationOnlyRegistersThePathsThatLackIt) {
    ScsiRequest first(kReserve6);
    ASSERT_EQ(STATUS_SUCCESS, Reserve(first));
    // Path 2 lost its registration (its nexus was reset and came back).
    ULONG scsiError = 0;
    // REGISTER with the current key and a new key of 0 removes the registration of this one nexus.
    // The reservation stays, because path 0 holds it.
    ASSERT_EQ(STATUS_SUCCESS, GmSendProutCommand(paths_[2]->LastDevice, GM_PROUT_REGISTER, kHostKey, 0,
                                                 GM_PR_TYPE_EXCLUSIVE_REGISTRANTS, &scsiError));
    // The command above went round the cluster handlers, so the flag is cleared by hand to make
    // the books match the storage.
    paths_[2]->Registered = 0;
    storage_->ClearCommandLogs();
    // The next registry write would fail, so a needless second save of the key could not pass as a
    // harmless one.
    simk::FailRegistryWrites(1);

    ScsiRequest again(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(again));
    EXPECT_EQ(paths_[0], again.Named()) << "the first registered path";
    EXPECT_EQ((Sequence{kReadReservation}), PrCommands(paths_[0])) << "nothing reserved again";
    EXPECT_EQ((Sequence{kRegisterIgnore}), PrCommands(paths_[2]));
    EXPECT_TRUE(PrCommands(paths_[1]).empty());
    EXPECT_TRUE(PrCommands(paths_[3]).empty());
    ASSERT_NO_FATAL_FAILURE(ExpectHeldByThisHost(paths_[0]));
    EXPECT_TRUE(gPRKeySaved) << "saved once: the registry was not written again";
}

TEST_F(Scsi3Test, AKeyThatCouldNotBeSavedIsSavedAtTheNextReserve) {
    // One failing write is enough to leave the whole key marked as unsaved, although it is stored
    // in two values.
    simk::FailRegistryWrites(1);
    ScsiRequest first(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(first)) << "the reservation does not depend on the registry";
    EXPECT_FALSE(gPRKeySaved);
    // The disk is already held by this host at this point, so the save must also be retried on the
    // route that takes no new reservation.
    ScsiRequest second(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(second));
    EXPECT_TRUE(gPRKeySaved);
    ULONG low = 0;
    EXPECT_EQ(STATUS_SUCCESS, GmRegGetDword(driver_test::kParametersKey, u"Key0", &low));
    EXPECT_EQ((ULONG)kHostKey, low);
}

// After a reload the host has a new key, while the disk may still be reserved with the old one.
// The driver recognises the old key through gPreviousPRKey and clears that reservation instead of
// reporting a conflict.
TEST_F(Scsi3Test, TheReservationOfThePreviousLoadIsClearedThenTakenWithTheNewKey) {
    gPreviousPRKey = kPreviousKey;
    ULONG scsiError = 0;
    // The old reservation is made through path 1 on purpose: RESERVE starts with path 0, so it has
    // to clear a reservation that another nexus holds.
    ASSERT_EQ(STATUS_SUCCESS, GmSendProutCommand(paths_[1]->LastDevice, GM_PROUT_REGISTER_IGNORE, 0,
                                                 kPreviousKey, GM_PR_TYPE_EXCLUSIVE_REGISTRANTS, &scsiError));
    ASSERT_EQ(STATUS_SUCCESS, GmSendProutCommand(paths_[1]->LastDevice, GM_PROUT_RESERVE, kPreviousKey, 0,
                                                 GM_PR_TYPE_EXCLUSIVE_REGISTRANTS, &scsiError));
    storage_->ClearCommandLogs();

    ScsiRequest r(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(r));
    ASSERT_NO_FATAL_FAILURE(ExpectHeldByThisHost(paths_[0]));
    // Path 0 is registered twice for a reason. CLEAR is accepted from a registered nexus, so the
    // first registration comes before it; CLEAR then removes every registration, its own included,
    // so the path must register again before it can reserve.
    EXPECT_EQ((Sequence{kReadReservation, kRegisterIgnore, kClear, kRegisterIgnore, kReserve}),
              PrCommands(paths_[0]));
    EXPECT_EQ(1u, CountEvents(MSG_RESERVATION_CLEARED));
}

TEST_F(Scsi3Test, AnotherHostsReservationIsAConflictAndNoOtherPathIsAsked) {
    ScsiRequest mine(kReserve6);
    ASSERT_EQ(STATUS_SUCCESS, Reserve(mine));
    // The preempt removes the registrations made with this host's key, but the driver is not told:
    // its books still show a SCSI-3 reservation and four registered paths when the next RESERVE
    // arrives.
    ASSERT_NO_FATAL_FAILURE(Peer().Preempt(Lun("kt0"), kPeerKey, kHostKey));
    storage_->ClearCommandLogs();

    ScsiRequest r(kReserve6);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Reserve(r));
    // The conflict has to reach the caller as the SCSI status; the SRB status and the NTSTATUS
    // give no more than a general error.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, r.srb.ScsiStatus);
    EXPECT_EQ(SRB_STATUS_ERROR, r.srb.SrbStatus);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, r.irp.irp.IoStatus.Status);
    EXPECT_EQ(nullptr, r.Named());
    EXPECT_EQ((ULONG)DD_RESERVE_NONE, disk_->ReserveState) << "the books follow the storage";
    for (PPathInfo path : paths_)
        EXPECT_EQ(0, path->Registered);
    EXPECT_FALSE(PrCommands(paths_[0]).empty());
    // A conflict is the logical unit's own answer and would be the same through any path, so the
    // handler must stop after path 0.
    for (size_t i = 1; i < paths_.size(); i++)
        EXPECT_TRUE(PrCommands(paths_[i]).empty()) << i;
    EXPECT_EQ(KeyBytes(kPeerKey), State("kt0").reservationKey);
}

TEST_F(Scsi3Test, AReservationThatCannotBeTakenWithdrawsTheRegistrationAndTriesTheNextPath) {
    // Just the RESERVE action fails on path 0, with illegal request sense. The read and the
    // registration before it still work, so the handler has a registration to withdraw. The fault
    // stays until restored and so outlasts the retries.
    PrFault(NexusOf(paths_[0]), std::nullopt, SCSIOP_PERSISTENT_RESERVE_OUT, GM_PROUT_RESERVE,
            simstor::FaultCount::UntilRestored(), simstor::FaultAction::Sense({0x05, 0x24, 0x00}));
    ScsiRequest r(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(r));
    EXPECT_EQ(paths_[1], r.Named());
    const Sequence first = PrCommands(paths_[0]);
    // Guards the begin() + 7 below. The log may be longer: once path 1 holds the reservation, path
    // 0 has to be registered again, because the final check asks for four registrations.
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ((Sequence{kReadReservation, kReadReservation, kRegisterIgnore, kReserve, kReserve, kReserve,
                        kRegister}),
              Sequence(first.begin(), first.begin() + 7))
        << "three attempts, then the registration withdrawn";
    ASSERT_NO_FATAL_FAILURE(ExpectHeldByThisHost(paths_[1]));
}

TEST_F(Scsi3Test, APathWhoseReadFailsIsPassedOverAndEveryFailureEndsWithTheLast) {
    // The first path's device is gone: one read, then the next path.
    PrFault(NexusOf(paths_[0]), std::nullopt, SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION,
            simstor::FaultCount::UntilRestored(),
            simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()));
    ScsiRequest r(kReserve6);
    EXPECT_EQ(STATUS_SUCCESS, Reserve(r));
    EXPECT_EQ(1u, CountCommands(paths_[0], SCSIOP_PERSISTENT_RESERVE_IN)) << "a gone device is asked once";
    EXPECT_EQ(paths_[1], r.Named());

    // Every path answers the read with a check condition.
    storage_->faults().RestoreAll();
    // The disk is released first, so that the failing RESERVE starts from a free disk and the
    // missing reservation at the end proves that nothing was taken.
    ScsiRequest release(kRelease6);
    ASSERT_EQ(STATUS_SUCCESS, Release(release));
    // Naming the LUN instead of a nexus makes the fault hit all paths. Unlike a device that is
    // gone, a check condition is retried, so each path sees three reads, twelve in all.
    PrFault(std::nullopt, Lun("kt0"), SCSIOP_PERSISTENT_RESERVE_IN, GM_PRIN_READ_RESERVATION,
            simstor::FaultCount::UntilRestored(), simstor::FaultAction::Sense({0x04, 0x44, 0x00}));
    storage_->ClearCommandLogs();
    ScsiRequest failed(kReserve6);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Reserve(failed));
    EXPECT_EQ(SRB_STATUS_ERROR, failed.srb.SrbStatus);
    // The check conditions met by the driver's own reads do not appear in the SCSI status; the SRB
    // status and the NTSTATUS carry the failure.
    EXPECT_EQ(SCSISTAT_GOOD, failed.srb.ScsiStatus);
    for (PPathInfo path : paths_)
        EXPECT_EQ(3u, CountCommands(path, SCSIOP_PERSISTENT_RESERVE_IN)) << path->PathNumber;
    EXPECT_FALSE(State("kt0").reservation.has_value());
}

// ---------------------------------------------------------------------------
// RELEASE

TEST_F(Scsi3Test, ReleaseClearsOnlyThisHostsReservation) {
    // Both cases expect success: releasing a disk that another host holds is no error, but it must
    // leave that host's reservation alone.
    struct Case {
        const char* name;
        bool peerHolds;
        NTSTATUS status;
        bool cleared; // the storage holds no reservation afterwards
    } cases[] = {
        {"this host's reservation", false, STATUS_SUCCESS, true},
        {"the other host's reservation", true, STATUS_SUCCESS, false},
    };
    // The cases share one disk, so each must leave it unreserved, or the RESERVE that opens the
    // next one would meet a conflict.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScsiRequest reserve(kReserve6);
        ASSERT_EQ(STATUS_SUCCESS, Reserve(reserve));
        if (c.peerHolds) {
            ASSERT_NO_FATAL_FAILURE(Peer().Preempt(Lun("kt0"), kPeerKey, kHostKey));
        }
        storage_->ClearCommandLogs();
        // CountEvents would otherwise include what the RESERVE above or an earlier case raised.
        GmEventRingReset();

        ScsiRequest r(kRelease6);
        EXPECT_EQ(c.status, Release(r));
        EXPECT_EQ(SRB_STATUS_SUCCESS, r.srb.SrbStatus);
        EXPECT_EQ(nullptr, r.Named()) << "a release names no path";
        // The books end the same way in both cases; what differs is whether the storage was
        // touched.
        EXPECT_EQ((ULONG)DD_RESERVE_NONE, disk_->ReserveState);
        for (PPathInfo path : paths_)
            EXPECT_EQ(0, path->Registered);
        const simstor::PersistentReservationView view = State("kt0");
        EXPECT_EQ(c.cleared, !view.reservation.has_value());
        if (c.cleared) {
            EXPECT_TRUE(view.registrations.empty());
            // The key is read before CLEAR, since CLEAR would remove any holder's reservation. The
            // path is still registered from the RESERVE, so it needs no new registration.
            EXPECT_EQ((Sequence{kReadReservation, kClear}), PrCommands(paths_[0]));
            EXPECT_EQ(1u, CountEvents(MSG_RESERVATION_CLEARED));
        } else {
            EXPECT_EQ(KeyBytes(kPeerKey), view.reservationKey) << "the other host keeps the disk";
            // Finding the other host's key ends the work after the read: no PERSISTENT RESERVE OUT
            // of any kind may follow on this path.
            EXPECT_EQ(0u, CountCommands(paths_[0], SCSIOP_PERSISTENT_RESERVE_OUT));
            EXPECT_EQ(0u, CountEvents(MSG_RESERVATION_CLEARED));
            // The disk goes back to nobody's for the next case.
            ASSERT_EQ(0, Peer().Prout(Lun("kt0"), GM_PROUT_CLEAR, kPeerKey, 0));
        }
    }
}

TEST_F(Scsi3Test, AReleaseNoPathSettledFailsWithTheLastStatusAndForgetsTheReservation) {
    ScsiRequest reserve(kReserve6);
    ASSERT_EQ(STATUS_SUCCESS, Reserve(reserve));
    // Only CLEAR fails, on all paths of the LUN. The read still works and shows this host's key,
    // so the handler goes on to try CLEAR once on each of the four paths.
    PrFault(std::nullopt, Lun("kt0"), SCSIOP_PERSISTENT_RESERVE_OUT, GM_PROUT_CLEAR,
            simstor::FaultCount::UntilRestored(),
            simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()));
    storage_->ClearCommandLogs();
    ScsiRequest r(kRelease6);
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, Release(r));
    EXPECT_EQ(SRB_STATUS_ERROR, r.srb.SrbStatus);
    for (PPathInfo path : paths_)
        EXPECT_EQ(1u, CountCommands(path, SCSIOP_PERSISTENT_RESERVE_OUT))
            << "a gone device ends the attempts";
    // The books drop the reservation although no CLEAR was confirmed, so after a failed release
    // they do not prove that the storage is free.
    EXPECT_EQ((ULONG)DD_RESERVE_NONE, disk_->ReserveState);
    EXPECT_EQ(0, paths_[3]->Registered);
}

// ---------------------------------------------------------------------------
// Break reservation and the other resets

TEST_F(Scsi3Test, BreakReservationClearsWhoeverHoldsTheDisk) {
    // The second host holds the disk while the books below claim it for this host, so the test
    // sees both sides being reset.
    ASSERT_NO_FATAL_FAILURE(Peer().Reserve(Lun("kt0"), kPeerKey));
    disk_->ReserveState = DD_RESERVE_SCSI3; // stale books of an earlier reservation
    paths_[1]->Registered = 1;
    FakeIrp irp = FakeIrp::DeviceControl(IOCTL_STORAGE_BREAK_RESERVATION);
    SCSI_REQUEST_BLOCK srb{};
    srb.SrbStatus = 0xEE;
    EXPECT_EQ(STATUS_SUCCESS, GmClusterSCSI3Reset(context_, ids_.get(), irp.get(), &srb));
    EXPECT_EQ(STATUS_SUCCESS, irp.irp.IoStatus.Status);
    EXPECT_EQ(0xEE, srb.SrbStatus) << "a control request's SRB is left alone";
    // A break names the path it used, whereas a release leaves the field null.
    EXPECT_EQ(paths_[0], irp.stack.Parameters.Others.Argument3);
    const simstor::PersistentReservationView view = State("kt0");
    EXPECT_FALSE(view.reservation.has_value());
    EXPECT_TRUE(view.registrations.empty());
    // This host has no registration here, so it must register before CLEAR is accepted. Compare
    // the release of its own reservation, which goes straight from the read to CLEAR.
    EXPECT_EQ((Sequence{kReadReservation, kRegisterIgnore, kClear}), PrCommands(paths_[0]));
    EXPECT_EQ((ULONG)DD_RESERVE_NONE, disk_->ReserveState);
    EXPECT_EQ(0, paths_[1]->Registered);
    EXPECT_EQ(1u, CountEvents(MSG_RESERVATION_CLEARED));

    // Nothing held: the key is read twice and nothing else is sent.
    storage_->ClearCommandLogs();
    FakeIrp again = FakeIrp::DeviceControl(IOCTL_STORAGE_BREAK_RESERVATION);
    // A control request may come without any SRB, so the handler has to accept NULL here.
    EXPECT_EQ(STATUS_SUCCESS, GmClusterSCSI3Reset(context_, ids_.get(), again.get(), NULL));
    EXPECT_EQ((Sequence{kReadReservation, kReadReservation}), PrCommands(paths_[0]));
}

TEST_F(Scsi3Test, AResetThatIsNeitherABusResetNorABreakIsRefused) {
    // The operation code plays no part: the SRB function set next makes this a reset sent in SCSI
    // form, which is refused before any command goes out.
    ScsiRequest r(0);
    r.srb.Function = SRB_FUNCTION_RESET_BUS;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmClusterSCSI3Reset(context_, ids_.get(), r.irp.get(), &r.srb));
    EXPECT_EQ(SRB_STATUS_ERROR, r.srb.SrbStatus) << "a SCSI request's SRB is filled";
    EXPECT_EQ(0u, storage_->CommandLog(NexusOf(paths_[0])).size());
}

// ---------------------------------------------------------------------------
// TEST UNIT READY answered by the driver

TEST_F(Scsi3Test, TestUnitReadyReportsTheFirstPathThatSettlesIt) {
    // The three faults differ in what they settle. A lost path gave no answer, so the next is
    // tried; busy is an answer, so it is kept for the report while the search goes on; a conflict
    // ends the search at once.
    const simstor::FaultAction lost = simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone());
    const simstor::FaultAction busy = simstor::FaultAction::Status(SCSISTAT_BUSY);
    const simstor::FaultAction conflict = simstor::FaultAction::Status(SCSISTAT_RESERVATION_CONFLICT);
    struct Case {
        const char* name;
        // The list may be shorter than the number of paths: an empty entry, like a missing one,
        // leaves the path without a fault.
        std::vector<std::optional<simstor::FaultAction>> turs; // per path, every TEST UNIT READY
        NTSTATUS status;
        UCHAR scsiStatus;
        int named;                // slot named in the request, -1 none
        std::vector<size_t> sent; // TEST UNIT READYs per path
    } cases[] = {
        {"the first path answers", {std::nullopt}, STATUS_SUCCESS, SCSISTAT_GOOD, 0, {1, 0, 0, 0}},
        {"a conflict settles it",
         {conflict},
         STATUS_IO_DEVICE_ERROR,
         SCSISTAT_RESERVATION_CONFLICT,
         -1,
         {1, 0, 0, 0}},
        {"lost below the target, then ready",
         {lost, std::nullopt},
         STATUS_SUCCESS,
         SCSISTAT_GOOD,
         1,
         {1, 1, 0, 0}},
        {"an answered failure is what is reported",
         {busy, lost, lost, lost},
         STATUS_IO_DEVICE_ERROR,
         SCSISTAT_BUSY,
         -1,
         {1, 1, 1, 1}},
        // The key was read without trouble: that read's success is no
        // answer to a TEST UNIT READY.
        {"no path answered at all",
         {lost, lost, lost, lost},
         STATUS_DEVICE_NOT_CONNECTED,
         SCSISTAT_GOOD,
         -1,
         {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The faults stay until restored, so those of the case before must go first. In the busy
        // case path 0 answers busy and paths 1 to 3 are lost: four commands are sent, and the
        // later losses do not replace the busy status.
        storage_->faults().RestoreAll();
        storage_->ClearCommandLogs();
        for (size_t i = 0; i < c.turs.size(); i++)
            if (c.turs[i])
                Fault(NexusOf(paths_[i]), std::nullopt, SCSIOP_TEST_UNIT_READY,
                      simstor::FaultCount::UntilRestored(), *c.turs[i]);
        ScsiRequest r(SCSIOP_TEST_UNIT_READY);
        EXPECT_EQ(c.status, GmHandleTURCommand(context_, ids_.get(), r.irp.get(), &r.srb));
        EXPECT_EQ(c.status, r.irp.irp.IoStatus.Status);
        EXPECT_EQ(c.scsiStatus, r.srb.ScsiStatus);
        EXPECT_EQ(NT_SUCCESS(c.status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, r.srb.SrbStatus);
        // The index is used only when a path is expected, so -1 never reaches paths_.
        EXPECT_EQ(c.named < 0 ? nullptr : paths_[c.named], r.Named());
        for (size_t i = 0; i < paths_.size(); i++)
            EXPECT_EQ(c.sent[i], CountCommands(paths_[i], SCSIOP_TEST_UNIT_READY)) << i;
        // One read on path 0 serves the whole request, even when the TEST UNIT READY then moves on
        // to other paths.
        EXPECT_EQ(1u, CountCommands(paths_[0], SCSIOP_PERSISTENT_RESERVE_IN)) << "the key is read first";
    }
}

TEST_F(Scsi3Test, TestUnitReadyWithNoCandidatePathSendsNothingAndIsNotReady) {
    topology_test::IdList none;
    ScsiRequest r(SCSIOP_TEST_UNIT_READY);
    // An empty list has no disk; a list whose paths are all unusable has no
    // candidate: either way nothing is sent and nothing is ready.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmHandleTURCommand(context_, none.get(), r.irp.get(), &r.srb));
    // Paths are taken out through the driver's own state change, so that its other records of the
    // disk follow.
    for (PPathInfo path : paths_)
        ASSERT_EQ(STATUS_SUCCESS, GmSetPathState(context_, path, PathDead));
    disk_->ReserveState = DD_RESERVE_SCSI2; // a dead path is no candidate under a SCSI-2 reservation
    ScsiRequest dead(SCSIOP_TEST_UNIT_READY);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmHandleTURCommand(context_, ids_.get(), dead.irp.get(), &dead.srb));
    EXPECT_EQ(SRB_STATUS_ERROR, dead.srb.SrbStatus);
    EXPECT_TRUE(storage_->CommandLog(NexusOf(paths_[0])).empty());
    // The state was set by hand with no reservation behind it, so it is taken back before the
    // fixture is torn down.
    disk_->ReserveState = DD_RESERVE_NONE;
}

TEST_F(Scsi3Test, TestUnitReadyIsAnsweredByTheDriverOnlyAbove520) {
    // gOSVersion is global to the driver, so the value is kept and put back for the tests that
    // follow.
    const ULONG savedVersion = gOSVersion;
    struct Case {
        ULONG version;
        ULONG category;
    } cases[] = {{520, DSM_PATH_SET}, {521, DSM_WILL_HANDLE}, {1000, DSM_WILL_HANDLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        gOSVersion = c.version;
        ScsiRequest r(SCSIOP_TEST_UNIT_READY);
        PVOID pathId = NULL;
        NTSTATUS status = STATUS_SUCCESS;
        KIRQL irql;
        // The call is made at DISPATCH_LEVEL, where code may not wait, so deciding the category
        // must not send a command. The level is lowered again before anything is checked.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        const ULONG category =
            GmCategorizeRequest(context_, ids_.get(), r.irp.get(), &r.srb, NULL, &pathId, &status);
        KeLowerIrql(irql);
        EXPECT_EQ(c.category, category);
    }
    // The loop uses non-fatal checks, so a failed case still gets here and the version is
    // restored.
    gOSVersion = savedVersion;
}

// ---------------------------------------------------------------------------
// End to end: the driver under MPIO with the reservation method 2, and the
// second host of the storage competing for one disk.

class Scsi3ArbitrationTest : public driver_test::MpioMachineTest {
protected:
    // Sends one control request without buffers to disk_, which the test must have set, and
    // returns its final status.
    NTSTATUS Send(ULONG code) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp =
            IoBuildDeviceIoControlRequest(code, disk_.diskDevice, NULL, 0, NULL, 0, FALSE, &event, &iosb);
        // This cannot be ASSERT_NE, because fatal assertions need a function that returns void;
        // hence the separate test and return.
        EXPECT_NE(nullptr, irp);
        if (irp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The event and the status block live on this stack frame, so the function must not return
        // while the request is pending.
        if (IoCallDriver(disk_.diskDevice, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        // The status block holds the final result, while the return value of IoCallDriver may say
        // no more than that the request is pending.
        return iosb.Status;
    }

    simmpio::DiskView disk_;
};

TEST_F(Scsi3ArbitrationTest, ReserveConflictBreakAndReserveAgainstTheSecondHost) {
    ASSERT_EQ(STATUS_SUCCESS, Load());
    // The test stores no reservation method itself, so this stops it if the driver came up with
    // another one.
    ASSERT_EQ((ULONG)GM_RESERVE_METHOD_SCSI3, gReserveMethod);
    disk_ = mpio_->Disks().at(0);
    const uint32_t lun = storage_->path(disk_.paths.at(0).portPath).lun;
    PeerHost peer(*storage_);
    SetTraceFlags(DL_ERR_TRC | DL_INFO_TRC | DL_IOCTL_TRC);

    ASSERT_EQ(STATUS_SUCCESS, Send(IOCTL_STORAGE_RESERVE));
    simstor::PersistentReservationView view = storage_->PersistentReservationState(lun);
    ASSERT_TRUE(view.reservation.has_value());
    // The loaded driver uses the key in gPRKey, so the checks here compare with that and not with
    // the fixed kHostKey of the handler tests.
    EXPECT_EQ(KeyBytes(gPRKey), view.reservationKey);
    EXPECT_EQ(disk_.paths.size(), view.registrations.size());
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, peer.Read(lun));

    // The second host takes the disk: this host's RESERVE now conflicts.
    ASSERT_NO_FATAL_FAILURE(peer.Preempt(lun, kPeerKey, gPRKey));
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Send(IOCTL_STORAGE_RESERVE));
    EXPECT_EQ(KeyBytes(kPeerKey), storage_->PersistentReservationState(lun).reservationKey);

    // This host breaks the reservation and takes the disk back.
    EXPECT_EQ(STATUS_SUCCESS, Send(IOCTL_STORAGE_BREAK_RESERVATION));
    EXPECT_FALSE(storage_->PersistentReservationState(lun).reservation.has_value());
    EXPECT_EQ(STATUS_SUCCESS, Send(IOCTL_STORAGE_RESERVE));
    view = storage_->PersistentReservationState(lun);
    ASSERT_TRUE(view.reservation.has_value());
    EXPECT_EQ(KeyBytes(gPRKey), view.reservationKey);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, peer.Read(lun));
}

// The reservation belongs to this host on every path: losing the link of
// one path changes nothing in the storage's books, this host's writes go on
// over the others, and the second host's still conflict.
TEST_F(Scsi3ArbitrationTest, AReservedDiskLosingAPathKeepsItsReservation) {
    ASSERT_EQ(STATUS_SUCCESS, Load());
    disk_ = mpio_->Disks().at(0);
    const uint32_t lun = storage_->path(disk_.paths.at(0).portPath).lun;
    PeerHost peer(*storage_);
    ASSERT_EQ(STATUS_SUCCESS, Send(IOCTL_STORAGE_RESERVE));

    // The path is copied because its adapter and target port are needed again at the end to bring
    // the link back.
    const simstor::Path first = storage_->path(disk_.paths.at(0).portPath);
    storage_->SetLinkUp(first.hba, first.targetPort, false);
    std::vector<uint8_t> block(64 * 1024, 0x5A);
    // Sixteen writes of 64 KiB, at offsets 0 to 983040, cover 1 MiB. None may fail, so whatever
    // the lost link does to a request has to stay hidden from the caller.
    for (LONGLONG offset = 0; offset < 16 * (LONGLONG)block.size(); offset += block.size()) {
        IO_STATUS_BLOCK iosb =
            BlockIo(disk_.diskDevice, IRP_MJ_WRITE, offset, block.data(), (ULONG)block.size());
        ASSERT_EQ(STATUS_SUCCESS, iosb.Status) << offset;
    }
    PMPDISK disk = static_cast<PPathInfo>(disk_.paths.at(0).dsmId)->Disk;
    EXPECT_LT(disk->ActivePathCount, 4) << "the path behind the failed link left service";
    const simstor::PersistentReservationView view = storage_->PersistentReservationState(lun);
    ASSERT_TRUE(view.reservation.has_value());
    EXPECT_EQ(KeyBytes(gPRKey), view.reservationKey);
    // The path left service but the reservation belongs to the host, so the books must keep it
    // just as the storage does.
    EXPECT_EQ((ULONG)DD_RESERVE_SCSI3, disk->ReserveState);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, peer.Read(lun));
    storage_->SetLinkUp(first.hba, first.targetPort, true);
}

TEST_F(Scsi3ArbitrationTest, ABusResetClearsEveryDiskWhileSomeCompleteOnTheDpcThread) {
    ASSERT_EQ(STATUS_SUCCESS, Load());
    const std::vector<simmpio::DiskView> disks = mpio_->Disks();
    // With at least four disks, both the odd and the even positions below stand for two disks or
    // more.
    ASSERT_GE(disks.size(), 4u);
    disk_ = disks.at(0);
    PeerHost peer(*storage_);
    ASSERT_EQ(STATUS_SUCCESS, Send(IOCTL_STORAGE_RESERVE));
    std::vector<uint32_t> luns;
    for (size_t i = 0; i < disks.size(); i++) {
        const uint32_t lun = storage_->path(disks[i].paths.at(0).portPath).lun;
        luns.push_back(lun);
        if (i != 0) {
            // Disk 0 was reserved by this host above; each other disk goes to the second host
            // under a key of its own, so the reset has to clear reservations of both hosts.
            ASSERT_NO_FATAL_FAILURE(peer.Reserve(lun, kPeerKey + i));
        }
        if (i % 2 == 1) {
            // The rule names a LUN and no operation code, so all later commands to disks 1, 3 and
            // so on complete asynchronously. It is added after the second host's reservation,
            // which is therefore not affected.
            simstor::FaultRule later;
            later.match.lun = lun;
            later.count = simstor::FaultCount::UntilRestored();
            later.action.completion = simstor::Completion::Asynchronous;
            storage_->faults().Add(std::move(later));
        }
    }

    // The request goes to the first disk alone but has to clear all of them, and it must not
    // complete before the slower disks have.
    EXPECT_EQ(STATUS_SUCCESS, Send(IOCTL_STORAGE_RESET_BUS));
    for (uint32_t lun : luns) {
        const simstor::PersistentReservationView view = storage_->PersistentReservationState(lun);
        EXPECT_FALSE(view.reservation.has_value()) << lun;
        EXPECT_TRUE(view.registrations.empty()) << lun;
    }
    // Nothing may still be under way in the port once the reset has returned, the asynchronous
    // commands included.
    EXPECT_EQ(0u, port_->Outstanding());
}

} // namespace

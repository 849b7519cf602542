// SCSI-2 RESERVE(6)/RELEASE(6) per nexus, bus reset and LU reset (break reservation), and unit attentions
// queued per nexus and reported once.
//
//   local: fc0 --- A0, B0      iscsi0 --- A1, B1
//   peer:  peer-fc0 --- A0, B0 peer-sas0 --- A1, B1
//   (A0 and A1 on controller A, B0 and B1 on controller B; every LUN of the array behind every port)
#include "storage_test_support.h"

namespace simstor::testing {
namespace {

// Runs RESERVE(6) and RELEASE(6) through one path and returns the raw result, so a test can expect
// success, conflict or check condition alike. A path id stands for one initiator-target nexus,
// which is the unit that holds a reservation.
class ReservationTest : public StorageTest {
protected:
    CommandResult Reserve(PathId p) { return Run(p, Cdb6(op::kReserve6)); }
    CommandResult Release(PathId p) { return Run(p, Cdb6(op::kRelease6)); }
};

// Takes the reservation on one path, then probes it from a second path of the same host and from a
// path of the other host. Both must be treated alike, because ownership goes by nexus and not by
// host.
TEST_F(ReservationTest, ReserveBelongsToOneNexus) {
    const PathId holder = P("fc0", "A0", "kt0");
    const PathId sameHostOtherPath = P("iscsi0", "A1", "kt0");
    const PathId otherHost = P("peer-fc0", "B0", "kt0");
    ASSERT_TRUE(IsGood(Reserve(holder)));
    EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt0")), holder);
    EXPECT_TRUE(IsGood(Reserve(holder))) << "the holder may reserve again";

    // Another nexus, of either host, conflicts for everything but identification and RELEASE.
    for (PathId other : {sameHostOtherPath, otherHost}) {
        EXPECT_TRUE(IsConflict(Reserve(other)));
        EXPECT_TRUE(IsConflict(Run(other, Cdb6(op::kTestUnitReady))));
        EXPECT_TRUE(IsConflict(Run(other, Read10Cdb(0, 1))));
        EXPECT_TRUE(IsConflict(Run(other, Write10Cdb(0, 1), Bytes(512))));
        EXPECT_TRUE(IsConflict(Run(other, Bytes{op::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
        // Reading the registered keys conflicts as well, although it changes nothing: being
        // read-only does not exempt a command from a SCSI-2 reservation.
        EXPECT_TRUE(IsConflict(Run(other, PrInCdb(pr_in::kReadKeys, 8))));
        EXPECT_TRUE(IsGood(Run(other, InquiryCdb(36))));
        EXPECT_TRUE(IsGood(Run(other, RtpgCdb(64))));
        // The holder check that follows matters to the loop too: if this RELEASE dropped the
        // reservation, the second nexus would no longer meet any conflict.
        EXPECT_TRUE(IsGood(Release(other))) << "a RELEASE from a non-holder is GOOD";
        EXPECT_EQ(storage().Scsi2ReservationHolder(Lun("kt0")), holder) << "and changes nothing";
    }
    // Other LUNs are not reserved.
    EXPECT_TRUE(IsGood(Run(P("peer-fc0", "B0", "kt1"), Cdb6(op::kTestUnitReady))));

    EXPECT_TRUE(IsGood(Run(holder, Write10Cdb(0, 1), Bytes(512))));
    // The roles swap from here: after the holder's release the other host can reserve, and the
    // former holder is now the one that gets a conflict.
    EXPECT_TRUE(IsGood(Release(holder)));
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt0")).has_value());
    EXPECT_TRUE(IsGood(Reserve(otherHost)));
    EXPECT_TRUE(IsConflict(Reserve(holder)));
}

// The second argument lands in byte 1 of the CDB. There 0x01 is the extent bit and 0x10 the
// third-party bit, and either one must end in a check condition and leave the LUN unreserved.
TEST_F(ReservationTest, ReserveWithThirdPartyOrExtentIsRefused) {
    EXPECT_TRUE(IsCheck(Run(P("fc0", "A0", "kt0"), Cdb6(op::kReserve6, 0x01)), sense::kInvalidFieldInCdb));
    EXPECT_TRUE(IsCheck(Run(P("fc0", "A0", "kt0"), Cdb6(op::kReserve6, 0x10)), sense::kInvalidFieldInCdb));
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt0")).has_value());
}

// SCSI-2 and persistent reservations exclude each other. One registration, made by the peer host
// without any persistent reservation, is enough to make RESERVE and RELEASE conflict on every path
// tried here, and RESERVE works again once that registration is removed.
TEST_F(ReservationTest, ReserveAndReleaseConflictWhileRegistrationsExist) {
    const PathId p = P("fc0", "A0", "kt0");
    ASSERT_TRUE(IsGood(Register(P("peer-sas0", "B1", "kt0"), Key(0x77))));
    EXPECT_TRUE(IsConflict(Reserve(p)));
    EXPECT_TRUE(IsConflict(Release(p)));
    EXPECT_TRUE(IsConflict(Reserve(P("peer-sas0", "B1", "kt0")))) << "for the registrant too";
    ASSERT_TRUE(IsGood(Register(P("peer-sas0", "B1", "kt0"), {})));
    EXPECT_TRUE(IsGood(Reserve(p)));
}

// The SCSI-2 reservations are taken on the local host's fc0 and iscsi0, but the reset is issued on
// the peer's peer-sas0. It still breaks them, since a bus reset acts on the logical units it
// reaches, whoever holds them. The returned count, 4, is kt0, kt1, zqm0 and zqm1.
TEST_F(ReservationTest, BusResetDropsReservationsBehindTheBusAndLeavesPersistentOnes) {
    const PathId kt0 = P("fc0", "A0", "kt0");
    const PathId kt1 = P("iscsi0", "B1", "kt1");
    const PathId other = P("fc0", "X0", "other0");
    ASSERT_TRUE(IsGood(Reserve(kt0)));
    ASSERT_TRUE(IsGood(Reserve(kt1)));
    ASSERT_TRUE(IsGood(Register(P("peer-fc0", "A0", "zqm0"), Key(5))));
    ASSERT_TRUE(
        IsGood(PrOut(P("peer-fc0", "A0", "zqm0"), pr_out::kReserve, Key(5), {}, pr_type::kWriteExclusive)));
    DrainAll();

    // peer-sas0 sees only the Korval array: its LUs are reset, the other array's is not.
    EXPECT_EQ(storage().ResetBus(Hba("peer-sas0"), 0), 4u);
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt0")).has_value());
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("kt1")).has_value());
    // Both the registration and the write-exclusive reservation on zqm0 must survive, although
    // zqm0 is one of the units that were reset.
    const auto pr = storage().PersistentReservationState(Lun("zqm0"));
    EXPECT_EQ(pr.registrations.size(), 1u);
    EXPECT_TRUE(pr.reservation.has_value());
    // Checks the paths of both hosts, not just those behind the reset adapter. The comparison is
    // with a one-element list, so a second queued condition would fail it as well.
    for (const char* lun : {"kt0", "kt1", "zqm0", "zqm1"}) {
        for (PathId p : storage().PathsOfLun(Lun(lun))) {
            EXPECT_EQ(storage().PendingUnitAttentions(p), std::vector<SenseCode>{sense::kPowerOnReset})
                << lun;
        }
    }
    EXPECT_TRUE(storage().PendingUnitAttentions(other).empty());
    EXPECT_EQ(storage().ResetBus(Hba("fc0"), 1), 0u) << "no such bus";
}

// Reserves two LUNs and resets one, so that the surviving reservation on kt0 shows the reset stays
// within its unit. Dropping the zqm1 reservation is also what lets the other paths end their
// second TEST UNIT READY with GOOD instead of a conflict.
TEST_F(ReservationTest, LogicalUnitResetBreaksOneReservation) {
    const PathId holder = P("peer-fc0", "B0", "zqm1");
    ASSERT_TRUE(IsGood(Reserve(holder)));
    ASSERT_TRUE(IsGood(Reserve(P("fc0", "A0", "kt0"))));
    storage().ResetLogicalUnit(Lun("zqm1"));
    EXPECT_FALSE(storage().Scsi2ReservationHolder(Lun("zqm1")).has_value());
    EXPECT_TRUE(storage().Scsi2ReservationHolder(Lun("kt0")).has_value());
    for (PathId p : storage().PathsOfLun(Lun("zqm1"))) {
        EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kPowerOnReset));
        EXPECT_TRUE(IsGood(Run(p, Cdb6(op::kTestUnitReady))));
    }
}

// A reset does not append to the queue: the earlier access state change is discarded, and the
// power-on condition is left alone in it.
TEST_F(ReservationTest, ResetReplacesOlderUnitAttentions) {
    const PathId p = P("fc0", "A0", "kt0");
    storage().QueueUnitAttention(p, sense::kAsymmetricAccessStateChanged);
    storage().ResetLogicalUnit(Lun("kt0"));
    EXPECT_EQ(storage().PendingUnitAttentions(p), std::vector<SenseCode>{sense::kPowerOnReset});
}

class UnitAttentionTest : public StorageTest {};

TEST_F(UnitAttentionTest, ReportedOncePerNexus) {
    const PathId a = P("fc0", "A0", "kt0");
    const PathId b = P("peer-fc0", "A0", "kt0");
    storage().QueueUnitAttentionOnLun(Lun("kt0"), sense::kPowerOnReset);
    EXPECT_TRUE(IsCheck(Run(a, Read10Cdb(0, 1)), sense::kPowerOnReset));
    // A transfer length of zero blocks is valid and moves no data, so GOOD here shows only that
    // the condition was cleared by the previous command.
    EXPECT_TRUE(IsGood(Run(a, Read10Cdb(0, 0))));
    EXPECT_TRUE(IsCheck(Run(b, Cdb6(op::kTestUnitReady)), sense::kPowerOnReset)) << "each nexus has its own";
    EXPECT_TRUE(IsGood(Run(b, Cdb6(op::kTestUnitReady))));
}

// The third call repeats a condition that is still queued. It adds no entry and does not move the
// first one back, so the path reports preempted, then state changed, then GOOD.
TEST_F(UnitAttentionTest, QueuedInOrderWithoutRepeats) {
    const PathId p = P("iscsi0", "B1", "zqm0");
    storage().QueueUnitAttention(p, sense::kReservationsPreempted);
    storage().QueueUnitAttention(p, sense::kAsymmetricAccessStateChanged);
    storage().QueueUnitAttention(p, sense::kReservationsPreempted);
    EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kReservationsPreempted));
    EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kAsymmetricAccessStateChanged));
    EXPECT_TRUE(IsGood(Run(p, Cdb6(op::kTestUnitReady))));
}

TEST_F(UnitAttentionTest, InquiryAndReportLunsNeitherReportNorClear) {
    const PathId p = P("fc0", "B0", "kt1");
    storage().QueueUnitAttention(p, sense::kPowerOnReset);
    EXPECT_TRUE(IsGood(Run(p, InquiryCdb(36))));
    EXPECT_TRUE(IsGood(Run(p, InquiryCdb(255, true, 0x83))));
    Bytes luns(12);
    luns[0] = op::kReportLuns;
    // Stores the allocation length 64 big-endian in bytes 6 to 9 of the 12-byte REPORT LUNS CDB.
    PutBe(luns, 6, 64, 4);
    EXPECT_TRUE(IsGood(Run(p, luns)));
    EXPECT_EQ(storage().PendingUnitAttentions(p).size(), 1u);
    // The first other command reports it, whatever it is.
    EXPECT_TRUE(IsCheck(Run(p, RtpgCdb(64)), sense::kPowerOnReset));
}

// REQUEST SENSE ends with GOOD and carries the condition in its data: key 6 in byte 2 and 2Ah/05h
// in bytes 12 and 13. Returning it also consumes it, so the second request finds key 0.
TEST_F(UnitAttentionTest, RequestSenseReturnsItAsData) {
    const PathId p = P("fc0", "A0", "kt0");
    storage().QueueUnitAttention(p, sense::kRegistrationsPreempted);
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(p, Cdb6(op::kRequestSense, 0, 0, 0, 18), 18, &d)));
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 0x70);
    EXPECT_EQ(d[2], 0x06);
    EXPECT_EQ(d[12], 0x2A);
    EXPECT_EQ(d[13], 0x05);
    EXPECT_TRUE(storage().PendingUnitAttentions(p).empty());
    ASSERT_TRUE(IsGood(RunIn(p, Cdb6(op::kRequestSense, 0, 0, 0, 18), 18, &d)));
    EXPECT_EQ(d[2], 0x00) << "NO SENSE when nothing is pending";
}

// Setting the state queues a unit attention and puts this path in standby, so three checks
// compete. The results fix their order: the unit attention first, then the unknown opcode C7h, and
// standby only for a command the target supports.
TEST_F(UnitAttentionTest, UnitAttentionPrecedesOtherChecks) {
    const PathId p = P("fc0", "B0", "kt0");
    storage().SetAccessState(Lun("kt0"), 2, AccessState::Standby);
    EXPECT_TRUE(IsCheck(Run(p, Bytes{0xC7, 0, 0, 0, 0, 0}), sense::kAsymmetricAccessStateChanged));
    EXPECT_TRUE(IsCheck(Run(p, Bytes{0xC7, 0, 0, 0, 0, 0}), sense::kInvalidOpcode));
    EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kNotReadyStandby));
}

class PowerOnTest : public StorageTest {
protected:
    // Static because its result is an argument to the base class constructor, which runs before
    // any part of this object exists.
    static StorageOptions PowerOn() {
        StorageOptions o;
        o.unitAttentionAtPowerOn = true;
        return o;
    }
    PowerOnTest() : StorageTest(Topology::Default(), PowerOn()) {}
};

// Path ids are used as consecutive numbers from 0, so counting up to the number of paths visits
// them all.
TEST_F(PowerOnTest, EveryNexusStartsWithPowerOnReset) {
    for (PathId p = 0; p < storage().paths().size(); ++p) {
        EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kPowerOnReset));
        EXPECT_TRUE(IsGood(Run(p, Cdb6(op::kTestUnitReady))));
    }
}

} // namespace
} // namespace simstor::testing

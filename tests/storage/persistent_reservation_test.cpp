// PERSISTENT RESERVE IN and OUT on one LUN (kt0) from nexuses of both hosts.
//
//   local host                         array (kt0 owned by A)                peer host
//   L1  fc0    ---- A0 (ctrl A) ----------------------------------------- R2 peer-sas0 via A1
//   L2  iscsi0 ---- B1 (ctrl B)                                           R1 peer-fc0   via B0
//
//   L1 = fc0/A0, L2 = iscsi0/B1, R1 = peer-fc0/B0, R2 = peer-sas0/A1, all to kt0.
#include "storage_test_support.h"

namespace simstor::testing {
namespace {

// Drives PERSISTENT RESERVE commands from four nexuses to one LUN and checks the status, the
// stored registrations and reservation, the generation counter and the unit attentions left for
// other nexuses. Commands go through Run, Register and PrOut, while State and
// PendingUnitAttentions look at the simulator directly without sending a command. A pending unit
// attention answers a nexus's next ordinary command, so tests call DrainAll between set-up and the
// step they measure. Tables cover registration, access and release by type, and PreemptTest
// repeats its tests for both preempt actions.
class PersistentReservationTest : public StorageTest {
public:
    PathId L1() const { return P("fc0", "A0", "kt0"); }
    PathId L2() const { return P("iscsi0", "B1", "kt0"); }
    PathId R1() const { return P("peer-fc0", "B0", "kt0"); }
    PathId R2() const { return P("peer-sas0", "A1", "kt0"); }
    uint32_t Kt0() const { return Lun("kt0"); }

    // Returns a new view on each call, so a test must call it again after a command to see the
    // effect.
    PersistentReservationView State() { return storage().PersistentReservationState(Kt0()); }
    uint32_t Generation() { return State().generation; }
    // Searches the registrations by nexus. An empty result means the nexus is not registered,
    // which differs from being registered with some other key.
    std::optional<PrKey> KeyOf(PathId p) {
        for (const auto& r : State().registrations) {
            if (r.nexus == p) {
                return r.key;
            }
        }
        return std::nullopt;
    }
    // Asks for zero blocks, so no data buffer is needed, yet the reservation check still applies
    // to the command.
    CommandResult Read(PathId p) { return Run(p, Read10Cdb(0, 0)); }
    // Sends one block of 512 bytes, so the data matches the length in the CDB and a refusal comes
    // from the reservation.
    CommandResult Write(PathId p) { return Run(p, Write10Cdb(0, 1), Bytes(512, 0x5A)); }
    CommandResult Reserve(PathId p, const PrKey& k, uint8_t type) {
        return PrOut(p, pr_out::kReserve, k, {}, type);
    }
};

enum class Expect { Good, Conflict, InvalidParameter };

::testing::AssertionResult Matches(const CommandResult& r, Expect e) {
    switch (e) {
    case Expect::Good:
        return IsGood(r);
    case Expect::Conflict:
        return IsConflict(r);
    case Expect::InvalidParameter:
        // Refused parameter data ends in a check condition with this sense code, whereas a wrong
        // key ends in a reservation conflict.
        return IsCheck(r, sense::kInvalidFieldInParameterList);
    }
    // Reached only with a value outside the enumeration, and fails then.
    return ::testing::AssertionFailure();
}

struct RegisterCase {
    const char* name;
    std::optional<uint64_t> registeredWith; // the nexus's key before, none when unregistered
    uint8_t action;
    // The key the nexus claims to have at present. REGISTER compares it with the registered one,
    // or with 0 for an unregistered nexus.
    uint64_t key;
    // The key to have afterwards; 0 removes the registration.
    uint64_t saKey;
    // Flag byte of the parameter list: 0x01 is APTPL, 0x04 ALL_TG_PT and 0x08 the specified
    // initiator ports bit. The rows expect each of them to be refused.
    uint8_t flags;
    Expect expect;
    std::optional<uint64_t> keyAfter;
    // How far the generation moves: 1 when a registration is added, changed or removed, 0 when the
    // command is refused or has nothing to do.
    uint32_t generationStep;
};

// With key 0xA1 registered, REGISTER must present 0xA1 to change or remove it; presenting 0xA2 or
// 0 conflicts and leaves 0xA1 in place. The ignoring action skips that comparison, so 0x33 is
// accepted. Going from unregistered to key 0 is good under both actions but changes nothing, so
// the generation stays.
const RegisterCase kRegisterCases[] = {
    {"unregistered registers", std::nullopt, pr_out::kRegister, 0, 0xA1, 0, Expect::Good, 0xA1, 1},
    {"unregistered with a key", std::nullopt, pr_out::kRegister, 0x99, 0xA1, 0, Expect::Conflict,
     std::nullopt, 0},
    {"unregistered with key 0 to 0", std::nullopt, pr_out::kRegister, 0, 0, 0, Expect::Good, std::nullopt, 0},
    {"registered changes key", 0xA1, pr_out::kRegister, 0xA1, 0xB2, 0, Expect::Good, 0xB2, 1},
    {"registered with a wrong key", 0xA1, pr_out::kRegister, 0xA2, 0xB2, 0, Expect::Conflict, 0xA1, 0},
    {"registered with key 0", 0xA1, pr_out::kRegister, 0, 0xB2, 0, Expect::Conflict, 0xA1, 0},
    {"registered unregisters", 0xA1, pr_out::kRegister, 0xA1, 0, 0, Expect::Good, std::nullopt, 1},
    {"ignore: unregistered", std::nullopt, pr_out::kRegisterAndIgnoreExistingKey, 0x55, 0xA1, 0, Expect::Good,
     0xA1, 1},
    {"ignore: unregistered to 0", std::nullopt, pr_out::kRegisterAndIgnoreExistingKey, 0, 0, 0, Expect::Good,
     std::nullopt, 0},
    {"ignore: wrong key replaced", 0xA1, pr_out::kRegisterAndIgnoreExistingKey, 0x33, 0xC3, 0, Expect::Good,
     0xC3, 1},
    {"ignore: unregisters", 0xA1, pr_out::kRegisterAndIgnoreExistingKey, 0x33, 0, 0, Expect::Good,
     std::nullopt, 1},
    {"APTPL refused", std::nullopt, pr_out::kRegister, 0, 0xA1, 0x01, Expect::InvalidParameter, std::nullopt,
     0},
    {"ALL_TG_PT refused", std::nullopt, pr_out::kRegister, 0, 0xA1, 0x04, Expect::InvalidParameter,
     std::nullopt, 0},
    {"specified initiator ports refused", std::nullopt, pr_out::kRegisterAndIgnoreExistingKey, 0, 0xA1, 0x08,
     Expect::InvalidParameter, std::nullopt, 0},
};

TEST_F(PersistentReservationTest, RegisterTable) {
    for (const RegisterCase& c : kRegisterCases) {
        for (PathId p : {L1(), R1()}) {
            SCOPED_TRACE(std::string(c.name) + (p == L1() ? " (local)" : " (peer)"));
            // A row may leave the nexus registered, and the next one must start without it. CLEAR
            // demands the nexus's present key, which is why it is looked up first.
            if (KeyOf(p)) {
                ASSERT_TRUE(IsGood(PrOut(p, pr_out::kClear, *KeyOf(p), {})));
            }
            // CLEAR leaves a unit attention with the other registered nexuses, which would
            // otherwise answer the next command from them.
            DrainAll();
            if (c.registeredWith) {
                ASSERT_TRUE(IsGood(Register(p, Key(*c.registeredWith))));
            }
            // Taken after the preparing registration, so that the difference counts the tested
            // command alone.
            const uint32_t before = Generation();
            const CommandResult r =
                Run(p, PrOutCdb(c.action), PrOutParameters(Key(c.key), Key(c.saKey), c.flags));
            EXPECT_TRUE(Matches(r, c.expect));
            EXPECT_EQ(KeyOf(p), c.keyAfter ? std::optional<PrKey>(Key(*c.keyAfter)) : std::nullopt);
            EXPECT_EQ(Generation() - before, c.generationStep);
        }
    }
}

TEST_F(PersistentReservationTest, SameKeyFromNexusesOfBothHosts) {
    for (PathId p : {L1(), L2(), R1(), R2()}) {
        ASSERT_TRUE(IsGood(Register(p, Key(0x1234))));
    }
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(L1(), PrInCdb(pr_in::kReadKeys, 256), 256, &d)));
    EXPECT_EQ(GetBe(d, 0, 4), 4u) << "generation";
    // One 8-byte entry is listed per nexus, not per distinct key: four registrations give 32 bytes
    // although the keys are equal.
    ASSERT_EQ(GetBe(d, 4, 4), 32u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(GetBe(d, 8 + 8 * i, 8), 0x1234u);
    }
}

// Who may read and write under each reservation type: the holder L1, a registrant R1, a stranger R2.
struct AccessCase {
    uint8_t type;
    // The holder has no columns because the test expects it to read and write under each type.
    bool registrantRead, registrantWrite, strangerRead, strangerWrite;
};

// Write-exclusive types let a stranger read but not write, and exclusive-access types deny it
// both. The registrants-only and all-registrants types give registrants full access; under the two
// plain types a registrant is treated like a stranger.
const AccessCase kAccessCases[] = {
    {pr_type::kWriteExclusive, true, false, true, false},
    {pr_type::kExclusiveAccess, false, false, false, false},
    {pr_type::kWriteExclusiveRegistrantsOnly, true, true, true, false},
    {pr_type::kExclusiveAccessRegistrantsOnly, true, true, false, false},
    {pr_type::kWriteExclusiveAllRegistrants, true, true, true, false},
    {pr_type::kExclusiveAccessAllRegistrants, true, true, false, false},
};

TEST_F(PersistentReservationTest, AccessUnderEachType) {
    for (const AccessCase& c : kAccessCases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
        ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
        // Both registrations have moved the counter by now, so the comparison below sees only the
        // RESERVE.
        const uint32_t before = Generation();
        ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), c.type)));
        EXPECT_EQ(Generation(), before) << "RESERVE does not bump the generation";

        EXPECT_TRUE(IsGood(Read(L1())));
        EXPECT_TRUE(IsGood(Write(L1())));
        EXPECT_TRUE(Matches(Read(R1()), c.registrantRead ? Expect::Good : Expect::Conflict));
        EXPECT_TRUE(Matches(Write(R1()), c.registrantWrite ? Expect::Good : Expect::Conflict));
        EXPECT_TRUE(Matches(Read(R2()), c.strangerRead ? Expect::Good : Expect::Conflict));
        EXPECT_TRUE(Matches(Write(R2()), c.strangerWrite ? Expect::Good : Expect::Conflict));
        // Flushing the cache is judged as a write, so a stranger gets the same result as for
        // WRITE.
        EXPECT_TRUE(Matches(Run(R2(), Bytes{op::kSynchronizeCache10, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                            c.strangerWrite ? Expect::Good : Expect::Conflict));
        // Commands that no persistent reservation denies.
        for (PathId p : {R1(), R2()}) {
            EXPECT_TRUE(IsGood(Run(p, Cdb6(op::kTestUnitReady))));
            EXPECT_TRUE(IsGood(Run(p, InquiryCdb(36))));
            EXPECT_TRUE(IsGood(Run(p, Bytes{op::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
            EXPECT_TRUE(IsGood(Run(p, PrInCdb(pr_in::kReadReservation, 24))));
        }

        // READ RESERVATION: the holder's key, or 0 for all registrants.
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(R2(), PrInCdb(pr_in::kReadReservation, 24), 24, &d)));
        ASSERT_EQ(d.size(), 24u);
        // The length leaves out the 8-byte header: 24 - 8 = 16.
        EXPECT_EQ(GetBe(d, 4, 4), 16u);
        EXPECT_EQ(GetBe(d, 8, 8), PersistentReservations::IsAllRegistrants(c.type) ? 0u : 1u);
        // Scope and type share this byte. The scope in the high half is 0, so the whole byte
        // equals the type.
        EXPECT_EQ(d[21], c.type);

        // Reserving again: the holder with the same type is GOOD, a new type conflicts; others conflict
        // unless all registrants hold it.
        EXPECT_TRUE(IsGood(Reserve(L1(), Key(1), c.type)));
        // Picks a type that is sure to differ from the current one: 3 when the row uses 1,
        // otherwise 1.
        EXPECT_TRUE(IsConflict(Reserve(L1(), Key(1), c.type == 1 ? 3 : 1)));
        // Under an all-registrants type R1 is a holder too, so its RESERVE with the same type only
        // repeats what is in force.
        EXPECT_TRUE(Matches(Reserve(R1(), Key(2), c.type), PersistentReservations::IsAllRegistrants(c.type)
                                                               ? Expect::Good
                                                               : Expect::Conflict));
        EXPECT_TRUE(IsConflict(Reserve(R2(), Key(3), c.type))) << "unregistered";
        EXPECT_TRUE(IsConflict(Reserve(R1(), Key(9), c.type))) << "wrong key";

        ASSERT_TRUE(IsGood(PrOut(L1(), pr_out::kClear, Key(1), {})));
        // Clearing leaves a unit attention for R1, which must be gone before the next row sends
        // commands from it.
        DrainAll();
    }
}

TEST_F(PersistentReservationTest, TestUnitReadyConflictsOnlyWithTheSwitch) {
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), pr_type::kExclusiveAccessRegistrantsOnly)));
    EXPECT_TRUE(IsGood(Run(R1(), Cdb6(op::kTestUnitReady))));
    // Before this call TEST UNIT READY passed for the same unregistered nexus; the switch makes
    // the command subject to the reservation.
    storage().SetTurConflictsUnderPersistentReservation(true);
    EXPECT_TRUE(IsConflict(Run(R1(), Cdb6(op::kTestUnitReady))));
    EXPECT_TRUE(IsGood(Run(L2(), InquiryCdb(36)))) << "identification still answers";
    EXPECT_TRUE(IsGood(Run(L1(), Cdb6(op::kTestUnitReady)))) << "the holder is not barred";
    // Registering is possible while another nexus holds the reservation, and it is what lifts the
    // conflict for R1.
    ASSERT_TRUE(IsGood(Register(R1(), Key(7))));
    EXPECT_TRUE(IsGood(Run(R1(), Cdb6(op::kTestUnitReady)))) << "a registrant may read under EA-RO";
}

struct ReleaseCase {
    uint8_t type;
    // Whether the remaining registrants get a unit attention on release. The two plain types
    // release silently, the four registrants types do not.
    bool othersTold;
};

TEST_F(PersistentReservationTest, ReleaseByTypeAndWhoIsTold) {
    const ReleaseCase cases[] = {{pr_type::kWriteExclusive, false},
                                 {pr_type::kExclusiveAccess, false},
                                 {pr_type::kWriteExclusiveRegistrantsOnly, true},
                                 {pr_type::kExclusiveAccessRegistrantsOnly, true},
                                 {pr_type::kWriteExclusiveAllRegistrants, true},
                                 {pr_type::kExclusiveAccessAllRegistrants, true}};
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
        ASSERT_TRUE(IsGood(Register(L2(), Key(1))));
        ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
        ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), c.type)));
        // The lists of pending unit attentions are compared whole further down, so nothing from
        // the set-up may remain in them.
        DrainAll();
        const uint32_t before = Generation();

        EXPECT_TRUE(IsConflict(PrOut(R2(), pr_out::kRelease, Key(2), {}, c.type))) << "unregistered";
        EXPECT_TRUE(IsConflict(PrOut(L1(), pr_out::kRelease, Key(2), {}, c.type))) << "wrong key";
        // A registrant that is not the holder gets good status and releases nothing. Under the
        // all-registrants types R1 is a holder and would really release, so the step is left out.
        if (!PersistentReservations::IsAllRegistrants(c.type)) {
            EXPECT_TRUE(IsGood(PrOut(R1(), pr_out::kRelease, Key(2), {}, c.type))) << "not the holder";
            EXPECT_TRUE(State().reservation.has_value());
        }
        const uint8_t otherType = c.type == 1 ? 3 : 1;
        // Nexus and key are right here and only the type differs. That is a check condition rather
        // than a conflict, and the reservation stays.
        EXPECT_TRUE(IsCheck(PrOut(L1(), pr_out::kRelease, Key(1), {}, otherType),
                            sense::kInvalidReleaseOfPersistentReservation));
        EXPECT_TRUE(State().reservation.has_value());

        ASSERT_TRUE(IsGood(PrOut(L1(), pr_out::kRelease, Key(1), {}, c.type)));
        EXPECT_FALSE(State().reservation.has_value());
        EXPECT_EQ(State().registrations.size(), 3u) << "registrations stay";
        // RELEASE, like RESERVE, leaves the generation alone because no registration changes.
        EXPECT_EQ(Generation(), before);
        const std::vector<SenseCode> told{sense::kReservationsReleased};
        EXPECT_EQ(storage().PendingUnitAttentions(L2()), c.othersTold ? told : std::vector<SenseCode>{});
        EXPECT_EQ(storage().PendingUnitAttentions(R1()), c.othersTold ? told : std::vector<SenseCode>{});
        EXPECT_TRUE(storage().PendingUnitAttentions(L1()).empty()) << "not the releasing nexus";
        EXPECT_TRUE(storage().PendingUnitAttentions(R2()).empty()) << "not an unregistered nexus";
        // Without a reservation, RELEASE from a registered nexus is good and has no effect.
        EXPECT_TRUE(IsGood(PrOut(L1(), pr_out::kRelease, Key(1), {}, c.type))) << "nothing left to release";

        ASSERT_TRUE(IsGood(PrOut(L1(), pr_out::kClear, Key(1), {})));
        DrainAll();
    }
}

TEST_F(PersistentReservationTest, ClearRemovesEverythingAndTellsTheOthers) {
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Register(L2(), Key(1))));
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Reserve(R1(), Key(2), pr_type::kExclusiveAccessRegistrantsOnly)));
    const uint32_t before = Generation();
    EXPECT_TRUE(IsConflict(PrOut(R2(), pr_out::kClear, Key(2), {}))) << "unregistered";
    EXPECT_TRUE(IsConflict(PrOut(L1(), pr_out::kClear, Key(2), {}))) << "not its key";
    EXPECT_EQ(Generation(), before);
    // L1 is registered but does not hold the reservation; CLEAR needs only the sender's own key.
    ASSERT_TRUE(IsGood(PrOut(L1(), pr_out::kClear, Key(1), {})));
    EXPECT_EQ(Generation(), before + 1);
    EXPECT_TRUE(State().registrations.empty());
    EXPECT_FALSE(State().reservation.has_value());
    // R1 and L2 lost their registrations, so their first command reports it. The sender L1 and the
    // never registered R2 go straight to good status.
    EXPECT_TRUE(IsCheck(Run(L2(), Cdb6(op::kTestUnitReady)), sense::kReservationsPreempted));
    EXPECT_TRUE(IsCheck(Run(R1(), Cdb6(op::kTestUnitReady)), sense::kReservationsPreempted));
    EXPECT_TRUE(IsGood(Run(L1(), Cdb6(op::kTestUnitReady))));
    EXPECT_TRUE(IsGood(Run(R2(), Cdb6(op::kTestUnitReady))));
}

// The other host holds an exclusive reservation; this host registers with the holder's key and clears it
// (what the driver does to break another host's reservation).
TEST_F(PersistentReservationTest, BreakingAnotherHostsReservationWithItsKey) {
    ASSERT_TRUE(IsGood(Register(R1(), Key(0xFEED))));
    ASSERT_TRUE(IsGood(Register(R2(), Key(0xFEED))));
    ASSERT_TRUE(IsGood(Reserve(R1(), Key(0xFEED), pr_type::kExclusiveAccessRegistrantsOnly)));
    EXPECT_TRUE(IsConflict(Read(L1())));
    Bytes d;
    // READ RESERVATION is not barred by the reservation, so an unregistered nexus can learn the
    // holder's key this way.
    ASSERT_TRUE(IsGood(RunIn(L1(), PrInCdb(pr_in::kReadReservation, 24), 24, &d)));
    const uint64_t holderKey = GetBe(d, 8, 8);
    ASSERT_TRUE(IsGood(Register(L1(), Key(holderKey))));
    // The type is registrants-only, so being registered is what opens the read.
    EXPECT_TRUE(IsGood(Read(L1()))) << "registered with the holder's key, it may read";
    // The service action key and type are filled in here, while other tests leave them at zero;
    // CLEAR succeeds either way.
    ASSERT_TRUE(IsGood(PrOut(L1(), pr_out::kClear, Key(holderKey), Key(holderKey), 6)));
    EXPECT_TRUE(State().registrations.empty());
    // The reservation is gone, so the write meets the unit attention and not a conflict.
    EXPECT_TRUE(IsCheck(Write(R1()), sense::kReservationsPreempted));
    EXPECT_TRUE(IsCheck(Write(R2()), sense::kReservationsPreempted));
}

// The parameter is the service action code. Both preempt actions must meet the same expectations
// in each test.
class PreemptTest : public PersistentReservationTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(PreemptTest, PreemptingTheHolder) {
    const uint8_t action = GetParam();
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    // R2 shares the holder's key, so preempting key 2 removes its registration as well, although
    // it holds nothing.
    ASSERT_TRUE(IsGood(Register(R2(), Key(2))));
    ASSERT_TRUE(IsGood(Register(L2(), Key(3))));
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Reserve(R1(), Key(2), pr_type::kExclusiveAccessRegistrantsOnly)));
    DrainAll();
    const uint32_t before = Generation();
    ASSERT_TRUE(IsGood(PrOut(L1(), action, Key(1), Key(2), pr_type::kExclusiveAccessRegistrantsOnly)));
    // One command moves the generation by one, even though two registrations are removed.
    EXPECT_EQ(Generation(), before + 1);
    const auto st = State();
    ASSERT_TRUE(st.reservation.has_value());
    EXPECT_EQ(st.reservation->holder, L1());
    EXPECT_EQ(st.reservationKey, Key(1));
    EXPECT_FALSE(KeyOf(R1()).has_value());
    EXPECT_FALSE(KeyOf(R2()).has_value());
    EXPECT_EQ(KeyOf(L2()), Key(3));
    // Looking at the pending list does not consume it: the read from R1 further down still
    // receives this unit attention.
    EXPECT_EQ(storage().PendingUnitAttentions(R1()), std::vector<SenseCode>{sense::kRegistrationsPreempted});
    EXPECT_EQ(storage().PendingUnitAttentions(R2()), std::vector<SenseCode>{sense::kRegistrationsPreempted});
    EXPECT_TRUE(storage().PendingUnitAttentions(L2()).empty()) << "same type: nothing released for L2";
    EXPECT_TRUE(storage().PendingUnitAttentions(L1()).empty());
    EXPECT_TRUE(IsCheck(Read(R1()), sense::kRegistrationsPreempted));
    // The previous read used up the unit attention, so this one reaches the reservation check.
    EXPECT_TRUE(IsConflict(Read(R1()))) << "then barred: no longer registered";
}

TEST_P(PreemptTest, PreemptingTheHolderWithAnotherType) {
    const uint8_t action = GetParam();
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Register(L2(), Key(3))));
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Reserve(R1(), Key(2), pr_type::kWriteExclusive)));
    DrainAll();
    ASSERT_TRUE(IsGood(PrOut(L1(), action, Key(1), Key(2), pr_type::kExclusiveAccess)));
    EXPECT_EQ(State().reservation->type, pr_type::kExclusiveAccess);
    // L2 keeps its registration but is told, because the type changed from write exclusive to
    // exclusive access. With an unchanged type it hears nothing, as the test above shows.
    EXPECT_EQ(storage().PendingUnitAttentions(L2()), std::vector<SenseCode>{sense::kReservationsReleased});
}

TEST_P(PreemptTest, PreemptingRegistrationsOnly) {
    const uint8_t action = GetParam();
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Register(L2(), Key(3))));
    ASSERT_TRUE(IsGood(Register(R2(), Key(3))));
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Reserve(R1(), Key(2), pr_type::kWriteExclusiveRegistrantsOnly)));
    DrainAll();
    // Key 3 is not the holder's: its registrations go, the reservation stays.
    ASSERT_TRUE(IsGood(PrOut(L1(), action, Key(1), Key(3), pr_type::kWriteExclusiveRegistrantsOnly)));
    // The action removed both registrations with key 3, on two hosts, and left the holder
    // untouched.
    EXPECT_EQ(State().reservation->holder, R1());
    EXPECT_FALSE(KeyOf(L2()).has_value());
    EXPECT_FALSE(KeyOf(R2()).has_value());
    EXPECT_EQ(storage().PendingUnitAttentions(L2()), std::vector<SenseCode>{sense::kRegistrationsPreempted});
    EXPECT_TRUE(storage().PendingUnitAttentions(R1()).empty());
    // R2 sends a command again below, and its pending unit attention would hide the conflict
    // expected there.
    DrainAll();

    const uint32_t before = Generation();
    EXPECT_TRUE(IsConflict(PrOut(L1(), action, Key(1), Key(0x99), 5))) << "no registration has the key";
    EXPECT_TRUE(IsCheck(PrOut(L1(), action, Key(1), {}, 5), sense::kInvalidFieldInParameterList))
        << "key 0 with a registrants-only reservation";
    // R2 lost key 3 in the preemption above, so presenting it no longer counts as being
    // registered.
    EXPECT_TRUE(IsConflict(PrOut(R2(), action, Key(3), Key(2), 5))) << "the preempter is not registered";
    EXPECT_TRUE(IsConflict(PrOut(L1(), action, Key(4), Key(2), 5))) << "the preempter's key is wrong";
    // None of the four refused commands may move the generation.
    EXPECT_EQ(Generation(), before);
}

TEST_P(PreemptTest, PreemptingWithoutAReservation) {
    const uint8_t action = GetParam();
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    // The type in the command is not used to create a reservation: with none in force, only the
    // registration with key 2 goes.
    ASSERT_TRUE(IsGood(PrOut(L1(), action, Key(1), Key(2), pr_type::kWriteExclusive)));
    EXPECT_FALSE(State().reservation.has_value()) << "nothing is reserved by preempting registrations";
    EXPECT_FALSE(KeyOf(R1()).has_value());
    // Key 0 can name an all-registrants reservation, but nothing is reserved here, so the
    // parameter is invalid.
    EXPECT_TRUE(IsCheck(PrOut(L1(), action, Key(1), {}, pr_type::kWriteExclusive),
                        sense::kInvalidFieldInParameterList));
}

TEST_P(PreemptTest, PreemptingAnAllRegistrantsReservationWithKeyZero) {
    const uint8_t action = GetParam();
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Register(R2(), Key(5))));
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Reserve(R1(), Key(2), pr_type::kExclusiveAccessAllRegistrants)));
    DrainAll();
    // READ RESERVATION reports key 0 for an all-registrants reservation, and key 0 is what names
    // it for preemption. The command removes every registration but the sender's and reserves with
    // the new type.
    ASSERT_TRUE(IsGood(PrOut(L1(), action, Key(1), {}, pr_type::kWriteExclusiveRegistrantsOnly)));
    ASSERT_EQ(State().registrations.size(), 1u);
    EXPECT_EQ(State().reservation->holder, L1());
    EXPECT_EQ(State().reservation->type, pr_type::kWriteExclusiveRegistrantsOnly);
    EXPECT_EQ(storage().PendingUnitAttentions(R1()), std::vector<SenseCode>{sense::kRegistrationsPreempted});
    EXPECT_EQ(storage().PendingUnitAttentions(R2()), std::vector<SenseCode>{sense::kRegistrationsPreempted});
}

INSTANTIATE_TEST_SUITE_P(BothActions, PreemptTest,
                         ::testing::Values(pr_out::kPreempt, pr_out::kPreemptAndAbort), [](const auto& p) {
                             // Turns the action code into a readable suffix, so that a failing
                             // test name tells which action was run.
                             return p.param == pr_out::kPreempt ? "Preempt" : "PreemptAndAbort";
                         });

TEST_F(PersistentReservationTest, UnregisteringTheHolder) {
    // Registrants only: the reservation goes with its holder and the others are told.
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), pr_type::kWriteExclusiveRegistrantsOnly)));
    // The empty key is 0, which unregisters the nexus.
    ASSERT_TRUE(IsGood(Register(L1(), {})));
    EXPECT_FALSE(State().reservation.has_value());
    EXPECT_EQ(storage().PendingUnitAttentions(R1()), std::vector<SenseCode>{sense::kReservationsReleased});
    DrainAll();
    // R1 is the only registrant left; clearing empties the LUN for the second half, and the drain
    // removes anything left pending.
    ASSERT_TRUE(IsGood(PrOut(R1(), pr_out::kClear, Key(2), {})));
    DrainAll();

    // All registrants: it lasts until the last registrant leaves.
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Register(R1(), Key(2))));
    ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), pr_type::kWriteExclusiveAllRegistrants)));
    ASSERT_TRUE(IsGood(Register(L1(), {})));
    // L1 made the reservation, but R1 holds it equally and keeps it alive after L1 has left.
    EXPECT_TRUE(State().reservation.has_value());
    ASSERT_TRUE(IsGood(Register(R1(), {})));
    EXPECT_FALSE(State().reservation.has_value());
}

TEST_F(PersistentReservationTest, HolderChangingItsKeyChangesTheReservationKey) {
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), pr_type::kWriteExclusive)));
    // The plain REGISTER must present the old key 1. The holder stays the same, and the
    // reservation key becomes 8 with the registration.
    ASSERT_TRUE(IsGood(PrOut(L1(), pr_out::kRegister, Key(1), Key(8))));
    EXPECT_EQ(State().reservationKey, Key(8));
    EXPECT_TRUE(IsGood(Write(L1())));
}

TEST_F(PersistentReservationTest, ReadKeysAndReservationFormats) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(L1(), PrInCdb(pr_in::kReadKeys, 100), 100, &d)));
    // The answer without keys is the bare 8-byte header: a 4-byte generation and a 4-byte length,
    // both 0.
    EXPECT_EQ(d, Bytes(8, 0)) << "no keys, generation 0";
    ASSERT_TRUE(IsGood(RunIn(L1(), PrInCdb(pr_in::kReadReservation, 100), 100, &d)));
    EXPECT_EQ(d, Bytes(8, 0)) << "additional length 0 without a reservation";

    ASSERT_TRUE(IsGood(Register(L1(), Key(0x0102030405060708ULL))));
    ASSERT_TRUE(IsGood(Register(R2(), Key(0xA0A0))));
    ASSERT_TRUE(IsGood(RunIn(L1(), PrInCdb(pr_in::kReadKeys, 100), 100, &d)));
    // The 8-byte header plus two keys of 8 bytes.
    ASSERT_EQ(d.size(), 24u);
    EXPECT_EQ(GetBe(d, 0, 4), 2u);
    EXPECT_EQ(GetBe(d, 4, 4), 16u);
    EXPECT_EQ(GetBe(d, 8, 8), 0x0102030405060708ULL) << "keys are opaque bytes, sent back as given";
    EXPECT_EQ(GetBe(d, 16, 8), 0xA0A0u);
}

TEST_F(PersistentReservationTest, AllocationLengthCutsButLengthsStayTrue) {
    for (PathId p : {L1(), L2(), R1(), R2()}) {
        // Adding 1 keeps the key from being 0 for path id 0, since 0 would mean unregistering.
        ASSERT_TRUE(IsGood(Register(p, Key(p + 1))));
    }
    for (uint16_t allocation : {0, 4, 8, 12, 24, 39, 40}) {
        SCOPED_TRACE(allocation);
        Bytes d;
        const CommandResult r = RunIn(R1(), PrInCdb(pr_in::kReadKeys, allocation), 64, &d);
        ASSERT_TRUE(IsGood(r));
        // Four keys make 8 + 4 * 8 = 40 bytes. An allocation of 39 loses only the last byte, and
        // 40 fits exactly.
        EXPECT_EQ(r.scsi.bytesMoved, std::min<uint32_t>(allocation, 40));
        // The length occupies bytes 4 to 7, so it can be read only when at least 8 bytes arrive.
        if (allocation >= 8) {
            EXPECT_EQ(GetBe(d, 4, 4), 32u);
        }
    }
}

TEST_F(PersistentReservationTest, ReportCapabilities) {
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(R2(), PrInCdb(pr_in::kReportCapabilities, 8), 8, &d)));
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(GetBe(d, 0, 2), 8u);
    EXPECT_EQ(d[2] & 0x1D, 0) << "no CRH, SIP_C, ATP_C or PTPL_C";
    EXPECT_EQ(d[3] & 0x80, 0x80) << "type mask valid";
    // One bit per supported type: 0xEA has bits 1, 3, 5, 6 and 7 set, and bit 0 of the next byte
    // stands for type 8. These are the six types in the access table.
    EXPECT_EQ(d[4], 0xEA);
    EXPECT_EQ(d[5], 0x01);
}

TEST_F(PersistentReservationTest, ReadFullStatus) {
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    ASSERT_TRUE(IsGood(Register(L2(), Key(1))));
    ASSERT_TRUE(IsGood(Register(R2(), Key(2))));
    ASSERT_TRUE(IsGood(Reserve(L1(), Key(1), pr_type::kExclusiveAccessRegistrantsOnly)));
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(R1(), PrInCdb(pr_in::kReadFullStatus, 1024), 1024, &d)));
    EXPECT_EQ(GetBe(d, 0, 4), 3u);
    EXPECT_EQ(GetBe(d, 4, 4) + 8, d.size());
    struct Seen {
        uint64_t key;
        uint8_t flags, scopeType;
        uint16_t rtp;
        Bytes transportId;
    };
    std::vector<Seen> seen;
    // Has no step of its own, because a descriptor is 24 fixed bytes plus a transport id of
    // variable length. The 24-byte FC id moves the walk from 8 to 56.
    for (size_t at = 8; at + 24 <= d.size();) {
        const size_t length = GetBe(d, at + 20, 4);
        seen.push_back(
            {GetBe(d, at, 8), d[at + 12], d[at + 13], static_cast<uint16_t>(GetBe(d, at + 18, 2)),
             Bytes(d.begin() + static_cast<long>(at) + 24, d.begin() + static_cast<long>(at + 24 + length))});
        at += 24 + length;
    }
    ASSERT_EQ(seen.size(), 3u);
    // L1: FC, holder, through A0 (relative port 1).
    EXPECT_EQ(seen[0].key, 1u);
    // Bit 0 marks a holder of the reservation; the iSCSI nexus below has it clear.
    EXPECT_EQ(seen[0].flags, 0x01);
    EXPECT_EQ(seen[0].scopeType, pr_type::kExclusiveAccessRegistrantsOnly);
    EXPECT_EQ(seen[0].rtp, 1);
    ASSERT_EQ(seen[0].transportId.size(), 24u);
    EXPECT_EQ(seen[0].transportId[0], 0x00);
    EXPECT_EQ(GetBe(seen[0].transportId, 8, 8), storage().topology().hbas[Hba("fc0")].portWwn);
    // L2: iSCSI name, not the holder, through B1 (relative port 4).
    EXPECT_EQ(seen[1].flags, 0x00);
    EXPECT_EQ(seen[1].rtp, 4);
    EXPECT_EQ(seen[1].transportId[0], 0x05);
    // The name is padded with zero bytes to a multiple of four. The comparison below therefore
    // reads it as a terminated string, from after the 4-byte header.
    EXPECT_EQ(seen[1].transportId.size() % 4, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen[1].transportId.data() + 4)),
              storage().topology().hbas[Hba("iscsi0")].iscsiName);
    // R2: SAS address, through A1 (relative port 2).
    EXPECT_EQ(seen[2].rtp, 2);
    EXPECT_EQ(seen[2].transportId[0], 0x06);
    // A SAS address starts at byte 4 of the transport id, while the FC port name above starts at
    // byte 8.
    EXPECT_EQ(GetBe(seen[2].transportId, 4, 8), storage().topology().hbas[Hba("peer-sas0")].portWwn);
}

TEST_F(PersistentReservationTest, InvalidCdbFields) {
    Bytes d;
    EXPECT_TRUE(IsCheck(RunIn(L1(), PrInCdb(4, 24), 24, &d), sense::kInvalidFieldInCdb));
    EXPECT_TRUE(IsCheck(RunIn(L1(), PrInCdb(0x1F, 24), 24, &d), sense::kInvalidFieldInCdb));
    // A valid registration of key 1 from an unregistered nexus, so only the length in the CDB is
    // wrong in the loop.
    const Bytes params = PrOutParameters({}, Key(1));
    // Exactly 24 is accepted. 0x10018 has 24 in its low 16 bits, so it catches a length that is
    // cut to two bytes before the check.
    for (uint32_t length : {0u, 16u, 23u, 25u, 0x10018u}) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(IsCheck(Run(L1(), PrOutCdb(pr_out::kRegister, 0, length), params),
                            sense::kParameterListLengthError));
    }
    EXPECT_TRUE(IsCheck(Run(L1(), PrOutCdb(7), params), sense::kInvalidFieldInCdb)) << "REGISTER AND MOVE";
    ASSERT_TRUE(IsGood(Register(L1(), Key(1))));
    for (uint8_t type : {0, 2, 4, 9, 15}) {
        SCOPED_TRACE(int(type));
        const CommandResult r = Run(L1(), PrOutCdb(pr_out::kReserve, type), PrOutParameters(Key(1), {}));
        EXPECT_TRUE(IsCheck(r, sense::kInvalidFieldInCdb));
        // Sense-key specific data: 0x80 says it is valid, 0x40 that the error is in the CDB, 0x08
        // that the bit pointer is valid, and 3 is the top bit of the type field, giving 0xCB. Byte
        // 17 then names CDB byte 2.
        EXPECT_EQ(r.scsi.sense[15], 0x80 | 0x40 | 0x08 | 3) << "points at the type field";
        EXPECT_EQ(r.scsi.sense[17], 2);
    }
    // Type 1 is valid, so the refusal comes from scope 1 alone.
    EXPECT_TRUE(IsCheck(Run(L1(), PrOutCdb(pr_out::kReserve, 1, 24, 1), PrOutParameters(Key(1), {})),
                        sense::kInvalidFieldInCdb))
        << "element scope";
    EXPECT_TRUE(
        IsGood(Run(L1(), PrOutCdb(pr_out::kRegister, 0x0F, 24, 0x0F), PrOutParameters(Key(1), Key(1)))))
        << "scope and type do not matter to REGISTER";
    EXPECT_FALSE(State().reservation.has_value());
}

TEST_F(PersistentReservationTest, ShortParameterDataIsAnOverrun) {
    // The CDB announces the usual 24 bytes and the host supplies 12. The command must not register
    // anything from half a parameter list.
    const CommandResult r = Run(L1(), PrOutCdb(pr_out::kRegister), Bytes(12));
    EXPECT_TRUE(r.scsi.overrun);
    EXPECT_FALSE(KeyOf(L1()).has_value());
}

} // namespace
} // namespace simstor::testing

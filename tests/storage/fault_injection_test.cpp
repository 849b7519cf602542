// Fault rules: every counting mode, every match field, the SCSI-level actions the target applies, the
// port-level directives it hands back, lying parameter data, state hooks, and the command log.
//
//   local: fc0 --- A0, B0      iscsi0 --- A1, B1
//   peer:  peer-fc0 --- A0, B0 peer-sas0 --- A1, B1
#include "storage_test_support.h"

namespace simstor::testing {
namespace {

// Each test adds rules to the storage's fault injector, sends commands on paths of the default
// topology and checks the CommandResult: the SCSI answer, the directives for the port, and whether
// the command was executed. A rule joins a match, a count and an action, and it stays in force
// until its count is used up or it is restored. Rules are therefore state shared by all commands
// of a test, and the order in which rules are added and commands sent decides what fires. Later
// tests look at the other effects of a command: altered parameter data, hooks that act on the
// storage in the middle of a command, and the log kept per path.
class FaultInjectionTest : public StorageTest {
protected:
    // The returned id is what Restore and RuleStats take; tests whose rules run out by themselves
    // ignore it.
    FaultRuleId Add(FaultMatch match, FaultCount count, FaultAction action) {
        return storage().faults().Add({std::move(match), count, std::move(action)});
    }
    // The outcome of n TEST UNIT READYs on a path: 'B' busy, '.' good, '?' anything else.
    std::string Pattern(PathId p, int n) {
        // The commands go out one after another and each one counts as an occurrence for the rules
        // that match it, so calling this moves their counts on: after an Nth(3) rule, Pattern(p,
        // 2) gives ".." and the next call begins with 'B'.
        std::string s;
        for (int i = 0; i < n; ++i) {
            const CommandResult r = Run(p, Cdb6(op::kTestUnitReady));
            s += r.scsi.status == status::kBusy ? 'B' : (IsGood(r) ? '.' : '?');
        }
        return s;
    }
    PathId Kt0() const { return P("fc0", "A0", "kt0"); }
};

TEST_F(FaultInjectionTest, CountingModes) {
    // Each pattern must be exactly eight characters long, because the fired count below is taken
    // from c.pattern to c.pattern + 8. The plain triple passes over two occurrences and fires on
    // the two after them.
    const struct {
        const char* name;
        FaultCount count;
        const char* pattern;
    } cases[] = {
        {"once", FaultCount::Once(), "B......."},
        {"third occurrence", FaultCount::Nth(3), "..B....."},
        {"next three", FaultCount::Next(3), "BBB....."},
        {"skip two then two", {2, 2, 1.0}, "..BB...."},
        {"until restored", FaultCount::UntilRestored(), "BBBBBBBB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FaultRuleId id = Add({}, c.count, FaultAction::Status(status::kBusy));
        EXPECT_EQ(Pattern(Kt0(), 8), c.pattern);
        // Statistics are still there for a rule that has run out: "once" is spent after the first
        // of the eight commands and must still report its one firing.
        const auto stats = storage().faults().RuleStats(id);
        ASSERT_TRUE(stats.has_value());
        // The expected number comes from the pattern itself, for example 2 for "..BB...." and 8
        // for the rule that fires until restored.
        EXPECT_EQ(stats->fired, static_cast<uint64_t>(std::count(c.pattern, c.pattern + 8, 'B')));
        // Restore answers true for a spent rule as well as for one still firing. It also ends the
        // case: without it the "until restored" rule would go on answering busy.
        EXPECT_TRUE(storage().faults().Restore(id));
        EXPECT_EQ(Pattern(Kt0(), 2), "..") << "restored";
    }
    // An id that no rule has is reported by false, not by an exception.
    EXPECT_FALSE(storage().faults().Restore(12345));
}

TEST_F(FaultInjectionTest, ProbabilityIsReproducibleFromTheSeed) {
    // Old rules go first, then the seed is set, then the rule is added, so that each run starts
    // from the same point and its pattern depends on the seed alone.
    auto run = [&](uint64_t seed) {
        storage().faults().RestoreAll();
        storage().faults().Seed(seed);
        Add({}, FaultCount::WithProbability(0.3), FaultAction::Status(status::kBusy));
        return Pattern(Kt0(), 200);
    };
    const std::string first = run(42);
    EXPECT_EQ(run(42), first);
    EXPECT_NE(run(43), first);
    const auto busy = std::count(first.begin(), first.end(), 'B');
    // At 0.3 about 60 of the 200 commands should be busy, so the limits lie 30 to either side,
    // more than four standard deviations (about 6.5 each). The seed is fixed, so the outcome does
    // not vary from run to run.
    EXPECT_GT(busy, 30);
    EXPECT_LT(busy, 90);
    // A probability rule may be bounded too.
    storage().faults().RestoreAll();
    // Without the bound about 100 of the 200 commands would be busy at 0.5, so exactly 4 shows
    // that the bound ended the rule.
    Add({}, FaultCount::WithProbability(0.5, 4), FaultAction::Status(status::kBusy));
    const std::string bounded = Pattern(Kt0(), 200);
    EXPECT_EQ(std::count(bounded.begin(), bounded.end(), 'B'), 4);
}

TEST_F(FaultInjectionTest, MatchFields) {
    // The four paths are chosen so that each field splits them differently: a and b share a LUN, c
    // and d a host, a and d controller A, b and c controller B.
    const PathId a = P("fc0", "A0", "kt0");
    const PathId b = P("iscsi0", "B1", "kt0");
    const PathId c = P("peer-fc0", "B0", "kt1");
    const PathId d = P("peer-sas0", "A1", "zqm0");
    // All fields that are set must match, and a field left out matches anything. Host 1 alone
    // gives "cd" and controller B alone would give "bc", so both together leave "c". The rules for
    // another opcode and for an IOCTL stay silent because only plain TEST UNIT READYs are sent.
    const struct {
        const char* name;
        FaultMatch match;
        std::string hits; // which of a, b, c, d the rule fires on
    } cases[] = {
        {"any", {}, "abcd"},
        {"lun", {.lun = Lun("kt0")}, "ab"},
        {"path", {.path = c}, "c"},
        {"initiator port", {.hba = Hba("iscsi0")}, "b"},
        {"initiator", {.host = 1}, "cd"},
        {"target port", {.targetPort = Port("B0")}, "c"},
        {"controller", {.controller = Controller("A")}, "ad"},
        {"opcode", {.opcode = op::kTestUnitReady}, "abcd"},
        {"other opcode", {.opcode = op::kRead10}, ""},
        {"ioctl only", {.ioctl = 0x2D5000}, ""},
        {"host and controller", {.host = 1, .controller = Controller("B")}, "c"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The rule must be able to fire on all four paths; a rule with Once would be spent on the
        // first hit and hide the others.
        const FaultRuleId id = Add(tc.match, FaultCount::UntilRestored(), FaultAction::Status(status::kBusy));
        std::string hits;
        const std::pair<char, PathId> paths[] = {{'a', a}, {'b', b}, {'c', c}, {'d', d}};
        for (const auto& [name, p] : paths) {
            if (Pattern(p, 1) == "B") {
                hits += name;
            }
        }
        EXPECT_EQ(hits, tc.hits);
        // A rule left in force would add its hits to those of the next case.
        storage().faults().Restore(id);
    }
}

TEST_F(FaultInjectionTest, ServiceActionIsMatched) {
    // Both commands below have the same opcode and differ only in the service action, so READ KEYS
    // passing shows that the second field is compared too.
    Add({.opcode = op::kPersistentReserveIn, .serviceAction = pr_in::kReadReservation},
        FaultCount::UntilRestored(), FaultAction::Status(status::kBusy));
    EXPECT_TRUE(IsGood(Run(Kt0(), PrInCdb(pr_in::kReadKeys, 8))));
    EXPECT_EQ(Run(Kt0(), PrInCdb(pr_in::kReadReservation, 24)).scsi.status, status::kBusy);
}

TEST_F(FaultInjectionTest, VirtualTimeWindow) {
    // The window includes its start and excludes its end. Both are fixed from the clock as it
    // stands here, so the commands below fall at +0 (good), +100 (busy), +199 (busy) and +200
    // (good).
    Add({.from = now_ + 100, .until = now_ + 200}, FaultCount::UntilRestored(),
        FaultAction::Status(status::kBusy));
    EXPECT_EQ(Pattern(Kt0(), 1), ".");
    Advance(100);
    EXPECT_EQ(Pattern(Kt0(), 1), "B");
    Advance(99);
    EXPECT_EQ(Pattern(Kt0(), 1), "B");
    Advance(1);
    EXPECT_EQ(Pattern(Kt0(), 1), ".");
}

TEST_F(FaultInjectionTest, OccurrencesOutsideTheMatchAreNotCounted) {
    // Only WRITE(10) counts towards the second occurrence. The reads in between are passed over,
    // so the rule fires on the fourth command, which is the second write.
    const FaultRuleId id =
        Add({.opcode = op::kWrite10}, FaultCount::Nth(2), FaultAction::Status(status::kBusy));
    EXPECT_TRUE(IsGood(Run(Kt0(), Read10Cdb(0, 0))));
    EXPECT_TRUE(IsGood(Run(Kt0(), Write10Cdb(0, 1), Bytes(512))));
    EXPECT_TRUE(IsGood(Run(Kt0(), Read10Cdb(0, 0))));
    EXPECT_EQ(Run(Kt0(), Write10Cdb(0, 1), Bytes(512)).scsi.status, status::kBusy);
    // Matched counts both writes, although the rule fired on the second one only.
    EXPECT_EQ(storage().faults().RuleStats(id)->matched, 2u);
    EXPECT_TRUE(storage().faults().RuleStats(id)->spent);
}

TEST_F(FaultInjectionTest, InjectedSenseReplacesExecution) {
    // A sense answer comes with CHECK CONDITION (status 2) and 18 bytes of sense data. A bare
    // status carries none, so the sense and ILI columns of those rows are not compared.
    const struct {
        const char* name;
        FaultAction action;
        uint8_t status;
        uint8_t senseLength;
        SenseCode sense;
        bool ili;
    } cases[] = {
        {"not ready becoming ready", FaultAction::Sense({2, 0x04, 0x01}), 2, 18, {2, 0x04, 0x01}, false},
        {"no sense with ILI", FaultAction::Sense({0, 0, 0}, true), 2, 18, {0, 0, 0}, true},
        {"aborted command", FaultAction::Sense({0x0B, 0x82, 0x01}), 2, 18, {0x0B, 0x82, 0x01}, false},
        {"reservation conflict", FaultAction::Status(status::kReservationConflict), 0x18, 0, {}, false},
        {"task set full", FaultAction::Status(status::kTaskSetFull), 0x28, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Add({}, FaultCount::Once(), c.action);
        // The block is filled with 0x33 so that a write that got through in spite of its injected
        // answer would show in the read at the end.
        const CommandResult r = Run(Kt0(), Write10Cdb(0, 1), Bytes(512, 0x33));
        EXPECT_FALSE(r.executed);
        EXPECT_EQ(r.scsi.status, c.status);
        EXPECT_EQ(r.scsi.senseLength, c.senseLength);
        if (c.senseLength) {
            EXPECT_EQ(r.scsi.Sense(), c.sense);
            EXPECT_EQ(r.scsi.Ili(), c.ili);
        }
    }
    Bytes d;
    // All five rules were good for one command and are spent by now, so this read is really
    // carried out.
    ASSERT_TRUE(IsGood(RunIn(Kt0(), Read10Cdb(0, 1), 512, &d)));
    EXPECT_EQ(d, Bytes(512, 0)) << "no injected write reached the LUN";
}

TEST_F(FaultInjectionTest, ShortSenseLengths) {
    // In fixed format sense data the ASC is byte 12, so 13 is the shortest length that includes
    // it: 13 and 14 give 0x29, while 0, 7 and 8 give 0.
    for (uint8_t length : {0, 7, 8, 13, 14}) {
        SCOPED_TRACE(int(length));
        FaultAction a = FaultAction::Sense({6, 0x29, 0x00});
        // The factory sets the full length; shortening the answer afterwards leaves key and codes
        // as they were and only cuts what is handed over.
        a.answer->senseLength = length;
        Add({}, FaultCount::Once(), a);
        const CommandResult r = Run(Kt0(), Cdb6(op::kTestUnitReady));
        EXPECT_EQ(r.scsi.senseLength, length);
        EXPECT_EQ(r.scsi.Sense().asc, length > 12 ? 0x29 : 0x00);
    }
}

TEST_F(FaultInjectionTest, PendingUnitAttentionSurvivesAnInjectedAnswer) {
    // The attention is queued before the command that gets the injected busy. An answer from a
    // rule must not use it up: the next command, with the rule spent, has to report it.
    storage().QueueUnitAttention(Kt0(), sense::kPowerOnReset);
    Add({}, FaultCount::Once(), FaultAction::Status(status::kBusy));
    EXPECT_EQ(Run(Kt0(), Cdb6(op::kTestUnitReady)).scsi.status, status::kBusy);
    EXPECT_TRUE(IsCheck(Run(Kt0(), Cdb6(op::kTestUnitReady)), sense::kPowerOnReset));
}

TEST_F(FaultInjectionTest, TransportFaultsAreHandedToThePort) {
    // Where a fault is built without an argument the row gives the SRB status it has by default;
    // where it is built with one, that status must come through in its place.
    const struct {
        TransportFault fault;
        uint8_t srb;
    } cases[] = {
        {TransportFault::DeviceGone(), srb_status::kSelectionTimeout},
        {TransportFault::DeviceGone(srb_status::kNoDevice), srb_status::kNoDevice},
        {TransportFault::Timeout(), srb_status::kTimeout},
        {TransportFault::Timeout(srb_status::kCommandTimeout), srb_status::kCommandTimeout},
        {TransportFault::BusReset(), srb_status::kBusReset},
        {TransportFault::Aborted(), srb_status::kAborted},
        {TransportFault::NoHba(), srb_status::kNoHba},
        {TransportFault::DataOverrun(), srb_status::kDataOverrun},
        {TransportFault::InvalidRequest(), srb_status::kInvalidRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.srb));
        FaultAction a = FaultAction::Transport(c.fault);
        // Only the device-gone rows carry an NT status as well, so the check below covers both
        // sides: it is passed on when set and stays empty when not.
        if (c.fault.kind == TransportFault::Kind::DeviceGone) {
            a.ntStatus = ntstatus::kDeviceDoesNotExist;
        }
        Add({.opcode = op::kWrite10}, FaultCount::Once(), a);
        const CommandResult r = Run(Kt0(), Write10Cdb(7, 1), Bytes(512, 0x44));
        ASSERT_TRUE(r.port.transport.has_value());
        EXPECT_EQ(r.port.transport->srbStatus, c.srb);
        EXPECT_EQ(r.port.ntStatus.has_value(), c.fault.kind == TransportFault::Kind::DeviceGone);
        EXPECT_FALSE(r.executed);
        // The SCSI status reads good even though the command never reached the LUN. Code that
        // handles a result has to look at port.transport before it trusts the status.
        EXPECT_EQ(r.scsi.status, status::kGood);
        EXPECT_EQ(r.scsi.bytesMoved, 0u);
    }
}

TEST_F(FaultInjectionTest, PortDirectivesAccompanyAnExecutedCommand) {
    // Neither action holds an answer of its own, so the command is executed and both rules fire on
    // it. Their directives are merged: delays add up (250 + 50 = 300), hold comes from the second
    // rule, the completion mode from the first.
    FaultAction a;
    a.srbStatus = srb_status::kError;
    a.ntStatus = ntstatus::kIoDeviceError;
    a.delay = 250;
    a.completion = Completion::Asynchronous;
    Add({}, FaultCount::Once(), a);
    FaultAction b;
    b.hold = true;
    b.delay = 50;
    b.srbStatus = srb_status::kBusy; // the first override wins
    Add({}, FaultCount::Once(), b);
    const CommandResult r = Run(Kt0(), Write10Cdb(9, 1), Bytes(512, 0x66));
    EXPECT_TRUE(r.executed);
    EXPECT_TRUE(IsGood(r));
    EXPECT_EQ(r.port.srbStatus, srb_status::kError);
    EXPECT_EQ(r.port.ntStatus, ntstatus::kIoDeviceError);
    EXPECT_EQ(r.port.delay, 300);
    EXPECT_TRUE(r.port.hold);
    EXPECT_EQ(r.port.completion, Completion::Asynchronous);
    EXPECT_EQ(r.fired.size(), 2u);

    FaultAction sync;
    sync.completion = Completion::Synchronous;
    Add({}, FaultCount::Once(), sync);
    // The two rules above were spent on the write, so only the synchronous one is left for this
    // command. The one after it meets no rule and falls back to the port's own choice.
    EXPECT_EQ(Run(Kt0(), Cdb6(op::kTestUnitReady)).port.completion, Completion::Synchronous);
    EXPECT_EQ(Run(Kt0(), Cdb6(op::kTestUnitReady)).port.completion, Completion::AsPortChooses);
}

TEST_F(FaultInjectionTest, FirstAnswerWins) {
    // The order of the two Adds decides the result: both rules match the same command, and the one
    // added first supplies the answer.
    Add({}, FaultCount::Once(), FaultAction::Status(status::kBusy));
    Add({}, FaultCount::Once(), FaultAction::Transport(TransportFault::Timeout()));
    const CommandResult r = Run(Kt0(), Cdb6(op::kTestUnitReady));
    EXPECT_EQ(r.scsi.status, status::kBusy);
    EXPECT_FALSE(r.port.transport.has_value());
}

TEST_F(FaultInjectionTest, IoctlRules) {
    constexpr uint32_t kResetBus = 0x2D5000;
    constexpr uint32_t kBreakReservation = 0x2D5014;
    FaultAction fail;
    fail.ntStatus = ntstatus::kUnsuccessful;
    Add({.hba = Hba("fc0"), .ioctl = kResetBus}, FaultCount::Next(2), fail);
    Add({.ioctl = kBreakReservation}, FaultCount::Once(),
        FaultAction::Transport(TransportFault::DeviceGone()));
    EXPECT_EQ(storage().InjectIoctlFaults(kResetBus, Hba("fc0")).port.ntStatus, ntstatus::kUnsuccessful);
    // A request on the other HBA does not match and uses up none of the rule's two firings: the
    // first and third calls fire, the fourth finds the rule spent.
    EXPECT_FALSE(storage().InjectIoctlFaults(kResetBus, Hba("iscsi0")).Fired());
    EXPECT_TRUE(storage().InjectIoctlFaults(kResetBus, Hba("fc0")).Fired());
    EXPECT_FALSE(storage().InjectIoctlFaults(kResetBus, Hba("fc0")).Fired());
    const FaultDecision d = storage().InjectIoctlFaults(kBreakReservation, Hba("fc0"), Kt0());
    ASSERT_TRUE(d.port.transport.has_value());
    EXPECT_TRUE(IsGood(Run(Kt0(), Cdb6(op::kTestUnitReady)))) << "IOCTL rules leave SCSI commands alone";
}

TEST_F(FaultInjectionTest, PassThroughCommandsAreToldApartByTheirControlCode) {
    constexpr uint32_t kPassThrough = 0x4D004;
    // Opcode and control code must both match. The plain command carries no control code and
    // passes; the same CDB is busy once the code is given as the last argument of Execute.
    Add({.opcode = op::kTestUnitReady, .ioctl = kPassThrough}, FaultCount::UntilRestored(),
        FaultAction::Status(status::kBusy));
    EXPECT_TRUE(IsGood(Run(Kt0(), Cdb6(op::kTestUnitReady))));
    const Bytes tur = Cdb6(op::kTestUnitReady);
    EXPECT_EQ(storage().Execute(Kt0(), tur, {}, {}, kPassThrough).scsi.status, status::kBusy);
}

// --- Lying parameter data -------------------------------------------------------------------------------

TEST_F(FaultInjectionTest, RtpgLengthLies) {
    const Bytes cdb = RtpgCdb(512);
    Bytes d;
    // The CDB allows 512 bytes, far more than the honest answer, so a cut by the allocation length
    // cannot be mistaken for an effect of the rule.
    Add({.opcode = op::kMaintenanceIn}, FaultCount::Once(), FaultAction::Lie(DataLie::RtpgLengthPlus(100)));
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 512, &d)));
    // The honest length is 32: two group descriptors of 8 bytes, each followed by two port entries
    // of 4 bytes. The rule adds 100 to it, while the 4-byte header and the 32 bytes make up the 36
    // that arrive.
    EXPECT_EQ(GetBe(d, 0, 4), 132u);
    EXPECT_EQ(d.size(), 36u) << "the data itself is not longer";

    Add({.opcode = op::kMaintenanceIn}, FaultCount::Next(3),
        FaultAction::Lie(DataLie::RtpgLengthGrowing(600)));
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 512, &d)));
        // The addition grows with each firing of the same rule: 632, then 1232, then 1832.
        EXPECT_EQ(GetBe(d, 0, 4), 32 + 600 * i);
    }
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 512, &d)));
    EXPECT_EQ(GetBe(d, 0, 4), 32u) << "honest again";

    // Here the value replaces the length instead of being added to it.
    Add({.opcode = op::kMaintenanceIn}, FaultCount::Once(),
        FaultAction::Lie(DataLie::RtpgLength(0xFFFFFFF0u)));
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 512, &d)));
    EXPECT_EQ(GetBe(d, 0, 4), 0xFFFFFFF0u);

    Add({.opcode = op::kMaintenanceIn}, FaultCount::Once(), FaultAction::Lie(DataLie::RtpgPortCount(1, 200)));
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 512, &d)));
    // Descriptors are numbered from 0, so 1 is the second. Its port count is at byte 27: a header
    // of 4, the first descriptor of 8 with its ports of 8, then byte 7 of the second.
    EXPECT_EQ(d[4 + 8 + 8 + 7], 200) << "second descriptor claims 200 ports";
    EXPECT_EQ(d[4 + 7], 2) << "first untouched";
}

TEST_F(FaultInjectionTest, PrInShortTransfer) {
    // Each path registers a key of its own. The tests here reach this LUN by at least four paths,
    // so the honest list has 8 + 4 * 8 = 40 bytes or more, and a transfer of 16 is truly short.
    for (PathId p : storage().PathsOfLun(Lun("kt0"))) {
        ASSERT_TRUE(IsGood(Register(p, Key(p + 1))));
    }
    Add({.opcode = op::kPersistentReserveIn}, FaultCount::Once(),
        FaultAction::Lie(DataLie::PrInAdditionalLength(64, 16)));
    Bytes d;
    const CommandResult r = RunIn(Kt0(), PrInCdb(pr_in::kReadKeys, 256), 256, &d);
    ASSERT_TRUE(IsGood(r));
    // The field says that 64 bytes follow the 8-byte header, but only 16 arrive in all: the header
    // and room for one key.
    EXPECT_EQ(r.scsi.bytesMoved, 16u);
    EXPECT_EQ(GetBe(d, 4, 4), 64u);
}

TEST_F(FaultInjectionTest, Vpd83Lies) {
    const Bytes cdb = InquiryCdb(255, true, 0x83);
    Bytes honest;
    // The honest page is read before any rule is added, since the rules below match every INQUIRY
    // and this one would use them up.
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 255, &honest)));

    Add({.opcode = op::kInquiry}, FaultCount::Once(), FaultAction::Lie(DataLie::Vpd83ShortDesignator(2)));
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 255, &d)));
    // The added designator takes 6 bytes, a header of 4 and a body of 2, and starts where the
    // honest page ended. The page length grows with it, so only the designator itself is odd.
    ASSERT_EQ(d.size(), honest.size() + 6);
    EXPECT_EQ(GetBe(d, 2, 2) + 4, d.size());
    EXPECT_EQ(d[honest.size() + 3], 2) << "a designator of two bytes";

    Add({.opcode = op::kInquiry}, FaultCount::Once(), FaultAction::Lie(DataLie::Vpd83DesignatorOverrun(40)));
    ASSERT_TRUE(IsGood(RunIn(Kt0(), cdb, 255, &d)));
    // This lie changes a length byte inside the page and leaves the page's size alone.
    ASSERT_EQ(d.size(), honest.size());
    size_t at = 4;
    size_t last = 4;
    // Walks the designators as a reader of the page would: each has a 4-byte header whose last
    // byte gives the length of the body. The condition asks for room for a header only, so the
    // false length carries the position past the end, where the loop stops without reading.
    while (at + 4 <= d.size()) {
        last = at;
        at += 4 + d[at + 3];
    }
    EXPECT_EQ(at, d.size() + 40) << "the last designator runs 40 bytes past the page";
    EXPECT_EQ(d[last + 3], honest[last + 3] + 40);
}

// --- State hooks ----------------------------------------------------------------------------------------

// The other host reserves between this host's READ RESERVATION and its RESERVE.
TEST_F(FaultInjectionTest, HookRunsAtTheChosenMoment) {
    const PathId local = Kt0();
    const PathId peer = P("peer-fc0", "B0", "kt0");
    // Both hosts register first, because a reservation for registrants only can be made by a
    // registered path alone.
    ASSERT_TRUE(IsGood(Register(local, Key(1))));
    ASSERT_TRUE(IsGood(Register(peer, Key(2))));
    // The rule names the local path and READ RESERVATION, so the peer's command sent from inside
    // the hook does not match it.
    Add({.path = local, .opcode = op::kPersistentReserveIn, .serviceAction = pr_in::kReadReservation},
        FaultCount::Once(),
        FaultAction::Hook(
            [peer](Storage& s) {
                // This runs inside the local command's Execute and calls Execute again, so hooks
                // have to be run where the storage can be entered a second time.
                s.Execute(peer, PrOutCdb(pr_out::kReserve, pr_type::kExclusiveAccessRegistrantsOnly),
                          PrOutParameters(Key(2), {}));
            },
            HookMoment::AfterCommand));
    Bytes d;
    ASSERT_TRUE(IsGood(RunIn(local, PrInCdb(pr_in::kReadReservation, 24), 24, &d)));
    EXPECT_EQ(GetBe(d, 4, 4), 0u) << "read before the other host reserved";
    // The local host has just read that nobody holds the LUN, yet its RESERVE meets a conflict,
    // because the peer's was carried out in between.
    EXPECT_TRUE(
        IsConflict(PrOut(local, pr_out::kReserve, Key(1), {}, pr_type::kExclusiveAccessRegistrantsOnly)));
    EXPECT_EQ(storage().PersistentReservationState(Lun("kt0")).reservation->holder, peer);
}

TEST_F(FaultInjectionTest, OwnershipMovesDuringAnIoBurst) {
    const uint32_t kt0 = Lun("kt0");
    // The hook runs before the fifth write is handled, so that same write already reports the
    // changed access state. With AfterCommand the fifth would still be good.
    Add({.lun = kt0, .opcode = op::kWrite10}, FaultCount::Nth(5),
        FaultAction::Hook([kt0, this](Storage& s) { s.TransferOwnership(kt0, Controller("B")); },
                          HookMoment::BeforeCommand));
    std::string outcomes;
    for (int i = 0; i < 8; ++i) {
        const CommandResult r = Run(Kt0(), Write10Cdb(static_cast<uint32_t>(i), 1), Bytes(512));
        outcomes += IsGood(r) ? '.' : (r.scsi.Sense() == sense::kAsymmetricAccessStateChanged ? 'U' : '?');
    }
    // The attention is reported once. The three writes after it are good although they still go
    // through A0, a port of controller A, while B now owns the LUN.
    EXPECT_EQ(outcomes, "....U...");
    EXPECT_EQ(storage().CurrentOwner(kt0), Controller("B"));
}

// --- Command log
// --------------------------------------------------------------------------------------------

TEST_F(FaultInjectionTest, CommandLogPerPath) {
    const PathId a = Kt0();
    const PathId b = P("iscsi0", "A1", "kt0");
    Run(a, Cdb6(op::kTestUnitReady));
    // The rule matches any path and is spent on the very next command, the read on a, so the
    // commands after it are answered by the target.
    Add({}, FaultCount::Once(), FaultAction::Transport(TransportFault::Timeout()));
    Run(a, Read10Cdb(3, 1));
    Run(a, Bytes{0xC7, 0, 0, 0, 0, 0});
    Run(b, InquiryCdb(36));
    const std::vector<CommandRecord> log = storage().CommandLog(a);
    // The INQUIRY on b is missing here although both paths lead to the same LUN: logs are kept per
    // path, not per LUN.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cdb, Cdb6(op::kTestUnitReady));
    EXPECT_TRUE(log[0].executed);
    EXPECT_EQ(log[0].time, now_);
    EXPECT_EQ(log[1].cdb, Read10Cdb(3, 1));
    ASSERT_TRUE(log[1].port.transport.has_value());
    // A command stopped by a rule is logged too, with its transport fault and marked as not
    // executed.
    EXPECT_FALSE(log[1].executed);
    EXPECT_EQ(log[2].scsi.status, status::kCheckCondition);
    EXPECT_EQ(log[2].scsi.Sense(), sense::kInvalidOpcode);
    ASSERT_EQ(storage().CommandLog(b).size(), 1u);
    EXPECT_EQ(storage().CommandLog(b)[0].scsi.bytesMoved, 36u);
    storage().ClearCommandLogs();
    EXPECT_TRUE(storage().CommandLog(a).empty());
}

class ShortLogTest : public StorageTest {
protected:
    // Static because the constructor calls it to build an argument for the base class, before the
    // object itself exists.
    static StorageOptions ShortLog() {
        StorageOptions o;
        o.commandLogLimit = 3;
        return o;
    }
    ShortLogTest() : StorageTest(Topology::Default(), ShortLog()) {}
};

TEST_F(ShortLogTest, OldestRecordsGoFirst) {
    const PathId p = P("fc0", "A0", "kt0");
    // The block address serves as a serial number. Reads of zero blocks need no data buffer. Of
    // the commands 0 to 4, the limit of 3 leaves 2, 3 and 4.
    for (uint32_t i = 0; i < 5; ++i) {
        Run(p, Read10Cdb(i, 0));
    }
    const auto log = storage().CommandLog(p);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cdb, Read10Cdb(2, 0));
    EXPECT_EQ(log[2].cdb, Read10Cdb(4, 0));
}

// A log of 40 records, filled to below, at and past its limit (its room grows in steps on the way):
// the newest records in the order they came, however often the oldest gave their place.
class LogLimitTest : public StorageTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    static StorageOptions Limit40() {
        StorageOptions o;
        o.commandLogLimit = kLimit;
        return o;
    }
    LogLimitTest() : StorageTest(Topology::Default(), Limit40()) {}
    // std::min takes this by reference, which works without a separate definition because static
    // constexpr members are inline from C++17 on.
    static constexpr uint32_t kLimit = 40;
};

TEST_P(LogLimitTest, KeepsTheNewestInOrder) {
    const PathId p = P("fc0", "A0", "kt0");
    const uint32_t commands = GetParam();
    for (uint32_t i = 0; i < commands; ++i) {
        Run(p, Read10Cdb(i, 0));
    }
    auto log = storage().CommandLog(p);
    const uint32_t kept = std::min(commands, kLimit);
    ASSERT_EQ(log.size(), kept);
    for (uint32_t i = 0; i < kept; ++i) {
        // Record i belongs to command commands - kept + i: after 100 commands the log holds 60 to
        // 99, after 16 it holds 0 to 15. With no commands the loop does not run and the empty log
        // is the whole check.
        EXPECT_EQ(log[i].cdb, Read10Cdb(commands - kept + i, 0)) << "record " << i;
        EXPECT_TRUE(log[i].executed);
    }
    // Cleared, it starts again from its first record.
    storage().ClearCommandLogs();
    Run(p, Read10Cdb(7, 0));
    log = storage().CommandLog(p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].cdb, Read10Cdb(7, 0));
}

// 39, 40 and 41 lie around the limit. 100 ends halfway through a round of the 40 places, while
// 1000 ends exactly on a full one.
INSTANTIATE_TEST_SUITE_P(Fill, LogLimitTest, ::testing::Values(0u, 1u, 16u, 17u, 39u, 40u, 41u, 100u, 1000u));

// A CDB longer than any command's is refused below the target, and its record keeps every byte of it,
// beside short ones written into the same places of the ring before and after.
TEST_F(ShortLogTest, AnOverlongCdbIsLoggedWhole) {
    const PathId p = P("fc0", "A0", "kt0");
    // Twenty bytes that begin like a READ(10). The mark in the last byte would be lost if the
    // record kept only the length of an ordinary CDB.
    Bytes overlong(20, 0);
    overlong[0] = 0x28;
    overlong[19] = 0x99;
    Run(p, Read10Cdb(1, 0));
    const CommandResult r = Run(p, overlong);
    ASSERT_TRUE(r.port.transport.has_value());
    EXPECT_FALSE(r.executed);
    // With three places, the commands so far fill the first and second. These two take the third
    // and then the first again, pushing out the read of block 1, so the overlong record is now the
    // oldest.
    for (uint32_t i = 2; i < 4; ++i) {
        Run(p, Read10Cdb(i, 0));
    }
    auto log = storage().CommandLog(p);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cdb, overlong);
    EXPECT_FALSE(log[0].executed);
    EXPECT_EQ(log[2].cdb, Read10Cdb(3, 0));
    // The overlong record's place goes to a short one, which is not mixed with what was there.
    Run(p, Read10Cdb(4, 0));
    log = storage().CommandLog(p);
    EXPECT_EQ(log[2].cdb, Read10Cdb(4, 0));
}

} // namespace
} // namespace simstor::testing

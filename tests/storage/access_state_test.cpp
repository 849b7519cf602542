// Asymmetric access: REPORT TARGET PORT GROUPS, the state of each group and what each state answers,
// ownership transfers with their unit attentions, and controller, port, link and HBA failures.
//
//   local: fc0 --- A0 A1 --- iscsi0        controller A: port group 1 (A0 rtp 1, A1 rtp 2)
//               \- B0 B1 -/                controller B: port group 2 (B0 rtp 3, B1 rtp 4)
//   peer:  peer-fc0 --- A0 B0,  peer-sas0 --- A1 B1
//   kt0 and zqm0 are owned by A, kt1 and zqm1 by B.
#include "storage_test_support.h"

namespace simstor::testing {
namespace {

// Drives a simulated storage array with SCSI commands and checks what its LUNs answer while port
// groups, controllers, ports, links and HBAs change state. A test changes state through storage(),
// sends CDBs with Run or RunIn on a path named by host port, target port and LUN, and then
// compares sense codes or the port group report, which ParseRtpg turns into GroupDescriptor
// entries. Unit attentions link one command to the next: setting an access state or transferring
// ownership leaves one on each nexus of the LUN, and it has to be consumed before the steady
// answer shows.
struct GroupDescriptor {
    uint8_t byte0;
    uint16_t id;
    uint8_t statusCode;
    std::vector<uint16_t> ports;
};

// Bytes 0 to 3 give the length of what follows them, so the data ends at 4 plus that value. Each
// descriptor takes 8 bytes plus 4 per port, with the port count in its byte 7: with two ports per
// group the descriptors start at 4 and 20, and the walk ends at 36.
std::vector<GroupDescriptor> ParseRtpg(const Bytes& d) {
    std::vector<GroupDescriptor> groups;
    const size_t end = 4 + GetBe(d, 0, 4);
    for (size_t at = 4; at + 8 <= std::min(end, d.size());) {
        GroupDescriptor g{d[at], static_cast<uint16_t>(GetBe(d, at + 2, 2)), d[at + 5], {}};
        for (size_t k = 0; k < d[at + 7]; ++k) {
            // A port entry is four bytes with the relative port identifier in the last two, hence
            // the extra + 2.
            g.ports.push_back(static_cast<uint16_t>(GetBe(d, at + 8 + 4 * k + 2, 2)));
        }
        at += 8 + 4 * size_t{d[at + 7]};
        groups.push_back(g);
    }
    return groups;
}

class AccessStateTest : public StorageTest {
protected:
    // The default array's report is 36 bytes, so an allocation of 512 returns the groups whole.
    std::vector<GroupDescriptor> Rtpg(PathId p) {
        Bytes d;
        EXPECT_TRUE(IsGood(RunIn(p, RtpgCdb(512), 512, &d)));
        return ParseRtpg(d);
    }
};

TEST_F(AccessStateTest, ReportTargetPortGroupsOfTheOwner) {
    Bytes d;
    const CommandResult r = RunIn(P("iscsi0", "B1", "kt0"), RtpgCdb(512), 512, &d);
    ASSERT_TRUE(IsGood(r));
    // Two groups of two ports: 4 + 2 x (8 + 2 x 4) = 36. The length field leaves out its own four
    // bytes and says 32.
    EXPECT_EQ(d.size(), 36u);
    EXPECT_EQ(GetBe(d, 0, 4), 32u) << "bytes after the first four";
    const auto groups = ParseRtpg(d);
    ASSERT_EQ(groups.size(), 2u);
    // Bit 7 is the preferred flag and the low four bits are the access state, so 0x80 is preferred
    // with state 0, and 0x01 is state 1 without the flag. The request went through B1, yet group 1
    // is still listed first.
    EXPECT_EQ(groups[0].byte0, 0x80) << "preferred, active/optimized";
    EXPECT_EQ(groups[0].id, 1);
    EXPECT_EQ(groups[0].ports, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(groups[1].byte0, 0x01) << "active/non-optimized";
    EXPECT_EQ(groups[1].id, 2);
    EXPECT_EQ(groups[1].ports, (std::vector<uint16_t>{3, 4}));

    // B owns kt1, so the same two groups swap roles.
    const auto other = Rtpg(P("fc0", "A0", "kt1"));
    EXPECT_EQ(other[0].byte0, 0x01);
    EXPECT_EQ(other[1].byte0, 0x80);
}

// The allocation length limits the bytes moved but not the length field. With only 4 bytes
// returned the field still reads 32, which tells the initiator how much to ask for next. An
// allocation of 35 is one byte short of the whole report, and 0 is a valid request that moves
// nothing.
TEST_F(AccessStateTest, TruncatedReportKeepsTheFullLength) {
    for (uint32_t allocation : {0u, 4u, 8u, 20u, 35u}) {
        SCOPED_TRACE(allocation);
        Bytes d;
        const CommandResult r = RunIn(P("fc0", "A0", "kt0"), RtpgCdb(allocation), 512, &d);
        ASSERT_TRUE(IsGood(r));
        EXPECT_EQ(r.scsi.bytesMoved, allocation);
        if (allocation >= 4) {
            EXPECT_EQ(GetBe(d, 0, 4), 32u);
        }
    }
}

// Two different refusals: a LUN without asymmetric access does not know the opcode at all, while
// kt0 knows it and rejects the service action 0x0B in byte 1.
TEST_F(AccessStateTest, NonAluaLunRefusesTheReport) {
    EXPECT_TRUE(IsCheck(Run(P("fc0", "X0", "other0"), RtpgCdb(512)), sense::kInvalidOpcode));
    Bytes cdb = RtpgCdb(512);
    cdb[1] = 0x0B;
    EXPECT_TRUE(IsCheck(Run(P("fc0", "A0", "kt0"), cdb), sense::kInvalidFieldInCdb));
}

// Two controllers of 63 ports each: 2 x (8 + 63 x 4) = 520 descriptor bytes, past the 508 of a first read.
Topology WidePortGroups() {
    Topology t;
    t.hosts = {{"h"}};
    t.hbas = {{"p", 0, 1, 0, Transport::FibreChannel, 1, 2, ""}};
    t.controllers = {{"A", "wide"}, {"B", "wide"}};
    // Ports 0 to 62 go to controller 0 and group 1, ports 63 to 125 to controller 1 and group 2.
    // Relative port identifiers start at 1, so the last one is 126.
    for (uint16_t i = 0; i < 126; ++i) {
        const uint32_t controller = i < 63 ? 0 : 1;
        t.targetPorts.push_back({"t" + std::to_string(i), controller, static_cast<uint16_t>(i + 1),
                                 static_cast<uint16_t>(controller + 1), 0x5000000000000000ULL + i});
    }
    Lun l;
    l.name = "l";
    l.array = "wide";
    l.vendor = "KORVAL";
    l.product = "KT58800";
    l.serial = "WIDE";
    l.blocks = 1024;
    t.luns = {l};
    // The single HBA is linked to one port of each controller: port 100 is past the first 63 and
    // so belongs to B.
    t.links = {{0, 0}, {0, 100}};
    return t;
}

// Replaces the default topology with the wide one, so path 0 in the test below belongs to its only
// LUN.
class WideGroupsTest : public StorageTest {
protected:
    WideGroupsTest() : StorageTest(WidePortGroups()) {}
};

TEST_F(WideGroupsTest, ReportLongerThanTheFirstRead) {
    Bytes d;
    // The first read returns 4 length bytes and 508 of the 520 descriptor bytes. Its length field
    // is still complete, and sizes the second read at 520 + 4 = 524.
    const CommandResult first = RunIn(0, RtpgCdb(512), 512, &d);
    ASSERT_TRUE(IsGood(first));
    EXPECT_EQ(first.scsi.bytesMoved, 512u);
    const uint32_t rdl = static_cast<uint32_t>(GetBe(d, 0, 4));
    EXPECT_EQ(rdl, 520u);
    // The buffer is larger than the allocation length, so a count of exactly 524 shows that the
    // CDB sets the limit here and not the buffer.
    const CommandResult second = RunIn(0, RtpgCdb(rdl + 4), rdl + 100, &d);
    ASSERT_TRUE(IsGood(second));
    EXPECT_EQ(second.scsi.bytesMoved, rdl + 4);
    const auto groups = ParseRtpg(d);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].ports.size(), 63u);
    EXPECT_EQ(groups[1].ports.back(), 126);
}

// What each state answers, by command.
struct StateCase {
    AccessState state;
    std::optional<SenseCode> media;   // READ, WRITE, TEST UNIT READY, READ CAPACITY
    std::optional<SenseCode> persist; // PERSISTENT RESERVE IN
};

// An empty optional means GOOD is expected. Standby is the one state whose two columns differ:
// medium commands are refused while PERSISTENT RESERVE IN is still served.
const StateCase kStateCases[] = {
    {AccessState::ActiveOptimized, std::nullopt, std::nullopt},
    {AccessState::ActiveNonOptimized, std::nullopt, std::nullopt},
    {AccessState::Standby, sense::kNotReadyStandby, std::nullopt},
    {AccessState::Unavailable, sense::kNotReadyUnavailable, sense::kNotReadyUnavailable},
    {AccessState::Transitioning, sense::kNotReadyTransitioning, sense::kNotReadyTransitioning},
};

TEST_F(AccessStateTest, EachStateAnswersAsSpc) {
    // B0 is in group 2, the group whose state the loop changes. Group 1 keeps its state and serves
    // as the control at the end of each round.
    const PathId onB = P("fc0", "B0", "kt0");
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(AccessStateName(c.state));
        storage().SetAccessState(Lun("kt0"), 2, c.state);
        // The change of state leaves a unit attention, which would otherwise answer the first
        // command below in place of the state's own sense.
        DrainAll();
        EXPECT_EQ(storage().GetAccessState(Lun("kt0"), 2), c.state);
        const Bytes media[] = {Cdb6(op::kTestUnitReady), Read10Cdb(0, 1), Write10Cdb(0, 1),
                               Bytes{op::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
        for (const Bytes& cdb : media) {
            Bytes block(512);
            // One block serves as both data-out and data-in, so the same call fits reads, writes
            // and commands without data.
            const CommandResult r = storage().Execute(onB, cdb, block, block);
            if (c.media) {
                EXPECT_TRUE(IsCheck(r, *c.media)) << "opcode " << int(cdb[0]);
            } else {
                EXPECT_TRUE(IsGood(r)) << "opcode " << int(cdb[0]);
            }
        }
        const CommandResult pr = Run(onB, PrInCdb(pr_in::kReadKeys, 8));
        if (c.persist) {
            EXPECT_TRUE(IsCheck(pr, *c.persist));
        } else {
            EXPECT_TRUE(IsGood(pr));
        }
        // Identification and the port groups are always served.
        EXPECT_TRUE(IsGood(Run(onB, InquiryCdb(36))));
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(onB, RtpgCdb(64), 64, &d)));
        // The enumerators have the same values as the state codes in the report, so the low four
        // bits compare directly. Index 1 is group 2.
        EXPECT_EQ(ParseRtpg(d)[1].byte0 & 0x0F, static_cast<uint8_t>(c.state));
        // The other group is untouched.
        EXPECT_TRUE(IsGood(Run(P("fc0", "A0", "kt0"), Read10Cdb(0, 0))));
    }
}

// Only group 1 changes, yet paths through group 2 are told as well: the attention goes to each
// nexus of the LUN, not just to those of the altered group.
TEST_F(AccessStateTest, SettingAStateIsAnnouncedOnEveryNexus) {
    storage().SetAccessState(Lun("kt1"), 1, AccessState::Standby);
    for (PathId p : storage().PathsOfLun(Lun("kt1"))) {
        EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kAsymmetricAccessStateChanged));
    }
    EXPECT_TRUE(storage().PendingUnitAttentions(P("fc0", "A0", "kt0")).empty()) << "other LUNs are not told";
}

TEST_F(AccessStateTest, OwnershipTransferAtOnce) {
    const uint32_t kt0 = Lun("kt0");
    // With no transition argument the new states hold as soon as the call returns.
    storage().TransferOwnership(kt0, Controller("B"));
    EXPECT_EQ(storage().CurrentOwner(kt0), Controller("B"));
    EXPECT_EQ(storage().GetAccessState(kt0, 1), AccessState::ActiveNonOptimized);
    EXPECT_EQ(storage().GetAccessState(kt0, 2), AccessState::ActiveOptimized);
    // Reported once on every nexus of the LUN, both hosts.
    for (PathId p : storage().PathsOfLun(kt0)) {
        EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kAsymmetricAccessStateChanged));
        // The first command consumed the attention, so the second one is answered normally.
        EXPECT_TRUE(IsGood(Run(p, Cdb6(op::kTestUnitReady))));
    }
    const auto groups = Rtpg(P("peer-sas0", "A1", "kt0"));
    // Ownership moves to B but the preferred flag stays with A's group: 0x80 plus state 1 gives
    // 0x81.
    EXPECT_EQ(groups[0].byte0, 0x81) << "still the preferred group, now non-optimized";
    EXPECT_EQ(groups[1].byte0, 0x00);
    EXPECT_EQ(groups[1].statusCode, 0x02) << "altered by implicit behaviour";
}

TEST_F(AccessStateTest, OwnershipTransferWithATransitionWindow) {
    const uint32_t kt0 = Lun("kt0");
    const PathId onA = P("fc0", "A0", "kt0");
    const PathId onB = P("iscsi0", "B1", "kt0");
    // The transition lasts 250 units of the test clock, and false lets it succeed. Both groups
    // refuse medium commands meanwhile, while the port group report is still served and shows
    // state 0x0F.
    storage().TransferOwnership(kt0, Controller("B"), {250, false});
    EXPECT_TRUE(IsCheck(Run(onA, Read10Cdb(0, 1)), sense::kNotReadyTransitioning));
    EXPECT_TRUE(IsCheck(Run(onB, Cdb6(op::kTestUnitReady)), sense::kNotReadyTransitioning));
    EXPECT_EQ(Rtpg(onA)[0].byte0 & 0x0F, 0x0F);
    Advance(249);
    EXPECT_TRUE(IsCheck(Run(onA, Cdb6(op::kTestUnitReady)), sense::kNotReadyTransitioning));
    // Advancing 249 left the window open, so this last unit closes it at exactly 250. The
    // attention surfaces only then, because transitioning was the answer until now.
    Advance(1);
    EXPECT_TRUE(IsCheck(Run(onA, Cdb6(op::kTestUnitReady)), sense::kAsymmetricAccessStateChanged));
    EXPECT_TRUE(IsGood(Run(onA, Cdb6(op::kTestUnitReady))));
    EXPECT_EQ(Rtpg(onA)[1].byte0 & 0x0F, 0x00);
}

TEST_F(AccessStateTest, OwnershipTransferHeldUntilCompleted) {
    const uint32_t kt1 = Lun("kt1");
    // A duration of -1 sets no end by time: a million units change nothing, and
    // CompleteOwnershipTransfer has to finish the move.
    storage().TransferOwnership(kt1, Controller("A"), {-1, false});
    Advance(1'000'000);
    EXPECT_EQ(storage().GetAccessState(kt1, 1), AccessState::Transitioning);
    storage().CompleteOwnershipTransfer(kt1);
    EXPECT_EQ(storage().GetAccessState(kt1, 1), AccessState::ActiveOptimized);
    EXPECT_EQ(storage().GetAccessState(kt1, 2), AccessState::ActiveNonOptimized);
}

TEST_F(AccessStateTest, FailedImplicitTransitionRestoresTheStates) {
    const uint32_t zqm0 = Lun("zqm0");
    // Here true makes the transition fail when its 100 units are over. The earlier states and
    // owner A return, and each nexus gets the failure attention instead of the one for a changed
    // state.
    storage().TransferOwnership(zqm0, Controller("B"), {100, true});
    EXPECT_EQ(storage().GetAccessState(zqm0, 1), AccessState::Transitioning);
    Advance(100);
    EXPECT_EQ(storage().GetAccessState(zqm0, 1), AccessState::ActiveOptimized);
    EXPECT_EQ(storage().CurrentOwner(zqm0), Controller("A"));
    for (PathId p : storage().PathsOfLun(zqm0)) {
        EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kImplicitTransitionFailed));
    }
}

TEST_F(AccessStateTest, NonOwnerStateComesFromTheTopology) {
    // The non-owner state is read from the topology, so the test edits a copy and builds its own
    // Storage from it. No attention comes first: the very first command through B0 meets Standby.
    Topology t = Topology::Default();
    t.luns[*t.FindLun("kt0")].nonOwnerState = AccessState::Standby;
    Storage s(t);
    const PathId onB = *s.FindPath("fc0", "B0", "kt0");
    EXPECT_TRUE(IsCheck(s.Execute(onB, Cdb6(op::kTestUnitReady)), sense::kNotReadyStandby));
}

// Paths of the same LUN split by controller: those through B stay GOOD although A, the owner of
// kt0, is unavailable and no transfer was made.
TEST_F(AccessStateTest, UnavailableControllerAnswersNotReadyOnEveryPath) {
    storage().SetControllerState(Controller("A"), ComponentState::Unavailable);
    for (PathId p : storage().PathsOfLun(Lun("kt0"))) {
        const CommandResult r = Run(p, Cdb6(op::kTestUnitReady));
        if (storage().path(p).controller == Controller("A")) {
            EXPECT_TRUE(IsCheck(r, sense::kNotReadyUnavailable));
        } else {
            EXPECT_TRUE(IsGood(r));
        }
    }
    EXPECT_EQ(Rtpg(P("fc0", "B0", "kt0"))[0].byte0 & 0x0F, 0x03) << "its group reported unavailable";
    storage().SetControllerState(Controller("A"), ComponentState::Up);
    // The first command after recovery is already GOOD; no unit attention has to be consumed
    // first.
    EXPECT_TRUE(IsGood(Run(P("fc0", "A0", "kt0"), Cdb6(op::kTestUnitReady))));
}

TEST_F(AccessStateTest, EveryPathUnavailable) {
    storage().SetControllerState(Controller("A"), ComponentState::Unavailable);
    storage().SetControllerState(Controller("B"), ComponentState::Unavailable);
    for (PathId p : storage().PathsOfLun(Lun("zqm1"))) {
        EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kNotReadyUnavailable));
        EXPECT_TRUE(IsGood(Run(p, InquiryCdb(36))));
    }
}

// One port failing does not lower its group's state while the other port works.
TEST_F(AccessStateTest, UnavailableTargetPortAffectsOnlyItsPaths) {
    storage().SetTargetPortState(Port("A1"), ComponentState::Unavailable);
    EXPECT_TRUE(
        IsCheck(Run(P("iscsi0", "A1", "kt0"), Cdb6(op::kTestUnitReady)), sense::kNotReadyUnavailable));
    EXPECT_TRUE(IsGood(Run(P("fc0", "A0", "kt0"), Cdb6(op::kTestUnitReady))));
    EXPECT_EQ(Rtpg(P("fc0", "A0", "kt0"))[0].byte0 & 0x0F, 0x00) << "A0 still serves the group";
}

// Calling set with true takes the component away and with false brings it back, so each case
// leaves the topology intact for the next. The fixture is passed in for its name lookups.
struct GoneCase {
    const char* what;
    std::function<void(AccessStateTest&, Storage&, bool)> set;
    uint8_t srbStatus;
};

TEST_F(AccessStateTest, GoneComponentsAreTransportFailures) {
    const PathId p = P("fc0", "A0", "kt0");
    const GoneCase cases[] = {
        {"controller pulled",
         [](AccessStateTest& t, Storage& s, bool gone) {
             s.SetControllerState(t.Controller("A"), gone ? ComponentState::Gone : ComponentState::Up);
         },
         srb_status::kSelectionTimeout},
        {"target port gone",
         [](AccessStateTest& t, Storage& s, bool gone) {
             s.SetTargetPortState(t.Port("A0"), gone ? ComponentState::Gone : ComponentState::Up);
         },
         srb_status::kSelectionTimeout},
        {"link down",
         [](AccessStateTest& t, Storage& s, bool gone) { s.SetLinkUp(t.Hba("fc0"), t.Port("A0"), !gone); },
         srb_status::kSelectionTimeout},
        {"hba gone", [](AccessStateTest& t, Storage& s, bool gone) { s.SetHbaUp(t.Hba("fc0"), !gone); },
         srb_status::kNoHba},
    };
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(*this, storage(), true);
        // The write carries 0x11 so that it would show against the zeros of an untouched block.
        // The failure arrives as an SRB status from the port, not as sense from the LUN, and
        // executed stays false.
        const CommandResult r = Run(p, Write10Cdb(0, 1), Bytes(512, 0x11));
        ASSERT_TRUE(r.port.transport.has_value());
        EXPECT_EQ(r.port.transport->srbStatus, c.srbStatus);
        EXPECT_FALSE(r.executed);
        // The read below uses the same path, so the component has to be back first.
        c.set(*this, storage(), false);
        Bytes d;
        ASSERT_TRUE(IsGood(RunIn(p, Read10Cdb(0, 1), 512, &d)));
        EXPECT_EQ(d, Bytes(512, 0)) << "the lost write never reached the LUN";
    }
    // The link down is only that link: iscsi0 still reaches A1.
    storage().SetLinkUp(Hba("fc0"), Port("A0"), false);
    EXPECT_TRUE(IsGood(Run(P("iscsi0", "A1", "kt0"), Cdb6(op::kTestUnitReady))));
    EXPECT_TRUE(IsGood(Run(P("fc0", "B0", "kt0"), Cdb6(op::kTestUnitReady))));
}

TEST_F(AccessStateTest, LunPresenceAnswers) {
    const PathId p = P("fc0", "A0", "zqm0");
    // An offline LUN still exists and answers that it is not ready; a LUN that is not connected
    // answers as if there were none at that address.
    storage().SetLunPresence(Lun("zqm0"), LunPresence::Offline);
    EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kNotReadyManualIntervention));
    storage().SetLunPresence(Lun("zqm0"), LunPresence::NotConnected);
    EXPECT_TRUE(IsCheck(Run(p, Cdb6(op::kTestUnitReady)), sense::kLunNotSupported));
    Bytes d;
    Bytes luns(12);
    luns[0] = op::kReportLuns;
    PutBe(luns, 6, 256, 4);
    ASSERT_TRUE(IsGood(RunIn(P("fc0", "A0", "kt0"), luns, 256, &d)));
    // Entries are 8 bytes each, so 24 means three LUNs. The request goes through kt0 because zqm0
    // no longer answers.
    EXPECT_EQ(GetBe(d, 0, 4), 24u) << "three LUNs left in the report";
    storage().SetLunPresence(Lun("zqm0"), LunPresence::Online);
    EXPECT_TRUE(IsGood(Run(p, Cdb6(op::kTestUnitReady))));
}

} // namespace
} // namespace simstor::testing

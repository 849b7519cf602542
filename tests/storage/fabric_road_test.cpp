// The road through the fabric: a command on a path whose HBA, link, target port and controller are all as
// they started looks at none of their states under the fabric lock (a count per path says whether any of
// them changed). These tests hold the count to the states: overlapping changes, repeated ones and changes
// between two failed states each leave a path answering as the states say, and a path is on the road again
// exactly when everything it crosses is back up; meanwhile commands on other paths go on untouched.
//
//   local: fc0 --- A0 B0 X0,  iscsi0 --- A1 B1    (controller A: A0 A1, controller B: B0 B1)
#include "storage_test_support.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace simstor::testing {
namespace {

class FabricRoadTest : public StorageTest {
protected:
    // What TEST UNIT READY on `p` answers, in one word.
    std::string Answer(PathId p) {
        const CommandResult r = Run(p, Cdb6(op::kTestUnitReady));
        if (r.port.transport) {
            return r.port.transport->kind == TransportFault::Kind::NoHba ? "no hba" : "gone";
        }
        if (IsCheck(r, sense::kNotReadyUnavailable)) {
            return "unavailable";
        }
        return IsGood(r) ? "good" : "other";
    }

    // Paths that cross none of fc0, A0 and controller A: they answer good whatever those do.
    void OthersStayGood() {
        for (PathId p : {P("iscsi0", "B1", "kt0"), P("iscsi0", "B1", "zqm1"), P("peer-sas0", "B1", "kt1")}) {
            EXPECT_EQ(Answer(p), "good") << "path " << p;
        }
    }
};

TEST_F(FabricRoadTest, RepeatedChangesCountOnce) {
    const PathId p = P("fc0", "A0", "kt0");
    storage().SetLinkUp(Hba("fc0"), Port("A0"), false);
    storage().SetLinkUp(Hba("fc0"), Port("A0"), false);
    EXPECT_EQ(Answer(p), "gone");
    storage().SetLinkUp(Hba("fc0"), Port("A0"), true);
    EXPECT_EQ(Answer(p), "good") << "one link, down twice, up once";
    storage().SetLinkUp(Hba("fc0"), Port("A0"), true);
    EXPECT_EQ(Answer(p), "good");

    storage().SetHbaUp(Hba("fc0"), false);
    storage().SetHbaUp(Hba("fc0"), false);
    EXPECT_EQ(Answer(p), "no hba");
    storage().SetHbaUp(Hba("fc0"), true);
    EXPECT_EQ(Answer(p), "good");

    storage().SetControllerState(Controller("A"), ComponentState::Up);
    storage().SetTargetPortState(Port("A0"), ComponentState::Up);
    EXPECT_EQ(Answer(p), "good") << "setting the starting state again changes nothing";
    OthersStayGood();
}

TEST_F(FabricRoadTest, ChangesBetweenTwoFailedStates) {
    const PathId p = P("fc0", "A0", "kt0");
    const std::vector<std::function<void(ComponentState)>> components = {
        [&](ComponentState st) { storage().SetControllerState(Controller("A"), st); },
        [&](ComponentState st) { storage().SetTargetPortState(Port("A0"), st); },
    };
    for (const auto& set : components) {
        set(ComponentState::Unavailable);
        EXPECT_EQ(Answer(p), "unavailable");
        set(ComponentState::Gone);
        EXPECT_EQ(Answer(p), "gone");
        set(ComponentState::Unavailable);
        EXPECT_EQ(Answer(p), "unavailable");
        set(ComponentState::Up);
        EXPECT_EQ(Answer(p), "good");
        OthersStayGood();
    }
}

TEST_F(FabricRoadTest, OverlappingChangesEachHoldTheirPath) {
    const PathId p = P("fc0", "A0", "kt0");
    const PathId sameLink = P("fc0", "A0", "zqm1");
    const PathId samePort = P("peer-fc0", "A0", "kt0");
    const PathId sameController = P("iscsi0", "A1", "kt0");
    const PathId sameHba = P("fc0", "B0", "kt0");

    storage().SetLinkUp(Hba("fc0"), Port("A0"), false);
    storage().SetHbaUp(Hba("fc0"), false);
    storage().SetTargetPortState(Port("A0"), ComponentState::Unavailable);
    storage().SetControllerState(Controller("A"), ComponentState::Unavailable);
    EXPECT_EQ(Answer(p), "no hba");
    EXPECT_EQ(Answer(sameHba), "no hba");
    EXPECT_EQ(Answer(samePort), "unavailable");
    EXPECT_EQ(Answer(sameController), "unavailable");

    storage().SetHbaUp(Hba("fc0"), true);
    EXPECT_EQ(Answer(p), "gone") << "the link is still down";
    EXPECT_EQ(Answer(sameLink), "gone");
    EXPECT_EQ(Answer(sameHba), "good");

    storage().SetLinkUp(Hba("fc0"), Port("A0"), true);
    EXPECT_EQ(Answer(p), "unavailable") << "port and controller still unavailable";
    storage().SetControllerState(Controller("A"), ComponentState::Up);
    EXPECT_EQ(Answer(p), "unavailable") << "the port still is";
    EXPECT_EQ(Answer(sameController), "good");
    EXPECT_EQ(Answer(samePort), "unavailable");

    storage().SetTargetPortState(Port("A0"), ComponentState::Up);
    for (PathId q : {p, sameLink, samePort, sameController, sameHba}) {
        EXPECT_EQ(Answer(q), "good") << "path " << q;
    }
    OthersStayGood();
}

TEST_F(FabricRoadTest, ALinkWithoutPathsChangesNoPath) {
    // fc0 is not linked to A1: taking that "link" down and up again touches no path.
    storage().SetLinkUp(Hba("fc0"), Port("A1"), false);
    EXPECT_FALSE(storage().LinkUp(Hba("fc0"), Port("A1")));
    for (PathId p = 0; p < storage().paths().size(); ++p) {
        EXPECT_NE(Answer(p), "gone") << "path " << p;
    }
    storage().SetLinkUp(Hba("fc0"), Port("A1"), true);
    EXPECT_TRUE(storage().LinkUp(Hba("fc0"), Port("A1")));
}

TEST_F(FabricRoadTest, OutOfRangeComponentsThrowAndChangeNothing) {
    EXPECT_THROW(storage().SetHbaUp(99, false), std::out_of_range);
    EXPECT_THROW(storage().SetControllerState(99, ComponentState::Gone), std::out_of_range);
    EXPECT_THROW(storage().SetTargetPortState(99, ComponentState::Gone), std::out_of_range);
    EXPECT_THROW(storage().SetLunPresence(99, LunPresence::Offline), std::out_of_range);
    for (PathId p = 0; p < storage().paths().size(); ++p) {
        EXPECT_NE(Answer(p), "gone") << "path " << p;
    }
}

// Readers on paths of their own LUNs that cross nothing that changes, while another thread takes a link,
// a target port and an HBA of other paths down and up, and a watcher reads through a path that crosses
// them: the readers never see a failure and always read what they wrote, the watcher sees only what the
// states allow, and once everything is back every path answers.
TEST_F(FabricRoadTest, ConcurrentCommandsOnClearPathsWhileComponentsChange) {
    const std::vector<PathId> clear = {P("iscsi0", "B1", "kt0"), P("iscsi0", "B1", "kt1"),
                                       P("iscsi0", "A1", "zqm0"), P("iscsi0", "B1", "zqm1")};
    const PathId watched = P("fc0", "A0", "kt0");
    std::atomic<int> running{static_cast<int>(clear.size())};
    std::atomic<int> readerFailures{0};
    std::atomic<int> watcherSurprises{0};
    std::atomic<int> watcherGood{0};

    std::vector<std::thread> threads;
    for (size_t i = 0; i < clear.size(); ++i) {
        threads.emplace_back([&, i] {
            const PathId p = clear[i];
            for (uint32_t n = 0; n < 2000; ++n) {
                const uint32_t lba = 100 + n % 16;
                const Bytes out(512, static_cast<uint8_t>(n + i));
                Bytes in(512, 0xEE);
                const CommandResult w = storage().Execute(p, Write10Cdb(lba, 1), out, {});
                const CommandResult r = storage().Execute(p, Read10Cdb(lba, 1), {}, in);
                if (!IsGood(w) || !IsGood(r) || in != out) {
                    ++readerFailures;
                }
            }
            --running;
        });
    }
    threads.emplace_back([&] {
        while (running.load() > 0) {
            Bytes in(512);
            const CommandResult r = storage().Execute(watched, Read10Cdb(0, 1), {}, in);
            if (IsGood(r)) {
                ++watcherGood;
            } else if (!(r.port.transport && (r.port.transport->kind == TransportFault::Kind::DeviceGone ||
                                              r.port.transport->kind == TransportFault::Kind::NoHba)) &&
                       !IsCheck(r, sense::kNotReadyUnavailable)) {
                ++watcherSurprises;
            }
        }
    });
    const std::vector<std::function<void(bool)>> flaps = {
        [&](bool down) { storage().SetLinkUp(Hba("fc0"), Port("A0"), !down); },
        [&](bool down) {
            storage().SetTargetPortState(Port("A0"), down ? ComponentState::Unavailable : ComponentState::Up);
        },
        [&](bool down) {
            storage().SetTargetPortState(Port("A0"), down ? ComponentState::Gone : ComponentState::Up);
        },
        [&](bool down) { storage().SetHbaUp(Hba("fc0"), !down); },
    };
    for (size_t n = 0; running.load() > 0; ++n) {
        flaps[n % flaps.size()](true);
        std::this_thread::yield();
        flaps[(n + 1) % flaps.size()](true);
        flaps[n % flaps.size()](false);
        flaps[(n + 1) % flaps.size()](false);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(readerFailures.load(), 0);
    EXPECT_EQ(watcherSurprises.load(), 0);
    for (PathId p = 0; p < storage().paths().size(); ++p) {
        EXPECT_EQ(Answer(p), "good") << "path " << p;
    }
}

} // namespace
} // namespace simstor::testing

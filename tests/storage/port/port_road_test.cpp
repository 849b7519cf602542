// The port's road: an SRB on a present path device whose queue is open runs without the port lock, so
// every change of presence or of the queue must close and open that road exactly as the lock would have
// decided: a frozen or draining queue holds newcomers, a flush or a drain that empties the queue opens it
// again, a removed device answers device gone and its successor takes the road; and requests on other
// paths run at once meanwhile.
#include "port_test_support.h"

namespace simport::testing {
namespace {

using simstor::FaultAction;
using simstor::FaultCount;

class PortRoadTest : public PortTest {
protected:
    std::unique_ptr<ScsiRequest> Freeze(PathId p) {
        storage().faults().Add({{.path = p}, FaultCount::Once(), FaultAction::Sense({2, 0x04, 0x01})});
        auto r = Srb(Dev(p), TestUnitReady(), 0);
        EXPECT_EQ(r->SrbStatus() & SRB_STATUS_QUEUE_FROZEN, SRB_STATUS_QUEUE_FROZEN);
        return r;
    }
    // A READ that ran at once: completed inside IoCallDriver, successfully.
    ::testing::AssertionResult RanAtOnce(PDEVICE_OBJECT device) {
        auto r = ReadSrb(device, 0, 1);
        if (!r->completedInsideCall || r->status != STATUS_SUCCESS) {
            return ::testing::AssertionFailure()
                   << "returned " << std::hex << r->returned << ", status " << r->status
                   << ", inside the call " << r->completedInsideCall;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(PortRoadTest, AFlushOpensTheRoadAgain) {
    const PathId p = P("fc0", "A0", "kt1");
    Freeze(p);
    auto waiting = ReadSrb(Dev(p), 0, 1);
    EXPECT_EQ(waiting->returned, STATUS_PENDING);
    Function(Dev(p), SRB_FUNCTION_FLUSH_QUEUE);
    simk::Settle();
    EXPECT_TRUE(waiting->done);
    EXPECT_TRUE(RanAtOnce(Dev(p)));
}

TEST_F(PortRoadTest, AReleaseWithNothingWaitingOpensTheRoadAgain) {
    const PathId p = P("iscsi0", "B1", "zqm0");
    Freeze(p);
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    EXPECT_FALSE(port().QueueFrozen(p));
    EXPECT_TRUE(RanAtOnce(Dev(p)));
}

// A request that arrives while the released queue drains (here from a hook of a drained command) waits
// behind the ones still waiting, and runs after them.
TEST_F(PortRoadTest, ANewcomerWhileTheQueueDrainsWaitsItsTurn) {
    const PathId p = P("fc0", "A0", "zqm0");
    Freeze(p);
    auto write = WriteSrb(Dev(p), 5, Pattern(512, 9));
    auto second = WriteSrb(Dev(p), 6, Pattern(512, 10));
    std::unique_ptr<ScsiRequest> newcomer;
    bool ranAtOnce = true;
    storage().faults().Add({{.path = p, .opcode = SCSIOP_WRITE},
                            FaultCount::Once(),
                            FaultAction::Hook(
                                [&](simstor::Storage&) {
                                    newcomer = ReadSrb(Dev(p), 6, 1);
                                    ranAtOnce = newcomer->done;
                                },
                                simstor::HookMoment::AfterCommand)});
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    simk::Settle();
    ASSERT_NE(newcomer, nullptr);
    EXPECT_FALSE(ranAtOnce) << "it waits behind the second write";
    EXPECT_EQ(newcomer->returned, STATUS_PENDING);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(second->status, STATUS_SUCCESS);
    EXPECT_EQ(newcomer->status, STATUS_SUCCESS);
    EXPECT_EQ(newcomer->Data(), Pattern(512, 10)) << "it ran after the second write";
    EXPECT_TRUE(RanAtOnce(Dev(p)));
}

TEST_F(PortRoadTest, AFreezeClosesTheRoadOfItsPathOnly) {
    const PathId p = P("fc0", "B0", "kt0");
    Freeze(p);
    auto waiting = ReadSrb(Dev(p), 0, 1);
    EXPECT_EQ(waiting->returned, STATUS_PENDING);
    EXPECT_FALSE(waiting->done);
    for (const PathDeviceInfo& d : port().PathDevices()) {
        if (d.path != p) {
            EXPECT_TRUE(RanAtOnce(d.device)) << "path " << d.path;
        }
    }
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    simk::Settle();
    EXPECT_EQ(waiting->status, STATUS_SUCCESS);
    EXPECT_TRUE(RanAtOnce(Dev(p)));
}

TEST_F(PortRoadTest, RemovalWithAFrozenQueueAndArrivalOpenANewRoad) {
    const PathId p = P("iscsi0", "A1", "kt1");
    const PDEVICE_OBJECT old = Dev(p);
    ObReferenceObject(old);
    Freeze(p);
    auto waiting = ReadSrb(old, 0, 1);
    ASSERT_TRUE(port().RemovePath(p));
    EXPECT_EQ(waiting->status, STATUS_DEVICE_DOES_NOT_EXIST);
    auto gone = ReadSrb(old, 0, 1);
    EXPECT_TRUE(gone->completedInsideCall);
    EXPECT_EQ(gone->SrbStatus(), SRB_STATUS_NO_DEVICE);

    ASSERT_TRUE(port().ArrivePath(p));
    EXPECT_FALSE(port().QueueFrozen(p)) << "a new device starts with an open queue";
    EXPECT_TRUE(RanAtOnce(Dev(p)));
    gone = ReadSrb(old, 0, 1);
    EXPECT_EQ(gone->SrbStatus(), SRB_STATUS_NO_DEVICE) << "the old device stays off the road";
    ObDereferenceObject(old);
}

// Workers run write-and-read-back SRBs on path devices of their own LUNs, completing inside the call,
// while this thread freezes, fills and releases the queue of another path, and removes and brings back a
// third: every worker request runs at once and reads its own data, and every request that waited ends
// as the queue or the removal decided.
struct RoadWorker {
    PDEVICE_OBJECT device;
    uint32_t firstLba;
    std::atomic<bool>* stop;
    int failures = 0;
    int requests = 0;
};

VOID RoadWorkerRoutine(PVOID context) {
    auto* w = static_cast<RoadWorker*>(context);
    for (uint32_t i = 0; i < 300 || !w->stop->load(); ++i) {
        const uint32_t lba = w->firstLba + i % 32;
        w->failures += WriteAndReadBack(w->device, lba, Pattern(512, static_cast<uint8_t>(i)), true);
        w->requests += 2;
        if (i >= 100000) {
            break; // the main thread is stuck; its own checks will say so
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(PortRoadTest, ConcurrentRoadsBesideFreezesAndRemovals) {
    std::atomic<bool> stop{false};
    std::vector<RoadWorker> workers;
    for (const char* lun : {"kt0", "kt1", "zqm0", "zqm1"}) {
        const PathId p = P("iscsi0", std::string(lun).starts_with("kt") ? "A1" : "B1", lun);
        workers.push_back({Dev(p), 1000, &stop});
    }
    std::vector<HANDLE> threads;
    for (RoadWorker& w : workers) {
        HANDLE h = nullptr;
        ASSERT_EQ(
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RoadWorkerRoutine, &w),
            STATUS_SUCCESS);
        threads.push_back(h);
    }

    const PathId frozen = P("fc0", "A0", "kt0");
    const PathId moving = P("fc0", "B0", "zqm1");
    for (int round = 0; round < 20; ++round) {
        Freeze(frozen);
        auto a = WriteSrb(Dev(frozen), 7, Pattern(512, static_cast<uint8_t>(round)));
        auto b = ReadSrb(Dev(frozen), 7, 1);
        EXPECT_EQ(a->returned, STATUS_PENDING);
        EXPECT_EQ(b->returned, STATUS_PENDING);
        if (round % 2 == 0) {
            Function(Dev(frozen), SRB_FUNCTION_RELEASE_QUEUE);
            simk::Settle();
            EXPECT_EQ(a->status, STATUS_SUCCESS);
            EXPECT_EQ(b->status, STATUS_SUCCESS);
            EXPECT_EQ(b->Data(), Pattern(512, static_cast<uint8_t>(round)));
        } else {
            Function(Dev(frozen), SRB_FUNCTION_FLUSH_QUEUE);
            simk::Settle();
            EXPECT_EQ(a->SrbStatus(), SRB_STATUS_REQUEST_FLUSHED);
            EXPECT_EQ(b->SrbStatus(), SRB_STATUS_REQUEST_FLUSHED);
        }
        EXPECT_TRUE(RanAtOnce(Dev(frozen)));

        ASSERT_TRUE(port().RemovePath(moving));
        ASSERT_TRUE(port().ArrivePath(moving));
        EXPECT_TRUE(RanAtOnce(Dev(moving)));
        // With no rule in force the engine takes no lock of its own either: both roads are exercised.
        storage().faults().RestoreAll();
    }
    stop = true;
    JoinSystemThreads(threads);
    for (const RoadWorker& w : workers) {
        EXPECT_EQ(w.failures, 0);
        EXPECT_GE(w.requests, 600);
    }
    EXPECT_EQ(port().Outstanding(), 0u);
    EXPECT_EQ(port().ForgottenReleases(), 0u);
}

} // namespace
} // namespace simport::testing

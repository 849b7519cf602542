// Queue freeze: an error freezes its nexus's queue unless the SRB says not to; later SRBs wait until the
// queue is released (and then run in order) or flushed; bypassing SRBs and the port's own commands go
// around it; the test mode ends a wait nobody releases.
#include "port_test_support.h"

namespace simport::testing {
namespace {

using simstor::FaultAction;
using simstor::FaultCount;

// The tests share one pattern: Freeze() makes a single command fail on one path, further SRBs are
// sent to that path, and then a release, a flush or the passing of simulated time decides how they
// end. What each request returned, when it completed and with which SRB status is read from its
// ScsiRequest, while port() tells whether the queue is still frozen and storage()'s command log
// tells what reached the target. Waiting requests complete only once the simulation runs on, so
// the tests call simk::Settle() or simk::AdvanceMs() before they look at the results.
class QueueTest : public PortTest {
protected:
    // Fails one command on `p` with NOT READY and returns it: the queue is frozen afterwards.
    std::unique_ptr<ScsiRequest> Freeze(PathId p) {
        // The rule fires once, so it must be in place before the TEST UNIT READY below; commands
        // that follow on this path meet no fault.
        storage().faults().Add({{.path = p}, FaultCount::Once(), FaultAction::Sense({2, 0x04, 0x01})});
        auto r = Srb(Dev(p), TestUnitReady(), 0);
        EXPECT_EQ(r->SrbStatus(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
        EXPECT_TRUE(port().QueueFrozen(p));
        return r;
    }
};

// Both halves inject the same NOT READY sense, so the SRB flag alone accounts for the different
// outcome.
TEST_F(QueueTest, ErrorsFreezeUnlessTheSrbSaysNot) {
    const PathId p = P("fc0", "A0", "kt0");
    storage().faults().Add({{.path = p}, FaultCount::Once(), FaultAction::Sense({2, 0x04, 0x01})});
    auto r = Srb(Dev(p), TestUnitReady(), SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_FALSE(port().QueueFrozen(p));
    Freeze(p);
    // This path differs from p only in its middle part, so adapter and LUN name alone do not
    // select the queue.
    EXPECT_FALSE(port().QueueFrozen(P("fc0", "B0", "kt0"))) << "one nexus's queue only";
    auto other = ReadSrb(Dev("fc0", "B0", "kt0"), 0, 1);
    EXPECT_EQ(other->status, STATUS_SUCCESS);
}

// Both writes and the read use LBA 10, so the data shows the order: Pattern(512, 2) comes back
// only if first, second and read ran in just that sequence.
TEST_F(QueueTest, WaitingRequestsRunInOrderAfterRelease) {
    const PathId p = P("iscsi0", "A1", "zqm0");
    Freeze(p);
    auto first = WriteSrb(Dev(p), 10, Pattern(512, 1));
    auto second = WriteSrb(Dev(p), 10, Pattern(512, 2));
    auto read = ReadSrb(Dev(p), 10, 1);
    for (ScsiRequest* r : {first.get(), second.get(), read.get()}) {
        EXPECT_EQ(r->returned, STATUS_PENDING);
    }
    // A full minute passes under the fixture's default options, where a wait has no time limit;
    // ForgottenReleaseTest sets one.
    simk::AdvanceMs(60 * 1000);
    EXPECT_FALSE(first->done);
    EXPECT_EQ(port().WaitingOnFrozenQueue(p), 3u);
    // The single entry is the TEST UNIT READY that Freeze() sent.
    EXPECT_TRUE(storage().CommandLog(p).size() == 1) << "nothing reached the target";

    auto release = Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    EXPECT_EQ(release->status, STATUS_SUCCESS);
    EXPECT_FALSE(port().QueueFrozen(p));
    // The release has already cleared the frozen state, but the three requests finish in a DPC
    // that runs here.
    simk::Settle();
    for (ScsiRequest* r : {first.get(), second.get(), read.get()}) {
        ASSERT_TRUE(r->done);
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(r->completionIrql, DISPATCH_LEVEL) << "from the completion DPC, not inside the release";
    }
    EXPECT_EQ(read->Data(), Pattern(512, 2)) << "the second write ran after the first";
    auto now = ReadSrb(Dev(p), 10, 1);
    EXPECT_TRUE(now->completedInsideCall);
}

// The failing command sits between two good reads, which shows that draining stops right behind
// the error and keeps the rest waiting.
TEST_F(QueueTest, AnErrorWhileDrainingFreezesAgain) {
    const PathId p = P("fc0", "B0", "zqm1");
    Freeze(p);
    auto ok = ReadSrb(Dev(p), 0, 1);
    auto bad = Srb(Dev(p), Bytes{0xC0, 0, 0, 0, 0, 0}, 0); // no such opcode
    auto after = ReadSrb(Dev(p), 1, 1);
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    simk::Settle();
    EXPECT_EQ(ok->status, STATUS_SUCCESS);
    EXPECT_EQ(bad->SrbStatus(), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_FALSE(after->done);
    EXPECT_TRUE(port().QueueFrozen(p));
    // The new freeze needs a release of its own; the first one does not carry over to the request
    // still waiting.
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    simk::Settle();
    EXPECT_EQ(after->status, STATUS_SUCCESS);
}

// A flush ends the wait without running the request and also unfreezes the queue, so no release
// has to follow. It does not count as a forgotten release.
TEST_F(QueueTest, FlushCompletesWaitingRequests) {
    const PathId p = P("fc0", "A0", "kt1");
    Freeze(p);
    auto waiting = ReadSrb(Dev(p), 0, 1);
    auto flush = Function(Dev(p), SRB_FUNCTION_FLUSH_QUEUE);
    EXPECT_EQ(flush->status, STATUS_SUCCESS);
    simk::Settle();
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->SrbStatus(), SRB_STATUS_REQUEST_FLUSHED);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_FALSE(port().QueueFrozen(p));
    EXPECT_EQ(port().ForgottenReleases(), 0u);
}

TEST_F(QueueTest, BypassAndPortCommandsGoAroundAFrozenQueue) {
    const PathId p = P("iscsi0", "B1", "kt0");
    Freeze(p);
    // The flag takes this read past the frozen queue, and it completes before the call returns
    // although nothing was released.
    auto bypass = ReadSrb(Dev(p), 0, 1, SRB_FLAGS_BYPASS_FROZEN_QUEUE);
    EXPECT_TRUE(bypass->completedInsideCall);
    EXPECT_EQ(bypass->status, STATUS_SUCCESS);

    PassThroughBlock inquiry(Inquiry(36), SCSI_IOCTL_DATA_IN, 36);
    const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, inquiry.bytes, inquiry.bytes.size());
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_STORAGE_RESERVE, {}, 0).status, STATUS_SUCCESS);
    // The successful commands above went around the queue and must not open it as a side effect.
    EXPECT_TRUE(port().QueueFrozen(p)) << "still frozen for SRBs";
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
}

// Two kinds of failure are tried: a CHECK CONDITION, which the IOCTL reports as success with the
// SCSI status in the returned header, and a transport failure, which becomes the IOCTL's own
// status. Neither may freeze the queue.
TEST_F(QueueTest, PassThroughErrorsNeverFreeze) {
    const PathId p = P("fc0", "B0", "kt1");
    // The pending unit attention is reported to the next TEST UNIT READY, which is the
    // pass-through below.
    storage().QueueUnitAttention(p, simstor::sense::kPowerOnReset);
    PassThroughBlock tur(TestUnitReady(), SCSI_IOCTL_DATA_IN, 0);
    const IoctlResult r = Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, tur.bytes, tur.bytes.size());
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const SCSI_PASS_THROUGH*>(r.out.data())->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    storage().faults().Add(
        {{.path = p}, FaultCount::Once(), FaultAction::Transport(simstor::TransportFault::DeviceGone())});
    EXPECT_EQ(Ioctl(Dev(p), IOCTL_SCSI_PASS_THROUGH, tur.bytes, tur.bytes.size()).status,
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(port().QueueFrozen(p));
}

TEST_F(QueueTest, InjectedFrozenBitFreezes) {
    const PathId p = P("fc0", "A0", "zqm0");
    storage().faults().Add(
        {{.path = p},
         FaultCount::Once(),
         FaultAction{.srbStatus = SRB_STATUS_SELECTION_TIMEOUT | SRB_STATUS_QUEUE_FROZEN}});
    // The flag would keep an ordinary error from freezing, so the freeze seen here comes from the
    // frozen bit in the injected status.
    auto r = ReadSrb(Dev(p), 0, 1, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(r->SrbStatus(), SRB_STATUS_SELECTION_TIMEOUT | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_TRUE(port().QueueFrozen(p));
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    EXPECT_FALSE(port().QueueFrozen(p));
}

// Runs the port with a limit of 5000 ms on each wait in a frozen queue, after which the request is
// completed as flushed and counted by ForgottenReleases().
class ForgottenReleaseTest : public QueueTest {
protected:
    PortOptions Options() const override {
        PortOptions o;
        o.frozenQueueTimeoutMs = 5000;
        return o;
    }
};

// The first read waits from 0 ms and the second from 2000 ms. At 2000 + 2999 = 4999 ms the first
// is still waiting, at 5000 ms it ends, and the second, which has then waited 3000 ms, ends at
// 7000 ms.
TEST_F(ForgottenReleaseTest, AWaitNobodyReleasesEndsWithADistinctiveError) {
    const PathId p = P("iscsi0", "A1", "kt1");
    Freeze(p);
    // Earlier debug output is taken away here, so the search at the end sees only what the expired
    // waits printed.
    simk::TakeDbgPrint();
    auto first = ReadSrb(Dev(p), 0, 1);
    simk::AdvanceMs(2000);
    auto second = ReadSrb(Dev(p), 1, 1);
    simk::AdvanceMs(2999);
    EXPECT_FALSE(first->done);
    simk::AdvanceMs(1);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->SrbStatus(), SRB_STATUS_REQUEST_FLUSHED);
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_FALSE(second->done) << "each waits its own time";
    simk::AdvanceMs(2000);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(port().ForgottenReleases(), 2u);
    EXPECT_NE(simk::TakeDbgPrint().find("SRB_FUNCTION_RELEASE_QUEUE"), std::string::npos);
    EXPECT_EQ(storage().CommandLog(p).size(), 1u) << "neither reached the target";
}

// The release comes at 4000 ms, before the limit, and the clock then runs to 14000 ms, so a
// deadline left armed after the release would show up in the count.
TEST_F(ForgottenReleaseTest, AReleasedWaitIsNotCounted) {
    const PathId p = P("fc0", "B0", "kt0");
    Freeze(p);
    auto waiting = ReadSrb(Dev(p), 0, 1);
    simk::AdvanceMs(4000);
    Function(Dev(p), SRB_FUNCTION_RELEASE_QUEUE);
    simk::AdvanceMs(10000);
    EXPECT_EQ(waiting->status, STATUS_SUCCESS);
    EXPECT_EQ(port().ForgottenReleases(), 0u);
}

} // namespace
} // namespace simport::testing

// Paths coming back: the driver loaded under the MPIO stand-in on the
// default storage, reads sent to every multipath disk while a target port,
// a controller or links fail, and MPIO's recovery poller (every 10 s of the
// virtual clock) verifying what failed.  When the fault is undone, every
// path whose link, port and controller are up is Open again, its failover
// group in service, within two rounds of the poller.
//
//   local host: fc0 -> A0, B0; iscsi0 -> A1, B1 (controller A: A0, A1;
//   controller B: B0, B1); every Korval LUN a disk of four paths, one a link.
#include "mpio_fixture.h"

#include <scsi.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <utility>
#include <vector>

#include "kernel_support.h"
#include "manual.h"

namespace {

using driver_test::MpioMachineTest;

constexpr LONGLONG kPollMs = 10000; // MPIO's recovery period

// The machine's MPIO: the recovery poller, and every path verified on the
// same period.
class RecoveryTest : public MpioMachineTest {
protected:
    simmpio::Options MpioOptions() const override { return simmpio::MachineOptions(); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        for (const simmpio::DiskView& view : mpio_->Disks()) {
            ASSERT_EQ(4u, view.paths.size()) << view.serialNumber;
            views_.push_back(view);
            disks_.push_back(static_cast<PPathInfo>(view.paths[0].dsmId)->Disk);
        }
        ASSERT_EQ(4u, disks_.size()) << "every Korval LUN a multipath disk";
        port_->SetCompletionMode(simport::CompletionMode::Asynchronous);
        SetTraceFlags(DD_TRACE_CONSOLE | DL_IO_ERR | DL_FAILOVER_TRC | DL_ERR_TRC | DL_CFG_ERR);
    }

    void TearDown() override {
        for (ktest::SrbRequest* r : leftBehind_)
            delete r;
        MpioMachineTest::TearDown();
    }

    static int64_t NowMs() { return (int64_t)(KeQueryInterruptTime() / 10000); }

    uint32_t TargetPort(const char* name) const { return *storage_->topology().FindTargetPort(name); }
    uint32_t Controller(const char* name) const { return *storage_->topology().FindController(name); }
    uint32_t Hba(const char* name) const { return *storage_->topology().FindHba(name); }

    // One READ(10) of a block to every disk at once; waits on the virtual
    // clock until all have completed, and counts the failed ones.
    void ReadEveryDisk() {
        std::vector<ktest::SrbRequest*> reads;
        for (const simmpio::DiskView& view : views_) {
            auto* r = new ktest::SrbRequest;
            r->ReadWrite10(false, 0, 1);
            reads.push_back(r);
            ASSERT_TRUE(r->Start(view.diskDevice));
        }
        if (!ktest::DriveClockUntil([&reads] {
                return std::all_of(reads.begin(), reads.end(),
                                   [](ktest::SrbRequest* r) { return r->Ended(); });
            }))
            ADD_FAILURE() << "reads never completed";
        for (ktest::SrbRequest* r : reads) {
            if (!r->Ended()) {
                leftBehind_.push_back(r); // the test failed already
                continue;
            }
            failed_ += r->Wait() != STATUS_SUCCESS;
            delete r;
        }
    }

    // Reads to every disk, the clock moving on, for a while.
    void ReadFor(int64_t ms) {
        const int64_t end = NowMs() + ms;
        while (NowMs() < end) {
            ASSERT_NO_FATAL_FAILURE(ReadEveryDisk());
            simk::AdvanceMs(200);
        }
    }

    // Two rounds of MPIO's recovery poller, and no request meanwhile.
    void TwoPolls() {
        for (int round = 0; round < 2; round++) {
            simk::AdvanceMs(kPollMs);
            mpio_->WaitIdle();
        }
        simk::Settle();
    }

    // Each disk's paths: slot, state, whether MPIO holds it failed, and its
    // failover group's state.
    std::string States() const {
        std::ostringstream out;
        const std::vector<simmpio::DiskView> views = mpio_->Disks();
        for (size_t d = 0; d < views.size(); d++) {
            out << "disk" << d << ":";
            for (const simmpio::PathView& p : views[d].paths) {
                auto path = static_cast<PPathInfo>(p.dsmId);
                out << " slot" << path->PathNumber << " state " << ReadNoFence(&path->PathState)
                    << (p.failed ? " failed" : "") << " fog " << ReadNoFence(&path->Group->FogState) << ",";
            }
            out << " ";
        }
        return out.str();
    }

    size_t PathsNotOpen() const {
        size_t count = 0;
        for (PMPDISK disk : disks_)
            for (ULONG slot = 0; slot < disk->NextPathNumber; slot++)
                count += ReadNoFence(&disk->Paths[slot]->PathState) != PathOpen;
        return count;
    }

    void ExpectEveryPathInService() {
        for (PMPDISK disk : disks_)
            for (ULONG slot = 0; slot < disk->NextPathNumber; slot++) {
                PPathInfo path = disk->Paths[slot];
                ASSERT_NE(nullptr, path);
                EXPECT_EQ(PathOpen, ReadNoFence(&path->PathState)) << States();
                EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&path->Group->FogState)) << States();
            }
        for (const simmpio::DiskView& view : mpio_->Disks())
            for (const simmpio::PathView& p : view.paths)
                EXPECT_FALSE(p.failed) << States();
    }

    // Every link of the local host fails, one after another under reads,
    // stays down a while and comes back: the path that failed last on each
    // disk found no other to move to.
    void FailEveryLinkThenRestore() {
        const std::pair<uint32_t, uint32_t> links[] = {
            {Hba("fc0"), TargetPort("A0")},
            {Hba("fc0"), TargetPort("B0")},
            {Hba("iscsi0"), TargetPort("A1")},
            {Hba("iscsi0"), TargetPort("B1")},
        };
        for (auto [hba, port] : links) {
            storage_->SetLinkUp(hba, port, false);
            ASSERT_NO_FATAL_FAILURE(ReadFor(2000));
        }
        ASSERT_NO_FATAL_FAILURE(ReadFor(30000));
        EXPECT_EQ(16u, PathsNotOpen()) << States();
        for (auto [hba, port] : links)
            storage_->SetLinkUp(hba, port, true);
        TwoPolls();
        ExpectEveryPathInService();
        // And the disks are served again.
        failed_ = 0;
        ASSERT_NO_FATAL_FAILURE(ReadEveryDisk());
        EXPECT_EQ(0u, failed_);
    }

    std::vector<simmpio::DiskView> views_;
    std::vector<PMPDISK> disks_;
    std::vector<ktest::SrbRequest*> leftBehind_;
    size_t failed_ = 0;
};

// A target port or a controller that answers NOT READY (the target port is
// unavailable) while reads run, or one that is gone, and then returns.  The
// requests on its paths are retried on the same path until the driver's
// error count takes the path out of service; nothing tells MPIO, and only the
// verification of every path brings it back.
TEST_F(RecoveryTest, PathsThroughAPortOrControllerThatReturnsComeBack) {
    struct Row {
        const char* what;
        bool controller; // else a target port
        const char* name;
        simstor::ComponentState state;
    } rows[] = {
        {"target port A1 unavailable", false, "A1", simstor::ComponentState::Unavailable},
        {"target port B0 unavailable", false, "B0", simstor::ComponentState::Unavailable},
        {"controller A unavailable", true, "A", simstor::ComponentState::Unavailable},
        {"target port A1 gone", false, "A1", simstor::ComponentState::Gone},
        {"controller B gone", true, "B", simstor::ComponentState::Gone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto set = [&](simstor::ComponentState state) {
            if (row.controller)
                storage_->SetControllerState(Controller(row.name), state);
            else
                storage_->SetTargetPortState(TargetPort(row.name), state);
        };
        failed_ = 0;
        set(row.state);
        ASSERT_NO_FATAL_FAILURE(ReadFor(20000));
        EXPECT_EQ(0u, failed_) << "the other paths served every read";
        EXPECT_LT(0u, PathsNotOpen()) << "the fault took paths out of service: " << States();
        set(simstor::ComponentState::Up);
        TwoPolls();
        ExpectEveryPathInService();
    }
}

TEST_F(RecoveryTest, EveryPathOfTheDisksFailedThenRestoredComesBack) {
    FailEveryLinkThenRestore();
}

// The verification of every path asks the module to take back into service
// only the paths that come back: a disk carrying the cluster's key has it
// registered again through a returning path, and not, every round, through
// the paths that never left.
TEST_F(RecoveryTest, OnlyAReturningPathRegistersTheClustersKeyAgain) {
    PMPDISK disk = disks_[0];
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->ClusterKey = 0x0123456789ABCDEFull;
    disk->ClusterKeySet = 1;
    KeReleaseSpinLock(&disk->Lock, irql);
    auto registrations = [&] {
        size_t count = 0;
        for (const simmpio::PathView& p : views_[0].paths)
            for (const simstor::CommandRecord& r : storage_->CommandLog(p.portPath))
                count += !r.cdb.empty() && r.cdb[0] == SCSIOP_PERSISTENT_RESERVE_OUT;
        return count;
    };
    storage_->ClearCommandLogs();
    TwoPolls();
    EXPECT_EQ(0u, registrations()) << "every path stayed in service";

    storage_->SetLinkUp(Hba("iscsi0"), TargetPort("A1"), false);
    ASSERT_NO_FATAL_FAILURE(ReadFor(5000));
    EXPECT_LT(0u, PathsNotOpen()) << States();
    storage_->SetLinkUp(Hba("iscsi0"), TargetPort("A1"), true);
    storage_->ClearCommandLogs();
    TwoPolls();
    ExpectEveryPathInService();
    EXPECT_EQ(1u, registrations()) << "the path that came back";
}

// A disk left without a path its host knows to work keeps its requests
// waiting, as MPIO holds them once it has lost every path, until the poller
// finds a path that works again: a controller that came back but is not yet
// verified while the other controller's paths turn standby, or every link
// back before the next poll.  No path for 20 seconds ends the request.
TEST_F(RecoveryTest, RequestsWaitForAPathWhileTheDiskHasNone) {
    const uint32_t lunsAtHomeOnA[] = {*storage_->topology().FindLun("kt0"),
                                      *storage_->topology().FindLun("zqm0")};
    constexpr uint16_t kGroupB = 2;
    {
        SCOPED_TRACE("controller A back but unverified, B standby");
        storage_->SetControllerState(Controller("A"), simstor::ComponentState::Gone);
        ASSERT_NO_FATAL_FAILURE(ReadFor(5000));
        storage_->SetControllerState(Controller("A"), simstor::ComponentState::Up);
        for (uint32_t lun : lunsAtHomeOnA)
            storage_->SetAccessState(lun, kGroupB, simstor::AccessState::Standby);
        failed_ = 0;
        ASSERT_NO_FATAL_FAILURE(ReadEveryDisk());
        EXPECT_EQ(0u, failed_) << States();
        for (uint32_t lun : lunsAtHomeOnA)
            storage_->SetAccessState(lun, kGroupB, simstor::AccessState::ActiveNonOptimized);
        TwoPolls();
        ExpectEveryPathInService();
    }
    const std::pair<uint32_t, uint32_t> links[] = {
        {Hba("fc0"), TargetPort("A0")},
        {Hba("fc0"), TargetPort("B0")},
        {Hba("iscsi0"), TargetPort("A1")},
        {Hba("iscsi0"), TargetPort("B1")},
    };
    {
        SCOPED_TRACE("no path for good");
        for (auto [hba, port] : links)
            storage_->SetLinkUp(hba, port, false);
        failed_ = 0;
        const int64_t start = NowMs();
        ASSERT_NO_FATAL_FAILURE(ReadEveryDisk());
        EXPECT_EQ(views_.size(), failed_);
        EXPECT_GE(NowMs() - start, 20000);
        EXPECT_LE(NowMs() - start, 22000);
        EXPECT_EQ(16u, PathsNotOpen()) << States();
    }
    {
        SCOPED_TRACE("every link back before the next poll");
        for (auto [hba, port] : links)
            storage_->SetLinkUp(hba, port, true);
        failed_ = 0;
        ASSERT_NO_FATAL_FAILURE(ReadEveryDisk());
        EXPECT_EQ(0u, failed_) << States();
        TwoPolls();
        ExpectEveryPathInService();
    }
}

// The driver takes paths out of service on roads MPIO never hears of (its
// error count on a path it retries on, a failover), so a disk can be left
// with no path the driver will choose while MPIO holds none of them failed:
// a controller restored but not yet verified when the other one fails.  The
// disk's requests wait as they do when MPIO holds every path failed, and the
// verification of every path brings the driver's paths back within the
// period.
TEST_F(RecoveryTest, RequestsWaitWhileOnlyTheDriverHasEveryPathOutOfService) {
    auto registration = mpio_->RegistrationReceived();
    ASSERT_TRUE(registration);
    auto context = static_cast<PDsmContext>(registration->init.DsmContext);
    PMPDISK disk = disks_[0];
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    for (ULONG slot = 0; slot < disk->NextPathNumber; slot++)
        EXPECT_TRUE(GmPathManualOffline(context, disk, slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE));
    KeReleaseSpinLock(&disk->Lock, irql);
    ASSERT_EQ(4u, PathsNotOpen()) << States();
    const std::vector<simmpio::DiskView> disks = mpio_->Disks();
    for (const simmpio::PathView& p : disks[0].paths)
        ASSERT_FALSE(p.failed) << "MPIO was told nothing: " << States();

    failed_ = 0;
    const int64_t start = NowMs();
    ASSERT_NO_FATAL_FAILURE(ReadEveryDisk());
    EXPECT_EQ(0u, failed_) << States();
    EXPECT_LE(NowMs() - start, kPollMs + 1000) << "served once the next verification brought a path back";
    ExpectEveryPathInService();
}

// MPIO on its defaults, without the verification of every path: its own
// recovery still brings back the paths the module gave up, the last one
// included, for which the module found no path to move to.
class MpioRecoveryTest : public RecoveryTest {
protected:
    simmpio::Options MpioOptions() const override { return {}; }
};

TEST_F(MpioRecoveryTest, EveryPathOfTheDisksFailedThenRestoredComesBack) {
    FailEveryLinkThenRestore();
}

} // namespace

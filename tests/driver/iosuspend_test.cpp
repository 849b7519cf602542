// The disk's I/O suspension on the virtual clock: the resume timer and its
// delays while the I/O gate is held, arming once, a run that finds the I/O
// already resumed, the gate's one holder, and the resume reaching MPIO.
//
//   local host                          array "korval"
//     fc0    (port 2) -- A0, B0           kt0: four paths, slots 0..3
//     iscsi0 (port 3) -- A1, B1
#include "verify_fixture.h"

#include "iosuspend.h"
#include "manual.h"
#include "mpio_fixture.h"

#include <atomic>
#include <thread>

namespace {

using verify_test::VerifyTest;

class IoSuspendTest : public VerifyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(VerifyTest::SetUp());
        std::vector<PPathInfo> paths = ClaimLun("kt0");
        for (PPathInfo path : paths)
            Activate(path);
        disk_ = paths[0]->Disk;
        printed_.clear();
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        // A timer left armed by a failed test must not run on a freed disk.
        KeCancelTimer(&disk_->ResumeTimer);
        KeFlushQueuedDpcs();
        VerifyTest::TearDown();
    }

    void Suspend() {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        disk_->IoSuspended = 1;
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    UCHAR Suspended() {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        UCHAR suspended = disk_->IoSuspended;
        KeReleaseSpinLock(&disk_->Lock, irql);
        return suspended;
    }

    ULONG Runs() const { return disk_->ResumeRunCount; }

    // One virtual second, and every DPC it makes due has run.
    static void Second() {
        simk::AdvanceMs(1000);
        simk::Settle();
    }

    PMPDISK disk_ = NULL;
};

// The gate is taken before the timer is armed and freed `heldFor` seconds
// later; each second the runs of the DPC and the suspension are looked at.
TEST_F(IoSuspendTest, TheResumeWaitsForTheGateAtMostFifteenSeconds) {
    struct Row {
        const char* name;
        int heldFor; // seconds; 0: the gate is never taken
        std::vector<int> runsAt;
        int resumedAt;
    } rows[] = {
        {"gate free", 0, {5}, 5},
        {"held 3 s", 3, {5}, 5},
        {"held 6 s", 6, {5, 7}, 7},
        {"held 8 s", 8, {5, 7, 9}, 9},
        {"held 12 s", 12, {5, 7, 9, 11, 13}, 13},
        {"held 14 s", 14, {5, 7, 9, 11, 13, 15}, 15},
        {"held 40 s", 40, {5, 7, 9, 11, 13, 15}, 15},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        printed_.clear();
        if (row.heldFor != 0)
            GmBlockIO(context_, disk_);
        Suspend();
        GmStartResumeIOTimer(context_, disk_);
        EXPECT_TRUE(Printed("GmStartResumeIOTimer: " + std::string(disk_->MpdName) +
                            ", IO will be resumed in 5 seconds."));
        EXPECT_EQ(1, disk_->ResumeTimerArmed);
        std::vector<int> runsAt;
        int resumedAt = -1;
        ULONG runs = 0;
        for (int second = 1; second <= 45; second++) {
            Second();
            if (Runs() != runs) {
                EXPECT_EQ(runs + 1, Runs()) << "at " << second << " s";
                runs = Runs();
                runsAt.push_back(second);
            }
            if (resumedAt < 0 && Suspended() == 0)
                resumedAt = second;
            if (second == row.heldFor)
                GmUnblockIO(context_, disk_);
        }
        EXPECT_EQ(row.runsAt, runsAt);
        EXPECT_EQ(row.resumedAt, resumedAt);
        EXPECT_EQ(0, disk_->ResumeTimerArmed);
        EXPECT_EQ(0, ReadNoFence(&disk_->BlockIoCount));
        EXPECT_TRUE(Printed("GmResumeIODpc: " + std::string(disk_->MpdName) + ", IO resumed."));
        EXPECT_EQ(row.runsAt.size() > 1, Printed("failover still in process, delay another 2 seconds."));
        // Resumed through MPIO (which these tests do not run: its status shows).
        EXPECT_TRUE(Printed(", IO resumed, status c000000e."));
    }
}

TEST_F(IoSuspendTest, ArmingTwiceArmsOnce) {
    Suspend();
    GmStartResumeIOTimer(context_, disk_);
    for (int second = 1; second <= 3; second++)
        Second();
    GmStartResumeIOTimer(context_, disk_); // still armed: the first due time stands
    Second();
    EXPECT_EQ(1, Suspended());
    Second();
    EXPECT_EQ(0, Suspended()) << "resumed 5 s after the first arming";
    EXPECT_EQ(1u, Runs());
    for (int second = 6; second <= 20; second++)
        Second();
    EXPECT_EQ(1u, Runs()) << "one timer, one run";
    EXPECT_TRUE(Printed("IO will be resumed in 5 seconds.")); // gathers what was printed
    size_t arms = 0;
    for (size_t at = printed_.find("IO will be resumed in"); at != std::string::npos;
         at = printed_.find("IO will be resumed in", at + 1))
        arms++;
    EXPECT_EQ(1u, arms);
}

TEST_F(IoSuspendTest, NothingIsArmedForADiskNotSuspended) {
    GmStartResumeIOTimer(context_, disk_);
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
    for (int second = 1; second <= 6; second++)
        Second();
    EXPECT_EQ(0u, Runs());
    EXPECT_FALSE(Printed("GmStartResumeIOTimer"));
    EXPECT_FALSE(Printed("GmResumeIODpc"));
}

// I/O resumed by someone else before the timer ran: the run disarms the
// timer and resumes nothing; the next suspension arms it again.
TEST_F(IoSuspendTest, ARunFindingIoResumedLeavesTheTimerForTheNextSuspension) {
    Suspend();
    GmStartResumeIOTimer(context_, disk_);
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    disk_->IoSuspended = 0;
    KeReleaseSpinLock(&disk_->Lock, irql);
    for (int second = 1; second <= 5; second++)
        Second();
    EXPECT_EQ(1u, Runs());
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
    EXPECT_TRUE(Printed("GmResumeIODpc: " + std::string(disk_->MpdName) + ", IO not suspended."));
    EXPECT_FALSE(Printed("IO resumed")) << "MPIO is not asked";

    printed_.clear();
    Suspend();
    GmStartResumeIOTimer(context_, disk_);
    EXPECT_EQ(1, disk_->ResumeTimerArmed);
    EXPECT_EQ(0u, Runs()) << "the count starts again";
    for (int second = 1; second <= 5; second++)
        Second();
    EXPECT_EQ(0, Suspended());
    EXPECT_TRUE(Printed("GmResumeIODpc: " + std::string(disk_->MpdName) + ", IO resumed."));
}

// A removal or unload disarms the timer under the disk's lock and cancels it;
// a run that had already started then arms nothing again.
TEST_F(IoSuspendTest, ARunOfADisarmedTimerArmsNothingAgain) {
    GmBlockIO(context_, disk_);
    Suspend();
    GmStartResumeIOTimer(context_, disk_);
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    disk_->ResumeTimerArmed = 0;
    KeCancelTimer(&disk_->ResumeTimer);
    KeReleaseSpinLock(&disk_->Lock, irql);
    // The run that was already under way.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    GmResumeIODpc(&disk_->ResumeDpc, &disk_->ResumeDpcContext, NULL, NULL);
    KeLowerIrql(irql);
    for (int second = 1; second <= 20; second++)
        Second();
    EXPECT_EQ(0u, Runs());
    EXPECT_EQ(1, Suspended()) << "the canceller owns the suspension";
    EXPECT_FALSE(Printed("GmResumeIODpc"));
    GmUnblockIO(context_, disk_);
}

TEST_F(IoSuspendTest, TheGateHasOneHolderAtATime) {
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> taken{0};
    auto worker = [&] {
        for (int i = 0; i < 200; i++) {
            GmBlockIO(context_, disk_);
            int now = ++holders;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            EXPECT_EQ(1, ReadNoFence(&disk_->BlockIoCount));
            std::this_thread::yield();
            --holders;
            ++taken;
            GmUnblockIO(context_, disk_);
        }
    };
    std::thread a(worker), b(worker), c(worker);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(1, most.load());
    EXPECT_EQ(600, taken.load());
    EXPECT_EQ(0, ReadNoFence(&disk_->BlockIoCount));
    EXPECT_EQ(1, KeReadStateEvent(&disk_->IoGate)) << "free: signalled";
    EXPECT_TRUE(Printed("@@@@@@@@@@@@@@@@@@ IO Blocked @@@@@@@@@@@@@@@@@@ BlockIoCount = 0 Tag "));
    EXPECT_TRUE(Printed("################## IO UnBlocked ################## BlockIoCount = 1 Tag "));
}

// The throttle road's choice of path when none is Open: a Closing path
// before a Dead one, wherever their slots are; none at all fails.
TEST_F(IoSuspendTest, ThrottleGoesThroughClosingBeforeDead) {
    for (ULONG slot = 0; slot < 4; slot++) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        EXPECT_TRUE(GmPathManualOffline(context_, disk_, slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE));
        KeReleaseSpinLock(&disk_->Lock, irql);
    }
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmThrottleResumeIO(context_, disk_, TRUE, 3));
    EXPECT_TRUE(Printed("use dead path 0 to throttle/resume IO."));
    printed_.clear();
    EXPECT_EQ(STATUS_SUCCESS, GmRemovePending(context_, disk_->Paths[2]));
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmThrottleResumeIO(context_, disk_, TRUE, 0));
    EXPECT_TRUE(Printed("use closing path 2 to throttle/resume IO."));
    EXPECT_FALSE(Printed("use dead path"));
}

// The resume reaches MPIO: the disk's requests are held while it is
// throttled and go on when the timer resumes it.
class IoSuspendMachineTest : public driver_test::MpioMachineTest {};

TEST_F(IoSuspendMachineTest, TheTimerResumesTheDiskInMpio) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    auto registration = mpio_->RegistrationReceived();
    ASSERT_TRUE(registration.has_value());
    auto context = static_cast<PDsmContext>(registration->init.DsmContext);
    ASSERT_FALSE(IsListEmpty(&context->DiskList));
    PMPDISK disk = CONTAINING_RECORD(context->DiskList.Flink, MPDISK, Link);
    auto view = [&] {
        for (const simmpio::DiskView& v : mpio_->Disks())
            if (v.serialNumber == disk->SerialNumber)
                return v;
        return simmpio::DiskView{};
    };

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->IoSuspended = 1;
    KeReleaseSpinLock(&disk->Lock, irql);
    EXPECT_EQ(STATUS_SUCCESS, GmThrottleResumeIO(context, disk, TRUE, GM_NO_PATH));
    GmStartResumeIOTimer(context, disk);
    EXPECT_TRUE(view().throttled);
    simk::AdvanceMs(4999);
    simk::Settle();
    EXPECT_TRUE(view().throttled);
    simk::AdvanceMs(1);
    simk::Settle();
    mpio_->WaitIdle();
    simmpio::DiskView after = view();
    EXPECT_FALSE(after.throttled);
    EXPECT_EQ(1u, after.throttles);
    EXPECT_EQ(1u, after.resumes);
    EXPECT_EQ(0, disk->IoSuspended);
}

// Unloading with the resume timer armed and the gate held: the timer is
// cancelled with the context, nothing is left and nothing runs later.
TEST_F(IoSuspendMachineTest, UnloadWithAnArmedTimerLeavesNothing) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    auto context = static_cast<PDsmContext>(mpio_->RegistrationReceived()->init.DsmContext);
    PMPDISK disk = CONTAINING_RECORD(context->DiskList.Flink, MPDISK, Link);
    GmBlockIO(context, disk);
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->IoSuspended = 1;
    KeReleaseSpinLock(&disk->Lock, irql);
    GmStartResumeIOTimer(context, disk);
    simk::AdvanceMs(5000); // one delay: the timer is armed again for 2 s
    simk::Settle();
    EXPECT_EQ(1u, disk->ResumeRunCount);
    EXPECT_EQ(mpio_->UnloadDsm(), "");
    simk::AdvanceMs(20000);
    simk::Settle();
}

} // namespace

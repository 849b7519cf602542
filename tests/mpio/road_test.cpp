// MPIO's request road with the fake module: throttle holds new requests and
// retries and a resume sends them on in order, the retry cap, invalidation
// and the verification that brings a group back, and the request journal.
//
//  local host                          array "korval"
//    fc0    (port 2) -- A0, B0           kt0 kt1 zqm0 zqm1, four paths each;
//    iscsi0 (port 3) -- A1, B1           one fake group per (port, target)
//  the fake chooses the newest path of a disk (iscsi0-B1), or with
//  avoidFailedPaths the newest that has not failed.
#include "mpio_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace {

using mpio_test::MpioTest;
using mpio_test::TestUnitReady;
using simmpio::DiskView;
using simmpio::JournalEvent;
using simmpio::JournalKind;
using simmpio::RequestJournal;

class RoadTest : public MpioTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        mpio_->ClearJournal();
    }

    void Notify(const DiskView& d, ULONG type) {
        NTSTATUS status = STATUS_PENDING;
        DsmNotification(fakedsm::S().mpioContext, type, d.paths.front().dsmId,
                        type == DSM_NOTIFY_THROTTLE_IO ? 0 : 1, &status, 0);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }

    // The journals of one disk's requests, ended ones first.
    std::vector<RequestJournal> JournalOf(ULONG diskNumber) {
        std::vector<RequestJournal> out;
        for (const RequestJournal& j : mpio_->Journal())
            if (j.diskNumber == diskNumber)
                out.push_back(j);
        return out;
    }

    static std::vector<JournalKind> Kinds(const RequestJournal& j) {
        std::vector<JournalKind> kinds;
        for (const JournalEvent& e : j.events)
            kinds.push_back(e.kind);
        return kinds;
    }

    // Every command of one opcode on the LUN fails with a medium error, on
    // every path, until the test ends.
    void FailEveryCommand(const std::string& lun, uint8_t opcode) {
        simstor::FaultRule rule;
        rule.match.lun = Lun(lun);
        rule.match.opcode = opcode;
        rule.count = simstor::FaultCount::UntilRestored();
        rule.action = simstor::FaultAction::Sense(simstor::SenseCode{0x03, 0x11, 0x00});
        storage_->faults().Add(rule);
    }
};

TEST_F(RoadTest, TheDefaultRetryCapIs64) {
    EXPECT_EQ(simmpio::Options{}.maxRetries, 64u);
}

// One request that fails with a unit attention and is retried once: every
// step in the journal, in order.
TEST_F(RoadTest, TheJournalKeepsEveryStepOfARetriedRequest) {
    DiskView d = mpio_->Disks()[0];
    const simmpio::PathView chosen = d.paths.back();
    storage_->QueueUnitAttention(chosen.portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    fakedsm::S().knobs.failFirstRequestOnce = true;
    fakedsm::S().knobs.retryInterval = 0;
    EXPECT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
    std::vector<RequestJournal> journal = JournalOf(d.diskNumber);
    ASSERT_EQ(journal.size(), 1u);
    const RequestJournal& j = journal[0];
    EXPECT_TRUE(j.ended);
    EXPECT_EQ(j.status, STATUS_SUCCESS);
    EXPECT_EQ(j.retries, 1u);
    EXPECT_EQ(j.majorFunction, IRP_MJ_SCSI);
    EXPECT_EQ(j.opcode, 0x00);
    std::vector<JournalKind> expected = {
        JournalKind::Categorized,   JournalKind::SetCompletion, JournalKind::Sent,
        JournalKind::QueueReleased, JournalKind::Interpreted,   JournalKind::RetryScheduled,
        JournalKind::Categorized,   JournalKind::Sent,          JournalKind::Completed};
    EXPECT_EQ(Kinds(j), expected);
    JournalEvent categorized = j.Of(JournalKind::Categorized)[0];
    EXPECT_EQ(categorized.value, (ULONG)DSM_PATH_SET);
    EXPECT_EQ(categorized.pathId, chosen.pathId);
    JournalEvent interpreted = j.Of(JournalKind::Interpreted)[0];
    EXPECT_EQ(interpreted.value, 0u);
    EXPECT_TRUE(interpreted.retry);
    EXPECT_EQ(interpreted.interval, 0u);
    EXPECT_EQ(interpreted.dsmId, chosen.dsmId);
    EXPECT_EQ(j.Of(JournalKind::QueueReleased)[0].dsmId, chosen.dsmId);
    EXPECT_EQ(j.AttemptPaths(), (std::vector<PVOID>{chosen.pathId, chosen.pathId}));
    EXPECT_TRUE(j.Of(JournalKind::Invalidated).empty());
    // Sequences grow along the journal.
    for (size_t i = 1; i < j.events.size(); ++i)
        EXPECT_LT(j.events[i - 1].sequence, j.events[i].sequence);
}

// In the load-balance mode a retry's path comes from DsmLBGetPath (the fake's
// first path), the request keeping its context.
TEST_F(RoadTest, ARetryCanTakeItsPathFromLBGetPath) {
    mpio_->options().retryThroughLBGetPath = true;
    DiskView d = mpio_->Disks()[3];
    storage_->QueueUnitAttention(d.paths.back().portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    fakedsm::S().knobs.failFirstRequestOnce = true;
    fakedsm::S().knobs.retryInterval = 0;
    const ULONG sets = fakedsm::S().setCompletions;
    EXPECT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
    const RequestJournal j = JournalOf(d.diskNumber).at(0);
    EXPECT_EQ(j.AttemptPaths(), (std::vector<PVOID>{d.paths.back().pathId, d.paths.front().pathId}));
    EXPECT_EQ(j.Of(JournalKind::Categorized).size(), 1u);
    ASSERT_EQ(j.Of(JournalKind::LoadBalanced).size(), 1u);
    EXPECT_EQ(j.Of(JournalKind::LoadBalanced)[0].pathId, d.paths.front().pathId);
    EXPECT_EQ(fakedsm::S().setCompletions, sets + 1) << "one context for both attempts";
}

// The path the module named leaves before MPIO sends the request down it:
// its removal is over by then, or has begun (the module is being told, and
// nothing is out on the path).  The request is offered to the module again,
// with the paths left, and goes down one of them; the leaving path is never
// offered again.  Also for a retry whose path comes from DsmLBGetPath.
TEST_F(RoadTest, ARequestWhosePathLeavesBeforeItIsSentGoesDownAPathLeft) {
    struct Row {
        const char* name;
        bool removalDone;
        bool throughLBGetPath;
    } rows[] = {
        {"removal over", true, false},
        {"removal begun", false, false},
        {"retry from DsmLBGetPath, removal over", true, true},
    };
    for (size_t n = 0; n < std::size(rows); ++n) {
        const Row& row = rows[n];
        SCOPED_TRACE(row.name);
        mpio_->ClearJournal();
        const DiskView d = mpio_->Disks()[n];
        ASSERT_EQ(d.paths.size(), 4u);
        // The fake categorizes to the newest path, DsmLBGetPath answers the first.
        const simmpio::PathView leaving = row.throughLBGetPath ? d.paths.front() : d.paths.back();
        const simmpio::PathView taken = row.throughLBGetPath ? d.paths[1] : d.paths[2];
        mpio_->options().retryThroughLBGetPath = row.throughLBGetPath;
        if (row.throughLBGetPath) {
            storage_->QueueUnitAttention(d.paths.back().portPath, simstor::SenseCode{0x06, 0x29, 0x00});
            fakedsm::S().knobs.failFirstRequestOnce = true;
            fakedsm::S().knobs.retryInterval = 0;
        }
        std::atomic<bool> pending{false}, release{false};
        if (!row.removalDone)
            fakedsm::S().knobs.atRemovePending = [&] {
                pending = true;
                while (!release)
                    std::this_thread::yield();
            };
        std::thread remover;
        int named = 0;
        // Runs where MPIO dispatches: the test's thread, or a DPC for a retry. The removal runs at
        // PASSIVE_LEVEL on its own thread.
        mpio_->options().afterPathChoice = [&] {
            if (++named != (row.throughLBGetPath ? 2 : 1))
                return;
            remover = std::thread([&] { EXPECT_TRUE(port_->RemovePath(leaving.portPath)); });
            if (row.removalDone)
                remover.join();
            while (!row.removalDone && !pending)
                std::this_thread::yield();
        };
        EXPECT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
        mpio_->options().afterPathChoice = nullptr;
        mpio_->options().retryThroughLBGetPath = false;
        release = true;
        if (remover.joinable())
            remover.join();

        const RequestJournal j = JournalOf(d.diskNumber).at(0);
        const std::vector<JournalEvent> left = j.Of(JournalKind::PathLeft);
        EXPECT_EQ(left.size(), 1u);
        for (const JournalEvent& e : left)
            EXPECT_EQ(e.pathId, leaving.pathId);
        const JournalKind choice =
            row.throughLBGetPath ? JournalKind::LoadBalanced : JournalKind::Categorized;
        std::vector<PVOID> chosen;
        for (const JournalEvent& e : j.Of(choice))
            chosen.push_back(e.pathId);
        EXPECT_EQ(chosen, (std::vector<PVOID>{leaving.pathId, taken.pathId})) << "then from the paths left";
        const std::vector<PVOID> attempts = row.throughLBGetPath
                                                ? std::vector<PVOID>{d.paths.back().pathId, taken.pathId}
                                                : std::vector<PVOID>{taken.pathId};
        EXPECT_EQ(j.AttemptPaths(), attempts);
        EXPECT_EQ(mpio_->Disks()[n].paths.size(), 3u);
    }
}

TEST_F(RoadTest, TheJournalOfAHandledRequestNamesThePathThatCarriedIt) {
    DiskView d = mpio_->Disks()[2];
    EXPECT_EQ(Ioctl(d.diskDevice, fakedsm::PS_WINDOWS_GET_LUN_ID, nullptr, 0).Status, STATUS_SUCCESS);
    const RequestJournal j = JournalOf(d.diskNumber).at(0);
    EXPECT_EQ(j.ioctl, fakedsm::PS_WINDOWS_GET_LUN_ID);
    std::vector<JournalKind> expected = {JournalKind::Categorized, JournalKind::Handled,
                                         JournalKind::Completed};
    EXPECT_EQ(Kinds(j), expected);
    EXPECT_EQ(j.events[0].value, (ULONG)DSM_WILL_HANDLE);
    EXPECT_EQ(j.events[1].status, STATUS_SUCCESS);
    EXPECT_EQ(j.events[1].dsmId, d.paths.front().dsmId);
}

TEST_F(RoadTest, AJournalOfNoRequestsKeepsNothing) {
    mpio_->options().journalRequests = 0;
    EXPECT_EQ(mpio_test::SendTestUnitReady(mpio_->Disks()[0].diskDevice), STATUS_SUCCESS);
    EXPECT_TRUE(mpio_->Journal().empty());
}

// The journal keeps the newest requests up to its limit, in the order they
// ended, however many came before; a lowered limit drops the oldest at once.
TEST_F(RoadTest, TheJournalKeepsTheNewestUpToItsLimit) {
    DiskView d = mpio_->Disks()[0];
    for (size_t limit : {1u, 3u, 20u, 40u}) {
        SCOPED_TRACE(limit);
        mpio_->options().journalRequests = limit;
        mpio_->ClearJournal();
        for (int i = 0; i < 45; ++i)
            ASSERT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
        std::vector<RequestJournal> journal = JournalOf(d.diskNumber);
        ASSERT_EQ(journal.size(), limit);
        for (size_t i = 1; i < journal.size(); ++i)
            EXPECT_EQ(journal[i].serial, journal[i - 1].serial + 1);
        // Each kept journal has its own events, none left over from a request whose place it took.
        for (const RequestJournal& j : journal) {
            EXPECT_TRUE(j.ended);
            EXPECT_EQ(j.Of(JournalKind::Completed).size(), 1u);
            EXPECT_EQ(j.Of(JournalKind::Categorized).size(), 1u);
        }
    }
    mpio_->options().journalRequests = 2;
    ASSERT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
    EXPECT_EQ(JournalOf(d.diskNumber).size(), 2u);
}

// The module asks for a retry of every failure; MPIO stops at its cap and
// ends the request with the module's status, its completion called once.
TEST_F(RoadTest, RetriesStopAtTheCap) {
    fakedsm::S().knobs.retryErrors = true;
    fakedsm::S().knobs.retryInterval = 0;
    FailEveryCommand("kt1", 0x00);
    DiskView d = mpio_->Disks()[1];
    for (ULONG cap : {0u, 1u, 3u, 64u}) {
        SCOPED_TRACE(cap);
        mpio_->options().maxRetries = cap;
        mpio_->ClearJournal();
        const ULONG completions = fakedsm::S().completions;
        EXPECT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_IO_DEVICE_ERROR);
        std::vector<RequestJournal> journal = JournalOf(d.diskNumber);
        ASSERT_EQ(journal.size(), 1u);
        const RequestJournal& j = journal[0];
        EXPECT_EQ(j.retries, cap);
        EXPECT_EQ(j.AttemptPaths().size(), cap + 1);
        EXPECT_EQ(j.Of(JournalKind::Interpreted).size(), cap + 1) << "the last failure is interpreted too";
        EXPECT_EQ(j.Of(JournalKind::RetryScheduled).size(), cap);
        EXPECT_EQ(j.Of(JournalKind::RetryCapped).size(), 1u);
        EXPECT_EQ(j.Of(JournalKind::QueueReleased).size(), cap + 1);
        EXPECT_EQ(j.status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(fakedsm::S().completions, completions + 1);
    }
}

// Throttled: new requests and a retry that comes due are held; the resume
// sends them on, oldest held first, and nothing ends before it.
TEST_F(RoadTest, ThrottleHoldsAndResumeSendsOnInOrder) {
    DiskView d = mpio_->Disks()[1];
    storage_->QueueUnitAttention(d.paths.back().portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    fakedsm::S().knobs.failFirstRequestOnce = true; // 2 s
    TestUnitReady retried, first, second;
    retried.Start(d.diskDevice);
    ASSERT_EQ(mpio_->Disks()[1].retryingRequests, 1u);
    Notify(d, DSM_NOTIFY_THROTTLE_IO);
    first.Start(d.diskDevice);
    second.Start(d.diskDevice);
    EXPECT_EQ(mpio_->Disks()[1].heldRequests, 2u);
    simk::AdvanceMs(2000);
    simk::Settle();
    EXPECT_EQ(mpio_->Disks()[1].heldRequests, 3u) << "the retry came due and is held too";
    EXPECT_EQ(mpio_->Disks()[1].retryingRequests, 0u);
    EXPECT_FALSE(retried.Ended());
    EXPECT_FALSE(first.Ended());
    EXPECT_FALSE(second.Ended());

    Notify(d, DSM_NOTIFY_RESUME_IO);
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(retried.Wait(), STATUS_SUCCESS);
    mpio_->WaitIdle();
    EXPECT_EQ(mpio_->Disks()[1].heldRequests, 0u);

    std::vector<RequestJournal> journal = JournalOf(d.diskNumber);
    ASSERT_EQ(journal.size(), 3u);
    std::sort(journal.begin(), journal.end(),
              [](const RequestJournal& a, const RequestJournal& b) { return a.serial < b.serial; });
    // Arrival order: retried, first, second; release order: first, second, retried.
    auto released = [](const RequestJournal& j) {
        std::vector<JournalEvent> r = j.Of(JournalKind::Released);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? 0 : r[0].sequence;
    };
    EXPECT_LT(released(journal[1]), released(journal[2]));
    EXPECT_LT(released(journal[2]), released(journal[0]));
    for (const RequestJournal& j : journal) {
        EXPECT_EQ(j.Of(JournalKind::Held).size(), 1u) << j.serial;
        EXPECT_EQ(j.Of(JournalKind::Resumed).size(), 1u) << j.serial;
        EXPECT_EQ(j.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(journal[0].Of(JournalKind::Throttled).size(), 1u) << "live when the throttle came";
    EXPECT_TRUE(journal[1].Of(JournalKind::Throttled).empty()) << "arrived after it";
}

// Many requests live at once (held by a throttle, so the SRB table grows
// while it holds them): each is found by its SRB from its completion context
// on, and by none once it has ended.
TEST_F(RoadTest, EveryLiveRequestIsFoundByItsSrb) {
    DiskView d = mpio_->Disks()[3];
    Notify(d, DSM_NOTIFY_THROTTLE_IO);
    std::vector<std::unique_ptr<TestUnitReady>> requests;
    for (int i = 0; i < 2000; ++i) {
        requests.push_back(std::make_unique<TestUnitReady>());
        requests.back()->Start(d.diskDevice);
    }
    EXPECT_EQ(mpio_->Disks()[3].heldRequests, requests.size());
    size_t categorized, completed;
    {
        std::lock_guard<std::mutex> guard(fakedsm::S().mu);
        categorized = fakedsm::S().contextAtCategorize.size();
        completed = fakedsm::S().contextAtCompletion.size();
    }
    Notify(d, DSM_NOTIFY_RESUME_IO);
    for (auto& r : requests)
        EXPECT_EQ(r->Wait(), STATUS_SUCCESS);
    std::lock_guard<std::mutex> guard(fakedsm::S().mu);
    const std::vector<bool>& atCategorize = fakedsm::S().contextAtCategorize;
    const std::vector<bool>& atCompletion = fakedsm::S().contextAtCompletion;
    ASSERT_EQ(atCategorize.size(), categorized + requests.size());
    ASSERT_EQ(atCompletion.size(), completed + requests.size());
    EXPECT_EQ(std::count(atCategorize.begin() + categorized, atCategorize.end(), true), 0)
        << "no context before DsmSetCompletion";
    EXPECT_EQ(std::count(atCompletion.begin() + completed, atCompletion.end(), false), 0)
        << "each its own context";
    for (auto& r : requests)
        EXPECT_EQ(DsmGetContextFromSrb(&r->srb), nullptr);
}

// A throttle during the sending on stops it; the rest wait for the next resume.
TEST_F(RoadTest, AThrottleAgainKeepsTheRestHeld) {
    DiskView d = mpio_->Disks()[2];
    Notify(d, DSM_NOTIFY_THROTTLE_IO);
    TestUnitReady a, b;
    a.Start(d.diskDevice);
    b.Start(d.diskDevice);
    Notify(d, DSM_NOTIFY_RESUME_IO);
    Notify(d, DSM_NOTIFY_THROTTLE_IO);
    mpio_->WaitIdle();
    size_t ended = (a.Ended() ? 1 : 0) + (b.Ended() ? 1 : 0);
    EXPECT_EQ(ended + mpio_->Disks()[2].heldRequests, 2u);
    Notify(d, DSM_NOTIFY_RESUME_IO);
    EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(b.Wait(), STATUS_SUCCESS);
}

// DSM_FATAL_ERROR: MPIO invalidates the failed path's group; on success every
// path of that group (on every disk) is held as failed until the poller
// verifies it and the module calls it active.  The path the error came from
// is held so whatever became of the invalidation, and also when a detail
// (no path left) asked for none: the module gave it up, and only the poller
// asks about it again.
TEST_F(RoadTest, AnInvalidatedGroupIsVerifiedBackByThePoller) {
    struct Row {
        const char* name;
        ULONG detail;
        bool invalidateSucceeds;
        bool active;
        size_t invalidations;
        size_t failedAfterFailure;
        size_t failedAfterPoll;
    } rows[] = {
        {"invalidated, comes back", 0, true, true, 1, 4, 0},
        {"invalidated, not active", 0, true, false, 1, 4, 4},
        {"invalidation refused: the failed path alone", 0, false, true, 1, 1, 0},
        {"invalidation refused, not active", 0, false, false, 1, 1, 1},
        {"no path left: no invalidation, the failed path alone", 4, true, true, 0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fakedsm::Knobs& k = fakedsm::S().knobs;
        k.fatalErrors = true;
        k.fatalDetail = row.detail;
        k.retryErrors = true;
        k.retryInterval = 0;
        k.invalidateSucceeds = row.invalidateSucceeds;
        k.inactivePaths = !row.active;
        mpio_->ClearJournal();
        DiskView d = mpio_->Disks()[0];
        const simmpio::PathView chosen = d.paths.back();
        // Fail once on the chosen path, then succeed on the same one (the fake
        // does not avoid it).
        storage_->QueueUnitAttention(chosen.portPath, simstor::SenseCode{0x06, 0x29, 0x00});
        EXPECT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS);
        k.retryErrors = false;
        std::vector<JournalEvent> invalidated = JournalOf(d.diskNumber).at(0).Of(JournalKind::Invalidated);
        ASSERT_EQ(invalidated.size(), row.invalidations);
        if (row.invalidations != 0) {
            EXPECT_EQ(invalidated[0].pathId, chosen.pathId);
            EXPECT_EQ(NT_SUCCESS(invalidated[0].status), row.invalidateSucceeds);
        }

        auto failed = [&] {
            size_t n = 0;
            for (const DiskView& v : mpio_->Disks())
                for (const auto& p : v.paths) {
                    if (p.failed) {
                        EXPECT_EQ(p.pathId, chosen.pathId) << "only the failed group";
                    }
                    n += p.failed;
                }
            return n;
        };
        EXPECT_EQ(failed(), row.failedAfterFailure);
        size_t verifies = fakedsm::CallsNamed("PathVerify").size();
        size_t actives = fakedsm::CallsNamed("IsPathActive").size();
        mpio_->PollFailedPaths();
        EXPECT_EQ(fakedsm::CallsNamed("PathVerify").size(), verifies + row.failedAfterFailure);
        EXPECT_EQ(fakedsm::CallsNamed("IsPathActive").size(), actives + row.failedAfterFailure)
            << "asked after each successful verification";
        EXPECT_EQ(failed(), row.failedAfterPoll);
        // Whatever is left comes back for the next row.
        k.inactivePaths = false;
        mpio_->PollFailedPaths();
        EXPECT_EQ(failed(), 0u);
    }
}

// A module that finds no path for a request says so at categorizing with
// STATUS_NO_SUCH_DEVICE, also while MPIO holds none of the disk's paths
// failed (the module took them out of service itself): MPIO holds the
// request and offers it again every noPathRetryMs, as it does for a disk
// whose every path it holds failed.  Any other refusal ends it at once.
TEST_F(RoadTest, CategorizeFindingNoPathHoldsTheRequestAndARefusalEndsIt) {
    struct Row {
        const char* name;
        NTSTATUS refusal;
        bool held;
    } rows[] = {
        {"no path", STATUS_NO_SUCH_DEVICE, true},
        {"refused", STATUS_INVALID_DEVICE_REQUEST, false},
        {"refused, busy", STATUS_DEVICE_BUSY, false},
    };
    mpio_->options().pdoRemovePeriodMs = 20000;
    const LONGLONG retryMs = mpio_->options().noPathRetryMs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mpio_->ClearJournal();
        const DiskView d = mpio_->Disks()[0];
        for (const auto& p : d.paths)
            ASSERT_FALSE(p.failed);
        fakedsm::S().knobs.categorizeError = row.refusal;
        TestUnitReady tur;
        const LONGLONG start = simk::Now();
        ASSERT_TRUE(tur.Start(d.diskDevice));
        if (row.held) {
            // Offered again while the module still finds none, then once it has one.
            simk::Settle();
            EXPECT_FALSE(tur.Ended());
            simk::AdvanceMs(static_cast<uint64_t>(retryMs));
            simk::Settle();
            EXPECT_FALSE(tur.Ended());
            fakedsm::S().knobs.categorizeError = STATUS_SUCCESS;
        }
        ASSERT_TRUE(ktest::DriveClockUntil([&tur] { return tur.Ended(); }));
        fakedsm::S().knobs.categorizeError = STATUS_SUCCESS;
        EXPECT_EQ(tur.Wait(), row.held ? STATUS_SUCCESS : row.refusal);
        const RequestJournal j = JournalOf(d.diskNumber).at(0);
        EXPECT_EQ(j.Of(JournalKind::WaitingForPath).size(), row.held ? 2u : 0u);
        EXPECT_EQ(j.Of(JournalKind::Categorized).size(), row.held ? 3u : 1u);
        EXPECT_EQ(simk::Now() - start, row.held ? 2 * retryMs * 10000 : 0);
    }
}

// Every path is verified; only one coming back from failed is asked whether
// it is active (a path in service that verifies stays in service, and the
// module is not asked to take it into service again).
TEST_F(RoadTest, VerifyAllNowVerifiesEveryPathAndAsksThoseComingBack) {
    fakedsm::S().knobs.failVerify.insert("KV58800A0001@3.1");
    size_t verifies = fakedsm::CallsNamed("PathVerify").size();
    size_t actives = fakedsm::CallsNamed("IsPathActive").size();
    mpio_->VerifyAllNow();
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify").size(), verifies + 16);
    EXPECT_EQ(fakedsm::CallsNamed("IsPathActive").size(), actives) << "every path was in service";
    size_t failed = 0;
    for (const DiskView& v : mpio_->Disks())
        for (const auto& p : v.paths)
            failed += p.failed;
    EXPECT_EQ(failed, 1u);
    fakedsm::S().knobs.failVerify.clear();
    mpio_->VerifyAllNow();
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify").size(), verifies + 32);
    EXPECT_EQ(fakedsm::CallsNamed("IsPathActive").size(), actives + 1) << "the one that failed, now back";
    failed = 0;
    for (const DiskView& v : mpio_->Disks())
        for (const auto& p : v.paths)
            failed += p.failed;
    EXPECT_EQ(failed, 0u);
}

class PeriodicVerifyTest : public MpioTest {};

TEST_F(PeriodicVerifyTest, EveryPathIsVerifiedOnThePeriodWhenOneIsSet) {
    mpio_->options().verifyAllPeriodMs = 30000;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    size_t verifies = fakedsm::CallsNamed("PathVerify").size();
    simk::AdvanceMs(29999);
    mpio_->WaitIdle();
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify").size(), verifies);
    simk::AdvanceMs(1);
    mpio_->WaitIdle();
    EXPECT_EQ(fakedsm::CallsNamed("PathVerify").size(), verifies + 16);
}

// Many threads send TEST UNIT READYs to every disk while links, or the
// controllers, fail and come back. Requests that waited behind a frozen
// queue end later, from the port's DPC, and are sent down again at once
// (retry interval 0), so one IRP goes down a path pending at one sending and
// answered inside the call at the next, the two sendings' calls sometimes
// overlapping. The machine never stops, every request ends, and once
// everything is back every disk answers and the port holds nothing.
struct FaultLoadRow {
    const char* name;
    // Takes component `n` (of `count`) down or brings it back.
    void (*flip)(simstor::Storage& storage, size_t n, bool down);
    size_t count;
};

void FlipLink(simstor::Storage& storage, size_t n, bool down) {
    static const char* const kLinks[][2] = {{"fc0", "A0"}, {"fc0", "B0"}, {"iscsi0", "A1"}, {"iscsi0", "B1"}};
    const simstor::Topology& t = storage.topology();
    storage.SetLinkUp(t.FindHba(kLinks[n][0]).value(), t.FindTargetPort(kLinks[n][1]).value(), !down);
}

void FlipControllerGone(simstor::Storage& storage, size_t n, bool down) {
    storage.SetControllerState(storage.topology().FindController(n == 0 ? "A" : "B").value(),
                               down ? simstor::ComponentState::Gone : simstor::ComponentState::Up);
}

void FlipControllerUnavailable(simstor::Storage& storage, size_t n, bool down) {
    storage.SetControllerState(storage.topology().FindController(n == 0 ? "A" : "B").value(),
                               down ? simstor::ComponentState::Unavailable : simstor::ComponentState::Up);
}

class ConcurrentFaultLoadTest : public RoadTest, public ::testing::WithParamInterface<FaultLoadRow> {};

TEST_P(ConcurrentFaultLoadTest, EveryRequestEndsAndEveryDiskAnswersAfterwards) {
    const FaultLoadRow row = GetParam();
    fakedsm::Knobs& k = fakedsm::S().knobs;
    k.retryErrors = true;
    k.retryInterval = 0;
    k.avoidFailedPaths = true;
    const std::vector<DiskView> disks = mpio_->Disks();
    ASSERT_FALSE(disks.empty());
    constexpr int kThreads = 12;
    constexpr int kRequests = 300;
    std::atomic<int> running{kThreads};
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRequests; ++n) {
                mpio_test::SendTestUnitReady(disks[(t + n) % disks.size()].diskDevice);
                ++ended;
            }
            --running;
        });
    for (size_t n = 0; running.load() > 0; ++n) {
        row.flip(*storage_, n % row.count, true);
        std::this_thread::yield();
        row.flip(*storage_, (n + 1) % row.count, true);
        row.flip(*storage_, n % row.count, false);
        std::this_thread::yield();
        row.flip(*storage_, (n + 1) % row.count, false);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ended.load(), kThreads * kRequests);
    for (size_t n = 0; n < row.count; ++n)
        row.flip(*storage_, n, false);
    for (const DiskView& d : disks)
        EXPECT_EQ(mpio_test::SendTestUnitReady(d.diskDevice), STATUS_SUCCESS) << "disk " << d.diskNumber;
    EXPECT_EQ(port_->Outstanding(), 0u);
    for (const DiskView& d : disks)
        for (const simmpio::PathView& p : d.paths)
            EXPECT_FALSE(port_->QueueFrozen(p.portPath)) << "disk " << d.diskNumber;
}

const FaultLoadRow kFaultLoads[] = {
    {"Links", FlipLink, 4},
    {"ControllersGone", FlipControllerGone, 2},
    {"ControllersUnavailable", FlipControllerUnavailable, 2},
};

INSTANTIATE_TEST_SUITE_P(Faults, ConcurrentFaultLoadTest, ::testing::ValuesIn(kFaultLoads),
                         [](const ::testing::TestParamInfo<FaultLoadRow>& p) {
                             return std::string(p.param.name);
                         });

} // namespace

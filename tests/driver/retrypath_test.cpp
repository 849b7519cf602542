// The retry path choice: each retry hint, the single-path and SCSI-2
// primary rules that come before the hints, the identifier list, and the
// general search's order over clean, erring and Dead paths with and without
// a preferred controller.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "interpret_fixture.h"

namespace interpret_test {
namespace {

using driver_test::Printed;

// What GmGetRetryPath answered.
struct Choice {
    ULONG slot;
    ULONG mask;
};

class RetryPathTest : public InterpretTest {
protected:
    // The request failed on errorSlot and is to go again with `hint`; soft
    // errors unless told, so the counter does not move paths around.
    Choice Choose(ULONG errorSlot, ULONG hint, ULONG tried = 0, PDSM_IDS ids = NULL, ULONG retryCount = 0,
                  ULONG errorType = GM_ERROR_SOFT) {
        RequestContext request = Request(errorSlot);
        request.RetryHint = hint;
        request.RetryCount = retryCount;
        request.TriedPaths = tried;
        request.ErrorType = errorType;
        return ChooseFor(disk_, &request, ids);
    }

    Choice ChooseFor(PMPDISK disk, PRequestContext request, PDSM_IDS ids = NULL) {
        TestSrb srb(SRB_STATUS_ERROR);
        Choice choice = {GM_NO_PATH, 0xDEADBEEF};
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        choice.slot = GmGetRetryPath(context_, disk, srb.get(), request, ids, &choice.mask);
        KeReleaseSpinLock(&disk->Lock, irql);
        return choice;
    }

    void SetDead(ULONG slot, ULONG deathSelectTotal) {
        SetState(slot, PathDead);
        paths_[slot]->DeathSelectTotal = deathSelectTotal;
    }
};

// ---------------------------------------------------------------------------
// Hints

// Slots: 0 and 1 on port 1, 2 and 3 on port 2; controllers 1, 2, 1, 2.
TEST_F(RetryPathTest, EachHint) {
    struct Row {
        const char* what;
        ULONG hint;
        ULONG errorSlot;
        LONG errorState;
        ULONG retryCount;
        ULONG tried;
        ULONG expected;
        const char* trace;
    };
    const Row rows[] = {
        {"1 on an Open path", 1, 0, PathOpen, 9, 0, 0, NULL},
        {"1 on a Dead path", 1, 0, PathDead, 0, 0, 0, "force retry on original dead Path-0."},
        {"1 on a Verifying path", 1, 0, PathVerifying, 0, 0, 0, "force retry on original verifying Path-0."},
        {"2, first try", 2, 0, PathOpen, 0, 0, 0, NULL},
        {"2, fifth try", 2, 0, PathOpen, 4, 0, 0, NULL},
        {"2, sixth try: same port", 2, 0, PathOpen, 5, 0, 1, NULL},
        {"2 on a Dead path: same port", 2, 2, PathDead, 0, 0, 3, NULL},
        {"3 from slot 0", 3, 0, PathOpen, 0, 0, 1, NULL},
        {"3 from slot 2", 3, 2, PathOpen, 0, 0, 3, NULL},
        {"3 from slot 1", 3, 1, PathOpen, 0, 0, 0, NULL},
        {"3, its port tried: search", 3, 2, PathOpen, 0, 0b1000, 0, NULL},
        {"4 from slot 0", 4, 0, PathOpen, 0, 0, 1, NULL},
        {"4 from slot 1", 4, 1, PathOpen, 0, 0, 0, NULL},
        {"4, slots 0 and 1 tried", 4, 1, PathOpen, 0, 0b0001, 2, NULL},
        {"5 from slot 0", 5, 0, PathOpen, 0, 0, 2, NULL},
        {"5 from slot 3", 5, 3, PathOpen, 0, 0, 0, NULL},
        {"5, the other port tried: search", 5, 0, PathOpen, 0, 0b1100, 1, NULL},
        {"0: search", 0, 2, PathOpen, 0, 0, 0, NULL},
        {"6: search", 6, 2, PathOpen, 0, 0, 0, NULL},
        {"8: search", 8, 2, PathOpen, 0, 0, 0, NULL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        if (row.errorState != PathOpen)
            SetState(row.errorSlot, row.errorState);
        simk::TakeDbgPrint();
        Choice choice = Choose(row.errorSlot, row.hint, row.tried, NULL, row.retryCount);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(row.expected, choice.slot);
        EXPECT_EQ(row.tried | 1u << row.errorSlot, choice.mask);
        if (row.trace != NULL) {
            EXPECT_TRUE(Printed(trace, row.trace)) << trace;
        }
        EXPECT_FALSE(Printed(trace, "force retry") && row.trace == NULL);
    }
}

// Hint 1 on a path in any other state (here Closing) is hint 2, which moves
// on from a path that is not Open.
TEST_F(RetryPathTest, SamePathHintOnAClosingPath) {
    SetState(0, PathClosing);
    Choice choice = Choose(0, GM_HINT_SAME_PATH);
    EXPECT_EQ(1u, choice.slot);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "force retry"));
}

// Hints 3, 4 and 5 leave the choice to the general search while the
// preferred controller has an Open path: it keeps the request there.
TEST_F(RetryPathTest, PortHintsDeferToPreferredController) {
    struct Row {
        ULONG hint, errorSlot;
        bool preferredDown; // both paths of the preferred controller Dead
        ULONG expected;
    };
    // Preferred controller 2: slots 1 and 3.  With both Dead the hints
    // choose again; the last row's hint finds nothing and the search takes
    // a Dead path of the preferred controller before an Open one elsewhere.
    const Row rows[] = {
        {GM_HINT_OTHER_PORT, 0, false, 1}, {GM_HINT_SAME_PORT, 1, false, 3},
        {GM_HINT_OTHER_PATH, 3, false, 1}, {GM_HINT_OTHER_PORT, 0, true, 2},
        {GM_HINT_SAME_PORT, 2, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.hint) + " from " + std::to_string(row.errorSlot) +
                     (row.preferredDown ? ", preferred down" : ""));
        Reset();
        PreferController(2);
        if (row.preferredDown) {
            SetDead(1, 0);
            SetDead(3, 0);
        }
        EXPECT_EQ(row.preferredDown ? 0 : 2, ReadNoFence(&disk_->PreferredPathCount));
        EXPECT_EQ(row.expected, Choose(row.errorSlot, row.hint).slot);
    }
}

// Hint 7: another path registered with the reservation key (any path when
// the disk holds no persistent reservation); the error path when none.
TEST_F(RetryPathTest, ReservedPathHint) {
    struct Row {
        const char* what;
        ULONG reserveState;
        ULONG registered; // mask of registered slots
        ULONG expected;
        const char* trace;
    };
    const Row rows[] = {
        {"registered path", DD_RESERVE_SCSI3, 0b0100, 2, "Path-1 not registered."},
        {"none registered", DD_RESERVE_SCSI3, 0b0001, 0,
         "HINT_RESERVED_PATH no path found, giving error path"},
        {"no persistent reservation", DD_RESERVE_NONE, 0, 1, NULL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        disk_->ReserveState = row.reserveState;
        for (ULONG slot = 0; slot < kPaths; slot++)
            paths_[slot]->Registered = (row.registered >> slot) & 1;
        Choice choice = Choose(0, HINT_RESERVED_PATH);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(row.expected, choice.slot);
        if (row.trace != NULL) {
            EXPECT_TRUE(Printed(trace, row.trace)) << trace;
        }
    }
}

// Hint 9: a registered-or-free path on another array controller; the error
// path when none.
TEST_F(RetryPathTest, DifferentControllerHint) {
    Choice choice = Choose(0, HINT_DIFFERENT_CONTROLLER);
    std::string trace = simk::TakeDbgPrint();
    EXPECT_EQ(1u, choice.slot);
    EXPECT_TRUE(Printed(trace, "error Path-0, controller 1, path mask 00000001"));
    EXPECT_TRUE(Printed(trace, "Path-0, ignored"));
    EXPECT_TRUE(Printed(trace, "Path-1 selected"));

    // Persistent reservation: slot 1 is not registered, slot 3 is.
    Reset();
    disk_->ReserveState = DD_RESERVE_SCSI3;
    paths_[2]->Registered = 1;
    paths_[3]->Registered = 1;
    EXPECT_EQ(3u, Choose(0, HINT_DIFFERENT_CONTROLLER).slot);
    trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, "Path-2, controller 1, state 1"));
    EXPECT_FALSE(Printed(trace, "Path-2 selected"));
}

// Hint 9 with no Open path on another controller left.  Under a persistent
// reservation the error path is retried; otherwise the general search
// chooses, Dead paths included, and only when it finds nothing is the error
// path retried.
TEST_F(RetryPathTest, DifferentControllerHintWithoutAnotherController) {
    struct Row {
        const char* what;
        ULONG reserveState;
        ULONG tried;
        const char* dead; // slots Dead, in the order they died
        ULONG expected;
    };
    const Row rows[] = {
        {"reserved: the error path", DD_RESERVE_SCSI3, 0b1010, "", 0},
        {"free: an Open path on the same controller", DD_RESERVE_NONE, 0b1010, "", 2},
        {"free: a Dead path on the other controller", DD_RESERVE_NONE, 0b0110, "3", 3},
        {"free: the path that died first", DD_RESERVE_NONE, 0b0010, "23", 2},
        {"free: nothing else, the error path", DD_RESERVE_NONE, 0b1110, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        disk_->ReserveState = row.reserveState;
        for (ULONG slot = 0; slot < kPaths; slot++)
            paths_[slot]->Registered = 1;
        for (ULONG i = 0; row.dead[i] != 0; i++)
            SetDead((ULONG)(row.dead[i] - '0'), i + 1);
        simk::TakeDbgPrint();
        Choice choice = Choose(0, HINT_DIFFERENT_CONTROLLER, row.tried);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(row.expected, choice.slot) << trace;
        EXPECT_EQ(row.expected == 0,
                  Printed(trace, "HINT_DIFFERENT_CONTROLLER no path found, giving error path"))
            << trace;
    }
}

// A path a hint chose that MPIO did not list is dropped for the general
// search, which skips unlisted paths too.
TEST_F(RetryPathTest, ChoiceNotInTheListIsDropped) {
    IdList without1(paths_, {0, 2, 3});
    Choice choice = Choose(0, GM_HINT_OTHER_PATH, 0, without1.get());
    std::string trace = simk::TakeDbgPrint();
    EXPECT_EQ(2u, choice.slot);
    EXPECT_TRUE(Printed(trace, "retry Path-1 not in the list."));
    EXPECT_TRUE(Printed(trace, "Path-1 not in list."));

    IdList without0(paths_, {1, 2});
    EXPECT_EQ(1u, Choose(0, GM_HINT_SAME_PATH, 0, without0.get()).slot);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "retry Path-0 not in the list."));

    IdList none(paths_, {});
    EXPECT_EQ(GM_NO_PATH, Choose(0, GM_HINT_OTHER_PATH, 0, none.get()).slot);
}

// A single-path disk (or the single-path policy) retries on its one path
// twice in its life; later retries follow the hint.
TEST_F(RetryPathTest, SinglePathRetriesTwiceInItsLife) {
    disk_->Policy = DD_LB_SINGLE_PATH;
    EXPECT_EQ(0u, Choose(0, GM_HINT_OTHER_PATH).slot);
    EXPECT_EQ(0u, Choose(0, GM_HINT_OTHER_PATH).slot);
    EXPECT_EQ(1u, Choose(0, GM_HINT_OTHER_PATH).slot);
    EXPECT_EQ(2u, disk_->SinglePathRetries);
    // Not for a path MPIO did not list.
    disk_->SinglePathRetries = 0;
    IdList without0(paths_, {1, 2, 3});
    EXPECT_EQ(1u, Choose(0, GM_HINT_SAME_PATH_OPEN, 0, without0.get()).slot);
    EXPECT_EQ(0u, disk_->SinglePathRetries);

    // A disk with one path, whatever its policy.
    Claimed single = ClaimOk("KV0000000077", Address(3, 0, 0, 0));
    ASSERT_NE(nullptr, single.path);
    BringOnline(single.path);
    single.disk->Policy = DD_LB_ROUND_ROBIN;
    for (ULONG round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        RequestContext request = Request(0);
        request.Disk = single.disk;
        request.CurrentPath = request.InitialPath = single.path;
        request.RetryHint = GM_HINT_OTHER_PATH;
        request.ErrorType = GM_ERROR_SOFT;
        EXPECT_EQ(round <= 2 ? 0u : GM_NO_PATH, ChooseFor(single.disk, &request).slot);
    }
}

// Hints 7 and 9 on a disk of one path, its single-path retries used up:
// there is no other path to offer, so the retry stays on the error path
// (the general search never offers it).
class OnePathRetryTest : public RetryPathTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RetryPathTest::SetUp());
        single_ = ClaimOk("KV0000000078", Address(3, 0, 0, 0));
        ASSERT_NE(nullptr, single_.path);
        BringOnline(single_.path);
        single_.disk->Policy = DD_LB_ROUND_ROBIN;
        single_.disk->ReserveState = DD_RESERVE_SCSI3;
        single_.disk->ClusterKeySet = 1;
        single_.disk->ClusterKey = 0x5151;
        single_.disk->SinglePathRetries = 2;
        single_.path->Registered = 1;
        simk::TakeDbgPrint();
    }

    RequestContext OnePathRequest() {
        RequestContext request = Request(0);
        request.Disk = single_.disk;
        request.CurrentPath = request.InitialPath = single_.path;
        return request;
    }

    Claimed single_;
};

TEST_F(OnePathRetryTest, ConflictHintsStayOnTheOnlyPath) {
    for (ULONG hint : {HINT_RESERVED_PATH, HINT_DIFFERENT_CONTROLLER}) {
        SCOPED_TRACE(hint);
        RequestContext request = OnePathRequest();
        request.RetryHint = hint;
        request.ErrorType = GM_ERROR_SOFT;
        Choice choice = ChooseFor(single_.disk, &request);
        EXPECT_EQ(0u, choice.slot);
        EXPECT_EQ(1u, choice.mask);
        EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "no path found."));
    }
    EXPECT_EQ(2u, single_.disk->SinglePathRetries) << "not the single-path rule's doing";

    // The other hints still look for another path, and find none.
    RequestContext request = OnePathRequest();
    request.RetryHint = GM_HINT_OTHER_PATH;
    request.ErrorType = GM_ERROR_SOFT;
    EXPECT_EQ(GM_NO_PATH, ChooseFor(single_.disk, &request).slot);
}

// A conflict that lasts on a persistently reserved disk of one path is
// retried through hints 7 and 9 on that path, then fails as a device error
// and the disk's reservation is given up.
TEST_F(OnePathRetryTest, LastingConflictFailsAndClearsTheReservation) {
    const ULONG savedOsVersion = gOSVersion;
    gOSVersion = 1000;
    RequestContext request = OnePathRequest();
    const ULONG hints[] = {HINT_RESERVED_PATH, HINT_DIFFERENT_CONTROLLER};
    for (ULONG round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        single_.path->Registered = 1;
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT);
        NTSTATUS status = STATUS_IO_DEVICE_ERROR;
        BOOLEAN retry = 0x55;
        ULONG interval = 99;
        const ULONG result =
            GmInterpretError(context_, single_.path, NULL, srb.get(), &request, &status, &retry, &interval);
        EXPECT_EQ(0u, result) << "the retry stays in the path's group";
        if (round < 2) {
            ASSERT_TRUE(retry);
            EXPECT_EQ(hints[round], request.RetryHint);
            EXPECT_EQ(0u, request.RetryPath);
            EXPECT_EQ(DD_RESERVE_SCSI3, (LONG)single_.disk->ReserveState);
            request.State = GM_REQUEST_DISPATCHED_AGAIN;
        } else {
            EXPECT_FALSE(retry);
            EXPECT_EQ(STATUS_IO_DEVICE_ERROR, status);
        }
    }
    EXPECT_EQ(DD_RESERVE_NONE, (LONG)single_.disk->ReserveState);
    EXPECT_EQ(0, single_.disk->ClusterKeySet);
    EXPECT_EQ(1, single_.disk->ReserveCleared);
    gOSVersion = savedOsVersion;
}

// A SCSI-2-reserved disk retries on its primary path while it is Open and
// listed, whatever the hint.
TEST_F(RetryPathTest, Scsi2PrimaryPathFirst) {
    disk_->ReserveState = DD_RESERVE_SCSI2;
    disk_->PrimaryPath = 3;
    for (ULONG hint :
         {GM_HINT_SAME_PATH, GM_HINT_SAME_PATH_OPEN, GM_HINT_OTHER_PORT, HINT_DIFFERENT_CONTROLLER})
        EXPECT_EQ(3u, Choose(0, hint).slot) << hint;
    IdList without3(paths_, {0, 1, 2});
    EXPECT_EQ(0u, Choose(0, GM_HINT_SAME_PATH_OPEN, 0, without3.get()).slot);
    SetState(3, PathDead);
    EXPECT_EQ(0u, Choose(0, GM_HINT_SAME_PATH_OPEN).slot);
}

// ---------------------------------------------------------------------------
// The general search (hint 0 goes straight to it); the error path is slot 0.

struct SearchRow {
    const char* what;
    std::function<void(RetryPathTest*)> setup;
    ULONG tried;
    ULONG expected;
    const char* trace;
    ULONG failbacks; // FailbackCount of the chosen path afterwards
};

class GeneralSearchTest : public RetryPathTest {
public:
    void Dead(ULONG slot, ULONG total, ULONG failbacks = 0) {
        SetDead(slot, total);
        paths_[slot]->FailbackCount = failbacks;
    }
    void Erring(ULONG slot) { paths_[slot]->ErrorCount = 1; }
    void ErrorSinceSelect(ULONG slot) { paths_[slot]->ErrorSinceSelect = 1; }
    void Offline(ULONG slot) {
        SetState(slot, PathDead);
        paths_[slot]->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
    }
    void Preferred(ULONG controller) { PreferController(controller); }
    void GroupOut(ULONG slot) { InterlockedExchange(&paths_[slot]->Group->FogState, GM_FOG_PATH_REMOVED); }
    void Reserved(ULONG primary) {
        disk_->ReserveState = DD_RESERVE_SCSI2;
        disk_->PrimaryPath = primary;
    }
};

TEST_F(GeneralSearchTest, Order) {
    using T = GeneralSearchTest;
    const SearchRow rows[] = {
        {"clean, in slot order", [](RetryPathTest*) {}, 0, 1, NULL, 0},
        {"an erring path is passed over", [](RetryPathTest* t) { static_cast<T*>(t)->Erring(1); }, 0, 2, NULL,
         0},
        {"an error since the last selection is erring too",
         [](RetryPathTest* t) { static_cast<T*>(t)->ErrorSinceSelect(1); }, 0, 2, NULL, 0},
        {"without a preferred controller never an erring path",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Erring(1);
             s->Erring(2);
             s->Erring(3);
         },
         0, GM_NO_PATH, "fail Path-0, recovery Path-3, >>>> no path found", 0},
        {"a Dead path before an erring one, the one dead first",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Dead(1, 5);
             s->Erring(2);
             s->Dead(3, 3);
         },
         0, 3, "auto failback to dead Path-3.", 1},
        {"Dead paths on a tie: the first",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Dead(1, 4);
             s->Dead(2, 4);
             s->Dead(3, 4);
         },
         0, 1, "auto failback to dead Path-1.", 1},
        {"a Dead path taken twice is not taken again",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Dead(1, 1, 2);
             s->Dead(2, 9, 1);
             s->Erring(3);
         },
         0, 2, "auto failback to dead Path-2.", 2},
        {"Dead paths taken twice: the one dead first, as the last resort",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Dead(1, 5, 2);
             s->Dead(2, 1, 3);
             s->Erring(3);
         },
         0, 2, "last resort: dead Path-2.", 4},
        {"the last resort only when nothing else is left",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Preferred(1);
             s->Dead(2, 1, 2);
         },
         0, 3, "use alternate Path-3.", 0},
        {"tried paths are skipped", [](RetryPathTest*) {}, 0b0110, 3, NULL, 0},
        {"a group out of service is skipped", [](RetryPathTest* t) { static_cast<T*>(t)->GroupOut(1); }, 0, 2,
         NULL, 0},
        {"a manually offline path is unavailable",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Offline(1);
             s->Dead(2, 0, 0);
         },
         0b1000, 2, "Path-1, state 2, mode 1, unavailable.", 1},
        {"preferred controller: clean there first",
         [](RetryPathTest* t) { static_cast<T*>(t)->Preferred(1); }, 0, 2, NULL, 0},
        {"preferred: erring there before the other controller",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Preferred(1);
             s->Erring(2);
         },
         0, 2, "controller supported, use recovery Path-2.", 0},
        {"preferred: Dead there before the other controller",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Preferred(1);
             s->Dead(2, 0);
         },
         0, 2, "auto failback to dead Path-2.", 1},
        {"preferred down: the last clean on the other controller",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Preferred(1);
             s->Offline(2);
         },
         0, 3, "use alternate Path-3.", 0},
        {"preferred down: then the last erring on the other controller",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Preferred(1);
             s->Offline(2);
             s->Erring(1);
             s->Erring(3);
         },
         0, 3, "use alternate recovery Path-3.", 0},
        {"preferred down: then the Dead one on the other controller dead first",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Preferred(1);
             s->Offline(2);
             s->Dead(1, 9);
             s->Dead(3, 4);
         },
         0, 3, "auto failback to alt dead Path-3.", 1},
        {"scsi-2: a path on the primary's adapter at once",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Reserved(2);
             s->Dead(2, 0);
         },
         0, 3, NULL, 0},
        {"scsi-2: otherwise the first clean",
         [](RetryPathTest* t) {
             auto* s = static_cast<T*>(t);
             s->Reserved(2);
             s->Dead(2, 0);
             s->Dead(3, 0);
         },
         0, 1, NULL, 0},
    };
    for (const SearchRow& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        row.setup(this);
        simk::TakeDbgPrint();
        Choice choice = Choose(0, 0, row.tried);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(row.expected, choice.slot);
        EXPECT_EQ(row.tried | 1u, choice.mask);
        if (row.trace != NULL) {
            EXPECT_TRUE(Printed(trace, row.trace)) << trace;
        }
        if (choice.slot < kPaths) {
            EXPECT_EQ(row.failbacks, paths_[choice.slot]->FailbackCount);
        }
    }
}

// A request that has tried every Open path ends on a Dead path (an
// automatic failback), each Dead path at most twice in all, the one declared
// dead earliest first; after that a Dead path is only a request's last
// resort, once, before it fails for want of a path (a path whose failbacks
// were used up while its link was down may work again).
TEST_F(RetryPathTest, FailbackToDeadPathsIsBounded) {
    SetDead(2, 7);
    SetDead(3, 3);
    for (int request = 1; request <= 3; request++) {
        SCOPED_TRACE(request);
        std::vector<ULONG> slots;
        ULONG tried = 0;
        ULONG errorSlot = 0;
        for (int attempt = 0; attempt < 4; attempt++) {
            Choice choice = Choose(errorSlot, GM_HINT_OTHER_PATH, tried);
            slots.push_back(choice.slot);
            tried = choice.mask;
            if (choice.slot == GM_NO_PATH)
                break;
            errorSlot = choice.slot;
        }
        const std::vector<ULONG> expected{1, 3, 2, GM_NO_PATH};
        EXPECT_EQ(expected, slots);
        const std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(request > 2, Printed(trace, "last resort: dead Path-3.")) << trace;
    }
    EXPECT_EQ(3u, paths_[2]->FailbackCount);
    EXPECT_EQ(3u, paths_[3]->FailbackCount);
}

// ---------------------------------------------------------------------------
// What a choice leaves behind

TEST_F(RetryPathTest, ChoiceIsCounted) {
    paths_[1]->SelectCount = 4;
    ULONG adapterBefore = GmAdapterSelectCount(paths_[1]->Adapter);
    Choice choice = Choose(0, GM_HINT_OTHER_PATH, 0b0100);
    std::string trace = simk::TakeDbgPrint();
    ASSERT_EQ(1u, choice.slot);
    EXPECT_EQ(0b0101u, choice.mask);
    EXPECT_EQ(1u, disk_->LastPath);
    EXPECT_EQ(5u, paths_[1]->SelectCount);
    EXPECT_EQ(adapterBefore + 1, GmAdapterSelectCount(paths_[1]->Adapter));
    EXPECT_TRUE(Printed(trace, "resubmitted, OrgPath-0, Hint 4."));
    EXPECT_TRUE(Printed(trace, "OrgErrPath-0, RetryPath-1, State 1, DsmId "));

    // None: 1000, LastPath untouched, the mask still returned.
    choice = Choose(0, GM_HINT_OTHER_PATH, 0b1110);
    EXPECT_EQ(GM_NO_PATH, choice.slot);
    EXPECT_EQ(0b1111u, choice.mask);
    EXPECT_EQ(1u, disk_->LastPath);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Org 0, >>>>> no path found."));
}

// The error is counted against the error path first, which may take it out
// of service: hint 2 then moves on.
TEST_F(RetryPathTest, ErrorCountedBeforeTheChoice) {
    Choose(0, GM_HINT_SAME_PATH_OPEN, 0, NULL, 0, GM_ERROR_SOFT);
    EXPECT_EQ(0u, paths_[0]->ErrorCount);
    EXPECT_EQ(1, ReadNoFence(&paths_[0]->ErrorTotal));

    paths_[0]->ErrorCount = 5;
    paths_[0]->First_Error_Time.QuadPart = simk::Now() - 5 * 10000000LL;
    Choice choice = Choose(0, GM_HINT_SAME_PATH_OPEN, 0, NULL, 0, GM_ERROR_COUNTED);
    EXPECT_EQ(6u, paths_[0]->ErrorCount);
    EXPECT_EQ(PathDead, State(0));
    EXPECT_EQ(1u, choice.slot);
    EXPECT_EQ(1u, CountEvents(MSG_PATH_DEAD));
}

// An error path that does not hold its slot adds no bit and is never
// chosen; the search goes on over the disk's own paths.
TEST_F(RetryPathTest, ErrorPathOutsideItsSlots) {
    for (ULONG slot : {32u, 77u, kPaths}) {
        SCOPED_TRACE(slot);
        paths_[0]->PathNumber = slot;
        Choice choice = Choose(0, GM_HINT_SAME_PATH, 0b0010, NULL, 0, GM_ERROR_COUNTED);
        paths_[0]->PathNumber = 0;
        EXPECT_EQ(0b0010u, choice.mask);
        EXPECT_EQ(0u, choice.slot) << "slot 0 holds the record; the search may take it as any path";
        EXPECT_EQ(0u, paths_[0]->ErrorCount);
    }
}

} // namespace
} // namespace interpret_test

// Path selection: the policies' choices over path states, modes,
// controllers and loads; rotation and failover over successive requests;
// requests that are not data; the controller redirect; no path; the
// identifier list; GmGetPath with and without a completion context; when a
// path may go offline; and the per-path accounting.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pathselect_fixture.h"

namespace topology_test {
namespace {

using driver_test::Printed;

// One data request on a disk set up as the row says.
struct PolicyCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters and digits.
    const char* name;
    ULONG policy;
    const char* states; // ApplyStates letters, one per slot
    ULONG expected;     // slot, or GM_NO_PATH
    // One digit per slot, turned into the slot's ControllerNumber. The default covers four slots;
    // a row with more states needs a string of its own.
    const char* controllers = "0000";
    int preferred = -1; // preferred controller, -1 unknown
    // The rows show its effect on policies 6 and 8: with 2 the choice stays on the preferred
    // controller, with 0 that controller is ignored.
    ULONG controllerMode = 0;
    ULONG lastPath = 0;
    ULONG primary = 0;
    // Per slot: policy 3 the adapter's outstanding reads, 6 the age of one
    // outstanding request, 7 the group's outstanding count, 8 the bytes.
    std::vector<LONGLONG> load = {};
    // One port digit per slot. Null gives each slot an adapter of its own, while "1212" puts slots
    // 0 and 2 on one adapter and slots 1 and 3 on another.
    const char* ports = nullptr;
    ULONG reserve = DD_RESERVE_NONE;
    // GM_NO_PATH leaves the fixed path switched off; another value enables it on top of the row's
    // policy.
    ULONG fixed = GM_NO_PATH;
    // Set only where the choice itself is expected to move PrimaryPath, as when policy 2 moves to
    // the preferred controller.
    int primaryAfter = -1; // PrimaryPath afterwards, -1 unchanged
};

class PolicyTableTest : public PathSelectTest, public ::testing::WithParamInterface<PolicyCase> {
protected:
    // Turns a row into a disk. Build comes first because everything else writes to the paths it
    // creates; the loads come last, on top of the finished states.
    void Apply(const PolicyCase& c) {
        const ULONG count = (ULONG)std::strlen(c.states);
        ASSERT_NO_FATAL_FAILURE(Build(count, c.ports));
        for (ULONG s = 0; s < count; s++)
            paths_[s]->ControllerNumber = (ULONG)(c.controllers[s] - '0');
        ApplyStates(c.states);
        // Recounts the preferred paths, so it has to follow both the controller numbers and the
        // states.
        SetPreferred(c.preferred);
        disk_->Policy = c.policy;
        disk_->ControllerMode = c.controllerMode;
        disk_->LastPath = c.lastPath;
        disk_->PrimaryPath = c.primary;
        disk_->ReserveState = c.reserve;
        if (c.fixed != GM_NO_PATH) {
            disk_->FixedPathEnabled = 1;
            disk_->FixedPath = c.fixed;
        }
        // Read once for all slots, so that the ages set below differ by exactly the numbers in the
        // row.
        const LONGLONG now = KeQueryPerformanceCounter(NULL).QuadPart;
        for (ULONG s = 0; s < c.load.size(); s++) {
            PPathInfo path = paths_[s];
            switch (c.policy) {
            case DD_LB_SHORTEST_QUEUE_SERVICE_TIME:
                path->OutstandingCount = 1;
                // With one request outstanding, now minus this sum gives the age in the row. For
                // {5, 2, 7, 3} slot 1 holds the youngest request and is expected.
                path->StartTimeSum = now - c.load[s];
                break;
            case DD_LB_LEAST_QUEUE_DEPTH:
                // The count lives in the failover group; it can differ per slot only because the
                // fixture gives each path its own group.
                path->Group->OutstandingCount = (LONG)c.load[s];
                break;
            case DD_LB_LEAST_BYTES:
                path->OutstandingBytes = c.load[s];
                break;
            default:
                // Also serves the fixed path rows, whose fallback weighs adapters. The counter
                // belongs to the adapter, so of two slots sharing a port the later one would
                // overwrite the earlier.
                path->Adapter->Stats.active_read_io = (uint32_t)c.load[s];
                break;
            }
        }
    }
};

TEST_P(PolicyTableTest, ChoosesTheSlotOfThePolicy) {
    const PolicyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Apply(c));
    const ULONG primaryBefore = disk_->PrimaryPath;
    // Rows expecting GM_NO_PATH have no slot to index, hence the guard here and on the adapter's
    // count below.
    const ULONG selectsBefore = c.expected < paths_.size() ? paths_[c.expected]->SelectCount : 0;
    const ULONG adapterSelectsBefore =
        c.expected < paths_.size() ? GmAdapterSelectCount(paths_[c.expected]->Adapter) : 0;

    // Two rows traced: "OODO" with LastPath 1 tries slot 2 first, finds it Dead and takes 3.
    // "EOOO" with loads {0, 5, 1, 5} passes over slot 0, the lightest, for its counted error and
    // takes slot 2.
    EXPECT_EQ(c.expected, ChooseRead());

    if (c.expected != GM_NO_PATH) {
        // A choice has to be recorded as well as returned, since the round robin policies start
        // their next scan from LastPath.
        EXPECT_EQ(c.expected, disk_->LastPath);
        EXPECT_EQ(selectsBefore + 1, paths_[c.expected]->SelectCount);
        EXPECT_EQ(adapterSelectsBefore + 1, GmAdapterSelectCount(paths_[c.expected]->Adapter));
        // Being chosen clears the count of times passed over, even if it was zero already.
        EXPECT_EQ(0u, paths_[c.expected]->BypassCount);
    }
    // With primaryAfter left at -1 the primary must be exactly what it was, also when a dead
    // primary made the choice go elsewhere.
    EXPECT_EQ(c.primaryAfter >= 0 ? (ULONG)c.primaryAfter : primaryBefore, disk_->PrimaryPath);
}

// clang-format off
const PolicyCase kPolicyCases[] = {
    // 1 Round robin: the next usable slot after LastPath.
    {.name = "RoundRobinNext", .policy = 1, .states = "OOOO", .expected = 2, .lastPath = 1},
    {.name = "RoundRobinWraps", .policy = 1, .states = "OOOO", .expected = 0, .lastPath = 3},
    {.name = "RoundRobinSkipsDead", .policy = 1, .states = "OODO", .expected = 3, .lastPath = 1},
    {.name = "RoundRobinSkipsManualOffline", .policy = 1, .states = "OOmO", .expected = 3, .lastPath = 1},
    {.name = "RoundRobinSkipsUnlisted", .policy = 1, .states = "OuOO", .expected = 2, .lastPath = 0},
    {.name = "RoundRobinLastItselfLast", .policy = 1, .states = "ODOD", .expected = 0, .lastPath = 2},
    {.name = "RoundRobinRegisteredOnlyUnderPr", .policy = 1, .states = "OnnO", .expected = 3, .lastPath = 0, .reserve = DD_RESERVE_SCSI3},
    // 2 Failover only.
    {.name = "FailoverKeepsPrimary", .policy = 2, .states = "OOOO", .expected = 1, .primary = 1},
    {.name = "FailoverDeadPrimaryTakesLastOpen", .policy = 2, .states = "ODOO", .expected = 3, .primary = 1},
    {.name = "FailoverErringPrimaryPassedOver", .policy = 2, .states = "OEOO", .expected = 3, .primary = 1},
    {.name = "FailoverErringPrimaryFirstStillFallback", .policy = 2, .states = "EDDu", .expected = 0, .primary = 0},
    {.name = "FailoverMovesToPreferredController", .policy = 2, .states = "OOOO", .expected = 3, .controllers = "0011", .preferred = 1, .primary = 0, .primaryAfter = 3},
    {.name = "FailoverPrimaryOnPreferredController", .policy = 2, .states = "OOOO", .expected = 2, .controllers = "0011", .preferred = 1, .primary = 2},
    {.name = "FailoverDeadPrimaryPreferredCandidate", .policy = 2, .states = "OODO", .expected = 3, .controllers = "0011", .preferred = 1, .primary = 2},
    {.name = "FailoverNoPrimary", .policy = 2, .states = "DOOD", .expected = 2, .primary = GM_NO_PATH},
    // 3 Least I/O and weight.
    {.name = "LeastWeight", .policy = 3, .states = "OOOO", .expected = 1, .load = {5, 1, 3, 2}},
    {.name = "LeastWeightTieDrawnFromSeed", .policy = 3, .states = "OOOO", .expected = 2, .load = {0, 0, 0, 0}},
    {.name = "LeastWeightTieOfTwo", .policy = 3, .states = "OOOO", .expected = 2, .load = {4, 4, 2, 2}},
    {.name = "LeastWeightPreferredController", .policy = 3, .states = "OOOO", .expected = 2, .controllers = "0011", .preferred = 1, .load = {0, 0, 5, 6}},
    {.name = "LeastWeightPreferredControllerGone", .policy = 3, .states = "OODD", .expected = 1, .controllers = "0011", .preferred = 1, .load = {3, 1, 0, 0}},
    {.name = "LeastWeightOtherControllerButLastPath", .policy = 3, .states = "OODE", .expected = 1, .controllers = "0012", .preferred = 2, .lastPath = 0, .load = {0, 0, 0, 0}},
    {.name = "LeastWeightErringPassedOver", .policy = 3, .states = "EOOO", .expected = 2, .load = {0, 5, 1, 5}},
    {.name = "LeastWeightUnregisteredUnderPr", .policy = 3, .states = "nOOO", .expected = 2, .load = {0, 5, 1, 5}, .reserve = DD_RESERVE_SCSI3},
    // 4 Single path, by policy or because one path is Open.
    {.name = "SinglePathFirstOpen", .policy = 4, .states = "DOOO", .expected = 1},
    {.name = "OneOpenPathServesAsSinglePath", .policy = 1, .states = "DDOD", .expected = 2, .lastPath = 2},
    {.name = "OneOpenPathUnlistedHasNoPath", .policy = 1, .states = "DDu", .expected = GM_NO_PATH, .lastPath = 1},
    {.name = "OneOpenPathScsi2ReservedKeepsPolicy", .policy = 1, .states = "DDu", .expected = 1, .lastPath = 1, .reserve = DD_RESERVE_SCSI2},
    {.name = "OneOpenPathLeastWeight", .policy = 3, .states = "DDOD", .expected = 2},
    // 5 Reserve.
    {.name = "ReservePrimary", .policy = 5, .states = "OOOO", .expected = 2, .primary = 2},
    {.name = "ReserveSameAdapter", .policy = 5, .states = "DOOO", .expected = 2, .primary = 0, .ports = "1212"},
    {.name = "ReserveAnyOpen", .policy = 5, .states = "DOOO", .expected = 1, .primary = 0},
    {.name = "ReserveUnlistedPrimary", .policy = 5, .states = "uOOO", .expected = 1, .primary = 0},
    {.name = "ReserveKeepsPolicyWithOnePath", .policy = 5, .states = "DDOD", .expected = 2, .primary = 2},
    // 6 Shortest queue service time.
    {.name = "ServiceTimeLeast", .policy = 6, .states = "OOOO", .expected = 1, .load = {5, 2, 7, 3}},
    {.name = "ServiceTimeTieAfterLastPath", .policy = 6, .states = "OOOO", .expected = 2, .lastPath = 1, .load = {1, 1, 1, 1}},
    {.name = "ServiceTimePreferredInMode2", .policy = 6, .states = "OOOO", .expected = 3, .controllers = "0011", .preferred = 1, .controllerMode = 2, .load = {0, 0, 9, 5}},
    // 7 Least queue depth: slot order, first of equals.
    {.name = "QueueDepthLeast", .policy = 7, .states = "OOOO", .expected = 1, .lastPath = 1, .load = {3, 0, 0, 2}},
    {.name = "QueueDepthSkipsDead", .policy = 7, .states = "ODOO", .expected = 3, .load = {3, 0, 4, 2}},
    // 8 Least bytes.
    {.name = "BytesLeastAfterLastPath", .policy = 8, .states = "OOOO", .expected = 3, .lastPath = 2, .load = {10, 20, 5, 5}},
    {.name = "BytesPreferredInMode2", .policy = 8, .states = "OOOO", .expected = 3, .controllers = "0011", .preferred = 1, .controllerMode = 2, .load = {0, 0, 9, 5}},
    {.name = "BytesPreferredIgnoredInMode0", .policy = 8, .states = "OOOO", .expected = 0, .controllers = "0011", .preferred = 1, .controllerMode = 0, .lastPath = 3, .load = {0, 0, 9, 5}},
    {.name = "BytesLow32Bits", .policy = 8, .states = "OOOO", .expected = 0, .lastPath = 3, .load = {0x100000000LL, 5, 5, 5}},
    // 9 Round robin over the preferred controller.
    {.name = "SubsetNextOnPreferred", .policy = 9, .states = "OOOO", .expected = 3, .controllers = "0101", .preferred = 1, .lastPath = 1},
    {.name = "SubsetFallsBackToRoundRobin", .policy = 9, .states = "OOOD", .expected = 2, .controllers = "0001", .preferred = 1, .lastPath = 1},
    {.name = "SubsetUnknownController", .policy = 9, .states = "OOOO", .expected = 2, .lastPath = 1},
    // 11 Fixed path.
    {.name = "FixedPath", .policy = 1, .states = "OOOO", .expected = 2, .lastPath = 2, .fixed = 2},
    {.name = "FixedPathDeadStillTaken", .policy = 1, .states = "OODO", .expected = 2, .fixed = 2},
    {.name = "FixedPathManuallyOfflineFallsToWeight", .policy = 1, .states = "OOxO", .expected = 3, .load = {4, 4, 0, 1}, .fixed = 2},
    // A fixed path MPIO no longer lists, or one that is Closed or being
    // verified, gives way to the weighing; so does one that no path is left
    // to weigh against but a Dead one.
    {.name = "FixedPathUnlistedFallsToWeight", .policy = 1, .states = "OOuO", .expected = 3, .load = {4, 4, 0, 1}, .fixed = 2},
    {.name = "FixedPathClosedFallsToWeight", .policy = 1, .states = "OOCO", .expected = 3, .load = {4, 4, 0, 1}, .fixed = 2},
    {.name = "FixedPathVerifyingFallsToWeight", .policy = 1, .states = "OOVO", .expected = 3, .load = {4, 4, 0, 1}, .fixed = 2},
    {.name = "FixedPathUnlistedOnlyOthersLeft", .policy = 3, .states = "OuO", .expected = 0, .load = {0, 0, 3}, .fixed = 1},
    {.name = "FixedPathClosedDeadAndOpenLeft", .policy = 3, .states = "DCOO", .expected = 2, .load = {0, 0, 0, 5}, .fixed = 1},
    // Neither a policy nor a path.
    {.name = "InvalidPolicy", .policy = 10, .states = "OOOO", .expected = GM_NO_PATH},
    {.name = "NoOpenPath", .policy = 1, .states = "DDDD", .expected = GM_NO_PATH},
    {.name = "NothingListedOpen", .policy = 1, .states = "uuDD", .expected = GM_NO_PATH},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Policies, PolicyTableTest, ::testing::ValuesIn(kPolicyCases),
                         [](const ::testing::TestParamInfo<PolicyCase>& row) { return row.param.name; });

// Requests that are not data: a flush, or a reservation command.
struct OtherCase {
    // Used as the test name, under the same limits as in the policy table: unique, letters and
    // digits only.
    const char* name;
    ULONG policy;
    const char* states;
    // A slot in every row here; that no path is left at all is covered by NothingUsableTest.
    ULONG expected;
    UCHAR operation = 0; // 0: a flush SRB; else an SRB with this CDB
    // Where a flush or release goes on an unreserved disk if the primary is usable. Its default of
    // 0 is a real slot, so rows that mean to show the primary being ignored pair it with a
    // different LastPath or expected slot.
    ULONG primary = 0;
    ULONG lastPath = 0;
    // On a reserved disk the rows no longer expect the primary: with DD_RESERVE_SCSI3, primary 0
    // and LastPath 3, a flush stays on slot 3.
    ULONG reserve = DD_RESERVE_NONE;
    const char* controllers = "0000";
    int preferred = -1;
};

// Needs no Apply step of its own, as these rows carry neither loads nor a fixed path.
class OtherRequestTest : public PathSelectTest, public ::testing::WithParamInterface<OtherCase> {};

TEST_P(OtherRequestTest, ChoosesTheSlot) {
    const OtherCase& c = GetParam();
    const ULONG count = (ULONG)std::strlen(c.states);
    ASSERT_NO_FATAL_FAILURE(Build(count));
    for (ULONG s = 0; s < count; s++)
        paths_[s]->ControllerNumber = (ULONG)(c.controllers[s] - '0');
    ApplyStates(c.states);
    // After the controller numbers and states, because it recounts the preferred paths from them.
    SetPreferred(c.preferred);
    disk_->Policy = c.policy;
    disk_->PrimaryPath = c.primary;
    disk_->LastPath = c.lastPath;
    disk_->ReserveState = c.reserve;
    // Operation 0 doubles as the mark for a flush, so a row cannot ask for the CDB whose operation
    // code is 0.
    SCSI_REQUEST_BLOCK srb = c.operation == 0 ? MakeSrb(SRB_FUNCTION_FLUSH, 0, 0)
                                              : MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, c.operation, 0);
    // "OOmO" with primary 2 and LastPath 1 shows the fallback: the primary is offline by hand, so
    // the flush stays on slot 1. A reserve on "EDOO" skips the erring and the Dead slot and takes
    // 2, though the primary is 3.
    EXPECT_EQ(c.expected, Choose(NULL, &srb));
}

// clang-format off
const OtherCase kOtherCases[] = {
    {.name = "FlushToPrimary", .policy = 1, .states = "OOOO", .expected = 2, .primary = 2, .lastPath = 1},
    {.name = "FlushPrimaryManualOfflineKeepsLast", .policy = 1, .states = "OOmO", .expected = 1, .primary = 2, .lastPath = 1},
    {.name = "FlushReservedKeepsLastPath", .policy = 1, .states = "OOOO", .expected = 3, .primary = 0, .lastPath = 3, .reserve = DD_RESERVE_SCSI3},
    {.name = "FlushLeastBytesChooser", .policy = 8, .states = "OOOO", .expected = 2, .primary = 0, .lastPath = 1, .reserve = DD_RESERVE_SCSI3},
    {.name = "FlushSinglePathFirstAvailable", .policy = 1, .states = "DDOD", .expected = 0, .primary = 0, .lastPath = 0, .reserve = DD_RESERVE_SCSI3},
    {.name = "FlushMayGoToDeadPath", .policy = 1, .states = "DDDu", .expected = 0, .primary = 1, .lastPath = 3},
    {.name = "ReleaseToPrimary", .policy = 3, .states = "OOOO", .expected = 1, .operation = SCSIOP_RELEASE_UNIT, .primary = 1},
    {.name = "ReserveFirstClean", .policy = 3, .states = "OOOO", .expected = 0, .operation = SCSIOP_RESERVE_UNIT, .primary = 3},
    {.name = "ReservePassesOverErring", .policy = 3, .states = "EDOO", .expected = 2, .operation = SCSIOP_RESERVE_UNIT, .primary = 3},
    {.name = "ReserveAllErringTakesFirstOpen", .policy = 3, .states = "EEEE", .expected = 0, .operation = SCSIOP_RESERVE_UNIT},
    {.name = "ReserveAllErringPreferredController", .policy = 3, .states = "EEEE", .expected = 2, .operation = SCSIOP_RESERVE_UNIT, .controllers = "0011", .preferred = 1},
    {.name = "ReserveOnReservedDiskKeepsLastPath", .policy = 1, .states = "OOOO", .expected = 3, .operation = SCSIOP_RESERVE_UNIT, .primary = 0, .lastPath = 3, .reserve = DD_RESERVE_SCSI3},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Requests, OtherRequestTest, ::testing::ValuesIn(kOtherCases),
                         [](const ::testing::TestParamInfo<OtherCase>& row) { return row.param.name; });

// Whatever a policy answers when it finds nothing, only a listed path that
// can carry the request (Open, or Dead and not offline by hand) is handed
// to MPIO; otherwise the request fails as having no path.  Every policy,
// for a read and for a request that is not data, over two disks:
//   OnlyClosedListed  the one listed path is Closed (and is LastPath,
//                     PrimaryPath, SavedPath and the fixed path)
//   NothingUsable     listed are a Closed, a Verifying and a manually
//                     offline Dead path (LastPath and the rest point at
//                     each in turn)
// Two Open paths that MPIO does not list keep the disk from counting as one
// of a single path.
struct NothingUsableCase {
    const char* name;
    const char* states;
    // All four fields get the same slot, so a chooser that falls back on any of them answers with
    // an unusable path, which must then be refused.
    ULONG pointAt; // LastPath, PrimaryPath, SavedPath, FixedPath
};

const NothingUsableCase kNothingUsableCases[] = {
    {"OnlyClosedListed", "Cuu", 0},
    {"NothingUsableLastClosed", "CVxuu", 0},
    {"NothingUsableLastVerifying", "CVxuu", 1},
    {"NothingUsableLastManuallyOffline", "CVxuu", 2},
};

// Policies 1 to 9 and the fixed path, which is switched on by a flag of its own and not through
// Policy. The invalid policy 10 has a row in the policy table instead.
const ULONG kEveryPolicy[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, DD_LB_FIXED_PATH};

// The tuple holds the case, the policy and whether the request is a read: 4 cases, 10 policies and
// 2 kinds of request make 80 tests.
class NothingUsableTest : public PathSelectTest,
                          public ::testing::WithParamInterface<std::tuple<NothingUsableCase, ULONG, bool>> {};

TEST_P(NothingUsableTest, FailsWithoutHandingOverAPath) {
    const auto& [c, policy, data] = GetParam();
    const ULONG count = (ULONG)std::strlen(c.states);
    ASSERT_NO_FATAL_FAILURE(Build(count));
    ApplyStates(c.states);
    // Guards the setup: the two unlisted paths must count as active. With one or none the disk
    // would take the single path or no active path branch, and the policy under test would not
    // run.
    ASSERT_EQ(2, ReadNoFence(&disk_->ActivePathCount));
    if (policy == DD_LB_FIXED_PATH) {
        disk_->FixedPathEnabled = 1;
        disk_->FixedPath = c.pointAt;
    } else {
        disk_->Policy = policy;
    }
    // Written after ApplyStates, so that the state changes made there cannot disturb the values
    // under test.
    disk_->LastPath = c.pointAt;
    disk_->PrimaryPath = c.pointAt;
    disk_->SavedPath = c.pointAt;
    std::vector<ULONG> selects;
    // Taken before the request, to show afterwards that a refused choice was not counted on the
    // path it pointed at.
    for (PPathInfo path : paths_)
        selects.push_back(path->SelectCount);

    NTSTATUS status = 0;
    SCSI_REQUEST_BLOCK srb =
        data ? MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096) : MakeSrb(SRB_FUNCTION_FLUSH, 0, 0);
    // Choose also checks that the slot handed back is GM_NO_PATH whenever no group is returned.
    EXPECT_EQ(GM_NO_PATH, Choose(NULL, &srb, &status));
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);
    for (ULONG s = 0; s < count; s++)
        EXPECT_EQ(selects[s], paths_[s]->SelectCount) << "slot " << s;
    // TakeDbgPrint hands over the text printed so far, so this looks at the first call and not at
    // the GmGetPath call below.
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "no path found."));

    // MPIO's entry reports it as not connected.
    EXPECT_EQ(nullptr, GmGetPath(context_, &srb, list_.get(), NULL, &status));
    // The same finding under another status: GmGetPathEx says STATUS_NO_SUCH_DEVICE, and GmGetPath
    // turns that into STATUS_DEVICE_NOT_CONNECTED for MPIO.
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, status);
}

INSTANTIATE_TEST_SUITE_P(EveryPolicy, NothingUsableTest,
                         ::testing::Combine(::testing::ValuesIn(kNothingUsableCases),
                                            ::testing::ValuesIn(kEveryPolicy), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<NothingUsableCase, ULONG, bool>>& row) {
                             // Joins the three values into one name, such as
                             // OnlyClosedListedPolicy1Read. All three are needed, since test names
                             // in a suite must differ.
                             return std::string(std::get<0>(row.param).name) + "Policy" +
                                    std::to_string(std::get<1>(row.param)) +
                                    (std::get<2>(row.param) ? "Read" : "Flush");
                         });

TEST_F(PathSelectTest, RoundRobinTakesEachUsableSlotInTurnAndWraps) {
    ASSERT_NO_FATAL_FAILURE(Build(4));
    ApplyStates("OODO");
    disk_->Policy = DD_LB_ROUND_ROBIN;
    // Start of the rotation: the scan begins after slot 1, meets Dead slot 2 and lands on 3.
    disk_->LastPath = 1;
    std::vector<ULONG> order;
    for (int i = 0; i < 7; i++)
        order.push_back(ChooseRead());
    // Seven choices over three usable slots show two full turns and the start of a third; slot 2
    // is missing from each turn.
    EXPECT_EQ((std::vector<ULONG>{3, 0, 1, 3, 0, 1, 3}), order);
}

TEST_F(PathSelectTest, RoundRobinOverAClosedSlot) {
    ASSERT_NO_FATAL_FAILURE(Build(4));
    // A Closed path keeps its slot, so the scan has to step over slot 2 and go on, not stop there.
    ApplyStates("OOCO");
    disk_->Policy = DD_LB_ROUND_ROBIN;
    disk_->LastPath = 1;
    EXPECT_EQ(3u, ChooseRead());
    EXPECT_EQ(0u, ChooseRead());
    EXPECT_EQ(1u, ChooseRead());
}

TEST_F(PathSelectTest, FailoverOnlyKeepsItsPathUntilItFails) {
    ASSERT_NO_FATAL_FAILURE(Build(3));
    disk_->Policy = DD_LB_FAILOVER_ONLY;
    disk_->PrimaryPath = 1;
    // Repeated, because a policy that rotated would leave slot 1 on the second request.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(1u, ChooseRead());
    SetState(1, PathDead);
    // With the primary Dead the last Open slot is taken, here 2 and not 0.
    EXPECT_EQ(2u, ChooseRead());
    EXPECT_EQ(2u, ChooseRead());
    // The primary is not rewritten by the failover. That is why slot 1 gets its requests back as
    // soon as it is Open again.
    EXPECT_EQ(1u, disk_->PrimaryPath);
    SetState(1, PathOpen);
    EXPECT_EQ(1u, ChooseRead());
}

// An erring path is passed over as many times as the model says, then taken
// again; being chosen clears the count.
TEST_F(PathSelectTest, ErringPathPassedOverThreeTimesThenTaken) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    disk_->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
    paths_[0]->ErrorCount = 1;
    // The load on slot 1 makes slot 0 the lighter one, so only the counted error can keep slot 0
    // from being chosen.
    paths_[1]->Adapter->Stats.active_write_io = 1; // slot 0 weighs less
    for (ULONG i = 1; i <= 3; i++) {
        EXPECT_EQ(1u, ChooseRead());
        // The count grows by one with each choice that passes the path over: 1, 2, 3.
        EXPECT_EQ(i, paths_[0]->BypassCount);
    }
    // The fourth request takes slot 0: three times passed over is the limit, after which the path
    // gets another try in spite of its error.
    EXPECT_EQ(0u, ChooseRead());
    EXPECT_EQ(0u, paths_[0]->BypassCount);
    // ErrorCount is still set, so with the count back at zero the path is passed over again.
    EXPECT_EQ(1u, ChooseRead()); // the count starts again
}

TEST_F(PathSelectTest, ErringPrimaryPassedOverThreeTimesUnderFailoverOnly) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    disk_->Policy = DD_LB_FAILOVER_ONLY;
    disk_->PrimaryPath = 0;
    paths_[0]->ErrorCount = 1;
    // A second error mark, set by hand so that the last line can show a selection clearing it.
    paths_[0]->ErrorSinceSelect = 1;
    EXPECT_EQ(1u, ChooseRead());
    EXPECT_EQ(1u, ChooseRead());
    EXPECT_EQ(1u, ChooseRead());
    // The same limit of three holds for an erring primary: three requests go to slot 1 and the
    // fourth returns.
    EXPECT_EQ(0u, ChooseRead());
    EXPECT_EQ(0u, paths_[0]->ErrorSinceSelect);
}

// Equal weights are drawn by the driver-wide generator, whose sequence
// from its load value is fixed.
TEST_F(PathSelectTest, EqualWeightsDrawnFromTheGenerator) {
    ASSERT_NO_FATAL_FAILURE(Build(4));
    disk_->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
    ULONG seed = 1;
    for (int i = 0; i < 8; i++) {
        // The test computes the driver's generator step for itself. The unsigned 32-bit arithmetic
        // wraps, and the driver has to wrap in the same way for the sequences to agree.
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 30 of the seed pick among the equals. From seed 1 the first step gives
        // 1103527590, shifted 16838, and 16838 % 4 = 2; the next two draws, 5758 and 10113, give
        // slots 2 and 1.
        EXPECT_EQ(((seed >> 16) & 0x7FFF) % 4, ChooseRead()) << i;
    }
    // Eight choices must have advanced the seed by exactly eight steps; a second draw for one
    // request would show here.
    EXPECT_EQ((LONG)seed, ReadNoFence(&gGmLoadBalanceSeed));
}

TEST_F(PathSelectTest, SingleLeastWeightTakesNoDraw) {
    ASSERT_NO_FATAL_FAILURE(Build(3));
    disk_->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
    // Load on the adapters of slots 0 and 2 leaves slot 1 as the only lightest one. Sector counts
    // are used here where other tests use request counts, so both must enter the weight.
    paths_[0]->Adapter->Stats.active_read_sector = 1;
    paths_[2]->Adapter->Stats.active_write_sector = 1;
    EXPECT_EQ(1u, ChooseRead());
    // The generator moves only when there is a tie to break, so its seed still has the value that
    // SetUp wrote.
    EXPECT_EQ(GM_LOAD_BALANCE_SEED, ReadNoFence(&gGmLoadBalanceSeed));
}

// A CSV disk whose only paths are not registered yet scans again, at most
// ten more times, then has no path.
TEST_F(PathSelectTest, CsvScansAgainWhileOnlyUnregisteredPathsStandInTheWay) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    ApplyStates("nn");
    disk_->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
    // Registration matters only under a persistent reservation; without this line both paths would
    // be usable.
    disk_->ReserveState = DD_RESERVE_SCSI3;
    disk_->IsDiskCSV = 1;
    KIRQL irql;
    // The chooser is called directly here, so the test takes the disk's lock that Choose would
    // otherwise take.
    KeAcquireSpinLock(&disk_->Lock, &irql);
    EXPECT_EQ(GM_NO_PATH, GmLBalanceLeastIoAndWeight(disk_, list_.get()));
    KeReleaseSpinLock(&disk_->Lock, irql);
    // Taking the text also empties it, so the check after the second run sees only what that run
    // printed.
    std::string printed = simk::TakeDbgPrint();
    // The trace numbers the repeated scans: ten must appear and eleven must not, which pins the
    // limit from both sides.
    EXPECT_TRUE(Printed(printed, "CSV notRegisteredLoop=10")) << printed;
    EXPECT_FALSE(Printed(printed, "CSV notRegisteredLoop=11")) << printed;

    // The same disk without the CSV mark gives up after its first scan and prints no loop count.
    disk_->IsDiskCSV = 0;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    EXPECT_EQ(GM_NO_PATH, GmLBalanceLeastIoAndWeight(disk_, list_.get()));
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "notRegisteredLoop"));
}

// Chooser results that are no path of the disk never leave GmGetPathEx.
TEST_F(PathSelectTest, NoUsablePathLeavesLastPathAndFailsWhenItIsEmpty) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    ApplyStates("mm"); // both Open, neither usable
    disk_->Policy = DD_LB_LEAST_BYTES;
    disk_->LastPath = 1;
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    // With nothing usable these five choosers answer LastPath as it stands, here slot 1, which is
    // itself offline by hand. Their answer is therefore no proof of a usable path, and GmGetPathEx
    // has to check it.
    EXPECT_EQ(1u, GmLBalanceLeastBytes(disk_, list_.get(), NULL));
    EXPECT_EQ(1u, GmLBalanceRoundRobin(disk_, list_.get()));
    EXPECT_EQ(1u, GmLBalanceShortestQueueServiceTime(disk_, list_.get()));
    EXPECT_EQ(1u, GmLBalanceLeastQueueDepth(disk_, list_.get()));
    EXPECT_EQ(1u, GmLBalanceRoundRobinWithSubset(disk_, list_.get()));
    // Failover only differs from the others: it says outright that there is no path.
    EXPECT_EQ(GM_NO_PATH, GmLBalanceFailoverOnly(disk_, list_.get()));
    KeReleaseSpinLock(&disk_->Lock, irql);

    // The disk has two slots, so 7 is outside those in use. A chooser that hands this value back
    // must not lead to a lookup in Paths.
    disk_->LastPath = 7; // beyond NextPathNumber
    EXPECT_EQ(GM_NO_PATH, ChooseRead());
    // The other empty value: no last path at all, which must end in the same answer.
    disk_->LastPath = GM_NO_PATH;
    EXPECT_EQ(GM_NO_PATH, ChooseRead());
}

TEST_F(PathSelectTest, NoActivePathFailsEveryRequest) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    ApplyStates("DD");
    disk_->Policy = DD_LB_ROUND_ROBIN;
    NTSTATUS status;
    SCSI_REQUEST_BLOCK read = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512);
    // Under round robin a Dead path is not taken for data, so two Dead paths leave a read with
    // nothing.
    EXPECT_EQ(GM_NO_PATH, Choose(NULL, &read, &status));
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);
    // The flush here finds no path either.
    EXPECT_EQ(GM_NO_PATH, ChooseFlush());
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, "no active path.")) << printed;
    // Both messages are expected, the early finding that no path is active and the final one that
    // the request has none.
    EXPECT_TRUE(Printed(printed, "no path found.")) << printed;

    // The slot may be left out.
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    // Passes NULL for the slot pointer: the routine must not write through it, and still has to
    // set the status.
    EXPECT_EQ(nullptr, GmGetPathEx(context_, NULL, &read, list_.get(), NULL, NULL, &status));
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);
}

TEST_F(PathSelectTest, UnavailableControllerRedirectsToAnotherController) {
    ASSERT_NO_FATAL_FAILURE(Build(4));
    // Slots 0 and 1 are on controller 0, slots 2 and 3 on controller 1, so a redirect has two
    // targets to pick from.
    for (ULONG s = 0; s < 4; s++)
        paths_[s]->ControllerNumber = s < 2 ? 0 : 1;
    disk_->Policy = DD_LB_FAILOVER_ONLY;
    disk_->PrimaryPath = 0;
    // Both paths of controller 0 are marked; with slot 1 left unmarked the picture of one
    // controller would not be consistent.
    paths_[0]->ControllerState = GM_CONTROLLER_NODE_UNAVAILABLE;
    paths_[1]->ControllerState = GM_CONTROLLER_NODE_UNAVAILABLE;
    // The policy picks primary slot 0; its controller is unavailable, so the request moves to slot
    // 2, the first usable path on another controller.
    EXPECT_EQ(2u, ChooseRead());
    // SavedPath keeps the slot the policy chose, while LastPath records where the request really
    // went.
    EXPECT_EQ(0u, disk_->SavedPath);
    EXPECT_EQ(2u, disk_->LastPath);

    // Without a usable path on another controller the request still goes
    // to the path chosen.
    SetState(2, PathDead);
    // Slot 2 is now Dead and slot 3 offline by hand, so the other controller has nothing to offer.
    paths_[3]->PathMode = DD_PATH_MODE_MANUAL_OFFLINE;
    EXPECT_EQ(0u, ChooseRead());
    EXPECT_EQ(0u, disk_->SavedPath);
}

TEST_F(PathSelectTest, SelectOtherControllerSkipsUnavailableAndUnregistered) {
    ASSERT_NO_FATAL_FAILURE(Build(4));
    // Slot 2 is Open but unregistered, which rules it out once the reservation below is set.
    ApplyStates("OOnO");
    for (ULONG s = 0; s < 4; s++)
        paths_[s]->ControllerNumber = s;
    paths_[1]->ControllerState = GM_CONTROLLER_NODE_UNAVAILABLE;
    disk_->ReserveState = DD_RESERVE_SCSI3;
    // Stands for the path being left; the search looks for a controller other than the one of this
    // slot.
    disk_->SavedPath = 1;
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    // Each slot has its own controller at this point, so slot 0 is the first that qualifies.
    EXPECT_EQ(0u, GmSelectOtherControllerPath(disk_, list_.get()));
    paths_[0]->ControllerNumber = 1; // the unavailable controller
    // Slot 0 now shares controller 1 with the saved path, slot 1 is that path itself and slot 2 is
    // unregistered, which leaves 3.
    EXPECT_EQ(3u, GmSelectOtherControllerPath(disk_, list_.get()));
    // The search records its result in LastPath itself, so a direct caller need not do it.
    EXPECT_EQ(3u, disk_->LastPath);
    KeReleaseSpinLock(&disk_->Lock, irql);
}

// Requests by IRP: reads, writes and storage control codes are data; other
// major functions and control codes are not.
TEST_F(PathSelectTest, RequestClassByIrp) {
    ASSERT_NO_FATAL_FAILURE(Build(3));
    disk_->Policy = DD_LB_ROUND_ROBIN;
    disk_->PrimaryPath = 0;
    // The expected slots below form a chain, since each choice moves LastPath, also for requests
    // that are not data. Adding or reordering a request changes the numbers after it.
    disk_->LastPath = 0;
    FakeIrp read(IRP_MJ_READ);
    EXPECT_EQ(1u, Choose(read.get(), NULL)); // data: round robin
    FakeIrp flush(IRP_MJ_FLUSH_BUFFERS);
    // Takes the primary and leaves LastPath at 0, which is why the pass-through that follows gets
    // slot 1 again and not 2.
    EXPECT_EQ(0u, Choose(flush.get(), NULL)); // other: the primary
    FakeIrp passThrough = FakeIrp::DeviceControl(IOCTL_SCSI_PASS_THROUGH);
    EXPECT_EQ(1u, Choose(passThrough.get(), NULL));
    FakeIrp storage = FakeIrp::DeviceControl(IOCTL_STORAGE_QUERY_PROPERTY);
    // Round robin goes on from the pass-through's slot 1 to slot 2.
    EXPECT_EQ(2u, Choose(storage.get(), NULL));
    FakeIrp foreign = FakeIrp::DeviceControl(0x00070000); // a disk-type control code
    EXPECT_EQ(0u, Choose(foreign.get(), NULL));
    FakeIrp reserve = FakeIrp::DeviceControl(IOCTL_STORAGE_RESERVE);
    // The primary is moved so that the answer 0 below can only come from the reservation scan, not
    // from a fallback to the primary.
    disk_->PrimaryPath = 2;
    EXPECT_EQ(0u, Choose(reserve.get(), NULL)); // the reservation scan
    FakeIrp scsi(IRP_MJ_INTERNAL_DEVICE_CONTROL);
    SCSI_REQUEST_BLOCK write = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 512);
    // An internal control IRP says nothing of its kind, so the SRB decides: the write is data and
    // goes on from slot 0 to 1.
    EXPECT_EQ(1u, Choose(scsi.get(), &write));
    SCSI_REQUEST_BLOCK resetBus = MakeSrb(SRB_FUNCTION_RESET_BUS, 0, 0);
    // The same IRP with a bus reset is not data and goes to the primary, now slot 2.
    EXPECT_EQ(2u, Choose(scsi.get(), &resetBus));
}

TEST_F(PathSelectTest, IsInDsmIds) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    IdList empty;
    IdList holes;
    // Count covers the empty entries too, so the search must step over a null entry and not take
    // it as the end.
    holes.Count = 3;
    holes.Ids[0] = NULL;
    holes.Ids[1] = paths_[1];
    holes.Ids[2] = NULL;
    // No list at all means no restriction, so any real path passes; a null path fails with or
    // without a list.
    EXPECT_TRUE(GmIsInDsmIds(paths_[0], NULL));
    EXPECT_FALSE(GmIsInDsmIds(NULL, NULL));
    EXPECT_FALSE(GmIsInDsmIds(NULL, list_.get()));
    // An empty list is not the same as a missing one: it contains nothing, so the path is refused.
    EXPECT_FALSE(GmIsInDsmIds(paths_[0], empty.get()));
    EXPECT_FALSE(GmIsInDsmIds(paths_[0], holes.get()));
    EXPECT_TRUE(GmIsInDsmIds(paths_[1], holes.get()));
    EXPECT_TRUE(GmIsInDsmIds(paths_[1], list_.get()));

    // A list whose first entry is empty names no disk: no path.
    list_ = holes;
    disk_->Policy = DD_LB_ROUND_ROBIN;
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    NTSTATUS status;
    // Starts as a valid slot, so the check below proves that GM_NO_PATH was written.
    ULONG slot = 0;
    // The disk is found through the first entry of the list. With that entry null the request
    // fails, although slot 1 is listed further on.
    EXPECT_EQ(nullptr, GmGetPathEx(context_, NULL, NULL, list_.get(), NULL, &slot, &status));
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_EQ(GM_NO_PATH, slot);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, status);

    // Entries after empty ones still count.
    holes.Ids[0] = paths_[0];
    holes.Ids[1] = NULL;
    holes.Ids[2] = paths_[1];
    list_ = holes;
    // Round robin tries slot 1 next. It is listed behind a null entry and must still be found.
    disk_->LastPath = 0;
    EXPECT_EQ(1u, ChooseRead());
}

TEST_F(PathSelectTest, GetPathRefusesAnUnusableList) {
    ASSERT_NO_FATAL_FAILURE(Build(1));
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512);
    IdList empty;
    // Only the count is set, so the list claims one entry whose pointer is still null.
    IdList nullFirst;
    nullFirst.Count = 1;
    for (PDSM_IDS list : {(PDSM_IDS)NULL, empty.get(), nullFirst.get()}) {
        // Reset on each pass, so a status left from the list before cannot satisfy the check.
        NTSTATUS status = 0;
        EXPECT_EQ(nullptr, GmGetPath(context_, &srb, list, NULL, &status));
        // A bad list is the caller's error and gets a status of its own, apart from the one for a
        // disk without paths.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
    }
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmGetPath("));
}

TEST_F(PathSelectTest, GetPathWithoutContextChoosesAndReportsNotConnected) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    disk_->Policy = DD_LB_ROUND_ROBIN;
    disk_->LastPath = 0;
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512);
    NTSTATUS status = 0x12345678;
    // GmGetPath answers with the failover group, not a slot; this works as a check because each
    // path has its own group.
    EXPECT_EQ(paths_[1]->Group, GmGetPath(context_, &srb, list_.get(), NULL, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
    // Nothing is counted for a request that has no context.
    EXPECT_EQ(0, ReadNoFence(&paths_[1]->OutstandingCount));
    // Without a completion context nothing could count the request down again, so it must not be
    // counted up.
    EXPECT_EQ(0u, disk_->Stats.total_read_io);

    ApplyStates("DD");
    EXPECT_EQ(nullptr, GmGetPath(context_, &srb, list_.get(), NULL, &status));
    // The list is sound this time, so the failure is reported as not connected and not as an
    // invalid parameter.
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, status);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), ">>>> no path found."));
}

TEST_F(PathSelectTest, GetPathKeepsAUsableRetryPath) {
    ASSERT_NO_FATAL_FAILURE(Build(3));
    disk_->Policy = DD_LB_ROUND_ROBIN;
    disk_->LastPath = 0;
    RequestContext request = NewRequest(GM_CLASS_READ, 4096);
    // Round robin would pick slot 1 after LastPath 0, so getting slot 2 shows that the retry path
    // was honoured.
    request.RetryPath = 2;
    request.State = GM_REQUEST_RETRYING;
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
    NTSTATUS status = 0x12345678;
    EXPECT_EQ(paths_[2]->Group, GmpGetPath(context_, &srb, list_.get(), &request, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ(paths_[2], request.CurrentPath);
    // The state moves on from retrying, which marks the request as sent out a second time.
    EXPECT_EQ(GM_REQUEST_DISPATCHED_AGAIN, request.State);
    EXPECT_EQ(0u, disk_->LastPath); // no choice was made
    // The request had not been counted before, so this dispatch raises the path, disk and adapter
    // counters from zero to one request of 4096 bytes.
    EXPECT_EQ(1, ReadNoFence(&paths_[2]->OutstandingCount));
    EXPECT_EQ(4096, paths_[2]->OutstandingBytes);
    EXPECT_EQ(1u, disk_->Stats.active_read_io);
    EXPECT_EQ(1u, paths_[2]->Adapter->Stats.active_read_io);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "retry Path-2"));

    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    // Both halves are needed: this one takes the request off the path, the next takes it off the
    // disk's and adapter's statistics.
    GmEndIoAccounting(NULL, &srb, &request);
    GmCountRequestCompletion(disk_, &request);
    KeReleaseSpinLock(&disk_->Lock, irql);
    // Back to zero, as the completion takes off exactly what the retry's dispatch added.
    EXPECT_EQ(0, ReadNoFence(&paths_[2]->OutstandingCount));
    EXPECT_EQ(0u, disk_->Stats.active_read_io);
}

// A retry path that is not listed is replaced by a new choice; a request
// retried on two paths leaves nothing outstanding when it completes.
TEST_F(PathSelectTest, GetPathReplacesAnUnlistedRetryPathAndCountsOnce) {
    ASSERT_NO_FATAL_FAILURE(Build(3));
    disk_->Policy = DD_LB_ROUND_ROBIN;
    disk_->LastPath = 0;
    // A write, so that the write counters are exercised where the test before used a read.
    RequestContext request = NewRequest(GM_CLASS_WRITE, 8192);
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 8192);
    // The first dispatch, as the request road counts it.
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    // The statistics are counted under the disk's lock, as at completion below, while the path's
    // accounting is started after the lock is released.
    GmCountRequestDispatch(disk_, 2, &request);
    KeReleaseSpinLock(&disk_->Lock, irql);
    GmStartIoAccounting(paths_[2], &srb, &request);

    // Unlisted only after the first dispatch, so the request is already counted on slot 2 when its
    // retry has to go elsewhere.
    Unlist(2);
    request.RetryPath = 2;
    request.State = GM_REQUEST_RETRYING;
    NTSTATUS status;
    // Slot 2 is no longer listed, so a new choice is made: round robin after LastPath 0 gives slot
    // 1.
    EXPECT_EQ(paths_[1]->Group, GmpGetPath(context_, &srb, list_.get(), &request, &status));
    EXPECT_EQ(1u, request.RetryPath);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Path-2 not in DsmList or not usable, adjust to 1."));
    // The retry must take the request off its old path and group before counting it on the new
    // one, or slot 2 would look busy for good.
    EXPECT_EQ(0, ReadNoFence(&paths_[2]->OutstandingCount));
    EXPECT_EQ(0, ReadNoFence(&paths_[2]->Group->OutstandingCount));
    EXPECT_EQ(0, paths_[2]->OutstandingBytes);
    EXPECT_EQ(1, ReadNoFence(&paths_[1]->OutstandingCount));
    EXPECT_EQ(8192, paths_[1]->OutstandingBytes);
    // Totals count dispatches, so the retry makes two; the active count follows requests and stays
    // at one.
    EXPECT_EQ(2u, disk_->Stats.total_write_io);
    EXPECT_EQ(1u, disk_->Stats.active_write_io);
    // 8192 bytes in sectors of 512 make 16. A retry counted twice would show 32.
    EXPECT_EQ(16u, disk_->Stats.active_write_sector);
    EXPECT_EQ(0u, paths_[2]->Adapter->Stats.active_write_io);
    EXPECT_EQ(1u, paths_[1]->Adapter->Stats.active_write_io);

    KeAcquireSpinLock(&disk_->Lock, &irql);
    GmEndIoAccounting(NULL, &srb, &request);
    GmCountRequestCompletion(disk_, &request);
    // A second completion counts nothing more.
    GmEndIoAccounting(NULL, &srb, &request);
    GmCountRequestCompletion(disk_, &request);
    KeReleaseSpinLock(&disk_->Lock, irql);
    // Checks all three paths, the unused slot 0 included, so a count moved to the wrong path
    // cannot hide.
    for (PPathInfo path : paths_) {
        EXPECT_EQ(0, ReadNoFence(&path->OutstandingCount));
        EXPECT_EQ(0, ReadNoFence(&path->Group->OutstandingCount));
        EXPECT_EQ(0, path->OutstandingBytes);
        EXPECT_EQ(0, path->StartTimeSum);
        EXPECT_EQ(0u, path->Adapter->Stats.active_write_io);
        EXPECT_EQ(0u, path->Adapter->Stats.active_write_sector);
    }
    EXPECT_EQ(0u, disk_->Stats.active_write_io);
    EXPECT_EQ(0u, disk_->Stats.active_write_sector);
    // Completion lowers only the active counters; the totals keep both dispatches.
    EXPECT_EQ(2u, disk_->Stats.total_write_io);
}

TEST_F(PathSelectTest, GetPathWithoutAlternateFailsTheRetry) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    RequestContext request = NewRequest();
    request.RetryPath = 1;
    request.State = GM_REQUEST_RETRYING;
    // Both paths die after the request was set up, so neither the retry path nor a replacement is
    // there.
    ApplyStates("DD");
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512);
    NTSTATUS status;
    // Dead paths are still usable while the disk holds no SCSI-2
    // reservation; with one, nothing is.
    disk_->ReserveState = DD_RESERVE_SCSI2;
    EXPECT_EQ(nullptr, GmpGetPath(context_, &srb, list_.get(), &request, &status));
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, status);
    // A failed retry leaves the request as it was: still retrying and charged to no path, so
    // nothing remains to be counted down.
    EXPECT_EQ(GM_REQUEST_RETRYING, request.State);
    EXPECT_EQ(nullptr, request.AccountedPath);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Path-1 not in DsmList, no alternate path."));
}

TEST_F(PathSelectTest, GetPathAwayFromTheReservedPrimaryStartsTheFailover) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    disk_->Policy = DD_LB_FAILOVER_ONLY;
    // Leaving the primary of a disk under this reservation is what starts the failover traced at
    // the end.
    disk_->ReserveState = DD_RESERVE_SCSI2;
    disk_->PrimaryPath = 0;
    SCSI_REQUEST_BLOCK srb = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512);
    NTSTATUS status;
    EXPECT_EQ(paths_[0]->Group, GmGetPath(context_, &srb, list_.get(), NULL, &status));
    // Going to the primary is no failover. This check also empties the print buffer, so the last
    // one sees only the second request.
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "failover to"));

    SetState(0, PathDead);
    // The choice itself succeeds at once on slot 1; the request does not fail because the reserved
    // primary is gone.
    EXPECT_EQ(paths_[1]->Group, GmGetPath(context_, &srb, list_.get(), NULL, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "primary Path-0 not available, failover to Path-1."));
}

// GmSlotPath indexes only the disk's slots below NextPathNumber, and no
// disk has no paths.
TEST_F(PathSelectTest, SlotPathIndexesOnlyTheSlotsInUse) {
    ASSERT_NO_FATAL_FAILURE(Build(2));
    EXPECT_EQ(paths_[0], GmSlotPath(disk_, 0));
    EXPECT_EQ(paths_[1], GmSlotPath(disk_, 1));
    // Two paths use slots 0 and 1, so 2 is the first index outside.
    EXPECT_EQ(nullptr, GmSlotPath(disk_, 2)) << "beyond NextPathNumber";
    // GM_MAX_PATHS and GM_NO_PATH are far larger than the slots in use, and must be turned away
    // before the array is read.
    EXPECT_EQ(nullptr, GmSlotPath(disk_, GM_MAX_PATHS));
    EXPECT_EQ(nullptr, GmSlotPath(disk_, GM_NO_PATH));
    EXPECT_EQ(nullptr, GmSlotPath(NULL, 0));
    EXPECT_EQ(nullptr, GmSlotPath(NULL, GM_NO_PATH));
}

// An adapter whose active counters were left raised (a completion that
// never counted down) is weighed as busy by Least I/O and Weight.  Once the
// adapter has no Open path the counts are left over and cleared, so when
// its path returns the load spreads over it again.
TEST_F(PathSelectTest, StuckAdapterCountersDoNotKeepLeastIoOffTheAdapter) {
    ASSERT_NO_FATAL_FAILURE(Build(2)); // an adapter each
    disk_->Policy = DD_LB_LEAST_IO_AND_WEIGHT;
    // A reference, so the raised counters and the later checks are on the adapter's live
    // statistics.
    DD_IO_STATS& stuck = paths_[0]->Adapter->Stats;
    stuck.active_read_io = 3;
    stuck.active_read_sector = 24;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(1u, ChooseRead());

    // The path fails and comes back.
    SetState(0, PathDead);
    // Slot 0 was the adapter's only path, so its death leaves the adapter without an Open one and
    // the counters are cleared there and then.
    EXPECT_EQ(0u, stuck.active_read_io);
    EXPECT_EQ(0u, stuck.active_read_sector);
    SetState(0, PathOpen);
    std::vector<ULONG> chosen(2, 0);
    // Choosing alone adds no load, so both slots stay equal and each request is drawn. The seed is
    // still 1, as no tie came before: 16838, 5758 and 10113 modulo 2 give slots 0, 0 and 1, so
    // both are reached early.
    for (int i = 0; i < 16; i++)
        chosen[ChooseRead()]++;
    EXPECT_GT(chosen[0], 0u) << "the adapter carries I/O again";
    EXPECT_GT(chosen[1], 0u);

    // While the adapter has an Open path its counts are live: left alone.
    stuck.active_write_io = 2;
    // Setting a path Open that is Open already must not clear anything, nor may the loss of slot
    // 1, which is on a different adapter.
    SetState(0, PathOpen);
    SetState(1, PathDead);
    EXPECT_EQ(2u, stuck.active_write_io);
    // Put back by hand, since no completion will count down what the test raised.
    stuck.active_write_io = 0;
}

struct OfflineCase {
    const char* name;
    ULONG policy;
    const char* states;
    // May name a slot without a path, such as 5 on a disk of two or GM_NO_PATH; the answer is then
    // 0.
    ULONG slot;
    // TRUE asks for an Open path on another adapter to remain, not merely another path.
    BOOLEAN otherAdapter;
    // 1 if the path may go offline, 0 if it must stay.
    ULONG expected;
    const char* ports = nullptr;
    // Decides the answer under the reserve policy, where the primary may not leave but another
    // path may.
    ULONG primary = 0;
};

class CanGoOfflineTest : public PathSelectTest, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(CanGoOfflineTest, Answers) {
    const OfflineCase& c = GetParam();
    // Ports go in here because adapters are formed as the paths are claimed: "112" puts slots 0
    // and 1 on one adapter and slot 2 on another.
    ASSERT_NO_FATAL_FAILURE(Build((ULONG)std::strlen(c.states), c.ports));
    ApplyStates(c.states);
    disk_->Policy = c.policy;
    disk_->PrimaryPath = c.primary;
    // With "OOD" on ports "112", slot 0 may go as long as any Open path will do, since slot 1
    // remains. Once another adapter is asked for it may not, because slot 2 is Dead.
    EXPECT_EQ(c.expected, GmCanPathGoOffline(disk_, c.slot, c.otherAdapter));
}

// clang-format off
const OfflineCase kOfflineCases[] = {
    {.name = "AnotherOpenPath", .policy = 1, .states = "OO", .slot = 0, .otherAdapter = FALSE, .expected = 1},
    {.name = "SinglePathPolicy", .policy = 4, .states = "OO", .slot = 0, .otherAdapter = FALSE, .expected = 0},
    {.name = "SinglePathPolicyDeadPath", .policy = 4, .states = "DO", .slot = 0, .otherAdapter = FALSE, .expected = 0},
    {.name = "ReservePrimary", .policy = 5, .states = "OO", .slot = 1, .otherAdapter = FALSE, .expected = 0, .primary = 1},
    {.name = "ReserveOtherPath", .policy = 5, .states = "OO", .slot = 0, .otherAdapter = FALSE, .expected = 1, .primary = 1},
    {.name = "LastOpenPath", .policy = 1, .states = "OD", .slot = 0, .otherAdapter = FALSE, .expected = 0},
    {.name = "DeadPathWhenOthersDead", .policy = 1, .states = "OD", .slot = 1, .otherAdapter = FALSE, .expected = 1},
    {.name = "LastOpenOfTwoAdapters", .policy = 1, .states = "OOO", .slot = 0, .otherAdapter = TRUE, .expected = 1, .ports = "112"},
    {.name = "OnlySameAdapterOpen", .policy = 1, .states = "OOD", .slot = 0, .otherAdapter = TRUE, .expected = 0, .ports = "112"},
    {.name = "OnlySameAdapterOpenNoFlag", .policy = 1, .states = "OOD", .slot = 0, .otherAdapter = FALSE, .expected = 1, .ports = "112"},
    {.name = "ClosedOthersDoNotCount", .policy = 1, .states = "OCC", .slot = 0, .otherAdapter = FALSE, .expected = 0},
    {.name = "ManualOfflineOpenCounts", .policy = 1, .states = "Om", .slot = 0, .otherAdapter = FALSE, .expected = 1},
    {.name = "EmptySlot", .policy = 1, .states = "OO", .slot = 5, .otherAdapter = FALSE, .expected = 0},
    {.name = "NoSlot", .policy = 1, .states = "OO", .slot = GM_NO_PATH, .otherAdapter = FALSE, .expected = 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Offline, CanGoOfflineTest, ::testing::ValuesIn(kOfflineCases),
                         [](const ::testing::TestParamInfo<OfflineCase>& row) { return row.param.name; });

// Accounting: what a start adds an end takes away, exactly once.
class AccountingTest : public PathSelectTest {
protected:
    // Each accounting test starts with two Open, idle paths. The base set-up runs first, since it
    // makes the context that Build claims paths in.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PathSelectTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Build(2));
    }

    // Idle means that all four sums are zero on the path and its group. Disk and adapter
    // statistics are not looked at; they are counted by other routines.
    void ExpectIdle(PPathInfo path) {
        EXPECT_EQ(0, ReadNoFence(&path->OutstandingCount));
        EXPECT_EQ(0, ReadNoFence(&path->Group->OutstandingCount));
        EXPECT_EQ(0, path->OutstandingBytes);
        EXPECT_EQ(0, path->StartTimeSum);
    }
};

TEST_F(AccountingTest, StartAndEndPairsKeepCountsExact) {
    simk::AdvanceMs(5);
    SCSI_REQUEST_BLOCK read16 = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ16, 65536);
    SCSI_REQUEST_BLOCK tur = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_TEST_UNIT_READY, 0);
    SCSI_REQUEST_BLOCK write = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 1000);
    RequestContext a = NewRequest(), b = NewRequest(), c = NewRequest();
    GmStartIoAccounting(paths_[0], &read16, &a);
    // Moves the clock so that the second request gets a later StartTime than the first, as checked
    // below.
    simk::AdvanceMs(1);
    GmStartIoAccounting(paths_[0], &tur, &b);
    GmStartIoAccounting(paths_[0], &write, &c);
    EXPECT_EQ(3, ReadNoFence(&paths_[0]->OutstandingCount));
    EXPECT_EQ(3, ReadNoFence(&paths_[0]->Group->OutstandingCount));
    // 65536 for the READ(16) plus 1000 for the write; the test unit ready moves no data and adds
    // nothing.
    EXPECT_EQ(66536, paths_[0]->OutstandingBytes);
    // The path keeps one sum of start times and no list. Each request remembers its own, so
    // requests can finish in any order.
    EXPECT_EQ(a.StartTime + b.StartTime + c.StartTime, paths_[0]->StartTimeSum);
    EXPECT_LT(a.StartTime, b.StartTime);

    // Ends the middle request first: the count falls to two while the bytes stay, as this request
    // had none.
    GmEndIoAccounting(NULL, &tur, &b);
    EXPECT_EQ(2, ReadNoFence(&paths_[0]->OutstandingCount));
    EXPECT_EQ(66536, paths_[0]->OutstandingBytes);
    GmEndIoAccounting(NULL, &read16, &a);
    GmEndIoAccounting(NULL, &write, &c);
    ExpectIdle(paths_[0]);
    ExpectIdle(paths_[1]);
}

TEST_F(AccountingTest, EndWithoutStartOrTwiceDoesNotGoBelowZero) {
    SCSI_REQUEST_BLOCK read = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 4096);
    RequestContext never = NewRequest();
    // The request was never started and so names no path to take anything from.
    GmEndIoAccounting(NULL, &read, &never);
    ExpectIdle(paths_[0]);

    RequestContext once = NewRequest();
    GmStartIoAccounting(paths_[0], &read, &once);
    // The SRB's length at completion is what was moved, not what was
    // counted: the count comes back whole.
    read.DataTransferLength = 100;
    // The request keeps the 4096 bytes it was counted with. Taking off the SRB's new length would
    // leave 3996 outstanding.
    GmEndIoAccounting(NULL, &read, &once);
    // The first end has cleared the request's accounting, so the second finds nothing to take
    // away.
    GmEndIoAccounting(NULL, &read, &once);
    ExpectIdle(paths_[0]);

    // A counter someone else took to zero stays at zero.
    RequestContext other = NewRequest();
    GmStartIoAccounting(paths_[1], &read, &other);
    paths_[1]->OutstandingCount = 0;
    paths_[1]->Group->OutstandingCount = 0;
    paths_[1]->OutstandingBytes = 0;
    paths_[1]->StartTimeSum = 0;
    // The request still believes it is counted on slot 1, but the subtraction stops at zero and
    // does not turn the sums negative.
    GmEndIoAccounting(NULL, &read, &other);
    ExpectIdle(paths_[1]);

    // A missing request or path makes each call do nothing, which the check on slot 0 confirms.
    GmEndIoAccounting(NULL, &read, NULL);
    GmStartIoAccounting(paths_[0], &read, NULL);
    GmStartIoAccounting(NULL, &read, &other);
    ExpectIdle(paths_[0]);
}

TEST_F(AccountingTest, RetryOnAnotherPathMovesTheCount) {
    SCSI_REQUEST_BLOCK write = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE16, 1024);
    RequestContext request = NewRequest();
    GmStartIoAccounting(paths_[0], &write, &request);
    // Started again without an end in between, as a retry is. The start itself must first take the
    // request off slot 0.
    GmStartIoAccounting(paths_[1], &write, &request);
    ExpectIdle(paths_[0]);
    EXPECT_EQ(1, ReadNoFence(&paths_[1]->OutstandingCount));
    EXPECT_EQ(1024, paths_[1]->OutstandingBytes);
    GmStartIoAccounting(paths_[1], &write, &request); // again on the same path
    // Starting again on the same path still leaves one request, not two.
    EXPECT_EQ(1, ReadNoFence(&paths_[1]->OutstandingCount));
    GmEndIoAccounting(NULL, &write, &request);
    ExpectIdle(paths_[1]);
}

TEST_F(AccountingTest, OutstandingBytesAreSixtyFourBits) {
    SCSI_REQUEST_BLOCK read = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 0xFFFFFFFF);
    RequestContext requests[3] = {NewRequest(), NewRequest(), NewRequest()};
    for (RequestContext& request : requests)
        GmStartIoAccounting(paths_[0], &read, &request);
    // Three times 4294967295 is 12884901885, which a 32-bit sum could not hold; it would have
    // wrapped to 4294967293.
    EXPECT_EQ(3 * 0xFFFFFFFFLL, paths_[0]->OutstandingBytes);
    for (RequestContext& request : requests)
        GmEndIoAccounting(NULL, &read, &request);
    ExpectIdle(paths_[0]);
}

TEST_F(AccountingTest, PerformanceCountsOnlyWhileCollectionIsOn) {
    SCSI_REQUEST_BLOCK read = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 8192);
    SCSI_REQUEST_BLOCK write = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE16, 8192);
    FakeIrp irp(IRP_MJ_SCSI);
    // The rate is worked out from the bytes the IRP reports as moved, so the IRP is passed to the
    // ends below.
    irp.irp.IoStatus.Information = 8192;

    RequestContext off = NewRequest();
    GmStartIoAccounting(paths_[0], &read, &off);
    // Two seconds pass, enough for a rate; that none is set is due only to collection being off.
    simk::AdvanceMs(2000);
    GmEndIoAccounting(irp.get(), &read, &off);
    EXPECT_EQ(0u, paths_[0]->PerfReads);
    EXPECT_EQ(0u, paths_[0]->PerfReadBytesPerSec);

    // TearDown in the fixture switches this back off, so it does not leak into other tests.
    WriteNoFence(&gGmPerfCollection, 1);
    RequestContext r = NewRequest(), w = NewRequest();
    GmStartIoAccounting(paths_[0], &read, &r);
    GmStartIoAccounting(paths_[0], &write, &w);
    // Requests are counted when they start, while the rate appears only at their end.
    EXPECT_EQ(1u, paths_[0]->PerfReads);
    EXPECT_EQ(1u, paths_[0]->PerfWrites);
    EXPECT_NE(0u, r.StartSeconds);
    simk::AdvanceMs(4000);
    GmEndIoAccounting(irp.get(), &read, &r);
    // 8192 bytes over 4 seconds make 2048 per second.
    EXPECT_EQ(2048u, paths_[0]->PerfReadBytesPerSec);
    EXPECT_EQ(r.StartSeconds + 4, r.EndSeconds);
    // Within the same second no rate is set.
    GmStartIoAccounting(paths_[0], &read, &r);
    // Start and end fall in the same second, so there is no time to divide by, and the rate of the
    // earlier read stays.
    GmEndIoAccounting(irp.get(), &read, &r);
    EXPECT_EQ(2048u, paths_[0]->PerfReadBytesPerSec);
    GmEndIoAccounting(irp.get(), &write, &w);
    // The write started together with the first read and so also took four seconds, giving the
    // same 2048.
    EXPECT_EQ(8192u / 4, paths_[0]->PerfWriteBytesPerSec);
    ExpectIdle(paths_[0]);
}

// The summed age of outstanding requests decides policy 6 on the clock.
TEST_F(AccountingTest, ServiceTimeFollowsTheAgeOfOutstandingRequests) {
    disk_->Policy = DD_LB_SHORTEST_QUEUE_SERVICE_TIME;
    // Makes slot 0 the first in the scan. Slot 1 can therefore win only by having the smaller age.
    disk_->LastPath = 1;
    SCSI_REQUEST_BLOCK read = MakeSrb(SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 512);
    RequestContext old = NewRequest(), fresh = NewRequest();
    GmStartIoAccounting(paths_[0], &read, &old);
    simk::AdvanceMs(100);
    GmStartIoAccounting(paths_[1], &read, &fresh);
    // The ages are now 101 ms on slot 0 and 1 ms on slot 1.
    simk::AdvanceMs(1);
    EXPECT_EQ(1u, ChooseRead()); // slot 0's request is older
    EXPECT_EQ(1u, ChooseRead()); // still: LastPath comes last among equals only
    GmEndIoAccounting(NULL, &read, &old);
    // With its only request gone slot 0 has an age of zero, below that of the request still on
    // slot 1.
    EXPECT_EQ(0u, ChooseRead());
    GmEndIoAccounting(NULL, &read, &fresh);
}

} // namespace
} // namespace topology_test

namespace topology_test {
namespace {

// The policies that weigh every path (2, 3, 6, 7, 8) choose from masks of
// the listed paths read at the start of each choice, unless the request-road
// trace is on: then they visit every path and trace those they pass over.
// Over many random disks, both ways choose the same slot and leave the same
// books (paths passed over, primary and last path, the generator's draw).
TEST_F(PathSelectTest, ChoicesFromMasksMatchTheTracedScans) {
    constexpr ULONG kPaths = 10;
    ASSERT_NO_FATAL_FAILURE(Build(kPaths));
    // What a choice may read or change on a path, with its group's count. The adapter's load is
    // left out: choosing only reads it, so it stays the same for both ways.
    struct Saved {
        LONG state;
        ULONG mode, controller, errors, bypass, selects, sinceSelect;
        UCHAR registered;
        LONG outstanding, groupOutstanding;
        LONGLONG startTimes, bytes;
    };
    auto save = [](PPathInfo p) {
        return Saved{ReadNoFence(&p->PathState),
                     p->PathMode,
                     p->ControllerNumber,
                     p->ErrorCount,
                     p->BypassCount,
                     p->SelectCount,
                     p->ErrorSinceSelect,
                     p->Registered,
                     ReadNoFence(&p->OutstandingCount),
                     ReadNoFence(&p->Group->OutstandingCount),
                     ReadNoFence64(&p->StartTimeSum),
                     ReadNoFence64(&p->OutstandingBytes)};
    };
    // Writes the fields directly and so goes round GmSetPathState. The disk's ActivePathCount does
    // not follow and has to be set by hand wherever states are written this way.
    auto restore = [](PPathInfo p, const Saved& s) {
        WriteNoFence(&p->PathState, s.state);
        p->PathMode = s.mode;
        p->ControllerNumber = s.controller;
        p->ErrorCount = s.errors;
        p->BypassCount = s.bypass;
        p->SelectCount = s.selects;
        p->ErrorSinceSelect = s.sinceSelect;
        p->Registered = s.registered;
        WriteNoFence(&p->OutstandingCount, s.outstanding);
        WriteNoFence(&p->Group->OutstandingCount, s.groupOutstanding);
        p->StartTimeSum = s.startTimes;
        p->OutstandingBytes = s.bytes;
    };
    // The state Build left, kept for the clean-up at the end.
    std::vector<Saved> initial;
    for (PPathInfo p : paths_)
        initial.push_back(save(p));
    const LONG initialActive = ReadNoFence(&disk_->ActivePathCount);
    const ULONG traced = kTopologyTraces | DL_FAILOVER_TRC | DL_IO_ERR;

    // A fixed seed makes every run build the same disks, so a failing round can be reached again.
    std::mt19937 random(20261217);
    auto pick = [&random](ULONG n) { return (ULONG)(random() % n); };
    const ULONG policies[] = {DD_LB_FAILOVER_ONLY, DD_LB_LEAST_IO_AND_WEIGHT,
                              DD_LB_SHORTEST_QUEUE_SERVICE_TIME, DD_LB_LEAST_QUEUE_DEPTH, DD_LB_LEAST_BYTES};
    // Open appears three times among six, so about half the paths are Open and most disks have
    // several candidates.
    const LONG states[] = {PathOpen, PathOpen, PathOpen, PathDead, PathClosed, PathVerifying};
    for (int round = 0; round < 4000; round++) {
        // Takes the five policies in turn, 800 rounds each.
        disk_->Policy = policies[round % 5];
        disk_->FixedPathEnabled = 0;
        disk_->ControllerMode = pick(2) == 0 ? 0 : 2;
        disk_->ReserveState = pick(3) == 0 ? (ULONG)DD_RESERVE_SCSI3 : (ULONG)DD_RESERVE_NONE;
        disk_->IsDiskCSV = pick(4) == 0 ? 1 : 0;
        // Draws from 0 to 11 on ten slots, so LastPath is sometimes beyond the last one.
        // PrimaryPath goes one beyond.
        disk_->LastPath = pick(kPaths + 2);
        disk_->PrimaryPath = pick(kPaths + 1);
        LONG open = 0;
        for (PPathInfo p : paths_) {
            WriteNoFence(&p->PathState, states[pick(6)]);
            open += ReadNoFence(&p->PathState) == PathOpen ? 1 : 0;
            p->PathMode = pick(8) == 0 ? (ULONG)DD_PATH_MODE_MANUAL_OFFLINE : (ULONG)DD_PATH_MODE_NORMAL;
            p->Registered = pick(4) == 0 ? 0 : 1;
            // About a third of the paths get 0x101, which has the same low byte as controller 1.
            // Masks built from that byte alone would mix the two up and differ from the scan.
            p->ControllerNumber = pick(3) == 2 ? 0x101 : pick(2);
            p->ErrorCount = pick(3) == 0 ? 1 : 0;
            // From 0 to 4, on both sides of the limit of three, so some erring paths are due to be
            // taken again.
            p->BypassCount = pick(5);
            WriteNoFence(&p->OutstandingCount, (LONG)pick(3));
            // Only three possible values, here and for the other loads, so ties are common and the
            // order among equals is tested too.
            p->StartTimeSum = (LONGLONG)pick(3) * 1000;
            p->OutstandingBytes = (LONGLONG)pick(3) * 4096;
            WriteNoFence(&p->Group->OutstandingCount, (LONG)pick(3));
            p->Adapter->Stats.active_read_io = pick(2);
        }
        // Must match the states just written, because the choice treats disks with no or one
        // active path differently.
        WriteNoFence(&disk_->ActivePathCount, open);
        // Gives -1, 0 or 1, where -1 means the preferred controller is unknown.
        const int preferred = (int)pick(3) - 1;
        SetPreferred(preferred);
        // Fills the list afresh, as the round before has thinned it out; then each slot is dropped
        // with a chance of one in five.
        ListAll();
        for (ULONG s = 0; s < kPaths; s++)
            if (pick(5) == 0)
                Unlist(s);

        // The snapshot comes after all random changes. Both ways start from it, since the first
        // choice alters counters that the second would otherwise see.
        std::vector<Saved> before;
        for (PPathInfo p : paths_)
            before.push_back(save(p));
        const ULONG lastPath = disk_->LastPath;
        const ULONG primary = disk_->PrimaryPath;
        struct Outcome {
            ULONG slot, lastPath, primary;
            LONG seed;
            std::vector<ULONG> bypass, selects;
        };
        Outcome outcomes[2];
        for (int way = 0; way < 2; way++) {
            for (ULONG s = 0; s < kPaths; s++)
                restore(paths_[s], before[s]);
            disk_->LastPath = lastPath;
            disk_->PrimaryPath = primary;
            // Both ways get the same seed, so a tie must be broken alike; adding the round varies
            // the draw from disk to disk.
            WriteNoFence(&gGmLoadBalanceSeed, GM_LOAD_BALANCE_SEED + round);
            // Way 0 keeps the usual trace flags and way 1 clears DL_IO_TRC, so the second choice
            // is made from the masks.
            SetTraceFlags(way == 0 ? traced : traced & ~(ULONG)DL_IO_TRC);
            Outcome& o = outcomes[way];
            // Choose also checks status, slot and group against each other, on every one of these
            // disks.
            o.slot = ChooseRead();
            o.lastPath = disk_->LastPath;
            o.primary = disk_->PrimaryPath;
            o.seed = ReadNoFence(&gGmLoadBalanceSeed);
            for (PPathInfo p : paths_) {
                // The slot alone is not enough: a way that passed over different erring paths
                // would choose differently some requests later.
                o.bypass.push_back(p->BypassCount);
                o.selects.push_back(p->SelectCount);
            }
        }
        // Throws away the traces of the round, which would otherwise pile up over 4000 rounds.
        simk::TakeDbgPrint();
        const std::string row =
            "round " + std::to_string(round) + ", policy " + std::to_string(disk_->Policy);
        // ASSERT ends the test at the first difference; the row text names the round and the
        // policy.
        ASSERT_EQ(outcomes[0].slot, outcomes[1].slot) << row;
        ASSERT_EQ(outcomes[0].lastPath, outcomes[1].lastPath) << row;
        ASSERT_EQ(outcomes[0].primary, outcomes[1].primary) << row;
        ASSERT_EQ(outcomes[0].seed, outcomes[1].seed) << row;
        ASSERT_EQ(outcomes[0].bypass, outcomes[1].bypass) << row;
        ASSERT_EQ(outcomes[0].selects, outcomes[1].selects) << row;
    }
    // From here on the disk is put back as Build left it, so that TearDown meets consistent states
    // and counts.
    SetTraceFlags(traced);
    for (ULONG s = 0; s < kPaths; s++) {
        restore(paths_[s], initial[s]);
        paths_[s]->Adapter->Stats.active_read_io = 0;
    }
    // The states were restored directly, so the count that belongs to them is restored with them.
    WriteNoFence(&disk_->ActivePathCount, initialActive);
    disk_->ReserveState = DD_RESERVE_NONE;
    disk_->IsDiskCSV = 0;
    SetPreferred(-1);
}

} // namespace
} // namespace topology_test

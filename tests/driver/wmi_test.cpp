// MPIO's WMI load-balance reporting: the answer sizes and the refusal of a
// short buffer (the needed length, nothing written), the policy record with
// its per-path asymmetric access state, the supported-policies record, the
// unique identifier of a load, and the set-policy method that changes
// nothing.  Records built with the topology routines give exact path
// values, ALUA and not; the loaded driver on the default machine is asked
// through the routines it registered with MPIO.
#include "mpio_fixture.h"
#include "topology_fixture.h"

#include "wmi.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using topology_test::Address;
using topology_test::TopologyTest;

// The fill pattern of all buffers. A byte that still holds it counts as not written, so it differs
// from the zeros that the records contain.
constexpr UCHAR kUntouched = 0xA5;

// A DSM_IDS with its identifiers.
struct Ids {
    // DSM_IDS ends in a list of variable length, so the storage is counted from the offset of
    // IdList. One slot more than needed is allocated, which keeps the list non-empty even for zero
    // identifiers.
    explicit Ids(const std::vector<PVOID>& ids)
        : bytes(offsetof(DSM_IDS, IdList) + (ids.size() + 1) * sizeof(PVOID)) {
        get()->Count = (ULONG)ids.size();
        for (size_t i = 0; i < ids.size(); ++i)
            get()->IdList[i] = ids[i];
    }
    // The pointer leads into this object's vector. It is good only while the Ids object lives and
    // its vector is not resized, so the tests keep the object in a local during the call.
    PDSM_IDS get() { return reinterpret_cast<PDSM_IDS>(bytes.data()); }
    std::vector<UCHAR> bytes;
};

// One query's answer.  The buffer starts filled with kUntouched and is one
// guard byte longer than the caller says.
struct Answer {
    // The starting values are ones a correct call would not leave behind by accident. 0xDEAD in
    // particular separates a length that was never written from one that was set to zero.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG dataLength = 0xDEAD;
    ULONG instanceLength = 0xDEAD;
    std::vector<UCHAR> buffer;

    // Copies the value out because the offset may be unaligned. There is no range check: offset
    // plus the size of T must lie within the buffer.
    template <typename T> T At(size_t offset) const {
        T value;
        std::memcpy(&value, buffer.data() + offset, sizeof(T));
        return value;
    }
    // Runs to the end of the buffer and so includes the guard byte. An offset of 0 means that
    // nothing at all was written.
    bool UntouchedFrom(size_t offset) const {
        for (size_t i = offset; i < buffer.size(); ++i)
            if (buffer[i] != kUntouched)
                return false;
        return true;
    }
};

Answer Query(DSM_QUERY_DATA* routine, PVOID context, PDSM_IDS ids, ULONG guidIndex, ULONG bufferSize) {
    Answer answer;
    // The routine is told bufferSize, not the real size, so a write one byte too far lands in the
    // guard byte. The extra byte also gives a real pointer when bufferSize is 0.
    answer.buffer.assign(bufferSize + 1, kUntouched);
    answer.status = routine(context, ids, nullptr, guidIndex, 0, 1, &answer.instanceLength, bufferSize,
                            answer.buffer.data(), &answer.dataLength);
    return answer;
}

// One method call's answer, on a buffer of `bufferSize` bytes whose first
// bytes are the input.
struct MethodAnswer {
    // outSize is filled with the caller's capacity before the call and afterwards holds what the
    // routine reported.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG outSize = 0;
    std::vector<UCHAR> buffer;
};

// Input and output share one buffer, as the method gets a single pointer. The input is copied
// without a check, so it must fit into bufferSize, and outSize must not be larger than that
// either.
MethodAnswer Execute(DSM_EXECUTE_METHOD* routine, PVOID context, PDSM_IDS ids, ULONG guidIndex, ULONG method,
                     const std::vector<UCHAR>& input, ULONG outSize, size_t bufferSize = 64) {
    MethodAnswer answer;
    answer.buffer.assign(bufferSize, kUntouched);
    std::memcpy(answer.buffer.data(), input.data(), input.size());
    answer.outSize = outSize;
    answer.status = routine(context, ids, nullptr, guidIndex, 0, method, (ULONG)input.size(), &answer.outSize,
                            answer.buffer.data());
    return answer;
}

// A policy record as the set-policy method's input: header only.
std::vector<UCHAR> PolicyInput(ULONG version, ULONG policy) {
    // Four 32-bit fields, 16 bytes: version, policy, path count and a reserved zero. With a count
    // of 0 no path entries have to follow.
    GM_WMI_LB_POLICY record = {version, policy, 0, 0};
    std::vector<UCHAR> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// The per-path values a policy entry must show.
struct PathExpect {
    // Checked at two places of the entry, the optimized and the preferred flag, which always carry
    // the same value.
    ULONG optimized;
    ULONG tpgState;
    ULONG aluaMode;
    UCHAR symmetric;
    UCHAR tpgPreferred;
    USHORT tpgId;
    ULONG targetPort;
};

void ExpectHeader(const Answer& a, ULONG version, ULONG count) {
    EXPECT_EQ(a.At<ULONG>(0), version);
    // The policy is compared with the vendor value and not with a parameter, since every record
    // has to report it.
    EXPECT_EQ(a.At<ULONG>(4), GM_WMI_VENDOR_POLICY);
    EXPECT_EQ(a.At<ULONG>(8), count);
    EXPECT_EQ(a.At<ULONG>(12), 0u);
}

void ExpectEntry(const Answer& a, ULONG version, ULONG index, const PathExpect& e) {
    // Entries follow the 16-byte header, 24 bytes each in version 1 and 64 in version 2. Entry 2
    // therefore starts at 64 in version 1 and at 144 in version 2.
    const size_t base = 16 + (size_t)index * (version == 1 ? 24 : 64);
    SCOPED_TRACE("entry " + std::to_string(index) + " of version " + std::to_string(version));
    EXPECT_EQ(a.At<ULONGLONG>(base + 0), index + 1ull) << "path id is the position, from 1";
    EXPECT_EQ(a.At<ULONGLONG>(base + 8), 0ull);
    EXPECT_EQ(a.At<ULONG>(base + 16), 0u) << "weight";
    EXPECT_EQ(a.At<ULONG>(base + 20), 1u) << "primary";
    // A version 1 entry ends after the primary flag at byte 24, so the expected values in e play
    // no part there.
    if (version == 1)
        return;
    EXPECT_EQ(a.At<ULONG>(base + 24), e.optimized) << "optimized";
    EXPECT_EQ(a.At<ULONG>(base + 28), e.optimized) << "preferred";
    EXPECT_EQ(a.At<ULONG>(base + 32), 0u) << "failed";
    EXPECT_EQ(a.At<ULONG>(base + 36), e.tpgState);
    EXPECT_EQ(a.At<ULONG>(base + 40), e.aluaMode);
    EXPECT_EQ(a.At<UCHAR>(base + 44), e.symmetric);
    EXPECT_EQ(a.At<UCHAR>(base + 45), e.tpgPreferred);
    EXPECT_EQ(a.At<USHORT>(base + 46), e.tpgId);
    EXPECT_EQ(a.At<ULONG>(base + 48), e.targetPort);
    // Bytes 52 to 63 must be zero. As the buffer was filled with another pattern, this also shows
    // that the routine really wrote them.
    for (size_t i = 52; i < 64; ++i)
        EXPECT_EQ(a.buffer[base + i], 0) << "reserved byte " << i;
}

// ---------------------------------------------------------------------------
// Records built with the topology routines.

class WmiRecordsTest : public TopologyTest {
protected:
    // A disk "SER-W" with `count` paths, each through its own target.
    std::vector<PPathInfo> MakeDisk(ULONG count, const std::string& serial = "SER-W") {
        // All paths share the serial number, which makes them one disk, while the target number i
        // + 1 keeps their addresses apart. A failed claim gives an empty list, so callers check
        // the size before they use it.
        std::vector<PPathInfo> paths;
        for (ULONG i = 0; i < count; ++i) {
            topology_test::Claimed c = ClaimOk(serial, Address(2, 0, (UCHAR)(i + 1), 0));
            if (c.path == nullptr)
                return {};
            paths.push_back(c.path);
        }
        return paths;
    }

    // Sets by hand the three path values from which the version 2 entry is built, so that each
    // test knows the exact record to expect.
    static void SetPort(PPathInfo path, ULONG aluaMode, ULONG controller, ULONG targetPort) {
        path->AluaMode = aluaMode;
        path->ControllerNumber = controller;
        path->RelativeTargetPort = targetPort;
    }

    // The known flag is set apart from the number, so a test can leave a number behind that must
    // not be believed.
    static void SetPreferred(PMPDISK disk, ULONG known, ULONG controller) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        disk->PreferredControllerKnown = known;
        disk->PreferredController = controller;
        KeReleaseSpinLock(&disk->Lock, irql);
    }

    // The identifiers of a new disk of `count` paths (kept in paths_).
    Ids DiskIds(ULONG count) {
        // The paths are kept in the fixture because the caller gets only the identifiers back and
        // still has to check that all paths were claimed.
        paths_ = MakeDisk(count);
        return IdsOf(paths_);
    }

    static Ids IdsOf(const std::vector<PPathInfo>& paths) {
        return Ids(std::vector<PVOID>(paths.begin(), paths.end()));
    }

    Answer Ask(Ids& ids, ULONG guidIndex, ULONG bufferSize) {
        // The question goes through the driver's general query routine, so its checks of arguments
        // and index are covered along with the record itself.
        return Query(DsmQueryData, context_, ids.get(), guidIndex, bufferSize);
    }

    std::vector<PPathInfo> paths_;
};

TEST_F(WmiRecordsTest, PolicyRecordSizeFollowsVersionAndPathCount) {
    struct Row {
        ULONG guidIndex;
        ULONG paths;
        // The header plus one entry per path: 16 + 3 * 64 = 208 and 16 + 3 * 24 = 88, up to 16 +
        // 32 * 64 = 2064 for 32 paths.
        ULONG needed;
    };
    const Row rows[] = {
        {GM_WMI_LB_POLICY_V2, 3, 208}, {GM_WMI_LB_POLICY_V1, 3, 88},    {GM_WMI_LB_POLICY_V2, 1, 80},
        {GM_WMI_LB_POLICY_V1, 1, 40},  {GM_WMI_LB_POLICY_V2, 32, 2064}, {GM_WMI_LB_POLICY_V1, 32, 784},
    };
    std::vector<PPathInfo> paths = MakeDisk(32);
    ASSERT_EQ(paths.size(), 32u);
    for (const Row& row : rows) {
        SCOPED_TRACE("guid index " + std::to_string(row.guidIndex) + ", " + std::to_string(row.paths) +
                     " paths");
        // The disk has 32 paths throughout and only the list is cut. Size and count must follow
        // the identifiers that were passed, not the number of paths the disk has.
        Ids ids = IdsOf(std::vector<PPathInfo>(paths.begin(), paths.begin() + row.paths));
        // The short sizes are nothing at all, one byte less than the header and one byte less than
        // the whole record. The last would show an off-by-one in the size check.
        for (ULONG size : {0u, 15u, row.needed - 1}) {
            Answer a = Ask(ids, row.guidIndex, size);
            EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL) << size;
            EXPECT_EQ(a.dataLength, row.needed) << size;
            EXPECT_TRUE(a.UntouchedFrom(0)) << "nothing written into " << size << " bytes";
            // On a refusal only the data length is reported. The instance length must keep its
            // starting value.
            EXPECT_EQ(a.instanceLength, 0xDEADu);
        }
        Answer a = Ask(ids, row.guidIndex, row.needed);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.dataLength, row.needed);
        EXPECT_EQ(a.instanceLength, row.needed);
        EXPECT_TRUE(a.UntouchedFrom(row.needed)) << "not a byte past the record";
        ExpectHeader(a, row.guidIndex == GM_WMI_LB_POLICY_V1 ? 1 : 2, row.paths);
    }
}

TEST_F(WmiRecordsTest, VersionTwoWithThreePathsInAHundredBytesAsksForTwoHundredEight) {
    Ids ids = DiskIds(3);
    ASSERT_EQ(paths_.size(), 3u);
    Answer a = Ask(ids, GM_WMI_LB_POLICY_V2, 100);
    // The status is given as a number to pin the value that callers receive. It is the one of
    // STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(a.status, (NTSTATUS)0xC0000023);
    EXPECT_EQ(a.dataLength, 208u);
    EXPECT_TRUE(a.UntouchedFrom(0));
}

TEST_F(WmiRecordsTest, PathEntriesShowTheAsymmetricAccessStateOfEachPath) {
    std::vector<PPathInfo> paths = MakeDisk(4);
    ASSERT_EQ(paths.size(), 4u);
    PMPDISK disk = paths[0]->Disk;
    // Group 0x0102 is preferred: its low byte is what a path knows.
    SetPreferred(disk, 1, 0x0102);
    SetPort(paths[0], 1, 0x02, 5); // implicit ALUA, preferred controller
    SetPort(paths[1], 3, 0x03, 6); // both modes, the other controller
    SetPort(paths[2], 0, 0, 0);    // no asymmetric access support
    SetPort(paths[3], 2, 0x02, 9); // explicit ALUA, preferred controller
    Ids ids = IdsOf(paths);

    // 400 bytes are more than the 272 the record takes, so the check at the end can see that the
    // rest was left alone.
    Answer v2 = Ask(ids, GM_WMI_LB_POLICY_V2, 400);
    ASSERT_EQ(v2.status, STATUS_SUCCESS);
    EXPECT_EQ(v2.dataLength, 16u + 4 * 64);
    ExpectHeader(v2, 2, 4);
    // The access mode decides first: 0 gives the state without ALUA and sets the symmetric flag.
    // For the others the controller number is compared with 0x02, the low byte of 0x0102, so
    // entries 0 and 3 are optimized and entry 1 is not.
    const PathExpect expected[] = {
        {1, GM_WMI_TPG_ACTIVE_OPTIMIZED, 1, 0, 1, 0x02, 5},
        {0, GM_WMI_TPG_ACTIVE_UNOPTIMIZED, 3, 0, 0, 0x03, 6},
        {0, GM_WMI_TPG_NO_ALUA, 0, 1, 0, 0, 0},
        {1, GM_WMI_TPG_ACTIVE_OPTIMIZED, 2, 0, 1, 0x02, 9},
    };
    for (ULONG i = 0; i < 4; ++i)
        ExpectEntry(v2, 2, i, expected[i]);
    EXPECT_TRUE(v2.UntouchedFrom(16 + 4 * 64));

    // The same paths in the short form: 16 + 4 * 24 = 112 bytes. The access state has no place
    // there, so only position, weight and primary flag are compared.
    Answer v1 = Ask(ids, GM_WMI_LB_POLICY_V1, 400);
    ASSERT_EQ(v1.status, STATUS_SUCCESS);
    EXPECT_EQ(v1.dataLength, 16u + 4 * 24);
    ExpectHeader(v1, 1, 4);
    for (ULONG i = 0; i < 4; ++i)
        ExpectEntry(v1, 1, i, expected[i]);
    EXPECT_TRUE(v1.UntouchedFrom(16 + 4 * 24));
}

TEST_F(WmiRecordsTest, WithoutAKnownPreferredControllerNoPathIsOptimized) {
    std::vector<PPathInfo> paths = MakeDisk(2);
    ASSERT_EQ(paths.size(), 2u);
    // The controller numbers match the stale value, but the disk never
    // learnt a preferred controller.
    SetPreferred(paths[0]->Disk, 0, 0x02);
    SetPort(paths[0], 1, 0x02, 1);
    SetPort(paths[1], 0, 0, 0);
    Ids ids = IdsOf(paths);
    // Exactly the size for two paths, 16 + 2 * 64.
    Answer a = Ask(ids, GM_WMI_LB_POLICY_V2, 144);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    // The path's controller number equals the stored one, yet the entry must be unoptimized and
    // not preferred, because the known flag is 0.
    ExpectEntry(a, 2, 0, {0, GM_WMI_TPG_ACTIVE_UNOPTIMIZED, 1, 0, 0, 0x02, 1});
    ExpectEntry(a, 2, 1, {0, GM_WMI_TPG_NO_ALUA, 0, 1, 0, 0, 0});
}

TEST_F(WmiRecordsTest, EveryQueryReportsTheVendorPolicyWhateverTheDisksOwn) {
    std::vector<PPathInfo> paths = MakeDisk(2);
    ASSERT_EQ(paths.size(), 2u);
    PMPDISK disk = paths[0]->Disk;
    Ids ids = IdsOf(paths);
    // The list includes the vendor policy's own number and values the disk would have to be
    // translated from if the record showed its policy. The answer is the same for each.
    for (ULONG policy : {(ULONG)DD_LB_ROUND_ROBIN, (ULONG)DD_LB_FAILOVER_ONLY, 7u, 11u}) {
        disk->Policy = policy;
        for (ULONG index : {GM_WMI_LB_POLICY_V1, GM_WMI_LB_POLICY_V2}) {
            Answer a = Ask(ids, index, 256);
            ASSERT_EQ(a.status, STATUS_SUCCESS);
            EXPECT_EQ(a.At<ULONG>(4), 7u) << "disk policy " << policy;
        }
    }
}

TEST_F(WmiRecordsTest, PolicyQueryTracesThePolicyAndTheFirstPathsSerialNumber) {
    std::vector<PPathInfo> paths = MakeDisk(3, "SER-TRACE");
    ASSERT_EQ(paths.size(), 3u);
    // The trace line appears only with these flags set. Output printed up to here is taken away
    // next, so the search sees nothing but this query's lines.
    SetTraceFlags(DD_TRACE_CONSOLE | DL_IOCTL_TRC);
    simk::TakeDbgPrint();
    Ids ids = IdsOf(paths);
    ASSERT_EQ(Ask(ids, GM_WMI_LB_POLICY_V2, 208).status, STATUS_SUCCESS);
    const std::string printed = simk::TakeDbgPrint();
    EXPECT_NE(printed.find("Loadbalance Policy 7, pathCount 3, device SER-TRACE."), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Exiting function with status 0x0."), std::string::npos) << printed;
}

TEST_F(WmiRecordsTest, UnusableIdentifierListsAreRefusedBeforeAnythingIsWritten) {
    std::vector<PPathInfo> paths = MakeDisk(1);
    ASSERT_EQ(paths.size(), 1u);
    Ids empty(std::vector<PVOID>{});
    Ids withNull(std::vector<PVOID>{paths[0], nullptr});
    ULONG notAPath[16] = {0x11112222}; // a disk's head magic, not a path's
    Ids foreign(std::vector<PVOID>{notAPath});
    // Every entry is a valid path and only the count is over the limit, so a refusal can have no
    // other cause.
    Ids tooMany(std::vector<PVOID>(GM_MAX_PATHS + 1, paths[0]));
    for (Ids* ids : {&empty, &withNull, &foreign, &tooMany}) {
        for (ULONG index : {GM_WMI_LB_POLICY_V1, GM_WMI_LB_POLICY_V2}) {
            Answer a = Ask(*ids, index, 4096);
            // A bad list is an invalid parameter and not a short buffer, and the length is set to
            // 0 so that the caller does not take it for a needed size.
            EXPECT_EQ(a.status, STATUS_INVALID_PARAMETER) << ids->get()->Count;
            EXPECT_EQ(a.dataLength, 0u);
            EXPECT_TRUE(a.UntouchedFrom(0));
        }
    }
    // Straight to the routine: no identifiers at all.
    ULONG length = 99;
    UCHAR buffer[8] = {};
    // In the two direct calls the buffer size and the 2 stand in opposite order. The lengths start
    // at 99 so that the zero must come from the routine.
    EXPECT_EQ(DsmpQueryLoadBalancePolicy(context_, nullptr, 2, sizeof(buffer), &length, buffer),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    length = 99;
    EXPECT_EQ(DsmpQuerySupportedLBPolicies(context_, nullptr, sizeof(buffer), 2, &length, buffer),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
}

TEST_F(WmiRecordsTest, MissingArgumentsAreInvalid) {
    Ids ids = DiskIds(1);
    ASSERT_EQ(paths_.size(), 1u);
    Ids empty(std::vector<PVOID>{});
    UCHAR buffer[256];
    ULONG length = 99;
    ULONG instance = 99;
    // The loop includes index 8, which has no block. It too must give an invalid parameter, which
    // shows that the arguments are checked before the index is looked up.
    for (ULONG index = 0; index < 9; ++index) {
        SCOPED_TRACE("guid index " + std::to_string(index));
        // Each call below leaves out one thing: the data length pointer, the buffer, the instance
        // length array, the instance count, and then the identifiers, first as an empty list and
        // then as NULL.
        EXPECT_EQ(DsmQueryData(context_, ids.get(), nullptr, index, 0, 1, &instance, sizeof(buffer), buffer,
                               nullptr),
                  STATUS_INVALID_PARAMETER);
        length = 99;
        EXPECT_EQ(DsmQueryData(context_, ids.get(), nullptr, index, 0, 1, &instance, sizeof(buffer), nullptr,
                               &length),
                  STATUS_INVALID_PARAMETER);
        // As long as there is a place for the length it must be cleared, even when the call is
        // refused for a missing buffer.
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(
            DsmQueryData(context_, ids.get(), nullptr, index, 0, 1, nullptr, sizeof(buffer), buffer, &length),
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(DsmQueryData(context_, ids.get(), nullptr, index, 0, 0, &instance, sizeof(buffer), buffer,
                               &length),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(DsmQueryData(context_, empty.get(), nullptr, index, 0, 1, &instance, sizeof(buffer), buffer,
                               &length),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(
            DsmQueryData(context_, nullptr, nullptr, index, 0, 1, &instance, sizeof(buffer), buffer, &length),
            STATUS_INVALID_PARAMETER);
        // None of the refused calls may touch the instance length, so one check after all of them
        // is enough.
        EXPECT_EQ(instance, 99u);
    }
}

TEST_F(WmiRecordsTest, FixedSizeBlocksAnswerTheirSizeAndWriteNothingIntoAShortBuffer) {
    Ids ids = DiskIds(2);
    ASSERT_EQ(paths_.size(), 2u);
    struct Row {
        ULONG guidIndex;
        ULONG size;          // what the block takes
        // The last row differs: with a short buffer the class reports its size like the others,
        // but with enough room it is refused with its own status and a length of 0.
        NTSTATUS fullStatus; // with a buffer of `size` bytes
        ULONG fullLength;    // data length then
    };
    const Row rows[] = {
        {GM_WMI_LB_OPERATIONS, 4, STATUS_SUCCESS, 4},
        {GM_WMI_REFUSED_METHOD_CLASS, 4, STATUS_SUCCESS, 4},
        {GM_WMI_SUPPORTED_POLICIES_V1, 24, STATUS_SUCCESS, 24},
        {GM_WMI_SUPPORTED_POLICIES_V2, 24, STATUS_SUCCESS, 24},
        {GM_WMI_UNIQUE_ID, 8, STATUS_SUCCESS, 8},
        {GM_WMI_UNFILLED_CLASS, 256, (NTSTATUS)0xC00002DD, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("guid index " + std::to_string(row.guidIndex));
        for (ULONG shortSize : {0u, row.size - 1}) {
            Answer a = Ask(ids, row.guidIndex, shortSize);
            EXPECT_EQ(a.status, (NTSTATUS)0xC0000023) << shortSize;
            EXPECT_EQ(a.dataLength, row.size) << shortSize;
            EXPECT_TRUE(a.UntouchedFrom(0)) << shortSize;
        }
        // A larger buffer must give the same lengths as an exact one: the length reported is what
        // the block takes, not what was offered.
        for (ULONG size : {row.size, row.size + 100}) {
            Answer a = Ask(ids, row.guidIndex, size);
            EXPECT_EQ(a.status, row.fullStatus) << size;
            EXPECT_EQ(a.dataLength, row.fullLength) << size;
            // For the class that is never filled the length is 0, so this line demands that its
            // whole buffer stays as it was.
            EXPECT_TRUE(a.UntouchedFrom(row.fullLength)) << "nothing past the block, " << size;
            if (NT_SUCCESS(row.fullStatus)) {
                EXPECT_EQ(a.instanceLength, row.size);
            }
        }
    }
}

TEST_F(WmiRecordsTest, OperationsInstancesAreZeroed) {
    Ids ids = DiskIds(1);
    ASSERT_EQ(paths_.size(), 1u);
    for (ULONG index : {GM_WMI_LB_OPERATIONS, GM_WMI_REFUSED_METHOD_CLASS}) {
        Answer a = Ask(ids, index, 16);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        // The buffer came in filled with a pattern, so four zero bytes can only have been written
        // by the routine.
        EXPECT_EQ(a.At<ULONG>(0), 0u) << "no stale bytes handed out";
        EXPECT_TRUE(a.UntouchedFrom(4));
    }
}

TEST_F(WmiRecordsTest, SupportedPoliciesRecordNamesTheVendorPolicy) {
    Ids ids = DiskIds(1);
    ASSERT_EQ(paths_.size(), 1u);
    // Read as little-endian 32-bit words this is 1, 0, 2, 7, 0, 0, with the vendor policy 7 at
    // offset 12. Both indexes must give the same 24 bytes, and comparing raw bytes covers padding
    // as well.
    const UCHAR expected[24] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (ULONG index : {GM_WMI_SUPPORTED_POLICIES_V1, GM_WMI_SUPPORTED_POLICIES_V2}) {
        Answer a = Ask(ids, index, 24);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(a.buffer.begin(), a.buffer.begin() + 24),
                  std::vector<UCHAR>(expected, expected + 24))
            << index;
    }
}

TEST_F(WmiRecordsTest, UnknownGuidIndexesAreNotFound) {
    Ids ids = DiskIds(1);
    ASSERT_EQ(paths_.size(), 1u);
    // 8 is the first index after the known ones and catches a limit that is off by one. The
    // largest 32-bit value catches arithmetic on the index that wraps or turns negative.
    for (ULONG index : {8u, 9u, 1000u, 0xFFFFFFFFu}) {
        Answer a = Ask(ids, index, 4096);
        EXPECT_EQ(a.status, (NTSTATUS)0xC0000295) << index;
        EXPECT_EQ(a.dataLength, 0u);
        EXPECT_TRUE(a.UntouchedFrom(0));
    }
}

TEST_F(WmiRecordsTest, SetPolicyAnswersWithinTheOutputAndChangesNothing) {
    std::vector<PPathInfo> paths = MakeDisk(2);
    ASSERT_EQ(paths.size(), 2u);
    PMPDISK disk = paths[0]->Disk;
    // The disk starts with a policy other than the vendor's, so a method that really set the
    // requested one would be noticed.
    disk->Policy = DD_LB_ROUND_ROBIN;
    Ids ids = IdsOf(paths);
    struct Row {
        ULONG method;
        std::vector<UCHAR> input;
        ULONG outSize;
        NTSTATUS status;
        // The reported size is 4 in every row: either the four bytes written or the four that
        // would have been needed. An offered 16 is therefore cut down to 4.
        ULONG outAfter;
        // With less than four bytes of room the result cannot be stored, so the status is the only
        // answer. In all other rows, including refused policies and the 6-byte input that is too
        // short for a header, the status is also written into the buffer.
        bool resultWritten;
    };
    const Row rows[] = {
        {GM_WMI_SET_POLICY_V1, PolicyInput(1, 7), 4, STATUS_SUCCESS, 4, true},
        {GM_WMI_SET_POLICY_V2, PolicyInput(2, 7), 16, STATUS_SUCCESS, 4, true},
        {GM_WMI_SET_POLICY_V2, PolicyInput(2, 1), 4, STATUS_NOT_SUPPORTED, 4, true},
        {GM_WMI_SET_POLICY_V1, PolicyInput(1, 0), 4, STATUS_NOT_SUPPORTED, 4, true},
        {GM_WMI_SET_POLICY_V2, {2, 0, 0, 0, 7, 0}, 4, STATUS_INVALID_PARAMETER, 4, true},
        {GM_WMI_SET_POLICY_V2, PolicyInput(2, 7), 2, STATUS_BUFFER_TOO_SMALL, 4, false},
        {GM_WMI_SET_POLICY_V1, PolicyInput(1, 7), 3, STATUS_BUFFER_TOO_SMALL, 4, false},
        {GM_WMI_SET_POLICY_V1, PolicyInput(1, 7), 0, STATUS_BUFFER_TOO_SMALL, 4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("method " + std::to_string(row.method) + ", out " + std::to_string(row.outSize));
        MethodAnswer m = Execute(DsmExecuteMethod, context_, ids.get(), GM_WMI_LB_OPERATIONS, row.method,
                                 row.input, row.outSize);
        EXPECT_EQ(m.status, row.status);
        EXPECT_EQ(m.outSize, row.outAfter);
        NTSTATUS result;
        // The result overlays the start of the input. With a short output these bytes must still
        // be the input, which the other branch compares.
        std::memcpy(&result, m.buffer.data(), sizeof(result));
        if (row.resultWritten) {
            EXPECT_EQ(result, row.status) << "the method result is the status";
        } else {
            EXPECT_EQ(std::vector<UCHAR>(m.buffer.begin(), m.buffer.begin() + row.input.size()), row.input)
                << "a short output is not overwritten";
        }
        // Nothing past the 4-byte result, nor past the input when there is none.
        const size_t from = std::max<size_t>(row.resultWritten ? 4 : 0, row.input.size());
        // For a 16-byte input the check starts at byte 16, for the 6-byte one at byte 6. The bytes
        // between the result and the end of the input still belong to the input and are not
        // compared here.
        for (size_t i = from; i < m.buffer.size(); ++i)
            ASSERT_EQ(m.buffer[i], kUntouched) << "byte " << i;
        EXPECT_EQ(disk->Policy, (ULONG)DD_LB_ROUND_ROBIN) << "the disk's policy stays";
        // A query after each method call shows that the reported policy does not move either,
        // whatever was asked for and however it was answered.
        Answer a = Ask(ids, GM_WMI_LB_POLICY_V2, 256);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.At<ULONG>(4), 7u);
    }
}

TEST_F(WmiRecordsTest, OtherMethodsAreRefused) {
    Ids ids = DiskIds(1);
    ASSERT_EQ(paths_.size(), 1u);
    Ids empty(std::vector<PVOID>{});
    struct Row {
        PDSM_IDS ids;
        ULONG guidIndex;
        ULONG method;
        // Three kinds of refusal are kept apart: a method number or class index that does not
        // exist, the one known method that is always refused, and unusable arguments.
        NTSTATUS status;
    };
    const Row rows[] = {
        {ids.get(), GM_WMI_LB_OPERATIONS, 0, (NTSTATUS)0xC0000297},
        {ids.get(), GM_WMI_LB_OPERATIONS, 3, (NTSTATUS)0xC0000297},
        {ids.get(), GM_WMI_REFUSED_METHOD_CLASS, GM_WMI_REFUSED_METHOD, (NTSTATUS)0xC00002DD},
        {ids.get(), GM_WMI_REFUSED_METHOD_CLASS, 2, STATUS_INVALID_PARAMETER},
        {ids.get(), GM_WMI_LB_POLICY_V2, 1, (NTSTATUS)0xC0000297},
        {ids.get(), 8, 1, (NTSTATUS)0xC0000297},
        {empty.get(), GM_WMI_LB_OPERATIONS, GM_WMI_SET_POLICY_V2, STATUS_INVALID_PARAMETER},
        {nullptr, GM_WMI_LB_OPERATIONS, GM_WMI_SET_POLICY_V1, STATUS_INVALID_PARAMETER},
    };
    const std::vector<UCHAR> input = PolicyInput(2, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE("guid index " + std::to_string(row.guidIndex) + ", method " +
                     std::to_string(row.method));
        MethodAnswer m = Execute(DsmExecuteMethod, context_, row.ids, row.guidIndex, row.method, input, 32);
        EXPECT_EQ(m.status, row.status);
        // Unlike a short output, which reports the 4 bytes it needs, a refused method reports 0
        // although 32 bytes were offered, and the input must stay as it was.
        EXPECT_EQ(m.outSize, 0u) << "nothing answered";
        EXPECT_EQ(std::vector<UCHAR>(m.buffer.begin(), m.buffer.begin() + input.size()), input);
    }
    // Here the buffer is NULL but the size pointer is there, so the size must be cleared. In the
    // call after it both are missing, and the routine must not write through either.
    ULONG out = 4;
    EXPECT_EQ(DsmExecuteMethod(context_, ids.get(), nullptr, GM_WMI_LB_OPERATIONS, 0, GM_WMI_SET_POLICY_V2,
                               16, &out, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(DsmExecuteMethod(context_, ids.get(), nullptr, GM_WMI_LB_OPERATIONS, 0, GM_WMI_SET_POLICY_V2,
                               16, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// The loaded driver on the default machine, asked through the routines it
// registered with MPIO.

class WmiLoadedTest : public driver_test::MpioMachineTest {
protected:
    void SetUp() override {
        // An ASSERT inside a called function leaves only that function, so each step is wrapped to
        // stop the set-up. The order matters too, as there is no registration before the driver
        // has been loaded.
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Registered());
    }

    // Takes context and routines from what the driver handed to MPIO. It has to run again after
    // every load, because the values of the previous registration belong to a driver that is gone.
    void Registered() {
        auto registration = mpio_->RegistrationReceived();
        ASSERT_TRUE(registration.has_value());
        context_ = registration->init.DsmContext;
        query_ = registration->init.DsmWmiInfo.QueryWmiDataBlock;
        execute_ = registration->init.DsmWmiInfo.ExecuteWmiMethod;
        ASSERT_NE(query_, nullptr);
        ASSERT_NE(execute_, nullptr);
    }

    // The dsmId of a path is the identifier the driver gave to MPIO. Other tests cast the same
    // value back to PPathInfo to look at the path itself.
    static Ids IdsOf(const simmpio::DiskView& view) {
        std::vector<PVOID> ids;
        for (const simmpio::PathView& path : view.paths)
            ids.push_back(path.dsmId);
        return Ids(ids);
    }

    ULONGLONG UniqueId(PDSM_IDS ids) {
        // The buffer has exactly the eight bytes the block needs, so a write beyond them shows up
        // in the guard byte.
        Answer a = Query(query_, context_, ids, GM_WMI_UNIQUE_ID, 8);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.dataLength, 8u);
        EXPECT_TRUE(a.UntouchedFrom(8));
        return a.At<ULONGLONG>(0);
    }

    PVOID context_ = nullptr;
    DSM_QUERY_DATA* query_ = nullptr;
    DSM_EXECUTE_METHOD* execute_ = nullptr;
};

TEST_F(WmiLoadedTest, EveryDiskReportsItsPathsOnAndOffThePreferredController) {
    std::vector<simmpio::DiskView> views = mpio_->Disks();
    ASSERT_EQ(views.size(), 4u);
    for (const simmpio::DiskView& view : views) {
        SCOPED_TRACE(view.serialNumber);
        Ids ids = IdsOf(view);
        const ULONG count = (ULONG)view.paths.size();
        ASSERT_EQ(count, 4u);
        // Exactly the size of the record for the four paths, 16 + 64 * 4 = 272 bytes.
        Answer a = Query(query_, context_, ids.get(), GM_WMI_LB_POLICY_V2, 16 + 64 * count);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.dataLength, 16 + 64 * count);
        ExpectHeader(a, 2, count);
        ULONG optimized = 0;
        for (ULONG i = 0; i < count; ++i) {
            auto* path = static_cast<PPathInfo>(view.paths[i].dsmId);
            PMPDISK disk = path->Disk;
            // Without a known preferred controller or with access mode 0 the entries would show
            // other states, and the expectation built below would not apply.
            ASSERT_NE(disk->PreferredControllerKnown, 0u);
            ASSERT_NE(path->AluaMode, 0u);
            // The same low-byte comparison as in the records above. The expected entry is computed
            // from the path's current fields, because here the values come from the simulated
            // array and not from the test.
            const bool preferred = (disk->PreferredController & 0xFF) == path->ControllerNumber;
            optimized += preferred ? 1 : 0;
            ExpectEntry(a, 2, i,
                        {preferred ? 1u : 0u,
                         preferred ? GM_WMI_TPG_ACTIVE_OPTIMIZED : GM_WMI_TPG_ACTIVE_UNOPTIMIZED,
                         path->AluaMode, 0, (UCHAR)(preferred ? 1 : 0), (USHORT)path->ControllerNumber,
                         path->RelativeTargetPort});
        }
        EXPECT_EQ(optimized, 2u) << "two of the four paths lead to the owning controller";
    }
}

TEST_F(WmiLoadedTest, QueriesWriteNoKernelAddress) {
    simmpio::DiskView view = mpio_->Disks().at(0);
    Ids ids = IdsOf(view);
    // Everything the driver might hand out by mistake as an identifier: its context, its global
    // data, the caller's list and, in the loop below, each path with its path id and disk.
    std::set<ULONGLONG> addresses = {(ULONGLONG)(ULONG_PTR)context_, (ULONGLONG)(ULONG_PTR)&gGmInitData,
                                     (ULONGLONG)(ULONG_PTR)ids.get()};
    for (const simmpio::PathView& path : view.paths) {
        addresses.insert((ULONGLONG)(ULONG_PTR)path.dsmId);
        addresses.insert((ULONGLONG)(ULONG_PTR)path.pathId);
        addresses.insert((ULONGLONG)(ULONG_PTR) static_cast<PPathInfo>(path.dsmId)->Disk);
    }
    for (ULONG index = 0; index < 8; ++index) {
        Answer a = Query(query_, context_, ids.get(), index, 512);
        // Blocks that refuse the query have no data to search.
        if (!NT_SUCCESS(a.status))
            continue;
        // Every byte offset is tried, since an address could also lie unaligned in a record.
        // Writing the limit as offset + 8 <= length skips blocks of 4 bytes without an unsigned
        // subtraction that would wrap.
        for (size_t offset = 0; offset + 8 <= a.dataLength; ++offset)
            EXPECT_EQ(addresses.count(a.At<ULONGLONG>(offset)), 0u)
                << "guid index " << index << " offset " << offset;
    }
}

TEST_F(WmiLoadedTest, UniqueIdIsEightBytesOfThisLoadAndNoAddress) {
    simmpio::DiskView view = mpio_->Disks().at(0);
    Ids ids = IdsOf(view);
    // Taken before the reload as the value to compare with: it has to repeat for another query and
    // another disk, but not for another load.
    const ULONGLONG first = UniqueId(ids.get());
    EXPECT_NE(first, 0ull);
    EXPECT_NE(first, (ULONGLONG)(ULONG_PTR)context_) << "not the driver context's address";
    EXPECT_EQ(UniqueId(ids.get()), first) << "the same for the whole load";
    Ids other = IdsOf(mpio_->Disks().at(1));
    EXPECT_EQ(UniqueId(other.get()), first) << "the same for every disk";

    // A new load on the same virtual clock still gets a new one.
    ASSERT_EQ(mpio_->UnloadDsm(), "");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Registered());
    // The identifiers are collected anew because the old ones belong to the paths of the driver
    // that was unloaded. The context has been fetched again as well, so the last check compares
    // with the new address.
    Ids again = IdsOf(mpio_->Disks().at(0));
    const ULONGLONG second = UniqueId(again.get());
    EXPECT_NE(second, first);
    EXPECT_NE(second, 0ull);
    EXPECT_NE(second, (ULONGLONG)(ULONG_PTR)context_);
}

TEST_F(WmiLoadedTest, SetPolicyThroughTheRegisteredMethodLeavesEveryDiskAsItWas) {
    simmpio::DiskView view = mpio_->Disks().at(0);
    Ids ids = IdsOf(view);
    PMPDISK disk = static_cast<PPathInfo>(view.paths.at(0).dsmId)->Disk;
    // The policy is read and not set here, since the test is about the disk as the loaded driver
    // left it.
    const ULONG policy = disk->Policy;
    MethodAnswer ok = Execute(execute_, context_, ids.get(), GM_WMI_LB_OPERATIONS, GM_WMI_SET_POLICY_V2,
                              PolicyInput(2, 7), 4);
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    EXPECT_EQ(ok.outSize, 4u);
    // This goes through the other version of the method with a policy other than the vendor's, so
    // it has to be refused and still leave the disk alone.
    MethodAnswer other = Execute(execute_, context_, ids.get(), GM_WMI_LB_OPERATIONS, GM_WMI_SET_POLICY_V1,
                                 PolicyInput(1, (ULONG)DD_LB_FAILOVER_ONLY), 4);
    EXPECT_EQ(other.status, STATUS_NOT_SUPPORTED);
    MethodAnswer tiny = Execute(execute_, context_, ids.get(), GM_WMI_LB_OPERATIONS, GM_WMI_SET_POLICY_V2,
                                PolicyInput(2, 7), 2);
    EXPECT_EQ(tiny.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tiny.outSize, 4u);
    // Two bytes cannot hold the result, so the 16 input bytes must come back unchanged.
    EXPECT_EQ(std::vector<UCHAR>(tiny.buffer.begin(), tiny.buffer.begin() + 16), PolicyInput(2, 7));
    EXPECT_EQ(disk->Policy, policy);
    Answer a = Query(query_, context_, ids.get(), GM_WMI_LB_POLICY_V1, 16 + 24 * 4);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    ExpectHeader(a, 1, 4);
    // An empty expectation is enough, because for version 1 the comparison ends before the values
    // in it are used.
    for (ULONG i = 0; i < 4; ++i)
        ExpectEntry(a, 1, i, {});
}

} // namespace

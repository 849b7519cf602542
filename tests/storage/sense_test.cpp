// Fixed-format sense as a target builds it, and the concurrency of a storage used from many threads.
#include "storage_test_support.h"

#include <thread>

namespace simstor::testing {
namespace {

// Byte 7 is the additional length, counted from byte 8: 18 - 8 = 10. The key is in byte 2, the
// code and qualifier in bytes 12 and 13.
TEST(Sense, FixedFormatLayout) {
    const auto s = BuildFixedSense({sense_key::kUnitAttention, 0x2A, 0x06});
    const std::array<uint8_t, 18> want{0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x2A, 0x06, 0, 0, 0, 0};
    EXPECT_EQ(s, want);
}

TEST(Sense, IliAndFieldPointer) {
    const auto ili = BuildFixedSense({sense_key::kNoSense, 0, 0}, true);
    EXPECT_EQ(ili[2], 0x20);
    const ScsiOutcome cdb = InvalidFieldInCdb(2, 3);
    EXPECT_EQ(cdb.status, status::kCheckCondition);
    EXPECT_EQ(cdb.senseLength, 18);
    // Byte 15 combines the valid bit, the bit for an error in the CDB, the bit-pointer-valid bit
    // and bit number 3, giving CBh. Bytes 16 and 17 hold the offending byte's offset, here 2.
    EXPECT_EQ(cdb.sense[15], 0x80 | 0x40 | 0x08 | 3);
    EXPECT_EQ(cdb.sense[16], 0);
    EXPECT_EQ(cdb.sense[17], 2);
    const ScsiOutcome list = InvalidFieldInParameterList(300);
    EXPECT_EQ(list.sense[15], 0x80) << "parameter list, no bit pointer";
    // The offset is big-endian over two bytes: 300 = 1 * 256 + 44.
    EXPECT_EQ(list.sense[16], 1);
    EXPECT_EQ(list.sense[17], 44);
    EXPECT_EQ(list.Sense(), sense::kInvalidFieldInParameterList);
}

TEST(Sense, StatusWithoutSense) {
    const ScsiOutcome busy = StatusOnly(status::kBusy);
    EXPECT_EQ(busy.senseLength, 0);
    EXPECT_EQ(busy.Sense(), SenseCode{});
    EXPECT_FALSE(busy.IsGood());
    EXPECT_TRUE(ReservationConflict().status == status::kReservationConflict);
}

// Writers on every path of one LUN and readers on another LUN at the same time: each block ends holding
// one whole write, and the commands of other LUNs are unaffected.
TEST(Concurrency, ManyPathsAtOnce) {
    Storage s(Topology::Default());
    const uint32_t kt0 = *s.topology().FindLun("kt0");
    const std::vector<PathId> paths = s.PathsOfLun(kt0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < paths.size(); ++t) {
        threads.emplace_back([&, t] {
            // Each thread fills its block with one value of its own, 1 for the first path, so a
            // block mixed from two writes would show two values.
            Bytes block(512, static_cast<uint8_t>(t + 1));
            for (uint32_t i = 0; i < 200; ++i) {
                s.Execute(paths[t], Write10Cdb(i % 16, 1), block, {});
                Bytes in(512);
                s.Execute(paths[(t + 1) % paths.size()], Read10Cdb(i % 16, 1), {}, in);
                // Compares with the first byte rather than a fixed value, since any thread may
                // have written the block last; a block not yet written reads as zeros and is
                // uniform too.
                EXPECT_EQ(std::count(in.begin(), in.end(), in[0]), 512);
            }
        });
    }
    threads.emplace_back([&] {
        const PathId other = s.PathsOfLun(*s.topology().FindLun("zqm1")).front();
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(IsGood(s.Execute(other, Cdb6(op::kTestUnitReady))));
        }
    });
    // Moves ownership of the LUN back and forth between 1 and 0 while its paths are busy.
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            s.TransferOwnership(kt0, i % 2 ? 0 : 1);
        }
    });
    // The threads hold references to the locals above, so they must end before this function
    // returns.
    for (auto& t : threads) {
        t.join();
    }
}

// The second RESERVE comes from a different nexus, so it would conflict if the two objects shared
// reservation state.
TEST(Storage, SeveralIndependentStorages) {
    Storage a(Topology::Default());
    Storage b(Topology::Default());
    const PathId p = *a.FindPath("fc0", "A0", "kt0");
    ASSERT_TRUE(IsGood(a.Execute(p, Cdb6(op::kReserve6))));
    EXPECT_TRUE(IsGood(b.Execute(*b.FindPath("peer-fc0", "A0", "kt0"), Cdb6(op::kReserve6))));
    EXPECT_TRUE(b.faults().RuleCount() == 0);
}

} // namespace
} // namespace simstor::testing

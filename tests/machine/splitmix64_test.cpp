// splitmix64 replays the published sequence, so a seed means the same faults
// and the same load data everywhere.

#include "splitmix64.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SplitMix64, TheSequenceFromSeedZeroIsTheReferenceOne) {
    const uint64_t reference[] = {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                  0xF88BB8A8724C81ECULL};
    uint64_t state = 0;
    for (uint64_t expected : reference) {
        const uint64_t before = state;
        EXPECT_EQ(simmachine::SplitMix64(before), expected);
        EXPECT_EQ(simmachine::SplitMix64Next(&state), expected);
        EXPECT_EQ(state, before + simmachine::kSplitMix64Gamma);
    }
}

} // namespace

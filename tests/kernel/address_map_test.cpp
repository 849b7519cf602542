// The stand-in's map from the addresses of live objects to a pointer each,
// which the I/O manager's verifier reads without a lock (live IRPs and
// devices).

#include "core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using simk::detail::AddressMap;

struct Thing {
    int id;
};

const void* At(uintptr_t address) {
    return reinterpret_cast<const void*>(address);
}

TEST(AddressMapTest, FindsWhatWasSetUntilItIsCleared) {
    static AddressMap<Thing> map;
    Thing a{1}, b{2};
    const uintptr_t base = 0x7f1234560000;
    EXPECT_EQ(map.Find(At(base)), nullptr);
    map.Set(At(base), &a);
    map.Set(At(base + 64), &b);
    EXPECT_EQ(map.Find(At(base)), &a);
    EXPECT_EQ(map.Find(At(base + 64)), &b);
    // The slot is the 64-byte unit: an address inside it finds the same
    // pointer, so callers compare the object they get with the one they
    // asked about.
    EXPECT_EQ(map.Find(At(base + 16)), &a);
    EXPECT_EQ(map.Find(At(base + 128)), nullptr);
    map.Clear(At(base));
    EXPECT_EQ(map.Find(At(base)), nullptr);
    EXPECT_EQ(map.Find(At(base + 64)), &b);
    map.ClearAll();
    EXPECT_EQ(map.Find(At(base + 64)), nullptr);
}

TEST(AddressMapTest, NullAndFarApartAddressesAndAddressesOfFortyEightBitsAndMore) {
    static AddressMap<Thing> map;
    Thing low{1}, high{2}, wide{3}, top{4};
    EXPECT_EQ(map.Find(nullptr), nullptr);
    map.Set(At(0x1000), &low);
    map.Set(At(0x7ffffffff000), &high);
    map.Set(At(0xffff800000001000), &wide);
    map.Set(At(~uintptr_t(0) - 63), &top);
    EXPECT_EQ(map.Find(At(0x1000)), &low);
    EXPECT_EQ(map.Find(At(0x7ffffffff000)), &high);
    EXPECT_EQ(map.Find(At(0xffff800000001000)), &wide);
    EXPECT_EQ(map.Find(At(0xffff800000001040)), nullptr);
    EXPECT_EQ(map.Find(At(~uintptr_t(0))), &top);
    EXPECT_EQ(map.Find(nullptr), nullptr);
    map.Clear(At(0xffff800000001000));
    EXPECT_EQ(map.Find(At(0xffff800000001000)), nullptr);
    map.ClearAll();
    EXPECT_EQ(map.Find(At(0x1000)), nullptr);
    EXPECT_EQ(map.Find(At(~uintptr_t(0))), nullptr);
}

// Readers look up while owners set and clear their own addresses, all in
// the same stretch of addresses: a reader finds its own object every time,
// whatever the others do to theirs.
TEST(AddressMapTest, ConcurrentOwnersAndReadersOfNeighbouringAddresses) {
    static AddressMap<Thing> map;
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 20000;
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            Thing mine{t};
            // Each thread's addresses interleave with the others', some in
            // leaves made by others.
            for (int round = 0; round < ROUNDS; ++round) {
                const uintptr_t address = 0x7e0000000000 + (uintptr_t)((round % 4096) * THREADS + t) * 64;
                map.Set(At(address), &mine);
                if (map.Find(At(address)) != &mine)
                    ++misses;
                map.Clear(At(address));
                if (map.Find(At(address)) != nullptr)
                    ++misses;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(misses, 0);
    map.ClearAll();
}

// Take empties a slot and hands back what it held, once: of threads that
// take the same addresses at once, exactly one gets each object, narrow
// addresses and wide ones alike; a slot never set or already taken gives
// NULL.
TEST(AddressMapTest, ConcurrentTakersOfOneAddressGetItOnce) {
    static AddressMap<Thing> map;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    std::vector<Thing> things(ROUNDS);
    for (uintptr_t base : {uintptr_t(0x7e1000000000), uintptr_t(0xffff900000000000)}) {
        EXPECT_EQ(map.Take(At(base)), nullptr);
        for (int round = 0; round < ROUNDS; ++round)
            map.Set(At(base + (uintptr_t)round * 64), &things[(size_t)round]);
        std::atomic<int> taken{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, base] {
                for (int round = 0; round < ROUNDS; ++round) {
                    Thing* got = map.Take(At(base + (uintptr_t)round * 64));
                    if (got == nullptr)
                        continue;
                    ++taken;
                    if (got != &things[(size_t)round])
                        ++wrong;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(taken, ROUNDS);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(map.Find(At(base)), nullptr);
    }
    map.ClearAll();
}

} // namespace

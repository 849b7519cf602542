// Refreshes and queries from several threads while the collector writes:
// every instance handed out holds the six counters of one poll.  Run under
// ThreadSanitizer by CI (the names hold "Concurrent").

#include "provider_harness.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using perftest::CollectingSink;
using perftest::ProviderTest;

// The tests' driver gives every counter of path i in poll n the value
// n * 100 + i: an instance mixing two polls shows two values.
bool OnePoll(const ProviderTest::Values& values, int path) {
    for (unsigned long long counter : values.counters)
        if (counter != values.counters[0])
            return false;
    return values.counters[0] == 0 || static_cast<int>(values.counters[0] % 100) == path;
}

TEST_F(ProviderTest, ConcurrentRefreshesAndQueriesSeeWholePolls) {
    IWbemHiPerfProvider* provider = NewProvider();
    Settle();
    constexpr int kThreads = 4;
    const int lastPoll = device_.Polls() + 15; // the collector writes all along
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            IWbemRefresher* refresher = NewRefresher(provider);
            IWbemHiPerfEnum* perfEnum = NewEnum();
            long id = -1;
            EXPECT_EQ(provider->CreateRefreshableEnum(namespace_, u"Win32_OstrelPerf", refresher, 0, nullptr,
                                                      perfEnum, &id),
                      WBEM_S_NO_ERROR);
            char16_t cls[] = u"Win32_OstrelPerf";
            while (device_.Polls() < lastPoll) {
                if (t % 2 == 0) {
                    EXPECT_EQ(refresher->Refresh(0), WBEM_S_NO_ERROR);
                    IWbemObjectAccess* objects[4] = {};
                    ULONG count = 0;
                    EXPECT_EQ(perfEnum->GetObjects(0, 4, objects, &count), WBEM_S_NO_ERROR);
                    for (ULONG i = 0; i < count; ++i) {
                        torn += OnePoll(Read(objects[i]), static_cast<int>(i)) ? 0 : 1;
                        objects[i]->Release();
                    }
                    seen += static_cast<int>(count);
                } else {
                    CollectingSink sink;
                    EXPECT_EQ(provider->QueryInstances(namespace_, cls, 0, nullptr, &sink), WBEM_S_NO_ERROR);
                    EXPECT_EQ(sink.indicated.size(), 4u);
                    for (size_t i = 0; i < sink.indicated.size(); ++i)
                        torn += OnePoll(Read(sink.indicated[i]), static_cast<int>(i)) ? 0 : 1;
                    seen += static_cast<int>(sink.indicated.size());
                }
            }
            perfEnum->Release();
            refresher->Release();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(seen.load(), 0);
}

} // namespace

// simctl's load on a real machine larger than the default one: a topology
// written by scripts/topology.sh, one simhost for it, and the load run from
// this process as simctl runs it.
#include "clients.h"
#include "simctl_client.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hosttest {
namespace {

constexpr unsigned kDisks = 70; // numbers past 63
constexpr uint64_t kRegionBytes = 2u << 20;

// More disks than threads: every disk is loaded, each one with its own pattern; one request in flight
// per thread, or several on overlapped handles (--queue).
class SimctlLoadTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SimctlLoadTest, ReachesEveryDiskOfAMachineWithMoreDisksThanThreads) {
    TempRoot root;
    const std::string topology = root / "topology.txt";
    const std::string command = std::string(OSTREL_SOURCE_DIR) + "/scripts/topology.sh " +
                                std::to_string(kDisks) + " 1 --blocks 8192 > " + topology;
    ASSERT_EQ(0, std::system(command.c_str()));
    SimhostProcess host(root.path(), {"--memory", "--topology", topology});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    ::setenv("OSTREL_MACHINE", root.path().c_str(), 1);

    simctl::LoadOptions options;
    options.threads = 4;
    options.queue = GetParam();
    options.verify = true;
    options.seconds = 600; // the rounds end it
    options.rounds = 60;   // each thread visits each of its 17 or 18 disks at least three times
    simctl::LoadResult result;
    std::string error;
    char* logText = nullptr;
    size_t logSize = 0;
    std::FILE* log = open_memstream(&logText, &logSize);
    ASSERT_TRUE(simctl::RunLoad(options, log, &result, &error)) << error;
    std::fclose(log);
    EXPECT_EQ("", std::string(logText, logSize));
    std::free(logText);
    EXPECT_EQ(4u * 60u * 2u, result.ok);
    EXPECT_EQ(0u, result.failed);
    EXPECT_EQ(0u, result.corrupt);

    // Each disk holds blocks of its own pattern, in the region of its one thread.
    std::vector<uint8_t> buffer(64 * 1024);
    for (unsigned n = 0; n < kDisks; ++n) {
        HANDLE h = OpenDevice(DriveName(n));
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << n;
        size_t written = 0;
        for (uint64_t offset = 0; offset < kRegionBytes; offset += buffer.size()) {
            OVERLAPPED at = {};
            at.Offset = static_cast<DWORD>(offset);
            DWORD done = 0;
            ASSERT_TRUE(ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &done, &at)) << n;
            for (size_t b = 0; b < buffer.size(); b += simctl::kPatternBlock) {
                const uint8_t* block = buffer.data() + b;
                if (std::memcmp(block, "OSTRLOAD", 8) != 0)
                    continue;
                uint64_t generation = 0;
                std::memcpy(&generation, block + 20, 8);
                EXPECT_TRUE(
                    simctl::PatternMatches(block, n, (offset + b) / simctl::kPatternBlock, generation))
                    << "disk " << n << " block " << (offset + b) / simctl::kPatternBlock;
                ++written;
            }
        }
        CloseHandle(h);
        EXPECT_GT(written, 0u) << "PhysicalDrive" << n << " was never written";
    }
    EXPECT_EQ(0, host.Stop()) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Queue, SimctlLoadTest, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                             return "InFlight" + std::to_string(p.param);
                         });

} // namespace
} // namespace hosttest

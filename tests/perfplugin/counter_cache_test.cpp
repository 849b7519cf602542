// The counter cache and its collector against the tests' control device:
// the device file, the path count, the six counters of a poll and how the
// collector ends.

#include "fake_control_device.h"
#include "perf_fixture.h"

#include "PathCounterCache.h"

#include <wbemcli.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using perftest::FakeControlDevice;
using perftest::MachineRootTest;
using perftest::ReadSlot;

// --- The device file ---------------------------------------------------------------------------------

struct DeviceFileCase {
    const char* content;
    LONG device;
};

const DeviceFileCase kDeviceFileCases[] = {
    {"12abc", 12},   {" 7", 7},
    {"abc", 0},      {"1234567890", 123456789}, // the first line is read to 9 characters
    {"", 0},         {"3\n9\n", 3},
    {"\t+5\r\n", 5}, {"-2", -2},
};

void PrintTo(const DeviceFileCase& c, std::ostream* os) {
    *os << '"' << c.content << '"';
}

class DeviceFileTest : public MachineRootTest, public ::testing::WithParamInterface<DeviceFileCase> {};

TEST_P(DeviceFileTest, FirstLineGivesTheDeviceNumber) {
    WriteDeviceFile(GetParam().content);
    EXPECT_EQ(ReadDeviceFile(), GetParam().device);
    std::ifstream in(deviceFile_, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, GetParam().content); // nothing written
}

INSTANTIATE_TEST_SUITE_P(Contents, DeviceFileTest, ::testing::ValuesIn(kDeviceFileCases));

TEST_F(MachineRootTest, MissingDeviceFileIsCreatedEmptyAndReadable) {
    const mode_t previous = ::umask(022);
    EXPECT_EQ(ReadDeviceFile(), 0);
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::lstat(deviceFile_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(MachineRootTest, DeviceFileWithoutItsFolderGivesZeroAndMakesNothing) {
    std::filesystem::remove_all(root_.path() + "/C");
    EXPECT_EQ(ReadDeviceFile(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/C"));
}

TEST_F(MachineRootTest, PlantedLinkInPlaceOfTheDeviceFileIsNotFollowed) {
    const std::string target = root_.path() + "/elsewhere.txt";
    std::ofstream(target) << "5\n";
    ASSERT_EQ(::symlink(target.c_str(), deviceFile_.c_str()), 0);
    EXPECT_EQ(ReadDeviceFile(), 0);

    // A dangling link: nothing is created through it.
    const std::string missing = root_.path() + "/created-through-link.txt";
    ASSERT_EQ(::unlink(deviceFile_.c_str()), 0);
    ASSERT_EQ(::symlink(missing.c_str(), deviceFile_.c_str()), 0);
    EXPECT_EQ(ReadDeviceFile(), 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(MachineRootTest, PlantedFifoInPlaceOfTheDeviceFileNeitherBlocksNorCounts) {
    ASSERT_EQ(::mkfifo(deviceFile_.c_str(), 0644), 0);
    EXPECT_EQ(ReadDeviceFile(), 0);
}

TEST(LeadingNumberTest, KeyTextConvertsAsTheDeviceFileDoes) {
    EXPECT_EQ(ParseLeadingNumber(u"3"), 3);
    EXPECT_EQ(ParseLeadingNumber(u"  31x"), 31);
    EXPECT_EQ(ParseLeadingNumber(u"-1"), -1);
    EXPECT_EQ(ParseLeadingNumber(u"x1"), 0);
    EXPECT_EQ(ParseLeadingNumber(u""), 0);
    EXPECT_EQ(ParseLeadingNumber("99999999999999999999"), 0x7FFFFFFF); // saturates
    EXPECT_EQ(ParseLeadingNumber("-99999999999999999999"), -0x7FFFFFFF - 1);
}

// --- Slots -------------------------------------------------------------------------------------------

TEST(PathCounterSlotTest, CountersStartAtZeroAndRefuseIndexesOutsideSix) {
    CPathCounterSlot slot;
    slot.LockSlot(true);
    for (int i = 0; i < PERF_COUNTER_COUNT; ++i) {
        ULONGLONG value = 99;
        EXPECT_EQ(slot.GetCounter(i, &value), S_OK);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(slot.SetCounter(i, 1000u + i), S_OK);
    }
    ULONGLONG value = 7;
    EXPECT_EQ(slot.SetCounter(6, 1), WBEM_E_FAILED);
    EXPECT_EQ(slot.SetCounter(-1, 1), WBEM_E_FAILED);
    EXPECT_EQ(slot.GetCounter(6, &value), WBEM_E_FAILED);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(slot.GetCounter(5, &value), S_OK);
    EXPECT_EQ(value, 1005u);
    slot.LockSlot(false);
}

// --- Path count --------------------------------------------------------------------------------------

struct PathCountCase {
    const char* name;
    bool opens;
    bool answers;
    int32_t driverPaths;
    LONG before;   // the path count before the query
    bool answered; // QueryPathCount's result
    LONG after;
};

const PathCountCase kPathCountCases[] = {
    {"Four", true, true, 4, 0, true, 4},
    {"FortyTakenAs32", true, true, 40, 0, true, 32},
    {"Zero", true, true, 0, 5, true, 0},
    {"NegativeTakenAsZero", true, true, -3, 5, true, 0},
    {"RefusedGivesEight", true, false, 4, 0, false, 8},
    {"NoDeviceKeepsTheCount", false, true, 4, 6, false, 6},
};

void PrintTo(const PathCountCase& c, std::ostream* os) {
    *os << c.name;
}

class PathCountTest : public MachineRootTest, public ::testing::WithParamInterface<PathCountCase> {};

TEST_P(PathCountTest, DriverAnswerBecomesThePathCount) {
    const PathCountCase& c = GetParam();
    WriteDeviceFile("2\n");
    FakeControlDevice device;
    device.opens = c.opens;
    device.answersState = c.answers;
    device.pathCount = c.driverPaths;
    g_lPathCount.store(c.before);
    CPathCounterCache cache(device.Calls());
    EXPECT_EQ(cache.QueryPathCount(), c.answered);
    EXPECT_EQ(g_lPathCount.load(), c.after);
    EXPECT_EQ(g_lDeviceNumber.load(), 2);
    if (c.opens) {
        EXPECT_EQ(device.StateDevice(), 2); // the record carried the device number
        EXPECT_EQ(device.Closes(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, PathCountTest, ::testing::ValuesIn(kPathCountCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The collector -----------------------------------------------------------------------------------

class CollectorTest : public MachineRootTest {
protected:
    // Starts polling and waits for a poll that began after the path count was
    // known, so its copy is complete when the next poll starts.
    void StartAndSettle(CPathCounterCache& cache) {
        ASSERT_TRUE(cache.StartPolling());
        const int known = device_.Polls();
        ASSERT_TRUE(device_.WaitForPolls(known + 2));
    }

    FakeControlDevice device_;
};

TEST_F(CollectorTest, SixCountersLandFromTheirOffsetsZeroExtended) {
    WriteDeviceFile("1");
    device_.pathCount = 2;
    device_.fill = [](int, int path, DD_PATH_PERF* record) {
        record->reads = 0xFFFFFFF0u + path; // high bit set: zero-extended, not sign-extended
        record->writes = 0x80000001u;
        record->read_bytes_per_sec = 0x1122334455667788ull;
        record->write_bytes_per_sec = 0x8877665544332211ull;
        record->outstanding = 0xFFFFFFFFu;
        std::memset(record->reserved, 0xAB, sizeof(record->reserved)); // not a counter
        record->start_time_sum = 0xFEDCBA9876543210ull;
    };
    CPathCounterCache cache(device_.Calls());
    StartAndSettle(cache);
    EXPECT_EQ(device_.PollDevice(), 1);
    for (int path = 0; path < 2; ++path) {
        ULONGLONG values[PERF_COUNTER_COUNT];
        ReadSlot(cache, path, values);
        EXPECT_EQ(values[0], 0xFFFFFFF0ull + path);
        EXPECT_EQ(values[1], 0x80000001ull);
        EXPECT_EQ(values[2], 0x1122334455667788ull);
        EXPECT_EQ(values[3], 0x8877665544332211ull);
        EXPECT_EQ(values[4], 0xFFFFFFFFull);
        EXPECT_EQ(values[5], 0xFEDCBA9876543210ull);
    }
    ULONGLONG beyond[PERF_COUNTER_COUNT];
    ReadSlot(cache, 2, beyond); // past the path count: never copied
    for (ULONGLONG value : beyond)
        EXPECT_EQ(value, 0u);
}

// A new process's first query shows a poll, not the zeros of a new slot.
TEST_F(CollectorTest, StartingWaitsForTheFirstCopy) {
    CPathCounterCache cache(device_.Calls());
    ASSERT_TRUE(cache.StartPolling());
    ULONGLONG values[PERF_COUNTER_COUNT];
    ReadSlot(cache, 3, values);
    EXPECT_EQ(values[0] % 100, 3u);
    EXPECT_GE(values[0], 100u);
}

TEST_F(CollectorTest, FortyPathsAreCopiedAsThirtyTwo) {
    device_.pathCount = 40;
    CPathCounterCache cache(device_.Calls());
    StartAndSettle(cache);
    EXPECT_EQ(g_lPathCount.load(), 32);
    ULONGLONG values[PERF_COUNTER_COUNT];
    ReadSlot(cache, 31, values);
    EXPECT_EQ(values[0] % 100, 31u);
    EXPECT_GT(values[0], 100u);
}

TEST_F(CollectorTest, PathCountZeroKeepsPollingAndCopiesNothing) {
    device_.pathCount = 0;
    CPathCounterCache cache(device_.Calls());
    StartAndSettle(cache);
    ULONGLONG values[PERF_COUNTER_COUNT];
    ReadSlot(cache, 0, values);
    EXPECT_EQ(values[0], 0u);
}

TEST_F(CollectorTest, RefusedDeviceStateServesEightPaths) {
    device_.answersState = false;
    CPathCounterCache cache(device_.Calls());
    StartAndSettle(cache);
    EXPECT_EQ(g_lPathCount.load(), 8);
    ULONGLONG values[PERF_COUNTER_COUNT];
    ReadSlot(cache, 7, values);
    EXPECT_NE(values[0], 0u);
    ReadSlot(cache, 8, values);
    EXPECT_EQ(values[0], 0u);
}

TEST_F(CollectorTest, FailedPollEndsTheThreadAndKeepsTheLastCounters) {
    CPathCounterCache cache(device_.Calls());
    StartAndSettle(cache);
    device_.Hold();
    ASSERT_TRUE(device_.WaitForHeldPoll());
    const int last = device_.Polls();
    device_.FailPoll(last + 1);
    device_.Release();
    // One close for the path count, one for the collector's own handle.
    ASSERT_TRUE(device_.WaitForClosed(2));
    EXPECT_EQ(device_.Polls(), last + 1);
    ULONGLONG values[PERF_COUNTER_COUNT];
    ReadSlot(cache, 1, values);
    EXPECT_EQ(values[0], static_cast<ULONGLONG>(last * 100 + 1)); // the last poll that answered
}

TEST_F(CollectorTest, NoControlDeviceMeansNoPollingAndZeroCounters) {
    device_.opens = false;
    g_lPathCount.store(4); // as a previous cache left it
    {
        CPathCounterCache cache(device_.Calls());
        ASSERT_TRUE(cache.StartPolling());
        ULONGLONG values[PERF_COUNTER_COUNT];
        ReadSlot(cache, 0, values);
        EXPECT_EQ(values[0], 0u);
    } // the thread has ended at once; the destructor joins it
    EXPECT_EQ(device_.Polls(), 0);
    EXPECT_EQ(g_lPathCount.load(), 4);
}

TEST_F(CollectorTest, DestroyingTheCacheEndsTheThread) {
    {
        CPathCounterCache cache(device_.Calls());
        StartAndSettle(cache);
    }
    EXPECT_EQ(device_.Closes(), 2);
    EXPECT_EQ(g_lCollectorThreads.load(), 0);
    const int polls = device_.Polls();
    EXPECT_EQ(device_.Polls(), polls); // nobody polls any more
}

// A collector stuck in a poll beyond the destructor's wait is left to finish;
// what it still writes stays alive until it has ended.
TEST_F(CollectorTest, StalledCollectorKeepsItsSlotsUntilItEnds) {
    std::weak_ptr<CollectorShared> shared;
    {
        CPathCounterCache cache(device_.Calls());
        cache.SetStopWait(0);
        StartAndSettle(cache);
        device_.Hold();
        ASSERT_TRUE(device_.WaitForHeldPoll());
        shared = cache.Shared();
    } // gives up waiting at once
    EXPECT_FALSE(shared.expired());
    EXPECT_EQ(device_.Closes(), 1); // the collector's own handle is still open
    EXPECT_EQ(g_lCollectorThreads.load(), 1);

    device_.Release(); // the poll returns and is copied into the slots
    ASSERT_TRUE(device_.WaitForClosed(2));
    while (g_lCollectorThreads.load() != 0)
        std::this_thread::yield();
    EXPECT_TRUE(shared.expired());
}

} // namespace

// simctl perf and the counter cache against a live machine: the driver's
// per-path counters of disk 0 reach the slots while a load runs, and read 0
// with the collection off or on for another disk.
//
//   fc0    (port 2) ---- A0, B0     korval LUNs 0-3: PhysicalDrive0-3,
//   iscsi0 (port 3) ---- A1, B1     four paths each

#include "live_machine.h"
#include "perf_fixture.h"

#include "PathCounterCache.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using hosttest::LiveMachine;

constexpr int kPaths = 4;

// Runs simctl, a program of the machine, to its end: its exit status, and
// what it printed (standard output and error together).
int RunSimctl(const std::vector<std::string>& args, std::string* output) {
    hosttest::Program program{{SIMCTL_PATH},
                              {"OSTREL_MACHINE=" + std::string(std::getenv("OSTREL_MACHINE"))}};
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    hosttest::ProgramProcess simctl(program);
    const int status = simctl.WaitExit();
    *output = simctl.Output();
    return status;
}

// A short verified load on disk 0, as an administrator runs it.
void LoadDiskZero() {
    std::string output;
    EXPECT_EQ(RunSimctl({"load", "--disks", "0", "--threads", "2", "--seconds", "1", "--verify"}, &output), 0)
        << output;
    EXPECT_NE(output.find(" 0 failed, 0 corrupt"), std::string::npos) << output;
}

// Sum of one counter over the disk's paths, and the reads of each path.
struct Reading {
    ULONGLONG reads = 0;
    ULONGLONG writes = 0;
    ULONGLONG perPathReads[kPaths] = {};
};

Reading Read(CPathCounterCache& cache) {
    Reading reading;
    for (int path = 0; path < kPaths; ++path) {
        CPathCounterSlot& slot = cache.Slot(path);
        ULONGLONG reads = 0;
        ULONGLONG writes = 0;
        slot.LockSlot(true);
        slot.GetCounter(0, &reads);
        slot.GetCounter(1, &writes);
        slot.LockSlot(false);
        reading.perPathReads[path] = reads;
        reading.reads += reads;
        reading.writes += writes;
    }
    return reading;
}

std::string ReadingText(const Reading& r) {
    std::string text = "reads per path:";
    for (ULONGLONG reads : r.perPathReads)
        text += " " + std::to_string(reads);
    return text + ", writes " + std::to_string(r.writes);
}

// Waits (a guard of a minute, never a measure) until a reading satisfies done.
template <typename Done> bool WaitForReading(CPathCounterCache& cache, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done(Read(cache))) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool SendPerf(uint32_t code, int32_t value) {
    hosttest::Handle control(hosttest::OpenDevice(DD_WIN32_DEVICE_NAME));
    DWORD returned = 0;
    return control.value != INVALID_HANDLE_VALUE &&
           DeviceIoControl(control.value, code, &value, sizeof(value), &value, sizeof(value), &returned,
                           nullptr);
}

class CollectorLiveTest : public LiveMachine {
protected:
    void SetUp() override {
        LiveMachine::SetUp();
        perftest::ResetProcessValues();
        deviceFile_ = perftest::DeviceFileOn(machine_->path());
    }
    void TearDown() override {
        std::string output;
        RunSimctl({"perf", "off"}, &output);
    }

    std::string deviceFile_;
};

TEST_F(CollectorLiveTest, PerfOnWritesTheDeviceFileAndCountersOfDiskZeroRiseUnderLoad) {
    std::string out;
    ASSERT_EQ(RunSimctl({"perf", "on", "0"}, &out), 0) << out;
    EXPECT_EQ(out, "perf: collection on for disk 0 (device file " + deviceFile_ + ")\n");
    std::ifstream in(deviceFile_);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "0");
    struct stat status {};
    ASSERT_EQ(::stat(deviceFile_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0022, 0u); // nobody else may change which disk is published

    CPathCounterCache cache;
    ASSERT_TRUE(cache.StartPolling());
    EXPECT_EQ(g_lDeviceNumber.load(), 0);
    EXPECT_EQ(g_lPathCount.load(), kPaths);

    // The disk's I/O goes down the paths to its owning controller (two of
    // the four), whose counters rise.
    LoadDiskZero();
    ASSERT_TRUE(WaitForReading(cache, [](const Reading& r) { return r.reads > 0 && r.writes > 0; }))
        << ReadingText(Read(cache));
    const Reading before = Read(cache);
    LoadDiskZero();
    ASSERT_TRUE(WaitForReading(
        cache, [&](const Reading& r) { return r.reads > before.reads && r.writes > before.writes; }));
}

// Counters of disk 0 are seen first, then switch tells the driver to report
// nothing: the next polls come back as sent and every slot reads 0.
class CollectorSwitchTest : public CollectorLiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CollectorSwitchTest, CountersReadZeroWithCollectionOffOrOnForAnotherDisk) {
    const bool off = GetParam();
    std::string out;
    ASSERT_EQ(RunSimctl({"perf", "on", "0"}, &out), 0) << out;
    CPathCounterCache cache;
    ASSERT_TRUE(cache.StartPolling());
    LoadDiskZero();
    ASSERT_TRUE(WaitForReading(cache, [](const Reading& r) { return r.reads > 0 && r.writes > 0; }));

    if (off) {
        ASSERT_EQ(RunSimctl({"perf", "off"}, &out), 0) << out;
        EXPECT_EQ(out, "perf: collection off\n");
    } else {
        ASSERT_TRUE(SendPerf(DD_IOC_SET_PERF_DEVICE, 1)); // the driver reports disk 1; the file names 0
    }
    EXPECT_TRUE(WaitForReading(cache, [](const Reading& r) { return r.reads == 0 && r.writes == 0; }));
    EXPECT_EQ(g_lDeviceNumber.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, CollectorSwitchTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Off" : "OnForDiskOne"; });

TEST_F(CollectorLiveTest, PerfRefusesBadCommandLines) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"perf"},
                                               {"perf", "on"},
                                               {"perf", "on", "x"},
                                               {"perf", "on", "-1"},
                                               {"perf", "on", "2147483648"},
                                               {"perf", "off", "0"},
                                               {"perf", "maybe"}}) {
        std::string out;
        EXPECT_EQ(RunSimctl(args, &out), 2) << args.size();
        EXPECT_EQ(out, "simctl: perf takes 'on DISK' (a device number) or 'off'\n");
    }
}

// The driver stores any number it is told: a disk the machine does not have
// is refused before the device file or the driver hear of it.
TEST_F(CollectorLiveTest, PerfOnRefusesADiskTheMachineDoesNotHave) {
    std::string out;
    ASSERT_EQ(RunSimctl({"perf", "on", "0"}, &out), 0) << out;
    EXPECT_EQ(RunSimctl({"perf", "on", "99"}, &out), 1);
    EXPECT_EQ(out, "simctl: perf: the machine has no multipath disk 99 (ostrel query device lists them)\n");
    std::ifstream in(deviceFile_);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "0");
    // The collection goes on for disk 0.
    CPathCounterCache cache;
    ASSERT_TRUE(cache.StartPolling());
    LoadDiskZero();
    EXPECT_TRUE(WaitForReading(cache, [](const Reading& r) { return r.reads > 0 && r.writes > 0; }))
        << ReadingText(Read(cache));
}

TEST_F(CollectorLiveTest, PerfOnDoesNotWriteThroughAPlantedLink) {
    std::filesystem::create_directories(std::filesystem::path(deviceFile_).parent_path());
    const std::string target = machine_->path() + "/elsewhere.txt";
    std::ofstream(target) << "keep\n";
    std::filesystem::remove(deviceFile_);
    ASSERT_EQ(::symlink(target.c_str(), deviceFile_.c_str()), 0);
    std::string out;
    EXPECT_EQ(RunSimctl({"perf", "on", "0"}, &out), 1);
    EXPECT_NE(out.find("simctl: perf: cannot write " + deviceFile_), std::string::npos) << out;
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
    std::filesystem::remove(deviceFile_);
}

TEST(SimctlPerfTest, WithoutAMachinePerfSaysSo) {
    hosttest::TempRoot root;
    ::setenv("OSTREL_MACHINE", root.path().c_str(), 1);
    std::string out;
    EXPECT_EQ(RunSimctl({"perf", "off"}, &out), 1);
    EXPECT_EQ(out, "simctl: perf: cannot open \\\\.\\Ostrel: no machine answers at " + root.path() +
                       " (is simhost running?)\n");
    ::unsetenv("OSTREL_MACHINE");
}

} // namespace

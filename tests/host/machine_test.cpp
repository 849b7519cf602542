// The machine's devices from user-mode processes: one simhost on the default
// storage for the suite, and the tests as its programs, in this process and
// in child processes.
#include "live_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace hosttest {
namespace {

bool ReadAt(HANDLE h, uint64_t offset, void* buffer, DWORD length, DWORD* done) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ReadFile(h, buffer, length, done, &at);
}

bool WriteAt(HANDLE h, uint64_t offset, const void* buffer, DWORD length, DWORD* done) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return WriteFile(h, buffer, length, done, &at);
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

SCSI_ADDRESS AddressOf(HANDLE h) {
    SCSI_ADDRESS address;
    std::memset(&address, 0xEE, sizeof(address));
    DWORD returned = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof(address), &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(sizeof(SCSI_ADDRESS), returned);
    return address;
}

TEST_F(LiveMachine, ControlDeviceCountsTheMultipathDisks) {
    Handle control(OpenDevice("\\\\.\\Ostrel"));
    ASSERT_NE(INVALID_HANDLE_VALUE, control.value) << GetLastError();
    EXPECT_EQ(4, DeviceCount(control.value));
}

TEST_F(LiveMachine, UnknownNamesAreNotFound) {
    for (const char* name : {"\\\\.\\NoSuchDevice", "\\\\.\\PhysicalDrive9", "\\\\.\\Scsi9:"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice(name));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}

// The sockets this process holds, by their inodes.
std::set<std::string> OpenSockets() {
    std::set<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:", 0) == 0)
            sockets.insert(target);
    }
    return sockets;
}

// A census probes thousands of names the machine lacks: a refusal leaves its
// connection for the next open instead of each costing a new one, and the
// opens that find a name still get working devices.
TEST_F(LiveMachine, ProbingMissingNamesKeepsOneConnectionAndTheNextOpenWorks) {
    std::thread([] {
        const std::set<std::string> before = OpenSockets();
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice("\\\\.\\PhysicalDrive999"));
        const std::set<std::string> kept = OpenSockets();
        EXPECT_EQ(before.size() + 1, kept.size()) << "the refused open's connection is kept";
        for (int i = 1000; i < 1200; ++i) {
            EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice("\\\\.\\PhysicalDrive" + std::to_string(i)));
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        }
        EXPECT_EQ(kept, OpenSockets()) << "every refusal used the same connection";
        Handle control(OpenDevice("\\\\.\\Ostrel"));
        ASSERT_NE(INVALID_HANDLE_VALUE, control.value) << GetLastError();
        EXPECT_EQ(4, DeviceCount(control.value));
        Handle disk(OpenDevice("\\\\.\\PhysicalDrive1"));
        ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
        std::vector<uint8_t> sector(512);
        DWORD done = 0;
        EXPECT_TRUE(ReadAt(disk.value, 0, sector.data(), 512, &done)) << GetLastError();
        EXPECT_EQ(512u, done);
    }).join();
}

// Each case writes a pattern where its neighbours' bytes are known, reads
// it back through a second handle, and checks the bytes around it stayed.
TEST_F(LiveMachine, PhysicalDriveReadsBackWhatWasWrittenAtEveryOffsetAndSize) {
    struct Case {
        uint64_t offset;
        DWORD length;
    };
    const Case cases[] = {
        {0, 512},                          // the first block
        {512 * 7, 4096},                   // a page that starts mid-page
        {1 << 20, 64 * 1024},              // one whole frame
        {3 << 20, 200 * 1024 + 512},       // several frames, an odd block count
        {(4ull << 20) * 512 - 4096, 4096}, // the disk's last page (4 Mi blocks)
    };
    Handle writer(OpenDevice(DriveName(1)));
    Handle reader(OpenDevice(DriveName(1)));
    ASSERT_NE(INVALID_HANDLE_VALUE, writer.value) << GetLastError();
    ASSERT_NE(INVALID_HANDLE_VALUE, reader.value) << GetLastError();
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        const uint64_t before = c.offset == 0 ? 0 : c.offset - 512;
        const uint64_t after = c.offset + c.length;
        const bool hasAfter = after < (4ull << 20) * 512;
        std::vector<uint8_t> guard = Pattern(512, 0xA5);
        DWORD done = 0;
        if (c.offset != 0) {
            ASSERT_TRUE(WriteAt(writer.value, before, guard.data(), 512, &done)) << GetLastError();
        }
        if (hasAfter) {
            ASSERT_TRUE(WriteAt(writer.value, after, guard.data(), 512, &done)) << GetLastError();
        }

        std::vector<uint8_t> data = Pattern(c.length, seed++);
        ASSERT_TRUE(WriteAt(writer.value, c.offset, data.data(), c.length, &done)) << GetLastError();
        EXPECT_EQ(c.length, done);

        std::vector<uint8_t> back(c.length, 0);
        ASSERT_TRUE(ReadAt(reader.value, c.offset, back.data(), c.length, &done)) << GetLastError();
        EXPECT_EQ(c.length, done);
        EXPECT_TRUE(back == data);
        std::vector<uint8_t> around(512, 0);
        if (c.offset != 0) {
            ASSERT_TRUE(ReadAt(reader.value, before, around.data(), 512, &done));
            EXPECT_TRUE(around == guard) << "the block before was changed";
        }
        if (hasAfter) {
            ASSERT_TRUE(ReadAt(reader.value, after, around.data(), 512, &done));
            EXPECT_TRUE(around == guard) << "the block after was changed";
        }
    }
}

// Several threads of this process share one overlapped handle of a disk,
// each with several writes, then several reads, in flight; simhost serves
// them at once and every one comes back with its own blocks.  Closing the
// handle with requests in flight lets them finish, and simhost keeps no
// connection of it.  (Not named for the ThreadSanitizer run: a simhost built
// for it reports a race of the driver's start-up, between two paths of one
// disk arriving at once, that has nothing to do with this test; the
// transport's threads are checked there by transport_test.)
TEST_F(LiveMachine, ManyThreadsWithRequestsInFlightOnOneOverlappedHandle) {
    const size_t sockets = host_->OpenDescriptors("socket:");
    HANDLE disk = CreateFileA(DriveName(2).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, disk) << GetLastError();
    constexpr int kThreads = 4;
    constexpr int kDepth = 8;
    constexpr DWORD kSize = 4096;
    auto at = [](int thread, int slot) {
        OVERLAPPED overlapped = {};
        overlapped.Offset = static_cast<DWORD>((thread * kDepth + slot) * kSize);
        return overlapped;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                std::vector<std::vector<uint8_t>> data, back(kDepth, std::vector<uint8_t>(kSize));
                std::vector<OVERLAPPED> slots(kDepth);
                for (int d = 0; d < kDepth; ++d) {
                    data.push_back(Pattern(kSize, static_cast<uint8_t>(t * 50 + round * 8 + d)));
                    slots[d] = at(t, d);
                    EXPECT_FALSE(WriteFile(disk, data[d].data(), kSize, nullptr, &slots[d]));
                    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
                }
                for (int d = 0; d < kDepth; ++d) {
                    DWORD done = 0;
                    EXPECT_TRUE(GetOverlappedResult(disk, &slots[d], &done, TRUE)) << GetLastError();
                    EXPECT_EQ(kSize, done);
                    slots[d] = at(t, d);
                    EXPECT_FALSE(ReadFile(disk, back[d].data(), kSize, nullptr, &slots[d]));
                }
                for (int d = 0; d < kDepth; ++d) {
                    DWORD done = 0;
                    EXPECT_TRUE(GetOverlappedResult(disk, &slots[d], &done, TRUE)) << GetLastError();
                    EXPECT_EQ(kSize, done);
                    EXPECT_TRUE(back[d] == data[d]) << "thread " << t << " slot " << d;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // Closed with writes still in flight: they finish, the close waits for them.
    std::vector<std::vector<uint8_t>> last;
    std::vector<OVERLAPPED> slots(kDepth);
    for (int d = 0; d < kDepth; ++d) {
        last.push_back(Pattern(kSize, static_cast<uint8_t>(200 + d)));
        slots[d] = at(0, d);
        EXPECT_FALSE(WriteFile(disk, last[d].data(), kSize, nullptr, &slots[d]));
    }
    EXPECT_TRUE(CloseHandle(disk));
    Handle reader(OpenDevice(DriveName(2)));
    for (int d = 0; d < kDepth; ++d) {
        DWORD done = 0;
        EXPECT_TRUE(GetOverlappedResult(disk, &slots[d], &done, FALSE)) << GetLastError();
        EXPECT_EQ(kSize, done);
        std::vector<uint8_t> back(kSize);
        ASSERT_TRUE(ReadAt(reader.value, slots[d].Offset, back.data(), kSize, &done));
        EXPECT_TRUE(back == last[d]) << "slot " << d;
    }
    // The reader's alone (a connection of an earlier test may still have been closing at the start).
    EXPECT_LE(host_->OpenDescriptors("socket:"), sockets + 1);
}

TEST_F(LiveMachine, PhysicalDriveRefusesTransfersOffTheBlocksOrPastTheEnd) {
    Handle disk(OpenDevice(DriveName(1)));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    std::vector<uint8_t> buffer(1024, 0x5A);
    struct Case {
        uint64_t offset;
        DWORD length;
    };
    for (const Case& c : {Case{100, 512}, Case{512, 100}, Case{(4ull << 20) * 512, 512},
                          Case{(4ull << 20) * 512 - 512, 1024}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        DWORD done = 77;
        EXPECT_FALSE(ReadAt(disk.value, c.offset, buffer.data(), c.length, &done));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        EXPECT_EQ(0u, done);
        EXPECT_FALSE(WriteAt(disk.value, c.offset, buffer.data(), c.length, &done));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
}

TEST_F(LiveMachine, PassThroughInquiryAnswersTheLun) {
    Handle disk(OpenDevice(DriveName(0)));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    PassThrough p = InquiryRequest();
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_SCSI_PASS_THROUGH, &p, sizeof(p), &p, sizeof(p), &returned,
                                nullptr))
        << GetLastError();
    EXPECT_EQ(0, p.spt.ScsiStatus);
    EXPECT_EQ(36u, p.spt.DataTransferLength);
    EXPECT_GE(returned, offsetof(PassThrough, data) + 36);
    EXPECT_EQ(0, p.data[0] & 0x1F); // a direct-access block device
    EXPECT_EQ("KORVAL  KT58800 ", std::string(reinterpret_cast<char*>(p.data + 8), 24).substr(0, 16));
}

TEST_F(LiveMachine, DisksAnswerTheirNumberAndAnAddressOfTheirLun) {
    for (unsigned n = 0; n < 4; ++n) {
        SCOPED_TRACE(DriveName(n));
        Handle disk(OpenDevice(DriveName(n)));
        ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
        STORAGE_DEVICE_NUMBER number;
        std::memset(&number, 0xEE, sizeof(number));
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(disk.value, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                    sizeof(number), &returned, nullptr))
            << GetLastError();
        EXPECT_EQ(sizeof(number), returned);
        EXPECT_EQ(static_cast<DWORD>(FILE_DEVICE_DISK), number.DeviceType);
        EXPECT_EQ(n, number.DeviceNumber);
        EXPECT_EQ(0u, number.PartitionNumber);

        SCSI_ADDRESS address = AddressOf(disk.value);
        EXPECT_EQ(sizeof(SCSI_ADDRESS), address.Length);
        EXPECT_TRUE(address.PortNumber == 2 || address.PortNumber == 3) << int(address.PortNumber);
        EXPECT_EQ(0, address.PathId);
        EXPECT_LE(address.TargetId, 1);
        EXPECT_EQ(n, address.Lun);
    }
}

// The HBA of disk 0's address, opened as \\.\ScsiN:, lists every LUN it
// sees in the Windows layout: one bus, then one record per LUN in target
// and LUN order, chained by offsets, each with its standard INQUIRY data.
TEST_F(LiveMachine, ScsiPortListsItsLunsInTheWindowsLayout) {
    Handle disk(OpenDevice(DriveName(0)));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    const SCSI_ADDRESS address = AddressOf(disk.value);
    const std::string name = "\\\\.\\Scsi" + std::to_string(address.PortNumber) + ":";
    Handle port(OpenDevice(name));
    ASSERT_NE(INVALID_HANDLE_VALUE, port.value) << name << " " << GetLastError();

    std::vector<uint8_t> buffer(16 * 1024, 0xEE);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(port.value, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &returned, nullptr))
        << GetLastError();
    ASSERT_GE(returned, sizeof(SCSI_ADAPTER_BUS_INFO));
    auto* info = reinterpret_cast<SCSI_ADAPTER_BUS_INFO*>(buffer.data());
    ASSERT_EQ(1, info->NumberOfBuses);
    const SCSI_BUS_DATA& bus = info->BusData[0];
    // fc0 sees A0 and B0 (four korval LUNs each) and X0 (one other LUN);
    // iscsi0 sees A1 and B1.
    const unsigned expected = address.PortNumber == 2 ? 9 : 8;
    EXPECT_EQ(expected, bus.NumberOfLogicalUnits);

    unsigned count = 0;
    unsigned korval = 0;
    int lastKey = -1;
    for (ULONG at = bus.InquiryDataOffset; at != 0; ++count) {
        ASSERT_LE(at + offsetof(SCSI_INQUIRY_DATA, InquiryData) + 36, returned);
        auto* unit = reinterpret_cast<SCSI_INQUIRY_DATA*>(buffer.data() + at);
        EXPECT_EQ(0, unit->PathId);
        EXPECT_EQ(36u, unit->InquiryDataLength);
        const int key = unit->TargetId * 256 + unit->Lun;
        EXPECT_GT(key, lastKey) << "records out of target and LUN order";
        lastKey = key;
        if (std::memcmp(unit->InquiryData + 8, "KORVAL  ", 8) == 0)
            ++korval;
        ASSERT_TRUE(unit->NextInquiryDataOffset == 0 || unit->NextInquiryDataOffset > at);
        at = unit->NextInquiryDataOffset;
    }
    EXPECT_EQ(expected, count);
    EXPECT_EQ(8u, korval);
}

// A pass-through on the HBA names the LUN by its address.
TEST_F(LiveMachine, ScsiPortPassThroughReachesTheAddressedLun) {
    Handle disk(OpenDevice(DriveName(2)));
    ASSERT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    const SCSI_ADDRESS address = AddressOf(disk.value);
    Handle port(OpenDevice("\\\\.\\Scsi" + std::to_string(address.PortNumber) + ":"));
    ASSERT_NE(INVALID_HANDLE_VALUE, port.value) << GetLastError();
    PassThrough p = InquiryRequest(address.PathId, address.TargetId, address.Lun);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(port.value, IOCTL_SCSI_PASS_THROUGH, &p, sizeof(p), &p, sizeof(p), &returned,
                                nullptr))
        << GetLastError();
    EXPECT_EQ(0, p.spt.ScsiStatus);
    EXPECT_EQ("KORVAL  ZQM     ", std::string(reinterpret_cast<char*>(p.data + 8), 16));
}

// A child process lends the driver an event with function 105; a unit
// attention that says the LUN's asymmetric access states changed makes the
// driver set it, and the child's own wait returns.  The child then drains a
// second signal with function 107, releases the event with function 106,
// and finds a second 106 refused.
TEST_F(LiveMachine, EventLentByAChildIsSetByTheDriverAcrossProcesses) {
    std::string answer;
    if (!Simctl("status", &answer))
        GTEST_SKIP() << "the console cannot inject faults here: " << answer;
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(0, ::pipe(toChild));
    ASSERT_EQ(0, ::pipe(toParent));
    pid_t child = RunChild([&]() -> int {
        char step = 0;
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr); // manual: stays set for 107
        HANDLE control = OpenDevice("\\\\.\\Ostrel");
        if (event == nullptr || control == INVALID_HANDLE_VALUE)
            return 10;
        DD_EVENT_HANDLE lend = {reinterpret_cast<uint64_t>(event)};
        DWORD returned = 0;
        if (!DeviceIoControl(control, PS_NDVM_SETEVENT, &lend, sizeof(lend), &lend, sizeof(lend), &returned,
                             nullptr))
            return 11;
        if (::write(toParent[1], "r", 1) != 1)
            return 12;
        // The guard only keeps a broken machine from hanging the suite.
        if (WaitForSingleObject(event, 60000) != WAIT_OBJECT_0)
            return 13;
        uint8_t any = 1;
        if (!DeviceIoControl(control, PS_WINDOWS_NDVM_RESETEVENT, &any, 1, &any, 1, &returned, nullptr))
            return 14;
        if (WaitForSingleObject(event, 0) != WAIT_TIMEOUT)
            return 15;
        if (!DeviceIoControl(control, PS_NDVM_CLEAREVENT, &any, 1, &any, 1, &returned, nullptr))
            return 16;
        if (DeviceIoControl(control, PS_NDVM_CLEAREVENT, &any, 1, &any, 1, &returned, nullptr) ||
            GetLastError() != ERROR_INVALID_PARAMETER)
            return 17;
        if (::read(toChild[0], &step, 1) != 1)
            return 18;
        CloseHandle(control);
        CloseHandle(event);
        return 0;
    });
    ASSERT_GT(child, 0);
    ::close(toParent[1]);
    ::close(toChild[0]);
    char step = 0;
    if (::read(toParent[0], &step, 1) != 1) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        FAIL() << "the child did not register its event, exit " << WaitChild(child);
    }

    // The next command of LUN 0 (kt0) meets the unit attention.
    if (!Simctl("inject lun kt0 check-condition 6/2A/06 once", &answer)) {
        ::kill(child, SIGKILL);
        ADD_FAILURE() << answer;
    }
    Handle disk(OpenDevice(DriveName(0)));
    EXPECT_NE(INVALID_HANDLE_VALUE, disk.value) << GetLastError();
    std::vector<uint8_t> block(512);
    DWORD done = 0;
    ReadAt(disk.value, 0, block.data(), 512, &done);
    EXPECT_EQ(1, ::write(toChild[1], "x", 1));
    ::close(toParent[0]);
    ::close(toChild[1]);
    EXPECT_EQ(0, WaitChild(child));
}

// The trace report crosses as a window of the caller's buffer: the ring
// lands in its first bytes and the blanks the caller put after stay.  A
// range the caller cannot read takes the driver's exception road.
TEST_F(LiveMachine, TraceReportFillsTheCallersBufferAcrossProcesses) {
    Handle control(OpenDevice("\\\\.\\Ostrel"));
    ASSERT_NE(INVALID_HANDLE_VALUE, control.value) << GetLastError();
    std::vector<char> buffer(DD_TRACE_CAPACITY, ' ');
    DD_TRACE_ARGS args = {};
    args.command = DD_TRACE_REPORT_AND_CLEAR;
    args.report_address = reinterpret_cast<uint64_t>(buffer.data());
    args.bytes_requested = static_cast<uint32_t>(buffer.size());
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(control.value, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args, sizeof(args),
                                &returned, nullptr))
        << GetLastError();
    ASSERT_GT(args.bytes_reported, 0u) << "starting the machine traces";
    ASSERT_LE(args.bytes_reported, buffer.size());
    const std::string ring(buffer.data(), args.bytes_reported);
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ring[0])) &&
                std::isxdigit(static_cast<unsigned char>(ring[1])))
        << "an entry starts with its length";
    EXPECT_NE(std::string::npos, ring.find('\n'));
    EXPECT_EQ(static_cast<std::ptrdiff_t>(buffer.size() - args.bytes_reported),
              std::count(buffer.begin() + args.bytes_reported, buffer.end(), ' '));

    void* unreadable = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);
    args = {};
    args.command = DD_TRACE_REPORT;
    args.report_address = reinterpret_cast<uint64_t>(unreadable);
    args.bytes_requested = 4096;
    EXPECT_FALSE(DeviceIoControl(control.value, DD_IOC_TRACE_COMMAND, &args, sizeof(args), &args,
                                 sizeof(args), &returned, nullptr));
    ::munmap(unreadable, 4096);
    EXPECT_EQ(4, DeviceCount(control.value));
}

TEST_F(LiveMachine, ConsoleCommandsAnswerTheirTextAndRefusalsTheirReason) {
    std::string answer;
    EXPECT_TRUE(Simctl("status", &answer)) << answer;
    EXPECT_FALSE(answer.empty());
    EXPECT_FALSE(Simctl("no-such-command", &answer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_NE(std::string::npos, answer.find("no-such-command")) << answer;
}

// The console device carries console commands and nothing else.
TEST_F(LiveMachine, ConsoleDeviceRefusesOtherRequests) {
    Handle console(OpenDevice(simhost::kSimctlWin32Name));
    ASSERT_NE(INVALID_HANDLE_VALUE, console.value) << GetLastError();
    DD_NUMBER_DEVICES number = {};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(console.value, DD_IOC_GET_NUMBER_DEVICES, &number, sizeof(number), &number,
                                 sizeof(number), &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
    uint8_t block[512];
    EXPECT_FALSE(ReadAt(console.value, 0, block, sizeof(block), &returned));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
}

} // namespace
} // namespace hosttest

// Caller memory the process cannot use: DeviceIoControl, device and file
// ReadFile/WriteFile fail with ERROR_NOACCESS, send nothing and move nothing.
#include "win32_fixture.h"

#include "ddioctl.h"

#include <windows.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using win32test::MachineTest;

// Hands the client library buffers it cannot read or write and checks that such calls fail with
// ERROR_NOACCESS. A Mapping supplies the bad pages, and the fixture's machine shows what reached
// it: a handler's call counter, the list of frames and the disk bytes. The control and transfer
// tests follow their refusals with a good call on the same handle, so a broken connection or a
// moved file pointer would show. One test repeats the checks in a forked child, whose page
// protections differ from its parent's.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr size_t kPage = 4096;

// Two pages: the first with `first` protection, the second none.
class Mapping {
public:
    // Both pages start writable so they can be filled with 0x5A; the protections go on afterwards,
    // since the fill would fault on a read-only or PROT_NONE page.
    explicit Mapping(int first) {
        base_ = static_cast<uint8_t*>(
            ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base_, 0x5A, 2 * kPage);
        ::mprotect(base_, kPage, first);
        ::mprotect(base_ + kPage, kPage, PROT_NONE);
    }
    ~Mapping() { ::munmap(base_, 2 * kPage); }
    uint8_t* Page() { return base_; }
    // PastEnd(8) is base_ + 4088, so a 16-byte transfer there has 8 bytes in the first page and 8
    // in the second. PastEnd(0) is the first byte of the unusable page.
    uint8_t* PastEnd(size_t bytes) { return base_ + kPage - bytes; } // runs into the unusable page

private:
    uint8_t* base_;
};

class CheckedCopyTest : public MachineTest {
protected:
    HANDLE Open(const char* name) {
        return CreateFileA(name, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(CheckedCopyTest, ControlRequestsWithUnusableBuffersAreNeverSent) {
    auto& machine = StartMachine();
    int calls = 0;
    machine.OnIoctl(DD_IOC_GET_NUMBER_DEVICES, [&calls](const machineproto::Request&, int&) {
        ++calls;
        win32test::Answer answer;
        answer.output.assign(16, 0x11);
        answer.information = 16;
        return answer;
    });
    HANDLE h = Open("\\\\.\\Ostrel");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Mapping readonly(PROT_READ);
    uint8_t good[16] = {};
    DWORD returned = 99;
    struct Row {
        void* in;
        DWORD in_size;
        void* out;
        DWORD out_size;
    };
    // With kPage added, PastEnd(8) is base_ + 8184, 8 bytes before the end of the second page, so
    // that output starts in memory with no access at all.
    const Row rows[] = {
        {readonly.PastEnd(8), 16, good, 16},             // input runs into an unmapped page
        {reinterpret_cast<void*>(0x1000), 16, good, 16}, // input nowhere
        {good, 16, readonly.Page(), 16},                 // output read-only
        {good, 16, readonly.PastEnd(8) + kPage, 16},     // output unmapped
    };
    for (const Row& row : rows) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, DD_IOC_GET_NUMBER_DEVICES, row.in, row.in_size, row.out, row.out_size,
                                     &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(readonly.Page()[0], 0x5A);
    // The same buffer as input and output, both usable, is carried.
    EXPECT_TRUE(DeviceIoControl(h, DD_IOC_GET_NUMBER_DEVICES, good, 16, good, 16, &returned, nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(good[0], 0x11);
    CloseHandle(h);
}

TEST_F(CheckedCopyTest, DeviceTransfersWithUnusableBuffersMoveNothing) {
    auto& machine = StartMachine();
    HANDLE h = Open("\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Mapping readonly(PROT_READ);
    Mapping none(PROT_NONE);
    // Counted after the open, so the create frame is in the baseline and the later comparison sees
    // the transfers alone.
    size_t frames = machine.Frames().size();
    // Starts non-zero, so the zero expected after the first failure has to come from the call.
    DWORD done = 7;
    EXPECT_FALSE(ReadFile(h, readonly.Page(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(readonly.Page()[0], 0x5A);
    EXPECT_FALSE(ReadFile(h, readonly.PastEnd(0), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(WriteFile(h, none.Page(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(machine.Frames().size(), frames);
    // The connection is still good, and the file pointer did not move.
    uint8_t data[512];
    std::memset(data, 0xC3, sizeof data);
    EXPECT_TRUE(WriteFile(h, data, sizeof data, &done, nullptr));
    EXPECT_EQ(done, 512u);
    // The data lands at offset 0, which shows that none of the three failed transfers advanced the
    // file pointer.
    EXPECT_EQ(machine.Disk()[0], 0xC3);
    CloseHandle(h);
}

// The checks read the memory of the process by its id: a child of a fork
// checks its own, so a page it mapped after the fork is usable and one it
// made read-only is not.
TEST_F(CheckedCopyTest, AChildOfAForkChecksItsOwnMemory) {
    auto& machine = StartMachine();
    HANDLE h = Open("\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t data[512] = {0x11};
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data, sizeof data, &done, nullptr));
    CloseHandle(h);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* page = static_cast<uint8_t*>(
            ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        HANDLE disk = Open("\\\\.\\PhysicalDrive0");
        DWORD moved = 0;
        // Failures are added as distinct bits, 1, 2, 4 and 8, and become the exit status: 6 would
        // mean that the write and the read back both failed.
        int failures = page == MAP_FAILED || disk == INVALID_HANDLE_VALUE ? 1 : 0;
        if (failures == 0) {
            std::memset(page, 0x77, 512);
            failures += WriteFile(disk, page, 512, &moved, nullptr) && moved == 512 ? 0 : 2;
            // Cleared so that the 0x77 checked after the read comes from the disk and not from the
            // earlier fill.
            std::memset(page, 0, 512);
            SetFilePointer(disk, 0, nullptr, FILE_BEGIN);
            failures += ReadFile(disk, page, 512, &moved, nullptr) && page[511] == 0x77 ? 0 : 4;
            ::mprotect(page, kPage, PROT_READ);
            failures +=
                !ReadFile(disk, page, 512, &moved, nullptr) && GetLastError() == ERROR_NOACCESS ? 0 : 8;
            CloseHandle(disk);
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent wrote 0x11 here before the fork, so 0x77 shows that the child's write reached the
    // same machine.
    EXPECT_EQ(machine.Disk()[0], 0x77);
}

TEST_F(CheckedCopyTest, FileTransfersWithUnusableBuffersFailAsNoAccess) {
    std::string path = root_ + "/data.bin";
    HANDLE h = CreateFileA(path.c_str(), kReadWrite, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t data[512] = {1, 2, 3};
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data, sizeof data, &done, nullptr));
    // Back to the start, so the read below has 512 bytes to deliver and fails on its buffer, not
    // at end of file.
    ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    Mapping readonly(PROT_READ);
    Mapping none(PROT_NONE);
    EXPECT_FALSE(ReadFile(h, readonly.Page(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(WriteFile(h, none.Page(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    CloseHandle(h);
}

} // namespace

// Ordinary files through CreateFile, ReadFile, WriteFile and the file pointer.

#include "win32_fixture.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using win32test::MachineTest;

// Works on files directly under the fixture's root_, named by their host paths, so the tests can
// check the results with the standard library too.
class FileTest : public MachineTest {
protected:
    std::string PathOf(const char* name) const { return root_ + "/" + name; }

    // Fixes the share mode and attributes, so a test varies only access and disposition. The
    // caller closes the handle.
    HANDLE Open(const std::string& path, DWORD access, DWORD disposition) {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
};

// The write leaves the pointer at 9. From offset 5 a read of 16 bytes gets the 4 that remain,
// "path", and the next read gets none but still succeeds.
TEST_F(FileTest, WhatIsWrittenReadsBackAndTheFilePointerMoves) {
    std::string path = PathOf("data.bin");
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const char text[] = "multipath";
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, text, 9, &done, nullptr));
    EXPECT_EQ(done, 9u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 9u);
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    char back[16] = {};
    ASSERT_TRUE(ReadFile(h, back, sizeof(back), &done, nullptr));
    EXPECT_EQ(done, 4u); // short at the end of the file
    EXPECT_EQ(std::string(back, 4), "path");
    ASSERT_TRUE(ReadFile(h, back, sizeof(back), &done, nullptr));
    EXPECT_EQ(done, 0u); // at the end: success with nothing
    LARGE_INTEGER move;
    // Four back from the end of nine bytes is offset 5. LowPart is the low half of the same 64-bit
    // value.
    move.QuadPart = -4;
    LARGE_INTEGER now;
    ASSERT_TRUE(SetFilePointerEx(h, move, &now, FILE_END));
    EXPECT_EQ(now.QuadPart, 5);
    EXPECT_EQ(now.LowPart, 5u);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));

    // Read through the standard library, so the check of the bytes on disk does not depend on the
    // calls under test.
    std::ifstream in(path, std::ios::binary);
    std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, "multipath");
}

// The steps build on each other: the file is missing at first, is made by OPEN_ALWAYS, and exists
// for the rest.
TEST_F(FileTest, CreationDispositionsBehaveAsOnWindows) {
    std::string path = PathOf("f.txt");
    EXPECT_EQ(Open(path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Open(path, GENERIC_WRITE, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE h = Open(path, GENERIC_WRITE, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The failed open above left ERROR_FILE_NOT_FOUND, so creating the file must reset the last
    // error, not just leave it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    DWORD done = 0;
    // Three bytes, so that the truncation by CREATE_ALWAYS shows in the file size.
    WriteFile(h, "abc", 3, &done, nullptr);
    CloseHandle(h);

    EXPECT_EQ(Open(path, GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    h = Open(path, GENERIC_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Here the last error is information and not failure: the handle is valid, and the code tells
    // that the file was already there. CREATE_NEW above fails instead, with ERROR_FILE_EXISTS.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);

    h = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(std::filesystem::file_size(path), 0u); // truncated

    EXPECT_EQ(Open(path, GENERIC_READ, 99), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Open(root_ + "/missing/f.txt", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Open(root_, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE); // a directory
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileTest, WideNamesAndOverlappedOffsetsWork) {
    std::u16string wide;
    // Widening byte by byte is right for ASCII paths only.
    for (char c : PathOf("wide.bin"))
        wide.push_back(static_cast<char16_t>(c));
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // On a handle opened without FILE_FLAG_OVERLAPPED the structure only gives the position, and
    // the call completes before it returns.
    OVERLAPPED at = {};
    at.Offset = 100;
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "xyz", 3, &done, &at));
    EXPECT_EQ(at.InternalHigh, 3u);
    // The file pointer follows the transfer: 100 + 3. The read at 101 then skips the x at 100 and
    // gets "yz".
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 103u);
    char back[3] = {};
    at.Offset = 101;
    ASSERT_TRUE(ReadFile(h, back, 2, &done, &at));
    EXPECT_EQ(std::string(back, 2), "yz");
    CloseHandle(h);
    // The 100 bytes before the write count in the size though nothing was written there.
    EXPECT_EQ(std::filesystem::file_size(PathOf("wide.bin")), 103u);
}

// Each refusal has its own error code: write access missing, a device request on a file, a seek
// before the start, a wait on a file, a closed handle, an unsupported flag.
TEST_F(FileTest, FilesRefuseWhatTheyCannotDo) {
    HANDLE h = Open(PathOf("g.bin"), GENERIC_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(h, "a", 1, &done, nullptr)); // opened for reading only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    BYTE buffer[4];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, 0x00070000, nullptr, 0, buffer, sizeof(buffer), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the last error is
    // what confirms the failure.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(h);
    EXPECT_FALSE(ReadFile(h, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The file exists by now, so the flag is what is refused and not the name.
    EXPECT_EQ(CreateFileA(PathOf("g.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

} // namespace

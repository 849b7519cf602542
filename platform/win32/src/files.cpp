// CreateFile, ReadFile, WriteFile and the file pointer: names that start with
// \\.\ are devices of the machine (device.cpp), every other name is a POSIX
// path taken as given.
#include "win32_internal.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32sim {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
// Callers may pass these specific rights in place of the generic ones, so OpenFlags tests for
// both.
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;

// Turns access and disposition into open(2) flags. An unknown disposition clears *valid, which the
// caller must check because the 0 returned with it is also a usable flag value.
int OpenFlags(DWORD access, DWORD disposition, bool* valid) {
    *valid = true;
    bool read = (access & (GENERIC_READ | GENERIC_ALL | kFileReadData)) != 0;
    bool write = (access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData)) != 0;
    // Access that names neither reading nor writing still ends as O_RDONLY, since open(2) needs
    // one of the three modes.
    int flags = O_CLOEXEC | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
    case CREATE_NEW:
        return flags | O_CREAT | O_EXCL;
    case CREATE_ALWAYS:
        return flags | O_CREAT | O_TRUNC;
    case OPEN_EXISTING:
        return flags;
    case OPEN_ALWAYS:
        return flags | O_CREAT;
    case TRUNCATE_EXISTING:
        // Without write access O_TRUNC is left out, and OpenFile takes its absence as the sign to
        // refuse the request.
        return write ? flags | O_TRUNC : flags;
    default:
        *valid = false;
        return 0;
    }
}

// Opens a POSIX path and wraps the descriptor in a File object. Both argument checks come before
// open, so a refused request neither creates nor truncates anything.
HANDLE OpenFile(const char* path, DWORD access, DWORD disposition) {
    bool valid = false;
    int flags = OpenFlags(access, disposition, &valid);
    if (!valid)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (disposition == TRUNCATE_EXISTING && (flags & O_TRUNC) == 0)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE); // truncating needs write access
    DWORD error = ERROR_SUCCESS;
    int fd = -1;
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
        // Windows tells the caller that the file was already there.
        fd = ::open(path, flags | O_EXCL, 0666);
        // The O_EXCL attempt failing with EEXIST is what shows that the file was there. The second
        // open drops O_EXCL but keeps the other flags, so CREATE_ALWAYS still truncates and
        // OPEN_ALWAYS leaves the contents alone.
        if (fd < 0 && errno == EEXIST) {
            error = ERROR_ALREADY_EXISTS;
            fd = ::open(path, flags, 0666);
        }
    } else {
        fd = ::open(path, flags, 0666);
    }
    if (fd < 0)
        return Fail(ErrnoToWin32Error(errno), INVALID_HANDLE_VALUE);
    struct stat st = {};
    // POSIX lets a directory be opened for reading, so that case is caught here and the descriptor
    // closed before any Object owns it.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    // Success sets the last error too: ERROR_ALREADY_EXISTS for a file found in place, otherwise
    // ERROR_SUCCESS, which clears an older value. From the next line on the Object owns fd and
    // closes it in its destructor.
    SetLastError(error);
    return InsertHandle(std::make_shared<Object>(Kind::File, fd));
}

// The position an OVERLAPPED names, when one is given.
bool OverlappedOffset(const OVERLAPPED* overlapped, uint64_t* offset) {
    // With no OVERLAPPED, *offset stays untouched and the false result tells Transfer to use the
    // handle's own file pointer.
    if (overlapped == nullptr)
        return false;
    *offset = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    return true;
}

// Records the outcome of a finished transfer in the caller's OVERLAPPED. The fields are filled
// before the event is signaled, so a thread woken by it finds them set.
void CompleteOverlapped(OVERLAPPED* overlapped, BOOL ok, DWORD done) {
    if (overlapped == nullptr)
        return;
    // SignalEvent can set the last error itself, for example on a bad event handle, so the
    // transfer's own error is saved here and put back at the end.
    DWORD error = GetLastError();
    overlapped->Internal = ok ? 0 : 0xC0000001; // STATUS_UNSUCCESSFUL: the error is the last error
    overlapped->InternalHigh = done;
    if (overlapped->hEvent != nullptr)
        SignalEvent(overlapped->hEvent);
    SetLastError(error);
}

// Repeats the system call until length bytes have moved, the file ends or an error occurs. After
// an error *done still holds the bytes moved before it.
BOOL FileTransfer(int fd, BYTE* buffer, DWORD length, DWORD* done, const uint64_t* offset, bool write) {
    *done = 0;
    while (*done < length) {
        ssize_t n;
        size_t want = length - *done;
        if (offset != nullptr) {
            // Each round starts where the last one stopped: offset 4096 with 1000 bytes done
            // continues at 5096.
            auto at = static_cast<off_t>(*offset + *done);
            n = write ? ::pwrite(fd, buffer + *done, want, at) : ::pread(fd, buffer + *done, want, at);
        } else {
            n = write ? ::write(fd, buffer + *done, want) : ::read(fd, buffer + *done, want);
        }
        // A signal arrived before any byte moved, so the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) // EBADF: the handle lacks the access for this direction
            return Fail(errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWin32Error(errno), FALSE);
        if (n == 0) // end of file: a short read is a success
            break;
        *done += static_cast<DWORD>(n);
    }
    // A synchronous handle's pointer follows a positioned transfer too.
    if (offset != nullptr)
        ::lseek(fd, static_cast<off_t>(*offset + *done), SEEK_SET);
    return TRUE;
}

// ReadFile and WriteFile: devices go to the machine, files to the file.
BOOL Transfer(HANDLE handle, BYTE* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped,
              bool write) {
    // The shared_ptr keeps the Object, and so its descriptor, alive through the transfer even if
    // another thread closes the handle meanwhile.
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (object == nullptr || object->kind == Kind::Event)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (buffer == nullptr && length != 0)
        return Fail(ERROR_NOACCESS, FALSE);
    // A device with async state takes the OVERLAPPED over whole. The count is zeroed and
    // CompleteOverlapped is not called on this path.
    if (object->kind == Kind::Device && object->async != nullptr) {
        if (transferred != nullptr)
            *transferred = 0;
        return DeviceTransferOverlapped(*object, buffer, length, overlapped, write);
    }
    uint64_t offset = 0;
    // A null position means "use the current file pointer"; an OVERLAPPED with offset 0 is
    // different and names the start of the file.
    const uint64_t* at = OverlappedOffset(overlapped, &offset) ? &offset : nullptr;
    DWORD done = 0;
    BOOL ok = object->kind == Kind::Device ? DeviceTransfer(*object, buffer, length, &done, at, write)
                                           : FileTransfer(object->fd, buffer, length, &done, at, write);
    // The count is stored on failure as well, so a caller can see how much of a broken transfer
    // went through.
    if (transferred != nullptr)
        *transferred = done;
    CompleteOverlapped(overlapped, ok, done);
    return ok;
}

// Shared by both SetFilePointer calls. *position is written only on success for files; devices are
// handed to DeviceSeek before the method is checked here.
BOOL Seek(HANDLE handle, int64_t distance, DWORD method, uint64_t* position) {
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (object == nullptr || object->kind == Kind::Event)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (object->kind == Kind::Device)
        return DeviceSeek(*object, distance, method, position);
    // An unknown method falls through to SEEK_END, but the check that follows rejects it before
    // lseek runs.
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method > FILE_END)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    off_t result = ::lseek(object->fd, static_cast<off_t>(distance), whence);
    // The method is known to be valid by now, so EINVAL is read as a move to before the start of
    // the file.
    if (result < 0)
        return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrnoToWin32Error(errno), FALSE);
    *position = static_cast<uint64_t>(result);
    return TRUE;
}

} // namespace

} // namespace win32sim

using namespace win32sim;

extern "C" {

// Sends a name to the machine's devices or to the file system by its prefix. Share mode and
// security attributes are ignored, while a template file is refused.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (lpFileName == nullptr || lpFileName[0] == '\0')
        return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    if (hTemplateFile != nullptr)
        return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    const bool overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    std::string_view name(lpFileName);
    if (name.starts_with(kDevicePrefix)) {
        if (dwCreationDisposition != OPEN_EXISTING) // devices are opened, never created
            return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
        // Only the part after the prefix is passed on: "\\.\Name" arrives as "Name".
        return OpenMachineDevice(name.substr(kDevicePrefix.size()), dwDesiredAccess, overlapped);
    }
    if (overlapped) // only the machine's devices take requests in flight
        return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    return OpenFile(lpFileName, dwDesiredAccess, dwCreationDisposition);
}

// Converts the name to UTF-8 and leaves everything else to CreateFileA, including the refusal of
// an empty name. Null is checked here because the conversion needs a string to read.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (lpFileName == nullptr)
        return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::string name;
    if (!Utf16ToUtf8(lpFileName, &name))
        return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    return CreateFileA(name.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    return Transfer(hFile, static_cast<BYTE*>(lpBuffer), nNumberOfBytesToRead, lpNumberOfBytesRead,
                    lpOverlapped, false);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    // A transfer only reads from the buffer when it writes.
    return Transfer(hFile, const_cast<BYTE*>(static_cast<const BYTE*>(lpBuffer)), nNumberOfBytesToWrite,
                    lpNumberOfBytesWritten, lpOverlapped, true);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    int64_t distance = lDistanceToMove;
    // Without a high part the signed 32-bit distance is widened, so -1 moves back one byte. With
    // one, the low part is taken as unsigned, or its sign would overwrite the high half: high 1
    // and low -1 give 0x1FFFFFFFF.
    if (lpDistanceToMoveHigh != nullptr)
        distance =
            static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                 static_cast<uint32_t>(lDistanceToMove));
    uint64_t position = 0;
    if (!Seek(hFile, distance, dwMoveMethod, &position))
        return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
    // Callers tell a position of 0xFFFFFFFF from a failure by the last error.
    SetLastError(NO_ERROR);
    // Only the low half fits the result: position 0x100000005 returns 5 and stores 1 through the
    // high pointer. A caller that passed no high pointer does not learn the upper half.
    return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    uint64_t position = 0;
    if (!Seek(hFile, liDistanceToMove.QuadPart, dwMoveMethod, &position))
        return FALSE;
    // The new position is optional; the pointer has moved whether or not the caller asks for it.
    if (lpNewFilePointer != nullptr)
        lpNewFilePointer->QuadPart = static_cast<LONGLONG>(position);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    std::shared_ptr<Object> object = LookupHandle(hFile);
    // An event also lives in the handle table and owns a descriptor, so its kind has to be ruled
    // out before fsync.
    if (object == nullptr || object->kind == Kind::Event)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (object->kind == Kind::Device) // the disks keep no cache of their own in this process
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    if (::fsync(object->fd) != 0)
        return Fail(ErrnoToWin32Error(errno), FALSE);
    return TRUE;
}

} // extern "C"

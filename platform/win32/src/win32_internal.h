// What the parts of libostrelwin32 share: the handle table, the last error,
// text conversions and the status and errno tables.
#pragma once

#include "windows.h"
#include "utf.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace win32sim {

enum class Kind {
    File,   // an ordinary file: fd is its descriptor
    Device, // a device of the machine: fd is the connection to simhost
    Event,  // fd is the eventfd
};

// An object a handle refers to. The table holds one reference and each call
// in progress another, so closing a handle while another thread uses it
// leaves the object whole until that call ends, as on Windows.
struct Object {
    explicit Object(Kind k, int descriptor) : kind(k), fd(descriptor) {}
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Kind kind;
    const int fd;
    bool manualReset = false; // events
    DWORD access = 0;         // events: the handle's access mask
    std::mutex io;            // devices: one request at a time on the connection
    uint64_t position = 0;    // devices: byte offset of ReadFile/WriteFile; guarded by io
    bool closed = false;      // devices: CloseHandle sent the CLOSE; guarded by io
    bool broken = false;      // devices: the connection is gone or out of step; guarded by io
    // Devices opened with FILE_FLAG_OVERLAPPED: the requests in flight and the
    // thread that receives their replies (device.cpp). Only this object holds it.
    std::shared_ptr<struct AsyncChannel> async;
};

// Handle values are small multiples of 4, never NULL or INVALID_HANDLE_VALUE.
HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);
std::shared_ptr<Object> RemoveHandle(HANDLE handle);

// Sets the last error and returns the failure value given, for one-line exits.
template <typename T> T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// Win32 error of an NT status: the one table of the library.
DWORD NtStatusToWin32Error(uint32_t status);
// Win32 error of a failed POSIX call.
DWORD ErrnoToWin32Error(int error);

// Strict conversions, shared with the registry hive: false on malformed input.
using simmachine::Utf16ToUtf8;
using simmachine::Utf8ToUtf16;

// Device side of CreateFile, ReadFile, WriteFile and SetFilePointer; the
// caller has checked the handle's kind.
HANDLE OpenMachineDevice(std::string_view win32Name, DWORD desiredAccess, bool overlapped);
// A write only reads from buffer. On an overlapped handle the transfer is
// started at the OVERLAPPED's offset and completes later.
BOOL DeviceTransfer(Object& device, BYTE* buffer, DWORD length, DWORD* done, const uint64_t* offset,
                    bool write);
BOOL DeviceTransferOverlapped(Object& device, BYTE* buffer, DWORD length, OVERLAPPED* overlapped, bool write);
BOOL DeviceSeek(Object& device, int64_t distance, DWORD method, uint64_t* position);
void CloseMachineDevice(Object& device);

BOOL SignalEvent(HANDLE event);

} // namespace win32sim

// The handle table, the last error, CloseHandle, and the error tables.
#include "win32_internal.h"

#include <cerrno>
#include <vector>

#include <unistd.h>

namespace win32sim {

namespace {

std::mutex tableLock;
std::vector<std::shared_ptr<Object>> table; // guarded by tableLock; slot i is handle 4 * (i + 1)

thread_local DWORD lastError = ERROR_SUCCESS;

bool SlotOf(HANDLE handle, size_t* slot) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % 4 != 0)
        return false;
    *slot = value / 4 - 1;
    return *slot < table.size() && table[*slot] != nullptr;
}

struct StatusRow {
    uint32_t status;
    DWORD error;
};

// What the programs can meet; they log the numbers, so every other status is
// reported as "no message for this status" rather than guessed.
constexpr StatusRow kStatusTable[] = {
    {0x00000000, ERROR_SUCCESS},              // STATUS_SUCCESS
    {0x80000005, ERROR_MORE_DATA},            // STATUS_BUFFER_OVERFLOW
    {0x80000011, ERROR_BUSY},                 // STATUS_DEVICE_BUSY
    {0xC0000002, ERROR_INVALID_FUNCTION},     // STATUS_NOT_IMPLEMENTED
    {0xC0000004, ERROR_BAD_LENGTH},           // STATUS_INFO_LENGTH_MISMATCH: an input record cut short
    {0xC0000005, ERROR_NOACCESS},             // STATUS_ACCESS_VIOLATION: a caller buffer that faulted
    {0xC0000008, ERROR_INVALID_HANDLE},       // STATUS_INVALID_HANDLE
    {0xC000000D, ERROR_INVALID_PARAMETER},    // STATUS_INVALID_PARAMETER
    {0xC000000E, ERROR_FILE_NOT_FOUND},       // STATUS_NO_SUCH_DEVICE
    {0xC0000010, ERROR_INVALID_FUNCTION},     // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000022, ERROR_ACCESS_DENIED},        // STATUS_ACCESS_DENIED
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},  // STATUS_BUFFER_TOO_SMALL
    {0xC0000024, ERROR_INVALID_HANDLE},       // STATUS_OBJECT_TYPE_MISMATCH
    {0xC0000034, ERROR_FILE_NOT_FOUND},       // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},  // STATUS_INSUFFICIENT_RESOURCES
    {0xC000009D, ERROR_DEVICE_NOT_CONNECTED}, // STATUS_DEVICE_NOT_CONNECTED
    {0xC00000A3, ERROR_NOT_READY},            // STATUS_DEVICE_NOT_READY
    {0xC00000BB, ERROR_NOT_SUPPORTED},        // STATUS_NOT_SUPPORTED
    {0xC0000120, ERROR_OPERATION_ABORTED},    // STATUS_CANCELLED
    {0xC0000185, ERROR_IO_DEVICE},            // STATUS_IO_DEVICE_ERROR
    {0xC00002B6, ERROR_DEVICE_REMOVED},       // STATUS_DEVICE_REMOVED
};

} // namespace

Object::~Object() {
    async.reset(); // its receiving thread ends before the connection closes
    if (fd >= 0)
        ::close(fd);
}

HANDLE InsertHandle(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> guard(tableLock);
    size_t slot = 0;
    while (slot < table.size() && table[slot] != nullptr)
        ++slot;
    if (slot == table.size())
        table.push_back(nullptr);
    table[slot] = std::move(object);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4 * (slot + 1)));
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    size_t slot = 0;
    return SlotOf(handle, &slot) ? table[slot] : nullptr;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    size_t slot = 0;
    if (!SlotOf(handle, &slot))
        return nullptr;
    return std::move(table[slot]);
}

DWORD NtStatusToWin32Error(uint32_t status) {
    for (const StatusRow& row : kStatusTable) {
        if (row.status == status)
            return row.error;
    }
    return ERROR_MR_MID_NOT_FOUND;
}

DWORD ErrnoToWin32Error(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EIO:
        return ERROR_IO_DEVICE;
    case EFAULT:
        return ERROR_NOACCESS;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace win32sim

using namespace win32sim;

extern "C" {

DWORD GetLastError(void) {
    return lastError;
}

void SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

BOOL CloseHandle(HANDLE hObject) {
    std::shared_ptr<Object> object = RemoveHandle(hObject);
    if (object == nullptr)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (object->kind == Kind::Device)
        CloseMachineDevice(*object);
    return TRUE;
}

} // extern "C"

#include "ps_io.h"

#include "pi_site.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kFile = "ps_io";

// The open-file list serves the trace only; its lock keeps it whole when
// several threads open at once.
pthread_mutex_t open_file_lock = PTHREAD_MUTEX_INITIALIZER;
ps_open_file open_files[PS_OPEN_FILE_SLOTS];
bool open_files_ready = false; // guarded by open_file_lock

void record_open(HANDLE handle, const char* path) {
    pthread_mutex_lock(&open_file_lock);
    if (!open_files_ready) {
        for (auto& entry : open_files)
            entry.handle = INVALID_HANDLE_VALUE;
        open_files_ready = true;
    }
    for (auto& entry : open_files) {
        if (entry.handle != INVALID_HANDLE_VALUE)
            continue;
        entry.handle = handle;
        std::snprintf(entry.path, sizeof entry.path, "%s", path);
        ps_time_stamp(entry.time);
        entry.thread_id = ps_thread_id();
        break;
    }
    int used = 0;
    for (const auto& entry : open_files) {
        if (entry.handle == INVALID_HANDLE_VALUE)
            continue;
        ++used;
        pi_detail("open_file_list entry %d %s T%d %s",
                  static_cast<int>(reinterpret_cast<intptr_t>(entry.handle)), entry.time, entry.thread_id,
                  entry.path);
    }
    if (used > 1)
        pi_detail("open_file_list count = %d", used);
    pthread_mutex_unlock(&open_file_lock);
}

void forget_open(HANDLE handle) {
    pthread_mutex_lock(&open_file_lock);
    if (open_files_ready) {
        for (auto& entry : open_files) {
            if (entry.handle == handle) {
                entry.handle = INVALID_HANDLE_VALUE;
                break;
            }
        }
    }
    pthread_mutex_unlock(&open_file_lock);
}
} // namespace

HANDLE ps_open(const char* path, DWORD access, int type) {
    PI_TRACE_POINT(kFile);
    HANDLE handle =
        CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    pi_entry("ps_open: <%s> mode 0x%08X type %d dev 0x%08X", path, access, type,
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    if (handle == INVALID_HANDLE_VALUE) {
        ps_log_last_error();
        return INVALID_HANDLE_VALUE;
    }
    record_open(handle, path);
    return handle;
}

int ps_close(HANDLE handle) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_close %d", static_cast<int>(reinterpret_cast<intptr_t>(handle)));
    forget_open(handle);
    if (!CloseHandle(handle)) {
        ps_log_last_error();
        return -1;
    }
    return 0;
}

int ps_open_file_count() {
    pthread_mutex_lock(&open_file_lock);
    int used = 0;
    if (open_files_ready) {
        for (const auto& entry : open_files)
            used += entry.handle != INVALID_HANDLE_VALUE ? 1 : 0;
    }
    pthread_mutex_unlock(&open_file_lock);
    return used;
}

int ps_ddioctl(HANDLE handle, DWORD code, void* buffer, DWORD size) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_ddioctl: fd %d, op 0x%08X, arg 0x%08X, len %d",
             static_cast<int>(reinterpret_cast<intptr_t>(handle)), code, buffer, size);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, code, buffer, size, buffer, size, &returned, nullptr);
    pi_detail("DeviceIoControl returns %d, len %d", ok, returned);
    if (ok && returned <= size)
        return 0;
    ps_log_last_error();
    pi_trace_hex_dump(buffer, static_cast<int>(size));
    return -1;
}

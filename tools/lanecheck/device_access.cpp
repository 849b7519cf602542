// The device-access layer: the only place the tool calls the system for a
// device or file.
#include "verbs.h"

namespace lanecheck {

// Not built yet: every call fails as an unsupported request would.
HANDLE ps_open(Lanecheck&, FILE*, const char*, DWORD) {
    return INVALID_HANDLE_VALUE;
}
int fp_close(Lanecheck&, FILE*, HANDLE handle) {
    return CloseHandle(handle) ? 0 : -1;
}
int32_t ps_read(Lanecheck&, FILE*, HANDLE, void*, int32_t) {
    return -1;
}
int32_t ps_write(Lanecheck&, FILE*, HANDLE, const void*, int32_t) {
    return -1;
}
int32_t ps_lseek(Lanecheck&, FILE*, HANDLE, int64_t) {
    return -1;
}
int ps_ddioctl(Lanecheck&, FILE*, HANDLE, DWORD, void*, DWORD) {
    return -1;
}
int ps_get_capacity(Lanecheck&, FILE*, HANDLE, uint8_t[8]) {
    return -1;
}

} // namespace lanecheck

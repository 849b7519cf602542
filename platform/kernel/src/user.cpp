// User-mode callers of the machine (simuser.h).  Not served by this build
// yet: every entry refuses.
#include <simuser.h>

namespace simk {

class UserProcess {};

UserProcess* CreateUserProcess(uint32_t, uint32_t) {
    return new UserProcess;
}

void DestroyUserProcess(UserProcess* process) {
    delete process;
}

NTSTATUS UserOpenDevice(UserProcess*, const std::u16string&, ACCESS_MASK, HANDLE*) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS UserCloseHandle(UserProcess*, HANDLE) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS UserDeviceIoControl(UserProcess*, HANDLE, ULONG, std::span<const uint8_t>, std::span<uint8_t>, UserWindow*,
                             UserEvent*, ULONG_PTR* information) {
    *information = 0;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS UserReadFile(UserProcess*, HANDLE, uint64_t, std::span<uint8_t>, ULONG_PTR* information) {
    *information = 0;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS UserWriteFile(UserProcess*, HANDLE, uint64_t, std::span<const uint8_t>, ULONG_PTR* information) {
    *information = 0;
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace simk

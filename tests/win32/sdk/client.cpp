// A client of the control device written as for Windows: it is built against
// the installed SDK alone, with nothing but -lostrelwin32.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include "ddioctl.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Reads every multipath disk and every adapter the driver knows, as the host
// agent's census does; prints a line per disk and per adapter.  TRUE when
// every request succeeded and each disk has a path.
static bool Census(HANDLE device, int count) {
    static DD_DEVICE_STATE state;
    for (int number = 0; number < count; number++) {
        std::memset(&state, 0, sizeof(state));
        state.device_number = number;
        state.caller_id = DD_CALLER_OSTRELSRV;
        DWORD returned = 0;
        if (!DeviceIoControl(device, DD_IOC_GET_DEVICE_STATE, &state, sizeof(state), &state, sizeof(state),
                             &returned, NULL) ||
            state.result != DD_RC_SUCCESS) {
            std::printf("disk %d: error %lu, result %d\n", number, static_cast<unsigned long>(GetLastError()),
                        state.result);
            return false;
        }
        std::printf("disk %d: %s, %d path(s), %d active\n", number, state.lun_id, state.path_count,
                    state.active_path_count);
        if (state.path_count < 1)
            return false;
    }
    static DD_ADAPTER_INFO adapters;
    std::memset(&adapters, 0, sizeof(adapters));
    DWORD returned = 0;
    if (!DeviceIoControl(device, DD_IOC_GET_ADAPTER_INFO, &adapters, sizeof(adapters), &adapters,
                         sizeof(adapters), &returned, NULL)) {
        std::printf("adapters: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    for (int index = 0; index < adapters.count && index < (int)DD_MAX_ADAPTERS; index++)
        std::printf("adapter %d: %s, %d path(s)\n", index, adapters.adapter[index].name,
                    adapters.adapter[index].path_count);
    return adapters.count > 0;
}

// Registers a key on \\.\PhysicalDrive0 and reserves the disk with it
// (Write Exclusive, Registrants Only), as a cluster node does, then reads the
// keys and the reservation back; prints what it read.  TRUE when every
// request succeeded and the reservation is held under the key.
static bool Reserve() {
    HANDLE disk =
        CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (disk == INVALID_HANDLE_VALUE) {
        std::printf("open disk: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // The key, big-endian: 0x0000000000C1A55E.
    const BYTE key[8] = {0, 0, 0, 0, 0, 0xC1, 0xA5, 0x5E};
    const size_t listAt = offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList);
    BYTE out[sizeof(PERSISTENT_RESERVE_COMMAND) + 24];
    DWORD returned = 0;
    bool ok = true;
    for (BYTE action = 0; action < 2 && ok; action++) { // REGISTER, then RESERVE
        std::memset(out, 0, sizeof(out));
        PERSISTENT_RESERVE_COMMAND* command = reinterpret_cast<PERSISTENT_RESERVE_COMMAND*>(out);
        command->Version = sizeof(PERSISTENT_RESERVE_COMMAND);
        command->Size = sizeof(out);
        command->PR_OUT.ServiceAction = action;
        command->PR_OUT.Type = action == 1 ? 5 : 0;
        std::memcpy(out + listAt + (action == 0 ? 8 : 0), key, sizeof(key));
        ok = DeviceIoControl(disk, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, out, sizeof(out), NULL, 0, &returned,
                             NULL) != FALSE;
        std::printf("%s: %s, error %lu\n", action == 0 ? "register" : "reserve", ok ? "done" : "failed",
                    static_cast<unsigned long>(ok ? 0 : GetLastError()));
    }
    BYTE in[256];
    for (BYTE action = 0; action < 2 && ok; action++) { // READ KEYS, then READ RESERVATION
        PERSISTENT_RESERVE_COMMAND command;
        std::memset(&command, 0, sizeof(command));
        command.Version = sizeof(command);
        command.Size = sizeof(command);
        command.PR_IN.ServiceAction = action;
        command.PR_IN.AllocationLength = sizeof(in);
        ok = DeviceIoControl(disk, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, &command, sizeof(command), in,
                             sizeof(in), &returned, NULL) != FALSE &&
             returned >= 8;
        if (!ok) {
            std::printf("read: error %lu\n", static_cast<unsigned long>(GetLastError()));
            break;
        }
        if (action == 0) {
            std::printf("keys: %lu\n", static_cast<unsigned long>((returned - 8) / 8));
        } else {
            ok = returned >= 24 && std::memcmp(in + 8, key, sizeof(key)) == 0;
            std::printf("reservation: %s, type %u\n", ok ? "ours" : "not ours", returned >= 24 ? in[21] : 0);
        }
    }
    CloseHandle(disk);
    return ok;
}

// With "live", a machine must answer; with "census", a machine running the
// driver must also report its disks and adapters; with "reserve", that machine
// must let a program reserve a disk; without, none may be there.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "reserve") == 0)
        return Reserve() ? 0 : 1;
    bool census = argc > 1 && std::strcmp(argv[1], "census") == 0;
    bool live = census || (argc > 1 && std::strcmp(argv[1], "live") == 0);
    HANDLE device =
        CreateFileA(DD_WIN32_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        std::printf("open: error %lu\n", static_cast<unsigned long>(error));
        return !live && error == ERROR_FILE_NOT_FOUND ? 0 : 1;
    }
    DD_NUMBER_DEVICES devices = {};
    DWORD returned = 0;
    if (!DeviceIoControl(device, DD_IOC_GET_NUMBER_DEVICES, &devices, sizeof(devices), &devices,
                         sizeof(devices), &returned, NULL)) {
        std::printf("count: error %lu\n", static_cast<unsigned long>(GetLastError()));
        CloseHandle(device);
        return 1;
    }
    std::printf("devices: %d\n", devices.count);
    if (!live)
        return 1;
    if (census) {
        bool ok = Census(device, devices.count);
        CloseHandle(device);
        return ok ? 0 : 1;
    }
    CloseHandle(device);

    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    SetEvent(event);
    DWORD waited = WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
    HKEY key = NULL;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet", 0, KEY_READ, &key);
    if (opened == ERROR_SUCCESS)
        RegCloseKey(key);
    return waited == WAIT_OBJECT_0 && opened == ERROR_SUCCESS ? 0 : 1;
}

// A client of the control device written as for Windows: it is built against
// the installed SDK alone, with nothing but -lostrelwin32.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include "ddioctl.h"

#include <cstdio>
#include <cstring>

// With "live", a machine must answer; without, none may be there.
int main(int argc, char** argv) {
    bool live = argc > 1 && std::strcmp(argv[1], "live") == 0;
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

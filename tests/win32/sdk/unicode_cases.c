/* A program built with UNICODE and _UNICODE. Without WIDE_CASE it uses what
 * the library has in wide form (TCHAR text, TEXT and _T, CreateFile, the
 * wide structures) and opens DEVICE (\\.\PhysicalDrive0) to ask for its
 * device descriptor. With WIDE_CASE=N it calls case N, a name whose wide
 * form the library does not have, which must stop the compiler instead;
 * sdk_storage_test.sh checks the message. */
#include <windows.h>
#include <winioctl.h>
#include <winsvc.h>
#include <cfgmgr32.h>
#include <strsafe.h>
#include <tchar.h>

#include <stdio.h>

C_ASSERT(sizeof(TCHAR) == 2 && sizeof(_TCHAR) == 2 && sizeof(TEXT("ab")) == 6 && sizeof(_T("ab")) == 6);
C_ASSERT(sizeof(SERVICE_TABLE_ENTRY) == sizeof(SERVICE_TABLE_ENTRYW));

#ifndef WIDE_CASE
#define WIDE_CASE 0
#endif

#if WIDE_CASE == 1
int _tmain(int argc, _TCHAR* argv[]) {
    return argc > 0 && argv != NULL;
}
#else
static void WideCase(void) {
    TCHAR buffer[16];
    HKEY key = NULL;
    DEVINST node = 0;
    SERVICE_TABLE_ENTRY table[1];
    buffer[0] = 0;
    table[0].lpServiceName = NULL;
    table[0].lpServiceProc = NULL;
    (void)buffer;
    (void)key;
    (void)node;
    (void)table;
#if WIDE_CASE == 2
    FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_FILE_NOT_FOUND, 0, buffer, 16, NULL);
#elif WIDE_CASE == 3
    GetModuleFileName(NULL, buffer, 16);
#elif WIDE_CASE == 4
    StringCchPrintf(buffer, 16, TEXT("%d"), 1);
#elif WIDE_CASE == 5
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), 0, KEY_READ, &key);
#elif WIDE_CASE == 6
    OutputDebugString(TEXT("x"));
#elif WIDE_CASE == 7
    RegisterEventSource(NULL, TEXT("x"));
#elif WIDE_CASE == 8
    StartServiceCtrlDispatcher(table);
#elif WIDE_CASE == 9
    CM_Locate_DevNode(&node, NULL, 0);
#elif WIDE_CASE == 10
    printf("%u\n", (unsigned)_tcslen(buffer));
#elif WIDE_CASE == 11
    _tprintf(_T("x"));
#endif
}

int main(int argc, char** argv) {
    const TCHAR* name = TEXT("\\\\.\\PhysicalDrive0");
    const TCHAR* at;
    HANDLE device;
    STORAGE_PROPERTY_QUERY query;
    STORAGE_DESCRIPTOR_HEADER header;
    DWORD returned = 0;
    BOOL done;

    (void)argv;
    if (argc < 0)
        WideCase();
    for (at = name; *at != 0; at++)
        continue;
    device = CreateFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        printf("unicode: FAILED open, error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    ZeroMemory(&query, sizeof(query));
    ZeroMemory(&header, sizeof(header));
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    done = DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header,
                           sizeof(header), &returned, NULL);
    CloseHandle(device);
    printf("unicode: opened a %u-character wide name, device descriptor %s, %lu bytes\n",
           (unsigned)(at - name), done ? "read" : "FAILED", (unsigned long)header.Size);
    return done ? 0 : 1;
}
#endif

// The event log: see windows.h.
#include "win32_internal.h"

using namespace win32sim;

extern "C" {

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
    (void)lpUNCServerName;
    (void)lpSourceName;
    return Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    (void)hEventLog;
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
    (void)hEventLog, (void)wType, (void)wCategory, (void)dwEventID, (void)lpUserSid;
    (void)wNumStrings, (void)dwDataSize, (void)lpStrings, (void)lpRawData;
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

} // extern "C"

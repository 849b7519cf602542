// Service control: see winsvc.h.
#include "win32_internal.h"
#include "winsvc.h"

using namespace win32sim;

extern "C" {

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
    (void)lpServiceStartTable;
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
    (void)lpServiceName;
    (void)lpHandlerProc;
    return Fail(ERROR_SERVICE_NOT_IN_EXE, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    (void)hServiceStatus;
    (void)lpServiceStatus;
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

} // extern "C"

// Service control: a program run as a service, as a Type=notify unit under
// systemd or under svcrun, both of which name a datagram socket in
// NOTIFY_SOCKET.
//
// StartServiceCtrlDispatcherA
//   Without NOTIFY_SOCKET it fails at once with
//   ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a program started from a
//   console does. With it, it blocks SIGTERM, SIGINT, SIGHUP and SIGRTMIN in
//   the calling thread before anything else starts (so every thread started
//   later inherits the mask; call it before starting threads of your own),
//   runs the first entry's service main on a new thread with argv
//   {service name}, and turns signals into controls for the handler
//   registered by that service main, on the dispatcher's own thread:
//     SIGTERM, SIGINT               SERVICE_CONTROL_STOP
//     SIGHUP                        SERVICE_CONTROL_INTERROGATE
//     SIGRTMIN with a value 128-255 that user-defined control
//                                   (sigqueue; `svcrun control PID CODE`)
//   Other signals and values are ignored. Controls wait until the service
//   registered its handler and reported its first status with the handle
//   (until then the handler could not answer). It returns TRUE once the service
//   reported SERVICE_STOPPED; the program then ends its process (threads of
//   the service may still run, as they would until the process ends on
//   Windows), and the signals stay blocked so that a second stop signal
//   cannot end it first. Only the first table entry is served (an
//   own-process service), and only once in a process.
//
// RegisterServiceCtrlHandlerA
//   A handle only while that dispatcher runs and for the table's service
//   name (case-insensitive); otherwise NULL with ERROR_SERVICE_DOES_NOT_EXIST
//   (a console program has no service).
//
// SetServiceStatus
//   One notification datagram to NOTIFY_SOCKET (a path, or @name for the
//   abstract namespace): SERVICE_RUNNING "READY=1\nMAINPID=<pid>",
//   SERVICE_STOP_PENDING and SERVICE_STOPPED "STOPPING=1",
//   SERVICE_START_PENDING "STATUS=starting"; other states send nothing.
//   A send that fails returns FALSE with the last error
//   (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when nobody listens there);
//   SERVICE_STOPPED still ends the dispatcher.
//
// In a console (no dispatcher) signals keep their default actions.
#pragma once

#include "windows.h"

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
#define SERVICE_INTERACTIVE_PROCESS 0x00000100

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

struct SERVICE_STATUS_HANDLE__;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
typedef VOID(WINAPI* LPHANDLER_FUNCTION)(DWORD dwControl);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

OSTREL_EXTERN_C_BEGIN

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) OSTREL_NO_WIDE_FORM;
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc) OSTREL_NO_WIDE_FORM;
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

OSTREL_EXTERN_C_END

#ifdef UNICODE
typedef SERVICE_TABLE_ENTRYW SERVICE_TABLE_ENTRY;
typedef LPSERVICE_TABLE_ENTRYW LPSERVICE_TABLE_ENTRY;
typedef LPSERVICE_MAIN_FUNCTIONW LPSERVICE_MAIN_FUNCTION;
#define StartServiceCtrlDispatcher StartServiceCtrlDispatcherW
#define RegisterServiceCtrlHandler RegisterServiceCtrlHandlerW
#else
typedef SERVICE_TABLE_ENTRYA SERVICE_TABLE_ENTRY;
typedef LPSERVICE_TABLE_ENTRYA LPSERVICE_TABLE_ENTRY;
typedef LPSERVICE_MAIN_FUNCTIONA LPSERVICE_MAIN_FUNCTION;
#define StartServiceCtrlDispatcher StartServiceCtrlDispatcherA
#define RegisterServiceCtrlHandler RegisterServiceCtrlHandlerA
#endif

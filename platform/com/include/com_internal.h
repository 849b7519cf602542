// What libostrelcom offers the rest of the machine's code and its tests
// beyond the Windows calls: built-in classes, a hook at COM's end in the
// process, a fault in the registrar's writes, and GUID text in UTF-8.
//
// Built-in classes are answered by code linked into libostrelcom (WMI's
// locator and refresher, classes of tests) and are found before the
// registry. A class registered twice keeps its first factory
// (the second call answers E_INVALIDARG).
#pragma once

#include <objbase.h>

OSTREL_EXTERN_C_BEGIN

// Gives the class object (usually an IClassFactory) of a built-in class, as a
// module's DllGetClassObject would.
typedef HRESULT (*OSTREL_COM_GET_CLASS_OBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

HRESULT OstrelComRegisterBuiltinClass(REFCLSID rclsid, OSTREL_COM_GET_CLASS_OBJECT getClassObject);
// S_FALSE when the class was not registered.
HRESULT OstrelComUnregisterBuiltinClass(REFCLSID rclsid);

// Called, on the calling thread and before its own count drops, by the
// CoUninitialize that ends COM in the process: the one after which no thread
// has COM initialized. Objects kept for the whole process (one provider per
// class) are released there, never while another thread may still use them.
// Hooks run last added first; a hook may call COM (including Release of
// module objects), and another thread's CoInitialize(Ex) that would start COM
// again waits until the hooks are done. Adding the same hook and context
// twice adds it once (S_FALSE); removing one never added answers S_FALSE.
typedef void (*OSTREL_COM_UNINITIALIZE_HOOK)(void* context);
HRESULT OstrelComAddUninitializeHook(OSTREL_COM_UNINITIALIZE_HOOK hook, void* context);
HRESULT OstrelComRemoveUninitializeHook(OSTREL_COM_UNINITIALIZE_HOOK hook, void* context);

// Tests: the registrar's registry writes (creating a key, setting a value),
// from the (afterWrites + 1)th on, fail with the Win32 error `error`, which
// the registrar answers as HRESULT_FROM_WIN32(error). Deletions never fail
// this way, so an unregistration after the fault still cleans up. An error of
// 0 (ERROR_SUCCESS) ends the fault.
void OstrelComFailRegistrarWrites(LONG error, DWORD afterWrites);

// The check COM makes of an in-process server module's file before it loads
// it (an absolute path to a regular file that neither group nor others may
// write): S_OK, or the HRESULT of the refusal with its cause, a phrase such
// as "group or others may write it", in *cause (when cause is not null).
HRESULT OstrelComCheckModuleFile(LPCSTR path, LPCSTR* cause);

// GUID text in UTF-8: 38 characters and a zero in text (upper case).
void OstrelGuidToText(REFGUID guid, char text[39]);
// The registry form "{...}", either case; CO_E_CLASSSTRING otherwise.
HRESULT OstrelGuidFromText(const char* text, GUID* guid);

OSTREL_EXTERN_C_END

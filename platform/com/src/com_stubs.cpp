// Placeholder bodies, replaced as each part is built.
#include <atlcom.h>
#include <com_internal.h>
#include <oleauto.h>

extern "C" {
// E_NOTIMPL is a failure code, so a caller that tests with FAILED stops here. The function shares
// its contract of plain failure with most of this block.
HRESULT CoInitialize(LPVOID) {
    return E_NOTIMPL;
}
HRESULT CoInitializeEx(LPVOID, DWORD) {
    return E_NOTIMPL;
}
// Neither initializer succeeds, so there is nothing to undo.
void CoUninitialize(void) {}
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD, DWORD,
                             void*, DWORD, void*) {
    return E_NOTIMPL;
}
// The out pointer is not written, so a caller must go by the result and not by the pointer.
HRESULT CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) {
    return E_NOTIMPL;
}
HRESULT CoGetClassObject(REFCLSID, DWORD, COSERVERINFO*, REFIID, LPVOID*) {
    return E_NOTIMPL;
}
// Succeeds without touching the proxy, unlike the other HRESULT functions of this block, so a
// caller that sets a blanket carries on.
HRESULT CoSetProxyBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD, RPC_AUTH_IDENTITY_HANDLE, DWORD) {
    return S_OK;
}
void CoFreeUnusedLibraries(void) {}
// Null is the usual answer for exhausted memory, so callers take their allocation failure path and
// CoTaskMemFree has no block from here to release.
LPVOID CoTaskMemAlloc(SIZE_T) {
    return nullptr;
}
void CoTaskMemFree(LPVOID) {}
HRESULT CLSIDFromString(LPCOLESTR, LPCLSID) {
    return E_NOTIMPL;
}
HRESULT IIDFromString(LPCOLESTR, LPIID) {
    return E_NOTIMPL;
}
// 0 is the failure value of this function; the buffer is not written.
int StringFromGUID2(REFGUID, LPOLESTR, int) {
    return 0;
}

HRESULT OstrelComRegisterBuiltinClass(REFCLSID, OSTREL_COM_GET_CLASS_OBJECT) {
    return E_NOTIMPL;
}
HRESULT OstrelComUnregisterBuiltinClass(REFCLSID) {
    return E_NOTIMPL;
}
HRESULT OstrelComAddUninitializeHook(OSTREL_COM_UNINITIALIZE_HOOK, void*) {
    return E_NOTIMPL;
}
HRESULT OstrelComRemoveUninitializeHook(OSTREL_COM_UNINITIALIZE_HOOK, void*) {
    return E_NOTIMPL;
}
void OstrelComFailRegistrarWrites(LONG, DWORD) {}
// The terminator makes the result an empty string. RunTypeLibScript passes an uninitialized array
// and uses it as text, so it must be ended even here.
void OstrelGuidToText(REFGUID, char text[39]) {
    text[0] = 0;
}
HRESULT OstrelGuidFromText(const char*, GUID*) {
    return E_NOTIMPL;
}

// This and the string and array functions below have the same names as those in automation.cpp.
// One program can hold only one definition of each, so a body here has to go when the real one is
// linked in.
BSTR SysAllocString(const OLECHAR*) {
    return nullptr;
}
BSTR SysAllocStringLen(const OLECHAR*, UINT) {
    return nullptr;
}
BSTR SysAllocStringByteLen(LPCSTR, UINT) {
    return nullptr;
}
void SysFreeString(BSTR) {}
// The same length that a null BSTR has, which is all the allocators above hand out.
UINT SysStringLen(BSTR) {
    return 0;
}
UINT SysStringByteLen(BSTR) {
    return 0;
}
void VariantInit(VARIANTARG*) {}
HRESULT VariantClear(VARIANTARG*) {
    return E_NOTIMPL;
}
HRESULT VariantCopy(VARIANTARG*, const VARIANTARG*) {
    return E_NOTIMPL;
}
HRESULT VariantChangeType(VARIANTARG*, const VARIANTARG*, USHORT, VARTYPE) {
    return E_NOTIMPL;
}
HRESULT VariantChangeTypeEx(VARIANTARG*, const VARIANTARG*, LCID, USHORT, VARTYPE) {
    return E_NOTIMPL;
}
// Null is also how NewArray reports a failure, so callers need no separate case.
SAFEARRAY* SafeArrayCreate(VARTYPE, UINT, SAFEARRAYBOUND*) {
    return nullptr;
}
SAFEARRAY* SafeArrayCreateVector(VARTYPE, LONG, ULONG) {
    return nullptr;
}
HRESULT SafeArrayDestroy(SAFEARRAY*) {
    return E_NOTIMPL;
}
UINT SafeArrayGetDim(SAFEARRAY*) {
    return 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY*) {
    return 0;
}
HRESULT SafeArrayGetVartype(SAFEARRAY*, VARTYPE*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayGetLBound(SAFEARRAY*, UINT, LONG*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayGetUBound(SAFEARRAY*, UINT, LONG*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayGetElement(SAFEARRAY*, LONG*, void*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayPutElement(SAFEARRAY*, LONG*, void*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayLock(SAFEARRAY*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayUnlock(SAFEARRAY*) {
    return E_NOTIMPL;
}
// No lock is counted and the data pointer is not set, so a caller must not read it after this
// result.
HRESULT SafeArrayAccessData(SAFEARRAY*, void**) {
    return E_NOTIMPL;
}
HRESULT SafeArrayUnaccessData(SAFEARRAY*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayCopy(SAFEARRAY*, SAFEARRAY**) {
    return E_NOTIMPL;
}
}

namespace ATL {
// With impl_ null there is no state to hold, and the defaulted destructor has nothing of its own
// to release.
CRegObject::CRegObject() : impl_(nullptr) {}
CRegObject::~CRegObject() = default;
// Through this failure AddCommonRGSReplacements stops at its first replacement, and
// UpdateRegistryFromScript returns before it runs a script.
HRESULT CRegObject::AddReplacement(const char*, const char*) {
    return E_NOTIMPL;
}
HRESULT CRegObject::ClearReplacements() {
    return E_NOTIMPL;
}
HRESULT CRegObject::StringRegister(const char*) {
    return E_NOTIMPL;
}
HRESULT CRegObject::StringUnregister(const char*) {
    return E_NOTIMPL;
}

CAtlModule::CAtlModule() = default;
CAtlModule::~CAtlModule() = default;
HRESULT CAtlModule::UpdateRegistryFromScript(const char*, BOOL, const _ATL_REGMAP_ENTRY*) {
    return E_NOTIMPL;
}
HRESULT CAtlModule::AddCommonRGSReplacements(CRegObject*) {
    return E_NOTIMPL;
}
// Hands out the member buffer as it stands, without looking up a path.
const char* CAtlModule::ModulePath() {
    return modulePath_;
}

// Needs only the lock count, so it gives the same answer as the one in atl_module.cpp.
HRESULT CAtlDllModule::DllCanUnloadNow() {
    return GetLockCount() == 0 ? S_OK : S_FALSE;
}
HRESULT CAtlDllModule::DllGetClassObject(REFCLSID, REFIID, LPVOID*) {
    return E_NOTIMPL;
}
// Fails before any key is written, so there is nothing for DllUnregisterServer to remove.
HRESULT CAtlDllModule::DllRegisterServer(BOOL) {
    return E_NOTIMPL;
}
HRESULT CAtlDllModule::DllUnregisterServer(BOOL) {
    return E_NOTIMPL;
}
HRESULT CAtlDllModule::RegisterServer(BOOL, const CLSID*) {
    return E_NOTIMPL;
}
HRESULT CAtlDllModule::UnregisterServer(BOOL, const CLSID*) {
    return E_NOTIMPL;
}
HRESULT CAtlDllModule::UpdateRegistryAppId(BOOL) {
    return E_NOTIMPL;
}
HRESULT CAtlDllModule::RegisterTypeLib() {
    return E_NOTIMPL;
}
HRESULT CAtlDllModule::UnRegisterTypeLib() {
    return E_NOTIMPL;
}
} // namespace ATL

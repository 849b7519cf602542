// The tests' hi-perf provider as an in-process server module, for wmiquery
// running in a process of its own.
#include "fake_provider.h"

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(rclsid, fakeprovider::CLSID_FakeProvider))
        return CLASS_E_CLASSNOTAVAILABLE;
    return fakeprovider::GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow(void) {
    return fakeprovider::LiveObjects() == 0 ? S_OK : S_FALSE;
}

// The tests write the module's registry keys themselves.
STDAPI DllRegisterServer(void) {
    return E_NOTIMPL;
}

STDAPI DllUnregisterServer(void) {
    return E_NOTIMPL;
}

STDAPI DllInstall(BOOL, LPCWSTR) {
    return E_NOTIMPL;
}

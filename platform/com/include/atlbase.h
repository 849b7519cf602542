// The least of ATL an in-process server of this machine needs: smart
// pointers, the module object with its lock count and the helpers behind the
// five exports, and the registrar.
//
// Differences a program can see
//   - There are no resources: registry scripts are text constants of the
//     module (UTF-8, the registrar's usual form), given to the module object
//     and to DECLARE_REGISTRY_SCRIPT.
//   - The module object is built from a description (object map, AppID,
//     type library) rather than from resources; its helpers find the
//     module's path from the object's own address.
//   - A type library is described by its LIBID, version and help string;
//     "registering" it writes HKCR\TypeLib\{LIBID}\<major>.<minor> (default
//     value the help string, subkey 0\win64 the module's path).
#pragma once

#include <objbase.h>
#include <oleauto.h>

#include <atomic>

namespace ATL {

// ---------------------------------------------------------------------------
// Smart pointer
// ---------------------------------------------------------------------------

template <class T> class CComPtr {
public:
    CComPtr() = default;
    CComPtr(T* other) : p(other) {
        if (p != nullptr)
            p->AddRef();
    }
    CComPtr(const CComPtr& other) : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }
    CComPtr& operator=(T* other) {
        if (other != nullptr)
            other->AddRef();
        Release();
        p = other;
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != &other) {
            Release();
            p = other.p;
            other.p = nullptr;
        }
        return *this;
    }
    operator T*() const { return p; }
    T* operator->() const { return p; }
    T** operator&() { return &p; }
    bool operator!() const { return p == nullptr; }
    void Release() {
        T* old = p;
        p = nullptr;
        if (old != nullptr)
            old->Release();
    }
    void Attach(T* other) {
        Release();
        p = other;
    }
    T* Detach() {
        T* old = p;
        p = nullptr;
        return old;
    }
    HRESULT CopyTo(T** out) const {
        if (out == nullptr)
            return E_POINTER;
        *out = p;
        if (p != nullptr)
            p->AddRef();
        return S_OK;
    }
    template <class Q> HRESULT QueryInterface(Q** out) const {
        if (out == nullptr)
            return E_POINTER;
        if (p == nullptr)
            return E_POINTER;
        return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer = nullptr, DWORD context = CLSCTX_ALL) {
        Release();
        return ::CoCreateInstance(rclsid, outer, context, __uuidof(T), reinterpret_cast<void**>(&p));
    }

    T* p = nullptr;
};

// ---------------------------------------------------------------------------
// Registrar
// ---------------------------------------------------------------------------

// A replacement of the registrar: %szKey% in a script becomes szData.
struct _ATL_REGMAP_ENTRY {
    const char* szKey;
    const char* szData;
};

// Runs scripts of the registrar's text form against HKEY_CLASSES_ROOT or
// HKEY_LOCAL_MACHINE (HKCR, HKLM):
//   HKCR { NoRemove CLSID { ForceRemove %CLSID% = s 'Text' { val Name = s 'x' } } }
// Tokens are separated by blanks; 'quoted text' may hold blanks and writes a
// quote as ''. Values are s 'text' (REG_SZ), d 'number' (REG_DWORD, decimal
// or 0x) or b 'hex' (REG_BINARY). %NAME% is replaced in every token, %% is a
// %; an unknown %NAME% makes the script malformed.
// Register mode creates every key and sets every value (ForceRemove first
// removes the key's tree). Unregister mode removes the values the script
// names and its keys, deepest first: a ForceRemove key with its whole tree, a
// plain key once its scripted subkeys are gone unless subkeys the script does
// not name remain under it; NoRemove keys stay. Missing keys are no failure.
// The first failure ends the run and is returned (HRESULT_FROM_WIN32 of the
// registry's error); a malformed script answers E_INVALIDARG and changes
// nothing.
class CRegObject {
public:
    CRegObject();
    ~CRegObject();
    CRegObject(const CRegObject&) = delete;
    CRegObject& operator=(const CRegObject&) = delete;

    HRESULT AddReplacement(const char* key, const char* item);
    HRESULT ClearReplacements();
    HRESULT StringRegister(const char* script);
    HRESULT StringUnregister(const char* script);

private:
    struct Impl;
    Impl* impl_;
};

// ---------------------------------------------------------------------------
// Module object
// ---------------------------------------------------------------------------

typedef HRESULT(WINAPI* _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);

// One class of a module: its CLSID, its registration, its class factory (made
// by pfnGetClassObject from pfnCreateInstance) and its creator.
struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC pfnGetClassObject;
    _ATL_CREATORFUNC pfnCreateInstance;
};

// What a module object is made from. The object map ends with an entry whose
// pclsid is null. appId is the AppID's registry text "{...}" (or null with no
// AppID script); libid null means no type library.
struct _ATL_MODULE_DESC {
    const _ATL_OBJMAP_ENTRY* objectMap;
    const char* appId;
    const char* appIdScript;
    const GUID* libid;
    WORD typeLibMajor;
    WORD typeLibMinor;
    const char* typeLibHelpString;
};

class CAtlModule {
public:
    CAtlModule();
    virtual ~CAtlModule();
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    LONG Lock() { return ++lockCount_; }
    LONG Unlock() { return --lockCount_; }
    LONG GetLockCount() const { return lockCount_.load(); }

    // Runs a script with the replacements APPID and MODULE (see
    // AddCommonRGSReplacements) and then `extra` (ending with a null key).
    HRESULT UpdateRegistryFromScript(const char* script, BOOL bRegister,
                                     const _ATL_REGMAP_ENTRY* extra = nullptr);
    virtual HRESULT AddCommonRGSReplacements(CRegObject* registrar);

    // The full path of the file this module object lives in.
    const char* ModulePath();

protected:
    const char* appId_ = nullptr;

private:
    std::atomic<LONG> lockCount_{0};
    char modulePath_[4096] = {}; // PATH_MAX
};

// The module object of a server module, set by the module object's
// constructor. Each module (and each program) has its own.
__attribute__((visibility("hidden"))) inline CAtlModule* _pAtlModule = nullptr;

class CAtlDllModule : public CAtlModule {
public:
    explicit CAtlDllModule(const _ATL_MODULE_DESC& desc) : desc_(desc) {
        appId_ = desc.appId;
        _pAtlModule = this;
    }
    ~CAtlDllModule() override {
        if (_pAtlModule == this)
            _pAtlModule = nullptr;
    }

    // S_OK when the lock count is 0, S_FALSE otherwise.
    HRESULT DllCanUnloadNow();
    // The class factory of the map's entry for rclsid; CLASS_E_CLASSNOTAVAILABLE
    // for a class outside the map.
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
    // The AppID script, then (if that succeeded) RegisterServer.
    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE);
    // UnregisterServer, then (if that succeeded) the AppID script.
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE);
    // The command line is ignored. Install: DllRegisterServer, undone by
    // DllUnregisterServer when it fails, whose failure is returned;
    // uninstall: DllUnregisterServer. A module whose exports do more (a
    // locale kept around them) composes its own from its exports instead.
    HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine);
    // Each class's script, then the type library; the first failure ends it.
    HRESULT RegisterServer(BOOL bRegTypeLib = TRUE, const CLSID* pCLSID = nullptr);
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr);
    HRESULT UpdateRegistryAppId(BOOL bRegister);
    HRESULT RegisterTypeLib();
    HRESULT UnRegisterTypeLib();

private:
    HRESULT UpdateClasses(BOOL bRegister, const CLSID* pCLSID);

    _ATL_MODULE_DESC desc_;
};

} // namespace ATL

#ifndef _ATL_NO_AUTOMATIC_NAMESPACE
using namespace ATL;
#endif

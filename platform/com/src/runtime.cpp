// The COM runtime in process: per-thread initialization, built-in classes,
// in-process server modules found through the registry, and the hooks run
// when COM ends in the process.
#include <com_internal.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Initialization
// ---------------------------------------------------------------------------

struct ThreadState {
    ULONG count = 0;
    DWORD model = COINIT_MULTITHREADED; // of the first CoInitialize(Ex) that counted
};
thread_local ThreadState threadState;

struct Hook {
    OSTREL_COM_UNINITIALIZE_HOOK hook;
    void* context;
};

std::mutex stateLock;
int initializedThreads = 0; // guarded by stateLock: threads whose count is above 0
std::vector<Hook> hooks;    // guarded by stateLock
// Held while a thread's count goes from 0 to 1 or from 1 to 0, so that the
// hooks of the last CoUninitialize finish before another thread starts COM.
std::mutex transitionLock;
std::atomic<bool> securityInitialized{false};

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

struct BuiltinClass {
    CLSID clsid;
    OSTREL_COM_GET_CLASS_OBJECT getClassObject;
};
std::vector<BuiltinClass> builtins; // guarded by stateLock

OSTREL_COM_GET_CLASS_OBJECT FindBuiltin(REFCLSID clsid) {
    std::lock_guard<std::mutex> guard(stateLock);
    for (const BuiltinClass& entry : builtins) {
        if (IsEqualGUID(entry.clsid, clsid))
            return entry.getClassObject;
    }
    return nullptr;
}

struct Module {
    std::string path;
    void* handle = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
    int pins = 0; // calls into the module in progress: it is not unloaded meanwhile
};

std::mutex loaderLock;
// Guarded by loaderLock. The records go with the library at exit; the
// modules still loaded then stay mapped until the process ends.
std::vector<std::unique_ptr<Module>> modules;

// The module path registered for a class: the default value of
// HKCR\CLSID\{clsid}\InprocServer32.
HRESULT RegisteredModule(REFCLSID clsid, std::string* path) {
    char text[39];
    OstrelGuidToText(clsid, text);
    const std::string keyName = std::string("CLSID\\") + text + "\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    DWORD type = 0;
    DWORD size = 0;
    LONG error = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size);
    std::string value(size, '\0');
    if (error == ERROR_SUCCESS && size > 0)
        error = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return REGDB_E_CLASSNOTREG;
    value.resize(std::min<size_t>(size, value.size()));
    while (!value.empty() && value.back() == '\0')
        value.pop_back();
    if (value.empty())
        return REGDB_E_CLASSNOTREG;
    *path = std::move(value);
    return S_OK;
}

// A writable registry must not be a way to run any code in this process:
// only an absolute path to a regular file that neither group nor others may
// write is loaded, and never through a search.  The cause of a refusal in
// *cause.
HRESULT CheckModuleFile(const char* path, const char** cause) {
    if (path == nullptr || path[0] != '/') {
        *cause = "not an absolute path";
        return E_ACCESSDENIED;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        const int error = errno;
        *cause = error == ENOENT || error == ENOTDIR ? "no such file" : "its file cannot be examined";
        return error == ENOENT || error == ENOTDIR ? CO_E_DLLNOTFOUND : E_ACCESSDENIED;
    }
    if (!S_ISREG(st.st_mode)) {
        *cause = "not a regular file";
        return E_ACCESSDENIED;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *cause = "group or others may write it";
        return E_ACCESSDENIED;
    }
    *cause = nullptr;
    return S_OK;
}

// The loaded module for `path`, loading it the first time; pinned.
HRESULT PinModule(const std::string& path, Module** pinned) {
    std::lock_guard<std::mutex> guard(loaderLock);
    for (const auto& module : modules) {
        if (module->path == path) {
            ++module->pins;
            *pinned = module.get();
            return S_OK;
        }
    }
    const char* cause = nullptr;
    HRESULT hr = CheckModuleFile(path.c_str(), &cause);
    if (FAILED(hr))
        return hr;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return CO_E_ERRORINDLL;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(handle, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(::dlsym(handle, "DllCanUnloadNow"));
    if (getClassObject == nullptr) {
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    modules.push_back(std::make_unique<Module>(Module{path, handle, getClassObject, canUnloadNow, 1}));
    *pinned = modules.back().get();
    return S_OK;
}

void Unpin(Module* module) {
    if (module == nullptr)
        return;
    std::lock_guard<std::mutex> guard(loaderLock);
    --module->pins;
}

// The class object of a class; a module's class object comes with the module
// pinned (*pinned, to Unpin), so it stays loaded while the caller uses it.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv, Module** pinned) {
    *pinned = nullptr;
    if (OSTREL_COM_GET_CLASS_OBJECT builtin = FindBuiltin(rclsid))
        return builtin(rclsid, riid, ppv);
    std::string path;
    HRESULT hr = RegisteredModule(rclsid, &path);
    if (FAILED(hr))
        return hr;
    Module* module = nullptr;
    hr = PinModule(path, &module);
    if (FAILED(hr))
        return hr;
    hr = module->getClassObject(rclsid, riid, ppv);
    *pinned = module;
    return hr;
}

} // namespace

extern "C" {

HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr)
        return E_INVALIDARG;
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    ThreadState& state = threadState;
    if (state.count > 0) {
        if (state.model != model)
            return RPC_E_CHANGED_MODE;
        ++state.count;
        return S_FALSE;
    }
    std::lock_guard<std::mutex> transition(transitionLock);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        ++initializedThreads;
    }
    state.count = 1;
    state.model = model;
    return S_OK;
}

void CoUninitialize(void) {
    ThreadState& state = threadState;
    if (state.count == 0)
        return;
    if (state.count > 1) {
        --state.count;
        return;
    }
    std::lock_guard<std::mutex> transition(transitionLock);
    std::vector<Hook> toRun;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        last = initializedThreads == 1;
        if (last)
            toRun.assign(hooks.rbegin(), hooks.rend());
    }
    // Still initialized here, so a hook may use COM.
    for (const Hook& hook : toRun)
        hook.hook(hook.context);
    // COM ends in the process: the modules no object keeps go with it.
    if (last)
        CoFreeUnusedLibraries();
    {
        std::lock_guard<std::mutex> guard(stateLock);
        --initializedThreads;
    }
    state.count = 0;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR /*pSecDesc*/, LONG /*cAuthSvc*/,
                             SOLE_AUTHENTICATION_SERVICE* /*asAuthSvc*/, void* /*pReserved1*/,
                             DWORD /*dwAuthnLevel*/, DWORD /*dwImpLevel*/, void* /*pAuthList*/,
                             DWORD /*dwCapabilities*/, void* /*pReserved3*/) {
    return securityInitialized.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD /*dwClsContext*/, COSERVERINFO* /*pServerInfo*/, REFIID riid,
                         LPVOID* ppv) {
    if (ppv == nullptr)
        return E_INVALIDARG;
    *ppv = nullptr;
    Module* pinned = nullptr;
    HRESULT hr = GetClassObject(rclsid, riid, ppv, &pinned);
    Unpin(pinned);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD /*dwClsContext*/, REFIID riid,
                         LPVOID* ppv) {
    if (ppv == nullptr)
        return E_INVALIDARG;
    *ppv = nullptr;
    Module* pinned = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = GetClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory), &pinned);
    if (SUCCEEDED(hr) && factory == nullptr)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(pUnkOuter, riid, ppv);
        factory->Release();
    }
    Unpin(pinned);
    return hr;
}

HRESULT CoSetProxyBlanket(IUnknown* /*pProxy*/, DWORD /*dwAuthnSvc*/, DWORD /*dwAuthzSvc*/,
                          OLECHAR* /*pServerPrincName*/, DWORD /*dwAuthnLevel*/, DWORD /*dwImpLevel*/,
                          RPC_AUTH_IDENTITY_HANDLE /*pAuthInfo*/, DWORD /*dwCapabilities*/) {
    return S_OK;
}

void CoFreeUnusedLibraries(void) {
    std::lock_guard<std::mutex> guard(loaderLock);
    for (auto it = modules.begin(); it != modules.end();) {
        Module* module = it->get();
        if (module->pins == 0 && module->canUnloadNow != nullptr && module->canUnloadNow() == S_OK) {
            ::dlclose(module->handle);
            it = modules.erase(it);
        } else {
            ++it;
        }
    }
}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

HRESULT OstrelComCheckModuleFile(LPCSTR path, LPCSTR* cause) {
    const char* reason = nullptr;
    HRESULT hr = CheckModuleFile(path, &reason);
    if (cause != nullptr)
        *cause = reason;
    return hr;
}

HRESULT OstrelComRegisterBuiltinClass(REFCLSID rclsid, OSTREL_COM_GET_CLASS_OBJECT getClassObject) {
    if (getClassObject == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(stateLock);
    for (const BuiltinClass& entry : builtins) {
        if (IsEqualGUID(entry.clsid, rclsid))
            return E_INVALIDARG;
    }
    builtins.push_back({rclsid, getClassObject});
    return S_OK;
}

HRESULT OstrelComUnregisterBuiltinClass(REFCLSID rclsid) {
    std::lock_guard<std::mutex> guard(stateLock);
    auto it = std::find_if(builtins.begin(), builtins.end(),
                           [&](const BuiltinClass& entry) { return IsEqualGUID(entry.clsid, rclsid); });
    if (it == builtins.end())
        return S_FALSE;
    builtins.erase(it);
    return S_OK;
}

HRESULT OstrelComAddUninitializeHook(OSTREL_COM_UNINITIALIZE_HOOK hook, void* context) {
    if (hook == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(stateLock);
    for (const Hook& entry : hooks) {
        if (entry.hook == hook && entry.context == context)
            return S_FALSE;
    }
    hooks.push_back({hook, context});
    return S_OK;
}

HRESULT OstrelComRemoveUninitializeHook(OSTREL_COM_UNINITIALIZE_HOOK hook, void* context) {
    std::lock_guard<std::mutex> guard(stateLock);
    auto it = std::find_if(hooks.begin(), hooks.end(),
                           [&](const Hook& entry) { return entry.hook == hook && entry.context == context; });
    if (it == hooks.end())
        return S_FALSE;
    hooks.erase(it);
    return S_OK;
}

} // extern "C"

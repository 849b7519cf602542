// The ATL module objects: registration through the registrar, the object
// map behind DllGetClassObject, and the type library's registry form.
#include <atlbase.h>
#include <com_internal.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace ATL {

namespace {

// Where a type library is "registered": there are no type library files
// here, only the keys a client would look at.
const char kTypeLibScript[] = "HKCR { NoRemove TypeLib { '%LIBID%' { '%VERSION%' = s '%HELPSTRING%' "
                              "{ '0' { 'win64' = s '%MODULE%' } } } } }";

} // namespace

CAtlModule::CAtlModule() = default;

CAtlModule::~CAtlModule() = default;

// The path is looked up on the first call and kept in modulePath_, where an empty first byte means
// not found yet, so a failed lookup is tried again on the next call. The pointer returned is into
// this object and lasts no longer than it does.
const char* CAtlModule::ModulePath() {
    if (modulePath_[0] != '\0')
        return modulePath_;
    // The file this object lives in: the module for a module object, the
    // program for an object of the program.
    Dl_info info = {};
    char resolved[PATH_MAX];
    // The address of this object picks the file. dladdr may give the name as the program was
    // started, so only an absolute one is taken, and realpath then resolves its links.
    if (::dladdr(this, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/' &&
        ::realpath(info.dli_fname, resolved) != nullptr) {
        // realpath writes at most PATH_MAX bytes with the terminator, so this check is what lets
        // the copy below go without a length test.
        static_assert(sizeof(modulePath_) >= PATH_MAX);
        std::memcpy(modulePath_, resolved, std::strlen(resolved) + 1);
    } else {
        // readlink does not terminate its result, hence the byte held back for the zero. An error
        // returns -1 and leaves the path empty.
        ssize_t length = ::readlink("/proc/self/exe", modulePath_, sizeof(modulePath_) - 1);
        modulePath_[length > 0 ? length : 0] = '\0';
    }
    return modulePath_;
}

HRESULT CAtlModule::AddCommonRGSReplacements(CRegObject* registrar) {
    if (registrar == nullptr)
        return E_INVALIDARG;
    HRESULT hr = registrar->AddReplacement("MODULE", ModulePath());
    if (SUCCEEDED(hr) && appId_ != nullptr)
        hr = registrar->AddReplacement("APPID", appId_);
    return hr;
}

// The registrar is local, so replacements do not carry over from one script to the next. The
// script runs only once every replacement has been accepted; extra may be null, and otherwise ends
// at an entry with a null szKey.
HRESULT CAtlModule::UpdateRegistryFromScript(const char* script, BOOL bRegister,
                                             const _ATL_REGMAP_ENTRY* extra) {
    CRegObject registrar;
    HRESULT hr = AddCommonRGSReplacements(&registrar);
    for (const _ATL_REGMAP_ENTRY* entry = extra; SUCCEEDED(hr) && entry != nullptr && entry->szKey != nullptr;
         ++entry)
        hr = registrar.AddReplacement(entry->szKey, entry->szData);
    if (FAILED(hr))
        return hr;
    return bRegister ? registrar.StringRegister(script) : registrar.StringUnregister(script);
}

HRESULT CAtlDllModule::DllCanUnloadNow() {
    // S_FALSE is also a success code, so a caller has to compare with S_OK and not use SUCCEEDED.
    return GetLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT CAtlDllModule::DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // The map ends at a null pclsid. The first entry with the class wins, and its creator function
    // is handed on to the function that makes the class object.
    for (const _ATL_OBJMAP_ENTRY* entry = desc_.objectMap; entry != nullptr && entry->pclsid != nullptr;
         ++entry) {
        if (IsEqualGUID(*entry->pclsid, rclsid))
            return entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance), riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CAtlDllModule::DllRegisterServer(BOOL bRegTypeLib) {
    HRESULT hr = UpdateRegistryAppId(TRUE);
    if (SUCCEEDED(hr))
        hr = RegisterServer(bRegTypeLib);
    return hr;
}

HRESULT CAtlDllModule::DllUnregisterServer(BOOL bUnRegTypeLib) {
    // The reverse of DllRegisterServer: the AppID keys go last, and stay if removing the classes
    // or the type library fails.
    HRESULT hr = UnregisterServer(bUnRegTypeLib);
    if (SUCCEEDED(hr))
        hr = UpdateRegistryAppId(FALSE);
    return hr;
}

HRESULT CAtlDllModule::DllInstall(BOOL bInstall, LPCWSTR /*pszCmdLine*/) {
    if (!bInstall)
        return DllUnregisterServer();
    HRESULT hr = DllRegisterServer();
    // A registration that failed halfway is undone, but the caller gets the error of the
    // registration and not the result of the undo.
    if (FAILED(hr))
        DllUnregisterServer();
    return hr;
}

// A null pCLSID means every class in the map. A CLSID that is not in the map changes nothing and
// still gives S_OK. The first failure ends the walk, with the entries before it already updated.
HRESULT CAtlDllModule::UpdateClasses(BOOL bRegister, const CLSID* pCLSID) {
    for (const _ATL_OBJMAP_ENTRY* entry = desc_.objectMap; entry != nullptr && entry->pclsid != nullptr;
         ++entry) {
        if (pCLSID != nullptr && !IsEqualGUID(*pCLSID, *entry->pclsid))
            continue;
        HRESULT hr = entry->pfnUpdateRegistry(bRegister);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CAtlDllModule::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
    HRESULT hr = UpdateClasses(TRUE, pCLSID);
    return SUCCEEDED(hr) && bRegTypeLib ? RegisterTypeLib() : hr;
}

HRESULT CAtlDllModule::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
    HRESULT hr = UpdateClasses(FALSE, pCLSID);
    return SUCCEEDED(hr) && bUnRegTypeLib ? UnRegisterTypeLib() : hr;
}

HRESULT CAtlDllModule::UpdateRegistryAppId(BOOL bRegister) {
    if (desc_.appIdScript == nullptr)
        return S_OK;
    return UpdateRegistryFromScript(desc_.appIdScript, bRegister);
}

namespace {

HRESULT RunTypeLibScript(CAtlModule* module, const _ATL_MODULE_DESC& desc, BOOL bRegister) {
    if (desc.libid == nullptr)
        return S_OK;
    char libid[39];
    OstrelGuidToText(*desc.libid, libid);
    char version[16];
    // Both numbers are written in hexadecimal: major 1 and minor 10 give the key 1.a.
    std::snprintf(version, sizeof(version), "%x.%x", desc.typeLibMajor, desc.typeLibMinor);
    const _ATL_REGMAP_ENTRY replacements[] = {
        {"LIBID", libid},
        {"VERSION", version},
        {"HELPSTRING", desc.typeLibHelpString != nullptr ? desc.typeLibHelpString : ""},
        {nullptr, nullptr},
    };
    return module->UpdateRegistryFromScript(kTypeLibScript, bRegister, replacements);
}

} // namespace

HRESULT CAtlDllModule::RegisterTypeLib() {
    return RunTypeLibScript(this, desc_, TRUE);
}

HRESULT CAtlDllModule::UnRegisterTypeLib() {
    return RunTypeLibScript(this, desc_, FALSE);
}

} // namespace ATL

// ostrelperfplugin: the in-process server of the path performance provider.
// Its module object, the one class of its object map, its two registry
// scripts, its type library, and the five exports WMI and the server
// registration tool call.
#include "QVXHiPerfProvider.h"

#include <atlbase.h>
#include <atlcom.h>

// The five exports are the module's only public names.
#define QVX_EXPORT __attribute__((visibility("default")))

// The AppID script: under HKEY_CLASSES_ROOT, %APPID% the AppID text.
const char g_szAppIdScript[] = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'ostrelperfplugin'
        'ostrelperfplugin.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

namespace {

// String 100: the project's name.
[[maybe_unused]] constexpr char kProjectName[] = "ostrelperfplugin";

// The version data.
struct VersionData {
    WORD fileVersion[4];
    WORD productVersion[4];
    const char* fileDescription;
    const char* originalFilename;
};
constexpr VersionData kVersion = {{3, 1, 0, 0}, {3, 1, 0, 0}, "ostrelperfplugin", "ostrelperfplugin.dll"};

// The version resource as the module's file carries it: text in a section of
// its own, read from the file without loading the module, as a version
// resource is (readelf -p .ostrel.version ostrelperfplugin.so).  One
// "Name=value" a line, NUL-padded to its size.
struct VersionText {
    char text[128];
};

consteval VersionText MakeVersionText(const VersionData& version) {
    VersionText out{};
    size_t at = 0;
    auto put = [&](const char* text) {
        while (*text != '\0')
            out.text[at++] = *text++; // past the end does not compile
    };
    auto putNumber = [&](unsigned value) {
        char digits[5] = {};
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            out.text[at++] = digits[--count];
    };
    auto putVersion = [&](const char* name, const WORD(&parts)[4]) {
        put(name);
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                put(".");
            putNumber(parts[i]);
        }
        put("\n");
    };
    putVersion("FileVersion=", version.fileVersion);
    putVersion("ProductVersion=", version.productVersion);
    put("FileDescription=");
    put(version.fileDescription);
    put("\nOriginalFilename=");
    put(version.originalFilename);
    put("\n");
    return out;
}

[[gnu::used, gnu::section(".ostrel.version")]] constexpr VersionText kVersionResource =
    MakeVersionText(kVersion);

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_QvxdsmHiPerfProvider, CQVXHiPerfProvider)
END_OBJECT_MAP()

// The type library: qvxpathperfpluginLib 1.0, whose one class
// QvxdsmHiPerfProvider is declared over IWbemProviderInit and
// IWbemHiPerfProvider.
constexpr _ATL_MODULE_DESC kModuleDesc = {ObjectMap,
                                          QVX_APPID_TEXT,
                                          g_szAppIdScript,
                                          &LIBID_qvxpathperfpluginLib,
                                          1,
                                          0,
                                          "qvxpathperfplugin 1.0 Type Library"};

CAtlDllModule _Module(kModuleDesc);

constexpr DWORD kProcessDetach = 0;

// The loader's call on Windows; here the module's unload makes it.  On
// detach the module lets go of what it still holds: a counter cache left by
// providers never released stops its collector before the code goes.
BOOL DllMain(void* /*hInstance*/, DWORD dwReason, void* /*lpReserved*/) {
    if (dwReason == kProcessDetach)
        ReleaseCounterCache();
    return TRUE;
}

__attribute__((destructor)) void ModuleUnload() {
    DllMain(nullptr, kProcessDetach, nullptr);
}

// Registration runs under the system default locale, whatever the caller's.
class SystemLocale {
public:
    SystemLocale() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocale() { SetThreadLocale(saved_); }
    SystemLocale(const SystemLocale&) = delete;
    SystemLocale& operator=(const SystemLocale&) = delete;

private:
    LCID saved_;
};

} // namespace

// S_OK only when no object, factory lock or collector thread holds the module.
STDAPI QVX_EXPORT DllCanUnloadNow() {
    if (g_lCollectorThreads.load() != 0)
        return S_FALSE;
    return _Module.DllCanUnloadNow();
}

STDAPI QVX_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _Module.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI QVX_EXPORT DllRegisterServer() {
    SystemLocale locale;
    return _Module.DllRegisterServer(TRUE);
}

STDAPI QVX_EXPORT DllUnregisterServer() {
    SystemLocale locale;
    return _Module.DllUnregisterServer(TRUE);
}

// The command line is not used.  A failed registration is undone before its
// failure is returned.
STDAPI QVX_EXPORT DllInstall(BOOL bInstall, LPCWSTR /*pszCmdLine*/) {
    if (!bInstall)
        return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr))
        DllUnregisterServer();
    return hr;
}

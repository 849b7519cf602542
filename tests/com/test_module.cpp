// The test module: a server built the way a product module is, with its
// object map, its two scripts and a type library.
#include "test_module.h"

#include <atlbase.h>
#include <atlcom.h>

#include <atomic>

namespace {

// Builds an in-process COM server from one class, an object map and two registry scripts, and
// exports the five DLL entry points. Each entry point forwards to the one module object, which
// gets the object map, AppID text, script and library id through kModule. Objects of the class
// share one counter, raised in FinalConstruct and reported by Created.
const char kAppIdScript[] = "HKCR {\n"
                            "  NoRemove AppID {\n"
                            "    '%APPID%' = s 'comtestmodule'\n"
                            "    'comtestmodule.so' { val AppID = s '%APPID%' }\n"
                            "  }\n"
                            "}\n";

// The id macros are spliced in when the literal is compiled, while %MODULE% stays in the text as a
// placeholder. COM_TEST_CLSID_TEXT must spell the same id as CLSID_ComTestThing, which the object
// map uses.
const char kClassScript[] =
    "HKCR {\n"
    "  comtest.thing.1 = s 'ComTestThing Class' { CLSID = s '" COM_TEST_CLSID_TEXT "' }\n"
    "  NoRemove CLSID {\n"
    "    ForceRemove " COM_TEST_CLSID_TEXT " = s 'ComTestThing Class' {\n"
    "      ProgID = s 'comtest.thing.1'\n"
    "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' }\n"
    "      TypeLib = s '" COM_TEST_LIBID_TEXT "'\n"
    "    }\n"
    "  }\n"
    "}\n";

// Nothing here lowers it, so it counts objects made, not objects alive. It is atomic because the
// class is registered as Both.
std::atomic<LONG> created{0};

class CComTestThing : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CComTestThing, &CLSID_ComTestThing>,
                      public IComTestThing {
public:
    DECLARE_REGISTRY_SCRIPT(kClassScript)

    BEGIN_COM_MAP(CComTestThing)
    COM_INTERFACE_ENTRY(IComTestThing)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        ++created;
        return S_OK;
    }

    STDMETHOD(Created)(LONG* count, void** moduleVariable) override {
        *count = created.load();
        *moduleVariable = &created;
        return S_OK;
    }
    STDMETHOD(LockCount)(LONG* count) override {
        *count = _pAtlModule->GetLockCount();
        return S_OK;
    }
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_ComTestThing, CComTestThing)
END_OBJECT_MAP()

const ATL::_ATL_MODULE_DESC kModule = {
    ObjectMap, COM_TEST_APPID_TEXT, kAppIdScript, &LIBID_ComTestLib, 1, 0, "comtestmodule 1.0 Type Library",
};

// Must stay below ObjectMap and kModule: objects in one source file are initialised in order of
// definition.
CAtlDllModule module(kModule);

} // namespace

STDAPI DllCanUnloadNow(void) {
    return module.DllCanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return module.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer(void) {
    return module.DllRegisterServer();
}

STDAPI DllUnregisterServer(void) {
    return module.DllUnregisterServer();
}

STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    return module.DllInstall(bInstall, pszCmdLine);
}

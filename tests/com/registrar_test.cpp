// The registrar against a temporary machine's registry: what register and
// unregister modes leave, replacements, malformed scripts, failing writes,
// and the type library's keys.
#include "com_fixture.h"
#include "test_module.h"

#include <atlbase.h>
#include <atlcom.h>

#include <dlfcn.h>

#include <filesystem>

namespace {

using comtest::ComMachineTest;
using comtest::DumpClasses;
using Lines = std::vector<std::string>;

// Exercises the script's grammar in one run: a plain key, a NoRemove key that outlives
// unregistering, a ForceRemove key that is cleared first, default values after '=', and named
// values after val. A doubled quote inside quotes is one quote, so 'it''s' is stored as it's. The
// d value '0x10' is read as hex, 16, and the b value '0aff' as the two bytes 0A FF. The names
// between percent signs are filled in from the replacements that SetUp adds.
const char kScript[] = "HKCR {\n"
                       "  thing.prog.1 = s 'Thing Class' { CLSID = s '%CLSID%' }\n"
                       "  NoRemove CLSID {\n"
                       "    ForceRemove %CLSID% = s 'Thing Class' {\n"
                       "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' }\n"
                       "      'Quoted Name' = s 'it''s' { val Count = d '0x10' val Blob = b '0aff' }\n"
                       "    }\n"
                       "  }\n"
                       "}\n";

// Gives each test a registrar that already knows the two replacements kScript needs; without them
// the script is refused as a whole.
class RegistrarTest : public ComMachineTest {
protected:
    void SetUp() override {
        ComMachineTest::SetUp();
        ASSERT_EQ(registrar_.AddReplacement("CLSID", "{11111111-2222-3333-4444-555555555555}"), S_OK);
        ASSERT_EQ(registrar_.AddReplacement("MODULE", "/opt/thing/thing.so"), S_OK);
    }

    // Makes HKCR\<path>.
    void CreateKey(const char* path) {
        // Missing parent keys are made along the way, so one call with a path such as
        // A\Stale\Deeper creates several levels.
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }

    ATL::CRegObject registrar_;
};

// The order is the hive's, not the script's: CLSID comes before thing.prog.1 and Blob before
// Count, though the script writes them the other way round. A key's own values come before its
// subkeys. Blob shows just its type number, since the dump does not print binary data.
const Lines kRegistered = {
    "CLSID",
    "CLSID\\{11111111-2222-3333-4444-555555555555}",
    "CLSID\\{11111111-2222-3333-4444-555555555555} @ = 'Thing Class'",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32 @ = '/opt/thing/thing.so'",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32 @ThreadingModel = 'Both'",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\Quoted Name",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\Quoted Name @ = 'it's'",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\Quoted Name @Blob = type 3",
    "CLSID\\{11111111-2222-3333-4444-555555555555}\\Quoted Name @Count = dword 16",
    "thing.prog.1",
    "thing.prog.1 @ = 'Thing Class'",
    "thing.prog.1\\CLSID",
    "thing.prog.1\\CLSID @ = '{11111111-2222-3333-4444-555555555555}'",
};

TEST_F(RegistrarTest, RegisterWritesWhatTheScriptSaysWithReplacements) {
    ASSERT_EQ(registrar_.StringRegister(kScript), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), kRegistered);
    // Registering again changes nothing.
    ASSERT_EQ(registrar_.StringRegister(kScript), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), kRegistered);
}

TEST_F(RegistrarTest, UnregisterLeavesOnlyNoRemoveKeys) {
    ASSERT_EQ(registrar_.StringRegister(kScript), S_OK);
    ASSERT_EQ(registrar_.StringUnregister(kScript), S_OK);
    // thing.prog.1 goes because nothing is left in it, the class key goes by ForceRemove, and
    // CLSID stays although it is now empty.
    EXPECT_EQ(DumpClasses(root_.path()), Lines{"CLSID"});
    // Nothing left to remove is no failure.
    EXPECT_EQ(registrar_.StringUnregister(kScript), S_OK);
}

TEST_F(RegistrarTest, UnregisterKeepsAPlainKeyThatHoldsOthersSubkeys) {
    ASSERT_EQ(registrar_.StringRegister(kScript), S_OK);
    // A subkey the script does not name. Unregistering removes the script's own CLSID subkey
    // beside it, but a plain key that still has a subkey is kept, together with its default value.
    CreateKey("thing.prog.1\\NotOurs");
    ASSERT_EQ(registrar_.StringUnregister(kScript), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()),
              (Lines{"CLSID", "thing.prog.1", "thing.prog.1 @ = 'Thing Class'", "thing.prog.1\\NotOurs"}));
}

TEST_F(RegistrarTest, ForceRemoveClearsTheKeyBeforeRegisterAndWholeAfter) {
    // A leftover two levels deep under the ForceRemove key. It must be gone after registering, or
    // the dump would differ from kRegistered.
    CreateKey("CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale\\Deeper");
    ASSERT_EQ(registrar_.StringRegister(kScript), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), kRegistered);
    // Unlike under a plain key, a foreign subkey here does not save its parent: unregistering
    // deletes the ForceRemove key with its whole subtree.
    CreateKey("CLSID\\{11111111-2222-3333-4444-555555555555}\\Added");
    ASSERT_EQ(registrar_.StringUnregister(kScript), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), Lines{"CLSID"});
}

TEST_F(RegistrarTest, MalformedScriptsChangeNothing) {
    const char* bad[] = {
        "HKCR { key = s 'unclosed }",
        "HKCR { key = s 'text' ",        // no closing brace
        "HKCU { key = s 'text' }",       // a root not kept here
        "HKCR { key = x 'text' }",       // no such value type
        "HKCR { key = d 'ten' }",        // not a number
        "HKCR { key = b 'abc' }",        // odd hex
        "HKCR { val = s 'x' }",          // a value without a name
        "HKCR { key = s '%UNKNOWN%' }",  // no such replacement
        "HKCR { key = s '%CLSID' }",     // unterminated replacement
        "HKCR { first { } } second { }", // a key outside a root
        "HKCR { ForceRemove }",
    };
    // Unregistering refuses the same texts with the same code, so a bad script is reported in both
    // modes.
    for (const char* script : bad) {
        EXPECT_EQ(registrar_.StringRegister(script), E_INVALIDARG) << script;
        EXPECT_EQ(registrar_.StringUnregister(script), E_INVALIDARG) << script;
    }
    // Some of these scripts begin with a valid part, such as the key first before the stray
    // second, and nothing of that part remains either.
    EXPECT_TRUE(DumpClasses(root_.path()).empty());
    EXPECT_EQ(registrar_.StringRegister(nullptr), E_INVALIDARG);
}

TEST_F(RegistrarTest, PercentPercentIsAPercentSign) {
    ASSERT_EQ(registrar_.StringRegister("HKCR { rate = s '100%%' }"), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), (Lines{"rate", "rate @ = '100%'"}));
    // Clearing takes away what SetUp added, so a script that was good before now names an unknown
    // replacement.
    ASSERT_EQ(registrar_.ClearReplacements(), S_OK);
    EXPECT_EQ(registrar_.StringRegister(kScript), E_INVALIDARG); // %CLSID% is gone
}

TEST_F(RegistrarTest, AFailingWriteEndsTheRunWithItsErrorAndUnregisterStillCleans) {
    // Making a key and setting a value count as one write each. The writes run: key thing.prog.1,
    // its default value, its CLSID subkey, and fourth that subkey's value, so the argument 3 lets
    // three through.
    OstrelComFailRegistrarWrites(ERROR_ACCESS_DENIED, 3); // the fourth write fails
    EXPECT_EQ(registrar_.StringRegister(kScript), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // thing.prog.1, its value, its CLSID key are in; the CLSID subkey's value is not.
    EXPECT_EQ(DumpClasses(root_.path()),
              (Lines{"thing.prog.1", "thing.prog.1 @ = 'Thing Class'", "thing.prog.1\\CLSID"}));
    // Runs before the fault is reset and over a half-written registration: keys the script names
    // but the run never reached do not make it fail.
    EXPECT_EQ(registrar_.StringUnregister(kScript), S_OK);
    // Not even CLSID is here, since the run ended before the NoRemove key was made.
    EXPECT_TRUE(DumpClasses(root_.path()).empty());
    // Reset before the next register, which has to get through all of its writes.
    OstrelComFailRegistrarWrites(ERROR_SUCCESS, 0);
    EXPECT_EQ(registrar_.StringRegister(kScript), S_OK);
}

// A module object of this program, with no classes: its type library.
TEST_F(ComMachineTest, TypeLibraryRegistersItsVersionKeyAndUnregistersIt) {
    static const GUID libid = {0xA1B2C3D4, 0x0102, 0x0304, {1, 2, 3, 4, 5, 6, 7, 8}};
    // A single row of nulls ends the map at once, so the module offers no class.
    static const ATL::_ATL_OBJMAP_ENTRY noClasses[] = {{nullptr, nullptr, nullptr, nullptr}};
    const ATL::_ATL_MODULE_DESC desc = {noClasses, nullptr, nullptr, &libid, 1, 0, "thing 1.0 Type Library"};
    ATL::CAtlDllModule module(desc);
    const std::string self = module.ModulePath();
    ASSERT_EQ(self[0], '/');

    ASSERT_EQ(module.DllRegisterServer(), S_OK);
    // The libid as text: A1B2C3D4, 0102 and 0304 come from the numeric fields, then the bytes 1 to
    // 8 follow as 0102-030405060708.
    const std::string key = "TypeLib\\{A1B2C3D4-0102-0304-0102-030405060708}";
    // The version key 1.0 comes from the numbers 1 and 0 in the description. The path is stored
    // two levels further down, under 0 and win64, and is this test program's own file.
    EXPECT_EQ(DumpClasses(root_.path()),
              (Lines{"TypeLib", key, key + "\\1.0", key + "\\1.0 @ = 'thing 1.0 Type Library'",
                     key + "\\1.0\\0", key + "\\1.0\\0\\win64", key + "\\1.0\\0\\win64 @ = '" + self + "'"}));
    EXPECT_EQ(module.DllGetClassObject(libid, IID_IClassFactory, nullptr), E_POINTER);
    // Starts as a non-null pointer, so that the null below shows that the refusal cleared it.
    void* factory = &module;
    EXPECT_EQ(module.DllGetClassObject(libid, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);

    ASSERT_EQ(module.DllUnregisterServer(), S_OK);
    // TypeLib is shared by all libraries and stays, while the library's own key goes with its
    // version subkeys.
    EXPECT_EQ(DumpClasses(root_.path()), Lines{"TypeLib"});
}

// The test module's exports called in this process, as a registration tool
// would; the module shares this process's registrar and its write fault.
class ModuleExportsTest : public ComMachineTest {
protected:
    void SetUp() override {
        ComMachineTest::SetUp();
        // A copy in this test's own folder, so the module is loaded from a path no other test has
        // open and starts with its counts at zero.
        path_ = root_ / "thing.so";
        std::filesystem::copy_file(COM_TEST_MODULE, path_);
        // RTLD_LOCAL keeps the module's symbols out of the global scope, so they are reached
        // through the handle and cannot answer for names looked up elsewhere.
        handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        install_ = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(::dlsym(handle_, "DllInstall"));
        canUnloadNow_ = reinterpret_cast<LPFNCANUNLOADNOW>(::dlsym(handle_, "DllCanUnloadNow"));
        getClassObject_ = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(handle_, "DllGetClassObject"));
        ASSERT_TRUE(install_ != nullptr && canUnloadNow_ != nullptr && getClassObject_ != nullptr);
    }
    void TearDown() override {
        // The handle is null when SetUp stopped early, since googletest calls TearDown even then.
        if (handle_ != nullptr)
            ::dlclose(handle_);
        ComMachineTest::TearDown();
    }

    std::string path_;
    void* handle_ = nullptr;
    HRESULT (*install_)(BOOL, LPCWSTR) = nullptr;
    LPFNCANUNLOADNOW canUnloadNow_ = nullptr;
    LPFNGETCLASSOBJECT getClassObject_ = nullptr;
};

TEST_F(ModuleExportsTest, ExportsItsFiveFunctionsAndNotItsModuleObject) {
    for (const char* name :
         {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer", "DllInstall"}) {
        void* entry = ::dlsym(handle_, name);
        // Searching a handle also covers the libraries the module depends on, so a non-null
        // address alone would not prove that the module exports the function. dladdr names the
        // file the address belongs to. Both paths are made canonical because they may spell the
        // same file differently.
        Dl_info info = {};
        ASSERT_NE(::dladdr(entry, &info), 0) << name;
        EXPECT_EQ(std::filesystem::canonical(info.dli_fname), std::filesystem::canonical(path_)) << name;
    }
    // The mangled name of ATL::_pAtlModule. It must not be visible from outside, or modules in one
    // process could end up sharing one module object.
    EXPECT_EQ(::dlsym(handle_, "_ZN3ATL11_pAtlModuleE"), nullptr);
}

TEST_F(ModuleExportsTest, AFailedInstallIsUndoneAndItsFailureReturned) {
    // 0 fails the very first write; the larger numbers let the install get further before it has
    // to be undone.
    for (DWORD after : {0u, 1u, 5u, 12u}) {
        // Set again in each round, as the count of writes to let through differs.
        OstrelComFailRegistrarWrites(ERROR_ACCESS_DENIED, after);
        EXPECT_EQ(install_(TRUE, u""), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) << after;
        // Only the NoRemove roots that were reached stay.
        for (const std::string& line : DumpClasses(root_.path()))
            EXPECT_TRUE(line == "AppID" || line == "CLSID" || line == "TypeLib") << after << ": " << line;
    }
    OstrelComFailRegistrarWrites(ERROR_SUCCESS, 0);
    ASSERT_EQ(install_(TRUE, nullptr), S_OK);
    // More lines than the three NoRemove roots, so the classes themselves were registered this
    // time.
    EXPECT_GT(DumpClasses(root_.path()).size(), 3u);
    ASSERT_EQ(install_(FALSE, nullptr), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), (Lines{"AppID", "CLSID", "TypeLib"}));
}

TEST_F(ModuleExportsTest, CanUnloadNowOnlyWithoutObjectsAndLocks) {
    EXPECT_EQ(canUnloadNow_(), S_OK);
    // Stays null through the refused class below and is filled in by the next call.
    IClassFactory* factory = nullptr;
    EXPECT_EQ(getClassObject_(CLSID_ComTestOther, IID_PPV_ARGS(&factory)), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(getClassObject_(CLSID_ComTestThing, IID_PPV_ARGS(&factory)), S_OK);
    EXPECT_EQ(canUnloadNow_(), S_OK); // a factory alone does not hold the module
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    // Each lock needs its own unlock; one left over would make the checks below read S_FALSE for
    // the wrong reason.
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    IComTestThing* thing = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&thing)), S_OK);
    // Released before the check, so that the object alone is what holds the module.
    factory->Release();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    thing->Release();
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

} // namespace

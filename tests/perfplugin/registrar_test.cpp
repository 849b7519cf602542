// The module as the server registration tool and COM see it: loaded with
// dlopen, its five exports called on a machine root of the test's.  The
// registry is compared whole, as the hive's files hold it.

#include "perf_fixture.h"

#include <com_internal.h>
#include <objbase.h>
#include <wbemprov.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

using perftest::MachineRootTest;

// The module's exports.
struct Module {
    // SetUpTestSuite fills these in and TearDownTestSuite sets them back to null, so a null handle
    // means that no module is loaded.
    void* handle = nullptr;
    HRESULT (*CanUnloadNow)() = nullptr;
    HRESULT (*GetClassObject)(REFCLSID, REFIID, LPVOID*) = nullptr;
    HRESULT (*RegisterServer)() = nullptr;
    HRESULT (*UnregisterServer)() = nullptr;
    HRESULT (*Install)(BOOL, LPCWSTR) = nullptr;
};

// F is deduced from the field passed in, so the untyped address from dlsym takes on that export's
// own signature. A missing export is a non-fatal failure: the remaining exports are still looked
// up and each absent name is reported.
template <typename F> void Bind(void* handle, const char* name, F* function) {
    *function = reinterpret_cast<F>(::dlsym(handle, name));
    EXPECT_NE(*function, nullptr) << name;
}

// The same value is spelled out as text in the CLSID entries of kRegistered, so the two have to
// change together.
DEFINE_GUID(kProviderClsid, 0xBD750ECB, 0x8BE3, 0x4F23, 0x8D, 0x40, 0x3A, 0x40, 0x3C, 0xF8, 0xD7, 0xA6);

// Every key and value of the hive under HKEY_CLASSES_ROOT, a line each, in
// name order: "Key\Sub" and "Key\Sub\@Value = data" ("@" alone the default).
std::string DumpClasses(const std::string& root) {
    // Stays empty until the walk meets the classes directory. The search runs on a lower-cased
    // copy because the spelling on disk may differ in case, while the original path is kept for
    // opening.
    std::string classes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/registry")) {
        const std::string path = entry.path().string();
        std::string folded = path;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const size_t at = folded.find("/machine/software/classes");
        // 25 is the length of "/machine/software/classes", so only a path that ends there matches.
        // A subkey such as ".../classes/CLSID" contains the text too but is 6 characters longer
        // and is passed over.
        if (at != std::string::npos && entry.is_directory() && path.size() == at + 25)
            classes = path;
    }
    // Returning a message makes the caller's comparison fail with readable text, where iterating
    // over an empty path would throw.
    if (classes.empty())
        return "(no HKEY_CLASSES_ROOT under " + root + ")\n";
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(classes)) {
        // The extra 1 drops the separator after the classes directory: ".../classes/CLSID/{...}"
        // becomes "CLSID/{...}", and the next line turns the slashes into registry backslashes.
        std::string name = entry.path().string().substr(classes.size() + 1);
        std::replace(name.begin(), name.end(), '/', '\\');
        // Keys are directories and values are files whose names begin with "@", so a key gives a
        // bare line and a value gives a line with its data.
        if (entry.is_directory()) {
            lines.push_back(name);
            continue;
        }
        std::ifstream in(entry.path());
        std::string data;
        // Only the first line of the file is taken. The quotes seen in kRegistered come from the
        // file itself, as nothing here adds them.
        std::getline(in, data);
        lines.push_back(name + " = " + data);
    }
    // Directory iteration has no defined order, so sorting is what makes two dumps comparable. The
    // order is by byte, and kRegistered must follow it: "." sorts before "\", which puts
    // "ostrelperfplugin.qvxpathperf.1" ahead of "ostrelperfplugin.qvxpathperf\@".
    std::sort(lines.begin(), lines.end());
    std::string dump;
    for (const std::string& line : lines)
        dump += line + "\n";
    return dump;
}

// What registration writes, "%MODULE%" for the module's path.
constexpr char kRegistered[] = R"(AppID
AppID\ostrelperfplugin.DLL
AppID\ostrelperfplugin.DLL\@AppID = "{D00E4774-B7D7-4CA7-A186-34F35A685217}"
AppID\{D00E4774-B7D7-4CA7-A186-34F35A685217}
AppID\{D00E4774-B7D7-4CA7-A186-34F35A685217}\@ = "ostrelperfplugin"
CLSID
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\@ = "OstrelHiPerfProvider Class"
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\InprocServer32
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\InprocServer32\@ = "%MODULE%"
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\InprocServer32\@ThreadingModel = "Both"
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\ProgID
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\ProgID\@ = "ostrelperfplugin.qvxpathperf.1"
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\TypeLib
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\TypeLib\@ = "{4170B1D7-73DA-48B6-9774-514A8E208149}"
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\VersionIndependentProgID
CLSID\{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}\VersionIndependentProgID\@ = "ostrelperfplugin.qvxpathperf"
TypeLib
TypeLib\{4170B1D7-73DA-48B6-9774-514A8E208149}
TypeLib\{4170B1D7-73DA-48B6-9774-514A8E208149}\1.0
TypeLib\{4170B1D7-73DA-48B6-9774-514A8E208149}\1.0\0
TypeLib\{4170B1D7-73DA-48B6-9774-514A8E208149}\1.0\0\win64
TypeLib\{4170B1D7-73DA-48B6-9774-514A8E208149}\1.0\0\win64\@ = "%MODULE%"
TypeLib\{4170B1D7-73DA-48B6-9774-514A8E208149}\1.0\@ = "qvxpathperfplugin 1.0 Type Library"
ostrelperfplugin.qvxpathperf
ostrelperfplugin.qvxpathperf.1
ostrelperfplugin.qvxpathperf.1\@ = "OstrelHiPerfProvider Class"
ostrelperfplugin.qvxpathperf.1\CLSID
ostrelperfplugin.qvxpathperf.1\CLSID\@ = "{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}"
ostrelperfplugin.qvxpathperf\@ = "OstrelHiPerfProvider Class"
ostrelperfplugin.qvxpathperf\CLSID
ostrelperfplugin.qvxpathperf\CLSID\@ = "{BD750ECB-8BE3-4F23-8D40-3A403CF8D7A6}"
ostrelperfplugin.qvxpathperf\CurVer
ostrelperfplugin.qvxpathperf\CurVer\@ = "ostrelperfplugin.qvxpathperf.1"
)";

// The module is loaded once per suite, not per test, so its object and lock counts carry over from
// one test to the next. RegistrarFaultTest inherits the suite functions and loads it again for its
// own run.
class RegistrarTest : public MachineRootTest {
protected:
    static void SetUpTestSuite() {
        module_.handle = ::dlopen(PERFPLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_.handle, nullptr) << ::dlerror();
        Bind(module_.handle, "DllCanUnloadNow", &module_.CanUnloadNow);
        Bind(module_.handle, "DllGetClassObject", &module_.GetClassObject);
        Bind(module_.handle, "DllRegisterServer", &module_.RegisterServer);
        Bind(module_.handle, "DllUnregisterServer", &module_.UnregisterServer);
        Bind(module_.handle, "DllInstall", &module_.Install);
    }
    static void TearDownTestSuite() {
        if (module_.handle != nullptr)
            ::dlclose(module_.handle);
        // Clears the function pointers along with the handle, since they point into a library that
        // has just been closed.
        module_ = Module{};
    }

    void SetUp() override {
        MachineRootTest::SetUp();
        // A fatal failure here keeps the test body from running, so a failed load is not followed
        // by calls through null pointers.
        ASSERT_NE(module_.handle, nullptr);
        // The hive as a machine has it before anything is registered.
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
        empty_ = DumpClasses(root_.path());
    }

    std::string Registered() const {
        std::string expected = kRegistered;
        // Resolves symbolic links and relative parts, because the dump is compared character by
        // character with the path the module registered.
        const std::string module = std::filesystem::canonical(PERFPLUGIN_MODULE).string();
        // Each pass replaces one 8-character placeholder. There are two, under InprocServer32 and
        // under win64.
        for (size_t at; (at = expected.find("%MODULE%")) != std::string::npos;)
            expected.replace(at, 8, module);
        return expected;
    }

    // What unregistration leaves: the roots it never removes.
    static std::string Roots() { return "AppID\nCLSID\nTypeLib\n"; }

    static inline Module module_;
    std::string empty_;
};

TEST_F(RegistrarTest, RegisterWritesTheScriptsAndTypeLibraryUnderTheSystemLocale) {
    // Sets a known thread locale so that the check after the call can tell whether registration
    // put it back.
    SetThreadLocale(0x0409);
    EXPECT_EQ(module_.RegisterServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x0409u); // restored
    EXPECT_EQ(DumpClasses(root_.path()), Registered());
    EXPECT_EQ(module_.RegisterServer(), S_OK); // again: the same registry
    EXPECT_EQ(DumpClasses(root_.path()), Registered());
}

TEST_F(RegistrarTest, UnregisterLeavesOnlyTheRootsItNeverRemoves) {
    ASSERT_EQ(module_.RegisterServer(), S_OK);
    SetThreadLocale(0x0407);
    EXPECT_EQ(module_.UnregisterServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x0407u);
    EXPECT_EQ(DumpClasses(root_.path()), Roots());
    // DllInstall with TRUE must give the same registry as DllRegisterServer, and with FALSE the
    // same as DllUnregisterServer. One call passes a command line and the other null, so neither
    // may matter.
    ASSERT_EQ(module_.Install(TRUE, u"ignored"), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), Registered());
    EXPECT_EQ(module_.Install(FALSE, nullptr), S_OK);
    EXPECT_EQ(DumpClasses(root_.path()), Roots());
}

// A registry write failing at any step of the registration: DllInstall
// undoes what was written and returns the failure.
class RegistrarFaultTest : public RegistrarTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(RegistrarFaultTest, FailedInstallIsUndoneAndReturnsTheFailure) {
    // The parameter is how many writes succeed before the failure: 0 fails the first write, 2 the
    // third.
    OstrelComFailRegistrarWrites(ERROR_ACCESS_DENIED, GetParam());
    const HRESULT hr = module_.Install(TRUE, nullptr);
    // Switched off before the checks, so that the injected failure cannot reach later registry
    // writes even when an expectation fails.
    OstrelComFailRegistrarWrites(ERROR_SUCCESS, 0);
    // ERROR_ACCESS_DENIED is 5, so the expected result is 0x80070005.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // Nothing but (some of) the roots unregistration never removes.
    std::istringstream left(DumpClasses(root_.path()));
    // How many roots exist depends on how far registration got, so any subset passes, including an
    // empty dump. The "no HKEY_CLASSES_ROOT" message of DumpClasses would fail here.
    for (std::string line; std::getline(left, line);)
        EXPECT_TRUE(line == "AppID" || line == "CLSID" || line == "TypeLib") << line;
}

// The first write, one in the AppID script, and ones in the class script.
INSTANTIATE_TEST_SUITE_P(AfterWrites, RegistrarFaultTest, ::testing::Values(0u, 2u, 5u, 9u));

TEST_F(RegistrarTest, ClassObjectOnlyForTheProviderAndNoAggregation) {
    IClassFactory* factory = nullptr;
    // An interface identifier stands in for a class the module does not serve.
    EXPECT_EQ(module_.GetClassObject(IID_IUnknown, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    ASSERT_EQ(module_.GetClassObject(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IUnknown* outer = factory; // any object will do as the would-be outer one
    IUnknown* inner = nullptr;
    // COM allows an aggregated object to be requested only as IUnknown, so asking for that leaves
    // the outer object as the sole ground for refusal.
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);

    IWbemHiPerfProvider* provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemHiPerfProvider, reinterpret_cast<void**>(&provider)),
              S_OK);
    IUnknown* unknown = nullptr;
    IWbemProviderInit* init = nullptr;
    EXPECT_EQ(provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(provider->QueryInterface(IID_IWbemProviderInit, reinterpret_cast<void**>(&init)), S_OK);
    // Compared as raw addresses: comparing the interface pointers directly would first convert one
    // to the other's type, which can adjust it and hide a difference.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(init)); // IUnknown through IWbemProviderInit
    IWbemRefresher* notThere = nullptr;
    EXPECT_EQ(provider->QueryInterface(IID_IWbemRefresher, reinterpret_cast<void**>(&notThere)),
              E_NOINTERFACE);
    // One release for each call that handed out a pointer; the refused calls gave none. A provider
    // left alive here would make DllCanUnloadNow answer S_FALSE in
    // CanUnloadOnlyWithNoProviderAndNoLock.
    unknown->Release();
    init->Release();
    provider->Release();
    factory->Release();
}

TEST_F(RegistrarTest, CanUnloadOnlyWithNoProviderAndNoLock) {
    // Holds only if earlier tests in the suite released their providers, as the module stays
    // loaded between tests.
    EXPECT_EQ(module_.CanUnloadNow(), S_OK);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(module_.GetClassObject(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(module_.CanUnloadNow(), S_OK); // a factory alone does not hold the module
    IWbemProviderInit* provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemProviderInit, reinterpret_cast<void**>(&provider)),
              S_OK);
    EXPECT_EQ(module_.CanUnloadNow(), S_FALSE);
    // Drops the only reference, which destroys the provider and lets the module go again although
    // the factory is still held.
    provider->Release();
    EXPECT_EQ(module_.CanUnloadNow(), S_OK);
    // With no provider alive, the lock by itself must hold the module. It has to be paired with
    // LockServer(FALSE), or the module would stay held for the rest of the suite.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(module_.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(module_.CanUnloadNow(), S_OK);
    factory->Release();
}

} // namespace

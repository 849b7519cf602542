// The COM runtime: initialization counts, the hook at COM's end in the
// process, built-in classes, and in-process servers loaded from the
// registry (the test module), with what the loader refuses.
#include "com_fixture.h"
#include "test_module.h"

#include <atlbase.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using comtest::ComMachineTest;
using comtest::IsLoaded;
using comtest::RegisterInproc;
namespace fs = std::filesystem;

// Follows the count on one thread: S_OK for the first call, S_FALSE for a repeat, and each of
// those two needs its own CoUninitialize. The refused calls add nothing. The model is tied to the
// count, so a different one is accepted once the count has returned to zero.
TEST(ComInitTest, CountsPerThreadAndKeepsTheFirstModel) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE); // apartment model: not counted
    // The first parameter is reserved and has to be null.
    EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
    HRESULT other = E_FAIL;
    // A new thread has a count and a model of its own, so the apartment model that was refused
    // above is accepted here while this thread stays multithreaded.
    std::thread([&other] {
        other = CoInitialize(nullptr);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    // Two calls for the two successes above; the calls answered with an error must not be paired.
    CoUninitialize();
    CoUninitialize();
    // The count is back at zero: the apartment model is accepted now.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    CoUninitialize(); // one too many does nothing
}

TEST(ComInitTest, SecurityIsInitializedOncePerProcess) {
    // In a child, so that the answer does not depend on the tests run before.
    pid_t child = hosttest::RunChild([] {
        HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        HRESULT second = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        // The child can report just a number, so both answers are folded into its exit status: 0
        // if the first call succeeded and the second came too late.
        return first == S_OK && second == RPC_E_TOO_LATE ? 0 : 1;
    });
    EXPECT_EQ(hosttest::WaitChild(child), 0);
    EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
}

// Atomic because the hook runs on whichever thread ends COM last, which need not be the thread
// that reads the log.
struct HookLog {
    std::atomic<int> runs{0};
    std::atomic<bool> stillInitialized{false};
};

void CountRun(void* context) {
    auto* log = static_cast<HookLog*>(context);
    // S_FALSE on the next line means that this thread still has COM initialized, where S_OK would
    // mean a new start.
    ++log->runs;
    // COM is still usable in the hook.
    log->stillInitialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_FALSE;
    // Pairs the call above. It must not set off the hook again, which the test would see as a
    // second run.
    CoUninitialize();
}

// Four threads go through 50 balanced pairs each, so a thread's own count falls to zero 200 times
// in all. None of that may run the hook while the main thread still holds its initialization; the
// main thread's own last call must run it exactly once.
TEST(ComInitTest, ConcurrentUninitializeRunsTheHookOnlyWhenTheLastThreadEnds) {
    HookLog log;
    ASSERT_EQ(OstrelComAddUninitializeHook(CountRun, &log), S_OK);
    // The function and context together identify a hook, and adding the same pair again is
    // answered with S_FALSE. The single run below shows that it was not stored twice.
    EXPECT_EQ(OstrelComAddUninitializeHook(CountRun, &log), S_FALSE);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int round = 0; round < 50; ++round) {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                CoUninitialize();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(log.runs.load(), 0); // this thread kept COM going throughout
    CoUninitialize();
    EXPECT_EQ(log.runs.load(), 1);
    EXPECT_TRUE(log.stillInitialized.load());
    // The hook points at log, a local of this test, so it has to be removed before the test
    // returns.
    ASSERT_EQ(OstrelComRemoveUninitializeHook(CountRun, &log), S_OK);
    EXPECT_EQ(OstrelComRemoveUninitializeHook(CountRun, &log), S_FALSE);
    // Another full start and end of COM: the count stays at 1, so the removed hook is no longer
    // called.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    EXPECT_EQ(log.runs.load(), 1);
}

// A built-in class of the test: its factory makes nothing, but says it was asked.
class BuiltinFactory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Constant counts: the one factory is a global object that is not destroyed by Release, so
    // there is nothing to keep track of.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** ppv) override {
        ++created;
        *ppv = nullptr;
        return E_ABORT; // an answer no other path gives
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    // Shared by the whole class, and therefore set to zero by the test before it counts.
    static inline int created = 0;
};
BuiltinFactory builtinFactory;

// Ignores the class id, as it is registered for a single class, and leaves the interface check to
// the factory.
HRESULT GetBuiltin(REFCLSID, REFIID riid, LPVOID* ppv) {
    return builtinFactory.QueryInterface(riid, ppv);
}

TEST_F(ComMachineTest, BuiltinClassesComeBeforeTheRegistry) {
    void* object = nullptr;
    // Establishes that the class is unknown at first, so the different answer further down can
    // come from nothing but the built-in registration.
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestOther, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(OstrelComRegisterBuiltinClass(CLSID_ComTestOther, GetBuiltin), S_OK);
    // A class id that is already taken is refused, not replaced.
    EXPECT_EQ(OstrelComRegisterBuiltinClass(CLSID_ComTestOther, GetBuiltin), E_INVALIDARG);
    EXPECT_EQ(OstrelComRegisterBuiltinClass(CLSID_ComTestThing, nullptr), E_INVALIDARG);
    BuiltinFactory::created = 0;
    // E_ABORT is the factory's own answer, so it shows that the creation reached CreateInstance
    // and that its result came back unchanged.
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestOther, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              E_ABORT);
    EXPECT_EQ(BuiltinFactory::created, 1);
    // Needed by other tests too: they take this class id to the test module and expect it to be
    // refused there, which a built-in class left behind would prevent.
    ASSERT_EQ(OstrelComUnregisterBuiltinClass(CLSID_ComTestOther), S_OK);
    EXPECT_EQ(OstrelComUnregisterBuiltinClass(CLSID_ComTestOther), S_FALSE);
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestOther, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestOther, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
              E_INVALIDARG);
}

// The test module copied into the test's machine with the mode a case wants.
class ModuleTest : public ComMachineTest {
protected:
    // chmod sets the mode exactly, whatever the source file or the umask would give. The check is
    // an EXPECT because an ASSERT returns without a value and cannot be used in a function that
    // returns a string.
    std::string CopyModule(const std::string& name, mode_t mode) {
        const std::string path = root_ / name;
        fs::copy_file(COM_TEST_MODULE, path, fs::copy_options::overwrite_existing);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    HRESULT Create(IComTestThing** thing) {
        return CoCreateInstance(CLSID_ComTestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing));
    }
};

// Uses the module's own counters to tell its state. Created reports how many objects this loading
// of the module has made and the address of a variable in it; LockCount reports what holds it at
// the moment. Together they tell a module that stayed loaded from one that was loaded afresh.
TEST_F(ModuleTest, ACreatedObjectKeepsTheModuleUntilItIsReleased) {
    const std::string path = CopyModule("thing.so", 0755);
    RegisterInproc(COM_TEST_CLSID_TEXT, path);
    ATL::CComPtr<IComTestThing> first;
    ASSERT_EQ(Create(&first), S_OK);
    LONG created = 0;
    void* variable = nullptr;
    ASSERT_EQ(first->Created(&created, &variable), S_OK);
    EXPECT_EQ(created, 1);
    LONG locks = 0;
    first->LockCount(&locks);
    // The live object itself counts as one lock, and the factory used on the way has left none
    // behind.
    EXPECT_EQ(locks, 1);

    // Loaded once: a second object sees the same module.
    ATL::CComPtr<IComTestThing> second;
    ASSERT_EQ(Create(&second), S_OK);
    void* secondVariable = nullptr;
    second->Created(&created, &secondVariable);
    EXPECT_EQ(created, 2);
    // The same address, so both objects come from one loaded copy.
    EXPECT_EQ(secondVariable, variable);
    ATL::CComPtr<IUnknown> unknown;
    ASSERT_EQ(second.QueryInterface(&unknown), S_OK);
    // COM's identity rule: asking an object for IUnknown yields the same pointer each time, which
    // is how two references are compared.
    EXPECT_EQ(static_cast<IUnknown*>(unknown), static_cast<IUnknown*>(second.p));
    // Starts non-null, so that the check below shows that the refused query cleared it.
    void* none = &created;
    EXPECT_EQ(second->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // This is a further reference to the second object. Kept, it would hold that object, and with
    // it the module, past the release below.
    unknown.Release();

    first.Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(path)); // the second object still lives
    second->LockCount(&locks);
    EXPECT_EQ(locks, 1);
    second.Release();
    // Unloading is asked for explicitly, now that the last object is gone.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path));

    // Loaded again, from the start.
    ASSERT_EQ(Create(&first), S_OK);
    // 1 and not 3: the module's data started over, so this is a new loading and not the old one
    // kept in memory.
    first->Created(&created, &variable);
    EXPECT_EQ(created, 1);
}

// No object is ever created here, so the lock alone has to keep the module through
// CoFreeUnusedLibraries.
TEST_F(ModuleTest, ALockedFactoryKeepsTheModule) {
    const std::string path = CopyModule("thing.so", 0755);
    RegisterInproc(COM_TEST_CLSID_TEXT, path);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_ComTestThing, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(path));
    // Aggregation is refused by the class's creator.
    IUnknown* object = nullptr;
    // The outer object just has to be non-null for this; the factory is at hand and is an IUnknown
    // itself.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown,
                                      reinterpret_cast<void**>(&object)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    // The unlock goes through the factory, so it has to come before the factory's release.
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path));
}

// Covers two refusals that come after the module has been loaded: one for an outer object, one for
// a class that the registry sends to this file but the module does not offer.
TEST_F(ModuleTest, AggregationAndClassesOutsideTheMapAreRefused) {
    const std::string path = CopyModule("thing.so", 0755);
    RegisterInproc(COM_TEST_CLSID_TEXT, path);
    RegisterInproc("{6B1F04C5-3D8E-4F7A-9C15-2E8D0A4B7C31}", path); // CLSID_ComTestOther, not in its map
    IUnknown* outer = &builtinFactory;
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestThing, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestOther, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // The failed creations must leave no reference or lock behind, or the module would still be
    // loaded after this.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path));
}

TEST_F(ModuleTest, AClassWithoutItsServerKeyIsNotRegistered) {
    HKEY key = nullptr;
    // Makes the class key alone, without the InprocServer32 subkey that names the file.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\" COM_TEST_CLSID_TEXT, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    IComTestThing* thing = nullptr;
    EXPECT_EQ(Create(&thing), REGDB_E_CLASSNOTREG);
    RegisterInproc(COM_TEST_CLSID_TEXT, "");
    EXPECT_EQ(Create(&thing), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(thing, nullptr);
}

// Three threads create and release objects while another frees unused libraries without pause. The
// critical moment is between loading the module and having an object in it, when nothing of the
// module's own counts holds it yet. Unloading there would crash or fail a creation.
TEST_F(ModuleTest, ConcurrentCreationsAndFreeingNeverUnloadAModuleInUse) {
    const std::string path = CopyModule("thing.so", 0755);
    RegisterInproc(COM_TEST_CLSID_TEXT, path);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread freer([&] {
        while (!done)
            CoFreeUnusedLibraries();
    });
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
        users.emplace_back([&] {
            // Each thread initializes for itself, as the count is kept per thread, and ends with
            // the matching call.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int round = 0; round < 100; ++round) {
                IComTestThing* thing = nullptr;
                LONG created = 0;
                void* variable = nullptr;
                // The order matters: thing is used only if the creation succeeded. A created count
                // below 1 would mean that the object just made is missing from the module's data.
                if (FAILED(Create(&thing)) || FAILED(thing->Created(&created, &variable)) || created < 1)
                    ++failures;
                if (thing != nullptr)
                    thing->Release();
            }
            CoUninitialize();
        });
    }
    for (auto& user : users)
        user.join();
    // Set after the users have been joined, so that the freeing goes on during all of their
    // rounds, and before the join below, which would otherwise never return.
    done = true;
    freer.join();
    EXPECT_EQ(failures.load(), 0);
    // The last releases may have come after the freeing thread's final pass, so one more pass is
    // needed before the check.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path));
}

TEST_F(ModuleTest, AProgramMayEndWithAModuleStillLoaded) {
    const std::string path = CopyModule("thing.so", 0755);
    RegisterInproc(COM_TEST_CLSID_TEXT, path);
    // The child ends through exit, as a program does, so that the leak check
    // of a sanitizer build sees what the runtime still holds.
    pid_t child = hosttest::RunChild([this] {
        IComTestThing* thing = nullptr;
        if (FAILED(Create(&thing)))
            return 1;
        // The object goes, but CoFreeUnusedLibraries is not called, so the module can still be
        // loaded when the child ends.
        thing->Release();
        // Balances the initialization that the child inherited from SetUp.
        CoUninitialize();
        std::exit(0);
    });
    EXPECT_EQ(hosttest::WaitChild(child), 0);
}

// What the registry may name, and what the loader makes of it.
struct LoadCase {
    // Also becomes the end of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    mode_t mode;         // of the file thing.so placed in the machine's folder; 0: none placed
    const char* content; // of that file; null: the test module
    const char* path;    // registered: under the machine's folder when it starts with '/'
    HRESULT expected;
};

// Table rows are listed by name.
void PrintTo(const LoadCase& row, std::ostream* out) {
    *out << row.name;
}

// Takes the parameter through WithParamInterface, since TestWithParam would bring in the
// googletest base class a second time beside the one ModuleTest already has.
class ModuleFileTest : public ModuleTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ModuleFileTest, OnlyAnAbsolutePathToAFileOthersCannotWriteIsLoaded) {
    const LoadCase& c = GetParam();
    if (c.mode != 0) {
        const std::string placed = CopyModule("thing.so", c.mode);
        if (c.content != nullptr) {
            // Opening for writing empties the file but keeps its mode, so the row with text in it
            // passes the permission check and fails at loading.
            FILE* file = std::fopen(placed.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs(c.content, file);
            std::fclose(file);
        }
    }
    // "/thing.so" becomes a full path inside the test's folder, "/" becomes the folder itself, and
    // "thing.so" is registered as it stands, a relative name.
    RegisterInproc(COM_TEST_CLSID_TEXT, c.path[0] == '/' ? root_.path() + c.path : std::string(c.path));
    // The process runs from the module's folder, so a relative name would find it.
    const fs::path before = fs::current_path();
    fs::current_path(root_.path());
    IComTestThing* thing = nullptr;
    EXPECT_EQ(Create(&thing), c.expected);
    // The working directory belongs to the whole process, so it is restored before the ASSERT
    // below could leave the test.
    fs::current_path(before);
    if (SUCCEEDED(c.expected)) {
        ASSERT_NE(thing, nullptr);
        thing->Release();
    } else {
        EXPECT_EQ(thing, nullptr);
        // Refused means not loaded at all, even where a file that could be loaded stands at that
        // path.
        EXPECT_FALSE(IsLoaded(root_ / "thing.so"));
    }
}

// The modes differ in who may write: 0755 and 0555 give it to the owner at most, 0757 adds others
// and 0775 the group. The relative rows use a good file with a good mode, so the form of the path
// alone is what refuses them. The last two rows pass those checks and show separate codes for a
// file that is absent and one that will not load.
INSTANTIATE_TEST_SUITE_P(
    Files, ModuleFileTest,
    ::testing::Values(LoadCase{"OwnerWritable", 0755, nullptr, "/thing.so", S_OK},
                      LoadCase{"ReadOnly", 0555, nullptr, "/thing.so", S_OK},
                      LoadCase{"WorldWritable", 0757, nullptr, "/thing.so", E_ACCESSDENIED},
                      LoadCase{"GroupWritable", 0775, nullptr, "/thing.so", E_ACCESSDENIED},
                      LoadCase{"Relative", 0755, nullptr, "thing.so", E_ACCESSDENIED},
                      LoadCase{"DotRelative", 0755, nullptr, "./thing.so", E_ACCESSDENIED},
                      LoadCase{"Directory", 0, nullptr, "/", E_ACCESSDENIED},
                      LoadCase{"Missing", 0, nullptr, "/absent.so", CO_E_DLLNOTFOUND},
                      LoadCase{"NotAModule", 0755, "not a library\n", "/thing.so", CO_E_ERRORINDLL}),
    [](const ::testing::TestParamInfo<LoadCase>& row) { return std::string(row.param.name); });

} // namespace

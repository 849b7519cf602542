// COM providers through WMI: made once per class and process, refused with
// WBEM_E_PROVIDER_LOAD_FAILURE when they cannot be made or initialized,
// queried through a sink, refreshed through the client refresher, and
// released when COM ends in the process.
#include "fake_provider.h"
#include "wmi_fixture.h"

#include <atomic>
#include <thread>

namespace {

using fakeprovider::C;
using fakeprovider::K;
using fakeprovider::Mu;
using wmitest::Bstr;
using wmitest::Ptr;
using wmitest::Variant;
using wmitest::WmiTest;

// The provider's counters C() and its settings K() are shared by the whole process and guarded by
// Mu(). Tests hold the mutex only while they touch these two, and make their WMI calls without it.
class ProviderTest : public WmiTest {
protected:
    void SetUp() override {
        WmiTest::SetUp();
        // The reset comes before each test so that exact counts such as created == 1 hold whatever
        // test ran earlier.
        fakeprovider::Reset();
        fakeprovider::Install();
        ASSERT_EQ(Connect(u"root\\cimv2", &services_), WBEM_S_NO_ERROR);
    }
    void TearDown() override {
        // The services pointer is let go before the base fixture tears down, so that no interface
        // is still held at that point.
        services_.reset();
        WmiTest::TearDown();
    }

    // The instances' names and counts, in the order the provider gave them.
    HRESULT Names(std::vector<std::u16string>* names, std::vector<std::u16string>* counts = nullptr) {
        Ptr<IEnumWbemClassObject> results;
        HRESULT hr = Query(services_.get(), u"SELECT * FROM Test_Perf", &results);
        // A failed query leaves both vectors as they were and hands its code to the caller; the
        // load failure tests depend on getting that code unchanged.
        if (FAILED(hr))
            return hr;
        for (;;) {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            results->Next(WBEM_INFINITE, 1, &object, &returned);
            // The count of returned objects, not the result of Next, ends the loop.
            if (returned == 0)
                return WBEM_S_NO_ERROR;
            Variant name, count;
            object->Get(u"Name", 0, &name, nullptr, nullptr);
            // Count is a 64-bit property, read with ReadQWORD further down, so Get delivers it as
            // decimal text in bstrVal.
            object->Get(u"Count", 0, &count, nullptr, nullptr);
            names->emplace_back(name.bstrVal);
            if (counts != nullptr)
                counts->emplace_back(count.bstrVal);
            // Next gave this raw pointer its own reference, which has to be released in each
            // round.
            object->Release();
        }
    }

    Ptr<IWbemServices> services_;
};

// Two queries, one provider: created and initialized stay at 1 while queries reaches 2. The
// provider is kept between queries and only the query itself is passed on again.
TEST_F(ProviderTest, TheFirstQueryMakesTheProviderOnceAndTheSinkCollectsItsInstances) {
    std::vector<std::u16string> names;
    ASSERT_EQ(Names(&names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"0", u"1", u"2", u"3"}));
    names.clear();
    ASSERT_EQ(Names(&names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names.size(), 4u);
    std::lock_guard<std::mutex> guard(Mu());
    EXPECT_EQ(C().created, 1);
    EXPECT_EQ(C().initialized, 1);
    EXPECT_EQ(C().queries, 2);
}

TEST_F(ProviderTest, TheProviderIsReleasedWhenComEndsInTheProcess) {
    std::vector<std::u16string> names;
    ASSERT_EQ(Names(&names), WBEM_S_NO_ERROR);
    // The connection has to go before CoUninitialize, as an interface pointer must not be used or
    // released after COM has ended.
    services_.reset();
    {
        std::lock_guard<std::mutex> guard(Mu());
        EXPECT_EQ(C().destroyed, 0) << "kept while COM is up";
    }
    CoUninitialize();
    {
        std::lock_guard<std::mutex> guard(Mu());
        EXPECT_EQ(C().destroyed, 1);
    }
    // A new COM session makes a new one.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // The old connection was released above, so the new session needs its own.
    ASSERT_EQ(Connect(u"root\\cimv2", &services_), WBEM_S_NO_ERROR);
    names.clear();
    ASSERT_EQ(Names(&names), WBEM_S_NO_ERROR);
    std::lock_guard<std::mutex> guard(Mu());
    // The counters run on across both sessions, so one provider from each makes 2.
    EXPECT_EQ(C().created, 2);
}

// One way for the provider to fail while loading. The text only labels the case in test output;
// the knobs are what make the provider misbehave.
struct LoadFailure {
    const char* what;
    fakeprovider::Knobs knobs;
};

void PrintTo(const LoadFailure& c, std::ostream* os) {
    *os << c.what;
}

class ProviderLoadTest : public ProviderTest, public ::testing::WithParamInterface<LoadFailure> {};

// Each cause is tried by both routes that need the provider, a query and AddEnum, and both must
// report the same code. Then the cause is removed and the same query must work, so a failure is
// not remembered.
TEST_P(ProviderLoadTest, FailsWithLoadFailureAndIsTriedAgainLater) {
    {
        std::lock_guard<std::mutex> guard(Mu());
        // The knobs have to be set before the first query, since that is when the provider is
        // made.
        K() = GetParam().knobs;
    }
    std::vector<std::u16string> names;
    EXPECT_EQ(Names(&names), WBEM_E_PROVIDER_LOAD_FAILURE);
    Ptr<IWbemRefresher> refresher;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemRefresher, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemRefresher,
                               refresher.out()),
              S_OK);
    Ptr<IWbemConfigureRefresher> config;
    ASSERT_EQ(refresher->QueryInterface(IID_IWbemConfigureRefresher, config.out()), S_OK);
    Ptr<IWbemHiPerfEnum> hiPerfEnum;
    long id = 0;
    EXPECT_EQ(config->AddEnum(services_.get(), u"Test_Perf", 0, nullptr, &hiPerfEnum, &id),
              WBEM_E_PROVIDER_LOAD_FAILURE);
    {
        std::lock_guard<std::mutex> guard(Mu());
        // The two counters are compared with each other and not with a fixed number, because the
        // causes stop the load at different stages.
        EXPECT_EQ(C().destroyed, C().created) << "a provider that failed is not kept";
        K() = fakeprovider::Knobs{};
    }
    ASSERT_EQ(Names(&names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names.size(), 4u);
}

// Starts from the default knobs and lets the caller change one, so each case has a single cause.
// The parameter is a plain function pointer; a lambda without captures converts to it, and its
// type also settles what auto& means in the cases below.
fakeprovider::Knobs Knobs(void (*change)(fakeprovider::Knobs&)) {
    fakeprovider::Knobs k;
    change(k);
    return k;
}

// The causes follow the steps of loading: creating the object, getting an answer on the init sink,
// the status in that answer, the return value of Initialize, and the hi-perf interface. Success in
// one step does not make up for failure in another: Initialize may return success and the load
// still fails if the sink hears nothing.
INSTANTIATE_TEST_SUITE_P(
    Causes, ProviderLoadTest,
    ::testing::Values(LoadFailure{"cannot be created", Knobs([](auto& k) { k.failCreate = true; })},
                      LoadFailure{"never answers its sink", Knobs([](auto& k) { k.answerInit = false; })},
                      LoadFailure{"answers a failure", Knobs([](auto& k) { k.initStatus = WBEM_E_FAILED; })},
                      LoadFailure{"Initialize fails", Knobs([](auto& k) { k.initResult = WBEM_E_FAILED; })},
                      LoadFailure{"is no hi-perf provider", Knobs([](auto& k) { k.hiPerf = false; })}));

TEST_F(ProviderTest, AClassWhoseProviderIsNotRegisteredFailsToLoad) {
    ostrelwmi::ClassDef def;
    def.nameSpace = u"root\\cimv2";
    def.name = u"Test_Orphan";
    def.hiPerf = true;
    CLSIDFromString(u"{0BADC0DE-0000-4000-8000-000000000001}", &def.provider);
    def.properties = {{u"Name", CIM_STRING, true, u""}};
    // Defining the class succeeds although nothing is registered under its provider's CLSID. The
    // provider is looked for only when it is needed, so the error comes from the query.
    ASSERT_EQ(ostrelwmi::DefineClass(def), WBEM_S_NO_ERROR);
    Ptr<IEnumWbemClassObject> results;
    EXPECT_EQ(Query(services_.get(), u"SELECT * FROM Test_Orphan", &results), WBEM_E_PROVIDER_LOAD_FAILURE);
}

// refresher_ and config_ are two interfaces of one object: what is added through config_ is what
// Refresh on refresher_ brings up to date.
class RefresherTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_WbemRefresher, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemRefresher,
                                   refresher_.out()),
                  S_OK);
        ASSERT_EQ(refresher_->QueryInterface(IID_IWbemConfigureRefresher, config_.out()), S_OK);
    }
    void TearDown() override {
        // Both interfaces are released before the base class drops the connection, the reverse of
        // the order in which SetUp got them.
        config_.reset();
        refresher_.reset();
        ProviderTest::TearDown();
    }

    // A name that is not text gives an empty string, so a comparison fails cleanly and bstrVal is
    // not read from a VARIANT of another type.
    static std::u16string NameOf(IWbemClassObject* o) {
        Variant v;
        o->Get(u"Name", 0, &v, nullptr, nullptr);
        return v.vt == VT_BSTR ? std::u16string(v.bstrVal) : u"";
    }
    // Both calls go unchecked, but q starts at 0, so a failed read gives 0 and fails the tests,
    // which expect 1 or 2.
    static unsigned long long CountOf(IWbemObjectAccess* o) {
        long handle = 0;
        o->GetPropertyHandle(u"Count", nullptr, &handle);
        unsigned long long q = 0;
        o->ReadQWORD(handle, &q);
        return q;
    }

    Ptr<IWbemRefresher> refresher_;
    Ptr<IWbemConfigureRefresher> config_;
};

TEST_F(RefresherTest, AddEnumMakesTheProvidersRefresherOnceAndRefreshFillsTheEnum) {
    Ptr<IWbemHiPerfEnum> first, second;
    long firstId = 0, secondId = 0;
    ASSERT_EQ(config_->AddEnum(services_.get(), u"Test_Perf", 0, nullptr, &first, &firstId), WBEM_S_NO_ERROR);
    ASSERT_EQ(config_->AddEnum(services_.get(), u"Test_Perf", 0, nullptr, &second, &secondId),
              WBEM_S_NO_ERROR);
    EXPECT_NE(firstId, secondId);
    {
        std::lock_guard<std::mutex> guard(Mu());
        // Both enums belong to one client refresher, so the provider is asked for a refresher once
        // and then for an enum twice.
        EXPECT_EQ(C().refreshersMade, 1);
        EXPECT_EQ(C().enums, 2);
    }
    ULONG count = 0;
    // Asking with no buffer is fine while the enum is empty: there is nothing to hand out, so the
    // call succeeds with a count of 0.
    EXPECT_EQ(first->GetObjects(0, 0, nullptr, &count), WBEM_S_NO_ERROR);
    EXPECT_EQ(count, 0u) << "empty until the first refresh";

    ASSERT_EQ(refresher_->Refresh(0), WBEM_S_NO_ERROR);
    // The second refresh tells updated values from fresh ones: Count must be 2 in each instance
    // below, and the enum must still hold four objects, not eight.
    ASSERT_EQ(refresher_->Refresh(0), WBEM_S_NO_ERROR);
    IWbemObjectAccess* objects[4] = {};
    // Room for three is too little for four. The call fails but sets count to 4, the size that the
    // next call uses.
    EXPECT_EQ(first->GetObjects(0, 3, objects, &count), WBEM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(first->GetObjects(0, 4, objects, &count), WBEM_S_NO_ERROR);
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(NameOf(objects[i]), std::u16string(1, static_cast<char16_t>(u'0' + i)));
        EXPECT_EQ(CountOf(objects[i]), 2u);
        // GetObjects hands out a reference with each pointer, and the caller has to release it.
        objects[i]->Release();
    }
    std::lock_guard<std::mutex> guard(Mu());
    EXPECT_EQ(C().refreshes, 2);
}

TEST_F(RefresherTest, AddObjectByPathHandsTheProviderATemplateWithItsKey) {
    Ptr<IWbemClassObject> object;
    long id = 0;
    ASSERT_EQ(config_->AddObjectByPath(services_.get(), u"Test_Perf.Name=\"2\"", 0, nullptr, &object, &id),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(refresher_->Refresh(0), WBEM_S_NO_ERROR);
    Ptr<IWbemObjectAccess> access;
    ASSERT_EQ(object->QueryInterface(IID_IWbemObjectAccess, access.out()), S_OK);
    EXPECT_EQ(NameOf(object.get()), u"2");
    // There was one refresh, so Count is 1. The object was handed out before it, which is why the
    // caller need not fetch it again.
    EXPECT_EQ(CountOf(access.get()), 1u) << "the refresh updated the object handed out";
    {
        std::lock_guard<std::mutex> guard(Mu());
        // The provider saw exactly one template, and its key was already filled in from the path.
        EXPECT_EQ(C().templateNames, std::vector<std::u16string>{u"2"});
    }

    struct BadPath {
        const char16_t* path;
        HRESULT expected;
    };
    // The first three fail as paths: no key at all, a property that is not the key, and a key
    // without a value. The last is well formed, so the missing class is what gets reported.
    for (const BadPath& b : {BadPath{u"Test_Perf", WBEM_E_INVALID_OBJECT_PATH},
                             BadPath{u"Test_Perf.Count=3", WBEM_E_INVALID_OBJECT_PATH},
                             BadPath{u"Test_Perf.Name=", WBEM_E_INVALID_OBJECT_PATH},
                             BadPath{u"No_Such.Name=\"1\"", WBEM_E_INVALID_CLASS}}) {
        Ptr<IWbemClassObject> none;
        long noId = 0;
        EXPECT_EQ(config_->AddObjectByPath(services_.get(), b.path, 0, nullptr, &none, &noId), b.expected);
    }
}

TEST_F(RefresherTest, RemoveStopsRefreshingWithTheProvidersId) {
    Ptr<IWbemHiPerfEnum> hiPerfEnum;
    long enumId = 0, objectId = 0;
    ASSERT_EQ(config_->AddEnum(services_.get(), u"Test_Perf", 0, nullptr, &hiPerfEnum, &enumId),
              WBEM_S_NO_ERROR);
    Ptr<IWbemClassObject> object;
    ASSERT_EQ(
        config_->AddObjectByPath(services_.get(), u"Test_Perf.Name=\"0\"", 0, nullptr, &object, &objectId),
        WBEM_S_NO_ERROR);
    // The object goes first although it was added last. The provider must therefore see its own
    // ids in the order 11, 10, which shows that each client id is matched to the right provider
    // id.
    ASSERT_EQ(config_->Remove(objectId, 0), WBEM_S_NO_ERROR);
    ASSERT_EQ(config_->Remove(enumId, 0), WBEM_S_NO_ERROR);
    // An id is gone once it has been removed, so removing it again is an error and does not reach
    // the provider a second time.
    EXPECT_EQ(config_->Remove(enumId, 0), WBEM_E_NOT_FOUND);
    std::lock_guard<std::mutex> guard(Mu());
    // The provider numbered the enum 10 and the object 11.
    EXPECT_EQ(C().stopped, (std::vector<long>{11, 10}));
}

TEST_F(RefresherTest, WhatIsNotAHiPerfClassIsNotRefreshed) {
    Ptr<IWbemServices> wmi;
    ASSERT_EQ(Connect(u"root\\wmi", &wmi), WBEM_S_NO_ERROR);
    Ptr<IWbemHiPerfEnum> e;
    long id = 0;
    // This class does exist in its namespace but has no hi-perf provider, so the answer differs
    // from WBEM_E_INVALID_CLASS for an unknown name below.
    EXPECT_EQ(config_->AddEnum(wmi.get(), u"DSM_QueryLBPolicy", 0, nullptr, &e, &id), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(config_->AddEnum(services_.get(), u"No_Such", 0, nullptr, &e, &id), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(config_->AddEnum(nullptr, u"Test_Perf", 0, nullptr, &e, &id), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(config_->AddObjectByTemplate(services_.get(), nullptr, 0, nullptr, nullptr, &id),
              WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(config_->AddRefresher(refresher_.get(), 0, &id), WBEM_E_NOT_SUPPORTED);
}

// Runs on WmiTest alone, as the enum is filled by hand here and no provider takes part.
TEST_F(WmiTest, HiPerfEnumAddsRemovesAndHandsOutAsTold) {
    Ptr<IWbemHiPerfEnum> e;
    ASSERT_EQ(ostrelwmi::CreateHiPerfEnum(&e), WBEM_S_NO_ERROR);
    ostrelwmi::ClassDef def;
    def.name = u"Test_Enum";
    def.properties = {{u"Name", CIM_STRING, true, u""}};
    Ptr<IWbemClassObject> cls;
    ASSERT_EQ(ostrelwmi::CreateClassObject(def, &cls), WBEM_S_NO_ERROR);
    IWbemObjectAccess* objects[3] = {};
    for (auto& o : objects) {
        IWbemClassObject* instance = nullptr;
        cls->SpawnInstance(0, &instance);
        // QueryInterface adds a reference of its own, so after the Release below each entry of
        // objects holds exactly one. The test keeps these to the end, which lets it compare
        // pointers after the enum has dropped its own.
        instance->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&o));
        instance->Release();
    }
    long ids[3] = {5, 6, 7};
    ASSERT_EQ(e->AddObjects(0, 3, ids, objects), WBEM_S_NO_ERROR);
    // Id 5 is already in the enum, and an id can be there only once.
    EXPECT_EQ(e->AddObjects(0, 1, ids, objects), WBEM_E_ALREADY_EXISTS);
    long gone[2] = {6, 99};
    EXPECT_EQ(e->RemoveObjects(0, 2, gone), WBEM_E_NOT_FOUND) << "nothing removed when one id is unknown";
    ULONG count = 0;
    e->GetObjects(0, 0, nullptr, &count);
    EXPECT_EQ(count, 3u);
    // The count of 1 takes only the first entry of gone, id 6. The objects with ids 5 and 7 remain
    // and keep their order, so out holds objects[0] and objects[2].
    ASSERT_EQ(e->RemoveObjects(0, 1, gone), WBEM_S_NO_ERROR);
    IWbemObjectAccess* out[3] = {};
    ASSERT_EQ(e->GetObjects(0, 3, out, &count), WBEM_S_NO_ERROR);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0], objects[0]);
    EXPECT_EQ(out[1], objects[2]);
    out[0]->Release();
    out[1]->Release();
    ASSERT_EQ(e->RemoveAll(0), WBEM_S_NO_ERROR);
    e->GetObjects(0, 0, nullptr, &count);
    EXPECT_EQ(count, 0u);
    // The flags must be 0; this is refused even though there are no objects to add.
    EXPECT_EQ(e->AddObjects(1, 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    for (auto* o : objects)
        o->Release();
}

// Queries and refreshes from several threads at once, each with its own
// refresher, over one provider (run under ThreadSanitizer).
TEST_F(ProviderTest, ConcurrentQueriesAndRefreshes) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    // Worker threads only count what went wrong, and the main thread checks the total once they
    // have all ended.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread enters COM for itself. The block that follows makes its interface
            // pointers go out of scope before the CoUninitialize at the end of the thread.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                Ptr<IWbemServices> services;
                Connect(u"root\\cimv2", &services);
                Ptr<IWbemRefresher> refresher;
                CoCreateInstance(CLSID_WbemRefresher, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemRefresher,
                                 refresher.out());
                Ptr<IWbemConfigureRefresher> config;
                refresher->QueryInterface(IID_IWbemConfigureRefresher, config.out());
                Ptr<IWbemHiPerfEnum> e;
                long id = 0;
                if (config->AddEnum(services.get(), u"Test_Perf", 0, nullptr, &e, &id) != WBEM_S_NO_ERROR)
                    ++failures;
                for (int r = 0; r < kRounds; ++r) {
                    // Threads 0 and 2 query as well as refresh, while 1 and 3 only refresh, so
                    // both kinds of call overlap on the one provider.
                    if (t % 2 == 0) {
                        Ptr<IEnumWbemClassObject> results;
                        if (Query(services.get(), u"SELECT * FROM Test_Perf", &results) != WBEM_S_NO_ERROR)
                            ++failures;
                    }
                    if (refresher->Refresh(0) != WBEM_S_NO_ERROR)
                        ++failures;
                    IWbemObjectAccess* objects[4] = {};
                    ULONG count = 0;
                    // Four places are enough for the provider's four instances. The check for null
                    // matters when AddEnum failed above: the failure has been counted, and the
                    // loop goes on without an enum.
                    if (e.get() != nullptr && e->GetObjects(0, 4, objects, &count) == WBEM_S_NO_ERROR)
                        for (ULONG i = 0; i < count; ++i) {
                            objects[i]->Lock(0);
                            long handle = 0;
                            unsigned long long q = 0;
                            objects[i]->GetPropertyHandle(u"Count", nullptr, &handle);
                            objects[i]->ReadQWORD(handle, &q);
                            objects[i]->Unlock(0);
                            objects[i]->Release();
                        }
                }
                config->Remove(id, 0);
            }
            CoUninitialize();
        });
    // The threads use failures by reference, so all of them must have ended before it is read and
    // before this function returns.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard<std::mutex> guard(Mu());
    EXPECT_EQ(C().created, 1) << "one provider for the class, whatever the threads";
    // Each thread has its own client refresher, and the provider makes one refresher for each of
    // those. With 20 rounds in each of 4 threads, refreshes must come to exactly 80; a lost or
    // doubled one would show.
    EXPECT_EQ(C().refreshersMade, kThreads);
    EXPECT_EQ(C().refreshes, kThreads * kRounds);
}

} // namespace

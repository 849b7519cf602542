// The provider in the tests' own process, over platform/wmi's objects: the
// class defined from the module's definition file on a machine root of the
// test's, a namespace, the sinks WMI would pass, and the tests' control
// device standing in for the driver.
#pragma once

#include "fake_control_device.h"
#include "perf_fixture.h"

#include "QVXHiPerfProvider.h"

#include <objbase.h>
#include <ostrelwmi.h>
#include <wbemprov.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace perftest {

// What QueryInstances indicated and how it ended.  Lives on the test's
// stack: references to it are not counted.
class CollectingSink : public IWbemObjectSink {
public:
    ~CollectingSink() { Clear(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWbemObjectSink)) {
            *ppv = static_cast<IWbemObjectSink*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override {
        for (long i = 0; i < count; ++i) {
            objects[i]->AddRef();
            indicated.push_back(objects[i]);
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR, IWbemClassObject*) override {
        statusCalls++;
        statusFlags = flags;
        statusResult = result;
        return WBEM_S_NO_ERROR;
    }
    void Clear() {
        for (IWbemClassObject* o : indicated)
            o->Release();
        indicated.clear();
        statusCalls = 0;
    }

    std::vector<IWbemClassObject*> indicated;
    int statusCalls = 0;
    long statusFlags = -1;
    HRESULT statusResult = -1;
};

class InitSink : public IWbemProviderInitSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG lStatus, LONG) override {
        status = lStatus;
        return WBEM_S_NO_ERROR;
    }
    LONG status = -1;
};

// The class definition the module installs, from its file.
inline ostrelwmi::ClassDef PerfClassDefinition() {
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tools/qvxpathperfplugin/Win32_OstrelPerf.wmi");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ostrelwmi::ClassDef> classes;
    std::string error;
    EXPECT_EQ(ostrelwmi::ParseDefinitions(text.str(), &classes, &error), WBEM_S_NO_ERROR) << error;
    EXPECT_EQ(classes.size(), 1u);
    return classes.empty() ? ostrelwmi::ClassDef{} : classes[0];
}

// Its helpers are public, for the rows of case tables.
class ProviderTest : public MachineRootTest {
public:
    void SetUp() override {
        MachineRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        g_lNameHandle.store(0);
        g_lNextRefreshableId.store(PERF_FIRST_OBJECT_ID);
        g_pControlDevice = device_.Calls();
        Define(PerfClassDefinition());
    }

    void TearDown() override {
        for (IWbemHiPerfProvider* p : providers_)
            p->Release();
        providers_.clear();
        if (namespace_ != nullptr)
            namespace_->Release();
        namespace_ = nullptr;
        CoUninitialize();
        g_pControlDevice = &g_ControlDevice;
        MachineRootTest::TearDown();
    }

    // (Re)defines the class in the repository and connects root\cimv2.
    void Define(const ostrelwmi::ClassDef& definition) {
        ASSERT_EQ(ostrelwmi::DefineClass(definition), WBEM_S_NO_ERROR);
        if (namespace_ != nullptr)
            return;
        IWbemLocator* locator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  S_OK);
        BSTR name = SysAllocString(u"root\\cimv2");
        EXPECT_EQ(locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &namespace_),
                  WBEM_S_NO_ERROR);
        SysFreeString(name);
        locator->Release();
    }

    // A new provider object, initialized as WMI does; the test holds it
    // until its end (or Drop).
    IWbemHiPerfProvider* NewProvider(HRESULT expected = WBEM_S_NO_ERROR) {
        CComObject<CQVXHiPerfProvider>* object = nullptr;
        EXPECT_EQ(CComObject<CQVXHiPerfProvider>::CreateInstance(&object), S_OK);
        IWbemProviderInit* init = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IWbemProviderInit, reinterpret_cast<void**>(&init)), S_OK);
        InitSink sink;
        char16_t nameSpace[] = u"root\\cimv2";
        EXPECT_EQ(init->Initialize(nullptr, 0, nameSpace, nullptr, namespace_, nullptr, &sink), expected);
        if (expected == WBEM_S_NO_ERROR) {
            EXPECT_EQ(sink.status, WBEM_S_INITIALIZED);
        }
        IWbemHiPerfProvider* provider = nullptr;
        EXPECT_EQ(init->QueryInterface(IID_IWbemHiPerfProvider, reinterpret_cast<void**>(&provider)), S_OK);
        init->Release();
        providers_.push_back(provider);
        return provider;
    }

    // Releases every provider the test holds.
    void DropProviders() {
        for (IWbemHiPerfProvider* p : providers_)
            p->Release();
        providers_.clear();
    }

    IWbemRefresher* NewRefresher(IWbemHiPerfProvider* provider) {
        IWbemRefresher* refresher = nullptr;
        EXPECT_EQ(provider->CreateRefresher(namespace_, 0, &refresher), WBEM_S_NO_ERROR);
        return refresher;
    }

    IWbemClassObject* ClassObject() {
        IWbemClassObject* cls = nullptr;
        BSTR name = SysAllocString(g_wszPerfClassName);
        EXPECT_EQ(namespace_->GetObject(name, 0, nullptr, &cls, nullptr), WBEM_S_NO_ERROR);
        SysFreeString(name);
        return cls;
    }

    // A template as WMI makes one for a path: an instance whose key is set.
    IWbemObjectAccess* Template(const char16_t* name) {
        IWbemClassObject* cls = ClassObject();
        IWbemClassObject* instance = nullptr;
        EXPECT_EQ(cls->SpawnInstance(0, &instance), WBEM_S_NO_ERROR);
        cls->Release();
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(name);
        EXPECT_EQ(instance->Put(u"Name", 0, &v, 0), WBEM_S_NO_ERROR);
        VariantClear(&v);
        IWbemObjectAccess* access = nullptr;
        EXPECT_EQ(instance->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access)), S_OK);
        instance->Release();
        return access;
    }

    // The key and the six counters of an object, read as a consumer does.
    struct Values {
        std::u16string name;
        unsigned long long counters[PERF_COUNTER_COUNT] = {}; // as ReadQWORD gives them
    };
    static Values Read(IWbemClassObject* object) {
        Values values;
        IWbemObjectAccess* access = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access)), S_OK);
        if (access == nullptr)
            return values;
        long handle = 0;
        EXPECT_EQ(access->GetPropertyHandle(u"Name", nullptr, &handle), WBEM_S_NO_ERROR);
        char16_t text[32] = {};
        long bytes = 0;
        EXPECT_EQ(access->ReadPropertyValue(handle, sizeof(text), &bytes, reinterpret_cast<BYTE*>(text)),
                  WBEM_S_NO_ERROR);
        values.name = text;
        for (int i = 0; i < PERF_COUNTER_COUNT; ++i) {
            EXPECT_EQ(access->GetPropertyHandle(g_PerfPropertyNames[i], nullptr, &handle), WBEM_S_NO_ERROR);
            EXPECT_EQ(access->ReadQWORD(handle, &values.counters[i]), WBEM_S_NO_ERROR);
        }
        access->Release();
        return values;
    }

    static std::u16string Name(IWbemClassObject* object) { return Read(object).name; }

    FakeControlDevice& Device() { return device_; }
    IWbemServices* Namespace() { return namespace_; }
    void Redefine(const ostrelwmi::ClassDef& definition) { Define(definition); }

    // An empty enumerator, as WMI hands one to CreateRefreshableEnum.
    IWbemHiPerfEnum* NewEnum() {
        IWbemHiPerfEnum* perfEnum = nullptr;
        EXPECT_EQ(ostrelwmi::CreateHiPerfEnum(&perfEnum), WBEM_S_NO_ERROR);
        return perfEnum;
    }

    // Waits for a poll that began after the path count was known.
    void Settle() { ASSERT_TRUE(device_.WaitForPolls(device_.Polls() + 2)); }

protected:
    FakeControlDevice device_;
    IWbemServices* namespace_ = nullptr;
    std::vector<IWbemHiPerfProvider*> providers_;
};

} // namespace perftest

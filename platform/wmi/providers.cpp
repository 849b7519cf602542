// COM providers: created on the first use of one of their classes, kept one
// per process and class, and released when COM ends in the process. A
// query collects what the provider indicates until its SetStatus.
#include "wmi_internal.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace ostrelwmi {

namespace {

// How long a query waits for a provider that returned from QueryInstances
// without its final SetStatus.
constexpr auto kStatusWait = std::chrono::seconds(30);

// Initialize's sink: what the provider answered, if anything.
class InitSink final : public ComObject<IWbemProviderInitSink> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IWbemProviderInitSink>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG lStatus, LONG) override {
        std::lock_guard<std::mutex> guard(mu_);
        status_ = lStatus;
        answered_ = true;
        return WBEM_S_NO_ERROR;
    }
    bool Initialized() {
        std::lock_guard<std::mutex> guard(mu_);
        return answered_ && status_ == WBEM_S_INITIALIZED;
    }

private:
    std::mutex mu_;
    bool answered_ = false;
    LONG status_ = 0;
};

// A query's sink: the objects indicated until SetStatus(WBEM_STATUS_COMPLETE).
class QuerySink final : public ComObject<IWbemObjectSink> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IWbemObjectSink>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE Indicate(long lObjectCount, IWbemClassObject** apObjArray) override {
        if (lObjectCount < 0 || (lObjectCount > 0 && apObjArray == nullptr))
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        if (done_)
            return WBEM_E_INVALID_OPERATION;
        for (long i = 0; i < lObjectCount; ++i) {
            if (apObjArray[i] == nullptr)
                continue;
            apObjArray[i]->AddRef();
            objects_.push_back(apObjArray[i]);
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(long lFlags, HRESULT hResult, BSTR, IWbemClassObject*) override {
        if (lFlags != WBEM_STATUS_COMPLETE)
            return WBEM_S_NO_ERROR; // progress
        std::lock_guard<std::mutex> guard(mu_);
        if (!done_) {
            done_ = true;
            result_ = hResult;
            changed_.notify_all();
        }
        return WBEM_S_NO_ERROR;
    }
    // The objects and the final status, once it came (or the wait ended).
    HRESULT Take(std::vector<IWbemClassObject*>* out) {
        std::unique_lock<std::mutex> guard(mu_);
        if (!changed_.wait_for(guard, kStatusWait, [&] { return done_; })) {
            done_ = true;
            result_ = WBEM_E_PROVIDER_FAILURE;
        }
        out->insert(out->end(), objects_.begin(), objects_.end());
        objects_.clear();
        return result_;
    }

private:
    ~QuerySink() override { ReleaseAll(&objects_); }

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<IWbemClassObject*> objects_;
    bool done_ = false;
    HRESULT result_ = WBEM_S_NO_ERROR;
};

struct Providers {
    std::mutex mu; // the map; held while one provider is made, so one per class
    std::map<std::u16string, IWbemHiPerfProvider*> byClass; // "namespace:class" (lower case)
    bool hooked = false;
};

Providers& P() {
    static Providers* providers = new Providers; // lives as long as any module may call in
    return *providers;
}

std::u16string KeyOf(const ClassDef& def) {
    std::u16string key = def.nameSpace + u":" + def.name;
    for (char16_t& c : key)
        if (c >= u'A' && c <= u'Z')
            c = c - u'A' + u'a';
    return key;
}

// COM ends in the process: the providers go (their modules may then unload).
void ReleaseProviders(void*) {
    std::map<std::u16string, IWbemHiPerfProvider*> providers;
    {
        std::lock_guard<std::mutex> guard(P().mu);
        providers.swap(P().byClass);
        P().hooked = false;
    }
    for (auto& [key, provider] : providers)
        provider->Release();
}

HRESULT CreateProvider(const ClassDef& def, IWbemHiPerfProvider** out) {
    IWbemProviderInit* init = nullptr;
    HRESULT hr = CoCreateInstance(def.provider, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemProviderInit,
                                  reinterpret_cast<void**>(&init));
    if (FAILED(hr) || init == nullptr)
        return WBEM_E_PROVIDER_LOAD_FAILURE;
    IWbemServices* services = nullptr;
    NewServices(def.nameSpace, &services);
    auto* sink = new InitSink;
    std::u16string nameSpace = def.nameSpace;
    hr = init->Initialize(nullptr, 0, nameSpace.data(), nullptr, services, nullptr, sink);
    bool initialized = SUCCEEDED(hr) && sink->Initialized();
    sink->Release();
    services->Release();
    IWbemHiPerfProvider* provider = nullptr;
    if (initialized)
        init->QueryInterface(IID_IWbemHiPerfProvider, reinterpret_cast<void**>(&provider));
    init->Release();
    if (provider == nullptr)
        return WBEM_E_PROVIDER_LOAD_FAILURE;
    *out = provider;
    return WBEM_S_NO_ERROR;
}

} // namespace

HRESULT GetHiPerfProvider(const ClassDef& def, IWbemHiPerfProvider** provider) {
    std::u16string key = KeyOf(def);
    std::lock_guard<std::mutex> guard(P().mu);
    auto it = P().byClass.find(key);
    if (it == P().byClass.end()) {
        IWbemHiPerfProvider* made = nullptr;
        HRESULT hr = CreateProvider(def, &made);
        if (FAILED(hr))
            return hr;
        if (!P().hooked) {
            OstrelComAddUninitializeHook(ReleaseProviders, nullptr);
            P().hooked = true;
        }
        it = P().byClass.emplace(key, made).first;
    }
    it->second->AddRef();
    *provider = it->second;
    return WBEM_S_NO_ERROR;
}

HRESULT QueryProvider(const ClassDef& def, std::vector<IWbemClassObject*>* instances) {
    IWbemHiPerfProvider* provider = nullptr;
    HRESULT hr = GetHiPerfProvider(def, &provider);
    if (FAILED(hr))
        return hr;
    IWbemServices* services = nullptr;
    NewServices(def.nameSpace, &services);
    auto* sink = new QuerySink;
    std::u16string className = def.name;
    hr = provider->QueryInstances(services, className.data(), 0, nullptr, sink);
    if (SUCCEEDED(hr))
        hr = sink->Take(instances);
    sink->Release();
    services->Release();
    provider->Release();
    return hr;
}

} // namespace ostrelwmi

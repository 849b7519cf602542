/*
 * Serves Test_Perf through reference-counted COM objects: GetClassObject makes a Factory, the
 * Factory a Provider, and the Provider makes Refreshers that hold the objects and enumerators to
 * be refreshed. A query spawns four fresh instances and writes the current refresh count into
 * them; Refresh raises that count and writes it into what its Refresher holds. The knobs and call
 * counts are shared by the process and used under Mu(), while a Refresher's maps are guarded by
 * its own mu. Refresh takes Mu() while holding mu, so code that holds Mu() must not wait for mu.
 */
#include "fake_provider.h"

#include <com_internal.h>
#include <ostrelwmi.h>

#include "wmi_internal.h"

#include <map>

namespace fakeprovider {

namespace {

template <class... Interfaces> using Object = ostrelwmi::ComObject<Interfaces...>;

template <class T> bool Is(REFIID riid) {
    return IsEqualGUID(riid, __uuidof(T));
}

// Appends four instances to out, each with one reference that the caller must release. If the
// class cannot be fetched, out stays as it was.
HRESULT Instances(IWbemServices* ns, std::vector<IWbemObjectAccess*>* out) {
    BSTR name = SysAllocString(u"Test_Perf");
    IWbemClassObject* cls = nullptr;
    HRESULT hr = ns->GetObject(name, 0, nullptr, &cls, nullptr);
    SysFreeString(name);
    if (FAILED(hr))
        return hr;
    for (int i = 0; i < 4; ++i) {
        IWbemClassObject* instance = nullptr;
        cls->SpawnInstance(0, &instance);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        std::u16string text(1, static_cast<char16_t>(u'0' + i));
        v.bstrVal = SysAllocString(text.c_str());
        instance->Put(u"Name", 0, &v, 0);
        VariantClear(&v);
        IWbemObjectAccess* access = nullptr;
        instance->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access));
        instance->Release();
        out->push_back(access);
    }
    cls->Release();
    return WBEM_S_NO_ERROR;
}

class Refresher final : public Object<IWbemRefresher> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IWbemRefresher>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE Refresh(long) override {
        // Held to the end, so StopRefreshing cannot release an object while it is being written.
        std::lock_guard<std::mutex> guard(mu);
        int refreshes;
        {
            // The count belongs to the process, not to this refresher: with two of them, one
            // writes 1 and the other then writes 2.
            std::lock_guard<std::mutex> calls(Mu());
            refreshes = ++C().refreshes;
        }
        for (auto& [id, e] : enums) {
            // An enumerator is filled at its first refresh, not when it is registered. Later
            // rounds write new values into the same objects.
            if (e.second.empty()) {
                Instances(ns, &e.second);
                std::vector<long> ids = {0, 1, 2, 3};
                e.first->AddObjects(0, 4, ids.data(), e.second.data());
            }
            for (IWbemObjectAccess* o : e.second)
                Write(o, refreshes);
        }
        for (auto& [id, o] : objects)
            Write(o, refreshes);
        return WBEM_S_NO_ERROR;
    }
    // Looks the handle up by name, so it works in whatever order the class declares its
    // properties. Static because QueryInstances uses it without a Refresher.
    static void Write(IWbemObjectAccess* o, int value) {
        long handle = 0;
        o->GetPropertyHandle(u"Count", nullptr, &handle);
        o->Lock(0);
        o->WriteQWORD(handle, static_cast<unsigned long long>(value));
        o->Unlock(0);
    }

    std::mutex mu;
    // An owned reference that CreateRefresher sets right after construction; the destructor
    // releases it without a null check.
    IWbemServices* ns = nullptr;
    // One counter for both maps, so an id is found in at most one of them.
    long nextId = 10;
    std::map<long, std::pair<IWbemHiPerfEnum*, std::vector<IWbemObjectAccess*>>> enums;
    std::map<long, IWbemObjectAccess*> objects;

private:
    ~Refresher() override {
        for (auto& [id, e] : enums) {
            e.first->Release();
            for (IWbemObjectAccess* o : e.second)
                o->Release();
        }
        for (auto& [id, o] : objects)
            o->Release();
        ns->Release();
    }
};

class Provider final : public Object<IWbemProviderInit, IWbemHiPerfProvider> {
public:
    Provider() {
        std::lock_guard<std::mutex> guard(Mu());
        ++C().created;
    }
    // With two interface bases, a request for IUnknown must give the same pointer each time, here
    // the IWbemProviderInit one, since COM tells objects apart by it. The knob is read at each
    // call, so a change also affects a provider that already exists.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        bool hiPerf;
        {
            std::lock_guard<std::mutex> guard(Mu());
            hiPerf = K().hiPerf;
        }
        if (Is<IUnknown>(riid) || Is<IWbemProviderInit>(riid))
            *ppv = static_cast<IWbemProviderInit*>(this);
        else if (hiPerf && Is<IWbemHiPerfProvider>(riid))
            *ppv = static_cast<IWbemHiPerfProvider*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices*, IWbemContext*,
                                         IWbemProviderInitSink* sink) override {
        // Copied so that the sink is called without Mu(), which is not recursive and would block
        // if the call led back into this provider.
        Knobs k;
        {
            std::lock_guard<std::mutex> guard(Mu());
            ++C().initialized;
            k = K();
        }
        if (k.answerInit)
            sink->SetStatus(k.initStatus, 0);
        return k.initResult;
    }

    HRESULT STDMETHODCALLTYPE QueryInstances(IWbemServices* ns, WCHAR* wszClass, long, IWbemContext*,
                                             IWbemObjectSink* sink) override {
        // Read, not raised: a query shows the refreshes so far, 0 when there were none.
        int refreshes;
        {
            std::lock_guard<std::mutex> guard(Mu());
            ++C().queries;
            refreshes = C().refreshes;
        }
        if (std::u16string(wszClass) != u"Test_Perf")
            return WBEM_E_INVALID_CLASS;
        std::vector<IWbemObjectAccess*> instances;
        HRESULT hr = Instances(ns, &instances);
        for (IWbemObjectAccess* o : instances) {
            Refresher::Write(o, refreshes);
            IWbemClassObject* object = o;
            sink->Indicate(1, &object);
            o->Release();
        }
        // A failure to make the instances reaches the sink as the final status, while the method
        // itself returns success.
        sink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE CreateRefresher(IWbemServices* ns, long, IWbemRefresher** out) override {
        {
            std::lock_guard<std::mutex> guard(Mu());
            ++C().refreshersMade;
        }
        auto* r = new Refresher;
        ns->AddRef();
        r->ns = ns;
        *out = r;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE CreateRefreshableObject(IWbemServices*, IWbemObjectAccess* templ,
                                                      IWbemRefresher* refresher, long, IWbemContext*,
                                                      IWbemObjectAccess** out, long* id) override {
        VARIANT name;
        VariantInit(&name);
        templ->Get(u"Name", 0, &name, nullptr, nullptr);
        {
            std::lock_guard<std::mutex> guard(Mu());
            C().templateNames.emplace_back(name.vt == VT_BSTR ? name.bstrVal : u"(none)");
        }
        VariantClear(&name);
        auto* r = static_cast<Refresher*>(refresher);
        IWbemClassObject* copy = nullptr;
        // Refreshes write into a clone, so the caller's template keeps its values.
        templ->Clone(&copy);
        copy->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(out));
        copy->Release();
        // QueryInterface gave the caller's reference. The map needs a second one, which
        // StopRefreshing or the destructor releases.
        std::lock_guard<std::mutex> guard(r->mu);
        (*out)->AddRef();
        *id = r->nextId++;
        r->objects[*id] = *out;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE StopRefreshing(IWbemRefresher* refresher, long id, long) override {
        {
            std::lock_guard<std::mutex> guard(Mu());
            // Noted before the lookup, so ids that turn out unknown are listed too.
            C().stopped.push_back(id);
        }
        auto* r = static_cast<Refresher*>(refresher);
        std::lock_guard<std::mutex> guard(r->mu);
        // The entry is erased along with its references, so a second call with the same id gets
        // WBEM_E_INVALID_PARAMETER and the destructor releases nothing twice.
        if (auto it = r->objects.find(id); it != r->objects.end()) {
            it->second->Release();
            r->objects.erase(it);
        } else if (auto e = r->enums.find(id); e != r->enums.end()) {
            e->second.first->RemoveAll(0);
            e->second.first->Release();
            for (IWbemObjectAccess* o : e->second.second)
                o->Release();
            r->enums.erase(e);
        } else {
            return WBEM_E_INVALID_PARAMETER;
        }
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE CreateRefreshableEnum(IWbemServices*, LPCWSTR, IWbemRefresher* refresher, long,
                                                    IWbemContext*, IWbemHiPerfEnum* hiPerfEnum,
                                                    long* id) override {
        {
            std::lock_guard<std::mutex> guard(Mu());
            ++C().enums;
        }
        auto* r = static_cast<Refresher*>(refresher);
        std::lock_guard<std::mutex> guard(r->mu);
        // The refresher keeps this reference. The instance list starts empty, which makes the next
        // Refresh fill it.
        hiPerfEnum->AddRef();
        *id = r->nextId++;
        r->enums[*id] = {hiPerfEnum, {}};
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE GetObjects(IWbemServices*, long, IWbemObjectAccess**, long,
                                         IWbemContext*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    ~Provider() override {
        std::lock_guard<std::mutex> guard(Mu());
        ++C().destroyed;
    }
};

class Factory final : public Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IClassFactory>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        {
            // The block ends before new Provider, whose constructor locks Mu() itself and would
            // deadlock.
            std::lock_guard<std::mutex> guard(Mu());
            if (K().failCreate)
                return E_FAIL;
        }
        auto* p = new Provider;
        HRESULT hr = p->QueryInterface(riid, ppv);
        // Drops the reference from creation: the one in ppv keeps the object alive, and if
        // QueryInterface failed, this destroys it.
        static_cast<IWbemProviderInit*>(p)->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

} // namespace

HRESULT GetClassObject(REFCLSID, REFIID riid, LPVOID* ppv) {
    auto* f = new Factory;
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

int LiveObjects() {
    std::lock_guard<std::mutex> guard(Mu());
    return C().created - C().destroyed;
}

std::mutex& Mu() {
    // Built at first use, so static initializers in other source files can call this in whatever
    // order they run.
    static std::mutex mu;
    return mu;
}

Knobs& K() {
    static Knobs knobs;
    return knobs;
}

Calls& C() {
    static Calls calls;
    return calls;
}

// Call it when no provider is alive: one made before and destroyed after would leave LiveObjects
// at -1.
void Reset() {
    std::lock_guard<std::mutex> guard(Mu());
    K() = Knobs{};
    C() = Calls{};
}

ostrelwmi::ClassDef Definition() {
    ostrelwmi::ClassDef def;
    def.nameSpace = u"root\\cimv2";
    def.name = u"Test_Perf";
    def.provider = CLSID_FakeProvider;
    def.hiPerf = true;
    def.properties = {{u"Name", CIM_STRING, true, u""}, {u"Count", CIM_UINT64, false, u""}};
    return def;
}

void Install() {
    // The initializer of a local static runs once, even with several threads, while the definition
    // below is made at each call.
    static const bool registered = [] {
        OstrelComRegisterBuiltinClass(CLSID_FakeProvider, GetClassObject);
        return true;
    }();
    (void)registered;
    ostrelwmi::DefineClass(Definition());
}

} // namespace fakeprovider

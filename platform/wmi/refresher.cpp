// The client refresher (CLSID_WbemRefresher) and the hi-perf enumerator
// WMI hands a provider. The refresher asks each provider for a refresher of
// its own once, adds enumerations and objects to it, and refreshes them.
#include "wmi_internal.h"

#include <map>
#include <mutex>

namespace ostrelwmi {

namespace {

// A list of (id, object) pairs that hands objects from a provider to the client:
// Refresher::AddEnum passes a new one to the provider's CreateRefreshableEnum and returns the same
// one to its caller. The list owns one reference to each object it holds. The four list methods
// take mu_, so they can be called from different threads, and both Add and Remove check the whole
// request before they change anything.
class HiPerfEnum final : public ComObject<IWbemHiPerfEnum> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IWbemHiPerfEnum>(riid, ppv);
    }

    // Nothing is added unless everything can be: no null object, no id
    // given twice or already there.
    HRESULT STDMETHODCALLTYPE AddObjects(long lFlags, ULONG uNumObjects, long* apIds,
                                         IWbemObjectAccess** apObj) override {
        if (lFlags != 0 || (uNumObjects > 0 && (apIds == nullptr || apObj == nullptr)))
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        // This pass only checks. Ids {5, 7, 5} fail at i = 2 because j = 0 holds the same id, and
        // the list is still as it was. The lock stays held into the second pass, so no other call
        // can add one of these ids in between.
        for (ULONG i = 0; i < uNumObjects; ++i) {
            if (apObj[i] == nullptr)
                return WBEM_E_INVALID_PARAMETER;
            if (Find(apIds[i]) != objects_.end())
                return WBEM_E_ALREADY_EXISTS;
            for (ULONG j = 0; j < i; ++j)
                if (apIds[j] == apIds[i])
                    return WBEM_E_ALREADY_EXISTS;
        }
        for (ULONG i = 0; i < uNumObjects; ++i) {
            apObj[i]->AddRef();
            objects_.push_back({apIds[i], apObj[i]});
        }
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE RemoveObjects(long lFlags, ULONG uNumObjects, long* apIds) override {
        if (lFlags != 0 || (uNumObjects > 0 && apIds == nullptr))
            return WBEM_E_INVALID_PARAMETER;
        // The list's references move here and are released after the lock is dropped. A last
        // Release runs the object's own destruction, and mu_ is not recursive, so a call back into
        // this enumerator from there would otherwise hang.
        std::vector<IWbemObjectAccess*> gone;
        {
            std::lock_guard<std::mutex> guard(mu_);
            // One unknown id refuses the whole request before anything is erased.
            for (ULONG i = 0; i < uNumObjects; ++i)
                if (Find(apIds[i]) == objects_.end())
                    return WBEM_E_NOT_FOUND;
            for (ULONG i = 0; i < uNumObjects; ++i) {
                // The lookup is done again because each erase invalidates iterators into the
                // vector. With {4, 4} and 4 present, both pass the check above, the first erases
                // the entry and the second finds nothing and is skipped.
                auto it = Find(apIds[i]);
                if (it == objects_.end())
                    continue; // the same id twice in the list
                gone.push_back(it->second);
                objects_.erase(it);
            }
        }
        for (IWbemObjectAccess* o : gone)
            o->Release();
        return WBEM_S_NO_ERROR;
    }

    // In the order they were added; a list too short for them all gets none.
    HRESULT STDMETHODCALLTYPE GetObjects(long lFlags, ULONG uNumObjects, IWbemObjectAccess** apObj,
                                         ULONG* puReturned) override {
        if (lFlags != 0 || puReturned == nullptr || (uNumObjects > 0 && apObj == nullptr))
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        *puReturned = static_cast<ULONG>(objects_.size());
        // The count is stored before this test, so a caller whose array is too short learns the
        // size it needs: with 3 objects and room for 2 it gets 3 and WBEM_E_BUFFER_TOO_SMALL.
        // Passing 0 and a null array is thus a way to ask for the count.
        if (uNumObjects < objects_.size())
            return WBEM_E_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < objects_.size(); ++i) {
            // Each returned pointer carries its own reference, which the caller must release.
            objects_[i].second->AddRef();
            apObj[i] = objects_[i].second;
        }
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE RemoveAll(long lFlags) override {
        if (lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        std::vector<std::pair<long, IWbemObjectAccess*>> gone;
        {
            std::lock_guard<std::mutex> guard(mu_);
            // The swap empties the list under the lock, and the releases follow outside it, as in
            // RemoveObjects.
            gone.swap(objects_);
        }
        for (auto& [id, o] : gone)
            o->Release();
        return WBEM_S_NO_ERROR;
    }

private:
    ~HiPerfEnum() override {
        for (auto& [id, o] : objects_)
            o->Release();
    }
    // Linear search; the caller must hold mu_, and the iterator is good only until the list next
    // changes.
    std::vector<std::pair<long, IWbemObjectAccess*>>::iterator Find(long id) {
        for (auto it = objects_.begin(); it != objects_.end(); ++it)
            if (it->first == id)
                return it;
        return objects_.end();
    }

    std::mutex mu_;
    std::vector<std::pair<long, IWbemObjectAccess*>> objects_;
};

// "CLASS.Key=\"value\"" or "CLASS.Key=123": the class, the key and its value.
bool ParseObjectPath(std::u16string_view path, std::u16string* className, std::u16string* key,
                     std::u16string* value) {
    // The first dot and the first equals sign split the path, so either may occur again inside the
    // value: C.K="a.b=c" gives class C, key K and value a.b=c. A dot found only after the equals
    // sign, an empty class and an empty key are refused.
    size_t dot = path.find(u'.');
    size_t equals = path.find(u'=');
    if (dot == std::u16string_view::npos || equals == std::u16string_view::npos || equals < dot || dot == 0 ||
        equals == dot + 1)
        return false;
    *className = path.substr(0, dot);
    *key = path.substr(dot + 1, equals - dot - 1);
    std::u16string_view v = path.substr(equals + 1);
    if (v.size() >= 2 && v.front() == u'"' && v.back() == u'"') {
        value->clear();
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // A backslash is dropped and the character after it is taken literally, so a\"b
            // between the quotes becomes a"b. The bound keeps the closing quote from being taken
            // as the escaped character.
            if (v[i] == u'\\' && i + 2 < v.size())
                ++i;
            *value += v[i];
        }
        return true;
    }
    if (v.empty())
        return false;
    // An unquoted value must be digits only, so -5 is refused. It stays text; no number is formed
    // here and no range is checked.
    for (char16_t c : v)
        if (c < u'0' || c > u'9')
            return false;
    *value = v;
    return true;
}

// Each add call goes through Prepare, which finds the provider and its refresher, then through the
// provider's create call, then through Keep, which files the result under an id for the client.
// Remove undoes one such entry, while Refresh works on whole provider refreshers and not on
// entries.
class Refresher final : public ComObject<IWbemRefresher, IWbemConfigureRefresher> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        // There are two interface bases, each with its own pointer value, so the casts matter.
        // IUnknown is answered through one fixed base because COM compares IUnknown pointers to
        // tell whether two interfaces belong to the same object.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWbemRefresher))
            *ppv = static_cast<IWbemRefresher*>(this);
        else if (IsEqualGUID(riid, IID_IWbemConfigureRefresher))
            *ppv = static_cast<IWbemConfigureRefresher*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Refresh(long lFlags) override {
        if ((lFlags & ~WBEM_FLAG_REFRESH_NO_AUTO_RECONNECT) != 0)
            return WBEM_E_INVALID_PARAMETER;
        // A copy with its own references lets the providers run without mu_ held, so a slow
        // refresh does not block adds and removes, and a provider may call back into this object.
        std::vector<IWbemRefresher*> refreshers;
        {
            std::lock_guard<std::mutex> guard(mu_);
            for (auto& [provider, refresher] : refreshers_) {
                refresher->AddRef();
                refreshers.push_back(refresher);
            }
        }
        HRESULT result = WBEM_S_NO_ERROR;
        for (IWbemRefresher* r : refreshers) {
            HRESULT hr = r->Refresh(0);
            // The first failure is what the caller sees, but the remaining refreshers are still
            // run.
            if (FAILED(hr) && SUCCEEDED(result))
                result = hr;
            r->Release();
        }
        return result;
    }

    HRESULT STDMETHODCALLTYPE AddObjectByPath(IWbemServices* pNamespace, LPCWSTR wszPath, long lFlags,
                                              IWbemContext*, IWbemClassObject** ppRefreshable,
                                              long* plId) override {
        if (pNamespace == nullptr || wszPath == nullptr || ppRefreshable == nullptr || plId == nullptr ||
            lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        *ppRefreshable = nullptr;
        std::u16string className, key, value;
        if (!ParseObjectPath(wszPath, &className, &key, &value))
            return WBEM_E_INVALID_OBJECT_PATH;
        Target target;
        // On failure Prepare leaves target empty, so there is nothing to release. From here on,
        // every exit must either call target.Release() or hand the references to Keep.
        HRESULT hr = Prepare(pNamespace, className, &target);
        if (FAILED(hr))
            return hr;
        int keyIndex = target.cls->Find(key);
        // The name in the path must be a property of the class and also be marked as a key.
        if (keyIndex < 0 || !target.cls->def.properties[keyIndex].key) {
            target.Release();
            return WBEM_E_INVALID_OBJECT_PATH;
        }
        // The template: an instance of the class with its key set.
        IWbemClassObject* classObject = nullptr;
        IWbemClassObject* instance = nullptr;
        IWbemObjectAccess* templ = nullptr;
        NewClassObject(target.cls, &classObject);
        hr = classObject->SpawnInstance(0, &instance);
        classObject->Release();
        if (SUCCEEDED(hr)) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_BSTR;
            // The key is put as a string even when the path gave bare digits.
            v.bstrVal = SysAllocString(value.c_str());
            hr = instance->Put(target.cls->def.properties[keyIndex].name.c_str(), 0, &v, 0);
            VariantClear(&v);
            if (SUCCEEDED(hr))
                hr = instance->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&templ));
            instance->Release();
        }
        IWbemObjectAccess* refreshable = nullptr;
        long providerId = 0;
        if (SUCCEEDED(hr))
            hr = target.provider->CreateRefreshableObject(pNamespace, templ, target.refresher, 0, nullptr,
                                                          &refreshable, &providerId);
        if (templ != nullptr)
            templ->Release();
        // Success without an object counts as a provider failure, since the pointer is used below.
        if (SUCCEEDED(hr) && refreshable == nullptr)
            hr = WBEM_E_PROVIDER_FAILURE;
        if (FAILED(hr)) {
            target.Release();
            return hr;
        }
        // The client gets another interface of the very object the provider created, so what the
        // provider later writes into it is visible to the client. The reference from the create
        // call is then given up.
        hr = refreshable->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(ppRefreshable));
        refreshable->Release();
        *plId = Keep(target, providerId);
        return hr;
    }

    HRESULT STDMETHODCALLTYPE AddObjectByTemplate(IWbemServices*, IWbemClassObject*, long, IWbemContext*,
                                                  IWbemClassObject**, long*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE AddRefresher(IWbemRefresher*, long, long*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT STDMETHODCALLTYPE Remove(long lId, long lFlags) override {
        if (lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        Item item;
        {
            std::lock_guard<std::mutex> guard(mu_);
            auto it = items_.find(lId);
            if (it == items_.end())
                return WBEM_E_NOT_FOUND;
            // Taking the entry out under the lock means that of two calls with the same id only
            // one reaches the provider; the other gets WBEM_E_NOT_FOUND. The entry's references
            // are dropped even if StopRefreshing fails, so the id is gone either way.
            item = it->second;
            items_.erase(it);
        }
        HRESULT hr = item.provider->StopRefreshing(item.refresher, item.providerId, 0);
        item.provider->Release();
        item.refresher->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE AddEnum(IWbemServices* pNamespace, LPCWSTR wszClassName, long lFlags,
                                      IWbemContext*, IWbemHiPerfEnum** ppEnum, long* plId) override {
        if (pNamespace == nullptr || wszClassName == nullptr || ppEnum == nullptr || plId == nullptr ||
            lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        Target target;
        HRESULT hr = Prepare(pNamespace, wszClassName, &target);
        if (FAILED(hr))
            return hr;
        IWbemHiPerfEnum* hiPerfEnum = nullptr;
        CreateHiPerfEnum(&hiPerfEnum);
        long providerId = 0;
        // The provider gets the class name from the looked-up definition and not the caller's
        // string.
        hr = target.provider->CreateRefreshableEnum(pNamespace, target.cls->def.name.c_str(),
                                                    target.refresher, 0, nullptr, hiPerfEnum, &providerId);
        if (FAILED(hr)) {
            hiPerfEnum->Release();
            target.Release();
            return hr;
        }
        *ppEnum = hiPerfEnum;
        *plId = Keep(target, providerId);
        return WBEM_S_NO_ERROR;
    }

private:
    // What one added object or enumeration refreshes through.
    struct Item {
        IWbemHiPerfProvider* provider = nullptr;
        IWbemRefresher* refresher = nullptr; // the provider's
        // The id the provider chose, which StopRefreshing needs. It is unrelated to the id the
        // client holds, which is the key in items_.
        long providerId = 0;
    };
    // Carries the result of Prepare to Keep. It has no destructor that releases, so the holder
    // must end its references by hand, once.
    struct Target {
        ClassPtr cls;
        IWbemHiPerfProvider* provider = nullptr;
        IWbemRefresher* refresher = nullptr;
        void Release() {
            if (provider != nullptr)
                provider->Release();
            if (refresher != nullptr)
                refresher->Release();
            provider = nullptr;
            refresher = nullptr;
        }
    };

    ~Refresher() override {
        // What is still added stops refreshing with the refresher.
        for (auto& [id, item] : items_) {
            item.provider->StopRefreshing(item.refresher, item.providerId, 0);
            item.provider->Release();
            item.refresher->Release();
        }
        for (auto& [provider, refresher] : refreshers_) {
            refresher->Release();
            provider->Release();
        }
    }

    // The class's provider and this refresher's refresher of it (made once).
    HRESULT Prepare(IWbemServices* services, const std::u16string& className, Target* target) {
        std::u16string nameSpace;
        if (!NamespaceOf(services, &nameSpace))
            return WBEM_E_INVALID_PARAMETER;
        if (FindBuiltinClass(nameSpace.c_str(), className.c_str()) != nullptr)
            return WBEM_E_NOT_SUPPORTED; // built-in classes are queried, not refreshed
        ClassDef def;
        HRESULT hr = LookupClass(nameSpace, className, &def);
        if (FAILED(hr))
            return hr;
        if (!def.hiPerf)
            return WBEM_E_NOT_SUPPORTED;
        IWbemHiPerfProvider* provider = nullptr;
        hr = GetHiPerfProvider(def, &provider);
        if (FAILED(hr))
            return hr;
        // The lock is held across CreateRefresher so that two threads adding the same class cannot
        // each make a refresher. A provider must therefore not call back into this object's
        // locking methods from there.
        std::lock_guard<std::mutex> guard(mu_);
        auto it = refreshers_.find(provider);
        if (it == refreshers_.end()) {
            IWbemRefresher* refresher = nullptr;
            hr = provider->CreateRefresher(services, 0, &refresher);
            if (FAILED(hr) || refresher == nullptr) {
                provider->Release();
                return FAILED(hr) ? hr : WBEM_E_PROVIDER_FAILURE;
            }
            // The reference from GetHiPerfProvider goes to the target, so the map needs one of its
            // own. It also keeps the provider's address, which is the map's key, from being reused
            // by another provider.
            provider->AddRef(); // the map's
            it = refreshers_.emplace(provider, refresher).first;
        }
        target->cls = MakeClassInfo(def);
        target->provider = provider;
        target->refresher = it->second;
        target->refresher->AddRef();
        return WBEM_S_NO_ERROR;
    }

    // Takes the target's references.
    long Keep(const Target& target, long providerId) {
        std::lock_guard<std::mutex> guard(mu_);
        // Ids count up from 1 and are not handed out again after Remove, so a stale id does not
        // hit a newer entry.
        long id = nextId_++;
        items_[id] = Item{target.provider, target.refresher, providerId};
        return id;
    }

    std::mutex mu_;
    // Owns one reference to each key and each value. Entries stay until the destructor, even after
    // the last item using them is removed, so a later add reuses the refresher.
    std::map<IWbemHiPerfProvider*, IWbemRefresher*> refreshers_;
    std::map<long, Item> items_;
    long nextId_ = 1;
};

} // namespace

HRESULT CreateHiPerfEnum(IWbemHiPerfEnum** hiPerfEnum) {
    if (hiPerfEnum == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    *hiPerfEnum = new HiPerfEnum;
    return WBEM_S_NO_ERROR;
}

HRESULT NewRefresher(REFIID riid, void** ppv) {
    auto* refresher = new Refresher;
    // QueryInterface adds the caller's reference and the Release below drops the one from
    // creation. If the interface is refused, that Release destroys the object.
    HRESULT hr = refresher->QueryInterface(riid, ppv);
    refresher->Release();
    return hr;
}

} // namespace ostrelwmi

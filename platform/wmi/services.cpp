// The locator, namespaces, WQL and query enumerators. Queries run at once:
// ExecQuery collects every instance (from a built-in provider or a COM
// provider) before it returns, so its result is the query's.
#include "wmi_internal.h"

#include <atomic>
#include <mutex>

namespace ostrelwmi {

namespace {

// Serves WMI clients in process, from class factory to query results. GetWmiClassObject hands out
// a Factory, which makes a Locator or a refresher; the Locator's ConnectServer gives a Services
// object tied to one namespace, and its ExecQuery parses the WQL, collects the instances and wraps
// them in an Enumerator. Built-in classes are looked for first, then those in the registry
// repository. Object references pass along this path in plain vectors, so each step either hands
// them on or frees them with ReleaseAll.
DEFINE_GUID(IID_OstrelWbemServices, 0x2b8e51c4, 0x7d13, 0x4f6a, 0xa0, 0x3c, 0x91, 0x5d, 0x4e, 0x27, 0xb8,
            0x06);

// ASCII only. With first set, digits are refused, since an identifier can't start with one.
bool IsIdentifierChar(char16_t c, bool first) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
           (!first && c >= u'0' && c <= u'9');
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Owns one reference to each object it has not yet handed out. Slots before next_ are null and
// slots from next_ on are still owned; Next and Skip both keep to this, which is why the
// destructor can release whatever is left.
class Enumerator final : public ComObject<IEnumWbemClassObject> {
public:
    explicit Enumerator(std::vector<IWbemClassObject*> objects) : objects_(std::move(objects)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IEnumWbemClassObject>(riid, ppv);
    }
    // Forward only: what was handed out is gone.
    HRESULT STDMETHODCALLTYPE Reset() override { return WBEM_E_INVALID_OPERATION; }

    HRESULT STDMETHODCALLTYPE Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                   ULONG* puReturned) override {
        // The timeout is only checked for its range. The objects were all collected before the
        // enumerator existed, so there is nothing to wait for.
        if (apObjects == nullptr || puReturned == nullptr || (lTimeout < 0 && lTimeout != WBEM_INFINITE))
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        ULONG n = 0;
        while (n < uCount && next_ < objects_.size()) {
            // The reference moves to the caller without AddRef, and the slot must be cleared so
            // that the destructor doesn't release it a second time.
            apObjects[n++] = objects_[next_];
            objects_[next_++] = nullptr; // the caller's reference now
        }
        *puReturned = n;
        // WBEM_S_FALSE tells the caller that the end came early. With five objects and a count of
        // three, the first call returns three and WBEM_S_NO_ERROR, the second returns two and
        // WBEM_S_FALSE.
        return n == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return WBEM_E_INVALID_OPERATION; }

    // Moves on like Next, but nobody receives the objects, so their references are released here.
    // The result follows the same rule: WBEM_S_FALSE if fewer than nCount were left.
    HRESULT STDMETHODCALLTYPE Skip(long lTimeout, ULONG nCount) override {
        if (lTimeout < 0 && lTimeout != WBEM_INFINITE)
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        ULONG n = 0;
        while (n < nCount && next_ < objects_.size()) {
            objects_[next_]->Release();
            objects_[next_++] = nullptr;
            ++n;
        }
        return n == nCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    // Private, so outside code can't delete an enumerator directly and has to go through Release.
    ~Enumerator() override { ReleaseAll(&objects_); }

    // Guards objects_ and next_, so that two threads calling Next or Skip never get or release the
    // same slot twice.
    std::mutex mu_;
    std::vector<IWbemClassObject*> objects_;
    size_t next_ = 0;
};

// A connection to one namespace. GetObject and ExecQuery do the work; the other IWbemServices
// methods answer WBEM_E_NOT_SUPPORTED.
class Services final : public ComObject<IWbemServices> {
public:
    explicit Services(std::u16string nameSpace) : nameSpace_(std::move(nameSpace)) {}
    const std::u16string& nameSpace() const { return nameSpace_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // A private interface ID by which NamespaceOf recognises this class behind an IUnknown.
        // The pointer stored is a Services pointer, not an interface pointer, and must be cast
        // back to exactly that.
        if (ppv != nullptr && IsEqualGUID(riid, IID_OstrelWbemServices)) {
            *ppv = this; // no reference: internal use only
            return S_OK;
        }
        return Answer<IWbemServices>(riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, long, IWbemContext*, IWbemServices**,
                                            IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE QueryObjectSink(long, IWbemObjectSink**) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    // A class name gives its class object.
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, long, IWbemContext*,
                                        IWbemClassObject** ppObject,
                                        IWbemCallResult** ppCallResult) override {
        if (ppCallResult != nullptr)
            *ppCallResult = nullptr;
        if (strObjectPath == nullptr || ppObject == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        // The length comes from the BSTR itself and not from a search for a null.
        std::u16string name(strObjectPath, SysStringLen(strObjectPath));
        if (name.empty())
            return WBEM_E_INVALID_PARAMETER;
        for (char16_t c : name)
            if (!IsIdentifierChar(c, false))
                return WBEM_E_NOT_SUPPORTED; // an instance path: nothing here asks for one
        // A built-in class hides a repository class of the same name. ExecQuery looks in the same
        // order, so the class object and the instances come from the same definition.
        if (const BuiltinClass* cls = FindBuiltinClass(nameSpace_.c_str(), name.c_str()))
            return NewClassObject(MakeClassInfo(*cls), ppObject);
        ClassDef def;
        HRESULT hr = LookupClass(nameSpace_, name, &def);
        if (FAILED(hr))
            return hr;
        return NewClassObject(MakeClassInfo(def), ppObject);
    }

    HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, long, IWbemContext*,
                                            IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, long, IWbemContext*,
                                              IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, long, IWbemContext*,
                                                   IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, long, IWbemContext*,
                                          IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, long, IWbemContext*,
                                               IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, long, IWbemContext*,
                                                  IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, long, IWbemContext*,
                                                 IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, long, IWbemContext*,
                                                      IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    // The output pointer is cleared first, so each later failure leaves it null. The language name
    // is compared without regard to case, and the parser gives back nothing but a class name, as
    // the accepted queries have no conditions or property lists.
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long, IWbemContext*,
                                        IEnumWbemClassObject** ppEnum) override {
        if (ppEnum == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (strQueryLanguage == nullptr || strQuery == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        if (!EqualNoCase(std::u16string_view(strQueryLanguage, SysStringLen(strQueryLanguage)), u"WQL"))
            return WBEM_E_INVALID_QUERY_TYPE;
        std::u16string className;
        HRESULT hr = ParseWql(std::u16string_view(strQuery, SysStringLen(strQuery)), &className);
        if (FAILED(hr))
            return hr;
        std::vector<IWbemClassObject*> instances;
        if (const BuiltinClass* cls = FindBuiltinClass(nameSpace_.c_str(), className.c_str())) {
            // A built-in class without makeInstances is no error: hr still holds the parser's
            // success, so the query yields an empty enumerator.
            if (cls->makeInstances != nullptr) {
                IWbemClassObject* classObject = nullptr;
                hr = NewClassObject(MakeClassInfo(*cls), &classObject);
                if (SUCCEEDED(hr)) {
                    hr = cls->makeInstances(*cls, classObject, &instances);
                    // This reference was only for the call above and is dropped whether
                    // makeInstances succeeded or not.
                    classObject->Release();
                }
            }
        } else {
            ClassDef def;
            hr = LookupClass(nameSpace_, className, &def);
            if (SUCCEEDED(hr))
                hr = QueryProvider(def, &instances);
        }
        if (FAILED(hr)) {
            // A provider may fail after adding some instances; they are released here because no
            // enumerator will take them over.
            ReleaseAll(&instances);
            return hr;
        }
        // From here on the enumerator owns the references, so they must not be released in this
        // method.
        return NewEnumerator(std::move(instances), ppEnum);
    }

    HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, long, IWbemContext*,
                                             IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, long, IWbemContext*,
                                                    IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, long, IWbemContext*,
                                                         IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                         IWbemClassObject**, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                              IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // Never changes after construction, so it can be read from several threads without a lock.
    const std::u16string nameSpace_;
};

class Locator final : public ComObject<IWbemLocator> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IWbemLocator>(riid, ppv);
    }

    // Local namespaces only; user, password, locale and authority are not
    // checked (everything is in process).
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR,
                                            long, const BSTR, IWbemContext*,
                                            IWbemServices** ppNamespace) override {
        if (ppNamespace == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        if (strNetworkResource == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        std::u16string canonical;
        // Checks the name and normalises it in one step, so the Services object gets "root\cimv2"
        // even if the client asked for "//./ROOT/CIMV2".
        if (!KnownNamespace(std::u16string_view(strNetworkResource, SysStringLen(strNetworkResource)),
                            &canonical))
            return WBEM_E_INVALID_NAMESPACE;
        return NewServices(canonical, ppNamespace);
    }
};

// The factory of a built-in class.
class Factory final : public ComObject<IClassFactory> {
public:
    // The flag picks what CreateInstance makes: true for a Locator, false for a refresher.
    explicit Factory(bool locator) : locator_(locator) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer<IClassFactory>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr)
            return E_POINTER;
        *ppvObject = nullptr;
        // Aggregation is refused, as neither object is built with an outer IUnknown.
        if (pUnkOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        if (!locator_)
            return NewRefresher(riid, ppvObject);
        auto* locator = new Locator;
        HRESULT hr = locator->QueryInterface(riid, ppvObject);
        // Drops the reference held since construction. If QueryInterface succeeded, the caller's
        // own reference keeps the object alive; if it failed, this frees the object.
        locator->Release();
        return hr;
    }
    // Accepted without keeping a count, so a lock changes nothing here.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    const bool locator_;
};

// WMI's two classes join COM's built-in ones when the library loads.
struct RegisterClasses {
    // Runs during static initialization, through the single registerClasses object below. Both
    // CLSIDs lead to the same function, which tells them apart by the CLSID it is given.
    RegisterClasses() {
        OstrelComRegisterBuiltinClass(CLSID_WbemLocator, GetWmiClassObject);
        OstrelComRegisterBuiltinClass(CLSID_WbemRefresher, GetWmiClassObject);
    }
} registerClasses;

} // namespace

// Only the two CLSIDs registered above are accepted. The factory follows the same pattern as the
// Locator in CreateInstance: query for the wanted interface, then drop the construction reference,
// so an unsupported riid leaves nothing behind.
HRESULT GetWmiClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    bool locator = IsEqualGUID(rclsid, CLSID_WbemLocator);
    if (!locator && !IsEqualGUID(rclsid, CLSID_WbemRefresher))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory(locator);
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// Accepts exactly SELECT * FROM and a class name, with keywords in any case. Since the star is a
// token by itself, "select*from Foo" also splits into the four tokens select, *, from and Foo. A
// WHERE clause makes the query fail, and className is written only on success.
HRESULT ParseWql(std::u16string_view query, std::u16string* className) {
    std::vector<std::u16string> tokens;
    for (size_t i = 0; i < query.size();) {
        char16_t c = query[i];
        if (IsBlank(c)) {
            ++i;
        } else if (c == u'*') {
            tokens.emplace_back(u"*");
            ++i;
        } else if (IsIdentifierChar(c, true)) {
            size_t start = i;
            // The character at i already passed the stricter first-character test, so this takes
            // at least one character and the outer loop always moves on.
            while (i < query.size() && IsIdentifierChar(query[i], false))
                ++i;
            tokens.emplace_back(query.substr(start, i - start));
        } else {
            // Reached for commas, quotes, operators and for a digit at the start of a word.
            return WBEM_E_INVALID_QUERY;
        }
    }
    // The count is tested first, so the indexes after it stay in range. The last test refuses
    // "SELECT * FROM *", where the star would otherwise pass as a class name.
    if (tokens.size() != 4 || !EqualNoCase(tokens[0], u"SELECT") || tokens[1] != u"*" ||
        !EqualNoCase(tokens[2], u"FROM") || tokens[3] == u"*")
        return WBEM_E_INVALID_QUERY;
    *className = tokens[3];
    return WBEM_S_NO_ERROR;
}

// Compares without regard to case and returns the fixed lower-case spelling, which the repository
// uses in its key paths. A path with another machine's name, such as \\server\root\wmi, keeps its
// prefix and matches nothing. On false, canonical is left as it was.
bool KnownNamespace(std::u16string_view name, std::u16string* canonical) {
    // "\\.\root\wmi" and "//./root/wmi" name the local machine's.
    std::u16string n(name);
    // Must come before the prefix test, which knows only the backslash form.
    for (char16_t& c : n)
        if (c == u'/')
            c = u'\\';
    if (n.rfind(u"\\\\.\\", 0) == 0)
        n.erase(0, 4);
    // The whole list of namespaces: definitions, lookups and connections all pass through here, so
    // a new namespace has to be added to it.
    for (const char16_t* known : {u"root\\wmi", u"root\\cimv2"})
        if (EqualNoCase(n, known)) {
            *canonical = known;
            return true;
        }
    return false;
}

// The caller receives the construction reference and has to release it.
HRESULT NewServices(const std::u16string& nameSpace, IWbemServices** services) {
    *services = new Services(nameSpace);
    return WBEM_S_NO_ERROR;
}

// Works for any IUnknown: an object that doesn't know the private interface ID refuses it, and the
// answer is false. The query adds no reference, so there must be no Release here; one would take
// away a reference the caller still counts on.
bool NamespaceOf(IUnknown* services, std::u16string* nameSpace) {
    void* p = nullptr;
    if (services == nullptr || services->QueryInterface(IID_OstrelWbemServices, &p) != S_OK)
        return false;
    *nameSpace = static_cast<Services*>(p)->nameSpace();
    return true;
}

// Takes over the references in the vector; the caller must not release them afterwards.
HRESULT NewEnumerator(std::vector<IWbemClassObject*> objects, IEnumWbemClassObject** enumerator) {
    *enumerator = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
}

// Skips null slots, which lets the Enumerator's destructor use it after some objects were handed
// out. The vector ends up empty, so a second call does nothing.
void ReleaseAll(std::vector<IWbemClassObject*>* objects) {
    for (IWbemClassObject*& o : *objects)
        if (o != nullptr) {
            o->Release();
            o = nullptr;
        }
    objects->clear();
}

} // namespace ostrelwmi

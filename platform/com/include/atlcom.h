// ATL's object side: the object root with its atomic count, the interface
// map, CComObject, creators, the class factory and CComCoClass.
//
// Differences a program can see
//   - The interface map holds casts rather than offsets; an entry's IID is
//     the one declared for the interface with OSTREL_DECLARE_IID.
//   - Classes refuse aggregation (CLASS_E_NOAGGREGATION) unless they say
//     otherwise; there are no tear-offs, no chained maps and no blind entries.
//   - The object map is an array the module gives its module object:
//       BEGIN_OBJECT_MAP(ObjectMap)
//           OBJECT_ENTRY(CLSID_Thing, CThing)
//       END_OBJECT_MAP()
#pragma once

#include <atlbase.h>

#include <mutex>
#include <new>

namespace ATL {

class CComMultiThreadModel {};
typedef CComMultiThreadModel CComSingleThreadModel; // every count here is atomic anyway

// One entry of an interface map: the IID and how to reach the interface from
// the object.
struct _ATL_INTMAP_ENTRY {
    const IID* piid;
    void* (*cast)(void* object);
};

class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    void SetVoid(void*) {}
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}

    // IID_IUnknown answers the first entry's interface.
    static HRESULT InternalQueryInterface(void* object, const _ATL_INTMAP_ENTRY* entries, REFIID iid,
                                          void** ppv) {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (entries[0].piid == nullptr)
            return E_NOINTERFACE;
        if (IsEqualGUID(iid, IID_IUnknown)) {
            *ppv = entries[0].cast(object);
        } else {
            for (const _ATL_INTMAP_ENTRY* entry = entries; entry->piid != nullptr; ++entry) {
                if (IsEqualGUID(iid, *entry->piid)) {
                    *ppv = entry->cast(object);
                    break;
                }
            }
        }
        if (*ppv == nullptr)
            return E_NOINTERFACE;
        static_cast<IUnknown*>(*ppv)->AddRef();
        return S_OK;
    }
};

template <class ThreadModel> class CComObjectRootEx : public CComObjectRootBase {
public:
    ULONG InternalAddRef() { return static_cast<ULONG>(++m_dwRef); }
    ULONG InternalRelease() { return static_cast<ULONG>(--m_dwRef); }
    void Lock() { m_critsec.lock(); }
    void Unlock() { m_critsec.unlock(); }

protected:
    std::atomic<LONG> m_dwRef{0};
    std::mutex m_critsec;
};

#define BEGIN_COM_MAP(x)                                                                                     \
public:                                                                                                      \
    typedef x _ComMapClass;                                                                                  \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {                                                \
        return this->InternalQueryInterface(this, _GetEntries(), iid, ppv);                                  \
    }                                                                                                        \
    static const ATL::_ATL_INTMAP_ENTRY* _GetEntries() {                                                     \
        static const ATL::_ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(I)                                                                               \
    {&__uuidof(I), [](void* object) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(object)); }},
#define COM_INTERFACE_ENTRY_IID(iid, I)                                                                      \
    {&(iid), [](void* object) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(object)); }},
#define END_COM_MAP()                                                                                        \
    { nullptr, nullptr }                                                                                     \
    }                                                                                                        \
    ;                                                                                                        \
    return _entries;                                                                                         \
    }

// What the objects below share: IUnknown over the object root, deleting the
// final object (Derived) at the last Release.
template <class Base, class Derived> class CComObjectCommon : public Base {
public:
    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG count = this->InternalRelease();
        if (count == 0)
            delete static_cast<Derived*>(this);
        return count;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        return this->_InternalQueryInterface(iid, ppv);
    }
};

// The object a client holds: counts references, locks the module while it
// lives, and deletes itself at the last Release.
template <class Base> class CComObject final : public CComObjectCommon<Base, CComObject<Base>> {
public:
    explicit CComObject(void* = nullptr) { _pAtlModule->Lock(); }
    ~CComObject() {
        this->FinalRelease();
        _pAtlModule->Unlock();
    }

    // A new object with no reference yet (the caller adds the first).
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) {
        if (pp == nullptr)
            return E_POINTER;
        *pp = nullptr;
        auto* object = new (std::nothrow) CComObject<Base>();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = object->FinalConstruct();
        if (FAILED(hr)) {
            delete object;
            return hr;
        }
        *pp = object;
        return S_OK;
    }
};

// The same without the module lock: class factories, which hold the module
// only through LockServer.
template <class Base> class CComObjectNoLock final : public CComObjectCommon<Base, CComObjectNoLock<Base>> {
public:
    explicit CComObjectNoLock(void* = nullptr) {}
    ~CComObjectNoLock() { this->FinalRelease(); }
};

template <class T> class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        T* object = new (std::nothrow) T(pv);
        if (object == nullptr)
            return E_OUTOFMEMORY;
        object->SetVoid(pv);
        // Held by one reference across FinalConstruct and the query, so that
        // either failing deletes the object once.
        object->AddRef();
        HRESULT hr = object->FinalConstruct();
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
};

template <HRESULT hr> class CComFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        return hr;
    }
};

// T1 without an outer object, T2 with one.
template <class T1, class T2> class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC>(pv); }

    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override {
        if (ppvObj == nullptr)
            return E_POINTER;
        *ppvObj = nullptr;
        if (m_pfnCreateInstance == nullptr)
            return E_UNEXPECTED;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    STDMETHOD(LockServer)(BOOL fLock) override {
        if (fLock) {
            _pAtlModule->Lock();
        } else {
            _pAtlModule->Unlock();
        }
        return S_OK;
    }

    _ATL_CREATORFUNC m_pfnCreateInstance = nullptr;
};

#define DECLARE_CLASSFACTORY()                                                                               \
    typedef ATL::CComCreator<ATL::CComObjectNoLock<ATL::CComClassFactory>> _ClassFactoryCreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x)                                                                          \
public:                                                                                                      \
    typedef ATL::CComCreator2<ATL::CComCreator<ATL::CComObject<x>>,                                          \
                              ATL::CComFailCreator<CLASS_E_NOAGGREGATION>>                                   \
        _CreatorClass;

// The class's registration: the script run with the module's replacements.
#define DECLARE_REGISTRY_SCRIPT(script)                                                                      \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                                   \
        return ATL::_pAtlModule->UpdateRegistryFromScript(script, bRegister);                                \
    }
#define DECLARE_NO_REGISTRY()                                                                                \
    static HRESULT WINAPI UpdateRegistry(BOOL) {                                                             \
        return S_OK;                                                                                         \
    }

template <class T, const CLSID* pclsid> class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_NOT_AGGREGATABLE(T)
    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
};

#define BEGIN_OBJECT_MAP(name) static const ATL::_ATL_OBJMAP_ENTRY name[] = {
#define OBJECT_ENTRY(clsid, class)                                                                           \
    {&(clsid), class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance,                    \
     class ::_CreatorClass::CreateInstance},
#define END_OBJECT_MAP()                                                                                     \
    { nullptr, nullptr, nullptr, nullptr }                                                                   \
    }                                                                                                        \
    ;

} // namespace ATL

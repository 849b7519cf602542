// What the WMI stand-in's sources share: class descriptions, the object
// implementation behind IWbemClassObject / IWbemObjectAccess, and helpers.
#pragma once

#include <com_internal.h>
#include <objbase.h>
#include <oleauto.h>
#include <ostrelwmi.h>
#include <wbemidl.h>
#include <wmibuiltin.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelwmi {

// The reference count of the stand-in's objects: Release deletes the object
// when the last reference goes. Answer is QueryInterface for an object that
// hands out one interface (and IUnknown through it).
template <class... Interfaces> class ComObject : public Interfaces... {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;
    template <class Interface> HRESULT Answer(REFIID riid, void** ppv) {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(Interface))) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// A class as objects see it; shared by the class object and its instances,
// never changed once made.
struct ClassInfo {
    ClassDef def;
    // The index of a property (names without case), -1 when none.
    int Find(std::u16string_view name) const;
};
using ClassPtr = std::shared_ptr<const ClassInfo>;

ClassPtr MakeClassInfo(const ClassDef& def);
ClassPtr MakeClassInfo(const BuiltinClass& cls);

// A new class object of that class.
HRESULT NewClassObject(const ClassPtr& cls, IWbemClassObject** object);
// The class of one of our objects (any object WMI or a provider hands
// around here is), or nullptr.
ClassPtr ClassOfObject(IUnknown* object);
// Whether an object is a class (not an instance).
bool IsClassObject(IUnknown* object);

// Put helpers with the VARIANT WMI uses for each CIM type.
HRESULT PutUnsigned(IWbemClassObject* object, const char16_t* name, CIMTYPE type, uint64_t value);
HRESULT PutString(IWbemClassObject* object, const char16_t* name, const std::u16string& value);
HRESULT PutBool(IWbemClassObject* object, const char16_t* name, bool value);

// Text helpers.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToUtf16(std::string_view text); // ASCII and UTF-8
std::string ToUtf8(std::u16string_view text);
size_t Length16(const char16_t* text);

// The namespaces there are.
bool KnownNamespace(std::u16string_view name, std::u16string* canonical);

} // namespace ostrelwmi

namespace ostrelwmi {

// "SELECT * FROM CLASS" (keywords without case, blanks free): the class
// name, or WBEM_E_INVALID_QUERY.
HRESULT ParseWql(std::u16string_view query, std::u16string* className);

// A namespace object of that (known, canonical) namespace.
HRESULT NewServices(const std::u16string& nameSpace, IWbemServices** services);
// The namespace of one of our namespace objects, false for anything else.
bool NamespaceOf(IUnknown* services, std::u16string* nameSpace);

// An enumerator over `objects` (it takes their references).
HRESULT NewEnumerator(std::vector<IWbemClassObject*> objects, IEnumWbemClassObject** enumerator);

// Releases every object of a list.
void ReleaseAll(std::vector<IWbemClassObject*>* objects);

// COM providers (providers.cpp). The provider of a class defined in the
// repository, created and initialized on first use and kept for the process
// until COM ends in it: a reference the caller releases, or
// WBEM_E_PROVIDER_LOAD_FAILURE.
HRESULT GetHiPerfProvider(const ClassDef& def, IWbemHiPerfProvider** provider);
// The instances of such a class through its provider's QueryInstances.
HRESULT QueryProvider(const ClassDef& def, std::vector<IWbemClassObject*>* instances);

// Tests: the MPIO stand-in's control device replaced by a double that
// answers its two requests (as DeviceIoControl would); nullptr restores it.
typedef bool (*MpioControlCall)(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                DWORD* returned);
void SetMpioControlForTests(MpioControlCall call);

// The built-in classes WMI adds to COM (CLSID_WbemLocator, CLSID_WbemRefresher).
HRESULT GetWmiClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT NewRefresher(REFIID riid, void** ppv);

} // namespace ostrelwmi

// Class and instance objects: IWbemClassObject and IWbemObjectAccess over
// one implementation. Values keep their CIM type's natural form (integers
// as 64-bit patterns, strings as UTF-16) so that handle access allocates
// nothing; Get and Put convert to and from the VARIANTs WMI uses.
#include "wmi_internal.h"

#include <utf.h>

#include <charconv>
#include <mutex>

namespace ostrelwmi {

namespace {

// A private interface: the implementation behind an interface pointer.
DEFINE_GUID(IID_OstrelWbemObject, 0x6f1c2d7a, 0x3b0e, 0x4a8c, 0x9d, 0x41, 0x2e, 0x85, 0x17, 0xc3, 0x60, 0x9b);

// Booleans are left out although they are kept in the same number member, so callers handle
// CIM_BOOLEAN separately.
bool IsInteger(CIMTYPE t) {
    switch (t) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64:
        return true;
    default:
        return false;
    }
}

// The default covers the 64-bit integers but also answers 8 for types that are no integers at all,
// such as strings. Callers must therefore check IsInteger as well.
size_t IntegerSize(CIMTYPE t) {
    switch (t) {
    case CIM_SINT8:
    case CIM_UINT8:
        return 1;
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_BOOLEAN: // a VARIANT_BOOL
        return 2;
    case CIM_SINT32:
    case CIM_UINT32:
        return 4;
    default:
        return 8;
    }
}

bool IsSigned(CIMTYPE t) {
    return t == CIM_SINT8 || t == CIM_SINT16 || t == CIM_SINT32 || t == CIM_SINT64;
}

// Keeps the bits the type holds (sign-extended for the signed ones), so
// reads give what a write of that width stored.
uint64_t Narrow(CIMTYPE t, uint64_t v) {
    // For CIM_UINT8, 0x1FF is cut to 0xFF = 255. For CIM_SINT8, 0xFF has its top bit set and
    // becomes sixteen F digits, which is -1 as a 64-bit number.
    size_t bits = IntegerSize(t) * 8;
    // Shifting a 64-bit one by 64 is undefined, so the full width must leave before the mask is
    // built.
    if (bits == 64)
        return v;
    uint64_t mask = (uint64_t{1} << bits) - 1;
    v &= mask;
    if (IsSigned(t) && (v >> (bits - 1)) != 0)
        v |= ~mask;
    return v;
}

// The element VARTYPE of an array property's SAFEARRAY.
VARTYPE ElementVt(CIMTYPE element) {
    // Follows the forms ToVariant gives single values, so an array's elements look like the scalar
    // of the same type. CIM_UINT16 goes to VT_I4 because 65535 does not fit a signed 16-bit VT_I2.
    switch (element) {
    case CIM_UINT8:
        return VT_UI1;
    case CIM_SINT8:
    case CIM_SINT16:
        return VT_I2;
    case CIM_UINT16:
    case CIM_UINT32:
    case CIM_SINT32:
        return VT_I4;
    case CIM_BOOLEAN:
        return VT_BOOL;
    case CIM_OBJECT:
        return VT_UNKNOWN;
    default: // strings and 64-bit integers
        return VT_BSTR;
    }
}

// One property's value. The property's type decides which member counts; the others keep their
// defaults. Nothing here records the type, so code that reads a Value must bring it along.
struct Value {
    bool null = true;
    uint64_t number = 0; // integers; booleans as 0 or 1
    std::u16string text; // strings
    VARIANT other;       // arrays and objects: a copy of what was put
    // VariantCopy and VariantClear look at the old contents first, so the variant has to be
    // initialized before either may see it.
    Value() { VariantInit(&other); }
    Value(const Value& v) : null(v.null), number(v.number), text(v.text) {
        VariantInit(&other);
        VariantCopy(&other, &v.other);
    }
    // Without the self check, clearing other would destroy the very value about to be copied. For
    // objects and arrays of objects the copy holds new references to the same embedded objects,
    // not duplicates of them.
    Value& operator=(const Value& v) {
        if (this != &v) {
            null = v.null;
            number = v.number;
            text = v.text;
            VariantClear(&other);
            VariantCopy(&other, &v.other);
        }
        return *this;
    }
    ~Value() { VariantClear(&other); }
};

HRESULT ParseDecimal(const char16_t* text, bool isSigned, uint64_t* out) {
    std::string narrow;
    for (const char16_t* p = text; *p != 0; ++p) {
        // Narrowing would otherwise turn some characters into digits: U+0131 cut to 8 bits is
        // 0x31, the digit 1.
        if (*p > 0x7F)
            return WBEM_E_TYPE_MISMATCH;
        narrow += static_cast<char>(*p);
    }
    const char* first = narrow.data();
    const char* last = first + narrow.size();
    std::from_chars_result r;
    if (isSigned) {
        int64_t v;
        r = std::from_chars(first, last, v);
        *out = static_cast<uint64_t>(v);
    } else {
        r = std::from_chars(first, last, *out);
    }
    // The whole text must be one number. An empty string, 12a, a leading space or plus sign, and a
    // number beyond 64 bits are refused, and a minus sign is accepted for signed types alone.
    return narrow.empty() || r.ec != std::errc() || r.ptr != last ? WBEM_E_TYPE_MISMATCH : WBEM_S_NO_ERROR;
}

// A class object and an instance differ just in isClass_. Both share the immutable class
// description and own a vector of values with one slot per property, at the index Find returns.
// Methods that touch values or the enumeration take mu_; those that read the description need no
// lock.
class WbemObject final : public ComObject<IWbemObjectAccess> {
public:
    // The values start as null, so a class object made this way gives its instances null defaults.
    WbemObject(ClassPtr cls, bool isClass) : cls_(std::move(cls)), isClass_(isClass) {
        values_.resize(cls_->def.properties.size());
    }
    // Used by Clone and SpawnInstance. The ComObject base is constructed afresh and not copied,
    // and so are the mutexes and the enumeration state: a copy taken halfway through an
    // enumeration has none running. The values are assigned in the body because the source's lock
    // must be held first.
    WbemObject(const WbemObject& from) : cls_(from.cls_), isClass_(from.isClass_) {
        std::lock_guard<std::mutex> guard(from.mu_);
        values_ = from.values_;
    }

    const ClassPtr& cls() const { return cls_; }
    bool isClass() const { return isClass_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        // Impl uses this to get from an interface pointer to the object. As no reference is added,
        // the result must not be released and is good only while the caller keeps its own
        // reference.
        if (IsEqualGUID(riid, IID_OstrelWbemObject)) {
            *ppv = this; // no reference: internal use only
            return S_OK;
        }
        // The three ids lead to the same pointer, so comparing IUnknown pointers tells whether two
        // interfaces belong to one object.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWbemClassObject) ||
            IsEqualGUID(riid, IID_IWbemObjectAccess)) {
            *ppv = static_cast<IWbemObjectAccess*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // IWbemClassObject
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return WBEM_E_NOT_SUPPORTED; }

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                                  long* plFlavor) override {
        if (wszName == nullptr || lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        // Tested before Find, since the class name is not among the defined properties. Each
        // output pointer is optional, here and for ordinary properties.
        if (EqualNoCase(wszName, u"__CLASS")) {
            if (pVal != nullptr) {
                // The old contents of *pVal are overwritten and not freed. The caller must pass an
                // empty variant, as it must for ToVariant.
                VariantInit(pVal);
                pVal->vt = VT_BSTR;
                pVal->bstrVal = SysAllocString(cls_->def.name.c_str());
            }
            if (pType != nullptr)
                *pType = CIM_STRING;
            if (plFlavor != nullptr)
                *plFlavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
            return WBEM_S_NO_ERROR;
        }
        int index = cls_->Find(wszName);
        if (index < 0)
            return WBEM_E_NOT_FOUND;
        CIMTYPE type = cls_->def.properties[index].type;
        if (pVal != nullptr) {
            std::lock_guard<std::mutex> guard(mu_);
            HRESULT hr = ToVariant(type, values_[index], pVal);
            if (FAILED(hr))
                return hr;
        }
        if (pType != nullptr)
            *pType = type;
        if (plFlavor != nullptr)
            *plFlavor = WBEM_FLAVOR_ORIGIN_LOCAL;
        return WBEM_S_NO_ERROR;
    }

    // Converts first and stores afterwards, so a value that is refused leaves the old one
    // untouched. A null pVal, VT_NULL or VT_EMPTY sets the property to null.
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE Type) override {
        if (wszName == nullptr || lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        int index = cls_->Find(wszName);
        // Names with two leading underscores count as system properties and get the read-only
        // answer. The second character is read only if the first is an underscore, which keeps an
        // empty name within its terminator.
        if (index < 0)
            return wszName[0] == u'_' && wszName[1] == u'_' ? WBEM_E_READ_ONLY : WBEM_E_NOT_FOUND;
        CIMTYPE type = cls_->def.properties[index].type;
        // A type of 0 means the caller leaves it to the class. Otherwise it must match exactly;
        // CIM_SINT32 for a CIM_UINT32 property is refused.
        if (Type != 0 && Type != type)
            return WBEM_E_TYPE_MISMATCH;
        // Declared before the guard on purpose of order: locals are destroyed in reverse, so the
        // mutex is released first and the old contents, swapped into value, are freed after that.
        // Releasing an embedded object may run its destructor, which should not happen under mu_.
        Value value;
        HRESULT hr = FromVariant(type, pVal, &value);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> guard(mu_);
        Value& slot = values_[index];
        slot.null = value.null;
        slot.number = value.number;
        slot.text.swap(value.text);
        std::swap(slot.other, value.other);
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }

    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, long lFlags, VARIANT*,
                                       SAFEARRAY** pNames) override {
        if (pNames == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        // Selecting by qualifier is refused, and of the flags just the keys-only bit has an
        // effect. The names come in the order of the class definition, without system names such
        // as __CLASS.
        if (wszQualifierName != nullptr)
            return WBEM_E_NOT_SUPPORTED;
        bool keysOnly = (lFlags & WBEM_FLAG_KEYS_ONLY) != 0;
        std::vector<const PropertyDef*> names;
        for (const PropertyDef& p : cls_->def.properties)
            if (!keysOnly || p.key)
                names.push_back(&p);
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
        if (array == nullptr)
            return WBEM_E_OUT_OF_MEMORY;
        for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
            BSTR name = SysAllocString(names[i]->name.c_str());
            // The array stores its own copy of the string, so ours is freed right after.
            SafeArrayPutElement(array, &i, name);
            SysFreeString(name);
        }
        *pNames = array;
        return WBEM_S_NO_ERROR;
    }

    // Calling it again during an enumeration starts over from the first property. An object has a
    // single position, shared by all who hold a pointer to it.
    HRESULT STDMETHODCALLTYPE BeginEnumeration(long lEnumFlags) override {
        if ((lEnumFlags & ~(WBEM_FLAG_KEYS_ONLY | WBEM_MASK_CONDITION_ORIGIN)) != 0)
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        enumerating_ = true;
        enumKeysOnly_ = (lEnumFlags & WBEM_FLAG_KEYS_ONLY) != 0;
        // System properties are not enumerated; with WBEM_FLAG_SYSTEM_ONLY nothing is.
        enumNext_ = (lEnumFlags & WBEM_MASK_CONDITION_ORIGIN) == WBEM_FLAG_SYSTEM_ONLY
                        ? cls_->def.properties.size()
                        : 0;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE Next(long lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                   long* plFlavor) override {
        if (lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(mu_);
        if (!enumerating_)
            return WBEM_E_UNEXPECTED;
        const auto& props = cls_->def.properties;
        // Skips the non-key properties when keys were asked for. With InstanceName as key followed
        // by Active, the first call gives InstanceName and the second reports no more data.
        while (enumNext_ < props.size() && enumKeysOnly_ && !props[enumNext_].key)
            ++enumNext_;
        // The position stays at the end, so further calls repeat this answer until
        // BeginEnumeration resets it.
        if (enumNext_ >= props.size())
            return WBEM_S_NO_MORE_DATA;
        // Advanced before the conversion, so a property whose value cannot be converted is passed
        // over by the next call and does not stop the enumeration there.
        size_t index = enumNext_++;
        if (pVal != nullptr) {
            HRESULT hr = ToVariant(props[index].type, values_[index], pVal);
            if (FAILED(hr))
                return hr;
        }
        if (strName != nullptr)
            *strName = SysAllocString(props[index].name.c_str());
        if (pType != nullptr)
            *pType = props[index].type;
        if (plFlavor != nullptr)
            *plFlavor = WBEM_FLAVOR_ORIGIN_LOCAL;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE EndEnumeration() override {
        std::lock_guard<std::mutex> guard(mu_);
        enumerating_ = false;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    // The copy stays what the source is, class or instance, and later writes to one do not show in
    // the other.
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) override {
        if (ppCopy == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *ppCopy = new WbemObject(*this);
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE GetObjectText(long, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT STDMETHODCALLTYPE SpawnInstance(long lFlags, IWbemClassObject** ppNewInstance) override {
        if (ppNewInstance == nullptr || lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        // An instance cannot serve as a template; Clone is the way to copy one.
        if (!isClass_)
            return WBEM_E_INVALID_OPERATION;
        auto* instance = new WbemObject(*this); // the class's values are the instance's defaults
        // Set before the pointer is handed out, while no other thread can see the object, so no
        // lock is needed.
        instance->isClass_ = false;
        *ppNewInstance = instance;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE CompareTo(long, IWbemClassObject*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, long, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, long, IWbemClassObject*, IWbemClassObject*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE NextMethod(long, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }

    // IWbemObjectAccess. A handle is the property's index and its type, so
    // it is the same for every object of the class and a handle of another
    // class or a made-up one is refused.
    HRESULT STDMETHODCALLTYPE GetPropertyHandle(LPCWSTR wszPropertyName, CIMTYPE* pType,
                                                long* plHandle) override {
        if (wszPropertyName == nullptr || plHandle == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        int index = cls_->Find(wszPropertyName);
        if (index < 0)
            return WBEM_E_NOT_FOUND;
        CIMTYPE type = cls_->def.properties[index].type;
        // Handles serve values with a flat byte form. Arrays and objects are held in a VARIANT and
        // can be reached through Get and Put alone.
        if ((type & CIM_FLAG_ARRAY) != 0 || type == CIM_OBJECT)
            return WBEM_E_NOT_SUPPORTED;
        *plHandle = (static_cast<long>(index) << 16) | type;
        if (pType != nullptr)
            *pType = type;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE WritePropertyValue(long lHandle, long lNumBytes, const BYTE* aData) override {
        int index = Index(lHandle);
        if (index < 0 || aData == nullptr || lNumBytes < 0)
            return WBEM_E_INVALID_PARAMETER;
        CIMTYPE type = cls_->def.properties[index].type;
        std::lock_guard<std::mutex> guard(mu_);
        Value& slot = values_[index];
        if (type == CIM_STRING) {
            // The text is UTF-16, two bytes a unit, so an odd byte count cannot be right.
            if (lNumBytes % 2 != 0)
                return WBEM_E_INVALID_PARAMETER;
            const auto* text = reinterpret_cast<const char16_t*>(aData);
            size_t chars = static_cast<size_t>(lNumBytes) / 2;
            size_t length = 0;
            // Stops at the first zero or at the end of the data, so the terminator is optional:
            // the units a, b, 0 in 6 bytes store a text of length 2, and so do a, b in 4 bytes.
            while (length < chars && text[length] != 0)
                ++length;
            slot.text.assign(text, length);
            slot.null = false;
            return WBEM_S_NO_ERROR;
        }
        // The byte count must equal the property's width. The second test is needed because
        // IntegerSize answers 8 for types that are no integers.
        if (static_cast<size_t>(lNumBytes) != IntegerSize(type) || (!IsInteger(type) && type != CIM_BOOLEAN))
            return WBEM_E_TYPE_MISMATCH;
        uint64_t v = 0;
        // The bytes are little-endian: 34 12 for a CIM_UINT16 gives 0x1234.
        for (size_t i = lNumBytes; i-- > 0;)
            v = (v << 8) | aData[i];
        // A nonzero boolean is stored as 1, the form FromVariant stores, so both ways of writing
        // read back alike.
        slot.number = type == CIM_BOOLEAN ? (v != 0) : Narrow(type, v);
        slot.null = false;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE ReadPropertyValue(long lHandle, long lBufferSize, long* plNumBytes,
                                                BYTE* aData) override {
        int index = Index(lHandle);
        if (index < 0 || plNumBytes == nullptr || lBufferSize < 0)
            return WBEM_E_INVALID_PARAMETER;
        CIMTYPE type = cls_->def.properties[index].type;
        std::lock_guard<std::mutex> guard(mu_);
        const Value& slot = values_[index];
        // WBEM_S_FALSE is a success code. A caller that tests just for failure must also look at
        // the byte count, as the buffer was not written.
        if (slot.null) {
            *plNumBytes = 0;
            return WBEM_S_FALSE;
        }
        if (type == CIM_STRING) {
            // Counts the terminator: a text of 3 units needs (3 + 1) * 2 = 8 bytes. The size is
            // reported before the buffer is checked, so a call with size 0 can be used to ask for
            // it.
            long needed = static_cast<long>((slot.text.size() + 1) * 2);
            *plNumBytes = needed;
            if (lBufferSize < needed || aData == nullptr)
                return WBEM_E_BUFFER_TOO_SMALL;
            std::memcpy(aData, slot.text.c_str(), needed);
            return WBEM_S_NO_ERROR;
        }
        long needed = static_cast<long>(IntegerSize(type));
        *plNumBytes = needed;
        if (lBufferSize < needed || aData == nullptr)
            return WBEM_E_BUFFER_TOO_SMALL;
        // A true boolean goes out as the two bytes FF FF, the VARIANT_TRUE pattern, and not as the
        // stored 1.
        uint64_t v = type == CIM_BOOLEAN ? (slot.number != 0 ? 0xFFFF : 0) : slot.number;
        for (long i = 0; i < needed; ++i)
            aData[i] = static_cast<BYTE>(v >> (8 * i));
        return WBEM_S_NO_ERROR;
    }

    // Serves signed and unsigned properties of exactly 4 bytes, handing over the raw bits. A
    // CIM_UINT16 is refused, not widened.
    HRESULT STDMETHODCALLTYPE ReadDWORD(long lHandle, DWORD* pdw) override {
        return ReadNumber(lHandle, 4, pdw);
    }
    HRESULT STDMETHODCALLTYPE WriteDWORD(long lHandle, DWORD dw) override {
        return WriteNumber(lHandle, 4, dw);
    }
    HRESULT STDMETHODCALLTYPE ReadQWORD(long lHandle, unsigned long long* pqw) override {
        return ReadNumber(lHandle, 8, pqw);
    }
    HRESULT STDMETHODCALLTYPE WriteQWORD(long lHandle, unsigned long long pw) override {
        return WriteNumber(lHandle, 8, pw);
    }

    // Takes no lock, as a name and type come from the class description, which does not change.
    HRESULT STDMETHODCALLTYPE GetPropertyInfoByHandle(long lHandle, BSTR* pstrName, CIMTYPE* pType) override {
        int index = Index(lHandle);
        if (index < 0)
            return WBEM_E_INVALID_PARAMETER;
        if (pstrName != nullptr)
            *pstrName = SysAllocString(cls_->def.properties[index].name.c_str());
        if (pType != nullptr)
            *pType = cls_->def.properties[index].type;
        return WBEM_S_NO_ERROR;
    }

    // Separate from mu_, so the thread that holds it can still call Get, Put and the handle
    // methods without blocking itself. Those methods do not take it: it keeps out other callers of
    // Lock and nobody else.
    HRESULT STDMETHODCALLTYPE Lock(long lFlags) override {
        if (lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        // The mutex is not recursive, so a thread must not lock twice, and Unlock has to come from
        // the thread that locked.
        lock_.lock();
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE Unlock(long lFlags) override {
        if (lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        lock_.unlock();
        return WBEM_S_NO_ERROR;
    }

private:
    ~WbemObject() override = default;

    // Splits a handle into index and type and returns -1 unless both fit this class. Handle
    // 0x20013 means index 2 with type 0x13; it is accepted if property 2 exists and has that type.
    int Index(long handle) const {
        long index = handle >> 16;
        if (handle < 0 || index >= static_cast<long>(cls_->def.properties.size()) ||
            (handle & 0xFFFF) != cls_->def.properties[index].type)
            return -1;
        return static_cast<int>(index);
    }

    // A null property reads as 0 with plain success, because a null value keeps number at 0.
    // ReadPropertyValue is the call that shows the difference.
    template <class T> HRESULT ReadNumber(long handle, size_t size, T* out) {
        int index = Index(handle);
        if (index < 0 || out == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        CIMTYPE type = cls_->def.properties[index].type;
        if (!IsInteger(type) || IntegerSize(type) != size)
            return WBEM_E_TYPE_MISMATCH;
        std::lock_guard<std::mutex> guard(mu_);
        *out = static_cast<T>(values_[index].number);
        return WBEM_S_NO_ERROR;
    }

    HRESULT WriteNumber(long handle, size_t size, uint64_t v) {
        int index = Index(handle);
        if (index < 0)
            return WBEM_E_INVALID_PARAMETER;
        CIMTYPE type = cls_->def.properties[index].type;
        if (!IsInteger(type) || IntegerSize(type) != size)
            return WBEM_E_TYPE_MISMATCH;
        std::lock_guard<std::mutex> guard(mu_);
        // Narrow extends the sign: 0xFFFFFFFF written to a CIM_SINT32 is stored as a 64-bit -1,
        // the same pattern Put stores for -1.
        values_[index].number = Narrow(type, v);
        values_[index].null = false;
        return WBEM_S_NO_ERROR;
    }

    // The one place where stored values become VARIANTs, used by Get and Next with mu_ held. The
    // result is a copy that the caller clears.
    static HRESULT ToVariant(CIMTYPE type, const Value& value, VARIANT* out) {
        VariantInit(out);
        if (value.null) {
            out->vt = VT_NULL;
            return WBEM_S_NO_ERROR;
        }
        if ((type & CIM_FLAG_ARRAY) != 0 || type == CIM_OBJECT)
            return VariantCopy(out, &value.other) == S_OK ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
        switch (type) {
        case CIM_STRING:
            out->vt = VT_BSTR;
            // Passes the length, so a zero inside the text survives, which an allocation up to the
            // terminator would lose.
            out->bstrVal = SysAllocStringLen(value.text.data(), static_cast<UINT>(value.text.size()));
            return WBEM_S_NO_ERROR;
        case CIM_BOOLEAN:
            out->vt = VT_BOOL;
            out->boolVal = value.number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return WBEM_S_NO_ERROR;
        case CIM_UINT8:
            out->vt = VT_UI1;
            out->bVal = static_cast<BYTE>(value.number);
            return WBEM_S_NO_ERROR;
        // A signed byte goes out as VT_I2, because VT_UI1 is unsigned and would show -1 as 255.
        case CIM_SINT8:
        case CIM_SINT16:
            out->vt = VT_I2;
            out->iVal = static_cast<SHORT>(value.number);
            return WBEM_S_NO_ERROR;
        // VT_I4 is signed, so a CIM_UINT32 of 0xFFFFFFFF appears as -1. A reader has to cast it
        // back to unsigned.
        case CIM_UINT16:
        case CIM_UINT32:
        case CIM_SINT32:
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(value.number);
            return WBEM_S_NO_ERROR;
        case CIM_UINT64:
        case CIM_SINT64: {
            // 64-bit integers travel as decimal text, and the type decides how the same bits read:
            // all ones give 18446744073709551615 for CIM_UINT64 and -1 for CIM_SINT64.
            std::string text = type == CIM_UINT64 ? std::to_string(value.number)
                                                  : std::to_string(static_cast<int64_t>(value.number));
            std::u16string wide(text.begin(), text.end());
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocString(wide.c_str());
            return WBEM_S_NO_ERROR;
        }
        default:
            return WBEM_E_TYPE_MISMATCH;
        }
    }

    // The reverse of ToVariant, and more generous: an integer property takes several integer
    // VARIANT types as well as decimal text. On failure *out may be partly set, so callers discard
    // it.
    static HRESULT FromVariant(CIMTYPE type, const VARIANT* in, Value* out) {
        if (in == nullptr || in->vt == VT_NULL || in->vt == VT_EMPTY) {
            out->null = true;
            return WBEM_S_NO_ERROR;
        }
        out->null = false;
        if ((type & CIM_FLAG_ARRAY) != 0) {
            VARTYPE element = 0;
            // Checks the type in the variant and the one the array itself records, since the two
            // could differ. A CIM_UINT16 array must have VT_I4 elements, as ElementVt says. The
            // null test comes first because the calls after it use the array.
            if ((in->vt & VT_ARRAY) == 0 || in->parray == nullptr ||
                (in->vt & VT_TYPEMASK) != ElementVt(type & ~CIM_FLAG_ARRAY) ||
                SafeArrayGetVartype(in->parray, &element) != S_OK || element != (in->vt & VT_TYPEMASK) ||
                SafeArrayGetDim(in->parray) != 1)
                return WBEM_E_TYPE_MISMATCH;
            return VariantCopy(&out->other, in) == S_OK ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
        }
        if (type == CIM_OBJECT) {
            if (in->vt != VT_UNKNOWN || in->punkVal == nullptr)
                return WBEM_E_TYPE_MISMATCH;
            return VariantCopy(&out->other, in) == S_OK ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
        }
        if (type == CIM_STRING) {
            if (in->vt != VT_BSTR)
                return WBEM_E_TYPE_MISMATCH;
            // A null BSTR means the empty string by convention, so the property becomes empty text
            // and not null.
            if (in->bstrVal != nullptr)
                out->text.assign(in->bstrVal, SysStringLen(in->bstrVal));
            return WBEM_S_NO_ERROR;
        }
        if (type == CIM_BOOLEAN) {
            if (in->vt != VT_BOOL)
                return WBEM_E_TYPE_MISMATCH;
            out->number = in->boolVal != VARIANT_FALSE;
            return WBEM_S_NO_ERROR;
        }
        if (!IsInteger(type))
            return WBEM_E_TYPE_MISMATCH;
        uint64_t v;
        switch (in->vt) {
        case VT_UI1:
            v = in->bVal;
            break;
        case VT_I2:
            // Widened through int64_t to keep the sign: -1 becomes all ones, which Narrow then
            // cuts to the property's width.
            v = static_cast<uint64_t>(static_cast<int64_t>(in->iVal));
            break;
        case VT_I4:
            v = static_cast<uint64_t>(static_cast<int64_t>(in->lVal));
            break;
        case VT_UI4:
            v = in->ulVal;
            break;
        case VT_I8:
        case VT_UI8:
            // Both 64-bit forms share these bytes of the union, so reading the unsigned member
            // gives the right pattern for VT_I8 too.
            v = in->ullVal;
            break;
        case VT_BSTR: {
            if (in->bstrVal == nullptr)
                return WBEM_E_TYPE_MISMATCH;
            HRESULT hr = ParseDecimal(in->bstrVal, IsSigned(type), &v);
            if (FAILED(hr))
                return hr;
            break;
        }
        default:
            return WBEM_E_TYPE_MISMATCH;
        }
        // Cuts to the property's width without an error: 300 put into a CIM_UINT8 is stored as 300
        // - 256 = 44.
        out->number = Narrow(type, v);
        return WBEM_S_NO_ERROR;
    }

    // Shared by the class object, its instances and their clones. Being const and never modified
    // here, it may be read without mu_.
    const ClassPtr cls_;
    bool isClass_;
    mutable std::mutex mu_; // the values and the enumeration; never held across a call out
    // Parallel to the properties of the class: the same index serves both, and the size is fixed
    // at construction.
    std::vector<Value> values_;
    bool enumerating_ = false;
    bool enumKeysOnly_ = false;
    size_t enumNext_ = 0;
    std::mutex lock_; // Lock and Unlock
};

// Gives nullptr for a null pointer and for objects of another implementation, so the helpers below
// can be handed a foreign IUnknown. The pointer is borrowed; see QueryInterface.
WbemObject* Impl(IUnknown* object) {
    void* p = nullptr;
    if (object == nullptr || object->QueryInterface(IID_OstrelWbemObject, &p) != S_OK)
        return nullptr;
    return static_cast<WbemObject*>(p);
}

} // namespace

// A linear search without regard to ASCII case; if two properties had the same name, the first
// would win. The index is used for values_ and for handles, so the order of properties must not
// change once objects exist.
int ClassInfo::Find(std::u16string_view name) const {
    for (size_t i = 0; i < def.properties.size(); ++i)
        if (EqualNoCase(def.properties[i].name, name))
            return static_cast<int>(i);
    return -1;
}

ClassPtr MakeClassInfo(const ClassDef& def) {
    auto info = std::make_shared<ClassInfo>();
    info->def = def;
    return info;
}

// Copies the table's strings into a ClassDef, so objects of built-in and other classes go through
// the same code. A null objectClass becomes an empty string, as a std::u16string cannot be built
// from a null pointer.
ClassPtr MakeClassInfo(const BuiltinClass& cls) {
    auto info = std::make_shared<ClassInfo>();
    info->def.nameSpace = cls.nameSpace;
    info->def.name = cls.name;
    for (size_t i = 0; i < cls.propertyCount; ++i) {
        const BuiltinProperty& p = cls.properties[i];
        info->def.properties.push_back(
            {p.name, p.type, p.key,
             p.objectClass != nullptr ? std::u16string(p.objectClass) : std::u16string()});
    }
    return info;
}

HRESULT NewClassObject(const ClassPtr& cls, IWbemClassObject** object) {
    if (object == nullptr || cls == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    *object = new WbemObject(cls, true);
    return WBEM_S_NO_ERROR;
}

// The result shares ownership of the description and stays valid after the object is released.
ClassPtr ClassOfObject(IUnknown* object) {
    WbemObject* impl = Impl(object);
    return impl != nullptr ? impl->cls() : nullptr;
}

// False means an instance, a null pointer or a foreign object; it does not prove that the argument
// is an instance.
bool IsClassObject(IUnknown* object) {
    WbemObject* impl = Impl(object);
    return impl != nullptr && impl->isClass();
}

HRESULT CreateClassObject(const ClassDef& definition, IWbemClassObject** classObject) {
    return NewClassObject(MakeClassInfo(definition), classObject);
}

// Picks the VARIANT form that FromVariant accepts for the type. A CIM_UINT32 of 0x80000000 passes
// through VT_I4 as a negative number, and Narrow in Put masks it back to 0x80000000.
HRESULT PutUnsigned(IWbemClassObject* object, const char16_t* name, CIMTYPE type, uint64_t value) {
    VARIANT v;
    VariantInit(&v);
    if (type == CIM_UINT64 || type == CIM_SINT64) {
        std::string text = std::to_string(value);
        std::u16string wide(text.begin(), text.end());
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(wide.c_str());
    } else if (type == CIM_UINT8) {
        v.vt = VT_UI1;
        v.bVal = static_cast<BYTE>(value);
    } else {
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(value);
    }
    // Passes type 0, so the property's own type decides the width and a differing type argument is
    // not reported as a mismatch.
    HRESULT hr = object->Put(name, 0, &v, 0);
    // Put has stored its own copy, so the string allocated above is freed here, also when Put
    // failed.
    VariantClear(&v);
    return hr;
}

HRESULT PutString(IWbemClassObject* object, const char16_t* name, const std::u16string& value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    HRESULT hr = object->Put(name, 0, &v, 0);
    VariantClear(&v);
    return hr;
}

HRESULT PutBool(IWbemClassObject* object, const char16_t* name, bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    // Needs no VariantClear, as a boolean variant owns no memory.
    return object->Put(name, 0, &v, 0);
}

// Folds just A to Z and compares other units exactly, so the result does not depend on the locale;
// an accented capital differs from its small letter.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = x - u'A' + u'a';
        if (y >= u'A' && y <= u'Z')
            y = y - u'A' + u'a';
        if (x != y)
            return false;
    }
    return true;
}

std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    if (!simmachine::Utf8ToUtf16(text, &out))
        out.assign(text.begin(), text.end()); // not UTF-8: byte by byte
    return out;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    // Text the converter refuses, such as a lone surrogate, is mapped unit by unit: ASCII stays
    // and another unit becomes a question mark. The result then no longer converts back to the
    // same text.
    if (!simmachine::Utf16ToUtf8(text, &out))
        for (char16_t c : text)
            out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Counts 16-bit units, not characters: one outside the basic plane counts as 2. The text must not
// be null and must end in a zero.
size_t Length16(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

} // namespace ostrelwmi

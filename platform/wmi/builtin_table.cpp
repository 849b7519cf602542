// The table of built-in providers, one entry per provider, and the lookup
// of their classes.
#include "wmi_internal.h"

namespace ostrelwmi {

namespace {

// FindBuiltinClass searches in this order and returns the first match, so an earlier provider wins
// if two define the same class.
const BuiltinProvider* const kProviders[] = {
    &kDriverBlocksProvider,
};

} // namespace

const BuiltinProvider* const* BuiltinProviders(size_t* count) {
    *count = sizeof kProviders / sizeof kProviders[0];
    return kProviders;
}

// Returns a pointer into the provider's own class array, so the caller must not free it. Both the
// namespace and the class name have to match.
const BuiltinClass* FindBuiltinClass(const char16_t* nameSpace, const char16_t* className) {
    if (nameSpace == nullptr || className == nullptr)
        return nullptr;
    for (const BuiltinProvider* provider : kProviders)
        for (size_t i = 0; i < provider->classCount; ++i) {
            const BuiltinClass& cls = provider->classes[i];
            if (EqualNoCase(cls.nameSpace, nameSpace) && EqualNoCase(cls.name, className))
                return &cls;
        }
    return nullptr;
}

HRESULT GetBuiltinClassObject(const char16_t* nameSpace, const char16_t* className,
                              IWbemClassObject** classObject) {
    // Checked here as well because FindBuiltinClass answers null names with nullptr, which would
    // come out as WBEM_E_INVALID_CLASS instead of a parameter error.
    if (nameSpace == nullptr || className == nullptr || classObject == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    const BuiltinClass* cls = FindBuiltinClass(nameSpace, className);
    if (cls == nullptr)
        return WBEM_E_INVALID_CLASS;
    return NewClassObject(MakeClassInfo(*cls), classObject);
}

} // namespace ostrelwmi

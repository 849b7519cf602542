// Built-in providers: WMI classes answered by code of platform/wmi itself
// (the driver's WMI blocks, the Fibre Channel classes), with no module and
// no repository entry. A provider is one entry of the table in
// builtin_table.cpp; it declares its classes here and makes their instances
// when a query asks for them.
#pragma once

#include <wbemcli.h>

#include <cstddef>
#include <vector>

namespace ostrelwmi {

struct BuiltinClass;

// One property of a built-in class, in the order queries show them.
struct BuiltinProperty {
    const char16_t* name;
    CIMTYPE type; // a CIM_* value, with CIM_FLAG_ARRAY for an array
    bool key;
    // CIM_OBJECT (or an array of them): the class of the embedded objects, a
    // built-in class of the same namespace; nullptr for other types.
    const char16_t* objectClass;
};

// Makes the instances of `cls`: each one spawned from `classObject`
// (SpawnInstance) with its properties set by Put, appended to *instances
// with one reference the caller releases. Answers WBEM_S_NO_ERROR, or the
// WBEM_E_* code the query fails with (the caller then releases what was
// appended). Runs on the querying thread; several queries may run at once.
typedef HRESULT (*BuiltinMakeInstances)(const BuiltinClass& cls, IWbemClassObject* classObject,
                                        std::vector<IWbemClassObject*>* instances);

struct BuiltinClass {
    const char16_t* nameSpace; // u"root\\wmi" or u"root\\cimv2"
    const char16_t* name;
    const BuiltinProperty* properties;
    size_t propertyCount;
    // nullptr for a class that only appears embedded in other instances: a
    // query of it gives no instances.
    BuiltinMakeInstances makeInstances;
    const void* data; // the provider's own, for makeInstances
};

// One built-in provider: its classes.
struct BuiltinProvider {
    const char* name;
    const BuiltinClass* classes;
    size_t classCount;
};

// The providers, each defined in a file of its own.
extern const BuiltinProvider kDriverBlocksProvider; // the driver's load-balance blocks (root\wmi)

// The table: every built-in provider.
const BuiltinProvider* const* BuiltinProviders(size_t* count);

// The built-in class of that namespace and name (names without case), or
// nullptr.
const BuiltinClass* FindBuiltinClass(const char16_t* nameSpace, const char16_t* className);

// A new class object of a built-in class (for instance to spawn the objects
// a property embeds): WBEM_S_NO_ERROR, WBEM_E_INVALID_CLASS when there is no
// such class, WBEM_E_INVALID_PARAMETER for a null argument.
HRESULT GetBuiltinClassObject(const char16_t* nameSpace, const char16_t* className,
                              IWbemClassObject** classObject);

} // namespace ostrelwmi

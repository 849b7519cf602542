// What platform/wmi offers the machine's own programs (wmiquery) and tests
// beyond WMI's interfaces: class definitions and the repository that keeps
// those of COM providers, class objects made from a definition, and the
// hi-perf enumerator WMI hands a provider.
//
// The repository lives in the machine's registry:
// HKLM\SOFTWARE\Wbem\Repository\<namespace>\<class> with the values
// Provider (REG_SZ, the provider's CLSID "{...}"), HiPerf (REG_DWORD 1 when
// the provider is a hi-perf one) and Properties (REG_MULTI_SZ, in class
// order, "Name:type" or "Name:type:key", type as a definition file writes it).
#pragma once

#include <wbemcli.h>

#include <string>
#include <vector>

namespace ostrelwmi {

struct PropertyDef {
    std::u16string name;
    CIMTYPE type = CIM_EMPTY; // with CIM_FLAG_ARRAY for an array
    bool key = false;
    std::u16string objectClass; // CIM_OBJECT: the embedded objects' class, when known
};

struct ClassDef {
    std::u16string nameSpace; // "root\cimv2"
    std::u16string name;
    std::vector<PropertyDef> properties;
    CLSID provider = GUID_NULL; // GUID_NULL: none
    bool hiPerf = false;
};

// A definition file:
//   namespace root\cimv2
//   class Win32_OstrelPerf provider={CLSID} hiperf
//     key string Name
//     uint64 ReadCount
// Blank lines and lines starting with '#' are skipped; a "class" line takes
// the last "namespace" line's namespace. Types: string, boolean, uint8,
// uint16, uint32, sint32, uint64, sint64, object, with "[]" for an array.
// WBEM_E_INVALID_SYNTAX with *error naming the line for anything else.
HRESULT ParseDefinitions(const std::string& text, std::vector<ClassDef>* classes, std::string* error);

// The text of a CIM type as definition files and the repository write it
// ("uint64", "uint8[]"), "" for a type they do not know; and back
// (CIM_ILLEGAL when unknown).
std::string CimTypeName(CIMTYPE type);
CIMTYPE CimTypeFromName(const std::string& name);

// The repository. Define replaces a class of the same name; Undefine answers
// WBEM_E_NOT_FOUND for a class that is not defined; Lookup answers
// WBEM_E_INVALID_CLASS for one that is not. Namespaces other than root\wmi
// and root\cimv2: WBEM_E_INVALID_NAMESPACE.
HRESULT DefineClass(const ClassDef& definition);
HRESULT UndefineClass(const std::u16string& nameSpace, const std::u16string& className);
HRESULT LookupClass(const std::u16string& nameSpace, const std::u16string& className, ClassDef* definition);

// A class object of that definition (SpawnInstance makes its instances).
HRESULT CreateClassObject(const ClassDef& definition, IWbemClassObject** classObject);

// An empty hi-perf enumerator, as WMI hands one to a provider's
// CreateRefreshableEnum.
HRESULT CreateHiPerfEnum(IWbemHiPerfEnum** hiPerfEnum);

} // namespace ostrelwmi

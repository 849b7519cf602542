// Class definitions: the definition file's text, and the repository in the
// machine's registry that keeps the classes of COM providers.
#include "wmi_internal.h"

#include <cctype>
#include <cstring>
#include <sstream>

namespace ostrelwmi {

namespace {

// Turns class definitions into registry keys and back again. ParseDefinitions reads the definition
// text into ClassDef records without touching the registry; DefineClass stores one such record,
// UndefineClass deletes it and LookupClass rebuilds it. The three registry functions first reduce
// the namespace to its canonical spelling and check the class name, so both can be joined into a
// key path. Property types travel as text, so CimTypeName and CimTypeFromName must stay exact
// inverses over the one type table.
constexpr char kRepository[] = "SOFTWARE\\Wbem\\Repository";

struct TypeName {
    const char* name;
    CIMTYPE type;
};
constexpr TypeName kTypes[] = {
    {"string", CIM_STRING}, {"boolean", CIM_BOOLEAN}, {"uint8", CIM_UINT8},
    {"uint16", CIM_UINT16}, {"uint32", CIM_UINT32},   {"sint32", CIM_SINT32},
    {"uint64", CIM_UINT64}, {"sint64", CIM_SINT64},   {"object", CIM_OBJECT},
};

// Callers pass the canonical namespace and a name that ValidName accepted. The backslash inside
// the namespace becomes a key level of its own: class Foo in root\wmi lives at
// SOFTWARE\Wbem\Repository\root\wmi\Foo.
std::string KeyOf(const std::u16string& nameSpace, const std::u16string& className) {
    return std::string(kRepository) + "\\" + ToUtf8(nameSpace) + "\\" + ToUtf8(className);
}

// Letters, digits and underscores only, with no digit in front. This keeps backslashes out of key
// paths and colons out of the stored property entries, which LookupClass splits at colons. The
// casts matter because the character functions are undefined for negative char values.
bool ValidName(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

// The namespace as the repository keeps it, or WBEM_E_INVALID_NAMESPACE.
HRESULT Canonical(const std::u16string& nameSpace, std::u16string* canonical) {
    return KnownNamespace(nameSpace, canonical) ? WBEM_S_NO_ERROR : WBEM_E_INVALID_NAMESPACE;
}

// Splits at whitespace, so indentation, tabs and a trailing carriage return vanish, and a blank
// line gives an empty vector.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Closes a registry key at the end of the scope.
struct Key {
    // Null until a key is opened, so an early return closes nothing. Don't copy a Key: both copies
    // would close the same handle.
    HKEY handle = nullptr;
    ~Key() {
        if (handle != nullptr)
            RegCloseKey(handle);
    }
};

} // namespace

// The array flag is masked off for the table search and comes back as a suffix: CIM_UINT32 with
// CIM_FLAG_ARRAY gives "uint32[]". A type outside the table gives an empty string, which
// DefineClass takes as a refusal.
std::string CimTypeName(CIMTYPE type) {
    CIMTYPE element = type & ~CIM_FLAG_ARRAY;
    for (const TypeName& t : kTypes)
        if (t.type == element)
            return std::string(t.name) + ((type & CIM_FLAG_ARRAY) != 0 ? "[]" : "");
    return "";
}

// Matches case exactly and strips at most one "[]". For "uint8[][]" the search is for "uint8[]",
// which is not in the table, so the result is CIM_ILLEGAL.
CIMTYPE CimTypeFromName(const std::string& name) {
    std::string element = name;
    CIMTYPE array = 0;
    // The size must exceed two so that a bare "[]", which has no element type, is not cut down to
    // an empty name.
    if (element.size() > 2 && element.compare(element.size() - 2, 2, "[]") == 0) {
        element.resize(element.size() - 2);
        array = CIM_FLAG_ARRAY;
    }
    for (const TypeName& t : kTypes)
        if (element == t.name)
            return t.type | array;
    return CIM_ILLEGAL;
}

// Works line by line, and the first word picks the kind of line: "namespace", "class", or
// otherwise a property. A namespace holds for the classes after it until the next one, and a
// property joins the class most recently opened. The outcome is all or nothing: on a syntax error
// the vector is empty and the error text names the line.
HRESULT ParseDefinitions(const std::string& text, std::vector<ClassDef>* classes, std::string* error) {
    if (classes == nullptr || error == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    classes->clear();
    std::u16string nameSpace;
    std::istringstream in(text);
    int number = 0;
    // Captures by reference, so the message carries the line number current at the time of the
    // call, and classes parsed earlier are dropped too.
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + ": " + why;
        classes->clear();
        return WBEM_E_INVALID_SYNTAX;
    };
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the text as an editor shows it.
        ++number;
        std::vector<std::string> words = Words(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (words[0] == "namespace") {
            // KnownNamespace also writes the canonical spelling, so that is what the following
            // classes carry, however the line spelled it.
            if (words.size() != 2 || !KnownNamespace(ToUtf16(words[1]), &nameSpace))
                return fail("unknown namespace");
        } else if (words[0] == "class") {
            if (nameSpace.empty())
                return fail("a class before its namespace");
            if (words.size() < 2 || !ValidName(words[1]))
                return fail("a class needs a name");
            ClassDef def;
            def.nameSpace = nameSpace;
            def.name = ToUtf16(words[1]);
            for (size_t i = 2; i < words.size(); ++i) {
                const std::string& w = words[i];
                if (w == "hiperf") {
                    def.hiPerf = true;
                } else if (w.rfind("provider=", 0) == 0) {
                    // Nine is the length of "provider=". The value must follow the equals sign
                    // without a space, or Words would split it off as a word of its own.
                    std::u16string clsid = ToUtf16(w.substr(9));
                    if (FAILED(CLSIDFromString(clsid.c_str(), &def.provider)))
                        return fail("provider is not a CLSID");
                } else {
                    return fail("unknown word " + w);
                }
            }
            classes->push_back(std::move(def));
        } else {
            if (classes->empty())
                return fail("a property outside a class");
            PropertyDef p;
            // Index of the type word: 0 for "uint32 Load", 1 for "key string Name". The line must
            // then have exactly two or three words.
            size_t at = 0;
            if (words[0] == "key") {
                p.key = true;
                at = 1;
            }
            if (words.size() != at + 2)
                return fail("a property is [key] TYPE NAME");
            p.type = CimTypeFromName(words[at]);
            if (p.type == CIM_ILLEGAL)
                return fail("unknown type " + words[at]);
            if (!ValidName(words[at + 1]))
                return fail("a property needs a name");
            p.name = ToUtf16(words[at + 1]);
            // Names that differ only in case count as the same property, so "Load" and "load" in
            // one class are an error.
            for (const PropertyDef& other : classes->back().properties)
                if (EqualNoCase(other.name, p.name))
                    return fail("property defined twice");
            classes->back().properties.push_back(std::move(p));
        }
    }
    if (classes->empty()) {
        number = 0;
        return fail("no class");
    }
    error->clear();
    return WBEM_S_NO_ERROR;
}

// Checks the namespace, the name and all properties before the first registry call, so a
// definition refused for its content leaves the stored one as it was.
HRESULT DefineClass(const ClassDef& definition) {
    std::u16string nameSpace;
    HRESULT hr = Canonical(definition.nameSpace, &nameSpace);
    if (FAILED(hr))
        return hr;
    if (!ValidName(ToUtf8(definition.name)))
        return WBEM_E_INVALID_PARAMETER;
    std::string multi;
    for (const PropertyDef& p : definition.properties) {
        std::string type = CimTypeName(p.type);
        if (type.empty() || !ValidName(ToUtf8(p.name)))
            return WBEM_E_INVALID_PARAMETER;
        // One entry is NAME:TYPE with ":key" added for key properties, such as "Name:string:key".
        // LookupClass parses this same form, so the two must change together.
        multi += ToUtf8(p.name) + ":" + type + (p.key ? ":key" : "");
        // Appended as a char on purpose: appending the literal "\0" would add nothing, since a C
        // string ends at its first null.
        multi += '\0';
    }
    // The extra null closes the REG_MULTI_SZ list. A class without properties stores just this one
    // byte.
    multi += '\0';
    std::string path = KeyOf(nameSpace, definition.name);
    // A new definition replaces the old one whole.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    Key key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key.handle, nullptr) != ERROR_SUCCESS)
        return WBEM_E_ACCESS_DENIED;
    // A GUID in braces takes 38 characters, plus the terminating null.
    char clsid[39] = "";
    OstrelGuidToText(definition.provider, clsid);
    DWORD hiPerf = 1;
    // Stops at the first write that fails. The property list passes its full size because it holds
    // embedded nulls. HiPerf is written only when set, so its absence means false.
    bool ok =
        RegSetValueExA(key.handle, "Provider", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid),
                       static_cast<DWORD>(std::strlen(clsid) + 1)) == ERROR_SUCCESS &&
        RegSetValueExA(key.handle, "Properties", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                       static_cast<DWORD>(multi.size())) == ERROR_SUCCESS &&
        (!definition.hiPerf ||
         RegSetValueExA(key.handle, "HiPerf", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&hiPerf),
                        sizeof hiPerf) == ERROR_SUCCESS);
    return ok ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
}

HRESULT UndefineClass(const std::u16string& nameSpace, const std::u16string& className) {
    std::u16string canonical;
    HRESULT hr = Canonical(nameSpace, &canonical);
    if (FAILED(hr))
        return hr;
    // This check must come before the delete: an empty name would make the path end at the
    // namespace, and the tree delete would then take in every class below it.
    if (!ValidName(ToUtf8(className)))
        return WBEM_E_NOT_FOUND;
    LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, KeyOf(canonical, className).c_str());
    if (status == ERROR_FILE_NOT_FOUND)
        return WBEM_E_NOT_FOUND;
    return status == ERROR_SUCCESS ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
}

// Builds the result in a local and moves it out at the very end, so a failure leaves the caller's
// definition untouched. A key that can't be opened gives WBEM_E_INVALID_CLASS; a key whose
// contents don't parse gives WBEM_E_INVALID_PROVIDER_REGISTRATION.
HRESULT LookupClass(const std::u16string& nameSpace, const std::u16string& className, ClassDef* definition) {
    std::u16string canonical;
    HRESULT hr = Canonical(nameSpace, &canonical);
    if (FAILED(hr))
        return hr;
    if (definition == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    if (!ValidName(ToUtf8(className)))
        return WBEM_E_INVALID_CLASS;
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(canonical, className).c_str(), 0, KEY_READ, &key.handle) !=
        ERROR_SUCCESS)
        return WBEM_E_INVALID_CLASS;
    ClassDef def;
    def.nameSpace = canonical;
    def.name = className;
    char clsid[64] = "";
    // One byte less than the buffer, so its last byte stays zero and the text is terminated even
    // if the stored value is not.
    DWORD type = 0, size = sizeof clsid - 1;
    if (RegQueryValueExA(key.handle, "Provider", nullptr, &type, reinterpret_cast<BYTE*>(clsid), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ || FAILED(OstrelGuidFromText(clsid, &def.provider)))
        return WBEM_E_INVALID_PROVIDER_REGISTRATION;
    DWORD hiPerf = 0;
    // Each query overwrites size with the length it found, so it has to be set again before the
    // next one.
    size = sizeof hiPerf;
    if (RegQueryValueExA(key.handle, "HiPerf", nullptr, &type, reinterpret_cast<BYTE*>(&hiPerf), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
        def.hiPerf = hiPerf == 1;
    size = 0;
    // A null buffer asks only for the type and the length, which then sizes the string.
    if (RegQueryValueExA(key.handle, "Properties", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return WBEM_E_INVALID_PROVIDER_REGISTRATION;
    std::string multi(size, '\0');
    if (RegQueryValueExA(key.handle, "Properties", nullptr, &type, reinterpret_cast<BYTE*>(multi.data()),
                         &size) != ERROR_SUCCESS)
        return WBEM_E_INVALID_PROVIDER_REGISTRATION;
    multi.resize(size);
    // Walks the null-separated entries. For "Name:string:key" and "Load:uint32" the entries start
    // at 0 and 16, an empty one at 28 is the list's closing null, and the walk ends at 29.
    for (size_t at = 0; at < multi.size();) {
        size_t end = multi.find('\0', at);
        // The last entry may lack its null; it then runs to the end of the data.
        if (end == std::string::npos)
            end = multi.size();
        std::string entry = multi.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        size_t colon = entry.find(':');
        if (colon == std::string::npos)
            return WBEM_E_INVALID_PROVIDER_REGISTRATION;
        size_t second = entry.find(':', colon + 1);
        PropertyDef p;
        p.name = ToUtf16(entry.substr(0, colon));
        // The type lies between the two colons, or runs to the end if there is only one. In
        // "Name:string:key" they are at 4 and 11, so the type is 11 - 4 - 1 = 6 characters long.
        p.type = CimTypeFromName(
            entry.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1));
        if (second != std::string::npos) {
            if (entry.substr(second + 1) != "key")
                return WBEM_E_INVALID_PROVIDER_REGISTRATION;
            p.key = true;
        }
        if (p.type == CIM_ILLEGAL)
            return WBEM_E_INVALID_PROVIDER_REGISTRATION;
        def.properties.push_back(std::move(p));
    }
    *definition = std::move(def);
    return WBEM_S_NO_ERROR;
}

} // namespace ostrelwmi

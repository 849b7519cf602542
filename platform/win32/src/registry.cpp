// The registry for user mode: the machine's hive (simreg), the same one the
// driver reads, so a value set here is what the driver sees at its next read.
// HKEY_LOCAL_MACHINE is \Registry\Machine; the other predefined keys are not
// modeled and are refused. Text of the A functions is UTF-8 on this side and
// UTF-16 in the hive.
#include "win32_internal.h"

#include "hive.h"
#include "machine_root.h"

#include <set>
#include <vector>

namespace win32sim {

namespace {

struct Key {
    std::string root;    // machine root when the key was opened
    std::u16string path; // \Registry\Machine\...
    REGSAM access = 0;
};

std::mutex keyLock;
std::set<Key*> keys; // guarded by keyLock: every open key

const std::u16string kMachine = u"\\Registry\\Machine";

// The open key behind a handle, copied so the handle may close meanwhile.
LONG ResolveKey(HKEY handle, Key* out) {
    if (handle == HKEY_LOCAL_MACHINE) {
        *out = {simmachine::DefaultMachineRoot(), kMachine, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(keyLock);
    auto it = keys.find(reinterpret_cast<Key*>(handle));
    if (it == keys.end())
        return handle == HKEY_CLASSES_ROOT || handle == HKEY_CURRENT_USER || handle == HKEY_USERS
                   ? ERROR_NOT_SUPPORTED
                   : ERROR_INVALID_HANDLE;
    *out = **it;
    return ERROR_SUCCESS;
}

LONG FromStatus(simreg::Status status) {
    switch (status) {
    case simreg::Status::Success:
        return ERROR_SUCCESS;
    case simreg::Status::NotFound:
        return ERROR_FILE_NOT_FOUND;
    case simreg::Status::NameInvalid:
        return ERROR_INVALID_PARAMETER;
    case simreg::Status::IoFailed:
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_GEN_FAILURE;
}

// Splits "A\B\C" into its components; a trailing backslash is allowed, an
// empty component is not.
bool SplitSubKey(const char* subKey, std::vector<std::u16string>* parts) {
    parts->clear();
    if (subKey == nullptr)
        return true;
    std::string_view rest(subKey);
    if (!rest.empty() && rest.back() == '\\')
        rest.remove_suffix(1);
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::u16string part;
        if (!Utf8ToUtf16(rest.substr(0, cut), &part) || part.empty())
            return false;
        parts->push_back(std::move(part));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (cut != std::string_view::npos && rest.empty())
            return false;
    }
    return true;
}

LONG NewKey(const Key& key, PHKEY result) {
    auto* opened = new Key(key);
    std::lock_guard<std::mutex> guard(keyLock);
    keys.insert(opened);
    *result = reinterpret_cast<HKEY>(opened);
    return ERROR_SUCCESS;
}

bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Text data as the hive keeps it (UTF-16LE) from the caller's UTF-8 bytes.
bool TextToHive(const BYTE* data, DWORD size, std::vector<uint8_t>* out) {
    std::u16string wide;
    if (!Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), &wide))
        return false;
    out->clear();
    for (char16_t c : wide) {
        out->push_back(static_cast<uint8_t>(c));
        out->push_back(static_cast<uint8_t>(c >> 8));
    }
    return true;
}

bool TextFromHive(const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    std::string narrow;
    if (!Utf16ToUtf8(wide, &narrow))
        return false;
    out->assign(narrow.begin(), narrow.end());
    return true;
}

// The key and value a value function works on, once the handle, the access
// it was opened with and the name have been checked.
LONG ResolveValue(HKEY handle, const char* valueName, REGSAM needed, Key* key, std::u16string* name) {
    LONG error = ResolveKey(handle, key);
    if (error != ERROR_SUCCESS)
        return error;
    if ((key->access & needed) == 0)
        return ERROR_ACCESS_DENIED;
    name->clear();
    if (valueName != nullptr && !Utf8ToUtf16(valueName, name))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

} // namespace

} // namespace win32sim

using namespace win32sim;

extern "C" {

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG error = ResolveKey(hKey, &key);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<std::u16string> parts;
    if (!SplitSubKey(lpSubKey, &parts))
        return ERROR_INVALID_PARAMETER;
    for (const auto& part : parts)
        key.path += u"\\" + part;
    simreg::Hive hive(key.root);
    error = FromStatus(hive.OpenKey(key.path));
    if (error != ERROR_SUCCESS)
        return error;
    key.access = samDesired;
    return NewKey(key, phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    if ((dwOptions & REG_OPTION_VOLATILE) != 0) // every key of the hive outlives the machine
        return ERROR_NOT_SUPPORTED;
    Key key;
    LONG error = ResolveKey(hKey, &key);
    if (error != ERROR_SUCCESS)
        return error;
    if ((key.access & KEY_CREATE_SUB_KEY) == 0 && lpSubKey != nullptr && lpSubKey[0] != '\0')
        return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> parts;
    if (!SplitSubKey(lpSubKey, &parts))
        return ERROR_INVALID_PARAMETER;
    simreg::Hive hive(key.root);
    bool created = false;
    // Every missing key on the way is created, as the system does.
    for (const auto& part : parts) {
        key.path += u"\\" + part;
        error = FromStatus(hive.CreateKey(key.path, &created));
        if (error != ERROR_SUCCESS)
            return error;
    }
    if (parts.empty()) {
        error = FromStatus(hive.OpenKey(key.path));
        if (error != ERROR_SUCCESS)
            return error;
    }
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    key.access = samDesired;
    return NewKey(key, phkResult);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    Key key;
    std::u16string name;
    LONG error = ResolveValue(hKey, lpValueName, KEY_QUERY_VALUE, &key, &name);
    if (error != ERROR_SUCCESS)
        return error;
    simreg::Value value;
    error = FromStatus(simreg::Hive(key.root).QueryValue(key.path, name, &value));
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<uint8_t> data = value.data;
    if (IsText(value.type) && !TextFromHive(value.data, &data))
        return ERROR_INVALID_DATA;
    if (lpType != nullptr)
        *lpType = value.type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    if (room < data.size())
        return ERROR_MORE_DATA;
    std::copy(data.begin(), data.end(), lpData);
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    if (Reserved != 0 || (lpData == nullptr && cbData != 0))
        return ERROR_INVALID_PARAMETER;
    Key key;
    std::u16string name;
    LONG error = ResolveValue(hKey, lpValueName, KEY_SET_VALUE, &key, &name);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<uint8_t> data(lpData, lpData + cbData);
    if (IsText(dwType) && !TextToHive(lpData, cbData, &data))
        return ERROR_INVALID_PARAMETER;
    return FromStatus(simreg::Hive(key.root).SetValue(key.path, name, dwType, data));
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    Key key;
    std::u16string name;
    LONG error = ResolveValue(hKey, lpValueName, KEY_SET_VALUE, &key, &name);
    if (error != ERROR_SUCCESS)
        return error;
    return FromStatus(simreg::Hive(key.root).DeleteValue(key.path, name));
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    Key* key = reinterpret_cast<Key*>(hKey);
    {
        std::lock_guard<std::mutex> guard(keyLock);
        if (keys.erase(key) == 0)
            return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

// Placeholders, replaced by the registry's enumeration and deletion.
LONG RegEnumKeyExA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPSTR, LPDWORD, PFILETIME) {
    return ERROR_NOT_SUPPORTED;
}
LONG RegDeleteKeyA(HKEY, LPCSTR) {
    return ERROR_NOT_SUPPORTED;
}
LONG RegDeleteTreeA(HKEY, LPCSTR) {
    return ERROR_NOT_SUPPORTED;
}
LCID GetThreadLocale(void) {
    return LOCALE_SYSTEM_DEFAULT;
}
BOOL SetThreadLocale(LCID) {
    return TRUE;
}

} // extern "C"

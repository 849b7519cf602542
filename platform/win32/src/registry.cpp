// The registry for user mode: the machine's hive (simreg), the same one the
// driver reads, so a value set here is what the driver sees at its next read.
// HKEY_LOCAL_MACHINE is \Registry\Machine and HKEY_CLASSES_ROOT its
// SOFTWARE\Classes (made when first used); the other predefined keys are not
// modeled and are refused. Text of the A functions is UTF-8 on this side and
// UTF-16 in the hive.
#include "win32_internal.h"

#include "hive.h"
#include "machine_root.h"

#include <algorithm>
#include <set>
#include <vector>

namespace win32sim {

namespace {

// What an open handle stands for: a name and the rights asked for, with no open hive behind it.
// The functions below build a simreg::Hive from root whenever they need one, so a Key can be
// copied freely and used after its handle has closed.
struct Key {
    std::string root;    // machine root when the key was opened
    std::u16string path; // \Registry\Machine\...
    // Starts at 0, which fails the access tests, until ResolveKey fills it or an open or create
    // call stores samDesired.
    REGSAM access = 0;
};

// Held only to look up, add or remove an entry, not during work on the hive.
std::mutex keyLock;
// The set owns nothing by itself: NewKey allocates the entries and RegCloseKey deletes them.
// Membership is what makes a handle valid.
std::set<Key*> keys; // guarded by keyLock: every open key

const std::u16string kMachine = u"\\Registry\\Machine";

// Built from the constant above it; objects of one source file are initialized in order of
// definition, so these lines must keep their order.
const std::u16string kSoftware = kMachine + u"\\SOFTWARE";
const std::u16string kClasses = kSoftware + u"\\Classes";

// These handles are fixed values and not addresses of Key objects, so RegCloseKey must recognize
// them before it looks in the set.
bool IsPredefined(HKEY handle) {
    return handle == HKEY_LOCAL_MACHINE || handle == HKEY_CLASSES_ROOT;
}

// Declared ahead because ResolveKey uses it before its definition.
LONG FromStatus(simreg::Status status);

// The open key behind a handle, copied so the handle may close meanwhile.
LONG ResolveKey(HKEY handle, Key* out) {
    // The predefined handles are answered before the set is searched. They take the machine root
    // anew on each call, while an opened key keeps the root it was opened with.
    if (handle == HKEY_LOCAL_MACHINE) {
        *out = {simmachine::DefaultMachineRoot(), kMachine, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    if (handle == HKEY_CLASSES_ROOT) {
        *out = {simmachine::DefaultMachineRoot(), kClasses, KEY_ALL_ACCESS};
        // Every machine has it; a new hive gets it at its first use.
        simreg::Hive hive(out->root);
        bool created = false;
        // The parent is created before its child. Whether either key was new does not matter here,
        // so the flag is ignored.
        LONG error = FromStatus(hive.CreateKey(kSoftware, &created));
        if (error == ERROR_SUCCESS)
            error = FromStatus(hive.CreateKey(kClasses, &created));
        return error;
    }
    std::lock_guard<std::mutex> guard(keyLock);
    // The search compares addresses only and does not follow the pointer, so a closed or made-up
    // handle is simply not found. The copy below is made under the same lock that RegCloseKey
    // takes to remove the entry, so the Key cannot be deleted halfway through.
    auto it = keys.find(reinterpret_cast<Key*>(handle));
    if (it == keys.end())
        return handle == HKEY_CURRENT_USER || handle == HKEY_USERS ? ERROR_NOT_SUPPORTED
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
    // Reached only by a value that none of the cases lists; the switch has no default.
    return ERROR_GEN_FAILURE;
}

// Splits "A\B\C" into its components; a trailing backslash is allowed, an
// empty component is not.
bool SplitSubKey(const char* subKey, std::vector<std::u16string>* parts) {
    parts->clear();
    // No name yields no components and succeeds, which makes the handle's own key the target.
    if (subKey == nullptr)
        return true;
    std::string_view rest(subKey);
    // Only one backslash is dropped: "A\" gives A, and "\" alone gives an empty list, like an
    // empty name.
    if (!rest.empty() && rest.back() == '\\')
        rest.remove_suffix(1);
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::u16string part;
        // When no backslash is left, cut is npos and substr takes the whole rest. A leading or
        // doubled backslash gives an empty part and is refused here, as is text that cannot be
        // converted.
        if (!Utf8ToUtf16(rest.substr(0, cut), &part) || part.empty())
            return false;
        parts->push_back(std::move(part));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        // A separator with nothing after it means the name ended in two backslashes, since one was
        // already removed. Without this test the loop would end and accept the name.
        if (cut != std::string_view::npos && rest.empty())
            return false;
    }
    return true;
}

// The key a handle and a subkey name together name.
LONG ResolveSubKey(HKEY handle, const char* subKey, Key* key) {
    LONG error = ResolveKey(handle, key);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<std::u16string> parts;
    if (!SplitSubKey(subKey, &parts))
        return ERROR_INVALID_PARAMETER;
    // Only the name is built; whether such a key exists is left for the caller to find out from
    // the hive. key->access is still that of the handle.
    for (const auto& part : parts)
        key->path += u"\\" + part;
    return ERROR_SUCCESS;
}

// Keys every machine has are never deleted: HKEY_LOCAL_MACHINE, its
// direct subkeys (SOFTWARE, SYSTEM, ...) and HKEY_CLASSES_ROOT. Paths here
// are built from kMachine and checked components, so counting separators
// is enough.
bool IsRootPath(const std::u16string& path) {
    // Counts the backslashes after the machine prefix: \SOFTWARE gives 1, \SOFTWARE\Classes gives
    // 2. The path must start with kMachine, or the offset would be meaningless.
    const size_t depth = std::count(path.begin() + kMachine.size(), path.end(), u'\\');
    if (depth <= 1)
        return true;
    if (depth != 2)
        return false;
    // A caller may spell the key as "Software\CLASSES", so ASCII letters are folded before
    // comparing. That is enough, because the literal below is plain ASCII.
    std::u16string folded = path;
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return folded == u"\\registry\\machine\\software\\classes";
}

// Removes the values and subkeys under `path`, deepest first, and the key
// itself when `self` is set.
LONG DeleteTree(simreg::Hive& hive, const std::u16string& path, bool self) {
    // The subkeys are collected in full before the first one is deleted, so the deletions do not
    // disturb the loop.
    std::vector<simreg::Subkey> subkeys;
    LONG error = FromStatus(hive.EnumerateKeys(path, &subkeys));
    if (error != ERROR_SUCCESS)
        return error;
    for (const auto& subkey : subkeys) {
        // Subkeys are always removed together with their own key, whatever `self` was for the top
        // level.
        error = DeleteTree(hive, path + u"\\" + subkey.name, true);
        // The first failure ends the whole run; what was deleted before it stays deleted.
        if (error != ERROR_SUCCESS)
            return error;
    }
    if (self)
        return FromStatus(hive.DeleteKey(path));
    // Values are removed one by one only for a key that itself remains.
    std::vector<simreg::Value> values;
    error = FromStatus(hive.EnumerateValues(path, &values));
    for (size_t i = 0; error == ERROR_SUCCESS && i < values.size(); ++i)
        error = FromStatus(hive.DeleteValue(path, values[i].name));
    return error;
}

// Turns a resolved key into a handle: a heap copy whose address is the handle value. It lives
// until RegCloseKey deletes it.
LONG NewKey(const Key& key, PHKEY result) {
    auto* opened = new Key(key);
    std::lock_guard<std::mutex> guard(keyLock);
    keys.insert(opened);
    *result = reinterpret_cast<HKEY>(opened);
    return ERROR_SUCCESS;
}

// Decides which types are converted between UTF-8 and UTF-16. Data of other types passes through
// byte for byte.
bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Text data as the hive keeps it (UTF-16LE) from the caller's UTF-8 bytes.
bool TextToHive(const BYTE* data, DWORD size, std::vector<uint8_t>* out) {
    std::u16string wide;
    if (!Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), &wide))
        return false;
    out->clear();
    // The low byte goes first: U+20AC is stored as AC 20. No terminator is added, so the hive
    // holds one only if the caller counted it in size.
    for (char16_t c : wide) {
        out->push_back(static_cast<uint8_t>(c));
        out->push_back(static_cast<uint8_t>(c >> 8));
    }
    return true;
}

bool TextFromHive(const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    std::u16string wide;
    // Joins two bytes into one unit, low byte first. An odd last byte is ignored: 5 bytes give 2
    // units.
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
    // Passes when at least one bit of `needed` was granted, so this is an exact test only for a
    // single right, as the callers here pass.
    if ((key->access & needed) == 0)
        return ERROR_ACCESS_DENIED;
    name->clear();
    // A null name leaves the name empty, which is how the registry names a key's default value.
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
    LONG error = ResolveSubKey(hKey, lpSubKey, &key);
    if (error != ERROR_SUCCESS)
        return error;
    simreg::Hive hive(key.root);
    // The hive is asked before a handle is made, so opening a missing key fails with
    // ERROR_FILE_NOT_FOUND and leaves phkResult unset.
    error = FromStatus(hive.OpenKey(key.path));
    if (error != ERROR_SUCCESS)
        return error;
    // Replaces the access copied from the parent handle; later calls test the rights asked for
    // here.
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
    // The right to create is needed only when a subkey is named. It is tested before the hive is
    // consulted, so it is required even if the named key already exists.
    if ((key.access & KEY_CREATE_SUB_KEY) == 0 && lpSubKey != nullptr && lpSubKey[0] != '\0')
        return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> parts;
    if (!SplitSubKey(lpSubKey, &parts))
        return ERROR_INVALID_PARAMETER;
    simreg::Hive hive(key.root);
    // Passed to each CreateKey call in turn and read only after the last one, as the disposition
    // reported to the caller.
    bool created = false;
    // Every missing key on the way is created, as the system does.
    for (const auto& part : parts) {
        key.path += u"\\" + part;
        error = FromStatus(hive.CreateKey(key.path, &created));
        if (error != ERROR_SUCCESS)
            return error;
    }
    // With no components the loop made no call, so the handle's key is checked here; it may have
    // been deleted since it was opened. `created` is still false, and an existing key is reported.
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
    // A buffer without a size is refused, since there would be no way to tell how much fits.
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
    // Converted before any size is reported, so sizes are those of the UTF-8 text. An "é" with its
    // terminator takes 4 bytes in the hive but 3 here.
    if (IsText(value.type) && !TextFromHive(value.data, &data))
        return ERROR_INVALID_DATA;
    if (lpType != nullptr)
        *lpType = value.type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    // The caller's room is saved before the same variable receives the actual size. That size is
    // set even when ERROR_MORE_DATA follows, so the caller can retry with a buffer that fits.
    DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    // Without a buffer the call is a query for type and size, and it succeeds.
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    // Data that does not fit is not copied in part.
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
    // A null pointer gets here only with a count of 0 and gives an empty value. For text types
    // these raw bytes are replaced by the UTF-16 form on the next line.
    std::vector<uint8_t> data(lpData, lpData + cbData);
    if (IsText(dwType) && !TextToHive(lpData, cbData, &data))
        return ERROR_INVALID_PARAMETER;
    return FromStatus(simreg::Hive(key.root).SetValue(key.path, name, dwType, data));
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    Key key;
    std::u16string name;
    // Deleting a value needs the same right as setting one.
    LONG error = ResolveValue(hKey, lpValueName, KEY_SET_VALUE, &key, &name);
    if (error != ERROR_SUCCESS)
        return error;
    return FromStatus(simreg::Hive(key.root).DeleteValue(key.path, name));
}

LONG RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey))
        return ERROR_SUCCESS;
    Key* key = reinterpret_cast<Key*>(hKey);
    {
        std::lock_guard<std::mutex> guard(keyLock);
        // The entry leaves the set before the object is deleted. A second close of the handle,
        // even from another thread at the same moment, finds nothing to erase and gets
        // ERROR_INVALID_HANDLE, so the Key is deleted once.
        if (keys.erase(key) == 0)
            return ERROR_INVALID_HANDLE;
    }
    // The lock is no longer needed: once out of the set, the object cannot be reached through its
    // handle.
    delete key;
    return ERROR_SUCCESS;
}

// Keeps no position between calls: each one lists the subkeys again and picks dwIndex from the
// current list. Deleting a subkey between two calls can therefore shift the indexes.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG error = ResolveKey(hKey, &key);
    if (error != ERROR_SUCCESS)
        return error;
    if ((key.access & KEY_ENUMERATE_SUB_KEYS) == 0)
        return ERROR_ACCESS_DENIED;
    std::vector<simreg::Subkey> subkeys;
    error = FromStatus(simreg::Hive(key.root).EnumerateKeys(key.path, &subkeys));
    if (error != ERROR_SUCCESS)
        return error;
    if (dwIndex >= subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    const simreg::Subkey& subkey = subkeys[dwIndex];
    std::string name;
    if (!Utf16ToUtf8(subkey.name, &name))
        return ERROR_INVALID_DATA;
    // The count includes the terminator on the way in but not on the way out: "abc" needs 4 and
    // reports 3. When the name does not fit, the count is left as it was.
    if (name.size() + 1 > *lpcchName)
        return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr) {
        // The class is reported as an empty string, which still needs room for its terminator. The
        // name has already been written by this point.
        if (*lpcchClass < 1)
            return ERROR_MORE_DATA;
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) {
        // The time is made an unsigned 64-bit number first, so both halves can be cut from it
        // without sign extension.
        const auto time = static_cast<uint64_t>(subkey.lastWriteTime);
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(time);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(time >> 32);
    }
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    Key key;
    LONG error = ResolveSubKey(hKey, lpSubKey, &key);
    if (error != ERROR_SUCCESS)
        return error;
    // Tested on the resolved path, so a protected key is refused whichever handle and subkey name
    // led to it.
    if (IsRootPath(key.path))
        return ERROR_ACCESS_DENIED;
    simreg::Hive hive(key.root);
    std::vector<simreg::Subkey> subkeys;
    error = FromStatus(hive.EnumerateKeys(key.path, &subkeys));
    if (error != ERROR_SUCCESS)
        return error;
    // A key that still has subkeys is refused; RegDeleteTreeA is the call that removes them too.
    if (!subkeys.empty())
        return ERROR_ACCESS_DENIED;
    return FromStatus(hive.DeleteKey(key.path));
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    Key key;
    LONG error = ResolveSubKey(hKey, lpSubKey, &key);
    if (error != ERROR_SUCCESS)
        return error;
    // A named subkey is deleted along with its contents. With a null or empty name the handle's
    // key stays and only what is under it goes.
    const bool self = lpSubKey != nullptr && lpSubKey[0] != '\0';
    if (self && IsRootPath(key.path))
        return ERROR_ACCESS_DENIED;
    simreg::Hive hive(key.root);
    // A key that cannot be opened ends the call before anything is deleted.
    error = FromStatus(hive.OpenKey(key.path));
    if (error != ERROR_SUCCESS)
        return error;
    return DeleteTree(hive, key.path, self);
}

} // extern "C"

/*
 * Turns the Classes subtree of a machine's registry into a flat list of text lines, so that a test
 * can compare a whole registration with one expected list. The dump opens its own hive on the
 * machine's root folder and walks it recursively, while registration goes through the Win32
 * registry calls. A key that cannot be enumerated adds no lines and no error, so a machine without
 * Classes gives an empty list.
 */
#include "com_fixture.h"

#include "hive.h"

#include <dlfcn.h>

namespace comtest {

namespace {

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string ValueText(const simreg::Value& value) {
    if (value.type == simreg::kTypeDword && value.data.size() == 4) {
        // The bytes are little-endian: 10 00 00 00 in hex gives 16. The top byte is cast first,
        // because shifting 0x80 or more by 24 would not fit a signed int.
        uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                          (static_cast<uint32_t>(value.data[3]) << 24);
        return "dword " + std::to_string(number);
    }
    if (value.type == simreg::kTypeSz) {
        std::u16string text;
        // Stopping at i + 1 drops an odd last byte instead of reading past the end.
        for (size_t i = 0; i + 1 < value.data.size(); i += 2)
            text.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
        while (!text.empty() && text.back() == 0)
            text.pop_back();
        return "'" + Narrow(text) + "'";
    }
    return "type " + std::to_string(value.type);
}

void Dump(const simreg::Hive& hive, const std::u16string& path, const std::string& shown,
          std::vector<std::string>* lines) {
    std::vector<simreg::Value> values;
    if (hive.EnumerateValues(path, &values) == simreg::Status::Success) {
        for (const auto& value : values)
            lines->push_back(shown + " @" + Narrow(value.name) + " = " + ValueText(value));
    }
    std::vector<simreg::Subkey> subkeys;
    if (hive.EnumerateKeys(path, &subkeys) != simreg::Status::Success)
        return;
    for (const auto& subkey : subkeys) {
        const std::string name = shown.empty() ? Narrow(subkey.name) : shown + "\\" + Narrow(subkey.name);
        lines->push_back(name);
        Dump(hive, path + u"\\" + subkey.name, name, lines);
    }
}

} // namespace

std::vector<std::string> DumpClasses(const std::string& machineRoot) {
    simreg::Hive hive(machineRoot);
    std::vector<std::string> lines;
    Dump(hive, u"\\Registry\\Machine\\SOFTWARE\\Classes", "", &lines);
    return lines;
}

void RegisterInproc(const char* clsidText, const std::string& path) {
    HKEY key = nullptr;
    const std::string name = std::string("CLSID\\") + clsidText + "\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating zero, as REG_SZ data must.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>(path.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

bool IsLoaded(const std::string& path) {
    // RTLD_NOLOAD loads nothing, but a handle it does return adds a reference, which has to be
    // closed again or this query would itself keep the module loaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

} // namespace comtest

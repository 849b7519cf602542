// The registry through Reg*A on a temporary machine root, checked against the
// hive the driver reads.

#include "win32_fixture.h"

#include "hive.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using win32test::MachineTest;

// This path is relative to HKEY_LOCAL_MACHINE, while kDsmPath spells the same key from
// \Registry\Machine. The two must change together, or the test would write one key and read
// another.
const char kDsmKey[] = "SYSTEM\\CurrentControlSet\\Services\\OstrelDSM\\Parameters";
const std::u16string kDsmPath =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\OstrelDSM\\Parameters";

// Writes go through the Reg*A calls and are read back through a separate simreg::Hive on the same
// root, so agreement shows that the data reached the shared store and not just the handle.
TEST_F(MachineTest, CreatedKeysAndSetValuesAreWhatTheDriverReads) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDsmKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    DWORD delay = 6;
    ASSERT_EQ(
        RegSetValueExA(key, "RetryDelay", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&delay), sizeof(delay)),
        ERROR_SUCCESS);
    // sizeof counts the terminating NUL, so 7 bytes go in. The hive is expected to hold 14: six
    // letters and the NUL, at two bytes each.
    const char text[] = "KORVAL";
    ASSERT_EQ(RegSetValueExA(key, "Vendor", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    const BYTE blob[] = {1, 2, 3};
    ASSERT_EQ(RegSetValueExA(key, "Key", 0, REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    simreg::Hive hive(root_);
    simreg::Value value;
    ASSERT_EQ(hive.QueryValue(kDsmPath, u"RetryDelay", &value), simreg::Status::Success);
    EXPECT_EQ(value.type, simreg::kTypeDword);
    // The DWORD 6 is stored low byte first, hence 6, 0, 0, 0.
    EXPECT_EQ(value.data, (std::vector<uint8_t>{6, 0, 0, 0}));
    // The value was set as "Vendor"; asking for "vendor" checks that value names match without
    // regard to case.
    ASSERT_EQ(hive.QueryValue(kDsmPath, u"vendor", &value), simreg::Status::Success);
    EXPECT_EQ(value.type, simreg::kTypeSz);
    std::vector<uint8_t> wide;
    // Widening by appending a zero byte is right only because the text is ASCII;
    // TextIsUtf8HereAndUtf16InTheHive covers the characters that need real conversion.
    for (char16_t c : std::u16string(u"KORVAL")) {
        wide.push_back(static_cast<uint8_t>(c));
        wide.push_back(0);
    }
    wide.insert(wide.end(), {0, 0});
    EXPECT_EQ(value.data, wide);

    // Creating a key that exists opens it and reports so through the disposition.
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDsmKey, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
}

// The reverse direction: the hive is filled directly, then read through the Reg*A calls.
TEST_F(MachineTest, QueriesReturnWhatTheHiveHolds) {
    simreg::Hive hive(root_);
    bool created = false;
    ASSERT_EQ(hive.CreateKey(u"\\Registry\\Machine\\Software\\Ostrel", &created), simreg::Status::Success);
    // "ok" with its NUL in UTF-16, low byte first: 6 bytes here, which the query below must report
    // as 3 bytes of UTF-8.
    std::vector<uint8_t> sz = {'o', 0, 'k', 0, 0, 0};
    ASSERT_EQ(hive.SetValue(u"\\Registry\\Machine\\Software\\Ostrel", u"State", simreg::kTypeSz, sz),
              simreg::Status::Success);
    std::vector<uint8_t> dword = {0x2A, 0, 0, 0};
    ASSERT_EQ(hive.SetValue(u"\\Registry\\Machine\\Software\\Ostrel", u"Count", simreg::kTypeDword, dword),
              simreg::Status::Success);

    HKEY key = nullptr;
    // The key was created as Software\Ostrel; the lower-case spelling must find it too.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\ostrel", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD count = 0;
    // The size goes both ways: the buffer's capacity on the way in, the length of the data on the
    // way out. It has to be set again before each call that passes a buffer.
    DWORD size = sizeof(count);
    ASSERT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(size, 4u);

    // Size first, then the text in UTF-8 with its NUL.
    size = 0;
    ASSERT_EQ(RegQueryValueExA(key, "State", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 3u);
    char text[8];
    // The filler makes a partial write visible: after the call that fails for lack of room, the
    // first byte must still be 'x'.
    std::memset(text, 'x', sizeof(text));
    // One byte short of the 3 that are needed. The call must fail, yet still report 3 so that a
    // caller can retry with enough room.
    size = 2;
    EXPECT_EQ(RegQueryValueExA(key, "State", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(text[0], 'x');
    size = sizeof(text);
    ASSERT_EQ(RegQueryValueExA(key, "State", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "ok");

    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Opened for reading: no writing.
    EXPECT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(key, "Count"), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

// A value can be deleted once; a second delete and a query both report that it is not found,
// rather than succeeding quietly.
TEST_F(MachineTest, DeletedValuesAreGone) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key, "Flag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "Flag"), ERROR_SUCCESS);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "Flag", nullptr, nullptr, reinterpret_cast<BYTE*>(&one), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(key, "Flag"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(MachineTest, RegistryRefusalsHaveTheirErrors) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchVendor", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // The doubled backslash leaves an empty component in the path, which is a malformed name and
    // not merely a missing key.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Ostrel", 0, KEY_READ, &key),
              ERROR_INVALID_PARAMETER);
    // HKEY_CURRENT_USER is recognised but not supported, so its error differs from that of the
    // made-up handle value below.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "Software", 0, KEY_READ, &key),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    HKEY child = nullptr;
    // The rights of the parent handle decide: it was opened with KEY_READ, which does not include
    // creating subkeys, so asking for KEY_ALL_ACCESS on the child does not help.
    EXPECT_EQ(RegCreateKeyExA(key, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_ACCESS_DENIED);
    // A subkey opened from an open key, and the same key again with no subkey.
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The variable still holds the old handle value, which must no longer be accepted once closed.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key), ERROR_SUCCESS);
    // A single trailing backslash is tolerated, unlike the doubled one in the middle of a path
    // above.
    ASSERT_EQ(RegOpenKeyExA(key, "CurrentControlSet\\Services\\", 0, KEY_READ, &child), ERROR_SUCCESS);
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyExA(child, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
    // Opening with no subkey gave a handle of its own, so it is closed separately from child.
    RegCloseKey(same);
    RegCloseKey(child);
    RegCloseKey(key);
}

TEST_F(MachineTest, TextIsUtf8HereAndUtf16InTheHive) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The literal is split after \x9F because the letter e is a hex digit and would otherwise be
    // read as part of the escape.
    const char text[] = "Gr\xC3\xBC\xC3\x9F"
                        "e \xF0\x9F\x92\xBE"; // two 2-byte and one 4-byte sequence
    ASSERT_EQ(RegSetValueExA(key, "Note", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    simreg::Value value;
    ASSERT_EQ(simreg::Hive(root_).QueryValue(u"\\Registry\\Machine\\SOFTWARE\\Ostrel", u"Note", &value),
              simreg::Status::Success);
    // The last character lies outside the 16-bit range and takes two units, a surrogate pair. With
    // the NUL added below that makes 9 units, or 18 bytes, against 13 bytes in UTF-8.
    std::u16string wide(u"Gr\u00FC\u00DFe \U0001F4BE");
    wide.push_back(0);
    ASSERT_EQ(value.data.size(), wide.size() * 2);
    for (size_t i = 0; i < wide.size(); ++i)
        EXPECT_EQ(value.data[2 * i] | (value.data[2 * i + 1] << 8), wide[i]) << i;

    char back[32] = {};
    DWORD size = sizeof(back);
    ASSERT_EQ(RegQueryValueExA(key, "Note", nullptr, nullptr, reinterpret_cast<BYTE*>(back), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof(text));
    EXPECT_STREQ(back, text);

    // Bytes that are not UTF-8: a stray continuation, an overlong form, a surrogate.
    for (const char* bad : {"a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"}) {
        // The last string in the list is a three-byte sequence cut off after two bytes. strlen
        // leaves out the NUL, so the refusal is due to the bytes themselves.
        EXPECT_EQ(RegSetValueExA(key, "Bad", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad),
                                 static_cast<DWORD>(std::strlen(bad))),
                  ERROR_INVALID_PARAMETER)
            << bad;
    }
    RegCloseKey(key);
}

// Creates HKEY_CLASSES_ROOT\<path> and closes it.
void CreateClassesKey(const char* path) {
    HKEY key = nullptr;
    // Missing parent keys are created on the way, which the tests rely on for paths such as
    // Tree\A\B\C. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    RegCloseKey(key);
}

// Collects the names of the direct subkeys by raising the index from 0 until the call reports no
// more items. Any other error fails the test and ends the loop, returning the names found so far.
// The handle needs the right to enumerate subkeys.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD index = 0;; ++index) {
        // Reset on each pass, because the call replaces it with the length of the name. Left at 5
        // after "Alpha", it would be too small for "Bravo", which needs 6 with its NUL.
        DWORD size = sizeof(name);
        LONG error = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(error, ERROR_SUCCESS);
        if (error != ERROR_SUCCESS)
            break;
        EXPECT_EQ(size, std::strlen(name));
        names.emplace_back(name);
    }
    return names;
}

// HKEY_CLASSES_ROOT is a view of SOFTWARE\Classes under the machine key: a key made through it
// must be found by the long path and in the hive.
TEST_F(MachineTest, ClassesRootIsSoftwareClassesOfTheMachine) {
    CreateClassesKey("CLSID\\{Thing}");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{thing}", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(simreg::Hive(root_).OpenKey(u"\\Registry\\Machine\\Software\\Classes\\CLSID"),
              simreg::Status::Success);
    // Closing a predefined root succeeds, although it was never opened.
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
}

TEST_F(MachineTest, EnumeratedSubkeysComeSortedUntilNoMoreItems) {
    // Created out of order so that the sorted result means something; "deeper" must not be listed,
    // being one level further down.
    for (const char* path : {"Enum\\delta", "Enum\\Alpha", "Enum\\charlie\\deeper", "Enum\\Bravo"})
        CreateClassesKey(path);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Enum", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));

    char name[8];
    DWORD size = 5; // "Alpha" needs 6 with its zero
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    size = 6;
    // Starts as "x" so that the empty class name below can only come from the call having written
    // it.
    char className[4] = "x";
    DWORD classSize = sizeof(className);
    FILETIME written = {};
    ASSERT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, className, &classSize, &written), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Alpha");
    EXPECT_STREQ(className, "");
    EXPECT_EQ(classSize, 0u);
    // A FILETIME counts 100-nanosecond steps from 1601, so any present-day time has a nonzero high
    // half; zero would mean that no time was filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);
    EXPECT_EQ(RegEnumKeyExA(key, 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);

    // Without KEY_ENUMERATE_SUB_KEYS nothing is listed.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Enum", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    size = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

TEST_F(MachineTest, DeleteKeyTakesALeafOnly) {
    CreateClassesKey("Parent\\Leaf");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Parent\\Leaf", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const char text[] = "value";
    // A null name sets the key's default value. It is there to show that values do not keep a leaf
    // from being deleted, while subkeys do.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Refused because Leaf is still below it; the same call succeeds further down, once Leaf is
    // gone.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent\\Leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Parent\\Leaf", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent\\Leaf"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent"), ERROR_SUCCESS);
    // A null subkey is a bad argument, whereas the empty string names the root itself and is
    // refused as access denied.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, nullptr), ERROR_INVALID_PARAMETER);
    // The root keys stay.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes"), ERROR_ACCESS_DENIED);
}

TEST_F(MachineTest, DeleteTreeTakesEverythingBelowAndTheKeyWhenNamed) {
    for (const char* path : {"Tree\\A\\B\\C", "Tree\\A\\D", "Tree\\E"})
        CreateClassesKey(path);
    HKEY tree = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Tree", 0, KEY_ALL_ACCESS, &tree), ERROR_SUCCESS);
    DWORD one = 1;
    // Set on Tree itself, so that the delete without a subkey has a value to remove as well as the
    // key E.
    ASSERT_EQ(RegSetValueExA(tree, "Kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteTreeA(tree, "A"), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(tree), std::vector<std::string>{"E"});
    EXPECT_EQ(RegDeleteTreeA(tree, "A"), ERROR_FILE_NOT_FOUND);

    // No subkey named: what is under the key goes, values too, the key stays.
    EXPECT_EQ(RegDeleteTreeA(tree, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(tree).empty());
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(tree, "Kept", nullptr, nullptr, reinterpret_cast<BYTE*>(&one), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(tree);
    // Opening by path again shows that the key itself survived, not just the old handle.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Tree", 0, KEY_READ, &tree), ERROR_SUCCESS);
    RegCloseKey(tree);
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Tree"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Tree", 0, KEY_READ, &tree), ERROR_FILE_NOT_FOUND);
    // The lower-case entry checks that these keys are protected whatever the case of the name.
    for (const char* root : {"SOFTWARE", "SYSTEM", "software\\classes"})
        EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, root), ERROR_ACCESS_DENIED) << root;
    // The refused delete of SYSTEM must not have emptied it before failing, so a key below it is
    // opened.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet", 0, KEY_READ, &tree),
              ERROR_SUCCESS);
    RegCloseKey(tree);
}

TEST_F(MachineTest, ThreadLocaleIsKeptPerThread) {
    EXPECT_EQ(GetThreadLocale(), static_cast<LCID>(LOCALE_SYSTEM_DEFAULT));
    EXPECT_TRUE(SetThreadLocale(0x0409));
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
    LCID other = 0;
    // The new thread starts with the default, not with its creator's locale. The join comes before
    // other is read, so there is no race on it.
    std::thread([&other] { other = GetThreadLocale(); }).join();
    EXPECT_EQ(other, static_cast<LCID>(LOCALE_SYSTEM_DEFAULT));
    // Put back because the setting stays with the thread, and a later test on it, or a repeat of
    // this one, would otherwise start with the changed locale.
    EXPECT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
}

} // namespace

// The registry hive of a machine: keys and values kept as plain files under
// <machine root>/registry, shared by every process of the machine and kept
// across restarts.  Used by the kernel stand-in (registry.cpp) and by the
// user-mode stand-in; it knows nothing of either, only of names, types and
// bytes.
//
// Layout on disk
//   The key \Registry\A\B is the directory registry/A/B.  Each value of a key
//   is a regular file in the key's directory named "@" followed by the
//   escaped value name; the unnamed (default) value is the file "@".  A key
//   directory is never named with a leading "@", so subkeys and values cannot
//   be confused.  Entries whose names start with "." are not part of the
//   hive (temporary files of a write in progress use them) and are ignored.
//
// Names
//   Names are UTF-16 in the API and UTF-8 on disk.  In key and value names the
//   bytes '%', '/', '@', the control characters (0x00-0x1F, 0x7F) and a
//   leading '.' are written as %XX (two upper-case hex digits); everything
//   else is written as is.  Lookups are case-insensitive (ASCII folding) and
//   case-preserving: a key or value keeps the case it was created with, and a
//   later write under another case updates it in place.  An exact match is
//   preferred; if hand editing left two entries that differ only in case, the
//   first in sorted order is taken.  A key name is at most 255 characters and,
//   like a value name, at most 255 bytes once escaped (with the "@" of a
//   value file); longer names are refused as invalid.  An on-disk name that
//   does not unescape to valid UTF-8 is ignored.
//
// Value files
//   One line, in the syntax of exported registry files, ending with '\n':
//     dword:0000000a              REG_DWORD of exactly 4 bytes (little-endian)
//     "text"                      REG_SZ: UTF-16 text ending with one NUL, no
//                                 other NUL and no control character; inside
//                                 the quotes \\ stands for \ and \" for "
//     hex:aa,bb,...               REG_BINARY
//     hex(N):aa,bb,...            any other type N (hexadecimal, e.g. hex(b)
//                                 for REG_QWORD, hex(7) for REG_MULTI_SZ), and
//                                 a REG_SZ or REG_DWORD whose data does not
//                                 fit the forms above
//   so every value reads back with exactly the bytes it was written with.
//   When reading, hex digits may be of either case, "dword:" takes 1 to 8
//   digits, blanks around the bytes and at the end of the line are allowed.
//   A file that does not parse reads as an absent value (queries find
//   nothing, enumerations skip it); the hive never rewrites it on its own.
//
// Sharing and durability
//   A value is written to a temporary file in the key's directory and
//   renamed over the value file, so a reader in another process sees the old
//   content or the new one, never a mix.  Values survive a restart of the
//   processes; they are not flushed to stable storage.
//
// A new hive has the keys every machine has: \Registry\Machine,
// \Registry\Machine\Software, \Registry\Machine\System,
// \Registry\Machine\System\CurrentControlSet (a plain key, not a link),
// its Control and Services subkeys, and \Registry\User.
//
// Enumerations list subkeys and values sorted by name, case-insensitively.
//
// Thread safety: a Hive holds no state but its directory; callers that need
// more than one operation to be atomic hold their own lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simreg {

// Results carry the NT status a registry routine would return, so a kernel
// caller passes them through unchanged.
enum class Status : int32_t {
    Success = 0,
    NameInvalid = static_cast<int32_t>(0xC0000033u), // STATUS_OBJECT_NAME_INVALID
    NotFound = static_cast<int32_t>(0xC0000034u),    // STATUS_OBJECT_NAME_NOT_FOUND: key, parent or value
    IoFailed = static_cast<int32_t>(0xC000014Du),    // STATUS_REGISTRY_IO_FAILED: the file system refused
};

// Value types with a text form of their own.
inline constexpr uint32_t kTypeSz = 1;
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;

struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct Subkey {
    std::u16string name;
    int64_t lastWriteTime = 0; // 100 ns units since 1601-01-01 UTC, as the registry reports it
};

class Hive {
public:
    // Creates <machineRoot>/registry and the keys every machine has, as
    // needed.  A failure there shows later as NotFound or IoFailed.
    explicit Hive(std::string machineRoot);

    const std::string& MachineRoot() const { return machineRoot_; }
    const std::string& Directory() const { return directory_; } // <machine root>/registry

    // Key paths are absolute: "\Registry\Machine\...", case-insensitive, no
    // empty component and no trailing backslash.
    Status OpenKey(std::u16string_view path) const; // Success when the key exists
    // Creates the last component only: the parent must exist.  *created
    // tells whether the key is new.
    Status CreateKey(std::u16string_view path, bool* created);

    Status QueryValue(std::u16string_view key, std::u16string_view name, Value* value) const;
    Status SetValue(std::u16string_view key, std::u16string_view name, uint32_t type,
                    std::span<const uint8_t> data);
    Status DeleteValue(std::u16string_view key, std::u16string_view name);
    // Removes a key that has no subkeys, with its values; a key with
    // subkeys is left as it is and answers NameInvalid, as does \Registry.
    Status DeleteKey(std::u16string_view path);

    Status EnumerateKeys(std::u16string_view key, std::vector<Subkey>* subkeys) const;
    Status EnumerateValues(std::u16string_view key, std::vector<Value>* values) const;

    // The on-disk forms, for tests and tools.
    static std::string FormatValue(uint32_t type, std::span<const uint8_t> data); // with the '\n'
    static bool ParseValue(std::string_view text, uint32_t* type, std::vector<uint8_t>* data);
    static bool EscapeName(std::u16string_view name, std::string* escaped); // false: not valid UTF-16
    static bool UnescapeName(std::string_view escaped, std::u16string* name);

private:
    Status ResolveKey(std::u16string_view path, std::string* directory) const;
    Status ResolveValue(std::u16string_view key, std::u16string_view name, std::string* directory,
                        std::string* file, bool* exists) const;

    std::string machineRoot_;
    std::string directory_;
};

} // namespace simreg

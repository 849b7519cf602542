// The registry hive as files: see hive.h for the layout and the text form.
#include "hive.h"

#include "utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simreg {

namespace fs = std::filesystem;
using simmachine::Utf16ToUtf8;
using simmachine::Utf8ToUtf16;

namespace {

// Maps registry keys and values onto directories and files, so operations work through path
// lookups and file system calls, with no cached state. A key path is split into UTF-8 components
// and walked one directory at a time, matching names with ASCII case ignored. Value operations
// then locate a file in the resulting directory; data passes through FormatValue on its way out
// and ParseValue on its way back. Lookup and action are separate steps, so another process may
// change the tree between them, and several error branches exist for that case.
constexpr size_t kMaxKeyNameChars = 255; // a key name component, as the registry limits it
constexpr size_t kMaxFileName = 255;     // bytes of one directory entry on the file systems we run on
// The 11644473600 seconds between 1601 and 1970, in 100 ns units; added to a Unix time to give a
// registry time.
constexpr int64_t kUnixEpochAs1601 = 116444736000000000LL;

// ---------------------------------------------------------------------------
// Names on disk.
char Fold(char c) {
    // Folds only A to Z. Bytes of multi-byte UTF-8 characters are 0x80 or above and pass
    // unchanged, so accented letters that differ in case remain different names.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool FoldedEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    }
    return true;
}

std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = Fold(c);
    return out;
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Works byte by byte, so "a/b" becomes "a%2Fb". Escaping a leading '.' turns the names "." and
// ".." into "%2E" and "%2E.", which keeps them from meaning the directory itself or its parent,
// and keeps them out of the ignored dot entries.
std::string EscapeBytes(std::string_view utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<uint8_t>(utf8[i]);
        if (b == '%' || b == '/' || b == '@' || b < 0x20 || b == 0x7F || (i == 0 && b == '.')) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

// Accepts more than EscapeBytes writes: lower-case digits and escapes of ordinary characters also
// decode, so "%41" gives "A". On false, the output may hold a partly decoded name.
bool UnescapeBytes(std::string_view escaped, std::string* utf8) {
    utf8->clear();
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            utf8->push_back(escaped[i]);
            continue;
        }
        // Both digits must lie inside the string: for "%4" i + 2 is 2, equal to the size, so the
        // name is refused before reading past its end.
        if (i + 2 >= escaped.size())
            return false;
        const int hi = HexDigit(escaped[i + 1]);
        const int lo = HexDigit(escaped[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        utf8->push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment passes the '%'.
        i += 2;
    }
    return true;
}

// A key path split into its components below \Registry, as UTF-8.
Status SplitKeyPath(std::u16string_view path, std::vector<std::string>* components) {
    components->clear();
    if (path.empty() || path[0] != u'\\')
        return Status::NameInvalid;
    std::vector<std::u16string_view> parts;
    size_t start = 1;
    for (;;) {
        const size_t end = path.find(u'\\', start);
        // Empty parts are kept on purpose, so that a doubled or trailing backslash reaches the
        // check below and is refused instead of being skipped.
        parts.push_back(
            path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
    std::string first;
    if (!Utf16ToUtf8(parts[0], &first) || !FoldedEqual(first, "registry"))
        return Status::NameInvalid;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string utf8;
        // Counts UTF-16 units, so a character outside the basic plane takes two of the 255.
        if (parts[i].empty() || parts[i].size() > kMaxKeyNameChars || !Utf16ToUtf8(parts[i], &utf8))
            return Status::NameInvalid;
        // Escaping can triple the length: 100 '%' characters pass the character limit but need 300
        // bytes on disk, and are refused.
        if (EscapeBytes(utf8).size() > kMaxFileName)
            return Status::NameInvalid;
        components->push_back(std::move(utf8));
    }
    return Status::Success;
}

// EscapeBytes never produces a name starting with '@' or '.', so this test cannot hide a key
// created through the hive.
bool IsKeyEntryName(std::string_view name) {
    return !name.empty() && name[0] != '@' && name[0] != '.';
}
bool IsValueEntryName(std::string_view name) {
    return !name.empty() && name[0] == '@';
}

// Finds in `directory` the subkey (wantKey) or value file whose name, after
// the "@" of a value, unescapes to `utf8` case-insensitively.  The exact
// escaped name wins; else the first match in sorted order.
Status FindEntry(const std::string& directory, std::string_view utf8, bool wantKey, std::string* found) {
    const std::string exact = (wantKey ? "" : "@") + EscapeBytes(utf8);
    struct stat st;
    // The common case needs no directory scan. The type must match too, so a plain file bearing a
    // key's name is not taken for the key.
    if (::stat((directory + "/" + exact).c_str(), &st) == 0 &&
        (wantKey ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
        *found = exact;
        return Status::Success;
    }
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    // A directory that vanished after the caller resolved it counts as NotFound; other failures,
    // such as denied access, are IoFailed.
    if (ec)
        return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
                   ? Status::NotFound
                   : Status::IoFailed;
    std::string best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (wantKey ? !IsKeyEntryName(name) : !IsValueEntryName(name))
            continue;
        std::string decoded;
        // Compares decoded names, so an entry with unusual but valid escapes still matches. The
        // '@' is dropped first because it is a marker and not part of the name.
        if (!UnescapeBytes(std::string_view(name).substr(wantKey ? 0 : 1), &decoded) ||
            !FoldedEqual(decoded, utf8))
            continue;
        std::error_code typeEc;
        if (wantKey ? !it->is_directory(typeEc) : !it->is_regular_file(typeEc))
            continue;
        // Directory order is arbitrary; keeping the smallest name makes repeated lookups choose
        // the same entry.
        if (best.empty() || name < best)
            best = name;
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends normally and
    // the error must be checked here, before a partial scan is taken as an answer.
    if (ec)
        return Status::IoFailed;
    if (best.empty())
        return Status::NotFound;
    *found = best;
    return Status::Success;
}

Status ReadFile(const std::string& path, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // ENOENT and ENOTDIR mean the file or its directory is gone, for instance removed since the
    // lookup, and so count as an absent value.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? Status::NotFound : Status::IoFailed;
    text->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return Status::IoFailed;
        }
        if (n == 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return Status::Success;
}

// Writes `text` to a temporary file beside `path` and renames it into place.
Status ReplaceFile(const std::string& directory, const std::string& file, const std::string& text) {
    // The process id separates processes and the counter separates threads and successive writes.
    // Only uniqueness matters, so relaxed ordering is enough.
    static std::atomic<unsigned long> sequence{0};
    const std::string temp = directory + "/.tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? Status::NotFound : Status::IoFailed;
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the data, so the loop resumes at the first byte not yet
        // written.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is treated as failure as well, since retrying without progress could loop forever.
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return Status::IoFailed;
        }
        done += static_cast<size_t>(n);
    }
    // The file is closed before the rename, so an error reported by close leaves the old value in
    // place.
    if (::close(fd) != 0 || ::rename(temp.c_str(), (directory + "/" + file).c_str()) != 0) {
        // Saved before unlink, which may overwrite errno.
        const int error = errno;
        ::unlink(temp.c_str());
        return error == ENOENT ? Status::NotFound : Status::IoFailed;
    }
    return Status::Success;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool ParseHexNumber(std::string_view digits, uint32_t* value) {
    // Eight digits are exactly 32 bits, so the accumulation below cannot overflow. "1a" gives 1 *
    // 16 + 10 = 26.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// A REG_SZ whose bytes are UTF-16 text ending with its one NUL and without
// control characters: the only data the quoted form holds exactly.
bool PlainText(std::span<const uint8_t> data, std::string* utf8) {
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    std::u16string text;
    // Joins the bytes low byte first, whatever the byte order of the host.
    for (size_t i = 0; i < data.size(); i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    if (text.back() != 0)
        return false;
    text.pop_back();
    // The final NUL is already gone, so this also refuses an inner NUL. Refusing line breaks keeps
    // the quoted form on one line.
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return Utf16ToUtf8(text, utf8);
}

} // namespace

Hive::Hive(std::string machineRoot)
    : machineRoot_(std::move(machineRoot)), directory_(machineRoot_ + "/registry") {
    // The calls share one error code that is not examined: a constructor has no status to return,
    // and later operations report what is missing. Parent directories are created along the way,
    // and existing ones are left as they are.
    std::error_code ec;
    const fs::path top(directory_);
    fs::create_directories(top / "Machine/System/CurrentControlSet/Services", ec);
    fs::create_directories(top / "Machine/System/CurrentControlSet/Control", ec);
    fs::create_directories(top / "Machine/Software", ec);
    fs::create_directories(top / "User", ec);
}

bool Hive::EscapeName(std::u16string_view name, std::string* escaped) {
    std::string utf8;
    if (!Utf16ToUtf8(name, &utf8))
        return false;
    *escaped = EscapeBytes(utf8);
    return true;
}

bool Hive::UnescapeName(std::string_view escaped, std::u16string* name) {
    std::string utf8;
    return UnescapeBytes(escaped, &utf8) && Utf8ToUtf16(utf8, name);
}

// Leaves *directory untouched on failure.
Status Hive::ResolveKey(std::u16string_view path, std::string* directory) const {
    std::vector<std::string> components;
    Status status = SplitKeyPath(path, &components);
    if (status != Status::Success)
        return status;
    std::string current = directory_;
    // Goes level by level because each directory may be stored under another case than the one
    // asked for: "\registry\MACHINE" leads to registry/Machine.
    for (const std::string& component : components) {
        std::string entry;
        status = FindEntry(current, component, true, &entry);
        if (status != Status::Success)
            return status;
        current += "/" + entry;
    }
    struct stat st;
    // For \Registry itself the loop checks nothing, so this is the only test that the directory
    // exists.
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Status::NotFound;
    *directory = std::move(current);
    return Status::Success;
}

// A missing value is still Success, with *exists false and *file set to the name it would be
// created under; a missing key is an error. SetValue relies on this, while QueryValue and
// DeleteValue test *exists themselves.
Status Hive::ResolveValue(std::u16string_view key, std::u16string_view name, std::string* directory,
                          std::string* file, bool* exists) const {
    std::string utf8;
    // The added 1 is the '@' in front of the file name. The unnamed value has an empty escaped
    // name and passes.
    if (!Utf16ToUtf8(name, &utf8) || 1 + EscapeBytes(utf8).size() > kMaxFileName)
        return Status::NameInvalid;
    Status status = ResolveKey(key, directory);
    if (status != Status::Success)
        return status;
    // When the value exists under another case, *file is that existing name, so SetValue replaces
    // it in place instead of adding a second file.
    status = FindEntry(*directory, utf8, false, file);
    if (status == Status::NotFound) {
        *file = "@" + EscapeBytes(utf8);
        *exists = false;
        return Status::Success;
    }
    *exists = status == Status::Success;
    return status;
}

Status Hive::OpenKey(std::u16string_view path) const {
    std::string directory;
    return ResolveKey(path, &directory);
}

Status Hive::CreateKey(std::u16string_view path, bool* created) {
    *created = false;
    std::vector<std::string> components;
    Status status = SplitKeyPath(path, &components);
    if (status != Status::Success)
        return status;
    if (components.empty()) // \Registry itself
        return OpenKey(path);
    std::string parent;
    // Cuts off the last component: "\Registry\Machine\Foo" gives "\Registry\Machine". The path has
    // at least two backslashes here, because the root was handled above.
    status = ResolveKey(path.substr(0, path.rfind(u'\\')), &parent);
    if (status != Status::Success)
        return status;
    std::string entry;
    status = FindEntry(parent, components.back(), true, &entry);
    // Success here means the key exists, perhaps under another case; it is returned with *created
    // still false. Only NotFound goes on to create a directory.
    if (status != Status::NotFound)
        return status;
    const std::string target = parent + "/" + EscapeBytes(components.back());
    if (::mkdir(target.c_str(), 0777) == 0) {
        *created = true;
        return Status::Success;
    }
    if (errno == EEXIST) { // created meanwhile by another process
        struct stat st;
        // Losing the race to another creator is still Success, but *created stays false. An entry
        // that is not a directory gives IoFailed.
        return ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? Status::Success : Status::IoFailed;
    }
    return errno == ENOENT ? Status::NotFound : Status::IoFailed;
}

Status Hive::QueryValue(std::u16string_view key, std::u16string_view name, Value* value) const {
    std::string directory, file;
    bool exists = false;
    Status status = ResolveValue(key, name, &directory, &file, &exists);
    if (status != Status::Success)
        return status;
    if (!exists)
        return Status::NotFound;
    std::string text;
    status = ReadFile(directory + "/" + file, &text);
    if (status != Status::Success)
        return status;
    Value result;
    // The name comes from the file and not from the argument, so the caller gets the stored case.
    // *value is assigned only once everything has parsed.
    if (!ParseValue(text, &result.type, &result.data) ||
        !UnescapeName(std::string_view(file).substr(1), &result.name))
        return Status::NotFound;
    *value = std::move(result);
    return Status::Success;
}

Status Hive::SetValue(std::u16string_view key, std::u16string_view name, uint32_t type,
                      std::span<const uint8_t> data) {
    std::string directory, file;
    bool exists = false;
    const Status status = ResolveValue(key, name, &directory, &file, &exists);
    if (status != Status::Success)
        return status;
    // Replaces type and data together, whatever the old file held, so a value that did not parse
    // can be overwritten too.
    return ReplaceFile(directory, file, FormatValue(type, data));
}

Status Hive::DeleteValue(std::u16string_view key, std::u16string_view name) {
    std::string directory, file;
    bool exists = false;
    const Status status = ResolveValue(key, name, &directory, &file, &exists);
    if (status != Status::Success)
        return status;
    if (!exists)
        return Status::NotFound;
    // The file may have been removed since the lookup; that reads the same as a value that never
    // existed.
    if (::unlink((directory + "/" + file).c_str()) != 0)
        return errno == ENOENT ? Status::NotFound : Status::IoFailed;
    return Status::Success;
}

Status Hive::DeleteKey(std::u16string_view path) {
    std::vector<std::string> components;
    Status status = SplitKeyPath(path, &components);
    if (status != Status::Success)
        return status;
    // The root is refused before the file system is touched.
    if (components.empty())
        return Status::NameInvalid;
    std::string directory;
    status = ResolveKey(path, &directory);
    if (status != Status::Success)
        return status;
    std::vector<Subkey> subkeys;
    // Checked before the first unlink, so a key refused for its subkeys keeps its values.
    status = EnumerateKeys(path, &subkeys);
    if (status != Status::Success)
        return status;
    if (!subkeys.empty())
        return Status::NameInvalid;
    std::error_code ec;
    std::vector<std::string> files;
    // Names are collected first because deleting entries while iterating leaves it unspecified
    // whether the iterator sees them.
    for (fs::directory_iterator it(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        files.push_back(it->path().filename().string());
    if (ec)
        return Status::IoFailed;
    for (const std::string& name : files) {
        // A value that another process has already removed counts as done.
        if (IsValueEntryName(name) && ::unlink((directory + "/" + name).c_str()) != 0 && errno != ENOENT)
            return Status::IoFailed;
    }
    // rmdir removes only an empty directory, so a subkey created since the check above makes this
    // fail instead of being deleted with the key.
    if (::rmdir(directory.c_str()) != 0)
        return errno == ENOENT ? Status::NotFound : Status::IoFailed;
    return Status::Success;
}

Status Hive::EnumerateKeys(std::u16string_view key, std::vector<Subkey>* subkeys) const {
    std::string directory;
    const Status status = ResolveKey(key, &directory);
    if (status != Status::Success)
        return status;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        return Status::IoFailed;
    std::vector<std::pair<std::string, Subkey>> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string utf8;
        Subkey subkey;
        std::error_code typeEc;
        // Entries that are not keys, or whose names do not decode, are skipped without failing the
        // enumeration.
        if (!IsKeyEntryName(name) || !it->is_directory(typeEc) || !UnescapeBytes(name, &utf8) ||
            !Utf8ToUtf16(utf8, &subkey.name))
            continue;
        struct stat st;
        // The directory's modification time changes when entries are added, removed or renamed in
        // it, so SetValue advances it too. One second after the Unix epoch gives
        // 116444736010000000. If stat fails the time stays 0.
        if (::stat(it->path().c_str(), &st) == 0)
            subkey.lastWriteTime = kUnixEpochAs1601 + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 +
                                   st.st_mtim.tv_nsec / 100;
        // The folded name sorts first; the NUL separates it from the on-disk name, which settles
        // ties between names differing only in case, so "Foo" comes before "foo".
        found.emplace_back(Folded(utf8) + '\0' + name, std::move(subkey));
    }
    if (ec)
        return Status::IoFailed;
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The caller's list is replaced only here, so it is unchanged on failure.
    subkeys->clear();
    for (auto& entry : found)
        subkeys->push_back(std::move(entry.second));
    return Status::Success;
}

Status Hive::EnumerateValues(std::u16string_view key, std::vector<Value>* values) const {
    std::string directory;
    const Status status = ResolveKey(key, &directory);
    if (status != Status::Success)
        return status;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        return Status::IoFailed;
    std::vector<std::pair<std::string, Value>> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string utf8, text;
        Value value;
        std::error_code typeEc;
        // The decoded name is kept in utf8 for the sort key and converted to UTF-16 for the
        // result.
        if (!IsValueEntryName(name) || !it->is_regular_file(typeEc) ||
            !UnescapeBytes(std::string_view(name).substr(1), &utf8) || !Utf8ToUtf16(utf8, &value.name))
            continue;
        if (ReadFile(it->path().string(), &text) != Status::Success ||
            !ParseValue(text, &value.type, &value.data))
            continue; // removed meanwhile, or not a value we can read
        // Sorted as in EnumerateKeys. Two files whose names differ only in case are both listed,
        // although a lookup by name returns one.
        found.emplace_back(Folded(utf8) + '\0' + name, std::move(value));
    }
    if (ec)
        return Status::IoFailed;
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    values->clear();
    for (auto& entry : found)
        values->push_back(std::move(entry.second));
    return Status::Success;
}

// ---------------------------------------------------------------------------
// Text form of a value.
std::string Hive::FormatValue(uint32_t type, std::span<const uint8_t> data) {
    char buffer[32];
    std::string utf8;
    if (type == kTypeDword && data.size() == 4) {
        // The bytes 78 56 34 12 give "dword:12345678". The top byte is widened to unsigned before
        // the shift, since shifting it as an int could reach the sign bit.
        const uint32_t v =
            data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "dword:%08x\n", v);
        return buffer;
    }
    if (type == kTypeSz && PlainText(data, &utf8)) {
        std::string out = "\"";
        for (char c : utf8) {
            // Escapes the two characters that ParseValue treats specially inside quotes, so C:\a
            // is written as "C:\\a".
            if (c == '\\' || c == '"')
                out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"\n";
    }
    std::string out;
    if (type == kTypeBinary) {
        out = "hex:";
    } else {
        std::snprintf(buffer, sizeof buffer, "hex(%x):", type);
        out = buffer;
    }
    // Empty data writes nothing after the colon, and ParseValue reads that back as zero bytes.
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x", data[i]);
        out += buffer;
    }
    return out + "\n";
}

// The inverse of FormatValue, tolerant of hand-edited files. *type and *data are written only on
// success.
bool Hive::ParseValue(std::string_view text, uint32_t* type, std::vector<uint8_t>* data) {
    // Only the end is trimmed; a blank before the form's prefix makes the text unparsable.
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::vector<uint8_t> bytes;
    if (text.starts_with("dword:")) {
        uint32_t v;
        if (!ParseHexNumber(text.substr(6), &v))
            return false;
        *type = kTypeDword;
        *data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
        return true;
    }
    if (text.starts_with("\"")) {
        std::string utf8;
        size_t i = 1;
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\') {
                // A backslash must be followed by another backslash or a quote; any other pair, or
                // a backslash at the end, is refused.
                if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"'))
                    return false;
                ++i;
            }
            utf8.push_back(text[i]);
        }
        std::u16string wide;
        // The closing quote must be the last character. A lone opening quote leaves i at 1 with
        // size 1, and text after the closing quote leaves i short of the end; both are refused.
        if (i != text.size() - 1 || !Utf8ToUtf16(utf8, &wide))
            return false;
        for (char16_t c : wide) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        // Restores the terminating NUL that PlainText removed, so "A" becomes 41 00 00 00.
        bytes.push_back(0);
        bytes.push_back(0);
        *type = kTypeSz;
        *data = std::move(bytes);
        return true;
    }
    uint32_t valueType;
    std::string_view list;
    if (text.starts_with("hex:")) {
        valueType = kTypeBinary;
        list = text.substr(4);
    } else if (text.starts_with("hex(")) {
        const size_t close = text.find(')');
        // For "hex(7):" the parenthesis closes at index 5, the type is the one digit from index 4,
        // and the list starts at index 7. The size is checked before the colon is read.
        if (close == std::string_view::npos || !ParseHexNumber(text.substr(4, close - 4), &valueType) ||
            close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        list = text.substr(close + 2);
    } else {
        return false;
    }
    list = TrimBlanks(list);
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // Without a comma the count is npos, so the item is the whole remainder. Exactly two
        // digits are required, which also refuses an empty item between two commas.
        const std::string_view item = TrimBlanks(list.substr(0, comma));
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
        if (comma == std::string_view::npos)
            break;
        list = list.substr(comma + 1);
        // Needed because the loop would otherwise end quietly on an empty list and accept "aa,".
        // The regular end is the break after an item with no comma.
        if (TrimBlanks(list).empty())
            return false; // a trailing comma
    }
    *type = valueType;
    *data = std::move(bytes);
    return true;
}

} // namespace simreg

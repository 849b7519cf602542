// Reading the Fibre Channel and iSCSI hosts of a sysfs-shaped tree
// (fc_sysfs.h).
#include "fc_sysfs.h"

#include <machine_root.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fcsysfs {
namespace {

namespace fs = std::filesystem;

// A file's line may be this long; sysfs gives a page at most.
constexpr size_t kMaxLine = 4096;
// How often a tree whose link moved meanwhile is read again before the last reading is kept.
constexpr int kReadAttempts = 8;

// The number tables.  Each value was checked once against the values the
// Fibre Channel HBA API publishes (port types, port speed bits, class of
// service bits) and against the texts Linux writes for them; the classes
// carry those values as they are.
struct TextValue {
    // Compared exactly, case included, with text that has been trimmed.
    std::string_view text;
    uint32_t value;
};
constexpr uint32_t kPortTypeUnknown = 1; // also what any other text gives
constexpr TextValue kPortTypes[] = {
    {"Unknown", 1},
    {"Other", 2},
    {"Not Present", 3},
    {"NPort (fabric via point-to-point)", 5},
    {"NLPort (fabric via loop)", 6},
    {"LPort (private loop)", 20},
    {"Point-To-Point (direct nport connection)", 21},
};
// The bits do not rise with the speed: 10 Gbit is 0x4 but 4 Gbit is 0x8. Do not reorder or
// renumber them by speed. A speed without a row adds no bit.
constexpr TextValue kSpeeds[] = {
    {"1 Gbit", 0x1},  {"2 Gbit", 0x2},   {"10 Gbit", 0x4},  {"4 Gbit", 0x8},
    {"8 Gbit", 0x10}, {"16 Gbit", 0x20}, {"32 Gbit", 0x40},
};
// The first bit used is 0x2, so the class number is the bit's position: Class 3 is bit 3, or 0x8.
constexpr TextValue kClassesOfService[] = {
    {"Class 1", 0x2},
    {"Class 2", 0x4},
    {"Class 3", 0x8},
};

// The result is a view into the given text, which must outlive it. Text made only of blanks gives
// an empty view.
std::string_view Trim(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The bits of every item of a comma-separated list that the table knows.
template <size_t N> uint32_t ListBits(std::string_view list, const TextValue (&table)[N]) {
    uint32_t bits = 0;
    // Takes one item per round. "4 Gbit, 8 Gbit, 16 Gbit" gives 0x8, 0x10 and 0x20, together 0x38.
    // Unknown or empty items add nothing, and a repeated item changes nothing because the bits are
    // ORed.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = Trim(list.substr(0, comma));
        for (const TextValue& entry : table)
            if (entry.text == item)
                bits |= entry.value;
        // Without a comma, substr already took the rest of the list as the last item, and removing
        // comma + 1 characters would make no sense.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return bits;
}

// Succeeds only if the number fills the whole text and fits T. "12" parses, while "12a", " 12",
// "-1" for an unsigned T and an overflowing number give nothing, which lets callers pick their own
// fallback.
template <class T> std::optional<T> ParseWhole(std::string_view text, int base) {
    T value = 0;
    if (text.empty())
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// std::from_chars does not accept a 0x prefix in base 16, so it is cut off first. had tells the
// caller whether it was there, as the hex parsers insist on it.
std::string_view WithoutHexPrefix(std::string_view text, bool* had) {
    *had = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return *had ? text.substr(2) : text;
}

// The first line of a file, trimmed; nothing when the file cannot be read or
// its line is longer than a page.
std::optional<std::string> ReadLine(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat check then
    // turns away anything but a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte beyond the limit, so that a line of exactly kMaxLine can be told from a longer one.
    std::string text(kMaxLine + 1, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        // A read may return less than asked, so reading goes on until end of file or a full
        // buffer. An interrupted read is repeated.
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    ::close(fd);
    text.resize(filled);
    const size_t end = text.find('\n');
    // Without a newline, 4096 bytes are accepted, but a filled buffer of 4097 means the line goes
    // on too long. With a newline, its position is the line's length, and whatever follows it is
    // ignored.
    if (end == std::string::npos ? filled > kMaxLine : end > kMaxLine)
        return std::nullopt;
    return std::string(Trim(std::string_view(text).substr(0, end)));
}

// Makes an unreadable file look like an empty one. The parsers turn that into no name, 0 or the
// unknown port type, so one missing file does not lose the host.
std::string TextOf(const std::string& path) {
    return ReadLine(path).value_or(std::string());
}

// The first file of the list that is there and says something.
std::string FirstPresent(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (std::optional<std::string> text = ReadLine(dir + "/" + name); text && !text->empty())
            return *text;
    return {};
}

// The host numbers of a class folder's "host<H>" entries, in increasing order.
std::vector<uint32_t> HostNumbers(const std::string& classDir) {
    std::vector<uint32_t> numbers;
    std::error_code error;
    // The error_code forms do not throw: a missing folder gives no entries, and an error midway
    // ends the walk with the numbers found so far.
    for (fs::directory_iterator it(classDir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("host", 0) != 0)
            continue;
        // "host12" gives 12, while "host" and "hostx" are skipped because the rest must be a whole
        // decimal number.
        if (std::optional<uint32_t> n = ParseWhole<uint32_t>(std::string_view(name).substr(4), 10))
            numbers.push_back(*n);
    }
    // Directory order is unspecified, and sorting numbers rather than names puts host2 before
    // host10. The duplicates removed below can arise from names such as "host1" and "host01".
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

uint32_t RemotePorts(const std::string& root, uint32_t host) {
    // The colon ends the number, so host 1 counts "rport-1:0-2" but not "rport-12:0-2".
    const std::string prefix = "rport-" + std::to_string(host) + ":";
    uint32_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(root + "/class/fc_remote_ports", error), end; !error && it != end;
         it.increment(error))
        count += it->path().filename().string().rfind(prefix, 0) == 0;
    return count;
}

// The adapter of host H: the fc_host file when there is one, then the files
// drivers publish in scsi_host for the same thing.
AdapterText AdapterOf(const std::string& root, uint32_t host) {
    const std::string name = "host" + std::to_string(host);
    const std::string fc = root + "/class/fc_host/" + name;
    const std::string scsi = root + "/class/scsi_host/" + name;
    // An empty fc_host file counts as missing, so the scsi_host names are then tried in order. The
    // lambda refers to the local paths and is used only within this function.
    auto field = [&](const char* fcName, std::initializer_list<const char*> scsiNames) {
        std::string text = FirstPresent(fc, {fcName});
        return text.empty() ? FirstPresent(scsi, scsiNames) : text;
    };
    AdapterText a;
    a.manufacturer = field("manufacturer", {"manufacturer"});
    a.model = field("model", {"model_name", "modelname"});
    a.modelDescription = field("model_description", {"model_desc", "modeldesc"});
    a.serialNumber = field("serial_number", {"serial_num", "serialnum"});
    a.firmwareVersion = field("firmware_version", {"fw_version", "fwrev"});
    a.driverVersion = field("driver_version", {"driver_version"});
    // Read from scsi_host alone, with no fc_host file tried first.
    a.driverName = TextOf(scsi + "/proc_name");
    return a;
}

// Expects an already resolved root, so that a link switched during the reading cannot mix two
// trees. Every numbered host yields an entry, however many of its files are missing.
Hosts ReadOnce(const std::string& root) {
    Hosts hosts;
    for (uint32_t number : HostNumbers(root + "/class/fc_host")) {
        const std::string dir = root + "/class/fc_host/host" + std::to_string(number) + "/";
        FcHost h;
        h.hostNumber = number;
        h.portWwn = ParseWwn(TextOf(dir + "port_name"));
        h.nodeWwn = ParseWwn(TextOf(dir + "node_name"));
        h.fabricName = ParseWwn(TextOf(dir + "fabric_name"));
        h.portFcId = ParsePortId(TextOf(dir + "port_id"));
        h.portType = PortTypeValue(TextOf(dir + "port_type"));
        h.portSpeed = SpeedBits(TextOf(dir + "speed"));
        h.portSupportedSpeed = SpeedBits(TextOf(dir + "supported_speeds"));
        h.portSupportedClassofService = ClassOfServiceBits(TextOf(dir + "supported_classes"));
        h.portMaxFrameSize = ParseFrameSize(TextOf(dir + "maxframe_size"));
        h.numberofDiscoveredPorts = RemotePorts(root, number);
        h.adapter = AdapterOf(root, number);
        hosts.fc.push_back(std::move(h));
    }
    for (uint32_t number : HostNumbers(root + "/class/iscsi_host")) {
        IscsiHost h;
        h.hostNumber = number;
        // The id comes from the scsi_host folder of the same number, not from iscsi_host. A
        // missing or non-decimal id becomes 0.
        h.uniqueAdapterId =
            ParseUnsigned64(TextOf(root + "/class/scsi_host/host" + std::to_string(number) + "/unique_id"));
        h.adapter = AdapterOf(root, number);
        hosts.iscsi.push_back(std::move(h));
    }
    return hosts;
}

std::optional<std::string> Resolved(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
}

} // namespace

std::string SysfsRoot() {
    // An empty variable counts as unset. A chosen path is returned unchecked; if it does not
    // resolve, ReadHosts finds no hosts and the other roots are not tried.
    if (const char* chosen = std::getenv("OSTREL_SYSFS"); chosen && *chosen)
        return chosen;
    const std::string exported = simmachine::DefaultMachineRoot() + "/sys";
    std::error_code error;
    if (fs::is_directory(exported, error))
        return exported;
    return "/sys";
}

Hosts ReadHosts(const std::string& root) {
    Hosts hosts;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // Resolved before each reading and compared after it. If the link moved from tree A to
        // tree B meanwhile, the reading of A is dropped and B is read next. After kReadAttempts
        // rounds the last reading stands, even if the link moved again.
        const std::optional<std::string> tree = Resolved(root);
        if (!tree)
            return {};
        hosts = ReadOnce(*tree);
        if (Resolved(root) == tree)
            break;
    }
    return hosts;
}

std::optional<Wwn> ParseWwn(std::string_view text) {
    bool prefixed = false;
    const std::string_view digits = WithoutHexPrefix(Trim(text), &prefixed);
    // The prefix is required, and 16 hex digits are the most that 64 bits hold.
    if (!prefixed || digits.empty() || digits.size() > 16)
        return std::nullopt;
    const std::optional<uint64_t> value = ParseWhole<uint64_t>(digits, 16);
    if (!value)
        return std::nullopt;
    Wwn wwn;
    // Stores the most significant byte first: i = 0 shifts by 56 and i = 7 by 0. A short value
    // gets leading zeros, so "0x1" sets only the last of the eight bytes, to 1.
    for (size_t i = 0; i < wwn.size(); ++i)
        wwn[i] = static_cast<uint8_t>(*value >> (56 - 8 * i));
    return wwn;
}

// "0x010200" gives 66048. Text without the prefix, or with anything else wrong, gives 0, so a
// caller cannot tell a bad id from a zero one.
uint32_t ParsePortId(std::string_view text) {
    bool prefixed = false;
    const std::string_view digits = WithoutHexPrefix(Trim(text), &prefixed);
    return prefixed ? ParseWhole<uint32_t>(digits, 16).value_or(0) : 0;
}

// "2048 bytes" loses its unit and gives 2048, as does a bare "2048". Other texts, such as
// "unknown", give 0.
uint32_t ParseFrameSize(std::string_view text) {
    text = Trim(text);
    constexpr std::string_view kUnit = " bytes";
    if (text.size() > kUnit.size() && text.substr(text.size() - kUnit.size()) == kUnit)
        text.remove_suffix(kUnit.size());
    return ParseWhole<uint32_t>(text, 10).value_or(0);
}

// Decimal only: a 0x prefix, a sign or a value beyond 64 bits gives 0.
uint64_t ParseUnsigned64(std::string_view text) {
    return ParseWhole<uint64_t>(Trim(text), 10).value_or(0);
}

// The whole trimmed text must equal a row, parentheses included; a shortened form falls through to
// kPortTypeUnknown.
uint32_t PortTypeValue(std::string_view text) {
    text = Trim(text);
    for (const TextValue& entry : kPortTypes)
        if (entry.text == text)
            return entry.value;
    return kPortTypeUnknown;
}

// A single speed is a list of one item, so the current speed and the supported speeds share this
// function. No known speed gives 0.
uint32_t SpeedBits(std::string_view list) {
    return ListBits(list, kSpeeds);
}

// "Class 2, Class 3" gives 0x4 | 0x8 = 0xC.
uint32_t ClassOfServiceBits(std::string_view list) {
    return ListBits(list, kClassesOfService);
}

} // namespace fcsysfs

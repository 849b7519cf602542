// Topology model: the embedded default, look-ups, validation and path derivation.
#include "topology.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace simstor {

// Builds the default storage layout, checks a layout for consistency and turns it into the list of
// paths hosts see. Items refer to each other by position in the Topology vectors, so validation
// has to come before DerivePaths, which subscripts with those positions unchecked.
// ValidateTopology runs one TopologyChecker over the items kind by kind; the checker remembers
// names, addresses and counts as it goes, and the first problem leaves as a TopologyError.
uint8_t ProtocolIdentifier(Transport t) {
    switch (t) {
    case Transport::FibreChannel:
        return 0x0;
    case Transport::Iscsi:
        return 0x5;
    case Transport::Sas:
        return 0x6;
    }
    // Reached only by a value that is no enumerator. With no default label, a compiler can still
    // warn when a new transport is left out of the switch.
    return 0xF;
}

const char* TransportName(Transport t) {
    switch (t) {
    case Transport::FibreChannel:
        return "fc";
    case Transport::Iscsi:
        return "iscsi";
    case Transport::Sas:
        return "sas";
    }
    return "?";
}

const char* AccessStateName(AccessState s) {
    switch (s) {
    case AccessState::ActiveOptimized:
        return "active-optimized";
    case AccessState::ActiveNonOptimized:
        return "active-non-optimized";
    case AccessState::Standby:
        return "standby";
    case AccessState::Unavailable:
        return "unavailable";
    case AccessState::Transitioning:
        return "transitioning";
    }
    return "?";
}

TopologyError::TopologyError(int line, const std::string& problem)
    : std::runtime_error(line > 0 ? "topology line " + std::to_string(line) + ": " + problem
                                  : "topology: " + problem),
      line_(line), problem_(problem) {}

namespace {

// Linear search that returns the position, which is how other items refer to this one. With
// duplicate names the first wins; validation rejects duplicates.
template <typename T> std::optional<uint32_t> FindByName(const std::vector<T>& items, std::string_view name) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].name == name) {
            return static_cast<uint32_t>(i);
        }
    }
    return std::nullopt;
}

// Controller A and B of one array, four LUNs of the two supported models, and one LUN of another
// vendor on a second array. Each host reaches every Korval LUN over four paths.
Topology BuildDefault() {
    Topology t;
    // The numbers in the lists below are positions in the earlier lists: an HBA's second field is
    // its host, a target port's second field its controller. Inserting or reordering entries means
    // renumbering whatever points at them, including LUN owners and links.
    t.hosts = {{"local"}, {"peer"}};
    t.hbas = {
        {"fc0", 0, 2, 0, Transport::FibreChannel, 0x20000024FF5A0100ULL, 0x21000024FF5A0100ULL, ""},
        {"iscsi0", 0, 3, 0, Transport::Iscsi, 0x20000024FF5A0200ULL, 0x21000024FF5A0200ULL,
         "iqn.2025-01.sim.ostrel:local"},
        {"peer-fc0", 1, 2, 0, Transport::FibreChannel, 0x20000024FF5B0100ULL, 0x21000024FF5B0100ULL, ""},
        {"peer-sas0", 1, 3, 0, Transport::Sas, 0x50000D1E00C0FF00ULL, 0x50000D1E00C0FF01ULL, ""},
    };
    t.controllers = {{"A", "korval"}, {"B", "korval"}, {"X", "other"}};
    // Relative ids run 1 to 4 across controllers A and B because they share an array; X0 can use 1
    // again because its array differs. Each controller's ports form one port group.
    t.targetPorts = {
        {"A0", 0, 1, 1, 0x50060E8000C0A001ULL}, {"A1", 0, 2, 1, 0x50060E8000C0A002ULL},
        {"B0", 1, 3, 2, 0x50060E8000C0B001ULL}, {"B1", 1, 4, 2, 0x50060E8000C0B002ULL},
        {"X0", 2, 1, 1, 0x5006016000D0E001ULL},
    };
    auto korval = [](std::string name, uint16_t number, std::string product, std::string serial,
                     uint64_t blocks, uint32_t owner) {
        Lun l;
        l.name = std::move(name);
        l.array = "korval";
        l.number = number;
        l.vendor = "KORVAL";
        l.product = std::move(product);
        l.revision = "0512";
        l.serial = std::move(serial);
        l.blocks = blocks;
        l.owner = owner;
        return l;
    };
    // Ownership alternates between controllers A (0) and B (1), so each of them is the preferred
    // one for some LUNs. With 512-byte blocks, 4 << 20 blocks make 2 GiB.
    t.luns.push_back(korval("kt0", 0, "KT58800", "KV58800A0000", 4ULL << 20, 0));
    t.luns.push_back(korval("kt1", 1, "KT58800", "KV58800A0001", 4ULL << 20, 1));
    t.luns.push_back(korval("zqm0", 2, "ZQM", "KVZQM00B0002", 1ULL << 20, 0));
    // Past 2 TiB so READ CAPACITY(10) has to send the caller to READ CAPACITY(16).
    t.luns.push_back(korval("zqm1", 3, "ZQM", "KVZQM00B0003", (1ULL << 32) + 2048, 1));
    Lun other;
    other.name = "other0";
    other.array = "other";
    other.number = 0;
    other.vendor = "QUELL";
    other.product = "QD-200";
    other.revision = "1.0";
    other.serial = "QD200X0042";
    other.blocks = 1ULL << 18;
    other.owner = 2;
    other.alua = AluaSupport::None;
    t.luns.push_back(other);
    t.links = {
        {0, 0}, {0, 2}, {0, 4}, // fc0: A0 B0 X0
        {1, 1}, {1, 3},         // iscsi0: A1 B1
        {2, 0}, {2, 2},         // peer-fc0: A0 B0
        {3, 1}, {3, 3},         // peer-sas0: A1 B1
    };
    return t;
}

bool Printable(const std::string& s) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (not below
    // 0x7F). An empty string passes, so callers that need text test for that themselves.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

Topology Topology::Default() {
    // The embedded layout goes through the same checks as any other, so a mistake made while
    // editing it throws here instead of surfacing later as a bad index.
    Topology t = BuildDefault();
    ValidateTopology(t);
    return t;
}

std::optional<uint32_t> Topology::FindHost(std::string_view name) const {
    return FindByName(hosts, name);
}
std::optional<uint32_t> Topology::FindHba(std::string_view name) const {
    return FindByName(hbas, name);
}
std::optional<uint32_t> Topology::FindController(std::string_view name) const {
    return FindByName(controllers, name);
}
std::optional<uint32_t> Topology::FindTargetPort(std::string_view name) const {
    return FindByName(targetPorts, name);
}
std::optional<uint32_t> Topology::FindLun(std::string_view name) const {
    return FindByName(luns, name);
}

// At most one HBA can match in a validated topology, since the checker refuses a repeated host,
// port and bus.
std::optional<uint32_t> Topology::FindHba(uint32_t host, uint8_t port, uint8_t bus) const {
    for (size_t i = 0; i < hbas.size(); ++i) {
        if (hbas[i].host == host && hbas[i].portNumber == port && hbas[i].bus == bus) {
            return static_cast<uint32_t>(i);
        }
    }
    return std::nullopt;
}

void ValidateTopology(const Topology& t) {
    if (t.hosts.empty()) {
        throw TopologyError(0, "no host");
    }
    detail::ValidateTopologyParts(t);
}

void detail::ValidateTopologyParts(const Topology& t) {
    // One checker serves the whole run because duplicates are found through what it remembers.
    // Each item is handed over exactly once; a second call for the same item would be reported as
    // a duplicate.
    TopologyChecker check(t);
    for (uint32_t i = 0; i < t.hosts.size(); ++i) {
        check.Host(i);
    }
    for (uint32_t i = 0; i < t.hbas.size(); ++i) {
        check.Hba(i);
    }
    // Controllers come before target ports and LUNs, so a bad array name is reported against the
    // controller and not through an item that refers to it.
    for (uint32_t i = 0; i < t.controllers.size(); ++i) {
        check.Controller(i);
    }
    for (uint32_t i = 0; i < t.targetPorts.size(); ++i) {
        check.TargetPort(i);
    }
    for (uint32_t i = 0; i < t.luns.size(); ++i) {
        check.Lun(i);
    }
    for (size_t i = 0; i < t.links.size(); ++i) {
        check.Link(i);
    }
}

namespace {

// Names end up in file names, console commands and messages: a line's worth of plain text.
constexpr size_t kMaxNameLength = 64;

[[noreturn]] void Fail(const std::string& what) {
    throw TopologyError(0, what);
}

// Empty when the name is fit to use, else what is wrong with it.
std::string NameProblem(const std::string& name) {
    // The returned text continues a sentence begun by the caller, as in "hba name of 70 characters
    // is longer than 64". Bytes from 0x80 up are accepted, so names may hold UTF-8, unlike the
    // vendor, product, revision and serial strings.
    if (name.size() > kMaxNameLength) {
        return "of " + std::to_string(name.size()) + " characters is longer than " +
               std::to_string(kMaxNameLength);
    }
    const bool control = std::any_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
    return control ? "'" + detail::Shown(name) + "' has a control character" : "";
}

// No uniqueness test here: several controllers and LUNs name the same array, and that shared name
// is what ties them together.
void CheckArray(const std::string& what, const std::string& array) {
    if (array.empty()) {
        Fail(what + " names no array");
    }
    if (const std::string problem = NameProblem(array); !problem.empty()) {
        Fail(what + ": array name " + problem);
    }
}

} // namespace

std::string detail::Shown(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The limit counts input characters, not output. Exactly 64 characters come back without
        // dots; the 65th triggers them. An escaped character takes four places, so the result can
        // reach 64 * 4 + 3 = 259 characters.
        if (i == kMaxNameLength) {
            return out + "...";
        }
        // The unsigned conversion keeps bytes from 0x80 up out of the control range and the table
        // index within 0 to 15. A tab (0x09) becomes \x09.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += text[i];
        }
    }
    return out;
}

// Only a reference is kept, so the topology must outlive the checker. It may grow between calls,
// because each method subscripts the vectors afresh.
detail::TopologyChecker::TopologyChecker(const Topology& topology) : t_(topology) {}

std::optional<uint32_t> detail::TopologyChecker::Find(const NameIndex& index, std::string_view name) {
    // The index compares with std::less<>, so a string_view is looked up without building a
    // std::string.
    const auto it = index.find(name);
    return it == index.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

// Checks the text first and then records the name, so only usable names enter the index.
void detail::TopologyChecker::Name(NameIndex& index, const std::string& name, uint32_t at, const char* kind) {
    if (name.empty()) {
        Fail(std::string(kind) + " without a name");
    }
    if (const std::string problem = NameProblem(name); !problem.empty()) {
        Fail(std::string(kind) + " name " + problem);
    }
    // emplace leaves an existing entry alone and reports false, which makes one lookup serve as
    // both the duplicate test and the insertion.
    if (!index.emplace(name, at).second) {
        Fail(std::string("two ") + kind + "s named '" + name + "'");
    }
}

std::optional<uint32_t> detail::TopologyChecker::FindHost(std::string_view name) const {
    return Find(hosts_, name);
}
std::optional<uint32_t> detail::TopologyChecker::FindHba(std::string_view name) const {
    return Find(hbas_, name);
}
std::optional<uint32_t> detail::TopologyChecker::FindController(std::string_view name) const {
    return Find(controllers_, name);
}
std::optional<uint32_t> detail::TopologyChecker::FindTargetPort(std::string_view name) const {
    return Find(targetPorts_, name);
}
std::optional<uint32_t> detail::TopologyChecker::FindLun(std::string_view name) const {
    return Find(luns_, name);
}

void detail::TopologyChecker::Host(uint32_t index) {
    Name(hosts_, t_.hosts[index].name, index, "host");
}

// The name is recorded before the remaining checks, so after a throw the item stays in the index
// and checking it again with this checker would report a duplicate name.
void detail::TopologyChecker::Hba(uint32_t index) {
    // The qualifier is needed because inside this class the plain name means the member function,
    // not the struct.
    const simstor::Hba& h = t_.hbas[index];
    Name(hbas_, h.name, index, "hba");
    if (h.host >= t_.hosts.size()) {
        Fail("hba '" + h.name + "' names no host");
    }
    if (!addresses_.insert({h.host, h.portNumber, h.bus}).second) {
        Fail("hba '" + h.name + "' uses a port and bus another hba of its host uses");
    }
}

void detail::TopologyChecker::Controller(uint32_t index) {
    const simstor::Controller& c = t_.controllers[index];
    Name(controllers_, c.name, index, "controller");
    CheckArray("controller '" + c.name + "'", c.array);
}

void detail::TopologyChecker::TargetPort(uint32_t index) {
    const simstor::TargetPort& p = t_.targetPorts[index];
    Name(targetPorts_, p.name, index, "target-port");
    // Has to precede the lookup of the controller's array below, which subscripts with this value.
    if (p.controller >= t_.controllers.size()) {
        Fail("target-port '" + p.name + "' names no controller");
    }
    if (p.relativeId == 0) {
        Fail("target-port '" + p.name + "' has relative port id 0");
    }
    const std::string& array = t_.controllers[p.controller].array;
    if (!relativeIds_.insert({array, p.relativeId}).second) {
        Fail("target-port '" + p.name + "' repeats a relative port id of its array");
    }
    // The port count of a group descriptor is one byte.
    if (++groups_[{array, p.groupId}] > 255) {
        Fail("target-port '" + p.name + "' makes its port group larger than 255 ports");
    }
}

void detail::TopologyChecker::Lun(uint32_t index) {
    const simstor::Lun& l = t_.luns[index];
    Name(luns_, l.name, index, "lun");
    const std::string what = "lun '" + l.name + "'";
    CheckArray(what, l.array);
    // Range first, since the next check subscripts the controllers with the owner.
    if (l.owner >= t_.controllers.size()) {
        Fail(what + " names no owning controller");
    }
    if (t_.controllers[l.owner].array != l.array) {
        Fail(what + " is owned by a controller of another array");
    }
    // Numbers are unique per array, not overall: the default layout has a LUN 0 in both of its
    // arrays. As every port of an array presents the same LUNs, a repeat would give two LUNs one
    // address.
    if (!lunNumbers_.insert({l.array, l.number}).second) {
        Fail(what + " repeats a LUN number of its array");
    }
    if (l.number > 255) {
        Fail(what + " has a LUN number above 255");
    }
    // The limits of 8, 16 and 4 are the widths of the vendor, product and revision fields in
    // standard INQUIRY data. Only the revision may be empty.
    if (l.vendor.empty() || l.vendor.size() > 8 || !Printable(l.vendor)) {
        Fail(what + " needs a vendor of 1 to 8 printable characters");
    }
    if (l.product.empty() || l.product.size() > 16 || !Printable(l.product)) {
        Fail(what + " needs a product of 1 to 16 printable characters");
    }
    if (l.revision.size() > 4 || !Printable(l.revision)) {
        Fail(what + " needs a revision of at most 4 printable characters");
    }
    if (l.serial.empty() || l.serial.size() > 200 || !Printable(l.serial)) {
        Fail(what + " needs a serial of 1 to 200 printable characters");
    }
    if (l.blocks == 0) {
        Fail(what + " has no blocks");
    }
    if (l.blockSize != 512 && l.blockSize != 1024 && l.blockSize != 2048 && l.blockSize != 4096) {
        Fail(what + " has a block size other than 512, 1024, 2048 or 4096");
    }
    // A disk's length and the byte offset of its last block are signed 64-bit numbers.
    if (l.blocks > static_cast<uint64_t>(INT64_MAX) / l.blockSize) {
        Fail(what + " has more blocks than a 64-bit byte offset reaches (at most " +
             std::to_string(static_cast<uint64_t>(INT64_MAX) / l.blockSize) + " of " +
             std::to_string(l.blockSize) + " bytes)");
    }
    // ActiveOptimized would erase the difference between owner and non-owner, and Transitioning is
    // a passing state, not one to rest in.
    if (l.nonOwnerState == AccessState::ActiveOptimized || l.nonOwnerState == AccessState::Transitioning) {
        Fail(what + " needs a non-owner state of active-non-optimized, standby or unavailable");
    }
    for (size_t d = 0; d < l.designators.size(); ++d) {
        Designator(index, d);
    }
}

void detail::TopologyChecker::Designator(uint32_t lun, size_t index) {
    const LuDesignator& d = t_.luns[lun].designators[index];
    // The length of a designation descriptor is a one-byte field, hence 255 at most.
    if (d.value.empty() || d.value.size() > 255) {
        Fail("lun '" + t_.luns[lun].name + "' has a designator of 0 or more than 255 bytes");
    }
}

void detail::TopologyChecker::Link(size_t index) {
    const simstor::Link& k = t_.links[index];
    // Both indexes are checked before anything is recorded, and the messages below rely on them to
    // fetch names.
    if (k.hba >= t_.hbas.size() || k.targetPort >= t_.targetPorts.size()) {
        Fail("a link names no hba or no target port");
    }
    if (!linked_.insert({k.hba, k.targetPort}).second) {
        Fail("hba '" + t_.hbas[k.hba].name + "' is linked twice to '" + t_.targetPorts[k.targetPort].name +
             "'");
    }
    // Target ids are one byte.
    if (++portsSeen_[k.hba] > 256) {
        Fail("hba '" + t_.hbas[k.hba].name + "' sees more than 256 target ports");
    }
}

// Expects a validated topology: HBA, port and controller indexes are used as they are, and target
// positions are narrowed to one byte.
std::vector<Path> DerivePaths(const Topology& t) {
    // Each array's LUNs by number, and each HBA's target ports, gathered once: a large topology is
    // derived in one pass over its LUNs and links.
    std::map<std::string_view, std::vector<uint32_t>> lunsByArray;
    for (uint32_t l = 0; l < t.luns.size(); ++l) {
        // The keys are views of the array names inside t, so they stay valid for as long as this
        // function runs.
        lunsByArray[t.luns[l].array].push_back(l);
    }
    for (auto& [array, luns] : lunsByArray) {
        std::stable_sort(luns.begin(), luns.end(),
                         [&](uint32_t a, uint32_t b) { return t.luns[a].number < t.luns[b].number; });
    }
    std::vector<std::vector<uint32_t>> portsByHba(t.hbas.size());
    for (const Link& k : t.links) {
        portsByHba[k.hba].push_back(k.targetPort);
    }
    // Gives the reference in the loop something to bind to when an array has no LUNs, without
    // copying a list.
    const std::vector<uint32_t> none;
    std::vector<Path> paths;
    for (uint32_t h = 0; h < t.hbas.size(); ++h) {
        std::vector<uint32_t>& ports = portsByHba[h];
        // Sorting by declaration position makes target ids independent of link order. In the
        // default layout fc0 has ports 0, 2 and 4, so A0, B0 and X0 become targets 0, 1 and 2. A
        // port whose array has no LUNs still uses up its id, though it yields no path.
        std::sort(ports.begin(), ports.end());
        for (size_t target = 0; target < ports.size(); ++target) {
            const uint32_t tp = ports[target];
            const uint32_t controller = t.targetPorts[tp].controller;
            const auto found = lunsByArray.find(t.controllers[controller].array);
            const std::vector<uint32_t>& luns = found == lunsByArray.end() ? none : found->second;
            for (uint32_t l : luns) {
                Path p;
                p.hba = h;
                p.targetPort = tp;
                p.lun = l;
                p.host = t.hbas[h].host;
                p.controller = controller;
                p.portNumber = t.hbas[h].portNumber;
                p.bus = t.hbas[h].bus;
                p.targetId = static_cast<uint8_t>(target);
                p.lunNumber = t.luns[l].number;
                paths.push_back(p);
            }
        }
    }
    return paths;
}

std::vector<uint8_t> DefaultNaaIdentifier(const Lun& lun) {
    // NAA 6 (IEEE registered extended): company id, then 100 bits derived from array and serial.
    uint64_t h1 = 0xCBF29CE484222325ULL;
    uint64_t h2 = 0x84222325CBF29CE4ULL;
    // The array name is mixed in so that equal serials in different arrays give different
    // identifiers. The result depends on nothing else, so renaming a LUN keeps its identifier,
    // while changing its array, its serial or this arithmetic does not.
    for (char c : lun.array + "/" + lun.serial) {
        // Going through uint8_t stops a negative char from being sign-extended over the upper
        // bits. The multiplication wraps modulo 2^64, which is well defined for unsigned types.
        h1 = (h1 ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL;
        h2 = (h2 ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL + 0x9E3779B9ULL;
    }
    constexpr uint32_t kCompanyId = 0x0C5E7A;
    std::vector<uint8_t> id(16);
    // The 24-bit company id starts in the low half of byte 0 and ends in the high half of byte 3,
    // so the first bytes are 60 C5 E7 and then A with the top four bits of h1.
    id[0] = static_cast<uint8_t>(0x60 | ((kCompanyId >> 20) & 0x0F));
    id[1] = static_cast<uint8_t>(kCompanyId >> 12);
    id[2] = static_cast<uint8_t>(kCompanyId >> 4);
    id[3] = static_cast<uint8_t>(((kCompanyId & 0x0F) << 4) | (h1 >> 60));
    // Bits 59 to 28 of h1 fill bytes 4 to 7. With the four bits in byte 3 and all 64 of h2, that
    // makes 4 + 32 + 64 = 100; the low 28 bits of h1 are dropped.
    for (int i = 0; i < 4; ++i) {
        id[4 + i] = static_cast<uint8_t>(h1 >> (52 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        id[8 + i] = static_cast<uint8_t>(h2 >> (56 - 8 * i));
    }
    return id;
}

} // namespace simstor

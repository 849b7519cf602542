// Topology model: the embedded default, look-ups, validation and path derivation.
#include "topology.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace simstor {

uint8_t ProtocolIdentifier(Transport t) {
    switch (t) {
    case Transport::FibreChannel:
        return 0x0;
    case Transport::Iscsi:
        return 0x5;
    case Transport::Sas:
        return 0x6;
    }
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
    t.hosts = {{"local"}, {"peer"}};
    t.hbas = {
        {"fc0", 0, 2, 0, Transport::FibreChannel, 0x20000024FF5A0100ULL, 0x21000024FF5A0100ULL, ""},
        {"iscsi0", 0, 3, 0, Transport::Iscsi, 0x20000024FF5A0200ULL, 0x21000024FF5A0200ULL,
         "iqn.2025-01.sim.ostrel:local"},
        {"peer-fc0", 1, 2, 0, Transport::FibreChannel, 0x20000024FF5B0100ULL, 0x21000024FF5B0100ULL, ""},
        {"peer-sas0", 1, 3, 0, Transport::Sas, 0x50000D1E00C0FF00ULL, 0x50000D1E00C0FF01ULL, ""},
    };
    t.controllers = {{"A", "korval"}, {"B", "korval"}, {"X", "other"}};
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
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

Topology Topology::Default() {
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
    auto fail = [](const std::string& what) { throw TopologyError(0, what); };
    auto uniqueNames = [&](const auto& items, const char* kind) {
        std::set<std::string> seen;
        for (const auto& item : items) {
            if (item.name.empty()) {
                fail(std::string(kind) + " without a name");
            }
            if (!seen.insert(item.name).second) {
                fail(std::string("two ") + kind + "s named '" + item.name + "'");
            }
        }
    };
    uniqueNames(t.hosts, "host");
    uniqueNames(t.hbas, "hba");
    uniqueNames(t.controllers, "controller");
    uniqueNames(t.targetPorts, "target-port");
    uniqueNames(t.luns, "lun");

    std::set<std::tuple<uint32_t, uint8_t, uint8_t>> addresses;
    for (const Hba& h : t.hbas) {
        if (h.host >= t.hosts.size()) {
            fail("hba '" + h.name + "' names no host");
        }
        if (!addresses.insert({h.host, h.portNumber, h.bus}).second) {
            fail("hba '" + h.name + "' uses a port and bus another hba of its host uses");
        }
    }
    std::set<std::pair<std::string, uint16_t>> relativeIds;
    for (const TargetPort& p : t.targetPorts) {
        if (p.controller >= t.controllers.size()) {
            fail("target-port '" + p.name + "' names no controller");
        }
        if (p.relativeId == 0) {
            fail("target-port '" + p.name + "' has relative port id 0");
        }
        if (!relativeIds.insert({t.controllers[p.controller].array, p.relativeId}).second) {
            fail("target-port '" + p.name + "' repeats a relative port id of its array");
        }
    }
    std::map<std::pair<std::string, uint16_t>, size_t> groupSizes;
    for (const TargetPort& p : t.targetPorts) {
        // The port count of a group descriptor is one byte.
        if (++groupSizes[{t.controllers[p.controller].array, p.groupId}] > 255) {
            fail("target-port '" + p.name + "' makes its port group larger than 255 ports");
        }
    }
    std::set<std::pair<std::string, uint16_t>> lunNumbers;
    for (const Lun& l : t.luns) {
        const std::string what = "lun '" + l.name + "'";
        if (l.owner >= t.controllers.size()) {
            fail(what + " names no owning controller");
        }
        if (t.controllers[l.owner].array != l.array) {
            fail(what + " is owned by a controller of another array");
        }
        if (!lunNumbers.insert({l.array, l.number}).second) {
            fail(what + " repeats a LUN number of its array");
        }
        if (l.number > 255) {
            fail(what + " has a LUN number above 255");
        }
        if (l.vendor.empty() || l.vendor.size() > 8 || !Printable(l.vendor)) {
            fail(what + " needs a vendor of 1 to 8 printable characters");
        }
        if (l.product.empty() || l.product.size() > 16 || !Printable(l.product)) {
            fail(what + " needs a product of 1 to 16 printable characters");
        }
        if (l.revision.size() > 4 || !Printable(l.revision)) {
            fail(what + " needs a revision of at most 4 printable characters");
        }
        if (l.serial.empty() || l.serial.size() > 200 || !Printable(l.serial)) {
            fail(what + " needs a serial of 1 to 200 printable characters");
        }
        if (l.blocks == 0) {
            fail(what + " has no blocks");
        }
        if (l.blockSize != 512 && l.blockSize != 1024 && l.blockSize != 2048 && l.blockSize != 4096) {
            fail(what + " has a block size other than 512, 1024, 2048 or 4096");
        }
        if (l.nonOwnerState == AccessState::ActiveOptimized ||
            l.nonOwnerState == AccessState::Transitioning) {
            fail(what + " needs a non-owner state of active-non-optimized, standby or unavailable");
        }
        for (const LuDesignator& d : l.designators) {
            if (d.value.empty() || d.value.size() > 255) {
                fail(what + " has a designator of 0 or more than 255 bytes");
            }
        }
    }
    std::set<std::pair<uint32_t, uint32_t>> linked;
    for (const Link& k : t.links) {
        if (k.hba >= t.hbas.size() || k.targetPort >= t.targetPorts.size()) {
            fail("a link names no hba or no target port");
        }
        if (!linked.insert({k.hba, k.targetPort}).second) {
            fail("hba '" + t.hbas[k.hba].name + "' is linked twice to '" + t.targetPorts[k.targetPort].name +
                 "'");
        }
    }
    std::vector<uint32_t> portsSeen(t.hbas.size());
    for (const Link& k : t.links) {
        // Target ids are one byte.
        if (++portsSeen[k.hba] > 256) {
            fail("hba '" + t.hbas[k.hba].name + "' sees more than 256 target ports");
        }
    }
}

std::vector<Path> DerivePaths(const Topology& t) {
    std::vector<Path> paths;
    for (uint32_t h = 0; h < t.hbas.size(); ++h) {
        std::vector<uint32_t> ports;
        for (const Link& k : t.links) {
            if (k.hba == h) {
                ports.push_back(k.targetPort);
            }
        }
        std::sort(ports.begin(), ports.end());
        for (size_t target = 0; target < ports.size(); ++target) {
            const uint32_t tp = ports[target];
            const uint32_t controller = t.targetPorts[tp].controller;
            std::vector<uint32_t> luns;
            for (uint32_t l = 0; l < t.luns.size(); ++l) {
                if (t.luns[l].array == t.controllers[controller].array) {
                    luns.push_back(l);
                }
            }
            std::sort(luns.begin(), luns.end(),
                      [&](uint32_t a, uint32_t b) { return t.luns[a].number < t.luns[b].number; });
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
    for (char c : lun.array + "/" + lun.serial) {
        h1 = (h1 ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL;
        h2 = (h2 ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL + 0x9E3779B9ULL;
    }
    constexpr uint32_t kCompanyId = 0x0C5E7A;
    std::vector<uint8_t> id(16);
    id[0] = static_cast<uint8_t>(0x60 | ((kCompanyId >> 20) & 0x0F));
    id[1] = static_cast<uint8_t>(kCompanyId >> 12);
    id[2] = static_cast<uint8_t>(kCompanyId >> 4);
    id[3] = static_cast<uint8_t>(((kCompanyId & 0x0F) << 4) | (h1 >> 60));
    for (int i = 0; i < 4; ++i) {
        id[4 + i] = static_cast<uint8_t>(h1 >> (52 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        id[8 + i] = static_cast<uint8_t>(h2 >> (56 - 8 * i));
    }
    return id;
}

} // namespace simstor

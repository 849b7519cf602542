// The shape of the simulated storage: hosts and their HBA ports, array controllers with target ports,
// LUNs and the links between HBAs and target ports; the paths (I_T_L nexuses) that follow from them.
// A topology is plain data: it is built in code, by the embedded default, or from a topology file
// (docs/topology.md), and checked once before a Storage is made from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace simstor {

enum class Transport : uint8_t { FibreChannel, Iscsi, Sas };

// Protocol identifier of a transport as SPC numbers it (0 FC, 5 iSCSI, 6 SAS).
uint8_t ProtocolIdentifier(Transport t);
const char* TransportName(Transport t);

// Asymmetric access state of one target port group for one LUN, as REPORT TARGET PORT GROUPS codes it.
enum class AccessState : uint8_t {
    ActiveOptimized = 0x0,
    ActiveNonOptimized = 0x1,
    Standby = 0x2,
    Unavailable = 0x3,
    Transitioning = 0xF,
};
const char* AccessStateName(AccessState s);

// TPGS field of standard INQUIRY data.
enum class AluaSupport : uint8_t { None = 0, Implicit = 1, Explicit = 2, Both = 3 };

struct Host {
    std::string name;
};

struct Hba {
    std::string name;
    uint32_t host = 0;      // index into Topology::hosts
    uint8_t portNumber = 0; // SCSI port number on its host
    uint8_t bus = 0;        // path id
    Transport transport = Transport::FibreChannel;
    uint64_t nodeWwn = 0;
    uint64_t portWwn = 0;  // also the SAS address of a SAS port
    std::string iscsiName; // initiator name of an iSCSI port
};

struct Controller {
    std::string name;
    std::string array; // controllers of one array present the same LUNs
};

struct TargetPort {
    std::string name;
    uint32_t controller = 0; // index into Topology::controllers
    uint16_t relativeId = 1; // relative target port identifier, unique within the array
    uint16_t groupId = 0;    // target port group
    uint64_t wwn = 0;
};

// An identification descriptor of the LUN itself (association 0) in VPD page 0x83.
struct LuDesignator {
    uint8_t codeSet = 1; // 1 binary, 2 ASCII, 3 UTF-8
    uint8_t type = 3;    // 1 T10 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name string, ...
    std::vector<uint8_t> value;
};

struct Lun {
    std::string name;
    std::string array;
    uint16_t number = 0;  // LUN presented on every target port of the array
    std::string vendor;   // at most 8 characters
    std::string product;  // at most 16
    std::string revision; // at most 4
    std::string serial;   // VPD 0x80
    uint64_t blocks = 0;
    uint32_t blockSize = 512;
    uint32_t owner = 0; // preferred (home) controller, index into Topology::controllers
    AluaSupport alua = AluaSupport::Implicit;
    AccessState nonOwnerState = AccessState::ActiveNonOptimized;
    // LU designators of VPD 0x83, in order; empty gives one 16-byte NAA designator derived from the serial.
    std::vector<LuDesignator> designators;
};

struct Link {
    uint32_t hba = 0;
    uint32_t targetPort = 0;
};

struct Topology {
    std::vector<Host> hosts;
    std::vector<Hba> hbas;
    std::vector<Controller> controllers;
    std::vector<TargetPort> targetPorts;
    std::vector<Lun> luns;
    std::vector<Link> links;

    // The machine's storage when it is given none: see docs/topology.md for the drawing.
    static Topology Default();

    std::optional<uint32_t> FindHost(std::string_view name) const;
    std::optional<uint32_t> FindHba(std::string_view name) const;
    std::optional<uint32_t> FindHba(uint32_t host, uint8_t port, uint8_t bus) const;
    std::optional<uint32_t> FindController(std::string_view name) const;
    std::optional<uint32_t> FindTargetPort(std::string_view name) const;
    std::optional<uint32_t> FindLun(std::string_view name) const;
};

// A topology that cannot be used; line() is the file line it came from, 0 when not from a file.
class TopologyError : public std::runtime_error {
public:
    TopologyError(int line, const std::string& problem);
    int line() const { return line_; }
    const std::string& problem() const { return problem_; }

private:
    int line_;
    std::string problem_;
};

// Throws TopologyError naming the first thing that is wrong.
void ValidateTopology(const Topology& topology);

namespace detail {
// A word of the topology as a message shows it: control characters written \xNN, cut after 64 characters.
std::string Shown(std::string_view text);

// Every check of ValidateTopology except that there is a host: what a partly read file must satisfy.
void ValidateTopologyParts(const Topology& topology);

// The checks of ValidateTopology taken one item at a time, in the order items are declared: each item is
// checked against the items before it, through indexes kept here, so a whole topology costs one pass and
// a file can name the line that made a problem. Throws TopologyError (line 0) naming what is wrong.
class TopologyChecker {
public:
    explicit TopologyChecker(const Topology& topology);
    TopologyChecker(const TopologyChecker&) = delete;
    TopologyChecker& operator=(const TopologyChecker&) = delete;

    // The newest item of its kind, at its index.
    void Host(uint32_t index);
    void Hba(uint32_t index);
    void Controller(uint32_t index);
    void TargetPort(uint32_t index);
    void Lun(uint32_t index); // with the designators it has so far
    void Designator(uint32_t lun, size_t index);
    void Link(size_t index);

    // Items checked so far, by name.
    std::optional<uint32_t> FindHost(std::string_view name) const;
    std::optional<uint32_t> FindHba(std::string_view name) const;
    std::optional<uint32_t> FindController(std::string_view name) const;
    std::optional<uint32_t> FindTargetPort(std::string_view name) const;
    std::optional<uint32_t> FindLun(std::string_view name) const;

private:
    using NameIndex = std::map<std::string, uint32_t, std::less<>>;
    static std::optional<uint32_t> Find(const NameIndex& index, std::string_view name);
    static void Name(NameIndex& index, const std::string& name, uint32_t at, const char* kind);

    const Topology& t_;
    NameIndex hosts_, hbas_, controllers_, targetPorts_, luns_;
    std::set<std::tuple<uint32_t, uint8_t, uint8_t>> addresses_;             // host, port, bus
    std::set<std::pair<std::string, uint16_t>> relativeIds_;                 // array, relative port id
    std::map<std::pair<std::string, uint16_t>, size_t, std::less<>> groups_; // array, group: ports
    std::set<std::pair<std::string, uint16_t>> lunNumbers_;                  // array, LUN number
    std::set<std::pair<uint32_t, uint32_t>> linked_;                         // hba, target port
    std::map<uint32_t, uint32_t> portsSeen_;                                 // hba: target ports linked
};
} // namespace detail

// Parses the topology file format of docs/topology.md; throws TopologyError with the line number.
Topology ParseTopology(std::string_view text);
// Reads and parses a topology file; an unreadable file is a TopologyError at line 0.
Topology LoadTopologyFile(const std::string& path);

// One I_T_L nexus: an initiator port (HBA) to a target port to a LUN, and the address the port presents.
using PathId = uint32_t;
struct Path {
    uint32_t hba = 0;
    uint32_t targetPort = 0;
    uint32_t lun = 0;
    uint32_t host = 0;
    uint32_t controller = 0;
    uint8_t portNumber = 0;
    uint8_t bus = 0;
    uint8_t targetId = 0; // order of the target port among those linked to the HBA
    uint16_t lunNumber = 0;
};

// Paths in a fixed order: by HBA, then target id, then LUN number. Target ids are given per HBA in the
// order the target ports are declared, so they do not depend on the order of link lines.
std::vector<Path> DerivePaths(const Topology& topology);

// The 16-byte NAA (type 6) identifier the default LU designator carries, derived from the serial number.
std::vector<uint8_t> DefaultNaaIdentifier(const Lun& lun);

} // namespace simstor

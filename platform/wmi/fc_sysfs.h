// The Fibre Channel and iSCSI hosts of a sysfs-shaped tree, read as a Linux
// host publishes them (class/fc_host, class/fc_remote_ports, class/scsi_host,
// class/iscsi_host), turned into the values of the Fibre Channel classes.
// Plain data: the built-in provider (fc_classes.cpp) makes WMI objects of it.
//
// Every file is read as one line of at most 4 KiB and trimmed; a file that is
// missing, unreadable, longer or malformed gives no value (a NULL WWN, a 0
// number, an empty text), never a half one.  Symbolic links are followed, as
// sysfs is made of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fcsysfs {

using Wwn = std::array<uint8_t, 8>;

// What both kinds of host say of their adapter.
struct AdapterText {
    std::string manufacturer;
    std::string model;
    std::string modelDescription;
    std::string serialNumber;
    std::string firmwareVersion;
    std::string driverVersion;
    std::string driverName;
};

// One class/fc_host/host<H>: a port and its adapter.
struct FcHost {
    uint32_t hostNumber = 0;
    std::optional<Wwn> portWwn;
    std::optional<Wwn> nodeWwn;
    std::optional<Wwn> fabricName;
    uint32_t portFcId = 0;
    uint32_t portType = 0;
    uint32_t portSpeed = 0;
    uint32_t portSupportedSpeed = 0;
    uint32_t portSupportedClassofService = 0;
    uint32_t portMaxFrameSize = 0;
    uint32_t numberofDiscoveredPorts = 0;
    AdapterText adapter;
};

// One class/iscsi_host/host<H>: a storage-management adapter.
struct IscsiHost {
    uint32_t hostNumber = 0;
    uint64_t uniqueAdapterId = 0;
    AdapterText adapter;
};

// The hosts in increasing host number.
struct Hosts {
    std::vector<FcHost> fc;
    std::vector<IscsiHost> iscsi;
};

// The tree to read: $OSTREL_SYSFS when set and not empty, else the machine's
// export <machine root>/sys when it exists, else /sys.
std::string SysfsRoot();

// Reads the hosts of the tree at root.  A missing or unreadable tree, or one
// without the classes, has no hosts.  When root is a symbolic link that moves
// while it is read (the machine's export being rewritten), it is read again,
// so the answer comes from one tree.
Hosts ReadHosts(const std::string& root);

// --- Conversions of the files' texts ---------------------------------------------------------------------

// "0x" and 1 to 16 hexadecimal digits, most significant byte first.
std::optional<Wwn> ParseWwn(std::string_view text);
// A hexadecimal number with "0x" ("0x010200" is 66048) that fits 32 bits, else 0.
uint32_t ParsePortId(std::string_view text);
// A decimal number, optionally followed by " bytes", that fits 32 bits, else 0.
uint32_t ParseFrameSize(std::string_view text);
// A decimal number that fits 64 bits, else 0.
uint64_t ParseUnsigned64(std::string_view text);

// The number tables: a port type's text, a list of speeds, a list of classes
// of service, each as the HBA attribute value that the Fibre Channel classes
// carry.  Unknown texts give the table's answer for "anything else".
uint32_t PortTypeValue(std::string_view text);
uint32_t SpeedBits(std::string_view list);
uint32_t ClassOfServiceBits(std::string_view list);

} // namespace fcsysfs

// HbaRecord: what fcportview keeps of one HBA, a port's and an adapter's
// attributes read from the Fibre Channel classes.  Texts are zero-terminated
// 8-bit strings cut to their fields; the world wide names are kept as up to
// 16 hexadecimal digits.
#pragma once

#include <windows.h>

#include <cstddef>

namespace fcportview {

// The table holds eight records; the queries fill no more.
constexpr int kMaxHbas = 8;

struct HbaRecord {
    ULONG index;
    char DriverName[32];
    char DriverVersion[32];
    char FirmwareVersion[32];
    char InstanceName[256];
    char Manufacturer[128];
    char Model[128];
    char ModelDescription[256];
    ULONG NumberOfPorts;
    char SerialNumber[128];
    char NodeWWN[64];
    char FabricName[64];
    ULONG NumberofDiscoveredPorts;
    ULONG PortFcId;
    ULONG PortMaxFrameSize;
    ULONG PortSpeed;
    ULONG PortSupportedClassofService;
    ULONG PortSupportedSpeed;
    ULONG PortType;
    char PortWWN[64];
};
static_assert(offsetof(HbaRecord, DriverName) == 4);
static_assert(offsetof(HbaRecord, InstanceName) == 100);
static_assert(offsetof(HbaRecord, NumberOfPorts) == 868);
static_assert(offsetof(HbaRecord, NodeWWN) == 1000);
static_assert(offsetof(HbaRecord, NumberofDiscoveredPorts) == 1128);
static_assert(offsetof(HbaRecord, PortWWN) == 1156);
static_assert(sizeof(HbaRecord) == 1220);

} // namespace fcportview

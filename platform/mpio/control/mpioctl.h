// The MPIO stand-in's own requests on "\\.\MPIOControl", for the machine's
// WMI: the multipath disks, and one WMI data block of a disk as the module
// answers it.  User-mode programs and the stand-in build them from this
// header alone, so it depends on nothing but <cstdint>.
//
// Records are little-endian with fixed-width fields and no compiler padding.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char MPIO_CONTROL_WIN32_NAME[] = "\\\\.\\MPIOControl";

inline constexpr uint32_t MPIO_CONTROL_DEVICE_TYPE = 0x736D;

// Buffered, read access: the requests change nothing.
constexpr uint32_t MpioControlCode(uint32_t function) {
    return (MPIO_CONTROL_DEVICE_TYPE << 16) | (1u << 14) | (function << 2);
}

// Output: MPIO_DISK_LIST.  Count is the number of multipath disks; as many
// disk numbers as the output holds follow, in increasing order, and the
// bytes returned say how many were written.  An output below 8 bytes is
// STATUS_BUFFER_TOO_SMALL.
inline constexpr uint32_t IOCTL_MPIO_LIST_DISKS = MpioControlCode(0x0100);

// Input: MPIO_QUERY_BLOCK_IN.  Output: MPIO_QUERY_BLOCK_OUT followed by room
// for BufferSize bytes of data (an output shorter than that is
// STATUS_BUFFER_TOO_SMALL).  The module's DsmQueryData runs at PASSIVE_LEVEL
// with the disk's DSM identifiers and a buffer of BufferSize bytes; its
// status and data length come back in the record (the request itself
// succeeds), the data after it when the module succeeded.  No such disk:
// STATUS_NO_SUCH_DEVICE; no module loaded, or one without a query routine:
// STATUS_INVALID_DEVICE_REQUEST.
inline constexpr uint32_t IOCTL_MPIO_QUERY_BLOCK = MpioControlCode(0x0101);

// The largest data buffer one query may ask for.
inline constexpr uint32_t MPIO_QUERY_BLOCK_MAX = 1u << 20;

struct MPIO_DISK_LIST {
    uint32_t Count;
    uint32_t Reserved;
    uint32_t DiskNumbers[1];
};
static_assert(offsetof(MPIO_DISK_LIST, DiskNumbers) == 8);

struct MPIO_QUERY_BLOCK_IN {
    uint32_t DiskNumber;
    uint32_t GuidIndex;
    uint32_t BufferSize;
    uint32_t Reserved;
};
static_assert(sizeof(MPIO_QUERY_BLOCK_IN) == 16);

struct MPIO_QUERY_BLOCK_OUT {
    int32_t Status;      // the module's NTSTATUS
    uint32_t DataLength; // as the module set it (the length it needs, for STATUS_BUFFER_TOO_SMALL)
    uint8_t Data[1];     // DataLength bytes, when Status is a success
};
static_assert(offsetof(MPIO_QUERY_BLOCK_OUT, Data) == 8);

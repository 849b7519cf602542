// Requests to storage devices: property queries, device numbers,
// reservations, and the disk interface class.  Layouts are those of 64-bit
// Windows (user-mode programs get the same records from the user-mode
// stand-in's headers).
#pragma once

#include "devioctl.h"
#include "ntdef.h"

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}, the public value.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// A macro alias, so both names denote one constant with one address and value.
#define DiskClassGuid GUID_DEVINTERFACE_DISK

#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE

#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RESERVE CTL_CODE(IOCTL_STORAGE_BASE, 0x0204, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RELEASE CTL_CODE(IOCTL_STORAGE_BASE, 0x0205, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RESET_BUS CTL_CODE(IOCTL_STORAGE_BASE, 0x0400, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RESET_DEVICE CTL_CODE(IOCTL_STORAGE_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_BREAK_RESERVATION                                                                      \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_PERSISTENT_RESERVE_IN                                                                  \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0406, METHOD_BUFFERED, FILE_READ_ACCESS)
// Unlike the other codes here this one demands write access as well as read, since it can change
// reservations; a handle opened only for reading is refused.
#define IOCTL_STORAGE_PERSISTENT_RESERVE_OUT                                                                 \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0407, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Pins the packed codes: device type << 16, access << 14, function << 2, then method in the low
// two bits. For RESERVE, 0x2D0000 + 0x4000 + (0x204 << 2 = 0x810) gives 0x2D4810;
// PERSISTENT_RESERVE_OUT has both access bits (0xC000) and gives 0x2DD01C.
static_assert(IOCTL_STORAGE_RESERVE == 0x2D4810 && IOCTL_STORAGE_RELEASE == 0x2D4814 &&
              IOCTL_STORAGE_RESET_BUS == 0x2D5000 && IOCTL_STORAGE_BREAK_RESERVATION == 0x2D5014 &&
              IOCTL_STORAGE_PERSISTENT_RESERVE_IN == 0x2D5018 &&
              IOCTL_STORAGE_PERSISTENT_RESERVE_OUT == 0x2DD01C &&
              IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x2D1080 && IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400);

// ---------------------------------------------------------------------------
// IOCTL_STORAGE_QUERY_PROPERTY
typedef enum _STORAGE_PROPERTY_ID {
    // The id decides which descriptor the reply must be read as: this one pairs with
    // STORAGE_DEVICE_DESCRIPTOR, 1 with the adapter, 2 with the device id and 6 with the access
    // alignment descriptor.
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
    StorageDeviceUniqueIdProperty = 3,
    StorageDeviceWriteCacheProperty = 4,
    StorageMiniportProperty = 5,
    StorageAccessAlignmentProperty = 6,
} STORAGE_PROPERTY_ID,
    *PSTORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    // Asks only whether the property is supported; the answer is the request's status, not a
    // descriptor.
    PropertyExistsQuery = 1,
    PropertyMaskQuery = 2,
    PropertyQueryMaxDefined = 3,
} STORAGE_QUERY_TYPE,
    *PSTORAGE_QUERY_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    // Start of a variable tail. Parameters begin at byte 8, yet sizeof is 12 because three padding
    // bytes follow this one, so compute lengths from the field's offset.
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == 4 &&
              offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) == 8 &&
              sizeof(STORAGE_PROPERTY_QUERY) == 12);

// Every descriptor starts so; a query with room for the header only learns
// the size to ask for.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    ULONG Version;
    // Bytes the whole descriptor needs, including data behind its fixed part. Allocate this much
    // for the second query, and check it is at least the fixed part before reading further fields.
    ULONG Size;
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;
// The descriptors below repeat Version and Size at offsets 0 and 4, which is what lets a reply be
// read through this type first.
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8);

typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0x00,
    BusTypeScsi = 0x01,
    BusTypeAtapi = 0x02,
    BusTypeAta = 0x03,
    BusType1394 = 0x04,
    BusTypeSsa = 0x05,
    BusTypeFibre = 0x06,
    BusTypeUsb = 0x07,
    BusTypeRAID = 0x08,
    BusTypeiScsi = 0x09,
    BusTypeSas = 0x0A,
    BusTypeSata = 0x0B,
    BusTypeSd = 0x0C,
    BusTypeMmc = 0x0D,
    BusTypeVirtual = 0x0E,
    BusTypeFileBackedVirtual = 0x0F,
    // A bound one past the last named bus, not a bus itself. Values up to 0x7F fit in a byte,
    // which the adapter descriptor depends on.
    BusTypeMax = 0x10,
    BusTypeMaxReserved = 0x7F,
} STORAGE_BUS_TYPE,
    *PSTORAGE_BUS_TYPE;
// The device descriptor stores this enum whole at offset 28, so another width would move
// RawPropertiesLength away from 32.
static_assert(sizeof(STORAGE_BUS_TYPE) == 4);

// Offsets are from the descriptor's start to NUL-terminated text; 0 when absent.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType; // INQUIRY peripheral device type
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // Test for 0 before adding an offset to the descriptor's address, or the text pointer lands on
    // Version. Offsets at or beyond Size lie outside the reply.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    // RawPropertiesLength bytes start here, at 36. The structure's size of 40 includes three
    // padding bytes, so it is not where the tail begins.
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType) == 8 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceTypeModifier) == 9 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) == 10 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, CommandQueueing) == 11 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) == 20 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength) == 32 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36 &&
              sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

// The identifiers of VPD page 0x83, one after another.
typedef enum _STORAGE_IDENTIFIER_CODE_SET {
    // Tells how to read the Identifier bytes: binary ones are not text and must not be printed or
    // measured as a string.
    StorageIdCodeSetReserved = 0,
    StorageIdCodeSetBinary = 1,
    StorageIdCodeSetAscii = 2,
    StorageIdCodeSetUtf8 = 3,
} STORAGE_IDENTIFIER_CODE_SET,
    *PSTORAGE_IDENTIFIER_CODE_SET;

typedef enum _STORAGE_IDENTIFIER_TYPE {
    StorageIdTypeVendorSpecific = 0,
    StorageIdTypeVendorId = 1,
    StorageIdTypeEUI64 = 2,
    StorageIdTypeFCPHName = 3,
    StorageIdTypePortRelative = 4,
    StorageIdTypeTargetPortGroup = 5,
    StorageIdTypeLogicalUnitGroup = 6,
    StorageIdTypeMD5LogicalUnitIdentifier = 7,
    StorageIdTypeScsiNameString = 8,
} STORAGE_IDENTIFIER_TYPE,
    *PSTORAGE_IDENTIFIER_TYPE;

// Says what the identifier names. A reply can mix associations, so code wanting the disk's own
// identity must skip entries for the port or target.
typedef enum _STORAGE_ASSOCIATION_TYPE {
    StorageIdAssocDevice = 0,
    StorageIdAssocPort = 1,
    StorageIdAssocTarget = 2,
} STORAGE_ASSOCIATION_TYPE,
    *PSTORAGE_ASSOCIATION_TYPE;

typedef struct _STORAGE_IDENTIFIER {
    STORAGE_IDENTIFIER_CODE_SET CodeSet;
    STORAGE_IDENTIFIER_TYPE Type;
    // Counts only the bytes of Identifier, not the 16 before it: an 8-byte identifier occupies 24
    // bytes of its record.
    USHORT IdentifierSize;
    // Add this to the address of the current record, not of the descriptor. Bound the walk by
    // NumberOfIdentifiers and the descriptor's Size, as an offset of 0 makes no progress.
    USHORT NextOffset; // from this identifier to the next
    STORAGE_ASSOCIATION_TYPE Association;
    UCHAR Identifier[1];
} STORAGE_IDENTIFIER, *PSTORAGE_IDENTIFIER;
static_assert(offsetof(STORAGE_IDENTIFIER, Type) == 4 && offsetof(STORAGE_IDENTIFIER, IdentifierSize) == 8 &&
              offsetof(STORAGE_IDENTIFIER, NextOffset) == 10 &&
              offsetof(STORAGE_IDENTIFIER, Association) == 12 &&
              offsetof(STORAGE_IDENTIFIER, Identifier) == 16 && sizeof(STORAGE_IDENTIFIER) == 20);

typedef struct _STORAGE_DEVICE_ID_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG NumberOfIdentifiers;
    // Records vary in length, so this is a byte array to be cast and walked, not indexed. The
    // first record starts at 12, which meets the 4-byte alignment of STORAGE_IDENTIFIER.
    UCHAR Identifiers[1]; // STORAGE_IDENTIFIERs
} STORAGE_DEVICE_ID_DESCRIPTOR, *PSTORAGE_DEVICE_ID_DESCRIPTOR;
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, NumberOfIdentifiers) == 8 &&
              offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12 &&
              sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16);

// How an adapter's requests are carried and addressed: an adapter that takes
// STORAGE_REQUEST_BLOCKs also takes the _EX pass-through forms.
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
#define STORAGE_ADDRESS_TYPE_BTL8 0

// AlignmentMask: a data buffer's address ANDed with it must be 0.
typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    // Applies together with MaximumTransferLength. With 4 KB pages, a 64 KB buffer that does not
    // start on a page boundary touches 17 pages, so it can break this limit while meeting the
    // other.
    ULONG MaximumPhysicalPages;
    // A mask of 3 means 4-byte alignment: 0x1004 & 3 is 0 and passes, 0x1006 & 3 is 2 and does
    // not.
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    // One byte here but four in STORAGE_DEVICE_DESCRIPTOR; widening it to the enum would shift the
    // version fields behind it.
    UCHAR BusType; // STORAGE_BUS_TYPE
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
    // This and AddressType fill what would otherwise be tail padding, so the size is 32 either way
    // and cannot show whether they were set. Zeros read as SRB_TYPE_SCSI_REQUEST_BLOCK and
    // STORAGE_ADDRESS_TYPE_BTL8.
    UCHAR SrbType;
    UCHAR AddressType;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) == 16 &&
              offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24 &&
              offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion) == 26 &&
              offsetof(STORAGE_ADAPTER_DESCRIPTOR, SrbType) == 30 &&
              offsetof(STORAGE_ADAPTER_DESCRIPTOR, AddressType) == 31 &&
              sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32);

typedef struct _STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG BytesPerCacheLine;
    ULONG BytesOffsetForCacheAlignment;
    ULONG BytesPerLogicalSector;
    // May exceed the logical size: with 512 logical and 4096 physical, eight logical sectors share
    // a physical one, and a smaller or misaligned write can make the disk read and rewrite the
    // whole of it.
    ULONG BytesPerPhysicalSector;
    ULONG BytesOffsetForSectorAlignment;
} STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, *PSTORAGE_ACCESS_ALIGNMENT_DESCRIPTOR;
static_assert(offsetof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, BytesPerLogicalSector) == 16 &&
              sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28);

// ---------------------------------------------------------------------------
// IOCTL_STORAGE_GET_DEVICE_NUMBER
typedef struct _STORAGE_DEVICE_NUMBER {
    DEVICE_TYPE DeviceType;
    // Unique only together with DeviceType, so compare both when matching two handles to one
    // device.
    ULONG DeviceNumber;
    ULONG PartitionNumber; // 0xFFFFFFFF when the device cannot be partitioned
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;
static_assert(offsetof(STORAGE_DEVICE_NUMBER, DeviceNumber) == 4 &&
              offsetof(STORAGE_DEVICE_NUMBER, PartitionNumber) == 8 && sizeof(STORAGE_DEVICE_NUMBER) == 12);

// ---------------------------------------------------------------------------
// IOCTL_STORAGE_PERSISTENT_RESERVE_IN / _OUT.  PR_OUT's parameter list (the
// 24-byte SPC block) follows the command.
typedef struct _PERSISTENT_RESERVE_COMMAND {
    ULONG Version;
    ULONG Size;
    // Both forms start at byte 8 and overlap; the control code sent says which one is valid.
    union {
        struct {
            UCHAR ServiceAction : 5;
            UCHAR Reserved1 : 3;
            // Two-byte alignment puts this at 10 and leaves byte 9 as padding.
            USHORT AllocationLength;
        } PR_IN;
        struct {
            UCHAR ServiceAction : 5;
            UCHAR Reserved1 : 3;
            // Type takes the low four bits and Scope the high four, so type 5 with scope 0 makes
            // the byte 0x05.
            UCHAR Type : 4;
            UCHAR Scope : 4;
            // Starts at 10, so a 24-byte parameter list needs a 34-byte buffer; sizeof gives only
            // 12.
            UCHAR ParameterList[1];
        } PR_OUT;
    };
} PERSISTENT_RESERVE_COMMAND, *PPERSISTENT_RESERVE_COMMAND;
static_assert(offsetof(PERSISTENT_RESERVE_COMMAND, PR_IN) == 8 &&
              offsetof(PERSISTENT_RESERVE_COMMAND, PR_IN.AllocationLength) == 10 &&
              offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList) == 10 &&
              sizeof(PERSISTENT_RESERVE_COMMAND) == 12);

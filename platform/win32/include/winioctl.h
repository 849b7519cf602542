// Control codes of the system's devices and the records of the storage
// requests that user-mode programs send to disks, with their Windows values.
// The SCSI port requests are in ntddscsi.h, as on Windows; the disk requests
// in ntdddisk.h, which this header includes.
#pragma once

#include "windows.h"

#include "devioctl.h"

// ---------------------------------------------------------------------------
// Storage requests
// ---------------------------------------------------------------------------

#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_PERSISTENT_RESERVE_IN                                                                  \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0406, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_PERSISTENT_RESERVE_OUT                                                                 \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0407, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The command of IOCTL_STORAGE_PERSISTENT_RESERVE_IN and _OUT.  Version and
// Size are sizeof(PERSISTENT_RESERVE_COMMAND); for PR_OUT, Size also counts
// the 24-byte parameter list (reservation key, service action key, scope
// address, flags), which starts at ParameterList.  PR_IN's answer, up to
// AllocationLength bytes, is the output buffer, which must hold that many.
// Byte-wide bit-fields, as the Windows record has them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
typedef struct _PERSISTENT_RESERVE_COMMAND {
    DWORD Version;
    DWORD Size;
    union {
        struct {
            BYTE ServiceAction : 5;
            BYTE Reserved1 : 3;
            WORD AllocationLength;
        } PR_IN;
        struct {
            BYTE ServiceAction : 5;
            BYTE Reserved1 : 3;
            BYTE Type : 4;
            BYTE Scope : 4;
            BYTE ParameterList[1];
        } PR_OUT;
    };
} PERSISTENT_RESERVE_COMMAND, *PPERSISTENT_RESERVE_COMMAND;
#pragma GCC diagnostic pop

typedef struct _STORAGE_DEVICE_NUMBER {
    DEVICE_TYPE DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;

typedef enum _STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
    StorageDeviceUniqueIdProperty = 3,
    StorageDeviceWriteCacheProperty = 4,
    StorageMiniportProperty = 5,
    StorageAccessAlignmentProperty = 6,
    StorageDeviceSeekPenaltyProperty = 7,
    StorageDeviceTrimProperty = 8,
} STORAGE_PROPERTY_ID,
    *PSTORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    PropertyExistsQuery = 1,
    PropertyMaskQuery = 2,
    PropertyQueryMaxDefined = 3,
} STORAGE_QUERY_TYPE,
    *PSTORAGE_QUERY_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    BYTE AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;

// Every descriptor starts so: a query with room for the header only learns
// the size to ask for.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    DWORD Version;
    DWORD Size;
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;

typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0x00,
    BusTypeScsi = 0x1,
    BusTypeAtapi = 0x2,
    BusTypeAta = 0x3,
    BusType1394 = 0x4,
    BusTypeSsa = 0x5,
    BusTypeFibre = 0x6,
    BusTypeUsb = 0x7,
    BusTypeRAID = 0x8,
    BusTypeiScsi = 0x9,
    BusTypeSas = 0xA,
    BusTypeSata = 0xB,
    BusTypeSd = 0xC,
    BusTypeMmc = 0xD,
    BusTypeVirtual = 0xE,
    BusTypeFileBackedVirtual = 0xF,
    BusTypeMax,
    BusTypeMaxReserved = 0x7F,
} STORAGE_BUS_TYPE,
    *PSTORAGE_BUS_TYPE;

typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;

// How the adapter's requests are carried (SrbType) and addressed
// (AddressType); SRB_TYPE_STORAGE_REQUEST_BLOCK adapters take the _EX
// pass-through forms.
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
#define STORAGE_ADDRESS_TYPE_BTL8 0

// AlignmentMask: a data buffer's address ANDed with it must be 0.
typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    DWORD MaximumTransferLength;
    DWORD MaximumPhysicalPages;
    DWORD AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    BYTE BusType; // STORAGE_BUS_TYPE
    WORD BusMajorVersion;
    WORD BusMinorVersion;
    BYTE SrbType;
    BYTE AddressType;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;

// The identifiers of the device identification VPD page, one after another.
typedef enum _STORAGE_IDENTIFIER_CODE_SET {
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

typedef enum _STORAGE_ASSOCIATION_TYPE {
    StorageIdAssocDevice = 0,
    StorageIdAssocPort = 1,
    StorageIdAssocTarget = 2,
} STORAGE_ASSOCIATION_TYPE,
    *PSTORAGE_ASSOCIATION_TYPE;

typedef struct _STORAGE_IDENTIFIER {
    STORAGE_IDENTIFIER_CODE_SET CodeSet;
    STORAGE_IDENTIFIER_TYPE Type;
    WORD IdentifierSize;
    WORD NextOffset; // from this identifier to the next
    STORAGE_ASSOCIATION_TYPE Association;
    BYTE Identifier[1];
} STORAGE_IDENTIFIER, *PSTORAGE_IDENTIFIER;

typedef struct _STORAGE_DEVICE_ID_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    DWORD NumberOfIdentifiers;
    BYTE Identifiers[1]; // STORAGE_IDENTIFIERs
} STORAGE_DEVICE_ID_DESCRIPTOR, *PSTORAGE_DEVICE_ID_DESCRIPTOR;

typedef struct _STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    DWORD BytesPerCacheLine;
    DWORD BytesOffsetForCacheAlignment;
    DWORD BytesPerLogicalSector;
    DWORD BytesPerPhysicalSector;
    DWORD BytesOffsetForSectorAlignment;
} STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, *PSTORAGE_ACCESS_ALIGNMENT_DESCRIPTOR;

C_ASSERT(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x002D1080);
C_ASSERT(IOCTL_STORAGE_QUERY_PROPERTY == 0x002D1400);
C_ASSERT(IOCTL_STORAGE_PERSISTENT_RESERVE_IN == 0x002D5018);
C_ASSERT(IOCTL_STORAGE_PERSISTENT_RESERVE_OUT == 0x002DD01C);
C_ASSERT(sizeof(PERSISTENT_RESERVE_COMMAND) == 12 && offsetof(PERSISTENT_RESERVE_COMMAND, PR_IN) == 8 &&
         offsetof(PERSISTENT_RESERVE_COMMAND, PR_IN.AllocationLength) == 10 &&
         offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList) == 10);
C_ASSERT(sizeof(STORAGE_DEVICE_NUMBER) == 12);
C_ASSERT(sizeof(STORAGE_PROPERTY_QUERY) == 12);
C_ASSERT(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40 && offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);
C_ASSERT(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8);
C_ASSERT(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) == 16 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, AdapterUsesPio) == 20 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion) == 26 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMinorVersion) == 28 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, SrbType) == 30 &&
         offsetof(STORAGE_ADAPTER_DESCRIPTOR, AddressType) == 31);
C_ASSERT(sizeof(STORAGE_IDENTIFIER) == 20 && offsetof(STORAGE_IDENTIFIER, IdentifierSize) == 8 &&
         offsetof(STORAGE_IDENTIFIER, NextOffset) == 10 && offsetof(STORAGE_IDENTIFIER, Association) == 12 &&
         offsetof(STORAGE_IDENTIFIER, Identifier) == 16);
C_ASSERT(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16 &&
         offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);
C_ASSERT(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28 &&
         offsetof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, BytesPerLogicalSector) == 16 &&
         offsetof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, BytesOffsetForSectorAlignment) == 24);

#include "ntdddisk.h"

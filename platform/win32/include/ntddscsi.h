// SCSI port requests for user mode: the control codes and the records of
// pass-through, SCSI address and inquiry data, laid out as on 64-bit Windows.
// The driver side declares the same records in the kernel stand-in's own
// header; the layout asserts here and there pin both to the same bytes.
#pragma once

#include "winioctl.h"

#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER
// Both access bits give 3 << 14 (0xC000) and function 0x401 shifts to 0x1004, so with device type
// 4 the code is 0x0004D004. A handle must be opened for reading and writing to send it.
#define IOCTL_SCSI_PASS_THROUGH                                                                              \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_MINIPORT                                                                                  \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
// With no access bits the code is 0x0004100C, so a handle opened without read or write rights can
// send this query.
#define IOCTL_SCSI_GET_INQUIRY_DATA CTL_CODE(IOCTL_SCSI_BASE, 0x0403, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_GET_CAPABILITIES CTL_CODE(IOCTL_SCSI_BASE, 0x0404, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Carries a pointer to the caller's data buffer, which libostrelwin32 lends
// the machine for the request.
#define IOCTL_SCSI_PASS_THROUGH_DIRECT                                                                       \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_RESCAN_BUS CTL_CODE(IOCTL_SCSI_BASE, 0x0407, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The forms for adapters whose descriptor reports SRB_TYPE_STORAGE_REQUEST_BLOCK.
#define IOCTL_SCSI_PASS_THROUGH_EX                                                                           \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0411, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH_DIRECT_EX                                                                    \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0412, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// The direction is seen from the host: OUT is a write to the device, IN a read from it.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2
#define SCSI_IOCTL_DATA_BIDIRECTIONAL 3

// The sense and data buffers lie in the same allocation as this record, and their offsets count
// from its first byte. Length is the size of the record alone, without those buffers.
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    // Three padding bytes precede this field, because DataIn ends at offset 9 and a ULONG needs a
    // multiple of 4.
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // Being as wide as a pointer, this field starts at 24 and leaves four padding bytes after
    // TimeOutValue. A 32-bit layout would place it and what follows elsewhere.
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;

// The layout matches SCSI_PASS_THROUGH byte for byte, but the field at offset 24 holds the address
// of the data instead of an offset. Sense data is still found by its offset from the record.
typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;

// The address of an _EX request: port, bus (path), target and LUN.
#define STOR_ADDRESS_TYPE_UNKNOWN 0x0
#define STOR_ADDRESS_TYPE_BTL8 0x1
// The length covers just the bytes after AddressLength: Path, Target, Lun and Reserved.
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// The fields end at 12 bytes; the forced alignment of 8 rounds the size up to 16, so an address
// placed in a request buffer should start at a multiple of 8.
typedef struct __attribute__((aligned(8))) _STOR_ADDR_BTL8 {
    USHORT Type; // STOR_ADDRESS_TYPE_BTL8
    USHORT Port;
    ULONG AddressLength; // STOR_ADDR_BTL8_ADDRESS_LENGTH
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;

// Length is sizeof(SCSI_PASS_THROUGH_EX); the CDB runs CdbLength bytes from
// Cdb, and the address, sense and data follow at their offsets from the
// record's start.
typedef struct _SCSI_PASS_THROUGH_EX {
    ULONG Version;
    ULONG Length;
    ULONG CdbLength;
    ULONG StorAddressLength;
    UCHAR ScsiStatus;
    UCHAR SenseInfoLength;
    UCHAR DataDirection; // SCSI_IOCTL_DATA_*
    UCHAR Reserved;
    ULONG TimeOutValue;
    ULONG StorAddressOffset;
    ULONG SenseInfoOffset;
    ULONG DataOutTransferLength;
    ULONG DataInTransferLength;
    ULONG_PTR DataOutBufferOffset;
    ULONG_PTR DataInBufferOffset;
    // The array is a starting point, not a limit. It begins at 56 and sizeof is 64, so a CDB of up
    // to 8 bytes fits inside the structure, while one of 16 runs to 72. The allocation must cover
    // that, and the address, sense and data offsets must lie beyond the end of the CDB.
    UCHAR Cdb[1];
} SCSI_PASS_THROUGH_EX, *PSCSI_PASS_THROUGH_EX;

// Offsets equal those of SCSI_PASS_THROUGH_EX, with two data pointers in the place of the two data
// offsets. The address and sense areas are still given by offset.
typedef struct _SCSI_PASS_THROUGH_DIRECT_EX {
    ULONG Version;
    ULONG Length;
    ULONG CdbLength;
    ULONG StorAddressLength;
    UCHAR ScsiStatus;
    UCHAR SenseInfoLength;
    UCHAR DataDirection;
    UCHAR Reserved;
    ULONG TimeOutValue;
    ULONG StorAddressOffset;
    ULONG SenseInfoOffset;
    ULONG DataOutTransferLength;
    ULONG DataInTransferLength;
    PVOID DataOutBuffer;
    PVOID DataInBuffer;
    UCHAR Cdb[1];
} SCSI_PASS_THROUGH_DIRECT_EX, *PSCSI_PASS_THROUGH_DIRECT_EX;

typedef struct _SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} SCSI_ADDRESS, *PSCSI_ADDRESS;

// IOCTL_SCSI_GET_CAPABILITIES (no input) answers the adapter's limits, on
// an adapter (\\.\ScsiN:) and on a disk: the same maximum transfer length,
// physical pages and alignment mask as its adapter descriptor.
typedef struct _IO_SCSI_CAPABILITIES {
    ULONG Length;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG SupportedAsynchronousEvents;
    ULONG AlignmentMask;
    BOOLEAN TaggedQueuing;
    BOOLEAN AdapterScansDown;
    BOOLEAN AdapterUsesPio;
} IO_SCSI_CAPABILITIES, *PIO_SCSI_CAPABILITIES;

typedef struct _SCSI_BUS_DATA {
    UCHAR NumberOfLogicalUnits;
    UCHAR InitiatorBusId;
    // Counts from the start of the whole answer, not from this entry, and leads to the first
    // SCSI_INQUIRY_DATA of the bus.
    ULONG InquiryDataOffset;
} SCSI_BUS_DATA, *PSCSI_BUS_DATA;

typedef struct _SCSI_ADAPTER_BUS_INFO {
    UCHAR NumberOfBuses;
    // Declared with one entry but followed by NumberOfBuses of them, so the answer is larger than
    // sizeof once there are two buses.
    SCSI_BUS_DATA BusData[1];
} SCSI_ADAPTER_BUS_INFO, *PSCSI_ADAPTER_BUS_INFO;

typedef struct _SCSI_INQUIRY_DATA {
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    BOOLEAN DeviceClaimed;
    ULONG InquiryDataLength;
    // Also an offset from the start of the answer; 0 ends the chain of the bus. Follow this field
    // rather than adding sizeof, since InquiryData varies in length.
    ULONG NextInquiryDataOffset;
    UCHAR InquiryData[1];
} SCSI_INQUIRY_DATA, *PSCSI_INQUIRY_DATA;

// These values check the CTL_CODE arithmetic as well as the function numbers: a changed shift or
// access bit stops the build here.
C_ASSERT(IOCTL_SCSI_PASS_THROUGH == 0x0004D004);
C_ASSERT(IOCTL_SCSI_GET_INQUIRY_DATA == 0x0004100C);
C_ASSERT(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x0004D014);
C_ASSERT(IOCTL_SCSI_GET_ADDRESS == 0x00041018);

C_ASSERT(sizeof(SCSI_PASS_THROUGH) == 56);
C_ASSERT(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2 && offsetof(SCSI_PASS_THROUGH, Lun) == 5);
C_ASSERT(offsetof(SCSI_PASS_THROUGH, DataIn) == 8 && offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
C_ASSERT(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16);
C_ASSERT(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24);
C_ASSERT(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32 && offsetof(SCSI_PASS_THROUGH, Cdb) == 36);
C_ASSERT(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 && offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
C_ASSERT(sizeof(SCSI_ADDRESS) == 8 && offsetof(SCSI_ADDRESS, PortNumber) == 4 &&
         offsetof(SCSI_ADDRESS, Lun) == 7);
// The three flags take bytes 20 to 22, and one byte of padding brings the size to 24.
C_ASSERT(sizeof(IO_SCSI_CAPABILITIES) == 24 && offsetof(IO_SCSI_CAPABILITIES, AlignmentMask) == 16 &&
         offsetof(IO_SCSI_CAPABILITIES, TaggedQueuing) == 20);
C_ASSERT(sizeof(SCSI_BUS_DATA) == 8 && offsetof(SCSI_BUS_DATA, InquiryDataOffset) == 4);
C_ASSERT(sizeof(SCSI_ADAPTER_BUS_INFO) == 12 && offsetof(SCSI_ADAPTER_BUS_INFO, BusData) == 4);
C_ASSERT(offsetof(SCSI_INQUIRY_DATA, InquiryDataLength) == 4 &&
         offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset) == 8 &&
         offsetof(SCSI_INQUIRY_DATA, InquiryData) == 12);
C_ASSERT(IOCTL_SCSI_PASS_THROUGH_EX == 0x0004D044 && IOCTL_SCSI_PASS_THROUGH_DIRECT_EX == 0x0004D048);
C_ASSERT(sizeof(STOR_ADDR_BTL8) == 16 && offsetof(STOR_ADDR_BTL8, AddressLength) == 4 &&
         offsetof(STOR_ADDR_BTL8, Path) == 8 && offsetof(STOR_ADDR_BTL8, Lun) == 10);
// No padding lies before Cdb: the fields fill 0 to 55 exactly, and the seven bytes after the
// one-byte array round the size up to a multiple of 8.
C_ASSERT(sizeof(SCSI_PASS_THROUGH_EX) == 64 && offsetof(SCSI_PASS_THROUGH_EX, ScsiStatus) == 16 &&
         offsetof(SCSI_PASS_THROUGH_EX, TimeOutValue) == 20 &&
         offsetof(SCSI_PASS_THROUGH_EX, StorAddressOffset) == 24 &&
         offsetof(SCSI_PASS_THROUGH_EX, DataOutTransferLength) == 32 &&
         offsetof(SCSI_PASS_THROUGH_EX, DataOutBufferOffset) == 40 &&
         offsetof(SCSI_PASS_THROUGH_EX, DataInBufferOffset) == 48 &&
         offsetof(SCSI_PASS_THROUGH_EX, Cdb) == 56);
C_ASSERT(sizeof(SCSI_PASS_THROUGH_DIRECT_EX) == 64 &&
         offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataOutBuffer) == 40 &&
         offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataInBuffer) == 48 &&
         offsetof(SCSI_PASS_THROUGH_DIRECT_EX, Cdb) == 56);

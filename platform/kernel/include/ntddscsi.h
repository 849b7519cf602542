// Requests to SCSI ports and devices: pass-through, address, inquiry data.
// Layouts are those of 64-bit Windows (user-mode programs get the same
// records from the user-mode stand-in's headers).
#pragma once

#include "devioctl.h"
#include "ntdef.h"

// Defines the control codes and binary records for sending SCSI commands through a port and for
// asking it about addresses, limits and attached units. A pass-through caller fills a record with
// the CDB, direction, lengths and timeout, and the same record comes back with the SCSI status and
// transfer length, while sense data lands at the given offset. The buffered forms carry data
// inside the request; the direct forms point to it. The assertions pin sizes and offsets, since
// both sides of a request must agree on every byte.
#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER

// Asks for both read and write access on the handle, since a CDB can do either. The code is 0x4 <<
// 16, plus 3 << 14 for access, plus 0x401 << 2, which makes 0x4D004.
#define IOCTL_SCSI_PASS_THROUGH                                                                              \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_MINIPORT                                                                                  \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_INQUIRY_DATA CTL_CODE(IOCTL_SCSI_BASE, 0x0403, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_GET_CAPABILITIES CTL_CODE(IOCTL_SCSI_BASE, 0x0404, METHOD_BUFFERED, FILE_ANY_ACCESS)
// METHOD_BUFFERED covers only the record and its sense area; the data itself moves through the
// record's DataBuffer pointer.
#define IOCTL_SCSI_PASS_THROUGH_DIRECT                                                                       \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_RESCAN_BUS CTL_CODE(IOCTL_SCSI_BASE, 0x0407, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH_EX                                                                           \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0411, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH_DIRECT_EX                                                                    \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0412, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004 && IOCTL_SCSI_MINIPORT == 0x4D008 &&
              IOCTL_SCSI_GET_INQUIRY_DATA == 0x4100C && IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014 &&
              IOCTL_SCSI_GET_ADDRESS == 0x41018);

// DataIn of the pass-through blocks.
#define SCSI_IOCTL_DATA_OUT 0
// Directions are seen from the host: IN reads from the device and OUT writes to it.
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// Pass-through with the data inside the request buffer at DataBufferOffset.
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length; // sizeof(SCSI_PASS_THROUGH)
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    // Going in, the room reserved at SenseInfoOffset; coming back, the number of sense bytes
    // supplied.
    UCHAR SenseInfoLength;
    UCHAR DataIn; // SCSI_IOCTL_DATA_*
    // Going in, the size of the data area; coming back, the number of bytes moved, which may be
    // smaller.
    ULONG DataTransferLength;
    ULONG TimeOutValue; // seconds
    // Pointer-sized and so aligned to 8: the fields before it end at 20 and the offset sits at 24.
    // A 32-bit caller's record is laid out differently and cannot be read through this type.
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    // Only the first CdbLength bytes count, and 16 is the limit; longer commands need the _EX
    // form.
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2 && offsetof(SCSI_PASS_THROUGH, PathId) == 3 &&
              offsetof(SCSI_PASS_THROUGH, TargetId) == 4 && offsetof(SCSI_PASS_THROUGH, Lun) == 5 &&
              offsetof(SCSI_PASS_THROUGH, CdbLength) == 6 &&
              offsetof(SCSI_PASS_THROUGH, SenseInfoLength) == 7 && offsetof(SCSI_PASS_THROUGH, DataIn) == 8 &&
              offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12 &&
              offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16 &&
              offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24 &&
              offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32 && offsetof(SCSI_PASS_THROUGH, Cdb) == 36 &&
              sizeof(SCSI_PASS_THROUGH) == 56);

// Pass-through with the data in the caller's own buffer.
typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length; // sizeof(SCSI_PASS_THROUGH_DIRECT)
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // An address in the caller's memory, meaningful only in that process's context. It must meet
    // the adapter's alignment mask.
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36 && sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);

// The address of an _EX request: port, bus (path), target and LUN.
#define STOR_ADDRESS_TYPE_BTL8 0x1
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// Aligned to 8 as the record that holds it expects.
typedef struct alignas(8) _STOR_ADDR_BTL8 {
    USHORT Type; // STOR_ADDRESS_TYPE_BTL8
    USHORT Port;
    // Counts only the bytes after this field, Path to Reserved. The record is 16 bytes long
    // because alignas(8) rounds 12 up.
    ULONG AddressLength; // STOR_ADDR_BTL8_ADDRESS_LENGTH
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;
static_assert(offsetof(STOR_ADDR_BTL8, Path) == 8 && offsetof(STOR_ADDR_BTL8, Lun) == 10 &&
              sizeof(STOR_ADDR_BTL8) == 16);

// The _EX forms: the CDB runs CdbLength bytes from Cdb; the address, the
// sense and (buffered) the data lie at their offsets from the record's start.
typedef struct _SCSI_PASS_THROUGH_EX {
    ULONG Version; // 0
    ULONG Length;  // sizeof(SCSI_PASS_THROUGH_EX)
    // Cdb is declared with one byte but runs on for this many, so the space needed exceeds sizeof
    // for long commands: a 32-byte CDB starts at 56 and ends at 88, and the address, sense and
    // data must lie beyond that.
    ULONG CdbLength;
    ULONG StorAddressLength;
    UCHAR ScsiStatus;
    UCHAR SenseInfoLength;
    UCHAR DataDirection; // SCSI_IOCTL_DATA_*
    UCHAR Reserved;
    ULONG TimeOutValue;
    ULONG StorAddressOffset;
    ULONG SenseInfoOffset;
    // Separate out and in lengths, each with its own offset, allow one command to carry data both
    // ways.
    ULONG DataOutTransferLength;
    ULONG DataInTransferLength;
    ULONG_PTR DataOutBufferOffset;
    ULONG_PTR DataInBufferOffset;
    UCHAR Cdb[1];
} SCSI_PASS_THROUGH_EX, *PSCSI_PASS_THROUGH_EX;
static_assert(offsetof(SCSI_PASS_THROUGH_EX, ScsiStatus) == 16 &&
              offsetof(SCSI_PASS_THROUGH_EX, StorAddressOffset) == 24 &&
              offsetof(SCSI_PASS_THROUGH_EX, DataOutTransferLength) == 32 &&
              offsetof(SCSI_PASS_THROUGH_EX, DataOutBufferOffset) == 40 &&
              offsetof(SCSI_PASS_THROUGH_EX, Cdb) == 56 && sizeof(SCSI_PASS_THROUGH_EX) == 64);

// Matches SCSI_PASS_THROUGH_EX field for field, except that two pointers take the place of the
// data offsets; the address and sense are still found by offset within the request.
typedef struct _SCSI_PASS_THROUGH_DIRECT_EX {
    ULONG Version;
    ULONG Length; // sizeof(SCSI_PASS_THROUGH_DIRECT_EX)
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
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataOutBuffer) == 40 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataInBuffer) == 48 &&
              offsetof(SCSI_PASS_THROUGH_DIRECT_EX, Cdb) == 56 && sizeof(SCSI_PASS_THROUGH_DIRECT_EX) == 64);

typedef struct _SCSI_ADDRESS {
    ULONG Length; // sizeof(SCSI_ADDRESS)
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} SCSI_ADDRESS, *PSCSI_ADDRESS;
static_assert(offsetof(SCSI_ADDRESS, PortNumber) == 4 && offsetof(SCSI_ADDRESS, PathId) == 5 &&
              offsetof(SCSI_ADDRESS, TargetId) == 6 && offsetof(SCSI_ADDRESS, Lun) == 7 &&
              sizeof(SCSI_ADDRESS) == 8);

// IOCTL_SCSI_GET_CAPABILITIES: the adapter's limits, which a pass-through
// caller honours as it honours the adapter descriptor's.
typedef struct _IO_SCSI_CAPABILITIES {
    ULONG Length; // sizeof(IO_SCSI_CAPABILITIES)
    ULONG MaximumTransferLength;
    // A limit on pages touched, not only on bytes: with 4 KB pages, a 64 KB buffer that does not
    // start on a page boundary spans 17 pages rather than 16.
    ULONG MaximumPhysicalPages;
    ULONG SupportedAsynchronousEvents;
    // A buffer fits when its address ANDed with this mask is 0; a mask of 3 means 4-byte
    // alignment.
    ULONG AlignmentMask;
    BOOLEAN TaggedQueuing;
    BOOLEAN AdapterScansDown;
    BOOLEAN AdapterUsesPio;
} IO_SCSI_CAPABILITIES, *PIO_SCSI_CAPABILITIES;
static_assert(offsetof(IO_SCSI_CAPABILITIES, AlignmentMask) == 16 &&
              offsetof(IO_SCSI_CAPABILITIES, TaggedQueuing) == 20 &&
              offsetof(IO_SCSI_CAPABILITIES, AdapterUsesPio) == 22 && sizeof(IO_SCSI_CAPABILITIES) == 24);

// IOCTL_SCSI_GET_INQUIRY_DATA: one SCSI_BUS_DATA per bus; each bus's units
// are a chain of SCSI_INQUIRY_DATA, offsets from the start of the reply.
typedef struct _SCSI_BUS_DATA {
    UCHAR NumberOfLogicalUnits;
    UCHAR InitiatorBusId;
    ULONG InquiryDataOffset; // first unit; 0 when none
} SCSI_BUS_DATA, *PSCSI_BUS_DATA;
static_assert(offsetof(SCSI_BUS_DATA, InquiryDataOffset) == 4 && sizeof(SCSI_BUS_DATA) == 8);

typedef struct _SCSI_ADAPTER_BUS_INFO {
    UCHAR NumberOfBuses;
    // Runs on for NumberOfBuses entries, so three buses take 4 + 3 * 8 = 28 bytes before the first
    // unit record can begin.
    SCSI_BUS_DATA BusData[1];
} SCSI_ADAPTER_BUS_INFO, *PSCSI_ADAPTER_BUS_INFO;
static_assert(offsetof(SCSI_ADAPTER_BUS_INFO, BusData) == 4 && sizeof(SCSI_ADAPTER_BUS_INFO) == 12);

typedef struct _SCSI_INQUIRY_DATA {
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    BOOLEAN DeviceClaimed;
    ULONG InquiryDataLength;
    // Counted from the start of the whole reply, not from this record, so add it to the buffer's
    // base when walking the chain.
    ULONG NextInquiryDataOffset; // 0 ends the bus's chain
    // Holds InquiryDataLength bytes from offset 12. Size a record from that offset rather than
    // from sizeof, which includes padding: 36 bytes of inquiry data take 48.
    UCHAR InquiryData[1];
} SCSI_INQUIRY_DATA, *PSCSI_INQUIRY_DATA;
static_assert(offsetof(SCSI_INQUIRY_DATA, DeviceClaimed) == 3 &&
              offsetof(SCSI_INQUIRY_DATA, InquiryDataLength) == 4 &&
              offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset) == 8 &&
              offsetof(SCSI_INQUIRY_DATA, InquiryData) == 12 && sizeof(SCSI_INQUIRY_DATA) == 16);

// SCSI request blocks: what a class or multipath driver hands a port with
// IRP_MJ_SCSI (Parameters.Scsi.Srb), and what the port writes back.
#pragma once

#include "ntdef.h"
#include "scsi.h"

// Lays out the request a driver hands down to a port, and names the codes that go in its fields.
// The sender fills in a function, an address, flags, buffers and a command block. The port answers
// in the same block, in SrbStatus, ScsiStatus and the two length fields, so some inputs are gone
// once it completes. SrbStatus packs a six-bit code under two flag bits, and SRB_STATUS() takes
// the code out before it is compared with the SRB_STATUS_* values.
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length; // sizeof(SCSI_REQUEST_BLOCK)
    UCHAR Function;
    UCHAR SrbStatus; // low six bits: SRB_STATUS_*; 0x40 queue frozen, 0x80 sense valid
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    // Being one byte, it can describe at most 255 bytes of room. The answer overwrites the room,
    // so set it again before sending the same block a second time.
    UCHAR SenseInfoBufferLength; // in: room; out: bytes of sense returned
    ULONG SrbFlags;
    // A short transfer leaves the smaller count here; a retry must restore the full length first.
    ULONG DataTransferLength; // in: bytes asked for; out: bytes moved
    ULONG TimeOutValue;       // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest; // the IRP that carries this SRB
    PVOID SrbExtension;
    // The three names share the same four bytes, so storing one overwrites the others.
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    // Without this, Cdb would start at 68 while tail padding still kept the size at 88, so only
    // the offset check on Cdb would notice.
    ULONG Reserved; // keeps Cdb where 64-bit Windows has it
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// Pins the layout at compile time. The offsets from SenseInfoBuffer onward assume 8-byte pointers,
// so a 32-bit build stops here.
static_assert(
    offsetof(SCSI_REQUEST_BLOCK, Function) == 2 && offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3 &&
    offsetof(SCSI_REQUEST_BLOCK, ScsiStatus) == 4 && offsetof(SCSI_REQUEST_BLOCK, PathId) == 5 &&
    offsetof(SCSI_REQUEST_BLOCK, TargetId) == 6 && offsetof(SCSI_REQUEST_BLOCK, Lun) == 7 &&
    offsetof(SCSI_REQUEST_BLOCK, QueueTag) == 8 && offsetof(SCSI_REQUEST_BLOCK, QueueAction) == 9 &&
    offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10 &&
    offsetof(SCSI_REQUEST_BLOCK, SenseInfoBufferLength) == 11 &&
    offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12 && offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16 &&
    offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 20 && offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24 &&
    offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32 && offsetof(SCSI_REQUEST_BLOCK, NextSrb) == 40 &&
    offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48 && offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56 &&
    offsetof(SCSI_REQUEST_BLOCK, InternalStatus) == 64 && offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72 &&
    sizeof(SCSI_REQUEST_BLOCK) == 88);

#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// Functions.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
// The values jump from 0x08 to 0x10, and later from 0x19 to 0x20, so they do not form a dense
// table index.
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20

// Status (low six bits of SrbStatus).
#define SRB_STATUS_PENDING 0x00
// Success is 1 and pending is 0, so a zeroed block reads as pending. Compare codes for equality:
// 0x05 (busy) also contains the bits of 0x01 and 0x04.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INTERNAL_ERROR 0x30
// Flag bits over the status.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both flag bits: 0xC4, an error with the queue frozen and sense valid, becomes 0x04.
#define SRB_STATUS(Status) ((UCHAR)((Status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// Flags.
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero cannot be tested with a bitwise AND; no transfer means that both direction bits are clear.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits are set, so a test for DATA_IN alone also matches this value.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_FREE_SENSE_BUFFER 0x00000400
#define SRB_FLAGS_IS_ACTIVE 0x00010000
#define SRB_FLAGS_BYPASS_LOCKED_QUEUE 0x00080000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00100000
#define SRB_FLAGS_PORT_DRIVER_ALLOCSENSE 0x00200000
// Covers the top four bits, which no other flag here uses.
#define SRB_FLAGS_CLASS_FLAGS_MASK 0xF0000000

// Queue actions (with SRB_FLAGS_QUEUE_ACTION_ENABLE).
#define SRB_SIMPLE_TAG_REQUEST 0x20
// These are whole values for QueueAction, not bits to combine: 0x21 and 0x22 both contain 0x20.
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

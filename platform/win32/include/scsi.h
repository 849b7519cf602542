// SCSI for programs that build their own commands: status bytes, operation
// codes, the command descriptor blocks, INQUIRY data, mode parameters and
// fixed-format sense data, laid out as on Windows.
#pragma once

#include "windows.h"

// ---------------------------------------------------------------------------
// Status bytes.
#define SCSISTAT_GOOD 0x00
// The status that comes with sense data: the sense key and additional codes in SENSE_DATA say what
// happened, so a caller has to look there before it decides to retry or give up.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28
#define SCSISTAT_ACA_ACTIVE 0x30
#define SCSISTAT_TASK_ABORTED 0x40

// ---------------------------------------------------------------------------
// Operation codes. A code that other device classes (tape, printer,
// processor, media changer, optical) or older programs know by another name
// has that name too, on the line after it.
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REZERO_UNIT 0x01
// Names that share a value cannot both be case labels in one switch. SCSIOP_REZERO_UNIT and
// SCSIOP_REWIND are both 0x01, for example, so pick the one that suits the device class.
#define SCSIOP_REWIND 0x01
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_FORMAT_UNIT 0x04
#define SCSIOP_READ6 0x08
#define SCSIOP_RECEIVE 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_PRINT 0x0A
#define SCSIOP_SEND 0x0A
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_RESERVE_UNIT 0x16
#define SCSIOP_RELEASE_UNIT 0x17
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_STOP_PRINT 0x1B
#define SCSIOP_LOAD_UNLOAD 0x1B
#define SCSIOP_RECEIVE_DIAGNOSTIC 0x1C
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_SEEK 0x2B
#define SCSIOP_LOCATE 0x2B
#define SCSIOP_POSITION_TO_ELEMENT 0x2B
#define SCSIOP_WRITE_VERIFY 0x2E
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_WRITE_DATA_BUFF 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_READ_DATA_BUFF 0x3C
#define SCSIOP_LOG_SELECT 0x4C
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_RESERVE_UNIT10 0x56
#define SCSIOP_RELEASE_UNIT10 0x57
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_PERSISTENT_RESERVE_IN 0x5E
#define SCSIOP_PERSISTENT_RESERVE_OUT 0x5F
#define SCSIOP_EXTENDED_COPY 0x83
// The opcode 0x83 does not tell these commands apart; the service action in the low five bits of
// byte 1 does. The same holds for the pair at 0x84.
#define SCSIOP_POPULATE_TOKEN 0x83
#define SCSIOP_WRITE_USING_TOKEN 0x83
#define SCSIOP_RECEIVE_COPY_RESULTS 0x84
#define SCSIOP_RECEIVE_ROD_TOKEN_INFORMATION 0x84
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_SPACE16 0x91
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
// 0x9E alone just says SERVICE ACTION IN(16). READ_CAPACITY16.ServiceAction must also be set to
// SERVICE_ACTION_READ_CAPACITY16, or the device is asked for something else.
#define SCSIOP_READ_CAPACITY16 0x9E
#define SCSIOP_GET_LBA_STATUS 0x9E
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_MAINTENANCE_IN 0xA3
#define SCSIOP_SEND_KEY 0xA3
#define SCSIOP_MAINTENANCE_OUT 0xA4
#define SCSIOP_REPORT_KEY 0xA4
#define SCSIOP_READ12 0xA8
#define SCSIOP_GET_MESSAGE 0xA8
#define SCSIOP_WRITE12 0xAA
#define SCSIOP_SEND_MESSAGE 0xAA

// Service actions.
#define SERVICE_ACTION_READ_CAPACITY16 0x10
// Goes in the five-bit ServiceAction field of REPORT_TARGET_PORT_GROUPS, with
// SCSIOP_MAINTENANCE_IN as the opcode.
#define SERVICE_ACTION_REPORT_TARGET_PORT_GROUPS 0x0A

// PERSISTENT RESERVE IN and OUT service actions and reservation types.
#define RESERVATION_ACTION_READ_KEYS 0x00
#define RESERVATION_ACTION_READ_RESERVATIONS 0x01
#define RESERVATION_ACTION_REPORT_CAPABILITIES 0x02
#define RESERVATION_ACTION_READ_FULL_STATUS 0x03
// The numbering starts again here, because these belong to PERSISTENT RESERVE OUT. Service action
// 0x00 reads the keys under opcode 0x5E but registers one under 0x5F, so a mixed-up pair still
// compiles and does something different.
#define RESERVATION_ACTION_REGISTER 0x00
#define RESERVATION_ACTION_RESERVE 0x01
#define RESERVATION_ACTION_RELEASE 0x02
#define RESERVATION_ACTION_CLEAR 0x03
#define RESERVATION_ACTION_PREEMPT 0x04
#define RESERVATION_ACTION_PREEMPT_ABORT 0x05
#define RESERVATION_ACTION_REGISTER_IGNORE_EXISTING 0x06
// Scope is the high nibble of byte 2 and the type the low one. Logical unit scope with
// RESERVATION_TYPE_WRITE_EXCLUSIVE_REGISTRANTS gives the byte 0x05.
#define RESERVATION_SCOPE_LU 0x00
#define RESERVATION_TYPE_WRITE_EXCLUSIVE 0x01
#define RESERVATION_TYPE_EXCLUSIVE 0x03
#define RESERVATION_TYPE_WRITE_EXCLUSIVE_REGISTRANTS 0x05
#define RESERVATION_TYPE_EXCLUSIVE_REGISTRANTS 0x06

// INQUIRY: vital product data pages.
#define CDB_INQUIRY_EVPD 0x01
// Page codes count when the EVPD bit is set; without it the device answers standard INQUIRY data.
// Page 0x00 lists the pages a device has, so it can be read before asking for the others.
#define VPD_SUPPORTED_PAGES 0x00
#define VPD_SERIAL_NUMBER 0x80
#define VPD_DEVICE_IDENTIFIERS 0x83

// Covers INQUIRYDATA up to the end of ProductRevisionLevel: 8 bytes of flags, 8 of vendor, 16 of
// product and 4 of revision make 36. The whole structure is 96 bytes, so a buffer of this size
// must not be read as a full INQUIRYDATA.
#define INQUIRYDATABUFFERSIZE 36
#define DIRECT_ACCESS_DEVICE 0x00
// Values of the three-bit DeviceTypeQualifier, not of the whole first byte. In the byte 0x20 the
// qualifier is 1 and the device type is 0.
#define DEVICE_QUALIFIER_ACTIVE 0x00
#define DEVICE_QUALIFIER_NOT_ACTIVE 0x01
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03

// ---------------------------------------------------------------------------
// Fixed-format sense data (response codes 0x70 current, 0x71 deferred).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
typedef struct _SENSE_DATA {
    // Shares byte 0 with Valid, so test this field and not the raw byte. A first byte of 0xF0 is
    // response code 0x70 with Valid set.
    UCHAR ErrorCode : 7;
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    // The low nibble of byte 2. A byte of 0x25 means SCSI_SENSE_ILLEGAL_REQUEST with
    // IncorrectLength set, so comparing the unmasked byte with a sense key would miss it.
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    // Big-endian, and defined by the command when Valid is 1. It is a byte array because it starts
    // at offset 3: a ULONG would be aligned to offset 4 and shift the rest of the structure.
    UCHAR Information[4];
    UCHAR AdditionalSenseLength; // bytes after this one
    UCHAR CommandSpecificInformation[4];
    // Read together with AdditionalSenseCodeQualifier: the qualifier has no meaning of its own
    // without this code.
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
#pragma GCC diagnostic pop
// Checked at compile time, since a device fills these bytes directly. Padding or a different
// bit-field allocation that changed the size would stop the build here instead of shifting the
// sense codes at run time.
C_ASSERT(sizeof(SENSE_DATA) == 18);
C_ASSERT(offsetof(SENSE_DATA, Information) == 3 && offsetof(SENSE_DATA, AdditionalSenseLength) == 7 &&
         offsetof(SENSE_DATA, CommandSpecificInformation) == 8 &&
         offsetof(SENSE_DATA, AdditionalSenseCode) == 12 &&
         offsetof(SENSE_DATA, AdditionalSenseCodeQualifier) == 13 &&
         offsetof(SENSE_DATA, FieldReplaceableUnitCode) == 14 &&
         offsetof(SENSE_DATA, SenseKeySpecific) == 15);

// The 18 bytes of the structure above. With exactly that much sense, AdditionalSenseLength is 10,
// as it counts from byte 8 on; a larger value means that the device has more than this buffer
// holds.
#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)
// To be compared with SENSE_DATA.ErrorCode. A deferred error (0x71) belongs to an earlier command,
// so it should not be blamed on the one that returned it.
#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
#define SCSI_SENSE_ERRORCODE_FIXED_DEFERRED 0x71

// Sense keys.
#define SCSI_SENSE_NO_SENSE 0x00
// The command did complete, with some recovery by the device, so its data can be used although the
// status is CHECK CONDITION.
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
// Reports an event, such as a reset or a changed medium, rather than a fault in the command. The
// command was not carried out, so callers commonly note the additional code and send it again.
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_UNIQUE 0x09
#define SCSI_SENSE_COPY_ABORTED 0x0A
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_EQUAL 0x0C
#define SCSI_SENSE_VOL_OVERFLOW 0x0D
#define SCSI_SENSE_MISCOMPARE 0x0E
#define SCSI_SENSE_RESERVED 0x0F

// Additional sense codes.
#define SCSI_ADSENSE_NO_SENSE 0x00
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_LUN_COMMUNICATION 0x08
#define SCSI_ADSENSE_WRITE_ERROR 0x0C
#define SCSI_ADSENSE_REC_DATA_NOECC 0x17
#define SCSI_ADSENSE_REC_DATA_ECC 0x18
#define SCSI_ADSENSE_PARAMETER_LIST_LENGTH 0x1A
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED 0x2A
#define SCSI_ADSENSE_INSUFFICIENT_TIME_FOR_OPERATION 0x2E
#define SCSI_ADSENSE_COMMANDS_CLEARED 0x2F
#define SCSI_ADSENSE_INVALID_MEDIA 0x30
#define SCSI_ADSENSE_THRESHOLD_REACHED 0x38
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A
#define SCSI_ADSENSE_LUN_FAILURE 0x3E
#define SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED 0x3F
#define SCSI_ADSENSE_DATA_PHASE_ERROR 0x4B
#define SCSI_ADSENSE_COPY_PROTECTION_FAILURE 0x6F

// Qualifiers of SCSI_ADSENSE_LUN_NOT_READY.
#define SCSI_SENSEQ_CAUSE_NOT_REPORTABLE 0x00
// Qualifier numbers are reused under different codes. 0x01 is becoming ready under 0x04, mode
// parameters changed under 0x2A and microcode changed under 0x3F, so match the additional sense
// code first.
#define SCSI_SENSEQ_BECOMING_READY 0x01
// The unit waits for a command such as START STOP UNIT with Start set; repeating the failed
// command by itself does not help, unlike with SCSI_SENSEQ_BECOMING_READY.
#define SCSI_SENSEQ_INIT_COMMAND_REQUIRED 0x02
#define SCSI_SENSEQ_MANUAL_INTERVENTION_REQUIRED 0x03
#define SCSI_SENSEQ_FORMAT_IN_PROGRESS 0x04
#define SCSI_SENSEQ_REBUILD_IN_PROGRESS 0x05
#define SCSI_SENSEQ_RECALCULATION_IN_PROGRESS 0x06
#define SCSI_SENSEQ_OPERATION_IN_PROGRESS 0x07
#define SCSI_SENSEQ_LONG_WRITE_IN_PROGRESS 0x08
#define SCSI_SENSEQ_ASYMMETRIC_ACCESS_STATE_TRANSITION 0x0A
#define SCSI_SENSEQ_TARGET_PORT_IN_STANDBY_STATE 0x0B
#define SCSI_SENSEQ_TARGET_PORT_IN_UNAVAILABLE_STATE 0x0C
#define SCSI_SENSEQ_SPACE_ALLOCATION_IN_PROGRESS 0x14
// Qualifiers of SCSI_ADSENSE_BUS_RESET.
#define SCSI_SENSEQ_POWER_ON_RESET_OCCURRED 0x00
// Qualifiers of SCSI_ADSENSE_PARAMETERS_CHANGED.
#define SCSI_SENSEQ_MODE_PARAMETERS_CHANGED 0x01
#define SCSI_SENSEQ_RESERVATIONS_PREEMPTED 0x03
#define SCSI_SENSEQ_RESERVATIONS_RELEASED 0x04
#define SCSI_SENSEQ_REGISTRATIONS_PREEMPTED 0x05
#define SCSI_SENSEQ_ASYMMETRIC_ACCESS_STATE_CHANGED 0x06
#define SCSI_SENSEQ_IMPLICIT_ASYMMETRIC_ACCESS_STATE_TRANSITION_FAILED 0x07
#define SCSI_SENSEQ_CAPACITY_DATA_CHANGED 0x09
// Qualifiers of SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED.
#define SCSI_SENSEQ_MICROCODE_CHANGED 0x01
#define SCSI_SENSEQ_INQUIRY_DATA_CHANGED 0x03
#define SCSI_SENSEQ_REPORTED_LUNS_DATA_CHANGED 0x0E
// Qualifiers of SCSI_ADSENSE_LUN_FAILURE and SCSI_ADSENSE_DATA_PHASE_ERROR.
#define SCSI_SENSEQ_TIMEOUT_ON_LOGICAL_UNIT 0x02
// Belongs with SCSI_ADSENSE_DATA_PHASE_ERROR, while the 0x02 above belongs with
// SCSI_ADSENSE_LUN_FAILURE.
#define SCSI_SENSEQ_INITIATOR_RESPONSE_TIMEOUT 0x06
// Qualifier of SCSI_ADSENSE_THRESHOLD_REACHED.
#define SCSI_SENSEQ_SOFT_THRESHOLD_REACHED 0x07

// ---------------------------------------------------------------------------
// Command descriptor blocks, by the names Windows programs fill them in.
// The byte-wide bit-fields are the Windows layout; GCC allocates them from
// the low bit, as the wire numbers them. Multi-byte fields are big-endian
// byte arrays (or Msb/Lsb pairs), as on the wire.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
typedef union _CDB {
    // The structures overlay the same 16 bytes, and each has OperationCode as byte 0. Filling in
    // one view leaves its reserved bytes and the bytes past its end as they were, so zero the
    // union before building a command. This view splits byte 5, the control byte, into its bits.
    struct _CDB6GENERIC {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR CommandUniqueBits : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR CommandUniqueBytes[3];
        UCHAR Link : 1;
        UCHAR Flag : 1;
        UCHAR Reserved : 4;
        UCHAR VendorUnique : 2;
    } CDB6GENERIC;
    struct _CDB6READWRITE { // READ(6), WRITE(6)
        UCHAR OperationCode;
        // The top of a 21-bit block address, the other 16 bits following in Msb0 and Lsb. Block
        // 0x12345 is stored as 0x01, 0x23, 0x45. Blocks past 0x1FFFFF need a longer command, as
        // the extra bits would be cut off here.
        UCHAR LogicalBlockMsb1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockMsb0;
        UCHAR LogicalBlockLsb;
        // Zero stands for 256 blocks here, not for none, so a caller with nothing to transfer must
        // not send the command. The longer reads and writes take zero as no transfer.
        UCHAR TransferBlocks;
        UCHAR Control;
    } CDB6READWRITE;
    struct _CDB6INQUIRY {
        UCHAR OperationCode;
        // This view has no name for the EVPD bit. It is the lowest bit of this field, so
        // CDB_INQUIRY_EVPD is stored here when PageCode is to count.
        UCHAR Reserved1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode;
        UCHAR IReserved;
        UCHAR AllocationLength;
        UCHAR Control;
    } CDB6INQUIRY;
    // The same INQUIRY command as above with byte 1 divided differently: the EVPD bit has its own
    // field and the logical unit number is gone.
    struct _CDB6INQUIRY3 {
        UCHAR OperationCode;
        UCHAR EnableVitalProductData : 1;
        UCHAR CommandSupportData : 1;
        UCHAR Reserved1 : 6;
        UCHAR PageCode;
        UCHAR Reserved2;
        UCHAR AllocationLength;
        UCHAR Control;
    } CDB6INQUIRY3;
    // The VERIFY(6) of sequential devices. Fixed decides whether the 24-bit big-endian
    // VerificationLength counts blocks or bytes.
    struct _CDB6VERIFY {
        UCHAR OperationCode;
        UCHAR Fixed : 1;
        UCHAR ByteCompare : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 2;
        UCHAR LogicalUnitNumber : 3;
        UCHAR VerificationLength[3];
        UCHAR Control;
    } CDB6VERIFY;
    struct _CDB6FORMAT {
        UCHAR OperationCode;
        UCHAR FormatControl : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR FReserved1;
        UCHAR InterleaveMsb;
        UCHAR InterleaveLsb;
        UCHAR FReserved2;
    } CDB6FORMAT;
    // For READ(10), WRITE(10) and commands of the same shape. LogicalBlockByte0 is the most
    // significant: block 0x12345678 is stored as 0x12, 0x34, 0x56, 0x78. A count of 256 is Msb 1,
    // Lsb 0, and 65535 blocks is the most one command can ask for.
    struct _CDB10 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        // Bit 3 of byte 1, so a write with just this flag has 0x08 there. It asks the device to go
        // to the medium instead of ending the command from its volatile cache.
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockByte0;
        UCHAR LogicalBlockByte1;
        UCHAR LogicalBlockByte2;
        UCHAR LogicalBlockByte3;
        UCHAR Reserved2;
        UCHAR TransferBlocksMsb;
        UCHAR TransferBlocksLsb;
        UCHAR Control;
    } CDB10;
    // The address is still 32 bits, as in CDB10; what grows is the transfer length, from 16 bits
    // to 32.
    struct _CDB12 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlock[4];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB12;
    // Needed for blocks past 0xFFFFFFFF. Block 0x100000000 is stored as 00 00 00 01 00 00 00 00.
    // The address starts at byte 2, so a 64-bit integer member would be padded away from its
    // place.
    struct _CDB16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR Protection : 3;
        UCHAR LogicalBlock[8];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB16;
    struct _START_STOP {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR Reserved1 : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        // Start and LoadEject are read as a pair in byte 4: 0x01 starts the unit, 0x00 stops it,
        // 0x02 ejects the medium and 0x03 loads it.
        UCHAR Start : 1;
        UCHAR LoadEject : 1;
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } START_STOP;
    struct _MEDIA_REMOVAL {
        UCHAR OperationCode;
        UCHAR Reserved1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        // 1 locks the medium in and 0 lets it go. A program that locks it has to send the command
        // again with 0 when it is done.
        UCHAR Prevent : 1;
        UCHAR Persistant : 1; // the spelling programs know
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } MEDIA_REMOVAL;
    struct _SEEK {
        UCHAR OperationCode;
        UCHAR Reserved1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockAddress[4];
        UCHAR Reserved2[3];
        UCHAR Control;
    } SEEK;
    struct _REQUEST_SENSE {
        UCHAR OperationCode;
        // Leave 0 to get fixed-format sense, the layout of SENSE_DATA. With 1 the device may
        // answer in descriptor format, where the key and codes lie at other offsets.
        UCHAR DescFormat : 1;
        UCHAR Reserved1 : 7;
        UCHAR Reserved2[2];
        UCHAR AllocationLength;
        UCHAR Control;
    } REQUEST_SENSE;
    struct _MODE_SENSE {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        // Asks the device to leave out the block descriptors. Callers still have to step over
        // BlockDescriptorLength bytes, since a device may send them all the same.
        UCHAR Dbd : 1;
        UCHAR Reserved2 : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        // Two bits at the top of byte 2. The MODE_SENSE_*_VALUES constants are already in place
        // for the whole byte, so they must be shifted right by 6 to be stored here: 0x40 becomes
        // 1. Unshifted, they would be cut to 0 and ask for current values.
        UCHAR Pc : 2;
        UCHAR Reserved3;
        UCHAR AllocationLength;
        UCHAR Control;
    } MODE_SENSE;
    // Its reply starts with MODE_PARAMETER_HEADER10, 8 bytes, not with the 4-byte header of MODE
    // SENSE(6). LongLBAAccepted lets the device send longer block descriptors, which
    // MODE_PARAMETER_BLOCK does not describe.
    struct _MODE_SENSE10 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        UCHAR LongLBAAccepted : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        UCHAR Pc : 2;
        UCHAR Reserved3[4];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } MODE_SENSE10;
    struct _MODE_SELECT {
        UCHAR OperationCode;
        // SPBit asks the device to save the pages so that they outlast a reset. PFBit says that
        // the data sent is made up of mode pages in the standard format.
        UCHAR SPBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR PFBit : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        UCHAR ParameterListLength;
        UCHAR Control;
    } MODE_SELECT;
    struct _MODE_SELECT10 {
        UCHAR OperationCode;
        UCHAR SPBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR PFBit : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[5];
        UCHAR ParameterListLength[2];
        UCHAR Control;
    } MODE_SELECT10;
    struct _LOGSENSE {
        UCHAR OperationCode;
        UCHAR SPBit : 1;
        UCHAR PPCBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        // Two bits despite the name, in the same place as Pc in MODE_SENSE; it chooses which kind
        // of values the log page returns.
        UCHAR PCBit : 2;
        UCHAR Reserved2;
        UCHAR Reserved3;
        UCHAR ParameterPointer[2];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } LOGSENSE;
    struct _LOGSELECT {
        UCHAR OperationCode;
        UCHAR SPBit : 1;
        UCHAR PCRBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved : 6;
        UCHAR PCBit : 2;
        UCHAR Reserved2[4];
        UCHAR ParameterListLength[2];
        UCHAR Control;
    } LOGSELECT;
    struct _READ_CAPACITY16 { // SERVICE ACTION IN(16) with SERVICE_ACTION_READ_CAPACITY16
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR LogicalBlock[8];
        // Holds the size of the reply buffer in bytes, not a number of blocks. For a
        // READ_CAPACITY_DATA_EX it is 00 00 00 0C, that is 12.
        UCHAR BlockCount[4];
        UCHAR PMI : 1;
        UCHAR Reserved2 : 7;
        UCHAR Control;
    } READ_CAPACITY16;
    struct _PERSISTENT_RESERVE_IN {
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR Reserved2[5];
        // Big-endian, from byte 7. A reply longer than this is cut by the device, so compare the
        // length in the reply with the size asked for and ask again if it was larger.
        UCHAR AllocationLength[2];
        UCHAR Control;
    } PERSISTENT_RESERVE_IN;
    struct _PERSISTENT_RESERVE_OUT {
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR Type : 4;
        UCHAR Scope : 4;
        UCHAR Reserved2[4];
        UCHAR ParameterListLength[2];
        UCHAR Control;
    } PERSISTENT_RESERVE_OUT;
    struct _REPORT_LUNS {
        UCHAR OperationCode;
        UCHAR Reserved1[5];
        UCHAR AllocationLength[4];
        UCHAR Reserved2[1];
        UCHAR Control;
    } REPORT_LUNS;
    struct _SYNCHRONIZE_CACHE10 {
        UCHAR OperationCode;
        UCHAR RelAddr : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 3;
        UCHAR Lun : 3;
        UCHAR LogicalBlockAddress[4];
        UCHAR Reserved2;
        // Zero means from the given block to the end of the medium, so a command with address and
        // count both 0 flushes the whole device. SYNCHRONIZE_CACHE16 follows the same rule.
        UCHAR BlockCount[2];
        UCHAR Control;
    } SYNCHRONIZE_CACHE10;
    struct _SYNCHRONIZE_CACHE16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved2 : 6;
        UCHAR LogicalBlock[8];
        UCHAR BlockCount[4];
        UCHAR Reserved3;
        UCHAR Control;
    } SYNCHRONIZE_CACHE16;
    // A 12-byte command: 1 + 1 + 4 + 4 + 1 + 1. It must be sent with CDB12GENERIC_LENGTH.
    struct _REPORT_TARGET_PORT_GROUPS { // MAINTENANCE IN with SERVICE_ACTION_REPORT_TARGET_PORT_GROUPS
        UCHAR OperationCode;
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR Reserved2[4];
        UCHAR AllocationLength[4];
        UCHAR Reserved3;
        UCHAR Control;
    } REPORT_TARGET_PORT_GROUPS;
    struct _READ_BUFFER_10 {
        UCHAR OperationCode;
        UCHAR Mode : 5;
        UCHAR ModeSpecific : 3;
        UCHAR BufferId;
        // Offset and length are 24-bit big-endian: 65536 is 01 00 00, and 0xFFFFFF is the most
        // either can hold. The offset is in bytes from the start of the buffer that BufferId
        // chooses.
        UCHAR BufferOffset[3];
        UCHAR AllocationLength[3];
        UCHAR Control;
    } READ_BUFFER_10;
    struct _WRITE_BUFFER_10 {
        UCHAR OperationCode;
        UCHAR Mode : 5;
        UCHAR ModeSpecific : 3;
        UCHAR BufferId;
        UCHAR BufferOffset[3];
        UCHAR ParameterListLength[3];
        UCHAR Control;
    } WRITE_BUFFER_10;
    // The raw views, for clearing or copying a command. AsByte has the wire order; AsUlong is in
    // the host's order, so on a little-endian machine the opcode is the low byte of AsUlong[0].
    UCHAR AsByte[16];
    ULONG AsUlong[4];
} CDB, *PCDB;

// The length to send follows from the top three bits of the opcode, not from sizeof(CDB), which is
// 16 for all of them. 0x12 is in group 0 and takes 6 bytes, 0x28 in group 1 takes 10, 0x88 in
// group 4 takes 16 and 0xA8 in group 5 takes 12.
#define CDB6GENERIC_LENGTH 6
#define CDB10GENERIC_LENGTH 10
#define CDB12GENERIC_LENGTH 12
#define CDB16GENERIC_LENGTH 16

// READ BUFFER and WRITE BUFFER modes.
#define READ_BUFFER_MODE_COMBINED_HEADER_DATA 0x00
#define READ_BUFFER_MODE_DATA 0x02
// Returns a 4-byte description of the buffer, its offset boundary and 24-bit capacity, instead of
// its contents.
#define READ_BUFFER_MODE_DESCRIPTOR 0x03
#define WRITE_BUFFER_MODE_COMBINED_HEADER_DATA 0x00
#define WRITE_BUFFER_MODE_DATA 0x02

// ---------------------------------------------------------------------------
// READ CAPACITY(10) and (16) data: the last block's address and the block
// length, big-endian as the device sends them (_byteswap_ulong and
// _byteswap_uint64 turn them around). The _EX form is the first 12 bytes of
// the READ CAPACITY(16) data.
typedef struct _READ_CAPACITY_DATA {
    // The last block, not the count: add 1 after swapping. A last block of 0x3FF with 512-byte
    // blocks makes 1024 blocks, or 524288 bytes; do the sum in 64 bits. 0xFFFFFFFF means the
    // device is too large for this form and READ CAPACITY(16) is needed.
    ULONG LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;

#pragma pack(push, 1)
// Packed because LARGE_INTEGER may be aligned to 8, which would pad the structure from 12 bytes to
// 16 and make it larger than the data it stands for.
typedef struct _READ_CAPACITY_DATA_EX {
    LARGE_INTEGER LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA_EX, *PREAD_CAPACITY_DATA_EX;
#pragma pack(pop)

// ---------------------------------------------------------------------------
// The device identification page (VPD 0x83): a header, then PageLength
// bytes of descriptors, each IdentifierLength bytes of identifier after its
// own 4-byte header.
typedef enum _VPD_CODE_SET {
    VpdCodeSetReserved = 0,
    VpdCodeSetBinary = 1,
    VpdCodeSetAscii = 2,
    VpdCodeSetUTF8 = 3
} VPD_CODE_SET,
    *PVPD_CODE_SET;

typedef enum _VPD_ASSOCIATION {
    VpdAssocDevice = 0,
    VpdAssocPort = 1,
    VpdAssocTarget = 2,
    VpdAssocReserved1 = 3,
    // Cannot occur in a descriptor, whose Association field has two bits and so ends at 3.
    VpdAssocReserved2 = 4 // the bound of the values above
} VPD_ASSOCIATION,
    *PVPD_ASSOCIATION;

typedef enum _VPD_IDENTIFIER_TYPE {
    VpdIdentifierTypeVendorSpecific = 0,
    VpdIdentifierTypeVendorId = 1,
    VpdIdentifierTypeEUI64 = 2,
    VpdIdentifierTypeFCPHName = 3, // NAA
    VpdIdentifierTypePortRelative = 4,
    VpdIdentifierTypeTargetPortGroup = 5,
    VpdIdentifierTypeLogicalUnitGroup = 6,
    VpdIdentifierTypeMD5LogicalUnitId = 7,
    VpdIdentifierTypeSCSINameString = 8
} VPD_IDENTIFIER_TYPE,
    *PVPD_IDENTIFIER_TYPE;

// To walk the page, go on by 4 + IdentifierLength: with a 16-byte identifier the next descriptor
// is 20 bytes further. Check that the header and then the identifier fit in what is left of
// PageLength, as both lengths come from the device.
typedef struct _VPD_IDENTIFICATION_DESCRIPTOR {
    UCHAR CodeSet : 4; // VPD_CODE_SET
    UCHAR Reserved : 4;
    UCHAR IdentifierType : 4; // VPD_IDENTIFIER_TYPE
    UCHAR Association : 2;    // VPD_ASSOCIATION
    UCHAR Reserved2 : 2;
    UCHAR Reserved3;
    UCHAR IdentifierLength;
    // A zero-length array, so it adds nothing to sizeof. The identifier is not NUL-terminated,
    // even when CodeSet says it is text; IdentifierLength is its sole bound.
    UCHAR Identifier[0];
} VPD_IDENTIFICATION_DESCRIPTOR, *PVPD_IDENTIFICATION_DESCRIPTOR;

typedef struct _VPD_IDENTIFICATION_PAGE {
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR PageCode; // VPD_DEVICE_IDENTIFIERS
    UCHAR Reserved;
    UCHAR PageLength; // bytes of descriptors after this header
    UCHAR Descriptors[0];
} VPD_IDENTIFICATION_PAGE, *PVPD_IDENTIFICATION_PAGE;

// ---------------------------------------------------------------------------
// Standard INQUIRY data.
typedef struct _INQUIRYDATA {
    // A first byte of 0x7F, type 0x1F with DEVICE_QUALIFIER_NOT_SUPPORTED, is the usual answer for
    // a logical unit that does not exist, so check the qualifier before trusting the type.
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR DeviceTypeModifier : 7;
    UCHAR RemovableMedia : 1;
    UCHAR Versions;
    UCHAR ResponseDataFormat : 4;
    UCHAR HiSupport : 1;
    UCHAR NormACA : 1;
    UCHAR TerminateTask : 1;
    UCHAR AERC : 1;
    // The full length is this plus 5. A value of 31 means 36 bytes, exactly INQUIRYDATABUFFERSIZE;
    // fields past that length were not sent.
    UCHAR AdditionalLength; // bytes after this one
    UCHAR PROTECT : 1;
    UCHAR Reserved_1 : 2;
    UCHAR ThirdPartyCoppy : 1;
    // Nonzero when the device supports asymmetric access, in which case REPORT TARGET PORT GROUPS
    // can be used to ask for the state of its ports.
    UCHAR TPGS : 2;
    UCHAR ACC : 1;
    UCHAR SCCS : 1;
    UCHAR Addr16 : 1;
    UCHAR Addr32 : 1;
    UCHAR AckReqQ : 1;
    UCHAR MediumChanger : 1;
    UCHAR MultiPort : 1;
    UCHAR ReservedBit2 : 1;
    UCHAR EnclosureServices : 1;
    UCHAR ReservedBit3 : 1;
    UCHAR SoftReset : 1;
    UCHAR CommandQueue : 1;
    UCHAR TransferDisable : 1;
    UCHAR LinkedCommands : 1;
    UCHAR Synchronous : 1;
    UCHAR Wide16Bit : 1;
    UCHAR Wide32Bit : 1;
    UCHAR RelativeAddressing : 1;
    // The three text fields are padded with spaces and have no NUL, so ordinary string functions
    // would run on into the next field. Copy them by their size and add the NUL.
    UCHAR VendorId[8];
    UCHAR ProductId[16];
    UCHAR ProductRevisionLevel[4];
    UCHAR VendorSpecific[20];
    UCHAR Reserved3[40];
} INQUIRYDATA, *PINQUIRYDATA;

// ---------------------------------------------------------------------------
// Mode parameters: MODE SENSE(6) and (10) answer a header, block
// descriptors (BlockDescriptorLength bytes) and the pages.
typedef struct _MODE_PARAMETER_HEADER {
    UCHAR ModeDataLength; // bytes after this one
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    // The first page starts at 4 plus this value: with one 8-byte descriptor it is at byte 12,
    // with none at byte 4. Assuming a fixed place would read descriptors as pages.
    UCHAR BlockDescriptorLength;
} MODE_PARAMETER_HEADER, *PMODE_PARAMETER_HEADER;

typedef struct _MODE_PARAMETER_HEADER10 {
    UCHAR ModeDataLength[2]; // big-endian; bytes after these two
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    UCHAR Reserved[2];
    // Big-endian as well. The first page is at 8 plus this value, and the whole reply is
    // ModeDataLength + 2 bytes.
    UCHAR BlockDescriptorLength[2];
} MODE_PARAMETER_HEADER10, *PMODE_PARAMETER_HEADER10;

typedef struct _MODE_PARAMETER_BLOCK {
    UCHAR DensityCode;
    UCHAR NumberOfBlocks[3];
    UCHAR Reserved;
    // 24-bit big-endian: a block length of 512 is 00 02 00.
    UCHAR BlockLength[3];
} MODE_PARAMETER_BLOCK, *PMODE_PARAMETER_BLOCK;

typedef struct _MODE_CACHING_PAGE {
    UCHAR PageCode : 6;
    UCHAR Reserved : 1;
    // Shares its byte with PageCode: a savable caching page starts with 0x88, which does not equal
    // MODE_PAGE_CACHING unless masked. The bit is for MODE SENSE replies and is cleared before the
    // page goes back with MODE SELECT.
    UCHAR PageSavable : 1;
    // Counts from the next byte, so 10 fits this structure exactly. Devices can send a longer
    // caching page, so step to the next one by PageLength + 2 and not by sizeof.
    UCHAR PageLength;
    // Works the other way round from WriteCacheEnable: 1 turns read caching off. A byte of 0x04
    // has both caches on, and 0x05 has write caching alone.
    UCHAR ReadDisableCache : 1;
    UCHAR MultiplicationFactor : 1;
    UCHAR WriteCacheEnable : 1;
    UCHAR Reserved2 : 5;
    UCHAR WriteRetensionPriority : 4;
    UCHAR ReadRetensionPriority : 4;
    UCHAR DisablePrefetchTransfer[2];
    UCHAR MinimumPrefetch[2];
    UCHAR MaximumPrefetch[2];
    UCHAR MaximumPrefetchCeiling[2];
} MODE_CACHING_PAGE, *PMODE_CACHING_PAGE;
#pragma GCC diagnostic pop

// A mask for DeviceSpecificParameter in either mode header, as disks define that byte.
#define MODE_DSP_WRITE_PROTECT 0x80
#define MODE_PAGE_CACHING 0x08
#define MODE_PAGE_CONTROL 0x0A
#define MODE_SENSE_RETURN_ALL 0x3F
// The page control field, as MODE SENSE's byte 2 carries it.
#define MODE_SENSE_CURRENT_VALUES 0x00
// Meant to be ORed with a page code to make all of byte 2: 0x40 | MODE_PAGE_CACHING is 0x48, which
// asks for the mask of changeable bits in the caching page.
#define MODE_SENSE_CHANGEABLE_VALUES 0x40
#define MODE_SENSE_DEFAULT_VALUES 0x80
#define MODE_SENSE_DEFAULT_VAULES MODE_SENSE_DEFAULT_VALUES // the spelling programs know
#define MODE_SENSE_SAVED_VALUES 0xC0

C_ASSERT(sizeof(CDB) == 16);
// These offsets are what the device reads, so an edit that moves a length field stops the build
// here instead of sending a wrong count.
C_ASSERT(offsetof(CDB, CDB6READWRITE.TransferBlocks) == 4 &&
         offsetof(CDB, CDB6INQUIRY.AllocationLength) == 4 && offsetof(CDB, CDB12.TransferLength) == 6 &&
         offsetof(CDB, CDB16.TransferLength) == 10 && offsetof(CDB, READ_CAPACITY16.BlockCount) == 10 &&
         offsetof(CDB, PERSISTENT_RESERVE_IN.AllocationLength) == 7 &&
         offsetof(CDB, PERSISTENT_RESERVE_OUT.ParameterListLength) == 7 &&
         offsetof(CDB, REPORT_LUNS.AllocationLength) == 6 &&
         offsetof(CDB, SYNCHRONIZE_CACHE10.BlockCount) == 7 &&
         offsetof(CDB, SYNCHRONIZE_CACHE16.BlockCount) == 10 &&
         offsetof(CDB, REPORT_TARGET_PORT_GROUPS.AllocationLength) == 6);
C_ASSERT(sizeof(READ_CAPACITY_DATA) == 8 && sizeof(READ_CAPACITY_DATA_EX) == 12 &&
         offsetof(READ_CAPACITY_DATA_EX, BytesPerBlock) == 8);
C_ASSERT(sizeof(VPD_IDENTIFICATION_DESCRIPTOR) == 4 &&
         offsetof(VPD_IDENTIFICATION_DESCRIPTOR, Identifier) == 4 && sizeof(VPD_IDENTIFICATION_PAGE) == 4 &&
         offsetof(VPD_IDENTIFICATION_PAGE, Descriptors) == 4);
C_ASSERT(offsetof(CDB, CDB10.TransferBlocksMsb) == 7 && offsetof(CDB, CDB10.Control) == 9);
C_ASSERT(offsetof(CDB, MODE_SENSE10.AllocationLength) == 7 && offsetof(CDB, MODE_SENSE10.Control) == 9);
C_ASSERT(offsetof(CDB, MODE_SENSE.AllocationLength) == 4 &&
         offsetof(CDB, CDB6INQUIRY3.AllocationLength) == 4);
C_ASSERT(offsetof(CDB, READ_BUFFER_10.AllocationLength) == 6 && offsetof(CDB, READ_BUFFER_10.Control) == 9);
// 96 is the full structure, and VendorSpecific at 36 keeps INQUIRYDATABUFFERSIZE ending just
// before it.
C_ASSERT(sizeof(INQUIRYDATA) == 96 && offsetof(INQUIRYDATA, VendorId) == 8 &&
         offsetof(INQUIRYDATA, ProductId) == 16 && offsetof(INQUIRYDATA, ProductRevisionLevel) == 32 &&
         offsetof(INQUIRYDATA, VendorSpecific) == 36);
C_ASSERT(sizeof(MODE_PARAMETER_HEADER) == 4 && sizeof(MODE_PARAMETER_HEADER10) == 8 &&
         offsetof(MODE_PARAMETER_HEADER10, BlockDescriptorLength) == 6);
C_ASSERT(sizeof(MODE_PARAMETER_BLOCK) == 8 && sizeof(MODE_CACHING_PAGE) == 12);

/* The sizes and offsets of the SDK's records and the values of its control
 * codes against those of 64-bit Windows: one table, compiled as C and as
 * C++ against the installed headers, every one of which it includes.
 * Prints each mismatch; exit status 1 when there is one. */
#include <windows.h>
#include <basetsd.h>
#include <winioctl.h>
#include <devioctl.h>
#include <ntddscsi.h>
#include <ntdddisk.h>
#include <scsi.h>
#include <strsafe.h>
#include <intsafe.h>
#include <winsvc.h>
#include <cfgmgr32.h>
#include <drivepath.h>
#include <tchar.h>

#include <stdio.h>

/* 1 when two types are one type, as the 64-bit integer types are one with
 * __int64 on Windows (a pointer to one converts to a pointer to the other
 * without a cast). */
#ifdef __cplusplus
template <typename A, typename B> struct SameType {
    /* Two differing types land here and give 0. An enumerator is a compile-time constant, so the
       result can stand in the static initializer of Rows. */
    enum { Value = 0 };
};
/* Chosen when both arguments are one type once typedefs are resolved. Equal size is not enough:
   where long and long long both have 64 bits they are still two types, and comparing them gives 0. */
template <typename A> struct SameType<A, A> {
    enum { Value = 1 };
};
/* The comma inside the parentheses of SAME_TYPE keeps a and b within one argument of ROW; the
   comma of the template list appears after ROW has split its arguments. */
#define SAME_TYPE(a, b) SameType<a, b>::Value
#else
/* C has no templates, so the compiler's builtin answers, also as a constant 1 or 0. It ignores a
   top-level const or volatile, which the template would count as a difference. */
#define SAME_TYPE(a, b) __builtin_types_compatible_p(a, b)
#endif
/* The null pointer is not followed: __typeof__ takes the type of the expression without evaluating
   it. This gives SAME_TYPE the type of a member such as QuadPart, for which the record offers no
   separate name. */
#define MEMBER_TYPE(record, member) __typeof__(((record*)0)->member)

/* One comparison: the expression as text, its value under the installed headers, and the value it
   has on 64-bit Windows. */
typedef struct {
    const char* What;
    /* Can be wider than 32 bits, depending on the compiler's long. A negative HRESULT then arrives
       sign-extended, which is why main masks this field before comparing it. */
    unsigned long Here;
    /* Written as a plain unsigned 32-bit number, so it needs no mask. */
    unsigned long Windows;
} LAYOUT_ROW;

/* The # operator takes the expression as spelt, before macros are replaced, so a mismatch in a
   control code prints its name and not its number. The cast lets sizes, enumerators, control codes
   and HRESULTs share one column. HRESULT 0x80070057 becomes 0xFFFFFFFF80070057 where unsigned long
   has 64 bits. */
#define ROW(expression, windows)                                                                             \
    { #expression, (unsigned long)(expression), (windows) }

/* What the everyday macros are asked about: a record on a list by a link
 * inside it. */
typedef struct _MACRO_LINK {
    struct _MACRO_LINK* Next;
    struct _MACRO_LINK* Previous;
} MACRO_LINK, *PMACRO_LINK;
/* The members are chosen to leave padding: Head takes bytes 0 to 3, Middle bytes 4 to 9, and Link,
   which holds pointers of 8 bytes, moves up from 10 to 16. The rows for Link (16) and Middle[4] (4
   + 4 = 8) depend on this order and these sizes, so a change here must be carried into Rows. */
typedef struct {
    ULONG Head;
    UCHAR Middle[6];
    /* Deliberately not the first member: at offset 0 a CONTAINING_RECORD that subtracted nothing
       would still give the right answer. */
    MACRO_LINK Link;
} MACRO_RECORD;
/* Five elements of two bytes each. The element-count macros must answer 5; one that forgot to
   divide by the element size would answer 10. The values themselves are not looked at. */
static const WORD Words[] = {1, 2, 3, 4, 5};

/* The right-hand numbers are the fixed reference and do not come from the headers under test;
   filling one in from what the build gives here would make its row meaningless. A control code is
   built as device type << 16, access << 14, function << 2, method: IOCTL_SCSI_PASS_THROUGH is 4 <<
   16 | 3 << 14 | 0x401 << 2 = 0x0004D004. Offsets also catch members that are swapped or padded
   differently while the total size stays the same. A new row needs no other change, since main
   takes the count from the array. */
static const LAYOUT_ROW Rows[] = {
    ROW(sizeof(BOOL), 4),
    ROW(sizeof(BOOLEAN), 1),
    ROW(sizeof(WCHAR), 2),
    ROW(sizeof(DWORD), 4),
    ROW(sizeof(LONG), 4),
    ROW(sizeof(ULONG_PTR), 8),
    ROW(sizeof(UINT_PTR), 8),
    ROW(sizeof(INT_PTR), 8),
    ROW(sizeof(LONG_PTR), 8),
    ROW(sizeof(DWORD_PTR), 8),
    ROW(sizeof(SIZE_T), 8),
    ROW(sizeof(SSIZE_T), 8),
    ROW(sizeof(HALF_PTR), 4),
    ROW(sizeof(UHALF_PTR), 4),
    ROW(sizeof(DWORD64), 8),
    ROW(sizeof(ULONG64), 8),
    ROW(sizeof(LONG64), 8),
    ROW(sizeof(INT64), 8),
    ROW(sizeof(UINT32), 4),
    ROW(sizeof(LONG32), 4),
    ROW(sizeof(DWORD32), 4),
    ROW(sizeof(UINT16), 2),
    ROW(sizeof(INT8), 1),
    ROW(sizeof(__int64), 8),
    ROW(sizeof(LONGLONG), 8),
    ROW(sizeof(ULONGLONG), 8),
    ROW(SAME_TYPE(LONGLONG, __int64), 1),
    ROW(SAME_TYPE(ULONGLONG, unsigned __int64), 1),
    ROW(SAME_TYPE(INT64, __int64), 1),
    ROW(SAME_TYPE(UINT64, unsigned __int64), 1),
    ROW(SAME_TYPE(LONG64, __int64), 1),
    ROW(SAME_TYPE(ULONG64, unsigned __int64), 1),
    ROW(SAME_TYPE(DWORD64, unsigned __int64), 1),
    ROW(SAME_TYPE(DWORDLONG, unsigned __int64), 1),
    ROW(SAME_TYPE(MEMBER_TYPE(LARGE_INTEGER, QuadPart), __int64), 1),
    ROW(SAME_TYPE(MEMBER_TYPE(ULARGE_INTEGER, QuadPart), unsigned __int64), 1),
    ROW(sizeof(HANDLE), 8),
    ROW(sizeof(HRESULT), 4),
    ROW(sizeof(LARGE_INTEGER), 8),
    ROW(sizeof(OVERLAPPED), 32),
    ROW(offsetof(OVERLAPPED, hEvent), 24),
    ROW(sizeof(SECURITY_ATTRIBUTES), 24),
    ROW(IOCTL_STORAGE_QUERY_PROPERTY, 0x002D1400),
    ROW(IOCTL_STORAGE_GET_DEVICE_NUMBER, 0x002D1080),
    ROW(IOCTL_DISK_GET_DRIVE_GEOMETRY, 0x00070000),
    ROW(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, 0x000700A0),
    ROW(IOCTL_DISK_GET_LENGTH_INFO, 0x0007405C),
    ROW(IOCTL_SCSI_PASS_THROUGH, 0x0004D004),
    ROW(IOCTL_SCSI_PASS_THROUGH_DIRECT, 0x0004D014),
    ROW(IOCTL_SCSI_PASS_THROUGH_EX, 0x0004D044),
    ROW(IOCTL_SCSI_PASS_THROUGH_DIRECT_EX, 0x0004D048),
    ROW(IOCTL_SCSI_GET_ADDRESS, 0x00041018),
    ROW(IOCTL_SCSI_GET_CAPABILITIES, 0x00041010),
    ROW(sizeof(IO_SCSI_CAPABILITIES), 24),
    ROW(offsetof(IO_SCSI_CAPABILITIES, MaximumPhysicalPages), 8),
    ROW(offsetof(IO_SCSI_CAPABILITIES, AlignmentMask), 16),
    ROW(offsetof(IO_SCSI_CAPABILITIES, TaggedQueuing), 20),
    ROW(offsetof(IO_SCSI_CAPABILITIES, AdapterUsesPio), 22),
    ROW(StorageAccessAlignmentProperty, 6),
    ROW(sizeof(STORAGE_PROPERTY_QUERY), 12),
    ROW(sizeof(STORAGE_DESCRIPTOR_HEADER), 8),
    ROW(sizeof(STORAGE_ADAPTER_DESCRIPTOR), 32),
    ROW(offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumTransferLength), 8),
    ROW(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask), 16),
    ROW(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType), 24),
    ROW(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion), 26),
    ROW(offsetof(STORAGE_ADAPTER_DESCRIPTOR, SrbType), 30),
    ROW(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AddressType), 31),
    ROW(sizeof(STORAGE_DEVICE_DESCRIPTOR), 40),
    ROW(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), 28),
    ROW(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 36),
    ROW(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR), 16),
    ROW(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), 12),
    ROW(sizeof(STORAGE_IDENTIFIER), 20),
    ROW(offsetof(STORAGE_IDENTIFIER, NextOffset), 10),
    ROW(offsetof(STORAGE_IDENTIFIER, Identifier), 16),
    ROW(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR), 28),
    ROW(offsetof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, BytesPerPhysicalSector), 20),
    ROW(sizeof(STORAGE_DEVICE_NUMBER), 12),
    ROW(sizeof(PERSISTENT_RESERVE_COMMAND), 12),
    ROW(sizeof(DISK_GEOMETRY), 24),
    ROW(offsetof(DISK_GEOMETRY_EX, Data), 32),
    ROW(sizeof(SCSI_PASS_THROUGH), 56),
    ROW(offsetof(SCSI_PASS_THROUGH, DataBufferOffset), 24),
    ROW(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset), 32),
    ROW(offsetof(SCSI_PASS_THROUGH, Cdb), 36),
    ROW(sizeof(SCSI_PASS_THROUGH_DIRECT), 56),
    ROW(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), 24),
    ROW(sizeof(SCSI_PASS_THROUGH_EX), 64),
    ROW(offsetof(SCSI_PASS_THROUGH_EX, StorAddressOffset), 24),
    ROW(offsetof(SCSI_PASS_THROUGH_EX, DataInTransferLength), 36),
    ROW(offsetof(SCSI_PASS_THROUGH_EX, DataOutBufferOffset), 40),
    ROW(offsetof(SCSI_PASS_THROUGH_EX, DataInBufferOffset), 48),
    ROW(offsetof(SCSI_PASS_THROUGH_EX, Cdb), 56),
    ROW(sizeof(SCSI_PASS_THROUGH_DIRECT_EX), 64),
    ROW(offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataOutBuffer), 40),
    ROW(offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataInBuffer), 48),
    ROW(sizeof(STOR_ADDR_BTL8), 16),
    ROW(offsetof(STOR_ADDR_BTL8, Path), 8),
    ROW(offsetof(STOR_ADDR_BTL8, Lun), 10),
    ROW(sizeof(SCSI_ADDRESS), 8),
    ROW(sizeof(SCSI_ADAPTER_BUS_INFO), 12),
    ROW(offsetof(SCSI_INQUIRY_DATA, InquiryData), 12),
    ROW(SCSIOP_REWIND, 0x01),
    ROW(SCSIOP_RECEIVE, 0x08),
    ROW(SCSIOP_SEND, 0x0A),
    ROW(SCSIOP_PRINT, 0x0A),
    ROW(SCSIOP_STOP_PRINT, 0x1B),
    ROW(SCSIOP_LOAD_UNLOAD, 0x1B),
    ROW(SCSIOP_LOCATE, 0x2B),
    ROW(SCSIOP_POSITION_TO_ELEMENT, 0x2B),
    ROW(SCSIOP_WRITE_DATA_BUFF, 0x3B),
    ROW(SCSIOP_READ_DATA_BUFF, 0x3C),
    ROW(SCSIOP_POPULATE_TOKEN, 0x83),
    ROW(SCSIOP_WRITE_USING_TOKEN, 0x83),
    ROW(SCSIOP_RECEIVE_ROD_TOKEN_INFORMATION, 0x84),
    ROW(SCSIOP_SPACE16, 0x91),
    ROW(SCSIOP_GET_LBA_STATUS, 0x9E),
    ROW(SCSIOP_SEND_KEY, 0xA3),
    ROW(SCSIOP_REPORT_KEY, 0xA4),
    ROW(SCSIOP_GET_MESSAGE, 0xA8),
    ROW(SCSIOP_SEND_MESSAGE, 0xAA),
    ROW(sizeof(CDB), 16),
    ROW(offsetof(CDB, MODE_SENSE10.AllocationLength), 7),
    ROW(offsetof(CDB, CDB6READWRITE.TransferBlocks), 4),
    ROW(offsetof(CDB, CDB6INQUIRY.PageCode), 2),
    ROW(offsetof(CDB, CDB6INQUIRY.AllocationLength), 4),
    ROW(offsetof(CDB, CDB6VERIFY.VerificationLength), 2),
    ROW(offsetof(CDB, CDB6FORMAT.InterleaveLsb), 4),
    ROW(offsetof(CDB, CDB12.LogicalBlock), 2),
    ROW(offsetof(CDB, CDB12.TransferLength), 6),
    ROW(offsetof(CDB, CDB12.Control), 11),
    ROW(offsetof(CDB, CDB16.LogicalBlock), 2),
    ROW(offsetof(CDB, CDB16.TransferLength), 10),
    ROW(offsetof(CDB, CDB16.Control), 15),
    ROW(offsetof(CDB, START_STOP.Control), 5),
    ROW(offsetof(CDB, MEDIA_REMOVAL.Control), 5),
    ROW(offsetof(CDB, SEEK.LogicalBlockAddress), 2),
    ROW(offsetof(CDB, REQUEST_SENSE.AllocationLength), 4),
    ROW(offsetof(CDB, MODE_SELECT.ParameterListLength), 4),
    ROW(offsetof(CDB, MODE_SELECT10.ParameterListLength), 7),
    ROW(offsetof(CDB, LOGSENSE.ParameterPointer), 5),
    ROW(offsetof(CDB, LOGSENSE.AllocationLength), 7),
    ROW(offsetof(CDB, LOGSELECT.ParameterListLength), 7),
    ROW(offsetof(CDB, READ_CAPACITY16.LogicalBlock), 2),
    ROW(offsetof(CDB, READ_CAPACITY16.BlockCount), 10),
    ROW(offsetof(CDB, READ_CAPACITY16.Control), 15),
    ROW(offsetof(CDB, PERSISTENT_RESERVE_IN.AllocationLength), 7),
    ROW(offsetof(CDB, PERSISTENT_RESERVE_OUT.ParameterListLength), 7),
    ROW(offsetof(CDB, REPORT_LUNS.AllocationLength), 6),
    ROW(offsetof(CDB, REPORT_LUNS.Control), 11),
    ROW(offsetof(CDB, SYNCHRONIZE_CACHE10.LogicalBlockAddress), 2),
    ROW(offsetof(CDB, SYNCHRONIZE_CACHE10.BlockCount), 7),
    ROW(offsetof(CDB, SYNCHRONIZE_CACHE16.BlockCount), 10),
    ROW(offsetof(CDB, REPORT_TARGET_PORT_GROUPS.AllocationLength), 6),
    ROW(offsetof(CDB, REPORT_TARGET_PORT_GROUPS.Control), 11),
    ROW(sizeof(READ_CAPACITY_DATA), 8),
    ROW(offsetof(READ_CAPACITY_DATA, BytesPerBlock), 4),
    ROW(sizeof(READ_CAPACITY_DATA_EX), 12),
    ROW(offsetof(READ_CAPACITY_DATA_EX, BytesPerBlock), 8),
    ROW(sizeof(VPD_IDENTIFICATION_PAGE), 4),
    ROW(offsetof(VPD_IDENTIFICATION_PAGE, PageLength), 3),
    ROW(offsetof(VPD_IDENTIFICATION_PAGE, Descriptors), 4),
    ROW(sizeof(VPD_IDENTIFICATION_DESCRIPTOR), 4),
    ROW(offsetof(VPD_IDENTIFICATION_DESCRIPTOR, IdentifierLength), 3),
    ROW(offsetof(VPD_IDENTIFICATION_DESCRIPTOR, Identifier), 4),
    ROW(VpdCodeSetAscii, 2),
    ROW(VpdAssocDevice, 0),
    ROW(VpdAssocPort, 1),
    ROW(VpdIdentifierTypeFCPHName, 3),
    ROW(VpdIdentifierTypeTargetPortGroup, 5),
    ROW(VpdIdentifierTypeSCSINameString, 8),
    ROW(sizeof(SENSE_DATA), 18),
    ROW(offsetof(SENSE_DATA, AdditionalSenseCode), 12),
    ROW(sizeof(INQUIRYDATA), 96),
    ROW(offsetof(INQUIRYDATA, ProductRevisionLevel), 32),
    ROW(sizeof(MODE_PARAMETER_HEADER), 4),
    ROW(sizeof(MODE_PARAMETER_HEADER10), 8),
    ROW(sizeof(MODE_CACHING_PAGE), 12),
    ROW(ARRAYSIZE(Words), 5),
    ROW(_countof(Words), 5),
    ROW(RTL_NUMBER_OF(Words), 5),
    ROW(ARRAYSIZE(((SCSI_PASS_THROUGH*)0)->Cdb), 16),
    ROW(FIELD_OFFSET(SCSI_PASS_THROUGH, Cdb), 36),
    ROW(FIELD_OFFSET(MACRO_RECORD, Link), 16),
    ROW(FIELD_OFFSET(MACRO_RECORD, Middle[4]), 8),
    ROW(RTL_FIELD_SIZE(SCSI_PASS_THROUGH, Cdb), 16),
    ROW(RTL_FIELD_SIZE(MACRO_RECORD, Link), 16),
    ROW(sizeof(FIELD_OFFSET(MACRO_RECORD, Link)), 4),
    ROW(STRSAFE_E_INSUFFICIENT_BUFFER, 0x8007007AUL),
    ROW(INTSAFE_E_ARITHMETIC_OVERFLOW, 0x80070216UL),
    ROW(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), 0x80070057UL),
};

/* The bit-fields of the command blocks and the identification descriptor
 * land on the bits the wire gives them: 1 when one does not. */
static int WrongBits(void) {
    /* Holds a byte after the bit-fields were written, with the value the wire format asks for.
       sizeof and offsetof cannot be applied to a bit-field, so these places are checked by writing
       a field and reading the byte under it. */
    typedef struct {
        const char* What;
        UCHAR Byte;
        UCHAR Expected;
    } BIT_ROW;
    /* One block for each group of fields, so that bits set through one command's view do not mix
       with those of another. cdbs[7] is the exception and is written through two views. */
    CDB cdbs[8];
    UCHAR descriptor[4];
    /* The bit-fields under test all lie in the first two of the four bytes, so the descriptor
       needs no room for an identifier behind it. */
    PVPD_IDENTIFICATION_DESCRIPTOR id = (PVPD_IDENTIFICATION_DESCRIPTOR)descriptor;
    size_t i;
    int wrong = 0;
    /* With everything zero first, a byte read later shows just the bits set below, and a field
       landing in the wrong place shows up both as a missing bit and as an extra one. */
    ZeroMemory(cdbs, sizeof(cdbs));
    ZeroMemory(descriptor, sizeof(descriptor));
    /* Five low bits of ones and a 1 in the three-bit unit number above them: 0x1F | 1 << 5 = 0x3F. */
    cdbs[0].CDB6READWRITE.LogicalBlockMsb1 = 0x1F;
    cdbs[0].CDB6READWRITE.LogicalUnitNumber = 1;
    /* The unit number fills the top three bits: 7 << 5 = 0xE0. */
    cdbs[1].CDB6INQUIRY.LogicalUnitNumber = 7;
    /* Bit 3 (0x08) together with bit 4 (0x10) gives 0x18. */
    cdbs[2].CDB12.ForceUnitAccess = 1;
    cdbs[2].CDB12.DisablePageOut = 1;
    /* Bit 3 gives 0x08 and the three-bit protection field 5 << 5 = 0xA0, together 0xA8. The value
       5, binary 101, also shows whether the field keeps its full width. */
    cdbs[3].CDB16.ForceUnitAccess = 1;
    cdbs[3].CDB16.Protection = 5;
    /* The service action 0x10 fills the low bits of byte 1, while PMI is bit 0 of byte 14, so this
       block is checked at two places. */
    cdbs[4].READ_CAPACITY16.ServiceAction = SERVICE_ACTION_READ_CAPACITY16;
    cdbs[4].READ_CAPACITY16.PMI = 1;
    /* Reserve is service action 1 in byte 1. In byte 2 the type, 6, takes the low half and the
       scope the high half: 2 << 4 | 6 = 0x26. */
    cdbs[5].PERSISTENT_RESERVE_OUT.ServiceAction = RESERVATION_ACTION_RESERVE;
    cdbs[5].PERSISTENT_RESERVE_OUT.Type = RESERVATION_TYPE_EXCLUSIVE_REGISTRANTS;
    cdbs[5].PERSISTENT_RESERVE_OUT.Scope = 2;
    /* Immediate is bit 0 of byte 1. Start and LoadEject are bits 0 and 1 of byte 4, hence 0x03
       there. */
    cdbs[6].START_STOP.Immediate = 1;
    cdbs[6].START_STOP.Start = 1;
    cdbs[6].START_STOP.LoadEject = 1;
    cdbs[7].SYNCHRONIZE_CACHE10.Immediate = 1;
    cdbs[7].REQUEST_SENSE.DescFormat = 1; /* the same bit: byte 1, bit 1 and bit 0 */
    /* The code set, 1, goes into the low half of byte 0. In byte 1 the type, 3, takes the low four
       bits and the association, 2, the two above them: 2 << 4 | 3 = 0x23. */
    id->CodeSet = VpdCodeSetBinary;
    id->IdentifierType = VpdIdentifierTypeFCPHName;
    id->Association = VpdAssocTarget;
    {
        /* The initializers copy the bytes at this point, so the table has to come after the last
           assignment above; a field set later would not be seen. */
        const BIT_ROW bits[] = {
            {"CDB6READWRITE byte 1", cdbs[0].AsByte[1], 0x3F},
            {"CDB6INQUIRY byte 1", cdbs[1].AsByte[1], 0xE0},
            {"CDB12 byte 1", cdbs[2].AsByte[1], 0x18},
            {"CDB16 byte 1", cdbs[3].AsByte[1], 0xA8},
            {"READ_CAPACITY16 byte 1", cdbs[4].AsByte[1], 0x10},
            {"READ_CAPACITY16 byte 14", cdbs[4].AsByte[14], 0x01},
            {"PERSISTENT_RESERVE_OUT byte 1", cdbs[5].AsByte[1], 0x01},
            {"PERSISTENT_RESERVE_OUT byte 2", cdbs[5].AsByte[2], 0x26},
            {"START_STOP byte 1", cdbs[6].AsByte[1], 0x01},
            {"START_STOP byte 4", cdbs[6].AsByte[4], 0x03},
            {"SYNCHRONIZE_CACHE10 byte 1", cdbs[7].AsByte[1], 0x03},
            {"VPD descriptor byte 0", descriptor[0], 0x01},
            {"VPD descriptor byte 1", descriptor[1], 0x23},
        };
        /* Goes on after a mismatch, so one run reports each byte that differs. */
        for (i = 0; i < ARRAYSIZE(bits); i++) {
            if (bits[i].Byte != bits[i].Expected) {
                printf("%s: 0x%02x, Windows 0x%02x\n", bits[i].What, bits[i].Byte, bits[i].Expected);
                wrong = 1;
            }
        }
    }
    return wrong;
}

/* What the byte swaps and CONTAINING_RECORD answer, at run time: 1 when
 * one of them is wrong. */
static int WrongAtRunTime(void) {
    /* Left uninitialized on purpose: its address and those of its members are used, while its
       contents are not read. */
    MACRO_RECORD record;
    PMACRO_LINK link = &record.Link;
    /* Points into the middle of an array and at const data, so CONTAINING_RECORD is also tried
       with an indexed member and a const pointer. */
    const UCHAR* middle = &record.Middle[2];
    int wrong = 0;
    /* The sizeof test checks the type of the result as well as its value: an implementation that
       let the 16-bit value be promoted to int would give 4 here. sizeof does not evaluate the
       call. */
    if (_byteswap_ushort(0x1234) != 0x3412 || sizeof(_byteswap_ushort(0)) != 2) {
        printf("_byteswap_ushort: 0x%x\n", (unsigned)_byteswap_ushort(0x1234));
        wrong = 1;
    }
    /* The second value moves 0x80 into the top byte, giving 0x800000FF. It exposes an
       implementation that shifts signed values and smears the sign bit, which 0x12345678 would not
       show. */
    if (_byteswap_ulong(0x12345678UL) != 0x78563412UL || sizeof(_byteswap_ulong(0)) != 4 ||
        _byteswap_ulong(0xFF000080UL) != 0x800000FFUL) {
        printf("_byteswap_ulong: 0x%lx\n", (unsigned long)_byteswap_ulong(0x12345678UL));
        wrong = 1;
    }
    /* Eight different bytes, so a swap that exchanged only the halves or only neighbouring bytes
       would fail. */
    if (_byteswap_uint64(0x0102030405060708ULL) != 0x0807060504030201ULL ||
        sizeof(_byteswap_uint64(0)) != 8) {
        printf("_byteswap_uint64: 0x%llx\n", (unsigned long long)_byteswap_uint64(0x0102030405060708ULL));
        wrong = 1;
    }
    if (WrongBits())
        wrong = 1;
    /* The macro steps back by the member's offset: 16 bytes from link, and 4 + 2 = 6 bytes from
       middle. Both must arrive at the start of record. */
    if (CONTAINING_RECORD(link, MACRO_RECORD, Link) != &record ||
        CONTAINING_RECORD(middle, MACRO_RECORD, Middle[2]) != &record) {
        printf("CONTAINING_RECORD: another record\n");
        wrong = 1;
    }
    return wrong;
}

int main(void) {
    size_t i;
    /* The run-time checks come first and their outcome is kept, so a bad byte swap or bit-field
       still sets the exit status when the whole table agrees. */
    int wrong = WrongAtRunTime();
    for (i = 0; i < sizeof(Rows) / sizeof(Rows[0]); i++) {
        /* HRESULTs are compared as their 32 bits. */
        if ((Rows[i].Here & 0xFFFFFFFFUL) != Rows[i].Windows) {
            /* Prints Here unmasked and both numbers in decimal, so a mismatching control code has
               to be converted before it is compared with the hexadecimal value in its row. */
            printf("%s: %lu, Windows %lu\n", Rows[i].What, Rows[i].Here, Rows[i].Windows);
            wrong = 1;
        }
    }
    /* Printed in either case. MISMATCH covers the run-time checks too, so it can appear without a
       line for a row of the table. */
    printf("layout: %lu rows, %s\n", (unsigned long)(sizeof(Rows) / sizeof(Rows[0])),
           wrong ? "MISMATCH" : "ok");
    return wrong;
}

/* A SCSI pass-through tool written for Windows as its storage samples are
 * written: text-neutral (TCHAR, _T, _tmain, _tprintf and the generic
 * function names), SAL-annotated, calling conventions spelt out, sizes and
 * pointers in basetsd.h's types, and the alias names of scsi.h's operation
 * codes. It builds unchanged as C and as C++ against the installed SDK.
 *
 * Usage: passthrough_sample DEVICE      (DEVICE as PhysicalDrive0)
 * Prints the program's own path, then sends INQUIRY, READ CAPACITY and a
 * WRITE then READ DATA BUFFER through IOCTL_SCSI_PASS_THROUGH and prints
 * what the device answered. A failure prints the system's text of its
 * error; the exit status is then 1. */
#include <windows.h>
#include <tchar.h>
#include <basetsd.h>
#include <devioctl.h>
#include <ntdddisk.h>
#include <ntddscsi.h>
#include <scsi.h>
#include <strsafe.h>
#include <intsafe.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

/* Matches the 32 bytes of SenseBuf. SendCommand both announces this length to the driver and
   copies this many bytes out, so one constant has to serve for all of them. */
#define SPT_SENSE_LENGTH 32
/* The most one command can move, since SendCommand passes the data through the DataBuf of this
   size. */
#define SPT_DATA_LENGTH 512
/* One more than fits into a byte, so the CDB's length field needs two of its bytes: 0x01 and 0x00. */
#define BUFFER_TEST_LENGTH 256

/* The pointer-sized types hold a pointer; the fixed ones their width. */
C_ASSERT(sizeof(UINT_PTR) == sizeof(void*) && sizeof(INT_PTR) == sizeof(void*));
/* A failed C_ASSERT stops the compilation, so these checks cost nothing at run time and need no
   device. */
C_ASSERT(sizeof(ULONG_PTR) == sizeof(void*) && sizeof(LONG_PTR) == sizeof(void*));
C_ASSERT(sizeof(DWORD_PTR) == sizeof(void*) && sizeof(SIZE_T) == sizeof(size_t));
/* HALF_PTR is half a pointer: 4 bytes where pointers have 8. */
C_ASSERT(sizeof(SSIZE_T) == sizeof(SIZE_T) && sizeof(HALF_PTR) * 2 == sizeof(void*));
C_ASSERT(sizeof(DWORD64) == 8 && sizeof(ULONG64) == 8 && sizeof(LONG64) == 8 && sizeof(UINT64) == 8);
C_ASSERT(sizeof(INT64) == 8 && sizeof(UINT32) == 4 && sizeof(INT32) == 4 && sizeof(DWORD32) == 4);
C_ASSERT(sizeof(ULONG32) == 4 && sizeof(LONG32) == 4 && sizeof(UINT16) == 2 && sizeof(UINT8) == 1);

/* The alias names are the codes the commands are sent with. */
C_ASSERT(SCSIOP_READ_DATA_BUFF == SCSIOP_READ_BUFFER && SCSIOP_WRITE_DATA_BUFF == SCSIOP_WRITE_BUFFER);
/* Device classes reuse operation codes. The code that rewinds a tape is the one that rezeroes a
   disk, so a pair here has one number and the target's device type gives it its meaning. */
C_ASSERT(SCSIOP_REWIND == SCSIOP_REZERO_UNIT && SCSIOP_LOAD_UNLOAD == SCSIOP_START_STOP_UNIT);
C_ASSERT(SCSIOP_RECEIVE == SCSIOP_READ6 && SCSIOP_SEND == SCSIOP_WRITE6 && SCSIOP_PRINT == SCSIOP_WRITE6);
C_ASSERT(SCSIOP_LOCATE == SCSIOP_SEEK && SCSIOP_POSITION_TO_ELEMENT == SCSIOP_SEEK);
C_ASSERT(SCSIOP_STOP_PRINT == SCSIOP_START_STOP_UNIT && SCSIOP_SPACE16 == SCSIOP_SYNCHRONIZE_CACHE16);
/* Both commands travel under 0x9E and are told apart by the service action in byte 1 of the CDB. */
C_ASSERT(SCSIOP_READ_CAPACITY16 == SCSIOP_SERVICE_ACTION_IN16 && SCSIOP_GET_LBA_STATUS == 0x9E);
C_ASSERT(SCSIOP_SEND_KEY == SCSIOP_MAINTENANCE_IN && SCSIOP_REPORT_KEY == SCSIOP_MAINTENANCE_OUT);
C_ASSERT(SCSIOP_GET_MESSAGE == SCSIOP_READ12 && SCSIOP_SEND_MESSAGE == SCSIOP_WRITE12);
/* Here too the code is shared, and the service action selects the token operation. */
C_ASSERT(SCSIOP_POPULATE_TOKEN == SCSIOP_EXTENDED_COPY && SCSIOP_WRITE_USING_TOKEN == SCSIOP_EXTENDED_COPY);
C_ASSERT(SCSIOP_RECEIVE_ROD_TOKEN_INFORMATION == SCSIOP_RECEIVE_COPY_RESULTS);

typedef struct _SCSI_PASS_THROUGH_WITH_BUFFERS {
    /* Must stay the first member: the driver is handed the address of the whole record and finds
       the request at its start. The two buffers follow in the same allocation because the request
       refers to them by offset and not by pointer. */
    SCSI_PASS_THROUGH Spt;
    /* With the 56-byte request of 64-bit Windows this takes bytes 56 to 59, so SenseBuf starts at
       60 and DataBuf at 92. SendCommand takes both offsets from offsetof and follows any change of
       the layout. */
    ULONG Filler; /* the buffers start aligned */
    _Field_size_bytes_(SPT_SENSE_LENGTH) UCHAR SenseBuf[SPT_SENSE_LENGTH];
    _Field_size_bytes_(SPT_DATA_LENGTH) UCHAR DataBuf[SPT_DATA_LENGTH];
} SCSI_PASS_THROUGH_WITH_BUFFERS, *PSCSI_PASS_THROUGH_WITH_BUFFERS;

typedef struct _COMMAND_RESULT {
    UCHAR ScsiStatus;
    /* The count the driver wrote back, which may be less than was asked for. */
    _Field_range_(0, SPT_DATA_LENGTH) ULONG Transferred;
    _Field_size_bytes_full_(SPT_SENSE_LENGTH) UCHAR Sense[SPT_SENSE_LENGTH];
} COMMAND_RESULT, *PCOMMAND_RESULT;

/* The calling convention is part of the type, so each routine in the steps table of _tmain has to
   be declared CALLBACK as well. */
typedef BOOL(CALLBACK* STEP_ROUTINE)(_In_ HANDLE device);

/* Takes the code as a parameter because the calls made here may replace the thread's last error;
   callers read GetLastError before anything else runs. */
static VOID WINAPI PrintError(_In_ DWORD errorCode) {
    LPTSTR errorBuffer = NULL;
    /* With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address,
       so the buffer argument is the address of the pointer cast to a string. IGNORE_INSERTS leaves
       %1 and the like alone, as there are no arguments to fill them. */
    DWORD count = FormatMessage(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, NULL,
        errorCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPTSTR)&errorBuffer, 0, NULL);
    if (count != 0) {
        /* There is no line break in this format because system messages bring their own; the
           fallback below adds one. */
        _tprintf(_T("error %lu: %s"), (unsigned long)errorCode, errorBuffer);
        LocalFree(errorBuffer);
    } else {
        _tprintf(_T("error %lu: (no text, error %lu)\n"), (unsigned long)errorCode,
                 (unsigned long)GetLastError());
    }
}

/* A buffer on the adapter's alignment, inside a larger allocation the caller
 * frees. */
_Success_(return != NULL) _Ret_maybenull_ _Post_writable_byte_size_(size) static PUCHAR APIENTRY
    AllocateAlignedBuffer(_In_ SIZE_T size, _In_ ULONG alignmentMask,
                          _Outptr_result_maybenull_ _At_(*allocation, _When_(return != NULL, _Post_notnull_))
                              PVOID* allocation) {
    /* alignmentMask is one less than a power of two, 7 for 8-byte alignment. The allocation is
       larger by the mask, so size bytes remain even after the start has moved up by the full mask. */
    UINT_PTR address;
    *allocation = malloc(size + alignmentMask);
    if (*allocation == NULL)
        return NULL;
    /* Rounds up to the next multiple: with mask 7, 0x1003 + 7 = 0x100A, and clearing the low three
       bits gives 0x1008. The mask is widened before ~ is applied; a 32-bit complement would clear
       the upper half of a 64-bit address. The result is not what malloc returned, so it must not
       be passed to free. */
    address = ((UINT_PTR)*allocation + alignmentMask) & ~(UINT_PTR)alignmentMask;
    return (PUCHAR)address;
}

/* Assembles the bytes by value, so the host's byte order and the pointer's alignment do not
   matter: 00 00 02 00 gives 512. The casts come before the shifts because a byte of 0x80 or more,
   promoted to int, would run into the sign bit at << 24. */
static ULONG __cdecl BigEndian32(_In_reads_bytes_(4) const UCHAR* bytes) {
    return (ULONG)bytes[0] << 24 | (ULONG)bytes[1] << 16 | (ULONG)bytes[2] << 8 | bytes[3];
}

static VOID __stdcall PrintSense(_In_reads_bytes_opt_(length) const UCHAR* sense, _In_ ULONG length) {
    const SENSE_DATA* fixed = (const SENSE_DATA*)sense;
    /* The buffer is read as fixed-format sense, whose record has 18 bytes; anything shorter is
       reported as no sense and not read. */
    if (sense == NULL || length < sizeof(SENSE_DATA)) {
        _tprintf(_T("no sense\n"));
        return;
    }
    _tprintf(_T("sense %x/%02x/%02x\n"), fixed->SenseKey, fixed->AdditionalSenseCode,
             fixed->AdditionalSenseCodeQualifier);
}

/* One command through IOCTL_SCSI_PASS_THROUGH; data in or out by direction. */
_Success_(return != FALSE) _Must_inspect_result_ static BOOL
    SendCommand(_In_ HANDLE device, _In_reads_bytes_(cdbLength) const UCHAR* cdb,
                _In_range_(1, 16) UCHAR cdbLength, _In_ UCHAR direction,
                _Inout_updates_bytes_(length) PUCHAR data, _In_range_(0, SPT_DATA_LENGTH) ULONG length,
                _Out_ PCOMMAND_RESULT result) {
    /* Request, sense and data are one block on the stack, and the same block serves as the input
       and output of the call. The caller must keep length within SPT_DATA_LENGTH and cdbLength
       within the 16 bytes of Cdb, since neither is checked here. */
    SCSI_PASS_THROUGH_WITH_BUFFERS sptwb;
    DWORD returned = 0;
    const ULONG_PTR dataOffset = offsetof(SCSI_PASS_THROUGH_WITH_BUFFERS, DataBuf);
    BOOL status;

    ZeroMemory(&sptwb, sizeof(sptwb));
    /* Cleared before the call, so a caller that prints the result after a failed request sees zero
       bytes transferred. */
    ZeroMemory(result, sizeof(*result));
    sptwb.Spt.Length = sizeof(SCSI_PASS_THROUGH);
    sptwb.Spt.CdbLength = cdbLength;
    sptwb.Spt.SenseInfoLength = SPT_SENSE_LENGTH;
    sptwb.Spt.DataIn = direction;
    sptwb.Spt.DataTransferLength = length;
    /* In seconds. */
    sptwb.Spt.TimeOutValue = 2;
    sptwb.Spt.DataBufferOffset = dataOffset;
    sptwb.Spt.SenseInfoOffset = (ULONG)offsetof(SCSI_PASS_THROUGH_WITH_BUFFERS, SenseBuf);
    CopyMemory(sptwb.Spt.Cdb, cdb, cdbLength);
    /* Outgoing data has to be in the block before the call. For input DataBuf stays zero, so bytes
       the device does not send arrive as zeros. */
    if (direction == SCSI_IOCTL_DATA_OUT)
        CopyMemory(sptwb.DataBuf, data, length);
    status = DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, &sptwb, sizeof(sptwb), &sptwb, sizeof(sptwb),
                             &returned, NULL);
    /* A failure here means the request was not carried out. A command the device itself refused
       comes back as a success with another ScsiStatus, and is handled further down. */
    if (!status) {
        PrintError(GetLastError());
        return FALSE;
    }
    result->ScsiStatus = sptwb.Spt.ScsiStatus;
    result->Transferred = sptwb.Spt.DataTransferLength;
    CopyMemory(result->Sense, sptwb.SenseBuf, SPT_SENSE_LENGTH);
    if (direction == SCSI_IOCTL_DATA_IN)
        CopyMemory(data, sptwb.DataBuf, length);
    /* The result is already filled in at this point, so the caller still has the status and sense
       when FALSE is returned. */
    if (result->ScsiStatus != SCSISTAT_GOOD) {
        _tprintf(_T("status 0x%02x, "), result->ScsiStatus);
        PrintSense(result->Sense, SPT_SENSE_LENGTH);
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK StepInquiry(_In_ HANDLE device) {
    CDB cdb;
    COMMAND_RESULT result;
    /* Sized for the whole record so that it can be viewed as INQUIRYDATA, though just the 36 bytes
       asked for are filled. The fields printed lie inside them: the vendor in bytes 8 to 15, the
       product in 16 to 31. */
    UCHAR data[sizeof(INQUIRYDATA)]; /* the standard part, INQUIRYDATABUFFERSIZE bytes, is asked */
    const INQUIRYDATA* inquiry = (const INQUIRYDATA*)data;
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY3.AllocationLength = INQUIRYDATABUFFERSIZE;
    if (!SendCommand(device, cdb.AsByte, CDB6GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, INQUIRYDATABUFFERSIZE,
                     &result))
        return FALSE;
    /* The vendor and product fields are padded with blanks and have no terminator, so the
       precisions 8 and 16 keep the output inside them. */
    _tprintf(_T("inquiry: type %u, vendor \"%.8s\", product \"%.16s\", %lu bytes\n"), inquiry->DeviceType,
             (const char*)inquiry->VendorId, (const char*)inquiry->ProductId,
             (unsigned long)result.Transferred);
    return inquiry->DeviceType == DIRECT_ACCESS_DEVICE;
}

static BOOL CALLBACK StepReadCapacity(_In_ HANDLE device) {
    CDB cdb;
    COMMAND_RESULT result;
    UCHAR data[8];
    ULONG64 blocks;
    DWORD64 bytes = 0;
    unsigned __int64 lastBlock;
    ULONG blockLength;
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB10.OperationCode = SCSIOP_READ_CAPACITY;
    if (!SendCommand(device, cdb.AsByte, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, sizeof(data),
                     &result))
        return FALSE;
    /* The device answers with the address of its last block, not with a count. The 64-bit type
       matters for the + 1: 0xFFFFFFFF would wrap to 0 in 32 bits. */
    lastBlock = BigEndian32(data);
    blocks = lastBlock + 1;
    blockLength = BigEndian32(data + 4);
    /* For a last block of 0x001FFFFF and 512-byte blocks this is 2097152 * 512 = 1073741824 bytes. */
    if (FAILED(ULongLongMult(blocks, blockLength, &bytes)))
        return FALSE;
    _tprintf(_T("capacity: %llu blocks of %lu bytes, %llu bytes\n"), (unsigned long long)blocks,
             (unsigned long)blockLength, (unsigned long long)bytes);
    return blockLength != 0;
}

/* READ DATA BUFF or WRITE DATA BUFF in data mode on buffer 0: both lay out
 * their CDB alike, the length in bytes 6 to 8. */
_Success_(return != FALSE) static BOOL
    DataBufferCommand(_In_ HANDLE device, _In_ UCHAR operationCode,
                      _Inout_updates_bytes_(BUFFER_TEST_LENGTH) PUCHAR data, _Out_ PCOMMAND_RESULT result) {
    CDB cdb;
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.AsByte[0] = operationCode;
    cdb.AsByte[1] = READ_BUFFER_MODE_DATA;
    /* Bytes 6 to 8 hold the length with the high byte first: 256 is 00 01 00, and byte 6 keeps its
       zero from ZeroMemory. */
    cdb.AsByte[7] = (UCHAR)(BUFFER_TEST_LENGTH >> 8);
    cdb.AsByte[8] = (UCHAR)BUFFER_TEST_LENGTH;
    return SendCommand(device, cdb.AsByte, CDB10GENERIC_LENGTH,
                       operationCode == SCSIOP_WRITE_DATA_BUFF ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN,
                       data, BUFFER_TEST_LENGTH, result);
}

/* WRITE DATA BUFF then READ DATA BUFF: the device's buffer gives the bytes
 * back. The buffers are aligned as an adapter would want them. */
static BOOL CALLBACK StepDataBuffer(_In_ HANDLE device) {
    COMMAND_RESULT result;
    PVOID outAllocation = NULL;
    PVOID inAllocation = NULL;
    /* The mask 7 asks for 8-byte alignment. The aligned pointers are for use and the allocation
       pointers for free. */
    PUCHAR out = AllocateAlignedBuffer(BUFFER_TEST_LENGTH, 7, &outAllocation);
    PUCHAR in = AllocateAlignedBuffer(BUFFER_TEST_LENGTH, 7, &inAllocation);
    SSIZE_T i;
    INT_PTR misalignment;
    BOOL good = FALSE;

    if (out != NULL && in != NULL) {
        /* Each term lies between 0 and 7, so the sum is 0 exactly when both buffers are aligned. */
        misalignment = (INT_PTR)((LONG_PTR)out & 7) + (INT_PTR)((DWORD_PTR)in & 7);
        /* 13 is odd, so the 256 bytes all differ (5, 18, 31 and so on, modulo 256); a shifted or
           repeated block would not compare equal. */
        for (i = 0; i < BUFFER_TEST_LENGTH; i++)
            out[i] = (UCHAR)(i * 13 + 5);
        ZeroMemory(in, BUFFER_TEST_LENGTH);
        /* The write must succeed before the read is sent. Both share result, so after a full run
           Transferred is the count of the read, while after a failed write it is that of the
           write. */
        good = DataBufferCommand(device, SCSIOP_WRITE_DATA_BUFF, out, &result) &&
               DataBufferCommand(device, SCSIOP_READ_DATA_BUFF, in, &result) && misalignment == 0 &&
               result.Transferred == BUFFER_TEST_LENGTH && RtlEqualMemory(in, out, BUFFER_TEST_LENGTH);
        _tprintf(_T("data buffer: %s, %lu bytes read back\n"), good ? _T("same") : _T("DIFFERENT"),
                 (unsigned long)result.Transferred);
    }
    /* Reached also when one allocation failed; free accepts the null pointer. */
    free(outAllocation);
    free(inAllocation);
    return good;
}

int __cdecl _tmain(_In_ int argc, _In_reads_(argc) _TCHAR* argv[]) {
    static const struct {
        LPCTSTR Name;
        STEP_ROUTINE Routine;
    } steps[] = {
        {TEXT("inquiry"), StepInquiry},
        {TEXT("read capacity"), StepReadCapacity},
        {TEXT("data buffer"), StepDataBuffer},
    };
    TCHAR self[MAX_PATH];
    TCHAR deviceName[MAX_PATH];
    LPCTSTR baseName;
    size_t nameLength = 0;
    HANDLE device;
    UINT32 step;
    BOOL good = TRUE;

    if (GetModuleFileName(NULL, self, MAX_PATH) == 0) {
        PrintError(GetLastError());
        return 1;
    }
    /* Keeps what follows the last slash. A path without one is printed whole. */
    baseName = _tcsrchr(self, _T('/')) != NULL ? _tcsrchr(self, _T('/')) + 1 : self;
    _tprintf(_T("program: %s (%u characters)\n"), baseName, (unsigned)_tcslen(baseName));
    if (argc != 2 || _tcsicmp(argv[1], _T("-?")) == 0) {
        _ftprintf(stderr, _T("usage: %s PhysicalDriveN\n"), baseName);
        return 2;
    }
    /* PhysicalDrive0 becomes \\.\PhysicalDrive0. A name too long for the buffer fails here and
       ends the program with status 2 instead of opening a shortened name. */
    if (FAILED(StringCchPrintf(deviceName, MAX_PATH, _T("\\\\.\\%s"), argv[1])) ||
        FAILED(StringCchLength(deviceName, MAX_PATH, &nameLength)))
        return 2;
    /* The pass-through control code asks for read and write access, so the handle is opened with
       both. */
    device = CreateFile(deviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                        OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        _tprintf(_T("open %s: "), deviceName);
        PrintError(GetLastError());
        return 1;
    }
    /* A failed step does not end the loop: the later ones still run, and good remembers the
       failure for the exit status. */
    for (step = 0; step < sizeof(steps) / sizeof(steps[0]); step++) {
        if (!steps[step].Routine(device)) {
            _tprintf(_T("%s: FAILED\n"), steps[step].Name);
            good = FALSE;
        }
    }
    CloseHandle(device);
    return good ? 0 : 1;
}

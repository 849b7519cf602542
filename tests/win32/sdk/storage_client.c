/* A storage tool written in C for the Windows SDK: it queries a disk's
 * adapter, device and alignment properties and sends SCSI commands to it
 * through each pass-through form, as administrators' and vendors' tools do.
 * It builds against the installed SDK with nothing but -lostrelwin32.
 *
 * Usage: storage_client DRIVE STEP...   (DRIVE as \\.\PhysicalDrive0)
 * Each step prints "STEP: ok ..." or "STEP: FAILED ..."; the exit status is
 * 1 when any step failed. */
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <ntdddisk.h>
#include <scsi.h>
#include <strsafe.h>
#include <intsafe.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Used for the sense arrays of the request records and of RESULT alike, so the copies between them
   in Run are of equal size. */
#define SENSE_LENGTH 32
/* The limit for one command in the buffered forms, whose records carry the data inside. The
   commands below ask for no more than this. */
#define DATA_LENGTH 512

/* Opened by main before the first step and closed after the last. QueryProperty and Run send their
   requests through it, so neither can be used before main has set it. */
static HANDLE Drive = INVALID_HANDLE_VALUE;

/* The failure's text, as the system gives it. */
static void Failed(_In_z_ const char* step, _In_z_ const char* what) {
    /* Read before any other call, since a later one could replace it. For the same reason callers
       come here before they free anything. */
    DWORD error = GetLastError();
    char* text = NULL;
    /* The function allocates the text itself and stores its address in text, hence the cast of
       &text. A return of 0 means there is no text for this code. */
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       NULL, error, 0, (LPSTR)&text, 0, NULL) == 0)
        text = NULL;
    /* System messages end in a line break, so the format has none and the substitute for a missing
       text supplies it. */
    printf("%s: FAILED %s: error %lu %s", step, what, (unsigned long)error, text != NULL ? text : "\r\n");
    LocalFree(text);
}

/* ------------------------------------------------------------------------
 * Memory and text */

static BOOL StepMemory(void) {
    BYTE* local;
    BYTE* global;
    BYTE* pages;
    SIZE_T i;
    BOOL good = TRUE;

    /* LPTR and GPTR both ask for fixed, zero-filled memory, so the results can be used as pointers
       at once and are checked for zeros below. */
    local = (BYTE*)LocalAlloc(LPTR, 100);
    global = (BYTE*)GlobalAlloc(GPTR, 100);
    /* One byte more than three pages: the system commits whole pages, so 12289 bytes become four
       pages of 4096. */
    pages = (BYTE*)VirtualAlloc(NULL, 3 * 4096 + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (local == NULL || global == NULL || pages == NULL) {
        Failed("memory", "allocation");
        return FALSE;
    }
    for (i = 0; i < 100; i++)
        good = good && local[i] == 0 && global[i] == 0;
    /* Reads to the end of the fourth page, 16384 bytes, although 12289 were asked for. This checks
       the rounding up as well as the zero fill. */
    for (i = 0; i < 4 * 4096; i++)
        good = good && pages[i] == 0;
    /* The low 12 bits of a page address are zero. */
    good = good && ((ULONG_PTR)pages & 4095) == 0;
    FillMemory(local, 100, 0xA5);
    CopyMemory(global, local, 100);
    /* Compares the whole block and then its last byte, so a fill and copy that both did nothing
       would not pass. */
    good = good && RtlEqualMemory(local, global, 100) && global[99] == 0xA5;
    /* Clears the two halves through the two names of the same operation; the next check looks at
       one byte from each. */
    RtlZeroMemory(global, 50);
    ZeroMemory(global + 50, 50);
    good = good && global[0] == 0 && global[99] == 0;
    /* These two return NULL on success and the handle on failure. */
    good = good && LocalFree(local) == NULL && GlobalFree(global) == NULL;
    /* With MEM_RELEASE the size must be 0; the whole reservation goes back at once. */
    good = good && VirtualFree(pages, 0, MEM_RELEASE);
    /* Clears the last error so that an older code cannot satisfy the next check, which expects a
       moveable block to be refused with ERROR_INVALID_PARAMETER. */
    SetLastError(ERROR_SUCCESS);
    good = good && LocalAlloc(LMEM_MOVEABLE, 10) == NULL && GetLastError() == ERROR_INVALID_PARAMETER;
    printf("memory: %s\n", good ? "ok" : "FAILED");
    return good;
}

static BOOL StepText(void) {
    char line[16];
    char* text = NULL;
    size_t length = 0;
    UINT sum = 0;
    SIZE_T product = 0;
    BOOL good = TRUE;

    /* Gives "disk-12", 7 characters. The "+" appended next makes 8, which the length check below
       expects. */
    good = good && StringCchPrintfA(line, sizeof(line), "%s-%d", "disk", 12) == S_OK;
    good = good && StringCbCatA(line, sizeof(line), "+") == S_OK;
    good = good && StringCchLengthA(line, sizeof(line), &length) == S_OK && length == 8;
    /* A size of 4 bytes has room for "tru" and the terminator. The copy must report the short
       buffer and still leave a terminated string, hence a length of 3. */
    good = good && StringCbCopyA(line, 4, "truncated") == STRSAFE_E_INSUFFICIENT_BUFFER && strlen(line) == 3;
    /* 0xFFFFFFF0 + 0x10 is 2^32, one more than a UINT can hold, so the addition must report
       overflow. The next line takes a product that fits: 4096 * 16 = 65536. */
    good = good && UIntAdd(0xFFFFFFF0u, 0x10u, &sum) == INTSAFE_E_ARITHMETIC_OVERFLOW && sum == 0;
    good = good && SizeTMult(4096, 16, &product) == S_OK && product == 65536;
    good = good && FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, INTSAFE_E_ARITHMETIC_OVERFLOW, 0, (LPSTR)&text, 0, NULL) != 0;
    /* The precision stops at the first CR or LF, so the closing quote stays on the same line as
       the message. */
    if (text != NULL)
        printf("text: overflow reads \"%.*s\"\n", (int)strcspn(text, "\r\n"), text);
    LocalFree(text);
    printf("text: %s\n", good ? "ok" : "FAILED");
    return good;
}

/* ------------------------------------------------------------------------
 * Properties: the header first, for the size, then the whole. */

static void* QueryProperty(STORAGE_PROPERTY_ID id, _In_z_ const char* step) {
    /* The same query is sent twice: first with room for just the header, whose Size tells how
       large the descriptor is, then with a buffer of that size. On success the caller owns the
       descriptor and releases it with LocalFree. On failure a line has been printed and the result
       is NULL. */
    STORAGE_PROPERTY_QUERY query;
    STORAGE_DESCRIPTOR_HEADER header;
    DWORD returned = 0;
    void* descriptor;

    ZeroMemory(&query, sizeof(query));
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    if (!DeviceIoControl(Drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header),
                         &returned, NULL)) {
        Failed(step, "header");
        return NULL;
    }
    /* A Size smaller than the header would make the allocation below too small for even the fields
       already read, so it is rejected together with a short answer. */
    if (returned != sizeof(header) || header.Size < sizeof(header)) {
        printf("%s: FAILED header: %lu bytes, size %lu\n", step, (unsigned long)returned,
               (unsigned long)header.Size);
        return NULL;
    }
    /* Zero-filled, so whatever the second call leaves unwritten reads as 0. */
    descriptor = LocalAlloc(LPTR, header.Size);
    if (descriptor == NULL || !DeviceIoControl(Drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                               descriptor, header.Size, &returned, NULL)) {
        /* Failed reads the last error, so it runs before LocalFree. When the allocation itself
           failed, LocalFree gets NULL and does nothing. */
        Failed(step, "descriptor");
        LocalFree(descriptor);
        return NULL;
    }
    return descriptor;
}

/* Kept from StepAdapter for StepMisaligned. 0 means either that the adapter has not been asked yet
   or that it asks for no alignment. */
static DWORD AlignmentMask = 0;
static BYTE SrbType = SRB_TYPE_SCSI_REQUEST_BLOCK;

static BOOL StepAdapter(void) {
    PSTORAGE_ADAPTER_DESCRIPTOR adapter =
        (PSTORAGE_ADAPTER_DESCRIPTOR)QueryProperty(StorageAdapterProperty, "adapter");
    if (adapter == NULL)
        return FALSE;
    /* Copied out because the descriptor is freed at the end of this step. */
    AlignmentMask = adapter->AlignmentMask;
    SrbType = adapter->SrbType;
    printf("adapter: ok max transfer %lu, pages %lu, alignment mask 0x%lx, bus %u, srb type %u, address %u\n",
           (unsigned long)adapter->MaximumTransferLength, (unsigned long)adapter->MaximumPhysicalPages,
           (unsigned long)adapter->AlignmentMask, adapter->BusType, adapter->SrbType, adapter->AddressType);
    LocalFree(adapter);
    return TRUE;
}

static BOOL StepDevice(void) {
    PSTORAGE_DEVICE_DESCRIPTOR device =
        (PSTORAGE_DEVICE_DESCRIPTOR)QueryProperty(StorageDeviceProperty, "device");
    /* The strings lie behind the fixed part of the descriptor, and their offsets count from its
       first byte. An offset of 0 means the device gave no such string, and an empty one is
       printed. */
    const char* base = (const char*)device;
    if (device == NULL)
        return FALSE;
    printf("device: ok type %u, bus %u, vendor \"%s\", product \"%s\"\n", device->DeviceType,
           (unsigned)device->BusType, device->VendorIdOffset ? base + device->VendorIdOffset : "",
           device->ProductIdOffset ? base + device->ProductIdOffset : "");
    LocalFree(device);
    return TRUE;
}

static BOOL StepDeviceId(void) {
    PSTORAGE_DEVICE_ID_DESCRIPTOR ids =
        (PSTORAGE_DEVICE_ID_DESCRIPTOR)QueryProperty(StorageDeviceIdProperty, "deviceid");
    PSTORAGE_IDENTIFIER id;
    DWORD n;
    if (ids == NULL)
        return FALSE;
    id = (PSTORAGE_IDENTIFIER)ids->Identifiers;
    for (n = 0; n < ids->NumberOfIdentifiers; n++) {
        printf("deviceid: identifier type %u, code set %u, %u bytes\n", (unsigned)id->Type,
               (unsigned)id->CodeSet, id->IdentifierSize);
        /* NextOffset counts from the start of the current identifier, not from the end of its
           fields. The step is taken in bytes, hence the cast; adding to the typed pointer would
           multiply it by the record size. */
        id = (PSTORAGE_IDENTIFIER)((BYTE*)id + id->NextOffset);
    }
    printf("deviceid: %s %lu identifier(s)\n", ids->NumberOfIdentifiers > 0 ? "ok" : "FAILED",
           (unsigned long)ids->NumberOfIdentifiers);
    /* Saves the count in the loop variable, because ids is freed before the return. */
    n = ids->NumberOfIdentifiers;
    LocalFree(ids);
    return n > 0;
}

static BOOL StepAlignment(void) {
    PSTORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment =
        (PSTORAGE_ACCESS_ALIGNMENT_DESCRIPTOR)QueryProperty(StorageAccessAlignmentProperty, "alignment");
    BOOL good;
    if (alignment == NULL)
        return FALSE;
    /* Accepts 512 logical on 4096 physical as well as 512 on 512; a physical sector smaller than
       the logical one fails. */
    good = alignment->BytesPerLogicalSector >= 512 &&
           alignment->BytesPerPhysicalSector >= alignment->BytesPerLogicalSector;
    printf("alignment: %s logical %lu, physical %lu, offset %lu, cache line %lu\n", good ? "ok" : "FAILED",
           (unsigned long)alignment->BytesPerLogicalSector, (unsigned long)alignment->BytesPerPhysicalSector,
           (unsigned long)alignment->BytesOffsetForSectorAlignment,
           (unsigned long)alignment->BytesPerCacheLine);
    LocalFree(alignment);
    return good;
}

/* ------------------------------------------------------------------------
 * Pass-through. A command is run by one of four forms; the answer is the
 * SCSI status, the sense and the data moved. */

typedef enum { FormBuffered, FormDirect, FormEx, FormDirectEx } FORM;
static const char* const FormNames[] = {"buffered", "direct", "ex", "direct-ex"};

typedef struct {
    /* First in the record, since the driver looks for the request at the address it is given. The
       members after it are reached through the offsets in the request, so they must stay in the
       same block. */
    SCSI_PASS_THROUGH Spt;
    ULONG Filler; /* the data starts aligned */
    UCHAR Sense[SENSE_LENGTH];
    UCHAR Data[DATA_LENGTH];
} SPT_WITH_BUFFERS;

typedef struct {
    /* The data is not in this record: the request carries a pointer to the caller's buffer. The
       sense still comes back through an offset. */
    SCSI_PASS_THROUGH_DIRECT Sptd;
    ULONG Filler;
    UCHAR Sense[SENSE_LENGTH];
} SPTD_WITH_SENSE;

typedef struct {
    SCSI_PASS_THROUGH_EX Spt;
    /* Must directly follow Spt. The request's own CDB starts at offset 56 of its 64 bytes, which
       leaves 8 bytes inside it; a longer CDB runs on into this array. */
    UCHAR Cdb[16]; /* room for a longer CDB */
    /* The extended forms name the target by an address record that the request finds by offset. */
    STOR_ADDR_BTL8 Address;
    UCHAR Sense[SENSE_LENGTH];
    UCHAR Data[DATA_LENGTH];
} SPT_EX_WITH_BUFFERS;

typedef struct {
    SCSI_PASS_THROUGH_DIRECT_EX Sptd;
    UCHAR Cdb[16];
    STOR_ADDR_BTL8 Address;
    UCHAR Sense[SENSE_LENGTH];
} SPTD_EX_WITH_SENSE;

typedef struct {
    /* The SCSI status, meaningful only when Run returned TRUE. Run clears the whole record first,
       and 0 is also the value of a good status. */
    UCHAR Status;
    UCHAR Sense[SENSE_LENGTH];
    DWORD Moved;
} RESULT;

/* dataIn: SCSI_IOCTL_DATA_IN or _OUT; data is DATA_LENGTH bytes at most,
 * and for the direct forms must satisfy the adapter's alignment. */
static BOOL Run(FORM form, const UCHAR* cdb, UCHAR cdbLength, UCHAR dataIn, BYTE* data, DWORD length,
                RESULT* result) {
    /* TRUE means the request was carried out, not that the command succeeded; the SCSI status in
       result tells that, and Good checks both. The caller keeps length within DATA_LENGTH for the
       forms that copy and cdbLength within 16 bytes. */
    DWORD returned = 0;
    BOOL done = FALSE;
    ZeroMemory(result, sizeof(*result));
    if (form == FormBuffered) {
        SPT_WITH_BUFFERS* b = (SPT_WITH_BUFFERS*)LocalAlloc(LPTR, sizeof(*b));
        if (b == NULL)
            return FALSE;
        /* The length of the request alone, not of the record with its buffers; the driver learns
           the size of the whole from DeviceIoControl. */
        b->Spt.Length = sizeof(SCSI_PASS_THROUGH);
        b->Spt.CdbLength = cdbLength;
        b->Spt.SenseInfoLength = SENSE_LENGTH;
        b->Spt.DataIn = dataIn;
        b->Spt.DataTransferLength = length;
        b->Spt.TimeOutValue = 10;
        /* Offsets count from the start of the record, which is also the start of the request: with
           the 56-byte request of 64-bit Windows, Sense is at 60 and Data at 92. */
        b->Spt.DataBufferOffset = offsetof(SPT_WITH_BUFFERS, Data);
        b->Spt.SenseInfoOffset = offsetof(SPT_WITH_BUFFERS, Sense);
        CopyMemory(b->Spt.Cdb, cdb, cdbLength);
        if (dataIn == SCSI_IOCTL_DATA_OUT)
            CopyMemory(b->Data, data, length);
        done = DeviceIoControl(Drive, IOCTL_SCSI_PASS_THROUGH, b, sizeof(*b), b, sizeof(*b), &returned, NULL);
        if (done) {
            /* The driver writes into the same block that was sent, so the status, the sense and
               the count are read from it before it is freed. */
            result->Status = b->Spt.ScsiStatus;
            CopyMemory(result->Sense, b->Sense, SENSE_LENGTH);
            result->Moved = b->Spt.DataTransferLength;
            /* Copies the length asked for, whatever the device moved. The block was allocated
               zeroed, and Moved tells how many bytes count. */
            if (dataIn == SCSI_IOCTL_DATA_IN)
                CopyMemory(data, b->Data, length);
        }
        LocalFree(b);
    } else if (form == FormDirect) {
        SPTD_WITH_SENSE s;
        ZeroMemory(&s, sizeof(s));
        s.Sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        s.Sptd.CdbLength = cdbLength;
        s.Sptd.SenseInfoLength = SENSE_LENGTH;
        s.Sptd.DataIn = dataIn;
        s.Sptd.DataTransferLength = length;
        s.Sptd.TimeOutValue = 10;
        /* The device's data goes straight to or from this buffer, so there is no copy afterwards,
           and its address has to satisfy the adapter's alignment mask. */
        s.Sptd.DataBuffer = data;
        s.Sptd.SenseInfoOffset = offsetof(SPTD_WITH_SENSE, Sense);
        CopyMemory(s.Sptd.Cdb, cdb, cdbLength);
        done = DeviceIoControl(Drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &s, sizeof(s), &s, sizeof(s), &returned,
                               NULL);
        if (done) {
            result->Status = s.Sptd.ScsiStatus;
            CopyMemory(result->Sense, s.Sense, SENSE_LENGTH);
            result->Moved = s.Sptd.DataTransferLength;
        }
    } else if (form == FormEx) {
        SPT_EX_WITH_BUFFERS* b = (SPT_EX_WITH_BUFFERS*)LocalAlloc(LPTR, sizeof(*b));
        if (b == NULL)
            return FALSE;
        b->Spt.Version = 0;
        b->Spt.Length = sizeof(SCSI_PASS_THROUGH_EX);
        b->Spt.CdbLength = cdbLength;
        b->Spt.StorAddressLength = sizeof(STOR_ADDR_BTL8);
        b->Spt.SenseInfoLength = SENSE_LENGTH;
        b->Spt.DataDirection = dataIn;
        b->Spt.TimeOutValue = 10;
        b->Spt.StorAddressOffset = offsetof(SPT_EX_WITH_BUFFERS, Address);
        b->Spt.SenseInfoOffset = offsetof(SPT_EX_WITH_BUFFERS, Sense);
        /* LPTR left path, target and unit at 0, so this names unit 0 of target 0 on path 0. */
        b->Address.Type = STOR_ADDRESS_TYPE_BTL8;
        b->Address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
        /* The extended requests have separate lengths and offsets for each direction. The other
           direction keeps its zeros, which say that nothing moves that way. */
        if (dataIn == SCSI_IOCTL_DATA_IN) {
            b->Spt.DataInTransferLength = length;
            b->Spt.DataInBufferOffset = offsetof(SPT_EX_WITH_BUFFERS, Data);
        } else {
            b->Spt.DataOutTransferLength = length;
            b->Spt.DataOutBufferOffset = offsetof(SPT_EX_WITH_BUFFERS, Data);
            CopyMemory(b->Data, data, length);
        }
        /* A 10-byte CDB fills bytes 56 to 65 of the record: 8 bytes in the request and 2 in the
           array behind it. */
        CopyMemory(b->Spt.Cdb, cdb, cdbLength);
        done =
            DeviceIoControl(Drive, IOCTL_SCSI_PASS_THROUGH_EX, b, sizeof(*b), b, sizeof(*b), &returned, NULL);
        if (done) {
            result->Status = b->Spt.ScsiStatus;
            CopyMemory(result->Sense, b->Sense, SENSE_LENGTH);
            result->Moved =
                dataIn == SCSI_IOCTL_DATA_IN ? b->Spt.DataInTransferLength : b->Spt.DataOutTransferLength;
            if (dataIn == SCSI_IOCTL_DATA_IN)
                CopyMemory(data, b->Data, length);
        }
        LocalFree(b);
    } else {
        SPTD_EX_WITH_SENSE s;
        ZeroMemory(&s, sizeof(s));
        s.Sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT_EX);
        s.Sptd.CdbLength = cdbLength;
        s.Sptd.StorAddressLength = sizeof(STOR_ADDR_BTL8);
        s.Sptd.SenseInfoLength = SENSE_LENGTH;
        s.Sptd.DataDirection = dataIn;
        s.Sptd.TimeOutValue = 10;
        s.Sptd.StorAddressOffset = offsetof(SPTD_EX_WITH_SENSE, Address);
        s.Sptd.SenseInfoOffset = offsetof(SPTD_EX_WITH_SENSE, Sense);
        s.Address.Type = STOR_ADDRESS_TYPE_BTL8;
        s.Address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
        /* The pointers follow the direction as the offsets do in the buffered extended form; the
           unused one stays null. */
        if (dataIn == SCSI_IOCTL_DATA_IN) {
            s.Sptd.DataInTransferLength = length;
            s.Sptd.DataInBuffer = data;
        } else {
            s.Sptd.DataOutTransferLength = length;
            s.Sptd.DataOutBuffer = data;
        }
        CopyMemory(s.Sptd.Cdb, cdb, cdbLength);
        done = DeviceIoControl(Drive, IOCTL_SCSI_PASS_THROUGH_DIRECT_EX, &s, sizeof(s), &s, sizeof(s),
                               &returned, NULL);
        if (done) {
            result->Status = s.Sptd.ScsiStatus;
            CopyMemory(result->Sense, s.Sense, SENSE_LENGTH);
            result->Moved =
                dataIn == SCSI_IOCTL_DATA_IN ? s.Sptd.DataInTransferLength : s.Sptd.DataOutTransferLength;
        }
    }
    return done;
}

static BOOL Good(_In_z_ const char* step, FORM form, BOOL done, const RESULT* result) {
    /* The two layers of failure: a request that was not carried out has a system error to print,
       while a command that ended with another status has sense data. A TRUE from here means result
       can be used. */
    if (!done) {
        /* The longest text, "direct-ex form", has 14 characters and fits. */
        char what[32];
        StringCbPrintfA(what, sizeof(what), "%s form", FormNames[form]);
        Failed(step, what);
        return FALSE;
    }
    if (result->Status != SCSISTAT_GOOD) {
        const SENSE_DATA* sense = (const SENSE_DATA*)result->Sense;
        printf("%s: FAILED %s form: status 0x%02x, sense %x/%02x/%02x\n", step, FormNames[form],
               result->Status, sense->SenseKey, sense->AdditionalSenseCode,
               sense->AdditionalSenseCodeQualifier);
        return FALSE;
    }
    return TRUE;
}

/* The data buffer of a direct form, aligned as the adapter asks (a page
 * satisfies any mask a port reports). */
static BYTE* DataBuffer(void) {
    /* Fresh pages read as zeros, so what a step finds in the buffer came from the device. The 1024
       bytes leave room for StepMisaligned to start one byte in. The caller releases the buffer
       with VirtualFree and a size of 0. */
    return (BYTE*)VirtualAlloc(NULL, 2 * DATA_LENGTH, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static BOOL StepInquiry(FORM form) {
    CDB cdb;
    RESULT result;
    BYTE* data = DataBuffer();
    PINQUIRYDATA inquiry = (PINQUIRYDATA)data;
    BOOL good;
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY3.AllocationLength = INQUIRYDATABUFFERSIZE;
    /* Run stands as an argument, so it has finished and filled result before the body of Good
       reads it. */
    good = Good(
        "inquiry", form,
        Run(form, cdb.AsByte, CDB6GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, INQUIRYDATABUFFERSIZE, &result),
        &result);
    if (good) {
        /* DIRECT_ACCESS_DEVICE is 0, the same as an untouched byte of the buffer, so the type
           alone would accept an empty answer. The test on Moved rules that out. */
        good = result.Moved >= 8 && inquiry->DeviceType == DIRECT_ACCESS_DEVICE;
        printf("inquiry: %s %s form: %lu bytes, type %u, vendor \"%.8s\", product \"%.16s\"\n",
               good ? "ok" : "FAILED", FormNames[form], (unsigned long)result.Moved, inquiry->DeviceType,
               (const char*)inquiry->VendorId, (const char*)inquiry->ProductId);
    }
    VirtualFree(data, 0, MEM_RELEASE);
    return good;
}

static BOOL StepModeSense(FORM form) {
    CDB cdb;
    RESULT result;
    BYTE* data = DataBuffer();
    BOOL good;
    const BYTE* page;
    /* Two views of one buffer: header fits the answer to MODE SENSE(6), header10 that of MODE
       SENSE(10), so each is valid only after its own command. */
    PMODE_PARAMETER_HEADER header = (PMODE_PARAMETER_HEADER)data;
    PMODE_PARAMETER_HEADER10 header10 = (PMODE_PARAMETER_HEADER10)data;

    /* MODE SENSE(6) of the caching page. */
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.MODE_SENSE.OperationCode = SCSIOP_MODE_SENSE;
    cdb.MODE_SENSE.PageCode = MODE_PAGE_CACHING;
    /* The most a one-byte length field can ask for. */
    cdb.MODE_SENSE.AllocationLength = 255;
    good = Good("modesense", form,
                Run(form, cdb.AsByte, CDB6GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, 255, &result), &result);
    if (good) {
        /* The page follows the 4-byte header and the block descriptors: with one descriptor of 8
           bytes it starts at 12. The test below masks the page code to its low six bits, as the
           upper two are flags. The page's length byte leaves out the first two bytes, so a 12-byte
           MODE_CACHING_PAGE needs a value of at least 10. */
        page = data + sizeof(MODE_PARAMETER_HEADER) + header->BlockDescriptorLength;
        /* The caching page runs past the part MODE_CACHING_PAGE describes. */
        good = (page[0] & 0x3F) == MODE_PAGE_CACHING && page[1] >= sizeof(MODE_CACHING_PAGE) - 2;
        printf("modesense: %s %s form: caching page, write cache %s\n", good ? "ok" : "FAILED",
               FormNames[form], ((PMODE_CACHING_PAGE)page)->WriteCacheEnable ? "on" : "off");
    }
    /* MODE SENSE(10) of every page: the caching and control pages among them. */
    if (good) {
        BOOL caching = FALSE, control = FALSE;
        DWORD total, at;
        ZeroMemory(&cdb, sizeof(cdb));
        cdb.MODE_SENSE10.OperationCode = SCSIOP_MODE_SENSE10;
        cdb.MODE_SENSE10.PageCode = MODE_SENSE_RETURN_ALL;
        /* 512 as two bytes, high byte first: 2 and 0. */
        cdb.MODE_SENSE10.AllocationLength[0] = DATA_LENGTH >> 8;
        cdb.MODE_SENSE10.AllocationLength[1] = DATA_LENGTH & 0xFF;
        good =
            Good("modesense", form,
                 Run(form, cdb.AsByte, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, DATA_LENGTH, &result),
                 &result);
        if (good) {
            /* The length field does not count its own two bytes: 00 5A stands for 90 bytes after
               it and 92 in all. */
            total = 2 + ((DWORD)header10->ModeDataLength[0] << 8 | header10->ModeDataLength[1]);
            /* The first page follows the 8-byte header and the block descriptors, whose length has
               two bytes in this form. */
            at = sizeof(MODE_PARAMETER_HEADER10) +
                 ((DWORD)header10->BlockDescriptorLength[0] << 8 | header10->BlockDescriptorLength[1]);
            /* Both bytes of a page header must lie inside the answer and inside the buffer. total
               can be larger than 512 when the device had more to say than was asked for, so the
               second test is needed as well. */
            while (at + 2 <= total && at + 2 <= DATA_LENGTH) {
                caching = caching || (data[at] & 0x3F) == MODE_PAGE_CACHING;
                control = control || (data[at] & 0x3F) == MODE_PAGE_CONTROL;
                /* Two header bytes plus the length the page gives: a length byte of 18 moves on by
                   20. The step is at least 2, so the loop ends even on zeros. */
                at += 2 + data[at + 1];
            }
            good = caching && control;
            printf("modesense: %s %s form: all pages, %lu bytes\n", good ? "ok" : "FAILED", FormNames[form],
                   (unsigned long)total);
        }
    }
    VirtualFree(data, 0, MEM_RELEASE);
    return good;
}

/* WRITE BUFFER (data mode) then READ BUFFER gives the same bytes back. */
static BOOL StepBuffer(FORM form) {
    CDB cdb;
    RESULT result;
    BYTE* out = DataBuffer();
    BYTE* in = DataBuffer();
    const DWORD length = 256;
    DWORD i;
    BOOL good;
    /* 7 is odd, so the 256 bytes all differ. Adding form shifts the pattern (0, 7, 14 for buffered
       and 1, 8, 15 for direct), so data left in the device by another form does not pass for this
       one. */
    for (i = 0; i < length; i++)
        out[i] = (BYTE)(i * 7 + form);
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.WRITE_BUFFER_10.OperationCode = SCSIOP_WRITE_BUFFER;
    cdb.WRITE_BUFFER_10.Mode = WRITE_BUFFER_MODE_DATA;
    /* The field has three bytes, high byte first; 256 is 00 01 00, and the first byte keeps its
       zero. */
    cdb.WRITE_BUFFER_10.ParameterListLength[1] = (UCHAR)(length >> 8);
    cdb.WRITE_BUFFER_10.ParameterListLength[2] = (UCHAR)length;
    good =
        Good("buffer", form,
             Run(form, cdb.AsByte, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_OUT, out, length, &result), &result);
    if (good) {
        /* Clears the write command before the block is filled again as a read. */
        ZeroMemory(&cdb, sizeof(cdb));
        cdb.READ_BUFFER_10.OperationCode = SCSIOP_READ_BUFFER;
        cdb.READ_BUFFER_10.Mode = READ_BUFFER_MODE_DATA;
        cdb.READ_BUFFER_10.AllocationLength[1] = (UCHAR)(length >> 8);
        cdb.READ_BUFFER_10.AllocationLength[2] = (UCHAR)length;
        good = Good("buffer", form,
                    Run(form, cdb.AsByte, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, in, length, &result),
                    &result);
    }
    if (good) {
        /* in started as zeros, so a read that reported success without moving data fails the
           comparison. */
        good = result.Moved == length && RtlEqualMemory(in, out, length);
        printf("buffer: %s %s form: %lu bytes written and read back\n", good ? "ok" : "FAILED",
               FormNames[form], (unsigned long)result.Moved);
    }
    VirtualFree(out, 0, MEM_RELEASE);
    VirtualFree(in, 0, MEM_RELEASE);
    return good;
}

/* A direct buffer off the adapter's alignment is refused as a port refuses
 * it, before the command reaches the disk. */
static BOOL StepMisaligned(FORM form) {
    CDB cdb;
    RESULT result;
    BYTE* data = DataBuffer();
    BOOL done, good;
    /* The mask is known once StepAdapter has run. If that step was not named earlier on the
       command line it is run here, and its own line is printed too. */
    if (AlignmentMask == 0 && !StepAdapter()) {
        VirtualFree(data, 0, MEM_RELEASE);
        return FALSE;
    }
    /* Still 0 after asking: no address would count as misaligned, so the step cannot show a
       refusal and fails. */
    if (AlignmentMask == 0) {
        printf("misaligned: FAILED the adapter asks no alignment\n");
        VirtualFree(data, 0, MEM_RELEASE);
        return FALSE;
    }
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY3.AllocationLength = INQUIRYDATABUFFERSIZE;
    /* The buffer starts on a page, so data + 1 has its lowest bit set and violates a mask such as
       1, 3 or 7. */
    done = Run(form, cdb.AsByte, CDB6GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data + 1, INQUIRYDATABUFFERSIZE,
               &result);
    /* Success for this step is the refusal, and with this particular error: a command that fails
       for another reason does not count. The last error is read directly after Run, before a call
       that could replace it. */
    good = !done && GetLastError() == ERROR_INVALID_PARAMETER;
    printf("misaligned: %s %s form: %s, error %lu\n", good ? "ok" : "FAILED", FormNames[form],
           done ? "accepted" : "refused", (unsigned long)GetLastError());
    VirtualFree(data, 0, MEM_RELEASE);
    return good;
}

/* ------------------------------------------------------------------------ */

static BOOL Step(_In_z_ const char* name) {
    /* Each entry has exactly one of Plain and Formed set. Form is passed on to Formed and ignored
       for a plain step, where FormBuffered merely fills the place. */
    static const struct {
        const char* Name;
        BOOL (*Plain)(void);
        BOOL (*Formed)(FORM);
        FORM Form;
    } steps[] = {
        {"memory", StepMemory, NULL, FormBuffered},
        {"text", StepText, NULL, FormBuffered},
        {"adapter", StepAdapter, NULL, FormBuffered},
        {"device", StepDevice, NULL, FormBuffered},
        {"deviceid", StepDeviceId, NULL, FormBuffered},
        {"alignment", StepAlignment, NULL, FormBuffered},
        {"inquiry", NULL, StepInquiry, FormBuffered},
        {"inquiry-direct", NULL, StepInquiry, FormDirect},
        {"inquiry-ex", NULL, StepInquiry, FormEx},
        {"inquiry-direct-ex", NULL, StepInquiry, FormDirectEx},
        {"modesense", NULL, StepModeSense, FormBuffered},
        {"modesense-direct", NULL, StepModeSense, FormDirect},
        {"modesense-ex", NULL, StepModeSense, FormEx},
        {"modesense-direct-ex", NULL, StepModeSense, FormDirectEx},
        {"misaligned", NULL, StepMisaligned, FormDirect},
        {"misaligned-ex", NULL, StepMisaligned, FormDirectEx},
        {"buffer", NULL, StepBuffer, FormBuffered},
        {"buffer-direct", NULL, StepBuffer, FormDirect},
    };
    size_t i;
    /* The whole name must match, so "inquiry" does not select "inquiry-direct". An unknown name
       falls out of the loop and counts as a failed step. */
    for (i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        if (strcmp(steps[i].Name, name) == 0)
            return steps[i].Plain != NULL ? steps[i].Plain() : steps[i].Formed(steps[i].Form);
    }
    printf("%s: FAILED no such step\n", name);
    return FALSE;
}

int main(int argc, char** argv) {
    int i;
    BOOL good = TRUE;
    /* A drive and at least one step are required. Status 2 marks wrong usage, apart from the 1 of
       a failed open or step. */
    if (argc < 3) {
        fprintf(stderr, "usage: %s DRIVE STEP...\n", argv[0]);
        return 2;
    }
    Drive = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    /* CreateFileA reports failure with this value and not with NULL. */
    if (Drive == INVALID_HANDLE_VALUE) {
        Failed("open", argv[1]);
        return 1;
    }
    /* Step stands to the left of &&, so it runs even when good is already FALSE. The steps run in
       the order given, and a name given twice runs twice. */
    for (i = 2; i < argc; i++)
        good = Step(argv[i]) && good;
    CloseHandle(Drive);
    return good ? 0 : 1;
}

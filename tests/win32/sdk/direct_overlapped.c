/* A SCSI pass-through client written as Windows storage programmers write
 * one: the disk opened overlapped, its transfers sized by the adapter's
 * IOCTL_SCSI_GET_CAPABILITIES, commands built in the CDB union's named forms
 * and sent with IOCTL_SCSI_PASS_THROUGH_DIRECT, several of them in flight,
 * each found again from its OVERLAPPED with CONTAINING_RECORD, big-endian
 * answers turned around with the byte swaps, and reads cancelled. It builds
 * unchanged as C and as C++ against the installed SDK.
 *
 * Usage: direct_overlapped DRIVE STEP...   (DRIVE as \\.\PhysicalDrive0)
 * Steps: capabilities identify capacity queue sync cancel. Each prints
 * "STEP: ok ..." or "STEP: FAILED ..."; the exit status is 1 when a step
 * failed. */
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <scsi.h>

#include <stdio.h>
#include <string.h>

#define SENSE_LENGTH 32
/* Six requests cycle through the three READ forms by i % 3, so the queue holds two of each. The
   count also sizes the event array, so it must not exceed MAXIMUM_WAIT_OBJECTS. */
#define QUEUE_DEPTH 6
/* 8 MiB, long enough that a cancel has a fair chance of arriving while the read is still running. */
#define CANCEL_BYTES (8 * 1024 * 1024)
#define CANCEL_TRIES 50

/* One pass-through request and what it needs while in flight. */
typedef struct _REQUEST {
    /* Must stay the first member: the control buffer starts here, and SenseInfoOffset counts from
       the start of that buffer. */
    SCSI_PASS_THROUGH_DIRECT Sptd;
    ULONG Filler; /* the sense starts aligned */
    UCHAR Sense[SENSE_LENGTH];
    /* Kept behind Sense, because the control buffer ends where this member begins. The request may
       not be moved or released while its I/O is pending. */
    OVERLAPPED Overlapped;
    PUCHAR Data;
    ULONG Number;
} REQUEST, *PREQUEST;

static HANDLE Drive = INVALID_HANDLE_VALUE;
/* All zero until StepCapabilities fills it. StepIdentify takes its alignment mask and StepQueue
   its transfer size from here, so the order of steps on the command line matters. */
static IO_SCSI_CAPABILITIES Capabilities;
/* Zero means the capacity has not been read yet; StepQueue tests for that and runs StepCapacity
   itself. */
static ULONG BlockLength = 0;
static ULONGLONG Blocks = 0;

/* Returns FALSE so that a caller can report and give up in one statement. It prints the last error
   as it stands at the call, so it belongs close behind the call that failed. */
static BOOL Failed(const char* step, const char* what) {
    printf("%s: FAILED %s: error %lu\n", step, what, (unsigned long)GetLastError());
    return FALSE;
}

/* Pages satisfy any alignment an adapter asks. */
static PUCHAR Buffer(SIZE_T bytes) {
    /* The pages arrive zeroed and go back with VirtualFree, size 0 and MEM_RELEASE. */
    return (PUCHAR)VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

/* The product is taken in 64 bits because blocks is already that wide: 2^32 blocks of 512 bytes
   give 2^41, which a ULONG could not hold. */
static void BytesOf(ULONGLONG blocks, ULONG blockLength, ULONGLONG* bytes) {
    *bytes = blocks * blockLength;
}

/* A big-endian field of the CDB from a host value. */
static void PutBigEndian32(UCHAR* field, ULONG value) {
    /* On a little-endian host the swap leaves the high byte first in memory: 0x1000 becomes 00 00
       10 00. The bytes are copied rather than stored through a ULONG pointer, since a CDB field
       need not be aligned. */
    ULONG wire = _byteswap_ulong(value);
    CopyMemory(field, &wire, sizeof(wire));
}

static void PutBigEndian64(UCHAR* field, ULONGLONG value) {
    ULONGLONG wire = _byteswap_uint64(value);
    CopyMemory(field, &wire, sizeof(wire));
}

static void Prepare(PREQUEST r, const CDB* cdb, UCHAR cdbLength, UCHAR direction, PUCHAR data, ULONG length) {
    /* Clears the OVERLAPPED and any earlier status too, so whatever a caller sets in the request
       itself, such as Number, has to be set after this call. */
    ZeroMemory(r, sizeof(*r));
    r->Sptd.Length = sizeof(r->Sptd);
    r->Sptd.CdbLength = cdbLength;
    r->Sptd.SenseInfoLength = (UCHAR)RTL_FIELD_SIZE(REQUEST, Sense);
    r->Sptd.DataIn = direction;
    r->Sptd.DataTransferLength = length;
    r->Sptd.TimeOutValue = 10;
    r->Sptd.DataBuffer = data;
    /* FIELD_OFFSET counts from the start of REQUEST, which is also the start of the control buffer
       because Sptd comes first. */
    r->Sptd.SenseInfoOffset = FIELD_OFFSET(REQUEST, Sense);
    /* cdbLength may not exceed the 16 bytes of Sptd.Cdb; the longest form used here,
       CDB16GENERIC_LENGTH, just fits. */
    CopyMemory(r->Sptd.Cdb, cdb, cdbLength);
    /* A second copy of the pointer, used by StepQueue to compare and free the buffer once the
       request is back. */
    r->Data = data;
}

/* Starts the request: TRUE once it is on its way (done or pending). */
static BOOL Start(PREQUEST r) {
    /* Manual reset, so the event stays signalled after StepQueue has waited on it and Finish can
       still look at it. Finish closes it. */
    r->Overlapped.hEvent = CreateEvent(NULL, TRUE, FALSE, NULL);
    if (r->Overlapped.hEvent == NULL)
        return FALSE;
    /* The same memory serves as input and output: the command goes in, the status, moved length
       and sense come back. The size stops short of Overlapped, which the system updates on its own
       while the request runs. */
    if (DeviceIoControl(Drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r->Sptd, FIELD_OFFSET(REQUEST, Overlapped),
                        &r->Sptd, FIELD_OFFSET(REQUEST, Overlapped), NULL, &r->Overlapped))
        return TRUE;
    return GetLastError() == ERROR_IO_PENDING;
}

/* Waits for the request; TRUE when the command ended with GOOD status. */
static BOOL Finish(PREQUEST r, const char* step) {
    DWORD returned = 0;
    /* TRUE blocks until the request is over, so afterwards the record, sense and data buffer
       belong to the program again. */
    BOOL done = GetOverlappedResult(Drive, &r->Overlapped, &returned, TRUE);
    CloseHandle(r->Overlapped.hEvent);
    if (!done)
        return Failed(step, "pass-through");
    /* A successful DeviceIoControl means that the command was delivered, not that the disk
       accepted it. The disk's own verdict is in ScsiStatus, with the reason in the sense bytes. */
    if (r->Sptd.ScsiStatus != SCSISTAT_GOOD) {
        const SENSE_DATA* sense = (const SENSE_DATA*)r->Sense;
        printf("%s: FAILED status 0x%02x, sense %x/%02x/%02x\n", step, r->Sptd.ScsiStatus, sense->SenseKey,
               sense->AdditionalSenseCode, sense->AdditionalSenseCodeQualifier);
        return FALSE;
    }
    return TRUE;
}

static BOOL Run(const char* step, const CDB* cdb, UCHAR cdbLength, UCHAR direction, PUCHAR data, ULONG length,
                ULONG* moved) {
    /* The request can live on the stack because Finish waits for its end before this function
       returns. */
    REQUEST r;
    Prepare(&r, cdb, cdbLength, direction, data, length);
    if (!Start(&r))
        return Failed(step, "start");
    if (!Finish(&r, step))
        return FALSE;
    /* On return DataTransferLength no longer holds the length asked for but the bytes really
       transferred, which may be fewer. */
    if (moved != NULL)
        *moved = r.Sptd.DataTransferLength;
    return TRUE;
}

/* ------------------------------------------------------------------------
 * The adapter's limits: asked of the disk on its overlapped handle, and of
 * the first adapter there is; both answer the same record. */

static BOOL StepCapabilities(void) {
    OVERLAPPED overlapped;
    IO_SCSI_CAPABILITIES adapterCaps;
    DWORD returned = 0;
    char name[32];
    HANDLE adapter = INVALID_HANDLE_VALUE;
    int n;

    /* With no event in the OVERLAPPED, the wait below falls back on the file handle itself. That
       works because this is the one request in flight on it. */
    ZeroMemory(&overlapped, sizeof(overlapped));
    if (!DeviceIoControl(Drive, IOCTL_SCSI_GET_CAPABILITIES, NULL, 0, &Capabilities, sizeof(Capabilities),
                         NULL, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return Failed("capabilities", "disk");
    if (!GetOverlappedResult(Drive, &overlapped, &returned, TRUE))
        return Failed("capabilities", "disk");
    if (returned != sizeof(Capabilities) || Capabilities.Length != sizeof(Capabilities) ||
        Capabilities.MaximumTransferLength == 0) {
        printf("capabilities: FAILED %lu bytes, length %lu\n", (unsigned long)returned,
               (unsigned long)Capabilities.Length);
        return FALSE;
    }
    /* Tries Scsi0: to Scsi15: and stops at the first that opens. The name buffer then still holds
       that port for the messages below, while n has already moved on. */
    for (n = 0; n < 16 && adapter == INVALID_HANDLE_VALUE; n++) {
        sprintf(name, "\\\\.\\Scsi%d:", n);
        adapter = CreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL);
    }
    if (adapter == INVALID_HANDLE_VALUE)
        return Failed("capabilities", "no adapter");
    /* This handle was opened without FILE_FLAG_OVERLAPPED, so the call completes before it returns
       and needs no OVERLAPPED. */
    if (!DeviceIoControl(adapter, IOCTL_SCSI_GET_CAPABILITIES, NULL, 0, &adapterCaps, sizeof(adapterCaps),
                         &returned, NULL)) {
        CloseHandle(adapter);
        return Failed("capabilities", name);
    }
    CloseHandle(adapter);
    if (adapterCaps.MaximumTransferLength != Capabilities.MaximumTransferLength ||
        adapterCaps.AlignmentMask != Capabilities.AlignmentMask) {
        printf("capabilities: FAILED %s answers another adapter's limits\n", name);
        return FALSE;
    }
    printf("capabilities: ok max transfer %lu, pages %lu, alignment mask 0x%lx, tagged queuing %s\n",
           (unsigned long)Capabilities.MaximumTransferLength,
           (unsigned long)Capabilities.MaximumPhysicalPages, (unsigned long)Capabilities.AlignmentMask,
           Capabilities.TaggedQueuing ? "yes" : "no");
    return TRUE;
}

/* ------------------------------------------------------------------------
 * Standard INQUIRY, then the identification page with its descriptors. */

static BOOL StepIdentify(void) {
    CDB cdb;
    PUCHAR data = Buffer(4096);
    /* Both pointers view the same page, so the second INQUIRY overwrites the answer of the first.
       The vendor and product must be printed before it is sent. */
    PINQUIRYDATA inquiry = (PINQUIRYDATA)data;
    PVPD_IDENTIFICATION_PAGE page = (PVPD_IDENTIFICATION_PAGE)data;
    ULONG moved = 0, at, end, count = 0, naa = 0;
    BOOL good;

    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB6INQUIRY.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY.AllocationLength = INQUIRYDATABUFFERSIZE;
    /* A mask of 0 accepts every address; a mask of 3, say, demands that the two low bits of the
       address be clear. */
    good = ((ULONG_PTR)data & Capabilities.AlignmentMask) == 0 &&
           Run("identify", &cdb, CDB6GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, INQUIRYDATABUFFERSIZE, &moved);
    if (good && inquiry->DeviceType != DIRECT_ACCESS_DEVICE) {
        printf("identify: FAILED device type %u\n", inquiry->DeviceType);
        good = FALSE;
    }
    if (good)
        printf("identify: vendor \"%.8s\", product \"%.16s\"\n", (const char*)inquiry->VendorId,
               (const char*)inquiry->ProductId);

    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    cdb.CDB6INQUIRY3.EnableVitalProductData = 1;
    cdb.CDB6INQUIRY3.PageCode = VPD_DEVICE_IDENTIFIERS;
    /* 255 is the most that fits in this one-byte field. */
    cdb.CDB6INQUIRY3.AllocationLength = 255;
    /* Testing good first keeps a failed first INQUIRY from sending a second command. */
    good = good && Run("identify", &cdb, CDB6GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, 255, &moved);
    if (good && (page->PageCode != VPD_DEVICE_IDENTIFIERS || moved < sizeof(VPD_IDENTIFICATION_PAGE))) {
        printf("identify: FAILED page 0x%02x, %lu bytes\n", page->PageCode, (unsigned long)moved);
        good = FALSE;
    }
    /* The descriptors the page says it has, as far as they came. */
    end = good ? moved - sizeof(VPD_IDENTIFICATION_PAGE) : 0;
    /* Takes the smaller of what arrived and what the page claims. With 4 header bytes, 255 bytes
       moved leave 251, and a PageLength of 12 cuts that to 12. */
    if (end > page->PageLength)
        end = page->PageLength;
    /* The condition makes sure a whole descriptor header lies within end before its fields are
       read. */
    for (at = 0; at + sizeof(VPD_IDENTIFICATION_DESCRIPTOR) <= end;) {
        PVPD_IDENTIFICATION_DESCRIPTOR id = (PVPD_IDENTIFICATION_DESCRIPTOR)(page->Descriptors + at);
        count++;
        if (id->IdentifierType == VpdIdentifierTypeFCPHName && id->Association == VpdAssocDevice &&
            id->CodeSet == VpdCodeSetBinary)
            naa++;
        /* Steps over the header and its identifier: a 4-byte header with an 8-byte name moves at
           by 12. A zero IdentifierLength still advances by the header, so the loop ends. */
        at += sizeof(VPD_IDENTIFICATION_DESCRIPTOR) + id->IdentifierLength;
    }
    if (good) {
        /* One descriptor of any kind is enough to pass; the NAA count is printed for information. */
        good = count > 0;
        printf("identify: %s %lu descriptor(s), %lu NAA name(s) of the device\n", good ? "ok" : "FAILED",
               (unsigned long)count, (unsigned long)naa);
    }
    VirtualFree(data, 0, MEM_RELEASE);
    return good;
}

/* ------------------------------------------------------------------------
 * READ CAPACITY (10) and (16): the same disk, the (16) form past 2^32
 * blocks. */

static BOOL StepCapacity(void) {
    CDB cdb;
    PUCHAR data = Buffer(4096);
    PREAD_CAPACITY_DATA capacity10 = (PREAD_CAPACITY_DATA)data;
    /* Placed 64 bytes further into the page, so that the (10) answer survives the second command
       and the two can be compared. */
    PREAD_CAPACITY_DATA_EX capacity16 = (PREAD_CAPACITY_DATA_EX)(data + 64);
    ULONG last10 = 0;
    LARGE_INTEGER last16;
    __int64* lastBlock = &last16.QuadPart;
    unsigned __int64 bytes = 0;
    BOOL good;

    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB10.OperationCode = SCSIOP_READ_CAPACITY;
    good = Run("capacity", &cdb, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data, sizeof(READ_CAPACITY_DATA),
               NULL);
    if (good)
        last10 = _byteswap_ulong(capacity10->LogicalBlockAddress);

    ZeroMemory(&cdb, sizeof(cdb));
    cdb.READ_CAPACITY16.OperationCode = SCSIOP_READ_CAPACITY16;
    cdb.READ_CAPACITY16.ServiceAction = SERVICE_ACTION_READ_CAPACITY16;
    /* BlockCount is big-endian, so a length below 256 goes into its last byte. */
    cdb.READ_CAPACITY16.BlockCount[3] = sizeof(READ_CAPACITY_DATA_EX); /* the allocation length */
    good = good && Run("capacity", &cdb, CDB16GENERIC_LENGTH, SCSI_IOCTL_DATA_IN, data + 64,
                       sizeof(READ_CAPACITY_DATA_EX), NULL);
    /* The disk reports the address of its last block, so the count is one more: a last block of
       0x3FFFFF means 4194304 blocks, or 2 GiB at 512 bytes each. The (10) form must agree in block
       length and, unless it answered all ones, in count. */
    if (good) {
        *lastBlock = (__int64)_byteswap_uint64((ULONGLONG)capacity16->LogicalBlockAddress.QuadPart);
        BlockLength = _byteswap_ulong(capacity16->BytesPerBlock);
        Blocks = (ULONGLONG)last16.QuadPart + 1;
        BytesOf(Blocks, BlockLength, &bytes);
        /* READ CAPACITY(10) says all ones when the last block is past its field. */
        good = BlockLength == _byteswap_ulong(capacity10->BytesPerBlock) && BlockLength >= 512 &&
               (last10 == 0xFFFFFFFFUL ? Blocks > 0xFFFFFFFFULL : (ULONGLONG)last10 + 1 == Blocks);
        printf("capacity: %s %llu blocks of %lu bytes, %llu bytes\n", good ? "ok" : "FAILED", Blocks,
               (unsigned long)BlockLength, bytes);
    }
    VirtualFree(data, 0, MEM_RELEASE);
    return good;
}

/* ------------------------------------------------------------------------
 * Blocks written with WRITE(10), then read back by READ(6), (10) and (16)
 * all at once, each request collected as it completes. The transfers are
 * as large as the adapter takes, up to 64 KiB. */

static BOOL StepQueue(void) {
    REQUEST requests[QUEUE_DEPTH];
    LPOVERLAPPED pending[QUEUE_DEPTH]; /* those not collected yet, and their events */
    HANDLE events[QUEUE_DEPTH];
    DWORD outstanding = 0;
    ULONG transfer = Capabilities.MaximumTransferLength < 65536 ? Capabilities.MaximumTransferLength : 65536;
    ULONG blocks, i, j, started = 0, collected = 0;
    const ULONG first = 0x1000; /* within READ(6)'s 21 bits */
    PUCHAR written;
    CDB cdb;
    BOOL good = TRUE;

    if (BlockLength == 0 && !StepCapacity())
        return FALSE;
    /* Rounds down to whole blocks: 65536 bytes make 128 blocks of 512 or 16 of 4096. */
    blocks = transfer / BlockLength;
    if (blocks > 255)
        blocks = 255; /* READ(6) moves at most 255 here */
    /* Recomputed so that the byte length given to the driver matches the block count in the CDB. */
    transfer = blocks * BlockLength;
    written = Buffer(transfer);
    /* The factor 29 alone would repeat every 256 bytes. Adding i >> 9 shifts the pattern by one
       for each 512 bytes, so a read of the wrong sector shows: byte 0 is 0 and byte 512 is 1. */
    for (i = 0; i < transfer; i++)
        written[i] = (UCHAR)(i * 29 + (i >> 9));
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.CDB10.OperationCode = SCSIOP_WRITE;
    /* Writes through the first of four adjacent byte fields and fills them all. */
    PutBigEndian32(&cdb.CDB10.LogicalBlockByte0, first);
    cdb.CDB10.TransferBlocksMsb = (UCHAR)(blocks >> 8);
    cdb.CDB10.TransferBlocksLsb = (UCHAR)blocks;
    if (!Run("queue", &cdb, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_OUT, written, transfer, NULL)) {
        VirtualFree(written, 0, MEM_RELEASE);
        return FALSE;
    }

    ZeroMemory(requests, sizeof(requests));
    for (i = 0; i < ARRAYSIZE(requests) && good; i++) {
        ZeroMemory(&cdb, sizeof(cdb));
        switch (i % 3) {
        case 0:
            cdb.CDB6READWRITE.OperationCode = SCSIOP_READ6;
            /* READ(6) splits its 21-bit address into 5, 8 and 8 bits; 0x1000 becomes 00, 10, 00. */
            cdb.CDB6READWRITE.LogicalBlockMsb1 = (UCHAR)((first >> 16) & 0x1F);
            cdb.CDB6READWRITE.LogicalBlockMsb0 = (UCHAR)(first >> 8);
            cdb.CDB6READWRITE.LogicalBlockLsb = (UCHAR)first;
            cdb.CDB6READWRITE.TransferBlocks = (UCHAR)blocks;
            break;
        case 1:
            cdb.CDB10.OperationCode = SCSIOP_READ;
            PutBigEndian32(&cdb.CDB10.LogicalBlockByte0, first);
            cdb.CDB10.TransferBlocksMsb = (UCHAR)(blocks >> 8);
            cdb.CDB10.TransferBlocksLsb = (UCHAR)blocks;
            break;
        default:
            cdb.CDB16.OperationCode = SCSIOP_READ16;
            PutBigEndian64(cdb.CDB16.LogicalBlock, first);
            PutBigEndian32(cdb.CDB16.TransferLength, blocks);
            break;
        }
        /* A buffer of its own for each request, since the reads overlap in time and are checked
           separately. */
        Prepare(&requests[i], &cdb,
                i % 3 == 0   ? CDB6GENERIC_LENGTH
                : i % 3 == 1 ? CDB10GENERIC_LENGTH
                             : CDB16GENERIC_LENGTH,
                SCSI_IOCTL_DATA_IN, Buffer(transfer), transfer);
        requests[i].Number = i;
        /* A failed start ends the loop, but the requests already started are still collected
           below. */
        if (!Start(&requests[i])) {
            good = Failed("queue", "start");
            break;
        }
        started++;
        /* pending and events run in parallel: index j names the same request in both, and the
           first outstanding entries are always the live ones. */
        pending[outstanding] = &requests[i].Overlapped;
        events[outstanding++] = requests[i].Overlapped.hEvent;
    }

    /* Whichever is done first: its OVERLAPPED leads back to its request. */
    while (outstanding > 0) {
        /* FALSE wakes on any one event. The index it returns is not needed, as the scan below
           picks up whatever has completed by then. */
        if (WaitForMultipleObjects(outstanding, events, FALSE, INFINITE) == WAIT_FAILED) {
            good = Failed("queue", "wait");
            break;
        }
        /* j advances only past requests still running. After a removal the former last entry sits
           in slot j and has to be looked at next: with six outstanding and slot 1 done, entry 5
           moves to slot 1. */
        for (j = 0; j < outstanding;) {
            PREQUEST r = CONTAINING_RECORD(pending[j], REQUEST, Overlapped);
            if (!HasOverlappedIoCompleted(pending[j])) {
                j++;
                continue;
            }
            /* The entry leaves both arrays before Finish closes its event, so the next wait never
               sees a closed handle. r was taken from the slot before it is overwritten. */
            pending[j] = pending[--outstanding];
            events[j] = events[outstanding];
            collected++;
            /* Finish stands on the left so that it runs, and closes the event, even after an
               earlier failure. */
            good = Finish(r, "queue") && good;
            if (r->Sptd.DataTransferLength != transfer || memcmp(r->Data, written, transfer) != 0) {
                printf("queue: FAILED request %lu read %lu bytes, not what was written\n",
                       (unsigned long)r->Number, (unsigned long)r->Sptd.DataTransferLength);
                good = FALSE;
            }
        }
    }
    /* Data buffers are released only when nothing is outstanding, because a running read could
       still write into them. */
    for (i = 0; i < started && outstanding == 0; i++)
        VirtualFree(requests[i].Data, 0, MEM_RELEASE);
    VirtualFree(written, 0, MEM_RELEASE);
    /* Counting against the full array also catches the case where fewer requests were started. */
    good = good && collected == ARRAYSIZE(requests);
    if (good)
        printf("queue: ok %lu reads of %lu blocks in flight, each collected by its OVERLAPPED\n",
               (unsigned long)collected, (unsigned long)blocks);
    return good;
}

static BOOL StepSync(void) {
    CDB cdb;
    /* The zeroed address and block count ask for everything from block 0 to the end of the disk.
       The command carries no data, hence the null buffer. */
    ZeroMemory(&cdb, sizeof(cdb));
    cdb.SYNCHRONIZE_CACHE10.OperationCode = SCSIOP_SYNCHRONIZE_CACHE;
    if (!Run("sync", &cdb, CDB10GENERIC_LENGTH, SCSI_IOCTL_DATA_UNSPECIFIED, NULL, 0, NULL))
        return FALSE;
    printf("sync: ok\n");
    return TRUE;
}

/* ------------------------------------------------------------------------
 * A long read cancelled as soon as it is started ends aborted (or, had it
 * been quicker, done); the handle goes on working after it. */

static BOOL StepCancel(void) {
    PUCHAR data = Buffer(CANCEL_BYTES);
    OVERLAPPED overlapped;
    DWORD done = 0;
    int tries, aborted = 0, whole = 0;
    BOOL good = TRUE;

    /* Whether the cancel or the read wins is a race, so the attempt is repeated until one read
       ends aborted or the tries run out. */
    for (tries = 0; tries < CANCEL_TRIES && aborted == 0 && good; tries++) {
        ZeroMemory(&overlapped, sizeof(overlapped));
        if (ReadFile(Drive, data, CANCEL_BYTES, NULL, &overlapped) || GetLastError() != ERROR_IO_PENDING) {
            good = Failed("cancel", "read");
            break;
        }
        /* ERROR_NOT_FOUND means the read had already finished, which is no failure here. */
        if (!CancelIoEx(Drive, &overlapped) && GetLastError() != ERROR_NOT_FOUND)
            good = Failed("cancel", "CancelIoEx");
        /* The cancel is just a request. The buffer and the OVERLAPPED stay in use until this wait
           returns, so it must come before either is used again. */
        if (GetOverlappedResult(Drive, &overlapped, &done, TRUE)) {
            whole++;
            good = good && done == CANCEL_BYTES;
        } else if (GetLastError() == ERROR_OPERATION_ABORTED) {
            aborted++;
            good = good && HasOverlappedIoCompleted(&overlapped);
        } else {
            good = Failed("cancel", "result");
        }
    }
    /* CancelIo takes this thread's requests; nothing is left for CancelIoEx. */
    ZeroMemory(&overlapped, sizeof(overlapped));
    if (good && !ReadFile(Drive, data, CANCEL_BYTES, NULL, &overlapped) &&
        GetLastError() == ERROR_IO_PENDING) {
        good = CancelIo(Drive);
        /* Either ending is accepted, aborted or complete; any other error fails the step. */
        if (!GetOverlappedResult(Drive, &overlapped, &done, TRUE) &&
            GetLastError() != ERROR_OPERATION_ABORTED)
            good = Failed("cancel", "CancelIo");
        /* A null OVERLAPPED addresses every request on the handle, so ERROR_NOT_FOUND confirms
           that none remains. */
        if (CancelIoEx(Drive, NULL) || GetLastError() != ERROR_NOT_FOUND)
            good = Failed("cancel", "nothing left");
    }
    VirtualFree(data, 0, MEM_RELEASE);
    /* Fifty reads that all outran their cancel prove nothing about cancelling, so that counts as a
       failure. */
    if (good && aborted == 0) {
        printf("cancel: FAILED %d reads done before their cancel\n", whole);
        return FALSE;
    }
    if (good)
        printf("cancel: ok a read of %d bytes ended aborted\n", CANCEL_BYTES);
    /* Sends one more command on the same handle to show that it still works, which also prints a
       sync line. */
    return good && StepSync();
}

/* ------------------------------------------------------------------------ */

int main(int argc, char** argv) {
    static const struct {
        const char* Name;
        BOOL (*Step)(void);
    } steps[] = {
        {"capabilities", StepCapabilities},
        {"identify", StepIdentify},
        {"capacity", StepCapacity},
        {"queue", StepQueue},
        {"sync", StepSync},
        {"cancel", StepCancel},
    };
    int i;
    size_t s;
    BOOL good = TRUE;
    if (argc < 3) {
        fprintf(stderr, "usage: %s DRIVE STEP...\n", argv[0]);
        return 2;
    }
    /* The overlapped flag is what lets StepQueue keep several requests in flight on this one
       handle. */
    Drive = CreateFile(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (Drive == INVALID_HANDLE_VALUE) {
        Failed("open", argv[1]);
        return 1;
    }
    for (i = 2; i < argc; i++) {
        /* The empty loop leaves s at the matching entry, or at _countof(steps) when the name is
           unknown. */
        for (s = 0; s < _countof(steps) && strcmp(steps[s].Name, argv[i]) != 0; s++) {
        }
        if (s == _countof(steps)) {
            printf("%s: FAILED no such step\n", argv[i]);
            good = FALSE;
        } else {
            /* The step is called on the left of &&, so later steps run even after one has failed,
               and good remembers the failure. */
            good = steps[s].Step() && good;
        }
    }
    CloseHandle(Drive);
    return good ? 0 : 1;
}

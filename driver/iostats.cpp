// OstrelDSM: I/O statistics.  Classifies requests and counts them per disk
// (under the disk's lock, held by the callers) and per adapter (interlocked:
// the paths of many disks share an adapter), and keeps the per-path
// accounting the load-balance policies read.  Runs at up to dispatch level.
#include "iostats.h"

#include <scsi.h>

#include "trace.h"

namespace {

// Device types (control code >> 16) whose requests are SCSI commands.
constexpr ULONG kControllerDeviceType = 0x04;
constexpr ULONG kMassStorageDeviceType = 0x2D;

ULONG GmpClassOfCdb(UCHAR OperationCode, ULONG TransferLength, PULONG Length) {
    // READ/WRITE(16) are not counted as reads and writes here, though the
    // path accounting counts them: the statistics keep the commands of the
    // block road they were made for.
    switch (OperationCode) {
    case SCSIOP_READ6:
    case SCSIOP_READ:
        *Length = TransferLength;
        return GM_CLASS_READ;
    case SCSIOP_WRITE6:
    case SCSIOP_WRITE:
        *Length = TransferLength;
        return GM_CLASS_WRITE;
    default:
        return GM_CLASS_OTHER_SCSI;
    }
}

ULONG GmpClassOfDeviceControl(PIRP Irp, PIO_STACK_LOCATION Stack, PULONG Length) {
    const ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
        // Both blocks carry the length and the CDB at the same offsets; read
        // them only when the caller sent a whole block.
        static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) ==
                          offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) &&
                      offsetof(SCSI_PASS_THROUGH, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) &&
                      sizeof(SCSI_PASS_THROUGH) == sizeof(SCSI_PASS_THROUGH_DIRECT));
        const auto* block = static_cast<const SCSI_PASS_THROUGH*>(Irp->AssociatedIrp.SystemBuffer);
        if (block == NULL || Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(SCSI_PASS_THROUGH))
            return GM_CLASS_OTHER_SCSI;
        return GmpClassOfCdb(block->Cdb[0], block->DataTransferLength, Length);
    }
    const ULONG deviceType = code >> 16;
    if (deviceType == kControllerDeviceType || deviceType == kMassStorageDeviceType)
        return GM_CLASS_OTHER_SCSI;
    return GM_CLASS_NOT_SCSI;
}

ULONG GmpClassOfSrb(PSCSI_REQUEST_BLOCK Srb, PULONG Length) {
    if (Srb == NULL || Srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return GM_CLASS_NOT_SCSI;
    return GmpClassOfCdb(Srb->Cdb[0], Srb->DataTransferLength, Length);
}

// Raises a maximum shared without a lock to Value when Value is larger.
VOID GmpInterlockedRaise(uint32_t* Maximum, ULONG Value) {
    auto* counter = reinterpret_cast<volatile LONG*>(Maximum);
    LONG seen = ReadNoFence(counter);
    while ((ULONG)seen < Value) {
        LONG previous = InterlockedCompareExchange(counter, (LONG)Value, seen);
        if (previous == seen)
            return;
        seen = previous;
    }
}

inline volatile LONG* GmpShared(uint32_t* Counter) {
    return reinterpret_cast<volatile LONG*>(Counter);
}

} // namespace

ULONG GmSizeClass(ULONG Length) {
    if (Length <= 512)
        return 0;
    if (Length <= 4096)
        return 1;
    if (Length <= 16384)
        return 2;
    if (Length <= 65536)
        return 3;
    return 4;
}
static_assert(DD_SIZE_CLASSES == 5);

ULONG GmClassifyRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PULONG Length) {
    *Length = 0;
    if (Irp == NULL)
        return GmpClassOfSrb(Srb, Length);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        *Length = stack->Parameters.Read.Length;
        return GM_CLASS_READ;
    case IRP_MJ_WRITE:
        *Length = stack->Parameters.Write.Length;
        return GM_CLASS_WRITE;
    case IRP_MJ_DEVICE_CONTROL:
        return GmpClassOfDeviceControl(Irp, stack, Length);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return GmpClassOfSrb(Srb, Length);
    default:
        return GM_CLASS_NOT_SCSI;
    }
}

VOID GmUpdateStatsB(PDsmContext, PMPDISK Disk, ULONG Slot, ULONG Class, ULONG Length) {
    if (Slot >= GM_MAX_PATHS) {
        GM_TRACE(DL_IO_ERR, "GmUpdateStatsB(%d): Invalid PathPath-%d, ", __LINE__, Slot);
        return;
    }
    if (Class != GM_CLASS_READ && Class != GM_CLASS_WRITE)
        return;
    const ULONG blocks = Length >> GM_BLOCK_SHIFT;
    DD_IO_STATS* stats = &Disk->Stats;
    if (Class == GM_CLASS_READ) {
        stats->total_read_io++;
        stats->active_read_io++;
        stats->total_read_sector += blocks;
        stats->active_read_sector += blocks;
    } else {
        stats->total_write_io++;
        stats->active_write_io++;
        stats->total_write_sector += blocks;
        stats->active_write_sector += blocks;
    }
    const ULONG activeIo = stats->active_read_io + stats->active_write_io;
    if (activeIo > stats->max_active_io)
        stats->max_active_io = activeIo;
    const ULONG activeBlocks = stats->active_read_sector + stats->active_write_sector;
    if (activeBlocks > stats->max_active_sector)
        stats->max_active_sector = activeBlocks;
    Disk->SizeHistogram[GmSizeClass(Length)]++;

    PPathInfo path = GmSlotPath(Disk, Slot);
    if (path == NULL || path->Adapter == NULL)
        return;
    DD_IO_STATS* shared = &path->Adapter->Stats;
    // The totals go to this processor's slot; only the active counts, which
    // the policies weigh, are one counter for every processor.
    GM_ADAPTER_SLOT* slot = GmAdapterSlot(path->Adapter);
    if (Class == GM_CLASS_READ) {
        InterlockedIncrement(&slot->TotalReadIo);
        InterlockedIncrement(GmpShared(&shared->active_read_io));
        InterlockedExchangeAdd(&slot->TotalReadSector, (LONG)blocks);
        InterlockedExchangeAdd(GmpShared(&shared->active_read_sector), (LONG)blocks);
    } else {
        InterlockedIncrement(&slot->TotalWriteIo);
        InterlockedIncrement(GmpShared(&shared->active_write_io));
        InterlockedExchangeAdd(&slot->TotalWriteSector, (LONG)blocks);
        InterlockedExchangeAdd(GmpShared(&shared->active_write_sector), (LONG)blocks);
    }
    GmpInterlockedRaise(&shared->max_active_io, (ULONG)ReadNoFence(GmpShared(&shared->active_read_io)) +
                                                    (ULONG)ReadNoFence(GmpShared(&shared->active_write_io)));
    GmpInterlockedRaise(&shared->max_active_sector,
                        (ULONG)ReadNoFence(GmpShared(&shared->active_read_sector)) +
                            (ULONG)ReadNoFence(GmpShared(&shared->active_write_sector)));
}

namespace {

// The disk's outstanding counts of a completed read or write go down.  They
// are taken down whether or not the slot still holds its path, as they were
// raised: otherwise a path leaving with requests outstanding would leave
// them raised for good.
VOID GmpCountDiskCompletion(PMPDISK Disk, ULONG Class, ULONG Blocks) {
    DD_IO_STATS* stats = &Disk->Stats;
    uint32_t* io = Class == GM_CLASS_READ ? &stats->active_read_io : &stats->active_write_io;
    uint32_t* sectors = Class == GM_CLASS_READ ? &stats->active_read_sector : &stats->active_write_sector;
    *io = *io > 0 ? *io - 1 : 0;
    *sectors = *sectors > Blocks ? *sectors - Blocks : 0;
}

VOID GmpCountAdapterCompletion(PadapterInfo Adapter, ULONG Class, ULONG Blocks) {
    DD_IO_STATS* shared = &Adapter->Stats;
    GmInterlockedSubtractUnsigned(
        GmpShared(Class == GM_CLASS_READ ? &shared->active_read_io : &shared->active_write_io), 1);
    GmInterlockedSubtractUnsigned(
        GmpShared(Class == GM_CLASS_READ ? &shared->active_read_sector : &shared->active_write_sector),
        Blocks);
}

// The adapter of a number, or NULL.  Adapters stay in the driver's table
// until unload, so a number kept by a request names the same record at its
// completion.
PadapterInfo GmpAdapterOfNumber(PDsmContext Context, LONG Number) {
    if (Context == NULL || Number < 0 || (ULONG)Number >= GM_MAX_ADAPTERS)
        return NULL;
    return Context->AdapterTable[Number];
}

} // namespace

ULONG GmAdapterSelectCount(const adapterInfo* Adapter) {
    ULONG sum = (ULONG)ReadNoFence(&Adapter->SelectCount);
    for (const GM_ADAPTER_SLOT& slot : Adapter->Slots)
        sum += (ULONG)ReadNoFence(&slot.SelectCount);
    return sum;
}

VOID GmSubtractAdapterSelects(PadapterInfo Adapter, ULONG Amount) {
    // The base may go below zero: only the sum with the slots is a count.
    // Selections made meanwhile stay counted, as they did with one counter.
    const ULONG now = GmAdapterSelectCount(Adapter);
    InterlockedExchangeAdd(&Adapter->SelectCount, -(LONG)(Amount < now ? Amount : now));
}

VOID GmAdapterStats(const adapterInfo* Adapter, DD_IO_STATS* Stats) {
    *Stats = Adapter->Stats;
    for (const GM_ADAPTER_SLOT& slot : Adapter->Slots) {
        Stats->total_read_io += (ULONG)ReadNoFence(&slot.TotalReadIo);
        Stats->total_write_io += (ULONG)ReadNoFence(&slot.TotalWriteIo);
        Stats->total_read_sector += (ULONG)ReadNoFence(&slot.TotalReadSector);
        Stats->total_write_sector += (ULONG)ReadNoFence(&slot.TotalWriteSector);
    }
}

VOID GmUpdateStatsC(PDsmContext, PMPDISK Disk, ULONG Slot, ULONG Class, ULONG Length) {
    if (Slot >= GM_MAX_PATHS) {
        GM_TRACE(DL_IO_ERR, "GmUpdateStatsC(%d): Invalid PathPath-%d, ", __LINE__, Slot);
        return;
    }
    if (Class != GM_CLASS_READ && Class != GM_CLASS_WRITE)
        return;
    const ULONG blocks = Length >> GM_BLOCK_SHIFT;
    GmpCountDiskCompletion(Disk, Class, blocks);
    PPathInfo path = GmSlotPath(Disk, Slot);
    if (path != NULL && path->Adapter != NULL)
        GmpCountAdapterCompletion(path->Adapter, Class, blocks);
}

VOID GmCountRequestDispatch(PMPDISK Disk, ULONG Slot, PRequestContext Request) {
    // A request without a context is never counted complete, so it is not
    // counted at dispatch either.
    if (Request == NULL)
        return;
    GmCountRequestCompletion(Disk, Request);
    GmUpdateStatsB(Request->Context, Disk, Slot, Request->RequestClass, Request->TransferLength);
    // The adapter GmUpdateStatsB counted on is the slot's path's.
    const PathInfo* path = GmSlotPath(Disk, Slot);
    Request->CountedAdapter = path != NULL && path->Adapter != NULL ? path->AdapterIndex : -1;
    Request->DispatchCounted = Slot < GM_MAX_PATHS ? 1 : 0;
}

VOID GmCountRequestCompletion(PMPDISK Disk, PRequestContext Request) {
    if (Request == NULL || !Request->DispatchCounted)
        return;
    Request->DispatchCounted = 0;
    const ULONG requestClass = Request->RequestClass;
    if (requestClass != GM_CLASS_READ && requestClass != GM_CLASS_WRITE)
        return;
    const ULONG blocks = Request->TransferLength >> GM_BLOCK_SHIFT;
    GmpCountDiskCompletion(Disk, requestClass, blocks);
    // On the adapter the dispatch counted on, not on whatever record the
    // slot holds now: the path may have left its slot or the slot another
    // path taken it, and a count left raised would weigh that adapter down
    // under Least I/O and Weight for good.
    PadapterInfo adapter = GmpAdapterOfNumber(Request->Context, Request->CountedAdapter);
    if (adapter != NULL)
        GmpCountAdapterCompletion(adapter, requestClass, blocks);
}

// ---------------------------------------------------------------------------
// Path accounting

volatile LONG gGmPerfCollection = 0;

namespace {

// Whether the SRB is a READ or WRITE (10) or (16), the commands the path
// accounting follows; *Write tells which.
BOOLEAN GmpIsAccountedTransfer(PSCSI_REQUEST_BLOCK Srb, PBOOLEAN Write) {
    *Write = FALSE;
    if (Srb == NULL || Srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return FALSE;
    switch (Srb->Cdb[0]) {
    case SCSIOP_READ:
    case SCSIOP_READ16:
        return TRUE;
    case SCSIOP_WRITE:
    case SCSIOP_WRITE16:
        *Write = TRUE;
        return TRUE;
    default:
        return FALSE;
    }
}

ULONG GmpSecondsNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    ULONG seconds = 0;
    RtlTimeToSecondsSince1970(&now, &seconds);
    return seconds;
}

} // namespace

VOID GmStartIoAccounting(PPathInfo Path, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request) {
    if (Path == NULL || Request == NULL)
        return;
    // A retry starts while its earlier attempt is still counted.
    if (Request->AccountedPath != NULL)
        GmEndIoAccounting(NULL, Srb, Request);
    if (Path->Group != NULL)
        InterlockedIncrement(&Path->Group->OutstandingCount);
    BOOLEAN write;
    ULONG bytes = 0;
    Request->StartSeconds = 0;
    if (GmpIsAccountedTransfer(Srb, &write)) {
        if (ReadNoFence(&gGmPerfCollection) != 0) {
            Request->StartSeconds = GmpSecondsNow();
            InterlockedIncrement(
                reinterpret_cast<volatile LONG*>(write ? &Path->PerfWrites : &Path->PerfReads));
        }
        bytes = Srb->DataTransferLength;
        InterlockedExchangeAdd64(&Path->OutstandingBytes, bytes);
    }
    Request->AccountedBytes = bytes;
    InterlockedIncrement(&Path->OutstandingCount);
    const LONGLONG now = KeQueryPerformanceCounter(NULL).QuadPart;
    Request->StartTime = now;
    InterlockedExchangeAdd64(&Path->StartTimeSum, now);
    Request->AccountedPath = Path;
}

VOID GmEndIoAccounting(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request) {
    if (Request == NULL || Request->AccountedPath == NULL)
        return;
    PPathInfo path = Request->AccountedPath;
    BOOLEAN write;
    if (GmpIsAccountedTransfer(Srb, &write) && Irp != NULL && ReadNoFence(&gGmPerfCollection) != 0) {
        Request->EndSeconds = GmpSecondsNow();
        if (Request->StartSeconds != 0 && Request->EndSeconds > Request->StartSeconds) {
            const ULONGLONG rate = Irp->IoStatus.Information / (Request->EndSeconds - Request->StartSeconds);
            // Read by the counters request while other requests end: written whole.
            InterlockedExchange64(reinterpret_cast<volatile LONGLONG*>(write ? &path->PerfWriteBytesPerSec
                                                                             : &path->PerfReadBytesPerSec),
                                  (LONGLONG)rate);
        }
    }
    if (path->Group != NULL)
        GmInterlockedSubtractSigned<LONG>(&path->Group->OutstandingCount, 1);
    GmInterlockedSubtractSigned<LONG>(&path->OutstandingCount, 1);
    GmInterlockedSubtractSigned<LONGLONG>(&path->StartTimeSum, Request->StartTime);
    GmInterlockedSubtractSigned<LONGLONG>(&path->OutstandingBytes, Request->AccountedBytes);
    Request->AccountedPath = NULL;
    Request->AccountedBytes = 0;
}

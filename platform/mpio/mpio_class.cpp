// The disk class above each pseudo-disk (\Device\HarddiskN\DR0, linked as
// \??\PhysicalDriveN): the disk number, block reads and writes turned into
// SRBs, the disk's size and geometry, and every other request passed on to
// the pseudo-disk.
//
// The disk class's own choices:
// - The block size and capacity come from READ CAPACITY(10), or
//   READ CAPACITY(16) when the LUN has 2^32 blocks or more, sent through the
//   pseudo-disk (so through the module) at the first block request or size
//   query, and kept for the life of the disk.  A failed query fails that
//   request and is tried again at the next.
// - A read or write must start and end on a block boundary and lie inside
//   the disk; anything else is refused with STATUS_INVALID_PARAMETER before
//   a block moves.  A zero-length request succeeds at once.
// - A request is split into SRBs of at most Options::maxTransferBytes, sent
//   one after the other; READ(10)/WRITE(10) unless a block of the SRB lies
//   at or beyond 2^32, or it moves more than 65535 blocks, which take
//   READ(16)/WRITE(16).
// - A request ends with the bytes moved, or at the first failed SRB with
//   that SRB's failure as an NTSTATUS and the bytes moved before it.
// - The SRBs are sent and waited for at PASSIVE_LEVEL: in the caller's
//   thread, or on the disk class's own thread when a request arrives higher.
// - IOCTL_DISK_GET_DRIVE_GEOMETRY(_EX) answers 255 heads and 63 sectors per
//   track, as disk classes do for SCSI disks; the _EX form answers the
//   geometry and the size only (no partition or detection information).
// - IOCTL_STORAGE_PERSISTENT_RESERVE_IN / _OUT become one PERSISTENT RESERVE
//   IN / OUT SRB (10-byte CDB) sent through the pseudo-disk, so the module
//   gets a cluster's persistent-reservation requests as SRBs whichever way
//   they were sent.  The command is checked first: an input shorter than
//   PERSISTENT_RESERVE_COMMAND is STATUS_INFO_LENGTH_MISMATCH; a Version
//   that is not its size, a PR IN output shorter than AllocationLength, or a
//   PR OUT whose Size does not cover the 24-byte parameter list or runs past
//   the input is STATUS_INVALID_PARAMETER; nothing is sent then.  PR IN
//   answers the bytes the SRB moved; PR OUT answers none.
// - IOCTL_STORAGE_QUERY_PROPERTY for the device, adapter, device id and
//   access alignment descriptors is answered by the disk class from what
//   the disk's first path answered when the disk was made (the LUN's
//   descriptors are the same on every path; the adapter's are the first
//   path's adapter's), so it does not depend on which paths work.  Any other
//   property, or one that path did not answer, goes down like the requests
//   below.
// - Every SCSI pass-through form (IOCTL_SCSI_PASS_THROUGH, _DIRECT, _EX and
//   _DIRECT_EX) goes to the pseudo-disk as it came, like any request the
//   disk class does not answer; MPIO hands it to the module, whose
//   categorization sends it down the path it picks, the one request on that
//   path's LUN device.  So the _EX forms' address is not looked at (the
//   path's device is the nexus), and a DIRECT buffer is the caller's own,
//   checked against that path's adapter's alignment mask.  A request the
//   module does not take (DSM_ERROR at categorizing) fails with the
//   module's status, as any request of the pseudo-disk does.
#include "mpio_internal.h"

#include <ntdddisk.h>
#include <ntddstor.h>

#include <algorithm>

namespace simmpio {

namespace {

constexpr ULONG kTracksPerCylinder = 255;
constexpr ULONG kSectorsPerTrack = 63;
constexpr UCHAR kSenseBytes = 32;
constexpr ULONG kSrbTimeoutSeconds = 30;
// PERSISTENT RESERVE OUT's basic parameter list: reservation key, service
// action key, scope-specific address, flags and the obsolete extent length.
constexpr ULONG kProutParameterBytes = 24;
constexpr UCHAR kPrCdbBytes = 10;

void PutBe(UCHAR* at, ULONGLONG value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<UCHAR>(value);
        value >>= 8;
    }
}

ULONGLONG GetBe(const UCHAR* at, int bytes) {
    ULONGLONG value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

struct ClassSrbRequest {
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[kSenseBytes]{};
    KEVENT done;
};

NTSTATUS ClassSrbDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<ClassSrbRequest*>(context)->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A failed SRB as the disk class reports it: by its sense data when it has
// any, else by its SRB status; a request the module or port failed with
// no SRB failure keeps their status.  Anything not listed is a device error.
NTSTATUS SrbFailure(const SCSI_REQUEST_BLOCK& srb, const UCHAR* sense, NTSTATUS irpStatus) {
    const UCHAR srbStatus = SRB_STATUS(srb.SrbStatus);
    if (srbStatus == SRB_STATUS_SUCCESS || srbStatus == SRB_STATUS_PENDING)
        return NT_SUCCESS(irpStatus) ? STATUS_IO_DEVICE_ERROR : irpStatus;
    if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && srb.SenseInfoBufferLength >= 3) {
        switch (sense[2] & 0x0F) {
        case 0x02: // NOT READY
            return STATUS_DEVICE_NOT_READY;
        case 0x03: // MEDIUM ERROR
            return STATUS_DEVICE_DATA_ERROR;
        case 0x05: // ILLEGAL REQUEST
            return STATUS_INVALID_DEVICE_REQUEST;
        case 0x06: // UNIT ATTENTION
            return STATUS_VERIFY_REQUIRED;
        case 0x07: // DATA PROTECT
            return STATUS_MEDIA_WRITE_PROTECTED;
        default:
            return STATUS_IO_DEVICE_ERROR;
        }
    }
    if (srb.ScsiStatus == SCSISTAT_RESERVATION_CONFLICT || srb.ScsiStatus == SCSISTAT_BUSY ||
        srbStatus == SRB_STATUS_BUSY)
        return STATUS_DEVICE_BUSY;
    switch (srbStatus) {
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_SELECTION_TIMEOUT:
        return STATUS_DEVICE_NOT_CONNECTED;
    case SRB_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    default:
        return NT_SUCCESS(irpStatus) ? STATUS_IO_DEVICE_ERROR : irpStatus;
    }
}

} // namespace

// The disk class: answers the disk number, the size and geometry, turns
// block reads and writes into SRBs, and passes every other request to the
// pseudo-disk.
NTSTATUS Mpio::Impl::DispatchClass(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsOpenOrClose(stack->MajorFunction))
        return Complete(irp, STATUS_SUCCESS, 0);
    // Only a glance: the pseudo-disk below answers for a disk that goes meanwhile.
    if (std::atomic_ref<Disk*>(ext->disk).load(std::memory_order_relaxed) == nullptr)
        return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    bool own = stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(STORAGE_DEVICE_NUMBER))
                return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            STORAGE_DEVICE_NUMBER number = {FILE_DEVICE_DISK, ext->diskNumber, 0};
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &number, sizeof number);
            return Complete(irp, STATUS_SUCCESS, sizeof number);
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            NTSTATUS status;
            if (ClassQueryProperty(ext, irp, &status))
                return status;
            break;
        }
        case IOCTL_DISK_GET_LENGTH_INFO:
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
        case IOCTL_STORAGE_PERSISTENT_RESERVE_IN:
        case IOCTL_STORAGE_PERSISTENT_RESERVE_OUT:
            own = true;
            break;
        default:
            break;
        }
    }
    if (own) {
        // Its SRBs are waited for: at PASSIVE_LEVEL only.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            return ClassBlockIo(device, irp);
        IoMarkIrpPending(irp);
        WorkItem item{WorkItem::ClassIo};
        item.irp = irp;
        item.device = device;
        Queue(item);
        return STATUS_PENDING;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

// IOCTL_STORAGE_QUERY_PROPERTY of a property the disk keeps: answered here,
// as the port answers it (a short buffer gets the descriptor's beginning, its
// header telling the whole size).  False for any other property, which goes
// down the road.
bool Mpio::Impl::ClassQueryProperty(DeviceExtension* ext, PIRP irp, NTSTATUS* status) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        *status = Complete(irp, STATUS_INVALID_PARAMETER, 0);
        return true;
    }
    STORAGE_PROPERTY_QUERY query;
    std::memcpy(&query, buffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    // MPIO's lock shared keeps the disk; its descriptors do not change.
    std::shared_lock<SpreadSharedMutex> shared(mu);
    Disk* disk = std::atomic_ref<Disk*>(ext->disk).load(std::memory_order_relaxed);
    if (disk == nullptr)
        return false;
    auto kept = std::find_if(disk->descriptors.begin(), disk->descriptors.end(),
                             [&](const auto& d) { return d.first == query.PropertyId; });
    if (kept == disk->descriptors.end())
        return false;
    if (query.QueryType == PropertyExistsQuery) {
        *status = Complete(irp, STATUS_SUCCESS, 0);
    } else if (query.QueryType != PropertyStandardQuery) {
        *status = Complete(irp, STATUS_NOT_SUPPORTED, 0);
    } else if (outLength < sizeof(STORAGE_DESCRIPTOR_HEADER)) {
        *status = Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    } else {
        const size_t n = std::min<size_t>(kept->second.size(), outLength);
        std::memcpy(buffer, kept->second.data(), n);
        *status = Complete(irp, STATUS_SUCCESS, n);
    }
    return true;
}

// One SRB down the pseudo-disk, waited for.  PASSIVE_LEVEL.
NTSTATUS Mpio::Impl::ClassSrb(PDEVICE_OBJECT lower, UCHAR* cdb, UCHAR cdbLength, PVOID data, ULONG length,
                              bool write, ULONG* moved) {
    *moved = 0;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Waited for here, so it lives on this stack.
    ClassSrbRequest request;
    ClassSrbRequest* r = &request;
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    SCSI_REQUEST_BLOCK& srb = r->srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = cdbLength;
    std::memcpy(srb.Cdb, cdb, cdbLength);
    srb.SrbFlags = length == 0 ? 0 : write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb.SenseInfoBuffer = r->sense;
    srb.SenseInfoBufferLength = kSenseBytes;
    srb.TimeOutValue = kSrbTimeoutSeconds;
    srb.OriginalRequest = irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = &srb;
    IoSetCompletionRoutine(irp, ClassSrbDone, r, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status) && SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS) {
        *moved = srb.DataTransferLength;
        status = STATUS_SUCCESS;
    } else {
        status = SrbFailure(srb, r->sense, status);
    }
    IoFreeIrp(irp);
    return status;
}

// The block size and capacity, asked for once.  PASSIVE_LEVEL.
NTSTATUS Mpio::Impl::ClassCapacity(DeviceExtension* ext, Disk** known) {
    Disk* disk;
    {
        // MPIO's lock shared keeps the disk from going; its own lock guards
        // what the class knows of it.
        std::shared_lock<SpreadSharedMutex> shared(mu);
        disk = std::atomic_ref<Disk*>(ext->disk).load(std::memory_order_relaxed);
        if (disk == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        *known = disk;
        std::lock_guard<std::mutex> road(disk->road);
        if (disk->capacityKnown)
            return STATUS_SUCCESS;
    }
    UCHAR cdb[16] = {SCSIOP_READ_CAPACITY};
    UCHAR data[32] = {};
    ULONG moved = 0;
    NTSTATUS status = ClassSrb(ext->lower, cdb, 10, data, 8, false, &moved);
    if (!NT_SUCCESS(status))
        return status;
    if (moved < 8)
        return STATUS_IO_DEVICE_ERROR;
    ULONGLONG last = GetBe(data, 4);
    ULONG blockSize = static_cast<ULONG>(GetBe(data + 4, 4));
    if (last == 0xFFFFFFFF) {
        std::memset(cdb, 0, sizeof cdb);
        cdb[0] = SCSIOP_SERVICE_ACTION_IN16;
        cdb[1] = SERVICE_ACTION_READ_CAPACITY16;
        PutBe(cdb + 10, sizeof data, 4);
        status = ClassSrb(ext->lower, cdb, 16, data, sizeof data, false, &moved);
        if (!NT_SUCCESS(status))
            return status;
        if (moved < 12)
            return STATUS_IO_DEVICE_ERROR;
        last = GetBe(data, 8);
        blockSize = static_cast<ULONG>(GetBe(data + 8, 4));
    }
    // A block size that is not a power of two from 512 on, or a capacity
    // whose byte count does not fit 63 bits, is no disk this class serves.
    if (blockSize < 512 || (blockSize & (blockSize - 1)) != 0 || last == ~0ULL ||
        (last + 1) > static_cast<ULONGLONG>(INT64_MAX) / blockSize)
        return STATUS_IO_DEVICE_ERROR;
    RoadLock guard(*this, disk);
    disk->blockSize = blockSize;
    disk->blockCount = last + 1;
    disk->capacityKnown = true;
    return STATUS_SUCCESS;
}

// A block read or write, or a size query, from its start to its completion;
// the disk's removal waits for it.  PASSIVE_LEVEL.
NTSTATUS Mpio::Impl::ClassBlockIo(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    Disk* disk;
    {
        // The disk's removal marks it gone under MPIO's lock whole, so with
        // the lock shared the disk stays; its own lock guards the count.
        std::shared_lock<SpreadSharedMutex> shared(mu);
        disk = std::atomic_ref<Disk*>(ext->disk).load(std::memory_order_relaxed);
        if (disk == nullptr)
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        std::lock_guard<std::mutex> road(disk->road);
        if (disk->gone)
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        ++disk->classActive;
    }
    auto leave = [this, disk] {
        RoadLock guard(*this, disk);
        if (--disk->classActive == 0 && disk->gone)
            KeSetEvent(&disk->classIdle, IO_NO_INCREMENT, FALSE);
    };
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        NTSTATUS status = ClassIoctl(ext, irp);
        leave();
        return status;
    }
    NTSTATUS status = ClassTransfer(ext, irp);
    leave();
    ULONG_PTR information = irp->IoStatus.Information;
    return Complete(irp, status, information);
}

NTSTATUS Mpio::Impl::ClassTransfer(DeviceExtension* ext, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool write = stack->MajorFunction == IRP_MJ_WRITE;
    const ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
    const LONGLONG offset =
        write ? stack->Parameters.Write.ByteOffset.QuadPart : stack->Parameters.Read.ByteOffset.QuadPart;
    irp->IoStatus.Information = 0;
    Disk* disk = nullptr;
    NTSTATUS status = ClassCapacity(ext, &disk);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG blockSize = disk->blockSize;
    const ULONGLONG capacity = disk->blockCount;
    if (offset < 0 || offset % blockSize != 0 || length % blockSize != 0)
        return STATUS_INVALID_PARAMETER;
    const ULONGLONG first = static_cast<ULONGLONG>(offset) / blockSize;
    const ULONGLONG blocks = length / blockSize;
    // Written so that it cannot overflow.
    if (first > capacity || blocks > capacity - first)
        return STATUS_INVALID_PARAMETER;
    if (length == 0)
        return STATUS_SUCCESS;
    PUCHAR buffer = nullptr;
    if (irp->MdlAddress != NULL)
        buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    else
        buffer = static_cast<PUCHAR>(irp->UserBuffer);
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;

    const ULONG chunkBlocks = std::max<ULONG>(options.maxTransferBytes / blockSize, 1);
    ULONGLONG done = 0;
    while (done < blocks) {
        const ULONGLONG lba = first + done;
        const ULONG count = static_cast<ULONG>(std::min<ULONGLONG>(blocks - done, chunkBlocks));
        UCHAR cdb[16] = {};
        UCHAR cdbLength;
        if (lba + count - 1 > 0xFFFFFFFFULL || count > 0xFFFF) {
            cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
            PutBe(cdb + 2, lba, 8);
            PutBe(cdb + 10, count, 4);
            cdbLength = 16;
        } else {
            cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
            PutBe(cdb + 2, lba, 4);
            PutBe(cdb + 7, count, 2);
            cdbLength = 10;
        }
        const ULONG bytes = count * blockSize;
        ULONG moved = 0;
        status = ClassSrb(ext->lower, cdb, cdbLength, buffer + done * blockSize, bytes, write, &moved);
        if (NT_SUCCESS(status) && moved != bytes)
            status = STATUS_IO_DEVICE_ERROR; // a short transfer the SRB called a success
        if (!NT_SUCCESS(status))
            return status;
        done += count;
        irp->IoStatus.Information = static_cast<ULONG_PTR>(done * blockSize);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Mpio::Impl::ClassIoctl(DeviceExtension* ext, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_STORAGE_PERSISTENT_RESERVE_IN || code == IOCTL_STORAGE_PERSISTENT_RESERVE_OUT)
        return ClassPersistentReserve(ext, irp);
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG needed = code == IOCTL_DISK_GET_LENGTH_INFO      ? sizeof(GET_LENGTH_INFORMATION)
                         : code == IOCTL_DISK_GET_DRIVE_GEOMETRY ? sizeof(DISK_GEOMETRY)
                                                                 : offsetof(DISK_GEOMETRY_EX, Data);
    if (outLength < needed)
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    Disk* disk = nullptr;
    NTSTATUS status = ClassCapacity(ext, &disk);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    const LONGLONG size = static_cast<LONGLONG>(disk->blockCount * disk->blockSize);
    DISK_GEOMETRY geometry = {};
    geometry.Cylinders.QuadPart =
        static_cast<LONGLONG>(disk->blockCount / (kTracksPerCylinder * kSectorsPerTrack));
    geometry.MediaType = FixedMedia;
    geometry.TracksPerCylinder = kTracksPerCylinder;
    geometry.SectorsPerTrack = kSectorsPerTrack;
    geometry.BytesPerSector = disk->blockSize;
    auto* out = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (code == IOCTL_DISK_GET_LENGTH_INFO) {
        GET_LENGTH_INFORMATION info = {};
        info.Length.QuadPart = size;
        std::memcpy(out, &info, sizeof info);
    } else if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
        std::memcpy(out, &geometry, sizeof geometry);
    } else {
        std::memcpy(out + offsetof(DISK_GEOMETRY_EX, Geometry), &geometry, sizeof geometry);
        LARGE_INTEGER diskSize;
        diskSize.QuadPart = size;
        std::memcpy(out + offsetof(DISK_GEOMETRY_EX, DiskSize), &diskSize, sizeof diskSize);
    }
    return Complete(irp, STATUS_SUCCESS, needed);
}

// A persistent-reservation request as one PERSISTENT RESERVE IN or OUT SRB
// down the pseudo-disk.  PASSIVE_LEVEL.
NTSTATUS Mpio::Impl::ClassPersistentReserve(DeviceExtension* ext, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool in = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_STORAGE_PERSISTENT_RESERVE_IN;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (inLength < sizeof(PERSISTENT_RESERVE_COMMAND) || system == nullptr)
        return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    // The answer of PR IN lands in the same buffer: the command is read first.
    PERSISTENT_RESERVE_COMMAND command;
    std::memcpy(&command, system, sizeof command);
    if (command.Version != sizeof(PERSISTENT_RESERVE_COMMAND))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);

    UCHAR cdb[16] = {};
    ULONG moved = 0;
    NTSTATUS status;
    if (in) {
        const USHORT allocation = command.PR_IN.AllocationLength;
        if (outLength < allocation)
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        cdb[0] = SCSIOP_PERSISTENT_RESERVE_IN;
        cdb[1] = command.PR_IN.ServiceAction;
        PutBe(cdb + 7, allocation, 2);
        status = ClassSrb(ext->lower, cdb, kPrCdbBytes, allocation != 0 ? system : nullptr, allocation, false,
                          &moved);
        return Complete(irp, status, NT_SUCCESS(status) ? moved : 0);
    }
    constexpr ULONG kListAt = offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList);
    if (command.Size < kListAt + kProutParameterBytes || command.Size > inLength)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    UCHAR parameters[kProutParameterBytes];
    std::memcpy(parameters, system + kListAt, sizeof parameters);
    cdb[0] = SCSIOP_PERSISTENT_RESERVE_OUT;
    cdb[1] = command.PR_OUT.ServiceAction;
    cdb[2] = static_cast<UCHAR>(command.PR_OUT.Scope << 4 | command.PR_OUT.Type);
    PutBe(cdb + 5, kProutParameterBytes, 4);
    status = ClassSrb(ext->lower, cdb, kPrCdbBytes, parameters, sizeof parameters, true, &moved);
    return Complete(irp, status, 0);
}

} // namespace simmpio

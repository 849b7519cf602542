// OstrelDSM: the per-request entries MPIO calls on a multipath disk.
//
// GmCategorizeRequest says whether the driver executes a request itself
// (GmSrbDeviceControl) or refuses it.  The driver executes two requests
// itself: the SCSI address of the disk, and PS_WINDOWS_GET_LUN_ID, with
// which the driver's own disk-interface callback finds out which disk a new
// Windows disk device stands for.  Every other request is refused with
// STATUS_NOT_SUPPORTED: never sent down a path, never answered as a success.
//
// MPIO calls categorize at up to dispatch level and GmSrbDeviceControl at
// passive level; neither waits.  The DSM identifiers are the path records
// the driver handed MPIO, all of one disk.
#include "entry.h"
#include "trace.h"

namespace {

BOOLEAN GmpDsmIdsValid(const DSM_IDS* DsmIds) {
    return DsmIds != NULL && DsmIds->Count != 0 && DsmIds->IdList[0] != NULL;
}

// The disk of a valid identifier list, or NULL when its first identifier is
// no path record of a disk.
PMPDISK GmpDiskOf(const DSM_IDS* DsmIds) {
    auto path = static_cast<const PathInfo*>(DsmIds->IdList[0]);
    if (path->HeadMagic != GM_PATH_HEAD_MAGIC || path->Disk == NULL)
        return NULL;
    return path->Disk;
}

PCSTR GmpDiskName(const MPDISK* Disk) {
    return Disk != NULL ? Disk->MpdName : "";
}

// The major function of the request: the IRP's, or INTERNAL_DEVICE_CONTROL
// for an SRB that came without one.
UCHAR GmpMajorFunction(PIRP Irp) {
    return Irp != NULL ? IoGetCurrentIrpStackLocation(Irp)->MajorFunction : IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

// TRUE for a DEVICE_CONTROL request, with its control code.
BOOLEAN GmpDeviceControlCode(PIRP Irp, PULONG Code) {
    if (GmpMajorFunction(Irp) != IRP_MJ_DEVICE_CONTROL)
        return FALSE;
    *Code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    return TRUE;
}

NTSTATUS GmpInvalidRequest(VOID) {
    GM_TRACE(DL_ERR_TRC, "GmSrbDeviceControl(%d) Invalid request.", __LINE__);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// IOCTL_SCSI_GET_ADDRESS: the disk's own address (that of its first path).
NTSTATUS GmpGetAddress(PMPDISK Disk, PIRP Irp, PULONG_PTR Information) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SCSI_ADDRESS) ||
        Irp->AssociatedIrp.SystemBuffer == NULL)
        return STATUS_BUFFER_TOO_SMALL;
    SCSI_ADDRESS address;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    address = Disk->ScsiAddress;
    KeReleaseSpinLock(&Disk->Lock, irql);
    address.Length = sizeof(SCSI_ADDRESS);
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &address, sizeof(address));
    *Information = sizeof(SCSI_ADDRESS);
    return STATUS_SUCCESS;
}

// PS_WINDOWS_GET_LUN_ID: the disk record's address as the information value.
// The driver's own callback is the only sender; the address is kernel
// memory and is never handed to a caller from user mode.
NTSTATUS GmpGetLunId(PMPDISK Disk, PIRP Irp, PULONG_PTR Information) {
    if (Irp->RequestorMode != KernelMode)
        return GmpInvalidRequest();
    *Information = (ULONG_PTR)Disk;
    return STATUS_SUCCESS;
}

} // namespace

ULONG GmCategorizeRequest(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                          PVOID CurrentPath, PVOID* PathId, NTSTATUS* Status) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(CurrentPath);
    const ULONG count = DsmIds != NULL ? DsmIds->Count : 0;
    const PVOID first = count != 0 ? DsmIds->IdList[0] : NULL;
    GM_TRACE(DL_IO_TRC, "Enter GmCategorizeRequest(%d), DsmIds, DsmList %08x, Count %d, Id[0] %08x.",
             __LINE__, DsmIds, count, first);
    *PathId = NULL;
    if (!GmpDsmIdsValid(DsmIds)) {
        GM_TRACE(DL_IO_ERR, "GmCategorizeRequest(%d) invalid DsmIds, DsmList %08x, Count %d, Id[0] %08x.",
                 __LINE__, DsmIds, count, first);
        *Status = STATUS_NO_SUCH_DEVICE;
        return DSM_ERROR;
    }

    ULONG result = DSM_ERROR;
    *Status = STATUS_NOT_SUPPORTED;
    ULONG code = 0;
    if (GmpDeviceControlCode(Irp, &code) &&
        (code == IOCTL_SCSI_GET_ADDRESS || code == PS_WINDOWS_GET_LUN_ID)) {
        result = DSM_WILL_HANDLE;
        *Status = STATUS_SUCCESS;
    }
    GM_TRACE(DL_IOCTL_TRC,
             "GmCategorizeRequest(%d) %s, irp %08x, srb %08x, cdb %02x, status %08x, retvalue %d", __LINE__,
             GmpDiskName(GmpDiskOf(DsmIds)), Irp, Srb, Srb != NULL ? Srb->Cdb[0] : 0, *Status, result);
    return result;
}

NTSTATUS GmSrbDeviceControl(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                            PKEVENT Event) {
    UNREFERENCED_PARAMETER(Context);
    NTSTATUS status;
    ULONG_PTR information = 0;
    ULONG code = 0;
    PMPDISK disk = NULL;
    if (!GmpDsmIdsValid(DsmIds)) {
        GM_TRACE(DL_IO_ERR, "GmSrbDeviceControl(%d), invalid DsmIds, DsmList %08x, Count %d, Id[0] %08x.",
                 __LINE__, DsmIds, DsmIds != NULL ? DsmIds->Count : 0,
                 DsmIds != NULL && DsmIds->Count != 0 ? DsmIds->IdList[0] : NULL);
        status = STATUS_NO_SUCH_DEVICE;
    } else if ((disk = GmpDiskOf(DsmIds)) == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (!GmpDeviceControlCode(Irp, &code)) {
        status = GmpInvalidRequest();
    } else if (code == IOCTL_SCSI_GET_ADDRESS) {
        status = GmpGetAddress(disk, Irp, &information);
    } else if (code == PS_WINDOWS_GET_LUN_ID) {
        status = GmpGetLunId(disk, Irp, &information);
    } else {
        status = GmpInvalidRequest();
    }

    if (GmpMajorFunction(Irp) == IRP_MJ_INTERNAL_DEVICE_CONTROL && Srb != NULL &&
        Srb->SrbStatus == SRB_STATUS_PENDING)
        Srb->SrbStatus = SRB_STATUS_ERROR;
    if (Irp != NULL) {
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = information;
    }
    if (Event != NULL)
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    return status;
}

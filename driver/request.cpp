// OstrelDSM: the per-request entries MPIO calls on a multipath disk.
//
// GmCategorizeRequest says whether the driver executes a request itself
// (GmSrbDeviceControl) or which path carries it.  The driver executes the
// reservation commands of the cluster, TEST UNIT READY on newer systems, the
// SCSI address of the disk, pass-through requests (tried path after path),
// and PS_WINDOWS_GET_LUN_ID, with which the driver's own disk-interface
// callback finds out which disk a new Windows disk device stands for.
//
// A request sent down a path gets a completion context (GmSetCompletion)
// that follows it through its retries to GmRequestComplete.  The context
// remembers what the attempt under way counted (the path accounting and the
// dispatch statistics), so that whatever the road (success, retries on
// other paths, a failure, a request MPIO ends without a path) each counter
// goes back down exactly once.
//
// Where it runs: categorize, completion context and completion at up to
// dispatch level, allocating nothing but lookaside entries and holding the
// disk's lock briefly; GmSrbDeviceControl at passive level (its handlers
// send commands and wait).  Locks: the driver-wide lock, then a disk's;
// never the other way round.
#include "entry.h"
#include "eventlog.h"
#include "interpret.h"
#include "iostats.h"
#include "manual.h"
#include "pathselect.h"
#include "resv_cluster.h"
#include "scsicmd.h"
#include "trace.h"

#include <scsi.h>

namespace {

// Forwards of a pass-through request to one path while it answers with a
// unit attention (a reset or a changed mode page announced once).
constexpr ULONG kUnitAttentionTries = 3;
// TEST UNIT READY is answered by the driver from this operating-system code
// on (the disk class of older systems expects the port's own answer).
constexpr ULONG kTurHandledAbove = 520;
constexpr UCHAR kSenseKeyUnitAttention = 0x06;

BOOLEAN GmpDsmIdsValid(const DSM_IDS* DsmIds) {
    return DsmIds != NULL && DsmIds->Count != 0 && DsmIds->IdList[0] != NULL;
}

// TRUE for a DEVICE_CONTROL request, with its control code.
BOOLEAN GmpDeviceControlCode(PIRP Irp, PULONG Code) {
    if (GmMajorFunction(Irp) != IRP_MJ_DEVICE_CONTROL)
        return FALSE;
    *Code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    return TRUE;
}

// A TEST UNIT READY SRB the driver answers itself.
BOOLEAN GmpIsDriverTur(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    return gOSVersion > kTurHandledAbove && Srb != NULL &&
           GmMajorFunction(Irp) == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
           Srb->Function == SRB_FUNCTION_EXECUTE_SCSI && Srb->Cdb[0] == SCSIOP_TEST_UNIT_READY;
}

// TRUE when GmSrbDeviceControl executes the request.
BOOLEAN GmpDriverHandles(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    if (GmIsReservationCommand(Irp, Srb) || GmpIsDriverTur(Irp, Srb))
        return TRUE;
    ULONG code = 0;
    return GmpDeviceControlCode(Irp, &code) &&
           (code == IOCTL_SCSI_GET_ADDRESS || code == IOCTL_SCSI_PASS_THROUGH ||
            code == PS_WINDOWS_GET_LUN_ID);
}

// The completion context MPIO keeps for the SRB, when it is one of ours of
// this disk, whole.
PRequestContext GmpContextOfSrb(PSCSI_REQUEST_BLOCK Srb, PMPDISK Disk) {
    auto* request = static_cast<PRequestContext>(DsmGetContextFromSrb(Srb));
    if (request == NULL || request->HeadMagic != GM_REQUEST_HEAD_MAGIC ||
        request->TailMagic != GM_REQUEST_TAIL_MAGIC || request->Disk != Disk)
        return NULL;
    return request;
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

// The primary path of a disk under a SCSI-2 reservation, else GM_NO_PATH.
// Under the disk's lock.
ULONG GmpReservedPrimary(const MPDISK* Disk) {
    return Disk->ReserveState == DD_RESERVE_SCSI2 ? Disk->PrimaryPath : GM_NO_PATH;
}

// The path of a request MPIO is about to send, for categorize and for
// MPIO's own path choice alike: a request sent again (Request not NULL)
// keeps its retry path while that path is in a failover group, listed and
// usable; else the policy chooses, and its choice becomes the retry path.
// A request sent again starts its attempt on the path chosen.  When the
// disk is reserved through its primary path and another path was chosen,
// the failover that moves the reservation there is queued once the disk's
// lock is released.  Returns the group (NULL for none) and *Slot.  Entry
// names the caller in the traces.  Takes the disk's lock.
PFOG GmpChooseRequestPath(PDsmContext Context, PMPDISK Disk, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                          PDSM_IDS DsmIds, PRequestContext Request, PCSTR Entry, PULONG Slot) {
    PFOG group = NULL;
    ULONG slot = GM_NO_PATH;
    NTSTATUS status;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    if (Request == NULL) {
        group = GmGetPathEx(Context, Irp, Srb, DsmIds, NULL, &slot, &status);
    } else {
        const ULONG retry = Request->RetryPath;
        PPathInfo retryPath = GmSlotPath(Disk, retry);
        if (retryPath != NULL && GmIsInDsmIds(retryPath, DsmIds) && GmIsPathUsable(retryPath)) {
            slot = retry;
            group = retryPath->Group;
            GM_TRACE(DL_FAILOVER_TRC, "%s(%d) %s, srb %08x, retry Path-%d, state %d, pathId %08x.", Entry,
                     __LINE__, Disk->MpdName, Srb, slot, GmPathState(retryPath), group);
        } else {
            group = GmGetPathEx(Context, Irp, Srb, DsmIds, Request, &slot, &status);
            if (group != NULL) {
                Request->RetryPath = slot;
                GM_TRACE(DL_FAILOVER_TRC,
                         "%s(%d) %s, irp %08x, srb %08x, Path-%d not in DsmList or not usable, adjust to %d.",
                         Entry, __LINE__, Disk->MpdName, Irp, Srb, retry, slot);
            } else {
                GM_TRACE(DL_FAILOVER_TRC, "%s(%d) %s, srb %08x, Path-%d not in DsmList, no alternate path.",
                         Entry, __LINE__, Disk->MpdName, Srb, retry);
            }
        }
        if (group != NULL)
            GmDispatchAgain(Disk, slot, Srb, Request);
    }
    const ULONG primary = GmpReservedPrimary(Disk);
    KeReleaseSpinLock(&Disk->Lock, irql);
    // A disk reserved through its primary path follows the request: the
    // reservation moves to the path chosen.
    if (group != NULL && primary != GM_NO_PATH && slot != primary) {
        GM_TRACE(DL_FAILOVER_TRC, "%s(%d) %s, srb %08x, primary Path-%d not available, failover to Path-%d.",
                 Entry, __LINE__, Disk->MpdName, Srb, primary, slot);
        GmClusterFailoverAsync(Context, Disk, primary, slot);
    }
    *Slot = slot;
    return group;
}

VOID GmpTraceChosen(PMPDISK Disk, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, ULONG Slot, PFOG Group) {
    if (!GmTraceOn(DL_IOCTL_TRC))
        return;
    const PathInfo* path = GmSlotPath(Disk, Slot);
    const LONG state = path != NULL ? GmPathState(path) : PathUnknown;
    const ULONG groupId = Group != NULL ? Group->GroupId : 0;
    const UCHAR major = GmMajorFunction(Irp);
    if (major == IRP_MJ_DEVICE_CONTROL) {
        GmTraceMessage("GmCategorizeRequest(%d) %s, Irp %08xIoCtlCode %08x, Path-%d, PathId %08x-%08x.",
                       __LINE__, Disk->MpdName, Irp,
                       IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode, Slot,
                       Group, groupId);
    } else if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        GmTraceMessage("GmCategorizeRequest: %s, Irp %08x, Srb %08x, Func %02x, Cdb %02x, Path-%d, State %d, "
                       "PathId %08x-%08x.",
                       Disk->MpdName, Irp, Srb, Srb != NULL ? Srb->Function : 0,
                       Srb != NULL ? Srb->Cdb[0] : 0, Slot, state, Group, groupId);
    } else {
        GmTraceMessage(
            "GmCategorizeRequest(%d) %s, Irp %08x, Major %02x, Path-%d, State %d, PathId %08x-%08x.",
            __LINE__, Disk->MpdName, Irp, major, Slot, state, Group, groupId);
    }
}

// ---------------------------------------------------------------------------
// Pass-through

// TRUE when [Offset, Offset + Length) lies inside Size bytes; cannot overflow.
BOOLEAN GmpInside(ULONGLONG Offset, ULONGLONG Length, ULONGLONG Size) {
    return Offset <= Size && Length <= Size - Offset;
}

// The caller's block, checked before anything is forwarded: the header
// whole in both directions; the CDB no longer than its field; the sense
// area and the data area behind the header and inside the buffer that
// carries them (the sense and data-in come back in the output, data-out
// goes in the input).  The lower driver checks again; this check is what
// keeps its answer out of the header and of memory past the buffer.
NTSTATUS GmpCheckPassThrough(PIRP Irp, PSCSI_PASS_THROUGH* Block) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* spt = static_cast<PSCSI_PASS_THROUGH>(Irp->AssociatedIrp.SystemBuffer);
    if (spt == NULL || inLength < sizeof(SCSI_PASS_THROUGH) || outLength < sizeof(SCSI_PASS_THROUGH) ||
        spt->Length != sizeof(SCSI_PASS_THROUGH) || spt->CdbLength == 0 ||
        spt->CdbLength > sizeof(spt->Cdb) || spt->DataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return STATUS_INVALID_PARAMETER;
    if (spt->SenseInfoLength != 0 && (spt->SenseInfoOffset < sizeof(SCSI_PASS_THROUGH) ||
                                      !GmpInside(spt->SenseInfoOffset, spt->SenseInfoLength, outLength)))
        return STATUS_INVALID_PARAMETER;
    if (spt->DataTransferLength != 0) {
        const BOOLEAN out = spt->DataIn != SCSI_IOCTL_DATA_IN;
        const BOOLEAN in = spt->DataIn != SCSI_IOCTL_DATA_OUT;
        if (spt->DataBufferOffset < sizeof(SCSI_PASS_THROUGH) ||
            (out && !GmpInside(spt->DataBufferOffset, spt->DataTransferLength, inLength)) ||
            (in && !GmpInside(spt->DataBufferOffset, spt->DataTransferLength, outLength)))
            return STATUS_INVALID_PARAMETER;
    }
    *Block = spt;
    return STATUS_SUCCESS;
}

// What the lower driver rewrites (the header's lengths and statuses, and
// data-in over a bidirectional data area), kept to be put back before the
// request is forwarded again.  Data is NULL when no data goes out.
struct GmpSavedPassThrough {
    SCSI_PASS_THROUGH Header;
    PUCHAR Data;
};

VOID GmpRestorePassThrough(PSCSI_PASS_THROUGH Block, const GmpSavedPassThrough* Saved, PIRP Irp) {
    *Block = Saved->Header;
    if (Saved->Data != NULL)
        RtlCopyMemory(reinterpret_cast<PUCHAR>(Block) + Block->DataBufferOffset, Saved->Data,
                      Block->DataTransferLength);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
}

// The sense key the device returned, 0 when none.
UCHAR GmpPassThroughSenseKey(const SCSI_PASS_THROUGH* Block, const SCSI_PASS_THROUGH* Original) {
    ULONG returned = Block->SenseInfoLength;
    if (returned > Original->SenseInfoLength)
        returned = Original->SenseInfoLength;
    if (returned < 3)
        return 0;
    return reinterpret_cast<const UCHAR*>(Block)[Original->SenseInfoOffset + 2] & 0x0F;
}

ULONG GmpPassThroughError(const SCSI_PASS_THROUGH* Block, const SCSI_PASS_THROUGH* Original) {
    ULONG returned = Block->SenseInfoLength;
    if (returned > Original->SenseInfoLength)
        returned = Original->SenseInfoLength;
    return GmPackScsiError(Block->ScsiStatus,
                           reinterpret_cast<const UCHAR*>(Block) + Original->SenseInfoOffset, returned);
}

// ---------------------------------------------------------------------------
// Completion

VOID GmpTraceFailedCompletion(PRequestContext Request, PPathInfo Path, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = Request->Disk;
    const ULONG slot = GmSlotOf(Path);
    if (Request->ScsiRequest && Srb != NULL) {
        if (SRB_STATUS(Srb->SrbStatus) == SRB_STATUS_SUCCESS)
            return;
        UCHAR sense[3] = {0xFF, 0xFF, 0xFF};
        const auto* bytes = static_cast<const UCHAR*>(Srb->SenseInfoBuffer);
        if ((Srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && bytes != NULL &&
            Srb->SenseInfoBufferLength >= 14) {
            sense[0] = bytes[2] & 0x0F;
            sense[1] = bytes[12];
            sense[2] = bytes[13];
        }
        GM_TRACE(DL_IO_ERR, "GmRequestComplete(%d) %s, Path-%d, DsmId %08x, Srb %08x, Cdb %02x.", __LINE__,
                 disk->MpdName, slot, Path, Srb, Srb->Cdb[0]);
        GM_TRACE(DL_IO_ERR,
                 "GmRequestComplete(%d) %s Srb %08x, SrbStatus %02x, ScsiStat %02x, Sense %02x%02x%02x.",
                 __LINE__, disk->MpdName, Srb, Srb->SrbStatus, Srb->ScsiStatus, sense[0], sense[1], sense[2]);
        return;
    }
    if (Irp == NULL || NT_SUCCESS(Irp->IoStatus.Status) ||
        Irp->IoStatus.Status == STATUS_INVALID_DEVICE_REQUEST)
        return;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        GM_TRACE(DL_IO_ERR,
                 "GmRequestComplete(%d) %s, Path-%d, DsmId %08x, Irp %08x, Function %02x, IoCtlCode %08x, "
                 "Status %08x.",
                 __LINE__, disk->MpdName, slot, Path, Irp, stack->MajorFunction,
                 stack->Parameters.DeviceIoControl.IoControlCode, Irp->IoStatus.Status);
    else
        GM_TRACE(DL_IO_ERR,
                 "GmRequestComplete(%d) %s, Path-%d, DsmId %08x, Irp %08x, Function %02x, Status %08x.",
                 __LINE__, disk->MpdName, slot, Path, Irp, stack->MajorFunction, Irp->IoStatus.Status);
}

// A request succeeded on the path: its error history is over, and a path
// the driver took out of service answers again.  One taken out by hand
// stays out.  The caller holds the disk's lock.
VOID GmpPathAnswered(PDsmContext Context, PMPDISK Disk, PPathInfo Path) {
    if (Path->ErrorCount > 0) {
        Path->ErrorCount = 0;
        Path->First_Error_Time.QuadPart = 0;
    }
    if (GmPathState(Path) == PathDead && Path->PathMode != DD_PATH_MODE_MANUAL_OFFLINE &&
        GmPathManualOnline(Context, Disk, Path->PathNumber, DD_CALLER_DRIVER, FALSE)) {
        GM_TRACE(DL_FAILOVER_TRC, "GmRequestComplete(%d) %s, Path-%d recovered, total path count %d.",
                 __LINE__, Disk->MpdName, Path->PathNumber, ReadNoFence(&Disk->ActivePathCount));
        // Its death was logged; so is its return, once: only the completion
        // that moved it back raises the event, not the others that follow.
        GmEventLog(Context, MSG_PATH_ONLINE, Disk, Path->PathNumber, NULL, __LINE__, NULL);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Classifiers

BOOLEAN GmIsReservationCommand(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    if (Irp != NULL) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
            switch (code) {
            case IOCTL_STORAGE_RESERVE:
            case IOCTL_STORAGE_RELEASE:
                GM_TRACE(DL_IOCTL_TRC, "GmIsReservationCommand(%d) RESERVE/RELEASE, ioctlCode %08x", __LINE__,
                         code);
                return TRUE;
            case IOCTL_STORAGE_RESET_BUS:
            case IOCTL_STORAGE_BREAK_RESERVATION:
                GM_TRACE(DL_IOCTL_TRC,
                         "GmIsReservationCommand(%d) RESET_BUS/BREAK_RESERVATION, ioctlCode %08x", __LINE__,
                         code);
                return TRUE;
            case IOCTL_STORAGE_PERSISTENT_RESERVE_IN:
            case IOCTL_STORAGE_PERSISTENT_RESERVE_OUT:
                GM_TRACE(DL_IOCTL_TRC, "GmIsReservationCommand(%d) PR_IN/PR_OUT, ioctlCode %08x", __LINE__,
                         code);
                return TRUE;
            default:
                return FALSE;
            }
        }
        if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
            return FALSE;
    }
    if (Srb == NULL)
        return FALSE;
    if (Srb->Function == SRB_FUNCTION_RESET_BUS) {
        GM_TRACE(DL_IOCTL_TRC, "GmIsReservationCommand(%d) SRB_FUNCTION_RESET_BUS", __LINE__);
        return TRUE;
    }
    if (Srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return FALSE;
    switch (Srb->Cdb[0]) {
    case SCSIOP_RESERVE_UNIT:
    case SCSIOP_RELEASE_UNIT:
    case SCSIOP_PERSISTENT_RESERVE_IN:
    case SCSIOP_PERSISTENT_RESERVE_OUT:
        GM_TRACE(DL_IOCTL_TRC, "GmIsReservationCommand(%d) cdb %02x", __LINE__, Srb->Cdb[0]);
        return TRUE;
    default:
        return FALSE;
    }
}

ULONG GmClassifyCompletionStatus(NTSTATUS Status, UCHAR SrbStatus, const UCHAR* Sense, ULONG SenseLength) {
    if ((SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && Sense != NULL && SenseLength >= 3 &&
        (Sense[2] & 0x0F) == kSenseKeyUnitAttention)
        return GM_COMPLETION_RETRY;
    switch (SRB_STATUS(SrbStatus) & 0x3F) {
    case SRB_STATUS_INVALID_REQUEST:
        return GM_COMPLETION_INVALID_REQUEST;
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_NO_HBA:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
        return GM_COMPLETION_ERROR;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return GM_COMPLETION_RETRY;
    default:
        break;
    }
    // Anything else by the NT status: a timed-out or failing device retries,
    // success is success, every other failure is an error.
    if (Status == STATUS_IO_TIMEOUT || Status == STATUS_IO_DEVICE_ERROR)
        return GM_COMPLETION_RETRY;
    return Status == STATUS_SUCCESS ? GM_COMPLETION_SUCCESS : GM_COMPLETION_ERROR;
}

// ---------------------------------------------------------------------------
// Categorize and the requests the driver handles

ULONG GmCategorizeRequest(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                          PVOID CurrentPath, PVOID* PathId, NTSTATUS* Status) {
    UNREFERENCED_PARAMETER(CurrentPath);
    const ULONG count = DsmIds != NULL ? DsmIds->Count : 0;
    const PVOID first = count != 0 ? DsmIds->IdList[0] : NULL;
    GM_TRACE(DL_IO_TRC, "Enter GmCategorizeRequest(%d), DsmIds, DsmList %08x, Count %d, Id[0] %08x.",
             __LINE__, DsmIds, count, first);
    *PathId = NULL;
    PMPDISK disk = GmpDsmIdsValid(DsmIds) ? GmDiskOfDsmIds(DsmIds) : NULL;
    if (disk == NULL) {
        GM_TRACE(DL_IO_ERR, "GmCategorizeRequest(%d) invalid DsmIds, DsmList %08x, Count %d, Id[0] %08x.",
                 __LINE__, DsmIds, count, first);
        *Status = STATUS_NO_SUCH_DEVICE;
        return DSM_ERROR;
    }

    ULONG result;
    if (GmpDriverHandles(Irp, Srb)) {
        result = DSM_WILL_HANDLE;
        *Status = STATUS_SUCCESS;
    } else {
        ULONG slot = GM_NO_PATH;
        PFOG group = GmpChooseRequestPath(static_cast<PDsmContext>(Context), disk, Irp, Srb, DsmIds,
                                          GmpContextOfSrb(Srb, disk), "GmCategorizeRequest", &slot);
        if (group != NULL) {
            GmpTraceChosen(disk, Irp, Srb, slot, group);
            *PathId = group;
            *Status = STATUS_SUCCESS;
            result = DSM_PATH_SET;
        } else {
            if (Srb != NULL)
                Srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            if (Irp != NULL)
                Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
            *Status = STATUS_NO_SUCH_DEVICE;
            GM_TRACE(DL_ERR_TRC, "GmCategorizeRequest(%d) %s Irp %08x, Srb %08x, no path found.", __LINE__,
                     disk->MpdName, Irp, Srb);
            result = DSM_ERROR;
        }
    }
    GM_TRACE(DL_IOCTL_TRC,
             "GmCategorizeRequest(%d) %s, irp %08x, srb %08x, cdb %02x, status %08x, retvalue %d", __LINE__,
             disk->MpdName, Irp, Srb, Srb != NULL ? Srb->Cdb[0] : 0, *Status, result);
    return result;
}

PVOID GmGetPath(PVOID Context, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PVOID, NTSTATUS* Status) {
    PMPDISK disk = GmDiskOfDsmIds(DsmList);
    // Only a context of ours, whole and of this disk, counts as a request
    // sent again.
    PRequestContext request = disk != NULL ? GmpContextOfSrb(Srb, disk) : NULL;
    return GmpGetPath(static_cast<PDsmContext>(Context), Srb, DsmList, request, Status);
}

PVOID GmpGetPath(PDsmContext Context, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PRequestContext Request,
                 NTSTATUS* Status) {
    PMPDISK disk = GmDiskOfDsmIds(DsmList);
    if (disk == NULL) {
        GM_TRACE(DL_IO_ERR, "GmGetPath(%d) invalid DsmIds, DsmList %08x, Count %d, Id[0] %08x.", __LINE__,
                 DsmList, DsmList != NULL ? DsmList->Count : 0,
                 DsmList != NULL && DsmList->Count != 0 ? DsmList->IdList[0] : NULL);
        *Status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    ULONG slot = GM_NO_PATH;
    PFOG group = GmpChooseRequestPath(Context, disk, NULL, Srb, DsmList, Request, "GmGetPath", &slot);
    if (group != NULL)
        GM_TRACE(DL_IO_TRC, "GmGetPath(%d) %s, srb %08x, Path-%d, state %d, pathId %08x Srb->Function %x.",
                 __LINE__, disk->MpdName, Srb, slot, GmPathState(disk->Paths[slot]), group,
                 Srb != NULL ? Srb->Function : 0);
    else
        GM_TRACE(DL_FAILOVER_TRC, "GmGetPath(%d) %s, srb %08x, >>>> no path found.", __LINE__, disk->MpdName,
                 Srb);
    *Status = group != NULL ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
    return group;
}

NTSTATUS GmSrbDeviceControl(PVOID Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                            PKEVENT Event) {
    auto* context = static_cast<PDsmContext>(Context);
    NTSTATUS status;
    ULONG_PTR information = 0;
    ULONG code = 0;
    PMPDISK disk = NULL;
    if (!GmpDsmIdsValid(DsmIds)) {
        GM_TRACE(DL_IO_ERR, "GmSrbDeviceControl(%d), invalid DsmIds, DsmList %08x, Count %d, Id[0] %08x.",
                 __LINE__, DsmIds, DsmIds != NULL ? DsmIds->Count : 0,
                 DsmIds != NULL && DsmIds->Count != 0 ? DsmIds->IdList[0] : NULL);
        status = STATUS_NO_SUCH_DEVICE;
    } else if ((disk = GmDiskOfDsmIds(DsmIds)) == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (GmIsReservationCommand(Irp, Srb)) {
        status = GmHandleClusterCommand(context, DsmIds, Irp, Srb);
        information = Irp != NULL ? Irp->IoStatus.Information : 0;
    } else if (GmpIsDriverTur(Irp, Srb)) {
        status = GmHandleTURCommand(context, DsmIds, Irp, Srb);
    } else if (!GmpDeviceControlCode(Irp, &code)) {
        status = GmpInvalidRequest();
    } else if (code == IOCTL_SCSI_PASS_THROUGH) {
        status = GmHandleSCSIPassThrough(context, DsmIds, Irp);
        if (status == STATUS_PENDING)
            return status;
        information = Irp->IoStatus.Information;
    } else if (code == IOCTL_SCSI_GET_ADDRESS) {
        status = GmpGetAddress(disk, Irp, &information);
    } else if (code == PS_WINDOWS_GET_LUN_ID) {
        status = GmpGetLunId(disk, Irp, &information);
    } else {
        status = GmpInvalidRequest();
    }

    if (GmMajorFunction(Irp) == IRP_MJ_INTERNAL_DEVICE_CONTROL && Srb != NULL &&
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

PDEVICE_OBJECT GmReferenceCandidate(PMPDISK Disk, ULONG Slot, PDSM_IDS DsmIds, BOOLEAN SkipManualOffline,
                                    PPathInfo* Path) {
    PDEVICE_OBJECT device = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    PPathInfo path = GmSlotPath(Disk, Slot);
    if (path != NULL && GmIsInDsmIds(path, DsmIds) && GmIsPathUsable(path) &&
        !(SkipManualOffline && GmPathState(path) == PathDead &&
          path->PathMode == DD_PATH_MODE_MANUAL_OFFLINE)) {
        device = path->LastDevice != NULL ? path->LastDevice : path->TargetDevice;
        if (device != NULL)
            ObReferenceObject(device);
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    *Path = device != NULL ? path : NULL;
    return device;
}

NTSTATUS GmHandleSCSIPassThrough(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp) {
    PMPDISK disk = GmpDsmIdsValid(DsmIds) ? GmDiskOfDsmIds(DsmIds) : NULL;
    if (disk == NULL || Irp == NULL)
        return STATUS_NO_SUCH_DEVICE;
    PSCSI_PASS_THROUGH block = NULL;
    NTSTATUS status = GmpCheckPassThrough(Irp, &block);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_IO_ERR, "GmHandleSCSIPassThrough(%d) %s, irp %08x, invalid pass-through request.",
                 __LINE__, disk->MpdName, Irp);
        return status;
    }
    GmpSavedPassThrough saved = {*block, NULL};
    if (block->DataTransferLength != 0 && block->DataIn != SCSI_IOCTL_DATA_IN) {
        saved.Data = static_cast<PUCHAR>(GmAllocateNonPaged(block->DataTransferLength));
        if (saved.Data == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(saved.Data, reinterpret_cast<PUCHAR>(block) + block->DataBufferOffset,
                      block->DataTransferLength);
    }
    const UCHAR cdb = saved.Header.Cdb[0];
    BOOLEAN tried = FALSE;
    BOOLEAN succeeded = FALSE;
    ULONG scsiError = 0;
    ULONG lastSlot = GM_NO_PATH;
    PPathInfo used = NULL;
    for (ULONG slot = 0; slot < disk->NextPathNumber && slot < GM_MAX_PATHS && !succeeded; slot++) {
        PPathInfo path = NULL;
        PDEVICE_OBJECT device = GmReferenceCandidate(disk, slot, DsmIds, TRUE, &path);
        if (device == NULL)
            continue;
        tried = TRUE;
        lastSlot = slot;
        for (ULONG attempt = 0; attempt < kUnitAttentionTries; attempt++) {
            // The lower driver rewrote the lengths and statuses of the last
            // try: every forward carries the caller's request as it came.
            GmpRestorePassThrough(block, &saved, Irp);
            status = GmForwardIrpSynchronous(device, Irp);
            if (!NT_SUCCESS(status) || block->ScsiStatus != SCSISTAT_CHECK_CONDITION ||
                GmpPassThroughSenseKey(block, &saved.Header) != kSenseKeyUnitAttention)
                break;
        }
        ObDereferenceObject(device);
        scsiError = NT_SUCCESS(status) ? GmpPassThroughError(block, &saved.Header) : 0;
        if (NT_SUCCESS(status) && block->ScsiStatus == SCSISTAT_GOOD) {
            succeeded = TRUE;
            used = path;
            break;
        }
        GM_TRACE(
            DL_ERR_TRC,
            "GmHandleSCSIPassThrough(%d) %s, Path-%d, irp %08x, cdb %02x, ioStatus %08x, scsiError %08x.",
            __LINE__, disk->MpdName, slot, Irp, cdb, status, scsiError);
        if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_DOES_NOT_EXIST) {
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            if (GmSlotPath(disk, slot) == path)
                GmPathManualOffline(Context, disk, slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE);
            KeReleaseSpinLock(&disk->Lock, irql);
        }
    }
    if (saved.Data != NULL)
        ExFreePoolWithTag(saved.Data, GM_POOL_TAG);
    if (!tried) {
        // Nothing went down: the caller's block is as it came.
        status = STATUS_DEVICE_NOT_CONNECTED;
        Irp->IoStatus.Information = 0;
        GM_TRACE(DL_ERR_TRC,
                 "GmHandleSCSIPassThrough(%d) %s, Path-%d, irp %08x, cdb %02x, >>>> no path found.", __LINE__,
                 disk->MpdName, lastSlot, Irp, cdb);
        return status;
    }
    if (succeeded)
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument3 = used;
    else
        GM_TRACE(DL_ERR_TRC,
                 "GmHandleSCSIPassThrough(%d) %s, Irp %08x, Cdb %02x, Status %08x, ScsiError %08x.", __LINE__,
                 disk->MpdName, Irp, cdb, status, scsiError);
    return status;
}

NTSTATUS GmBroadcastRequest(PVOID, PDSM_IDS DsmIds, PIRP, PSCSI_REQUEST_BLOCK Srb, PKEVENT Event) {
    PMPDISK disk = GmpDsmIdsValid(DsmIds) ? GmDiskOfDsmIds(DsmIds) : NULL;
    if (disk != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        GM_TRACE(DL_ERR_TRC, "GmBroadcastRequest(%d) %s Srb %08x, do nothing.", __LINE__, disk->MpdName, Srb);
        KeReleaseSpinLock(&disk->Lock, irql);
    } else {
        GM_TRACE(DL_ERR_TRC, "GmBroadcastRequest(%d) %s Srb %08x, do nothing.", __LINE__, "", Srb);
    }
    if (Event != NULL)
        KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// ---------------------------------------------------------------------------
// Completion context and completion

ULONG GmTakeSerialNumber(PDsmContext Context) {
    GM_SERIAL_SLOT* slot = &Context->SerialSlots[KeGetCurrentProcessorNumber() % GM_SERIAL_SLOTS];
    LONGLONG range = ReadNoFence64(&slot->Range);
    for (;;) {
        const ULONG next = (ULONG)range;
        const ULONG left = (ULONG)((ULONGLONG)range >> 32);
        if (left == 0) {
            const ULONG first = (ULONG)InterlockedExchangeAdd(
                reinterpret_cast<volatile LONG*>(&Context->SrNo), (LONG)GM_SERIAL_BLOCK);
            // Another thread on this processor may have refilled the slot
            // meanwhile; then this block's rest is simply never used.
            InterlockedCompareExchange64(
                &slot->Range, (LONGLONG)((ULONGLONG)(GM_SERIAL_BLOCK - 1) << 32 | (ULONG)(first + 1)), range);
            return first;
        }
        const LONGLONG taken = (LONGLONG)((ULONGLONG)(left - 1) << 32 | (ULONG)(next + 1));
        const LONGLONG seen = InterlockedCompareExchange64(&slot->Range, taken, range);
        if (seen == range)
            return next;
        range = seen;
    }
}

VOID GmSetCompletion(PVOID Context, PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                     PDSM_COMPLETION_INFO DsmCompletion) {
    DsmCompletion->DsmCompletionRoutine = NULL;
    DsmCompletion->DsmContext = NULL;
    auto* context = static_cast<PDsmContext>(Context);
    PPathInfo path = GmPathOfDsmId(DsmId);
    if (context == NULL || path == NULL || path->Disk == NULL)
        return;
    PMPDISK disk = path->Disk;
    auto* request =
        static_cast<PRequestContext>(ExAllocateFromNPagedLookasideList(&context->CompletionContexts));
    if (request == NULL)
        request =
            static_cast<PRequestContext>(ExAllocateFromNPagedLookasideList(&context->CompletionContexts));
    if (request == NULL) {
        GM_TRACE(DL_IO_ERR, "GmSetCompletion(%d) fail to allocate context for srb %08x.", __LINE__, Srb);
        return;
    }
    RtlZeroMemory(request, sizeof(*request));
    request->HeadMagic = GM_REQUEST_HEAD_MAGIC;
    request->TailMagic = GM_REQUEST_TAIL_MAGIC;
    request->Context = context;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    request->CreationTime = (ULONGLONG)ticks.QuadPart;
    request->ScsiRequest =
        GmMajorFunction(Irp) == IRP_MJ_INTERNAL_DEVICE_CONTROL && (Irp != NULL || Srb != NULL);
    request->RequestClass = GmClassifyRequest(Irp, Srb, &request->TransferLength);
    request->Disk = disk;
    request->InitialPath = path;
    request->CurrentPath = path;
    request->RetryPath = GM_NO_PATH;
    request->State = GM_REQUEST_SET;

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    GmCountRequestDispatch(disk, path->PathNumber, request);
    KeReleaseSpinLock(&disk->Lock, irql);
    // Taken apart from the disk's lock: the driver-wide lock may not be
    // taken inside it, and the number needs no lock of its own.
    request->SrNo = GmTakeSerialNumber(context);

    GmStartIoAccounting(path, Srb, request);
    DsmCompletion->DsmCompletionRoutine = GmRequestComplete;
    DsmCompletion->DsmContext = request;
}

VOID GmDispatchAgain(PMPDISK Disk, ULONG Slot, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request) {
    PPathInfo path = Disk->Paths[Slot];
    Request->CurrentPath = path;
    GmStartIoAccounting(path, Srb, Request);
    GmCountRequestDispatch(Disk, Slot, Request);
    Request->State = GM_REQUEST_DISPATCHED_AGAIN;
}

VOID GmUpdateRequestContext(PPathInfo Path, PRequestContext Request) {
    if (Path == NULL || Request == NULL || Request->Disk == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Request->Disk->Lock, &irql);
    switch (Request->State) {
    case GM_REQUEST_SET:
        Request->CurrentPath = Path;
        break;
    case GM_REQUEST_RETRYING:
        Request->State = GM_REQUEST_DISPATCHED_AGAIN;
        Request->RetryPath = Path->PathNumber;
        Request->CurrentPath = Path;
        break;
    case GM_REQUEST_DISPATCHED_AGAIN:
        Request->RetryPath = Path->PathNumber;
        Request->CurrentPath = Path;
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&Request->Disk->Lock, irql);
}

VOID GmRequestComplete(PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PVOID Completion) {
    auto* request = static_cast<PRequestContext>(Completion);
    if (request == NULL || request->HeadMagic != GM_REQUEST_HEAD_MAGIC ||
        request->TailMagic != GM_REQUEST_TAIL_MAGIC)
        return;
    PDsmContext context = request->Context;
    PMPDISK disk = request->Disk;
    PPathInfo path = GmPathOfDsmId(DsmId);
    if (path != NULL && path->Disk != disk)
        path = NULL;
    if (path != NULL && path != request->CurrentPath)
        GmUpdateRequestContext(path, request);
    // Whatever the state, the attempt still counted ends where it started,
    // and the dispatch count still open closes.
    GmEndIoAccounting(Irp, Srb, request);

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    GmCountRequestCompletion(disk, request);
    PPathInfo answered = path != NULL ? path : request->CurrentPath;
    if (request->ScsiRequest && Srb != NULL && SRB_STATUS(Srb->SrbStatus) == SRB_STATUS_SUCCESS &&
        answered != NULL && GmSlotPath(disk, answered->PathNumber) == answered)
        GmpPathAnswered(context, disk, answered);
    KeReleaseSpinLock(&disk->Lock, irql);

    GmpTraceFailedCompletion(request, answered, Irp, Srb);
    GM_TRACE(
        DL_IO_TRC,
        "GmRequestComplete(%d) %s, Irp %08x, Status %08x, Srb %08x,  SrNo %08x, SrbStatus %02x, ScsiStatus "
        "%02x, Cdb %02x",
        __LINE__, disk->MpdName, Irp, Irp != NULL ? Irp->IoStatus.Status : 0, Srb, request->SrNo,
        Srb != NULL ? Srb->SrbStatus : 0, Srb != NULL ? Srb->ScsiStatus : 0, Srb != NULL ? Srb->Cdb[0] : 0);
    request->State = GM_REQUEST_DONE;
    if (request->InitialPath != request->CurrentPath)
        GM_TRACE(DL_IO_TRC, "GmRequestComplete(%d) SrNo %08x, %s, init Path-%d, cur Path-%d, RetryHint %d\n",
                 __LINE__, request->SrNo, disk->MpdName, GmSlotOf(request->InitialPath),
                 GmSlotOf(request->CurrentPath), request->RetryHint);
    request->HeadMagic = 0;
    ExFreeToNPagedLookasideList(&context->CompletionContexts, request);
}

// ---------------------------------------------------------------------------
// Giving up a failover group

NTSTATUS GmInvalidatePath(PVOID Context, ULONG ErrorMask, PVOID PathId, PVOID* NewPathId) {
    UNREFERENCED_PARAMETER(ErrorMask);
    *NewPathId = NULL;
    auto* context = static_cast<PDsmContext>(Context);
    if (context == NULL || context->HeadMagic != GM_CONTEXT_HEAD_MAGIC) {
        GM_TRACE(DL_IO_ERR, "GmInvalidatePath(%d) DSM_FATAL_ERROR not handled failPathid %08x fogstate %x\n",
                 __LINE__, PathId, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    PFOG failed = NULL;
    PFOG chosen = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&context->Lock, &irql);
    // Only a group of the list is looked at: the identifier is MPIO's and
    // is never read before it is found among the driver's groups.
    for (PLIST_ENTRY entry = context->GroupList.Flink; entry != &context->GroupList; entry = entry->Flink) {
        PFOG group = CONTAINING_RECORD(entry, FOG, Link);
        if (group == PathId)
            failed = group;
    }
    if (failed != NULL) {
        KIRQL groupIrql;
        KeAcquireSpinLock(&failed->Lock, &groupIrql);
        PFOG alternate = failed->Alternate;
        KeReleaseSpinLock(&failed->Lock, groupIrql);
        const LONG failedState = ReadNoFence(&failed->FogState);
        if (alternate != NULL && alternate != failed) {
            const LONG state = ReadNoFence(&alternate->FogState);
            if (state == GM_FOG_IN_SERVICE) {
                chosen = alternate;
                GM_TRACE(
                    DL_FAILOVER_TRC,
                    "GmInvalidatePath(%d) DSM_FATAL_ERROR failPathid %08x fogstate %x, bestPathid %08x is "
                    "selected fogstate %x",
                    __LINE__, failed, failedState, alternate, state);
            } else {
                GM_TRACE(
                    DL_IO_ERR,
                    "GmInvalidatePath(%d) DSM_FATAL_ERROR failPathid %08x fogstate %x, bestPathid %08x is "
                    "inactive fogstate %x",
                    __LINE__, failed, failedState, alternate, state);
            }
        }
        for (PLIST_ENTRY entry = context->GroupList.Flink; chosen == NULL && entry != &context->GroupList;
             entry = entry->Flink) {
            PFOG group = CONTAINING_RECORD(entry, FOG, Link);
            if (group != failed && ReadNoFence(&group->FogState) == GM_FOG_IN_SERVICE) {
                chosen = group;
                GM_TRACE(DL_FAILOVER_TRC,
                         "GmInvalidatePath(%d) DSM_FATAL_ERROR next bestPathid %x selected fogstate %x",
                         __LINE__, group, ReadNoFence(&group->FogState));
            }
        }
    }
    if (chosen != NULL) {
        for (PLIST_ENTRY entry = context->DiskList.Flink; entry != &context->DiskList; entry = entry->Flink) {
            PMPDISK disk = CONTAINING_RECORD(entry, MPDISK, Link);
            KIRQL diskIrql;
            KeAcquireSpinLock(&disk->Lock, &diskIrql);
            for (ULONG slot = 0; slot < disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
                PPathInfo path = disk->Paths[slot];
                if (path == NULL || path->Group != failed)
                    continue;
                // A path the driver takes out of service is always in the
                // event log, as when its errors or its verification kill it;
                // one that was Dead already is not logged again.
                if (GmPathManualOffline(context, disk, slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE))
                    GmEventLog(context, MSG_PATH_DEAD, disk, slot, NULL, __LINE__, NULL);
                GM_TRACE(DL_FAILOVER_TRC, "GmInvalidatePath(%d) DSM_FATAL_ERROR %s Path-%d set DEAD\n",
                         __LINE__, disk->MpdName, slot);
            }
            KeReleaseSpinLock(&disk->Lock, diskIrql);
        }
    } else {
        GM_TRACE(DL_IO_ERR, "GmInvalidatePath(%d) DSM_FATAL_ERROR not handled failPathid %08x fogstate %x\n",
                 __LINE__, PathId, failed != NULL ? ReadNoFence(&failed->FogState) : 0);
    }
    KeReleaseSpinLock(&context->Lock, irql);
    *NewPathId = chosen;
    return chosen != NULL ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

BOOLEAN GmIsInDsmIds(const PathInfo* Path, const DSM_IDS* DsmList) {
    if (Path == NULL)
        return FALSE;
    if (DsmList == NULL)
        return TRUE;
    for (ULONG i = 0; i < DsmList->Count; i++) {
        if (DsmList->IdList[i] == Path)
            return TRUE;
    }
    return FALSE;
}

PMPDISK GmDiskOfDsmIds(const DSM_IDS* DsmIds) {
    if (DsmIds == NULL || DsmIds->Count == 0 || DsmIds->IdList[0] == NULL)
        return NULL;
    auto path = static_cast<const PathInfo*>(DsmIds->IdList[0]);
    if (path->HeadMagic != GM_PATH_HEAD_MAGIC)
        return NULL;
    return path->Disk;
}

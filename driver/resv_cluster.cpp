// OstrelDSM: the cluster's reservation requests on a multipath disk, and
// SCSI-2 reservations held through the disk's primary path.
//
// GmHandleClusterCommand sorts a reservation command into its class and
// hands it to the handler of the driver's reservation method: persistent-
// reservation requests always to the cluster's own handlers, RESERVE,
// RELEASE and reset by "ReserveMethod" to the SCSI-2 handlers here or to the
// persistent-reservation emulation.
//
// A SCSI-2 reservation belongs to one nexus, so it is placed on one path of
// the disk (PrimaryPath, ReserveState 1, policy Reserve) and follows the disk
// to another path when that one fails (resv_failover.cpp).
//
// Where it runs: every handler in the cluster request's thread at passive
// level, blocking on synchronous commands and waits.  Each first waits for
// the disk's I/O gate; a reset closes it for its duration.  The disk's lock
// is held only around path choice and the reservation fields, never across
// a command, a forwarded request or a wait.
#include "resv_cluster.h"

#include <scsi.h>

#include "entry.h"
#include "interpret.h"
#include "iosuspend.h"
#include "pathselect.h"
#include "registry.h"
#include "request.h"
#include "scsicmd.h"
#include "trace.h"

namespace {

// Request classes of the cluster's reservation commands.
enum GMP_CLUSTER_CLASS : ULONG {
    GmpOther = 0,
    GmpReserve = 1,
    GmpRelease = 2,
    GmpReset = 3,
    GmpPersistentIn = 4,
    GmpPersistentOut = 5,
};

typedef NTSTATUS GMP_CLUSTER_HANDLER(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);

// RESERVE, RELEASE and reset by reservation method (index: class - 1).
GMP_CLUSTER_HANDLER* const kScsi2Handlers[] = {GmClusterReserve, GmClusterRelease, GmClusterReset};
GMP_CLUSTER_HANDLER* const kScsi3Handlers[] = {GmClusterSCSI3Reserve, GmClusterSCSI3Release,
                                               GmClusterSCSI3Reset};

// A RESERVE may be sent at most this often (on one path or on others) before
// the cluster is told it failed: a target that keeps answering with one unit
// attention must not hold the cluster's reservation thread for ever.
constexpr ULONG kReserveAttemptLimit = 32;
// Bus resets likewise, each of up to kResetSends requests.
constexpr ULONG kResetAttemptLimit = 32;
constexpr ULONG kResetSends = 3;
// RELEASE is forwarded at most this often.
constexpr ULONG kReleaseForwards = 3;
// The pause before a RESERVE is sent again on the same path.
constexpr ULONG kSamePathDelayMs = 1000;

ULONG GmpClassOf(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    const UCHAR major = GmMajorFunction(Irp);
    if (major == IRP_MJ_DEVICE_CONTROL) {
        switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_STORAGE_RESERVE:
            return GmpReserve;
        case IOCTL_STORAGE_RELEASE:
            return GmpRelease;
        case IOCTL_STORAGE_RESET_BUS:
        case IOCTL_STORAGE_BREAK_RESERVATION:
            return GmpReset;
        case IOCTL_STORAGE_PERSISTENT_RESERVE_IN:
            return GmpPersistentIn;
        case IOCTL_STORAGE_PERSISTENT_RESERVE_OUT:
            return GmpPersistentOut;
        default:
            return GmpOther;
        }
    }
    if (major != IRP_MJ_SCSI || Srb == NULL)
        return GmpOther;
    if (Srb->Function == SRB_FUNCTION_RESET_BUS)
        return GmpReset;
    if (Srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return GmpOther;
    switch (Srb->Cdb[0]) {
    case SCSIOP_RESERVE_UNIT:
        return GmpReserve;
    case SCSIOP_RELEASE_UNIT:
        return GmpRelease;
    case SCSIOP_PERSISTENT_RESERVE_IN:
        return GmpPersistentIn;
    case SCSIOP_PERSISTENT_RESERVE_OUT:
        return GmpPersistentOut;
    default:
        return GmpOther;
    }
}

// Fills the request with its result: the I/O status with 0 information, the
// path that carried it in Argument3 (NULL for none) and, with TouchSrb, the
// SRB's SCSI status and SRB status 1 or 4.
VOID GmpFillReserveRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, BOOLEAN TouchSrb, NTSTATUS Status,
                           PPathInfo Carrier, UCHAR ScsiStatus) {
    if (Irp != NULL) {
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 0;
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument3 = Carrier;
    }
    if (Srb != NULL && TouchSrb) {
        Srb->ScsiStatus = ScsiStatus;
        Srb->SrbStatus = NT_SUCCESS(Status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    }
}

VOID GmpWaitForGate(PMPDISK Disk) {
    KeWaitForSingleObject(&Disk->IoGate, Executive, KernelMode, FALSE, NULL);
}

// The path of the request, chosen as for any reservation command; *Status
// is what GmGetPathEx reported.  NULL when there is none.
PPathInfo GmpChooseReservationPath(PDsmContext Context, PMPDISK Disk, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                   PDSM_IDS DsmIds, PULONG Slot, NTSTATUS* Status) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    // A disk reserved through its primary path keeps its reservation
    // commands on the last path used.  While the primary is Open that must be
    // the primary: the last path may be stale (the path a request took while
    // a failover moved the reservation elsewhere), and a command sent there
    // would move a reservation that needs no moving and take a healthy
    // primary out of service.
    const PathInfo* primary = GmSlotPath(Disk, Disk->PrimaryPath);
    if (Disk->ReserveState == DD_RESERVE_SCSI2 && primary != NULL &&
        ReadNoFence(const_cast<volatile LONG*>(&primary->PathState)) == PathOpen)
        Disk->LastPath = Disk->PrimaryPath;
    *Slot = GM_NO_PATH;
    PFOG group = GmGetPathEx(Context, Irp, Srb, DsmIds, NULL, Slot, Status);
    PPathInfo path = group != NULL ? GmSlotPath(Disk, *Slot) : NULL;
    KeReleaseSpinLock(&Disk->Lock, irql);
    return path;
}

// A completion context for the request on the path (NULL when none could be
// had: the request then goes on without one).
PRequestContext GmpStartRequest(PDsmContext Context, PPathInfo Path, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    DSM_COMPLETION_INFO completion = {};
    GmSetCompletion(Context, Path, Irp, Srb, &completion);
    return static_cast<PRequestContext>(completion.DsmContext);
}

VOID GmpEndRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request) {
    if (Request != NULL)
        GmRequestComplete(Request->CurrentPath, Irp, Srb, Request);
}

// Lets the error interpreter judge a failed attempt on the request's current
// path; returns its result and the retry slot it left (GM_NO_PATH: none).
ULONG GmpJudge(PDsmContext Context, PMPDISK Disk, PPathInfo Path, PDSM_IDS DsmIds, PSCSI_REQUEST_BLOCK Srb,
               PRequestContext Request, NTSTATUS* Status, PBOOLEAN Retry, PULONG RetrySlot,
               PULONG Interval = NULL) {
    KIRQL irql;
    if (Request != NULL) {
        // Only the slot this judgement names counts.
        KeAcquireSpinLock(&Disk->Lock, &irql);
        Request->RetryPath = GM_NO_PATH;
        KeReleaseSpinLock(&Disk->Lock, irql);
    }
    ULONG interval = 0;
    *Retry = FALSE;
    const ULONG result = GmInterpretError(Context, Path, DsmIds, Srb, Request, Status, Retry, &interval);
    if (Interval != NULL)
        *Interval = interval;
    *RetrySlot = GM_NO_PATH;
    if (Request != NULL) {
        KeAcquireSpinLock(&Disk->Lock, &irql);
        if (GmSlotPath(Disk, Request->RetryPath) != NULL)
            *RetrySlot = Request->RetryPath;
        KeReleaseSpinLock(&Disk->Lock, irql);
    }
    return result;
}

// The request goes on down the slot's path: counted there from now on.
PPathInfo GmpDispatchAgain(PMPDISK Disk, ULONG Slot, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    PPathInfo path = GmSlotPath(Disk, Slot);
    if (path != NULL && Request != NULL)
        GmDispatchAgain(Disk, Slot, Srb, Request);
    KeReleaseSpinLock(&Disk->Lock, irql);
    return path;
}

// The cluster's SRB as a port would have completed the failed RESERVE: the
// SCSI status with SRB status error and, for CHECK CONDITION, the sense data
// as far as the SRB's buffer (Room bytes) holds it.  A failure below the
// target leaves the SRB pending: its status alone then speaks.
VOID GmpShowFailure(PSCSI_REQUEST_BLOCK Srb, NTSTATUS Status, UCHAR ScsiStatus, const UCHAR* Sense,
                    UCHAR Room) {
    if (Srb == NULL || Srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return;
    Srb->SrbStatus = SRB_STATUS_PENDING;
    Srb->ScsiStatus = ScsiStatus;
    if (!NT_SUCCESS(Status) && ScsiStatus == SCSISTAT_GOOD)
        return;
    Srb->SrbStatus = SRB_STATUS_ERROR;
    if (ScsiStatus != SCSISTAT_CHECK_CONDITION || Srb->SenseInfoBuffer == NULL)
        return;
    const UCHAR length = Room < GM_RESERVE_SENSE_LENGTH ? Room : (UCHAR)GM_RESERVE_SENSE_LENGTH;
    RtlCopyMemory(Srb->SenseInfoBuffer, Sense, length);
    Srb->SenseInfoBufferLength = length;
    Srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

// A RESERVE succeeded on the slot: the disk is reserved through it, unless a
// persistent reservation is in force.
VOID GmpReserved(PMPDISK Disk, ULONG Slot) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const ULONG state = Disk->ReserveState;
    const ULONG previous = Disk->PrimaryPath;
    const BOOLEAN set = state == DD_RESERVE_NONE || (state == DD_RESERVE_SCSI2 && previous != Slot);
    if (set) {
        Disk->PrimaryPath = Slot;
        Disk->Policy = DD_LB_RESERVE;
        Disk->ReserveState = DD_RESERVE_SCSI2;
    }
    const BOOLEAN wasCleared = Disk->ReserveCleared != 0;
    Disk->ReserveCleared = 0;
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (set && state == DD_RESERVE_NONE)
        GM_TRACE(DL_INFO_TRC, "GmClusterReserve: %s, Set primary path to %d.", Disk->MpdName, Slot);
    else if (set)
        GM_TRACE(DL_INFO_TRC, "GmClusterReserve: %s, current primary path is %d, set to %d.", Disk->MpdName,
                 previous, Slot);
    if (wasCleared)
        GM_TRACE(DL_INFO_TRC, "GmClusterReserve: %s, ReserveCleared set to FALSE.", Disk->MpdName);
}

ULONG GmpReserveState(PMPDISK Disk, PULONG PrimaryPath) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const ULONG state = Disk->ReserveState;
    if (PrimaryPath != NULL)
        *PrimaryPath = Disk->PrimaryPath;
    KeReleaseSpinLock(&Disk->Lock, irql);
    return state;
}

// The SCSI-2 reservation itself, from the choice of its path to its result.
// *Carrier gets the path that took it; *ScsiStatus the last SCSI status;
// *Request the completion context still open, for the caller to end once
// the request is filled.
NTSTATUS GmpTakeReservation(PDsmContext Context, PMPDISK Disk, PDSM_IDS DsmIds, PIRP Irp,
                            PSCSI_REQUEST_BLOCK Srb, PPathInfo* Carrier, PUCHAR ScsiStatus,
                            PRequestContext* Request) {
    PRequestContext& request = *Request;
    UCHAR sense[GM_RESERVE_SENSE_LENGTH];
    const UCHAR senseRoom = Srb != NULL ? Srb->SenseInfoBufferLength : 0;
    ULONG attempts = 0;
    ULONG failedSlot = GM_NO_PATH;
    NTSTATUS status;
    for (;;) {
        // Choose the path, and move the reservation to it when the disk is
        // reserved through another.
        ULONG slot = GM_NO_PATH;
        PPathInfo path = GmpChooseReservationPath(Context, Disk, Irp, Srb, DsmIds, &slot, &status);
        if (path == NULL) {
            GM_TRACE(DL_ERR_TRC, "GmClusterReserve: %s, Irp %08x, Srb %08x, no path found.", Disk->MpdName,
                     Irp, Srb);
            status = STATUS_NO_SUCH_DEVICE;
            break;
        }
        ULONG primary = GM_NO_PATH;
        if (GmpReserveState(Disk, &primary) == DD_RESERVE_SCSI2 && primary != GM_NO_PATH && primary != slot) {
            status = GmClusterFailoverSynchronously(Context, Disk, primary, slot);
            if (!NT_SUCCESS(status)) {
                GM_TRACE(DL_ERR_TRC, "GmClusterReserve: %s, Irp %08x, Srb %08x, FAILOVER failed.",
                         Disk->MpdName, Irp, Srb);
                break;
            }
            path = GmpChooseReservationPath(Context, Disk, Irp, Srb, DsmIds, &slot, &status);
            if (path == NULL)
                break;
        }
        request = GmpStartRequest(Context, path, Irp, Srb);

        BOOLEAN chooseAgain = FALSE;
        while (!chooseAgain) {
            attempts++;
            *ScsiStatus = 0;
            status = GmReserveOnPath(Context, Disk, slot, ScsiStatus, sense);
            if (NT_SUCCESS(status)) {
                GmpReserved(Disk, slot);
                *Carrier = path;
                break;
            }
            if (*ScsiStatus == SCSISTAT_RESERVATION_CONFLICT) {
                if (GmpReserveState(Disk, NULL) != DD_RESERVE_SCSI2) {
                    GM_TRACE(DL_ERR_TRC,
                             "GmClusterReserve: %s, Irp %08x, Srb %08x, RESERVATION CONFLICT in non-reserved "
                             "mode.",
                             Disk->MpdName, Irp, Srb);
                    break;
                }
                // The first attempt names no failed path: none has failed yet.
                const NTSTATUS moved = GmClusterFailoverSynchronously(Context, Disk, failedSlot, slot);
                if (!NT_SUCCESS(moved)) {
                    GM_TRACE(DL_ERR_TRC, "GmClusterReserve: %s, Irp %08x, Srb %08x, FAILOVER failed.",
                             Disk->MpdName, Irp, Srb);
                    status = moved;
                    break;
                }
            }

            // The error interpreter says where the RESERVE goes next, from
            // what the target answered.
            failedSlot = slot;
            GmpShowFailure(Srb, status, *ScsiStatus, sense, senseRoom);
            BOOLEAN retry = FALSE;
            ULONG retrySlot = GM_NO_PATH;
            GmpJudge(Context, Disk, path, DsmIds, Srb, request, &status, &retry, &retrySlot);
            if (retrySlot == GM_NO_PATH) {
                // The line reads as it always has; "%08," takes no value, so
                // the SRB's is not passed and the status lands in its place.
                GM_TRACE(DL_ERR_TRC,
                         "GmClusterReserve: %s, Irp %08x, Srb %08, Status %08x, no more path available.",
                         Disk->MpdName, Irp, status);
                break;
            }
            if (attempts >= kReserveAttemptLimit) {
                GM_TRACE(DL_ERR_TRC,
                         "GmClusterReserve: %s, Irp %08x, Srb %08x, Status %08x, %d attempts, given up.",
                         Disk->MpdName, Irp, Srb, status, attempts);
                break;
            }
            path = GmpDispatchAgain(Disk, retrySlot, Srb, request);
            if (retrySlot == failedSlot) {
                GM_TRACE(
                    DL_ERR_TRC,
                    "GmClusterReserve: %s, Irp %08x, Srb %08x, Status %08x, failedPath %d, retrypath %d, try "
                    "again.",
                    Disk->MpdName, Irp, Srb, status, failedSlot, retrySlot);
                GmDelayMs(kSamePathDelayMs);
            } else if (GmpReserveState(Disk, NULL) == DD_RESERVE_NONE) {
                GM_TRACE(
                    DL_ERR_TRC,
                    "GmClusterReserve: %s, Irp %08x, Srb %08x, Status %08x, failedPath %d, retrypath %d, not "
                    "reserved, try again.",
                    Disk->MpdName, Irp, Srb, status, failedSlot, retrySlot);
                slot = retrySlot;
            } else {
                const NTSTATUS moved = GmClusterFailoverSynchronously(Context, Disk, failedSlot, retrySlot);
                if (!NT_SUCCESS(moved)) {
                    GM_TRACE(DL_ERR_TRC, "GmClusterReserve: %s, Irp %08x, Srb %08x, FAILOVER failed.",
                             Disk->MpdName, Irp, Srb);
                    status = moved;
                    break;
                }
                GmpEndRequest(Irp, Srb, request);
                request = NULL;
                chooseAgain = TRUE;
            }
        }
        if (!chooseAgain)
            break;
    }
    if (Srb != NULL)
        Srb->SenseInfoBufferLength = senseRoom;
    return status;
}

} // namespace

NTSTATUS GmHandleClusterCommand(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    const ULONG requestClass = GmpClassOf(Irp, Srb);
    if (requestClass == GmpPersistentIn || requestClass == GmpPersistentOut) {
        Context->scsi3 = 1;
        return requestClass == GmpPersistentIn ? GmClusterPRIN(Context, DsmIds, Irp, Srb)
                                               : GmClusterPROUT(Context, DsmIds, Irp, Srb);
    }
    NTSTATUS status;
    if (requestClass == GmpOther) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (gReserveMethod == GM_RESERVE_METHOD_SCSI2) {
        return kScsi2Handlers[requestClass - 1](Context, DsmIds, Irp, Srb);
    } else if (gReserveMethod == GM_RESERVE_METHOD_SCSI3) {
        return kScsi3Handlers[requestClass - 1](Context, DsmIds, Irp, Srb);
    } else {
        GM_TRACE(DL_ERR_TRC, "GmHandleClusterCommand: Irp %08x, %d, unsupported reserve method.", Irp,
                 gReserveMethod);
        status = STATUS_INVALID_PARAMETER;
    }
    if (Srb != NULL)
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    if (Irp != NULL) {
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
    }
    return status;
}

NTSTATUS GmClusterReserve(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    if (disk == NULL) {
        GmpFillReserveRequest(Irp, Srb, TRUE, STATUS_NO_SUCH_DEVICE, NULL, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    GmpWaitForGate(disk);
    PPathInfo carrier = NULL;
    UCHAR scsiStatus = 0;
    PRequestContext request = NULL;
    const NTSTATUS status =
        GmpTakeReservation(Context, disk, DsmIds, Irp, Srb, &carrier, &scsiStatus, &request);
    if (!NT_SUCCESS(status))
        carrier = NULL;
    // Filled before the completion context ends: the completion reads it.
    GmpFillReserveRequest(Irp, Srb, TRUE, status, carrier, NT_SUCCESS(status) ? 0 : scsiStatus);
    GmpEndRequest(Irp, Srb, request);
    GM_TRACE(DL_IOCTL_TRC, "GmClusterReserve: %s, Path %d, Irp %08x, Srb %08x, Status %08x.", disk->MpdName,
             carrier != NULL ? carrier->PathNumber : GM_NO_PATH, Irp, Srb, status);
    return status;
}

NTSTATUS GmClusterRelease(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    if (disk == NULL) {
        GmpFillReserveRequest(Irp, Srb, TRUE, STATUS_NO_SUCH_DEVICE, NULL, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    GmpWaitForGate(disk);
    ULONG slot = GM_NO_PATH;
    NTSTATUS status;
    PPathInfo path = GmpChooseReservationPath(Context, disk, Irp, Srb, DsmIds, &slot, &status);
    PRequestContext request = NULL;
    if (path == NULL) {
        GM_TRACE(DL_ERR_TRC, "GmClusterRelease: %s, Irp %08x, Srb %08x, no path found.", disk->MpdName, Irp,
                 Srb);
        status = STATUS_NO_SUCH_DEVICE;
    } else if (Irp == NULL) {
        // Nothing to forward: an SRB reaches a path only inside a request.
        status = STATUS_INVALID_PARAMETER;
    } else {
        PDEVICE_OBJECT device = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        device = path->LastDevice != NULL ? path->LastDevice : path->TargetDevice;
        if (device != NULL)
            ObReferenceObject(device);
        KeReleaseSpinLock(&disk->Lock, irql);
        request = GmpStartRequest(Context, path, Irp, Srb);
        status = STATUS_DEVICE_NOT_CONNECTED;
        for (ULONG forward = 0; device != NULL && forward < kReleaseForwards; forward++) {
            status = GmForwardIrpSynchronous(device, Irp);
            // A queue the failure froze is released whatever comes next:
            // nothing else on this road would release it.
            if (!NT_SUCCESS(status) && Srb != NULL && (Srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0) {
                Srb->SrbStatus &= ~SRB_STATUS_QUEUE_FROZEN;
                DsmReleaseQueue(device);
            }
            if (NT_SUCCESS(status) || status == STATUS_DEVICE_NOT_CONNECTED ||
                status == STATUS_DEVICE_DOES_NOT_EXIST)
                break;
        }
        if (device != NULL)
            ObDereferenceObject(device);
    }
    // Whatever the target answered, the cluster no longer holds the disk.
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    PCGM_MODEL_SETTINGS model = GmModelSettings(disk->ModelIndex);
    if (model != NULL)
        disk->Policy = model->DefaultPolicy;
    disk->ReserveState = DD_RESERVE_NONE;
    KeReleaseSpinLock(&disk->Lock, irql);
    GM_TRACE(DL_INFO_TRC, "%s, Irp %08x, Srb %08x, Status %08x, released.", disk->MpdName, Irp, Srb, status);
    GmpFillReserveRequest(Irp, Srb, TRUE, status, path, 0);
    GmpEndRequest(Irp, Srb, request);
    return status;
}

NTSTATUS GmClusterReset(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    // Only a SCSI request's own SRB carries the result back.
    const BOOLEAN touchSrb = Srb != NULL && GmMajorFunction(Irp) == IRP_MJ_SCSI;
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    if (disk == NULL) {
        GmpFillReserveRequest(Irp, Srb, touchSrb, STATUS_NO_SUCH_DEVICE, NULL, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    GmpWaitForGate(disk);
    ULONG slot = GM_NO_PATH;
    NTSTATUS status;
    PPathInfo path = GmpChooseReservationPath(Context, disk, Irp, Srb, DsmIds, &slot, &status);
    if (path == NULL) {
        GM_TRACE(DL_ERR_TRC, "GmClusterReset: %s, Irp %08x, Srb %08x, no path found.", disk->MpdName, Irp,
                 Srb);
        GmpFillReserveRequest(Irp, Srb, touchSrb, STATUS_NO_SUCH_DEVICE, NULL, 0);
        return STATUS_NO_SUCH_DEVICE;
    }
    // A bus reset asked for as such resets the bus; every other form breaks
    // the reservation of the path's own logical unit.
    const BOOLEAN resetBus = GmMajorFunction(Irp) == IRP_MJ_DEVICE_CONTROL &&
                             IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode ==
                                 IOCTL_STORAGE_RESET_BUS;
    PRequestContext request = GmpStartRequest(Context, path, Irp, Srb);
    GmBlockIO(Context, disk);
    for (ULONG round = 1;; round++) {
        GM_TRACE(DL_FAILOVER_TRC, "GmClusterReset: %s, Path %d, Irp %08x, Srb %08x, bus reset issued.",
                 disk->MpdName, slot, Irp, Srb);
        for (ULONG send = 0; send < kResetSends; send++) {
            status = GmSendBusReset(path, resetBus);
            if (NT_SUCCESS(status) || status == STATUS_DEVICE_NOT_CONNECTED ||
                status == STATUS_DEVICE_DOES_NOT_EXIST)
                break;
        }
        if (NT_SUCCESS(status)) {
            GM_TRACE(DL_INFO_TRC, "GmClusterReset: %s, path %d, status %08x.", disk->MpdName, slot, status);
            break;
        }
        GM_TRACE(DL_IO_ERR,
                 "GmClusterReset: %s, Path %d, Irp %08x, Srb %08x, Status %08x, first reseved failed.\n",
                 disk->MpdName, slot, Irp, Srb, status);
        BOOLEAN retry = FALSE;
        ULONG retrySlot = GM_NO_PATH;
        ULONG interval = 0;
        const ULONG result =
            GmpJudge(Context, disk, path, DsmIds, Srb, request, &status, &retry, &retrySlot, &interval);
        if (((result & DSM_FATAL_ERROR) == 0 && !retry) || retrySlot == GM_NO_PATH ||
            round >= kResetAttemptLimit) {
            GM_TRACE(DL_ERR_TRC, "GmClusterReset: %s, Irp %08x, Srb %08x, no path to retry.\n", disk->MpdName,
                     Irp, Srb);
            break;
        }
        slot = retrySlot;
        path = GmpDispatchAgain(disk, slot, Srb, request);
        // The pause the interpreter asked for: a reserving path whose link
        // failed answers at once, and only spaced failures let the dead-path
        // rule move the reset to a path that works.
        if (interval != 0)
            GmDelayMs(interval * 1000);
    }
    GmUnblockIO(Context, disk);
    GmpFillReserveRequest(Irp, Srb, touchSrb, status, path, 0);
    GmpEndRequest(Irp, Srb, request);
    return status;
}

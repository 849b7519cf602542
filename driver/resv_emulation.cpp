// OstrelDSM: RESERVE, RELEASE and reset of the cluster emulated with
// persistent reservations under the host key (reservation method 2).
//
// The reservation belongs to the host on all its paths at once: it is taken
// with PERSISTENT RESERVE OUT through one path (Exclusive Access, Registrants
// Only) after the host key was registered there, and the key is then
// registered through every other candidate path.  A candidate path is a
// slot of the disk in the request's DsmIds whose path is usable; a path
// whose command fails is left for the next candidate.
//
// Runs at passive level in the requesting thread and blocks on synchronous
// commands.  The disk's lock is taken only around ReserveState,
// ReserveCleared and the paths' Registered flags, never across a command or
// an event-log call.
#include "resv_emulation.h"

#include <scsi.h>

#include "eventlog.h"
#include "resv_prcmd.h"
#include "resv_prkey.h"
#include "request.h"
#include "resv_cluster.h"
#include "trace.h"

namespace {

// Raises a reservation event for a path of the disk, with the host key as
// its dump data.
VOID GmpRaiseReservation(PDsmContext Context, PMPDISK Disk, NTSTATUS Id, ULONG Slot, ULONG Line) {
    const ULONG keyValues[2] = {GmKeyLow(gPRKey), GmKeyHigh(gPRKey)};
    GmEventLog(Context, Id, Disk, Slot, keyValues, Line, NULL);
}

// One candidate path after another, in slot order: its command device is
// referenced while it is current.
struct GmpCandidates {
    PMPDISK Disk;
    PDSM_IDS DsmIds;
    ULONG Slot;            // the current candidate's, GM_NO_PATH before the first
    PPathInfo Path;        // the current candidate, or NULL
    PDEVICE_OBJECT Device; // its command device, referenced

    // Moves to the next candidate; FALSE when there is none left.
    BOOLEAN Next() {
        Release();
        const ULONG end = Disk->NextPathNumber;
        for (ULONG slot = Slot == GM_NO_PATH ? 0 : Slot + 1; slot < end && slot < GM_MAX_PATHS; slot++) {
            Device = GmReferenceCandidate(Disk, slot, DsmIds, FALSE, &Path);
            if (Device != NULL) {
                Slot = slot;
                return TRUE;
            }
        }
        Slot = GM_MAX_PATHS;
        return FALSE;
    }

    VOID Release() {
        if (Device != NULL)
            ObDereferenceObject(Device);
        Device = NULL;
    }
};

GmpCandidates GmpFirstCandidates(PMPDISK Disk, PDSM_IDS DsmIds) {
    return GmpCandidates{Disk, DsmIds, GM_NO_PATH, NULL, NULL};
}

// The reservation key through the candidate; when the read gave no key it is
// read once more (a reservation may be in the middle of being moved).
NTSTATUS GmpReadKey(PDEVICE_OBJECT Device, PULONGLONG Key, PULONG ScsiError) {
    NTSTATUS status = GmPrinReadReservationKey(Device, Key, ScsiError);
    if (NT_SUCCESS(status) && *Key == 0)
        status = GmPrinReadReservationKey(Device, Key, ScsiError);
    return status;
}

// Forgets this host's reservation when the disk is reserved through
// persistent reservations; TRUE when it was.  ReserveCleared is set too
// when asked.
BOOLEAN GmpForgetIfReserved(PMPDISK Disk, BOOLEAN SetCleared) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN reserved = Disk->ReserveState == DD_RESERVE_SCSI3;
    if (reserved) {
        GmScsi3ForgetReservation(Disk);
        if (SetCleared)
            Disk->ReserveCleared = 1;
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    return reserved;
}

// The major function of the request's current stack location; 0 without a
// request.
UCHAR GmpMajorOf(PIRP Irp) {
    return Irp != NULL ? IoGetCurrentIrpStackLocation(Irp)->MajorFunction : 0;
}

// The control code of a device-control request; 0 for anything else.
ULONG GmpControlCodeOf(PIRP Irp) {
    if (GmpMajorOf(Irp) != IRP_MJ_DEVICE_CONTROL)
        return 0;
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
}

// Step 6 of an emulated RESERVE: the host key registered through every
// candidate path that has not got it yet.
VOID GmpRegisterTheRest(PDsmContext Context, PMPDISK Disk, PDSM_IDS DsmIds, PIRP Irp,
                        PSCSI_REQUEST_BLOCK Srb) {
    GmpCandidates candidate = GmpFirstCandidates(Disk, DsmIds);
    while (candidate.Next()) {
        KIRQL irql;
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const BOOLEAN registered = candidate.Path->Registered != 0;
        KeReleaseSpinLock(&Disk->Lock, irql);
        if (registered)
            continue;
        ULONG scsiError = 0;
        const NTSTATUS status = GmProutRegisterIgnore(candidate.Device, &scsiError);
        if (!NT_SUCCESS(status)) {
            GM_TRACE(DL_ERR_TRC,
                     "GmClusterSCSI3Reserve(%d) RESERVE: register, %s, Path-%d, irp %08x, status %08x, "
                     "scsiError %08x.",
                     __LINE__, Disk->MpdName, candidate.Slot, Irp, status, scsiError);
            continue;
        }
        KeAcquireSpinLock(&Disk->Lock, &irql);
        candidate.Path->Registered = 1;
        KeReleaseSpinLock(&Disk->Lock, irql);
        GmpRaiseReservation(Context, Disk, MSG_PATH_REGISTERED, candidate.Slot, __LINE__);
        GM_TRACE(DL_IOCTL_TRC,
                 "GmClusterSCSI3Reserve(%d) RESERVE: %s, Irp %08x, Srb %08x, Path-%d registered.", __LINE__,
                 Disk->MpdName, Irp, Srb, candidate.Slot);
    }
}

// The first candidate path whose Registered is set, or NULL.
PPathInfo GmpFirstRegistered(PMPDISK Disk, PDSM_IDS DsmIds) {
    GmpCandidates candidate = GmpFirstCandidates(Disk, DsmIds);
    while (candidate.Next()) {
        KIRQL irql;
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const BOOLEAN registered = candidate.Path->Registered != 0;
        KeReleaseSpinLock(&Disk->Lock, irql);
        if (registered) {
            candidate.Release();
            return candidate.Path;
        }
    }
    return NULL;
}

// Step 5 of an emulated RESERVE on one path of a disk nobody reserves: the
// host key registered, then the reservation taken.  A reservation that
// cannot be taken takes the registration back.
NTSTATUS GmpRegisterAndReserve(PDsmContext Context, PMPDISK Disk, GmpCandidates* Candidate, PIRP Irp,
                               PSCSI_REQUEST_BLOCK Srb, PULONG ScsiError) {
    GmpForgetIfReserved(Disk, TRUE);
    NTSTATUS status = GmProutRegisterIgnore(Candidate->Device, ScsiError);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_ERR_TRC,
                 "GmClusterSCSI3Reserve(%d) RESERVE: register & ignore, %s, Path-%d, irp %08x, status %08x, "
                 "scsiError %08x.",
                 __LINE__, Disk->MpdName, Candidate->Slot, Irp, status, *ScsiError);
        return status;
    }
    GM_TRACE(DL_IOCTL_TRC, "GmClusterSCSI3Reserve(%d) RESERVE: %s, Path-%d, registered.", __LINE__,
             Disk->MpdName, Candidate->Slot);
    GmpRaiseReservation(Context, Disk, MSG_PATH_REGISTERED, Candidate->Slot, __LINE__);

    status = GmSendProutCommandRetried(Candidate->Device, GM_PROUT_RESERVE, gPRKey, 0, ScsiError);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_ERR_TRC,
                 "GmClusterSCSI3Reserve(%d) RESERVE: reserve, %s, Path-%d, irp %08x, status %08x, "
                 "scsiError %08x.",
                 __LINE__, Disk->MpdName, Candidate->Slot, Irp, status, *ScsiError);
        ULONG withdrawError = 0;
        GmSendProutCommandRetried(Candidate->Device, GM_PROUT_REGISTER, gPRKey, 0, &withdrawError);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    Candidate->Path->Registered = 1;
    Disk->ReserveState = DD_RESERVE_SCSI3;
    Disk->ReserveCleared = 0;
    KeReleaseSpinLock(&Disk->Lock, irql);
    GmpRaiseReservation(Context, Disk, MSG_MPDISK_RESERVED, Candidate->Slot, __LINE__);
    GM_TRACE(DL_INFO_TRC,
             "GmClusterSCSI3Reserve(%d) RESERVE: %s, Irp %08x, Srb %08x, set to reserved mode, Path-%d "
             "registered.",
             __LINE__, Disk->MpdName, Irp, Srb, Candidate->Slot);
    return status;
}

// The host's own reservation found: the books say so.
VOID GmpOwnReservationFound(PMPDISK Disk, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN changed = Disk->ReserveState != DD_RESERVE_SCSI3;
    if (changed) {
        Disk->ReserveState = DD_RESERVE_SCSI3;
        Disk->ReserveCleared = 0;
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (changed)
        GM_TRACE(DL_INFO_TRC,
                 "GmClusterSCSI3Reserve(%d) RESERVE: %s, Irp %08x, Srb %08x, set to reserved mode.", __LINE__,
                 Disk->MpdName, Irp, Srb);
}

} // namespace

VOID GmScsi3FillRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, NTSTATUS Status, UCHAR ScsiStatus,
                        PPathInfo Path) {
    if (Srb != NULL) {
        Srb->ScsiStatus = ScsiStatus;
        Srb->SrbStatus = NT_SUCCESS(Status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    }
    if (Irp != NULL) {
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 0;
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument3 = Path;
    }
}

VOID GmScsi3ForgetReservation(PMPDISK Disk) {
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
        if (Disk->Paths[slot] != NULL)
            Disk->Paths[slot]->Registered = 0;
    }
    Disk->ReserveState = DD_RESERVE_NONE;
}

NTSTATUS GmClusterSCSI3Reserve(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    if (disk == NULL) {
        GmScsi3FillRequest(Irp, Srb, STATUS_NO_SUCH_DEVICE, SCSISTAT_GOOD, NULL);
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    UCHAR scsiStatus = SCSISTAT_GOOD;
    ULONG scsiError = 0;
    BOOLEAN reserved = FALSE;
    PPathInfo reserving = NULL;
    GmpCandidates candidate = GmpFirstCandidates(disk, DsmIds);
    while (!reserved && candidate.Next()) {
        ULONGLONG key = 0;
        status = GmpReadKey(candidate.Device, &key, &scsiError);
        if (!NT_SUCCESS(status)) {
            GM_TRACE(
                DL_ERR_TRC,
                "GmClusterSCSI3Reserve(%d) RESERVE: read reservation, %s, Path-%d, irp %08x, status %08x, "
                "scsiError %08x.",
                __LINE__, disk->MpdName, candidate.Slot, Irp, status, scsiError);
            continue;
        }
        GM_TRACE(DL_IOCTL_TRC,
                 "GmClusterSCSI3Reserve(%d) RESERVE: read reservation, %s, Path-%d, current key %08x-%08x.",
                 __LINE__, disk->MpdName, candidate.Slot, GmKeyHigh(key), GmKeyLow(key));

        if (key != 0 && key != gPRKey && key != gPreviousPRKey) {
            // Another host holds the disk: it answers RESERVATION CONFLICT,
            // whichever path is asked.
            GM_TRACE(DL_ERR_TRC,
                     "GmClusterSCSI3Reserve(%d) RESERVE: %s, Irp %08x, Srb %08x, currentKey %08x-%08x, myKey "
                     "%08x-%08x",
                     __LINE__, disk->MpdName, Irp, Srb, GmKeyHigh(key), GmKeyLow(key), GmKeyHigh(gPRKey),
                     GmKeyLow(gPRKey));
            GmpForgetIfReserved(disk, FALSE);
            status = STATUS_IO_DEVICE_ERROR;
            scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
            break;
        }
        if (key != 0 && key == gPreviousPRKey) {
            // Left by this host before its restart: cleared, then taken
            // again under this load's key.
            status = GmProutRegisterIgnoreAndClear(candidate.Device, key, &scsiError);
            if (!NT_SUCCESS(status)) {
                GM_TRACE(
                    DL_ERR_TRC,
                    "GmClusterSCSI3Reserve(%d) RESERVE: register with key ignore, %s, Path-%d, irp %08x, "
                    "status %08x, scsiError %08x.",
                    __LINE__, disk->MpdName, candidate.Slot, Irp, status, scsiError);
                continue;
            }
            GM_TRACE(
                DL_IOCTL_TRC,
                "GmClusterSCSI3Reserve(%d) RESERVE: %s, Path-%d, irp %08x, existing reservation cleared.",
                __LINE__, disk->MpdName, candidate.Slot, Irp);
            GmpRaiseReservation(Context, disk, MSG_RESERVATION_CLEARED, candidate.Slot, __LINE__);
            key = 0;
        }
        if (key == gPRKey) {
            GmpOwnReservationFound(disk, Irp, Srb);
            reserved = TRUE;
            break;
        }
        status = GmpRegisterAndReserve(Context, disk, &candidate, Irp, Srb, &scsiError);
        if (NT_SUCCESS(status)) {
            reserving = candidate.Path;
            reserved = TRUE;
        }
    }
    candidate.Release();

    PPathInfo named = NULL;
    if (reserved) {
        GmpRegisterTheRest(Context, disk, DsmIds, Irp, Srb);
        status = STATUS_SUCCESS;
        scsiStatus = SCSISTAT_GOOD;
        named = reserving != NULL ? reserving : GmpFirstRegistered(disk, DsmIds);
        // A key not yet saved (or whose writing failed) is written after
        // every successful RESERVE until it is.
        if (!gPRKeySaved)
            GmSetPRKey(Context);
    }
    GmScsi3FillRequest(Irp, Srb, status, scsiStatus, named);
    GM_TRACE(DL_IOCTL_TRC, "GmClusterSCSI3Reserve(%d) RESERVE: %s, Path-%d, Irp %08x, Srb %08x, Status %08x.",
             __LINE__, disk->MpdName, named != NULL ? named->PathNumber : GM_NO_PATH, Irp, Srb, status);
    return status;
}

NTSTATUS GmClusterSCSI3Release(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    if (disk == NULL) {
        GmScsi3FillRequest(Irp, Srb, STATUS_NO_SUCH_DEVICE, SCSISTAT_GOOD, NULL);
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    ULONG scsiError = 0;
    BOOLEAN settled = FALSE;
    GmpCandidates candidate = GmpFirstCandidates(disk, DsmIds);
    while (!settled && candidate.Next()) {
        ULONGLONG key = 0;
        status = GmPrinReadReservationKey(candidate.Device, &key, &scsiError);
        if (!NT_SUCCESS(status)) {
            GM_TRACE(
                DL_ERR_TRC,
                "GmClusterSCSI3Release(%d) RELEASE: read reservation, %s, Path-%d, irp %08x, status %08x, "
                "scsiError %08x.",
                __LINE__, disk->MpdName, candidate.Slot, Irp, status, scsiError);
            continue;
        }
        if (key != gPRKey) {
            // Nobody's, or another host's: that one is not this host's to
            // release.
            if (GmpForgetIfReserved(disk, FALSE))
                GM_TRACE(DL_INFO_TRC,
                         "GmClusterSCSI3Release(%d) RELEASE: %s, Irp %08x, Srb %08x, no reservation from "
                         "this host.",
                         __LINE__, disk->MpdName, Irp, Srb);
            else
                GM_TRACE(
                    DL_INFO_TRC,
                    "GmClusterSCSI3Release(%d) RELEASE: %s, Irp %08x, Srb %08x, reservation already cleared.",
                    __LINE__, disk->MpdName, Irp, Srb);
            settled = TRUE;
            break;
        }
        status = GmSendProutCommandRetried(candidate.Device, GM_PROUT_CLEAR, gPRKey, gPRKey, &scsiError);
        if (!NT_SUCCESS(status)) {
            GM_TRACE(DL_ERR_TRC,
                     "GmClusterSCSI3Release(%d) RELEASE: clear, %s, Path-%d, irp %08x, status %08x, "
                     "scsiError %08x.",
                     __LINE__, disk->MpdName, candidate.Slot, Irp, status, scsiError);
            continue;
        }
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        GmScsi3ForgetReservation(disk);
        KeReleaseSpinLock(&disk->Lock, irql);
        GmpRaiseReservation(Context, disk, MSG_RESERVATION_CLEARED, candidate.Slot, __LINE__);
        GM_TRACE(DL_INFO_TRC,
                 "GmClusterSCSI3Release(%d) RELEASE: %s, Irp %08x, Srb %08x, reservation cleared.", __LINE__,
                 disk->MpdName, Irp, Srb);
        settled = TRUE;
    }
    candidate.Release();
    if (!settled) {
        GM_TRACE(DL_INFO_TRC,
                 "GmClusterSCSI3Release(%d) RELEASE: %s, Irp %08x, Srb %08x, Status %08x, ScsiError %08x.",
                 __LINE__, disk->MpdName, Irp, Srb, status, scsiError);
        GmpForgetIfReserved(disk, FALSE);
    }
    GmScsi3FillRequest(Irp, Srb, status, SCSISTAT_GOOD, NULL);
    return status;
}

NTSTATUS GmClusterSCSI3Reset(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    // The SRB is the request's only for a SCSI request (or an SRB without
    // a request packet).
    PSCSI_REQUEST_BLOCK srb = Irp == NULL || GmpMajorOf(Irp) == IRP_MJ_SCSI ? Srb : NULL;
    if (disk == NULL) {
        GmScsi3FillRequest(Irp, srb, STATUS_NO_SUCH_DEVICE, SCSISTAT_GOOD, NULL);
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG scsiError = 0;
    PPathInfo examined = NULL;
    const ULONG code = GmpControlCodeOf(Irp);
    if (code == IOCTL_STORAGE_RESET_BUS) {
        GM_TRACE(DL_IOCTL_TRC, "GmClusterSCSI3Reset(%d) Entering bus reset handler, %s", __LINE__,
                 disk->MpdName);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        status = GmSpawnReservationIrps(Context, disk, Irp, &event);
        GM_TRACE(DL_IOCTL_TRC, "GmClusterSCSI3Reset(%d) Exited from bus reset handler, %s", __LINE__,
                 disk->MpdName);
    } else if (code == IOCTL_STORAGE_BREAK_RESERVATION) {
        status = STATUS_NO_SUCH_DEVICE;
        GmpCandidates candidate = GmpFirstCandidates(disk, DsmIds);
        while (candidate.Next()) {
            examined = candidate.Path;
            ULONGLONG key = 0;
            status = GmPrinReadReservationKey(candidate.Device, &key, &scsiError);
            if (!NT_SUCCESS(status) || key == 0)
                status = GmPrinReadReservationKey(candidate.Device, &key, &scsiError);
            if (!NT_SUCCESS(status)) {
                GM_TRACE(
                    DL_ERR_TRC,
                    "GmClusterSCSI3Reset(%d) RESET: read reservation, %s, Path-%d, irp %08x, status %08x, "
                    "scsiError %08x.",
                    __LINE__, disk->MpdName, candidate.Slot, Irp, status, scsiError);
                continue;
            }
            GM_TRACE(DL_IOCTL_TRC,
                     "GmClusterSCSI3Reset(%d) RESET: read reservation, %s, Path-%d, irp %08x, currentKey "
                     "%08x-%08x.",
                     __LINE__, disk->MpdName, candidate.Slot, Irp, GmKeyHigh(key), GmKeyLow(key));
            if (key == 0)
                break;
            // Whoever holds the reservation loses it.
            status = GmProutRegisterIgnoreAndClear(candidate.Device, key, &scsiError);
            if (!NT_SUCCESS(status)) {
                GM_TRACE(
                    DL_ERR_TRC,
                    "GmClusterSCSI3Reset(%d) RESET: clear, %s, Path-%d, irp %08x, status %08x, scsiError "
                    "%08x.",
                    __LINE__, disk->MpdName, candidate.Slot, Irp, status, scsiError);
                continue;
            }
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            GmScsi3ForgetReservation(disk);
            KeReleaseSpinLock(&disk->Lock, irql);
            GmpRaiseReservation(Context, disk, MSG_RESERVATION_CLEARED, candidate.Slot, __LINE__);
            GM_TRACE(DL_IOCTL_TRC,
                     "GmClusterSCSI3Reset(%d) RESET: clear, %s, Path-%d, irp %08x, status %08x.", __LINE__,
                     disk->MpdName, candidate.Slot, Irp, status);
            break;
        }
        candidate.Release();
    }
    GM_TRACE(DL_IOCTL_TRC,
             "GmClusterSCSI3Reset(%d) RESET: %s, Irp %08x, Srb %08x, Status %08x, ScsiError %08x.", __LINE__,
             disk->MpdName, Irp, Srb, status, scsiError);
    GmScsi3FillRequest(Irp, srb, status, SCSISTAT_GOOD, examined);
    return status;
}

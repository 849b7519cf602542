// OstrelDSM: the cluster's own PERSISTENT RESERVE IN and OUT.
//
// The cluster manages persistent reservations itself and sends the commands
// to the multipath disk as SRBs.  The driver forwards each one down the
// disk's candidate paths (a registration down every path, everything else
// down the first path that accepts it), keeps the disk's reservation
// bookkeeping (ReserveState, ReserveCleared, ClusterKeySet, ClusterKey,
// IsDiskCSV, PRIN_nokey_count, each path's Registered) in step with what the
// cluster did, and registers the cluster's key on paths that lack it when a
// READ KEYS answer shows that some are not registered.
//
// Both handlers run at passive level in the requesting thread and forward
// synchronously.  The disk's lock is taken only around the bookkeeping; it is
// never held across a forwarded request, a command or an event-log call.
// Keys are read and written as the 8 bytes of the 64-bit value in the
// processor's byte order, as every host of the cluster does (resv_prcmd.h).
#include "resv_cluster.h"

#include <scsi.h>

#include "entry.h"
#include "eventlog.h"
#include "interpret.h"
#include "resv_prcmd.h"
#include "resv_prkey.h"
#include "request.h"
#include "scsicmd.h"
#include "trace.h"

namespace {

// PERSISTENT RESERVE IN service actions.
constexpr UCHAR kReadKeys = 0;
constexpr UCHAR kReadReservation = 1;
constexpr UCHAR kLastPrinAction = 3; // READ FULL STATUS

// PERSISTENT RESERVE OUT service actions.
constexpr UCHAR kRegister = 0;
constexpr UCHAR kReserve = 1;
constexpr UCHAR kRelease = 2;
constexpr UCHAR kClear = 3;
constexpr UCHAR kPreempt = 4;
constexpr UCHAR kPreemptAndAbort = 5;
constexpr UCHAR kRegisterIgnore = 6;

// The cluster's key registered on a path that lacks it: Write Exclusive,
// Registrants Only.
constexpr UCHAR kWriteExclusiveRegistrantsOnly = 5;
// A registration of the cluster's key is tried this often on one path.
constexpr ULONG kRegisterAttempts = 3;

// The READ KEYS header: generation (4 bytes), additional length (4 bytes);
// the keys follow, 8 bytes each.
constexpr ULONG kPrinHeaderLength = 8;
constexpr ULONG kKeyLength = 8;
// The parameter list of PERSISTENT RESERVE OUT begins with the reservation
// key and the service action key.
constexpr ULONG kProutKeysLength = 16;

// Systems on which a cluster CLEAR also forgets every path's registration.
constexpr ULONG kClearForgetsRegistrationsFrom = 520;
constexpr ULONG kClearForgetsRegistrationsTo = 599;

ULONGLONG GmpKeyAt(const UCHAR* Bytes) {
    ULONGLONG key;
    RtlCopyMemory(&key, Bytes, sizeof(key));
    return key;
}

// The next candidate from *Slot on, in slot order: a listed usable path.
// Returns its command device, referenced, with *Slot and *Path set; NULL
// when no candidate is left.
PDEVICE_OBJECT GmpNextCandidate(PMPDISK Disk, PDSM_IDS DsmIds, PULONG Slot, PPathInfo* Path) {
    for (; *Slot < Disk->NextPathNumber && *Slot < GM_MAX_PATHS; (*Slot)++) {
        PDEVICE_OBJECT device = GmReferenceCandidate(Disk, *Slot, DsmIds, FALSE, Path);
        if (device != NULL)
            return device;
    }
    return NULL;
}

// The cluster's request can be forwarded: an SRB carried by an IRP_MJ_SCSI
// request with a stack location left for the path's device.  The control
// code forms of the persistent-reservation requests are not forwarded.
BOOLEAN GmpForwardable(PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    return Srb != NULL && Irp != NULL && Irp->CurrentLocation > 1 &&
           IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_SCSI;
}

// One forwarding of the cluster's request down a path, with the SRB as it
// came; after a CHECK CONDITION (often a unit attention) once more when
// Again is set.  The
// lower drivers rewrite the SRB's lengths, statuses and more, so every
// attempt starts from the copy.  A queue the failure froze is released
// here: nobody above knows which path the request took.  Returns the
// request's status (STATUS_IO_DEVICE_ERROR for a bad SCSI status under a
// good one) and the packed SCSI error of the last attempt.
NTSTATUS GmpForwardOnPath(PDEVICE_OBJECT Device, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                          const SCSI_REQUEST_BLOCK* Saved, BOOLEAN Again, PULONG ScsiError) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const ULONG attempts = Again ? 2 : 1;
    for (ULONG attempt = 0; attempt < attempts; attempt++) {
        *Srb = *Saved;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Irp->IoStatus.Information = 0;
        status = GmForwardIrpSynchronous(Device, Irp);
        if (NT_SUCCESS(status) && Srb->ScsiStatus != SCSISTAT_GOOD)
            status = STATUS_IO_DEVICE_ERROR;
        if ((Srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0) {
            Srb->SrbStatus &= (UCHAR)~SRB_STATUS_QUEUE_FROZEN;
            DsmReleaseQueue(Device);
        }
        if (NT_SUCCESS(status) || Srb->ScsiStatus != SCSISTAT_CHECK_CONDITION)
            break;
    }
    // Sense the device returned, within the caller's buffer.
    ULONG senseLength = Srb->SenseInfoBufferLength;
    if (senseLength > Saved->SenseInfoBufferLength)
        senseLength = Saved->SenseInfoBufferLength;
    const BOOLEAN senseValid =
        (Srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && Saved->SenseInfoBuffer != NULL;
    *ScsiError = GmPackScsiError(
        Srb->ScsiStatus, senseValid ? static_cast<const UCHAR*>(Saved->SenseInfoBuffer) : NULL, senseLength);
    return status;
}

// Fills the cluster's request.  On failure the SRB keeps the SCSI status and
// sense of the last attempt, so that the cluster tells a reservation
// conflict from a lost path.  The path that carried the command, when one is
// named, goes into the third argument slot of the stack location.
VOID GmpFillPrRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, NTSTATUS Status, BOOLEAN Forwarded,
                      PPathInfo Named) {
    if (Srb != NULL) {
        if (!Forwarded) {
            Srb->ScsiStatus = SCSISTAT_GOOD;
            Srb->SrbStatus = NT_SUCCESS(Status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
        } else if (NT_SUCCESS(Status)) {
            Srb->ScsiStatus = SCSISTAT_GOOD;
            Srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else if (Status != STATUS_BUFFER_OVERFLOW) {
            // An overrun keeps the port's data-overrun status over the data.
            Srb->SrbStatus = (UCHAR)(SRB_STATUS_ERROR | (Srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID));
        }
    }
    if (Irp != NULL) {
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 0;
        if (Named != NULL)
            IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument3 = Named;
    }
}

// REGISTER AND IGNORE EXISTING KEY of the cluster's key down one path, up
// to three attempts; a device that is gone is not asked again.
NTSTATUS GmpRegisterKeyOnDevice(PDEVICE_OBJECT Device, ULONGLONG Key, PULONG ScsiError) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < kRegisterAttempts; attempt++) {
        status =
            GmSendProutCommand(Device, kRegisterIgnore, 0, Key, kWriteExclusiveRegistrantsOnly, ScsiError);
        if (NT_SUCCESS(status) || GmIsDeviceGoneStatus(status))
            break;
    }
    return status;
}

// A READ KEYS answer holds the cluster's key and lists fewer keys than the
// disk has active paths: the key is registered again on every candidate.
VOID GmpForceRegister(PMPDISK Disk, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, ULONGLONG Key) {
    PPathInfo path = NULL;
    PDEVICE_OBJECT device;
    for (ULONG slot = 0; (device = GmpNextCandidate(Disk, DsmIds, &slot, &path)) != NULL; slot++) {
        ULONG scsiError = 0;
        const NTSTATUS status = GmpRegisterKeyOnDevice(device, Key, &scsiError);
        ObDereferenceObject(device);
        if (NT_SUCCESS(status)) {
            KIRQL irql;
            KeAcquireSpinLock(&Disk->Lock, &irql);
            path->Registered = 1;
            KeReleaseSpinLock(&Disk->Lock, irql);
            GM_TRACE(DL_IOCTL_TRC, "GmClusterPRIN(%d) %s, Path Number %d successfully registered-ignore\n",
                     __LINE__, Disk->MpdName, slot);
        } else {
            GM_TRACE(DL_ERR_TRC,
                     "GmClusterPRIN(%d) %s,  Failed to register Path-%d,  Irp %08x, Srb %08x,  Status %08x, "
                     "ScsiError %08x reservekey %08x-%08x",
                     __LINE__, Disk->MpdName, slot, Irp, Srb, status, scsiError, GmKeyHigh(Key),
                     GmKeyLow(Key));
        }
    }
}

// A READ KEYS answer holds the cluster's key and enough keys: the Open
// candidates that are not registered get the key.
VOID GmpRegisterMissing(PDsmContext Context, PMPDISK Disk, PDSM_IDS DsmIds, ULONGLONG Key) {
    PPathInfo path = NULL;
    PDEVICE_OBJECT device;
    for (ULONG slot = 0; (device = GmpNextCandidate(Disk, DsmIds, &slot, &path)) != NULL; slot++) {
        KIRQL irql;
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const BOOLEAN wanted = ReadNoFence(&path->PathState) == PathOpen && path->Registered == 0;
        KeReleaseSpinLock(&Disk->Lock, irql);
        if (!wanted) {
            ObDereferenceObject(device);
            continue;
        }
        ULONG scsiError = 0;
        const NTSTATUS status = GmpRegisterKeyOnDevice(device, Key, &scsiError);
        ObDereferenceObject(device);
        if (!NT_SUCCESS(status)) {
            GM_TRACE(
                DL_ERR_TRC,
                "GmClusterPRIN(%d) Mpdisk -> %s, Path number = %d  register failed, ioStatus %08x, scsiError "
                "%08x.\n",
                __LINE__, Disk->MpdName, slot, status, scsiError);
            continue;
        }
        KeAcquireSpinLock(&Disk->Lock, &irql);
        path->Registered = 1;
        KeReleaseSpinLock(&Disk->Lock, irql);
        GmEventLog(Context, MSG_PATH_REGISTERED, Disk, slot, NULL, __LINE__, NULL);
        GM_TRACE(DL_INFO_TRC, "GmClusterPRIN(%d) Mpdisk -> %s, Path number = %d registered\n", __LINE__,
                 Disk->MpdName, slot);
    }
}

// The cluster's key is missing from a READ KEYS answer.  While the disk
// remembers a key, its loss is taken as the reservation's loss and the
// bookkeeping is reset (a preempted host must not register again); without
// one the answer is only counted.
VOID GmpKeyNotFound(PMPDISK Disk, PIRP Irp, ULONG Slot, BOOLEAN KeySet, ULONGLONG Key) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    // A REGISTER of the cluster that changed the key meanwhile is kept.
    if (KeySet && Disk->ClusterKeySet != 0 && Disk->ClusterKey == Key) {
        Disk->ReserveCleared = 1;
        Disk->ReserveState = DD_RESERVE_NONE;
        Disk->ClusterKeySet = 0;
        Disk->ClusterKey = 0;
        for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++)
            if (Disk->Paths[slot] != NULL)
                Disk->Paths[slot]->Registered = 0;
    }
    const ULONG count = ++Disk->PRIN_nokey_count;
    const UCHAR csv = Disk->IsDiskCSV;
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (csv == 0 || count % 100 == 0)
        GM_TRACE(
            DL_ERR_TRC,
            "GmClusterPRIN(%d) %s, Irp %08x, Action %02x, path-%d Path-%d, no key found, reservation lost, "
            "IsDiskCSV=%d, PRIN_nokey_count=%d status %x",
            __LINE__, Disk->MpdName, Irp, kReadKeys, Slot, Slot, csv, count, STATUS_SUCCESS);
}

// Looks through a READ KEYS answer for the cluster's key.  Only bytes the
// device returned into the caller's buffer are read: the key list ends at
// the smaller of the header's additional length and what was returned.
VOID GmpExamineKeys(PDsmContext Context, PMPDISK Disk, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                    const SCSI_REQUEST_BLOCK* Saved, ULONG Slot) {
    const UCHAR* data = static_cast<const UCHAR*>(Saved->DataBuffer);
    ULONG returned = Srb->DataTransferLength;
    if (returned > Saved->DataTransferLength)
        returned = Saved->DataTransferLength;
    if (data == NULL || returned < kPrinHeaderLength) {
        GM_TRACE(DL_IOCTL_TRC, "GmClusterPRIN(%d) %s, Irp %08x, Action %02x, Path-%d, %d bytes, no key list",
                 __LINE__, Disk->MpdName, Irp, kReadKeys, Slot, returned);
        return;
    }
    const ULONG additional = (ULONG)data[4] << 24 | (ULONG)data[5] << 16 | (ULONG)data[6] << 8 | data[7];
    ULONGLONG end = (ULONGLONG)kPrinHeaderLength + additional;
    if (end > returned)
        end = returned;

    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN keySet = Disk->ClusterKeySet != 0;
    const ULONGLONG clusterKey = Disk->ClusterKey;
    KeReleaseSpinLock(&Disk->Lock, irql);

    BOOLEAN found = FALSE;
    ULONG index = 0;
    for (ULONGLONG offset = kPrinHeaderLength; offset + kKeyLength <= end; offset += kKeyLength, index++) {
        const ULONGLONG key = GmpKeyAt(data + offset);
        GM_TRACE(DL_IOCTL_TRC, "GmClusterPRIN(%d) %s, Irp %08x, Action %02x, Path-%d, Key[%d] %08x-%08x",
                 __LINE__, Disk->MpdName, Irp, kReadKeys, Slot, index, GmKeyHigh(key), GmKeyLow(key));
        if (keySet && key == clusterKey)
            found = TRUE;
    }
    if (!found && (ULONGLONG)kPrinHeaderLength + additional > returned) {
        // The caller's buffer held only part of the list: the key may be
        // in the part not returned, and a loss is not concluded from it.
        GM_TRACE(DL_IOCTL_TRC,
                 "GmClusterPRIN(%d) %s, Irp %08x, Action %02x, Path-%d, %d bytes, key list cut short",
                 __LINE__, Disk->MpdName, Irp, kReadKeys, Slot, returned);
        return;
    }
    if (!found) {
        GmpKeyNotFound(Disk, Irp, Slot, keySet, clusterKey);
        return;
    }
    const ULONG listed = additional / kKeyLength;
    if (listed < (ULONG)ReadNoFence(&Disk->ActivePathCount)) {
        GM_TRACE(DL_IOCTL_TRC, "GmClusterPRIN(%d) %s. Key Found. Setting bForceRegister = TRUE status %x\n",
                 __LINE__, Disk->MpdName, STATUS_SUCCESS);
        GmpForceRegister(Disk, DsmIds, Irp, Srb, clusterKey);
    } else {
        GmpRegisterMissing(Context, Disk, DsmIds, clusterKey);
    }
}

// What a PERSISTENT RESERVE OUT of the cluster did to the disk once it
// succeeded on a path, and the event that tells it.
struct GmpProutRequest {
    UCHAR Action;
    ULONGLONG ReservationKey;
    ULONGLONG ServiceActionKey;
};

BOOLEAN GmpIsRegisterAction(UCHAR Action) {
    return Action == kRegister || Action == kRegisterIgnore;
}

// The unregister bookkeeping: the disk forgets the cluster's key.  The
// caller holds the disk's lock.
VOID GmpForgetClusterKey(PMPDISK Disk, PPathInfo Path) {
    if (Disk->ClusterKeySet != 0) {
        Disk->ClusterKeySet = 0;
        Disk->ClusterKey = 0;
        Disk->ReserveState = DD_RESERVE_NONE;
        GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, reserve key cleared", __LINE__, Disk->MpdName);
    }
    Path->Registered = 0;
    GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, Path-%d unregistered", __LINE__, Disk->MpdName,
             Path->PathNumber);
}

// The RELEASE bookkeeping.  The caller holds the disk's lock.
VOID GmpReleased(PMPDISK Disk) {
    Disk->ClusterKeySet = 0;
    Disk->ClusterKey = 0;
    Disk->ReserveState = DD_RESERVE_NONE;
    Disk->ReserveCleared = 1;
    GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, reservation released", __LINE__, Disk->MpdName);
}

// Brings the bookkeeping in step with a command that succeeded on a path;
// returns the event to raise once the lock is released (0 for none).
NTSTATUS GmpProutSucceeded(PMPDISK Disk, PPathInfo Path, const GmpProutRequest* Request) {
    NTSTATUS event = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    switch (Request->Action) {
    case kRegister:
    case kRegisterIgnore:
        if (Request->ServiceActionKey == 0) {
            GmpForgetClusterKey(Disk, Path);
        } else {
            if (Disk->ClusterKeySet == 0) {
                Disk->ClusterKeySet = 1;
                Disk->ClusterKey = Request->ServiceActionKey;
                GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, reserve key set to %08x-%08x", __LINE__,
                         Disk->MpdName, GmKeyHigh(Disk->ClusterKey), GmKeyLow(Disk->ClusterKey));
            }
            Path->Registered = 1;
            GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, Path-%d registered", __LINE__, Disk->MpdName,
                     Path->PathNumber);
        }
        event = MSG_PATH_REGISTERED;
        break;
    case kReserve:
    case kPreempt:
    case kPreemptAndAbort:
        Disk->ReserveState = DD_RESERVE_SCSI3;
        Disk->ReserveCleared = 0;
        if (Request->Action == kReserve) {
            GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, reservation established", __LINE__, Disk->MpdName);
            event = MSG_MPDISK_RESERVED;
        } else {
            GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s, reservation prempted", __LINE__, Disk->MpdName);
            event = MSG_RESERVATION_PREEMPTED;
        }
        break;
    case kRelease:
        GmpReleased(Disk);
        event = MSG_MPDISK_RELEASED;
        break;
    case kClear:
        GmpForgetClusterKey(Disk, Path);
        GmpReleased(Disk);
        if (gOSVersion >= kClearForgetsRegistrationsFrom && gOSVersion <= kClearForgetsRegistrationsTo) {
            for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
                if (Disk->Paths[slot] == NULL)
                    continue;
                Disk->Paths[slot]->Registered = 0;
                GM_TRACE(DL_INFO_TRC, "GmClusterPROUT(%d) %s registration flag cleared", __LINE__,
                         Disk->MpdName);
            }
        }
        event = MSG_RESERVATION_CLEARED;
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    return event;
}

} // namespace

NTSTATUS GmClusterPRIN(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    PCSTR name = disk != NULL ? disk->MpdName : "";
    if (disk == NULL || !GmpForwardable(Irp, Srb)) {
        GM_TRACE(DL_ERR_TRC, "GmClusterPRIN(%d) %s, Irp %08x", __LINE__, name, Irp);
        GmpFillPrRequest(Irp, Srb, STATUS_INVALID_PARAMETER, FALSE, NULL);
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR action = Srb->Cdb[1] & 0x1F;
    GM_TRACE(DL_IOCTL_TRC, "GmClusterPRIN(%d) %s, Irp %08x, Srb %08x, Action %02x", __LINE__, name, Irp, Srb,
             action);
    if (action > kLastPrinAction) {
        GM_TRACE(DL_ERR_TRC, "GmClusterPRIN(%d) %s, Irp %08x, Srb %08x, Status %08x", __LINE__, name, Irp,
                 Srb, STATUS_INVALID_PARAMETER);
        GmpFillPrRequest(Irp, Srb, STATUS_INVALID_PARAMETER, FALSE, NULL);
        return STATUS_INVALID_PARAMETER;
    }
    const SCSI_REQUEST_BLOCK saved = *Srb;

    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    ULONG scsiError = 0;
    BOOLEAN forwarded = FALSE;
    PPathInfo named = NULL;
    PPathInfo path = NULL;
    PDEVICE_OBJECT device;
    for (ULONG slot = 0; (device = GmpNextCandidate(disk, DsmIds, &slot, &path)) != NULL; slot++) {
        forwarded = TRUE;
        status = GmpForwardOnPath(device, Irp, Srb, &saved, TRUE, &scsiError);
        ObDereferenceObject(device);
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
            GM_TRACE(
                DL_ERR_TRC,
                "GmClusterPRIN(%d) %s, Path-%d, Irp %08x, Srb %08x, Action %02x, Status %08x, ScsiError %08x",
                __LINE__, name, slot, Irp, Srb, action, status, scsiError);
            continue;
        }
        named = path;
        if (action == kReadReservation) {
            const UCHAR* data = static_cast<const UCHAR*>(saved.DataBuffer);
            const ULONG returned = Srb->DataTransferLength < saved.DataTransferLength
                                       ? Srb->DataTransferLength
                                       : saved.DataTransferLength;
            const ULONGLONG key = data != NULL && returned >= kPrinHeaderLength + kKeyLength
                                      ? GmpKeyAt(data + kPrinHeaderLength)
                                      : 0;
            GM_TRACE(DL_IOCTL_TRC,
                     "GmClusterPRIN(%d) %s, Irp %08x, Action %02x, Path-%d, reserveKey %08x-%08x", __LINE__,
                     name, Irp, action, slot, GmKeyHigh(key), GmKeyLow(key));
        } else if (action == kReadKeys) {
            GmpExamineKeys(Context, disk, DsmIds, Irp, Srb, &saved, slot);
        }
        break;
    }

    GmpFillPrRequest(Irp, Srb, status, forwarded, named);
    if (named != NULL)
        GM_TRACE(DL_IOCTL_TRC, "GmClusterPRIN(%d) %s, Irp %08x, Srb %08x, Status %08x", __LINE__, name, Irp,
                 Srb, status);
    else
        GM_TRACE(DL_ERR_TRC, "GmClusterPRIN(%d) %s, Irp %08x, Srb %08x, Status %08x, ScsiError %08x",
                 __LINE__, name, Irp, Srb, status, scsiError);
    return status;
}

NTSTATUS GmClusterPROUT(PDsmContext Context, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    PCSTR name = disk != NULL ? disk->MpdName : "";
    // The parameter list's two keys are read before anything is sent.
    if (disk == NULL || !GmpForwardable(Irp, Srb) || Srb->DataBuffer == NULL ||
        Srb->DataTransferLength < kProutKeysLength) {
        GM_TRACE(DL_ERR_TRC, "GmClusterPROUT(%d) %s, Irp %08x, Srb %08x, exit status %08x", __LINE__, name,
                 Irp, Srb, STATUS_INVALID_PARAMETER);
        GmpFillPrRequest(Irp, Srb, STATUS_INVALID_PARAMETER, FALSE, NULL);
        return STATUS_INVALID_PARAMETER;
    }
    GmpProutRequest request;
    request.Action = Srb->Cdb[1] & 0x1F;
    const UCHAR scopeType = Srb->Cdb[2];
    const UCHAR* parameters = static_cast<const UCHAR*>(Srb->DataBuffer);
    request.ReservationKey = GmpKeyAt(parameters);
    request.ServiceActionKey = GmpKeyAt(parameters + kKeyLength);
    GM_TRACE(DL_INFO_TRC,
             "GmClusterPROUT: %s, Irp %08x, Srb %08x, Action %02x, ScopeType %02x, reserveKey %08x-%08x, "
             "serviceKey %08x-%08x",
             name, Irp, Srb, request.Action, scopeType, GmKeyHigh(request.ReservationKey),
             GmKeyLow(request.ReservationKey), GmKeyHigh(request.ServiceActionKey),
             GmKeyLow(request.ServiceActionKey));
    // A key of its own beside the host key: the cluster shares the disk.
    const BOOLEAN csv = (request.ReservationKey != 0 && request.ReservationKey != gPRKey) ||
                        (request.ServiceActionKey != 0 && request.ServiceActionKey != gPRKey);
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->IsDiskCSV = csv ? 1 : 0;
    KeReleaseSpinLock(&disk->Lock, irql);

    const BOOLEAN registering = GmpIsRegisterAction(request.Action);
    const BOOLEAN known = request.Action <= kRegisterIgnore;
    if (!known)
        GM_TRACE(DL_ERR_TRC, "GmClusterPROUT(%d) %s, irp %08x, srb %08x, action %02x, unknown service action",
                 __LINE__, name, Irp, Srb, request.Action);
    const SCSI_REQUEST_BLOCK saved = *Srb;

    NTSTATUS status = known ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_PARAMETER;
    BOOLEAN forwarded = FALSE;
    PPathInfo firstRegistered = NULL;
    PPathInfo path = NULL;
    PDEVICE_OBJECT device;
    for (ULONG slot = 0; (device = GmpNextCandidate(disk, DsmIds, &slot, &path)) != NULL; slot++) {
        if (!registering && path->Registered == 0)
            GM_TRACE(DL_IOCTL_TRC,
                     "GmClusterPROUT(%d) PROUT: %s, Path-%d, Irp %08x, Srb %08x, Action %d, not registered, "
                     "ignore",
                     __LINE__, name, slot, Irp, Srb, request.Action);
        forwarded = TRUE;
        ULONG scsiError = 0;
        // An unknown service action goes down the first candidate once.
        status = GmpForwardOnPath(device, Irp, Srb, &saved, known, &scsiError);
        ObDereferenceObject(device);
        if (NT_SUCCESS(status)) {
            const NTSTATUS event = GmpProutSucceeded(disk, path, &request);
            if (event != 0)
                GmEventLog(Context, event, disk, slot, NULL, __LINE__, NULL);
            if (registering && firstRegistered == NULL)
                firstRegistered = path;
            if (!registering)
                break;
            continue;
        }
        GM_TRACE(
            DL_ERR_TRC,
            "GmClusterPROUT(%d) %s, Path-%d, Irp %08x, Srb %08x, Action %02x, Status %08x, ScsiError %08x",
            __LINE__, name, slot, Irp, Srb, request.Action, status, scsiError);
        if (registering)
            GM_TRACE(DL_ERR_TRC,
                     "GmClusterPROUT(%d) %s  Status %08x, Path registration failed.. so continue further.",
                     __LINE__, name, status);
        if (!known)
            break;
    }

    // A registration stands when one path took it; the SRB then no longer
    // shows a later path's failure.
    if (firstRegistered != NULL && !NT_SUCCESS(status)) {
        *Srb = saved;
        status = STATUS_SUCCESS;
    }
    GmpFillPrRequest(Irp, Srb, status, forwarded, firstRegistered);
    GM_TRACE(DL_IOCTL_TRC, "GmClusterPROUT(%d) %s, Irp %08x, Srb %08x, exit status %08x", __LINE__, name, Irp,
             Srb, status);
    return status;
}

// OstrelDSM: what MPIO asks of a claimed path and how it takes one away.
//
//   GmGetControllerInfo  the controller record every path reports
//   GmPathVerify         does the path work?  (also how a Dead path returns)
//   GmIsPathActive       MPIO's second question; the path goes Open at
//                        whichever of the two comes second
//   GmRemovePending      Open or Dead -> Closing, out of its failover group
//   GmRemoveDevice       -> Closed, slot marked closed, maybe the disk retires
//   GmRemovePathId       the failover group out of service
//   GmMoveDevice         refused
//
// MPIO calls all of them at PASSIVE_LEVEL.  Path and disk fields change
// under the disk's lock, FogState under the group's, the closed-slot and
// device-number bookkeeping under the driver-wide lock after the disk's lock
// is released.  SCSI commands go out with no spin lock held; the device
// objects they use are referenced under the disk's lock, so a removal that
// runs meanwhile cannot pull one away under a command.
#include <scsi.h>

#include "alua.h"
#include "entry.h"
#include "eventlog.h"
#include "iosuspend.h"
#include "manual.h"
#include "resv_prcmd.h"
#include "registry.h"
#include "scsicmd.h"
#include "trace.h"

namespace {

// CHECK CONDITION, NOT READY, 04/0C: the target port is in the unavailable
// state (the array moves the LUN to the other controller).
constexpr ULONG kPortUnavailable = 0x0202040C;
// T2 recovery: repetitions of TEST UNIT READY after the first, gT2Delay
// milliseconds apart; ten pauses cover a controller takeover of a minute.
constexpr ULONG kT2Repetitions = 10;
// TEST UNIT READY repeated while it reports a unit attention: each one
// reports one pending condition, a few cover a reset and a changed mode.
constexpr ULONG kUnitAttentionRetries = 3;
constexpr ULONG kVerifyInquiryLength = 164;
// INQUIRY byte 0 of a LUN another host holds reserved: qualifier 0, any
// device type.
constexpr UCHAR kConnectedByte0Max = 31;
// Bits of INQUIRY byte 0 below the top two qualifier bits.
constexpr UCHAR kInquiryLowBits = 0x3F;
// The port-group marker asking for a re-read of the target port groups.
constexpr ULONG kMarkerRereadPortGroups = 254;
// The cluster's key is registered in up to three series of three sends.
constexpr ULONG kRegisterSeries = 3;
constexpr ULONG kRegisterSends = 3;
constexpr UCHAR kProutRegisterIgnore = 6;
constexpr UCHAR kProutTypeExclusiveRegistrants = 6;
constexpr ULONG kVerifyStageDeviceInfo = 1;
constexpr ULONG kVerifyStageStarted = 2;
constexpr ULONG kVerifyStageAskedActive = 3;
constexpr LONGLONG kHundredNsPerSecond = 10000000;

// Devices of some of a disk's paths, each referenced.
struct GMP_DEVICES {
    ULONG Count;
    PDEVICE_OBJECT Devices[GM_MAX_PATHS];
};

// Collects the command devices of the disk's paths that Want accepts.  The
// caller holds the disk's lock and releases the devices with
// GmpReleaseDevices after the lock.
template <class F> VOID GmpCollectDevices(PMPDISK Disk, F Want, GMP_DEVICES* Out) {
    Out->Count = 0;
    const ULONG end = Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_MAX_PATHS;
    for (ULONG slot = 0; slot < end; slot++) {
        PPathInfo path = Disk->Paths[slot];
        if (path == NULL || path->LastDevice == NULL || !Want(path))
            continue;
        ObReferenceObject(path->LastDevice);
        Out->Devices[Out->Count++] = path->LastDevice;
    }
}

VOID GmpReleaseDevices(GMP_DEVICES* Devices) {
    for (ULONG i = 0; i < Devices->Count; i++)
        ObDereferenceObject(Devices->Devices[i]);
    Devices->Count = 0;
}

BOOLEAN GmpPortUnavailable(NTSTATUS Status, ULONG ScsiError) {
    return !NT_SUCCESS(Status) && ScsiError == kPortUnavailable;
}

// No path to the path's controller answers: the port lost the device, or
// the target port is unavailable.
BOOLEAN GmpControllerDown(NTSTATUS Status, ULONG ScsiError) {
    return Status == STATUS_DEVICE_NOT_CONNECTED || GmpPortUnavailable(Status, ScsiError);
}

BOOLEAN GmpUnitAttention(ULONG ScsiError) {
    const GM_SCSI_ERROR error = GmUnpackScsiError(ScsiError);
    return error.ScsiStatus == SCSISTAT_CHECK_CONDITION && error.SenseKey == SCSI_SENSE_UNIT_ATTENTION;
}

BOOLEAN GmpIsReservationConflict(ULONG ScsiError) {
    return GmUnpackScsiError(ScsiError).ScsiStatus == SCSISTAT_RESERVATION_CONFLICT;
}

// Tells the host agent that the paths changed, when it registered for it.
// The reference is taken and dropped under the driver-wide lock.
VOID GmpSignalDeviceChange(PDsmContext Context) {
    BOOLEAN signalled = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    if (Context->DeviceChangeEvent != NULL) {
        KeSetEvent(Context->DeviceChangeEvent, IO_NO_INCREMENT, FALSE);
        signalled = TRUE;
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    if (signalled)
        GM_TRACE(DL_CFG_TRC, "GmConfig(%d) QvxSrv Event triggered.", __LINE__);
}

// T2 recovery, once per disk: when every path of the disk answers that its
// target port is unavailable, the array is moving the LUN; this path waits
// for the move with TEST UNIT READY every gT2Delay milliseconds.
VOID GmpT2Recovery(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Device) {
    GMP_DEVICES all;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    BOOLEAN wanted = Disk->T2RecoveryDone == 0 && ReadNoFence(&Path->PathState) == PathVerifying;
    if (wanted)
        GmpCollectDevices(
            Disk, [](PPathInfo) { return TRUE; }, &all);
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (!wanted)
        return;

    BOOLEAN unavailable = all.Count != 0;
    for (ULONG i = 0; i < all.Count; i++) {
        ULONG scsiError = 0;
        NTSTATUS status = GmSendTestUnitReady(all.Devices[i], &scsiError);
        if (!GmpPortUnavailable(status, scsiError))
            unavailable = FALSE;
    }
    GmpReleaseDevices(&all);
    if (!unavailable)
        return;

    // Two paths verified at once both see the same answers; one recovers.
    KeAcquireSpinLock(&Disk->Lock, &irql);
    BOOLEAN first = Disk->T2RecoveryDone == 0;
    Disk->T2RecoveryDone = 1;
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (!first)
        return;

    GM_TRACE(DL_CFG_TRC, "GmPathVerify(%d) Starting T2 Recovery .... Path %s, .", __LINE__, Path->PathName);
    ULONG scsiError = 0;
    NTSTATUS status = GmSendTestUnitReady(Device, &scsiError);
    for (ULONG repetition = 0; repetition < kT2Repetitions && GmpPortUnavailable(status, scsiError);
         repetition++) {
        GmDelayMs(gT2Delay);
        status = GmSendTestUnitReady(Device, &scsiError);
    }
}

// Is the path's controller there at all?  ControllerState becomes
// GM_CONTROLLER_NODE_UNAVAILABLE only when this path and every other path
// to the same controller fail as a missing controller does.
VOID GmpCheckController(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Device) {
    ULONG scsiError = 0;
    NTSTATUS turStatus = GmSendTestUnitReady(Device, &scsiError);
    ULONG controllerState = 0;
    if (GmpControllerDown(turStatus, scsiError)) {
        GMP_DEVICES siblings;
        KIRQL irql;
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const ULONG controller = Path->ControllerNumber;
        GmpCollectDevices(
            Disk,
            [Path, controller](PPathInfo other) {
                return other != Path && other->ControllerNumber == controller;
            },
            &siblings);
        KeReleaseSpinLock(&Disk->Lock, irql);
        BOOLEAN allDown = TRUE;
        for (ULONG i = 0; i < siblings.Count; i++) {
            ULONG siblingError = 0;
            NTSTATUS siblingStatus = GmSendTestUnitReady(siblings.Devices[i], &siblingError);
            if (!GmpControllerDown(siblingStatus, siblingError))
                allDown = FALSE;
        }
        GmpReleaseDevices(&siblings);
        if (allDown) {
            controllerState = GM_CONTROLLER_NODE_UNAVAILABLE;
            GM_TRACE(DL_CFG_ERR,
                     "GmPathVerify(%d) %s, ControllerNumber-%d,Path-%d,turstatus %08x, ScsiStatus %08x, "
                     "pathInfo->ControllerState Set To CONTROLLER_NODE_UNAVAILABLE State.",
                     __LINE__, Disk->MpdName, controller, Path->PathNumber, turStatus, scsiError);
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    Path->ControllerState = controllerState;
    KeReleaseSpinLock(&Disk->Lock, irql);
}

// What the standard INQUIRY data says of the LUN behind the path; the
// controller is checked unless the LUN reports itself offline.
VOID GmpInquireLun(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Device) {
    UCHAR inquiry[kVerifyInquiryLength];
    if (!NT_SUCCESS(GmSendInquiry(Device, 0, 0, kVerifyInquiryLength, kVerifyInquiryLength, inquiry)))
        return;
    const UCHAR byte0 = inquiry[0];
    if (byte0 != 0 && (byte0 & kInquiryLowBits) == 0) {
        GM_TRACE(DL_CFG_ERR, "GmPathVerify(%d) %s, Path-%d, Inq Byte[0] %02x,STATUS_LUN_OFFLINE.", __LINE__,
                 Disk->MpdName, Path->PathNumber, byte0);
        return;
    }
    if (byte0 != 0)
        GM_TRACE(DL_CFG_ERR,
                 "GmPathVerify(%d) %s, Path-%d, Inq Byte[0] %02x,STATUS_TARGET_PORT_NOT_PART_OF_CLUSTER.",
                 __LINE__, Disk->MpdName, Path->PathNumber, byte0);
    GmpCheckController(Disk, Path, Device);
}

// The probe itself: TEST UNIT READY, through a few unit attentions.  A LUN
// another host holds reserved answers RESERVATION CONFLICT and still works.
NTSTATUS GmpProbe(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Device, PULONG ScsiError) {
    NTSTATUS status = GmSendTestUnitReady(Device, ScsiError);
    for (ULONG retry = 0;
         retry < kUnitAttentionRetries && !NT_SUCCESS(status) && GmpUnitAttention(*ScsiError); retry++)
        status = GmSendTestUnitReady(Device, ScsiError);
    if (NT_SUCCESS(status))
        return status;

    if (GmpUnitAttention(*ScsiError)) {
        GM_TRACE(
            DL_CFG_TRC,
            "GmPathVerify(%d) %s, Path-%d, Status %08x, ScsiStatus %08x, TUR failed with unit attention, "
            "ignore.",
            __LINE__, Disk->MpdName, Path->PathNumber, status, *ScsiError);
        return STATUS_SUCCESS;
    }
    if (GmpIsReservationConflict(*ScsiError)) {
        UCHAR inquiry[kVerifyInquiryLength];
        if (NT_SUCCESS(GmSendInquiry(Device, 0, 0, kVerifyInquiryLength, kVerifyInquiryLength, inquiry))) {
            if (inquiry[0] <= kConnectedByte0Max)
                return STATUS_SUCCESS;
            GM_TRACE(DL_CFG_ERR, "GmPathVerify(%d) %s, Path-%d, Byte[0] %02x,LUN not connected.", __LINE__,
                     Disk->MpdName, Path->PathNumber, inquiry[0]);
            return STATUS_DEVICE_NOT_READY;
        }
    }
    return status;
}

// A failed verification counts towards RepeatError; a path that keeps
// failing over RepeatInterval seconds is set Dead in the driver's name.
VOID GmpCountVerifyFailure(PDsmContext Context, PMPDISK Disk, PPathInfo Path) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    BOOLEAN dead = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    if (ReadNoFence(&Path->PathState) != PathDead) {
        Path->ErrorCount++;
        if (Path->ErrorCount == 1) {
            Path->First_Error_Time = now;
            GM_TRACE(DL_CFG_ERR,
                     "GmPathVerify(%d) %s Path-%d ErrorCount=%d, set First_Error_Time=%08X-%08X, "
                     "RepeatError(%d), RepeatInterval(%d)",
                     __LINE__, Disk->MpdName, Path->PathNumber, Path->ErrorCount, (ULONG)(now.QuadPart >> 32),
                     (ULONG)now.QuadPart, Disk->RepeatError, Disk->RepeatInterval);
        }
        const LONGLONG elapsed = (now.QuadPart - Path->First_Error_Time.QuadPart) / kHundredNsPerSecond;
        if (Path->ErrorCount > Disk->RepeatError && elapsed >= (LONGLONG)Disk->RepeatInterval) {
            GM_TRACE(DL_CFG_ERR,
                     "GmPathVerify(%d) %s Path-%d removed from service, ErrorCount=%d, elapsedtime=%d",
                     __LINE__, Disk->MpdName, Path->PathNumber, Path->ErrorCount, (ULONG)elapsed);
            dead = GmPathManualOffline(Context, Disk, Path->PathNumber, DD_PATH_OP_DEAD, DD_CALLER_DRIVER,
                                       FALSE);
        }
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    // Only a path that did go Dead is reported so: one still Verifying
    // cannot be set Dead and stays out of service anyway.
    if (dead)
        GmEventLogUnlocked(Context, MSG_PATH_DEAD, Disk, Path->PathNumber, NULL, __LINE__, "Probing");
}

// A path that works: a new one (or one whose port groups must be read
// again) is configured and marked verified; a Dead one in Normal mode
// returns to service.
VOID GmpPathWorks(PDsmContext Context, PMPDISK Disk, PPathInfo Path) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const LONG state = ReadNoFence(&Path->PathState);
    const BOOLEAN configure = state == PathVerifying || Path->PortGroupMarker == kMarkerRereadPortGroups;
    if (Path->PortGroupMarker == kMarkerRereadPortGroups)
        Path->PortGroupMarker = 0;
    const ULONG aluaMode = Path->AluaMode;
    KeReleaseSpinLock(&Disk->Lock, irql);

    if (configure) {
        NTSTATUS configured = STATUS_NOT_SUPPORTED;
        if (aluaMode != 0) {
            GM_TRACE(DL_CFG_TRC, "GmPathVerify(%d) Path %s, config prefered controller.", __LINE__,
                     Path->PathName);
            configured = GmConfigReportTargetGroup(Context, Path);
        }
        KeAcquireSpinLock(&Disk->Lock, &irql);
        Path->Verified = 1;
        const BOOLEAN askedActive = Path->VerifyStage == kVerifyStageAskedActive;
        KeReleaseSpinLock(&Disk->Lock, irql);
        if (askedActive)
            GmIsPathActive(Context, Path->Group, Path);
        if (NT_SUCCESS(configured)) {
            KeAcquireSpinLock(&Disk->Lock, &irql);
            if (GmIsOnPreferredController(Disk, Path)) {
                PPathInfo primary = Disk->PrimaryPath < GM_MAX_PATHS ? Disk->Paths[Disk->PrimaryPath] : NULL;
                if (primary == NULL || !GmIsOnPreferredController(Disk, primary))
                    Disk->PrimaryPath = Path->PathNumber;
            }
            KeReleaseSpinLock(&Disk->Lock, irql);
        }
    }

    if (state != PathVerifying) {
        KeAcquireSpinLock(&Disk->Lock, &irql);
        if (ReadNoFence(&Path->PathState) == PathDead && Path->PathMode == DD_PATH_MODE_NORMAL)
            GmPathManualOnline(Context, Disk, Path->PathNumber, DD_CALLER_DRIVER, TRUE);
        KeReleaseSpinLock(&Disk->Lock, irql);
    }
}

// Registers the cluster's key through a path that came into service.
VOID GmpRegisterKeyOnNewPath(PDsmContext Context, PMPDISK Disk, PPathInfo Path) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN keySet = Disk->ClusterKeySet != 0;
    const ULONGLONG key = Disk->ClusterKey;
    PDEVICE_OBJECT device = Path->LastDevice;
    if (keySet && device != NULL)
        ObReferenceObject(device);
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (!keySet) {
        GM_TRACE(DL_CFG_TRC, "GmIsPathActive(%d) Device %s, Disk not registered.", __LINE__, Disk->MpdName);
        return;
    }

    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    ULONG scsiError = 0;
    BOOLEAN gone = device == NULL;
    for (ULONG series = 0; series < kRegisterSeries && !gone && !NT_SUCCESS(status); series++) {
        GM_TRACE(DL_CFG_TRC, "GmProutRegisterEx(%d) %s,  reservekey %08x-%08x", __LINE__, Disk->MpdName,
                 (ULONG)(key >> 32), (ULONG)key);
        for (ULONG send = 0; send < kRegisterSends; send++) {
            status = GmSendProutCommand(device, kProutRegisterIgnore, 0, key, kProutTypeExclusiveRegistrants,
                                        &scsiError);
            if (NT_SUCCESS(status))
                break;
            if (GmIsDeviceGoneStatus(status)) {
                gone = TRUE;
                break;
            }
        }
    }
    if (device != NULL)
        ObDereferenceObject(device);

    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_ERR,
                 "GmIsPathActive(%d) RESERVE: register, %s, Path-%d, status %08x, scsiError %08x.", __LINE__,
                 Disk->MpdName, Path->PathNumber, status, scsiError);
        return;
    }
    GM_TRACE(DL_CFG_TRC, "GmIsPathActive(%d) Device %s, Path-%d, Registered.", __LINE__, Disk->MpdName,
             Path->PathNumber);
    const ULONG keyValues[2] = {(ULONG)key, (ULONG)(key >> 32)};
    GmEventLog(Context, MSG_PATH_REGISTERED, Disk, Path->PathNumber, keyValues, __LINE__, NULL);
    KeAcquireSpinLock(&Disk->Lock, &irql);
    Path->Registered = 1;
    KeReleaseSpinLock(&Disk->Lock, irql);
}

// The driver context and the path of an entry point's arguments, and the
// path's disk: NULL when MPIO handed no context or the path has no disk.
PMPDISK GmpEntryDisk(PVOID DsmCtx, PVOID DsmId, PDsmContext* Context, PPathInfo* Path) {
    *Context = static_cast<PDsmContext>(DsmCtx);
    *Path = static_cast<PPathInfo>(DsmId);
    if (*Context == NULL || *Path == NULL)
        return NULL;
    return (*Path)->Disk;
}

} // namespace

NTSTATUS GmGetControllerInfo(PVOID DsmCtx, PVOID DsmId, ULONG Flags, PCONTROLLER_INFO* ControllerInfo) {
    UNREFERENCED_PARAMETER(DsmId);
    auto context = static_cast<PDsmContext>(DsmCtx);
    if (ControllerInfo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (context == NULL) {
        if ((Flags & DSM_CNTRL_FLAGS_ALLOCATE) != 0)
            *ControllerInfo = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    LARGE_INTEGER controllerId;
    KIRQL irql;
    KeAcquireSpinLock(&context->Lock, &irql);
    if (context->ControllerId.QuadPart == 0)
        KeQuerySystemTime(&context->ControllerId);
    controllerId = context->ControllerId;
    KeReleaseSpinLock(&context->Lock, irql);

    if ((Flags & DSM_CNTRL_FLAGS_ALLOCATE) != 0) {
        // MPIO owns the record and frees it.
        auto info = static_cast<PCONTROLLER_INFO>(GmAllocateNonPaged(sizeof(CONTROLLER_INFO)));
        *ControllerInfo = info;
        if (info == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(info, sizeof(*info));
        info->IdentifierType = CTLR_IDENTIFIER_TYPE_DEFAULT;
        info->IdentifierLength = sizeof(controllerId);
        RtlCopyMemory(info->ControllerIdentifier, &controllerId, sizeof(controllerId));
        info->State = CTLR_STATE_ACTIVE;
    } else if ((Flags & DSM_CNTRL_FLAGS_CHECK_STATE) != 0 && *ControllerInfo != NULL) {
        (*ControllerInfo)->State = CTLR_STATE_ACTIVE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS GmPathVerify(PVOID DsmCtx, PVOID DsmId, PVOID PathId) {
    UNREFERENCED_PARAMETER(PathId);
    PDsmContext context;
    PPathInfo path;
    PMPDISK disk = GmpEntryDisk(DsmCtx, DsmId, &context, &path);
    if (disk == NULL)
        return STATUS_NO_SUCH_DEVICE;

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    const LONG oldState = ReadNoFence(&path->PathState);
    if (oldState == PathVerifying && path->VerifyStage == kVerifyStageDeviceInfo)
        path->VerifyStage = kVerifyStageStarted;
    PDEVICE_OBJECT targetDevice = path->TargetDevice;
    PDEVICE_OBJECT device = path->LastDevice;
    const BOOLEAN removed =
        oldState == PathClosed || oldState == PathClosing || targetDevice == NULL || device == NULL;
    if (!removed)
        ObReferenceObject(device);
    KeReleaseSpinLock(&disk->Lock, irql);
    if (removed) {
        GM_TRACE(DL_CFG_ERR,
                 "GmPathVerify(%d) %s, Path-%d, State %d, TargetFdo %08x, TargetPdo %08x, path removed.",
                 __LINE__, disk->MpdName, path->PathNumber, oldState, targetDevice, device);
        return STATUS_NO_SUCH_DEVICE;
    }

    if (oldState == PathVerifying)
        GmpT2Recovery(disk, path, device);
    GmpInquireLun(disk, path, device);
    ULONG scsiError = 0;
    NTSTATUS status = GmpProbe(disk, path, device, &scsiError);
    ObDereferenceObject(device);

    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_ERR, "GmPathVerify(%d) %s, Path-%d, TUR failed, Status %08x, ScsiError %08x.",
                 __LINE__, disk->MpdName, path->PathNumber, status, scsiError);
        GmpCountVerifyFailure(context, disk, path);
    } else {
        GmpPathWorks(context, disk, path);
    }

    const LONG newState = ReadNoFence(&path->PathState);
    if (newState != oldState)
        GM_TRACE(DL_CFG_TRC, "GmPathVerify(%d) Device %s, Path-%d, Old State %d, New State %d.", __LINE__,
                 disk->MpdName, path->PathNumber, oldState, newState);
    GM_TRACE(DL_CFG_TRC, "GmPathVerify(%d) Device %s, Path-%d, Status %08x.", __LINE__, disk->MpdName,
             path->PathNumber, status);
    return status;
}

BOOLEAN GmIsPathActive(PVOID DsmCtx, PVOID PathId, PVOID DsmId) {
    UNREFERENCED_PARAMETER(PathId);
    PDsmContext context;
    PPathInfo path;
    PMPDISK disk = GmpEntryDisk(DsmCtx, DsmId, &context, &path);
    if (disk == NULL)
        return TRUE;
    GM_TRACE(DL_CFG_TRC, "GmIsPathActive(%d): Device %s Path-%d State %d.", __LINE__, disk->MpdName,
             path->PathNumber, ReadNoFence(&path->PathState));

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    path->VerifyStage = kVerifyStageAskedActive;
    const LONG oldState = ReadNoFence(&path->PathState);
    BOOLEAN cameOnline = FALSE;
    if (oldState == PathVerifying && path->Verified != 0)
        cameOnline = GmPathManualOnline(context, disk, path->PathNumber, DD_CALLER_DRIVER, FALSE);
    KeReleaseSpinLock(&disk->Lock, irql);

    if (cameOnline) {
        GmEventLogUnlocked(context, MSG_PATH_ADDED, disk, path->PathNumber, NULL, __LINE__, NULL);
        GmSetAlternatePath(context, disk);
        GmpSignalDeviceChange(context);
        GM_TRACE(DL_CFG_TRC, "GmIsPathActive(%d) Device %s, Path-%d, Old State %d, New State %d.", __LINE__,
                 disk->MpdName, path->PathNumber, oldState, ReadNoFence(&path->PathState));
    } else if (oldState == PathVerifying) {
        GM_TRACE(DL_CFG_TRC, "GmIsPathActive(%d) Device %s, Path-%d, config not finished yet.", __LINE__,
                 disk->MpdName, path->PathNumber);
    }

    if (ReadNoFence(&path->PathState) == PathOpen) {
        PFOG group = path->Group;
        if (group != NULL) {
            KeAcquireSpinLock(&group->Lock, &irql);
            InterlockedExchange(&group->FogState, GM_FOG_IN_SERVICE);
            KeReleaseSpinLock(&group->Lock, irql);
        }
        GmpRegisterKeyOnNewPath(context, disk, path);
    }
    return TRUE;
}

NTSTATUS GmMoveDevice(PVOID, PDSM_IDS, PVOID, PVOID, ULONG) {
    // Paths are never moved between pseudo-disks: a LUN is one disk for life.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS GmRemovePending(PVOID DsmCtx, PVOID DsmId) {
    auto context = static_cast<PDsmContext>(DsmCtx);
    auto path = static_cast<PPathInfo>(DsmId);
    if (context == NULL || path == NULL)
        return STATUS_SUCCESS;
    PMPDISK disk = path->Disk;
    if (disk == NULL) {
        // Never given a slot: nothing of a disk to keep in step.
        if (path->Group != NULL)
            GmRemovePathFromFailoverGrp(context, path->Group, path);
        GmSetPathState(context, path, PathClosing);
        return STATUS_SUCCESS;
    }

    // Requests held for a failover would wait for a resume that no path is
    // left to carry out.
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    const BOOLEAN resume = ReadNoFence(&disk->ActivePathCount) == 0 && disk->IoSuspended != 0;
    if (resume) {
        KeCancelTimer(&disk->ResumeTimer);
        disk->IoSuspended = 0;
        disk->ResumeTimerArmed = 0;
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    if (resume) {
        GmThrottleResumeIO(context, disk, FALSE, GM_NO_PATH);
        GM_TRACE(DL_FAILOVER_TRC, "GmRemovePending(%d) %s, no path available, IO resumed, Timer canceled.",
                 __LINE__, disk->MpdName);
    }

    KeAcquireSpinLock(&disk->Lock, &irql);
    if (path->Group != NULL)
        GmRemovePathFromFailoverGrp(context, path->Group, path);
    GmSetPathState(context, path, PathClosing);
    KeReleaseSpinLock(&disk->Lock, irql);
    GM_TRACE(DL_CFG_TRC, "GmRemovePending(%d) Path %08x-%s-%010x will be removed.", __LINE__, path,
             path->SerialNumber, path->PathAddress);
    return STATUS_SUCCESS;
}

NTSTATUS GmRemoveDevice(PVOID DsmCtx, PVOID DsmId, PVOID PathId) {
    UNREFERENCED_PARAMETER(PathId);
    auto context = static_cast<PDsmContext>(DsmCtx);
    auto path = static_cast<PPathInfo>(DsmId);
    if (context == NULL || path == NULL)
        return STATUS_SUCCESS;
    PMPDISK disk = path->Disk;
    PFOG group = path->Group;

    BOOLEAN allClosed = FALSE;
    KIRQL irql = PASSIVE_LEVEL;
    if (disk != NULL)
        KeAcquireSpinLock(&disk->Lock, &irql);
    if (group != NULL) {
        KIRQL groupIrql;
        KeAcquireSpinLock(&group->Lock, &groupIrql);
        InterlockedExchange(&group->FogState, GM_FOG_PATH_REMOVED);
        KeReleaseSpinLock(&group->Lock, groupIrql);
        // MPIO may skip the pending step: the path leaves its group here then.
        GmRemovePathFromFailoverGrp(context, group, path);
    }
    GmSetPathState(context, path, PathClosed);
    path->TargetDevice = NULL;
    path->LastDevice = NULL;
    path->SlotAssigned = 0;
    if (disk != NULL && ReadNoFence(&disk->ActivePathCount) == 0) {
        if (disk->ReserveState == DD_RESERVE_SCSI3) {
            for (ULONG slot = 0; slot < GM_MAX_PATHS; slot++) {
                if (disk->Paths[slot] != NULL)
                    disk->Paths[slot]->Registered = 0;
            }
            disk->ReserveState = DD_RESERVE_NONE;
        } else if (disk->ReserveState == DD_RESERVE_SCSI2) {
            disk->ReserveState = DD_RESERVE_NONE;
            PCGM_MODEL_SETTINGS model = GmModelSettings(disk->ModelIndex);
            if (model != NULL)
                disk->Policy = model->DefaultPolicy;
        }
        allClosed = TRUE;
        const ULONG end = disk->NextPathNumber < GM_MAX_PATHS ? disk->NextPathNumber : GM_MAX_PATHS;
        for (ULONG slot = 0; slot < end && allClosed; slot++) {
            PPathInfo other = disk->Paths[slot];
            if (other != NULL && ReadNoFence(&other->PathState) != PathClosed) {
                GM_TRACE(DL_CFG_TRC, "GmRemoveDevice(%ul) Path-(%d) is not closed", __LINE__, slot);
                allClosed = FALSE;
            }
        }
        disk->T2RecoveryDone = 0;
        disk->DiskNumberKnown = 0;
    }
    if (disk != NULL)
        KeReleaseSpinLock(&disk->Lock, irql);

    // Once its slot is marked closed, an arriving path may take the slot and
    // free this record: what the report needs is read before.
    const ULONG pathNumber = path->PathNumber;
    const ULONGLONG pathAddress = path->PathAddress;
    CHAR serial[sizeof(path->SerialNumber)];
    RtlCopyMemory(serial, path->SerialNumber, sizeof(serial));
    if (disk != NULL) {
        GmClosePathSlot(context, path, allClosed);
        GmEventLogUnlocked(context, MSG_PATH_REMOVED_BY_MPIO, disk, pathNumber, NULL, __LINE__, NULL);
    }
    GmpSignalDeviceChange(context);
    GM_TRACE(DL_CFG_TRC, "GmConfig(%d) Path %08x-%s-%010x is removed.", __LINE__, path, serial, pathAddress);
    return STATUS_SUCCESS;
}

NTSTATUS GmRemovePathId(PVOID DsmCtx, PVOID PathId) {
    auto context = static_cast<PDsmContext>(DsmCtx);
    auto group = static_cast<PFOG>(PathId);
    if (context == NULL || group == NULL)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&group->Lock, &irql);
    InterlockedExchange(&group->FogState, GM_FOG_REMOVED);
    KeReleaseSpinLock(&group->Lock, irql);
    GM_TRACE(DL_CFG_TRC, "GmConfig(%d) FOG %08x-%08x is removed.", __LINE__, group, group->GroupId);
    // The group record stays: the same port, bus and target may come back.
    if (group->Adapter != NULL)
        GmClearAdapterActiveCounters(context, group->Adapter);
    return STATUS_SUCCESS;
}

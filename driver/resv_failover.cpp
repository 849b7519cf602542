// OstrelDSM: moving a SCSI-2 reservation to a surviving path.
//
// A disk the cluster reserved through its primary path (ReserveState 1) must
// keep the reservation when that path fails.  The failover takes the failed
// path out of service, throttles the disk's I/O in MPIO (IoSuspended admits
// one failover per disk), breaks the reservation through a healthy path (a
// break-reservation request, or a bus reset on older systems) and takes it
// again with RESERVE(6), the primary path first.  The I/O gate is closed
// while the reservation moves; the resume timer lets the disk's I/O go on
// a few seconds after a success, at once after a failure.
//
// Where it runs: the synchronous failover in a cluster request's thread and
// the worker routine on the worker pool, both at passive level, blocking on
// synchronous commands and waits; GmClusterFailoverAsync at up to dispatch
// level (path selection and the error interpreter call it), queuing only.
// The disk's lock guards ReserveState, PrimaryPath, ReserveCleared,
// IoSuspended, the policy and the path-state changes made here; it is never
// held across a command, a wait or GmClusterFailover2.
#include "resv_cluster.h"

#include <scsi.h>

#include "entry.h"
#include "eventlog.h"
#include "interpret.h"
#include "iosuspend.h"
#include "manual.h"
#include "resv_prcmd.h"
#include "scsicmd.h"
#include "trace.h"
#include "worker.h"

volatile LONG gGmResetBusSeed = GM_RESET_BUS_SEED;

namespace {

// RESERVE(6) attempts on one path; break-reservation or reset-bus attempts.
constexpr ULONG kReserveAttempts = 3;
constexpr ULONG kResetAttempts = 2;
// From this operating-system code on a reservation is broken with a
// break-reservation request (a logical unit reset); older port drivers
// only reset the whole bus.
constexpr ULONG kBreakReservationFrom = 520;
// Milliseconds the target is given to settle after a break-reservation
// request and after a bus reset before it is asked again.
constexpr ULONG kBreakSettleMs = 1000;
constexpr ULONG kBusResetSettleMs = 3000;
// Older systems wait 0 to 999 ms before they look at a path, so that two
// hosts failing over at once do not reset each other's reservation in step.
constexpr ULONG kRandomDelayRange = 1000;

constexpr ULONG kReserveTimeout = 20; // seconds
constexpr UCHAR kReserveSenseLength = 18;
constexpr UCHAR kSenseKeyNotReady = 0x02;

// The reserve command buffer: a pass-through header followed directly by its
// sense area, with no data.  The whole block is the request's input and
// output.
constexpr ULONG kReserveSenseOffset = sizeof(SCSI_PASS_THROUGH);
constexpr ULONG kReserveBufferLength = kReserveSenseOffset + kReserveSenseLength;
static_assert(sizeof(SCSI_PASS_THROUGH) == 56 && kReserveBufferLength == 74 &&
              kReserveSenseLength == GM_RESERVE_SENSE_LENGTH);

// The 8-byte input of IOCTL_STORAGE_BREAK_RESERVATION.
typedef struct _GM_BREAK_RESERVATION {
    ULONG Length; // sizeof(GM_BREAK_RESERVATION)
    UCHAR Reserved;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} GM_BREAK_RESERVATION;
static_assert(sizeof(GM_BREAK_RESERVATION) == 8 && offsetof(GM_BREAK_RESERVATION, PathId) == 5);

// An asynchronous failover: allocated by GmClusterFailoverAsync, freed with
// its work item by the worker routine.
typedef struct _GM_FAILOVER_REQUEST {
    PWorkItem WorkItem;
    PDsmContext Context;
    PMPDISK Disk;
    ULONG FailedSlot;
    ULONG NewSlot;
} GM_FAILOVER_REQUEST, *PGM_FAILOVER_REQUEST;

BOOLEAN GmpOpen(const PathInfo* Path) {
    return Path != NULL && ReadNoFence(const_cast<volatile LONG*>(&Path->PathState)) == PathOpen;
}

// The slot holds an Open path.  Takes the disk's lock.
BOOLEAN GmpSlotOpen(PMPDISK Disk, ULONG Slot) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN open = GmpOpen(GmSlotPath(Disk, Slot));
    KeReleaseSpinLock(&Disk->Lock, irql);
    return open;
}

// The slot's path and, referenced, the device its commands go down (the
// command device, else the target device); NULL when the slot holds no path
// or the path no device.  The caller dereferences the device.  Takes the
// disk's lock.
PPathInfo GmpReferenceDevices(PMPDISK Disk, ULONG Slot, PDEVICE_OBJECT* Command) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    PPathInfo path = GmSlotPath(Disk, Slot);
    PDEVICE_OBJECT command =
        path != NULL ? (path->LastDevice != NULL ? path->LastDevice : path->TargetDevice) : NULL;
    if (command != NULL)
        ObReferenceObject(command);
    KeReleaseSpinLock(&Disk->Lock, irql);
    *Command = command;
    return command != NULL ? path : NULL;
}

// Takes the slot's path out of service in the driver's name when it is Open
// and raises MSG_PATH_DEAD for it, after the lock; NewSlot (GM_NO_PATH: none)
// is the path the disk moves to, the event's one value.  TRUE when the path
// changed.  Takes the disk's lock.
BOOLEAN GmpMarkDead(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG NewSlot) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN changed =
        GmpOpen(GmSlotPath(Disk, Slot)) &&
        GmPathManualOffline(Context, Disk, Slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, FALSE);
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (changed) {
        const ULONG values[1] = {NewSlot};
        GmEventLogUnlocked(Context, MSG_PATH_DEAD, Disk, Slot, NewSlot != GM_NO_PATH ? values : NULL,
                           __LINE__, NULL);
    }
    return changed;
}

// Counts a failed command against the slot's path: a reservation conflict
// as a soft error, anything else by its completion class, read as from an
// SRB the port would have completed (status 0x81 with the sense for CHECK
// CONDITION, 1 otherwise).  Takes the disk's lock.
VOID GmpCountCommandFailure(PDsmContext Context, PMPDISK Disk, ULONG Slot, NTSTATUS Status, UCHAR ScsiStatus,
                            const UCHAR* Sense, ULONG SenseLength) {
    ULONG type;
    if (ScsiStatus == SCSISTAT_RESERVATION_CONFLICT)
        type = GM_COMPLETION_RETRY;
    else if (ScsiStatus == SCSISTAT_CHECK_CONDITION)
        type = GmClassifyCompletionStatus(Status, SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_SUCCESS, Sense,
                                          SenseLength);
    else
        type = GmClassifyCompletionStatus(Status, SRB_STATUS_SUCCESS, NULL, 0);
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    GmUpdateCounterAndState(Context, Disk, Slot, type);
    KeReleaseSpinLock(&Disk->Lock, irql);
}

// TEST UNIT READY on a device once; with a disk, a failure is counted
// against the slot's path.  *ScsiError gets the packed SCSI error.
NTSTATUS GmpTestUnit(PDsmContext Context, PMPDISK Disk, ULONG Slot, PDEVICE_OBJECT Device, PULONG ScsiError) {
    NTSTATUS status = GmSendTestUnitReady(Device, ScsiError);
    if (!NT_SUCCESS(status) && Disk != NULL) {
        // The packed error as the fixed-format sense it came from.
        const GM_SCSI_ERROR error = GmUnpackScsiError(*ScsiError);
        UCHAR sense[14] = {};
        sense[0] = 0x70;
        sense[2] = error.SenseKey;
        sense[12] = error.Asc;
        sense[13] = error.Ascq;
        GmpCountCommandFailure(Context, Disk, Slot, status, error.ScsiStatus, sense, sizeof(sense));
    }
    return status;
}

// A path is judged by its second answer: a TEST UNIT READY that fails is
// asked once more (a target answers its first command after a reset with a
// unit attention).
NTSTATUS GmpTestUnitTwice(PDsmContext Context, PMPDISK Disk, ULONG Slot, PDEVICE_OBJECT Device,
                          PULONG ScsiError) {
    NTSTATUS status = GmpTestUnit(Context, Disk, Slot, Device, ScsiError);
    if (!NT_SUCCESS(status))
        status = GmpTestUnit(Context, Disk, Slot, Device, ScsiError);
    return status;
}

// TEST UNIT READY (asked twice) on the slot's path; STATUS_DEVICE_NOT_CONNECTED
// when the slot has no device.
NTSTATUS GmpCheckSlot(PDsmContext Context, PMPDISK Disk, ULONG Slot, BOOLEAN Twice) {
    PDEVICE_OBJECT device = NULL;
    if (GmpReferenceDevices(Disk, Slot, &device) == NULL)
        return STATUS_DEVICE_NOT_CONNECTED;
    ULONG scsiError = 0;
    NTSTATUS status = Twice ? GmpTestUnitTwice(Context, Disk, Slot, device, &scsiError)
                            : GmpTestUnit(Context, Disk, Slot, device, &scsiError);
    ObDereferenceObject(device);
    return status;
}

// The next delay of older systems, from the driver-wide generator.
ULONG GmpRandomDelayMs() {
    LONG seen = ReadNoFence(&gGmResetBusSeed);
    for (;;) {
        const ULONG next = (ULONG)seen * 1103515245u + 12345u;
        const LONG previous = InterlockedCompareExchange(&gGmResetBusSeed, (LONG)next, seen);
        if (previous == seen)
            return ((next >> 16) & 0x7FFF) % kRandomDelayRange;
        seen = previous;
    }
}

// Up to kResetAttempts resets of the path (a bus reset, or a break of the
// path's reservation), each followed by a pause and a look: the status of
// the first look that finds the unit ready or gone, else of the last.
NTSTATUS GmpResetAndLook(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Command, BOOLEAN ResetBus,
                         ULONG SettleMs) {
    ULONG scsiError = 0;
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    for (ULONG attempt = 1; attempt <= kResetAttempts; attempt++) {
        status = GmSendBusReset(Path, ResetBus);
        if (!NT_SUCCESS(status))
            return status;
        GmDelayMs(SettleMs);
        status = GmpTestUnitTwice(NULL, NULL, GM_NO_PATH, Command, &scsiError);
        if (NT_SUCCESS(status) || GmIsDeviceGoneStatus(status))
            return status;
        if (GmUnpackScsiError(scsiError).ScsiStatus == SCSISTAT_RESERVATION_CONFLICT &&
            attempt < kResetAttempts)
            GM_TRACE(DL_INFO_TRC, "GmClusterResetBus: %s, path %d, reservation conflict after BUS_RESET.",
                     Disk->MpdName, Path->PathNumber);
    }
    return status;
}

// Systems from kBreakReservationFrom on: a logical unit reset of the path's
// address, then a look whether the reservation is gone.
NTSTATUS GmpBreakReservation(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Command) {
    ULONG scsiError = 0;
    NTSTATUS status = GmSendTestUnitReady(Command, &scsiError);
    if (GmIsDeviceGoneStatus(status))
        return status;
    return GmpResetAndLook(Disk, Path, Command, FALSE, kBreakSettleMs);
}

// Older systems: a pseudo-random pause and a look first (another host may
// have broken the reservation already), then a reset of the path's bus.
NTSTATUS GmpResetBusOlder(PMPDISK Disk, PPathInfo Path, PDEVICE_OBJECT Command) {
    ULONG scsiError = 0;
    GmDelayMs(GmpRandomDelayMs());
    NTSTATUS status = GmSendTestUnitReady(Command, &scsiError);
    if (!NT_SUCCESS(status) && !GmIsDeviceGoneStatus(status) &&
        GmUnpackScsiError(scsiError).ScsiStatus != SCSISTAT_RESERVATION_CONFLICT) {
        GM_TRACE(DL_FAILOVER_TRC,
                 "GmClusterResetBus: %s, path %d, TUR failed, status %08x, scsiStatus %02x, wait a while and "
                 "try again.",
                 Disk->MpdName, Path->PathNumber, status, GmUnpackScsiError(scsiError).ScsiStatus);
        GmDelayMs(GmpRandomDelayMs());
        status = GmSendTestUnitReady(Command, &scsiError);
        if (status == STATUS_IO_DEVICE_ERROR &&
            GmUnpackScsiError(scsiError).ScsiStatus == SCSISTAT_CHECK_CONDITION)
            status = GmSendTestUnitReady(Command, &scsiError);
    }
    if (NT_SUCCESS(status) || GmIsDeviceGoneStatus(status)) {
        GM_TRACE(DL_FAILOVER_TRC, "GmClusterResetBus: %s, path %d, status %08x, BUS RESET not necessary.",
                 Disk->MpdName, Path->PathNumber, status);
        return status;
    }
    return GmpResetAndLook(Disk, Path, Command, TRUE, kBusResetSettleMs);
}

// Breaks the reservation of the slot's LUN through that path, in the form
// the system's port drivers offer.  Success means the path answers again
// without a reservation conflict.  Passive level, no lock held.
NTSTATUS GmClusterResetBus(PMPDISK Disk, ULONG Slot) {
    PDEVICE_OBJECT command = NULL;
    PPathInfo path = GmpReferenceDevices(Disk, Slot, &command);
    if (path == NULL)
        return STATUS_DEVICE_NOT_CONNECTED;
    NTSTATUS status = gOSVersion >= kBreakReservationFrom ? GmpBreakReservation(Disk, path, command)
                                                          : GmpResetBusOlder(Disk, path, command);
    ObDereferenceObject(command);
    return status;
}

// The reservation is broken through the first candidate that takes it: the
// new slot, then every other Open slot but the failed one.  Then every Open
// path is asked once (each reports the reset and so is ready for RESERVE),
// and those that are gone leave service.  FALSE when no candidate could
// break it.
BOOLEAN GmpBreakThroughCandidate(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    const ULONG end = Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_MAX_PATHS;
    BOOLEAN broken = FALSE;
    for (ULONG i = 0; i <= end && !broken; i++) {
        // i == 0 is the new slot; i > 0 is slot i - 1.
        const ULONG slot = i == 0 ? NewSlot : i - 1;
        if ((i > 0 && slot == NewSlot) || slot == FailedSlot || !GmpSlotOpen(Disk, slot))
            continue;
        NTSTATUS status = GmpCheckSlot(Context, Disk, slot, TRUE);
        if (GmIsDeviceGoneStatus(status)) {
            GmpMarkDead(Context, Disk, slot, GM_NO_PATH);
            GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, Path %d, Status %08x, set to DEAD.", Disk->MpdName,
                     slot, status);
            continue;
        }
        status = GmClusterResetBus(Disk, slot);
        if (NT_SUCCESS(status)) {
            GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, Path %d, BUS RESET successful.", Disk->MpdName,
                     slot);
            broken = TRUE;
        } else {
            GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, Path %d, status %08x.", Disk->MpdName, slot,
                     status);
        }
    }
    if (!broken) {
        GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, FailedPath %d, NewPath %d, no path to failover.",
                 Disk->MpdName, FailedSlot, NewSlot);
        return FALSE;
    }

    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN cleared = Disk->ReserveState == DD_RESERVE_SCSI2 && Disk->ReserveCleared == 0;
    if (cleared)
        Disk->ReserveCleared = 1;
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (cleared)
        GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, RESERVE cleared.", Disk->MpdName);

    for (ULONG slot = 0; slot < end; slot++) {
        if (!GmpSlotOpen(Disk, slot))
            continue;
        const NTSTATUS status = GmpCheckSlot(Context, Disk, slot, FALSE);
        if (GmIsDeviceGoneStatus(status) && GmpMarkDead(Context, Disk, slot, GM_NO_PATH))
            GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, Path %d, Status %08x, set to DEAD.", Disk->MpdName,
                     slot, status);
    }
    return TRUE;
}

// The reservation's disk no longer needs breaking: the new path is checked,
// and leaves service when it is gone.
VOID GmpCheckNewPath(PDsmContext Context, PMPDISK Disk, ULONG NewSlot) {
    if (!GmpSlotOpen(Disk, NewSlot))
        return;
    const NTSTATUS status = GmpCheckSlot(Context, Disk, NewSlot, TRUE);
    if (NT_SUCCESS(status) || !GmIsDeviceGoneStatus(status))
        return;
    if (GmpMarkDead(Context, Disk, NewSlot, GM_NO_PATH))
        GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, set new path %d to DEAD.", Disk->MpdName, NewSlot);
    else
        GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, new path %d already DEAD.", Disk->MpdName, NewSlot);
}

// Takes the reservation again: the primary path first, then every Open slot
// in order.  The first path that takes it becomes the primary path when the
// failover had broken the reservation.  The result of the last attempt;
// STATUS_DEVICE_NOT_CONNECTED when no path was tried.
NTSTATUS GmpTakeReservationAgain(PDsmContext Context, PMPDISK Disk) {
    const ULONG end = Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_MAX_PATHS;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const ULONG primary = Disk->PrimaryPath;
    KeReleaseSpinLock(&Disk->Lock, irql);
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    for (ULONG i = 0; i <= end; i++) {
        // i == 0 is the primary path; i > 0 is slot i - 1 (the primary may come twice).
        const ULONG slot = i == 0 ? primary : i - 1;
        if (slot >= end || !GmpSlotOpen(Disk, slot))
            continue;
        status = DsmAcquireReleaseReservation(Context, Disk, slot, TRUE, NULL);
        if (!NT_SUCCESS(status))
            continue;
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const BOOLEAN moved = Disk->ReserveCleared != 0;
        if (moved) {
            Disk->ReserveCleared = 0;
            Disk->PrimaryPath = slot;
            Disk->ReserveState = DD_RESERVE_SCSI2;
            Disk->Policy = DD_LB_RESERVE;
        }
        KeReleaseSpinLock(&Disk->Lock, irql);
        if (moved)
            GM_TRACE(DL_ERR_TRC, "GmClusterFailover2: %s, set primary path to %d.", Disk->MpdName, slot);
        break;
    }
    return status;
}

// The end of a failover, synchronous or not: after a failure the disk's I/O
// goes on at once, after a success when the resume timer says.
VOID GmpFinishFailover(PDsmContext Context, PMPDISK Disk, NTSTATUS Status) {
    if (NT_SUCCESS(Status)) {
        GmStartResumeIOTimer(Context, Disk);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    Disk->IoSuspended = 0;
    KeReleaseSpinLock(&Disk->Lock, irql);
    GmThrottleResumeIO(Context, Disk, FALSE, GM_NO_PATH);
}

// The failed slot a failover works with: none when the request failed on
// the very path the reservation is to move to (a unit attention on it, say).
// That path is healthy and is where the disk goes: it must not leave service.
ULONG GmpFailedSlotOf(ULONG FailedSlot, ULONG NewSlot) {
    return FailedSlot == NewSlot ? GM_NO_PATH : FailedSlot;
}

// The common head: the failed path leaves service and the disk's I/O is
// throttled through the new path.  FALSE when a failover of the disk is
// under way already (nothing is throttled then).
BOOLEAN GmpStartFailover(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    GmpMarkDead(Context, Disk, FailedSlot, NewSlot);
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN first = Disk->IoSuspended == 0;
    Disk->IoSuspended = 1;
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (first)
        GmThrottleResumeIO(Context, Disk, TRUE, NewSlot);
    return first;
}

VOID GmClusterFailoverAsyncCallBack(PVOID Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    auto* request = static_cast<PGM_FAILOVER_REQUEST>(Context);
    PDsmContext context = request->Context;
    PMPDISK disk = request->Disk;
    GM_TRACE(DL_FAILOVER_TRC, "GmClusterFailoverAsyncCallBack: %s, failed path %d, new path %d.",
             disk->MpdName, request->FailedSlot, request->NewSlot);
    const NTSTATUS status = GmClusterFailover2(context, disk, request->FailedSlot, request->NewSlot);
    ExFreePoolWithTag(request->WorkItem, GM_POOL_TAG);
    ExFreePoolWithTag(request, GM_POOL_TAG);
    GmpFinishFailover(context, disk, status);
}

} // namespace

NTSTATUS GmSendBusReset(PPathInfo Path, BOOLEAN ResetBus) {
    IO_STATUS_BLOCK ioStatus = {};
    if (ResetBus) {
        UCHAR pathId = Path->ScsiAddress.PathId;
        DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_RESET_BUS, Path->PortDevice, &pathId, NULL,
                                          sizeof(pathId), 0, FALSE, &ioStatus);
    } else {
        GM_BREAK_RESERVATION request = {};
        request.Length = sizeof(request);
        request.PathId = Path->ScsiAddress.PathId;
        request.TargetId = Path->ScsiAddress.TargetId;
        request.Lun = Path->ScsiAddress.Lun;
        DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_BREAK_RESERVATION, Path->PortDevice, &request, NULL,
                                          sizeof(request), 0, FALSE, &ioStatus);
    }
    return ioStatus.Status;
}

NTSTATUS GmClusterFailoverSynchronously(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    FailedSlot = GmpFailedSlotOf(FailedSlot, NewSlot);
    GM_TRACE(DL_FAILOVER_TRC, "GmClusterFailoverSynchronously: %s, failed path %d, new path %d.",
             Disk->MpdName, FailedSlot, NewSlot);
    GmpStartFailover(Context, Disk, FailedSlot, NewSlot);
    const NTSTATUS status = GmClusterFailover2(Context, Disk, FailedSlot, NewSlot);
    GmpFinishFailover(Context, Disk, status);
    return status;
}

NTSTATUS GmClusterFailoverAsync(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    FailedSlot = GmpFailedSlotOf(FailedSlot, NewSlot);
    if (!GmpStartFailover(Context, Disk, FailedSlot, NewSlot))
        return STATUS_SUCCESS;
    auto* request = static_cast<PGM_FAILOVER_REQUEST>(GmAllocateNonPaged(sizeof(GM_FAILOVER_REQUEST)));
    PWorkItem item = NULL;
    if (request == NULL) {
        GM_TRACE(DL_IO_ERR, "GmClusterFailoverAsync: %s, error allocating memory.", Disk->MpdName);
    } else {
        item = GmAllocWorkItem(request);
        if (item == NULL)
            item = GmAllocWorkItem(request);
        if (item == NULL) {
            GM_TRACE(DL_IO_ERR, "GmClusterFailoverAsync: %s, error allocating WorkItem.", Disk->MpdName);
        } else if (!GmWorkerPoolRunning()) {
            // No worker would ever run it, and the disk would stay throttled.
            GM_TRACE(DL_IO_ERR, "GmClusterFailoverAsync: %s, worker pool not running.", Disk->MpdName);
            ExFreePoolWithTag(item, GM_POOL_TAG);
            item = NULL;
        }
        if (item == NULL)
            ExFreePoolWithTag(request, GM_POOL_TAG);
    }
    if (item == NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&Disk->Lock, &irql);
        Disk->IoSuspended = 0;
        KeReleaseSpinLock(&Disk->Lock, irql);
        GmThrottleResumeIO(Context, Disk, FALSE, NewSlot);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->WorkItem = item;
    request->Context = Context;
    request->Disk = Disk;
    request->FailedSlot = FailedSlot;
    request->NewSlot = NewSlot;
    GmQueueWorkItem(item, GmClusterFailoverAsyncCallBack, NULL);
    return STATUS_SUCCESS;
}

NTSTATUS GmClusterFailover2(PDsmContext Context, PMPDISK Disk, ULONG FailedSlot, ULONG NewSlot) {
    FailedSlot = GmpFailedSlotOf(FailedSlot, NewSlot);
    GM_TRACE(DL_INFO_TRC, "GmClusterFailover2: %s, failover from path %d to path %d.", Disk->MpdName,
             FailedSlot, NewSlot);
    GmpMarkDead(Context, Disk, FailedSlot, NewSlot);
    GmBlockIO(Context, Disk);
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;

    enum { CheckOnly, NotNeeded, Break } way;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const ULONG primary = Disk->PrimaryPath;
    // Only a SCSI-2 reservation of this host is ever broken: a disk the
    // cluster released meanwhile, or one held by persistent reservation,
    // is only checked.
    if (Disk->ReserveState != DD_RESERVE_SCSI2 || Disk->ReserveCleared != 0)
        way = CheckOnly;
    else if (primary != GM_NO_PATH && primary != FailedSlot && GmpOpen(GmSlotPath(Disk, primary)))
        way = NotNeeded;
    else
        way = Break;
    KeReleaseSpinLock(&Disk->Lock, irql);

    BOOLEAN takeAgain = TRUE;
    if (way == CheckOnly) {
        GM_TRACE(DL_FAILOVER_TRC, "GmClusterFailover2: %s, reserve just cleared, failover not needed.",
                 Disk->MpdName);
        GmpCheckNewPath(Context, Disk, NewSlot);
    } else if (way == NotNeeded) {
        GM_TRACE(DL_FAILOVER_TRC,
                 "GmClusterFailover2: %s, FailedPath %d, NewPath %d, PPath %d, failover not needed.",
                 Disk->MpdName, FailedSlot, NewSlot, primary);
    } else {
        takeAgain = GmpBreakThroughCandidate(Context, Disk, FailedSlot, NewSlot);
    }

    if (takeAgain) {
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const BOOLEAN reserved = Disk->ReserveState == DD_RESERVE_SCSI2;
        KeReleaseSpinLock(&Disk->Lock, irql);
        status = reserved ? GmpTakeReservationAgain(Context, Disk) : STATUS_SUCCESS;
    }

    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&Disk->Lock, &irql);
        const ULONG finalPath = Disk->PrimaryPath;
        KeReleaseSpinLock(&Disk->Lock, irql);
        GM_TRACE(DL_INFO_TRC,
                 "GmClusterFailover2: %s, FailedPath %d, NewPath %d, FinalPath %d, FAILOVER successful.",
                 Disk->MpdName, FailedSlot, NewSlot, finalPath);
    } else {
        GM_TRACE(DL_ERR_TRC,
                 "GmClusterFailover2: %s, FailedPath %d, NewPath %d, Status %08x, FAILOVER failed.",
                 Disk->MpdName, FailedSlot, NewSlot, status);
    }
    GmUnblockIO(Context, Disk);
    return status;
}

NTSTATUS DsmAcquireReleaseReservation(PDsmContext Context, PMPDISK Disk, ULONG Slot, BOOLEAN Reserve,
                                      PUCHAR ScsiStatus) {
    UNREFERENCED_PARAMETER(Reserve); // only RESERVE is ever sent
    return GmReserveOnPath(Context, Disk, Slot, ScsiStatus, NULL);
}

NTSTATUS GmReserveOnPath(PDsmContext Context, PMPDISK Disk, ULONG Slot, PUCHAR ScsiStatus, PUCHAR Sense) {
    const BOOLEAN Reserve = TRUE;
    auto* buffer = static_cast<PUCHAR>(GmAllocateNonPaged(kReserveBufferLength));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = NULL;
    if (GmpReferenceDevices(Disk, Slot, &device) == NULL) {
        ExFreePoolWithTag(buffer, GM_POOL_TAG);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
    const UCHAR* sense = buffer + kReserveSenseOffset;
    IO_STATUS_BLOCK ioStatus = {};
    UCHAR scsiStatus = 0;
    for (ULONG attempt = 0; attempt < kReserveAttempts; attempt++) {
        RtlZeroMemory(buffer, kReserveBufferLength);
        spt->Length = sizeof(SCSI_PASS_THROUGH);
        spt->CdbLength = 6;
        spt->SenseInfoLength = kReserveSenseLength;
        spt->DataIn = SCSI_IOCTL_DATA_IN;
        spt->DataTransferLength = 0;
        spt->TimeOutValue = kReserveTimeout;
        spt->DataBufferOffset = kReserveBufferLength;
        spt->SenseInfoOffset = kReserveSenseOffset;
        spt->Cdb[0] = SCSIOP_RESERVE_UNIT;
        DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, device, buffer, buffer,
                                          kReserveBufferLength, kReserveBufferLength, FALSE, &ioStatus);
        scsiStatus = NT_SUCCESS(ioStatus.Status) ? spt->ScsiStatus : 0;
        if (ScsiStatus != NULL)
            *ScsiStatus = scsiStatus;
        if (NT_SUCCESS(ioStatus.Status) && scsiStatus == SCSISTAT_GOOD)
            break;
        // Sense bytes count only as far as the device returned them.
        const ULONG senseLength = NT_SUCCESS(ioStatus.Status) && spt->SenseInfoLength <= kReserveSenseLength
                                      ? spt->SenseInfoLength
                                      : 0;
        GM_TRACE(DL_ERR_TRC,
                 "DsmAcquireReleaseReservation: %s, Path %d, Reserve %d, Status %08x, ScsiStatus %02x, Sense "
                 "%02x%02x%02x.",
                 Disk->MpdName, Slot, Reserve, ioStatus.Status, scsiStatus,
                 senseLength > 2 ? sense[2] & 0x0F : 0, senseLength > 12 ? sense[12] : 0,
                 senseLength > 13 ? sense[13] : 0);
        GmpCountCommandFailure(Context, Disk, Slot, ioStatus.Status, scsiStatus, sense, senseLength);
        if (GmIsDeviceGoneStatus(ioStatus.Status)) {
            GmpMarkDead(Context, Disk, Slot, GM_NO_PATH);
            break;
        }
    }
    ObDereferenceObject(device);
    if (Sense != NULL) {
        RtlZeroMemory(Sense, GM_RESERVE_SENSE_LENGTH);
        if (NT_SUCCESS(ioStatus.Status) && spt->SenseInfoLength <= kReserveSenseLength)
            RtlCopyMemory(Sense, sense, spt->SenseInfoLength);
    }

    NTSTATUS status = ioStatus.Status;
    if (NT_SUCCESS(status)) {
        switch (scsiStatus) {
        case SCSISTAT_GOOD:
            status = STATUS_SUCCESS;
            break;
        case SCSISTAT_CHECK_CONDITION:
            status = spt->SenseInfoLength > 2 && (sense[2] & 0x0F) == kSenseKeyNotReady
                         ? STATUS_DEVICE_NOT_READY
                         : STATUS_IO_DEVICE_ERROR;
            break;
        case SCSISTAT_BUSY:
        case SCSISTAT_RESERVATION_CONFLICT:
        case SCSISTAT_QUEUE_FULL:
            status = STATUS_DEVICE_BUSY;
            break;
        default:
            // Every other status, listed or not, is a RESERVE that did not
            // take: the cluster must never believe it holds a reservation
            // the target did not give.
            status = STATUS_IO_DEVICE_ERROR;
            break;
        }
    }
    ExFreePoolWithTag(buffer, GM_POOL_TAG);
    return status;
}

// OstrelDSM: TEST UNIT READY answered by the driver itself.
//
// The disk class polls a disk with TEST UNIT READY.  Sent down one path it
// would report the state of that path only; answered here it reports the
// disk: RESERVATION CONFLICT when another host holds a persistent
// reservation of it, else the first path that answers.  Runs at passive
// level in MPIO's thread; the disk's lock is taken only to pick a path and
// to read the reservation state, never across a command.
#include "interpret.h"
#include "resv_prcmd.h"
#include "resv_prkey.h"
#include "request.h"
#include "resv_cluster.h"
#include "resv_emulation.h"
#include "scsicmd.h"
#include "trace.h"

#include <scsi.h>

namespace {

// Step one: with no reservation of this host, the key of the first path that
// answers.  TRUE when another host holds the disk.  *Status is the status of
// the last read, STATUS_NO_SUCH_DEVICE when no read was made.
BOOLEAN GmpReservedElsewhere(PMPDISK Disk, PDSM_IDS DsmIds, NTSTATUS* Status) {
    *Status = STATUS_NO_SUCH_DEVICE;
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const ULONG reserveState = Disk->ReserveState;
    const ULONG end = Disk->NextPathNumber;
    KeReleaseSpinLock(&Disk->Lock, irql);
    if (reserveState != DD_RESERVE_NONE)
        return FALSE;
    for (ULONG slot = 0; slot < end && slot < GM_MAX_PATHS; slot++) {
        PPathInfo path = NULL;
        PDEVICE_OBJECT device = GmReferenceCandidate(Disk, slot, DsmIds, FALSE, &path);
        if (device == NULL)
            continue;
        ULONGLONG key = 0;
        ULONG scsiError = 0;
        *Status = GmPrinReadReservationKey(device, &key, &scsiError);
        ObDereferenceObject(device);
        if (!NT_SUCCESS(*Status))
            continue;
        return key != 0 && key != gPRKey;
    }
    return FALSE;
}

// What the TEST UNIT READYs of step two came to.
struct GmpTurOutcome {
    NTSTATUS Status;
    UCHAR ScsiStatus;
    PPathInfo Answered; // the path that answered with success or a conflict
};

// Step two: TEST UNIT READY down the candidate paths until one answers with
// success or RESERVATION CONFLICT.  A failure the device answered (a SCSI
// status, or the I/O error that carries one) is remembered; one the device
// never saw is passed over for the next path.  When no path settled it, the
// outcome is the last remembered failure, else the last failure of any
// kind: a TEST UNIT READY that no path answered is never reported ready.
// FALSE when no TEST UNIT READY could be sent.
BOOLEAN GmpSendTurs(PMPDISK Disk, PDSM_IDS DsmIds, GmpTurOutcome* Outcome) {
    BOOLEAN sent = FALSE;
    BOOLEAN remembered = FALSE;
    NTSTATUS rememberedStatus = STATUS_SUCCESS;
    UCHAR rememberedScsi = SCSISTAT_GOOD;
    NTSTATUS lastFailure = STATUS_SUCCESS;
    const ULONG end = Disk->NextPathNumber;
    for (ULONG slot = 0; slot < end && slot < GM_MAX_PATHS; slot++) {
        PPathInfo path = NULL;
        PDEVICE_OBJECT device = GmReferenceCandidate(Disk, slot, DsmIds, FALSE, &path);
        if (device == NULL)
            continue;
        sent = TRUE;
        ULONG scsiError = 0;
        NTSTATUS result = GmSendTestUnitReady(device, &scsiError);
        // A CHECK CONDITION (often a unit attention) is asked once more.
        if (!NT_SUCCESS(result) && GmUnpackScsiError(scsiError).ScsiStatus == SCSISTAT_CHECK_CONDITION)
            result = GmSendTestUnitReady(device, &scsiError);
        ObDereferenceObject(device);
        const UCHAR answer = GmUnpackScsiError(scsiError).ScsiStatus;
        if (NT_SUCCESS(result) || answer == SCSISTAT_RESERVATION_CONFLICT) {
            *Outcome = {result, answer, path};
            return TRUE;
        }
        if (result == STATUS_IO_DEVICE_ERROR || answer != SCSISTAT_GOOD) {
            remembered = TRUE;
            rememberedStatus = result;
            rememberedScsi = answer;
        } else {
            lastFailure = result;
        }
    }
    if (remembered)
        *Outcome = {rememberedStatus, rememberedScsi, NULL};
    else
        *Outcome = {lastFailure, SCSISTAT_GOOD, NULL};
    return sent;
}

} // namespace

NTSTATUS GmHandleTURCommand(PDsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    PMPDISK disk = GmDiskOfDsmIds(DsmIds);
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    UCHAR scsiStatus = SCSISTAT_GOOD;
    PPathInfo answered = NULL;
    if (disk != NULL && GmpReservedElsewhere(disk, DsmIds, &status)) {
        GM_TRACE(DL_ERR_TRC, "GmHandleTURCommand(%d) TUR: %s, irp %08x, srb %08x, reservation exists.",
                 __LINE__, disk->MpdName, Irp, Srb);
        status = STATUS_IO_DEVICE_ERROR;
        scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    } else if (disk != NULL) {
        // Step one's status stands only when no TEST UNIT READY could be
        // sent at all.
        GmpTurOutcome outcome;
        if (GmpSendTurs(disk, DsmIds, &outcome)) {
            status = outcome.Status;
            scsiStatus = outcome.ScsiStatus;
            answered = outcome.Answered;
        }
    }

    GmScsi3FillRequest(Irp, Srb, status, scsiStatus, NT_SUCCESS(status) ? answered : NULL);
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_ERR_TRC,
                 "GmHandleTURCommand(%d) TUR: %s, Irp %08x, Srb %08x, Status %08x, ScsiStatus %02x.",
                 __LINE__, disk != NULL ? disk->MpdName : "", Irp, Srb, status, scsiStatus);
    return status;
}

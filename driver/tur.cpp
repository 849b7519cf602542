// OstrelDSM: TEST UNIT READY answered by the driver itself.
//
// The disk class polls a disk with TEST UNIT READY.  Sent down one path it
// would report the state of that path only; answered here it reports the
// disk: RESERVATION CONFLICT when another host holds a persistent
// reservation of it, else the first path that answers.  Runs at passive
// level in MPIO's thread; the disk's lock is taken only to pick a path and
// to read the reservation state, never across a command.
#include "interpret.h"
#include "pathselect.h"
#include "prcmd.h"
#include "prkey.h"
#include "reservation.h"
#include "scsicmd.h"
#include "trace.h"

#include <scsi.h>

namespace {

UCHAR GmpScsiStatusOf(ULONG ScsiError) {
    return (UCHAR)(ScsiError >> 24);
}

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
        UCHAR data[GM_PRIN_DATA_LENGTH] = {};
        ULONG scsiError = 0;
        *Status = GmSendPrinCommand(device, data, &scsiError);
        ObDereferenceObject(device);
        if (!NT_SUCCESS(*Status))
            continue;
        const ULONGLONG key = GmPrKeyOf(data);
        return key != 0 && key != gPRKey;
    }
    return FALSE;
}

} // namespace

NTSTATUS GmHandleTURCommand(PDsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb) {
    const PathInfo* first =
        DsmIds != NULL && DsmIds->Count != 0 ? static_cast<const PathInfo*>(DsmIds->IdList[0]) : NULL;
    PMPDISK disk = first != NULL ? first->Disk : NULL;
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    UCHAR scsiStatus = SCSISTAT_GOOD;
    PPathInfo answered = NULL;
    if (disk != NULL && GmpReservedElsewhere(disk, DsmIds, &status)) {
        GM_TRACE(DL_ERR_TRC, "GmHandleTURCommand(%d) TUR: %s, irp %08x, srb %08x, reservation exists.",
                 __LINE__, disk->MpdName, Irp, Srb);
        status = STATUS_IO_DEVICE_ERROR;
        scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    } else if (disk != NULL) {
        // A failure the device answered (a SCSI status, or the I/O error that
        // carries one) is what the request reports when no path succeeds;
        // one the device never saw is passed over.  Without either the
        // request fails with the last failure seen: a TEST UNIT READY that
        // no path answered is never reported ready.
        BOOLEAN remembered = FALSE;
        NTSTATUS rememberedStatus = STATUS_SUCCESS;
        UCHAR rememberedScsi = SCSISTAT_GOOD;
        NTSTATUS lastFailure = STATUS_NO_SUCH_DEVICE;
        BOOLEAN done = FALSE;
        const ULONG end = disk->NextPathNumber;
        for (ULONG slot = 0; slot < end && slot < GM_MAX_PATHS && !done; slot++) {
            PPathInfo path = NULL;
            PDEVICE_OBJECT device = GmReferenceCandidate(disk, slot, DsmIds, FALSE, &path);
            if (device == NULL)
                continue;
            ULONG scsiError = 0;
            NTSTATUS result = GmSendTestUnitReady(device, &scsiError);
            // A CHECK CONDITION (often a unit attention) is asked once more.
            if (!NT_SUCCESS(result) && GmpScsiStatusOf(scsiError) == SCSISTAT_CHECK_CONDITION)
                result = GmSendTestUnitReady(device, &scsiError);
            ObDereferenceObject(device);
            const UCHAR answer = GmpScsiStatusOf(scsiError);
            if (NT_SUCCESS(result) || answer == SCSISTAT_RESERVATION_CONFLICT) {
                status = result;
                scsiStatus = answer;
                answered = path;
                done = TRUE;
            } else if (result == STATUS_IO_DEVICE_ERROR || answer != SCSISTAT_GOOD) {
                remembered = TRUE;
                rememberedStatus = result;
                rememberedScsi = answer;
            } else {
                lastFailure = result;
            }
        }
        if (!done) {
            status = remembered ? rememberedStatus : lastFailure;
            scsiStatus = remembered ? rememberedScsi : (UCHAR)SCSISTAT_GOOD;
        }
    }

    if (Srb != NULL) {
        Srb->ScsiStatus = scsiStatus;
        Srb->SrbStatus = NT_SUCCESS(status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    }
    if (Irp != NULL) {
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        if (NT_SUCCESS(status))
            IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument3 = answered;
    }
    if (!NT_SUCCESS(status))
        GM_TRACE(DL_ERR_TRC,
                 "GmHandleTURCommand(%d) TUR: %s, Irp %08x, Srb %08x, Status %08x, ScsiStatus %02x.",
                 __LINE__, disk != NULL ? disk->MpdName : "", Irp, Srb, status, scsiStatus);
    return status;
}

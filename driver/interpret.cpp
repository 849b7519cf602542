// OstrelDSM: error interpretation.
//
// Owns what a failed request means: GmInterpretError (MPIO's
// DsmInterpretError and the driver's own fuller form), the per-path error
// counter with its dead-path rule (GmUpdateCounterAndState) and
// GmIsPathUsable.
//
// The decision comes from one of three tables: by the request's status when
// there is no SRB, by the sense data when the device returned valid sense,
// else by the SRB status.  Each row says whether to retry, with which hint
// and interval, whether the error counts towards taking the path out of
// service, and whether the request's status changes.  A combination no row
// names is not retried.
//
// Runs at dispatch level on MPIO's completion road: no allocation, no wait.
// The disk's lock is held only around changes of path and disk state, and
// is released before the reservation failover, the host agent's event or the
// event log is called.
#include "interpret.h"

#include <scsi.h>

#include "entry.h"
#include "eventlog.h"
#include "iostats.h"
#include "manual.h"
#include "resv_cluster.h"
#include "trace.h"

namespace {

// Sense data is looked at only when the device returned at least this much.
constexpr ULONG kSenseMinimum = 8;
constexpr ULONG kSenseKeyByte = 2;
constexpr ULONG kSenseAscByte = 12;
constexpr ULONG kSenseAscqByte = 13;
// Shown in traces for a sense byte that is not valid.
constexpr UCHAR kSenseNotShown = 0xFF;

// Not among the kernel's named statuses here: a device lost its power.
constexpr NTSTATUS kStatusDevicePowerFailure = (NTSTATUS)0xC000009EL;

constexpr ULONG kCountMax = 0xFFFFFFFF;
constexpr LONGLONG kSecondsMax = 0x7FFFFFFF;

// Seconds: a request without a completion context is sent again as a new
// request after this long, and while the disk's I/O is suspended for a
// reservation failover every retry waits this long (the failover's resume
// takes 5 to 15 seconds).
constexpr ULONG kNewRequestInterval = 10;
constexpr ULONG kSuspendedInterval = 10;
constexpr ULONG kFailoverInterval = 10;

// A request that has been retried on its own path more than this often is
// not sent to another controller's path any more.
constexpr ULONG kSamePathRetryLimit = 5;
// A bus reset seen this often on one request sends it to another path.
constexpr ULONG kBusResetRetryLimit = 4;
// On a model-2 disk, a path with more than this many errors means the LUN is
// disabled: MPIO is not told that no path is left.
constexpr ULONG kLunDisabledErrors = 100;

// PathInfo.PortGroupMarker: read the target port groups again at the next
// verification.
constexpr ULONG kPortGroupReread = 254;

constexpr ULONG kSecond = 10000000; // system time units

// Additional sense codes and qualifiers the tables name, as ASC << 8 | ASCQ.
constexpr USHORT GmpAscPair(UCHAR Asc, UCHAR Ascq) {
    return (USHORT)(Asc << 8 | Ascq);
}
// NOT READY: ASC 04 (logical unit not ready) with these qualifiers.
constexpr UCHAR kAscNotReady = 0x04;
constexpr UCHAR kAscqBecomingReady = 0x01;
constexpr UCHAR kAscqAccessTransition = 0x0A; // asymmetric access state transition
constexpr UCHAR kAscqPortStandby = 0x0B;      // target port in standby state
constexpr UCHAR kAscqPortUnavailable = 0x0C;  // target port in unavailable state
// ILLEGAL REQUEST.
constexpr UCHAR kAscInvalidOperationCode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;
constexpr UCHAR kAscLunNotSupported = 0x25;
// UNIT ATTENTION.
constexpr USHORT kCommandsClearedByAnother = 0x2F00;
constexpr USHORT kPowerOnOrReset = 0x2900;
constexpr USHORT kModeParametersChanged = 0x2A01;
constexpr USHORT kReservationsPreempted = 0x2A03;
constexpr USHORT kReservationsReleased = 0x2A04;
constexpr USHORT kRegistrationsPreempted = 0x2A05;
constexpr USHORT kAccessStatesChanged = 0x2A06;
constexpr USHORT kImplicitTransitionFailed = 0x2A07;
constexpr USHORT kCapacityDataChanged = 0x2A09;
constexpr USHORT kSoftThresholdReached = 0x3807; // thin provisioning
constexpr USHORT kInquiryDataChanged = 0x3F03;
constexpr USHORT kVolumeSetDeassigned = 0x3F0A;
constexpr USHORT kReportedLunsChanged = 0x3F0E;
// HARDWARE ERROR that another try may get past.
constexpr USHORT kLunTimeout = 0x3E02;
constexpr USHORT kInitiatorResponseTimeout = 0x4B06;
// ABORTED COMMAND, vendor-specific: the array asks for the command again.
constexpr USHORT kVendorAbortRetry = 0x8201;

// The sense data of an SRB, read within the length the device returned.
struct GmpSense {
    BOOLEAN Valid;
    UCHAR Key;
    BOOLEAN Ili;
    UCHAR Asc; // ASC and ASCQ: 0 (no additional sense information) when not returned
    UCHAR Ascq;
    UCHAR Shown[3]; // key, ASC, ASCQ for traces; kSenseNotShown when not returned
};

// One interpretation: its inputs and the decision built from the tables.
struct GmpError {
    PDsmContext Context;
    PMPDISK Disk;
    PPathInfo Path;
    ULONG Slot;
    PSCSI_REQUEST_BLOCK Srb;
    PRequestContext Request;
    NTSTATUS Status; // as MPIO passed it
    GmpSense Sense;

    BOOLEAN Retry;
    ULONG Hint;
    ULONG Interval;
    ULONG ErrorType;
    BOOLEAN CountsAgainstPath;
    NTSTATUS FinalStatus;
};

GmpSense GmpReadSense(PSCSI_REQUEST_BLOCK Srb) {
    GmpSense sense = {};
    sense.Shown[0] = sense.Shown[1] = sense.Shown[2] = kSenseNotShown;
    if (Srb == NULL || (Srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || Srb->SenseInfoBuffer == NULL ||
        Srb->SenseInfoBufferLength < kSenseMinimum)
        return sense;
    // SenseInfoBufferLength is what the device returned: ASC and ASCQ are
    // read only when they are within it.
    const UCHAR* bytes = static_cast<const UCHAR*>(Srb->SenseInfoBuffer);
    const ULONG length = Srb->SenseInfoBufferLength;
    sense.Valid = TRUE;
    sense.Key = bytes[kSenseKeyByte] & 0x0F;
    sense.Ili = (bytes[kSenseKeyByte] & 0x20) != 0;
    sense.Shown[0] = sense.Key;
    // ASC and ASCQ mean something only as a pair.
    if (length > kSenseAscqByte) {
        sense.Asc = sense.Shown[1] = bytes[kSenseAscByte];
        sense.Ascq = sense.Shown[2] = bytes[kSenseAscqByte];
    }
    return sense;
}

PVOID GmpIrpOfError(const GmpError* E) {
    return E->Srb != NULL ? E->Srb->OriginalRequest : NULL;
}

UCHAR GmpCdb(const GmpError* E) {
    return E->Srb != NULL ? E->Srb->Cdb[0] : 0;
}

UCHAR GmpSrbStatus(const GmpError* E) {
    return E->Srb != NULL ? E->Srb->SrbStatus : 0;
}

UCHAR GmpScsiStatus(const GmpError* E) {
    return E->Srb != NULL ? E->Srb->ScsiStatus : 0;
}

ULONG GmpAdditionalSense(const GmpError* E) {
    return (ULONG)E->Sense.Key << 16 | (ULONG)E->Sense.Asc << 8 | E->Sense.Ascq;
}

// ---------------------------------------------------------------------------
// Decisions

VOID GmpRetry(GmpError* E, ULONG Hint, ULONG ErrorType = GM_ERROR_COUNTED,
              BOOLEAN CountsAgainstPath = FALSE) {
    E->Retry = TRUE;
    E->Hint = Hint;
    E->ErrorType = ErrorType;
    E->CountsAgainstPath = CountsAgainstPath;
}

VOID GmpNoRetry(GmpError* E) {
    E->Retry = FALSE;
}

VOID GmpFail(GmpError* E, NTSTATUS FinalStatus) {
    E->Retry = FALSE;
    E->FinalStatus = FinalStatus;
}

VOID GmpUnlisted(GmpError* E) {
    GM_TRACE(DL_IO_ERR, "GmInterpretErrorEx(%d): unknown kcq. retry false", __LINE__);
    E->Retry = FALSE;
}

// Hint 2, or 9 when no path to the path's controller answers.
ULONG GmpSameOrOtherController(const GmpError* E) {
    if (E->Path->ControllerState != GM_CONTROLLER_NODE_UNAVAILABLE)
        return GM_HINT_SAME_PATH_OPEN;
    GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) Controller with CONTROLLER_NODE_UNAVAILABLE state.", __LINE__);
    return HINT_DIFFERENT_CONTROLLER;
}

// Without an SRB, by the status alone.
VOID GmpDecideWithoutSrb(GmpError* E) {
    switch ((ULONG)E->Status) {
    case (ULONG)STATUS_DEVICE_BUSY:
    case (ULONG)STATUS_UNSUCCESSFUL:
    case (ULONG)STATUS_DEVICE_DATA_ERROR:
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        break;
    case (ULONG)STATUS_NO_SUCH_DEVICE:
    case (ULONG)STATUS_DEVICE_NOT_CONNECTED:
    case (ULONG)STATUS_DEVICE_DOES_NOT_EXIST:
        GmpRetry(E, GmpSameOrOtherController(E), GM_ERROR_COUNTED, TRUE);
        break;
    case (ULONG)kStatusDevicePowerFailure:
        GmpRetry(E, GM_HINT_OTHER_PATH, GM_ERROR_COUNTED, TRUE);
        break;
    case (ULONG)STATUS_DEVICE_NOT_READY:
    case (ULONG)STATUS_IO_DEVICE_ERROR:
        GmpRetry(E, GmpSameOrOtherController(E));
        break;
    default:
        GmpNoRetry(E);
        break;
    }
}

// An SRB status no row names, by the status.
VOID GmpDecideByStatus(GmpError* E) {
    switch ((ULONG)E->Status) {
    case (ULONG)STATUS_BUFFER_OVERFLOW:
        GmpRetry(E, GM_HINT_OTHER_PATH);
        break;
    case (ULONG)STATUS_NO_SUCH_DEVICE:
    case (ULONG)STATUS_DEVICE_NOT_CONNECTED:
    case (ULONG)STATUS_DEVICE_DOES_NOT_EXIST:
    case (ULONG)kStatusDevicePowerFailure:
        GmpRetry(E, GM_HINT_OTHER_PATH, GM_ERROR_COUNTED, TRUE);
        break;
    default: // busy, unsuccessful, data error, not ready, I/O error and the rest
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        break;
    }
}

// The error path's error count for a trace made outside the disk's lock:
// read under the lock, as other processors count errors on the path.
ULONG GmpErrorCountNow(const GmpError* E) {
    KIRQL irql;
    KeAcquireSpinLock(&E->Disk->Lock, &irql);
    const ULONG errors = E->Path->ErrorCount;
    KeReleaseSpinLock(&E->Disk->Lock, irql);
    return errors;
}

// Power on or reset (and a bus reset the request has not yet seen often): the
// path's errors are history, and a path the driver took out of service is
// given back.
VOID GmpClearPathErrors(GmpError* E) {
    KIRQL irql;
    KeAcquireSpinLock(&E->Disk->Lock, &irql);
    E->Path->ErrorCount = 0;
    E->Path->First_Error_Time.QuadPart = 0;
    if (ReadNoFence(&E->Path->PathState) == PathDead && E->Path->PathMode != DD_PATH_MODE_MANUAL_OFFLINE)
        GmPathManualOnline(E->Context, E->Disk, E->Slot, DD_CALLER_DRIVER, TRUE);
    KeReleaseSpinLock(&E->Disk->Lock, irql);
}

// The disk no longer holds a reservation: another host took it, or the
// driver gave up on it.
VOID GmpClearReservation(GmpError* E) {
    KIRQL irql;
    KeAcquireSpinLock(&E->Disk->Lock, &irql);
    E->Disk->ReserveState = DD_RESERVE_NONE;
    E->Disk->ClusterKey = 0;
    E->Disk->ClusterKeySet = 0;
    E->Disk->ReserveCleared = 1;
    KeReleaseSpinLock(&E->Disk->Lock, irql);
}

// The array's asymmetric access states changed: the path's port groups are
// read again at its next verification, and the host agent is told.
VOID GmpAccessStatesChanged(GmpError* E) {
    KIRQL irql;
    KeAcquireSpinLock(&E->Disk->Lock, &irql);
    E->Path->PortGroupMarker = kPortGroupReread;
    KeReleaseSpinLock(&E->Disk->Lock, irql);
    // The reference is dropped under the driver-wide lock when the host agent
    // goes, so it is used under that lock.
    KeAcquireSpinLock(&E->Context->Lock, &irql);
    PKEVENT event = E->Context->NdvmEvent;
    if (event != NULL) {
        GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) NDVM Event triggered.", __LINE__);
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    } else {
        GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) NDVM event is not referenced.", __LINE__);
    }
    KeReleaseSpinLock(&E->Context->Lock, irql);
}

VOID GmpTraceReservationLoss(const GmpError* E, PCSTR Format) {
    GM_TRACE(DL_IO_ERR, Format, __LINE__, E->Disk->MpdName, E->Slot, E->Srb, GmpIrpOfError(E), GmpCdb(E),
             GmpAdditionalSense(E), GmpSrbStatus(E), GmpScsiStatus(E));
}

VOID GmpDecideNotReady(GmpError* E) {
    const GmpSense& s = E->Sense;
    if (s.Asc != kAscNotReady) {
        GmpUnlisted(E);
        return;
    }
    switch (s.Ascq) {
    case 0x00:
    case 0x02:
    case 0x03:
    case 0x10:
    case 0x11:
    case 0x14:
        GmpNoRetry(E);
        break;
    case kAscqBecomingReady:
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT);
        E->Interval = 60;
        break;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
        GmpRetry(E, GM_HINT_OTHER_PATH);
        break;
    case kAscqAccessTransition:
    case kAscqPortStandby:
        GM_TRACE(DL_IO_ERR, "xxxxxx(%d) Should be handled specially.", __LINE__);
        GmpRetry(E, GM_HINT_OTHER_PATH);
        break;
    case kAscqPortUnavailable:
        if (E->Path->ControllerState == GM_CONTROLLER_NODE_UNAVAILABLE)
            GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) Controller with CONTROLLER_NODE_UNAVAILABLE state.",
                     __LINE__);
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        E->Interval = 1;
        break;
    default:
        GmpUnlisted(E);
        break;
    }
}

VOID GmpDecideIllegalRequest(GmpError* E) {
    switch (E->Sense.Asc) {
    case kAscInvalidOperationCode:
    case kAscLbaOutOfRange:
    case kAscInvalidFieldInCdb:
    case 0x6F:
    case 0xA0:
    case 0xA1:
    case 0xA7:
        GmpNoRetry(E);
        break;
    case kAscLunNotSupported: // a copy command was meant for it alone
        if (GmpCdb(E) == SCSIOP_EXTENDED_COPY || GmpCdb(E) == SCSIOP_RECEIVE_COPY_RESULTS)
            GmpNoRetry(E);
        else
            GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        break;
    default:
        GmpUnlisted(E);
        break;
    }
}

VOID GmpDecideUnitAttention(GmpError* E) {
    const USHORT code = GmpAscPair(E->Sense.Asc, E->Sense.Ascq);
    switch (code) {
    case kCommandsClearedByAnother:
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT, TRUE);
        E->Interval = 5;
        break;
    case kPowerOnOrReset:
        GM_TRACE(DL_IO_ERR, "**WS1(%d): %s, Path-%d, ErrorCount %d, State %d", __LINE__, E->Disk->MpdName,
                 E->Slot, GmpErrorCountNow(E), ReadNoFence(&E->Path->PathState));
        GmpClearPathErrors(E);
        GM_TRACE(DL_IO_ERR, "**WS2(%d) %s, Path-%d, ErrorCount %d, State %d", __LINE__, E->Disk->MpdName,
                 E->Slot, GmpErrorCountNow(E), ReadNoFence(&E->Path->PathState));
        GmpRetry(E, GM_HINT_SAME_PATH, GM_ERROR_SOFT, TRUE);
        E->Interval = 0;
        break;
    case kReservationsPreempted:
    case kRegistrationsPreempted:
        GmpFail(E, STATUS_IO_DEVICE_ERROR);
        GmpClearReservation(E);
        GmpTraceReservationLoss(
            E, "GmInterpretError(%d) %s, Path-%d, Srb %08x, Irp %08x, Cdb %02x, AdsenseQ %08x, "
               "SrbStatus %02x, ScsiStatus %02x. Preempted. I/O failed.");
        break;
    case kReservationsReleased:
        GmpFail(E, STATUS_IO_DEVICE_ERROR);
        GmpTraceReservationLoss(
            E, "GmInterpretError(%d) %s, Path-%d, Srb %08x, Irp %08x, Cdb %02x, AdsenseQ %08x, "
               "SrbStatus %02x, ScsiStatus %02x. Reservation released. I/O failed.");
        break;
    case kAccessStatesChanged:
        GmpTraceReservationLoss(
            E, "GmInterpretError(%d) %s, Path-%d, Srb %08x, Irp %08x, Cdb %02x, AdsenseQ %08x, "
               "SrbStatus %02x, ScsiStatus %02x. NDVM event generated.");
        GmpAccessStatesChanged(E);
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT, TRUE);
        break;
    case kImplicitTransitionFailed:
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT, TRUE);
        break;
    case kModeParametersChanged:
    case kCapacityDataChanged:
    case kSoftThresholdReached:
    case kInquiryDataChanged:
    case kVolumeSetDeassigned:
    case kReportedLunsChanged:
        GmpNoRetry(E);
        break;
    default:
        GmpRetry(E, GM_HINT_SAME_PATH, GM_ERROR_SOFT, TRUE);
        E->Interval = 0;
        break;
    }
}

// Valid sense data.
VOID GmpDecideBySense(GmpError* E) {
    const GmpSense& s = E->Sense;
    switch (s.Key) {
    case SCSI_SENSE_NO_SENSE:
        if (s.Ili || s.Ascq == 0)
            GmpNoRetry(E);
        else
            GmpUnlisted(E);
        break;
    case SCSI_SENSE_RECOVERED_ERROR:
        GmpUnlisted(E);
        break;
    case SCSI_SENSE_NOT_READY:
        GmpDecideNotReady(E);
        break;
    case SCSI_SENSE_MEDIUM_ERROR:
        GmpNoRetry(E);
        break;
    case SCSI_SENSE_HARDWARE_ERROR:
        if (GmpAscPair(s.Asc, s.Ascq) == kLunTimeout ||
            GmpAscPair(s.Asc, s.Ascq) == kInitiatorResponseTimeout)
            GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        else
            GmpNoRetry(E);
        break;
    case SCSI_SENSE_ILLEGAL_REQUEST:
        GmpDecideIllegalRequest(E);
        break;
    case SCSI_SENSE_UNIT_ATTENTION:
        GmpDecideUnitAttention(E);
        break;
    case SCSI_SENSE_DATA_PROTECT:
    case SCSI_SENSE_BLANK_CHECK:
        GmpNoRetry(E);
        break;
    case SCSI_SENSE_ABORTED_COMMAND:
        if (GmpAscPair(s.Asc, s.Ascq) == kVendorAbortRetry)
            GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT);
        else
            GmpUnlisted(E);
        break;
    default: // 9, 0x0A, 0x0C to 0x0F
        GM_TRACE(DL_IO_ERR, "GmInterpretErrorEx(%d): unknown sense code %02x.", __LINE__, s.Key);
        GmpUnlisted(E);
        break;
    }
}

// A reservation conflict: the request met a reservation it does not hold.
VOID GmpDecideReservationConflict(GmpError* E) {
    PMPDISK disk = E->Disk;
    const ULONG reserveState = disk->ReserveState;
    if (reserveState == DD_RESERVE_SCSI2) {
        GmpRetry(E, E->Slot != disk->PrimaryPath ? GM_HINT_OTHER_PATH : GM_HINT_SAME_PATH_OPEN,
                 GM_ERROR_SOFT);
        E->Interval = 0;
        return;
    }
    if (reserveState != DD_RESERVE_SCSI3) {
        GmpFail(E, STATUS_IO_DEVICE_ERROR);
        return;
    }
    if (gOSVersion < 600 && E->Context->scsi3 == 0) {
        GmpRetry(E, GM_HINT_OTHER_PATH, GM_ERROR_SOFT);
        E->Interval = 0;
        return;
    }

    // A persistent reservation: this path's registration is gone.  Try a
    // registered path, then another controller, then give the reservation up.
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    E->Path->Registered = 0;
    KeReleaseSpinLock(&disk->Lock, irql);
    const ULONG previousHint = E->Request != NULL ? E->Request->RetryHint : 0;
    if (previousHint == HINT_RESERVED_PATH) {
        GM_TRACE(
            DL_IO_ERR,
            "GmInterpretError(%d) HINT_RESERVED_PATH failed , mpdInfo->MpdName = %s, pathInfo->PathNumber "
            "=%d\n",
            __LINE__, disk->MpdName, E->Slot);
        GmpRetry(E, HINT_DIFFERENT_CONTROLLER, GM_ERROR_SOFT);
        E->Interval = 0;
    } else if (previousHint == HINT_DIFFERENT_CONTROLLER) {
        GmpFail(E, STATUS_IO_DEVICE_ERROR);
        GmpClearReservation(E);
        GM_TRACE(
            DL_IO_ERR,
            "GmInterpretError(%d) HINT_DIFFERENT_CONTROLLER failed, clear flags , mpdInfo->MpdName = %s, "
            "pathInfo->PathNumber =%d\n",
            __LINE__, disk->MpdName, E->Slot);
    } else {
        GM_TRACE(DL_IO_ERR,
                 "GmInterpretError(%d) First time I/O failures with RC, give HINT_RESERVED_PATH , "
                 "mpdInfo->MpdName = %s, pathInfo->PathNumber =%d\n",
                 __LINE__, disk->MpdName, E->Slot);
        GmpRetry(E, HINT_RESERVED_PATH, GM_ERROR_SOFT);
        E->Interval = 0;
    }
    GM_TRACE(DL_IO_ERR,
             "GmInterpretError(%d) %s, Path-%d, Srb %08x, Irp %08x, Cdb %02x, Status %08x, SrbStatus %02x, "
             "ScsiStatus %02x, i/o failed.",
             __LINE__, disk->MpdName, E->Slot, E->Srb, GmpIrpOfError(E), GmpCdb(E), E->Status,
             GmpSrbStatus(E), GmpScsiStatus(E));
    GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) %s, OSV %d scsi3 %x ", __LINE__, disk->MpdName, gOSVersion,
             E->Context->scsi3);
}

VOID GmpBusReset(GmpError* E) {
    const ULONG retryCount = E->Request != NULL ? E->Request->RetryCount : 0;
    GM_TRACE(DL_IO_ERR, "**BUS_RESET1(%d): %s, Path-%d, Srb %08x, ErrorCount %d, RetryCount %d State %d",
             __LINE__, E->Disk->MpdName, E->Slot, E->Srb, GmpErrorCountNow(E), retryCount,
             ReadNoFence(&E->Path->PathState));
    if (E->Disk->ReserveState == DD_RESERVE_SCSI2) {
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT);
    } else if (retryCount >= kBusResetRetryLimit) {
        GmpRetry(E, GM_HINT_OTHER_PATH);
    } else {
        GmpClearPathErrors(E);
        GM_TRACE(DL_IO_ERR, "**BUS_RESET2(%d) %s, Path-%d, Srb %08x, ErrorCount %d, RetryCount %d State %d",
                 __LINE__, E->Disk->MpdName, E->Slot, E->Srb, GmpErrorCountNow(E), retryCount,
                 ReadNoFence(&E->Path->PathState));
        GmpRetry(E, GM_HINT_SAME_PATH);
    }
}

VOID GmpDataOverrun(GmpError* E) {
    const UCHAR cdb = GmpCdb(E);
    const BOOLEAN readWrite =
        cdb == SCSIOP_READ || cdb == SCSIOP_READ16 || cdb == SCSIOP_WRITE || cdb == SCSIOP_WRITE16;
    if (readWrite && E->Status == STATUS_BUFFER_OVERFLOW) {
        GM_TRACE(DL_IO_ERR, "(%d)In Buffer Overrun condition %s, Cdb %02x retry %d", __LINE__,
                 E->Disk->MpdName, cdb, 1);
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        return;
    }
    if (cdb == SCSIOP_INQUIRY)
        GM_TRACE(DL_IO_ERR, "SCSI Inquiry Failure: %s, Cdb %02x", E->Disk->MpdName, cdb);
    else if (cdb == SCSIOP_READ_CAPACITY16)
        GM_TRACE(DL_IO_ERR, "SCSI Read Capacity: %s, Cdb %02x", E->Disk->MpdName, cdb);
    GmpNoRetry(E);
}

// No valid sense data: by the SRB status.
VOID GmpDecideBySrbStatus(GmpError* E) {
    switch (SRB_STATUS(E->Srb->SrbStatus)) {
    case SRB_STATUS_ABORTED:
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN, GM_ERROR_SOFT);
        break;
    case SRB_STATUS_ERROR:
        if (E->Srb->ScsiStatus == SCSISTAT_RESERVATION_CONFLICT)
            GmpDecideReservationConflict(E);
        else
            GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        break;
    case SRB_STATUS_INVALID_REQUEST:
        GmpFail(E, STATUS_INVALID_DEVICE_REQUEST);
        break;
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
        GmpRetry(E, GM_HINT_OTHER_PATH, GM_ERROR_COUNTED, TRUE);
        break;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        GmpNoRetry(E);
        break;
    case SRB_STATUS_BUS_RESET:
        GmpBusReset(E);
        break;
    case SRB_STATUS_PARITY_ERROR:
    case SRB_STATUS_UNEXPECTED_BUS_FREE:
    case SRB_STATUS_PHASE_SEQUENCE_FAILURE:
    case SRB_STATUS_REQUEST_FLUSHED:
        GmpRetry(E, GM_HINT_SAME_PATH_OPEN);
        break;
    case SRB_STATUS_NO_HBA:
        GmpRetry(E, GM_HINT_OTHER_PORT, GM_ERROR_COUNTED, TRUE);
        break;
    case SRB_STATUS_DATA_OVERRUN:
        GmpDataOverrun(E);
        break;
    default:
        GmpDecideByStatus(E);
        break;
    }
}

// ---------------------------------------------------------------------------
// The dead-path rule

ULONG GmpSelectTotal(const MPDISK* Disk) {
    ULONG total = 0;
    for (ULONG slot = 0; slot < Disk->NextPathNumber && slot < GM_MAX_PATHS; slot++) {
        if (Disk->Paths[slot] != NULL)
            total += Disk->Paths[slot]->SelectCount;
    }
    return total;
}

// Whole seconds since the path's first counted error; 0 when none is
// recorded or the clock went back.
LONG GmpSecondsSinceFirstError(const PathInfo* Path) {
    if (Path->First_Error_Time.QuadPart == 0)
        return 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG elapsed = (now.QuadPart - Path->First_Error_Time.QuadPart) / kSecond;
    return elapsed < 0 ? 0 : elapsed > kSecondsMax ? (LONG)kSecondsMax : (LONG)elapsed;
}

// TRUE when an Open path has had more than RepeatError counted errors, the
// first at least RepeatInterval seconds ago.  The disk's lock is held.
BOOLEAN GmpDeadPathDue(const MPDISK* Disk, const PathInfo* Path, LONG* Elapsed) {
    *Elapsed = GmpSecondsSinceFirstError(Path);
    return ReadNoFence(&Path->PathState) == PathOpen && Path->ErrorCount > Disk->RepeatError &&
           *Elapsed >= (LONG)Disk->RepeatInterval;
}

// Marks the path in Slot Dead in the driver's name, remembering how busy the
// disk was, so that the general search tries the path that died first first.
VOID GmpTakeOutOfService(PDsmContext Context, PMPDISK Disk, ULONG Slot, BOOLEAN RaiseEvent) {
    Disk->Paths[Slot]->DeathSelectTotal = GmpSelectTotal(Disk);
    GmPathManualOffline(Context, Disk, Slot, DD_PATH_OP_DEAD, DD_CALLER_DRIVER, RaiseEvent);
}

VOID GmpApplyDeadPathRule(GmpError* E) {
    KIRQL irql;
    LONG elapsed = 0;
    KeAcquireSpinLock(&E->Disk->Lock, &irql);
    const BOOLEAN due = GmpDeadPathDue(E->Disk, E->Path, &elapsed);
    if (due)
        GmpTakeOutOfService(E->Context, E->Disk, E->Slot, FALSE);
    const ULONG errors = E->Path->ErrorCount;
    KeReleaseSpinLock(&E->Disk->Lock, irql);
    if (!due)
        return;
    GmEventLogUnlocked(E->Context, MSG_PATH_DEAD, E->Disk, E->Slot, NULL, __LINE__, NULL);
    GM_TRACE(DL_IO_ERR,
             "GmInterpretError(%d) %s, Path-%d, srb %08x, fatal error, Set to DEAD, Errorcount=%d, "
             "elapsedtime=%d.",
             __LINE__, E->Disk->MpdName, E->Slot, E->Srb, errors, elapsed);
}

// ---------------------------------------------------------------------------
// The retry

// Records in the context the path this attempt really used, and marks the
// request as being retried.
VOID GmpTakeForRetry(GmpError* E) {
    PRequestContext request = E->Request;
    KIRQL irql;
    KeAcquireSpinLock(&E->Disk->Lock, &irql);
    if (request->CurrentPath != E->Path || request->State == GM_REQUEST_RETRYING) {
        GM_TRACE(DL_IO_ERR,
                 "GmInterpretError(%d) %s, Irp %08x, Srb %08x, usedPath-%d, SelectedPath-%d, RealPath-%d.",
                 __LINE__, E->Disk->MpdName, GmpIrpOfError(E), E->Srb, GmSlotOf(request->CurrentPath),
                 request->RetryPath, E->Slot);
        if (request->State == GM_REQUEST_RETRYING || request->State == GM_REQUEST_DISPATCHED_AGAIN)
            request->RetryPath = E->Slot;
        if (request->State != GM_REQUEST_DONE)
            request->CurrentPath = E->Path;
    }
    request->State = GM_REQUEST_RETRYING;
    KeReleaseSpinLock(&E->Disk->Lock, irql);
}

// The retry path's group becomes the failed group's alternate and the
// failed group is given up: MPIO then moves the disk's requests off it.
// TRUE when the failed group was found.
BOOLEAN GmpGiveUpGroup(GmpError* E, ULONG RetrySlot, LONG* RetryState) {
    PFOG failed = E->Path->Group;
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&E->Context->Lock, &irql);
    for (PLIST_ENTRY entry = E->Context->GroupList.Flink; entry != &E->Context->GroupList && !found;
         entry = entry->Flink) {
        PFOG group = CONTAINING_RECORD(entry, FOG, Link);
        KIRQL diskIrql;
        KeAcquireSpinLock(&E->Disk->Lock, &diskIrql);
        if (group == failed) {
            found = TRUE;
            PPathInfo retryPath = GmSlotPath(E->Disk, RetrySlot);
            *RetryState = retryPath != NULL ? ReadNoFence(&retryPath->PathState) : PathUnknown;
            KIRQL groupIrql;
            KeAcquireSpinLock(&group->Lock, &groupIrql);
            InterlockedExchange(&group->FogState, GM_FOG_FAILED);
            group->Alternate = retryPath != NULL ? retryPath->Group : NULL;
            KeReleaseSpinLock(&group->Lock, groupIrql);
        }
        KeReleaseSpinLock(&E->Disk->Lock, diskIrql);
    }
    KeReleaseSpinLock(&E->Context->Lock, irql);
    return found;
}

// A SCSI-2 reservation keeps every retry on its primary path while that
// path is Open, and only the dead-path rule takes it out of service.  A link
// that fails at once answers each attempt at once: retried without a pause,
// a request would use up MPIO's retries long before the rule's count and
// interval are met, and fail although the reservation could move.  So an
// attempt on the primary that a transport error ended sooner than the
// spacing below is retried after that spacing: the rule's count and interval
// are then reached together, on the request's own retries, and the rule
// moves the disk.  Slower failures keep their interval.  The disk's lock is
// held.
VOID GmpSpacePrimaryRetry(GmpError* E, const RequestContext* Request) {
    const MPDISK* disk = E->Disk;
    if (disk->ReserveState != DD_RESERVE_SCSI2 || E->Slot != disk->PrimaryPath || !E->CountsAgainstPath ||
        E->ErrorType != GM_ERROR_COUNTED)
        return;
    // Seconds between attempts so that more than RepeatError errors span
    // RepeatInterval seconds.
    const ULONG repeatError = disk->RepeatError != 0 ? disk->RepeatError : 1;
    ULONG spacing = (disk->RepeatInterval + repeatError - 1) / repeatError;
    if (spacing == 0)
        spacing = 1;
    if (E->Interval >= spacing)
        return;
    LONGLONG took = 0;
    if (Request->AccountedPath != NULL) {
        LARGE_INTEGER frequency;
        const LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
        if (frequency.QuadPart > 0 && now > Request->StartTime)
            took = (now - Request->StartTime) / frequency.QuadPart;
    }
    if (took >= (LONGLONG)spacing)
        return;
    E->Interval = spacing;
    GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) %s, Path-%d, Srb %08x, Irp %08x, primary path, retry in %d s.",
             __LINE__, disk->MpdName, E->Slot, E->Srb, GmpIrpOfError(E), E->Interval);
}

ULONG GmpFinish(const GmpError* E, NTSTATUS* Status, PBOOLEAN Retry, PULONG RetryInterval, ULONG Result) {
    *Status = E->FinalStatus;
    *Retry = E->Retry;
    *RetryInterval = E->Interval;
    return Result;
}

// The retry decision and the exit, for a row that retries.
ULONG GmpRetryRequest(GmpError* E, PDSM_IDS DsmIds, NTSTATUS* Status, PBOOLEAN Retry, PULONG RetryInterval) {
    PMPDISK disk = E->Disk;
    if (E->Interval == 0 && disk->RetryDelay != 0)
        E->Interval = disk->RetryDelay;
    if (E->CountsAgainstPath)
        GmpApplyDeadPathRule(E);

    PRequestContext request = E->Request;
    if (request == NULL) {
        GM_TRACE(
            DL_IO_ERR,
            "GmInterpretErrorEx(%d) %s, Path-%d, Srb %08x, Irp %08x, Cdb %02x, Status %08x, SrbStatus %02x, "
            "ScsiStatus %02x, retry as new.",
            __LINE__, disk->MpdName, E->Slot, E->Srb, GmpIrpOfError(E), GmpCdb(E), E->Status, GmpSrbStatus(E),
            GmpScsiStatus(E));
        E->Interval = kNewRequestInterval;
        E->FinalStatus = E->Status;
        return GmpFinish(E, Status, Retry, RetryInterval, 0);
    }

    GM_TRACE(DL_IO_ERR,
             "GmInterpretError(%d), %s, Path-%d, Errors %d, Srb %08x, Irp %08x will be retried, "
             "retry interval %d, hint %d.",
             __LINE__, disk->MpdName, E->Slot, GmpErrorCountNow(E), E->Srb, GmpIrpOfError(E), E->Interval,
             E->Hint);
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    request->RetryHint = E->Hint;
    request->ErrorType = E->ErrorType;
    ULONG tried = 0;
    const ULONG retrySlot = GmGetRetryPath(E->Context, disk, E->Srb, request, DsmIds, &tried);
    request->RetryPath = retrySlot;
    request->TriedPaths = tried;
    if (retrySlot == GM_NO_PATH) {
        const ULONG errors = E->Path->ErrorCount;
        KeReleaseSpinLock(&disk->Lock, irql);
        E->Retry = FALSE;
        E->FinalStatus = STATUS_DEVICE_NOT_CONNECTED;
        ULONG result = DSM_FATAL_ERROR_NO_PATH;
        if (disk->ModelCode == DD_MODEL_ZQM && errors > kLunDisabledErrors) {
            result = 0;
            GM_TRACE(DL_IO_ERR,
                     "GmInterpretError(%d) %s, Path-%d, Errors %d, Srb %08x Irp %08x, ret %08x, **** LUN "
                     "DISABLED.",
                     __LINE__, disk->MpdName, E->Slot, errors, E->Srb, GmpIrpOfError(E), result);
        }
        GM_TRACE(
            DL_IO_ERR,
            "GmInterpretError(%d) %s, Path-%d, Errors %d, Srb %08x Irp %08x, ret %08x, >>>> no path found.",
            __LINE__, disk->MpdName, E->Slot, errors, E->Srb, GmpIrpOfError(E), result);
        return GmpFinish(E, Status, Retry, RetryInterval, result);
    }

    const BOOLEAN suspended = disk->IoSuspended != 0;
    if (suspended) {
        E->Interval = kSuspendedInterval;
        GM_TRACE(DL_IO_ERR,
                 "GmInterpretError(%d), %s, Srb %08x, Irp %08x,IO suspended, set retry intrval to %d.",
                 __LINE__, disk->MpdName, E->Srb, GmpIrpOfError(E), E->Interval);
    }
    BOOLEAN tooManyRetries = FALSE;
    if (retrySlot == E->Slot) {
        // Saturates: a path that keeps answering with a unit attention must
        // not wrap the count back to a fresh start.
        if (request->RetryCount < kCountMax)
            request->RetryCount++;
        tooManyRetries = request->RetryCount > kSamePathRetryLimit && E->Hint == HINT_DIFFERENT_CONTROLLER;
    } else {
        request->RetryCount = 0;
    }
    if (!suspended && retrySlot == E->Slot)
        GmpSpacePrimaryRetry(E, request);
    const PFOG retryGroup = disk->Paths[retrySlot]->Group;
    BOOLEAN failover = FALSE;
    if (!tooManyRetries && disk->ReserveState == DD_RESERVE_SCSI2 && retrySlot != disk->PrimaryPath) {
        failover = TRUE;
        if (!suspended) {
            E->Interval = kFailoverInterval;
            GM_TRACE(DL_FAILOVER_TRC,
                     "GmInterpretError(%d) %s, Srb %08x, Irp %08x,failover started, set retry intrval to %d.",
                     __LINE__, disk->MpdName, E->Srb, GmpIrpOfError(E), E->Interval);
        }
    }
    // The attempt is over: the disk's and the adapter's outstanding counts
    // must not show it while it waits out its interval.  The retry's
    // dispatch counts it again.
    if (!tooManyRetries)
        GmCountRequestCompletion(disk, request);
    KeReleaseSpinLock(&disk->Lock, irql);

    if (tooManyRetries) {
        GM_TRACE(DL_IO_ERR, "GmInterpretError(%d), %s, Srb %08x, Irp %08x, too many retries.", __LINE__,
                 disk->MpdName, E->Srb, GmpIrpOfError(E));
        E->Retry = FALSE;
        return GmpFinish(E, Status, Retry, RetryInterval, 0);
    }
    if (failover)
        GmClusterFailoverAsync(E->Context, disk, E->Slot, retrySlot);

    GmEndIoAccounting(static_cast<PIRP>(GmpIrpOfError(E)), E->Srb, request);
    ULONG result = 0;
    // A retry that leaves the failed path's group gives the group up; one
    // that stays on it (a hint that found no other path) must not, or the
    // request would be sent down a group MPIO is taking away.
    if (E->Hint != GM_HINT_SAME_PATH && E->Hint != GM_HINT_SAME_PATH_OPEN && E->Hint != 0 &&
        retryGroup != E->Path->Group) {
        GM_TRACE(DL_IO_ERR,
                 "GmInterpretError(%d) %s, Srb %08x SrNo %08x, retry %d retryHint %08x retryPath %d, "
                 "errorPath %d\n",
                 __LINE__, disk->MpdName, E->Srb, request->SrNo, E->Retry, E->Hint, retrySlot, E->Slot);
        LONG retryState = PathUnknown;
        if (GmpGiveUpGroup(E, retrySlot, &retryState)) {
            GM_TRACE(DL_FAILOVER_TRC,
                     "GmInterpretError(%d) %s SrNo %08x  failedPath %d[state %x] bestPath %d[state %x], "
                     "failPathid %x bestPathid %08x DSM_FATAL_ERROR",
                     __LINE__, disk->MpdName, request->SrNo, E->Slot, ReadNoFence(&E->Path->PathState),
                     retrySlot, retryState, E->Path->Group, retryGroup);
            result = DSM_FATAL_ERROR;
        } else {
            GM_TRACE(DL_IO_ERR,
                     "GmInterpretError(%d) %s SrNo %08x  failedPath %d bestPath %d, retryHint %d "
                     "DSM_FATAL_ERROR *** FoG not found ***",
                     __LINE__, disk->MpdName, request->SrNo, E->Slot, retrySlot, E->Hint);
        }
    }
    return GmpFinish(E, Status, Retry, RetryInterval, result);
}

} // namespace

VOID GmUpdateCounterAndState(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG ErrorType) {
    PPathInfo path = GmSlotPath(Disk, Slot);
    if (path == NULL)
        return;
    InterlockedIncrement(&path->ErrorTotal);
    if (path->Adapter != NULL)
        InterlockedIncrement(&path->Adapter->ErrorCount);
    if (ErrorType == GM_ERROR_SOFT) {
        path->ErrorClass1Count++;
        return;
    }
    if (ErrorType != GM_ERROR_COUNTED) {
        path->ErrorClass3Count++;
        return;
    }

    path->ErrorSinceSelect = 1;
    if (path->ErrorCount == 0)
        KeQuerySystemTime(&path->First_Error_Time);
    if (path->ErrorCount < kCountMax)
        path->ErrorCount++;
    if (path->ErrorCount == 1) {
        GM_TRACE(DL_IO_ERR,
                 "GmUpdateCounterAndState(%d) %s Path-%d, ErrorCount=%d, First_Error_Time=%08X-%08X, "
                 "RepeatError(%d), RepeatInterval(%d)",
                 __LINE__, Disk->MpdName, Slot, path->ErrorCount, path->First_Error_Time.u.HighPart,
                 path->First_Error_Time.u.LowPart, Disk->RepeatError, Disk->RepeatInterval);
    }
    LONG elapsed = 0;
    if (GmpDeadPathDue(Disk, path, &elapsed)) {
        GmpTakeOutOfService(Context, Disk, Slot, TRUE);
        GM_TRACE(DL_IO_ERR,
                 "GmUpdateCounterAndState(%d) %s Path-%d removed from service, ErrorCount=%d, elapsedtime=%d",
                 __LINE__, Disk->MpdName, Slot, path->ErrorCount, elapsed);
    }
}

ULONG GmInterpretError(PDsmContext Context, PPathInfo Path, PDSM_IDS DsmIds, PSCSI_REQUEST_BLOCK Srb,
                       PRequestContext Request, NTSTATUS* Status, PBOOLEAN Retry, PULONG RetryInterval) {
    if (GmTraceOn(DL_FAILOVER_TRC))
        GmTrace(GM_TRACE_KIND_ENTRY, "GmInterpretError");
    GmpError e = {};
    e.Context = Context;
    e.Path = Path;
    e.Slot = GM_NO_PATH;
    e.Srb = Srb;
    e.Status = *Status;
    e.FinalStatus = *Status;
    e.Interval = *RetryInterval;
    e.Hint = GM_HINT_SAME_PATH_OPEN;
    e.ErrorType = GM_ERROR_COUNTED;

    // A path that is not one of its disk's slots is no path of ours: the
    // request ends with its own status.
    if (Context != NULL && Path != NULL) {
        e.Disk = Path->Disk;
        e.Slot = Path->PathNumber;
    }
    if (e.Disk == NULL || GmSlotPath(e.Disk, e.Slot) != Path) {
        GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) Path %08x, Slot %d, NTSTATUS %08x, not a path of a disk.",
                 __LINE__, Path, e.Slot, e.Status);
        return GmpFinish(&e, Status, Retry, RetryInterval, 0);
    }
    PMPDISK disk = e.Disk;

    if (Srb == NULL) {
        GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) %s, Path-%d, DsmId %08x, NTSTATUS %08x, Srb==NULL",
                 __LINE__, disk->MpdName, e.Slot, Path, e.Status);
        // MPIO's requests without an SRB have no completion context and are
        // retried as new requests; the driver's own control-form requests
        // (the cluster's RESERVE and reset) pass theirs, and are retried and
        // moved like any other.
        e.Request = Request;
        if (e.Request != NULL)
            GmpTakeForRetry(&e);
        GmpDecideWithoutSrb(&e);
    } else {
        e.Request = Request != NULL ? Request : static_cast<PRequestContext>(DsmGetContextFromSrb(Srb));
        if (Srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
            GM_TRACE(DL_IO_ERR,
                     "GmInterpretError(%d) %s, Path-%d, DsmId %08x, NTSTATUS %08x, Srb %08x, "
                     "Function %02x, SrbStatus %02x.",
                     __LINE__, disk->MpdName, e.Slot, Path, e.Status, Srb, Srb->Function, Srb->SrbStatus);
            GmpNoRetry(&e);
            return GmpFinish(&e, Status, Retry, RetryInterval, 0);
        }
        if (e.Request != NULL)
            GmpTakeForRetry(&e);
        e.Sense = GmpReadSense(Srb);
        GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) %s, Path-%d, DsmId %08x, NTSTATUS %08x, Srb %08x, ",
                 __LINE__, disk->MpdName, e.Slot, Path, e.Status, Srb);
        GM_TRACE(
            DL_IO_ERR,
            "GmInterpretError(%d) %s, Srb %02x, Cdb %02x, ScsiStat %02x, SrbStatus %02x, Sense %02x%02x%02x.",
            __LINE__, disk->MpdName, Srb, Srb->Cdb[0], Srb->ScsiStatus, Srb->SrbStatus, e.Sense.Shown[0],
            e.Sense.Shown[1], e.Sense.Shown[2]);
        if (e.Sense.Valid)
            GmpDecideBySense(&e);
        else
            GmpDecideBySrbStatus(&e);
    }

    if (!e.Retry) {
        if (e.Status != STATUS_BUFFER_OVERFLOW)
            GM_TRACE(DL_IO_ERR, "GmInterpretError(%d) %s, Srb %08x, Status %08x, retry not needed.", __LINE__,
                     disk->MpdName, Srb, e.FinalStatus);
        return GmpFinish(&e, Status, Retry, RetryInterval, 0);
    }
    return GmpRetryRequest(&e, DsmIds, Status, Retry, RetryInterval);
}

// MPIO's DsmInterpretError: the completion context comes from the SRB, and
// every path of the disk may take the retry.
ULONG GmInterpretError(PVOID MpioDsmContext, PVOID DsmId, PSCSI_REQUEST_BLOCK Srb, NTSTATUS* Status,
                       PBOOLEAN Retry, PULONG RetryInterval) {
    return GmInterpretError(static_cast<PDsmContext>(MpioDsmContext), static_cast<PPathInfo>(DsmId), NULL,
                            Srb, NULL, Status, Retry, RetryInterval);
}

// The SRB and NT statuses of a completed request. Runs at any IRQL; touches nothing but its arguments.
//
// SRB status (the port's half):
//   transport fault            the fault's SRB status (0x02, 0x06, 0x08/0x0A, 0x09/0x0B, 0x0E, 0x11, 0x12),
//                              no SCSI status, no sense, nothing moved
//   GOOD, all data fitted      0x01 SUCCESS; DataTransferLength = bytes moved (an underrun is not an error)
//   GOOD, data did not fit     0x12 DATA_OVERRUN; DataTransferLength = bytes moved
//   any other SCSI status      0x04 ERROR with that SCSI status; sense copied when the target sent some, the
//                              SRB has a sense buffer and autosense is not disabled: then 0x80 is set and
//                              SenseInfoBufferLength = bytes copied, else SenseInfoBufferLength = 0
//   every status but SUCCESS   0x40 (queue frozen) unless the SRB says SRB_FLAGS_NO_QUEUE_FREEZE
//
// NT status (the class driver's half), by SRB status:
//   0x01 SUCCESS                          STATUS_SUCCESS
//   0x04 ERROR, SCSI BUSY or TASK SET FULL STATUS_DEVICE_BUSY 0x80000011
//   0x04 ERROR, any other SCSI status     STATUS_IO_DEVICE_ERROR 0xC0000185
//   0x05 BUSY                             STATUS_DEVICE_BUSY 0x80000011
//   0x06 INVALID_REQUEST                  STATUS_INVALID_DEVICE_REQUEST 0xC0000010
//   0x07 INVALID_PATH_ID, 0x11 NO_HBA,
//   0x20 INVALID_LUN, 0x21 INVALID_TARGET STATUS_NO_SUCH_DEVICE 0xC000000E
//   0x08 NO_DEVICE                        STATUS_DEVICE_DOES_NOT_EXIST 0xC00000C0
//   0x0A SELECTION_TIMEOUT                STATUS_DEVICE_NOT_CONNECTED 0xC000009D
//   0x09 TIMEOUT, 0x0B COMMAND_TIMEOUT    STATUS_IO_TIMEOUT 0xC00000B5
//   0x12 DATA_OVERRUN                     STATUS_BUFFER_OVERFLOW 0x80000005
//   0x16 REQUEST_FLUSHED                  STATUS_CANCELLED 0xC0000120
//   anything else (0x02 ABORTED, 0x0E BUS_RESET, ...)  STATUS_IO_DEVICE_ERROR 0xC0000185
//
// Injector overrides are independent: an SRB status override replaces the whole reported byte (flag bits
// included, and so whether the queue froze) and leaves the NT status as the real outcome gives it; an NT
// status override replaces only the NT status.
#include "port_status.h"

#include <algorithm>

namespace simport {

namespace ss = simstor::srb_status;
namespace nt = simstor::ntstatus;

uint32_t NtStatusOfSrb(uint8_t srbStatus, uint8_t scsiStatus) {
    switch (srbStatus & 0x3F) {
    case ss::kSuccess:
        return nt::kSuccess;
    case ss::kError:
        if (scsiStatus == simstor::status::kBusy || scsiStatus == simstor::status::kTaskSetFull) {
            return nt::kDeviceBusy;
        }
        return nt::kIoDeviceError;
    case ss::kBusy:
        return nt::kDeviceBusy;
    case ss::kInvalidRequest:
        return nt::kInvalidDeviceRequest;
    case ss::kInvalidPathId:
    case ss::kNoHba:
    case ss::kInvalidLun:
    case ss::kInvalidTargetId:
        return nt::kNoSuchDevice;
    case ss::kNoDevice:
        return nt::kDeviceDoesNotExist;
    case ss::kSelectionTimeout:
        return nt::kDeviceNotConnected;
    case ss::kTimeout:
    case ss::kCommandTimeout:
        return nt::kIoTimeout;
    case ss::kDataOverrun:
        return nt::kBufferOverflow;
    case ss::kRequestFlushed:
        return nt::kCancelled;
    default:
        return nt::kIoDeviceError;
    }
}

SrbCompletion CompleteSrb(const simstor::CommandResult& result, const SrbRequestShape& request) {
    SrbCompletion c;
    if (result.port.transport) {
        c.srbStatus = result.port.transport->srbStatus;
    } else {
        const simstor::ScsiOutcome& o = result.scsi;
        c.scsiStatus = o.status;
        c.dataTransferLength = o.bytesMoved;
        if (o.status == simstor::status::kGood) {
            c.srbStatus = o.overrun ? ss::kDataOverrun : ss::kSuccess;
        } else {
            c.srbStatus = ss::kError;
            const bool autosense = (request.srbFlags & kSrbFlagsDisableAutosense) == 0;
            if (autosense && o.senseLength > 0 && request.senseBufferLength > 0) {
                c.senseBytes = std::min(o.senseLength, request.senseBufferLength);
                c.srbStatus |= ss::kAutosenseValid;
            }
        }
    }
    if ((c.srbStatus & 0x3F) != ss::kSuccess && (request.srbFlags & kSrbFlagsNoQueueFreeze) == 0) {
        c.srbStatus |= ss::kQueueFrozen;
    }
    c.ntStatus = NtStatusOfSrb(c.srbStatus, c.scsiStatus);
    if (result.port.srbStatus) {
        c.srbStatus = *result.port.srbStatus;
    }
    if (result.port.ntStatus) {
        c.ntStatus = *result.port.ntStatus;
    }
    return c;
}

uint32_t PassThroughStatus(const simstor::CommandResult& result, const SrbCompletion& completion) {
    if (result.port.ntStatus) {
        return *result.port.ntStatus;
    }
    if (result.port.transport) {
        return completion.ntStatus;
    }
    switch (completion.srbStatus & 0x3F) {
    case ss::kSuccess:
    case ss::kError:
    case ss::kDataOverrun:
        return nt::kSuccess;
    default: // an injected SRB status that says the command was lost
        return NtStatusOfSrb(completion.srbStatus, completion.scsiStatus);
    }
}

} // namespace simport

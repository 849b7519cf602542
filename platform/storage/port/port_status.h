// How the port completes a SCSI request: the one place that turns what the target (or the transport) did
// into the SRB status, SCSI status, sense length, transfer length and NT status a Windows port driver and
// the class driver above it would report. Plain integers only, so it is tested as a table.
#pragma once

#include <cstdint>

#include "scsi_target.h"

namespace simport {

// SRB flags the mapping reads.
inline constexpr uint32_t kSrbFlagsDisableAutosense = 0x00000020;
inline constexpr uint32_t kSrbFlagsNoQueueFreeze = 0x00000100;

// What the initiator asked for, as far as the completion depends on it.
struct SrbRequestShape {
    uint32_t srbFlags = 0;
    uint8_t senseBufferLength = 0; // 0 when there is no sense buffer
};

// What the port writes back.
struct SrbCompletion {
    uint8_t srbStatus = 0; // with the autosense-valid (0x80) and queue-frozen (0x40) bits
    uint8_t scsiStatus = 0;
    uint8_t senseBytes = 0; // copied to the sense buffer; the SRB's SenseInfoBufferLength
    uint32_t dataTransferLength = 0;
    uint32_t ntStatus = 0;
    // The nexus's queue is frozen: exactly when the reported SRB status carries 0x40.
    bool freezesQueue() const { return (srbStatus & simstor::srb_status::kQueueFrozen) != 0; }
};

// NT status the class driver gives a request that ended with this SRB status (flag bits ignored) and
// SCSI status.
uint32_t NtStatusOfSrb(uint8_t srbStatus, uint8_t scsiStatus);

// The SRB completion of one executed command (or of a transport failure), injector overrides applied.
SrbCompletion CompleteSrb(const simstor::CommandResult& result, const SrbRequestShape& request);

// NT status of a pass-through IOCTL that carried this command: success whenever the target answered,
// whatever its SCSI status (the caller reads ScsiStatus and the sense), and also for an under- or overrun
// (reported in DataTransferLength); the SRB's NT status when the command was lost below the target; an
// injected NT status in any case.
uint32_t PassThroughStatus(const simstor::CommandResult& result, const SrbCompletion& completion);

} // namespace simport

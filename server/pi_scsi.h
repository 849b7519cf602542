// The agent's SCSI commands: CDB builders, the classification of a
// command's outcome, the INQUIRY checks and the serial number per model.
#pragma once

#include "ps_io.h"

#include <cstdint>

struct device_entry;

// CDB builders: fill the request's CDB, its length, the direction and the
// time-out, and the data length where it is fixed.
void pi_cdb_inquiry(ps_passthru_request* request);         // standard, 163 bytes
void pi_cdb_request_sense(ps_passthru_request* request);   // 32 bytes
void pi_cdb_read_capacity10(ps_passthru_request* request); // 8 bytes
void pi_cdb_read_capacity16(ps_passthru_request* request); // 32 bytes
// VERIFY(10) of `blocks` blocks from `lba`; the caller sets the data length.
void pi_cdb_verify10(ps_passthru_request* request, uint32_t lba, uint16_t blocks);
// INQUIRY of a vital-product-data page (255 bytes); page 0 is the standard
// INQUIRY (163 bytes).
void pi_cdb_inquiry_page(ps_passthru_request* request, int page);

inline constexpr int PI_INQUIRY_LENGTH = 163;
inline constexpr int PI_VPD_LENGTH = 255;

// pi_analyze's results.
enum pi_scsi_result {
    PI_SCSI_ADAPTER_ERROR = 1,
    PI_SCSI_GOOD = 2,
    PI_SCSI_NOT_READY = 3,      // key 2, code 04
    PI_SCSI_CHECK = 4,          // any other check condition
    PI_SCSI_HARDWARE = 5,       // key 4
    PI_SCSI_ILLEGAL = 6,        // key 5
    PI_SCSI_UNIT_ATTENTION = 7, // key 6, retry
    PI_SCSI_ABORTED_80 = 8,     // key 0x0B, code 0x80
    PI_SCSI_ABORTED_81 = 9,     // key 0x0B, code 0x81
    PI_SCSI_BUSY = 10,          // retry
    PI_SCSI_RESERVATION = 11,
    PI_SCSI_TASK_SET_FULL = 12,
    PI_SCSI_OTHER_STATUS = 13,
};

// Classifies a finished command; *retry is 1 when the caller may repeat it.
int pi_analyze(const ps_passthru_request* request, int* retry);
// For pages 0, 0x83, 0xC0 and 0xC9: the peripheral qualifier (byte 0, bits
// 5 and 6) is 0.  Any other page is refused.
bool pi_check_inquiry(const uint8_t* data, int page);

inline constexpr int PI_SERIAL_SIZE = 64; // 63 characters and a NUL

// The serial number out of INQUIRY page 0x83 (`length` bytes returned), and
// the row's port id and the low bytes of its subsystem id.  Reads nothing
// outside those bytes.
void pi_page83_serial(const uint8_t* page, int length, device_entry* row, char* serial);
// Serial (PI_SERIAL_SIZE) and subsystem text (PI_SERIAL_SIZE) of a row by its
// model: 1 answered, 2 no pass-through handle or the data failed the check,
// 0 the command failed or the model has no serial.
int pi_get_serial(device_entry* row, char* serial, char* subsys);

/*
 * Builds SCSI command blocks in a pass-through request, sorts a finished request's status and
 * sense data into PI_SCSI_ outcomes, and reads a disk's serial number by INQUIRY. The builders
 * fill in the command side only; the caller adds the data buffer and the device address before
 * sending. pi_get_serial goes the whole way: it picks the page by model, opens, builds, sends,
 * closes, checks the answer and decodes it, leaving the descriptor walk of page 0x83 to
 * pi_page83_serial, which also updates the device row.
 */
#include "pi_scsi.h"

#include "pi_site.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kFile = "pi_scsi";

void start_cdb(ps_passthru_request* request, int length, int direction, int timeout) {
    // The builders write only the bytes that differ from zero, so a reused request must lose its
    // previous command here first.
    std::memset(request->cdb, 0, sizeof request->cdb);
    request->cdb_length = length;
    request->direction = direction;
    request->timeout = timeout;
    request->sense_length = PS_SENSE_LENGTH;
}
} // namespace

// ---------------------------------------------------------------------------
// CDB builders
// ---------------------------------------------------------------------------

void pi_cdb_inquiry(ps_passthru_request* request) {
    PI_TRACE_POINT(kFile);
    start_cdb(request, 6, PS_DATA_IN, 20);
    request->cdb[0] = 0x12;
    // The allocation length tells the device how much to return and data_length tells the
    // pass-through how much to expect, so both take the same constant. Only the low length byte is
    // written: the constant has to fit in 8 bits.
    request->cdb[4] = PI_INQUIRY_LENGTH;
    request->data_length = PI_INQUIRY_LENGTH;
}

void pi_cdb_inquiry_page(ps_passthru_request* request, int page) {
    PI_TRACE_POINT(kFile);
    // Page 0 stands for the standard INQUIRY here, so the vital product data page numbered 0
    // cannot be asked for through this builder.
    if (page == 0) {
        pi_cdb_inquiry(request);
        return;
    }
    start_cdb(request, 6, PS_DATA_IN, 20);
    request->cdb[0] = 0x12;
    request->cdb[1] = 1; // vital product data
    request->cdb[2] = static_cast<uint8_t>(page);
    request->cdb[4] = PI_VPD_LENGTH;
    request->data_length = PI_VPD_LENGTH;
}

void pi_cdb_request_sense(ps_passthru_request* request) {
    PI_TRACE_POINT(kFile);
    start_cdb(request, 6, PS_DATA_IN, 20);
    request->cdb[0] = 0x03;
    request->cdb[4] = 32;
    request->data_length = 32;
}

void pi_cdb_read_capacity10(ps_passthru_request* request) {
    PI_TRACE_POINT(kFile);
    start_cdb(request, 10, PS_DATA_IN, 30);
    request->cdb[0] = 0x25;
    // The command block has no allocation length; the answer is fixed at a 4-byte highest block
    // address and a 4-byte block length.
    request->data_length = 8;
}

// SERVICE ACTION IN(16), READ CAPACITY(16): for a disk whose highest block
// address READ CAPACITY(10) answers as 0xFFFFFFFF.
void pi_cdb_read_capacity16(ps_passthru_request* request) {
    PI_TRACE_POINT(kFile);
    start_cdb(request, 16, PS_DATA_IN, 30);
    request->cdb[0] = 0x9E;
    request->cdb[1] = 0x10;
    request->cdb[13] = 32; // allocation length
    request->data_length = 32;
}

void pi_cdb_verify10(ps_passthru_request* request, uint32_t lba, uint16_t blocks) {
    PI_TRACE_POINT(kFile);
    start_cdb(request, 10, PS_DATA_IN, 30);
    uint8_t* cdb = request->cdb;
    cdb[0] = 0x2F;
    // Address and count go in high byte first: lba 0x01020304 fills bytes 2 to 5 with 01 02 03 04,
    // and 256 blocks fill bytes 7 and 8 with 01 00.
    cdb[2] = static_cast<uint8_t>(lba >> 24);
    cdb[3] = static_cast<uint8_t>(lba >> 16);
    cdb[4] = static_cast<uint8_t>(lba >> 8);
    cdb[5] = static_cast<uint8_t>(lba);
    cdb[7] = static_cast<uint8_t>(blocks >> 8);
    cdb[8] = static_cast<uint8_t>(blocks);
    pi_detail("cdb_ver 0x%02X 0x%02X 0x%02X 0x%02X", cdb[0], cdb[1], cdb[2], cdb[3]);
    pi_detail("cdb_ver 0x%02X 0x%02X 0x%02X 0x%02X", cdb[4], cdb[5], cdb[6], cdb[7]);
    pi_detail("cdb_ver 0x%02X 0x%02X", cdb[8], cdb[9]);
}

// ---------------------------------------------------------------------------
// Outcome and checks
// ---------------------------------------------------------------------------

int pi_analyze(const ps_passthru_request* request, int* retry) {
    PI_TRACE_POINT(kFile);
    *retry = 0;
    pi_detail(" opcode 0x%02X, adapter status 0x%02X, SCSI status 0x%02X", request->cdb[0],
              request->adapter_status, request->scsi_status);
    // An adapter error is decided first, because the SCSI status says something about the command
    // only when the adapter carried it through.
    if (request->adapter_status != 0)
        return PI_SCSI_ADAPTER_ERROR;
    switch (request->scsi_status) {
    case 0x00:
        return PI_SCSI_GOOD;
    case 0x02: {
        // Fixed-format sense data: the key is the low half of byte 2, so 0x66 gives key 6; the
        // additional code and its qualifier are bytes 12 and 13.
        const int key = request->sense[2] & 0x0F;
        const int code = request->sense[12];
        pi_detail(" key/asc/ascq %02X/%02X/%02X", key, code, request->sense[13]);
        switch (key) {
        case 0x0:
            return PI_SCSI_GOOD;
        case 0x2:
            // Only additional code 0x04, logical unit not ready, counts as not ready; another code
            // under this key, such as 0x3A for no medium, is a plain check.
            return code == 0x04 ? PI_SCSI_NOT_READY : PI_SCSI_CHECK;
        case 0x4:
            return PI_SCSI_HARDWARE;
        case 0x5:
            return PI_SCSI_ILLEGAL;
        case 0x6:
            *retry = 1;
            // A unit attention reports an event such as a reset, not a fault of this command, so
            // the caller is told that a repeat is worthwhile.
            return PI_SCSI_UNIT_ATTENTION;
        case 0xB:
            if (code == 0x80)
                return PI_SCSI_ABORTED_80;
            return code == 0x81 ? PI_SCSI_ABORTED_81 : PI_SCSI_CHECK;
        default:
            return PI_SCSI_CHECK;
        }
    }
    case 0x08:
        *retry = 1;
        return PI_SCSI_BUSY;
    case 0x18:
        return PI_SCSI_RESERVATION;
    // Unlike busy, a full task set leaves retry at 0; the caller must decide from the outcome.
    case 0x28:
        return PI_SCSI_TASK_SET_FULL;
    default:
        return PI_SCSI_OTHER_STATUS;
    }
}

bool pi_check_inquiry(const uint8_t* data, int page) {
    PI_TRACE_POINT(kFile);
    if (page != 0 && page != 0x83 && page != 0xC0 && page != 0xC9) {
        pi_debug("Invalid page passed %X", page);
        return false;
    }
    pi_detail("device_type = 0x%02X", data[0]);
    // Tests two bits of the peripheral qualifier and ignores the device type: 0x00 passes, while
    // 0x20 (device not connected) and 0x7F (no device at this LUN) fail.
    return (data[0] & 0x60) == 0;
}

// ---------------------------------------------------------------------------
// Serial numbers
// ---------------------------------------------------------------------------

void pi_page83_serial(const uint8_t* page, int length, device_entry* row, char* serial) {
    PI_TRACE_POINT(kFile);
    serial[0] = '\0';
    if (length > PI_VPD_LENGTH)
        length = PI_VPD_LENGTH;
    if (length < 0)
        length = 0;
    // A byte the device did not return reads as 0.
    auto at = [&](int i) -> uint32_t { return i < length ? page[i] : 0u; };
    // The row is marked and its port and subsystem ids are set before the walk, so they change
    // even when no serial is found.
    row->inq_done = 1;
    row->port_id_valid = 1;
    // Low byte first: bytes 01 02 00 00 give 0x0201. The subsystem id below is read the same way
    // from three bytes and keeps its own top byte.
    row->port_id = at(28) | at(29) << 8 | at(30) << 16 | at(31) << 24;
    row->subsystem_id = (row->subsystem_id & 0xFF000000u) | at(13) | at(14) << 8 | at(15) << 16;

    // The low byte of the page length picks the identifier type to look for: 1 when it is 20, else
    // 3 (NAA).
    const int want = at(3) == 20 ? 1 : 3;
    // Each descriptor: code set, identifier type, reserved, length L, then
    // the identifier.  Nothing past the bytes returned is read.
    for (int d = 4; d + 4 <= length;) {
        const int code_set = page[d];
        const int type = page[d + 1];
        const int id_length = page[d + 3];
        pi_detail("P83 entry code_set 0x%02X type 0x%02X (want 0x%02X) len 0x%02X", code_set, type, want,
                  id_length);
        // The first descriptor of the wanted type ends the walk, whether or not it yields a
        // serial.
        if (type == want) {
            int skip = 0;
            if (type == 1)
                skip = 24;
            else if (type != 2 && type != 3)
                pi_debug("unsupported identifier type 0x%02X", type);
            const uint8_t* id = page + d + 4;
            // The claimed length is cut to what was returned: with 40 bytes returned, a descriptor
            // at 4 claiming 48 has 32 left.
            int end = id_length;
            if (end > length - (d + 4))
                end = length - (d + 4);
            if (code_set == 2) {
                int n = 0;
                for (int i = skip; i < end && n < PI_SERIAL_SIZE - 1; ++i)
                    serial[n++] = static_cast<char>(id[i]);
                serial[n] = '\0';
            } else if (code_set == 1) {
                int n = 0;
                // Two digits a byte while they and the NUL fit: a 16-byte identifier gives 32
                // digits, and a 32-byte one leaves the loop at 62, after 31 bytes.
                for (int i = 0; i < end && n + 2 <= PI_SERIAL_SIZE - 1; ++i, n += 2)
                    std::snprintf(serial + n, 3, "%02X", id[i]);
                // A 32-byte identifier gives 64 digits, of which 63 are kept.
                if (n == PI_SERIAL_SIZE - 2 && end > n / 2)
                    std::snprintf(serial + n, 2, "%X", id[n / 2] >> 4);
                // Another length is only logged; the serial is kept.
                if (std::strlen(serial) != 62) {
                    pi_debug("P83 entry cde_set 0x%02X type 0x%02X (want 0x%02X) len 0x%02X", code_set, type,
                             want, id_length);
                    pi_debug("device %s has serial %s ", row->dev_name, serial);
                }
            } else {
                pi_debug("P83 entry code_set 0x%02X type 0x%02X (want 0x%02X) len 0x%02X", code_set, type,
                         want, id_length);
            }
            return;
        }
        // Code set 0 is taken as the end of the list, as in zero padding after the last
        // descriptor.
        if (code_set == 0)
            return;
        // The step is at least 4, so an empty identifier cannot stall the walk: from 4, a length
        // of 16 leads to 24.
        d += id_length + 4;
        if (d >= PI_VPD_LENGTH)
            return;
    }
}

// Gives 1 when the device answered, though the serial may still be empty, 0 for an unknown model
// or a failed INQUIRY, and 2 when the open failed or the answer was unusable. The serial buffer
// needs PI_SERIAL_SIZE bytes.
int pi_get_serial(device_entry* row, char* serial, char* subsys) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_get_serial: %s", row->dev_name);
    serial[0] = '\0';
    subsys[0] = '\0';
    int page;
    switch (row->model) {
    case 1:
    case 3:
        page = 0;
        break;
    case 10:
    case 18:
        page = 0x83;
        break;
    default:
        pi_detail("pi_get_serial, unknown model %d", row->model);
        return 0;
    }
    // Standard INQUIRY: serial at byte 36, 8 bytes; page 0x83: the descriptor walk.
    const int format = page == 0 ? 0 : 1;
    pi_detail("model %d, page 0x%02X, format %d", row->model, page, format);
    pi_detail("serial offset %d len %d, subsys offset %d len %d", page == 0 ? 36 : 4, page == 0 ? 8 : 0, 0,
              0);
    HANDLE handle = ps_open_passthru(row, GENERIC_READ | GENERIC_WRITE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        pi_detail("ps_open_passthru %s failed", row->dev_name);
        return 2;
    }
    // Zeroed, so that the fixed 128-byte dump and the failure message show defined bytes after a
    // short answer.
    uint8_t data[PI_VPD_LENGTH + 1] = {};
    ps_passthru_request request{};
    pi_cdb_inquiry_page(&request, page);
    request.data = data;
    request.target_id = row->target_id;
    request.lun = row->lun;
    request.row = row;
    const int rc = ps_passthru(handle, &request);
    // Closed before the outcome is judged, so none of the returns below has to do it.
    ps_close_passthru(handle, row);
    if (rc != 0 || request.scsi_status != 0) {
        pi_detail("Inquiry EVPD=0 failed");
        return 0;
    }
    pi_trace_hex_dump(data, 128);
    // The count is tested first: without a returned byte, data[0] is only the initial zero and
    // would pass the check.
    if (request.data_returned < 1 || !pi_check_inquiry(data, page)) {
        pi_debug("Inquiry failed for dev %s,dev_type=0x%02X", row->dev_name, data[0]);
        return 2;
    }
    if (page == 0) {
        int n = 0;
        // A short answer shortens the serial: 40 bytes returned give 4 characters.
        for (int i = 36; i < 44 && i < request.data_returned; ++i)
            serial[n++] = static_cast<char>(data[i]);
        serial[n] = '\0';
    } else {
        pi_page83_serial(data, request.data_returned, row, serial);
    }
    pi_detail("serial number <%s>, subsys <%s>", serial, subsys);
    return 1;
}

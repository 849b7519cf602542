/*
 * Builds the command block of a copy-services write and sends it to one device through a
 * pass-through handle. pi_cdb_dso_write fills the block, direction, timeout and lengths;
 * pi_establish then adds the parameter list and the row's target and lun. The same request is sent
 * again while pi_analyze asks for a retry, and the handle stays open until the last attempt is
 * over.
 */
#include "pi_dso.h"

#include "pi_scsi.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <cstring>

namespace {
constexpr const char* kFile = "pi_dso";
constexpr int kParameterLength = 18;
} // namespace

void pi_cdb_dso_write(ps_passthru_request* request, int suborder) {
    PI_TRACE_POINT(kFile);
    int length = 0;
    if (suborder == 4)
        length = 63;
    else if (suborder == PI_DSO_ESTABLISH || suborder == PI_DSO_WITHDRAW)
        length = kParameterLength;
    else
        pi_debug("Invalid suborder 0x%02X in pi_cdb_dso_write", suborder);
    // Bytes not set below go out as zero. An unknown suborder is only traced and still gets a
    // block, with length 0.
    std::memset(request->cdb, 0, sizeof request->cdb);
    request->cdb[0] = 0xEB;
    request->cdb[1] = static_cast<uint8_t>(suborder);
    request->cdb[8] = static_cast<uint8_t>(length);
    request->cdb_length = 10;
    request->direction = PS_DATA_OUT;
    request->timeout = 30;
    request->sense_length = PS_SENSE_LENGTH;
    request->data_length = length;
}

int pi_establish(device_entry* row, const uint8_t* parameters, int establish) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_establish device %s (0x%08X) estab/withdraw %d", row->dev_name,
             static_cast<const void*>(row), establish);
    HANDLE handle = ps_open_passthru(row, GENERIC_READ | GENERIC_WRITE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        pi_debug("Could not open %s for passthru", row->dev_name);
        // The detail page shows this flag as the pass-through answer.
        row->passthru_ok = 0;
        return 0;
    }
    // Bytes 2 to 5: source subsystem and volume, target subsystem and volume.
    uint8_t list[20] = {};
    // Bytes 0, 1 and 6 to 17 stay zero; data_length makes 18 of the 20 bytes count.
    std::memcpy(list + 2, parameters + 2, 4);
    ps_passthru_request request{};
    pi_cdb_dso_write(&request, establish != 0 ? PI_DSO_ESTABLISH : PI_DSO_WITHDRAW);
    request.data = list;
    request.target_id = row->target_id;
    request.lun = row->lun;
    request.row = row;
    uint8_t cdb[20] = {};
    // The dump prints 20 bytes, so request.cdb must not be larger than this array.
    std::memcpy(cdb, request.cdb, sizeof request.cdb);
    pi_detail("FlashCopy cdb");
    pi_trace_hex_dump(cdb, sizeof cdb);
    pi_detail("FlashCopy parms");
    pi_trace_hex_dump(list, sizeof list);

    int rc = 0;
    int retry = 0;
    int result = 0;
    // Three attempts at most; rc and result are those of the last one made.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            pi_debug("retry....");
            ps_sleep(1);
        }
        rc = ps_passthru(handle, &request);
        result = pi_analyze(&request, &retry);
        if (retry == 0)
            break;
    }
    pi_debug("ps_passthru returns rc %d, scsistat 0x%02X adapstat %d", rc, request.scsi_status,
             request.adapter_status);
    ps_close_passthru(handle, row);
    if (result == PI_SCSI_GOOD) {
        pi_detail("DSO Establish/Withdraw FlashCopy OK");
        return 1;
    }
    pi_debug("DSO Establish FlashCopy failed");
    pi_debug(" key/asc/ascq %02X/%02X/%02X", request.sense[2] & 0x0F, request.sense[12], request.sense[13]);
    return 255;
}

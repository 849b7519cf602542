/*
 * Queries the multipath driver for its number of disks, the state of one disk with its paths, or
 * its adapters. A query sends one request whose record also carries the answer, and closes the
 * handle before judging the outcome, so the later returns have nothing to release. It succeeds
 * only when both the ioctl and the result code in the record report success; otherwise it logs and
 * gives -1. Nothing is kept between calls.
 */
#include "pi_rnw.h"

#include "pi_site.h"
#include "pi_util.h"

#include <cstring>

namespace {
constexpr const char* kFile = "pi_rnw";
} // namespace

void pi_rnw_text(char* out, const char* field, size_t field_size) {
    // A text that fills its field has no NUL: it ends with the field.
    size_t length = strnlen(field, field_size);
    std::memcpy(out, field, length);
    // A field of 8 bytes without a NUL gives length 8 and puts the end at out[8], one past the
    // field's size.
    out[length] = '\0';
}

// A count of 0 is an answer and -1 is none: pi_get_qvx_device stops its search on 0 but tries the
// next row on -1.
int pi_rnw_number_devices(const char* name) {
    PI_TRACE_POINT(kFile);
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        pi_debug("GET_NUMBER_DEVICES to %s failed", name);
        return -1;
    }
    // Zeroed, so that the completion code logged below is defined even when the request fails
    // before an answer is written.
    DD_NUMBER_DEVICES reply{};
    int rc = ps_ddioctl(device, DD_IOC_GET_NUMBER_DEVICES, &reply, sizeof reply);
    ps_close(device);
    if (rc != 0 || reply.result != DD_RC_SUCCESS) {
        pi_debug("GET_NUMBER_DEVICES to %s failed", name);
        pi_debug("  RNW completion code = %d", reply.result);
        return -1;
    }
    pi_detail("%s is a RNW device, total count = %d", name, reply.count);
    return reply.count;
}

int pi_rnw_get_device_state(const char* name, int device_number, DD_DEVICE_STATE* state) {
    PI_TRACE_POINT(kFile);
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        pi_debug("GET_DEVICE_STATE to %s failed", name);
        return -1;
    }
    // Cleared after the open, so a failed open leaves the caller's record as it was, and before
    // the two request fields are set, which it would wipe.
    std::memset(state, 0, sizeof *state);
    state->device_number = device_number;
    state->caller_id = DD_CALLER_OSTRELSRV;
    int rc = ps_ddioctl(device, DD_IOC_GET_DEVICE_STATE, state, sizeof *state);
    ps_close(device);
    if (rc != 0 || state->result != DD_RC_SUCCESS) {
        pi_debug("GET_DEVICE_STATE to %s failed", name);
        pi_debug("  RNW completion code = %d", state->result);
        return -1;
    }
    // The driver's count bounds the loop over path[] below, so only 0 to DD_MAX_PATHS passes.
    if (state->path_count < 0 || state->path_count >= static_cast<int>(DD_MAX_PATHS) + 1) {
        pi_debug("pi_rnw_get_device_state: error, path count returned = %d", state->path_count);
        return -1;
    }
    // One byte above the field lengths, for the NUL that pi_rnw_text adds after a full field.
    char nt_name[DD_NAME_LENGTH + 1];
    char serial[DD_ID_LENGTH + 1];
    char product[DD_PRODUCT_LENGTH + 1];
    pi_rnw_text(nt_name, state->nt_name, sizeof state->nt_name);
    pi_rnw_text(serial, state->lun_id, sizeof state->lun_id);
    pi_rnw_text(product, state->product_id, sizeof state->product_id);
    pi_detail("dev num %d, model %d, name %s serial %s", device_number, state->model_code, nt_name, serial);
    pi_detail("product %s, policy %d, path_count %d, remaining %d", product, state->policy, state->path_count,
              state->active_path_count);
    for (int p = 0; p < state->path_count; ++p) {
        const DD_PATH_ENTRY& path = state->path[p];
        char path_name[DD_NAME_LENGTH + 1];
        char adapter_name[DD_NAME_LENGTH + 1];
        pi_rnw_text(path_name, path.path_name, sizeof path.path_name);
        pi_rnw_text(adapter_name, path.adapter_name, sizeof path.adapter_name);
        pi_detail("path %d, adindx %d, name %s, aname %s", p, path.adapter_index, path_name, adapter_name);
        pi_detail("  state %d, mode %d, selects %d, errors %d", path.state, path.mode, path.select_count,
                  path.error_total);
    }
    return 0;
}

int pi_rnw_get_adapter_info(const char* name, DD_ADAPTER_INFO* info) {
    PI_TRACE_POINT(kFile);
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        pi_debug("GET_ADAPTER_INFO to %s failed", name);
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    int rc = ps_ddioctl(device, DD_IOC_GET_ADAPTER_INFO, info, sizeof *info);
    ps_close(device);
    if (rc != 0 || info->result != DD_RC_SUCCESS) {
        pi_debug("GET_ADAPTER_INFO to %s failed", name);
        pi_debug("  RNW completion code = %d", info->result);
        return -1;
    }
    return 0;
}

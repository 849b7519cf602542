// The driver queries: each opens the control device, sends one request and
// closes it again.  The name passed only names the caller's row in the
// messages; the request always goes to "\\.\Ostrel".
#pragma once

#include <ddioctl.h>

// The driver's number of multipath disks; -1 when the open or request fails.
int pi_rnw_number_devices(const char* name);
// DD_IOC_GET_DEVICE_STATE of one disk into the caller's record (the agent's
// caller id filled in); 0, or -1 when the open or request fails or the
// record claims more paths than it can hold.
int pi_rnw_get_device_state(const char* name, int device_number, DD_DEVICE_STATE* state);
// DD_IOC_GET_ADAPTER_INFO into the caller's record; 0 or -1.
int pi_rnw_get_adapter_info(const char* name, DD_ADAPTER_INFO* info);

// A text field of a driver record as a C string: at most `field` bytes of it,
// the copy always ended.  `out` holds at least field + 1 bytes.
void pi_rnw_text(char* out, const char* field, size_t field_size);

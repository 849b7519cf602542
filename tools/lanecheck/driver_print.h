// The driver's replies as text: the value-name tables, the INQUIRY print and
// the reports of the driver request verbs. Every reply is untrusted: counts
// are cut to the record's room, text fields are printed within their widths
// and every enumeration goes through its table.
#pragma once

#include "lanecheck.h"

#include <ddioctl.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace lanecheck {

struct value_name {
    int32_t value;
    const char* name;
};

struct value_name_table {
    const value_name* rows;
    int count;
};

extern const value_name_table kResultNames;
extern const value_name_table kAdapterStateNames;
extern const value_name_table kAdapterModeNames;
extern const value_name_table kPathStateNames;
extern const value_name_table kPathModeNames;
extern const value_name_table kPolicyNames;

// The value's name, or "Error!!! Unexpected Value (%d)".
std::string lookup_value_name(const value_name_table& table, int32_t value);

void fprintf_inquiry_data(FILE* out, const uint8_t* inquiry, bool trace);

// Success reports of the driver verbs, from the tool's own records.
void print_number_devices(FILE* out, const DD_NUMBER_DEVICES& record);
void print_adapter_info(FILE* out, const DD_ADAPTER_INFO& record);
void print_device_state(FILE* out, const DD_DEVICE_STATE& record);
void print_set_path(FILE* out, const DD_SET_PATH& record, int32_t device, int32_t path, int32_t state);
void print_set_adapter(FILE* out, const DD_SET_ADAPTER& record, int32_t adapter, int32_t state);
void print_adapter_stats(FILE* out, const DD_ADAPTER_STATS& record);
void print_device_stats(FILE* out, const DD_DEVICE_STATS& record);

} // namespace lanecheck

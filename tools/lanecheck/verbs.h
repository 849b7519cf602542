// The verbs of the `command` statement, the device-access layer under them
// and the driver trace menu.  `execute_command` finds a verb in kVerbs by its
// exact name and runs it.
#pragma once

#include "lanecheck.h"

namespace lanecheck {

// One verb: `first_operand` is the token after the verb, `operand_count` the
// tokens before `result` (or the line end).  Returns 1 when the verb ran
// (also after its own errors), 0 when it cannot start (an invalid open mode).
using VerbRoutine = int (*)(Lanecheck& lc, const char* line, FILE* out, const ParsedLine& parsed,
                            int first_operand, int operand_count, CommandResult& result);

struct VerbEntry {
    const char* name;
    VerbRoutine routine;
};

extern const VerbEntry kVerbs[];
extern const int kVerbCount;

// Disk and file verbs.
int verb_open(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_close(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_read(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_read_verify(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_write(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_random_read(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_random_write(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_display_block(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_device_capacity(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
// Driver request verbs.
int verb_get_inquiry(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_get_number_devices(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_get_adapter_info(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_get_device_state(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_get_dev_stats(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_get_adapter_stats(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_set_path(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);
int verb_set_adapter(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&);

// Device access: each fills lc.last_error when it fails.
HANDLE ps_open(Lanecheck& lc, FILE* out, const char* name, DWORD access);
int fp_close(Lanecheck& lc, FILE* out, HANDLE handle);
int32_t ps_read(Lanecheck& lc, FILE* out, HANDLE handle, void* buffer, int32_t length);
int32_t ps_write(Lanecheck& lc, FILE* out, HANDLE handle, const void* buffer, int32_t length);
int32_t ps_lseek(Lanecheck& lc, FILE* out, HANDLE handle, int64_t offset);
int ps_ddioctl(Lanecheck& lc, FILE* out, HANDLE handle, DWORD code, void* buffer, DWORD length);
struct DiskCapacity;
// The address query, READ CAPACITY(10), and READ CAPACITY(16) when (10)
// cannot tell the highest block address; 0 and the capacity, or -1.
int ps_get_capacity(Lanecheck& lc, FILE* out, HANDLE handle, DiskCapacity* capacity);

// The driver trace menu and its report (on the menu's output stream).
void trace_menu(Lanecheck& lc, FILE* out);
void dd_trace_format_report(const uint8_t* area, uint32_t mask, const uint8_t* raw, uint32_t raw_length,
                            uint8_t* cook, uint32_t cook_length, uint32_t* cook_bytes);
void print_trace_args(FILE* out, const uint8_t* area);

} // namespace lanecheck

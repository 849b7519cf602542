// The agent's trace: the one writer every message of the agent goes through
// (console, the agent's own trace ring, the server log), its formatter, the
// trace point list, the ring's control operations and the byte dump.
// The flag word's bits are the driver's (DD_TRACE_* in ddioctl.h).
#pragma once

#include <ddioctl.h>

#include <cstdint>

enum pi_trace_kind { PI_TRACE_ENTRY = 1, PI_TRACE_EXIT = 2, PI_TRACE_MESSAGE = 3 };

// The flag word (initially 0x4E).  Call sites test it before they build a
// message: kind 1 under DD_TRACE_ENTRY, 2 under DD_TRACE_EXIT, messages under
// DD_TRACE_DEBUG or, for detail, DD_TRACE_DETAIL.
uint32_t pi_trace_flags();
inline bool pi_trace_on(uint32_t bit) {
    return (pi_trace_flags() & bit) != 0;
}

void pi_trace_point(const char* file, int line);
void pi_trace_write(int kind, const char* format, int argc, uintptr_t a1 = 0, uintptr_t a2 = 0,
                    uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0);
const char* pi_trace_format(const char* format, int argc, uintptr_t a1 = 0, uintptr_t a2 = 0,
                            uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0);
// 0 done, 1 refused, 2 report refused.
int pi_trace_control(DD_TRACE_ARGS* args);
void pi_trace_hex_dump(const void* data, int length);

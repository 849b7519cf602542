// TEMPORARY: the trace writer, the logs and the event reporting are written
// on another branch; until they are merged the runtime's tests link these.
#include "pi_log.h"
#include "pi_trace.h"
#include "ps_winutil.h"

std::atomic<int> server_log_failure{0};
namespace {
uint32_t stub_flags = 0x4E;
}
uint32_t pi_trace_flags() {
    return stub_flags;
}
void pi_trace_point(const char*, int) {}
void pi_trace_write(int, const char*, int, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}
const char* pi_trace_format(const char* format, int, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
    return format;
}
int pi_trace_control(DD_TRACE_ARGS* args) {
    if (args->command == DD_TRACE_SET_FLAGS)
        stub_flags = args->flags;
    args->flags = stub_flags;
    return 0;
}
void pi_trace_hex_dump(const void*, int) {}
void pi_open_server_log() {}
void pi_put_server_log(const char*) {}
void pi_rotate_log(int, int) {}
void pi_get_qvx_trace() {}
int ps_report_event(int, uint32_t, const char*, const char*, const char*) {
    return 0;
}
void ps_log_event(int, const server_settings*) {}

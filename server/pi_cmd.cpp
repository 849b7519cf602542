#include "pi_cmd.h"

// ---------------------------------------------------------------------------
// The queue and the dispatch
// ---------------------------------------------------------------------------

void pi_dispatch_command(command_record*) {}
void pi_finish_command(command_record*) {}
void pi_send_reply(command_record*) {}

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------

void* pi_execute_command(void*) {
    return nullptr;
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

bool pi_host_is_local(const char*) {
    return true;
}

int pi_route_command(const char*, command_record*) {
    return 0;
}

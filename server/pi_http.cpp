#include "pi_http.h"

#include "pi_cmd.h"

void* pi_http(void* command) {
    pi_finish_command(static_cast<command_record*>(command));
    return nullptr;
}

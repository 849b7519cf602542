// The status pages: a connection whose request begins "GET " is answered
// with one of the agent's fixed pages, on a thread of its own.
#pragma once

#include <cstddef>

struct command_record;

// Thread routine of one page request; it owns the record and frees it.
void* pi_http(void* command);

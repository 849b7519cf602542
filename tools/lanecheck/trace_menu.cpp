// The driver trace menu and its reports.
#include "verbs.h"

namespace lanecheck {

// Not built yet.
void trace_menu(Lanecheck&, FILE*) {}
void dd_trace_format_report(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                            uint32_t* cook_bytes) {
    *cook_bytes = 0;
}
void print_trace_args(FILE*, const uint8_t*) {}

} // namespace lanecheck

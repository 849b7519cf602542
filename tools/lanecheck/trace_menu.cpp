// The driver trace menu.
#include "trace_report.h"
#include "verbs.h"

namespace lanecheck {

// Not built yet.
void trace_menu(Lanecheck&, FILE*) {}

} // namespace lanecheck

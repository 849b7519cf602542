// The verb table and the verbs (the disk, file and driver requests).
#include "verbs.h"

namespace lanecheck {

const VerbEntry kVerbs[] = {
    {"open", verb_open},
    {"close", verb_close},
    {"read", verb_read},
    {"read_verify", verb_read_verify},
    {"write", verb_write},
    {"random_read", verb_random_read},
    {"random_write", verb_random_write},
    {"display_block", verb_display_block},
    {"device_capacity", verb_device_capacity},
    {"get_inquiry", verb_get_inquiry},
    {"get_number_devices", verb_get_number_devices},
    {"get_adapter_info", verb_get_adapter_info},
    {"get_device_state", verb_get_device_state},
    {"get_dev_stats", verb_get_dev_stats},
    {"get_adapter_stats", verb_get_adapter_stats},
    {"set_path", verb_set_path},
    {"set_adapter", verb_set_adapter},
};
const int kVerbCount = static_cast<int>(sizeof(kVerbs) / sizeof(kVerbs[0]));

// Not built yet: each verb runs and changes nothing.
#define LANECHECK_STUB_VERB(name)                                                                            \
    int name(Lanecheck&, const char*, FILE*, const ParsedLine&, int, int, CommandResult&) {                  \
        return 1;                                                                                            \
    }

LANECHECK_STUB_VERB(verb_open)
LANECHECK_STUB_VERB(verb_close)
LANECHECK_STUB_VERB(verb_read)
LANECHECK_STUB_VERB(verb_read_verify)
LANECHECK_STUB_VERB(verb_write)
LANECHECK_STUB_VERB(verb_random_read)
LANECHECK_STUB_VERB(verb_random_write)
LANECHECK_STUB_VERB(verb_display_block)
LANECHECK_STUB_VERB(verb_device_capacity)
LANECHECK_STUB_VERB(verb_get_inquiry)
LANECHECK_STUB_VERB(verb_get_number_devices)
LANECHECK_STUB_VERB(verb_get_adapter_info)
LANECHECK_STUB_VERB(verb_get_device_state)
LANECHECK_STUB_VERB(verb_get_dev_stats)
LANECHECK_STUB_VERB(verb_get_adapter_stats)
LANECHECK_STUB_VERB(verb_set_path)
LANECHECK_STUB_VERB(verb_set_adapter)

} // namespace lanecheck

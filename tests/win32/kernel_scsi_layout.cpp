// The kernel stand-in's SCSI records, compiled on their own so that the
// user-mode header's copy can be compared with them (layout_test.cpp): the
// two cannot share one translation unit, as each brings its own base types.
#include "../../platform/kernel/include/ntddscsi.h"
#include "scsi_layout_list.h"

#include <vector>

namespace win32test {

std::vector<size_t> KernelScsiLayout() {
    return OSTREL_SCSI_LAYOUT_LIST;
}

} // namespace win32test

// The census's device information: serial numbers and capacities of the
// rows of the new table.
#include "pi_scsi_info.h"

std::vector<pi_dev_info_slice> pi_dev_info_slices(int rows) {
    std::vector<pi_dev_info_slice> slices;
    if (rows <= 0)
        return slices;
    if (!pi_dev_info_threaded(rows)) {
        slices.push_back({0, rows});
        return slices;
    }
    for (int start = 0; start < rows; start += PI_DEV_INFO_SLICE)
        slices.push_back({start, rows - start < PI_DEV_INFO_SLICE ? rows - start : PI_DEV_INFO_SLICE});
    return slices;
}

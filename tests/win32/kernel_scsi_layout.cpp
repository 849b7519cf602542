// The kernel stand-in's SCSI records, compiled on their own so that the
// user-mode header's copy can be compared with them (layout_test.cpp): the
// two cannot share one translation unit, as each brings its own base types.
#include "../../platform/kernel/include/ntddscsi.h"

#include <vector>

namespace win32test {

std::vector<size_t> KernelScsiLayout() {
    return {sizeof(SCSI_PASS_THROUGH),
            offsetof(SCSI_PASS_THROUGH, DataTransferLength),
            offsetof(SCSI_PASS_THROUGH, DataBufferOffset),
            offsetof(SCSI_PASS_THROUGH, SenseInfoOffset),
            offsetof(SCSI_PASS_THROUGH, Cdb),
            sizeof(SCSI_PASS_THROUGH_DIRECT),
            offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer),
            sizeof(SCSI_ADDRESS),
            offsetof(SCSI_ADDRESS, PortNumber),
            sizeof(SCSI_BUS_DATA),
            sizeof(SCSI_ADAPTER_BUS_INFO),
            offsetof(SCSI_INQUIRY_DATA, InquiryData),
            IOCTL_SCSI_PASS_THROUGH,
            IOCTL_SCSI_GET_INQUIRY_DATA,
            IOCTL_SCSI_GET_ADDRESS,
            IOCTL_SCSI_PASS_THROUGH_DIRECT,
            IOCTL_SCSI_RESCAN_BUS};
}

} // namespace win32test

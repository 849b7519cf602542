// The user-mode records agree with the kernel stand-in's and with the copies
// the control records carry.

#include "ddioctl.h"
#include "scsi_layout_list.h"

#include <ntddscsi.h>
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <vector>

namespace win32test {
std::vector<size_t> KernelScsiLayout();
}

namespace {

TEST(Layout, ScsiRecordsMatchTheKernelStandIn) {
    std::vector<size_t> user = OSTREL_SCSI_LAYOUT_LIST;
    EXPECT_EQ(user, win32test::KernelScsiLayout());
}

TEST(Layout, ScsiRecordsMatchTheControlRecordsCopies) {
    static_assert(sizeof(SCSI_PASS_THROUGH) == sizeof(DD_SCSI_PASS_THROUGH));
    static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == offsetof(DD_SCSI_PASS_THROUGH, DataIn));
    static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) ==
                  offsetof(DD_SCSI_PASS_THROUGH, DataTransferLength));
    static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) ==
                  offsetof(DD_SCSI_PASS_THROUGH, DataBufferOffset));
    static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) ==
                  offsetof(DD_SCSI_PASS_THROUGH, SenseInfoOffset));
    static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == offsetof(DD_SCSI_PASS_THROUGH, Cdb));
    static_assert(sizeof(SCSI_ADDRESS) == sizeof(DD_SCSI_ADDRESS));
    static_assert(offsetof(SCSI_ADDRESS, Lun) == offsetof(DD_SCSI_ADDRESS, Lun));
    // Reached only in a build where the assertions above already held.
    SUCCEED();
}

TEST(Layout, ControlCodesAreBuiltTheWayTheDriverBuildsThem) {
    static_assert(CTL_CODE(DD_DEVICE_TYPE, 1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS) ==
                  DD_IOC_GET_NUMBER_DEVICES);
    // CTL_CODE puts the device type at bit 16 and the function at bit 2: 0x2D << 16 plus 0x420 <<
    // 2 gives 0x2D1080.
    static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x2D1080);
    static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
    EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(IOCTL_SCSI_PASS_THROUGH), static_cast<DWORD>(FILE_DEVICE_CONTROLLER));
    EXPECT_EQ(METHOD_FROM_CTL_CODE(IOCTL_SCSI_GET_ADDRESS), static_cast<DWORD>(METHOD_BUFFERED));
}

TEST(Layout, WindowsTypesKeepTheirWidths) {
    static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1);
    static_assert(sizeof(LONG) == 4 && sizeof(ULONG_PTR) == 8 && sizeof(HANDLE) == 8 && sizeof(WCHAR) == 2);
    // Two 8-byte words and the 8 bytes of Offset and OffsetHigh come before hEvent, hence 24.
    static_assert(sizeof(OVERLAPPED) == 32 && offsetof(OVERLAPPED, hEvent) == 24);
    LARGE_INTEGER li;
    li.QuadPart = 0x0000000500000007;
    EXPECT_EQ(li.LowPart, 7u);
    EXPECT_EQ(li.HighPart, 5);
    EXPECT_EQ(li.u.LowPart, 7u);
    EXPECT_EQ(INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(~uintptr_t{0}));
}

} // namespace

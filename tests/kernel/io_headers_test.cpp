// The storage and I/O headers: control codes, record layouts and the macros
// drivers decode statuses with.

#include "kernel_fixture.h"

#include <ntddscsi.h>
#include <ntddstor.h>
#include <srb.h>
#include <wdmguid.h>
#include <wdmsec.h>

namespace {

// Checks the numeric layout of the storage and I/O headers: control codes, SRB status masks, sense
// data and reservation bit fields, GUID comparison, the stack location's parameters and the major
// function codes. The tests build a value through a header macro or structure and compare it with
// numbers or fields written out independently, so a header change that shifts a bit shows up here.
// Checks made with static_assert stop the build instead of failing at run time. The tests share no
// state and can run in any order.
TEST(IoHeadersTest, ControlCodesDecodeIntoTheirParts) {
    struct Row {
        ULONG code;
        ULONG deviceType;
        ULONG function;
        ULONG method;
        ULONG access;
    };
    // CTL_CODE packs the device type from bit 16, the access from bit 14, the function from bit 2
    // and the method in bits 0 and 1. IOCTL_SCSI_GET_ADDRESS is thus (4 << 16) | (0x406 << 2) =
    // 0x41018.
    const Row rows[] = {
        {IOCTL_SCSI_PASS_THROUGH, FILE_DEVICE_CONTROLLER, 0x401, METHOD_BUFFERED,
         FILE_READ_ACCESS | FILE_WRITE_ACCESS},
        {IOCTL_SCSI_GET_ADDRESS, FILE_DEVICE_CONTROLLER, 0x406, METHOD_BUFFERED, FILE_ANY_ACCESS},
        {IOCTL_STORAGE_QUERY_PROPERTY, FILE_DEVICE_MASS_STORAGE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS},
        {IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, FILE_DEVICE_MASS_STORAGE, 0x407, METHOD_BUFFERED,
         FILE_READ_ACCESS | FILE_WRITE_ACCESS},
        {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS), FILE_DEVICE_UNKNOWN, 0x800,
         METHOD_NEITHER, FILE_ANY_ACCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(row.code), row.deviceType);
        EXPECT_EQ(FUNCTION_FROM_CTL_CODE(row.code), row.function);
        EXPECT_EQ(METHOD_FROM_CTL_CODE(row.code), row.method);
        EXPECT_EQ(ACCESS_FROM_CTL_CODE(row.code), row.access);
    }
}

TEST(IoHeadersTest, SrbStatusStripsTheQueueFrozenAndAutosenseBits) {
    EXPECT_EQ(SRB_STATUS(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID), SRB_STATUS_ERROR);
    EXPECT_EQ(SRB_STATUS(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN),
              SRB_STATUS_ERROR);
    EXPECT_EQ(SRB_STATUS(SRB_STATUS_SUCCESS), SRB_STATUS_SUCCESS);
    // With every bit set, clearing the two flag bits 0x80 and 0x40 leaves 0x3F.
    EXPECT_EQ(SRB_STATUS(0xFF), 0x3F);
}

TEST(IoHeadersTest, SenseDataBitFieldsSitWhereTheWireHasThem) {
    // Byte 0 is 0xF0: the top bit is Valid, the low seven give error code 0x70. Byte 2 is 0x26:
    // bit 5 is IncorrectLength, the low nibble 6 the sense key.
    UCHAR wire[18] = {0xF0, 0, 0x26, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0};
    SENSE_DATA sense;
    static_assert(sizeof sense == sizeof wire);
    memcpy(&sense, wire, sizeof wire);
    EXPECT_EQ(sense.Valid, 1);
    EXPECT_EQ(sense.ErrorCode, SCSI_SENSE_ERRORCODE_FIXED_CURRENT);
    EXPECT_EQ(sense.SenseKey, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(sense.IncorrectLength, 1);
    EXPECT_EQ(sense.EndOfMedia, 0);
    EXPECT_EQ(sense.AdditionalSenseLength, 10);
    EXPECT_EQ(sense.AdditionalSenseCode, SCSI_ADSENSE_BUS_RESET);
}

TEST(IoHeadersTest, PersistentReserveCommandBitFieldsPackIntoTheirByte) {
    PERSISTENT_RESERVE_COMMAND command;
    memset(&command, 0, sizeof command);
    command.PR_OUT.ServiceAction = RESERVATION_ACTION_PREEMPT;
    command.PR_OUT.Type = RESERVATION_TYPE_EXCLUSIVE_REGISTRANTS;
    command.PR_OUT.Scope = RESERVATION_SCOPE_LU;
    const auto* bytes = reinterpret_cast<const UCHAR*>(&command);
    // Version and Size take the first eight bytes. Byte 9 holds Type 6 in its low nibble and Scope
    // 0 in its high one.
    EXPECT_EQ(bytes[8], 0x04);
    EXPECT_EQ(bytes[9], 0x06);
}

TEST(IoHeadersTest, GuidsCompareByValue) {
    GUID copy = GUID_DEVINTERFACE_DISK;
    EXPECT_TRUE(IsEqualGUID(copy, GUID_DEVINTERFACE_DISK));
    EXPECT_FALSE(IsEqualGUID(GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVICE_INTERFACE_REMOVAL));
    // Flipping one bit of the very last byte shows that the comparison reaches the end of the
    // GUID.
    copy.Data4[7] ^= 1;
    EXPECT_FALSE(IsEqualGUID(copy, GUID_DEVINTERFACE_DISK));
}

TEST(IoHeadersTest, StackLocationKeepsOthersApartFromTheUnion) {
    IO_STACK_LOCATION stack;
    memset(&stack, 0, sizeof stack);
    stack.Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_GET_ADDRESS;
    // Written after the control code, Argument3 must not overwrite it: drivers here may use both
    // in one location.
    stack.Parameters.Others.Argument3 = &stack;
    EXPECT_EQ(stack.Parameters.DeviceIoControl.IoControlCode, (ULONG)IOCTL_SCSI_GET_ADDRESS);
    EXPECT_EQ(stack.Parameters.Others.Argument3, &stack);
    SCSI_REQUEST_BLOCK srb;
    stack.Parameters.Scsi.Srb = &srb;
    stack.Parameters.Others.Argument1 = nullptr;
    EXPECT_EQ(stack.Parameters.Scsi.Srb, &srb);
}

TEST(IoHeadersTest, MajorFunctionCodesAreTheWindowsOnes) {
    static_assert(IRP_MJ_CREATE == 0 && IRP_MJ_CLOSE == 2 && IRP_MJ_READ == 3 && IRP_MJ_WRITE == 4);
    static_assert(IRP_MJ_DEVICE_CONTROL == 0x0E && IRP_MJ_INTERNAL_DEVICE_CONTROL == 0x0F);
    static_assert(IRP_MJ_SCSI == IRP_MJ_INTERNAL_DEVICE_CONTROL && IRP_MJ_PNP == 0x1B);
    // One table entry for each code from 0 to IRP_MJ_PNP, so 0x1B + 1.
    static_assert(sizeof(((DRIVER_OBJECT*)nullptr)->MajorFunction) / sizeof(PDRIVER_DISPATCH) == 0x1C);
    SUCCEED();
}

} // namespace

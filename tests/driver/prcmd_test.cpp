// PERSISTENT RESERVE OUT and IN down one path: the pass-through block a port
// receives (header, CDB, parameter list), and what the simulated storage
// makes of the commands and answers.
#include "verify_fixture.h"

#include <scsi.h>

#include "resv_prcmd.h"
#include "resv_prkey.h"
#include "scsicmd.h"

#include <cstring>
#include <vector>

namespace {

using verify_test::VerifyTest;

// These values travel in the low five bits of CDB byte 1; kExclusiveRegistrants goes in the low
// four bits of byte 2, so the two sixes never meet in one field.
constexpr UCHAR kRegister = 0;
constexpr UCHAR kReserve = 1;
constexpr UCHAR kClear = 3;
constexpr UCHAR kRegisterIgnore = 6;
constexpr UCHAR kExclusiveRegistrants = 6;

// A lower device that keeps the block it was sent and answers GOOD.
struct Capture {
    // A copy, because the system buffer belongs to the IRP and may not be read once the request
    // has completed.
    std::vector<UCHAR> block;
    ULONG code = 0;
    ULONG inLength = 0;
    ULONG outLength = 0;
};
// A dispatch routine gets no context argument, so the running test publishes its Capture here.
// CaptureDispatch dereferences it unchecked: it must be set before the first request and stay set
// until the driver is unloaded.
Capture* gCapture = nullptr;

NTSTATUS CaptureDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    gCapture->code = stack->Parameters.DeviceIoControl.IoControlCode;
    gCapture->inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    gCapture->outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The input length bounds the copy, and it comes before IoCompleteRequest, after which the IRP
    // is no longer ours. The buffer itself is left as sent, so the caller reads back the SCSI
    // status it put there.
    gCapture->block.assign(buffer, buffer + gCapture->inLength);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof(SCSI_PASS_THROUGH);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CaptureEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = CaptureDispatch;
    return STATUS_SUCCESS;
}

class ProutTest : public VerifyTest {
protected:
    // Index i picks the same path as LocalPaths(lun)[i], which is how the tests below aim a fault
    // at, or read the log of, the path they send through.
    PDEVICE_OBJECT Nexus(const std::string& lun, size_t i) { return port_->PathDevice(LocalPaths(lun)[i]); }

    // Returns a snapshot: a test has to call it again after each command whose effect it wants to
    // see.
    simstor::PersistentReservationView State(const std::string& lun) {
        return storage_->PersistentReservationState(Lun(lun));
    }
};

TEST_F(ProutTest, TheBlockAPortReceives) {
    Capture capture;
    gCapture = &capture;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, simk::LoadDriver(u"ProutCapture", CaptureEntry, &driver));
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
    // The I/O manager clears this flag only for devices created during DriverEntry; this one is
    // created after the load, so the test clears it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    // Starts non-zero so that the 0 expected below has to be written by the command.
    ULONG scsiError = 0xFFFFFFFF;
    // The first key is the reservation key, the second the service action key. Every byte of the
    // two differs, so swapped keys or a wrong byte order would show in the parameter list.
    EXPECT_EQ(STATUS_SUCCESS, GmSendProutCommand(device, kRegisterIgnore, 0x0102030405060708ull,
                                                 0xA1B2C3D4E5F60718ull, kExclusiveRegistrants, &scsiError));
    EXPECT_EQ(0u, scsiError);
    EXPECT_EQ((ULONG)IOCTL_SCSI_PASS_THROUGH, capture.code);
    // Fatal on a mismatch, since the memcpy below reads sizeof(GM_PASS_THROUGH) bytes out of the
    // captured vector.
    ASSERT_EQ(sizeof(GM_PASS_THROUGH), capture.block.size());
    EXPECT_EQ(sizeof(GM_PASS_THROUGH), capture.outLength);
    GM_PASS_THROUGH block;
    std::memcpy(&block, capture.block.data(), sizeof block);
    EXPECT_EQ(sizeof(SCSI_PASS_THROUGH), block.Spt.Length);
    EXPECT_EQ(10, block.Spt.CdbLength);
    EXPECT_EQ(32, block.Spt.SenseInfoLength);
    EXPECT_EQ(SCSI_IOCTL_DATA_OUT, block.Spt.DataIn);
    EXPECT_EQ(24u, block.Spt.DataTransferLength);
    EXPECT_EQ(30u, block.Spt.TimeOutValue);
    // Header, sense and data do not overlap: sense starts at 64 and is 32 bytes long, so data
    // starts at 64 + 32 = 96.
    EXPECT_EQ(96u, block.Spt.DataBufferOffset);
    EXPECT_EQ(64u, block.Spt.SenseInfoOffset);
    // The parameter list length is big-endian, unlike the keys: 0x00, 0x18 in bytes 7 and 8 is 24.
    // The array spans all 16 CDB bytes, so the six past the 10-byte command are checked to be zero
    // too.
    const UCHAR cdb[16] = {0x5F, 0x06, 0x06, 0, 0, 0, 0, 0x00, 0x18, 0};
    EXPECT_EQ(0, std::memcmp(cdb, block.Spt.Cdb, sizeof cdb));
    // Keys in the processor's byte order, as every host of the cluster
    // writes and reads them.
    const UCHAR parameters[24] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x07, 0xF6, 0xE5,
                                  0xD4, 0xC3, 0xB2, 0xA1, 0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(0, std::memcmp(parameters, block.Data, sizeof parameters));
    // Past the 24 bytes of the list the data area must be zero, so no leftover memory goes down
    // with the block.
    for (size_t i = sizeof parameters; i < sizeof block.Data; i++)
        ASSERT_EQ(0, block.Data[i]) << "data byte " << i;

    // Service action and type keep to their fields.
    EXPECT_EQ(STATUS_SUCCESS, GmSendProutCommand(device, 0xE3, 0, 0, 0xF5, &scsiError));
    std::memcpy(&block, capture.block.data(), sizeof block);
    // 0xE3 keeps its low five bits, 0x03, and 0xF5 its low four, 0x05; the dropped high nibble of
    // the type argument would have landed in the scope field.
    EXPECT_EQ(0x03, block.Spt.Cdb[1]);
    EXPECT_EQ(0x05, block.Spt.Cdb[2]) << "scope 0";

    // The device goes before the driver that owns it, and gCapture is cleared last, when no
    // dispatch routine is left to use it.
    IoDeleteDevice(device);
    simk::Settle();
    simk::UnloadDriver(driver);
    gCapture = nullptr;
}

// Two nexuses register the same key, the first reserves, and the second clears. CLEAR needs a
// registered nexus, not the holder, and it removes the reservation together with both
// registrations.
TEST_F(ProutTest, RegisterReserveAndClearOnTheStorage) {
    const ULONGLONG key = 0x0011223344556677ull;
    const simstor::PrKey bytes = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    ULONG scsiError = 0;
    // A nexus not yet registered must give reservation key 0 to REGISTER; the third test shows the
    // conflict any other key brings.
    EXPECT_EQ(STATUS_SUCCESS, GmSendProutCommand(Nexus("kt0", 0), kRegister, 0, key, 0, &scsiError));
    EXPECT_EQ(STATUS_SUCCESS, GmSendProutCommand(Nexus("kt0", 2), kRegisterIgnore, 0, key, 0, &scsiError));
    simstor::PersistentReservationView view = State("kt0");
    ASSERT_EQ(2u, view.registrations.size());
    for (const auto& registration : view.registrations)
        EXPECT_EQ(bytes, registration.key);

    EXPECT_EQ(STATUS_SUCCESS,
              GmSendProutCommand(Nexus("kt0", 0), kReserve, key, 0, kExclusiveRegistrants, &scsiError));
    view = State("kt0");
    ASSERT_TRUE(view.reservation.has_value());
    EXPECT_EQ(kExclusiveRegistrants, view.reservation->type);
    EXPECT_EQ(bytes, view.reservationKey);

    EXPECT_EQ(STATUS_SUCCESS, GmSendProutCommand(Nexus("kt0", 2), kClear, key, 0, 0, &scsiError));
    view = State("kt0");
    EXPECT_FALSE(view.reservation.has_value());
    EXPECT_TRUE(view.registrations.empty());
}

TEST_F(ProutTest, FailuresAreReportedWithThePackedError) {
    struct Row {
        const char* name;
        std::optional<simstor::FaultAction> fault;
        NTSTATUS status;
        // SCSI status, sense key, ASC and ASCQ, one byte each from the top: 0x02052600 is CHECK
        // CONDITION with 5/26/00, and 0x18000000 is RESERVATION CONFLICT without sense. A
        // transport failure has no SCSI answer to pack, hence 0.
        ULONG scsiError;
    } rows[] = {
        // REGISTER with a reservation key the nexus does not hold.
        {"a key the nexus does not hold", std::nullopt, STATUS_IO_DEVICE_ERROR, 0x18000000},
        {"check condition", simstor::FaultAction::Sense(simstor::SenseCode{5, 0x26, 0x00}),
         STATUS_IO_DEVICE_ERROR, 0x02052600},
        {"the device is gone", simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()),
         STATUS_DEVICE_NOT_CONNECTED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Faults here last until restored, so each row first lifts the one before it; otherwise a
        // row without a fault would inherit it.
        storage_->faults().RestoreAll();
        if (row.fault)
            Fault(LocalPaths("kt1")[1], std::nullopt, SCSIOP_PERSISTENT_RESERVE_OUT,
                  simstor::FaultCount::UntilRestored(), *row.fault);
        storage_->ClearCommandLogs();
        ULONG scsiError = 0x55555555;
        EXPECT_EQ(row.status, GmSendProutCommand(Nexus("kt1", 1), kRegister, 0x99, 0x42, 0, &scsiError));
        EXPECT_EQ(row.scsiError, scsiError);
        EXPECT_EQ(1u, storage_->CommandLog(LocalPaths("kt1")[1]).size()) << "sent once";
        EXPECT_TRUE(State("kt1").registrations.empty());
    }
    EXPECT_TRUE(Printed("GmSendProutCommand("));
    ULONG scsiError = 0x55555555;
    // Without a device the call still writes the error, replacing the 0x55555555 with 0.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmSendProutCommand(NULL, kRegister, 0, 1, 0, &scsiError));
    EXPECT_EQ(0u, scsiError);
}

// ---------------------------------------------------------------------------
// PERSISTENT RESERVE IN

TEST_F(ProutTest, AKeyWrittenIsReadBackEqualThroughAnyPath) {
    UCHAR data[GM_PRIN_DATA_LENGTH];
    // The fill shows that the zero key below comes from the answer and not from a buffer that was
    // zero already.
    std::memset(data, 0xA5, sizeof(data));
    ULONG scsiError = 0x55555555;
    // No reservation: the answer holds no key.
    ASSERT_EQ(STATUS_SUCCESS, GmSendPrinCommand(Nexus("kt0", 1), data, &scsiError));
    EXPECT_EQ(0u, scsiError);
    EXPECT_EQ(0u, GmPrKeyOf(data));

    const ULONGLONG key = 0x0011223344556677ull;
    ASSERT_EQ(STATUS_SUCCESS, GmSendProutCommand(Nexus("kt0", 0), kRegister, 0, key, 0, &scsiError));
    ASSERT_EQ(STATUS_SUCCESS,
              GmSendProutCommand(Nexus("kt0", 0), kReserve, key, 0, kExclusiveRegistrants, &scsiError));
    storage_->ClearCommandLogs();
    std::memset(data, 0xA5, sizeof(data));
    // Read through path 1, while path 0 registered and reserved: READ RESERVATION needs no
    // registration of its own nexus.
    ASSERT_EQ(STATUS_SUCCESS, GmSendPrinCommand(Nexus("kt0", 1), data, &scsiError));
    EXPECT_EQ(key, GmPrKeyOf(data));
    // An 8-byte header precedes the descriptor, whose byte 13 holds scope and type: 8 + 13 = 21.
    // The mask drops the scope.
    EXPECT_EQ(kExclusiveRegistrants, data[21] & 0x0F) << "scope and type of the reservation";
    const std::vector<simstor::CommandRecord> log = storage_->CommandLog(LocalPaths("kt0")[1]);
    ASSERT_EQ(1u, log.size()) << "sent once";
    const std::vector<uint8_t> cdb = {SCSIOP_PERSISTENT_RESERVE_IN, 1, 0, 0, 0, 0, 0, 0, 24, 0};
    EXPECT_EQ(cdb, log[0].cdb) << "READ RESERVATION, allocation length 24";
}

TEST_F(ProutTest, AFailedReadReservationCopiesNothing) {
    struct Row {
        const char* name;
        simstor::FaultAction fault;
        NTSTATUS status;
        ULONG scsiError;
    } rows[] = {
        {"check condition", simstor::FaultAction::Sense(simstor::SenseCode{6, 0x29, 0x00}),
         STATUS_IO_DEVICE_ERROR, 0x02062900},
        {"the device is gone", simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()),
         STATUS_DEVICE_NOT_CONNECTED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storage_->faults().RestoreAll();
        Fault(LocalPaths("kt1")[0], std::nullopt, SCSIOP_PERSISTENT_RESERVE_IN,
              simstor::FaultCount::UntilRestored(), row.fault);
        UCHAR data[GM_PRIN_DATA_LENGTH];
        // A partial or zeroed answer would disturb this pattern, so finding it whole after the
        // call proves that nothing was copied.
        std::memset(data, 0xA5, sizeof(data));
        ULONG scsiError = 0x55555555;
        EXPECT_EQ(row.status, GmSendPrinCommand(Nexus("kt1", 0), data, &scsiError));
        EXPECT_EQ(row.scsiError, scsiError);
        for (UCHAR byte : data)
            EXPECT_EQ(0xA5, byte);
    }
    EXPECT_TRUE(Printed("GmSendPrinCommand("));
    UCHAR data[GM_PRIN_DATA_LENGTH] = {};
    ULONG scsiError = 0x55555555;
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, GmSendPrinCommand(NULL, data, &scsiError));
    EXPECT_EQ(0u, scsiError);
}

// ---------------------------------------------------------------------------
// The retried forms: up to 3 attempts, fewer at success or a gone device

namespace retried {

using verify_test::VerifyTest;

class PrRetryTest : public VerifyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(VerifyTest::SetUp());
        // GmProutRegisterIgnore takes no key argument and registers this global, so the fixture
        // swaps in a known key and TearDown puts the old one back for later tests.
        savedKey_ = gPRKey;
        gPRKey = kHostKey;
    }
    void TearDown() override {
        gPRKey = savedKey_;
        VerifyTest::TearDown();
    }

    static constexpr ULONGLONG kHostKey = 0x01DA5E5E12345678ull;
    ULONGLONG savedKey_ = 0;
};

TEST_F(PrRetryTest, EachLoopStopsAtSuccessAndAtAGoneDevice) {
    const simstor::PathId nexus = LocalPaths("kt0")[0];
    PDEVICE_OBJECT device = port_->PathDevice(nexus);
    enum Routine { RegisterIgnore, RegisterIgnoreAndClear, ReadKey };
    struct Row {
        const char* name;
        Routine routine;
        std::optional<simstor::FaultAction> fault; // on every command of the routine
        NTSTATUS status;
        // Commands seen on the path. Register and clear sends 1 + 1 = 2 when both succeed; with
        // BUSY on each command the registration uses up its 3 attempts, and a clear sent after it
        // would push the count beyond 3.
        size_t sent;
    } rows[] = {
        {"register: success", RegisterIgnore, std::nullopt, STATUS_SUCCESS, 1},
        {"register: unit attention", RegisterIgnore, simstor::FaultAction::Sense({6, 0x29, 0}),
         STATUS_IO_DEVICE_ERROR, 3},
        {"register: gone", RegisterIgnore,
         simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()), STATUS_DEVICE_NOT_CONNECTED,
         1},
        {"register and clear: success", RegisterIgnoreAndClear, std::nullopt, STATUS_SUCCESS, 2},
        {"register and clear: the registration fails, no clear", RegisterIgnoreAndClear,
         simstor::FaultAction::Status(SCSISTAT_BUSY), STATUS_IO_DEVICE_ERROR, 3},
        {"register and clear: gone", RegisterIgnoreAndClear,
         simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()), STATUS_DEVICE_NOT_CONNECTED,
         1},
        {"read: success", ReadKey, std::nullopt, STATUS_SUCCESS, 1},
        {"read: unit attention", ReadKey, simstor::FaultAction::Sense({6, 0x29, 0}), STATUS_IO_DEVICE_ERROR,
         3},
        {"read: gone", ReadKey, simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone()),
         STATUS_DEVICE_NOT_CONNECTED, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storage_->faults().RestoreAll();
        if (row.fault)
            Fault(nexus, std::nullopt,
                  row.routine == ReadKey ? SCSIOP_PERSISTENT_RESERVE_IN : SCSIOP_PERSISTENT_RESERVE_OUT,
                  simstor::FaultCount::UntilRestored(), *row.fault);
        storage_->ClearCommandLogs();
        ULONG scsiError = 0;
        // Non-zero at the start, so a failed read has to zero it. The successful read gives 0 as
        // well, because no row makes a reservation.
        ULONGLONG key = 0xFFFF;
        // No row expects this status, so it cannot pass for a routine's result.
        NTSTATUS status = STATUS_PENDING;
        switch (row.routine) {
        case RegisterIgnore:
            status = GmProutRegisterIgnore(device, &scsiError);
            break;
        case RegisterIgnoreAndClear:
            status = GmProutRegisterIgnoreAndClear(device, 0x77, &scsiError);
            break;
        case ReadKey:
            status = GmPrinReadReservationKey(device, &key, &scsiError);
            EXPECT_EQ(0u, key) << "no key read, or none held";
            break;
        }
        EXPECT_EQ(row.status, status);
        EXPECT_EQ(row.sent, storage_->CommandLog(nexus).size());
    }
    // The host key is what REGISTER AND IGNORE registers.
    storage_->faults().RestoreAll();
    ULONG scsiError = 0;
    ASSERT_EQ(STATUS_SUCCESS, GmProutRegisterIgnore(device, &scsiError));
    const simstor::PersistentReservationView view = storage_->PersistentReservationState(Lun("kt0"));
    // Registering again through the same nexus replaces its key, so the earlier rows leave no
    // second entry.
    ASSERT_EQ(1u, view.registrations.size());
    simstor::PrKey bytes;
    std::memcpy(bytes.data(), &kHostKey, sizeof(kHostKey));
    EXPECT_EQ(bytes, view.registrations[0].key);
}

} // namespace retried

} // namespace

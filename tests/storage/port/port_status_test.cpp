// The port's completion mapping as a table: what the target or the transport did, and what the SRB and the
// NT status say about it.
#include "port_status.h"

#include <gtest/gtest.h>

namespace simport {
namespace {

using simstor::CommandResult;
using simstor::SenseCode;
using simstor::TransportFault;
namespace ss = simstor::srb_status;
namespace nt = simstor::ntstatus;
namespace st = simstor::status;

// A command the target finished. The SCSI status keeps its default, which the table expects as
// GOOD, and overrun marks data that did not fit the caller's buffer.
CommandResult Good(uint32_t moved, bool overrun = false) {
    CommandResult r;
    r.scsi.bytesMoved = moved;
    r.scsi.overrun = overrun;
    return r;
}

// The length is set after the assignment, which replaces the whole SCSI part. A value below the
// default plays a target that sends less sense than the full fixed format.
CommandResult Check(const SenseCode& code, uint8_t senseLength = simstor::kFixedSenseSize) {
    CommandResult r;
    r.scsi = simstor::CheckCondition(code);
    r.scsi.senseLength = senseLength;
    return r;
}

CommandResult Status(uint8_t scsiStatus) {
    CommandResult r;
    r.scsi = simstor::StatusOnly(scsiStatus);
    return r;
}

// Only the transport part is filled in, as for a command no target answered; the SCSI part keeps
// its defaults.
CommandResult Lost(const TransportFault& fault) {
    CommandResult r;
    r.port.transport = fault;
    return r;
}

// Freezing on error is what happens when no flag is set, so the freezing case is plain 0 and the
// flag turns it off.
constexpr uint32_t kFreeze = 0;
constexpr uint32_t kNoFreeze = kSrbFlagsNoQueueFreeze;

struct Row {
    const char* name;
    CommandResult result;
    // The SRB flags, then the size of the sense buffer: {kNoFreeze, 8} is a request that does not
    // freeze the queue and has room for 8 bytes of sense.
    SrbRequestShape request;
    // In order: SRB status with its flag bits, SCSI status, sense bytes copied, data bytes moved,
    // NT status.
    SrbCompletion want;
};

TEST(PortStatusTest, OutcomeToSrbAndNtStatus) {
    // The sense count is the smaller of what the target sent and what the buffer holds: 18 into 8
    // gives 8, and 7 into 32 gives 7. When nothing is copied, for lack of a buffer, of sense or of
    // autosense, the valid bit is off too.
    const SenseCode ua{simstor::sense_key::kUnitAttention, 0x29, 0x00};
    // clang-format off
    const Row rows[] = {
        {"good", Good(512), {kFreeze, 18}, {ss::kSuccess, st::kGood, 0, 512, nt::kSuccess}},
        {"good, underrun is not an error", Good(100), {kFreeze, 18}, {ss::kSuccess, 0, 0, 100, nt::kSuccess}},
        {"good, data did not fit", Good(64, true), {kFreeze, 18},
         {ss::kDataOverrun | ss::kQueueFrozen, 0, 0, 64, nt::kBufferOverflow}},
        {"check condition, sense copied", Check(ua), {kFreeze, 18},
         {ss::kError | ss::kAutosenseValid | ss::kQueueFrozen, st::kCheckCondition, 18, 0, nt::kIoDeviceError}},
        {"check condition, no queue freeze", Check(ua), {kNoFreeze, 18},
         {ss::kError | ss::kAutosenseValid, st::kCheckCondition, 18, 0, nt::kIoDeviceError}},
        {"check condition, small sense buffer", Check(ua), {kNoFreeze, 8},
         {ss::kError | ss::kAutosenseValid, st::kCheckCondition, 8, 0, nt::kIoDeviceError}},
        {"check condition, short sense from the target", Check(ua, 7), {kNoFreeze, 32},
         {ss::kError | ss::kAutosenseValid, st::kCheckCondition, 7, 0, nt::kIoDeviceError}},
        {"check condition, no sense buffer", Check(ua), {kNoFreeze, 0},
         {ss::kError, st::kCheckCondition, 0, 0, nt::kIoDeviceError}},
        {"check condition, autosense disabled", Check(ua), {kNoFreeze | kSrbFlagsDisableAutosense, 18},
         {ss::kError, st::kCheckCondition, 0, 0, nt::kIoDeviceError}},
        {"check condition without sense", Status(st::kCheckCondition), {kNoFreeze, 18},
         {ss::kError, st::kCheckCondition, 0, 0, nt::kIoDeviceError}},
        {"reservation conflict", Status(st::kReservationConflict), {kFreeze, 18},
         {ss::kError | ss::kQueueFrozen, st::kReservationConflict, 0, 0, nt::kIoDeviceError}},
        {"busy", Status(st::kBusy), {kNoFreeze, 18}, {ss::kError, st::kBusy, 0, 0, nt::kDeviceBusy}},
        {"task set full", Status(st::kTaskSetFull), {kNoFreeze, 18},
         {ss::kError, st::kTaskSetFull, 0, 0, nt::kDeviceBusy}},
        {"ACA active", Status(st::kAcaActive), {kNoFreeze, 18},
         {ss::kError, st::kAcaActive, 0, 0, nt::kIoDeviceError}},
        {"device gone: selection timeout", Lost(TransportFault::DeviceGone()), {kFreeze, 18},
         {ss::kSelectionTimeout | ss::kQueueFrozen, 0, 0, 0, nt::kDeviceNotConnected}},
        {"device gone: no device", Lost(TransportFault::DeviceGone(ss::kNoDevice)), {kNoFreeze, 18},
         {ss::kNoDevice, 0, 0, 0, nt::kDeviceDoesNotExist}},
        {"timeout", Lost(TransportFault::Timeout()), {kNoFreeze, 18}, {ss::kTimeout, 0, 0, 0, nt::kIoTimeout}},
        {"command timeout", Lost(TransportFault::Timeout(ss::kCommandTimeout)), {kNoFreeze, 18},
         {ss::kCommandTimeout, 0, 0, 0, nt::kIoTimeout}},
        {"bus reset", Lost(TransportFault::BusReset()), {kNoFreeze, 18}, {ss::kBusReset, 0, 0, 0, nt::kIoDeviceError}},
        {"aborted", Lost(TransportFault::Aborted()), {kNoFreeze, 18}, {ss::kAborted, 0, 0, 0, nt::kIoDeviceError}},
        {"no HBA", Lost(TransportFault::NoHba()), {kNoFreeze, 18}, {ss::kNoHba, 0, 0, 0, nt::kNoSuchDevice}},
        {"data overrun", Lost(TransportFault::DataOverrun()), {kNoFreeze, 18},
         {ss::kDataOverrun, 0, 0, 0, nt::kBufferOverflow}},
        {"invalid request", Lost(TransportFault::InvalidRequest()), {kNoFreeze, 18},
         {ss::kInvalidRequest, 0, 0, 0, nt::kInvalidDeviceRequest}},
        {"invalid path id", Lost({TransportFault::Kind::InvalidRequest, ss::kInvalidPathId}), {kNoFreeze, 18},
         {ss::kInvalidPathId, 0, 0, 0, nt::kNoSuchDevice}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SrbCompletion c = CompleteSrb(row.result, row.request);
        EXPECT_EQ(c.srbStatus, row.want.srbStatus);
        EXPECT_EQ(c.scsiStatus, row.want.scsiStatus);
        EXPECT_EQ(c.senseBytes, row.want.senseBytes);
        EXPECT_EQ(c.dataTransferLength, row.want.dataTransferLength);
        EXPECT_EQ(c.ntStatus, row.want.ntStatus);
        // The frozen bit in the SRB status and freezesQueue() must tell the same story, whichever
        // row set the bit.
        EXPECT_EQ(c.freezesQueue(), (row.want.srbStatus & ss::kQueueFrozen) != 0);
    }
}

// The flag bits must not affect the mapping: success with both set, 0x01 | 0x80 | 0x40 = 0xC1, is
// still success. The SCSI status makes a difference in the kError rows, where busy and task set
// full become kDeviceBusy.
TEST(PortStatusTest, NtStatusOfEverySrbStatus) {
    const struct {
        uint8_t srb;
        uint8_t scsi;
        uint32_t nt;
    } rows[] = {
        {ss::kSuccess, 0, nt::kSuccess},
        {ss::kSuccess | ss::kAutosenseValid | ss::kQueueFrozen, 0, nt::kSuccess},
        {ss::kAborted, 0, nt::kIoDeviceError},
        {ss::kError, st::kCheckCondition, nt::kIoDeviceError},
        {ss::kError | ss::kAutosenseValid, st::kCheckCondition, nt::kIoDeviceError},
        {ss::kError, st::kBusy, nt::kDeviceBusy},
        {ss::kError, st::kTaskSetFull, nt::kDeviceBusy},
        {ss::kError, st::kReservationConflict, nt::kIoDeviceError},
        {ss::kBusy, 0, nt::kDeviceBusy},
        {ss::kInvalidRequest, 0, nt::kInvalidDeviceRequest},
        {ss::kInvalidPathId, 0, nt::kNoSuchDevice},
        {ss::kNoDevice, 0, nt::kDeviceDoesNotExist},
        {ss::kTimeout, 0, nt::kIoTimeout},
        {ss::kSelectionTimeout, 0, nt::kDeviceNotConnected},
        {ss::kCommandTimeout, 0, nt::kIoTimeout},
        {ss::kBusReset, 0, nt::kIoDeviceError},
        {ss::kNoHba, 0, nt::kNoSuchDevice},
        {ss::kDataOverrun, 0, nt::kBufferOverflow},
        {ss::kRequestFlushed, 0, nt::kCancelled},
        {ss::kInvalidLun, 0, nt::kNoSuchDevice},
        {ss::kInvalidTargetId, 0, nt::kNoSuchDevice},
        {0x0F, 0, nt::kIoDeviceError}, // parity error: anything unlisted
        {0x30, 0, nt::kIoDeviceError},
    };
    for (const auto& row : rows) {
        // The casts to int make the message show numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(NtStatusOfSrb(row.srb, row.scsi), row.nt)
            << std::hex << int(row.srb) << "/" << int(row.scsi);
    }
}

// An injected SRB status and an injected NT status each replace their own field only. The rest of
// the completion still comes from the real outcome.
TEST(PortStatusTest, OverridesAreIndependent) {
    CommandResult srbOnly = Check({simstor::sense_key::kNotReady, 0x04, 0x0C});
    srbOnly.port.srbStatus = ss::kError; // no autosense bit, no freeze: the "0x80 bit off" road
    // The request allows a freeze and the outcome is an error, so without the override the frozen
    // bit would be set. The override replaces the whole byte, flags included, and the queue stays
    // open.
    SrbCompletion c = CompleteSrb(srbOnly, {kFreeze, 18});
    EXPECT_EQ(c.srbStatus, ss::kError);
    EXPECT_FALSE(c.freezesQueue());
    EXPECT_EQ(c.senseBytes, 18) << "the sense is still there; only the flag lies";
    EXPECT_EQ(c.ntStatus, nt::kIoDeviceError) << "NT status as the real outcome gives it";

    CommandResult ntOnly = Good(512);
    // The SRB goes on reporting success while the IRP fails, so the two disagree on purpose; code
    // that looks at only one of them sees only half of this outcome.
    ntOnly.port.ntStatus = nt::kDeviceBusy;
    c = CompleteSrb(ntOnly, {kFreeze, 18});
    EXPECT_EQ(c.srbStatus, ss::kSuccess);
    EXPECT_EQ(c.ntStatus, nt::kDeviceBusy);

    CommandResult both = Lost(TransportFault::DeviceGone());
    // The injected byte carries the frozen bit itself, so it counts although the request asks for
    // no freeze. The request's flag governs only the bit the port would add.
    both.port.srbStatus = ss::kNoDevice | ss::kQueueFrozen;
    both.port.ntStatus = nt::kNoSuchDevice;
    c = CompleteSrb(both, {kNoFreeze, 18});
    EXPECT_EQ(c.srbStatus, ss::kNoDevice | ss::kQueueFrozen);
    EXPECT_TRUE(c.freezesQueue()) << "an injected 0x40 freezes the queue as a real one would";
    EXPECT_EQ(c.ntStatus, nt::kNoSuchDevice);
}

// For a pass-through, a command the target answered is a success at the NT level, even with a
// check condition or a reservation conflict. Only a lost command or an override gives a failure
// status.
TEST(PortStatusTest, PassThroughStatus) {
    const struct {
        const char* name;
        CommandResult result;
        uint32_t want;
    } rows[] = {
        {"good", Good(36), nt::kSuccess},
        {"check condition: the caller reads ScsiStatus", Check({5, 0x24, 0}), nt::kSuccess},
        {"reservation conflict", Status(st::kReservationConflict), nt::kSuccess},
        {"overrun", Good(36, true), nt::kSuccess},
        {"selection timeout", Lost(TransportFault::DeviceGone()), nt::kDeviceNotConnected},
        {"timeout", Lost(TransportFault::Timeout()), nt::kIoTimeout},
        {"injected data overrun", Lost(TransportFault::DataOverrun()), nt::kBufferOverflow},
        {"no HBA", Lost(TransportFault::NoHba()), nt::kNoSuchDevice},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SrbCompletion c = CompleteSrb(row.result, {kNoFreeze, 32});
        // The raw result is needed beside the completion. A real overrun and an injected one both
        // end as kDataOverrun in the SRB, yet the first must give kSuccess and the second
        // kBufferOverflow.
        EXPECT_EQ(PassThroughStatus(row.result, c), row.want);
    }
    // The target answered normally, but the injected SRB status says the device was not reached,
    // and the pass-through caller is told what that status maps to.
    CommandResult srbLie = Good(36);
    srbLie.port.srbStatus = ss::kSelectionTimeout;
    EXPECT_EQ(PassThroughStatus(srbLie, CompleteSrb(srbLie, {kNoFreeze, 32})), nt::kDeviceNotConnected);
    // An injected NT status goes to the caller as it is, even over a good command with a
    // successful SRB status.
    CommandResult ntLie = Good(36);
    ntLie.port.ntStatus = nt::kDeviceBusy;
    EXPECT_EQ(PassThroughStatus(ntLie, CompleteSrb(ntLie, {kNoFreeze, 32})), nt::kDeviceBusy);
}

} // namespace
} // namespace simport

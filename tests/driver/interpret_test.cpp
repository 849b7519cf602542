// Error interpretation: the three decision tables (no SRB, valid sense, SRB
// status), the reservation-conflict sequence, the unit attentions that clear
// a path's errors or a disk's reservation, the dead-path rule on the virtual
// clock, the retry decision (interval, suspension, no path left, too many
// retries, the failover group given up) and the error counter per type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry.h"
#include "interpret_fixture.h"
#include "iostats.h"
#include "pathselect.h"

namespace interpret_test {
namespace {

using driver_test::Printed;

constexpr ULONG kUnchanged = 0xFFFFFFFF; // final status: as passed in
constexpr ULONG kIntervalIn = 7;         // what MPIO passes in the tables below
constexpr NTSTATUS kStatusIn = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kPowerFailure = (NTSTATUS)0xC000009EL;

class InterpretErrorTest : public InterpretTest {
protected:
    // Interprets and checks one table row's answer and what the context
    // keeps; the caller checks the rest.
    struct Expect {
        bool retry;
        ULONG hint;
        ULONG interval;
        ULONG errorType;
        ULONG finalStatus; // kUnchanged: the status passed in
        ULONG result;
        ULONG retrySlot;
    };
    void Check(const Expect& want, const Outcome& got, const RequestContext& request, NTSTATUS statusIn) {
        EXPECT_EQ(want.retry, got.retry == TRUE);
        EXPECT_TRUE(got.retry == TRUE || got.retry == FALSE);
        EXPECT_EQ(want.result, got.result);
        EXPECT_EQ(want.finalStatus == kUnchanged ? (ULONG)statusIn : want.finalStatus, (ULONG)got.status);
        EXPECT_EQ(GM_REQUEST_RETRYING, request.State);
        if (!want.retry)
            return;
        EXPECT_EQ(want.interval, got.interval);
        EXPECT_EQ(want.hint, request.RetryHint);
        EXPECT_EQ(want.errorType, request.ErrorType);
        EXPECT_EQ(want.retrySlot, request.RetryPath);
        EXPECT_EQ(1u, request.TriedPaths) << "the error path's bit";
    }
};

// ---------------------------------------------------------------------------
// Table 2: valid sense data

struct SenseRow {
    UCHAR key, asc, ascq, keyFlags, cdb;
    bool unlisted;
    bool retry;
    ULONG hint, interval, errorType, finalStatus, result, retrySlot;
};

constexpr ULONG kSoft = GM_ERROR_SOFT;
constexpr ULONG kCounted = GM_ERROR_COUNTED;
constexpr ULONG kFatal = DSM_FATAL_ERROR;
constexpr ULONG kIoError = (ULONG)STATUS_IO_DEVICE_ERROR;

// A retry on the error path (slot 0) stays in its group; hint 4 goes to the
// first other path (slot 1), hint 5 to the first on another port (slot 2),
// and both give the error path's group up.
const SenseRow kSenseRows[] = {
    // key asc   ascq  flags cdb  unlisted retry hint interval type final result slot
    {0x0, 0x00, 0x00, 0x20, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     // ILI
    {0x0, 0x11, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     // ASCQ 0
    {0x0, 0x00, 0x01, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0},      //
    {0x1, 0x17, 0x01, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0},      //
    {0x2, 0x3A, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0},      // not 04
    {0x2, 0x04, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x2, 0x04, 0x02, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x2, 0x04, 0x03, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x2, 0x04, 0x10, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x2, 0x04, 0x11, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x2, 0x04, 0x14, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x2, 0x04, 0x01, 0x00, 0x28, false, true, 2, 60, kSoft, kUnchanged, 0, 0}, // becoming ready
    {0x2, 0x04, 0x04, 0x00, 0x28, false, true, 4, kIntervalIn, kCounted, kUnchanged, kFatal, 1},
    {0x2, 0x04, 0x07, 0x00, 0x28, false, true, 4, kIntervalIn, kCounted, kUnchanged, kFatal, 1},
    {0x2, 0x04, 0x09, 0x00, 0x28, false, true, 4, kIntervalIn, kCounted, kUnchanged, kFatal, 1},
    {0x2, 0x04, 0x0A, 0x00, 0x28, false, true, 4, kIntervalIn, kCounted, kUnchanged, kFatal, 1},
    {0x2, 0x04, 0x0B, 0x00, 0x28, false, true, 4, kIntervalIn, kCounted, kUnchanged, kFatal, 1},
    {0x2, 0x04, 0x0C, 0x00, 0x28, false, true, 2, 1, kCounted, kUnchanged, 0, 0}, //
    {0x2, 0x04, 0x12, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0},        // other 04/xx
    {0x3, 0x11, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},       // medium error
    {0x4, 0x3E, 0x02, 0x00, 0x28, false, true, 2, kIntervalIn, kCounted, kUnchanged, 0, 0},
    {0x4, 0x4B, 0x06, 0x00, 0x28, false, true, 2, kIntervalIn, kCounted, kUnchanged, 0, 0},
    {0x4, 0x44, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x4, 0x3E, 0x01, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0x20, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0x21, 0x01, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0x24, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0x6F, 0x02, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0xA0, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0xA1, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0xA7, 0x05, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x5, 0x25, 0x00, 0x00, 0x83, false, false, 0, 0, 0, kUnchanged, 0, 0}, // copy
    {0x5, 0x25, 0x00, 0x00, 0x84, false, false, 0, 0, 0, kUnchanged, 0, 0}, // copy results
    {0x5, 0x25, 0x00, 0x00, 0x28, false, true, 2, kIntervalIn, kCounted, kUnchanged, 0, 0},
    {0x5, 0x26, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0},     //
    {0x6, 0x2F, 0x00, 0x00, 0x28, false, true, 2, 5, kSoft, kUnchanged, 0, 0}, //
    {0x6, 0x29, 0x00, 0x00, 0x28, false, true, 1, 0, kSoft, kUnchanged, 0, 0}, // power on
    {0x6, 0x2A, 0x03, 0x00, 0x28, false, false, 0, 0, 0, kIoError, 0, 0},      // preempted
    {0x6, 0x2A, 0x05, 0x00, 0x28, false, false, 0, 0, 0, kIoError, 0, 0},      //
    {0x6, 0x2A, 0x04, 0x00, 0x28, false, false, 0, 0, 0, kIoError, 0, 0},      // released
    {0x6, 0x2A, 0x06, 0x00, 0x28, false, true, 2, kIntervalIn, kSoft, kUnchanged, 0, 0},
    {0x6, 0x2A, 0x07, 0x00, 0x28, false, true, 2, kIntervalIn, kSoft, kUnchanged, 0, 0},
    {0x6, 0x2A, 0x01, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x6, 0x2A, 0x09, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x6, 0x38, 0x07, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x6, 0x3F, 0x03, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x6, 0x3F, 0x0A, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x6, 0x3F, 0x0E, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x6, 0x28, 0x00, 0x00, 0x28, false, true, 1, 0, kSoft, kUnchanged, 0, 0}, // any other
    {0x6, 0x2A, 0x02, 0x00, 0x28, false, true, 1, 0, kSoft, kUnchanged, 0, 0}, //
    {0x7, 0x27, 0x00, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0x8, 0x00, 0x05, 0x00, 0x28, false, false, 0, 0, 0, kUnchanged, 0, 0},    //
    {0xB, 0x82, 0x01, 0x00, 0x28, false, true, 2, kIntervalIn, kSoft, kUnchanged, 0, 0},
    {0xB, 0x47, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0x9, 0x00, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0xA, 0x1D, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0xC, 0x00, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0xD, 0x21, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0xE, 0x1D, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
    {0xF, 0x00, 0x00, 0x00, 0x28, true, false, 0, 0, 0, kUnchanged, 0, 0}, //
};

TEST_F(InterpretErrorTest, SenseDataTable) {
    for (const SenseRow& row : kSenseRows) {
        char name[64];
        snprintf(name, sizeof(name), "sense %X/%02X/%02X cdb %02X", row.key, row.asc, row.ascq, row.cdb);
        SCOPED_TRACE(name);
        Reset();
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, row.cdb);
        srb.Sense(row.key, row.asc, row.ascq, 18, true, row.keyFlags);
        RequestContext request = Request(0);
        Outcome outcome;
        outcome.status = kStatusIn;
        outcome.interval = kIntervalIn;
        outcome.result = GmInterpretError(context_, paths_[0], NULL, srb.get(), &request, &outcome.status,
                                          &outcome.retry, &outcome.interval);
        std::string trace = simk::TakeDbgPrint();
        Check({row.retry, row.hint, row.interval, row.errorType, row.finalStatus, row.result, row.retrySlot},
              outcome, request, kStatusIn);
        EXPECT_EQ(row.unlisted, Printed(trace, "unknown kcq. retry false"));
        EXPECT_EQ(row.key >= 0x9 && row.key != 0xB, Printed(trace, "unknown sense code"));
        // Only a retry that leaves the group gives it up.
        EXPECT_EQ(row.result == kFatal ? GM_FOG_FAILED : GM_FOG_IN_SERVICE,
                  ReadNoFence(&paths_[0]->Group->FogState));
        if (row.result == kFatal) {
            EXPECT_EQ(paths_[row.retrySlot]->Group, paths_[0]->Group->Alternate);
        }
        EXPECT_EQ(!row.retry, Printed(trace, "retry not needed."));
    }
}

// The sense bytes are traced; bytes the device did not return show as FF.
TEST_F(InterpretErrorTest, SenseBytesTraced) {
    TestSrb full(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    full.Sense(0x3, 0x11, 0x04);
    RequestContext request = Request(0);
    Interpret(0, full.get(), &request);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Cdb 28, ScsiStat 02, SrbStatus 84, Sense 031104."));

    TestSrb none(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    Interpret(0, none.get(), &request);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "SrbStatus 04, Sense ffffff."));
}

// ---------------------------------------------------------------------------
// Sense data is read within what the device returned.

TEST_F(InterpretErrorTest, SenseReadOnlyWithinItsLength) {
    struct Row {
        const char* what;
        ULONG length;
        bool valid;
        bool nullBuffer;
        bool retry;
        ULONG hint;
        ULONG errorType;
    };
    // 29/00 in bytes 12 and 13 of the full data: taken only when both were
    // returned.  With 8 to 13 bytes the key is known but ASC and ASCQ are
    // not: a unit attention without them is "any other" (hint 1, soft).
    // Without valid sense the SRB status decides (error: hint 2, counted).
    const Row rows[] = {
        {"18 bytes", 18, true, false, true, GM_HINT_SAME_PATH, kSoft},
        {"14 bytes", 14, true, false, true, GM_HINT_SAME_PATH, kSoft},
        {"13 bytes", 13, true, false, true, GM_HINT_SAME_PATH, kSoft},
        {"8 bytes", 8, true, false, true, GM_HINT_SAME_PATH, kSoft},
        {"7 bytes", 7, true, false, true, GM_HINT_SAME_PATH_OPEN, kCounted},
        {"no bytes", 0, true, false, true, GM_HINT_SAME_PATH_OPEN, kCounted},
        {"not valid", 18, false, false, true, GM_HINT_SAME_PATH_OPEN, kCounted},
        {"no buffer", 18, true, true, true, GM_HINT_SAME_PATH_OPEN, kCounted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        paths_[0]->ErrorCount = 3;
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
        srb.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00, row.length, row.valid);
        if (row.nullBuffer)
            srb.srb.SenseInfoBuffer = NULL;
        RequestContext request = Request(0);
        Outcome outcome = Interpret(0, srb.get(), &request);
        EXPECT_EQ(row.retry, outcome.retry == TRUE);
        EXPECT_EQ(row.hint, request.RetryHint);
        EXPECT_EQ(row.errorType, request.ErrorType);
        // Only a power-on seen in full clears the path's errors.
        const bool cleared = row.length >= 14 && row.valid && !row.nullBuffer;
        EXPECT_EQ(cleared ? 0u : row.errorType == kCounted ? 4u : 3u, paths_[0]->ErrorCount);
    }
}

// ---------------------------------------------------------------------------
// Table 3: no valid sense data, by SRB status

struct SrbRow {
    UCHAR srbStatus, scsiStatus, cdb;
    NTSTATUS status;
    bool retry;
    ULONG hint, errorType, finalStatus, result, retrySlot;
};

const SrbRow kSrbRows[] = {
    // srb   scsi  cdb   status in                retry hint type final result slot
    {0x02, 0x00, 0x28, kStatusIn, true, 2, kSoft, kUnchanged, 0, 0},    // aborted
    {0x04, 0x02, 0x28, kStatusIn, true, 2, kCounted, kUnchanged, 0, 0}, // error
    {0x44, 0x02, 0x28, kStatusIn, true, 2, kCounted, kUnchanged, 0, 0}, // error, queue frozen
    {0x04, 0x18, 0x28, kStatusIn, false, 0, 0, kIoError, 0, 0},         // conflict, not reserved
    {0x06, 0x00, 0x28, kStatusIn, false, 0, 0, (ULONG)STATUS_INVALID_DEVICE_REQUEST, 0, 0},
    {0x07, 0x00, 0x28, kStatusIn, true, 4, kCounted, kUnchanged, kFatal, 1},         // invalid path id
    {0x08, 0x00, 0x28, kStatusIn, true, 4, kCounted, kUnchanged, kFatal, 1},         // no device
    {0x0A, 0x00, 0x28, kStatusIn, true, 4, kCounted, kUnchanged, kFatal, 1},         // selection timeout
    {0x20, 0x00, 0x28, kStatusIn, true, 4, kCounted, kUnchanged, kFatal, 1},         // invalid LUN
    {0x21, 0x00, 0x28, kStatusIn, true, 4, kCounted, kUnchanged, kFatal, 1},         // invalid target
    {0x09, 0x00, 0x28, kStatusIn, false, 0, 0, kUnchanged, 0, 0},                    // timeout
    {0x0B, 0x00, 0x28, kStatusIn, false, 0, 0, kUnchanged, 0, 0},                    // command timeout
    {0x0F, 0x00, 0x28, kStatusIn, true, 2, kCounted, kUnchanged, 0, 0},              // parity
    {0x13, 0x00, 0x28, kStatusIn, true, 2, kCounted, kUnchanged, 0, 0},              // bus free
    {0x14, 0x00, 0x28, kStatusIn, true, 2, kCounted, kUnchanged, 0, 0},              // phase sequence
    {0x16, 0x00, 0x28, kStatusIn, true, 2, kCounted, kUnchanged, 0, 0},              // flushed
    {0x11, 0x00, 0x28, kStatusIn, true, 5, kCounted, kUnchanged, kFatal, 2},         // no HBA
    {0x12, 0x00, 0x28, STATUS_BUFFER_OVERFLOW, true, 2, kCounted, kUnchanged, 0, 0}, // overrun
    {0x12, 0x00, 0x2A, STATUS_BUFFER_OVERFLOW, true, 2, kCounted, kUnchanged, 0, 0},
    {0x12, 0x00, 0x88, STATUS_BUFFER_OVERFLOW, true, 2, kCounted, kUnchanged, 0, 0},
    {0x12, 0x00, 0x8A, STATUS_BUFFER_OVERFLOW, true, 2, kCounted, kUnchanged, 0, 0},
    {0x12, 0x00, 0x12, STATUS_BUFFER_OVERFLOW, false, 0, 0, kUnchanged, 0, 0}, // INQUIRY
    {0x12, 0x00, 0x9E, kStatusIn, false, 0, 0, kUnchanged, 0, 0},              // READ CAPACITY(16)
    {0x12, 0x00, 0x28, kStatusIn, false, 0, 0, kUnchanged, 0, 0},              // READ, other status
    // Any other SRB status, by the request's status.
    {0x05, 0x00, 0x28, STATUS_BUFFER_OVERFLOW, true, 4, kCounted, kUnchanged, kFatal, 1},
    {0x05, 0x00, 0x28, STATUS_DEVICE_BUSY, true, 2, kCounted, kUnchanged, 0, 0},
    {0x01, 0x00, 0x28, STATUS_UNSUCCESSFUL, true, 2, kCounted, kUnchanged, 0, 0},
    {0x03, 0x00, 0x28, STATUS_DEVICE_DATA_ERROR, true, 2, kCounted, kUnchanged, 0, 0},
    {0x30, 0x00, 0x28, STATUS_DEVICE_NOT_READY, true, 2, kCounted, kUnchanged, 0, 0},
    {0x22, 0x00, 0x28, STATUS_IO_DEVICE_ERROR, true, 2, kCounted, kUnchanged, 0, 0},
    {0x23, 0x00, 0x28, STATUS_NO_SUCH_DEVICE, true, 4, kCounted, kUnchanged, kFatal, 1},
    {0x24, 0x00, 0x28, STATUS_DEVICE_NOT_CONNECTED, true, 4, kCounted, kUnchanged, kFatal, 1},
    {0x25, 0x00, 0x28, STATUS_DEVICE_DOES_NOT_EXIST, true, 4, kCounted, kUnchanged, kFatal, 1},
    {0x25, 0x00, 0x28, kPowerFailure, true, 4, kCounted, kUnchanged, kFatal, 1},
    {0x25, 0x00, 0x28, STATUS_ACCESS_DENIED, true, 2, kCounted, kUnchanged, 0, 0},
};

TEST_F(InterpretErrorTest, SrbStatusTable) {
    for (const SrbRow& row : kSrbRows) {
        char name[80];
        snprintf(name, sizeof(name), "srb %02X scsi %02X cdb %02X status %08X", row.srbStatus, row.scsiStatus,
                 row.cdb, (ULONG)row.status);
        SCOPED_TRACE(name);
        Reset();
        TestSrb srb(row.srbStatus, row.scsiStatus, row.cdb);
        RequestContext request = Request(0);
        Outcome outcome;
        outcome.status = row.status;
        outcome.interval = kIntervalIn;
        outcome.result = GmInterpretError(context_, paths_[0], NULL, srb.get(), &request, &outcome.status,
                                          &outcome.retry, &outcome.interval);
        std::string trace = simk::TakeDbgPrint();
        Check({row.retry, row.hint, kIntervalIn, row.errorType, row.finalStatus, row.result, row.retrySlot},
              outcome, request, row.status);
        // A failed overrun (status 0x80000005) is not traced as needing no retry.
        EXPECT_EQ(!row.retry && row.status != STATUS_BUFFER_OVERFLOW, Printed(trace, "retry not needed."));
        EXPECT_EQ(row.srbStatus == 0x12 && row.cdb == 0x12, Printed(trace, "SCSI Inquiry Failure: "));
        EXPECT_EQ(row.srbStatus == 0x12 && row.cdb == 0x9E, Printed(trace, "SCSI Read Capacity: "));
        EXPECT_EQ(row.srbStatus == 0x12 && row.retry, Printed(trace, "In Buffer Overrun condition"));
    }
}

// ---------------------------------------------------------------------------
// Table 1: no SRB, through MPIO's entry (no context: a retry is a new request)

TEST_F(InterpretErrorTest, NoSrbTableThroughMpioEntry) {
    struct Row {
        NTSTATUS status;
        bool retry;
        bool countsAgainstPath;
        bool controllerTrace; // hint 9 when the controller is unavailable
    };
    const Row rows[] = {
        {STATUS_DEVICE_BUSY, true, false, false},
        {STATUS_UNSUCCESSFUL, true, false, false},
        {STATUS_DEVICE_DATA_ERROR, true, false, false},
        {STATUS_NO_SUCH_DEVICE, true, true, true},
        {STATUS_DEVICE_NOT_CONNECTED, true, true, true},
        {STATUS_DEVICE_DOES_NOT_EXIST, true, true, true},
        {kPowerFailure, true, true, false},
        {STATUS_DEVICE_NOT_READY, true, false, true},
        {STATUS_IO_DEVICE_ERROR, true, false, true},
        {STATUS_BUFFER_OVERFLOW, false, false, false},
        {STATUS_INVALID_DEVICE_REQUEST, false, false, false},
        {STATUS_ACCESS_DENIED, false, false, false},
    };
    for (const Row& row : rows) {
        for (ULONG controllerState : {0u, (ULONG)GM_CONTROLLER_NODE_UNAVAILABLE}) {
            SCOPED_TRACE(std::to_string((ULONG)row.status) + " controller state " +
                         std::to_string(controllerState));
            Reset();
            paths_[0]->ControllerState = controllerState;
            // Enough old errors that a path row takes the path out of service.
            paths_[0]->ErrorCount = 6;
            KeQuerySystemTime(&paths_[0]->First_Error_Time);
            paths_[0]->First_Error_Time.QuadPart -= 6 * 10000000LL;
            Outcome outcome = InterpretAsMpio(0, NULL, row.status);
            std::string trace = simk::TakeDbgPrint();
            EXPECT_EQ(row.retry, outcome.retry == TRUE);
            EXPECT_EQ(0u, outcome.result);
            EXPECT_EQ(row.status, outcome.status);
            EXPECT_EQ(row.retry ? 10u : 0u, outcome.interval);
            EXPECT_TRUE(Printed(trace, "Srb==NULL"));
            EXPECT_EQ(row.retry, Printed(trace, "retry as new."));
            EXPECT_EQ(row.controllerTrace && controllerState != 0,
                      Printed(trace, "Controller with CONTROLLER_NODE_UNAVAILABLE state."));
            EXPECT_EQ(row.countsAgainstPath ? PathDead : PathOpen, State(0));
            EXPECT_EQ(row.countsAgainstPath ? 1u : 0u, CountEvents(MSG_PATH_DEAD));
            // The counter is kept by the retry path choice, which a new
            // request does not reach.
            EXPECT_EQ(6u, paths_[0]->ErrorCount);
        }
    }
}

// Through MPIO's entry with an SRB but no completion context: decided by the
// tables, retried as a new request after 10 seconds, nothing chosen.
TEST_F(InterpretErrorTest, WithoutContextRetriedAsNew) {
    disk_->IoSuspended = 1;
    TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    srb.Sense(SCSI_SENSE_NOT_READY, 0x04, 0x01); // 60 seconds with a context
    Outcome outcome = InterpretAsMpio(0, srb.get(), STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(outcome.retry);
    EXPECT_EQ(10u, outcome.interval);
    EXPECT_EQ(0u, outcome.result);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, outcome.status);
    EXPECT_EQ(0u, paths_[0]->SelectCount + paths_[1]->SelectCount + paths_[2]->SelectCount);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "retry as new."));

    // Not an EXECUTE_SCSI request: never retried.
    TestSrb other(SRB_STATUS_ERROR);
    other.srb.Function = 0x12;
    outcome = InterpretAsMpio(0, other.get(), STATUS_IO_DEVICE_ERROR);
    EXPECT_FALSE(outcome.retry);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, outcome.status);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Function 12, SrbStatus 04."));
}

// A path that does not hold its slot in its disk, a slot of 32 or more or
// one at NextPathNumber: the request ends with its status, nothing is read
// from beyond the slot array and nothing changes.
TEST_F(InterpretErrorTest, PathOutsideItsDiskIsNotInterpreted) {
    for (ULONG slot : {32u, 40u, kPaths, (ULONG)GM_NO_PATH}) {
        SCOPED_TRACE(slot);
        Reset();
        paths_[1]->PathNumber = slot;
        TestSrb srb(SRB_STATUS_NO_DEVICE);
        RequestContext request = Request(1);
        Outcome outcome = Interpret(1, srb.get(), &request);
        EXPECT_FALSE(outcome.retry);
        EXPECT_EQ(0u, outcome.result);
        EXPECT_EQ(STATUS_IO_DEVICE_ERROR, outcome.status);
        EXPECT_EQ(GM_REQUEST_SET, request.State);
        outcome = InterpretAsMpio(1, NULL, STATUS_NO_SUCH_DEVICE);
        EXPECT_FALSE(outcome.retry);
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmUpdateCounterAndState(context_, disk_, slot, GM_ERROR_COUNTED);
        KeReleaseSpinLock(&disk_->Lock, irql);
        EXPECT_EQ(0, ReadNoFence(&paths_[1]->ErrorTotal));
        paths_[1]->PathNumber = 1;
    }
    // No context and no path at all.
    BOOLEAN retry = TRUE;
    ULONG interval = 0;
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    EXPECT_EQ(0u, GmInterpretError(NULL, NULL, NULL, &status, &retry, &interval));
    EXPECT_FALSE(retry);
}

// ---------------------------------------------------------------------------
// Unit attentions

// Power on or reset: the path's errors are cleared and a Dead path the
// driver took out of service comes back; the request is retried on it at once.
TEST_F(InterpretErrorTest, PowerOnClearsErrorsAndBringsDeadPathBack) {
    struct Row {
        LONG state;
        ULONG mode;
        LONG stateAfter;
        size_t onlineEvents;
    };
    const Row rows[] = {
        {PathOpen, DD_PATH_MODE_NORMAL, PathOpen, 0},
        {PathDead, DD_PATH_MODE_NORMAL, PathOpen, 1},
        {PathDead, DD_PATH_MODE_MANUAL_OFFLINE, PathDead, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.state) + " mode " + std::to_string(row.mode));
        Reset();
        SetState(0, row.state);
        paths_[0]->PathMode = row.mode;
        paths_[0]->ErrorCount = 4;
        paths_[0]->First_Error_Time.QuadPart = simk::Now() - 10000000;
        simk::TakeDbgPrint();
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
        srb.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00);
        RequestContext request = Request(0);
        Outcome outcome = Interpret(0, srb.get(), &request);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_EQ(row.stateAfter, State(0));
        EXPECT_EQ(0u, paths_[0]->ErrorCount) << "a soft error does not count";
        EXPECT_EQ(0, paths_[0]->First_Error_Time.QuadPart);
        EXPECT_EQ(row.onlineEvents, CountEvents(MSG_PATH_ONLINE));
        EXPECT_TRUE(Printed(trace, "**WS1("));
        EXPECT_TRUE(Printed(trace, "ErrorCount 4, State " + std::to_string(row.state)));
        EXPECT_TRUE(Printed(trace, "**WS2("));
        ASSERT_TRUE(outcome.retry);
        EXPECT_EQ(0u, outcome.interval);
        EXPECT_EQ(0u, outcome.result);
        EXPECT_EQ(GM_HINT_SAME_PATH, request.RetryHint);
        EXPECT_EQ(0u, request.RetryPath) << "the same path, even while Dead";
        EXPECT_EQ(1u, request.RetryCount);
    }
}

// Reservations preempted (2A/03, 2A/05): the disk's reservation is gone;
// released (2A/04): the request fails but the disk's state is left to the
// reservation code.
TEST_F(InterpretErrorTest, ReservationLostUnitAttentions) {
    struct Row {
        UCHAR ascq;
        bool cleared;
        const char* trace;
    };
    const Row rows[] = {{0x03, true, "Preempted. I/O failed."},
                        {0x05, true, "Preempted. I/O failed."},
                        {0x04, false, "Reservation released. I/O failed."}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ascq);
        Reset();
        disk_->ReserveState = DD_RESERVE_SCSI3;
        disk_->ClusterKey = 0x1122334455667788ULL;
        disk_->ClusterKeySet = 1;
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
        srb.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x2A, row.ascq);
        RequestContext request = Request(2);
        Outcome outcome = Interpret(2, srb.get(), &request, STATUS_SUCCESS);
        EXPECT_FALSE(outcome.retry);
        EXPECT_EQ(STATUS_IO_DEVICE_ERROR, outcome.status);
        EXPECT_EQ(row.cleared ? DD_RESERVE_NONE : DD_RESERVE_SCSI3, (LONG)disk_->ReserveState);
        EXPECT_EQ(row.cleared ? 0ULL : 0x1122334455667788ULL, disk_->ClusterKey);
        EXPECT_EQ(row.cleared ? 0 : 1, disk_->ClusterKeySet);
        EXPECT_EQ(row.cleared ? 1 : 0, disk_->ReserveCleared);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_TRUE(Printed(trace, std::string("Path-2, Srb ")));
        EXPECT_TRUE(Printed(trace, std::string("AdsenseQ 00062a0") + (char)('0' + row.ascq) +
                                       ", SrbStatus 84, "
                                       "ScsiStatus 02. " +
                                       row.trace));
    }
}

// The array's access states changed: the host agent's event is set once per
// failing request, the path's port groups are read again at its next
// verification, and the request is retried.
TEST_F(InterpretErrorTest, AccessStateChangeTellsHostAgent) {
    KEVENT ndvm;
    KeInitializeEvent(&ndvm, NotificationEvent, FALSE);
    TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    srb.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06);
    RequestContext request = Request(1);

    Outcome outcome = Interpret(1, srb.get(), &request);
    EXPECT_TRUE(outcome.retry);
    EXPECT_EQ(254u, paths_[1]->PortGroupMarker);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "NDVM event is not referenced."));

    context_->NdvmEvent = &ndvm;
    paths_[1]->PortGroupMarker = 0;
    request = Request(1);
    outcome = Interpret(1, srb.get(), &request);
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(outcome.retry);
    EXPECT_EQ(GM_HINT_SAME_PATH_OPEN, request.RetryHint);
    EXPECT_EQ(GM_ERROR_SOFT, request.ErrorType);
    EXPECT_EQ(254u, paths_[1]->PortGroupMarker);
    EXPECT_EQ(1, KeReadStateEvent(&ndvm));
    EXPECT_TRUE(Printed(trace, "NDVM event generated."));
    EXPECT_TRUE(Printed(trace, "NDVM Event triggered."));
}

// ---------------------------------------------------------------------------
// Reservation conflicts

class ReservationConflictTest : public InterpretErrorTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InterpretErrorTest::SetUp());
        savedOsVersion_ = gOSVersion;
        gOSVersion = 1000;
    }
    void TearDown() override {
        gOSVersion = savedOsVersion_;
        InterpretErrorTest::TearDown();
    }
    Outcome Conflict(ULONG slot, PRequestContext request) {
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT);
        return Interpret(slot, srb.get(), request);
    }
    ULONG savedOsVersion_ = 0;
};

// A SCSI-3 reserved disk: a registered path first, another controller
// second, then the request fails and the disk's reservation is given up.
// The failing path's registration is cleared each time.
TEST_F(ReservationConflictTest, PersistentReservationSequence) {
    disk_->ReserveState = DD_RESERVE_SCSI3;
    disk_->ClusterKeySet = 1;
    disk_->ClusterKey = 0xABCD;
    for (ULONG slot = 0; slot < kPaths; slot++)
        paths_[slot]->Registered = 1;
    paths_[1]->Registered = 0; // not registered: skipped by hint 7

    RequestContext request = Request(0);
    Outcome first = Conflict(0, &request);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "First time I/O failures with RC, give HINT_RESERVED_PATH"));
    ASSERT_TRUE(first.retry);
    EXPECT_EQ(HINT_RESERVED_PATH, request.RetryHint);
    EXPECT_EQ(GM_ERROR_SOFT, request.ErrorType);
    EXPECT_EQ(2u, request.RetryPath);
    EXPECT_EQ(0u, first.interval);
    EXPECT_EQ(kFatal, first.result) << "the retry leaves the error path's group";
    EXPECT_EQ(0, paths_[0]->Registered);

    // MPIO sends it down slot 2 (the categorizer records it), where it
    // meets the conflict again.
    InterlockedExchange(&paths_[0]->Group->FogState, GM_FOG_IN_SERVICE);
    request.CurrentPath = paths_[2];
    request.State = GM_REQUEST_DISPATCHED_AGAIN;
    Outcome second = Conflict(2, &request);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "HINT_RESERVED_PATH failed"));
    ASSERT_TRUE(second.retry);
    EXPECT_EQ(HINT_DIFFERENT_CONTROLLER, request.RetryHint);
    EXPECT_EQ(3u, request.RetryPath) << "registered, untried, controller 2";
    EXPECT_EQ(0b101u, request.TriedPaths);
    EXPECT_EQ(0, paths_[2]->Registered);
    EXPECT_EQ(kFatal, second.result);
    EXPECT_EQ(paths_[3]->Group, paths_[2]->Group->Alternate);

    request.CurrentPath = paths_[3];
    Outcome third = Conflict(3, &request);
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, "HINT_DIFFERENT_CONTROLLER failed, clear flags"));
    EXPECT_TRUE(Printed(trace, "i/o failed."));
    EXPECT_TRUE(Printed(trace, "OSV 1000 scsi3 0"));
    EXPECT_FALSE(third.retry);
    EXPECT_EQ(0u, third.result);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, third.status);
    EXPECT_EQ(DD_RESERVE_NONE, (LONG)disk_->ReserveState);
    EXPECT_EQ(0u, disk_->ClusterKey);
    EXPECT_EQ(0, disk_->ClusterKeySet);
    EXPECT_EQ(1, disk_->ReserveCleared);
    EXPECT_EQ(0, paths_[3]->Registered);
}

TEST_F(ReservationConflictTest, ByReservationState) {
    struct Row {
        const char* what;
        ULONG reserveState;
        ULONG osVersion;
        UCHAR scsi3;
        ULONG errorSlot;
        bool retry;
        ULONG hint;
        ULONG retrySlot;
        ULONG finalStatus;
    };
    // Slot 2 is the SCSI-2 primary path: Open, so every retry of a SCSI-2
    // reserved disk goes there whatever the hint.  No registered path on the
    // SCSI-3 disk: hint 7 gives the error path back.
    const Row rows[] = {
        {"scsi-2 through another path", DD_RESERVE_SCSI2, 1000, 0, 0, true, GM_HINT_OTHER_PATH, 2,
         kUnchanged},
        {"scsi-2 through the primary", DD_RESERVE_SCSI2, 1000, 0, 2, true, GM_HINT_SAME_PATH_OPEN, 2,
         kUnchanged},
        {"scsi-3 on an old system", DD_RESERVE_SCSI3, 520, 0, 0, true, GM_HINT_OTHER_PATH, 1, kUnchanged},
        {"scsi-3 on an old system, scsi3 seen", DD_RESERVE_SCSI3, 520, 1, 0, true, HINT_RESERVED_PATH, 0,
         kUnchanged},
        {"scsi-3", DD_RESERVE_SCSI3, 600, 0, 0, true, HINT_RESERVED_PATH, 0, kUnchanged},
        {"not reserved", DD_RESERVE_NONE, 1000, 0, 0, false, 0, 0, kIoError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        disk_->ReserveState = row.reserveState;
        disk_->PrimaryPath = 2;
        gOSVersion = row.osVersion;
        context_->scsi3 = row.scsi3;
        RequestContext request = Request(row.errorSlot);
        Outcome outcome = Conflict(row.errorSlot, &request);
        EXPECT_EQ(row.retry, outcome.retry == TRUE);
        EXPECT_EQ(row.finalStatus == kUnchanged ? STATUS_IO_DEVICE_ERROR : (NTSTATUS)row.finalStatus,
                  outcome.status);
        if (!row.retry)
            continue;
        EXPECT_EQ(row.hint, request.RetryHint);
        EXPECT_EQ(row.retrySlot, request.RetryPath);
        EXPECT_EQ(GM_ERROR_SOFT, request.ErrorType);
        EXPECT_EQ(0u, outcome.interval);
    }
    context_->scsi3 = 0;
}

// A conflict on a SCSI-2-reserved disk through a path other than the
// primary, when the primary cannot take the retry: the retry goes elsewhere
// and the reservation failover is started, with a 10-second interval.
TEST_F(ReservationConflictTest, Scsi2RetryOffThePrimaryStartsFailover) {
    disk_->ReserveState = DD_RESERVE_SCSI2;
    disk_->PrimaryPath = 2;
    SetState(2, PathDead);
    simk::TakeDbgPrint();
    RequestContext request = Request(0);
    Outcome outcome = Conflict(0, &request);
    std::string trace = simk::TakeDbgPrint();
    ASSERT_TRUE(outcome.retry);
    EXPECT_EQ(GM_HINT_OTHER_PATH, request.RetryHint);
    EXPECT_EQ(1u, request.RetryPath);
    EXPECT_EQ(10u, outcome.interval);
    EXPECT_TRUE(Printed(trace, "failover started, set retry intrval to 10."));
    EXPECT_EQ(kFatal, outcome.result);

    // While the disk's I/O is suspended the interval is already 10 and the
    // failover trace is not written again.
    Reset();
    disk_->ReserveState = DD_RESERVE_SCSI2;
    disk_->PrimaryPath = 2;
    SetState(2, PathDead);
    disk_->IoSuspended = 1;
    simk::TakeDbgPrint();
    request = Request(0);
    outcome = Conflict(0, &request);
    trace = simk::TakeDbgPrint();
    EXPECT_EQ(10u, outcome.interval);
    EXPECT_TRUE(Printed(trace, "IO suspended, set retry intrval to 10."));
    EXPECT_FALSE(Printed(trace, "failover started"));
}

// The failover the retry decision starts on a SCSI-2-reserved disk whose
// primary path is Dead takes the error path out of service, unless the
// retry stays on it: a unit attention on the path the disk is moving to
// (the break of the reservation raises one there) leaves that path Open.
TEST_F(ReservationConflictTest, Scsi2FailoverKeepsTheRetryPathInService) {
    struct Row {
        const char* name;
        ULONG errorSlot;
        bool conflict; // else a unit attention (power on or reset)
        ULONG retrySlot;
        bool errorPathDead;
    } rows[] = {
        {"unit attention on the path the disk moves to", 1, false, 1, false},
        {"conflict off the primary", 0, true, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        disk_->ReserveState = DD_RESERVE_SCSI2;
        disk_->PrimaryPath = 2;
        SetState(2, PathDead);
        GmEventRingReset();
        simk::TakeDbgPrint();
        RequestContext request = Request(row.errorSlot);
        Outcome outcome;
        if (row.conflict) {
            outcome = Conflict(row.errorSlot, &request);
        } else {
            TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
            srb.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00);
            outcome = Interpret(row.errorSlot, srb.get(), &request);
        }
        const std::string trace = simk::TakeDbgPrint();
        ASSERT_TRUE(outcome.retry);
        EXPECT_EQ(row.retrySlot, request.RetryPath);
        EXPECT_EQ(10u, outcome.interval);
        EXPECT_TRUE(Printed(trace, "failover started, set retry intrval to 10."));
        EXPECT_EQ(row.errorPathDead ? PathDead : PathOpen, State(row.errorSlot));
        EXPECT_EQ(PathOpen, State(row.retrySlot));
        EXPECT_EQ(row.errorPathDead ? 1u : 0u, CountEvents(MSG_PATH_DEAD));
    }
}

// A SCSI-2 reservation keeps a request's retries on its Open primary path,
// so only the dead-path rule moves the disk.  A link that fails at once
// answers every attempt at once: such attempts are spaced so that the rule's
// count and interval are met together, well within MPIO's 64 retries, and
// the request then leaves the primary with the reservation failover
// started.  An attempt that took longer keeps its interval.
TEST_F(InterpretErrorTest, Scsi2PrimaryFailingAtOnceReachesTheDeadPathRule) {
    struct Row {
        const char* name;
        ULONG repeatError, repeatInterval;
        LONGLONG attemptMs; // how long each attempt takes to fail
        ULONG interval;     // between the primary's attempts
        ULONG attempts;     // until the request leaves the primary
    } rows[] = {
        {"defaults, at once", 5, 5, 0, 1, 6},
        {"long window, at once", 3, 30, 0, 10, 4},
        {"ten errors in a second, at once", 10, 1, 0, 1, 11},
        {"defaults, fast but not at once", 5, 5, 400, 1, 6},
        {"defaults, two seconds each", 5, 5, 2000, 0, 6},
    };
    constexpr ULONG kMpioRetries = 64;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        disk_->ReserveState = DD_RESERVE_SCSI2;
        disk_->PrimaryPath = 0;
        disk_->RepeatError = row.repeatError;
        disk_->RepeatInterval = row.repeatInterval;
        TestSrb srb(SRB_STATUS_SELECTION_TIMEOUT);
        RequestContext request = Request(0);
        const LONGLONG start = simk::Now();
        ULONG attempts = 0;
        Outcome outcome;
        while (attempts <= kMpioRetries) {
            attempts++;
            GmStartIoAccounting(paths_[0], srb.get(), &request);
            simk::AdvanceMs(row.attemptMs);
            outcome = Interpret(0, srb.get(), &request);
            ASSERT_TRUE(outcome.retry);
            if (request.RetryPath != 0)
                break;
            ASSERT_EQ(row.interval, outcome.interval) << "attempt " << attempts;
            simk::AdvanceMs((LONGLONG)outcome.interval * 1000);
        }
        EXPECT_EQ(row.attempts, attempts);
        EXPECT_GE((simk::Now() - start) / 10000000, (LONGLONG)row.repeatInterval);
        EXPECT_EQ(PathDead, State(0)) << "taken out of service by the rule";
        EXPECT_EQ(1u, CountEvents(MSG_PATH_DEAD));
        EXPECT_NE(0u, request.RetryPath);
        EXPECT_EQ(10u, outcome.interval);
        EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "failover started, set retry intrval to 10."));
    }
    // Only the SCSI-2 primary's transport failures are spaced: another
    // path's, or the primary's unit attention, retry at once.
    Reset();
    disk_->ReserveState = DD_RESERVE_SCSI2;
    disk_->PrimaryPath = 0;
    TestSrb unitAttention(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    unitAttention.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x3F, 0x01);
    RequestContext request = Request(0);
    GmStartIoAccounting(paths_[0], unitAttention.get(), &request);
    Outcome outcome = Interpret(0, unitAttention.get(), &request);
    EXPECT_TRUE(outcome.retry);
    EXPECT_EQ(0u, request.RetryPath);
    EXPECT_EQ(0u, outcome.interval);
    Reset();
    TestSrb timeout(SRB_STATUS_SELECTION_TIMEOUT);
    request = Request(0);
    GmStartIoAccounting(paths_[0], timeout.get(), &request);
    outcome = Interpret(0, timeout.get(), &request);
    EXPECT_TRUE(outcome.retry);
    EXPECT_EQ(0u, outcome.interval) << "no reservation";
}

// ---------------------------------------------------------------------------
// Bus reset

TEST_F(InterpretErrorTest, BusReset) {
    struct Row {
        const char* what;
        ULONG reserveState;
        ULONG retryCount;
        bool withContext;
        ULONG hint;
        ULONG errorType;
        bool cleared;
    };
    const Row rows[] = {
        {"scsi-2 reserved", DD_RESERVE_SCSI2, 0, true, GM_HINT_SAME_PATH_OPEN, kSoft, false},
        {"fourth retry", DD_RESERVE_NONE, 4, true, GM_HINT_OTHER_PATH, kCounted, false},
        {"third retry", DD_RESERVE_NONE, 3, true, GM_HINT_SAME_PATH, kCounted, true},
        {"no context", DD_RESERVE_NONE, 0, false, 0, kCounted, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        disk_->ReserveState = row.reserveState;
        disk_->PrimaryPath = 0;
        SetState(0, PathDead);
        paths_[0]->ErrorCount = 2;
        TestSrb srb(SRB_STATUS_BUS_RESET);
        RequestContext request = Request(0);
        request.RetryCount = row.retryCount;
        simk::TakeDbgPrint();
        Outcome outcome = Interpret(0, srb.get(), row.withContext ? &request : NULL);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_TRUE(outcome.retry);
        EXPECT_TRUE(Printed(trace, "RetryCount " + std::to_string(row.withContext ? row.retryCount : 0)));
        EXPECT_EQ(row.cleared, Printed(trace, "**BUS_RESET2("));
        EXPECT_EQ(row.cleared ? PathOpen : PathDead, State(0));
        if (!row.withContext)
            continue;
        EXPECT_EQ(row.hint, request.RetryHint);
        EXPECT_EQ(row.errorType, request.ErrorType);
        // Cleared, then this error counted.
        EXPECT_EQ(row.cleared ? 1u : row.errorType == kCounted ? 3u : 2u, paths_[0]->ErrorCount);
    }
}

// ---------------------------------------------------------------------------
// The retry decision

// Rows with interval 0 (and rows that set none, when MPIO passed 0) wait the
// disk's retry delay; rows with their own interval keep it.
TEST_F(InterpretErrorTest, RetryDelayFillsAnIntervalOfZero) {
    disk_->RetryDelay = 3;
    struct Row {
        UCHAR key, asc, ascq;
        ULONG interval;
    };
    const Row rows[] = {{0x2, 0x04, 0x01, 60}, {0x2, 0x04, 0x0C, 1}, {0x6, 0x2F, 0x00, 5},
                        {0x6, 0x29, 0x00, 3},  {0x6, 0x28, 0x00, 3}, {0x4, 0x3E, 0x02, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.asc));
        Reset();
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
        srb.Sense(row.key, row.asc, row.ascq);
        RequestContext request = Request(0);
        Outcome outcome = Interpret(0, srb.get(), &request);
        ASSERT_TRUE(outcome.retry);
        EXPECT_EQ(row.interval, outcome.interval);
    }
}

// While the disk's I/O is suspended every retry waits 10 seconds.
TEST_F(InterpretErrorTest, SuspendedIoStretchesInterval) {
    struct Row {
        UCHAR key, asc, ascq;
    };
    const Row rows[] = {
        {0x2, 0x04, 0x01}, {0x2, 0x04, 0x0C}, {0x6, 0x2F, 0x00}, {0x6, 0x29, 0x00}, {0x2, 0x04, 0x04}};
    for (bool suspended : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.asc) + "/" + std::to_string(row.ascq) +
                         (suspended ? " suspended" : ""));
            Reset();
            disk_->IoSuspended = suspended ? 1 : 0;
            TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
            srb.Sense(row.key, row.asc, row.ascq);
            RequestContext request = Request(0);
            Outcome outcome = Interpret(0, srb.get(), &request);
            ASSERT_TRUE(outcome.retry);
            if (suspended)
                EXPECT_EQ(10u, outcome.interval);
            else
                EXPECT_NE(10u, outcome.interval);
            EXPECT_EQ(suspended, Printed(simk::TakeDbgPrint(), "IO suspended, set retry intrval to 10."));
        }
    }
}

// No path left: the request fails with 0xC000009D and MPIO is told no path
// is left; on a model-2 disk whose error path has more than 100 errors the
// LUN is taken as disabled and MPIO is not told.
TEST_F(InterpretErrorTest, NoRetryPathLeft) {
    struct Row {
        ULONG model;
        ULONG errors;
        ULONG result;
        bool disabledTrace;
    };
    const Row rows[] = {{DD_MODEL_ZQM, 5, DSM_FATAL_ERROR_NO_PATH, false},
                        {DD_MODEL_ZQM, 100, DSM_FATAL_ERROR_NO_PATH, false},
                        {DD_MODEL_ZQM, 101, 0, true},
                        {DD_MODEL_KT58800, 500, DSM_FATAL_ERROR_NO_PATH, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.model) + " errors " + std::to_string(row.errors));
        Reset();
        disk_->ModelCode = row.model;
        // Hint 4, and every other path already tried: nothing to choose.
        paths_[0]->ErrorCount = row.errors - 1; // this error is counted too
        paths_[0]->First_Error_Time.QuadPart = simk::Now();
        TestSrb srb(SRB_STATUS_NO_DEVICE);
        RequestContext request = Request(0);
        request.TriedPaths = 0b1110;
        Outcome outcome = Interpret(0, srb.get(), &request);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_FALSE(outcome.retry);
        EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, outcome.status);
        EXPECT_EQ(row.result, outcome.result);
        EXPECT_EQ(GM_NO_PATH, request.RetryPath);
        EXPECT_EQ(0b1111u, request.TriedPaths);
        EXPECT_EQ(row.disabledTrace, Printed(trace, "**** LUN DISABLED."));
        EXPECT_TRUE(Printed(trace, ">>>> no path found."));
        EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&paths_[0]->Group->FogState));
    }
    disk_->ModelCode = DD_MODEL_ZQM;
}

// Retries on the same path are counted; past five, a request that is to go
// to another controller (and found none) is given up.  Another path starts
// the count again.
TEST_F(InterpretErrorTest, RetryCountPerPathIsBounded) {
    disk_->ReserveState = DD_RESERVE_SCSI3;
    ULONG savedOs = gOSVersion;
    gOSVersion = 1000;
    // Only slot 0 is Open: hint 9 finds no other controller and gives the
    // error path back.
    for (ULONG slot = 1; slot < kPaths; slot++)
        SetState(slot, PathDead);
    RequestContext request = Request(0);
    request.RetryHint = HINT_RESERVED_PATH; // the second conflict: hint 9
    for (ULONG round = 1; round <= 6; round++) {
        SCOPED_TRACE(round);
        request.RetryHint = HINT_RESERVED_PATH;
        TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT);
        Outcome outcome = Interpret(0, srb.get(), &request);
        EXPECT_EQ(round, request.RetryCount);
        EXPECT_EQ(round <= 5, outcome.retry == TRUE);
        EXPECT_EQ(0u, outcome.result) << "staying on the error path gives no group up";
        EXPECT_EQ(round > 5, Printed(simk::TakeDbgPrint(), "too many retries."));
    }
    EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&paths_[0]->Group->FogState));

    // Another path resets the count.
    SetState(1, PathOpen);
    request.RetryHint = 0;
    TestSrb srb(SRB_STATUS_NO_DEVICE);
    Outcome outcome = Interpret(0, srb.get(), &request);
    EXPECT_TRUE(outcome.retry);
    EXPECT_EQ(1u, request.RetryPath);
    EXPECT_EQ(0u, request.RetryCount);
    gOSVersion = savedOs;
}

// The context records the path this attempt really used and is marked as
// being retried.
TEST_F(InterpretErrorTest, ContextRecordsThePathUsed) {
    RequestContext request = Request(0);
    request.State = GM_REQUEST_DISPATCHED_AGAIN;
    request.RetryPath = 0;
    TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    srb.Sense(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00);
    Outcome outcome = Interpret(2, srb.get(), &request);
    EXPECT_FALSE(outcome.retry);
    EXPECT_EQ(paths_[2], request.CurrentPath);
    EXPECT_EQ(2u, request.RetryPath);
    EXPECT_EQ(GM_REQUEST_RETRYING, request.State);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "usedPath-0, SelectedPath-0, RealPath-2."));

    // A fresh request failing on its own path: nothing to record.
    request = Request(1);
    Interpret(1, srb.get(), &request);
    EXPECT_EQ(paths_[1], request.CurrentPath);
    EXPECT_EQ(GM_NO_PATH, request.RetryPath);
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "usedPath-"));
}

// A retry that leaves the error path with hint 3, 4, 5, 7 or 9 gives the
// error path's group up, with the retry path's group as its alternate;
// hints 1 and 2 never do.
TEST_F(InterpretErrorTest, RetryLeavingThePathGivesItsGroupUp) {
    struct Row {
        UCHAR srbStatus;
        ULONG retrySlot;
        bool fatal;
    };
    const Row rows[] = {{SRB_STATUS_PARITY_ERROR, 0, false}, // hint 2
                        {SRB_STATUS_NO_DEVICE, 1, true},     // hint 4
                        {SRB_STATUS_NO_HBA, 2, true}};       // hint 5
    for (const Row& row : rows) {
        SCOPED_TRACE(row.srbStatus);
        Reset();
        TestSrb srb(row.srbStatus);
        RequestContext request = Request(0);
        Outcome outcome = Interpret(0, srb.get(), &request);
        std::string trace = simk::TakeDbgPrint();
        EXPECT_TRUE(outcome.retry);
        EXPECT_EQ(row.retrySlot, request.RetryPath);
        EXPECT_EQ(row.fatal ? (ULONG)DSM_FATAL_ERROR : 0u, outcome.result);
        EXPECT_EQ(row.fatal ? GM_FOG_FAILED : GM_FOG_IN_SERVICE, ReadNoFence(&paths_[0]->Group->FogState));
        EXPECT_EQ(row.fatal ? paths_[row.retrySlot]->Group : nullptr, paths_[0]->Group->Alternate);
        EXPECT_EQ(GM_FOG_IN_SERVICE, ReadNoFence(&paths_[row.retrySlot]->Group->FogState));
        EXPECT_EQ(row.fatal, Printed(trace, "DSM_FATAL_ERROR"));
    }
}

// The failed attempt's accounting ends on the path it used, once: a request
// taken for a retry twice, or one never counted, changes nothing more.
TEST_F(InterpretErrorTest, FailedAttemptEndsItsAccounting) {
    TestSrb srb(SRB_STATUS_PARITY_ERROR);
    RequestContext requests[2] = {Request(0), Request(0)};
    for (RequestContext& request : requests)
        GmStartIoAccounting(paths_[0], srb.get(), &request);
    EXPECT_EQ(2, ReadNoFence(&paths_[0]->OutstandingCount));
    EXPECT_EQ(2, ReadNoFence(&paths_[0]->Group->OutstandingCount));
    ASSERT_TRUE(Interpret(0, srb.get(), &requests[0]).retry);
    EXPECT_EQ(1, ReadNoFence(&paths_[0]->OutstandingCount));
    EXPECT_EQ(1, ReadNoFence(&paths_[0]->Group->OutstandingCount));
    RequestContext uncounted = Request(0);
    ASSERT_TRUE(Interpret(0, srb.get(), &uncounted).retry);
    EXPECT_EQ(1, ReadNoFence(&paths_[0]->OutstandingCount)) << "another request's attempt stays counted";
    ASSERT_TRUE(Interpret(0, srb.get(), &requests[1]).retry);
    EXPECT_EQ(0, ReadNoFence(&paths_[0]->OutstandingCount));
    EXPECT_EQ(0, ReadNoFence(&paths_[0]->Group->OutstandingCount));
}

// A request that waits out its retry interval is not outstanding: the
// attempt's dispatch count on the disk and its adapter is closed with its
// accounting, and the retry's dispatch opens a new one.  A request that is
// not retried keeps its count for its completion to close.
TEST_F(InterpretErrorTest, RetriedAttemptLeavesTheOutstandingCounts) {
    struct Row {
        const char* name;
        UCHAR srbStatus;
        bool retry;
    } rows[] = {
        {"retried on its path", SRB_STATUS_PARITY_ERROR, true},
        {"retried on another path", SRB_STATUS_NO_DEVICE, true},
        {"not retried", SRB_STATUS_TIMEOUT, false},
    };
    auto active = [this]() {
        return std::vector<uint32_t>{disk_->Stats.active_read_io, disk_->Stats.active_read_sector,
                                     paths_[0]->Adapter->Stats.active_read_io,
                                     paths_[0]->Adapter->Stats.active_read_sector};
    };
    auto dispatch = [this](ULONG slot, RequestContext& request) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmCountRequestDispatch(disk_, slot, &request);
        KeReleaseSpinLock(&disk_->Lock, irql);
    };
    auto complete = [this](RequestContext& request) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmCountRequestCompletion(disk_, &request);
        KeReleaseSpinLock(&disk_->Lock, irql);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        ASSERT_NE(nullptr, paths_[0]->Adapter);
        ASSERT_EQ(std::vector<uint32_t>(4, 0), active());
        // Another read of 8 blocks stays outstanding on the same path all
        // along: a count taken down twice would show.
        TestSrb srb(row.srbStatus);
        RequestContext other = Request(0);
        RequestContext request = Request(0);
        for (RequestContext* r : {&other, &request}) {
            r->RequestClass = GM_CLASS_READ;
            r->TransferLength = 4096;
            dispatch(0, *r);
        }
        ASSERT_EQ((std::vector<uint32_t>{2, 16, 2, 16}), active());

        Outcome outcome = Interpret(0, srb.get(), &request);
        ASSERT_EQ(row.retry, outcome.retry == TRUE);
        if (!row.retry) {
            EXPECT_EQ((std::vector<uint32_t>{2, 16, 2, 16}), active()) << "the completion closes it";
            complete(request);
            EXPECT_EQ((std::vector<uint32_t>{1, 8, 1, 8}), active());
            complete(other);
            continue;
        }
        EXPECT_EQ((std::vector<uint32_t>{1, 8, 1, 8}), active()) << "while the retry waits";
        EXPECT_EQ(0, request.DispatchCounted);
        // The retry goes out and completes: counted once each way.
        dispatch(request.RetryPath, request);
        EXPECT_EQ(2u, disk_->Stats.active_read_io);
        complete(request);
        complete(request);
        EXPECT_EQ((std::vector<uint32_t>{1, 8, 1, 8}), active());
        complete(other);
        EXPECT_EQ(std::vector<uint32_t>(4, 0), active());
    }
}

// ---------------------------------------------------------------------------
// The dead-path rule and the error counter

// GmUpdateCounterAndState per error type.
TEST_F(InterpretErrorTest, CounterByErrorType) {
    struct Row {
        ULONG type;
        ULONG errorCount, class1, class3, sinceSelect;
    };
    const Row rows[] = {
        {GM_ERROR_SOFT, 0, 1, 0, 0}, {GM_ERROR_COUNTED, 1, 0, 0, 1}, {GM_ERROR_OTHER, 0, 0, 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        Reset();
        PPathInfo path = paths_[1];
        path->ErrorClass1Count = path->ErrorClass3Count = 0;
        InterlockedExchange(&path->ErrorTotal, 0);
        InterlockedExchange(&path->Adapter->ErrorCount, 0);
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmUpdateCounterAndState(context_, disk_, 1, row.type);
        KeReleaseSpinLock(&disk_->Lock, irql);
        EXPECT_EQ(1, ReadNoFence(&path->ErrorTotal));
        EXPECT_EQ(1, ReadNoFence(&path->Adapter->ErrorCount));
        EXPECT_EQ(row.errorCount, path->ErrorCount);
        EXPECT_EQ(row.class1, path->ErrorClass1Count);
        EXPECT_EQ(row.class3, path->ErrorClass3Count);
        EXPECT_EQ(row.sinceSelect, path->ErrorSinceSelect);
        EXPECT_EQ(row.type == GM_ERROR_COUNTED ? simk::Now() : 0, path->First_Error_Time.QuadPart);
        EXPECT_EQ(row.type == GM_ERROR_COUNTED,
                  Printed(simk::TakeDbgPrint(), "ErrorCount=1, First_Error_Time="));
    }
}

// With RepeatError 5 and RepeatInterval 5: the sixth counted error takes an
// Open path out of service only once its first error is 5 whole seconds old;
// the fifth never does.
TEST_F(InterpretErrorTest, DeadPathRuleOnTheClock) {
    auto count = [this](ULONG slot) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmUpdateCounterAndState(context_, disk_, slot, GM_ERROR_COUNTED);
        KeReleaseSpinLock(&disk_->Lock, irql);
    };
    paths_[2]->SelectCount = 7;
    paths_[3]->SelectCount = 4;
    const LONGLONG first = simk::Now();
    for (int i = 0; i < 4; i++)
        count(1);
    simk::Advance(60 * 10000000LL);
    count(1);
    EXPECT_EQ(PathOpen, State(1)) << "the fifth error never takes a path out";
    EXPECT_EQ(first, paths_[1]->First_Error_Time.QuadPart);
    count(1);
    EXPECT_EQ(PathDead, State(1)) << "the sixth, with the first a minute old";

    Reset();
    const LONGLONG start = simk::Now();
    for (int i = 0; i < 6; i++)
        count(1);
    EXPECT_EQ(PathOpen, State(1)) << "a burst within the window";
    simk::Advance(5 * 10000000LL - 1); // 4.9999999 s: 4 whole seconds
    count(1);
    EXPECT_EQ(PathOpen, State(1));
    EXPECT_EQ(0u, CountEvents(MSG_PATH_DEAD));
    simk::Advance(1);
    count(1);
    EXPECT_EQ(PathDead, State(1));
    EXPECT_EQ(start, paths_[1]->First_Error_Time.QuadPart);
    EXPECT_EQ(8u, paths_[1]->ErrorCount);
    EXPECT_EQ(11u, paths_[1]->DeathSelectTotal) << "the disk's selections when it died";
    EXPECT_EQ(1u, CountEvents(MSG_PATH_DEAD));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Path-1 removed from service, ErrorCount=8, elapsedtime=5"));
    // A Dead path is not taken out again.
    count(1);
    EXPECT_EQ(1u, CountEvents(MSG_PATH_DEAD));
}

// The same rule for the rows that count against the path, soft ones
// included, before the retry path is chosen; soft rows that do not count
// against the path leave it Open.
TEST_F(InterpretErrorTest, DeadPathRuleForPathRows) {
    struct Row {
        UCHAR key, asc, ascq;
        bool countsAgainstPath;
    };
    const Row rows[] = {{0x6, 0x2F, 0x00, true}, {0x6, 0x2A, 0x06, true},  {0x6, 0x2A, 0x07, true},
                        {0x6, 0x28, 0x00, true}, {0x2, 0x04, 0x01, false}, {0xB, 0x82, 0x01, false}};
    for (LONGLONG age : {5 * 10000000LL - 1, 5 * 10000000LL}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.asc) + "/" + std::to_string(row.ascq) + " age " +
                         std::to_string(age));
            Reset();
            paths_[0]->ErrorCount = 6;
            paths_[0]->First_Error_Time.QuadPart = simk::Now() - age;
            TestSrb srb(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
            srb.Sense(row.key, row.asc, row.ascq);
            RequestContext request = Request(0);
            Outcome outcome = Interpret(0, srb.get(), &request);
            const bool dead = row.countsAgainstPath && age >= 5 * 10000000LL;
            EXPECT_EQ(dead ? PathDead : PathOpen, State(0));
            EXPECT_EQ(dead ? 1u : 0u, CountEvents(MSG_PATH_DEAD));
            EXPECT_EQ(dead, Printed(simk::TakeDbgPrint(),
                                    "fatal error, Set to DEAD, Errorcount=6, elapsedtime=5."));
            EXPECT_TRUE(outcome.retry);
            // A Dead error path is not retried on with hint 2: it moves on.
            if (dead && row.asc != 0x28) {
                EXPECT_NE(0u, request.RetryPath);
            }
        }
    }
}

// On MPIO's completion road, at dispatch level: the interpretation waits for
// nothing (the verifier stops a wait) and asks for no memory (every
// allocation would fail and be counted).
TEST_F(InterpretErrorTest, RunsAtDispatchLevelWithoutAllocating) {
    KEVENT ndvm;
    KeInitializeEvent(&ndvm, NotificationEvent, FALSE);
    context_->NdvmEvent = &ndvm;
    SetState(3, PathDead);
    paths_[1]->ErrorCount = 6;
    paths_[1]->First_Error_Time.QuadPart = simk::Now() - 6 * 10000000LL;
    simk::FailNextAllocations(1000);
    const size_t failedBefore = simk::InjectedFailures();
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    TestSrb powerOn(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    powerOn.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00);
    RequestContext request = Request(3);
    Outcome back = Interpret(3, powerOn.get(), &request);
    TestSrb noDevice(SRB_STATUS_NO_DEVICE);
    request = Request(1);
    Outcome away = Interpret(1, noDevice.get(), &request);
    TestSrb accessChanged(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
    accessChanged.Sense(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06);
    request = Request(2);
    Outcome told = Interpret(2, accessChanged.get(), &request);
    KeLowerIrql(irql);
    simk::ClearAllocationFaults();
    EXPECT_EQ(failedBefore, simk::InjectedFailures());
    EXPECT_TRUE(back.retry);
    EXPECT_EQ(PathOpen, State(3));
    EXPECT_EQ((ULONG)DSM_FATAL_ERROR, away.result);
    EXPECT_EQ(PathDead, State(1)) << "taken out of service by the dead-path rule";
    EXPECT_TRUE(told.retry);
    EXPECT_EQ(1, KeReadStateEvent(&ndvm));
}

} // namespace
} // namespace interpret_test

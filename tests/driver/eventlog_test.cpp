// The event log: each event kept in the in-memory ring and written as an
// error-log packet by the writer on the worker pool, read back from the
// machine's error log and rendered through the driver's message table; and
// the disk's resume timer, whose DPC this build runs without a resume road,
// and which unload cancels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iosuspend.h"
#include "topology_fixture.h"

namespace topology_test {
namespace {

using driver_test::Printed;

class EventLogTest : public TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        Claimed c = Claim("KV0000000042", Address(1, 0, 0, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        disk_ = c.disk;
        path_ = c.path;
        GmEventRingReset();
        simk::TakeDbgPrint();
    }

    PMPDISK disk_ = NULL;
    PPathInfo path_ = NULL;
};

// The strings of each id, from %2 on, the stamp left out and the raiser's
// text last.
TEST_F(EventLogTest, StringsOfEachId) {
    struct Row {
        NTSTATUS id;
        bool adapter; // the record is the adapter, not the disk
        ULONG value;
        std::vector<std::string> strings;
    };
    const Row rows[] = {
        {MSG_MPDISK_CREATED, false, 0, {"0", "KV0000000042", "text 7"}},
        {MSG_MPDISK_DISK_NUMBER, false, 12, {"[KV0000000042][0]", "12", "text 7"}},
        {MSG_PATH_ADDED, false, 3, {"3", "[KV0000000042][0]", "text 7"}},
        {MSG_PATH_REMOVED_BY_MPIO, false, 3, {"3", "[KV0000000042][0]", "text 7"}},
        {MSG_PATH_ONLINE, false, 4, {"[KV0000000042][0]", "4", "text 7"}},
        {(NTSTATUS)0x40070009, false, 4, {"[KV0000000042][0]", "4", "text 7"}},
        {(NTSTATUS)0x4007000A, false, 4, {"[KV0000000042][0]", "4", "text 7"}},
        {MSG_PATH_OFFLINE, false, 5, {"[KV0000000042][0]", "5", "text 7"}},
        {MSG_PATH_DEAD, false, 5, {"[KV0000000042][0]", "5", "text 7"}},
        {(NTSTATUS)0x80070010, false, 5, {"[KV0000000042][0]", "5", "text 7"}},
        {MSG_ADAPTER_ONLINE, true, 0, {"SCSI Port 1", "text 7"}},
        {MSG_ADAPTER_OFFLINE, true, 0, {"SCSI Port 1", "text 7"}},
        {MSG_MPDISK_RESERVED, false, 2, {"[KV0000000042][0]", "2", "text 7"}},
        {MSG_MPDISK_RELEASED, false, 0, {"[KV0000000042][0]", "text 7"}},
        {MSG_PATH_REGISTERED, false, 2, {"[KV0000000042][0]", "2", "text 7"}},
        {MSG_RESERVATION_CLEARED, false, 0, {"[KV0000000042][0]", "text 7"}},
        {MSG_MAX_PATHS_EXCEEDED, false, 0, {"[KV0000000042][0]", "text 7"}},
        {MSG_RESERVATION_PREEMPTED, false, 0, {"[KV0000000042][0]", "text 7"}},
        {MSG_MPDISK_REMOVED, false, 0, {"[KV0000000042][0]", "text 7"}},
    };
    ULONG line = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string((ULONG)row.id));
        PVOID record = row.adapter ? (PVOID)path_->Adapter : (PVOID)disk_;
        // Without an event-log context no packet is queued.
        EXPECT_FALSE(GmEventLog(context_, row.id, record, row.value, NULL, line, "text %d", 7));
        std::vector<GM_EVENT_RECORD> events = Events();
        ASSERT_FALSE(events.empty());
        const GM_EVENT_RECORD& event = events.back();
        EXPECT_EQ(row.id, event.Id);
        EXPECT_EQ(record, event.Record);
        EXPECT_EQ(row.value, event.Value);
        EXPECT_EQ(line, event.Line);
        EXPECT_EQ(row.strings, Strings(event));
        line++;
    }
    EXPECT_EQ(ARRAYSIZE(rows), GmEventRingCount());
}

TEST_F(EventLogTest, WithoutFormatTheTextIsEmpty) {
    GmEventLog(context_, MSG_PATH_ADDED, disk_, 0, NULL, 1, NULL);
    ASSERT_EQ(1u, GmEventRingCount());
    EXPECT_EQ((std::vector<std::string>{"0", "[KV0000000042][0]", ""}), Strings(Events()[0]));
}

TEST_F(EventLogTest, WithoutContextOrRecordNothingIsKept) {
    EXPECT_FALSE(GmEventLog(NULL, MSG_PATH_ADDED, disk_, 0, NULL, 1, NULL));
    EXPECT_FALSE(GmEventLog(context_, MSG_PATH_ADDED, NULL, 0, NULL, 1, NULL));
    EXPECT_EQ(0u, GmEventRingCount());
    std::string trace = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(trace, "GmEventLog, invalid parameter")) << trace;
}

// The strings of one event, the stamp among them, stay within 255
// characters: the text gets what is left.
TEST_F(EventLogTest, StringsStayWithinTheirBudget) {
    std::string serial(63, 'Q');
    Claimed c = Claim(serial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, c.status);
    GmEventRingReset();
    std::string text(400, 't');
    GmEventLog(context_, MSG_PATH_DEAD, c.disk, 31, NULL, 1, "%s", text.c_str());
    std::vector<std::string> strings = Strings(Events()[0]);
    ASSERT_EQ(3u, strings.size());
    EXPECT_EQ("[" + serial + "][1]", strings[0]);
    EXPECT_EQ("31", strings[1]);
    const size_t stamp = std::string(" [01/26 10:04:05 ] #1").size();
    EXPECT_EQ(255u, strings[0].size() + strings[1].size() + stamp + strings[2].size());
    EXPECT_EQ(std::string(255 - 68 - 2 - stamp, 't'), strings[2]);
}

// The ring keeps the newest events, oldest first.
TEST_F(EventLogTest, RingKeepsTheNewest) {
    for (ULONG i = 0; i < GM_EVENT_RING_SIZE + 5; i++)
        GmEventLog(context_, MSG_PATH_ADDED, disk_, i, NULL, i, NULL);
    EXPECT_EQ(GM_EVENT_RING_SIZE, GmEventRingCount());
    std::vector<GM_EVENT_RECORD> events = Events();
    EXPECT_EQ(5u, events.front().Value);
    EXPECT_EQ(6u, events.front().Sequence);
    EXPECT_EQ(GM_EVENT_RING_SIZE + 4, events.back().Value);
    GM_EVENT_RECORD past;
    EXPECT_FALSE(GmEventRingRead(GM_EVENT_RING_SIZE, &past));
    GmEventRingReset();
    EXPECT_EQ(0u, GmEventRingCount());
}

// ---------------------------------------------------------------------------
// The resume timer

LARGE_INTEGER InSeconds(LONGLONG seconds) {
    LARGE_INTEGER due;
    due.QuadPart = -seconds * 10000000;
    return due;
}

void Arm(PMPDISK disk, LONGLONG seconds) {
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->ResumeTimerArmed = 1;
    disk->ResumeRunCount = 0;
    KeSetTimer(&disk->ResumeTimer, InSeconds(seconds), &disk->ResumeDpc);
    KeReleaseSpinLock(&disk->Lock, irql);
}

// Without a resume road the DPC keeps its books and says so; a suspended
// disk stays suspended.
TEST_F(EventLogTest, ResumeDpcRunsOnTheVirtualClock) {
    disk_->IoSuspended = 1;
    Arm(disk_, 5);
    simk::AdvanceMs(4999);
    EXPECT_EQ(0u, disk_->ResumeRunCount);
    simk::AdvanceMs(1);
    simk::Settle();
    EXPECT_EQ(1u, disk_->ResumeRunCount);
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
    EXPECT_EQ(1, disk_->IoSuspended);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmResumeIODpc: MPD-000-KV0000000042, IO still suspended"));

    disk_->IoSuspended = 0;
    Arm(disk_, 5);
    simk::AdvanceMs(5000);
    simk::Settle();
    EXPECT_EQ(1u, disk_->ResumeRunCount);
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmResumeIODpc: MPD-000-KV0000000042, IO not suspended."));
}

// Unload frees every record; a disk's armed timer is cancelled first (a
// queued timer in freed memory stops the machine).
TEST_F(EventLogTest, FreeingTheContextCancelsArmedTimers) {
    Claimed other = Claim("KV0000000043", Address(1, 0, 0, 1));
    ASSERT_EQ(STATUS_SUCCESS, other.status);
    ASSERT_NO_FATAL_FAILURE(Remove(other.path)); // a removed disk is freed too
    Arm(disk_, 5);
    Arm(other.disk, 7);
    GmFreeDsmContext(context_);
    context_ = NULL;
    EXPECT_EQ("", simk::LeakReport());
    simk::AdvanceMs(10000);
    simk::Settle();
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "GmResumeIODpc"));
}

// The host agent's event references are released with the context.
TEST_F(TopologyTest, FreeingTheContextReleasesEventReferences) {
    HANDLE handle = NULL;
    ASSERT_EQ(STATUS_SUCCESS, simk::CreateEventHandle(NotificationEvent, false, u"", &handle));
    PVOID event = NULL;
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                        KernelMode, &event, NULL));
    context_->DeviceChangeEvent = (PKEVENT)event;
    ObReferenceObject(event);
    context_->NdvmEvent = (PKEVENT)event;
    ZwClose(handle);
    GmFreeDsmContext(context_);
    context_ = NULL;
    EXPECT_EQ("", simk::LeakReport());
}

} // namespace
} // namespace topology_test

// The event log: each event kept in the in-memory ring and written as an
// error-log packet by the writer on the worker pool, read back from the
// machine's error log and rendered through the driver's message table; and
// the disk's resume timer, whose DPC this build runs without a resume road,
// and which unload cancels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "entry.h"
#include "iosuspend.h"
#include "mpio_fixture.h"
#include "msgtable.h"
#include "topology_fixture.h"
#include "worker.h"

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
// Packets: what reaches the machine's error log

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text)
        narrow += c < 0x80 ? (char)c : '?';
    return narrow;
}

std::vector<std::string> PacketStrings(const simk::ErrorLogRecord& record) {
    std::vector<std::string> strings;
    for (const std::u16string& text : record.strings)
        strings.push_back(Narrow(text));
    return strings;
}

std::vector<ULONG> PacketDump(const simk::ErrorLogRecord& record) {
    std::vector<ULONG> values(record.dumpData.size() / sizeof(ULONG));
    if (!values.empty())
        std::memcpy(values.data(), record.dumpData.data(), values.size() * sizeof(ULONG));
    return values;
}

// The size the driver asked for: the fixed part with the dump values (at
// least the packet record), then 2 x length + 2 bytes per string.
size_t PacketSize(const simk::ErrorLogRecord& record) {
    size_t size = std::max<size_t>(sizeof(IO_ERROR_LOG_PACKET), 44 + record.dumpData.size());
    for (const std::u16string& text : record.strings)
        size += 2 * text.size() + 2;
    return size;
}

// The record as the event log shows it: its message with %1 the driver's
// name and %2 onward the packet's strings.
std::string Rendered(const simk::ErrorLogRecord& record) {
    std::vector<PCWSTR> strings;
    for (const std::u16string& text : record.strings)
        strings.push_back(text.c_str());
    WCHAR buffer[512];
    ULONG length = 0;
    EXPECT_EQ(STATUS_SUCCESS, GmRenderMessage((ULONG)record.errorCode, record.source.c_str(), strings.data(),
                                              (ULONG)strings.size(), buffer, ARRAYSIZE(buffer), &length));
    return Narrow(std::u16string(buffer, length));
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// The stamp of an event raised at line 100 at the virtual clock's start.
const std::string kStamp = " [01/26 10:04:05 ] #100";

std::string WithStamp(std::string text) {
    size_t at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, kStamp);
    return text;
}

NTSTATUS BareEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

// A driver object to log for, the event-log context and the worker pool
// beside the topology; one disk with one path on port 1.
class EventPacketTest : public TopologyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TopologyTest::SetUp());
        SetTraceFlags(kTopologyTraces | DL_IO_ERR);
        Claimed c = Claim("KV0000000042", Address(1, 0, 0, 0));
        ASSERT_EQ(STATUS_SUCCESS, c.status);
        disk_ = c.disk;
        path_ = c.path;
        // The log starts after the claim: each test sees its own packets and
        // the writer not yet queued.
        ASSERT_EQ(STATUS_SUCCESS, simk::LoadDriver(u"OstrelDSM", BareEntry, &driver_));
        context_->DriverObject = driver_;
        ASSERT_EQ(STATUS_SUCCESS, GmCreateEventLogContext(context_));
        log_ = static_cast<PGM_EVENTLOG_CONTEXT>(context_->EventLogContext);
        ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
        GmEventRingReset();
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        GmStopThreadQueue();
        if (context_ != NULL) {
            GmFreeEventLogContext(context_);
            context_->DriverObject = NULL;
        }
        if (driver_ != NULL)
            simk::UnloadDriver(driver_);
        simk::TakeErrorLog();
        TopologyTest::TearDown();
    }

    // What the writer has handed to the system once everything settled.
    static std::vector<simk::ErrorLogRecord> Written() {
        simk::Settle();
        return simk::TakeErrorLog();
    }

    // Raises at dispatch level under the disk's lock, as most raisers do.
    BOOLEAN RaiseLocked(NTSTATUS id, ULONG value, PCSTR text) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        BOOLEAN queued = GmEventLog(context_, id, disk_, value, NULL, 100, text);
        KeReleaseSpinLock(&disk_->Lock, irql);
        return queued;
    }

    PDRIVER_OBJECT driver_ = NULL;
    PGM_EVENTLOG_CONTEXT log_ = NULL;
    PMPDISK disk_ = NULL;
    PPathInfo path_ = NULL;
};

// Each id as the event log shows it.  The raiser's text is the last string,
// which only the removal's message names.
TEST_F(EventPacketTest, RenderedThroughTheMessageTable) {
    struct Row {
        NTSTATUS id;
        bool adapter;
        ULONG value;
        const char* text; // '@' stands for the stamp
    };
    const Row rows[] = {
        {MSG_MPDISK_CREATED, false, 0, "Multipath device 0 created, identifier KV0000000042. @\r\n"},
        {MSG_MPDISK_DISK_NUMBER, false, 12,
         "Multipath device [KV0000000042][0] was assigned disk number 12 by Windows. @\r\n"},
        {MSG_MPDISK_REMOVED, false, 0, "Multipath device [KV0000000042][0] removed. text 7\r\n"},
        {MSG_PATH_ADDED, false, 0, "Path 0 added to multipath device [KV0000000042][0]. @\r\n"},
        {MSG_PATH_REMOVED_BY_MPIO, false, 0,
         "Path 0 removed from multipath device [KV0000000042][0] by MPIO. @\r\n"},
        {(NTSTATUS)0x40070006, false, 0, "MPDISK [KV0000000042][0] path 0 online by driver. @\r\n"},
        {(NTSTATUS)0x40070007, false, 0, "MPDISK [KV0000000042][0] path 0 online by ostrelsrv. @\r\n"},
        {(NTSTATUS)0x40070008, false, 0, "MPDISK [KV0000000042][0] path 0 online by ostrel. @\r\n"},
        {(NTSTATUS)0x40070009, false, 0, "MPDISK [KV0000000042][0] path 0 online by lanecheck. @\r\n"},
        {(NTSTATUS)0x4007000A, false, 0,
         "MPDISK [KV0000000042][0] path 0 online by unknown application. @\r\n"},
        {(NTSTATUS)0x8007000B, false, 0, "MPDISK [KV0000000042][0] path 0 offline by driver. @\r\n"},
        {(NTSTATUS)0x8007000C, false, 0, "MPDISK [KV0000000042][0] path 0 offline by ostrelsrv. @\r\n"},
        {(NTSTATUS)0x8007000D, false, 0, "MPDISK [KV0000000042][0] path 0 offline by ostrel. @\r\n"},
        {(NTSTATUS)0x8007000E, false, 0, "MPDISK [KV0000000042][0] path 0 offline by lanecheck. @\r\n"},
        {(NTSTATUS)0x8007000F, false, 0, "MPDISK [KV0000000042][0] path 0 set to dead by driver. @\r\n"},
        {(NTSTATUS)0x80070010, false, 0, "MPDISK [KV0000000042][0] path 0 set to dead by ostrelsrv. @\r\n"},
        {MSG_ADAPTER_ONLINE, true, 0, "Adapter SCSI Port 1 set to online. @\r\n"},
        {MSG_ADAPTER_OFFLINE, true, 0, "Adapter SCSI Port 1 set to offline. @\r\n"},
        {MSG_MPDISK_RESERVED, false, 0, "MPDISK [KV0000000042][0] reserved through path 0. @\r\n"},
        {MSG_MPDISK_RELEASED, false, 0, "MPDISK [KV0000000042][0] released. @\r\n"},
        {MSG_PATH_REGISTERED, false, 0, "MPDISK [KV0000000042][0] path 0 registered. @\r\n"},
        {MSG_RESERVATION_CLEARED, false, 0, "MPDISK [KV0000000042][0] reservation cleared. @\r\n"},
        {MSG_RESERVATION_PREEMPTED, false, 0, "MPDISK [KV0000000042][0] reservation preempted. @\r\n\r\n"},
        {MSG_MAX_PATHS_EXCEEDED, false, 0, "Multipath device [KV0000000042][0] exceeded max paths @\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string((ULONG)row.id));
        PVOID record = row.adapter ? (PVOID)path_->Adapter : (PVOID)disk_;
        EXPECT_TRUE(GmEventLog(context_, row.id, record, row.value, NULL, 100, "text %d", 7));
        std::vector<simk::ErrorLogRecord> log = Written();
        ASSERT_EQ(1u, log.size());
        const simk::ErrorLogRecord& written = log[0];
        EXPECT_EQ(u"OstrelDSM", written.source);
        EXPECT_EQ(u"", written.device);
        EXPECT_EQ(row.id, written.errorCode);
        EXPECT_EQ(0, written.majorFunctionCode);
        EXPECT_EQ(0, written.retryCount);
        EXPECT_EQ(STATUS_SUCCESS, written.finalStatus);
        // The queue link is cleared before the packet is written.
        EXPECT_EQ(0u, written.sequenceNumber);
        EXPECT_EQ(0u, written.ioControlCode);
        EXPECT_EQ(0, written.deviceOffset);
        EXPECT_EQ(WithStamp(row.text), Rendered(written));
    }
}

// The strings from %2 on (the stamp before the raiser's text) and the dump
// values of each id, byte-packed counts included.
TEST_F(EventPacketTest, StringsAndDumpDataOfEachId) {
    BringOnline(path_);
    disk_->ModelCode = DD_MODEL_ZQM;
    disk_->PreferredControllerKnown = 1;
    disk_->PreferredController = 0x0102; // the low byte is kept
    path_->ControllerNumber = 3;
    path_->ErrorCount = 300; // held at 255 in its byte
    const ULONG adapter = (ULONG)path_->AdapterIndex;
    const ULONG extra[1] = {77};
    const ULONG modified[1] = {5};
    const ULONG key[2] = {0x11223344, 0x55667788};
    const std::string tag = "[KV0000000042][0]";

    struct Row {
        NTSTATUS id;
        bool adapter;
        ULONG value;
        const ULONG* dump; // the raiser's values
        std::vector<std::string> strings;
        std::vector<ULONG> values;
    };
    const Row rows[] = {
        {MSG_MPDISK_CREATED, false, 0, NULL, {"0", "KV0000000042", kStamp, "x"}, {DD_MODEL_ZQM}},
        {MSG_MPDISK_DISK_NUMBER, false, 12, NULL, {tag, "12", kStamp, "x"}, {0}},
        {MSG_MPDISK_REMOVED, false, 0, NULL, {tag, kStamp, "x"}, {0}},
        {MSG_PATH_ADDED, false, 0, NULL, {"0", tag, kStamp, "x"}, {0x01000000, 0x00000101, 0x00030201}},
        {MSG_PATH_REMOVED_BY_MPIO, false, 0, NULL, {"0", tag, kStamp, "x"}, {0x00000101}},
        {(NTSTATUS)0x40070007, false, 0, NULL, {tag, "0", kStamp, "x"}, {0x00000101}},
        {(NTSTATUS)0x4007000A, false, 0, NULL, {tag, "0", kStamp, "x"}, {0x00000101}},
        {(NTSTATUS)0x8007000C, false, 0, extra, {tag, "0", kStamp, "x"}, {0x00FF0101, 77}},
        {MSG_PATH_DEAD, false, 0, NULL, {tag, "0", kStamp, "x"}, {0x00FF0101, 0}},
        {MSG_ADAPTER_ONLINE, true, adapter, modified, {"SCSI Port 1", kStamp, "x"}, {adapter, 5}},
        {MSG_ADAPTER_OFFLINE, true, adapter, NULL, {"SCSI Port 1", kStamp, "x"}, {adapter, 0}},
        {MSG_MPDISK_RESERVED, false, 0, key, {tag, "0", kStamp, "x"}, {0x11223344, 0x55667788}},
        {MSG_PATH_REGISTERED, false, 0, NULL, {tag, "0", kStamp, "x"}, {0}},
        {MSG_MPDISK_RELEASED, false, 0, key, {tag, kStamp, "x"}, {0x11223344, 0x55667788}},
        {MSG_RESERVATION_CLEARED, false, 0, NULL, {tag, kStamp, "x"}, {0}},
        {MSG_RESERVATION_PREEMPTED, false, 0, key, {tag, kStamp, "x"}, {0x11223344, 0x55667788}},
        {MSG_MAX_PATHS_EXCEEDED, false, 0, NULL, {tag, kStamp, "x"}, {0}},
        {(NTSTATUS)0x40070020, false, 0, key, {"x"}, {}}, // no row: the text only, no dump
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string((ULONG)row.id));
        PVOID record = row.adapter ? (PVOID)path_->Adapter : (PVOID)disk_;
        EXPECT_TRUE(GmEventLog(context_, row.id, record, row.value, row.dump, 100, "x"));
        std::vector<simk::ErrorLogRecord> log = Written();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(row.strings, PacketStrings(log[0]));
        EXPECT_EQ(row.values, PacketDump(log[0]));
        EXPECT_EQ(row.values.size() * 4, log[0].dumpData.size());
        // The ring keeps the same event without the stamp.
        std::vector<std::string> kept = row.strings;
        kept.erase(std::remove(kept.begin(), kept.end(), kStamp), kept.end());
        EXPECT_EQ(kept, Strings(Events().back()));
    }

    // The packed values byte by byte: path count, active path count, error
    // count; preferred controller known, its number, the path's controller.
    GmEventLog(context_, MSG_PATH_ADDED, disk_, 0, NULL, 100, NULL);
    GmEventLog(context_, MSG_PATH_DEAD, disk_, 0, NULL, 100, NULL);
    std::vector<simk::ErrorLogRecord> log = Written();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 0, 1, 1, 1, 0, 0, 1, 2, 3, 0}), log[0].dumpData);
    EXPECT_EQ((std::vector<UCHAR>{1, 1, 255, 0, 0, 0, 0, 0}), log[1].dumpData);
}

// Without a format the last string is empty; no message shows it.
TEST_F(EventPacketTest, WithoutFormatTheLastStringIsEmpty) {
    EXPECT_TRUE(GmEventLog(context_, MSG_PATH_ADDED, disk_, 0, NULL, 100, NULL));
    EXPECT_TRUE(GmEventLog(context_, MSG_MPDISK_REMOVED, disk_, 0, NULL, 100, NULL));
    std::vector<simk::ErrorLogRecord> log = Written();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ((std::vector<std::string>{"0", "[KV0000000042][0]", kStamp, ""}), PacketStrings(log[0]));
    EXPECT_EQ(WithStamp("Path 0 added to multipath device [KV0000000042][0]. @\r\n"), Rendered(log[0]));
    EXPECT_EQ("Multipath device [KV0000000042][0] removed. \r\n", Rendered(log[1]));
}

// A packet never asks for more than ERROR_LOG_MAXIMUM_SIZE bytes: the
// raiser's text is cut first, then the stamp; the rest stays whole.  The
// ring keeps the text as far as the 255 characters allow.
TEST_F(EventPacketTest, LongTextsAreCutSoThePacketFits) {
    const std::string longSerial(63, 'Q');
    Claimed other = Claim(longSerial, Address(2, 0, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, other.status);
    Written(); // the claim's own events
    const std::string longTag = "[" + longSerial + "][1]";
    const std::string text(400, 't');

    struct Row {
        const char* label;
        PMPDISK disk;
        bool adapter;
        NTSTATUS id;
        std::vector<std::string> whole; // the strings before the stamp
        bool stampCut;
    };
    const Row rows[] = {
        {"short tag, path added", disk_, false, MSG_PATH_ADDED, {"0", "[KV0000000042][0]"}, false},
        {"short tag, path dead", disk_, false, MSG_PATH_DEAD, {"[KV0000000042][0]", "0"}, false},
        {"adapter", disk_, true, MSG_ADAPTER_OFFLINE, {"SCSI Port 1"}, false},
        {"long tag, path added", other.disk, false, MSG_PATH_ADDED, {"0", longTag}, true},
        {"long tag, path dead", other.disk, false, MSG_PATH_DEAD, {longTag, "0"}, true},
        {"long tag, reserved with a key", other.disk, false, MSG_MPDISK_RESERVED, {longTag, "0"}, true},
        {"no row", disk_, false, (NTSTATUS)0x40070020, {}, false},
    };
    const ULONG key[2] = {1, 2};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        GmEventRingReset();
        PVOID record = row.adapter ? (PVOID)path_->Adapter : (PVOID)row.disk;
        EXPECT_TRUE(GmEventLog(context_, row.id, record, 0, key, 100, "%s", text.c_str()));
        std::vector<simk::ErrorLogRecord> log = Written();
        ASSERT_EQ(1u, log.size());
        std::vector<std::string> strings = PacketStrings(log[0]);
        ASSERT_EQ(row.whole.size() + (row.whole.empty() ? 1 : 2), strings.size());
        EXPECT_LE(PacketSize(log[0]), (size_t)ERROR_LOG_MAXIMUM_SIZE);
        EXPECT_GE(PacketSize(log[0]), (size_t)ERROR_LOG_MAXIMUM_SIZE - 1); // cut no more than needed
        EXPECT_EQ(row.whole, std::vector<std::string>(strings.begin(), strings.begin() + row.whole.size()));
        const std::string& last = strings.back();
        EXPECT_EQ(text.substr(0, last.size()), last);
        if (!row.whole.empty()) {
            const std::string& stamp = strings[row.whole.size()];
            EXPECT_EQ(kStamp.substr(0, stamp.size()), stamp);
            EXPECT_EQ(row.stampCut, stamp.size() < kStamp.size());
            if (row.stampCut) {
                EXPECT_EQ("", last);
            }
        }
        EXPECT_LT(last.size(), Strings(Events().back()).back().size());
    }
}

// Two failed allocations lose the packet; the raiser, holding its disk lock
// at dispatch level, notices nothing but the answer, and the ring keeps the
// event.  One failure is covered by the second try.
TEST_F(EventPacketTest, AllocationFailureLosesTheEventQuietly) {
    simk::FailNextAllocations(2);
    EXPECT_FALSE(RaiseLocked(MSG_PATH_DEAD, 0, "lost"));
    EXPECT_EQ(2u, simk::InjectedFailures());
    ASSERT_EQ(1u, GmEventRingCount());
    EXPECT_EQ("lost", Strings(Events()[0]).back());
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(0u, log_->Total);
    EXPECT_FALSE(log_->WriterQueued);
    EXPECT_EQ(0u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "Error allocating event log entry."));

    simk::FailNextAllocations(1);
    EXPECT_TRUE(RaiseLocked(MSG_PATH_DEAD, 0, "kept"));
    std::vector<simk::ErrorLogRecord> log = Written();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("kept", PacketStrings(log[0]).back());
    EXPECT_FALSE(Printed(simk::TakeDbgPrint(), "Error allocating event log entry."));
}

// The writer waits a second for more before it ends: events within a second
// are written by one run, a burst two seconds later queues it again.
TEST_F(EventPacketTest, BurstsTwoSecondsApartQueueTheWriterTwice) {
    const std::string scheduled = "Event log work item scheduled.";
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 1, NULL));
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 2, NULL));
    EXPECT_EQ(2u, Written().size());
    simk::AdvanceMs(500);
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 3, NULL));
    EXPECT_EQ(1u, Written().size());
    EXPECT_TRUE(log_->WriterQueued);
    std::string trace = simk::TakeDbgPrint();
    EXPECT_EQ(1u, Occurrences(trace, scheduled)) << trace;
    EXPECT_TRUE(Printed(trace, "Writing event log, waiting 1, total 3.")) << trace;
    EXPECT_TRUE(Printed(trace, "Dequing event log, waiting 0.")) << trace;

    simk::AdvanceMs(999); // a second after the last packet, less 1 ms
    simk::Settle();
    EXPECT_TRUE(log_->WriterQueued);
    simk::AdvanceMs(1);
    simk::Settle();
    EXPECT_FALSE(log_->WriterQueued);

    simk::AdvanceMs(500); // the second burst, 2 s after the first
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 4, NULL));
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 5, NULL));
    EXPECT_EQ(2u, Written().size());
    trace = simk::TakeDbgPrint();
    EXPECT_EQ(1u, Occurrences(trace, scheduled)) << trace;
    EXPECT_EQ(5u, log_->Total);
    EXPECT_EQ(0u, log_->Waiting);
}

// One raiser's events reach the log in the order raised.
TEST_F(EventPacketTest, OneRaisersEventsKeepTheirOrder) {
    for (ULONG i = 0; i < 40; i++) {
        if (i % 2 == 0)
            EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, i, NULL));
        else
            EXPECT_TRUE(GmEventLog(context_, MSG_MPDISK_DISK_NUMBER, disk_, i, NULL, 100, NULL));
        if (i == 20)
            simk::Settle(); // a writer run in the middle
    }
    std::vector<simk::ErrorLogRecord> log = Written();
    ASSERT_EQ(40u, log.size());
    for (ULONG i = 0; i < 40; i++)
        EXPECT_EQ(std::to_string(i), PacketStrings(log[i])[1]);
}

// Packets the writer never took are freed with the context: the pool had
// stopped, so no writer runs.
TEST_F(EventPacketTest, PacketsQueuedAtUnloadAreFreed) {
    GmStopThreadQueue();
    for (ULONG i = 0; i < 3; i++)
        EXPECT_TRUE(RaiseLocked(MSG_PATH_ADDED, 0, "waiting"));
    EXPECT_EQ(3u, log_->Waiting);
    EXPECT_EQ(3u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
    GmFreeEventLogContext(context_);
    EXPECT_EQ(nullptr, context_->EventLogContext);
    EXPECT_EQ(0u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
    EXPECT_TRUE(simk::TakeErrorLog().empty());
    // Without a context the ring still keeps events.
    EXPECT_FALSE(RaiseLocked(MSG_PATH_ADDED, 0, "later"));
    EXPECT_EQ(4u, GmEventRingCount());
}

// Stopping the pool ends a waiting writer, which first writes what is
// queued.
TEST_F(EventPacketTest, StoppingThePoolWritesWhatIsQueued) {
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 0, NULL));
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 1, NULL));
    simk::Settle();
    for (ULONG i = 2; i < 5; i++)
        EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, i, NULL));
    GmStopThreadQueue();
    std::vector<simk::ErrorLogRecord> log = simk::TakeErrorLog();
    ASSERT_EQ(5u, log.size());
    for (ULONG i = 0; i < 5; i++)
        EXPECT_EQ(std::to_string(i), PacketStrings(log[i])[1]);
    EXPECT_FALSE(log_->WriterQueued);
    EXPECT_EQ(0u, log_->Waiting);
    EXPECT_EQ(0u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
}

// Freeing the context while the pool still runs the writer ends the writer
// first, with no clock moving.
TEST_F(EventPacketTest, FreeingTheContextEndsARunningWriter) {
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 0, NULL));
    simk::Settle();
    EXPECT_TRUE(log_->WriterQueued);
    GmFreeEventLogContext(context_);
    log_ = NULL;
    EXPECT_EQ(1u, simk::TakeErrorLog().size());
    EXPECT_EQ(0u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
    EXPECT_FALSE(GmEventLog(context_, MSG_MPDISK_DISK_NUMBER, disk_, 1, NULL, 100, NULL));
}

// A packet raised before the pool starts (early in load) waits for the
// first raiser after the start, which queues the writer for both.
TEST_F(EventPacketTest, PacketsRaisedBeforeThePoolStartsAreWrittenLater) {
    GmStopThreadQueue();
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 0, NULL));
    EXPECT_FALSE(log_->WriterQueued);
    ASSERT_EQ(STATUS_SUCCESS, GmInitializeThreadQueue());
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(RaiseLocked(MSG_MPDISK_DISK_NUMBER, 1, NULL));
    std::vector<simk::ErrorLogRecord> log = Written();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("0", PacketStrings(log[0])[1]);
    EXPECT_EQ("1", PacketStrings(log[1])[1]);
}

// When no writer runs, packets stop being queued at GM_EVENTLOG_MAX_WAITING;
// the ring keeps every event.
TEST_F(EventPacketTest, WaitingPacketsAreBounded) {
    GmStopThreadQueue();
    for (ULONG i = 0; i < GM_EVENTLOG_MAX_WAITING; i++)
        ASSERT_TRUE(GmEventLog(context_, MSG_MPDISK_DISK_NUMBER, disk_, i, NULL, 100, NULL));
    EXPECT_FALSE(GmEventLog(context_, MSG_MPDISK_DISK_NUMBER, disk_, 0, NULL, 100, NULL));
    EXPECT_EQ(GM_EVENTLOG_MAX_WAITING, log_->Waiting);
    EXPECT_EQ(GM_EVENTLOG_MAX_WAITING, simk::LiveAllocations(simk::ERROR_LOG_TAG));
    EXPECT_EQ(GM_EVENT_RING_SIZE, GmEventRingCount());
    GmFreeEventLogContext(context_);
    EXPECT_EQ(0u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
}

// Arrivals of one LUN on many threads at once, while the array's port-group
// report moves the preferred controller and the first path counts errors
// (both under the disk's lock): each arrival's packet carries the disk as it
// stood at one moment, read under the disk's lock.  Run under
// ThreadSanitizer, a dump value read beside those writers is reported.
TEST_F(EventPacketTest, ConcurrentArrivalsDumpTheDiskUnderItsLock) {
    SetTraceFlags(0);
    Written(); // the first path's own event
    constexpr int kArrivals = 12;
    const ULONG kGroups[2] = {0x0101, 0x0202}; // low bytes 1 and 2
    std::atomic<int> ready{0};
    std::atomic<bool> arrived{false};
    std::vector<Claimed> results(kArrivals);
    std::vector<std::thread> threads;
    for (int t = 0; t < kArrivals; t++) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kArrivals + 1)
                std::this_thread::yield();
            results[t] = Claim("KV0000000042", Address((UCHAR)(10 + t), 0, 0, 0));
        });
    }
    threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kArrivals + 1)
            std::this_thread::yield();
        for (ULONG round = 0; round < 64 || !arrived.load(); round++) {
            KIRQL irql;
            KeAcquireSpinLock(&disk_->Lock, &irql);
            disk_->PreferredController = kGroups[round % 2];
            disk_->PreferredControllerKnown = 1;
            path_->ControllerNumber = round % 2 + 1;
            path_->ErrorCount = round % 7;
            KeReleaseSpinLock(&disk_->Lock, irql);
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < kArrivals; t++)
        threads[t].join();
    arrived.store(true);
    threads.back().join();

    for (const Claimed& result : results) {
        ASSERT_EQ(STATUS_SUCCESS, result.status);
        EXPECT_EQ(disk_, result.disk);
    }
    EXPECT_EQ((ULONG)(1 + kArrivals), disk_->PathCount);
    EXPECT_EQ((size_t)kArrivals, CountEvents(MSG_PATH_ADDED));
    std::vector<simk::ErrorLogRecord> log = Written();
    ASSERT_EQ((size_t)kArrivals, log.size());
    for (const simk::ErrorLogRecord& record : log) {
        ASSERT_EQ(MSG_PATH_ADDED, record.errorCode);
        const ULONG slot = std::stoul(PacketStrings(record)[0]);
        ASSERT_LT(slot, GM_MAX_PATHS);
        SCOPED_TRACE(slot);
        std::vector<ULONG> values = PacketDump(record);
        ASSERT_EQ(3u, values.size());
        EXPECT_EQ(GmPathAddressWord(disk_->Paths[slot]), values[0]);
        // At least the first path and this one, at most every path; none
        // open yet.
        EXPECT_GE(values[1] & 0xFF, 2u);
        EXPECT_LE(values[1] & 0xFF, (ULONG)(1 + kArrivals));
        EXPECT_EQ(0u, values[1] >> 8);
        // The controller not known yet, or one of the two reported; the new
        // path's own controller is 0.
        EXPECT_TRUE(values[2] == 0 || values[2] == 0x0101 || values[2] == 0x0201) << std::hex << values[2];
    }
}

// ---------------------------------------------------------------------------
// The renderer

TEST(MessageTableTest, IdsInOrderEachFound) {
    ASSERT_EQ(24u, gGmMessageCount);
    for (ULONG i = 0; i < gGmMessageCount; i++) {
        if (i > 0) {
            EXPECT_LT(gGmMessageTable[i - 1].Id, gGmMessageTable[i].Id);
        }
        EXPECT_EQ(gGmMessageTable[i].Text, GmMessageText(gGmMessageTable[i].Id));
        std::string text = gGmMessageTable[i].Text;
        EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << text;
        EXPECT_EQ((ULONG)0x00070000, gGmMessageTable[i].Id & 0x0FFF0000) << "facility 7";
    }
    EXPECT_EQ(nullptr, GmMessageText(0x40070000));
    EXPECT_EQ(nullptr, GmMessageText(0x80070019));
}

TEST(MessageTableTest, RenderingRules) {
    struct Row {
        const char* label;
        ULONG id;
        std::vector<std::u16string> strings;
        ULONG bufferChars;
        NTSTATUS status;
        std::string text;
    };
    const Row rows[] = {
        {"all places",
         0x40070004,
         {u"3", u"D", u"S"},
         128,
         STATUS_SUCCESS,
         "Path 3 added to multipath device D. S\r\n"},
        {"missing places stay",
         0x40070004,
         {u"3"},
         128,
         STATUS_SUCCESS,
         "Path 3 added to multipath device %3. %4\r\n"},
        {"inserts are not scanned again",
         0x80070014,
         {u"%3", u"100%"},
         128,
         STATUS_SUCCESS,
         "MPDISK %3 released. 100%\r\n"},
        {"cut to the buffer", 0x80070014, {u"D", u"S"}, 10, STATUS_BUFFER_OVERFLOW, "MPDISK D "},
        {"one short", 0x80070014, {u"D", u"S"}, 22, STATUS_BUFFER_OVERFLOW, "MPDISK D released. S\r"},
        {"exactly fits", 0x80070014, {u"D", u"S"}, 23, STATUS_SUCCESS, "MPDISK D released. S\r\n"},
        {"unknown id", 0x40070020, {u"D"}, 128, STATUS_NOT_FOUND, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<PCWSTR> strings;
        for (const std::u16string& text : row.strings)
            strings.push_back(text.c_str());
        std::vector<WCHAR> buffer(row.bufferChars, u'#');
        ULONG length = 99;
        EXPECT_EQ(row.status, GmRenderMessage(row.id, u"OstrelDSM", strings.data(), (ULONG)strings.size(),
                                              buffer.data(), row.bufferChars, &length));
        EXPECT_EQ(row.text, Narrow(std::u16string(buffer.data())));
        EXPECT_EQ(row.text.size(), length);
    }
    WCHAR one[4];
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmRenderMessage(0x40070004, u"OstrelDSM", NULL, 0, one, 0, NULL));
}

// ---------------------------------------------------------------------------
// The loaded driver

class LoadedEventLogTest : public driver_test::MpioMachineTest {};

// Disks found at load reach the error log; events raised just before unload
// are written or freed, never left behind (the fixture checks the ledger).
TEST_F(LoadedEventLogTest, DiskEventsReachTheLogAndUnloadLeavesNothing) {
    ASSERT_EQ(STATUS_SUCCESS, Load());
    simk::Settle();
    auto context = static_cast<PDsmContext>(gGmInitData.DsmContext);
    ASSERT_NE(nullptr, context->EventLogContext);
    std::vector<simk::ErrorLogRecord> log = simk::TakeErrorLog();
    size_t created = 0;
    for (const simk::ErrorLogRecord& record : log) {
        EXPECT_EQ(u"OstrelDSM", record.source);
        EXPECT_LE(PacketSize(record), (size_t)ERROR_LOG_MAXIMUM_SIZE);
        if (record.errorCode == MSG_MPDISK_CREATED) {
            created++;
            EXPECT_EQ(0u, Rendered(record).find("Multipath device ")) << Rendered(record);
        }
    }
    EXPECT_EQ(context->NumberOfDisks, created);

    // A disk record of the raiser's own: the raiser reads only its names.
    MPDISK disk;
    RtlZeroMemory(&disk, sizeof(disk));
    RtlStringCbCopyA(disk.SerialNumber, sizeof(disk.SerialNumber), "KV0000000077");
    disk.DeviceNumber = 7;
    for (ULONG i = 0; i < 5; i++)
        EXPECT_TRUE(GmEventLog(context, MSG_MPDISK_DISK_NUMBER, &disk, i, NULL, 100, NULL));
    EXPECT_EQ("", mpio_->UnloadDsm());
    log = simk::TakeErrorLog();
    size_t numbers = 0;
    for (const simk::ErrorLogRecord& record : log) {
        if (record.errorCode != MSG_MPDISK_DISK_NUMBER)
            continue;
        // The stamp's time is the load's; its form is checked above.
        const std::string expected = "Multipath device [KV0000000077][7] was assigned disk number " +
                                     std::to_string(numbers) + " by Windows.  [";
        EXPECT_EQ(0u, Rendered(record).find(expected)) << Rendered(record);
        numbers++;
    }
    EXPECT_EQ(5u, numbers);
    EXPECT_EQ(0u, simk::LiveAllocations(simk::ERROR_LOG_TAG));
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

// The DPC runs when the virtual clock reaches its due time: a suspended disk
// is resumed, a disk not suspended is only traced.
TEST_F(EventLogTest, ResumeDpcRunsOnTheVirtualClock) {
    SetTraceFlags(kTopologyTraces | DL_INFO_TRC);
    disk_->IoSuspended = 1;
    Arm(disk_, 5);
    simk::AdvanceMs(4999);
    EXPECT_EQ(0u, disk_->ResumeRunCount);
    simk::AdvanceMs(1);
    simk::Settle();
    EXPECT_EQ(1u, disk_->ResumeRunCount);
    EXPECT_EQ(0, disk_->ResumeTimerArmed);
    EXPECT_EQ(0, disk_->IoSuspended);
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), "GmResumeIODpc: MPD-000-KV0000000042, IO resumed."));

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

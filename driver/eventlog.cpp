// OstrelDSM event log: formats each raised event's insertion strings and
// keeps the event in the in-memory ring (see eventlog.h for what this build
// does not do yet).
#include "eventlog.h"

#include <cstdarg>

#include "trace.h"
#include "worker.h"

namespace {

// The strings of one event together stay within this many characters.
constexpr ULONG kStringBudget = 255;

// Innermost but for the trace lock: raisers hold disk and group locks.
KSPIN_LOCK gGmEventRingLock = {0, VF_RANK_EVENTLOG, 0, "event ring"};
GM_EVENT_RECORD gGmEventRing[GM_EVENT_RING_SIZE]; // guarded by gGmEventRingLock
ULONG gGmEventTotal;                              // events kept since the reset

// Insertion strings, in message order from %2 on (the stamp left out).
enum GMP_INSERT {
    InsertNone,
    InsertDiskTag,
    InsertValue,
    InsertDeviceNumber,
    InsertSerial,
    InsertAdapterName
};

struct GMP_EVENT_ROW {
    NTSTATUS First; // ids First to Last (of one severity) share the row
    NTSTATUS Last;
    GMP_INSERT Inserts[2];
};

const GMP_EVENT_ROW kEventRows[] = {
    {MSG_MPDISK_CREATED, MSG_MPDISK_CREATED, {InsertDeviceNumber, InsertSerial}},
    {MSG_MPDISK_DISK_NUMBER, MSG_MPDISK_DISK_NUMBER, {InsertDiskTag, InsertValue}},
    {MSG_MPDISK_REMOVED, MSG_MPDISK_REMOVED, {InsertDiskTag, InsertNone}},
    {MSG_PATH_ADDED, MSG_PATH_ADDED, {InsertValue, InsertDiskTag}},
    {MSG_PATH_REMOVED_BY_MPIO, MSG_PATH_REMOVED_BY_MPIO, {InsertValue, InsertDiskTag}},
    {MSG_PATH_ONLINE, (NTSTATUS)0x40070009, {InsertDiskTag, InsertValue}},
    {MSG_PATH_OFFLINE, (NTSTATUS)0x80070010, {InsertDiskTag, InsertValue}},
    {MSG_ADAPTER_ONLINE, MSG_ADAPTER_ONLINE, {InsertAdapterName, InsertNone}},
    {MSG_ADAPTER_OFFLINE, MSG_ADAPTER_OFFLINE, {InsertAdapterName, InsertNone}},
    {MSG_MPDISK_RESERVED, MSG_MPDISK_RESERVED, {InsertDiskTag, InsertValue}},
    {MSG_PATH_REGISTERED, MSG_PATH_REGISTERED, {InsertDiskTag, InsertValue}},
    {MSG_MPDISK_RELEASED, MSG_MPDISK_RELEASED, {InsertDiskTag, InsertNone}},
    {MSG_RESERVATION_CLEARED, MSG_RESERVATION_CLEARED, {InsertDiskTag, InsertNone}},
    {MSG_MAX_PATHS_EXCEEDED, MSG_MAX_PATHS_EXCEEDED, {InsertDiskTag, InsertNone}},
    {MSG_RESERVATION_PREEMPTED, MSG_RESERVATION_PREEMPTED, {InsertDiskTag, InsertNone}},
};

// The row of an id; NULL for an id whose only string is the text.
const GMP_EVENT_ROW* GmpEventRow(NTSTATUS Id) {
    for (const GMP_EVENT_ROW& row : kEventRows) {
        if ((ULONG)Id >= (ULONG)row.First && (ULONG)Id <= (ULONG)row.Last)
            return &row;
    }
    return NULL;
}

// Formats one insertion string into what is left of the budget; returns its
// length.
ULONG GmpFormatInsert(GMP_INSERT Insert, PVOID Record, ULONG Value, PSTR Text, ULONG Room) {
    auto disk = (PMPDISK)Record;
    switch (Insert) {
    case InsertDiskTag:
        RtlStringCbPrintfA(Text, Room, "[%s][%d]", disk->SerialNumber, disk->DeviceNumber);
        break;
    case InsertValue:
        RtlStringCbPrintfA(Text, Room, "%d", Value);
        break;
    case InsertDeviceNumber:
        RtlStringCbPrintfA(Text, Room, "%d", disk->DeviceNumber);
        break;
    case InsertSerial:
        RtlStringCbCopyA(Text, Room, disk->SerialNumber);
        break;
    case InsertAdapterName:
        RtlStringCbCopyA(Text, Room, ((PadapterInfo)Record)->Name);
        break;
    case InsertNone:
        return 0;
    }
    size_t length = 0;
    RtlStringCbLengthA(Text, Room, &length);
    return (ULONG)length;
}

} // namespace

BOOLEAN GmEventLog(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value, const ULONG* DumpValues,
                   ULONG Line, PCSTR Format, ...) {
    UNREFERENCED_PARAMETER(DumpValues);
    if (Context == NULL || Record == NULL) {
        GM_TRACE(DL_CFG_ERR, "GmEventLog, invalid parameter");
        return FALSE;
    }

    GM_EVENT_RECORD event;
    RtlZeroMemory(&event, sizeof(event));
    event.Id = Id;
    event.Record = Record;
    event.Value = Value;
    event.Line = Line;

    ULONG used = 0;
    const GMP_EVENT_ROW* row = GmpEventRow(Id);
    if (row != NULL) {
        for (GMP_INSERT insert : row->Inserts) {
            if (insert == InsertNone)
                continue;
            used += GmpFormatInsert(insert, Record, Value, event.Strings[event.StringCount],
                                    kStringBudget - used + 1);
            event.StringCount++;
        }
    }
    // The raiser's text is always the last string, empty without a format.
    PSTR text = event.Strings[event.StringCount++];
    if (Format != NULL) {
        va_list args;
        va_start(args, Format);
        RtlStringCbVPrintfA(text, kStringBudget - used + 1, Format, args);
        va_end(args);
    }

    KIRQL irql;
    KeAcquireSpinLock(&gGmEventRingLock, &irql);
    event.Sequence = ++gGmEventTotal;
    gGmEventRing[(event.Sequence - 1) % GM_EVENT_RING_SIZE] = event;
    KeReleaseSpinLock(&gGmEventRingLock, irql);

    // No packet goes to the system event log in this build.
    return FALSE;
}

ULONG GmEventRingCount(VOID) {
    KIRQL irql;
    KeAcquireSpinLock(&gGmEventRingLock, &irql);
    ULONG count = gGmEventTotal < GM_EVENT_RING_SIZE ? gGmEventTotal : GM_EVENT_RING_SIZE;
    KeReleaseSpinLock(&gGmEventRingLock, irql);
    return count;
}

BOOLEAN GmEventRingRead(ULONG Index, PGM_EVENT_RECORD Event) {
    KIRQL irql;
    KeAcquireSpinLock(&gGmEventRingLock, &irql);
    ULONG count = gGmEventTotal < GM_EVENT_RING_SIZE ? gGmEventTotal : GM_EVENT_RING_SIZE;
    BOOLEAN present = Index < count;
    if (present) {
        ULONG oldest = gGmEventTotal - count; // sequence of the oldest, less one
        *Event = gGmEventRing[(oldest + Index) % GM_EVENT_RING_SIZE];
    }
    KeReleaseSpinLock(&gGmEventRingLock, irql);
    return present;
}

VOID GmEventRingReset(VOID) {
    KIRQL irql;
    KeAcquireSpinLock(&gGmEventRingLock, &irql);
    gGmEventTotal = 0;
    RtlZeroMemory(gGmEventRing, sizeof(gGmEventRing));
    KeReleaseSpinLock(&gGmEventRingLock, irql);
}

// ---------------------------------------------------------------------------
// The event-log context

#define GM_EVENTLOG_HEAD_MAGIC 0x45564C47
#define GM_EVENTLOG_TAIL_MAGIC 0x474C5645

namespace {

struct GM_EVENTLOG_CONTEXT {
    ULONG HeadMagic;
    KSPIN_LOCK Lock; // VF_RANK_EVENTLOG, under any driver lock
    PWorkItem WorkItem;
    ULONG TailMagic;
};

} // namespace

NTSTATUS GmCreateEventLogContext(PDsmContext Context) {
    auto* log = static_cast<GM_EVENTLOG_CONTEXT*>(GmAllocateNonPaged(sizeof(GM_EVENTLOG_CONTEXT)));
    if (log == NULL) {
        GM_TRACE(DL_LOAD_ERR, "Error allocating event log context.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(log, sizeof(*log));
    log->HeadMagic = GM_EVENTLOG_HEAD_MAGIC;
    KeInitializeSpinLock(&log->Lock);
    VfAssignLockRank(&log->Lock, VF_RANK_EVENTLOG, "event log");
    log->TailMagic = GM_EVENTLOG_TAIL_MAGIC;
    log->WorkItem = GmAllocWorkItem(log);
    if (log->WorkItem == NULL)
        log->WorkItem = GmAllocWorkItem(log);
    if (log->WorkItem == NULL) {
        GM_TRACE(DL_LOAD_ERR, "Error allocating work item for event log context.");
        ExFreePoolWithTag(log, GM_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Context->EventLogContext = log;
    return STATUS_SUCCESS;
}

VOID GmFreeEventLogContext(PDsmContext Context) {
    auto* log = static_cast<GM_EVENTLOG_CONTEXT*>(Context->EventLogContext);
    if (log == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&log->Lock, &irql);
    ExFreePoolWithTag(log->WorkItem, GM_POOL_TAG);
    log->WorkItem = NULL;
    KeReleaseSpinLock(&log->Lock, irql);
    Context->EventLogContext = NULL;
    ExFreePoolWithTag(log, GM_POOL_TAG);
}

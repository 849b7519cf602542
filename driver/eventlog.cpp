// OstrelDSM event log: the raiser (GmEventLog), which keeps each event in the
// in-memory ring and queues an error-log packet for it, the writer that
// hands the packets to the system, and the event-log context they share.
//
// Lock order: a raiser may hold any driver lock; it takes the ring's lock and
// then, separately, the context's lock (both VF_RANK_EVENTLOG, never held
// together).  Under the context's lock it may queue the writer (pool lock)
// and trace (trace lock), both inner.  A raiser that holds no disk lock
// (GmEventLogUnlocked) first takes the disk's lock, alone, for the values
// the packet reads from the disk.
#include "eventlog.h"

#include <cstdarg>

#include "trace.h"

namespace {

// The strings of one event together stay within this many characters.
constexpr ULONG kStringBudget = 255;

// Packet layout: the strings begin 4 bytes after the dump values, and a
// packet is at least the packet record itself.
constexpr ULONG kPacketFixed = 44;
constexpr ULONG kPacketMinimum = sizeof(IO_ERROR_LOG_PACKET);
static_assert(kPacketFixed >= offsetof(IO_ERROR_LOG_PACKET, DumpData));
// The queue link lives in SequenceNumber, IoControlCode and DeviceOffset.
static_assert(offsetof(IO_ERROR_LOG_PACKET, SequenceNumber) % alignof(LIST_ENTRY) == 0 &&
              offsetof(IO_ERROR_LOG_PACKET, SequenceNumber) + sizeof(LIST_ENTRY) ==
                  offsetof(IO_ERROR_LOG_PACKET, DumpData));

// " [mm/dd hh:mm:ss ] #" and a line number of up to 10 digits, with its NUL.
constexpr ULONG kStampRoom = 48;

constexpr LONGLONG kWriterWait = -10000000; // one second, relative

// Innermost but for the trace lock: raisers hold disk and group locks.
KSPIN_LOCK gGmEventRingLock = {0, VF_RANK_EVENTLOG, 0, "event ring"};
GM_EVENT_RECORD gGmEventRing[GM_EVENT_RING_SIZE]; // guarded by gGmEventRingLock
ULONG gGmEventTotal;                              // events kept since the reset

// Insertion strings, in message order from %2 on; every row is followed by
// the stamp and the raiser's text.
enum GMP_INSERT {
    InsertNone,
    InsertDiskTag,
    InsertValue,
    InsertDeviceNumber,
    InsertSerial,
    InsertAdapterName
};

// Dump data of a row.
enum GMP_DUMP {
    DumpZero,       // 1: 0
    DumpDiskModel,  // 1: the disk's model code
    DumpPathAdded,  // 3: path address; path counts; controller values
    DumpPathCounts, // 1: bytes path count, active path count
    DumpPathErrors, // 2: bytes path count, active path count, error count; raiser's value
    DumpAdapter,    // 2: adapter index, paths modified
    DumpRaiserPair, // 2: the raiser's two values, else 1: 0
};

constexpr ULONG kMaxDumpValues = 3;
constexpr ULONG kMaxRowStrings = 2;

struct GMP_EVENT_ROW {
    NTSTATUS First; // ids First to Last (of one severity) share the row
    NTSTATUS Last;
    GMP_INSERT Inserts[kMaxRowStrings];
    GMP_DUMP Dump;
};

const GMP_EVENT_ROW kEventRows[] = {
    {MSG_MPDISK_CREATED, MSG_MPDISK_CREATED, {InsertDeviceNumber, InsertSerial}, DumpDiskModel},
    {MSG_MPDISK_DISK_NUMBER, MSG_MPDISK_DISK_NUMBER, {InsertDiskTag, InsertValue}, DumpZero},
    {MSG_MPDISK_REMOVED, MSG_MPDISK_REMOVED, {InsertDiskTag, InsertNone}, DumpZero},
    {MSG_PATH_ADDED, MSG_PATH_ADDED, {InsertValue, InsertDiskTag}, DumpPathAdded},
    {MSG_PATH_REMOVED_BY_MPIO, MSG_PATH_REMOVED_BY_MPIO, {InsertValue, InsertDiskTag}, DumpPathCounts},
    // The unknown application's online (0x4007000A) names a disk and a path
    // as the others do, so it gets their strings.
    {MSG_PATH_ONLINE, (NTSTATUS)0x4007000A, {InsertDiskTag, InsertValue}, DumpPathCounts},
    {MSG_PATH_OFFLINE, (NTSTATUS)0x80070010, {InsertDiskTag, InsertValue}, DumpPathErrors},
    {MSG_ADAPTER_ONLINE, MSG_ADAPTER_ONLINE, {InsertAdapterName, InsertNone}, DumpAdapter},
    {MSG_ADAPTER_OFFLINE, MSG_ADAPTER_OFFLINE, {InsertAdapterName, InsertNone}, DumpAdapter},
    {MSG_MPDISK_RESERVED, MSG_MPDISK_RESERVED, {InsertDiskTag, InsertValue}, DumpRaiserPair},
    {MSG_PATH_REGISTERED, MSG_PATH_REGISTERED, {InsertDiskTag, InsertValue}, DumpRaiserPair},
    {MSG_MPDISK_RELEASED, MSG_MPDISK_RELEASED, {InsertDiskTag, InsertNone}, DumpRaiserPair},
    {MSG_RESERVATION_CLEARED, MSG_RESERVATION_CLEARED, {InsertDiskTag, InsertNone}, DumpRaiserPair},
    {MSG_MAX_PATHS_EXCEEDED, MSG_MAX_PATHS_EXCEEDED, {InsertDiskTag, InsertNone}, DumpZero},
    {MSG_RESERVATION_PREEMPTED, MSG_RESERVATION_PREEMPTED, {InsertDiskTag, InsertNone}, DumpRaiserPair},
};

// The row of an id; NULL for an id whose only string is the text.
const GMP_EVENT_ROW* GmpEventRow(NTSTATUS Id) {
    for (const GMP_EVENT_ROW& row : kEventRows) {
        if ((ULONG)Id >= (ULONG)row.First && (ULONG)Id <= (ULONG)row.Last)
            return &row;
    }
    return NULL;
}

// Length of a string formatted into Room bytes (cut there when longer).
ULONG GmpLength(PCSTR Text, ULONG Room) {
    size_t length = 0;
    RtlStringCbLengthA(Text, Room, &length);
    return (ULONG)length;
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
    return GmpLength(Text, Room);
}

// " [mm/dd hh:mm:ss ] #line" of the local time; returns its length.
ULONG GmpFormatStamp(ULONG Line, PSTR Text, ULONG Room) {
    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;
    TIME_FIELDS fields;
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, &fields);
    RtlStringCbPrintfA(Text, Room, " [%02d/%02d %02d:%02d:%02d ] #%d", fields.Month, fields.Day, fields.Hour,
                       fields.Minute, fields.Second, (int)Line);
    return GmpLength(Text, Room);
}

// Byte-packed dump value: a, b and c in its first three bytes.
ULONG GmpPackBytes(UCHAR A, UCHAR B, UCHAR C) {
    return (ULONG)A | (ULONG)B << 8 | (ULONG)C << 16;
}

// A count in a byte is held at 255: a wrapped count would read as small.
UCHAR GmpCountByte(ULONG Count) {
    return Count > 0xFF ? (UCHAR)0xFF : (UCHAR)Count;
}

// Whether a row's dump values read what arrivals and path changes write
// under the disk's lock: its path array and counts, the preferred
// controller, the path's fields.  (The model code is set before the disk is
// published and never changes.)
BOOLEAN GmpDumpReadsDisk(GMP_DUMP Dump) {
    return Dump == DumpPathAdded || Dump == DumpPathCounts || Dump == DumpPathErrors;
}

// The dump values of a row; returns their count.  For a row that reads the
// disk, the disk's lock is held.
ULONG GmpDumpValues(GMP_DUMP Dump, PVOID Record, ULONG Value, const ULONG* DumpValues,
                    ULONG (&Values)[kMaxDumpValues]) {
    auto disk = (PMPDISK)Record;
    PPathInfo path = NULL;
    if (Dump == DumpPathAdded || Dump == DumpPathErrors)
        path = Value < GM_MAX_PATHS ? disk->Paths[Value] : NULL;
    ULONG counts = 0;
    if (Dump == DumpPathAdded || Dump == DumpPathCounts || Dump == DumpPathErrors)
        counts = GmpPackBytes(GmpCountByte(disk->PathCount),
                              GmpCountByte((ULONG)ReadNoFence(&disk->ActivePathCount)),
                              GmpCountByte(Dump == DumpPathErrors && path != NULL ? path->ErrorCount : 0));
    switch (Dump) {
    case DumpZero:
        Values[0] = 0;
        return 1;
    case DumpDiskModel:
        Values[0] = disk->ModelCode;
        return 1;
    case DumpPathAdded:
        Values[0] = path != NULL ? (ULONG)path->PathAddress : 0;
        Values[1] = counts;
        // Controller numbers are the low byte of their port group.
        Values[2] = GmpPackBytes((UCHAR)disk->PreferredControllerKnown, (UCHAR)disk->PreferredController,
                                 (UCHAR)(path != NULL ? path->ControllerNumber : 0));
        return 3;
    case DumpPathCounts:
        Values[0] = counts;
        return 1;
    case DumpPathErrors:
        Values[0] = counts;
        Values[1] = DumpValues != NULL ? DumpValues[0] : 0;
        return 2;
    case DumpAdapter:
        Values[0] = Value;
        Values[1] = DumpValues != NULL ? DumpValues[0] : 0;
        return 2;
    case DumpRaiserPair:
        if (DumpValues == NULL) {
            Values[0] = 0;
            return 1;
        }
        Values[0] = DumpValues[0];
        Values[1] = DumpValues[1];
        return 2;
    }
    return 0;
}

// One insertion string of a packet.
struct GMP_PACKET_STRING {
    PCSTR Text;
    ULONG Length; // characters kept; each takes 2 x Length + 2 bytes
};

ULONG GmpPacketSize(ULONG DumpCount, const GMP_PACKET_STRING* Strings, ULONG Count) {
    ULONG size = kPacketFixed + 4 * DumpCount;
    if (size < kPacketMinimum)
        size = kPacketMinimum;
    for (ULONG i = 0; i < Count; i++)
        size += 2 * Strings[i].Length + 2;
    return size;
}

// Cuts the strings until the packet fits in ERROR_LOG_MAXIMUM_SIZE: the
// raiser's text (the last string) first, then the others from the last on,
// so the message's subject stays whole longest.  Returns the size.
ULONG GmpFitPacket(ULONG DumpCount, GMP_PACKET_STRING* Strings, ULONG Count) {
    ULONG size = GmpPacketSize(DumpCount, Strings, Count);
    for (ULONG i = Count; i-- > 0 && size > ERROR_LOG_MAXIMUM_SIZE;) {
        ULONG excess = (size - ERROR_LOG_MAXIMUM_SIZE + 1) / 2; // characters
        ULONG cut = excess < Strings[i].Length ? excess : Strings[i].Length;
        Strings[i].Length -= cut;
        size -= 2 * cut;
    }
    return size;
}

PLIST_ENTRY GmpPacketLink(PIO_ERROR_LOG_PACKET Packet) {
    return reinterpret_cast<PLIST_ENTRY>(reinterpret_cast<PUCHAR>(Packet) +
                                         offsetof(IO_ERROR_LOG_PACKET, SequenceNumber));
}

PIO_ERROR_LOG_PACKET GmpLinkPacket(PLIST_ENTRY Link) {
    return reinterpret_cast<PIO_ERROR_LOG_PACKET>(reinterpret_cast<PUCHAR>(Link) -
                                                  offsetof(IO_ERROR_LOG_PACKET, SequenceNumber));
}

// Each string's place holds a length byte, the ANSI characters and a NUL
// until the writer turns it into UTF-16 and a NUL in the same 2 x length + 2
// bytes: from the last character back, so no character is overwritten
// before it is read.
VOID GmpWidenStrings(PIO_ERROR_LOG_PACKET Packet) {
    PUCHAR place = reinterpret_cast<PUCHAR>(Packet) + Packet->StringOffset;
    for (USHORT s = 0; s < Packet->NumberOfStrings; s++) {
        ULONG length = place[0];
        for (ULONG i = length; i-- > 0;) {
            WCHAR c = (WCHAR)place[1 + i];
            RtlCopyMemory(place + 2 * i, &c, sizeof(c));
        }
        RtlZeroMemory(place + 2 * length, sizeof(WCHAR));
        place += 2 * length + 2;
    }
}

// Queues a filled packet and, when no writer is queued, the writer.  FALSE
// (the packet freed) when the context is closing or too many wait.
BOOLEAN GmpQueuePacket(PGM_EVENTLOG_CONTEXT Log, PIO_ERROR_LOG_PACKET Packet) {
    KIRQL irql;
    KeAcquireSpinLock(&Log->Lock, &irql);
    if (Log->Closing || Log->Waiting >= GM_EVENTLOG_MAX_WAITING) {
        KeReleaseSpinLock(&Log->Lock, irql);
        IoFreeErrorLogEntry(Packet);
        return FALSE;
    }
    InsertTailList(&Log->Queue, GmpPacketLink(Packet));
    Log->Waiting++;
    Log->Total++;
    GM_TRACE(DL_CFG_TRC, "Writing event log, waiting %d, total %d.", Log->Waiting, Log->Total);
    KeSetEvent(&Log->WakeEvent, 0, FALSE);
    // A pool not yet started (early in load), or one without a thread, would
    // never run the item: the packet waits for the first raiser after the
    // start.
    if (!Log->WriterQueued && GmWorkerPoolRunning()) {
        Log->WriterQueued = TRUE;
        KeClearEvent(&Log->WriterIdle);
        GmQueueWorkItem(Log->WorkItem, GmEventLogWriter, NULL);
        GM_TRACE(DL_CFG_TRC, "Event log work item scheduled.");
    }
    KeReleaseSpinLock(&Log->Lock, irql);
    return TRUE;
}

// Builds and queues the packet of an event whose strings are formatted.
// With TakeDiskLock the dump values that read the disk are read under its
// lock, which the raiser does not hold.
BOOLEAN GmpLogPacket(PDsmContext Context, const GM_EVENT_RECORD* Event, const GMP_EVENT_ROW* Row, PCSTR Stamp,
                     ULONG StampLength, const ULONG* DumpValues, BOOLEAN TakeDiskLock) {
    auto* log = static_cast<PGM_EVENTLOG_CONTEXT>(Context->EventLogContext);
    if (log == NULL || Context->DriverObject == NULL)
        return FALSE;

    ULONG dump[kMaxDumpValues] = {};
    ULONG dumpCount = 0;
    if (Row != NULL && TakeDiskLock && GmpDumpReadsDisk(Row->Dump)) {
        // One snapshot: arrivals on other threads change the path array,
        // the counts and the preferred controller under this lock.
        auto disk = (PMPDISK)Event->Record;
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        dumpCount = GmpDumpValues(Row->Dump, Event->Record, Event->Value, DumpValues, dump);
        KeReleaseSpinLock(&disk->Lock, irql);
    } else if (Row != NULL) {
        dumpCount = GmpDumpValues(Row->Dump, Event->Record, Event->Value, DumpValues, dump);
    }

    // In packet order: the row's strings, the stamp, the text.
    GMP_PACKET_STRING strings[GM_EVENT_MAX_STRINGS + 1];
    ULONG count = 0;
    for (ULONG i = 0; i + 1 < Event->StringCount; i++)
        strings[count++] = {Event->Strings[i], GmpLength(Event->Strings[i], GM_EVENT_STRING_LENGTH)};
    if (Row != NULL)
        strings[count++] = {Stamp, StampLength};
    PCSTR text = Event->Strings[Event->StringCount - 1];
    strings[count++] = {text, GmpLength(text, GM_EVENT_STRING_LENGTH)};

    ULONG size = GmpFitPacket(dumpCount, strings, count);
    GM_TRACE(DL_IO_TRC, "ERROR_LOG_MAXIMUM_SIZE: %d, pkgSize %d", ERROR_LOG_MAXIMUM_SIZE, size);

    auto packet = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(Context->DriverObject, (UCHAR)size);
    if (packet == NULL)
        packet = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(Context->DriverObject, (UCHAR)size);
    if (packet == NULL) {
        GM_TRACE(DL_IO_ERR, "Error allocating event log entry.");
        return FALSE;
    }
    RtlZeroMemory(packet, size);
    packet->MajorFunctionCode = 0;
    packet->RetryCount = 0;
    packet->DumpDataSize = (USHORT)(4 * dumpCount);
    packet->NumberOfStrings = (USHORT)count;
    packet->StringOffset = (USHORT)(kPacketFixed + 4 * dumpCount);
    packet->ErrorCode = Event->Id;
    packet->FinalStatus = STATUS_SUCCESS;
    RtlCopyMemory(packet->DumpData, dump, 4 * dumpCount);
    PUCHAR place = reinterpret_cast<PUCHAR>(packet) + packet->StringOffset;
    for (ULONG i = 0; i < count; i++) {
        place[0] = (UCHAR)strings[i].Length;
        RtlCopyMemory(place + 1, strings[i].Text, strings[i].Length);
        place += 2 * strings[i].Length + 2;
    }
    return GmpQueuePacket(log, packet);
}

// Keeps an event in the ring.
VOID GmpKeepEvent(GM_EVENT_RECORD* Event) {
    KIRQL irql;
    KeAcquireSpinLock(&gGmEventRingLock, &irql);
    Event->Sequence = ++gGmEventTotal;
    gGmEventRing[(Event->Sequence - 1) % GM_EVENT_RING_SIZE] = *Event;
    KeReleaseSpinLock(&gGmEventRingLock, irql);
}

// The raise of GmEventLog and GmEventLogUnlocked; Args are Format's.
BOOLEAN GmpRaise(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value, const ULONG* DumpValues,
                 ULONG Line, BOOLEAN TakeDiskLock, PCSTR Format, va_list Args) {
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

    // The row's strings, the stamp and the text share the budget, in that
    // order.
    ULONG used = 0;
    CHAR stamp[kStampRoom] = {};
    ULONG stampLength = 0;
    const GMP_EVENT_ROW* row = GmpEventRow(Id);
    if (row != NULL) {
        for (GMP_INSERT insert : row->Inserts) {
            if (insert == InsertNone)
                continue;
            used += GmpFormatInsert(insert, Record, Value, event.Strings[event.StringCount],
                                    kStringBudget - used + 1);
            event.StringCount++;
        }
        ULONG room = kStringBudget - used + 1;
        stampLength = GmpFormatStamp(Line, stamp, room < kStampRoom ? room : kStampRoom);
        used += stampLength;
    }
    // The raiser's text is always the last string, empty without a format.
    PSTR text = event.Strings[event.StringCount++];
    if (Format != NULL)
        RtlStringCbVPrintfA(text, kStringBudget - used + 1, Format, Args);

    GmpKeepEvent(&event);
    return GmpLogPacket(Context, &event, row, stamp, stampLength, DumpValues, TakeDiskLock);
}

} // namespace

BOOLEAN GmEventLog(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value, const ULONG* DumpValues,
                   ULONG Line, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    BOOLEAN queued = GmpRaise(Context, Id, Record, Value, DumpValues, Line, FALSE, Format, args);
    va_end(args);
    return queued;
}

BOOLEAN GmEventLogUnlocked(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value,
                           const ULONG* DumpValues, ULONG Line, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    BOOLEAN queued = GmpRaise(Context, Id, Record, Value, DumpValues, Line, TRUE, Format, args);
    va_end(args);
    return queued;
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
// The event-log context and its writer

NTSTATUS GmCreateEventLogContext(PDsmContext Context) {
    auto* log = static_cast<PGM_EVENTLOG_CONTEXT>(GmAllocateNonPaged(sizeof(GM_EVENTLOG_CONTEXT)));
    if (log == NULL) {
        GM_TRACE(DL_LOAD_ERR, "Error allocating event log context.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(log, sizeof(*log));
    log->HeadMagic = GM_EVENTLOG_HEAD_MAGIC;
    KeInitializeSpinLock(&log->Lock);
    VfAssignLockRank(&log->Lock, VF_RANK_EVENTLOG, "event log");
    KeInitializeEvent(&log->WakeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&log->WriterIdle, NotificationEvent, TRUE);
    InitializeListHead(&log->Queue);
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
    auto* log = static_cast<PGM_EVENTLOG_CONTEXT>(Context->EventLogContext);
    if (log == NULL)
        return;

    // A writer that a running pool will still run, or is running, is told
    // to end and waited for: it must not reach the context once freed.  With
    // the pool stopped (unload) no writer runs, and a queued one never will.
    KIRQL irql;
    KeAcquireSpinLock(&log->Lock, &irql);
    log->Closing = TRUE;
    BOOLEAN wait = log->WriterQueued && ReadNoFence(&gGmThreadPool.Started) != 0 &&
                   ReadNoFence(&gGmThreadPool.ThreadCount) != 0;
    KeSetEvent(&log->WakeEvent, 0, FALSE);
    KeReleaseSpinLock(&log->Lock, irql);
    if (wait)
        KeWaitForSingleObject(&log->WriterIdle, Executive, KernelMode, FALSE, NULL);

    KeAcquireSpinLock(&log->Lock, &irql);
    ExFreePoolWithTag(log->WorkItem, GM_POOL_TAG);
    log->WorkItem = NULL;
    LIST_ENTRY left;
    InitializeListHead(&left);
    if (!IsListEmpty(&log->Queue)) {
        // Move the packets over whole: the list head itself is freed below.
        left.Flink = log->Queue.Flink;
        left.Blink = log->Queue.Blink;
        left.Flink->Blink = &left;
        left.Blink->Flink = &left;
        InitializeListHead(&log->Queue);
    }
    log->Waiting = 0;
    KeReleaseSpinLock(&log->Lock, irql);

    while (!IsListEmpty(&left)) {
        PIO_ERROR_LOG_PACKET packet = GmpLinkPacket(RemoveHeadList(&left));
        IoFreeErrorLogEntry(packet);
    }
    Context->EventLogContext = NULL;
    ExFreePoolWithTag(log, GM_POOL_TAG);
}

namespace {

// The writer ends: raisers queue it again from now on.  Under the lock, so a
// raiser that queues it anew also finds the idle event cleared.
VOID GmpWriterEnds(PGM_EVENTLOG_CONTEXT Log) {
    Log->WriterQueued = FALSE;
    KeSetEvent(&Log->WriterIdle, 0, FALSE);
}

} // namespace

VOID GmEventLogWriter(PVOID Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    auto* log = static_cast<PGM_EVENTLOG_CONTEXT>(Context);
    // The pool's stop event ends the writer too: unload stops the pool and
    // waits for its workers before it frees the context.
    PVOID objects[2] = {&log->WakeEvent, &gGmThreadPool.StopEvent};
    LARGE_INTEGER timeout;
    timeout.QuadPart = kWriterWait;

    for (;;) {
        NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
        KIRQL irql;
        if (wait == STATUS_TIMEOUT) {
            KeAcquireSpinLock(&log->Lock, &irql);
            if (IsListEmpty(&log->Queue)) {
                GmpWriterEnds(log);
                KeReleaseSpinLock(&log->Lock, irql);
                return;
            }
            KeReleaseSpinLock(&log->Lock, irql);
            continue;
        }

        BOOLEAN stopping = wait == STATUS_WAIT_1;
        for (;;) {
            KeAcquireSpinLock(&log->Lock, &irql);
            if (IsListEmpty(&log->Queue)) {
                if (stopping || log->Closing) {
                    GmpWriterEnds(log);
                    KeReleaseSpinLock(&log->Lock, irql);
                    return;
                }
                KeClearEvent(&log->WakeEvent);
                KeReleaseSpinLock(&log->Lock, irql);
                break;
            }
            PIO_ERROR_LOG_PACKET packet = GmpLinkPacket(RemoveHeadList(&log->Queue));
            log->Waiting--;
            GM_TRACE(DL_CFG_TRC, "Dequing event log, waiting %d.", log->Waiting);
            KeReleaseSpinLock(&log->Lock, irql);

            RtlZeroMemory(GmpPacketLink(packet), sizeof(LIST_ENTRY));
            GmpWidenStrings(packet);
            IoWriteErrorLogEntry(packet);
        }
    }
}

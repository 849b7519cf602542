// OstrelDSM event log: state changes an operator must see, by message id,
// written to the system event log through the driver's message table
// (msgtable.h).
//
// A raiser (GmEventLog) formats the id's insertion strings and dump data into
// an error-log packet of at most ERROR_LOG_MAXIMUM_SIZE bytes and queues it on
// the event-log context; GmEventLogWriter, run on the worker pool, converts
// the strings to UTF-16 and hands the packets to the system in the order they
// were queued.  Beside the packets, each raised event is kept in a small
// in-memory ring (id, record, value, source line and insertion strings
// without the time stamp), newest last: the driver's record of its recent
// events, kept also when no packet could be made.
//
// Raisers run at up to dispatch level under any driver lock; the ring's lock
// and the event-log context's lock are innermost but for the trace lock (and
// the worker pool's, which the context's lock is held over), and never held
// together.  A raiser without the disk's lock has the disk's values read
// under it (GmEventLogUnlocked).
#pragma once

#include "topology.h"
#include "worker.h"

// Message ids (facility 7; the top bits are the severity).
constexpr NTSTATUS MSG_MPDISK_CREATED = (NTSTATUS)0x40070001;
constexpr NTSTATUS MSG_MPDISK_DISK_NUMBER = (NTSTATUS)0x40070002;
constexpr NTSTATUS MSG_MPDISK_REMOVED = (NTSTATUS)0x80070003;
constexpr NTSTATUS MSG_PATH_ADDED = (NTSTATUS)0x40070004;
constexpr NTSTATUS MSG_PATH_REMOVED_BY_MPIO = (NTSTATUS)0x80070005;
constexpr NTSTATUS MSG_PATH_ONLINE = (NTSTATUS)0x40070006;  // to 0x4007000A, by caller
constexpr NTSTATUS MSG_PATH_OFFLINE = (NTSTATUS)0x8007000B; // to 0x8007000E, by caller
constexpr NTSTATUS MSG_PATH_DEAD = (NTSTATUS)0x8007000F;    // and 0x80070010
constexpr NTSTATUS MSG_ADAPTER_ONLINE = (NTSTATUS)0x40070011;
constexpr NTSTATUS MSG_ADAPTER_OFFLINE = (NTSTATUS)0x80070012;
constexpr NTSTATUS MSG_MPDISK_RESERVED = (NTSTATUS)0x40070013;
constexpr NTSTATUS MSG_MPDISK_RELEASED = (NTSTATUS)0x80070014;
constexpr NTSTATUS MSG_PATH_REGISTERED = (NTSTATUS)0x40070015;
constexpr NTSTATUS MSG_RESERVATION_CLEARED = (NTSTATUS)0x80070016;
constexpr NTSTATUS MSG_MAX_PATHS_EXCEEDED = (NTSTATUS)0x80070017;
constexpr NTSTATUS MSG_RESERVATION_PREEMPTED = (NTSTATUS)0x80070018;

// The ring.
constexpr ULONG GM_EVENT_RING_SIZE = 64;
constexpr ULONG GM_EVENT_MAX_STRINGS = 4;
// The strings of one event, its time stamp included, total at most 255
// characters; the ring keeps them so, before any cut that makes the packet
// fit.
constexpr ULONG GM_EVENT_STRING_LENGTH = 256;

typedef struct _GM_EVENT_RECORD {
    ULONG Sequence; // 1 for the first event since the last reset
    NTSTATUS Id;
    PVOID Record; // the disk or adapter given
    ULONG Value;  // path slot, Windows disk number or adapter index
    ULONG Line;   // the raiser's source line
    // Insertion strings from %2 on, without the time stamp; the raiser's
    // text is always the last one.
    ULONG StringCount;
    CHAR Strings[GM_EVENT_MAX_STRINGS][GM_EVENT_STRING_LENGTH];
} GM_EVENT_RECORD, *PGM_EVENT_RECORD;

// Raises an event about a disk (or, for the adapter ids, an adapter).
// Value is the path slot, the Windows disk number or the adapter index, as
// the id needs.  DumpValues (or NULL) carries the raiser's extra values: for
// the adapter ids one value, the number of paths modified; for the offline
// and dead ids one value; for the reserve, register, release, clear and
// preempt ids two values (8 bytes).  Line is the raiser's source line, shown
// in the time stamp.  Format (or NULL) and its arguments make the last
// insertion string.  The event is kept in the ring in every case; returns
// TRUE when a packet was queued for the system event log (FALSE without an
// event-log context or driver object, or when no packet could be had: the
// event is then lost to the system log, quietly).  At or below dispatch
// level; no waiting.  The dump values of the path ids (added, removed,
// online, offline and dead) read the disk's path array and counts, its
// preferred controller and the slot's path: the raiser holds the disk's
// lock, else it raises with GmEventLogUnlocked.
BOOLEAN GmEventLog(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value, const ULONG* DumpValues,
                   ULONG Line, PCSTR Format, ...);

// GmEventLog for a raiser that does not hold the disk's lock: the values
// read from the disk are read under it, taken here.  The raiser holds no
// disk, group or adapter lock.
BOOLEAN GmEventLogUnlocked(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value,
                           const ULONG* DumpValues, ULONG Line, PCSTR Format, ...);

// Events kept in the ring (at most GM_EVENT_RING_SIZE, the oldest dropped
// first) and the one at Index, 0 the oldest; FALSE past the end.
ULONG GmEventRingCount(VOID);
BOOLEAN GmEventRingRead(ULONG Index, PGM_EVENT_RECORD Event);
// Empties the ring and restarts the sequence.
VOID GmEventRingReset(VOID);

// ---------------------------------------------------------------------------
// The event-log context (one per driver, made at load)

#define GM_EVENTLOG_HEAD_MAGIC 0x45564C47
#define GM_EVENTLOG_TAIL_MAGIC 0x474C5645

// Packets waiting for the writer beyond this many are not queued: when no
// worker can run the writer, pool memory must not fill with packets.
constexpr ULONG GM_EVENTLOG_MAX_WAITING = 1024;

typedef struct _GM_EVENTLOG_CONTEXT {
    ULONG HeadMagic;  // GM_EVENTLOG_HEAD_MAGIC
    KSPIN_LOCK Lock;  // VF_RANK_EVENTLOG; guards everything below but the events
    KEVENT WakeEvent; // notification: set with each packet, reset by the writer on an empty queue
    ULONG Waiting;    // packets in Queue
    ULONG Total;      // packets ever queued
    // Packets, oldest first; a packet's SequenceNumber, IoControlCode and
    // DeviceOffset fields are its link until the writer takes it.
    LIST_ENTRY Queue;
    BOOLEAN WriterQueued; // the writer is queued or running: raisers rely on it
    BOOLEAN Closing;      // the context is being freed: the writer ends
    KEVENT WriterIdle;    // notification: set while the writer is neither queued nor running
    PWorkItem WorkItem;   // the writer's, allocated once and queued again and again
    ULONG TailMagic;      // GM_EVENTLOG_TAIL_MAGIC
} GM_EVENTLOG_CONTEXT, *PGM_EVENTLOG_CONTEXT;

// Makes the event-log context and its writer's work item.  Both allocations
// are tried twice; on failure nothing is left, Context->EventLogContext
// stays NULL and the driver runs without an event log.  Passive level.
NTSTATUS GmCreateEventLogContext(PDsmContext Context);

// Frees the context at unload, normally after the worker pool stopped (a
// writer then is no longer running).  When the pool still runs a writer,
// the writer is told to end and waited for first.  Packets still queued are
// freed unwritten; the work item is freed under the context's lock.
// Passive level.
VOID GmFreeEventLogContext(PDsmContext Context);

// The writer, a worker-pool routine; Context is the event-log context.  It
// writes the queued packets, then waits up to a second for more: it ends
// after a second without packets, when the pool stops (writing what is
// queued first) or when the context is being freed.
VOID GmEventLogWriter(PVOID Context, PVOID Argument);

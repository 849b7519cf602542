// OstrelDSM event log: state changes an operator must see, by message id.
//
// This build keeps each raised event (its id, record, value, source line and
// insertion strings) in a small in-memory ring, newest last, that the
// driver's tests read.  It builds no error-log packet and hands nothing to
// the system event log yet, so GmEventLog answers FALSE: no packet was
// queued.
//
// Raisers run at up to dispatch level under any driver lock; the ring's lock
// is innermost but for the trace lock.
#pragma once

#include "topology.h"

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
constexpr ULONG GM_EVENT_STRING_LENGTH = 256; // the strings of one event total at most 255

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
// the id needs; DumpValues (or NULL) carries the raiser's extra values,
// which this build does not keep.  Format (or NULL) and its arguments make
// the last insertion string.  Returns whether a packet was queued for the
// system event log: always FALSE in this build.
BOOLEAN GmEventLog(PDsmContext Context, NTSTATUS Id, PVOID Record, ULONG Value, const ULONG* DumpValues,
                   ULONG Line, PCSTR Format, ...);

// Events kept in the ring (at most GM_EVENT_RING_SIZE, the oldest dropped
// first) and the one at Index, 0 the oldest; FALSE past the end.
ULONG GmEventRingCount(VOID);
BOOLEAN GmEventRingRead(ULONG Index, PGM_EVENT_RECORD Event);
// Empties the ring and restarts the sequence.
VOID GmEventRingReset(VOID);

// The event-log context: the writer's lock and work item, made at load.  The
// writer that hands packets to the system event log comes with the packets;
// until then the work item is never queued.  Both allocations are tried
// twice; on failure nothing is left, Context->EventLogContext stays NULL and
// the driver runs without an event log.  Passive level.
NTSTATUS GmCreateEventLogContext(PDsmContext Context);
// Frees the work item under the context's lock, then the context.  Unload.
VOID GmFreeEventLogContext(PDsmContext Context);

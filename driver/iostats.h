// OstrelDSM: I/O statistics of disks and adapters.  Each request is sorted
// into a class, counted at dispatch and counted down at completion.
//
// A disk's counters and size histogram are guarded by the disk's lock (the
// callers hold it).  An adapter's counters are shared by the paths of many
// disks and change by interlocked operations only.  Totals and maxima are
// 32-bit and wrap; the outstanding ("active") counters never go below zero.
#pragma once

#include <srb.h>

#include "request.h"

// Subtracts from counters shared without a lock, stopping at zero: a count
// that is already zero (or below) is left alone.  The first treats the
// value as unsigned, as the statistics are; the second as signed, 32 or
// 64 bits.
inline VOID GmInterlockedSubtractUnsigned(volatile LONG* Counter, ULONG Amount) {
    LONG seen = ReadNoFence(Counter);
    for (;;) {
        ULONG value = (ULONG)seen;
        LONG wanted = (LONG)(value > Amount ? value - Amount : 0);
        LONG previous = InterlockedCompareExchange(Counter, wanted, seen);
        if (previous == seen)
            return;
        seen = previous;
    }
}
template <class T> inline T GmInterlockedCompareExchangeOf(volatile T* Target, T Exchange, T Comparand) {
    if constexpr (sizeof(T) == sizeof(LONGLONG))
        return InterlockedCompareExchange64(Target, Exchange, Comparand);
    else
        return InterlockedCompareExchange(Target, Exchange, Comparand);
}
template <class T> inline VOID GmInterlockedSubtractSigned(volatile T* Counter, T Amount) {
    T seen;
    if constexpr (sizeof(T) == sizeof(LONGLONG))
        seen = ReadNoFence64(Counter);
    else
        seen = ReadNoFence(Counter);
    while (seen > 0) {
        T wanted = seen > Amount ? seen - Amount : 0;
        T previous = GmInterlockedCompareExchangeOf<T>(Counter, wanted, seen);
        if (previous == seen)
            return;
        seen = previous;
    }
}

// Request classes.
constexpr ULONG GM_CLASS_READ = 0;
constexpr ULONG GM_CLASS_WRITE = 1;
constexpr ULONG GM_CLASS_OTHER_SCSI = 2; // another command, or a storage control code
constexpr ULONG GM_CLASS_NOT_SCSI = 3;

// A 512-byte block; partial blocks are not counted.
constexpr ULONG GM_BLOCK_SHIFT = 9;

// The class of a request and its transfer length in bytes (0 for classes 2
// and 3).  Reads and writes are READ/WRITE(6) and (10), by IRP major
// function, SRB or pass-through block; READ/WRITE(16) are "other SCSI".  Any
// IRQL up to dispatch.
ULONG GmClassifyRequest(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PULONG Length);

// The histogram bucket of a transfer length: at most 512, 4096, 16384, 65536
// bytes, and more.
ULONG GmSizeClass(ULONG Length);

// Dispatch counting of a read or write on a slot: the disk's totals,
// outstanding counts, maxima and size histogram, then the outstanding
// counts and maxima of the slot's adapter.  Other classes count nothing; a
// slot of GM_NO_PATH (or any slot of 32 and above) is traced and counts
// nothing.  The caller holds the disk's lock.
VOID GmUpdateStatsB(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG Class, ULONG Length);

// Completion counting: the disk's and the slot's adapter's outstanding
// counts go down by what GmUpdateStatsB added, never below zero.  The
// caller holds the disk's lock.
VOID GmUpdateStatsC(PDsmContext Context, PMPDISK Disk, ULONG Slot, ULONG Class, ULONG Length);

// The request road counts through these two, which keep at most one
// dispatch count open per request: a dispatch on a retry first counts the
// earlier dispatch complete, and a completion without an open dispatch (or
// a second one) counts nothing.  So outstanding counts stay exact whatever
// the number of retries.  The caller holds the disk's lock.
VOID GmCountRequestDispatch(PMPDISK Disk, ULONG Slot, PRequestContext Request);
VOID GmCountRequestCompletion(PMPDISK Disk, PRequestContext Request);

// Driver-wide switch of per-path performance collection (0 off).  Changed by
// the control device, read by the accounting without a lock.
extern volatile LONG gGmPerfCollection;

// The accounting of one attempt of a request on a path: the outstanding
// counts of the path and its failover group, the summed start times and, for
// READ/WRITE(10/16), the outstanding bytes (and the performance counts while
// collection is on).  The request's context remembers what it added, so
// that a start on a retry first ends the attempt before it, an end without
// an open attempt changes nothing, and no counter goes below zero.  Nothing
// is counted for a request without a context.  Dispatch level or below; the
// counters change by interlocked operations.
VOID GmStartIoAccounting(PPathInfo Path, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request);
// Ends the open attempt on the path it was started on.  With an IRP and
// collection on, a read or write also sets the path's bytes per second.
VOID GmEndIoAccounting(PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PRequestContext Request);

// OstrelDSM I/O suspension: telling MPIO to hold or let go a disk's requests,
// the per-disk resume timer and its DPC, and the disk's I/O gate that
// serialises the driver's own reservation operations on the disk.
//
// Fields used (MPDISK): IoSuspended, ResumeTimerArmed, ResumeRunCount and
// BlockIoCount change under the disk's lock; IoGate is signalled while the
// gate is free.
#pragma once

#include "topology.h"

// Seconds from arming the resume timer to its first run; seconds of each
// further delay while the gate is held; delays at most.  Five seconds cover
// a reservation's move to another path; 5 + 5 x 2 bounds a suspension to 15.
constexpr LONGLONG GM_RESUME_FIRST_SECONDS = 5;
constexpr LONGLONG GM_RESUME_DELAY_SECONDS = 2;
constexpr ULONG GM_RESUME_MAX_DELAYS = 5;

// Asks MPIO to throttle (Suspend TRUE) or resume the disk's I/O, told through
// the path in PreferredSlot when it is Open (GM_NO_PATH: none preferred),
// else the first Open, Closing or Dead path.  MPIO's status;
// STATUS_DEVICE_DOES_NOT_EXIST when the disk has no such path.  Any IRQL up
// to dispatch; the caller holds no disk lock.
NTSTATUS GmThrottleResumeIO(PDsmContext Context, PMPDISK Disk, BOOLEAN Suspend, ULONG PreferredSlot);

// Arms the disk's resume timer for GM_RESUME_FIRST_SECONDS when its I/O is
// suspended and the timer is not armed already; otherwise nothing.  Any IRQL
// up to dispatch; takes the disk's lock.
VOID GmStartResumeIOTimer(PDsmContext Context, PMPDISK Disk);

// The resume timer's DPC; its context is the disk's GM_RESUME_DPC_CONTEXT.
// While the gate is held it delays the resume (at most GM_RESUME_MAX_DELAYS
// times), then clears IoSuspended and resumes the disk's I/O.  A timer that
// was disarmed under the disk's lock (a removal or unload cancelling it) is
// never armed again by a run that was already under way.  Dispatch level.
KDEFERRED_ROUTINE GmResumeIODpc;

// Takes the disk's I/O gate, waiting without limit while another holder has
// it.  PASSIVE_LEVEL only; never waits holding the disk's lock.
VOID GmBlockIO(PDsmContext Context, PMPDISK Disk);

// Frees the disk's I/O gate and wakes its waiters.  Any IRQL up to dispatch.
VOID GmUnblockIO(PDsmContext Context, PMPDISK Disk);

// OstrelDSM I/O suspension: telling MPIO to hold or let go a disk's requests,
// and the per-disk resume timer's DPC.
//
// The DPC does not use the resume road yet: it keeps its bookkeeping (run
// count, timer-armed flag) and traces, and leaves a suspended disk suspended
// rather than claim a resume it does not make.
#pragma once

#include "topology.h"

// The resume timer's DPC; its context is the disk's GM_RESUME_DPC_CONTEXT.
// Runs at dispatch level and takes the disk's lock.
KDEFERRED_ROUTINE GmResumeIODpc;

// Asks MPIO to throttle (Suspend TRUE) or resume the disk's I/O, told through
// the path in PreferredSlot when it is Open (GM_NO_PATH: none preferred),
// else the first Open, Closing or Dead path.  MPIO's status;
// STATUS_DEVICE_DOES_NOT_EXIST when the disk has no such path.  Any IRQL up
// to dispatch; the caller holds no disk lock.
NTSTATUS GmThrottleResumeIO(PDsmContext Context, PMPDISK Disk, BOOLEAN Suspend, ULONG PreferredSlot);

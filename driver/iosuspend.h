// OstrelDSM I/O suspension: the per-disk resume timer's DPC.
//
// This build has no throttle or resume road to MPIO yet: the DPC keeps its
// bookkeeping (run count, timer-armed flag) and traces, and leaves a
// suspended disk suspended rather than claim a resume it cannot make.
#pragma once

#include "topology.h"

// The resume timer's DPC; its context is the disk's GM_RESUME_DPC_CONTEXT.
// Runs at dispatch level and takes the disk's lock.
KDEFERRED_ROUTINE GmResumeIODpc;

// OstrelDSM: the packets that clear the persistent reservations of every
// disk (resv_prclear.cpp): their SRB block and their completion routine.
#pragma once

#include "gm.h"

#include <srb.h>

// The SRB block of one packet: the SRB, its data area right behind it and
// its sense area behind that.
constexpr ULONG GM_PR_DATA_AREA_LENGTH = 32;
constexpr ULONG GM_PR_SENSE_AREA_LENGTH = 32;

typedef struct _GM_PR_SRB_BLOCK {
    SCSI_REQUEST_BLOCK Srb;
    UCHAR Data[GM_PR_DATA_AREA_LENGTH];
    UCHAR Sense[GM_PR_SENSE_AREA_LENGTH];
} GM_PR_SRB_BLOCK, *PGM_PR_SRB_BLOCK;
static_assert(offsetof(GM_PR_SRB_BLOCK, Data) == 88 && offsetof(GM_PR_SRB_BLOCK, Sense) == 120);

// Fills the block (zeroed first) with one PERSISTENT RESERVE command of 10
// CDB bytes, 5 seconds, no queue freeze: PERSISTENT RESERVE IN with the
// service action and LengthOrKey as its allocation length (at most the data
// area), or PERSISTENT RESERVE OUT with the service action, type 6 and a
// 24-byte parameter list of LengthOrKey as reservation key and Key as
// service-action key.  The addressing fields and OriginalRequest are the
// sender's.
VOID GmBuildPrSrb(PGM_PR_SRB_BLOCK Block, UCHAR Opcode, UCHAR ServiceAction, ULONGLONG LengthOrKey,
                  ULONGLONG Key);

// The completion routine of each packet, with its clearing context: sends
// the packet again (next step, same or next path) or finishes its disk and
// frees it.  Always STATUS_MORE_PROCESSING_REQUIRED.  Up to dispatch level,
// any thread.
IO_COMPLETION_ROUTINE GmReservationIrpComplete;

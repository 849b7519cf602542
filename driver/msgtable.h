// OstrelDSM message table: the text of each event-log message by id, and the
// renderer that fills a text's insertion places from a written packet, as
// the system event log shows it.
//
// In a text, %1 is the driver's name (the system supplies it) and %2 onward
// are the packet's strings in order; %% is a percent sign.  Ids are facility
// 7; the top bits are the severity (0x4... informational, 0x8... warning).
// Every text ends with a carriage return and a line feed.
//
// The table is constant data; both routines may run at any level.
#pragma once

#include "gm.h"

typedef struct _GM_MESSAGE {
    ULONG Id;
    PCSTR Text;
} GM_MESSAGE, *PGM_MESSAGE;

// The table, in id order, and its length.
extern const GM_MESSAGE gGmMessageTable[];
extern const ULONG gGmMessageCount;

// The text of an id, or NULL when the table has none.
PCSTR GmMessageText(ULONG Id);

// Renders message Id into Buffer (BufferChars characters, NUL included):
// %1 becomes DriverName, %n (n from 2) becomes Strings[n - 2], an insertion
// place without a string is left as written, and inserted strings are not
// scanned again.  *Length (when given) receives the characters written
// without the NUL.  STATUS_SUCCESS; STATUS_NOT_FOUND for an id without text
// (Buffer then holds an empty string); STATUS_BUFFER_OVERFLOW when the text
// was cut to fit; STATUS_INVALID_PARAMETER without a buffer.
NTSTATUS GmRenderMessage(ULONG Id, PCWSTR DriverName, const PCWSTR* Strings, ULONG StringCount, PWSTR Buffer,
                         ULONG BufferChars, PULONG Length);

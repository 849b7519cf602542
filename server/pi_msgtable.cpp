// The agent's message table: the texts of the events it reports under the
// source "Ostrel_Service".  The event log renders a record's text from it,
// %1 being the service name.  Ids the agent never raises are kept so that
// records of other tools of the service read the same.

#include <windows.h>

extern "C" const OSTREL_MESSAGE_TABLE_ENTRY OstrelMessageTable[] = {
    {0x40000064, "The %1 service was installed"},
    {0xC0000065, "The %1 service cannot be installed because %2"},
    {0x40000066, "The %1 service was removed"},
    {0xC0000067, "The %1 service could not be removed"},
    {0x40000068, "The %1 control dispatcher was started"},
    {0xC0000069, "The control handler could not be installed"},
    {0xC000006A, "The initialization process failed"},
    {0x4000006B, "The %1 service was started"},
    {0xC000006C, "The %1 service cannot be started because %2"},
    {0x4000006D, "The %1 service was stopped"},
    {0x4000006E, "The %1 service cannot be stopped"},
    {0xC000006F, "The %1 service cannot be bind to port %2"},
    {0xC0000070, "The %1 service encountered a configuration mismatch"},
    {0xC0000071, "The %1 service failed to write the server log to file"},
    {0xC0000072, "The %1 service failed to write the driver log to file"},
    {0x40000073, "The %1 service probing enabled with interval %2 min"},
    {0x40000074, "The %1 service probing disabled"},
    {0x40000075, "The %1 service probing interval changed to %2 min"},
    {0, nullptr},
};

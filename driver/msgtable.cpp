// OstrelDSM message table and its renderer (see msgtable.h).
#include "msgtable.h"

// Maps event ids to text by binary search and expands a text into a caller's wide-character
// buffer. The renderer looks the text up first, then walks it once, passing each output character
// through one bounded append helper that shares the write position. Entries must stay in ascending
// order of the whole unsigned id, severity bits included, so 0x80070003 comes after 0x40070015; an
// entry out of order can be missed by the search.
const GM_MESSAGE gGmMessageTable[] = {
    {0x40070001, "Multipath device %2 created, identifier %3. %4\r\n"},
    {0x40070002, "Multipath device %2 was assigned disk number %3 by Windows. %4\r\n"},
    {0x40070004, "Path %2 added to multipath device %3. %4\r\n"},
    {0x40070006, "MPDISK %2 path %3 online by driver. %4\r\n"},
    {0x40070007, "MPDISK %2 path %3 online by ostrelsrv. %4\r\n"},
    {0x40070008, "MPDISK %2 path %3 online by ostrel. %4\r\n"},
    {0x40070009, "MPDISK %2 path %3 online by lanecheck. %4\r\n"},
    {0x4007000A, "MPDISK %2 path %3 online by unknown application. %4\r\n"},
    {0x40070011, "Adapter %2 set to online. %3\r\n"},
    {0x40070013, "MPDISK %2 reserved through path %3. %4\r\n"},
    {0x40070015, "MPDISK %2 path %3 registered. %4\r\n"},
    {0x80070003, "Multipath device %2 removed. %4\r\n"},
    {0x80070005, "Path %2 removed from multipath device %3 by MPIO. %4\r\n"},
    {0x8007000B, "MPDISK %2 path %3 offline by driver. %4\r\n"},
    {0x8007000C, "MPDISK %2 path %3 offline by ostrelsrv. %4\r\n"},
    {0x8007000D, "MPDISK %2 path %3 offline by ostrel. %4\r\n"},
    {0x8007000E, "MPDISK %2 path %3 offline by lanecheck. %4\r\n"},
    {0x8007000F, "MPDISK %2 path %3 set to dead by driver. %4\r\n"},
    {0x80070010, "MPDISK %2 path %3 set to dead by ostrelsrv. %4\r\n"},
    {0x80070012, "Adapter %2 set to offline. %3\r\n"},
    {0x80070014, "MPDISK %2 released. %3\r\n"},
    {0x80070016, "MPDISK %2 reservation cleared. %3\r\n"},
    {0x80070017, "Multipath device %2 exceeded max paths %3\r\n"},
    {0x80070018, "MPDISK %2 reservation preempted. %3\r\n\r\n"},
};

const ULONG gGmMessageCount = ARRAYSIZE(gGmMessageTable);

PCSTR GmMessageText(ULONG Id) {
    ULONG low = 0;
    ULONG high = gGmMessageCount;
    // The id, if present, lies in [low, high). For 0x40070013 among the 24 entries, middle goes
    // 12, 6, 9 and hits.
    while (low < high) {
        ULONG middle = low + (high - low) / 2;
        if (gGmMessageTable[middle].Id == Id)
            return gGmMessageTable[middle].Text;
        if (gGmMessageTable[middle].Id < Id)
            low = middle + 1;
        else
            high = middle;
    }
    return NULL;
}

namespace {

// Appends one character while room is left (the last place kept for the
// NUL); FALSE once the buffer is full.
BOOLEAN GmpAppendChar(PWSTR Buffer, ULONG BufferChars, PULONG At, WCHAR Character) {
    // With BufferChars 4, places 0 to 2 take characters and place 3 is refused, so *At never
    // passes BufferChars - 1.
    if (*At + 1 >= BufferChars)
        return FALSE;
    Buffer[(*At)++] = Character;
    return TRUE;
}

} // namespace

NTSTATUS GmRenderMessage(ULONG Id, PCWSTR DriverName, const PCWSTR* Strings, ULONG StringCount, PWSTR Buffer,
                         ULONG BufferChars, PULONG Length) {
    if (Length != NULL)
        *Length = 0;
    if (Buffer == NULL || BufferChars == 0)
        return STATUS_INVALID_PARAMETER;
    Buffer[0] = 0;
    PCSTR text = GmMessageText(Id);
    if (text == NULL)
        return STATUS_NOT_FOUND;

    ULONG at = 0;
    BOOLEAN fits = TRUE;
    for (PCSTR p = text; *p != 0 && fits; p++) {
        if (p[0] == '%' && p[1] == '%') {
            fits = GmpAppendChar(Buffer, BufferChars, &at, u'%');
            p++;
            continue;
        }
        // A percent sign before anything but 1 to 9 is copied as it stands. Reading p[1] stays
        // inside the text, as at worst it is the NUL.
        if (p[0] != '%' || p[1] < '1' || p[1] > '9') {
            fits = GmpAppendChar(Buffer, BufferChars, &at, (WCHAR)(UCHAR)*p);
            continue;
        }
        // An insertion place: one or two digits, as the message compiler
        // takes them.
        PCSTR place = p;
        ULONG number = (ULONG)(p[1] - '0');
        p++;
        // A digit straight after %2 joins the number: %12 takes Strings[10]. p stops on the last
        // digit and the loop steps past it.
        if (p[1] >= '0' && p[1] <= '9') {
            number = number * 10 + (ULONG)(p[1] - '0');
            p++;
        }
        PCWSTR insert = NULL;
        // Past this test number is at least 2, so number - 2 cannot wrap below zero.
        if (number == 1)
            insert = DriverName;
        else if (number - 2 < StringCount && Strings != NULL)
            insert = Strings[number - 2];
        // A NULL string leaves the place as written, while an empty one makes it vanish.
        if (insert == NULL) {
            for (PCSTR q = place; q <= p && fits; q++)
                fits = GmpAppendChar(Buffer, BufferChars, &at, (WCHAR)(UCHAR)*q);
            continue;
        }
        for (PCWSTR q = insert; *q != 0 && fits; q++)
            fits = GmpAppendChar(Buffer, BufferChars, &at, *q);
    }
    // The place kept by the append helper makes this write fit even when the text was cut.
    Buffer[at] = 0;
    if (Length != NULL)
        *Length = at;
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

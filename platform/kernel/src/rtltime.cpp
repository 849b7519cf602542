// Time conversions: system time (100 ns since 1601-01-01 UTC) to and from
// calendar fields, proleptic Gregorian throughout.
#include "core.h"

using simk::VerifierFailure;

namespace {

constexpr LONGLONG TICKS_PER_MS = 10000;
constexpr LONGLONG TICKS_PER_SECOND = 10000000;
constexpr LONGLONG TICKS_PER_DAY = 86400 * TICKS_PER_SECOND;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG DAYS_1601_TO_1970 = 134774;
constexpr LONGLONG UNIX_EPOCH = DAYS_1601_TO_1970 * TICKS_PER_DAY;
// The last year a system time can reach.
constexpr int LAST_YEAR = 30827;

// Days since 1970-01-01 of a civil date (any year), after the well-known
// era-based algorithm: years of 400 are 146097 days.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the year before. 1601-01-01 gives y = 1600, era 4, yoe 0, doy 306, and so day
    // -134774.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down and
    // keep yoe within 0..399.
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0, 31, 61 and
    // so on. Adding -3 to an unsigned wraps round to the right result.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (LONGLONG)doe - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* y, unsigned* m, unsigned* d) {
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    // The leap days are taken out before dividing by 365. Day 1460, a 29 February, gives 1459 /
    // 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (LONGLONG)yoe + era * 400 + (*m <= 2);
}

bool IsLeap(LONGLONG y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(LONGLONG y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12, because it indexes the table.
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

} // namespace

VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    LONGLONG t = Time->QuadPart;
    // A negative time would leave a negative remainder and so negative clock fields.
    if (t < 0)
        VerifierFailure("RtlTimeToTimeFields of the negative time " + std::to_string(t));
    LONGLONG days = t / TICKS_PER_DAY;
    LONGLONG rest = t % TICKS_PER_DAY;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days - DAYS_1601_TO_1970, &y, &m, &d);
    TimeFields->Year = (CSHORT)y;
    TimeFields->Month = (CSHORT)m;
    TimeFields->Day = (CSHORT)d;
    TimeFields->Hour = (CSHORT)(rest / (3600 * TICKS_PER_SECOND));
    TimeFields->Minute = (CSHORT)(rest / (60 * TICKS_PER_SECOND) % 60);
    TimeFields->Second = (CSHORT)(rest / TICKS_PER_SECOND % 60);
    TimeFields->Milliseconds = (CSHORT)(rest / TICKS_PER_MS % 1000);
    // 1601-01-01 was a Monday.
    TimeFields->Weekday = (CSHORT)((days + 1) % 7);
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time) {
    const TIME_FIELDS& f = *TimeFields;
    // The month range is tested before DaysInMonth uses the month as an index. Weekday is not
    // read, and on FALSE Time is left untouched.
    if (f.Year < 1601 || f.Year > LAST_YEAR || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
        (unsigned)f.Day > DaysInMonth(f.Year, (unsigned)f.Month) || f.Hour < 0 || f.Hour > 23 ||
        f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 ||
        f.Milliseconds > 999)
        return FALSE;
    LONGLONG days = DaysFromCivil(f.Year, (unsigned)f.Month, (unsigned)f.Day) + DAYS_1601_TO_1970;
    LONGLONG seconds = ((days * 24 + f.Hour) * 60 + f.Minute) * 60 + f.Second;
    // The year limit checked above keeps this product within a LONGLONG.
    Time->QuadPart = seconds * TICKS_PER_SECOND + (LONGLONG)f.Milliseconds * TICKS_PER_MS;
    return TRUE;
}

BOOLEAN RtlTimeToSecondsSince1970(PLARGE_INTEGER Time, PULONG ElapsedSeconds) {
    if (Time->QuadPart < UNIX_EPOCH)
        return FALSE;
    LONGLONG seconds = (Time->QuadPart - UNIX_EPOCH) / TICKS_PER_SECOND;
    // The result has 32 bits, so times from early 2106 on are refused, not wrapped.
    if (seconds > 0xFFFFFFFFLL)
        return FALSE;
    *ElapsedSeconds = (ULONG)seconds;
    return TRUE;
}

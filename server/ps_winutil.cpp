#include "ps_winutil.h"

// ---------------------------------------------------------------------------
// Event-log reporting under the source "Ostrel_Service".

#include "pi_conf.h"

#include <windows.h>

#include <cstdio>

// The executable's message table (pi_msgtable.cpp).
extern "C" const OSTREL_MESSAGE_TABLE_ENTRY OstrelMessageTable[];

int ps_report_event(int type, uint32_t id, const char* s1, const char* s2, const char* s3) {
    // Named here so the linker keeps the table in every program that reports:
    // the event log finds it only by a weak reference, which pulls nothing
    // out of a static library.
    const void* volatile table = OstrelMessageTable;
    (void)table;
    HANDLE source = RegisterEventSourceA(nullptr, "Ostrel_Service");
    if (source == nullptr)
        return 0;
    // As many strings as are present, s1 first.
    const char* given[3] = {s1, s2, s3};
    LPCSTR strings[3];
    WORD count = 0;
    while (count < 3 && given[count] != nullptr) {
        strings[count] = given[count];
        count++;
    }
    BOOL ok =
        ReportEventA(source, (WORD)type, 0, id, nullptr, count, 0, count != 0 ? strings : nullptr, nullptr);
    DeregisterEventSource(source);
    return ok ? 1 : 0;
}

void ps_log_event(int code, const server_settings* settings) {
    constexpr const char* service = "Ostrel_Service";
    char number[16];
    switch (code) {
    case 111:
        if (settings == nullptr)
            return;
        snprintf(number, sizeof(number), "%u", (unsigned)settings->port);
        ps_report_event(EVENTLOG_ERROR_TYPE, 0xC000006F, service, number, nullptr);
        break;
    case 112:
        ps_report_event(EVENTLOG_ERROR_TYPE, 0xC0000070, service, nullptr, nullptr);
        break;
    case 113:
        ps_report_event(EVENTLOG_ERROR_TYPE, 0xC0000071, service, nullptr, nullptr);
        break;
    case 114:
        ps_report_event(EVENTLOG_ERROR_TYPE, 0xC0000072, service, nullptr, nullptr);
        break;
    case 115:
    case 117:
        if (settings == nullptr)
            return;
        snprintf(number, sizeof(number), "%u", (unsigned)settings->probe_interval);
        ps_report_event(EVENTLOG_INFORMATION_TYPE, code == 115 ? 0x40000073 : 0x40000075, service, number,
                        nullptr);
        break;
    case 116:
        ps_report_event(EVENTLOG_WARNING_TYPE, 0x40000074, service, nullptr, nullptr);
        break;
    default:
        break;
    }
}

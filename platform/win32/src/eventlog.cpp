// The event log: see windows.h. A report is rendered here, from the
// program's message table, and sent to the machine's event log on simhost's
// name \??\EventLog as one record (host_names.h).
#include "win32_internal.h"
#include "eventlog_internal.h"

#include "host_names.h"

#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>

// The program's own table, when it defines one (see windows.h).
extern "C" const OSTREL_MESSAGE_TABLE_ENTRY OstrelMessageTable[] __attribute__((weak));

namespace win32sim {

namespace {

// A registered source; its address is the handle.
struct EventSource {
    std::string name;
};

std::mutex sourcesLock;
std::set<EventSource*>& Sources() {
    static std::set<EventSource*> sources; // guarded by sourcesLock
    return sources;
}

const OSTREL_MESSAGE_TABLE_ENTRY* MessageTable() {
    if (OstrelMessageTable != nullptr)
        return OstrelMessageTable;
    // A shared libostrelwin32 sees the executable's table only through the
    // dynamic symbol table.
    return static_cast<const OSTREL_MESSAGE_TABLE_ENTRY*>(::dlsym(RTLD_DEFAULT, "OstrelMessageTable"));
}

const char* MessageText(DWORD id) {
    const OSTREL_MESSAGE_TABLE_ENTRY* table = MessageTable();
    for (; table != nullptr && table->Text != nullptr; ++table)
        if (table->Id == id)
            return table->Text;
    return nullptr;
}

void PutU32(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<char>(value >> shift));
}

} // namespace

std::string RenderEventMessage(DWORD id, const std::vector<std::string>& strings) {
    const char* text = MessageText(id);
    if (text == nullptr) {
        std::string out = "(no message text)";
        for (const std::string& s : strings)
            out += " " + s;
        return out;
    }
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0') {
            out.push_back(*p);
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            ++p;
        } else if (p[1] == 'n') {
            out.push_back('\n');
            ++p;
        } else if (p[1] >= '1' && p[1] <= '9') {
            const char* start = p;
            size_t number = static_cast<size_t>(*++p - '0');
            if (p[1] >= '0' && p[1] <= '9')
                number = number * 10 + static_cast<size_t>(*++p - '0');
            // An insert with no string stays as written.
            if (number <= strings.size())
                out += strings[number - 1];
            else
                out.append(start, static_cast<size_t>(p - start + 1));
        } else {
            out.push_back('%');
        }
    }
    return out;
}

} // namespace win32sim

using namespace win32sim;

extern "C" {

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
    if (lpUNCServerName != nullptr && lpUNCServerName[0] != '\0')
        return Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr)); // the local computer only
    if (lpSourceName == nullptr || lpSourceName[0] == '\0')
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    std::u16string ignored;
    if (!Utf8ToUtf16(lpSourceName, &ignored))
        return Fail(ERROR_INVALID_NAME, static_cast<HANDLE>(nullptr));
    auto* source = new EventSource{lpSourceName};
    std::lock_guard<std::mutex> guard(sourcesLock);
    Sources().insert(source);
    return source;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    auto* source = static_cast<EventSource*>(hEventLog);
    {
        std::lock_guard<std::mutex> guard(sourcesLock);
        if (Sources().erase(source) == 0)
            return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    delete source;
    return TRUE;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
    (void)wCategory; // the machine's event log keeps no categories
    std::string record;
    {
        std::lock_guard<std::mutex> guard(sourcesLock);
        auto found = Sources().find(static_cast<EventSource*>(hEventLog));
        if (found == Sources().end())
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        record = (*found)->name;
    }
    if (wType != EVENTLOG_SUCCESS && wType != EVENTLOG_ERROR_TYPE && wType != EVENTLOG_WARNING_TYPE &&
        wType != EVENTLOG_INFORMATION_TYPE)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Neither a user nor raw data is kept by the machine's event log.
    if (lpUserSid != nullptr || dwDataSize != 0 || lpRawData != nullptr)
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    if (wNumStrings != 0 && lpStrings == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::vector<std::string> strings;
    for (WORD i = 0; i < wNumStrings; ++i)
        strings.emplace_back(lpStrings[i] != nullptr ? lpStrings[i] : "");
    const std::string text = RenderEventMessage(dwEventID, strings);
    std::u16string ignored;
    if (!Utf8ToUtf16(text, &ignored))
        return Fail(ERROR_INVALID_DATA, FALSE);

    const std::string source = std::move(record);
    record.clear();
    PutU32(&record, wType);
    PutU32(&record, dwEventID);
    record += source;
    record.push_back('\0');
    record += text;
    record.push_back('\0');
    if (record.size() > hostservices::kEventLogMaxRecord)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);

    HANDLE log =
        CreateFileA(hostservices::kEventLogWin32Name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        // No machine answers: the event log service is not there.
        const DWORD error = GetLastError();
        return Fail(error == ERROR_ACCESS_DENIED ? error : RPC_S_SERVER_UNAVAILABLE, FALSE);
    }
    DWORD returned = 0;
    const BOOL sent = DeviceIoControl(log, hostservices::kEventLogReport, record.data(),
                                      static_cast<DWORD>(record.size()), nullptr, 0, &returned, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(log);
    return sent ? TRUE : Fail(error, FALSE);
}

} // extern "C"

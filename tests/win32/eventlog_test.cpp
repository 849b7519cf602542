// The event log: texts rendered from the program's message table, records
// on a real machine with the level of their type, refusals, no machine.
#include <windows.h>

#include "clients.h"
#include "eventlog_internal.h"
#include "host_names.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// This test program's message table, as a program hands it to the library.
extern "C" const OSTREL_MESSAGE_TABLE_ENTRY OstrelMessageTable[] = {
    {0x4000006B, "The %1 service was started%n"},
    {0x40000074, "The %1 service has a configuration problem: %2\r\n"},
    {0xC0000072, "The %1 service cannot write its driver log"},
    {0x00000001, "%2 before %1, 100%% sure, %3 stays, %12 too"},
    {0, nullptr},
};

namespace {

using hosttest::Program;
using hosttest::ProgramProcess;
using hosttest::SimhostProcess;
using hosttest::TempRoot;
using win32sim::RenderEventMessage;

// One row: a message id, the strings for its inserts and the exact text expected, line breaks
// included.
struct RenderCase {
    const char* name;
    DWORD id;
    std::vector<std::string> strings;
    const char* text;
};

class EventLogRender : public ::testing::TestWithParam<RenderCase> {};

// With strings a and b, "%2 before %1" gives "b before a" and %% gives a single percent sign. %3
// and %12 have no string and stay as written; %12 is read as insert twelve, not as %1 followed by
// a 2. %n becomes a newline. An id that is not in the table gives a fixed text followed by the
// strings, separated by spaces.
TEST_P(EventLogRender, TheTableTextWithItsStrings) {
    EXPECT_EQ(GetParam().text, RenderEventMessage(GetParam().id, GetParam().strings));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLogRender,
    ::testing::Values(
        RenderCase{"OneString", 0x4000006B, {"Ostrel_Service"}, "The Ostrel_Service service was started\n"},
        RenderCase{
            "TwoStrings", 0x40000074, {"S", "bad"}, "The S service has a configuration problem: bad\r\n"},
        RenderCase{
            "InsertsInAnyOrderAndMissingOnesKept", 1, {"a", "b"}, "b before a, 100% sure, %3 stays, %12 too"},
        RenderCase{"NoText", 0x40000099, {"x", "y z"}, "(no message text) x y z"},
        RenderCase{"NoTextNoStrings", 7, {}, "(no message text)"}),
    [](const ::testing::TestParamInfo<RenderCase>& row) { return row.param.name; });

// Reads the whole file. A file that cannot be opened reads as empty, so a log that does not exist
// yet still compares equal before and after a refused report.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the last line without its newline, or an empty string for an empty text. For "a\nb\n"
// end is 3, the newline before it is at 1, and the result is "b".
std::string LastLine(const std::string& text) {
    if (text.empty())
        return {};
    size_t end = text.size() - (text.back() == '\n' ? 1 : 0);
    // The search starts before end, so the newline that closes the last line is not taken for the
    // one that opens it.
    size_t start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// One simhost for the suite: the records go to its events.log.
class EventLogMachine : public ::testing::Test {
protected:
    // The root comes first because simhost is started on its path. The tests need the host
    // answering, so a host that does not become ready fails the suite here, with its output.
    static void SetUpTestSuite() {
        root_ = new TempRoot;
        host_ = new SimhostProcess(root_->path(), {"--memory"});
        ASSERT_TRUE(host_->WaitReady()) << host_->Output();
    }
    // The host goes before the root it was started on. The pointers are cleared because they are
    // shared with the suites of derived fixtures, which run this set-up again and get a root and a
    // host of their own.
    static void TearDownTestSuite() {
        delete host_;
        delete root_;
        host_ = nullptr;
        root_ = nullptr;
    }
    // Set before each test because EventLogNoMachine points the same variable of this process at
    // another root.
    void SetUp() override { ::setenv("OSTREL_MACHINE", root_->path().c_str(), 1); }

    static std::string Events() { return ReadFile(*root_ / "events.log"); }

    // Reports through a registered source, as the agent does.
    static BOOL Report(WORD type, DWORD id, std::vector<LPCSTR> strings,
                       const char* source = "Ostrel_Service") {
        HANDLE log = RegisterEventSourceA(nullptr, source);
        if (log == nullptr)
            return FALSE;
        // The strings vector is taken by value, so data() gives the non-const pointer the call
        // takes.
        BOOL ok = ReportEventA(log, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                               strings.data(), nullptr);
        // Kept across DeregisterEventSource, which may change the last error: the caller prints
        // GetLastError when the report fails.
        DWORD error = GetLastError();
        EXPECT_TRUE(DeregisterEventSource(log));
        SetLastError(error);
        return ok;
    }

    static TempRoot* root_;
    static SimhostProcess* host_;
};

TempRoot* EventLogMachine::root_ = nullptr;
SimhostProcess* EventLogMachine::host_ = nullptr;

// One row: what is reported and the level and text its line must show. The text is put into a
// regular expression, which is why the NoText row escapes its parentheses.
struct LevelCase {
    const char* name;
    WORD type;
    DWORD id;
    const char* level;
    const char* text;
};

class EventLogLevel : public EventLogMachine, public ::testing::WithParamInterface<LevelCase> {};

// The level follows the reported type and not the severity in the top bits of the id: 0x40000074
// is an informational id but is logged as Warning when reported so. The line breaks that end the
// table texts must not reach the log, since a leftover carriage return or an extra empty line
// would fail the match.
TEST_P(EventLogLevel, OneLineWithTheLevelOfTheReportedType) {
    const LevelCase& c = GetParam();
    // Both strings are given for each row. A table text that has only %1 ignores LOGSIZE, while
    // the NoText row shows it.
    ASSERT_TRUE(Report(c.type, c.id, {"Ostrel_Service", "LOGSIZE"})) << GetLastError();
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08X", static_cast<unsigned>(c.id));
    const std::string line = LastLine(Events());
    // The line is a time with milliseconds, the level, the id as eight hex digits, the source and
    // the text, with two spaces between fields. regex_match needs the whole line to fit, not a
    // part of it.
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )" + std::string(c.level) + "  " + id +
                          "  Ostrel_Service  " + c.text);
    EXPECT_TRUE(std::regex_match(line, form)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLogLevel,
    ::testing::Values(LevelCase{"Information", EVENTLOG_INFORMATION_TYPE, 0x4000006B, "Informational",
                                "The Ostrel_Service service was started"},
                      LevelCase{"WarningOfAnInformationalId", EVENTLOG_WARNING_TYPE, 0x40000074, "Warning",
                                "The Ostrel_Service service has a configuration problem: LOGSIZE"},
                      LevelCase{"Error", EVENTLOG_ERROR_TYPE, 0xC0000072, "Error",
                                "The Ostrel_Service service cannot write its driver log"},
                      LevelCase{"Success", EVENTLOG_SUCCESS, 0x4000006B, "Success",
                                "The Ostrel_Service service was started"},
                      LevelCase{"NoText", EVENTLOG_INFORMATION_TYPE, 0x40000099, "Informational",
                                "\\(no message text\\) Ostrel_Service LOGSIZE"}),
    [](const ::testing::TestParamInfo<LevelCase>& row) { return row.param.name; });

// The id is in this test program's table, yet the probe's record has no message text: the table
// used is the one of the reporting process.
TEST_F(EventLogMachine, AProgramWithoutATableGetsTheStringsOnly) {
    ProgramProcess probe(
        Program{{SVCPROBE_PATH, "report", "0x4000006B", "one", "two"}, {"OSTREL_MACHINE=" + root_->path()}});
    // The log is read only after the probe has exited, so its record is there by then.
    EXPECT_EQ(0, probe.WaitExit()) << probe.Output();
    const std::string line = LastLine(Events());
    EXPECT_NE(std::string::npos,
              line.find("  Informational  0x4000006B  Probe_Source  (no message text) one two"))
        << line;
}

// Each refusal must set its own error, and the log must be the same at the end as at the start.
TEST_F(EventLogMachine, RefusedReportsWriteNothing) {
    const std::string before = Events();
    HANDLE log = RegisterEventSourceA(nullptr, "Ostrel_Service");
    ASSERT_NE(nullptr, log);
    // Longer than 4096 on its own, so the row that passes two strings goes over the limit. The
    // other rows pass a count of 1 and never reach it.
    const std::string big(5000, 'x');
    LPCSTR strings[] = {"Ostrel_Service", big.c_str()};
    char data[4] = {};
    struct Row {
        const char* what;
        WORD type;
        WORD count;
        DWORD dataSize;
        LPVOID rawData;
        DWORD error;
    } rows[] = {
        {"an audit type", 0x0008, 1, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"raw data", EVENTLOG_INFORMATION_TYPE, 1, sizeof(data), data, ERROR_NOT_SUPPORTED},
        {"a record above 4096 bytes", EVENTLOG_INFORMATION_TYPE, 2, 0, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so the error of the row before cannot satisfy this one.
        SetLastError(0);
        EXPECT_FALSE(ReportEventA(log, row.type, 0, 0x40000074, nullptr, row.count, row.dataSize, strings,
                                  row.rawData))
            << row.what;
        EXPECT_EQ(row.error, GetLastError()) << row.what;
    }
    EXPECT_TRUE(DeregisterEventSource(log));
    // The handle was deregistered just above, so both reporting on it and deregistering it again
    // must fail.
    EXPECT_FALSE(ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(DeregisterEventSource(log));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, RegisterEventSourceA("\\\\otherhost", "Ostrel_Service")); // the local computer only
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_EQ(before, Events());
}

// What simhost takes on its name: a malformed record is refused whole.
TEST_F(EventLogMachine, SimhostRefusesMalformedRecords) {
    const std::string before = Events();
    // Builds a record as simhost receives it: type and id as four bytes each, lowest byte first,
    // then the rest as given. The id 0x4000006B goes out as 6B 00 00 40. A well-formed rest is the
    // source and the text, each ended by a zero byte.
    auto record = [](uint32_t type, const std::string& rest) {
        std::string r;
        for (uint32_t v : {type, 0x4000006Bu})
            for (int shift = 0; shift < 32; shift += 8)
                r.push_back(static_cast<char>(v >> shift));
        return r + rest;
    };
    // The length is given because the zero byte is part of the field; without it the string would
    // stop after "Src".
    const std::string s = std::string("Src\0", 4);
    // Each row breaks one rule and keeps the others where it can. Type 3 lies between warning (2)
    // and information (4). C3 opens a two-byte UTF-8 sequence that 28 cannot continue. The last
    // row is 8 + 4 + 4096 + 1 = 4109 bytes.
    const struct {
        const char* what;
        std::string input;
    } rows[] = {
        {"too short", std::string("\1\0\0", 3)},
        {"a type that is none", record(3, s + std::string("text\0", 5))},
        {"no source", record(4, std::string("\0text\0", 6))},
        {"text not terminated", record(4, s + "text")},
        {"bytes after the text", record(4, s + std::string("text\0z", 6))},
        {"not UTF-8", record(4, s + std::string("\xC3\x28\0", 3))},
        {"above 4096 bytes", record(4, s + std::string(4096, 'x') + std::string(1, '\0'))},
    };
    // The device is opened directly, since ReportEventA builds the record itself and could not
    // send these.
    HANDLE h = hosttest::OpenDevice(hostservices::kEventLogWin32Name);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
    for (const auto& row : rows) {
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, hostservices::kEventLogReport, const_cast<char*>(row.input.data()),
                                     static_cast<DWORD>(row.input.size()), nullptr, 0, &returned, nullptr))
            << row.what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << row.what;
    }
    // Another request of the name, and reading it, are not served.
    DWORD returned = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, hostservices::kEventLogReport + 4, nullptr, 0, nullptr, 0, &returned, nullptr));
    char byte = 0;
    // The global qualifier is needed: the ReadFile helper in this namespace hides the Win32
    // function from an unqualified call.
    EXPECT_FALSE(::ReadFile(h, &byte, 1, &returned, nullptr));
    CloseHandle(h);
    EXPECT_EQ(before, Events());
}

// Registering a source succeeds with no simhost running on the root. The missing machine shows
// only when a record is reported.
TEST(EventLogNoMachine, ReportFailsWithTheServerUnavailable) {
    TempRoot empty;
    ::setenv("OSTREL_MACHINE", empty.path().c_str(), 1);
    HANDLE log = RegisterEventSourceA(nullptr, "Ostrel_Service");
    ASSERT_NE(nullptr, log);
    LPCSTR strings[] = {"Ostrel_Service"};
    EXPECT_FALSE(
        ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 0, 0x4000006B, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), GetLastError());
    EXPECT_TRUE(DeregisterEventSource(log));
}

} // namespace

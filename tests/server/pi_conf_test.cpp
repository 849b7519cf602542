// The configuration file and the service's registry values.
#include "agent_fixture.h"

#include "pi_conf.h"
#include "pi_log.h"
#include "pi_trace.h"

#include <windows.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace agenttest {
namespace {

// The file gives MAX_LOG_SIZE in megabytes and the settings hold bytes, so the tables write
// expected sizes as multiples of this: MAX_LOG_SIZE=5 must come out as 5 * MB, 5242880.
constexpr uint32_t MB = 1048576;

// One text of the configuration file and the settings expected from it. A row lists the values of
// its untouched keys too, so a key that disturbs another one is noticed.
struct ReadCase {
    const char* name;
    const char* text; // nullptr: no file
    uint16_t port;
    int listener_on;
    int loopback_only;
    int probing_on;
    uint32_t probe_interval;
    uint32_t max_log_size;
    uint32_t max_log_count;
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// Bad values are not all treated alike. A log size or count that is too large is cut to the limit
// (30 gives 25 MB, 12 gives 10), while 0 or a non-number gives the default. A port out of range
// falls back to 20001 and the listener still opens, but a port with a letter in it keeps the
// listener closed even with ENABLEPORT=TRUE and a good port before it. PROBEINTERVAL=0 switches
// probing off and leaves the interval at 3.
const ReadCase kReadCases[] = {
    {"NoFile", nullptr, 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"Empty", "", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"AllKeys",
     "PORTNUMBER=8080\nENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\nPROBEINTERVAL=7\nMAX_LOG_SIZE=5\nMAX_LOG_COUNT="
     "7\n",
     8080, 1, 1, 1, 7, 5 * MB, 7},
    {"PortZero", "PORTNUMBER=0\nENABLEPORT=TRUE\n", 20001, 1, 0, 1, 3, 15 * MB, 4},
    {"PortAboveRange", "PORTNUMBER=70000\nENABLEPORT=TRUE\n", 20001, 1, 0, 1, 3, 15 * MB, 4},
    {"PortWithLetterKeepsListenerClosed", "PORTNUMBER=80a0\nENABLEPORT=TRUE\n", 20001, 0, 0, 1, 3, 15 * MB,
     4},
    {"LetterAfterGoodPortStillCloses", "PORTNUMBER=9000\nPORTNUMBER=9x\nENABLEPORT=TRUE\n", 20001, 0, 0, 1, 3,
     15 * MB, 4},
    {"LowerCaseKeyAndValue", "enableport = true\n", 20001, 1, 0, 1, 3, 15 * MB, 4},
    {"BoolNeitherTrueNorFalse", "ENABLEPORT=yes\nLOOPBACKBIND=FaLsE\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"LogSizeZero", "MAX_LOG_SIZE=0\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"LogSizeThirty", "MAX_LOG_SIZE=30\n", 20001, 0, 0, 1, 3, 25 * MB, 4},
    {"LogSizeNotDigits", "MAX_LOG_SIZE=1M\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"LogCountZero", "MAX_LOG_COUNT=0\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"LogCountTwelve", "MAX_LOG_COUNT=12\n", 20001, 0, 0, 1, 3, 15 * MB, 10},
    {"ProbeZero", "PROBEINTERVAL=0\n", 20001, 0, 0, 0, 3, 15 * MB, 4},
    {"ProbeHuge", "PROBEINTERVAL=100000\n", 20001, 0, 0, 1, 65535, 15 * MB, 4},
    {"ProbeNotDigits", "PROBEINTERVAL=-1\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"Comment", "#ENABLEPORT=TRUE\n  # PORTNUMBER=9\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"KeyWithoutValue", "ENABLEPORT=\nPORTNUMBER= # none\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"LineWithoutEquals", "ENABLEPORT TRUE\n", 20001, 0, 0, 1, 3, 15 * MB, 4},
    {"DuplicateTakesLast", "MAX_LOG_COUNT=2\nMAX_LOG_COUNT=6\n", 20001, 0, 0, 1, 3, 15 * MB, 6},
    {"UnknownKeyIgnored", "COLOUR=blue\nMAX_LOG_COUNT=2\n", 20001, 0, 0, 1, 3, 15 * MB, 2},
    {"WordsAfterSecondIgnored", "MAX_LOG_COUNT = 3 9 extra\r\n", 20001, 0, 0, 1, 3, 15 * MB, 3},
    {"LongLineReadInPieces", "", 20001, 0, 0, 1, 3, 15 * MB, 4}, // filled in by the test
};

class ReadConf : public AgentTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadConf, GivesTheTablesValues) {
    const ReadCase& c = GetParam();
    std::string path = root_ / "ostrelsrv.conf";
    // A null text writes no file at all, so the reader meets a missing path; the "Empty" row is
    // the separate case of a file that exists with nothing in it.
    if (c.text != nullptr) {
        std::string text = c.text;
        // The key counts only if a new piece starts right after the 255 filler characters. Were
        // the line read whole, it would be one unknown key beginning with x, and the count would
        // stay at 4.
        if (std::strcmp(c.name, "LongLineReadInPieces") == 0) // 255 characters, then a piece of its own
            text = std::string(255, 'x') + "MAX_LOG_COUNT=9\n";
        WriteFile(path, text);
    }
    server_settings conf;
    conf.port = 1; // everything comes from the defaults first
    pi_read_conf(path.c_str(), &conf);
    EXPECT_EQ(c.port, conf.port);
    EXPECT_EQ(c.listener_on, conf.listener_on);
    EXPECT_EQ(c.loopback_only, conf.loopback_only);
    EXPECT_EQ(c.probing_on, conf.probing_on);
    EXPECT_EQ(c.probe_interval, conf.probe_interval);
    EXPECT_EQ(c.max_log_size, conf.max_log_size);
    // The long-line row carries the default 4 in the table, but the text built above sets 9, so
    // the expectation is replaced here as well. Change both places together.
    EXPECT_EQ(std::strcmp(c.name, "LongLineReadInPieces") == 0 ? 9u : c.max_log_count, conf.max_log_count);
}

// The row's name becomes part of the test's name, so names must be unique within the table and
// hold only letters, digits and underscores, or GoogleTest refuses them.
INSTANTIATE_TEST_SUITE_P(Cases, ReadConf, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& row) { return row.param.name; });

// Only digits pass validation: an inner space or a minus sign fails it. The boolean ignores case,
// and whatever is not "true" reads as 0, "1" included.
TEST(ConfWords, ValidateAndBool) {
    EXPECT_EQ(1, pi_validate("0123456789"));
    EXPECT_EQ(0, pi_validate("12 3"));
    EXPECT_EQ(0, pi_validate("-1"));
    EXPECT_EQ(1, pi_get_bool("K", "tRuE"));
    EXPECT_EQ(0, pi_get_bool("K", "FALSE"));
    EXPECT_EQ(0, pi_get_bool("K", "1"));
}

// ---------------------------------------------------------------------------
// The refresh, against a recorder of the listener and the event log
// ---------------------------------------------------------------------------

struct Recorder {
    // Each listener call is added as one entry ended by a semicolon, for example "stop;start 20005
    // 0;". The tables compare this text exactly, so its format and the expected strings must
    // change together.
    std::string calls;
    // What the refresh is told when it asks whether the listener is open. The start and stop hooks
    // keep it up to date, so a later refresh decides from what the earlier one did.
    int running = 0;
    int events_116 = 0;
};
// The hooks are plain functions with no context argument and reach the test's record through this
// pointer. It must be set before refresh_config runs, as the hooks use it without a null check.
Recorder* recorder = nullptr;

void RecordStart(const server_settings* s) {
    recorder->calls += "start " + std::to_string(s->port) + " " + std::to_string(s->loopback_only) + ";";
    recorder->running = 1;
}
void RecordStop() {
    recorder->calls += "stop;";
    recorder->running = 0;
}
int RecordRunning() {
    return recorder->running;
}
// Other event codes are dropped, so a case checks event 116 alone.
void RecordEvent(int code, const server_settings*) {
    if (code == 116)
        ++recorder->events_116;
}

// Compared by address, not by text: a step must use this constant itself, since a literal with the
// same characters need not be the same pointer.
constexpr const char* kDelete = "<delete>";

// One change to the file followed by one refresh. The listener calls are those of this step alone,
// while the count of event 116 runs on from the first step.
struct RefreshStep {
    const char* text;  // the file's new text, or kDelete
    long nanoseconds;  // its modification time within one second (0: the time stays)
    const char* calls; // the listener calls of this refresh; "wait N" for virtual seconds slept
    int events_116;    // event 116 so far
};

struct RefreshCase {
    const char* name;
    std::vector<RefreshStep> steps;
    uint32_t log_size_after; // 0: not checked
};
void PrintTo(const RefreshCase& c, std::ostream* os) {
    *os << c.name;
}

const char* kOn = "ENABLEPORT=TRUE\n";

// A changed port or loopback setting closes the listener, waits ten virtual seconds and opens it
// again; a listener already closed by an earlier refresh opens with no wait. Event 116 shows
// whether the file was read at all: saving the same text with a newer time raises it from 1 to 2
// although the listener is left alone.
const RefreshCase kRefreshCases[] = {
    {"FirstReading", {{kOn, 100, "start 20001 0;", 0}}, 0},
    {"SavedUnchangedReadAgainListenerUntouched",
     {{"ENABLEPORT=TRUE\nPROBEINTERVAL=0\n", 100, "start 20001 0;", 1},
      {"ENABLEPORT=TRUE\nPROBEINTERVAL=0\n", 200, "", 2}},
     0},
    {"NotNewerNotRead", {{kOn, 100, "start 20001 0;", 0}, {"ENABLEPORT=FALSE\n", 0, "", 0}}, 0},
    {"OnlyLoopbackReopensAfterTenSeconds",
     {{kOn, 100, "start 20001 0;", 0},
      {"ENABLEPORT=TRUE\nLOOPBACKBIND=TRUE\n", 200, "stop;wait 10;start 20001 1;", 0}},
     0},
    {"PortChangeReopens",
     {{kOn, 100, "start 20001 0;", 0},
      {"ENABLEPORT=TRUE\nPORTNUMBER=20005\n", 200, "stop;wait 10;start 20005 0;", 0}},
     0},
    {"OnlyLogSizeInForceListenerUntouched",
     {{"ENABLEPORT=TRUE\nMAX_LOG_SIZE=2\n", 100, "start 20001 0;", 0},
      {"ENABLEPORT=TRUE\nMAX_LOG_SIZE=3\n", 200, "", 0}},
     3 * MB},
    {"SwitchedOffCloses", {{kOn, 100, "start 20001 0;", 0}, {"ENABLEPORT=FALSE\n", 200, "stop;", 0}}, 0},
    {"DeletedClosesBackNewerReopens",
     {{kOn, 100, "start 20001 0;", 0}, {kDelete, 0, "stop;", 0}, {kOn, 300, "start 20001 0;", 0}},
     0},
    {"ProbingOffEventAtEveryReading",
     {{"PROBEINTERVAL=0\n", 100, "", 1},
      {"PROBEINTERVAL=0\n", 200, "", 2},
      {"PROBEINTERVAL=0\n", 300, "", 3}},
     0},
    {"TwoSavesWithinOneSecondBothRead",
     {{"MAX_LOG_COUNT=2\n", 1, "", 0}, {"MAX_LOG_COUNT=3\nENABLEPORT=TRUE\n", 2, "start 20001 0;", 0}},
     0},
};

class Refresh : public AgentTest, public ::testing::WithParamInterface<RefreshCase> {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        recorder = &record_;
        config_hooks = {RecordStart, RecordStop, RecordRunning, RecordEvent};
    }
    // The pointer is cleared after the base class has finished, so a hook called during its
    // teardown still finds the record.
    void TearDown() override {
        AgentTest::TearDown();
        recorder = nullptr;
    }

    // One refresh on a thread of its own; the clock goes on while it sleeps.
    std::string RefreshNow() {
        // Only the calls are cleared. The running flag and the event count must last from step to
        // step, as the expected values depend on them.
        record_.calls.clear();
        std::atomic<bool> done{false};
        std::thread refresh([&] {
            refresh_config();
            done = true;
        });
        int seconds = AdvanceUntil([&] { return done.load(); });
        // The join comes before the calls are read, so the record is no longer being written by
        // the other thread.
        refresh.join();
        std::string calls = record_.calls;
        // The clock yields only a total, which is written after the first call: "stop;start 20001
        // 1;" with 10 seconds becomes "stop;wait 10;start 20001 1;". With no calls, find returns
        // npos, npos + 1 wraps to 0, and the wait stands alone.
        if (seconds > 0) {
            size_t at = calls.find(';');
            calls.insert(at + 1, "wait " + std::to_string(seconds) + ";");
        }
        return calls;
    }

    // GoogleTest builds a new fixture for each case, so every case starts with a closed listener
    // and no events.
    Recorder record_;
};

TEST_P(Refresh, ListenerCallsAndEvents) {
    const RefreshCase& c = GetParam();
    std::string path = root_ / "ostrelsrv.conf";
    std::snprintf(config_path, sizeof config_path, "%s", path.c_str());
    // All steps share this one second and differ only in nanoseconds, so a refresh that compared
    // whole seconds would miss the later saves.
    const time_t second = 1700000000;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const RefreshStep& step = c.steps[i];
        if (step.text == kDelete) {
            ASSERT_EQ(0, ::unlink(path.c_str()));
        } else {
            // The old time has to be taken before the file is written, because writing moves it.
            struct stat before {};
            bool existed = ::stat(path.c_str(), &before) == 0;
            WriteFile(path, step.text);
            struct timespec times[2] = {{second, step.nanoseconds}, {second, step.nanoseconds}};
            if (step.nanoseconds == 0 && existed)
                times[0] = times[1] = before.st_mtim; // saved without a newer time
            // The time is set after the write and before the refresh. Otherwise the file would
            // carry the real time of the write and the order of the steps would depend on the
            // clock.
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
        }
        EXPECT_EQ(step.calls, RefreshNow()) << "step " << i;
        EXPECT_EQ(step.events_116, record_.events_116) << "step " << i;
    }
    // Shows that a change which leaves the listener alone is still put in force: MAX_LOG_SIZE
    // going from 2 to 3 must end as 3 * MB.
    if (c.log_size_after != 0) {
        EXPECT_EQ(c.log_size_after, current_settings.max_log_size);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refresh, ::testing::ValuesIn(kRefreshCases),
                         [](const ::testing::TestParamInfo<RefreshCase>& row) { return row.param.name; });

TEST_F(AgentTest, RefreshWithoutPathClosesARunningListener) {
    Recorder record;
    recorder = &record;
    // The listener is made to look open beforehand. Without this the refresh would have nothing to
    // close and the expected "stop;" could not appear.
    record.running = 1;
    config_hooks = {RecordStart, RecordStop, RecordRunning, RecordEvent};
    refresh_config();
    EXPECT_EQ("stop;", record.calls);
    // The record is a local variable, so the pointer must not outlive this test.
    recorder = nullptr;
}

// ---------------------------------------------------------------------------
// ADMINHOSTS: names resolved at each reading, dotted addresses as they stand
// ---------------------------------------------------------------------------

uint32_t Dotted(const char* text) {
    // inet_pton stores the address in network byte order. The resolver below and the lookups in
    // the host list both use this form, so they can be compared directly.
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Stands in for the system's resolver: it fills `out` and returns the number of addresses, 0
// meaning unresolved. It checks `max` first because it writes two entries.
int ResolveAdminbox(const char* name, uint32_t* out, int max) {
    if (std::strcmp(name, "adminbox") != 0 || max < 2)
        return 0;
    out[0] = Dotted("198.51.100.8");
    out[1] = Dotted("198.51.100.18");
    return 2;
}

TEST_F(AgentTest, AdminHostsResolvedAtEachReadingUnresolvableLogged) {
    DD_TRACE_ARGS args{};
    args.command = DD_TRACE_SET_FLAGS;
    args.flags = 0x4C; // the server log
    pi_trace_control(&args);
    pi_open_server_log();
    pi_resolve_host = ResolveAdminbox;
    std::string path = root_ / "ostrelsrv.conf";
    WriteFile(path, "ADMINHOSTS=adminbox,198.51.100.7,nosuchhost\n");
    server_settings conf;
    pi_read_conf(path.c_str(), &conf);
    // Two addresses from adminbox and one dotted address make 3; nosuchhost adds none and does not
    // stop the others from being taken.
    EXPECT_EQ(3, conf.admin_hosts.count());
    for (const char* address : {"198.51.100.8", "198.51.100.18", "198.51.100.7"})
        EXPECT_TRUE(conf.admin_hosts.contains(Dotted(address))) << address;
    EXPECT_FALSE(conf.admin_hosts.contains(Dotted("198.51.100.9")));
    // The list must survive a copy of the settings, so the lookup is repeated on the copy.
    current_settings = conf;
    EXPECT_TRUE(current_settings.admin_hosts.contains(Dotted("198.51.100.7")));

    // The next reading without the key empties the list.
    WriteFile(path, "ENABLEPORT=FALSE\n");
    // The same object is read into again on purpose: its three hosts must be gone, which a fresh
    // object could not show.
    pi_read_conf(path.c_str(), &conf);
    EXPECT_EQ(0, conf.admin_hosts.count());
    // The resolver is a global, so the system's own is put back for the tests that follow.
    pi_resolve_host = pi_system_resolve_host;
    pi_close_server_log();
    std::string log = ReadFile(PI_SERVER_LOG);
    EXPECT_NE(std::string::npos, log.find("ADMINHOSTS: host nosuchhost could not be resolved")) << log;
    EXPECT_EQ(std::string::npos, log.find("host adminbox could not")) << log;
}

// ---------------------------------------------------------------------------
// The registry: "Imagepath" and "Port"
// ---------------------------------------------------------------------------

void SetValue(const char* name, DWORD type, const void* data, DWORD size) {
    // Creating the key also opens one that exists already, so callers need not prepare it. The
    // assertions end only this helper, not the test that called it.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}

// Failures come back as marker texts instead of an assertion, so they show up in the caller's
// comparison as the value found.
std::string ReadImagepath(DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<no key>";
    char value[512] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if the
    // stored value has no terminator.
    DWORD size = sizeof value - 1;
    LONG rc = RegQueryValueExA(key, "Imagepath", nullptr, type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(value) : "<no value>";
}

struct ImageCase {
    const char* name;
    DWORD type;
    const char* value;
    const char* conf_path;
};
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

// 300 characters: longer than the 256 bytes read at first.
const std::string kLongImage = "/" + std::string(289, 'd') + "/ostrelsrv";

// A path results only when the type is REG_EXPAND_SZ and the last part of the value is exactly
// "ostrelsrv"; it is then the value with ".conf" added. The long image meets both conditions, but
// its 305-character result cannot fit the caller's 256 bytes. This table takes a pointer into
// kLongImage, so that string must stay defined above it.
const ImageCase kImageCases[] = {
    {"AgentInAFolder", REG_EXPAND_SZ, "/opt/ostrel/bin/ostrelsrv", "/opt/ostrel/bin/ostrelsrv.conf"},
    {"AgentWithoutFolder", REG_EXPAND_SZ, "ostrelsrv", "ostrelsrv.conf"},
    {"WrongType", REG_SZ, "/opt/ostrel/bin/ostrelsrv", ""},
    {"WindowsName", REG_EXPAND_SZ, "/opt/ostrel/bin/ostrelsrv.exe", ""},
    {"AnotherProgram", REG_EXPAND_SZ, "/opt/ostrel/bin/simhost", ""},
    {"AgentAsAFolder", REG_EXPAND_SZ, "/opt/ostrelsrv/bin", ""},
    {"Quoted", REG_EXPAND_SZ, "\"/opt/ostrel/bin/ostrelsrv\"", ""},
    {"LongerThan256Bytes", REG_EXPAND_SZ, kLongImage.c_str(), ""},
};

class Imagepath : public AgentTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(Imagepath, NamesTheConfigurationFile) {
    const ImageCase& c = GetParam();
    SetValue("Imagepath", c.type, c.value, static_cast<DWORD>(std::strlen(c.value) + 1));
    // The buffer starts with text in it, so a refused image has to clear the path, not just leave
    // it alone.
    char path[256] = "left over";
    ps_get_conf_path(path);
    EXPECT_STREQ(c.conf_path, path);
    DWORD type = 0;
    EXPECT_EQ(c.value, ReadImagepath(&type)); // a value present is used as it stands
}

INSTANTIATE_TEST_SUITE_P(Cases, Imagepath, ::testing::ValuesIn(kImageCases),
                         [](const ::testing::TestParamInfo<ImageCase>& row) { return row.param.name; });

TEST_F(AgentTest, MissingImagepathIsWrittenFromTheExecutable) {
    char exe[512] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    char path[256] = "left over";
    ps_get_conf_path(path);
    DWORD type = 0;
    EXPECT_EQ(exe, ReadImagepath(&type));
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
    // The tests' program is not the agent: no configuration file for it.
    EXPECT_STREQ("", path);
}

struct PortCase {
    const char* name;
    DWORD type;
    DWORD value;
    uint16_t peer_port;
};
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

// Each refused value would be noticed if it were taken: 70000 cut to 16 bits would give 4464, and
// 0x3232 is 12850, a port in range, so only its REG_SZ type can rule it out.
const PortCase kPortCases[] = {
    {"Taken", REG_DWORD, 20100, 20100},
    {"Zero", REG_DWORD, 0, 20001},
    {"AboveRange", REG_DWORD, 70000, 20001},
    {"WrongType", REG_SZ, 0x00003232, 20001},
};

class RegistryPort : public AgentTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(RegistryPort, BecomesThePeerPort) {
    const PortCase& c = GetParam();
    // The port is a global, so it is set to the default before the reading and put back
    // afterwards, which keeps one row's port out of the next.
    peer_port = 20001;
    SetValue("Port", c.type, &c.value, sizeof c.value);
    ps_read_registry_port();
    EXPECT_EQ(c.peer_port, peer_port);
    peer_port = 20001;
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryPort, ::testing::ValuesIn(kPortCases),
                         [](const ::testing::TestParamInfo<PortCase>& row) { return row.param.name; });

} // namespace
} // namespace agenttest

#include "pi_log.h"
#include "pi_site.h"

namespace agenttest {
namespace {

// The log writer reads the sizes in force on its own thread while the main
// thread's refresh replaces them.
TEST_F(AgentTest, ConcurrentRefreshWhileTheServerLogWrites) {
    OpenServerLogOnly();
    std::string path = root_ / "ostrelsrv.conf";
    std::snprintf(config_path, sizeof config_path, "%s", path.c_str());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i)
            pi_debug("a line of the server log %d", i);
    });
    // The sizes change at every turn, so the writer keeps meeting new ones. The last turn, i =
    // 200, gives size 200 % 2 + 1 = 1 and count 200 % 3 + 1 = 3, the values checked at the end.
    // The count's line has no newline after it and must still be read.
    for (int i = 1; i <= 200; ++i) {
        WriteFile(path, "MAX_LOG_SIZE=" + std::to_string(i % 2 + 1) +
                            "\nMAX_LOG_COUNT=" + std::to_string(i % 3 + 1));
        // The nanoseconds grow with i, so each file is newer than the one before; with equal times
        // the refresh would not read it.
        struct timespec times[2] = {{1700000000, i}, {1700000000, i}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
        refresh_config();
    }
    done = true;
    // The writer must have ended before the log is closed, or it could still be writing a line to
    // it.
    writer.join();
    pi_close_server_log();
    EXPECT_EQ(1 * MB, current_settings.max_log_size.get());
    EXPECT_EQ(3u, current_settings.max_log_count.get());
}

} // namespace
} // namespace agenttest

namespace agenttest {
namespace {

// A file of junk: the first bad lines are reported one by one, the rest in
// one line, and the good lines among them still count.
TEST_F(AgentTest, BadLinesReportedFirstFewThenCounted) {
    OpenServerLogOnly();
    // One good line comes before the junk and another after it, so both ends of the file are seen
    // to count.
    std::string text = "MAX_LOG_COUNT=7\n";
    for (int i = 0; i < 3000; ++i)
        text += i % 3 == 0 ? "junk=\n" : i % 3 == 1 ? "PORTNUMBER=x\n" : "ENABLEPORT=maybe\n";
    text += "junk line without an equals sign\nMAX_LOG_SIZE=2\n";
    std::string path = root_ / "ostrelsrv.conf";
    WriteFile(path, text);
    server_settings conf;
    pi_read_conf(path.c_str(), &conf);
    pi_close_server_log();
    EXPECT_EQ(7u, conf.max_log_count.get());
    EXPECT_EQ(2 * MB, conf.max_log_size.get());
    EXPECT_EQ(0, conf.listener_on.get()); // a bad port keeps the listener closed
    std::string log = ReadFile(PI_SERVER_LOG);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    // Filler i stands on line i + 2, and the first ten bad lines are i = 0 to 9: four "junk=",
    // three bad ports and three bad booleans.
    EXPECT_EQ(4, count("Error line ")) << log; // lines 2, 5, 8, 11
    EXPECT_EQ(3, count("Invalid port number x"));
    EXPECT_EQ(3, count("Invalid value maybe for param ENABLEPORT"));
    // 3000 filler lines less the 10 reported leave 2990. The line without an equals sign is not
    // among those counted.
    EXPECT_EQ(1, count("2990 more bad lines of " + path + " not reported")) << log;
    EXPECT_EQ(1, count("Token = MAX_LOG_SIZE value = 2")); // a good line after them is reported
    // A bound on the whole log: a thousand "Error line " texts alone would take 11000 characters.
    EXPECT_LT(log.size(), 8000u) << log;
}

} // namespace
} // namespace agenttest

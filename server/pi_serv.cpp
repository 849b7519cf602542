// The agent's process: entry, options, start-up, the driver's events and
// their threads, the long-lived threads, the main loop, service control and
// shutdown.
#include "pi_serv.h"

#include "pi_cmd.h"
#include "pi_conf.h"
#include "pi_log.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_sock.h"
#include "ps_thred.h"

#include <cfgmgr32.h>
#include <ddioctl.h>
#include <windows.h>
#include <winsvc.h>

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

std::atomic<int> shutdown_flag{0};
std::atomic<int> flush_flag{0};
std::atomic<int> listener_stop{0};
std::atomic<int> trace_semaphore{0};
std::atomic<int> config_semaphore{0};
std::atomic<int> config_running{0};
std::atomic<int> driver_interface{1};
std::atomic<int> service_mode{0};
std::atomic<int> min_thread_count{0};
std::atomic<std::time_t> start_time{0};
std::atomic<std::time_t> last_census_time{0};

// Created before any thread but the main thread runs.
ps_mutex device_table_lock = PTHREAD_MUTEX_INITIALIZER;
ps_mutex command_queue_lock = PTHREAD_MUTEX_INITIALIZER;
ps_mutex census_locks[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

HANDLE driver_events[PI_EVENT_COUNT] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
std::atomic<int> driver_event_threads[PI_EVENT_COUNT] = {};

namespace {
constexpr const char* kFile = "pi_serv";

// The service status handed to the service control manager; the handler
// (dispatcher's thread) and the main thread both report it.  Nothing that
// can wait on the machine (an event report) runs under status_lock.
pthread_mutex_t status_lock = PTHREAD_MUTEX_INITIALIZER;
SERVICE_STATUS service_status{};       // guarded by status_lock
SERVICE_STATUS_HANDLE status_handle{}; // set once before the handler can run
bool stopped_by_control = false;       // a stop control reported it; guarded by status_lock

// How long a stop waits for its event to reach the machine's event log.  A
// machine that does not answer (stopped, hung) would hold the report for
// ever, and the stop with it: the stop goes on without the event then.
constexpr int kStopEventWaitMs = 10000;

// Whether the listener runs, and the port it was last asked for.
std::atomic<int> listener_running{0};
std::atomic<int> listener_port{0};

void print_usage() {
    std::fputs("Usage: qvxsrv d|v|q|f|s0|s1 \n", stdout);
    std::fputs(" where d = produce detailed console output   \n", stdout);
    std::fputs("       v = produce summary console output   \n", stdout);
    std::fputs("       q = produce no console output (default)  \n", stdout);
    std::fputs("       f = allow multiple servers on same host \n", stdout);
    std::fputs("       s0 = disable driver interface \n", stdout);
    std::fputs("       s1 = enable driver interface \n", stdout);
    std::fputs(" \n", stdout);
    std::printf("qvxsrv build info: %s %s at driver level %s\n", __TIME__, __DATE__, " ");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The driver's event threads
// ---------------------------------------------------------------------------

// How long an event thread waits for its event before it asks whether the
// driver is still there, and how often one that lost the driver tries the
// control device again.  A driver that goes away (unloaded, or the machine
// restarted under the agent) takes the agent's registrations with it and
// never sets those events again: the agent notices within this time and,
// once the control device is back, registers with the new driver.  The
// question is a no-op request, which the driver traces only when its
// control-device category is switched on.
constexpr DWORD kDriverCheckMs = 5000;

void* ndvm_event_thread(void* arg);
void* ostrel_event_thread(void* arg);
void* trace_monitor_thread(void* arg);

struct event_arming {
    const char* thread;      // the thread's name in its messages
    const char* created;     // "... created with handle %d "
    const char* no_event;    // creation failed
    const char* armed;       // the request succeeded
    const char* refused;     // the request failed
    const char* no_thread;   // the thread did not start
    const char* wait_failed; // a failed wait, with its result
    ps_thread_routine routine;
};

const event_arming kArming[PI_EVENT_COUNT] = {
    {"ndvm_event_thread", "NDVM Notify event created with handle %d ", "Failed to create NDVM Notify event",
     "Success: NDVM Ioctl set for Event", "Failed: NDVM Ioctl set for Event",
     "ERROR: could not create ndvm event thread", nullptr, ndvm_event_thread},
    {"ostrel_event_thread", "Notify event created with handle %d ", "Failed to create notify event",
     "Ioctl set for Event", nullptr, "ERROR: could not create qvx event thread", nullptr,
     ostrel_event_thread},
    {"trace_monitor_thread", "Trace event created with handle %d ", "Failed to create trace event",
     "Ioctl set for Trace Event", "DD_IOC_QVXSRV_STARTUP Failed", "ERROR: could not create qvx trace thread",
     "WaitForSignleObject on traceEvent failed with %d", trace_monitor_thread},
};

// A request to the driver whose buffer holds the event handle.
int send_event_request(HANDLE device, DWORD code, HANDLE event) {
    DD_EVENT_HANDLE record{reinterpret_cast<uint64_t>(event)};
    return ps_ddioctl(device, code, &record, sizeof record);
}

// Hands one of the three events to the driver; 0 when the driver took it.
int register_event(HANDLE device, int which, HANDLE event) {
    if (which == PI_EVENT_TRACE) {
        DD_STARTUP_EVENT record{};
        record.event_handle = reinterpret_cast<uint64_t>(event);
        return ps_ddioctl(device, DD_IOC_QVXSRV_STARTUP, &record, sizeof record);
    }
    return send_event_request(device, which == PI_EVENT_NDVM ? PS_NDVM_SETEVENT : PS_WINDOWS_REGEVENT, event);
}

void long_lived_thread_ends() {
    min_thread_count.fetch_sub(1);
}

// Whether start-up registered each event with the driver: not when the
// control device did not open (the machine not started yet).  Written before
// the event's thread starts.
bool registered_at_start[PI_EVENT_COUNT] = {};

// One event thread's hold on the driver, touched by that thread only: its
// event, its own handle of the control device (INVALID_HANDLE_VALUE when
// none), whether the event is not registered now (the driver was lost, or
// never there), and whether it ever was.
struct driver_link {
    int which;
    HANDLE event;
    HANDLE device;
    bool lost;
    bool ever_registered;
};

driver_link open_link(int which, HANDLE event) {
    // A driver that was not there at start is looked for as one that was
    // lost.
    if (!registered_at_start[which])
        return driver_link{which, event, INVALID_HANDLE_VALUE, true, false};
    return driver_link{which, event, ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0), false,
                       true};
}

// Whether the driver answers on the link's handle.  Asked without a trace
// line: it runs every few seconds for as long as the agent runs.
bool driver_answers(const driver_link& link) {
    if (link.device == INVALID_HANDLE_VALUE)
        return false;
    DD_NUMBER_DEVICES record{};
    DWORD returned = 0;
    return DeviceIoControl(link.device, DD_IOC_NOOP, &record, sizeof record, &record, sizeof record,
                           &returned, nullptr) != FALSE;
}

// Called when the thread's event stayed quiet or a request on the control
// device failed.  A driver that no longer answers is lost: that is logged
// once, and from then on each call tries to open the control device and
// register the event with the driver found there.  Once the device-change
// event is registered again a census is asked: the storage may have changed
// while nobody told the agent.
void check_driver(driver_link* link) {
    const char* thread = kArming[link->which].thread;
    if (!link->lost) {
        if (driver_answers(*link))
            return;
        ps_log_last_error();
        pi_debug("%s: the driver is gone from %s; its event is registered again when it is back", thread,
                 PI_CONTROL_DEVICE);
        if (link->device != INVALID_HANDLE_VALUE)
            ps_close(link->device);
        link->device = INVALID_HANDLE_VALUE;
        link->lost = true;
    }
    // Tried quietly first, so that a driver away for hours leaves no line
    // per attempt.
    HANDLE probe = CreateFileA(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(probe);
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE)
        return;
    if (register_event(device, link->which, link->event) != 0) {
        pi_debug("%s: %s is back but refused the event", thread, PI_CONTROL_DEVICE);
        ps_close(device);
        return;
    }
    link->device = device;
    link->lost = false;
    if (link->ever_registered)
        pi_debug("%s: %s is back, event registered again", thread, PI_CONTROL_DEVICE);
    else
        pi_debug("%s: %s is there, event registered", thread, PI_CONTROL_DEVICE);
    link->ever_registered = true;
    if (link->which == PI_EVENT_DEVICE)
        config_semaphore.store(1);
}

// Waits for the thread's event: true once it was signalled, false when the
// agent is stopping.  Every kDriverCheckMs without a signal, and after a
// failed wait, the driver is checked.
bool wait_driver_event(driver_link* link) {
    const char* wait_failed = kArming[link->which].wait_failed;
    while (shutdown_flag.load() == 0) {
        DWORD rc = WaitForSingleObject(link->event, kDriverCheckMs);
        if (shutdown_flag.load() != 0)
            break;
        if (rc == WAIT_OBJECT_0)
            return true;
        if (rc != WAIT_TIMEOUT) {
            if (wait_failed != nullptr)
                pi_debug(wait_failed, rc);
            ps_sleep(1); // a handle that fails every wait must not spin
        }
        check_driver(link);
    }
    return false;
}

// After the loop: the event is taken back from the driver, on the thread's
// handle or, when it has none, on a fresh one.
void detach_event(driver_link* link, DWORD code, const char* request_failed, const char* not_cleared) {
    if (link->device == INVALID_HANDLE_VALUE)
        link->device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (link->device == INVALID_HANDLE_VALUE) {
        pi_debug("Unable to open file %s", PI_CONTROL_DEVICE);
        pi_debug("%s", not_cleared);
        return;
    }
    if (send_event_request(link->device, code, link->event) != 0)
        pi_debug("%s", request_failed);
    ps_close(link->device);
    link->device = INVALID_HANDLE_VALUE;
}

[[noreturn]] void event_thread_ends(int which) {
    driver_event_threads[which].store(0);
    long_lived_thread_ends();
    ps_thread_exit(0);
}

void* ndvm_event_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    HANDLE event = *static_cast<HANDLE*>(arg);
    pi_debug("ndvm_event_thread handle value %d", static_cast<int>(reinterpret_cast<intptr_t>(event)));
    pi_entry("ndvm_event_thread starting: arg 0x%08X", arg);
    driver_link link = open_link(PI_EVENT_NDVM, event);
    while (wait_driver_event(&link)) {
        pi_debug("ndvm event notified\n");
        // Re-enumerations 10, 30, ..., 110 seconds after the signal; the
        // sleeps end early on shutdown, which also ends the series.
        pi_sleep(10);
        for (int i = 0; i < 6 && shutdown_flag.load() == 0; ++i) {
            ps_rescan_devices();
            pi_sleep(20);
        }
        if (shutdown_flag.load() != 0)
            break;
        if (link.device != INVALID_HANDLE_VALUE) {
            // Drops the signals that came during the series.
            if (send_event_request(link.device, PS_WINDOWS_NDVM_RESETEVENT, event) == 0) {
                pi_debug("PS_WINDOWS_NDVM_RESETEVENT successful\n");
            } else {
                pi_debug("PS_WINDOWS_NDVM_RESETEVENT failed with error %d", GetLastError());
                check_driver(&link);
            }
        }
    }
    detach_event(&link, PS_NDVM_CLEAREVENT, "PS_NDVM_CLEAREVENT  failed", "Event Could not be cleared");
    pi_debug("Exit: ndvm_event_thread");
    event_thread_ends(PI_EVENT_NDVM);
}

void* ostrel_event_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    HANDLE event = *static_cast<HANDLE*>(arg);
    pi_entry("ostrel_event_thread starting: arg 0x%08X", arg);
    pi_detail("ostrel_event_thread handle value %d", static_cast<int>(reinterpret_cast<intptr_t>(event)));
    driver_link link = open_link(PI_EVENT_DEVICE, event);
    while (wait_driver_event(&link)) {
        // A burst of device changes asks for one census.
        int received = 1;
        pi_detail("State of even object %d", WAIT_OBJECT_0);
        for (;;) {
            DWORD more = WaitForSingleObject(event, 1);
            pi_detail("State1 of even object %d", more);
            if (more != WAIT_OBJECT_0)
                break;
            ++received;
            pi_detail("New event received %d", received);
        }
        pi_detail("Total number of events received %d", received);
        config_semaphore.store(1);
    }
    detach_event(&link, PS_WINDOWS_CLEAREVENT, "PS_WINDOWS_CLEAREVENT  failed", "Event Could not be cleared");
    pi_debug("Exit: ostrel_event_thread");
    event_thread_ends(PI_EVENT_DEVICE);
}

void* trace_monitor_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    HANDLE event = *static_cast<HANDLE*>(arg);
    pi_entry("trace_monitor_thread starting: arg 0x%08X", arg);
    pi_debug("trace_monitor_thread handle value %d", static_cast<int>(reinterpret_cast<intptr_t>(event)));
    driver_link link = open_link(PI_EVENT_TRACE, event);
    while (wait_driver_event(&link)) {
        trace_semaphore.store(1);
        pi_debug("trace_semaphore set to collect trace");
    }
    detach_event(&link, PS_WINDOWS_TRACE_CLEAREVENT, "PS_WINDOWS_TRACE_CLEAREVENT failed",
                 "Trace Event Could not be cleared");
    pi_debug("Exit: trace_monitor_thread");
    event_thread_ends(PI_EVENT_TRACE);
}

// Creates one event, hands it to the driver and starts its thread.  Without
// the control device (INVALID_HANDLE_VALUE) the thread starts with the event
// unregistered and registers it once the driver is there.
void arm_event(HANDLE device, int which) {
    const event_arming& arming = kArming[which];
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr || event == INVALID_HANDLE_VALUE) {
        pi_debug("%s", arming.no_event);
        return;
    }
    pi_debug(arming.created, static_cast<int>(reinterpret_cast<intptr_t>(event)));
    registered_at_start[which] = device != INVALID_HANDLE_VALUE;
    if (registered_at_start[which]) {
        if (register_event(device, which, event) != 0) {
            ps_log_last_error();
            if (arming.refused != nullptr)
                pi_debug("%s", arming.refused);
            CloseHandle(event);
            return;
        }
        pi_debug("%s", arming.armed);
    }
    driver_events[which] = event;
    driver_event_threads[which].store(1);
    min_thread_count.fetch_add(1);
    pthread_t handle{};
    if (ps_thread_create(&driver_events[which], arming.routine, &handle) != 0) {
        driver_event_threads[which].store(0);
        min_thread_count.fetch_sub(1);
        ps_log_last_error();
        pi_debug("%s", arming.no_thread);
        driver_events[which] = INVALID_HANDLE_VALUE;
        CloseHandle(event);
        return;
    }
    if (which == PI_EVENT_NDVM && registered_at_start[which])
        pi_debug("Success: NDVM Ioctl set event successful");
}

// ---------------------------------------------------------------------------
// The long-lived threads of start-up
// ---------------------------------------------------------------------------

void* device_scan_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    pi_entry("device_scan_thread starting: arg 0x%08X", arg);
    bool first = true;
    while (shutdown_flag.load() == 0) {
        if (!first)
            pi_wait_semaphore(&config_semaphore, 1);
        first = false;
        config_semaphore.store(0);
        if (shutdown_flag.load() != 0)
            break;
        pi_debug(">>>>>>> BEGIN Configuration Scan");
        config_running.store(1);
        ps_get_devices();
        config_running.store(0);
        pi_create_arraymap();
        trace_semaphore.store(1);
        last_census_time.store(std::time(nullptr));
        int rows = device_count.load();
        pi_debug("%d devices found", rows);
        for (int i = 0; i < rows; ++i) {
            const device_entry& row = devices[i];
            if (row.config_state == 0)
                pi_detail("%s, serial %s, RNW flag %d, passthru flag %d", row.dev_name, row.serial,
                          row.mpath_flag, row.passthru_ok);
        }
        int count = subsystem_count.load();
        pi_debug("%d subsystems found", count);
        for (int s = 0; s < count; ++s)
            pi_detail("subsystem %d, type %d, identifier 0x%08X", s, subsystems[s].type,
                      subsystems[s].identifier);
        pi_debug(">>>>>>> END Configuration Scan");
    }
    pi_debug("Exiting device_scan_thread");
    long_lived_thread_ends();
    ps_thread_exit(0);
}

void* qvx_trace_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    pi_entry("qvx_trace_thread starting: arg 0x%08X", arg);
    while (shutdown_flag.load() == 0) {
        // The only wait that honours (and clears) a force flush.
        pi_wait_int(&trace_semaphore, 1, 900, true);
        trace_semaphore.store(0);
        pi_debug("Collecting ostrel driver trace");
        pi_get_qvx_trace();
    }
    pi_debug("Exiting ostrel Trace Thread");
    long_lived_thread_ends();
    ps_thread_exit(0);
}

void report_status_locked() {
    if (!SetServiceStatus(status_handle, &service_status))
        pi_debug(" SetServiceStatus error %ld", static_cast<long>(GetLastError()));
}

void RnwServiceStart() {
    PI_TRACE_POINT(kFile);
    pthread_mutex_lock(&status_lock);
    service_status = SERVICE_STATUS{};
    service_status.dwServiceType = SERVICE_WIN32;
    service_status.dwCurrentState = SERVICE_START_PENDING;
    service_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    pthread_mutex_unlock(&status_lock);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(PS_SERVICE_NAME, RnwServiceCtrlHandler);
    pi_detail("rnwsrvHandle = 0x%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    if (handle == nullptr) {
        pi_debug("RegisterServiceCtrlHandler failed 0x%08X", GetLastError());
        ps_log_last_error();
        return;
    }
    status_handle = handle;
    pi_debug("RnwServiceCtrlHandler control handler is registered");
    service_mode.store(1);
    ps_read_registry_port();
}

// A stop the service reports itself (after a shutdown command) comes from
// RnwMain's thread, and the dispatcher returns in the main thread as soon as
// the status is stopped: the process waits, a bounded time, until RnwMain has
// also written its event and its last line.
std::mutex own_stop_lock;
std::condition_variable own_stop_done;
bool own_stop_reporting = false; // guarded by own_stop_lock
bool service_main_returned = false;

VOID WINAPI service_main(DWORD argc, LPSTR* argv) {
    RnwMain(argc, argv);
    std::lock_guard<std::mutex> guard(own_stop_lock);
    service_main_returned = true;
    own_stop_done.notify_all();
}

void wait_for_own_stop_report() {
    std::unique_lock<std::mutex> guard(own_stop_lock);
    if (own_stop_reporting)
        own_stop_done.wait_for(guard, std::chrono::milliseconds(kStopEventWaitMs),
                               [] { return service_main_returned; });
}

// One event report on a thread of its own, and whether it has ended.
struct bounded_report {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false; // guarded by lock
    int type = 0;
    uint32_t id = 0;
};

void* bounded_report_thread(void* arg) {
    auto* held = static_cast<std::shared_ptr<bounded_report>*>(arg);
    std::shared_ptr<bounded_report> report = *held;
    delete held;
    ps_report_event(report->type, report->id, PS_SERVICE_NAME, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(report->lock);
        report->done = true;
    }
    report->ended.notify_all();
    ps_thread_exit(0);
}

// Reports a service event and waits for it at most `wait_ms`; false when it
// has not ended by then (its thread goes on until the process ends).
bool report_event_within(int type, uint32_t id, int wait_ms) {
    auto report = std::make_shared<bounded_report>();
    report->type = type;
    report->id = id;
    auto* held = new std::shared_ptr<bounded_report>(report);
    pthread_t handle{};
    if (ps_thread_create(held, bounded_report_thread, &handle) != 0) {
        delete held;
        return ps_report_event(type, id, PS_SERVICE_NAME, nullptr, nullptr) != 0;
    }
    std::unique_lock<std::mutex> guard(report->lock);
    return report->ended.wait_for(guard, std::chrono::milliseconds(wait_ms), [&] { return report->done; });
}

// Main loop state: the two counters of its passes.
struct main_loop_counters {
    int failure = 0;
    int refresh = 0;
};

void main_loop_pass(main_loop_counters* counters) {
    pi_report_log_failure(&counters->failure);
    if (counters->refresh % 30 == 0) {
        counters->refresh = 0;
        refresh_config();
    }
    pi_sleep(3);
    counters->refresh += 3;
}
} // namespace

void pi_report_log_failure(int* counter) {
    if (server_log_failure.load() == 0)
        return;
    if (*counter % 600 == 0) {
        ps_log_event(113, &current_settings);
        server_log_failure.store(0);
        *counter = 3;
    } else {
        *counter += 3;
    }
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

int pi_parse_options(int argc, char** argv, server_options* options) {
    *options = server_options{};
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        int letter = std::tolower(static_cast<unsigned char>(word[0]));
        bool good = true;
        switch (letter) {
        case 'd':
            options->quiet = 0;
            options->detailed = 1;
            break;
        case 'v':
            options->quiet = 0;
            options->detailed = 0;
            break;
        case 'q':
            options->quiet = 1;
            options->detailed = 0;
            break;
        case 'f':
            options->multiple = 1;
            break;
        case 'c':
            options->no_register = 1;
            break;
        case 's':
            if (word[1] == '0' || word[1] == '1')
                options->driver_on = word[1] - '0';
            else
                good = false;
            break;
        default:
            good = false;
            break;
        }
        if (!good) {
            std::printf("Invalid server command line option %s \n", word);
            print_usage();
            return -1;
        }
    }
    return 0;
}

uint32_t pi_console_trace_word(uint32_t current, const server_options& options) {
    uint32_t word = options.quiet != 0 ? current & ~DD_TRACE_PLATFORM : current | DD_TRACE_PLATFORM;
    if (options.detailed != 0)
        word |= 0xF2;
    return word;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int ps_server_init(const server_options& options) {
    PI_TRACE_POINT(kFile);
    // Sockets need no start-up on this platform.
    pi_debug("WinSock 2.0 initialized successfully");
    if (options.no_register == 0)
        RnwServiceStart();
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        // The machine may start after the agent: each event thread looks for
        // the driver every few seconds and registers its event once it is
        // there, which also asks a census.
        pi_debug("Unable to open file %s", PI_CONTROL_DEVICE);
        pi_debug("Events are registered once %s opens", PI_CONTROL_DEVICE);
    }
    for (int which = 0; which < PI_EVENT_COUNT; ++which)
        arm_event(device, which);
    if (device != INVALID_HANDLE_VALUE)
        ps_close(device);
    return 1;
}

void pi_release_event_threads() {
    for (HANDLE event : driver_events) {
        if (event != INVALID_HANDLE_VALUE)
            SetEvent(event);
    }
}

int pi_shutdown_wait_ms = PI_SHUTDOWN_WAIT_MS;

int pi_wait_for_threads() {
    // The limit is on the real clock: the threads it waits for work on it.
    const int64_t deadline = ps_monotonic_ms() + pi_shutdown_wait_ms;
    int seen = -1;
    bool waited = false;
    int live = ps_thread_count();
    for (; live > 0 && ps_monotonic_ms() < deadline; live = ps_thread_count()) {
        if (live != seen)
            pi_debug("Waiting for %d threads after closing socket", live);
        seen = live;
        waited = true;
        agent_clock::sleep_ms(1000);
    }
    if (live > 0) {
        // Whatever holds them, the agent stops: the process's end ends them.
        pi_debug("qvxsrv: %d threads still running after %d seconds, not waited for", live,
                 pi_shutdown_wait_ms / 1000);
        return live;
    }
    if (waited)
        pi_debug("qvxsrv: all threads exited");
    // Every event thread has detached its event; the agent's handles go.
    for (HANDLE& event : driver_events) {
        if (event != INVALID_HANDLE_VALUE && ps_thread_count() == 0) {
            CloseHandle(event);
            event = INVALID_HANDLE_VALUE;
        }
    }
    return 0;
}

int ps_rescan_devices() {
    PI_TRACE_POINT(kFile);
    DEVINST root = 0;
    CONFIGRET rc = CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL);
    if (rc != CR_SUCCESS) {
        pi_debug("CM_Locate_DevNode failed: %x\n", rc);
        return 0;
    }
    rc = CM_Reenumerate_DevNode(root, CM_REENUMERATE_NORMAL);
    if (rc != CR_SUCCESS) {
        pi_debug("CM_Reenumerate_DevNode failed: %x\n", rc);
        return 0;
    }
    pi_debug("Successfully completed node rescan\n");
    return 1;
}

void RnwServiceCtrlHandler(DWORD code) {
    PI_TRACE_POINT(kFile);
    pi_entry("RnwServiceCtrlHandler, opcode %d", code);
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        pi_debug("  SERVICE_CONTROL_STOP");
        shutdown_flag.store(1);
        pthread_mutex_lock(&status_lock);
        service_status.dwCurrentState = SERVICE_STOPPED;
        service_status.dwWin32ExitCode = 0;
        service_status.dwCheckPoint = 0;
        service_status.dwWaitHint = 0;
        stopped_by_control = true;
        pthread_mutex_unlock(&status_lock);
        // The stopped status, reported below, ends the process: the event
        // goes first, unless the machine does not take it in time.
        if (!report_event_within(EVENTLOG_INFORMATION_TYPE, 0x4000006D, kStopEventWaitMs))
            pi_debug("The stop event was not reported within %d seconds; stopping without it",
                     kStopEventWaitMs / 1000);
        pi_debug("Leaving Ostrel Server Service");
        break;
    case SERVICE_CONTROL_PAUSE:
        pi_debug("  SERVICE_CONTROL_PAUSE");
        break;
    case SERVICE_CONTROL_CONTINUE:
        pi_debug("  SERVICE_CONTROL_CONTINUE");
        break;
    case SERVICE_CONTROL_INTERROGATE:
        pi_debug("  SERVICE_CONTROL_INTERROGATE");
        break;
    case SERVICE_CONTROL_FORCEFLUSH:
        pi_debug("  SERVICE_CONTROL_FORCEFLUSH");
        flush_flag.store(1);
        break;
    default:
        pi_debug(" Invalid opcode!");
        break;
    }
    pthread_mutex_lock(&status_lock);
    report_status_locked();
    pthread_mutex_unlock(&status_lock);
}

void ps_server_running() {
    PI_TRACE_POINT(kFile);
    if (service_mode.load() == 0)
        return;
    pthread_mutex_lock(&status_lock);
    service_status.dwCurrentState = SERVICE_RUNNING;
    service_status.dwCheckPoint = 0;
    service_status.dwWaitHint = 0;
    BOOL ok = SetServiceStatus(status_handle, &service_status);
    pthread_mutex_unlock(&status_lock);
    if (ok) {
        ps_report_event(EVENTLOG_INFORMATION_TYPE, 0x4000006B, PS_SERVICE_NAME, nullptr, nullptr);
    } else {
        ps_log_last_error();
        ps_report_event(EVENTLOG_ERROR_TYPE, 0xC000006C, PS_SERVICE_NAME, nullptr, nullptr);
    }
}

void ps_server_term() {
    PI_TRACE_POINT(kFile);
    if (service_mode.load() == 0)
        return;
    pthread_mutex_lock(&status_lock);
    if (stopped_by_control) {
        // The stop control reported the stop and its event already.
        pthread_mutex_unlock(&status_lock);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(own_stop_lock);
        own_stop_reporting = true;
    }
    service_status.dwCurrentState = SERVICE_STOPPED;
    BOOL ok = SetServiceStatus(status_handle, &service_status);
    pthread_mutex_unlock(&status_lock);
    if (ok) {
        ps_report_event(EVENTLOG_INFORMATION_TYPE, 0x4000006D, PS_SERVICE_NAME, nullptr, nullptr);
    } else {
        ps_log_last_error();
        ps_report_event(EVENTLOG_ERROR_TYPE, 0x4000006E, PS_SERVICE_NAME, nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------
// The listener: the command loop and the cleanup thread
// ---------------------------------------------------------------------------

namespace {
// listener_lock guards listener_threads; listener_changed is signalled when
// a listener thread ends and when a stop is asked.
pthread_mutex_t listener_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t listener_changed;
pthread_once_t listener_once = PTHREAD_ONCE_INIT;
int listener_threads = 0;      // command_loop and command_cleanup_thread while they run
server_socket listener_socket; // set before command_loop starts; then its own

void init_listener_changed() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&listener_changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

bool listener_should_stop() {
    return shutdown_flag.load() != 0 || listener_stop.load() != 0;
}

// Uncounted as a long-lived thread before the stop that waits for it can
// return.
void listener_thread_ends() {
    long_lived_thread_ends();
    pthread_mutex_lock(&listener_lock);
    --listener_threads;
    pthread_cond_broadcast(&listener_changed);
    pthread_mutex_unlock(&listener_lock);
}

// A connection whose request is being read and by when all of it must be
// there, or a whole request held back while a census merge waits.
struct pending_read {
    command_record* command;
    int64_t deadline_ms;
    bool held;
};

// How often held requests look whether the merge is done.
constexpr int kHeldPollMs = 20;

// The reading of one connection ended: dispatch what arrived, under
// device_table_lock and only for the dispatch, so a slow or silent client
// never holds the lock (nor the census and the trace copy behind it).
void take_request(command_record* command) {
    if (command->received <= 0) {
        pi_debug("Could not read command from socket!");
        ps_socket_term(command->socket);
        ps_free(command);
        return;
    }
    ps_mutex_lock(&device_table_lock);
    command->kind = PI_KIND_COMMAND;
    command->number = command_count.fetch_add(1) + 1;
    pi_trace_hex_dump(command, command->received < 256 ? command->received : 256);
    pi_dispatch_command(command);
    ps_mutex_unlock(&device_table_lock);
}

// Takes an accepted connection into a fresh record; false when there is no
// memory for one (the connection is closed).
bool new_pending(const client_socket& client, pending_read* out) {
    auto* command = static_cast<command_record*>(ps_malloc(sizeof(command_record)));
    if (command == nullptr) {
        ps_socket_term(client.socket);
        return false;
    }
    command->socket = client.socket;
    command->peer_address = client.peer_address;
    out->command = command;
    out->deadline_ms = ps_monotonic_ms() + socket_timeouts.request_ms;
    out->held = false;
    return true;
}

// The read that began first among those still reading, or -1 when every
// entry is a held request.
int oldest_read(const pending_read* pending, int count) {
    int oldest = -1;
    for (int i = 0; i < count; ++i) {
        if (!pending[i].held && (oldest < 0 || pending[i].deadline_ms < pending[oldest].deadline_ms))
            oldest = i;
    }
    return oldest;
}

// Accepts connections and reads their requests side by side, so one that is
// slow to send delays nobody else; each whole request is dispatched, and a
// request not whole by its deadline is dispatched as it arrived.
void* command_loop(void* arg) {
    PI_TRACE_POINT(kFile);
    pi_entry("command_loop starting: arg 0x%08X", arg);
    server_socket* server = &listener_socket;
    pending_read pending[PI_MAX_PENDING_READS];
    pollfd polled[PI_MAX_PENDING_READS + 1];
    int slot[PI_MAX_PENDING_READS]; // each read's entry in polled, -1 when held
    int count = 0;
    while (!listener_should_stop()) {
        client_socket client;
        if (count == 0) {
            int rc = ps_socket_listen(server, &client); // one poll step
            if (rc == 0 && new_pending(client, &pending[count]))
                ++count;
            else if (rc == 254)
                poll(nullptr, 0, socket_timeouts.accept_poll_ms < 100 ? socket_timeouts.accept_poll_ms : 100);
            continue;
        }
        int64_t now = ps_monotonic_ms();
        int64_t wait = socket_timeouts.accept_poll_ms;
        int n = 0;
        // With every entry taken, a new connection replaces the oldest read;
        // held requests are whole and stay.
        bool listening = count < PI_MAX_PENDING_READS || oldest_read(pending, count) >= 0;
        if (listening)
            polled[n++] = pollfd{server->socket, POLLIN, 0};
        for (int i = 0; i < count; ++i) {
            if (pending[i].held) {
                slot[i] = -1;
                wait = wait < kHeldPollMs ? wait : kHeldPollMs;
                continue;
            }
            slot[i] = n;
            polled[n++] = pollfd{pending[i].command->socket, POLLIN, 0};
            int64_t left = pending[i].deadline_ms - now;
            wait = left < wait ? (left < 0 ? 0 : left) : wait;
        }
        if (poll(polled, static_cast<nfds_t>(n), static_cast<int>(wait)) < 0 && errno != EINTR)
            pi_debug("command_loop: poll error %d", errno);
        now = ps_monotonic_ms();
        const bool merging = merge_waiting.load() != 0;
        // From the end, so a finished read is replaced by the last one.
        for (int i = count - 1; i >= 0; --i) {
            command_record* command = pending[i].command;
            bool done = pending[i].held;
            if (!done && polled[slot[i]].revents != 0) {
                int rc = ps_request_read_some(command);
                done = rc == 2 || rc == 254 || ps_request_complete(command) != 0;
            }
            if (!done && now >= pending[i].deadline_ms)
                done = true; // what arrived is the request
            if (!done)
                continue;
            if (merging && pi_request_needs_thread(command)) {
                pending[i].held = true; // a new thread would keep the merge waiting
                continue;
            }
            pending[i] = pending[--count];
            take_request(command);
        }
        if (!listening || (polled[0].revents & POLLIN) == 0 || ps_socket_listen(server, &client) != 0)
            continue;
        int oldest = count == PI_MAX_PENDING_READS ? oldest_read(pending, count) : -1;
        if (oldest >= 0) {
            command_record* dropped = pending[oldest].command;
            pi_debug("command_loop: %d connections being read, socket %d closed for a new one", count,
                     dropped->socket);
            ps_socket_term(dropped->socket);
            ps_free(dropped);
            pending[oldest] = pending[--count];
        }
        if (count < PI_MAX_PENDING_READS && new_pending(client, &pending[count]))
            ++count;
        else if (count == PI_MAX_PENDING_READS)
            ps_socket_term(client.socket); // every entry is a held request
    }
    for (int i = 0; i < count; ++i) {
        ps_socket_term(pending[i].command->socket);
        ps_free(pending[i].command);
    }
    ps_socket_term(server->socket);
    server->socket = -1;
    pi_debug("Exiting command read loop");
    listener_thread_ends();
    ps_thread_exit(0);
}

// Every cleanup period, traces what the command queue holds.  Each worker
// frees its own record, so nothing is freed here.
void* command_cleanup_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    pi_entry("command_cleanup_thread starting: arg 0x%08X", arg);
    pthread_mutex_lock(&listener_lock);
    while (!listener_should_stop()) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        int64_t end_ns = static_cast<int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec +
                         static_cast<int64_t>(socket_timeouts.cleanup_period_ms) * 1000000;
        // A stop signals; shutdown_flag does not, so it is tested each second.
        while (!listener_should_stop()) {
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            int64_t now_ns = static_cast<int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec;
            if (now_ns >= end_ns)
                break;
            int64_t until = now_ns + 1000000000 < end_ns ? now_ns + 1000000000 : end_ns;
            deadline.tv_sec = static_cast<time_t>(until / 1000000000);
            deadline.tv_nsec = static_cast<long>(until % 1000000000);
            pthread_cond_timedwait(&listener_changed, &listener_lock, &deadline);
        }
        if (listener_should_stop())
            break;
        pthread_mutex_unlock(&listener_lock);
        ps_mutex_lock(&command_queue_lock);
        for (const command_record* at = command_queue_head; at != nullptr; at = at->cmdnext)
            pi_detail("cleanup: command %d state %d addr 0x%08X", at->number, at->state, at);
        ps_mutex_unlock(&command_queue_lock);
        pthread_mutex_lock(&listener_lock);
    }
    pthread_mutex_unlock(&listener_lock);
    pi_debug("Exiting command_cleanup_thread");
    listener_thread_ends();
    ps_thread_exit(0);
}

// Starts one listener thread; false when it did not start.
bool start_listener_thread(ps_thread_routine routine, const char* started, const char* failed) {
    pthread_mutex_lock(&listener_lock);
    ++listener_threads;
    pthread_mutex_unlock(&listener_lock);
    min_thread_count.fetch_add(1);
    pthread_t handle{};
    uint32_t id = 0;
    if (ps_thread_create(nullptr, routine, &handle, &id) != 0) {
        min_thread_count.fetch_sub(1);
        pthread_mutex_lock(&listener_lock);
        --listener_threads;
        pthread_mutex_unlock(&listener_lock);
        pi_debug("%s", failed);
        return false;
    }
    pi_debug(started, id, reinterpret_cast<void*>(routine));
    return true;
}
} // namespace

void start_http_thread(const server_settings* settings) {
    PI_TRACE_POINT(kFile);
    pthread_once(&listener_once, init_listener_changed);
    // One loop at a time: a listener still running is stopped first.
    if (listener_running.load() != 0)
        stop_http_thread();
    listener_stop.store(0);
    pi_debug("server TCP/IP port is %d", settings->port.get());
    listener_port.store(settings->port);
    server_socket server;
    int rc = ps_tcpip_socket_init(&server, settings->port, settings->loopback_only);
    if (rc != 0) {
        if (server.socket >= 0)
            ps_socket_term(server.socket);
        config_hooks.log_event(111, settings);
        pi_debug("server TCP/IP port %d bind failed,rc=%d!", settings->port.get(), rc);
        return;
    }
    listener_socket = server;
    if (!start_listener_thread(command_loop, "Command loop starting in thread T%d at 0x%08X",
                               "ERROR: could not create command loop thread")) {
        ps_socket_term(server.socket);
        listener_socket.socket = -1;
        return;
    }
    listener_running.store(1);
    start_listener_thread(command_cleanup_thread, "Cleanup thread starting in thread T%d at 0x%08X",
                          "ERROR: could not create cleanup thread");
}

void stop_http_thread() {
    PI_TRACE_POINT(kFile);
    pthread_once(&listener_once, init_listener_changed);
    listener_stop.store(1);
    // Returns once both threads ended, so a start after it never runs two
    // loops; the command loop sees the flag within one poll step.
    pthread_mutex_lock(&listener_lock);
    pthread_cond_broadcast(&listener_changed);
    while (listener_threads > 0)
        pthread_cond_wait(&listener_changed, &listener_lock);
    pthread_mutex_unlock(&listener_lock);
    listener_running.store(0);
}

int http_listener_running() {
    return listener_running.load();
}

uint16_t http_listener_port() {
    return static_cast<uint16_t>(listener_port.load());
}

// ---------------------------------------------------------------------------
// RnwMain and the entry
// ---------------------------------------------------------------------------

int RnwMain(unsigned long argc, char** argv) {
    PI_TRACE_POINT(kFile);
    min_thread_count.store(0);
    pi_open_server_log();

    server_options options;
    if (pi_parse_options(static_cast<int>(argc), argv, &options) != 0)
        return PI_EXIT_BAD_OPTION;
    driver_interface.store(options.driver_on);

    DD_TRACE_ARGS trace{};
    trace.command = DD_TRACE_GET_FLAGS;
    pi_trace_control(&trace);
    trace.flags = pi_console_trace_word(trace.flags, options);
    trace.command = DD_TRACE_SET_FLAGS;
    pi_trace_control(&trace);

    if (ps_server_init(options) == 0) {
        std::fputs("server exit. \n", stdout);
        return PI_EXIT_NOT_STARTED;
    }

    pi_entry("RnwMain starting in thread %d at 0x%08X.", ps_thread_id(), reinterpret_cast<void*>(&RnwMain));
    pi_debug(" server argument count = %d", static_cast<int>(argc));
    for (unsigned long i = 0; i < argc; ++i)
        pi_debug("  - server argument %d = %s", static_cast<int>(i), argv[i]);
    std::time_t now = std::time(nullptr);
    start_time.store(now);
    char when[32];
    ctime_r(&now, when);
    when[std::strcspn(when, "\n")] = '\0';
    pi_debug("RnwMain initializing at %s.", when);
    pi_debug(driver_interface.load() != 0 ? "Driver interface enabled" : "Driver interface disabled");
    pi_debug("Supported Ostrel Driver level: %s", " ");

    // The installation's scrambler key, before the listener can open.
    pi_read_scramble_setting();

    // The configuration file (and the storage map beside it) is found
    // through the service's "Imagepath" once, at start.
    ps_get_conf_path(config_path);
    current_settings = server_settings{};
    refresh_config();

    pi_debug("Server machine is little endian.");
    pi_debug("  command packet size = %d", 8752);
    ps_mutex_lock(&device_table_lock);
    char host[128];
    ps_get_hostname(host);
    pi_debug("RnwMain hostname = %s", host);
    pi_debug("hostid   = 0x%08X", ps_get_hostid());
    ps_mutex_unlock(&device_table_lock);
    pi_debug("RnwMain initialized.");

    // Cleared before the census thread starts, not by the trace thread: a
    // first census that ends before the trace thread runs would otherwise
    // lose its copy for up to 900 seconds.
    trace_semaphore.store(0);
    pthread_t handle{};
    uint32_t id = 0;
    min_thread_count.fetch_add(1);
    if (ps_thread_create(nullptr, device_scan_thread, &handle, &id) != 0) {
        min_thread_count.fetch_sub(1);
        shutdown_flag.store(1);
        pi_debug("ERROR: could not create device scan thread");
    } else {
        pi_debug("Devices scan thread starting in thread T%d at 0x%08X", id,
                 reinterpret_cast<void*>(&device_scan_thread));
    }
    if (driver_interface.load() != 0) {
        min_thread_count.fetch_add(1);
        if (ps_thread_create(nullptr, qvx_trace_thread, &handle, &id) != 0) {
            min_thread_count.fetch_sub(1);
            shutdown_flag.store(1);
            pi_debug("ERROR: could not create qvx trace thread");
        } else {
            pi_debug("Ostrel Trace starting in thread T%d at 0x%08X", id,
                     reinterpret_cast<void*>(&qvx_trace_thread));
        }
    }

    ps_server_running();
    server_log_failure.store(0);
    main_loop_counters counters;
    while (shutdown_flag.load() == 0)
        main_loop_pass(&counters);

    pi_debug("RnwMain now exiting");
    stop_http_thread();
    pi_release_event_threads();
    pi_wait_for_threads();
    ps_server_term();
    pi_debug("RnwMain ending: ");
    return 0;
}

int server_entry(int argc, char** argv) {
    // A write past the file-size limit fails (EFBIG) and is reported as the
    // failed log write it is, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // A console or pipe whose reader has gone fails the write (EPIPE), which
    // costs the line and nothing more; as a service manager runs a service.
    std::signal(SIGPIPE, SIG_IGN);
    static char service_name[] = "Ostrel_Service";
    const SERVICE_TABLE_ENTRYA table[] = {{service_name, service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) {
        // The service reported stopped.  As on Windows, the process's end
        // stops every thread: no static destructor may run under threads
        // still at work.
        wait_for_own_stop_report();
        std::fflush(stdout);
        _exit(0);
    }
    int status = RnwMain(static_cast<unsigned long>(argc), argv);
    std::fflush(stdout);
    return status;
}

// The agent's platform utilities on POSIX (and libostrelwin32 for the last
// error of the machine's calls).
#include "ps_winutil.h"

#include "pi_serv.h"
#include "pi_rnw.h"
#include "pi_site.h"
#include "pi_util.h"

#include <windows.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
constexpr const char* kFile = "ps_winutil";
} // namespace

void ps_print_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    // The flush makes each line visible at once; without it, stdout that goes to a pipe or file
    // would hold lines back until its buffer fills.
    std::fflush(stdout);
}

// There is no return value: a failed init is only printed, with the low 32 bits of the lock's
// address, and the caller goes on.
void ps_mutex_init(ps_mutex* lock) {
    if (pthread_mutex_init(lock, nullptr) != 0)
        std::printf("pthread_mutex_init failed! lock address 0x%08X\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(lock)));
}

// Returns 0 with the lock held and 1 when it was not taken, so a caller must not touch the guarded
// data or unlock after a 1.
int ps_mutex_lock(ps_mutex* lock) {
    int rc = pthread_mutex_lock(lock);
    if (rc == 0)
        return 0;
    std::printf("pthread_mutex_lock returns %d for lock 0x%08X\n", rc,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(lock)));
    // The pthread calls return their error number and do not set errno, so rc itself is printed as
    // the last error.
    std::printf("  last error = %d \n", rc);
    return 1;
}

int ps_mutex_unlock(ps_mutex* lock) {
    int rc = pthread_mutex_unlock(lock);
    if (rc == 0)
        return 0;
    std::printf("pthread_mutex_unlock returns %d, lock 0x%08X \n", rc,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(lock)));
    std::printf("  last error = %d \n", rc);
    return 1;
}

// Month, day and time in local time, fifteen characters and a NUL. March 7 at 09:05:02 gives
// "03/07 09:05:02 " with its trailing blank.
void ps_time_stamp(char* buffer) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    // Exactly 15 characters are copied: 5 for the date, 8 for the time and the two blanks. With
    // the NUL at index 15 the caller's buffer needs 16 bytes.
    std::memcpy(buffer, stamp, 15);
    buffer[15] = '\0';
}

// The kernel's thread id, taken by a direct system call; it is not the pthread_t that pthread_self
// returns.
uint32_t ps_thread_id() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Fills the buffer on every path: the OSTREL_HOSTNAME override first, then the system's name, then
// eight question marks when gethostname fails. Callers pass at least 128 bytes. ps_get_hostid
// resolves whatever name this gives, so the override changes the host id as well.
void ps_get_hostname(char* buffer) {
    PI_TRACE_POINT(kFile);
    // Two agents on one host (tests) tell themselves apart by the machine's
    // host name.
    const char* machine_name = std::getenv("OSTREL_HOSTNAME");
    if (machine_name != nullptr && machine_name[0] != '\0') {
        std::snprintf(buffer, 128, "%s", machine_name);
        return;
    }
    if (gethostname(buffer, 128) != 0) {
        // errno is saved before the first pi_debug call, since logging may itself change it.
        int error = errno;
        pi_debug("ps_get_hostname: gethostname call failed!");
        pi_debug("  last error = %d", error);
        std::memset(buffer, '?', 8);
        buffer[8] = '\0';
        return;
    }
    // POSIX leaves open whether gethostname terminates a name it had to cut, so the last byte is
    // forced to NUL.
    buffer[127] = '\0';
}

namespace {
// The first IPv4 address of a name, in network order; false when none.
bool first_ipv4(const char* name, uint32_t* address) {
    struct addrinfo hints {};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid; an IPv6 result
    // would have another layout.
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    // The list belongs to this function and is released only after the address has been copied out
    // of it.
    freeaddrinfo(found);
    return true;
}
} // namespace

// The IPv4 address of this host's own name, in network byte order, or 0xFFFFFFFF when the name
// does not resolve.
uint32_t ps_get_hostid() {
    PI_TRACE_POINT(kFile);
    char name[128];
    ps_get_hostname(name);
    uint32_t address = 0;
    if (!first_ipv4(name, &address)) {
        pi_debug("ps_get_hostid: gethostbyname %s failed.", name);
        return 0xFFFFFFFF;
    }
    return address;
}

// A dotted address is converted directly and needs no resolver; any other text is looked up as a
// name. Both ways give network byte order, and a failed lookup gives 0xFFFFFFFF.
uint32_t ps_lookup_hostid(const char* name) {
    PI_TRACE_POINT(kFile);
    struct in_addr dotted {};
    if (inet_pton(AF_INET, name, &dotted) == 1)
        return dotted.s_addr;
    uint32_t address = 0;
    if (!first_ipv4(name, &address)) {
        pi_debug("hostname lookup for %s failed", name);
        ps_log_last_error();
        return 0xFFFFFFFF;
    }
    return address;
}

// calloc hands out zeroed memory, so callers get cleared blocks. A failure is logged and null
// returned, which the caller has to check; the block goes back through ps_free.
void* ps_malloc(size_t size) {
    void* block = std::calloc(1, size);
    if (block == nullptr)
        pi_debug("ps_malloc failed to get %d bytes!", static_cast<int>(size));
    return block;
}

void ps_free(void* block) {
    // std::free accepts null by itself; the test is here so that such a call leaves a line in the
    // trace.
    if (block == nullptr) {
        pi_debug("error, ps_free input address is NULL");
        return;
    }
    std::free(block);
}

int pi_byte_order() {
    return 2; // little-endian
}

namespace {
// The two lines of a failure: both errors, then the text of the one that
// failed the call.
void log_error_lines(DWORD last, int socket_error, const char* text) {
    pi_debug(" GetLastError = %d (0x%08X), WSAGetLastError = %d", last, last, socket_error);
    pi_debug(" Error message: %s", text);
    // Both error values are put back after the logging calls, which may have overwritten them.
    SetLastError(last); // still there for the caller
    errno = socket_error;
}
} // namespace

void ps_log_last_error() {
    // Both errors are taken before anything else runs, because FormatMessageA can replace the last
    // error.
    int error = errno;
    DWORD last = GetLastError();
    // The system's text for the last error, without its line break.
    char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, last,
                                  0, text, sizeof text, nullptr);
    if (length == 0)
        std::snprintf(text, sizeof text, "no text for error %u", static_cast<unsigned>(last));
    // strcspn gives the index of the first line break, or the length of the text when there is
    // none; the NUL then merely lands on the existing one.
    text[std::strcspn(text, "\r\n")] = '\0';
    log_error_lines(last, error, text);
}

// The text comes from the socket error passed in, while the thread's last error is logged beside
// it. On return errno holds `error`, whatever it was before.
void ps_log_socket_error(int error) {
    char text[256];
    // This strerror_r returns the text's address, which need not be `text`: known errors may come
    // from a constant string, so the return value is used and not the buffer.
    log_error_lines(GetLastError(), error, strerror_r(error, text, sizeof text));
}

// ---------------------------------------------------------------------------
// The agent's clock
// ---------------------------------------------------------------------------

namespace {
pthread_mutex_t clock_lock = PTHREAD_MUTEX_INITIALIZER;
// One condition serves every change of the clock: time advanced, mode switched, a sleeper come or
// gone. Waiters wait for different things, so it is always broadcast and each waiter tests its own
// condition again.
pthread_cond_t clock_changed = PTHREAD_COND_INITIALIZER;
bool clock_virtual = false; // guarded by clock_lock
uint64_t virtual_now = 0;   // guarded by clock_lock
int virtual_sleepers = 0;   // guarded by clock_lock
// The deadlines of the virtual sleepers (kFree: an unused slot), guarded by
// clock_lock; set to kFree before the first sleep.
constexpr int kSleeperSlots = 64;
// The largest value marks a free slot, because zero would read as a deadline that has already
// passed.
constexpr uint64_t kFree = ~uint64_t{0};
uint64_t sleeper_deadline[kSleeperSlots];
bool deadlines_ready = false;

uint64_t monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The absolute time `ms` from now on the realtime clock, which is the clock pthread_cond_timedwait
// uses for a condition with default attributes.
struct timespec real_deadline(uint64_t ms) {
    struct timespec at {};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    // Nanoseconds must stay below one second. With 700000000 on the clock, 1500 ms gives
    // 1200000000, which carries one second and leaves 200000000.
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    return at;
}
} // namespace

namespace agent_clock {

// Mode and virtual time are read under one lock so that they belong together. Virtual time starts
// at 0 and has no relation to the monotonic clock, so times taken in different modes cannot be
// compared.
uint64_t now_ms() {
    pthread_mutex_lock(&clock_lock);
    bool is_virtual = clock_virtual;
    uint64_t now = virtual_now;
    pthread_mutex_unlock(&clock_lock);
    return is_virtual ? now : monotonic_ms();
}

// In virtual time the thread records its deadline and waits until advance_ms reaches it or the
// mode is switched off; in real time it sleeps with nanosleep. The mode is looked at once, so a
// real sleep under way is not affected by a later switch.
void sleep_ms(uint64_t ms) {
    pthread_mutex_lock(&clock_lock);
    if (clock_virtual) {
        uint64_t deadline = virtual_now + ms;
        // The slots start as zeros, which would all look taken, so the first virtual sleeper marks
        // them free before it searches.
        if (!deadlines_ready) {
            for (uint64_t& entry : sleeper_deadline)
                entry = kFree;
            deadlines_ready = true;
        }
        int slot = 0;
        while (slot < kSleeperSlots && sleeper_deadline[slot] != kFree)
            ++slot;
        // With all 64 slots taken the thread still sleeps and is counted, but advance_ms, which
        // looks only at the slots, does not wait for it to wake.
        if (slot < kSleeperSlots)
            sleeper_deadline[slot] = deadline;
        ++virtual_sleepers;
        // Tells wait_sleepers that one more thread is asleep. The lock is held until the wait
        // below releases it, so no advance can slip in between.
        pthread_cond_broadcast(&clock_changed);
        while (clock_virtual && virtual_now < deadline)
            pthread_cond_wait(&clock_changed, &clock_lock);
        // Freeing the slot and broadcasting below is what lets advance_ms return; it waits as long
        // as a due deadline remains in the table.
        if (slot < kSleeperSlots)
            sleeper_deadline[slot] = kFree;
        --virtual_sleepers;
        pthread_cond_broadcast(&clock_changed);
        pthread_mutex_unlock(&clock_lock);
        return;
    }
    pthread_mutex_unlock(&clock_lock);
    struct timespec rest {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
    };
    // A signal ends nanosleep early with the remaining time stored in `rest`, so the loop sleeps
    // only what is left.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void use_virtual(bool on) {
    pthread_mutex_lock(&clock_lock);
    clock_virtual = on;
    // Wakes the virtual sleepers: when virtual time is switched off, they return at once whatever
    // their deadline.
    pthread_cond_broadcast(&clock_changed);
    pthread_mutex_unlock(&clock_lock);
}

void advance_ms(uint64_t ms) {
    pthread_mutex_lock(&clock_lock);
    virtual_now += ms;
    pthread_cond_broadcast(&clock_changed);
    // Returns once every sleeper whose time has come is awake, so that a
    // second advance cannot reach a sleeper that has not yet seen the first.
    for (;;) {
        bool due = false;
        // Before the first virtual sleep the table holds zeros, which would count as due and block
        // this call forever; hence the test of deadlines_ready.
        for (int i = 0; i < kSleeperSlots && deadlines_ready; ++i) {
            uint64_t deadline = sleeper_deadline[i];
            due = due || (deadline != kFree && deadline <= virtual_now);
        }
        if (!due || !clock_virtual)
            break;
        // The wait releases the lock, which the woken sleepers need to clear their slots. For
        // example, at time 1000 with a deadline of 1500, an advance of 500 stays here until that
        // sleeper has freed its slot.
        pthread_cond_wait(&clock_changed, &clock_lock);
    }
    pthread_mutex_unlock(&clock_lock);
}

int sleepers() {
    pthread_mutex_lock(&clock_lock);
    int n = virtual_sleepers;
    pthread_mutex_unlock(&clock_lock);
    return n;
}

// True once at least `n` threads sleep in virtual time, false when limit_ms of real time passes
// first. The deadline is fixed before the loop, so repeated wake-ups do not extend it.
bool wait_sleepers(int n, uint64_t limit_ms) {
    struct timespec until = real_deadline(limit_ms);
    pthread_mutex_lock(&clock_lock);
    int rc = 0;
    while (virtual_sleepers < n && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&clock_changed, &clock_lock, &until);
    // The count decides and not rc, so a timeout that coincides with the last sleeper's arrival
    // still counts as reached.
    bool reached = virtual_sleepers >= n;
    pthread_mutex_unlock(&clock_lock);
    return reached;
}

} // namespace agent_clock

// Zero and negative times return at once; a negative one would otherwise become a huge unsigned
// sleep.
void ps_sleep(int seconds) {
    if (seconds > 0)
        agent_clock::sleep_ms(static_cast<uint64_t>(seconds) * 1000);
}

void pi_sleep(int seconds) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_sleep: time = %d", seconds);
    // The flag is tested before each second, so a shutdown is noticed within about one second. In
    // virtual time each step sets its deadline from the current time: a pi_sleep of 5 takes five
    // advances of 1000 ms, and one advance of 5000 ends only the first step.
    for (int slept = 0; slept < seconds && shutdown_flag.load() == 0; ++slept)
        agent_clock::sleep_ms(1000);
}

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
    // The first null ends the list, so a string given after a null one is not reported.
    while (count < 3 && given[count] != nullptr) {
        strings[count] = given[count];
        count++;
    }
    BOOL ok =
        ReportEventA(source, (WORD)type, 0, id, nullptr, count, 0, count != 0 ? strings : nullptr, nullptr);
    DeregisterEventSource(source);
    return ok ? 1 : 0;
}

// The low word of each event id is the code itself: 111 is 0x6F and 117 is 0x75. Codes 111, 115
// and 117 print a number from the settings and report nothing when these are null; unknown codes
// are ignored.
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

// ---------------------------------------------------------------------------
// Disk names and the storage-map line
// ---------------------------------------------------------------------------

void ps_get_drive_name(const char* path_name, const char* serial, int device, int path, char* out) {
    PI_TRACE_POINT(kFile);
    out[0] = '\0';
    if (path_name == nullptr || std::strlen(path_name) <= 4) {
        pi_debug("Invalid path name!");
        return;
    }
    // Readers of the published table take no lock (the merge waits for them).
    const int rows = device_count.load();
    // `path_name` is only checked and logged; the search goes by serial, device and path.
    const device_entry* found = nullptr;
    for (int i = 0; i < rows; ++i) {
        const device_entry& row = devices[i];
        if (row.mpath_flag == 1 && std::strncmp(row.serial, serial, 63) == 0 && row.mpath_index == device &&
            row.mpath_path == path)
            found = &row; // the last one wins
    }
    if (found == nullptr) {
        pi_debug(" %s  dev %d, path %d Device not found", path_name, device, path);
        return;
    }
    std::snprintf(out, sizeof found->dev_name, "%s", found->dev_name);
}

const char* ps_disk_part_name(const char* name) {
    // One buffer per thread, so threads do not disturb each other, but two results cannot be used
    // in one expression. Its 32 bytes exactly fit "Disk", " Part", two runs of 11 digits and the
    // NUL.
    thread_local char text[32];
    char runs[2][12] = {};
    const char* at = name;
    for (auto& run : runs) {
        while (*at != '\0' && (*at < '0' || *at > '9'))
            ++at;
        size_t length = 0;
        while (*at >= '0' && *at <= '9') {
            // Digits beyond the eleventh are skipped without being stored, so a long run still
            // counts as one run. "Harddisk3\Partition1" gives "Disk3 Part1"; a missing run leaves
            // its number empty.
            if (length < sizeof run - 1)
                run[length++] = *at;
            ++at;
        }
    }
    std::snprintf(text, sizeof text, "Disk%s Part%s", runs[0], runs[1]);
    return text;
}

void ps_get_array_util_line(const DD_DEVICE_STATE* state, int path, const char* record,
                            const device_entry* row, char* line, size_t size) {
    PI_TRACE_POINT(kFile);
    (void)row;
    // `path` is used as an index without a check, so the caller must keep it within the state's
    // path array.
    const DD_PATH_ENTRY& entry = state->path[path];
    // Driver texts are read within their fields: a full one has no NUL.
    char nt_name[DD_NAME_LENGTH + 1];
    char path_id[DD_ID_LENGTH + 1];
    char adapter[DD_NAME_LENGTH + 1];
    pi_rnw_text(nt_name, state->nt_name, sizeof state->nt_name);
    pi_rnw_text(path_id, state->path_id, sizeof state->path_id);
    pi_rnw_text(adapter, entry.adapter_name, sizeof entry.adapter_name);
    // The record's fields are ended by the zeroed byte behind each.
    char fields[10][13];
    static constexpr int kOffsets[10] = {0, 9, 19, 29, 32, 37, 43, 46, 48, 60};
    for (int f = 0; f < 10; ++f) {
        // Each field ends where the next begins, and the last at the record's end. The widest are
        // 12 bytes, which with the NUL makes the 13 of `fields`.
        int end = f < 9 ? kOffsets[f + 1] : PI_ARRAYMAP_RECORD;
        int length = static_cast<int>(strnlen(record + kOffsets[f], static_cast<size_t>(end - kOffsets[f])));
        std::memcpy(fields[f], record + kOffsets[f], static_cast<size_t>(length));
        fields[f][length] = '\0';
    }
    // The sixteenth text is the record's at offset 64, inside the port id:
    // it is printed empty.
    std::snprintf(line, size, "%s Path%d %s %s %s %s %s %s %s %s %s %s %s %s %s %s\n",
                  ps_disk_part_name(nt_name), path, entry.non_preferred != 0 ? "*" : "O", adapter, path_id,
                  fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                  fields[8], fields[9], "");
}

// The server log, the driver log, their rotation by number, and the driver
// trace copy.  Every file is opened close-on-exec, so a program the agent
// runs inherits none.

#include "pi_log.h"

#include "pi_conf.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_trace.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

std::atomic<int> server_log_failure{0};

namespace {

// The server log: touched under the trace writer's mutex only, after
// start-up.
FILE* server_stream = nullptr;
uint64_t server_bytes = 0;
bool server_log_on = false;
// A rotation that could not move the log aside was reported, and none has
// worked since: the server log's under the trace writer's mutex, the driver
// log's on the driver trace thread.
bool server_rotation_reported = false;
bool driver_rotation_reported = false;

// Reports fit in a buffer of the ring's size.
constexpr uint32_t report_size = DD_TRACE_CAPACITY;

FILE* create_unbuffered(const char* name, const char* mode) {
    FILE* file = fopen(name, mode);
    if (file != nullptr)
        setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool file_missing(const char* name) {
    struct stat st;
    return stat(name, &st) != 0 && errno == ENOENT;
}

void rotated_name(char* out, size_t size, int which, int number) {
    snprintf(out, size, "%s.%d", which == PI_LOG_SERVER ? PI_SERVER_LOG : PI_DRIVER_LOG, number);
}

void driver_log_failed(const char* message) {
    pi_debug(message);
    ps_log_event(114, &current_settings);
}

constexpr const char* kRotationFailed = "Could not rotate %s: %s; it goes on growing";

// Under the trace writer's mutex, where no message can go through the
// writer: the line goes straight into the server log, stamped as the
// writer's lines are.
void server_log_note(const char* text) {
    char line[PI_SERVER_LOG_LINE + 2];
    ps_time_stamp(line);
    size_t n = strlen(line);
    n += (size_t)snprintf(line + n, sizeof(line) - n - 1, "%s", text);
    n = n < PI_SERVER_LOG_LINE ? n : PI_SERVER_LOG_LINE;
    line[n++] = '\n';
    if (fwrite(line, 1, n, server_stream) != n)
        server_log_failure.store(1);
    server_bytes += n;
}

} // namespace

void pi_open_server_log() {
    pi_trace_lock();
    struct stat st;
    server_bytes = stat(PI_SERVER_LOG, &st) == 0 ? (uint64_t)st.st_size : 0;
    server_stream = create_unbuffered(PI_SERVER_LOG, "ae");
    server_log_on = server_stream != nullptr;
    pi_trace_unlock();
}

void pi_close_server_log() {
    pi_trace_lock();
    if (server_stream != nullptr)
        fclose(server_stream);
    server_stream = nullptr;
    server_log_on = false;
    pi_trace_unlock();
}

void pi_put_server_log(const char* line) {
    if (!server_log_on || line == nullptr)
        return;
    char text[PI_SERVER_LOG_LINE + 2];
    size_t n = strnlen(line, PI_SERVER_LOG_LINE);
    memcpy(text, line, n);
    text[n++] = '\n';

    if (file_missing(PI_SERVER_LOG)) {
        // Deleted under us: start a new one.
        if (server_stream != nullptr)
            fclose(server_stream);
        server_bytes = 0;
        server_stream = create_unbuffered(PI_SERVER_LOG, "w+e");
        if (server_stream == nullptr) {
            server_log_failure.store(1);
            return;
        }
    } else if (server_stream == nullptr) {
        // The stream was lost (a failed re-creation): the file starts anew,
        // and the loss is reported although this line gets through.
        server_bytes = 0;
        server_stream = create_unbuffered(PI_SERVER_LOG, "w+e");
        server_log_failure.store(1);
        if (server_stream == nullptr)
            return;
    }

    if (fwrite(text, 1, n, server_stream) != n)
        server_log_failure.store(1);
    server_bytes += n;
    if (server_bytes > current_settings.max_log_size) {
        if (fclose(server_stream) != 0)
            server_log_failure.store(1);
        int error = pi_rotate_log((int)current_settings.max_log_count, PI_LOG_SERVER);
        server_bytes = 0;
        // A log that could not be moved aside is kept and appended to; the
        // rotation is tried again after another maximum's worth of lines.
        server_stream = create_unbuffered(PI_SERVER_LOG, error == 0 ? "w+e" : "ae");
        if (server_stream == nullptr) {
            server_log_failure.store(1);
        } else if (error == 0) {
            server_rotation_reported = false;
        } else if (!server_rotation_reported) {
            char note[PI_SERVER_LOG_LINE];
            snprintf(note, sizeof(note), kRotationFailed, PI_SERVER_LOG, strerror(error));
            server_log_note(note);
            server_rotation_reported = true;
        }
    }
}

int pi_rotate_log(int count, int which) {
    const char* base = which == PI_LOG_SERVER ? PI_SERVER_LOG : PI_DRIVER_LOG;
    char held[64];
    char from[64];
    char to[64];
    if (count < 1)
        count = 1;
    if (count > PI_MAX_LOG_COUNT)
        count = PI_MAX_LOG_COUNT;
    // The live log moves aside first: the oldest numbered file goes only
    // once it is known that the live log can take the newest one's place.
    snprintf(held, sizeof(held), "%s.rotating", base);
    if (rename(base, held) != 0)
        return errno;
    bool moved[PI_MAX_LOG_COUNT + 1] = {};
    rotated_name(to, sizeof(to), which, count);
    unlink(to);
    for (int i = count - 1; i >= 1; i--) {
        rotated_name(from, sizeof(from), which, i);
        rotated_name(to, sizeof(to), which, i + 1);
        if (access(from, F_OK) == 0)
            moved[i] = rename(from, to) == 0;
    }
    rotated_name(to, sizeof(to), which, 1);
    if (rename(held, to) == 0)
        return 0;
    int error = errno;
    // A numbered file that would not move holds the newest place: the live
    // log and the numbered files go back where they were, so that attempts
    // which keep failing do not push them out one by one.
    rename(held, base);
    for (int i = 1; i < count; i++) {
        if (!moved[i])
            continue;
        rotated_name(from, sizeof(from), which, i + 1);
        rotated_name(to, sizeof(to), which, i);
        rename(from, to);
    }
    return error;
}

pi_entry_result pi_next_trace_entry(const char* buffer, uint32_t reported, uint32_t* offset, char* line,
                                    uint32_t* line_length) {
    uint32_t at = *offset;
    *line_length = 0;
    line[0] = '\0';
    if (at >= reported)
        return PI_ENTRY_END;
    if (reported - at < 2)
        return PI_ENTRY_BAD;
    uint32_t length = pi_trace_length_digit(buffer[at]) * 16 + pi_trace_length_digit(buffer[at + 1]);
    // The text is read only inside the bytes reported.  The marker (digits
    // "19", 24 bytes) reads as an entry of 25 whose text still lies inside.
    if (length < 4 || length - 4 > reported - at - 2)
        return PI_ENTRY_BAD;
    uint32_t n = length - 4;
    memcpy(line, buffer + at + 2, n);
    line[n] = '\n';
    line[n + 1] = '\0';
    *line_length = n + 1;
    *offset = at + length;
    return PI_ENTRY_LINE;
}

void pi_put_qvx_trace_to_file(const DD_TRACE_ARGS* args, const char* buffer) {
    uint32_t reported = args->bytes_reported;
    if (reported > report_size)
        reported = report_size;
    if (reported == 0 || buffer == nullptr) {
        pi_debug("Ostrel Trace to file : Buffer passed along is empty");
        return;
    }
    FILE* file = create_unbuffered(PI_DRIVER_LOG, "ae");
    if (file == nullptr) {
        driver_log_failed("Could not open the Ostrel LOG FILE. Hence QVX trace not written to the file");
        return;
    }

    uint32_t offset = 0;
    uint32_t lines = 0;
    char line[PI_ENTRY_LINE_MAX];
    uint32_t length;
    for (;;) {
        pi_entry_result r = pi_next_trace_entry(buffer, reported, &offset, line, &length);
        if (r == PI_ENTRY_END)
            break;
        if (r == PI_ENTRY_BAD) {
            // The walk cannot go on: keep what the buffer holds up to its
            // first NUL, so the damage can be seen in the log.
            pi_debug("ALERT: ptr same as old_ptr %u at line %u", offset, lines);
            fwrite(buffer, 1, strnlen(buffer, reported), file);
            break;
        }
        if (fwrite(line, 1, length, file) != length) {
            pi_debug("Could not put a line %u to the Ostrel LOG FILE!", lines);
            ps_log_event(114, &current_settings);
            break;
        }
        lines++;
    }

    char when[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(when, sizeof(when), "%m/%d %H:%M:%S", &local);
    pi_debug("Ostrel Trace was put to file at %s", when);
    if (fclose(file) != 0) {
        driver_log_failed("Could not close the Ostrel LOG FILE!");
        return;
    }

    struct stat st;
    if (stat(PI_DRIVER_LOG, &st) != 0) {
        driver_log_failed("Stats of the Ostrel_LOGF not found");
        return;
    }
    // Rotated now when the next full copy could pass the maximum.
    if ((uint64_t)st.st_size + report_size > current_settings.max_log_size) {
        pi_detail("Swapping the Ostrel Files");
        int error = pi_rotate_log((int)current_settings.max_log_count, PI_LOG_DRIVER);
        if (error != 0) {
            // The log stays as it is; the next copy is appended to it.
            if (!driver_rotation_reported)
                pi_debug(kRotationFailed, PI_DRIVER_LOG, strerror(error));
            driver_rotation_reported = true;
            return;
        }
        driver_rotation_reported = false;
        FILE* fresh = create_unbuffered(PI_DRIVER_LOG, "we");
        if (fresh == nullptr) {
            driver_log_failed("Could not open the Ostrel LOG FILE after swap!");
            return;
        }
        if (fclose(fresh) != 0)
            driver_log_failed("Could not close the Ostrel LOG FILE after swap!");
    }
}

int pi_get_qvx_device(char* name_out) {
    name_out[0] = '\0';
    // The multipath rows are taken under device_table_lock, so the census
    // cannot replace the table meanwhile; the driver is asked after it is
    // released, so that a driver that does not answer holds up no connection
    // of the command port, which takes the lock for each one.
    struct candidate {
        int row;
        char name[sizeof(device_entry::dev_name)];
    };
    std::vector<candidate> candidates;
    ps_mutex_lock(&device_table_lock);
    int rows = device_count.load();
    for (int i = 0; devices != nullptr && i < rows; i++) {
        const device_entry& row = devices[i];
        if (row.mpath_flag != 1)
            continue;
        candidate taken{i, {}};
        memcpy(taken.name, row.dev_name, sizeof(taken.name) - 1);
        candidates.push_back(taken);
    }
    ps_mutex_unlock(&device_table_lock);
    for (const candidate& taken : candidates) {
        pi_detail("pi_rnw_path_probe using device %d %s", taken.row, taken.name);
        int count = pi_rnw_number_devices(taken.name);
        if (count < 0)
            continue; // no answer: the next row may give one
        // The first row that answers decides: without multipath disks the
        // driver's trace is left alone.
        if (count > 0)
            memcpy(name_out, taken.name, sizeof(taken.name));
        break;
    }
    if (name_out[0] == '\0') {
        pi_debug("pi_get_qvx_device: no multipath device found");
        return 0;
    }
    return 1;
}

void pi_get_qvx_trace() {
    char name[sizeof(device_entry::dev_name)];
    if (!pi_get_qvx_device(name)) {
        pi_debug("No device found during Ostrel trace to file ");
        return;
    }
    HANDLE device = ps_open(name, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        pi_debug("CANNOT OPEN THE DEVICE To Collect Ostrel Driver Trace");
        return;
    }
    char* buffer = (char*)ps_malloc(report_size);
    if (buffer == nullptr) {
        pi_debug("Insufficient System Resources : OstrelSrv could not allocate buffer for the Driver Trace");
        ps_close(device);
        return;
    }
    memset(buffer, 0, report_size);
    DD_TRACE_ARGS args;
    memset(&args, 0, sizeof(args));
    args.command = DD_TRACE_REPORT_AND_CLEAR;
    args.report_address = (uint64_t)(uintptr_t)buffer;
    args.bytes_requested = report_size;
    if (ps_ddioctl(device, DD_IOC_TRACE_COMMAND, &args, sizeof(args)) != 0) {
        pi_debug("IOCTL to collect Ostrel Driver Trace Failed");
    } else {
        pi_debug("Size of the trace buffer=%d", args.bytes_reported);
        pi_put_qvx_trace_to_file(&args, buffer);
    }
    ps_free(buffer);
    ps_close(device);
    pi_debug("Exiting Ostrel GET Trace");
}

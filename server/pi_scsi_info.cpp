// The census's device information: serial numbers and capacities of the
// rows of the new table.
#include "pi_scsi_info.h"

#include "pi_rnw.h"
#include "pi_scsi.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_io.h"
#include "ps_thred.h"
#include "ps_winutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr const char* kFile = "pi_scsi_info";
constexpr int kReplySize = 4096;
constexpr int kReadCapacityTries = 3;

// What the census and its workers share.  Each holds a reference; the last
// to let go frees it, so a worker that outlives the census's wait never
// writes to freed memory.
struct census_progress {
    std::atomic<int> completed{0};
    std::atomic<int> users{0};
};

void release(census_progress* progress) {
    if (progress->users.fetch_sub(1) == 1)
        delete progress;
}

struct dev_info_work {
    int start;
    int count;
    census_progress* progress;
};

// One capacity command through the path `row` names, repeated while
// pi_analyze asks for it: true when it completed good with at least
// `needed` bytes in `reply`.
bool ask_path(HANDLE handle, device_entry* row, void (*build)(ps_passthru_request*), uint8_t* reply,
              int needed) {
    ps_passthru_request request{};
    int result = 0;
    for (int tries = 0; tries < kReadCapacityTries; ++tries) {
        if (tries > 0)
            pi_debug("retry...");
        request = ps_passthru_request{};
        build(&request);
        std::memset(reply, 0, static_cast<size_t>(request.data_length));
        request.data = reply;
        request.sense_length = PS_SENSE_LENGTH;
        request.target_id = row->target_id;
        request.lun = row->lun;
        request.row = row;
        int rc = ps_passthru(handle, &request);
        pi_detail("ps_passthru returns rc %d, scsistat 0x%02X adapstat %d", rc, request.scsi_status,
                  request.adapter_status);
        int retry = 0;
        result = pi_analyze(&request, &retry);
        if (retry == 0)
            break;
    }
    return result == PI_SCSI_GOOD && request.data_returned >= needed;
}

uint64_t big_endian(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// READ CAPACITY through the path `row` names: true with the last block's
// address in *capacity.  A disk whose address does not fit in 32 bits
// answers READ CAPACITY(10) with 0xFFFFFFFF; READ CAPACITY(16) tells it, and
// a path that refuses it has not told the capacity.
bool ask_capacity(HANDLE handle, device_entry* row, uint8_t* reply, uint64_t* capacity) {
    if (!ask_path(handle, row, pi_cdb_read_capacity10, reply, 0))
        return false;
    uint64_t last = big_endian(reply, 4);
    if (last == 0xFFFFFFFFu) {
        if (!ask_path(handle, row, pi_cdb_read_capacity16, reply, 8)) {
            pi_debug("read capacity(16) failed");
            return false;
        }
        last = big_endian(reply, 8);
    }
    *capacity = last;
    return true;
}

// The capacity is the disk's, whichever path answers: a multipath row whose
// own path does not answer asks through the disk's other paths.
bool ask_capacity_elsewhere(HANDLE handle, const device_entry* row, uint8_t* reply, uint64_t* capacity) {
    if (row->mpath_flag == 0)
        return false;
    auto* state = static_cast<DD_DEVICE_STATE*>(ps_malloc(sizeof(DD_DEVICE_STATE)));
    if (state == nullptr)
        return false;
    bool answered = false;
    if (pi_rnw_get_device_state(row->dev_name, row->mpath_index, state) == 0) {
        for (int path = 0; path < state->path_count && !answered; ++path) {
            if (path == row->mpath_path)
                continue;
            pi_debug("read capacity of %s through path %d", row->dev_name, path);
            device_entry via = *row;
            via.mpath_path = path;
            answered = ask_capacity(handle, &via, reply, capacity);
        }
    }
    ps_free(state);
    return answered;
}

// A row's READ CAPACITY: the last block's address, or 0 when no path
// answers (the capacity is unknown).
void read_capacity(device_entry* row, uint8_t* reply) {
    HANDLE handle = ps_open_passthru(row, GENERIC_READ | GENERIC_WRITE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        pi_detail("Open of %s for Read Capacity failed", row->dev_name);
        return;
    }
    row->passthru_ok = 1;
    uint64_t capacity = 0;
    if (!ask_capacity(handle, row, reply, &capacity)) {
        pi_debug("read capacity failed");
        ask_capacity_elsewhere(handle, row, reply, &capacity);
    }
    row->capacity = capacity;
    ps_close_passthru(handle, row);
}
} // namespace

void (*pi_dev_info_worker_hook)(int start, int count) = nullptr;

std::vector<pi_dev_info_slice> pi_dev_info_slices(int rows) {
    std::vector<pi_dev_info_slice> slices;
    if (rows <= 0)
        return slices;
    if (!pi_dev_info_threaded(rows)) {
        slices.push_back({0, rows});
        return slices;
    }
    for (int start = 0; start < rows; start += PI_DEV_INFO_SLICE)
        slices.push_back({start, rows - start < PI_DEV_INFO_SLICE ? rows - start : PI_DEV_INFO_SLICE});
    return slices;
}

void pi_get_dev_info_range(int start, int count) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_get_dev_info_range: start %d, count %d", start, count);
    auto* reply = static_cast<uint8_t*>(ps_malloc(kReplySize));
    if (reply == nullptr) {
        pi_debug("pi_get_dev_info_range could not allocate ");
        return;
    }
    for (int i = start; i < start + count && shutdown_flag.load() == 0; ++i) {
        device_entry* row = &new_devices[i];
        for (int c = 0; c < 9; ++c) {
            if (row->product_id[c] == ' ') {
                row->product_id[c] = '\0';
                break;
            }
        }
        row->lsense_valid = 0;
        row->inq_done = 0;
        row->port_id_valid = 0;
        if (row->conn_type == 4)
            continue;
        char serial[PI_SERIAL_SIZE] = {};
        char subsys[PI_SERIAL_SIZE] = {};
        int rc = pi_get_serial(row, serial, subsys);
        if (rc == 2)
            continue;
        if (rc == 1) {
            if (serial[0] != '\0')
                std::snprintf(row->serial, sizeof row->serial, "%.63s", serial);
            if (subsys[0] != '\0')
                row->subsystem_id = static_cast<uint32_t>(std::strtoul(subsys, nullptr, 16));
        }
        read_capacity(row, reply);
    }
    ps_free(reply);
}

void* dev_info_thread(void* arg) {
    PI_TRACE_POINT(kFile);
    auto* work = static_cast<dev_info_work*>(arg);
    uint64_t began = agent_clock::now_ms();
    pi_get_dev_info_range(work->start, work->count);
    if (pi_dev_info_worker_hook != nullptr)
        pi_dev_info_worker_hook(work->start, work->count);
    pi_increment_int(&work->progress->completed);
    pi_detail("dev_info_thread: start %d, count %d, time %d", work->start, work->count,
              static_cast<int>(agent_clock::now_ms() - began));
    release(work->progress);
    delete work;
    ps_thread_exit(0);
}

void pi_get_dev_info(int rows) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_get_dev_info: count %d", rows);
    std::vector<pi_dev_info_slice> slices = pi_dev_info_slices(rows);
    if (!pi_dev_info_threaded(rows)) {
        for (const pi_dev_info_slice& slice : slices)
            pi_get_dev_info_range(slice.start, slice.count);
        return;
    }
    auto* progress = new census_progress;
    progress->users.store(1); // the census's own
    int started = 0;
    for (const pi_dev_info_slice& slice : slices) {
        auto* work = new (std::nothrow) dev_info_work{slice.start, slice.count, progress};
        if (work == nullptr) {
            pi_debug("pi_get_dev_info could not get memory!");
            continue;
        }
        progress->users.fetch_add(1);
        pthread_t handle{};
        if (ps_thread_create(work, dev_info_thread, &handle) != 0) {
            progress->users.fetch_sub(1);
            delete work;
            shutdown_flag.store(1);
            pi_debug("ERROR: could not create device info thread");
            break;
        }
        pi_detail("device info starting in %d at 0x%08X, start %d, count %d", static_cast<int>(handle),
                  reinterpret_cast<const void*>(dev_info_thread), slice.start, slice.count);
        ++started;
    }
    int seconds = PI_DEV_INFO_SECONDS_PER_ROW * rows;
    if (pi_wait_int(&progress->completed, started, seconds) != 0) {
        pi_debug("pi_get_dev_info: error %d threads did not complete in %d seconds",
                 started - pi_read_int(&progress->completed), seconds);
        // Late workers still write their rows: the census goes on only once
        // every one is done, or shutdown ends the wait (then nothing is
        // published).
        while (pi_read_int(&progress->completed) != started && shutdown_flag.load() == 0)
            pi_wait_int(&progress->completed, started, 60);
    }
    release(progress);
}

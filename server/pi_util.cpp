#include "pi_util.h"

#include "pi_serv.h"
#include "pi_site.h"
#include "ps_thred.h"
#include "ps_winutil.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kFile = "pi_util";
pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
} // namespace

// ---------------------------------------------------------------------------
// Counters and waits
// ---------------------------------------------------------------------------

int pi_increment_int(std::atomic<int>* counter) {
    pthread_mutex_lock(&counter_lock);
    int now = counter->load() + 1;
    counter->store(now);
    pthread_mutex_unlock(&counter_lock);
    return now;
}

int pi_decrement_int(std::atomic<int>* counter) {
    pthread_mutex_lock(&counter_lock);
    int now = counter->load() - 1;
    counter->store(now);
    pthread_mutex_unlock(&counter_lock);
    return now;
}

int pi_read_int(std::atomic<int>* counter) {
    pthread_mutex_lock(&counter_lock);
    int now = counter->load();
    pthread_mutex_unlock(&counter_lock);
    return now;
}

int pi_wait_int(std::atomic<int>* counter, int target, int seconds, bool honour_flush) {
    PI_TRACE_POINT(kFile);
    pi_detail("pi_wait_int: ip 0x%08X value %d timeout %d", static_cast<const void*>(counter), target,
              seconds);
    int rc = 1;
    for (int checks = 0;; ++checks) {
        if (pi_read_int(counter) == target || shutdown_flag.load() != 0 ||
            (honour_flush && flush_flag.load() != 0)) {
            rc = 0;
            break;
        }
        if (checks >= seconds)
            break;
        agent_clock::sleep_ms(1000);
    }
    if (honour_flush)
        flush_flag.store(0);
    pi_detail("pi_wait_int: rc = %d", rc);
    return rc;
}

int pi_wait_semaphore(std::atomic<int>* flag, int target) {
    PI_TRACE_POINT(kFile);
    pi_detail("pi_wait_semaphore: ip 0x%08X value %d ", static_cast<const void*>(flag), target);
    int rc = 0;
    while (flag->load() != target && shutdown_flag.load() == 0) {
        agent_clock::sleep_ms(1000);
        rc = 1;
    }
    if (flag->load() != target)
        rc = 0; // shutdown ended the wait
    pi_detail("pi_wait_semaphore: rc = %d", rc);
    return rc;
}

// ---------------------------------------------------------------------------
// The model of a product
// ---------------------------------------------------------------------------

int pi_get_model(const char* product_id) {
    PI_TRACE_POINT(kFile);
    pi_entry("pi_get_model: %s", product_id);
    if (std::strncmp(product_id, "ZQM", 3) == 0)
        return 10;
    if (std::strncmp(product_id, "KT58800", 7) == 0)
        return 18;
    return 3;
}

// ---------------------------------------------------------------------------
// The device table
// ---------------------------------------------------------------------------

device_entry* new_devices = nullptr;
int new_device_count = 0;
device_entry* devices = nullptr;
std::atomic<int> device_count{0};
subsystem_entry subsystems[PI_MAX_SUBSYSTEMS];
std::atomic<int> subsystem_count{0};

int pi_rnw_number_devices(const char* name) {
    PI_TRACE_POINT(kFile);
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        pi_debug("GET_NUMBER_DEVICES to %s failed", name);
        return -1;
    }
    DD_NUMBER_DEVICES reply{};
    int rc = ps_ddioctl(device, DD_IOC_GET_NUMBER_DEVICES, &reply, sizeof reply);
    ps_close(device);
    if (rc != 0 || reply.result != DD_RC_SUCCESS) {
        pi_debug("GET_NUMBER_DEVICES to %s failed", name);
        pi_debug("  RNW completion code = %d", reply.result);
        return -1;
    }
    pi_detail("%s is a RNW device, total count = %d", name, reply.count);
    return reply.count;
}

int pi_rnw_get_adapter_info(const char* name, DD_ADAPTER_INFO* info) {
    PI_TRACE_POINT(kFile);
    HANDLE device = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
    if (device == INVALID_HANDLE_VALUE) {
        pi_debug("GET_ADAPTER_INFO to %s failed", name);
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    int rc = ps_ddioctl(device, DD_IOC_GET_ADAPTER_INFO, info, sizeof *info);
    ps_close(device);
    if (rc != 0 || info->result != DD_RC_SUCCESS) {
        pi_debug("GET_ADAPTER_INFO to %s failed", name);
        pi_debug("  RNW completion code = %d", info->result);
        return -1;
    }
    return 0;
}

void pi_merge_devices(int n) {
    PI_TRACE_POINT(kFile);
    pi_debug("pi_merge_devices: count = %d", n);
    ps_mutex_lock(&census_locks[0]);
    ps_mutex_lock(&census_locks[1]);
    ps_mutex_lock(&device_table_lock);
    // Readers of the published table take no lock: it is swapped only when no
    // transient thread (command, device test, device information) runs.
    for (int waited = 1; ps_thread_count() > min_thread_count.load(); ++waited) {
        agent_clock::sleep_ms(1000);
        if (waited % 60 == 0)
            pi_debug("waiting to merge, current thread count =%d", ps_thread_count());
    }
    device_entry* old = devices;
    devices = new_devices;
    device_count.store(devices != nullptr ? n : 0);
    new_devices = nullptr;
    new_device_count = 0;
    if (old != nullptr)
        ps_free(old);
    ps_mutex_unlock(&device_table_lock);
    ps_mutex_unlock(&census_locks[1]);
    ps_mutex_unlock(&census_locks[0]);

    int entries = 0;
    for (int i = 0; i < device_count.load(); ++i) {
        const device_entry& row = devices[i];
        if ((row.model != 10 && row.model != 18) || row.conn_type == 4)
            continue;
        bool known = false;
        for (int k = 0; k < entries && !known; ++k)
            known = subsystems[k].identifier == row.subsystem_id;
        if (known || entries == PI_MAX_SUBSYSTEMS)
            continue;
        subsystems[entries] = subsystem_entry{row.model == 10 ? 3 : 10, 0, -1, 0, 0, row.subsystem_id};
        ++entries;
    }
    subsystem_count.store(entries);
}

namespace {
bool census_stopped() {
    if (shutdown_flag.load() == 0)
        return false;
    pi_debug("ps_get_devices detects server shutdown");
    return true;
}
} // namespace

int ps_get_devices() {
    PI_TRACE_POINT(kFile);
    if (census_stopped())
        return 0;
    // The drives, the adapters and the multipath disks are not inspected yet:
    // the table holds the control device, which the driver trace copy needs.
    const int drive_count = 0;
    int path_count = 0;
    bool control_open = false;
    if (driver_interface.load() != 0) {
        HANDLE control = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
        if (control == INVALID_HANDLE_VALUE) {
            pi_debug("%s couldnot be open", PI_CONTROL_DEVICE);
        } else {
            control_open = true;
            ps_close(control);
            DD_ADAPTER_INFO info;
            if (pi_rnw_get_adapter_info(PI_CONTROL_DEVICE, &info) == 0) {
                const int most = static_cast<int>(DD_MAX_ADAPTERS);
                int adapters = info.count < most ? info.count : most;
                for (int a = 0; a < adapters; ++a)
                    path_count += info.adapter[a].path_count;
                pi_debug("Total Paths from Ostrel  = %d", path_count);
            } else {
                pi_debug("Ioctl GET_NUMBER_OF_DEVICES Failed for dev %s", PI_CONTROL_DEVICE);
            }
        }
    }
    if (census_stopped())
        return 0;
    int table_size = drive_count + path_count + 1;
    pi_debug("Total devices to be allocated = %d", table_size);
    if (new_devices != nullptr) {
        pi_debug("newdevsP is not NULL");
        ps_free(new_devices);
    }
    new_devices =
        static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * static_cast<size_t>(table_size)));
    if (new_devices == nullptr)
        return 0;
    int rows = 0;
    if (control_open) {
        device_entry& row = new_devices[rows++];
        pi_detail("base device %s added", PI_CONTROL_DEVICE);
        row.model = 2;
        std::snprintf(row.dev_name, sizeof row.dev_name, "%s", PI_CONTROL_DEVICE);
        row.mpath_flag = 1;
        row.conn_type = 4;
        row.passthru_ok = 0;
        row.config_state = 0;
    }
    new_device_count = rows;
    if (census_stopped())
        return 0;
    ps_mutex_lock(&census_locks[2]);
    pi_merge_devices(rows);
    ps_mutex_unlock(&census_locks[2]);
    return 0;
}

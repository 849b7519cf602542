#include "ps_windev.h"

#include "pi_rnw.h"
#include "pi_scsi_info.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <ntddscsi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* kFile = "ps_windev";
constexpr int kMostDrives = 10000;
// Only the first failed probe of the process's lifetime is logged.
std::atomic<bool> probe_failure_logged{false};
} // namespace

int disk_count() {
    PI_TRACE_POINT(kFile);
    int count = 0;
    for (int n = 0; n < kMostDrives; ++n) {
        char name[48];
        std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d", n);
        // No access rights: the open only asks whether the drive exists.
        HANDLE drive =
            CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (drive == INVALID_HANDLE_VALUE) {
            if (!probe_failure_logged.exchange(true))
                pi_debug("CreateFile for %s returns %d", name, GetLastError());
            continue;
        }
        CloseHandle(drive);
        count = n + 1;
    }
    return count;
}

bool is_drive(const char* nt_name) {
    char name[49];
    std::snprintf(name, sizeof name, "%s", nt_name);
    if (std::strlen(name) <= 27)
        return true;
    // A longer name is a disk only as its "...Partition0".
    const char* p = std::strchr(name + 16, 'P');
    if (p == nullptr || p == name + 16)
        return false;
    if (std::strlen(p) < 10)
        return false;
    return std::strcmp(p + 9, "0") == 0;
}

void drive_name(const char* nt_name, char* out) {
    char digits[12] = {};
    size_t length = std::strlen(nt_name);
    size_t n = 0;
    for (size_t i = 16; i < length && n < sizeof digits - 1 && nt_name[i] >= '0' && nt_name[i] <= '9'; ++i)
        digits[n++] = nt_name[i];
    std::snprintf(out, 48, "\\\\.\\PhysicalDrive%s", digits);
}

void scsi_adapter_name(const char* adapter_name, char* out) {
    char port[40] = {};
    size_t length = std::strlen(adapter_name);
    size_t n = 0;
    for (size_t i = 9; i < length && adapter_name[i] != ' ' && n < sizeof port - 1; ++i)
        port[n++] = adapter_name[i];
    std::snprintf(out, 48, "\\\\.\\Scsi%s:", port);
}

void copy_to_blank(const char* text, char* out, size_t size) {
    size_t n = 0;
    while (n + 1 < size && text[n] != '\0' && text[n] != ' ') {
        out[n] = text[n];
        ++n;
    }
    if (size > 0)
        out[n] = '\0';
}

void pi_bin_to_hex(uint64_t value, char* out) {
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", static_cast<unsigned>((value >> (56 - 8 * i)) & 0xFF));
    const char* at = text;
    while (at[0] == '0' && at[1] != '\0')
        ++at;
    std::snprintf(out, 17, "%s", at);
}

// ---------------------------------------------------------------------------
// The census
// ---------------------------------------------------------------------------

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
    int path_count = 0;
    bool control_open = false;
    if (driver_interface.load() != 0) {
        HANDLE control = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
        if (control == INVALID_HANDLE_VALUE) {
            pi_debug("%s couldnot be open", PI_CONTROL_DEVICE);
        } else {
            control_open = true;
            ps_close(control);
        }
    }
    (void)path_count;
    new_devices = static_cast<device_entry*>(ps_malloc(sizeof(device_entry)));
    if (new_devices == nullptr)
        return 0;
    int rows = 0;
    if (control_open) {
        device_entry& row = new_devices[rows++];
        row.model = 2;
        std::snprintf(row.dev_name, sizeof row.dev_name, "%s", PI_CONTROL_DEVICE);
        row.mpath_flag = 1;
        row.conn_type = 4;
    }
    ps_mutex_lock(&census_locks[2]);
    pi_merge_devices(rows);
    ps_mutex_unlock(&census_locks[2]);
    return 0;
}

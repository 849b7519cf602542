/*
 * Builds a table of the host's disks: one row per physical drive that opens, one for the multipath
 * driver's control device, and further rows for the driver's paths. ps_get_devices runs the steps
 * in a fixed order, because each later step fills in or matches rows appended by an earlier one:
 * drives, SCSI addresses, unclaimed units, driver disks, then the merge. The rows are built
 * directly in the block that new_devices points to. The shutdown flag is tested between steps and
 * inside the loops, so a census can end early with a partly filled table.
 */
#include "ps_windev.h"

#include "pi_rnw.h"
#include "pi_scsi.h"
#include "pi_scsi_info.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_io.h"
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

// Returns the highest drive number that opened plus one, not the number of drives: if only 0 and 2
// exist, the result is 3. Callers must therefore expect numbers below the result that do not open.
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
            // A missing number does not end the search, since a removed drive can leave a gap
            // below higher numbers.
            continue;
        }
        CloseHandle(drive);
        count = n + 1;
    }
    return count;
}

// Tells whole disks from partitions by the form of the name. "\Device\Harddisk0\Partition0" has 28
// characters, so it goes on to the partition test and passes; the same name ending in "Partition1"
// or "Partition10" fails. Names of up to 27 characters are accepted without a look at their
// contents.
bool is_drive(const char* nt_name) {
    char name[49];
    std::snprintf(name, sizeof name, "%s", nt_name);
    if (std::strlen(name) <= 27)
        return true;
    // A longer name is a disk only as its "...Partition0".
    const char* p = std::strchr(name + 16, 'P');
    // A 'P' right at offset 16 means that no disk number stands before it.
    if (p == nullptr || p == name + 16)
        return false;
    // "Partition" is nine letters, so ten characters are the least that leave a digit at p + 9.
    if (std::strlen(p) < 10)
        return false;
    return std::strcmp(p + 9, "0") == 0;
}

// Takes the digits from offset 16, just past "\Device\Harddisk": "\Device\Harddisk12\Partition0"
// becomes "\\.\PhysicalDrive12". A name with no digit there gives the prefix without a number. The
// caller's buffer must hold 48 bytes.
void drive_name(const char* nt_name, char* out) {
    char digits[12] = {};
    size_t length = std::strlen(nt_name);
    size_t n = 0;
    for (size_t i = 16; i < length && n < sizeof digits - 1 && nt_name[i] >= '0' && nt_name[i] <= '9'; ++i)
        digits[n++] = nt_name[i];
    std::snprintf(out, 48, "\\\\.\\PhysicalDrive%s", digits);
}

// Skips the first nine characters and takes what follows up to a blank as the port; a name of nine
// characters or fewer gives "\\.\Scsi:". The caller's buffer must hold 48 bytes.
void scsi_adapter_name(const char* adapter_name, char* out) {
    char port[40] = {};
    size_t length = std::strlen(adapter_name);
    size_t n = 0;
    for (size_t i = 9; i < length && adapter_name[i] != ' ' && n < sizeof port - 1; ++i)
        port[n++] = adapter_name[i];
    std::snprintf(out, 48, "\\\\.\\Scsi%s:", port);
}

// Cuts at the first blank, so blank-padded serials compare equal to unpadded ones. The result is
// terminated, and shortened if need be, unless size is 0, when nothing is written.
void copy_to_blank(const char* text, char* out, size_t size) {
    size_t n = 0;
    while (n + 1 < size && text[n] != '\0' && text[n] != ' ') {
        out[n] = text[n];
        ++n;
    }
    if (size > 0)
        out[n] = '\0';
}

// Writes the value in upper-case hex without leading zeros: 0x1A0 is first "00000000000001A0",
// then "1A0". The caller's buffer must hold 17 bytes, 16 digits and the terminator.
void pi_bin_to_hex(uint64_t value, char* out) {
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", static_cast<unsigned>((value >> (56 - 8 * i)) & 0xFF));
    const char* at = text;
    // The test of at[1] keeps the last digit, so zero comes out as "0" and not as an empty string.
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

// What the census builds: the new table, its size and its row count.
struct census {
    // The block has a fixed size and never moves during a census, so row pointers stay valid while
    // more rows are appended. append returns null once count reaches size.
    device_entry* rows;
    int size;
    int count;
    device_entry* append() { return count < size ? &rows[count++] : nullptr; }
};

// Copies from a fixed-width field that has no terminator and keeps its padding blanks. size must
// be at least 1, since size - 1 is unsigned and would wrap at 0.
void text_field(char* out, size_t size, const uint8_t* from, size_t length) {
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

// Step 6: one physical drive.
void inspect_drive(census* table, int number) {
    // The name is built in a local entry so that a drive that does not open uses up no row.
    device_entry probe{};
    std::snprintf(probe.dev_name, sizeof probe.dev_name, "\\\\.\\PhysicalDrive%d", number);
    pi_detail("Inspecting device <%s>", probe.dev_name);
    HANDLE drive = ps_open(probe.dev_name, GENERIC_READ | GENERIC_WRITE, 0);
    if (drive == INVALID_HANDLE_VALUE) {
        pi_debug("device %s could not be opened", probe.dev_name);
        return;
    }
    device_entry* row = table->append();
    if (row == nullptr) {
        ps_close(drive);
        return;
    }
    std::snprintf(row->dev_name, sizeof row->dev_name, "%s", probe.dev_name);

    uint8_t inquiry[PI_INQUIRY_LENGTH] = {};
    ps_passthru_request request{};
    pi_cdb_inquiry(&request);
    request.data = inquiry;
    request.sense_length = PS_SENSE_LENGTH;
    int rc = ps_passthru(drive, &request);
    bool answered = rc == 0 && request.scsi_status == 0;
    if (answered && !pi_check_inquiry(inquiry, 0)) {
        pi_debug(" Inquiry failed for dev %s with dev_type=0x%02X", row->dev_name, inquiry[0]);
        answered = false;
    }
    if (!answered) {
        pi_debug("Inquiry I/O failed for %s", row->dev_name);
        // The drive keeps its row although it gave no usable inquiry data. Model 1 lets
        // unclaimed_unit set the model later from the adapter's own inquiry data.
        row->model = 1;
        row->conn_type = 1;
        ps_close(drive);
        return;
    }
    char vendor[9];
    char product[13];
    char serial[9];
    text_field(vendor, sizeof vendor, inquiry + 8, 8);
    text_field(product, sizeof product, inquiry + 16, 12); // the data cut at byte 28
    text_field(serial, sizeof serial, inquiry + 36, 8);
    pi_detail("Inquiry data 8 <%s>", vendor);
    pi_detail("Inquiry data 16<%s>", product);
    pi_detail("Inquiry data 36<%s>", serial);
    row->model = pi_get_model(product);
    row->mpath_flag = 0;
    row->mpath_index = 0;
    row->mpath_path = 0;
    row->passthru_ok = 1;
    row->config_state = 0;
    std::snprintf(row->serial, sizeof row->serial, "%s", serial);
    // The subsystem number is the serial after its first three characters, read as hex: "ABC01234"
    // gives 0x1234, or 4660. A serial of three characters or fewer gives 0.
    row->subsystem_id =
        std::strlen(serial) > 3 ? static_cast<uint32_t>(std::strtoul(serial + 3, nullptr, 16)) : 0;
    text_field(row->product_id, sizeof row->product_id, inquiry + 16, 8);
    row->conn_type = 1;
    row->claimed = 1;

    uint8_t sense[PS_SENSE_LENGTH] = {};
    // Cleared first, so that nothing set for the inquiry carries over into the second command.
    request = ps_passthru_request{};
    pi_cdb_request_sense(&request);
    request.data = sense;
    request.sense_length = PS_SENSE_LENGTH;
    if (ps_passthru(drive, &request) != 0 || request.scsi_status != 0) {
        pi_debug("Request sense failed, IDE drive");
        // A drive that answers the inquiry but not request sense is kept as connection type 3. Its
        // serial is emptied, so driver_census will not match it to a disk that has a serial.
        row->conn_type = 3;
        row->serial[0] = '\0';
    } else {
        pi_debug("Request sense OK");
    }
    ps_close(drive);
}

// Step 7: the SCSI address of every system row.
void address_rows(census* table) {
    for (int i = 0; i < table->count && !census_stopped(); ++i) {
        device_entry* row = &table->rows[i];
        // The control device's row has no SCSI address to ask for.
        if (row->model == 2 || row->conn_type == 4)
            continue;
        HANDLE device = ps_open(row->dev_name, GENERIC_READ | GENERIC_WRITE, 0);
        if (device == INVALID_HANDLE_VALUE) {
            pi_debug("IOCTL_SCSI_GET_ADDRESS failed for %s", row->dev_name);
            continue;
        }
        SCSI_ADDRESS address{};
        if (ps_ddioctl(device, IOCTL_SCSI_GET_ADDRESS, &address, sizeof address) == 0) {
            row->target_id = address.TargetId;
            row->lun = address.Lun;
            row->scsi_port = address.PortNumber;
            row->scsi_path_id = address.PathId;
            // The same form of name that scan_adapters opens for this port.
            std::snprintf(row->parent_name, sizeof row->parent_name, "\\\\.\\Scsi%d:", address.PortNumber);
            pi_detail("device %s, target %d, lun %d", row->dev_name, address.TargetId, address.Lun);
            pi_detail("  port %d, path %d", address.PortNumber, address.PathId);
        } else {
            pi_debug("IOCTL_SCSI_GET_ADDRESS failed for %s", row->dev_name);
        }
        ps_close(device);
    }
}

// Carries the table and the adapter being scanned through the walk's untyped context pointer to
// unclaimed_unit.
struct adapter_scan {
    device_entry* rows;
    int count;
    int port;
    const char* adapter;
};

// Called for a unit in an adapter's reply. A unit without a claim is matched to a row by port,
// path, target and LUN together, so address_rows must have run before.
int unclaimed_unit(const ps_inquiry_unit* unit, void* context) {
    auto* scan = static_cast<adapter_scan*>(context);
    pi_detail("dev/target/lun/claimed = %d   %d  %d %d", unit->path_id, unit->target_id, unit->lun,
              unit->claimed);
    if (unit->claimed != 0)
        return 0;
    for (int i = 0; i < scan->count; ++i) {
        device_entry* row = &scan->rows[i];
        if (row->model == 2 || row->conn_type == 4 || row->scsi_port != scan->port ||
            row->scsi_path_id != unit->path_id || row->target_id != unit->target_id || row->lun != unit->lun)
            continue;
        row->claimed = 0;
        pi_debug("device %s attached to %s is not claimed", row->dev_name, scan->adapter);
        // The product is read only when the unit's inquiry data hold it.
        char product[9] = {};
        // The product field read here is bytes 16 to 23, so the data must be at least 24 bytes
        // long.
        if (unit->inquiry_length >= 24)
            text_field(product, sizeof product, unit->inquiry + 16, 8);
        if (row->model == 1)
            row->model = pi_get_model(product);
        // A product already read from the drive itself is kept.
        if (row->product_id[0] == '\0')
            std::snprintf(row->product_id, sizeof row->product_id, "%s", product);
        break;
    }
    return 0;
}

} // namespace

// Clears the claimed mark of the rows whose units the reply lists as unclaimed. It works on a
// reply already in memory, and length limits the walk to the bytes that were really returned.
void ps_mark_unclaimed(device_entry* rows, int count, int port, const char* adapter, const uint8_t* reply,
                       uint32_t length) {
    adapter_scan scan{rows, count, port, adapter};
    ps_walk_inquiry_data(reply, length, unclaimed_unit, &scan);
}

namespace {

// Step 8: units no class driver claims, adapter by adapter.
void scan_adapters(census* table) {
    auto* reply = static_cast<uint8_t*>(ps_malloc(PS_INQUIRY_REPLY_SIZE));
    if (reply == nullptr)
        return;
    // The scan ends at the first port that does not open: with ports 0, 1 and 3 present, port 3 is
    // not scanned.
    for (int port = 0; port < 256 && !census_stopped(); ++port) {
        char name[48];
        std::snprintf(name, sizeof name, "\\\\.\\Scsi%d:", port);
        HANDLE adapter = ps_open(name, GENERIC_READ | GENERIC_WRITE, 0);
        if (adapter == INVALID_HANDLE_VALUE)
            break;
        pi_detail("scanning adapter %s", name);
        // One buffer serves all the adapters, so the previous reply is wiped first.
        std::memset(reply, 0, PS_INQUIRY_REPLY_SIZE);
        DWORD returned = 0;
        // The reply is walked only within the bytes the adapter returned.
        if (DeviceIoControl(adapter, IOCTL_SCSI_GET_INQUIRY_DATA, reply, PS_INQUIRY_REPLY_SIZE, reply,
                            PS_INQUIRY_REPLY_SIZE, &returned, nullptr) &&
            returned <= PS_INQUIRY_REPLY_SIZE) {
            ps_mark_unclaimed(table->rows, table->count, port, name, reply, returned);
        } else {
            ps_log_last_error();
        }
        ps_close(adapter);
    }
    ps_free(reply);
}

// Step 10: the driver's multipath disks, one row per path.
void driver_census(census* table, int system_rows) {
    pi_detail("ps_dev: begin RNW device census");
    int disks = pi_rnw_number_devices(PI_CONTROL_DEVICE);
    if (disks < 0) {
        pi_debug("There are NO RNW devices");
        return;
    }
    pi_detail("there are %d RNW devices", disks);
    auto* state = static_cast<DD_DEVICE_STATE*>(ps_malloc(sizeof(DD_DEVICE_STATE)));
    if (state == nullptr)
        return;
    // k is the driver's own disk index, kept in mpath_index. Disks that are skipped still use up
    // their number.
    for (int k = 0; k < disks && table->count < table->size && !census_stopped(); ++k) {
        if (pi_rnw_get_device_state(PI_CONTROL_DEVICE, k, state) != 0)
            continue;
        char nt_name[DD_NAME_LENGTH + 1];
        char lun_id[DD_ID_LENGTH + 1];
        char product[DD_PRODUCT_LENGTH + 1];
        pi_rnw_text(nt_name, state->nt_name, sizeof state->nt_name);
        pi_rnw_text(lun_id, state->lun_id, sizeof state->lun_id);
        pi_rnw_text(product, state->product_id, sizeof state->product_id);
        if (!is_drive(nt_name))
            continue;
        pi_detail("physical drive device %d, name (%s), lun_id (%s), paths %d", k, nt_name, lun_id,
                  state->path_count);
        char drive[48];
        char serial[DD_ID_LENGTH + 1];
        drive_name(nt_name, drive);
        copy_to_blank(lun_id, serial, sizeof serial);

        device_entry* row = nullptr;
        // Only rows from the system steps are searched, not those appended here for earlier disks.
        // Serial and drive name must both match, and 63 characters is all that row_serial can
        // hold.
        for (int i = 0; i < system_rows && row == nullptr; ++i) {
            char row_serial[64];
            copy_to_blank(table->rows[i].serial, row_serial, sizeof row_serial);
            if (std::strncmp(row_serial, serial, 63) == 0 && std::strcmp(table->rows[i].dev_name, drive) == 0)
                row = &table->rows[i];
        }
        // No system row stands for this disk, so one is made from its first path, named by that
        // path and not by the drive.
        if (row == nullptr) {
            pi_detail("Error, RNW device %s not found.", drive);
            row = table->append();
            if (row == nullptr)
                break;
            const DD_PATH_ENTRY& first = state->path[0];
            char path_name[DD_NAME_LENGTH + 1];
            char adapter[DD_NAME_LENGTH + 1];
            pi_rnw_text(path_name, first.path_name, sizeof first.path_name);
            pi_rnw_text(adapter, first.adapter_name, sizeof first.adapter_name);
            std::snprintf(row->dev_name, sizeof row->dev_name, "%.47s", path_name);
            scsi_adapter_name(adapter, row->parent_name);
            row->capacity = 0;
            row->config_state = 0;
            std::snprintf(row->serial, sizeof row->serial, "%s", lun_id);
            std::snprintf(row->product_id, sizeof row->product_id, "%s", product);
            row->model = pi_get_model(product);
            row->claimed = 1;
        }
        pi_detail("updating serial %s and product %s", row->serial, row->product_id);
        // The disk's own row stands for path 0, and each further path gets a row below. A disk
        // with four paths has this row and Path1 to Path3.
        row->mpath_flag = 1;
        row->mpath_index = k;
        row->mpath_path = 0;
        std::snprintf(row->product_id, sizeof row->product_id, "%s", product);
        pi_detail("new serial %s, new product %s", row->serial, row->product_id);
        // Path rows copy capacity, subsystem and connection type only from a row whose capacity is
        // known. A row just appended has capacity 0, so its paths keep the plain values.
        const bool remembered = row->capacity != 0;
        const uint64_t capacity = row->capacity;
        const uint32_t subsystem = row->subsystem_id;
        const int32_t conn_type = row->conn_type;

        // The test of count against size is what allows append's result to be used unchecked
        // below.
        for (int p = 1; p < state->path_count && table->count < table->size && !census_stopped(); ++p) {
            device_entry* path = table->append();
            // Path 2 of "\\.\PhysicalDrive3" is named "\\.\PhysicalDrive3Path2".
            std::snprintf(path->dev_name, sizeof path->dev_name, "%.30sPath%d", drive, p);
            pi_detail("process path for device %s (%s) as %s", drive, lun_id, path->dev_name);
            char adapter[DD_NAME_LENGTH + 1];
            pi_rnw_text(adapter, state->path[p].adapter_name, sizeof state->path[p].adapter_name);
            scsi_adapter_name(adapter, path->parent_name);
            path->mpath_flag = 1;
            path->mpath_index = k;
            path->mpath_path = p;
            path->passthru_ok = 0;
            path->subsystem_id = 0;
            path->conn_type = 1;
            path->capacity = 0;
            std::snprintf(path->serial, sizeof path->serial, "%s", lun_id);
            std::snprintf(path->product_id, sizeof path->product_id, "%s", product);
            path->model = pi_get_model(product);
            path->claimed = 1;
            if (remembered) {
                path->capacity = capacity;
                path->subsystem_id = subsystem;
                path->conn_type = conn_type;
            }
        }
    }
    ps_free(state);
}

} // namespace

// Returns 0 in every case, also when stopped or out of memory, so the result does not tell whether
// a new table was merged.
int ps_get_devices() {
    PI_TRACE_POINT(kFile);
    if (census_stopped())
        return 0;
    const int drives = disk_count();
    int paths = 0;
    bool control_open = false;
    if (driver_interface.load() != 0) {
        HANDLE control = ps_open(PI_CONTROL_DEVICE, GENERIC_READ | GENERIC_WRITE, 0);
        if (control == INVALID_HANDLE_VALUE) {
            pi_debug("%s couldnot be open", PI_CONTROL_DEVICE);
        } else {
            control_open = true;
            // The open only shows that the control device is there; the driver calls take its
            // name, not this handle.
            ps_close(control);
            DD_ADAPTER_INFO info;
            if (pi_rnw_get_adapter_info(PI_CONTROL_DEVICE, &info) == 0) {
                const int most = static_cast<int>(DD_MAX_ADAPTERS);
                // The count comes from the driver, so it is capped before it is used as an index.
                int adapters = info.count < most ? info.count : most;
                for (int a = 0; a < adapters; ++a)
                    paths += info.adapter[a].path_count;
                pi_debug("Total Paths from Ostrel  = %d", paths);
            } else {
                pi_debug("Ioctl GET_NUMBER_OF_DEVICES Failed for dev %s", PI_CONTROL_DEVICE);
            }
        }
    }
    if (census_stopped())
        return 0;
    // Room for each possible drive, each path and the control device: 3 drives and two adapters
    // with 4 paths each give 3 + 8 + 1 = 12 rows.
    census table{nullptr, drives + paths + 1, 0};
    pi_debug("Total devices to be allocated = %d", table.size);
    // Frees a table that an earlier census left behind. The pointer is cleared at once, so a
    // failed allocation below does not leave it pointing at freed memory.
    if (new_devices != nullptr) {
        pi_debug("newdevsP is not NULL");
        ps_free(new_devices);
        new_devices = nullptr;
    }
    table.rows =
        static_cast<device_entry*>(ps_malloc(sizeof(device_entry) * static_cast<size_t>(table.size)));
    if (table.rows == nullptr)
        return 0;
    new_devices = table.rows;
    // The count stays 0 until the driver's rows are in, so a census stopped before then leaves a
    // table that counts as empty.
    new_device_count = 0;
    if (control_open) {
        device_entry* row = table.append();
        pi_detail("base device %s added", PI_CONTROL_DEVICE);
        // Model 2 and connection type 4 are the marks by which address_rows and unclaimed_unit
        // pass over this row.
        row->model = 2;
        std::snprintf(row->dev_name, sizeof row->dev_name, "%s", PI_CONTROL_DEVICE);
        row->mpath_flag = 1;
        row->conn_type = 4;
        row->passthru_ok = 0;
        row->config_state = 0;
    }
    for (int n = 0; n < drives; ++n) {
        if (census_stopped())
            return 0;
        inspect_drive(&table, n);
    }
    pi_debug("Total devices from system found = %d", table.count);
    address_rows(&table);
    if (census_stopped())
        return 0;
    scan_adapters(&table);
    if (census_stopped())
        return 0;
    // Runs before the driver step, which reads the capacity of the system rows to decide what path
    // rows inherit.
    if (table.count > 0)
        pi_get_dev_info(table.count);
    if (census_stopped())
        return 0;
    // Taken before driver_census appends, to mark where the system rows end.
    const int system_rows = table.count;
    if (control_open) {
        driver_census(&table, system_rows);
        if (census_stopped())
            return 0;
    }
    new_device_count = table.count;
    // Runs again over the whole table, now that the driver's rows are in it.
    if (table.count > 0)
        pi_get_dev_info(table.count);
    if (census_stopped())
        return 0;
    // The lock is held for the merge alone, not during the slow device calls above.
    ps_mutex_lock(&census_locks[2]);
    pi_merge_devices(table.count);
    ps_mutex_unlock(&census_locks[2]);
    return 0;
}

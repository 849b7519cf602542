/*
 * Opens and closes Windows device handles, sends device-control requests and single SCSI commands
 * through them, and reads adapter replies to find out whether a unit is claimed. A command
 * normally starts in ps_open_passthru, which settles the claim flag and picks the path to open;
 * ps_passthru then sends on that handle and ps_close_passthru ends it. The choice of road rests on
 * the row's mpath_flag both at open and at send, so the flag must not change in between. The
 * threads share the open-file list, kept under its own lock; request blocks and adapter replies
 * are allocated for one call and freed before it returns.
 */
#include "ps_io.h"

#include "pi_site.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <ddioctl.h>
#include <ntddscsi.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kFile = "ps_io";

// The open-file list serves the trace only; its lock keeps it whole when
// several threads open at once.
pthread_mutex_t open_file_lock = PTHREAD_MUTEX_INITIALIZER;
ps_open_file open_files[PS_OPEN_FILE_SLOTS];
bool open_files_ready = false; // guarded by open_file_lock

// Takes the first free slot. When all 20 are taken the handle is simply not listed: the caller's
// open still succeeds, and the list and its count then show fewer handles than are open.
void record_open(HANDLE handle, const char* path) {
    pthread_mutex_lock(&open_file_lock);
    // Static storage starts as zeros, and a null handle is not the free mark. Without this pass
    // each slot would look taken and no open would ever be listed.
    if (!open_files_ready) {
        for (auto& entry : open_files)
            entry.handle = INVALID_HANDLE_VALUE;
        open_files_ready = true;
    }
    for (auto& entry : open_files) {
        if (entry.handle != INVALID_HANDLE_VALUE)
            continue;
        entry.handle = handle;
        std::snprintf(entry.path, sizeof entry.path, "%s", path);
        ps_time_stamp(entry.time);
        entry.thread_id = ps_thread_id();
        break;
    }
    // The list is traced with the lock still held, so the trace routines must not come back into
    // ps_open or ps_close, which take the same lock.
    int used = 0;
    for (const auto& entry : open_files) {
        if (entry.handle == INVALID_HANDLE_VALUE)
            continue;
        ++used;
        pi_detail("open_file_list entry %d %s T%d %s",
                  static_cast<int>(reinterpret_cast<intptr_t>(entry.handle)), entry.time, entry.thread_id,
                  entry.path);
    }
    if (used > 1)
        pi_detail("open_file_list count = %d", used);
    pthread_mutex_unlock(&open_file_lock);
}

// A handle that was never listed, because the list was full when it was opened, matches no slot
// and changes nothing.
void forget_open(HANDLE handle) {
    pthread_mutex_lock(&open_file_lock);
    if (open_files_ready) {
        for (auto& entry : open_files) {
            if (entry.handle == handle) {
                entry.handle = INVALID_HANDLE_VALUE;
                break;
            }
        }
    }
    pthread_mutex_unlock(&open_file_lock);
}
} // namespace

HANDLE ps_open(const char* path, DWORD access, int type) {
    PI_TRACE_POINT(kFile);
    // Opened without FILE_FLAG_OVERLAPPED, so requests on the handle are synchronous. The
    // DeviceIoControl and ReadFile calls below pass no OVERLAPPED structure and depend on that.
    HANDLE handle =
        CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    pi_entry("ps_open: <%s> mode 0x%08X type %d dev 0x%08X", path, access, type,
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    if (handle == INVALID_HANDLE_VALUE) {
        ps_log_last_error();
        return INVALID_HANDLE_VALUE;
    }
    record_open(handle, path);
    return handle;
}

int ps_close(HANDLE handle) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_close %d", static_cast<int>(reinterpret_cast<intptr_t>(handle)));
    // The slot is freed before the handle is closed. Windows may give a closed handle's value to
    // the next open, and forgetting afterwards could then remove the entry another thread has just
    // made for the same value. If the close fails, the entry is gone all the same.
    forget_open(handle);
    if (!CloseHandle(handle)) {
        ps_log_last_error();
        return -1;
    }
    return 0;
}

int ps_open_file_count() {
    pthread_mutex_lock(&open_file_lock);
    int used = 0;
    // Before the first open the slots still hold zeros, which differ from the free mark; counting
    // them would give 20 instead of 0.
    if (open_files_ready) {
        for (const auto& entry : open_files)
            used += entry.handle != INVALID_HANDLE_VALUE ? 1 : 0;
    }
    pthread_mutex_unlock(&open_file_lock);
    return used;
}

int ps_ddioctl(HANDLE handle, DWORD code, void* buffer, DWORD size) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_ddioctl: fd %d, op 0x%08X, arg 0x%08X, len %d",
             static_cast<int>(reinterpret_cast<intptr_t>(handle)), code, buffer, size);
    DWORD returned = 0;
    // The same buffer is input and output, so a reply overwrites the request; a caller that wants
    // to repeat the request must fill the buffer again.
    BOOL ok = DeviceIoControl(handle, code, buffer, size, buffer, size, &returned, nullptr);
    pi_detail("DeviceIoControl returns %d, len %d", ok, returned);
    if (ok && returned <= size)
        return 0;
    ps_log_last_error();
    pi_trace_hex_dump(buffer, static_cast<int>(size));
    return -1;
}

// ---------------------------------------------------------------------------
// SCSI pass-through
// ---------------------------------------------------------------------------

namespace {
// The system's pass-through block: header, sense area, data area.
struct windows_block {
    // The order of these members is the layout the system is told of through the two offsets
    // below. A new member in between moves sense or data and trips the assertions.
    SCSI_PASS_THROUGH spt;
    uint8_t sense[PS_SENSE_LENGTH];
    uint8_t data[PS_MAX_DATA_LENGTH];
};
constexpr ULONG kWindowsSenseOffset = offsetof(windows_block, sense);
constexpr ULONG kWindowsDataOffset = offsetof(windows_block, data);
// The areas must follow each other without padding, because lengths are computed as the data
// offset plus the data bytes. With the 56-byte header of a 64-bit build, sense starts at 56 and
// data at 88, so 36 bytes of data make a block of 124.
static_assert(kWindowsSenseOffset == sizeof(SCSI_PASS_THROUGH));
static_assert(kWindowsDataOffset == kWindowsSenseOffset + PS_SENSE_LENGTH);

int handle_number(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// The data bytes a completed block says it moved, never more than asked.
int moved(uint32_t transferred, int asked) {
    // The count asked for must not be negative, or the cast would turn it into a huge limit;
    // ps_passthru refuses such requests beforehand. A block that reports 36 of 255 bytes gives 36,
    // one that reports 600 of 512 gives 512.
    return transferred < static_cast<uint32_t>(asked) ? static_cast<int>(transferred) : asked;
}

// Reads 20 bytes whatever the command's data length, so it must be given the data area of a block
// and not the caller's buffer, which can be shorter.
void log_first_data(const uint8_t* d) {
    pi_detail("DataBuffer 00-03 0x%02X 0x%02X 0x%02X 0x%02X", d[0], d[1], d[2], d[3]);
    pi_detail("DataBuffer 04-07 0x%02X 0x%02X 0x%02X 0x%02X", d[4], d[5], d[6], d[7]);
    pi_detail("DataBuffer 08-11 0x%02X 0x%02X 0x%02X 0x%02X", d[8], d[9], d[10], d[11]);
    pi_detail("DataBuffer 12-15 0x%02X 0x%02X 0x%02X 0x%02X", d[12], d[13], d[14], d[15]);
    pi_detail("DataBuffer 16-19 0x%02X 0x%02X 0x%02X 0x%02X", d[16], d[17], d[18], d[19]);
}

// Fills the driver's record, sends it, and leaves sense and data pointing into that record, so the
// record must outlive their use. The result is the number of leading bytes worth dumping when the
// request fails.
int send_through_driver(HANDLE handle, ps_passthru_request* request, BOOL* ok, DWORD* returned,
                        const uint8_t** sense, const uint8_t** data, PS_PASSTHRU_REQUEST* record) {
    const device_entry& row = *request->row;
    pi_detail("ps_passthru using QVX passthru");
    pi_detail(" passthru send on rnw_device %d , path_number %d", row.mpath_index, row.mpath_path);
    std::memset(record, 0, sizeof *record);
    // The driver finds the disk by this device number and path slot; unlike the system's block, no
    // bus, target or LUN is filled in.
    record->device_number = row.mpath_index;
    record->path_slot = row.mpath_path;
    DD_SCSI_PASS_THROUGH& spt = record->block.spt;
    spt.Length = sizeof(DD_SCSI_PASS_THROUGH);
    spt.CdbLength = static_cast<uint8_t>(request->cdb_length);
    std::memcpy(spt.Cdb, request->cdb, static_cast<size_t>(request->cdb_length));
    spt.SenseInfoLength = static_cast<uint8_t>(request->sense_length);
    spt.DataIn = static_cast<uint8_t>(request->direction);
    spt.DataTransferLength = static_cast<uint32_t>(request->data_length);
    spt.TimeOutValue = static_cast<uint32_t>(request->timeout);
    spt.SenseInfoOffset = DD_PASSTHRU_SENSE_OFFSET;
    spt.DataBufferOffset = DD_PASSTHRU_DATA_OFFSET;
    if (request->direction == PS_DATA_OUT && request->data_length > 0)
        std::memcpy(record->block.data, request->data, static_cast<size_t>(request->data_length));
    // Only the reply is cut to the data asked for: 36 bytes give 96 + 36 = 132. The input is the
    // whole record, whatever the direction.
    const DWORD out_length = DD_PASSTHRU_DATA_OFFSET + static_cast<DWORD>(request->data_length);
    pi_detail("passthru length = %d", out_length);
    // A successful call need not reset the last-error value, so it is cleared first; otherwise
    // adapter_status could show an error left by an earlier call. For the same reason GetLastError
    // comes directly after the request, before a trace call can change the value.
    SetLastError(ERROR_SUCCESS);
    *ok = DeviceIoControl(handle, PS_WINDOWS_PASSTHRU, record, sizeof *record, record, out_length, returned,
                          nullptr);
    request->adapter_status = GetLastError();
    // The reply starts at the record's first byte: block, sense at 64, data at 96.
    const auto* reply = reinterpret_cast<const uint8_t*>(record);
    // The results are read from the start of the record, where the reply is laid, and not through
    // spt, which was the place of the block in the request.
    const auto* done = reinterpret_cast<const DD_SCSI_PASS_THROUGH*>(reply);
    request->scsi_status = done->ScsiStatus;
    request->data_returned = moved(done->DataTransferLength, request->data_length);
    *sense = reply + DD_PASSTHRU_SENSE_OFFSET;
    *data = reply + DD_PASSTHRU_DATA_OFFSET;
    pi_detail("DeviceIoControl PS_WINDOWS_PASSTHRU returns 0x%08X, bytes %d, SCSI status 0x%02X", *ok,
              *returned, request->scsi_status);
    return static_cast<int>(DD_PASSTHRU_DATA_OFFSET);
}

// The counterpart of send_through_driver for the system's own request: same results and same
// ownership, but the unit is addressed by path, target and LUN in the header.
int send_through_windows(HANDLE handle, ps_passthru_request* request, BOOL* ok, DWORD* returned,
                         const uint8_t** sense, const uint8_t** data, windows_block* block) {
    pi_detail("ps_passthru using Windows passthru");
    std::memset(block, 0, sizeof *block);
    SCSI_PASS_THROUGH& spt = block->spt;
    spt.Length = sizeof(SCSI_PASS_THROUGH);
    // A request without a row goes to path 0; target and LUN come from the request itself, not
    // from the row.
    spt.PathId = request->row != nullptr ? request->row->scsi_path_id : 0;
    spt.TargetId = static_cast<UCHAR>(request->target_id);
    spt.Lun = static_cast<UCHAR>(request->lun);
    pi_detail("  path %d, target %d, lun %d", spt.PathId, spt.TargetId, spt.Lun);
    spt.CdbLength = static_cast<UCHAR>(request->cdb_length);
    std::memcpy(spt.Cdb, request->cdb, static_cast<size_t>(request->cdb_length));
    spt.SenseInfoLength = static_cast<UCHAR>(request->sense_length);
    spt.DataIn = static_cast<UCHAR>(request->direction);
    spt.DataTransferLength = static_cast<ULONG>(request->data_length);
    spt.TimeOutValue = static_cast<ULONG>(request->timeout);
    spt.SenseInfoOffset = kWindowsSenseOffset;
    spt.DataBufferOffset = kWindowsDataOffset;
    // For a data-in command the header alone is input. A data-out command must also cover the
    // sense area that lies between header and data, hence the data offset plus the data length.
    DWORD in_length = sizeof(SCSI_PASS_THROUGH);
    if (request->direction == PS_DATA_OUT && request->data_length > 0) {
        std::memcpy(block->data, request->data, static_cast<size_t>(request->data_length));
        in_length = kWindowsDataOffset + static_cast<DWORD>(request->data_length);
    }
    const DWORD out_length = kWindowsDataOffset + static_cast<DWORD>(request->data_length);
    SetLastError(ERROR_SUCCESS);
    *ok = DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, block, in_length, block, out_length, returned,
                          nullptr);
    request->adapter_status = GetLastError();
    // The system writes the updated header back over the same block, so spt now holds the result;
    // its DataTransferLength has changed from bytes asked to bytes moved.
    request->scsi_status = spt.ScsiStatus;
    request->data_returned = moved(spt.DataTransferLength, request->data_length);
    *sense = block->sense;
    *data = block->data;
    pi_detail("DeviceIoControl IOCTL_SCSI_PASS_THROUGH returns 0x%08X, bytes %d, SCSI status 0x%02X", *ok,
              *returned, request->scsi_status);
    return static_cast<int>(kWindowsDataOffset);
}
} // namespace

int ps_passthru(HANDLE handle, ps_passthru_request* request) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_passthru fd %d op 0x%02X, len %d, timeout %d", handle_number(handle), request->cdb[0],
             request->data_length, request->timeout);
    pi_detail("  buffer 0x%08X, buflen %d, sense 0x%08X, senselen %d",
              static_cast<const void*>(request->data), request->data_length,
              static_cast<const void*>(request->sense), request->sense_length);
    pi_detail("  direction %d rnw_flag %d", request->direction, 0);
    // The blocks have room for one CDB, 32 bytes of sense and 512 of data.
    if (request->cdb_length <= 0 || request->cdb_length > 16 || request->sense_length < 0 ||
        request->sense_length > PS_SENSE_LENGTH || request->data_length < 0 ||
        request->data_length > PS_MAX_DATA_LENGTH || (request->data_length > 0 && request->data == nullptr)) {
        pi_debug("ps_passthru: invalid request, cdb length %d, data length %d", request->cdb_length,
                 request->data_length);
        return -1;
    }
    // Cleared only once the request is accepted: a refused request returns -1 with its result
    // fields as the caller left them, while a failed allocation returns -1 with them zero.
    request->adapter_status = 0;
    request->scsi_status = 0;
    request->data_returned = 0;
    // Only mpath_flag is tested, not the model. The control device's row carries that flag too,
    // with device 0 and path 0, so callers must keep it away from here or the command is sent to
    // that device and path.
    const bool through_driver = request->row != nullptr && request->row->mpath_flag == 1;
    BOOL ok = FALSE;
    DWORD returned = 0;
    // Both will point into the block allocated below, which is why it is freed only after the last
    // dump.
    const uint8_t* sense = nullptr;
    const uint8_t* data = nullptr;
    const void* sent = nullptr;
    int sent_length = 0;
    PS_PASSTHRU_REQUEST* record = nullptr;
    windows_block* block = nullptr;
    if (through_driver) {
        record = static_cast<PS_PASSTHRU_REQUEST*>(ps_malloc(sizeof *record));
        if (record == nullptr)
            return -1;
        sent_length = send_through_driver(handle, request, &ok, &returned, &sense, &data, record);
        sent = record;
    } else {
        block = static_cast<windows_block*>(ps_malloc(sizeof *block));
        if (block == nullptr)
            return -1;
        sent_length = send_through_windows(handle, request, &ok, &returned, &sense, &data, block);
        sent = block;
    }
    log_first_data(data);
    // The result follows the device-control request alone. A command the device ended with CHECK
    // CONDITION (status 0x02) can still give 0, so callers must look at scsi_status as well.
    int rc = 0;
    if (ok) {
        // The copy below takes the full data_length even if the device moved less; data_returned
        // says how many bytes count, for example 36 of 255.
        pi_detail("IOCTL_SCSI_PASS_THROUGH OK");
        // Data come back only from a data-in command: a data-out caller's
        // buffer stays as it was, so that a repeat sends the same bytes.
        if (request->direction == PS_DATA_IN && request->data_length > 0)
            std::memcpy(request->data, data, static_cast<size_t>(request->data_length));
        std::memcpy(request->sense, sense, static_cast<size_t>(request->sense_length));
    } else {
        if (through_driver)
            pi_debug("IOCTL_SCSI_PASS_THROUGH failed for dev %d path %d", request->row->mpath_index,
                     request->row->mpath_path);
        else
            pi_debug("IOCTL_SCSI_PASS_THROUGH failed");
        ps_log_last_error();
        pi_trace_hex_dump(sent, sent_length);
        // The send routine has already filled this from the block; after a failure no data reach
        // the caller, so the count goes back to 0. The caller's data and sense buffers stay
        // untouched.
        request->data_returned = 0;
        rc = -1;
    }
    pi_detail("SENSE DATA BEGIN");
    pi_trace_hex_dump(sense, PS_SENSE_LENGTH);
    pi_detail("SENSE DATA END");
    // Only one of the two was allocated: the driver's road or the system's.
    ps_free(through_driver ? static_cast<void*>(record) : static_cast<void*>(block));
    return rc;
}

HANDLE ps_open_passthru(device_entry* row, DWORD access, int type) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_open_passthru: %s", row->dev_name);
    // IDE units (conn_type 3) and multipath rows count as claimed without asking; for other rows
    // is_claimed opens the adapter and queries it.
    const int claim = row->conn_type == 3 || row->mpath_flag == 1 ? 1 : is_claimed(row);
    // Stored after is_claimed has run, because that routine compares its answer with the row's
    // previous flag to trace changes only.
    row->claimed = static_cast<uint8_t>(claim);
    pi_detail("ps_open_passthru: device %s claim flag %d", row->dev_name, claim);
    // The multipath test comes first, since such rows also have claim 1 and would otherwise open
    // their own device. An unclaimed unit is reached through its adapter, parent_name.
    const char* path = row->dev_name;
    if (row->mpath_flag == 1)
        path = PI_CONTROL_DEVICE;
    else if (claim == 0)
        path = row->parent_name;
    HANDLE handle = ps_open(path, access, type);
    row->open_state = handle != INVALID_HANDLE_VALUE ? 1 : 2;
    return handle;
}

int ps_close_passthru(HANDLE handle, device_entry* row) {
    PI_TRACE_POINT(kFile);
    ps_close(handle);
    // Set whatever ps_close returned: a failed close is traced there but not passed on.
    row->open_state = 0;
    return 0;
}

int ps_read_sector0(const device_entry* row) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_read_sector0: %s", row->dev_name);
    HANDLE handle = ps_open(row->dev_name, GENERIC_READ, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    // The bytes are dropped on return; only whether a full 512 could be read matters to the
    // caller.
    uint8_t sector[512];
    DWORD read = 0;
    BOOL ok = ReadFile(handle, sector, sizeof sector, &read, nullptr);
    ps_close(handle);
    if (!ok || read != sizeof sector) {
        pi_debug("error, bytes read = %d", static_cast<int>(read));
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Inquiry data of an adapter
// ---------------------------------------------------------------------------

namespace {
// Copied bytewise because an offset taken from the reply need not be aligned. The value is in the
// machine's own byte order, unlike the big-endian fields pi_get_be32 reads.
uint32_t read_u32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A record of [offset, offset + length) lies wholly inside `total` bytes.
bool inside(uint32_t offset, uint32_t length, uint32_t total) {
    // Compares with the space left instead of adding, as offset + length could wrap around in 32
    // bits. With a total of 8192, offset 8190 and length 4 fail because only 2 bytes remain.
    return offset <= total && length <= total - offset;
}
} // namespace

int ps_walk_inquiry_data(const uint8_t* reply, uint32_t length, ps_inquiry_visit visit, void* context) {
    // The reply is at most PS_INQUIRY_REPLY_SIZE bytes, so one bit per
    // offset marks the records already visited.
    if (length > PS_INQUIRY_REPLY_SIZE)
        length = PS_INQUIRY_REPLY_SIZE;
    if (reply == nullptr || length < offsetof(SCSI_ADAPTER_BUS_INFO, BusData))
        return 0;
    // One map serves all buses, so a record that two chains lead to is visited and counted once.
    uint8_t visited[PS_INQUIRY_REPLY_SIZE / 8] = {};
    const int buses = reply[offsetof(SCSI_ADAPTER_BUS_INFO, NumberOfBuses)];
    int units = 0;
    for (int bus = 0; bus < buses; ++bus) {
        // The bus entries are 8 bytes each from offset 4, so bus 2 is at 4 + 2 * 8 = 20. Once one
        // entry does not fit, later ones cannot either, and the loop ends.
        const uint32_t bus_at = offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + bus * sizeof(SCSI_BUS_DATA);
        if (!inside(bus_at, sizeof(SCSI_BUS_DATA), length))
            break;
        uint32_t at = read_u32(reply + bus_at + offsetof(SCSI_BUS_DATA, InquiryDataOffset));
        // Offset 0 ends a chain, and as a bus's first offset it means the bus has no units.
        while (at != 0) {
            // The bounds test must come first: it proves that the offset is below 8192 and so
            // keeps the index inside the map. Offset 100 is bit 4 of byte 12.
            if (!inside(at, offsetof(SCSI_INQUIRY_DATA, InquiryData), length) ||
                (visited[at / 8] & (1u << (at % 8))) != 0)
                break;
            visited[at / 8] = static_cast<uint8_t>(visited[at / 8] | (1u << (at % 8)));
            const uint8_t* record = reply + at;
            const uint32_t inquiry_length = read_u32(record + offsetof(SCSI_INQUIRY_DATA, InquiryDataLength));
            // The sum cannot wrap, since the record's fixed part was just found to lie inside the
            // reply. A record whose inquiry bytes run past the end drops the rest of this chain,
            // but the next bus is still walked.
            if (!inside(at + offsetof(SCSI_INQUIRY_DATA, InquiryData), inquiry_length, length))
                break;
            ps_inquiry_unit unit{};
            unit.bus = bus;
            unit.path_id = record[offsetof(SCSI_INQUIRY_DATA, PathId)];
            unit.target_id = record[offsetof(SCSI_INQUIRY_DATA, TargetId)];
            unit.lun = record[offsetof(SCSI_INQUIRY_DATA, Lun)];
            unit.claimed = record[offsetof(SCSI_INQUIRY_DATA, DeviceClaimed)] != 0 ? 1 : 0;
            // Points into the reply, so a visitor that needs the bytes after the buffer is freed
            // must copy them.
            unit.inquiry = record + offsetof(SCSI_INQUIRY_DATA, InquiryData);
            unit.inquiry_length = inquiry_length;
            // Counted before the visit, so the unit that ends the walk is included: a match on the
            // third unit returns 3.
            ++units;
            if (visit != nullptr && visit(&unit, context) != 0)
                return units;
            at = read_u32(record + offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset));
        }
    }
    return units;
}

namespace {
struct claim_search {
    const device_entry* row;
    int claimed; // -1 until the unit is found
};

// Compares the path id stored in the record, not the bus index of the walk. The row's target and
// LUN are 64 bits wide and the record's are single bytes, so a row with target 256 or above
// matches no unit and stays not found.
int match_unit(const ps_inquiry_unit* unit, void* context) {
    auto* search = static_cast<claim_search*>(context);
    if (unit->path_id != search->row->scsi_path_id || unit->target_id != search->row->target_id ||
        unit->lun != search->row->lun)
        return 0;
    search->claimed = unit->claimed;
    return 1;
}
} // namespace

int ps_unit_claimed(const device_entry* row, const uint8_t* reply, uint32_t length) {
    claim_search search{row, -1};
    // The walk's count is of no use here; the answer comes back through search, whose -1 survives
    // when no unit matches or the reply is empty.
    ps_walk_inquiry_data(reply, length, match_unit, &search);
    return search.claimed;
}

// Each failure gives 1, which makes ps_open_passthru open the row's own device instead of the
// adapter. The row is read but not changed; storing the flag is left to the caller.
int is_claimed(device_entry* row) {
    PI_TRACE_POINT(kFile);
    char adapter[32];
    // Port 2 gives \\.\Scsi2:, and the largest port, 255, still fits the buffer easily.
    std::snprintf(adapter, sizeof adapter, "\\\\.\\Scsi%d:", row->scsi_port);
    pi_entry("is_claimed: %s on %s", row->dev_name, adapter);
    HANDLE handle = ps_open(adapter, GENERIC_READ | GENERIC_WRITE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        pi_debug("is_claimed could not open %s", adapter);
        return 1;
    }
    auto* reply = static_cast<uint8_t*>(ps_malloc(PS_INQUIRY_REPLY_SIZE));
    if (reply == nullptr) {
        pi_debug("is_claimed could not get %d bytes of memory!", static_cast<int>(PS_INQUIRY_REPLY_SIZE));
        ps_close(handle);
        return 1;
    }
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, reply, PS_INQUIRY_REPLY_SIZE,
                              &returned, nullptr);
    ps_close(handle);
    if (!ok) {
        ps_log_last_error();
        // With a length of 0 the walk finds nothing, so a failed request takes the same path as a
        // missing unit and the reply is freed in one place.
        returned = 0;
    }
    const int claimed = ps_unit_claimed(row, reply, returned);
    ps_free(reply);
    if (claimed < 0) {
        pi_debug("is_claimed: device %s not found", row->dev_name);
        return 1;
    }
    // Traced only when the answer differs from the flag the row already holds, so repeated opens
    // of an unchanged unit stay quiet.
    if (claimed != row->claimed) {
        if (claimed != 0)
            pi_debug("device %s attached to %s is claimed", row->dev_name, adapter);
        else
            pi_debug("device %s attached to %s is not claimed", row->dev_name, adapter);
    }
    return claimed;
}

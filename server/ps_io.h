// The agent's device access layer: opening and closing devices (with the
// open-file list the trace shows), buffered device control, the SCSI
// pass-through of one command, the sector-0 read and the class driver's
// claim of a unit.
#pragma once

#include <windows.h>

#include <cstdint>

struct device_entry;

// ---------------------------------------------------------------------------
// Opening, closing, device control
// ---------------------------------------------------------------------------

inline constexpr int PS_OPEN_FILE_SLOTS = 20;

struct ps_open_file {
    HANDLE handle; // INVALID_HANDLE_VALUE: free
    char path[128];
    char time[128]; // "MM/DD hh:mm:ss "
    uint32_t thread_id;
};

// Opens a path shared for reading and writing, existing only; `type` is a
// caller's label for the trace.  The handle, or INVALID_HANDLE_VALUE.
HANDLE ps_open(const char* path, DWORD access, int type);
// 0, or -1 when the close fails.
int ps_close(HANDLE handle);
// One buffered device-control request; the buffer carries request and reply.
// 0 when it succeeded and returned no more than `size` bytes, else -1.
int ps_ddioctl(HANDLE handle, DWORD code, void* buffer, DWORD size);
// How many entries of the open-file list are in use (the trace's view).
int ps_open_file_count();

// ---------------------------------------------------------------------------
// SCSI pass-through
// ---------------------------------------------------------------------------

inline constexpr int PS_SENSE_LENGTH = 32;
inline constexpr int PS_MAX_DATA_LENGTH = 512;
inline constexpr int PS_DATA_IN = 1;
inline constexpr int PS_DATA_OUT = 0;

// One SCSI command, filled by the CDB builders (pi_scsi.h) and the caller.
struct ps_passthru_request {
    uint8_t cdb[16];
    int cdb_length;
    int direction;   // PS_DATA_IN or PS_DATA_OUT
    int timeout;     // seconds
    uint8_t* data;   // the caller's data buffer (in or out)
    int data_length; // at most PS_MAX_DATA_LENGTH
    uint8_t sense[PS_SENSE_LENGTH];
    int sense_length; // at most PS_SENSE_LENGTH
    // Results: the system's last-error value right after the request, and
    // the command's SCSI status byte.
    uint32_t adapter_status;
    uint8_t scsi_status;
    int data_returned; // data bytes the device moved (at most data_length)
    uint64_t target_id;
    uint64_t lun;
    device_entry* row; // the device-table row, or none
};

// Opens the handle for pass-through commands to a row: the control device
// for rows of multipath disks, the row's adapter for units no class driver
// claims, the row's own device otherwise.  Stores the claim flag in the row
// and its open_state (1 open, 2 failed).  The handle or INVALID_HANDLE_VALUE.
HANDLE ps_open_passthru(device_entry* row, DWORD access, int type);
// ps_close and the row's open_state back to 0; 0.
int ps_close_passthru(HANDLE handle, device_entry* row);
// Sends one command: through the driver (PS_WINDOWS_PASSTHRU, the row's
// device number and path slot) for rows of multipath disks, through the
// system's IOCTL_SCSI_PASS_THROUGH otherwise.  Fills the request's results,
// data and sense.  0 when the device-control request succeeded, else -1.
int ps_passthru(HANDLE handle, ps_passthru_request* request);
// Reads the first 512 bytes of the row's device: 1 read, 0 the read failed
// or returned another count, -1 the device does not open.
int ps_read_sector0(const device_entry* row);

// ---------------------------------------------------------------------------
// Inquiry data of an adapter (IOCTL_SCSI_GET_INQUIRY_DATA)
// ---------------------------------------------------------------------------

inline constexpr uint32_t PS_INQUIRY_REPLY_SIZE = 8192;

// One unit of an adapter's reply.  `inquiry` points into the reply.
struct ps_inquiry_unit {
    int bus; // index of the bus in the reply
    uint8_t path_id;
    uint8_t target_id;
    uint8_t lun;
    uint8_t claimed; // a class driver owns the unit
    const uint8_t* inquiry;
    uint32_t inquiry_length;
};

// Called for each unit; nonzero ends the walk.
using ps_inquiry_visit = int (*)(const ps_inquiry_unit* unit, void* context);

// Walks the `length` bytes an adapter returned, bus by bus and unit by unit
// along each bus's chain.  Only records wholly inside those bytes are
// visited, and a chain ends at an offset already visited, so a damaged reply
// can neither be read beyond nor loop.  The number of units visited.
int ps_walk_inquiry_data(const uint8_t* reply, uint32_t length, ps_inquiry_visit visit, void* context);

// Whether the system's class driver claims the row's unit, from its adapter
// (parent "\\.\Scsi<port>:", bus, target, LUN).  1 also when the adapter does
// not answer or the unit is not found.
int is_claimed(device_entry* row);
// The claimed flag of the row's unit (bus scsi_path_id, target, LUN) in an
// adapter's reply already read; -1 when the unit is not in it.
int ps_unit_claimed(const device_entry* row, const uint8_t* reply, uint32_t length);

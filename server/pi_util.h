// Small routines the agent's threads share: counters and waits on the
// agent's clock, the device table's records and the model of a product.
#pragma once

#include "pi_rnw.h"
#include "ps_io.h"

#include <ddioctl.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Counters and waits
// ---------------------------------------------------------------------------

// Change a shared counter by one under the counter lock; the new value.
int pi_increment_int(std::atomic<int>* counter);
int pi_decrement_int(std::atomic<int>* counter);
int pi_read_int(std::atomic<int>* counter);

// 0 as soon as *counter equals target (tested at once, then once a second on
// the agent's clock), 1 when `seconds` further checks passed without it.
// Ends early, with 0, on shutdown_flag.  Only the driver trace thread passes
// honour_flush: then flush_flag also ends the wait, and is cleared on return.
// Other waiters (the census waiting for its workers) leave the flag alone,
// so a force flush is never eaten by a wait it was not meant for.
int pi_wait_int(std::atomic<int>* counter, int target, int seconds, bool honour_flush = false);

// Waits in one-second steps until *flag equals target: 1 when it became
// equal after waiting, 0 when it was equal at once or shutdown ended it.
int pi_wait_semaphore(std::atomic<int>* flag, int target);

// An upper-case copy of a text in `out` of `size` bytes (at least 1): as much
// of the text as fits, always terminated.  `out` may be the text itself.
void pi_upper_copy(char* out, size_t size, const char* text);

// ---------------------------------------------------------------------------
// The device table
// ---------------------------------------------------------------------------

// One row of the device table, zero-filled when the table is allocated.
struct device_entry {
    int32_t model; // 1 no INQUIRY answer, 2 the control device, 3 other, 10 and 18 storage models
    char dev_name[48];
    char parent_name[48];
    char vendor_text[9];
    char product_id[9];
    char serial[64];
    uint32_t subsystem_id;
    uint32_t port_id;
    int32_t port_id_valid;
    int32_t open_state; // 0 closed, 1 open, 2 last open failed
    int32_t config_state;
    int32_t conn_type; // 0 unknown, 1 SCSI, 2 FCP, 3 IDE, 4 Pseudo, 5 SSA
    int32_t mpath_flag;
    int32_t mpath_index;
    int32_t mpath_path;
    int32_t passthru_ok;
    int32_t test_flag;
    int32_t vol_flag;
    int32_t inq_done;
    uint64_t target_id;
    uint64_t lun;
    uint64_t initiator_wwn;
    uint64_t capacity;
    uint8_t interface_id[2];
    uint8_t raid_mode;
    uint8_t spare;
    int32_t lsense_valid;
    uint8_t array_info[8];
    int32_t key_count;
    uint8_t keys[27][8];
    uint8_t poll_interval;
    uint8_t scsi_port;
    uint8_t scsi_path_id;
    uint8_t claimed;
};

inline constexpr int PI_MAX_SUBSYSTEMS = 16;

struct subsystem_entry {
    int32_t type; // 3 for model 10, 10 for model 18
    int32_t spare1;
    int32_t utility_row; // always -1
    int32_t spare2;
    int32_t zero;
    uint32_t identifier; // the rows' subsystem_id
};

inline constexpr const char* PI_CONTROL_DEVICE = "\\\\.\\Ostrel";

// The control device's row (model 2).  It carries the multipath flag with
// device 0 and path 0 only so that driver queries find the driver through
// it; it names no disk, so no SCSI command is ever addressed to it.
inline bool pi_is_control_row(const device_entry* row) {
    return row->model == 2;
}

// The table a census fills, until pi_merge_devices publishes it.
extern device_entry* new_devices;
extern int new_device_count;
// The published table; only pi_merge_devices replaces it.  Readers take no
// lock: the merge waits until no transient thread runs before it swaps.
extern device_entry* devices;
extern std::atomic<int> device_count;
extern subsystem_entry subsystems[PI_MAX_SUBSYSTEMS];
extern std::atomic<int> subsystem_count;

// The model of a product id: 10 "ZQM...", 18 "KT58800...", 3 any other.
int pi_get_model(const char* product_id);
// Publishes the new table with n rows and rebuilds the subsystem table.  It
// waits for the transient threads to end without holding device_table_lock,
// and swaps under it once none runs.
void pi_merge_devices(int n);
// 1 while a merge waits for the transient threads: the command loop then
// holds back requests that would start one, so that new ones cannot keep the
// merge waiting, and goes on answering the others.
extern std::atomic<int> merge_waiting;
// Takes one census (ps_windev) and publishes it; 0 always.
int ps_get_devices();

// ---------------------------------------------------------------------------
// The storage map
// ---------------------------------------------------------------------------

// One path's record of the storage map: text fields at offsets 0 (vendor),
// 9 (product), 19 (size), 29 (logical subsystem), 32 (volume), 37 (rank),
// 43 (adapter id), 46 (volume flag), 48 (location) and 60 (port id).
inline constexpr int PI_ARRAYMAP_RECORD = 72;
inline constexpr const char* PI_ARRAYMAP_FILE = "ostrelarraymap.out";

// The disk size text of a READ CAPACITY result ("%uKB", "%uMB", "%4.1fGB",
// "%4.1fTB"); `out` holds at least 10 bytes.
void pi_size_text(uint64_t capacity, char* out, size_t size);
// What the map and the pages show for a capacity of 0: no path answered
// READ CAPACITY, and the size is not known.
inline constexpr const char* PI_CAPACITY_UNKNOWN = "unknown";
// Fills a zeroed storage-map record from a row.
void fmt_arraymap(const device_entry* row, char* record);
// The map's path beside the configuration file; empty when the configuration
// path names no "ostrelsrv.conf".  `out` holds at least 256 bytes.
void pi_get_arraymap_filename(char* out);
// Rewrites the storage map from the published table and the driver.
void pi_create_arraymap();

// ---------------------------------------------------------------------------
// The command packet: scrambling, host names, big-endian fields
// ---------------------------------------------------------------------------

// Scrambling keeps a packet from reading as text on the wire; it protects
// nothing.  The key is 16 byte permutations (and their inverses) and a
// sequence of 1600 row numbers; byte i of a packet goes through the row that
// the sequence names at i mod 1600, restarting at 0 for every packet.
inline constexpr int PI_SCRAMBLE_ROWS = 16;
inline constexpr int PI_KEY_LENGTH = 1600;
// A "ScrambleTables" file: the 16 encode rows, then the 1600 row numbers.
inline constexpr int PI_SCRAMBLE_FILE_SIZE = PI_SCRAMBLE_ROWS * 256 + PI_KEY_LENGTH;

// The installation's default key (generated, pi_scramble_tables.cpp).
extern const uint8_t pkt_encode_table[PI_SCRAMBLE_ROWS][256];
extern const uint8_t pkt_decode_table[PI_SCRAMBLE_ROWS][256];
extern const uint8_t pkt_key_sequence[PI_KEY_LENGTH];

void pi_scramble_pkt(void* packet, int length);
void pi_unscramble_pkt(void* packet, int length);

// Takes the key from a "ScrambleTables" file: 0, or -1 (traced) when the file
// cannot be read, has another size, holds a row that is not a permutation or
// a row number above 15; the key in force then stays.  Called at start,
// before any thread scrambles.
int pi_load_scramble_tables(const char* path);
// Reads the service key's "ScrambleTables" (REG_SZ, a file path) and takes
// the file it names: 1 taken, 0 no value (the defaults), -1 refused.
int pi_read_scramble_setting();
// Back to the default key (tests).
void pi_reset_scramble_tables();
// Whether the key in force is the default one.
bool pi_scramble_tables_are_default();

// True when both names are given and their first min(length) characters are
// equal (case-sensitive), so a name matches any longer name that begins with
// it; false when either is missing.  Names are read within 256 bytes.
bool pi_compare_hostnames(const char* a, const char* b);

// Big-endian fields of the packet.
uint32_t pi_get_be32(const uint8_t* field);
void pi_put_be32(uint8_t* field, uint32_t value);
// An 8-byte field: the low 32 bits big-endian, then the high 32 bits
// big-endian.
void pi_put_be64(uint8_t* field, uint64_t value);
uint64_t pi_get_be64(const uint8_t* field);

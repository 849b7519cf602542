/*
 * Supplies helpers shared across the agent: locked counters and polling waits, publication of the
 * device table, the text map of array paths, and packet scrambling with its integer fields. A
 * table built in new_devices is published by pi_merge_devices, which swaps it in, frees the old
 * one and rebuilds the subsystem list. pi_create_arraymap then matches the paths the driver
 * reports to rows of that published table. Scrambling and unscrambling read one atomic pointer to
 * the tables in force, so a key file has to be loaded before the first packet is scrambled.
 */
#include "pi_util.h"

#include "pi_serv.h"
#include "pi_site.h"
#include "ps_thred.h"
#include "ps_winutil.h"
#include "pi_conf.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kFile = "pi_util";
// One lock serves every counter passed to the functions below. The load and the store of a change
// are separate atomic steps, and holding the lock across both keeps two callers from losing an
// update.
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

// Polls once a second and returns 0 when the counter reaches the target, or when shutdown or an
// honoured flush ends the wait; 1 means the time ran out. A caller that gets 0 therefore cannot
// assume the target was reached. The test comes before the time limit: seconds = 3 gives four
// checks and three sleeps, and seconds = 0 gives one check without sleeping.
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
    // The flush request is consumed on every way out of the loop, the timeout included, so it does
    // not end the next wait as well.
    if (honour_flush)
        flush_flag.store(0);
    pi_detail("pi_wait_int: rc = %d", rc);
    return rc;
}

// Has no time limit: only the target value or shutdown ends it. Returns 1 when it had to sleep and
// the target was then reached, 0 when the flag already held the target or shutdown cut the wait
// short.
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

// Cuts the text to size - 1 characters and always ends it with a NUL, so size must be at least 1.
// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
void pi_upper_copy(char* out, size_t size, const char* text) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i)
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    out[i] = '\0';
}

// ---------------------------------------------------------------------------
// The model of a product
// ---------------------------------------------------------------------------

int pi_get_model(const char* product_id) {
    // The prefix alone decides the model. Results 10 and 18 matter beyond this function:
    // pi_merge_devices lists subsystems only for rows with one of those two models.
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

std::atomic<int> merge_waiting{0};

// Takes ownership of new_devices, which must hold n rows and come from the allocator that ps_free
// matches, because a later merge frees it. The locks are taken in the order census 0, census 1,
// device table; code that needs several of them must keep that order to avoid a deadlock.
void pi_merge_devices(int n) {
    PI_TRACE_POINT(kFile);
    pi_debug("pi_merge_devices: count = %d", n);
    ps_mutex_lock(&census_locks[0]);
    ps_mutex_lock(&census_locks[1]);
    // Readers of the published table take no lock: it is swapped only when no
    // transient thread (command, device test, device information) runs.  The
    // wait is not under device_table_lock, which the command loop takes for
    // every connection; the dispatch starts command threads under that lock,
    // so a count seen under it stays true until it is released.
    merge_waiting.store(1);
    for (int waited = 1;; ++waited) {
        ps_mutex_lock(&device_table_lock);
        // Leaves the loop with device_table_lock still held, so no command thread can start
        // between this test and the swap. On the other path the lock is released before the sleep.
        if (ps_thread_count() <= min_thread_count.load())
            break;
        ps_mutex_unlock(&device_table_lock);
        agent_clock::sleep_ms(1000);
        if (waited % 60 == 0)
            pi_debug("waiting to merge, current thread count =%d", ps_thread_count());
    }
    // The old pointer is kept until the new table and its count are in place, so devices never
    // names freed memory.
    device_entry* old = devices;
    devices = new_devices;
    // A null table is published with a count of 0 whatever n says, which keeps loops bounded by
    // device_count away from a null pointer.
    device_count.store(devices != nullptr ? n : 0);
    new_devices = nullptr;
    new_device_count = 0;
    if (old != nullptr)
        ps_free(old);
    ps_mutex_unlock(&device_table_lock);
    merge_waiting.store(0);
    ps_mutex_unlock(&census_locks[1]);
    ps_mutex_unlock(&census_locks[0]);

    int entries = 0;
    for (int i = 0; i < device_count.load(); ++i) {
        const device_entry& row = devices[i];
        if ((row.model != 10 && row.model != 18) || row.conn_type == 4)
            continue;
        // One entry is kept per subsystem identifier, made from the first row that carries it.
        // Once PI_MAX_SUBSYSTEMS entries exist, further identifiers are left out.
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

// ---------------------------------------------------------------------------
// The storage map
// ---------------------------------------------------------------------------

void pi_size_text(uint64_t capacity, char* out, size_t size) {
    // capacity is the last block's address: whole 512-byte blocks in KB.
    uint64_t kb = ((capacity + 1) / 1024) * 512;
    // The division by 1024 comes before the multiplication, so sizes are whole steps of 512 KB.
    // Capacity 204799 gives 200 * 512 = 102400 KB and prints "102MB", since the MB text divides by
    // 1000; capacity 2097151 gives 1048576 KB, exactly 1 here, and prints " 1.0GB". The KB text
    // appears only for 0 and 512.
    double gb = static_cast<double>(kb) / 1048576.0;
    if (gb < 1) {
        if (kb / 1000 != 0)
            std::snprintf(out, size, "%uMB", static_cast<unsigned>(kb / 1000));
        else
            std::snprintf(out, size, "%uKB", static_cast<unsigned>(kb));
    } else if (gb / 1024 < 1) {
        std::snprintf(out, size, "%4.1fGB", gb);
    } else {
        std::snprintf(out, size, "%4.1fTB", gb / 1024);
    }
}

// Fills one record of fixed columns, each holding its own NUL-ended string. The record must arrive
// zeroed and hold at least 72 bytes, as the last field starts at 60 and may take 12.
void fmt_arraymap(const device_entry* row, char* record) {
    PI_TRACE_POINT(kFile);
    pi_entry("fmt_arraymap for %s", row->dev_name);
    // Each field is written within its width, so the byte behind it stays
    // zero and ends it.
    std::snprintf(record + 0, 9, "%.8s", row->vendor_text);
    std::snprintf(record + 9, 10, "%.8s", row->product_id);
    if (row->capacity == 0)
        std::snprintf(record + 19, 10, "%s", PI_CAPACITY_UNKNOWN);
    else
        pi_size_text(row->capacity, record + 19, 10);
    std::snprintf(record + 29, 3, "%02x", row->array_info[1]);
    std::snprintf(record + 32, 5, "%02d", row->array_info[0]);
    // Two values share this column: 0x0A and 0x1F become "0A1F", leaving the NUL at offset 41.
    std::snprintf(record + 37, 6, "%02X%02X", row->array_info[3], row->array_info[4]);
    std::snprintf(record + 43, 3, "%02x", row->array_info[2]);
    std::snprintf(record + 46, 2, "%s", row->vol_flag != 0 ? "Y" : "N");
    record[48] = '\0'; // no location in this system
    std::snprintf(record + 60, 12, "%x", row->port_id);
}

// Puts the map in the directory of the configuration file by copying what stands before
// "ostrelsrv.conf" and adding the map's name. The buffer must hold 256 bytes. An empty result
// means the configuration path does not contain that name, and the caller must test for it.
void pi_get_arraymap_filename(char* out) {
    out[0] = '\0';
    const char* conf = std::strstr(config_path, "ostrelsrv.conf");
    if (conf == nullptr)
        return;
    std::snprintf(out, 256, "%.*s%s", static_cast<int>(conf - config_path), config_path, PI_ARRAYMAP_FILE);
}

namespace {
bool arraymap_product(const char* product) {
    return std::strncmp(product, "KT51", 4) == 0 || std::strncmp(product, "KT58", 4) == 0 ||
           std::strncmp(product, "KT17", 4) == 0;
}

// Closed, Dead, and Closed and Dead paths are shown as not available.
bool path_unavailable(int32_t state) {
    return state == PathClosed || state == PathDead || state == PathClosedAndDead;
}
} // namespace

// Writes one line for each path of a supported array that matches a row of the device table.
// Opening with "w+" empties an earlier map first, so when no usable control device is found an
// empty file remains.
void pi_create_arraymap() {
    PI_TRACE_POINT(kFile);
    char name[256];
    pi_get_arraymap_filename(name);
    if (name[0] == '\0')
        return; // no configuration path: no map
    pi_debug("ostrelsrv map file out %s", name);
    FILE* map = std::fopen(name, "w+");
    if (map == nullptr) {
        pi_debug("Could not open file %s", name);
        return;
    }
    const int rows = device_count.load();
    const device_entry* control = nullptr;
    int count = -1;
    for (int i = 0; i < rows && control == nullptr; ++i) {
        if (devices[i].mpath_flag != 1)
            continue;
        // A negative result means this device cannot answer for the driver, so the search moves on
        // to the next multipath row. The first that answers supplies both the device count and the
        // name used for the state requests below.
        count = pi_rnw_number_devices(devices[i].dev_name);
        if (count >= 0) {
            control = &devices[i];
            pi_detail("pi_create_arraymap using device %d %s", i, control->dev_name);
        }
    }
    if (control == nullptr) {
        pi_debug("No Ostrel device found for arraymap");
        std::fclose(map);
        return;
    }
    static_assert(sizeof(DD_DEVICE_STATE) == 4344);
    auto* state = static_cast<DD_DEVICE_STATE*>(ps_malloc(sizeof(DD_DEVICE_STATE)));
    // A failed allocation skips the loop, and shutdown ends it between devices, leaving a map with
    // the lines written so far. A device whose state cannot be read is passed over without ending
    // the map.
    for (int k = 0; state != nullptr && k < count && shutdown_flag.load() == 0; ++k) {
        if (pi_rnw_get_device_state(control->dev_name, k, state) != 0)
            continue;
        char product[DD_PRODUCT_LENGTH + 1];
        char serial[DD_ID_LENGTH + 1];
        pi_rnw_text(product, state->product_id, sizeof state->product_id);
        pi_rnw_text(serial, state->lun_id, sizeof state->lun_id);
        if (!arraymap_product(product))
            continue;
        for (int p = 0; p < state->path_count; ++p) {
            char record[PI_ARRAYMAP_RECORD] = {};
            char path_name[DD_NAME_LENGTH + 1];
            char drive[sizeof(device_entry::dev_name)];
            pi_rnw_text(path_name, state->path[p].path_name, sizeof state->path[p].path_name);
            ps_get_drive_name(path_name, serial, k, p, drive);
            const device_entry* row = nullptr;
            for (int i = 0; i < rows && row == nullptr && drive[0] != '\0'; ++i) {
                if (std::strcmp(devices[i].dev_name, drive) == 0)
                    row = &devices[i];
            }
            // A path whose drive name is empty or not in the published table gets no line.
            if (row == nullptr)
                continue;
            if (path_unavailable(state->path[p].state)) {
                // The three words go into the vendor, product and capacity columns, so the line
                // reads "Path not available". No NUL is copied: "available" fills offsets 19 to
                // 27, and the zeroed record ends it at 28.
                std::memcpy(record + 0, "Path", 4);
                std::memcpy(record + 9, "not", 3);
                std::memcpy(record + 19, "available", 9);
            } else {
                fmt_arraymap(row, record);
            }
            char line[512];
            ps_get_array_util_line(state, p, record, row, line, sizeof line);
            std::fputs(line, map);
        }
    }
    if (state != nullptr)
        ps_free(state);
    std::fclose(map);
}

// ---------------------------------------------------------------------------
// The command packet: scrambling, host names, big-endian fields
// ---------------------------------------------------------------------------

namespace {
// Each decode row is the inverse of the encode row with the same number. The sequence holds row
// numbers, one for each position of the repeating key.
struct scramble_key {
    uint8_t encode[PI_SCRAMBLE_ROWS][256];
    uint8_t decode[PI_SCRAMBLE_ROWS][256];
    uint8_t sequence[PI_KEY_LENGTH];
};

// A key taken from a file; the pointer below names it or the defaults.
scramble_key loaded_key;
struct key_view {
    const uint8_t (*encode)[256];
    const uint8_t (*decode)[256];
    const uint8_t* sequence;
};
const key_view default_view = {pkt_encode_table, pkt_decode_table, pkt_key_sequence};
const key_view loaded_view = {loaded_key.encode, loaded_key.decode, loaded_key.sequence};
std::atomic<const key_view*> key_in_force{&default_view};

// Replaces bytes in place, choosing the row by the byte's position: with i = PI_KEY_LENGTH the
// sequence starts again at its first entry. Positions count from the start of the buffer, so a
// packet must be unscrambled from the same start as it was scrambled; a piece from the middle
// would meet the wrong rows.
void apply_rows(uint8_t* bytes, int length, const uint8_t (*rows)[256], const uint8_t* sequence) {
    for (int i = 0; i < length; ++i)
        bytes[i] = rows[sequence[i % PI_KEY_LENGTH]][bytes[i]];
}
} // namespace

void pi_scramble_pkt(void* packet, int length) {
    const key_view* key = key_in_force.load(std::memory_order_acquire);
    apply_rows(static_cast<uint8_t*>(packet), length, key->encode, key->sequence);
}

void pi_unscramble_pkt(void* packet, int length) {
    const key_view* key = key_in_force.load(std::memory_order_acquire);
    apply_rows(static_cast<uint8_t*>(packet), length, key->decode, key->sequence);
}

int pi_load_scramble_tables(const char* path) {
    PI_TRACE_POINT(kFile);
    // The extra byte lets the read show that a file is too long: such a file yields
    // PI_SCRAMBLE_FILE_SIZE + 1 bytes and fails the exact size test.
    uint8_t file[PI_SCRAMBLE_FILE_SIZE + 1];
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        pi_debug("ScrambleTables %s could not be opened; default tables kept", path);
        return -1;
    }
    size_t size = std::fread(file, 1, sizeof file, in);
    std::fclose(in);
    if (size != static_cast<size_t>(PI_SCRAMBLE_FILE_SIZE)) {
        pi_debug("ScrambleTables %s: %d bytes, not %d; default tables kept", path, static_cast<int>(size),
                 PI_SCRAMBLE_FILE_SIZE);
        return -1;
    }
    // The key is built and checked in a local copy, so a file refused halfway leaves the tables in
    // force untouched.
    scramble_key key{};
    for (int row = 0; row < PI_SCRAMBLE_ROWS; ++row) {
        bool seen[256] = {};
        for (int value = 0; value < 256; ++value) {
            uint8_t scrambled = file[row * 256 + value];
            // With 256 entries and no value repeated, every byte value occurs exactly once. That
            // makes the row reversible and fills every entry of its decode row.
            if (seen[scrambled]) {
                pi_debug("ScrambleTables %s: row %d is not a permutation; default tables kept", path, row);
                return -1;
            }
            seen[scrambled] = true;
            key.encode[row][value] = scrambled;
            key.decode[row][scrambled] = static_cast<uint8_t>(value);
        }
    }
    const uint8_t* sequence = file + PI_SCRAMBLE_ROWS * 256;
    for (int i = 0; i < PI_KEY_LENGTH; ++i) {
        // apply_rows uses these numbers as row indexes without a check of its own, so the range
        // has to be enforced here.
        if (sequence[i] >= PI_SCRAMBLE_ROWS) {
            pi_debug("ScrambleTables %s: row number %d at %d; default tables kept", path, sequence[i], i);
            return -1;
        }
        key.sequence[i] = sequence[i];
    }
    // Taken before any thread scrambles; a second file replaces the first
    // the same way.
    key_in_force.store(&default_view, std::memory_order_release);
    // With the pointer on the defaults, a thread that loads it during this copy does not meet a
    // half-written key. A thread already holding loaded_view is not covered, which is why loading
    // belongs before scrambling starts. The release store that follows makes the finished copy
    // visible to the acquire loads.
    loaded_key = key;
    key_in_force.store(&loaded_view, std::memory_order_release);
    pi_debug("ScrambleTables %s taken", path);
    return 0;
}

// Returns 1 when a key file was taken, 0 when none is configured or the service key cannot be
// opened, and -1 when the setting or its file was refused.
int pi_read_scramble_setting() {
    PI_TRACE_POINT(kFile);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    char path[260] = {};
    DWORD type = 0;
    // One byte is held back because the registry may return a string without its NUL; the
    // terminator is then written behind the data.
    DWORD size = sizeof path - 1;
    LONG rc = RegQueryValueExA(key, "ScrambleTables", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    // A missing value leaves type at its initial 0. A failure that does fill in the type, such as
    // a path too long for the buffer, goes on to the next test and is reported as -1.
    if (rc != ERROR_SUCCESS && type == 0)
        return 0; // no value: the default tables
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
        pi_debug("ScrambleTables: not a file path (type %d, rc %d); default tables kept", type,
                 static_cast<int>(rc));
        return -1;
    }
    path[size < sizeof path - 1 ? size : sizeof path - 1] = '\0';
    return pi_load_scramble_tables(path) == 0 ? 1 : -1;
}

// Only the pointer moves; loaded_key keeps its contents until another file is taken.
void pi_reset_scramble_tables() {
    key_in_force.store(&default_view, std::memory_order_release);
}

bool pi_scramble_tables_are_default() {
    return key_in_force.load(std::memory_order_acquire) == &default_view;
}

// Compares only as many bytes as the shorter name has, so "node1" matches "node1.lan" in either
// order. Case counts, and a null pointer matches nothing.
bool pi_compare_hostnames(const char* a, const char* b) {
    PI_TRACE_POINT(kFile);
    if (a == nullptr || b == nullptr)
        return false;
    // Names come from packet fields of 256 bytes that may lack their NUL.
    char first[257];
    char second[257];
    size_t la = strnlen(a, 256);
    size_t lb = strnlen(b, 256);
    std::memcpy(first, a, la);
    first[la] = '\0';
    std::memcpy(second, b, lb);
    second[lb] = '\0';
    pi_detail("pi_compare_hostnames %s and %s", first, second);
    // Equal names are the case of equal lengths.
    return std::memcmp(first, second, la < lb ? la : lb) == 0;
}

// Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted by 24 as a
// signed int would not fit.
uint32_t pi_get_be32(const uint8_t* field) {
    return static_cast<uint32_t>(field[0]) << 24 | static_cast<uint32_t>(field[1]) << 16 |
           static_cast<uint32_t>(field[2]) << 8 | static_cast<uint32_t>(field[3]);
}

void pi_put_be32(uint8_t* field, uint32_t value) {
    field[0] = static_cast<uint8_t>(value >> 24);
    field[1] = static_cast<uint8_t>(value >> 16);
    field[2] = static_cast<uint8_t>(value >> 8);
    field[3] = static_cast<uint8_t>(value);
}

// The low 32-bit half goes first, and only the bytes within each half are big-endian:
// 0x0102030405060708 is stored as 05 06 07 08 01 02 03 04. pi_get_be64 relies on this order, so
// the two must change together.
void pi_put_be64(uint8_t* field, uint64_t value) {
    pi_put_be32(field, static_cast<uint32_t>(value));
    pi_put_be32(field + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t pi_get_be64(const uint8_t* field) {
    return static_cast<uint64_t>(pi_get_be32(field)) | static_cast<uint64_t>(pi_get_be32(field + 4)) << 32;
}

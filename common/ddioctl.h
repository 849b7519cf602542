// ddioctl.h - control interface of the Ostrel multipath driver.
//
// The control device, its request codes, every record that crosses it and the
// values those records carry. The driver and every user-mode program build their
// requests from this one header, so nothing here may depend on more than
// <cstdint> and <cstddef>.
//
// All records are little-endian and laid out byte for byte as the driver reads
// them. 64-bit fields (handles, addresses, keys) are placed by explicit reserved
// fields, never by the compiler's padding, so that a 32-bit caller (where a
// 64-bit integer is only 4-byte aligned inside a record) sends the same bytes
// as a 64-bit one.

#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Control device
// ---------------------------------------------------------------------------

inline constexpr char16_t DD_DEVICE_NAME[] = u"\\Device\\Ostrel";
inline constexpr char16_t DD_DOS_DEVICE_NAME[] = u"\\??\\Ostrel";
inline constexpr char DD_WIN32_DEVICE_NAME[] = "\\\\.\\Ostrel";

// ---------------------------------------------------------------------------
// Control codes
// ---------------------------------------------------------------------------

inline constexpr uint32_t DD_DEVICE_TYPE = 0x84C9;
inline constexpr uint32_t DD_METHOD_BUFFERED = 0;
inline constexpr uint32_t DD_FILE_READ_WRITE_ACCESS = 3; // read access 1 | write access 2

// The system's control-code layout: device type, access, function, method.
constexpr uint32_t DdMakeCtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// A buffered, read-and-write request of the Ostrel device: 0x84C9C000 + 4 * fn.
constexpr uint32_t DD_CTL_CODE(uint32_t function) {
    return DdMakeCtlCode(DD_DEVICE_TYPE, function, DD_METHOD_BUFFERED, DD_FILE_READ_WRITE_ACCESS);
}

inline constexpr uint32_t DD_IOC_TRACE_COMMAND = DD_CTL_CODE(0);
inline constexpr uint32_t DD_IOC_GET_NUMBER_DEVICES = DD_CTL_CODE(1);
inline constexpr uint32_t DD_IOC_GET_ADAPTER_INFO = DD_CTL_CODE(2);
inline constexpr uint32_t DD_IOC_GET_DEVICE_STATE = DD_CTL_CODE(3);
inline constexpr uint32_t DD_IOC_SET_PATH = DD_CTL_CODE(4);
inline constexpr uint32_t DD_IOC_SET_ADAPTER = DD_CTL_CODE(5);
inline constexpr uint32_t DD_IOC_GET_INQUIRY = DD_CTL_CODE(6);
inline constexpr uint32_t DD_IOC_GET_DEVICE_STATS = DD_CTL_CODE(7);
inline constexpr uint32_t DD_IOC_GET_ADAPTER_STATS = DD_CTL_CODE(8);
inline constexpr uint32_t DD_IOC_SET_POLICY = DD_CTL_CODE(11);
inline constexpr uint32_t DD_IOC_LOG_TIME = DD_CTL_CODE(12);
inline constexpr uint32_t DD_IOC_QVXSRV_STARTUP = DD_CTL_CODE(13);
inline constexpr uint32_t DD_IOC_CLEAR_COUNTERS = DD_CTL_CODE(14);
inline constexpr uint32_t DD_IOC_GET_RETRY_DELAY = DD_CTL_CODE(15);
inline constexpr uint32_t DD_IOC_SET_RETRY_DELAY = DD_CTL_CODE(16);
inline constexpr uint32_t DD_IOC_GET_REPEAT_ERROR = DD_CTL_CODE(17);
inline constexpr uint32_t DD_IOC_SET_REPEAT_ERROR = DD_CTL_CODE(18);
inline constexpr uint32_t DD_IOC_GET_NUMBER_ISCSI_DEVICES = DD_CTL_CODE(19);
inline constexpr uint32_t DD_IOC_GET_NUMBER_FC_DEVICES = DD_CTL_CODE(20);
inline constexpr uint32_t DD_IOC_GET_NUMBER_SAS_DEVICES = DD_CTL_CODE(21);
inline constexpr uint32_t DD_IOC_GET_PERF_COUNTERS = DD_CTL_CODE(22);
inline constexpr uint32_t DD_IOC_SET_PERF_DEVICE = DD_CTL_CODE(23);     // one 32-bit device number
inline constexpr uint32_t DD_IOC_SET_PERF_COLLECTION = DD_CTL_CODE(24); // one 32-bit switch, 0 off
inline constexpr uint32_t DD_IOC_SET_TRACE_LEVEL = DD_CTL_CODE(25);     // one 32-bit trace level
inline constexpr uint32_t DD_IOC_NOOP = DD_CTL_CODE(26);
inline constexpr uint32_t DD_IOC_GET_ADAPTER_REF_INFO = DD_CTL_CODE(27);
inline constexpr uint32_t DD_IOC_EXECUTE_RTPG = DD_CTL_CODE(28); // any non-empty buffer, not read
inline constexpr uint32_t DD_IOC_SET_FIXED_PATH = DD_CTL_CODE(29);
inline constexpr uint32_t DD_IOC_GET_FIXED_PATH = DD_CTL_CODE(30);
inline constexpr uint32_t PS_WINDOWS_PASSTHRU = DD_CTL_CODE(100);
inline constexpr uint32_t PS_WINDOWS_REGEVENT = DD_CTL_CODE(101);
inline constexpr uint32_t PS_WINDOWS_CLEAREVENT = DD_CTL_CODE(102);       // any non-empty buffer, not read
inline constexpr uint32_t PS_WINDOWS_TRACE_CLEAREVENT = DD_CTL_CODE(104); // any non-empty buffer, not read
inline constexpr uint32_t PS_NDVM_SETEVENT = DD_CTL_CODE(105);
inline constexpr uint32_t PS_NDVM_CLEAREVENT = DD_CTL_CODE(106);         // any non-empty buffer, not read
inline constexpr uint32_t PS_WINDOWS_NDVM_RESETEVENT = DD_CTL_CODE(107); // any non-empty buffer, not read
inline constexpr uint32_t DD_IOC_ENABLE_EVENTLOG = DD_CTL_CODE(200);     // reserved, refused
inline constexpr uint32_t DD_IOC_DISABLE_EVENTLOG = DD_CTL_CODE(201);    // reserved, refused
// Sent by the driver down a new disk's own stack, never on the control device.
inline constexpr uint32_t PS_WINDOWS_GET_LUN_ID = DD_CTL_CODE(300);

// Function number of a buffered read-and-write request of the Ostrel device
// type, or -1 for any other code. Unassigned function numbers are returned as
// they are; refusing them is the dispatcher's business.
constexpr int32_t DdIoctlFunction(uint32_t code) {
    if ((code >> 16) != DD_DEVICE_TYPE)
        return -1;
    if ((code & 0x3) != DD_METHOD_BUFFERED)
        return -1;
    if (((code >> 14) & 0x3) != DD_FILE_READ_WRITE_ACCESS)
        return -1;
    return static_cast<int32_t>((code >> 2) & 0xFFF);
}

// ---------------------------------------------------------------------------
// Enumerations carried by the records
// ---------------------------------------------------------------------------

// Result field at the head of most records.
enum DD_RC : int32_t {
    DD_RC_SUCCESS = 0,
    DD_RC_ILLEGAL_REQUEST = 1,
    DD_RC_INVALID_ADAPTER = 2, // the driver itself reports a bad adapter index as DD_RC_INVALID_PARAMETER
    DD_RC_DEVICE_NOT_FOUND = 3,
    DD_RC_INVALID_PARAMETER = 4,
    DD_RC_LAST_PATH = 5,
};

// Path state as the records carry it. DD_PATH_ENTRY reports only Closed, Open
// and Dead; every other state of a path is reported as Dead.
enum PathState : int32_t {
    PathClosed = 0,
    PathOpen = 1,
    PathDead = 2,
    PathInvalid = 3,
    PathClosedAndDead = 4,
    PathUnknown = 5,
    PathInitializing = 6,
    PathVerifying = 7,
    PathClosing = 8,
};

enum DD_PATH_MODE : int32_t {
    DD_PATH_MODE_NORMAL = 0,
    DD_PATH_MODE_MANUAL_OFFLINE = 1,
};

enum DD_ADAPTER_STATE : int32_t {
    DD_ADAPTER_STATE_NORMAL = 0,   // all counted paths active
    DD_ADAPTER_STATE_DEGRADED = 1, // some active
    DD_ADAPTER_STATE_FAILED = 2,   // none active
};

enum DD_ADAPTER_MODE : int32_t {
    DD_ADAPTER_MODE_ACTIVE = 0,
    DD_ADAPTER_MODE_MANUAL_OFFLINE = 1,
};

// Operation of DD_SET_PATH.
enum DD_PATH_OP : int32_t {
    DD_PATH_OP_ONLINE = 1,
    DD_PATH_OP_OFFLINE = 2, // the path goes Dead with mode Manual Offline
    DD_PATH_OP_DEAD = 3,
};

// Operation of DD_SET_ADAPTER.
enum DD_ADAPTER_OP : int32_t {
    DD_ADAPTER_OP_ONLINE = 1,
    DD_ADAPTER_OP_OFFLINE = 2,
    DD_ADAPTER_OP_RESET_REFERENCE = 3, // reset the reference path counts
};

// Who asks for a manual operation; named in the event-log messages.
enum DD_CALLER_ID : int32_t {
    DD_CALLER_DRIVER = 100,    // the driver itself
    DD_CALLER_OSTRELSRV = 101, // the host agent
    DD_CALLER_OSTREL = 102,    // the path-administration tool
    DD_CALLER_LANECHECK = 103, // the path test tool
};

// Load-balance policy of a multipath disk.
enum DD_LB_POLICY : int32_t {
    DD_LB_DEFAULT = 0, // DD_SET_POLICY only: ask for the model's default
    DD_LB_ROUND_ROBIN = 1,
    DD_LB_FAILOVER_ONLY = 2,
    DD_LB_LEAST_IO_AND_WEIGHT = 3,
    DD_LB_SINGLE_PATH = 4,
    DD_LB_RESERVE = 5,
    DD_LB_SHORTEST_QUEUE_SERVICE_TIME = 6,
    DD_LB_LEAST_QUEUE_DEPTH = 7,
    DD_LB_LEAST_BYTES = 8,
    DD_LB_ROUND_ROBIN_SUB_SET = 9,
    DD_LB_FIXED_PATH = 11, // the override of DD_IOC_SET_FIXED_PATH
};

// Supported storage models.
enum DD_MODEL_CODE : int32_t {
    DD_MODEL_ZQM = 2,      // "KORVAL  ZQM"
    DD_MODEL_KT58800 = 19, // "KORVAL  KT58800"
};

// SCSI protocol identifier of a path (8-bit field).
enum DD_TRANSPORT : uint8_t {
    DD_TRANSPORT_FC = 0,
    DD_TRANSPORT_ISCSI = 5,
    DD_TRANSPORT_SAS = 6,
    DD_TRANSPORT_NONE = 255, // not reported by any path
};

enum DD_RESERVE_STATE : int32_t {
    DD_RESERVE_NONE = 0,
    DD_RESERVE_SCSI2 = 1, // SCSI-2 RESERVE through the disk's primary path
    DD_RESERVE_SCSI3 = 2, // SCSI-3 persistent reservations
};

// Command of DD_TRACE_ARGS.
enum DD_TRACE_CMD : int32_t {
    DD_TRACE_GET_FLAGS = 0,
    DD_TRACE_SET_FLAGS = 1,
    DD_TRACE_REPORT = 2,
    DD_TRACE_CLEAR = 3,
    DD_TRACE_REPORT_AND_CLEAR = 4,
};

// ---------------------------------------------------------------------------
// Trace flag word
// ---------------------------------------------------------------------------

// Outputs and kinds (low byte).
inline constexpr uint32_t DD_TRACE_CONSOLE = 0x1;  // print on the kernel debugger at once
inline constexpr uint32_t DD_TRACE_PLATFORM = 0x2; // print with the current thread
inline constexpr uint32_t DD_TRACE_LOCK = 0x4;     // carried, not tested
inline constexpr uint32_t DD_TRACE_COMMON = 0x8;   // append to the trace ring
inline constexpr uint32_t DD_TRACE_ENTRY = 0x10;
inline constexpr uint32_t DD_TRACE_EXIT = 0x20;
inline constexpr uint32_t DD_TRACE_DEBUG = 0x40;
// Controls.
inline constexpr uint32_t DD_TRACE_PAUSE = 0x100;    // the ring writer discards messages
inline constexpr uint32_t DD_TRACE_COMPRESS = 0x200; // mode bit, kept only
inline constexpr uint32_t DD_TRACE_DUMP = 0x1000;    // set by the driver when a dump was written
// Message categories, tested by the caller before it traces.
inline constexpr uint32_t DL_LOAD_TRC = 0x10000;   // load and registry results
inline constexpr uint32_t DL_LOAD_ERR = 0x20000;   // load errors, policy registry errors
inline constexpr uint32_t DL_CFG_TRC = 0x40000;    // configuration: path states, topology
inline constexpr uint32_t DL_CFG_DETAIL = 0x80000; // configuration detail
inline constexpr uint32_t DL_CFG_ERR = 0x100000;   // configuration errors
inline constexpr uint32_t DL_IO_TRC = 0x200000;    // request road
inline constexpr uint32_t DL_FAILOVER_TRC = 0x400000;
inline constexpr uint32_t DL_THROTTLE_TRC = 0x800000; // I/O throttling
inline constexpr uint32_t DL_IO_ERR = 0x1000000;
inline constexpr uint32_t DL_IOCTL_TRC = 0x2000000; // control device
inline constexpr uint32_t DL_INFO_TRC = 0x4000000;
inline constexpr uint32_t DL_ERR_TRC = 0x8000000;

// Categories switched on at load: all but DL_CFG_TRC, DL_IO_TRC and DL_IOCTL_TRC,
// which DD_IOC_SET_TRACE_LEVEL adds or removes.
inline constexpr uint32_t DD_TRACE_DEFAULT_LEVELS = DL_LOAD_TRC | DL_LOAD_ERR | DL_CFG_DETAIL | DL_CFG_ERR |
                                                    DL_FAILOVER_TRC | DL_THROTTLE_TRC | DL_IO_ERR |
                                                    DL_INFO_TRC | DL_ERR_TRC;
// Initial trace flag word.
inline constexpr uint32_t DD_TRACE_FLAGS =
    DD_TRACE_DEFAULT_LEVELS | DD_TRACE_DEBUG | DD_TRACE_COMMON | DD_TRACE_LOCK | DD_TRACE_PLATFORM;
static_assert(DD_TRACE_DEFAULT_LEVELS == 0x0DDB0000);
static_assert(DD_TRACE_FLAGS == 0x0DDB004E);

inline constexpr uint32_t DD_TRACE_CAPACITY = 262144; // bytes of the trace ring
inline constexpr uint32_t DD_TRACE_RECORD_SIZE = 60;  // bytes of DD_TRACE_ARGS the driver uses

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

inline constexpr size_t DD_MAX_ADAPTERS = 32;
inline constexpr size_t DD_MAX_PATHS = 32;
inline constexpr size_t DD_NAME_LENGTH = 48;
inline constexpr size_t DD_ID_LENGTH = 63;     // path identification text, serial number
inline constexpr size_t DD_PRODUCT_LENGTH = 8; // product identifier
inline constexpr size_t DD_INQUIRY_LENGTH = 99;

// Functions 1, 19, 20, 21 and 26: a count of multipath disks.
struct DD_NUMBER_DEVICES {
    int32_t result; // DD_RC
    int32_t count;
};

// One adapter as the driver knows it.
struct DD_ADAPTER_ENTRY {
    int32_t state;        // DD_ADAPTER_STATE; function 27: the reference state
    int32_t mode;         // DD_ADAPTER_MODE; function 27: the reference mode
    int32_t select_count; // requests sent to the adapter's paths
    int32_t error_count;
    int32_t path_count; // function 27: the reference path count
    int32_t active_path_count;
    uint8_t reserved1[8];
    char name[DD_NAME_LENGTH];
    uint8_t bus_type; // the system's storage bus type of the adapter
    uint8_t reserved2[3];
};

// Functions 2 and 27: every adapter, by adapter index.
struct DD_ADAPTER_INFO {
    int32_t result; // DD_RC
    int32_t count;  // adapters known to the driver
    DD_ADAPTER_ENTRY adapter[DD_MAX_ADAPTERS];
};

// The system's SCSI address of a path.
struct DD_SCSI_ADDRESS {
    uint32_t Length;
    uint8_t PortNumber;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
};

// One path slot of a multipath disk.
struct DD_PATH_ENTRY {
    int32_t adapter_index; // index into DD_ADAPTER_INFO
    char path_name[DD_NAME_LENGTH];
    char adapter_name[DD_NAME_LENGTH];
    int32_t state; // PathState: Closed, Open or Dead
    int32_t mode;  // DD_PATH_MODE
    int32_t select_count;
    int32_t error_total;
    DD_SCSI_ADDRESS address;
    int32_t non_preferred; // 1 when the path does not lead to the preferred controller
};

// Function 3: one multipath disk and its paths.
struct DD_DEVICE_STATE {
    int32_t result;                     // DD_RC
    int32_t device_number;              // in: the disk, or negative to look it up by nt_name
    int32_t model_code;                 // DD_MODEL_CODE
    char nt_name[DD_NAME_LENGTH];       // "\Device\Harddisk%d\DR%d"
    char path_id[DD_ID_LENGTH];         // identification of the last verified path
    char product_id[DD_PRODUCT_LENGTH]; // not NUL-terminated
    uint8_t reserved1;
    int32_t policy; // DD_LB_POLICY
    int32_t path_count;
    int32_t active_path_count;
    int32_t last_path; // slot last chosen by the policy
    DD_PATH_ENTRY path[DD_MAX_PATHS];
    int32_t disk_counter;      // a manual online sets it to 0
    char lun_id[DD_ID_LENGTH]; // serial number
    uint8_t reserved2;
    int32_t caller_id;     // DD_CALLER_ID, in
    int32_t reserve_state; // DD_RESERVE_STATE
    uint8_t reserved3[4];
    int32_t registered_paths; // paths registered with the persistent-reservation key
    uint64_t reservation_key; // the disk's cluster reservation key
    uint8_t transport;        // DD_TRANSPORT of the first path that reports one
    uint8_t reserved4[7];
};

// Function 4: manual path operation.
struct DD_SET_PATH {
    int32_t result; // DD_RC
    int32_t device_number;
    int32_t path_slot;
    int32_t operation; // DD_PATH_OP
    int32_t caller_id; // DD_CALLER_ID
};

// Function 5: manual adapter operation.
struct DD_SET_ADAPTER {
    int32_t result;        // DD_RC
    int32_t adapter_index; // 0 to 31
    int32_t operation;     // DD_ADAPTER_OP
    int32_t caller_id;     // DD_CALLER_ID
};

// Function 6: the standard INQUIRY data kept for a disk. Byte-packed: 107 bytes.
#pragma pack(push, 1)
struct DD_INQUIRY {
    int32_t result; // DD_RC
    int32_t device_number;
    uint8_t inquiry[DD_INQUIRY_LENGTH];
};
#pragma pack(pop)

// I/O counters kept per disk and per adapter; sectors are 512-byte blocks.
struct DD_IO_STATS {
    uint32_t total_read_io;
    uint32_t total_write_io;
    uint32_t active_read_io;
    uint32_t active_write_io;
    uint32_t max_active_io;
    uint32_t total_read_sector;
    uint32_t total_write_sector;
    uint32_t active_read_sector;
    uint32_t active_write_sector;
    uint32_t max_active_sector;
};

// Request-size classes of DD_DEVICE_STATS: at most 512, 4096, 16384, 65536
// bytes, and more.
inline constexpr size_t DD_SIZE_CLASSES = 5;

// Function 7: I/O statistics of one disk.
struct DD_DEVICE_STATS {
    int32_t result; // DD_RC
    int32_t device_number;
    int32_t model_code;                 // DD_MODEL_CODE
    char product_id[DD_PRODUCT_LENGTH]; // not NUL-terminated
    DD_IO_STATS stats;
    uint32_t size_histogram[DD_SIZE_CLASSES];
};

// Function 8: I/O statistics of one adapter.
struct DD_ADAPTER_STATS {
    int32_t result;        // DD_RC
    int32_t adapter_index; // 0 to 31
    DD_IO_STATS stats;
};

// Function 11: set a disk's load-balance policy.
struct DD_SET_POLICY {
    int32_t result; // DD_RC
    int32_t device_number;
    char nt_name[DD_NAME_LENGTH]; // out
    int32_t policy;               // DD_LB_POLICY; DD_LB_DEFAULT comes back as the model's default
    int32_t controller_mode;      // 2: policies 6 to 8 prefer the preferred controller
};

// Kind of DD_TIME_NOTE.
enum DD_TIME_KIND : int32_t {
    DD_TIME_LOCAL = 0,
    DD_TIME_AGENT_STARTED = 1,
    DD_TIME_AGENT_RECLAIM = 2,
    DD_TIME_NOTHING = 3,
};

// Function 12: a time note for the driver trace.
struct DD_TIME_NOTE {
    int32_t result; // DD_RC
    int32_t kind;   // DD_TIME_KIND
    char text[248]; // up to 247 characters; the driver ends it with a NUL
};

// Function 13: the host agent's trace-filling event.
struct DD_STARTUP_EVENT {
    int32_t result; // not written
    uint8_t reserved1[4];
    uint64_t event_handle; // event in the caller's process, with modify-state right
    uint8_t reserved2[24];
};

// Functions 101 and 105: an event in the caller's process.
struct DD_EVENT_HANDLE {
    uint64_t event_handle;
};

// Function 14: clear error (and select) counts of a range of disks.
struct DD_CLEAR_COUNTERS {
    int32_t result; // DD_RC
    int32_t first_device;
    int32_t last_device; // inclusive
    int32_t mode;        // 2 also clears select counts
};

inline constexpr int32_t DD_CLEAR_SELECT_COUNTS = 2;

// Functions 15 and 16: a model's retry delay.
struct DD_RETRY_DELAY {
    int32_t status;                     // NTSTATUS, not DD_RC
    char product_id[DD_PRODUCT_LENGTH]; // NUL-terminated when shorter
    int32_t retry_delay;
};

// Value of DD_REPEAT_ERROR that leaves the setting unchanged.
inline constexpr int32_t DD_REPEAT_UNCHANGED = 99999;

// Functions 17 and 18: how many errors, over how many seconds, put a path out.
struct DD_REPEAT_ERROR {
    int32_t status;                     // NTSTATUS, not DD_RC
    char product_id[DD_PRODUCT_LENGTH]; // NUL-terminated when shorter
    int32_t repeat_error;               // 3 to 10
    int32_t repeat_interval;            // seconds, 1 to 30
};

// Performance counters of one path.
struct DD_PATH_PERF {
    uint32_t reads;
    uint32_t writes;
    uint64_t read_bytes_per_sec;
    uint64_t write_bytes_per_sec;
    uint32_t outstanding;
    uint8_t reserved[4];
    uint64_t start_time_sum; // sum of request start times
};

// Function 22: performance counters of one disk, by path slot.
struct DD_PERF_COUNTERS {
    int32_t device_number; // in
    uint8_t reserved[4];
    DD_PATH_PERF path[DD_MAX_PATHS];
};

// Functions 29 and 30: the fixed-path override of a disk.
struct DD_FIXED_PATH {
    int32_t device_number;
    int32_t path_slot;
    uint8_t enable; // 1: the fixed path is in force
    uint8_t reserved[3];
};

// Function 0: one trace command. The addresses sit at 8 and 16 but the record
// ends at 60, so it is 4-byte packed. Callers may pass a larger buffer.
#pragma pack(push, 4)
struct DD_TRACE_ARGS {
    int32_t command;          // DD_TRACE_CMD
    uint32_t flags;           // trace flag word: in for DD_TRACE_SET_FLAGS, out otherwise
    uint64_t trace_address;   // out: kernel address of the trace ring
    uint64_t report_address;  // in: the caller's report buffer (DD_TRACE_REPORT, DD_TRACE_REPORT_AND_CLEAR)
    uint32_t bytes_requested; // in: size of the report buffer
    uint32_t bytes_reported;  // out
    uint32_t usage;           // out: bytes of the ring in use
    uint32_t capacity;        // out: DD_TRACE_CAPACITY
    uint32_t entry_count;
    uint32_t first_offset;  // oldest entry
    uint32_t last_offset;   // newest entry
    uint32_t total_entries; // since the last reset
    uint32_t lap_count;
};
#pragma pack(pop)

// The system's 64-bit SCSI pass-through header, declared here so the header
// stands alone.
struct DD_SCSI_PASS_THROUGH {
    uint16_t Length;
    uint8_t ScsiStatus;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    uint8_t CdbLength;
    uint8_t SenseInfoLength;
    uint8_t DataIn;
    uint8_t Reserved1[3];
    uint32_t DataTransferLength;
    uint32_t TimeOutValue;
    uint8_t Reserved2[4];
    uint64_t DataBufferOffset;
    uint32_t SenseInfoOffset;
    uint8_t Cdb[16];
    uint8_t Reserved3[4];
};

inline constexpr uint32_t DD_PASSTHRU_SENSE_OFFSET = 64;
inline constexpr uint32_t DD_PASSTHRU_DATA_OFFSET = 96;
inline constexpr uint32_t DD_PASSTHRU_SENSE_LENGTH = 32;
inline constexpr uint32_t DD_PASSTHRU_DATA_LENGTH = 512;

// Pass-through block: header, sense area at 64, data area at 96. The caller
// sets SenseInfoOffset and DataBufferOffset to those.
struct DD_PASSTHRU_BLOCK {
    DD_SCSI_PASS_THROUGH spt;
    uint8_t filler[8];
    uint8_t sense[DD_PASSTHRU_SENSE_LENGTH];
    uint8_t data[DD_PASSTHRU_DATA_LENGTH];
};

// Function 100: a SCSI command sent down one path of a disk. The reply is
// written from offset 0 of the record, not from the block at 16: the completed
// block, its sense and its data are found at record offsets 0, 64 and 96.
struct PS_PASSTHRU_REQUEST {
    int32_t device_number;
    int32_t path_slot;
    uint8_t reserved[8];
    DD_PASSTHRU_BLOCK block;
};

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------

static_assert(sizeof(DD_NUMBER_DEVICES) == 8);
static_assert(offsetof(DD_NUMBER_DEVICES, result) == 0);
static_assert(offsetof(DD_NUMBER_DEVICES, count) == 4);

static_assert(sizeof(DD_ADAPTER_ENTRY) == 84);
static_assert(offsetof(DD_ADAPTER_ENTRY, state) == 0);
static_assert(offsetof(DD_ADAPTER_ENTRY, mode) == 4);
static_assert(offsetof(DD_ADAPTER_ENTRY, select_count) == 8);
static_assert(offsetof(DD_ADAPTER_ENTRY, error_count) == 12);
static_assert(offsetof(DD_ADAPTER_ENTRY, path_count) == 16);
static_assert(offsetof(DD_ADAPTER_ENTRY, active_path_count) == 20);
static_assert(offsetof(DD_ADAPTER_ENTRY, reserved1) == 24);
static_assert(offsetof(DD_ADAPTER_ENTRY, name) == 32);
static_assert(offsetof(DD_ADAPTER_ENTRY, bus_type) == 80);
static_assert(offsetof(DD_ADAPTER_ENTRY, reserved2) == 81);

static_assert(sizeof(DD_ADAPTER_INFO) == 2696);
static_assert(offsetof(DD_ADAPTER_INFO, result) == 0);
static_assert(offsetof(DD_ADAPTER_INFO, count) == 4);
static_assert(offsetof(DD_ADAPTER_INFO, adapter) == 8);

static_assert(sizeof(DD_SCSI_ADDRESS) == 8);
static_assert(offsetof(DD_SCSI_ADDRESS, PortNumber) == 4);
static_assert(offsetof(DD_SCSI_ADDRESS, Lun) == 7);

static_assert(sizeof(DD_PATH_ENTRY) == 128);
static_assert(offsetof(DD_PATH_ENTRY, adapter_index) == 0);
static_assert(offsetof(DD_PATH_ENTRY, path_name) == 4);
static_assert(offsetof(DD_PATH_ENTRY, adapter_name) == 52);
static_assert(offsetof(DD_PATH_ENTRY, state) == 100);
static_assert(offsetof(DD_PATH_ENTRY, mode) == 104);
static_assert(offsetof(DD_PATH_ENTRY, select_count) == 108);
static_assert(offsetof(DD_PATH_ENTRY, error_total) == 112);
static_assert(offsetof(DD_PATH_ENTRY, address) == 116);
static_assert(offsetof(DD_PATH_ENTRY, non_preferred) == 124);

static_assert(sizeof(DD_DEVICE_STATE) == 4344);
static_assert(offsetof(DD_DEVICE_STATE, result) == 0);
static_assert(offsetof(DD_DEVICE_STATE, device_number) == 4);
static_assert(offsetof(DD_DEVICE_STATE, model_code) == 8);
static_assert(offsetof(DD_DEVICE_STATE, nt_name) == 12);
static_assert(offsetof(DD_DEVICE_STATE, path_id) == 60);
static_assert(offsetof(DD_DEVICE_STATE, product_id) == 123);
static_assert(offsetof(DD_DEVICE_STATE, reserved1) == 131);
static_assert(offsetof(DD_DEVICE_STATE, policy) == 132);
static_assert(offsetof(DD_DEVICE_STATE, path_count) == 136);
static_assert(offsetof(DD_DEVICE_STATE, active_path_count) == 140);
static_assert(offsetof(DD_DEVICE_STATE, last_path) == 144);
static_assert(offsetof(DD_DEVICE_STATE, path) == 148);
static_assert(offsetof(DD_DEVICE_STATE, disk_counter) == 4244);
static_assert(offsetof(DD_DEVICE_STATE, lun_id) == 4248);
static_assert(offsetof(DD_DEVICE_STATE, reserved2) == 4311);
static_assert(offsetof(DD_DEVICE_STATE, caller_id) == 4312);
static_assert(offsetof(DD_DEVICE_STATE, reserve_state) == 4316);
static_assert(offsetof(DD_DEVICE_STATE, reserved3) == 4320);
static_assert(offsetof(DD_DEVICE_STATE, registered_paths) == 4324);
static_assert(offsetof(DD_DEVICE_STATE, reservation_key) == 4328);
static_assert(offsetof(DD_DEVICE_STATE, transport) == 4336);
static_assert(offsetof(DD_DEVICE_STATE, reserved4) == 4337);

static_assert(sizeof(DD_SET_PATH) == 20);
static_assert(offsetof(DD_SET_PATH, result) == 0);
static_assert(offsetof(DD_SET_PATH, device_number) == 4);
static_assert(offsetof(DD_SET_PATH, path_slot) == 8);
static_assert(offsetof(DD_SET_PATH, operation) == 12);
static_assert(offsetof(DD_SET_PATH, caller_id) == 16);

static_assert(sizeof(DD_SET_ADAPTER) == 16);
static_assert(offsetof(DD_SET_ADAPTER, result) == 0);
static_assert(offsetof(DD_SET_ADAPTER, adapter_index) == 4);
static_assert(offsetof(DD_SET_ADAPTER, operation) == 8);
static_assert(offsetof(DD_SET_ADAPTER, caller_id) == 12);

static_assert(sizeof(DD_INQUIRY) == 107);
static_assert(offsetof(DD_INQUIRY, result) == 0);
static_assert(offsetof(DD_INQUIRY, device_number) == 4);
static_assert(offsetof(DD_INQUIRY, inquiry) == 8);

static_assert(sizeof(DD_IO_STATS) == 40);
static_assert(offsetof(DD_IO_STATS, total_read_io) == 0);
static_assert(offsetof(DD_IO_STATS, total_write_io) == 4);
static_assert(offsetof(DD_IO_STATS, active_read_io) == 8);
static_assert(offsetof(DD_IO_STATS, active_write_io) == 12);
static_assert(offsetof(DD_IO_STATS, max_active_io) == 16);
static_assert(offsetof(DD_IO_STATS, total_read_sector) == 20);
static_assert(offsetof(DD_IO_STATS, total_write_sector) == 24);
static_assert(offsetof(DD_IO_STATS, active_read_sector) == 28);
static_assert(offsetof(DD_IO_STATS, active_write_sector) == 32);
static_assert(offsetof(DD_IO_STATS, max_active_sector) == 36);

static_assert(sizeof(DD_DEVICE_STATS) == 80);
static_assert(offsetof(DD_DEVICE_STATS, result) == 0);
static_assert(offsetof(DD_DEVICE_STATS, device_number) == 4);
static_assert(offsetof(DD_DEVICE_STATS, model_code) == 8);
static_assert(offsetof(DD_DEVICE_STATS, product_id) == 12);
static_assert(offsetof(DD_DEVICE_STATS, stats) == 20);
static_assert(offsetof(DD_DEVICE_STATS, size_histogram) == 60);

static_assert(sizeof(DD_ADAPTER_STATS) == 48);
static_assert(offsetof(DD_ADAPTER_STATS, result) == 0);
static_assert(offsetof(DD_ADAPTER_STATS, adapter_index) == 4);
static_assert(offsetof(DD_ADAPTER_STATS, stats) == 8);

static_assert(sizeof(DD_SET_POLICY) == 64);
static_assert(offsetof(DD_SET_POLICY, result) == 0);
static_assert(offsetof(DD_SET_POLICY, device_number) == 4);
static_assert(offsetof(DD_SET_POLICY, nt_name) == 8);
static_assert(offsetof(DD_SET_POLICY, policy) == 56);
static_assert(offsetof(DD_SET_POLICY, controller_mode) == 60);

static_assert(sizeof(DD_TIME_NOTE) == 256);
static_assert(offsetof(DD_TIME_NOTE, result) == 0);
static_assert(offsetof(DD_TIME_NOTE, kind) == 4);
static_assert(offsetof(DD_TIME_NOTE, text) == 8);

static_assert(sizeof(DD_STARTUP_EVENT) == 40);
static_assert(offsetof(DD_STARTUP_EVENT, result) == 0);
static_assert(offsetof(DD_STARTUP_EVENT, reserved1) == 4);
static_assert(offsetof(DD_STARTUP_EVENT, event_handle) == 8);
static_assert(offsetof(DD_STARTUP_EVENT, reserved2) == 16);

static_assert(sizeof(DD_EVENT_HANDLE) == 8);
static_assert(offsetof(DD_EVENT_HANDLE, event_handle) == 0);

static_assert(sizeof(DD_CLEAR_COUNTERS) == 16);
static_assert(offsetof(DD_CLEAR_COUNTERS, result) == 0);
static_assert(offsetof(DD_CLEAR_COUNTERS, first_device) == 4);
static_assert(offsetof(DD_CLEAR_COUNTERS, last_device) == 8);
static_assert(offsetof(DD_CLEAR_COUNTERS, mode) == 12);

static_assert(sizeof(DD_RETRY_DELAY) == 16);
static_assert(offsetof(DD_RETRY_DELAY, status) == 0);
static_assert(offsetof(DD_RETRY_DELAY, product_id) == 4);
static_assert(offsetof(DD_RETRY_DELAY, retry_delay) == 12);

static_assert(sizeof(DD_REPEAT_ERROR) == 20);
static_assert(offsetof(DD_REPEAT_ERROR, status) == 0);
static_assert(offsetof(DD_REPEAT_ERROR, product_id) == 4);
static_assert(offsetof(DD_REPEAT_ERROR, repeat_error) == 12);
static_assert(offsetof(DD_REPEAT_ERROR, repeat_interval) == 16);

static_assert(sizeof(DD_PATH_PERF) == 40);
static_assert(offsetof(DD_PATH_PERF, reads) == 0);
static_assert(offsetof(DD_PATH_PERF, writes) == 4);
static_assert(offsetof(DD_PATH_PERF, read_bytes_per_sec) == 8);
static_assert(offsetof(DD_PATH_PERF, write_bytes_per_sec) == 16);
static_assert(offsetof(DD_PATH_PERF, outstanding) == 24);
static_assert(offsetof(DD_PATH_PERF, reserved) == 28);
static_assert(offsetof(DD_PATH_PERF, start_time_sum) == 32);

static_assert(sizeof(DD_PERF_COUNTERS) == 1288);
static_assert(offsetof(DD_PERF_COUNTERS, device_number) == 0);
static_assert(offsetof(DD_PERF_COUNTERS, reserved) == 4);
static_assert(offsetof(DD_PERF_COUNTERS, path) == 8);

static_assert(sizeof(DD_FIXED_PATH) == 12);
static_assert(offsetof(DD_FIXED_PATH, device_number) == 0);
static_assert(offsetof(DD_FIXED_PATH, path_slot) == 4);
static_assert(offsetof(DD_FIXED_PATH, enable) == 8);
static_assert(offsetof(DD_FIXED_PATH, reserved) == 9);

static_assert(sizeof(DD_TRACE_ARGS) == DD_TRACE_RECORD_SIZE);
static_assert(offsetof(DD_TRACE_ARGS, command) == 0);
static_assert(offsetof(DD_TRACE_ARGS, flags) == 4);
static_assert(offsetof(DD_TRACE_ARGS, trace_address) == 8);
static_assert(offsetof(DD_TRACE_ARGS, report_address) == 16);
static_assert(offsetof(DD_TRACE_ARGS, bytes_requested) == 24);
static_assert(offsetof(DD_TRACE_ARGS, bytes_reported) == 28);
static_assert(offsetof(DD_TRACE_ARGS, usage) == 32);
static_assert(offsetof(DD_TRACE_ARGS, capacity) == 36);
static_assert(offsetof(DD_TRACE_ARGS, entry_count) == 40);
static_assert(offsetof(DD_TRACE_ARGS, first_offset) == 44);
static_assert(offsetof(DD_TRACE_ARGS, last_offset) == 48);
static_assert(offsetof(DD_TRACE_ARGS, total_entries) == 52);
static_assert(offsetof(DD_TRACE_ARGS, lap_count) == 56);

static_assert(sizeof(DD_SCSI_PASS_THROUGH) == 56);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, Length) == 0);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, ScsiStatus) == 2);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, PathId) == 3);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, TargetId) == 4);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, Lun) == 5);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, CdbLength) == 6);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, SenseInfoLength) == 7);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, DataIn) == 8);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, TimeOutValue) == 16);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, DataBufferOffset) == 24);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, SenseInfoOffset) == 32);
static_assert(offsetof(DD_SCSI_PASS_THROUGH, Cdb) == 36);

static_assert(sizeof(DD_PASSTHRU_BLOCK) == 608);
static_assert(offsetof(DD_PASSTHRU_BLOCK, spt) == 0);
static_assert(offsetof(DD_PASSTHRU_BLOCK, filler) == 56);
static_assert(offsetof(DD_PASSTHRU_BLOCK, sense) == DD_PASSTHRU_SENSE_OFFSET);
static_assert(offsetof(DD_PASSTHRU_BLOCK, data) == DD_PASSTHRU_DATA_OFFSET);

static_assert(sizeof(PS_PASSTHRU_REQUEST) == 624);
static_assert(offsetof(PS_PASSTHRU_REQUEST, device_number) == 0);
static_assert(offsetof(PS_PASSTHRU_REQUEST, path_slot) == 4);
static_assert(offsetof(PS_PASSTHRU_REQUEST, reserved) == 8);
static_assert(offsetof(PS_PASSTHRU_REQUEST, block) == 16);

static_assert(sizeof(DD_RC) == 4 && sizeof(PathState) == 4 && sizeof(DD_LB_POLICY) == 4 &&
              sizeof(DD_CALLER_ID) == 4 && sizeof(DD_TRACE_CMD) == 4 && sizeof(DD_TRANSPORT) == 1);

// ---------------------------------------------------------------------------
// Catalogue of requests
// ---------------------------------------------------------------------------

// One request of the control interface. record_size is the record the driver
// reads and writes, 0 when it reads none (any non-empty buffer, or no buffer).
struct DD_IOCTL_ENTRY {
    int32_t function;
    uint32_t code;
    const char* name;
    uint32_t record_size;
};

inline constexpr DD_IOCTL_ENTRY DD_IOCTL_TABLE[] = {
    {0, DD_IOC_TRACE_COMMAND, "DD_IOC_TRACE_COMMAND", sizeof(DD_TRACE_ARGS)},
    {1, DD_IOC_GET_NUMBER_DEVICES, "DD_IOC_GET_NUMBER_DEVICES", sizeof(DD_NUMBER_DEVICES)},
    {2, DD_IOC_GET_ADAPTER_INFO, "DD_IOC_GET_ADAPTER_INFO", sizeof(DD_ADAPTER_INFO)},
    {3, DD_IOC_GET_DEVICE_STATE, "DD_IOC_GET_DEVICE_STATE", sizeof(DD_DEVICE_STATE)},
    {4, DD_IOC_SET_PATH, "DD_IOC_SET_PATH", sizeof(DD_SET_PATH)},
    {5, DD_IOC_SET_ADAPTER, "DD_IOC_SET_ADAPTER", sizeof(DD_SET_ADAPTER)},
    {6, DD_IOC_GET_INQUIRY, "DD_IOC_GET_INQUIRY", sizeof(DD_INQUIRY)},
    {7, DD_IOC_GET_DEVICE_STATS, "DD_IOC_GET_DEVICE_STATS", sizeof(DD_DEVICE_STATS)},
    {8, DD_IOC_GET_ADAPTER_STATS, "DD_IOC_GET_ADAPTER_STATS", sizeof(DD_ADAPTER_STATS)},
    {11, DD_IOC_SET_POLICY, "DD_IOC_SET_POLICY", sizeof(DD_SET_POLICY)},
    {12, DD_IOC_LOG_TIME, "DD_IOC_LOG_TIME", sizeof(DD_TIME_NOTE)},
    {13, DD_IOC_QVXSRV_STARTUP, "DD_IOC_QVXSRV_STARTUP", sizeof(DD_STARTUP_EVENT)},
    {14, DD_IOC_CLEAR_COUNTERS, "DD_IOC_CLEAR_COUNTERS", sizeof(DD_CLEAR_COUNTERS)},
    {15, DD_IOC_GET_RETRY_DELAY, "DD_IOC_GET_RETRY_DELAY", sizeof(DD_RETRY_DELAY)},
    {16, DD_IOC_SET_RETRY_DELAY, "DD_IOC_SET_RETRY_DELAY", sizeof(DD_RETRY_DELAY)},
    {17, DD_IOC_GET_REPEAT_ERROR, "DD_IOC_GET_REPEAT_ERROR", sizeof(DD_REPEAT_ERROR)},
    {18, DD_IOC_SET_REPEAT_ERROR, "DD_IOC_SET_REPEAT_ERROR", sizeof(DD_REPEAT_ERROR)},
    {19, DD_IOC_GET_NUMBER_ISCSI_DEVICES, "DD_IOC_GET_NUMBER_ISCSI_DEVICES", sizeof(DD_NUMBER_DEVICES)},
    {20, DD_IOC_GET_NUMBER_FC_DEVICES, "DD_IOC_GET_NUMBER_FC_DEVICES", sizeof(DD_NUMBER_DEVICES)},
    {21, DD_IOC_GET_NUMBER_SAS_DEVICES, "DD_IOC_GET_NUMBER_SAS_DEVICES", sizeof(DD_NUMBER_DEVICES)},
    {22, DD_IOC_GET_PERF_COUNTERS, "DD_IOC_GET_PERF_COUNTERS", sizeof(DD_PERF_COUNTERS)},
    {23, DD_IOC_SET_PERF_DEVICE, "DD_IOC_SET_PERF_DEVICE", sizeof(int32_t)},
    {24, DD_IOC_SET_PERF_COLLECTION, "DD_IOC_SET_PERF_COLLECTION", sizeof(int32_t)},
    {25, DD_IOC_SET_TRACE_LEVEL, "DD_IOC_SET_TRACE_LEVEL", sizeof(int32_t)},
    {26, DD_IOC_NOOP, "DD_IOC_NOOP", sizeof(DD_NUMBER_DEVICES)},
    {27, DD_IOC_GET_ADAPTER_REF_INFO, "DD_IOC_GET_ADAPTER_REF_INFO", sizeof(DD_ADAPTER_INFO)},
    {28, DD_IOC_EXECUTE_RTPG, "DD_IOC_EXECUTE_RTPG", 0},
    {29, DD_IOC_SET_FIXED_PATH, "DD_IOC_SET_FIXED_PATH", sizeof(DD_FIXED_PATH)},
    {30, DD_IOC_GET_FIXED_PATH, "DD_IOC_GET_FIXED_PATH", sizeof(DD_FIXED_PATH)},
    {100, PS_WINDOWS_PASSTHRU, "PS_WINDOWS_PASSTHRU", sizeof(PS_PASSTHRU_REQUEST)},
    {101, PS_WINDOWS_REGEVENT, "PS_WINDOWS_REGEVENT", sizeof(DD_EVENT_HANDLE)},
    {102, PS_WINDOWS_CLEAREVENT, "PS_WINDOWS_CLEAREVENT", 0},
    {104, PS_WINDOWS_TRACE_CLEAREVENT, "PS_WINDOWS_TRACE_CLEAREVENT", 0},
    {105, PS_NDVM_SETEVENT, "PS_NDVM_SETEVENT", sizeof(DD_EVENT_HANDLE)},
    {106, PS_NDVM_CLEAREVENT, "PS_NDVM_CLEAREVENT", 0},
    {107, PS_WINDOWS_NDVM_RESETEVENT, "PS_WINDOWS_NDVM_RESETEVENT", 0},
    {200, DD_IOC_ENABLE_EVENTLOG, "DD_IOC_ENABLE_EVENTLOG", 0},
    {201, DD_IOC_DISABLE_EVENTLOG, "DD_IOC_DISABLE_EVENTLOG", 0},
    {300, PS_WINDOWS_GET_LUN_ID, "PS_WINDOWS_GET_LUN_ID", 0},
};

inline constexpr size_t DD_IOCTL_COUNT = sizeof(DD_IOCTL_TABLE) / sizeof(DD_IOCTL_TABLE[0]);

// The catalogue entry of a code, or nullptr when the code is not one of ours.
constexpr const DD_IOCTL_ENTRY* DdIoctlLookup(uint32_t code) {
    for (const DD_IOCTL_ENTRY& entry : DD_IOCTL_TABLE) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

// Symbol of a code for traces, "Unknown" when it is not one of ours.
constexpr const char* DdIoctlName(uint32_t code) {
    const DD_IOCTL_ENTRY* entry = DdIoctlLookup(code);
    return entry != nullptr ? entry->name : "Unknown";
}

namespace ddioctl_detail {
constexpr bool CodesAreWellFormed() {
    for (const DD_IOCTL_ENTRY& entry : DD_IOCTL_TABLE) {
        if (entry.code != 0x84C9C000u + 4u * static_cast<uint32_t>(entry.function))
            return false;
        if (DdIoctlFunction(entry.code) != entry.function)
            return false;
        // No other method or access under our device type is one of the codes.
        for (uint32_t method = 0; method < 4; ++method) {
            for (uint32_t access = 0; access < 4; ++access) {
                if (method == DD_METHOD_BUFFERED && access == DD_FILE_READ_WRITE_ACCESS)
                    continue;
                uint32_t other =
                    DdMakeCtlCode(DD_DEVICE_TYPE, static_cast<uint32_t>(entry.function), method, access);
                if (other == entry.code || DdIoctlLookup(other) != nullptr || DdIoctlFunction(other) != -1)
                    return false;
            }
        }
    }
    // Function numbers and codes are unique.
    for (size_t i = 0; i < DD_IOCTL_COUNT; ++i) {
        for (size_t j = i + 1; j < DD_IOCTL_COUNT; ++j) {
            if (DD_IOCTL_TABLE[i].function == DD_IOCTL_TABLE[j].function)
                return false;
        }
    }
    return true;
}
} // namespace ddioctl_detail

static_assert(ddioctl_detail::CodesAreWellFormed());
static_assert(DD_IOC_TRACE_COMMAND == 0x84C9C000);
static_assert(DD_IOC_GET_FIXED_PATH == 0x84C9C078);
static_assert(PS_WINDOWS_PASSTHRU == 0x84C9C190);
static_assert(PS_WINDOWS_NDVM_RESETEVENT == 0x84C9C1AC);
static_assert(DD_IOC_DISABLE_EVENTLOG == 0x84C9C324);
static_assert(PS_WINDOWS_GET_LUN_ID == 0x84C9C4B0);

// ---------------------------------------------------------------------------
// Requests that carry a handle or an address of the caller's process
// ---------------------------------------------------------------------------

enum DD_MARSHAL_KIND : int32_t {
    DD_MARSHAL_EVENT_HANDLE = 1,  // 64-bit handle of an event in the caller's process
    DD_MARSHAL_CALLER_BUFFER = 2, // 64-bit address of a buffer the driver writes, and its length
};

// Where a request carries a handle or a buffer address of the caller. When
// command_offset is not -1, the row applies only to the commands whose bit
// (1 << command) is set in command_mask; the command is the 32-bit field there.
struct DD_IOCTL_MARSHAL {
    uint32_t code;
    int32_t kind;           // DD_MARSHAL_KIND
    int32_t value_offset;   // the 64-bit handle or address
    int32_t length_offset;  // 32-bit unsigned length of the buffer, or -1
    int32_t command_offset; // -1 when every request carries it
    uint32_t command_mask;
};

inline constexpr DD_IOCTL_MARSHAL DD_MARSHAL_TABLE[] = {
    {PS_NDVM_SETEVENT, DD_MARSHAL_EVENT_HANDLE, offsetof(DD_EVENT_HANDLE, event_handle), -1, -1, 0},
    {PS_WINDOWS_REGEVENT, DD_MARSHAL_EVENT_HANDLE, offsetof(DD_EVENT_HANDLE, event_handle), -1, -1, 0},
    {DD_IOC_QVXSRV_STARTUP, DD_MARSHAL_EVENT_HANDLE, offsetof(DD_STARTUP_EVENT, event_handle), -1, -1, 0},
    {DD_IOC_TRACE_COMMAND, DD_MARSHAL_CALLER_BUFFER, offsetof(DD_TRACE_ARGS, report_address),
     offsetof(DD_TRACE_ARGS, bytes_requested), offsetof(DD_TRACE_ARGS, command),
     (1u << DD_TRACE_REPORT) | (1u << DD_TRACE_REPORT_AND_CLEAR)},
};

static_assert(offsetof(DD_EVENT_HANDLE, event_handle) == 0);
static_assert(offsetof(DD_STARTUP_EVENT, event_handle) == 8);
static_assert(offsetof(DD_TRACE_ARGS, report_address) == 16 &&
              offsetof(DD_TRACE_ARGS, bytes_requested) == 24);

// The marshal row of a code, or nullptr when the request carries nothing of
// the caller's process.
constexpr const DD_IOCTL_MARSHAL* DdMarshalLookup(uint32_t code) {
    for (const DD_IOCTL_MARSHAL& row : DD_MARSHAL_TABLE) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

// Little-endian 32-bit value at an offset of a record.
constexpr uint32_t DdLoadU32(const uint8_t* bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// Little-endian 64-bit value at an offset of a record.
constexpr uint64_t DdLoadU64(const uint8_t* bytes, size_t offset) {
    return static_cast<uint64_t>(DdLoadU32(bytes, offset)) |
           (static_cast<uint64_t>(DdLoadU32(bytes, offset + 4)) << 32);
}

// Whether a request of `length` bytes actually carries the row's handle or
// buffer: the record must hold the fields, and a command-bound row must match
// the record's command.
constexpr bool DdMarshalApplies(const DD_IOCTL_MARSHAL& row, const uint8_t* record, size_t length) {
    if (record == nullptr || row.value_offset < 0 || length < static_cast<size_t>(row.value_offset) + 8)
        return false;
    if (row.length_offset >= 0 && length < static_cast<size_t>(row.length_offset) + 4)
        return false;
    if (row.command_offset >= 0) {
        if (length < static_cast<size_t>(row.command_offset) + 4)
            return false;
        uint32_t command = DdLoadU32(record, static_cast<size_t>(row.command_offset));
        if (command >= 32 || (row.command_mask & (1u << command)) == 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Words
// ---------------------------------------------------------------------------

constexpr const char* DdRcText(int32_t rc) {
    switch (rc) {
    case DD_RC_SUCCESS:
        return "Success";
    case DD_RC_ILLEGAL_REQUEST:
        return "Illegal Request";
    case DD_RC_INVALID_ADAPTER:
        return "Invalid Adapter";
    case DD_RC_DEVICE_NOT_FOUND:
        return "Device Not Found";
    case DD_RC_INVALID_PARAMETER:
        return "Invalid Parameter";
    case DD_RC_LAST_PATH:
        return "Last Path";
    default:
        return "Unknown";
    }
}

// The load-balance policies a disk may hold and their names: the one list of
// them, which the driver's policy table follows row by row.
struct DD_LB_POLICY_NAME {
    int32_t policy; // DD_LB_POLICY
    const char* text;
};
inline constexpr DD_LB_POLICY_NAME DD_LB_POLICY_NAMES[] = {
    {DD_LB_ROUND_ROBIN, "Round Robin"},
    {DD_LB_FAILOVER_ONLY, "Failover Only"},
    {DD_LB_LEAST_IO_AND_WEIGHT, "Least I/O and Weight"},
    {DD_LB_SINGLE_PATH, "Single Path"},
    {DD_LB_RESERVE, "Reserve"},
    {DD_LB_SHORTEST_QUEUE_SERVICE_TIME, "Shortest Queue Service Time"},
    {DD_LB_LEAST_QUEUE_DEPTH, "Least Queue Depth"},
    {DD_LB_LEAST_BYTES, "Least Bytes"},
    {DD_LB_ROUND_ROBIN_SUB_SET, "Round Robin Sub Set"},
    {DD_LB_FIXED_PATH, "Fixed Path"},
};

constexpr const char* DdPolicyText(int32_t policy) {
    for (const DD_LB_POLICY_NAME& row : DD_LB_POLICY_NAMES) {
        if (row.policy == policy)
            return row.text;
    }
    return "Unknown";
}

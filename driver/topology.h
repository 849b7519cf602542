// OstrelDSM topology: the driver's picture of the storage and the path state
// machine.
//
// Five kinds of long-lived record, all nonpaged under GM_POOL_TAG and owned by
// the driver from creation until unload:
//   DsmContext    the driver itself (one);
//   MPDISK        one logical unit (one serial number): MPIO's pseudo-disk;
//   PathInfo      one SCSI device the driver claimed (port, bus, target, LUN);
//   FOG           one failover group (port, bus, target): MPIO's path id;
//   adapterInfo   one SCSI port.
// Beside the context, the DeviceNumberTable gives each disk a device number
// for life and remembers the disks and path slots that have gone, so that a
// returning LUN or path gets its old number and slot back.
//
// Every record begins with a head magic value and ends with its mirror.
//
// Locks, outermost first (the verifier checks the ranks):
//   the driver-wide lock (VF_RANK_DRIVER): lists, counts, adapter table,
//     device-number bitmap and table;
//   a disk's lock (VF_RANK_DISK): its path array and counts, path states and
//     fields, policy, reservation state, statistics, I/O gate;
//   a group's or an adapter's lock (VF_RANK_GROUP): never both at once.
// The trace and event-log locks are innermost.  Counters that the request
// road changes without the disk's lock change by interlocked operations;
// PathState changes by compare-exchange only.
//
// Creation, lookup and claiming run at passive level in MPIO's callbacks;
// lookups of the request road run at dispatch level under these locks.
#pragma once

#include <ntddscsi.h>
#include <ntddstor.h>

#include "gm.h"

#ifndef STATUS_DEVICE_REMOVED
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#endif

// ---------------------------------------------------------------------------
// Magic values, capacities and states

constexpr ULONG GM_CONTEXT_HEAD_MAGIC = 0x11114444;
constexpr ULONG GM_CONTEXT_TAIL_MAGIC = 0x44441111;
constexpr ULONG GM_MPDISK_HEAD_MAGIC = 0x11112222;
constexpr ULONG GM_MPDISK_TAIL_MAGIC = 0x22221111;
constexpr ULONG GM_PATH_HEAD_MAGIC = 0x33334444;
constexpr ULONG GM_PATH_TAIL_MAGIC = 0x44443333;
constexpr ULONG GM_FOG_HEAD_MAGIC = 0x77778888;
constexpr ULONG GM_FOG_TAIL_MAGIC = 0x88887777;
constexpr ULONG GM_ADAPTER_HEAD_MAGIC = 0x55556666;
constexpr ULONG GM_ADAPTER_TAIL_MAGIC = 0x66665555;

constexpr ULONG GM_MAX_PATHS = 32; // slots 0 to 31 of a disk
static_assert(GM_MAX_PATHS == DD_MAX_PATHS);
// "No path", wherever a path slot is stored, passed or returned.
constexpr ULONG GM_NO_PATH = 1000;
constexpr ULONG GM_MAX_DEVICE_NUMBERS = 16384;
// The device-number bitmap: 32768 bits over a 4096-byte buffer (twice the
// numbers the table can give; the upper half is never set).
constexpr ULONG GM_DEVICE_NUMBER_BITS = 32768;
constexpr ULONG GM_DEVICE_NUMBER_BITMAP_BYTES = GM_DEVICE_NUMBER_BITS / 8;
constexpr ULONG GM_MAX_ADAPTERS = 32;
static_assert(GM_MAX_ADAPTERS == DD_MAX_ADAPTERS);

// Request serial numbers: each processor (modulo the slot count) hands out
// numbers from a block of GM_SERIAL_BLOCK it took from the driver-wide
// counter.  Numbers stay unique; across processors they are not in the order
// of dispatch.
constexpr ULONG GM_SERIAL_SLOTS = 64;
constexpr ULONG GM_SERIAL_BLOCK = 64;
typedef struct _GM_SERIAL_SLOT {
    // The gap keeps the range off the line of whatever lies before it: pool
    // blocks are only 16-byte aligned, and the ranges are written on the road.
    UCHAR Gap[56];
    // Next number in the low half, numbers left in the high half.
    volatile LONGLONG Range;
} GM_SERIAL_SLOT;
static_assert(sizeof(GM_SERIAL_SLOT) == 64);

// What every request on an adapter adds to, whichever disk it is for: the
// adapter's totals and select count, kept per processor (modulo the slot
// count) so that processors do not pass one cache line back and forth.  The
// counters sit in the middle of a 128-byte slot: pool blocks are only
// 16-byte aligned, and two slots' counters must never meet on one line.
constexpr ULONG GM_PROCESSOR_SLOTS = 16;
typedef struct _GM_ADAPTER_SLOT {
    UCHAR Gap[48];
    volatile LONG TotalReadIo;
    volatile LONG TotalWriteIo;
    volatile LONG TotalReadSector;
    volatile LONG TotalWriteSector;
    volatile LONG SelectCount;
    UCHAR Tail[60];
} GM_ADAPTER_SLOT;
static_assert(sizeof(GM_ADAPTER_SLOT) == 128);

constexpr ULONG GM_NAME_LENGTH = 64;   // every fixed text field, NUL included
constexpr ULONG GM_SERIAL_LENGTH = 64; // a serial number and its NUL
// Two paths lead to the same LUN exactly when their serial numbers are equal
// in this many characters.
constexpr ULONG GM_SERIAL_SIGNIFICANT = 63;
constexpr ULONG GM_SAVED_INQUIRY_LENGTH = 99;
static_assert(GM_SAVED_INQUIRY_LENGTH == DD_INQUIRY_LENGTH);

// Completion contexts of the request road: a lookaside list of 128-byte
// entries under their own tag.
constexpr ULONG GM_COMPLETION_CONTEXT_SIZE = 128;
constexpr ULONG GM_COMPLETION_POOL_TAG = GmMakeTag("GDSM");

// A descriptor copied behind a path record is at most this long.  Real
// descriptors are a few hundred bytes; a larger Size is an error of the
// device or the caller, and copying it could read past the caller's buffer.
constexpr ULONG GM_DESCRIPTOR_COPY_MAX = 4096;

// The configuration state every disk has from creation on.
constexpr ULONG GM_DISK_CONFIGURED = 2;

// FogState.
constexpr LONG GM_FOG_REMOVED = 0;      // MPIO removed the path id
constexpr LONG GM_FOG_IN_SERVICE = 1;   //
constexpr LONG GM_FOG_FAILED = 2;       // failed by a fatal error
constexpr LONG GM_FOG_PATH_REMOVED = 3; // one of its paths was removed by MPIO

// Adapter state when more paths are active than counted (beside
// DD_ADAPTER_STATE).
constexpr LONG GM_ADAPTER_STATE_OVERCOUNT = -1;

// PathInfo.ControllerState when no path to the path's controller answers.
constexpr ULONG GM_CONTROLLER_NODE_UNAVAILABLE = 6;

// ---------------------------------------------------------------------------
// Records

typedef struct _DsmContext DsmContext, *PDsmContext;
typedef struct _MPDISK MPDISK, *PMPDISK;
typedef struct _PathInfo PathInfo, *PPathInfo;
typedef struct _FOG FOG, *PFOG;
typedef struct _adapterInfo adapterInfo, *PadapterInfo;

// One device number's entry.  Guarded by the driver-wide lock.
typedef struct _DeviceNumberEntry {
    PMPDISK Disk; // kept after the disk leaves the active list
    // Bit s set: slot s of the disk holds a Closed path record that may come
    // back.  ClosedSlots is the bitmap header over ClosedSlotBits.
    ULONG ClosedSlotBits;
    RTL_BITMAP ClosedSlots;
    ULONG ClosedCount; // set bits of ClosedSlotBits
} DeviceNumberEntry, *PDeviceNumberEntry;

// Device numbers for life.  Guarded by the driver-wide lock.
typedef struct _DeviceNumberTable {
    ULONG NextDeviceNumber;      // starts at 0, only ever grows
    ULONG RemovedCount;          // disks that left the active list
    PDeviceNumberEntry NextFree; // the entry of NextDeviceNumber
    DeviceNumberEntry Entries[GM_MAX_DEVICE_NUMBERS];
} DeviceNumberTable, *PDeviceNumberTable;

// The resume DPC's context: which driver and which disk.
typedef struct _GM_RESUME_DPC_CONTEXT {
    PDsmContext Context;
    PMPDISK Disk;
} GM_RESUME_DPC_CONTEXT, *PGM_RESUME_DPC_CONTEXT;

struct _DsmContext {
    ULONG HeadMagic; // GM_CONTEXT_HEAD_MAGIC
    KSPIN_LOCK Lock; // driver-wide lock, VF_RANK_DRIVER

    PVOID MpioContext; // given by MPIO at registration
    PDEVICE_OBJECT ControlDevice;
    PDRIVER_OBJECT DriverObject;
    // The service registry path, NUL-terminated; Buffer is allocated under
    // GM_POOL_TAG by the load path and freed with the context.
    UNICODE_STRING RegistryPath;

    // Bit n set: device number n belongs to a disk in the active list.
    // Guarded by the driver-wide lock, as is the table.
    RTL_BITMAP DeviceNumberBitmap;
    PDeviceNumberTable DeviceNumbers;

    // Lists and counts, guarded by the driver-wide lock.
    ULONG NumberOfDisks; // disks in DiskList
    LIST_ENTRY DiskList; // active disks, MPDISK.Link
    ULONG NumberOfPaths;
    LIST_ENTRY PathList; // every PathInfo, PathInfo.Link
    ULONG NumberOfGroups;
    LIST_ENTRY GroupList; // every FOG, FOG.Link
    ULONG NumberOfAdapters;
    UCHAR LoadBalanceReady; // 1 from load on; read by path selection
    // In creation order; an adapter's index here is its adapter number
    // everywhere.  Entries are never cleared before unload.
    PadapterInfo AdapterTable[GM_MAX_ADAPTERS];

    KEVENT Event; // notification, created signalled

    // The host agent's events, each referenced while registered (NULL
    // otherwise); released with the context.
    PKEVENT DeviceChangeEvent;
    PKEVENT TraceFullEvent;
    PKEVENT NdvmEvent;
    // System time of the first controller query of this load; 0 until then.
    LARGE_INTEGER ControllerId;

    // Completion contexts, GM_COMPLETION_CONTEXT_SIZE bytes each.
    NPAGED_LOOKASIDE_LIST CompletionContexts;

    // Owned by the event log, which releases it before the context is freed.
    PVOID EventLogContext;

    ULONG TailMagic; // GM_CONTEXT_TAIL_MAGIC
    UCHAR scsi3;     // a persistent-reservation request arrived
    // The driver-wide request serial counter.  Processors take numbers from
    // it a block at a time (GmTakeSerialNumber), so it is written once per
    // block, not once per request.
    ULONG SrNo;
    GM_SERIAL_SLOT SerialSlots[GM_SERIAL_SLOTS];
};

struct _MPDISK {
    ULONG HeadMagic; // GM_MPDISK_HEAD_MAGIC, the one magic value ever compared
    LIST_ENTRY Link; // in the active disk list, guarded by the driver-wide lock
    KSPIN_LOCK Lock; // disk lock, VF_RANK_DISK

    CHAR SerialNumber[GM_SERIAL_LENGTH]; // identity of the LUN
    SCSI_ADDRESS ScsiAddress;            // of the first path
    CHAR MpdName[GM_NAME_LENGTH];        // "MPD-%03d-%s": device number, serial number
    CHAR NtName[GM_NAME_LENGTH];         // "\Device\Harddisk%d\DR%d"
    CHAR PathIdText[GM_NAME_LENGTH];     // identification of the last verified path

    ULONG DeviceNumber;
    UCHAR DiskNumberKnown;
    ULONG DiskNumber; // the Windows disk number, once known

    ULONG ModelCode;
    ULONG ModelIndex; // row of the model settings table
    ULONG RetryDelay; // "SVCDelay"
    ULONG RepeatError;
    ULONG RepeatInterval;

    // The array's preferred controller: PreferredController is a 16-bit
    // target port group number; compare it with a path through
    // GmIsOnPreferredController only.
    ULONG PreferredControllerKnown;
    ULONG PreferredController;

    ULONG Policy; // DD_LB_POLICY
    ULONG ControllerMode;

    ULONG PathCount;               // slots holding a path record
    volatile LONG ActivePathCount; // paths in state Open; interlocked
    ULONG ConfigState;             // GM_DISK_CONFIGURED
    ULONG NextPathNumber;          // one past the highest slot ever used
    ULONG LastPath;                // slot chosen last

    ULONG ReserveState; // DD_RESERVE_STATE
    ULONG PrimaryPath;  // slot, GM_NO_PATH for none
    UCHAR ReserveCleared;
    UCHAR ClusterKeySet;
    ULONGLONG ClusterKey;
    UCHAR IsDiskCSV;
    ULONG PRIN_nokey_count;

    UCHAR IoSuspended;
    KEVENT IoGate; // notification, signalled while the gate is free
    volatile LONG BlockIoCount;
    KTIMER ResumeTimer;
    KDPC ResumeDpc;
    GM_RESUME_DPC_CONTEXT ResumeDpcContext;
    UCHAR ResumeTimerArmed;
    ULONG ResumeRunCount;

    volatile LONG PreferredPathCount; // Open paths on the preferred controller; interlocked
    LONG DiskCounter;                 // reported in DD_DEVICE_STATE
    ULONG SinglePathRetries;
    ULONG SavedPath;

    PPathInfo Paths[GM_MAX_PATHS]; // slot = PathInfo.PathNumber

    DD_IO_STATS Stats;
    ULONG SizeHistogram[DD_SIZE_CLASSES];
    UCHAR InquirySaved;
    UCHAR InquiryData[GM_SAVED_INQUIRY_LENGTH]; // bytes 16 to 23: product id
    UCHAR Transport;                            // DD_TRANSPORT
    UCHAR T2RecoveryDone;
    UCHAR FixedPathEnabled;
    ULONG FixedPath;

    ULONG TailMagic; // GM_MPDISK_TAIL_MAGIC
};

// The record is followed, in the same allocation, by copies of the path's
// storage device descriptor and device-id descriptor.
struct _PathInfo {
    ULONG HeadMagic;      // GM_PATH_HEAD_MAGIC
    LIST_ENTRY Link;      // in the driver's path list, guarded by the driver-wide lock
    LIST_ENTRY GroupLink; // in its group's path list, guarded by the group's lock;
                          // points to itself while in none

    ULONG ModelCode;
    CHAR PathAddressText[GM_NAME_LENGTH]; // "%010x" of PathAddress

    ULONG PathNumber;                    // slot in its disk, GM_NO_PATH until given one
    CHAR PathName[GM_NAME_LENGTH];       // "Disk%d Part0"
    CHAR PathIdText[GM_NAME_LENGTH];     // identification text
    CHAR SerialNumber[GM_SERIAL_LENGTH]; // at most 63 significant

    SCSI_ADDRESS ScsiAddress;
    // port << 24 | bus << 16 | target << 8 | LUN
    ULONGLONG PathAddress;

    PMPDISK Disk;
    PFOG Group;
    PadapterInfo Adapter;
    LONG AdapterIndex; // -1 until the path joins its group
    PDEVICE_OBJECT PortDevice;
    PDEVICE_OBJECT TargetDevice;
    PDEVICE_OBJECT LastDevice; // the driver's own commands go down this one

    ULONG Verified;
    ULONG VerifyStage;
    UCHAR SlotAssigned;
    UCHAR Registered;

    ULONG AluaMode;
    ULONG ControllerNumber; // low byte of the target port group
    ULONG RelativeTargetPort;
    ULONG PortGroupMarker;

    ULONG PathMode; // DD_PATH_MODE
    // PathState; changed by GmSetPathState only (compare-exchange).
    volatile LONG PathState;
    ULONG SelectCount;
    ULONG ErrorCount;
    ULONG ControllerState; // 0 or GM_CONTROLLER_NODE_UNAVAILABLE

    // Per-path performance counters: changed by interlocked operations on the
    // request road, read whole by the counters request.
    ULONG PerfReads;
    ULONG PerfWrites;
    ULONGLONG PerfReadBytesPerSec;
    ULONGLONG PerfWriteBytesPerSec;
    volatile LONG OutstandingCount;
    volatile LONGLONG StartTimeSum;
    volatile LONGLONG OutstandingBytes;

    LARGE_INTEGER First_Error_Time;
    ULONG ErrorClass1Count;
    ULONG ErrorClass3Count;
    volatile LONG ErrorTotal;
    ULONG BypassCount;
    ULONG DeathSelectTotal;
    ULONG FailbackCount;
    // Both cleared when a closed path returns.
    ULONG RetryCount;
    ULONG ErrorMark;
    ULONG ErrorSinceSelect;

    KEVENT Event; // synchronization, created signalled
    ULONG CompletedReads;
    ULONG CompletedWrites;
    ULONGLONG CompletedReadBytes;
    ULONGLONG CompletedWriteBytes;

    // The copies behind the record, or NULL when none was given.
    PSTORAGE_DEVICE_DESCRIPTOR DeviceDescriptor;
    PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdDescriptor;
    UCHAR Transport; // DD_TRANSPORT
    UCHAR BusType;   // STORAGE_BUS_TYPE

    ULONG TailMagic; // GM_PATH_TAIL_MAGIC
};

struct _FOG {
    ULONG HeadMagic;     // GM_FOG_HEAD_MAGIC
    LIST_ENTRY Link;     // in the driver's group list, guarded by the driver-wide lock
    LIST_ENTRY PathList; // PathInfo.GroupLink, guarded by the group's lock
    KSPIN_LOCK Lock;     // group lock, VF_RANK_GROUP

    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Zero;
    ULONG GroupId; // port << 16 | bus << 8 | target

    volatile LONG FogState; // GM_FOG_*, written under the group's lock

    ULONG PathCount; // paths in PathList, guarded by the group's lock
    ULONG Reserved0;
    volatile LONG ActiveDeviceCount; // its paths in state Open; interlocked
    volatile LONG OutstandingCount;  // requests not yet completed; interlocked
    ULONG Reserved1;
    ULONG Reserved2;

    ULONG AdapterNumber;
    PadapterInfo Adapter;
    PFOG Alternate; // written under the group's lock

    ULONG TailMagic; // GM_FOG_TAIL_MAGIC
};

constexpr ULONG GM_ADAPTER_BUS_NAME_TEXT = 60;

struct _adapterInfo {
    ULONG HeadMagic;           // GM_ADAPTER_HEAD_MAGIC
    CHAR Name[GM_NAME_LENGTH]; // "SCSI Port %d"
    // "Scsi Port%d Bus%d" with the bus of its first path, in a 64-byte field
    // whose last four bytes are the port and bus bytes and two zeros.
    CHAR BusName[GM_ADAPTER_BUS_NAME_TEXT];
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR Zero[2];

    KSPIN_LOCK Lock; // adapter lock, VF_RANK_GROUP

    // States and modes are recomputed under the adapter's lock; the counts
    // change by interlocked operations, since the paths of many disks share
    // one adapter.
    volatile LONG State;    // DD_ADAPTER_STATE or GM_ADAPTER_STATE_OVERCOUNT
    volatile LONG RefState; // the same rule against RefPathCount
    LONG Mode;              // DD_ADAPTER_MODE
    LONG RefMode;
    volatile LONG ErrorCount;

    volatile LONG PathCount; // paths that joined one of its groups
    volatile LONG RefPathCount;
    LONG OrigRefPathCount;
    volatile LONG ActivePathCount; // its paths in state Open
    // With Slots[].SelectCount added: the selections of its paths
    // (GmAdapterSelectCount).  Changed here only when counts are cleared.
    volatile LONG SelectCount;

    // The active counters and maxima change by interlocked operations.  The
    // totals are a base that Slots[] add to (GmAdapterStats).
    DD_IO_STATS Stats;

    UCHAR BusType; // STORAGE_BUS_TYPE of its first path

    ULONG TailMagic; // GM_ADAPTER_TAIL_MAGIC

    // The request road's additions to the totals and the select count, one
    // slot per processor; interlocked, since a thread may change processors.
    GM_ADAPTER_SLOT Slots[GM_PROCESSOR_SLOTS];
};

static_assert(offsetof(MPDISK, HeadMagic) == 0 && offsetof(PathInfo, HeadMagic) == 0 &&
              offsetof(FOG, HeadMagic) == 0 && offsetof(adapterInfo, HeadMagic) == 0 &&
              offsetof(DsmContext, HeadMagic) == 0);
static_assert(offsetof(adapterInfo, PortNumber) - offsetof(adapterInfo, Name) == 2 * GM_NAME_LENGTH - 4,
              "the port and bus bytes are the last four of the 64-byte bus name");
static_assert(sizeof(SCSI_ADDRESS) == 8);

// ---------------------------------------------------------------------------
// The driver context

// Builds the driver context: its lock, event, device-number bitmap and table
// and completion-context list.  Each allocation is tried twice; on failure
// nothing is left and the result is STATUS_INSUFFICIENT_RESOURCES.  Passive.
NTSTATUS GmCreateDsmContext(PDRIVER_OBJECT DriverObject, PDsmContext* Context);

// Frees the context and everything it owns: every disk (its resume timer
// cancelled and DPCs flushed first), path, group and adapter, the registry
// path copy, the host agent's event references, the bitmap and the table.
// Runs at unload, at passive level, after MPIO removed every device: nothing
// else reaches the records any more, so no lock is taken.
VOID GmFreeDsmContext(PDsmContext Context);

// ---------------------------------------------------------------------------
// Paths, groups and adapters

// Builds a path record with copies of both descriptors (either may be
// absent), finds or creates its group and joins it, and appends it to the
// driver's path list.  NULL when an allocation fails twice or no group can be
// had (the 33rd adapter).  Passive.
PPathInfo GmCreatePath(PDsmContext Context, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortDevice,
                       PCSTR SerialNumber, PSCSI_ADDRESS ScsiAddress, ULONG ModelCode,
                       PSTORAGE_DEVICE_DESCRIPTOR DeviceDescriptor,
                       PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdDescriptor);

// Unlinks a path from the driver's path list and, when it is still linked,
// from its group's path list, then frees it.  The caller holds no lock and
// the path is in no disk slot.  Returns 0.
NTSTATUS GmFreePath(PDsmContext Context, PPathInfo Path);

// The group of the address's port, bus and target, or NULL.
PFOG GmFindFailoverGroup(PDsmContext Context, PSCSI_ADDRESS ScsiAddress);

// Builds the group of the address (finding or creating its adapter, which
// takes its bus type from the descriptor) and inserts it at the head of the
// group list.  When another thread inserted the same group first, that group
// is returned and nothing new is kept.  NULL when an allocation fails twice
// or the adapter table is full.  Passive.
PFOG GmCreateFailoverGroup(PDsmContext Context, PSCSI_ADDRESS ScsiAddress,
                           PSTORAGE_DEVICE_DESCRIPTOR DeviceDescriptor);

// Puts a group with FogState GM_FOG_REMOVED back in service.
VOID GmReconfigureFailoverGroup(PDsmContext Context, PFOG Group);

// GmAddPathToFailoverGrp's answer for a path already in the group.
constexpr NTSTATUS GM_STATUS_ALREADY_LINKED = STATUS_OBJECT_NAME_EXISTS; // 0x40000000

// Links a path into a group: STATUS_SUCCESS; GM_STATUS_ALREADY_LINKED when it
// is linked already; STATUS_OBJECT_TYPE_MISMATCH when its port, bus or target
// differ from the group's.  The caller may hold the driver-wide and the
// disk's lock.
NTSTATUS GmAddPathToFailoverGrp(PDsmContext Context, PFOG Group, PPathInfo Path);

// Unlinks a path from a group (nothing when it is not linked).  Returns 0.
NTSTATUS GmRemovePathFromFailoverGrp(PDsmContext Context, PFOG Group, PPathInfo Path);

// The adapter of a port and its number, or NULL.
PadapterInfo GmFindAdapter(PDsmContext Context, UCHAR PortNumber, PULONG AdapterNumber);

// Builds the adapter of the address's port at the next index of the adapter
// table.  When another thread created the port's adapter first, that one is
// returned.  NULL when the allocation fails twice or the table holds
// GM_MAX_ADAPTERS already.  Passive.
PadapterInfo GmCreateAdapter(PDsmContext Context, PSCSI_ADDRESS ScsiAddress, UCHAR BusType,
                             PULONG AdapterNumber);

// ---------------------------------------------------------------------------
// Disks

// TRUE when two serial numbers name the same LUN: equal in their first
// GM_SERIAL_SIGNIFICANT characters.
BOOLEAN GmSameSerialNumber(PCSTR First, PCSTR Second);

// The active disk with the path's serial number; otherwise the lowest
// removed disk with it, revived with its old number, name and policy;
// otherwise NULL.
PMPDISK GmFindMPDisk(PDsmContext Context, PPathInfo Path);

// Builds the disk of the path's LUN: the next device number, the names, the
// kept policy (or the model's default, then kept).  Checks again under the
// driver-wide lock before the disk is published, so two paths of one LUN
// claimed at once give one disk: the one found then is returned.  NULL when
// the allocation fails twice or every device number is given.  Passive.
PMPDISK GmCreateMPDisk(PDsmContext Context, PPathInfo Path);

// Disk lookups take the driver-wide lock only while walking the list or the
// table.

// The active disk with that device number, or NULL.  Takes the driver-wide
// lock.
PMPDISK GmFindDeviceByNumber(PDsmContext Context, ULONG Number);

// A disk that the device-number table still holds although it left the
// active list: by number (below the next number to be given and no longer
// marked in use), or by NT device name (ByName TRUE, Key a NUL-terminated
// name compared in at most DD_NAME_LENGTH bytes) the first disk of the
// table with that name.  NULL when there is none.  Takes the driver-wide
// lock.
PMPDISK GmFindDeviceByNumberOrName(PDsmContext Context, BOOLEAN ByName, ULONG Number, PCSTR Key);

// The active disk whose NT device name is Name (at most DD_NAME_LENGTH bytes
// compared), or NULL.  Takes the driver-wide lock.
PMPDISK GmFindDeviceByName(PDsmContext Context, PCSTR Name);

// Looks up the disk a request names, as every disk request does: an active
// disk gives STATUS_SUCCESS; a removed one STATUS_DEVICE_REMOVED (Result
// untouched); none at all DD_RC_DEVICE_NOT_FOUND in *Result and
// STATUS_NO_SUCH_DEVICE.  A negative number is looked up by Name when Name
// is given, else it names no disk.
NTSTATUS GmLookupRequestDisk(PDsmContext Context, LONG Number, PCSTR Name, int32_t* Result, PMPDISK* Disk);

// Gives a path its slot: STATUS_SUCCESS; STATUS_NO_SUCH_DEVICE for another
// serial number; STATUS_INSUFFICIENT_RESOURCES when no slot is left, and the
// path record is then freed.  A Closed record whose slot is reused is freed.
// Passive, no lock held.
NTSTATUS GmAddPathToMPDisk(PDsmContext Context, PMPDISK Disk, PPathInfo Path);

// Takes a path whose disk could not be made out of its group and frees it:
// 0, or STATUS_UNSUCCESSFUL when it is not in the driver's path list.
NTSTATUS GmRemovePathOnMpdInfoAllocFailure(PDsmContext Context, PPathInfo Path);

// Makes a closed path usable again with new device objects: Initializing,
// error bookkeeping cleared, back in its group.  The result of joining the
// group; STATUS_INVALID_PARAMETER, nothing changed, for a path whose state
// may not go to Initializing; STATUS_NOT_FOUND when its group is not the
// driver's.  Passive, no lock held.
NTSTATUS GmReconfigPath(PDsmContext Context, PPathInfo Path, PDEVICE_OBJECT TargetDevice,
                        PDEVICE_OBJECT PortDevice);

// Links the groups of the disk's paths into a ring of alternates (two
// groups: each other's).  Takes the disk's lock and each group's lock in
// turn; the caller holds none of them.
VOID GmSetAlternatePath(PDsmContext Context, PMPDISK Disk);

// ---------------------------------------------------------------------------
// Closed slots and device numbers

// The existing record of a SCSI device (same serial number and address):
// when its slot is marked closed, the mark is cleared and the record
// returns.  NULL when there is none, or when the record is neither marked
// closed nor in its slot (the device is then new).
PPathInfo GmCheckPathExistence(PDsmContext Context, PCSTR SerialNumber, PSCSI_ADDRESS ScsiAddress);

// Removal bookkeeping, after the disk's lock is released: marks the path's
// slot closed in its disk's entry (counted once however often it is
// called) and, when every slot of the disk holds a Closed path, takes the
// disk out of the active list with its device number marked removed.
VOID GmClosePathSlot(PDsmContext Context, PPathInfo Path, BOOLEAN AllPathsClosed);

// A slot's path, or NULL: slots at or above NextPathNumber (or 32) are never
// indexed, and a NULL disk has none.
inline PPathInfo GmSlotPath(const MPDISK* Disk, ULONG Slot) {
    return Disk != NULL && Slot < GM_MAX_PATHS && Slot < Disk->NextPathNumber ? Disk->Paths[Slot] : NULL;
}

// A slot's bit in a mask of slots; 0 for a slot of 32 and above.
inline ULONG GmSlotBit(ULONG Slot) {
    return Slot < GM_MAX_PATHS ? 1u << Slot : 0;
}

// The path's slot, GM_NO_PATH for no path.
inline ULONG GmSlotOf(const PathInfo* Path) {
    return Path != NULL ? Path->PathNumber : GM_NO_PATH;
}

// The path's state as the readers without the disk's lock see it.
inline LONG GmPathState(const PathInfo* Path) {
    return ReadNoFence(&Path->PathState);
}

// The path record behind a DSM identifier, or NULL for anything else.
inline PPathInfo GmPathOfDsmId(PVOID DsmId) {
    auto path = static_cast<PPathInfo>(DsmId);
    return path != NULL && path->HeadMagic == GM_PATH_HEAD_MAGIC ? path : NULL;
}

// The path's SCSI address as one word, as traces and comparisons use it.
inline ULONG GmPathAddressWord(const PathInfo* Path) {
    return (ULONG)Path->PathAddress;
}

// The disk's name for traces, "" for no disk.
inline PCSTR GmDiskName(const MPDISK* Disk) {
    return Disk != NULL ? Disk->MpdName : "";
}

// ---------------------------------------------------------------------------
// Path states and adapter states (pathstate.cpp)

// Moves a path to NewState by compare-exchange: STATUS_SUCCESS (asking for
// the current state changes nothing) or STATUS_INVALID_PARAMETER for a move
// the machine does not allow.  Entering and leaving Open keep the disk's,
// group's and adapter's active counts; leaving Open recomputes the adapter's
// state and reference state under its lock.  After every request that is
// not refused, an adapter left without an Open path has its active I/O
// counters cleared (GmClearAdapterActiveCounters).  The caller may hold the
// driver-wide and the disk's lock, never a group's or an adapter's.
NTSTATUS GmSetPathState(PDsmContext Context, PPathInfo Path, ULONG NewState);

// TRUE when the machine allows the move From -> To (From != To).
BOOLEAN GmPathStateMoveAllowed(ULONG From, ULONG To);

// An adapter's state from its active paths against a path count:
// DD_ADAPTER_STATE_NORMAL when equal, DD_ADAPTER_STATE_FAILED when none is
// active, DD_ADAPTER_STATE_DEGRADED between, GM_ADAPTER_STATE_OVERCOUNT above.
LONG GmComputeAdapterState(LONG ActivePaths, LONG PathCount);

// The processor slot of the adapter the caller adds to.
inline GM_ADAPTER_SLOT* GmAdapterSlot(PadapterInfo Adapter) {
    return &Adapter->Slots[KeGetCurrentProcessorNumber() % GM_PROCESSOR_SLOTS];
}

// The adapter's selections: the base with every processor's additions.
ULONG GmAdapterSelectCount(const adapterInfo* Adapter);

// Takes up to Amount off the adapter's selections, stopping at zero.
VOID GmSubtractAdapterSelects(PadapterInfo Adapter, ULONG Amount);

// The adapter's statistics as one record: the active counters and maxima
// as they are, the totals summed over the processors.
VOID GmAdapterStats(const adapterInfo* Adapter, DD_IO_STATS* Stats);

// After a request: when the adapter has no Open path, its four active I/O
// counters are set to 0.  TRUE when any was not 0.  Takes the adapter's lock.
BOOLEAN GmClearAdapterActiveCounters(PDsmContext Context, PadapterInfo Adapter);

// TRUE when the disk knows its preferred controller and the path leads to
// it: the low byte of the 16-bit group number equals the path's controller
// number.
// Inline: the policies ask it of every path they weigh.
inline BOOLEAN GmIsOnPreferredController(const MPDISK* Disk, const PathInfo* Path) {
    // PreferredController holds the whole 16-bit group number; the path
    // knows only the group's low byte.
    return Disk != NULL && Path != NULL && Disk->PreferredControllerKnown != 0 &&
           (Disk->PreferredController & 0xFF) == (Path->ControllerNumber & 0xFF);
}

// Recounts the disk's Open paths on its preferred controller into
// PreferredPathCount; for when the preferred controller changes.  The caller
// holds the disk's lock.
VOID GmRecountPreferredPaths(PMPDISK Disk);

// TRUE when the path can carry a request: its failover group is in service
// and the path is Open, or Dead while its disk holds no SCSI-2 reservation
// (a dead path is still tried before a request fails).  FALSE for no path
// and for a path without a failover group.
// Any IRQL up to dispatch; reads only.
BOOLEAN GmIsPathUsable(PPathInfo Path);

// 1 when the slot's path may be taken out of service, 0 when not: never under
// Single Path, nor the primary path under Reserve; otherwise while another
// path is Open (on another adapter when RequireOtherAdapter is set), or when
// the path is Dead already.  0 for an empty slot.  Takes no lock.
ULONG GmCanPathGoOffline(PMPDISK Disk, ULONG Slot, BOOLEAN RequireOtherAdapter);

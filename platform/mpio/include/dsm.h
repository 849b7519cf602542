// The multipath framework (MPIO) as a device-specific module sees it: the
// registration block and its entry points, the records passed through them,
// and the MPIO routines a module calls.  On this machine MPIO is a stand-in
// (platform/mpio); the layouts that cross the registration are fixed here and
// checked with static_asserts.
//
// Who calls what, and where:
// - MPIO calls the entry points at PASSIVE_LEVEL for registration, arrival,
//   verification and removal, and at up to DISPATCH_LEVEL on the request road
//   (categorize, path choice, completion, error interpretation).
// - DsmSendDeviceIoControlSynchronous and DsmGetScsiAddress wait: PASSIVE_LEVEL
//   only, no spin lock held.  DsmNotification, DsmGetContextFromSrb and
//   DsmReleaseQueue never wait and may be called at DISPATCH_LEVEL, also from
//   inside an entry point MPIO is running.
#pragma once

#include <ntddk.h>
#include <ntddscsi.h>
#include <ntddstor.h>
#include <srb.h>

// ---------------------------------------------------------------------------
// The registration request, sent (internal) to "\DosDevices\MPIOControl" with
// the DSM_INIT_DATA block as input; MPIO writes its own 8-byte context into
// the first 8 bytes of the output.
#define FILE_DEVICE_MPIO_CONTROL 0x0000736D
#define IOCTL_MPDSM_REGISTER                                                                                 \
    CTL_CODE(FILE_DEVICE_MPIO_CONTROL, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
static_assert(IOCTL_MPDSM_REGISTER == 0x736DC004);

#define MPIO_CONTROL_DEVICE_NAME u"\\Device\\MPIOControl"
#define MPIO_CONTROL_LINK_NAME u"\\DosDevices\\MPIOControl"

// ---------------------------------------------------------------------------
// Records.

// The DSM identifiers of one pseudo-disk: a count, then (8-byte aligned) that
// many identifiers, as the module returned them from DsmInquireDriver.
typedef struct _DSM_IDS {
    ULONG Count;
    PVOID IdList[1];
} DSM_IDS, *PDSM_IDS;
static_assert(offsetof(DSM_IDS, IdList) == 8 && sizeof(DSM_IDS) == 16);

// Called once when a request MPIO sent down a path ends for good (after
// every retry), with the DSM identifier of the path it ended on.
typedef VOID DSM_COMPLETION_ROUTINE(PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PVOID DsmContext);
typedef DSM_COMPLETION_ROUTINE* PDSM_COMPLETION_ROUTINE;

typedef struct _DSM_COMPLETION_INFO {
    PDSM_COMPLETION_ROUTINE DsmCompletionRoutine; // NULL: nothing to call
    PVOID DsmContext;                             // the request's context, handed back to the routine
} DSM_COMPLETION_INFO, *PDSM_COMPLETION_INFO;
static_assert(offsetof(DSM_COMPLETION_INFO, DsmContext) == 8 && sizeof(DSM_COMPLETION_INFO) == 16);

// The controller a path leads to.  Flags of DsmGetControllerInfo: allocate a
// record (MPIO owns it and frees it with ExFreePool) or refresh the State of
// the record passed in.
#define DSM_CNTRL_FLAGS_ALLOCATE 0x00000001
#define DSM_CNTRL_FLAGS_CHECK_STATE 0x00000002

#define CTLR_IDENTIFIER_TYPE_DEFAULT 1
#define CTLR_STATE_ACTIVE 4

typedef struct _CONTROLLER_INFO {
    PDEVICE_OBJECT DeviceObject;
    ULONG IdentifierType;   // 1
    ULONG IdentifierLength; // bytes of ControllerIdentifier in use
    UCHAR ControllerIdentifier[32];
    ULONG State; // CTLR_STATE_*
    ULONG Reserved;
} CONTROLLER_INFO, *PCONTROLLER_INFO;
static_assert(offsetof(CONTROLLER_INFO, IdentifierType) == 8 &&
              offsetof(CONTROLLER_INFO, IdentifierLength) == 12 &&
              offsetof(CONTROLLER_INFO, ControllerIdentifier) == 16 &&
              offsetof(CONTROLLER_INFO, State) == 48 && sizeof(CONTROLLER_INFO) == 56);

// The serial-number copy MPIO names a pseudo-disk after: nonpaged, this many
// bytes, NUL-terminated; MPIO frees it with ExFreePool.
#define DSM_SERIAL_NUMBER_LENGTH 64

// DsmGetVersion's answer.
typedef struct _DSM_MPIO_VERSION {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG ProductBuild;
    ULONG QfeNumber;
} DSM_MPIO_VERSION, *PDSM_MPIO_VERSION;
static_assert(sizeof(DSM_MPIO_VERSION) == 16);

// What DsmCategorizeRequest answers.
#define DSM_BROADCAST 1   // MPIO calls DsmBroadcastSrb
#define DSM_WILL_HANDLE 2 // MPIO calls DsmSrbDeviceControl
#define DSM_PATH_SET 3    // *PathId names the path to send the request down
#define DSM_ERROR 4       // the request fails with *Status

// What DsmInterpretError answers, besides 0: the path's group is given up
// (MPIO calls DsmInvalidatePath with the return value as the error mask); the
// low bits carry a detail, 4 = no path is left for the request.
#define DSM_FATAL_ERROR 0x80000000
#define DSM_FATAL_ERROR_NO_PATH 0x80000004

// DsmNotification types and values.
#define DSM_NOTIFY_THROTTLE_IO 6 // value 0: hold new requests of the pseudo-disk
#define DSM_NOTIFY_RESUME_IO 7   // value 1: let them go again

// The type a module registers as (the multipath module type).
#define DSM_TYPE_MULTIPATH 3

// ---------------------------------------------------------------------------
// Entry points, in the order of the registration block.
typedef NTSTATUS DSM_INQUIRE_DRIVER(PVOID DsmContext, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo,
                                    PSTORAGE_DEVICE_DESCRIPTOR Descriptor,
                                    PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdList, PVOID* DsmIdentifier);
typedef BOOLEAN DSM_COMPARE_DEVICES(PVOID DsmContext, PVOID DsmId1, PVOID DsmId2);
// A new DSM_SERIAL_NUMBER_LENGTH-byte block MPIO frees, or NULL.
typedef PCHAR DSM_GET_SERIAL_NUMBER(PVOID DsmContext, PVOID DsmId);
typedef NTSTATUS DSM_GET_CONTROLLER_INFO(PVOID DsmContext, PVOID DsmId, ULONG Flags,
                                         PCONTROLLER_INFO* ControllerInfo);
typedef NTSTATUS DSM_SET_DEVICE_INFO(PVOID DsmContext, PDEVICE_OBJECT TargetObject, PVOID DsmId,
                                     PVOID* PathId);
typedef BOOLEAN DSM_IS_PATH_ACTIVE(PVOID DsmContext, PVOID PathId, PVOID DsmId);
typedef NTSTATUS DSM_PATH_VERIFY(PVOID DsmContext, PVOID DsmId, PVOID PathId);
typedef NTSTATUS DSM_INVALIDATE_PATH(PVOID DsmContext, ULONG ErrorMask, PVOID PathId, PVOID* NewPathId);
typedef NTSTATUS DSM_MOVE_DEVICE(PVOID DsmContext, PDSM_IDS DsmIds, PVOID MPIOPath, PVOID SuggestedPath,
                                 ULONG Flags);
typedef NTSTATUS DSM_REMOVE_PENDING(PVOID DsmContext, PVOID DsmId);
typedef NTSTATUS DSM_REMOVE_DEVICE(PVOID DsmContext, PVOID DsmId, PVOID PathId);
typedef NTSTATUS DSM_REMOVE_PATH(PVOID DsmContext, PVOID PathId);
typedef NTSTATUS DSM_SRB_DEVICE_CONTROL(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                        PKEVENT Event);
typedef PVOID DSM_LB_GET_PATH(PVOID DsmContext, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PVOID CurrentPath,
                              NTSTATUS* Status);
typedef ULONG DSM_INTERPRET_ERROR(PVOID DsmContext, PVOID DsmId, PSCSI_REQUEST_BLOCK Srb, NTSTATUS* Status,
                                  PBOOLEAN Retry, PULONG RetryInterval);
typedef NTSTATUS DSM_UNLOAD(PVOID DsmContext);
typedef VOID DSM_SET_COMPLETION(PVOID DsmContext, PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                PDSM_COMPLETION_INFO DsmCompletion);
typedef ULONG DSM_CATEGORIZE_REQUEST(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                     PVOID CurrentPath, PVOID* PathId, NTSTATUS* Status);
typedef NTSTATUS DSM_BROADCAST_SRB(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                   PKEVENT Event);

// WMI entry points.
typedef NTSTATUS DSM_QUERY_DATA(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                ULONG InstanceIndex, ULONG InstanceCount, PULONG InstanceLengthArray,
                                ULONG BufferAvail, PUCHAR Buffer, PULONG DataLength);
typedef NTSTATUS DSM_SET_DATA(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                              ULONG InstanceIndex, ULONG BufferSize, PUCHAR Buffer);
typedef NTSTATUS DSM_EXECUTE_METHOD(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                    ULONG InstanceIndex, ULONG MethodId, ULONG InBufferSize,
                                    PULONG OutBufferSize, PUCHAR Buffer);
typedef NTSTATUS DSM_FUNCTION_CONTROL(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                      ULONG Function, BOOLEAN Enable);

// One WMI data block the module serves.
typedef struct _WMIGUIDREGINFO {
    const GUID* Guid;
    ULONG InstanceCount;
    ULONG Flags;
} WMIGUIDREGINFO, *PWMIGUIDREGINFO;
static_assert(offsetof(WMIGUIDREGINFO, InstanceCount) == 8 && sizeof(WMIGUIDREGINFO) == 16);

typedef struct _DSM_WMILIB_CONTEXT {
    ULONG GuidCount;
    PWMIGUIDREGINFO GuidList;
    UNICODE_STRING RegistryPath; // the module's copy; MPIO reads it during registration only
    UNICODE_STRING MofResourceName;
    DSM_QUERY_DATA* QueryWmiDataBlock;
    DSM_SET_DATA* SetWmiDataBlock;
    DSM_EXECUTE_METHOD* ExecuteWmiMethod;
    DSM_FUNCTION_CONTROL* WmiFunctionControl;
} DSM_WMILIB_CONTEXT, *PDSM_WMILIB_CONTEXT;
static_assert(offsetof(DSM_WMILIB_CONTEXT, GuidList) == 8 &&
              offsetof(DSM_WMILIB_CONTEXT, RegistryPath) == 16 &&
              offsetof(DSM_WMILIB_CONTEXT, MofResourceName) == 32 &&
              offsetof(DSM_WMILIB_CONTEXT, QueryWmiDataBlock) == 48 &&
              offsetof(DSM_WMILIB_CONTEXT, SetWmiDataBlock) == 56 &&
              offsetof(DSM_WMILIB_CONTEXT, ExecuteWmiMethod) == 64 &&
              offsetof(DSM_WMILIB_CONTEXT, WmiFunctionControl) == 72 && sizeof(DSM_WMILIB_CONTEXT) == 80);

// ---------------------------------------------------------------------------
// The registration block: 296 bytes, zero-filled by the module before it
// fills it.  MPIO copies it: the module's block may change after the request.
typedef struct _DSM_INIT_DATA {
    ULONG InitDataSize; // sizeof(DSM_INIT_DATA)
    DSM_INQUIRE_DRIVER* DsmInquireDriver;
    DSM_COMPARE_DEVICES* DsmCompareDevices;
    DSM_GET_SERIAL_NUMBER* DsmGetSerialNumber;
    DSM_GET_CONTROLLER_INFO* DsmGetControllerInfo;
    DSM_SET_DEVICE_INFO* DsmSetDeviceInfo;
    DSM_IS_PATH_ACTIVE* DsmIsPathActive;
    DSM_PATH_VERIFY* DsmPathVerify;
    DSM_INVALIDATE_PATH* DsmInvalidatePath;
    DSM_MOVE_DEVICE* DsmMoveDevice;
    DSM_REMOVE_PENDING* DsmRemovePending;
    DSM_REMOVE_DEVICE* DsmRemoveDevice;
    DSM_REMOVE_PATH* DsmRemovePath;
    DSM_SRB_DEVICE_CONTROL* DsmSrbDeviceControl;
    DSM_LB_GET_PATH* DsmLBGetPath;
    DSM_INTERPRET_ERROR* DsmInterpretError;
    DSM_UNLOAD* DsmUnload;
    DSM_SET_COMPLETION* DsmSetCompletion;
    DSM_CATEGORIZE_REQUEST* DsmCategorizeRequest;
    DSM_BROADCAST_SRB* DsmBroadcastSrb;
    DSM_WMILIB_CONTEXT DsmWmiInfo;
    PVOID DsmContext;
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING DisplayName;
    ULONG Reserved;
    ULONG DsmType; // DSM_TYPE_MULTIPATH
    // The module's system version; filled only for an MPIO of version 2 or
    // more, or minor version 18 or more.
    ULONG OsMajorVersion;
    ULONG OsMinorVersion;
    ULONG OsBuildNumber;
    ULONG Reserved2;
} DSM_INIT_DATA, *PDSM_INIT_DATA;
static_assert(
    offsetof(DSM_INIT_DATA, DsmInquireDriver) == 8 && offsetof(DSM_INIT_DATA, DsmCompareDevices) == 16 &&
    offsetof(DSM_INIT_DATA, DsmGetSerialNumber) == 24 &&
    offsetof(DSM_INIT_DATA, DsmGetControllerInfo) == 32 && offsetof(DSM_INIT_DATA, DsmSetDeviceInfo) == 40 &&
    offsetof(DSM_INIT_DATA, DsmIsPathActive) == 48 && offsetof(DSM_INIT_DATA, DsmPathVerify) == 56 &&
    offsetof(DSM_INIT_DATA, DsmInvalidatePath) == 64 && offsetof(DSM_INIT_DATA, DsmMoveDevice) == 72 &&
    offsetof(DSM_INIT_DATA, DsmRemovePending) == 80 && offsetof(DSM_INIT_DATA, DsmRemoveDevice) == 88 &&
    offsetof(DSM_INIT_DATA, DsmRemovePath) == 96 && offsetof(DSM_INIT_DATA, DsmSrbDeviceControl) == 104 &&
    offsetof(DSM_INIT_DATA, DsmLBGetPath) == 112 && offsetof(DSM_INIT_DATA, DsmInterpretError) == 120 &&
    offsetof(DSM_INIT_DATA, DsmUnload) == 128 && offsetof(DSM_INIT_DATA, DsmSetCompletion) == 136 &&
    offsetof(DSM_INIT_DATA, DsmCategorizeRequest) == 144 && offsetof(DSM_INIT_DATA, DsmBroadcastSrb) == 152 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo) == 160 && offsetof(DSM_INIT_DATA, DsmWmiInfo.GuidList) == 168 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo.RegistryPath) == 176 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo.MofResourceName) == 192 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo.QueryWmiDataBlock) == 208 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo.SetWmiDataBlock) == 216 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo.ExecuteWmiMethod) == 224 &&
    offsetof(DSM_INIT_DATA, DsmWmiInfo.WmiFunctionControl) == 232 &&
    offsetof(DSM_INIT_DATA, DsmContext) == 240 && offsetof(DSM_INIT_DATA, DriverObject) == 248 &&
    offsetof(DSM_INIT_DATA, DisplayName) == 256 && offsetof(DSM_INIT_DATA, Reserved) == 272 &&
    offsetof(DSM_INIT_DATA, DsmType) == 276 && offsetof(DSM_INIT_DATA, OsMajorVersion) == 280 &&
    offsetof(DSM_INIT_DATA, OsMinorVersion) == 284 && offsetof(DSM_INIT_DATA, OsBuildNumber) == 288 &&
    offsetof(DSM_INIT_DATA, Reserved2) == 292 && sizeof(DSM_INIT_DATA) == 296);

// ---------------------------------------------------------------------------
// MPIO's routines.

// The version of this MPIO.
NTSTATUS DsmGetVersion(PDSM_MPIO_VERSION MpioVersion);

// Builds a buffered request (internal: IRP_MJ_INTERNAL_DEVICE_CONTROL), sends
// it to TargetDevice, waits for it and fills *IoStatus.  InputBuffer and
// OutputBuffer may be the same buffer.  PASSIVE_LEVEL, no spin lock held.
VOID DsmSendDeviceIoControlSynchronous(ULONG IoControlCode, PDEVICE_OBJECT TargetDevice, PVOID InputBuffer,
                                       PVOID OutputBuffer, ULONG InputBufferLength, ULONG OutputBufferLength,
                                       BOOLEAN InternalDeviceIoControl, PIO_STATUS_BLOCK IoStatus);

// IOCTL_SCSI_GET_ADDRESS to the device.  PASSIVE_LEVEL.
NTSTATUS DsmGetScsiAddress(PDEVICE_OBJECT DeviceObject, PSCSI_ADDRESS ScsiAddress);

// Tells MPIO about the pseudo-disk that DsmId belongs to (DSM_NOTIFY_*).
// *Status receives 0, or a failure for an unknown identifier or type.  Never
// waits; callable at DISPATCH_LEVEL and from inside an entry point.
VOID DsmNotification(PVOID MpioContext, ULONG NotificationType, PVOID DsmId, ULONG Value, NTSTATUS* Status,
                     ULONG Reserved);

// The completion context the module gave (DsmSetCompletion) for the request
// that owns Srb; NULL before DsmSetCompletion, or when it gave none.
PVOID DsmGetContextFromSrb(PSCSI_REQUEST_BLOCK Srb);

// Releases the frozen queue of the path the device leads to
// (SRB_FUNCTION_RELEASE_QUEUE).  Does not wait; DISPATCH_LEVEL at most.
VOID DsmReleaseQueue(PDEVICE_OBJECT TargetDevice);

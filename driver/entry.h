// OstrelDSM: loading, registration with MPIO and unload.
#pragma once

#include "topology.h"

#include <dsm.h>

// The operating-system code: 100 x major + 10 x minor + service-pack major
// (5.1 SP2 is 512, 10.0 is 1000); 500 when the system has no RtlGetVersion.
// Written once at load.
extern ULONG gOSVersion;

// Cluster reservation method: 1 SCSI-2 RESERVE/RELEASE, 2 persistent-
// reservation emulation (the default).  "ReserveMethod" at load; other values
// are ignored.
#define GM_RESERVE_METHOD_SCSI2 1
#define GM_RESERVE_METHOD_SCSI3 2
extern ULONG gReserveMethod;

// The control device and its link.
#define GM_CONTROL_DEVICE_NAME u"\\Device\\Ostrel"
#define GM_CONTROL_LINK_NAME u"\\??\\Ostrel"

// Extension of the control device.
typedef struct _GM_CONTROL_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    volatile LONGLONG OpenCount; // opens not yet closed
    PDsmContext Context;
} GM_CONTROL_EXTENSION, *PGM_CONTROL_EXTENSION;
static_assert(offsetof(GM_CONTROL_EXTENSION, OpenCount) == 8 &&
              offsetof(GM_CONTROL_EXTENSION, Context) == 16);

// The registration block handed to MPIO (zero-filled, then filled at load).
extern DSM_INIT_DATA gGmInitData;

ULONG GmGetOSVersion(VOID);

DRIVER_INITIALIZE DriverEntry;

// MPIO's DsmUnload: stops the driver and frees everything it holds.
DSM_UNLOAD GmUnload;

// Entry points of the registration block and the callbacks set at load.
DSM_INQUIRE_DRIVER GmInquireDevice;
DSM_COMPARE_DEVICES GmCompareDevices;
DSM_GET_SERIAL_NUMBER GmCopySerialNumber;
DSM_GET_CONTROLLER_INFO GmGetControllerInfo;
DSM_SET_DEVICE_INFO GmSetDeviceInfo;
DSM_IS_PATH_ACTIVE GmIsPathActive;
DSM_PATH_VERIFY GmPathVerify;
DSM_INVALIDATE_PATH GmInvalidatePath;
DSM_MOVE_DEVICE GmMoveDevice;
DSM_REMOVE_PENDING GmRemovePending;
DSM_REMOVE_DEVICE GmRemoveDevice;
DSM_REMOVE_PATH GmRemovePathId;
DSM_SRB_DEVICE_CONTROL GmSrbDeviceControl;
DSM_LB_GET_PATH GmGetPath;
DSM_INTERPRET_ERROR GmInterpretError;
DSM_SET_COMPLETION GmSetCompletion;
DSM_CATEGORIZE_REQUEST GmCategorizeRequest;
DSM_BROADCAST_SRB GmBroadcastRequest;
DSM_QUERY_DATA DsmQueryData;
DSM_EXECUTE_METHOD DsmExecuteMethod;
DRIVER_NOTIFICATION_CALLBACK_ROUTINE GmPnPNotifyInterfaceChange;
DRIVER_DISPATCH GmDispatchCreate;
DRIVER_DISPATCH GmDispatchClose;
DRIVER_DISPATCH GmDispatchIoControl;

// The WMI data blocks registered with MPIO, in this order.
#define GM_WMI_GUID_COUNT 8
extern const GUID gGmWmiGuids[GM_WMI_GUID_COUNT];

// OstrelDSM: DriverEntry and GmUnload.  DriverEntry turns the image into a
// module of MPIO: the system version, MPIO's version gate, the control
// device, the driver context, the disk-interface notification, the
// registration with MPIO, the load-time settings, the event log and the
// worker pool.  GmUnload (MPIO's DsmUnload) undoes all of it.  Both run at
// passive level on the system's thread, before MPIO calls any other entry
// point and after it removed every device.
//
// Every step that can fail comes before the registration with MPIO: once MPIO
// holds the entry points nothing may fail the load, since there is no call
// that takes the registration back.  A failed load leaves nothing behind.
#include "entry.h"

#include "control.h"

#include <wdmsec.h>

#include "eventlog.h"
#include "iostats.h"
#include "pathselect.h"
#include "resv_prkey.h"
#include "registry.h"
#include "trace.h"
#include "wmi.h"
#include "worker.h"

ULONG gOSVersion = 0;
ULONG gReserveMethod = GM_RESERVE_METHOD_SCSI3;
DSM_INIT_DATA gGmInitData;

// Pool tag of the registry path copy handed to MPIO with the WMI part.
constexpr ULONG GM_WMI_POOL_TAG = GmMakeTag("XVQW");

const GUID gGmWmiGuids[GM_WMI_GUID_COUNT] = {
    {0xc944053c, 0xc90f, 0x4012, {0xb7, 0x75, 0x1f, 0x1a, 0x26, 0x1d, 0x4b, 0xe4}},
    {0x20a4663b, 0xbf54, 0x4738, {0xb4, 0x03, 0x0c, 0xfc, 0x71, 0xec, 0xfc, 0x90}},
    {0xffcf3f4e, 0xbab6, 0x455c, {0xba, 0x99, 0xd6, 0x0c, 0xfb, 0xc5, 0x88, 0x7d}},
    {0x7b47cbe2, 0x63d0, 0x4e6b, {0xb9, 0x87, 0x4b, 0xfc, 0xbd, 0x6c, 0x36, 0x8e}},
    {0xd14fed0e, 0xbdfb, 0x4615, {0x85, 0x78, 0x35, 0x0c, 0x4c, 0x2b, 0x06, 0xd7}},
    {0xfc777b74, 0x7bcc, 0x47ae, {0xaa, 0x63, 0x59, 0x65, 0x6b, 0xa5, 0x93, 0xfe}},
    {0x875b8871, 0x4889, 0x4114, {0x93, 0xf6, 0xcd, 0x06, 0x4c, 0x00, 0x1c, 0xea}},
    {0x04517f7e, 0x92bb, 0x4ebe, {0xae, 0xd0, 0x54, 0x33, 0x9f, 0xa5, 0xf5, 0x44}},
};

namespace {

// Device class of the control device (its security applies to the class).
constexpr GUID GUID_OSTREL_CONTROL_CLASS = {
    0x6d3c1a52, 0x41e8, 0x4b0f, {0x9a, 0x57, 0x2e, 0x63, 0xc4, 0x8b, 0x11, 0xd0}};

WMIGUIDREGINFO gGmWmiGuidList[GM_WMI_GUID_COUNT];

// The system version read at load, for the registration block.
ULONG gOsMajor;
ULONG gOsMinor;
ULONG gOsBuild;

// The disk-interface notification, held for unload.
PVOID gGmPnPNotificationEntry;

UNICODE_STRING GmString(PCWSTR Text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, Text);
    return string;
}

// The control device and its link: STATUS_UNSUCCESSFUL when either cannot be
// made, with nothing left.
NTSTATUS GmCreateControlDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* Device) {
    UNICODE_STRING deviceName = GmString(GM_CONTROL_DEVICE_NAME);
    UNICODE_STRING linkName = GmString(GM_CONTROL_LINK_NAME);
    PDEVICE_OBJECT device = NULL;
    // Its requests change path states, clear reservations and pass raw
    // commands: only the system and administrators may open it.
    NTSTATUS status = IoCreateDeviceSecure(DriverObject, sizeof(GM_CONTROL_EXTENSION), &deviceName,
                                           FILE_DEVICE_NULL, FILE_DEVICE_SECURE_OPEN, FALSE,
                                           &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, &GUID_OSTREL_CONTROL_CLASS, &device);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d): fail to create OstrelDSM device, status %08x.", __LINE__,
                 status);
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) fail to create Ostrel device.", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) fail to create Ostrel device.", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    auto* extension = static_cast<PGM_CONTROL_EXTENSION>(device->DeviceExtension);
    extension->DeviceObject = device;
    extension->OpenCount = 0;
    extension->Context = NULL;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = GmDispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = GmDispatchClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GmDispatchIoControl;
    *Device = device;
    return STATUS_SUCCESS;
}

VOID GmDeleteControlDevice(PDEVICE_OBJECT Device) {
    UNICODE_STRING linkName = GmString(GM_CONTROL_LINK_NAME);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(Device);
}

// The WMI part of the registration block.  A missing registry path copy is
// not fatal: MPIO then registers the blocks without it.
VOID DsmpWmiInitialize(PDSM_WMILIB_CONTEXT WmiInfo, PUNICODE_STRING RegistryPath) {
    GM_TRACE(DL_IOCTL_TRC, "DsmpWmiInitialize(%d) (RegPath %ws): Entering function.", __LINE__,
             RegistryPath->Buffer);
    for (ULONG i = 0; i < GM_WMI_GUID_COUNT; i++) {
        gGmWmiGuidList[i].Guid = &gGmWmiGuids[i];
        gGmWmiGuidList[i].InstanceCount = 1;
        gGmWmiGuidList[i].Flags = 0;
    }
    WmiInfo->GuidCount = GM_WMI_GUID_COUNT;
    WmiInfo->GuidList = gGmWmiGuidList;
    // A new unique identifier for every load.
    GmWmiInitialize();

    PWCHAR copy = NULL;
    if (RegistryPath->MaximumLength != 0)
        copy = static_cast<PWCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, RegistryPath->MaximumLength, GM_WMI_POOL_TAG));
    if (copy == NULL) {
        GM_TRACE(
            DL_ERR_TRC,
            "DsmpWmiInitialize(%d) (RegPath %ws): Failed to allocate memory for Registry path in WMIInfo.",
            __LINE__, RegistryPath->Buffer);
    } else {
        RtlZeroMemory(copy, RegistryPath->MaximumLength);
        WmiInfo->RegistryPath.Buffer = copy;
        WmiInfo->RegistryPath.Length = 0;
        WmiInfo->RegistryPath.MaximumLength = RegistryPath->MaximumLength;
        RtlCopyUnicodeString(&WmiInfo->RegistryPath, RegistryPath);
    }
    RtlInitUnicodeString(&WmiInfo->MofResourceName, u"MofResourceName");
    WmiInfo->QueryWmiDataBlock = DsmQueryData;
    WmiInfo->SetWmiDataBlock = NULL;
    WmiInfo->ExecuteWmiMethod = DsmExecuteMethod;
    WmiInfo->WmiFunctionControl = NULL;
    GM_TRACE(DL_IOCTL_TRC, "DsmpWmiInitialize(%d) (RegPath %ws): Exiting function.", __LINE__,
             RegistryPath->Buffer);
}

VOID GmFreeWmiRegistryPath(VOID) {
    if (gGmInitData.DsmWmiInfo.RegistryPath.Buffer != NULL)
        ExFreePoolWithTag(gGmInitData.DsmWmiInfo.RegistryPath.Buffer, GM_WMI_POOL_TAG);
    gGmInitData.DsmWmiInfo.RegistryPath.Buffer = NULL;
    gGmInitData.DsmWmiInfo.RegistryPath.Length = 0;
    gGmInitData.DsmWmiInfo.RegistryPath.MaximumLength = 0;
}

VOID GmFillInitData(PDRIVER_OBJECT DriverObject, PDsmContext Context, PUNICODE_STRING RegistryPath) {
    gGmInitData.InitDataSize = sizeof(DSM_INIT_DATA);
    gGmInitData.DsmInquireDriver = GmInquireDevice;
    gGmInitData.DsmCompareDevices = GmCompareDevices;
    gGmInitData.DsmGetSerialNumber = GmCopySerialNumber;
    gGmInitData.DsmGetControllerInfo = GmGetControllerInfo;
    gGmInitData.DsmSetDeviceInfo = GmSetDeviceInfo;
    gGmInitData.DsmIsPathActive = GmIsPathActive;
    gGmInitData.DsmPathVerify = GmPathVerify;
    gGmInitData.DsmInvalidatePath = GmInvalidatePath;
    gGmInitData.DsmMoveDevice = GmMoveDevice;
    gGmInitData.DsmRemovePending = GmRemovePending;
    gGmInitData.DsmRemoveDevice = GmRemoveDevice;
    gGmInitData.DsmRemovePath = GmRemovePathId;
    gGmInitData.DsmSrbDeviceControl = GmSrbDeviceControl;
    gGmInitData.DsmLBGetPath = GmGetPath;
    gGmInitData.DsmInterpretError = GmInterpretError;
    gGmInitData.DsmUnload = GmUnload;
    gGmInitData.DsmSetCompletion = GmSetCompletion;
    gGmInitData.DsmCategorizeRequest = GmCategorizeRequest;
    gGmInitData.DsmBroadcastSrb = GmBroadcastRequest;
    DsmpWmiInitialize(&gGmInitData.DsmWmiInfo, RegistryPath);
    gGmInitData.DsmContext = Context;
    gGmInitData.DriverObject = DriverObject;
    RtlInitUnicodeString(&gGmInitData.DisplayName, u"KORVAL OstrelDSM");
    gGmInitData.Reserved = 0;
    gGmInitData.DsmType = DSM_TYPE_MULTIPATH;
}

// A NUL-terminated copy of the service path, two bytes longer than its
// maximum length and zeroed throughout; the registry routines read it.
NTSTATUS GmCopyRegistryPath(PDsmContext Context, PUNICODE_STRING RegistryPath) {
    const ULONG size = (ULONG)RegistryPath->MaximumLength + sizeof(WCHAR);
    auto* buffer = static_cast<PWCHAR>(GmAllocateNonPaged(size));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    Context->RegistryPath.Buffer = buffer;
    Context->RegistryPath.Length = 0;
    Context->RegistryPath.MaximumLength = RegistryPath->MaximumLength;
    RtlCopyUnicodeString(&Context->RegistryPath, RegistryPath);
    return STATUS_SUCCESS;
}

// Sends the registration block to MPIO's control device; MPIO answers with
// its own context in the block's first 8 bytes.
NTSTATUS GmRegisterWithMpio(PDsmContext Context) {
    UNICODE_STRING mpioName = GmString(MPIO_CONTROL_LINK_NAME);
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT mpio = NULL;
    NTSTATUS status = IoGetDeviceObjectPointer(&mpioName, FILE_READ_ATTRIBUTES, &file, &mpio);
    if (!NT_SUCCESS(status))
        return status;
    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, mpio, &gGmInitData, &gGmInitData,
                                      sizeof(DSM_INIT_DATA), sizeof(PVOID), TRUE, &ioStatus);
    ObDereferenceObject(file);
    if (!NT_SUCCESS(ioStatus.Status))
        return ioStatus.Status;
    RtlCopyMemory(&Context->MpioContext, &gGmInitData, sizeof(PVOID));
    return STATUS_SUCCESS;
}

// Undoes a load that failed before MPIO held the entry points.
VOID GmUndoLoad(PDEVICE_OBJECT ControlDevice, PDsmContext Context) {
    if (gGmPnPNotificationEntry != NULL) {
        IoUnregisterPlugPlayNotificationEx(gGmPnPNotificationEntry);
        gGmPnPNotificationEntry = NULL;
    }
    GmFreeWmiRegistryPath();
    if (Context != NULL) {
        gGmServiceKeyPath = NULL;
        GmFreeDsmContext(Context);
    }
    if (ControlDevice != NULL)
        GmDeleteControlDevice(ControlDevice);
}

} // namespace

ULONG GmGetOSVersion(VOID) {
    UNICODE_STRING name = GmString(u"RtlGetVersion");
    auto* getVersion = reinterpret_cast<RTL_GET_VERSION*>(MmGetSystemRoutineAddress(&name));
    gOsMajor = gOsMinor = gOsBuild = 0;
    if (getVersion == NULL)
        return 500;
    RTL_OSVERSIONINFOEXW info;
    RtlZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    if (!NT_SUCCESS(getVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info))))
        return 500;
    gOsMajor = info.dwMajorVersion;
    gOsMinor = info.dwMinorVersion;
    gOsBuild = info.dwBuildNumber;
    return 100 * info.dwMajorVersion + 10 * info.dwMinorVersion + info.wServicePackMajor;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // A fresh image starts from these; a reload in the same process must too.
    gReserveMethod = GM_RESERVE_METHOD_SCSI3;
    WriteNoFence(&gGmLoadBalanceSeed, GM_LOAD_BALANCE_SEED);
    WriteNoFence(&gGmPerfCollection, 0);
    WriteNoFence(&gGmPerfDevice, GM_PERF_DEVICE_NONE);
    gOSVersion = GmGetOSVersion();
    // The load-time line: log readers find each load of the driver by it.
    GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d): Target OS Version %d.", __LINE__, gOSVersion);

    DSM_MPIO_VERSION version = {};
    if (!NT_SUCCESS(DsmGetVersion(&version))) {
        GM_TRACE(DL_LOAD_ERR, "DriverEntry(%d) MPIO version unknown - OstrelDSM exiting.", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d): MPIO version %d.%d.%d.%d", __LINE__, version.MajorVersion,
             version.MinorVersion, version.ProductBuild, version.QfeNumber);
    RtlZeroMemory(&gGmInitData, sizeof(gGmInitData));

    if (version.MajorVersion <= 1 && version.MinorVersion == 0 && version.ProductBuild <= 7 &&
        version.QfeNumber == 0) {
        GM_TRACE(DL_LOAD_ERR, "DriverEntry(%d) MPIO version not supported - OstrelDSM exiting.", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    if (version.MajorVersion >= 2 || version.MinorVersion >= 18) {
        gGmInitData.OsMajorVersion = gOsMajor;
        gGmInitData.OsMinorVersion = gOsMinor;
        gGmInitData.OsBuildNumber = gOsBuild;
        gGmInitData.Reserved2 = 0;
    }
    GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) Setting DSM type to %d.", __LINE__, DSM_TYPE_MULTIPATH);

    // Before the first device exists, so its traces follow the mask.
    GmReadTraceMask(RegistryPath);

    PDEVICE_OBJECT controlDevice = NULL;
    if (!NT_SUCCESS(GmCreateControlDevice(DriverObject, &controlDevice)))
        return STATUS_UNSUCCESSFUL;

    PDsmContext context = NULL;
    if (!NT_SUCCESS(GmCreateDsmContext(DriverObject, &context))) {
        GmUndoLoad(controlDevice, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    GmFillInitData(DriverObject, context, RegistryPath);

    if (!NT_SUCCESS(GmCopyRegistryPath(context, RegistryPath))) {
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) fail to allocate memory.", __LINE__);
        GmUndoLoad(controlDevice, context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    gGmServiceKeyPath = context->RegistryPath.Buffer;
    context->DriverObject = DriverObject;
    context->ControlDevice = controlDevice;
    static_cast<PGM_CONTROL_EXTENSION>(controlDevice->DeviceExtension)->Context = context;

    // Before MPIO: a notification that cannot be registered still fails a
    // load that MPIO knows nothing of.
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(&GUID_DEVINTERFACE_DISK), DriverObject, GmPnPNotifyInterfaceChange, context,
        &gGmPnPNotificationEntry);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) Register PnPNotifiction failed: %x.", __LINE__, status);
        gGmPnPNotificationEntry = NULL;
        GmUndoLoad(controlDevice, context);
        return status;
    }

    if (!NT_SUCCESS(GmRegisterWithMpio(context))) {
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) fail to register to MPIO.", __LINE__);
        GmUndoLoad(controlDevice, context);
        return STATUS_UNSUCCESSFUL;
    }

    // From here on nothing fails the load.
    ULONG reserveMethod = 0;
    if (NT_SUCCESS(GmRegGetDword(context->RegistryPath.Buffer, u"ReserveMethod", &reserveMethod)) &&
        (reserveMethod == GM_RESERVE_METHOD_SCSI2 || reserveMethod == GM_RESERVE_METHOD_SCSI3)) {
        gReserveMethod = reserveMethod;
        GM_TRACE(DL_LOAD_TRC, "Set global reserve method to %d.", gReserveMethod);
    }

    if (!NT_SUCCESS(GmCreateEventLogContext(context)))
        GM_TRACE(DL_LOAD_ERR, "OstrelDSM(%d) Event log initialization.", __LINE__);

    GmGetPRKey(context);

    // Threads that did start serve the queue; the load goes on without the rest.
    GmInitializeThreadQueue();

    GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) OstrelDSM driver loading %s.", __LINE__, "succeeded");

    gT2Delay = GM_T2_DELAY_DEFAULT;
    if (NT_SUCCESS(GmReadT2Delay(context->RegistryPath.Buffer))) {
        GM_TRACE(DL_LOAD_ERR, "DriverEntry(%d) gT2Delay %d set successful.", __LINE__, gT2Delay);
    } else {
        gT2Delay = GM_T2_DELAY_DEFAULT;
        GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) gT2Delay %d set default.", __LINE__, gT2Delay);
    }

    if (!NT_SUCCESS(GmReadTraceFlag(context->RegistryPath.Buffer)))
        GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) custom trace flags not set.", __LINE__);
    if (GmTraceOn(DL_CFG_TRC))
        GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) Config trace ON.\n", __LINE__);
    if (GmTraceOn(DL_IO_TRC))
        GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) IO trace ON.\n", __LINE__);
    if (GmTraceOn(DL_IOCTL_TRC))
        GM_TRACE(DL_LOAD_TRC, "DriverEntry(%d) Ioctl trace ON.\n", __LINE__);
    return STATUS_SUCCESS;
}

NTSTATUS GmUnload(PVOID Context) {
    auto context = static_cast<PDsmContext>(Context);
    // First, so that no interface callback can start on a context being freed.
    if (gGmPnPNotificationEntry != NULL) {
        IoUnregisterPlugPlayNotificationEx(gGmPnPNotificationEntry);
        gGmPnPNotificationEntry = NULL;
    }
    GmStopThreadQueue();
    GmFreeWmiRegistryPath();
    GmFreeEventLogContext(context);
    GmDeleteControlDevice(context->ControlDevice);
    GM_TRACE(DL_LOAD_TRC, "OstrelDSM(%d): OstrelDSM device deleted.", __LINE__);
    gGmServiceKeyPath = NULL;
    GmFreeDsmContext(context);
    GM_TRACE(DL_LOAD_TRC, "OstrelDSM(%d): Driver unloaded.", __LINE__);
    return STATUS_SUCCESS;
}

namespace {

// Create and close only count the opens; the requests come through device
// control.
NTSTATUS GmpCountControlOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp, LONGLONG Change) {
    auto* extension = static_cast<PGM_CONTROL_EXTENSION>(DeviceObject->DeviceExtension);
    InterlockedExchangeAdd64(&extension->OpenCount, Change);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS GmDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    GM_TRACE(DL_IOCTL_TRC, "GmDispatchCreate.");
    return GmpCountControlOpen(DeviceObject, Irp, 1);
}

NTSTATUS GmDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    GM_TRACE(DL_IOCTL_TRC, "GmDispatchClose.");
    return GmpCountControlOpen(DeviceObject, Irp, -1);
}

// OstrelDSM: the disk-interface arrival callback.  When Windows creates the
// disk device of one of our multipath disks, the disk learns its Windows disk
// number: its NT name and every path's name are rewritten with it.
//
// The callback runs at passive level on the PnP system thread (or, for the
// disks present at load, on the loading thread).  It sends two requests down
// the new disk's stack and waits for them, so it holds no lock while it does.
//
// Every disk stack in the system gets PS_WINDOWS_GET_LUN_ID, and any driver
// below may answer it with any Information value.  The value is therefore
// only a key: it names one of our disks when it equals a record of the
// device-number table, and nothing is read through it before that.
#include <wdmguid.h>

#include "entry.h"
#include "eventlog.h"
#include "trace.h"

namespace {

// The disk record whose address a disk stack answered, when it is one of
// ours: every disk ever made keeps its table entry until unload, so a record
// found there stays valid after the lock is released.  NULL otherwise.
PMPDISK GmpFindOwnDisk(PDsmContext Context, ULONG_PTR Answer) {
    if (Answer == 0)
        return NULL;
    PMPDISK found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PDeviceNumberTable table = Context->DeviceNumbers;
    const ULONG count =
        table->NextDeviceNumber < GM_MAX_DEVICE_NUMBERS ? table->NextDeviceNumber : GM_MAX_DEVICE_NUMBERS;
    for (ULONG number = 0; number < count && found == NULL; number++) {
        PMPDISK disk = table->Entries[number].Disk;
        if (disk != NULL && (ULONG_PTR)disk == Answer && disk->HeadMagic == GM_MPDISK_HEAD_MAGIC)
            found = disk;
    }
    KeReleaseSpinLock(&Context->Lock, irql);
    return found;
}

BOOLEAN GmpDiskNumberKnown(PMPDISK Disk) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    const BOOLEAN known = Disk->DiskNumberKnown != 0;
    KeReleaseSpinLock(&Disk->Lock, irql);
    return known;
}

// Records the Windows disk number in the disk and its paths' names.  FALSE
// when another arrival recorded one first.
BOOLEAN GmpSetDiskNumber(PMPDISK Disk, ULONG DiskNumber) {
    KIRQL irql;
    KeAcquireSpinLock(&Disk->Lock, &irql);
    if (Disk->DiskNumberKnown) {
        KeReleaseSpinLock(&Disk->Lock, irql);
        return FALSE;
    }
    Disk->DiskNumberKnown = 1;
    Disk->DiskNumber = DiskNumber;
    RtlStringCbPrintfA(Disk->NtName, sizeof(Disk->NtName), "\\Device\\Harddisk%d\\DR%d", DiskNumber, 0);
    const ULONG slots = Disk->NextPathNumber < GM_MAX_PATHS ? Disk->NextPathNumber : GM_MAX_PATHS;
    for (ULONG slot = 0; slot < slots; slot++) {
        PPathInfo path = Disk->Paths[slot];
        if (path != NULL)
            RtlStringCbPrintfA(path->PathName, sizeof(path->PathName), "Disk%d Part0", DiskNumber);
    }
    KeReleaseSpinLock(&Disk->Lock, irql);
    return TRUE;
}

// Steps after the disk device is open; the caller releases its file object.
VOID GmpLearnDiskNumber(PDsmContext Context, PDEVICE_OBJECT Device) {
    IO_STATUS_BLOCK ioStatus = {};
    DsmSendDeviceIoControlSynchronous(PS_WINDOWS_GET_LUN_ID, Device, NULL, NULL, 0, 0, FALSE, &ioStatus);
    if (!NT_SUCCESS(ioStatus.Status)) {
        GM_TRACE(DL_CFG_TRC, "GmPnPNotifyInterfaceChange(%d) Failure for PS_WINDOWS_GET_LUN_ID, status %08x.",
                 __LINE__, ioStatus.Status);
        return;
    }
    PMPDISK disk = GmpFindOwnDisk(Context, ioStatus.Information);
    if (disk == NULL) {
        GM_TRACE(DL_CFG_TRC, "GmPnPNotifyInterfaceChange(%d) Fail to get mpdInfo, status %08x.", __LINE__,
                 ioStatus.Status);
        return;
    }
    if (GmpDiskNumberKnown(disk))
        return;

    STORAGE_DEVICE_NUMBER number = {};
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_GET_DEVICE_NUMBER, Device, NULL, &number, 0,
                                      sizeof(number), FALSE, &ioStatus);
    NTSTATUS status = ioStatus.Status;
    // A short answer leaves the number unwritten: not an answer.
    if (NT_SUCCESS(status) && ioStatus.Information < sizeof(number))
        status = STATUS_DEVICE_DATA_ERROR;
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_TRC, "GmPnPNotifyInterfaceChange(%d) %s, fail to get device number, status %08x.",
                 __LINE__, disk->MpdName, status);
        return;
    }

    if (!GmpSetDiskNumber(disk, number.DeviceNumber))
        return;
    const ULONG dump[1] = {0};
    GmEventLog(Context, MSG_MPDISK_DISK_NUMBER, disk, number.DeviceNumber, dump, __LINE__, NULL);
    GM_TRACE(DL_CFG_TRC, "GmPnPNotifyInterfaceChange(%d) %s, disk number %d.", __LINE__, disk->MpdName,
             number.DeviceNumber);
}

} // namespace

NTSTATUS GmPnPNotifyInterfaceChange(PVOID NotificationStructure, PVOID Context) {
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(NotificationStructure);
    auto* context = static_cast<PDsmContext>(Context);
    if (!IsEqualGUID(notification->InterfaceClassGuid, GUID_DEVINTERFACE_DISK)) {
        GM_TRACE(DL_CFG_ERR, "GmPnPNotifyInterfaceChange(%d) Bad interfaceClassGuid.", __LINE__);
        return STATUS_SUCCESS;
    }
    if (!IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL))
        return STATUS_SUCCESS;

    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status =
        IoGetDeviceObjectPointer(notification->SymbolicLinkName, FILE_ALL_ACCESS, &file, &device);
    if (!NT_SUCCESS(status)) {
        GM_TRACE(DL_CFG_ERR, "GmPnPNotifyInterfaceChange(%d) Fail to get device object, status %08x.",
                 __LINE__, status);
        return status;
    }
    GmpLearnDiskNumber(context, device);
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

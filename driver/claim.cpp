// OstrelDSM: claiming and identification.
// Placeholder: each entry point refuses until its work is built.
#include "entry.h"

NTSTATUS GmInquireDevice(PVOID, PDEVICE_OBJECT, PDEVICE_OBJECT, PSTORAGE_DEVICE_DESCRIPTOR,
                         PSTORAGE_DEVICE_ID_DESCRIPTOR, PVOID* DsmIdentifier) {
    *DsmIdentifier = NULL;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN GmCompareDevices(PVOID, PVOID, PVOID) {
    return FALSE;
}

PCHAR GmCopySerialNumber(PVOID, PVOID) {
    return NULL;
}

NTSTATUS GmSetDeviceInfo(PVOID, PDEVICE_OBJECT, PVOID, PVOID* PathId) {
    *PathId = NULL;
    return STATUS_NOT_SUPPORTED;
}

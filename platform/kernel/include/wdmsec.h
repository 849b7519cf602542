// Devices created with a security descriptor.  The descriptor is recorded on
// the device; the machine enforces it where user-mode programs open devices.
#pragma once

#include "ntddk.h"

// System and Administrators: all access; nobody else.
inline const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL_ADM_ALL = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
// System: all access; nobody else.
inline const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)");

// As IoCreateDevice; DefaultSDDLString must be a DACL ("D:P(A;;rights;;;SID)...").
// A malformed descriptor gives STATUS_INVALID_PARAMETER.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
                              BOOLEAN Exclusive, PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject);

// OstrelDSM: array controller ownership and asymmetric access.  Which
// target port group (controller) each path leads to, and which group the
// array reports as active/optimized for each disk.
#pragma once

#include "topology.h"

// The path's asymmetric-access mode (TPGS of the standard INQUIRY data) and,
// when it has one, the low bytes of its relative target port and target port
// group identifiers: the first binary, port-associated identifier of each
// type in the device-id descriptor.  Outputs are 0 when absent.
// InquiryLength is the number of valid INQUIRY bytes (fewer than 6: mode 0);
// IdDescriptor may be NULL.  Only identifiers that lie whole inside the
// descriptor's Size are read, and one shorter than 4 data bytes gives
// nothing.  Passive level, no lock held.
VOID GmGetTargetPortInfo(PDsmContext Context, PPathInfo Path, const UCHAR* InquiryData, ULONG InquiryLength,
                         PSTORAGE_DEVICE_ID_DESCRIPTOR IdDescriptor, PULONG RelativeTargetPort,
                         PULONG TargetPortGroup, PULONG AluaMode);

// Reads the path's target port groups with REPORT TARGET PORT GROUPS (after
// a 50 ms pause) and updates its disk's preferred controller, recounting the
// disk's preferred paths when it changes: STATUS_SUCCESS, the request's
// failure status, STATUS_IO_DEVICE_ERROR for a bad SCSI status,
// STATUS_INSUFFICIENT_RESOURCES, or STATUS_NO_SUCH_DEVICE for a path without
// a disk or a device.  A failure leaves the disk as it was.  A path whose
// AluaMode is 0 sends nothing and succeeds.  Reports are read up to 64 KiB.
// Passive level, no lock held.
NTSTATUS GmConfigReportTargetGroup(PDsmContext Context, PPathInfo Path);

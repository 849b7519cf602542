// OstrelDSM: array controller ownership and asymmetric access.  Which
// target port group (controller) each path leads to, and which group the
// array reports as active/optimized for each disk.
#pragma once

#include "topology.h"

// The path's asymmetric-access mode (TPGS of the standard INQUIRY data) and,
// when it has one, the low bytes of its relative target port and target port
// group identifiers from the device-id descriptor.  Outputs are 0 when
// absent.  InquiryLength is the number of valid INQUIRY bytes; IdDescriptor
// may be NULL.  Passive level, no lock held.
VOID GmGetTargetPortInfo(PDsmContext Context, PPathInfo Path, const UCHAR* InquiryData, ULONG InquiryLength,
                         PSTORAGE_DEVICE_ID_DESCRIPTOR IdDescriptor, PULONG RelativeTargetPort,
                         PULONG TargetPortGroup, PULONG AluaMode);

// Reads the path's target port groups with REPORT TARGET PORT GROUPS and
// updates its disk's preferred controller: STATUS_SUCCESS, the request's
// failure status, STATUS_IO_DEVICE_ERROR for a bad SCSI status, or
// STATUS_INSUFFICIENT_RESOURCES.  A failure leaves the disk as it was.
// Passive level, no lock held.
NTSTATUS GmConfigReportTargetGroup(PDsmContext Context, PPathInfo Path);

// OstrelDSM: the control device's requests.  The user-mode programs of the
// system reach the driver only here: buffered device-control requests of
// the device type DD_DEVICE_TYPE, each carrying one record of the catalogue
// (common/ddioctl.h) in the system buffer, which holds the reply as well.
//
// Requests arrive in the callers' threads at passive level, several at a
// time.  A disk a request names (GmLookupRequestDisk) stays usable without a
// reference because disk records live until unload, and unload waits for
// requests in flight.
#pragma once

#include "topology.h"

// The performance device (DD_IOC_SET_PERF_DEVICE): the disk whose per-path
// counters DD_IOC_GET_PERF_COUNTERS reports.  255 at load.
constexpr LONG GM_PERF_DEVICE_NONE = 255;
extern volatile LONG gGmPerfDevice;

// DD_IOC_CLEAR_COUNTERS: the error counts (with DD_CLEAR_SELECT_COUNTS the
// select counts too) of the paths of the disks first to last, taken off
// their adapters' counts.  The range is clamped to the numbers ever given.
VOID GmClearCounters(PDsmContext Context, DD_CLEAR_COUNTERS* Request);

// Every request of device type DD_DEVICE_TYPE that is not the host agent's.
// Buffer is the system buffer; the lengths are checked by the caller.
NTSTATUS GmIoControl(PDsmContext Context, ULONG IoControlCode, ULONG InputLength, ULONG OutputLength,
                     PVOID Buffer);

// The host agent's requests: DD_IOC_QVXSRV_STARTUP, the event registrations
// and the pass-through.
NTSTATUS GmOstrelsrvHandler(PDsmContext Context, PIRP Irp);

// The record length each request needs in its input and output: the
// catalogue's record size, with the host agent's own rules.  FALSE when the
// lengths do not fit.  Exposed for the tests of the length table.
BOOLEAN GmRequestLengthsFit(ULONG IoControlCode, ULONG InputLength, ULONG OutputLength);

// What the I/O manager's sources share: the namespace and device records
// (io_namespace.cpp), the IRP helpers the open and close paths use
// (io_irp.cpp), and the PnP side of device deletion (io_pnp.cpp).  Only the
// stand-in's own sources include this header.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core.h"
#include "wdmsec.h"

namespace simk::detail {

// The I/O manager's record of a device, behind DeviceObjectExtension.
struct DevicePrivate {
    ULONG magic;
    std::u16string name; // as created; "" for an unnamed device
    std::u16string sddl; // "" unless created by IoCreateDeviceSecure
    bool deleted = false;
    PDEVICE_OBJECT attachedTo = nullptr; // the device below, when attached
    ULONG extensionSize = 0;
};

// The loader's record of a driver, behind DriverSection.
struct DriverPrivate {
    std::u16string service;    // "OstrelDSM"
    std::u16string driverName; // "\Driver\OstrelDSM"
    DRIVER_EXTENSION extension;
    size_t notifications = 0; // PnP registrations not yet undone
};

// One mutex guards the namespace, every device's links (attachment, the
// driver's device list, the private records) and the PnP registrations and
// interfaces.  Callbacks into drivers never run under it.
std::mutex& IoMutex();

using Lock = std::unique_lock<std::mutex>;
// Releases the lock, then stops the machine, so a verifier handler may call
// back into the I/O manager.
[[noreturn]] void FailUnlocked(Lock& lock, const std::string& message);

// The record of a live device object, or NULL.  The caller holds IoMutex().
DevicePrivate* DeviceRecordLocked(PDEVICE_OBJECT device);
// The live device objects (not yet freed) by address, for VerifyDevice on
// every IoCallDriver: looked up without a lock and without writing
// anything, so requests on any devices never meet there.  Changed under
// IoMutex() together with the I/O manager's set of devices.
extern constinit AddressMap<DEVICE_OBJECT> liveDevices;
[[noreturn]] void FailNotADevice(PDEVICE_OBJECT device, const char* routine);
// Fails with a message naming `routine` unless `device` is a live device
// object.
inline void VerifyDevice(PDEVICE_OBJECT device, const char* routine) {
    if (liveDevices.Find(device) != device)
        FailNotADevice(device, routine);
}
void VerifyDriver(PDRIVER_OBJECT driver, const char* routine);
// Text for messages: "device '\Device\X' (driver Y)" or "unnamed device 0x...".
std::string DescribeDevice(PDEVICE_OBJECT device);
std::string Narrow(const std::u16string& text);

// True (and the status to fail with) when an injected fault is due.
bool TakeIoFault(simk::IoFault which, NTSTATUS* status);

// A routine that may run at DISPATCH_LEVEL but not above.
[[noreturn]] void FailAboveDispatch(const char* routine, KIRQL irql);
inline void VerifyAtMostDispatch(const char* routine) {
    KIRQL irql = Self().irql;
    if (irql > DISPATCH_LEVEL)
        FailAboveDispatch(routine, irql);
}

// Namespace (io_namespace.cpp), caller holds IoMutex().  Names are full
// paths; "\DosDevices\" and "\GLOBAL??\" stand for "\??\".
enum class NameKind { Device, Link, Driver, Event };
struct NameEntry {
    NameKind kind;
    std::u16string name;   // canonical spelling, as created
    PVOID object;          // device, driver or event object; NULL for a link
    std::u16string target; // a link's target, canonical
};
// The canonical form of a name, or "" (and *status) when it is malformed.
std::u16string CanonicalName(PCUNICODE_STRING name, NTSTATUS* status);
std::u16string CanonicalName(const std::u16string& name, NTSTATUS* status);
NTSTATUS InsertNameLocked(const NameEntry& entry);
bool RemoveNameLocked(const std::u16string& canonical);
const NameEntry* FindNameLocked(const std::u16string& canonical);

// Interfaces of a device about to be deleted are disabled, with removal
// notifications (io_pnp.cpp).  Caller holds IoMutex().
void DisableInterfacesOfLocked(PDEVICE_OBJECT device);
// Registrations, interfaces and queued notifications, for IoLeakReport.
std::string PnpLeakReportLocked();
void ResetPnpLocked();

// IRPs the I/O manager sends itself (io_irp.cpp).  Sends a request with
// one stack location filled by `fill` to the device and waits for it.
// mustSucceed: memory comes from outside the pool, so injected pool faults
// cannot stop a close.
NTSTATUS SendSynchronousRequest(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT fileObject,
                                void (*fill)(PIO_STACK_LOCATION stack, PVOID context), PVOID context,
                                bool mustSucceed, KPROCESSOR_MODE requestorMode);
std::string IrpLeakReport();
void ResetIrps();

// Error log (io_errorlog.cpp).
std::string ErrorLogLeakReport();
void ResetErrorLog();

// Reset at Start(): the I/O manager forgets what an earlier run left.
void ResetIo();

} // namespace simk::detail

// Control of the kernel stand-in, for the machine (simhost) and for tests.
// Nothing of the driver includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ntddk.h"

namespace simk {

// ---------------------------------------------------------------------------
// Life cycle.  Start() boots the stand-in: the clock, the DPC thread and the
// verifier.  Stop() requires every system thread to have ended; it stops the
// DPC thread and forgets timers and handles.  A test fixture calls Start() in
// SetUp and Stop() in TearDown.
enum class ClockMode { Virtual, Real };
struct Config {
    ClockMode clock = ClockMode::Virtual;
    // Virtual clock start, as system time (100 ns since 1601).
    LONGLONG virtualStart = 134138954450000000LL; // 2026-01-26 10:04:05 UTC
    // Local time = system time + offset (100 ns).  Real clock: ignored, the
    // machine's time zone is used.
    LONGLONG localOffset = 0;
};
void Start(const Config& config = Config());
void Stop();
bool Running();

// ---------------------------------------------------------------------------
// Virtual clock.  Advance() moves time forward deadline by deadline: at each
// due timer or timed wait it sets the clock, fires it, and settles before it
// goes on, so work a DPC schedules inside the interval also runs.
LONGLONG Now(); // system time
ClockMode Clock();
void Advance(LONGLONG hundredNanoseconds);
inline void AdvanceMs(LONGLONG ms) {
    Advance(ms * 10000);
}
// Virtual clock: advances to the earliest due timer or timed wait and fires
// it, as Advance does.  False, and nothing moves, on the real clock or when
// nothing is due at all.
bool AdvanceToNextDeadline();
// Returns once no DPC is queued or running and every stand-in thread is
// blocked in a kernel wait (or has ended).  Work other components run on
// threads of their own counts when they bracket it with BusyBegin/BusyEnd.
void Settle();
void BusyBegin();
void BusyEnd();

// ---------------------------------------------------------------------------
// Verifier.  A broken rule calls the handler with a message; the default
// handler prints "*** VERIFIER: <message>" on stderr and aborts, as a bug
// check stops a machine.  Tests of the verifier itself use death tests.
using VerifierHandler = std::function<void(const std::string& message)>;
void SetVerifierHandler(VerifierHandler handler); // empty: the default
[[noreturn]] void VerifierFailure(const std::string& message);

// ---------------------------------------------------------------------------
// Pool ledger and fault injection.
struct TagUsage {
    ULONG tag;
    std::string tagText; // the four characters as a debugger shows them
    size_t allocations;
    size_t bytes;
};
std::vector<TagUsage> LivePool();           // live allocations, by tag
size_t LiveAllocations(ULONG tag);          // of one tag
std::string LeakReport();                   // "" when nothing is live
void FailNthAllocation(ULONG tag, ULONG n); // the n-th (1-based) allocation of tag from now fails
void FailNextAllocations(ULONG count);      // the next count allocations of any tag fail
void ClearAllocationFaults();
size_t InjectedFailures(); // allocations failed on purpose since Start()

// ---------------------------------------------------------------------------
// Threads.
size_t LiveSystemThreads();
// The n-th (1-based) PsCreateSystemThread from now fails with `status` and
// makes no thread; nth 0 clears it.
void FailThreadCreation(ULONG nth, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
KPRIORITY ThreadPriority(PKTHREAD thread);

// ---------------------------------------------------------------------------
// System version, as RtlGetVersion reports it (10.0, build 17763, no service
// pack after Start()); `hasRtlGetVersion` false makes MmGetSystemRoutineAddress
// answer NULL for "RtlGetVersion", as an old system would.
struct SystemVersion {
    ULONG major = 10;
    ULONG minor = 0;
    ULONG build = 17763;
    USHORT servicePackMajor = 0;
    USHORT servicePackMinor = 0;
    bool hasRtlGetVersion = true;
};
void SetSystemVersion(const SystemVersion& version);

// ---------------------------------------------------------------------------
// Debugger output: every DbgPrint is kept; echoed to stderr when the
// environment variable OSTREL_DBGPRINT is set.
std::string TakeDbgPrint(); // returns and forgets what was printed

// ---------------------------------------------------------------------------
// Registry hive: kept under <machine root>/registry.  The machine root is the
// directory named by OSTREL_MACHINE, "/var/tmp/ostrel" when it is unset.
std::string MachineRoot();
void SetMachineRoot(const std::string& path); // for tests; overrides the environment
// The next `count` registry writes fail with `status`.
void FailRegistryWrites(ULONG count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);

// ---------------------------------------------------------------------------
// Loader.  LoadDriver makes a driver object for the image whose entry point
// is `entry` and calls it at PASSIVE_LEVEL with the service's registry path
// ("\Registry\Machine\System\CurrentControlSet\Services\<service>").
// Devices the driver made inside DriverEntry stop initialising when it
// returns.  When DriverEntry fails the driver object is destroyed and its
// status returned.  UnloadDriver calls DriverUnload (when set) and destroys
// the driver object.  Destroying a driver object that still has a device
// (deleted or not, while anything references it) or a PnP notification is a
// verifier failure.
NTSTATUS LoadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
void UnloadDriver(PDRIVER_OBJECT driver);

// What the I/O manager holds: drivers, devices (with their names and
// whether deleted), symbolic links, interfaces and notifications.  ""
// when it holds nothing.
std::string IoLeakReport();
size_t LiveDevices(); // device objects not yet freed

// The security descriptor a device was created with (IoCreateDeviceSecure),
// for the machine's user-mode boundary.  `name` may be a symbolic link.
// False when no device has that name; *sddl is "" for a device made without one.
bool DeviceSecurity(const std::u16string& name, std::u16string* sddl);

// An event object and a kernel handle to it, as the machine makes for a
// user-mode event.  A named event ("\BaseNamedObjects\X") that exists is
// opened instead (STATUS_OBJECT_NAME_EXISTS).  ObReferenceObjectByHandle with
// *ExEventObjectType gives its KEVENT; ZwClose drops the handle.
NTSTATUS CreateEventHandle(EVENT_TYPE type, bool signalled, const std::u16string& name, HANDLE* handle);

// Opens a device as a user-mode program's CreateFile does: IRP_MJ_CREATE
// (from UserMode) now, IRP_MJ_CLEANUP when the last handle is closed with
// ZwClose, IRP_MJ_CLOSE when the last reference goes.  `name` may be a
// symbolic link.  ObReferenceObjectByHandle with *IoFileObjectType gives the
// FILE_OBJECT.
NTSTATUS OpenDeviceHandle(const std::u16string& name, ACCESS_MASK access, HANDLE* handle);

// Failures of I/O manager routines, injected for the n-th (1-based) call
// from now.
enum class IoFault {
    CreateDevice,                 // IoCreateDevice / IoCreateDeviceSecure
    CreateSymbolicLink,           // IoCreateSymbolicLink
    GetDeviceObjectPointer,       // IoGetDeviceObjectPointer
    RegisterPlugPlayNotification, // IoRegisterPlugPlayNotification
};
void FailIo(IoFault which, ULONG nth = 1, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
void ClearIoFaults();

// Pool tags of what the I/O manager allocates, for FailNthAllocation.
constexpr ULONG IRP_TAG = 0x20707249;           // "Irp "
constexpr ULONG MDL_TAG = 0x206C644D;           // "Mdl "
constexpr ULONG SYSTEM_BUFFER_TAG = 0x66754249; // "IBuf"
constexpr ULONG ERROR_LOG_TAG = 0x676C4549;     // "IElg"

// What a routine of the stand-in throws where Windows raises a structured
// exception (MmProbeAndLockPages from UserMode over a range the caller does
// not own).  SimTryExcept turns it back into a status for the driver.
struct KernelException {
    NTSTATUS status;
};

// ---------------------------------------------------------------------------
// Error log.  Every packet written with IoWriteErrorLogEntry is kept as a
// record until taken, and handed to the sink (the machine's event log) when
// one is set.
struct ErrorLogRecord {
    std::u16string source; // service name of the driver that wrote it
    std::u16string device; // name of the device it was written for, "" for the driver
    UCHAR majorFunctionCode = 0;
    UCHAR retryCount = 0;
    USHORT eventCategory = 0;
    NTSTATUS errorCode = 0;
    ULONG uniqueErrorValue = 0;
    NTSTATUS finalStatus = 0;
    ULONG sequenceNumber = 0;
    ULONG ioControlCode = 0;
    LONGLONG deviceOffset = 0;
    std::vector<UCHAR> dumpData;
    std::vector<std::u16string> strings;
    LONGLONG time = 0; // system time of the write
};
std::vector<ErrorLogRecord> TakeErrorLog();
using ErrorLogSink = std::function<void(const ErrorLogRecord& record)>;
void SetErrorLogSink(ErrorLogSink sink); // empty: none

} // namespace simk

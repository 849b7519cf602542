// User-mode callers of the machine.  A process outside the kernel (one
// connection of the machine's socket) reaches devices only through these
// entry points, as a Windows program reaches them through the system
// services: each request becomes an IRP with RequestorMode UserMode, built by
// the I/O manager from copies of the caller's buffers, and runs at
// PASSIVE_LEVEL in the calling thread until it completes.
//
// A user process has its own handle table: the files it opened, and the
// event handles it lends for one request (ObReferenceObjectByHandle from
// UserMode resolves a handle value there, so a driver that keeps a reference
// keeps the event alive after the request).  A user event is an eventfd
// shared with the caller: KeSetEvent writes it, KeClearEvent/KeResetEvent
// drain it, KeReadStateEvent polls it; nothing in the kernel waits on one.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <span>
#include <string>

namespace simk {

class UserProcess;

// The process context of one client, with the credentials its transport saw.
UserProcess* CreateUserProcess(uint32_t pid, uint32_t uid);
// Closes every handle the process still holds, as process exit does
// (IRP_MJ_CLEANUP and IRP_MJ_CLOSE of its files), and frees the context.
void DestroyUserProcess(UserProcess* process);

// NtCreateFile of a device ("\??\Ostrel", "\??\PhysicalDrive0"): IRP_MJ_CREATE
// from UserMode; *file is a handle of the process with `access` granted.
NTSTATUS UserOpenDevice(UserProcess* process, const std::u16string& name, ACCESS_MASK access, HANDLE* file);
NTSTATUS UserCloseHandle(UserProcess* process, HANDLE file);

// A caller buffer that crosses with a request (the trace report buffer): the
// range [address, address + length) of the caller's process.  When valid,
// `bytes` (length bytes) is the host's copy of it, which an MDL probed from
// UserMode over the range maps; otherwise the range is not the caller's and
// probing it raises STATUS_ACCESS_VIOLATION.
struct UserWindow {
    uint64_t address = 0;
    uint32_t length = 0;
    bool valid = false;
    std::span<uint8_t> bytes;
};

// An event of the caller, lent for one request under its handle value.  The
// machine takes ownership of fd.
struct UserEvent {
    uint64_t handleValue = 0;
    int fd = -1;
    bool manualReset = false;
    ACCESS_MASK access = 0;
};

// NtDeviceIoControlFile.  The code's access bits must be granted to the
// handle (else STATUS_ACCESS_DENIED before the driver sees the request);
// METHOD_BUFFERED requests get a system buffer of max(in, out) bytes with the
// input copied in and the output copied back for Information bytes when the
// status is not an error; other methods carry no buffer.  `window` and
// `event` may be null.  *information is IoStatus.Information.
NTSTATUS UserDeviceIoControl(UserProcess* process, HANDLE file, ULONG code, std::span<const uint8_t> input,
                             std::span<uint8_t> output, UserWindow* window, UserEvent* event,
                             ULONG_PTR* information);

// NtReadFile / NtWriteFile at a byte offset of the device.
NTSTATUS UserReadFile(UserProcess* process, HANDLE file, uint64_t offset, std::span<uint8_t> buffer,
                      ULONG_PTR* information);
NTSTATUS UserWriteFile(UserProcess* process, HANDLE file, uint64_t offset, std::span<const uint8_t> buffer,
                       ULONG_PTR* information);

} // namespace simk

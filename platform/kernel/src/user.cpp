// User-mode callers of the machine (simuser.h): their processes and handle
// tables, the requests the I/O manager builds for them, the windows of their
// buffers that MDLs map, and the events they lend.
//
// Everything here runs in the caller's thread at PASSIVE_LEVEL, except the
// event routines, which run at up to DISPATCH_LEVEL under any spin lock: a
// user event is the caller's eventfd, and setting, draining or polling it
// never blocks.
//
// While a request is in the driver, the calling thread carries it (the
// process, its window, the event it lends): ObReferenceObjectByHandle and
// MmProbeAndLockPages from UserMode look there, as Windows looks at the
// current process.
#include <simuser.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "io_internal.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

// Handle values of a process's files: multiples of 4 from here, never
// reused while the process lives, so a stale handle stays invalid.
constexpr uint64_t FIRST_FILE_HANDLE = 4;

struct FileEntry {
    PFILE_OBJECT file;   // referenced
    HANDLE kernelHandle; // the open handle: closing it sends IRP_MJ_CLEANUP
    ACCESS_MASK granted;
};

// The body of a user event object.  The KEVENT comes first, so the object's
// body and the driver's PKEVENT are the same address.
struct UserEventBody {
    KEVENT event; // Header.Type USER_EVENT_OBJECT; the dispatcher never sees it
    int fd;       // the caller's eventfd, non-blocking; closed with the last reference
};

// What the calling thread carries while a request is in the driver.
struct CurrentRequest {
    simk::UserProcess* process = nullptr;
    simk::UserWindow* window = nullptr;
    // The event the caller lends under its handle value, if any.
    bool lends = false;
    uint64_t lentHandle = 0;
    PKEVENT lentEvent = nullptr; // NULL when what came is no eventfd
    ACCESS_MASK lentAccess = 0;
};

thread_local CurrentRequest* tRequest = nullptr;
// SimTryExcept blocks the calling thread is inside.
thread_local int tGuarded = 0;

// Carries a request on the calling thread for its lifetime.
class Carry {
public:
    explicit Carry(CurrentRequest* request) : saved_(tRequest) { tRequest = request; }
    ~Carry() { tRequest = saved_; }
    Carry(const Carry&) = delete;
    Carry& operator=(const Carry&) = delete;

private:
    CurrentRequest* saved_;
};

bool IsEventFd(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[64] = {};
    ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

int EventFd(PKEVENT event) {
    return ((UserEventBody*)event)->fd;
}

// The lent event as an object of the kernel, holding one reference the
// request drops at its end.  The descriptor becomes the object's (or is
// closed when it is no eventfd).
PKEVENT ImportEvent(int fd) {
    if (!IsEventFd(fd)) {
        close(fd);
        return nullptr;
    }
    // Shared with the caller, who makes it non-blocking too; set here so
    // that nothing in the kernel can ever block on it.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto* body = (UserEventBody*)ObCreateObject(*ExEventObjectType, sizeof(UserEventBody));
    body->event.Header.Type = USER_EVENT_OBJECT;
    InitializeListHead(&body->event.Header.WaitListHead);
    body->fd = fd;
    return &body->event;
}

bool ValidProcess(simk::UserProcess* process);

// A reference to what a user handle names, as the object manager checks it:
// the type asked for (NULL: any), then the rights asked for against the
// rights granted to the handle.
NTSTATUS Grant(PVOID body, POBJECT_TYPE type, ACCESS_MASK granted, ACCESS_MASK desired, POBJECT_TYPE wanted,
               PVOID* object, POBJECT_HANDLE_INFORMATION information) {
    if (body == nullptr || (wanted != NULL && wanted != type))
        return STATUS_OBJECT_TYPE_MISMATCH;
    if ((desired & ~granted) != 0)
        return STATUS_ACCESS_DENIED;
    ObReferenceObject(body);
    *object = body;
    if (information != NULL) {
        information->HandleAttributes = 0;
        information->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

} // namespace

namespace simk {

class UserProcess {
public:
    UserProcess(uint32_t processId, uint32_t userId) : pid(processId), uid(userId) {}

    const uint32_t pid; // the credentials the transport saw
    const uint32_t uid;
    std::mutex mu;                       // guards the table
    std::map<uint64_t, FileEntry> files; // by handle value
    uint64_t nextHandle = FIRST_FILE_HANDLE;
};

} // namespace simk

// A process fills its own unit of the map of live processes.
static_assert(sizeof(simk::UserProcess) >= 64);

namespace {

// Takes a reference on a file of the process; false when the handle names
// none.
bool ReferenceFile(simk::UserProcess* process, HANDLE handle, FileEntry* entry) {
    std::lock_guard<std::mutex> guard(process->mu);
    auto it = process->files.find((uint64_t)(uintptr_t)handle);
    if (it == process->files.end())
        return false;
    ObReferenceObject(it->second.file);
    *entry = it->second;
    return true;
}

void CloseFile(const FileEntry& entry) {
    // The handle goes first (IRP_MJ_CLEANUP), then the table's reference
    // (IRP_MJ_CLOSE once nothing else holds the file).
    ZwClose(entry.kernelHandle);
    ObDereferenceObject(entry.file);
}

// The access bits of a control code, as rights a handle must hold.
ACCESS_MASK RightsOfCode(ULONG code) {
    ULONG access = (code >> 14) & 3;
    ACCESS_MASK rights = 0;
    if ((access & FILE_READ_ACCESS) != 0)
        rights |= FILE_READ_DATA;
    if ((access & FILE_WRITE_ACCESS) != 0)
        rights |= FILE_WRITE_DATA;
    return rights;
}

// Sends an IRP the I/O manager built to the file's device with the request
// carried by the thread, and waits for it.
NTSTATUS SendAndWait(CurrentRequest* request, PFILE_OBJECT file, PDEVICE_OBJECT device, PIRP irp,
                     PKEVENT done, PIO_STATUS_BLOCK iosb, ULONG_PTR* information) {
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    Carry carry(request);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(done, Executive, KernelMode, FALSE, NULL);
        status = iosb->Status;
    }
    *information = iosb->Information;
    return status;
}

NTSTATUS Transfer(simk::UserProcess* process, HANDLE handle, UCHAR major, uint64_t offset, PVOID buffer,
                  size_t length, ULONG_PTR* information) {
    *information = 0;
    VerifyPassive(major == IRP_MJ_READ ? "simk::UserReadFile" : "simk::UserWriteFile");
    if (!ValidProcess(process))
        return STATUS_INVALID_PARAMETER;
    FileEntry entry;
    if (!ReferenceFile(process, handle, &entry))
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    ACCESS_MASK needed = major == IRP_MJ_READ ? FILE_READ_DATA : FILE_WRITE_DATA;
    if ((entry.granted & needed) != needed)
        status = STATUS_ACCESS_DENIED;
    else if (length > ULONG_MAX || offset > (uint64_t)LLONG_MAX)
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(entry.file);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        LARGE_INTEGER at;
        at.QuadPart = (LONGLONG)offset;
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, length != 0 ? buffer : NULL, (ULONG)length,
                                                &at, &done, &iosb);
        CurrentRequest request;
        request.process = process;
        status = irp == NULL ? STATUS_INSUFFICIENT_RESOURCES
                             : SendAndWait(&request, entry.file, device, irp, &done, &iosb, information);
    }
    ObDereferenceObject(entry.file);
    return status;
}

// Processes alive, so that a stale pointer from a transport is refused
// rather than followed.  Looking one up takes no lock and writes nothing, so
// the requests of different processes never meet here.
constinit AddressMap<simk::UserProcess> processes;

bool ValidProcess(simk::UserProcess* process) {
    return process != nullptr && processes.Find(process) == process;
}

} // namespace

// ---------------------------------------------------------------------------
// Hooks of the object manager, the dispatcher and the memory manager.
namespace simk::detail {

// The caller shares the eventfd's open file and may have made it blocking,
// while these run at raised IRQL and must never block: each read or write
// is made only when poll says it would not wait.
static bool Ready(int fd, short what) {
    pollfd p = {fd, what, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & what) != 0;
}

LONG ReadUserEvent(PKEVENT Event) {
    return Ready(EventFd(Event), POLLIN) ? 1 : 0;
}

LONG SetUserEvent(PKEVENT Event) {
    LONG previous = ReadUserEvent(Event);
    uint64_t one = 1;
    // Not writable: the count is at its limit, so the event is signalled anyway.
    while (Ready(EventFd(Event), POLLOUT) && write(EventFd(Event), &one, sizeof one) < 0 && errno == EINTR) {
    }
    return previous;
}

LONG ResetUserEvent(PKEVENT Event) {
    LONG previous = 0;
    uint64_t count;
    for (;;) {
        if (!Ready(EventFd(Event), POLLIN))
            return previous; // drained
        ssize_t n = read(EventFd(Event), &count, sizeof count);
        if (n == (ssize_t)sizeof count) {
            previous = 1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return previous; // EAGAIN: drained
    }
}

void DeleteUserEvent(PKEVENT Event) {
    auto* body = (UserEventBody*)Event;
    close(body->fd);
    body->fd = -1;
    body->event.Header.Type = 0;
}

bool ReferenceUserHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE Type, PVOID* Object,
                         POBJECT_HANDLE_INFORMATION HandleInformation, NTSTATUS* Status) {
    CurrentRequest* request = tRequest;
    if (request == nullptr)
        return false;
    const uint64_t value = (uint64_t)(uintptr_t)Handle;
    if (request->lends && request->lentHandle == value) {
        // What came under this value and is no eventfd is an object of no
        // type a driver asks for.
        *Status = Grant(request->lentEvent, *ExEventObjectType, request->lentAccess, DesiredAccess, Type,
                        Object, HandleInformation);
        return true;
    }
    std::lock_guard<std::mutex> guard(request->process->mu);
    auto it = request->process->files.find(value);
    *Status = it == request->process->files.end()
                  ? STATUS_INVALID_HANDLE
                  : Grant(it->second.file, *IoFileObjectType, it->second.granted, DesiredAccess, Type, Object,
                          HandleInformation);
    return true;
}

PVOID ProbeUserRange(PVOID Address, ULONG Length, PVOID* Process) {
    CurrentRequest* request = tRequest;
    simk::UserWindow* window = request != nullptr ? request->window : nullptr;
    const auto start = (uint64_t)(uintptr_t)Address;
    // Written so that it cannot overflow.
    if (window != nullptr && window->valid && window->bytes.size() >= window->length &&
        start >= window->address && Length <= window->length &&
        start - window->address <= window->length - Length) {
        *Process = request->process;
        return window->bytes.data() + (start - window->address);
    }
    if (tGuarded == 0)
        VerifierFailure(
            "MmProbeAndLockPages from UserMode raised STATUS_ACCESS_VIOLATION outside an exception "
            "handler (SimTryExcept)");
    throw simk::KernelException{STATUS_ACCESS_VIOLATION};
}

} // namespace simk::detail

NTSTATUS SimTryExcept(PSIM_GUARDED_ROUTINE Routine, PVOID Context) {
    ++tGuarded;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        Routine(Context);
    } catch (const simk::KernelException& exception) {
        status = exception.status;
    }
    --tGuarded;
    return status;
}

// ---------------------------------------------------------------------------
// The entry points.
namespace simk {

UserProcess* CreateUserProcess(uint32_t pid, uint32_t uid) {
    auto* process = new UserProcess(pid, uid);
    processes.Set(process, process);
    return process;
}

void DestroyUserProcess(UserProcess* process) {
    if (process == nullptr)
        return;
    VerifyPassive("simk::DestroyUserProcess");
    if (processes.Take(process) != process)
        VerifierFailure("simk::DestroyUserProcess of " + Hex(process) + ", which is no live process");
    std::map<uint64_t, FileEntry> files;
    {
        std::lock_guard<std::mutex> guard(process->mu);
        files.swap(process->files);
    }
    for (auto& [value, entry] : files)
        CloseFile(entry);
    delete process;
}

NTSTATUS UserOpenDevice(UserProcess* process, const std::u16string& name, ACCESS_MASK access, HANDLE* file) {
    VerifyPassive("simk::UserOpenDevice");
    if (!ValidProcess(process) || file == nullptr)
        return STATUS_INVALID_PARAMETER;
    HANDLE kernelHandle = nullptr;
    NTSTATUS status;
    {
        CurrentRequest request;
        request.process = process;
        Carry carry(&request);
        status = OpenDeviceHandle(name, access, &kernelHandle);
    }
    if (!NT_SUCCESS(status))
        return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(kernelHandle, 0, *IoFileObjectType, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        ZwClose(kernelHandle);
        return status;
    }
    std::lock_guard<std::mutex> guard(process->mu);
    uint64_t value = process->nextHandle;
    process->nextHandle += 4;
    process->files[value] = FileEntry{(PFILE_OBJECT)object, kernelHandle, access};
    *file = (HANDLE)(uintptr_t)value;
    return STATUS_SUCCESS;
}

NTSTATUS UserCloseHandle(UserProcess* process, HANDLE file) {
    VerifyPassive("simk::UserCloseHandle");
    if (!ValidProcess(process))
        return STATUS_INVALID_PARAMETER;
    FileEntry entry;
    {
        std::lock_guard<std::mutex> guard(process->mu);
        auto it = process->files.find((uint64_t)(uintptr_t)file);
        if (it == process->files.end())
            return STATUS_INVALID_HANDLE;
        entry = it->second;
        process->files.erase(it);
    }
    CloseFile(entry);
    return STATUS_SUCCESS;
}

NTSTATUS UserDeviceIoControl(UserProcess* process, HANDLE file, ULONG code, std::span<const uint8_t> input,
                             std::span<uint8_t> output, UserWindow* window, UserEvent* event,
                             ULONG_PTR* information) {
    *information = 0;
    VerifyPassive("simk::UserDeviceIoControl");
    CurrentRequest request;
    request.process = process;
    request.window = window;
    if (event != nullptr && event->fd >= 0) {
        request.lends = true;
        request.lentHandle = event->handleValue;
        request.lentAccess = event->access;
        request.lentEvent = ImportEvent(event->fd);
        event->fd = -1;
    }
    NTSTATUS status = STATUS_SUCCESS;
    FileEntry entry = {};
    bool referenced = false;
    if (!ValidProcess(process))
        status = STATUS_INVALID_PARAMETER;
    else if (!(referenced = ReferenceFile(process, file, &entry)))
        status = STATUS_INVALID_HANDLE;
    else if ((entry.granted & RightsOfCode(code)) != RightsOfCode(code))
        status = STATUS_ACCESS_DENIED; // before the driver sees it
    else if (input.size() > ULONG_MAX || output.size() > ULONG_MAX)
        status = STATUS_INVALID_PARAMETER;

    if (NT_SUCCESS(status)) {
        const auto inLength = (ULONG)input.size();
        const auto outLength = (ULONG)output.size();
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(entry.file);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // Buffered requests get the system buffer and the copy back; the
        // other methods would hand the driver raw caller addresses, so from
        // user mode they carry no buffer at all.
        PIRP irp = METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED
                       ? IoBuildDeviceIoControlRequest(
                             code, device, inLength != 0 ? (PVOID)input.data() : NULL, inLength,
                             outLength != 0 ? output.data() : NULL, outLength, FALSE, &done, &iosb)
                       : IoBuildDeviceIoControlRequest(code, device, NULL, 0, NULL, 0, FALSE, &done, &iosb);
        if (irp == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
            stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
            status = SendAndWait(&request, entry.file, device, irp, &done, &iosb, information);
        }
    }
    if (referenced)
        ObDereferenceObject(entry.file);
    // The lent handle ends with the request; a reference the driver took
    // keeps the event.
    if (request.lentEvent != nullptr)
        ObDereferenceObject(request.lentEvent);
    return status;
}

NTSTATUS UserReadFile(UserProcess* process, HANDLE file, uint64_t offset, std::span<uint8_t> buffer,
                      ULONG_PTR* information) {
    return Transfer(process, file, IRP_MJ_READ, offset, buffer.data(), buffer.size(), information);
}

NTSTATUS UserWriteFile(UserProcess* process, HANDLE file, uint64_t offset, std::span<const uint8_t> buffer,
                       ULONG_PTR* information) {
    return Transfer(process, file, IRP_MJ_WRITE, offset, const_cast<uint8_t*>(buffer.data()), buffer.size(),
                    information);
}

} // namespace simk

// Devices of the machine: CreateFile on \\.\ names, DeviceIoControl, and the
// disk side of ReadFile/WriteFile, over the transport of machine_protocol.h.
//
// A handle is one connection to simhost. Its requests are carried one at a
// time (Object::io): a second thread's request waits for the first's reply.
// A connection that fails or answers out of step is not used again; every
// later request on the handle fails with ERROR_DEVICE_NOT_CONNECTED.
#include "win32_internal.h"

#include "ddioctl.h"
#include "machine_protocol.h"
#include "machine_root.h"
#include "ntddscsi.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace win32sim {

namespace {

namespace mp = machineproto;

bool NtSuccess(uint32_t status) {
    return static_cast<int32_t>(status) >= 0;
}

// The caller's own memory, read and written without trusting the address:
// a range that is not mapped fails here instead of faulting.
bool ReadOwnMemory(uint64_t addr, uint32_t len, std::vector<uint8_t>* bytes) {
    bytes->assign(len, 0);
    if (len == 0)
        return true;
    struct iovec local = {bytes->data(), len};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), len};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool WriteOwnMemory(uint64_t addr, std::span<const uint8_t> bytes) {
    if (bytes.empty())
        return true;
    struct iovec local = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), bytes.size()};
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes.size());
}

// One request and its reply; the caller holds device.io (or is the only
// user of a connection being opened). ERROR_SUCCESS with *reply pointing
// into *frame, or the error of a transport failure. A READ's output lands
// in readInto instead, which must hold the request's outLen bytes.
DWORD Transact(Object& device, const mp::RequestHeader& header, std::span<const uint8_t> input,
               std::span<const uint8_t> window, int fd, mp::FrameBuffer* frame, mp::Reply* reply,
               std::span<uint8_t> readInto = {}) {
    if (device.closed)
        return ERROR_INVALID_HANDLE;
    if (device.broken)
        return ERROR_DEVICE_NOT_CONNECTED;
    mp::Result sent = mp::SendRequest(device.fd, header, input, window, fd);
    if (sent == mp::Result::BadField)
        return ERROR_INVALID_PARAMETER;
    mp::Result answered = mp::Result::SocketError;
    if (sent == mp::Result::Ok) {
        if (header.op == mp::Op::Read)
            answered = mp::ReceiveReadReply(device.fd, header, readInto, reply);
        else if ((answered = mp::ReceiveReplyFrame(device.fd, frame)) == mp::Result::Ok)
            answered = mp::DecodeReply(frame->bytes(), header, reply);
    }
    if (answered != mp::Result::Ok) {
        device.broken = true;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_SUCCESS;
}

// Where this thread's replies are received: kept, so that a request costs
// no allocation and no clearing of a buffer.
mp::FrameBuffer& ReplyBuffer() {
    thread_local mp::FrameBuffer buffer;
    return buffer;
}

int ConnectMachine(DWORD* error) {
    struct sockaddr_un addr;
    if (!simmachine::SocketAddress(simmachine::SocketPath(simmachine::DefaultMachineRoot()), &addr)) {
        *error = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        *error = ErrnoToWin32Error(errno);
        return -1;
    }
    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The socket's own mode refusing us is a refusal; anything else means
        // no machine is listening there.
        *error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        ::close(sock);
        return -1;
    }
    return sock;
}

// The handle or caller buffer a control record carries, per DD_MARSHAL_TABLE.
struct Attachments {
    bool hasWindow = false;
    mp::Window window;
    std::vector<uint8_t> windowBytes; // what the caller's buffer holds now, when valid
    bool hasDesc = false;
    mp::HandleDesc desc;
    std::shared_ptr<Object> event; // kept open until the request is answered
};

DWORD CollectAttachments(DWORD code, const std::vector<uint8_t>& input, Attachments* out) {
    const DD_IOCTL_MARSHAL* row = DdMarshalLookup(code);
    if (row == nullptr || !DdMarshalApplies(*row, input.data(), input.size()))
        return ERROR_SUCCESS;
    uint64_t value = DdLoadU64(input.data(), static_cast<size_t>(row->value_offset));
    if (row->kind == DD_MARSHAL_EVENT_HANDLE) {
        // A value that is not an event of this process crosses without a
        // descriptor; the driver's reference to it then fails as on Windows.
        std::shared_ptr<Object> event = LookupHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
        if (event == nullptr || event->kind != Kind::Event)
            return ERROR_SUCCESS;
        out->hasDesc = true;
        out->desc = {value, event->manualReset ? 1u : 0u, event->access};
        out->event = std::move(event);
        return ERROR_SUCCESS;
    }
    uint32_t len = DdLoadU32(input.data(), static_cast<size_t>(row->length_offset));
    if (len > mp::kMaxWindow)
        return ERROR_INVALID_PARAMETER;
    out->hasWindow = true;
    out->window = {value, len, 0};
    if (ReadOwnMemory(value, len, &out->windowBytes))
        out->window.valid = 1;
    else
        out->windowBytes.clear();
    return ERROR_SUCCESS;
}

} // namespace

HANDLE OpenMachineDevice(std::string_view win32Name, DWORD desiredAccess) {
    std::u16string name;
    if (!Utf8ToUtf16(win32Name, &name))
        return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    name.insert(0, u"\\??\\");
    std::vector<uint8_t> input;
    for (char16_t c : name) {
        input.push_back(static_cast<uint8_t>(c));
        input.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (input.size() > mp::kMaxInput)
        return Fail(ERROR_FILENAME_EXCED_RANGE, INVALID_HANDLE_VALUE);

    DWORD error = ERROR_SUCCESS;
    int sock = ConnectMachine(&error);
    if (sock < 0)
        return Fail(error, INVALID_HANDLE_VALUE);
    auto device = std::make_shared<Object>(Kind::Device, sock);
    mp::RequestHeader header;
    header.op = mp::Op::Create;
    header.accessOrCode = desiredAccess;
    header.inLen = static_cast<uint32_t>(input.size());
    mp::FrameBuffer frame;
    mp::Reply reply;
    if (Transact(*device, header, input, {}, -1, &frame, &reply) != ERROR_SUCCESS)
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE); // the machine went away while we asked
    if (!NtSuccess(reply.header.status))
        return Fail(NtStatusToWin32Error(reply.header.status), INVALID_HANDLE_VALUE);
    return InsertHandle(std::move(device));
}

void CloseMachineDevice(Object& device) {
    std::lock_guard<std::mutex> guard(device.io);
    mp::RequestHeader header;
    header.op = mp::Op::Close;
    mp::FrameBuffer frame;
    mp::Reply reply;
    // The connection's end closes the file object anyway; the CLOSE makes it
    // happen before CloseHandle returns.
    Transact(device, header, {}, {}, -1, &frame, &reply);
    device.closed = true;
}

BOOL DeviceTransfer(Object& device, BYTE* buffer, DWORD length, DWORD* done, const uint64_t* offset,
                    bool write) {
    std::lock_guard<std::mutex> guard(device.io);
    uint64_t position = offset != nullptr ? *offset : device.position;
    *done = 0;
    // Transfers larger than a frame go as several requests in order.
    while (*done < length) {
        mp::RequestHeader header;
        header.op = write ? mp::Op::Write : mp::Op::Read;
        uint32_t chunk = std::min<uint32_t>(length - *done, write ? mp::kMaxInput : mp::kMaxOutput);
        (write ? header.inLen : header.outLen) = chunk;
        header.offset = position;
        std::span<const uint8_t> data;
        if (write)
            data = {buffer + *done, chunk};
        // A read's reply lands in the caller's buffer, a write's carries no data.
        mp::Reply reply;
        DWORD error = Transact(device, header, data, {}, -1, &ReplyBuffer(), &reply,
                               write ? std::span<uint8_t>() : std::span<uint8_t>(buffer + *done, chunk));
        if (error != ERROR_SUCCESS)
            return Fail(error, FALSE);
        uint32_t moved = write ? static_cast<uint32_t>(std::min<uint64_t>(reply.header.information, chunk))
                               : reply.header.outputLen;
        *done += moved;
        position += moved;
        device.position = position;
        if (!NtSuccess(reply.header.status))
            return Fail(NtStatusToWin32Error(reply.header.status), FALSE);
        if (moved < chunk)
            break;
    }
    return TRUE;
}

BOOL DeviceSeek(Object& device, int64_t distance, DWORD method, uint64_t* position) {
    std::lock_guard<std::mutex> guard(device.io);
    int64_t base = 0;
    if (method == FILE_CURRENT)
        base = static_cast<int64_t>(device.position);
    else if (method == FILE_END) // the size is the device's; nothing here knows it
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    else if (method != FILE_BEGIN)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance))
        return Fail(ERROR_NEGATIVE_SEEK, FALSE);
    device.position = static_cast<uint64_t>(base + distance);
    *position = device.position;
    return TRUE;
}

} // namespace win32sim

using namespace win32sim;

extern "C" {

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<Object> device = LookupHandle(hDevice);
    if (device == nullptr || device->kind == Kind::Event)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (device->kind == Kind::File) // a file system answers no control codes here
        return Fail(ERROR_INVALID_FUNCTION, FALSE);
    if (lpOverlapped != nullptr)
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    if (lpBytesReturned == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return Fail(ERROR_NOACCESS, FALSE);
    if (nInBufferSize > machineproto::kMaxInput || nOutBufferSize > machineproto::kMaxOutput)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Its data pointer is an address of this process, which the machine cannot use.
    if (dwIoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return Fail(ERROR_NOT_SUPPORTED, FALSE);

    // Input first: callers usually pass one buffer as both.
    const auto* in = static_cast<const uint8_t*>(lpInBuffer);
    std::vector<uint8_t> input(in, in + nInBufferSize);
    Attachments attach;
    DWORD error = CollectAttachments(dwIoControlCode, input, &attach);
    if (error != ERROR_SUCCESS)
        return Fail(error, FALSE);

    machineproto::RequestHeader header;
    header.op = machineproto::Op::Ioctl;
    header.accessOrCode = dwIoControlCode;
    header.inLen = nInBufferSize;
    header.outLen = nOutBufferSize;
    header.hasWindow = attach.hasWindow;
    header.window = attach.window;
    header.hasDesc = attach.hasDesc;
    header.desc = attach.desc;

    std::lock_guard<std::mutex> guard(device->io);
    machineproto::Reply reply;
    error = Transact(*device, header, input, attach.windowBytes, attach.hasDesc ? attach.event->fd : -1,
                     &ReplyBuffer(), &reply);
    if (error != ERROR_SUCCESS)
        return Fail(error, FALSE);
    std::copy(reply.output.begin(), reply.output.end(), static_cast<uint8_t*>(lpOutBuffer));
    *lpBytesReturned = static_cast<DWORD>(reply.header.information);
    if (!WriteOwnMemory(attach.window.addr, reply.window))
        return Fail(ERROR_NOACCESS, FALSE);
    if (!NtSuccess(reply.header.status))
        return Fail(NtStatusToWin32Error(reply.header.status), FALSE);
    return TRUE;
}

} // extern "C"

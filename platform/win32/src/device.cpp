// Devices of the machine: CreateFile on \\.\ names, DeviceIoControl, the
// disk side of ReadFile/WriteFile, and GetOverlappedResult, over the
// transport of machine_protocol.h.
//
// A handle is one connection to simhost. On a synchronous handle the
// requests are carried one at a time (Object::io): a second thread's request
// waits for the first's reply. A connection that fails or answers out of
// step is not used again; every later request on the handle fails with
// ERROR_DEVICE_NOT_CONNECTED.
//
// A handle opened with FILE_FLAG_OVERLAPPED has an AsyncChannel: a request
// is sent with a tag of its own and the call returns ERROR_IO_PENDING at
// once; the channel's thread receives the replies in whatever order they
// come, puts each where its caller asked (a read's data straight into the
// caller's buffer), then stores the status and byte count in the OVERLAPPED
// and sets its event. CloseHandle sends the CLOSE, which the machine serves
// after the requests in flight, and returns when every one is answered.
// CancelIo and CancelIoEx end requests in flight at once as cancelled; the
// machine's answers to them, when they come, are read and dropped.
#include "win32_internal.h"

#include "ddioctl.h"
#include "machine_protocol.h"
#include "machine_root.h"
#include "ntddscsi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>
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

// This process's id, for the checked copies: asked once, and again in a
// child after a fork.
pid_t SelfPid() {
    static pid_t pid = [] {
        ::pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); });
        return ::getpid();
    }();
    return pid;
}

// The caller's own memory, read and written without trusting the address:
// a range that is not mapped fails here instead of faulting.
bool ReadOwnMemory(uint64_t addr, uint32_t len, std::vector<uint8_t>* bytes) {
    bytes->assign(len, 0);
    if (len == 0)
        return true;
    struct iovec local = {bytes->data(), len};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), len};
    return ::process_vm_readv(SelfPid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool WriteOwnMemory(uint64_t addr, std::span<const uint8_t> bytes) {
    if (bytes.empty())
        return true;
    struct iovec local = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), bytes.size()};
    return ::process_vm_writev(SelfPid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes.size());
}

// Whether every page of the caller's range can be read (or read and
// written), touching one byte a page through the checked copy: a buffer the
// process cannot use fails the call before anything is sent, and nothing
// moves.  Writability is tested by copying each probed byte onto itself,
// which reads and writes it in one call.
bool OwnMemoryUsable(const void* addr, size_t len, bool writable) {
    if (len == 0)
        return true;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(addr);
    if (first + len < first)
        return false;
    constexpr size_t kBatch = 64;
    uint8_t bytes[kBatch];
    struct iovec local[kBatch];
    struct iovec remote[kBatch];
    uintptr_t at = first;
    const uintptr_t end = first + len;
    while (at < end) {
        size_t n = 0;
        for (; n < kBatch && at < end; ++n) {
            remote[n] = {reinterpret_cast<void*>(at), 1};
            local[n] = writable ? remote[n] : iovec{&bytes[n], 1};
            at = (at & ~(page - 1)) + page;
        }
        const ssize_t moved = writable ? ::process_vm_writev(SelfPid(), local, n, remote, n, 0)
                                       : ::process_vm_readv(SelfPid(), local, n, remote, n, 0);
        if (moved != static_cast<ssize_t>(n))
            return false;
    }
    return true;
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

int ConnectMachine(const std::string& socketPath, DWORD* error) {
    struct sockaddr_un addr;
    if (!simmachine::SocketAddress(socketPath, &addr)) {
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
    bool windowBack = true;           // the machine's copy comes back into the caller's buffer
    bool hasDesc = false;
    mp::HandleDesc desc;
    std::shared_ptr<Object> event; // kept open until the request is answered
};

// The DIRECT pass-through forms name their data buffer by an address of this
// process: the buffer crosses as the request's window, so that the port reads
// and writes the caller's own bytes, and comes back into it unless the data
// only goes out (the buffer may be read-only then).  Data both ways has no
// window; the port refuses it.
DWORD CollectDirectData(DWORD code, const std::vector<uint8_t>& input, Attachments* out) {
    uint64_t addr = 0;
    uint32_t len = 0;
    bool dataIn = false;
    if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
        if (input.size() < sizeof(SCSI_PASS_THROUGH_DIRECT))
            return ERROR_SUCCESS;
        const uint8_t direction = input[offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn)];
        len = DdLoadU32(input.data(), offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength));
        addr = DdLoadU64(input.data(), offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer));
        dataIn = direction != SCSI_IOCTL_DATA_OUT;
    } else {
        if (input.size() < sizeof(SCSI_PASS_THROUGH_DIRECT_EX))
            return ERROR_SUCCESS;
        const uint32_t outLen =
            DdLoadU32(input.data(), offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataOutTransferLength));
        const uint32_t inLen =
            DdLoadU32(input.data(), offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataInTransferLength));
        if (outLen != 0 && inLen != 0)
            return ERROR_SUCCESS;
        dataIn = inLen != 0;
        len = dataIn ? inLen : outLen;
        addr = DdLoadU64(input.data(), dataIn ? offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataInBuffer)
                                              : offsetof(SCSI_PASS_THROUGH_DIRECT_EX, DataOutBuffer));
    }
    if (len == 0)
        return ERROR_SUCCESS;
    if (len > mp::kMaxWindow)
        return ERROR_INVALID_PARAMETER;
    out->hasWindow = true;
    out->window = {addr, len, 0};
    out->windowBack = dataIn;
    if (ReadOwnMemory(addr, len, &out->windowBytes))
        out->window.valid = 1;
    else
        out->windowBytes.clear();
    return ERROR_SUCCESS;
}

DWORD CollectAttachments(DWORD code, const std::vector<uint8_t>& input, Attachments* out) {
    if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_SCSI_PASS_THROUGH_DIRECT_EX)
        return CollectDirectData(code, input, out);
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

constexpr uint32_t kStatusPending = 0x00000103;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusDeviceNotConnected = 0xC000009D;
constexpr uint32_t kStatusCancelled = 0xC0000120;

// The OVERLAPPED's status is what a waiter polls: stored last, with release,
// so that whoever sees it done sees the byte count and the data too.
std::atomic_ref<ULONG_PTR> StatusOf(OVERLAPPED* overlapped) {
    return std::atomic_ref<ULONG_PTR>(overlapped->Internal);
}

void SetEventFd(int fd) {
    uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is at its ceiling, which is signaled all the same.
}

void ResetEventFd(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

// One ReadFile, WriteFile or DeviceIoControl on an overlapped handle. A
// transfer larger than a frame is several requests (parts) in order; the
// call is done when the last of them is answered.
struct Operation {
    OVERLAPPED* overlapped = nullptr;
    std::thread::id issuer;        // the thread that started it, for CancelIo
    std::shared_ptr<Object> event; // its hEvent, kept open until it is set
    std::shared_ptr<Object> lent;  // the event a control record names
    uint8_t* buffer = nullptr;     // a read's data, or a control request's output
    uint64_t windowAddr = 0;       // the caller buffer a control request's window goes back to
    uint32_t remaining = 0;        // parts not answered yet
    uint32_t delivering = 0;       // parts whose answers are being put in the caller's memory
    bool cancelled = false;        // to end as cancelled once nothing is being delivered
    struct Outcome {
        uint32_t asked = 0;
        uint32_t status = 0;
        uint64_t moved = 0;
    };
    std::vector<Outcome> parts;
};

} // namespace

// An overlapped handle's requests in flight, by tag, and the thread that
// receives their replies.
struct AsyncChannel {
    // A request on its way: what it asked, to check its reply against and
    // to know where the reply goes.
    struct Part {
        Operation* operation = nullptr; // null for the CLOSE and once dropped
        uint32_t index = 0;
        uint32_t at = 0; // where in the operation's buffer a read's part lands
        mp::RequestHeader header;
        bool dropped = false; // its operation ended by a cancel: the answer goes nowhere
    };
    // What a part sends.
    struct Send {
        mp::RequestHeader header;
        std::span<const uint8_t> input;
        std::span<const uint8_t> window;
        int fd = -1;
        uint32_t at = 0;
    };

    explicit AsyncChannel(int socket) : fd(socket) {}
    ~AsyncChannel() {
        // Left open at exit: the thread is stopped, what is in flight fails.
        if (receiver.joinable()) {
            ::shutdown(fd, SHUT_RDWR);
            receiver.join();
        }
    }
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;

    void Start() {
        receiver = std::thread([this] { Receive(); });
    }

    // Starts an operation: ERROR_IO_PENDING once its requests are on their
    // way (a failure to send them then completes it as disconnected), or the
    // error that kept it from starting.
    DWORD Issue(std::unique_ptr<Operation> operation, std::span<Send> sends) {
        OVERLAPPED* overlapped = operation->overlapped;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closing)
                return ERROR_INVALID_HANDLE;
            if (broken)
                return ERROR_DEVICE_NOT_CONNECTED;
            overlapped->InternalHigh = 0;
            StatusOf(overlapped).store(kStatusPending, std::memory_order_relaxed);
            operation->issuer = std::this_thread::get_id();
            // The event says this request is done, not an earlier one.
            if (operation->event != nullptr)
                ResetEventFd(operation->event->fd);
            operation->remaining = static_cast<uint32_t>(sends.size());
            operation->parts.resize(sends.size());
            for (size_t i = 0; i < sends.size(); ++i) {
                sends[i].header.tag = NextTag();
                operation->parts[i].asked =
                    sends[i].header.op == mp::Op::Write ? sends[i].header.inLen : sends[i].header.outLen;
                inFlight[sends[i].header.tag] =
                    Part{operation.get(), static_cast<uint32_t>(i), sends[i].at, sends[i].header};
                if (IsLargeRead(sends[i].header))
                    ++largeReads;
            }
            operation.release(); // the last part's reply frees it
        }
        std::lock_guard<std::mutex> guard(sending);
        for (const Send& send : sends) {
            if (mp::SendRequest(fd, send.header, send.input, send.window, send.fd) != mp::Result::Ok) {
                // The receiving thread sees the end and fails what is in flight.
                ::shutdown(fd, SHUT_RDWR);
                break;
            }
        }
        return ERROR_IO_PENDING;
    }

    // Waits until the operation of this OVERLAPPED is done.
    void Wait(OVERLAPPED* overlapped) {
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [overlapped] {
            return StatusOf(overlapped).load(std::memory_order_acquire) != kStatusPending;
        });
    }

    // Which requests a cancel takes: those of one OVERLAPPED, or those one
    // thread started, or (neither given) all.
    struct CancelFilter {
        const OVERLAPPED* overlapped = nullptr;
        bool byThread = false;
        std::thread::id thread;
    };

    // Ends the operations in flight that the filter takes as cancelled: at
    // once, or (one whose answer is being delivered now) as soon as that
    // part is in place. The number taken.
    size_t Cancel(const CancelFilter& filter) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Operation*> taken;
        for (const auto& [tag, part] : inFlight) {
            Operation* operation = part.operation;
            if (operation == nullptr || operation->cancelled ||
                (filter.overlapped != nullptr && operation->overlapped != filter.overlapped) ||
                (filter.byThread && operation->issuer != filter.thread))
                continue;
            operation->cancelled = true;
            taken.push_back(operation);
        }
        for (Operation* operation : taken) {
            if (operation->delivering == 0)
                EndCancelled(operation);
        }
        return taken.size();
    }

    // Sends the CLOSE and waits until the machine has answered everything
    // and ended the connection.
    void Close() {
        mp::RequestHeader header;
        header.op = mp::Op::Close;
        bool send = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closing)
                return;
            closing = true;
            if (!broken) {
                header.tag = NextTag();
                inFlight[header.tag] = Part{nullptr, 0, 0, header};
                send = true;
            }
        }
        if (send) {
            std::lock_guard<std::mutex> guard(sending);
            if (mp::SendRequest(fd, header, {}, {}) != mp::Result::Ok)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (receiver.joinable())
            receiver.join();
    }

private:
    // Reads whose data is worth a second system call to land in place.
    static bool IsLargeRead(const mp::RequestHeader& header) {
        return header.op == mp::Op::Read && header.outLen > 16 * 1024;
    }

    uint64_t NextTag() { // lock held
        if (++lastTag == 0)
            ++lastTag;
        return lastTag;
    }

    // A reply is received whole into the channel's buffer, and a read's data
    // copied from there: one system call. While a large read is in flight
    // the next reply's tag is looked at first instead, so that its data can
    // go straight into the caller's buffer, which costs less than the copy.
    void Receive() {
        mp::FrameBuffer frame;
        for (;;) {
            uint64_t tag = 0;
            bool peek;
            {
                std::lock_guard<std::mutex> guard(lock);
                peek = largeReads > 0;
            }
            if (peek ? mp::PeekReplyTag(fd, &tag) != mp::Result::Ok
                     : mp::ReceiveReplyFrame(fd, &frame) != mp::Result::Ok ||
                           mp::ReplyTag(frame.bytes(), &tag) != mp::Result::Ok)
                break;
            Part part;
            {
                std::lock_guard<std::mutex> guard(lock);
                auto it = inFlight.find(tag);
                if (it == inFlight.end())
                    break; // a reply to nothing asked: the connection is out of step
                part = it->second;
                if (part.operation != nullptr)
                    ++part.operation->delivering;
            }
            if (part.dropped) {
                // Received whole, and no further.
                if (peek && mp::ReceiveReplyFrame(fd, &frame) != mp::Result::Ok)
                    break;
                std::lock_guard<std::mutex> guard(lock);
                inFlight.erase(tag);
                if (IsLargeRead(part.header))
                    --largeReads;
                continue;
            }
            uint32_t status = 0;
            uint64_t moved = 0;
            mp::Reply reply;
            Operation* operation = part.operation;
            if (part.header.op == mp::Op::Read) {
                std::span<uint8_t> into(operation->buffer + part.at, part.header.outLen);
                if (peek) {
                    if (mp::ReceiveReadReply(fd, part.header, into, &reply) != mp::Result::Ok)
                        break;
                } else {
                    if (mp::DecodeReply(frame.bytes(), part.header, &reply) != mp::Result::Ok)
                        break;
                    if (!WriteOwnMemory(reinterpret_cast<uintptr_t>(into.data()), reply.output))
                        reply.header.status = kStatusAccessViolation;
                }
                moved = reply.header.outputLen;
            } else {
                if ((peek && mp::ReceiveReplyFrame(fd, &frame) != mp::Result::Ok) ||
                    mp::DecodeReply(frame.bytes(), part.header, &reply) != mp::Result::Ok)
                    break;
                if (part.header.op == mp::Op::Write)
                    moved = std::min<uint64_t>(reply.header.information, part.header.inLen);
                else
                    moved = reply.header.information;
            }
            status = reply.header.status;
            if (part.header.op == mp::Op::Ioctl) {
                if (!WriteOwnMemory(reinterpret_cast<uintptr_t>(operation->buffer), reply.output) ||
                    (operation->windowAddr != 0 && !WriteOwnMemory(operation->windowAddr, reply.window)))
                    status = kStatusAccessViolation;
            }
            std::lock_guard<std::mutex> guard(lock);
            inFlight.erase(tag);
            if (IsLargeRead(part.header))
                --largeReads;
            if (operation != nullptr) {
                --operation->delivering;
                Complete(part, status, moved);
            }
        }
        // The connection has ended, or cannot be trusted: nothing more comes
        // on it, and what is still in flight fails.
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard<std::mutex> guard(lock);
        broken = true;
        for (auto& [tag, part] : inFlight) {
            if (part.operation != nullptr)
                Complete(part, kStatusDeviceNotConnected, 0);
        }
        inFlight.clear();
        largeReads = 0;
    }

    // One part answered; the whole operation when it was the last, or when
    // it was cancelled meanwhile. lock held.
    void Complete(const Part& part, uint32_t status, uint64_t moved) {
        Operation* operation = part.operation;
        operation->parts[part.index].status = status;
        operation->parts[part.index].moved = moved;
        if (--operation->remaining > 0) {
            if (operation->cancelled && operation->delivering == 0)
                EndCancelled(operation);
            return;
        }
        // As the parts would have gone one after another: up to the first
        // that failed or came short.
        uint32_t result = 0;
        uint64_t total = 0;
        for (const Operation::Outcome& outcome : operation->parts) {
            total += outcome.moved;
            if (!NtSuccess(outcome.status)) {
                result = outcome.status;
                break;
            }
            if (outcome.moved < outcome.asked)
                break;
        }
        End(operation, result, total);
    }

    // A cancelled operation whose answers are not being delivered: its parts
    // still in flight are dropped and it ends now, nothing moved. lock held.
    void EndCancelled(Operation* operation) {
        for (auto& [tag, part] : inFlight) {
            if (part.operation == operation) {
                part.operation = nullptr;
                part.dropped = true;
            }
        }
        End(operation, kStatusCancelled, 0);
    }

    // The OVERLAPPED gets the outcome, its event is set, and the operation is
    // gone. lock held.
    void End(Operation* operation, uint32_t status, uint64_t moved) {
        OVERLAPPED* overlapped = operation->overlapped;
        overlapped->InternalHigh = static_cast<ULONG_PTR>(moved);
        StatusOf(overlapped).store(status, std::memory_order_release);
        if (operation->event != nullptr)
            SetEventFd(operation->event->fd);
        delete operation;
        done.notify_all();
    }

public:
    const int fd;

private:
    std::mutex sending; // a request's messages go out together
    std::mutex lock;
    std::condition_variable done;                // an operation completed
    std::unordered_map<uint64_t, Part> inFlight; // by tag; guarded by lock
    uint64_t lastTag = 0;                        // guarded by lock
    uint32_t largeReads = 0;                     // in flight; guarded by lock
    bool closing = false;                        // CloseHandle began; guarded by lock
    bool broken = false;                         // the connection ended; guarded by lock
    std::thread receiver;
};

namespace {

// The OVERLAPPED's event, when it names one: reset as the request starts,
// set when it completes. The low bit is the caller's note not to queue a
// completion packet, which has no meaning here.
DWORD EventOfOverlapped(const OVERLAPPED* overlapped, std::shared_ptr<Object>* event) {
    auto value = reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~static_cast<uintptr_t>(1);
    if (value == 0)
        return ERROR_SUCCESS;
    *event = LookupHandle(reinterpret_cast<HANDLE>(value));
    return *event != nullptr && (*event)->kind == Kind::Event ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The connection of a failed open stays usable for the next open (the
// machine keeps it when it refuses a name), so a program that probes for
// names the machine lacks — a census tries thousands — pays one round trip
// for each, not a new connection.  One per thread, for this process and
// machine only: a child after fork shares its parent's socket.
struct SpareConnection {
    std::shared_ptr<Object> device;
    pid_t pid = 0;
    std::string socketPath;
};
thread_local SpareConnection tSpareConnection;

std::shared_ptr<Object> TakeSpareConnection(const std::string& socketPath) {
    SpareConnection& spare = tSpareConnection;
    std::shared_ptr<Object> device = std::move(spare.device);
    spare.device.reset();
    if (device == nullptr || spare.pid != ::getpid() || spare.socketPath != socketPath)
        return nullptr;
    return device;
}

void KeepSpareConnection(std::shared_ptr<Object> device, const std::string& socketPath) {
    tSpareConnection = {std::move(device), ::getpid(), socketPath};
}

} // namespace

HANDLE OpenMachineDevice(std::string_view win32Name, DWORD desiredAccess, bool overlapped) {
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

    const std::string socketPath = simmachine::SocketPath(simmachine::DefaultMachineRoot());
    std::shared_ptr<Object> device = TakeSpareConnection(socketPath);
    mp::RequestHeader header;
    header.op = mp::Op::Create;
    header.accessOrCode = desiredAccess;
    header.inLen = static_cast<uint32_t>(input.size());
    mp::FrameBuffer frame;
    mp::Reply reply;
    // A spare connection the machine has closed since (a restart) is
    // replaced once by a new one.
    if (device == nullptr || Transact(*device, header, input, {}, -1, &frame, &reply) != ERROR_SUCCESS) {
        DWORD error = ERROR_SUCCESS;
        int sock = ConnectMachine(socketPath, &error);
        if (sock < 0)
            return Fail(error, INVALID_HANDLE_VALUE);
        device = std::make_shared<Object>(Kind::Device, sock);
        if (Transact(*device, header, input, {}, -1, &frame, &reply) != ERROR_SUCCESS)
            return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE); // the machine went away while we asked
    }
    if (!NtSuccess(reply.header.status)) {
        KeepSpareConnection(std::move(device), socketPath);
        return Fail(NtStatusToWin32Error(reply.header.status), INVALID_HANDLE_VALUE);
    }
    if (overlapped) {
        device->async = std::make_shared<AsyncChannel>(device->fd);
        try {
            device->async->Start();
        } catch (const std::system_error&) {
            device->async.reset();
            return Fail(ERROR_NO_SYSTEM_RESOURCES, INVALID_HANDLE_VALUE);
        }
    }
    return InsertHandle(std::move(device));
}

void CloseMachineDevice(Object& device) {
    if (device.async != nullptr) {
        device.async->Close();
        return;
    }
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
    *done = 0;
    // A read lands straight in the caller's buffer and a write is sent from
    // it: a buffer this process cannot use fails before anything moves.
    if (!OwnMemoryUsable(buffer, length, !write))
        return Fail(ERROR_NOACCESS, FALSE);
    std::lock_guard<std::mutex> guard(device.io);
    uint64_t position = offset != nullptr ? *offset : device.position;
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

BOOL DeviceTransferOverlapped(Object& device, BYTE* buffer, DWORD length, OVERLAPPED* overlapped,
                              bool write) {
    // An overlapped handle keeps no file pointer: the OVERLAPPED says where.
    if (overlapped == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!OwnMemoryUsable(buffer, length, !write))
        return Fail(ERROR_NOACCESS, FALSE);
    auto operation = std::make_unique<Operation>();
    operation->overlapped = overlapped;
    DWORD error = EventOfOverlapped(overlapped, &operation->event);
    if (error != ERROR_SUCCESS)
        return Fail(error, FALSE);
    operation->buffer = buffer;
    const uint64_t position = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    // Transfers larger than a frame go as several requests, all at once.
    const uint32_t most = write ? mp::kMaxInput : mp::kMaxOutput;
    AsyncChannel::Send one[1];
    std::vector<AsyncChannel::Send> many;
    std::span<AsyncChannel::Send> sends(one, 1);
    if (length > most) {
        many.resize((length + most - 1) / most);
        sends = many;
    }
    for (size_t i = 0; i < sends.size(); ++i) {
        const uint32_t at = static_cast<uint32_t>(i) * most;
        const uint32_t chunk = std::min<uint32_t>(length - at, most);
        mp::RequestHeader& header = sends[i].header;
        header.op = write ? mp::Op::Write : mp::Op::Read;
        (write ? header.inLen : header.outLen) = chunk;
        header.offset = position + at;
        if (write)
            sends[i].input = {buffer + at, chunk};
        sends[i].at = at;
    }
    error = device.async->Issue(std::move(operation), sends);
    return Fail(error, FALSE);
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

namespace {

// CancelIo and CancelIoEx: the requests the filter takes on the handle, or
// FALSE with the error. Only an overlapped handle has requests to take.
BOOL CancelRequests(HANDLE hFile, const AsyncChannel::CancelFilter& filter, bool noneFails) {
    std::shared_ptr<Object> object = LookupHandle(hFile);
    if (object == nullptr || object->kind == Kind::Event)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    const size_t taken = object->async != nullptr ? object->async->Cancel(filter) : 0;
    return taken == 0 && noneFails ? Fail(ERROR_NOT_FOUND, FALSE) : TRUE;
}

} // namespace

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
    const bool async = device->async != nullptr;
    if (lpOverlapped != nullptr && !async)
        return Fail(ERROR_NOT_SUPPORTED, FALSE);
    // Only an overlapped call may leave the count to GetOverlappedResult.
    if (lpBytesReturned == nullptr && lpOverlapped == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return Fail(ERROR_NOACCESS, FALSE);
    if (nInBufferSize > machineproto::kMaxInput || nOutBufferSize > machineproto::kMaxOutput)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Input first: callers usually pass one buffer as both.
    // Both through the checked copy: an unreadable input or an unwritable
    // output fails the call before it is sent.
    std::vector<uint8_t> input;
    if (!ReadOwnMemory(reinterpret_cast<uintptr_t>(lpInBuffer), nInBufferSize, &input) ||
        !OwnMemoryUsable(lpOutBuffer, nOutBufferSize, true))
        return Fail(ERROR_NOACCESS, FALSE);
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

    if (async) {
        // Without an OVERLAPPED the call waits for its own request, as the
        // system waits on the handle for it.
        OVERLAPPED own = {};
        OVERLAPPED* overlapped = lpOverlapped != nullptr ? lpOverlapped : &own;
        auto operation = std::make_unique<Operation>();
        operation->overlapped = overlapped;
        if (lpOverlapped != nullptr &&
            (error = EventOfOverlapped(overlapped, &operation->event)) != ERROR_SUCCESS)
            return Fail(error, FALSE);
        operation->buffer = static_cast<uint8_t*>(lpOutBuffer);
        operation->windowAddr = attach.windowBack ? attach.window.addr : 0;
        operation->lent = attach.event;
        AsyncChannel::Send send[1];
        send[0].header = header;
        send[0].input = input;
        send[0].window = attach.windowBytes;
        send[0].fd = attach.hasDesc ? attach.event->fd : -1;
        if (lpBytesReturned != nullptr)
            *lpBytesReturned = 0;
        error = device->async->Issue(std::move(operation), send);
        if (error != ERROR_IO_PENDING || lpOverlapped != nullptr)
            return Fail(error, FALSE);
        device->async->Wait(&own);
        *lpBytesReturned = static_cast<DWORD>(own.InternalHigh);
        const auto status = static_cast<uint32_t>(own.Internal);
        return NtSuccess(status) ? TRUE : Fail(NtStatusToWin32Error(status), FALSE);
    }

    std::lock_guard<std::mutex> guard(device->io);
    machineproto::Reply reply;
    error = Transact(*device, header, input, attach.windowBytes, attach.hasDesc ? attach.event->fd : -1,
                     &ReplyBuffer(), &reply);
    if (error != ERROR_SUCCESS)
        return Fail(error, FALSE);
    *lpBytesReturned = static_cast<DWORD>(reply.header.information);
    if (!WriteOwnMemory(reinterpret_cast<uintptr_t>(lpOutBuffer), reply.output) ||
        (attach.windowBack && !WriteOwnMemory(attach.window.addr, reply.window)))
        return Fail(ERROR_NOACCESS, FALSE);
    if (!NtSuccess(reply.header.status))
        return Fail(NtStatusToWin32Error(reply.header.status), FALSE);
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    AsyncChannel::CancelFilter filter;
    filter.byThread = true;
    filter.thread = std::this_thread::get_id();
    return CancelRequests(hFile, filter, false);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    AsyncChannel::CancelFilter filter;
    filter.overlapped = lpOverlapped;
    return CancelRequests(hFile, filter, true);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // A request done says so in its OVERLAPPED, whatever became of the handle.
    if (StatusOf(lpOverlapped).load(std::memory_order_acquire) == kStatusPending) {
        if (!bWait)
            return Fail(ERROR_IO_INCOMPLETE, FALSE);
        std::shared_ptr<Object> device = LookupHandle(hFile);
        if (device == nullptr || device->async == nullptr)
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        device->async->Wait(lpOverlapped);
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    const auto status = static_cast<uint32_t>(lpOverlapped->Internal);
    return NtSuccess(status) ? TRUE : Fail(NtStatusToWin32Error(status), FALSE);
}

} // extern "C"

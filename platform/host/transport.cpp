// The machine's device transport, host side: see transport.h.  Connection
// threads are ordinary threads of simhost; the kernel stand-in's user-mode
// entry points run each request in the calling thread at PASSIVE_LEVEL.
#include "transport.h"

#include <simuser.h>

#include "machine_protocol.h"
#include "machine_root.h"
#include "simctl_service.h"

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simhost {

namespace {

namespace mp = machineproto;

// Room for a connection that is slow to be accepted.
constexpr int kListenBacklog = 64;

// The generic rights a program asks for, mapped to the rights of a file
// object as the object manager maps them when it opens one: the kernel's
// handles carry specific rights only.
constexpr ACCESS_MASK kGenericExecute = 0x20000000L;
constexpr ACCESS_MASK kFileGenericWrite = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                          FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK kFileGenericExecute = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

ACCESS_MASK MapGenericFileAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | kGenericExecute | GENERIC_ALL);
    if ((access & GENERIC_READ) != 0)
        mapped |= FILE_GENERIC_READ;
    if ((access & GENERIC_WRITE) != 0)
        mapped |= kFileGenericWrite;
    if ((access & kGenericExecute) != 0)
        mapped |= kFileGenericExecute;
    if ((access & GENERIC_ALL) != 0)
        mapped |= FILE_ALL_ACCESS;
    return mapped;
}

bool IsError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

std::u16string NameOf(std::span<const uint8_t> input) {
    std::u16string name;
    for (size_t i = 0; i + 1 < input.size(); i += 2)
        name.push_back(static_cast<char16_t>(input[i] | (input[i + 1] << 8)));
    return name;
}

// Object names compare without regard to case, as the object manager
// compares them.
bool SameName(const std::u16string& a, const std::u16string& b) {
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// A descriptor lent as an event must be an eventfd: the kernel writes and
// drains it at DISPATCH_LEVEL and must not meet a pipe or a file there.
bool IsEventFd(int fd) {
    char link[64];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof(link) - 1);
    if (n < 0)
        return false;
    return std::string_view(link, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

// What a request is answered with, and whether the connection ends after it.
// A read's data stays in the serving thread's buffer: `read` names it, and it
// goes from there into the reply's message.
struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t information = 0;
    std::vector<uint8_t> output;
    std::vector<uint8_t> window;
    std::span<const uint8_t> read;
    bool end = false;

    std::span<const uint8_t> Output() const { return read.empty() ? std::span<const uint8_t>(output) : read; }
};

// Where one serving thread keeps what it receives and reads: allocated once
// for the thread's life, never cleared, so a request costs no allocation.
struct ServerRoom {
    mp::FrameBuffer frame;
    std::unique_ptr<uint8_t[]> read; // kMaxOutput bytes, once a read came
    bool roleTaken = false;          // the watchdog passed this thread's role on; guarded by Served::lock
};

// One connection's file object: what it opened and the process context
// its requests run in.  CREATE and CLOSE are served alone (no other request
// of the connection runs meanwhile); the overlapped requests of a connection
// run at once on several threads, which the kernel's entry points allow.
class Session {
public:
    Session(const PeerCredentials& peer, bool allowed, const SimctlRunner& simctl, const HostNames& names)
        : peer_(peer), allowed_(allowed), simctl_(simctl), names_(names) {}
    ~Session() {
        // Closes the file as a process exit does, when no CLOSE came.
        if (process_ != nullptr)
            simk::DestroyUserProcess(process_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // fd: the descriptor that came with the request, or -1; always consumed.
    Answer Handle(const mp::Request& request, int fd, ServerRoom* room) {
        const mp::RequestHeader& h = request.header;
        if (h.op != mp::Op::Ioctl && fd >= 0) // the decoders let none through; kept safe anyway
            ::close(fd);
        switch (h.op) {
        case mp::Op::Create:
            return Create(request);
        case mp::Op::Close:
            return Close();
        case mp::Op::Ioctl:
            return Ioctl(request, fd);
        case mp::Op::Read:
        case mp::Op::Write:
            return Transfer(request, room);
        }
        return Refused(STATUS_INVALID_DEVICE_REQUEST);
    }

private:
    enum class Opened { Nothing, Device, Simctl, Host };

    static Answer Refused(NTSTATUS status, bool end = false) {
        Answer answer;
        answer.status = status;
        answer.end = end;
        return answer;
    }

    Answer Create(const mp::Request& request) {
        if (opened_ != Opened::Nothing)
            return Refused(STATUS_INVALID_DEVICE_REQUEST);
        if (!allowed_)
            return Refused(STATUS_ACCESS_DENIED, true);
        std::u16string name = NameOf(request.input);
        if (SameName(name, kSimctlDeviceName)) {
            opened_ = Opened::Simctl;
            return Answer{};
        }
        for (const HostName& host : names_) {
            if (SameName(name, host.name)) {
                host_ = &host;
                opened_ = Opened::Host;
                return Answer{};
            }
        }
        if (process_ == nullptr)
            process_ = simk::CreateUserProcess(static_cast<uint32_t>(peer_.pid), peer_.uid);
        NTSTATUS status =
            simk::UserOpenDevice(process_, name, MapGenericFileAccess(request.header.accessOrCode), &file_);
        // The connection stays for the client's next open: probing for
        // names costs a round trip, not a connection.
        if (!NT_SUCCESS(status))
            return Refused(status);
        opened_ = Opened::Device;
        return Answer{};
    }

    Answer Close() {
        Answer answer;
        answer.end = true;
        if (opened_ == Opened::Nothing)
            answer.status = STATUS_INVALID_HANDLE;
        else if (opened_ == Opened::Device)
            answer.status = simk::UserCloseHandle(process_, file_);
        opened_ = Opened::Nothing;
        return answer;
    }

    Answer Ioctl(const mp::Request& request, int fd) {
        const mp::RequestHeader& h = request.header;
        const Opened opened = opened_;
        simk::UserEvent event;
        simk::UserEvent* lent = nullptr;
        if (fd >= 0) {
            if (opened == Opened::Device && IsEventFd(fd)) {
                event = {h.desc.value, fd, h.desc.manual == 1, h.desc.access};
                lent = &event;
            } else {
                // Not an event: the request goes on without it, and the
                // driver's reference to the handle fails as for any bad handle.
                ::close(fd);
            }
        }
        if (opened == Opened::Simctl)
            return SimctlIoctl(request);
        if (opened == Opened::Host)
            return request.header.accessOrCode == host_->code ? Refused(host_->serve(request.input))
                                                              : Refused(STATUS_INVALID_DEVICE_REQUEST);
        if (opened != Opened::Device)
            return Refused(STATUS_INVALID_HANDLE);

        Answer answer;
        simk::UserWindow window;
        simk::UserWindow* crossing = nullptr;
        if (h.hasWindow) {
            window.address = h.window.addr;
            window.length = h.window.len;
            window.valid = h.window.valid == 1;
            if (window.valid) {
                answer.window.assign(request.window.begin(), request.window.end());
                window.bytes = answer.window;
            }
            crossing = &window;
        }
        answer.output.assign(h.outLen, 0);
        ULONG_PTR information = 0;
        answer.status = simk::UserDeviceIoControl(process_, file_, h.accessOrCode, request.input,
                                                  answer.output, crossing, lent, &information);
        answer.information = information;
        // Output goes back as METHOD_BUFFERED copies it: not for an error.
        answer.output.resize(IsError(answer.status) ? 0 : std::min<uint64_t>(information, h.outLen));
        return answer;
    }

    Answer SimctlIoctl(const mp::Request& request) {
        const mp::RequestHeader& h = request.header;
        if (h.accessOrCode != kSimctlCommand || !simctl_)
            return Refused(STATUS_INVALID_DEVICE_REQUEST);
        std::string line(request.input.begin(), request.input.end());
        while (!line.empty() && line.back() == '\0')
            line.pop_back();
        std::string text;
        Answer answer;
        answer.status = simctl_(line, &text);
        // The answer also carries the reason of a refusal; cut to what the
        // caller offered, which a success then says.
        if (text.size() > h.outLen) {
            text.resize(h.outLen);
            if (NT_SUCCESS(answer.status))
                answer.status = STATUS_BUFFER_OVERFLOW;
        }
        answer.output.assign(text.begin(), text.end());
        answer.information = text.size();
        return answer;
    }

    Answer Transfer(const mp::Request& request, ServerRoom* room) {
        const mp::RequestHeader& h = request.header;
        const Opened opened = opened_;
        if (opened == Opened::Nothing)
            return Refused(STATUS_INVALID_HANDLE);
        if (opened == Opened::Simctl || opened == Opened::Host)
            return Refused(STATUS_INVALID_DEVICE_REQUEST);
        Answer answer;
        ULONG_PTR information = 0;
        if (h.op == mp::Op::Read) {
            // Allocated once, never cleared: only what the read filled is sent.
            if (room->read == nullptr)
                room->read.reset(new uint8_t[mp::kMaxOutput]);
            answer.status = simk::UserReadFile(process_, file_, h.offset,
                                               std::span<uint8_t>(room->read.get(), h.outLen), &information);
            // What was read before a failure was read.
            answer.read =
                std::span<const uint8_t>(room->read.get(), std::min<uint64_t>(information, h.outLen));
        } else {
            answer.status = simk::UserWriteFile(process_, file_, h.offset, request.input, &information);
            information = std::min<uint64_t>(information, h.inLen);
        }
        answer.information = information;
        return answer;
    }

    const PeerCredentials peer_;
    const bool allowed_;
    const SimctlRunner& simctl_;
    const HostNames& names_;
    // Written by CREATE and CLOSE only; read by the overlapped requests
    // beside them, which see process_, file_ and host_ once they see what
    // was opened.
    std::atomic<Opened> opened_{Opened::Nothing};
    const HostName* host_ = nullptr; // what Opened::Host opened
    simk::UserProcess* process_ = nullptr;
    HANDLE file_ = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------
// InstanceLock

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool InstanceLock::Acquire(const std::string& machineRoot, std::string* reason) {
    std::string path = machineRoot + "/simhost.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        *reason = error == EWOULDBLOCK ? "another simhost runs on the machine root " + machineRoot
                                       : "cannot lock " + path + ": " + std::strerror(error);
        return false;
    }
    fd_ = fd;
    return true;
}

// ---------------------------------------------------------------------------
// Transport

Transport::Transport(AccessPolicy policy, SimctlRunner simctl, HostNames names)
    : policy_(std::move(policy)), simctl_(std::move(simctl)), names_(std::move(names)) {}

Transport::~Transport() {
    Stop();
}

bool Transport::Bind(const std::string& machineRoot, std::string* reason) {
    std::string path = simmachine::SocketPath(machineRoot);
    struct sockaddr_un addr;
    if (!simmachine::SocketAddress(path, &addr)) {
        *reason = "the machine root " + machineRoot + " is too long for a socket path";
        return false;
    }

    // A socket file that answers belongs to a machine that runs.
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *reason = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int rc = ::connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    int error = errno;
    ::close(probe);
    if (rc == 0) {
        *reason = "the socket " + path + " is in use";
        return false;
    }
    if (error != ENOENT && error != ECONNREFUSED) {
        *reason = "cannot use the socket " + path + ": " + std::strerror(error);
        return false;
    }
    if (error == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *reason = "cannot remove the old socket " + path + ": " + std::strerror(errno);
        return false;
    }

    int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        *reason = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        *reason = "cannot bind the socket " + path + ": " + std::strerror(errno);
        ::close(sock);
        return false;
    }
    // Nobody can connect before listen(), so the mode and group are right
    // before the first peer comes.
    gid_t group = policy_.adminGroup ? *policy_.adminGroup : static_cast<gid_t>(-1);
    if (::chmod(path.c_str(), 0660) != 0 || ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
        *reason = "cannot set the mode and group of the socket " + path + ": " + std::strerror(errno);
        ::close(sock);
        ::unlink(path.c_str());
        return false;
    }
    path_ = path;
    listen_ = sock;
    return true;
}

bool Transport::Serve(std::string* reason) {
    if (listen_ < 0) {
        *reason = "the socket is not bound";
        return false;
    }
    if (::listen(listen_, kListenBacklog) != 0) {
        *reason = "cannot listen on the socket " + path_ + ": " + std::strerror(errno);
        return false;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    watchdog_ = std::thread([this] { Watch(); });
    return true;
}

void Transport::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        watchWake_.notify_all();
    }
    if (watchdog_.joinable())
        watchdog_.join();
    if (acceptor_.joinable()) {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (Connection& c : connections_)
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
    }
    // The acceptor has ended: nothing adds to the list any more.
    for (Connection& c : connections_)
        c.thread.join();
    connections_.clear();
    {
        // What was held back is said once, at the end.
        std::lock_guard<std::mutex> guard(sayLock_);
        if (const uint64_t heldBack = dropped_.TakeHeldBack(); heldBack != 0)
            std::fprintf(stderr, "simhost: %llu more dropped connection(s) not shown\n",
                         static_cast<unsigned long long>(heldBack));
    }
    if (listen_ >= 0) {
        ::close(listen_);
        listen_ = -1;
        ::unlink(path_.c_str());
    }
}

void Transport::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Transport::AcceptLoop() {
    for (;;) {
        int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (stopping_)
                return;
            // Out of descriptors or memory: give the others a moment to end.
            if (errno != EINTR && errno != ECONNABORTED)
                ::poll(nullptr, 0, 100);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        ReapFinished();
        if (stopping_) {
            ::close(conn);
            continue;
        }
        Connection& c = connections_.emplace_back();
        c.fd = conn;
        try {
            c.thread = std::thread([this, &c] { ServeConnection(&c); });
        } catch (const std::system_error&) {
            std::fprintf(stderr, "simhost: no thread for a new connection; refused\n");
            ::close(conn);
            connections_.pop_back();
        }
    }
}

void Transport::SayDropped(int pid, const char* why) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> guard(sayLock_);
    uint64_t heldBack = 0;
    if (!dropped_.Admit(now, &heldBack))
        return;
    if (heldBack == 0)
        std::fprintf(stderr, "simhost: connection of process %d dropped: %s\n", pid, why);
    else
        std::fprintf(stderr, "simhost: connection of process %d dropped: %s (and %llu more not shown)\n", pid,
                     why, static_cast<unsigned long long>(heldBack));
}

// What the threads serving one connection share.  One thread at a time has
// the receive role: it alone reads the next request from the socket, and it
// serves what it receives itself, keeping the role; so a connection is
// served one request after another on one thread, with no hand-over and no
// wake-up but the socket's.  For a synchronous request, a CREATE or a CLOSE
// that is all.  An overlapped request may wait in the kernel (a disk whose
// paths are failing holds its requests): when one has been served for
// kInlineLimit with another request waiting on the socket, the watchdog
// passes the role to an idle thread of the connection (one is added, up to
// kMaxServers, when none is idle), which serves the requests behind it
// meanwhile; the thread of the long request waits for the role again once
// it is done.  The short requests of a handle are thus served in the order
// they came, which is one of the orders the system allows; handing each to
// another thread cost a wake-up per request and measured at half again the
// CPU a request takes when served in place.
struct Transport::Served {
    Served(int fd, const PeerCredentials& peer, bool allowed, const SimctlRunner& simctl,
           const HostNames& names)
        : conn(fd), session(peer, allowed, simctl, names) {}

    const int conn;
    Session session;
    std::mutex send; // a reply's messages go out together
    std::mutex lock;
    std::condition_variable roleFree;   // the role was given up, or the connection ends
    std::condition_variable idle;       // busy went to 0
    bool ending = false;                // no more requests are received; guarded by lock
    bool roleHeld = true;               // the first thread starts with it; guarded by lock
    int waiting = 0;                    // threads waiting for the role; guarded by lock
    int threads = 1;                    // guarded by lock
    int busy = 0;                       // overlapped requests being served; guarded by lock
    ServerRoom* inlineServer = nullptr; // the role's holder, serving an overlapped request; guarded by lock
    std::chrono::steady_clock::time_point inlineSince; // guarded by lock
    std::vector<std::thread> helpers;                  // guarded by lock
    std::atomic<bool> sawOverlapped{false};            // counted in overlappedConnections_
};

namespace {

// Whether a message waits on the socket now.
bool MessageWaits(int conn) {
    int bytes = 0;
    return ::ioctl(conn, FIONREAD, &bytes) == 0 && bytes > 0;
}

} // namespace

// Gives up the receive role: an idle thread takes it, or a new one. lock held.
void Transport::PassRole(Served* served, int pid) {
    served->roleHeld = false;
    if (served->waiting > 0) {
        served->roleFree.notify_one();
        return;
    }
    if (served->threads >= kMaxServers || served->ending)
        return; // the first thread done serving takes it
    try {
        served->helpers.emplace_back([this, served, pid] { ServeRequests(served, pid, false); });
        ++served->threads;
    } catch (const std::system_error&) {
        // The requests wait for a thread of those there are.
    }
}

void Transport::ServeRequests(Served* served, int pid, bool hasRole) {
    ServerRoom room;
    for (;;) {
        if (!hasRole) {
            std::unique_lock<std::mutex> guard(served->lock);
            ++served->waiting;
            served->roleFree.wait(guard, [served] { return !served->roleHeld || served->ending; });
            --served->waiting;
            if (served->ending)
                return;
            served->roleHeld = true;
            hasRole = true;
        }
        int fd = -1;
        mp::Result result = mp::ReceiveRequestFrame(served->conn, &room.frame, &fd);
        mp::Request request;
        if (result == mp::Result::Ok) {
            result = mp::DecodeRequest(room.frame.bytes(), &request);
            if (result != mp::Result::Ok && fd >= 0)
                ::close(fd);
        }
        if (result != mp::Result::Ok) {
            if (result != mp::Result::Closed && !stopping_)
                SayDropped(pid, mp::ResultText(result));
            std::lock_guard<std::mutex> guard(served->lock);
            served->ending = true;
            served->roleFree.notify_all();
            return;
        }
        const mp::Op op = request.header.op;
        const bool overlapped = request.header.tag != 0 && op != mp::Op::Create && op != mp::Op::Close;
        if (overlapped) {
            if (!served->sawOverlapped.exchange(true)) {
                // The watchdog runs while some connection may need it.
                std::lock_guard<std::mutex> guard(lock_);
                ++overlappedConnections_;
                watchWake_.notify_all();
            }
            std::lock_guard<std::mutex> guard(served->lock);
            ++served->busy;
            served->inlineServer = &room;
            served->inlineSince = std::chrono::steady_clock::now();
        } else if (op == mp::Op::Close) {
            // What was sent before the CLOSE is finished before the file closes.
            std::unique_lock<std::mutex> guard(served->lock);
            served->idle.wait(guard, [served] { return served->busy == 0; });
        }
        Answer answer = served->session.Handle(request, fd, &room);
        std::span<const uint8_t> output = answer.Output();
        mp::ReplyHeader header{static_cast<uint32_t>(answer.status), answer.information,
                               static_cast<uint32_t>(output.size()),
                               static_cast<uint32_t>(answer.window.size()), request.header.tag};
        bool sent;
        {
            std::lock_guard<std::mutex> guard(served->send);
            sent = mp::SendReply(served->conn, header, output, answer.window) == mp::Result::Ok;
        }
        std::lock_guard<std::mutex> guard(served->lock);
        if (overlapped) {
            if (hasRole) {
                if (room.roleTaken) {
                    room.roleTaken = false;
                    hasRole = false;
                } else {
                    served->inlineServer = nullptr;
                }
            }
            if (--served->busy == 0)
                served->idle.notify_all();
        }
        if (!sent || answer.end) {
            // The thread receiving, if another, is woken by the socket's end.
            served->ending = true;
            served->roleFree.notify_all();
            if (!hasRole)
                ::shutdown(served->conn, SHUT_RD);
        }
        if (served->ending)
            return;
    }
}

void Transport::Watch() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (overlappedConnections_ == 0)
            watchWake_.wait(guard, [this] { return stopping_ || overlappedConnections_ > 0; });
        else
            watchWake_.wait_for(guard, kInlineLimit);
        const auto now = std::chrono::steady_clock::now();
        for (Connection& c : connections_) {
            if (c.served == nullptr)
                continue;
            Served* served = c.served;
            std::lock_guard<std::mutex> hold(served->lock);
            if (served->inlineServer != nullptr && now - served->inlineSince >= kInlineLimit &&
                MessageWaits(served->conn)) {
                served->inlineServer->roleTaken = true;
                served->inlineServer = nullptr;
                PassRole(served, c.pid);
            }
        }
    }
}

void Transport::ServeConnection(Connection* connection) {
    const int conn = connection->fd;
    PeerCredentials peer;
    const bool allowed = ReadPeerCredentials(conn, &peer) && PeerMayOpen(peer, policy_);
    {
        Served served(conn, peer, allowed, simctl_, names_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            connection->served = &served;
            connection->pid = static_cast<int>(peer.pid);
        }
        ServeRequests(&served, static_cast<int>(peer.pid), true);
        // The helpers end once they see the connection ending; none is added
        // after that, so the list empties.
        for (;;) {
            std::vector<std::thread> helpers;
            {
                std::lock_guard<std::mutex> guard(served.lock);
                helpers.swap(served.helpers);
            }
            if (helpers.empty())
                break;
            for (std::thread& helper : helpers)
                helper.join();
        }
        std::lock_guard<std::mutex> guard(lock_);
        connection->served = nullptr;
        if (served.sawOverlapped)
            --overlappedConnections_;
        // The session closes its file here, when no request of it runs.
    }
    // Closed here, under the lock, so that Stop() never shuts down a
    // descriptor number that has been reused.
    std::lock_guard<std::mutex> guard(lock_);
    ::close(conn);
    connection->fd = -1;
    connection->done = true;
}

} // namespace simhost

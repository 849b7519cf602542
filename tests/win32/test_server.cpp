// The tests' machine: see test_server.h.
#include "test_server.h"

#include "machine_root.h"

#include <algorithm>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace win32test {

namespace mp = machineproto;

namespace {

constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusNameNotFound = 0xC0000034;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

// Joins byte pairs, low byte first, into UTF-16 units: 0x44 0x00 becomes u'D'. An odd last byte is
// dropped, and a NUL in the input would stay part of the name.
std::u16string NameOf(std::span<const uint8_t> input) {
    std::u16string name;
    for (size_t i = 0; i + 1 < input.size(); i += 2)
        name.push_back(static_cast<char16_t>(input[i] | (input[i + 1] << 8)));
    return name;
}

} // namespace

// The socket listens before the acceptor thread starts, so a client may connect as soon as the
// constructor returns. SOCK_SEQPACKET keeps message boundaries.
TestServer::TestServer(std::string machineRoot) : disk_(kDiskSize, 0) {
    path_ = simmachine::SocketPath(machineRoot);
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    if (!simmachine::SocketAddress(path_, &addr) || listen_ < 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 16) != 0)
        throw std::runtime_error("test server cannot listen on " + path_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
    // Set before the shutdown that wakes accept4, so that the acceptor takes the error as its end
    // and does not retry.
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    // The acceptor is gone, so the lists no longer grow. The threads are moved out under the lock
    // but joined without it, because Serve takes the same lock on its way out and would otherwise
    // deadlock with this join.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : connectionFds_)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    for (auto& t : threads)
        t.join();
    ::close(listen_);
    ::unlink(path_.c_str());
}

// A later handler for the same code replaces the earlier one. This works while clients are
// connected, but a request that has already fetched its handler still runs the old one.
void TestServer::OnIoctl(uint32_t code, Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[code] = std::move(handler);
}

void TestServer::BeforeTransfer(std::function<void(const machineproto::Request&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    beforeTransfer_ = std::move(hook);
}

std::vector<std::vector<uint8_t>> TestServer::Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<uint8_t> TestServer::LastFrame() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.empty() ? std::vector<uint8_t>() : frames_.back();
}

std::vector<uint8_t> TestServer::Disk() {
    std::lock_guard<std::mutex> guard(lock_);
    return disk_;
}

void TestServer::AcceptLoop() {
    for (;;) {
        int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (stopping_)
                return;
            continue;
        }
        // Held over both additions: a connection that ends at once must wait for this lock in
        // Serve, and by then its descriptor is in the list to be erased.
        std::lock_guard<std::mutex> guard(lock_);
        connectionFds_.push_back(conn);
        connections_.emplace_back([this, conn] { Serve(conn); });
    }
}

void TestServer::Serve(int conn) {
    // Overlapped requests (a tag other than 0) are answered each from a thread
    // of its own, so a handler that waits holds up no other request; CREATE,
    // CLOSE and synchronous requests are answered in turn, as simhost does.
    std::mutex sending;
    // These threads use the local mutex and lambda data of this call, so they are joined before it
    // returns.
    std::vector<std::thread> inFlight;
    auto serve = [this, conn, &sending](std::vector<uint8_t> frame, int fd) {
        mp::Request request;
        Answer answer;
        if (mp::DecodeRequest(frame, &request) != mp::Result::Ok)
            answer.status = kStatusInvalidParameter;
        else
            answer = Answer1(request, fd);
        // Answer1 takes the descriptor by reference, so a handler that keeps it must set it to -1,
        // or it is closed here.
        if (fd >= 0)
            ::close(fd);
        // Taken only after the answer is ready: replies go out one at a time, yet a waiting
        // handler does not block the others.
        std::lock_guard<std::mutex> guard(sending);
        if (answer.hangUp) {
            ::shutdown(conn, SHUT_RDWR);
            return false;
        }
        // A handler's raw reply goes out as it stands, which lets a test send malformed bytes.
        // Otherwise the reply is encoded with the request's tag, by which overlapped answers can
        // be matched in any order.
        std::vector<uint8_t> reply = answer.rawReply;
        if (reply.empty()) {
            mp::ReplyHeader header{answer.status, answer.information,
                                   static_cast<uint32_t>(answer.output.size()),
                                   static_cast<uint32_t>(answer.window.size()), request.header.tag};
            reply = mp::EncodeReply(header, answer.output, answer.window);
        }
        return mp::SendFrame(conn, reply) == mp::Result::Ok;
    };
    for (;;) {
        std::vector<uint8_t> frame;
        int fd = -1;
        if (mp::ReceiveRequestFrame(conn, &frame, &fd) != mp::Result::Ok)
            break;
        {
            // Recorded before decoding and answering, so malformed frames are kept too, and a
            // client that has its reply finds its request in Frames().
            std::lock_guard<std::mutex> guard(lock_);
            frames_.push_back(frame);
        }
        mp::Request request;
        const bool decoded = mp::DecodeRequest(frame, &request) == mp::Result::Ok;
        const mp::Op op = decoded ? request.header.op : mp::Op::Ioctl;
        if (decoded && request.header.tag != 0 && op != mp::Op::Create && op != mp::Op::Close) {
            inFlight.emplace_back(serve, std::move(frame), fd);
            continue;
        }
        // CLOSE waits for the overlapped requests, so their replies go out before its own, which
        // is the last on this connection.
        if (op == mp::Op::Close) {
            for (auto& t : inFlight)
                t.join();
            inFlight.clear();
        }
        if (!serve(std::move(frame), fd) || op == mp::Op::Close)
            break;
    }
    for (auto& t : inFlight)
        t.join();
    // Closed here, not in the destructor: shutdown() already woke this thread.
    std::lock_guard<std::mutex> guard(lock_);
    // Erased under the lock before the close, so the destructor cannot shut down a descriptor
    // number that has since been reused.
    connectionFds_.erase(std::find(connectionFds_.begin(), connectionFds_.end(), conn));
    ::close(conn);
}

Answer TestServer::Answer1(const mp::Request& request, int& fd) {
    Answer answer;
    const mp::RequestHeader& h = request.header;
    switch (h.op) {
    case mp::Op::Create: {
        std::u16string name = NameOf(request.input);
        if (name == u"\\??\\Denied")
            answer.status = kStatusAccessDenied;
        else if (name != u"\\??\\Ostrel" && name != u"\\??\\PhysicalDrive0")
            answer.status = kStatusNameNotFound;
        return answer;
    }
    case mp::Op::Close:
        return answer;
    case mp::Op::Ioctl: {
        // Copied out so that it runs without the lock: a handler may wait, or call the server's
        // own locking methods, without stopping other connections.
        Handler handler;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = handlers_.find(h.accessOrCode);
            if (it != handlers_.end())
                handler = it->second;
        }
        if (!handler) {
            answer.status = kStatusInvalidDeviceRequest;
            return answer;
        }
        return handler(request, fd);
    }
    case mp::Op::Read:
    case mp::Op::Write: {
        std::function<void(const mp::Request&)> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            hook = beforeTransfer_;
        }
        if (hook)
            hook(request);
        // Taken after the hook, which may therefore wait or read Disk(). Held through the copy, so
        // transfers do not mix and Disk() sees whole ones.
        std::lock_guard<std::mutex> guard(lock_);
        uint64_t length = h.op == mp::Op::Read ? h.outLen : h.inLen;
        // Compares the length with the space left, since offset plus length could wrap round. A
        // transfer of 2 bytes at kDiskSize - 1 is refused; one of 0 bytes at kDiskSize passes.
        if (h.offset > kDiskSize || length > kDiskSize - h.offset) {
            answer.status = kStatusInvalidParameter;
            return answer;
        }
        auto at = disk_.begin() + static_cast<std::ptrdiff_t>(h.offset);
        if (h.op == mp::Op::Read)
            answer.output.assign(at, at + static_cast<std::ptrdiff_t>(length));
        else
            std::copy(request.input.begin(), request.input.end(), at);
        answer.information = length;
        return answer;
    }
    }
    answer.status = kStatusInvalidDeviceRequest;
    return answer;
}

} // namespace win32test

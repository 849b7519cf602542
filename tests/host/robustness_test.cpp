// The transport against clients that break its rules: frames the decoders
// refuse, descriptors that do not match, a process that dies in the middle
// of a frame.  Each ends its own connection only; simhost keeps serving the
// others and keeps nothing of the broken one.
#include "live_machine.h"
#include "machine_protocol.h"
#include "machine_root.h"

#include <gtest/gtest.h>

#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hosttest {
namespace {

namespace mp = machineproto;

// A connection that speaks the transport byte by byte, as a broken or
// hostile client may.
class RawConnection {
public:
    explicit RawConnection(const std::string& root) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        simmachine::SocketAddress(simmachine::SocketPath(root), &addr);
        connected_ = ::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // One message with any number of descriptors.
    bool Send(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
        struct iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return ::sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // A whole frame, as the client library sends it.
    bool Transact(const mp::RequestHeader& header, std::span<const uint8_t> input, mp::ReplyHeader* reply,
                  int fd = -1) {
        if (mp::SendFrame(fd_, mp::EncodeRequest(header, input, {}), fd) != mp::Result::Ok)
            return false;
        std::vector<uint8_t> frame;
        mp::Reply decoded;
        if (mp::ReceiveReplyFrame(fd_, &frame) != mp::Result::Ok ||
            mp::DecodeReply(frame, header, &decoded) != mp::Result::Ok)
            return false;
        *reply = decoded.header;
        return true;
    }

    bool Open(const std::u16string& name) {
        std::vector<uint8_t> input;
        for (char16_t c : name) {
            input.push_back(static_cast<uint8_t>(c));
            input.push_back(static_cast<uint8_t>(c >> 8));
        }
        mp::RequestHeader header;
        header.op = mp::Op::Create;
        header.accessOrCode = GENERIC_READ | GENERIC_WRITE;
        header.inLen = static_cast<uint32_t>(input.size());
        mp::ReplyHeader reply;
        return Transact(header, input, &reply) && reply.status == 0;
    }

    // True when simhost ended the connection without a word.  The guard
    // only keeps a broken machine from hanging the suite.
    bool ClosedByHost() {
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1)
            return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::vector<uint8_t> Frame(mp::Op op, uint32_t code, std::vector<uint8_t> input, uint32_t outLen = 0) {
    mp::RequestHeader header;
    header.op = op;
    header.accessOrCode = code;
    header.inLen = static_cast<uint32_t>(input.size());
    header.outLen = outLen;
    return mp::EncodeRequest(header, input, {});
}

void PutU32(std::vector<uint8_t>* frame, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        (*frame)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> CountRequest() {
    return Frame(mp::Op::Ioctl, DD_IOC_GET_NUMBER_DEVICES, std::vector<uint8_t>(8), 8);
}

class Transport : public LiveMachine {};

TEST_F(Transport, RefusedFramesEndOnlyTheirConnectionAndLeaveNothingOpen) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int descriptors;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> f = CountRequest();
        f[0] ^= 0xFF;
        cases.push_back({"bad magic", f, 0});
        f = CountRequest();
        PutU32(&f, 4, 1);
        cases.push_back({"unknown version", f, 0});
        f = CountRequest();
        PutU32(&f, 8, 9);
        cases.push_back({"unknown operation", f, 0});
        f = CountRequest();
        f.resize(f.size() - 3);
        cases.push_back({"shorter than its header says", f, 0});
        f = CountRequest();
        f.push_back(0);
        cases.push_back({"longer than its header says", f, 0});
        f = CountRequest();
        PutU32(&f, 16, mp::kMaxInput + 1);
        f.resize(mp::kRequestHeaderSize);
        cases.push_back({"input over its cap", f, 0});
        f = CountRequest();
        PutU32(&f, 20, 0xFFFFFFFF);
        cases.push_back({"output over its cap", f, 0});
        f = CountRequest();
        PutU32(&f, 32, 2);
        cases.push_back({"two windows", f, 0});
        f = CountRequest();
        PutU32(&f, 52, 1);
        cases.push_back({"two descriptors where one is announced", f, 2});
        cases.push_back({"a descriptor nobody announced", CountRequest(), 1});
        f = CountRequest();
        f.resize(4);
        cases.push_back({"a message shorter than a header", f, 0});
    }

    // A handle of another program, open all along.
    Handle bystander(OpenDevice("\\\\.\\Ostrel"));
    ASSERT_NE(INVALID_HANDLE_VALUE, bystander.value) << GetLastError();
    ASSERT_EQ(4, DeviceCount(bystander.value));
    const size_t sockets = host_->OpenDescriptors("socket:");
    const size_t events = host_->OpenDescriptors("anon_inode:[eventfd]");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection raw(machine_->path());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.Open(u"\\??\\Ostrel"));
        std::vector<int> fds;
        for (int i = 0; i < c.descriptors; ++i)
            fds.push_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        ASSERT_TRUE(raw.Send(c.bytes, fds));
        for (int fd : fds)
            ::close(fd);
        EXPECT_TRUE(raw.ClosedByHost());
        EXPECT_EQ(4, DeviceCount(bystander.value));
    }
    EXPECT_EQ(sockets, host_->OpenDescriptors("socket:"));
    EXPECT_EQ(events, host_->OpenDescriptors("anon_inode:[eventfd]"));
    EXPECT_EQ(4, DeviceCountOnce());
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A client that breaks its connections in a loop does not write a line
// each into simhost's output: a few are written, and one of them, or the
// stop, says how many more there were.
TEST_F(Transport, DroppedConnectionsAreSaidAFewAtATime) {
    constexpr int kDrops = 100;
    const size_t before = Count(host_->Output(), "dropped");
    std::vector<uint8_t> bad = CountRequest();
    bad[0] ^= 0xFF;
    for (int i = 0; i < kDrops; ++i) {
        RawConnection raw(machine_->path());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.Send(bad));
        ASSERT_TRUE(raw.ClosedByHost());
    }
    EXPECT_EQ(4, DeviceCountOnce()); // the transport is served on
    const size_t said = Count(host_->Output(), "dropped") - before;
    EXPECT_GE(said, 1u);
    EXPECT_LE(said, 30u) << host_->Output();
}

// A descriptor lent as an event must be one: a pipe is not lent to the
// driver, whose reference to the handle then fails as for any bad handle,
// and the connection goes on.
TEST_F(Transport, DescriptorThatIsNotAnEventIsNotLentToTheDriver) {
    RawConnection raw(machine_->path());
    ASSERT_TRUE(raw.Open(u"\\??\\Ostrel"));
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    DD_EVENT_HANDLE lend = {0x100};
    std::vector<uint8_t> input(sizeof(lend));
    std::memcpy(input.data(), &lend, sizeof(lend));
    mp::RequestHeader header;
    header.op = mp::Op::Ioctl;
    header.accessOrCode = PS_NDVM_SETEVENT;
    header.inLen = header.outLen = sizeof(lend);
    header.hasDesc = true;
    header.desc = {0x100, 0, 0x1F0003};
    mp::ReplyHeader reply;
    ASSERT_TRUE(raw.Transact(header, input, &reply, pipeFds[1]));
    EXPECT_EQ(0xC0000008u, reply.status); // STATUS_INVALID_HANDLE
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    mp::RequestHeader count;
    count.op = mp::Op::Ioctl;
    count.accessOrCode = DD_IOC_GET_NUMBER_DEVICES;
    count.inLen = count.outLen = 8;
    std::vector<uint8_t> zero(8);
    ASSERT_TRUE(raw.Transact(count, zero, &reply));
    EXPECT_EQ(0u, reply.status);
}

// Requests before an open, and a second open, are answered, not dropped.
TEST_F(Transport, OneOpenPerConnection) {
    RawConnection raw(machine_->path());
    mp::RequestHeader count;
    count.op = mp::Op::Ioctl;
    count.accessOrCode = DD_IOC_GET_NUMBER_DEVICES;
    count.inLen = count.outLen = 8;
    std::vector<uint8_t> zero(8);
    mp::ReplyHeader reply;
    ASSERT_TRUE(raw.Transact(count, zero, &reply));
    EXPECT_EQ(0xC0000008u, reply.status); // STATUS_INVALID_HANDLE
    ASSERT_TRUE(raw.Open(u"\\??\\Ostrel"));
    EXPECT_FALSE(raw.Open(u"\\??\\Ostrel"));
    ASSERT_TRUE(raw.Transact(count, zero, &reply));
    EXPECT_EQ(0u, reply.status);
}

// A program dies after the first message of a two-message frame: its
// connection is dropped while another program's requests are served before
// and after, and the machine stops cleanly at the end of the suite.
TEST_F(Transport, ClientDyingInTheMiddleOfAFrameLeavesTheOthersServed) {
    Handle bystander(OpenDevice("\\\\.\\Ostrel"));
    ASSERT_NE(INVALID_HANDLE_VALUE, bystander.value) << GetLastError();
    int sent[2];
    ASSERT_EQ(0, ::pipe(sent));
    const std::string root = machine_->path();
    pid_t child = RunChild([&]() -> int {
        RawConnection raw(root);
        if (!raw.Open(u"\\??\\PhysicalDrive0"))
            return 10;
        // A control request with a report window of 100000 bytes: more than one message.
        mp::RequestHeader header;
        header.op = mp::Op::Ioctl;
        header.accessOrCode = DD_IOC_GET_NUMBER_DEVICES;
        header.inLen = 8;
        header.outLen = 8;
        header.hasWindow = true;
        header.window = {0x10000, 100000, 1};
        std::vector<uint8_t> frame =
            mp::EncodeRequest(header, std::vector<uint8_t>(8), std::vector<uint8_t>(100000, 0xAB));
        frame.resize(mp::kMaxMessage);
        if (!raw.Send(frame))
            return 11;
        if (::write(sent[1], "s", 1) != 1)
            return 12;
        ::pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    ::close(sent[1]);
    char byte;
    const bool halfSent = ::read(sent[0], &byte, 1) == 1;
    ::close(sent[0]);
    if (!halfSent)
        FAIL() << "the child did not send its half frame, exit " << WaitChild(child);
    EXPECT_EQ(4, DeviceCount(bystander.value)); // served while that frame hangs
    ::kill(child, SIGKILL);
    EXPECT_EQ(-1, WaitChild(child));
    EXPECT_EQ(4, DeviceCount(bystander.value));
    EXPECT_EQ(4, DeviceCountOnce());
}

} // namespace
} // namespace hosttest

// The machine's transport on its own: frames byte for byte, every refusal of
// the decoders, and messages, continuations and descriptors over a socket pair.

#include "machine_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace mp = machineproto;
using mp::Result;

// Writes each word as four bytes, lowest first, whatever the byte order of the host, so an
// expected frame can be listed as 32-bit words: 0x00007FFF becomes FF 7F 00 00. A 64-bit field
// takes two words, low half first.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15, 22. As 7 is odd, the values repeat
// only after 256 bytes, and a shifted or misplaced run of bytes shows in a comparison.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// An IOCTL with every field in use.
mp::RequestHeader FullIoctl(uint32_t inLen, uint32_t windowLen) {
    // The tag keeps its default, which goes out as zero. The two lengths are only claims until the
    // encoder compares them with the bytes passed beside the header. A test that wants no window
    // or no descriptor has to clear both the flag and the fields, because an absent part may not
    // carry values.
    mp::RequestHeader h;
    h.op = mp::Op::Ioctl;
    h.accessOrCode = 0x84C9C000;
    h.inLen = inLen;
    h.outLen = 60;
    h.hasWindow = true;
    h.window = {0x00007FFF12345678ull, windowLen, 1};
    h.hasDesc = true;
    h.desc = {0x24, 1, 0x001F0003};
    return h;
}

// The directory iterator holds a descriptor of its own while it lists, and that one is counted
// too. The number therefore means something only when compared with another call's: equal counts
// before and after show that nothing leaked.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A connected pair whose SOCK_SEQPACKET type keeps message boundaries, which the size checks
// depend on. Requests go from fd[0] to fd[1] and replies the other way. An end set to -1 is
// already closed, and a test that closes one by hand must set it so.
struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        // Skipping -1 keeps an end from being closed twice; by then its number could belong to
        // another open descriptor.
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    // Messages already queued stay readable on fd[1]; only after them does the receiver see the
    // end of the connection.
    void CloseWriter() {
        ::close(fd[0]);
        fd[0] = -1;
    }
    int fd[2] = {-1, -1};
};

// One raw message with any number of descriptors.
void SendRaw(int sock, const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
    // iov_base is not const, but sendmsg only reads through it, so the cast changes nothing in the
    // caller's bytes.
    struct iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Sized for at least one descriptor so that the vector is never empty; without descriptors it
    // is not attached to the message at all.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The header's length excludes the trailing padding that CMSG_SPACE counts in the buffer's
        // size, so the receiver works out exactly fds.size() descriptors from it.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // The message goes out whole or not at all. Once it is sent, the kernel holds its own
    // references to the files, so callers close their descriptors right away. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Frames

TEST(ProtocolFrames, RequestIsLaidOutByteForByte) {
    std::vector<uint8_t> input = {0xA1, 0xA2, 0xA3, 0xA4};
    std::vector<uint8_t> window = {0xB1, 0xB2};
    mp::RequestHeader h = FullIoctl(4, 2);
    // Replaces the 60 from FullIoctl, and the tag gets different halves, so that each of these
    // words has a value that shows where it landed.
    h.outLen = 0x10;
    h.tag = 0x0000000900000007ull;
    // Words in order: magic, version, op, code, inLen, outLen, two for the offset, then the
    // window's presence, address (two), length and valid flag, then the descriptor's presence,
    // value (two), manual flag and access, and last the tag (two). The byte offsets used by
    // WithField follow from this: word 8, the window's presence, is at byte 32.
    std::vector<uint8_t> expected =
        Bytes({0x5154534F, 2, 3, 0x84C9C000, 4,    0x10, 0, 0,          1, 0x12345678,
               0x00007FFF, 2, 1, 1,          0x24, 0,    1, 0x001F0003, 7, 9});
    expected.insert(expected.end(), input.begin(), input.end());
    expected.insert(expected.end(), window.begin(), window.end());
    EXPECT_EQ(mp::EncodeRequest(h, input, window), expected);
    EXPECT_EQ(mp::kRequestHeaderSize, 80u);
}

// The offset 0x123456000 does not fit 32 bits, so it has to appear as 0x23456000 followed by 1.
// Each word the operation doesn't use must be zero.
TEST(ProtocolFrames, ReadCarriesItsOffsetAndNothingElse) {
    mp::RequestHeader h;
    h.op = mp::Op::Read;
    h.outLen = 4096;
    h.offset = 0x0000000123456000ull;
    std::vector<uint8_t> expected =
        Bytes({0x5154534F, 2, 4, 0, 0, 4096, 0x23456000, 0x1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(mp::EncodeRequest(h, {}, {}), expected);
}

TEST(ProtocolFrames, ReplyIsLaidOutByteForByte) {
    std::vector<uint8_t> output = {1, 2, 3};
    std::vector<uint8_t> window = {9};
    // The fields are status, information, output length, window length and tag. Information
    // 0x100000008 is split into the words 8 and 1, and the tag into 4 and 5.
    mp::ReplyHeader h{0xC0000023, 0x100000008ull, 3, 1, 0x0000000500000004ull};
    std::vector<uint8_t> expected = Bytes({0x5254534F, 0xC0000023, 8, 1, 3, 1, 4, 5});
    expected.insert(expected.end(), {1, 2, 3, 9});
    EXPECT_EQ(mp::EncodeReply(h, output, window), expected);
    EXPECT_EQ(mp::kReplyHeaderSize, 32u);
}

// A reply answers the request of its tag and no other, however it is received.
TEST(ProtocolFrames, AReplyOfAnotherTagIsRefused) {
    // The three replies differ only in their tag, so the tag alone decides. Zero is no wildcard:
    // it is refused for a request tagged 7 just as 8 is.
    mp::RequestHeader asked = FullIoctl(4, 4);
    asked.tag = 7;
    mp::Reply reply;
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 0, 0, 0, 7}, {}, {}), asked, &reply), Result::Ok);
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 0, 0, 0, 8}, {}, {}), asked, &reply), Result::BadField);
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 0, 0, 0, 0}, {}, {}), asked, &reply), Result::BadField);

    Pair pair;
    mp::RequestHeader read;
    read.op = mp::Op::Read;
    read.outLen = 8;
    read.tag = 3;
    // Tag 4 answers a request tagged 3. The eight bytes are exactly what was asked for, so the tag
    // is the only ground for refusal on this path, which doesn't go through DecodeReply here.
    SendRaw(pair.fd[1], mp::EncodeReply({0, 8, 8, 0, 4}, Pattern(8, 1), {}));
    std::vector<uint8_t> buffer(8);
    EXPECT_EQ(mp::ReceiveReadReply(pair.fd[0], read, buffer, &reply), Result::BadField);
}

// The tag of the next reply is seen without taking the reply, which is then
// received whole; a peer that went away says so.
TEST(ProtocolMessages, TheNextReplysTagIsPeekedAndTheReplyStays) {
    Pair pair;
    // The tag needs more than 32 bits, so a peek that read only its low word would fail the
    // comparison.
    std::vector<uint8_t> frame = mp::EncodeReply({0, 16, 16, 0, 0x1234567890ull}, Pattern(16, 2), {});
    SendRaw(pair.fd[1], frame);
    uint64_t tag = 0;
    ASSERT_EQ(mp::PeekReplyTag(pair.fd[0], &tag), Result::Ok);
    EXPECT_EQ(tag, 0x1234567890ull);
    std::vector<uint8_t> got;
    ASSERT_EQ(mp::ReceiveReplyFrame(pair.fd[0], &got), Result::Ok);
    EXPECT_EQ(got, frame);

    // Forty bytes are more than the 32 of a reply header, so the magic is judged and not the
    // length. The peek leaves the bad message queued; had the receive after it not removed it, the
    // last peek would report BadMagic again instead of Closed.
    SendRaw(pair.fd[1], Pattern(40, 9));
    EXPECT_EQ(mp::PeekReplyTag(pair.fd[0], &tag), Result::BadMagic);
    ASSERT_EQ(mp::ReceiveReplyFrame(pair.fd[0], &got), Result::BadMagic); // taken off all the same
    ::close(pair.fd[1]);
    // Keeps the destructor from closing this end a second time.
    pair.fd[1] = -1;
    EXPECT_EQ(mp::PeekReplyTag(pair.fd[0], &tag), Result::Closed);
}

// Input and window have different seeds and lengths, so a decoder that split the payload in the
// wrong place, or swapped the parts, would fail the last two comparisons.
TEST(ProtocolFrames, RequestDecodesToWhatWasEncoded) {
    std::vector<uint8_t> input = Pattern(60, 1);
    std::vector<uint8_t> window = Pattern(1000, 2);
    mp::RequestHeader h = FullIoctl(60, 1000);
    std::vector<uint8_t> frame = mp::EncodeRequest(h, input, window);
    mp::Request r;
    ASSERT_EQ(mp::DecodeRequest(frame, &r), Result::Ok);
    EXPECT_EQ(r.header.op, mp::Op::Ioctl);
    EXPECT_EQ(r.header.accessOrCode, h.accessOrCode);
    EXPECT_EQ(r.header.outLen, 60u);
    EXPECT_TRUE(r.header.hasWindow);
    EXPECT_EQ(r.header.window.addr, h.window.addr);
    EXPECT_EQ(r.header.window.len, 1000u);
    EXPECT_TRUE(r.header.hasDesc);
    EXPECT_EQ(r.header.desc.value, 0x24u);
    EXPECT_EQ(r.header.desc.manual, 1u);
    EXPECT_EQ(std::vector<uint8_t>(r.input.begin(), r.input.end()), input);
    EXPECT_EQ(std::vector<uint8_t>(r.window.begin(), r.window.end()), window);
}

TEST(ProtocolFrames, AnUnreadableWindowCarriesNoBytes) {
    // The window claims 272144 bytes but is marked not valid. The length still travels in the
    // header, while the frame is only 80 + 8 = 88 bytes; a decoder that counted the claimed length
    // would call it Short.
    mp::RequestHeader h = FullIoctl(8, 272144);
    h.window.valid = 0;
    std::vector<uint8_t> frame = mp::EncodeRequest(h, Pattern(8, 0), {});
    ASSERT_EQ(frame.size(), mp::kRequestHeaderSize + 8);
    mp::Request r;
    ASSERT_EQ(mp::DecodeRequest(frame, &r), Result::Ok);
    EXPECT_EQ(r.header.window.len, 272144u);
    EXPECT_EQ(r.header.window.valid, 0u);
    EXPECT_TRUE(r.window.empty());
}

// Every prefix and every extension of a good frame is refused, and none is
// read past its end (the sanitizer build watches that).
TEST(ProtocolFrames, TruncatedAndOverlongFramesAreRefused) {
    // This frame is 80 + 16 + 32 = 128 bytes, so the loop tries every length from 0 to 127,
    // cutting inside the header, the input and the window.
    std::vector<uint8_t> good = mp::EncodeRequest(FullIoctl(16, 32), Pattern(16, 3), Pattern(32, 4));
    for (size_t n = 0; n < good.size(); ++n) {
        // Each prefix gets a vector of its own, so its end is the end of an allocation. A cut made
        // as a view into the good frame would let an overread go unnoticed.
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        mp::Request r;
        EXPECT_EQ(mp::DecodeRequest(cut, &r), Result::Short) << n;
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    mp::Request r;
    EXPECT_EQ(mp::DecodeRequest(longer, &r), Result::Trailing);

    std::vector<uint8_t> reply = mp::EncodeReply({0, 4, 4, 2}, Pattern(4, 5), Pattern(2, 6));
    // Offers 60 bytes of output and a window of 32, more than the reply's 4 and 2, so the limits
    // cannot be what refuses a cut frame.
    mp::RequestHeader asked = FullIoctl(16, 32);
    for (size_t n = 0; n < reply.size(); ++n) {
        std::vector<uint8_t> cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
        mp::Reply rr;
        EXPECT_EQ(mp::DecodeReply(cut, asked, &rr), Result::Short) << n;
    }
}

// A good frame with one 32-bit field of the header replaced.
std::vector<uint8_t> WithField(size_t offset, uint32_t value, const mp::RequestHeader& h = FullIoctl(4, 4)) {
    // The field is overwritten after encoding because the encoder itself refuses a bad header and
    // returns an empty frame. For the same reason h must be a valid header with a readable window
    // of 4 bytes, the size passed here.
    std::vector<uint8_t> frame = mp::EncodeRequest(h, Pattern(h.inLen, 0), Pattern(4, 1));
    for (int i = 0; i < 4; ++i)
        frame[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    return frame;
}

// Gives only the verdict, for tests that don't look at the decoded request.
Result Decode(const std::vector<uint8_t>& frame) {
    mp::Request r;
    return mp::DecodeRequest(frame, &r);
}

// Every frame starts as the same good one of 80 + 4 + 4 = 88 bytes with a single field changed, so
// each reason can be tied to that field.
TEST(ProtocolFrames, BadHeadersAreRefusedWithTheirReason) {
    EXPECT_EQ(Decode(WithField(0, 0x12345678)), Result::BadMagic);
    EXPECT_EQ(Decode(WithField(4, 1)), Result::BadVersion);
    EXPECT_EQ(Decode(WithField(8, 0)), Result::UnknownOp);
    EXPECT_EQ(Decode(WithField(8, 6)), Result::UnknownOp);
    // The frame holds far fewer bytes than the changed length claims, yet the answer is TooLarge
    // and not Short: limits are checked before lengths are compared with the frame. For 0xFFFFFFFF
    // this also keeps the sum of the lengths from being built on an absurd value.
    EXPECT_EQ(Decode(WithField(16, mp::kMaxInput + 1)), Result::TooLarge);
    EXPECT_EQ(Decode(WithField(16, 0xFFFFFFFF)), Result::TooLarge);
    EXPECT_EQ(Decode(WithField(20, mp::kMaxOutput + 1)), Result::TooLarge);
    EXPECT_EQ(Decode(WithField(44, mp::kMaxWindow + 1)), Result::TooLarge);
    // Bytes 32 and 52 say how many windows and descriptors there are, which can be 0 or 1.
    EXPECT_EQ(Decode(WithField(32, 2)), Result::BadCount);
    EXPECT_EQ(Decode(WithField(52, 2)), Result::BadCount);
    EXPECT_EQ(Decode(WithField(52, 0xFFFFFFFF)), Result::BadCount);
    // The window's valid flag at byte 48 and the descriptor's manual flag at byte 64 take 0 or 1
    // and nothing else.
    EXPECT_EQ(Decode(WithField(48, 2)), Result::BadField);
    EXPECT_EQ(Decode(WithField(64, 2)), Result::BadField);
    // A window or descriptor said absent must not carry fields.
    EXPECT_EQ(Decode(WithField(32, 0)), Result::BadField);
    // Byte 52 now says there is no descriptor, while the value 0x24 and its flags still stand
    // behind it.
    EXPECT_EQ(Decode(WithField(52, 0)), Result::BadField);
    // An offset belongs to READ and WRITE only.
    EXPECT_EQ(Decode(WithField(24, 512)), Result::BadField);
    // A length that the bytes do not back.
    EXPECT_EQ(Decode(WithField(16, 5)), Result::Short);
    // With inLen 5 the header describes 89 bytes and the frame has 88, so it is Short; with 3 it
    // describes 87 and one byte is left over.
    EXPECT_EQ(Decode(WithField(16, 3)), Result::Trailing);
}

// An encoder signals refusal by returning an empty frame, which no accepted request can be, since
// even a bare one has its header.
TEST(ProtocolFrames, OperationsCarryOnlyWhatTheyUse) {
    mp::RequestHeader create;
    create.op = mp::Op::Create;
    create.inLen = 3; // not whole UTF-16 units
    EXPECT_TRUE(mp::EncodeRequest(create, Pattern(3, 0), {}).empty());
    // A CREATE without any input is refused as well, although zero is a whole number of units.
    create.inLen = 0;
    EXPECT_TRUE(mp::EncodeRequest(create, {}, {}).empty());

    mp::RequestHeader close;
    close.op = mp::Op::Close;
    // The same header is accepted first, which shows that the code set on the next line is what
    // gets it refused.
    EXPECT_FALSE(mp::EncodeRequest(close, {}, {}).empty());
    close.accessOrCode = 1;
    EXPECT_TRUE(mp::EncodeRequest(close, {}, {}).empty());

    mp::RequestHeader read;
    read.op = mp::Op::Read;
    read.outLen = 512;
    // The flag alone is enough for the refusal; the descriptor's fields are left at their
    // defaults.
    read.hasDesc = true;
    EXPECT_TRUE(mp::EncodeRequest(read, {}, {}).empty());

    mp::RequestHeader write;
    write.op = mp::Op::Write;
    write.inLen = 512;
    // The input matches its length, so the only thing wrong is that a WRITE asks for output.
    write.outLen = 512;
    EXPECT_TRUE(mp::EncodeRequest(write, Pattern(512, 0), {}).empty());

    // Each refused the same way when it arrives on the wire.
    std::vector<uint8_t> frame = mp::EncodeRequest(close, {}, {});
    EXPECT_TRUE(frame.empty());
    // The encoder gives no frame for the bad header, so a good CLOSE is encoded and then changed
    // by hand.
    close.accessOrCode = 0;
    frame = mp::EncodeRequest(close, {}, {});
    // Byte 16 is the low byte of inLen. The two bytes added next back the claimed length, so the
    // decoder refuses the field itself and doesn't stop at Short.
    frame[16] = 2; // inLen 2 on a CLOSE
    frame.insert(frame.end(), {0, 0});
    EXPECT_EQ(Decode(frame), Result::BadField);
}

TEST(ProtocolFrames, EncodersRefuseWhatDecodersWould) {
    mp::RequestHeader h = FullIoctl(4, 4);
    EXPECT_TRUE(mp::EncodeRequest(h, Pattern(3, 0), Pattern(4, 0)).empty()); // input not inLen
    EXPECT_TRUE(mp::EncodeRequest(h, Pattern(4, 0), Pattern(3, 0)).empty()); // window not its length
    // The window passed along has exactly the claimed length, so only the limit can refuse it. The
    // first reply below is built the same way, while the second claims two bytes of output and
    // gets one.
    h.window.len = mp::kMaxWindow + 1;
    EXPECT_TRUE(mp::EncodeRequest(h, Pattern(4, 0), Pattern(mp::kMaxWindow + 1, 0)).empty());
    EXPECT_TRUE(mp::EncodeReply({0, 0, mp::kMaxOutput + 1, 0}, Pattern(mp::kMaxOutput + 1, 0), {}).empty());
    EXPECT_TRUE(mp::EncodeReply({0, 0, 2, 0}, Pattern(1, 0), {}).empty());
}

TEST(ProtocolFrames, ReplyMayNotExceedWhatTheRequestOffered) {
    // The request offers 8 bytes of output and a window of 16. The first reply uses both up
    // exactly and passes; the next two each go one byte over in one part. All are well formed as
    // frames, so they are refused only when held against the request.
    mp::RequestHeader asked = FullIoctl(4, 16);
    asked.outLen = 8;
    mp::Reply r;
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 8, 8, 16}, Pattern(8, 0), Pattern(16, 0)), asked, &r),
              Result::Ok);
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 9, 9, 0}, Pattern(9, 0), {}), asked, &r), Result::TooLarge);
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 0, 0, 17}, {}, Pattern(17, 0)), asked, &r),
              Result::TooLarge);
    // A window the client could not read cannot be written back.
    asked.window.valid = 0;
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 0, 0, 1}, {}, Pattern(1, 0)), asked, &r), Result::TooLarge);
    // Nothing comes back to a CLOSE or a WRITE but the status.
    mp::RequestHeader write;
    // outLen stays at its default, so there is no room for even the single byte of output in this
    // reply.
    write.op = mp::Op::Write;
    write.inLen = 4;
    EXPECT_EQ(mp::DecodeReply(mp::EncodeReply({0, 4, 1, 0}, Pattern(1, 0), {}), write, &r), Result::TooLarge);
    std::vector<uint8_t> bad = mp::EncodeReply({0, 0, 0, 0}, {}, {});
    // Flipping one bit of the first byte spoils the magic and nothing else.
    bad[0] ^= 1;
    EXPECT_EQ(mp::DecodeReply(bad, write, &r), Result::BadMagic);
}

// ---------------------------------------------------------------------------
// Messages

TEST(ProtocolMessages, TheLargestRequestTravelsInContinuations) {
    Pair pair;
    std::vector<uint8_t> input = Pattern(mp::kMaxInput, 1);
    std::vector<uint8_t> window = Pattern(mp::kMaxWindow, 2);
    std::vector<uint8_t> frame = mp::EncodeRequest(FullIoctl(mp::kMaxInput, mp::kMaxWindow), input, window);
    // Header, input and window are all at their limits, so this is the longest frame a request can
    // have.
    ASSERT_EQ(frame.size(), mp::kMaxRequestFrame);
    int event = ::eventfd(0, EFD_CLOEXEC);
    // More than a socket buffer holds: the receiver reads while it is sent.
    Result sent = Result::SocketError;
    // The thread writes sent and the test reads it only after join, so the two never touch it at
    // the same time.
    std::thread sender([&] { sent = mp::SendFrame(pair.fd[0], frame, event); });

    std::vector<uint8_t> got;
    int fd = -1;
    Result received = mp::ReceiveRequestFrame(pair.fd[1], &got, &fd);
    sender.join();
    ::close(event);
    ASSERT_EQ(sent, Result::Ok);
    ASSERT_EQ(received, Result::Ok);
    EXPECT_EQ(got, frame);
    ASSERT_GE(fd, 0);
    // The test's own event is closed by now. The received number is a separate descriptor for the
    // same eventfd, so it must still work, and an eventfd takes writes of eight bytes.
    uint64_t one = 1;
    EXPECT_EQ(::write(fd, &one, sizeof(one)), 8); // the descriptor is a working eventfd
    ::close(fd);
}

// The messages are read with plain recv, so their real sizes are seen and no receiver of the
// protocol joins them. That is also why no descriptor needs to be sent, although the header
// announces one.
TEST(ProtocolMessages, MessagesAreTheDocumentedSizes) {
    Pair pair;
    std::vector<uint8_t> frame =
        mp::EncodeRequest(FullIoctl(100, mp::kMaxWindow), Pattern(100, 1), Pattern(mp::kMaxWindow, 2));
    Result sent = Result::SocketError;
    std::thread sender([&] { sent = mp::SendFrame(pair.fd[0], frame); });
    std::vector<size_t> sizes;
    size_t total = 0;
    // Twice the limit, so a message that was too long would show its length and not be cut down to
    // the allowed one.
    std::vector<uint8_t> buffer(2 * mp::kMaxMessage);
    while (total < frame.size()) {
        ssize_t n = ::recv(pair.fd[1], buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        sizes.push_back(static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    sender.join();
    ASSERT_EQ(sent, Result::Ok);
    // Rounds up. With a limit of 40, a frame of 100 bytes would need (100 + 39) / 40 = 3 messages,
    // the last holding 100 - 2 * 40 = 20. Every message before the last must be full.
    size_t expectedCount = (frame.size() + mp::kMaxMessage - 1) / mp::kMaxMessage;
    ASSERT_EQ(sizes.size(), expectedCount);
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], mp::kMaxMessage);
    EXPECT_EQ(sizes.back(), frame.size() - (expectedCount - 1) * mp::kMaxMessage);
}

TEST(ProtocolMessages, ReplyWithAFullWindowRoundTrips) {
    Pair pair;
    // The window makes the reply too long to count on the socket buffer holding it, so it is sent
    // from a thread while this one receives.
    std::vector<uint8_t> frame =
        mp::EncodeReply({0, 60, 60, mp::kMaxWindow}, Pattern(60, 3), Pattern(mp::kMaxWindow, 4));
    Result sent = Result::SocketError;
    std::thread sender([&] { sent = mp::SendFrame(pair.fd[1], frame); });
    std::vector<uint8_t> got;
    Result received = mp::ReceiveReplyFrame(pair.fd[0], &got);
    sender.join();
    ASSERT_EQ(sent, Result::Ok);
    ASSERT_EQ(received, Result::Ok);
    EXPECT_EQ(got, frame);
}

TEST(ProtocolMessages, ExtraDescriptorsAreClosedAndTheFrameRefused) {
    Pair pair;
    // Counted once the pair is open, so its two ends are in both counts.
    size_t before = OpenDescriptors();
    int a = ::eventfd(0, EFD_CLOEXEC);
    int b = ::eventfd(0, EFD_CLOEXEC);
    // This request does announce a descriptor, so one would be accepted and it is the second that
    // gets the frame refused. Both must then be closed, and the caller's fd stays -1.
    mp::RequestHeader h = FullIoctl(8, 0);
    h.hasWindow = false;
    h.window = {};
    SendRaw(pair.fd[0], mp::EncodeRequest(h, Pattern(8, 0), {}), {a, b});
    ::close(a);
    ::close(b);
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Descriptors);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProtocolMessages, ManyDescriptorsAreAllClosed) {
    Pair pair;
    size_t before = OpenDescriptors();
    std::vector<int> fds;
    // Descriptors that don't fit the receiver's control buffer are dropped by the kernel, while
    // those that do fit are installed in this process and must be closed by the receiver. The
    // final count covers both kinds.
    for (int i = 0; i < 12; ++i) // more than the receiver leaves room for
        fds.push_back(::eventfd(0, EFD_CLOEXEC));
    mp::RequestHeader close;
    close.op = mp::Op::Close;
    SendRaw(pair.fd[0], mp::EncodeRequest(close, {}, {}), fds);
    for (int f : fds)
        ::close(f);
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Descriptors);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProtocolMessages, DescriptorAndFrameMustAgree) {
    Pair pair;
    size_t before = OpenDescriptors();
    // A descriptor the frame does not announce.
    mp::RequestHeader close;
    close.op = mp::Op::Close;
    // The same variable is used for the reply below. Each event is closed here after it is sent,
    // so any surplus in the final count comes from the receiver.
    int a = ::eventfd(0, EFD_CLOEXEC);
    SendRaw(pair.fd[0], mp::EncodeRequest(close, {}, {}), {a});
    ::close(a);
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Descriptors);
    // A descriptor announced but not sent.
    mp::RequestHeader h = FullIoctl(8, 0);
    // With the window gone the frame is otherwise valid, and the missing descriptor is the only
    // mismatch.
    h.hasWindow = false;
    h.window = {};
    SendRaw(pair.fd[0], mp::EncodeRequest(h, Pattern(8, 0), {}));
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Descriptors);
    // A reply never carries one.
    a = ::eventfd(0, EFD_CLOEXEC);
    // An all-default reply with no output is a valid frame, so it is refused for the descriptor
    // alone.
    SendRaw(pair.fd[1], mp::EncodeReply({}, {}, {}), {a});
    ::close(a);
    EXPECT_EQ(mp::ReceiveReplyFrame(pair.fd[0], &got), Result::Descriptors);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProtocolMessages, ADescriptorOnAContinuationIsRefused) {
    Pair pair;
    size_t before = OpenDescriptors();
    // The frame is 80 + 8 + 100000 bytes and takes two messages. The first is valid by itself; the
    // descriptor comes with the second and must be closed even though part of the frame was
    // already accepted.
    mp::RequestHeader h = FullIoctl(8, 100000);
    h.hasDesc = false;
    h.desc = {};
    std::vector<uint8_t> frame = mp::EncodeRequest(h, Pattern(8, 0), Pattern(100000, 1));
    int a = ::eventfd(0, EFD_CLOEXEC);
    SendRaw(pair.fd[0], std::vector<uint8_t>(frame.begin(), frame.begin() + mp::kMaxMessage));
    SendRaw(pair.fd[0], std::vector<uint8_t>(frame.begin() + mp::kMaxMessage, frame.end()), {a});
    ::close(a);
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Descriptors);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProtocolMessages, ContinuationsOfTheWrongSizeAreRefused) {
    mp::RequestHeader h = FullIoctl(8, 100000);
    h.hasDesc = false;
    h.desc = {};
    std::vector<uint8_t> frame = mp::EncodeRequest(h, Pattern(8, 0), Pattern(100000, 1));
    // Turns a byte position in the frame into an iterator, so each case can name where it cuts.
    auto at = [&](size_t n) { return frame.begin() + static_cast<std::ptrdiff_t>(n); };
    std::vector<uint8_t> got;
    int fd = -1;
    {
        // Each case has its own pair, so a message left unread in one cannot be taken for the
        // start of the next. The 1000 bytes here hold the whole header, which tells the receiver
        // that more should have come in this message.
        Pair pair; // first message short of a full one
        SendRaw(pair.fd[0], std::vector<uint8_t>(frame.begin(), at(1000)));
        EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Short);
    }
    {
        Pair pair; // last message one byte short
        SendRaw(pair.fd[0], std::vector<uint8_t>(frame.begin(), at(mp::kMaxMessage)));
        // Everything but the final byte arrives, and the sender stays connected. The receiver must
        // judge by the size of the message and not wait for another to fill the gap.
        SendRaw(pair.fd[0], std::vector<uint8_t>(at(mp::kMaxMessage), frame.end() - 1));
        EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Short);
    }
    {
        Pair pair; // last message one byte long
        std::vector<uint8_t> tail(at(mp::kMaxMessage), frame.end());
        tail.push_back(0);
        SendRaw(pair.fd[0], std::vector<uint8_t>(frame.begin(), at(mp::kMaxMessage)));
        SendRaw(pair.fd[0], tail);
        EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Trailing);
    }
    {
        Pair pair; // the peer goes away mid-frame
        SendRaw(pair.fd[0], std::vector<uint8_t>(frame.begin(), at(mp::kMaxMessage)));
        // The first message was complete, so the loss of the peer is reported as Closed; Short is
        // for a message of the wrong size.
        pair.CloseWriter();
        EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Closed);
    }
}

TEST(ProtocolMessages, AnOversizedMessageIsRefused) {
    Pair pair;
    // A message on this kind of socket has to fit the send buffer as a whole. The size asked for
    // is 4 MiB, which the system may cap, and the frame needs a little over 100000 bytes.
    int size = 4 << 20;
    ::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    std::vector<uint8_t> frame = mp::EncodeRequest(FullIoctl(8, 100000), Pattern(8, 0), Pattern(100000, 1));
    // Byte 52 is the low byte of the descriptor's presence, and bytes 56 to 71 are its value, flag
    // and access, which must be zero once it is absent. The tag from byte 72 on is untouched. With
    // the header valid, only the size of the message is left to refuse.
    frame[52] = 0; // no descriptor
    std::fill(frame.begin() + 56, frame.begin() + 72, 0);
    SendRaw(pair.fd[0], frame); // all in one message, larger than any message may be
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::TooLarge);
}

TEST(ProtocolMessages, GarbageIsRefusedAndAClosedPeerSaysSo) {
    Pair pair;
    // A hundred bytes are enough for a header, so the magic is judged; the ten sent next are not,
    // and count as Short whatever they contain. A refused message is taken off the socket, so each
    // receive sees the next one.
    SendRaw(pair.fd[0], Pattern(100, 9));
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::BadMagic);
    SendRaw(pair.fd[0], Pattern(10, 9));
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Short);
    pair.CloseWriter();
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Closed);
}

} // namespace

// ---------------------------------------------------------------------------
// Sending in place and receiving into kept buffers

// The sizes of what arrives, message by message, until `total` bytes came.
std::vector<size_t> MessageSizes(int sock, size_t total) {
    // Blocks until the bytes have come. If the peer closes or recv fails, the list is returned as
    // far as it got, and the caller's comparison fails.
    std::vector<size_t> sizes;
    std::vector<uint8_t> buffer(2 * mp::kMaxMessage);
    for (size_t got = 0; got < total;) {
        ssize_t n = ::recv(sock, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        sizes.push_back(static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    return sizes;
}

TEST(ProtocolMessages, AWholeTransferIsOneMessageEachWay) {
    Pair pair;
    mp::RequestHeader write;
    write.op = mp::Op::Write;
    write.inLen = mp::kMaxInput;
    // Also serves as the output of the reply below, whose length is given as kMaxOutput. That
    // works only while the two limits are equal, since a reply whose bytes don't match its length
    // is refused.
    std::vector<uint8_t> data = Pattern(mp::kMaxInput, 9);
    ASSERT_EQ(mp::SendRequest(pair.fd[0], write, data, {}), Result::Ok);
    // No thread is used: each send has to finish before its message is read, so the socket buffer
    // must hold a whole transfer. The comparison with a single size fails if the header travels in
    // a message of its own.
    EXPECT_EQ(MessageSizes(pair.fd[1], mp::kRequestHeaderSize + mp::kMaxInput),
              std::vector<size_t>{mp::kRequestHeaderSize + mp::kMaxInput});
    ASSERT_EQ(mp::SendReply(pair.fd[1], {0, mp::kMaxOutput, mp::kMaxOutput, 0}, data, {}), Result::Ok);
    EXPECT_EQ(MessageSizes(pair.fd[0], mp::kReplyHeaderSize + mp::kMaxOutput),
              std::vector<size_t>{mp::kReplyHeaderSize + mp::kMaxOutput});
}

mp::RequestHeader WriteOf(uint32_t bytes) {
    mp::RequestHeader h;
    h.op = mp::Op::Write;
    h.inLen = bytes;
    // Not zero, so that a lost offset shows when the frames are compared.
    h.offset = 4096;
    return h;
}

// The columns have to agree with the header: windowBytes is the window's length, or 0 without a
// window, and withDescriptor is true exactly when the header announces a descriptor. Otherwise the
// request is refused before anything can be compared.
struct SentInPlace {
    const char* name;
    mp::RequestHeader header;
    size_t windowBytes;
    bool withDescriptor;
};

class ProtocolInPlace : public ::testing::TestWithParam<SentInPlace> {};

// What SendRequest puts on the wire is what SendFrame(EncodeRequest(...))
// puts there, and a kept buffer receives it whole, also after a larger frame.
TEST_P(ProtocolInPlace, RequestsArriveAsTheirEncodedFrame) {
    const SentInPlace& row = GetParam();
    Pair pair;
    std::vector<uint8_t> input = Pattern(row.header.inLen, 1);
    std::vector<uint8_t> window = Pattern(row.windowBytes, 2);
    std::vector<uint8_t> expected = mp::EncodeRequest(row.header, input, window);
    // Guards the row itself: an empty frame would mean that its header and sizes don't fit
    // together.
    ASSERT_FALSE(expected.empty());
    int event = row.withDescriptor ? ::eventfd(0, EFD_CLOEXEC) : -1;

    mp::FrameBuffer kept;
    // A larger frame first, so that the kept buffer holds stale bytes past the next one.
    std::vector<uint8_t> larger = mp::EncodeRequest(WriteOf(mp::kMaxInput), Pattern(mp::kMaxInput, 3), {});
    for (const std::vector<uint8_t>* frame : {&larger, &expected}) {
        // Compares addresses, not contents. The larger frame goes through SendFrame, and only the
        // row's own request through SendRequest.
        const bool last = frame == &expected;
        Result sent = Result::SocketError;
        std::thread sender([&] {
            sent = last ? mp::SendRequest(pair.fd[0], row.header, input, window, event)
                        : mp::SendFrame(pair.fd[0], *frame);
        });
        int fd = -1;
        Result received = mp::ReceiveRequestFrame(pair.fd[1], &kept, &fd);
        sender.join();
        ASSERT_EQ(sent, Result::Ok);
        ASSERT_EQ(received, Result::Ok);
        // The buffer must report the length of the frame just received, not that of the larger one
        // before it.
        EXPECT_EQ(std::vector<uint8_t>(kept.bytes().begin(), kept.bytes().end()), *frame);
        // The larger frame never brings a descriptor, and the row's request does only if it says
        // so. fd starts at -1 in each round, so a value from the first cannot pass for one of the
        // second.
        EXPECT_EQ(fd >= 0, last && row.withDescriptor);
        if (fd >= 0)
            ::close(fd);
    }
    if (event >= 0)
        ::close(event);
}

// The rows run from a small WRITE to an IOCTL with full input and full window, whose frame is
// split over several messages, with the descriptor on the way as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProtocolInPlace,
    ::testing::Values(SentInPlace{"Write512", WriteOf(512), 0, false},
                      SentInPlace{"WriteWhole", WriteOf(mp::kMaxInput), 0, false},
                      SentInPlace{"IoctlWithEvent", FullIoctl(16, 32), 32, true},
                      SentInPlace{"IoctlFullWindow", FullIoctl(mp::kMaxInput, mp::kMaxWindow), mp::kMaxWindow,
                                  true}),
    [](const ::testing::TestParamInfo<SentInPlace>& p) { return std::string(p.param.name); });

TEST(ProtocolMessages, SendingInPlaceRefusesWhatTheEncodersRefuse) {
    Pair pair;
    mp::RequestHeader write = WriteOf(8);
    // Seven bytes are passed for an inLen of 8. Where the encoder returns an empty frame, sending
    // in place returns BadField.
    EXPECT_EQ(mp::SendRequest(pair.fd[0], write, Pattern(7, 0), {}), Result::BadField);
    EXPECT_EQ(mp::SendReply(pair.fd[1], {0, 0, 2, 0}, Pattern(1, 0), {}), Result::BadField);
    ::shutdown(pair.fd[0], SHUT_WR);
    // Shutting down the writing side lets the receive return at once. Had any part of the refused
    // request gone out, it would arrive here ahead of Closed.
    std::vector<uint8_t> got;
    int fd = -1;
    EXPECT_EQ(mp::ReceiveRequestFrame(pair.fd[1], &got, &fd), Result::Closed); // nothing was sent
}

// The sender passes header, output and window separately, and the result is compared with the
// encoded frame, so both ways of building a reply must agree byte for byte.
TEST(ProtocolMessages, AReplyWithAWindowArrivesWholeThroughTheKeptBuffer) {
    Pair pair;
    std::vector<uint8_t> output = Pattern(60, 3);
    std::vector<uint8_t> window = Pattern(mp::kMaxWindow, 4);
    Result sent = Result::SocketError;
    std::thread sender([&] {
        sent = mp::SendReply(pair.fd[1], {0, 60, 60, mp::kMaxWindow}, output, window);
    });
    mp::FrameBuffer kept;
    Result received = mp::ReceiveReplyFrame(pair.fd[0], &kept);
    sender.join();
    ASSERT_EQ(sent, Result::Ok);
    ASSERT_EQ(received, Result::Ok);
    std::vector<uint8_t> expected = mp::EncodeReply({0, 60, 60, mp::kMaxWindow}, output, window);
    EXPECT_EQ(std::vector<uint8_t>(kept.bytes().begin(), kept.bytes().end()), expected);
}

// ---------------------------------------------------------------------------
// A read's reply straight into the caller's buffer

mp::RequestHeader ReadOf(uint32_t bytes) {
    // Tag and offset stay at their defaults, so a reply meant for this request has to carry tag 0.
    mp::RequestHeader h;
    h.op = mp::Op::Read;
    h.outLen = bytes;
    return h;
}

struct ReadReplyRow {
    const char* name;
    // Kept as raw bytes and not as a header, so that a row can hold a reply the encoder would
    // never produce.
    std::vector<uint8_t> message; // the reply as it comes
    bool withDescriptor;
    Result expected;
};

// Takes the vector by value, so the argument is left alone. The added bytes are 0xEE, which the
// guard check would notice if they spilled into the caller's buffer.
std::vector<uint8_t> Appended(std::vector<uint8_t> bytes, size_t extra) {
    bytes.resize(bytes.size() + extra, 0xEE);
    return bytes;
}

// For shortening only: a size beyond the current one would pad with zeros.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

class ProtocolReadReply : public ::testing::TestWithParam<ReadReplyRow> {};

TEST_P(ProtocolReadReply, IsCheckedAsDecodeReplyChecksIt) {
    const ReadReplyRow& row = GetParam();
    Pair pair;
    int event = row.withDescriptor ? ::eventfd(0, EFD_CLOEXEC) : -1;
    SendRaw(pair.fd[1], row.message, event >= 0 ? std::vector<int>{event} : std::vector<int>{});
    if (event >= 0)
        ::close(event);
    // The event's local number is closed and its copy is still in the socket, where it belongs to
    // no process. If the receiver took it out without closing it, the later count would be one
    // higher.
    const size_t before = OpenDescriptors();
    // The caller's buffer, with a guard past what the request asked for.
    std::vector<uint8_t> buffer(600, 0x11);
    mp::Reply reply;
    EXPECT_EQ(mp::ReceiveReadReply(pair.fd[0], ReadOf(512), buffer, &reply), row.expected);
    EXPECT_EQ(OpenDescriptors(), before); // a descriptor that came along is closed
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 512, buffer.end()), std::vector<uint8_t>(88, 0x11));
    if (row.expected == Result::Ok) {
        // Holds for the empty reply too: its output has no bytes but still starts at the buffer.
        ASSERT_EQ(reply.output.data(), buffer.data()); // no copy: the output is where it landed
        EXPECT_EQ(std::vector<uint8_t>(reply.output.begin(), reply.output.end()),
                  Pattern(reply.header.outputLen, 5));
        EXPECT_EQ(reply.header.information, reply.header.outputLen);
    }
}

// A good reply is 32 bytes of header and its output. One byte too many after 8 bytes of output is
// Trailing, but 4000 too many is TooLarge, although that header asks for no more than the 512
// allowed. The cuts at 20 and 36 fall inside the header and after 4 of the 8 output bytes.
// AnotherTag carries 1 where the request has 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProtocolReadReply,
    ::testing::Values(
        ReadReplyRow{"Whole", mp::EncodeReply({0, 512, 512, 0}, Pattern(512, 5), {}), false, Result::Ok},
        ReadReplyRow{"Shorter", mp::EncodeReply({0, 100, 100, 0}, Pattern(100, 5), {}), false, Result::Ok},
        ReadReplyRow{"MoreThanAsked", mp::EncodeReply({0, 513, 513, 0}, Pattern(513, 5), {}), false,
                     Result::TooLarge},
        ReadReplyRow{"WithAWindow", mp::EncodeReply({0, 8, 8, 8}, Pattern(8, 5), Pattern(8, 6)), false,
                     Result::TooLarge},
        ReadReplyRow{"Trailing", Appended(mp::EncodeReply({0, 8, 8, 0}, Pattern(8, 5), {}), 1), false,
                     Result::Trailing},
        ReadReplyRow{"FarTooLong", Appended(mp::EncodeReply({0, 512, 512, 0}, Pattern(512, 5), {}), 4000),
                     false, Result::TooLarge},
        ReadReplyRow{"Empty", mp::EncodeReply({0, 0, 0, 0}, {}, {}), false, Result::Ok},
        ReadReplyRow{"ShortOfItsHeader", Truncated(mp::EncodeReply({0, 8, 8, 0}, Pattern(8, 5), {}), 20),
                     false, Result::Short},
        ReadReplyRow{"ShortOfItsOutput", Truncated(mp::EncodeReply({0, 8, 8, 0}, Pattern(8, 5), {}), 36),
                     false, Result::Short},
        ReadReplyRow{"WithADescriptor", mp::EncodeReply({0, 8, 8, 0}, Pattern(8, 5), {}), true,
                     Result::Descriptors},
        ReadReplyRow{"AnotherTag", mp::EncodeReply({0, 8, 8, 0, 1}, Pattern(8, 5), {}), false,
                     Result::BadField},
        ReadReplyRow{"BadMagic", Bytes({0x12345678, 0, 0, 0, 0, 0, 0, 0}), false, Result::BadMagic}),
    [](const ::testing::TestParamInfo<ReadReplyRow>& p) { return std::string(p.param.name); });

TEST(ProtocolMessages, AReadReplyFromAClosedPeerSaysSo) {
    Pair pair;
    ::close(pair.fd[1]);
    // The end was closed by hand, so the destructor must skip it.
    pair.fd[1] = -1;
    std::vector<uint8_t> buffer(512);
    mp::Reply reply;
    EXPECT_EQ(mp::ReceiveReadReply(pair.fd[0], ReadOf(512), buffer, &reply), Result::Closed);
}

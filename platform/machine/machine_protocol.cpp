// Frames and messages of the machine's device transport: see machine_protocol.h.
#include "machine_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace machineproto {

namespace {

// Shifting rather than copying memory fixes the wire order as little-endian on whatever machine
// this runs, and lets p be unaligned. 0x5154534F is written as 4F 53 54 51.
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Starts at the highest byte, so that each step moves what was read up by eight bits. Reading by
// bytes matters for the header layout too: the 64-bit window address sits at offset 36, which is
// not a multiple of 8.
uint32_t GetU32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

// The window bytes that really travel, as opposed to the length the caller named. A window of len
// 4096 with valid 0 counts as 0 here, so its length still reaches the host but no bytes are
// expected after the input.
size_t WindowBytes(const RequestHeader& h) {
    return h.hasWindow && h.window.valid == 1 ? h.window.len : 0;
}

// Every rule of a request header that does not depend on the bytes after it.
Result CheckRequest(const RequestHeader& h) {
    // The caps come first and hold for every operation, even for a window that is not valid. They
    // bound the frame size computed from these lengths later.
    if (h.inLen > kMaxInput || h.outLen > kMaxOutput || h.window.len > kMaxWindow)
        return Result::TooLarge;
    // These two travel as 32-bit numbers but are flags. WindowBytes takes only 1 as valid, so a 2
    // is refused here instead of passing as "no bytes".
    if (h.window.valid > 1 || h.desc.manual > 1)
        return Result::BadField;
    if (!h.hasWindow && (h.window.addr != 0 || h.window.len != 0 || h.window.valid != 0))
        return Result::BadField;
    if (!h.hasDesc && (h.desc.value != 0 || h.desc.manual != 0 || h.desc.access != 0))
        return Result::BadField;
    bool plain = !h.hasWindow && !h.hasDesc; // only an IOCTL carries attachments
    switch (h.op) {
    // accessOrCode is not tested, since here it is the desired access. A name of 10 units has
    // inLen 20; an inLen of 21 would split a unit and is refused.
    case Op::Create:
        // The name is UTF-16: a whole number of units, at least one.
        if (!plain || h.outLen != 0 || h.offset != 0 || h.inLen == 0 || h.inLen % 2 != 0)
            return Result::BadField;
        return Result::Ok;
    case Op::Close:
        if (!plain || h.accessOrCode != 0 || h.inLen != 0 || h.outLen != 0 || h.offset != 0)
            return Result::BadField;
        return Result::Ok;
    // The one operation that may have a window, a descriptor, input and output together, so only
    // the offset is left to check.
    case Op::Ioctl:
        return h.offset != 0 ? Result::BadField : Result::Ok;
    // outLen and offset are free, and a read of zero bytes passes. WRITE mirrors this with inLen
    // in place of outLen.
    case Op::Read:
        if (!plain || h.accessOrCode != 0 || h.inLen != 0)
            return Result::BadField;
        return Result::Ok;
    case Op::Write:
        if (!plain || h.accessOrCode != 0 || h.outLen != 0)
            return Result::BadField;
        return Result::Ok;
    }
    // Reached only when op holds a number outside the enum. ParseRequestHeader has ruled that out
    // before it calls, so this serves the encoding side.
    return Result::UnknownOp;
}

// Reads only the first 80 bytes, so it works on a lone header, a first message or a whole frame.
// *size is set only on Ok, but *h may already hold the refused fields when CheckRequest fails.
Result ParseRequestHeader(std::span<const uint8_t> bytes, RequestHeader* h, size_t* size) {
    if (bytes.size() < kRequestHeaderSize)
        return Result::Short;
    const uint8_t* p = bytes.data();
    if (GetU32(p) != kRequestMagic)
        return Result::BadMagic;
    // Checked before any later field, because the layout below is that of kVersion alone.
    if (GetU32(p + 4) != kVersion)
        return Result::BadVersion;
    uint32_t op = GetU32(p + 8);
    if (op < static_cast<uint32_t>(Op::Create) || op > static_cast<uint32_t>(Op::Write))
        return Result::UnknownOp;
    uint32_t windowCount = GetU32(p + 32);
    uint32_t descCount = GetU32(p + 52);
    // The raw counts have to be judged here: below they shrink to "== 1", where a count of 2 would
    // look the same as an absent window or descriptor.
    if (windowCount > 1 || descCount > 1)
        return Result::BadCount;
    h->op = static_cast<Op>(op);
    h->accessOrCode = GetU32(p + 12);
    h->inLen = GetU32(p + 16);
    h->outLen = GetU32(p + 20);
    h->offset = GetU64(p + 24);
    h->hasWindow = windowCount == 1;
    h->window = {GetU64(p + 36), GetU32(p + 44), GetU32(p + 48)};
    h->hasDesc = descCount == 1;
    h->desc = {GetU64(p + 56), GetU32(p + 64), GetU32(p + 68)};
    h->tag = GetU64(p + 72);
    // Has to come before the sum below. With the caps enforced, the largest result is 80 + 65536 +
    // 1048576 = 1114192 bytes, so the addition cannot overflow.
    Result result = CheckRequest(*h);
    if (result != Result::Ok)
        return result;
    *size = kRequestHeaderSize + h->inLen + WindowBytes(*h);
    return Result::Ok;
}

// Checks the header only on its own terms. Whether the lengths and the tag suit the request is
// decided by DecodeReply or ReceiveReadReply, which know that request.
Result ParseReplyHeader(std::span<const uint8_t> bytes, ReplyHeader* h, size_t* size) {
    if (bytes.size() < kReplyHeaderSize)
        return Result::Short;
    const uint8_t* p = bytes.data();
    if (GetU32(p) != kReplyMagic)
        return Result::BadMagic;
    h->status = GetU32(p + 4);
    h->information = GetU64(p + 8);
    h->outputLen = GetU32(p + 16);
    h->windowLen = GetU32(p + 20);
    h->tag = GetU64(p + 24);
    if (h->outputLen > kMaxOutput || h->windowLen > kMaxWindow)
        return Result::TooLarge;
    *size = kReplyHeaderSize + h->outputLen + h->windowLen;
    return Result::Ok;
}

Result CompareSize(size_t have, size_t want) {
    if (have < want)
        return Result::Short;
    return have > want ? Result::Trailing : Result::Ok;
}

// Clears the list as well, so a second call on the same list closes nothing and cannot hit a
// descriptor number that has since been reused.
void CloseAll(std::vector<int>* fds) {
    for (int fd : *fds)
        ::close(fd);
    fds->clear();
}

// One message into the iovecs given: its length and the descriptors that
// came with it. Any flag that says something was cut off refuses the message.
Result ReceiveMessage(int sock, struct iovec* iov, size_t iovCount, size_t* length, std::vector<int>* fds) {
    // Room for more descriptors than a frame may carry, so that extra ones
    // arrive (and are closed) rather than being cut off unseen.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovCount;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // Descriptors arrive already marked close-on-exec, so a program started by another thread
        // at this moment cannot inherit them.
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Result::SocketError;
    // The descriptors are collected before the flags are looked at. They are open in this process
    // as soon as recvmsg returns, so even a refused message must have them listed to be closed.
    if (msg.msg_controllen > 0) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len includes the control header, which CMSG_LEN(0) takes off. With a 16-byte
            // header, a cmsg_len of 24 leaves 8 bytes, which is two descriptors.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds->push_back(fd);
            }
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        CloseAll(fds);
        return Result::Descriptors;
    }
    // The message was longer than the iovecs, and the socket has dropped the rest. The frame
    // cannot be completed, so it is refused.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        CloseAll(fds);
        return Result::TooLarge;
    }
    // No frame is ever sent as an empty message, so 0 is the peer's end.
    if (n == 0) {
        CloseAll(fds);
        return Result::Closed;
    }
    *length = static_cast<size_t>(n);
    return Result::Ok;
}

// The frame is received into the buffer in place: the first message with
// room for one message, each continuation at the end of what came before.
template <typename SizeOf>
Result ReceiveFrame(int sock, FrameBuffer* frame, std::vector<int>* fds, SizeOf sizeOf) {
    // The frame's size is not known yet, so room is made for the longest message there can be.
    struct iovec iov = {frame->Resize(kMaxMessage), kMaxMessage};
    size_t n = 0;
    Result result = ReceiveMessage(sock, &iov, 1, &n, fds);
    if (result != Result::Ok) {
        frame->Resize(0);
        return result;
    }
    size_t size = 0;
    // sizeOf is RequestFrameSize or ReplyFrameSize. It needs the header alone, which the first
    // message must hold whole, or the result is Short.
    result = sizeOf(std::span<const uint8_t>(static_cast<const uint8_t*>(iov.iov_base), n), &size);
    if (result == Result::Ok)
        result = CompareSize(n, std::min(size, kMaxMessage));
    if (result != Result::Ok) {
        CloseAll(fds);
        frame->Resize(0);
        return result;
    }
    // Cuts the size back to what arrived, since the loop uses bytes().size() as its count of
    // progress. A request with full input and window has 1114192 bytes: sixteen messages of 65616
    // and a last one of 64336.
    frame->Resize(n);
    while (frame->bytes().size() < size) {
        const size_t have = frame->bytes().size();
        // The address is taken anew on each round because growing may move the buffer. Resize
        // keeps the first `have` bytes, and the new message lands right after them.
        iov = {frame->Resize(have + kMaxMessage) + have, kMaxMessage};
        // Takes the size back without freeing the room, so the iovec stays good and only received
        // bytes count if the receive fails.
        frame->Resize(have);
        std::vector<int> more;
        result = ReceiveMessage(sock, &iov, 1, &n, &more);
        if (result == Result::Ok && !more.empty()) {
            CloseAll(&more);
            result = Result::Descriptors;
        }
        if (result == Result::Ok)
            result = CompareSize(n, std::min(size - have, kMaxMessage));
        // The first message's descriptor may be in fds already, so a bad continuation has to close
        // it too.
        if (result != Result::Ok) {
            CloseAll(fds);
            frame->Resize(0);
            return result;
        }
        frame->Resize(have + n);
    }
    return Result::Ok;
}

// Offsets must match ParseRequestHeader one for one. The fields cover all 80 bytes without a gap,
// which is why SendRequest can pass an array it has not cleared. Nothing is checked here; callers
// run CheckRequest first.
void WriteRequestHeader(const RequestHeader& h, uint8_t* p) {
    PutU32(p, kRequestMagic);
    PutU32(p + 4, kVersion);
    PutU32(p + 8, static_cast<uint32_t>(h.op));
    PutU32(p + 12, h.accessOrCode);
    PutU32(p + 16, h.inLen);
    PutU32(p + 20, h.outLen);
    PutU64(p + 24, h.offset);
    PutU32(p + 32, h.hasWindow ? 1 : 0);
    PutU64(p + 36, h.window.addr);
    PutU32(p + 44, h.window.len);
    PutU32(p + 48, h.window.valid);
    PutU32(p + 52, h.hasDesc ? 1 : 0);
    PutU64(p + 56, h.desc.value);
    PutU32(p + 64, h.desc.manual);
    PutU32(p + 68, h.desc.access);
    PutU64(p + 72, h.tag);
}

bool ReplyIsValid(const ReplyHeader& h, std::span<const uint8_t> output, std::span<const uint8_t> window) {
    return h.outputLen <= kMaxOutput && h.windowLen <= kMaxWindow && output.size() == h.outputLen &&
           window.size() == h.windowLen;
}

void WriteReplyHeader(const ReplyHeader& h, uint8_t* p) {
    PutU32(p, kReplyMagic);
    PutU32(p + 4, h.status);
    PutU64(p + 8, h.information);
    PutU32(p + 16, h.outputLen);
    PutU32(p + 20, h.windowLen);
    PutU64(p + 24, h.tag);
}

// Sends the pieces of a frame, one after another, as its messages: each
// message gathers what it holds of them, so nothing is copied here.
Result SendPieces(int sock, std::span<const std::span<const uint8_t>> pieces, int fd) {
    size_t total = 0;
    for (std::span<const uint8_t> piece : pieces)
        total += piece.size();
    // An encoder's refusal is an empty vector, and handed to SendFrame it ends here. Sending it
    // would look to the receiver like a closed connection.
    if (total == 0)
        return Result::Short;
    size_t piece = 0; // the piece the next message starts in, and where in it
    size_t within = 0;
    for (size_t sent = 0; sent < total;) {
        const size_t chunk = std::min(total - sent, kMaxMessage);
        // Callers pass at most three pieces, and a piece gives at most one entry to a message, so
        // four entries are enough. A caller with more pieces needs a larger array.
        struct iovec iov[4];
        size_t iovCount = 0;
        for (size_t left = chunk; left > 0;) {
            // Steps over a used-up piece and also over an empty one, such as a request without
            // input. The index stays in range because `left` above zero means bytes remain in a
            // later piece. With 80, 65536 and 1048576 bytes, the first message ends exactly with
            // the second piece, and the next begins by stepping to the third.
            if (within == pieces[piece].size()) {
                ++piece;
                within = 0;
                continue;
            }
            size_t take = std::min(left, pieces[piece].size() - within);
            // iovec has no const form; sendmsg only reads through the pointer.
            iov[iovCount++] = {const_cast<uint8_t*>(pieces[piece].data() + within), take};
            within += take;
            left -= take;
        }
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = iovCount;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // Only the first message takes the descriptor, as ReceiveFrame refuses one on a
        // continuation. The receiver gets a duplicate, so fd stays open here and remains the
        // caller's to close.
        if (sent == 0 && fd >= 0) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        ssize_t n;
        do {
            // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and by default end
            // the process; with it the call fails and becomes SocketError.
            n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return Result::SocketError;
        if (static_cast<size_t>(n) != chunk) // a datagram goes whole; anything else is a broken socket
            return Result::SocketError;
        sent += chunk;
    }
    return Result::Ok;
}

} // namespace

// Returns string literals, never null and not to be freed. The text after the switch catches a
// number outside the enum.
const char* ResultText(Result result) {
    switch (result) {
    case Result::Ok:
        return "ok";
    case Result::Short:
        return "frame shorter than its header says";
    case Result::Trailing:
        return "frame longer than its header says";
    case Result::BadMagic:
        return "bad magic";
    case Result::BadVersion:
        return "unknown protocol version";
    case Result::UnknownOp:
        return "unknown operation";
    case Result::TooLarge:
        return "length over its limit";
    case Result::BadCount:
        return "window or descriptor count not 0 or 1";
    case Result::BadField:
        return "field not allowed for this operation";
    case Result::Descriptors:
        return "descriptors do not match the frame";
    case Result::Closed:
        return "connection closed";
    case Result::SocketError:
        return "socket error";
    }
    return "unknown result";
}

// An empty result cannot be mistaken for a frame, as the smallest one is the 80-byte header. For a
// window that is not valid, the window span must be empty even if its len is not.
std::vector<uint8_t> EncodeRequest(const RequestHeader& h, std::span<const uint8_t> input,
                                   std::span<const uint8_t> window) {
    if (CheckRequest(h) != Result::Ok || input.size() != h.inLen || window.size() != WindowBytes(h))
        return {};
    std::vector<uint8_t> frame(kRequestHeaderSize);
    WriteRequestHeader(h, frame.data());
    frame.insert(frame.end(), input.begin(), input.end());
    frame.insert(frame.end(), window.begin(), window.end());
    return frame;
}

std::vector<uint8_t> EncodeReply(const ReplyHeader& h, std::span<const uint8_t> output,
                                 std::span<const uint8_t> window) {
    if (!ReplyIsValid(h, output, window))
        return {};
    std::vector<uint8_t> frame(kReplyHeaderSize);
    WriteReplyHeader(h, frame.data());
    frame.insert(frame.end(), output.begin(), output.end());
    frame.insert(frame.end(), window.begin(), window.end());
    return frame;
}

Result RequestFrameSize(std::span<const uint8_t> bytes, size_t* size) {
    RequestHeader h;
    return ParseRequestHeader(bytes, &h, size);
}

Result ReplyFrameSize(std::span<const uint8_t> bytes, size_t* size) {
    ReplyHeader h;
    return ParseReplyHeader(bytes, &h, size);
}

// The spans borrow from frame, so its bytes must outlive the request and stay unmoved. On failure
// the header may be partly filled while the spans keep their old values.
Result DecodeRequest(std::span<const uint8_t> frame, Request* request) {
    size_t size = 0;
    Result result = ParseRequestHeader(frame, &request->header, &size);
    if (result == Result::Ok)
        result = CompareSize(frame.size(), size);
    if (result != Result::Ok)
        return result;
    request->input = frame.subspan(kRequestHeaderSize, request->header.inLen);
    // Takes all that is left, which is exactly the window: CompareSize has just shown that the
    // frame ends where the header says.
    request->window = frame.subspan(kRequestHeaderSize + request->header.inLen);
    return Result::Ok;
}

Result DecodeReply(std::span<const uint8_t> frame, const RequestHeader& request, Reply* reply) {
    size_t size = 0;
    Result result = ParseReplyHeader(frame, &reply->header, &size);
    if (result == Result::Ok)
        result = CompareSize(frame.size(), size);
    if (result != Result::Ok)
        return result;
    // CREATE, CLOSE and WRITE have no room for output, so a single output byte in their reply is
    // TooLarge. In the same way, a window the caller could not read allows no window bytes back.
    uint32_t outputRoom = request.op == Op::Ioctl || request.op == Op::Read ? request.outLen : 0;
    if (reply->header.outputLen > outputRoom || reply->header.windowLen > WindowBytes(request))
        return Result::TooLarge;
    if (reply->header.tag != request.tag)
        return Result::BadField;
    reply->output = frame.subspan(kReplyHeaderSize, reply->header.outputLen);
    reply->window = frame.subspan(kReplyHeaderSize + reply->header.outputLen);
    return Result::Ok;
}

// Sends the bytes as they are, without looking at the header in them.
Result SendFrame(int sock, std::span<const uint8_t> frame, int fd) {
    const std::span<const uint8_t> pieces[] = {frame};
    return SendPieces(sock, pieces, fd);
}

Result SendRequest(int sock, const RequestHeader& header, std::span<const uint8_t> input,
                   std::span<const uint8_t> window, int fd) {
    // What EncodeRequest would refuse is not sent: the receiver would refuse it.
    if (CheckRequest(header) != Result::Ok || input.size() != header.inLen ||
        window.size() != WindowBytes(header))
        return Result::BadField;
    uint8_t head[kRequestHeaderSize];
    WriteRequestHeader(header, head);
    // The order is that of the frame. An empty input or window may stand in the list, as
    // SendPieces skips it.
    const std::span<const uint8_t> pieces[] = {head, input, window};
    return SendPieces(sock, pieces, fd);
}

Result SendReply(int sock, const ReplyHeader& header, std::span<const uint8_t> output,
                 std::span<const uint8_t> window) {
    if (!ReplyIsValid(header, output, window))
        return Result::BadField;
    uint8_t head[kReplyHeaderSize];
    WriteReplyHeader(header, head);
    const std::span<const uint8_t> pieces[] = {head, output, window};
    // Replies never take a descriptor, and ReceiveReplyFrame refuses one that does.
    return SendPieces(sock, pieces, -1);
}

// Any growth moves the bytes, so pointers and spans taken earlier are dead after it. Shrinking
// keeps the room, and Resize(0) is how a failed receive leaves the buffer empty yet ready for
// reuse.
uint8_t* FrameBuffer::Resize(size_t size) {
    if (size > capacity_) {
        // Twice the room, so that a frame of many messages grows a few times only.
        size_t capacity = std::max(size, 2 * capacity_);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        // Skipped when nothing is held, as data_ is null before the first growth. Bytes beyond
        // size_ are not carried over.
        if (size_ > 0)
            std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    size_ = size;
    return data_.get();
}

Result ReceiveRequestFrame(int sock, FrameBuffer* frame, int* fd) {
    *fd = -1;
    std::vector<int> fds;
    Result result = ReceiveFrame(sock, frame, &fds, RequestFrameSize);
    if (result != Result::Ok)
        return result;
    // Reads the descriptor count straight from its place in the header. The frame has at least 80
    // bytes here, since ReceiveFrame returned Ok.
    bool wantsFd = GetU32(frame->bytes().data() + 52) == 1;
    // Both directions are refused: a descriptor the header did not announce, and an announced one
    // that did not arrive.
    if (fds.size() != (wantsFd ? 1u : 0u)) {
        CloseAll(&fds);
        frame->Resize(0);
        return Result::Descriptors;
    }
    *fd = wantsFd ? fds[0] : -1;
    return Result::Ok;
}

Result ReceiveReplyFrame(int sock, FrameBuffer* frame) {
    std::vector<int> fds;
    Result result = ReceiveFrame(sock, frame, &fds, ReplyFrameSize);
    if (result == Result::Ok && !fds.empty()) {
        CloseAll(&fds);
        frame->Resize(0);
        return Result::Descriptors;
    }
    return result;
}

// Works through a temporary buffer, so it costs an allocation and a second copy on each call.
// After a failure the buffer is empty, and so is *frame.
Result ReceiveRequestFrame(int sock, std::vector<uint8_t>* frame, int* fd) {
    FrameBuffer buffer;
    Result result = ReceiveRequestFrame(sock, &buffer, fd);
    frame->assign(buffer.bytes().begin(), buffer.bytes().end());
    return result;
}

Result ReceiveReplyFrame(int sock, std::vector<uint8_t>* frame) {
    FrameBuffer buffer;
    Result result = ReceiveReplyFrame(sock, &buffer);
    frame->assign(buffer.bytes().begin(), buffer.bytes().end());
    return result;
}

// One message is enough, because the largest READ reply is 32 + 65536 = 65568 bytes and
// kMaxMessage is 65616.
Result ReceiveReadReply(int sock, const RequestHeader& request, std::span<uint8_t> output, Reply* reply) {
    // Tested before anything is received, so a refused call leaves the reply waiting on the
    // socket.
    if (request.op != Op::Read || output.size() < request.outLen)
        return Result::BadField;
    // Header, output, and one byte more: a reply longer than the largest
    // allowed one is cut off and so refused, never read on into the next.
    uint8_t head[kReplyHeaderSize];
    uint8_t beyond;
    // For outLen 4096 the room is 32 + 4096 + 1 = 4129 bytes. A full reply of 4128 leaves `beyond`
    // untouched, one of 4129 fits but fails a check below, and anything longer sets MSG_TRUNC.
    struct iovec iov[] = {{head, sizeof(head)}, {output.data(), request.outLen}, {&beyond, 1}};
    std::vector<int> fds;
    size_t n = 0;
    Result result = ReceiveMessage(sock, iov, 3, &n, &fds);
    if (result == Result::Ok && !fds.empty()) {
        CloseAll(&fds);
        result = Result::Descriptors;
    }
    if (result != Result::Ok)
        return result;
    size_t size = 0;
    // n counts the output too, but only the first 32 bytes are in head, hence the minimum. The
    // whole n is then compared with the size the header gives.
    result =
        ParseReplyHeader(std::span<const uint8_t>(head, std::min(n, sizeof(head))), &reply->header, &size);
    if (result == Result::Ok)
        result = CompareSize(n, size);
    if (result != Result::Ok)
        return result;
    // A READ's reply carries no window, and no more output than was asked.
    if (reply->header.outputLen > request.outLen || reply->header.windowLen != 0)
        return Result::TooLarge;
    if (reply->header.tag != request.tag)
        return Result::BadField;
    // Only as long as the reply says, which may be less than was asked; the rest of the caller's
    // buffer is not part of the result.
    reply->output = std::span<const uint8_t>(output.data(), reply->header.outputLen);
    reply->window = {};
    return Result::Ok;
}

// To be called between frames, since only a frame's first message has a header. Peeking at 32
// bytes of a longer message does not cut it: the next receive still gets it whole.
Result PeekReplyTag(int sock, uint64_t* tag) {
    uint8_t head[kReplyHeaderSize];
    ssize_t n;
    do {
        n = ::recv(sock, head, sizeof(head), MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Result::SocketError;
    if (n == 0)
        return Result::Closed;
    return ReplyTag(std::span<const uint8_t>(head, static_cast<size_t>(n)), tag);
}

// Does not compare the announced size with the bytes given, which lets PeekReplyTag pass a bare
// header. *tag is left as it was on failure.
Result ReplyTag(std::span<const uint8_t> bytes, uint64_t* tag) {
    ReplyHeader h;
    size_t size = 0;
    Result result = ParseReplyHeader(bytes, &h, &size);
    if (result == Result::Ok)
        *tag = h.tag;
    return result;
}

} // namespace machineproto

// The machine's device transport: how a user-mode process reaches the devices
// of simhost. Shared by the client shim (libostrelwin32) and by simhost; it
// knows nothing of either side, only of frames, sockets and descriptors.
//
// Socket
//   A Unix-domain SOCK_SEQPACKET socket at <machine root>/simhost.sock
//   (machine_root.h). One connection is one open file object: its first
//   request is a CREATE, a CLOSE (or the connection going away) is
//   IRP_MJ_CLOSE.
//
//   A request of tag 0 is synchronous: its sender sends nothing more on the
//   connection until its reply came, so the requests of a synchronous handle
//   are served one at a time and in order. A request of any other tag is
//   overlapped: the client may have several in flight, the host may serve
//   them at once and answer them in any order, and each reply carries the tag
//   of the request it answers. CREATE and CLOSE are always served alone; after
//   a CLOSE the host reads no more requests, answers those in flight, and
//   closes the connection.
//
// Frames (little-endian, no padding; offsets in bytes)
//   request header, 80 bytes
//      0 u32 magic         kRequestMagic
//      4 u32 version       kVersion
//      8 u32 op            Op
//     12 u32 accessOrCode  CREATE: desired access; IOCTL: control code; else 0
//     16 u32 inLen         input bytes that follow the header
//     20 u32 outLen        IOCTL: output buffer size; READ: bytes to read
//     24 u64 offset        READ/WRITE: byte offset on the device; else 0
//     32 u32 windowCount   0 or 1: a caller buffer that crosses with the request
//     36 u64 window.addr   the buffer's address in the caller's process
//     44 u32 window.len    its length, at most kMaxWindow
//     48 u32 window.valid  1 when the caller could read the whole range; its
//                          bytes then follow the input. 0: the range is not
//                          the caller's, no bytes follow, and the host's side
//                          takes the road of a faulting user address
//     52 u32 handleDescCount  0 or 1: an event handle of the caller
//     56 u64 desc.value    the handle's value as the record carries it
//     64 u32 desc.manual   1 for a manual-reset event
//     68 u32 desc.access   access mask of the handle
//     72 u64 tag           0, or the client's name of an overlapped request
//   then inLen input bytes, then window.len bytes when window.valid is 1.
//   Fields of an absent window or descriptor are zero.
//
//   reply header, 32 bytes
//      0 u32 magic         kReplyMagic
//      4 u32 status        NTSTATUS
//      8 u64 information   IoStatus.Information
//     16 u32 outputLen     output bytes that follow, at most the request's outLen
//     20 u32 windowLen     window bytes after the output, at most the request's
//                          window length; they are written from the start of
//                          the caller's buffer (0: the buffer was not touched)
//     24 u64 tag           the tag of the request answered
//   The reply says its own byte counts rather than inferring them from
//   information, so a refusal can carry an information value without output
//   and a frame can be checked on its own.
//
//   CREATE carries the NT name to open ("\??\Ostrel") as UTF-16LE input, no
//   output, no window, no descriptor. CLOSE carries nothing. READ carries no
//   input and returns at most outLen bytes; WRITE carries its data as input.
//   Unknown ops, lengths over the caps, counts other than 0/1 and frames whose
//   size is not exactly what the header says are refused by the decoders.
//
// Messages
//   SOCK_SEQPACKET delivers a message whole or not at all, and the largest
//   message a socket takes is bounded by its send buffer (net.core.wmem_default
//   is 212992 on a stock kernel, and raising SO_SNDBUF past net.core.wmem_max
//   needs privilege), while a request with a full window is 80 + 65536
//   + kMaxWindow bytes. So a frame travels as one or more messages of at most
//   kMaxMessage bytes: the first holds the header, the others continue the
//   frame in order, each kMaxMessage bytes but the last. kMaxMessage holds a
//   request header with a whole 64 KiB input, so a read or write of up to
//   64 KiB is one message each way. The receiver knows the frame's size from
//   the header, so it never needs a length prefix and refuses a continuation
//   of the wrong size. At most one descriptor rides, on the first message
//   only; extra descriptors are closed and the frame refused. The messages of
//   one frame are sent together, never between those of another frame.
//
//   Senders gather a frame's header and the caller's bytes straight into the
//   messages, and receivers read them into a buffer they keep (FrameBuffer)
//   or, for a read's reply, straight into the caller's buffer: the data is
//   copied once at each end.
//
// Events
//   An event crosses as its eventfd (SCM_RIGHTS). Both processes then share
//   one counter, opened EFD_NONBLOCK: signaled means the counter is non-zero;
//   setting writes 1, resetting reads the counter to zero, and a waiter of an
//   auto-reset event takes the signal by reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace machineproto {

inline constexpr uint32_t kRequestMagic = 0x5154534F; // "OSTQ"
inline constexpr uint32_t kReplyMagic = 0x5254534F;   // "OSTR"
inline constexpr uint32_t kVersion = 2;

inline constexpr size_t kRequestHeaderSize = 80;
inline constexpr size_t kReplyHeaderSize = 32;

inline constexpr uint32_t kMaxInput = 64 * 1024;
inline constexpr uint32_t kMaxOutput = 64 * 1024;
// The larger of what crosses by address: a DIRECT pass-through's data
// buffer, up to the maximum transfer length the port's adapters report
// (1 MiB), and the host agent's trace report buffer (272144 bytes: the ring
// and room for its header lines).
inline constexpr uint32_t kMaxWindow = 1u << 20;
inline constexpr size_t kMaxRequestFrame = kRequestHeaderSize + kMaxInput + kMaxWindow;
inline constexpr size_t kMaxReplyFrame = kReplyHeaderSize + kMaxOutput + kMaxWindow;
// A header and a whole 64 KiB transfer; well under any send buffer a kernel
// gives by default.
inline constexpr size_t kMaxMessage = kRequestHeaderSize + kMaxInput;
static_assert(kReplyHeaderSize + kMaxOutput <= kMaxMessage);

enum class Op : uint32_t {
    Create = 1,
    Close = 2,
    Ioctl = 3,
    Read = 4,
    Write = 5,
};

struct Window {
    uint64_t addr = 0;
    uint32_t len = 0;
    uint32_t valid = 0;
};

struct HandleDesc {
    uint64_t value = 0;
    uint32_t manual = 0;
    uint32_t access = 0;
};

struct RequestHeader {
    Op op = Op::Ioctl;
    uint32_t accessOrCode = 0;
    uint32_t inLen = 0;
    uint32_t outLen = 0;
    uint64_t offset = 0;
    bool hasWindow = false;
    Window window;
    bool hasDesc = false;
    HandleDesc desc;
    uint64_t tag = 0; // 0: synchronous
};

// A decoded request: the spans point into the frame it was decoded from.
struct Request {
    RequestHeader header;
    std::span<const uint8_t> input;
    std::span<const uint8_t> window; // empty unless the window is valid
};

struct ReplyHeader {
    uint32_t status = 0;
    uint64_t information = 0;
    uint32_t outputLen = 0;
    uint32_t windowLen = 0;
    uint64_t tag = 0;
};

struct Reply {
    ReplyHeader header;
    std::span<const uint8_t> output;
    std::span<const uint8_t> window;
};

enum class Result {
    Ok,
    Short,    // fewer bytes than the header or the header's lengths need
    Trailing, // more bytes than the header's lengths say
    BadMagic,
    BadVersion,
    UnknownOp,
    TooLarge,    // a length over its cap
    BadCount,    // a window or descriptor count other than 0 or 1
    BadField,    // a field that must be 0 or 1, or 0 for this op, is not
    Descriptors, // the descriptors received do not match the frame
    Closed,      // the peer closed the connection
    SocketError, // errno tells
};

const char* ResultText(Result result);

// Encoders check what they encode as the decoders would and return an empty
// frame for anything a decoder would refuse.
std::vector<uint8_t> EncodeRequest(const RequestHeader& header, std::span<const uint8_t> input,
                                   std::span<const uint8_t> window);
std::vector<uint8_t> EncodeReply(const ReplyHeader& header, std::span<const uint8_t> output,
                                 std::span<const uint8_t> window);

// Frame size a header announces, so a receiver knows how many continuation
// messages to read: Ok and *size, or the reason the header is refused.
Result RequestFrameSize(std::span<const uint8_t> bytes, size_t* size);
Result ReplyFrameSize(std::span<const uint8_t> bytes, size_t* size);

Result DecodeRequest(std::span<const uint8_t> frame, Request* request);
// A reply is checked against the request it answers: output and window may
// not exceed what the request offered, and its tag is the request's.
Result DecodeReply(std::span<const uint8_t> frame, const RequestHeader& request, Reply* reply);

// Sends a frame as its messages, with fd (when >= 0) on the first.
Result SendFrame(int sock, std::span<const uint8_t> frame, int fd = -1);
// The same as SendFrame(EncodeRequest(...)) / SendFrame(EncodeReply(...)),
// but the bytes go from where they are into the messages.
Result SendRequest(int sock, const RequestHeader& header, std::span<const uint8_t> input,
                   std::span<const uint8_t> window, int fd = -1);
Result SendReply(int sock, const ReplyHeader& header, std::span<const uint8_t> output,
                 std::span<const uint8_t> window);

// The bytes of received frames, kept from one frame to the next: it grows
// without clearing, as what a message brings is written over it at once.
class FrameBuffer {
public:
    std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
    // Room for size bytes, the first size() kept; size() is then size.
    uint8_t* Resize(size_t size);

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Receives one whole frame. *fd is the descriptor that came with it, or -1;
// the caller owns it. On anything but Ok no descriptor is left open.
Result ReceiveRequestFrame(int sock, FrameBuffer* frame, int* fd);
Result ReceiveReplyFrame(int sock, FrameBuffer* frame);
Result ReceiveRequestFrame(int sock, std::vector<uint8_t>* frame, int* fd);
Result ReceiveReplyFrame(int sock, std::vector<uint8_t>* frame);

// Receives the reply to a READ, its output straight into `output` (at least
// the request's outLen bytes), checked as DecodeReply checks it. *reply then
// holds the header, reply->output the bytes in `output`. On failure `output`
// may hold bytes of the broken reply.
Result ReceiveReadReply(int sock, const RequestHeader& request, std::span<uint8_t> output, Reply* reply);

// The tag of a received reply, from its header alone.
Result ReplyTag(std::span<const uint8_t> bytes, uint64_t* tag);
// The tag of the next reply waiting on the socket, which stays there to be
// received (the receiver of overlapped replies learns so where it goes).
// Waits for one; Closed when the peer has gone.
Result PeekReplyTag(int sock, uint64_t* tag);

} // namespace machineproto

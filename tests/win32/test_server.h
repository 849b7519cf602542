// A small machine for the client library's tests: it listens on
// <root>/simhost.sock, speaks the transport of machine_protocol.h, and answers
// from what a test tells it: a connection's synchronous requests one after
// another, its overlapped ones (a tag other than 0) each on a thread of its
// own, and nothing more after a CLOSE, as simhost does.
//
//   CREATE  "\??\Ostrel" and "\??\PhysicalDrive0" open; "\??\Denied" is
//           refused with STATUS_ACCESS_DENIED; any other name with
//           STATUS_OBJECT_NAME_NOT_FOUND.
//   IOCTL   the handler a test set for the code, else STATUS_INVALID_DEVICE_REQUEST.
//   READ/WRITE  a 1 MiB disk in memory, after the test's hook when it set one.
//   CLOSE   STATUS_SUCCESS.
// Every request frame received is kept, byte for byte.
#pragma once

#include "machine_protocol.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace win32test {

struct Answer {
    uint32_t status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> output;
    std::vector<uint8_t> window;
    bool hangUp = false;           // close the connection instead of answering
    std::vector<uint8_t> rawReply; // sent as is instead of an encoded reply
};

// fd is the descriptor that came with the request, or -1; the handler may
// keep it (and then owns it) by setting it to -1.
using Handler = std::function<Answer(const machineproto::Request& request, int& fd)>;

class TestServer {
public:
    explicit TestServer(std::string machineRoot);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void OnIoctl(uint32_t code, Handler handler);
    // Called with each READ and WRITE before it is answered (a test holds
    // transfers there).
    void BeforeTransfer(std::function<void(const machineproto::Request&)> hook);

    std::vector<std::vector<uint8_t>> Frames();
    std::vector<uint8_t> LastFrame();
    std::vector<uint8_t> Disk();

    static constexpr size_t kDiskSize = 1 << 20;

private:
    void AcceptLoop();
    void Serve(int conn);
    Answer Answer1(const machineproto::Request& request, int& fd);

    std::string path_;
    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> connections_;                             // guarded by lock_
    std::vector<int> connectionFds_;                                   // guarded by lock_
    std::map<uint32_t, Handler> handlers_;                             // guarded by lock_
    std::function<void(const machineproto::Request&)> beforeTransfer_; // guarded by lock_
    std::vector<std::vector<uint8_t>> frames_;                         // guarded by lock_
    std::vector<uint8_t> disk_;                                        // guarded by lock_
};

} // namespace win32test

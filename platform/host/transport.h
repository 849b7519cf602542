// The machine's device transport, host side: simhost's listening socket and
// the threads of each connection that carry its requests to the kernel
// stand-in's user-mode entry points (simuser.h): one, and more while an
// overlapped request of the connection waits long in the kernel with others
// behind it.  The frames, messages
// and descriptors are machine_protocol.h's; this file owns who may connect,
// what a connection is, and how a request becomes a call into the kernel.
//
// A connection is one file object.  Its first request is a CREATE of an NT
// name; a CLOSE, or the connection going away, closes it (the connection's
// user process is destroyed, which closes every handle it holds).  A CREATE
// that fails ends the connection after its answer; a request before a
// successful CREATE is answered STATUS_INVALID_HANDLE, a second CREATE
// STATUS_INVALID_DEVICE_REQUEST.  A frame the decoders refuse, descriptors
// that do not match the frame, or a peer that goes away in the middle of a
// frame end that connection only; the others are served on.
//
// The kernel side of a request is built as the system builds it: the
// generic rights of a CREATE are mapped to a file object's rights before the
// open, and a descriptor lent with an IOCTL reaches the kernel as the
// caller's event only when it is an eventfd (anything else is not lent, and
// the driver's reference to the handle fails as for any bad handle).
//
// Who may open: on connect the peer's credentials (SO_PEERCRED and its
// groups) are read once.  uid 0, the uid simhost itself runs as, and members
// of the configured administrators group may open devices; anyone else gets
// STATUS_ACCESS_DENIED for the CREATE.  The socket file is mode 0660 with the
// administrators group, so most others cannot even connect.
//
// "\??\SimCtl" is simhost's own name, not a device of the kernel: its one
// request (kSimctlCommand) runs a console command on the machine and answers
// its text, also when the command fails.  simhost's other names of its own
// (HostNames) serve one control code each, no reads or writes.
#pragma once

#include <ntstatus.h>

#include "line_budget.h"
#include "peer_access.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace simhost {

// Runs one console command line: the answer text in *answer.  Called from
// several connection threads at once.
using SimctlRunner = std::function<NTSTATUS(std::string_view commandLine, std::string* answer)>;

// A name of simhost's own: a request of its one control code is served by
// `serve` (no output); any other code is refused.  Called from several
// connection threads at once.
struct HostName {
    std::u16string name; // "\??\EventLog"
    uint32_t code;
    std::function<NTSTATUS(std::span<const uint8_t> input)> serve;
};
using HostNames = std::vector<HostName>;

// The machine root's lock: one simhost per machine root.  Held while the
// object lives; the lock file itself stays (removing it would race another
// simhost taking it).
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False with a one-line reason when another process holds it.
    bool Acquire(const std::string& machineRoot, std::string* reason);

private:
    int fd_ = -1;
};

class Transport {
public:
    Transport(AccessPolicy policy, SimctlRunner simctl, HostNames names = {});
    ~Transport(); // Stop()
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Binds <machineRoot>/simhost.sock (mode 0660, the administrators group)
    // without accepting yet, so a client that comes early is refused rather
    // than kept waiting.  A socket file nobody listens on is a leftover and
    // replaced; one that answers is another machine's, and refused.
    bool Bind(const std::string& machineRoot, std::string* reason);
    // Starts accepting connections.
    bool Serve(std::string* reason);
    // The socket file Bind() made.
    const std::string& socketPath() const { return path_; }
    // Stops accepting, ends every connection (a request in progress is
    // finished first, then the connection's files are closed) and removes
    // the socket file.
    void Stop();

private:
    struct Served;
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
        Served* served = nullptr; // while it is served; guarded by lock_
        int pid = 0;              // guarded by lock_
    };

    // Threads serving one connection's overlapped requests at once, at most.
    static constexpr int kMaxServers = 16;
    // How long a request served by the thread that also receives may hold
    // up the overlapped requests behind it before another thread takes them.
    static constexpr std::chrono::milliseconds kInlineLimit{20};

    void AcceptLoop();
    void ServeConnection(Connection* connection);
    // One thread's part of serving a connection; hasRole: it receives first.
    void ServeRequests(Served* served, int pid, bool hasRole);
    void PassRole(Served* served, int pid); // served->lock held
    void Watch();                           // passes on the role of a thread that serves too long
    void SayDropped(int pid, const char* why);
    void ReapFinished(); // joins the threads of ended connections; lock_ held

    const AccessPolicy policy_;
    const SimctlRunner simctl_;
    const HostNames names_;
    std::string path_;
    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::thread watchdog_;
    std::mutex lock_;
    std::condition_variable watchWake_; // Stop(), or overlappedConnections_ grew; with lock_
    int overlappedConnections_ = 0;     // connections that served an overlapped request; guarded by lock_
    std::list<Connection> connections_; // guarded by lock_
    std::mutex sayLock_;
    LineBudget dropped_{10, 60000}; // guarded by sayLock_
};

} // namespace simhost

// Where a machine keeps what it keeps: see machine_root.h.
#include "machine_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace simmachine {

// Turns a machine's root directory into the Unix-domain address of its socket and probes that
// address with a connection. A root too long for an address becomes an empty path, which the
// address builder refuses, so the probe answers false without opening a socket.
std::string DefaultMachineRoot() {
    const char* root = std::getenv("OSTREL_MACHINE");
    return root != nullptr && root[0] != '\0' ? std::string(root) : std::string("/var/tmp/ostrel");
}

std::string SocketPath(const std::string& machineRoot) {
    std::string path = machineRoot + "/" + kSocketName;
    // The equal case fails too, because the terminating NUL needs a byte: a 108-byte sun_path
    // takes at most 107 characters.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return {};
    return path;
}

bool SocketAddress(std::string_view path, struct sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    if (path.empty() || path.size() >= sizeof(addr->sun_path))
        return false;
    addr->sun_family = AF_UNIX;
    // copy() writes no terminator; the memset above supplies it.
    path.copy(addr->sun_path, path.size());
    return true;
}

bool MachineAnswers(const std::string& machineRoot) {
    struct sockaddr_un addr;
    if (!SocketAddress(SocketPath(machineRoot), &addr))
        return false;
    int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    ::close(sock);
    return rc == 0;
}

} // namespace simmachine

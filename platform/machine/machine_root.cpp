// Where a machine keeps what it keeps: see machine_root.h.
#include "machine_root.h"

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>

namespace simmachine {

std::string DefaultMachineRoot() {
    const char* root = std::getenv("OSTREL_MACHINE");
    return root != nullptr && root[0] != '\0' ? std::string(root) : std::string("/var/tmp/ostrel");
}

std::string SocketPath(const std::string& machineRoot) {
    std::string path = machineRoot + "/" + kSocketName;
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return {};
    return path;
}

bool SocketAddress(std::string_view path, struct sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    if (path.empty() || path.size() >= sizeof(addr->sun_path))
        return false;
    addr->sun_family = AF_UNIX;
    path.copy(addr->sun_path, path.size());
    return true;
}

} // namespace simmachine

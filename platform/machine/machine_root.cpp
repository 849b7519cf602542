// Where a machine keeps what it keeps: see machine_root.h.
#include "machine_root.h"

#include <cstdlib>

#include <sys/un.h>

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

} // namespace simmachine

// Where every process of a machine finds it: the root and simhost's socket.

#include "machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace {

TEST(MachineRoot, ComesFromTheEnvironmentOrTheDefault) {
    const char* saved = std::getenv("OSTREL_MACHINE");
    const std::string savedValue = saved ? saved : "";
    ::setenv("OSTREL_MACHINE", "/tmp/some-machine", 1);
    EXPECT_EQ(simmachine::DefaultMachineRoot(), "/tmp/some-machine");
    ::setenv("OSTREL_MACHINE", "", 1);
    EXPECT_EQ(simmachine::DefaultMachineRoot(), "/var/tmp/ostrel");
    ::unsetenv("OSTREL_MACHINE");
    EXPECT_EQ(simmachine::DefaultMachineRoot(), "/var/tmp/ostrel");
    if (saved)
        ::setenv("OSTREL_MACHINE", savedValue.c_str(), 1);
}

TEST(MachineRoot, SocketPathIsUnderTheRootAndFitsAnAddress) {
    EXPECT_EQ(simmachine::SocketPath("/var/tmp/ostrel"), "/var/tmp/ostrel/simhost.sock");
    EXPECT_EQ(simmachine::SocketPath(std::string(200, 'x')), "");
    // The longest root that fits leaves room for the terminating NUL.
    const size_t room = sizeof(sockaddr_un::sun_path) - 1 - std::string("/simhost.sock").size();
    EXPECT_EQ(simmachine::SocketPath(std::string(room, 'x')).size(), sizeof(sockaddr_un::sun_path) - 1);
    EXPECT_EQ(simmachine::SocketPath(std::string(room + 1, 'x')), "");
}

// Rows: a path that fits is copied whole and NUL-terminated; an empty one or
// one without room for the NUL is refused and leaves the address all zero.
TEST(MachineRoot, SocketAddressHoldsAPathThatFits) {
    const size_t size = sizeof(sockaddr_un::sun_path);
    const struct {
        std::string path;
        bool fits;
    } rows[] = {
        {"/var/tmp/ostrel/simhost.sock", true},
        {std::string(size - 1, 'x'), true},
        {std::string(size, 'x'), false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.size());
        struct sockaddr_un addr;
        std::memset(&addr, 0xA5, sizeof(addr));
        ASSERT_EQ(simmachine::SocketAddress(row.path, &addr), row.fits);
        if (row.fits) {
            EXPECT_EQ(addr.sun_family, AF_UNIX);
            EXPECT_EQ(std::string(addr.sun_path), row.path);
        } else {
            const struct sockaddr_un zero = {};
            EXPECT_EQ(std::memcmp(&addr, &zero, sizeof(addr)), 0);
        }
    }
}

} // namespace

// Where every process of a machine finds it: the root and simhost's socket.

#include "machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

} // namespace

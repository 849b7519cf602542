// Where a machine keeps what it keeps.  Every process of a machine finds it
// through one setting, OSTREL_MACHINE, with one default; under that root are
// the registry hive, the event log, the LUN data and simhost's socket.
#pragma once

#include <string>
#include <string_view>

#include <sys/un.h>

namespace simmachine {

// $OSTREL_MACHINE when set and not empty, else /var/tmp/ostrel.
std::string DefaultMachineRoot();

// simhost's socket, the one way into the machine's devices.
inline constexpr char kSocketName[] = "simhost.sock";

// <root>/simhost.sock, or "" when the path does not fit a socket address.
std::string SocketPath(const std::string& machineRoot);

// The Unix-domain address of the socket at path, for bind or connect.  False
// when path is empty or does not fit; *addr is then all zero.
bool SocketAddress(std::string_view path, struct sockaddr_un* addr);

// Whether a machine runs at the root: its socket takes a connection.  The
// socket file alone says nothing; a machine that was killed leaves it behind,
// and a connection to it is refused.
bool MachineAnswers(const std::string& machineRoot);

} // namespace simmachine

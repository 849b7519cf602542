// Who may open the machine's devices: the check simhost makes once per
// connection, from the peer credentials of its socket.  Allowed are uid 0,
// the uid simhost itself runs as (so that a developer's machine and the
// tests, run as an ordinary user, reach their own simhost), and members of
// the machine's administrators group when one is configured; by default
// nobody else.  This stands for the system's default device security, where
// administrators have read and write access and every request of the
// control device needs both.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace simhost {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;             // the peer's primary group
    std::vector<gid_t> groups; // its supplementary groups
};

struct AccessPolicy {
    uid_t hostUid = 0;               // the effective uid that runs simhost
    std::optional<gid_t> adminGroup; // the machine's administrators; none: root only
};

// True when a peer with these credentials may open the machine's devices.
bool PeerMayOpen(const PeerCredentials& peer, const AccessPolicy& policy);

// The credentials of a connected peer, its groups included.  False when the
// socket cannot tell (the peer is then refused).
bool ReadPeerCredentials(int connection, PeerCredentials* peer);

// A group given by name or by number; false when there is no such group.
bool ResolveGroup(const std::string& text, gid_t* gid);

} // namespace simhost

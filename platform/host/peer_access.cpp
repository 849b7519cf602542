// Who may open the machine's devices: see peer_access.h.
#include "peer_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simhost {

namespace {

// The groups of the peer as the kernel saw them at connect time; when the
// kernel cannot tell (older than SO_PEERGROUPS), the groups of its user in
// the group database.
bool PeerGroups(int connection, uid_t uid, gid_t gid, std::vector<gid_t>* groups) {
    // 32 is only a first guess; both lookups below enlarge the list when the peer has more groups.
    std::vector<gid_t> list(32);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(list.size() * sizeof(gid_t));
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, list.data(), &length) == 0) {
            list.resize(length / sizeof(gid_t));
            *groups = std::move(list);
            return true;
        }
        // The kernel puts the size it needs in length: with 40 groups it asks for 160 bytes
        // against 128 offered, and the list grows to 40. Retrying only when the size grew keeps
        // the loop from spinning.
        if (errno == ERANGE && length > list.size() * sizeof(gid_t)) {
            list.resize(length / sizeof(gid_t));
            continue;
        }
        // Only a kernel without the option falls through to the group database; other errors make
        // ReadPeerCredentials fail.
        if (errno != ENOPROTOOPT)
            return false;
        break;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) {
        groups->clear(); // a user the database does not know has its primary group only
        return true;
    }
    int count = static_cast<int>(list.size());
    // On a short list getgrouplist returns -1 and leaves the needed number in count, so the next
    // try fits.
    while (::getgrouplist(entry.pw_name, gid, list.data(), &count) < 0)
        list.resize(static_cast<size_t>(count));
    // Without this cut, unused zero entries would read as membership of gid 0.
    list.resize(static_cast<size_t>(count));
    *groups = std::move(list);
    return true;
}

} // namespace

bool PeerMayOpen(const PeerCredentials& peer, const AccessPolicy& policy) {
    if (peer.uid == 0 || peer.uid == policy.hostUid)
        return true;
    if (!policy.adminGroup)
        return false;
    const gid_t admins = *policy.adminGroup;
    // The primary group is compared separately because the supplementary list need not contain it.
    return peer.gid == admins ||
           std::find(peer.groups.begin(), peer.groups.end(), admins) != peer.groups.end();
}

bool ReadPeerCredentials(int connection, PeerCredentials* peer) {
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    return PeerGroups(connection, cred.uid, cred.gid, &peer->groups);
}

bool ResolveGroup(const std::string& text, gid_t* gid) {
    if (text.empty())
        return false;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // strtoul reports overflow through errno, so an older error must be cleared first.
        errno = 0;
        unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
        // Refuses values that narrowing would change: 4294967296 would otherwise become gid 0.
        if (errno != 0 || value != static_cast<gid_t>(value))
            return false;
        *gid = static_cast<gid_t>(value);
        return true;
    }
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // getgrnam_r returns its error directly; ERANGE means the text buffer is too small, so it
    // doubles, 16384 to 32768.
    while (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return false;
    *gid = entry.gr_gid;
    return true;
}

} // namespace simhost

#include "pi_cmd.h"

// ---------------------------------------------------------------------------
// The queue and the dispatch
// ---------------------------------------------------------------------------

void pi_dispatch_command(command_record*) {}
void pi_finish_command(command_record*) {}

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------

void* pi_execute_command(void*) {
    return nullptr;
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

// This section's own includes, kept here so the sections merge apart.
#include "pi_conf.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_sock.h"
#include "ps_winutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace {
constexpr const char* kRouteFile = "pi_cmd";

// Packets the process originates; two threads may take the same number.
std::atomic<uint32_t> packet_counter{0};

// A text field of the packet as a C string: it may lack its NUL.
void route_copy_field(char* out, const char* field, size_t field_size) {
    size_t length = field != nullptr ? strnlen(field, field_size) : 0;
    if (length > 0)
        std::memcpy(out, field, length);
    out[length] = '\0';
}

// Whether an address (network order) is one of this host's interfaces'.
bool route_is_interface_address(uint32_t address) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return found;
}
} // namespace

void pi_init_pkt(command_packet* packet, const char* host) {
    PI_TRACE_POINT(kRouteFile);
    std::memset(packet, 0, sizeof *packet);
    packet->wordsize = 4;
    char own[128];
    ps_get_hostname(own);
    route_copy_field(packet->from_host, own, sizeof own);
    if (host != nullptr && host[0] != '\0') {
        char name[sizeof packet->to_host];
        route_copy_field(name, host, sizeof name - 1);
        std::memcpy(packet->to_host, name, sizeof name);
    } else {
        route_copy_field(packet->to_host, own, sizeof own);
    }
    std::memcpy(packet->fromap, PI_CLIENT_APPL, std::strlen(PI_CLIENT_APPL));
    std::memcpy(packet->toap, PI_CLIENT_APPL, std::strlen(PI_CLIENT_APPL));
    packet->pkt_mark = PI_PKT_MARK;
    packet->byte_order = static_cast<uint8_t>(pi_byte_order());
    pi_put_be32(packet->seqno, packet_counter.fetch_add(1, std::memory_order_relaxed));
    pi_put_be32(packet->pid, static_cast<uint32_t>(getpid()));
}

bool pi_host_is_local(const char* host) {
    PI_TRACE_POINT(kRouteFile);
    if (host == nullptr)
        return true;
    char name[257];
    route_copy_field(name, host, 256);
    if (std::strcmp(name, "*") == 0 || name[0] == ' ')
        return true;
    char own[128];
    ps_get_hostname(own);
    if (pi_compare_hostnames(name, own))
        return true;
    uint32_t address = ps_lookup_hostid(name);
    if (address == 0xFFFFFFFF)
        return false;
    // Besides the agent's own address, any of this host's: a name that
    // resolves to 127.0.1.1 would else be forwarded to this agent itself.
    uint32_t self = ps_get_hostid();
    bool local = (self != 0xFFFFFFFF && address == self) || route_is_interface_address(address);
    pi_detail("pi_host_is_local %s: address 0x%08X, %s", name, ntohl(address), local ? "local" : "routed");
    return local;
}

int pi_route_command(const char* host, command_record* command) {
    PI_TRACE_POINT(kRouteFile);
    char name[257];
    route_copy_field(name, host, 256);
    pi_debug("pi_route_command: host %s command 0x%08X", name, static_cast<void*>(command));
    // One hop: a request another agent forwarded and that is still not for
    // this host would otherwise travel between agents for ever.
    if (command->packet.hop_mark != 0) {
        pi_debug("pi_route_command: request for %s was forwarded to this host already", name);
        command->packet.compcode = RNW_API_COMPCODE_ROUTEFAIL;
        return 0;
    }
    command_packet packet;
    pi_init_pkt(&packet, name);
    packet.command = command->packet.command;
    packet.hop_mark = 1;
    std::memcpy(packet.payload, command->packet.payload, sizeof packet.payload);
    if (pi_send_receive_pkt(&packet, name) == 0) {
        command->packet.compcode = RNW_API_COMPCODE_ROUTEFAIL;
        return 0;
    }
    // The peer's completion code, not only its payload: its failure must
    // not read as success here.
    std::memcpy(command->packet.payload, packet.payload, sizeof packet.payload);
    command->packet.compcode = packet.compcode;
    dump_pkt(&command->packet);
    return 1;
}

int pi_send_receive_pkt(command_packet* packet, const char* host) {
    PI_TRACE_POINT(kRouteFile);
    dump_pkt(packet);
    client_socket client;
    if (ps_tcpip_client_socket_init(&client, host, peer_port) != 0) {
        pi_debug("pi_send_receive_pkt: no connection to %s port %d", host, static_cast<int>(peer_port));
        return 0;
    }
    char* bytes = reinterpret_cast<char*>(packet);
    pi_scramble_pkt(bytes, PI_PACKET_SIZE);
    int ok = 0;
    if (ps_client_socket_send(client.socket, bytes, PI_PACKET_SIZE) == 0) {
        pi_detail("waiting for response from server");
        int received = 0;
        // A peer that closes without a reply is a failed exchange.
        if (ps_client_socket_recv(client.socket, bytes, PI_PACKET_SIZE, &received,
                                  socket_timeouts.peer_answer_ms) == 0 &&
            received > 0)
            ok = 1;
        else
            pi_debug("pi_send_receive_pkt: no reply from %s", host);
    }
    ps_socket_term(client.socket);
    // Bytes a short reply did not bring back read as the request's again.
    pi_unscramble_pkt(bytes, PI_PACKET_SIZE);
    if (ok != 0)
        pi_detail("comp code returned 0x%02X", packet->compcode);
    return ok;
}

void dump_pkt(const command_packet* packet) {
    if (!pi_trace_on(PI_TRACE_DETAIL_BIT))
        return;
    char from[257];
    char to[257];
    char fromap[17];
    char toap[17];
    route_copy_field(from, packet->from_host, sizeof packet->from_host);
    route_copy_field(to, packet->to_host, sizeof packet->to_host);
    route_copy_field(fromap, packet->fromap, sizeof packet->fromap);
    route_copy_field(toap, packet->toap, sizeof packet->toap);
    pi_detail("dump_pkt: command %d compcode %d wordsize %d", packet->command, packet->compcode,
              packet->wordsize);
    pi_detail("dump_pkt: from %s to %s fromap %s toap %s", from, to, fromap, toap);
}

#include "pi_cmd.h"

// ---------------------------------------------------------------------------
// The queue and the dispatch
// ---------------------------------------------------------------------------

#include "pi_conf.h"
#include "pi_http.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_sock.h"
#include "ps_winutil.h"

#include <arpa/inet.h>

#include <cstring>

command_record* command_queue_head = nullptr;
command_record* command_queue_tail = nullptr;
std::atomic<int> command_queue_count{0};
std::atomic<int> command_count{0};
pi_thread_starter pi_start_command_thread = ps_thread_create;

namespace {
constexpr const char* kQueueFile = "pi_cmd";

// Both under command_queue_lock.
bool queued_locked(const command_record* command) {
    for (const command_record* at = command_queue_head; at != nullptr; at = at->cmdnext) {
        if (at == command)
            return true;
    }
    return false;
}

void unlink_locked(command_record* command) {
    if (command->cmdprev == nullptr && command->cmdnext == nullptr) {
        pi_detail("   delete only command");
        command_queue_head = command_queue_tail = nullptr;
    } else if (command->cmdprev == nullptr) {
        pi_detail("   delete from head");
        command_queue_head = command->cmdnext;
        command_queue_head->cmdprev = nullptr;
    } else if (command->cmdnext == nullptr) {
        pi_detail("   delete from tail");
        command_queue_tail = command->cmdprev;
        command_queue_tail->cmdnext = nullptr;
    } else {
        pi_detail("   delete from middle");
        command->cmdprev->cmdnext = command->cmdnext;
        command->cmdnext->cmdprev = command->cmdprev;
    }
    command->cmdnext = command->cmdprev = nullptr;
    int count = command_queue_count.fetch_sub(1) - 1;
    pi_detail("   command count = %d", count);
}

// Every command and page thread runs here, so it ends through the thread
// layer whether or not its routine does.
void* command_thread(void* arg) {
    auto* command = static_cast<command_record*>(arg);
    // Set here, not by the starter: the record may be freed before the
    // starter returns.
    command->thread = pthread_self();
    if (command->kind == PI_KIND_HTTP)
        pi_http(command);
    else
        pi_execute_command(command);
    ps_thread_exit(0);
}

// Queues the record and starts its thread; then the thread owns it.  False,
// with the record unqueued and still the caller's, when PI_MAX_COMMAND_THREADS
// run already or the thread did not start.
bool start_worker(command_record* command, bool* full_out) {
    ps_mutex_lock(&command_queue_lock);
    *full_out = command_queue_count.load() >= PI_MAX_COMMAND_THREADS;
    ps_mutex_unlock(&command_queue_lock);
    if (*full_out) {
        pi_debug("Too many commands running: command %d refused", command->number);
        return false;
    }
    // Only the command loop queues, so the room seen above is still there.
    pi_queue_command(command);
    pthread_t handle{};
    if (pi_start_command_thread(command, command_thread, &handle) == 0)
        return true;
    ps_mutex_lock(&command_queue_lock);
    unlink_locked(command);
    ps_mutex_unlock(&command_queue_lock);
    return false;
}

// Answers at once with `code` and frees the record.
void immediate_reply(command_record* command, uint8_t code) {
    command->packet.compcode = code;
    command->state = PI_STATE_DONE;
    pi_send_reply(command);
    ps_free(command);
}

void close_and_free(command_record* command) {
    ps_socket_term(command->socket);
    ps_free(command);
}
} // namespace

void pi_queue_command(command_record* command) {
    ps_mutex_lock(&command_queue_lock);
    command->cmdnext = nullptr;
    command->cmdprev = command_queue_tail;
    if (command_queue_tail != nullptr)
        command_queue_tail->cmdnext = command;
    else
        command_queue_head = command;
    command_queue_tail = command;
    int count = command_queue_count.fetch_add(1) + 1;
    pi_detail("pi_queue_command: add command %d (0x%08X), count %d", command->number, command, count);
    ps_mutex_unlock(&command_queue_lock);
}

int pi_dequeue_command(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    ps_mutex_lock(&command_queue_lock);
    int rc = -1;
    if (command_queue_head == nullptr || command_queue_tail == nullptr) {
        pi_debug("pi_dequeue_command: ERROR, head = 0x%08X, tail = 0x%08X", command_queue_head,
                 command_queue_tail);
    } else if (command->state != PI_STATE_DONE) {
        pi_debug("pi_dequeue_command, ERROR command 0x%08X is not complete!", command);
    } else if (queued_locked(command)) {
        unlink_locked(command);
        rc = 0;
    }
    ps_mutex_unlock(&command_queue_lock);
    if (rc == 0)
        ps_free(command);
    return rc;
}

void pi_finish_command(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    if (command->socket >= 0) {
        ps_socket_term(command->socket);
        command->socket = -1;
    }
    ps_mutex_lock(&command_queue_lock);
    command->state = PI_STATE_DONE;
    if (queued_locked(command))
        unlink_locked(command);
    ps_mutex_unlock(&command_queue_lock);
    ps_free(command);
}

void pi_send_reply(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    pi_scramble_pkt(command->buffer, PI_PACKET_SIZE);
    ps_socket_send(command); // a failure is traced, nothing more
    ps_socket_term(command->socket);
    command->socket = -1;
}

bool pi_command_changes_state(int command) {
    return command == COMMAND_SHUTDOWN || command == DEVICE_TEST || command == COMMAND_ESTABLISH ||
           command == COMMAND_WITHDRAW || command == COMMAND_SCAN;
}

bool pi_sender_is_local(uint32_t peer_address) {
    if ((ntohl(peer_address) >> 24) == 127)
        return true;
    return ps_is_own_address(peer_address) || current_settings.admin_hosts.contains(peer_address);
}

void pi_dispatch_command(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    pi_entry("pi_dispatch_command: command %d 0x%08X", command->number, command);
    if (command->received >= 4 && std::memcmp(command->buffer, "GET ", 4) == 0)
        command->kind = PI_KIND_HTTP;
    else
        pi_unscramble_pkt(command->buffer, PI_PACKET_SIZE);
    command->state = PI_STATE_RUNNING;

    bool full = false;
    if (command->kind == PI_KIND_HTTP) {
        if (!start_worker(command, &full)) {
            if (!full)
                pi_debug("ERROR: could not create thread for HTTP");
            close_and_free(command);
        }
        return;
    }
    int code = command->packet.command;
    if (code < COMMAND_PING || code > COMMAND_DEV_LOCATE_LUNID) {
        pi_debug("Unrecognized command %d received", code);
        immediate_reply(command, RNW_API_COMPCODE_BADCMD);
        return;
    }
    if (pi_command_changes_state(code) && !pi_sender_is_local(command->peer_address)) {
        char sender[INET_ADDRSTRLEN] = "?";
        in_addr address{command->peer_address};
        inet_ntop(AF_INET, &address, sender, sizeof sender);
        pi_debug("Command %d from %s refused: only a local sender may send it", code, sender);
        immediate_reply(command, RNW_API_COMPCODE_BADCMD);
        return;
    }
    switch (code) {
    case COMMAND_PING: {
        pi_debug("Ping command received");
        char host[128];
        ps_get_hostname(host);
        std::memset(command->packet.payload, 0, 256);
        std::memcpy(command->packet.payload, host, std::strlen(host) + 1);
        immediate_reply(command, RNW_API_COMPCODE_OK);
        return;
    }
    case COMMAND_SHUTDOWN:
        pi_debug("Shutdown command received");
        immediate_reply(command, RNW_API_COMPCODE_OK); // answered before the agent begins to stop
        shutdown_flag.store(1);
        return;
    case COMMAND_SCAN:
        pi_debug("Scan command received");
        config_semaphore.store(1);
        immediate_reply(command, RNW_API_COMPCODE_OK);
        return;
    default:
        if (!start_worker(command, &full)) {
            if (!full)
                pi_debug("ERROR: could not create thread for command %d", code);
            immediate_reply(command, RNW_API_COMPCODE_THREADFAIL);
        }
        return;
    }
}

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

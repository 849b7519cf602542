#include "pi_cmd.h"

// ---------------------------------------------------------------------------
// The queue and the dispatch
// ---------------------------------------------------------------------------

#include "pi_conf.h"
#include "pi_http.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "ps_sock.h"
#include "ps_winutil.h"

#include <arpa/inet.h>

#include <cstring>

command_record* command_queue_head = nullptr;
command_record* command_queue_tail = nullptr;
std::atomic<int> command_queue_count{0};
std::atomic<int> command_count{0};
pi_thread_starter pi_start_command_thread = ps_thread_create;

// The scrambler belongs to pi_util; until it is there, a stand-in that keeps
// the bytes as they are.
void pi_scramble_pkt(void* packet, int length);
void pi_unscramble_pkt(void* packet, int length);
__attribute__((weak)) void pi_scramble_pkt(void*, int) {}
__attribute__((weak)) void pi_unscramble_pkt(void*, int) {}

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

int pi_route_command(const char*, command_record*) {
    return 0;
}

/*
 * Takes a received request from the first look to the reply. pi_dispatch_command unscrambles it,
 * answers quick or refused commands on the spot and gives HTTP requests and longer commands a
 * thread each. start_worker links the record into a queue guarded by command_queue_lock, and
 * pi_finish_command unlinks and frees it after the reply. Handlers read their request from the
 * payload, write the answer over it and leave the outcome in compcode. A request meant for another
 * host is sent there by pi_route_command, and that host's answer takes the place of a local one.
 */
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

// A doubly linked list with the oldest record at the head. Both pointers are null when it is
// empty. A record stays in it while its thread works, so walking the list shows what is running
// and for whom, which start_worker uses for its limits.
command_record* command_queue_head = nullptr;
command_record* command_queue_tail = nullptr;
// Changed only by pi_queue_command and unlink_locked in this code, both with command_queue_lock
// held, so a value read under the lock agrees with the list.
std::atomic<int> command_queue_count{0};
std::atomic<int> command_count{0};
// Called through a pointer so that another starter can be put in. It must return 0 exactly when
// the thread will run: on any other value start_worker takes the record back and its caller frees
// it.
pi_thread_starter pi_start_command_thread = ps_thread_create;

namespace {
constexpr const char* kQueueFile = "pi_cmd";

// Both under command_queue_lock.
bool queued_locked(const command_record* command) {
    // Compares addresses only and does not read the record, so it gives a clear answer for one
    // that was never linked. The cost grows with the queue, which the thread limits keep short.
    for (const command_record* at = command_queue_head; at != nullptr; at = at->cmdnext) {
        if (at == command)
            return true;
    }
    return false;
}

// Needs the lock held and a record that is really linked. One without neighbours is taken for the
// only entry, so passing an unlinked record would empty the whole list. Callers therefore ask
// queued_locked first, or have just queued the record themselves.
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
    // The links are cleared so that the record no longer points at neighbours that may be freed
    // before it.
    command->cmdnext = command->cmdprev = nullptr;
    // fetch_sub returns the value before the change, so 1 is taken off again to log the new count.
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
    // pi_dispatch_command sets the kind before the thread starts. pi_execute_command ends the
    // thread itself, so the exit below serves the HTTP path.
    if (command->kind == PI_KIND_HTTP) {
        pi_debug("Starting HTTP GET in thread %d", ps_thread_id());
        pi_http(command);
    } else {
        pi_execute_command(command);
    }
    ps_thread_exit(0);
}

// A sender's address as the log shows it.
struct sender_text {
    // Large enough for the longest IPv4 text, 15 characters and the NUL. The address goes in as it
    // is, in network order. Used as a temporary in a pi_debug call, it lives until that statement
    // ends, so its text stays valid for the call.
    char text[INET_ADDRSTRLEN] = "?";
    explicit sender_text(uint32_t peer_address) {
        in_addr address{peer_address};
        inet_ntop(AF_INET, &address, text, sizeof text);
    }
};

// Queues the record and starts its thread; then the thread owns it.  False,
// with the record unqueued and still the caller's, when PI_MAX_COMMAND_THREADS
// run already, or PI_MAX_SENDER_COMMAND_THREADS for the record's sender, or
// PI_MAX_REMOTE_COMMAND_THREADS for remote senders and the record's is one,
// or the thread did not start.
bool start_worker(command_record* command, bool* full_out) {
    // Stored in the record before it is queued, because later calls count the remote senders by
    // reading this field from the records in the list.
    command->remote_sender = !pi_sender_is_local(command->peer_address);
    ps_mutex_lock(&command_queue_lock);
    const int running = command_queue_count.load();
    int senders = 0;
    int remote = 0;
    // One walk counts both the records of this sender and those of remote senders. The new record
    // is not in the list yet, so each limit is compared with what runs already: at a limit of 4,
    // four may run and the fifth is refused.
    for (const command_record* at = command_queue_head; at != nullptr; at = at->cmdnext) {
        senders += at->peer_address == command->peer_address ? 1 : 0;
        remote += at->remote_sender ? 1 : 0;
    }
    ps_mutex_unlock(&command_queue_lock);
    if (running >= PI_MAX_COMMAND_THREADS) {
        pi_debug("Too many commands running: command %d refused", command->number);
        *full_out = true;
        return false;
    }
    if (senders >= PI_MAX_SENDER_COMMAND_THREADS) {
        pi_debug("Request %d from %s refused: it runs %d threads, the most one sender may", command->number,
                 sender_text(command->peer_address).text, senders);
        *full_out = true;
        return false;
    }
    if (command->remote_sender && remote >= PI_MAX_REMOTE_COMMAND_THREADS) {
        pi_debug("Request %d from %s refused: remote senders run %d threads, the most they may",
                 command->number, sender_text(command->peer_address).text, remote);
        *full_out = true;
        return false;
    }
    *full_out = false;
    // Only the command loop queues, so the room seen above is still there.
    pi_queue_command(command);
    // The record has to be queued before the thread starts, since the thread may finish, unlink
    // and free it before the starter returns. For the same reason nothing may touch the record
    // after a successful start.
    pthread_t handle{};
    if (pi_start_command_thread(command, command_thread, &handle) == 0)
        return true;
    // No thread runs for this record, so it is still linked and can be taken out without asking
    // queued_locked. It is not freed here: the caller still has to send a refusal or close its
    // socket.
    ps_mutex_lock(&command_queue_lock);
    unlink_locked(command);
    ps_mutex_unlock(&command_queue_lock);
    return false;
}

// Answers at once with `code` and frees the record.
void immediate_reply(command_record* command, uint8_t code) {
    // pi_send_reply scrambles the packet in place, so the code has to be written first. The record
    // is gone afterwards; callers must not use it again. It must not be in the queue either, as
    // nothing here unlinks it.
    command->packet.compcode = code;
    command->state = PI_STATE_DONE;
    pi_send_reply(command);
    ps_free(command);
}

// For an HTTP request that got no thread: the connection is closed without an answer, because the
// agent's reply packet would mean nothing to an HTTP client.
void close_and_free(command_record* command) {
    ps_socket_term(command->socket);
    ps_free(command);
}
} // namespace

void pi_queue_command(command_record* command) {
    // Appends at the tail. In an empty queue cmdprev becomes null and both ends point at the
    // record; otherwise the old tail links to it. Everything changes under one hold of the lock,
    // so a walk never meets a half-linked record.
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

// Returns 0 after unlinking and freeing the record. It returns -1, with the record untouched, when
// the queue is empty, the command is not in state done, or the record is not in the list.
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
    // Freed only after it has left the list and the lock is released; from then on no walk can
    // reach it.
    if (rc == 0)
        ps_free(command);
    return rc;
}

// The last step of a command's thread, whatever the outcome: it closes the socket if that is still
// open, takes the record out of the queue and frees it. The caller must not use the record
// afterwards.
void pi_finish_command(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    // pi_send_reply sets the socket to -1 after closing it. Without this test the same descriptor
    // number would be closed twice, and it may by then belong to another connection.
    if (command->socket >= 0) {
        ps_socket_term(command->socket);
        command->socket = -1;
    }
    ps_mutex_lock(&command_queue_lock);
    command->state = PI_STATE_DONE;
    // A record that was never queued is freed all the same; it only skips the unlinking, which
    // would damage the list.
    if (queued_locked(command))
        unlink_locked(command);
    ps_mutex_unlock(&command_queue_lock);
    ps_free(command);
}

// Scrambles the packet where it lies, so payload and compcode cannot be read from the record
// afterwards. The whole packet goes out whatever the command, and the socket is closed even if
// sending failed.
void pi_send_reply(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    pi_scramble_pkt(command->buffer, PI_PACKET_SIZE);
    ps_socket_send(command); // a failure is traced, nothing more
    ps_socket_term(command->socket);
    command->socket = -1;
}

// The commands that pi_dispatch_command takes from local senders only. A new command that stops
// the agent, rescans, or acts on a device or its copies belongs in this list, or remote senders
// may run it.
bool pi_command_changes_state(int command) {
    return command == COMMAND_SHUTDOWN || command == DEVICE_TEST || command == COMMAND_ESTABLISH ||
           command == COMMAND_WITHDRAW || command == COMMAND_SCAN;
}

bool pi_sender_is_local(uint32_t peer_address) {
    if ((ntohl(peer_address) >> 24) == 127)
        return true;
    // Hosts listed in admin_hosts are treated as local. That lets them send the commands that
    // change state and keeps their requests out of the limit for remote threads.
    return ps_is_own_address(peer_address) || current_settings.admin_hosts.contains(peer_address);
}

// Tells in advance whether pi_dispatch_command would want a thread, without changing the record.
// It looks at the request's first bytes alone, not at the sender, so it also says yes for a
// command that will be refused for its origin.
bool pi_request_needs_thread(const command_record* command) {
    if (command->received <= 0)
        return false;
    if (command->received >= 4 && std::memcmp(command->buffer, "GET ", 4) == 0)
        return true;
    // Works on a copy of the byte. The buffer must stay scrambled, because pi_dispatch_command
    // unscrambles the whole packet later and would otherwise treat this byte twice.
    uint8_t code = static_cast<uint8_t>(command->buffer[0]);
    pi_unscramble_pkt(&code, 1); // the first byte's key position is the packet's first
    // The three codes excluded here are those that the switch in pi_dispatch_command answers
    // itself. A command added there without a thread has to be added here as well. Codes outside
    // the range get an immediate refusal and need no thread.
    return code >= COMMAND_PING && code <= COMMAND_DEV_LOCATE_LUNID && code != COMMAND_PING &&
           code != COMMAND_SHUTDOWN && code != COMMAND_SCAN;
}

// Takes over the record: on return it belongs to a thread or has been freed, so the caller must
// not look at it again.
void pi_dispatch_command(command_record* command) {
    PI_TRACE_POINT(kQueueFile);
    pi_entry("pi_dispatch_command: command %d 0x%08X", command->number, command);
    // HTTP requests arrive as plain text, so the test for "GET " has to come before the
    // unscrambling, which would make the text unreadable for pi_http.
    if (command->received >= 4 && std::memcmp(command->buffer, "GET ", 4) == 0)
        command->kind = PI_KIND_HTTP;
    else
        pi_unscramble_pkt(command->buffer, PI_PACKET_SIZE);
    // Set before a thread can see the record. Until the state becomes done, pi_dequeue_command
    // refuses to remove it.
    command->state = PI_STATE_RUNNING;

    // Tells the two kinds of refusal apart: when a limit was reached start_worker has logged it
    // already, so only a failed thread start is logged here.
    bool full = false;
    if (command->kind == PI_KIND_HTTP) {
        if (!start_worker(command, &full)) {
            if (!full)
                pi_debug("ERROR: could not create thread for HTTP");
            close_and_free(command);
        }
        return;
    }
    // Copied out of the packet because immediate_reply frees the record.
    int code = command->packet.command;
    if (code < COMMAND_PING || code > COMMAND_DEV_LOCATE_LUNID) {
        pi_debug("Unrecognized command %d received", code);
        immediate_reply(command, RNW_API_COMPCODE_BADCMD);
        return;
    }
    // Checked before the switch, so it covers both the commands answered here and those given to a
    // thread. The sender gets the same code as for an unknown command.
    if (pi_command_changes_state(code) && !pi_sender_is_local(command->peer_address)) {
        pi_debug("Command %d from %s refused: only a local sender may send it", code,
                 sender_text(command->peer_address).text);
        immediate_reply(command, RNW_API_COMPCODE_BADCMD);
        return;
    }
    switch (code) {
    case COMMAND_PING: {
        pi_debug("Ping command received");
        char host[128];
        ps_get_hostname(host);
        // Clears the field of 256 bytes first, so no part of the request comes back behind the
        // name. The name, with its NUL, takes at most 128 of them.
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
        // The flag is raised before the reply goes out, so a sender that has its answer knows the
        // scan has been asked for, though not that it is done.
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

#include "pi_dso.h"
#include "pi_scsi.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_io.h"
#include "ps_thred.h"
#include "ps_winutil.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr const char* kExecFile = "pi_cmd";

// Payload offsets of the requests and replies.
constexpr int kLocateKey = 0;
// The request's fields follow one another: the host takes 256 bytes from 24 to 279, the name 128
// from 280 to 407 and the serial 64 from 408 to 471. COMMAND_DEV_LOCATE_LUNID uses the same
// places, with the identifier where the serial stands.
constexpr int kLocateIndex = 4;
constexpr int kLocateLsense = 8;
constexpr int kLocateArray0 = 12;
constexpr int kLocateArray1 = 16;
constexpr int kLocateSubsystem = 20;
constexpr int kLocateHost = 24;
constexpr int kLocateName = 280;
constexpr int kLocateNameSize = 128;
constexpr int kLocateSerial = 408;
constexpr int kLocateSerialSize = 64;

// The name in the request runs from 256 to 303 and so overlaps the device name of the reply, which
// starts at 280. The other offsets are reply fields, each ending where the next begins: the
// product has 10 bytes, from 512 to 521.
constexpr int kViewName = 256;
constexpr int kViewNameSize = 48; // a row name's size
constexpr int kViewDevName = 280;
constexpr int kViewParent = 384;
constexpr int kViewProduct = 512;
constexpr int kViewSerial = 522;
constexpr int kViewModel = 588;
constexpr int kViewTarget = 592;
constexpr int kViewLun = 600;
constexpr int kViewWwn = 608;
constexpr int kViewCapacity = 616;
constexpr int kViewLsense = 620;
constexpr int kViewSubsystem = 624;
constexpr int kViewArray0 = 628;
constexpr int kViewArray1 = 632;
constexpr int kViewBytes = 636; // array bytes 2-4, interface id, raid mode, spare, array bytes 5-6

constexpr int kIdentifySystem = 256;
constexpr int kIdentifyAddress = 384;
constexpr const char* kSystemName = "WIN2000";

constexpr int kCopySubsystem = 256;
constexpr int kCopyByte = 260;
// Four single bytes from 261 to 264, directly behind the copy byte, and therefore not aligned for
// a wider read.
constexpr int kCopyVolumes = 261; // source subsystem and volume, target subsystem and volume

constexpr int kSerialCount = 0;
constexpr int kSerialList = 4;
constexpr int kSerialSize = 64;
constexpr int kSerialMax = 127; // as many as the payload holds after the count
// The reply's header starts at 1028, which is where the request's serial with index 16 begins (4 +
// 16 * 64). The first record, at 1060, lies inside that serial too.
constexpr int kSerialVersion = 1028;
constexpr int kSerialSystem = 1040;
constexpr int kSerialFound = 1056;
constexpr int kSerialRecords = 1060;
// The length field takes 4 bytes and the serial 64, so 28 bytes remain for the rest, which stay
// zero here.
constexpr int kLunRecordSize = 96; // length, serial, device name, path count, spare; no paths

constexpr int kMirrorSerial = 256;
constexpr int kMirrorSerialSize = 36;
constexpr int kMirrorTimeout = 292;

constexpr int kHostSize = 256;
constexpr int kApplSize = 16;

constexpr int kTestSeconds = 5;
// 11 checks, 5 seconds apart, let pi_test_dev wait for about 55 seconds at most.
constexpr int kDeviceTestChecks = 11;
constexpr int kDeviceTestCheckSeconds = 5;
constexpr uint16_t kDeviceTestBlocks = 0xC000;
// Distance in blocks between the starting points of neighbouring workers: worker 0 starts at block
// 0, worker 3 at block 3000.
constexpr uint32_t kDeviceTestStride = 1000;
constexpr int kDeviceTestTries = 3;

// A wire text may lack its NUL: a copy of at most `size` bytes of it.
void exec_field_text(char* out, const void* field, size_t size) {
    // out needs size + 1 bytes, since a field filled to its last byte gets its NUL behind it. The
    // arrays passed in are declared one longer for this reason.
    size_t length = strnlen(static_cast<const char*>(field), size);
    std::memcpy(out, field, length);
    out[length] = '\0';
}

// A text into a reply field of `size` bytes, the rest of the field zeroed.
void exec_put_text(uint8_t* field, size_t size, const char* text, size_t text_size) {
    std::memset(field, 0, size);
    // Always leaves at least one zero byte behind the text. A source array smaller than the field
    // is read to its end at most; otherwise the text is cut to size - 1. So a field of 10 bytes
    // filled from an array of 16 takes 9 characters.
    size_t length = strnlen(text, text_size < size ? text_size : size - 1);
    std::memcpy(field, text, length);
}

// Forwards the request when `host` is another host's; true when it did.
bool exec_routed(const char* host, command_record* command) {
    // After true the handler must return at once: pi_route_command has already put the answer, or
    // the routing failure, into the record. Its return value is not needed, because compcode says
    // the same.
    if (pi_host_is_local(host))
        return false;
    pi_debug("  route command to host %s", host);
    pi_route_command(host, command);
    return true;
}

void exec_locate(command_record* command) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    char host[kHostSize + 1];
    char name[kLocateNameSize + 1];
    char serial[kLocateSerialSize + 1];
    // The texts are copied out and ended before anything is written back, because the reply uses
    // the same places in the payload.
    exec_field_text(host, payload + kLocateHost, kHostSize);
    exec_field_text(name, payload + kLocateName, kLocateNameSize);
    exec_field_text(serial, payload + kLocateSerial, kLocateSerialSize);
    int key = static_cast<int>(pi_get_be32(payload + kLocateKey));
    pi_debug("pi_execute_command COMMAND_DEV_LOCATE");
    pi_debug("  key %d, host [%s] serial [%s] name [%s]", key, host, serial, name);
    if (exec_routed(host, command))
        return;
    // Read once, so that the search and the range check use the same number of rows even if the
    // count changes meanwhile.
    int rows = device_count.load();
    int found = -1;
    switch (key) {
    case 1: // by serial
    case 3: // by subsystem
        // Only rows of the copy-services family answer these, and the census
        // makes none.
        break;
    case 2: {
        // The search by name ignores case: both sides are put in upper case, each in its own copy,
        // so the table row keeps its spelling. The first matching row wins.
        pi_upper_copy(name, sizeof name, name);
        for (int i = 0; i < rows && found < 0; ++i) {
            char row_name[sizeof devices[i].dev_name + 1];
            exec_field_text(row_name, devices[i].dev_name, sizeof devices[i].dev_name);
            pi_upper_copy(row_name, sizeof row_name, row_name);
            if (std::strcmp(row_name, name) == 0)
                found = i;
        }
        break;
    }
    case 4: {
        // The index comes from the wire: a negative one would read before the
        // table.
        int index = static_cast<int>(pi_get_be32(payload + kLocateIndex));
        if (index < 0 || index >= rows)
            pi_debug("  index %d out of range %d.", index, rows);
        else
            found = index;
        break;
    }
    default:
        pi_debug("  unknown key 0x%08X", static_cast<uint32_t>(key));
        packet.compcode = RNW_API_COMPCODE_BADCMD;
        return;
    }
    if (found < 0) {
        packet.compcode = RNW_API_COMPCODE_NOTFOUND;
        return;
    }
    const device_entry& row = devices[found];
    // Whatever the key was, the reply gives the row's index, so a sender that searched by name can
    // ask for the same row by key 4 next time, as long as the table has not changed.
    pi_put_be32(payload + kLocateIndex, static_cast<uint32_t>(found));
    pi_put_be32(payload + kLocateLsense, static_cast<uint32_t>(row.lsense_valid));
    pi_put_be32(payload + kLocateArray0, row.array_info[0]);
    pi_put_be32(payload + kLocateArray1, row.array_info[1]);
    pi_put_be32(payload + kLocateSubsystem, row.subsystem_id);
    exec_put_text(payload + kLocateName, kLocateNameSize, row.dev_name, sizeof row.dev_name);
    exec_put_text(payload + kLocateSerial, kLocateSerialSize, row.serial, sizeof row.serial);
    packet.compcode = RNW_API_COMPCODE_OK;
}

void exec_hostview(command_record* command) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    char host[kHostSize + 1];
    // Read before the reply overwrites offset 280.
    char name[kViewNameSize + 1];
    exec_field_text(host, payload, kHostSize);
    exec_field_text(name, payload + kViewName, kViewNameSize);
    pi_debug("pi_execute_command COMMAND_HOSTVIEW");
    pi_debug("  host [%s] name [%s]", host, name);
    if (exec_routed(host, command))
        return;
    int rows = device_count.load();
    // Stays null if no row has the name. Unlike COMMAND_DEV_LOCATE, this comparison respects case.
    const device_entry* row = nullptr;
    for (int i = 0; i < rows && row == nullptr; ++i) {
        if (strncmp(devices[i].dev_name, name, sizeof devices[i].dev_name) == 0)
            row = &devices[i];
    }
    if (row == nullptr) {
        packet.compcode = RNW_API_COMPCODE_NOTFOUND;
        return;
    }
    // Field sizes are taken as the distance to the next offset, so a text cannot run into its
    // neighbour and the rest of each field is zeroed.
    exec_put_text(payload + kViewDevName, kViewParent - kViewDevName, row->dev_name, sizeof row->dev_name);
    exec_put_text(payload + kViewParent, kViewProduct - kViewParent, row->parent_name,
                  sizeof row->parent_name);
    exec_put_text(payload + kViewProduct, kViewSerial - kViewProduct, row->product_id,
                  sizeof row->product_id);
    exec_put_text(payload + kViewSerial, kViewModel - kViewSerial, row->serial, sizeof row->serial);
    pi_put_be32(payload + kViewModel, static_cast<uint32_t>(row->model));
    pi_put_be64(payload + kViewTarget, row->target_id);
    pi_put_be64(payload + kViewLun, row->lun);
    pi_put_be64(payload + kViewWwn, row->initiator_wwn);
    // The record's capacity is 32 bits: a larger one is saturated, as READ
    // CAPACITY(10) says of it, never cut to its low bits.
    pi_put_be32(payload + kViewCapacity,
                row->capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(row->capacity));
    pi_put_be32(payload + kViewLsense, static_cast<uint32_t>(row->lsense_valid));
    pi_put_be32(payload + kViewSubsystem, row->subsystem_id);
    pi_put_be32(payload + kViewArray0, row->array_info[0]);
    pi_put_be32(payload + kViewArray1, row->array_info[1]);
    // Gathered in an array because these single bytes come from different parts of the row; their
    // order here is the order in the reply, nine bytes from offset 636.
    const uint8_t bytes[] = {row->array_info[2],   row->array_info[3],   row->array_info[4],
                             row->interface_id[0], row->interface_id[1], row->raid_mode,
                             row->spare,           row->array_info[5],   row->array_info[6]};
    std::memcpy(payload + kViewBytes, bytes, sizeof bytes);
    packet.compcode = RNW_API_COMPCODE_OK;
    // A device that does not open (a path row's name) is described all the
    // same; one that opens but cannot be read is not.
    if (ps_read_sector0(row) == 0)
        packet.compcode = RNW_API_COMPCODE_READFAIL;
}

void exec_identify(command_record* command) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    pi_debug("pi_execute_command IDENTIFY");
    char host[128];
    ps_get_hostname(host);
    exec_put_text(payload, kHostSize, host, sizeof host);
    // The 8 covers the name's seven letters and its NUL; the rest of the field up to the address
    // is zeroed.
    exec_put_text(payload + kIdentifySystem, kIdentifyAddress - kIdentifySystem, kSystemName, 8);
    // Network order is a.b.c.d in memory.
    uint32_t address = ps_get_hostid();
    std::memcpy(payload + kIdentifyAddress, &address, sizeof address);
    packet.compcode = RNW_API_COMPCODE_OK;
}

void exec_copy_services(command_record* command, int establish) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    pi_debug(establish != 0 ? "pi_execute_command COMMAND ESTABLISH" : "pi_execute_command COMMAND WITHDRAW");
    char host[kHostSize + 1];
    exec_field_text(host, payload, kHostSize);
    uint32_t subsystem = pi_get_be32(payload + kCopySubsystem);
    const uint8_t* volumes = payload + kCopyVolumes;
    pi_debug(" host %s subsys 0x%08X copy %d", host, subsystem, payload[kCopyByte]);
    pi_debug(" slss 0x%02X sv 0x%02X tlss 0x%02X tv 0x%02X", volumes[0], volumes[1], volumes[2], volumes[3]);
    uint8_t parameters[18] = {};
    // The four volume bytes go to positions 2 to 5 of the parameter block; the other bytes stay
    // zero.
    std::memcpy(parameters + 2, volumes, 4);
    int rows = device_count.load();
    if (rows == 0) {
        packet.compcode = RNW_API_COMPCODE_NOTFOUND;
        return;
    }
    int code = RNW_API_COMPCODE_OK;
    // Separates "no device took part" from a real result. Without it, a subsystem with no usable
    // row would leave code at its starting value and report success.
    bool opened = false;
    for (int i = 0; i < rows; ++i) {
        device_entry* row = &devices[i];
        if (row->subsystem_id != subsystem || pi_is_control_row(row))
            continue;
        // Try the handle first: only a device that opens is asked.
        HANDLE handle = ps_open_passthru(row, GENERIC_READ | GENERIC_WRITE, 0);
        if (handle == INVALID_HANDLE_VALUE)
            continue;
        ps_close_passthru(handle, row);
        opened = true;
        // Tries the rows of the subsystem in turn. A result of 1 ends the search with success and
        // 255 ends it with a copy failure. Any other result is noted as an I/O error and the next
        // row gets its chance, so a later row can still turn the outcome into success.
        int rc = pi_establish(row, parameters, establish);
        if (rc == 1) {
            code = RNW_API_COMPCODE_OK;
            break;
        }
        if (rc == 255) {
            code = RNW_API_COMPCODE_COPYFAIL;
            break;
        }
        code = RNW_API_COMPCODE_IOERR;
    }
    if (!opened)
        code = RNW_API_COMPCODE_NOTFOUND;
    packet.compcode = static_cast<uint8_t>(code);
}

void exec_query_serial(command_record* command) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    char host[kHostSize + 1];
    exec_field_text(host, packet.to_host, sizeof packet.to_host);
    pi_debug("pi_execute_command COMMAND_QUERY_SERIAL");
    pi_debug("host [%s]", host);
    if (exec_routed(host, command))
        return;
    // The count comes from the wire; the payload holds 127 serials.
    int32_t asked = static_cast<int32_t>(pi_get_be32(payload + kSerialCount));
    // Limits the count to 0 through 127, so the loops below stay inside the payload and the
    // allocated block: -1 becomes 0 and 500 becomes 127.
    int count = asked < 0 ? 0 : (asked > kSerialMax ? kSerialMax : asked);
    // The records overlap the request's serials: copy them out first.
    auto* serials = static_cast<char*>(ps_malloc(static_cast<size_t>(kSerialMax) * (kSerialSize + 1)));
    if (serials == nullptr) {
        pi_debug("Memory not found");
        packet.compcode = RNW_API_COMPCODE_THREADFAIL;
        return;
    }
    for (int i = 0; i < count; ++i) {
        char* serial = serials + i * (kSerialSize + 1);
        exec_field_text(serial, payload + kSerialList + i * kSerialSize, kSerialSize);
        pi_debug(" serial number [%d] [%s]", i, serial);
    }
    std::memset(payload, 0, PI_PAYLOAD_SIZE);
    std::memcpy(payload + kSerialVersion, "1.0", 3);
    std::memcpy(payload + kSerialSystem, kSystemName, std::strlen(kSystemName));
    int packed = 0;
    // Space left for records. When it falls below one record the remaining serials are only
    // logged, and the count in the reply gives the records really written, which may be fewer than
    // were asked for.
    int remaining = PI_PAYLOAD_SIZE - kSerialRecords;
    uint8_t* record = payload + kSerialRecords;
    for (int i = 0; i < count; ++i) {
        const char* serial = serials + i * (kSerialSize + 1);
        // Only rows of the copy-services family carry paths here, and the
        // census makes none: each serial gets a record without paths.
        pi_debug(" no device found for serial [%s]", serial);
        pi_debug("packet size remaining[%d]", remaining);
        if (remaining < kLunRecordSize)
            continue;
        std::memset(record, 0, kLunRecordSize);
        pi_put_be32(record, kLunRecordSize);
        // Copied without its NUL. A serial has at most 64 characters, so it ends by byte 68 of the
        // record, and the zeroes set before close it.
        std::memcpy(record + 4, serial, std::strlen(serial));
        record += kLunRecordSize;
        remaining -= kLunRecordSize;
        ++packed;
    }
    ps_free(serials);
    pi_debug("num of lun packed[%d]", packed);
    // Written last because the same four bytes held the request's count and were cleared with the
    // payload.
    pi_put_be32(payload + kSerialCount, static_cast<uint32_t>(packed));
    payload[kSerialFound] = 0;
    packet.compcode = RNW_API_COMPCODE_OK;
}

void exec_mirror_state(command_record* command) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    char host[kHostSize + 1];
    char serial[kMirrorSerialSize + 1];
    exec_field_text(host, payload, kHostSize);
    exec_field_text(serial, payload + kMirrorSerial, kMirrorSerialSize);
    int timeout = static_cast<int>(pi_get_be32(payload + kMirrorTimeout));
    pi_debug("pi_execute_command COMMAND MIRROR STATE serial %s", serial);
    pi_debug("host %s serial %s timeout %d", host, serial, timeout);
    // The forwarding comes before the local answer, so a host that does have the copy can still
    // give its state.
    if (exec_routed(host, command))
        return;
    // Only rows of the copy-services family have a copy state, and the
    // census makes none.
    pi_debug("copy-services device not found for serial %s", serial);
    packet.compcode = RNW_API_COMPCODE_NOTFOUND;
}

void exec_locate_lunid(command_record* command) {
    command_packet& packet = command->packet;
    uint8_t* payload = packet.payload;
    char host[kHostSize + 1];
    char lunid[kLocateSerialSize + 1];
    char name[kLocateNameSize + 1];
    exec_field_text(host, payload + kLocateHost, kHostSize);
    exec_field_text(name, payload + kLocateName, kLocateNameSize);
    exec_field_text(lunid, payload + kLocateSerial, kLocateSerialSize);
    pi_debug("pi_execute_command COMMAND_DEV_LOCATE_LUNID");
    pi_debug("host [%s] lunid [%s] name [%s]", host, lunid, name);
    if (exec_routed(host, command))
        return;
    // The identifier is searched among rows of the copy-services family
    // only, and the census makes none.
    pi_debug("  device not found.");
    packet.compcode = RNW_API_COMPCODE_NOTFOUND;
}

// ---------------------------------------------------------------------------
// The device test
// ---------------------------------------------------------------------------

// One device test, shared by the command and its workers.  Each holds a
// reference; the last to let go closes the handle, so a worker that outlives
// the command's wait never sends on a closed handle.
struct exec_device_test {
    std::atomic<int> completed{0};
    // A worker raises this first and completed second. Once completed has reached the number of
    // started workers, passed is therefore final, and pi_test_dev can read 0 as "all failed".
    std::atomic<int> passed{0}; // counted before `completed`
    // One for the command and one for each worker. It is raised before a worker starts, so it
    // cannot reach zero while one is about to begin.
    std::atomic<int> users{0};
    HANDLE handle = INVALID_HANDLE_VALUE;
    device_entry* row = nullptr;
};

// The argument of one worker. The worker deletes it; if the thread did not start, pi_test_dev
// does.
struct exec_test_work {
    exec_device_test* test;
    int thread;
};

void exec_release_test(exec_device_test* test) {
    // fetch_sub returns the value before the change, so 1 means that this was the last user. Only
    // that caller closes and deletes; after the call nobody may use test through the reference it
    // gave up.
    if (test->users.fetch_sub(1) == 1) {
        ps_close_passthru(test->handle, test->row);
        delete test;
    }
}
} // namespace

// Called by each worker with its number before its first request, if set.
void (*pi_device_test_worker_hook)(int thread) = nullptr;
pi_thread_starter pi_start_device_test_thread = ps_thread_create;

void* device_test_thread(void* arg) {
    PI_TRACE_POINT(kExecFile);
    auto* work = static_cast<exec_test_work*>(arg);
    exec_device_test* test = work->test;
    // Both values are taken out of the work item first, because it is deleted on the next line.
    const int thread = work->thread;
    delete work;
    if (pi_device_test_worker_hook != nullptr)
        pi_device_test_worker_hook(thread);
    uint8_t data[PS_MAX_DATA_LENGTH];
    int result = 0;
    for (int tries = 0; tries < kDeviceTestTries; ++tries) {
        // Built anew for every try, so no status or sense data of the last attempt is left in it.
        // pi_analyze decides by retry whether another one makes sense; after the third try the
        // last result stands.
        ps_passthru_request request{};
        pi_cdb_verify10(&request, static_cast<uint32_t>(thread) * kDeviceTestStride, kDeviceTestBlocks);
        request.data = data;
        request.data_length = PS_MAX_DATA_LENGTH;
        request.sense_length = PS_SENSE_LENGTH;
        request.target_id = test->row->target_id;
        request.lun = test->row->lun;
        request.row = test->row;
        ps_passthru(test->handle, &request);
        int retry = 0;
        result = pi_analyze(&request, &retry);
        if (retry == 0)
            break;
    }
    if (result == PI_SCSI_GOOD)
        pi_increment_int(&test->passed);
    pi_increment_int(&test->completed);
    if (result == PI_SCSI_GOOD)
        pi_debug("device test thread %d complete OK", thread);
    else
        pi_debug("device test thread %d complete FAIL", thread);
    // Comes after the last use of the handle and the row, since this call may close the one and
    // delete the structure that holds both.
    exec_release_test(test);
    ps_thread_exit(0);
}

void pi_test_dev(command_record* command) {
    PI_TRACE_POINT(kExecFile);
    command_packet& packet = command->packet;
    // Both numbers are single unsigned bytes, so the index cannot be negative and only its upper
    // end has to be checked.
    const int index = packet.payload[0];
    const int threads = packet.payload[1];
    packet.compcode = RNW_API_COMPCODE_OK;
    if (index >= device_count.load()) {
        pi_debug("pi_test_dev: error, device %d does not exist", index);
        packet.compcode = RNW_API_COMPCODE_NOTFOUND;
        return;
    }
    device_entry* row = &devices[index];
    if (pi_is_control_row(row)) {
        pi_debug("pi_test_dev: error, device %d is the control device", index);
        packet.compcode = RNW_API_COMPCODE_NOTFOUND;
        return;
    }
    if (threads < 1 || threads >= 100) {
        pi_debug("pi_test_dev: error, bad thread count %d", threads);
        packet.compcode = RNW_API_COMPCODE_BADCMD;
        return;
    }
    HANDLE handle = ps_open_passthru(row, GENERIC_READ | GENERIC_WRITE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        pi_debug("pi_test_dev: error, device %d could not be opened", index);
        return;
    }
    auto* test = new (std::nothrow) exec_device_test;
    if (test == nullptr) {
        ps_close_passthru(handle, row);
        packet.compcode = RNW_API_COMPCODE_THREADFAIL;
        return;
    }
    test->handle = handle;
    test->row = row;
    // The command holds a reference of its own from the start. Without it, a first worker that
    // finished quickly would delete the test while others were still being started.
    test->users.store(1); // the command's own
    int started = 0;
    for (int t = 0; t < threads; ++t) {
        auto* work = new (std::nothrow) exec_test_work{test, t};
        if (work == nullptr) {
            pi_debug("Error, device_test_thread not created");
            continue;
        }
        // Counted before the start, because the worker may run and release its share before the
        // starter returns. If the start fails the share is taken back; this cannot reach zero, as
        // the command still holds its own.
        test->users.fetch_add(1);
        pthread_t worker{};
        pi_debug(" thread %d fd %d dev %d", t, static_cast<int>(reinterpret_cast<intptr_t>(handle)), index);
        if (pi_start_device_test_thread(work, device_test_thread, &worker) != 0) {
            test->users.fetch_sub(1);
            delete work;
            pi_debug("Error, device_test_thread not created");
            continue;
        }
        pi_debug("device test thread %d started", t);
        ++started;
    }
    // The reply does not wait beyond this; workers still running keep the
    // handle until the last of them ends.
    for (int checks = 0; checks < kDeviceTestChecks && started > 0 && shutdown_flag.load() == 0; ++checks) {
        agent_clock::sleep_ms(kDeviceTestCheckSeconds * 1000);
        if (pi_read_int(&test->completed) >= started)
            break;
    }
    // A test that ran nowhere, or whose every worker failed, is a failure.
    // While a worker still runs at the deadline the test has not failed
    // everywhere, and the code stays 0.
    if (started == 0)
        packet.compcode = RNW_API_COMPCODE_THREADFAIL;
    else if (pi_read_int(&test->completed) >= started && pi_read_int(&test->passed) == 0)
        packet.compcode = RNW_API_COMPCODE_IOERR;
    // Gives up the command's share. If workers still run, the handle stays open and the last of
    // them closes it.
    exec_release_test(test);
}

void pi_execute_request(command_record* command) {
    PI_TRACE_POINT(kExecFile);
    command_packet& packet = command->packet;
    char from[kHostSize + 1];
    char appl[kApplSize + 1];
    exec_field_text(from, packet.from_host, sizeof packet.from_host);
    exec_field_text(appl, packet.fromap, sizeof packet.fromap);
    pi_debug("pi_execute_command: command %d 0x%08X from %s", packet.command,
             static_cast<const void*>(command), from);
    pi_detail(" from_appl %s, pid %d, thread %d, op %d", appl, static_cast<int>(pi_get_be32(packet.pid)),
              static_cast<int>(ps_thread_id()), packet.command);
    // Each case leaves its result in compcode and the payload; the reply is sent by
    // pi_execute_command. Ping, shutdown and scan have no case because pi_dispatch_command answers
    // them without coming here.
    switch (packet.command) {
    case COMMAND_TEST:
        pi_debug("pi_execute_command COMMAND TEST");
        // Keeps the thread busy for 5 seconds and then succeeds, without touching a device.
        pi_sleep(kTestSeconds);
        packet.compcode = RNW_API_COMPCODE_OK;
        break;
    case COMMAND_DEV_LOCATE:
        exec_locate(command);
        break;
    case COMMAND_HOSTVIEW:
        exec_hostview(command);
        break;
    case DEVICE_TEST:
        pi_debug("pi_execute_command DEVICE_TEST");
        pi_test_dev(command);
        break;
    case IDENTIFY:
        exec_identify(command);
        break;
    case COMMAND_ESTABLISH:
        exec_copy_services(command, 1);
        break;
    case COMMAND_QUERY_SERIAL:
        exec_query_serial(command);
        break;
    case COMMAND_WITHDRAW:
        exec_copy_services(command, 0);
        break;
    case COMMAND_MIRROR_STATE:
        exec_mirror_state(command);
        break;
    case COMMAND_DEV_LOCATE_LUNID:
        exec_locate_lunid(command);
        break;
    default:
        pi_debug("pi_execute_command received invalid command %d", packet.command);
        packet.compcode = RNW_API_COMPCODE_BADCMD;
        break;
    }
}

void* pi_execute_command(void* arg) {
    auto* command = static_cast<command_record*>(arg);
    // The order matters: the request is carried out, then the reply is sent, which also closes the
    // socket, and only then is the record unlinked and freed. The thread thus counts against the
    // limits until its answer has gone out.
    pi_execute_request(command);
    pi_send_reply(command);
    pi_finish_command(command);
    ps_thread_exit(0);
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
    // A null field gives an empty text. As with exec_field_text, out needs room for field_size
    // bytes and the NUL.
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
        // An interface may have no address, so the pointer is tested before use. Only IPv4 entries
        // are compared. If the list cannot be read the answer is no, and the caller relies on its
        // other checks.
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
    // Copied without a NUL; the packet was zeroed above, so the bytes behind the name end it.
    std::memcpy(packet->fromap, PI_CLIENT_APPL, std::strlen(PI_CLIENT_APPL));
    std::memcpy(packet->toap, PI_CLIENT_APPL, std::strlen(PI_CLIENT_APPL));
    packet->pkt_mark = PI_PKT_MARK;
    packet->byte_order = static_cast<uint8_t>(pi_byte_order());
    // Written byte by byte in big-endian order, so that the receiver need not share this machine's
    // byte order.
    pi_put_be32(packet->seqno, packet_counter.fetch_add(1, std::memory_order_relaxed));
    pi_put_be32(packet->pid, static_cast<uint32_t>(getpid()));
}

bool pi_host_is_local(const char* host) {
    PI_TRACE_POINT(kRouteFile);
    if (host == nullptr)
        return true;
    char name[257];
    route_copy_field(name, host, 256);
    // A star or a leading blank stands for "whichever host gets this" and is answered here,
    // without a name lookup.
    if (std::strcmp(name, "*") == 0 || name[0] == ' ')
        return true;
    char own[128];
    ps_get_hostname(own);
    // Comparing names comes first because it is cheap; only a name that differs from our own is
    // looked up.
    if (pi_compare_hostnames(name, own))
        return true;
    // A name without an address counts as another host's. The request is then forwarded, and if no
    // connection comes about, the sender gets a routing failure instead of an answer from the
    // wrong host.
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
    // A new packet is built instead of passing on the received one, so it names this agent as the
    // sender. Only the command and the payload are carried over.
    command_packet packet;
    pi_init_pkt(&packet, name);
    packet.command = command->packet.command;
    // Marks the packet as forwarded. If the next host does not take the request as its own either,
    // the check above ends it there, and its ROUTEFAIL comes back through this agent.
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

// Returns 1 only if a complete reply now stands in packet, unscrambled. Request and reply share
// that memory, so after 0 its contents may be a mix of both and must not be used as an answer.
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
        // The whole reply within the peer's time, or no exchange: a peer that
        // closes without a reply, or whose reply stops short (of its header,
        // or of the packet the request was), would leave the request's own
        // bytes, its completion code 0 among them, in place of the reply's.
        int rc = ps_client_socket_recv(client.socket, bytes, PI_PACKET_SIZE, &received,
                                       socket_timeouts.peer_answer_ms);
        if (rc == 0 && received == PI_PACKET_SIZE)
            ok = 1;
        else if (rc == 0 && received > 0)
            pi_debug("pi_send_receive_pkt: short reply from %s, %d of %d bytes", host, received,
                     PI_PACKET_SIZE);
        else
            pi_debug("pi_send_receive_pkt: no reply from %s", host);
    }
    // Passed on every path after a successful connect, so the socket is closed whether sending or
    // receiving failed.
    ps_socket_term(client.socket);
    // Done even without a reply, so that the caller does not keep a scrambled packet: if sending
    // failed, this restores the request.
    pi_unscramble_pkt(bytes, PI_PACKET_SIZE);
    if (ok != 0)
        pi_detail("comp code returned 0x%02X", packet->compcode);
    return ok;
}

void dump_pkt(const command_packet* packet) {
    // Tested first so that nothing is copied or formatted when detailed tracing is off; both
    // directions of every exchange pass through here.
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

// qvxclient: sends one command packet to an agent's command port and prints
// the reply (test tooling).  It scrambles with the same key as the agents of
// its machine: the defaults, or the file "ScrambleTables" names.
//
// Exit status: 0 completion code 0, 1 another code, 2 no exchange (or a bad
// command line).
#include "pi_cmd.h"
#include "pi_trace.h"
#include "pi_util.h"
#include "ps_sock.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCode = 1;
constexpr int kExitNoExchange = 2;
// A device test may run its workers for a minute before the reply.
constexpr int kAnswerMs = 120000;

// Indexed by the completion code, so the order must follow the codes' values from 0 up without a
// gap.
const char* const kCodeNames[] = {
    "RNW_API_COMPCODE_OK",        "RNW_API_COMPCODE_THREADFAIL", "RNW_API_COMPCODE_BADCMD",
    "RNW_API_COMPCODE_ROUTEFAIL", "RNW_API_COMPCODE_NOTFOUND",   "RNW_API_COMPCODE_READFAIL",
    "RNW_API_COMPCODE_IOERR",     "RNW_API_COMPCODE_COPYFAIL",   "RNW_API_COMPCODE_TIMEOUT",
};

constexpr char kUsage[] = "usage: qvxclient [--host ADDR] [--port N] [--to HOST] COMMAND [ARGS]\n"
                          "  ping | identify | scan | shutdown | test\n"
                          "  locate --name NAME | --index N | --serial S | --subsystem ID\n"
                          "  hostview NAME\n"
                          "  devtest ROW THREADS\n"
                          "  serials S...\n"
                          "  establish SUBSYS SLSS SV TLSS TV | withdraw SUBSYS SLSS SV TLSS TV\n"
                          "  mirror SERIAL [MS]\n"
                          "  lunid ID\n";

void usage() {
    std::fputs(kUsage, stderr);
}

// Base 0 lets the user write decimal, hexadecimal or octal: "16", "0x10" and "020" all give 16.
// Empty text, trailing characters and values above 32 bits are refused, and then `*out` is left
// unchanged.
bool number(const char* text, uint32_t* out) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// A text into a payload field of `size` bytes, NUL-terminated within it.
void put_text(uint8_t* payload, int offset, int size, const char* text) {
    // A longer text is cut to size - 1 characters, so it cannot run into the next field: a 64-byte
    // serial field takes 63.
    std::snprintf(reinterpret_cast<char*>(payload + offset), static_cast<size_t>(size), "%s", text);
}

// A text field of the reply, read within its size.
void print_text(const char* name, const uint8_t* payload, int offset, int size) {
    // The precision stops printf at the field's end, so a field filled to its last byte without a
    // NUL is printed correctly.
    std::printf(
        "%s: %.*s\n", name,
        static_cast<int>(strnlen(reinterpret_cast<const char*>(payload + offset), static_cast<size_t>(size))),
        reinterpret_cast<const char*>(payload + offset));
}

void print_u32(const char* name, const uint8_t* payload, int offset) {
    std::printf("%s: %u\n", name, pi_get_be32(payload + offset));
}

void print_hex32(const char* name, const uint8_t* payload, int offset) {
    std::printf("%s: 0x%08X\n", name, pi_get_be32(payload + offset));
}

void print_identify(const uint8_t* p) {
    print_text("host", p, 0, 256);
    print_text("os", p, 256, 128);
    // The four address bytes are printed in the order they arrive, which is network order, so no
    // conversion is needed.
    std::printf("address: %u.%u.%u.%u\n", p[384], p[385], p[386], p[387]);
}

// The offsets are those build_request uses for a locate request: index at 4, subsystem at 20, name
// at 280 and serial at 408. The reply carries its answer in the same fields.
void print_locate(const uint8_t* p) {
    print_u32("index", p, 4);
    print_u32("lsense_valid", p, 8);
    print_u32("array_info0", p, 12);
    print_u32("array_info1", p, 16);
    print_hex32("subsystem_id", p, 20);
    print_text("dev_name", p, 280, 128);
    print_text("serial", p, 408, 64);
}

void print_hostview(const uint8_t* p) {
    print_text("dev_name", p, 280, 48);
    print_text("parent_name", p, 384, 48);
    print_text("product_id", p, 512, 10);
    print_text("serial", p, 522, 64);
    print_u32("model", p, 588);
    std::printf("target_id: 0x%016llX\n", static_cast<unsigned long long>(pi_get_be64(p + 592)));
    std::printf("lun: 0x%016llX\n", static_cast<unsigned long long>(pi_get_be64(p + 600)));
    std::printf("initiator_wwn: 0x%016llX\n", static_cast<unsigned long long>(pi_get_be64(p + 608)));
    print_u32("capacity", p, 616);
    print_u32("lsense_valid", p, 620);
    print_hex32("subsystem_id", p, 624);
    print_u32("array_info0", p, 628);
    print_u32("array_info1", p, 632);
    std::printf("array_info2: %u\narray_info3: %u\narray_info4: %u\n", p[636], p[637], p[638]);
    // The two bytes are printed one after the other, high byte first, so the output reads as one
    // 16-bit number on a host of any byte order.
    std::printf("interface_id: 0x%02X%02X\nraid_mode: %u\n", p[639], p[640], p[641]);
    std::printf("array_info5: %u\narray_info6: %u\n", p[643], p[644]);
}

// Walks records of variable length from offset 1060. Each has a 96-byte head (length, serial,
// device, path count) followed by 136 bytes per path, so a record with two paths needs 96 + 272 =
// 368 bytes.
void print_serials(const uint8_t* p) {
    uint32_t packed = pi_get_be32(p);
    std::printf("packed: %u\n", packed);
    print_text("version", p, 1028, 12);
    print_text("os", p, 1040, 16);
    std::printf("found: %u\n", p[1056]);
    int at = 1060;
    for (uint32_t record = 0; record < packed; ++record) {
        // The record count comes from the reply, so the walk also ends where a whole head would no
        // longer fit in the payload.
        if (at + 96 > PI_PAYLOAD_SIZE)
            break;
        uint32_t length = pi_get_be32(p + at);
        int paths = p[at + 92];
        std::printf("record %u: length %u serial %.*s device %.*s paths %d\n", record, length,
                    static_cast<int>(strnlen(reinterpret_cast<const char*>(p + at + 4), 64)),
                    reinterpret_cast<const char*>(p + at + 4),
                    static_cast<int>(strnlen(reinterpret_cast<const char*>(p + at + 68), 24)),
                    reinterpret_cast<const char*>(p + at + 68), paths);
        // The path count is a byte of the reply and may claim up to 255 paths; only those that lie
        // fully inside the payload are printed.
        for (int path = 0; path < paths && at + 96 + (path + 1) * 136 <= PI_PAYLOAD_SIZE; ++path) {
            const uint8_t* q = p + at + 96 + path * 136;
            std::printf("  path %d: row %u adapter %.*s name %.*s state %u mode %u\n", path, pi_get_be32(q),
                        static_cast<int>(strnlen(reinterpret_cast<const char*>(q + 4), 64)),
                        reinterpret_cast<const char*>(q + 4),
                        static_cast<int>(strnlen(reinterpret_cast<const char*>(q + 68), 64)),
                        reinterpret_cast<const char*>(q + 68), q[132], q[133]);
        }
        // A length shorter than the head ends the walk. A zero length, for instance, would leave
        // `at` where it is and print the same record again.
        if (length < 96)
            break;
        at += static_cast<int>(length);
    }
}

// The values used when an option is not given. `host` and `port` choose the connection, while `to`
// travels inside the packet.
struct options {
    const char* host = "";
    int port = 20001;
    const char* to = "*";
};

// Fills the request from the command's words; false on a bad command line.
bool build_request(command_packet* packet, const options& opt, int argc, char** argv,
                   void (**print)(const uint8_t*)) {
    // argv[0] is the command word and not the program's name: main passes the words left after the
    // options, at least one. The packet must already have gone through pi_init_pkt, since only the
    // command and its own fields are set here.
    const char* word = argv[0];
    uint8_t* p = packet->payload;
    *print = nullptr;
    auto is = [word](const char* name) { return std::strcmp(word, name) == 0; };
    if (is("ping") || is("identify") || is("scan") || is("shutdown") || is("test")) {
        // The count includes the command word, so 1 means that no arguments follow.
        if (argc != 1)
            return false;
        if (is("ping")) {
            packet->command = COMMAND_PING;
            *print = [](const uint8_t* q) { print_text("host", q, 0, 256); };
        } else if (is("identify")) {
            packet->command = IDENTIFY;
            *print = print_identify;
        } else {
            // These three leave `print` null: main then shows the completion code and nothing of
            // the payload.
            packet->command = is("scan") ? COMMAND_SCAN : is("shutdown") ? COMMAND_SHUTDOWN : COMMAND_TEST;
        }
        return true;
    }
    // The first payload word says which field to search by: 1 serial, 2 name, 3 subsystem, 4
    // index. Only that field is filled in beside the target host at offset 24.
    if (is("locate")) {
        if (argc != 3)
            return false;
        packet->command = COMMAND_DEV_LOCATE;
        put_text(p, 24, 256, opt.to);
        uint32_t value = 0;
        if (std::strcmp(argv[1], "--name") == 0) {
            pi_put_be32(p, 2);
            put_text(p, 280, 128, argv[2]);
        } else if (std::strcmp(argv[1], "--serial") == 0) {
            pi_put_be32(p, 1);
            put_text(p, 408, 64, argv[2]);
        } else if (std::strcmp(argv[1], "--index") == 0) {
            // A negative index goes on the wire as it is; the agent refuses it.
            char* end = nullptr;
            long index = std::strtol(argv[2], &end, 0);
            if (end == argv[2] || *end != '\0')
                return false;
            pi_put_be32(p, 4);
            // The cast keeps the bits of a negative index: -1 is sent as 0xFFFFFFFF.
            pi_put_be32(p + 4, static_cast<uint32_t>(index));
        } else if (std::strcmp(argv[1], "--subsystem") == 0 && number(argv[2], &value)) {
            pi_put_be32(p, 3);
            pi_put_be32(p + 20, value);
        } else {
            // Reached for an unknown option and also for a subsystem id that is not a number,
            // since `number` is part of the condition above.
            return false;
        }
        *print = print_locate;
        return true;
    }
    if (is("hostview")) {
        if (argc != 2)
            return false;
        packet->command = COMMAND_HOSTVIEW;
        put_text(p, 0, 256, opt.to);
        put_text(p, 256, 48, argv[1]);
        *print = print_hostview;
        return true;
    }
    if (is("devtest")) {
        uint32_t row = 0;
        uint32_t threads = 0;
        // Row and thread count travel as one byte each. Without the limit of 255 a larger value
        // would be cut silently: 256 would be sent as 0.
        if (argc != 3 || !number(argv[1], &row) || !number(argv[2], &threads) || row > 255 || threads > 255)
            return false;
        packet->command = DEVICE_TEST;
        p[0] = static_cast<uint8_t>(row);
        p[1] = static_cast<uint8_t>(threads);
        return true;
    }
    if (is("serials")) {
        int count = argc - 1;
        // The payload holds a 4-byte count and then 64 bytes per serial. The limit keeps the last
        // serial inside it.
        if (count < 1 || count > (PI_PAYLOAD_SIZE - 4) / 64)
            return false;
        packet->command = COMMAND_QUERY_SERIAL;
        pi_put_be32(p, static_cast<uint32_t>(count));
        // The serials lie side by side after the count: the first at offset 4, the second at 68,
        // the third at 132.
        for (int i = 0; i < count; ++i)
            put_text(p, 4 + 64 * i, 64, argv[1 + i]);
        *print = print_serials;
        return true;
    }
    if (is("establish") || is("withdraw")) {
        uint32_t values[5] = {};
        if (argc != 6)
            return false;
        for (int i = 0; i < 5; ++i) {
            // Only the first value is sent as a 32-bit word; the other four are single bytes and
            // must not exceed 255.
            if (!number(argv[1 + i], &values[i]) || (i > 0 && values[i] > 255))
                return false;
        }
        packet->command = is("establish") ? COMMAND_ESTABLISH : COMMAND_WITHDRAW;
        put_text(p, 0, 256, opt.to);
        pi_put_be32(p + 256, values[0]);
        // Starting at i = 1 puts the four bytes at offsets 261 to 264; the byte at 260 is not
        // written.
        for (int i = 1; i < 5; ++i)
            p[260 + i] = static_cast<uint8_t>(values[i]);
        return true;
    }
    if (is("mirror")) {
        // The time is optional and stays 10000 when the third word is absent. It is sent at offset
        // 292, right behind the 36-byte serial field.
        uint32_t ms = 10000;
        if (argc < 2 || argc > 3 || (argc == 3 && !number(argv[2], &ms)))
            return false;
        packet->command = COMMAND_MIRROR_STATE;
        put_text(p, 0, 256, opt.to);
        put_text(p, 256, 36, argv[1]);
        pi_put_be32(p + 292, ms);
        return true;
    }
    if (is("lunid")) {
        if (argc != 2)
            return false;
        // Uses the locate layout with the id in the serial's field at 408. The first payload word,
        // which locate uses for its kind of search, is not set here.
        packet->command = COMMAND_DEV_LOCATE_LUNID;
        put_text(p, 24, 256, opt.to);
        put_text(p, 408, 64, argv[1]);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // The agent's routines trace to the console by default; a client's
    // output is its reply alone.
    pi_trace_word.store(0);
    // Help asked for goes to stdout with status 0. Every other way to the usage text is an error,
    // which goes to stderr with status 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    options opt;
    int at = 1;
    // Options come in pairs of name and value before the command. An option without its value ends
    // the loop and is taken as the command word, which build_request refuses, so "qvxclient
    // --port" still ends in the usage text.
    for (; at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0; at += 2) {
        uint32_t port = 0;
        if (std::strcmp(argv[at], "--host") == 0) {
            opt.host = argv[at + 1];
        } else if (std::strcmp(argv[at], "--to") == 0) {
            opt.to = argv[at + 1];
        } else if (std::strcmp(argv[at], "--port") == 0 && number(argv[at + 1], &port) && port >= 1 &&
                   port <= 65535) {
            opt.port = static_cast<int>(port);
        } else {
            // A port that is not a number or lies outside 1 to 65535 ends here too, just like an
            // unknown option.
            usage();
            return kExitNoExchange;
        }
    }
    if (at >= argc) {
        usage();
        return kExitNoExchange;
    }
    // A refused file is only a warning. The exchange goes on with the default tables and succeeds
    // only if the agent uses these as well.
    if (pi_read_scramble_setting() < 0)
        std::fputs("qvxclient: the ScrambleTables file was refused; default tables used\n", stderr);

    // The one buffer for both directions: the request is built and scrambled in it, and the reply
    // is received over it.
    static command_packet packet;
    pi_init_pkt(&packet, opt.to);
    void (*print)(const uint8_t*) = nullptr;
    // The request is complete before the connection is opened, so a bad command line causes no
    // traffic.
    if (!build_request(&packet, opt, argc - at, argv + at, &print)) {
        usage();
        return kExitNoExchange;
    }

    client_socket client;
    if (ps_tcpip_client_socket_init(&client, opt.host, opt.port) != 0) {
        std::fprintf(stderr, "qvxclient: no connection to %s port %d\n", opt.host[0] ? opt.host : "127.0.0.1",
                     opt.port);
        return kExitNoExchange;
    }
    char* bytes = reinterpret_cast<char*>(&packet);
    // Scrambling works in place, so every field must be set before this line; afterwards the
    // packet is only good for sending.
    pi_scramble_pkt(bytes, PI_PACKET_SIZE);
    int received = 0;
    int rc = ps_client_socket_send(client.socket, bytes, PI_PACKET_SIZE);
    if (rc == 0)
        rc = ps_client_socket_recv(client.socket, bytes, PI_PACKET_SIZE, &received, kAnswerMs);
    // The socket is closed whether or not the exchange worked, and before the result is examined,
    // so no path below has to do it.
    ps_socket_term(client.socket);
    // A receive that reports success but no bytes also counts as no reply; otherwise the client's
    // own scrambled request would be decoded as the answer.
    if (rc != 0 || received <= 0) {
        std::fputs("qvxclient: no reply from the agent\n", stderr);
        return kExitNoExchange;
    }
    pi_unscramble_pkt(bytes, PI_PACKET_SIZE);
    int code = packet.compcode;
    std::printf("compcode: %d %s\n", code,
                code < static_cast<int>(sizeof kCodeNames / sizeof kCodeNames[0]) ? kCodeNames[code]
                                                                                  : "unknown");
    // The payload is shown only for code 0; with any other code the user sees the code and its
    // name alone.
    if (code == RNW_API_COMPCODE_OK && print != nullptr)
        print(packet.payload);
    return code == RNW_API_COMPCODE_OK ? kExitOk : kExitCode;
}

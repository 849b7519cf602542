// The host agent's command port end to end: real sockets on loopback, the
// built agent as its own process beside a simhost of its own.
//   - PING and HOSTVIEW round trips (connect, send the scrambled packet, read
//     the whole reply) with 1 and 16 clients at once;
//   - a HOSTVIEW that agent A forwards to agent B (a second machine whose
//     agent calls itself 127.0.0.2), one client;
//   - "/devices.htm" of the table of 256 LUNs x 8 paths, pages per second.
// Agent A runs on the generated topology of 256 LUNs with 8 paths each, in
// service mode so that it reads "Port" (B's port) from its registry.  Each
// benchmark runs three times; the report gives every run, their median and
// their minimum.
#include "pi_cmd.h"
#include "pi_trace.h"
#include "pi_util.h"

#include "bench_simhost.h"

#include <benchmark/benchmark.h>

#include <windows.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Agent {
    std::string root; // the machine
    std::string dir;  // its product folder and working directory
    BenchSimhost simhost;
    pid_t pid = -1;
    int port = 0;
};

Agent gA;
Agent gB;
int gNotify = -1; // A's service notifications, read and dropped
std::string gTop;

double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

// The agent's product folder: "Imagepath" names it, and its configuration
// file opens the port (on every address for B, which is reached as
// 127.0.0.2).  A's "Port" names B's port.
bool Prepare(Agent* agent, bool loopback, int peer) {
    agent->dir = agent->root + "/agent";
    std::filesystem::create_directories(agent->dir);
    std::ofstream conf(agent->dir + "/ostrelsrv.conf");
    conf << "ENABLEPORT = TRUE\nLOOPBACKBIND = " << (loopback ? "TRUE" : "FALSE")
         << "\nPORTNUMBER = " << agent->port << "\n";
    conf.close();
    ::setenv("OSTREL_MACHINE", agent->root.c_str(), 1);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Ostrel_Service", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    std::string image = agent->dir + "/ostrelsrv";
    RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>(image.size() + 1));
    if (peer != 0) {
        DWORD value = static_cast<DWORD>(peer);
        RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    RegCloseKey(key);
    return true;
}

// Starts the agent: in service mode when `notify` names a socket.
bool StartAgent(Agent* agent, const char* hostname, const std::string& notify) {
    std::vector<std::string> env = {"OSTREL_MACHINE=" + agent->root, "PATH=/usr/bin:/bin"};
    if (hostname != nullptr)
        env.push_back(std::string("OSTREL_HOSTNAME=") + hostname);
    if (!notify.empty())
        env.push_back("NOTIFY_SOCKET=" + notify);
    agent->pid = ::fork();
    if (agent->pid < 0)
        return false;
    if (agent->pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (::chdir(agent->dir.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(OSTRELSRV_PATH), nullptr};
        ::execve(OSTRELSRV_PATH, argv, envp.data());
        ::_exit(127);
    }
    return true;
}

void StopAgent(Agent* agent) {
    if (agent->pid > 0) {
        ::kill(agent->pid, SIGTERM);
        int status = 0;
        while (::waitpid(agent->pid, &status, 0) < 0 && errno == EINTR) {
        }
        agent->pid = -1;
    }
}

int Connect(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends `bytes` and reads to the peer's end; the bytes read.
size_t RoundTrip(int port, const char* bytes, size_t size, char* reply, size_t reply_size) {
    int s = Connect(port);
    if (s < 0)
        return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(s, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    size_t got = 0;
    for (;;) {
        ssize_t n = ::recv(s, reply + got, reply_size - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == reply_size)
            break;
    }
    ::close(s);
    return got;
}

// A client's request, scrambled once: the agent answers every copy alike.
std::vector<char> Request(uint8_t command, const char* host, const char* name) {
    command_packet packet{};
    packet.command = command;
    packet.wordsize = 4;
    std::memcpy(packet.fromap, PI_CLIENT_APPL, std::strlen(PI_CLIENT_APPL));
    std::memcpy(packet.toap, PI_CLIENT_APPL, std::strlen(PI_CLIENT_APPL));
    packet.pkt_mark = PI_PKT_MARK;
    if (host != nullptr)
        std::snprintf(reinterpret_cast<char*>(packet.payload), 256, "%s", host);
    if (name != nullptr)
        std::snprintf(reinterpret_cast<char*>(packet.payload + 256), 48, "%s", name);
    std::vector<char> bytes(PI_PACKET_SIZE);
    std::memcpy(bytes.data(), &packet, PI_PACKET_SIZE);
    pi_scramble_pkt(bytes.data(), PI_PACKET_SIZE);
    return bytes;
}

// The completion code of one exchange, -1 without a whole reply.
int Code(int port, const std::vector<char>& request) {
    std::vector<char> reply(PI_PACKET_SIZE);
    if (RoundTrip(port, request.data(), request.size(), reply.data(), reply.size()) != PI_PACKET_SIZE)
        return -1;
    pi_unscramble_pkt(reply.data(), PI_PACKET_SIZE);
    return static_cast<uint8_t>(reply[1]);
}

void PacketRoundTrips(benchmark::State& state, int port, const std::vector<char>& request) {
    std::vector<char> reply(PI_PACKET_SIZE);
    int64_t failed = 0;
    for (auto _ : state) {
        if (RoundTrip(port, request.data(), request.size(), reply.data(), reply.size()) != PI_PACKET_SIZE)
            ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] =
        benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}

const char* kDrive = "\\\\.\\PhysicalDrive0";

void BM_Ping(benchmark::State& state) {
    static const std::vector<char> request = Request(COMMAND_PING, nullptr, nullptr);
    PacketRoundTrips(state, gA.port, request);
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(16)->UseRealTime()->Repetitions(3)->ComputeStatistics("min", Min);

void BM_Hostview(benchmark::State& state) {
    static const std::vector<char> request = Request(COMMAND_HOSTVIEW, "*", kDrive);
    PacketRoundTrips(state, gA.port, request);
}
BENCHMARK(BM_Hostview)->Threads(1)->Threads(16)->UseRealTime()->Repetitions(3)->ComputeStatistics("min", Min);

void BM_HostviewForwarded(benchmark::State& state) {
    static const std::vector<char> request = Request(COMMAND_HOSTVIEW, "127.0.0.2", kDrive);
    PacketRoundTrips(state, gA.port, request);
}
BENCHMARK(BM_HostviewForwarded)->Threads(1)->UseRealTime()->Repetitions(3)->ComputeStatistics("min", Min);

void BM_DevicesPage(benchmark::State& state) {
    static const char request[] = "GET /devices.htm HTTP/1.0\r\n\r\n";
    std::vector<char> page(4 << 20);
    size_t bytes = 0;
    for (auto _ : state)
        bytes = RoundTrip(gA.port, request, sizeof request - 1, page.data(), page.size());
    state.SetItemsProcessed(state.iterations());
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DevicesPage)->UseRealTime()->Repetitions(3)->ComputeStatistics("min", Min);

bool WriteTopology(const std::string& path) {
    std::string command = std::string("bash ") + TOPOLOGY_SCRIPT + " 256 8 > " + path;
    return std::system(command.c_str()) == 0;
}

// Waits until `code(port, request)` gives 0, at most `seconds`.
bool WaitAnswer(int port, const std::vector<char>& request, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (Code(port, request) == RNW_API_COMPCODE_OK)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool Setup() {
    char pattern[] = "/tmp/ostrel-bench-agent-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return false;
    gTop = pattern;
    gA.root = gTop + "/a";
    gB.root = gTop + "/b";
    std::filesystem::create_directories(gA.root);
    std::filesystem::create_directories(gB.root);
    std::string topology = gTop + "/big.txt";
    if (!WriteTopology(topology) || !gA.simhost.Start(gA.root, {"--memory", "--topology", topology}) ||
        !gB.simhost.Start(gB.root, {"--memory"}))
        return false;
    gA.port = FreePort();
    gB.port = FreePort();
    if (!Prepare(&gB, false, 0) || !Prepare(&gA, true, gB.port))
        return false;
    std::string notify = gTop + "/notify";
    gNotify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notify.c_str());
    if (::bind(gNotify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    if (!StartAgent(&gB, "127.0.0.2", "") || !StartAgent(&gA, nullptr, notify))
        return false;
    // Both listeners open and both censuses taken.
    if (!WaitAnswer(gB.port, Request(COMMAND_HOSTVIEW, "*", kDrive), 120) ||
        !WaitAnswer(gA.port, Request(COMMAND_HOSTVIEW, "*", kDrive), 120)) {
        std::fputs("bench_agent_commands: the agents did not answer HOSTVIEW\n", stderr);
        return false;
    }
    return true;
}

void Teardown() {
    StopAgent(&gA);
    StopAgent(&gB);
    gA.simhost.Stop();
    gB.simhost.Stop();
    if (gNotify >= 0)
        ::close(gNotify);
    if (!gTop.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(gTop, ec);
    }
}

} // namespace

int main(int argc, char** argv) {
    pi_trace_word.store(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bool ready = Setup();
    if (ready)
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Teardown();
    return ready ? 0 : 1;
}

// simhost: the machine's kernel side.  Starts the kernel stand-in on the real
// clock, builds the simulated storage (the embedded default topology, or the
// file given), starts the MPIO stand-in, loads the driver as the installed
// service "OstrelDSM", prints the multipath disks MPIO built, and serves the
// machine's devices to user-mode programs on <machine root>/simhost.sock
// (transport.h) until it is stopped (SIGINT, SIGTERM).  Stopping closes
// every connection, unloads the driver, reports anything left behind and
// removes the socket.  A stop signal that comes while the machine is still
// starting ends simhost at once: nothing has been served yet, so nothing is
// lost.
//
//   simhost [--topology FILE] [--admin-group GROUP] [--memory] [--once]
//
// The machine root is OSTREL_MACHINE (default /var/tmp/ostrel): the
// registry hive, the event log (events.log), the LUN data (luns/, one
// sparse file a LUN), the socket, the lock that keeps a second simhost
// off the same root, and the export of the HBAs (sys, hba_export.h; written
// when ready, rewritten on every fabric change, removed at the stop) live
// there.  A write is in its LUN's file before it is
// acknowledged, so the data outlives simhost however it ends; --memory keeps
// LUN data in memory instead, gone when simhost stops (throw-away machines,
// tests).  The administrators
// group (a name or a number; --admin-group, else OSTREL_ADMIN_GROUP) may
// open the devices besides root and the user simhost runs as; by default
// nobody else may.  "simhost: ready" is printed once programs can open the
// devices; --once stops right after it.  When the machine cannot start,
// one line says why and the exit status is 1.
#include <simkernel.h>
#include <simmpio.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entry.h"
#include "event_log.h"
#include "hba_export.h"
#include "machine_services.h"
#include "simctl_service.h"
#include "transport.h"

namespace {

constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr char16_t kServiceName[] = u"OstrelDSM";

constexpr char kUsage[] = "usage: simhost [--topology FILE] [--admin-group GROUP] [--memory] [--once]\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

std::string StatusText(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(status));
    return text;
}

int CannotStart(const std::string& reason) {
    std::fprintf(stderr, "simhost: %s\n", reason.c_str());
    return 1;
}

// The service key and its "Parameters", made level by level as the
// installer makes them; existing keys are kept with their values.
bool InstallServiceKey() {
    std::u16string path;
    for (const char16_t* part : {u"\\Registry", u"\\Machine", u"\\System", u"\\CurrentControlSet",
                                 u"\\Services", u"\\OstrelDSM", u"\\Parameters"}) {
        path += part;
        if (path.size() <= std::char_traits<char16_t>::length(u"\\Registry\\Machine"))
            continue;
        if (!NT_SUCCESS(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(path.c_str()))))
            return false;
    }
    return true;
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

void PrintDisks(const simmpio::Mpio& mpio, const simstor::Storage& storage) {
    std::vector<simmpio::DiskView> disks = mpio.Disks();
    std::printf("%zu multipath disk(s)\n", disks.size());
    for (const simmpio::DiskView& disk : disks) {
        std::printf("  PhysicalDrive%u  serial %s  %zu path(s)\n", disk.diskNumber, disk.serialNumber.c_str(),
                    disk.paths.size());
        for (const simmpio::PathView& view : disk.paths) {
            const simstor::Path& path = storage.path(view.portPath);
            const simstor::Topology& t = storage.topology();
            std::printf("    Scsi%u: bus %u target %u lun %u  %s -> %s%s\n", path.portNumber, path.bus,
                        path.targetId, path.lunNumber, t.hbas.at(path.hba).name.c_str(),
                        t.targetPorts.at(path.targetPort).name.c_str(),
                        view.failed ? "  (failed verification)" : "");
        }
    }
    std::vector<simstor::PathId> unclaimed = mpio.Unclaimed();
    if (!unclaimed.empty())
        std::printf("%zu path device(s) not claimed\n", unclaimed.size());
}

// The machine root, made when it does not exist yet: readable by the
// administrators group only, which also needs it to reach the socket.
bool PrepareMachineRoot(const std::string& root, const simhost::AccessPolicy& policy, std::string* reason) {
    std::error_code ignored; // a missing parent shows in mkdir's answer
    std::filesystem::create_directories(std::filesystem::path(root).parent_path(), ignored);
    if (::mkdir(root.c_str(), 0750) == 0) {
        if (policy.adminGroup && ::chown(root.c_str(), static_cast<uid_t>(-1), *policy.adminGroup) != 0) {
            *reason = "cannot give the machine root " + root +
                      " to the administrators group: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    struct stat st;
    if (errno != EEXIST || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = "cannot use the machine root " + root + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Each LUN's data file stays open while the machine runs: a large topology
// needs as many descriptors as it has LUNs, so the soft limit is raised as far
// as the hard one allows.
void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Takes SIGINT and SIGTERM, which every other thread of the process blocks.
// While the machine starts, a stop signal ends the process at once: start-up
// may sit in a long step (a large topology, a file that does not come), and
// until programs are served there is nothing to keep.  Once the machine runs,
// a stop signal is handed to the main thread, which stops it in order.
class StopSignals {
public:
    explicit StopSignals(const sigset_t& signals) : signals_(signals), thread_([this] { Watch(); }) {}
    ~StopSignals() { Finish(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The socket file to take away when a stop ends the start-up.
    void SocketBound(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        socket_ = path;
    }
    // From here on a stop signal stops the machine in order.
    void Running() {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = true;
    }
    void WaitForStop() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return stopped_; });
    }
    // Ends the watch; a stop signal after it is not acted on.
    void Finish() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (finished_)
                return;
            finished_ = true;
            if (!stopped_)
                pthread_kill(thread_.native_handle(), SIGTERM);
        }
        thread_.join();
    }

private:
    void Watch() {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0)
                continue;
            std::lock_guard<std::mutex> guard(lock_);
            if (finished_)
                return;
            if (!running_) {
                std::fflush(stdout);
                std::fprintf(stderr, "simhost: stopped by %s while starting\n",
                             signal == SIGINT ? "SIGINT" : "SIGTERM");
                if (!socket_.empty())
                    ::unlink(socket_.c_str());
                ::_exit(1);
            }
            stopped_ = true;
            changed_.notify_all();
            return;
        }
    }

    const sigset_t signals_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string socket_;    // guarded by lock_
    bool running_ = false;  // guarded by lock_
    bool stopped_ = false;  // guarded by lock_
    bool finished_ = false; // guarded by lock_
    std::thread thread_;    // last: starts once the rest is made
};

} // namespace

int main(int argc, char** argv) {
    std::string topologyFile;
    std::string adminGroup;
    if (const char* fromEnvironment = std::getenv("OSTREL_ADMIN_GROUP"))
        adminGroup = fromEnvironment;
    bool once = false;
    bool memory = false;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (std::strcmp(argv[i], "--memory") == 0) {
            memory = true;
        } else if (std::strcmp(argv[i], "--topology") == 0 && i + 1 < argc) {
            topologyFile = argv[++i];
        } else if (std::strcmp(argv[i], "--admin-group") == 0 && i + 1 < argc) {
            adminGroup = argv[++i];
        } else {
            return Usage();
        }
    }

    // Every thread made from here on (the kernel's, the transport's) blocks
    // the stop signals; one thread of their own takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    StopSignals stop(stopSignals);

    simhost::AccessPolicy policy;
    policy.hostUid = ::geteuid();
    if (!adminGroup.empty()) {
        gid_t gid;
        if (!simhost::ResolveGroup(adminGroup, &gid))
            return CannotStart("no such group: " + adminGroup);
        policy.adminGroup = gid;
    }

    simstor::Topology topology;
    try {
        topology =
            topologyFile.empty() ? simstor::Topology::Default() : simstor::LoadTopologyFile(topologyFile);
    } catch (const std::exception& error) {
        return CannotStart(topologyFile + ": " + error.what());
    }

    const std::string root = simk::MachineRoot();
    std::string reason;
    simhost::InstanceLock lock;
    if (!PrepareMachineRoot(root, policy, &reason) || !lock.Acquire(root, &reason))
        return CannotStart(reason);
    simhost::EventLogFile events;
    if (!events.Open(root, &reason))
        return CannotStart(reason);

    simk::Config config;
    config.clock = simk::ClockMode::Real;
    simk::Start(config);
    simk::SetErrorLogSink([&events](const simk::ErrorLogRecord& record) { events.Append(record); });
    std::printf("simhost: machine root %s\n", root.c_str());
    if (!InstallServiceKey()) {
        simk::SetErrorLogSink(nullptr);
        simk::Stop();
        return CannotStart("cannot make the service key under " + Narrow(kServicesKey));
    }

    int exitCode = 0;
    {
        simstor::StorageOptions options;
        options.clock = simport::KernelClockMs();
        if (!memory) {
            RaiseDescriptorLimit();
            options.backing = simstor::Backing::SparseFile;
            options.dataDirectory = root + "/luns";
        }
        std::unique_ptr<simstor::Storage> built;
        try {
            built = std::make_unique<simstor::Storage>(std::move(topology), std::move(options));
        } catch (const std::exception& error) {
            simk::SetErrorLogSink(nullptr);
            simk::Stop();
            return CannotStart(std::string("cannot keep the LUN data: ") + error.what());
        }
        simstor::Storage& storage = *built;
        simport::ScsiPort port(storage);
        simmpio::Mpio mpio(port, simmpio::MachineOptions());
        simhost::Machine machine{storage, port, mpio};
        simhost::PlugPlay plugPlay(machine);
        machine.reenumerations = &plugPlay.count();
        simhost::HbaExport hbaExport(root);
        machine.fabricChanged = [&hbaExport, &storage] {
            std::string why;
            if (!hbaExport.Write(storage, &why))
                std::fprintf(stderr, "simhost: the export of the HBAs is not current: %s\n", why.c_str());
        };
        simhost::Transport transport(
            policy,
            [&machine](std::string_view line, std::string* answer) {
                return simhost::RunSimctlCommand(machine, line, answer);
            },
            simhost::MachineServiceNames(events, plugPlay));

        NTSTATUS status = STATUS_SUCCESS;
        const bool bound = transport.Bind(root, &reason);
        if (bound)
            stop.SocketBound(transport.socketPath());
        if (!bound) {
            exitCode = CannotStart(reason);
        } else if (status = port.Start(); !NT_SUCCESS(status)) {
            exitCode = CannotStart("the storage port did not start, status " + StatusText(status));
        } else if (status = mpio.Start(); !NT_SUCCESS(status)) {
            exitCode = CannotStart("MPIO did not start, status " + StatusText(status));
        } else if (status = mpio.LoadDsm(kServiceName, DriverEntry); !NT_SUCCESS(status)) {
            exitCode = CannotStart("the driver refused to load, status " + StatusText(status));
        } else {
            mpio.WaitIdle();
            PrintDisks(mpio, storage);
            stop.Running();
            // Programs that read the HBAs find them from the moment the machine is ready.
            if (!hbaExport.Write(storage, &reason)) {
                exitCode = CannotStart("cannot export the HBAs: " + reason);
            } else if (!transport.Serve(&reason)) {
                exitCode = CannotStart(reason);
            } else {
                std::printf("simhost: ready\n");
                std::fflush(stdout);
                if (!once)
                    stop.WaitForStop();
            }
            // No request may be in the driver while it unloads.
            transport.Stop();
            hbaExport.Remove();
            std::string left = mpio.UnloadDsm();
            if (!left.empty()) {
                std::fprintf(stderr, "simhost: the driver left behind:\n%s", left.c_str());
                exitCode = 1;
            }
        }
        transport.Stop();
        mpio.Stop();
        port.Stop();
    }
    // What the kernel still holds once everything is down is a leak.
    std::string left = simk::LeakReport() + simk::IoLeakReport();
    if (simk::LiveSystemThreads() != 0)
        left += std::to_string(simk::LiveSystemThreads()) + " system thread(s)\n";
    if (!left.empty()) {
        std::fprintf(stderr, "simhost: the machine left behind:\n%s", left.c_str());
        exitCode = 1;
    }
    simk::SetErrorLogSink(nullptr);
    simk::Stop();
    std::printf("simhost: stopped\n");
    return exitCode;
}

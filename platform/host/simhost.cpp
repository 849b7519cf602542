// simhost: the machine's kernel side.  Starts the kernel stand-in on the real
// clock, builds the simulated storage (the embedded default topology, or the
// file given), starts the MPIO stand-in, loads the driver as the installed
// service "OstrelDSM", prints the multipath disks MPIO built, and runs until
// it is stopped (SIGINT, SIGTERM), when it unloads the driver and reports
// anything the driver left behind.
//
//   simhost [--topology FILE] [--once]
//
// --once stops as soon as the disks are printed.  The machine root is
// OSTREL_MACHINE (default /var/tmp/ostrel): the registry hive lives there.
#include <simkernel.h>
#include <simmpio.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "entry.h"

namespace {

constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr char16_t kServiceName[] = u"OstrelDSM";

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
    gStop = 1;
}

int Usage() {
    std::fprintf(stderr, "usage: simhost [--topology FILE] [--once]\n");
    return 2;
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

} // namespace

int main(int argc, char** argv) {
    std::string topologyFile;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (std::strcmp(argv[i], "--topology") == 0 && i + 1 < argc) {
            topologyFile = argv[++i];
        } else {
            return Usage();
        }
    }

    simstor::Topology topology;
    try {
        topology =
            topologyFile.empty() ? simstor::Topology::Default() : simstor::LoadTopologyFile(topologyFile);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simhost: %s\n", error.what());
        return 1;
    }

    simk::Config config;
    config.clock = simk::ClockMode::Real;
    simk::Start(config);
    std::printf("simhost: machine root %s\n", simk::MachineRoot().c_str());
    if (!InstallServiceKey()) {
        std::fprintf(stderr, "simhost: cannot make the service key under %s\n", Narrow(kServicesKey).c_str());
        simk::Stop();
        return 1;
    }

    int exitCode = 0;
    {
        simstor::StorageOptions options;
        options.clock = simport::KernelClockMs();
        simstor::Storage storage(std::move(topology), std::move(options));
        simport::ScsiPort port(storage);
        simmpio::Mpio mpio(port);
        NTSTATUS status = port.Start();
        if (NT_SUCCESS(status))
            status = mpio.Start();
        if (NT_SUCCESS(status))
            status = mpio.LoadDsm(kServiceName, DriverEntry);
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "simhost: the machine did not start, status %08x\n", (unsigned)status);
            exitCode = 1;
        } else {
            mpio.WaitIdle();
            PrintDisks(mpio, storage);
            std::signal(SIGINT, OnSignal);
            std::signal(SIGTERM, OnSignal);
            if (!once)
                std::printf("simhost: running; stop with Ctrl-C\n");
            while (!once && !gStop)
                pause();
            std::string left = mpio.UnloadDsm();
            if (!left.empty()) {
                std::fprintf(stderr, "simhost: the driver left behind:\n%s", left.c_str());
                exitCode = 1;
            }
        }
        mpio.Stop();
        port.Stop();
    }
    simk::Stop();
    std::printf("simhost: stopped\n");
    return exitCode;
}

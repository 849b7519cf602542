// simhost's transport started in the test's own process, behind a small
// interface: transport.h carries the kernel's headers, which a client of the
// machine (windows.h) cannot include beside its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hosttest {

// A console command: true with its answer, false when refused.
using ConsoleRunner = std::function<bool(std::string_view line, std::string* answer)>;

class TransportHost {
public:
    virtual ~TransportHost() = default;
};

// Serves the machine root's socket to this process's uid; null with *reason
// when it cannot.
std::unique_ptr<TransportHost> StartTransport(const std::string& machineRoot, ConsoleRunner console,
                                              std::string* reason);

} // namespace hosttest

// See transport_host.h.
#include "transport_host.h"

#include "transport.h"

#include <unistd.h>

namespace hosttest {

namespace {

class Host : public TransportHost {
public:
    explicit Host(ConsoleRunner console)
        : transport_(Policy(), [console = std::move(console)](std::string_view line, std::string* answer) {
              return console(line, answer) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
          }) {}

    bool Start(const std::string& root, std::string* reason) {
        return transport_.Bind(root, reason) && transport_.Serve(reason);
    }

private:
    static simhost::AccessPolicy Policy() {
        simhost::AccessPolicy policy;
        policy.hostUid = ::geteuid();
        return policy;
    }

    simhost::Transport transport_;
};

} // namespace

std::unique_ptr<TransportHost> StartTransport(const std::string& machineRoot, ConsoleRunner console,
                                              std::string* reason) {
    auto host = std::make_unique<Host>(std::move(console));
    if (!host->Start(machineRoot, reason))
        return nullptr;
    return host;
}

} // namespace hosttest

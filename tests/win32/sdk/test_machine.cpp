// The tests' machine as a process of its own, for the installed client to
// reach: serves <root>/simhost.sock until SIGTERM, says "ready" on stdout
// once it listens, and answers the device count with 2.
#include "ddioctl.h"
#include "test_server.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32_test_machine ROOT\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before any thread starts, so all inherit it
    win32test::TestServer machine(argv[1]);
    machine.OnIoctl(DD_IOC_GET_NUMBER_DEVICES, [](const machineproto::Request&, int&) {
        win32test::Answer answer;
        DD_NUMBER_DEVICES devices = {DD_RC_SUCCESS, 2};
        answer.output.resize(sizeof(devices));
        std::memcpy(answer.output.data(), &devices, sizeof(devices));
        answer.information = sizeof(devices);
        return answer;
    });
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

// svcrun: a service controller for one program where there is no systemd.
//
//   svcrun PROGRAM [ARG...]     runs PROGRAM (found on PATH when it has no
//                               slash; no shell) as a Type=notify service
//   svcrun control PID CODE     sends the service control CODE (128-255) to
//                               the service PID: SIGRTMIN carrying CODE
//
// The program gets a private datagram socket in NOTIFY_SOCKET (in a
// directory of svcrun's own, mode 0700) and inherits svcrun's standard
// output and error. svcrun prints "svcrun: started PROGRAM as pid N" once
// the program runs (one that cannot be run is reported instead, and svcrun
// ends with status 127), then
// each line of each notification the program sends as
// "svcrun: PROGRAM: READY=1"; SIGTERM and SIGINT sent to svcrun are passed
// on to the program as SIGTERM. svcrun ends when the program ends, with its
// exit status (128 + the signal when a signal ended it).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char kUsage[] = "usage: svcrun PROGRAM [ARG...]\n"
                          "       svcrun control PID CODE   (CODE 128-255)\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool ParseNumber(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

int Control(const char* pidText, const char* codeText) {
    long pid = 0;
    long code = 0;
    if (!ParseNumber(pidText, 1, 0x7fffffff, &pid)) {
        std::fprintf(stderr, "svcrun: not a process id: %s\n", pidText);
        return 2;
    }
    if (!ParseNumber(codeText, 128, 255, &code)) {
        std::fprintf(stderr, "svcrun: a control is a number from 128 to 255, not %s\n", codeText);
        return 2;
    }
    sigval value{};
    value.sival_int = static_cast<int>(code);
    if (::sigqueue(static_cast<pid_t>(pid), SIGRTMIN, value) != 0) {
        std::fprintf(stderr, "svcrun: cannot send control %ld to pid %ld: %s\n", code, pid,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Prints each line of every datagram waiting on the socket.
void DrainNotifications(int sock, const std::string& program) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        std::string text(buffer, static_cast<size_t>(got));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                std::printf("svcrun: %s: %s\n", program.c_str(), text.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
}

int Run(char** argv) {
    const std::string program = BaseName(argv[0]);
    char directory[] = "/tmp/svcrun.XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::fprintf(stderr, "svcrun: cannot make a directory for the notify socket: %s\n",
                     std::strerror(errno));
        return 1;
    }
    const std::string path = std::string(directory) + "/notify";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "svcrun: cannot make the notify socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::rmdir(directory);
        return 1;
    }
    auto cleanUp = [&] {
        ::close(sock);
        ::unlink(path.c_str());
        ::rmdir(directory);
    };

    sigset_t handled;
    sigset_t previous;
    sigemptyset(&handled);
    for (int signal : {SIGTERM, SIGINT, SIGCHLD})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "svcrun: cannot watch signals: %s\n", std::strerror(errno));
        cleanUp();
        return 1;
    }

    // The child tells, through a pipe that its exec closes, why the program
    // could not be run; an end of file without a word means it runs.
    int execReport[2];
    if (::pipe2(execReport, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "svcrun: cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::close(signals);
        cleanUp();
        return 1;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "svcrun: cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::close(execReport[0]);
        ::close(execReport[1]);
        ::close(signals);
        cleanUp();
        return 1;
    }
    if (child == 0) {
        ::close(execReport[0]);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        ::execvp(argv[0], argv);
        const int error = errno;
        while (::write(execReport[1], &error, sizeof(error)) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(execReport[1]);
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(execReport[0], &execError, sizeof(execError));
    } while (got < 0 && errno == EINTR);
    ::close(execReport[0]);
    if (got == static_cast<ssize_t>(sizeof(execError)))
        std::fprintf(stderr, "svcrun: cannot run %s: %s\n", argv[0], std::strerror(execError));
    else
        std::printf("svcrun: started %s as pid %d\n", program.c_str(), static_cast<int>(child));

    int status = 0;
    bool reaped = false;
    while (!reaped) {
        struct pollfd watched[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "svcrun: poll: %s\n", std::strerror(errno));
            ::kill(child, SIGTERM);
            break;
        }
        if (watched[0].revents & POLLIN)
            DrainNotifications(sock, program);
        if (!(watched[1].revents & POLLIN))
            continue;
        struct signalfd_siginfo info;
        if (::read(signals, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info)))
            continue;
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
            ::kill(child, SIGTERM);
            continue;
        }
        // SIGCHLD: has the program ended?
        pid_t ended;
        do {
            ended = ::waitpid(child, &status, WNOHANG);
        } while (ended < 0 && errno == EINTR);
        reaped = ended == child;
    }
    while (!reaped && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // What it said just before it ended.
    DrainNotifications(sock, program);
    ::close(signals);
    cleanUp();
    std::fflush(stdout);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // svcrun has no options: a first word beginning with '-' is not a program.
    if (argc < 2 || argv[1][0] == '-')
        return Usage();
    if (std::strcmp(argv[1], "control") == 0) {
        if (argc != 4)
            return Usage();
        return Control(argv[2], argv[3]);
    }
    return Run(argv + 1);
}

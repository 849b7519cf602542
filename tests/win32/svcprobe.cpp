// svcprobe: a tiny program for the tests of service control and the event
// log, run as a child process (its signal mask and dispatcher are its own).
// Every line it prints goes out at once.
//
//   svcprobe service [EXIT]   runs "Probe_Service" under the dispatcher and
//                             says what it sees; exits with EXIT (default 0)
//                             once the dispatcher returned; with
//                             SVCPROBE_WAIT_FILE set, the service main
//                             registers its handler only once that file
//                             exists
//   svcprobe report ID [STRING...]
//                             reports an information event of source
//                             "Probe_Source" (this program has no message
//                             table)
#include <windows.h>
#include <winsvc.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kServiceName[] = "Probe_Service";

void Say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    length = length < 0 ? 0 : std::min<int>(length, static_cast<int>(sizeof(line) - 2));
    line[length] = '\n';
    ssize_t ignored = ::write(STDOUT_FILENO, line, static_cast<size_t>(length) + 1);
    (void)ignored;
}

// Which of SIGTERM, SIGINT, SIGHUP and SIGRTMIN this thread blocks, as 1s and 0s.
void SayBlocked(const char* where) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    Say("%s blocked: %d%d%d%d", where, sigismember(&mask, SIGTERM), sigismember(&mask, SIGINT),
        sigismember(&mask, SIGHUP), sigismember(&mask, SIGRTMIN));
}

pthread_t mainThread;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::atomic<int> controls{0};

void Report(DWORD state, const char* what) {
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    if (SetServiceStatus(statusHandle, &status))
        Say("%s: ok", what);
    else
        Say("%s: failed %lu", what, static_cast<unsigned long>(GetLastError()));
}

void WINAPI Handler(DWORD control) {
    Say("control #%d %lu%s", ++controls, static_cast<unsigned long>(control),
        ::pthread_equal(::pthread_self(), mainThread) ? " on the dispatcher's thread" : " on another thread");
    if (control == SERVICE_CONTROL_STOP)
        Report(SERVICE_STOPPED, "stopped");
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
    Say("main: argc %lu argv0 %s", static_cast<unsigned long>(argc), argc > 0 ? argv[0] : "(none)");
    SayBlocked("main");
    if (const char* waitFile = std::getenv("SVCPROBE_WAIT_FILE")) {
        while (::access(waitFile, F_OK) != 0)
            ::usleep(1000);
    }
    if (RegisterServiceCtrlHandlerA("Other_Service", Handler) == nullptr)
        Say("other name: %lu", static_cast<unsigned long>(GetLastError()));
    statusHandle = RegisterServiceCtrlHandlerA(kServiceName, Handler);
    if (statusHandle == nullptr) {
        Say("register: failed %lu", static_cast<unsigned long>(GetLastError()));
        return;
    }
    Report(SERVICE_START_PENDING, "starting");
    Report(SERVICE_RUNNING, "running");
}

int Service(int exitCode) {
    mainThread = ::pthread_self();
    char name[] = "Probe_Service";
    const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        Say("dispatcher: failed %lu", static_cast<unsigned long>(GetLastError()));
        if (RegisterServiceCtrlHandlerA(kServiceName, Handler) == nullptr)
            Say("console register: %lu", static_cast<unsigned long>(GetLastError()));
        SayBlocked("console");
        return 3;
    }
    Say("dispatcher: returned");
    return exitCode;
}

int ReportOne(int argc, char** argv) {
    HANDLE source = RegisterEventSourceA(nullptr, "Probe_Source");
    if (source == nullptr) {
        Say("register: failed %lu", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::vector<LPCSTR> strings(argv + 1, argv + argc);
    const DWORD id = static_cast<DWORD>(std::strtoul(argv[0], nullptr, 0));
    BOOL ok = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr,
                           static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
    if (ok)
        Say("report: ok");
    else
        Say("report: failed %lu", static_cast<unsigned long>(GetLastError()));
    DeregisterEventSource(source);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "service") == 0)
        ::_exit(Service(argc > 2 ? std::atoi(argv[2]) : 0)); // as the agent ends: no static destructors
    if (argc >= 3 && std::strcmp(argv[1], "report") == 0)
        return ReportOne(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: svcprobe service [EXIT] | report ID [STRING...]\n");
    return 2;
}

// Service control: see winsvc.h. The service controller is systemd or
// svcrun: it starts the program with NOTIFY_SOCKET naming its datagram
// socket, hears the service's state as notification datagrams and sends
// controls as signals.
#include "win32_internal.h"
#include "winsvc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace win32sim {

namespace {

// The one dispatcher of the process. Never freed: the service's threads may
// still report after the dispatcher returned, while the process ends.
struct Dispatcher {
    std::string name;
    LPSERVICE_MAIN_FUNCTIONA serviceMain = nullptr;
    std::vector<char> argv0; // the service name, as the service main's argv[0]
    char* argv[2] = {nullptr, nullptr};
    struct sockaddr_un notify = {};
    socklen_t notifyLength = 0;
    pthread_t thread = {}; // the dispatcher's own thread
    sigset_t signals = {};

    std::mutex lock;
    LPHANDLER_FUNCTION handler = nullptr; // guarded by lock
    std::vector<DWORD> pending;           // controls not delivered yet; guarded by lock
    bool reported = false;                // the service reported a status; guarded by lock
    bool stopped = false;                 // SERVICE_STOPPED was reported; guarded by lock
    bool returned = false;                // the dispatcher returned; guarded by lock
};

std::mutex dispatcherLock;
Dispatcher* dispatcher = nullptr; // guarded by dispatcherLock; set once

Dispatcher* Current() {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    return dispatcher;
}

// The user-defined controls a queued SIGRTMIN may carry.
constexpr int kFirstUserControl = 128;
constexpr int kLastUserControl = 255;
// A queued SIGRTMIN with this value only wakes the dispatcher.
constexpr int kWake = 0;

// NOTIFY_SOCKET as a socket address: a path, or @name in the abstract
// namespace.
bool NotifyAddress(const char* text, struct sockaddr_un* address, socklen_t* length) {
    const size_t size = std::strlen(text);
    if (size == 0 || size >= sizeof(address->sun_path) || (text[0] != '/' && text[0] != '@'))
        return false;
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, text, size);
    if (text[0] == '@')
        address->sun_path[0] = '\0';
    *length =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + size + (text[0] == '@' ? 0 : 1));
    return true;
}

// Wakes the dispatcher's thread to look at its state again; the signal is
// blocked there, so it waits until sigwaitinfo takes it.
void Wake(Dispatcher& d) {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.returned)
        ::pthread_sigqueue(d.thread, SIGRTMIN, sigval{.sival_int = kWake});
}

// The control a signal stands for, or 0 for none.
DWORD ControlOf(int signal, const siginfo_t& info) {
    if (signal == SIGTERM || signal == SIGINT)
        return SERVICE_CONTROL_STOP;
    if (signal == SIGHUP)
        return SERVICE_CONTROL_INTERROGATE;
    if (signal == SIGRTMIN && info.si_code == SI_QUEUE) {
        const int value = info.si_value.sival_int;
        if (value >= kFirstUserControl && value <= kLastUserControl)
            return static_cast<DWORD>(value);
    }
    return 0;
}

// Until the service reports SERVICE_STOPPED: each signal becomes a control
// for the handler, called on this thread. Controls wait until the service
// has registered its handler and reported a status with the handle it got:
// until then the handler could not report its answer (the service may not
// even have stored the handle yet), as a service controller sends no
// control to a service that has not said which it accepts.
void Dispatch(Dispatcher& d) {
    for (;;) {
        LPHANDLER_FUNCTION handler = nullptr;
        std::vector<DWORD> controls;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.stopped)
                return;
            handler = d.handler;
            if (handler != nullptr && d.reported)
                controls.swap(d.pending);
        }
        if (!controls.empty()) {
            for (DWORD control : controls)
                handler(control);
            continue; // the handler may have reported stopped
        }
        siginfo_t info;
        const int signal = ::sigwaitinfo(&d.signals, &info);
        if (signal < 0)
            continue; // EINTR
        const DWORD control = ControlOf(signal, info);
        if (control == 0)
            continue;
        std::lock_guard<std::mutex> guard(d.lock);
        d.pending.push_back(control);
    }
}

std::string Notification(DWORD state) {
    switch (state) {
    case SERVICE_RUNNING:
        return "READY=1\nMAINPID=" + std::to_string(::getpid());
    case SERVICE_STOP_PENDING:
    case SERVICE_STOPPED:
        return "STOPPING=1";
    case SERVICE_START_PENDING:
        return "STATUS=starting";
    default:
        return {};
    }
}

DWORD SendNotification(const Dispatcher& d, const std::string& text) {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return ErrnoToWin32Error(errno);
    ssize_t sent;
    do {
        sent = ::sendto(sock, text.data(), text.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const struct sockaddr*>(&d.notify), d.notifyLength);
    } while (sent < 0 && errno == EINTR);
    const int error = errno;
    ::close(sock);
    if (sent == static_cast<ssize_t>(text.size()))
        return ERROR_SUCCESS;
    // Nobody listens where NOTIFY_SOCKET says: the controller is gone.
    if (sent < 0 && (error == ECONNREFUSED || error == ENOENT))
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return sent < 0 ? ErrnoToWin32Error(error) : ERROR_GEN_FAILURE;
}

} // namespace

} // namespace win32sim

using namespace win32sim;

extern "C" {

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
    if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr ||
        lpServiceStartTable[0].lpServiceName[0] == '\0' || lpServiceStartTable[0].lpServiceProc == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Started from a console, not by a service controller.
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    if (notifySocket == nullptr || notifySocket[0] == '\0')
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
    auto* d = new Dispatcher;
    if (!NotifyAddress(notifySocket, &d->notify, &d->notifyLength)) {
        delete d;
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
    }
    d->name = lpServiceStartTable[0].lpServiceName;
    d->serviceMain = lpServiceStartTable[0].lpServiceProc;
    d->argv0.assign(d->name.begin(), d->name.end());
    d->argv0.push_back('\0');
    d->argv[0] = d->argv0.data();
    d->thread = ::pthread_self();
    {
        std::lock_guard<std::mutex> guard(dispatcherLock);
        if (dispatcher != nullptr) {
            delete d;
            return Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
        }
        dispatcher = d;
    }

    // Blocked before any thread of the service starts, so that every thread
    // inherits the mask and the signals reach this thread only. They stay
    // blocked when the dispatcher returns: the process is about to end, and a
    // second stop signal must not end it first.
    sigemptyset(&d->signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGRTMIN})
        sigaddset(&d->signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &d->signals, nullptr);

    try {
        std::thread([d] { d->serviceMain(1, d->argv); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(d->lock);
        d->returned = true;
        return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    Dispatch(*d);
    std::lock_guard<std::mutex> guard(d->lock);
    d->returned = true;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
    if (lpServiceName == nullptr || lpHandlerProc == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
    Dispatcher* d = Current();
    // Outside a dispatcher (a console program) no service of this process exists.
    if (d == nullptr || ::strcasecmp(lpServiceName, d->name.c_str()) != 0)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
    {
        std::lock_guard<std::mutex> guard(d->lock);
        if (d->returned)
            return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
        d->handler = lpHandlerProc;
    }
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(d);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    Dispatcher* d = Current();
    if (d == nullptr || hServiceStatus != reinterpret_cast<SERVICE_STATUS_HANDLE>(d))
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpServiceStatus == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const DWORD state = lpServiceStatus->dwCurrentState;
    if (state < SERVICE_STOPPED || state > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA, FALSE);
    const std::string text = Notification(state);
    const DWORD error = text.empty() ? ERROR_SUCCESS : SendNotification(*d, text);
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        // Controls that waited for the first report go now.
        wake = !d->reported && !d->pending.empty();
        d->reported = true;
        // Stopped even when the controller did not hear it: the dispatcher
        // returns and the process ends.
        if (state == SERVICE_STOPPED) {
            d->stopped = true;
            wake = true;
        }
    }
    if (wake && !::pthread_equal(::pthread_self(), d->thread))
        Wake(*d);
    return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

} // extern "C"

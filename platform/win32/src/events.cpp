// Events, waits and time. An event is an eventfd (non-blocking, counter mode)
// so that it can cross to the machine with the request that names it; the
// machine and this process then share its state.
//   signaled        the counter is non-zero
//   SetEvent        adds 1
//   ResetEvent      reads the counter back to zero
//   a wait          polls for readability; on an auto-reset event the waiter
//                   takes the signal by reading it, and a waiter that loses
//                   that race to another goes back to waiting
#include "win32_internal.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace win32sim {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<Object> LookupEvent(HANDLE handle) {
    std::shared_ptr<Object> object = LookupHandle(handle);
    return object != nullptr && object->kind == Kind::Event ? object : nullptr;
}

bool Drain(int fd) {
    uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(fd, &count, sizeof(count));
    } while (n < 0 && errno == EINTR);
    return n == sizeof(count);
}

HANDLE NewEvent(BOOL manualReset, BOOL initialState) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return Fail(ErrnoToWin32Error(errno), static_cast<HANDLE>(nullptr));
    auto event = std::make_shared<Object>(Kind::Event, fd);
    event->manualReset = manualReset != FALSE;
    event->access = EVENT_ALL_ACCESS;
    if (initialState) {
        uint64_t one = 1;
        if (::write(fd, &one, sizeof(one)) != sizeof(one))
            return Fail(ErrnoToWin32Error(errno), static_cast<HANDLE>(nullptr));
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(event));
}

// Milliseconds left of a wait, -1 for INFINITE.
int Remaining(DWORD milliseconds, Clock::time_point start) {
    if (milliseconds == INFINITE)
        return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return spent >= milliseconds ? 0 : static_cast<int>(milliseconds - spent);
}

DWORD Wait(const std::vector<std::shared_ptr<Object>>& events, DWORD milliseconds) {
    std::vector<struct pollfd> fds;
    for (const auto& event : events)
        fds.push_back({event->fd, POLLIN, 0});
    Clock::time_point start = Clock::now();
    for (;;) {
        int timeout = Remaining(milliseconds, start);
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(ErrnoToWin32Error(errno), WAIT_FAILED);
        // The lowest signaled index wins, as on Windows.
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            if (events[i]->manualReset || Drain(events[i]->fd))
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        if (n == 0 && timeout == 0)
            return WAIT_TIMEOUT;
    }
}

} // namespace

BOOL SignalEvent(HANDLE handle) {
    std::shared_ptr<Object> event = LookupEvent(handle);
    if (event == nullptr)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(event->fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is at its ceiling, which is signaled all the same.
    if (n < 0 && errno != EAGAIN)
        return Fail(ErrnoToWin32Error(errno), FALSE);
    return TRUE;
}

} // namespace win32sim

using namespace win32sim;

extern "C" {

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    if (lpName != nullptr)
        return Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
    return NewEvent(bManualReset, bInitialState);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
    if (lpName != nullptr)
        return Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
    return NewEvent(bManualReset, bInitialState);
}

BOOL SetEvent(HANDLE hEvent) {
    return SignalEvent(hEvent);
}

BOOL ResetEvent(HANDLE hEvent) {
    std::shared_ptr<Object> event = LookupEvent(hEvent);
    if (event == nullptr)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!Drain(event->fd) && errno != EAGAIN) // EAGAIN: it was not signaled
        return Fail(ErrnoToWin32Error(errno), FALSE);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    std::shared_ptr<Object> event = LookupEvent(hHandle);
    if (event == nullptr)
        return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    return Wait({event}, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    // Taking several auto-reset signals at once is not modeled.
    if (bWaitAll && nCount > 1)
        return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    std::vector<std::shared_ptr<Object>> events;
    for (DWORD i = 0; i < nCount; ++i) {
        events.push_back(LookupEvent(lpHandles[i]));
        if (events.back() == nullptr)
            return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
    return Wait(events, dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

ULONGLONG GetTickCount64(void) {
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

DWORD GetTickCount(void) {
    return static_cast<DWORD>(GetTickCount64());
}

} // extern "C"

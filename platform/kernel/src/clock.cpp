// The machine's one clock, its life cycle (Start/Stop) and the routines that
// move or wait for it: Advance() on the virtual clock, the timer thread on the
// real one, and Settle().
#include <ctime>

#include "core.h"

using simk::VerifierFailure;
using namespace simk::detail;

namespace {

// System time of 1970-01-01 00:00:00 UTC.
constexpr LONGLONG UNIX_EPOCH = 116444736000000000LL;
// Interrupt time at Start(): the machine looks as if it booted a minute
// before the driver arrived, so no timestamp of it is ever zero.
constexpr LONGLONG UPTIME_AT_START = 60LL * 10000000;

std::atomic<int64_t> realBootNs{0}; // steady clock at Start(), real mode

LONGLONG RealSystemTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return UNIX_EPOCH + (LONGLONG)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<simk::ClockMode>& Mode() {
    static std::atomic<simk::ClockMode> mode{simk::ClockMode::Virtual};
    return mode;
}

bool Settled() {
    Kernel& k = K();
    if (!k.dpcs.empty() || k.dpcRunning != 0 || k.runnable != 0 || k.busy != 0)
        return false;
    // On the real clock a deadline already due is work the timer thread is
    // about to do; on the virtual clock only Advance() fires deadlines.
    if (k.mode == simk::ClockMode::Real && !k.deadlines.empty() &&
        k.deadlines.begin()->first <= SystemTimeNow())
        return false;
    return true;
}

// The real clock's timer thread: sleeps until the next deadline and fires it.
void TimerThreadMain() {
    Kernel& k = K();
    std::unique_lock<std::mutex> lock(k.mu);
    while (!k.stopping) {
        auto it = k.deadlines.begin();
        LONGLONG now = SystemTimeNow();
        if (it != k.deadlines.end() && it->first <= now) {
            ExpireLocked(it);
            NotifySettleLocked();
            continue;
        }
        // Wake at least once a second so a step of the system clock is noticed.
        std::chrono::nanoseconds pause = std::chrono::seconds(1);
        if (it != k.deadlines.end())
            pause =
                std::min<std::chrono::nanoseconds>(pause, std::chrono::nanoseconds((it->first - now) * 100));
        k.timerCv.wait_for(lock, pause);
    }
}

} // namespace

namespace simk::detail {

Kernel& K() {
    static Kernel* kernel = new Kernel;
    return *kernel;
}

LONGLONG SystemTimeNow() {
    if (Mode().load(std::memory_order_relaxed) == ClockMode::Real)
        return RealSystemTime();
    return K().virtualNow.load(std::memory_order_acquire);
}

LONGLONG InterruptTimeNow() {
    if (Mode().load(std::memory_order_relaxed) == ClockMode::Real)
        return UPTIME_AT_START + (SteadyNs() - realBootNs.load(std::memory_order_relaxed)) / 100;
    return UPTIME_AT_START + K().virtualNow.load(std::memory_order_acquire) - K().bootTime;
}

LONGLONG AbsoluteDue(LONGLONG dueTime) {
    LONGLONG now = SystemTimeNow();
    if (dueTime < 0)
        return now - dueTime;
    if (dueTime == 0)
        return now;
    return dueTime;
}

void VerifyRunning(const char* routine) {
    bool running;
    {
        std::lock_guard<std::mutex> guard(K().mu);
        running = K().running;
    }
    if (!running)
        VerifierFailure(std::string(routine) + " called while the kernel stand-in is not started");
}

} // namespace simk::detail

// ---------------------------------------------------------------------------
// Time queries
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = SystemTimeNow();
}

ULONG KeQueryTimeIncrement(VOID) {
    return 156250;
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // The tick count moves only at the clock tick, and reading it is a load.
    // The real clock serves it from the coarse monotonic clock (the same
    // time base, updated at the host's tick) without reading the time source.
    LONGLONG interrupt;
    if (Mode().load(std::memory_order_relaxed) == simk::ClockMode::Real) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        const int64_t ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        interrupt = UPTIME_AT_START + (ns - realBootNs.load(std::memory_order_relaxed)) / 100;
    } else {
        interrupt = InterruptTimeNow();
    }
    TickCount->QuadPart = interrupt / KeQueryTimeIncrement();
}

ULONGLONG KeQueryInterruptTime(VOID) {
    return (ULONGLONG)InterruptTimeNow();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    // 10 MHz: one count per 100 ns of interrupt time.
    if (PerformanceFrequency != NULL)
        PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = InterruptTimeNow();
    return counter;
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    if (Mode().load(std::memory_order_relaxed) == simk::ClockMode::Virtual) {
        LONGLONG offset;
        {
            std::lock_guard<std::mutex> guard(K().mu);
            offset = K().localOffset;
        }
        LocalTime->QuadPart = SystemTime->QuadPart + offset;
        return;
    }
    time_t seconds = (time_t)((SystemTime->QuadPart - UNIX_EPOCH) / 10000000);
    tm local;
    localtime_r(&seconds, &local);
    LocalTime->QuadPart = SystemTime->QuadPart + (LONGLONG)local.tm_gmtoff * 10000000;
}

// ---------------------------------------------------------------------------
// Life cycle
namespace simk {

void Start(const Config& config) {
    Kernel& k = K();
    SetSystemVersion(SystemVersion());
    FailThreadCreation(0);
    {
        std::unique_lock<std::mutex> lock(k.mu);
        if (k.running) {
            lock.unlock();
            VerifierFailure("simk::Start while the kernel stand-in is running");
        }
        Mode().store(config.clock);
        k.mode = config.clock;
        k.localOffset = config.localOffset;
        LONGLONG boot = config.clock == ClockMode::Virtual ? config.virtualStart : RealSystemTime();
        k.bootTime = boot;
        k.virtualNow.store(boot);
        realBootNs.store(SteadyNs());
        for (auto& [due, d] : k.deadlines)
            if (d.timer != nullptr)
                ForgetLiveLocked(d.timer);
        k.deadlines.clear();
        for (QueuedDpc& q : k.dpcs)
            ForgetLiveLocked(q.dpc);
        k.dpcs.clear();
        k.dpcSeq = 0;
        k.dpcRunning = 0;
        k.runnable = 0;
        k.liveThreads = 0;
        k.busy = 0;
        k.stopping = false;
        k.running = true;
    }
    ResetPool();
    ResetDbgPrint();
    ResetIo();
    k.dpcThread = std::thread(RunDpcThread);
    if (config.clock == ClockMode::Real)
        k.timerThread = std::thread(TimerThreadMain);
}

void Stop() {
    Kernel& k = K();
    ThreadState& self = Self();
    if (self.system || self.dpcThread)
        VerifierFailure("simk::Stop called from a system thread or a DPC");
    {
        std::unique_lock<std::mutex> lock(k.mu);
        if (!k.running) {
            lock.unlock();
            VerifierFailure("simk::Stop while the kernel stand-in is not started");
        }
        if (k.liveThreads != 0) {
            size_t alive = k.liveThreads;
            lock.unlock();
            VerifierFailure("Stop with " + std::to_string(alive) + " system threads alive");
        }
        k.stopping = true;
        k.dpcCv.notify_all();
        k.timerCv.notify_all();
    }
    if (k.dpcThread.joinable())
        k.dpcThread.join();
    if (k.timerThread.joinable())
        k.timerThread.join();
    {
        std::lock_guard<std::mutex> guard(k.mu);
        // Queued DPCs and timers are forgotten; a thread of another part still
        // in a timed wait gets its timeout rather than sleeping forever.
        for (QueuedDpc& q : k.dpcs) {
            q.dpc->Inserted = 0;
            ForgetLiveLocked(q.dpc);
        }
        k.dpcs.clear();
        for (auto it = k.deadlines.begin(); it != k.deadlines.end();) {
            if (it->second.wait != nullptr) {
                ThreadState* t = it->second.wait;
                EndWaitLocked(t, t->wait.delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
                it = k.deadlines.begin();
            } else {
                ForgetLiveLocked(it->second.timer);
                it = k.deadlines.erase(it);
            }
        }
        k.running = false;
        NotifySettleLocked();
    }
    JoinEndedThreads();
    ObCloseAllHandles();
}

bool Running() {
    std::lock_guard<std::mutex> guard(K().mu);
    return K().running;
}

LONGLONG Now() {
    return SystemTimeNow();
}

ClockMode Clock() {
    return Mode().load();
}

void Settle() {
    ThreadState& self = Self();
    if (self.system || self.dpcThread)
        VerifierFailure("simk::Settle called from a system thread or a DPC; it would wait for itself");
    VerifyPassive("simk::Settle");
    std::unique_lock<std::mutex> lock(K().mu);
    if (!K().running)
        return;
    K().settleCv.wait(lock, [] { return Settled() || !K().running; });
}

void Advance(LONGLONG hundredNanoseconds) {
    VerifyRunning("simk::Advance");
    Kernel& k = K();
    if (Mode().load() != ClockMode::Virtual)
        VerifierFailure("simk::Advance on the real clock");
    if (hundredNanoseconds < 0)
        VerifierFailure("simk::Advance by a negative interval " + std::to_string(hundredNanoseconds));
    ThreadState& self = Self();
    if (self.system || self.dpcThread)
        VerifierFailure("simk::Advance called from a system thread or a DPC");
    VerifyPassive("simk::Advance");
    std::lock_guard<std::mutex> advancing(k.advanceMu);
    // Work started before the call gets to arm its timers first.
    Settle();
    LONGLONG target = k.virtualNow.load() + hundredNanoseconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(k.mu);
            auto it = k.deadlines.begin();
            if (it == k.deadlines.end() || it->first > target)
                break;
            if (it->first > k.virtualNow.load())
                k.virtualNow.store(it->first, std::memory_order_release);
            ExpireLocked(it);
        }
        Settle();
    }
    {
        std::lock_guard<std::mutex> guard(k.mu);
        if (target > k.virtualNow.load())
            k.virtualNow.store(target, std::memory_order_release);
    }
    Settle();
}

bool AdvanceToNextDeadline() {
    if (Mode().load() != ClockMode::Virtual)
        return false;
    LONGLONG next;
    {
        std::lock_guard<std::mutex> guard(K().mu);
        if (K().deadlines.empty())
            return false;
        next = K().deadlines.begin()->first;
    }
    Advance(std::max<LONGLONG>(0, next - K().virtualNow.load()));
    return true;
}

void BusyBegin() {
    std::lock_guard<std::mutex> guard(K().mu);
    ++K().busy;
}

void BusyEnd() {
    std::unique_lock<std::mutex> lock(K().mu);
    if (K().busy <= 0) {
        lock.unlock();
        VerifierFailure("simk::BusyEnd without a BusyBegin");
    }
    if (--K().busy == 0)
        NotifySettleLocked();
}

} // namespace simk

// The counter cache: the latest I/O counters of every path of one multipath
// disk, kept for the provider (QVXHiPerfProvider.h).  A collector thread polls
// the driver's control device every 100 ms and copies each path's record
// into that path's slot; the provider fills WMI instances from the slots and
// never talks to the driver itself.
//
// Threads: WMI's callers (the provider is registered "Both") and the one
// collector thread.  Each slot's lock guards its six counters, so an instance
// never mixes two polls; slots are locked one at a time, no other lock held.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

struct IWbemClassObject;
struct IWbemObjectAccess;

// Counters per path, in the order of the property-name table.
constexpr int PERF_COUNTER_COUNT = 6;
// Path slots of one disk, the driver's numbering.
constexpr int PERF_MAX_PATHS = 32;
// How long the cache's destructor waits for its collector to end.
constexpr DWORD PERF_STOP_WAIT_MS = 60000;
// The collector's poll period.
constexpr DWORD PERF_POLL_MS = 100;
// How long starting the collector waits for its first copy, so that the
// first query of a new process shows counters rather than zeros.
constexpr DWORD PERF_FIRST_COPY_WAIT_MS = 1000;

// The counters' WMI property names, by counter index.
extern const WCHAR* const g_PerfPropertyNames[PERF_COUNTER_COUNT];

// The file naming the disk whose paths are published (first line, decimal).
extern const char g_DeviceFileName[];

// Process-wide values, read and written atomically: the disk number read from
// the device file, and the disk's path count (0 until the driver answers, at
// most PERF_MAX_PATHS).  Written by QueryPathCount, read at every poll and by
// the provider.
extern std::atomic<LONG> g_lDeviceNumber;
extern std::atomic<LONG> g_lPathCount;

// The property handle of the key Name, taken once per process by the
// provider's first Initialize; FillInstance reads the key through it.
extern std::atomic<LONG> g_lNameHandle;

// Collector threads still running in the process, including one left to
// finish on its own after its cache gave up waiting: the module stays loaded
// while any runs.
extern std::atomic<LONG> g_lCollectorThreads;

// The control-device calls the collector and QueryPathCount make, as one
// table so that a test can stand in for the driver.
struct ControlDeviceCalls {
    HANDLE (*Open)(); // the invalid handle on failure
    // One request whose buffer is both input and output.
    BOOL (*Control)(HANDLE device, DWORD code, LPVOID buffer, DWORD length, LPDWORD returned);
    BOOL (*Close)(HANDLE device);
};

// The real calls: \\.\Ostrel through libostrelwin32.
extern const ControlDeviceCalls g_ControlDevice;
// The calls the next cache the provider makes will use: the real ones, or a
// test's.
extern const ControlDeviceCalls* g_pControlDevice;

// Opens \\.\Ostrel for reading and writing, shared both ways, open existing.
HANDLE OpenControlDevice();

// Leading blanks, an optional sign, then decimal digits up to the first
// other character; no digits give 0.  Values beyond 32 bits saturate.
LONG ParseLeadingNumber(const char* text);
LONG ParseLeadingNumber(const WCHAR* text);

// The path index an instance's key Name holds, read through the Name handle
// into 40 bytes and converted as ParseLeadingNumber does.  The read's failure
// is returned.
HRESULT ReadPathIndex(IWbemObjectAccess* pInstance, LONG* index);

// Writes index as the key Name ("%i", UTF-16 with its zero) through the Name
// handle.
HRESULT WritePathKey(IWbemObjectAccess* pInstance, LONG index);

// Reads the device number from the device file: its first line, at most 9
// characters.  The file is opened without following a link and without
// writing; a missing one is created empty (mode 0644) when its folder
// exists.  0 when it cannot be opened, is not a regular file or is empty.
LONG ReadDeviceFile();

// A manual-reset event: a mutex, a condition and a flag.
class CManualEvent {
public:
    void Set();
    bool IsSet();
    // True when set within ms milliseconds.
    bool Wait(DWORD ms);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false; // guarded by m_lock
};

// One path's six counters.  The accessors do not lock: the caller holds the
// slot's lock across all six.
class CPathCounterSlot {
public:
    CPathCounterSlot();
    virtual ~CPathCounterSlot();
    CPathCounterSlot(const CPathCounterSlot&) = delete;
    CPathCounterSlot& operator=(const CPathCounterSlot&) = delete;

    // Enters the slot's lock when on, leaves it when not.
    void LockSlot(bool on);
    // WBEM_E_FAILED for an index outside 0 to 5, nothing changed.
    HRESULT SetCounter(int index, ULONGLONG value);
    HRESULT GetCounter(int index, ULONGLONG* value) const;

private:
    std::mutex m_cs;
    ULONGLONG m_counters[PERF_COUNTER_COUNT]; // guarded by m_cs
};

// What the cache and its collector thread own together: a thread that does
// not end within the stop wait is left to finish and keeps these alive.
struct CollectorShared {
    explicit CollectorShared(const ControlDeviceCalls* calls) : device(calls) {}
    const ControlDeviceCalls* const device;
    CPathCounterSlot slots[PERF_MAX_PATHS];
    CManualEvent stop;   // set by the cache's destructor
    CManualEvent copied; // set by the thread after its first copy of a path, or as it ends
    CManualEvent ended;  // set by the thread as it ends
};

class CPathCounterCache {
public:
    explicit CPathCounterCache(const ControlDeviceCalls* device = &g_ControlDevice);
    // Stops the collector: signals it and waits at most the stop wait.
    virtual ~CPathCounterCache();
    CPathCounterCache(const CPathCounterCache&) = delete;
    CPathCounterCache& operator=(const CPathCounterCache&) = delete;

    // The six property handles from the class, then the collector thread and
    // the path count.  The handles' failure is returned; WBEM_E_FAILED when
    // the thread cannot start.
    HRESULT StartCollector(IWbemClassObject* pClass);
    // The six counters' property handles, in table order.
    HRESULT GetPropertyHandles(IWbemClassObject* pClass);
    // Starts the collector thread and reads the path count (StartCollector
    // after the handles); when the driver answered with paths, waits a
    // moment for the first copy.  False when the thread cannot start.
    bool StartPolling();
    // Reads the device number and the disk's path count; true when the driver
    // answered.  The path count is kept when the device cannot be opened and
    // is 8 when the driver refuses.
    bool QueryPathCount();
    // Writes the six counters of the slot the instance's Name names.
    // WBEM_E_NOT_FOUND, nothing written, for a Name outside the slots.
    HRESULT FillInstance(IWbemObjectAccess* pInstance);

    CPathCounterSlot& Slot(int index) { return m_shared->slots[index]; }
    // What the collector writes, for a test to watch outlive the cache.
    std::weak_ptr<CollectorShared> Shared() const { return m_shared; }
    // Shortens the destructor's wait (tests).
    void SetStopWait(DWORD ms) { m_stopWaitMs = ms; }

private:
    static void CollectorLoop(const std::shared_ptr<CollectorShared>& shared);

    LONG m_handles[PERF_COUNTER_COUNT] = {};
    std::shared_ptr<CollectorShared> m_shared;
    std::thread m_thread;
    DWORD m_stopWaitMs = PERF_STOP_WAIT_MS;
};

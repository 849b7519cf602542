// The counter cache and its collector thread: see PathCounterCache.h.
#include "PathCounterCache.h"

#include <ddioctl.h>
#include <drivepath.h>
#include <wbemcli.h>

#include <chrono>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The position of a name is its counter index everywhere: GetPropertyHandles stores handles in
// this order, CollectorLoop fills slots by the same numbers and FillInstance pairs the two.
// Reordering one without the others publishes values under the wrong property.
const WCHAR* const g_PerfPropertyNames[PERF_COUNTER_COUNT] = {
    u"ReadCount", u"WriteCount", u"ReadsPerSec", u"WritesPerSec", u"QueueDepth", u"PendingServiceTime",
};

const char g_DeviceFileName[] = "C:/Program Files/Korval/OstrelDSM/device.txt";

// Written by QueryPathCount on the starting thread and read by the collector on each pass, hence
// atomic.
std::atomic<LONG> g_lDeviceNumber{0};
std::atomic<LONG> g_lPathCount{0};
std::atomic<LONG> g_lNameHandle{0};
// Counts detached collectors too, since a thread lowers it only after its loop has returned.
std::atomic<LONG> g_lCollectorThreads{0};

namespace {

// One buffer serves as both input and output, so the request fields the caller filled in are
// overwritten by the reply.
BOOL Win32Control(HANDLE device, DWORD code, LPVOID buffer, DWORD length, LPDWORD returned) {
    return DeviceIoControl(device, code, buffer, length, buffer, length, returned, nullptr);
}

BOOL Win32Close(HANDLE device) {
    return CloseHandle(device);
}

// Shared by the device file and the Name key, which arrive as bytes and as
// UTF-16.
template <typename Char> LONG ParseNumber(const Char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // The bound is one above INT_MAX so that the most negative value stays reachable.
        // "3000000000" sticks at 2147483648, which ends as 2147483647, while "-3000000000" ends as
        // -2147483648.
        if (value > static_cast<long long>(INT_MAX) + 1) // saturated; no overflow of the sum
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<LONG>(value);
}

// The first line of the device file, at most 9 characters; "" when none.
bool ReadFirstLine(char (&line)[10]) {
    char path[PATH_MAX];
    const DWORD length = MapDrivePathA(g_DeviceFileName, sizeof(path), path);
    if (length == 0 || length >= sizeof(path))
        return false;
    // Read only; a link in the file's place is refused rather than followed,
    // and a planted FIFO neither blocks the open nor is read.
    const int fd = ::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat status {};
    // The check is made on the open descriptor rather than the path, so it describes the very file
    // that is read next.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose closes both; until then each
    // failure path must close fd itself.
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    return read;
}

} // namespace

const ControlDeviceCalls g_ControlDevice = {OpenControlDevice, Win32Control, Win32Close};
const ControlDeviceCalls* g_pControlDevice = &g_ControlDevice;

HANDLE OpenControlDevice() {
    return CreateFileA(DD_WIN32_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

LONG ParseLeadingNumber(const char* text) {
    return ParseNumber(text);
}

LONG ParseLeadingNumber(const WCHAR* text) {
    return ParseNumber(text);
}

// Returns 0 when no line can be read, which callers cannot tell from a file that holds 0.
LONG ReadDeviceFile() {
    char line[10] = {};
    return ReadFirstLine(line) ? ParseLeadingNumber(line) : 0;
}

// --- CManualEvent ---------------------------------------------------------------------------------------

void CManualEvent::Set() {
    {
        // The flag changes under the lock so that a waiter cannot test it, miss the notification
        // and then sleep on.
        std::lock_guard<std::mutex> guard(m_lock);
        m_set = true;
    }
    m_changed.notify_all();
}

bool CManualEvent::IsSet() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_set;
}

// Returns true at once if the event is already set, and false only when the time runs out with it
// still unset. The predicate absorbs spurious wakeups.
bool CManualEvent::Wait(DWORD ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_set; });
}

// --- CPathCounterSlot -----------------------------------------------------------------------------------

CPathCounterSlot::CPathCounterSlot() : m_counters{} {}

CPathCounterSlot::~CPathCounterSlot() = default;

// SetCounter and GetCounter take no lock themselves; callers hold this one around a whole group of
// counters and must pair each true with a false.
void CPathCounterSlot::LockSlot(bool on) {
    if (on)
        m_cs.lock();
    else
        m_cs.unlock();
}

HRESULT CPathCounterSlot::SetCounter(int index, ULONGLONG value) {
    if (index < 0 || index >= PERF_COUNTER_COUNT)
        return WBEM_E_FAILED;
    m_counters[index] = value;
    return S_OK;
}

HRESULT CPathCounterSlot::GetCounter(int index, ULONGLONG* value) const {
    if (index < 0 || index >= PERF_COUNTER_COUNT || value == nullptr)
        return WBEM_E_FAILED;
    *value = m_counters[index];
    return S_OK;
}

// --- CPathCounterCache ----------------------------------------------------------------------------------

CPathCounterCache::CPathCounterCache(const ControlDeviceCalls* device)
    : m_shared(std::make_shared<CollectorShared>(device)) {}

// Asks the collector to stop and waits a bounded time, because a device request in progress cannot
// be interrupted from here. The thread must be joined or detached either way, or destroying
// m_thread would terminate the process.
CPathCounterCache::~CPathCounterCache() {
    if (!m_thread.joinable())
        return;
    m_shared->stop.Set();
    if (m_shared->ended.Wait(m_stopWaitMs))
        m_thread.join();
    else
        m_thread.detach(); // it holds the slots until it ends
}

// Handles come first because FillInstance needs them, and a class that lacks a property then
// starts no thread.
HRESULT CPathCounterCache::StartCollector(IWbemClassObject* pClass) {
    const HRESULT hr = GetPropertyHandles(pClass);
    if (FAILED(hr))
        return hr;
    return StartPolling() ? S_OK : WBEM_E_FAILED;
}

HRESULT CPathCounterCache::GetPropertyHandles(IWbemClassObject* pClass) {
    if (pClass == nullptr)
        return WBEM_E_FAILED;
    IWbemObjectAccess* access = nullptr;
    HRESULT hr = pClass->QueryInterface(IID_IWbemObjectAccess, reinterpret_cast<void**>(&access));
    if (FAILED(hr))
        return hr;
    for (int i = 0; i < PERF_COUNTER_COUNT; ++i) {
        long handle = 0;
        hr = access->GetPropertyHandle(g_PerfPropertyNames[i], nullptr, &handle);
        if (FAILED(hr))
            break;
        m_handles[i] = static_cast<LONG>(handle);
    }
    access->Release();
    return FAILED(hr) ? hr : S_OK;
}

// Writes the index as UTF-16 decimal text, terminator included: index 12 becomes "12" and is
// written as (2 + 1) * 2 = 6 bytes. g_lNameHandle must already hold the key's handle.
HRESULT WritePathKey(IWbemObjectAccess* pInstance, LONG index) {
    char text[20];
    const int characters = std::snprintf(text, sizeof(text), "%i", static_cast<int>(index));
    WCHAR name[20] = {}; // 40 bytes
    for (int i = 0; i < characters; ++i)
        name[i] = static_cast<WCHAR>(text[i]);
    return pInstance->WritePropertyValue(g_lNameHandle.load(), (characters + 1) * sizeof(WCHAR),
                                         reinterpret_cast<const BYTE*>(name));
}

HRESULT ReadPathIndex(IWbemObjectAccess* pInstance, LONG* index) {
    WCHAR name[20] = {}; // 40 bytes
    long bytes = 0;
    const HRESULT read = pInstance->ReadPropertyValue(g_lNameHandle.load(), sizeof(name), &bytes,
                                                      reinterpret_cast<BYTE*>(name));
    if (FAILED(read))
        return read;
    name[19] = 0; // whatever the object wrote, the text ends inside the buffer
    *index = ParseLeadingNumber(name);
    return S_OK;
}

HRESULT CPathCounterCache::FillInstance(IWbemObjectAccess* pInstance) {
    if (pInstance == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    LONG index = 0;
    const HRESULT read = ReadPathIndex(pInstance, &index);
    if (FAILED(read))
        return read;
    if (index < 0 || index >= PERF_MAX_PATHS)
        return WBEM_E_NOT_FOUND; // names no slot
    CPathCounterSlot& slot = m_shared->slots[index];
    HRESULT hr = S_OK;
    // Held across all the writes so that an instance never mixes counters from two polls. A failed
    // write leaves the loop by break, so the unlock below still runs.
    slot.LockSlot(true);
    for (int i = 0; i < PERF_COUNTER_COUNT; ++i) {
        ULONGLONG value = 0;
        slot.GetCounter(i, &value);
        hr = pInstance->WriteQWORD(m_handles[i], value);
        if (FAILED(hr))
            break;
    }
    slot.LockSlot(false);
    return hr;
}

bool CPathCounterCache::StartPolling() {
    if (m_thread.joinable())
        return true;
    // Raised before the thread exists so that its own decrement cannot come first; the catch takes
    // it back if creation fails.
    g_lCollectorThreads.fetch_add(1);
    try {
        // The lambda captures its own shared_ptr and not this, so a detached collector can outlive
        // the cache.
        m_thread = std::thread([shared = m_shared] {
            CollectorLoop(shared);
            g_lCollectorThreads.fetch_sub(1);
        });
    } catch (const std::system_error&) {
        g_lCollectorThreads.fetch_sub(1);
        return false;
    }
    // Waits only if paths are expected, since a pass over zero paths does not signal copied. A
    // timeout is not an error: the slots simply have no values yet.
    if (QueryPathCount() && g_lPathCount.load() > 0)
        m_shared->copied.Wait(PERF_FIRST_COPY_WAIT_MS);
    return true;
}

bool CPathCounterCache::QueryPathCount() {
    g_lDeviceNumber.store(0);
    DD_DEVICE_STATE state;
    std::memset(&state, 0, sizeof(state));
    const LONG device = ReadDeviceFile();
    g_lDeviceNumber.store(device);
    state.device_number = device;

    const ControlDeviceCalls& calls = *m_shared->device;
    HANDLE control = calls.Open();
    if (control == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    const BOOL answered = calls.Control(control, DD_IOC_GET_DEVICE_STATE, &state, sizeof(state), &returned);
    calls.Close(control);
    if (!answered) {
        g_lPathCount.store(8); // what the paths of a disk usually number
        return false;
    }
    // The count bounds the loop over the slots, so the driver's answer is forced into 0 to
    // PERF_MAX_PATHS before it is published.
    LONG count = state.path_count;
    if (count > PERF_MAX_PATHS)
        count = PERF_MAX_PATHS;
    if (count < 0)
        count = 0;
    g_lPathCount.store(count);
    return true;
}

void CPathCounterCache::CollectorLoop(const std::shared_ptr<CollectorShared>& shared) {
    const ControlDeviceCalls& calls = *shared->device;
    HANDLE control = calls.Open();
    if (control == INVALID_HANDLE_VALUE) {
        // Both events are set on this early exit too, or StartPolling and the destructor would sit
        // out their full waits.
        shared->copied.Set();
        shared->ended.Set();
        return;
    }
    while (!shared->stop.IsSet()) {
        DD_PERF_COUNTERS counters;
        std::memset(&counters, 0, sizeof(counters));
        counters.device_number = g_lDeviceNumber.load();
        DWORD returned = 0;
        // A failed request ends the collector for good; the slots keep the values of the last
        // successful pass.
        if (!calls.Control(control, DD_IOC_GET_PERF_COUNTERS, &counters, sizeof(counters), &returned))
            break;
        // Reloaded on each pass, so a count stored after the thread started takes effect at the
        // next poll.
        LONG count = g_lPathCount.load();
        if (count > PERF_MAX_PATHS)
            count = PERF_MAX_PATHS;
        for (LONG i = 0; i < count; ++i) {
            const DD_PATH_PERF& perf = counters.path[i];
            CPathCounterSlot& slot = shared->slots[i];
            // Locked per path, so a reader of one slot waits for six stores at most and never for
            // the device request.
            slot.LockSlot(true);
            slot.SetCounter(0, perf.reads);
            slot.SetCounter(1, perf.writes);
            slot.SetCounter(2, perf.read_bytes_per_sec);
            slot.SetCounter(3, perf.write_bytes_per_sec);
            slot.SetCounter(4, perf.outstanding);
            slot.SetCounter(5, perf.start_time_sum);
            slot.LockSlot(false);
        }
        if (count > 0)
            shared->copied.Set();
        // A stop ends the pause at once.
        shared->stop.Wait(PERF_POLL_MS);
    }
    calls.Close(control);
    shared->copied.Set();
    // Set last, after the handle is closed, so that the destructor's join has almost nothing left
    // to wait for.
    shared->ended.Set();
}

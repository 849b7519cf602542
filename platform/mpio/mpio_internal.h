// What the MPIO stand-in's sources share.  Lock rule: `mu` guards every
// record below and is never held across a call into the module, the I/O
// manager or the port, so the module may call back into MPIO from anywhere.
// The request road of a disk takes `mu` shared together with the disk's own
// `road` lock (RoadLock), so the roads of different disks do not meet; every
// other section takes `mu` whole, which keeps every road out.  What roads of
// different disks share has its own guard (the journal, the SRB table) or is
// atomic; nothing on the road writes memory that every request writes.
// `pnpMu` serialises the device work that runs alone (removal, recovery
// polls, unload) at PASSIVE_LEVEL; arrivals of different devices run at once
// on the arrival threads, as the PnP manager starts devices from several
// threads, and device work that runs alone waits for them (ArrivalPool).
#pragma once

#include "simmpio.h"

#include <ntddstor.h>
#include <simkernel.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace simmpio {

struct Disk;

// One DSM identifier: a path device the module claimed.  On lines of its
// own, as its disk's requests count on it (outstanding).
struct alignas(64) PathEntry {
    simport::PathDeviceInfo info;
    PDEVICE_OBJECT filter = nullptr; // MPIO's per-path device on info.device
    PVOID dsmId = nullptr;
    PVOID pathId = nullptr;
    PCONTROLLER_INFO controller = nullptr; // the module's record; MPIO frees it
    Disk* disk = nullptr;
    bool failed = false;
    bool removing = false;
    uint64_t outstanding = 0;
    KEVENT drained; // set when removing and nothing is outstanding
};

// MPIO's lock (Impl::mu).  Every request takes it shared several times,
// from every thread at once; a single reader-writer lock would move its one
// cache line between all of them.  A reader takes one of kShards
// reader-writer locks, always the same one for a given thread (so a nested
// shared hold lands on the lock it already holds); a writer takes them all,
// in index order.
class SpreadSharedMutex {
public:
    void lock() {
        for (Shard& s : shards_)
            s.mu.lock();
    }
    void unlock() {
        for (size_t i = kShards; i-- > 0;)
            shards_[i].mu.unlock();
    }
    void lock_shared() { Mine().lock_shared(); }
    void unlock_shared() { Mine().unlock_shared(); }

private:
    static constexpr size_t kShards = 16;
    struct alignas(64) Shard {
        std::shared_mutex mu;
    };
    std::shared_mutex& Mine() {
        static std::atomic<size_t> nextThread{0};
        thread_local size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % kShards;
        return shards_[index].mu;
    }
    Shard shards_[kShards];
};

// A request of a pseudo-disk, from its arrival until it completes.
enum class RequestState { New, Sent, WaitingRetry, Cancelled };
struct Request {
    PIRP irp = nullptr;
    PSCSI_REQUEST_BLOCK srb = nullptr;
    Disk* disk = nullptr;
    PathEntry* path = nullptr; // while Sent: the path it is on (kept by its outstanding count)
    PVOID lastDsmId = nullptr; // of the path it went down last
    PVOID lastPathId = nullptr;
    DSM_COMPLETION_INFO completion{};
    // Set once, after `completion`: DsmGetContextFromSrb reads both without the disk's lock.
    std::atomic<bool> completionSet{false};
    bool broadcast = false; // DSM_BROADCAST rather than DSM_WILL_HANDLE
    ULONG retries = 0;
    LONGLONG noPathSinceMs = -1; // when the module first found no path for it (interrupt time)
    uint64_t removalsAtIds = 0;  // its disk's removalsBegun when `ids` were taken
    RequestState state = RequestState::New;
    ULONG dataTransferLength = 0; // as the requester sent it; restored for every attempt
    UCHAR senseInfoBufferLength = 0;
    std::vector<uint8_t> ids; // the DSM_IDS handed to the module
    KTIMER timer;
    KDPC dpc;
    RequestJournal journal; // kept when Options::journalRequests is not 0
    // Links of the disk's live requests and of the SRB table's chain.
    Request* diskPrev = nullptr;
    Request* diskNext = nullptr;
    Request* srbNext = nullptr;
};

// The live requests of a disk, linked through the requests themselves: an
// arrival and an end allocate nothing.  In no particular order.
class RequestList {
public:
    void insert(Request* r) {
        r->diskPrev = nullptr;
        r->diskNext = head_;
        if (head_ != nullptr)
            head_->diskPrev = r;
        head_ = r;
    }
    void erase(Request* r) {
        (r->diskPrev != nullptr ? r->diskPrev->diskNext : head_) = r->diskNext;
        if (r->diskNext != nullptr)
            r->diskNext->diskPrev = r->diskPrev;
        r->diskPrev = r->diskNext = nullptr;
    }
    bool empty() const { return head_ == nullptr; }

    struct iterator {
        Request* r;
        Request* operator*() const { return r; }
        iterator& operator++() {
            r = r->diskNext;
            return *this;
        }
        bool operator!=(const iterator& other) const { return r != other.r; }
    };
    iterator begin() const { return {head_}; }
    iterator end() const { return {nullptr}; }

private:
    Request* head_ = nullptr;
};

// On lines of its own: only the disk's requests write it.
struct alignas(64) Disk {
    std::mutex road; // with Impl::mu shared: the fields the request road changes (RoadLock)
    ULONG number = 0;
    bool numbered = false;
    std::string serial;
    PDEVICE_OBJECT pseudo = nullptr;
    PDEVICE_OBJECT classDevice = nullptr;
    std::u16string className, linkName;
    UNICODE_STRING interfaceLink{}; // from IoRegisterDeviceInterface
    std::vector<PathEntry*> paths;  // the DSM ids not yet removed, in arrival order
    // Removals of the disk's paths begun so far (changed under mu whole): a
    // path the module named that has begun to leave since the request's
    // identifiers were taken is told from one the module was never offered.
    uint64_t removalsBegun = 0;
    bool gone = false;
    bool throttled = false;
    ULONG throttles = 0, resumes = 0;
    std::deque<Request*> held; // arrived (or came up for a retry) while throttled, oldest first
    bool releasing = false;    // MPIO's thread is sending the held requests on; new ones queue behind
    KEVENT releaseIdle;        // set while not releasing: the disk's removal waits for it
    RequestList requests;      // every live request of the disk
    KEVENT idle;               // set when gone and no request is live
    // The journal's numbers of the disk's requests (when it is kept): arrivals
    // from 1, and the sequence of their events (see Note).
    uint64_t lastSerial = 0;
    uint64_t lastSequence = 0;
    // The disk class: what READ CAPACITY answered (learned at the first
    // block request or size query), and the block requests under way, which
    // the disk's removal waits for (classIdle, set once the disk is gone and
    // none is left, as idle is for the pseudo-disk's requests).
    bool capacityKnown = false;
    ULONG blockSize = 0;
    ULONGLONG blockCount = 0;
    ULONG classActive = 0;
    KEVENT classIdle;
    // Set once the arrival that made the disk has tried to create its devices
    // (showFailed when it could not); paths that joined meanwhile wait for it.
    KEVENT shown;
    bool showFailed = false;
    // The storage properties the disk class answers itself, asked of the
    // disk's first path when the disk was made and kept for its life.  Fixed
    // before the disk is shown, so read without the road lock.
    std::vector<std::pair<STORAGE_PROPERTY_ID, std::vector<uint8_t>>> descriptors;
};

// Kinds of MPIO's devices, first field of their extensions.
enum DeviceKind : ULONG {
    kControl = 0x4F43504D,
    kPath = 0x4150504D,
    kPseudo = 0x5350504D,
    kClass = 0x4C43504D
};
struct DeviceExtension {
    ULONG kind;
    PathEntry* path;      // kPath
    Disk* disk;           // kPseudo, kClass; NULL once the disk is gone
    PDEVICE_OBJECT lower; // kPath, kClass: the device below
    ULONG diskNumber;     // kClass
    // kPath: IRPs that went down the device, of which IRP_MJ_SCSI (through
    // std::atomic_ref).  Kept with the device, which lives as long as anyone
    // may send to it, so counting takes no lock.
    uint64_t requests;
    uint64_t scsiRequests;
    // Whatever lies after the device stays off the counters' cache line.
    UCHAR pad[64 - 2 * sizeof(uint64_t)];
};

struct WorkItem {
    enum Kind { Arrival, Poll, VerifyAll, Handle, Release, ClassIo } kind;
    simport::PathDeviceInfo info{};
    Request* request = nullptr;
    Disk* disk = nullptr; // Release: the disk whose held requests go on
    PIRP irp = nullptr;   // ClassIo: a block request of the disk class that arrived above PASSIVE_LEVEL
    PDEVICE_OBJECT device = nullptr;
    KEVENT* done = nullptr;
};

struct Mpio::Impl {
    simport::ScsiPort& port;
    Options options;

    PDRIVER_OBJECT mpioDriver = nullptr;
    PDRIVER_OBJECT classDriver = nullptr;
    PDEVICE_OBJECT control = nullptr;
    bool running = false;

    // MPIO's two system threads: device work (arrivals, polls; under pnpMu),
    // and requests the module handles itself that arrived above PASSIVE_LEVEL
    // (never under pnpMu, so a removal waiting for a disk's requests under
    // pnpMu cannot wait for itself).  Queues guarded by mu.
    struct Worker {
        PKTHREAD thread = nullptr;
        KEVENT wake;
        std::deque<WorkItem> work;
        bool busy = false;
    };
    Worker devices, requests;
    // Block requests of the disk class that arrived above PASSIVE_LEVEL: they
    // wait for each SRB they send, so they never share a thread with
    // MPIO's own work.
    Worker classIo;
    std::deque<WorkItem>& work = devices.work;
    bool stopping = false;
    bool pollQueued = false;

    // The recovery poller, and the verification of every path.
    KTIMER pollTimer;
    KDPC pollDpc;
    KTIMER verifyTimer;
    KDPC verifyDpc;
    bool verifyQueued = false;

    std::mutex pnpMu;
    mutable SpreadSharedMutex mu;

    // Arrivals (mpio_pnp.cpp): kArrivalThreads threads take them from one
    // queue.  Fields guarded by mu; every wait is a kernel wait.
    static constexpr size_t kArrivalThreads = 32;
    struct ArrivalPool {
        PKTHREAD threads[kArrivalThreads] = {};
        KEVENT wake; // synchronization: one thread takes the next arrival
        std::deque<WorkItem> work;
        ULONG running = 0; // arrivals under way
        bool held = false; // device work that runs alone holds new ones back
        KEVENT idle;       // notification: set while running is 0
        KEVENT claim;      // synchronization, signaled: one arrival at a time finds or makes its disk
        // Arrivals claim in the order they were taken (turns), so disks are made in arrival order.
        uint64_t nextTurn = 0, turn = 0;
        std::map<uint64_t, KEVENT*> waitingTurns;
    } arrivals;

    // The module.
    bool loading = false;
    bool registered = false;
    Registration registration;
    PDRIVER_OBJECT dsmDriver = nullptr;
    ULONG undone = 0;
    std::string baselineIo;
    std::vector<simk::TagUsage> baselinePool;
    size_t baselineThreads = 0;

    std::vector<Disk*> disks;
    std::vector<simstor::PathId> unclaimed;
    std::set<ULONG> diskNumbers;
    // The live requests by SRB, split by SRB address; a request's completion
    // context is published (completionSet) after it is written, so
    // DsmGetContextFromSrb needs no disk.  Each shard is a hash table chained
    // through the requests (Request::srbNext): an insertion allocates nothing
    // unless the table grows.
    struct alignas(64) SrbShard {
        std::mutex mu;
        std::vector<Request*> buckets; // a power of two, or empty
        size_t count = 0;
        Request** Bucket(PSCSI_REQUEST_BLOCK srb) {
            return &buckets[(((uintptr_t)srb / 8) * 0x9E3779B97F4A7C15ULL >> 32) & (buckets.size() - 1)];
        }
        void Insert(Request* r);
        void Erase(Request* r);
        Request* Find(PSCSI_REQUEST_BLOCK srb); // the newest request of the SRB
    };
    static constexpr size_t kSrbShards = 64;
    SrbShard srbShards[kSrbShards];
    SrbShard& ShardOf(PSCSI_REQUEST_BLOCK srb) {
        return srbShards[(((uintptr_t)srb / 8) * 0x9E3779B97F4A7C15ULL) >> 58];
    }

    // The request journal: requests that ended, split by disk number so the
    // roads of different disks append under different locks.  Each shard
    // keeps at most Options::journalRequests, oldest first; Mpio::Journal
    // merges them by the sequence of their last (Completed) event and keeps
    // the newest Options::journalRequests.  The sequences are the disks' own
    // (Note); the clock they follow at each end makes those of different
    // disks compare.
    const std::chrono::steady_clock::time_point journalEpoch = std::chrono::steady_clock::now();
    // A shard's journals are a ring whose room grows until the limit and
    // then stays: a request that ends on a full shard takes the place of the
    // oldest, and that one's events make room for the thread's next request,
    // so ending allocates nothing.
    struct alignas(64) JournalShard {
        std::mutex mu;
        std::vector<RequestJournal> ring;
        size_t first = 0; // the oldest
        size_t count = 0;
        // Keeps `ended`, which comes back empty with the room of a dropped journal's events.
        void Add(RequestJournal& ended, size_t limit);
        template <class F> void ForEach(F f) const {
            for (size_t i = 0; i < count; ++i)
                f(ring[(first + i) % ring.size()]);
        }
        void Clear() { first = count = 0; }
    };
    static constexpr size_t kJournalShards = 16;
    JournalShard journalShards[kJournalShards];

    NTSTATUS scsiAddressFailure = STATUS_SUCCESS;
    ULONG scsiAddressFailures = 0;

    explicit Impl(simport::ScsiPort& p, Options o) : port(p), options(std::move(o)) {}

    const DSM_INIT_DATA& dsm() const { return registration.init; }
    PVOID dsmContext() const { return registration.init.DsmContext; }

    // mpio_control.cpp
    void Queue(const WorkItem& item);
    void RunAndWait(WorkItem::Kind kind); // queued on MPIO's thread, waited for
    void ThreadMain(Worker& worker);
    NTSTATUS StartWorker(Worker& worker);
    void StopWorker(Worker& worker);

    // mpio_pnp.cpp
    NTSTATUS StartArrivals();
    void StopArrivals(); // stopping is set
    void ArrivalThreadMain();
    void HoldArrivals();    // under pnpMu: waits until no arrival is under way, and holds new ones back
    void ReleaseArrivals(); // lets them go on
    void OnPathEvent(simport::PathEvent event, const simport::PathDeviceInfo& info);
    void Arrive(const simport::PathDeviceInfo& info, uint64_t turn);
    void WaitTurn(uint64_t turn);
    void PassTurn();
    PathEntry* Attach(const simport::PathDeviceInfo& info, PVOID dsmId, Disk* disk, bool newDisk);
    void RemoveEntry(PathEntry* entry);
    void Poll();
    void VerifyAllPaths();
    void VerifyPaths(bool failedOnly);
    void VerifyEntry(PathEntry* entry, bool wasFailed);
    NTSTATUS CreateDiskDevices(Disk* disk);
    void RemoveDisk(Disk* disk);
    PathEntry* FindEntryLocked(PVOID dsmId) const;

    // mpio_disk.cpp
    NTSTATUS DispatchPseudo(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS DispatchClass(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS DispatchPath(PDEVICE_OBJECT device, PIRP irp);
    void Dispatch(Request* r, bool released = false, bool ready = false);
    void TakeIds(Request* r);
    static bool Offered(const Disk* disk); // a path whose removal has not begun is left
    void Release(Disk* disk);
    void Note(Request* r, const JournalEvent& event); // under the disk's road lock, or mu whole
    NTSTATUS ClassBlockIo(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS ClassTransfer(DeviceExtension* ext, PIRP irp);
    NTSTATUS ClassCapacity(DeviceExtension* ext, Disk** disk);
    bool ClassQueryProperty(DeviceExtension* ext, PIRP irp, NTSTATUS* status);
    NTSTATUS ClassSrb(PDEVICE_OBJECT lower, UCHAR* cdb, UCHAR cdbLength, PVOID data, ULONG length, bool write,
                      ULONG* moved);
    NTSTATUS ClassIoctl(DeviceExtension* ext, PIRP irp);
    NTSTATUS ClassPersistentReserve(DeviceExtension* ext, PIRP irp);
    void Handle(Request* r); // DSM_WILL_HANDLE at PASSIVE_LEVEL
    void Finish(Request* r, NTSTATUS status, bool keepInformation);
    void CancelRetries(Disk* disk);
    void MarkSent(Request* r, PathEntry* path, bool setCompletion);
    void Send(Request* r, PathEntry* path);
    NTSTATUS Completed(Request* r);
    bool HoldForPath(Request* r);
    void Done(Request* r, PathEntry* leaving = nullptr);
    Disk* NewDisk();
};

static_assert(Mpio::Impl::kSrbShards == 64, "ShardOf takes the top six bits of the hash");

// A section of one disk's request road: MPIO's lock shared, then the disk's.
class RoadLock {
public:
    RoadLock(const Mpio::Impl& m, Disk* disk) : shared_(m.mu), road_(disk->road) {}

private:
    std::shared_lock<SpreadSharedMutex> shared_;
    std::lock_guard<std::mutex> road_;
};

// Device work that runs alone: pnpMu, and no arrival under way.
class DeviceWorkAlone {
public:
    explicit DeviceWorkAlone(Mpio::Impl& m) : m_(m), pnp_(m.pnpMu) { m_.HoldArrivals(); }
    ~DeviceWorkAlone() { m_.ReleaseArrivals(); }
    DeviceWorkAlone(const DeviceWorkAlone&) = delete;
    DeviceWorkAlone& operator=(const DeviceWorkAlone&) = delete;

private:
    Mpio::Impl& m_;
    std::lock_guard<std::mutex> pnp_;
};

extern Mpio::Impl* g_mpio;

UNICODE_STRING Counted(const std::u16string& text);
// Completes an IRP MPIO owns at its current location.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
// Opening and closing MPIO's devices always succeeds: nothing is kept per open.
bool IsOpenOrClose(UCHAR majorFunction);
std::string Narrow(const std::u16string& text);

NTSTATUS MpioDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatch(PDEVICE_OBJECT device, PIRP irp);

} // namespace simmpio

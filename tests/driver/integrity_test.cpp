// Data integrity on the request road while the fabric misbehaves: the driver
// loaded under the MPIO stand-in on the default storage, every Korval LUN a
// multipath disk of four paths (one through each of the local host's four
// links), the port completing asynchronously from its DPC.
//
// Batches of READ(10) and WRITE(10) go to every disk at once.  A write
// stamps each block with its disk, its address and a generation; a read
// checks every block against the last generation written there (zeros for a
// block never written).  Between and inside batches links go down and come
// back (now and then a whole HBA), seeded, never every link at once, and the
// virtual clock moves on so MPIO's poller verifies what returned.
//
// At the end: no request failed, no read was corrupt, every request was
// completed exactly once, and every counter a request raises is back at
// zero (paths, failover groups, adapters, disks, MPIO's own books, the
// completion contexts).
#include "mpio_fixture.h"

#include <scsi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "kernel_support.h"
#include "road_fixture.h"
#include "topology.h"

namespace {

using driver_test::MpioMachineTest;

// Verified I/Os of a run; INTEGRITY_IOS in the environment asks for another
// count.
constexpr size_t kDefaultIos = 100000;
constexpr ULONG kBlock = 512;
constexpr ULONG kChunkBlocks = 8; // an I/O covers 1 to 8 blocks at the start of a chunk
constexpr ULONG kChunks = 256;    // chunks per disk in play
constexpr ULONG kPerDiskBatch = 6;
constexpr ULONGLONG kMagic = 0x4F5354524C494E54ull;

size_t IoCount() {
    const char* text = std::getenv("INTEGRITY_IOS");
    if (text == nullptr)
        return kDefaultIos;
    return std::max<size_t>(1, std::strtoull(text, nullptr, 10));
}

// One block's contents for (disk, LBA, generation).
void Stamp(UCHAR* block, ULONG disk, ULONG lba, ULONGLONG generation) {
    std::memcpy(block, &kMagic, 8);
    std::memcpy(block + 8, &disk, 4);
    std::memcpy(block + 12, &lba, 4);
    std::memcpy(block + 16, &generation, 8);
    ULONGLONG x = (generation * 0x9E3779B97F4A7C15ull) ^ ((ULONGLONG)disk << 40) ^ lba;
    for (ULONG i = 24; i < kBlock; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        block[i] = (UCHAR)x;
    }
}

// One READ(10) or WRITE(10) of a batch, and what it is checked against.
struct IoRequest : ktest::SrbRequest {
    ULONG disk = 0;
    ULONG lba = 0;
    ULONG blocks = 0;
    bool write = false;
    ULONGLONG generation = 0;      // written by this request
    std::vector<ULONGLONG> expect; // per block, for a read
};

// One of the host's links (HBA to target port) to the Korval array.
struct LinkState {
    uint32_t hba = 0;
    uint32_t targetPort = 0;
    bool linkUp = true;
    int64_t upSinceMs = 0; // when it last became usable
};

// One path of a disk: its storage path, whether its device is present, and
// since when it has been usable (present, its link and HBA up).
struct RoadPath {
    simstor::PathId port = 0;
    ULONG disk = 0;
    bool present = true;
    int64_t usableSinceMs = 0;
};

class IntegrityTest : public MpioMachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        for (const simmpio::DiskView& view : mpio_->Disks()) {
            ASSERT_FALSE(view.paths.empty());
            PMPDISK disk = static_cast<PPathInfo>(view.paths[0].dsmId)->Disk;
            ASSERT_NE(nullptr, disk);
            ASSERT_EQ(4u, view.paths.size()) << view.serialNumber;
            views_.push_back(view);
            disks_.push_back(disk);
        }
        ASSERT_EQ(4u, disks_.size()) << "every Korval LUN a multipath disk";
        // The links the disks' paths use; every disk has one path on each.
        for (const simmpio::PathView& p : views_[0].paths) {
            const simstor::Path& path = storage_->path(p.portPath);
            links_.push_back({path.hba, path.targetPort, true, 0});
        }
        for (ULONG d = 0; d < views_.size(); d++) {
            for (const simmpio::PathView& p : views_[d].paths) {
                paths_.push_back({p.portPath, d, true, 0});
                const simstor::Path& path = storage_->path(p.portPath);
                ASSERT_TRUE(std::any_of(links_.begin(), links_.end(), [&](const LinkState& l) {
                    return l.hba == path.hba && l.targetPort == path.targetPort;
                }));
            }
        }
        for (const LinkState& l : links_)
            hbaUp_[l.hba] = true;
        written_.assign(disks_.size(), std::vector<ULONGLONG>(kChunks * kChunkBlocks, 0));
        for (PMPDISK disk : disks_)
            countedBefore_ += disk->Stats.total_read_io + disk->Stats.total_write_io;
        port_->SetCompletionMode(simport::CompletionMode::Asynchronous);
        storage_->ClearCommandLogs();
    }

    void TearDown() override {
        for (IoRequest* r : live_)
            r->trip.Release();
        for (IoRequest* r : live_)
            delete r;
        live_.clear();
        MpioMachineTest::TearDown();
    }

    static int64_t NowMs() { return (int64_t)(KeQueryInterruptTime() / 10000); }

    bool Usable(const LinkState& l) const { return l.linkUp && hbaUp_.at(l.hba); }

    bool Usable(const RoadPath& p) const {
        const simstor::Path& port = storage_->path(p.port);
        for (const LinkState& l : links_)
            if (l.hba == port.hba && l.targetPort == port.targetPort)
                return p.present && Usable(l);
        return false;
    }

    // True when, without the paths `going`, every disk keeps a path that has
    // been usable long enough for MPIO's poller to have verified it again.
    // A path the driver declared Dead stays out of its choice until it is
    // verified: a link back for a moment is no path yet, and losing the
    // last Open path then fails requests with "no path" by design.
    bool SettledPathsRemain(const std::vector<size_t>& going) const {
        const int64_t now = NowMs();
        for (ULONG d = 0; d < disks_.size(); d++) {
            bool kept = false;
            for (size_t i = 0; i < paths_.size() && !kept; i++)
                kept = paths_[i].disk == d && std::find(going.begin(), going.end(), i) == going.end() &&
                       Usable(paths_[i]) && now - paths_[i].usableSinceMs >= kSettledMs;
            if (!kept)
                return false;
        }
        return true;
    }

    // The paths a change would take away: those usable now that match.
    template <class Match> std::vector<size_t> Going(Match match) const {
        std::vector<size_t> going;
        for (size_t i = 0; i < paths_.size(); i++)
            if (Usable(paths_[i]) && match(paths_[i], storage_->path(paths_[i].port)))
                going.push_back(i);
        return going;
    }

    std::string LinkText() const {
        std::ostringstream out;
        for (const LinkState& l : links_)
            out << "hba" << l.hba << "-tp" << l.targetPort << (Usable(l) ? ":up " : ":down ");
        for (const RoadPath& p : paths_)
            if (!p.present)
                out << "path" << p.port << ":removed ";
        return out.str();
    }

    std::string Unclaimed() const {
        std::ostringstream out;
        for (simstor::PathId id : mpio_->Unclaimed())
            out << "path" << id << " ";
        return out.str();
    }

    static std::string Tail(const std::string& text) {
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    // The driver's path states of a disk, each with the link it goes over.
    std::string PathText(ULONG d) const {
        std::ostringstream out;
        const MPDISK* disk = disks_[d];
        const std::vector<simmpio::DiskView> views = mpio_->Disks();
        for (ULONG slot = 0; slot < disk->NextPathNumber; slot++) {
            const PathInfo* path = disk->Paths[slot];
            if (path == NULL)
                continue;
            out << "slot" << slot << ":state" << ReadNoFence(&path->PathState);
            for (const simmpio::DiskView& view : views)
                for (const simmpio::PathView& p : view.paths)
                    if (p.dsmId == path) {
                        const simstor::Path& port = storage_->path(p.portPath);
                        out << "(hba" << port.hba << "-tp" << port.targetPort << ")";
                    }
            out << " ";
        }
        return out.str();
    }

    // One random change of the fabric: a link (now and then an HBA, or with
    // `removals` one path device) goes away or comes back.
    void Flap(std::mt19937_64& rng, bool removals) {
        std::vector<bool> before;
        for (const RoadPath& p : paths_)
            before.push_back(Usable(p));
        const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
        if (removals && kind < 25) {
            const size_t i = std::uniform_int_distribution<size_t>(0, paths_.size() - 1)(rng);
            RoadPath& p = paths_[i];
            if (p.present) {
                if (!SettledPathsRemain(
                        Going([&](const RoadPath& q, const simstor::Path&) { return &q == &p; })))
                    return;
                p.present = false;
                // MPIO's arrival work may be waiting on the clock, holding
                // what the removal needs: it finishes first.
                mpio_->WaitIdle();
                ASSERT_TRUE(port_->RemovePath(p.port));
                removals_++;
            } else {
                // A device is found again over a working link only: one
                // that comes while its link is down cannot be identified.
                RoadPath arriving = p;
                arriving.present = true;
                if (!Usable(arriving))
                    return;
                p.present = true;
                simk::TakeDbgPrint();
                ASSERT_TRUE(port_->ArrivePath(p.port));
                // The device is offered to the driver again and claimed.
                mpio_->WaitIdle();
                const std::vector<simstor::PathId> unclaimed = mpio_->Unclaimed();
                if (std::find(unclaimed.begin(), unclaimed.end(), p.port) != unclaimed.end() &&
                    ++unclaimedArrivals_ <= 3)
                    ADD_FAILURE() << "path " << p.port << " of disk " << p.disk
                                  << " came back and was not claimed; paths " << PathText(p.disk)
                                  << "; links " << LinkText() << "\n--- the driver:\n"
                                  << Tail(simk::TakeDbgPrint());
            }
        } else if (kind < (removals ? 35 : 10)) {
            const uint32_t hba = links_[std::uniform_int_distribution<size_t>(0, links_.size() - 1)(rng)].hba;
            if (hbaUp_[hba]) {
                if (!SettledPathsRemain(
                        Going([&](const RoadPath&, const simstor::Path& port) { return port.hba == hba; })))
                    return;
                hbaUp_[hba] = false;
                storage_->SetHbaUp(hba, false);
                hbaFlaps_++;
            } else {
                hbaUp_[hba] = true;
                storage_->SetHbaUp(hba, true);
            }
        } else {
            LinkState& l = links_[std::uniform_int_distribution<size_t>(0, links_.size() - 1)(rng)];
            if (l.linkUp) {
                if (!SettledPathsRemain(Going([&](const RoadPath&, const simstor::Path& port) {
                        return port.hba == l.hba && port.targetPort == l.targetPort;
                    })))
                    return;
                l.linkUp = false;
                storage_->SetLinkUp(l.hba, l.targetPort, false);
                linkFlaps_++;
            } else {
                l.linkUp = true;
                storage_->SetLinkUp(l.hba, l.targetPort, true);
            }
        }
        for (size_t i = 0; i < paths_.size(); i++)
            if (!before[i] && Usable(paths_[i]))
                paths_[i].usableSinceMs = NowMs();
    }

    void Send(IoRequest* r) { ASSERT_TRUE(r->Start(views_[r->disk].diskDevice)); }

    // Waits, moving the virtual clock when every thread waits on it, until
    // every live request has completed.  False when they never will.
    bool WaitBatch() {
        return ktest::DriveClockUntil([this] {
            return std::all_of(live_.begin(), live_.end(), [](IoRequest* r) { return r->Ended(); });
        });
    }

    // Checks the finished batch, records what it wrote, frees it.
    void Retire() {
        // What the driver printed during the batch: its failover and error
        // messages, shown with the first failure.
        const std::string printed = simk::TakeDbgPrint();
        for (IoRequest* r : live_) {
            completed_++;
            EXPECT_EQ(1, r->trip.Completions()) << "request completed more than once";
            const NTSTATUS status = r->trip.Status();
            const bool ok = status == STATUS_SUCCESS && SRB_STATUS(r->srb.SrbStatus) == SRB_STATUS_SUCCESS &&
                            r->srb.DataTransferLength == r->blocks * kBlock;
            if (!ok) {
                failed_++;
                if (failed_ <= 20)
                    ADD_FAILURE() << (r->write ? "WRITE" : "READ") << " disk " << r->disk << " LBA " << r->lba
                                  << " blocks " << r->blocks << ": status 0x" << std::hex << status
                                  << " SRB status 0x" << (int)r->srb.SrbStatus << " SCSI status 0x"
                                  << (int)r->srb.ScsiStatus << " sense " << (int)(r->sense[2] & 0x0F) << "/"
                                  << (int)r->sense[12] << "/" << (int)r->sense[13] << std::dec
                                  << " transferred " << r->srb.DataTransferLength << "; links " << LinkText()
                                  << "; paths " << PathText(r->disk)
                                  << (failed_ == 1 ? "\n--- the driver during the batch:\n" + Tail(printed)
                                                   : "");
            }
            if (r->write) {
                // A failed write leaves the blocks unknown: nothing is checked there again.
                for (ULONG b = 0; b < r->blocks; b++)
                    written_[r->disk][r->lba + b] = ok ? r->generation : kUnknown;
            } else if (ok) {
                for (ULONG b = 0; b < r->blocks; b++) {
                    const ULONGLONG expect = r->expect[b];
                    if (expect == kUnknown)
                        continue;
                    UCHAR block[kBlock];
                    if (expect == 0)
                        std::memset(block, 0, sizeof block);
                    else
                        Stamp(block, r->disk, r->lba + b, expect);
                    if (std::memcmp(block, r->data.data() + b * kBlock, kBlock) != 0) {
                        corrupt_++;
                        if (corrupt_ <= 20) {
                            ULONGLONG found = 0;
                            std::memcpy(&found, r->data.data() + b * kBlock + 16, 8);
                            ADD_FAILURE() << "corrupt read: disk " << r->disk << " LBA " << r->lba + b
                                          << " expected generation " << expect << ", found " << found;
                        }
                    }
                }
            }
            r->trip.Release();
            delete r;
        }
        live_.clear();
    }

    // Builds one batch: every disk, distinct chunks, reads and writes mixed.
    void Build(std::mt19937_64& rng, size_t limit) {
        std::uniform_int_distribution<ULONG> chunkPick(0, kChunks - 1);
        std::uniform_int_distribution<ULONG> lengthPick(1, kChunkBlocks);
        std::bernoulli_distribution writePick(0.5);
        for (ULONG d = 0; d < disks_.size() && live_.size() < limit; d++) {
            std::vector<ULONG> chunks;
            while (chunks.size() < kPerDiskBatch && live_.size() + chunks.size() < limit) {
                ULONG c = chunkPick(rng);
                if (std::find(chunks.begin(), chunks.end(), c) == chunks.end())
                    chunks.push_back(c);
            }
            for (ULONG c : chunks) {
                auto* r = new IoRequest;
                r->disk = d;
                r->lba = c * kChunkBlocks;
                r->blocks = lengthPick(rng);
                r->write = writePick(rng);
                r->ReadWrite10(r->write, r->lba, (USHORT)r->blocks);
                if (r->write) {
                    r->generation = ++generation_;
                    for (ULONG b = 0; b < r->blocks; b++)
                        Stamp(r->data.data() + b * kBlock, d, r->lba + b, r->generation);
                    writes_++;
                } else {
                    for (ULONG b = 0; b < r->blocks; b++)
                        r->expect.push_back(written_[d][r->lba + b]);
                    reads_++;
                }
                live_.push_back(r);
            }
        }
    }

    static constexpr ULONGLONG kUnknown = ~0ull;
    // Two rounds of MPIO's poller (10 s each) and some.
    static constexpr int64_t kSettledMs = 25000;

    std::vector<simmpio::DiskView> views_;
    std::vector<PMPDISK> disks_;
    std::vector<LinkState> links_;
    std::vector<RoadPath> paths_;
    std::map<uint32_t, bool> hbaUp_;
    std::vector<std::vector<ULONGLONG>> written_; // generation per block, per disk
    std::vector<IoRequest*> live_;
    ULONGLONG generation_ = 0;
    ULONGLONG countedBefore_ = 0;
    size_t completed_ = 0, failed_ = 0, corrupt_ = 0, reads_ = 0, writes_ = 0;
    size_t linkFlaps_ = 0, hbaFlaps_ = 0, removals_ = 0, unclaimedArrivals_ = 0;
    // The whole run: batches, faults between and inside them, then the
    // fabric made whole and every book checked.
    void Run(bool removals) {
        // The driver's error and failover messages, for a failure's report.
        SetTraceFlags(DD_TRACE_CONSOLE | DL_IO_ERR | DL_FAILOVER_TRC | DL_ERR_TRC | DL_INFO_TRC);
        const size_t total = IoCount();
        std::mt19937_64 rng(0x5EED1u);
        std::bernoulli_distribution flapNow(0.35);
        std::bernoulli_distribution flapInside(0.25);
        std::uniform_int_distribution<int> stepMs(1, 400);
        size_t sent = 0;
        while (sent < total) {
            Build(rng, total - sent);
            const size_t half = live_.size() / 2;
            for (size_t i = 0; i < live_.size(); i++) {
                if (i == half && flapInside(rng))
                    Flap(rng, removals); // while the first half is still on its way
                ASSERT_NO_FATAL_FAILURE(Send(live_[i]));
            }
            sent += live_.size();
            if (!WaitBatch()) {
                size_t open =
                    std::count_if(live_.begin(), live_.end(), [](IoRequest* r) { return !r->Ended(); });
                std::ostringstream views;
                for (const simmpio::DiskView& v : mpio_->Disks())
                    views << v.serialNumber << " held " << v.heldRequests << " retrying "
                          << v.retryingRequests << (v.throttled ? " throttled" : "") << "; ";
                FAIL() << open << " request(s) never completed; links " << LinkText() << "; " << views.str();
            }
            Retire();
            if (failed_ > 200 || corrupt_ > 200)
                FAIL() << "giving up after " << sent << " requests";
            if (flapNow(rng))
                Flap(rng, removals);
            simk::AdvanceMs(stepMs(rng));
        }

        // Every link and HBA back, then every path device, MPIO's poller given
        // time to verify the paths again.
        for (LinkState& l : links_) {
            l.linkUp = true;
            storage_->SetLinkUp(l.hba, l.targetPort, true);
        }
        for (auto& [hba, up] : hbaUp_) {
            up = true;
            storage_->SetHbaUp(hba, true);
        }
        for (RoadPath& p : paths_)
            if (!p.present) {
                p.present = true;
                ASSERT_TRUE(port_->ArrivePath(p.port));
            }
        mpio_->WaitIdle();
        for (int round = 0; round < 4; round++) {
            simk::AdvanceMs(10000);
            mpio_->WaitIdle();
        }
        simk::Settle();

        std::printf("[ integrity ] %zu requests (%zu reads, %zu writes), %zu link, %zu HBA failures, %zu "
                    "removals, %lld virtual seconds\n",
                    completed_, reads_, writes_, linkFlaps_, hbaFlaps_, removals_,
                    (long long)(NowMs() / 1000));
        EXPECT_EQ(total, completed_);
        EXPECT_EQ(0u, failed_);
        EXPECT_EQ(0u, corrupt_);
        EXPECT_GT(linkFlaps_, 10u) << "the fabric hardly changed";
        EXPECT_GT(hbaFlaps_, 0u);
        if (removals) {
            EXPECT_GT(removals_, 10u);
        }

        // Every counter a request raised is back at zero.  The driver counts a
        // dispatch at each attempt and closes it once: an active count of zero
        // means no attempt was closed twice or left open.  Attempts are at
        // least the requests; the rest are retries on another path.
        ULONGLONG counted = 0;
        for (ULONG d = 0; d < disks_.size(); d++) {
            SCOPED_TRACE(views_[d].serialNumber);
            road_test::ExpectBalanced(disks_[d]);
            counted += disks_[d]->Stats.total_read_io + disks_[d]->Stats.total_write_io;
        }
        EXPECT_GE(counted - countedBefore_, total);
        std::printf("[ integrity ] %llu attempts counted by the driver\n",
                    (unsigned long long)(counted - countedBefore_));
        for (const simmpio::DiskView& v : mpio_->Disks()) {
            SCOPED_TRACE(v.serialNumber);
            EXPECT_EQ(0u, v.heldRequests);
            EXPECT_EQ(0u, v.retryingRequests);
            for (const simmpio::PathView& p : v.paths)
                EXPECT_EQ(0u, p.outstanding);
        }
        EXPECT_EQ(0u, port_->Outstanding());

        // With the fabric whole again every path is back in service.
        for (ULONG d = 0; d < disks_.size(); d++)
            for (ULONG slot = 0; slot < disks_[d]->NextPathNumber; slot++)
                if (disks_[d]->Paths[slot] != NULL) {
                    EXPECT_EQ(PathOpen, ReadNoFence(&disks_[d]->Paths[slot]->PathState))
                        << "disk " << d << ": " << PathText(d) << "; unclaimed by MPIO: " << Unclaimed();
                }
    }
};

TEST_F(IntegrityTest, VerifiedReadsAndWritesSurviveLinksFailingAndReturning) {
    Run(false);
}

TEST_F(IntegrityTest, VerifiedReadsAndWritesSurvivePathDevicesLeavingAndReturning) {
    Run(true);
}

} // namespace

// The request road end to end: the driver loaded under the MPIO stand-in on
// the default storage, requests sent to a multipath disk's Windows disk
// (IRP_MJ_SCSI with an SRB, or a control request), answered by the storage.
//
//   disk class -> MPIO pseudo-disk -> categorize -> path device -> port -> LUN
//
// Pass-through and TEST UNIT READY are answered by the driver itself, path
// after path; other requests go down the path categorize chose and are
// followed by their completion context to completion.
#include "mpio_fixture.h"

#include <scsi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "interpret.h"
#include "iostats.h"
#include "kernel_support.h"
#include "manual.h"
#include "resv_prkey.h"
#include "request.h"
#include "road_fixture.h"
#include "topology.h"

namespace {

using driver_test::MpioMachineTest;
using driver_test::Printed;

using ktest::SrbRequest;

// The pass-through block a program sends: header, sense, data.
struct PassThrough {
    SCSI_PASS_THROUGH spt{};
    UCHAR sense[32]{};
    UCHAR data[96]{};
};
static_assert(offsetof(PassThrough, sense) == 56 && offsetof(PassThrough, data) == 88);

// A READ CAPACITY (8 bytes) with 32 bytes of sense: a command a unit
// attention stops, unlike INQUIRY.
PassThrough ReadCapacity() {
    PassThrough b;
    b.spt.Length = sizeof(SCSI_PASS_THROUGH);
    b.spt.CdbLength = 10;
    b.spt.SenseInfoLength = sizeof(b.sense);
    b.spt.DataIn = SCSI_IOCTL_DATA_IN;
    b.spt.DataTransferLength = 8;
    b.spt.TimeOutValue = 10;
    b.spt.DataBufferOffset = offsetof(PassThrough, data);
    b.spt.SenseInfoOffset = offsetof(PassThrough, sense);
    b.spt.Cdb[0] = SCSIOP_READ_CAPACITY;
    return b;
}

class RoadMpioTest : public MpioMachineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MpioMachineTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        view_ = mpio_->Disks().at(0);
        disk_ = static_cast<PPathInfo>(view_.paths.at(0).dsmId)->Disk;
        ASSERT_NE(nullptr, disk_);
        ASSERT_EQ(4u, disk_->NextPathNumber);
        // What the driver sent while it claimed the paths is not the test's.
        storage_->ClearCommandLogs();
        SetTraceFlags(DD_TRACE_CONSOLE | DL_IO_TRC | DL_IO_ERR | DL_FAILOVER_TRC | DL_ERR_TRC | DL_INFO_TRC |
                      DL_IOCTL_TRC);
    }

    PDsmContext Context() const {
        return static_cast<PDsmContext>(mpio_->RegistrationReceived()->init.DsmContext);
    }

    // The storage path of a slot of the disk.
    simstor::PathId PortPath(ULONG slot) const {
        for (const simmpio::PathView& p : view_.paths)
            if (p.dsmId == disk_->Paths[slot])
                return p.portPath;
        ADD_FAILURE() << "slot " << slot;
        return 0;
    }

    size_t Commands(ULONG slot, UCHAR opcode) const {
        size_t count = 0;
        for (const simstor::CommandRecord& r : storage_->CommandLog(PortPath(slot)))
            count += !r.cdb.empty() && r.cdb[0] == opcode;
        return count;
    }

    // An SRB sent through the disk class and waited for: TEST UNIT READY,
    // or a CDB of ten bytes (READ/WRITE(10): `length` bytes from LBA 0).
    NTSTATUS SendSrb(SrbRequest& r, UCHAR opcode, ULONG length, bool write = false) {
        if (opcode == SCSIOP_TEST_UNIT_READY)
            r.Cdb({opcode, 0, 0, 0, 0, 0});
        else
            r.Cdb({opcode, 0, 0, 0, 0, 0, 0, 0, (UCHAR)(length / 512), 0},
                  write ? SRB_FLAGS_DATA_OUT : (length != 0 ? SRB_FLAGS_DATA_IN : 0), length);
        return r.Send(view_.diskDevice);
    }

    NTSTATUS SendPassThrough(PassThrough& b, ULONG inLength = sizeof(PassThrough),
                             ULONG outLength = sizeof(PassThrough)) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_PASS_THROUGH, view_.diskDevice, &b, inLength, &b,
                                                 outLength, FALSE, &event, &iosb);
        EXPECT_NE(nullptr, irp);
        if (irp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (IoCallDriver(view_.diskDevice, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        return iosb.Status;
    }

    // PERSISTENT RESERVE OUT through the storage itself, keys as every host
    // of the cluster writes them.
    void ProutAs(UCHAR serviceAction, UCHAR type, ULONGLONG key, ULONGLONG serviceActionKey) {
        UCHAR parameters[24] = {};
        std::memcpy(parameters, &key, sizeof(key));
        std::memcpy(parameters + 8, &serviceActionKey, sizeof(serviceActionKey));
        const UCHAR cdb[10] = {SCSIOP_PERSISTENT_RESERVE_OUT, serviceAction, type, 0, 0, 0, 0, 0, 24, 0};
        ASSERT_EQ(0, storage_->Execute(PortPath(0), cdb, parameters).scsi.status) << (int)serviceAction;
    }

    // The disk reserved (Exclusive Access, Registrants Only) by the holder
    // of a key, whatever was registered before.
    void ReserveAs(ULONGLONG key) {
        ASSERT_NO_FATAL_FAILURE(ProutAs(6, 0, 0, key)); // register and ignore the existing key
        ASSERT_NO_FATAL_FAILURE(ProutAs(3, 0, key, 0)); // clear everything
        ASSERT_NO_FATAL_FAILURE(ProutAs(6, 0, 0, key));
        ASSERT_NO_FATAL_FAILURE(ProutAs(1, 6, key, 0));
    }

    void ExpectBalanced() { road_test::ExpectBalanced(disk_); }

    // The next READ of the LUN, on whichever path, finds its device gone.
    void FailTheNextReadDeviceGone() {
        simstor::FaultRule rule;
        rule.match.lun = storage_->path(PortPath(0)).lun;
        rule.match.opcode = SCSIOP_READ;
        rule.count = simstor::FaultCount::Once();
        rule.action = simstor::FaultAction::Transport(simstor::TransportFault::DeviceGone());
        storage_->faults().Add(rule);
    }

    simmpio::DiskView view_;
    PMPDISK disk_ = NULL;
};

// ---------------------------------------------------------------------------
// Requests down a path

TEST_F(RoadMpioTest, ReadsAndWritesGoDownAChosenPathAndLeaveNothingCounted) {
    for (int i = 0; i < 4; i++) {
        SrbRequest r;
        EXPECT_EQ(STATUS_SUCCESS, SendSrb(r, i % 2 ? SCSIOP_WRITE : SCSIOP_READ, 4096, i % 2 != 0));
        EXPECT_EQ(SRB_STATUS_SUCCESS, SRB_STATUS(r.srb.SrbStatus));
    }
    EXPECT_EQ(2u, disk_->Stats.total_read_io);
    EXPECT_EQ(2u, disk_->Stats.total_write_io);
    ExpectBalanced();
}

TEST_F(RoadMpioTest, ARequestRetriedOnAnotherPathEndsItsAccountingOnThePathItCompletedOn) {
    // The error interpreter sends the READ to another path.
    FailTheNextReadDeviceGone();
    simk::TakeDbgPrint();
    SrbRequest r;
    ktest::RunOnTheClock([&] { EXPECT_EQ(STATUS_SUCCESS, SendSrb(r, SCSIOP_READ, 4096)); });
    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, ", init Path-")) << text;
    EXPECT_TRUE(Printed(text, ", cur Path-")) << text;
    ExpectBalanced();
}

// While performance collection is on, a read or write that ends in a later
// second than it started gives the path that carried it a byte rate: the
// bytes the port reports moved over the seconds it took.
TEST_F(RoadMpioTest, TheBytesARequestMovedGiveItsPathAByteRate) {
    const struct Row {
        const char* name;
        bool write;
        int64_t takesMs;
        ULONGLONG rate;
    } rows[] = {
        {"read over two seconds", false, 2000, 4096 / 2},
        {"write over one second", true, 1000, 4096},
    };
    InterlockedExchange(&gGmPerfCollection, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++) {
            disk_->Paths[slot]->PerfReadBytesPerSec = 0;
            disk_->Paths[slot]->PerfWriteBytesPerSec = 0;
        }
        simstor::FaultRule rule;
        rule.match.lun = storage_->path(PortPath(0)).lun;
        rule.match.opcode = row.write ? SCSIOP_WRITE : SCSIOP_READ;
        rule.count = simstor::FaultCount::Once();
        rule.action.delay = row.takesMs;
        storage_->faults().Add(rule);
        SrbRequest r;
        ktest::RunOnTheClock([&] {
            EXPECT_EQ(STATUS_SUCCESS, SendSrb(r, row.write ? SCSIOP_WRITE : SCSIOP_READ, 4096, row.write));
        });
        std::vector<ULONGLONG> rates;
        for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++) {
            const PathInfo* path = disk_->Paths[slot];
            rates.push_back(row.write ? path->PerfWriteBytesPerSec : path->PerfReadBytesPerSec);
        }
        std::sort(rates.begin(), rates.end());
        EXPECT_EQ((std::vector<ULONGLONG>{0, 0, 0, row.rate}), rates) << "on the path that carried it only";
    }
    InterlockedExchange(&gGmPerfCollection, 0);
    ExpectBalanced();
}

// ---------------------------------------------------------------------------
// A path leaving under the road

// The path the driver chose for a request leaves between the choice and
// MPIO sending the request down it: the request is given a path again
// among those left and succeeds, and nothing it counted on the leaving path
// stays counted.  For a new request, and for a retry whose attempt had
// started on the leaving path (its first attempt met a device gone).
TEST_F(RoadMpioTest, ARequestWhosePathLeavesBetweenTheChoiceAndTheSendSucceedsOnAPathLeft) {
    struct Row {
        const char* name;
        bool retry;
    } rows[] = {{"new request", false}, {"retry", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.retry)
            FailTheNextReadDeviceGone();
        ULONG removed = GM_NO_PATH;
        int choices = 0;
        // Runs where MPIO dispatches: the test's thread, or a DPC for a retry.
        mpio_->options().afterPathChoice = [&] {
            if (++choices != (row.retry ? 2 : 1))
                return;
            removed = disk_->LastPath;
            std::thread([&] { EXPECT_TRUE(port_->RemovePath(PortPath(removed))); }).join();
        };
        SrbRequest r;
        ktest::RunOnTheClock([&] { EXPECT_EQ(STATUS_SUCCESS, SendSrb(r, SCSIOP_READ, 4096)); });
        mpio_->options().afterPathChoice = nullptr;
        EXPECT_EQ(SRB_STATUS_SUCCESS, SRB_STATUS(r.srb.SrbStatus));
        EXPECT_EQ(4096u, r.srb.DataTransferLength);
        ASSERT_NE(GM_NO_PATH, removed);
        EXPECT_EQ(PathClosed, ReadNoFence(&disk_->Paths[removed]->PathState));
        ExpectBalanced();
    }
}

// A disk whose last path leaves between the choice and the send still fails
// the request: it has no path left.
TEST_F(RoadMpioTest, ARequestWhoseLastPathLeavesBetweenTheChoiceAndTheSendFails) {
    for (ULONG slot = 1; slot < 4; slot++)
        ASSERT_TRUE(port_->RemovePath(PortPath(slot)));
    const simstor::PathId last = PortPath(0);
    std::thread remover;
    mpio_->options().afterPathChoice = [&] {
        if (remover.joinable())
            return;
        // The removal of a disk's last path waits for the disk's requests: it
        // goes on beside this one, which goes on once the driver is told.
        remover = std::thread([&] { EXPECT_TRUE(port_->RemovePath(last)); });
        while (ReadNoFence(&disk_->Paths[0]->PathState) != PathClosed)
            std::this_thread::yield();
    };
    SrbRequest r;
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, SendSrb(r, SCSIOP_READ, 4096));
    mpio_->options().afterPathChoice = nullptr;
    remover.join();
    EXPECT_TRUE(mpio_->Disks().empty() || mpio_->Disks()[0].serialNumber != view_.serialNumber);
    ExpectBalanced();
}

// Threads read and write the disk, each its own blocks, while one of its
// paths leaves and comes back again and again: no request fails, every read
// finds what was written, and once the path is back for good every path is
// in service and nothing stays counted.
TEST_F(RoadMpioTest, ConcurrentRequestsAllSucceedWhileAPathLeavesAndReturns) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 30;
    // The driver's errors to its ring only: printing every request would
    // slow the road to a crawl.
    SetTraceFlags(DL_IO_ERR | DL_ERR_TRC | DL_FAILOVER_TRC);
    const simstor::PathId flapping = PortPath(0);
    std::atomic<bool> done{false};
    std::atomic<int> failed{0}, corrupt{0}, sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([&, t] {
            for (ULONG n = 0; !done; n++) {
                const ULONG lba = (ULONG)t * 64 + n % 64;
                SrbRequest w;
                w.ReadWrite10(true, lba, 1);
                std::fill(w.data.begin(), w.data.end(), (UCHAR)(n + t));
                SrbRequest r;
                r.ReadWrite10(false, lba, 1);
                if (w.Send(view_.diskDevice) != STATUS_SUCCESS || r.Send(view_.diskDevice) != STATUS_SUCCESS)
                    failed++;
                else if (r.data != w.data)
                    corrupt++;
                sent += 2;
            }
        });
    // A round ends when the returned path is claimed and verified (the
    // verification waits on the clock) and MPIO holds it in service again.
    auto back = [&] {
        for (const simmpio::DiskView& view : mpio_->Disks())
            for (const simmpio::PathView& p : view.paths)
                if (p.portPath == flapping)
                    return !p.failed;
        return false;
    };
    for (int round = 0; round < kRounds && failed == 0; round++) {
        ASSERT_TRUE(port_->RemovePath(flapping));
        std::this_thread::yield();
        ASSERT_TRUE(port_->ArrivePath(flapping));
        mpio_->WaitIdle();
        ASSERT_TRUE(back()) << "round " << round;
    }
    done = true;
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(0, failed.load()) << "of " << sent.load();
    EXPECT_EQ(0, corrupt.load());
    mpio_->WaitIdle();
    // Paths the driver took out of service for a request that met the device
    // gone come back when verified.
    mpio_->VerifyAllNow();
    for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
        EXPECT_EQ(PathOpen, ReadNoFence(&disk_->Paths[slot]->PathState)) << slot;
    ExpectBalanced();
}

// ---------------------------------------------------------------------------
// Pass-through

TEST_F(RoadMpioTest, PassThroughAnswersFromTheFirstPathThatSucceeds) {
    PassThrough b = ReadCapacity();
    ASSERT_EQ(STATUS_SUCCESS, SendPassThrough(b));
    EXPECT_EQ(SCSISTAT_GOOD, b.spt.ScsiStatus);
    EXPECT_EQ(8u, b.spt.DataTransferLength);
    EXPECT_EQ(1u, Commands(0, SCSIOP_READ_CAPACITY)) << "slot 0 answers first";
    EXPECT_EQ(0u, Commands(1, SCSIOP_READ_CAPACITY));
}

TEST_F(RoadMpioTest, PassThroughRetriesAUnitAttentionThreeTimesWithTheCallersHeaderThenTheNextPath) {
    PassThrough reference = ReadCapacity();
    ASSERT_EQ(STATUS_SUCCESS, SendPassThrough(reference));
    storage_->ClearCommandLogs();
    const simstor::SenseCode attentions[] = {{0x06, 0x29, 0x00}, {0x06, 0x2A, 0x01}, {0x06, 0x3F, 0x0E}};
    for (const simstor::SenseCode& code : attentions)
        storage_->QueueUnitAttention(PortPath(0), code);

    PassThrough b = ReadCapacity();
    ASSERT_EQ(STATUS_SUCCESS, SendPassThrough(b));
    EXPECT_EQ(SCSISTAT_GOOD, b.spt.ScsiStatus);
    EXPECT_EQ(3u, Commands(0, SCSIOP_READ_CAPACITY)) << "three tries on the first path";
    EXPECT_EQ(1u, Commands(1, SCSIOP_READ_CAPACITY)) << "then the next path";
    // Each try after a unit attention asked for the caller's lengths, not
    // for what the port wrote back (no data, 18 bytes of sense): the data
    // came back whole.
    EXPECT_EQ(reference.spt.DataTransferLength, b.spt.DataTransferLength);
    EXPECT_EQ(0, std::memcmp(reference.data, b.data, sizeof(b.data)));
    EXPECT_EQ(0u, Commands(2, SCSIOP_READ_CAPACITY));
}

TEST_F(RoadMpioTest, PassThroughMarksAPathWhoseDeviceIsGoneDead) {
    simstor::FaultRule rule;
    rule.match.path = PortPath(0);
    rule.match.ioctl = IOCTL_SCSI_PASS_THROUGH;
    rule.count = simstor::FaultCount::Once();
    rule.action.ntStatus = (uint32_t)STATUS_DEVICE_NOT_CONNECTED;
    storage_->faults().Add(rule);
    simk::TakeDbgPrint();
    PassThrough b = ReadCapacity();
    ASSERT_EQ(STATUS_SUCCESS, SendPassThrough(b));
    EXPECT_EQ(PathDead, ReadNoFence(&disk_->Paths[0]->PathState));
    EXPECT_EQ(DD_PATH_MODE_NORMAL, (LONG)disk_->Paths[0]->PathMode);
    EXPECT_EQ(PathOpen, ReadNoFence(&disk_->Paths[1]->PathState));
    EXPECT_EQ(1u, Commands(1, SCSIOP_READ_CAPACITY));
    std::string text = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(text, "Path-0, irp ")) << text;
    EXPECT_TRUE(Printed(text, "ioStatus c000009d")) << text;
}

TEST_F(RoadMpioTest, PassThroughWithNoPathToTryIsNotConnected) {
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    for (ULONG slot = 0; slot < disk_->NextPathNumber; slot++)
        GmPathManualOffline(Context(), disk_, slot, DD_PATH_OP_OFFLINE, DD_CALLER_OSTREL, FALSE);
    KeReleaseSpinLock(&disk_->Lock, irql);
    storage_->ClearCommandLogs();
    simk::TakeDbgPrint();
    PassThrough b = ReadCapacity();
    const PassThrough before = b;
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, SendPassThrough(b));
    EXPECT_EQ(0, std::memcmp(&before, &b, sizeof(b))) << "nothing went down, nothing written";
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(0u, Commands(slot, SCSIOP_READ_CAPACITY));
    EXPECT_TRUE(Printed(simk::TakeDbgPrint(), ">>>> no path found."));
}

TEST_F(RoadMpioTest, HostilePassThroughHeadersAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        void (*spoil)(PassThrough&);
        ULONG inLength;
        ULONG outLength;
    };
    const ULONG whole = sizeof(PassThrough);
    const Case cases[] = {
        {"short length field", [](PassThrough& b) { b.spt.Length = 44; }, whole, whole},
        {"CDB too long", [](PassThrough& b) { b.spt.CdbLength = 17; }, whole, whole},
        {"no CDB", [](PassThrough& b) { b.spt.CdbLength = 0; }, whole, whole},
        {"sense over the header", [](PassThrough& b) { b.spt.SenseInfoOffset = 8; }, whole, whole},
        {"sense past the buffer", [](PassThrough& b) { b.spt.SenseInfoOffset = sizeof(PassThrough) - 8; },
         whole, whole},
        {"sense offset wraps", [](PassThrough& b) { b.spt.SenseInfoOffset = 0xFFFFFFF0; }, whole, whole},
        {"data over the header", [](PassThrough& b) { b.spt.DataBufferOffset = 16; }, whole, whole},
        {"data past the buffer", [](PassThrough& b) { b.spt.DataTransferLength = 4096; }, whole, whole},
        {"data offset wraps", [](PassThrough& b) { b.spt.DataBufferOffset = ~(ULONG_PTR)0 - 8; }, whole,
         whole},
        {"data direction unknown", [](PassThrough& b) { b.spt.DataIn = 7; }, whole, whole},
        {"buffer shorter than the header", [](PassThrough&) {}, 40, 40},
        {"data out past the input", [](PassThrough& b) { b.spt.DataIn = SCSI_IOCTL_DATA_OUT; }, 90, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage_->ClearCommandLogs();
        PassThrough b = ReadCapacity();
        c.spoil(b);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, SendPassThrough(b, c.inLength, c.outLength));
        for (ULONG slot = 0; slot < 4; slot++)
            EXPECT_TRUE(storage_->CommandLog(PortPath(slot)).empty()) << slot;
    }
}

TEST_F(RoadMpioTest, TheLunIdentityIsNotAnsweredToAProgram) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(PS_WINDOWS_GET_LUN_ID, view_.diskDevice, NULL, 0, NULL, 0, FALSE,
                                             &event, &iosb);
    ASSERT_NE(nullptr, irp);
    irp->RequestorMode = UserMode;
    if (IoCallDriver(view_.diskDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, iosb.Status);
    EXPECT_EQ(0u, iosb.Information);
}

// ---------------------------------------------------------------------------
// TEST UNIT READY and reservation commands

TEST_F(RoadMpioTest, TestUnitReadyReportsAnotherHostsReservationAsAConflict) {
    struct Case {
        const char* name;
        bool reserve;
        bool ownKey;
        NTSTATUS status;
        UCHAR scsiStatus;
    };
    const Case cases[] = {
        {"no reservation", false, false, STATUS_SUCCESS, SCSISTAT_GOOD},
        {"this host's key", true, true, STATUS_SUCCESS, SCSISTAT_GOOD},
        {"another host's key", true, false, STATUS_IO_DEVICE_ERROR, SCSISTAT_RESERVATION_CONFLICT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reserve) {
            ASSERT_NO_FATAL_FAILURE(ReserveAs(c.ownKey ? gPRKey : 0x1122334455667788ull));
        }
        SrbRequest r;
        EXPECT_EQ(c.status, SendSrb(r, SCSIOP_TEST_UNIT_READY, 0));
        EXPECT_EQ(c.scsiStatus, r.srb.ScsiStatus);
        EXPECT_EQ(NT_SUCCESS(c.status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, SRB_STATUS(r.srb.SrbStatus));
        EXPECT_EQ(c.scsiStatus == SCSISTAT_RESERVATION_CONFLICT ? 0u : 1u,
                  Commands(0, SCSIOP_TEST_UNIT_READY));
        EXPECT_EQ(1u, Commands(0, SCSIOP_PERSISTENT_RESERVE_IN)) << "the key is read first";
        storage_->ClearCommandLogs();
    }
    EXPECT_EQ(0u, view_.paths[0].scsiRequests) << "the driver's own commands, not MPIO's";
}

TEST_F(RoadMpioTest, TestUnitReadyAsksAgainAfterACheckCondition) {
    simstor::FaultRule rule;
    rule.match.path = PortPath(0);
    rule.match.opcode = SCSIOP_TEST_UNIT_READY;
    rule.count = simstor::FaultCount::Once();
    rule.action = simstor::FaultAction::Sense({0x02, 0x04, 0x01}); // becoming ready
    storage_->faults().Add(rule);
    SrbRequest r;
    EXPECT_EQ(STATUS_SUCCESS, SendSrb(r, SCSIOP_TEST_UNIT_READY, 0));
    EXPECT_EQ(SCSISTAT_GOOD, r.srb.ScsiStatus);
    EXPECT_EQ(2u, Commands(0, SCSIOP_TEST_UNIT_READY)) << "asked once more on the same path";
    EXPECT_EQ(0u, Commands(1, SCSIOP_TEST_UNIT_READY));
}

TEST_F(RoadMpioTest, TestUnitReadyThatNoPathAnsweredIsNeverReportedReady) {
    // The key is read (no reservation), then every TEST UNIT READY is lost
    // below the target.
    simstor::FaultRule rule;
    rule.match.lun = storage_->path(PortPath(0)).lun;
    rule.match.opcode = SCSIOP_TEST_UNIT_READY;
    rule.count = simstor::FaultCount::UntilRestored();
    rule.action.ntStatus = (uint32_t)STATUS_DEVICE_NOT_CONNECTED;
    storage_->faults().Add(rule);
    SrbRequest r;
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, SendSrb(r, SCSIOP_TEST_UNIT_READY, 0));
    EXPECT_EQ(SRB_STATUS_ERROR, SRB_STATUS(r.srb.SrbStatus));
    EXPECT_EQ(1u, Commands(0, SCSIOP_PERSISTENT_RESERVE_IN));
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(1u, Commands(slot, SCSIOP_TEST_UNIT_READY)) << slot;

    // A device that answers with a bad status is what the request reports.
    storage_->faults().RestoreAll();
    rule.action = simstor::FaultAction::Status(SCSISTAT_BUSY);
    storage_->faults().Add(rule);
    SrbRequest busy;
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, SendSrb(busy, SCSIOP_TEST_UNIT_READY, 0));
    EXPECT_EQ(SCSISTAT_BUSY, busy.srb.ScsiStatus);
}

TEST_F(RoadMpioTest, AReservationCommandIsTakenByTheDriverNeverSentDownAPath) {
    // Under the default method a RESERVE becomes a persistent reservation
    // under the host key on every path; no RESERVE(6) reaches the storage.
    SrbRequest r;
    EXPECT_EQ(STATUS_SUCCESS, SendSrb(r, SCSIOP_RESERVE_UNIT, 0));
    EXPECT_EQ(SRB_STATUS_SUCCESS, SRB_STATUS(r.srb.SrbStatus));
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(0u, Commands(slot, SCSIOP_RESERVE_UNIT));
    const uint32_t lun = storage_->path(PortPath(0)).lun;
    EXPECT_FALSE(storage_->Scsi2ReservationHolder(lun).has_value());
    EXPECT_TRUE(storage_->PersistentReservationState(lun).reservation.has_value());
}

} // namespace

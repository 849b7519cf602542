// I/O statistics: the class of a request by IRP, SRB and pass-through
// block; dispatch and completion counting per class on the disk and the
// adapter; the size histogram at its edges; counts that stay exact across
// retries and never go below zero.
#include <gtest/gtest.h>

#include <thread>

#include "pathselect_fixture.h"

namespace topology_test {
namespace {

using driver_test::Printed;

// ---------------------------------------------------------------------------
// GmClassifyRequest

enum class Source { SrbOnly, Irp, PassThrough, PassThroughDirect };

struct ClassCase {
    const char* name;
    Source source;
    UCHAR major;     // Irp: the major function
    ULONG code;      // Irp with IRP_MJ_DEVICE_CONTROL: the control code
    UCHAR function;  // the SRB's function (SrbOnly, or an internal request)
    UCHAR operation; // the CDB's operation code
    ULONG length;    // the IRP's, SRB's or block's length
    ULONG expectedClass;
    ULONG expectedLength;
};

// clang-format off
const ClassCase kClassCases[] = {
    {"IrpRead",             Source::Irp, IRP_MJ_READ, 0, 0, 0, 65536, GM_CLASS_READ, 65536},
    {"IrpWrite",            Source::Irp, IRP_MJ_WRITE, 0, 0, 0, 512, GM_CLASS_WRITE, 512},
    {"IrpFlush",            Source::Irp, IRP_MJ_FLUSH_BUFFERS, 0, 0, 0, 0, GM_CLASS_NOT_SCSI, 0},
    {"IrpInternalRead6",    Source::Irp, IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ6, 1024, GM_CLASS_READ, 1024},
    {"IrpInternalWrite10",  Source::Irp, IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE, 4096, GM_CLASS_WRITE, 4096},
    {"IrpInternalRead16",   Source::Irp, IRP_MJ_SCSI, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ16, 4096, GM_CLASS_OTHER_SCSI, 0},
    {"IrpInternalFlushSrb", Source::Irp, IRP_MJ_SCSI, 0, SRB_FUNCTION_FLUSH, SCSIOP_READ, 4096, GM_CLASS_NOT_SCSI, 0},
    {"StorageControl",      Source::Irp, IRP_MJ_DEVICE_CONTROL, IOCTL_STORAGE_QUERY_PROPERTY, 0, 0, 0, GM_CLASS_OTHER_SCSI, 0},
    {"ScsiControl",         Source::Irp, IRP_MJ_DEVICE_CONTROL, IOCTL_SCSI_GET_ADDRESS, 0, 0, 0, GM_CLASS_OTHER_SCSI, 0},
    {"DiskControl",         Source::Irp, IRP_MJ_DEVICE_CONTROL, 0x00070000, 0, 0, 0, GM_CLASS_NOT_SCSI, 0},
    {"PassThroughRead10",   Source::PassThrough, 0, 0, 0, SCSIOP_READ, 8192, GM_CLASS_READ, 8192},
    {"PassThroughWrite6",   Source::PassThrough, 0, 0, 0, SCSIOP_WRITE6, 512, GM_CLASS_WRITE, 512},
    {"PassThroughInquiry",  Source::PassThrough, 0, 0, 0, SCSIOP_INQUIRY, 96, GM_CLASS_OTHER_SCSI, 0},
    {"DirectRead6",         Source::PassThroughDirect, 0, 0, 0, SCSIOP_READ6, 2048, GM_CLASS_READ, 2048},
    {"DirectWrite16",       Source::PassThroughDirect, 0, 0, 0, SCSIOP_WRITE16, 2048, GM_CLASS_OTHER_SCSI, 0},
    {"SrbRead10",           Source::SrbOnly, 0, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ, 100, GM_CLASS_READ, 100},
    {"SrbWrite6",           Source::SrbOnly, 0, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE6, 0, GM_CLASS_WRITE, 0},
    {"SrbTestUnitReady",    Source::SrbOnly, 0, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_TEST_UNIT_READY, 0, GM_CLASS_OTHER_SCSI, 0},
    {"SrbWrite16",          Source::SrbOnly, 0, 0, SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_WRITE16, 512, GM_CLASS_OTHER_SCSI, 0},
    {"SrbResetBus",         Source::SrbOnly, 0, 0, SRB_FUNCTION_RESET_BUS, 0, 0, GM_CLASS_NOT_SCSI, 0},
};
// clang-format on

class ClassifyTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyTest, ClassAndLength) {
    const ClassCase& c = GetParam();
    SCSI_REQUEST_BLOCK srb = MakeSrb(c.function, c.operation, c.length);
    FakeIrp irp(c.major);
    SCSI_PASS_THROUGH block{};
    SCSI_PASS_THROUGH_DIRECT direct{};
    PIRP request = NULL;
    PSCSI_REQUEST_BLOCK srbArgument = NULL;
    switch (c.source) {
    case Source::SrbOnly:
        srbArgument = &srb;
        break;
    case Source::Irp:
        irp.stack.Parameters.Read.Length = c.length;
        if (c.major == IRP_MJ_DEVICE_CONTROL)
            irp.stack.Parameters.DeviceIoControl.IoControlCode = c.code;
        request = irp.get();
        srbArgument = c.major == IRP_MJ_SCSI ? &srb : NULL;
        break;
    case Source::PassThrough:
        block.Cdb[0] = c.operation;
        block.DataTransferLength = c.length;
        irp = FakeIrp::DeviceControl(IOCTL_SCSI_PASS_THROUGH, &block, sizeof(block));
        request = irp.get();
        break;
    case Source::PassThroughDirect:
        direct.Cdb[0] = c.operation;
        direct.DataTransferLength = c.length;
        irp = FakeIrp::DeviceControl(IOCTL_SCSI_PASS_THROUGH_DIRECT, &direct, sizeof(direct));
        request = irp.get();
        break;
    }
    ULONG length = 0xDEADBEEF;
    EXPECT_EQ(c.expectedClass, GmClassifyRequest(request, srbArgument, &length));
    EXPECT_EQ(c.expectedLength, length);
}

INSTANTIATE_TEST_SUITE_P(Requests, ClassifyTest, ::testing::ValuesIn(kClassCases),
                         [](const ::testing::TestParamInfo<ClassCase>& row) { return row.param.name; });

TEST(ClassifyEdgeTest, NothingToClassifyOrAShortPassThroughBlock) {
    ULONG length = 7;
    EXPECT_EQ(GM_CLASS_NOT_SCSI, GmClassifyRequest(NULL, NULL, &length));
    EXPECT_EQ(0u, length);

    // A block shorter than its header is not read.
    SCSI_PASS_THROUGH block{};
    block.Cdb[0] = SCSIOP_READ;
    block.DataTransferLength = 4096;
    FakeIrp shortBlock = FakeIrp::DeviceControl(IOCTL_SCSI_PASS_THROUGH, &block, sizeof(block) - 1);
    EXPECT_EQ(GM_CLASS_OTHER_SCSI, GmClassifyRequest(shortBlock.get(), NULL, &length));
    EXPECT_EQ(0u, length);
    FakeIrp noBuffer = FakeIrp::DeviceControl(IOCTL_SCSI_PASS_THROUGH, NULL, sizeof(block));
    EXPECT_EQ(GM_CLASS_OTHER_SCSI, GmClassifyRequest(noBuffer.get(), NULL, &length));

    // An internal request without an SRB is not SCSI.
    FakeIrp scsi(IRP_MJ_SCSI);
    EXPECT_EQ(GM_CLASS_NOT_SCSI, GmClassifyRequest(scsi.get(), NULL, &length));
}

TEST(SizeClassTest, Edges) {
    const struct {
        ULONG length;
        ULONG bucket;
    } cases[] = {{0, 0},     {1, 0},     {512, 0},   {513, 1},   {4096, 1},      {4097, 2},
                 {16384, 2}, {16385, 3}, {65536, 3}, {65537, 4}, {0xFFFFFFFF, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(c.bucket, GmSizeClass(c.length)) << c.length;
}

// ---------------------------------------------------------------------------
// Dispatch and completion counting

class StatsTest : public PathSelectTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PathSelectTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Build(3, "112")); // slots 0 and 1 share an adapter
    }

    void B(ULONG slot, ULONG requestClass, ULONG length) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmUpdateStatsB(context_, disk_, slot, requestClass, length);
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    void C(ULONG slot, ULONG requestClass, ULONG length) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmUpdateStatsC(context_, disk_, slot, requestClass, length);
        KeReleaseSpinLock(&disk_->Lock, irql);
    }

    // An adapter's counters as the control device reports them: the totals
    // summed over the processors.
    static std::vector<uint32_t> Counters(const adapterInfo* adapter) {
        DD_IO_STATS s;
        GmAdapterStats(adapter, &s);
        return Counters(s);
    }

    static std::vector<uint32_t> Counters(const DD_IO_STATS& s) {
        return {s.total_read_io,       s.total_write_io,    s.active_read_io,     s.active_write_io,
                s.max_active_io,       s.total_read_sector, s.total_write_sector, s.active_read_sector,
                s.active_write_sector, s.max_active_sector};
    }

    std::vector<uint32_t> Histogram() const {
        return std::vector<uint32_t>(disk_->SizeHistogram, disk_->SizeHistogram + DD_SIZE_CLASSES);
    }

    using V = std::vector<uint32_t>;
};

TEST_F(StatsTest, ReadsAndWritesCountOnDiskAndAdapter) {
    B(0, GM_CLASS_READ, 4096);  // 8 blocks
    B(1, GM_CLASS_READ, 4097);  // 8 blocks, next bucket
    B(2, GM_CLASS_WRITE, 100);  // a write of 0 blocks
    B(2, GM_CLASS_WRITE, 1024); // 2 blocks
    //                 tr tw ar aw mx  trs tws ars aws mxs
    EXPECT_EQ((V{2, 2, 2, 2, 4, 16, 2, 16, 2, 18}), Counters(disk_->Stats));
    EXPECT_EQ((V{2, 0, 2, 0, 2, 16, 0, 16, 0, 16}), Counters(paths_[0]->Adapter));
    EXPECT_EQ((V{0, 2, 0, 2, 2, 0, 2, 0, 2, 2}), Counters(paths_[2]->Adapter));
    EXPECT_EQ((V{1, 2, 1, 0, 0}), Histogram());

    C(0, GM_CLASS_READ, 4096);
    C(2, GM_CLASS_WRITE, 1024);
    // Totals and maxima stay; outstanding counts come down.
    EXPECT_EQ((V{2, 2, 1, 1, 4, 16, 2, 8, 0, 18}), Counters(disk_->Stats));
    EXPECT_EQ((V{2, 0, 1, 0, 2, 16, 0, 8, 0, 16}), Counters(paths_[0]->Adapter));
    EXPECT_EQ((V{0, 2, 0, 1, 2, 0, 2, 0, 0, 2}), Counters(paths_[2]->Adapter));
    EXPECT_EQ((V{1, 2, 1, 0, 0}), Histogram());
}

TEST_F(StatsTest, OtherClassesCountNothing) {
    const DD_IO_STATS before = disk_->Stats;
    for (ULONG requestClass : {GM_CLASS_OTHER_SCSI, GM_CLASS_NOT_SCSI, 7u}) {
        B(0, requestClass, 65536);
        C(0, requestClass, 65536);
    }
    EXPECT_EQ(Counters(before), Counters(disk_->Stats));
    EXPECT_EQ((V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Counters(paths_[0]->Adapter));
    EXPECT_EQ((V{0, 0, 0, 0, 0}), Histogram());
}

TEST_F(StatsTest, NoPathCountsNothingAndIsTraced) {
    B(GM_NO_PATH, GM_CLASS_READ, 512);
    C(GM_NO_PATH, GM_CLASS_READ, 512);
    B(32, GM_CLASS_WRITE, 512);
    EXPECT_EQ((V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Counters(disk_->Stats));
    EXPECT_EQ((V{0, 0, 0, 0, 0}), Histogram());
    std::string printed = simk::TakeDbgPrint();
    EXPECT_TRUE(Printed(printed, "GmUpdateStatsB(")) << printed;
    EXPECT_TRUE(Printed(printed, "): Invalid PathPath-1000, ")) << printed;
    EXPECT_TRUE(Printed(printed, "GmUpdateStatsC(")) << printed;
}

// A slot past the disk's paths still counts on the disk, and its
// completion takes the count down again.
TEST_F(StatsTest, EmptySlotCountsOnTheDiskOnly) {
    B(9, GM_CLASS_READ, 1024);
    EXPECT_EQ(1u, disk_->Stats.active_read_io);
    C(9, GM_CLASS_READ, 1024);
    EXPECT_EQ((V{1, 0, 0, 0, 1, 2, 0, 0, 0, 2}), Counters(disk_->Stats));
}

TEST_F(StatsTest, CompletionWithoutDispatchStaysAtZero) {
    C(0, GM_CLASS_READ, 65536);
    C(2, GM_CLASS_WRITE, 65536);
    EXPECT_EQ((V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Counters(disk_->Stats));
    EXPECT_EQ((V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Counters(paths_[0]->Adapter));
    EXPECT_EQ((V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Counters(paths_[2]->Adapter));

    // A completion longer than its dispatch takes the blocks to zero, not
    // below.
    B(0, GM_CLASS_READ, 1024);
    C(0, GM_CLASS_READ, 8192);
    EXPECT_EQ(0u, disk_->Stats.active_read_sector);
    EXPECT_EQ(0u, paths_[0]->Adapter->Stats.active_read_sector);
}

TEST_F(StatsTest, TotalsWrap) {
    disk_->Stats.total_read_io = 0xFFFFFFFF;
    disk_->Stats.total_read_sector = 0xFFFFFFFF;
    B(0, GM_CLASS_READ, 512);
    EXPECT_EQ(0u, disk_->Stats.total_read_io);
    EXPECT_EQ(0u, disk_->Stats.total_read_sector);
}

// A request dispatched, retried on another path and completed once counts
// two dispatches and leaves nothing outstanding.
TEST_F(StatsTest, RequestCountsStayExactAcrossRetries) {
    RequestContext request = NewRequest(GM_CLASS_WRITE, 65537);
    KIRQL irql;
    KeAcquireSpinLock(&disk_->Lock, &irql);
    GmCountRequestDispatch(disk_, 0, &request);
    GmCountRequestDispatch(disk_, 2, &request);
    GmCountRequestDispatch(disk_, 2, &request);
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_EQ((V{0, 3, 0, 1, 1, 0, 384, 0, 128, 128}), Counters(disk_->Stats));
    EXPECT_EQ(3u, disk_->SizeHistogram[4]);
    EXPECT_EQ(0u, paths_[0]->Adapter->Stats.active_write_io);
    EXPECT_EQ(0u, paths_[0]->Adapter->Stats.active_write_sector);
    EXPECT_EQ(1u, paths_[2]->Adapter->Stats.active_write_io);

    KeAcquireSpinLock(&disk_->Lock, &irql);
    GmCountRequestCompletion(disk_, &request);
    GmCountRequestCompletion(disk_, &request);
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_EQ((V{0, 3, 0, 0, 1, 0, 384, 0, 0, 128}), Counters(disk_->Stats));
    EXPECT_EQ(0u, paths_[2]->Adapter->Stats.active_write_io);
    EXPECT_EQ(0u, paths_[2]->Adapter->Stats.active_write_sector);

    // No context: nothing counted either way.
    KeAcquireSpinLock(&disk_->Lock, &irql);
    GmCountRequestDispatch(disk_, 0, NULL);
    GmCountRequestCompletion(disk_, NULL);
    KeReleaseSpinLock(&disk_->Lock, irql);
    EXPECT_EQ(3u, disk_->Stats.total_write_io);
}

// A request's completion counts down on the adapter its dispatch counted
// on, whatever record its slot holds by then (a removed path's slot given
// to another path, or emptied): the adapter is not left raised, and another
// adapter's live count is not taken down in its stead.
TEST_F(StatsTest, CompletionCountsDownOnTheAdapterItsDispatchCounted) {
    struct Row {
        const char* what;
        int holder; // the path record slot 1 holds at completion, -1 none
    };
    const Row rows[] = {{"slot emptied", -1}, {"slot holds a path of another adapter", 2}};
    PadapterInfo counted = paths_[1]->Adapter; // shared with slot 0, which stays Open
    PadapterInfo other = paths_[2]->Adapter;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RequestContext request = NewRequest(GM_CLASS_READ, 4096);
        RequestContext live = NewRequest(GM_CLASS_READ, 4096);
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmCountRequestDispatch(disk_, 1, &request);
        GmCountRequestDispatch(disk_, 2, &live);
        PPathInfo kept = disk_->Paths[1];
        disk_->Paths[1] = row.holder < 0 ? NULL : paths_[row.holder];
        GmCountRequestCompletion(disk_, &request);
        disk_->Paths[1] = kept;
        KeReleaseSpinLock(&disk_->Lock, irql);
        EXPECT_EQ(0u, counted->Stats.active_read_io);
        EXPECT_EQ(0u, counted->Stats.active_read_sector);
        EXPECT_EQ(1u, other->Stats.active_read_io);
        EXPECT_EQ(8u, other->Stats.active_read_sector);
        EXPECT_EQ(1u, disk_->Stats.active_read_io);

        KeAcquireSpinLock(&disk_->Lock, &irql);
        GmCountRequestCompletion(disk_, &live);
        KeReleaseSpinLock(&disk_->Lock, irql);
        EXPECT_EQ(0u, other->Stats.active_read_io);
        EXPECT_EQ(0u, disk_->Stats.active_read_io);
    }
}

// The adapter's counters are shared by the paths of many disks, each
// counted under its own disk's lock: two disks on one adapter, counting at
// once, lose nothing.
TEST_F(StatsTest, AdapterCountersAreExactUnderConcurrency) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    Claimed second = ClaimOk("KV0000000043", Address(1, 0, 5, 0));
    ASSERT_NE(nullptr, second.path);
    BringOnline(second.path);
    ASSERT_EQ(paths_[0]->Adapter, second.path->Adapter);
    const std::pair<PMPDISK, ULONG> users[] = {{disk_, 0}, {second.disk, second.path->PathNumber}};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, &users, t] {
            const auto [disk, slot] = users[t % 2];
            for (int i = 0; i < kRounds; i++) {
                KIRQL irql;
                KeAcquireSpinLock(&disk->Lock, &irql);
                GmUpdateStatsB(context_, disk, slot, GM_CLASS_READ, 1024);
                GmUpdateStatsC(context_, disk, slot, GM_CLASS_READ, 1024);
                KeReleaseSpinLock(&disk->Lock, irql);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    DD_IO_STATS shared;
    GmAdapterStats(paths_[0]->Adapter, &shared);
    EXPECT_EQ((uint32_t)(kThreads * kRounds), shared.total_read_io);
    EXPECT_EQ((uint32_t)(2 * kThreads * kRounds), shared.total_read_sector);
    EXPECT_EQ(0u, shared.active_read_io);
    EXPECT_EQ(0u, shared.active_read_sector);
    EXPECT_GE(shared.max_active_io, 1u);
    EXPECT_LE(shared.max_active_io, 2u); // one request per disk at a time
    EXPECT_EQ((uint32_t)(kThreads / 2 * kRounds), disk_->Stats.total_read_io);
}

} // namespace
} // namespace topology_test

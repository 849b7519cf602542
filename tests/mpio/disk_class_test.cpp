// The disk class over the pseudo-disks, with the fake module: block reads and
// writes through \??\PhysicalDriveN land on the LUN's blocks (checked against
// the simulated storage itself), the size and geometry, refusals; and MPIO's
// road under them: a path failing mid-stream, throttle and resume, the retry
// cap, invalidation and verification, and the request journal.
//
//  local host                          array "korval"
//    fc0    (port 2) -- A0, B0           kt0 kt1 (4 Mi blocks), zqm0 (1 Mi),
//    iscsi0 (port 3) -- A1, B1           zqm1 (2^32 + 2048 blocks: past 2 TiB)
//  the fake chooses the newest path of a disk (iscsi0-B1), or with
//  avoidFailedPaths the newest that has not failed.
#include "mpio_fixture.h"

#include <ntdddisk.h>
#include <ntddstor.h>

#include <algorithm>
#include <array>
#include <thread>

namespace {

using mpio_test::MpioTest;
using simmpio::DiskView;
using simmpio::JournalKind;
using simmpio::RequestJournal;

// Bytes per block for the LUNs used here. Tests turn a block address into a byte offset with it,
// so block 8192 lies at byte 4194304, and the geometry test expects the disk to report the same
// figure.
constexpr ULONG kBlock = 512;

// Each test drives a pseudo-disk's device with IRPs and checks the result from up to three sides:
// the status block of the IRP, the LUN's blocks as Stored reads them, and the opcodes that
// Commands counts in the storage's per-path logs. What the module saw is read from the fake's
// shared state.
class DiskClassTest : public MpioTest {
protected:
    void SetUp() override {
        // A fatal failure inside the base SetUp leaves just that function, so it has to be checked
        // for here or the load would go ahead on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(MpioTest::SetUp());
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        // Whatever loading put into the logs is dropped, so a count taken in a test starts from
        // zero.
        storage_->ClearCommandLogs();
    }

    // Finds a disk by the LUN behind its first path. The reference points into views_, which the
    // next call replaces, so a caller that calls again while still using the result must take a
    // copy. An unknown name is recorded as a failure and the first disk is returned, which lets
    // the test run on to its end.
    const DiskView& View(const std::string& lun) {
        views_ = mpio_->Disks();
        for (const DiskView& v : views_)
            if (storage_->path(v.paths.at(0).portPath).lun == Lun(lun))
                return v;
        ADD_FAILURE() << lun;
        return views_.at(0);
    }

    // A read or write through the disk class's device, waited for.
    IO_STATUS_BLOCK BlockIo(PDEVICE_OBJECT device, ULONG major, LONGLONG offset, void* buffer, ULONG length) {
        // The event and the status block live in this frame and are written when the IRP
        // completes, so the function must not return while the request is pending. The IRP belongs
        // to the I/O manager after completion and is not touched again; the outcome is read from
        // the status block, not from IoCallDriver's return value.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        return iosb;
    }

    // The LUN's blocks as the storage holds them, read on its first path
    // beside MPIO.
    std::vector<uint8_t> Stored(const std::string& lun, uint64_t lba, uint32_t blocks) {
        // READ(16) carries the block address big-endian in bytes 2 to 9 and the block count
        // big-endian in bytes 10 to 13. Address 2^32 - 4 is thus 00 00 00 00 FF FF FF FC, which a
        // ten-byte command could still hold, but addresses past 2^32 need the long form.
        std::array<uint8_t, 16> cdb = {0x88};
        for (int i = 0; i < 8; ++i)
            cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i)
            cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
        // Widening before the multiplication keeps the byte count from wrapping at 32 bits, which
        // would otherwise happen from 2^23 blocks on.
        std::vector<uint8_t> data(size_t(blocks) * kBlock);
        simstor::PathId path = storage_->PathsOfLun(Lun(lun)).at(0);
        // The command goes through the storage like any other and appears in the path's log, so a
        // test that counts opcode 0x88 after calling this must allow for one more.
        simstor::CommandResult r = storage_->Execute(path, cdb, {}, data);
        EXPECT_TRUE(r.scsi.IsGood()) << lun << " " << lba;
        return data;
    }

    // SRBs of one operation code the LUN's paths carried since the last clear.
    size_t Commands(const std::string& lun, uint8_t opcode) {
        // The sum runs over all paths of the LUN, so an SRB retried on a second path counts twice.
        // An empty CDB is passed over before its first byte is looked at.
        size_t n = 0;
        for (simstor::PathId path : storage_->PathsOfLun(Lun(lun)))
            for (const simstor::CommandRecord& c : storage_->CommandLog(path))
                n += !c.cdb.empty() && c.cdb[0] == opcode;
        return n;
    }

    // The i >> 9 term adds the block number; without it the other terms repeat every 256 bytes and
    // all blocks would look alike, hiding blocks that land in the wrong place. With seed 1, byte 0
    // is 7 and byte 512 is 8. The seed shifts the whole pattern, so data left from an earlier
    // write does not pass for new data.
    static std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
        return data;
    }

    // A persistent-reservation request through the disk class: the command
    // (with PR OUT's 24-byte parameter list behind it) in, `out` back.
    IO_STATUS_BLOCK PrIoctl(PDEVICE_OBJECT device, ULONG code, std::vector<UCHAR> in,
                            std::vector<UCHAR>* out) {
        // The size of out is the output length offered, and an empty vector becomes a NULL buffer
        // of length 0. The vector is not shrunk to the answer: callers go by Information, and
        // bytes past it keep the caller's fill, which the tests use to detect overruns.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, in.empty() ? NULL : in.data(),
                                                 ULONG(in.size()), out->empty() ? NULL : out->data(),
                                                 ULONG(out->size()), FALSE, &event, &iosb);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        return iosb;
    }

    // Builds the 12-byte command with Version and Size both set to its own size, as the disk class
    // demands. The service action is cut to the five bits of its field. The allocation length
    // stays in the processor's order here and has to come out big-endian in the CDB, as the row
    // with 0x0123 shows.
    static std::vector<UCHAR> PrInCommand(UCHAR action, USHORT allocation) {
        PERSISTENT_RESERVE_COMMAND command = {};
        command.Version = sizeof command;
        command.Size = sizeof command;
        command.PR_IN.ServiceAction = action & 0x1F;
        command.PR_IN.AllocationLength = allocation;
        const auto* bytes = reinterpret_cast<const UCHAR*>(&command);
        return std::vector<UCHAR>(bytes, bytes + sizeof command);
    }

    // The parameter list: the keys as the cluster writes them (the 64-bit
    // value's bytes in the processor's order), then a recognisable tail.
    static std::array<UCHAR, 24> PrOutParameters(ULONGLONG key, ULONGLONG serviceActionKey) {
        // The two keys take bytes 0 to 15 and the remaining eight stay zero. The keys are copied
        // without swapping, so a test can compare the bytes that reach the LUN, and those READ
        // KEYS gives back, with a plain copy of the same value.
        std::array<UCHAR, 24> list = {};
        std::memcpy(list.data(), &key, 8);
        std::memcpy(list.data() + 8, &serviceActionKey, 8);
        return list;
    }

    // Builds the command and its parameter list in one buffer of 12 + 24 = 36 bytes, with Size
    // covering the whole of it. Service action, scope and type are masked to the widths of their
    // bit fields.
    static std::vector<UCHAR> PrOutCommand(UCHAR action, UCHAR scope, UCHAR type, ULONGLONG key,
                                           ULONGLONG serviceActionKey) {
        // The list starts at offset 10, inside the structure's trailing padding, not at its
        // 12-byte size. It therefore ends at byte 34, and the last two bytes of the buffer are
        // spare.
        constexpr size_t kListAt = offsetof(PERSISTENT_RESERVE_COMMAND, PR_OUT.ParameterList);
        std::vector<UCHAR> in(sizeof(PERSISTENT_RESERVE_COMMAND) + 24);
        PERSISTENT_RESERVE_COMMAND command = {};
        command.Version = sizeof command;
        command.Size = ULONG(in.size());
        command.PR_OUT.ServiceAction = action & 0x1F;
        command.PR_OUT.Scope = scope & 0x0F;
        command.PR_OUT.Type = type & 0x0F;
        // The structure goes in first because its last two bytes overlap the start of the list;
        // copied in the other order, it would wipe the first two bytes of the key.
        std::memcpy(in.data(), &command, sizeof command);
        const std::array<UCHAR, 24> list = PrOutParameters(key, serviceActionKey);
        std::memcpy(in.data() + kListAt, list.data(), list.size());
        return in;
    }

    // Backs the reference that View returns, and is replaced on each call to it.
    std::vector<DiskView> views_;
};

// Each row writes a fresh pattern, looks at the blocks beside MPIO, reads them back through the
// disk and then counts the SRBs, so a mistake made alike in both directions still shows in the
// stored blocks.
TEST_F(DiskClassTest, ReadsAndWritesLandOnTheLunsBlocks) {
    // An SRB carries at most 1 MiB here, so 5000 blocks go as 2048 + 2048 + 904, three SRBs.
    // Ten-byte CDBs hold a 32-bit address: a transfer ending exactly at block 2^32 still uses
    // them, while one that starts at 2^32 - 4 and runs eight blocks needs the sixteen-byte form
    // although its first address would fit.
    struct Row {
        const char* name;
        const char* lun;
        uint64_t lba;
        uint32_t blocks;
        size_t srbs;         // SRBs per direction
        uint8_t read, write; // their operation codes
    } rows[] = {
        {"first block", "kt0", 0, 1, 1, 0x28, 0x2A},
        {"inside", "kt1", 1000, 16, 1, 0x28, 0x2A},
        {"last block", "zqm0", (1ULL << 20) - 1, 1, 1, 0x28, 0x2A},
        {"exactly 1 MiB", "kt0", 4096, 2048, 1, 0x28, 0x2A},
        {"split at 1 MiB", "kt1", 10, 5000, 3, 0x28, 0x2A},
        {"below 2 TiB, ten-byte CDBs", "zqm1", (1ULL << 32) - 16, 16, 1, 0x28, 0x2A},
        {"across 2 TiB", "zqm1", (1ULL << 32) - 4, 8, 1, 0x88, 0x8A},
        {"past 2 TiB, the LUN's end", "zqm1", (1ULL << 32) + 2040, 8, 1, 0x88, 0x8A},
    };
    uint32_t seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows share a LUN, so without this the counts of an earlier row would be added to
        // the next.
        storage_->ClearCommandLogs();
        PDEVICE_OBJECT device = View(row.lun).diskDevice;
        const ULONG bytes = row.blocks * kBlock;
        std::vector<uint8_t> written = Pattern(bytes, seed++);
        IO_STATUS_BLOCK iosb =
            BlockIo(device, IRP_MJ_WRITE, LONGLONG(row.lba * kBlock), written.data(), bytes);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, bytes);
        EXPECT_EQ(Stored(row.lun, row.lba, row.blocks), written);
        // And back: the storage's blocks, read through the disk class.
        std::vector<uint8_t> read(bytes, 0xEE);
        iosb = BlockIo(device, IRP_MJ_READ, LONGLONG(row.lba * kBlock), read.data(), bytes);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, bytes);
        EXPECT_EQ(read, written);
        EXPECT_EQ(Commands(row.lun, row.write), row.srbs);
        // Beside MPIO, the check above read with READ(16).
        EXPECT_EQ(Commands(row.lun, row.read), row.srbs + (row.read == 0x88 ? 1 : 0));
    }
    // The neighbours of a written range are untouched.
    EXPECT_EQ(Stored("kt1", 9, 1), std::vector<uint8_t>(kBlock, 0));
    // The rows on kt1 wrote blocks 1000 to 1015 and then 10 to 5009, so 9 and 5010 are the nearest
    // ones left alone, and they still read as zeros.
    EXPECT_EQ(Stored("kt1", 5010, 1), std::vector<uint8_t>(kBlock, 0));
}

TEST_F(DiskClassTest, LongTransfersTakeSixteenByteCdbs) {
    // Raising the limit lets the 32 MiB go in a single SRB. At 1 MiB per SRB it would be split
    // into pieces of 2048 blocks, whose count fits a ten-byte CDB, and the long form would not be
    // needed.
    mpio_->options().maxTransferBytes = 64u << 20;
    const uint32_t blocks = 0x10000; // 32 MiB: one block more than READ(10) can count
    std::vector<uint8_t> written = Pattern(size_t(blocks) * kBlock, 9);
    PDEVICE_OBJECT device = View("kt0").diskDevice;
    EXPECT_EQ(BlockIo(device, IRP_MJ_WRITE, 0, written.data(), ULONG(written.size())).Status, STATUS_SUCCESS);
    EXPECT_EQ(Commands("kt0", 0x8A), 1u);
    EXPECT_EQ(Commands("kt0", 0x2A), 0u);
    EXPECT_EQ(Stored("kt0", 0, blocks), written);
}

// A request that is partly valid is not trimmed: it fails as a whole, with no bytes reported and
// no read or write reaching the LUN.
TEST_F(DiskClassTest, UnalignedAndOutOfRangeRequestsAreRefusedWhole) {
    // Running past the end starts on the last valid block and asks for two, so the start alone
    // does not decide. The huge offset is 2^63 - 512, which is block-aligned; adding its 512 bytes
    // would overflow a signed 64-bit sum, so the range check has to hold without relying on that
    // addition.
    struct Row {
        const char* name;
        const char* lun;
        LONGLONG offset;
        ULONG length;
    } rows[] = {
        {"offset inside a block", "kt0", 100, kBlock},
        {"length not whole blocks", "kt0", 0, kBlock + 1},
        {"short of a block", "kt0", 0, 511},
        {"negative offset", "kt0", -LONGLONG(kBlock), kBlock},
        {"starting past the end", "zqm0", LONGLONG((1ULL << 20) + 1) * kBlock, kBlock},
        {"starting at the end", "zqm0", LONGLONG(1ULL << 20) * kBlock, kBlock},
        {"running past the end", "zqm0", LONGLONG((1ULL << 20) - 1) * kBlock, 2 * kBlock},
        {"huge offset", "zqm1", LLONG_MAX - LONGLONG(kBlock - 1), kBlock},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storage_->ClearCommandLogs();
        std::vector<uint8_t> data(std::max<ULONG>(row.length, 1), 0x5A);
        PDEVICE_OBJECT device = View(row.lun).diskDevice;
        for (ULONG major : {ULONG(IRP_MJ_WRITE), ULONG(IRP_MJ_READ)}) {
            IO_STATUS_BLOCK iosb = BlockIo(device, major, row.offset, data.data(), row.length);
            EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(iosb.Information, 0u);
        }
        // These are the ten- and sixteen-byte reads and writes, so a refused request cannot slip
        // through in either form.
        for (uint8_t op : {0x28, 0x2A, 0x88, 0x8A})
            EXPECT_EQ(Commands(row.lun, op), 0u) << "not a block moved";
    }
    // Nothing to move is no error.
    uint8_t byte = 0;
    EXPECT_EQ(BlockIo(View("kt0").diskDevice, IRP_MJ_READ, 0, &byte, 0).Status, STATUS_SUCCESS);
}

TEST_F(DiskClassTest, LengthAndGeometryComeFromReadCapacity) {
    // READ CAPACITY(10) can report a last block address of at most 32 bits. That is enough for the
    // two smaller LUNs, but the last block of zqm1 is 2^32 + 2047, so its size takes the
    // sixteen-byte command as well.
    struct Row {
        const char* lun;
        uint64_t blocks;
        size_t capacity16; // READ CAPACITY(16) sent
    } rows[] = {
        {"kt0", 4ULL << 20, 0},
        {"zqm0", 1ULL << 20, 0},
        {"zqm1", (1ULL << 32) + 2048, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lun);
        storage_->ClearCommandLogs();
        PDEVICE_OBJECT device = View(row.lun).diskDevice;
        GET_LENGTH_INFORMATION length{};
        IO_STATUS_BLOCK iosb = Ioctl(device, IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, sizeof length);
        EXPECT_EQ(uint64_t(length.Length.QuadPart), row.blocks * kBlock);

        DISK_GEOMETRY geometry{};
        iosb = Ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, sizeof geometry);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, sizeof geometry);
        EXPECT_EQ(geometry.MediaType, FixedMedia);
        EXPECT_EQ(geometry.BytesPerSector, kBlock);
        EXPECT_EQ(geometry.TracksPerCylinder, 255u);
        EXPECT_EQ(geometry.SectorsPerTrack, 63u);
        // Cylinders are whole ones, rounded down: kt0 has 4194304 blocks, which over 255 * 63 =
        // 16065 gives 261 with 1339 blocks left over. Size checks therefore go by the length and
        // by DiskSize, not by the geometry.
        EXPECT_EQ(uint64_t(geometry.Cylinders.QuadPart), row.blocks / (255 * 63));

        // The buffer is 16 bytes larger than the structure and filled with a marker, so that the
        // test can tell an answer that stops at Data, 32 bytes in, from one that writes further.
        std::array<uint8_t, sizeof(DISK_GEOMETRY_EX) + 16> ex;
        ex.fill(0xCC);
        iosb = Ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, ex.data(), ULONG(ex.size()));
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, offsetof(DISK_GEOMETRY_EX, Data));
        EXPECT_EQ(std::memcmp(ex.data(), &geometry, sizeof geometry), 0);
        LARGE_INTEGER size;
        std::memcpy(&size, ex.data() + offsetof(DISK_GEOMETRY_EX, DiskSize), sizeof size);
        EXPECT_EQ(uint64_t(size.QuadPart), row.blocks * kBlock);
        EXPECT_EQ(ex[offsetof(DISK_GEOMETRY_EX, Data)], 0xCC) << "nothing past what was answered";

        // Asked once, through the module, and kept.
        EXPECT_EQ(Commands(row.lun, 0x25), 1u);
        EXPECT_EQ(Commands(row.lun, 0x9E), row.capacity16);

        // Each of these buffers is one byte short of its answer: 8 bytes for the length, 24 for
        // the geometry and 32 for the extended geometry up to Data.
        EXPECT_EQ(Ioctl(device, IOCTL_DISK_GET_LENGTH_INFO, &length, 7).Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, 23).Status,
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, ex.data(), 31).Status,
                  STATUS_BUFFER_TOO_SMALL);
    }
}

// The disk class answers the device, adapter, device id and access alignment
// descriptors itself, from what its first path answered when the disk was
// made: the same bytes a path device answers, in two steps, with nothing
// sent to the LUN, and still while every command to the LUN fails.  Other
// properties go down the road.
TEST_F(DiskClassTest, StoragePropertiesAreAnsweredByTheDisk) {
    const DiskView& view = View("kt0");
    // Sends one property query and leaves in out just the bytes the answer reported, so that
    // comparing two results compares their lengths too.
    auto query = [&](PDEVICE_OBJECT device, STORAGE_PROPERTY_ID id, STORAGE_QUERY_TYPE type, ULONG outLength,
                     std::vector<UCHAR>* out) {
        STORAGE_PROPERTY_QUERY q = {};
        q.PropertyId = id;
        q.QueryType = type;
        const auto* bytes = reinterpret_cast<const UCHAR*>(&q);
        out->assign(outLength, 0);
        IO_STATUS_BLOCK iosb =
            PrIoctl(device, IOCTL_STORAGE_QUERY_PROPERTY, std::vector<UCHAR>(bytes, bytes + sizeof q), out);
        out->resize(iosb.Information);
        return iosb.Status;
    };
    const STORAGE_PROPERTY_ID kept[] = {StorageDeviceProperty, StorageAdapterProperty,
                                        StorageDeviceIdProperty, StorageAccessAlignmentProperty};
    std::vector<std::vector<UCHAR>> fromPath;
    // The reference answers come from the first path's device and are collected before the fault
    // rule goes in, so the rule cannot affect them.
    for (STORAGE_PROPERTY_ID id : kept) {
        std::vector<UCHAR> whole;
        ASSERT_EQ(query(view.paths.at(0).lunDevice, id, PropertyStandardQuery, 4096, &whole), STATUS_SUCCESS);
        fromPath.push_back(whole);
    }

    simstor::FaultRule rule;
    // With just the LUN to match and no opcode or count, the rule is not tied to one command or
    // one occurrence, so a disk that went to the LUN for its answer would get the error instead.
    rule.match.lun = Lun("kt0");
    rule.action = simstor::FaultAction::Sense(simstor::SenseCode{0x04, 0x44, 0x00});
    storage_->faults().Add(rule);
    storage_->ClearCommandLogs();
    for (size_t i = 0; i < std::size(kept); ++i) {
        SCOPED_TRACE(kept[i]);
        // Callers usually ask twice: first with room for the header alone, whose Size tells how
        // long the whole descriptor is, then with a buffer of that size. Both steps must agree
        // with what the path device gave.
        std::vector<UCHAR> header, whole;
        ASSERT_EQ(query(view.diskDevice, kept[i], PropertyStandardQuery, sizeof(STORAGE_DESCRIPTOR_HEADER),
                        &header),
                  STATUS_SUCCESS);
        STORAGE_DESCRIPTOR_HEADER h;
        std::memcpy(&h, header.data(), sizeof h);
        EXPECT_EQ(h.Size, fromPath[i].size());
        EXPECT_EQ(query(view.diskDevice, kept[i], PropertyStandardQuery, h.Size, &whole), STATUS_SUCCESS);
        EXPECT_EQ(whole, fromPath[i]);
        // An exists query succeeds without an output buffer, whereas a standard query needs room
        // for at least the eight-byte header, so seven bytes are refused.
        EXPECT_EQ(query(view.diskDevice, kept[i], PropertyExistsQuery, 0, &whole), STATUS_SUCCESS);
        EXPECT_EQ(query(view.diskDevice, kept[i], PropertyStandardQuery, 7, &whole),
                  STATUS_INFO_LENGTH_MISMATCH);
    }
    // INQUIRY and the command family of READ CAPACITY(16) are where such descriptors would be
    // fetched from, so a count of zero shows the kept copies were used.
    for (uint8_t opcode : {uint8_t{0x12}, uint8_t{0x9E}})
        EXPECT_EQ(Commands("kt0", opcode), 0u) << "the disk asked the LUN";
    std::vector<UCHAR> out;
    EXPECT_EQ(query(view.diskDevice, StorageDeviceWriteCacheProperty, PropertyStandardQuery, 64, &out),
              STATUS_NOT_SUPPORTED)
        << "the port's answer to a property it does not have";
    // Four bytes are too few to hold the query structure, so the request is refused as malformed.
    EXPECT_EQ(PrIoctl(view.diskDevice, IOCTL_STORAGE_QUERY_PROPERTY, std::vector<UCHAR>(4), &out).Status,
              STATUS_INVALID_PARAMETER);
}

// A read that fails and is not retried ends with its SRB's failure.
TEST_F(DiskClassTest, AFailedSrbEndsTheRequestWithItsStatus) {
    // The 3 MiB read is three SRBs of 1 MiB. The second meets a medium error, so the request ends
    // with that SRB's status, Information stays at the 1048576 bytes already read, and the third
    // SRB is not sent.
    simstor::FaultRule rule;
    rule.match.lun = Lun("kt0");
    rule.match.opcode = 0x28;
    rule.count = simstor::FaultCount::Nth(2); // the second SRB of the read
    rule.action = simstor::FaultAction::Sense(simstor::SenseCode{0x03, 0x11, 0x00});
    storage_->faults().Add(rule);
    std::vector<uint8_t> data(3u << 20);
    IO_STATUS_BLOCK iosb = BlockIo(View("kt0").diskDevice, IRP_MJ_READ, 0, data.data(), ULONG(data.size()));
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(iosb.Information, 1u << 20) << "the first SRB's bytes, not more";
    EXPECT_EQ(Commands("kt0", 0x28), 2u) << "nothing after the failure";
}

// The chosen path's link goes down after the first SRB of a long write; the
// module retries on another path, and every block arrives.
TEST_F(DiskClassTest, APathFailingMidStreamLosesNoData) {
    // The three settings work together: errors are retried, without delay, and the path that
    // failed is left out of the next choice. Without the last one the fake would pick the same
    // newest path again.
    fakedsm::S().knobs.retryErrors = true;
    fakedsm::S().knobs.retryInterval = 0;
    fakedsm::S().knobs.avoidFailedPaths = true;
    const DiskView& view = View("kt1");
    // The fake sends to the newest path, so the fault has to sit on the last one in the list or
    // the write would not meet it.
    const simmpio::PathView chosen = view.paths.back();
    const simstor::Path& nexus = storage_->path(chosen.portPath);
    simstor::FaultRule rule;
    rule.match.path = chosen.portPath;
    rule.match.opcode = 0x2A;
    rule.count = simstor::FaultCount::Nth(2);
    // Just before the second WRITE(10) on the chosen path, the hook takes its link down, and the
    // link stays down for the rest of the test. The 4 MiB write is four SRBs, so the first has
    // landed, the second fails in flight and the remaining ones must go elsewhere.
    rule.action = simstor::FaultAction::Hook(
        [nexus](simstor::Storage& s) { s.SetLinkUp(nexus.hba, nexus.targetPort, false); },
        simstor::HookMoment::BeforeCommand);
    storage_->faults().Add(rule);

    std::vector<uint8_t> written = Pattern(4u << 20, 77);
    IO_STATUS_BLOCK iosb =
        BlockIo(view.diskDevice, IRP_MJ_WRITE, 8192 * kBlock, written.data(), ULONG(written.size()));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, written.size());
    std::vector<uint8_t> read(written.size());
    iosb = BlockIo(view.diskDevice, IRP_MJ_READ, 8192 * kBlock, read.data(), ULONG(read.size()));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(read, written);
    EXPECT_EQ(Stored("kt1", 8192, 8192), written);

    // The journal: the failed SRB's attempts, first on the failing path, then on another.
    std::vector<RequestJournal> journal = mpio_->Journal();
    auto retried = std::find_if(journal.begin(), journal.end(),
                                [](const RequestJournal& j) { return j.opcode == 0x2A && j.retries != 0; });
    ASSERT_NE(retried, journal.end());
    // One failed attempt and one good one make exactly two paths; a third entry would mean the
    // retry had failed as well.
    std::vector<PVOID> paths = retried->AttemptPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], chosen.pathId);
    EXPECT_NE(paths[1], chosen.pathId);
    EXPECT_EQ(retried->status, STATUS_SUCCESS);
    EXPECT_EQ(fakedsm::S().completions, fakedsm::S().setCompletions) << "one completion per context";
}

// A block request that arrives at DISPATCH_LEVEL is carried out on the disk
// class's thread, where it may wait for its SRBs.
TEST_F(DiskClassTest, ABlockRequestFromDispatchLevelRunsOnTheClassThread) {
    PDEVICE_OBJECT device = View("zqm0").diskDevice;
    std::vector<uint8_t> written = Pattern(3 * kBlock, 5);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    LARGE_INTEGER at;
    at.QuadPart = 64 * kBlock;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, written.data(), ULONG(written.size()), &at,
                                            &event, &iosb);
    // BlockIo cannot serve here because it would wait at the raised level, which the kernel
    // forbids. The IRP is built before raising and the wait comes after lowering, so only the call
    // into the driver runs at DISPATCH_LEVEL.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // The driver may not block at this level, so the request must be queued and reported as
    // pending, not finished within the call.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    KeLowerIrql(irql);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, written.size());
    EXPECT_EQ(Stored("zqm0", 64, 3), written);
}

// A block request held by a throttled disk ends when the disk goes, and the
// disk's devices go only after it.
TEST_F(DiskClassTest, ADiskGoingAwayEndsItsHeldBlockRequest) {
    // A copy, not a reference: the loop below calls View again, which replaces the list while the
    // reader thread is still using this entry.
    const DiskView view = View("kt1");
    NTSTATUS status = STATUS_PENDING;
    DsmNotification(fakedsm::S().mpioContext, DSM_NOTIFY_THROTTLE_IO, view.paths.front().dsmId, 0, &status,
                    0);
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::vector<uint8_t> data(kBlock);
    IO_STATUS_BLOCK iosb = {};
    // The read blocks until its request ends, so it needs a thread of its own while this one
    // removes the disk.
    std::thread reader([&] { iosb = BlockIo(view.diskDevice, IRP_MJ_READ, 0, data.data(), kBlock); });
    // The LUN must not be removed until the request is really being held; otherwise the read might
    // arrive after the disk has gone and test something else.
    while (View("kt1").heldRequests == 0)
        std::this_thread::yield();
    // The LUN is seen through four paths, two from each adapter, and all of them go at once.
    ASSERT_EQ(port_->RemoveLun(Lun("kt1")), 4u);
    // Joining first makes the status block complete and visible to this thread before it is
    // checked.
    reader.join();
    EXPECT_EQ(iosb.Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(iosb.Information, 0u);
    mpio_->WaitIdle();
    EXPECT_EQ(mpio_->Disks().size(), 3u);
}

// The module is called at DISPATCH_LEVEL on the road, whatever the caller's IRQL.
TEST_F(DiskClassTest, TheModuleIsCalledAtDispatchLevel) {
    fakedsm::S().knobs.failFirstRequestOnce = true;
    fakedsm::S().knobs.retryInterval = 0;
    const DiskView& view = View("kt0");
    // The unit attention is queued on the newest path, the one the fake sends to, so the read
    // meets an error and the road runs through the module's error handling and a second choice of
    // path.
    storage_->QueueUnitAttention(view.paths.back().portPath, simstor::SenseCode{0x06, 0x29, 0x00});
    // Cleared after the setup so that the levels recorded belong to this read alone.
    fakedsm::S().dispatchIrqls.clear();
    std::vector<uint8_t> data(kBlock);
    EXPECT_EQ(BlockIo(view.diskDevice, IRP_MJ_READ, 0, data.data(), kBlock).Status, STATUS_SUCCESS);
    std::vector<KIRQL> irqls = fakedsm::S().dispatchIrqls;
    EXPECT_GE(irqls.size(), 4u) << "categorize, set completion, interpret, categorize";
    for (KIRQL irql : irqls)
        EXPECT_EQ(irql, DISPATCH_LEVEL);
}

// Persistent-reservation requests become one PERSISTENT RESERVE IN / OUT SRB
// each, built from the command's service action, scope, type, allocation
// length and parameter list; the answer comes back with the bytes the LUN
// returned, a failure as the disk class reports the SRB's.  The rows run in
// order on kt0 and build on each other (the fake sends everything down the
// disk's newest path).
TEST_F(DiskClassTest, PersistentReservationRequestsBecomeOneSrbEach) {
    constexpr ULONGLONG kKey = 0x1122334455667788ull;
    constexpr ULONG kAny = ~0u;
    // The order matters: the first REGISTER gives the nexus kKey, which RESERVE and RELEASE then
    // present, and CLEAR removes it again. READ KEYS thus returns an 8-byte header and one 8-byte
    // key, 16 in all, and READ RESERVATION returns 24, or just 8 when the allocation stops at the
    // header even though the output buffer has 64.
    struct Row {
        const char* name;
        bool in;
        UCHAR action, scope, type;
        USHORT allocation;               // PR IN
        ULONGLONG key, serviceActionKey; // PR OUT
        ULONG outLength;
        NTSTATUS status;
        // Scope and type share byte 2, scope in the high half, so scope 1 with type 5 gives 0x15.
        // Byte 8 of a PR OUT is the list length, 24; a PR IN has its allocation in bytes 7 and 8,
        // high byte first.
        std::array<UCHAR, 10> cdb;
        ULONG information; // kAny: not checked
    } rows[] = {
        {"REGISTER",
         false,
         0,
         0,
         0,
         0,
         0,
         kKey,
         0,
         STATUS_SUCCESS,
         {0x5F, 0x00, 0x00, 0, 0, 0, 0, 0, 24, 0},
         0},
        {"RESERVE, Write Exclusive Registrants Only",
         false,
         1,
         0,
         5,
         0,
         kKey,
         0,
         0,
         STATUS_SUCCESS,
         {0x5F, 0x01, 0x05, 0, 0, 0, 0, 0, 24, 0},
         0},
        {"READ KEYS",
         true,
         0,
         0,
         0,
         512,
         0,
         0,
         512,
         STATUS_SUCCESS,
         {0x5E, 0x00, 0, 0, 0, 0, 0, 0x02, 0x00, 0},
         16},
        {"READ RESERVATION, room for the header only",
         true,
         1,
         0,
         0,
         8,
         0,
         0,
         64,
         STATUS_SUCCESS,
         {0x5E, 0x01, 0, 0, 0, 0, 0, 0x00, 0x08, 0},
         8},
        {"READ RESERVATION",
         true,
         1,
         0,
         0,
         24,
         0,
         0,
         24,
         STATUS_SUCCESS,
         {0x5E, 0x01, 0, 0, 0, 0, 0, 0x00, 0x18, 0},
         24},
        {"REPORT CAPABILITIES, a long allocation",
         true,
         2,
         0,
         0,
         0x0123,
         0,
         0,
         0x0200,
         STATUS_SUCCESS,
         {0x5E, 0x02, 0, 0, 0, 0, 0, 0x01, 0x23, 0},
         8},
        {"READ FULL STATUS",
         true,
         3,
         0,
         0,
         0x1000,
         0,
         0,
         0x1000,
         STATUS_SUCCESS,
         {0x5E, 0x03, 0, 0, 0, 0, 0, 0x10, 0x00, 0},
         kAny},
        {"PR IN, an allocation of nothing",
         true,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         STATUS_SUCCESS,
         {0x5E, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        {"RESERVE, scope 1 (the LUN refuses it)",
         false,
         1,
         1,
         5,
         0,
         kKey,
         0,
         0,
         STATUS_INVALID_DEVICE_REQUEST,
         {0x5F, 0x01, 0x15, 0, 0, 0, 0, 0, 24, 0},
         0},
        {"REGISTER under a key the nexus does not hold: a conflict",
         false,
         0,
         0,
         0,
         0,
         kKey + 1,
         7,
         0,
         STATUS_DEVICE_BUSY,
         {0x5F, 0x00, 0x00, 0, 0, 0, 0, 0, 24, 0},
         0},
        {"PR IN service action 4 (the LUN refuses it)",
         true,
         4,
         0,
         0,
         8,
         0,
         0,
         8,
         STATUS_INVALID_DEVICE_REQUEST,
         {0x5E, 0x04, 0, 0, 0, 0, 0, 0x00, 0x08, 0},
         0},
        {"RELEASE",
         false,
         2,
         0,
         5,
         0,
         kKey,
         0,
         0,
         STATUS_SUCCESS,
         {0x5F, 0x02, 0x05, 0, 0, 0, 0, 0, 24, 0},
         0},
        {"CLEAR", false, 3, 0, 0, 0, kKey, 0, 0, STATUS_SUCCESS, {0x5F, 0x03, 0x00, 0, 0, 0, 0, 0, 24, 0}, 0},
    };
    PDEVICE_OBJECT device = View("kt0").diskDevice;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The list is guarded by the fake's mutex. The inner scope lets go of it before the
            // request is sent, because the fake adds to the list while the request runs.
            std::lock_guard<std::mutex> guard(fakedsm::S().mu);
            fakedsm::S().reservationSrbs.clear();
        }
        std::vector<UCHAR> out(row.outLength, 0xEE);
        IO_STATUS_BLOCK iosb =
            row.in
                ? PrIoctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN,
                          PrInCommand(row.action, row.allocation), &out)
                : PrIoctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT,
                          PrOutCommand(row.action, row.scope, row.type, row.key, row.serviceActionKey), &out);
        EXPECT_EQ(iosb.Status, row.status);
        if (row.information != kAny) {
            EXPECT_EQ(iosb.Information, row.information);
        }

        std::vector<fakedsm::SeenSrb> seen;
        {
            std::lock_guard<std::mutex> guard(fakedsm::S().mu);
            seen = fakedsm::S().reservationSrbs;
        }
        // This holds for the refused rows too: a conflict or an invalid command is reported back
        // after its first attempt.
        ASSERT_EQ(seen.size(), 1u) << "one SRB, not retried";
        EXPECT_EQ(seen[0].cdb, std::vector<UCHAR>(row.cdb.begin(), row.cdb.end()));
        if (row.in) {
            // An allocation of zero moves no data, so the SRB must carry no direction flag.
            EXPECT_EQ(seen[0].flags, ULONG(row.allocation != 0 ? SRB_FLAGS_DATA_IN : 0));
            EXPECT_EQ(seen[0].length, row.allocation);
        } else {
            EXPECT_EQ(seen[0].flags, ULONG(SRB_FLAGS_DATA_OUT));
            EXPECT_EQ(seen[0].length, 24u);
            const std::array<UCHAR, 24> list = PrOutParameters(row.key, row.serviceActionKey);
            EXPECT_EQ(seen[0].out, std::vector<UCHAR>(list.begin(), list.end()));
        }
    }

    // The answers are the LUN's: READ KEYS lists the one key registered.
    std::vector<UCHAR> out(64, 0xEE);
    // The table ended with CLEAR, so the key has to be registered and the reservation taken again
    // before there is anything to read back.
    ASSERT_EQ(
        PrIoctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(0, 0, 0, 0, kKey), &out).Status,
        STATUS_SUCCESS);
    ASSERT_EQ(
        PrIoctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrOutCommand(1, 0, 5, kKey, 0), &out).Status,
        STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb = PrIoctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(0, 64), &out);
    ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
    ASSERT_EQ(iosb.Information, 16u);
    // Bytes 4 to 7 of the answer give the length of the key list, big-endian: 8 bytes, hence one
    // key.
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 4, out.begin() + 8), (std::vector<UCHAR>{0, 0, 0, 8}));
    ULONGLONG key = 0;
    std::memcpy(&key, out.data() + 8, 8);
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(out[16], 0xEE) << "nothing past what the LUN returned";
    // READ RESERVATION: the holder's key and the type.
    out.assign(64, 0xEE);
    iosb = PrIoctl(device, IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(1, 64), &out);
    ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
    ASSERT_EQ(iosb.Information, 24u);
    std::memcpy(&key, out.data() + 8, 8);
    EXPECT_EQ(key, kKey);
    // Byte 21 holds the scope in its high half and the type in its low half; scope 0 with type 5
    // reads as plain 5.
    EXPECT_EQ(out[21], 5);
}

// A command the disk class cannot read is refused before anything is sent.
TEST_F(DiskClassTest, MalformedPersistentReservationRequestsAreRefusedUnsent) {
    std::vector<UCHAR> shortVersion = PrInCommand(0, 8);
    // Changes the low byte of Version, which turns 12 into 16 and no longer matches the size of
    // the command.
    shortVersion[0] = 16;
    std::vector<UCHAR> outVersion = PrOutCommand(1, 0, 5, 1, 0);
    outVersion[0] = 0;
    std::vector<UCHAR> shortList = PrOutCommand(0, 0, 0, 0, 1);
    // Changes the low byte of Size from 36 to 33. The list starts at offset 10 and needs 24 bytes,
    // so 34 is the least that would cover it.
    shortList[4] = 33; // Size: one byte of the parameter list short
    std::vector<UCHAR> pastInput = PrOutCommand(0, 0, 0, 0, 1);
    pastInput.pop_back(); // Size 36 over 35 bytes
    std::vector<UCHAR> cutShort = PrInCommand(0, 8);
    cutShort.pop_back();
    // Two kinds of refusal are told apart. Input shorter than the 12-byte command is a length
    // mismatch; a complete command whose Version, Size or buffers do not fit together is an
    // invalid parameter. The last row passes a bare 12-byte command as PR OUT, which has no room
    // for a parameter list.
    struct Row {
        const char* name;
        ULONG code;
        std::vector<UCHAR> in;
        ULONG outLength;
        NTSTATUS status;
    } rows[] = {
        {"PR IN, no command", IOCTL_STORAGE_PERSISTENT_RESERVE_IN, {}, 8, STATUS_INFO_LENGTH_MISMATCH},
        {"PR IN, a command of 11 bytes", IOCTL_STORAGE_PERSISTENT_RESERVE_IN, cutShort, 8,
         STATUS_INFO_LENGTH_MISMATCH},
        {"PR OUT, a command of 11 bytes", IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, std::vector<UCHAR>(11, 0), 0,
         STATUS_INFO_LENGTH_MISMATCH},
        {"PR IN, a Version that is not the command's size", IOCTL_STORAGE_PERSISTENT_RESERVE_IN, shortVersion,
         8, STATUS_INVALID_PARAMETER},
        {"PR IN, output shorter than the allocation", IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(0, 64),
         63, STATUS_INVALID_PARAMETER},
        {"PR IN, no output for an allocation", IOCTL_STORAGE_PERSISTENT_RESERVE_IN, PrInCommand(0, 8), 0,
         STATUS_INVALID_PARAMETER},
        {"PR OUT, Version 0", IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, outVersion, 0, STATUS_INVALID_PARAMETER},
        {"PR OUT, Size short of the parameter list", IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, shortList, 0,
         STATUS_INVALID_PARAMETER},
        {"PR OUT, Size past the input", IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, pastInput, 0,
         STATUS_INVALID_PARAMETER},
        {"PR OUT, the command alone", IOCTL_STORAGE_PERSISTENT_RESERVE_OUT, PrInCommand(0, 0), 0,
         STATUS_INVALID_PARAMETER},
    };
    PDEVICE_OBJECT device = View("kt0").diskDevice;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<UCHAR> out(row.outLength, 0xEE);
        IO_STATUS_BLOCK iosb = PrIoctl(device, row.code, row.in, &out);
        EXPECT_EQ(iosb.Status, row.status);
        EXPECT_EQ(iosb.Information, 0u);
    }
    std::lock_guard<std::mutex> guard(fakedsm::S().mu);
    // Nothing was cleared between the rows, so this one check at the end covers the whole table,
    // both at the module and in the LUN's logs.
    EXPECT_TRUE(fakedsm::S().reservationSrbs.empty());
    EXPECT_EQ(Commands("kt0", 0x5E) + Commands("kt0", 0x5F), 0u);
}

} // namespace

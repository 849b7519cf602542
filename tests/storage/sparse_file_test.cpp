// LUN data in sparse files: what one Storage wrote, a new Storage on the same directory reads back, through
// any path; unwritten blocks read as zeros and cost no disk space; a failing file is a medium error.
#include "storage_test_support.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

namespace simstor::testing {
namespace {

namespace fs = std::filesystem;

class SparseFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "ostrel-luns-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ / "luns"; // not there yet: the Storage makes it
    }
    void TearDown() override {
        storage_.reset();
        fs::remove_all(root_);
    }

    void Boot() {
        storage_.reset();
        StorageOptions o;
        o.clock = [] { return int64_t{0}; };
        o.backing = Backing::SparseFile;
        o.dataDirectory = dir_.string();
        storage_ = std::make_unique<Storage>(Topology::Default(), o);
    }
    PathId P(std::string_view hba, std::string_view port, std::string_view lun) const {
        return storage_->FindPath(hba, port, lun).value();
    }
    CommandResult Write(PathId p, const Bytes& cdb, const Bytes& data) {
        return storage_->Execute(p, cdb, data, {});
    }
    Bytes Read(PathId p, const Bytes& cdb, size_t length) {
        Bytes d(length, 0xEE);
        const CommandResult r = storage_->Execute(p, cdb, {}, d);
        EXPECT_TRUE(IsGood(r));
        d.resize(r.scsi.bytesMoved);
        return d;
    }
    static Bytes Pattern(size_t n, uint8_t seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) {
            b[i] = static_cast<uint8_t>(seed + i * 13);
        }
        return b;
    }

    fs::path root_;
    fs::path dir_;
    std::unique_ptr<Storage> storage_;
};

TEST_F(SparseFileTest, DataOutlivesTheStorage) {
    Boot();
    const Bytes a = Pattern(4 * 512, 1);
    const Bytes b = Pattern(512, 2);
    ASSERT_TRUE(IsGood(Write(P("fc0", "A0", "kt0"), Write10Cdb(100, 4), a)));
    ASSERT_TRUE(IsGood(Write(P("iscsi0", "B1", "zqm0"), Write10Cdb(7, 1), b)));

    Boot(); // a new Storage, as after a restart of the machine
    EXPECT_EQ(Read(P("peer-sas0", "B1", "kt0"), Read10Cdb(100, 4), 4 * 512), a);
    EXPECT_EQ(Read(P("fc0", "B0", "zqm0"), Read10Cdb(7, 1), 512), b);
    EXPECT_EQ(Read(P("fc0", "A0", "kt0"), Read10Cdb(104, 2), 1024), Bytes(1024, 0)) << "never written";
    EXPECT_EQ(Read(P("fc0", "A0", "kt1"), Read10Cdb(100, 4), 4 * 512), Bytes(4 * 512, 0))
        << "each LUN has its own file";
}

TEST_F(SparseFileTest, FarBlocksAreSparse) {
    Boot();
    // The last block of a LUN past 2 TiB: a 64-bit offset, and no space for the hole before it.
    const PathId p = P("fc0", "B0", "zqm1");
    const uint64_t last = (1ULL << 32) + 2047;
    const Bytes data = Pattern(512, 9);
    ASSERT_TRUE(IsGood(Write(p, Write16Cdb(last, 1), data)));
    EXPECT_EQ(Read(p, Read16Cdb(last, 1), 512), data);
    EXPECT_EQ(Read(p, Read16Cdb(last - 1, 1), 512), Bytes(512, 0));

    struct stat st {};
    ASSERT_EQ(::stat((dir_ / LunDataFileName("zqm1")).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (last + 1) * 512);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20) << "the hole takes no space";
}

TEST_F(SparseFileTest, FileNames) {
    EXPECT_EQ(LunDataFileName("kt0"), "lun-kt0.img");
    EXPECT_EQ(LunDataFileName("a.b_c-D9"), "lun-a.b_c-D9.img");
    EXPECT_EQ(LunDataFileName("x/y z%"), "lun-x%2Fy%20z%25.img");
    EXPECT_EQ(LunDataFileName(".."), "lun-...img") << "never a path of its own";
}

TEST_F(SparseFileTest, NoDirectoryIsRefused) {
    StorageOptions o;
    o.backing = Backing::SparseFile;
    EXPECT_THROW(Storage(Topology::Default(), o), std::invalid_argument);
}

TEST_F(SparseFileTest, UnopenableFileIsRefused) {
    fs::create_directories(dir_ / LunDataFileName("kt1")); // a directory where the file should be
    EXPECT_THROW(Boot(), std::system_error);
}

TEST_F(SparseFileTest, FailingWriteIsMediumError) {
    fs::create_directories(dir_);
    fs::create_symlink("/dev/full", dir_ / LunDataFileName("kt0")); // every write fails: no space
    Boot();
    const CommandResult r = Write(P("fc0", "A0", "kt0"), Write10Cdb(0, 1), Bytes(512, 1));
    EXPECT_TRUE(IsCheck(r, sense::kWriteError));
}

// What a host crash could take is put on the medium when the initiator asks: SYNCHRONIZE CACHE, or a
// write with force unit access. /dev/null takes every write and refuses every flush, so each row shows
// whether the command flushed; a plain write does not.
TEST_F(SparseFileTest, FlushesOnlyWhenTheCommandAsksAndAFailedFlushIsAWriteError) {
    struct Row {
        const char* what;
        Bytes cdb;
        size_t bytes;
        bool flushes;
    };
    Bytes write10Fua = Write10Cdb(8, 1);
    write10Fua[1] |= 0x08;
    Bytes write16Fua = Write16Cdb(8, 1);
    write16Fua[1] |= 0x08;
    Bytes sync10(10, 0);
    sync10[0] = op::kSynchronizeCache10;
    Bytes sync16(16, 0);
    sync16[0] = op::kSynchronizeCache16;
    const Row rows[] = {
        {"WRITE(6)", {op::kWrite6, 0, 0, 8, 1, 0}, 512, false},
        {"WRITE(10)", Write10Cdb(8, 1), 512, false},
        {"WRITE(16)", Write16Cdb(8, 1), 512, false},
        {"WRITE(10) with FUA", write10Fua, 512, true},
        {"WRITE(16) with FUA", write16Fua, 512, true},
        {"SYNCHRONIZE CACHE(10)", sync10, 0, true},
        {"SYNCHRONIZE CACHE(16)", sync16, 0, true},
    };
    fs::create_directories(dir_);
    fs::create_symlink("/dev/null", dir_ / LunDataFileName("kt0"));
    Boot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CommandResult onNull = Write(P("fc0", "A0", "kt0"), row.cdb, Pattern(row.bytes, 3));
        EXPECT_EQ(row.flushes, IsCheck(onNull, sense::kWriteError));
        EXPECT_EQ(!row.flushes, IsGood(onNull));
        // On a real file every one of them succeeds, and the data is there.
        const CommandResult onFile = Write(P("fc0", "A0", "kt1"), row.cdb, Pattern(row.bytes, 4));
        EXPECT_TRUE(IsGood(onFile));
        if (row.bytes != 0) {
            EXPECT_EQ(Read(P("fc0", "B0", "kt1"), Read10Cdb(8, 1), 512), Pattern(512, 4));
        }
    }
}

} // namespace
} // namespace simstor::testing

// The command executors on a machine: each command's reply filled in place
// from the published table of a census, without sockets, and the device
// test's workers sending VERIFY(10) to the simulated storage.
#include "command_port_fixture.h"
#include "device_fixture.h"

#include "pi_cmd.h"
#include "pi_conf.h"
#include "ps_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace agenttest {
namespace {

// The first three bytes are widened to uint32_t before the shift. A plain uint8_t would be
// promoted to int, and a first byte of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t GetBe32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

void PutBe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Copies the characters without a terminating NUL, so the end of a short text comes from the
// zeroed record around it. This is also what lets a test fill a field to its last byte. The caller
// must see to it that the text fits.
void PutText(uint8_t* at, const std::string& text) {
    std::memcpy(at, text.data(), text.size());
}

// Reads a fixed-width field that may have no NUL: strnlen stops at the field's size, so a
// completely filled field comes back whole and nothing behind it is read.
std::string TextAt(const uint8_t* at, size_t size) {
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, size));
}

// A record as the command loop hands it on, followed by bytes that no reply
// may touch.
struct GuardedRecord {
    command_record record;
    uint8_t guard[256];
};

class CommandExecution : public DeviceMachine {
protected:
    void SetUp() override {
        // Without the macro, a fatal failure in the base SetUp would only leave that function, and
        // the census below would run on a machine that is not ready.
        ASSERT_NO_FATAL_FAILURE(DeviceMachine::SetUp());
        // The census fills the devices table that these tests read their expectations from. A test
        // that alters a row or injects a fault does so after this point, so the row already
        // exists.
        ps_get_devices();
        ASSERT_GT(device_count.load(), 0);
        held_ = std::make_unique<GuardedRecord>();
        std::memset(held_.get(), 0, sizeof *held_);
        // The pattern is non-zero so that a stray zero written past the record shows up as well as
        // any other value.
        std::memset(held_->guard, 0xA5, sizeof held_->guard);
    }

    void TearDown() override {
        // The hook and the thread starter are globals that outlive a test, so both are put back
        // here, even when the test left early through a failed assertion.
        pi_device_test_worker_hook = nullptr;
        pi_start_device_test_thread = ps_thread_create;
        DeviceMachine::TearDown();
    }

    // A request to this host ("*") of the given command.
    command_record* Request(uint8_t command) {
        // The one held record is used again by each call. The header fields set here are
        // overwritten, but the payload keeps its old content, so a test that sends several
        // requests must clear whatever could mislead the next one.
        command_record* record = &held_->record;
        record->kind = PI_KIND_COMMAND;
        record->state = PI_STATE_RUNNING;
        record->received = PI_PACKET_SIZE;
        record->packet.command = command;
        record->packet.wordsize = 4;
        std::strcpy(record->packet.to_host, "*");
        std::strcpy(record->packet.fromap, PI_CLIENT_APPL);
        return record;
    }

    uint8_t* Payload() { return held_->record.packet.payload; }
    uint8_t Code() const { return held_->record.packet.compcode; }

    // Looks at the 256 bytes directly behind the record. An overrun that stays inside the record,
    // such as one from the payload into a following field, is not seen here.
    bool GuardIntact() const {
        for (uint8_t byte : held_->guard) {
            if (byte != 0xA5)
                return false;
        }
        return true;
    }

    // Runs the request on a thread of its own while the agent's clock moves
    // whenever it sleeps; the virtual seconds it took.
    // `ready` holds first when given.
    int RunWithClock(command_record* record, const std::function<bool()>& ready = nullptr) {
        // Set after pi_execute_request has returned, so once it is true the reply in the record is
        // complete. It is atomic because the runner writes it while the test thread polls it.
        std::atomic<bool> done{false};
        std::thread runner([&] {
            pi_execute_request(record);
            done = true;
        });
        if (ready != nullptr) {
            // A non-fatal check on purpose: the runner still has to be joined below, since
            // destroying a joinable std::thread ends the process.
            EXPECT_TRUE(Eventually(ready));
        }
        // The test thread must be the one to move the clock, because the runner may be asleep on
        // it inside the command. A command that does not sleep should need no virtual time.
        int seconds = AdvanceUntil([&] { return done.load(); });
        // The runner holds references to locals of this function, so it has to end before they go
        // out of scope.
        runner.join();
        return seconds;
    }

    // Compares names exactly, with case, and returns the first match. The result is -1 when there
    // is no such row, so callers check it before they index the table.
    static int RowOf(const std::string& name) {
        for (int i = 0; i < device_count.load(); ++i) {
            if (name == devices[i].dev_name)
                return i;
        }
        return -1;
    }

    std::unique_ptr<GuardedRecord> held_;
};

// ---------------------------------------------------------------------------
// Locate (command 4)
// ---------------------------------------------------------------------------

struct LocateCase {
    const char* name;
    uint32_t key;
    int index;        // key 4; kRowCount for the published count
    const char* text; // key 2's device name
    uint8_t code;
    const char* found; // the row the reply names
};

// The parameter values are built before SetUp has run the census, so the count is not known there.
// This marker is replaced in the test body. It differs from -1, which is sent as a real index.
constexpr int kRowCount = -1000;

// GoogleTest finds this overload by the type's namespace and prints the case's name instead of a
// dump of the struct's bytes.
void PrintTo(const LocateCase& c, std::ostream* out) {
    *out << c.name;
}

class Locate : public CommandExecution, public ::testing::WithParamInterface<LocateCase> {};

// Sends one lookup and, when a row is expected, compares the reply with that row of the published
// table. The expected row is found by name, so the FirstIndex case also proves that index 1 is
// PhysicalDrive0.
TEST_P(Locate, Reply) {
    const LocateCase& c = GetParam();
    command_record* record = Request(COMMAND_DEV_LOCATE);
    // The host field at payload offset 24 names this host, so the command runs here instead of
    // being forwarded.
    PutText(Payload() + 24, "*");
    PutBe32(Payload(), c.key);
    // A negative index travels as its two's complement: -1 goes out as 0xFFFFFFFF and has to be
    // refused with 4. The row count itself is one past the last valid index.
    PutBe32(Payload() + 4, static_cast<uint32_t>(c.index == kRowCount ? device_count.load() : c.index));
    PutText(Payload() + 280, c.text);
    pi_execute_request(record);
    EXPECT_EQ(c.code, Code());
    if (c.found == nullptr)
        return;
    int row = RowOf(c.found);
    ASSERT_GE(row, 0);
    const device_entry& entry = devices[row];
    EXPECT_EQ(static_cast<uint32_t>(row), GetBe32(Payload() + 4));
    EXPECT_EQ(static_cast<uint32_t>(entry.lsense_valid), GetBe32(Payload() + 8));
    // Each array_info element is a single byte in the table but fills a 32-bit big-endian word in
    // the reply.
    EXPECT_EQ(entry.array_info[0], GetBe32(Payload() + 12));
    EXPECT_EQ(entry.array_info[1], GetBe32(Payload() + 16));
    EXPECT_EQ(entry.subsystem_id, GetBe32(Payload() + 20));
    // The payload started out zeroed, so a subsystem of zero would match even if the command had
    // written nothing. The check for a non-empty serial below has the same purpose.
    EXPECT_NE(0u, entry.subsystem_id);
    EXPECT_EQ(c.found, TextAt(Payload() + 280, 128));
    EXPECT_EQ(std::string(entry.serial), TextAt(Payload() + 408, 64));
    EXPECT_FALSE(std::string(entry.serial).empty());
}

// Code 0 means a row was found and 4 that none was. Keys 1 and 3 are accepted as keys but find
// nothing with these empty fields, whereas keys 0 and 5 are refused as such with 2.
INSTANTIATE_TEST_SUITE_P(
    Keys, Locate,
    ::testing::Values(
        LocateCase{"NameWithoutRegardToCase", 2, 0, "\\\\.\\physicaldrive1", 0, "\\\\.\\PhysicalDrive1"},
        LocateCase{"PathRowByName", 2, 0, "\\\\.\\PHYSICALDRIVE0PATH1", 0, "\\\\.\\PhysicalDrive0Path1"},
        LocateCase{"UnknownName", 2, 0, "\\\\.\\PhysicalDrive77", 4, nullptr},
        LocateCase{"FirstIndex", 4, 1, "", 0, "\\\\.\\PhysicalDrive0"},
        LocateCase{"NegativeIndex", 4, -1, "", 4, nullptr},
        LocateCase{"IndexOfTheRowCount", 4, kRowCount, "", 4, nullptr},
        LocateCase{"BySerial", 1, 0, "", 4, nullptr}, LocateCase{"BySubsystem", 3, 0, "", 4, nullptr},
        LocateCase{"AnotherKey", 5, 0, "", 2, nullptr}, LocateCase{"KeyZero", 0, 0, "", 2, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandExecution, LocateReadsItsTextsWithinTheirFields) {
    // A name that fills its 128 bytes and a serial that fills its 64, with
    // no NUL, are traced as the field's bytes only.
    command_record* record = Request(COMMAND_DEV_LOCATE);
    PutText(Payload() + 24, " "); // a leading blank: this host
    // The fields touch: the name runs from 280 to 407 and the serial from 408 to 471. With a
    // different letter in each, a read past the end of one would bring the next one's letters into
    // the trace.
    std::memset(Payload() + 280, 'n', 128);
    std::memset(Payload() + 408, 's', 64);
    std::memset(Payload() + 472, 'x', 100);
    PutBe32(Payload(), 2);
    pi_execute_request(record);
    EXPECT_EQ(RNW_API_COMPCODE_NOTFOUND, Code());
    // The closing bracket is part of the expected text, so a trace with even one byte too many
    // does not match.
    EXPECT_TRUE(Logged("name [" + std::string(128, 'n') + "]"));
    EXPECT_TRUE(Logged("serial [" + std::string(64, 's') + "]"));
    EXPECT_TRUE(GuardIntact());
}

// ---------------------------------------------------------------------------
// HOSTVIEW (command 5)
// ---------------------------------------------------------------------------

TEST_F(CommandExecution, HostviewDescribesTheRowAtEveryOffset) {
    int index = RowOf("\\\\.\\PhysicalDrive0");
    ASSERT_GE(index, 0);
    // Values in every field, the 8-byte ones above 32 bits.
    device_entry& row = devices[index];
    // Nearly every byte set here has its own value, so a field written at the wrong offset or in
    // the wrong byte order cannot match by chance.
    row.target_id = 0x0102030405060708ULL;
    row.lun = 0x1112131415161718ULL;
    row.initiator_wwn = 0x2122232425262728ULL;
    row.capacity = 0x00000007A1B2C3D4ULL;
    row.lsense_valid = 1;
    const uint8_t array[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    std::memcpy(row.array_info, array, sizeof array);
    row.interface_id[0] = 0x51;
    row.interface_id[1] = 0x52;
    row.raid_mode = 0x53;
    row.spare = 0x54;
    std::strcpy(row.parent_name, "\\\\.\\Scsi2:");

    command_record* record = Request(COMMAND_HOSTVIEW);
    PutText(Payload(), "*");
    PutText(Payload() + 256, "\\\\.\\PhysicalDrive0");
    pi_execute_request(record);
    ASSERT_EQ(RNW_API_COMPCODE_OK, Code());
    const uint8_t* p = Payload();
    // The text fields follow each other without gaps: 280 + 104 = 384, 384 + 128 = 512, 512 + 10 =
    // 522 and 522 + 66 = 588, where the numbers begin.
    EXPECT_EQ("\\\\.\\PhysicalDrive0", TextAt(p + 280, 104));
    EXPECT_EQ("\\\\.\\Scsi2:", TextAt(p + 384, 128));
    EXPECT_EQ(std::string(row.product_id), TextAt(p + 512, 10));
    EXPECT_EQ("KT58800", TextAt(p + 512, 10));
    EXPECT_EQ(std::string(row.serial), TextAt(p + 522, 66));
    EXPECT_EQ(18u, GetBe32(p + 588));
    // Low 32 bits, then high 32 bits, each big-endian.
    const uint8_t target[8] = {0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04};
    const uint8_t lun[8] = {0x15, 0x16, 0x17, 0x18, 0x11, 0x12, 0x13, 0x14};
    const uint8_t wwn[8] = {0x25, 0x26, 0x27, 0x28, 0x21, 0x22, 0x23, 0x24};
    EXPECT_EQ(0, std::memcmp(p + 592, target, 8));
    EXPECT_EQ(0, std::memcmp(p + 600, lun, 8));
    EXPECT_EQ(0, std::memcmp(p + 608, wwn, 8));
    // The capacity 0x7A1B2C3D4 needs 35 bits. Cutting it to 32 would give 0xA1B2C3D4, which looks
    // like a plausible smaller size.
    EXPECT_EQ(0xFFFFFFFFu, GetBe32(p + 616)); // a 32-bit field: saturated, never cut
    EXPECT_EQ(1u, GetBe32(p + 620));
    EXPECT_EQ(row.subsystem_id, GetBe32(p + 624));
    // The first two array_info bytes are widened to 32-bit words. The later ones are packed as
    // single bytes below.
    EXPECT_EQ(0x41u, GetBe32(p + 628));
    EXPECT_EQ(0x42u, GetBe32(p + 632));
    // In order: array_info[2] to [4], the two interface_id bytes, raid_mode, spare, then
    // array_info[5] and [6]. The last element, 0x48, is not among the bytes compared.
    const uint8_t bytes[9] = {0x43, 0x44, 0x45, 0x51, 0x52, 0x53, 0x54, 0x46, 0x47};
    EXPECT_EQ(0, std::memcmp(p + 636, bytes, 9));
    EXPECT_TRUE(GuardIntact());
}

struct HostviewCase {
    const char* name;
    std::string device; // up to 48 bytes are the name
    std::string inject; // simctl words, or empty
    uint8_t code;
};

void PrintTo(const HostviewCase& c, std::ostream* out) {
    *out << c.name;
}

class Hostview : public CommandExecution, public ::testing::WithParamInterface<HostviewCase> {};

TEST_P(Hostview, Code) {
    const HostviewCase& c = GetParam();
    // Injected after the census in SetUp, so the row is already in the table and the fault meets
    // the reads made for the command itself.
    if (!c.inject.empty()) {
        ASSERT_EQ(0, Simctl(c.inject));
    }
    command_record* record = Request(COMMAND_HOSTVIEW);
    PutText(Payload(), "*");
    PutText(Payload() + 256, c.device);
    pi_execute_request(record);
    EXPECT_EQ(c.code, Code());
}

// Opcode 0x28 is READ(10), and 03/11/00 is a medium error, an unrecovered read. A drive that opens
// but cannot be read thus answers 5, while a path row that does not open at all still answers 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, Hostview,
    ::testing::Values(HostviewCase{"Drive", "\\\\.\\PhysicalDrive1", "", 0},
                      HostviewCase{"UnknownName", "\\\\.\\PhysicalDrive77", "", 4},
                      // Case matters here, unlike command 4's key 2.
                      HostviewCase{"OtherCase", "\\\\.\\physicaldrive1", "", 4},
                      // A path row's name does not open: described all the same.
                      HostviewCase{"PathRow", "\\\\.\\PhysicalDrive0Path1", "", 0},
                      // 48 bytes of a row's name and more behind them: no row.
                      HostviewCase{"NameLongerThanARowName", std::string(48, 'A') + "\\\\.\\PhysicalDrive1",
                                   "", 4},
                      HostviewCase{"SectorZeroUnreadable", "\\\\.\\PhysicalDrive1",
                                   "inject lun kt1 check-condition 03/11/00 until-cleared opcode 0x28", 5}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// IDENTIFY (command 7)
// ---------------------------------------------------------------------------

TEST_F(CommandExecution, IdentifyNamesTheSystemAndTheAddressInNetworkOrder) {
    ::setenv("OSTREL_HOSTNAME", "127.0.0.2", 1);
    // The variable is set while the command runs and removed right after. Its value is a numeric
    // address, so it serves both as the name in the reply and as the source of the address.
    command_record* record = Request(IDENTIFY);
    pi_execute_request(record);
    ::unsetenv("OSTREL_HOSTNAME");
    EXPECT_EQ(RNW_API_COMPCODE_OK, Code());
    EXPECT_EQ("127.0.0.2", TextAt(Payload(), 256));
    EXPECT_EQ("WIN2000", TextAt(Payload() + 256, 128));
    // Network order puts 127 first. An integer in the host order of a little-endian machine would
    // put the 2 first.
    const uint8_t address[4] = {127, 0, 0, 2};
    EXPECT_EQ(0, std::memcmp(Payload() + 384, address, 4));
}

// ---------------------------------------------------------------------------
// QUERY_SERIAL (command 9)
// ---------------------------------------------------------------------------

std::string SerialText(int n) {
    // Gives seven characters for each n used here, for example SER1005 for 5, and a different text
    // for each n, so a serial in the wrong record is noticed.
    return "SER" + std::to_string(1000 + n);
}

// The request and the reply share one payload: serials of 64 bytes from offset 4 go in, records of
// 96 bytes from offset 1060 come out. The test covers the limit on each side and the overlap
// between them.
TEST_F(CommandExecution, QuerySerialTakes127AndPacksWhatFits) {
    command_record* record = Request(COMMAND_QUERY_SERIAL);
    // Serial 127 would end at 4 + 64 * 128 = 8196, four bytes past the 8192 of the payload. The
    // largest count that fits is therefore 127, with the last one ending at 8132.
    PutBe32(Payload(), 200);
    // 200 serials would run past the payload: write the 127 it holds.
    for (int i = 0; i < 127; ++i)
        PutText(Payload() + 4 + 64 * i, SerialText(i));
    // One that fills its 64 bytes, without a NUL.
    std::memset(Payload() + 4 + 64 * 5, 'Q', 64);
    pi_execute_request(record);
    ASSERT_EQ(RNW_API_COMPCODE_OK, Code());
    // Index 126 traced and index 127 absent show that the count of 200 was cut to 127 before the
    // serials were read.
    EXPECT_TRUE(Logged(" serial number [126] [" + SerialText(126) + "]"));
    EXPECT_FALSE(Logged(" serial number [127]"));
    // (8192 - 1060) / 96 records fit.
    const uint32_t fit = 74;
    // The count word at offset 0 is overwritten with the number of records packed: 7132 / 96 is 74
    // and a remainder, so 53 of the 127 serials get no record.
    EXPECT_EQ(fit, GetBe32(Payload()));
    EXPECT_TRUE(Logged("num of lun packed[74]"));
    EXPECT_EQ("1.0", TextAt(Payload() + 1028, 12));
    EXPECT_EQ("WIN2000", TextAt(Payload() + 1040, 16));
    EXPECT_EQ(0, Payload()[1056]);
    for (uint32_t i = 0; i < fit; ++i) {
        // Record 0 covers 1060 to 1155, which is where the second half of serial 16 and the whole
        // of serial 17 stood in the request. Serials read from the payload while records are being
        // written would come out damaged.
        const uint8_t* lun = Payload() + 1060 + 96 * i;
        EXPECT_EQ(96u, GetBe32(lun)) << i;
        // The serials of the request, although the records overlap them.
        EXPECT_EQ(i == 5 ? std::string(64, 'Q') : SerialText(static_cast<int>(i)), TextAt(lun + 4, 64)) << i;
        EXPECT_EQ(0, lun[92]) << i; // no paths
    }
    // The records end at 1060 + 96 * 74 = 8164. The 28 bytes left are too few for another record
    // and must hold no part of one.
    for (int at = 1060 + 96 * static_cast<int>(fit); at < PI_PAYLOAD_SIZE; ++at)
        ASSERT_EQ(0, Payload()[at]) << at;
    EXPECT_TRUE(GuardIntact());
}

// Counts with the top bit set, negative as a signed 32-bit number, pack nothing and still answer
// OK. Empty serials count too: the payload is zeroed, yet a count of 3 packs three records.
TEST_F(CommandExecution, QuerySerialCountsFromTheWire) {
    const struct {
        uint32_t count;
        uint32_t packed;
    } cases[] = {{0, 0}, {3, 3}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}, {127, 74}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        command_record* record = Request(COMMAND_QUERY_SERIAL);
        // Request leaves the payload alone, so without this the records of the previous case would
        // be read as serials of this one.
        std::memset(Payload(), 0, PI_PAYLOAD_SIZE);
        PutBe32(Payload(), c.count);
        pi_execute_request(record);
        EXPECT_EQ(RNW_API_COMPCODE_OK, Code());
        EXPECT_EQ(c.packed, GetBe32(Payload()));
        EXPECT_TRUE(GuardIntact());
    }
}

// ---------------------------------------------------------------------------
// DEVICE_TEST (command 6)
// ---------------------------------------------------------------------------

struct DeviceTestCase {
    const char* name;
    int row; // kRowCount for the published count
    int threads;
    uint8_t code;
};

void PrintTo(const DeviceTestCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceTestRefused : public CommandExecution, public ::testing::WithParamInterface<DeviceTestCase> {};

TEST_P(DeviceTestRefused, NoWorkerStarts) {
    const DeviceTestCase& c = GetParam();
    command_record* record = Request(DEVICE_TEST);
    // The row and the thread count are one byte each, so the count case depends on the table
    // having fewer than 256 rows.
    Payload()[0] = static_cast<uint8_t>(c.row == kRowCount ? device_count.load() : c.row);
    Payload()[1] = static_cast<uint8_t>(c.threads);
    // Goes through the clock helper so that a test started by mistake ends in a failed check
    // instead of blocking.
    RunWithClock(record); // a test that did start would wait for its workers
    EXPECT_EQ(c.code, Code());
    EXPECT_EQ(0, ps_thread_count());
    EXPECT_FALSE(Logged("device test thread"));
}

// A thread count outside 1 to 99 answers 2, and a row that cannot be tested answers 4. The
// accepted end of the range, 99, is covered by the next test.
INSTANTIATE_TEST_SUITE_P(Counts, DeviceTestRefused,
                         ::testing::Values(DeviceTestCase{"NoThreads", 1, 0, 2},
                                           DeviceTestCase{"HundredThreads", 1, 100, 2},
                                           DeviceTestCase{"ByteMaximum", 1, 255, 2},
                                           DeviceTestCase{"RowOfTheRowCount", kRowCount, 4, 4},
                                           // Row 0, the control device, is no disk.
                                           DeviceTestCase{"ControlDevice", 0, 4, 4}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandExecution, ConcurrentDeviceTestOf99ThreadsVerifies) {
    int index = RowOf("\\\\.\\PhysicalDrive0");
    ASSERT_GE(index, 0);
    // Taken as a baseline because the process may hold other files open. The comparison at the end
    // then shows whether the device handle was closed.
    const int open_before = ps_open_file_count();
    command_record* record = Request(DEVICE_TEST);
    Payload()[0] = static_cast<uint8_t>(index);
    Payload()[1] = 99;
    RunWithClock(record);
    EXPECT_EQ(RNW_API_COMPCODE_OK, Code());
    // The reply can be decided before the worker threads are gone, so the log and the handle are
    // looked at once the thread count has dropped to zero.
    ASSERT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
    for (int t = 0; t < 99; ++t)
        EXPECT_TRUE(Logged("device test thread " + std::to_string(t) + " complete OK")) << t;
    EXPECT_FALSE(Logged("complete FAIL"));
    EXPECT_EQ(0, devices[index].open_state);
    EXPECT_EQ(open_before, ps_open_file_count());
}

TEST_F(CommandExecution, DeviceTestWorkersReportARefusedVerify) {
    // Opcode 0x2F is VERIFY(10), and 05/21/00 is an illegal request with the block address out of
    // range. It stays in force until cleared, so it meets both workers.
    ASSERT_EQ(0, Simctl("inject lun kt0 check-condition 05/21/00 until-cleared opcode 0x2F"));
    int index = RowOf("\\\\.\\PhysicalDrive0");
    ASSERT_GE(index, 0);
    command_record* record = Request(DEVICE_TEST);
    Payload()[0] = static_cast<uint8_t>(index);
    Payload()[1] = 2;
    // The clock moves once both have answered, so that neither is still
    // running at the command's deadline.
    RunWithClock(record, [] {
        return Logged("device test thread 0 complete FAIL") && Logged("device test thread 1 complete FAIL");
    });
    // Every worker failed: so did the test.
    EXPECT_EQ(RNW_API_COMPCODE_IOERR, Code());
    ASSERT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
    EXPECT_TRUE(Logged("device test thread 0 complete FAIL"));
    EXPECT_TRUE(Logged("device test thread 1 complete FAIL"));
}

// A worker held past the command's 55-second wait keeps the handle: it is
// closed only once that worker has ended.
TEST_F(CommandExecution, ConcurrentDeviceTestClosesTheHandleAfterTheLastWorker) {
    // Static storage lets the lambda below do without captures and keeps these objects alive for a
    // worker that is still blocked if the test leaves early. They also survive a repeated run, so
    // the flags are reset.
    static std::mutex lock;
    static std::condition_variable changed;
    static bool release = false;
    static int held = 0;
    release = false;
    held = 0;
    // Worker 1 is the one held, while worker 0 passes straight through. The wait has a predicate,
    // so a spurious wakeup, or a release set before the wait begins, does no harm.
    pi_device_test_worker_hook = [](int thread) {
        if (thread != 1)
            return;
        std::unique_lock<std::mutex> hold(lock);
        ++held;
        changed.notify_all();
        changed.wait(hold, [] { return release; });
    };
    int index = RowOf("\\\\.\\PhysicalDrive1");
    ASSERT_GE(index, 0);
    const int open_before = ps_open_file_count();
    command_record* record = Request(DEVICE_TEST);
    Payload()[0] = static_cast<uint8_t>(index);
    Payload()[1] = 2;
    // The clock starts to move once worker 0 has finished and worker 1 is held, so the whole time
    // measured is the command's wait for the held worker.
    int seconds = RunWithClock(record, [] {
        std::lock_guard<std::mutex> hold(lock);
        return held == 1 && Logged("device test thread 0 complete OK");
    });
    EXPECT_EQ(55, seconds);
    // A worker that is still running at the deadline does not count as a failure: worker 0
    // succeeded and the reply is OK.
    EXPECT_EQ(RNW_API_COMPCODE_OK, Code());
    EXPECT_TRUE(Logged("device test thread 0 complete OK"));
    {
        std::unique_lock<std::mutex> hold(lock);
        EXPECT_EQ(1, held);
    }
    // The reply is decided; the held worker still has the handle.
    EXPECT_EQ(1, devices[index].open_state);
    EXPECT_EQ(open_before + 1, ps_open_file_count());
    {
        // The flag is changed under the lock. Otherwise the worker could test it, find it false,
        // and miss the notification before it had begun to wait.
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    // The handle goes with the last worker, so the open state and the file count mean something
    // only after that thread has ended.
    ASSERT_TRUE(Eventually([] { return ps_thread_count() == 0; }));
    EXPECT_TRUE(Logged("device test thread 1 complete OK"));
    EXPECT_EQ(0, devices[index].open_state);
    EXPECT_EQ(open_before, ps_open_file_count());
}

TEST_F(CommandExecution, DeviceTestWhoseWorkersAllFailToStart) {
    // A non-zero result reports failure, as with pthread_create, and no thread is made. TearDown
    // puts the real starter back.
    pi_start_device_test_thread = [](void*, ps_thread_routine, pthread_t*) { return 1; };
    int index = RowOf("\\\\.\\PhysicalDrive1");
    ASSERT_GE(index, 0);
    const int open_before = ps_open_file_count();
    command_record* record = Request(DEVICE_TEST);
    Payload()[0] = static_cast<uint8_t>(index);
    Payload()[1] = 3;
    // Called directly, without moving the clock: with no worker started the command has nothing to
    // wait for and must return by itself.
    pi_execute_request(record);
    EXPECT_EQ(RNW_API_COMPCODE_THREADFAIL, Code());
    // One line for each of the three requested threads shows that the command goes on trying after
    // the first failure.
    EXPECT_EQ(3, Count(ServerLog(), "Error, device_test_thread not created"));
    // With no worker to close the handle as the last one out, the command has to close it itself.
    EXPECT_EQ(0, devices[index].open_state);
    EXPECT_EQ(open_before, ps_open_file_count());
}

TEST_F(CommandExecution, DeviceTestOfARowThatDoesNotOpen) {
    // A drive row whose drive is gone (an IDE row is opened by its own name).
    int index = RowOf("\\\\.\\PhysicalDrive3");
    ASSERT_GE(index, 0);
    device_entry& row = devices[index];
    // The name is changed after the census, so the row still passes for a disk and the command
    // gets as far as opening it.
    std::strcpy(row.dev_name, "\\\\.\\PhysicalDrive61");
    row.mpath_flag = 0;
    row.conn_type = 3;
    command_record* record = Request(DEVICE_TEST);
    Payload()[0] = static_cast<uint8_t>(index);
    Payload()[1] = 4;
    pi_execute_request(record);
    // A drive that cannot be opened still answers OK here, unlike workers that fail to start or to
    // verify. The log line is what tells the two outcomes apart.
    EXPECT_EQ(RNW_API_COMPCODE_OK, Code());
    EXPECT_TRUE(Logged("could not be opened"));
    EXPECT_EQ(0, ps_thread_count());
}

// ---------------------------------------------------------------------------
// ESTABLISH and WITHDRAW (8, 10), and the commands that find no row
// ---------------------------------------------------------------------------

struct CodeCase {
    const char* name;
    uint8_t command;
    bool known_subsystem; // 8 and 10: a subsystem of the table, else 0xDEADBEEF
    uint8_t code;
};

void PrintTo(const CodeCase& c, std::ostream* out) {
    *out << c.name;
}

class Codes : public CommandExecution, public ::testing::WithParamInterface<CodeCase> {};

// One payload serves commands with different layouts, so each case differs in the command and the
// subsystem only.
TEST_P(Codes, Reply) {
    const CodeCase& c = GetParam();
    // Fatal, because subsystems[0] is read below and means nothing in an empty table.
    ASSERT_GT(subsystem_count.load(), 0);
    command_record* record = Request(c.command);
    // Some commands take their host from offset 0 and others from 24. A star in both places keeps
    // each of them on this host.
    PutText(Payload(), "*");
    PutText(Payload() + 24, "*");
    PutBe32(Payload() + 256, c.known_subsystem ? subsystems[0].identifier : 0xDEADBEEFu);
    Payload()[261] = 0x01;
    Payload()[262] = 0x02;
    Payload()[263] = 0x03;
    Payload()[264] = 0x04;
    pi_execute_request(record);
    EXPECT_EQ(c.code, Code());
    EXPECT_TRUE(GuardIntact());
}

// For commands 8 and 10, code 7 means that the subsystem was found but the array refused, and 4
// that no row matched. The executor answers 2 to PING and SCAN just as it does to 0 and 14.
INSTANTIATE_TEST_SUITE_P(Commands, Codes,
                         ::testing::Values(CodeCase{"EstablishRefusedByTheArray", COMMAND_ESTABLISH, true, 7},
                                           CodeCase{"WithdrawRefusedByTheArray", COMMAND_WITHDRAW, true, 7},
                                           CodeCase{"EstablishUnknownSubsystem", COMMAND_ESTABLISH, false, 4},
                                           CodeCase{"WithdrawUnknownSubsystem", COMMAND_WITHDRAW, false, 4},
                                           CodeCase{"MirrorState", COMMAND_MIRROR_STATE, true, 4},
                                           CodeCase{"LocateLunId", COMMAND_DEV_LOCATE_LUNID, true, 4},
                                           CodeCase{"CommandZero", 0, true, 2},
                                           CodeCase{"Ping", COMMAND_PING, true, 2},
                                           CodeCase{"Scan", COMMAND_SCAN, true, 2},
                                           CodeCase{"Fourteen", 14, true, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandExecution, CopyServicesOnAnEmptyTable) {
    // Read before the merge empties the tables, so the request names a subsystem that existed a
    // moment ago.
    uint32_t subsystem = subsystems[0].identifier;
    // Merging an empty list of new devices is how the test gets a published table without rows.
    // The assertion below confirms it before the commands run.
    new_devices = nullptr;
    pi_merge_devices(0);
    ASSERT_EQ(0, device_count.load());
    for (uint8_t command : {COMMAND_ESTABLISH, COMMAND_WITHDRAW}) {
        command_record* record = Request(command);
        PutBe32(Payload() + 256, subsystem);
        pi_execute_request(record);
        EXPECT_EQ(RNW_API_COMPCODE_NOTFOUND, Code()) << int(command);
    }
}

// ---------------------------------------------------------------------------
// Requests that name another host
// ---------------------------------------------------------------------------

struct RoutedCase {
    const char* name;
    uint8_t command;
    int host_at; // payload offset of the host, or -1 for to_host
};

void PrintTo(const RoutedCase& c, std::ostream* out) {
    *out << c.name;
}

class Routed : public CommandExecution, public ::testing::WithParamInterface<RoutedCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CommandExecution::SetUp());
        // Saved before the socket calls that can fail, so TearDown can restore the port after a
        // failed bind too.
        saved_port_ = peer_port;
        // A port bound on 127.0.0.3 that never listens: the exchange is
        // refused at once, and no other listener can hold the port.
        unheard_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the kernel picks a free one, and getsockname below reads
        // back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000003);
        ASSERT_EQ(0, ::bind(unheard_, reinterpret_cast<sockaddr*>(&address), sizeof address));
        socklen_t size = sizeof address;
        ASSERT_EQ(0, ::getsockname(unheard_, reinterpret_cast<sockaddr*>(&address), &size));
        // The socket address holds the port in network order, while peer_port is kept in host
        // order.
        peer_port = ntohs(address.sin_port);
    }

    void TearDown() override {
        peer_port = saved_port_;
        // The socket stays open until here: closing it earlier would give the port up to another
        // listener.
        if (unheard_ >= 0)
            ::close(unheard_);
        CommandExecution::TearDown();
    }

    command_record* RequestFor(const char* host) {
        const RoutedCase& c = GetParam();
        command_record* record = Request(c.command);
        // When the host text starts at offset 0 it occupies these bytes itself, so the number is
        // written for the other layouts only.
        if (c.host_at != 0)
            PutBe32(Payload(), 2); // command 4's key, 9's count
        // The device name sits at 256 in the layout that starts with the host and at 280 in the
        // one with the host at 24.
        PutText(Payload() + (c.host_at == 0 ? 256 : 280), "\\\\.\\PhysicalDrive9");
        // Request has put a star here. It is cleared so that the host in the payload alone decides
        // where those commands run.
        std::memset(record->packet.to_host, 0, sizeof record->packet.to_host);
        if (c.host_at < 0)
            std::strcpy(record->packet.to_host, host);
        else
            PutText(Payload() + c.host_at, host);
        return record;
    }

    uint16_t saved_port_ = 0;
    int unheard_ = -1;
};

// The refused connection turns into ROUTEFAIL. The log line shows in addition that the code comes
// from forwarding to the host named and not from some earlier check.
TEST_P(Routed, AnotherHostsRequestIsForwarded) {
    pi_execute_request(RequestFor("127.0.0.3"));
    EXPECT_EQ(RNW_API_COMPCODE_ROUTEFAIL, Code());
    EXPECT_TRUE(Logged("  route command to host 127.0.0.3"));
}

TEST_P(Routed, ThisHostsRequestRunsHere) {
    pi_execute_request(RequestFor("*"));
    // The commands end differently on this host, MIRROR_STATE for one with 4, so the test rules
    // out the routing failure and leaves the exact code open.
    EXPECT_NE(RNW_API_COMPCODE_ROUTEFAIL, Code());
    EXPECT_FALSE(Logged("route command"));
}

INSTANTIATE_TEST_SUITE_P(Commands, Routed,
                         ::testing::Values(RoutedCase{"Locate", COMMAND_DEV_LOCATE, 24},
                                           RoutedCase{"Hostview", COMMAND_HOSTVIEW, 0},
                                           RoutedCase{"QuerySerial", COMMAND_QUERY_SERIAL, -1},
                                           RoutedCase{"MirrorState", COMMAND_MIRROR_STATE, 0},
                                           RoutedCase{"LocateLunId", COMMAND_DEV_LOCATE_LUNID, 24}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Over the command port
// ---------------------------------------------------------------------------

// The agent's own listener and command threads: each reply arrives whole,
// after the command ran on its thread.
TEST_F(CommandExecution, RepliesOverTheCommandPort) {
    const int port = FreePort();
    server_settings settings;
    settings.port = static_cast<uint16_t>(port);
    settings.listener_on = 1;
    settings.loopback_only = 1;
    start_http_thread(&settings);
    ASSERT_EQ(1, http_listener_running());
    int drive = RowOf("\\\\.\\PhysicalDrive0");
    ASSERT_GE(drive, 0);

    // Builds the packet as raw bytes, with the command at 0 and the payload at 560, and scrambles
    // it last, after fill has written its part. The answer is then read from the connection.
    auto exchange = [&](uint8_t command, const std::function<void(uint8_t*)>& fill) {
        std::string request(PI_PACKET_SIZE, '\0');
        request[0] = static_cast<char>(command);
        request[2] = 4;
        fill(reinterpret_cast<uint8_t*>(request.data()) + 560);
        pi_scramble_pkt(request.data(), PI_PACKET_SIZE);
        std::string received;
        std::atomic<bool> done{false};
        // The client blocks on its socket while the agent's command may be asleep on the virtual
        // clock, so it needs its own thread and this one moves the clock.
        std::thread client([&] {
            int socket = Connect(port);
            if (socket >= 0) {
                SendAll(socket, request);
                received = ReadToEnd(socket);
            }
            done = true;
        });
        AdvanceUntil([&] { return done.load(); });
        client.join();
        return Reply(received);
    };

    Reply view = exchange(COMMAND_HOSTVIEW, [](uint8_t* payload) {
        PutText(payload, "*");
        PutText(payload + 256, "\\\\.\\PhysicalDrive0");
    });
    // Fatal, because the payload is read next. A failed connection leaves the reply empty and is
    // caught here.
    ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), view.bytes.size());
    EXPECT_EQ(RNW_API_COMPCODE_OK, view.code());
    EXPECT_STREQ("\\\\.\\PhysicalDrive0", view.payload() + 280);

    Reply test = exchange(DEVICE_TEST, [drive](uint8_t* payload) {
        payload[0] = static_cast<uint8_t>(drive);
        payload[1] = 4;
    });
    ASSERT_EQ(static_cast<size_t>(PI_PACKET_SIZE), test.bytes.size());
    EXPECT_EQ(RNW_API_COMPCODE_OK, test.code());
    // The reply does not wait for workers the clock outran.
    for (int t = 0; t < 4; ++t) {
        const std::string line = "device test thread " + std::to_string(t) + " complete OK";
        EXPECT_TRUE(Eventually([&] { return Logged(line); })) << t;
    }

    stop_http_thread();
    // Stopping the listener does not by itself show that the commands are finished, so the queue
    // is given time to drain to zero.
    EXPECT_TRUE(Eventually([] { return command_queue_count.load() == 0; }));
}

TEST_F(CommandExecution, TestCommandWaitsFiveSecondsOnTheAgentsClock) {
    command_record* record = Request(COMMAND_TEST);
    // The result is exact in virtual time: a command that returned at once or slept longer would
    // give another number, while little real time passes.
    EXPECT_EQ(5, RunWithClock(record));
    EXPECT_EQ(RNW_API_COMPCODE_OK, Code());
}

} // namespace
} // namespace agenttest

// The device access layer: the walk of an adapter's inquiry data over byte
// tables, and on a machine the pass-through roads (driver and system), the
// adapter road of an unclaimed unit, the sector-0 read, the claim test and
// the open-file list.
#include "device_fixture.h"

#include "ps_io.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace agenttest {
namespace {

// ---------------------------------------------------------------------------
// Inquiry data over byte tables
// ---------------------------------------------------------------------------

// An adapter's reply in the system's layout, written record by record.
class InquiryReply {
public:
    // The header is 4 bytes with the bus count in byte 0, followed by 8 bytes for each bus. It
    // ends at byte 12 for one bus and at 20 for two, which is why the cases place their first unit
    // at 16 or 24.
    explicit InquiryReply(int buses) : bytes_(4 + 8 * static_cast<size_t>(buses), 0) {
        bytes_[0] = static_cast<uint8_t>(buses);
    }
    // The offset of a bus's first unit is the second half of its 8 bytes: byte 8 for bus 0, byte
    // 16 for bus 1. The first half, where the system's layout keeps the unit count, stays 0, so
    // the walk has to go by the offsets.
    void SetBus(int bus, uint32_t first) { Put32(4 + 8 * bus + 4, first); }
    // A unit record at `at` with 8 bytes of inquiry data ("UNIT" and the
    // target); returns `at`.
    uint32_t Unit(uint32_t at, int path, int target, int lun, bool claimed, uint32_t next,
                  uint32_t inquiry_length = 8) {
        // A record takes 12 bytes of header and 8 of inquiry data, so a unit at 24 ends at 44. The
        // buffer only grows, which lets records be written in any order and with gaps between
        // them.
        if (bytes_.size() < at + 12 + 8)
            bytes_.resize(at + 12 + 8, 0);
        bytes_[at] = static_cast<uint8_t>(path);
        bytes_[at + 1] = static_cast<uint8_t>(target);
        bytes_[at + 2] = static_cast<uint8_t>(lun);
        bytes_[at + 3] = claimed ? 1 : 0;
        // Stored as given, while 8 bytes are written whatever it says. A case can so declare more
        // inquiry data than the reply holds.
        Put32(at + 4, inquiry_length);
        Put32(at + 8, next);
        std::memcpy(&bytes_[at + 12], "UNIT", 4);
        bytes_[at + 16] = static_cast<uint8_t>(target);
        return at;
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    // Writes in the machine's own byte order, growing the buffer first when the field lies past
    // its end. The copy works for offsets that are not aligned.
    void Put32(size_t at, uint32_t value) {
        if (bytes_.size() < at + 4)
            bytes_.resize(at + 4, 0);
        std::memcpy(&bytes_[at], &value, 4);
    }
    std::vector<uint8_t> bytes_;
};

// The units a walk visits, as "bus:path/target/lun/claimed" words.
std::string Walk(const uint8_t* reply, uint32_t length) {
    std::string seen;
    // The visitor returns 0 to ask for the next unit; another value would end the walk early. It
    // has no captures, so the string it appends to travels through the context pointer.
    ps_walk_inquiry_data(
        reply, length,
        [](const ps_inquiry_unit* unit, void* context) {
            auto* out = static_cast<std::string*>(context);
            char word[40];
            std::snprintf(word, sizeof word, "%s%d:%d/%d/%d/%d", out->empty() ? "" : " ", unit->bus,
                          unit->path_id, unit->target_id, unit->lun, unit->claimed);
            *out += word;
            // The unit's inquiry bytes are its own record's.
            EXPECT_EQ(0, std::memcmp(unit->inquiry, "UNIT", 4));
            // Byte 4 of the inquiry data repeats the target, so a pointer into a neighbour's
            // record is caught even though "UNIT" matches there too.
            EXPECT_EQ(unit->target_id, unit->inquiry[4]);
            return 0;
        },
        &seen);
    return seen;
}

struct WalkCase {
    const char* name;
    // Builds the reply; the walk is given `length` bytes of it (0: all).
    void (*build)(InquiryReply& reply);
    int buses;
    uint32_t length;
    const char* expected;
};

const WalkCase kWalkCases[] = {
    {"UnitsOnSeveralBuses",
     [](InquiryReply& r) {
         // The argument is evaluated first, so the unit record is written before the bus entry
         // that points at it. The chain here runs from 24 to 48 and ends at the next offset 0.
         r.SetBus(0, r.Unit(24, 0, 0, 0, true, 48));
         r.Unit(48, 0, 1, 0, false, 0);
         r.SetBus(1, r.Unit(72, 1, 2, 5, false, 0));
     },
     2, 0, "0:0/0/0/1 0:0/1/0/0 1:1/2/5/0"},
    {"BusWithoutUnits",
     [](InquiryReply& r) {
         // An offset of 0 means that the bus has no units, and the walk must still go on to the
         // next bus.
         r.SetBus(0, 0);
         r.SetBus(1, r.Unit(24, 1, 3, 0, true, 0));
     },
     2, 0, "1:1/3/0/1"},
    {"FirstOffsetBeyondTheReply",
     [](InquiryReply& r) {
         // 9000 lies far outside the reply. The bad offset costs only its own bus, and bus 1 is
         // still visited.
         r.SetBus(0, 9000);
         r.SetBus(1, r.Unit(24, 1, 3, 0, true, 0));
     },
     2, 0, "1:1/3/0/1"},
    {"NextOffsetBeyondTheReply", [](InquiryReply& r) { r.SetBus(0, r.Unit(16, 0, 4, 0, true, 70000)); }, 1, 0,
     "0:0/4/0/1"},
    {"RecordCutByTheReplyEnd",
     [](InquiryReply& r) {
         // The record at 40 needs 12 bytes of header, but the length of 51 leaves it 11. It is
         // dropped, and the unit before it still counts.
         r.SetBus(0, r.Unit(16, 0, 4, 0, true, 40));
         r.Unit(40, 0, 5, 0, true, 0);
     },
     1, 40 + 11, "0:0/4/0/1"},
    {"InquiryDataPastTheReply",
     [](InquiryReply& r) {
         // The second unit's header fits, but its data would run from 52 to 4148 in a reply of 60
         // bytes. The whole unit is left out, not shown with shortened data.
         r.SetBus(0, r.Unit(16, 0, 4, 0, true, 40));
         r.Unit(40, 0, 5, 0, true, 0, 4096);
     },
     1, 0, "0:0/4/0/1"},
    {"ChainPointingBack",
     [](InquiryReply& r) {
         // The chain runs from 16 to 40 and back to 16. Each unit is seen once, and the walk ends
         // instead of circling.
         r.SetBus(0, r.Unit(16, 0, 1, 0, true, 40));
         r.Unit(40, 0, 2, 0, false, 16);
     },
     1, 0, "0:0/1/0/1 0:0/2/0/0"},
    {"ChainPointingAtItself", [](InquiryReply& r) { r.SetBus(0, r.Unit(16, 0, 1, 0, true, 16)); }, 1, 0,
     "0:0/1/0/1"},
    {"SecondBusIntoTheFirstChain",
     [](InquiryReply& r) {
         // Bus 1 points at the record that bus 0 has already visited. It is reported once, under
         // bus 0.
         r.SetBus(0, r.Unit(24, 0, 1, 0, true, 0));
         r.SetBus(1, 24);
     },
     2, 0, "0:0/1/0/1"},
    {"MoreBusesThanReturned", [](InquiryReply& r) { r.SetBus(0, r.Unit(2048, 0, 1, 0, true, 0)); }, 200,
     12 + 8, ""},
    {"ShorterThanTheHeader", [](InquiryReply& r) { r.SetBus(0, r.Unit(16, 0, 1, 0, true, 0)); }, 1, 3, ""},
};

void PrintTo(const WalkCase& c, std::ostream* out) {
    *out << c.name;
}

class InquiryWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(InquiryWalk, StaysInsideTheReply) {
    const WalkCase& c = GetParam();
    InquiryReply reply(c.buses);
    c.build(reply);
    std::vector<uint8_t>& bytes = reply.bytes();
    const uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(bytes.size());
    // The exact copy below takes this many bytes from the built reply, so a case with a longer
    // length would read past the vector here in the test itself.
    ASSERT_LE(length, bytes.size());
    // Only the bytes given exist: the walk is handed an exact copy, so that
    // a read past them is caught by the sanitizers.
    std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + length);
    EXPECT_EQ(c.expected, Walk(exact.data(), length));
}

INSTANTIATE_TEST_SUITE_P(Cases, InquiryWalk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(InquiryWalkClaim, UnitFoundByBusTargetAndLun) {
    InquiryReply reply(2);
    reply.SetBus(0, reply.Unit(24, 0, 0, 0, true, 48));
    reply.Unit(48, 0, 1, 0, false, 0);
    reply.SetBus(1, reply.Unit(72, 1, 1, 0, true, 0));
    const std::vector<uint8_t>& bytes = reply.bytes();
    const auto length = static_cast<uint32_t>(bytes.size());
    struct Row {
        int bus, target, lun, claimed;
    };
    // Target 1 is unclaimed on bus 0 and claimed on bus 1, so a lookup that ignored the bus would
    // fail one of the two. The last two rows name units that do not exist and get -1, which is
    // distinct from the 0 of an unclaimed unit.
    for (const Row& r :
         {Row{0, 0, 0, 1}, Row{0, 1, 0, 0}, Row{1, 1, 0, 1}, Row{1, 0, 0, -1}, Row{0, 1, 1, -1}}) {
        device_entry row{};
        row.scsi_path_id = static_cast<uint8_t>(r.bus);
        row.target_id = static_cast<uint64_t>(r.target);
        row.lun = static_cast<uint64_t>(r.lun);
        EXPECT_EQ(r.claimed, ps_unit_claimed(&row, bytes.data(), length))
            << "bus " << r.bus << " target " << r.target << " lun " << r.lun;
    }
}

TEST(InquiryWalkClaim, VisitorEndsTheWalk) {
    InquiryReply reply(1);
    reply.SetBus(0, reply.Unit(16, 0, 0, 0, true, 40));
    reply.Unit(40, 0, 1, 0, true, 0);
    int calls = 0;
    // The visitor returns its call count, so the first call gives 1. That ends the walk before the
    // second unit and becomes the walk's own result.
    EXPECT_EQ(1, ps_walk_inquiry_data(
                     reply.bytes().data(), static_cast<uint32_t>(reply.bytes().size()),
                     [](const ps_inquiry_unit*, void* n) { return ++*static_cast<int*>(n); }, &calls));
    EXPECT_EQ(1, calls);
}

// ---------------------------------------------------------------------------
// On a machine
// ---------------------------------------------------------------------------

using DeviceAccess = DeviceMachine;

// An INQUIRY through the row's pass-through handle: ps_passthru's result;
// the request keeps status, sense and data.
int Inquiry(device_entry& row, ps_passthru_request& request, uint8_t* data) {
    HANDLE h = ps_open_passthru(&row, GENERIC_READ | GENERIC_WRITE, 0);
    // A failed open gives -2, so that it is not taken for the -1 of a failed pass-through.
    if (h == INVALID_HANDLE_VALUE)
        return -2;
    std::memset(&request, 0, sizeof request);
    request.cdb[0] = 0x12;
    // The allocation length in the command matches data_length below; the two have to change
    // together.
    request.cdb[4] = 96;
    request.cdb_length = 6;
    request.direction = PS_DATA_IN;
    request.timeout = 20;
    request.data = data;
    request.data_length = 96;
    request.sense_length = PS_SENSE_LENGTH;
    request.target_id = row.target_id;
    request.lun = row.lun;
    request.row = &row;
    int rc = ps_passthru(h, &request);
    // The row's state follows its handle: 1 while open and 0 once closed. A failed open leaves 2,
    // as a later test checks.
    EXPECT_EQ(1, row.open_state);
    ps_close_passthru(h, &row);
    EXPECT_EQ(0, row.open_state);
    return rc;
}

std::string Product(const uint8_t* inquiry) {
    // The product field of the inquiry data is 16 bytes from offset 16, padded with blanks and not
    // terminated, so the length has to be given. Expected names therefore carry their trailing
    // blanks.
    return std::string(reinterpret_cast<const char*>(inquiry) + 16, 16);
}

TEST_F(DeviceAccess, PathRowGoesThroughTheDriverOnItsSlot) {
    DD_DEVICE_STATE state;
    ASSERT_TRUE(DeviceState(3, &state));
    // The test reads path[3] and sends on slots 0 to 3, so fewer than four paths must stop it
    // here.
    ASSERT_GE(state.path_count, 4);
    // A CHECK CONDITION on the one nexus of disk 3's slot 3: only a command
    // sent on that slot meets it.
    const std::string names = PathNames(state.path[3].address);
    ASSERT_NE("?", names);
    ASSERT_EQ(0, Simctl("inject path " + names + " zqm1 check-condition 5/24/00 until-cleared opcode 0x12"));

    for (int slot = 0; slot < 4; ++slot) {
        device_entry row = PathRow(3, slot);
        ps_passthru_request request;
        uint8_t data[96] = {};
        // A CHECK CONDITION still gives 0, because the command reached the device and was
        // answered. Slot 3 passes this line too, and only scsi_status tells it from the others.
        ASSERT_EQ(0, Inquiry(row, request, data)) << "slot " << slot;
        EXPECT_EQ(0u, request.adapter_status);
        EXPECT_EQ(1, row.claimed);
        if (slot == 3) {
            // The injected 5/24/00 comes back in fixed-format sense: the key in the low half of
            // byte 2, the additional code in byte 12 and its qualifier in byte 13.
            EXPECT_EQ(0x02, request.scsi_status);
            // The sense came back with it.
            EXPECT_EQ(0x05, request.sense[2] & 0x0F);
            EXPECT_EQ(0x24, request.sense[12]);
            EXPECT_EQ(0x00, request.sense[13]);
        } else {
            EXPECT_EQ(0x00, request.scsi_status) << "slot " << slot;
            EXPECT_EQ("ZQM             ", Product(data)) << "slot " << slot;
            EXPECT_EQ(96, request.data_returned);
        }
    }
    const std::string log = ServerLog();
    EXPECT_NE(std::string::npos, log.find("ps_passthru using QVX passthru")) << log;
    EXPECT_NE(std::string::npos, log.find(" passthru send on rnw_device 3 , path_number 3")) << log;
    EXPECT_NE(std::string::npos, log.find("passthru length = 192")) << log;
    EXPECT_NE(std::string::npos, log.find("<\\\\.\\Ostrel>")) << log;
}

TEST_F(DeviceAccess, DriveRowGoesThroughTheSystemWithSense) {
    device_entry row = AddressedDriveRow(0);
    ps_passthru_request request;
    uint8_t data[96] = {};
    ASSERT_EQ(0, Inquiry(row, request, data));
    EXPECT_EQ(0x00, request.scsi_status);
    EXPECT_EQ("KT58800         ", Product(data));
    EXPECT_TRUE(Logged("ps_passthru using Windows passthru"));
    EXPECT_TRUE(Logged("DataBuffer 16-19 0x4B 0x54 0x35 0x38")); // "KT58"

    // Injected on the unit, not on one path, and only for INQUIRY. The good reply above had to be
    // taken first, since the fault stays until it is cleared.
    ASSERT_EQ(0, Simctl("inject lun kt0 check-condition 5/24/00 until-cleared opcode 0x12"));
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(0, Inquiry(row, request, data));
    EXPECT_EQ(0u, request.adapter_status);
    EXPECT_EQ(0x02, request.scsi_status);
    EXPECT_EQ(0x05, request.sense[2] & 0x0F);
    EXPECT_EQ(0x24, request.sense[12]);
    EXPECT_TRUE(Logged("SENSE DATA BEGIN"));
    EXPECT_TRUE(Logged("SENSE DATA END"));
}

// WRITE(10) of one block from the caller's data, then READ(10) of it back.
void WriteThenRead(device_entry& row, uint32_t lba, uint8_t seed) {
    // Names the row in each failure, because the test calls this helper for both roads. An ASSERT
    // in here leaves only the helper, and the calling test goes on.
    SCOPED_TRACE(row.dev_name);
    HANDLE h = ps_open_passthru(&row, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    uint8_t out[512];
    // The pattern wraps at 256. With seed 0x31 it starts 0x31, 0x38, and its last byte is 0x2A, as
    // 511 * 7 adds 0xF9.
    for (int i = 0; i < 512; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    ps_passthru_request request{};
    // Only the lowest of the four block address bytes is filled, so lba has to stay below 256. The
    // 1 near the end is the number of blocks.
    const uint8_t write10[10] = {0x2A, 0, 0, 0, 0, static_cast<uint8_t>(lba), 0, 0, 1, 0};
    std::memcpy(request.cdb, write10, sizeof write10);
    request.cdb_length = 10;
    request.direction = PS_DATA_OUT;
    request.timeout = 30;
    request.data = out;
    request.data_length = 512;
    request.sense_length = PS_SENSE_LENGTH;
    request.target_id = row.target_id;
    request.lun = row.lun;
    request.row = &row;
    ASSERT_EQ(0, ps_passthru(h, &request));
    EXPECT_EQ(0x00, request.scsi_status);

    uint8_t in[512] = {};
    // Turns the same request into a READ(10). Block address, block count and lengths stay as they
    // were for the write, so the read covers exactly the block just written.
    request.cdb[0] = 0x28;
    request.direction = PS_DATA_IN;
    request.data = in;
    ASSERT_EQ(0, ps_passthru(h, &request));
    EXPECT_EQ(0x00, request.scsi_status);
    EXPECT_EQ(512, request.data_returned);
    EXPECT_EQ(0, std::memcmp(out, in, sizeof in));
    // The data-out buffer is the caller's as it was.
    EXPECT_EQ(seed, out[0]);
    EXPECT_EQ(static_cast<uint8_t>(seed + 511 * 7), out[511]);
    ps_close_passthru(h, &row);
}

TEST_F(DeviceAccess, DataOutReachesTheDiskOnBothRoads) {
    device_entry drive = AddressedDriveRow(1);
    WriteThenRead(drive, 10, 0x31);
    device_entry path = PathRow(1, 2);
    // Another block and another seed, so that this write leaves block 10 as the system road wrote
    // it. The read through slot 0 below depends on that.
    WriteThenRead(path, 11, 0x52);
    // What one road wrote, the other reads.
    device_entry other = PathRow(1, 0);
    HANDLE h = ps_open_passthru(&other, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    uint8_t in[512] = {};
    ps_passthru_request request{};
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0};
    std::memcpy(request.cdb, read10, sizeof read10);
    request.cdb_length = 10;
    request.direction = PS_DATA_IN;
    request.timeout = 30;
    request.data = in;
    request.data_length = 512;
    request.sense_length = PS_SENSE_LENGTH;
    request.row = &other;
    ASSERT_EQ(0, ps_passthru(h, &request));
    ps_close_passthru(h, &other);
    EXPECT_EQ(0x31, in[0]);
    EXPECT_EQ(static_cast<uint8_t>(0x31 + 511 * 7), in[511]);
}

TEST_F(DeviceAccess, RequestsTheBlocksCannotHoldAreRefused) {
    device_entry row = AddressedDriveRow(0);
    HANDLE h = ps_open_passthru(&row, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    uint8_t data[1024] = {};
    struct Bad {
        int cdb_length, data_length, sense_length;
    };
    // Each row breaks one limit and keeps the other two values acceptable: a command has 1 to 16
    // bytes, data 0 to 512 and sense at most 32. The 1024-byte buffer is larger than any length
    // tried, so the refusal comes from the request's limits and not from the buffer.
    for (const Bad& b : {Bad{0, 8, 32}, Bad{17, 8, 32}, Bad{6, 513, 32}, Bad{6, -1, 32}, Bad{6, 8, 33}}) {
        ps_passthru_request request{};
        request.cdb[0] = 0x12;
        request.cdb_length = b.cdb_length;
        request.direction = PS_DATA_IN;
        request.timeout = 20;
        request.data = data;
        request.data_length = b.data_length;
        request.sense_length = b.sense_length;
        request.row = &row;
        EXPECT_EQ(-1, ps_passthru(h, &request))
            << b.cdb_length << " " << b.data_length << " " << b.sense_length;
    }
    ps_close_passthru(h, &row);
}

TEST_F(DeviceAccess, UnclaimedUnitIsReachedThroughItsAdapter) {
    // other0 hangs on fc0 (port 2) at target 2 and no class driver claims it.
    device_entry row{};
    std::snprintf(row.dev_name, sizeof row.dev_name, "\\\\.\\PhysicalDrive77");
    std::snprintf(row.parent_name, sizeof row.parent_name, "\\\\.\\Scsi2:");
    row.model = 3;
    row.conn_type = 1;
    // Starts out wrong on purpose of the check: the row says claimed, and after the open through
    // Inquiry it must say 0.
    row.claimed = 1;
    row.scsi_port = 2;
    row.target_id = 2;
    row.lun = 0;
    EXPECT_EQ(0, is_claimed(&row));
    EXPECT_TRUE(Logged("device \\\\.\\PhysicalDrive77 attached to \\\\.\\Scsi2: is not claimed"));
    ps_passthru_request request;
    uint8_t data[96] = {};
    ASSERT_EQ(0, Inquiry(row, request, data));
    EXPECT_EQ(0, row.claimed);
    EXPECT_EQ(0x00, request.scsi_status);
    EXPECT_EQ("QD-200          ", Product(data));
    EXPECT_TRUE(Logged("<\\\\.\\Scsi2:>"));
    EXPECT_TRUE(Logged("  path 0, target 2, lun 0"));
}

TEST_F(DeviceAccess, ClaimTestAnswersOneWhenItCannotTell) {
    struct Case {
        int port, target, lun;
        uint8_t before;
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {2, 0, 0, 1, 1, nullptr},                                // kt0 on fc0, claimed
        {2, 0, 0, 0, 1, "attached to \\\\.\\Scsi2: is claimed"}, // the row thought otherwise
        {2, 0, 9, 1, 1, "is_claimed: device \\\\.\\PhysicalDrive5 not found"},
        {9, 0, 0, 1, 1, "is_claimed could not open \\\\.\\Scsi9:"}, // no such adapter
    };
    for (const Case& c : cases) {
        // The name stays that of drive 5 in each case while port, target and lun are replaced, so
        // the answer has to come from the address.
        device_entry row = DriveRow(5);
        row.scsi_port = static_cast<uint8_t>(c.port);
        row.target_id = static_cast<uint64_t>(c.target);
        row.lun = static_cast<uint64_t>(c.lun);
        row.claimed = c.before;
        EXPECT_EQ(c.expected, is_claimed(&row)) << c.port << " " << c.target << " " << c.lun;
        if (c.message != nullptr) {
            EXPECT_TRUE(Logged(c.message)) << c.message;
        }
    }
    EXPECT_FALSE(Logged("attached to \\\\.\\Scsi2: is not claimed"));
}

TEST_F(DeviceAccess, OpenOfAPassThroughRowThatDoesNotExist) {
    device_entry row = DriveRow(42);
    row.conn_type = 3; // no claim test
    EXPECT_EQ(INVALID_HANDLE_VALUE, ps_open_passthru(&row, GENERIC_READ | GENERIC_WRITE, 0));
    // The failed open is recorded in the row as 2, apart from 1 for open and 0 for closed.
    EXPECT_EQ(2, row.open_state);
}

TEST_F(DeviceAccess, SectorZero) {
    device_entry drive = DriveRow(2);
    // The three results are 1 for a sector read, 0 when the drive opened but the read failed, and
    // -1 when the name could not be opened.
    EXPECT_EQ(1, ps_read_sector0(&drive));
    device_entry path = PathRow(2, 1); // its name opens nothing
    EXPECT_EQ(-1, ps_read_sector0(&path));
    ASSERT_EQ(0, Simctl("inject lun zqm0 check-condition 3/11/00 until-cleared opcode 0x28"));
    EXPECT_EQ(0, ps_read_sector0(&drive));
    EXPECT_TRUE(Logged("error, bytes read = 0"));
    ASSERT_EQ(0, Simctl("clear all"));
    // The drive reads again once the fault is cleared, so the failure leaves nothing behind. The
    // list being empty afterwards shows that the failed read closed its handle as well.
    EXPECT_EQ(1, ps_read_sector0(&drive));
    EXPECT_EQ(0, ps_open_file_count());
}

// Opens of `path` from PS_OPEN_FILE_SLOTS + 1 threads at once; the handles.
std::vector<HANDLE> OpenAtOnce(const char* path) {
    constexpr int kThreads = PS_OPEN_FILE_SLOTS + 1;
    std::vector<HANDLE> handles(kThreads, INVALID_HANDLE_VALUE);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // No thread opens before all of them have arrived, which makes the opens overlap
            // instead of running one after another.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed. The joins below make the handles visible to the caller.
            handles[static_cast<size_t>(i)] = ps_open(path, GENERIC_READ | GENERIC_WRITE, i);
        });
    }
    for (auto& t : threads)
        t.join();
    return handles;
}

TEST_F(DeviceAccess, OpensBeyondTheListStillWork) {
    std::vector<HANDLE> handles = OpenAtOnce(PI_CONTROL_DEVICE);
    for (HANDLE h : handles)
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(PS_OPEN_FILE_SLOTS, ps_open_file_count()); // the 21st works but is not listed
    EXPECT_TRUE(Logged("open_file_list count = 20"));
    EXPECT_FALSE(Logged("open_file_list count = 21"));
    // Each answers the driver.
    for (HANDLE h : handles) {
        DD_NUMBER_DEVICES reply{};
        EXPECT_EQ(0, ps_ddioctl(h, DD_IOC_GET_NUMBER_DEVICES, &reply, sizeof reply));
        EXPECT_EQ(4, reply.count);
    }
    // One of these handles was never listed, and its close must still give 0 and leave the count
    // right.
    for (HANDLE h : handles)
        EXPECT_EQ(0, ps_close(h));
    EXPECT_EQ(0, ps_open_file_count());
}

// The same list under concurrent opens and closes of a file, without a
// machine, so that the thread checker sees only the agent's side.
using OpenFileList = LoggedAgentTest;

TEST_F(OpenFileList, ConcurrentOpensAndClosesKeepItWhole) {
    const std::string path = root_ / "device";
    WriteFile(path, "x");
    // Later rounds only reach a full list again if the closes of the round before freed each slot.
    for (int round = 0; round < 3; ++round) {
        std::vector<HANDLE> handles = OpenAtOnce(path.c_str());
        for (HANDLE h : handles)
            EXPECT_NE(INVALID_HANDLE_VALUE, h);
        EXPECT_EQ(PS_OPEN_FILE_SLOTS, ps_open_file_count());
        std::vector<std::thread> closers;
        for (HANDLE h : handles)
            closers.emplace_back([h] { EXPECT_EQ(0, ps_close(h)); });
        for (auto& t : closers)
            t.join();
        EXPECT_EQ(0, ps_open_file_count());
    }
    EXPECT_FALSE(Logged("open_file_list count = 21"));
}

// Disk 3's slot 3 with its link failed: the driver road on that slot fails
// while the drive answers through the system on its other paths.
class DeviceAccessLinkDown : public DeviceMachine {};

TEST_F(DeviceAccessLinkDown, FailedLinkFailsOnlyItsSlot) {
    DD_DEVICE_STATE state;
    ASSERT_TRUE(DeviceState(3, &state));
    const std::string names = PathNames(state.path[3].address);
    ASSERT_NE("?", names);
    ASSERT_EQ(0, Simctl("fail link " + names));
    device_entry slot3 = PathRow(3, 3);
    ps_passthru_request request;
    uint8_t data[96] = {};
    // Unlike a CHECK CONDITION, where the call gives 0 and scsi_status holds the answer, a dead
    // link fails the call itself and leaves the reason in adapter_status.
    EXPECT_EQ(-1, Inquiry(slot3, request, data));
    EXPECT_NE(0u, request.adapter_status);
    EXPECT_TRUE(Logged("IOCTL_SCSI_PASS_THROUGH failed for dev 3 path 3"));
    device_entry drive = AddressedDriveRow(3);
    EXPECT_EQ(0, Inquiry(drive, request, data));
    EXPECT_EQ(0x00, request.scsi_status);
    EXPECT_EQ("ZQM             ", Product(data));
    // Reached even when a check above fails, because those after the link went down are EXPECTs
    // and do not leave the test.
    EXPECT_EQ(0, Simctl("restore link " + names));
}

} // namespace
} // namespace agenttest

// The SCSI command layer: pi_analyze over every branch, the CDB builders'
// bytes, the INQUIRY check, the model of a product, the page 0x83 walk over
// byte tables, and on a machine the serial numbers the census matches on
// and the copy-services command.
#include "device_fixture.h"

#include "pi_dso.h"
#include "pi_scsi.h"

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace agenttest {
namespace {

// ---------------------------------------------------------------------------
// pi_analyze
// ---------------------------------------------------------------------------

struct AnalyzeCase {
    const char* name;
    uint32_t adapter_status;
    uint8_t scsi_status;
    uint8_t key, code;
    // The expected return value of pi_analyze and the flag it writes through its second argument.
    // The flag is 1 in two rows, CheckKey6Retries and BusyRetries, and 0 in the others.
    int result, retry;
};

// The rows also fix the order of the checks. AdapterStatus carries the same sense as
// CheckKey6Retries, key 6 with code 0x29, yet its nonzero adapter status wins and no retry is
// asked. Under CHECK CONDITION (0x02) the key decides, and the code matters for keys 2 and 0xB: 2
// with 0x04 is not ready while 2 with 0x3A falls back to PI_SCSI_CHECK. Statuses without a class
// of their own, such as 0x04 and 0x40, become PI_SCSI_OTHER_STATUS.
const AnalyzeCase kAnalyzeCases[] = {
    {"AdapterStatus", 1117, 0x02, 6, 0x29, PI_SCSI_ADAPTER_ERROR, 0},
    {"Good", 0, 0x00, 0, 0, PI_SCSI_GOOD, 0},
    {"CheckKey0", 0, 0x02, 0x0, 0x00, PI_SCSI_GOOD, 0},
    {"CheckKey2Code04", 0, 0x02, 0x2, 0x04, PI_SCSI_NOT_READY, 0},
    {"CheckKey2OtherCode", 0, 0x02, 0x2, 0x3A, PI_SCSI_CHECK, 0},
    {"CheckKey4", 0, 0x02, 0x4, 0x44, PI_SCSI_HARDWARE, 0},
    {"CheckKey5", 0, 0x02, 0x5, 0x24, PI_SCSI_ILLEGAL, 0},
    {"CheckKey6Retries", 0, 0x02, 0x6, 0x29, PI_SCSI_UNIT_ATTENTION, 1},
    {"CheckKeyBCode80", 0, 0x02, 0xB, 0x80, PI_SCSI_ABORTED_80, 0},
    {"CheckKeyBCode81", 0, 0x02, 0xB, 0x81, PI_SCSI_ABORTED_81, 0},
    {"CheckKeyBOtherCode", 0, 0x02, 0xB, 0x47, PI_SCSI_CHECK, 0},
    {"CheckKey3", 0, 0x02, 0x3, 0x11, PI_SCSI_CHECK, 0},
    {"CheckKeyE", 0, 0x02, 0xE, 0x1D, PI_SCSI_CHECK, 0},
    {"BusyRetries", 0, 0x08, 0, 0, PI_SCSI_BUSY, 1},
    {"ReservationConflict", 0, 0x18, 0, 0, PI_SCSI_RESERVATION, 0},
    {"TaskSetFull", 0, 0x28, 0, 0, PI_SCSI_TASK_SET_FULL, 0},
    {"ConditionMet", 0, 0x04, 0, 0, PI_SCSI_OTHER_STATUS, 0},
    {"TaskAborted", 0, 0x40, 0, 0, PI_SCSI_OTHER_STATUS, 0},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// AnalyzeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const AnalyzeCase& c, std::ostream* out) {
    *out << c.name;
}

class Analyze : public ::testing::TestWithParam<AnalyzeCase> {};

TEST_P(Analyze, ClassifiesTheOutcome) {
    const AnalyzeCase& c = GetParam();
    // Value-initialised, so the sense bytes and lengths not set below are zero rather than stack
    // contents.
    ps_passthru_request request{};
    request.cdb[0] = 0x25;
    request.adapter_status = c.adapter_status;
    request.scsi_status = c.scsi_status;
    // 0x70 marks current sense data in fixed format, where the key is the low half of byte 2 and
    // the additional sense code is byte 12.
    request.sense[0] = 0x70;
    // The key's high bits are flags (filemark, EOM, ILI), not part of it.
    request.sense[2] = static_cast<uint8_t>(0xE0 | c.key);
    request.sense[12] = c.code;
    // Neither expected value is -1, so a branch of pi_analyze that forgets to write the flag fails
    // the second check.
    int retry = -1;
    EXPECT_EQ(c.result, pi_analyze(&request, &retry));
    EXPECT_EQ(c.retry, retry);
}

// The row's name becomes the last part of the test's name, as in
// Cases/Analyze.ClassifiesTheOutcome/Good. GoogleTest takes only letters, digits and underscores
// there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, Analyze, ::testing::ValuesIn(kAnalyzeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// CDB builders
// ---------------------------------------------------------------------------

struct CdbCase {
    const char* name;
    // A plain function pointer. Builders that take just the request are named directly; the others
    // are wrapped in lambdas that supply the further arguments, which must capture nothing in
    // order to convert to this type.
    void (*build)(ps_passthru_request* request);
    // The expected command bytes. Their number is also the expected cdb_length, so trailing zeros
    // have to be written out.
    std::vector<uint8_t> cdb;
    // A data_length of -1 means that the builder leaves the field to its caller: the test presets
    // -1 and expects to find it again. Zero is kept for the row with the invalid suborder, because
    // the test derives the expected log line from it.
    int direction, timeout, data_length;
};

// Multi-byte fields go high byte first: block 0x12345678 with count 0xABCD puts 12 34 56 78 in
// bytes 2 to 5 and AB CD in bytes 7 and 8. For the commands that transfer data the length byte in
// the CDB agrees with data_length, such as 163 in byte 4 of the standard INQUIRY. The
// copy-services length depends on the suborder: 63 for 4, 18 for 0x48 and 0x49, and 0 for one it
// does not know.
const CdbCase kCdbCases[] = {
    {"Inquiry", pi_cdb_inquiry, {0x12, 0, 0, 0, 163, 0}, PS_DATA_IN, 20, 163},
    {"InquiryPage0IsStandard",
     [](ps_passthru_request* r) { pi_cdb_inquiry_page(r, 0); },
     {0x12, 0, 0, 0, 163, 0},
     PS_DATA_IN,
     20,
     163},
    {"InquiryPage83",
     [](ps_passthru_request* r) { pi_cdb_inquiry_page(r, 0x83); },
     {0x12, 1, 0x83, 0, 255, 0},
     PS_DATA_IN,
     20,
     255},
    {"RequestSense", pi_cdb_request_sense, {0x03, 0, 0, 0, 32, 0}, PS_DATA_IN, 20, 32},
    {"ReadCapacity10", pi_cdb_read_capacity10, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, PS_DATA_IN, 30, 8},
    {"ReadCapacity16",
     pi_cdb_read_capacity16,
     {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
     PS_DATA_IN,
     30,
     32},
    {"Verify10BigEndian",
     [](ps_passthru_request* r) { pi_cdb_verify10(r, 0x12345678, 0xABCD); },
     {0x2F, 0, 0x12, 0x34, 0x56, 0x78, 0, 0xAB, 0xCD, 0},
     PS_DATA_IN,
     30,
     -1},
    {"Verify10Small",
     [](ps_passthru_request* r) { pi_cdb_verify10(r, 7, 1); },
     {0x2F, 0, 0, 0, 0, 7, 0, 0, 1, 0},
     PS_DATA_IN,
     30,
     -1},
    {"DsoStatus",
     [](ps_passthru_request* r) { pi_cdb_dso_write(r, 4); },
     {0xEB, 4, 0, 0, 0, 0, 0, 0, 63, 0},
     PS_DATA_OUT,
     30,
     63},
    {"DsoEstablish",
     [](ps_passthru_request* r) { pi_cdb_dso_write(r, 0x48); },
     {0xEB, 0x48, 0, 0, 0, 0, 0, 0, 18, 0},
     PS_DATA_OUT,
     30,
     18},
    {"DsoWithdraw",
     [](ps_passthru_request* r) { pi_cdb_dso_write(r, 0x49); },
     {0xEB, 0x49, 0, 0, 0, 0, 0, 0, 18, 0},
     PS_DATA_OUT,
     30,
     18},
    {"DsoOtherSuborder",
     [](ps_passthru_request* r) { pi_cdb_dso_write(r, 0x47); },
     {0xEB, 0x47, 0, 0, 0, 0, 0, 0, 0, 0},
     PS_DATA_OUT,
     30,
     0},
};

void PrintTo(const CdbCase& c, std::ostream* out) {
    *out << c.name;
}

// The logging fixture is already a GoogleTest fixture, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class CdbBuilder : public LoggedAgentTest, public ::testing::WithParamInterface<CdbCase> {};

TEST_P(CdbBuilder, Bytes) {
    const CdbCase& c = GetParam();
    ps_passthru_request request;
    std::memset(&request, 0xA5, sizeof request); // what a builder leaves alone shows
    // Replaces the fill pattern with the value that the Verify10 rows expect to find untouched.
    request.data_length = -1;
    c.build(&request);
    // Fatal on purpose: the next check uses cdb_length as the end of a range, and a length left at
    // the fill pattern would send it far outside the array.
    ASSERT_EQ(static_cast<int>(c.cdb.size()), request.cdb_length);
    EXPECT_EQ(c.cdb, std::vector<uint8_t>(request.cdb, request.cdb + request.cdb_length));
    // The rest of the array must have been cleared over the 0xA5 fill, so a short command carries
    // nothing over from a longer one built earlier in the same request.
    for (size_t i = c.cdb.size(); i < sizeof request.cdb; ++i)
        EXPECT_EQ(0, request.cdb[i]) << "byte " << i;
    EXPECT_EQ(c.direction, request.direction);
    EXPECT_EQ(c.timeout, request.timeout);
    EXPECT_EQ(c.data_length, request.data_length);
    EXPECT_EQ(PS_SENSE_LENGTH, request.sense_length);
    // Checks both directions: the row with length 0 must log the invalid suborder, and the other
    // rows must not.
    EXPECT_EQ(c.data_length == 0, Logged("Invalid suborder 0x47 in pi_cdb_dso_write"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CdbBuilder, ::testing::ValuesIn(kCdbCases),
                         [](const auto& row) { return std::string(row.param.name); });

using ScsiLog = LoggedAgentTest;

// The ten bytes are logged four to a line, so they come out as 4, 4 and 2. Block 0x01020304 fills
// bytes 2 to 5 and is split over the first two lines; count 0x0506 fills bytes 7 and 8, so its low
// byte 06 opens the third line, followed by the control byte.
TEST_F(ScsiLog, Verify10LogsItsBytes) {
    ps_passthru_request request{};
    pi_cdb_verify10(&request, 0x01020304, 0x0506);
    EXPECT_TRUE(Logged("cdb_ver 0x2F 0x00 0x01 0x02\n")) << ServerLog();
    EXPECT_TRUE(Logged("cdb_ver 0x03 0x04 0x00 0x05\n"));
    EXPECT_TRUE(Logged("cdb_ver 0x06 0x00\n"));
}

// ---------------------------------------------------------------------------
// INQUIRY check and model
// ---------------------------------------------------------------------------

TEST_F(ScsiLog, CheckInquiryByPageAndQualifier) {
    struct Case {
        uint8_t byte0;
        int page;
        bool expected;
    };
    // The accepted pages are 0x00, 0x83, 0xC0 and 0xC9; 0x80 and 0x01 are refused even when byte 0
    // is zero. In byte 0 the low five bits, the device type, do not matter (0x1F passes), while
    // bit 5 or bit 6 refuses the answer (0x20, 0x40, 0x60). Bit 7 alone, 0x80, passes.
    const Case cases[] = {
        {0x00, 0x00, true},  {0x00, 0x83, true},  {0x00, 0xC0, true},  {0x00, 0xC9, true},
        {0x1F, 0x00, true},  {0x20, 0x00, false}, {0x40, 0x83, false}, {0x60, 0xC0, false},
        {0x7F, 0xC9, false}, {0x80, 0x00, true},  {0x00, 0x80, false}, {0x00, 0x01, false},
    };
    for (const Case& c : cases) {
        // One byte is all that the check may read; the array is no longer than that, so a memory
        // checker would catch a read of byte 1.
        const uint8_t data[1] = {c.byte0};
        EXPECT_EQ(c.expected, pi_check_inquiry(data, c.page)) << std::hex << int(c.byte0) << " " << c.page;
    }
    // The page is logged in hexadecimal without a prefix: 0x80 appears as 80, not as 128.
    EXPECT_TRUE(Logged("Invalid page passed 80"));
    EXPECT_TRUE(Logged("Invalid page passed 1\n"));
}

TEST(Model, ByProductId) {
    struct Case {
        const char* product;
        int model;
    };
    // The match is on a case-sensitive prefix: ZQMX1 and the blank-padded ZQM give 10, but zqm and
    // the shorter ZQ do not. KT58800 needs its seven characters, so KT588001 gives 18 while
    // KT58801 differs at the seventh and gives 3. Model 3 is the fallback, for the empty string
    // too.
    const Case cases[] = {
        {"ZQM", 10},      {"ZQM     ", 10}, {"ZQMX1", 10},  {"ZQ", 3},   {"zqm", 3},    {"KT58800", 18},
        {"KT588001", 18}, {"KT5880", 3},    {"KT58801", 3}, {"KT51", 3}, {"QD-200", 3}, {"", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.model, pi_get_model(c.product)) << c.product;
}

// ---------------------------------------------------------------------------
// Page 0x83 over byte tables
// ---------------------------------------------------------------------------

// A page: header with its length byte, then the descriptors as given.
std::vector<uint8_t> Page(std::vector<std::vector<uint8_t>> descriptors, int length_byte = -1) {
    std::vector<uint8_t> page = {0x00, 0x83, 0x00, 0x00};
    for (const auto& d : descriptors)
        page.insert(page.end(), d.begin(), d.end());
    // The length byte leaves out the four header bytes: one descriptor with a 12-character
    // identifier makes a page of 4 + 4 + 12 = 20 bytes and a length byte of 16. A caller may pass
    // another value to make the header disagree with the contents. The cast keeps eight bits, so
    // computed lengths must stay below 256.
    page[3] = static_cast<uint8_t>(length_byte >= 0 ? length_byte : static_cast<int>(page.size()) - 4);
    return page;
}

std::vector<uint8_t> Descriptor(uint8_t code_set, uint8_t type, std::vector<uint8_t> id, int length = -1) {
    // The braced list is evaluated before the insertion, so id.size() still counts the identifier
    // alone, without the four header bytes being put in front of it. An explicit length lets the
    // descriptor claim more than it holds.
    id.insert(id.begin(), {code_set, type, 0, static_cast<uint8_t>(length >= 0 ? length : id.size())});
    return id;
}

std::vector<uint8_t> Ascii(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Consecutive values make a wrong offset visible, since neighbouring bytes differ: Counting(3) is
// 60 61 62.
std::vector<uint8_t> Counting(int n, uint8_t first = 0x60) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; ++i)
        bytes.push_back(static_cast<uint8_t>(first + i));
    return bytes;
}

// Two upper-case digits a byte, the form in which a binary identifier is expected as a serial.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

struct Page83Case {
    const char* name;
    std::vector<uint8_t> page;
    size_t returned; // bytes the INQUIRY returned; 0: the whole page
    std::string serial;
    // Whether the serial should be logged as unusual. In the rows below this happens for binary
    // identifiers whose serial is not 62 digits long; ASCII ones of other lengths pass without a
    // line.
    bool warned;
};

// The walk normally looks for a type 3 descriptor and turns its identifier into the serial: code
// set 2 is copied as text and code set 1 is written as hexadecimal digits. The rows cover that
// rule, its exceptions, and pages that end before their descriptors do.
std::vector<Page83Case> Page83Cases() {
    std::vector<Page83Case> cases;
    cases.push_back(
        {"AsciiIdentifier", Page({Descriptor(2, 3, Ascii("KVZQM00B0003"))}), 0, "KVZQM00B0003", false});
    // 31 bytes make 62 digits, the length that is taken without a warning.
    cases.push_back({"Binary31Bytes", Page({Descriptor(1, 3, Counting(31))}), 0, Hex(Counting(31)), false});
    // (A second descriptor keeps the page length off 20, which asks for type 1.)
    cases.push_back({"Binary16BytesWarns",
                     Page({Descriptor(1, 3, Counting(16)), Descriptor(2, 1, Ascii("KORVAL"))}), 0,
                     Hex(Counting(16)), true});
    // 32 bytes would make 64 digits, but the serial stops at 63, so the last byte, 0x7F, leaves
    // only its 7. Since 63 is not 62, the warning is expected as well.
    cases.push_back({"Binary32BytesCutAt63", Page({Descriptor(1, 3, Counting(32))}), 0,
                     Hex(Counting(32)).substr(0, 63), true});
    // A first descriptor with code set 0 and a type that is not wanted stops the walk, so the good
    // descriptor behind it is not reached and the serial stays empty.
    cases.push_back({"FirstCodeSet0OtherTypeEndsTheWalk",
                     Page({Descriptor(0, 2, Counting(8)), Descriptor(2, 3, Ascii("NEVERREAD"))}), 0, "",
                     false});
    // Unwanted descriptors are stepped over by their own length bytes: they start at 4 and 12, and
    // the wanted one at 12 + 4 + 14 = 30. In 0x94 the type is the low half, 4; the high bits are
    // not part of it.
    cases.push_back({"OtherDescriptorsPassed",
                     Page({Descriptor(0x61, 0x94, {0, 0, 0, 1}), Descriptor(2, 1, Ascii("VENDOR  SERIAL")),
                           Descriptor(1, 3, Counting(31))}),
                     0, Hex(Counting(31)), false});
    // With a length byte of 20 the type 1 descriptor is wanted and the type 3 one is passed. The
    // first 24 identifier characters (8 + 8 + 8) are skipped, leaving SER12345. That text starts
    // at page byte 46, beyond the 24 bytes the length byte accounts for, so the walk must be
    // bounded by the bytes returned.
    cases.push_back({"LengthByte20WantsType1Skipping24",
                     Page({Descriptor(2, 3, Ascii("NOTTHISONE")),
                           Descriptor(2, 1, Ascii("KORVAL  KT58800 ABCDEFGHSER12345"))},
                          20),
                     0, "SER12345", false});
    // The type is the wanted one, but code set 3 is neither binary nor ASCII, so nothing is
    // converted and nothing is logged.
    cases.push_back(
        {"OtherCodeSetLeavesItEmpty", Page({Descriptor(3, 3, Ascii("UTF8SERIAL"))}), 0, "", false});
    cases.push_back({"NoWantedType", Page({Descriptor(2, 2, Ascii("EUI"))}), 0, "", false});
    // The identifier claims 200 bytes; the INQUIRY returned 10 of them.
    cases.push_back(
        {"AsciiPastTheData", Page({Descriptor(2, 3, Ascii("SERIAL1234"), 200)}), 0, "SERIAL1234", false});
    // 24 bytes returned hold the page header, the descriptor header and 16 of the 31 identifier
    // bytes. The serial is made from those 16, and its 32 digits bring the warning.
    cases.push_back(
        {"BinaryPastTheData", Page({Descriptor(1, 3, Counting(31))}), 4 + 4 + 16, Hex(Counting(16)), true});
    // 14 bytes returned end two bytes into the second descriptor's header. Its length byte would
    // be at 15, so the walk has to stop without using it.
    cases.push_back({"HeaderPastTheData",
                     Page({Descriptor(0x61, 0x94, {0, 0, 0, 1}), Descriptor(2, 3, Ascii("SERIAL"))}),
                     4 + 8 + 2, "", false});
    return cases;
}

void PrintTo(const Page83Case& c, std::ostream* out) {
    *out << c.name;
}

class Page83 : public LoggedAgentTest, public ::testing::WithParamInterface<Page83Case> {};

TEST_P(Page83, SerialInsideTheBytesReturned) {
    const Page83Case& c = GetParam();
    const size_t returned = c.returned != 0 ? c.returned : c.page.size();
    // Guards the table itself: a count larger than the page would make the copy below run off its
    // end.
    ASSERT_LE(returned, c.page.size());
    // Exactly the bytes returned, so that a read past them is caught.
    std::vector<uint8_t> exact(c.page.begin(), c.page.begin() + static_cast<long>(returned));
    device_entry row{};
    std::snprintf(row.dev_name, sizeof row.dev_name, "\\\\.\\PhysicalDrive7");
    char serial[PI_SERIAL_SIZE];
    // With this fill an empty serial is reported only if the function writes the terminating zero
    // itself.
    std::memset(serial, '#', sizeof serial);
    pi_page83_serial(exact.data(), static_cast<int>(exact.size()), &row, serial);
    EXPECT_EQ(c.serial, serial);
    // The row is marked as inquired even where no serial was found.
    EXPECT_EQ(1, row.inq_done);
    EXPECT_EQ(c.warned, Logged("P83 entry cde_set"));
    // The blank after the serial makes the match exact: a longer serial with the same beginning
    // would not satisfy it.
    EXPECT_EQ(c.warned, Logged("device \\\\.\\PhysicalDrive7 has serial " + c.serial + " "));
}

INSTANTIATE_TEST_SUITE_P(Cases, Page83, ::testing::ValuesIn(Page83Cases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Page83Row, PortIdAndSubsystemBytesFromThePage) {
    // The identifier starts at page byte 8 with 0x10, so page byte n holds 0x10 + n - 8: byte 13
    // is 0x15 and byte 28 is 0x24.
    std::vector<uint8_t> page = Page({Descriptor(1, 3, Counting(28, 0x10))});
    device_entry row{};
    // The top byte is set beforehand to show that the page replaces just the low 24 bits: 0xAB
    // stays in front of 171615.
    row.subsystem_id = 0xAB000000;
    char serial[PI_SERIAL_SIZE];
    pi_page83_serial(page.data(), static_cast<int>(page.size()), &row, serial);
    // Bytes 13 to 15 are identifier bytes 5 to 7; 28 to 31 bytes 20 to 23.
    EXPECT_EQ(0xAB171615u, row.subsystem_id);
    // The lowest byte comes first in the page, unlike the CDB fields: 24 25 26 27 reads as
    // 0x27262524.
    EXPECT_EQ(0x27262524u, row.port_id);
    EXPECT_EQ(1, row.port_id_valid);
    // A page that ends before those bytes gives zeros, nothing past it.
    std::vector<uint8_t> shorter(page.begin(), page.begin() + 14);
    // A fresh row, so that the zeros expected below cannot be hidden by values from the first
    // call.
    row = device_entry{};
    pi_page83_serial(shorter.data(), static_cast<int>(shorter.size()), &row, serial);
    // 14 bytes end with byte 13, which still gives 0x15; bytes 14 and 15 are absent and count as
    // zero.
    EXPECT_EQ(0x00000015u, row.subsystem_id);
    EXPECT_EQ(0u, row.port_id);
}

// ---------------------------------------------------------------------------
// On a machine
// ---------------------------------------------------------------------------

using ScsiOnMachine = DeviceMachine;

// Stops at the array's end as well as at a zero, because a fixed-size field that is completely
// filled has no terminator.
std::string Field(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

TEST_F(ScsiOnMachine, SerialOfEveryPathIsTheDriversLunId) {
    for (int k = 0; k < 4; ++k) {
        DD_DEVICE_STATE state;
        ASSERT_TRUE(DeviceState(k, &state));
        const std::string lun_id = Field(state.lun_id, sizeof state.lun_id);
        const std::string product = Field(state.product_id, sizeof state.product_id);
        // An empty LUN id would equal an empty serial, and the comparison below would then prove
        // nothing.
        ASSERT_FALSE(lun_id.empty());
        for (int p = 0; p < state.path_count; ++p) {
            device_entry row = PathRow(k, p);
            // pi_get_serial chooses its INQUIRY by the model, so the row needs one before the
            // call; here it is derived from the product id the driver reports.
            row.model = pi_get_model(product.c_str());
            ASSERT_TRUE(row.model == 10 || row.model == 18) << product;
            char serial[PI_SERIAL_SIZE];
            char subsys[PI_SERIAL_SIZE];
            ASSERT_EQ(1, pi_get_serial(&row, serial, subsys)) << k << " " << p;
            EXPECT_EQ(lun_id, serial) << "disk " << k << " path " << p;
            // The buffer is uninitialised, so the function itself must have written the empty
            // string.
            EXPECT_STREQ("", subsys);
            EXPECT_EQ(1, row.inq_done);
            EXPECT_EQ(1, row.port_id_valid);
            EXPECT_EQ(0, row.open_state);
        }
    }
}

// Covers the three results of pi_get_serial: 1 when the INQUIRY was answered, even if the serial
// is empty, 2 when no pass-through handle could be opened, and 0 for a model it does not know or a
// failed INQUIRY.
TEST_F(ScsiOnMachine, SerialResults) {
    char serial[PI_SERIAL_SIZE];
    char subsys[PI_SERIAL_SIZE];
    // A drive of model 3 answers the standard INQUIRY; its bytes 36 to 43 are
    // this storage's vendor-specific zeros.
    device_entry drive = AddressedDriveRow(0);
    EXPECT_EQ(1, pi_get_serial(&drive, serial, subsys));
    EXPECT_STREQ("", serial);
    // No pass-through handle.
    device_entry missing = DriveRow(61);
    missing.conn_type = 3;
    EXPECT_EQ(2, pi_get_serial(&missing, serial, subsys));
    EXPECT_TRUE(Logged("ps_open_passthru \\\\.\\PhysicalDrive61 failed"));
    // A model without a serial.
    device_entry control = PathRow(0, 0);
    control.model = 2;
    EXPECT_EQ(0, pi_get_serial(&control, serial, subsys));
    EXPECT_TRUE(Logged("pi_get_serial, unknown model 2"));
    // The INQUIRY failing on every path.
    ASSERT_EQ(0, Simctl("inject lun zqm0 check-condition 4/44/00 until-cleared opcode 0x12"));
    device_entry zqm = PathRow(2, 1);
    zqm.model = 10;
    // Key 4 is classed as a hardware error without a retry, and the injection stays until cleared,
    // so a further attempt on another path of this LUN fails too.
    EXPECT_EQ(0, pi_get_serial(&zqm, serial, subsys));
    EXPECT_TRUE(Logged("Inquiry EVPD=0 failed"));
}

TEST_F(ScsiOnMachine, CopyServicesRefusedOrNotOpened) {
    // 18 bytes, the length that the establish CDB announces in its byte 8; the twelve not listed
    // are zero.
    const uint8_t parameters[18] = {0, 0, 0x11, 0x22, 0x33, 0x44};
    device_entry row = PathRow(0, 1);
    row.model = 18;
    // This storage does not know the command: ILLEGAL REQUEST, no retry.
    EXPECT_EQ(255, pi_establish(&row, parameters, 1));
    EXPECT_TRUE(Logged("DSO Establish FlashCopy failed"));
    EXPECT_TRUE(Logged(" key/asc/ascq 05/20/00"));
    EXPECT_FALSE(Logged("retry...."));
    EXPECT_TRUE(Logged("EB480000 00000000 1200"));              // the cdb
    EXPECT_TRUE(Logged("00001122 33440000 00000000 00000000")); // the parameter list
    EXPECT_EQ(0, row.open_state);

    device_entry missing = DriveRow(62);
    missing.conn_type = 3;
    // Set to 1 first, so that the 0 found after the call shows that the failed open cleared it.
    missing.passthru_ok = 1;
    EXPECT_EQ(0, pi_establish(&missing, parameters, 0));
    EXPECT_EQ(0, missing.passthru_ok);
    EXPECT_TRUE(Logged("Could not open \\\\.\\PhysicalDrive62 for passthru"));
}

TEST_F(ScsiOnMachine, CopyServicesRepeatsWhileBusy) {
    const uint8_t parameters[18] = {0, 0, 1, 2, 3, 4};
    device_entry row = PathRow(1, 0);
    row.model = 18;
    // Busy twice, then the storage's own answer.
    DD_DEVICE_STATE state;
    ASSERT_TRUE(DeviceState(1, &state));
    // The injection is tied to the first path of this disk, the one the row addresses, and to
    // opcode 0xEB, so other commands do not use up the two busy answers.
    ASSERT_EQ(0, Simctl("inject path " + PathNames(state.path[0].address) + " kt1 busy times 2 opcode 0xEB"));
    int result = -1;
    // The command runs on a thread of its own so that this one is free to advance the clock while
    // the repeats wait.
    std::thread run([&] { result = pi_establish(&row, parameters, 1); });
    AdvanceUntil([&] { return result != -1; });
    run.join();
    EXPECT_EQ(255, result);
    const std::string log = ServerLog();
    size_t first = log.find("retry....");
    ASSERT_NE(std::string::npos, first) << log;
    // The search resumes one character after the first hit, so it needs a second line: one for
    // each busy answer.
    EXPECT_NE(std::string::npos, log.find("retry....", first + 1));
    EXPECT_TRUE(Logged(" key/asc/ascq 05/20/00"));
}

// A machine whose LUNs carry the page 0x83 identifiers of a topology file:
// ASCII, binary of 31 bytes and binary of 16 bytes.  The agent's serial of
// each is the driver's LUN id, as the census needs to match them.
class ScsiDesignators : public LoggedAgentTest {
protected:
    // One machine serves the whole suite. The topology must be on disk before the process starts,
    // since its path is passed on the command line.
    static void SetUpTestSuite() {
        machine_ = new hosttest::TempRoot;
        const std::string topology = *machine_ / "designators.txt";
        // The first two LUNs have product ZQM and the third KT58800, so models 10 and 18 are both
        // exercised. Each designator is of type 3, the one the page walk looks for.
        WriteFile(topology,
                  "host local\n"
                  "hba fc0 host=local transport=fc port=0\n"
                  "controller A array=korval\n"
                  "target-port A0 controller=A rtp=1 tpg=1\n"
                  "lun asc array=korval number=0 vendor=KORVAL product=ZQM serial=S0 blocks=2048 owner=A\n"
                  "designator asc codeset=ascii type=3 value=ASCIISERIAL01\n"
                  "lun b31 array=korval number=1 vendor=KORVAL product=ZQM serial=S1 blocks=2048 owner=A\n"
                  "designator b31 codeset=binary type=3 "
                  "value=600A0B80001122334455667788990011223344556677889900AABBCCDDEEFF\n"
                  "lun b16 array=korval number=2 vendor=KORVAL product=KT58800 serial=S2 blocks=2048 "
                  "owner=A\n"
                  "designator b16 codeset=binary type=3 value=600A0B80001122334455667788990011\n"
                  "link fc0 A0\n");
        host_ = new hosttest::SimhostProcess(machine_->path(), {"--memory", "--topology", topology});
        // Kept rather than asserted here, so that each test's SetUp can fail with the process's
        // output.
        ready_ = host_->WaitReady();
    }

    static void TearDownTestSuite() {
        EXPECT_EQ(0, host_->Stop()) << host_->Output();
        // The process is stopped and deleted before its root directory, which it works in until
        // then.
        delete host_;
        delete machine_;
    }

    void SetUp() override {
        // A fatal failure inside the base SetUp returns only from that function; the wrapper makes
        // this one stop too.
        ASSERT_NO_FATAL_FAILURE(LoggedAgentTest::SetUp());
        ASSERT_TRUE(ready_) << host_->Output();
        ::setenv("OSTREL_MACHINE", machine_->path().c_str(), 1);
    }

    // Shared by the tests of the suite and owned from SetUpTestSuite to TearDownTestSuite.
    static inline hosttest::TempRoot* machine_ = nullptr;
    static inline hosttest::SimhostProcess* host_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(ScsiDesignators, SerialIsTheDriversLunId) {
    const char* const expected[] = {
        "ASCIISERIAL01",
        "600A0B80001122334455667788990011223344556677889900AABBCCDDEEFF",
        "600A0B80001122334455667788990011",
    };
    for (int k = 0; k < 3; ++k) {
        DD_DEVICE_STATE state;
        ASSERT_TRUE(DeviceState(k, &state)) << k;
        const std::string lun_id = Field(state.lun_id, sizeof state.lun_id);
        const std::string product = Field(state.product_id, sizeof state.product_id);
        device_entry row = PathRow(k, 0);
        row.model = pi_get_model(product.c_str());
        char serial[PI_SERIAL_SIZE];
        char subsys[PI_SERIAL_SIZE];
        ASSERT_EQ(1, pi_get_serial(&row, serial, subsys)) << k;
        EXPECT_EQ(lun_id, serial) << "disk " << k;
        // Looks the serial up in the whole list instead of at index k, so the order in which the
        // disks were numbered does not matter.
        EXPECT_NE(std::end(expected),
                  std::find(std::begin(expected), std::end(expected), std::string(serial)))
            << serial;
    }
    // Only the 16-byte identifier gives a serial of other than 62 digits.
    EXPECT_TRUE(Logged("has serial 600A0B80001122334455667788990011 "));
    EXPECT_FALSE(Logged("has serial ASCII"));
    // These 38 digits begin the 31-byte serial and run past the 32 of the 16-byte one, so a match
    // could come only from the 31-byte LUN.
    EXPECT_FALSE(Logged("has serial 600A0B80001122334455667788990011223344"));
}

} // namespace
} // namespace agenttest

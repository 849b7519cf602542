// Tests of the kernel stand-in's registry routines over a fresh machine root.

#include "hive.h"
#include "kernel_internal.h"
#include "machine_root.h"
#include "ntddk.h"
#include "simkernel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Absolute names, as the Zw calls and RTL_REGISTRY_ABSOLUTE take them. The Rtl calls reach the
// same keys through RTL_REGISTRY_SERVICES and a name such as OstrelDSM\Parameters, so a test can
// write by one route and check through kParameters by the other.
const char16_t kServices[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
const char16_t kDsm[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM";
const char16_t kParameters[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\Parameters";
// Put into output places before a call. A place that still holds it afterwards was not written,
// which is how the tests prove that a failing call leaves its outputs alone. No test stores this
// number as a value, so the two cannot be confused.
constexpr ULONG kPoison = 0xDEADBEEF;
// Differs from STATUS_INSUFFICIENT_RESOURCES, the status injected by default, so a test that gets
// it back knows that its own choice of status was honoured.
constexpr NTSTATUS kInjected = STATUS_DEVICE_BUSY;

// Builds a counted string over the caller's text without copying it, so the text must outlive the
// result. Length leaves out the terminator and MaximumLength includes it: u"Policy" has 6 units,
// giving 12 and 14. Both are USHORT, so the text must stay within 32766 units or the casts cut the
// sizes short.
UNICODE_STRING Us(const char16_t* text) {
    const auto bytes = (USHORT)(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
    return UNICODE_STRING{bytes, (USHORT)(bytes + sizeof(WCHAR)), const_cast<PWSTR>(text)};
}

// Makes REG_SZ data, terminator included. The vector starts zeroed and one unit longer than the
// text, so copying the text leaves the terminator in place: u"10" gives 6 bytes, of which the last
// two are zero.
std::vector<uint8_t> Sz(std::u16string_view text) {
    std::vector<uint8_t> out((text.size() + 1) * sizeof(WCHAR), 0);
    memcpy(out.data(), text.data(), text.size() * sizeof(WCHAR));
    return out;
}

// Reads in binary mode so that comparisons cover the exact bytes, the final newline included. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opens an absolute path when root is NULL, otherwise a name below the key behind root. The status
// is handed back unchecked because many tests expect a failure; after a success the caller owns
// the handle and must close it.
NTSTATUS Open(const char16_t* path, HANDLE* handle, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = NULL) {
    UNICODE_STRING name = Us(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
    return ZwOpenKey(handle, access, &attributes);
}

// The creating twin of Open, with the same rule for root. The disposition may be NULL when the
// caller does not care whether the key is new, and options is a parameter so that a test can ask
// for a kind of key the hive refuses.
NTSTATUS Create(const char16_t* path, HANDLE* handle, ULONG* disposition, HANDLE root = NULL,
                ULONG options = REG_OPTION_NON_VOLATILE) {
    UNICODE_STRING name = Us(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
    return ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, NULL, options, disposition);
}

// Writes through a handle, so the handle's access rights apply: one opened with KEY_READ gets
// STATUS_ACCESS_DENIED here. WriteDword goes by path and has no handle to check.
NTSTATUS SetDword(HANDLE key, const char16_t* name, ULONG value) {
    UNICODE_STRING valueName = Us(name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}

// Writes below OstrelDSM\Parameters by path. The key has to exist already, since
// RtlWriteRegistryValue does not create it; RegistryTest::SetUp takes care of that.
NTSTATUS WriteDword(const char16_t* name, ULONG value) {
    return RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", name, REG_DWORD, &value,
                                 sizeof value);
}

// The data of a value, through KeyValuePartialInformation; empty when absent.
std::vector<uint8_t> ReadData(const char16_t* key, const char16_t* name, ULONG* type = nullptr) {
    // The handle is opened afresh for each read, so the result shows what is stored now and does
    // not depend on the rights of a handle that the test holds.
    HANDLE handle;
    if (Open(key, &handle, KEY_READ) != STATUS_SUCCESS)
        return {};
    UNICODE_STRING valueName = Us(name);
    // After the 12 header bytes this leaves 500 for data. Longer data would make the query return
    // STATUS_BUFFER_OVERFLOW, and the value would then read as empty, just like an absent one.
    std::vector<uint8_t> buffer(512);
    ULONG result = 0;
    const NTSTATUS status = ZwQueryValueKey(handle, &valueName, KeyValuePartialInformation, buffer.data(),
                                            (ULONG)buffer.size(), &result);
    // Closed before the status is looked at, so the early return below cannot leak the handle.
    ZwClose(handle);
    if (status != STATUS_SUCCESS)
        return {};
    // The header is copied into a real structure because a byte vector is no
    // KEY_VALUE_PARTIAL_INFORMATION object. FIELD_OFFSET gives 12 where sizeof gives 16 with
    // padding; copying 16 would take data bytes along as if they were header.
    KEY_VALUE_PARTIAL_INFORMATION info;
    memcpy(&info, buffer.data(), FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
    if (type != nullptr)
        *type = info.Type;
    // The data starts at byte 12 and runs for DataLength bytes, so a DWORD comes from bytes 12 to
    // 15. A value stored with no data gives an empty vector too, so callers cannot tell it from a
    // missing one by the vector alone.
    return std::vector<uint8_t>(buffer.begin() + FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data),
                                buffer.begin() + FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) +
                                    info.DataLength);
}

// Gives the four bytes of a DWORD in the machine's own byte order, the same form in which SetDword
// and WriteDword pass it, so it compares directly with what ReadData returns.
std::vector<uint8_t> DwordBytes(ULONG value) {
    std::vector<uint8_t> out(4);
    memcpy(out.data(), &value, 4);
    return out;
}

// Gives a test its own machine: a new temporary directory as the root, a started kernel, and the
// keys OstrelDSM and Parameters. Keys are directories below the root and values are files whose
// names start with @, so tests can check the effect of a call on disk as well as through the
// registry routines.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. The name is unique, which keeps test processes running side by
        // side out of each other's hives.
        char pattern[] = "/tmp/ostrel-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Set before Start, so the kernel of this test never runs over the default machine root.
        simk::SetMachineRoot(root_);
        simk::Start();
        // Parent first: RtlCreateRegistryKey creates just the last part of a path, so asking for
        // OstrelDSM\Parameters at once would fail with STATUS_OBJECT_NAME_NOT_FOUND. If an
        // assertion here fails, the test body is not run.
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM")),
                  STATUS_SUCCESS);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\Parameters")),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        // The kernel is stopped before the leak report is read, so the report describes the state
        // after shutdown. A test that forgets to close a handle or drop a reference is meant to
        // fail here, even if its own checks passed.
        simk::Stop();
        EXPECT_EQ(simk::LeakReport(), "");
        // The empty string selects the default root again, so later tests in this process do not
        // point at a directory that is about to go.
        simk::SetMachineRoot("");
        // With an error_code, remove_all reports a failure instead of throwing, so a problem in
        // cleaning up does not fail the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The directory behind kParameters: the parts of the key path below \Registry become
    // directories below registry in the root. Its parent_path() is therefore the OstrelDSM key,
    // which tests use to look for sibling keys.
    fs::path ParametersDir() const {
        return fs::path(root_) / "registry/Machine/System/CurrentControlSet/Services/OstrelDSM/Parameters";
    }

    std::string root_;
};

// ---------------------------------------------------------------------------
// RtlQueryRegistryValues, one entry against one stored value.
NTSTATUS NotCalled(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) {
    // Serves as a QueryRoutine in tables that must be refused. Being called at all is the failure;
    // the success status merely lets the query go on.
    ADD_FAILURE() << "a query routine was called";
    return STATUS_SUCCESS;
}

// What RetryCount holds before the query. ShortDword has the type REG_DWORD but two bytes of data,
// which separates a check of the type from a check of the length. NoKey makes the query name a key
// that does not exist, while None leaves the key there without the value.
enum class Stored { None, Dword10, Sz, Binary4, Qword, ShortDword, NoKey };

// One row: a stored value, one table entry and the expected outcome. The default data is 7 in all
// rows and the stored number is 10, so place tells where the result came from: 10 from the
// registry, 7 from the default, kPoison from neither.
struct QueryCase {
    const char* what;
    Stored stored;
    ULONG relativeTo;
    PRTL_QUERY_REGISTRY_ROUTINE routine;
    ULONG flags;
    ULONG defaultType;
    ULONG defaultLength;
    NTSTATUS expected;
    ULONG place; // kPoison: left alone
};

constexpr ULONG kDirect = RTL_QUERY_REGISTRY_DIRECT;
// REQUIRED turns a missing value into STATUS_OBJECT_NAME_NOT_FOUND. Without it a missing value
// takes the default, or leaves the place alone when there is none, and the query succeeds.
constexpr ULONG kRequired = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
constexpr ULONG kTypecheck = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
// With TYPECHECK, DefaultType carries two types: the one the place expects, shifted up, and the
// default's own type below it. So kDwordPlace | REG_NONE asks for a DWORD and offers no default,
// while kDwordPlace | REG_DWORD offers one too.
constexpr ULONG kDwordPlace = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
// In these rows the optional bit changes nothing: a missing key still gives
// STATUS_OBJECT_NAME_NOT_FOUND, and a missing value still takes its default.
constexpr ULONG kServicesOptional = RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL;

const QueryCase kQueryCases[] = {
    // The key.
    {"missing key, required", Stored::NoKey, RTL_REGISTRY_SERVICES, NULL, kRequired, REG_DWORD, 4,
     STATUS_OBJECT_NAME_NOT_FOUND, kPoison},
    {"missing key with a default", Stored::NoKey, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 4,
     STATUS_OBJECT_NAME_NOT_FOUND, kPoison},
    {"missing optional key", Stored::NoKey, kServicesOptional, NULL, kDirect, REG_DWORD, 4,
     STATUS_OBJECT_NAME_NOT_FOUND, kPoison},
    // A missing value.
    {"missing value, required", Stored::None, RTL_REGISTRY_SERVICES, NULL, kRequired, REG_DWORD, 4,
     STATUS_OBJECT_NAME_NOT_FOUND, kPoison},
    {"missing value, default of 4 bytes", Stored::None, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 4,
     STATUS_SUCCESS, 7},
    {"missing value, default of length 0", Stored::None, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 0,
     STATUS_SUCCESS, 7},
    {"missing value, no default", Stored::None, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_NONE, 0,
     STATUS_SUCCESS, kPoison},
    {"missing value, RTL_REGISTRY_OPTIONAL", Stored::None, kServicesOptional, NULL, kDirect, REG_DWORD, 4,
     STATUS_SUCCESS, 7},
    {"missing value, typechecked default", Stored::None, RTL_REGISTRY_SERVICES, NULL, kTypecheck,
     kDwordPlace | REG_DWORD, 4, STATUS_SUCCESS, 7},
    // A DWORD.
    {"dword", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 4, STATUS_SUCCESS, 10},
    {"dword, required", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, kRequired, REG_DWORD, 4, STATUS_SUCCESS,
     10},
    {"dword, no default", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_NONE, 0, STATUS_SUCCESS,
     10},
    {"dword, typechecked", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, kTypecheck, kDwordPlace | REG_NONE,
     0, STATUS_SUCCESS, 10},
    // Values that do not fit a DWORD place.
    {"string", Stored::Sz, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 4, STATUS_OBJECT_TYPE_MISMATCH,
     kPoison},
    {"string, typechecked", Stored::Sz, RTL_REGISTRY_SERVICES, NULL, kTypecheck, kDwordPlace | REG_NONE, 0,
     STATUS_OBJECT_TYPE_MISMATCH, kPoison},
    {"binary of 4 bytes", Stored::Binary4, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 4,
     STATUS_OBJECT_TYPE_MISMATCH, kPoison},
    {"qword", Stored::Qword, RTL_REGISTRY_SERVICES, NULL, kRequired, REG_DWORD, 4,
     STATUS_OBJECT_TYPE_MISMATCH, kPoison},
    {"dword of 2 bytes", Stored::ShortDword, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 4,
     STATUS_OBJECT_TYPE_MISMATCH, kPoison},
    // Tables the stand-in does not serve.
    {"query routine", Stored::Dword10, RTL_REGISTRY_SERVICES, &NotCalled, 0, REG_DWORD, 4,
     STATUS_NOT_SUPPORTED, kPoison},
    {"query routine with direct", Stored::Dword10, RTL_REGISTRY_SERVICES, &NotCalled, kDirect, REG_DWORD, 4,
     STATUS_NOT_SUPPORTED, kPoison},
    {"entry without direct", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, RTL_QUERY_REGISTRY_REQUIRED,
     REG_DWORD, 4, STATUS_NOT_SUPPORTED, kPoison},
    {"subkey entry", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, kDirect | RTL_QUERY_REGISTRY_SUBKEY,
     REG_DWORD, 4, STATUS_NOT_SUPPORTED, kPoison},
    {"delete entry", Stored::Dword10, RTL_REGISTRY_SERVICES, NULL, kDirect | RTL_QUERY_REGISTRY_DELETE,
     REG_DWORD, 4, STATUS_NOT_SUPPORTED, kPoison},
    {"string place", Stored::Sz, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_SZ, 0, STATUS_NOT_SUPPORTED,
     kPoison},
    {"binary place", Stored::Binary4, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_BINARY, 4,
     STATUS_NOT_SUPPORTED, kPoison},
    {"typechecked string place", Stored::Sz, RTL_REGISTRY_SERVICES, NULL, kTypecheck,
     (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE, 0, STATUS_NOT_SUPPORTED, kPoison},
    {"default of 8 bytes", Stored::None, RTL_REGISTRY_SERVICES, NULL, kDirect, REG_DWORD, 8,
     STATUS_NOT_SUPPORTED, kPoison},
    {"relative to the control key", Stored::Dword10, RTL_REGISTRY_CONTROL, NULL, kDirect, REG_DWORD, 4,
     STATUS_NOT_SUPPORTED, kPoison},
    {"relative to a handle", Stored::Dword10, RTL_REGISTRY_HANDLE, NULL, kDirect, REG_DWORD, 4,
     STATUS_NOT_SUPPORTED, kPoison},
};

// Runs the rows one after another on the same machine: clear RetryCount, store what the row asks
// for, query through a one-entry table, then compare the status and the place. SCOPED_TRACE adds
// the row's description to a failure message.
TEST_F(RegistryTest, QueryRegistryValuesFollowsItsRulesForEveryCase) {
    for (const QueryCase& c : kQueryCases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous row stored. The status is ignored because there is nothing to
        // delete in the first row, nor after a row that stored nothing.
        RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", u"RetryCount");
        const std::vector<uint8_t> qword{1, 0, 0, 0, 0, 0, 0, 0};
        const std::vector<uint8_t> binary{10, 0, 0, 0};
        const std::vector<uint8_t> shortDword{10, 0};
        const std::vector<uint8_t> text = Sz(u"10");
        // Stays null for the rows that store nothing and for Dword10, which writes its value in
        // the switch. Otherwise it points at one of the vectors above, which live until the end of
        // this round.
        const std::vector<uint8_t>* data = nullptr;
        ULONG type = REG_NONE;
        switch (c.stored) {
        case Stored::Dword10:
            ASSERT_EQ(WriteDword(u"RetryCount", 10), STATUS_SUCCESS);
            break;
        case Stored::Sz:
            data = &text, type = REG_SZ;
            break;
        case Stored::Binary4:
            data = &binary, type = REG_BINARY;
            break;
        case Stored::Qword:
            data = &qword, type = REG_QWORD;
            break;
        case Stored::ShortDword:
            data = &shortDword, type = REG_DWORD;
            break;
        case Stored::None:
        case Stored::NoKey:
            break;
        }
        if (data != nullptr) {
            // Type and size are passed separately, so the write accepts a REG_DWORD of two bytes.
            // The mismatch is found later, by the query.
            ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", u"RetryCount",
                                            type, const_cast<uint8_t*>(data->data()), (ULONG)data->size()),
                      STATUS_SUCCESS);
        }

        ULONG place = kPoison;
        ULONG defaultValue = 7;
        // The second, zeroed entry ends the table. Without it the query would read past the array.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].QueryRoutine = c.routine;
        table[0].Flags = c.flags;
        table[0].Name = const_cast<PWSTR>(u"retrycount"); // names are case-insensitive
        table[0].EntryContext = &place;
        table[0].DefaultType = c.defaultType;
        table[0].DefaultData = &defaultValue;
        table[0].DefaultLength = c.defaultLength;
        // For NoKey the key itself is missing, so the failure comes before the entry is looked up.
        const char16_t* path = c.stored == Stored::NoKey ? u"OstrelDSM\\Missing" : u"OstrelDSM\\Parameters";
        EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, path, table, NULL, NULL), c.expected);
        EXPECT_EQ(place, c.place);
        // The default is input alone; a query that wrote through DefaultData instead of
        // EntryContext would show up here.
        EXPECT_EQ(defaultValue, 7u);
    }
}

// Entries are served in order and there is no rollback: First has been delivered when Second fails
// on its type, and Third is never reached. Callers must therefore not take a failed query to mean
// that all places are unchanged.
TEST_F(RegistryTest, QueryRegistryValuesStopsAtTheFirstFailingEntry) {
    ASSERT_EQ(WriteDword(u"First", 1), STATUS_SUCCESS);
    // The size is written out as 8: three letters and the terminator, two bytes each. The
    // temporary vector lives until the end of the full expression, so its data is valid for the
    // whole call.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", u"Second", REG_SZ,
                                    const_cast<uint8_t*>(Sz(u"two").data()), 8),
              STATUS_SUCCESS);
    ASSERT_EQ(WriteDword(u"Third", 3), STATUS_SUCCESS);
    ULONG places[3] = {kPoison, kPoison, kPoison};
    // Three entries and the zeroed one that ends the table.
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    const char16_t* names[3] = {u"First", u"Second", u"Third"};
    for (int i = 0; i < 3; ++i) {
        table[i].Flags = kDirect;
        table[i].Name = const_cast<PWSTR>(names[i]);
        table[i].EntryContext = &places[i];
        table[i].DefaultType = REG_NONE;
    }
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", table, NULL, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(places[0], 1u);
    EXPECT_EQ(places[1], kPoison);
    EXPECT_EQ(places[2], kPoison);
}

// Whether the entries can be served is settled for the whole table before the first place is
// written. So a query routine in the second entry leaves the first place alone as well, unlike a
// type mismatch, which shows up during the work and leaves earlier places filled.
TEST_F(RegistryTest, QueryRegistryValuesRefusesATableItCannotServeBeforeWritingAnyPlace) {
    ASSERT_EQ(WriteDword(u"First", 1), STATUS_SUCCESS);
    ULONG first = kPoison, second = kPoison;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].Flags = kDirect;
    table[0].Name = const_cast<PWSTR>(u"First");
    table[0].EntryContext = &first;
    table[1].QueryRoutine = &NotCalled;
    table[1].Name = const_cast<PWSTR>(u"Second");
    table[1].EntryContext = &second;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", table, NULL, NULL),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(first, kPoison);
    EXPECT_EQ(second, kPoison);
}

// Mixes a required value, an optional one that is present and one that is absent, so the places
// get 3, 0xFFFFFFFF and the default 60. The all-ones DWORD shows that no stored number is taken as
// a sign of a missing value.
TEST_F(RegistryTest, QueryRegistryValuesFillsEveryPlaceOfATable) {
    ASSERT_EQ(WriteDword(u"LoadBalancePolicy", 3), STATUS_SUCCESS);
    ASSERT_EQ(WriteDword(u"RetryCount", 0xFFFFFFFF), STATUS_SUCCESS);
    ULONG policy = kPoison, retries = kPoison, interval = kPoison;
    ULONG defaultInterval = 60;
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0] = {NULL, kRequired, const_cast<PWSTR>(u"LoadBalancePolicy"), &policy, REG_DWORD, NULL, 0};
    table[0].DefaultData = &defaultInterval; // unused: the value is present
    table[1] = {NULL, kDirect, const_cast<PWSTR>(u"RETRYCOUNT"), &retries, REG_DWORD, &defaultInterval, 4};
    table[2] = {
        NULL, kDirect, const_cast<PWSTR>(u"PathVerifyInterval"), &interval, REG_DWORD, &defaultInterval, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters, table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(policy, 3u);
    EXPECT_EQ(retries, 0xFFFFFFFFu);
    EXPECT_EQ(interval, 60u);
    // An absolute path is case-insensitive too; an empty table only needs the key.
    policy = kPoison;
    EXPECT_EQ(RtlQueryRegistryValues(
                  RTL_REGISTRY_ABSOLUTE,
                  u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\SERVICES\\ostreldsm\\parameters", table,
                  NULL, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(policy, 3u);
    // table + 3 points at the zeroed last entry, which makes it a table with no entries. The query
    // then succeeds or fails on the key alone.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM", table + 3, NULL, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Absent", table + 3, NULL, NULL),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, RtlPathsOutsideTheModelAreRefused) {
    ULONG place = kPoison;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {NULL, kDirect, const_cast<PWSTR>(u"x"), &place, REG_NONE, NULL, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Device\\Ostrel", table, NULL, NULL),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"Registry\\Machine", table, NULL, NULL),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\", table, NULL, NULL),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, NULL, table, NULL, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM", NULL, NULL, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"Class")), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(place, kPoison);
}

// An entry needs an address for its result, and a default that claims 4 bytes needs data behind
// it. Either lack is an argument error, and in the second case the good place stays untouched. A
// null DefaultData is accepted elsewhere in these tests when the type is REG_NONE.
TEST_F(RegistryTest, QueryRegistryValuesRefusesEntriesWithoutAPlace) {
    ULONG defaultValue = 1;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {NULL, kDirect, const_cast<PWSTR>(u"x"), NULL, REG_DWORD, &defaultValue, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM", table, NULL, NULL),
              STATUS_INVALID_PARAMETER);
    ULONG place = kPoison;
    table[0] = {NULL, kDirect, const_cast<PWSTR>(u"x"), &place, REG_DWORD, NULL, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM", table, NULL, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(place, kPoison);
}

// ---------------------------------------------------------------------------
// The other Rtl routines.
TEST_F(RegistryTest, WriteRegistryValueNeedsTheKeyAndWritesTheDocumentedFile) {
    ULONG value = 10;
    // Writing a value does not bring its key into being, and the check on disk below makes sure
    // that no directory was left behind by the failed attempt.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Missing", u"RetryCount", REG_DWORD,
                                    &value, sizeof value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(fs::exists(ParametersDir().parent_path() / "Missing"));
    ASSERT_EQ(WriteDword(u"RetryCount", 10), STATUS_SUCCESS);
    // A DWORD is kept as text with eight hexadecimal digits, so 10 becomes 0000000a, followed by a
    // newline.
    EXPECT_EQ(ReadText(ParametersDir() / "@RetryCount"), "dword:0000000a\n");
    // The three units a, quote, b and the terminator make 8 bytes. In the file the string stands
    // in quotes, so the quote inside it must be escaped or it could not be told from the closing
    // one.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParameters, u"Name", REG_SZ,
                                    const_cast<uint8_t*>(Sz(u"a\"b").data()), 8),
              STATUS_SUCCESS);
    EXPECT_EQ(ReadText(ParametersDir() / "@Name"), "\"a\\\"b\"\n");
    // A null name is refused by this routine. The unnamed default value is reached in these tests
    // through a handle and an empty counted name.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM", NULL, REG_DWORD, &value, 4),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM", u"x", REG_DWORD, NULL, 4),
              STATUS_INVALID_PARAMETER);
}

// Creating A\B fails while A is missing, and the check after it proves that A was not made on the
// way. Once A exists, creating it again under another case succeeds and changes nothing. B can
// then be created, and the directory A/B shows that the spelling first given is the one kept.
TEST_F(RegistryTest, CreateRegistryKeyCreatesOneKey) {
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\Parameters")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\A\\B")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\A")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\A")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"ostreldsm\\a")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\A\\B")),
              STATUS_SUCCESS);
    EXPECT_EQ(
        RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE,
                            const_cast<PWSTR>(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"
                                              u"OSTRELDSM\\a\\b")),
        STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_directory(ParametersDir().parent_path() / "A/B"));
    // The Services key itself, and the keys every machine has.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(u"\\Registry\\Machine\\Software")),
              STATUS_SUCCESS);
}

// The first delete uses another case than the write and still removes Drop. The second finds
// nothing, which is an error and not a silent success. Keep must survive both, as well as the
// delete aimed at a missing key.
TEST_F(RegistryTest, DeleteRegistryValueRemovesOneValue) {
    ASSERT_EQ(WriteDword(u"Keep", 1), STATUS_SUCCESS);
    ASSERT_EQ(WriteDword(u"Drop", 2), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", u"drop"),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", u"Drop"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Missing", u"Keep"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(ReadData(kParameters, u"Drop").empty());
    EXPECT_EQ(ReadData(kParameters, u"Keep"), DwordBytes(1));
}

// ---------------------------------------------------------------------------
// Key handles.
TEST_F(RegistryTest, CreateKeyReportsWhetherTheKeyIsNew) {
    // The second create spells the name in capitals and must still report an existing key; a
    // comparison that minded case would create a second one. Each handle is closed before the
    // variable is used again, or the earlier handle would be lost.
    HANDLE key = NULL;
    ULONG disposition = 0;
    ASSERT_EQ(Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\Reservations",
                     &key, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\RESERVATIONS",
                     &key, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // Without a disposition to report.
    ASSERT_EQ(Create(kParameters, &key, NULL), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Both outputs start as kPoison and must keep it, so after a failure a caller has no handle to
// close and no disposition to read. The missing parent A is not created either.
TEST_F(RegistryTest, CreateKeyNeedsTheParent) {
    HANDLE key = (HANDLE)kPoison;
    ULONG disposition = kPoison;
    EXPECT_EQ(Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\A\\B", &key,
                     &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, (HANDLE)kPoison);
    EXPECT_EQ(disposition, kPoison);
    EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\A", &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(fs::exists(ParametersDir().parent_path() / "A"));
}

TEST_F(RegistryTest, CreateKeyRefusesWhatTheHiveDoesNotKeep) {
    HANDLE key = NULL;
    ULONG disposition = 0;
    // The key exists already and the call is still refused: the volatile option is turned down for
    // itself, not just when a new key would have to be stored.
    EXPECT_EQ(Create(kParameters, &key, &disposition, NULL, REG_OPTION_VOLATILE), STATUS_NOT_SUPPORTED);
    UNICODE_STRING name = Us(kParameters);
    // A key class is likewise refused instead of being dropped without notice. The null arguments
    // further down are a different matter and give STATUS_INVALID_PARAMETER.
    UNICODE_STRING keyClass = Us(u"Class");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, &keyClass, 0, &disposition),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZwCreateKey(NULL, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, &disposition),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, NULL, 0, NULL, 0, &disposition), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, OpenKeyFindsKeysWithoutRegardToCase) {
    HANDLE key = NULL;
    ASSERT_EQ(Open(u"\\registry\\machine\\SYSTEM\\CurrentControlSet\\Services\\ostreldsm\\PARAMETERS", &key),
              STATUS_SUCCESS);
    // Written through the handle opened with odd capitals and read back through kParameters, which
    // proves that both spellings lead to one key and not to two.
    ASSERT_EQ(SetDword(key, u"Policy", 2), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ReadData(kParameters, u"POLICY"), DwordBytes(2));
    EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Absent", &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(u"\\Device\\Ostrel", &key), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Open(u"Registry\\Machine", &key), STATUS_OBJECT_NAME_INVALID);
    // An empty name is invalid here because there is no root key to resolve it against. With a
    // root handle the same empty name opens the root key again.
    EXPECT_EQ(Open(u"", &key), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(RegistryTest, RelativeNamesOpenAndCreateBelowARootKey) {
    HANDLE services = NULL, parameters = NULL, child = NULL;
    // Read access is enough for a root. The handle below it is opened with KEY_ALL_ACCESS and can
    // be written through, so a root's rights do not limit those of the keys opened from it.
    ASSERT_EQ(Open(kServices, &services, KEY_READ), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"ostreldsm\\parameters", &parameters, KEY_ALL_ACCESS, services), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(parameters, u"Relative", 5), STATUS_SUCCESS);
    EXPECT_EQ(ReadData(kParameters, u"Relative"), DwordBytes(5));

    ULONG disposition = 0;
    ASSERT_EQ(Create(u"Child", &child, &disposition, parameters), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_TRUE(fs::is_directory(ParametersDir() / "Child"));
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    // Reaches the same key from a root further up and in another case, so the disposition must
    // change from created to opened.
    ASSERT_EQ(Create(u"OstrelDSM\\Parameters\\CHILD", &child, &disposition, services), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    // An empty name opens the root key again.
    ASSERT_EQ(Open(u"", &child, KEY_READ, parameters), STATUS_SUCCESS);
    EXPECT_EQ(ReadData(kParameters, u"Relative"), DwordBytes(5));
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);

    EXPECT_EQ(Open(u"Missing", &child, KEY_READ, parameters), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(u"Missing\\Deeper", &child, &disposition, parameters), STATUS_OBJECT_NAME_NOT_FOUND);
    // With a root handle the name has to be relative. A full path is refused, although it would be
    // good without the root.
    EXPECT_EQ(Open(u"\\Registry\\Machine", &child, KEY_READ, parameters), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwClose(parameters), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
}

// An object type that is not the registry's key type. It lives at namespace scope, so it outlasts
// the object and the handle that the next test makes with it.
_OBJECT_TYPE OtherType = {"Other", nullptr};

TEST_F(RegistryTest, BadHandlesAndHandlesOfOtherObjectsAreRefused) {
    // The handle holds a reference of its own, so the creator's reference can be dropped at once.
    // From then on the handle alone keeps the object alive, until the ZwClose at the end of the
    // test.
    PVOID other = simk::detail::ObCreateObject(&OtherType, 16);
    HANDLE otherHandle = simk::detail::ObCreateHandle(other);
    ObDereferenceObject(other);
    HANDLE closed = NULL;
    // Makes a handle value that was good once. No other key is opened before the loop has used it,
    // so it cannot have come to stand for a new handle.
    ASSERT_EQ(Open(kParameters, &closed), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);

    UNICODE_STRING name = Us(u"Value");
    ULONG data = 1, result = 0;
    UCHAR buffer[64];
    HANDLE child = NULL;
    // A value that is no open handle gives STATUS_INVALID_HANDLE. A live handle to another kind of
    // object gives STATUS_OBJECT_TYPE_MISMATCH, so the lookup must check the object's type as well
    // as its presence.
    struct {
        HANDLE handle;
        NTSTATUS expected;
    } const cases[] = {{NULL, STATUS_INVALID_HANDLE},
                       {(HANDLE)(ULONG_PTR)0x12345, STATUS_INVALID_HANDLE},
                       {closed, STATUS_INVALID_HANDLE},
                       {otherHandle, STATUS_OBJECT_TYPE_MISMATCH}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.handle);
        EXPECT_EQ(
            ZwQueryValueKey(c.handle, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
            c.expected);
        EXPECT_EQ(ZwSetValueKey(c.handle, &name, 0, REG_DWORD, &data, 4), c.expected);
        EXPECT_EQ(ZwDeleteValueKey(c.handle, &name), c.expected);
        EXPECT_EQ(ZwEnumerateKey(c.handle, 0, KeyBasicInformation, buffer, sizeof buffer, &result),
                  c.expected);
        EXPECT_EQ(ZwEnumerateValueKey(c.handle, 0, KeyValueBasicInformation, buffer, sizeof buffer, &result),
                  c.expected);
        // NULL is left out because as a root it means that there is no root. The relative name
        // would then fail as a bad name, not as a bad handle.
        if (c.handle != NULL) {
            EXPECT_EQ(Open(u"Child", &child, KEY_READ, c.handle), c.expected);
        }
    }
    // None of the refused writes may have landed anywhere, least of all in the key behind the
    // closed handle.
    EXPECT_TRUE(ReadData(kParameters, u"Value").empty());
    EXPECT_EQ(ZwClose(otherHandle), STATUS_SUCCESS);
}

// Rights are fixed when the handle is opened and checked on each use. The reader cannot set or
// delete, the writer with just KEY_SET_VALUE cannot query or enumerate, and the generic handle can
// do both, so GENERIC_READ and GENERIC_WRITE must be translated into key rights.
TEST_F(RegistryTest, AHandleAllowsWhatItWasOpenedFor) {
    HANDLE reader = NULL, writer = NULL, generic = NULL;
    ASSERT_EQ(Open(kParameters, &reader, KEY_READ), STATUS_SUCCESS);
    ASSERT_EQ(Open(kParameters, &writer, KEY_SET_VALUE), STATUS_SUCCESS);
    ASSERT_EQ(Open(kParameters, &generic, GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(reader, u"Policy", 1), STATUS_ACCESS_DENIED);
    UNICODE_STRING name = Us(u"Policy");
    EXPECT_EQ(ZwDeleteValueKey(reader, &name), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(ReadData(kParameters, u"Policy").empty());
    // Has to come before the reader's query below, which needs a value to find.
    ASSERT_EQ(SetDword(writer, u"Policy", 2), STATUS_SUCCESS);
    UCHAR buffer[64];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(writer, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwEnumerateKey(writer, 0, KeyBasicInformation, buffer, sizeof buffer, &result),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwEnumerateValueKey(writer, 0, KeyValueBasicInformation, buffer, sizeof buffer, &result),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwQueryValueKey(reader, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(SetDword(generic, u"Policy", 3), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(generic, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(reader), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(writer), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(generic), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// ZwQueryValueKey: sizes and statuses, as the kernel reports them.
class QueryValueKeyTest : public RegistryTest {
protected:
    // Keeps one handle open for the whole test. The four bytes of the stored DWORD all differ, so
    // data copied from a wrong offset or in a wrong order cannot pass for the right value.
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(Open(kParameters, &key_), STATUS_SUCCESS);
        ASSERT_EQ(SetDword(key_, u"RetryCount", 0x01020304), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Closed before the base class stops the kernel and reads the leak report; the other way
        // round the handle would still be open at that point.
        EXPECT_EQ(ZwClose(key_), STATUS_SUCCESS);
        RegistryTest::TearDown();
    }
    // Prepares a clean buffer and a poisoned result, then queries. The buffer has 256 bytes
    // whatever length is passed on, so a write beyond the stated length lands in memory that
    // Untouched can inspect. The length must not exceed 256. A length of 0 passes a null buffer as
    // well, the way a caller asks for the size.
    NTSTATUS Query(const char16_t* value, KEY_VALUE_INFORMATION_CLASS infoClass, ULONG length,
                   ULONG* result) {
        buffer_.assign(256, 0xCC);
        UNICODE_STRING name = Us(value);
        *result = kPoison;
        return ZwQueryValueKey(key_, &name, infoClass, length ? buffer_.data() : NULL, length, result);
    }
    // Reads one header field by its byte offset. Partial information has the type at 4, the data
    // length at 8 and the data at 12; the other classes place their fields differently.
    ULONG At(size_t offset) const {
        ULONG v;
        memcpy(&v, buffer_.data() + offset, 4);
        return v;
    }
    // Checks the bytes from `from` up to but not including `to` for the filler that Query put
    // there.
    bool Untouched(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i) {
            if (buffer_[i] != 0xCC)
                return false;
        }
        return true;
    }

    HANDLE key_ = NULL;
    std::vector<uint8_t> buffer_;
};

// Below the 12 header bytes nothing is written and the status is STATUS_BUFFER_TOO_SMALL. From 12
// to 15 the header is filled in, the data is left out altogether and the status is
// STATUS_BUFFER_OVERFLOW. At 16 the record is complete. The needed size, 16, is reported each
// time, so a caller can allocate after the first try.
TEST_F(QueryValueKeyTest, PartialInformationSizes) {
    ULONG result;
    // 12 bytes of header and 4 of data.
    EXPECT_EQ(Query(u"RetryCount", KeyValuePartialInformation, 0, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 16u);
    EXPECT_EQ(Query(u"RetryCount", KeyValuePartialInformation, 11, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 16u);
    EXPECT_TRUE(Untouched(0, 16));
    EXPECT_EQ(Query(u"RetryCount", KeyValuePartialInformation, 12, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 16u);
    EXPECT_EQ(At(4), (ULONG)REG_DWORD);
    EXPECT_EQ(At(8), 4u);
    EXPECT_TRUE(Untouched(12, 16));
    EXPECT_EQ(Query(u"RetryCount", KeyValuePartialInformation, 15, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 16u);
    EXPECT_TRUE(Untouched(12, 16));
    EXPECT_EQ(Query(u"retrycount", KeyValuePartialInformation, 16, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 16u);
    EXPECT_EQ(At(0), 0u);
    EXPECT_EQ(At(4), (ULONG)REG_DWORD);
    EXPECT_EQ(At(8), 4u);
    EXPECT_EQ(At(12), 0x01020304u);
    EXPECT_TRUE(Untouched(16, 256));
    // sizeof the record, padding included, holds a DWORD.
    EXPECT_EQ(sizeof(KEY_VALUE_PARTIAL_INFORMATION), 16u);
    EXPECT_EQ(
        Query(u"RetryCount", KeyValuePartialInformation, sizeof(KEY_VALUE_PARTIAL_INFORMATION), &result),
        STATUS_SUCCESS);
}

// This class carries the name and no data, so the field at 8 is the length of the name: 20 bytes
// for 10 units. With 31 bytes the name does not fit, and no part of it is copied.
TEST_F(QueryValueKeyTest, BasicInformationSizes) {
    ULONG result;
    // 12 bytes of header and the 20 bytes of "RetryCount".
    EXPECT_EQ(Query(u"RetryCount", KeyValueBasicInformation, 11, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 32u);
    EXPECT_EQ(Query(u"RetryCount", KeyValueBasicInformation, 31, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 32u);
    EXPECT_EQ(At(4), (ULONG)REG_DWORD);
    EXPECT_EQ(At(8), 20u);
    EXPECT_TRUE(Untouched(12, 32));
    EXPECT_EQ(Query(u"RETRYCOUNT", KeyValueBasicInformation, 32, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 32u);
    // The name in the record has no terminator, so its length must be given. It starts after the
    // 12 header bytes.
    EXPECT_EQ(std::u16string((const char16_t*)(buffer_.data() + 12), 10), u"RetryCount"); // as stored
    EXPECT_TRUE(Untouched(32, 256));
}

TEST_F(QueryValueKeyTest, FullInformationSizesAndAlignedData) {
    ULONG result;
    // Three units make a name of 6 bytes, which ends at 26 and not on a 4-byte boundary. That
    // forces the padding: the data starts at 28 and the record ends at 32.
    ASSERT_EQ(SetDword(key_, u"Pol", 9), STATUS_SUCCESS);
    // 20 bytes of header, 6 of name, 2 of padding, 4 of data.
    EXPECT_EQ(Query(u"Pol", KeyValueFullInformation, 19, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 32u);
    EXPECT_EQ(Query(u"Pol", KeyValueFullInformation, 20, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 32u);
    EXPECT_EQ(At(4), (ULONG)REG_DWORD);
    // DataOffset, the data length and the name length are reported even when name and data did not
    // fit, so the header alone already describes the full layout.
    EXPECT_EQ(At(8), 28u);
    EXPECT_EQ(At(12), 4u);
    EXPECT_EQ(At(16), 6u);
    EXPECT_TRUE(Untouched(20, 32));
    EXPECT_EQ(Query(u"Pol", KeyValueFullInformation, 31, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Query(u"Pol", KeyValueFullInformation, 32, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 32u);
    EXPECT_EQ(At(8), 28u);
    EXPECT_EQ(std::u16string((const char16_t*)(buffer_.data() + 20), 3), u"Pol");
    EXPECT_EQ(At(28), 9u);
    // "RetryCount" ends on a 4-byte boundary: no padding.
    EXPECT_EQ(Query(u"RetryCount", KeyValueFullInformation, 256, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 44u);
    EXPECT_EQ(At(8), 40u);
    EXPECT_EQ(At(40), 0x01020304u);
}

TEST_F(QueryValueKeyTest, StringsAndOtherTypesComeBackAsWritten) {
    const std::vector<uint8_t> text = Sz(u"Round Robin");
    UNICODE_STRING name = Us(u"Policy");
    ASSERT_EQ(ZwSetValueKey(key_, &name, 0, REG_SZ, const_cast<uint8_t*>(text.data()), (ULONG)text.size()),
              STATUS_SUCCESS);
    ULONG result;
    // Eleven letters and the terminator take 24 bytes, so the needed size is 12 + 24 = 36. The
    // header fits and the data does not, hence the overflow.
    EXPECT_EQ(Query(u"Policy", KeyValuePartialInformation, 12, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 12u + text.size());
    // result is both the length and the output. The length is passed by value, so Query still has
    // 36 after it overwrites *result with kPoison.
    ASSERT_EQ(Query(u"Policy", KeyValuePartialInformation, result, &result), STATUS_SUCCESS);
    EXPECT_EQ(At(4), (ULONG)REG_SZ);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 12, buffer_.begin() + 12 + text.size()), text);

    // A pointer that is not null but has length 0 stores a value without data. It also replaces
    // the type, so the old REG_SZ must not show through.
    const uint8_t empty = 0;
    ASSERT_EQ(ZwSetValueKey(key_, &name, 0, REG_BINARY, (PVOID)&empty, 0), STATUS_SUCCESS);
    // The header is the whole record here, so 12 bytes give success, where the same length
    // overflowed for the string.
    EXPECT_EQ(Query(u"Policy", KeyValuePartialInformation, 12, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 12u);
    EXPECT_EQ(At(4), (ULONG)REG_BINARY);
    EXPECT_EQ(At(8), 0u);
}

TEST_F(QueryValueKeyTest, MissingValuesAndBadArguments) {
    ULONG result;
    // A missing value leaves the result length alone, unlike a buffer that is too small. The
    // length is therefore meaningful just for the statuses that say a record exists.
    EXPECT_EQ(Query(u"Absent", KeyValuePartialInformation, 64, &result), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(result, kPoison);
    EXPECT_EQ(Query(u"RetryCount", (KEY_VALUE_INFORMATION_CLASS)4, 64, &result), STATUS_NOT_SUPPORTED);
    UNICODE_STRING name = Us(u"RetryCount");
    EXPECT_EQ(ZwQueryValueKey(key_, &name, KeyValuePartialInformation, buffer_.data(), 64, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(key_, &name, KeyValuePartialInformation, NULL, 64, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(key_, NULL, KeyValuePartialInformation, buffer_.data(), 64, &result),
              STATUS_INVALID_PARAMETER);
    // Length counts bytes and a unit takes two, so an odd length can never be a whole name and is
    // refused, though the buffer behind it is good.
    name.Length = 3;
    EXPECT_EQ(ZwQueryValueKey(key_, &name, KeyValuePartialInformation, buffer_.data(), 64, &result),
              STATUS_INVALID_PARAMETER);
}

// The file name is @ followed by the value's name, so the default value is the file @ alone. A
// null buffer is accepted for the name because its length is 0. Query passes a pointer to an empty
// text instead, and both must name the same value.
TEST_F(QueryValueKeyTest, TheDefaultValueHasAnEmptyName) {
    UNICODE_STRING empty = {0, 0, NULL};
    ULONG data = 77;
    ASSERT_EQ(ZwSetValueKey(key_, &empty, 0, REG_DWORD, &data, 4), STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_regular_file(ParametersDir() / "@"));
    ULONG result;
    ASSERT_EQ(Query(u"", KeyValueBasicInformation, 64, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 12u);
    EXPECT_EQ(At(8), 0u);
    ASSERT_EQ(ZwDeleteValueKey(key_, &empty), STATUS_SUCCESS);
    EXPECT_EQ(Query(u"", KeyValueBasicInformation, 64, &result), STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Setting, deleting and enumerating through handles.
TEST_F(RegistryTest, SetValueKeyReplacesAndDeleteValueKeyRemoves) {
    HANDLE key = NULL;
    ASSERT_EQ(Open(kParameters, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Interval", 5), STATUS_SUCCESS);
    // Replaces the value under its old spelling. Had the new spelling been used for the file,
    // there would be two files for one value, and which of them a read found would be a matter of
    // chance.
    ASSERT_EQ(SetDword(key, u"INTERVAL", 6), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(ParametersDir() / "@Interval"), "dword:00000006\n");
    EXPECT_FALSE(fs::exists(ParametersDir() / "@INTERVAL"));
    UNICODE_STRING name = Us(u"interval");
    ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(fs::exists(ParametersDir() / "@Interval"));
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, NULL, 4), STATUS_INVALID_PARAMETER);
    // The address of name is just a data pointer that is not null, so the missing value name is
    // the one thing wrong with this call.
    EXPECT_EQ(ZwSetValueKey(key, NULL, 0, REG_DWORD, &name, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, EnumerateKeyListsSubkeysInOrderThenNoMoreEntries) {
    // Created out of order on purpose, so the sorted list below cannot simply be the order of
    // creation.
    for (const char16_t* name : {u"OstrelDSM\\Parameters\\delta", u"OstrelDSM\\Parameters\\Alpha",
                                 u"OstrelDSM\\Parameters\\charlie", u"OstrelDSM\\Parameters\\Bravo"})
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(name)), STATUS_SUCCESS);
    HANDLE key = NULL;
    ASSERT_EQ(Open(kParameters, &key, KEY_READ), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    UCHAR buffer[128];
    ULONG result = 0;
    ULONG index = 0;
    NTSTATUS status;
    // The usual way to walk a key: raise the index from 0 until the status is no longer success.
    // The status is kept, so that the end of the list can be told from a real failure afterwards.
    while ((status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &result)) ==
           STATUS_SUCCESS) {
        KEY_BASIC_INFORMATION info;
        // Copies the fixed part of the record into a proper structure; the bytes in buffer carry
        // no promise of alignment.
        memcpy(&info, buffer, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
        EXPECT_EQ(result, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + info.NameLength);
        // The time counts 100-nanosecond steps from 1601, so the number compared with is the start
        // of 1970. A time left at zero, or given in Unix seconds, would fail here.
        EXPECT_GT(info.LastWriteTime.QuadPart, 116444736000000000LL); // after 1970
        // NameLength is in bytes and the name has no terminator, so half of it is the number of
        // units.
        names.emplace_back((const char16_t*)(buffer + FIELD_OFFSET(KEY_BASIC_INFORMATION, Name)),
                           info.NameLength / 2);
        ++index;
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}));
    EXPECT_EQ(ZwEnumerateKey(key, 100, KeyBasicInformation, buffer, sizeof buffer, &result),
              STATUS_NO_MORE_ENTRIES);
    // "Alpha": 16 bytes of header and 10 of name.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 15, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 26u);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 16, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 26u);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 25, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 26, &result), STATUS_SUCCESS);
    // The class is checked apart from the index: entry 0 exists and the buffer is large enough,
    // yet the call is refused.
    EXPECT_EQ(ZwEnumerateKey(key, 0, (KEY_INFORMATION_CLASS)1, buffer, sizeof buffer, &result),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, EnumerateValueKeyListsEveryValueThenNoMoreEntries) {
    HANDLE key = NULL;
    ASSERT_EQ(Open(kParameters, &key), STATUS_SUCCESS);
    // The names mix upper and lower case so that the order shows the rule. A plain comparison of
    // units would put Mu and Zeta before alpha; the expected list ignores case.
    ASSERT_EQ(SetDword(key, u"Zeta", 26), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"alpha", 1), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Mu", 12), STATUS_SUCCESS);
    // A subkey lives in the same directory as the value files and must not turn up among the
    // values, so index 3 below has to be past the end.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\Parameters\\Sub")),
              STATUS_SUCCESS);
    UCHAR buffer[128];
    ULONG result = 0;
    std::vector<std::pair<std::u16string, ULONG>> seen;
    for (ULONG index = 0; index < 3; ++index) {
        ASSERT_EQ(ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        KEY_VALUE_FULL_INFORMATION info;
        memcpy(&info, buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
        EXPECT_EQ(info.Type, (ULONG)REG_DWORD);
        EXPECT_EQ(info.DataLength, 4u);
        // For alpha the name ends at 20 + 10 = 30, so the data is moved up to 32 and the record
        // ends at 36. For Mu it ends at 24 and needs no padding.
        EXPECT_EQ(info.DataOffset % 4, 0u);
        EXPECT_EQ(result, info.DataOffset + 4);
        ULONG data;
        memcpy(&data, buffer + info.DataOffset, 4);
        seen.emplace_back(
            std::u16string((const char16_t*)(buffer + FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name)),
                           info.NameLength / 2),
            data);
    }
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::u16string, ULONG>>{{u"alpha", 1}, {u"Mu", 12}, {u"Zeta", 26}}));
    EXPECT_EQ(ZwEnumerateValueKey(key, 3, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, buffer, 4, &result),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 16u);
    EXPECT_EQ(ZwEnumerateValueKey(key, 0, (KEY_VALUE_INFORMATION_CLASS)7, buffer, sizeof buffer, &result),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Injected write failures.
TEST_F(RegistryTest, AnInjectedWriteFailureLeavesTheValueUnchanged) {
    ASSERT_EQ(WriteDword(u"Policy", 1), STATUS_SUCCESS);
    // Arms one failure after the first value is in place. The write of 2 uses it up and has to
    // leave both the value and its file as they were; the write of 3 then goes through without any
    // reset.
    simk::FailRegistryWrites(1, kInjected);
    EXPECT_EQ(WriteDword(u"Policy", 2), kInjected);
    EXPECT_EQ(ReadData(kParameters, u"Policy"), DwordBytes(1));
    EXPECT_EQ(ReadText(ParametersDir() / "@Policy"), "dword:00000001\n");
    EXPECT_EQ(WriteDword(u"Policy", 3), STATUS_SUCCESS);
    EXPECT_EQ(ReadData(kParameters, u"Policy"), DwordBytes(3));
}

TEST_F(RegistryTest, InjectedFailuresTakeEveryKindOfWriteAndNoRead) {
    HANDLE key = NULL;
    ASSERT_EQ(Open(kParameters, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Keep", 1), STATUS_SUCCESS);
    // Armed once the key is open and Keep is stored, since those steps must succeed. None of the
    // queries and opens that follow may use up one of the six.
    simk::FailRegistryWrites(6); // the default status
    // Reads are not writes.
    ULONG place = kPoison;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {NULL, kRequired, const_cast<PWSTR>(u"Keep"), &place, REG_NONE, NULL, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", table, NULL, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(place, 1u);
    EXPECT_EQ(ReadData(kParameters, u"Keep"), DwordBytes(1));
    HANDLE other = NULL;
    ASSERT_EQ(Open(kParameters, &other, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);

    // The first of six calls that take one failure each: set, delete by handle, delete by path,
    // create below a root, create of an existing key, and create by path. Adding or removing a
    // write here means changing the count above, or the last write of the test meets the wrong
    // state.
    EXPECT_EQ(SetDword(key, u"Keep", 2), STATUS_INSUFFICIENT_RESOURCES);
    UNICODE_STRING name = Us(u"Keep");
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", u"Keep"),
              STATUS_INSUFFICIENT_RESOURCES);
    // As with a missing parent, a create that fails by injection must leave the handle and the
    // disposition alone.
    HANDLE created = (HANDLE)kPoison;
    ULONG disposition = kPoison;
    EXPECT_EQ(Create(u"New", &created, &disposition, key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(created, (HANDLE)kPoison);
    EXPECT_EQ(disposition, kPoison);
    EXPECT_EQ(Create(kParameters, &created, &disposition),
              STATUS_INSUFFICIENT_RESOURCES); // even an existing key
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM\\New")),
              STATUS_INSUFFICIENT_RESOURCES);
    // Nothing changed, and the seventh write goes through.
    EXPECT_EQ(ReadData(kParameters, u"Keep"), DwordBytes(1));
    EXPECT_FALSE(fs::exists(ParametersDir() / "New"));
    EXPECT_FALSE(fs::exists(ParametersDir().parent_path() / "New"));
    EXPECT_EQ(SetDword(key, u"Keep", 7), STATUS_SUCCESS);
    EXPECT_EQ(ReadData(kParameters, u"Keep"), DwordBytes(7));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Arguments are checked before the injected failure is taken. The two faulty calls report their
// own errors, and the one failure is still waiting for the first write that is well formed. The
// write after that succeeds.
TEST_F(RegistryTest, ArgumentErrorsDoNotUseUpAnInjectedFailure) {
    simk::FailRegistryWrites(1, kInjected);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM", NULL, REG_DWORD, NULL, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"X")), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(WriteDword(u"Policy", 2), kInjected);
    EXPECT_EQ(WriteDword(u"Policy", 2), STATUS_SUCCESS);
}

// Setting the root drops pending failures, even when the path is the same as before. A test that
// leaves some unused therefore cannot disturb the next one, whose SetUp sets a root again.
TEST_F(RegistryTest, ANewMachineRootStartsWithoutInjectedFailures) {
    simk::FailRegistryWrites(5, kInjected);
    simk::SetMachineRoot(root_);
    EXPECT_EQ(WriteDword(u"Policy", 2), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The machine.
TEST_F(RegistryTest, ValuesSurviveARestartOfTheKernel) {
    ASSERT_EQ(WriteDword(u"ReservationKey", 0x5A5A), STATUS_SUCCESS);
    // The restart drops whatever the kernel held in memory, so the value read next must come from
    // the files. The kernel has to be running again at the end, because TearDown stops it.
    simk::Stop();
    simk::Start();
    EXPECT_EQ(ReadData(kParameters, u"ReservationKey"), DwordBytes(0x5A5A));
    // And the user-mode side reads the same hive.
    simreg::Hive hive(root_);
    simreg::Value value;
    ASSERT_EQ(hive.QueryValue(kParameters, u"reservationkey", &value), simreg::Status::Success);
    EXPECT_EQ(value.data, DwordBytes(0x5A5A));
}

TEST_F(RegistryTest, AWriteFromAnotherProcessIsSeenAtOnce) {
    // A second Hive over the same root plays the part of the other process. The kernel's next read
    // must see its write, so values may not be served from a copy that the kernel made earlier.
    simreg::Hive other(root_);
    ASSERT_EQ(other.SetValue(kParameters, u"Policy", REG_DWORD, DwordBytes(4)), simreg::Status::Success);
    EXPECT_EQ(ReadData(kParameters, u"Policy"), DwordBytes(4));
    // A value another process left unreadable is absent.
    std::ofstream(ParametersDir() / "@Policy") << "dword:nonsense\n";
    // The file exists but cannot be parsed. The query treats that like a missing value and
    // delivers the default 8, not a type mismatch; had the entry been required, there would be no
    // default to fall back on.
    ULONG place = kPoison, fallback = 8;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {NULL, kDirect, const_cast<PWSTR>(u"Policy"), &place, REG_DWORD, &fallback, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", table, NULL, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(place, 8u);
}

// An empty string brings back the default root, and setting a path replaces it again. No registry
// call is made while the default root is selected, so the test does not touch the keys there.
TEST_F(RegistryTest, TheMachineRootComesFromSetMachineRoot) {
    EXPECT_EQ(simk::MachineRoot(), root_);
    EXPECT_TRUE(fs::is_directory(ParametersDir()));
    simk::SetMachineRoot("");
    EXPECT_EQ(simk::MachineRoot(), simmachine::DefaultMachineRoot());
    simk::SetMachineRoot(root_);
    EXPECT_EQ(simk::MachineRoot(), root_);
}

// Eight threads write to the same key, each to a value of its own from ThreadA to ThreadH. The
// loop runs from 0 to kWrites inclusive, so the last number of thread t is t * 1000 + 25; ThreadC,
// with t = 2, must end at 2025. The factor 1000 keeps the threads' numbers apart, so a value mixed
// up between threads would show.
TEST_F(RegistryTest, ConcurrentWritersEachKeepTheirValues) {
    constexpr int kThreads = 8, kWrites = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value. A reference would follow the loop variable, which changes and
        // goes away while the threads run.
        threads.emplace_back([t] {
            const std::u16string name = u"Thread" + std::u16string(1, (char16_t)(u'A' + t));
            for (int i = 0; i <= kWrites; ++i) {
                ULONG value = (ULONG)(t * 1000 + i);
                EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OstrelDSM\\Parameters", name.c_str(),
                                                REG_DWORD, &value, 4),
                          STATUS_SUCCESS);
            }
        });
    }
    // Joined before the values are read, so the comparison sees the final state of each thread's
    // value.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::u16string name = u"Thread" + std::u16string(1, (char16_t)(u'A' + t));
        EXPECT_EQ(ReadData(kParameters, name.c_str()), DwordBytes((ULONG)(t * 1000 + kWrites)));
    }
}

// ---------------------------------------------------------------------------
// The verifier: the registry is for PASSIVE_LEVEL.
// A death test runs its fixture again in the child, which dies before its
// TearDown: this fixture names a machine root but creates nothing there, so
// the child leaves no directory behind.
class RegistryDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id goes into the name, so the child process of a death test gets a root of
        // its own instead of sharing its parent's.
        root_ =
            (fs::temp_directory_path() / ("ostrel-registry-death-" + std::to_string(::getpid()))).string();
        simk::SetMachineRoot(root_);
        simk::Start();
    }
    void TearDown() override {
        simk::Stop();
        EXPECT_EQ(simk::LeakReport(), "");
        simk::SetMachineRoot("");
        std::error_code ec;
        // Normally there is nothing to remove, and remove_all does not mind a path that does not
        // exist.
        fs::remove_all(root_, ec);
    }

    std::string root_;
};

TEST_F(RegistryDeathTest, ARegistryCallAtDispatchLevelStopsTheMachine) {
    // In this style the child runs the test binary anew up to the death statement instead of going
    // on from a bare fork, which makes it reliable when the process may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child alone, so the raised IRQL never reaches the parent, and the
    // three checks do not affect each other. The pattern is matched against what the child prints
    // to stderr and has to name the routine that was called, so dying for another reason does not
    // pass.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OstrelDSM"));
        },
        "VERIFIER.*RtlCheckRegistryKey");
    // WriteDword writes to a key that this fixture never created. The expected outcome is still
    // the verifier's stop and not a status for a missing key.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            WriteDword(u"Policy", 1);
        },
        "VERIFIER.*RtlWriteRegistryValue");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            HANDLE key;
            Open(kParameters, &key);
        },
        "VERIFIER.*ZwOpenKey");
}

// Reads one value while holding a spin lock.
void QueryUnderSpinLock() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Taking the lock raises the IRQL to DISPATCH_LEVEL. That alone makes the query below
    // forbidden, without a call to KeRaiseIrql.
    KeAcquireSpinLock(&lock, &old);
    ULONG place = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = kDirect;
    table[0].Name = const_cast<PWSTR>(u"x");
    table[0].EntryContext = &place;
    // In the death test the process is expected to end inside this call. The release after it
    // keeps the lock balanced if the call does return, in which case the test fails because
    // nothing died.
    RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"OstrelDSM", table, NULL, NULL);
    KeReleaseSpinLock(&lock, old);
}

TEST_F(RegistryDeathTest, ARegistryCallUnderASpinLockStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QueryUnderSpinLock(), "VERIFIER.*RtlQueryRegistryValues");
}

} // namespace

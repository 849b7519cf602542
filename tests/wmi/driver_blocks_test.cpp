// The driver's WMI blocks decoded into instances, with a double in place of
// the MPIO stand-in's control device: each record's fields, the retry with
// the length the module asks for, and how each failure is answered.
#include "wmi_fixture.h"

#include "wmi_internal.h"

#include <mpioctl.h>

#include <cstring>
#include <functional>

namespace {

using wmitest::Bstr;
using wmitest::Ptr;
using wmitest::Variant;
using wmitest::WmiTest;

// Negative as a signed value, so the status >= 0 checks in Call take it for a failure and copy no
// record.
constexpr int32_t kTooSmall = static_cast<int32_t>(0xC0000023);

// What the double gives for one query. The length field is read for kTooSmall alone; for another
// status the reply carries the size of data.
struct Answer {
    int32_t status = 0;
    std::vector<uint8_t> data; // the record; its length is the data length
    uint32_t length = 0;       // with kTooSmall: the length asked for
};

// Answers in the control device's place and records what it was asked. The default disks skip 1,
// so a test can tell a disk's number from its place in the list. Set answer before a query
// arrives: calling an empty std::function throws.
struct Double {
    std::vector<uint32_t> disks = {0, 2};
    bool failList = false;
    std::function<Answer(uint32_t disk, uint32_t guid, uint32_t size)> answer;
    std::vector<std::vector<uint32_t>> queries; // disk, GUID index, buffer size
};
// Call is installed as a plain function without a context argument, so it reaches the running
// test's double through this pointer.
Double* theDouble = nullptr;

// Returning false stands for a control call that failed as a whole. A block query that is refused
// returns true and carries its negative status inside the reply.
bool Call(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    Double& d = *theDouble;
    if (code == IOCTL_MPIO_LIST_DISKS) {
        if (d.failList || outSize < 8)
            return false;
        uint32_t header[2] = {static_cast<uint32_t>(d.disks.size()), 0};
        // The header gives the full count even when fewer numbers fit, so the caller can see that
        // the list was cut. With 102 disks and 264 bytes, room is min(64, 102) = 64 while the
        // header says 102.
        size_t room = std::min<size_t>((outSize - 8) / 4, d.disks.size());
        std::memcpy(out, header, 8);
        std::memcpy(static_cast<uint8_t*>(out) + 8, d.disks.data(), room * 4);
        *returned = static_cast<DWORD>(8 + room * 4);
        return true;
    }
    if (code != IOCTL_MPIO_QUERY_BLOCK || inSize != sizeof(MPIO_QUERY_BLOCK_IN))
        return false;
    MPIO_QUERY_BLOCK_IN q;
    std::memcpy(&q, in, sizeof q);
    d.queries.push_back({q.DiskNumber, q.GuidIndex, q.BufferSize});
    if (outSize < 8 + q.BufferSize)
        return false;
    Answer a = d.answer(q.DiskNumber, q.GuidIndex, q.BufferSize);
    uint32_t length = a.status == kTooSmall ? a.length : static_cast<uint32_t>(a.data.size());
    // A record that outgrows the buffer becomes kTooSmall with the length needed. PolicyV2(8) is
    // 16 + 64 * 8 = 528 bytes: a query with 256 gets kTooSmall and 528, and a second with 528 gets
    // the record.
    if (a.status >= 0 && a.data.size() > q.BufferSize) {
        a.status = kTooSmall; // the double keeps the module's rule
        length = static_cast<uint32_t>(a.data.size());
    }
    std::memcpy(out, &a.status, 4);
    std::memcpy(static_cast<uint8_t*>(out) + 4, &length, 4);
    *returned = 8;
    if (a.status >= 0) {
        std::memcpy(static_cast<uint8_t*>(out) + 8, a.data.data(), a.data.size());
        *returned += static_cast<DWORD>(a.data.size());
    }
    return true;
}

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    std::memcpy(b->data() + at, &v, 4);
}

// A version 2 policy record: path i has identifier i + 1, target port 10 + i,
// group 3, optimized when even.
std::vector<uint8_t> PolicyV2(uint32_t paths) {
    // A 16-byte header and 64 bytes a path, zeroed first so that bytes not set below read as 0.
    // Two paths make 144 bytes.
    std::vector<uint8_t> r(16 + 64 * paths, 0);
    Put32(&r, 0, 2);
    Put32(&r, 4, 7);
    Put32(&r, 8, paths);
    for (uint32_t i = 0; i < paths; ++i) {
        // Path 1 starts at 80. The optimized flag at +24 and the state at +36 have opposite
        // values, so a reader that swapped the two would fail the test.
        size_t e = 16 + 64 * i;
        Put32(&r, e, i + 1);
        Put32(&r, e + 20, 1);
        Put32(&r, e + 24, i % 2 == 0);
        Put32(&r, e + 36, i % 2);
        r[e + 45] = i % 2 == 0;
        r[e + 46] = 3;
        Put32(&r, e + 48, 10 + i);
    }
    return r;
}

class DriverBlocksTest : public WmiTest {
protected:
    void SetUp() override {
        WmiTest::SetUp();
        theDouble = &double_;
        ostrelwmi::SetMpioControlForTests(Call);
        ASSERT_EQ(Connect(u"root\\wmi", &services_), WBEM_S_NO_ERROR);
    }
    // Call is removed before the pointer it uses is cleared. services_ is released here because,
    // as a member, it would otherwise outlive the base class's TearDown.
    void TearDown() override {
        ostrelwmi::SetMpioControlForTests(nullptr);
        theDouble = nullptr;
        services_.reset();
        WmiTest::TearDown();
    }

    // Appends the instances of a class to out and returns what the query returned. The caller owns
    // the references and gives them back with ReleaseAll; when the query fails, out is left as it
    // was.
    HRESULT Instances(const char16_t* className, std::vector<IWbemClassObject*>* out) {
        std::u16string query = std::u16string(u"SELECT * FROM ") + className;
        Ptr<IEnumWbemClassObject> results;
        HRESULT hr = Query(services_.get(), query.c_str(), &results);
        if (FAILED(hr))
            return hr;
        for (;;) {
            IWbemClassObject* o = nullptr;
            ULONG n = 0;
            // The wait has no time limit, so an n of 0 does not come from a timeout and can end
            // the loop.
            results->Next(WBEM_INFINITE, 1, &o, &n);
            if (n == 0)
                return hr;
            out->push_back(o);
        }
    }

    // Reads an integer property and checks its variant type too. A VT_UI1 value fills just bVal,
    // so reading lVal there could pick up other bytes of the union.
    static long Long(IWbemClassObject* o, const char16_t* name, VARTYPE vt) {
        Variant v;
        EXPECT_EQ(o->Get(name, 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
        EXPECT_EQ(v.vt, vt) << ostrelwmi::ToUtf8(name);
        return vt == VT_UI1 ? v.bVal : v.lVal;
    }

    Double double_;
    Ptr<IWbemServices> services_;
};

TEST_F(DriverBlocksTest, PolicyRecordBecomesOneInstancePerDiskWithItsPathObjects) {
    double_.answer = [](uint32_t, uint32_t, uint32_t) { return Answer{0, PolicyV2(2), 0}; };
    std::vector<IWbemClassObject*> instances;
    ASSERT_EQ(Instances(u"DSM_QueryLBPolicy_V2", &instances), WBEM_S_NO_ERROR);
    ASSERT_EQ(instances.size(), 2u);
    Variant name;
    // The second instance is disk 2: its name carries the disk's number, not its index.
    instances[1]->Get(u"InstanceName", 0, &name, nullptr, nullptr);
    EXPECT_EQ(std::u16string(name.bstrVal), u"MPIO_Disk2_0");
    Variant active;
    instances[1]->Get(u"Active", 0, &active, nullptr, nullptr);
    EXPECT_EQ(active.boolVal, VARIANT_TRUE);
    EXPECT_EQ(Long(instances[0], u"Version", VT_I4), 2);
    EXPECT_EQ(Long(instances[0], u"LoadBalancePolicy", VT_I4), 7);
    EXPECT_EQ(Long(instances[0], u"DSMPathCount", VT_I4), 2);
    Variant paths;
    CIMTYPE type = 0;
    ASSERT_EQ(instances[0]->Get(u"DSM_Paths", 0, &paths, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_OBJECT | CIM_FLAG_ARRAY);
    ASSERT_EQ(paths.vt, VT_ARRAY | VT_UNKNOWN);
    LONG upper = -1;
    SafeArrayGetUBound(paths.parray, 1, &upper);
    ASSERT_EQ(upper, 1);
    for (LONG i = 0; i <= upper; ++i) {
        Ptr<IUnknown> unknown;
        ASSERT_EQ(SafeArrayGetElement(paths.parray, &i, &unknown), S_OK);
        Ptr<IWbemClassObject> path;
        ASSERT_EQ(unknown->QueryInterface(IID_IWbemClassObject, path.out()), S_OK);
        Variant id;
        path->Get(u"PathIdentifier", 0, &id, nullptr, nullptr);
        ASSERT_EQ(id.vt, VT_BSTR) << "uint64 as decimal text";
        EXPECT_EQ(std::u16string(id.bstrVal), i == 0 ? u"1" : u"2");
        EXPECT_EQ(Long(path.get(), u"OptimizedPath", VT_I4), i == 0 ? 1 : 0);
        EXPECT_EQ(Long(path.get(), u"TargetPortGroupState", VT_I4), i);
        EXPECT_EQ(Long(path.get(), u"TargetPortGroupPreferred", VT_UI1), i == 0 ? 1 : 0);
        EXPECT_EQ(Long(path.get(), u"TargetPortGroupIdentifier", VT_I4), 3);
        EXPECT_EQ(Long(path.get(), u"TargetPortIdentifier", VT_I4), 10 + i);
    }
    ostrelwmi::ReleaseAll(&instances);
    // GUID index 4, one query per disk: the record fit the first buffer.
    EXPECT_EQ(double_.queries, (std::vector<std::vector<uint32_t>>{{0, 4, 256}, {2, 4, 256}}));
}

TEST_F(DriverBlocksTest, EachClassAsksForItsOwnBlock) {
    struct Case {
        const char16_t* className;
        uint32_t guid;
    };
    for (const Case& c : {Case{u"DSM_LB_Operations", 0}, Case{u"DSM_QueryLBPolicy", 1},
                          Case{u"DSM_QuerySupportedLBPolicies", 2}, Case{u"DSM_QueryUniqueId", 3},
                          Case{u"DSM_QueryLBPolicy_V2", 4}, Case{u"DSM_QuerySupportedLBPolicies_V2", 5}}) {
        double_.queries.clear();
        double_.answer = [](uint32_t, uint32_t, uint32_t) {
            return Answer{0, std::vector<uint8_t>(24, 0), 0};
        };
        std::vector<IWbemClassObject*> instances;
        EXPECT_EQ(Instances(c.className, &instances), WBEM_S_NO_ERROR) << ostrelwmi::ToUtf8(c.className);
        EXPECT_EQ(instances.size(), 2u);
        ostrelwmi::ReleaseAll(&instances);
        ASSERT_EQ(double_.queries.size(), 2u);
        EXPECT_EQ(double_.queries[0][1], c.guid);
    }
}

struct FailureCase {
    const char* what;
    std::vector<Answer> answers; // in turn, for every query
    HRESULT expected;
    size_t queries; // made for the first disk
};

// Shown by its name in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

class DriverBlockFailureTest : public DriverBlocksTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DriverBlockFailureTest, AnswersAsTheTableSays) {
    const FailureCase& c = GetParam();
    double_.disks = {0};
    size_t next = 0;
    double_.answer = [&](uint32_t, uint32_t, uint32_t) {
        // The last answer repeats once the list is used up: one answer gives the indexes 0, 0, two
        // give 0, 1, 1. The list must not be empty, or size() - 1 would wrap.
        return c.answers[std::min(next++, c.answers.size() - 1)];
    };
    std::vector<IWbemClassObject*> instances;
    EXPECT_EQ(Instances(u"DSM_QueryLBPolicy_V2", &instances), c.expected) << c.what;
    ostrelwmi::ReleaseAll(&instances);
    EXPECT_EQ(double_.queries.size(), c.queries) << c.what;
}

// The 208 bytes of three paths are cut to 80.
std::vector<uint8_t> Truncated() {
    std::vector<uint8_t> r = PolicyV2(3);
    r.resize(16 + 64); // says three paths, holds one
    return r;
}

// The first query offers 256 bytes. A named length of 400 is longer and gets one more try; 100 is
// not, so the count of queries stays 1. The six-byte record ends inside the 16-byte header and the
// truncated one before its second path; both fail without a retry.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DriverBlockFailureTest,
    ::testing::Values(
        // A longer record is asked again, once, with the length the module named.
        FailureCase{"retried once", {Answer{0, PolicyV2(8), 0}}, WBEM_S_NO_ERROR, 2},
        FailureCase{
            "still too small", {Answer{kTooSmall, {}, 400}, Answer{kTooSmall, {}, 800}}, WBEM_E_FAILED, 2},
        FailureCase{"too small, no longer length", {Answer{kTooSmall, {}, 100}}, WBEM_E_FAILED, 1},
        FailureCase{
            "not supported", {Answer{static_cast<int32_t>(0xC00002DD), {}, 0}}, WBEM_E_NOT_SUPPORTED, 1},
        FailureCase{"unsuccessful", {Answer{static_cast<int32_t>(0xC0000001), {}, 0}}, WBEM_E_FAILED, 1},
        FailureCase{"guid not found", {Answer{static_cast<int32_t>(0xC0000295), {}, 0}}, WBEM_E_FAILED, 1},
        FailureCase{"record shorter than its paths", {Answer{0, Truncated(), 0}}, WBEM_E_FAILED, 1},
        FailureCase{
            "record shorter than its header", {Answer{0, std::vector<uint8_t>(6, 0), 0}}, WBEM_E_FAILED, 1}));

// The two default disks and 100 more give 102 instances, the last for disk 1000 + 99 = 1099.
TEST_F(DriverBlocksTest, ManyDisksAndAFailedListing) {
    for (uint32_t i = 0; i < 100; ++i)
        double_.disks.push_back(1000 + i);
    double_.answer = [](uint32_t, uint32_t, uint32_t) { return Answer{0, std::vector<uint8_t>(8, 1), 0}; };
    std::vector<IWbemClassObject*> instances;
    ASSERT_EQ(Instances(u"DSM_QueryUniqueId", &instances), WBEM_S_NO_ERROR);
    ASSERT_EQ(instances.size(), 102u);
    Variant name, id;
    instances[101]->Get(u"InstanceName", 0, &name, nullptr, nullptr);
    EXPECT_EQ(std::u16string(name.bstrVal), u"MPIO_Disk1099_0");
    instances[101]->Get(u"DsmUniqueId", 0, &id, nullptr, nullptr);
    // Eight bytes of 1 read as 0x0101010101010101, which is this number. It needs 57 bits, so a
    // detour through a double would change it.
    EXPECT_EQ(std::u16string(id.bstrVal), u"72340172838076673");
    ostrelwmi::ReleaseAll(&instances);

    double_.failList = true;
    // A listing that fails has to show as an error, not as a result without instances.
    EXPECT_EQ(Instances(u"DSM_QueryUniqueId", &instances), WBEM_E_FAILED);
}

} // namespace

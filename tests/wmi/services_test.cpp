// The locator, namespaces, WQL and the query enumerator, in process.
#include "wmi_fixture.h"

#include "wmi_internal.h"

namespace {

using wmitest::Bstr;
using wmitest::Ptr;
using wmitest::Variant;
using wmitest::WmiTest;

struct NamespaceCase {
    const char16_t* name;
    HRESULT expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in
// messages; without it a case would be printed as raw bytes. It has to stay in the namespace of
// NamespaceCase.
void PrintTo(const NamespaceCase& c, std::ostream* os) {
    *os << '"' << ostrelwmi::ToUtf8(c.name) << '"';
}

// Joins the COM setup and machine root of WmiTest with a parameter, so each case runs as its own
// test with a fresh SetUp and TearDown.
class NamespaceTest : public WmiTest, public ::testing::WithParamInterface<NamespaceCase> {};

TEST_P(NamespaceTest, ConnectServerKnowsTwoNamespaces) {
    Ptr<IWbemServices> services;
    EXPECT_EQ(Connect(GetParam().name, &services), GetParam().expected);
    EXPECT_EQ(services.get() != nullptr, SUCCEEDED(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Names, NamespaceTest,
                         ::testing::Values(NamespaceCase{u"root\\wmi", WBEM_S_NO_ERROR},
                                           NamespaceCase{u"root\\cimv2", WBEM_S_NO_ERROR},
                                           NamespaceCase{u"ROOT\\CIMV2", WBEM_S_NO_ERROR},
                                           NamespaceCase{u"\\\\.\\root\\wmi", WBEM_S_NO_ERROR},
                                           NamespaceCase{u"root/wmi", WBEM_S_NO_ERROR},
                                           NamespaceCase{u"root", WBEM_E_INVALID_NAMESPACE},
                                           NamespaceCase{u"root\\default", WBEM_E_INVALID_NAMESPACE},
                                           NamespaceCase{u"root\\wmi\\", WBEM_E_INVALID_NAMESPACE},
                                           NamespaceCase{u"\\\\server\\root\\wmi", WBEM_E_INVALID_NAMESPACE},
                                           NamespaceCase{u"", WBEM_E_INVALID_NAMESPACE}));

TEST_F(WmiTest, ConnectServerRefusesNullArguments) {
    Ptr<IWbemLocator> locator;
    ASSERT_EQ(
        CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.out()),
        S_OK);
    Ptr<IWbemServices> services;
    // Each call spoils one argument and keeps the other good: first the namespace is null, then
    // the out pointer.
    EXPECT_EQ(locator->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
              WBEM_E_INVALID_PARAMETER);
    Bstr name(u"root\\wmi");
    EXPECT_EQ(locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
}

TEST(WqlTest, ParsesSelectStarFromOneClassOnly) {
    struct Case {
        const char16_t* query;
        const char16_t* className; // nullptr: WBEM_E_INVALID_QUERY
    };
    // Keywords ignore case, and spaces, tabs and line breaks count alike. The star needs no space
    // round it, so SELECT*FROM X passes, but FROM must end before the class name, so FROMX does
    // not. A class name cannot start with a digit, and a WHERE clause or even a semicolon after it
    // makes the query invalid.
    const Case cases[] = {
        {u"SELECT * FROM Win32_OstrelPerf", u"Win32_OstrelPerf"},
        {u"select * from DSM_QueryLBPolicy_V2", u"DSM_QueryLBPolicy_V2"},
        {u"  SeLeCt\t*\nFrOm   X1  ", u"X1"},
        {u"SELECT*FROM X", u"X"},
        {u"SELECT Name FROM X", nullptr},
        {u"SELECT * FROM X WHERE Name = 1", nullptr},
        {u"SELECT * FROM", nullptr},
        {u"SELECT * X", nullptr},
        {u"SELECT * FROMX", nullptr},
        {u"SELECT * FROM X;", nullptr},
        {u"SELECT * FROM *", nullptr},
        {u"DELETE * FROM X", nullptr},
        {u"SELECT * FROM 1X", nullptr},
        {u"", nullptr},
    };
    for (const Case& c : cases) {
        std::u16string name;
        HRESULT hr = ostrelwmi::ParseWql(c.query, &name);
        std::string label(ostrelwmi::ToUtf8(c.query));
        // Decided before name is compared, because a null pointer must not reach the string
        // comparison.
        if (c.className == nullptr) {
            EXPECT_EQ(hr, WBEM_E_INVALID_QUERY) << label;
        } else {
            EXPECT_EQ(hr, WBEM_S_NO_ERROR) << label;
            EXPECT_EQ(name, c.className) << label;
        }
    }
}

TEST_F(WmiTest, ExecQueryAnswersEachKindOfBadQuery) {
    Ptr<IWbemServices> services;
    ASSERT_EQ(Connect(u"root\\wmi", &services), WBEM_S_NO_ERROR);
    struct Case {
        const char16_t* language;
        const char16_t* query;
        HRESULT expected;
    };
    // The codes tell the failures apart: unsupported query text, a language other than WQL, and a
    // well-formed query for a class the namespace does not have. The SQL row's text has a
    // supported form, so the refusal is about the language.
    const Case cases[] = {
        {u"WQL", u"SELECT Name FROM DSM_QueryLBPolicy", WBEM_E_INVALID_QUERY},
        {u"SQL", u"SELECT * FROM DSM_QueryLBPolicy", WBEM_E_INVALID_QUERY_TYPE},
        {u"WQL", u"SELECT * FROM No_Such_Class", WBEM_E_INVALID_CLASS},
        // A class of the other namespace is unknown here.
        {u"WQL", u"SELECT * FROM Win32_OstrelPerf", WBEM_E_INVALID_CLASS},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case starts from null; the check below then shows
        // that a failed query hands out no enumerator.
        Ptr<IEnumWbemClassObject> results;
        EXPECT_EQ(Query(services.get(), c.query, &results, c.language), c.expected)
            << ostrelwmi::ToUtf8(c.query);
        EXPECT_EQ(results.get(), nullptr);
    }
    Bstr wql(u"WQL");
    EXPECT_EQ(services->ExecQuery(wql, nullptr, 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiTest, GetObjectOfAClassNameGivesTheClassObject) {
    Ptr<IWbemServices> services;
    ASSERT_EQ(Connect(u"root\\wmi", &services), WBEM_S_NO_ERROR);
    Ptr<IWbemClassObject> cls;
    // Asked for in small letters, so the __CLASS value read below shows that the object carries
    // the defined spelling and not the caller's.
    Bstr name(u"dsm_querylbpolicy_v2");
    ASSERT_EQ(services->GetObject(name, 0, nullptr, &cls, nullptr), WBEM_S_NO_ERROR);
    Variant className;
    ASSERT_EQ(cls->Get(u"__CLASS", 0, &className, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(std::u16string(className.bstrVal), u"DSM_QueryLBPolicy_V2");
    CIMTYPE type = 0;
    // With a null value pointer, Get is asked for the type alone. DSM_Paths is an array of
    // embedded objects, hence the array flag or-ed into CIM_OBJECT.
    ASSERT_EQ(cls->Get(u"DSM_Paths", 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_OBJECT | CIM_FLAG_ARRAY);
    Ptr<IWbemClassObject> instance;
    EXPECT_EQ(cls->SpawnInstance(0, &instance), WBEM_S_NO_ERROR);

    Bstr missing(u"No_Such_Class");
    Ptr<IWbemClassObject> none;
    EXPECT_EQ(services->GetObject(missing, 0, nullptr, &none, nullptr), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(services->GetObject(nullptr, 0, nullptr, &none, nullptr), WBEM_E_INVALID_PARAMETER);
    // A path with a key names one instance; it is answered with WBEM_E_NOT_SUPPORTED, not as an
    // unknown class.
    Bstr path(u"DSM_QueryLBPolicy.InstanceName=\"MPIO_Disk0_0\"");
    EXPECT_EQ(services->GetObject(path, 0, nullptr, &none, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(services->OpenNamespace(name, 0, nullptr, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
}

// Without a machine the driver's blocks cannot be read: the query fails
// whole rather than answering no disks.
TEST_F(WmiTest, DriverBlocksWithoutAMachineFail) {
    Ptr<IWbemServices> services;
    ASSERT_EQ(Connect(u"root\\wmi", &services), WBEM_S_NO_ERROR);
    Ptr<IEnumWbemClassObject> results;
    // Query passes WBEM_FLAG_RETURN_IMMEDIATELY, yet the failure comes from ExecQuery itself and
    // not from a later Next.
    EXPECT_EQ(Query(services.get(), u"SELECT * FROM DSM_QueryLBPolicy_V2", &results), WBEM_E_FAILED);
}

// A class only embedded in others has no instances of its own.
TEST_F(WmiTest, EnumeratorIsForwardOnlyAndCountsWhatItGives) {
    Ptr<IWbemServices> services;
    ASSERT_EQ(Connect(u"root\\wmi", &services), WBEM_S_NO_ERROR);
    Ptr<IEnumWbemClassObject> results;
    ASSERT_EQ(Query(services.get(), u"SELECT * FROM DSM_Path_V2", &results), WBEM_S_NO_ERROR);
    IWbemClassObject* objects[2] = {};
    // Starts at 7 so that the 0 checked below must have been written by Next. WBEM_S_FALSE is a
    // success code for fewer objects than asked for, here 0 of 2.
    ULONG returned = 7;
    EXPECT_EQ(results->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_FALSE);
    EXPECT_EQ(returned, 0u);
    // WBEM_INFINITE is -1 and valid, but another negative timeout such as -5 is not. The count
    // pointer is required even when a single object is asked for.
    EXPECT_EQ(results->Next(-5, 1, objects, &returned), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(results->Next(0, 1, objects, nullptr), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(results->Reset(), WBEM_E_INVALID_OPERATION);
}

TEST(BuiltinTableTest, FindsClassesByNamespaceAndNameWithoutCase) {
    const ostrelwmi::BuiltinClass* cls = ostrelwmi::FindBuiltinClass(u"ROOT\\WMI", u"dsm_querylbpolicy_v2");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(std::u16string(cls->name), u"DSM_QueryLBPolicy_V2");
    EXPECT_EQ(ostrelwmi::FindBuiltinClass(u"root\\cimv2", u"DSM_QueryLBPolicy_V2"), nullptr);
    // Every embedded class a built-in property names is itself in the table.
    size_t count = 0;
    const ostrelwmi::BuiltinProvider* const* providers = ostrelwmi::BuiltinProviders(&count);
    // Without a provider the loops below would check nothing and the test would still pass.
    ASSERT_GE(count, 1u);
    for (size_t p = 0; p < count; ++p)
        for (size_t c = 0; c < providers[p]->classCount; ++c) {
            const ostrelwmi::BuiltinClass& k = providers[p]->classes[c];
            for (size_t i = 0; i < k.propertyCount; ++i) {
                if (k.properties[i].objectClass == nullptr)
                    continue;
                // Looked up in the namespace of the class that holds the property, so an embedded
                // class listed only under another namespace counts as missing.
                EXPECT_NE(ostrelwmi::FindBuiltinClass(k.nameSpace, k.properties[i].objectClass), nullptr)
                    << ostrelwmi::ToUtf8(k.properties[i].objectClass);
            }
        }
}

} // namespace

// Class definitions: the definition file, and the repository in the
// machine's registry (define, look up, undefine).
#include "wmi_fixture.h"

#include "wmi_internal.h"

namespace {

using ostrelwmi::ClassDef;
using wmitest::Bstr;
using wmitest::Ptr;
using wmitest::WmiTest;

// Both the parsing test and the registry test read this text. Changing it means changing the
// expected CLSID, the property checks and the byte count of the Properties value below.
constexpr char kPerf[] = "namespace root\\cimv2\n"
                         "class Win32_OstrelPerf provider={6B0E2D1C-52A4-4C71-9E3B-0F8A7D6C5B41} hiperf\n"
                         "  key string Name\n"
                         "  uint64 ReadCount\n"
                         "  uint8[] Wwn\n";

TEST(DefinitionTest, ReadsTheFileForm) {
    std::vector<ClassDef> classes;
    std::string error;
    ASSERT_EQ(ostrelwmi::ParseDefinitions(std::string("# a comment\n\n") + kPerf, &classes, &error),
              WBEM_S_NO_ERROR)
        << error;
    ASSERT_EQ(classes.size(), 1u);
    const ClassDef& c = classes[0];
    EXPECT_EQ(c.nameSpace, u"root\\cimv2");
    EXPECT_EQ(c.name, u"Win32_OstrelPerf");
    EXPECT_TRUE(c.hiPerf);
    // Holds the braces, 32 hex digits and 4 hyphens, 38 characters in all, and the terminating
    // null.
    char clsid[39];
    OstrelGuidToText(c.provider, clsid);
    EXPECT_STREQ(clsid, "{6B0E2D1C-52A4-4C71-9E3B-0F8A7D6C5B41}");
    ASSERT_EQ(c.properties.size(), 3u);
    EXPECT_EQ(c.properties[0].name, u"Name");
    EXPECT_EQ(c.properties[0].type, CIM_STRING);
    EXPECT_TRUE(c.properties[0].key);
    EXPECT_EQ(c.properties[1].type, CIM_UINT64);
    EXPECT_FALSE(c.properties[1].key);
    EXPECT_EQ(c.properties[2].type, CIM_UINT8 | CIM_FLAG_ARRAY);
}

TEST(DefinitionTest, RefusesWhatItDoesNotKnowNamingTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"class X\n  string Name\n", "line 1: a class before its namespace"},
        {"namespace root\\other\n", "line 1: unknown namespace"},
        {"namespace root\\wmi\nclass X provider={nope}\n", "line 2: provider is not a CLSID"},
        {"namespace root\\wmi\nclass X hiperf extra\n", "line 2: unknown word extra"},
        {"namespace root\\wmi\nclass X\n  real32 F\n", "line 3: unknown type real32"},
        {"namespace root\\wmi\nclass X\n  string\n", "line 3: a property is [key] TYPE NAME"},
        {"namespace root\\wmi\nclass X\n  string A\n  uint32 a\n", "line 4: property defined twice"},
        {"namespace root\\wmi\n  string A\n", "line 2: a property outside a class"},
        {"namespace root\\wmi\n", "line 0: no class"},
        {"namespace root\\wmi\nclass 9X\n", "line 2: a class needs a name"},
    };
    for (const Case& c : cases) {
        std::vector<ClassDef> classes;
        std::string error;
        EXPECT_EQ(ostrelwmi::ParseDefinitions(c.text, &classes, &error), WBEM_E_INVALID_SYNTAX) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_TRUE(classes.empty());
    }
}

TEST(DefinitionTest, TypeNamesGoBothWays) {
    // Naming the element type converts each entry to CIMTYPE; a deduced list would need all
    // entries to be of one type already.
    for (CIMTYPE t : std::initializer_list<CIMTYPE>{
             CIM_STRING, CIM_BOOLEAN, CIM_UINT8, CIM_UINT16, CIM_UINT32, CIM_SINT32, CIM_UINT64, CIM_SINT64,
             CIM_OBJECT, CIM_UINT8 | CIM_FLAG_ARRAY, CIM_OBJECT | CIM_FLAG_ARRAY}) {
        std::string name = ostrelwmi::CimTypeName(t);
        ASSERT_FALSE(name.empty()) << t;
        EXPECT_EQ(ostrelwmi::CimTypeFromName(name), t) << name;
    }
    EXPECT_EQ(ostrelwmi::CimTypeName(CIM_REAL64), "");
    EXPECT_EQ(ostrelwmi::CimTypeFromName("uint128"), CIM_ILLEGAL);
}

TEST_F(WmiTest, DefineWritesTheRegistryAndUndefineRemovesIt) {
    std::vector<ClassDef> classes;
    std::string error;
    ASSERT_EQ(ostrelwmi::ParseDefinitions(kPerf, &classes, &error), WBEM_S_NO_ERROR);
    ASSERT_EQ(ostrelwmi::DefineClass(classes[0]), WBEM_S_NO_ERROR);

    // The registry form.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wbem\\Repository\\root\\cimv2\\Win32_OstrelPerf",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    char text[128] = {};
    DWORD type = 0, size = sizeof text;
    // size goes in as the buffer's capacity and comes back as the byte count of the value, so it
    // has to be set again before each later query.
    ASSERT_EQ(RegQueryValueExA(key, "Provider", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(text, "{6B0E2D1C-52A4-4C71-9E3B-0F8A7D6C5B41}");
    DWORD hiPerf = 0;
    size = sizeof hiPerf;
    ASSERT_EQ(RegQueryValueExA(key, "HiPerf", nullptr, &type, reinterpret_cast<BYTE*>(&hiPerf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(hiPerf, 1u);
    size = sizeof text;
    ASSERT_EQ(RegQueryValueExA(key, "Properties", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // Built with an explicit length, since the list holds nulls that would end a plain C string.
    // Each property is name:type, with :key added for a key, and is closed by a null; one more
    // null ends the list: 16 + 17 + 12 + 1 = 46 bytes.
    EXPECT_EQ(std::string(text, size), std::string("Name:string:key\0ReadCount:uint64\0Wwn:uint8[]\0\0", 46));
    RegCloseKey(key);

    // Back as it was written, and as a class object of its namespace.
    ClassDef back;
    // Asked for in capitals but expected back in small letters: the namespace is matched without
    // case, and the result does not echo the caller's spelling.
    ASSERT_EQ(ostrelwmi::LookupClass(u"ROOT\\CIMV2", u"Win32_OstrelPerf", &back), WBEM_S_NO_ERROR);
    EXPECT_EQ(back.nameSpace, u"root\\cimv2");
    EXPECT_TRUE(back.hiPerf);
    EXPECT_TRUE(IsEqualGUID(back.provider, classes[0].provider));
    ASSERT_EQ(back.properties.size(), 3u);
    EXPECT_TRUE(back.properties[0].key);
    EXPECT_EQ(back.properties[2].type, CIM_UINT8 | CIM_FLAG_ARRAY);
    Ptr<IWbemServices> services;
    ASSERT_EQ(Connect(u"root\\cimv2", &services), WBEM_S_NO_ERROR);
    Bstr name(u"Win32_OstrelPerf");
    Ptr<IWbemClassObject> cls;
    EXPECT_EQ(services->GetObject(name, 0, nullptr, &cls, nullptr), WBEM_S_NO_ERROR);

    ASSERT_EQ(ostrelwmi::UndefineClass(u"root\\cimv2", u"Win32_OstrelPerf"), WBEM_S_NO_ERROR);
    EXPECT_EQ(ostrelwmi::LookupClass(u"root\\cimv2", u"Win32_OstrelPerf", &back), WBEM_E_INVALID_CLASS);
    // The connection was opened while the class existed and must still see that it is gone.
    // Passing &cls also releases the object obtained above, because Ptr resets itself before
    // giving its address.
    EXPECT_EQ(services->GetObject(name, 0, nullptr, &cls, nullptr), WBEM_E_INVALID_CLASS);
    // A known namespace without the class gives WBEM_E_NOT_FOUND here, where LookupClass says
    // WBEM_E_INVALID_CLASS; an unknown namespace has a code of its own.
    EXPECT_EQ(ostrelwmi::UndefineClass(u"root\\cimv2", u"Win32_OstrelPerf"), WBEM_E_NOT_FOUND);
    EXPECT_EQ(ostrelwmi::UndefineClass(u"root\\other", u"Win32_OstrelPerf"), WBEM_E_INVALID_NAMESPACE);
    ClassDef elsewhere = classes[0];
    elsewhere.nameSpace = u"root\\other";
    EXPECT_EQ(ostrelwmi::DefineClass(elsewhere), WBEM_E_INVALID_NAMESPACE);
}

// Defines one name twice, the second time with less. If the second were merged into the first,
// property A would survive and the count would be 2 instead of 1.
TEST_F(WmiTest, ADefinitionReplacesTheOldOneWhole) {
    ClassDef def;
    def.nameSpace = u"root\\wmi";
    def.name = u"Test_Class";
    def.hiPerf = true;
    def.properties = {{u"Name", CIM_STRING, true, u""}, {u"A", CIM_UINT32, false, u""}};
    ASSERT_EQ(ostrelwmi::DefineClass(def), WBEM_S_NO_ERROR);
    def.hiPerf = false;
    def.properties.pop_back();
    ASSERT_EQ(ostrelwmi::DefineClass(def), WBEM_S_NO_ERROR);
    ClassDef back;
    ASSERT_EQ(ostrelwmi::LookupClass(u"root\\wmi", u"Test_Class", &back), WBEM_S_NO_ERROR);
    EXPECT_FALSE(back.hiPerf);
    EXPECT_EQ(back.properties.size(), 1u);
}

} // namespace

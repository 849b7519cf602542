// Class and instance objects: Get and Put with WMI's VARIANTs per CIM type,
// property handles, and the byte-level reads and writes of IWbemObjectAccess.
#include "wmi_fixture.h"

#include "wmi_internal.h"

#include <cstring>

namespace {

using ostrelwmi::ClassDef;
using wmitest::Bstr;
using wmitest::Ptr;
using wmitest::Variant;

// The order and number of these properties are part of the tests.
// NamesAndEnumerationFollowClassOrder expects eleven names, Name first and Total at index 6, so a
// property added or moved here changes those numbers. Name is the only key, which is why the
// keys-only list there has one entry.
ClassDef AllTypes() {
    ClassDef def;
    def.nameSpace = u"root\\cimv2";
    def.name = u"Test_AllTypes";
    def.properties = {
        {u"Name", CIM_STRING, true, u""},
        {u"Flag", CIM_BOOLEAN, false, u""},
        {u"Byte", CIM_UINT8, false, u""},
        {u"Word", CIM_UINT16, false, u""},
        {u"Count", CIM_UINT32, false, u""},
        {u"Delta", CIM_SINT32, false, u""},
        {u"Total", CIM_UINT64, false, u""},
        {u"Offset", CIM_SINT64, false, u""},
        {u"Bytes", CIM_UINT8 | CIM_FLAG_ARRAY, false, u""},
        {u"Inner", CIM_OBJECT, false, u""},
        {u"Inners", CIM_OBJECT | CIM_FLAG_ARRAY, false, u""},
    };
    return def;
}

// The objects come straight from CreateClassObject and SpawnInstance, with no connection or query.
// access_ is a second interface on instance_, so a value written through one can be checked
// through the other.
class ObjectsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // object.
    void SetUp() override {
        ASSERT_EQ(ostrelwmi::CreateClassObject(AllTypes(), &classObject_), WBEM_S_NO_ERROR);
        ASSERT_EQ(classObject_->SpawnInstance(0, &instance_), WBEM_S_NO_ERROR);
        ASSERT_EQ(instance_->QueryInterface(IID_IWbemObjectAccess, access_.out()), S_OK);
    }
    Ptr<IWbemClassObject> classObject_;
    Ptr<IWbemClassObject> instance_;
    Ptr<IWbemObjectAccess> access_;
};

// The length comes from SysStringLen and not from a search for a zero, so a terminator wrongly
// stored as part of the value would show up in a comparison. The VARIANT must hold a BSTR, as vt
// is not checked here.
std::u16string Text(const VARIANT& v) {
    return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

// What Put takes for each CIM type and what Get gives back.
struct PutGet {
    // The test looks at putVt to choose between putNumber and putText, and at getVt to choose
    // between getNumber and getText. The member that is not chosen is left 0 or nullptr in the
    // cases below.
    const char16_t* property;
    VARTYPE putVt;
    int64_t putNumber;       // for integer VARIANTs
    const char16_t* putText; // for VT_BSTR
    CIMTYPE cimType;
    VARTYPE getVt;
    // Signed 64 bits, so that one field can hold 65535 as well as the -1 that a uint32 with all
    // bits set reads back as.
    int64_t getNumber;
    const char16_t* getText;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PutGet. Without it, a failing case would be printed as raw bytes.
void PrintTo(const PutGet& c, std::ostream* os) {
    *os << ostrelwmi::ToUtf8(c.property) << " from VT " << c.putVt;
}

class PutGetTest : public ObjectsTest, public ::testing::WithParamInterface<PutGet> {};

// Each case gets fresh objects from SetUp, so the two Count cases and the two Total cases do not
// see each other's values.
TEST_P(PutGetTest, GetGivesWmisVariantForTheCimType) {
    const PutGet& c = GetParam();
    Variant in;
    in.vt = c.putVt;
    // A VARIANT_BOOL that is true is -1 and not 1, hence the mapping. Other integers go in through
    // llVal, which fills all eight bytes of the union; on a little-endian machine the low bytes
    // are where bVal, lVal and ulVal are read, so 200 arrives as bVal 200 and -5 as lVal -5.
    if (c.putVt == VT_BSTR)
        in.bstrVal = SysAllocString(c.putText);
    else if (c.putVt == VT_BOOL)
        in.boolVal = c.putNumber != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    else
        in.llVal = c.putNumber;
    ASSERT_EQ(instance_->Put(c.property, 0, &in, 0), WBEM_S_NO_ERROR);
    Variant out;
    CIMTYPE type = 0;
    ASSERT_EQ(instance_->Get(c.property, 0, &out, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, c.cimType);
    // This has to be fatal: the switch reads the union member that getVt names, and with another
    // vt a number could be taken for a string pointer.
    ASSERT_EQ(out.vt, c.getVt);
    switch (c.getVt) {
    case VT_BSTR:
        EXPECT_EQ(Text(out), c.getText);
        break;
    case VT_BOOL:
        EXPECT_EQ(out.boolVal, c.getNumber != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        break;
    case VT_UI1:
        EXPECT_EQ(out.bVal, c.getNumber);
        break;
    default:
        // The cases that get here expect VT_I4. A uint16 of 65535 comes back as 65535, since a
        // LONG has room for it, where a signed 16-bit value would show -1.
        EXPECT_EQ(out.lVal, c.getNumber);
    }
}

// The first Total case is the largest uint64, too big for a signed 64-bit number, so a conversion
// by way of int64_t would fail it. The second shows that Put also takes a plain VT_I4 for a 64-bit
// property, while Get still answers with text.
INSTANTIATE_TEST_SUITE_P(
    CimTypes, PutGetTest,
    ::testing::Values(PutGet{u"Name", VT_BSTR, 0, u"disk 0", CIM_STRING, VT_BSTR, 0, u"disk 0"},
                      PutGet{u"Flag", VT_BOOL, 1, nullptr, CIM_BOOLEAN, VT_BOOL, 1, nullptr},
                      PutGet{u"Byte", VT_UI1, 200, nullptr, CIM_UINT8, VT_UI1, 200, nullptr},
                      PutGet{u"Word", VT_I4, 65535, nullptr, CIM_UINT16, VT_I4, 65535, nullptr},
                      PutGet{u"Count", VT_I4, 7, nullptr, CIM_UINT32, VT_I4, 7, nullptr},
                      // uint32 travels as VT_I4: the top bit reads back as a negative LONG.
                      PutGet{u"Count", VT_UI4, 0xFFFFFFFF, nullptr, CIM_UINT32, VT_I4, -1, nullptr},
                      PutGet{u"Delta", VT_I4, -5, nullptr, CIM_SINT32, VT_I4, -5, nullptr},
                      // 64-bit integers are decimal text both ways.
                      PutGet{u"Total", VT_BSTR, 0, u"18446744073709551615", CIM_UINT64, VT_BSTR, 0,
                             u"18446744073709551615"},
                      PutGet{u"Total", VT_I4, 42, nullptr, CIM_UINT64, VT_BSTR, 0, u"42"},
                      PutGet{u"Offset", VT_BSTR, 0, u"-9", CIM_SINT64, VT_BSTR, 0, u"-9"}));

// A property that was never set and one that was set to null look the same to Get: the call
// succeeds and the VARIANT is VT_NULL.
TEST_F(ObjectsTest, NoValueIsVtNullAndPutOfNullClearsOne) {
    Variant out;
    ASSERT_EQ(instance_->Get(u"Count", 0, &out, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(out.vt, VT_NULL);
    Variant v;
    v.vt = VT_I4;
    v.lVal = 3;
    ASSERT_EQ(instance_->Put(u"Count", 0, &v, 0), WBEM_S_NO_ERROR);
    Variant null;
    null.vt = VT_NULL;
    ASSERT_EQ(instance_->Put(u"Count", 0, &null, 0), WBEM_S_NO_ERROR);
    // A separate VARIANT, because out already holds VT_NULL from the first Get and would pass the
    // check even if this Get wrote nothing.
    Variant again;
    ASSERT_EQ(instance_->Get(u"Count", 0, &again, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(again.vt, VT_NULL);
}

TEST_F(ObjectsTest, ArraysAndEmbeddedObjectsKeepTheirVariants) {
    Variant bytes;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
        // The elements are 16, 32 and 48, all different, so the check of index 2 below finds 48
        // only if the order was kept.
        BYTE b = static_cast<BYTE>(16 * (i + 1));
        SafeArrayPutElement(bytes.parray, &i, &b);
    }
    ASSERT_EQ(instance_->Put(u"Bytes", 0, &bytes, 0), WBEM_S_NO_ERROR);
    Variant inner;
    inner.vt = VT_UNKNOWN;
    // The new object's reference goes directly into the VARIANT's IUnknown member. The cast works
    // because IWbemClassObject derives from IUnknown alone, so both pointers have the same value.
    ASSERT_EQ(classObject_->SpawnInstance(0, reinterpret_cast<IWbemClassObject**>(&inner.punkVal)), S_OK);
    ASSERT_EQ(instance_->Put(u"Inner", 0, &inner, 0), WBEM_S_NO_ERROR);

    Variant outBytes, outInner;
    CIMTYPE type = 0;
    ASSERT_EQ(instance_->Get(u"Bytes", 0, &outBytes, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_UINT8 | CIM_FLAG_ARRAY);
    ASSERT_EQ(outBytes.vt, VT_ARRAY | VT_UI1);
    EXPECT_NE(outBytes.parray, bytes.parray) << "Get hands out a copy";
    LONG i = 2;
    BYTE b = 0;
    ASSERT_EQ(SafeArrayGetElement(outBytes.parray, &i, &b), S_OK);
    EXPECT_EQ(b, 48);
    ASSERT_EQ(instance_->Get(u"Inner", 0, &outInner, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_OBJECT);
    ASSERT_EQ(outInner.vt, VT_UNKNOWN);
    // Unlike the array, an embedded object is not copied: Get returns the very pointer that Put
    // was given, so a change made through one is seen through the other.
    EXPECT_EQ(outInner.punkVal, inner.punkVal);

    // An array of the wrong element type, or a scalar for an array, is refused.
    Variant words;
    words.vt = VT_ARRAY | VT_I4;
    words.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    EXPECT_EQ(instance_->Put(u"Bytes", 0, &words, 0), WBEM_E_TYPE_MISMATCH);
    Variant scalar;
    // The scalar has the array's element type and is still refused; Put does not wrap it into an
    // array of one.
    scalar.vt = VT_UI1;
    EXPECT_EQ(instance_->Put(u"Bytes", 0, &scalar, 0), WBEM_E_TYPE_MISMATCH);
}

// Count is set to 9 first, and each refused call is followed by no other write, so the Get at the
// end shows whether any of them left a trace.
TEST_F(ObjectsTest, BadPutsAndGetsChangeNothing) {
    Variant v;
    v.vt = VT_I4;
    v.lVal = 9;
    ASSERT_EQ(instance_->Put(u"Count", 0, &v, 0), WBEM_S_NO_ERROR);
    Variant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"nine");
    EXPECT_EQ(instance_->Put(u"Count", 0, &text, 0), WBEM_E_TYPE_MISMATCH);
    // The VARIANT itself suits Count here. It is the explicit CIM type, CIM_STRING against the
    // property's uint32, that makes Put refuse; the other calls pass 0 and leave the type to the
    // property.
    EXPECT_EQ(instance_->Put(u"Count", 0, &v, CIM_STRING), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(instance_->Put(u"Name", 0, &v, 0), WBEM_E_TYPE_MISMATCH);
    // Put on an instance does not add a property that the class lacks.
    EXPECT_EQ(instance_->Put(u"Missing", 0, &v, 0), WBEM_E_NOT_FOUND);
    EXPECT_EQ(instance_->Put(nullptr, 0, &v, 0), WBEM_E_INVALID_PARAMETER);
    Variant out;
    EXPECT_EQ(instance_->Get(u"Missing", 0, &out, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(instance_->Get(nullptr, 0, &out, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    ASSERT_EQ(instance_->Get(u"count", 0, &out, nullptr, nullptr), WBEM_S_NO_ERROR) << "names without case";
    EXPECT_EQ(out.lVal, 9);
}

TEST_F(ObjectsTest, NamesAndEnumerationFollowClassOrder) {
    SAFEARRAY* names = nullptr;
    ASSERT_EQ(instance_->GetNames(nullptr, 0, nullptr, &names), WBEM_S_NO_ERROR);
    // SafeArrayGetUBound gives the last index, so the count is upper + 1. Starting from -1 makes a
    // call that sets nothing count as zero names.
    LONG upper = -1;
    SafeArrayGetUBound(names, 1, &upper);
    EXPECT_EQ(upper + 1, 11);
    LONG first = 0;
    BSTR name = nullptr;
    // SafeArrayGetElement makes a new copy of a BSTR, so name is freed on its own, apart from the
    // array.
    SafeArrayGetElement(names, &first, &name);
    EXPECT_EQ(std::u16string(name), u"Name");
    SysFreeString(name);
    SafeArrayDestroy(names);
    ASSERT_EQ(instance_->GetNames(nullptr, WBEM_FLAG_KEYS_ONLY, nullptr, &names), WBEM_S_NO_ERROR);
    SafeArrayGetUBound(names, 1, &upper);
    EXPECT_EQ(upper + 1, 1);
    SafeArrayDestroy(names);

    // Next needs BeginEnumeration first; without it the answer is WBEM_E_UNEXPECTED and not an
    // empty list.
    EXPECT_EQ(instance_->Next(0, nullptr, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
    ASSERT_EQ(instance_->BeginEnumeration(0), WBEM_S_NO_ERROR);
    std::vector<std::u16string> seen;
    for (;;) {
        BSTR property = nullptr;
        HRESULT hr = instance_->Next(0, &property, nullptr, nullptr, nullptr);
        if (hr == WBEM_S_NO_MORE_DATA)
            break;
        // Fatal, because an error code that is not WBEM_S_NO_MORE_DATA would otherwise keep this
        // loop running for ever.
        ASSERT_EQ(hr, WBEM_S_NO_ERROR);
        seen.emplace_back(property);
        SysFreeString(property);
    }
    ASSERT_EQ(seen.size(), 11u);
    // Counted from 0 in the order of AllTypes: Name, Flag, Byte, Word, Count, Delta, Total.
    EXPECT_EQ(seen[6], u"Total");
    EXPECT_EQ(instance_->EndEnumeration(), WBEM_S_NO_ERROR);
}

TEST_F(ObjectsTest, OnlyAClassSpawnsAndAnInstanceStartsWithTheClassValues) {
    Ptr<IWbemClassObject> other;
    EXPECT_EQ(instance_->SpawnInstance(0, &other), WBEM_E_INVALID_OPERATION);
    Variant cls;
    ASSERT_EQ(instance_->Get(u"__CLASS", 0, &cls, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Text(cls), u"Test_AllTypes");
    Ptr<IWbemClassObject> copy;
    // The clone has to be taken before the Put below, while Count has no value; only then does
    // VT_NULL in the clone prove that the two objects are separate.
    ASSERT_EQ(instance_->Clone(&copy), WBEM_S_NO_ERROR);
    Variant v;
    v.vt = VT_I4;
    v.lVal = 1;
    ASSERT_EQ(instance_->Put(u"Count", 0, &v, 0), WBEM_S_NO_ERROR);
    Variant out;
    copy->Get(u"Count", 0, &out, nullptr, nullptr);
    EXPECT_EQ(out.vt, VT_NULL) << "a clone is a copy, not a view";
}

// The arguments are good ones, an existing property and the object itself, so the answer comes
// from the method being unsupported and not from bad input.
TEST_F(ObjectsTest, MethodsNoProgramUsesSayNotSupported) {
    BSTR text = nullptr;
    EXPECT_EQ(instance_->GetObjectText(0, &text), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(instance_->CompareTo(0, instance_.get()), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(instance_->Delete(u"Count"), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(instance_->BeginMethodEnumeration(0), WBEM_E_NOT_SUPPORTED);
}

// Handles: one per property for the whole class.
TEST_F(ObjectsTest, HandlesAreTheSameForEveryObjectOfTheClass) {
    Ptr<IWbemClassObject> second;
    ASSERT_EQ(classObject_->SpawnInstance(0, &second), WBEM_S_NO_ERROR);
    Ptr<IWbemObjectAccess> secondAccess;
    ASSERT_EQ(second->QueryInterface(IID_IWbemObjectAccess, secondAccess.out()), S_OK);
    for (const char16_t* name : {u"Name", u"Count", u"Total", u"Byte"}) {
        // The two start values differ, so handles that were never written could not compare equal.
        long a = -1, b = -2;
        CIMTYPE type = 0;
        ASSERT_EQ(access_->GetPropertyHandle(name, &type, &a), WBEM_S_NO_ERROR);
        ASSERT_EQ(secondAccess->GetPropertyHandle(name, nullptr, &b), WBEM_S_NO_ERROR);
        EXPECT_EQ(a, b) << std::string(name, name + std::char_traits<char16_t>::length(name));
        BSTR back = nullptr;
        CIMTYPE backType = 0;
        // The way back needs the handle alone: name and type must both match what
        // GetPropertyHandle was asked for and returned. The caller owns the BSTR.
        ASSERT_EQ(access_->GetPropertyInfoByHandle(a, &back, &backType), WBEM_S_NO_ERROR);
        EXPECT_EQ(std::u16string(back), name);
        EXPECT_EQ(backType, type);
        SysFreeString(back);
    }
    long h = 0;
    EXPECT_EQ(access_->GetPropertyHandle(u"Missing", nullptr, &h), WBEM_E_NOT_FOUND);
    // Bytes exists, so the answer differs from that for a missing name: an array property has no
    // handle.
    EXPECT_EQ(access_->GetPropertyHandle(u"Bytes", nullptr, &h), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(access_->GetPropertyHandle(nullptr, nullptr, &h), WBEM_E_INVALID_PARAMETER);
}

TEST_F(ObjectsTest, QwordsAndDwordsByHandleMatchGet) {
    long total = 0, count = 0;
    ASSERT_EQ(access_->GetPropertyHandle(u"Total", nullptr, &total), WBEM_S_NO_ERROR);
    ASSERT_EQ(access_->GetPropertyHandle(u"Count", nullptr, &count), WBEM_S_NO_ERROR);
    // All eight bytes differ, so swapped halves or a cut to 32 bits would show. Get must then give
    // the same number in decimal, 1311768467463790320.
    ASSERT_EQ(access_->WriteQWORD(total, 0x123456789ABCDEF0ULL), WBEM_S_NO_ERROR);
    ASSERT_EQ(access_->WriteDWORD(count, 77), WBEM_S_NO_ERROR);
    unsigned long long q = 0;
    DWORD d = 0;
    ASSERT_EQ(access_->ReadQWORD(total, &q), WBEM_S_NO_ERROR);
    ASSERT_EQ(access_->ReadDWORD(count, &d), WBEM_S_NO_ERROR);
    EXPECT_EQ(q, 0x123456789ABCDEF0ULL);
    EXPECT_EQ(d, 77u);
    Variant v;
    ASSERT_EQ(instance_->Get(u"Total", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Text(v), u"1311768467463790320");

    // A handle of the wrong width, or one no property has, is refused.
    EXPECT_EQ(access_->ReadQWORD(count, &q), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(access_->WriteDWORD(total, 1), WBEM_E_TYPE_MISMATCH);
    // This moves the bits from 16 up by 50 and leaves the low bits as they were. The class has
    // only eleven properties, so the result belongs to none of them.
    EXPECT_EQ(access_->ReadQWORD(total + (50 << 16), &q), WBEM_E_INVALID_PARAMETER);
    // The first XOR takes CIM_UINT64 out of the handle's type bits and the second puts CIM_STRING
    // in. A handle whose type disagrees with its property counts as invalid, not as a type
    // mismatch.
    EXPECT_EQ(access_->ReadQWORD(total ^ CIM_UINT64 ^ CIM_STRING, &q), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(access_->ReadQWORD(-1, &q), WBEM_E_INVALID_PARAMETER);
    ASSERT_EQ(access_->ReadQWORD(total, &q), WBEM_S_NO_ERROR);
    EXPECT_EQ(q, 0x123456789ABCDEF0ULL) << "nothing changed";
}

TEST_F(ObjectsTest, StringsByHandleAreUtf16WithTheirZeroAndLengthsInBytes) {
    long name = 0;
    ASSERT_EQ(access_->GetPropertyHandle(u"Name", nullptr, &name), WBEM_S_NO_ERROR);
    const char16_t text[] = u"12";
    // sizeof text is 6: two characters and the zero, two bytes each. The zero is passed in but
    // does not become part of the value, as Get shows below with a text of two characters.
    ASSERT_EQ(access_->WritePropertyValue(name, sizeof text, reinterpret_cast<const BYTE*>(text)),
              WBEM_S_NO_ERROR);
    long bytes = 0;
    BYTE buffer[16];
    // The fill makes a write visible: after the read that is refused, the first byte must still be
    // 0xEE.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Short: the length needed, nothing written.
    EXPECT_EQ(access_->ReadPropertyValue(name, 5, &bytes, buffer), WBEM_E_BUFFER_TOO_SMALL);
    // The length is set even though the read failed, so a caller can ask once, make room for 6
    // bytes and ask again.
    EXPECT_EQ(bytes, 6);
    EXPECT_EQ(buffer[0], 0xEE);
    ASSERT_EQ(access_->ReadPropertyValue(name, sizeof buffer, &bytes, buffer), WBEM_S_NO_ERROR);
    EXPECT_EQ(bytes, 6);
    EXPECT_EQ(std::memcmp(buffer, text, 6), 0);
    Variant v;
    ASSERT_EQ(instance_->Get(u"Name", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Text(v), u"12");
    // An odd byte count is no UTF-16 text.
    EXPECT_EQ(access_->WritePropertyValue(name, 3, reinterpret_cast<const BYTE*>(text)),
              WBEM_E_INVALID_PARAMETER);

    // Integers by value: their own width only.
    long count = 0;
    ASSERT_EQ(access_->GetPropertyHandle(u"Count", nullptr, &count), WBEM_S_NO_ERROR);
    DWORD d = 0xA1B2C3D4;
    ASSERT_EQ(access_->WritePropertyValue(count, 4, reinterpret_cast<const BYTE*>(&d)), WBEM_S_NO_ERROR);
    // A wrong width for an integer is a type mismatch, whereas an odd length for a string is an
    // invalid parameter.
    EXPECT_EQ(access_->WritePropertyValue(count, 8, reinterpret_cast<const BYTE*>(&d)), WBEM_E_TYPE_MISMATCH);
    DWORD back = 0;
    ASSERT_EQ(access_->ReadPropertyValue(count, 4, &bytes, reinterpret_cast<BYTE*>(&back)), WBEM_S_NO_ERROR);
    EXPECT_EQ(back, d);
}

TEST_F(ObjectsTest, LockAndUnlockTakeNoFlags) {
    EXPECT_EQ(access_->Lock(0), WBEM_S_NO_ERROR);
    EXPECT_EQ(access_->Unlock(0), WBEM_S_NO_ERROR);
    // The flags must be 0. This call comes after the matched Lock and Unlock, so no lock is held
    // when it is made.
    EXPECT_EQ(access_->Lock(1), WBEM_E_INVALID_PARAMETER);
}

} // namespace

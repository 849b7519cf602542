// BSTR, VARIANT and SAFEARRAY: layouts, copies, conversions, and what each
// frees. The ASan build checks that nothing leaks or is freed twice.
#include "com_fixture.h"

#include <atomic>

namespace {

using comtest::Wide;

// Takes the length from the BSTR itself rather than looking for a terminator, so zeros inside the
// text are compared too.
std::u16string Text(BSTR text) {
    return std::u16string(text, SysStringLen(text));
}

// An object that counts its references and never deletes itself.
class CountedUnknown : public IUnknown {
public:
    // Hands out the object for IUnknown alone, with a reference added that the caller has to
    // release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!IsEqualGUID(iid, IID_IUnknown))
            return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    // Release only counts down, so a test can keep the object on its stack and read count after
    // the last outside reference is gone.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override { return --count; }
    // Starts at 1 for the test's own reference. A test that ends with 1 has shown that each
    // reference taken by a VARIANT or an array was given back.
    std::atomic<ULONG> count{1};
};

TEST(BstrTest, CarriesItsByteLengthBeforeAndAZeroAfter) {
    BSTR text = SysAllocString(u"abc");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(SysStringByteLen(text), 6u);
    uint32_t prefix = 0;
    // The four bytes before the first character hold the length in bytes, without the terminator:
    // 3 characters of 2 bytes give 6.
    std::memcpy(&prefix, reinterpret_cast<const uint8_t*>(text) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(text[3], 0);
    SysFreeString(text);

    // A zero inside counts; text from no source is zeros.
    const OLECHAR withZero[] = {u'a', 0, u'b'};
    text = SysAllocStringLen(withZero, 3);
    EXPECT_EQ(Text(text), std::u16string(withZero, 3));
    SysFreeString(text);
    text = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(Text(text), std::u16string(4, u'\0'));
    SysFreeString(text);

    // An odd byte length: one whole character, the byte length kept.
    text = SysAllocStringByteLen("xyz", 3);
    // The character count is the byte length halved and rounded down: 3 / 2 = 1.
    EXPECT_EQ(SysStringLen(text), 1u);
    EXPECT_EQ(SysStringByteLen(text), 3u);
    EXPECT_EQ(std::memcmp(text, "xyz", 3), 0);
    SysFreeString(text);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // 0x80000000 characters would take 0x100000000 bytes, one more than the 32-bit length prefix
    // can hold, so the allocation is refused.
    EXPECT_EQ(SysAllocStringLen(u"x", 0x80000000u), nullptr);
    SysFreeString(nullptr);
}

// The value follows eight bytes of type and reserved words. The layout is checked at compile time,
// the handling of vt at run time.
TEST(VariantTest, IsTwentyFourBytesWithTheValueAtEight) {
    static_assert(sizeof(VARIANT) == 24);
    static_assert(offsetof(VARIANT, lVal) == 8 && offsetof(VARIANT, bstrVal) == 8);
    VARIANT v;
    // Garbage first, so that VT_EMPTY can only come from VariantInit and not from memory that
    // happened to be zero.
    std::memset(&v, 0xAB, sizeof(v));
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    v.vt = 0x7F; // no such type
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

// Takes one kind of owned value after another through VariantCopy: an interface gains a reference,
// while a BSTR and an array are duplicated. Each side is then cleared on its own.
TEST(VariantTest, CopiesOwnTheirBstrArrayAndReference) {
    CountedUnknown unknown;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_UNKNOWN;
    source.punkVal = &unknown;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(unknown.count.load(), 2u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(unknown.count.load(), 1u);

    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(u"text");
    // The destination's old BSTR is freed by the copy.
    copy.vt = VT_BSTR;
    // The copy was cleared above, so setting its members by hand loses nothing. This BSTR is then
    // owned by copy alone, and a VariantCopy that failed to free it would show as a leak.
    copy.bstrVal = SysAllocString(u"old");
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_NE(copy.bstrVal, source.bstrVal);
    EXPECT_EQ(Text(copy.bstrVal), u"text");
    VariantClear(&copy);

    // Frees the BSTR before the members are overwritten by hand, since plain assignment to a
    // VARIANT releases nothing.
    VariantClear(&source);
    source.vt = VT_ARRAY | VT_BSTR;
    source.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG index = 1;
    BSTR kept = SysAllocString(u"kept");
    ASSERT_EQ(SafeArrayPutElement(source.parray, &index, kept), S_OK);
    // The array took its own copy of the text, so the local BSTR is freed before the array is
    // copied.
    SysFreeString(kept);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    // Different array pointers alone would not prove a deep copy, so the element is read back from
    // the copy as well.
    EXPECT_NE(copy.parray, source.parray);
    BSTR element = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
    EXPECT_EQ(Text(element), u"kept");
    SysFreeString(element);
    VariantClear(&copy);
    VariantClear(&source);
}

// One row of the conversion table: Make builds the source from vt and value, flags go to the
// conversion call, and text is the expected result.
struct ToTextCase {
    const char* name;
    VARTYPE vt;
    int64_t value; // put in the member of vt
    USHORT flags;
    const char* text;
};

// Sets vt and the one member that goes with it. VT_BSTR ignores value and allocates "same", which
// the caller must clear. Types without a case, such as VT_NULL and VT_EMPTY, carry no value here.
VARIANT Make(VARTYPE vt, int64_t value = 0) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
    case VT_UI1:
        v.bVal = static_cast<BYTE>(value);
        break;
    case VT_I2:
        v.iVal = static_cast<SHORT>(value);
        break;
    case VT_BOOL:
        // VARIANT_TRUE is -1, not 1, which is why the BoolNumeric row expects "-1".
        v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_I4:
        v.lVal = static_cast<LONG>(value);
        break;
    case VT_UI4:
        v.ulVal = static_cast<ULONG>(value);
        break;
    // A signed value carries both types: -1 has all 64 bits set and reads as 18446744073709551615
    // through VT_UI8.
    case VT_I8:
    case VT_UI8: // the same bits
        v.llVal = value;
        break;
    case VT_BSTR:
        v.bstrVal = SysAllocString(u"same");
        break;
    default:
        break;
    }
    return v;
}

// GoogleTest finds this by the row's type and prints the name in failures instead of the raw
// bytes.
void PrintTo(const ToTextCase& row, std::ostream* out) {
    *out << row.name;
}

class ChangeTypeToBstrTest : public ::testing::TestWithParam<ToTextCase> {};

// Converts each row twice, first into a separate VARIANT and then onto the source itself. The
// first pass must leave the source intact, or the second would have nothing to convert.
TEST_P(ChangeTypeToBstrTest, GivesTheText) {
    const ToTextCase& c = GetParam();
    VARIANT source = Make(c.vt, c.value);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(VariantChangeType(&result, &source, c.flags, VT_BSTR), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Text(result.bstrVal), Wide(c.text));
    VariantClear(&result);
    // In place, the source's value replaced.
    ASSERT_EQ(VariantChangeTypeEx(&source, &source, 0x0409, c.flags, VT_BSTR), S_OK);
    // Source and destination were the same VARIANT, so the implementation has to finish reading
    // the old value before it replaces it. The Bstr row has an old string to free as well.
    EXPECT_EQ(Text(source.bstrVal), Wide(c.text));
    VariantClear(&source);
}

// The rows sit at the edges where a wrong width or sign would show: 4000000000 is beyond a signed
// 32-bit value, and INT64_MIN has no positive counterpart to negate.
INSTANTIATE_TEST_SUITE_P(
    Values, ChangeTypeToBstrTest,
    ::testing::Values(ToTextCase{"UI1", VT_UI1, 16, 0, "16"},
                      ToTextCase{"BoolAlphaTrue", VT_BOOL, 1, VARIANT_ALPHABOOL, "True"},
                      ToTextCase{"BoolAlphaFalse", VT_BOOL, 0, VARIANT_ALPHABOOL, "False"},
                      ToTextCase{"BoolNumeric", VT_BOOL, 1, 0, "-1"},
                      ToTextCase{"I2", VT_I2, -32768, 0, "-32768"}, ToTextCase{"I4", VT_I4, -5, 0, "-5"},
                      ToTextCase{"UI4", VT_UI4, 4000000000, 0, "4000000000"},
                      ToTextCase{"I8", VT_I8, INT64_MIN, 0, "-9223372036854775808"},
                      ToTextCase{"UI8", VT_UI8, -1, 0, "18446744073709551615"},
                      ToTextCase{"Empty", VT_EMPTY, 0, 0, ""}, ToTextCase{"Bstr", VT_BSTR, 0, 0, "same"}),
    [](const ::testing::TestParamInfo<ToTextCase>& row) { return std::string(row.param.name); });

// The destination starts as a VT_I4 of 7 and is used for both mismatches, so a refusal that
// cleared or half wrote it would be seen.
TEST(ChangeTypeRefusals, OtherConversionsAreMismatchesAndChangeNothing) {
    VARIANT source = Make(VT_NULL);
    VARIANT result = Make(VT_I4);
    result.lVal = 7;
    EXPECT_EQ(VariantChangeType(&result, &source, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    // Plain assignment is enough here because the VT_NULL it replaces owns nothing.
    source = Make(VT_I4);
    // The value is 0, which would fit a byte, so the refusal rests on the pair of types and not on
    // the range.
    EXPECT_EQ(VariantChangeType(&result, &source, 0, VT_UI1), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);
    source.vt = 0x7F;
    EXPECT_EQ(VariantChangeType(&result, &source, 0, VT_BSTR), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(nullptr, &source, 0, VT_BSTR), E_INVALIDARG);
}

// Fills a 2 by 3 array through its indexes and then reads the raw memory, which ties the index
// order of the calls to the order of storage.
TEST(SafeArrayTest, TwoDimensionsKeepTheirBoundsAndTheLastIndexMovesFastest) {
    // Each bound is an element count followed by a lower bound, so {3, -1} runs from -1 to -1 + 3
    // - 1 = 1.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}}; // first dimension 1..2, second -1..1
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
    VARTYPE vt = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    LONG low = 0, high = 0;
    ASSERT_EQ(SafeArrayGetLBound(psa, 1, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 1, &high), S_OK);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 2);
    ASSERT_EQ(SafeArrayGetLBound(psa, 2, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 2, &high), S_OK);
    EXPECT_EQ(low, -1);
    EXPECT_EQ(high, 1);
    // Dimensions are numbered from 1, so with two of them both 0 and 3 are out of range.
    EXPECT_EQ(SafeArrayGetLBound(psa, 0, &low), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 3, &high), DISP_E_BADINDEX);

    // Element (first, second) holds 10 * first + second.
    for (LONG first = 1; first <= 2; ++first) {
        for (LONG second = -1; second <= 1; ++second) {
            LONG indexes[2] = {second, first}; // the last dimension first
            LONG value = 10 * first + second;
            ASSERT_EQ(SafeArrayPutElement(psa, indexes, &value), S_OK);
        }
    }
    LONG* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
    // With first = 1 the values are 10 - 1, 10 and 10 + 1, and with first = 2 they are 19, 20 and
    // 21. They lie in that order because second varies fastest in memory.
    EXPECT_EQ(std::vector<LONG>(data, data + 6), (std::vector<LONG>{9, 10, 11, 19, 20, 21}));
    // SafeArrayAccessData holds a lock until its matching SafeArrayUnaccessData, and a locked
    // array cannot be destroyed. The refused call leaves the array whole for the checks below.
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);

    // Read last dimension first, this asks for second = 2, above its upper bound of 1. The same
    // two numbers swapped, further down, are second = 1 and first = 2, which holds 21.
    LONG outside[2] = {2, 1};
    LONG value = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, outside, &value), DISP_E_BADINDEX);
    LONG inside[2] = {1, 2};
    ASSERT_EQ(SafeArrayGetElement(psa, inside, &value), S_OK);
    EXPECT_EQ(value, 21);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

// Both directions copy: the caller keeps and frees the BSTR it puts in, and also owns the one it
// gets out.
TEST(SafeArrayTest, BstrElementsAreCopiedInAndOutAndFreedWithTheArray) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(psa, nullptr);
    BSTR mine = SysAllocString(u"mine");
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &index, mine), S_OK);
    SysFreeString(mine); // the array kept a copy
    BSTR second = SysAllocString(u"second");
    ASSERT_EQ(SafeArrayPutElement(psa, &index, second), S_OK); // replaces, freeing the first copy
    SysFreeString(second);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &index, &out), S_OK);
    EXPECT_EQ(Text(out), u"second");
    SysFreeString(out);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
    ASSERT_EQ(SafeArrayGetElement(copy, &index, &out), S_OK);
    EXPECT_EQ(Text(out), u"second");
    SysFreeString(out);
    // The copy goes first and the source after it. Had they shared an element, the second destroy
    // would free it twice.
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// The count tells who holds the object: 1 for the test, 2 once the array has it, 3 with the
// pointer read back, 2 after Release and 1 when the array is gone.
TEST(SafeArrayTest, InterfaceElementsAreHeldByTheArray) {
    CountedUnknown unknown;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &index, &unknown), S_OK);
    EXPECT_EQ(unknown.count.load(), 2u);
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &index, &out), S_OK);
    EXPECT_EQ(out, &unknown);
    EXPECT_EQ(unknown.count.load(), 3u);
    out->Release();
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(unknown.count.load(), 1u);
}

struct ElementCase {
    VARTYPE vt;
    UINT size; // 0: not an element type here
};

void PrintTo(const ElementCase& row, std::ostream* out) {
    *out << "vt " << row.vt << ", size " << row.size;
}

class SafeArrayElementTest : public ::testing::TestWithParam<ElementCase> {};

// A refused type must yield no array at all. An accepted one must report the expected element size
// and, being a vector, a single dimension.
TEST_P(SafeArrayElementTest, HasItsSizeOrIsRefused) {
    const ElementCase& c = GetParam();
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 3);
    if (c.size == 0) {
        EXPECT_EQ(psa, nullptr);
        return;
    }
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(psa), c.size);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// BSTR and interface elements are stored as pointers, hence 8 bytes, while VARIANT elements lie in
// the array whole at 24.
INSTANTIATE_TEST_SUITE_P(Types, SafeArrayElementTest,
                         ::testing::Values(ElementCase{VT_UI1, 1}, ElementCase{VT_I2, 2},
                                           ElementCase{VT_BOOL, 2}, ElementCase{VT_I4, 4},
                                           ElementCase{VT_UI4, 4}, ElementCase{VT_I8, 8},
                                           ElementCase{VT_UI8, 8}, ElementCase{VT_BSTR, 8},
                                           ElementCase{VT_UNKNOWN, 8}, ElementCase{VT_VARIANT, 24},
                                           ElementCase{VT_DISPATCH, 0}, ElementCase{VT_DECIMAL, 0},
                                           ElementCase{VT_EMPTY, 0}));

TEST(SafeArrayTest, RefusesWhatCannotBeMade) {
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, nullptr), nullptr);
    // 0x10000 * 0x10000 is 2^32 elements, a count that wraps to 0 in 32 bits, so the size has to
    // be worked out in a wider type to be refused.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}}; // 16 GB of VT_I4
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, huge), nullptr);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
    // A vector of no elements is valid. Its upper bound is 5 + 0 - 1 = 4, below the lower one, so
    // even index 5 is out of range.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 5, 0);
    ASSERT_NE(empty, nullptr);
    LONG low = 0, high = 0;
    SafeArrayGetLBound(empty, 1, &low);
    SafeArrayGetUBound(empty, 1, &high);
    EXPECT_EQ(low, 5);
    EXPECT_EQ(high, 4);
    LONG index = 5, value = 0;
    EXPECT_EQ(SafeArrayGetElement(empty, &index, &value), DISP_E_BADINDEX);
    SafeArrayDestroy(empty);
}

// Ownership nests here: the holder owns the array, the array owns its VARIANT elements, and the
// element at index 1 owns a BSTR.
TEST(SafeArrayTest, VariantElementsAndArraysInVariantsAreClearedWhole) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT item;
    VariantInit(&item);
    item.vt = VT_BSTR;
    item.bstrVal = SysAllocString(u"inner");
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(psa, &index, &item), S_OK);
    VariantClear(&item);
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_VARIANT;
    // The holder takes over psa itself, not a copy, so from here the array is freed through the
    // holder and must not be destroyed separately.
    holder.parray = psa;
    VARIANT out;
    // out was never initialized, so the call has to write it without clearing what was there. The
    // VARIANT it gives is a copy that the test clears itself.
    ASSERT_EQ(SafeArrayGetElement(psa, &index, &out), S_OK);
    EXPECT_EQ(Text(out.bstrVal), u"inner");
    VariantClear(&out);
    EXPECT_EQ(VariantClear(&holder), S_OK); // the array, and the BSTR in it
    EXPECT_EQ(holder.vt, VT_EMPTY);
}

} // namespace

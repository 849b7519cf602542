// BSTR, VARIANT and SAFEARRAY. Memory is the C heap's; a BSTR and an array
// descriptor carry a prefix before the pointer handed out (the length of a
// BSTR, the element type of an array), as on Windows.
#include <oleauto.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// BSTR
// ---------------------------------------------------------------------------

// The largest string: its length in bytes must fit the 32-bit prefix.
constexpr UINT kMaxBstrBytes = 0x7FFFFFF0u;

// The block is a 4-byte length, the data and three zero bytes, and the pointer returned is 4 bytes
// into it. Three characters make 6 bytes of data and a block of 13. Null data gives a zeroed
// string of the asked length.
BSTR AllocBytes(const void* data, UINT bytes) {
    if (bytes > kMaxBstrBytes)
        return nullptr;
    // Prefix, text, and a zero OLECHAR (two zero bytes: an odd length still ends in one).
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR) + 1));
    if (block == nullptr)
        return nullptr;
    const uint32_t length = bytes;
    std::memcpy(block, &length, sizeof(length));
    uint8_t* text = block + sizeof(uint32_t);
    if (data != nullptr)
        std::memcpy(text, data, bytes);
    else
        std::memset(text, 0, bytes);
    // The third zero byte is for odd lengths: with 5 bytes, byte 5 completes the last OLECHAR and
    // bytes 6 and 7 form the terminator.
    std::memset(text + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

// The count is in bytes, without the terminator. The pointer must not be null and must come from
// AllocBytes, as the 4 bytes before it are read.
uint32_t ByteLength(BSTR text) {
    uint32_t length = 0;
    std::memcpy(&length, reinterpret_cast<const uint8_t*>(text) - sizeof(uint32_t), sizeof(length));
    return length;
}

BSTR CopyBstr(BSTR text) {
    // Copying by the stored length keeps embedded zeros and odd byte counts, which a search for
    // the terminator would lose.
    return AllocBytes(text, ByteLength(text));
}

// Each char is widened by a cast, which suits the ASCII that ToBstr makes. Text past 63 characters
// would be cut, but the buffer of ToBstr holds at most 31.
BSTR BstrFromAscii(const char* text) {
    OLECHAR wide[64];
    UINT length = 0;
    for (; text[length] != '\0' && length < 63; ++length)
        wide[length] = static_cast<OLECHAR>(text[length]);
    return SysAllocStringLen(wide, length);
}

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

// The size of one element of a type an array or a VARIANT holds; 0 for a type
// not kept here.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_UNKNOWN:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    // VT_DISPATCH, for one, ends here: NewArray then makes no array of it, and VariantClear and
    // VariantCopy answer DISP_E_BADVARTYPE for a VARIANT that holds it.
    default:
        return 0;
    }
}

// What a VARIANT may hold: a plain type, an array of an element type, or a
// reference to either.
bool IsValidVariantType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    // Any flag besides array and by-reference, such as VT_VECTOR, makes the type invalid.
    if ((vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) != 0)
        return false;
    if ((vt & VT_ARRAY) != 0)
        return ElementSize(base) != 0;
    // These two have no value a reference could point to.
    if (base == VT_EMPTY || base == VT_NULL)
        return (vt & VT_BYREF) == 0;
    // A VARIANT holds another one only by reference; as an array element it was accepted above.
    if (base == VT_VARIANT)
        return (vt & VT_BYREF) != 0;
    return ElementSize(base) != 0;
}

// ---------------------------------------------------------------------------
// SAFEARRAY
// ---------------------------------------------------------------------------

// The descriptor's block: a prefix whose last 4 bytes hold the element type,
// then the descriptor with its bounds.
constexpr size_t kArrayPrefix = 16;

// SAFEARRAY already has room for one bound, so 3 dimensions add two. dims must be at least 1, or
// the subtraction wraps; NewArray checks that first.
size_t DescriptorSize(UINT dims) {
    return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
}

// The product fits a ULONG because NewArray has limited the size of the data. One dimension
// without elements makes the whole count 0.
ULONG ElementCount(const SAFEARRAY* psa) {
    uint64_t count = 1;
    for (USHORT i = 0; i < psa->cDims; ++i)
        count *= psa->rgsabound[i].cElements;
    return static_cast<ULONG>(count);
}

// Reads the 4 bytes just before the descriptor, so psa must be one that NewArray made.
VARTYPE StoredType(const SAFEARRAY* psa) {
    DWORD vt = 0;
    std::memcpy(&vt, reinterpret_cast<const uint8_t*>(psa) - sizeof(DWORD), sizeof(vt));
    return static_cast<VARTYPE>(vt);
}

// A descriptor and zeroed data for `dims` bounds given first dimension first
// (kept reversed, as the descriptor keeps them).
SAFEARRAY* NewArray(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    const ULONG size = ElementSize(vt);
    if (size == 0 || dims == 0 || dims > 0xFFFF || bounds == nullptr)
        return nullptr;
    uint64_t count = 1;
    for (UINT i = 0; i < dims; ++i) {
        count *= bounds[i].cElements;
        // Testing after each dimension keeps the 64-bit product from wrapping at the next one. For
        // VT_I4, 1000 by 1000 is 4,000,000 bytes and passes; a third 1000 makes 4,000,000,000 and
        // is refused.
        if (count * size > 0x7FFFFFFFu)
            return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::calloc(1, kArrayPrefix + DescriptorSize(dims)));
    if (block == nullptr)
        return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kArrayPrefix);
    const DWORD storedType = vt;
    // The type lands in bytes 12 to 15 of the prefix, where StoredType looks for it.
    std::memcpy(block + kArrayPrefix - sizeof(DWORD), &storedType, sizeof(storedType));
    psa->cDims = static_cast<USHORT>(dims);
    psa->cbElements = size;
    psa->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR)
        psa->fFeatures |= FADF_BSTR;
    else if (vt == VT_UNKNOWN)
        psa->fFeatures |= FADF_UNKNOWN;
    else if (vt == VT_VARIANT)
        psa->fFeatures |= FADF_VARIANT;
    // Bounds of 2 and 3 elements are stored as 3 and 2, so the last dimension is at rgsabound[0].
    for (UINT i = 0; i < dims; ++i)
        psa->rgsabound[dims - 1 - i] = bounds[i];
    // One byte at least, so that an empty array still has data to access.
    psa->pvData = std::calloc(count == 0 ? 1 : count, size);
    if (psa->pvData == nullptr) {
        std::free(block);
        return nullptr;
    }
    return psa;
}

// The element at the indexes (rgIndices[i] for rgsabound[i]), or null with
// the error in *hr.
uint8_t* ElementAt(SAFEARRAY* psa, const LONG* indexes, HRESULT* hr) {
    // The dimension at rgsabound[0] varies fastest in memory. With stored bounds of 3 and 2
    // elements starting at 0, the indexes 2 and 1 give cell 2 + 1 * 3 = 5.
    uint64_t cell = 0;
    uint64_t stride = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const SAFEARRAYBOUND& bound = psa->rgsabound[i];
        // The subtraction is done in 64 bits because it can leave the 32-bit range: index
        // 2147483647 with lower bound -1 is offset 2147483648.
        const int64_t offset = static_cast<int64_t>(indexes[i]) - bound.lLbound;
        // A dimension without elements refuses every index here, so the spare byte of an empty
        // array is never handed out as an element.
        if (offset < 0 || offset >= static_cast<int64_t>(bound.cElements)) {
            *hr = DISP_E_BADINDEX;
            return nullptr;
        }
        cell += static_cast<uint64_t>(offset) * stride;
        stride *= bound.cElements;
    }
    return static_cast<uint8_t*>(psa->pvData) + cell * psa->cbElements;
}

// Frees what one element of type vt owns.
void ClearElement(VARTYPE vt, uint8_t* element) {
    if (vt == VT_BSTR) {
        BSTR text = nullptr;
        std::memcpy(&text, element, sizeof(text));
        SysFreeString(text);
    } else if (vt == VT_UNKNOWN) {
        IUnknown* unknown = nullptr;
        std::memcpy(&unknown, element, sizeof(unknown));
        if (unknown != nullptr)
            unknown->Release();
    } else if (vt == VT_VARIANT) {
        VariantClear(reinterpret_cast<VARIANT*>(element));
    }
}

// Frees what the elements own, leaving them zero.
void ClearElements(SAFEARRAY* psa) {
    const VARTYPE vt = StoredType(psa);
    const ULONG count = ElementCount(psa);
    for (ULONG i = 0; i < count; ++i)
        ClearElement(vt, static_cast<uint8_t*>(psa->pvData) + static_cast<size_t>(i) * psa->cbElements);
    // Zeroed cells hold null pointers and VT_EMPTY, so clearing the array again would free nothing
    // twice.
    std::memset(psa->pvData, 0, static_cast<size_t>(count) * psa->cbElements);
}

// Copies one element of type vt from `from` (as stored) to `to` (uninitialized).
HRESULT CopyElement(VARTYPE vt, const uint8_t* from, uint8_t* to, ULONG size) {
    if (vt == VT_BSTR) {
        BSTR text = nullptr;
        std::memcpy(&text, from, sizeof(text));
        BSTR copy = nullptr;
        // A null BSTR is copied as null; only a null result from a real string is an error.
        if (text != nullptr && (copy = CopyBstr(text)) == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(to, &copy, sizeof(copy));
        return S_OK;
    }
    if (vt == VT_UNKNOWN) {
        IUnknown* unknown = nullptr;
        std::memcpy(&unknown, from, sizeof(unknown));
        if (unknown != nullptr)
            unknown->AddRef();
        std::memcpy(to, &unknown, sizeof(unknown));
        return S_OK;
    }
    if (vt == VT_VARIANT) {
        // VariantCopy clears its destination first, which on uninitialized bytes could free a
        // stray pointer.
        VariantInit(reinterpret_cast<VARIANT*>(to));
        return VariantCopy(reinterpret_cast<VARIANT*>(to), reinterpret_cast<const VARIANT*>(from));
    }
    std::memcpy(to, from, size);
    return S_OK;
}

// ---------------------------------------------------------------------------
// VARIANT to text
// ---------------------------------------------------------------------------

HRESULT ToBstr(const VARIANT* src, USHORT flags, BSTR* out) {
    // The longest text is a 64-bit number, 20 characters with any sign, so nothing is cut.
    char text[32];
    switch (src->vt) {
    case VT_EMPTY:
        // An empty VARIANT becomes an allocated string of length 0, not a null BSTR.
        text[0] = '\0';
        break;
    case VT_I1:
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(src->cVal));
        break;
    case VT_UI1:
        std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(src->bVal));
        break;
    case VT_I2:
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(src->iVal));
        break;
    case VT_UI2:
        std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(src->uiVal));
        break;
    case VT_I4:
    case VT_INT:
        std::snprintf(text, sizeof(text), "%" PRId32, src->lVal);
        break;
    case VT_UI4:
    case VT_UINT:
        std::snprintf(text, sizeof(text), "%" PRIu32, src->ulVal);
        break;
    case VT_I8:
        std::snprintf(text, sizeof(text), "%lld", src->llVal);
        break;
    case VT_UI8:
        std::snprintf(text, sizeof(text), "%llu", src->ullVal);
        break;
    case VT_BOOL:
        // With either flag the text is True or False; without them it is the number, -1 for true.
        if ((flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0)
            std::snprintf(text, sizeof(text), "%s", src->boolVal != VARIANT_FALSE ? "True" : "False");
        else
            std::snprintf(text, sizeof(text), "%d", src->boolVal != VARIANT_FALSE ? -1 : 0);
        break;
    // Floating-point, date, currency, null, array and by-reference values have no text form here.
    default:
        return DISP_E_TYPEMISMATCH;
    }
    *out = BstrFromAscii(text);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

} // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr)
        return nullptr;
    UINT length = 0;
    while (psz[length] != 0)
        ++length;
    return SysAllocStringLen(psz, length);
}

// A null strIn gives ui zero characters that the caller can fill in.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // The limit is divided instead of multiplying ui, as the product could wrap: 0x80000000
    // characters would come out as 0 bytes.
    if (ui > kMaxBstrBytes / sizeof(OLECHAR))
        return nullptr;
    return AllocBytes(strIn, ui * static_cast<UINT>(sizeof(OLECHAR)));
}

// The bytes are taken as they are, with no widening to OLECHAR, and len may be odd.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return AllocBytes(psz, len);
}

void SysFreeString(BSTR bstrString) {
    // The heap block starts at the length prefix, so the pointer goes back 4 bytes before it is
    // freed.
    if (bstrString != nullptr)
        std::free(reinterpret_cast<uint8_t*>(bstrString) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR pbstr) {
    // An odd byte is dropped: 5 bytes count as 2 characters.
    return pbstr == nullptr ? 0 : ByteLength(pbstr) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR bstr) {
    return bstr == nullptr ? 0 : ByteLength(bstr);
}

// The old contents are not released, so this is for fresh storage; VariantClear is for a VARIANT
// in use.
void VariantInit(VARIANTARG* pvarg) {
    if (pvarg != nullptr)
        std::memset(pvarg, 0, sizeof(*pvarg)); // VT_EMPTY
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr)
        return E_INVALIDARG;
    // Checked before anything is freed, so a VARIANT with an unknown type is left as it was.
    if (!IsValidVariantType(pvarg->vt))
        return DISP_E_BADVARTYPE;
    // A by-reference VARIANT does not own what it points to, so only the VARIANT itself is reset.
    if ((pvarg->vt & VT_BYREF) == 0) {
        if ((pvarg->vt & VT_ARRAY) != 0) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // A locked array cannot be destroyed; the VARIANT then keeps it and can be cleared
            // after the unlock.
            if (FAILED(hr))
                return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_UNKNOWN && pvarg->punkVal != nullptr) {
            pvarg->punkVal->Release();
        }
    }
    std::memset(pvarg, 0, sizeof(*pvarg));
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    if (pvargDest == pvargSrc)
        return S_OK;
    if (!IsValidVariantType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    // The copy is complete before the destination is cleared, so a failure leaves the destination
    // unchanged, and the source may even be an element of the array the destination holds.
    // By-reference values share the pointer.
    VARIANT copy = *pvargSrc;
    if ((copy.vt & VT_BYREF) == 0) {
        if ((copy.vt & VT_ARRAY) != 0) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr))
                return hr;
        } else if (copy.vt == VT_BSTR && copy.bstrVal != nullptr) {
            copy.bstrVal = CopyBstr(pvargSrc->bstrVal);
            if (copy.bstrVal == nullptr)
                return E_OUTOFMEMORY;
        } else if (copy.vt == VT_UNKNOWN && copy.punkVal != nullptr) {
            copy.punkVal->AddRef();
        }
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        // The destination could not be cleared, for example because its array is locked, so the
        // new copy is released here.
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    if (pvargDest == nullptr || pvarSrc == nullptr)
        return E_INVALIDARG;
    if (!IsValidVariantType(pvarSrc->vt))
        return DISP_E_BADVARTYPE;
    // The same type is a plain copy, which also serves the types that ToBstr refuses.
    if (pvarSrc->vt == vt)
        return VariantCopy(pvargDest, pvarSrc);
    // Text is the only target type to convert to.
    if (vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    VARIANT result;
    VariantInit(&result);
    result.vt = VT_BSTR;
    HRESULT hr = ToBstr(pvarSrc, wFlags, &result.bstrVal);
    if (FAILED(hr))
        return hr;
    // The source may be the destination: it is read before this.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

// The locale is ignored, so numbers and booleans read the same for every LCID.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID /*lcid*/, USHORT wFlags,
                            VARTYPE vt) {
    return VariantChangeType(pvargDest, pvarSrc, wFlags, vt);
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    return NewArray(vt, cDims, rgsabound);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound = {cElements, lLbound};
    return NewArray(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    // A VARIANT may have an array type and a null parray; clearing it ends here and succeeds.
    if (psa == nullptr)
        return S_OK;
    // Tested before anything is freed, so a refused call leaves the array whole.
    if (psa->cLocks != 0)
        return DISP_E_ARRAYISLOCKED;
    ClearElements(psa);
    std::free(psa->pvData);
    std::free(reinterpret_cast<uint8_t*>(psa) - kArrayPrefix);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cDims;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cbElements;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr || (psa->fFeatures & FADF_HAVEVARTYPE) == 0)
        return E_INVALIDARG;
    *pvt = StoredType(psa);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr)
        return E_INVALIDARG;
    // Dimensions count from 1, and the bounds are stored in reverse: of two dimensions, number 1
    // is at rgsabound[1].
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    // A dimension without elements has an upper bound one below its lower bound: lower bound 0
    // gives -1.
    const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<int64_t>(bound.lLbound) + bound.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    const uint8_t* element = ElementAt(psa, rgIndices, &hr);
    if (element == nullptr)
        return hr;
    // The caller owns the copy and must free the string, release the interface or clear the
    // VARIANT. What pv held before is overwritten, not released.
    return CopyElement(StoredType(psa), element, static_cast<uint8_t*>(pv), psa->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    uint8_t* element = ElementAt(psa, rgIndices, &hr);
    if (element == nullptr)
        return hr;
    const VARTYPE vt = StoredType(psa);
    // A BSTR or an interface comes as the value itself, anything else by its address.
    uint8_t stored[sizeof(VARIANT)];
    if (vt == VT_BSTR || vt == VT_UNKNOWN) {
        // Passing the address of pv lets CopyElement read the pointer as it would from an array
        // cell. A null pv is valid here and stores a null element.
        hr = CopyElement(vt, reinterpret_cast<const uint8_t*>(&pv), stored, psa->cbElements);
    } else {
        if (pv == nullptr)
            return E_INVALIDARG;
        hr = CopyElement(vt, static_cast<const uint8_t*>(pv), stored, psa->cbElements);
    }
    if (FAILED(hr))
        return hr;
    // The old element goes only once its replacement is made.
    ClearElement(vt, element);
    // The bytes move into the array and ownership goes with them, so stored must not be cleared
    // afterwards.
    std::memcpy(element, stored, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr)
        return E_INVALIDARG;
    // Locks are counted, and SafeArrayDestroy refuses until each has been matched by an unlock.
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr)
        return E_INVALIDARG;
    if (psa->cLocks == 0)
        return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr)
        return E_INVALIDARG;
    // Access counts as a lock, so the data stays allocated until SafeArrayUnaccessData.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    // A null array copies to null with success, so a VARIANT with a null parray can be copied.
    if (psa == nullptr)
        return S_OK;
    const VARTYPE vt = StoredType(psa);
    std::vector<SAFEARRAYBOUND> firstFirst(psa->rgsabound, psa->rgsabound + psa->cDims);
    // NewArray takes the first dimension first and reverses the bounds itself. Turning them round
    // here gives the copy the same stored order, so cell i of one matches cell i of the other.
    std::reverse(firstFirst.begin(), firstFirst.end());
    SAFEARRAY* copy = NewArray(vt, psa->cDims, firstFirst.data());
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    const ULONG count = ElementCount(psa);
    for (ULONG i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i) * psa->cbElements;
        HRESULT hr = CopyElement(vt, static_cast<const uint8_t*>(psa->pvData) + at,
                                 static_cast<uint8_t*>(copy->pvData) + at, psa->cbElements);
        if (FAILED(hr)) {
            // Cells not yet reached are still zero from calloc, so this frees only the copies
            // already made.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

} // extern "C"

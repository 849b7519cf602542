/*
 * Turns automation values into plain numbers and fixed, zero-terminated fields. A world wide name
 * takes a detour through text: SafeArrayToText lists the array's elements, WwnTextToHex splits
 * that list at the commas and writes hexadecimal pairs, and CopyToField cuts the result to the
 * field. The list lives in one static buffer, so it must be used up before the next call and by
 * one thread at a time. The caller keeps ownership of each VARIANT and has to clear it.
 */
#include "HbaQueries.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fcportview {

namespace {

// The longest text SafeArrayToText gives.
constexpr size_t kMaxArrayText = 1000;
// The room of a world wide name's digits: eight bytes.
constexpr int kWwnPieces = 8;

using OleString = std::basic_string<OLECHAR>;

OleString Ole(const char* text) {
    return OleString(text, text + std::strlen(text));
}

// 8-bit text of a wide one; what is not ASCII becomes '?', as a record
// holds plain characters.
std::string Narrow(const OLECHAR* text, size_t length) {
    std::string narrow;
    narrow.reserve(length);
    for (size_t i = 0; i < length; ++i)
        narrow.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return narrow;
}

size_t OleLength(const OLECHAR* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

void CopyToField(const std::string& text, char* field, size_t size) {
    if (size == 0)
        return;
    // One byte is kept for the terminator: a field of 32 takes at most 31 characters.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

} // namespace

const OLECHAR* SafeArrayToText(VARTYPE vt, SAFEARRAY* array) {
    static OLECHAR buffer[kMaxArrayText + 1];
    OleString text;
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) {
        text = Ole("Error");
    } else {
        // An empty array has an upper bound below its lower one and gives an empty text. The
        // length test only stops further elements; the last one may overshoot and is cut below.
        for (LONG i = lower; i <= upper && text.size() < kMaxArrayText; ++i) {
            if (i != lower)
                text += Ole(", ");
            VARIANT element;
            VariantInit(&element);
            HRESULT hr;
            if (vt == VT_VARIANT) {
                hr = SafeArrayGetElement(array, &i, &element);
            } else {
                // The members of the VARIANT's union share one address, so the element can be
                // written there whatever its type. After a failure the type goes back to VT_EMPTY,
                // so that no value is taken for valid.
                element.vt = vt;
                hr = SafeArrayGetElement(array, &i, &element.llVal);
                if (FAILED(hr))
                    element.vt = VT_EMPTY;
            }
            if (FAILED(hr)) {
                // Replaces the elements gathered so far, so a partial list is not returned.
                text = Ole("Error");
                break;
            }
            VARIANT shown;
            VariantInit(&shown);
            if (SUCCEEDED(VariantChangeType(&shown, &element, VARIANT_ALPHABOOL, VT_BSTR)) &&
                shown.vt == VT_BSTR)
                text.append(shown.bstrVal, SysStringLen(shown.bstrVal));
            else
                text += Ole("## Unable to coerce to string.##");
            VariantClear(&shown);
            VariantClear(&element);
        }
    }
    const size_t n = text.size() < kMaxArrayText ? text.size() : kMaxArrayText;
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = 0;
    const std::string debug = Narrow(buffer, n) + "\n";
    OutputDebugStringA(debug.c_str());
    return buffer;
}

const OLECHAR* ArrayPropertyText(const VARIANT& value) {
    static const OleString kTooMany = Ole("Too many dimensions");
    if (SafeArrayGetDim(value.parray) >= 2)
        return kTooMany.c_str();
    // Without the VT_ARRAY bit the type names the element: VT_ARRAY | VT_UI1 becomes VT_UI1.
    return SafeArrayToText(static_cast<VARTYPE>(value.vt & ~VT_ARRAY), value.parray);
}

void WwnTextToHex(const OLECHAR* text, char* field, size_t size) {
    // The text "80, 6, 11" gives "50060b": strtol skips the blank after a comma and stops at the
    // next one. After the last piece start lies one past the end, which ends the loop, so fewer
    // than eight pieces give fewer digits.
    const std::string narrow = Narrow(text, OleLength(text));
    std::string digits;
    size_t start = 0;
    for (int piece = 0; piece < kWwnPieces && !narrow.empty() && start <= narrow.size(); ++piece) {
        size_t comma = narrow.find(',', start);
        if (comma == std::string::npos)
            comma = narrow.size();
        const long value = std::strtol(narrow.c_str() + start, nullptr, 10);
        // A piece above 255 keeps its low eight bits: two digits a byte,
        // sixteen in all.
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(value) & 0xFFu);
        digits += pair;
        start = comma + 1;
    }
    CopyToField(digits, field, size);
}

void WwnPropertyToField(const VARIANT& value, char* field, size_t size) {
    // Emptied first, so the early return below leaves a valid empty text.
    CopyToField("", field, size);
    if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1)
        return;
    WwnTextToHex(ArrayPropertyText(value), field, size);
}

void TextPropertyToField(const VARIANT& value, char* field, size_t size) {
    if (value.vt == VT_BSTR && value.bstrVal != nullptr)
        CopyToField(Narrow(value.bstrVal, SysStringLen(value.bstrVal)), field, size);
    else
        CopyToField("", field, size);
}

// A negative VT_I2 is sign-extended: -1 becomes 0xFFFFFFFF.
ULONG NumberProperty(const VARIANT& value) {
    switch (value.vt) {
    case VT_I4:
        return static_cast<ULONG>(value.lVal);
    case VT_UI4:
        return value.ulVal;
    case VT_UI1:
        return value.bVal;
    case VT_I2:
        return static_cast<ULONG>(value.iVal);
    default:
        return 0;
    }
}

} // namespace fcportview

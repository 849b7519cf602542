// GUID text: the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <com_internal.h>

#include <charconv>
#include <cstdio>

namespace {

// Counts 2 braces, 32 hex digits and 4 hyphens but not the terminator, so a buffer for the text
// needs 39 characters.
constexpr int kGuidTextLength = 38;

// Reads exactly `digits` hex digits at text[at].
bool ReadHex(const char* text, int at, int digits, uint64_t* value) {
    const char* end = text + at + digits;
    // For an unsigned value from_chars accepts no sign, blank or "0x", and it stops at the first
    // character that is no hex digit. Hence "12G4" stops after two digits, short of `end`, and
    // fails. Both letter cases pass.
    auto [stop, error] = std::from_chars(text + at, end, *value, 16);
    return error == std::errc() && stop == end;
}

// Wide text of the registry form in 7-bit characters, else false.
bool Narrow(LPCOLESTR wide, char text[kGuidTextLength + 1]) {
    for (int i = 0; i <= kGuidTextLength; ++i) {
        // Tested before the cast, which would cut 0x0141 down to 'A' and let it pass as a hex
        // digit.
        if (wide[i] > 0x7F)
            return false;
        text[i] = static_cast<char>(wide[i]);
        if (wide[i] == 0)
            return true;
    }
    return false; // longer than a GUID
}

} // namespace

extern "C" {

void OstrelGuidToText(REFGUID guid, char text[39]) {
    std::snprintf(text, kGuidTextLength + 1, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

HRESULT OstrelGuidFromText(const char* text, GUID* guid) {
    if (text == nullptr || guid == nullptr)
        return E_INVALIDARG;
    // The length is tested first, so the fixed offsets used from here on lie inside the text.
    if (std::strlen(text) != kGuidTextLength || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return CO_E_CLASSSTRING;
    // Filled as a local, so the caller's GUID keeps its old value when a later group turns out
    // malformed.
    GUID parsed;
    uint64_t value = 0;
    if (!ReadHex(text, 1, 8, &value))
        return CO_E_CLASSSTRING;
    parsed.Data1 = static_cast<uint32_t>(value);
    if (!ReadHex(text, 10, 4, &value))
        return CO_E_CLASSSTRING;
    parsed.Data2 = static_cast<uint16_t>(value);
    if (!ReadHex(text, 15, 4, &value))
        return CO_E_CLASSSTRING;
    parsed.Data3 = static_cast<uint16_t>(value);
    // Offsets of the digit pairs; the step from 22 to 25 passes over the hyphen at 24.
    static const int kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, kByteAt[i], 2, &value))
            return CO_E_CLASSSTRING;
        parsed.Data4[i] = static_cast<uint8_t>(value);
    }
    *guid = parsed;
    return S_OK;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // A buffer that is too short gets nothing written, not a cut text.
    if (lpsz == nullptr || cchMax < kGuidTextLength + 1)
        return 0;
    char text[kGuidTextLength + 1];
    OstrelGuidToText(rguid, text);
    for (int i = 0; i <= kGuidTextLength; ++i)
        lpsz[i] = static_cast<OLECHAR>(text[i]);
    // The count includes the terminator: 39, not 38.
    return kGuidTextLength + 1;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (lpsz == nullptr || pclsid == nullptr)
        return E_INVALIDARG;
    char text[kGuidTextLength + 1];
    if (!Narrow(lpsz, text))
        return CO_E_CLASSSTRING;
    return OstrelGuidFromText(text, pclsid);
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    // Same parsing, but malformed text is reported as E_INVALIDARG; the other results pass
    // through.
    HRESULT hr = CLSIDFromString(lpsz, lpiid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

} // extern "C"

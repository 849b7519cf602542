/*
 * Decides what a keystroke or a paste may do to a one-byte key field and converts the field's text
 * to a number and back. The filters and the paste check judge the text and selection as they stand
 * before the change, and only return an answer, so the caller has to act on it. Parsing never
 * fails: it stops at the first character that is no digit. No state is kept between calls.
 */
#include "HexKeyText.h"

#include <cstdio>

namespace resvman {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Expects a character that IsHexDigit accepts, since whatever is not 0-9 or A-F is taken for a-f.
// 'B' gives 66 - 65 + 10 = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return c - 'a' + 10;
}

bool IsPrintable(char c) {
    return c >= 0x20 && c <= 0x7E;
}

// Skips "0x" or "0X" at the start.
size_t AfterPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
}

// Leading digits of `base` from `at`; saturates instead of wrapping.
unsigned ReadNumber(const std::string& text, size_t at, unsigned base) {
    unsigned long long value = 0;
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = base == 16 ? IsHexDigit(c) : (c >= '0' && c <= '9');
        if (!digit)
            break;
        value = value * base + static_cast<unsigned>(HexValue(c));
        // Clamping after each digit keeps the next step, at most 0xFFFFFFFF * 16 + 15, well inside
        // 64 bits.
        if (value > 0xFFFFFFFFull)
            value = 0xFFFFFFFFull;
    }
    return static_cast<unsigned>(value);
}

constexpr KeyDecision kPass{KeyVerdict::kPass, 0};
constexpr KeyDecision kSwallow{KeyVerdict::kSwallow, 0};

} // namespace

bool HasHexPrefix(const std::string& text) {
    return text.size() >= 2 && (text[1] == 'x' || text[1] == 'X');
}

KeyDecision FilterKeyDown(KeyDown key, const KeyBoxView& box) {
    const bool prefix = HasHexPrefix(box.text);
    // The "0" of the prefix can be neither cut nor deleted on its own.
    if (key == KeyDown::kCtrlX && prefix && box.start == 0 && box.end == 1)
        return kSwallow;
    // Covers the caret before the "0" as well as the "0" selected. Ctrl+X needs only the second
    // case, as an empty selection cuts nothing.
    if (key == KeyDown::kDelete && prefix && box.start == 0 && box.end <= 1)
        return kSwallow;
    return kPass;
}

KeyDecision FilterCharacter(char c, const KeyBoxView& box) {
    const bool prefix = HasHexPrefix(box.text);
    if (IsPrintable(c)) {
        // A selection from 0 to 2 or beyond gets past this, so the whole text can be typed over.
        if (prefix && box.start <= 1 && box.end <= 1)
            return kSwallow; // nothing goes into the prefix
        // An x is taken only right behind a leading 0: "0" with the caret at 1 becomes "0x".
        if ((c == 'x' || c == 'X') && box.start == 1 && !box.text.empty() && box.text[0] == '0')
            return {KeyVerdict::kReplace, 'x'};
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
            return kPass;
        if (c >= 'a' && c <= 'f')
            return {KeyVerdict::kReplace, static_cast<char>(c - 'a' + 'A')};
        return kSwallow;
    }
    if (c == '\b' && prefix && box.text[0] == '0' && box.end == 1)
        return kSwallow; // Backspace would take the "0" from before the x
    return kPass;
}

bool IsValidPasteText(const std::string& clip, const KeyBoxView& box) {
    const bool prefix = HasHexPrefix(box.text);
    if (prefix && box.end < 2)
        return false;
    size_t at = 0;
    if (clip.size() >= 2 && clip[0] == '0' && (clip[1] == 'x' || clip[1] == 'X')) {
        // A clip with its own prefix must replace the whole old one, or go to the very start of a
        // box without one. "0xA5" fits over a fully selected "0x1F" but not at its end.
        if (prefix ? !(box.start == 0 && box.end >= 2) : box.start != 0)
            return false;
        at = 2;
    } else if (!clip.empty() && (clip[0] == 'x' || clip[0] == 'X')) {
        // Here the clip completes a "0" already in the box: "0" plus "xA5" gives "0xA5".
        if (!(box.start == 1 && !box.text.empty() && box.text[0] == '0' && box.end >= box.start))
            return false;
        at = 1;
    }
    for (; at < clip.size(); ++at) {
        if (!IsHexDigit(clip[at]))
            return false;
    }
    return true;
}

std::string NormalizeClipboardText(const std::string& clip) {
    std::string out = clip;
    for (char& c : out) {
        if (c == 'x' || c == 'X')
            c = 'x';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool LooksHexadecimal(const std::string& text) {
    if (text.rfind("0x", 0) == 0)
        return true;
    for (const char c : text) {
        if (c >= 'A' && c <= 'F')
            return true;
    }
    return false;
}

// "0xA5" starts at 2 and gives 10, then 10 * 16 + 5 = 165. The two-digit limit keeps the result
// within 0 to 255.
int ParseByteText(const std::string& text) {
    const size_t at = AfterPrefix(text);
    int value = 0;
    for (size_t i = at; i < text.size() && i < at + 2 && IsHexDigit(text[i]); ++i)
        value = value * 16 + HexValue(text[i]);
    return value;
}

std::string ByteText(unsigned value, bool hexadecimal) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), hexadecimal ? "%X" : "%u", value);
    return buffer;
}

// The flag tells what the text is now, not what it becomes: "0xFF" with true gives "255", "255"
// with false gives "0xFF".
std::string ConvertBaseText(const std::string& text, bool hexadecimal) {
    char buffer[16];
    if (hexadecimal)
        std::snprintf(buffer, sizeof(buffer), "%u", ReadNumber(text, AfterPrefix(text), 16));
    else
        std::snprintf(buffer, sizeof(buffer), "0x%X", ReadNumber(text, 0, 10));
    return buffer;
}

} // namespace resvman

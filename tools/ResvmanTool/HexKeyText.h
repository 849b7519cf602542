// The rules of a one-byte key box as plain functions of its text and
// selection: what a typed key does, which clipboard texts may be pasted, how
// the byte is read and shown.  The edit control applies them.
#pragma once

#include <cstdint>
#include <string>

namespace resvman {

// A box's text and selection [start, end).
struct KeyBoxView {
    std::string text;
    int start = 0;
    int end = 0;
};

// True when the second character is x or X: the "0x" prefix stands.
bool HasHexPrefix(const std::string& text);

// What the key filter does with a key.
enum class KeyVerdict {
    kPass,    // goes on to the edit unchanged
    kSwallow, // never reaches the edit
    kReplace, // reaches the edit as `character`
};
struct KeyDecision {
    KeyVerdict verdict = KeyVerdict::kPass;
    char character = 0;
};

// Key-down: Ctrl+X and Delete (Ctrl+V needs the clipboard: IsValidPasteText).
enum class KeyDown { kCtrlX, kDelete, kOther };
KeyDecision FilterKeyDown(KeyDown key, const KeyBoxView& box);
// A character message (Backspace is the character 8).
KeyDecision FilterCharacter(char c, const KeyBoxView& box);

// Whether `clip` may be pasted over the box's selection.
bool IsValidPasteText(const std::string& clip, const KeyBoxView& box);

// Every character upper case except x and X, which become x.
std::string NormalizeClipboardText(const std::string& clip);

// The text-change rule: taken as hexadecimal when it begins with "0x" or holds
// an upper-case letter A to F.
bool LooksHexadecimal(const std::string& text);

// The byte a text holds: its first two characters after an optional "0x" (or
// "0X"), read as hexadecimal; 0 when no hexadecimal digit stands there.
int ParseByteText(const std::string& text);

// A byte as shown: "%X" or "%u".
std::string ByteText(unsigned value, bool hexadecimal);

// Convert: a hexadecimal text (after an optional "0x") shown as "%u", a decimal
// one as "0x%X"; a text without a number converts 0.
std::string ConvertBaseText(const std::string& text, bool hexadecimal);

} // namespace resvman

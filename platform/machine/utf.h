// UTF-16 <-> UTF-8, strict: unpaired surrogates and malformed sequences fail.
// The registry hive keeps its UTF-16 names as UTF-8 on disk, the user-mode
// stand-in converts its ANSI text with these, and simhost's event log is
// written in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace simmachine {

bool Utf16ToUtf8(std::u16string_view in, std::string* out);
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

} // namespace simmachine

// The event log's text rendering, for its tests.
#pragma once

#include "windows.h"

#include <string>
#include <vector>

namespace win32sim {

// The text of an id from the program's message table, %1..%99 replaced by
// the strings; "(no message text)" and the strings for an id without text.
std::string RenderEventMessage(DWORD id, const std::vector<std::string>& strings);

} // namespace win32sim

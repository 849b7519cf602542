// One loaded log and what the parser harvested from it: what a load replaces.
#pragma once

#include "LogParser.h"
#include "LogStore.h"

#include <string>

namespace qvxlog {

struct LoadedLog {
    std::string path;
    LineStore lines;
    Harvest harvest;
};

// Reads `path` and parses every line of it into a fresh `log`.  False, with
// `why` when given, when the file is not read (LineStore::Read), or what it
// gives cannot be held (ReadFailure::TooLarge); `log` is then unchanged.
// `size`, when given, gets the file's size once it is open.
bool LoadLogFile(const std::string& path, LoadedLog* log, ReadFailure* why = nullptr,
                 uint64_t* size = nullptr);

} // namespace qvxlog

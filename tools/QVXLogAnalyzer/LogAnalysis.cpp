#include "LogAnalysis.h"

#include <cerrno>
#include <new>

namespace qvxlog {

bool LoadLogFile(const std::string& path, LoadedLog* log, ReadFailure* why, uint64_t* size) {
    LoadedLog loaded;
    if (!loaded.lines.Read(path, why, size))
        return false;
    // What the parser harvests may not fit either; the log in hand stays
    // then.
    try {
        loaded.path = path;
        const size_t count = loaded.lines.Count();
        for (size_t i = 0; i < count; ++i)
            ParseLogLine(loaded.lines.Line(i), &loaded.harvest);
        FinishHarvest(&loaded.harvest);
    } catch (const std::bad_alloc&) {
        if (why != nullptr)
            *why = ReadFailure::TooLarge;
        errno = ENOMEM;
        return false;
    }
    *log = std::move(loaded);
    return true;
}

} // namespace qvxlog

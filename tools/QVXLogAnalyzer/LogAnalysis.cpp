#include "LogAnalysis.h"

namespace qvxlog {

bool LoadLogFile(const std::string& path, LoadedLog* log, ReadFailure* why) {
    LineStore lines;
    if (!lines.Read(path, why))
        return false;
    log->path = path;
    log->lines = std::move(lines);
    log->harvest.Clear();
    const size_t count = log->lines.Count();
    for (size_t i = 0; i < count; ++i)
        ParseLogLine(log->lines.Line(i), &log->harvest);
    FinishHarvest(&log->harvest);
    return true;
}

} // namespace qvxlog

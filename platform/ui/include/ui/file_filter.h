// File-dialog filters ("Log files|*.log;*.txt|All files|*.*||") and the
// Windows rules of their name patterns.
#pragma once

#include <string>
#include <vector>

namespace ui {

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns; // split at ';'
};

// The pairs of a filter string; an odd name without a pattern is dropped.
std::vector<FileFilter> ParseFileFilter(const std::string& filter);

// Whether a file name (no folder) matches a pattern: '*' any run of
// characters, '?' one, letters compared without case; "*.*" matches every
// name, and a pattern ending in ".*" also matches the name without an
// extension ("*qvx.log.*" takes "qvx.log").
bool MatchesPattern(const std::string& name, const std::string& pattern);
bool MatchesFilter(const std::string& name, const FileFilter& filter);

} // namespace ui

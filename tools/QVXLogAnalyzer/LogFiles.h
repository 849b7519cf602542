// Log files and cabinets: which picked files are logs, expanding cabinets in
// a separate process, and scanning the folders they expand into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvxlog {

// The "Log Files" list holds at most this many files; further ones are
// dropped.
inline constexpr size_t kMaxLogFiles = 100;
// How deep the folder scan descends.
inline constexpr int kMaxScanDepth = 16;
inline constexpr const char* kCabExtractPath = "/usr/bin/cabextract";

struct LogFileEntry {
    std::string name; // as the list shows it
    std::string path; // full path
};

// Runs argv[0] with the arguments as a separate process (no shell): standard
// input from /dev/null, standard output and error discarded, no other
// descriptor inherited, this process's environment and folder.  Waits for it
// without a time limit; true when its exit status was read.
bool RunHidden(const std::vector<std::string>& argv);

// The folder a cabinet expands into: the path without a final ".cab" (any
// case) when the name has a stem before it, otherwise the path followed by
// ".extracted".
std::string CabFolderFor(const std::string& cabinet);

// Expands the members "qvx.log*" of `cabinet` into its folder with
// cabextract, then scans that folder into `files`.  A failing expander simply
// lists nothing.
void ExpandCabFile(const std::string& cabinet, std::vector<LogFileEntry>* files);

// Adds the regular files of `folder` whose names match "*qvx.log.*" (Windows
// rules: case ignored, a trailing ".*" also matches no extension), descending
// into matching folders (not links) at most kMaxScanDepth deep, until
// `files` holds kMaxLogFiles.
void ScanLogFolder(const std::string& folder, std::vector<LogFileEntry>* files);
// The match rule alone, for one name.
bool MatchesLogPattern(std::string_view name);

// Browse's rule for the picked paths, in order: a name containing ".log"
// (case as it is) is listed; else a name containing ".cab" in any case is
// expanded; other names are skipped.  A path that does not open, or is no
// regular file once links are followed, is refused, and so is a log larger
// than HoldableBytes: "path: why" goes to `refused` when given.  Ends at
// kMaxLogFiles entries.
std::vector<LogFileEntry> CollectLogFiles(const std::vector<std::string>& picked,
                                          std::vector<std::string>* refused = nullptr);

} // namespace qvxlog

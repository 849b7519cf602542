// What the tests of the dialog tools as programs share: the tools, and a
// folder of a run's own.  The paths come from the test's build definitions.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

namespace dialogtools {

struct Tool {
    const char* name;
    const char* path;
    const char* caption; // drawn on the first line of the terminal
};

inline const Tool kTools[] = {
    {"keyclear", KEYCLEAR_PATH, "Ostrel PR Tool"},
    {"OstrelLogAnalyzer", LOGANALYZER_PATH, "Ostrel Log Analyzer"},
    {"fcportview", FCPORTVIEW_PATH, "KORVAL OstrelDSM fcportview"},
};

// Its name in test listings.
inline void PrintTo(const Tool& tool, std::ostream* os) {
    *os << tool.name;
}

// The layer's test dialog as a program.
inline const Tool kTestDialog = {"ui_test_dialog", UI_TEST_DIALOG_PATH, "Layer Test"};

// A folder of the run's own, removed at the end.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/ostrel-dialog-tool-XXXXXX";
        path_ = ::mkdtemp(name) != nullptr ? name : "";
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace dialogtools

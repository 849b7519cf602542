// What the log analyzer's tests share: a folder of their own and files
// written into it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qvxlog_test {

// The fixture log: commas, values at a line's end, an entry line,
// lines without a stamp, an "Error:" line.  `eol` ends every line.
inline std::string FixtureLog(std::string_view eol = "\n") {
    static const char* const kLines[] = {
        "04/12 10:11:12 DriverEntry(210) Target OS Version 6.3 build 9600.",
        "04/12 10:11:13 GmSetPathState(455) MPD-002-60050768ABCDEF01 Path 03000100 oldState 1, newState 2.",
        "04/12 10:11:14 GmInterpretError(120) MPD-002-60050768ABCDEF01 NTSTATUS c0000185 SrbStatus 0x04, "
        "ScsiStat 02 Sense 06/29/00 Cdb 2a",
        "04/12 10:11:15 GmRetry(88) MPD-003-60050768FFFF0001 will be retried, ScsiStat 18.",
        "ENTRY 04/12 10:11:16 GmPathVerify(12) Path 3",
        "GmDispatchIoControl.",
        "04/12 10:11:18 GmReserve(700) MPD-003-60050768FFFF0001 key unregistered, reservation lost",
        "Error: MPD-table not read",
        "04/12 10:11:19 GmTarget(5) Path 1 is mapped to non-prefered.",
    };
    std::string text;
    for (const char* line : kLines) {
        text += line;
        text += eol;
    }
    return text;
}

// A temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/qvxlog-test.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path_ + "'";
        [[maybe_unused]] int rc = std::system(command.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string Write(std::string_view name, std::string_view bytes) const {
        std::string path = File(name);
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::string path_;
};

} // namespace qvxlog_test

// What the log analyzer's tests share: a folder of their own and files
// written into it.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

// A size no machine here holds in its memory: twice its physical memory, at
// least 64 GiB.
inline off_t BeyondMemory() {
    const off_t physical = static_cast<off_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
    return std::max(off_t{64} << 30, 2 * physical + 1);
}

// A sparse file of `size` bytes in the folder: it takes no room.
inline std::string SparseFile(const TempFolder& folder, std::string_view name, off_t size) {
    const std::string path = folder.Write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0) << path;
    return path;
}

// What is no regular file, named as logs are: a FIFO "qvx.log" and a link
// "zero.log" to /dev/zero.
inline void MakeFifoAndZeroLink(const TempFolder& folder) {
    EXPECT_EQ(::mkfifo(folder.File("qvx.log").c_str(), 0600), 0);
    EXPECT_EQ(::symlink("/dev/zero", folder.File("zero.log").c_str()), 0);
}

// A file's whole text; empty when it does not open.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether InChild holds its child's address space (not under the
// sanitizers, which reserve far more of it).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
inline constexpr bool kChildAddressSpaceHeld = true;
#else
inline constexpr bool kChildAddressSpaceHeld = false;
#endif

// Runs `body` in a child process (fork, no exec) and gives what it returns;
// -1 when a signal ended it, an exception left it (the child aborts rather
// than go on as the test), or it still ran after `seconds` (it is killed
// then).  With kChildAddressSpaceHeld the child's address space is held to
// 2 GiB: a read without end fails there at once instead of taking the
// machine's memory.
inline int InChild(const std::function<int()>& body, int seconds = 5) {
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (kChildAddressSpaceHeld) {
            const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        int code = 0;
        try {
            code = body();
        } catch (...) {
            std::abort();
        }
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qvxlog_test

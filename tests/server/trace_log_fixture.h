// What the agent's trace and log tests share: a fixture that runs each test
// in a working directory of its own (the agent's logs live in the working
// directory) with the trace restarted and the server log closed, and helpers
// that read the ring, the reports and the log files.
#pragma once

#include "pi_conf.h"
#include "pi_log.h"
#include "pi_trace.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace agent_trace_test {

// "MM/DD hh:mm:ss " and, for formatted lines, "T<tid> ".
inline const std::regex kStamp("[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
inline const std::regex kStampAndThread("[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} T[0-9]+ ");

inline std::string ThreadTag() {
    return "T" + std::to_string((long)syscall(SYS_gettid)) + " ";
}

// The text after a leading stamp and thread tag; fails the test when they
// are not there.
inline std::string Body(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, kStampAndThread, std::regex_constants::match_continuous)) {
        ADD_FAILURE() << "no stamp and thread in \"" << line << "\"";
        return line;
    }
    EXPECT_EQ(m[0].str().substr(15), ThreadTag()) << line;
    return line.substr(m[0].length());
}

inline void SetWord(uint32_t word) {
    pi_trace_word.store(word);
}

// The trace as after start-up: restarted, no dump.
inline void ResetTrace(uint32_t word) {
    pi_trace_lock();
    SetWord(word);
    pi_trace_init();
    pi_trace_buf.dump_written = 0;
    std::memset(pi_trace_buf.dump, ' ', sizeof(pi_trace_buf.dump));
    pi_trace_buf.dump_used = 4;
    uint32_t used = 4;
    std::memcpy(pi_trace_buf.dump, &used, sizeof(used));
    pi_trace_unlock();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        lines.push_back(line);
    return lines;
}

inline std::string RingAt(uint32_t offset, uint32_t length) {
    std::string bytes;
    for (uint32_t i = 0; i < length; i++)
        bytes.push_back(pi_trace_buf.ring[(offset + i) % PI_TRACE_CAPACITY]);
    return bytes;
}

inline std::string EntryTextAt(uint32_t offset) {
    uint32_t length = pi_trace_entry_length(offset);
    return length < 4 ? std::string() : RingAt(offset + 2, length - 4);
}

inline std::string NewestText() {
    return EntryTextAt(pi_trace_buf.last_offset);
}

inline DD_TRACE_ARGS MakeArgs(int32_t command, uint32_t flags = 0) {
    DD_TRACE_ARGS args;
    std::memset(&args, 0xA5, sizeof(args)); // poisoned: shows what an operation left alone
    args.command = command;
    args.flags = flags;
    args.report_address = 0;
    args.bytes_requested = 0;
    return args;
}

struct Report {
    int rc;
    DD_TRACE_ARGS args;
    std::vector<char> buffer;
    std::string bytes; // the bytes reported
};

inline Report TakeReport(uint32_t requested, char poison = '\x5A') {
    Report r;
    r.buffer.assign(requested, poison);
    r.args = MakeArgs(DD_TRACE_REPORT);
    r.args.report_address = (uint64_t)(uintptr_t)r.buffer.data();
    r.args.bytes_requested = requested;
    r.rc = pi_trace_control(&r.args);
    if (r.rc == 0)
        r.bytes.assign(r.buffer.data(), r.args.bytes_reported);
    return r;
}

// Walks a report as a reader does; stops after `count` entries or at the end.
inline std::vector<std::string> WalkReport(const std::string& report, uint32_t count) {
    std::vector<std::string> texts;
    size_t at = 0;
    while (texts.size() < count && at + 2 <= report.size()) {
        uint32_t length = (uint32_t)std::stoul(report.substr(at, 2), nullptr, 16);
        if (length < 4 || at + length > report.size())
            break;
        texts.push_back(report.substr(at + 2, length - 4));
        at += length;
    }
    return texts;
}

// Each test in a directory of its own, removed at the end.
class TraceLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-agentlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        pi_close_server_log();
        server_log_failure.store(0);
        current_settings = server_settings{};
        ResetTrace(0x4C);
    }

    void TearDown() override {
        pi_close_server_log();
        ResetTrace(PI_TRACE_DEFAULT_FLAGS);
        current_settings = server_settings{};
        server_log_failure.store(0);
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string saved_cwd_;
};

} // namespace agent_trace_test

// The whole tool in this process: memory streams for its output, console
// and error stream, a string for its console input, a temporary folder.
#pragma once

#include "lanecheck.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class LanecheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to the literal, because mkdtemp writes the final name into
        // it.
        char pattern[] = "/tmp/lanecheck_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // open_memstream stores the text pointer and size through these addresses on a flush or
        // close, so the members must stay in place while the stream is open.
        out_ = open_memstream(&out_text_, &out_size_);
        console_ = open_memstream(&console_text_, &console_size_);
        err_ = open_memstream(&err_text_, &err_size_);
        lc_.io.out = out_;
        lc_.io.console = console_;
        lc_.io.err = err_;
        lc_.io.folder = folder_;
        SetInput("");
    }

    void TearDown() override {
        // Closed before the buffers are freed: closing still writes to them and may move them.
        std::fclose(out_);
        std::fclose(console_);
        std::fclose(err_);
        if (input_ != nullptr)
            std::fclose(input_);
        std::free(out_text_);
        std::free(console_text_);
        std::free(err_text_);
        std::string command = "rm -rf '" + folder_ + "'";
        (void)std::system(command.c_str());
    }

    // The console input the tool reads from now on.
    void SetInput(const std::string& text) {
        // The old stream reads straight from input_text_, so it is closed before that string
        // changes.
        if (input_ != nullptr)
            std::fclose(input_);
        input_text_ = text;
        // fmemopen may refuse a size of 0, so empty input comes from /dev/null, which is at its
        // end at once.
        input_ = input_text_.empty() ? std::fopen("/dev/null", "r")
                                     : fmemopen(input_text_.data(), input_text_.size(), "r");
        lc_.io.input = input_;
    }

    // The flush brings pointer and size up to date. The text is everything since SetUp, not since
    // the last call.
    std::string Out() {
        std::fflush(out_);
        return std::string(out_text_, out_size_);
    }
    std::string Console() {
        std::fflush(console_);
        return std::string(console_text_, console_size_);
    }
    std::string Err() {
        std::fflush(err_);
        return std::string(err_text_, err_size_);
    }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // A missing file reads as an empty string.
    std::string ReadFile(const std::string& name) {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs one statement line on the statement output.
    void Process(const std::string& line) { lanecheck::process(lc_, line.c_str(), out_); }

    // GoogleTest builds a new fixture object for each test, so no settings carry over.
    lanecheck::Lanecheck lc_;
    std::string folder_;

private:
    FILE* out_ = nullptr;
    FILE* console_ = nullptr;
    FILE* err_ = nullptr;
    FILE* input_ = nullptr;
    std::string input_text_;
    char* out_text_ = nullptr;
    size_t out_size_ = 0;
    char* console_text_ = nullptr;
    size_t console_size_ = 0;
    char* err_text_ = nullptr;
    size_t err_size_ = 0;
};

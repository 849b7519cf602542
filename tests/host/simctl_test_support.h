// What the tests of the machine's user-mode programs (simctl, ostrel) share:
// the tests' machine in a temporary machine root, and a stream that keeps
// what a program printed.
#pragma once

#include "win32_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hosttest {

// A FILE* whose text the test reads afterwards.
class Capture {
public:
    Capture() : file_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        std::fclose(file_);
        std::free(data_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::FILE* file() { return file_; }
    std::string Text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace hosttest

// A temporary machine root named by OSTREL_MACHINE for one test, with the
// tests' machine listening in it when a test wants one.
#pragma once

#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace win32test {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-win32-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("OSTREL_MACHINE", root_.c_str(), 1);
    }

    void TearDown() override {
        server_.reset();
        ::unsetenv("OSTREL_MACHINE");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    TestServer& StartMachine() {
        server_ = std::make_unique<TestServer>(root_);
        return *server_;
    }

    void StopMachine() { server_.reset(); }

    std::string root_;
    std::unique_ptr<TestServer> server_;
};

} // namespace win32test

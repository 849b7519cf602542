// One simhost on the default storage with its LUN data in memory, shared by
// the tests of a suite, with OSTREL_MACHINE pointing the client library at it.
//
//   fc0    (port 2) ---- A0, B0 (korval), X0 (other)
//   iscsi0 (port 3) ---- A1, B1 (korval)
//   korval LUNs 0-3: PhysicalDrive0-3, four paths each
#pragma once

#include "clients.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hosttest {

class LiveMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempRoot;
        host_ = new SimhostProcess(root_->path(), {"--memory"}); // nothing of it is kept
        ready_ = host_->WaitReady();
    }

    static void TearDownTestSuite() {
        EXPECT_EQ(0, host_->Stop()) << host_->Output();
        delete host_;
        delete root_;
        host_ = nullptr;
        root_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(ready_) << host_->Output();
        ::setenv("OSTREL_MACHINE", root_->path().c_str(), 1);
    }

    static inline TempRoot* root_ = nullptr;
    static inline SimhostProcess* host_ = nullptr;
    static inline bool ready_ = false;
};

// A handle closed at the end of the scope.
struct Handle {
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE)
            CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE value;
};

} // namespace hosttest

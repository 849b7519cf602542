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

using LiveMachine = SuiteSimhost<>;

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

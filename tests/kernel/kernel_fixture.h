// What the kernel stand-in's tests share: a fixture that boots the machine
// for each test and checks at teardown that nothing leaked, and helpers for
// due times (system threads are in kernel_support.h, shared with the tests
// of the code that runs on the kernel).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kernel_support.h"
#include "ntddk.h"
#include "simkernel.h"

namespace ktest {

// A pool tag from its four characters as the debugger shows them.
constexpr ULONG Tag(const char (&text)[5]) {
    return (ULONG)(UCHAR)text[0] | (ULONG)(UCHAR)text[1] << 8 | (ULONG)(UCHAR)text[2] << 16 |
           (ULONG)(UCHAR)text[3] << 24;
}

inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;
    return due;
}

inline LARGE_INTEGER Absolute(LONGLONG systemTime) {
    LARGE_INTEGER due;
    due.QuadPart = systemTime;
    return due;
}

inline LARGE_INTEGER Zero() {
    LARGE_INTEGER due;
    due.QuadPart = 0;
    return due;
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        simk::Start(MachineConfig());
    }

    void TearDown() override {
        if (!simk::Running())
            return;
        simk::Settle();
        EXPECT_EQ(simk::LiveSystemThreads(), 0u) << "a test left system threads running";
        EXPECT_EQ(simk::IoLeakReport(), "");
        EXPECT_EQ(simk::LeakReport(), "");
        simk::Stop();
    }

    virtual simk::Config MachineConfig() const { return simk::Config(); }
};

// A DPC that holds the DPC thread until released, so that DPCs queued
// meanwhile stay queued.
struct DpcGate {
    KDPC dpc;
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};

    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* gate = static_cast<DpcGate*>(context);
        gate->entered = true;
        while (!gate->open)
            std::this_thread::yield();
    }
    // Queues the gate and returns once the DPC thread is held in it.
    void Close() {
        KeInitializeDpc(&dpc, Routine, this);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        while (!entered)
            std::this_thread::yield();
    }
    void Open() { open = true; }
};

} // namespace ktest

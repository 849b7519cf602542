// A control device of the tests' own in place of \\.\Ostrel, for what a
// machine cannot be made to do: answer 40 paths, refuse GET_DEVICE_STATE,
// fail a poll, or hold a poll until the test lets it go.  One at a time in a
// process (its calls are plain function pointers).
#pragma once

#include "PathCounterCache.h"

#include <ddioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace perftest {

class FakeControlDevice {
public:
    FakeControlDevice() {
        EXPECT_EQ(current_, nullptr);
        current_ = this;
    }
    ~FakeControlDevice() { current_ = nullptr; }
    FakeControlDevice(const FakeControlDevice&) = delete;
    FakeControlDevice& operator=(const FakeControlDevice&) = delete;

    const ControlDeviceCalls* Calls() const { return &kCalls; }

    // What the device answers.  Set before the cache starts.
    bool opens = true;
    bool answersState = true;
    int32_t pathCount = 4;
    // Fills record i of poll n; the default gives every counter of path i
    // the value n * 100 + i, so a test sees one poll in all six.
    std::function<void(int poll, int path, DD_PATH_PERF* record)> fill = [](int poll, int path,
                                                                            DD_PATH_PERF* record) {
        const uint32_t v = static_cast<uint32_t>(poll * 100 + path);
        record->reads = v;
        record->writes = v;
        record->read_bytes_per_sec = v;
        record->write_bytes_per_sec = v;
        record->outstanding = v;
        record->start_time_sum = v;
    };

    // The poll with this number (1 the first) fails; 0: none does.
    void FailPoll(int poll) {
        std::lock_guard<std::mutex> guard(lock_);
        failingPoll_ = poll;
    }

    // Holds every poll from now on until Release.
    void Hold() {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }

    // Waits (a guard of a minute, never a measure) until `done` holds.
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(1), done);
    }
    bool WaitForPolls(int polls) {
        return WaitUntil([&] { return polls_ >= polls; });
    }
    bool WaitForHeldPoll() {
        return WaitUntil([&] { return waiting_; });
    }
    bool WaitForClosed(int closes) {
        return WaitUntil([&] { return closes_ >= closes; });
    }

    int Polls() {
        std::lock_guard<std::mutex> guard(lock_);
        return polls_;
    }
    int Opens() {
        std::lock_guard<std::mutex> guard(lock_);
        return openCount_;
    }
    int Closes() {
        std::lock_guard<std::mutex> guard(lock_);
        return closes_;
    }
    // The device number the last GET_DEVICE_STATE and the last poll carried.
    int32_t StateDevice() {
        std::lock_guard<std::mutex> guard(lock_);
        return stateDevice_;
    }
    int32_t PollDevice() {
        std::lock_guard<std::mutex> guard(lock_);
        return pollDevice_;
    }

private:
    static HANDLE Open() {
        std::lock_guard<std::mutex> guard(current_->lock_);
        if (!current_->opens)
            return INVALID_HANDLE_VALUE;
        current_->openCount_++;
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4000 + current_->openCount_ * 4));
    }

    static BOOL Control(HANDLE, DWORD code, LPVOID buffer, DWORD length, LPDWORD returned) {
        FakeControlDevice& self = *current_;
        std::unique_lock<std::mutex> guard(self.lock_);
        if (code == DD_IOC_GET_DEVICE_STATE) {
            EXPECT_EQ(length, sizeof(DD_DEVICE_STATE));
            auto* state = static_cast<DD_DEVICE_STATE*>(buffer);
            self.stateDevice_ = state->device_number;
            if (!self.answersState)
                return FALSE;
            state->path_count = self.pathCount;
            *returned = length;
            return TRUE;
        }
        EXPECT_EQ(code, DD_IOC_GET_PERF_COUNTERS);
        EXPECT_EQ(length, sizeof(DD_PERF_COUNTERS));
        const int poll = ++self.polls_;
        self.changed_.notify_all();
        auto* counters = static_cast<DD_PERF_COUNTERS*>(buffer);
        self.pollDevice_ = counters->device_number;
        if (poll == self.failingPoll_)
            return FALSE;
        self.waiting_ = self.held_;
        self.changed_.notify_all();
        self.changed_.wait(guard, [&] { return !self.held_; });
        self.waiting_ = false;
        for (int i = 0; i < static_cast<int>(DD_MAX_PATHS); ++i)
            self.fill(poll, i, &counters->path[i]);
        *returned = length;
        return TRUE;
    }

    static BOOL Close(HANDLE) {
        std::lock_guard<std::mutex> guard(current_->lock_);
        current_->closes_++;
        current_->changed_.notify_all();
        return TRUE;
    }

    static inline FakeControlDevice* current_ = nullptr;
    static inline const ControlDeviceCalls kCalls = {Open, Control, Close};

    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;    // guarded by lock_
    int failingPoll_ = 0;  // guarded by lock_
    bool waiting_ = false; // a poll is held; guarded by lock_
    int polls_ = 0;        // guarded by lock_
    int openCount_ = 0;    // guarded by lock_
    int closes_ = 0;       // guarded by lock_
    int32_t stateDevice_ = -1;
    int32_t pollDevice_ = -1;
};

// The six counters of a slot, read under its lock.
inline void ReadSlot(CPathCounterCache& cache, int index, ULONGLONG (&values)[PERF_COUNTER_COUNT]) {
    CPathCounterSlot& slot = cache.Slot(index);
    slot.LockSlot(true);
    for (int i = 0; i < PERF_COUNTER_COUNT; ++i)
        EXPECT_EQ(slot.GetCounter(i, &values[i]), S_OK);
    slot.LockSlot(false);
}

} // namespace perftest

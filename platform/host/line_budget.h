// A budget for one kind of line that simhost writes to its terminal.
#pragma once

#include <cstdint>
#include <utility>

namespace simhost {

// How often one kind of line may be written: a burst of lines a window,
// the rest held back and counted; the next line let through says how many
// were held back before it.  A client that connects and breaks in a loop
// must not flood simhost's terminal or log.  Not thread-safe on its own.
class LineBudget {
public:
    LineBudget(uint32_t burst, int64_t windowMs) : burst_(burst), windowMs_(windowMs) {}

    // True when a line may be written at nowMs (milliseconds of any steady
    // clock); *heldBack then is how many were held back since the last one
    // written, and the count starts again.
    bool Admit(int64_t nowMs, uint64_t* heldBack) {
        if (!started_ || nowMs - windowStart_ >= windowMs_) {
            started_ = true;
            windowStart_ = nowMs;
            written_ = 0;
        }
        if (written_ >= burst_) {
            ++heldBack_;
            return false;
        }
        ++written_;
        *heldBack = std::exchange(heldBack_, 0);
        return true;
    }
    // Lines held back since the last one written; the count starts again.
    uint64_t TakeHeldBack() { return std::exchange(heldBack_, 0); }

private:
    const uint32_t burst_;
    const int64_t windowMs_;
    bool started_ = false;
    int64_t windowStart_ = 0;
    uint32_t written_ = 0; // in the current window
    uint64_t heldBack_ = 0;
};

} // namespace simhost

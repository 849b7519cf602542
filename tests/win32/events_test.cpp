// Events and waits on their own: reset modes, several events, refusals, time.

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Typed as DWORD to match the results they are compared with.
constexpr DWORD kObject0 = WAIT_OBJECT_0;
constexpr DWORD kTimeout = WAIT_TIMEOUT;

// A wait that succeeds takes the signal with it, so the next one times out until the event is set
// again.
TEST(Events, AnAutoResetEventReleasesOneWaitPerSignal) {
    HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), kObject0); // created signaled
    EXPECT_EQ(WaitForSingleObject(e, 0), kTimeout);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e)); // an event is signaled or not: two sets are one
    EXPECT_EQ(WaitForSingleObject(e, 0), kObject0);
    EXPECT_EQ(WaitForSingleObject(e, 10), kTimeout);
    EXPECT_TRUE(CloseHandle(e));
}

// A successful wait leaves this kind signaled; only ResetEvent clears it.
TEST(Events, AManualResetEventStaysSignaledUntilReset) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), kTimeout);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), kObject0);
    // Would hang here if the wait before it had taken the signal.
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), kObject0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_TRUE(ResetEvent(e)); // resetting a reset event is fine
    EXPECT_EQ(WaitForSingleObject(e, 0), kTimeout);
    CloseHandle(e);
}

// Either side may come first. If SetEvent runs before the thread waits, the event stays signaled
// until that wait takes it, so the wakeup is not lost.
TEST(Events, AWaiterInAnotherThreadIsReleased) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(e, INFINITE); });
    EXPECT_TRUE(SetEvent(e));
    // The join comes before result is read, so the thread's write is complete and visible.
    waiter.join();
    EXPECT_EQ(result, kObject0);
    CloseHandle(e);
}

// The event in the middle is manual-reset, the other two are auto-reset.
TEST(Events, WaitingOnSeveralReturnsTheLowestSignaled) {
    HANDLE events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, TRUE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), kTimeout);
    SetEvent(events[2]);
    SetEvent(events[1]);
    // Index 1 wins over 2 although 2 was set first. Only the event returned is consumed, so 2 is
    // still signaled for the wait after the reset.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), kObject0 + 1);
    ResetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), kObject0 + 2);
    // The wait before took the signal of the auto-reset event 2, so nothing is left.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), kTimeout);
    EXPECT_EQ(WaitForMultipleObjects(1, events, TRUE, 0), kTimeout); // all of one is one
    for (HANDLE e : events)
        CloseHandle(e);
}

// Refused are named events, waiting for all of more than one, a count of zero or above the
// maximum, and handles that are bad or closed.
TEST(Events, WhatIsNotModeledIsRefused) {
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\OstrelReady"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Ready"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The count alone must cause the refusal, because the array has only two entries.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, events, FALSE, 0), WAIT_FAILED);
    // One bad handle fails the whole wait, even with a valid one in front of it.
    HANDLE withBad[2] = {events[0], reinterpret_cast<HANDLE>(0x7FF0)};
    EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE e : events)
        CloseHandle(e);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(events[0]));
    EXPECT_FALSE(ResetEvent(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

// INVALID_HANDLE_VALUE has all bits set and so is no multiple of four. A new thread starts with
// last error 0, whatever its creator has set, and leaves the creator's value alone.
TEST(Events, HandlesAreSmallMultiplesOfFourAndLastErrorIsPerThread) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto value = reinterpret_cast<uintptr_t>(e);
    EXPECT_EQ(value % 4, 0u);
    EXPECT_NE(e, INVALID_HANDLE_VALUE);
    CloseHandle(e);
    SetLastError(1234);
    DWORD other = 0;
    std::thread t([&] { other = GetLastError(); });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Time, TickCountsDoNotGoBackwards) {
    ULONGLONG first = GetTickCount64();
    Sleep(1);
    // Equal is allowed, as the tick count may advance in steps longer than the sleep.
    EXPECT_GE(GetTickCount64(), first);
}

} // namespace

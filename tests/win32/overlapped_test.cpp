// Overlapped device handles: several requests in flight on one connection,
// completed in the order the machine answers them, each into its own
// OVERLAPPED, event and buffer; and what becomes of them when the handle is
// closed or the machine goes away.

#include "win32_fixture.h"

#include "machine_protocol.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace mp = machineproto;
using win32test::Answer;
using win32test::MachineTest;

// Runs overlapped requests against a machine started by the fixture and checks their results,
// events, buffers and the frames the machine received. Hold() sets up one control code that waits
// in a Gate and one answered immediately, which lets a test decide the order of the answers. The
// usual course is to start a request, wait until it has arrived, act on it, open the gate, and
// then close the handle, because closing waits for answers still due. An OVERLAPPED and its output
// buffer must stay alive and in place until the request has ended.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kHeld = 0x00220010;   // answered when the test lets it go
constexpr DWORD kAtOnce = 0x00220014; // answered at once
constexpr DWORD kSize = 4096;

HANDLE OpenOverlapped(const char* name) {
    return CreateFileA(name, kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// Splits a 64-bit position into the two halves an OVERLAPPED holds: 0x100002000 becomes Offset
// 0x2000 and OffsetHigh 1. Without an event, completion is learned through GetOverlappedResult.
OVERLAPPED At(uint64_t offset, HANDLE event = nullptr) {
    OVERLAPPED overlapped = {};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    overlapped.hEvent = event;
    return overlapped;
}

// Makes data in which misplaced blocks show. Seed 1 starts 1, 14, 27. Since 13 * 256 is 0 modulo
// 256, the bytes would repeat every 256 without the i >> 8 term, which makes byte 256 one more
// than byte 0.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return out;
}

mp::Op DecodedOp(const std::vector<uint8_t>& frame) {
    mp::Request request;
    // EXPECT rather than ASSERT, as the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(mp::DecodeRequest(frame, &request), mp::Result::Ok);
    return request.header.op;
}

// The listing opens a descriptor of its own and counts it too. That adds the same to each call, so
// results are good for comparing with each other, not as exact numbers.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A request the machine holds until the test lets it go, answering its
// input back with the information given.
class Gate {
public:
    // Counts the request as arrived and waits until the gate opens.
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        ++arrived_;
        // Wakes WaitArrived before this thread goes to sleep. Both kinds of waiter share one
        // condition variable, so notify_one could wake a thread whose condition has not changed.
        changed_.notify_all();
        // Gives up the lock while waiting, so more requests can arrive and Open can run. The
        // condition is tested first, so a request that comes after opening passes straight
        // through.
        changed_.wait(guard, [this] { return open_; });
    }
    Answer Wait(const mp::Request& request) {
        Pass();
        Answer answer;
        answer.output.assign(request.input.begin(), request.input.end());
        answer.information = answer.output.size();
        return answer;
    }
    // Counts arrivals over the gate's whole life, not those still waiting: the count never goes
    // down, even after the gate opens.
    void WaitArrived(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return arrived_ >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        // Never set back, so a gate opens once. Held handlers leave only through this, so a test
        // that holds requests must call Open before it ends.
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Starts a control request on an overlapped handle; it must go pending.
void Start(HANDLE h, DWORD code, std::vector<uint8_t>& input, std::vector<uint8_t>& output,
           OVERLAPPED* overlapped) {
    SetLastError(0);
    // No pointer for the byte count: it is known only at completion and is read through
    // GetOverlappedResult. The output vector must not be resized or destroyed before then, because
    // the answer is written into the storage passed here.
    EXPECT_FALSE(DeviceIoControl(h, code, input.data(), static_cast<DWORD>(input.size()), output.data(),
                                 static_cast<DWORD>(output.size()), nullptr, overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
}

class OverlappedTest : public MachineTest {
protected:
    void Hold() {
        machine_->OnIoctl(kHeld, [this](const mp::Request& request, int&) { return gate_.Wait(request); });
        machine_->OnIoctl(kAtOnce, [](const mp::Request& request, int&) {
            Answer answer;
            // Reversed, so that this answer differs from an echo of the input, which is what the
            // held code gives: {6, 7, 8} comes back as {8, 7, 6}.
            answer.output.assign(request.input.rbegin(), request.input.rend());
            answer.information = answer.output.size();
            return answer;
        });
    }

    void SetUp() override {
        MachineTest::SetUp();
        machine_ = &StartMachine();
    }

    // Borrowed from the base fixture, which hands it out by reference; not deleted here.
    win32test::TestServer* machine_ = nullptr;
    Gate gate_;
};

TEST_F(OverlappedTest, TransfersInFlightCompleteEachWithItsOwnDataAndCount) {
    HANDLE disk = OpenOverlapped("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    // Sizes of one frame, of less, and of several frames (sent as parts at once).
    const std::vector<DWORD> sizes = {512, 4096, 65536, 200000};
    std::vector<std::vector<uint8_t>> written;
    // Sized up front, because pending requests keep the addresses of these elements and a growing
    // vector would move them.
    std::vector<OVERLAPPED> writes(sizes.size());
    std::vector<HANDLE> events;
    uint64_t offset = 0;
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The outer vector may grow while earlier writes are in flight. That moves the inner
        // vectors but not their heap storage, so the pointers given to WriteFile stay valid.
        written.push_back(Pattern(sizes[i], static_cast<uint8_t>(i + 1)));
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        writes[i] = At(offset, events[i]);
        offsets.push_back(offset);
        // Leaves a gap of 4096 bytes after each block, so the offsets are 0, 4608, 12800 and
        // 82432. The blocks never overlap, and the result does not depend on the order in which
        // the writes are done.
        offset += sizes[i] + 4096;
        // A request that goes pending must set the count to zero, so it starts at something else.
        DWORD done = 77;
        SetLastError(0);
        EXPECT_FALSE(WriteFile(disk, written[i].data(), sizes[i], &done, &writes[i]));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(done, 0u);
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(WaitForSingleObject(events[i], INFINITE), WAIT_OBJECT_0);
        DWORD done = 0;
        // No waiting needed: the event has already said that the request is done.
        EXPECT_TRUE(GetOverlappedResult(disk, &writes[i], &done, FALSE));
        EXPECT_EQ(done, sizes[i]);
    }
    std::vector<std::vector<uint8_t>> read;
    std::vector<OVERLAPPED> reads(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        read.emplace_back(sizes[i], 0xEE);
        reads[i] = At(offsets[i]); // no event: collected by GetOverlappedResult alone
        SetLastError(0);
        EXPECT_FALSE(ReadFile(disk, read[i].data(), sizes[i], nullptr, &reads[i]));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    // Collects the last request first, to show that results can be fetched in another order than
    // the requests were started.
    for (size_t i = sizes.size(); i-- > 0;) {
        DWORD done = 0;
        EXPECT_TRUE(GetOverlappedResult(disk, &reads[i], &done, TRUE));
        EXPECT_EQ(done, sizes[i]);
        EXPECT_EQ(read[i], written[i]) << sizes[i];
    }
    EXPECT_TRUE(CloseHandle(disk));
    for (HANDLE e : events)
        CloseHandle(e);
    // Every request went tagged, each with a tag of its own.
    std::vector<uint64_t> tags;
    for (const auto& frame : machine_->Frames()) {
        mp::Request request;
        ASSERT_EQ(mp::DecodeRequest(frame, &request), mp::Result::Ok);
        // CREATE is the one operation exempt from the tag check; the parts of large transfers and
        // the CLOSE are included.
        if (request.header.op != mp::Op::Create) {
            EXPECT_NE(request.header.tag, 0u);
            tags.push_back(request.header.tag);
        }
    }
    std::sort(tags.begin(), tags.end());
    // After sorting, equal tags stand side by side; unique answers the end only if it found none
    // to drop.
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

TEST_F(OverlappedTest, RequestsCompleteInTheOrderTheyAreAnsweredAndEachSetsItsEvent) {
    Hold();
    HANDLE control = OpenOverlapped("\\\\.\\Ostrel");
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    // Signaled before: the request resets it as it starts.
    HANDLE firstDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // Resets itself when a wait succeeds, unlike firstDone, which stays signaled until it is
    // reset.
    HANDLE secondDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::vector<uint8_t> firstIn = {1, 2, 3, 4, 5}, firstOut(16, 0);
    std::vector<uint8_t> secondIn = {6, 7, 8}, secondOut(16, 0);
    OVERLAPPED first = At(0, firstDone);
    OVERLAPPED second = At(0, secondDone);
    Start(control, kHeld, firstIn, firstOut, &first);
    // Makes sure the first request is at the machine before the second is sent, so the second
    // really overtakes it.
    gate_.WaitArrived(1);
    Start(control, kAtOnce, secondIn, secondOut, &second);

    // The second is answered while the first is still held.
    EXPECT_EQ(WaitForSingleObject(secondDone, INFINITE), WAIT_OBJECT_0);
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(control, &second, &done, FALSE));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::vector<uint8_t>(secondOut.begin(), secondOut.begin() + 3),
              (std::vector<uint8_t>{8, 7, 6}));
    // A wait of zero only looks at the event. The timeout shows that starting the request cleared
    // the signal the event was created with.
    EXPECT_EQ(WaitForSingleObject(firstDone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    done = 99;
    SetLastError(0);
    // Without waiting, a request still in flight is reported as incomplete, which is not the
    // request's own result.
    EXPECT_FALSE(GetOverlappedResult(control, &first, &done, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(firstOut, std::vector<uint8_t>(16, 0)); // nothing lands before the request is done

    gate_.Open();
    EXPECT_TRUE(GetOverlappedResult(control, &first, &done, TRUE));
    EXPECT_EQ(done, 5u);
    // The held code echoes its input, so only the first 5 of the 16 output bytes belong to the
    // answer.
    EXPECT_EQ(std::vector<uint8_t>(firstOut.begin(), firstOut.begin() + 5), firstIn);
    EXPECT_EQ(WaitForSingleObject(firstDone, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(control));
    CloseHandle(firstDone);
    CloseHandle(secondDone);
}

TEST_F(OverlappedTest, ClosingTheHandleLetsTheRequestsInFlightFinishAndLeavesNothingOpen) {
    Hold();
    // Taken with the machine already started but before the handle is opened, so the comparison at
    // the end covers what opening and closing the handle left behind.
    const size_t before = OpenDescriptors();
    HANDLE control = OpenOverlapped("\\\\.\\Ostrel");
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint8_t> in = {9, 8, 7}, out(8, 0);
    OVERLAPPED held = At(0, event);
    Start(control, kHeld, in, out, &held);
    gate_.WaitArrived(1);

    // Closing waits for the held request, which cannot finish until the gate opens. Called on this
    // thread, it would never let the test reach Open. Which of the two happens first is left open,
    // and the checks hold either way.
    std::thread closer([control] { EXPECT_TRUE(CloseHandle(control)); });
    // Closed for new requests at once; the held one still completes.
    gate_.Open();
    closer.join();
    // After the join the close has returned, so the request must already be complete and a wait of
    // zero is enough.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(control, &held, &done, FALSE)); // the OVERLAPPED says, not the handle
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), in);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(control, kAtOnce, in.data(), 3, out.data(), 8, nullptr, &held));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Closed before the descriptors are counted again, so that the event cannot account for a
    // difference.
    CloseHandle(event);
    // CREATE, the held request and CLOSE. The request refused after closing sent nothing.
    ASSERT_EQ(machine_->Frames().size(), 3u);
    EXPECT_EQ(DecodedOp(machine_->Frames().back()), mp::Op::Close);
    EXPECT_EQ(OpenDescriptors(), before); // the connection and its receiving thread are gone
}

TEST_F(OverlappedTest, TheMachineGoingAwayFailsWhatIsInFlight) {
    // Takes the place of Hold() here: the machine drops the connection instead of answering.
    machine_->OnIoctl(kHeld, [](const mp::Request&, int&) {
        Answer answer;
        answer.hangUp = true;
        return answer;
    });
    HANDLE disk = OpenOverlapped("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in(4, 1), out(4, 0);
    OVERLAPPED hungUp = At(0);
    Start(disk, kHeld, in, out, &hungUp);
    DWORD done = 5;
    SetLastError(0);
    // Waits until the loss of the connection has ended the request. The read below relies on this,
    // as it expects to fail at once instead of going pending.
    EXPECT_FALSE(GetOverlappedResult(disk, &hungUp, &done, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(done, 0u);
    // Later requests fail at once, and the handle still closes.
    std::vector<uint8_t> buffer(512);
    OVERLAPPED read = At(0);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(disk, buffer.data(), 512, nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(disk));
}

TEST_F(OverlappedTest, WhatAnOverlappedHandleRefusesAndAControlRequestThatWaits) {
    Hold();
    HANDLE disk = OpenOverlapped("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> buffer(512);
    DWORD done = 0;
    // It keeps no file pointer, so a transfer must say where.
    SetLastError(0);
    EXPECT_FALSE(ReadFile(disk, buffer.data(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An event that is no event.
    OVERLAPPED bad = At(0, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4444)));
    SetLastError(0);
    // Refused before anything is sent, which the frame count at the end of the test confirms.
    EXPECT_FALSE(WriteFile(disk, buffer.data(), 512, &done, &bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(disk, nullptr, &done, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Without an OVERLAPPED a control request waits for its answer.
    std::vector<uint8_t> in = {1, 2}, out(2, 0);
    DWORD returned = 0;
    // The handle is overlapped, yet with no OVERLAPPED the call returns only when the answer is
    // in, and so it can fill in the byte count directly.
    EXPECT_TRUE(DeviceIoControl(disk, kAtOnce, in.data(), 2, out.data(), 2, &returned, nullptr));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 1}));
    EXPECT_TRUE(CloseHandle(disk));
    // Only the CREATE, the control request and the CLOSE reached the machine.
    EXPECT_EQ(machine_->Frames().size(), 3u);
}

// A request cancelled before the machine answers it ends at once as aborted;
// the answer that comes later goes nowhere, and the handle goes on.
TEST_F(OverlappedTest, ACancelledRequestEndsAbortedAndItsLateAnswerLandsNowhere) {
    Hold();
    HANDLE control = OpenOverlapped("\\\\.\\Ostrel");
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint8_t> in = {1, 2, 3, 4}, out(8, 0);
    OVERLAPPED held = At(0, event);
    Start(control, kHeld, in, out, &held);
    // Cancelling only after arrival makes sure that the machine will still answer a request that
    // has already ended here.
    gate_.WaitArrived(1);
    EXPECT_FALSE(HasOverlappedIoCompleted(&held));

    EXPECT_TRUE(CancelIoEx(control, &held));
    // A wait of zero: the request must have ended by the time CancelIoEx returns, while the
    // machine is still holding it.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(HasOverlappedIoCompleted(&held));
    DWORD done = 5;
    SetLastError(0);
    // Asked to wait, but the request has ended, so this returns although the gate is still closed.
    EXPECT_FALSE(GetOverlappedResult(control, &held, &done, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(done, 0u);
    // Ended: there is nothing more of it to cancel.
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(control, &held));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // The machine answers it now; the next request still gets its own answer.
    gate_.Open();
    std::vector<uint8_t> nextIn = {7, 8}, nextOut(2, 0);
    DWORD returned = 0;
    // If the late answer were taken for this one, the buffer would begin 1, 2 instead of 8, 7.
    EXPECT_TRUE(DeviceIoControl(control, kAtOnce, nextIn.data(), 2, nextOut.data(), 2, &returned, nullptr));
    EXPECT_EQ(nextOut, (std::vector<uint8_t>{8, 7}));
    EXPECT_TRUE(CloseHandle(control)); // after every answer has come
    // Looked at only after the close, when the late answer has certainly come in; an earlier check
    // could pass just because it was still on its way.
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0));
    CloseHandle(event);
}

// CancelIo takes the requests the calling thread started on the handle;
// CancelIoEx without an OVERLAPPED takes every thread's, a call waiting for
// its answer among them.
TEST_F(OverlappedTest, CancelIoTakesTheCallersRequestsAndCancelIoExEveryThreadsConcurrently) {
    Hold();
    HANDLE control = OpenOverlapped("\\\\.\\Ostrel");
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in = {1, 2, 3}, others(4, 0), mine(4, 0), mineToo(4, 0);
    OVERLAPPED other = At(0), first = At(0), second = At(0);
    // Joined at once, so the thread is gone while its request stays in flight. The request still
    // does not count as this thread's when CancelIo is called.
    std::thread([&] { Start(control, kHeld, in, others, &other); }).join();
    Start(control, kHeld, in, mine, &first);
    Start(control, kHeld, in, mineToo, &second);
    // Set to the opposite of what is expected, so the failure seen later must come from the call.
    // The join makes it proper to read both variables here.
    bool waitedAnswer = true;
    DWORD waitedError = 0;
    std::thread waiting([&] {
        std::vector<uint8_t> out(4, 0);
        DWORD returned = 0;
        waitedAnswer = DeviceIoControl(control, kHeld, in.data(), 3, out.data(), 4, &returned, nullptr);
        // Read inside the thread, because each thread has its own last error.
        waitedError = GetLastError();
    });
    // Three overlapped requests and the waiting call. Without this, the cancel could run before
    // the waiting call was in flight; that call would then stay at the gate, and the join would
    // never return.
    gate_.WaitArrived(4);

    EXPECT_TRUE(CancelIo(control));
    DWORD done = 0;
    for (OVERLAPPED* own : {&first, &second}) {
        SetLastError(0);
        EXPECT_FALSE(GetOverlappedResult(control, own, &done, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    SetLastError(0);
    // The other thread's request is untouched by CancelIo and still pending.
    EXPECT_FALSE(GetOverlappedResult(control, &other, &done, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    EXPECT_TRUE(CancelIoEx(control, nullptr));
    waiting.join();
    EXPECT_FALSE(waitedAnswer);
    EXPECT_EQ(waitedError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(control, &other, &done, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Nothing left: CancelIoEx says so, CancelIo does not fail.
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(control, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_TRUE(CancelIo(control));

    // Lets the late answers to the four cancelled requests through, so that closing can finish
    // before the buffers are checked.
    gate_.Open();
    EXPECT_TRUE(CloseHandle(control));
    EXPECT_EQ(others, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(mine, std::vector<uint8_t>(4, 0));
}

// A read of several parts cancelled while the machine holds them: none of
// their data lands in the buffer, and the connection stays in step.
TEST_F(OverlappedTest, ACancelledReadOfSeveralPartsLeavesItsBufferAlone) {
    HANDLE disk = OpenOverlapped("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> data = Pattern(4096, 9);
    OVERLAPPED write = At(0);
    EXPECT_FALSE(WriteFile(disk, data.data(), 4096, nullptr, &write));
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(disk, &write, &done, TRUE));

    // Installed after the first write is complete. Only reads are held, each part separately, so
    // one large read brings several arrivals at the gate.
    machine_->BeforeTransfer([this](const mp::Request& request) {
        if (request.header.op == mp::Op::Read)
            gate_.Pass();
    });
    constexpr DWORD kLarge = 200000; // four parts
    std::vector<uint8_t> large(kLarge, 0xEE);
    OVERLAPPED read = At(0);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(disk, large.data(), kLarge, nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Waits for all four parts, so that none of them can be cancelled before it reaches the
    // machine.
    gate_.WaitArrived(4);
    EXPECT_TRUE(CancelIoEx(disk, &read));
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(disk, &read, &done, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    gate_.Open();
    std::vector<uint8_t> small(4096, 0);
    OVERLAPPED again = At(0);
    EXPECT_FALSE(ReadFile(disk, small.data(), 4096, nullptr, &again));
    EXPECT_TRUE(GetOverlappedResult(disk, &again, &done, TRUE));
    EXPECT_EQ(done, 4096u);
    // The right data shows that this read was matched with its own answer and not with one of the
    // four late ones.
    EXPECT_EQ(small, data);
    EXPECT_TRUE(CloseHandle(disk));
    // The fill value must survive everywhere, and the close has made sure that no late part is
    // still to come.
    EXPECT_EQ(large, std::vector<uint8_t>(kLarge, 0xEE));
}

// Cancels racing the machine's answers: each request ends either with all of
// its data or as aborted, and the connection stays in step.
TEST_F(OverlappedTest, ConcurrentCancelsRaceTheAnswers) {
    HANDLE disk = OpenOverlapped("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    constexpr DWORD kLarge = 200000;
    const std::vector<uint8_t> data = Pattern(kLarge, 3);
    OVERLAPPED write = At(0);
    EXPECT_FALSE(WriteFile(disk, data.data(), kLarge, nullptr, &write));
    DWORD done = 0;
    // Completes the write before the cancelling thread starts, which would otherwise be able to
    // abort it and leave the disk without the expected data.
    ASSERT_TRUE(GetOverlappedResult(disk, &write, &done, TRUE));

    std::atomic<bool> reading{true};
    std::thread canceller([&] {
        while (reading.load())
            CancelIoEx(disk, nullptr);
    });
    int whole = 0, aborted = 0;
    for (int round = 0; round < 200; ++round) {
        // Switches between a read of several parts and a single one. As every third round is also
        // cancelled from this thread, both sizes meet both kinds of cancel: round 0 is large,
        // round 3 is small.
        const DWORD size = round % 2 == 0 ? kLarge : 4096;
        std::vector<uint8_t> back(size, 0);
        OVERLAPPED read = At(0);
        // Only a pending start is accepted here; cancelling may show up in the result, not in the
        // call that starts the read.
        if (ReadFile(disk, back.data(), size, nullptr, &read) || GetLastError() != ERROR_IO_PENDING) {
            ADD_FAILURE() << "round " << round << ": error " << GetLastError();
            break;
        }
        if (round % 3 == 0)
            CancelIoEx(disk, &read);
        // Waits until the request has ended either way. That has to happen before the end of the
        // round, where its buffer and OVERLAPPED go out of scope.
        if (GetOverlappedResult(disk, &read, &done, TRUE)) {
            ++whole;
            EXPECT_EQ(done, size);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "round " << round;
        } else {
            ++aborted;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "round " << round;
        }
    }
    reading = false;
    // Joined before the final read, which must not be cancelled.
    canceller.join();
    // How the rounds divide depends on timing, so only the sum is fixed. It also falls short if
    // the loop stopped early.
    EXPECT_EQ(whole + aborted, 200);
    std::vector<uint8_t> last(4096, 0);
    OVERLAPPED read = At(0);
    EXPECT_FALSE(ReadFile(disk, last.data(), 4096, nullptr, &read));
    EXPECT_TRUE(GetOverlappedResult(disk, &read, &done, TRUE));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), data.begin()));
    EXPECT_TRUE(CloseHandle(disk));
}

// What is done, or was never overlapped, is not cancelled: a request answered
// before the call keeps its result, and handles without requests in flight
// have nothing to cancel.
TEST_F(OverlappedTest, WhatCannotBeCancelled) {
    Hold();
    HANDLE control = OpenOverlapped("\\\\.\\Ostrel");
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in = {5, 6}, out(2, 0);
    OVERLAPPED answered = At(0);
    Start(control, kAtOnce, in, out, &answered);
    DWORD done = 0;
    // Waits for the answer first, so that the cancel below certainly comes too late.
    EXPECT_TRUE(GetOverlappedResult(control, &answered, &done, TRUE));
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(control, &answered));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    // The failed cancel has not disturbed the result, which can be fetched a second time.
    EXPECT_TRUE(GetOverlappedResult(control, &answered, &done, FALSE));
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(out, (std::vector<uint8_t>{6, 5}));
    EXPECT_TRUE(CloseHandle(control));

    HANDLE synchronous =
        CreateFileA("\\\\.\\PhysicalDrive0", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const std::string path = root_ + "/plain";
    HANDLE file = CreateFileA(path.c_str(), kReadWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(synchronous, INVALID_HANDLE_VALUE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const struct {
        const char* what;
        HANDLE handle;
        DWORD exError; // CancelIoEx's error; CancelIo fails only on what is no file
    } cases[] = {
        {"synchronous device", synchronous, ERROR_NOT_FOUND},
        {"plain file", file, ERROR_NOT_FOUND},
        {"event", event, ERROR_INVALID_HANDLE},
        {"no handle", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4444)), ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(CancelIoEx(c.handle, nullptr));
        EXPECT_EQ(GetLastError(), c.exError);
        SetLastError(0);
        // The expected result follows from the error column: the device and the plain file succeed
        // with nothing to cancel, while the event and the unknown value fail.
        EXPECT_EQ(CancelIo(c.handle), c.exError == ERROR_NOT_FOUND);
        if (c.exError != ERROR_NOT_FOUND) {
            EXPECT_EQ(GetLastError(), c.exError);
        }
    }
    CloseHandle(synchronous);
    CloseHandle(file);
    CloseHandle(event);
}

// Several threads share one overlapped handle, each with several requests in
// flight over its own blocks of the disk.
TEST_F(OverlappedTest, ConcurrentThreadsShareOneHandle) {
    HANDLE disk = OpenOverlapped("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    constexpr int kThreads = 6;
    constexpr int kDepth = 4;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([disk, t] {
            HANDLE events[kDepth];
            OVERLAPPED slots[kDepth];
            // Each thread has its own events, slots and buffers; the disk handle is all that the
            // threads share.
            std::vector<std::vector<uint8_t>> data(kDepth), back(kDepth, std::vector<uint8_t>(kSize));
            for (int d = 0; d < kDepth; ++d)
                events[d] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            for (int round = 0; round < kRounds; ++round) {
                // Changes with every round, so data left from the round before would not match.
                // Thread 1 in round 2 has seed 33, and its slot 3 uses 36.
                const auto seed = static_cast<uint8_t>(t * 31 + round);
                for (int d = 0; d < kDepth; ++d) {
                    data[d] = Pattern(kSize, static_cast<uint8_t>(seed + d));
                    // Gives each slot of each thread a block of its own: thread 2, slot 1 has
                    // block 9, at offset 36864. No two threads touch the same bytes, so they need
                    // no locking among them.
                    slots[d] = At(static_cast<uint64_t>(t * kDepth + d) * kSize, events[d]);
                    EXPECT_FALSE(WriteFile(disk, data[d].data(), kSize, nullptr, &slots[d]));
                }
                for (int d = 0; d < kDepth; ++d) {
                    DWORD done = 0;
                    // The write of this block has to be complete before its read starts below, but
                    // the other slots may still be writing. The event resets itself here and
                    // serves the read as well.
                    EXPECT_EQ(WaitForSingleObject(events[d], INFINITE), WAIT_OBJECT_0);
                    EXPECT_TRUE(GetOverlappedResult(disk, &slots[d], &done, FALSE));
                    EXPECT_EQ(done, kSize);
                    slots[d] = At(static_cast<uint64_t>(t * kDepth + d) * kSize, events[d]);
                    EXPECT_FALSE(ReadFile(disk, back[d].data(), kSize, nullptr, &slots[d]));
                }
                for (int d = 0; d < kDepth; ++d) {
                    DWORD done = 0;
                    // Waits through the result instead of the event. A signal left behind does no
                    // harm, since the next write resets the event as it starts.
                    EXPECT_TRUE(GetOverlappedResult(disk, &slots[d], &done, TRUE));
                    EXPECT_EQ(done, kSize);
                    EXPECT_EQ(back[d], data[d]);
                }
            }
            for (HANDLE e : events)
                CloseHandle(e);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(CloseHandle(disk));
}

} // namespace
